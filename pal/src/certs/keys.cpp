// The certificate functions that use a container's key (pal/certkeys.h): public-key information, signing a
// to-be-signed certificate, self-signed certificates and the private key behind a certificate. Keys come from the
// CSPs through internal/csp.h, under their PIN rule; encoding goes through CryptEncodeObjectEx.
#include <string.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "certs/flat.h"
#include "internal/csp.h"
#include "internal/utf.h"
#include "pal/certkeys.h"
#include "pal/time.h"

namespace pal::certs {

namespace {

// Deleter so a key from csp::public_key or csp::private_key is freed on every return path of the
// function holding it.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The certificate functions set the last error on failure only; the CSP calls they make set it on success too.
class Outcome {
public:
    // Constructed first in each public function, before any CSP call, so saved_ is the last error
    // the caller had on entry.
    Outcome() : saved_(GetLastError()) {}
    // Puts back the entry value, so a successful call leaves the last error as the caller left it
    // even after CSP calls overwrote it.
    BOOL ok() const {
        SetLastError(saved_);
        return TRUE;
    }
    // Always returns FALSE; CertCreateSelfSignCertificate ignores the result and returns null
    // itself.
    BOOL fail(DWORD e) const {
        SetLastError(e);
        return FALSE;
    }

private:
    DWORD saved_;
};

// HRESULT codes such as NTE_BAD_KEY travel through the DWORD error results of the helpers below;
// the cast keeps the bits unchanged.
DWORD hr(HRESULT h) { return static_cast<DWORD>(h); }

// The last error a failed call left, never 0.
DWORD last_error_or(DWORD fallback) {
    // Used after a call reported failure; a failure that left the last error at 0 reports the
    // fallback instead, so no helper returns ERROR_SUCCESS for a failure.
    DWORD e = GetLastError();
    return e ? e : fallback;
}

// A signature algorithm OID and the OpenSSL digest used with it for PKCS#1 v1.5 RSA signing.
struct SigAlg {
    const char *oid;
    const EVP_MD *(*md)();
};
// Two OIDs map to SHA-1, the PKCS#1 and the OIW form; any OID not listed makes digest_of return
// null.
const SigAlg kSigAlgs[] = {
    {szOID_RSA_SHA1RSA, EVP_sha1},     {szOID_OIWSEC_sha1RSASign, EVP_sha1}, {szOID_RSA_SHA256RSA, EVP_sha256},
    {szOID_RSA_SHA384RSA, EVP_sha384}, {szOID_RSA_SHA512RSA, EVP_sha512},    {szOID_RSA_MD5RSA, EVP_md5},
};

// Linear search by exact string match; e.g. szOID_RSA_SHA256RSA yields EVP_sha256(). A null or
// unknown OID gives null, which sign_cert_info turns into NTE_BAD_ALGID.
const EVP_MD *digest_of(const CRYPT_ALGORITHM_IDENTIFIER &alg) {
    if (!alg.pszObjId) return nullptr;
    for (const SigAlg &a : kSigAlgs)
        if (strcmp(a.oid, alg.pszObjId) == 0) return a.md();
    return nullptr;
}

// The RSAPublicKey DER of a key.
DWORD rsa_public_der(EVP_PKEY *k, std::string *out) {
    // Only RSA keys pass; for them i2d_PublicKey writes the PKCS#1 RSAPublicKey form.
    if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return hr(NTE_BAD_KEY);
    // The first call, with a null output, only measures the length; the second writes into the
    // sized string through p.
    int n = i2d_PublicKey(k, nullptr);
    if (n <= 0) return hr(NTE_BAD_KEY);
    out->assign(static_cast<size_t>(n), '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(out->data());
    i2d_PublicKey(k, &p);
    return ERROR_SUCCESS;
}

// The container's public key for spec as RSAPublicKey DER; a missing key reports the CSP's error,
// or NTE_NO_KEY when none was set.
DWORD public_der(HCRYPTPROV prov, DWORD spec, std::string *out) {
    Pkey k(csp::public_key(prov, spec));
    if (!k) return last_error_or(hr(NTE_NO_KEY));
    return rsa_public_der(k.get(), out);
}

// DER of NULL, the parameters that go with rsaEncryption both in the exported key information and
// in the self-signed certificate.
const char kRsaNullParams[] = {0x05, 0x00};

// give calls this twice, measuring and then writing, so it must lay out the same pieces in the
// same order both times; the structure is taken first so the caller's buffer begins with
// CERT_PUBLIC_KEY_INFO.
void lay_public_key_info(Flat &f, const std::string &key_der) {
    auto *info = f.take<CERT_PUBLIC_KEY_INFO>();
    info->Algorithm.pszObjId = f.str(szOID_RSA_RSA);
    f.blob(&info->Algorithm.Parameters, std::string_view(kRsaNullParams, sizeof kRsaNullParams));
    info->PublicKey.cbData = static_cast<DWORD>(key_der.size());
    info->PublicKey.pbData = f.bytes(key_der);
    info->PublicKey.cUnusedBits = 0;
}

// Two-call pattern: a null buffer gets the size into n, then the second call encodes and sets n to
// the length written, and the string is trimmed to it in case it is below the first estimate.
DWORD encode(LPCSTR type, const void *info, DWORD flags, std::string *out) {
    DWORD n = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, info, flags, nullptr, nullptr, &n)) return GetLastError();
    out->assign(n, '\0');
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, info, flags, nullptr, out->data(), &n)) return GetLastError();
    out->resize(n);
    return ERROR_SUCCESS;
}

// The signed certificate from its encoded to-be-signed part and the signature (big-endian, as it goes on the wire).
DWORD encode_signed(const std::string &tbs, const CRYPT_ALGORITHM_IDENTIFIER &alg, const std::string &sig,
                    std::string *out) {
    // The blobs point into tbs and sig without copying; both are the caller's arguments and
    // outlive the encode call.
    CERT_SIGNED_CONTENT_INFO s{};
    s.ToBeSigned.cbData = static_cast<DWORD>(tbs.size());
    s.ToBeSigned.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(tbs.data()));
    s.SignatureAlgorithm = alg;
    s.Signature.cbData = static_cast<DWORD>(sig.size());
    s.Signature.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(sig.data()));
    // The flag keeps the signature bytes in the order given; without it CryptoAPI would reverse
    // them, as it holds signatures little-endian, while the OpenSSL signature is already
    // big-endian.
    return encode(X509_CERT, &s, CRYPT_ENCODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG, out);
}

// A PKCS#1 v1.5 signature of data by the context's private key (the card PIN rule applies).
DWORD sign(HCRYPTPROV prov, DWORD spec, const EVP_MD *md, const std::string &data, std::string *sig) {
    // The private key, and with it the PIN rule, is reached only here, which is why a size query
    // avoids this function.
    Pkey k(csp::private_key(prov, spec));
    if (!k) return last_error_or(hr(NTE_NO_KEY));
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    size_t len = 0;
    // With a null output EVP_DigestSign reports the largest signature length; the chain leaves ok
    // false if the context could not be allocated or initialised.
    bool ok = c && EVP_DigestSignInit(c, nullptr, md, nullptr, k.get()) == 1 &&
              EVP_DigestSign(c, nullptr, &len, reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    if (ok) {
        sig->assign(len, '\0');
        ok = EVP_DigestSign(c, reinterpret_cast<unsigned char *>(sig->data()), &len,
                            reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
        // The written signature may be shorter than the reported maximum, so the string is cut to
        // the length the second call returns.
        sig->resize(len);
    }
    EVP_MD_CTX_free(c);
    return ok ? ERROR_SUCCESS : hr(NTE_BAD_KEY);
}

// A whole certificate for a CERT_INFO, signed by the context's key: written when out is set, else only measured
// with a stand-in signature of the key's length (which needs no private key, and so no PIN).
DWORD sign_cert_info(HCRYPTPROV prov, DWORD spec, const CERT_INFO &info, const CRYPT_ALGORITHM_IDENTIFIER &alg,
                     bool measure_only, std::string *out) {
    // The algorithm is checked before anything is encoded, so an unknown OID fails even a size
    // query.
    const EVP_MD *md = digest_of(alg);
    if (!md) return hr(NTE_BAD_ALGID);
    std::string tbs;
    // The to-be-signed part encodes identically in both passes, so the measured and the written
    // certificates differ only in the signature's bytes.
    if (DWORD e = encode(X509_CERT_TO_BE_SIGNED, &info, 0, &tbs)) return e;
    std::string sig;
    if (measure_only) {
        Pkey k(csp::public_key(prov, spec));
        if (!k) return last_error_or(hr(NTE_NO_KEY));
        // A PKCS#1 v1.5 RSA signature is exactly as long as the size EVP_PKEY_get_size reports, so
        // these zero bytes encode to the same total length as the signature written later; e.g. a
        // 2048-bit key gives 256 bytes either way.
        sig.assign(static_cast<size_t>(EVP_PKEY_get_size(k.get())), '\0');
    } else if (DWORD e = sign(prov, spec, md, tbs, &sig)) {
        return e;
    }
    return encode_signed(tbs, alg, sig, out);
}

// ---- self-signed certificates ----

FILETIME add_year(const FILETIME &start) {
    SYSTEMTIME st;
    FileTimeToSystemTime(&start, &st);
    st.wYear++;
    // A leap day moved one year on would not exist, since the year after a leap year never is one,
    // so it becomes the 28th.
    if (st.wMonth == 2 && st.wDay == 29) st.wDay = 28;
    FILETIME out = start;
    SystemTimeToFileTime(&st, &out);
    return out;
}

// The key a self-signed certificate uses, and whether this call made its key set (deleted again on failure).
struct SigningKey {
    // Owned only when opened here; a handle passed by the caller is used but never released.
    HCRYPTPROV prov = 0;
    bool owned = false;       // opened here: released at the end
    // Set only when this call created the container; only then does discard delete it.
    bool made_keyset = false;
    DWORD spec = AT_SIGNATURE;
    WString provider, container;
    DWORD open_flags = 0;

    // After discard prov is 0, so the handle is not released twice.
    ~SigningKey() {
        if (owned && prov) CryptReleaseContext(prov, 0);
    }
    // Undoes a container this call made: the context is released first, then the container is
    // deleted by name, with the same provider and machine-keyset choice it was opened with so the
    // delete finds it.
    void discard() {
        if (!made_keyset) return;
        if (owned && prov) CryptReleaseContext(prov, 0);
        prov = 0;
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, container.c_str(), provider.empty() ? nullptr : provider.c_str(), PROV_RSA_FULL,
                             CRYPT_DELETEKEYSET | (open_flags & CRYPT_MACHINE_KEYSET));
    }
};

bool has_key(HCRYPTPROV prov, DWORD spec) {
    Pkey k(csp::public_key(prov, spec));
    return k != nullptr;
}

DWORD generate_key(HCRYPTPROV prov, DWORD spec) {
    HCRYPTKEY key = 0;
    if (!CryptGenKey(prov, spec, 0, &key)) return GetLastError();
    CryptDestroyKey(key);
    return ERROR_SUCCESS;
}

// Three cases: a caller's handle is used as it is; no key information means a new container with a
// fresh signature key; key information names a container that is opened, or created when missing,
// and given a key when it has none of the wanted spec.
DWORD find_signing_key(HCRYPTPROV given, const CRYPT_KEY_PROV_INFO *info, SigningKey *k) {
    if (given) {
        k->prov = given;
        // With a given handle and no spec, AT_SIGNATURE is taken when that key exists, else
        // AT_KEYEXCHANGE.
        if (info && info->dwKeySpec) k->spec = info->dwKeySpec;
        else k->spec = has_key(given, AT_SIGNATURE) ? AT_SIGNATURE : AT_KEYEXCHANGE;
        return ERROR_SUCCESS;
    }
    // Set before anything is opened, so the destructor releases whatever handle ends up in prov.
    k->owned = true;
    if (!info) {
        // The new container's name is read back because discard deletes by name and the
        // certificate's key information records it.
        k->prov = csp::create_container(nullptr, nullptr, 0);
        if (!k->prov) return last_error_or(hr(NTE_FAIL));
        csp::ContextInfo ci;
        csp::context_info(k->prov, &ci);
        k->container = ci.container;
        k->made_keyset = true;
        return generate_key(k->prov, AT_SIGNATURE);
    }
    k->provider = WString(wview(info->pwszProvName));
    k->container = WString(wview(info->pwszContainerName));
    // Only the machine-keyset and silent bits of the stored flags are used to open; e.g.
    // CERT_SET_KEY_CONTEXT_PROP_ID is dropped.
    k->open_flags = info->dwFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
    k->spec = info->dwKeySpec ? info->dwKeySpec : AT_SIGNATURE;
    const WCHAR *provider = k->provider.empty() ? nullptr : k->provider.c_str();
    const WCHAR *container = k->container.empty() ? nullptr : k->container.c_str();
    k->prov = csp::open_container(provider, container, k->open_flags);
    // Only a missing key set is created; any other open failure is returned. made_keyset marks the
    // new one for deletion if a later step fails.
    if (!k->prov && GetLastError() == hr(NTE_BAD_KEYSET)) {
        k->prov = csp::create_container(provider, container, k->open_flags);
        if (k->prov) {
            csp::ContextInfo ci;
            csp::context_info(k->prov, &ci);
            k->container = ci.container;
            k->made_keyset = true;
        }
    }
    if (!k->prov) return last_error_or(hr(NTE_BAD_KEYSET));
    if (!has_key(k->prov, k->spec)) {
        // Only a missing key is generated; any other lookup failure is returned.
        if (GetLastError() != hr(NTE_NO_KEY)) return last_error_or(hr(NTE_NO_KEY));
        return generate_key(k->prov, k->spec);
    }
    return ERROR_SUCCESS;
}

// Sixteen random bytes, stored little-endian as CERT_INFO keeps the serial number.
DWORD random_serial(std::string *le) {
    le->assign(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(le->data()), 16) != 1) return hr(NTE_FAIL);
    // Little-endian: the last byte is the most significant. Positive, and 16 bytes long.
    (*le)[15] = static_cast<char>((static_cast<BYTE>((*le)[15]) & 0x7F) | 0x40);
    // e.g. a top byte 0xC3 becomes 0x43 and 0x05 becomes 0x45: bit 7 clear keeps the INTEGER
    // positive with no 0x00 pad, and bit 6 set keeps that byte nonzero, so the minimal encoding
    // has 16 content bytes.
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace pal::certs

using namespace pal::certs;

// Fails before touching the key for a wrong encoding type, a missing size pointer, an algorithm
// other than rsaEncryption or any flag; the reserved argument is ignored.
PALAPI BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hKey, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                       LPSTR pszPublicKeyObjId, DWORD dwFlags, void *, PCERT_PUBLIC_KEY_INFO pInfo,
                                       DWORD *pcbInfo) {
    Outcome r;
    if (!(dwCertEncodingType & X509_ASN_ENCODING)) return r.fail(ERROR_FILE_NOT_FOUND);
    if (!pcbInfo) return r.fail(hr(E_INVALIDARG));
    if (pszPublicKeyObjId && strcmp(pszPublicKeyObjId, szOID_RSA_RSA) != 0) return r.fail(hr(NTE_BAD_ALGID));
    if (dwFlags) return r.fail(hr(NTE_BAD_FLAGS));
    std::string key;
    if (DWORD e = public_der(hKey, dwKeySpec, &key)) return r.fail(e);
    // give has already set the last error on failure, so FALSE is returned as is; on success r.ok
    // restores the caller's error.
    if (!give(Out{pInfo, pcbInfo}, [&](Flat &f) { lay_public_key_info(f, key); })) return FALSE;
    return r.ok();
}

PALAPI BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hKey, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, DWORD *pcbInfo) {
    // The plain form is the Ex form with the default algorithm and no flags.
    return CryptExportPublicKeyInfoEx(hKey, dwKeySpec, dwCertEncodingType, nullptr, 0, nullptr, pInfo, pcbInfo);
}

PALAPI BOOL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hKey, DWORD dwKeySpec,
                                          DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                          PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void *,
                                          BYTE *pbEncoded, DWORD *pcbEncoded) {
    Outcome r;
    // Any struct type other than X509_CERT_TO_BE_SIGNED, or a non-X.509 encoding, is reported as
    // ERROR_FILE_NOT_FOUND.
    if (!(dwCertEncodingType & X509_ASN_ENCODING) || lpszStructType != X509_CERT_TO_BE_SIGNED)
        return r.fail(ERROR_FILE_NOT_FOUND);
    if (!pvStructInfo || !pSignatureAlgorithm || !pcbEncoded) return r.fail(hr(E_INVALIDARG));
    const auto &info = *static_cast<const CERT_INFO *>(pvStructInfo);
    // The size first, from the public key: a size query or a short buffer never needs the private key.
    std::string cert;
    if (DWORD e = sign_cert_info(hKey, dwKeySpec, info, *pSignatureAlgorithm, true, &cert)) return r.fail(e);
    if (!pbEncoded) {
        *pcbEncoded = static_cast<DWORD>(cert.size());
        return r.ok();
    }
    if (*pcbEncoded < cert.size()) {
        *pcbEncoded = static_cast<DWORD>(cert.size());
        return r.fail(ERROR_MORE_DATA);
    }
    // The second pass signs with the private key and replaces cert; its length equals the measured
    // one the buffer was checked against.
    if (DWORD e = sign_cert_info(hKey, dwKeySpec, info, *pSignatureAlgorithm, false, &cert)) return r.fail(e);
    memcpy(pbEncoded, cert.data(), cert.size());
    *pcbEncoded = static_cast<DWORD>(cert.size());
    return r.ok();
}

// Builds a version 3 certificate whose issuer and subject are the same name, signs it with the
// container's key and returns it as a context; on any failure a key set made here is deleted and
// null returned.
PALAPI PCCERT_CONTEXT CertCreateSelfSignCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hKey,
                                                    PCERT_NAME_BLOB pSubjectIssuerBlob, DWORD dwFlags,
                                                    PCRYPT_KEY_PROV_INFO pKeyProvInfo,
                                                    PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                                    PSYSTEMTIME pStartTime, PSYSTEMTIME pEndTime,
                                                    PCERT_EXTENSIONS pExtensions) {
    Outcome r;
    if (!pSubjectIssuerBlob || (dwFlags & ~static_cast<DWORD>(CERT_CREATE_SELFSIGN_NO_KEY_INFO))) {
        r.fail(hr(E_INVALIDARG));
        return nullptr;
    }
    SigningKey key;
    // Every failure after SigningKey exists goes through here, so a key set this call made is
    // removed before returning.
    auto failed = [&](DWORD e) -> PCCERT_CONTEXT {
        key.discard();
        r.fail(e);
        return nullptr;
    };
    FILETIME not_before, not_after;
    // Without a start time the certificate starts now; without an end time it ends one year after
    // the start.
    if (!pStartTime) GetSystemTimeAsFileTime(&not_before);
    else if (!SystemTimeToFileTime(pStartTime, &not_before)) return failed(ERROR_INVALID_PARAMETER);
    if (!pEndTime) not_after = add_year(not_before);
    else if (!SystemTimeToFileTime(pEndTime, &not_after)) return failed(ERROR_INVALID_PARAMETER);

    // The times are checked before a container might be created, so a bad time never leaves a new
    // key set behind.
    if (DWORD e = find_signing_key(hKey, pKeyProvInfo, &key)) return failed(e);
    std::string public_key, serial;
    if (DWORD e = public_der(key.prov, key.spec, &public_key)) return failed(e);
    if (DWORD e = random_serial(&serial)) return failed(e);

    // sha1RSA when the caller gives no algorithm; the same identifier also goes into CERT_INFO, so
    // the inner and outer algorithms always match.
    CRYPT_ALGORITHM_IDENTIFIER sha1rsa{const_cast<LPSTR>(szOID_RSA_SHA1RSA), {0, nullptr}};
    const CRYPT_ALGORITHM_IDENTIFIER &alg = pSignatureAlgorithm ? *pSignatureAlgorithm : sha1rsa;
    CERT_INFO info{};
    info.dwVersion = CERT_V3;
    // Points into serial, public_key and the caller's name blob; all stay alive until
    // sign_cert_info has encoded them.
    info.SerialNumber = {static_cast<DWORD>(serial.size()), reinterpret_cast<BYTE *>(serial.data())};
    info.SignatureAlgorithm = alg;
    info.Issuer = *pSubjectIssuerBlob;
    info.Subject = *pSubjectIssuerBlob;
    info.NotBefore = not_before;
    info.NotAfter = not_after;
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
    info.SubjectPublicKeyInfo.Algorithm.Parameters = {sizeof kRsaNullParams,
                                                      reinterpret_cast<BYTE *>(const_cast<char *>(kRsaNullParams))};
    info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(public_key.size()),
                                           reinterpret_cast<BYTE *>(public_key.data()), 0};
    // The caller's extensions are borrowed, not copied.
    if (pExtensions) {
        info.cExtension = pExtensions->cExtension;
        info.rgExtension = pExtensions->rgExtension;
    }
    std::string der;
    if (DWORD e = sign_cert_info(key.prov, key.spec, info, alg, false, &der)) return failed(e);
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                     static_cast<DWORD>(der.size()));
    // A context that cannot be made from the encoding reports its own error, or CRYPT_E_BAD_ENCODE
    // when none was set.
    if (!cert) return failed(last_error_or(hr(CRYPT_E_BAD_ENCODE)));

    // Unless the flag forbids it, the certificate records where its key lives, so
    // CryptAcquireCertificatePrivateKey can find it later.
    if (!(dwFlags & CERT_CREATE_SELFSIGN_NO_KEY_INFO)) {
        // Declared outside the inner block so the strings that made points into stay alive through
        // the property call.
        pal::csp::ContextInfo ci;
        CRYPT_KEY_PROV_INFO made{};
        const CRYPT_KEY_PROV_INFO *prov_info = pKeyProvInfo;
        // With no caller information, container, provider and machine flag come from the context
        // actually used, the caller's handle or a container made here.
        if (!prov_info) {
            pal::csp::context_info(key.prov, &ci);
            made.pwszContainerName = ci.container.data();
            made.pwszProvName = ci.provider.data();
            made.dwProvType = PROV_RSA_FULL;
            made.dwFlags = ci.flags & CRYPT_MACHINE_KEYSET;
            made.dwKeySpec = key.spec;
            prov_info = &made;
        }
        // On failure the context is freed before failed deletes any key set made here.
        if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, prov_info)) {
            DWORD e = GetLastError();
            CertFreeCertificateContext(cert);
            return failed(e);
        }
    }
    // SigningKey's destructor releases a handle opened here; the certificate keeps only the
    // container's description.
    r.ok();
    return cert;
}

namespace {

// The public key a certificate carries, as RSAPublicKey DER (what the container's key is compared with).
std::string cert_public_key(PCCERT_CONTEXT cert) {
    // The bit string's bytes as the certificate carries them, which for an RSA key is the
    // RSAPublicKey DER that public_der produces.
    const CRYPT_BIT_BLOB &b = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    return b.cbData ? std::string(reinterpret_cast<const char *>(b.pbData), b.cbData) : std::string();
}

DWORD compare_key(PCCERT_CONTEXT cert, HCRYPTPROV prov, DWORD spec) {
    std::string mine;
    if (DWORD e = public_der(prov, spec, &mine)) return e;
    // An exact byte comparison: any difference, including another key length, gives
    // NTE_BAD_PUBLIC_KEY.
    return mine == cert_public_key(cert) ? ERROR_SUCCESS : hr(NTE_BAD_PUBLIC_KEY);
}

// The certificate's CRYPT_KEY_PROV_INFO (in *buf), or the error.
DWORD read_key_prov_info(PCCERT_CONTEXT cert, std::unique_ptr<BYTE[]> *buf) {
    // Either call failing, including for a certificate without the property, is reported as
    // CRYPT_E_NO_KEY_PROPERTY.
    DWORD n = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n))
        return hr(CRYPT_E_NO_KEY_PROPERTY);
    // The buffer holds the structure and the strings and parameters it points to, so buf must
    // outlive every use of the structure.
    buf->reset(new BYTE[n]);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf->get(), &n))
        return hr(CRYPT_E_NO_KEY_PROPERTY);
    return ERROR_SUCCESS;
}

}  // namespace

// Gives a CSP handle to the certificate's key: one the certificate already holds, or one opened
// from its key provider information, optionally checked against the certificate's public key and
// cached on it.
PALAPI BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void *,
                                              HCRYPTPROV_OR_NCRYPT_KEY_HANDLE *phKey, DWORD *pdwKeySpec,
                                              BOOL *pfCallerFree) {
    Outcome r;
    // The outputs are cleared first so every failure leaves them at 0 or FALSE.
    if (phKey) *phKey = 0;
    if (pdwKeySpec) *pdwKeySpec = 0;
    if (pfCallerFree) *pfCallerFree = FALSE;
    if (!pCert || !phKey || !pCert->pCertInfo) return r.fail(hr(E_INVALIDARG));
    // Only CSP handles are produced, so a request for an NCrypt key alone is refused.
    if (dwFlags & CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG) return r.fail(hr(NTE_BAD_FLAGS));
    bool compare = (dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) != 0;

    // A key context the certificate already holds.
    CERT_KEY_CONTEXT held{};
    DWORD n = sizeof held;
    // A held context is returned without a new open and stays the certificate's, so pfCallerFree
    // stays FALSE.
    if (CertGetCertificateContextProperty(pCert, CERT_KEY_CONTEXT_PROP_ID, &held, &n) && held.hCryptProv) {
        if (compare)
            if (DWORD e = compare_key(pCert, held.hCryptProv, held.dwKeySpec)) return r.fail(e);
        *phKey = held.hCryptProv;
        if (pdwKeySpec) *pdwKeySpec = held.dwKeySpec;
        return r.ok();
    }

    std::unique_ptr<BYTE[]> buf;
    if (DWORD e = read_key_prov_info(pCert, &buf)) return r.fail(e);
    const auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(buf.get());
    // As in find_signing_key, only the machine-keyset and silent bits of the stored flags are
    // used; the silent acquire flag adds CRYPT_SILENT.
    DWORD open_flags = info->dwFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
    if (dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) open_flags |= CRYPT_SILENT;
    HCRYPTPROV prov = 0;
    // An empty container name is passed as null, which names the provider's default container.
    const WCHAR *container = info->pwszContainerName && *info->pwszContainerName ? info->pwszContainerName : nullptr;
    if (!CryptAcquireContextW(&prov, container, info->pwszProvName, info->dwProvType, open_flags))
        return r.fail(last_error_or(hr(NTE_BAD_KEYSET)));
    // Releases the context opened here before failing, for every failure after the open.
    auto give_up = [&](DWORD e) {
        CryptReleaseContext(prov, 0);
        return r.fail(e);
    };
    // The stored provider parameters are applied in order; the first one refused ends the call.
    for (DWORD i = 0; i < info->cProvParam; ++i) {
        const CRYPT_KEY_PROV_PARAM &p = info->rgProvParam[i];
        if (!CryptSetProvParam(prov, p.dwParam, p.pbData, p.dwFlags)) return give_up(last_error_or(hr(NTE_BAD_TYPE)));
    }
    // The comparison runs on the newly opened context, with the key spec stored in the
    // certificate.
    if (compare)
        if (DWORD e = compare_key(pCert, prov, info->dwKeySpec)) return give_up(e);

    // Cached when asked directly, or when the caller defers to the stored information and its
    // flags carry CERT_SET_KEY_CONTEXT_PROP_ID.
    bool cache = (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) ||
                 ((dwFlags & CRYPT_ACQUIRE_USE_PROV_INFO_FLAG) && (info->dwFlags & CERT_SET_KEY_CONTEXT_PROP_ID));
    if (cache) {
        CERT_KEY_CONTEXT kc{};
        kc.cbSize = sizeof kc;
        kc.hCryptProv = prov;
        kc.dwKeySpec = info->dwKeySpec;
        // The certificate takes the reference.
        if (!CertSetCertificateContextProperty(pCert, CERT_KEY_CONTEXT_PROP_ID, 0, &kc))
            return give_up(last_error_or(hr(E_INVALIDARG)));
    }
    *phKey = prov;
    if (pdwKeySpec) *pdwKeySpec = info->dwKeySpec;
    // A cached handle belongs to the certificate, so the caller must not release it; an uncached
    // one is the caller's to release.
    if (pfCallerFree) *pfCallerFree = cache ? FALSE : TRUE;
    return r.ok();
}
