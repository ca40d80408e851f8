// Certificates and the keys in CSP containers (wincrypt.h): self-signed certificates, signing a certificate with a
// container's key, the private key behind a certificate, a key's public-key information, and PKCS#12 import.
//
// Keys are the CSPs' (pal/csp.h): a card's private key is used under the card PIN rule there (a silent context
// without a PIN fails with NTE_SILENT_CONTEXT, a prompt the user cancels with SCARD_W_CANCELLED_BY_USER, ...).
// Only CryptoAPI provider handles exist here; an NCrypt key is never made or taken.
// Last error: set on failure only, as for the other certificate functions (certs.h).
#pragma once

#include "pal/certencode.h"
#include "pal/certstore.h"
#include "pal/csp.h"

// ---- self-signed certificates ----

#define CERT_CREATE_SELFSIGN_NO_SIGN 1
#define CERT_CREATE_SELFSIGN_NO_KEY_INFO 2

// A version 3 certificate whose issuer and subject are *pSubjectIssuerBlob (an encoded name; NULL: E_INVALIDARG),
// with a random positive 16-byte serial number, signed with its own key.
// The key:
//   hCryptProvOrNCryptKey set: that context's key of pKeyProvInfo->dwKeySpec, or without pKeyProvInfo its
//     AT_SIGNATURE key, else its AT_KEYEXCHANGE key;
//   NULL with pKeyProvInfo: the container it names is opened (dwFlags' CRYPT_MACHINE_KEYSET and CRYPT_SILENT count);
//     a missing container is made, and a missing key of dwKeySpec (0: AT_SIGNATURE) is generated;
//   both NULL: a new software key set with a GUID name and a new AT_SIGNATURE key.
// pSignatureAlgorithm NULL: SHA-1 with RSA (1.2.840.113549.1.1.5); also 1.3.14.3.2.29, md5RSA and the SHA-2 RSA
// identifiers (.11, .12, .13); others NTE_BAD_ALGID. pStartTime NULL: now (pal's clock); pEndTime NULL: the start
// one year later. pExtensions NULL: none.
// The context gets CERT_KEY_PROV_INFO_PROP_ID (unless CERT_CREATE_SELFSIGN_NO_KEY_INFO): pKeyProvInfo when given, else
// the container's name, the provider's name, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET for a machine key set (else 0) and
// the key spec used. CERT_CREATE_SELFSIGN_NO_SIGN and other flags: E_INVALIDARG. A key set made here is deleted again
// when the call fails.
PALAPI PCCERT_CONTEXT CertCreateSelfSignCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                                    PCERT_NAME_BLOB pSubjectIssuerBlob, DWORD dwFlags,
                                                    PCRYPT_KEY_PROV_INFO pKeyProvInfo,
                                                    PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                                    PSYSTEMTIME pStartTime, PSYSTEMTIME pEndTime,
                                                    PCERT_EXTENSIONS pExtensions);

// ---- signing ----

// Encodes *pvStructInfo as lpszStructType (X509_CERT_TO_BE_SIGNED, a CERT_INFO, encoded as given), signs it with the
// context's key of dwKeySpec under pSignatureAlgorithm (the identifiers above) and encodes the signed certificate.
// Size protocol of certencode.h: a null pbEncoded (or one too short: ERROR_MORE_DATA) gets the size, which needs only
// the public key, so no PIN is asked for; the private key is used when the result is written. Errors: E_INVALIDARG
// (null structure, algorithm or pcbEncoded), ERROR_FILE_NOT_FOUND (another structure type or encoding), NTE_BAD_ALGID,
// the encoder's CRYPT_E_ASN1_* codes, and the CSP's codes for the key.
PALAPI BOOL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                          DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                          PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void *pvHashAuxInfo,
                                          BYTE *pbEncoded, DWORD *pcbEncoded);

// ---- the private key of a certificate ----

#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x00000002
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x00000004
#define CRYPT_ACQUIRE_NO_HEALING 0x00000008
#define CRYPT_ACQUIRE_SILENT_FLAG 0x00000040
#define CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG 0x00000080
#define CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG 0x00010000
#define CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG 0x00020000
#define CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG 0x00040000
#define CERT_NCRYPT_KEY_SPEC 0xFFFFFFFF

// A provider context for the certificate's key:
//   - the context the certificate holds (CERT_KEY_CONTEXT_PROP_ID), which stays the certificate's
//     (*pfCallerFreeProvOrNCryptKey FALSE);
//   - else one opened from CERT_KEY_PROV_INFO_PROP_ID (CRYPT_E_NO_KEY_PROPERTY without it): its container, provider
//     and type, its CRYPT_MACHINE_KEYSET and CRYPT_SILENT flags (CRYPT_SILENT also with CRYPT_ACQUIRE_SILENT_FLAG),
//     and its provider parameters set with CryptSetProvParam. With CRYPT_ACQUIRE_CACHE_FLAG, or with
//     CRYPT_ACQUIRE_USE_PROV_INFO_FLAG when the information's flags hold CERT_SET_KEY_CONTEXT_PROP_ID, the certificate
//     keeps it as its key context (*pfCallerFreeProvOrNCryptKey FALSE); otherwise the caller releases it (TRUE).
// CRYPT_ACQUIRE_COMPARE_KEY_FLAG: the container's public key must be the certificate's (NTE_BAD_PUBLIC_KEY, or
// NTE_NO_KEY when the container has no key of that spec). Opening asks for no PIN: the card PIN rule applies when the
// key signs. pvParameters (a window with CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG) is not used.
// CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG: NTE_BAD_FLAGS. Null pCert or phCryptProvOrNCryptKey: E_INVALIDARG. The outputs
// are 0/FALSE on failure; pdwKeySpec and pfCallerFreeProvOrNCryptKey may be NULL.
PALAPI BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void *pvParameters,
                                              HCRYPTPROV_OR_NCRYPT_KEY_HANDLE *phCryptProvOrNCryptKey,
                                              DWORD *pdwKeySpec, BOOL *pfCallerFreeProvOrNCryptKey);

// ---- public-key information ----

// The CERT_PUBLIC_KEY_INFO of the context's key of dwKeySpec: algorithm 1.2.840.113549.1.1.1 with NULL parameters
// (05 00) and the RSAPublicKey DER as the bits, laid out in the caller's buffer as the structure followed by what it
// points to (the identifier's text, the parameters, the key bits). Size protocol of certencode.h. No PIN is needed.
// Errors: ERROR_FILE_NOT_FOUND for an encoding without X509_ASN_ENCODING, E_INVALIDARG for a null pcbInfo, and the
// CSP's codes (NTE_BAD_UID, NTE_NO_KEY, ...).
PALAPI BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                     DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo, DWORD *pcbInfo);
// The same; pszPublicKeyObjId NULL or szOID_RSA_RSA (others NTE_BAD_ALGID), dwFlags 0 (else NTE_BAD_FLAGS), pvAuxInfo
// not used.
PALAPI BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                       DWORD dwCertEncodingType, LPSTR pszPublicKeyObjId, DWORD dwFlags,
                                       void *pvAuxInfo, PCERT_PUBLIC_KEY_INFO pInfo, DWORD *pcbInfo);

// ---- PKCS#12 ----

#define PKCS12_INCLUDE_EXTENDED_PROPERTIES 0x00000010
#define PKCS12_PREFER_CNG_KSP 0x00000100
#define PKCS12_ALWAYS_CNG_KSP 0x00000200
#define PKCS12_ALLOW_OVERWRITE_KEY 0x00004000
#define PKCS12_NO_PERSIST_KEY 0x00008000

// A memory store (certstore.h) with the PFX's certificates: the one that goes with its private key first, then the
// others. The key (RSA) goes into a new key set with a GUID name of the Enhanced provider, as AT_KEYEXCHANGE, the
// calling thread's effective account's (CRYPT_USER_KEYSET, the default) or the machine's (CRYPT_MACHINE_KEYSET),
// exportable with CRYPT_EXPORTABLE; its certificate gets CERT_KEY_PROV_INFO_PROP_ID naming it (provider
// MS_ENHANCED_PROV, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET or 0, AT_KEYEXCHANGE) and a friendly name the PFX gives it.
// A NULL or empty password also opens a PFX made with none. Flags: CRYPT_EXPORTABLE, CRYPT_USER_PROTECTED,
// CRYPT_USER_KEYSET, CRYPT_MACHINE_KEYSET, PKCS12_INCLUDE_EXTENDED_PROPERTIES, PKCS12_PREFER_CNG_KSP (a CSP is used),
// PKCS12_ALLOW_OVERWRITE_KEY; others, or both keyset flags: E_INVALIDARG. Errors: E_INVALIDARG for a null blob,
// CRYPT_E_BAD_ENCODE for bytes that are no PKCS#12, ERROR_INVALID_PASSWORD for a wrong password, NTE_BAD_ALGID for a
// key that is not RSA, and the CSP's codes; a key set made before a failure is deleted again.
PALAPI HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB *pPFX, LPCWSTR szPassword, DWORD dwFlags);
// Whether the bytes are a PKCS#12 structure (nothing is decrypted). Does not touch the last error.
PALAPI BOOL PFXIsPFXBlob(CRYPT_DATA_BLOB *pPFX);
