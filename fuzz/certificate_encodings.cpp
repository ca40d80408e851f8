// The certificate decoders: the first byte picks a structure type, the rest is the DER that CryptDecodeObjectEx
// reads (every pointer of the result is followed); the whole input is also tried as a certificate, as a Name for
// CertNameToStrW and as UTF-16 text for CertStrToNameW.
#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "fuzz_support.h"

namespace {

// The first input byte modulo the 11 entries picks the type: a first byte of 13 picks index 2, the
// entry given as the integer 5.
const LPCSTR kTypes[] = {X509_CERT,         X509_CERT_TO_BE_SIGNED,  reinterpret_cast<LPCSTR>(5),
                         X509_PUBLIC_KEY_INFO, X509_ALTERNATE_NAME, X509_KEY_USAGE,
                         X509_BASIC_CONSTRAINTS2, X509_UNICODE_ANY_STRING, X509_OCTET_STRING,
                         X509_ENHANCED_KEY_USAGE, X509_CERTIFICATE_TEMPLATE};

// These helpers pass each block a decoded structure points to, with its stated length, to
// twfuzz::Touch.
void TouchBlob(const CRYPT_DATA_BLOB &b) { twfuzz::Touch(b.pbData, b.cbData); }
// The terminator is included, so strlen has to find it inside the decoded result.
void TouchText(LPCSTR s) { twfuzz::Touch(s, strlen(s) + 1); }
void TouchText(LPCWSTR s) {
    size_t n = 0;
    while (s[n]) ++n;
    twfuzz::Touch(s, (n + 1) * sizeof(WCHAR));
}
void TouchAlg(const CRYPT_ALGORITHM_IDENTIFIER &a) {
    TouchText(a.pszObjId);
    TouchBlob(a.Parameters);
}
void TouchBits(const CRYPT_BIT_BLOB &b) { twfuzz::Touch(b.pbData, b.cbData); }
void TouchExtensions(DWORD n, const CERT_EXTENSION *e) {
    for (DWORD i = 0; i < n; ++i) {
        TouchText(e[i].pszObjId);
        TouchBlob(e[i].Value);
    }
}

// Follows every pointer of a decoded structure.
void TouchResult(LPCSTR type, const void *p) {
    // The type is an integer carried as a pointer, and the switch goes by that value. A type with
    // no case gets only the flat Touch of the whole result.
    switch (reinterpret_cast<uintptr_t>(type)) {
    case 1: {
        auto *s = static_cast<const CERT_SIGNED_CONTENT_INFO *>(p);
        TouchBlob(s->ToBeSigned);
        TouchAlg(s->SignatureAlgorithm);
        TouchBits(s->Signature);
        break;
    }
    case 2: {
        auto *i = static_cast<const CERT_INFO *>(p);
        TouchBlob(i->SerialNumber);
        TouchAlg(i->SignatureAlgorithm);
        TouchBlob(i->Issuer);
        TouchBlob(i->Subject);
        TouchAlg(i->SubjectPublicKeyInfo.Algorithm);
        TouchBits(i->SubjectPublicKeyInfo.PublicKey);
        TouchBits(i->IssuerUniqueId);
        TouchBits(i->SubjectUniqueId);
        TouchExtensions(i->cExtension, i->rgExtension);
        break;
    }
    case 5: {
        auto *e = static_cast<const CERT_EXTENSIONS *>(p);
        TouchExtensions(e->cExtension, e->rgExtension);
        break;
    }
    case 8: {
        auto *k = static_cast<const CERT_PUBLIC_KEY_INFO *>(p);
        TouchAlg(k->Algorithm);
        TouchBits(k->PublicKey);
        break;
    }
    case 12: {
        auto *a = static_cast<const CERT_ALT_NAME_INFO *>(p);
        for (DWORD i = 0; i < a->cAltEntry; ++i) {
            const CERT_ALT_NAME_ENTRY &e = a->rgAltEntry[i];
            // Only the union member that belongs to the stated choice is valid, so each choice
            // reads its own field. RFC 822, DNS and URL names share the wide-string member
            // pwszURL. An unknown choice aborts, which the fuzzer reports as a crash.
            switch (e.dwAltNameChoice) {
            case CERT_ALT_NAME_OTHER_NAME:
                TouchText(e.pOtherName->pszObjId);
                TouchBlob(e.pOtherName->Value);
                break;
            case CERT_ALT_NAME_RFC822_NAME:
            case CERT_ALT_NAME_DNS_NAME:
            case CERT_ALT_NAME_URL: TouchText(e.pwszURL); break;
            case CERT_ALT_NAME_DIRECTORY_NAME: TouchBlob(e.DirectoryName); break;
            case CERT_ALT_NAME_IP_ADDRESS: TouchBlob(e.IPAddress); break;
            case CERT_ALT_NAME_REGISTERED_ID: TouchText(e.pszRegisteredID); break;
            default: abort();
            }
        }
        break;
    }
    case 14: TouchBits(*static_cast<const CRYPT_BIT_BLOB *>(p)); break;
    case 24: {
        auto *v = static_cast<const CERT_NAME_VALUE *>(p);
        twfuzz::Touch(v->Value.pbData, v->Value.cbData + sizeof(WCHAR));  // with its terminator
        break;
    }
    case 25: TouchBlob(*static_cast<const CRYPT_DATA_BLOB *>(p)); break;
    case 36: {
        auto *u = static_cast<const CERT_ENHKEY_USAGE *>(p);
        for (DWORD i = 0; i < u->cUsageIdentifier; ++i) TouchText(u->rgpszUsageIdentifier[i]);
        break;
    }
    case 64: TouchText(static_cast<const CERT_TEMPLATE_EXT *>(p)->pszObjId); break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    twfuzz::DetachFromMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Empty input has no type byte. The upper bound keeps size and size - 1 within the DWORD casts
    // below.
    if (size == 0 || size > 0xFFFFFF) return 0;
    LPCSTR type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    // The DER is passed from its own copy of the input after the type byte, not from data + 1.
    std::unique_ptr<BYTE[]> der = twfuzz::ExactCopy(data + 1, size - 1);
    void *out = nullptr;
    DWORD cb = 0;
    // With CRYPT_DECODE_ALLOC_FLAG the decoder allocates the result and sets out and cb, and
    // LocalFree releases it. The whole block is touched first, then the pointers inside it.
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, type, der.get(), DWORD(size - 1), CRYPT_DECODE_ALLOC_FLAG, nullptr,
                            &out, &cb)) {
        twfuzz::Touch(out, cb);
        TouchResult(type, out);
        LocalFree(out);
    }

    std::unique_ptr<BYTE[]> all = twfuzz::ExactCopy(data, size);
    // The whole input, type byte included, is also tried as a certificate, and its CERT_INFO goes
    // through the same walk as an X509_CERT_TO_BE_SIGNED result.
    if (PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, all.get(), DWORD(size))) {
        TouchResult(X509_CERT_TO_BE_SIGNED, c->pCertInfo);
        WCHAR name[64];
        // The names are discarded; at most 64 WCHARs are written.
        CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
        CertGetNameStringW(c, CERT_NAME_UPN_TYPE, 0, nullptr, name, 64);
        DWORD usage_size = 0;
        // Only the size query is made, with no buffer.
        CertGetEnhancedKeyUsage(c, 0, nullptr, &usage_size);
        CertFreeCertificateContext(c);
    }
    CERT_NAME_BLOB name_blob{DWORD(size), all.get()};
    // With no buffer, the call returns the number of WCHARs needed, and the vector is sized to
    // that.
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &name_blob, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, nullptr, 0);
    std::vector<WCHAR> text(n);
    CertNameToStrW(X509_ASN_ENCODING, &name_blob, CERT_X500_NAME_STR, text.data(), n);

    // The input is read again as UTF-16. An odd last byte is dropped, and the extra zero element
    // ends the text: 7 bytes give 3 WCHARs in a vector of 4.
    std::vector<WCHAR> wide(size / 2 + 1, 0);
    memcpy(wide.data(), data, size / 2 * 2);
    DWORD enc = 0;
    LPCWSTR at = nullptr;
    // The first call only measures; the second encodes into a buffer of that size. On failure, at
    // can point to the place where parsing stopped, and only that one WCHAR is touched.
    if (CertStrToNameW(X509_ASN_ENCODING, wide.data(), CERT_X500_NAME_STR, nullptr, nullptr, &enc, &at)) {
        std::vector<BYTE> encoded(enc);
        CertStrToNameW(X509_ASN_ENCODING, wide.data(), CERT_X500_NAME_STR, nullptr, encoded.data(), &enc, nullptr);
    } else if (at) {
        twfuzz::Touch(at, sizeof(WCHAR));
    }
    return 0;
}
