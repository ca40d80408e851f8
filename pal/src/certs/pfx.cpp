// PFXImportCertStore and PFXIsPFXBlob (pal/certkeys.h): OpenSSL reads the PKCS#12; the key goes into a new key set
// of the software CSP and its certificate names it in CERT_KEY_PROV_INFO_PROP_ID.
#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "internal/csp.h"
#include "internal/utf.h"
#include "pal/certkeys.h"

namespace {

// Carries an HRESULT as a Win32 last-error value.
DWORD hr(HRESULT h) { return static_cast<DWORD>(h); }

// Flags import accepts; any other bit is rejected. Of these, only CRYPT_EXPORTABLE and
// CRYPT_MACHINE_KEYSET change how the key is stored.
constexpr DWORD kPfxFlags = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_USER_KEYSET | CRYPT_MACHINE_KEYSET |
                            PKCS12_INCLUDE_EXTENDED_PROPERTIES | PKCS12_PREFER_CNG_KSP | PKCS12_ALLOW_OVERWRITE_KEY;

// Null, null-data or empty blobs give null without calling OpenSSL; d2i_PKCS12 advances only the
// local copy of the pointer.
PKCS12 *read_pfx(const CRYPT_DATA_BLOB *blob) {
    if (!blob || !blob->pbData || !blob->cbData) return nullptr;
    const unsigned char *p = blob->pbData;
    return d2i_PKCS12(nullptr, &p, static_cast<long>(blob->cbData));
}

// The password that opens the PFX (a null or empty one also stands for none), or false.
bool password_for(PKCS12 *p12, const std::string &given, bool empty, const char **pass) {
    // Without a MAC there is nothing to check the password against, so the given one is used as
    // is, or null when empty.
    if (!PKCS12_mac_present(p12)) {
        *pass = empty ? nullptr : given.c_str();
        return true;
    }
    if (!empty) {
        *pass = given.c_str();
        return PKCS12_verify_mac(p12, given.c_str(), -1) == 1;
    }
    // An empty password can have been applied as a null or as an empty string, so both are tried
    // and the one that verifies is used for parsing.
    for (const char *candidate : {static_cast<const char *>(nullptr), ""}) {
        if (PKCS12_verify_mac(p12, candidate, 0) == 1) {
            *pass = candidate;
            return true;
        }
    }
    return false;
}

// Owns what PKCS12_parse returns and frees it on every return from import; the OpenSSL free
// functions accept null members.
struct Parsed {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *others = nullptr;
    ~Parsed() {
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(others, X509_free);
    }
};

// Adds a certificate to the store; *added gets the store's context (free it).
DWORD add_cert(HCERTSTORE store, X509 *x, PCCERT_CONTEXT *added) {
    // The first call measures, the second writes; i2d_X509 advances p past the bytes written.
    int n = i2d_X509(x, nullptr);
    if (n <= 0) return hr(CRYPT_E_BAD_ENCODE);
    std::string der(static_cast<size_t>(n), '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(x, &p);
    // ADD_ALWAYS adds each certificate even if the store already holds an equal one.
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, added))
        return GetLastError();
    // The name the PFX gives the certificate, as Windows keeps it: UTF-16 with its terminator.
    int alias_len = 0;
    const unsigned char *alias = X509_alias_get0(x, &alias_len);
    if (alias && alias_len > 0) {
        WString name = pal::utf8_to_utf16(std::string(reinterpret_cast<const char *>(alias), alias_len));
        // The size counts the terminator: alias "ab" gives 3 WCHARs, 6 bytes. A failure to set the
        // name is not reported.
        CRYPT_DATA_BLOB b{static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR)),
                          reinterpret_cast<BYTE *>(name.data())};
        CertSetCertificateContextProperty(*added, CERT_FRIENDLY_NAME_PROP_ID, 0, &b);
    }
    return ERROR_SUCCESS;
}

// Stores the key in a new key set and names it on the certificate. *keyset gets the key set's name once it exists.
DWORD store_key(EVP_PKEY *key, DWORD flags, PCCERT_CONTEXT cert, WString *keyset) {
    // Only RSA keys are imported; others fail with NTE_BAD_ALGID before any key set exists.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return hr(NTE_BAD_ALGID);
    DWORD machine = flags & CRYPT_MACHINE_KEYSET;
    HCRYPTPROV prov = pal::csp::create_container(MS_ENHANCED_PROV_W, nullptr, machine | CRYPT_SILENT);
    if (!prov) return GetLastError();
    pal::csp::ContextInfo info;
    // The key set's name is recorded before the import so that PFXImportCertStore can delete it if
    // any later step fails.
    pal::csp::context_info(prov, &info);
    *keyset = info.container;
    bool ok = pal::csp::import_key(prov, AT_KEYEXCHANGE, key, (flags & CRYPT_EXPORTABLE) != 0);
    DWORD e = ok ? ERROR_SUCCESS : GetLastError();
    // The provider is released before the property is set; the certificate refers to the key set
    // by name, not by handle.
    CryptReleaseContext(prov, 0);
    if (e) return e;
    CRYPT_KEY_PROV_INFO kp{};
    // pwszContainerName points into *keyset, which the caller keeps alive past the property call.
    kp.pwszContainerName = keyset->data();
    kp.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
    kp.dwProvType = PROV_RSA_FULL;
    kp.dwFlags = machine;
    kp.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &kp)) return GetLastError();
    return ERROR_SUCCESS;
}

DWORD import(CRYPT_DATA_BLOB *blob, LPCWSTR password, DWORD flags, HCERTSTORE *out, WString *keyset) {
    // A null data pointer with a zero size passes here and then fails in read_pfx as a bad
    // encoding.
    if (!blob || (!blob->pbData && blob->cbData)) return hr(E_INVALIDARG);
    if ((flags & ~kPfxFlags) || ((flags & CRYPT_USER_KEYSET) && (flags & CRYPT_MACHINE_KEYSET)))
        return hr(E_INVALIDARG);
    PKCS12 *p12 = read_pfx(blob);
    if (!p12) return hr(CRYPT_E_BAD_ENCODE);
    std::string given = password ? pal::utf16_to_utf8(pal::wview(password)) : std::string();
    const char *pass = nullptr;
    Parsed parsed;
    // A wrong password is reported as ERROR_INVALID_PASSWORD ahead of any parse error.
    bool opened = password_for(p12, given, given.empty(), &pass);
    bool read = opened && PKCS12_parse(p12, pass, &parsed.key, &parsed.cert, &parsed.others) == 1;
    PKCS12_free(p12);
    // The UTF-8 copy of the password is wiped once OpenSSL no longer needs it.
    OPENSSL_cleanse(given.data(), given.size());
    if (!opened) return ERROR_INVALID_PASSWORD;
    if (!read) return hr(CRYPT_E_BAD_ENCODE);

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) return GetLastError();
    DWORD e = ERROR_SUCCESS;
    // The key is stored only when the PFX has a certificate to name it; the other certificates
    // follow, and the first error stops the loop.
    if (parsed.cert) {
        PCCERT_CONTEXT added = nullptr;
        e = add_cert(store, parsed.cert, &added);
        if (!e && parsed.key) e = store_key(parsed.key, flags, added, keyset);
        if (added) CertFreeCertificateContext(added);
    }
    for (int i = 0; !e && i < sk_X509_num(parsed.others); ++i) {
        PCCERT_CONTEXT added = nullptr;
        e = add_cert(store, sk_X509_value(parsed.others, i), &added);
        if (added) CertFreeCertificateContext(added);
    }
    // On failure the store and its contents go, and the caller deletes any key set already made.
    if (e) {
        CertCloseStore(store, 0);
        return e;
    }
    *out = store;
    return ERROR_SUCCESS;
}

}  // namespace

PALAPI HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB *pPFX, LPCWSTR szPassword, DWORD dwFlags) {
    // The caller's last error is restored on success.
    DWORD saved = GetLastError();
    HCERTSTORE store = nullptr;
    WString keyset;
    DWORD e = import(pPFX, szPassword, dwFlags, &store, &keyset);
    if (e) {
        if (!keyset.empty()) {
            HCRYPTPROV gone = 0;
            // A key set made before the failure is deleted, in the same machine or user location
            // it was created in.
            CryptAcquireContextW(&gone, keyset.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                 CRYPT_DELETEKEYSET | (dwFlags & CRYPT_MACHINE_KEYSET));
        }
        SetLastError(e);
        return nullptr;
    }
    SetLastError(saved);
    return store;
}

// Only checks that the bytes parse as PKCS#12; no password or MAC is checked. PKCS12_free accepts
// null, and the pointer is only tested for null afterwards.
PALAPI BOOL PFXIsPFXBlob(CRYPT_DATA_BLOB *pPFX) {
    PKCS12 *p12 = read_pfx(pPFX);
    PKCS12_free(p12);
    return p12 != nullptr;
}
