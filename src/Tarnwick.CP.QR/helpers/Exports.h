// The library's plain exports beside its COM entry points: the enrolment the operation service calls and the
// installer's functions.
#pragma once

#include <windows.h>

#include "TpmVirtualSmartCard.h"

// Enrols the user's smart-card logon certificate under the account this process runs as (trace log
// "KELVARO_ID_OPR"). EnrollUser's HRESULT.
TARNWICK_EXPORT HRESULT enroll_user_certificate(LPCWSTR userName);

// The machine's TPM virtual smart card: made unless recorded, remade when gone (1, or 0 when the first creation
// failed); destroyed with tpmvscmgr (always 1). The TPM tool imports these.
TARNWICK_EXPORT int IsTPMInstalled(void);
TARNWICK_EXPORT int TPMUnInstalled(void);

// The installer's functions (Installer.h).
TARNWICK_EXPORT int save_user_details(LPCSTR userName, LPCSTR email, LPCSTR unused, LPCSTR appId, LPCSTR tenantUrl,
                                      LPCSTR password, LPCSTR secKey, LPCSTR clientId, LPCSTR clientSecret,
                                      LPCSTR authMode);
TARNWICK_EXPORT int save_local_user_details(LPCSTR userName, LPCSTR email, LPCSTR unused, LPCSTR password);
TARNWICK_EXPORT int validatepassword(LPCSTR userName, LPCSTR password);
