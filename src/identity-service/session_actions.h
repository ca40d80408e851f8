// What the worker does in a user's Windows session when the server asks: lock the workstation, log the user
// off, start the approval notifier; and the test that tells an application-key rejection from other 400s.
#pragma once

#include <windows.h>

#include <string>

#include "server_calls.h"
#include "wide_string.h"

inline constexpr DWORD kNoSession = 0xFFFFFFFF;
// How long the worker waits for the lock program.
inline constexpr DWORD kLockProgramWaitMs = 30000;

// A 400 whose JSON body has an integer Code of 10 to 13.
bool IsAppKeyRejection(const ServerAnswer &answer);

// The session acted on is the one that was polled; userName and domain must still be signed in to it.
// True when the lock program was started there.
bool LockUserSession(DWORD sessionId, const WString &userName, const WString &domain);
// True when Windows logged the session off.
bool LogOffUserSession(DWORD sessionId, const WString &userName, const WString &domain);

// Starts <BaseDirectory>\kelvaro-notify.exe in the session with " --action=approval --session-id=<id>
// --session-action-id=<id>"; ids outside [A-Za-z0-9-]{1,64} start nothing.
void LaunchApprovalNotifier(const std::string &sessionId, const std::string &actionId, DWORD windowsSessionId);

bool CreateProcessInUserSession(DWORD sessionId, const WString &applicationPath, const WString &commandLine);
bool EnableTokenPrivilege(LPCWSTR privilegeName, HANDLE token);

// One argument as CommandLineToArgvW reads it back: quoted when empty or holding a blank, tab or quote, with
// backslashes doubled before a quote and at the end.
WString QuoteCommandLineArgument(const WString &argument);
