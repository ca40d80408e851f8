// Lock-status actions in user sessions.
#include "session_actions.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <nlohmann/json.hpp>

#include <vector>

#include "device_registration.h"
#include "identity_constants.h"
#include "settings_store.h"
#include "trace_log.h"

namespace {

using json = nlohmann::json;

// The interactive window station and desktop; processes started with it appear on the user's
// screen.
constexpr WCHAR kDesktop[] = W("winsta0\\default");

// Empty when the call fails or the path needs MAX_PATH characters or more; callers then build
// paths such as "\System32\rundll32.exe" from the empty prefix.
WString WindowsDirectory() {
    WCHAR buffer[MAX_PATH + 1] = {};
    UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? WString(buffer, n) : WString();
}

// Case-insensitive, so "DOMAIN" and "domain" match.
bool SameText(const WString &a, const WString &b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// Whether the user is (still) the one signed in to the session.
bool SessionBelongsTo(DWORD sessionId, const WString &userName, const WString &domain) {
    LPWSTR user = nullptr, dom = nullptr;
    DWORD bytes = 0;
    bool same = false;
    // The domain is queried only after the user query succeeded. Any failure or null buffer gives
    // false, and both buffers are freed either way.
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSUserName, &user, &bytes) &&
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSDomainName, &dom, &bytes))
        same = user && dom && SameText(user, userName) && SameText(dom, domain);
    if (user) WTSFreeMemory(user);
    if (dom) WTSFreeMemory(dom);
    return same;
}

}  // namespace

// json::accept screens the body first, so text that is not JSON returns false without a parse
// exception. Unsigned and signed codes are read separately, so each is compared in its own type.
// For example, {"Code":12} gives true, while {"Code":"12"}, {"Code":12.0} or a body that is an
// array give false.
bool IsAppKeyRejection(const ServerAnswer &answer) {
    if (answer.status != 400 || answer.body.empty()) return false;
    try {
        if (!json::accept(answer.body)) return false;
        const json body = json::parse(answer.body);
        if (!body.is_object()) return false;
        auto code = body.find("Code");
        if (code == body.end() || !code->is_number_integer()) return false;
        if (code->is_number_unsigned()) {
            const UINT64 value = code->get<UINT64>();
            return value >= 10 && value <= 13;
        }
        const INT64 value = code->get<INT64>();
        return value >= 10 && value <= 13;
    } catch (...) {
        return false;
    }
}

bool LockUserSession(DWORD sessionId, const WString &userName, const WString &domain) {
    // The session's current user must still match, so a lock meant for one user is not applied
    // after someone else has signed in to that session.
    if (sessionId == kNoSession || !SessionBelongsTo(sessionId, userName, domain)) return false;
    LogMessage(W("user session found"));
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(sessionId, &token)) return false;
    LogMessage(W("WTSQueryUserToken success."));
    LPVOID environment = nullptr;
    // TRUE merges the service's own environment into the user's block.
    if (!CreateEnvironmentBlock(&environment, token, TRUE)) {
        CloseHandle(token);
        return false;
    }
    LogMessage(W("CreateEnvironmentBlock success."));

    const WString windows = WindowsDirectory();
    const WString application = windows + W("\\System32\\rundll32.exe");
    // CreateProcessAsUserW may write into the command line, so it is a non-const string passed
    // through data().
    WString commandLine = windows + W("\\System32\\rundll32.exe user32.dll,LockWorkStation");
    WString desktop = kDesktop;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION process{};
    const BOOL created = CreateProcessAsUserW(token, application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                              CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS, environment, nullptr,
                                              &startup, &process);
    // Waits at most kLockProgramWaitMs for rundll32 to end. On time-out it is left running and the
    // call still returns true.
    if (created && WaitForSingleObject(process.hProcess, kLockProgramWaitMs) == WAIT_TIMEOUT)
        LogMessage(W("The lock program did not end within %lu ms; not waiting any longer."), kLockProgramWaitMs);
    // The environment and token are freed on both paths before the creation result decides the
    // return value.
    DestroyEnvironmentBlock(environment);
    CloseHandle(token);
    if (!created) return false;
    LogMessage(W("CreateProcessAsUserW success."));
    LogMessage(W("Return Success."));
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

bool LogOffUserSession(DWORD sessionId, const WString &userName, const WString &domain) {
    if (sessionId == kNoSession || !SessionBelongsTo(sessionId, userName, domain)) return false;
    LogMessage(W("user session found"));
    HANDLE token = nullptr;
    // The token only proves that the session has a signed-in user and is closed at once. TRUE
    // makes WTSLogoffSession wait until the logoff has completed.
    if (!WTSQueryUserToken(sessionId, &token)) return false;
    CloseHandle(token);
    LogMessage(W("WTSQueryUserToken success."));
    return WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, sessionId, TRUE) != FALSE;
}

WString QuoteCommandLineArgument(const WString &argument) {
    if (!argument.empty() && argument.find_first_of(W(" \t\n\v\"")) == WString::npos) return argument;
    WString quoted = W("\"");
    size_t backslashes = 0;
    for (WCHAR c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped; elsewhere they stand as they are.
        quoted.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, u'\\');  // before the closing quote
    quoted += u'"';
    return quoted;
}

void LaunchApprovalNotifier(const std::string &sessionId, const std::string &actionId, DWORD windowsSessionId) {
    const std::string baseDirectory = GetSettingValue(kValueBaseDirectory);
    // Nothing is started without the installation directory, since the notifier's path is built
    // from it.
    if (baseDirectory.empty()) {
        LogMessage(W("BaseDirectory is not set in the registry. Please check your installation."));
        return;
    }
    // The ids come from the server and go onto a command line.
    if (!IsValidServerId(sessionId) || !IsValidServerId(actionId)) {
        LogMessage(W("Approval request ignored: the session id or session action id is not a server id."));
        return;
    }
    const WString application = Utf8ToWide(baseDirectory) + W("\\kelvaro-notify.exe");
    // Each id is quoted for CommandLineToArgvW, and the notifier's path goes separately as the
    // application name.
    const WString commandLine = W(" --action=approval --session-id=") + QuoteCommandLineArgument(Utf8ToWide(sessionId)) +
                                W(" --session-action-id=") + QuoteCommandLineArgument(Utf8ToWide(actionId));
    CreateProcessInUserSession(windowsSessionId, application, commandLine);
}

// AdjustTokenPrivileges reports success even when the privilege was not assigned, leaving
// ERROR_NOT_ALL_ASSIGNED, so the last error decides the result.
bool EnableTokenPrivilege(LPCWSTR privilegeName, HANDLE token) {
    TOKEN_PRIVILEGES privileges{};
    if (!LookupPrivilegeValueW(nullptr, privilegeName, &privileges.Privileges[0].Luid)) return false;
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) return false;
    return GetLastError() == ERROR_SUCCESS;
}

bool CreateProcessInUserSession(DWORD sessionId, const WString &applicationPath, const WString &commandLine) {
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(sessionId, &token)) {
        LogMessage(W("WTSQueryUserToken failed"));
        return false;
    }
    HANDLE primary = nullptr;
    // The session's token is duplicated as a primary token with full access, so it can both start
    // the process and have privileges adjusted.
    if (!DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
        LogMessage(W("DuplicateTokenEx failed"));
        CloseHandle(token);
        return false;
    }
    EnableTokenPrivilege(SE_ASSIGNPRIMARYTOKEN_NAME, primary);
    EnableTokenPrivilege(SE_INCREASE_QUOTA_NAME, primary);
    LPVOID environment = nullptr;
    // FALSE builds the block from the user's settings alone, without the service's environment.
    if (!CreateEnvironmentBlock(&environment, primary, FALSE)) {
        LogMessage(W("CreateEnvironmentBlock failed"));
        CloseHandle(primary);
        CloseHandle(token);
        return false;
    }
    // A writable, null-terminated copy, since the API may modify the command line. An empty
    // command line is passed as null instead.
    std::vector<WCHAR> writable(commandLine.begin(), commandLine.end());
    writable.push_back(0);
    WString desktop = kDesktop;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION process{};
    const BOOL created = CreateProcessAsUserW(primary, applicationPath.c_str(), commandLine.empty() ? nullptr : writable.data(),
                                              nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, environment, nullptr,
                                              &startup, &process);
    // The process and thread handles are closed at once; this function never waits for the
    // process.
    if (created) {
        LogMessage(W("Process created"));
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    } else {
        LogMessage(W("CreateProcessAsUserW failed"));
    }
    DestroyEnvironmentBlock(environment);
    CloseHandle(primary);
    CloseHandle(token);
    return created != FALSE;
}
