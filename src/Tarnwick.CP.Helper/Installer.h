// What the installer's exports do; each deliverable that offers them exports its own functions (ANSI arguments)
// over these.
#pragma once

#include <windows.h>

#include "TpmVirtualSmartCard.h"

// The installation's configuration in the security ini file: the virtual smart card is made first (with the
// deliverable's build) unless recorded, and on a machine outside a domain the certificates are made and the e-mail's
// section written. 1, or 0 when interrupted.
int SaveUserDetails(const VirtualSmartCardBuild &card, LPCSTR userName, LPCSTR email, LPCSTR appId, LPCSTR tenantUrl,
                    LPCSTR password, LPCSTR secKey, LPCSTR clientId, LPCSTR clientSecret, LPCSTR authMode);
// The certificates for a local account and its [e-mail] userName; 1, or 0 when interrupted.
int SaveLocalUserDetails(LPCSTR userName, LPCSTR email, LPCSTR password);
// Nonzero when the local account's password is right.
int ValidateLocalPassword(LPCSTR userName, LPCSTR password);

// The installers' certificates: a new root of the machine and the user's certificate on the TPM virtual smart card
// signed by it, handed with the password to the authentication package. Always 0; the last error tells the outcome.
DWORD CreateUserCertificates(LPCWSTR szUserName, LPCWSTR szPassword);
