// Push sign-in: the user's authenticators, push requests the tile polls, and the phone's answer to them.
#include <string>

#include "identity_server/signin.h"
#include "phone_state.h"

namespace identity_server {
namespace {

using json = nlohmann::json;
using namespace phone_state;

// The user's authenticators, with the default "Mobile" one the first time the user is asked for.
json &Authenticators(json &user) {
    // The reference lets the default authenticator be stored in the user record on first use, so
    // its Id stays the same on later calls.
    json &list = user["Authenticators"];
    if (!list.is_array()) list = json::array({{{"Name", "Mobile"}, {"Id", NewMessageId()}}});
    return list;
}

Response Options(Server &server, const Request &req) {
    json list;
    // Listing a user's options is what creates the default authenticator. StartPush only finds
    // authenticators already stored, so this call has to come first.
    server.UpdateState([&](json &state) { list = Authenticators(UserRecord(state, req.captures.at("user"))); });
    return Response::Ok(list);
}

// Maps a push record to the poll answer. Approved gives the user and session, and declined gives a
// failed envelope with the stored code. Anything else gives the pending code with the UsageId to
// poll.
Response PushAnswer(const json &push) {
    const std::string status = Text(push, "status");
    if (status == "approved")
        return Response::Ok({{"UserId", Text(push, "userId")}, {"SessionId", Text(push, "sessionId")},
                             {"UserName", Text(push, "user")}});
    if (status == "declined")
        return Response::Json(200, Envelope(false, Text(push, "message"), nullptr, push.value("code", kDeclinedCode)));
    return Response::Json(200, Envelope(false, "Waiting for the push to be approved.",
                                        {{"UsageId", Text(push, "usageId")}}, kPushPendingCode));
}

Response StartPush(Server &server, const Request &req) {
    const std::string authenticator_id = req.captures.at("id");
    json push;
    server.UpdateState([&](json &state) {
        // Searches every user's authenticators for the id in the path and stops at the first
        // match; users without an authenticator list are skipped.
        for (auto &[name, user] : Section(state, "users").items()) {
            if (!user.is_object() || !user["Authenticators"].is_array()) continue;
            for (const json &a : user["Authenticators"]) {
                if (Text(a, "Id") != authenticator_id) continue;
                json &meta = Section(state, "push");
                // seq is a single counter in state.push shared by all users, so every new push
                // gets a higher seq than any before it.
                const int seq = meta.value("seq", 0) + 1;
                meta["seq"] = seq;
                const std::string usage = NewMessageId();
                // The device member holds the parsed body, or the raw body text when the body is
                // not JSON.
                push = {{"usageId", usage},   {"seq", seq},         {"authenticatorId", authenticator_id},
                        {"authenticator", Text(a, "Name")},          {"user", name},
                        {"userId", Text(user, "UserId")},            {"status", "pending"},
                        {"created", NowText()}, {"device", req.Json().is_discarded() ? json(req.body) : req.Json()},
                        {"polls", 0}};
                Section(state, "pushes")[usage] = push;
                return;
            }
        }
    });
    if (push.is_null()) return Response::Fail(404, "No such authenticator.", 404);
    // A new push is always pending, so the first answer already carries the UsageId the tile
    // polls.
    return PushAnswer(push);
}

Response PollPush(Server &server, const Request &req) {
    json push;
    server.UpdateState([&](json &state) {
        json &pushes = Section(state, "pushes");
        auto it = pushes.find(req.captures.at("usage"));
        // A poll must name both the usage id and the authenticator the push was started on; any
        // mismatch is a 404. Each successful poll increments polls.
        if (it == pushes.end() || !it->is_object() || Text(*it, "authenticatorId") != req.captures.at("id")) return;
        (*it)["polls"] = it->value("polls", 0) + 1;
        push = *it;
    });
    if (push.is_null()) return Response::Fail(404, "No such push request.", 404);
    return PushAnswer(push);
}

// Runs fn on the user's newest pending push; false when there is none.
bool WithNewestPendingPush(Server &server, const std::string &user, const std::function<void(json &, json &)> &fn) {
    bool found = false;
    server.UpdateState([&](json &state) {
        json *newest = nullptr;
        for (auto &[usage, push] : Section(state, "pushes").items()) {
            // Only pending pushes of the user, compared with SameNoCase, are considered, and the
            // highest seq wins; older pending pushes stay pending.
            if (!push.is_object() || Text(push, "status") != "pending" || !SameNoCase(Text(push, "user"), user)) continue;
            if (!newest || push.value("seq", 0) > newest->value("seq", 0)) newest = &push;
        }
        if (!newest) return;
        fn(state, *newest);
        found = true;
    });
    return found;
}

}  // namespace

Response ApprovePush(Server &server, const Approver &who) {
    if (who.user.empty()) return Response::Fail(400, "A user is required.");
    json data;
    bool found = WithNewestPendingPush(server, who.user, [&](json &state, json &push) {
        push["status"] = "approved";
        // Without user_id, the push keeps the UserId taken at start; with it, both the push and
        // the user record are updated.
        if (who.user_id) {
            push["userId"] = *who.user_id;
            UserRecord(state, who.user)["UserId"] = *who.user_id;
        }
        // A new session id is made when none is given.
        push["sessionId"] = who.session_id.value_or(NewMessageId());
        data = push;
    });
    if (!found) return Response::Fail(404, "No pending push for " + who.user + ".", 404);
    return Response::Ok(data);
}

Response DeclinePush(Server &server, const std::string &user, int code, const std::string &message) {
    json data;
    bool found = WithNewestPendingPush(server, user, [&](json &, json &push) {
        push["status"] = "declined";
        push["code"] = code;
        // An empty message falls back to a default.
        push["message"] = message.empty() ? "The push was declined." : message;
        data = push;
    });
    if (!found) return Response::Fail(404, "No pending push for " + user + ".", 404);
    return Response::Ok(data);
}

void AddPushRoutes(Server &server) {
    server.Route("GET", kMfaOptionsPath, [&server](const Request &req) { return Options(server, req); });
    server.Route("POST", kMfaRequestPath, [&server](const Request &req) { return StartPush(server, req); });
    server.Route("POST", kMfaPollPath, [&server](const Request &req) { return PollPush(server, req); });
    // These control routes act on the newest pending push of the named user; decline requires user
    // and defaults code to kDeclinedCode.
    server.ControlRoute("POST", "/control/pushes/approve", ControlJson([&server](const Request &, const json &b) {
        return ApprovePush(server, Approver::FromJson(b));
    }));
    server.ControlRoute("POST", "/control/pushes/decline", ControlJson([&server](const Request &, const json &b) {
        const std::string user = Text(b, "user");
        if (user.empty()) return Response::Fail(400, "A user is required.");
        return DeclinePush(server, user, b.value("code", kDeclinedCode), Text(b, "message"));
    }));
}

}  // namespace identity_server
