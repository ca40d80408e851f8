// ASN.1 encoding and decoding of the certificate structures (wincrypt.h): CryptEncodeObject(Ex) and
// CryptDecodeObject(Ex) for the structure types below, named by their X509_* constant or by the extension's object
// identifier (szOID_*).
//
// The protocol, the same for every call that hands back bytes or a structure:
//   - pcbEncoded / pcbStructInfo null: E_INVALIDARG.
//   - CRYPT_ENCODE_ALLOC_FLAG / CRYPT_DECODE_ALLOC_FLAG: pvEncoded / pvStructInfo is the address of a pointer that
//     gets a new buffer holding the result (from pEncodePara/pDecodePara's pfnAlloc when given, else LocalAlloc:
//     free it with LocalFree), and *pcb its size; the pointer is set to null on failure.
//   - otherwise a null buffer asks for the size: TRUE with *pcb set. A buffer smaller than *pcb says:
//     ERROR_MORE_DATA with *pcb the size needed, nothing written.
//   - A decoded structure lies in the buffer followed by everything it points to.
// Errors: ERROR_FILE_NOT_FOUND for a structure type (or an encoding type without X509_ASN_ENCODING) that has no
// encoder; E_INVALIDARG for a null structure or bytes; CRYPT_E_ASN1_EOD (bytes stop short), CRYPT_E_ASN1_BADTAG
// (an unexpected element), CRYPT_E_ASN1_CORRUPT (malformed, or bytes left over after the value) when decoding;
// CRYPT_E_ASN1_ERROR for a value that cannot be encoded (such as an object identifier that is not one). The last
// error is set on failure only.
#pragma once

#include "pal/certs.h"

// Structure types.
#define X509_CERT ((LPCSTR)1)                    // CERT_SIGNED_CONTENT_INFO: a signed certificate
#define X509_CERT_TO_BE_SIGNED ((LPCSTR)2)       // CERT_INFO
// (LPCSTR)5 (X509_EXTENSIONS): CERT_EXTENSIONS. Not named here: OpenSSL's headers use that name for a type.
#define X509_PUBLIC_KEY_INFO ((LPCSTR)8)         // CERT_PUBLIC_KEY_INFO
#define X509_ALTERNATE_NAME ((LPCSTR)12)         // CERT_ALT_NAME_INFO
#define X509_KEY_USAGE ((LPCSTR)14)              // CRYPT_BIT_BLOB
#define X509_BASIC_CONSTRAINTS2 ((LPCSTR)15)     // CERT_BASIC_CONSTRAINTS2_INFO
#define X509_UNICODE_NAME_VALUE ((LPCSTR)24)     // CERT_NAME_VALUE with UTF-16 text
#define X509_UNICODE_ANY_STRING X509_UNICODE_NAME_VALUE
#define X509_OCTET_STRING ((LPCSTR)25)           // CRYPT_DATA_BLOB
#define X509_BITS ((LPCSTR)26)                   // CRYPT_BIT_BLOB
#define X509_ENHANCED_KEY_USAGE ((LPCSTR)36)     // CERT_ENHKEY_USAGE
#define X509_BITS_WITHOUT_TRAILING_ZEROES ((LPCSTR)51)  // CRYPT_BIT_BLOB
#define X509_CERTIFICATE_TEMPLATE ((LPCSTR)64)   // CERT_TEMPLATE_EXT

// Object identifiers: algorithms.
#define szOID_RSA_RSA "1.2.840.113549.1.1.1"
#define szOID_RSA_MD5RSA "1.2.840.113549.1.1.4"
#define szOID_RSA_SHA1RSA "1.2.840.113549.1.1.5"
#define szOID_RSA_SHA256RSA "1.2.840.113549.1.1.11"
#define szOID_RSA_SHA384RSA "1.2.840.113549.1.1.12"
#define szOID_RSA_SHA512RSA "1.2.840.113549.1.1.13"
#define szOID_OIWSEC_sha1 "1.3.14.3.2.26"
#define szOID_OIWSEC_sha1RSASign "1.3.14.3.2.29"
#define szOID_ECC_PUBLIC_KEY "1.2.840.10045.2.1"
#define szOID_ECDSA_SHA256 "1.2.840.10045.4.3.2"
// Name attributes.
#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_SUR_NAME "2.5.4.4"
#define szOID_DEVICE_SERIAL_NUMBER "2.5.4.5"
#define szOID_COUNTRY_NAME "2.5.4.6"
#define szOID_LOCALITY_NAME "2.5.4.7"
#define szOID_STATE_OR_PROVINCE_NAME "2.5.4.8"
#define szOID_STREET_ADDRESS "2.5.4.9"
#define szOID_ORGANIZATION_NAME "2.5.4.10"
#define szOID_ORGANIZATIONAL_UNIT_NAME "2.5.4.11"
#define szOID_TITLE "2.5.4.12"
#define szOID_DESCRIPTION "2.5.4.13"
#define szOID_POSTAL_CODE "2.5.4.17"
#define szOID_GIVEN_NAME "2.5.4.42"
#define szOID_INITIALS "2.5.4.43"
#define szOID_RSA_emailAddr "1.2.840.113549.1.9.1"
#define szOID_DOMAIN_COMPONENT "0.9.2342.19200300.100.1.25"
// Extensions (each also names its structure type).
#define szOID_SUBJECT_KEY_IDENTIFIER "2.5.29.14"      // X509_OCTET_STRING
#define szOID_KEY_USAGE "2.5.29.15"                   // X509_KEY_USAGE
#define szOID_SUBJECT_ALT_NAME2 "2.5.29.17"           // X509_ALTERNATE_NAME
#define szOID_ISSUER_ALT_NAME2 "2.5.29.18"            // X509_ALTERNATE_NAME
#define szOID_BASIC_CONSTRAINTS2 "2.5.29.19"          // X509_BASIC_CONSTRAINTS2
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"          // X509_ENHANCED_KEY_USAGE
#define szOID_CERTIFICATE_TEMPLATE "1.3.6.1.4.1.311.21.7"     // X509_CERTIFICATE_TEMPLATE
#define szOID_ENROLL_CERTTYPE_EXTENSION "1.3.6.1.4.1.311.20.2"  // X509_UNICODE_ANY_STRING
// Other names and usages.
#define szOID_NT_PRINCIPAL_NAME "1.3.6.1.4.1.311.20.2.3"
#define szOID_ENROLLMENT_AGENT "1.3.6.1.4.1.311.20.2.1"
#define szOID_KP_SMARTCARD_LOGON "1.3.6.1.4.1.311.20.2.2"
#define szOID_PKIX_KP_SERVER_AUTH "1.3.6.1.5.5.7.3.1"
#define szOID_PKIX_KP_CLIENT_AUTH "1.3.6.1.5.5.7.3.2"
#define szOID_KP_EFS "1.3.6.1.4.1.311.10.3.4"

// Flags.
#define CRYPT_ENCODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG 0x8
#define CRYPT_ENCODE_ALLOC_FLAG 0x8000
#define CRYPT_DECODE_NOCOPY_FLAG 0x1
#define CRYPT_DECODE_TO_BE_SIGNED_FLAG 0x2
#define CRYPT_DECODE_SHARE_OID_STRING_FLAG 0x4
#define CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG 0x8
#define CRYPT_DECODE_ALLOC_FLAG 0x8000

typedef LPVOID(WINAPI *PFN_CRYPT_ALLOC)(size_t cbSize);
typedef VOID(WINAPI *PFN_CRYPT_FREE)(LPVOID pv);
typedef struct _CRYPT_ENCODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
} CRYPT_ENCODE_PARA, *PCRYPT_ENCODE_PARA;
typedef struct _CRYPT_DECODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
} CRYPT_DECODE_PARA, *PCRYPT_DECODE_PARA;

// X509_CERT: the signed certificate. Signature holds the signature bytes reversed (CryptoAPI's little-endian
// order), as encoding and decoding reverse them, unless the NO_SIGNATURE_BYTE_REVERSAL flag is given.
typedef struct _CERT_SIGNED_CONTENT_INFO {
    CRYPT_DER_BLOB ToBeSigned;  // the DER of the to-be-signed part (CERT_INFO encoded)
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CRYPT_BIT_BLOB Signature;
} CERT_SIGNED_CONTENT_INFO, *PCERT_SIGNED_CONTENT_INFO;

// X509_CERT_TO_BE_SIGNED is a CERT_INFO. Decoding reads a whole signed certificate and returns its to-be-signed part,
// or only a to-be-signed part with CRYPT_DECODE_TO_BE_SIGNED_FLAG. Encoding writes the to-be-signed part; version 1
// leaves the version out; empty unique ids are left out, and so are the extensions when there are none. An empty
// algorithm parameter is written as NULL for the RSA algorithms (1.2.840.113549.1.1.* and 1.3.14.3.2.29) and left out
// for others, in the signature algorithm and in the public key's algorithm alike. Times before 2050 are UTCTime, later ones
// GeneralizedTime.

typedef struct _CERT_EXTENSIONS {
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_EXTENSIONS, *PCERT_EXTENSIONS;

// X509_ALTERNATE_NAME (subject and issuer alternative names).
typedef struct _CERT_OTHER_NAME {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Value;  // the DER of the value inside [0] (for a UPN, a UTF8String)
} CERT_OTHER_NAME, *PCERT_OTHER_NAME;

#define CERT_ALT_NAME_OTHER_NAME 1
#define CERT_ALT_NAME_RFC822_NAME 2
#define CERT_ALT_NAME_DNS_NAME 3
#define CERT_ALT_NAME_X400_ADDRESS 4
#define CERT_ALT_NAME_DIRECTORY_NAME 5
#define CERT_ALT_NAME_EDI_PARTY_NAME 6
#define CERT_ALT_NAME_URL 7
#define CERT_ALT_NAME_IP_ADDRESS 8
#define CERT_ALT_NAME_REGISTERED_ID 9

typedef struct _CERT_ALT_NAME_ENTRY {
    DWORD dwAltNameChoice;
    union {
        PCERT_OTHER_NAME pOtherName;  // OTHER_NAME
        LPWSTR pwszRfc822Name;        // RFC822_NAME (IA5 text)
        LPWSTR pwszDNSName;           // DNS_NAME (IA5 text)
        CERT_NAME_BLOB DirectoryName;  // DIRECTORY_NAME (the Name's DER)
        LPWSTR pwszURL;               // URL (IA5 text)
        CRYPT_DATA_BLOB IPAddress;    // IP_ADDRESS (4 or 16 bytes)
        LPSTR pszRegisteredID;        // REGISTERED_ID
    };
} CERT_ALT_NAME_ENTRY, *PCERT_ALT_NAME_ENTRY;

typedef struct _CERT_ALT_NAME_INFO {
    DWORD cAltEntry;
    PCERT_ALT_NAME_ENTRY rgAltEntry;
} CERT_ALT_NAME_INFO, *PCERT_ALT_NAME_INFO;
// X400 and EDI party names are not supported: CRYPT_E_ASN1_CHOICE both ways. An RFC 822, DNS or URL text that is not
// IA5 fails encoding with CRYPT_E_INVALID_IA5_STRING and, in *pcbEncoded, the entry's index in bits 16-23 and the
// character's in bits 0-15 (GET_CERT_ALT_NAME_*_ERR_INDEX).
#define GET_CERT_ALT_NAME_ENTRY_ERR_INDEX(x) (((x) >> 16) & 0xFF)
#define GET_CERT_ALT_NAME_VALUE_ERR_INDEX(x) ((x)&0xFFFF)

// Value types of names and strings.
#define CERT_RDN_ANY_TYPE 0
#define CERT_RDN_ENCODED_BLOB 1
#define CERT_RDN_OCTET_STRING 2
#define CERT_RDN_NUMERIC_STRING 3
#define CERT_RDN_PRINTABLE_STRING 4
#define CERT_RDN_TELETEX_STRING 5
#define CERT_RDN_T61_STRING 5
#define CERT_RDN_VIDEOTEX_STRING 6
#define CERT_RDN_IA5_STRING 7
#define CERT_RDN_GRAPHIC_STRING 8
#define CERT_RDN_VISIBLE_STRING 9
#define CERT_RDN_ISO646_STRING 9
#define CERT_RDN_GENERAL_STRING 10
#define CERT_RDN_UNIVERSAL_STRING 11
#define CERT_RDN_INT4_STRING 11
#define CERT_RDN_BMP_STRING 12
#define CERT_RDN_UNICODE_STRING 12
#define CERT_RDN_UTF8_STRING 13

// X509_UNICODE_ANY_STRING: any string type, text as UTF-16. Decoding gives the type and Value.pbData pointing at the
// text, terminated, with Value.cbData its length in bytes without the terminator. Encoding takes the type (which
// selects the string type) and the text (cbData 0: up to its terminator); characters the type cannot hold fail
// with CRYPT_E_INVALID_*_STRING and the character's index in *pcbEncoded.
typedef struct _CERT_NAME_VALUE {
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
} CERT_NAME_VALUE, *PCERT_NAME_VALUE;

// X509_KEY_USAGE takes and gives a CRYPT_BIT_BLOB of the usage bytes (the first byte's bits from
// CERT_DIGITAL_SIGNATURE_KEY_USAGE down); encoding drops trailing zero bits, as DER wants for a named bit list, so
// 0xC6 is 03 02 01 C6. X509_BITS keeps the bits as given.
#define CERT_DIGITAL_SIGNATURE_KEY_USAGE 0x80
#define CERT_NON_REPUDIATION_KEY_USAGE 0x40
#define CERT_KEY_ENCIPHERMENT_KEY_USAGE 0x20
#define CERT_DATA_ENCIPHERMENT_KEY_USAGE 0x10
#define CERT_KEY_AGREEMENT_KEY_USAGE 0x08
#define CERT_KEY_CERT_SIGN_KEY_USAGE 0x04
#define CERT_OFFLINE_CRL_SIGN_KEY_USAGE 0x02
#define CERT_CRL_SIGN_KEY_USAGE 0x02
#define CERT_ENCIPHER_ONLY_KEY_USAGE 0x01
#define CERT_DECIPHER_ONLY_KEY_USAGE 0x80  // in the second byte

// X509_BASIC_CONSTRAINTS2. A false CA flag is left out of the encoding (its default).
typedef struct _CERT_BASIC_CONSTRAINTS2_INFO {
    BOOL fCA;
    BOOL fPathLenConstraint;
    DWORD dwPathLenConstraint;
} CERT_BASIC_CONSTRAINTS2_INFO, *PCERT_BASIC_CONSTRAINTS2_INFO;

// X509_CERTIFICATE_TEMPLATE (the 1.3.6.1.4.1.311.21.7 extension).
typedef struct _CERT_TEMPLATE_EXT {
    LPSTR pszObjId;
    DWORD dwMajorVersion;
    BOOL fMinorVersion;
    DWORD dwMinorVersion;
} CERT_TEMPLATE_EXT, *PCERT_TEMPLATE_EXT;

PALAPI BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded, DWORD *pcbEncoded);
// CryptEncodeObjectEx without flags.
PALAPI BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                              BYTE *pbEncoded, DWORD *pcbEncoded);
PALAPI BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                                DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo,
                                DWORD *pcbStructInfo);
// CryptDecodeObjectEx with only the NOCOPY, TO_BE_SIGNED and SHARE_OID_STRING flags.
PALAPI BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                              DWORD cbEncoded, DWORD dwFlags, void *pvStructInfo, DWORD *pcbStructInfo);
