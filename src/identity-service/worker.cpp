// Worker loop and lock-status poll.
#include "worker.h"

#include <sddl.h>
#include <wtsapi32.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "account_lookup.h"
#include "identity_constants.h"
#include "service_host.h"
#include "session_actions.h"
#include "session_state.h"
#include "settings_store.h"
#include "tile_repair.h"
#include "trace_log.h"
#include "url.h"

namespace {

using json = nlohmann::json;

// The lock-status call gives up after 10 seconds and is then handled as an answer with no
// response.
constexpr DWORD kLockStatusTimeoutMs = 10000;
constexpr char kSessionManagementKey[] = "SessionManagement";
// At most 256 approval keys are remembered; once the 257th is added the oldest is dropped and
// could start a notifier again.
constexpr size_t kRememberedApprovals = 256;
// How many characters of a server body go into the authorization-failure log line.
constexpr int kBodyExcerpt = 512;

// Looks up without inserting, so an absent SID reads as 0 and leaves the map unchanged.
int Get(const std::map<std::string, int> &counts, const std::string &sid) {
    auto it = counts.find(sid);
    return it == counts.end() ? 0 : it->second;
}

// Counts one more failure and sets the skips that follow it; returns the failures that came before.
int CountFailure(std::map<std::string, int> &failures, std::map<std::string, int> &skips, const std::string &sid) {
    // Example: after two earlier failures, before is 2, failures becomes 3 and skips becomes
    // BackoffSkips(2) = 4 passes.
    const int before = Get(failures, sid);
    failures[sid] = before + 1;
    skips[sid] = BackoffSkips(before);
    return before;
}

// Empty when GetUserValue fails or yields no text; the buffer is released in both cases.
std::string UserValueText(const std::string &sid, LPCWSTR name) {
    LPWSTR value = nullptr;
    std::string text;
    if (SUCCEEDED(GetUserValue(sid, name, &value)) && value) text = WideToUtf8(value);
    CoTaskMemFree(value);
    return text;
}

// Only the exact, case-sensitive text "true" turns session management on.
bool SessionManagementEnabled() { return GetSettingValue("Enabled", kSessionManagementKey) == "true"; }

// The SID of the user signed in to the session, from the session's own token.
std::string SessionUserSid(DWORD sessionId, const WString &userName, const WString &domain) {
    HANDLE token = nullptr;
    std::string sid;
    if (WTSQueryUserToken(sessionId, &token)) {
        DWORD need = 0;
        // The first call, with no buffer, only asks for the size; a size of 0 means the token
        // could not be read, and the 1-byte buffer just keeps the vector non-empty.
        GetTokenInformation(token, TokenUser, nullptr, 0, &need);
        std::vector<BYTE> buffer(need ? need : 1);
        LPWSTR text = nullptr;
        if (need && GetTokenInformation(token, TokenUser, buffer.data(), need, &need) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
            sid = WideToUtf8(text);
            LocalFree(text);
        }
        CloseHandle(token);
    }
    // When the token gives no SID, for example when WTSQueryUserToken fails, the SID is looked up
    // from the account name and domain instead.
    if (sid.empty()) sid = WideToUtf8(GetUserSid(userName, domain));
    return sid;
}

// Code read as an integer: a floating-point number is truncated, a boolean is 0 or 1; another type throws.
INT64 IntegerCode(const json &code) {
    // Example: 19050.7 truncates to 19050; NaN or a value at or beyond the INT64 limits fails the
    // range test and becomes 0.
    if (code.is_number_float()) {
        const double v = std::trunc(code.get<double>());
        if (!(v > static_cast<double>(std::numeric_limits<INT64>::min()) &&
              v < static_cast<double>(std::numeric_limits<INT64>::max())))
            return 0;
        return static_cast<INT64>(v);
    }
    // Unsigned values are capped at 2^62 so the cast to INT64 cannot wrap to a negative number.
    if (code.is_number_unsigned()) return static_cast<INT64>(std::min<UINT64>(code.get<UINT64>(), INT64(1) << 62));
    return code.get<INT64>();
}

// Empty when the JSON is not an object, lacks the member or holds a non-string there.
std::string TextMember(const json &object, const char *name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// These five codes make the worker run the configured lock or logoff behavior.
bool IsSessionEndCode(INT64 code) {
    return code == 19000 || code == 19001 || code == 19002 || code == 19004 || code == 19005;
}
constexpr INT64 kApprovalRequestCode = 19050;

// True the first time for an approval request; later answers naming it again start nothing.
bool FirstNoticeOf(WorkerState &state, const std::string &key) {
    if (std::find(state.notifiedApprovals.begin(), state.notifiedApprovals.end(), key) != state.notifiedApprovals.end())
        return false;
    state.notifiedApprovals.push_back(key);
    if (state.notifiedApprovals.size() > kRememberedApprovals) state.notifiedApprovals.pop_front();
    return true;
}

// The answer's body, when the status steps let it through.
void ActOnAnswer(WorkerState &state, const ServerAnswer &answer, const PolledUser &user, const std::string &keyPath) {
    // A transport-level error ends the handling with only a log line, whatever body came back.
    if (answer.errorCode != 0) {
        LogMessage(W("Http Error: %d for %s"), static_cast<int>(answer.status), user.userName.c_str());
        return;
    }
    if (answer.body.empty()) {
        // An empty body is expected with 204; any other status with an empty body is logged.
        if (answer.status != 204) LogMessage(W("Empty response text from server (HTTP %ld)"), answer.status);
        return;
    }
    // A malformed body throws json::parse_error, which PollSession catches and logs.
    const json body = json::parse(answer.body);
    // Success true locks the session whatever Code the body also holds.
    if (body.is_object() && body.contains("Success") && body["Success"].is_boolean() && body["Success"].get<bool>()) {
        LogMessage(W("Trying to lock the Device"));
        if (LockUserSession(user.windowsSessionId, user.userName, user.domain)) LogMessage(W("Device is locked successfully."));
        else LogMessage(W("Device is not locked. Error is occured."));
        return;
    }
    if (body.is_object() && body.contains("Code")) {
        const INT64 code = IntegerCode(body["Code"]);
        if (IsSessionEndCode(code) || code == kApprovalRequestCode) {
            // With session management off, both the session-end codes and approval requests are
            // ignored.
            if (!SessionManagementEnabled()) return;
            std::string behavior = GetSettingValue("Behavior", kSessionManagementKey);
            // ASCII lowercasing, so "LogOff" or "LOGOFF" selects logoff below.
            for (char &c : behavior)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (code == kApprovalRequestCode) {
                const json data = body.contains("Data") ? body["Data"] : json();
                const std::string sessionId = TextMember(data, "SessionId");
                const std::string actionId = TextMember(data, "SessionActionId");
                if (sessionId.empty() || actionId.empty()) return;
                // Parts are joined with the 0x1F unit separator so different SID, session and
                // action ids cannot run together into the same key.
                if (!FirstNoticeOf(state, user.sid + '\x1F' + sessionId + '\x1F' + actionId)) return;
                LogMessage(W("Executing User Approval Session Id: %S, Session Action Id: %S"), sessionId.c_str(),
                           actionId.c_str());
                LaunchApprovalNotifier(sessionId, actionId, user.windowsSessionId);
                return;
            }
            LogMessage(W("Session Management is Enabled, User session is expired or invalid. Code: %d"), static_cast<int>(code));
            // The default only affects the log text, because every behavior other than "logoff"
            // locks.
            if (behavior.empty()) behavior = "LOCK";
            LogMessage(W("Session Behavior: %S"), behavior.c_str());
            const bool done = behavior == "logoff" ? LogOffUserSession(user.windowsSessionId, user.userName, user.domain)
                                                   : LockUserSession(user.windowsSessionId, user.userName, user.domain);
            if (done) {
                LogMessage(W("User Device is %S successfully by Session."), behavior.c_str());
                // The stored session is cleared only after the lock or logoff succeeded, in the
                // tile key and in the user's values.
                ClearTarnwickCredentialSessionId(keyPath, user.serverSessionId, kReasonSessionExpired);
                ClearTarnwickIdentitySessionId(user.sid, user.serverSessionId, kReasonSessionExpired);
            } else {
                LogMessage(W("User Device is not locked. Error is occured."));
            }
            return;
        }
    }
    // A body that matched nothing above reports its InternalMessage; a non-string message is
    // logged as serialized JSON.
    if (body.is_object() && body.contains("InternalMessage") && !body["InternalMessage"].is_null()) {
        const json &message = body["InternalMessage"];
        LogMessage(W("User Device is not locked. Error is occured. %S"),
                   message.is_string() ? message.get<std::string>().c_str() : message.dump().c_str());
    }
}

// The session steps from the user's values to the answer; returns having skipped or acted.
void PollSession(WorkerState &state, const WTS_SESSION_INFOW &session) {
    // Only active sessions are polled; disconnected or idle sessions are skipped each pass.
    if (session.State != WTSActive) return;
    LPWSTR userBuffer = nullptr, domainBuffer = nullptr;
    DWORD bytes = 0;
    const bool userOk =
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session.SessionId, WTSUserName, &userBuffer, &bytes) != FALSE;
    // The domain is only asked for when the user name query succeeded.
    const bool domainOk = userOk && WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session.SessionId,
                                                                WTSDomainName, &domainBuffer, &bytes) != FALSE;
    PolledUser user;
    user.windowsSessionId = session.SessionId;
    if (userBuffer) user.userName = userBuffer;
    if (domainBuffer) user.domain = domainBuffer;
    // The names are copied into user before the WTS buffers are freed.
    if (userBuffer) WTSFreeMemory(userBuffer);
    if (domainBuffer) WTSFreeMemory(domainBuffer);
    if (!userOk || !domainOk || !userBuffer) return;
    if (user.userName.empty()) {
        LogMessage(W("User is empty"));
        return;
    }

    try {
        user.sid = SessionUserSid(session.SessionId, user.userName, user.domain);
        if (user.sid.empty()) return;
        const std::string keyPath = std::string(kMfaTileClsid) + "\\" + user.sid;

        // tileKeyUser marks a device id found only in the MFA tile's key; such a user needs
        // session management enabled and has its device state read from that key.
        bool tileKeyUser = false;
        user.userDeviceId = UserValueText(user.sid, kValueUserDeviceIdW);
        if (user.userDeviceId.empty()) {
            user.userDeviceId = GetCredentialProviderValue(keyPath, kValueUserDeviceId);
            tileKeyUser = true;
        }
        if (user.userDeviceId.empty()) return;

        // operator[] inserts 0 for a new SID; while skips remain after a missing session id, one
        // is used up and the pass skips this user.
        if (int &skips = state.sessionIdSkips[user.sid]; skips >= 1) {
            --skips;
            return;
        }
        // The tile key is read first; an id found only in the user's values is copied into the
        // tile key so both agree.
        user.serverSessionId = GetCredentialProviderValue(keyPath, kValueSessionId);
        if (user.serverSessionId.empty()) {
            LogMessage(W("Session Id not found in Credential Provider registry for %s. Falling back to Identity registry."),
                       user.userName.c_str());
            user.serverSessionId = UserValueText(user.sid, kValueSessionIdW);
            if (!user.serverSessionId.empty()) {
                LogMessage(W("Session Id found in Identity registry for %s — syncing to CP registry."), user.userName.c_str());
                SetCredentialProviderValue(keyPath, kValueSessionId, user.serverSessionId);
            } else {
                LogMessage(W("Session Id not found in Identity registry for %s either — skipping unlock check."),
                           user.userName.c_str());
            }
        }
        if (user.serverSessionId.empty()) {
            // A missing session id backs off: the first miss skips 1 pass, the second 2, the third
            // 4, up to 64.
            CountFailure(state.sessionIdMisses, state.sessionIdSkips, user.sid);
            return;
        }
        // Finding the session id ends the miss streak and its skips.
        state.sessionIdMisses.erase(user.sid);
        state.sessionIdSkips.erase(user.sid);

        if (tileKeyUser && !SessionManagementEnabled()) return;
        const std::string deviceState =
            tileKeyUser ? GetCredentialProviderValue(keyPath, kValueDeviceState) : UserValueText(user.sid, kValueDeviceStateW);
        // A locked device, or one with no recorded state, is not polled.
        if (deviceState.empty() || deviceState == kDeviceStateLocked) return;

        // The same pattern as above for server failures; the zero entry operator[] may insert is
        // removed just below.
        if (int &skips = state.pollSkips[user.sid]; skips > 0) {
            --skips;
            return;
        }
        state.pollSkips.erase(user.sid);

        ServerRequest request;
        // The device id is URL-encoded as one path segment, so characters such as '/' cannot
        // change the route.
        request.path = "/v1.4/user-devices/" + UrlEncodePathSegment(user.userDeviceId) + "/lock-status";
        request.sessionId = user.serverSessionId;
        request.timeoutMs = kLockStatusTimeoutMs;
        const ServerAnswer answer = CallServer(request);
        LogMessage(W("lock-status response for %s: HTTP %ld %S"), user.userName.c_str(), answer.status, answer.reason.c_str());
        // A status of 0 means no response; after this log line it continues through the steps
        // below like any other status.
        if (answer.status == 0)
            LogMessage(W("lock-status: no response (network error or timeout) for user %s deviceId=%S"),
                       user.userName.c_str(), user.userDeviceId.c_str());

        // Example: a third 5xx in a row skips the user for 4 passes, which at 3 seconds a pass is
        // about 12 seconds.
        if (answer.status >= 500) {
            CountFailure(state.pollFailures, state.pollSkips, user.sid);
            LogMessage(W("lock-status HTTP %ld for %s — backend error, backing off for %d tick(s)."), answer.status,
                       user.userName.c_str(), state.pollSkips[user.sid]);
            return;
        }
        // Authorization rejections back off like 5xx, but only the first of a streak is logged and
        // the stored session id is kept.
        if (answer.status == 401 || answer.status == 403 || IsAppKeyRejection(answer)) {
            if (CountFailure(state.pollFailures, state.pollSkips, user.sid) == 0)
                LogMessage(W("lock-status HTTP %ld for %s — application key not authorized, backing off until it succeeds (session kept). Server: %S"),
                           answer.status, user.userName.c_str(), answer.body.substr(0, kBodyExcerpt).c_str());
            return;
        }
        // Recovery is logged only for a 2xx status; any status reaching this point, 400 and 0
        // included, ends the failure streak.
        if (state.pollFailures.count(user.sid) && answer.status >= 200 && answer.status <= 299)
            LogMessage(W("lock-status for %s recovered after %d failed attempt(s): HTTP %ld"), user.userName.c_str(),
                       state.pollFailures[user.sid], answer.status);
        state.pollFailures.erase(user.sid);
        state.pollSkips.erase(user.sid);
        // A 400 means the server rejected the session, so it is cleared in both places, but only
        // while they still hold this id.
        if (answer.status == 400) {
            LogMessage(W("lock-status HTTP 400 for %s — session rejected by server, clearing stale session."),
                       user.userName.c_str());
            ClearTarnwickCredentialSessionId(keyPath, user.serverSessionId, kReasonRejectedByServer);
            ClearTarnwickIdentitySessionId(user.sid, user.serverSessionId, kReasonRejectedByServer);
            return;
        }
        // An answer the transport refused as too large carries no body to act on.
        if (answer.tooLarge) {
            LogMessage(W("Response size exceeds maximum limit: %zu bytes (max: %d bytes). URL: %S"),
                       answer.refusedBytes, static_cast<int>(kServiceMaxAnswerBytes), answer.url.c_str());
            return;
        }
        // A hook returning false stops here, before the body is parsed.
        if (!GetWorkerHooks().followAnnouncedUpdates(state.updates, answer, user)) return;
        // JSON errors are caught here so they are logged as answer problems; any other exception
        // reaches the handlers below.
        try {
            ActOnAnswer(state, answer, user, keyPath);
        } catch (const json::parse_error &e) {
            LogMessage(W("JSON parse error in device state response: %S"), e.what());
        } catch (const json::exception &e) {
            LogMessage(W("JSON error in device state response: %S"), e.what());
        }
    } catch (const std::exception &e) {
        // Any other failure is logged with a stack trace and ends only this session's poll; the
        // pass continues with the next session.
        const WString text = W("Exception: ") + Utf8ToWide(e.what()) + W("\n") + FormatStackTrace();
        LogMessage(W("%s"), text.c_str());
    } catch (...) {
        const WString text = W("Unexpected Exception in Remote Lock Polling request.\n") + FormatStackTrace();
        LogMessage(W("%s"), text.c_str());
    }
}

}  // namespace

// Example: 0 earlier failures give 1 skip, 1 give 2, 6 or more give 64.
int BackoffSkips(int failuresBefore) { return 1 << std::min(failuresBefore, 6); }

void StartWorker(WorkerState &state) {
    LogMessage(W("-> Starting Remote Lock Thread"));
    WorkerHooks &hooks = GetWorkerHooks();
    // The refresh time is recorded only when the start-up fetch succeeded; 0 otherwise.
    state.updates.lastLanguageRefresh = hooks.fetchLanguagePackage() ? GetTickCount64() : 0;
    hooks.fetchBrandingWatermark();
    hooks.removeLegacyOfflineAuditFiles();
    std::random_device device;
    // Seeded once per run from std::random_device.
    state.updates.random.seed(device());
}

void RunWorkerPass(WorkerState &state) {
    if (!state.firstPassStarted) {
        LogMessage(W("First tour is started."));
        state.firstPassStarted = true;
    }
    // The counter runs 0 to 9, so the audit drain happens on every tenth pass; without a base URL
    // the drain is skipped but the counter still resets.
    if (state.passCounter + 1 < 10) {
        ++state.passCounter;
    } else {
        if (!GetServiceValues().baseUrl.empty()) GetWorkerHooks().drainAuditQueue();
        state.passCounter = 0;
    }
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    try {
        // The repair runs at the start of every pass, even when no session is found afterwards.
        RepairProviderRegistrations();
        if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
            LogMessage(W("WTSEnumerateSessions failed"));
            return;
        }
        if (count == 0) {
            // "Session not found" is logged once per run of empty enumerations and again only
            // after sessions have been seen.
            if (!state.noSessionLogged) LogMessage(W("Session not found"));
            state.noSessionLogged = true;
            WTSFreeMemory(sessions);
            return;
        }
        state.noSessionLogged = false;
        for (DWORD i = 0; i < count; ++i) PollSession(state, sessions[i]);
    } catch (...) {
        LogMessage(W("Unexpected Exception in Remote Lock Polling request."));
    }
    // The session list is freed here on the normal path and after an exception.
    if (sessions) WTSFreeMemory(sessions);
    if (!state.firstPassCompleted) {
        LogMessage(W("First tour is completed."));
        state.firstPassCompleted = true;
    }
}

DWORD RunRemoteLockLoop(HANDLE stopEvent, DWORD intervalMs) {
    WorkerState state;
    StartWorker(state);
    while (WaitForSingleObject(stopEvent, intervalMs) == WAIT_TIMEOUT) RunWorkerPass(state);
    LogMessage(W("<- End Remote Lock Polling request"));
    return 0;
}

// Passes run every kWorkerIntervalMs, 3000 ms.
DWORD WINAPI RemoteLockThread(LPVOID) { return RunRemoteLockLoop(ServiceStopEvent(), kWorkerIntervalMs); }
