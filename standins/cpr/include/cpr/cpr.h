// The part of cpr's request interface that the product's clients use, implemented over libcurl.
//
// Differences from the real library, on purpose:
// - redirects are never followed;
// - TLS trust comes only from the simulated machine's Root store ($PAL_ROOT/certstores/LocalMachine/Root/*.cer),
//   as Schannel trusts the Windows store; there is no system CA bundle;
// - MaxResponseSize caps an answer's body (as decoded) and aborts the transfer as soon as it is passed;
// - a thread's requests reuse its connections to the same server (SetConnectionReuse);
// - a Session wipes its header values and body when they are replaced and when it goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cpr {

struct CaseInsensitiveCompare {
    bool operator()(const std::string &a, const std::string &b) const noexcept;
};

// Header names compare without case; the last value set for a name wins.
using Header = std::map<std::string, std::string, CaseInsensitiveCompare>;

class StringHolder {
public:
    StringHolder() = default;
    StringHolder(std::string s) : str_(std::move(s)) {}
    StringHolder(const char *s) : str_(s ? s : "") {}
    StringHolder(const char *s, size_t len) : str_(s, len) {}
    const std::string &str() const { return str_; }
    std::string &str() { return str_; }
    const char *c_str() const { return str_.c_str(); }
    const char *data() const { return str_.data(); }
    size_t size() const { return str_.size(); }
    bool empty() const { return str_.empty(); }

protected:
    std::string str_;
};

class Url : public StringHolder {
public:
    using StringHolder::StringHolder;
    Url() = default;
    bool operator==(const Url &o) const { return str_ == o.str_; }
};

class Body : public StringHolder {
public:
    using StringHolder::StringHolder;
    Body() = default;
};

class Timeout {
public:
    Timeout(const std::chrono::milliseconds &d) : ms(d) {}
    Timeout(std::int32_t milliseconds) : ms(milliseconds) {}
    template <class Rep, class Period>
    Timeout(const std::chrono::duration<Rep, Period> &d)
        : ms(std::chrono::duration_cast<std::chrono::milliseconds>(d)) {}
    // Whole milliseconds, as libcurl takes them.
    long Milliseconds() const { return static_cast<long>(ms.count()); }

    std::chrono::milliseconds ms;
};

class ConnectTimeout : public Timeout {
public:
    using Timeout::Timeout;
};

class VerifySsl {
public:
    VerifySsl() = default;
    VerifySsl(bool v) : verify(v) {}
    explicit operator bool() const { return verify; }

    bool verify = true;
};

// Proxy per URL scheme ("http", "https"). An empty value means: no proxy, whatever the environment names.
class Proxies {
public:
    Proxies() = default;
    Proxies(const std::initializer_list<std::pair<const std::string, std::string>> &hosts) : hosts_(hosts) {}
    Proxies(const std::map<std::string, std::string> &hosts) : hosts_(hosts) {}
    bool has(const std::string &protocol) const { return hosts_.count(protocol) != 0; }
    const std::string &operator[](const std::string &protocol) { return hosts_[protocol]; }

private:
    std::map<std::string, std::string> hosts_;
};

struct Parameter {
    Parameter(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    std::string key;
    std::string value;
};

// Query parameters, appended to the URL with their keys and values url-encoded.
class Parameters {
public:
    Parameters() = default;
    Parameters(const std::initializer_list<Parameter> &ps) : containerList_(ps) {}
    void Add(const Parameter &p) { containerList_.push_back(p); }
    // "k1=v1&k2=v2", encoded.
    std::string GetContent() const;

    std::vector<Parameter> containerList_;
};

namespace util {
// Every byte but letters, digits and "-._~" as "%XX" (upper-case hex): a query key or value, or a path segment.
std::string urlEncode(const std::string &s);
}  // namespace util

// Not in the real library: the largest answer body accepted; a longer one aborts the transfer.
class MaxResponseSize {
public:
    MaxResponseSize() = default;
    explicit MaxResponseSize(size_t b) : bytes(b) {}

    size_t bytes = 0;  // 0: no cap
};

enum class ErrorCode {
    OK = 0,
    CONNECTION_FAILURE,
    EMPTY_RESPONSE,
    HOST_RESOLUTION_FAILURE,
    INTERNAL_ERROR,
    INVALID_URL_FORMAT,
    NETWORK_RECEIVE_ERROR,
    NETWORK_SEND_FAILURE,
    OPERATION_TIMEDOUT,
    PROXY_RESOLUTION_FAILURE,
    SSL_CONNECT_ERROR,
    SSL_LOCAL_CERTIFICATE_ERROR,
    SSL_REMOTE_CERTIFICATE_ERROR,
    SSL_CACERT_ERROR,
    GENERIC_SSL_ERROR,
    UNSUPPORTED_PROTOCOL,
    REQUEST_CANCELLED,
    TOO_MANY_REDIRECTS,
    UNKNOWN_ERROR = 1000,
};

class Error {
public:
    Error() = default;
    Error(ErrorCode c, std::string m) : code(c), message(std::move(m)) {}
    // True when the exchange failed at the transport.
    explicit operator bool() const { return code != ErrorCode::OK; }

    ErrorCode code = ErrorCode::OK;
    std::string message;
};

class Response {
public:
    long status_code = 0;      // 0 when no answer arrived
    std::string text;          // the body
    Header header;             // answer headers of the final answer, without the status line
    Url url;                   // the URL that was fetched
    double elapsed = 0;        // seconds
    Error error;
    std::string raw_header;
    std::string status_line;
    std::string reason;
    long redirect_count = 0;
    double uploaded_bytes = 0;
    double downloaded_bytes = 0;
};

class Session {
public:
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void SetUrl(const Url &url);
    void SetParameters(const Parameters &parameters);
    void SetParameters(Parameters &&parameters);
    void SetHeader(const Header &header);
    void UpdateHeader(const Header &header);
    void SetBody(const Body &body);
    void SetBody(Body &&body);
    void SetTimeout(const Timeout &timeout);
    void SetConnectTimeout(const ConnectTimeout &timeout);
    void SetVerifySsl(const VerifySsl &verify);
    void SetProxies(const Proxies &proxies);
    void SetProxies(Proxies &&proxies);
    void SetMaxResponseSize(const MaxResponseSize &cap);

    void SetOption(const Url &url) { SetUrl(url); }
    void SetOption(const Parameters &parameters) { SetParameters(parameters); }
    void SetOption(Parameters &&parameters) { SetParameters(std::move(parameters)); }
    void SetOption(const Header &header) { SetHeader(header); }
    void SetOption(const Body &body) { SetBody(body); }
    void SetOption(Body &&body) { SetBody(std::move(body)); }
    void SetOption(const Timeout &timeout) { SetTimeout(timeout); }
    void SetOption(const ConnectTimeout &timeout) { SetConnectTimeout(timeout); }
    void SetOption(const VerifySsl &verify) { SetVerifySsl(verify); }
    void SetOption(const Proxies &proxies) { SetProxies(proxies); }
    void SetOption(Proxies &&proxies) { SetProxies(std::move(proxies)); }
    void SetOption(const MaxResponseSize &cap) { SetMaxResponseSize(cap); }

    Response Get();
    Response Post();
    Response Put();
    Response Patch();
    Response Delete();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Not in the real library: whether a request may use a connection (and TLS session) that an earlier
// request of the same thread left open; on by default. Off, every request opens and closes its own
// connection (for measuring what reuse saves).
void SetConnectionReuse(bool on);

namespace priv {
template <class... Ts>
void set_options(Session &session, Ts &&...ts) {
    (session.SetOption(std::forward<Ts>(ts)), ...);
}
}  // namespace priv

template <class... Ts>
Response Get(Ts &&...ts) {
    Session session;
    priv::set_options(session, std::forward<Ts>(ts)...);
    return session.Get();
}

template <class... Ts>
Response Post(Ts &&...ts) {
    Session session;
    priv::set_options(session, std::forward<Ts>(ts)...);
    return session.Post();
}

template <class... Ts>
Response Put(Ts &&...ts) {
    Session session;
    priv::set_options(session, std::forward<Ts>(ts)...);
    return session.Put();
}

template <class... Ts>
Response Patch(Ts &&...ts) {
    Session session;
    priv::set_options(session, std::forward<Ts>(ts)...);
    return session.Patch();
}

template <class... Ts>
Response Delete(Ts &&...ts) {
    Session session;
    priv::set_options(session, std::forward<Ts>(ts)...);
    return session.Delete();
}

}  // namespace cpr
