// The push tile's certificate logon on the machine's TPM virtual smart card.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include "wide_string.h"

// Packs the certificate logon of the user whose logon certificate carries upn into pcpcs (buffer, size and
// package). HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the card holds no container for that UPN.
HRESULT BuildCertificateLogon(const WString &upn, const WString &systemDomain, const WString &user,
                              CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs);
