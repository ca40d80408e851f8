#include "phone/phone.h"

#include <cpr/cpr.h>

#include <fstream>
#include <set>
#include <thread>

namespace phone {
namespace {

using json = nlohmann::json;

constexpr char kPayloadPrefix[] = "tarnwick://passwordless/";

// Sizes are compared first so std::equal never reads past the end of b. The casts to unsigned char
// keep std::tolower away from negative values.
bool SameNoCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Empty for a non-object, a missing member or a non-string member, so callers cannot tell a
// missing value from an empty one.
std::string Text(const json &obj, const char *name) {
    if (!obj.is_object()) return {};
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The body is parsed without exceptions, so a body that is not JSON gives a discarded value and
// ok() is false. error is filled from Message only on failure.
Result FromResponse(const identity_server::Response &r) {
    Result out;
    out.status = r.status;
    out.body = json::parse(r.body, nullptr, false);
    if (!out.ok()) out.error = Text(out.body, "Message");
    return out;
}

// Builds the refusal through the server's own failure envelope, so local refusals (a bad QR
// payload, no offline secret) look the same as answers from the server.
Result Refusal(int status, const std::string &message) {
    return FromResponse(identity_server::Response::Fail(status, message, status));
}

// Repeats fn while it answers 404 (nothing to act on yet), until wait has passed.
template <typename Fn>
Result RetryWhileMissing(std::chrono::milliseconds wait, Fn fn) {
    // The deadline is fixed before the first attempt and checked only after a call, so fn runs at
    // least once even with a zero wait. With the default 10000 ms there are at most about 200
    // attempts plus the time the calls take.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        Result r = fn();
        // Only 404 is retried. A transport failure (status 0), a refusal other than 404 and a
        // success all return at once.
        if (r.status != 404 || std::chrono::steady_clock::now() >= deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

std::optional<QrPayload> ParseQrPayload(const std::string &text) {
    const std::string prefix = kPayloadPrefix;
    // compare on a text shorter than the prefix compares the shorter part and gives nonzero, so
    // short texts are rejected too.
    if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const size_t query = text.find("?t=", prefix.size());
    if (query == std::string::npos || query == prefix.size()) return std::nullopt;
    // The search starts after "?t=", so the tenant may be empty. The url keeps everything after
    // the first "&url=", including any later "&url=".
    const size_t url = text.find("&url=", query + 3);
    if (url == std::string::npos) return std::nullopt;
    QrPayload p;
    p.signin_id = text.substr(prefix.size(), query - prefix.size());
    p.tenant = text.substr(query + 3, url - query - 3);
    p.base_url = text.substr(url + 5);
    return p;
}

std::string LastRenderedQrPayload(const std::string &pal_root) {
    // A missing file leaves the stream failed, the loop never runs and the result is empty.
    std::ifstream in(pal_root + "/standins/qr-renderer/rendered.jsonl");
    std::string line, last;
    while (std::getline(in, line)) {
        json j = json::parse(line, nullptr, false);
        // Lines that do not parse are skipped, and an entry without "ok" counts as ok. Each later
        // match replaces the earlier one, so the newest line wins.
        if (j.is_object() && Text(j, "call") == "image" && Text(j, "kind") == "qr" && j.value("ok", true))
            last = Text(j, "text");
    }
    return last;
}

bool Result::ok() const {
    // Success must be the JSON boolean true; a string "true" or the number 1 does not count.
    return status == 200 && body.is_object() && body.value("Success", json(false)) == json(true);
}

// Returns a copy of Data, or null when the body is not an object or has no Data.
json Result::data() const { return body.is_object() && body.contains("Data") ? body["Data"] : json(); }

Phone::Phone(identity_server::Server &server) : server_(&server) {}
// Trailing slashes are trimmed because every path appended later starts with "/", so no "//"
// appears in the URL.
Phone::Phone(std::string control_url) : control_url_(std::move(control_url)) {
    while (!control_url_.empty() && control_url_.back() == '/') control_url_.pop_back();
}

Result Phone::Post(const std::string &path, const json &body) {
    // Empty proxy entries for http and https send the request straight to the control API. The 10
    // s timeout bounds each attempt, including each retry in RetryWhileMissing.
    cpr::Response r = cpr::Post(cpr::Url{control_url_ + path}, cpr::Header{{"Content-Type", "application/json"}},
                                cpr::Body{body.dump()}, cpr::Proxies{{"http", ""}, {"https", ""}}, cpr::Timeout{10000});
    Result out;
    // status stays 0 on a transport failure; that is the "no answer" signal main turns into exit
    // code 3.
    if (r.error.code != cpr::ErrorCode::OK) {
        out.error = "no answer from " + control_url_ + ": " + r.error.message;
        return out;
    }
    out.status = static_cast<int>(r.status_code);
    out.body = json::parse(r.text, nullptr, false);
    // When the error body is not a JSON object, the raw response text becomes the error.
    if (!out.ok()) out.error = out.body.is_object() ? Text(out.body, "Message") : r.text;
    return out;
}

Result Phone::ApproveSignin(const std::string &signin_id, const Approver &who) {
    if (server_) return FromResponse(identity_server::ApproveSignin(*server_, signin_id, who));
    // The id is URL-encoded because it becomes a path segment.
    return Post("/control/signins/" + cpr::util::urlEncode(signin_id) + "/approve", who.ToJson());
}

Result Phone::DeclineSignin(const std::string &signin_id, int code) {
    if (server_) return FromResponse(identity_server::DeclineSignin(*server_, signin_id, code));
    return Post("/control/signins/" + cpr::util::urlEncode(signin_id) + "/decline", {{"code", code}});
}

Result Phone::ApproveQr(const std::string &payload, const Approver &who) {
    auto p = ParseQrPayload(payload);
    // A payload that does not parse is refused with 400 without contacting the server.
    if (!p) return Refusal(400, "Not a sign-in QR code: " + payload);
    return ApproveSignin(p->signin_id, who);
}

Result Phone::DeclineQr(const std::string &payload, int code) {
    auto p = ParseQrPayload(payload);
    if (!p) return Refusal(400, "Not a sign-in QR code: " + payload);
    return DeclineSignin(p->signin_id, code);
}

Result Phone::ApprovePush(const Approver &who, std::chrono::milliseconds wait) {
    // The lambda captures by reference and rebuilds the request on every attempt, so each retry
    // asks the server afresh for the user's newest pending push.
    return RetryWhileMissing(wait, [&] {
        if (server_) return FromResponse(identity_server::ApprovePush(*server_, who));
        return Post("/control/pushes/approve", who.ToJson());
    });
}

Result Phone::DeclinePush(const std::string &user, int code, std::chrono::milliseconds wait) {
    return RetryWhileMissing(wait, [&] {
        if (server_) return FromResponse(identity_server::DeclinePush(*server_, user, code));
        return Post("/control/pushes/decline", {{"user", user}, {"code", code}});
    });
}

Result Phone::ApproveMfa(const Approver &who, std::chrono::milliseconds wait) {
    return RetryWhileMissing(wait, [&] {
        if (server_) return FromResponse(identity_server::ApproveMfa(*server_, who));
        return Post("/control/mfa/approve", who.ToJson());
    });
}

Result Phone::DeclineMfa(const std::string &user, int code, std::chrono::milliseconds wait) {
    return RetryWhileMissing(wait, [&] {
        if (server_) return FromResponse(identity_server::DeclineMfa(*server_, user, code));
        return Post("/control/mfa/decline", {{"user", user}, {"code", code}});
    });
}

Result Phone::ApproveUnlock(const std::string &device_id, int times) {
    if (server_) return FromResponse(identity_server::ApproveUnlock(*server_, device_id, times));
    return Post("/control/unlocks/" + cpr::util::urlEncode(device_id) + "/approve", {{"times", times}});
}

Result Phone::DeclineUnlock(const std::string &device_id, int times, int code) {
    if (server_) return FromResponse(identity_server::DeclineUnlock(*server_, device_id, times, code));
    return Post("/control/unlocks/" + cpr::util::urlEncode(device_id) + "/decline", {{"times", times}, {"code", code}});
}

Result Phone::LockDevice(const std::string &device_id, int times) {
    if (server_) return FromResponse(identity_server::RequestRemoteLock(*server_, device_id, times));
    return Post("/control/devices/" + cpr::util::urlEncode(device_id) + "/lock", {{"times", times}});
}

Result Phone::RequestApproval(const std::string &device_id, const std::string &session_id,
                              const std::string &session_action_id, int times) {
    if (server_)
        return FromResponse(identity_server::RequestApproval(*server_, device_id, session_id, session_action_id, times));
    return Post("/control/devices/" + cpr::util::urlEncode(device_id) + "/approval",
                {{"session_id", session_id}, {"session_action_id", session_action_id}, {"times", times}});
}

json Phone::State() {
    // In-process mode returns the server's state directly. Over HTTP, any transport error, any
    // non-200 status or a non-object body gives null.
    if (server_) return server_->State();
    cpr::Response r = cpr::Get(cpr::Url{control_url_ + "/control/state"}, cpr::Proxies{{"http", ""}, {"https", ""}},
                               cpr::Timeout{10000});
    if (r.error.code != cpr::ErrorCode::OK || r.status_code != 200) return nullptr;
    json j = json::parse(r.text, nullptr, false);
    return j.is_object() ? j : json();
}

Result Phone::OfflineCode(const OfflineQuery &q) {
    json state = State();
    // Status 0 makes Finish treat an unreadable state as no answer (exit 3), not as a refusal.
    if (!state.is_object()) return Result{0, nullptr, "cannot read the server's state"};

    // The user ids that count as this user.
    std::set<std::string> ids;
    // The ids that count as the user are the given user id, the name itself and every UserId
    // recorded under a user key equal to the name, ignoring case.
    if (!q.user_id.empty()) ids.insert(q.user_id);
    if (!q.user.empty()) {
        ids.insert(q.user);
        if (state["users"].is_object())
            for (const auto &[name, u] : state["users"].items())
                if (SameNoCase(name, q.user) && !Text(u, "UserId").empty()) ids.insert(Text(u, "UserId"));
    }
    // With no user criteria at all, devices are filtered only by the device id.
    const bool any_user = ids.empty();

    std::string device_id, user_id, secret;
    bool several = false;
    if (state["devices"].is_object()) {
        for (const auto &[id, d] : state["devices"].items()) {
            if (!q.device_id.empty() && !SameNoCase(id, q.device_id)) continue;
            if (!any_user && !ids.count(Text(d, "userId"))) continue;
            const std::string s = Text(d, "offlineSecret");
            if (s.empty()) continue;
            // A second, different secret marks several. Two devices sharing one secret do not, and
            // the last matching device is reported. For example, devices A and B that both hold
            // secret S give device B without a 409.
            if (!secret.empty() && s != secret) several = true;
            device_id = id;
            user_id = Text(d, "userId");
            secret = s;
        }
    }
    // This check comes after the scan, so with neither a user nor a device the call is refused
    // with 400 whatever the devices hold.
    if (any_user && q.device_id.empty()) return Refusal(400, "Name a user, a user id or a device.");
    // The check order means 404 (no secret found) wins over 409 (several secrets).
    if (secret.empty()) return Refusal(404, "No offline secret was issued for that user or device.");
    if (several) return Refusal(409, "The user has several devices with offline secrets; name one.");

    const int64_t now = q.time.value_or(MachineNowSeconds());
    const std::string code = TotpCode(secret, now, q.digits, q.period);
    // TotpCode returns empty when the secret does not decode or digits or period are out of range.
    if (code.empty()) return Refusal(400, "Cannot make a code with these digits and period from the secret.");
    // Step is the TOTP counter: a time of 59 with a period of 30 gives step 1. The answer goes
    // through Response::Ok so it has the same envelope as a server answer.
    return FromResponse(identity_server::Response::Ok(
        {{"Code", code}, {"UserDeviceId", device_id}, {"UserId", user_id}, {"Step", now / q.period}}));
}

}  // namespace phone
