// The certificate logon. The virtual smart card library (containers, CSP information) is not part of this
// build yet, so no container is ever found and every domain user ends where a user without a logon
// certificate ends: the "use the QR tile first" message.
#include "SmartCard.h"

#include "trace_log.h"

HRESULT BuildCertificateLogon(const WString &upn, const WString &, const WString &, CREDENTIAL_PROVIDER_USAGE_SCENARIO,
                              CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *) {
    LogMessage(W("GetContainer: no usable certificate container for '%s'"), upn.c_str());
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}
