// The push provider library's TPM and installer exports, for the installer: the smart-card library's routines with
// the push build of the card creation (log name "TARNWICK_CP_PUSH", no trace lines). This library has no enrolment
// export, and its card exports do not trace: IsTPMInstalled makes the card only while the ini file does not record
// one; TPMUnInstalled destroys the recorded card with the System32 tpmvscmgr, waiting a bounded time.
#include "Installer.h"

namespace {
const VirtualSmartCardBuild PushCardBuild = {"TARNWICK_CP_PUSH", true};
}  // namespace

TARNWICK_EXPORT int IsTPMInstalled(void) { return SUCCEEDED(EnsureVirtualSmartCard(PushCardBuild)) ? 1 : 0; }

TARNWICK_EXPORT int TPMUnInstalled(void) { return RemoveVirtualSmartCard(true); }

TARNWICK_EXPORT int save_user_details(LPCSTR userName, LPCSTR email, LPCSTR, LPCSTR appId, LPCSTR tenantUrl,
                                      LPCSTR password, LPCSTR secKey, LPCSTR clientId, LPCSTR clientSecret,
                                      LPCSTR authMode) {
    return SaveUserDetails(PushCardBuild, userName, email, appId, tenantUrl, password, secKey, clientId, clientSecret,
                           authMode);
}

TARNWICK_EXPORT int save_local_user_details(LPCSTR userName, LPCSTR email, LPCSTR, LPCSTR password) {
    return SaveLocalUserDetails(userName, email, password);
}

TARNWICK_EXPORT int validatepassword(LPCSTR userName, LPCSTR password) { return ValidateLocalPassword(userName, password); }
