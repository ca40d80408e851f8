// Certificate contexts: OpenSSL decodes the certificate into CERT_INFO; properties live beside the context in a
// table keyed by its address, so a context the caller built by hand is refused instead of read past.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/utf.h"
#include "pal/certs.h"
#include "wide_string.h"

namespace {

struct KeyProvInfo {
    WString container, provider;
    DWORD prov_type = 0, flags = 0, key_spec = 0;
    struct Param {
        DWORD param, flags;
        std::string data;
    };
    std::vector<Param> params;
};

struct Cert {
    CERT_CONTEXT ctx{};
    CERT_INFO info{};
    std::vector<CERT_EXTENSION> extensions;
    std::list<std::string> pool;  // bytes the context points into (list nodes never move)
    std::atomic<int> refs{1};
    std::mutex mu;
    std::map<DWORD, std::string> blobs;
    std::unique_ptr<KeyProvInfo> key_prov;

    BYTE *keep(std::string s) {
        pool.push_back(std::move(s));
        return reinterpret_cast<BYTE *>(pool.back().data());
    }
    void blob(CRYPT_DATA_BLOB *b, std::string s) {
        b->cbData = static_cast<DWORD>(s.size());
        b->pbData = s.empty() ? nullptr : keep(std::move(s));
    }
};

std::mutex &table_mu() {
    static std::mutex *m = new std::mutex;
    return *m;
}
std::map<const CERT_CONTEXT *, Cert *> &table() {
    static auto *t = new std::map<const CERT_CONTEXT *, Cert *>;
    return *t;
}

// The context's record with a reference held, or null for a context not made here.
Cert *acquire(PCCERT_CONTEXT c) {
    std::lock_guard<std::mutex> g(table_mu());
    auto it = table().find(c);
    if (it == table().end()) return nullptr;
    it->second->refs.fetch_add(1);
    return it->second;
}

void release(Cert *c) {
    {
        std::lock_guard<std::mutex> g(table_mu());
        if (c->refs.fetch_sub(1) != 1) return;
        table().erase(&c->ctx);
    }
    delete c;
}

template <class F> std::string der_of(F encode) {
    unsigned char *p = nullptr;
    int n = encode(&p);
    std::string s;
    if (n > 0 && p) s.assign(reinterpret_cast<char *>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return s;
}

std::string oid_text(const ASN1_OBJECT *o) {
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
    return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The DER of an algorithm's parameters (empty when absent).
std::string params_der(int ptype, const void *pval) {
    if (ptype == V_ASN1_UNDEF) return std::string();
    ASN1_TYPE *t = ASN1_TYPE_new();
    if (!t) return std::string();
    std::string s;
    if (ASN1_TYPE_set1(t, ptype, pval)) s = der_of([&](unsigned char **p) { return i2d_ASN1_TYPE(t, p); });
    ASN1_TYPE_free(t);
    return s;
}

void algorithm(Cert *c, CRYPT_ALGORITHM_IDENTIFIER *out, const X509_ALGOR *alg) {
    const ASN1_OBJECT *obj = nullptr;
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    out->pszObjId = reinterpret_cast<LPSTR>(c->keep(oid_text(obj)));
    c->blob(&out->Parameters, params_der(ptype, pval));
}

bool file_time(const ASN1_TIME *t, FILETIME *out) {
    struct tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    int64_t secs = static_cast<int64_t>(timegm(&tm));
    uint64_t ft = static_cast<uint64_t>(secs + 11644473600LL) * 10000000ULL;
    out->dwLowDateTime = static_cast<DWORD>(ft);
    out->dwHighDateTime = static_cast<DWORD>(ft >> 32);
    return true;
}

// The content octets of a DER INTEGER, least significant first as CryptoAPI keeps them.
std::string serial_le(const ASN1_INTEGER *serial) {
    std::string der = der_of([&](unsigned char **p) { return i2d_ASN1_INTEGER(serial, p); });
    if (der.size() < 2) return std::string();
    size_t at = 2;
    if (static_cast<unsigned char>(der[1]) & 0x80) at += static_cast<unsigned char>(der[1]) & 0x7F;
    if (at > der.size()) return std::string();
    return std::string(der.rbegin(), der.rend() - static_cast<std::ptrdiff_t>(at));
}

bool decode(Cert *c, const BYTE *der, DWORD len) {
    const unsigned char *p = der;
    X509 *x = d2i_X509(nullptr, &p, len);
    if (!x) return false;
    bool ok = p == der + len;  // exactly one certificate
    if (ok) {
        CERT_INFO &i = c->info;
        i.dwVersion = static_cast<DWORD>(X509_get_version(x));
        c->blob(&i.SerialNumber, serial_le(X509_get0_serialNumber(x)));
        algorithm(c, &i.SignatureAlgorithm, X509_get0_tbs_sigalg(x));
        c->blob(&i.Issuer, der_of([&](unsigned char **q) { return i2d_X509_NAME(X509_get_issuer_name(x), q); }));
        c->blob(&i.Subject, der_of([&](unsigned char **q) { return i2d_X509_NAME(X509_get_subject_name(x), q); }));
        ok = file_time(X509_get0_notBefore(x), &i.NotBefore) && file_time(X509_get0_notAfter(x), &i.NotAfter);
        const unsigned char *key = nullptr;
        int key_len = 0;
        X509_ALGOR *key_alg = nullptr;
        if (ok && X509_PUBKEY_get0_param(nullptr, &key, &key_len, &key_alg, X509_get_X509_PUBKEY(x)) == 1) {
            algorithm(c, &i.SubjectPublicKeyInfo.Algorithm, key_alg);
            c->blob(reinterpret_cast<CRYPT_DATA_BLOB *>(&i.SubjectPublicKeyInfo.PublicKey),
                    std::string(reinterpret_cast<const char *>(key), static_cast<size_t>(key_len)));
        }
        // The unique ids of version 2 certificates are left empty; nothing issues them.
        int n = X509_get_ext_count(x);
        for (int k = 0; k < n; ++k) {
            X509_EXTENSION *e = X509_get_ext(x, k);
            CERT_EXTENSION ext{};
            ext.pszObjId = reinterpret_cast<LPSTR>(c->keep(oid_text(X509_EXTENSION_get_object(e))));
            ext.fCritical = X509_EXTENSION_get_critical(e) ? TRUE : FALSE;
            const ASN1_OCTET_STRING *v = X509_EXTENSION_get_data(e);
            c->blob(&ext.Value, std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(v)),
                                            static_cast<size_t>(ASN1_STRING_length(v))));
            c->extensions.push_back(ext);
        }
        i.cExtension = static_cast<DWORD>(c->extensions.size());
        i.rgExtension = c->extensions.empty() ? nullptr : c->extensions.data();
    }
    X509_free(x);
    return ok;
}

std::string bytes_of(const BYTE *p, DWORD n) {
    return p && n ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

size_t align(size_t n, size_t a) { return (n + a - 1) / a * a; }

// The size of the flat CRYPT_KEY_PROV_INFO, and with out set, writes it there (pointers into out).
size_t flatten(const KeyProvInfo &k, BYTE *out) {
    size_t at = sizeof(CRYPT_KEY_PROV_INFO);
    size_t params_at = at = align(at, alignof(CRYPT_KEY_PROV_PARAM));
    at += k.params.size() * sizeof(CRYPT_KEY_PROV_PARAM);
    std::vector<size_t> data_at;
    for (const auto &p : k.params) {
        data_at.push_back(at);
        at += p.data.size();
    }
    at = align(at, sizeof(WCHAR));
    size_t container_at = at;
    at += (k.container.size() + 1) * sizeof(WCHAR);
    size_t provider_at = at;
    at += (k.provider.size() + 1) * sizeof(WCHAR);
    if (!out) return at;
    memset(out, 0, at);
    auto *info = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(out);
    info->pwszContainerName = reinterpret_cast<LPWSTR>(out + container_at);
    info->pwszProvName = reinterpret_cast<LPWSTR>(out + provider_at);
    memcpy(out + container_at, k.container.c_str(), (k.container.size() + 1) * sizeof(WCHAR));
    memcpy(out + provider_at, k.provider.c_str(), (k.provider.size() + 1) * sizeof(WCHAR));
    info->dwProvType = k.prov_type;
    info->dwFlags = k.flags;
    info->dwKeySpec = k.key_spec;
    info->cProvParam = static_cast<DWORD>(k.params.size());
    auto *params = reinterpret_cast<CRYPT_KEY_PROV_PARAM *>(out + params_at);
    info->rgProvParam = k.params.empty() ? nullptr : params;
    for (size_t i = 0; i < k.params.size(); ++i) {
        params[i].dwParam = k.params[i].param;
        params[i].dwFlags = k.params[i].flags;
        params[i].cbData = static_cast<DWORD>(k.params[i].data.size());
        params[i].pbData = k.params[i].data.empty() ? nullptr : out + data_at[i];
        if (!k.params[i].data.empty()) memcpy(out + data_at[i], k.params[i].data.data(), k.params[i].data.size());
    }
    return at;
}

}  // namespace

PALAPI PCCERT_CONTEXT CertCreateCertificateContext(DWORD type, const BYTE *der, DWORD len) {
    if (!(type & X509_ASN_ENCODING) || (!der && len)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    auto *c = new (std::nothrow) Cert;
    if (!c) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!der || !decode(c, der, len)) {
        delete c;
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    c->ctx.dwCertEncodingType = type;
    c->ctx.pbCertEncoded = c->keep(std::string(reinterpret_cast<const char *>(der), len));
    c->ctx.cbCertEncoded = len;
    c->ctx.pCertInfo = &c->info;
    c->ctx.hCertStore = nullptr;
    std::lock_guard<std::mutex> g(table_mu());
    table()[&c->ctx] = c;
    return &c->ctx;
}

PALAPI PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    if (!context) return nullptr;
    Cert *c = acquire(context);  // the reference taken is the duplicate's
    return c ? context : nullptr;
}

PALAPI BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    if (!context) return TRUE;
    if (Cert *c = acquire(context)) {
        release(c);
        release(c);
    }
    return TRUE;
}

PALAPI BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD id, void *data, DWORD *size) {
    if (!context || !size) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    Cert *c = acquire(context);
    if (!c) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }
    DWORD have = *size;
    size_t need = 0;
    bool found = true;
    {
        std::lock_guard<std::mutex> g(c->mu);
        std::string flat;
        if (id == CERT_KEY_PROV_INFO_PROP_ID) {
            found = c->key_prov != nullptr;
            if (found) need = flatten(*c->key_prov, nullptr);
            if (found && data && have >= need) flatten(*c->key_prov, static_cast<BYTE *>(data));
        } else {
            if (id == CERT_SHA1_HASH_PROP_ID) {
                flat.resize(SHA_DIGEST_LENGTH);
                SHA1(c->ctx.pbCertEncoded, c->ctx.cbCertEncoded, reinterpret_cast<unsigned char *>(flat.data()));
            } else {
                auto it = c->blobs.find(id);
                found = it != c->blobs.end();
                if (found) flat = it->second;
            }
            need = flat.size();
            if (found && data && have >= need && need) memcpy(data, flat.data(), need);
        }
    }
    release(c);
    if (!found) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }
    *size = static_cast<DWORD>(need);
    if (data && have < need) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    return TRUE;
}

PALAPI BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD id, DWORD, const void *data) {
    Cert *c = context ? acquire(context) : nullptr;
    if (!c || id == 0 || id == CERT_SHA1_HASH_PROP_ID) {
        if (c) release(c);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    BOOL ok = TRUE;
    {
        std::lock_guard<std::mutex> g(c->mu);
        if (id == CERT_KEY_PROV_INFO_PROP_ID) {
            const auto *in = static_cast<const CRYPT_KEY_PROV_INFO *>(data);
            if (!in) {
                c->key_prov.reset();
            } else if (in->cProvParam && !in->rgProvParam) {
                ok = FALSE;
            } else {
                auto k = std::make_unique<KeyProvInfo>();
                k->container = WString(pal::wview(in->pwszContainerName));
                k->provider = WString(pal::wview(in->pwszProvName));
                k->prov_type = in->dwProvType;
                k->flags = in->dwFlags;
                k->key_spec = in->dwKeySpec;
                for (DWORD i = 0; i < in->cProvParam && ok; ++i) {
                    const CRYPT_KEY_PROV_PARAM &p = in->rgProvParam[i];
                    if (p.cbData && !p.pbData) ok = FALSE;
                    else k->params.push_back({p.dwParam, p.dwFlags, bytes_of(p.pbData, p.cbData)});
                }
                if (ok) c->key_prov = std::move(k);
            }
        } else {
            const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(data);
            if (!blob) c->blobs.erase(id);
            else if (blob->cbData && !blob->pbData) ok = FALSE;
            else c->blobs[id] = bytes_of(blob->pbData, blob->cbData);
        }
    }
    release(c);
    if (!ok) SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return ok;
}
