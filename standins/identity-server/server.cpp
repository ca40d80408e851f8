/*
 * Serves the identity API over HTTPS and an optional plain-HTTP control API on loopback, and both
 * go through one table of routes. TlsFront accepts the TLS connections and relays them to a
 * loopback cpp-httplib server. Its single catch-all handler, HandleApi, logs each request with its
 * raw headers and takes the first matching fault. It then dispatches to a registered route or
 * builds the answer from the fault: held, delayed, dropped, oversize, gzip or cut short. The
 * control server exposes the request log, faults, state, message-id switches and app credentials,
 * and passes other /control paths to routes added with ControlRoute. Impl holds shared data under
 * two mutexes: mu for routes, log, faults, switches and config, and state_mu for the JSON state
 * that handlers change through UpdateState.
 */
#include "identity_server/server.h"

#include "tls_front.h"

#include <httplib.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace identity_server {

using json = nlohmann::json;

// Compares byte by byte after std::tolower, so "ETag" and "etag" are equivalent and a proper
// prefix sorts first.
bool CaseInsensitiveLess::operator()(const std::string &a, const std::string &b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

namespace {

// Two strings are equal when neither sorts before the other. The length test only saves the two
// comparisons, because strings of different length are never equivalent.
bool EqualNoCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && !CaseInsensitiveLess()(a, b) && !CaseInsensitiveLess()(b, a);
}

// -1 marks a non-hex character, which makes PercentDecode keep the '%' as it stands.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' is decoded only when two hex digits follow it: "a%2Fb" gives "a/b", while "100%" and "%zz"
// stay as they are. plus_is_blank turns '+' into a space; it is set for query strings but not for
// path captures.
std::string PercentDecode(const std::string &s, bool plus_is_blank) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else if (plus_is_blank && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Drops one trailing slash (except for "/" itself) and keeps empty segments, so "/api/x/" gives
// "", "api", "x" and "/" gives two empty segments. The leading empty segment lets a path and a
// pattern line up position by position.
std::vector<std::string> Segments(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// "{}" also counts as a capture, under an empty name.
bool IsCapture(const std::string &seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// Literal segments compare with case. A capture needs a non-empty segment and is stored
// percent-decoded without the '+' rule. The caller's map is written only on a full match:
// "/control/devices/{id}/lock" against "/control/devices/a%20b/lock" sets id to "a b".
bool MatchPattern(const std::string &pattern, const std::string &path, std::map<std::string, std::string> *captures) {
    std::vector<std::string> p = Segments(pattern), s = Segments(path);
    if (p.size() != s.size()) return false;
    std::map<std::string, std::string> caps;
    for (size_t i = 0; i < p.size(); ++i) {
        if (IsCapture(p[i])) {
            if (s[i].empty()) return false;
            caps[p[i].substr(1, p[i].size() - 2)] = PercentDecode(s[i], false);
        } else if (p[i] != s[i]) {
            return false;
        }
    }
    if (captures) *captures = std::move(caps);
    return true;
}

// An empty or "*" method matches any method; other methods compare ignoring case. A fault path
// containing '{' must match as a pattern; any other path is a plain prefix, so "/api" also matches
// "/apis/x".
bool FaultMatches(const Fault &f, const std::string &method, const std::string &path) {
    if (!f.method.empty() && f.method != "*" && !EqualNoCase(f.method, method)) return false;
    if (f.path.find('{') != std::string::npos) return MatchPattern(f.path, path, nullptr);
    return path.compare(0, f.path.size(), f.path) == 0;
}

// These are connection details that cpp-httplib adds to its header map. They are left out so
// handlers and the log see only headers that were sent.
bool IsPseudoHeader(const std::string &name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// A JSON object of exactly n bytes when n allows it (a shorter n gets plain filler).
class OversizeBody {
public:
    explicit OversizeBody(size_t n) : n_(n) {}
    // The head goes at the start, the tail at the end and 'x' between. Below 29 bytes, the two
    // strings' combined length, every byte is 'x'; at exactly 29 the body is
    // {"Success":true,"Message":""}.
    char At(size_t i) const {
        static const std::string head = "{\"Success\":true,\"Message\":\"";
        static const std::string tail = "\"}";
        if (n_ < head.size() + tail.size()) return 'x';
        if (i < head.size()) return head[i];
        if (i >= n_ - tail.size()) return tail[i - (n_ - tail.size())];
        return 'x';
    }
    // Bytes offset .. offset + length - 1 (within the body).
    std::string Slice(size_t offset, size_t length) const {
        // Starts as all 'x' and asks At only for the first and last kEdge positions, since At
        // gives 'x' everywhere else; a 1 MiB slice costs one fill. Callers keep offset + length
        // within size(). With n = 1000, Slice(990, 10) runs the second loop from 990 and ends with
        // the tail.
        std::string out(length, 'x');
        const size_t end = offset + length;
        for (size_t i = offset; i < end && i < kEdge; ++i) out[i - offset] = At(i);
        for (size_t i = std::max(offset, n_ > kEdge ? n_ - kEdge : 0); i < end; ++i) out[i - offset] = At(i);
        return out;
    }
    size_t size() const { return n_; }

private:
    static constexpr size_t kEdge = 64;  // head and tail lie within this many bytes of the ends
    size_t n_;
};

// The gzip form (RFC 1952) of a body, compressed a slice at a time as it is asked for: a body far over a client's
// cap costs the server little memory and the wire about a thousandth of its size.
class GzipStream {
public:
    using Slice = std::function<std::string(size_t offset, size_t length)>;
    // Window bits 15 + 16 make zlib write a gzip header and trailer instead of the zlib wrapper.
    // If initialisation fails, ok_ stays false and Next reports the end at once with no output.
    GzipStream(size_t size, Slice slice) : size_(size), slice_(std::move(slice)) {
        ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~GzipStream() {
        if (ok_) deflateEnd(&z_);
    }
    GzipStream(const GzipStream &) = delete;
    GzipStream &operator=(const GzipStream &) = delete;

    // Appends the compressed form of the next slice (1 MiB) to out; true once the stream has ended.
    bool Next(std::string *out) {
        // Each call feeds up to 1 MiB, using Z_FINISH on the slice that reaches size_. It drains
        // deflate 64 KiB at a time until a pass leaves buffer space, meaning no output is pending;
        // a Z_NO_FLUSH call may append nothing. A 2.5 MiB body takes three calls, and an empty
        // body finishes on the first with just header and trailer.
        if (!ok_ || finished_) return true;
        std::string in = slice_(offset_, std::min<size_t>(size_ - offset_, 1024 * 1024));
        offset_ += in.size();
        const int flush = offset_ == size_ ? Z_FINISH : Z_NO_FLUSH;
        z_.next_in = reinterpret_cast<Bytef *>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        char buffer[64 * 1024];
        do {
            z_.next_out = reinterpret_cast<Bytef *>(buffer);
            z_.avail_out = sizeof buffer;
            deflate(&z_, flush);
            out->append(buffer, sizeof buffer - z_.avail_out);
        } while (z_.avail_out == 0);
        finished_ = flush == Z_FINISH;
        return finished_;
    }

private:
    // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its own allocator.
    z_stream z_{};
    bool ok_ = false, finished_ = false;
    size_t size_, offset_ = 0;
    Slice slice_;
};

// Runs the stream to its end in memory, for fault bodies that already exist whole.
std::string Gzip(size_t size, const GzipStream::Slice &slice) {
    GzipStream stream(size, slice);
    std::string out;
    while (!stream.Next(&out)) {
    }
    return out;
}

// Computes HMAC-SHA256 of plain under the raw secret and encodes the 32-byte digest with Base64.
std::string Signature(const std::string &secret, const std::string &plain) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char *>(plain.data()),
         plain.size(), md, &n);
    return Base64(std::string(reinterpret_cast<char *>(md), n));
}

json HeadersToJson(const Headers &h) {
    json j = json::object();
    for (const auto &[k, v] : h) j[k] = v;
    return j;
}


// Trims spaces and tabs only; an all-blank string becomes empty.
std::string TrimBlanks(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header lines of a raw request head, in order, values as sent (cpp-httplib drops empty values and
// percent-decodes the others, which would hide what the client really sent).
HeaderList ParseHead(const std::string &raw) {
    HeaderList out;
    // Only the part before the first blank line is read; without one, the whole text counts as the
    // head. Lines without ':' are skipped, and repeated names stay in their order.
    size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    size_t pos = head.find("\r\n");  // skip the request line
    while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) out.emplace_back(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
        pos = next;
    }
    return out;
}

// Log cap: once the log grows past this many entries, the oldest is dropped.
constexpr size_t kMaxLogEntries = 10000;

}  // namespace

// ---- Request / Response / envelope ----

bool Request::HasHeader(const std::string &name) const { return headers.count(name) != 0; }

// The lookup follows the headers container's own comparison; an absent header reads as an empty
// string.
std::string Request::Header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Parses without exceptions, so an empty or invalid body gives a discarded value that fails the
// handlers' is_object checks.
json Request::Json() const { return json::parse(body, nullptr, false); }

// Every answer body has these five fields; Data is null when there is nothing to return.
json Envelope(bool success, const std::string &message, json data, int code, const std::string &internal) {
    return json{{"Success", success}, {"Message", message}, {"InternalMessage", internal}, {"Code", code},
                {"Data", std::move(data)}};
}

Response Response::Json(int status, const json &body) {
    Response r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Response Response::Ok(json data) { return Json(200, Envelope(true, "", std::move(data))); }

// The HTTP status and the envelope's Code are separate: Fail(400, m) keeps the default code, while
// Fail(404, m, 404) also sets Code to 404.
Response Response::Fail(int status, const std::string &message, int code, const std::string &internal) {
    return Json(status, Envelope(false, message, nullptr, code, internal));
}

// ---- Fault / switches / log entries ----

Fault Fault::FromJson(const json &j) {
    // A JSON type error, such as a numeric path or a string status, is rethrown as
    // invalid_argument so the control Guard answers 400.
    if (!j.is_object()) throw std::invalid_argument("a fault is a JSON object");
    Fault f;
    try {
        f.method = Upper(j.value("method", std::string()));
        f.path = j.at("path").get<std::string>();
        if (j.contains("status") && !j["status"].is_null()) f.status = j["status"].get<int>();
        // A non-string body is stored serialised, so an object body is sent as its JSON text.
        if (j.contains("body") && !j["body"].is_null())
            f.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
        if (j.contains("headers"))
            for (const auto &[k, v] : j["headers"].items()) f.headers.emplace(k, v.get<std::string>());
        f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
        f.hold = j.value("hold", false);
        f.oversize_bytes = j.value("oversize_bytes", size_t(0));
        f.drop = j.value("drop", false);
        f.gzip = j.value("gzip", false);
        f.cut_after = j.value("cut_after", size_t(0));
        // times 0 keeps the fault for every request; a count n serves n matching requests.
        f.times = j.value("times", 0);
    } catch (const json::exception &e) {
        throw std::invalid_argument(std::string("bad fault: ") + e.what());
    }
    if (f.path.empty() || f.path[0] != '/') throw std::invalid_argument("a fault's path starts with '/'");
    if (f.times < 0) throw std::invalid_argument("times is 0 (always) or a count");
    return f;
}

// status and body are written only when set, so reading the JSON back leaves them unset rather
// than 0 or empty.
json Fault::ToJson() const {
    json j{{"method", method}, {"path", path}, {"delay_ms", delay.count()}, {"hold", hold},
           {"oversize_bytes", oversize_bytes}, {"drop", drop}, {"gzip", gzip}, {"cut_after", cut_after},
           {"times", times}, {"headers", HeadersToJson(headers)}};
    if (status) j["status"] = *status;
    if (body) j["body"] = *body;
    return j;
}

// Absent switches are off, and unknown keys are ignored.
MessageIdSwitches MessageIdSwitches::FromJson(const json &j) {
    MessageIdSwitches s;
    if (!j.is_object()) throw std::invalid_argument("switches are a JSON object");
    s.wrong_nonce = j.value("wrong_nonce", false);
    s.past_expiry = j.value("past_expiry", false);
    s.reused_id = j.value("reused_id", false);
    s.wrong_key = j.value("wrong_key", false);
    s.no_signature = j.value("no_signature", false);
    s.no_message_id = j.value("no_message_id", false);
    s.bad_iv = j.value("bad_iv", false);
    s.no_colon = j.value("no_colon", false);
    return s;
}

json MessageIdSwitches::ToJson() const {
    return json{{"wrong_nonce", wrong_nonce},   {"past_expiry", past_expiry},     {"reused_id", reused_id},
                {"wrong_key", wrong_key},       {"no_signature", no_signature},   {"no_message_id", no_message_id},
                {"bad_iv", bad_iv},             {"no_colon", no_colon}};
}

// Both lookups search linearly, ignoring case, in arrival order; with a repeated header, Header
// returns the first value.
bool LoggedRequest::HasHeader(const std::string &name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return EqualNoCase(h.first, name); });
}

std::string LoggedRequest::Header(const std::string &name) const {
    for (const auto &[k, v] : headers)
        if (EqualNoCase(k, name)) return v;
    return {};
}

// status is whatever SetStatus last recorded; a dropped request records 0.
json LoggedRequest::ToJson() const {
    json h = json::object();
    for (const auto &[k, v] : headers) h[k] = v;
    return json{{"seq", seq},   {"method", method}, {"path", path},  {"headers", h},
                {"body", body}, {"time", FormatUtc(time)}, {"status", status}};
}

// ---- Server ----

struct RouteEntry {
    std::string method;
    std::string pattern;
    Handler handler;
    bool control = false;  // served on the control API instead of HTTPS
    bool open = false;     // no application check (PublicRoute)
};

// state has its own mutex rather than mu, so state changes and logging or fault lookups do not
// wait on each other.
struct Server::Impl {
    Config config;
    std::unique_ptr<TlsFront> front;  // the clients' TLS connections, relayed to api
    // api is the loopback HTTP server that the relays reach; control exists only when a control
    // port is configured.
    std::unique_ptr<httplib::Server> api, control;
    std::thread api_thread, control_thread;
    // Both stay -1 until Start binds them.
    int port = -1, control_port = -1;

    mutable std::mutex mu;  // everything below
    mutable std::condition_variable log_cv;
    std::condition_variable stop_cv;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> accepted{0};  // TLS connections
    std::vector<RouteEntry> routes;
    std::deque<LoggedRequest> log;
    // Keeps rising after ClearRequests, so no sequence number is given twice in a server's life.
    uint64_t next_seq = 1;
    std::vector<Fault> faults;
    uint64_t releases = 0;  // ReleaseHeld calls: a held answer goes on once this moves
    MessageIdSwitches switches;
    // The id last put in a protected message id; it is reused while the reused_id switch is on.
    std::string last_message_id;

    mutable std::mutex state_mu;
    json state;

    uint64_t Log(const std::string &method, const std::string &target, const HeaderList &headers,
                 const std::string &body);
    void SetStatus(uint64_t seq, int status);
    std::optional<Fault> TakeFault(const std::string &method, const std::string &path);
    Response Dispatch(const Request &req, bool control = false);
    bool IsOpen(const Request &req) const;
    void HandleApi(const httplib::Request &hreq, httplib::Response &hres);
    void SetupControl(Server &owner);
};

// The entry is built outside the lock, and only the seq, the append and the trim need mu. Every
// new entry wakes the WaitForRequest waiters. The returned seq lets SetStatus find the entry
// later.
uint64_t Server::Impl::Log(const std::string &method, const std::string &target, const HeaderList &headers,
                          const std::string &body) {
    LoggedRequest e;
    e.method = method;
    e.path = target;
    e.headers = headers;
    e.body = body;
    e.time = std::chrono::system_clock::now();
    std::lock_guard lock(mu);
    e.seq = next_seq++;
    log.push_back(std::move(e));
    if (log.size() > kMaxLogEntries) log.pop_front();
    log_cv.notify_all();
    return log.back().seq;
}

// Searches from the newest end. An entry already trimmed or cleared simply gets no status. Waiters
// are woken so a predicate on status can pass.
void Server::Impl::SetStatus(uint64_t seq, int status) {
    std::lock_guard lock(mu);
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->seq == seq) {
            it->status = status;
            break;
        }
    }
    log_cv.notify_all();
}

// Faults are tried in the order they were added, and the first match wins. A copy is returned, so
// the caller can turn a hold into a drop without touching the stored fault. With times 2, the
// first request leaves 1 and the second erases the fault.
std::optional<Fault> Server::Impl::TakeFault(const std::string &method, const std::string &path) {
    std::lock_guard lock(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!FaultMatches(*it, method, path)) continue;
        Fault f = *it;
        if (it->times > 0 && --it->times == 0) faults.erase(it);
        return f;
    }
    return std::nullopt;
}

Response Server::Impl::Dispatch(const Request &req, bool control) {
    // Only HTTPS paths under /api/ that no open route matches are checked. When the configured id
    // and secret are both empty, nothing is checked; otherwise both headers must be present and
    // match exactly. The values are copied under mu because SetAppCredentials may change them at
    // any time.
    if (!control && req.path.rfind("/api/", 0) == 0 && !IsOpen(req)) {
        std::string id, secret;
        {
            std::lock_guard lock(mu);
            id = config.app_id;
            secret = config.app_secret;
        }
        if ((!id.empty() || !secret.empty()) &&
            (!req.HasHeader("TarnWick-AppId") || !req.HasHeader("TarnWick-AppKey") ||
             req.Header("TarnWick-AppId") != id || req.Header("TarnWick-AppKey") != secret))
            return Response::Fail(401, "Unauthorized", 401, "application id or key not accepted");
    }
    // The most literal matching pattern wins ("/x/options" before "/x/{id}"); then the first registered.
    Handler handler;
    bool path_known = false;
    size_t best_literals = 0;
    Request routed = req;
    {
        std::lock_guard lock(mu);
        // A route whose pattern matches under another method marks the path as known, so the
        // answer is 405 rather than 404. A HEAD request is served by a GET route.
        for (const auto &r : routes) {
            if (r.control != control) continue;
            std::map<std::string, std::string> caps;
            if (!MatchPattern(r.pattern, req.path, &caps)) continue;
            path_known = true;
            if (r.method != req.method && !(req.method == "HEAD" && r.method == "GET")) continue;
            std::vector<std::string> segs = Segments(r.pattern);
            size_t literals = static_cast<size_t>(std::count_if(segs.begin(), segs.end(), [](const std::string &x) {
                return !IsCapture(x);
            }));
            // Only a strictly higher literal count replaces the choice, so ties keep the first
            // registered. The empty leading segment counts as a literal: "/x/options" has 3 and
            // "/x/{id}" has 2.
            if (handler && literals <= best_literals) continue;
            handler = r.handler;
            best_literals = literals;
            routed.captures = std::move(caps);
        }
    }
    if (!handler) return path_known ? Response::Fail(405, "Method Not Allowed") : Response::Fail(404, "Not Found");
    // The handler is a copy taken under mu and runs outside it, so it may register routes or call
    // other Server methods. Any exception becomes a 500 with its text as InternalMessage.
    try {
        return handler(routed);
    } catch (const std::exception &e) {
        return Response::Fail(500, "Internal Server Error", 500, e.what());
    } catch (...) {
        return Response::Fail(500, "Internal Server Error", 500, "unknown exception");
    }
}

// Path and decoded query values of a request target.
static void SetTarget(const std::string &target, Request *req) {
    req->target = target;
    size_t q = target.find('?');
    req->path = target.substr(0, q);
    if (q == std::string::npos) return;
    std::string query = target.substr(q + 1);
    size_t start = 0;
    // Parts are split on '&' and empty ones skipped. A part without '=' gets an empty value, and
    // both sides turn '+' into a space: "nonce=a+b&x" gives nonce "a b" and x "".
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!part.empty()) {
            size_t eq = part.find('=');
            std::string k = PercentDecode(part.substr(0, eq), true);
            std::string v = eq == std::string::npos ? std::string() : PercentDecode(part.substr(eq + 1), true);
            req->query.emplace(k, v);
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
}

// The target is preferred over the path so the query survives. The relay is found by the remote
// port of its loopback connection; its copy of the head gives the headers exactly as sent.
// cpp-httplib's parsed headers are used only when there is no such copy.
void Server::Impl::HandleApi(const httplib::Request &hreq, httplib::Response &hres) {
    Request req;
    req.method = Upper(hreq.method);
    SetTarget(hreq.target.empty() ? hreq.path : hreq.target, &req);
    std::shared_ptr<ClientConnection> conn = front ? front->Find(hreq.remote_port) : nullptr;
    HeaderList raw;
    if (conn) raw = ParseHead(conn->TakeHead(hreq.method, req.target));
    if (raw.empty()) {
        for (const auto &[k, v] : hreq.headers)
            if (!IsPseudoHeader(k)) raw.emplace_back(k, v);
    }
    for (const auto &[k, v] : raw) req.headers.emplace(k, v);
    req.body = hreq.body;

    // Taken before the request shows in the log: a release that follows the request's appearance there lets it go.
    uint64_t arrived;
    {
        std::lock_guard lock(mu);
        arrived = releases;
    }
    // Logging comes before any fault acts, so a held, delayed or dropped request still shows up
    // for WaitForRequest.
    uint64_t seq = Log(req.method, req.target, raw, req.body);
    std::optional<Fault> fault = TakeFault(req.method, req.path);

    // A hold waits for a ReleaseHeld after arrival, or for Stop, which turns it into a drop. Stop
    // sets stopping while holding mu, so this wait cannot miss the wake.
    if (fault && fault->hold) {
        std::unique_lock lock(mu);
        stop_cv.wait(lock, [&] { return stopping.load() || releases != arrived; });
        if (stopping) fault->drop = true;  // no answer from a server that is going away
    }
    // The delay runs its full length unless Stop cuts it short, and it is skipped for a request
    // that is to be dropped.
    if (fault && fault->delay.count() > 0 && !fault->drop) {
        std::unique_lock lock(mu);
        stop_cv.wait_for(lock, fault->delay, [&] { return stopping.load(); });
        if (stopping) fault->drop = true;
    }
    if (fault && fault->drop) {
        SetStatus(seq, 0);  // before the client can see the connection end
        // Without a relay connection nothing is closed, and the handler returns with hres left
        // unfilled.
        if (conn) conn->Drop();
        return;
    }

    Response res;
    // A fault with a body or an oversize size answers in place of the route, so neither the
    // handler nor the application check runs, and the status defaults to 200. Otherwise the route
    // answers and a fault status only overrides its status.
    if (fault && (fault->body || fault->oversize_bytes)) {
        res.status = fault->status.value_or(200);
        res.body = fault->body.value_or("");
    } else {
        res = Dispatch(req);
        if (fault && fault->status) res.status = *fault->status;
    }
    if (fault)
        for (const auto &h : fault->headers) res.headers.emplace(h);

    hres.status = res.status;
    for (const auto &[k, v] : res.headers) hres.headers.emplace(k, v);
    // The branches are tried in this order. So cut_after has no effect on a fault that also sets
    // gzip or oversize_bytes, and gzip needs a body or an oversize size.
    if (fault && fault->gzip && fault->oversize_bytes) {
        // Compressed as it is read, so its first bytes leave at once however large it is. Sent as
        // application/octet-stream, which cpp-httplib does not compress again on its way out.
        const OversizeBody oversize(fault->oversize_bytes);
        // The OversizeBody is copied into the slice function, and the stream is shared with the
        // provider, so both live as long as the response is being sent. A call with empty
        // compressed output writes nothing and returns true, so cpp-httplib asks again.
        auto stream = std::make_shared<GzipStream>(oversize.size(),
                                                   [oversize](size_t o, size_t n) { return oversize.Slice(o, n); });
        hres.set_header("Content-Encoding", "gzip");
        hres.set_chunked_content_provider("application/octet-stream", [stream](size_t, httplib::DataSink &sink) {
            std::string packed;
            const bool last = stream->Next(&packed);
            if (!packed.empty() && !sink.write(packed.data(), packed.size())) return false;
            if (last) sink.done();
            return true;
        });
    } else if (fault && fault->gzip && fault->body) {
        // Sent as it is, with a known length: cpp-httplib compresses only bodies it is given whole or chunked.
        const std::string &plain = res.body;
        // The whole body is compressed here, while plain (captured by reference) still exists; the
        // provider keeps only the packed result.
        auto packed = std::make_shared<const std::string>(
            Gzip(plain.size(), [&](size_t o, size_t n) { return plain.substr(o, n); }));
        hres.set_header("Content-Encoding", "gzip");
        hres.set_content_provider(packed->size(), res.content_type,
                                  [packed](size_t offset, size_t length, httplib::DataSink &sink) {
                                      return sink.write(packed->data() + offset,
                                                        std::min(length, packed->size() - offset));
                                  });
    } else if (fault && fault->oversize_bytes) {
        size_t total = fault->oversize_bytes;
        hres.set_content_provider(total, "application/json",
                                  [total](size_t offset, size_t length, httplib::DataSink &sink) {
                                      // Each call writes at most 64 KiB, whatever length is asked,
                                      // and rebuilds the OversizeBody, which holds only its size.
                                      std::string chunk = OversizeBody(total).Slice(offset, std::min<size_t>(length, 64 * 1024));
                                      return sink.write(chunk.data(), chunk.size());
                                  });
    } else if (fault && fault->cut_after) {
        // The whole length is announced; the provider's refusal after the cut ends the connection.
        auto body = std::make_shared<const std::string>(std::move(res.body));
        // With a 100-byte body and cut_after 40, Content-Length says 100, 40 bytes are written and
        // the next call returns false. A cut past the end sends the whole body.
        const size_t cut = std::min(fault->cut_after, body->size());
        hres.set_content_provider(body->size(), res.content_type,
                                  [body, cut](size_t offset, size_t length, httplib::DataSink &sink) {
                                      if (offset >= cut) return false;
                                      return sink.write(body->data() + offset, std::min(length, cut - offset));
                                  });
    } else if (!res.body.empty() || !res.content_type.empty()) {
        hres.set_content(res.body, res.content_type);  // an answer without either (204) gets no Content-Type
    }
    // Provider bodies are still being written after this point, so the log shows the status before
    // the client has the whole body.
    SetStatus(seq, res.status);
}

// The state is moved out and config.state nulled before config is stored, so only Impl::state
// holds it; a non-object state becomes an empty object. /ping lies outside /api/ and needs no
// application check.
Server::Server(Config config) : impl_(std::make_unique<Impl>()) {
    impl_->state = std::move(config.state);
    if (!impl_->state.is_object()) impl_->state = json::object();
    impl_->config = std::move(config);
    impl_->config.state = nullptr;
    Route("GET", "/ping", [](const Request &) { return Response::Json(200, json{{"IsHealthy", true}, {"Message", "pong"}}); });
}

Server::~Server() { Stop(); }

namespace {

// Polls every millisecond, for up to ten seconds, until the listener reports that it is running.
bool WaitRunning(httplib::Server &svr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!svr.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Sets sixteen worker threads, a one-second keep-alive, and five-second read and write timeouts.
void Tune(httplib::Server &svr) {
    svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
    svr.set_keep_alive_timeout(1);
    svr.set_read_timeout(5, 0);
    svr.set_write_timeout(5, 0);
}

// The API's HTTP server hears only the relays, which wait for their clients as long as the front allows, and
// keeps a connection for five requests and the configured idle time (in whole seconds, at least one).
void TuneApi(httplib::Server &svr, std::chrono::milliseconds keepAlive) {
    Tune(svr);
    // The read and write timeouts follow TlsFront::kClientWaitMs in whole seconds, rounded down.
    const time_t wait = TlsFront::kClientWaitMs / 1000;
    svr.set_read_timeout(wait, 0);
    svr.set_write_timeout(wait, 0);
    svr.set_keep_alive_max_count(5);
    // The idle time rounds up to whole seconds: 1500 ms gives 2, and 0 ms gives 1.
    svr.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>((keepAlive.count() + 999) / 1000)));
    svr.set_tcp_nodelay(true);
}

// Throws invalid_argument, which Guard turns into a 400.
json ParseBody(const httplib::Request &req) {
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded()) throw std::invalid_argument("the body is not JSON");
    return j;
}

void Reply(httplib::Response &res, int status, const json &j) {
    res.status = status;
    res.set_content(j.dump(), "application/json");
}

// Wraps a control handler: a bad request answers 400 with the reason.
httplib::Server::Handler Guard(std::function<void(const httplib::Request &, httplib::Response &)> fn) {
    // nlohmann's exceptions derive from std::exception, so a wrong type in a control body also
    // answers 400 with its message.
    return [fn = std::move(fn)](const httplib::Request &req, httplib::Response &res) {
        try {
            fn(req, res);
        } catch (const std::exception &e) {
            Reply(res, 400, json{{"Success", false}, {"Message", e.what()}});
        }
    };
}

}  // namespace

// The fixed control endpoints are registered before the catch-all patterns at the end, and
// cpp-httplib tries handlers of one method in registration order.
void Server::Impl::SetupControl(Server &owner) {
    httplib::Server &c = *control;
    const json ok{{"Success", true}};
    c.Get("/control/requests", Guard([&owner](const httplib::Request &, httplib::Response &res) {
        json a = json::array();
        for (const auto &e : owner.Requests()) a.push_back(e.ToJson());
        Reply(res, 200, a);
    }));
    c.Delete("/control/requests", Guard([&owner, ok](const httplib::Request &, httplib::Response &res) {
        owner.ClearRequests();
        Reply(res, 200, ok);
    }));
    c.Get("/control/faults", Guard([&owner](const httplib::Request &, httplib::Response &res) {
        json a = json::array();
        for (const auto &f : owner.Faults()) a.push_back(f.ToJson());
        Reply(res, 200, a);
    }));
    c.Post("/control/faults", Guard([&owner, ok](const httplib::Request &req, httplib::Response &res) {
        json j = ParseBody(req);
        std::vector<Fault> add;
        if (j.is_array()) {
            for (const auto &f : j) add.push_back(Fault::FromJson(f));
        } else {
            add.push_back(Fault::FromJson(j));
        }
        for (const auto &f : add) owner.AddFault(f);
        Reply(res, 200, ok);
    }));
    c.Delete("/control/faults", Guard([&owner, ok](const httplib::Request &, httplib::Response &res) {
        owner.ClearFaults();
        Reply(res, 200, ok);
    }));
    c.Post("/control/release", Guard([&owner, ok](const httplib::Request &, httplib::Response &res) {
        owner.ReleaseHeld();
        Reply(res, 200, ok);
    }));
    c.Get("/control/state", Guard([&owner](const httplib::Request &, httplib::Response &res) {
        Reply(res, 200, owner.State());
    }));
    c.Post("/control/state", Guard([&owner, ok](const httplib::Request &req, httplib::Response &res) {
        json j = ParseBody(req);
        if (!j.is_object()) throw std::invalid_argument("the state is a JSON object");
        owner.SetState(std::move(j));
        Reply(res, 200, ok);
    }));
    c.Patch("/control/state", Guard([&owner, ok](const httplib::Request &req, httplib::Response &res) {
        json patch = ParseBody(req);
        // Applies a merge patch: members set to null are removed, objects merge member by member,
        // and other values replace the old ones.
        owner.UpdateState([&](json &s) { s.merge_patch(patch); });
        Reply(res, 200, ok);
    }));
    c.Get("/control/message-id", Guard([&owner](const httplib::Request &, httplib::Response &res) {
        Reply(res, 200, owner.GetMessageIdSwitches().ToJson());
    }));
    c.Post("/control/message-id", Guard([&owner, ok](const httplib::Request &req, httplib::Response &res) {
        owner.SetMessageIdSwitches(MessageIdSwitches::FromJson(ParseBody(req)));
        Reply(res, 200, ok);
    }));
    c.Get("/control/config", Guard([&owner](const httplib::Request &, httplib::Response &res) {
        // app_id and app_secret take mu themselves, so they run before this lock; taking the
        // non-recursive mutex first would deadlock.
        json j{{"app_id", owner.app_id()}, {"app_secret", owner.app_secret()}};
        std::lock_guard lock(owner.impl_->mu);
        j["message_id_lifetime_s"] = owner.impl_->config.message_id_lifetime.count();
        Reply(res, 200, j);
    }));
    c.Post("/control/config", Guard([&owner, ok](const httplib::Request &req, httplib::Response &res) {
        json j = ParseBody(req);
        if (!j.is_object()) throw std::invalid_argument("the config is a JSON object");
        // Absent keys keep their current values.
        owner.SetAppCredentials(j.value("app_id", owner.app_id()), j.value("app_secret", owner.app_secret()));
        if (j.contains("message_id_lifetime_s"))
            owner.SetMessageIdLifetime(std::chrono::seconds(j["message_id_lifetime_s"].get<int64_t>()));
        Reply(res, 200, ok);
    }));
    // Everything else under /control goes to the routes added with ControlRoute.
    auto routed = [this](const httplib::Request &hreq, httplib::Response &hres) {
        Request req;
        req.method = Upper(hreq.method);
        SetTarget(hreq.target.empty() ? hreq.path : hreq.target, &req);
        for (const auto &[k, v] : hreq.headers)
            if (!IsPseudoHeader(k)) req.headers.emplace(k, v);
        req.body = hreq.body;
        Response r = Dispatch(req, true);
        hres.status = r.status;
        for (const auto &[k, v] : r.headers) hres.headers.emplace(k, v);
        hres.set_content(r.body, r.content_type);
    };
    c.Get("/control/.*", routed);
    c.Post("/control/.*", routed);
    c.Put("/control/.*", routed);
    c.Patch("/control/.*", routed);
    c.Delete("/control/.*", routed);
}

bool Server::Start(std::string *error) {
    // A failure part way through calls Stop, which joins whatever threads were already started.
    auto fail = [&](const std::string &m) {
        if (error) *error = m;
        Stop();
        return false;
    };
    if (impl_->api) return fail("already started");

    struct sigaction old {};
    // SIGPIPE is ignored only while it still has the default action. Writing to a closed socket
    // then returns an error instead of ending the process, and a handler the program installed is
    // left alone.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);

    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    // Requires TLS 1.2 or later and a PEM chain and key that match. On any failure the context is
    // freed; SSL_CTX_free accepts null.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, impl_->config.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, impl_->config.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return fail("cannot load the certificate or key");
    }
    impl_->front = std::make_unique<TlsFront>(ctx, impl_->stopping, impl_->accepted);
    impl_->api = std::make_unique<httplib::Server>();
    httplib::Server &api = *impl_->api;
    TuneApi(api, impl_->config.keep_alive);
    // The handler holds a raw Impl pointer; Stop joins the listener threads before Impl is
    // destroyed.
    auto handler = [impl = impl_.get()](const httplib::Request &req, httplib::Response &res) { impl->HandleApi(req, res); };
    api.Get(".*", handler);
    api.Post(".*", handler);
    api.Put(".*", handler);
    api.Patch(".*", handler);
    api.Delete(".*", handler);
    api.Options(".*", handler);
    // The HTTP side takes any free loopback port, and only the TLS front connects to it.
    const int backend = api.bind_to_any_port("127.0.0.1");
    if (backend <= 0) return fail("cannot bind a loopback port for the HTTP side");
    impl_->api_thread = std::thread([&api] { api.listen_after_bind(); });
    // The HTTP side must be running before the front binds and starts relaying, so no relay
    // connects to a listener that is not yet accepting.
    if (!WaitRunning(api)) return fail("the HTTP side did not start");
    const int port = impl_->front->Bind(impl_->config.port);
    if (port <= 0) return fail("cannot bind 127.0.0.1:" + std::to_string(impl_->config.port));
    impl_->port = port;
    impl_->front->Start(backend);

    // A negative control_port disables the control API, and 0 asks for any free port.
    if (impl_->config.control_port >= 0) {
        impl_->control = std::make_unique<httplib::Server>();
        httplib::Server &c = *impl_->control;
        Tune(c);
        impl_->SetupControl(*this);
        int cport = impl_->config.control_port;
        if (cport == 0) {
            cport = c.bind_to_any_port("127.0.0.1");
        } else if (!c.bind_to_port("127.0.0.1", cport)) {
            cport = -1;
        }
        if (cport <= 0) return fail("cannot bind the control port " + std::to_string(impl_->config.control_port));
        impl_->control_port = cport;
        impl_->control_thread = std::thread([&c] { c.listen_after_bind(); });
        if (!WaitRunning(c)) return fail("the control listener did not start");
    }
    return true;
}

void Server::Stop() {
    {
        std::lock_guard lock(impl_->mu);
        // stopping is set under mu, so a request checking it inside a wait cannot miss the notify
        // that follows.
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    // The relays first: they close the HTTP side's connections, which it would otherwise wait on.
    if (impl_->front) impl_->front->Join();
    if (impl_->api) impl_->api->stop();
    if (impl_->control) impl_->control->stop();
    // Each join is skipped when the thread is not joinable, as after an earlier Stop.
    if (impl_->api_thread.joinable()) impl_->api_thread.join();
    if (impl_->control_thread.joinable()) impl_->control_thread.join();
}

// Only HTTPS routes marked open count, matched with the exact method, so a HEAD request is not
// open through a GET route.
bool Server::Impl::IsOpen(const Request &req) const {
    std::lock_guard lock(mu);
    for (const auto &r : routes)
        if (r.open && !r.control && r.method == req.method && MatchPattern(r.pattern, req.path, nullptr)) return true;
    return false;
}

int Server::port() const { return impl_->port; }
size_t Server::AcceptedConnections() const { return impl_->accepted; }
int Server::control_port() const { return impl_->control_port; }
// Both URLs name loopback and mean something only after Start has set the ports.
std::string Server::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::string Server::ControlUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->control_port); }

namespace {

// A route with the same side, upper-cased method and exact pattern is replaced in place, keeping
// its position and so its place in Dispatch's tie order. Any other route is appended.
void AddRoute(std::vector<RouteEntry> &routes, const std::string &method, const std::string &pattern, Handler handler,
              bool control, bool open = false) {
    std::string m = Upper(method);
    for (auto &r : routes) {
        if (r.control == control && r.method == m && r.pattern == pattern) {
            r.handler = std::move(handler);
            r.open = open;
            return;
        }
    }
    routes.push_back(RouteEntry{m, pattern, std::move(handler), control, open});
}

}  // namespace

void Server::Route(const std::string &method, const std::string &pattern, Handler handler) {
    std::lock_guard lock(impl_->mu);
    AddRoute(impl_->routes, method, pattern, std::move(handler), false);
}

void Server::PublicRoute(const std::string &method, const std::string &pattern, Handler handler) {
    std::lock_guard lock(impl_->mu);
    AddRoute(impl_->routes, method, pattern, std::move(handler), false, true);
}

void Server::ControlRoute(const std::string &method, const std::string &pattern, Handler handler) {
    std::lock_guard lock(impl_->mu);
    AddRoute(impl_->routes, method, pattern, std::move(handler), true);
}

// Returns a copy, oldest entry first.
std::vector<LoggedRequest> Server::Requests() const {
    std::lock_guard lock(impl_->mu);
    return {impl_->log.begin(), impl_->log.end()};
}

// Clears the entries but not the sequence counter.
void Server::ClearRequests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

// The predicate is checked at once and after each new entry or status, under mu, so it must not
// call Server methods that take mu. false means the timeout passed with no match.
bool Server::WaitForRequest(const std::function<bool(const LoggedRequest &)> &pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->log_cv.wait_for(lock, timeout, [&] { return std::any_of(impl_->log.begin(), impl_->log.end(), pred); });
}

// The fault is appended last, so a fault added earlier for the same request still wins in
// TakeFault.
void Server::AddFault(const Fault &fault) {
    Fault f = fault;
    f.method = Upper(f.method);
    std::lock_guard lock(impl_->mu);
    impl_->faults.push_back(std::move(f));
}

void Server::ClearFaults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

// Releases every request held at this moment. A request that arrives later records the new count
// and stays held until the next release.
void Server::ReleaseHeld() {
    {
        std::lock_guard lock(impl_->mu);
        ++impl_->releases;
    }
    impl_->stop_cv.notify_all();
}

std::vector<Fault> Server::Faults() const {
    std::lock_guard lock(impl_->mu);
    return impl_->faults;
}

// Returns a copy of the whole state.
json Server::State() const {
    std::lock_guard lock(impl_->state_mu);
    return impl_->state;
}

void Server::SetState(json state) {
    std::lock_guard lock(impl_->state_mu);
    impl_->state = std::move(state);
}

// fn runs under state_mu, so calling State, SetState or UpdateState from inside it deadlocks.
void Server::UpdateState(const std::function<void(json &)> &fn) {
    std::lock_guard lock(impl_->state_mu);
    fn(impl_->state);
}

void Server::SetMessageIdSwitches(const MessageIdSwitches &switches) {
    std::lock_guard lock(impl_->mu);
    impl_->switches = switches;
}

MessageIdSwitches Server::GetMessageIdSwitches() const {
    std::lock_guard lock(impl_->mu);
    return impl_->switches;
}

// The switches, message id and lifetime are read together, so one call follows one setting. A new
// id is made unless reused_id is on and an id was used before; the id used is always remembered.
Headers Server::ProtectedMessageIdHeaders(const std::string &secret, const std::string &nonce, std::string *message_id) {
    MessageIdSwitches sw;
    std::string id;
    std::chrono::seconds lifetime;
    {
        std::lock_guard lock(impl_->mu);
        sw = impl_->switches;
        id = sw.reused_id && !impl_->last_message_id.empty() ? impl_->last_message_id : NewMessageId();
        impl_->last_message_id = id;
        lifetime = impl_->config.message_id_lifetime;
    }
    auto now = std::chrono::system_clock::now();
    std::string expiry = FormatUtc(sw.past_expiry ? now - std::chrono::hours(1) : now + lifetime);
    // The plain text is id|nonce|expiry. With wrong_nonce, "not-" plus the nonce is signed and
    // encrypted instead; past_expiry puts the expiry an hour back.
    std::string plain = id + "|" + (sw.wrong_nonce ? "not-" + nonce : nonce) + "|" + expiry;
    std::string key = KeyFromSecret(secret);
    // wrong_key flips the low bit of the first key byte, so encryption uses a different key while
    // the signature still uses the true secret.
    if (sw.wrong_key) key[0] = static_cast<char>(key[0] ^ 0x01);
    std::string value = EncryptForClient(key, plain);
    // bad_iv replaces the part before the first ':' with Base64 of a fixed text and keeps the rest
    // from the colon on; no_colon removes that first colon.
    if (sw.bad_iv) {
        value = Base64("twelve bytes") + value.substr(value.find(':'));
    }
    if (sw.no_colon) value.erase(value.find(':'), 1);

    Headers h;
    // no_message_id and no_signature each leave out their header. The signature is an HMAC over
    // the plain text with the secret, not with the derived key.
    if (!sw.no_message_id) h.emplace("TarnWick-Message-Id", value);
    if (!sw.no_signature) h.emplace("TarnWick-Message-Signature", Signature(secret, plain));
    if (message_id) *message_id = id;
    return h;
}

// Applies to message ids made after the call.
void Server::SetMessageIdLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(impl_->mu);
    impl_->config.message_id_lifetime = lifetime;
}

// Takes effect at the next request's application check.
void Server::SetAppCredentials(const std::string &app_id, const std::string &app_secret) {
    std::lock_guard lock(impl_->mu);
    impl_->config.app_id = app_id;
    impl_->config.app_secret = app_secret;
}

std::string Server::app_id() const {
    std::lock_guard lock(impl_->mu);
    return impl_->config.app_id;
}

std::string Server::app_secret() const {
    std::lock_guard lock(impl_->mu);
    return impl_->config.app_secret;
}

}  // namespace identity_server
