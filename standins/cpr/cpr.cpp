// cpr's request interface over libcurl. Each thread keeps one easy handle between its requests, so that a
// thread that polls a server reuses its connection instead of making a new one (and a TLS handshake) each time.
#include "cpr/cpr.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace cpr {

// Header maps use this ordering, so "Location" and "location" are one key.
bool CaseInsensitiveCompare::operator()(const std::string &a, const std::string &b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

namespace {

void GlobalInit() {
    static std::once_flag once;
    // call_once runs curl_global_init exactly once, however many Sessions are made on however many
    // threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header values and bodies may carry secrets (the application key): they are wiped before their memory goes.
void Wipe(std::string &s) {
    // OPENSSL_cleanse overwrites in a way the compiler may not drop, which a plain memset before
    // freeing does not guarantee.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void WipeValues(Header &header) {
    for (auto &entry : header) Wipe(entry.second);
}

// curl_slist_append copied each line, so the copies in the list are wiped here as well.
void WipeAndFree(curl_slist *list) {
    for (curl_slist *item = list; item; item = item->next)
        if (item->data) OPENSSL_cleanse(item->data, strlen(item->data));
    curl_slist_free_all(list);
}

// Read as each request starts, so SetConnectionReuse affects only later requests.
std::atomic<bool> g_reuse{true};

// The calling thread's easy handle. Between requests it holds only its connections, TLS sessions and DNS
// answers; every request sets all its options afresh, and libcurl reuses a connection (or resumes a TLS
// session) only for a request whose TLS settings (verification, trust anchors) and proxy match those it was
// made with. Nothing is shared between threads: libcurl does not support a connection cache used by
// concurrent threads, and the threads that poll each talk to one server anyway.
class ThreadHandle {
public:
    // Runs at thread exit for the thread_local instance and closes the connections the thread
    // kept.
    ~ThreadHandle() {
        if (curl_) curl_easy_cleanup(curl_);
    }
    CURL *Get() {
        // Made lazily; a failed init leaves null and is tried again on the next request.
        if (!curl_) curl_ = curl_easy_init();
        return curl_;
    }

private:
    CURL *curl_ = nullptr;
};

// The handle of one request: the thread's kept one (reset before and after, so it points at none of this
// request's buffers afterwards), or with reuse off a handle of its own that goes with its connection.
class RequestHandle {
public:
    // kept_ fixes the choice at construction, so the destructor resets or cleans up the right kind
    // of handle even if reuse is switched in between.
    RequestHandle() : kept_(g_reuse.load()) {
        if (kept_) {
            thread_local ThreadHandle thread;
            curl_ = thread.Get();
            // curl_easy_reset drops every option of the previous request but keeps live
            // connections, the TLS session cache and the DNS cache.
            if (curl_) curl_easy_reset(curl_);
        } else {
            curl_ = curl_easy_init();
        }
    }
    ~RequestHandle() {
        if (!curl_) return;
        // Resetting afterwards clears the handle's pointers to this request's error buffer,
        // Transfer and header list, which end with Perform.
        if (kept_) curl_easy_reset(curl_);
        else curl_easy_cleanup(curl_);
    }
    // Not copyable: two owners would reset or clean up one handle twice.
    RequestHandle(const RequestHandle &) = delete;
    RequestHandle &operator=(const RequestHandle &) = delete;
    CURL *get() const { return curl_; }

private:
    bool kept_;
    CURL *curl_;
};

// The trust anchors: every DER certificate in the machine's Root store, as one PEM text.
std::string MachineRootPem() {
    const char *root = getenv("PAL_ROOT");
    if (!root || !*root) return {};
    std::filesystem::path dir = std::filesystem::path(root) / "certstores" / "LocalMachine" / "Root";
    std::error_code ec;
    std::string pem;
    // The error_code form gives an empty range when the directory is missing instead of throwing.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string ext = entry.path().extension().string();
        // Only files ending in .cer, in any case, are read.
        if (strcasecmp(ext.c_str(), ".cer") != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
        X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        // A file that is not a DER certificate is skipped; the others still form the bundle.
        if (!cert) continue;
        BIO *bio = BIO_new(BIO_s_mem());
        if (bio && PEM_write_bio_X509(bio, cert)) {
            char *data = nullptr;
            long n = BIO_get_mem_data(bio, &data);
            // Each certificate's PEM text is appended to one bundle; the store is read afresh for
            // every verified request.
            if (n > 0) pem.append(data, static_cast<size_t>(n));
        }
        BIO_free(bio);
        X509_free(cert);
    }
    return pem;
}

ErrorCode MapCurlError(CURLcode c) {
    switch (c) {
    case CURLE_OK: return ErrorCode::OK;
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorCode::UNSUPPORTED_PROTOCOL;
    case CURLE_URL_MALFORMAT: return ErrorCode::INVALID_URL_FORMAT;
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorCode::PROXY_RESOLUTION_FAILURE;
    case CURLE_COULDNT_RESOLVE_HOST: return ErrorCode::HOST_RESOLUTION_FAILURE;
    case CURLE_COULDNT_CONNECT: return ErrorCode::CONNECTION_FAILURE;
    case CURLE_OPERATION_TIMEDOUT: return ErrorCode::OPERATION_TIMEDOUT;
    case CURLE_SSL_CONNECT_ERROR: return ErrorCode::SSL_CONNECT_ERROR;
    case CURLE_PEER_FAILED_VERIFICATION: return ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR: return ErrorCode::REQUEST_CANCELLED;
    case CURLE_GOT_NOTHING: return ErrorCode::EMPTY_RESPONSE;
    case CURLE_SEND_ERROR: return ErrorCode::NETWORK_SEND_FAILURE;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return ErrorCode::NETWORK_RECEIVE_ERROR;
    case CURLE_SSL_CERTPROBLEM: return ErrorCode::SSL_LOCAL_CERTIFICATE_ERROR;
    case CURLE_SSL_CACERT_BADFILE: return ErrorCode::SSL_CACERT_ERROR;
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED: return ErrorCode::GENERIC_SSL_ERROR;
    case CURLE_TOO_MANY_REDIRECTS: return ErrorCode::TOO_MANY_REDIRECTS;
    // Codes without an entry become INTERNAL_ERROR.
    default: return ErrorCode::INTERNAL_ERROR;
    }
}

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

struct Transfer {
    Response *response;
    // A cap of 0 means no limit on the body.
    size_t cap = 0;
    bool too_large = false;
};

size_t OnBody(char *data, size_t size, size_t n, void *user) {
    auto *t = static_cast<Transfer *>(user);
    size_t len = size * n;
    // With cap 1000, 900 bytes held and a 200-byte chunk arriving, 1100 exceeds the cap and the
    // chunk is refused.
    if (t->cap && t->response->text.size() + len > t->cap) {
        t->too_large = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->response->text.append(data, len);
    return len;
}

size_t OnHeader(char *data, size_t size, size_t n, void *user) {
    auto *t = static_cast<Transfer *>(user);
    size_t len = size * n;
    // Each call carries one whole header line with its CR LF, which Trim removes from name and
    // value.
    std::string line(data, len);
    Response &r = *t->response;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line starts a new answer (after 100 Continue, for example).
        r.header.clear();
        r.raw_header.clear();
        r.status_line = Trim(line);
        size_t sp1 = r.status_line.find(' ');
        size_t sp2 = sp1 == std::string::npos ? std::string::npos : r.status_line.find(' ', sp1 + 1);
        // "HTTP/1.1 404 Not Found" gives the reason "Not Found"; "HTTP/2 200" has no second space
        // and gets an empty reason.
        r.reason = sp2 == std::string::npos ? std::string() : r.status_line.substr(sp2 + 1);
    } else {
        size_t colon = line.find(':');
        // The blank line that ends the headers has no colon and only reaches raw_header; a
        // repeated name keeps its last value.
        if (colon != std::string::npos) r.header[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    r.raw_header += line;
    return len;
}

}  // namespace

namespace util {
std::string urlEncode(const std::string &s) {
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        // Unreserved characters pass through; every other byte becomes %XX in upper-case hex, so
        // "a b&" gives "a%20b%26".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
}  // namespace util

std::string Parameters::GetContent() const {
    std::string out;
    for (const auto &p : containerList_) {
        if (!out.empty()) out += '&';
        out += util::urlEncode(p.key);
        // A parameter with an empty value is sent as its bare key: {a=1, b=} gives "a=1&b".
        if (!p.value.empty()) out += '=' + util::urlEncode(p.value);
    }
    return out;
}

struct Session::Impl {
    Url url;
    Parameters parameters;
    Header header;
    Body body;
    // Set only by SetBody; it lets DELETE send a body when one was given.
    bool has_body = false;
    long timeout_ms = 0;
    long connect_timeout_ms = 0;
    bool verify = true;
    Proxies proxies;
    size_t cap = 0;

    Response Perform(const char *method);
};

void SetConnectionReuse(bool on) { g_reuse = on; }

Session::Session() : impl_(std::make_unique<Impl>()) { GlobalInit(); }
Session::~Session() {
    WipeValues(impl_->header);
    Wipe(impl_->body.str());
}

void Session::SetUrl(const Url &url) { impl_->url = url; }
void Session::SetParameters(const Parameters &parameters) { impl_->parameters = parameters; }
void Session::SetParameters(Parameters &&parameters) { impl_->parameters = std::move(parameters); }
void Session::SetHeader(const Header &header) {
    // The old values are wiped before the copy replaces them.
    WipeValues(impl_->header);
    impl_->header = header;
}
// Merges into the current headers, overwriting only the names present in header.
void Session::UpdateHeader(const Header &header) {
    for (const auto &[k, v] : header) {
        std::string &value = impl_->header[k];
        Wipe(value);
        value = v;
    }
}
void Session::SetBody(const Body &body) {
    Wipe(impl_->body.str());
    impl_->body = body;
    impl_->has_body = true;
}
void Session::SetBody(Body &&body) {
    Wipe(impl_->body.str());
    impl_->body = std::move(body);
    impl_->has_body = true;
}
void Session::SetTimeout(const Timeout &timeout) { impl_->timeout_ms = timeout.Milliseconds(); }
void Session::SetConnectTimeout(const ConnectTimeout &timeout) { impl_->connect_timeout_ms = timeout.Milliseconds(); }
void Session::SetVerifySsl(const VerifySsl &verify) { impl_->verify = verify.verify; }
void Session::SetProxies(const Proxies &proxies) { impl_->proxies = proxies; }
void Session::SetProxies(Proxies &&proxies) { impl_->proxies = std::move(proxies); }
void Session::SetMaxResponseSize(const MaxResponseSize &cap) { impl_->cap = cap.bytes; }

Response Session::Get() { return impl_->Perform("GET"); }
Response Session::Post() { return impl_->Perform("POST"); }
Response Session::Put() { return impl_->Perform("PUT"); }
Response Session::Patch() { return impl_->Perform("PATCH"); }
Response Session::Delete() { return impl_->Perform("DELETE"); }

Response Session::Impl::Perform(const char *method) {
    Response r;
    std::string full = url.str();
    std::string query = parameters.GetContent();
    // Parameters are joined with '&' when the URL already has a query.
    if (!query.empty()) full += (full.find('?') == std::string::npos ? "?" : "&") + query;
    r.url = Url(full);

    RequestHandle handle;
    CURL *curl = handle.get();
    if (!curl) {
        r.error = Error(ErrorCode::INTERNAL_ERROR, "curl_easy_init failed");
        return r;
    }
    // Zeroed so that errbuf[0] tells whether libcurl wrote a message.
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer transfer{&r, cap};
    curl_slist *headers = nullptr;

    curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // NOSIGNAL keeps timeouts from using signals, which threads making requests need.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Redirects are never followed here; FetchDocument follows them itself.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string offers every encoding libcurl supports and has it decode the body.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // A value of 0 leaves the reset handle with no overall timeout.
    if (timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (connect_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);

    // Trust only the machine's Root store; no system bundle or directory.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    // Clearing CAINFO and CAPATH removes libcurl's built-in bundle paths, so only the blob set
    // below anchors trust.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    std::string pem;
    if (verify) {
        pem = MachineRootPem();
        if (!pem.empty()) {
            curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        }
    }

    // A scheme named in Proxies uses that proxy; an empty one means none, whatever the environment says.
    std::string scheme = full.substr(0, full.find("://"));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string proxy;
    if (proxies.has(scheme)) {
        proxy = proxies[scheme];
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
        // NOPROXY "*" bypasses every proxy for every host, so environment proxies are not used
        // either.
        if (proxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    }

    for (const auto &[k, v] : header) {
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        headers = curl_slist_append(headers, line.c_str());
        // The local line is wiped once libcurl has copied it into the list.
        Wipe(line);
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    std::string m = method;
    if (m == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        // POST, PUT and PATCH always send the body, even an empty one; DELETE sends one only after
        // SetBody.
        if (m != "DELETE" || has_body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // libcurl does not copy POSTFIELDS, so the body must outlive curl_easy_perform, which
            // it does as a member of Impl.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        }
        // CUSTOMREQUEST renames the method while keeping the body that POSTFIELDS set up.
        if (m != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    }

    CURLcode rc = curl_easy_perform(curl);

    long status = 0;
    // The status stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    r.status_code = status;
    double total = 0;
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &total);
    r.elapsed = total;
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    r.redirect_count = redirects;
    curl_off_t up = 0, down = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &down);
    r.uploaded_bytes = static_cast<double>(up);
    r.downloaded_bytes = static_cast<double>(down);
    char *effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) r.url = Url(effective);

    if (rc != CURLE_OK) {
        if (transfer.too_large) {
            r.text.clear();  // never hand a cut-off body to a caller
            r.error = Error(ErrorCode::NETWORK_RECEIVE_ERROR, "response too large");
        } else {
            // libcurl's detailed message is preferred; curl_easy_strerror gives the generic text
            // otherwise.
            r.error = Error(MapCurlError(rc), errbuf[0] ? errbuf : curl_easy_strerror(rc));
        }
    }

    // The handle stops pointing at the list before the list is freed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    WipeAndFree(headers);
    return r;
}

}  // namespace cpr
