// Remote unlock: the tile asks for a locked user's device whether the phone approved an unlock.
#include <string>

#include "identity_server/signin.h"
#include "phone_state.h"

namespace identity_server {
namespace {

using json = nlohmann::json;
using namespace phone_state;

// Works like LockStatus, but needs a nonce, answers a foreign session with 401 and adds no
// announce headers. The single unlock answer is consumed by the same times rule: 1 erases it, more
// counts down, 0 keeps it.
Response UnlockStatus(Server &server, const Request &req) {
    auto nonce = req.query.find("nonce");
    if (nonce == req.query.end() || nonce->second.empty()) return Response::Fail(400, "A nonce is required.");
    enum { kUnknown, kBadSession, kNothing, kAnswer } outcome = kUnknown;
    json device, unlock;
    server.UpdateState([&](json &state) {
        json *d = FindNoCase(Section(state, "devices"), req.captures.at("id"));
        if (!d || !d->is_object()) return;
        const std::string session = Text(*d, "sessionId");
        if (!session.empty() && !SameNoCase(session, req.Header("TarnWick-SessionId"))) {
            outcome = kBadSession;
            return;
        }
        // operator[] leaves a null unlock member on a device that had none, and the poll answers
        // 204.
        json &u = (*d)["unlock"];
        if (!u.is_object()) {
            outcome = kNothing;
            return;
        }
        unlock = u;
        device = *d;
        outcome = kAnswer;
        const int times = u.value("times", 1);
        if (times == 1) {
            d->erase("unlock");
        } else if (times > 1) {
            u["times"] = times - 1;
        }
    });
    switch (outcome) {
    case kUnknown: return Response::Fail(404, "No such device.", 404);
    case kBadSession: return Response::Fail(401, "The session does not belong to the device.", 401);
    case kNothing: {
        Response r;
        r.status = 204;
        r.content_type.clear();
        return r;
    }
    case kAnswer: break;
    }
    // Any status other than approved answers as a decline, with code defaulting to kDeclinedCode.
    if (Text(unlock, "status") != "approved")
        return Response::Json(200, Envelope(false, "The unlock was declined.", nullptr, unlock.value("code", kDeclinedCode)));
    Response r = Response::Ok({{"UserDeviceId", req.captures.at("id")}, {"UserId", Text(device, "userId")}});
    // An approval is signed with the device's own deviceSecret and the caller's nonce, not the app
    // secret.
    r.headers = server.ProtectedMessageIdHeaders(Text(device, "deviceSecret"), nonce->second);
    return r;
}

// Follows the same rules as SetPending: a negative times is refused, an absent times counts as 1,
// and the new answer replaces any earlier one and is echoed back.
Response SetUnlock(Server &server, const std::string &device_id, json unlock) {
    if (unlock.value("times", 1) < 0) return Response::Fail(400, "times is 0 (until changed) or a count.");
    bool found = false;
    server.UpdateState([&](json &state) {
        json *d = FindNoCase(Section(state, "devices"), device_id);
        if (!d || !d->is_object()) return;
        (*d)["unlock"] = unlock;
        found = true;
    });
    if (!found) return Response::Fail(404, "No such device: " + device_id, 404);
    return Response::Ok(unlock);
}

}  // namespace

Response ApproveUnlock(Server &server, const std::string &device_id, int times) {
    return SetUnlock(server, device_id, {{"status", "approved"}, {"times", times}});
}

Response DeclineUnlock(Server &server, const std::string &device_id, int times, int code) {
    return SetUnlock(server, device_id, {{"status", "declined"}, {"times", times}, {"code", code}});
}

// Both control routes default times to 1, so one poll takes the answer.
void AddUnlockRoutes(Server &server) {
    server.Route("GET", kUnlockStatusPath, [&server](const Request &req) { return UnlockStatus(server, req); });
    server.ControlRoute("POST", "/control/unlocks/{id}/approve", ControlJson([&server](const Request &req, const json &b) {
        return ApproveUnlock(server, req.captures.at("id"), b.value("times", 1));
    }));
    server.ControlRoute("POST", "/control/unlocks/{id}/decline", ControlJson([&server](const Request &req, const json &b) {
        return DeclineUnlock(server, req.captures.at("id"), b.value("times", 1), b.value("code", kDeclinedCode));
    }));
}

}  // namespace identity_server
