// Certificates (wincrypt.h): a context made from a DER certificate, its decoded CERT_INFO, the properties kept beside
// it, and what the system reads from a certificate (names, enhanced key usage, validity, extensions).
//
// Last error: the BOOL and pointer functions set it on failure only; CertGetNameString and CertNameToStr report
// through their count and leave it alone; CertGetEnhancedKeyUsage sets it on success too (the "all uses" rule below).
// Size protocols follow the CryptoAPI rule (certencode.h, give): a null buffer asks for the size, a short one gets
// ERROR_MORE_DATA with the size needed and nothing written.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/csp.h"       // key specs, provider types and flags; the CryptoAPI blobs
#include "pal/security.h"  // LocalAlloc / LocalFree for allocated results

#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

#define CERT_V1 0
#define CERT_V2 1
#define CERT_V3 2

#define CERT_SET_KEY_PROV_HANDLE_PROP_ID 0x00000001
#define CERT_SET_KEY_CONTEXT_PROP_ID 0x00000001

// Properties. pal keeps CERT_KEY_PROV_HANDLE (the provider of CERT_KEY_CONTEXT), CERT_KEY_PROV_INFO,
// CERT_SHA1_HASH (computed), CERT_KEY_CONTEXT, CERT_FRIENDLY_NAME, CERT_ENHKEY_USAGE (the encoded usages that
// CertGetEnhancedKeyUsage also reads) and any other id as plain bytes.
#define CERT_KEY_PROV_HANDLE_PROP_ID 1
#define CERT_KEY_PROV_INFO_PROP_ID 2
#define CERT_SHA1_HASH_PROP_ID 3
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_MD5_HASH_PROP_ID 4
#define CERT_KEY_CONTEXT_PROP_ID 5
#define CERT_KEY_SPEC_PROP_ID 6
#define CERT_ENHKEY_USAGE_PROP_ID 9
#define CERT_CTL_USAGE_PROP_ID CERT_ENHKEY_USAGE_PROP_ID
#define CERT_FRIENDLY_NAME_PROP_ID 11
#define CERT_FIRST_USER_PROP_ID 0x00008000
#define CERT_LAST_USER_PROP_ID 0x0000FFFF

#define CERT_SET_PROPERTY_INLINE_PERSIST_FLAG 0x40000000
#define CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG 0x80000000

typedef void *HCERTSTORE;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;  // the parameters' DER (05 00 for NULL); empty when absent
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE *pbData;
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;  // the extension value's DER
} CERT_EXTENSION, *PCERT_EXTENSION;
typedef const CERT_EXTENSION *PCCERT_EXTENSION;

typedef struct _CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;  // little-endian, as CryptoAPI keeps integers
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;  // DER
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;  // DER
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE *pbCertEncoded;
    DWORD cbCertEncoded;
    struct _CERT_INFO *pCertInfo;
    HCERTSTORE hCertStore;  // the store the context belongs to (certstore.h), or null
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT *PCCERT_CONTEXT;

typedef struct _CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE *pbData;
    DWORD cbData;
    DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

typedef struct _CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

// CERT_KEY_CONTEXT_PROP_ID: an open provider handle for the certificate's key (24 bytes).
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef struct _CERT_KEY_CONTEXT {
    DWORD cbSize;  // sizeof(CERT_KEY_CONTEXT)
    union {
        HCRYPTPROV hCryptProv;
        ULONG_PTR hNCryptKey;
    };
    DWORD dwKeySpec;
} CERT_KEY_CONTEXT, *PCERT_KEY_CONTEXT;

// A list of usage object identifiers (CERT_ENHKEY_USAGE, also CTL_USAGE).
typedef struct _CTL_USAGE {
    DWORD cUsageIdentifier;
    LPSTR *rgpszUsageIdentifier;
} CTL_USAGE, *PCTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;
typedef const CERT_ENHKEY_USAGE *PCCERT_ENHKEY_USAGE;

// ---- contexts ----

// A context holding a copy of one DER X.509 certificate (dwCertEncodingType must include X509_ASN_ENCODING,
// else E_INVALIDARG); CRYPT_E_ASN1_BADTAG when the bytes are not exactly one certificate. In no store.
PALAPI PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE *pbCertEncoded,
                                                   DWORD cbCertEncoded);
// One more reference to the same context (NULL stays NULL).
PALAPI PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
// Drops a reference; the last frees the context and its properties (and releases a provider handle that
// CERT_KEY_CONTEXT_PROP_ID holds). Always TRUE.
PALAPI BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// ---- properties ----

// Reads a property through the size protocol:
//   CERT_KEY_PROV_INFO_PROP_ID: a CRYPT_KEY_PROV_INFO with its texts and parameters in the same buffer;
//   CERT_KEY_CONTEXT_PROP_ID: the CERT_KEY_CONTEXT; CERT_KEY_PROV_HANDLE_PROP_ID: its HCRYPTPROV;
//   CERT_SHA1_HASH_PROP_ID: the 20-byte SHA-1 of the encoding (computed);
//   any other id: the bytes set.
// Not set (or a context not made here): CRYPT_E_NOT_FOUND.
PALAPI BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void *pvData,
                                              DWORD *pcbData);
// pvData: a CRYPT_KEY_PROV_INFO for CERT_KEY_PROV_INFO_PROP_ID, a CERT_KEY_CONTEXT (cbSize 24) for
// CERT_KEY_CONTEXT_PROP_ID, an HCRYPTPROV for CERT_KEY_PROV_HANDLE_PROP_ID, a CRYPT_DATA_BLOB for the others; NULL
// deletes. Setting or deleting the key context releases the provider handle it held before. E_INVALIDARG for a
// context not made here, a computed property or a malformed value. A context that belongs to a system store writes
// the change through to the store (the key context and provider handle are never stored): E_ACCESSDENIED when the
// store was opened read-only; a failed write is the write's error unless
// CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG is given.
PALAPI BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                              const void *pvData);

// ---- names ----

// CertGetNameString types and flags.
#define CERT_NAME_EMAIL_TYPE 1
#define CERT_NAME_RDN_TYPE 2
#define CERT_NAME_ATTR_TYPE 3
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5
#define CERT_NAME_DNS_TYPE 6
#define CERT_NAME_URL_TYPE 7
#define CERT_NAME_UPN_TYPE 8
#define CERT_NAME_ISSUER_FLAG 0x1
#define CERT_NAME_SEARCH_ALL_NAMES_FLAG 0x2
#define CERT_NAME_DISABLE_IE4_UTF8_FLAG 0x00010000

// CertNameToStr / CertStrToName string types and flags.
#define CERT_SIMPLE_NAME_STR 1
#define CERT_OID_NAME_STR 2
#define CERT_X500_NAME_STR 3
#define CERT_XML_NAME_STR 4
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000
#define CERT_NAME_STR_CRLF_FLAG 0x08000000
#define CERT_NAME_STR_COMMA_FLAG 0x04000000
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000
#define CERT_NAME_STR_FORWARD_FLAG 0x01000000
#define CERT_NAME_STR_DISABLE_IE4_UTF8_FLAG 0x00010000
#define CERT_NAME_STR_ENABLE_T61_UNICODE_FLAG 0x00020000
#define CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG 0x00040000
#define CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG 0x00080000
#define CERT_NAME_STR_DISABLE_UTF8_DIR_STR_FLAG 0x00100000

// One name of the certificate's subject (or, with CERT_NAME_ISSUER_FLAG, its issuer) as text. Characters (with
// the terminator) are counted: a null buffer or a count of 0 gives the count needed; a short buffer gets as much as
// fits, terminated, and the count written. No name gives the empty text (count 1). The types:
//   SIMPLE_DISPLAY: the name's first CN, else OU, else O, else e-mail attribute, else the alternative name's first
//                   RFC 822 name (subject or issuer alternative name extension);
//   FRIENDLY_DISPLAY: the CERT_FRIENDLY_NAME_PROP_ID text (subject only), else as SIMPLE_DISPLAY;
//   EMAIL: the alternative name's first RFC 822 name, else the name's e-mail attribute;
//   UPN: the first other-name 1.3.6.1.4.1.311.20.2.3 of the alternative name;
//   DNS: the alternative name's first DNS name, else the CN; URL: the first URL of the alternative name;
//   RDN: CertNameToStr of the name with *(DWORD *)pvTypePara as string type;
//   ATTR: the first attribute of the name whose identifier is (LPCSTR)pvTypePara.
PALAPI DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void *pvTypePara,
                                LPWSTR pszNameString, DWORD cchNameString);
PALAPI DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void *pvTypePara,
                                LPSTR pszNameString, DWORD cchNameString);

// An encoded name as text, in encoded order unless CERT_NAME_STR_REVERSE_FLAG. X500: "CN=a, O=b" with the short
// keys (CN, L, O, OU, E, C, S, STREET, T, G, I, SN, DC, SERIALNUMBER, PostalCode, Description) and OID.<dotted> for
// others; OID: "2.5.4.3=a"; SIMPLE: the values only. Values are quoted ("...", inner quotes doubled) when they
// contain , + = " \r \n < > # ; or start or end with a space, unless CERT_NAME_STR_NO_QUOTING_FLAG. Separators ", "
// (CERT_NAME_STR_SEMICOLON_FLAG "; ", CERT_NAME_STR_CRLF_FLAG "\r\n") and " + " inside one RDN
// (CERT_NAME_STR_NO_PLUS_FLAG " "). Counted like CertGetNameString; a name that does not decode gives the empty text.
PALAPI DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz,
                            DWORD csz);
PALAPI DWORD CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz);

// Text to an encoded name (CERT_X500_NAME_STR or CERT_OID_NAME_STR, with the flags above). RDNs are separated by ','
// or ';' (only ';' with CERT_NAME_STR_SEMICOLON_FLAG, only ',' with CERT_NAME_STR_COMMA_FLAG, CR/LF with
// CERT_NAME_STR_CRLF_FLAG), attributes of one RDN by '+'; values may be quoted. Encoded in text order (reversed
// with CERT_NAME_STR_REVERSE_FLAG). Each value is a PrintableString when it fits, else a BMPString (UTF8String with
// CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG or CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG); E and DC are IA5Strings and
// C must be printable. Size protocol as in certencode.h. CRYPT_E_INVALID_X500_STRING for bad text, with
// *ppszError (when given) at the offending character (null otherwise).
PALAPI BOOL CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType, void *pvReserved,
                           BYTE *pbEncoded, DWORD *pcbEncoded, LPCWSTR *ppszError);
PALAPI BOOL CertStrToNameA(DWORD dwCertEncodingType, LPCSTR pszX500, DWORD dwStrType, void *pvReserved,
                           BYTE *pbEncoded, DWORD *pcbEncoded, LPCSTR *ppszError);

// ---- usage, validity, extensions ----

#define CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG 0x2
#define CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG 0x4

// The certificate's enhanced key usages: from its 2.5.29.37 extension and its CERT_ENHKEY_USAGE_PROP_ID property
// (the intersection when it has both; one of them with the flags), as a CERT_ENHKEY_USAGE with the identifiers in
// the same buffer (size protocol). The "all uses" rule: TRUE with no identifiers and last error CRYPT_E_NOT_FOUND
// when neither is present (good for every use); TRUE with no identifiers and last error 0 when the usages are
// present but none remain (good for none); otherwise TRUE and the last error untouched. An undecodable extension or
// property: its CRYPT_E_ASN1_* error.
PALAPI BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage,
                                    DWORD *pcbUsage);

// -1 when the time (NULL: now, from pal's clock) is before NotBefore, +1 when after NotAfter, 0 otherwise (both
// instants count as valid).
PALAPI LONG CertVerifyTimeValidity(LPFILETIME pTimeToVerify, PCERT_INFO pCertInfo);

// The first extension with that identifier, or NULL (last error CRYPT_E_NOT_FOUND).
PALAPI PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]);

#define CertGetNameString CertGetNameStringW
#define CertNameToStr CertNameToStrW
#define CertStrToName CertStrToNameW
