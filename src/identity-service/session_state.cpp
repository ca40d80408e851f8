// Server session state and expiry.
#include "session_state.h"

#include <nlohmann/json.hpp>

#include "account_lookup.h"
#include "identity_constants.h"
#include "offline_vault.h"
#include "server_calls.h"
#include "settings_store.h"
#include "trace_log.h"
#include "url.h"

namespace {

using json = nlohmann::json;

// The expiry runs on the dispatcher thread, so it must not hold up later controls for long.
constexpr DWORD kStateTimeoutMs = 10000;
constexpr DWORD kExpiryTimeoutMs = 15000;

// The id passes through UrlEncodePathSegment before it becomes part of the path.
std::string SessionPath(const std::string &sessionId) { return "/v1.4/sessions/" + UrlEncodePathSegment(sessionId); }

bool UserKeyExists(const std::string &sid) {
    HKEY key = nullptr;
    // Reads the 64-bit registry view whatever the process's bitness.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, GetUserKeyPath(sid).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Status, transport error and body of a failed answer, as one log argument.
std::string Failure(const ServerAnswer &answer) {
    // For an oversize answer, the body is replaced by a message naming the limit; otherwise the
    // raw body is logged.
    if (answer.tooLarge)
        return "Response size exceeds maximum limit (max: " + std::to_string(kServiceMaxAnswerBytes) + " bytes)";
    return answer.body;
}

}  // namespace

// Sends PUT .../state with {"sessionId":id,"state":n}, plus stateMessage only when it is
// non-empty. Success needs a 200 that is not too large, a non-empty body and a JSON object whose
// boolean Success is true. Every outcome is only logged; the caller learns nothing.
void ChangeSessionState(const std::string &sessionId, unsigned state, const std::string &stateMessage) {
    LogMessage(W("ChangeSessionState: %S, State: %d"), sessionId.c_str(), static_cast<int>(state));
    if (sessionId.empty()) {
        LogMessage(W("ChangeSessionState: SessionId is empty. No need to change any state."));
        return;
    }
    try {
        json body{{"sessionId", sessionId}, {"state", state}};
        if (!stateMessage.empty()) body["stateMessage"] = stateMessage;
        ServerRequest request;
        request.method = "PUT";
        request.path = SessionPath(sessionId) + "/state";
        request.body = body.dump();
        request.timeoutMs = kStateTimeoutMs;
        const ServerAnswer answer = CallServer(request);
        // An oversize answer counts as a failure even with status 200.
        if (answer.status != 200 || answer.tooLarge) {
            LogMessage(W("ChangeSessionState: Invalid Status Code. Failed to change session for %S: HTTP %ld error=%d '%S' %S"),
                       sessionId.c_str(), answer.status, answer.errorCode, answer.errorMessage.c_str(),
                       Failure(answer).c_str());
            return;
        }
        if (answer.body.empty()) {
            LogMessage(W("ChangeSessionState: Empty response text"));
            return;
        }
        // json::parse throws on malformed text, and the exception is caught below.
        const json reply = json::parse(answer.body);
        if (reply.is_object() && reply.contains("Success") && reply["Success"].is_boolean() && reply["Success"].get<bool>()) {
            // A string message is logged as it is, and any other value as JSON text, e.g. 5 logs
            // as "5".
            if (reply.contains("Message") && !reply["Message"].is_null())
                LogMessage(W("ChangeSessionState: %S"), reply["Message"].is_string()
                                                             ? reply["Message"].get<std::string>().c_str()
                                                             : reply["Message"].dump().c_str());
            return;
        }
        LogMessage(W("ChangeSessionState: Invalid Success Message. Failed to expire session for %S, %S"),
                   sessionId.c_str(), answer.body.c_str());
    } catch (const json::parse_error &e) {
        LogMessage(W("ChangeSessionState: JSON parse error: %S"), e.what());
    } catch (const json::exception &e) {
        LogMessage(W("ChangeSessionState: JSON error: %S"), e.what());
    } catch (...) {
        LogMessage(W("ExpireTarnwickSession: Exception occurred"));
    }
}

// Order: SID from the account name, session id from the tile key, the waiting-expire mark (only
// when the tile key exists), the DELETE, and then both stores are cleared only after the server
// confirms. An early return leaves the registry as it was, apart from that mark.
void ExpireTarnwickSession(const WString &userName, const WString &domain) {
    try {
        const WString sidW = GetUserSid(userName, domain);
        if (sidW.empty()) {
            LogMessage(W("User SID is empty for %s"), userName.c_str());
            return;
        }
        const std::string sid = WideToUtf8(sidW);
        const std::string keyPath = std::string(kMfaTileClsid) + "\\" + sid;
        const std::string sessionId = GetCredentialProviderValue(keyPath, kValueSessionId);
        if (sessionId.empty()) {
            LogMessage(W("SessionId is empty for %s on Credential Registry for %S"), userName.c_str(), sid.c_str());
            return;
        }
        if (CredentialProviderKeyExists(kMfaTileClsid))
            SetCredentialProviderValue(keyPath, kValueSessionStatus, kSessionStatusWaitingExpire);
        LogMessage(W("ExpireTarnwickSession: User: %s, Domain: %s, SID: %S, SessionId: %S"), userName.c_str(),
                   domain.c_str(), sid.c_str(), sessionId.c_str());

        ServerRequest request;
        request.method = "DELETE";
        // For example, id abc gives "/v1.4/sessions/abc/expire?state=" followed by
        // kSessionStateExpired.
        request.path = SessionPath(sessionId) + "/expire?state=" + std::to_string(kSessionStateExpired);
        request.sessionId = sessionId;
        request.timeoutMs = kExpiryTimeoutMs;
        request.alwaysVerify = true;
        const ServerAnswer answer = CallServer(request);
        if (answer.status != 200 || answer.tooLarge) {
            LogMessage(W("ExpireTarnwickSession: Invalid Status Code. Failed to expire session for %s, %S"), userName.c_str(),
                       Failure(answer).c_str());
            return;
        }
        if (answer.body.empty()) {
            LogMessage(W("ExpireTarnwickSession: Empty response text"));
            return;
        }
        const json reply = json::parse(answer.body);
        if (!reply.is_object() || !reply.contains("Success") || !reply["Success"].is_boolean() ||
            !reply["Success"].get<bool>()) {
            LogMessage(W("ExpireTarnwickSession: Invalid Success Message. Failed to expire session for %s, %S"),
                       userName.c_str(), answer.body.c_str());
            return;
        }
        if (reply.contains("Message") && !reply["Message"].is_null())
            LogMessage(W("ExpireTarnwickSession: %S"), reply["Message"].is_string()
                                                          ? reply["Message"].get<std::string>().c_str()
                                                          : reply["Message"].dump().c_str());
        // Each store is cleared only if it still holds this id, so a newer session written in the
        // meantime is kept.
        ClearTarnwickCredentialSessionId(keyPath, sessionId, kReasonExpiredByLogoff);
        ClearTarnwickIdentitySessionId(sid, sessionId, kReasonExpiredByLogoff);
    } catch (const json::parse_error &e) {
        LogMessage(W("ExpireTarnwickSession: JSON parse error: %S"), e.what());
    } catch (const json::exception &e) {
        LogMessage(W("ExpireTarnwickSession: JSON error: %S"), e.what());
    } catch (...) {
        LogMessage(W("ExpireTarnwickSession: Exception occurred"));
    }
}

void ClearTarnwickCredentialSessionId(const std::string &keyPath, const std::string &sessionId, const std::string &reason) {
    // Compare-and-clear: the key must exist and hold exactly sessionId. Then the id is emptied and
    // the expired id, status and reason are recorded; a mismatch is only logged.
    if (!CredentialProviderKeyExists(keyPath)) {
        LogMessage(W("Credential Provider registry key does not exist for: %S"), keyPath.c_str());
        return;
    }
    const std::string current = GetCredentialProviderValue(keyPath, kValueSessionId);
    if (current != sessionId) {
        LogMessage(W("Current SessionId %S does not match for Credential Provider: %S SessionId %S"), current.c_str(),
                   keyPath.c_str(), sessionId.c_str());
        return;
    }
    SetCredentialProviderValue(keyPath, kValueSessionId, "");
    SetCredentialProviderValue(keyPath, kValueSessionExpiredId, sessionId);
    SetCredentialProviderValue(keyPath, kValueSessionStatus, kSessionStatusExpired);
    SetCredentialProviderValue(keyPath, kValueSessionStatusDetail, reason);
    LogMessage(W("ClearTarnwickCredentialSessionId: Credential Provider: %S, SessionId: %S, Reason: %S"), keyPath.c_str(),
               sessionId.c_str(), reason.c_str());
}

// Same compare-and-clear on the user's own key. A failed read or an empty stored id leaves it
// unchanged with a log line, while a different id returns silently.
void ClearTarnwickIdentitySessionId(const std::string &sid, const std::string &sessionId, const std::string &reason) {
    if (!UserKeyExists(sid)) {
        LogMessage(W("Identity registry key does not exist for SID: %S"), sid.c_str());
        return;
    }
    LPWSTR stored = nullptr;
    if (FAILED(GetUserValue(sid, kValueSessionIdW, &stored))) {
        LogMessage(W("Failed to get SessionId from Identity registry for SID: %S"), sid.c_str());
        return;
    }
    const std::string current = stored ? WideToUtf8(stored) : std::string();
    CoTaskMemFree(stored);
    if (current.empty()) {
        LogMessage(W("SessionId is null for Identity registry for SID: %S"), sid.c_str());
        return;
    }
    if (current != sessionId) return;
    SetUserValue(sid, kValueSessionId, "");
    SetUserValue(sid, kValueSessionExpiredId, sessionId);
    SetUserValue(sid, kValueSessionStatus, kSessionStatusExpired);
    SetUserValue(sid, kValueSessionStatusDetail, reason);
    LogMessage(W("ClearTarnwickIdentitySessionId: User SID: %S, SessionId: %S, Reason: %S"), sid.c_str(),
               sessionId.c_str(), reason.c_str());
}
