// The phone app stand-in: scans the QR code the tile shows, approves or declines sign-ins, pushes and remote
// unlocks on the identity server stand-in, and shows the user's offline TOTP code.
//
// It talks to the server either in-process (a Server object in the same program, for tests) or over the
// server's control API (a running identity-server program); both give the same answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "identity_server/mfa.h"
#include "identity_server/sessions.h"
#include "identity_server/signin.h"

namespace phone {

using identity_server::Approver;
using identity_server::kDeclinedCode;

inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// "tarnwick://passwordless/<id>?t=<tenant>&url=<base url>", nothing encoded; the url is what follows the first
// "&url=". nullopt when the text has another shape or no id.
struct QrPayload {
    std::string signin_id;
    std::string tenant;
    std::string base_url;
};
std::optional<QrPayload> ParseQrPayload(const std::string &text);

// The text of the last QR code the renderer stand-in drew on the machine ("image" calls of kind "qr" in
// $PAL_ROOT/standins/qr-renderer/rendered.jsonl); empty when there is none.
std::string LastRenderedQrPayload(const std::string &pal_root);

// Base32 (RFC 4648 alphabet; blanks, '-' and '=' ignored, lower case accepted); nullopt on any other character.
std::optional<std::string> DecodeBase32(const std::string &text);
// RFC 6238 TOTP with HMAC-SHA1 and T0 = 0, zero-padded to digits (6 to 8); empty when the secret does not
// decode or digits/period are out of range.
std::string TotpCode(const std::string &base32_secret, int64_t unix_seconds, int digits = 6, int period = 30);
// Seconds since 1970 from the machine's clock (pal's GetSystemTimeAsFileTime, which honours the clock offset).
int64_t MachineNowSeconds();

// What the server answered: status 0 and error set when no answer arrived.
struct Result {
    int status = 0;
    nlohmann::json body;  // the envelope
    std::string error;    // the transport error, or the envelope's Message when refused

    bool ok() const;
    nlohmann::json data() const;  // the envelope's Data (null when missing)
};

// Which offline secret to show: the devices registered for the user id (user_id, or the id recorded for the user
// name, or the name itself), optionally one device; time default MachineNowSeconds().
struct OfflineQuery {
    std::string user;
    std::string user_id;
    std::string device_id;
    std::optional<int64_t> time;
    int digits = 6;
    int period = 30;
};

class Phone {
public:
    explicit Phone(identity_server::Server &server);
    explicit Phone(std::string control_url);  // "http://127.0.0.1:<control port>"

    Result ApproveSignin(const std::string &signin_id, const Approver &who);
    Result DeclineSignin(const std::string &signin_id, int code = kDeclinedCode);
    // The same from the scanned payload (a payload that does not parse answers status 400).
    Result ApproveQr(const std::string &payload, const Approver &who);
    Result DeclineQr(const std::string &payload, int code = kDeclinedCode);

    // The user's newest pending push; waits up to `wait` for one to arrive.
    Result ApprovePush(const Approver &who, std::chrono::milliseconds wait = kDefaultWait);
    Result DeclinePush(const std::string &user, int code = kDeclinedCode, std::chrono::milliseconds wait = kDefaultWait);

    // The user's newest pending second factor (the page a browser shows); waits up to `wait` for one.
    Result ApproveMfa(const Approver &who, std::chrono::milliseconds wait = kDefaultWait);
    Result DeclineMfa(const std::string &user, int code = kDeclinedCode, std::chrono::milliseconds wait = kDefaultWait);

    // The device's next `times` unlock-status answers (0: until changed).
    Result ApproveUnlock(const std::string &device_id, int times = 1);
    Result DeclineUnlock(const std::string &device_id, int times = 1, int code = kDeclinedCode);

    // Remote lock and approval requests for the device, seen by the identity service in its next `times`
    // lock-status answers (approval: 0, until changed).
    Result LockDevice(const std::string &device_id, int times = 1);
    Result RequestApproval(const std::string &device_id, const std::string &session_id,
                           const std::string &session_action_id, int times = 0);

    // Data {"Code", "UserDeviceId", "UserId", "Step"}; 404 when no device of the user has an offline secret,
    // 409 when several have different ones and no device was named.
    Result OfflineCode(const OfflineQuery &query);

    // The server's state document (null when it cannot be read).
    nlohmann::json State();

private:
    Result Post(const std::string &path, const nlohmann::json &body);

    identity_server::Server *server_ = nullptr;
    std::string control_url_;
};

}  // namespace phone
