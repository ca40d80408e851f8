// The QR provider library's TPM and installer exports: the smart-card library's routines with the QR build of the
// card creation.
#include "Exports.h"
#include "Installer.h"

int IsTPMInstalled(void) { return InstallVirtualSmartCard(); }

int TPMUnInstalled(void) { return RemoveVirtualSmartCard(false); }

int save_user_details(LPCSTR userName, LPCSTR email, LPCSTR, LPCSTR appId, LPCSTR tenantUrl, LPCSTR password,
                      LPCSTR secKey, LPCSTR clientId, LPCSTR clientSecret, LPCSTR authMode) {
    return SaveUserDetails(QrCardBuild, userName, email, appId, tenantUrl, password, secKey, clientId, clientSecret,
                           authMode);
}

int save_local_user_details(LPCSTR userName, LPCSTR email, LPCSTR, LPCSTR password) {
    return SaveLocalUserDetails(userName, email, password);
}

int validatepassword(LPCSTR userName, LPCSTR password) { return ValidateLocalPassword(userName, password); }
