// The user's server session kept in step with Windows: state reports, the expiry at a Windows logoff, and
// clearing a stored session id that the server rejected or expired.
#pragma once

#include <string>

#include "wide_string.h"

// SessionStateCode: what the server is told.
inline constexpr unsigned kSessionStateUnlocked = 20;  // Windows logon or unlock
inline constexpr unsigned kSessionStateLocked = 50;    // Windows lock
inline constexpr unsigned kSessionStateExpired = 60;   // expired by a Windows logoff

inline constexpr char kSessionStatusWaitingExpire[] = "WAITING_EXPIRE";
inline constexpr char kReasonExpiredByLogoff[] = "Expired by Windows Log Off.";
inline constexpr char kReasonRejectedByServer[] = "lock-status HTTP 400: session rejected by server.";
inline constexpr char kReasonSessionExpired[] = "Session is expired.";

// PUT <base>/v1.4/sessions/<id>/state; an empty session id sends nothing.
void ChangeSessionState(const std::string &sessionId, unsigned state, const std::string &stateMessage);

// Marks the user's session (in the MFA tile's per-user key) as waiting to expire, expires it on the server
// and clears it in both places when the server confirms.
void ExpireTarnwickSession(const WString &userName, const WString &domain);

// Clear the stored session in the MFA tile's per-user key (keyPath = tile class id + "\" + SID) or in the
// user's values, only while it still holds sessionId.
void ClearTarnwickCredentialSessionId(const std::string &keyPath, const std::string &sessionId, const std::string &reason);
void ClearTarnwickIdentitySessionId(const std::string &sid, const std::string &sessionId, const std::string &reason);
