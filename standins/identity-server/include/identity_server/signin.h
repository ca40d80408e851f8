// QR sign-in, push sign-in and remote unlock on the identity server stand-in, and the phone app's side of them.
//
// QR sign-in
//   POST /api/v1.3/signin?nonce=N        body {"data":{"DeviceId":..}?,"type":90}; answers Data.AuthToken, the id
//   GET  /api/v1.3/signin/{id}           pending: 400 (or 404) {"Success":false,"Code":3,..};
//                                        approved: 200 Data {UserName, UserId, Session:{SessionId}} with a protected
//                                        message id carrying the sign-in's nonce under the application secret;
//                                        declined: 200 Success false with the phone's code; unknown or gone: 409
//   state["signins"][id] = {"nonce","created","deviceId","status":"pending"|"approved"|"declined","user","userId",
//                           "sessionId","code","message","polls", optional switches "pending_status","gone"}
//   state["signin"] = {"pending_status":400|404, "pending_code_float":bool (Code 3.0), "gone":bool}  (optional)
//
// Push sign-in
//   GET  /api/v1.3/mfa/options/by-username/{user}[?source=domain]  Data: [{"Name","Id"}] of the user
//   POST /api/v1.3/mfa/request/{authenticator id}                  sends a push: Success false, Code 499,
//                                                                  Data {"UsageId"}
//   POST /api/v1.3/mfa/request/{authenticator id}/{usage id}       pending (the same 499 answer), declined
//                                                                  (Success false, the phone's Code and Message) or
//                                                                  approved (Data {UserId, SessionId, UserName})
//   state["users"][name] = {"UserId", "Authenticators":[{"Name":"Mobile","Id":..}]}: made on first use (one
//                          "Mobile" authenticator); names compared without case; tests may replace the list
//   state["pushes"][usage id] = {"seq","authenticatorId","authenticator","user","userId","status","code","message",
//                                "sessionId","device" (the request body),"polls"}
//   Oversized or malformed answers come from the server's fault API (e.g. oversize_bytes on the request path).
//
// Remote unlock
//   GET /api/v1.4/user-devices/{user device id}/unlock-status?nonce=N   (device ids compared without case; the
//       "TarnWick-SessionId" header must name the device's session, without case, when it has one: else 401)
//       nothing approved: 204, empty body; approved: 200 Success true with a protected message id of N under the
//       device secret issued at registration; declined: 200 Success false with the phone's code; unknown: 404
//   state["devices"][id]["unlock"] = {"status":"approved"|"declined","times":n (0: until changed),"code"}
//
// Control API (the phone): every answer is the envelope; 404 when the sign-in, push or device is unknown.
//   POST /control/signins/{id}/approve    {"user", "user_id"?, "session_id"?}   400 when already approved or
//   POST /control/signins/{id}/decline    {"code"?, "message"?}                 declined
//   POST /control/pushes/approve          {"user", "user_id"?, "session_id"?}   the user's newest pending push
//   POST /control/pushes/decline          {"user", "code"?, "message"?}
//   POST /control/unlocks/{device}/approve  {"times"?}
//   POST /control/unlocks/{device}/decline  {"times"?, "code"?}
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "identity_server/server.h"

namespace identity_server {

inline constexpr char kSigninPath[] = "/api/v1.3/signin";
inline constexpr char kMfaOptionsPath[] = "/api/v1.3/mfa/options/by-username/{user}";
inline constexpr char kMfaRequestPath[] = "/api/v1.3/mfa/request/{id}";
inline constexpr char kMfaPollPath[] = "/api/v1.3/mfa/request/{id}/{usage}";
inline constexpr char kUnlockStatusPath[] = "/api/v1.4/user-devices/{id}/unlock-status";

inline constexpr int kSigninPendingCode = 3;
inline constexpr int kPushPendingCode = 499;
inline constexpr int kDeclinedCode = 10118;  // what the phone answers when its user says no

// Who approves on the phone. user_id: default the user's recorded id (a new one the first time);
// session_id: default a new server session; an empty text is sent as it is.
struct Approver {
    std::string user;
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;

    nlohmann::json ToJson() const;
    // {"user", "user_id"?, "session_id"?}; throws std::invalid_argument without a user.
    static Approver FromJson(const nlohmann::json &j);
};

void AddSigninRoutes(Server &server);
void AddPushRoutes(Server &server);
void AddUnlockRoutes(Server &server);
// All three, with their control routes.
void AddPhoneRoutes(Server &server);

// The phone's actions, answered as the control API answers them (200 Ok with the record's data, 404 Fail when
// there is nothing to act on, 400 Fail on bad input and for a sign-in that is no longer pending).
Response ApproveSignin(Server &server, const std::string &signin_id, const Approver &who);
Response DeclineSignin(Server &server, const std::string &signin_id, int code = kDeclinedCode,
                       const std::string &message = "");
Response ApprovePush(Server &server, const Approver &who);
Response DeclinePush(Server &server, const std::string &user, int code = kDeclinedCode,
                     const std::string &message = "");
// The next `times` unlock-status answers for the device (0: all until changed).
Response ApproveUnlock(Server &server, const std::string &device_id, int times = 1);
Response DeclineUnlock(Server &server, const std::string &device_id, int times = 1, int code = kDeclinedCode);

}  // namespace identity_server
