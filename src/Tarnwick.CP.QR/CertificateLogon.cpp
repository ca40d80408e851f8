// The certificate road. The virtual smart card and its enrolment are not built yet, so every domain user
// ends where a user without a logon certificate ends: the enrolment-required message.
#include "CertificateLogon.h"

#include <shlwapi.h>

#include "Credential.h"
#include "language_cache.h"
#include "trace_log.h"
#include "wide_string.h"

HRESULT CertificateLogon(CWinCredential *, const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *, LPWSTR *ppszOptionalStatusText,
                         CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    LogMessage(W("UPN not found for user %s"), user.c_str());
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    WString text = GetProviderText("Sentrel.Qr.Error.UserEnrollmentRequired",
                                   W("User Enrollment Required. Please connect your corparate network and try it again. If "
                                     "you are not in the corparate network area, you may need to connect to the VPN."));
    if (ppszOptionalStatusText) SHStrDupW(text.c_str(), ppszOptionalStatusText);
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_ERROR;
    return S_FALSE;
}
