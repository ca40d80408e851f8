// A service program for the service manager's tests, written as a Windows service is. What it does is chosen by
// switches, on its command line (ImagePath) or in its start arguments:
//   command line: --name NAME (its dispatch table entry, default TestService), --no-dispatch (exits at once),
//                 --hang-before-dispatch (never reaches its dispatcher), --second-entry (a table of two)
//   start arguments: --accept HEX (controls it accepts, default 0x81: stop and session changes),
//                 --ignore-stop (reports stop pending and goes on), --crash-on-stop, --crash-on-control-200,
//                 --hold-start (stays start pending, its checkpoint growing, until C:\testservice\NAME.go exists),
//                 --exit-code N (its exit code when it stops), --no-register (never registers a handler)
// It records what happens in C:\testservice\NAME.log, one line each: "main <thread>", "args a|b|c",
// "account <user>", "control <c> event <e> session <id> thread <thread>", for session changes
// "session-user <id> <user, (nobody) or (none) when the session is gone>", "stopped".
#include <windows.h>
#include <wtsapi32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "wide_string.h"
#include "test_util.h"

namespace {

using tw::testing::Narrow;
using tw::testing::Wide;

WString g_name = u"TestService";
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
HANDLE g_stop = nullptr;
DWORD g_accept = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE;
bool g_ignore_stop = false, g_crash_on_stop = false, g_crash_on_200 = false, g_hold_start = false,
     g_register = true;
DWORD g_exit_code = 0;
std::mutex g_log_mu;

WString Path(const char16_t *ext) { return u"C:\\testservice\\" + g_name + ext; }

void Record(const std::string &line) {
    std::lock_guard<std::mutex> g(g_log_mu);
    CreateDirectoryW(u"C:\\testservice", nullptr);
    HANDLE f = CreateFileW(Path(u".log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string l = line + "\n";
    DWORD written = 0;
    WriteFile(f, l.data(), (DWORD)l.size(), &written, nullptr);
    CloseHandle(f);
}

void Report(DWORD state, DWORD checkpoint, DWORD wait_hint) {
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = (state == SERVICE_START_PENDING && !g_hold_start) ? g_accept
                                  : state == SERVICE_STOP_PENDING                   ? 0
                                                                                    : g_accept;
    if (state == SERVICE_STOPPED) g_status.dwControlsAccepted = 0;
    g_status.dwWin32ExitCode = state == SERVICE_STOPPED ? g_exit_code : 0;
    g_status.dwCheckPoint = checkpoint;
    g_status.dwWaitHint = wait_hint;
    SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI Handler(DWORD control, DWORD event, LPVOID data, LPVOID) {
    DWORD session = data && control == SERVICE_CONTROL_SESSIONCHANGE
                        ? static_cast<WTSSESSION_NOTIFICATION *>(data)->dwSessionId
                        : 0xFFFFFFFF;
    Record("control " + std::to_string(control) + " event " + std::to_string(event) + " session " +
           std::to_string((int)session) + " thread " + std::to_string(GetCurrentThreadId()));
    if (control == SERVICE_CONTROL_SESSIONCHANGE) {
        // Who the session table says is signed in there while the notice is handled.
        LPWSTR user = nullptr;
        DWORD bytes = 0;
        std::string who = "(none)";
        if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &user, &bytes)) {
            who = user[0] ? Narrow(user) : "(nobody)";
            WTSFreeMemory(user);
        }
        Record("session-user " + std::to_string(session) + " " + who);
    }
    if (control == SERVICE_CONTROL_STOP) {
        if (g_crash_on_stop) _exit(3);
        Report(SERVICE_STOP_PENDING, 1, 1000);
        if (!g_ignore_stop) SetEvent(g_stop);
    }
    if (control == 200 && g_crash_on_200) _exit(3);
    if (control == 201) return ERROR_INVALID_FUNCTION;  // a handler's own refusal
    return NO_ERROR;
}

VOID WINAPI ServiceMain(DWORD argc, LPWSTR *argv) {
    std::string joined;
    for (DWORD i = 0; i < argc; ++i) joined += (i ? "|" : "") + Narrow(argv[i]);
    Record("args " + joined);
    WCHAR user[256];
    DWORD cch = 256;
    if (GetUserNameW(user, &cch)) Record("account " + Narrow(user));
    for (DWORD i = 1; i < argc; ++i) {
        WString a = argv[i];
        if (a == u"--accept" && i + 1 < argc) g_accept = (DWORD)strtoul(Narrow(argv[++i]).c_str(), nullptr, 16);
        else if (a == u"--ignore-stop") g_ignore_stop = true;
        else if (a == u"--crash-on-stop") g_crash_on_stop = true;
        else if (a == u"--crash-on-control-200") g_crash_on_200 = true;
        else if (a == u"--hold-start") g_hold_start = true;
        else if (a == u"--no-register") g_register = false;
        else if (a == u"--exit-code" && i + 1 < argc) g_exit_code = (DWORD)strtoul(Narrow(argv[++i]).c_str(), nullptr, 10);
    }
    if (!g_register) return;
    g_status_handle = RegisterServiceCtrlHandlerExW(g_name.c_str(), Handler, nullptr);
    if (!g_status_handle) {
        Record("register failed " + std::to_string(GetLastError()));
        return;
    }
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_START_PENDING, 0, 1000);
    for (DWORD checkpoint = 1; g_hold_start; ++checkpoint) {
        if (GetFileAttributesW(Path(u".go").c_str()) != INVALID_FILE_ATTRIBUTES) g_hold_start = false;
        else {
            Report(SERVICE_START_PENDING, checkpoint, 1000);
            Sleep(10);
        }
    }
    Report(SERVICE_RUNNING, 0, 0);
    WaitForSingleObject(g_stop, INFINITE);
    Record("stopped");
    Report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main(int argc, char **argv) {
    bool second_entry = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--name" && i + 1 < argc) g_name = Wide(argv[++i]);
        else if (a == "--no-dispatch") return 0;
        else if (a == "--hang-before-dispatch") pause();
        else if (a == "--second-entry") second_entry = true;
    }
    WString other = u"OtherService";
    SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), ServiceMain}, {nullptr, nullptr}, {nullptr, nullptr}};
    if (second_entry) {
        table[1] = table[0];
        table[0] = {other.data(), ServiceMain};
    }
    Record("main " + std::to_string(GetCurrentThreadId()));
    if (!StartServiceCtrlDispatcherW(table)) {
        DWORD e = GetLastError();
        fprintf(stderr, "StartServiceCtrlDispatcher failed: %u\n", (unsigned)e);
        return (int)e;
    }
    return 0;
}
