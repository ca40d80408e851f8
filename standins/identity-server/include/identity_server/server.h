// The identity server stand-in: HTTPS on 127.0.0.1 with the application check, the answer envelope, a route
// table that later features add to, a request log, per-route fault injection, protected message ids and a
// plain-HTTP control API on a second loopback port. Usable in-process (tests) and as the identity-server program.
//
// Control API (JSON; a bad request answers 400):
//   GET    /control/requests     the request log (LoggedRequest::ToJson, oldest first); DELETE clears it
//   GET    /control/faults       the faults; POST adds one (Fault::FromJson) or an array of them; DELETE clears
//   POST   /control/release      lets the answers held so far go on
//   GET    /control/state        the state document; POST replaces it (an object); PATCH merges (RFC 7386)
//   GET    /control/message-id   the message id switches; POST sets them all (absent ones off)
//   GET    /control/config       {app_id, app_secret, message_id_lifetime_s}; POST changes the members given
//   any other /control/... path  the routes added with ControlRoute (404 when none matches)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity_server/message_id.h"

namespace identity_server {

struct CaseInsensitiveLess {
    bool operator()(const std::string &a, const std::string &b) const noexcept;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
    std::string method;                          // "GET", "POST", ...
    std::string path;                            // without the query, as received (not decoded)
    std::string target;                          // path and query, as received
    std::map<std::string, std::string> captures; // {name} segments of the route pattern, percent-decoded
    std::map<std::string, std::string> query;    // query values, decoded ('+' is a blank); first one wins
    Headers headers;                             // names compared without case
    std::string body;

    bool HasHeader(const std::string &name) const;
    std::string Header(const std::string &name) const;  // "" when absent
    // The body as JSON; a discarded value when it is not JSON.
    nlohmann::json Json() const;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Headers headers;

    static Response Json(int status, const nlohmann::json &body);
    // 200 {"Success":true,"Message":"","InternalMessage":"","Code":0,"Data":data}
    static Response Ok(nlohmann::json data = nlohmann::json::object());
    // status {"Success":false,"Message":message,"InternalMessage":internal,"Code":code,"Data":null}
    static Response Fail(int status, const std::string &message, int code = 0, const std::string &internal = "");
};

// The server's answer envelope.
nlohmann::json Envelope(bool success, const std::string &message = "", nlohmann::json data = nullptr, int code = 0,
                        const std::string &internal = "");

using Handler = std::function<Response(const Request &)>;

// A fault for the requests that match method ("" or "*": any) and path: a pattern with {name} segments, or
// otherwise a prefix of the request path (without query). The first matching fault applies.
// drop closes the connection without an answer; delay waits first (interrupted by Stop); hold waits until
// ReleaseHeld (or Stop: then no answer at all), so that a test knows the client is inside the call; a body or
// oversize_bytes replaces the whole answer (the route does not run); a status alone replaces the route's status;
// gzip sends that replacing body gzip-compressed with "Content-Encoding: gzip" (a huge oversize body so
// arrives small), whatever the client accepts.
struct Fault {
    std::string method;
    std::string path;
    std::optional<int> status;
    std::optional<std::string> body;
    Headers headers;                       // added to the answer
    std::chrono::milliseconds delay{0};
    bool hold = false;                     // answered only once ReleaseHeld is called
    size_t oversize_bytes = 0;             // a JSON-looking body of exactly this size
    bool drop = false;
    bool gzip = false;                     // the replacing body goes out gzip-compressed
    size_t cut_after = 0;                  // the body stops after this many bytes and the connection ends;
                                           // its announced length stays whole (0: not cut)
    int times = 0;                         // 0: always; N: the next N matching requests

    // {method, path, status?, body? (text, or JSON written out), headers? {name: value}, delay_ms?, hold?,
    //  oversize_bytes?, drop?, gzip?, cut_after?, times?}. Throws std::invalid_argument on a malformed fault.
    static Fault FromJson(const nlohmann::json &j);
    nlohmann::json ToJson() const;
};

// Faulty variants of the protected message id, for the client's checks. They stay until changed.
struct MessageIdSwitches {
    bool wrong_nonce = false;    // a nonce other than the request's
    bool past_expiry = false;    // expiry an hour ago
    bool reused_id = false;      // the id of the previous answer again
    bool wrong_key = false;      // encrypted under another key
    bool no_signature = false;   // no "TarnWick-Message-Signature"
    bool no_message_id = false;  // no "TarnWick-Message-Id"
    bool bad_iv = false;         // an IV of 12 bytes
    bool no_colon = false;       // IV and ciphertext without the ':'

    static MessageIdSwitches FromJson(const nlohmann::json &j);
    nlohmann::json ToJson() const;
};

struct LoggedRequest {
    uint64_t seq = 0;
    std::string method;
    std::string path;                                         // with the query, as received
    std::vector<std::pair<std::string, std::string>> headers; // as received, in order
    std::string body;
    std::chrono::system_clock::time_point time;
    int status = -1;                                          // -1 until answered, 0 when dropped

    bool HasHeader(const std::string &name) const;            // name compared without case
    std::string Header(const std::string &name) const;
    nlohmann::json ToJson() const;
};

struct Config {
    std::string cert_file;             // PEM; issued by the machine CA (twca::ServerCertPaths) or untrusted
    std::string key_file;
    int port = 0;                      // 0: ephemeral
    int control_port = 0;              // 0: ephemeral; -1: no control API
    std::string app_id;                // the application check is off when both are empty
    std::string app_secret;
    nlohmann::json state = nlohmann::json::object();
    std::chrono::seconds message_id_lifetime{300};
    std::chrono::milliseconds keep_alive{1000};  // how long an idle kept connection waits for its next request
                                                 // (in whole seconds, rounded up)
};

class Server {
public:
    explicit Server(Config config);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds 127.0.0.1 and starts serving. Also sets SIGPIPE to ignored when it is at its default, so a
    // client that goes away cannot kill the process.
    bool Start(std::string *error);
    // Stops both listeners, wakes every delayed answer and waits for the workers. Idempotent.
    void Stop();

    int port() const;
    int control_port() const;
    // TLS connections whose handshake completed so far (a kept-alive connection counts once).
    size_t AcceptedConnections() const;
    std::string BaseUrl() const;     // "https://127.0.0.1:<port>"
    std::string ControlUrl() const;  // "http://127.0.0.1:<control port>"

    // Adds a route; the same method and pattern again replaces it. Patterns are whole paths such as
    // "/api/v1.3/signin/{id}"; one trailing "/" on either side is ignored; the most literal matching pattern
    // wins. Routes under "/api/" get the application check first. A handler's exception answers 500.
    void Route(const std::string &method, const std::string &pattern, Handler handler);
    // A route that answers without the application check, also under "/api/" (files fetched without headers).
    void PublicRoute(const std::string &method, const std::string &pattern, Handler handler);
    // A route of the control API (plain HTTP, no application check), with the patterns of Route. The fixed
    // control paths above come first.
    void ControlRoute(const std::string &method, const std::string &pattern, Handler handler);

    std::vector<LoggedRequest> Requests() const;
    void ClearRequests();
    // Waits until a logged request satisfies pred (also one logged before the call); false on time-out.
    bool WaitForRequest(const std::function<bool(const LoggedRequest &)> &pred, std::chrono::milliseconds timeout) const;

    void AddFault(const Fault &fault);
    void ClearFaults();
    // Lets every answer held so far go on (after its delay, if it has one).
    void ReleaseHeld();
    std::vector<Fault> Faults() const;

    nlohmann::json State() const;
    void SetState(nlohmann::json state);
    // Runs fn on the state under the state lock (read-modify-write in one step).
    void UpdateState(const std::function<void(nlohmann::json &)> &fn);

    void SetMessageIdSwitches(const MessageIdSwitches &switches);
    MessageIdSwitches GetMessageIdSwitches() const;
    // "TarnWick-Message-Id" and "TarnWick-Message-Signature" for an answer to a request with this nonce,
    // under secret, as the current switches say. The id used goes to *message_id.
    Headers ProtectedMessageIdHeaders(const std::string &secret, const std::string &nonce,
                                      std::string *message_id = nullptr);

    // Message ids expire this long after they are made (past_expiry aside).
    void SetMessageIdLifetime(std::chrono::seconds lifetime);

    void SetAppCredentials(const std::string &app_id, const std::string &app_secret);
    std::string app_id() const;
    std::string app_secret() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace identity_server
