// What the CertEnroll objects share: the objects themselves (behind their interfaces), BSTR and HRESULT helpers,
// and the client of the enterprise CA module (pal/certsrv.h).
#pragma once

#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <certenroll.h>
#include <wincrypt.h>

#include "internal/com_object.h"
#include "pal/certsrv.h"
#include "wide_string.h"

namespace pal::certenroll {

// ---- small helpers ----

// The calling thread's last error as an HRESULT (E_FAIL when there is none).
HRESULT last_error_hr();
// A BSTR's text (NULL: empty).
WString text_of(BSTR b);
// A new BSTR with the text, or with the bytes (byte-length BSTR); E_POINTER / E_OUTOFMEMORY.
HRESULT give_text(const WString &text, BSTR *out);
HRESULT give_bytes(const std::string &bytes, BSTR *out);
// Overwrites and clears a string that held a secret.
void wipe(std::string *s);

// ---- the enterprise CA (ca_client.cpp) ----

struct Template {
    WString name;
    std::string oid;  // dotted
    DWORD major = 0, minor = 0;
};
// The template of that name from the CA's directory; CERTSRV_E_UNSUPPORTED_CERT_TYPE when unknown or no CA.
HRESULT lookup_template(const WString &name, Template *out);
// The extensions a request names its template with: the template name (1.3.6.1.4.1.311.20.2) and the template
// (1.3.6.1.4.1.311.21.7), each as a DER Extension. Throws der::Error for an identifier that is none.
std::vector<std::string> template_extensions(const Template &t);

struct CaAnswer {
    DWORD disposition = 0;
    HRESULT status = S_OK;
    LONG request_id = 0;
    std::string certificate;  // DER
    WString message;
};
// Submits a request as the calling thread's effective account; HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) when
// the machine has no CA module or the CA cannot be reached.
HRESULT submit_request(DWORD type, const std::string &der, CaAnswer *out);

// ---- objects ----

class PrivateKey final : public com::Object<IX509PrivateKey> {
public:
    ~PrivateKey() override;
    HRESULT STDMETHODCALLTYPE Open() override;
    HRESULT STDMETHODCALLTYPE Create() override;
    HRESULT STDMETHODCALLTYPE get_ContainerName(BSTR *pValue) override;
    HRESULT STDMETHODCALLTYPE put_ContainerName(BSTR Value) override;
    HRESULT STDMETHODCALLTYPE get_ReaderName(BSTR *pValue) override;
    HRESULT STDMETHODCALLTYPE put_ReaderName(BSTR Value) override;
    HRESULT STDMETHODCALLTYPE get_ProviderName(BSTR *pValue) override;
    HRESULT STDMETHODCALLTYPE put_ProviderName(BSTR Value) override;
    HRESULT STDMETHODCALLTYPE get_LegacyCsp(VARIANT_BOOL *pValue) override;
    HRESULT STDMETHODCALLTYPE put_LegacyCsp(VARIANT_BOOL Value) override;
    HRESULT STDMETHODCALLTYPE get_KeySpec(X509KeySpec *pValue) override;
    HRESULT STDMETHODCALLTYPE put_KeySpec(X509KeySpec Value) override;
    HRESULT STDMETHODCALLTYPE get_Length(LONG *pValue) override;
    HRESULT STDMETHODCALLTYPE put_Length(LONG Value) override;
    HRESULT STDMETHODCALLTYPE get_Silent(VARIANT_BOOL *pValue) override;
    HRESULT STDMETHODCALLTYPE put_Silent(VARIANT_BOOL Value) override;
    HRESULT STDMETHODCALLTYPE put_Pin(BSTR Value) override;

    // For requests: the key made (Create) when it is neither made nor opened yet.
    HRESULT ensure();
    // The key's public key / key pair (one reference, EVP_PKEY_free), after ensure().
    HRESULT public_key(EVP_PKEY **out);
    HRESULT private_key(EVP_PKEY **out);
    // What installing a certificate for this key needs.
    struct Where {
        WString provider, container;
        DWORD key_spec = AT_KEYEXCHANGE;
        bool card = false;
        HCRYPTPROV prov = 0;  // open while the object lives
    };
    Where where();

private:
    HRESULT settable();  // S_OK while the key is neither made nor opened
    // A setting changes only while the key is neither made nor opened; an invalid value is refused after that.
    template <class T, class V>
    HRESULT set_setting(T &field, V &&value, bool valid = true) {
        std::lock_guard<std::mutex> g(mu_);
        if (HRESULT hr = settable(); FAILED(hr)) return hr;
        if (!valid) return E_INVALIDARG;
        field = std::forward<V>(value);
        return S_OK;
    }
    bool card() const;
    WString path(const WString &container) const;  // the container name as the CSP takes it
    HRESULT present_pin(HCRYPTPROV prov);

    std::mutex mu_;
    WString provider_, container_, reader_;
    DWORD key_spec_ = AT_KEYEXCHANGE;
    LONG length_ = 2048;
    bool legacy_ = true, silent_ = false, has_pin_ = false;
    std::string pin_;
    HCRYPTPROV prov_ = 0;
};

// A request pal can encode: the DER, its type (PAL_CA_REQUEST_*), the template it names and the key it is for.
class Request {
public:
    virtual ~Request() = default;
    virtual HRESULT encode(std::string *der, DWORD *type) = 0;
    virtual PrivateKey *key() = 0;  // no reference taken; lives as long as the request
    virtual X509CertificateEnrollmentContext context() = 0;
};

class Pkcs10 final : public com::Object<IX509CertificateRequestPkcs10, IX509CertificateRequest>, public Request {
public:
    ~Pkcs10() override;
    HRESULT STDMETHODCALLTYPE InitializeFromTemplateName(X509CertificateEnrollmentContext Context,
                                                         BSTR strTemplateName) override;
    HRESULT STDMETHODCALLTYPE InitializeFromPrivateKey(X509CertificateEnrollmentContext Context,
                                                       IX509PrivateKey *pPrivateKey, BSTR strTemplateName) override;
    HRESULT STDMETHODCALLTYPE get_TemplateObjectId(IObjectId **ppValue) override;

    HRESULT encode(std::string *der, DWORD *type) override;
    PrivateKey *key() override;
    X509CertificateEnrollmentContext context() override;
    // The template it names (false: none).
    bool template_of(Template *out);

private:
    HRESULT init(X509CertificateEnrollmentContext context, PrivateKey *key, BSTR template_name);

    std::mutex mu_;
    bool initialized_ = false;
    X509CertificateEnrollmentContext context_ = ContextUser;
    PrivateKey *key_ = nullptr;  // one reference
    bool has_template_ = false;
    Template template_;
    std::string der_;
};

class Signer final : public com::Object<ISignerCertificate> {
public:
    ~Signer() override;
    HRESULT STDMETHODCALLTYPE Initialize(VARIANT_BOOL MachineContext, X509PrivateKeyVerify VerifyType,
                                         EncodingType Encoding, BSTR strCertificate) override;
    // The certificate and its key pair (references the caller frees); CERTSRV_E_PROPERTY_EMPTY when not initialised.
    HRESULT signing_key(X509 **cert, EVP_PKEY **key);

private:
    std::mutex mu_;
    PCCERT_CONTEXT cert_ = nullptr;  // from the My store, with its key's provider information
};

class Signers final : public com::Object<ISignerCertificates> {
public:
    ~Signers() override;
    HRESULT STDMETHODCALLTYPE Add(ISignerCertificate *pVal) override;
    std::vector<Signer *> list();  // each with a reference the caller releases

private:
    std::mutex mu_;
    std::vector<Signer *> signers_;  // one reference each
};

class Cmc final : public com::Object<IX509CertificateRequestCmc, IX509CertificateRequestPkcs7, IX509CertificateRequest>,
                  public Request {
public:
    Cmc();
    ~Cmc() override;
    HRESULT STDMETHODCALLTYPE InitializeFromInnerRequest(IX509CertificateRequest *pInnerRequest) override;
    HRESULT STDMETHODCALLTYPE put_RequesterName(BSTR Value) override;
    HRESULT STDMETHODCALLTYPE InitializeFromInnerRequestTemplateName(IX509CertificateRequest *pInnerRequest,
                                                                     BSTR strTemplateName) override;
    HRESULT STDMETHODCALLTYPE get_SignerCertificates(ISignerCertificates **ppValue) override;

    HRESULT encode(std::string *der, DWORD *type) override;
    PrivateKey *key() override;
    X509CertificateEnrollmentContext context() override;

private:
    HRESULT init(IX509CertificateRequest *inner, BSTR template_name);

    std::mutex mu_;
    Pkcs10 *inner_ = nullptr;  // one reference
    bool has_template_ = false;
    Template template_;
    WString requester_;
    Signers *signers_ = nullptr;  // one reference
};

// An object identifier's text (get_TemplateObjectId).
class ObjectId final : public com::Object<IObjectId> {
public:
    explicit ObjectId(std::string dotted) : dotted_(std::move(dotted)) {}
    HRESULT STDMETHODCALLTYPE get_Value(BSTR *pValue) override;

private:
    std::string dotted_;
};

}  // namespace pal::certenroll
