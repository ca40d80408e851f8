// Lock status, server sessions, policies and scripted answers for the identity service.
#include "identity_server/announce.h"
#include "identity_server/sessions.h"

#include "phone_state.h"

namespace identity_server {
namespace {

using json = nlohmann::json;
using namespace phone_state;

// Gives a 204 with no body. Clearing content_type means HandleApi sets no content at all, so no
// Content-Type header goes out.
Response NoContent() {
    Response r;
    r.status = 204;
    r.content_type.clear();
    return r;
}

// Takes one answer of a pending request (times counts down; 0 stays until changed).
bool TakePending(json &device, const char *name, json *taken) {
    // operator[] inserts a null member when name is absent, so the non-object branch erases it
    // again: the device keeps no empty entry and the poll reports nothing. With times 3 the answer
    // is given on three polls, stored as 2, then 1, then erased; with times 0 it is given on every
    // poll until replaced.
    json &pending = device[name];
    if (!pending.is_object()) {
        device.erase(name);
        return false;
    }
    *taken = pending;
    // A missing times counts as 1, so an answer set without it is given once.
    const int times = pending.value("times", 1);
    if (times == 1) device.erase(name);
    else if (times > 1) pending["times"] = times - 1;
    return true;
}

// Takes at most one pending answer per poll, in the order lock, approval, ended; the others wait
// for later polls. The session check, the take and the announce headers all happen in one
// UpdateState call.
Response LockStatus(Server &server, const Request &req) {
    enum { kUnknown, kBadSession, kNothing, kLock, kApproval, kEnded } outcome = kUnknown;
    json taken;
    Headers announce;
    server.UpdateState([&](json &state) {
        announce = AnnouncedHeaders(state);
        json *d = FindNoCase(Section(state, "devices"), req.captures.at("id"));
        if (!d || !d->is_object()) return;
        const std::string session = Text(*d, "sessionId");
        // A device with no stored sessionId accepts any session header. Otherwise the header must
        // equal it, ignoring case, and a mismatch takes nothing from the device.
        if (!session.empty() && !SameNoCase(session, req.Header("Tarnwick-SessionId"))) {
            outcome = kBadSession;
            return;
        }
        if (TakePending(*d, "lock", &taken)) outcome = kLock;
        else if (TakePending(*d, "approval", &taken)) outcome = kApproval;
        else if (TakePending(*d, "ended", &taken)) outcome = kEnded;
        else outcome = kNothing;
    });
    Response r;
    switch (outcome) {
    // Returns before the announce headers are added, so only this answer lacks them.
    case kUnknown: return Response::Fail(404, "No such device.", 404);
    case kBadSession: r = Response::Fail(400, "The session does not belong to the device."); break;
    case kNothing: r = NoContent(); break;
    case kLock: r = Response::Json(200, Envelope(true, "Lock requested.")); break;
    // Carries the session ids stored by RequestApproval under Data, with Success false and
    // kApprovalRequestCode.
    case kApproval:
        r = Response::Json(200, Envelope(false, "Approval requested.",
                                         {{"SessionId", Text(taken, "SessionId")},
                                          {"SessionActionId", Text(taken, "SessionActionId")}},
                                         kApprovalRequestCode));
        break;
    case kEnded:
        // A code stored by EndDeviceSession is passed through; without one the answer uses
        // kSessionExpiredCode.
        r = Response::Json(200, Envelope(false, "The session has ended.", nullptr, taken.value("code", kSessionExpiredCode),
                                         "Session expired."));
        break;
    }
    r.headers.insert(announce.begin(), announce.end());
    return r;
}

// The body's sessionId must equal the path id exactly, case included, and state must be a
// non-negative integer: 3 passes, while -1, 3.5 or "3" are refused.
Response SessionState(Server &server, const Request &req) {
    const json body = req.Json();
    const std::string id = req.captures.at("id");
    if (!body.is_object() || !body.contains("sessionId") || !body["sessionId"].is_string() ||
        body["sessionId"].get<std::string>() != id || !body.contains("state") || !body["state"].is_number_unsigned())
        return Response::Fail(400, "Expected {\"sessionId\", \"state\"}.");
    // Each change is appended to the session's states history, and the latest value is also kept
    // in state. A session not seen before, or stored as a non-object, starts as an empty object.
    json entry{{"state", body["state"]}};
    if (body.contains("stateMessage")) entry["stateMessage"] = body["stateMessage"];
    server.UpdateState([&](json &state) {
        json &s = Section(state, "sessions")[id];
        if (!s.is_object()) s = json::object();
        if (!s["states"].is_array()) s["states"] = json::array();
        s["states"].push_back(entry);
        s["state"] = body["state"];
    });
    return Response::Json(200, Envelope(true, "Session state changed."));
}

// Requires the query state=60 and a session header naming the same session, ignoring case. The
// entry is created when missing, so an unknown id still answers success.
Response ExpireSession(Server &server, const Request &req) {
    const std::string id = req.captures.at("id");
    auto state_param = req.query.find("state");
    if (state_param == req.query.end() || state_param->second != "60") return Response::Fail(400, "state=60 is required.");
    if (!SameNoCase(req.Header("Tarnwick-SessionId"), id)) return Response::Fail(400, "The session header must name the session.");
    server.UpdateState([&](json &state) {
        json &s = Section(state, "sessions")[id];
        if (!s.is_object()) s = json::object();
        s["expired"] = true;
    });
    return Response::Json(200, Envelope(true, "Session expired."));
}

// Reads a copy of the state, so a lookup changes nothing. The policy id is matched exactly, and a
// policy stored as null is reported as missing.
Response Policy(Server &server, const Request &req) {
    json policy;
    const json state = server.State();
    if (state.is_object() && state.contains("policies") && state["policies"].is_object()) {
        auto it = state["policies"].find(req.captures.at("id"));
        if (it != state["policies"].end()) policy = *it;
    }
    if (policy.is_null()) return Response::Fail(404, "No such policy.", 404);
    return Response::Ok(policy);
}

// Stores one pending answer under name, replacing any earlier one. A negative times is refused
// before the state is touched, an absent times counts as 1, and the stored JSON is echoed back.
Response SetPending(Server &server, const std::string &device_id, const char *name, json pending) {
    if (pending.value("times", 1) < 0) return Response::Fail(400, "times is 0 (until changed) or a count.");
    bool found = false;
    server.UpdateState([&](json &state) {
        json *d = FindNoCase(Section(state, "devices"), device_id);
        if (!d || !d->is_object()) return;
        (*d)[name] = pending;
        found = true;
    });
    if (!found) return Response::Fail(404, "No such device: " + device_id, 404);
    return Response::Ok(pending);
}

}  // namespace

Response RequestRemoteLock(Server &server, const std::string &device_id, int times) {
    return SetPending(server, device_id, "lock", {{"times", times}});
}

Response RequestApproval(Server &server, const std::string &device_id, const std::string &session_id,
                         const std::string &session_action_id, int times) {
    return SetPending(server, device_id, "approval",
                      {{"SessionId", session_id}, {"SessionActionId", session_action_id}, {"times", times}});
}

Response EndDeviceSession(Server &server, const std::string &device_id, int code, int times) {
    return SetPending(server, device_id, "ended", {{"code", code}, {"times", times}});
}

// Each answer becomes a one-shot fault for this upper-cased method and path, added in list order.
// TakeFault serves and erases the first match, so successive requests get the answers in order
// unless an earlier fault also matches.
void ScriptAnswers(Server &server, const std::string &method, const std::string &path, std::vector<Fault> answers) {
    for (Fault &f : answers) {
        f.method = method;
        for (char &c : f.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        f.path = path;
        f.times = 1;
        server.AddFault(f);
    }
}

void AddSessionRoutes(Server &server) {
    server.Route("GET", kLockStatusPath, [&server](const Request &req) { return LockStatus(server, req); });
    server.Route("PUT", kSessionStatePath, [&server](const Request &req) { return SessionState(server, req); });
    server.Route("DELETE", kSessionExpirePath, [&server](const Request &req) { return ExpireSession(server, req); });
    server.Route("GET", kPolicyPath, [&server](const Request &req) { return Policy(server, req); });
    // Registered with Route, not PublicRoute, so under /api/ it passes the application check when
    // credentials are configured.
    server.Route("GET", "/api/ping", [](const Request &) { return Response::Json(200, json{{"IsHealthy", true}}); });

    // Lock defaults to one poll; approval and end default to times 0 and stay until changed.
    server.ControlRoute("POST", "/control/devices/{id}/lock", ControlJson([&server](const Request &req, const json &b) {
        return RequestRemoteLock(server, req.captures.at("id"), b.value("times", 1));
    }));
    server.ControlRoute("POST", "/control/devices/{id}/approval", ControlJson([&server](const Request &req, const json &b) {
        return RequestApproval(server, req.captures.at("id"), b.at("session_id").get<std::string>(),
                               b.at("session_action_id").get<std::string>(), b.value("times", 0));
    }));
    server.ControlRoute("POST", "/control/devices/{id}/end", ControlJson([&server](const Request &req, const json &b) {
        return EndDeviceSession(server, req.captures.at("id"), b.value("code", kSessionExpiredCode), b.value("times", 0));
    }));
    // Each answer gets the shared path before Fault::FromJson, which needs it to start with '/'.
    // ScriptAnswers then overrides any times with 1.
    server.ControlRoute("POST", "/control/scripts", ControlJson([&server](const Request &, const json &b) {
        std::vector<Fault> answers;
        const json &list = b.at("answers");
        if (!list.is_array()) throw std::invalid_argument("answers is an array of faults");
        const std::string method = b.value("method", std::string("GET"));
        const std::string path = b.at("path").get<std::string>();
        for (json a : list) {
            a["path"] = path;
            answers.push_back(Fault::FromJson(a));
        }
        ScriptAnswers(server, method, path, std::move(answers));
        return Response::Ok({{"scripted", list.size()}});
    }));
}

}  // namespace identity_server
