// Session events: the device state the tiles read, the server session's state, and the active-user list.
#include "session_events.h"

#include <winsvc.h>
#include <wtsapi32.h>

#include "default_tile.h"
#include "account_lookup.h"
#include "identity_constants.h"
#include "service_host.h"
#include "session_state.h"
#include "settings_store.h"
#include "trace_log.h"

namespace {

// Events without a case here, such as WTS_SESSION_TERMINATE and WTS_CONSOLE_DISCONNECT, are logged
// as WTS_SESSION_UNKNOWN.
const WCHAR *EventName(DWORD eventType) {
    switch (eventType) {
    case WTS_CONSOLE_CONNECT: return W("WTS_CONSOLE_CONNECT");
    case WTS_REMOTE_CONNECT: return W("WTS_REMOTE_CONNECT");
    case WTS_SESSION_LOGON: return W("WTS_SESSION_LOGON");
    case WTS_SESSION_LOGOFF: return W("WTS_SESSION_LOGOFF");
    case WTS_SESSION_LOCK: return W("WTS_SESSION_LOCK");
    case WTS_SESSION_UNLOCK: return W("WTS_SESSION_UNLOCK");
    case WTS_SESSION_REMOTE_CONTROL: return W("WTS_SESSION_REMOTE_CONTROL");
    default: return W("WTS_SESSION_UNKNOWN");
    }
}

// "<tile CLSID>\<SID>", the same form ExpireTarnwickSession builds for the same key.
std::string MfaKeyPath(const WString &sid) { return std::string(kMfaTileClsid) + "\\" + WideToUtf8(sid); }

// Writes the device state where the tiles read it: the MFA tile's per-user key (only when that tile is
// installed) and the user's values.
void RecordDeviceState(const WString &sid, const char *state) {
    if (CredentialProviderKeyExists(kMfaTileClsid)) SetCredentialProviderValue(MfaKeyPath(sid), kValueDeviceState, state);
    // The user's value is written whether or not the tile key exists.
    SetUserValue(WideToUtf8(sid), kValueDeviceState, state);
}

WString QuerySessionText(DWORD sessionId, WTS_INFO_CLASS what, bool *ok) {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    *ok = WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, what, &buffer, &bytes) != FALSE;
    WString text = *ok && buffer ? WString(buffer) : WString();
    if (buffer) WTSFreeMemory(buffer);
    return text;
}

WString UserValueOrEmpty(const WString &sid, LPCWSTR name) {
    LPWSTR value = nullptr;
    WString text;
    // Empty when the value is missing or cannot be read; CoTaskMemFree accepts null.
    if (SUCCEEDED(GetUserValue(WideToUtf8(sid), name, &value)) && value) text = value;
    CoTaskMemFree(value);
    return text;
}

}  // namespace

ActiveUserMap &ActiveUsers() {
    // Made on first use and kept for the life of the process.
    static ActiveUserMap users;
    return users;
}

void UpdateActiveUsers() {
    LogMessage(W("-> UpdateActiveUsers: Entry"));
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        LogMessage(W("WTSEnumerateSessions failed: %d (Sessions not found.)"), static_cast<int>(GetLastError()));
        return;
    }
    // Entries are added or overwritten by session id. Sessions Windows no longer lists are not
    // removed here; only a logoff in HandleSessionChange erases an entry.
    for (DWORD i = 0; i < count; ++i) {
        const DWORD id = sessions[i].SessionId;
        bool userOk = false, domainOk = false;
        WString user = QuerySessionText(id, WTSUserName, &userOk);
        // The domain is queried only after the user name was read; either failure skips the
        // session.
        WString domain = userOk ? QuerySessionText(id, WTSDomainName, &domainOk) : WString();
        if (!userOk || !domainOk) {
            LogMessage(W("WTSQuerySessionInformation failed for session %d: %d"), static_cast<int>(id),
                       static_cast<int>(GetLastError()));
            continue;
        }
        ActiveUser record;
        record.sessionId = id;
        record.userName = user;
        record.domain = domain;
        record.connectState = static_cast<DWORD>(sessions[i].State);
        LogMessage(W("Session %d: User: %s, Domain: %s, State: %d"), static_cast<int>(id), user.c_str(), domain.c_str(),
                   static_cast<int>(record.connectState));
        record.sid = GetUserSid(user, domain);
        // A session whose user cannot be turned into a SID gets no entry, and any entry it had
        // stays unchanged.
        if (record.sid.empty()) {
            LogMessage(W("Session %d: User SID is empty for %s\\%s"), static_cast<int>(id), domain.c_str(), user.c_str());
            continue;
        }
        const std::string keyPath = MfaKeyPath(record.sid);
        // The user's own device id (the tile key's DeviceId is the machine's).
        record.userDeviceId = Utf8ToWide(GetCredentialProviderValue(keyPath, kValueUserDeviceId));
        if (record.userDeviceId.empty()) record.userDeviceId = UserValueOrEmpty(record.sid, kValueUserDeviceIdW);
        record.serverSessionId = Utf8ToWide(GetCredentialProviderValue(keyPath, kValueSessionId));
        if (record.serverSessionId.empty()) record.serverSessionId = UserValueOrEmpty(record.sid, kValueSessionIdW);
        ActiveUsers()[id] = record;
        LogMessage(W("Session %d: User: %s, Domain: %s, SID: %s, DeviceId: %s, SessionId: %s, State: %d"),
                   static_cast<int>(id), user.c_str(), domain.c_str(), record.sid.c_str(), record.userDeviceId.c_str(),
                   record.serverSessionId.c_str(), static_cast<int>(record.connectState));
    }
    WTSFreeMemory(sessions);
    LogMessage(W("<-- UpdateActiveUsers: Exit"));
}

void HandleSessionChange(DWORD eventType, DWORD sessionId) {
    const WCHAR *name = EventName(eventType);
    LogMessage(W("-> ::: SERVICE_CONTROL_SESSIONCHANGE: [%d] %s"), static_cast<int>(eventType), name);
    ActiveUserMap &users = ActiveUsers();
    const bool sessionEnds = eventType == WTS_SESSION_LOGOFF || eventType == WTS_SESSION_TERMINATE;

    bool haveLogoffRecord = false;
    ActiveUser logoffRecord;
    if (sessionEnds) {
        LogMessage(W("Logoff Event for SessionId: %d"), static_cast<int>(sessionId));
        auto known = users.find(sessionId);
        if (known != users.end()) {
            // Copied before UpdateActiveUsers, which may overwrite the entry with what Windows
            // lists for the session at the moment it ends.
            logoffRecord = known->second;
            haveLogoffRecord = true;
            LogMessage(W("Has logoff session info for: %s"), logoffRecord.userName.c_str());
        } else {
            LogMessage(W("There is no logoff session info!"));
        }
    }
    UpdateActiveUsers();
    ApplyDefaultProvider();
    auto found = users.find(sessionId);
    if (sessionEnds) {
        // Both logoff cases are covered. A session first seen in the refresh uses that fresh
        // record. A known session no longer listed is put back from the saved record, so the steps
        // below can find it and the erase can remove it.
        if (found != users.end() && !haveLogoffRecord) {
            // A logoff of a session first seen now (the service started after the user signed in): the
            // session is still listed, so its refreshed record stands for it.
            logoffRecord = found->second;
            haveLogoffRecord = true;
        } else if (found == users.end() && haveLogoffRecord) {
            found = users.emplace(sessionId, logoffRecord).first;
        }
    }
    if (found == users.end()) {
        LogMessage(W("No active user found for session ID: %d"), static_cast<int>(sessionId));
        return;
    }
    // A copy, because the map may change while the steps below run.
    const ActiveUser record = found->second;
    LogMessage(W("Session Activity for SessionId: %d SID: %s"), static_cast<int>(sessionId), record.sid.c_str());
    const std::string serverSession = WideToUtf8(record.serverSessionId);

    // For example, WTS_SESSION_UNLOCK records the unlocked device state and sends the unlocked
    // state to the server; an empty server session id makes ChangeSessionState return without a
    // call.
    if (eventType == WTS_SESSION_LOGON || eventType == WTS_SESSION_UNLOCK) {
        RecordDeviceState(record.sid, kDeviceStateUnlocked);
        LogMessage(W("Session Logon or Unlock Event Type: %d"), static_cast<int>(eventType));
        ChangeSessionState(serverSession, kSessionStateUnlocked, "");
    }
    if (eventType == WTS_CONSOLE_DISCONNECT || eventType == WTS_SESSION_LOGOFF)
        LogMessage(W("Session Logoff or Console Disconnect Event Type: %d"), static_cast<int>(eventType));
    if (eventType == WTS_SESSION_LOCK) {
        RecordDeviceState(record.sid, kDeviceStateLocked);
        ChangeSessionState(serverSession, kSessionStateLocked, "");
    }
    // Logoff and terminate both record the logoff device state, but only logoff expires the server
    // session and erases the entry, so a terminated session's entry stays in the map.
    if (sessionEnds && haveLogoffRecord) {
        LogMessage(W("Setting Device Status to Logoff for SID %s"), logoffRecord.sid.c_str());
        RecordDeviceState(logoffRecord.sid, kDeviceStateLogoff);
        if (eventType == WTS_SESSION_LOGOFF) {
            ExpireTarnwickSession(logoffRecord.userName, logoffRecord.domain);
            LogMessage(W("Removing active user for session ID: %d SID: [%s\\%s] %s"), static_cast<int>(sessionId),
                       logoffRecord.domain.c_str(), logoffRecord.userName.c_str(), logoffRecord.serverSessionId.c_str());
            users.erase(sessionId);
        }
    }
    LogMessage(W("<- ::: SERVICE_CONTROL_SESSIONCHANGE: [%d] %s"), static_cast<int>(eventType), name);
}

DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        LogMessage(W("ServiceCtrlHandler: SERVICE_CONTROL_STOP"));
        // Acts only while RUNNING, so a second stop while STOP_PENDING is ignored. Session changes
        // are handled synchronously on this thread, before the handler returns.
        if (CurrentServiceState() != SERVICE_RUNNING) break;
        if (!ReportServiceStatus(SERVICE_STOP_PENDING, 0, 0, 4))
            LogMessage(W("TarnWickService: ServiceCtrlHandler: SetServiceStatus returned error"));
        if (HANDLE stop = ServiceStopEvent()) SetEvent(stop);
        break;
    case SERVICE_CONTROL_SESSIONCHANGE:
        if (eventData) HandleSessionChange(eventType, static_cast<WTSSESSION_NOTIFICATION *>(eventData)->dwSessionId);
        break;
    default: break;
    }
    return NO_ERROR;
}
