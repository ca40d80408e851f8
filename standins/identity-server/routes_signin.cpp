// QR sign-in sessions: the tile creates one per QR code and polls it until the phone approves or declines.
#include <functional>
#include <stdexcept>
#include <string>

#include "identity_server/signin.h"
#include "phone_state.h"

namespace identity_server {
namespace {

using json = nlohmann::json;
using namespace phone_state;

Response CreateSignin(Server &server, const Request &req) {
    auto nonce = req.query.find("nonce");
    if (nonce == req.query.end() || nonce->second.empty()) return Response::Fail(400, "A nonce is required.");
    const json body = req.Json();
    if (!body.is_object()) return Response::Fail(400, "The request body is not a JSON object.");
    auto type = body.find("type");
    if (type == body.end() || !type->is_number_integer() || type->get<int>() != 90)
        return Response::Fail(400, "Unsupported sign-in type.");
    std::string device_id;
    if (auto data = body.find("data"); data != body.end()) device_id = Text(*data, "DeviceId");

    const std::string id = NewMessageId();
    server.UpdateState([&](json &state) {
        Section(state, "signins")[id] = {{"nonce", nonce->second}, {"created", NowText()}, {"deviceId", device_id},
                                         {"status", "pending"}, {"polls", 0}};
    });
    return Response::Ok({{"AuthToken", id}});
}

// Every poll reads the global signin section and the mfa validation patch. A found record has its
// polls count raised before it is copied, so the state shows how often it was polled.
Response PollSignin(Server &server, const Request &req) {
    const std::string id = req.captures.at("id");
    json record;
    json global;
    json patch;  // a second factor's validation answers, as the test scripted them (mfa.h)
    server.UpdateState([&](json &state) {
        global = Section(state, "signin");
        patch = Section(state, "mfa").value("validation_patch", json());
        json &signins = Section(state, "signins");
        auto it = signins.find(id);
        if (it == signins.end() || !it->is_object()) return;
        (*it)["polls"] = it->value("polls", 0) + 1;
        record = *it;
    });
    // A missing record, a record marked gone, or a global gone flag each answer 409 with code 409.
    if (record.is_null() || record.value("gone", false) || global.value("gone", false))
        return Response::Fail(409, "The sign-in does not exist or has ended.", 409);

    const std::string status = Text(record, "status");
    if (status == "approved") {
        Response r = Response::Ok({{"UserName", Text(record, "user")},
                                   {"UserId", Text(record, "userId")},
                                   {"Session", {{"SessionId", Text(record, "sessionId")}}}});
        r.headers = server.ProtectedMessageIdHeaders(server.app_secret(), Text(record, "nonce"));
        // The approved answer's headers are replaced by a protected message id for the record's
        // nonce under the app secret. The validation patch applies only to records of kind mfa.
        return Text(record, "kind") == "mfa" ? Patched(std::move(r), patch) : r;
    }
    // For other kinds the patch is emptied, so their declined and pending answers go out as built.
    if (Text(record, "kind") != "mfa") patch = json();
    if (status == "declined") {
        return Patched(Response::Json(200, Envelope(false, Text(record, "message", "The sign-in was declined."),
                                                    nullptr, record.value("code", kDeclinedCode))),
                       patch);
    }
    // The HTTP status comes from the record, else the global section, else 400. pending_code_float
    // sends the same code as a JSON float, so 5 would go out as 5.0.
    int http = record.value("pending_status", global.value("pending_status", 400));
    json body = Envelope(false, "Waiting for the sign-in to be approved.", nullptr, kSigninPendingCode);
    if (global.value("pending_code_float", false)) body["Code"] = static_cast<double>(kSigninPendingCode);
    return Patched(Response::Json(http, body), patch);
}

}  // namespace

json Approver::ToJson() const {
    json j{{"user", user}};
    if (user_id) j["user_id"] = *user_id;
    if (session_id) j["session_id"] = *session_id;
    return j;
}

// A user is required; user_id and session_id are optional but must be strings when present, or get
// throws.
Approver Approver::FromJson(const json &j) {
    Approver a;
    a.user = Text(j, "user");
    if (a.user.empty()) throw std::invalid_argument("A user is required.");
    if (j.contains("user_id")) a.user_id = j.at("user_id").get<std::string>();
    if (j.contains("session_id")) a.session_id = j.at("session_id").get<std::string>();
    return a;
}

namespace {

// Changes a sign-in that is still pending; a completed one (approved or declined) is refused as a bad request,
// as the server refuses acting on it twice.
Response CompleteSignin(Server &server, const std::string &signin_id, const std::function<void(json &, json &)> &change) {
    // status is read before change runs, so a record without a status is neither pending nor
    // completed and ends as a 404.
    json data;
    std::string completed;
    server.UpdateState([&](json &state) {
        json &signins = Section(state, "signins");
        auto it = signins.find(signin_id);
        if (it == signins.end() || !it->is_object()) return;
        const std::string status = Text(*it, "status");
        if (status != "pending") {
            completed = status;
            return;
        }
        change(state, *it);
        data = *it;
    });
    if (!completed.empty()) return Response::Fail(400, "The sign-in " + signin_id + " is already " + completed + ".");
    if (data.is_null()) return Response::Fail(404, "No such sign-in: " + signin_id, 404);
    return Response::Ok(data);
}

}  // namespace

Response ApproveSignin(Server &server, const std::string &signin_id, const Approver &who) {
    if (who.user.empty()) return Response::Fail(400, "A user is required.");
    // A given user_id overwrites the user record's UserId, and the sign-in copies whatever UserId
    // the record then has. Without session_id, a fresh id from NewMessageId is used.
    return CompleteSignin(server, signin_id, [&](json &state, json &s) {
        json &user = UserRecord(state, who.user);
        if (who.user_id) user["UserId"] = *who.user_id;
        s["status"] = "approved";
        s["user"] = who.user;
        s["userId"] = user["UserId"];
        s["sessionId"] = who.session_id.value_or(NewMessageId());
    });
}

// An empty message falls back to the same default text that PollSignin uses.
Response DeclineSignin(Server &server, const std::string &signin_id, int code, const std::string &message) {
    return CompleteSignin(server, signin_id, [&](json &, json &s) {
        s["status"] = "declined";
        s["code"] = code;
        s["message"] = message.empty() ? "The sign-in was declined." : message;
    });
}

void AddSigninRoutes(Server &server) {
    server.Route("POST", kSigninPath, [&server](const Request &req) { return CreateSignin(server, req); });
    // The poll path is kSigninPath plus one captured segment.
    server.Route("GET", std::string(kSigninPath) + "/{id}", [&server](const Request &req) { return PollSignin(server, req); });
    server.ControlRoute("POST", "/control/signins/{id}/approve", ControlJson([&server](const Request &req, const json &b) {
        return ApproveSignin(server, req.captures.at("id"), Approver::FromJson(b));
    }));
    server.ControlRoute("POST", "/control/signins/{id}/decline", ControlJson([&server](const Request &req, const json &b) {
        return DeclineSignin(server, req.captures.at("id"), b.value("code", kDeclinedCode), Text(b, "message"));
    }));
}

void AddPhoneRoutes(Server &server) {
    AddSigninRoutes(server);
    AddPushRoutes(server);
    AddUnlockRoutes(server);
}

}  // namespace identity_server
