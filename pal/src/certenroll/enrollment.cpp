// CX509Enrollment and its status object: a request submitted to the enterprise CA and what it issued installed in
// the user's (or machine's) My store and on the card. Also the table entries of the five CertEnroll classes.
#include "certenroll/certenroll_internal.h"
#include "internal/csp.h"

namespace pal::certenroll {

namespace {

// The system's text of an error, without its line end; empty for S_OK.
WString error_text(HRESULT hr) {
    // S_OK maps to empty text, so get_ErrorText after success yields an empty string.
    if (hr == S_OK) return WString();
    LPWSTR text = nullptr;
    // FormatMessageW may overwrite the thread's last error, so the caller's value is restored
    // afterwards.
    DWORD saved = GetLastError();
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a LocalAlloc'd buffer through &text,
    // hence the cast. n is its length without the terminator.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    SetLastError(saved);
    WString s = n && text ? WString(text, n) : WString();
    if (text) LocalFree(text);
    while (!s.empty() && (s.back() == u'\n' || s.back() == u'\r' || s.back() == u' ')) s.pop_back();
    return s;
}

// Status is shared between the Enrollment that writes it and callers holding it via get_Status, so
// every field is read and written under mu_.
class Status final : public com::Object<IX509EnrollmentStatus> {
public:
    void set(EnrollmentEnrollStatus status, HRESULT error, WString text) {
        std::lock_guard<std::mutex> g(mu_);
        status_ = status;
        error_ = error;
        text_ = std::move(text);
    }
    HRESULT STDMETHODCALLTYPE get_Text(BSTR *out) override {
        std::lock_guard<std::mutex> g(mu_);
        return give_text(text_, out);
    }
    HRESULT STDMETHODCALLTYPE get_Status(EnrollmentEnrollStatus *out) override {
        if (!out) return E_POINTER;
        std::lock_guard<std::mutex> g(mu_);
        *out = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Error(HRESULT *out) override {
        if (!out) return E_POINTER;
        std::lock_guard<std::mutex> g(mu_);
        *out = error_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ErrorText(BSTR *out) override {
        HRESULT error;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Only the code is copied under the lock; formatting happens outside it.
            error = error_;
        }
        return give_text(error_text(error), out);
    }

private:
    std::mutex mu_;
    // Stays EnrollUnknown until Enroll records an outcome.
    EnrollmentEnrollStatus status_ = EnrollUnknown;
    HRESULT error_ = S_OK;
    WString text_;
};

// Writes an issued certificate where its key is: on the card beside the key, and into the My store of the
// request's context with the key's provider information.
HRESULT install(const std::string &der, PrivateKey *key, X509CertificateEnrollmentContext context) {
    // A snapshot taken under the key's own lock. w.prov is the key's open context and is not
    // duplicated.
    PrivateKey::Where w = key->where();
    // For a card, the certificate goes onto the card first; a failure there returns before the
    // store is touched.
    if (w.card && !pal::csp::set_certificate(w.prov, w.key_spec, der)) return last_error_hr();
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                       static_cast<DWORD>(der.size()));
    if (!cert) return last_error_hr();
    // info points into w's strings, which outlive both uses of info below.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = w.container.data();
    info.pwszProvName = w.provider.data();
    info.dwProvType = PROV_RSA_FULL;
    // A machine-context request records a machine keyset, so the key is found in the machine's
    // containers.
    info.dwFlags = context == ContextMachine ? CRYPT_MACHINE_KEYSET : 0;
    info.dwKeySpec = w.key_spec;
    HCERTSTORE store = CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        context == ContextMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER, W("My"));
    // Short-circuits in order: open the store, attach the key's provider information, then add.
    // CERT_STORE_ADD_REPLACE_EXISTING lets a re-issued identical certificate replace the stored
    // one.
    bool ok = store && CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) &&
              CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // The error is captured before the free and close calls, which could overwrite the last error.
    HRESULT hr = ok ? S_OK : last_error_hr();
    CertFreeCertificateContext(cert);
    if (store) CertCloseStore(store, 0);
    return hr;
}

class Enrollment final : public com::Object<IX509Enrollment> {
public:
    Enrollment() : status_(new Status()) {}
    ~Enrollment() override {
        // Released through request_unknown_, because Request itself is not an IUnknown.
        if (request_) request_unknown_->Release();
        status_->Release();
    }

    HRESULT STDMETHODCALLTYPE InitializeFromTemplateName(X509CertificateEnrollmentContext context,
                                                         BSTR template_name) override {
        Pkcs10 *p = new (std::nothrow) Pkcs10();
        if (!p) return E_OUTOFMEMORY;
        HRESULT hr = p->InitializeFromTemplateName(context, template_name);
        // adopt takes its own reference, so this one is released whether or not adoption
        // succeeded.
        if (SUCCEEDED(hr)) hr = adopt(p, p);
        p->Release();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE InitializeFromRequest(IX509CertificateRequest *request) override {
        // Only pal's own Pkcs10 and Cmc objects are accepted; any other implementation gets
        // E_INVALIDARG. Each result is released after adopt, which holds its own reference.
        if (Pkcs10 *p = com::impl_of<Pkcs10>(request)) {
            HRESULT hr = adopt(p, p);
            p->Release();
            return hr;
        }
        if (Cmc *c = com::impl_of<Cmc>(request)) {
            HRESULT hr = adopt(c, c);
            c->Release();
            return hr;
        }
        return E_INVALIDARG;
    }

    HRESULT STDMETHODCALLTYPE Enroll() override {
        // mu_ is held through encoding and the CA round trip, so concurrent Enroll calls run one
        // at a time and get_Certificate waits for the outcome.
        std::lock_guard<std::mutex> g(mu_);
        if (!request_) return CERTSRV_E_PROPERTY_EMPTY;
        std::string der;
        DWORD type = 0;
        HRESULT hr = request_->encode(&der, &type);
        CaAnswer answer;
        if (SUCCEEDED(hr)) hr = submit_request(type, der, &answer);
        // An encode or submit failure records EnrollError with no text.
        if (FAILED(hr)) return fail(EnrollError, hr, WString());
        // The request id is kept for every answer the CA gives, denials included.
        request_id_ = answer.request_id;
        switch (answer.disposition) {
        case CR_DISP_ISSUED:
            // Installed before certificate_ is set, so after a failed install get_Certificate
            // still reports CERTSRV_E_PROPERTY_EMPTY.
            hr = install(answer.certificate, request_->key(), request_->context());
            if (FAILED(hr)) return fail(EnrollError, hr, answer.message);
            certificate_ = answer.certificate;
            status_->set(Enrolled, S_OK, answer.message);
            return S_OK;
        case CR_DISP_UNDER_SUBMISSION:
            // A pended request is a success with no certificate.
            status_->set(EnrollPended, S_OK, answer.message);
            return S_OK;
        default:
            // The CA's own failure status is used when it has one. Otherwise, e.g. status S_OK
            // with a denied disposition, CERTSRV_E_TEMPLATE_DENIED is used.
            return fail(EnrollDenied, FAILED(answer.status) ? answer.status : CERTSRV_E_TEMPLATE_DENIED, answer.message);
        }
    }

    HRESULT STDMETHODCALLTYPE get_Status(IX509EnrollmentStatus **out) override {
        if (!out) return E_POINTER;
        // The caller receives its own reference to the shared status object.
        status_->AddRef();
        *out = status_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_Certificate(EncodingType encoding, BSTR *out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // out is nulled first, so every failure leaves it null. Only the binary encoding is
        // produced.
        if (encoding != XCN_CRYPT_STRING_BINARY) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(mu_);
        if (certificate_.empty()) return CERTSRV_E_PROPERTY_EMPTY;
        return give_bytes(certificate_, out);
    }

    HRESULT STDMETHODCALLTYPE get_RequestId(LONG *out) override {
        if (!out) return E_POINTER;
        std::lock_guard<std::mutex> g(mu_);
        *out = request_id_;
        return S_OK;
    }

private:
    HRESULT adopt(Request *request, IUnknown *unknown) {
        std::lock_guard<std::mutex> g(mu_);
        // One request per enrollment; a second InitializeFrom… call fails with
        // ERROR_ALREADY_INITIALIZED.
        if (request_) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
        request_ = request;
        request_unknown_ = unknown;
        unknown->AddRef();
        return S_OK;
    }
    HRESULT fail(EnrollmentEnrollStatus status, HRESULT hr, WString text) {
        status_->set(status, hr, std::move(text));
        return hr;
    }

    std::mutex mu_;
    Request *request_ = nullptr;
    IUnknown *request_unknown_ = nullptr;  // the reference that keeps request_ alive
    Status *status_;
    std::string certificate_;
    LONG request_id_ = 0;
};

// Adapts com::create to the factory signature register_builtin takes.
template <class T> HRESULT make(REFIID riid, void **ppv) { return com::create<T>(riid, ppv); }

// Runs during static initialisation. The && chain stops at the first registration that returns
// false.
const bool registered = com::register_builtin({CLSID_CX509PrivateKey, make<PrivateKey>, nullptr, false}) &&
                        com::register_builtin({CLSID_CSignerCertificate, make<Signer>, nullptr, false}) &&
                        com::register_builtin({CLSID_CX509CertificateRequestPkcs10, make<Pkcs10>, nullptr, false}) &&
                        com::register_builtin({CLSID_CX509CertificateRequestCmc, make<Cmc>, nullptr, false}) &&
                        com::register_builtin({CLSID_CX509Enrollment, make<Enrollment>, nullptr, false});

}  // namespace

}  // namespace pal::certenroll
