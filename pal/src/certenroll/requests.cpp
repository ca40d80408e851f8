// CX509CertificateRequestPkcs10, CX509CertificateRequestCmc and CSignerCertificate: requests encoded with OpenSSL
// and signed with keys of pal's CSPs.
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "certenroll/certenroll_internal.h"
#include "certs/der.h"
#include "internal/csp.h"

namespace pal::certenroll {

namespace {

// Dotted OID text, fed both to der::oid for DER built by hand and to OBJ_txt2obj and
// CMS_signed_add1_attr_by_txt for the OpenSSL-built parts.
constexpr char kTemplateNameOid[] = "1.3.6.1.4.1.311.20.2";  // szOID_ENROLL_CERTTYPE_EXTENSION
constexpr char kTemplateOid[] = "1.3.6.1.4.1.311.21.7";      // szOID_CERTIFICATE_TEMPLATE
constexpr char kPkiDataOid[] = "1.3.6.1.5.5.7.12.2";         // id-cct-PKIData
constexpr char kAddExtensionsOid[] = "1.3.6.1.5.5.7.7.8";    // id-cmc-addExtensions
constexpr char kNameValuePairOid[] = "1.3.6.1.4.1.311.13.2.1";  // szOID_ENROLLMENT_NAME_VALUE_PAIR
constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// An X.509 Extension: a SEQUENCE of the OID and the value in an OCTET STRING. No critical BOOLEAN
// is written, so in DER the extension is non-critical.
std::string extension(const char *oid, const std::string &value) {
    return der::tlv(der::kSeq, der::oid(oid) + der::tlv(der::kOctets, value));
}

// A complete BMPString TLV; der::text_content produces the content bytes for that tag.
std::string bmp(WStringView text) { return der::tlv(der::kBmp, der::text_content(der::kBmp, text)); }

// Only the user and machine contexts pass, and both init paths reject anything else with
// E_INVALIDARG.
bool valid_context(X509CertificateEnrollmentContext c) { return c == ContextUser || c == ContextMachine; }

// OpenSSL's DER output of an object, or empty.
template <class T, class F> std::string i2d(T *obj, F fn) {
    unsigned char *p = nullptr;
    // fn allocates the buffer into p. A result of zero or less gives an empty string, and the
    // buffer is freed in every case because the bytes have already been copied.
    int n = fn(obj, &p);
    std::string out = n > 0 ? std::string(reinterpret_cast<char *>(p), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(p);
    return out;
}

}  // namespace

// Two extensions, in this order: the template name as a BMPString, then a SEQUENCE of the template
// OID with its major and minor versions as INTEGERs. The der helpers may throw der::Error, and
// both callers catch it and return its code.
std::vector<std::string> template_extensions(const Template &t) {
    return {extension(kTemplateNameOid, bmp(t.name)),
            extension(kTemplateOid, der::tlv(der::kSeq, der::oid(t.oid) + der::integer(t.major) + der::integer(t.minor)))};
}

// ---- ObjectId ----

HRESULT ObjectId::get_Value(BSTR *out) { return give_text(WString(dotted_.begin(), dotted_.end()), out); }

// ---- Pkcs10 ----

Pkcs10::~Pkcs10() {
    // Drops the reference that init took with AddRef.
    if (key_) key_->Release();
}

// Shared by both initializers. The template lookup runs before the lock is taken, so a failed
// lookup leaves the object unchanged. Under the lock, a second init fails with
// ERROR_ALREADY_INITIALIZED and keeps the first key. On success this object adds its own reference
// to key, and the caller still releases its own.
HRESULT Pkcs10::init(X509CertificateEnrollmentContext context, PrivateKey *key, BSTR template_name) {
    if (!valid_context(context)) return E_INVALIDARG;
    Template t;
    WString name = text_of(template_name);
    // A null or empty name means no template: has_template_ ends up false and template_ holds a
    // default-constructed Template.
    if (!name.empty())
        if (HRESULT hr = lookup_template(name, &t); FAILED(hr)) return hr;
    std::lock_guard<std::mutex> g(mu_);
    if (initialized_) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
    initialized_ = true;
    context_ = context;
    key_ = key;
    key_->AddRef();
    has_template_ = !name.empty();
    template_ = t;
    return S_OK;
}

// A nonempty name is required. A new PrivateKey is handed to init, and the Release below drops
// this function's hold. On success the key stays alive only through the reference that init added.
HRESULT Pkcs10::InitializeFromTemplateName(X509CertificateEnrollmentContext context, BSTR template_name) {
    if (text_of(template_name).empty()) return E_INVALIDARG;
    PrivateKey *key = new (std::nothrow) PrivateKey();
    if (!key) return E_OUTOFMEMORY;
    HRESULT hr = init(context, key, template_name);
    key->Release();
    return hr;
}

HRESULT Pkcs10::InitializeFromPrivateKey(X509CertificateEnrollmentContext context, IX509PrivateKey *key,
                                         BSTR template_name) {
    // impl_of yields a PrivateKey that this function releases after init, so on success the
    // request keeps only the reference init added.
    PrivateKey *k = com::impl_of<PrivateKey>(key);
    if (!k) return E_INVALIDARG;
    HRESULT hr = init(context, k, template_name);
    k->Release();
    return hr;
}

// *out is nulled before any other check, so it stays null on every failure. Without a template the
// result is CERTSRV_E_PROPERTY_EMPTY.
HRESULT Pkcs10::get_TemplateObjectId(IObjectId **out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> g(mu_);
    if (!has_template_) return CERTSRV_E_PROPERTY_EMPTY;
    return com::create<ObjectId>(IID_IObjectId, reinterpret_cast<void **>(out), template_.oid);
}

// out is written only when a template is set; otherwise it is left as it was.
bool Pkcs10::template_of(Template *out) {
    std::lock_guard<std::mutex> g(mu_);
    if (has_template_) *out = template_;
    return has_template_;
}

// The raw pointer is returned without AddRef and stays valid while this request holds it, which is
// until destruction.
PrivateKey *Pkcs10::key() {
    std::lock_guard<std::mutex> g(mu_);
    return key_;
}

X509CertificateEnrollmentContext Pkcs10::context() {
    std::lock_guard<std::mutex> g(mu_);
    return context_;
}

// The first successful call builds, signs and caches the DER in der_, and later calls return that
// cache. *type is set before any check, so even a failed call reports PKCS10.
HRESULT Pkcs10::encode(std::string *der, DWORD *type) {
    *type = PAL_CA_REQUEST_PKCS10;
    std::lock_guard<std::mutex> g(mu_);
    if (!initialized_) return CERTSRV_E_PROPERTY_EMPTY;
    if (!der_.empty()) {
        *der = der_;
        return S_OK;
    }
    if (HRESULT hr = key_->ensure(); FAILED(hr)) return hr;
    EVP_PKEY *raw = nullptr;
    if (HRESULT hr = key_->public_key(&raw); FAILED(hr)) return hr;
    // Each EVP_PKEY goes into a unique_ptr as soon as it arrives, so the early returns below free
    // it.
    Pkey pub(raw, EVP_PKEY_free);
    if (HRESULT hr = key_->private_key(&raw); FAILED(hr)) return hr;
    Pkey priv(raw, EVP_PKEY_free);

    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
    // Version 0 is the only PKCS#10 version. ok carries a failure forward, and every later OpenSSL
    // step is skipped once one step fails.
    bool ok = req && X509_REQ_set_version(req.get(), 0) == 1 && X509_REQ_set_pubkey(req.get(), pub.get()) == 1;
    std::vector<std::string> extensions;
    if (has_template_) {
        try {
            // The DER extensions are built before the OpenSSL extension stack exists, so a
            // der::Error here has nothing of that stack to free.
            extensions = template_extensions(template_);
        } catch (const der::Error &e) {
            return e.code;
        }
    }
    if (ok && has_template_) {
        // Each DER extension is parsed back into an X509_EXTENSION. A failed parse or push frees
        // that extension and marks the failure, and the stack is freed afterwards in every case
        // once X509_REQ_add_extensions has encoded it into the request.
        STACK_OF(X509_EXTENSION) *exts = sk_X509_EXTENSION_new_null();
        for (const std::string &e : extensions) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(e.data());
            X509_EXTENSION *ext = d2i_X509_EXTENSION(nullptr, &p, static_cast<long>(e.size()));
            if (!ext || !sk_X509_EXTENSION_push(exts, ext)) {
                X509_EXTENSION_free(ext);
                ok = false;
            }
        }
        ok = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    // SHA-256 signature. X509_REQ_sign returns the signature size, so success means a value
    // greater than 0.
    ok = ok && X509_REQ_sign(req.get(), priv.get(), EVP_sha256()) > 0;
    if (ok) der_ = i2d(req.get(), i2d_X509_REQ);
    // If der_ is still empty, signing or encoding failed and nothing was cached, so the next call
    // starts over.
    if (der_.empty()) return NTE_FAIL;
    *der = der_;
    return S_OK;
}

// ---- Signer ----

Signer::~Signer() {
    // Frees the store's context kept by Initialize.
    if (cert_) CertFreeCertificateContext(cert_);
}

HRESULT Signer::Initialize(VARIANT_BOOL machine, X509PrivateKeyVerify, EncodingType encoding, BSTR certificate) {
    // Only binary encoding is accepted. The BSTR is read as raw DER bytes, using its byte length
    // rather than its character count.
    if (encoding != XCN_CRYPT_STRING_BINARY || !certificate) return E_INVALIDARG;
    PCCERT_CONTEXT given = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(certificate),
                                                        SysStringByteLen(certificate));
    if (!given) return last_error_hr();
    // The key is the one the store holds the certificate with.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     (machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) |
                                         CERT_STORE_READONLY_FLAG,
                                     W("My"));
    PCCERT_CONTEXT found =
        store ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, given, nullptr) : nullptr;
    // The given context and the store are let go before the result is checked. The found context
    // holds its own reference and is the one that is kept.
    CertFreeCertificateContext(given);
    if (store) CertCloseStore(store, 0);
    DWORD cb = 0;
    // A null buffer only asks for the size. Failure means the stored copy has no key provider
    // info, so there is no key to sign with, and the result is CRYPT_E_NOT_FOUND.
    if (!found || !CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) {
        if (found) CertFreeCertificateContext(found);
        return CRYPT_E_NOT_FOUND;
    }
    std::lock_guard<std::mutex> g(mu_);
    // A second Initialize frees the earlier certificate and replaces it.
    if (cert_) CertFreeCertificateContext(cert_);
    cert_ = found;
    return S_OK;
}

// On success the caller owns a new X509 and a new EVP_PKEY and must free both; on failure no new
// object is left for the caller. The key is acquired silently, and COMPARE_KEY asks that the key
// match the certificate's public key.
HRESULT Signer::signing_key(X509 **cert, EVP_PKEY **key) {
    std::lock_guard<std::mutex> g(mu_);
    if (!cert_) return CERTSRV_E_PROPERTY_EMPTY;
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL free_prov = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert_, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                           &prov, &spec, &free_prov))
        return last_error_hr();
    *key = pal::csp::private_key(prov, spec);
    HRESULT hr = *key ? S_OK : last_error_hr();
    // free_prov says whether this caller must release the provider handle. It is released whether
    // or not private_key succeeded.
    if (free_prov) CryptReleaseContext(prov, 0);
    if (FAILED(hr)) return hr;
    // d2i advances its pointer argument, so a copy is used instead of the context's own field.
    const unsigned char *p = cert_->pbCertEncoded;
    *cert = d2i_X509(nullptr, &p, static_cast<long>(cert_->cbCertEncoded));
    if (!*cert) {
        // The key was already handed out through *key, so it is freed and nulled here to leave
        // nothing owned on this failure.
        EVP_PKEY_free(*key);
        *key = nullptr;
        return CRYPT_E_ASN1_BADTAG;
    }
    return S_OK;
}

// ---- Signers ----

Signers::~Signers() {
    // Each signer kept by Add gives up its reference.
    for (Signer *s : signers_) s->Release();
}

HRESULT Signers::Add(ISignerCertificate *value) {
    // The reference from impl_of is kept in the list. Duplicates are not checked, so one signer
    // added twice signs twice.
    Signer *s = com::impl_of<Signer>(value);
    if (!s) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    signers_.push_back(s);
    return S_OK;
}

std::vector<Signer *> Signers::list() {
    std::lock_guard<std::mutex> g(mu_);
    // Each returned signer carries one extra reference that the caller must Release, so the list
    // stays usable even if Signers is changed or freed meanwhile.
    for (Signer *s : signers_) s->AddRef();
    return signers_;
}

// ---- Cmc ----

Cmc::Cmc() : signers_(new Signers()) {}

Cmc::~Cmc() {
    if (inner_) inner_->Release();
    // signers_ is created in the constructor, so it is non-null here.
    signers_->Release();
}

// Takes over the reference that impl_of returns: it is stored in inner_ on success and released on
// every failure after the cast. A failed lookup or a second initialization leaves the state
// unchanged. Only a Pkcs10 inner request is accepted.
HRESULT Cmc::init(IX509CertificateRequest *inner, BSTR template_name) {
    Pkcs10 *p = com::impl_of<Pkcs10>(inner);
    if (!p) return E_INVALIDARG;
    Template t;
    WString name = text_of(template_name);
    HRESULT hr = name.empty() ? S_OK : lookup_template(name, &t);
    std::lock_guard<std::mutex> g(mu_);
    if (SUCCEEDED(hr) && inner_) hr = HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
    if (FAILED(hr)) {
        p->Release();
        return hr;
    }
    inner_ = p;
    has_template_ = !name.empty();
    template_ = t;
    return S_OK;
}

// A null name reads as empty, so no template is used.
HRESULT Cmc::InitializeFromInnerRequest(IX509CertificateRequest *inner) { return init(inner, nullptr); }

HRESULT Cmc::InitializeFromInnerRequestTemplateName(IX509CertificateRequest *inner, BSTR template_name) {
    // Unlike init, this form requires a nonempty name.
    if (text_of(template_name).empty()) return E_INVALIDARG;
    return init(inner, template_name);
}

HRESULT Cmc::put_RequesterName(BSTR value) {
    std::lock_guard<std::mutex> g(mu_);
    // A null value makes the name empty, and an empty name adds no RequesterName attribute when
    // encoding.
    requester_ = text_of(value);
    return S_OK;
}

// No lock is taken because signers_ is only set in the constructor. The caller receives its own
// reference.
HRESULT Cmc::get_SignerCertificates(ISignerCertificates **out) {
    if (!out) return E_POINTER;
    signers_->AddRef();
    *out = signers_;
    return S_OK;
}

PrivateKey *Cmc::key() {
    std::lock_guard<std::mutex> g(mu_);
    // inner_'s lock is taken while this one is held, so locks always go in the order Cmc, then
    // Pkcs10. Without an inner request the result is null.
    return inner_ ? inner_->key() : nullptr;
}

X509CertificateEnrollmentContext Cmc::context() {
    std::lock_guard<std::mutex> g(mu_);
    // Falls back to the user context when there is no inner request.
    return inner_ ? inner_->context() : ContextUser;
}

// No cache here: each call re-encodes the inner request (that part is cached inside Pkcs10),
// rebuilds PKIData and signs again. mu_ is held for the whole call, including the signers' key
// access.
HRESULT Cmc::encode(std::string *der, DWORD *type) {
    *type = PAL_CA_REQUEST_CMC;
    std::lock_guard<std::mutex> g(mu_);
    if (!inner_) return CERTSRV_E_PROPERTY_EMPTY;
    std::string inner;
    DWORD inner_type = 0;
    if (HRESULT hr = inner_->encode(&inner, &inner_type); FAILED(hr)) return hr;

    // PKIData: the controls (the template's extensions for the request, body part 1), the request itself, and no
    // CMS or other messages.
    auto seq = [](const std::string &content) { return der::tlv(der::kSeq, content); };
    std::string pki_data;
    try {
        std::string controls;
        if (has_template_) {
            std::string exts;
            for (const std::string &e : template_extensions(template_)) exts += e;
            // AddExtensions value: pkiDataReference 0, certReferences listing body part 1 (the
            // request below), then the extensions.
            std::string add = seq(der::integer(0) + seq(der::integer(1)) + seq(exts));
            // TaggedAttribute: bodyPartID 2, the addExtensions type, and a SET holding the value
            // above.
            controls = seq(der::integer(2) + der::oid(kAddExtensionsOid) + der::tlv(der::kSet, add));
        }
        // TaggedRequest in its [0] form: bodyPartID 1 followed by the inner DER, which is the body
        // part that the control points at.
        std::string request = der::tlv(der::context_constructed(0), der::integer(1) + inner);
        // Without a template, controls is empty, so the control sequence is the empty SEQUENCE 30
        // 00, like the last two sequences.
        pki_data = seq(seq(controls) + seq(request) + seq("") + seq(""));
    } catch (const der::Error &e) {
        return e.code;
    }

    // The guard releases the references list() took, on every return below.
    std::vector<Signer *> signers = signers_->list();
    struct Release {
        std::vector<Signer *> &list;
        ~Release() {
            for (Signer *s : list) s->Release();
        }
    } release{signers};
    std::vector<std::pair<Cert, Pkey>> keys;
    for (Signer *s : signers) {
        X509 *cert = nullptr;
        EVP_PKEY *key = nullptr;
        // Any signer without a usable key fails the whole encode. Keys already collected are freed
        // by the unique_ptrs in keys.
        if (HRESULT hr = s->signing_key(&cert, &key); FAILED(hr)) return hr;
        keys.emplace_back(Cert(cert, X509_free), Pkey(key, EVP_PKEY_free));
    }

    if (keys.empty()) {
        // Signed data without signers (OpenSSL makes none): version 3, as the content is not id-data.
        const BYTE explicit0 = der::context_constructed(0);
        // EncapsulatedContentInfo: the PKIData content type, then the bytes as an OCTET STRING
        // inside [0] EXPLICIT.
        std::string encap = seq(der::oid(kPkiDataOid) + der::tlv(explicit0, der::tlv(der::kOctets, pki_data)));
        // SignedData: version 3, an empty digestAlgorithms SET, the content, and an empty
        // signerInfos SET.
        std::string signed_data = seq(der::integer(3) + der::tlv(der::kSet, "") + encap + der::tlv(der::kSet, ""));
        *der = seq(der::oid(kSignedDataOid) + der::tlv(explicit0, signed_data));
        return S_OK;
    }
    // CMS_PARTIAL delays signing until CMS_final, so the content type and the signer attributes
    // can be set first. CMS_BINARY keeps the bytes as they are, and CMS_NOSMIMECAP leaves out the
    // SMIMECapabilities attribute.
    const int flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, flags), CMS_ContentInfo_free);
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> content_type(OBJ_txt2obj(kPkiDataOid, 1),
                                                                           ASN1_OBJECT_free);
    // Replaces the default id-data content type with PKIData.
    bool ok = cms && content_type && CMS_set1_eContentType(cms.get(), content_type.get()) == 1;
    // The name-value pair is a SEQUENCE of two BMPStrings. It is built once and added to each
    // signer only when a requester name was set.
    const std::string requester = seq(bmp(W("RequesterName")) + bmp(requester_));
    for (auto &[cert, key] : keys) {
        if (!ok) break;
        // add1 takes OpenSSL's own references to cert and key, and keys still frees this
        // function's copies.
        CMS_SignerInfo *si = CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags);
        ok = si != nullptr;
        if (ok && !requester_.empty())
            ok = CMS_signed_add1_attr_by_txt(si, kNameValuePairOid, V_ASN1_SEQUENCE, requester.data(),
                                             static_cast<int>(requester.size())) == 1;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> data(
        BIO_new_mem_buf(pki_data.data(), static_cast<int>(pki_data.size())), BIO_free);
    // CMS_final reads PKIData from the memory BIO, embeds it and computes every signature.
    ok = ok && data && CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY) == 1;
    std::string out = ok ? i2d(cms.get(), i2d_CMS_ContentInfo) : std::string();
    // Any failed step gives an empty result, reported only as NTE_FAIL.
    if (out.empty()) return NTE_FAIL;
    *der = std::move(out);
    return S_OK;
}

}  // namespace pal::certenroll
