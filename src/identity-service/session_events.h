// The control handler: the stop request, and Windows session events, which keep the list of active users,
// the default tile, the users' device state and their server sessions up to date.
#pragma once

#include <windows.h>

#include <map>
#include <string>

#include "wide_string.h"

// One Windows session that has a user.
struct ActiveUser {
    DWORD sessionId = 0;
    WString userName;
    WString domain;
    WString sid;
    WString userDeviceId;
    WString serverSessionId;
    DWORD connectState = 0;  // WTS_CONNECTSTATE_CLASS
};

// Windows session id -> its user. Touched only on the dispatcher thread.
using ActiveUserMap = std::map<DWORD, ActiveUser>;
ActiveUserMap &ActiveUsers();

// The HandlerEx routine; always NO_ERROR.
DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

// The session-change steps for one event (WTS_SESSION_LOGON, ...) of a session.
void HandleSessionChange(DWORD eventType, DWORD sessionId);

// Refreshes the map from the sessions Windows lists now; a failed listing leaves it as it was.
void UpdateActiveUsers();
