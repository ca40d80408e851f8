// Certificate trust before a certificate is offered for a logon: a chain to a trusted root, the base chain policy,
// the smart-card-logon usage and the validity period, as the smart-card policy values allow.
#pragma once

#include <windows.h>
#include <ntsecapi.h>
#include <wincrypt.h>

#define SMARTCARD_LOGON_EKU "1.3.6.1.4.1.311.20.2.2"

// Flag bit 0 of IsTrustedCertificate: the current user's chain engine instead of the local machine's.
#define TRUSTED_CERTIFICATE_CURRENT_USER_ENGINE 0x1

// Adds the certificate's chain to the machine's stores: the root to Root and the intermediates to CA (the end
// certificate never), or a certificate that stands alone to TrustedPeople. FALSE as soon as one of them is not
// time-valid or cannot be added.
BOOL MakeTrustedCertifcate(PCCERT_CONTEXT pCertContext);

// TRUE when the certificate may be used for a smart-card logon. The last error says why not: the usage check's
// CERT_TRUST_IS_NOT_VALID_FOR_USAGE, the chain's error status, the base policy's error or CERT_E_EXPIRED; 0 when
// trusted.
BOOL IsTrustedCertificate(PCCERT_CONTEXT pCertContext, DWORD dwFlags);

// TRUE when the machine's TrustedPeople store holds the certificate.
BOOL IsCertificateInComputerTrustedPeopleStore(PCCERT_CONTEXT pCertContext);

// TRUE when AllowCertificatesWithNoEKU is set or the certificate lists the smart-card-logon usage; a certificate
// without the extension lists none and is refused (last error CERT_TRUST_IS_NOT_VALID_FOR_USAGE).
BOOL HasCertificateRightEKU(PCCERT_CONTEXT pCertContext);

// The Windows name of a chain trust status or trust result (CERT_TRUST_*, CERT_E_*, TRUST_E_FAIL), or null.
LPCWSTR GetTrustStatusName(DWORD dwStatus);

// The certificate of the container a CSP information block names (the block's own dwCspInfoLen is its size;
// names must end inside it), with the key provider's properties set; null when it cannot be read.
PCCERT_CONTEXT GetCertificateFromCspInfo(PKERB_SMARTCARD_CSP_INFO pCspInfo);
