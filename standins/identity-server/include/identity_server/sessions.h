// What the identity service asks the identity server stand-in: the lock status of a user's device (where the
// phone's remote lock, approval requests and ended sessions show), server session states and expiry, device
// policies and the API's ping; and scripted answer sequences for any route.
//
//   GET    /api/v1.4/user-devices/{id}/lock-status   "Tarnwick-SessionId" must name the device's session (without
//          case) when the device has one, else 400. In this order: a remote lock pending: 200 Success true; an
//          approval request pending: 200 Success false, Code 19050, Data {SessionId, SessionActionId}; the session
//          ended: 200 Success false with its code (19000-19005); otherwise 204 and no body. Unknown device: 404.
//          Every answer carries the headers of state["announce"] ({name: value}).
//   PUT    /api/v1.4/sessions/{id}/state              body {"sessionId": id, "state": n, "stateMessage"?}; 400 when
//          the body is not that; the state is recorded
//   DELETE /api/v1.4/sessions/{id}/expire?state=60    "Tarnwick-SessionId" must be the id (else 400), state=60
//          (else 400); the session is recorded as expired
//   GET    /api/v1.4/policies/{id}                    Data = state["policies"][id]; 404 when unknown
//   GET    /api/ping                                  200 {"IsHealthy": true}
//
//   state["devices"][id]["lock"]      = {"times": n}                                 (0: until changed)
//   state["devices"][id]["approval"]  = {"SessionId", "SessionActionId", "times"}
//   state["devices"][id]["ended"]     = {"code": 19001, "times"}
//   state["sessions"][id] = {"states": [{"state", "stateMessage"?}, ...], "state": last, "expired": bool}
//
// Control API (the phone and tests):
//   POST /control/devices/{id}/lock       {"times"?}
//   POST /control/devices/{id}/approval   {"session_id", "session_action_id", "times"?}
//   POST /control/devices/{id}/end        {"code"?, "times"?}
//   POST /control/scripts                 {"method", "path", "answers": [fault, ...]}: the next requests to the
//                                         path get these answers in order, one each (Fault::FromJson, times 1)
#pragma once

#include <string>
#include <vector>

#include "identity_server/server.h"

namespace identity_server {

inline constexpr char kLockStatusPath[] = "/api/v1.4/user-devices/{id}/lock-status";
inline constexpr char kSessionStatePath[] = "/api/v1.4/sessions/{id}/state";
inline constexpr char kSessionExpirePath[] = "/api/v1.4/sessions/{id}/expire";
inline constexpr char kPolicyPath[] = "/api/v1.4/policies/{id}";
inline constexpr int kApprovalRequestCode = 19050;
inline constexpr int kSessionExpiredCode = 19001;

void AddSessionRoutes(Server &server);

// The phone's side: the next `times` lock-status answers of the device (0: until changed) ask for a lock, ask
// for an approval, or say the session ended. 404 Fail for an unknown device.
Response RequestRemoteLock(Server &server, const std::string &device_id, int times = 1);
Response RequestApproval(Server &server, const std::string &device_id, const std::string &session_id,
                         const std::string &session_action_id, int times = 0);
Response EndDeviceSession(Server &server, const std::string &device_id, int code = kSessionExpiredCode, int times = 0);

// The next requests of method to path (a path or pattern, as a fault's) get these answers in order, one each.
void ScriptAnswers(Server &server, const std::string &method, const std::string &path, std::vector<Fault> answers);

}  // namespace identity_server
