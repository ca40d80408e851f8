// The second factor and the self-service portal on the identity server stand-in: the pages a browser shows.
//
// Second factor (the MFA tile)
//   POST /api/v1.3/mfa                    body {userName, callbackUrl, ...}: starts a request for the user and answers
//                                         Data {RedirectUrl: "<base>/mfa/page/<id>", UserAuthRequestId: <id>}; the
//                                         body is kept as the request record's "request" (and in the request log)
//   POST /api/v1.4/sessions/{id}/expire   no body: the server session ends (state["sessions"][id]["expired"] true,
//                                         "expired_by": "POST"); 200 Success true
//   GET  /mfa/page/{id}                   the page the browser shows: while the phone has not decided, a waiting
//                                         page that reloads itself (meta refresh every state["mfa"]["refresh_seconds"],
//                                         default 1); approved: 302 to /mfa/localhost_success?id=<id>; declined: a
//                                         page without a way on; unknown: 404
//   GET  /mfa/localhost_success           the success page
//   GET  /api/v1.3/signin/{id}            the approval check, as for a QR sign-in (routes_signin.cpp)
//   A request is a sign-in record with "kind": "mfa" (state["signins"][id]), so the phone's sign-in approval
//   and decline apply to it too.
//
// Self-service portal
//   GET  /boarding?source=wcp             the portal page; with state["portal"]["done"]: true a 302 to
//                                         /portal/localhost_success
//   GET  /portal/localhost_success        the portal's last page
//
// How a test scripts the MFA start and validation answers (state["mfa"], read on every request):
//   "user_not_found": true | "text"   Success false, Code 30, Message "User not found." (or the text given)
//   "session_limit": true | {"user_id": true (the user's server id, default) | false (no Data) | "id",
//                           "message": default "ERROR_SESSION_LIMIT: the user has too many active sessions.",
//                           "status": default 200}        Success false, Code 429, Data {UserId}
//   "start_patch": {...}       an RFC 7386 merge patch on every MFA start answer's JSON (wrong JSON types:
//                              {"Message": 5}, {"Data": {"RedirectUrl": 7}}, {"Success": "true"}; null removes)
//   "validation_patch": {...}  the same on every validation answer of a second factor (GET /api/v1.3/signin/{id}),
//                              e.g. {"Data": {"Session": {"SessionId": 12}}} or {"Data": {"UserId": null}}
// Statuses, bodies that are not JSON, oversized answers (oversize_bytes 5242881), delays and dropped connections
// come from the server's fault API, per request with ScriptAnswers (POST /control/scripts) or until cleared with
// AddFault; the registration's answer has its own switches (devices.h).
//
// Control API (the phone):
//   POST /control/mfa/approve   {"user", "user_id"?, "session_id"?}   the user's newest pending second factor
//   POST /control/mfa/decline   {"user", "code"?, "message"?}
#pragma once

#include <string>

#include "identity_server/server.h"
#include "identity_server/signin.h"

namespace identity_server {

inline constexpr char kMfaStartPath[] = "/api/v1.3/mfa";
inline constexpr char kMfaPagePath[] = "/mfa/page/{id}";
inline constexpr char kPortalPath[] = "/boarding";
inline constexpr char kMfaSessionExpirePath[] = "/api/v1.4/sessions/{id}/expire";
inline constexpr int kUserNotFoundCode = 30;
inline constexpr int kSessionLimitCode = 429;

void AddMfaRoutes(Server &server);

Response ApproveMfa(Server &server, const Approver &who);
Response DeclineMfa(Server &server, const std::string &user, int code = kDeclinedCode, const std::string &message = "");

}  // namespace identity_server
