// The certificate logon of a domain user with the logon certificate on the machine's virtual smart card.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include "wide_string.h"

class CWinCredential;

HRESULT CertificateLogon(CWinCredential *credential, const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs, LPWSTR *ppszOptionalStatusText,
                         CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon);
