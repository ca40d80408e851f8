// The second-factor request and its page, and the self-service portal page.
#include <functional>
#include <string>

#include "identity_server/mfa.h"
#include "phone_state.h"

namespace identity_server {
namespace {

using json = nlohmann::json;
using namespace phone_state;

// Returns a pointer into obj, valid only while obj lives; null when obj is not an object or lacks
// name.
const json *Member(const json &obj, const char *name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// limit is the session_limit switch, either true or an object. Its user_id member picks the data:
// absent or true gives the looked-up user id, a string is sent as is, and false or any other value
// sends no data. message and status (default 200) may also be overridden.
Response SessionLimit(const json &limit, const std::string &user_id) {
    const json l = limit.is_object() ? limit : json::object();
    json data;
    const json *who = Member(l, "user_id");
    if (!who || (who->is_boolean() && *who)) data = {{"UserId", user_id}};
    else if (who->is_string()) data = {{"UserId", *who}};
    const std::string message = Text(l, "message", "ERROR_SESSION_LIMIT: the user has too many active sessions.");
    return Response::Json(l.value("status", 200), Envelope(false, message, data, kSessionLimitCode));
}

// title, body and head are inserted as given, so callers pass ready HTML.
Response Html(int status, const std::string &title, const std::string &body, const std::string &head = "") {
    Response r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!DOCTYPE html><html><head><title>" + title + "</title>" + head + "</head><body>" + body +
             "</body></html>";
    return r;
}

// Returns a 302 carrying Location plus a link to the same place in its body.
Response Redirect(const std::string &location) {
    Response r = Html(302, "Redirect", "<a href=\"" + location + "\">Continue</a>");
    r.headers.emplace("Location", location);
    return r;
}

Response StartMfa(Server &server, const Request &req) {
    const json body = req.Json();
    if (!body.is_object()) return Response::Fail(400, "The request body is not a JSON object.");
    const std::string user = Text(body, "userName");
    if (user.empty()) return Response::Fail(400, "A user name is required.");
    json settings;
    std::string user_id;
    server.UpdateState([&](json &state) {
        // Settings are copied out so they can be read after the update; the user id is only looked
        // up when a session_limit switch exists.
        settings = Section(state, "mfa");
        if (settings.contains("session_limit")) user_id = Text(UserRecord(state, user), "UserId");
    });
    const json patch = settings.value("start_patch", json());
    // user_not_found is checked before session_limit. A string becomes the message and true uses a
    // default; the failure is sent with status 200 and its own code. Neither refusal creates a
    // sign-in record.
    if (const json *nf = Member(settings, "user_not_found"); nf && (nf->is_string() || (nf->is_boolean() && *nf)))
        return Patched(Response::Fail(200, nf->is_string() ? nf->get<std::string>() : "User not found.",
                                      kUserNotFoundCode),
                       patch);
    if (const json *limit = Member(settings, "session_limit"); limit && (limit->is_object() || (limit->is_boolean() && *limit)))
        return Patched(SessionLimit(*limit, user_id), patch);

    // The id doubles as the page path segment and as UserAuthRequestId.
    const std::string id = NewMessageId();
    server.UpdateState([&](json &state) {
        json &signins = Section(state, "signins");
        // The right side is evaluated before the new key is inserted, so seq is one more than the
        // existing count of sign-in records of any kind: with three present, the new one gets 4.
        // This is what lets WithNewestPendingMfa prefer later requests.
        signins[id] = {{"kind", "mfa"},      {"status", "pending"}, {"user", user},
                       {"created", NowText()}, {"nonce", ""},         {"polls", 0},
                       {"seq", signins.size() + 1}, {"request", body}};
    });
    return Patched(Response::Ok({{"RedirectUrl", server.BaseUrl() + "/mfa/page/" + id}, {"UserAuthRequestId", id}}),
                   patch);
}

// The MFA tile expires a server session the identity service marked for it before the next second factor.
Response ExpireSessionByPost(Server &server, const Request &req) {
    const std::string id = req.captures.at("id");
    server.UpdateState([&](json &state) {
        json &s = Section(state, "sessions")[id];
        // An unknown id creates a session entry, so the call always succeeds; expired_by records
        // that the POST route set the flag.
        if (!s.is_object()) s = json::object();
        s["expired"] = true;
        s["expired_by"] = "POST";
    });
    return Response::Json(200, Envelope(true, "Session expired."));
}

Response MfaPage(Server &server, const Request &req) {
    const std::string id = req.captures.at("id");
    json record, settings;
    server.UpdateState([&](json &state) {
        settings = Section(state, "mfa");
        json &signins = Section(state, "signins");
        auto it = signins.find(id);
        // page_views counts only views of an existing mfa record; other kinds and missing ids give
        // the 404 page.
        if (it == signins.end() || !it->is_object() || Text(*it, "kind") != "mfa") return;
        (*it)["page_views"] = it->value("page_views", 0) + 1;
        record = *it;
    });
    if (record.is_null()) return Html(404, "Not found", "<p>This sign-in request does not exist.</p>");
    const std::string status = Text(record, "status");
    // Approved sign-ins redirect to the success page with the id; declined ones show a final page
    // with no refresh.
    if (status == "approved") return Redirect("/mfa/localhost_success?id=" + id);
    if (status == "declined") return Html(200, "Declined", "<p>The sign-in was declined on the phone.</p>");
    // Pending pages refresh themselves every refresh_seconds (default 1), so the browser reloads
    // until a control route approves or declines.
    const int seconds = settings.value("refresh_seconds", 1);
    return Html(200, "Waiting for approval", "<p>Approve the sign-in in the Kelvaro Identity app.</p>",
                "<meta http-equiv=\"refresh\" content=\"" + std::to_string(seconds) + "\">");
}

Response PortalPage(Server &server, const Request &) {
    json settings;
    server.UpdateState([&](json &state) { settings = Section(state, "portal"); });
    // When portal.done is true the page redirects straight to the portal success page; otherwise
    // the form page is shown.
    if (settings.value("done", false)) return Redirect("/portal/localhost_success");
    return Html(200, "Kelvaro - Self Service Portal", "<p>Reset your password or unlock your account.</p>");
}

// Runs fn on the user's newest pending second factor; false when there is none.
bool WithNewestPendingMfa(Server &server, const std::string &user, const std::function<void(json &, json &)> &fn) {
    bool found = false;
    server.UpdateState([&](json &state) {
        json *newest = nullptr;
        // Considers only pending mfa records whose user matches under SameNoCase, and keeps the
        // one with the highest seq: with seq 2 and 5 both pending, 5 is chosen.
        for (auto &[id, s] : Section(state, "signins").items()) {
            if (!s.is_object() || Text(s, "kind") != "mfa" || Text(s, "status") != "pending" ||
                !SameNoCase(Text(s, "user"), user))
                continue;
            if (!newest || s.value("seq", 0) > newest->value("seq", 0)) newest = &s;
        }
        if (!newest) return;
        // fn runs inside the same update, so its changes are stored together with the choice of
        // record.
        fn(state, *newest);
        found = true;
    });
    return found;
}

}  // namespace

Response ApproveMfa(Server &server, const Approver &who) {
    if (who.user.empty()) return Response::Fail(400, "A user is required.");
    json data;
    bool found = WithNewestPendingMfa(server, who.user, [&](json &state, json &s) {
        json &user = UserRecord(state, who.user);
        // A given user_id overwrites the user record's UserId, and the sign-in then copies
        // whatever UserId the record holds.
        if (who.user_id) user["UserId"] = *who.user_id;
        s["status"] = "approved";
        s["userId"] = user["UserId"];
        // A session id is made up when none is given.
        s["sessionId"] = who.session_id.value_or(NewMessageId());
        data = s;
    });
    // The answer is the whole updated sign-in record; when no pending one exists, the result is a
    // 404.
    if (!found) return Response::Fail(404, "No pending second factor for " + who.user + ".", 404);
    return Response::Ok(data);
}

Response DeclineMfa(Server &server, const std::string &user, int code, const std::string &message) {
    json data;
    bool found = WithNewestPendingMfa(server, user, [&](json &, json &s) {
        s["status"] = "declined";
        s["code"] = code;
        // An empty message falls back to a default; code defaults to kDeclinedCode at the control
        // route.
        s["message"] = message.empty() ? "The sign-in was declined." : message;
        data = s;
    });
    if (!found) return Response::Fail(404, "No pending second factor for " + user + ".", 404);
    return Response::Ok(data);
}

void AddMfaRoutes(Server &server) {
    server.Route("POST", kMfaStartPath, [&server](const Request &req) { return StartMfa(server, req); });
    server.Route("POST", kMfaSessionExpirePath, [&server](const Request &req) { return ExpireSessionByPost(server, req); });
    server.Route("GET", kMfaPagePath, [&server](const Request &req) { return MfaPage(server, req); });
    server.Route("GET", "/mfa/localhost_success",
                 [](const Request &) { return Html(200, "Verified", "<p>You can close this window.</p>"); });
    server.Route("GET", kPortalPath, [&server](const Request &req) { return PortalPage(server, req); });
    server.Route("GET", "/portal/localhost_success",
                 [](const Request &) { return Html(200, "Kelvaro - Self Service Portal", "<p>Done.</p>"); });
    server.ControlRoute("POST", "/control/mfa/approve", ControlJson([&server](const Request &, const json &b) {
        return ApproveMfa(server, Approver::FromJson(b));
    }));
    server.ControlRoute("POST", "/control/mfa/decline", ControlJson([&server](const Request &, const json &b) {
        const std::string user = Text(b, "user");
        if (user.empty()) return Response::Fail(400, "A user is required.");
        return DeclineMfa(server, user, b.value("code", kDeclinedCode), Text(b, "message"));
    }));
}

}  // namespace identity_server
