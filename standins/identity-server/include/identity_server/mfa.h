// The second factor and the self-service portal on the identity server stand-in: the pages a browser shows.
//
// Second factor
//   POST /api/v1.3/mfa                    body {userName, callbackUrl, ...}: starts a request for the user and answers
//                                         Data {RedirectUrl: "<base>/mfa/page/<id>", UserAuthRequestId: <id>};
//                                         state["mfa"]["user_not_found"]: true answers Code 30 "User not found."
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

void AddMfaRoutes(Server &server);

Response ApproveMfa(Server &server, const Approver &who);
Response DeclineMfa(Server &server, const std::string &user, int code = kDeclinedCode, const std::string &message = "");

}  // namespace identity_server
