// A stand-in for another build of the operation service KelvaroIdentityOperation, for the client's tests: it
// listens on 127.0.0.1:44055 and answers every connection with one fixed reply after its first read. Switches on
// its command line (ImagePath):
//   --reply TEXT    the reply (default "INVALID_COMMAND;", an operation service of another protocol version)
//   --ignore-stop   a stop control is taken (stop pending) and nothing stops
//   --refuse-stop   no control is accepted, so a stop is refused (ERROR_INVALID_SERVICE_CONTROL)
//   --no-listen     nothing listens on the port: a connection is refused
// It records "args a|b|c" and "account <user>" in C:\fake-operation\service.log.
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <thread>

#include "../enrollment_port.h"
#include "test_util.h"

namespace {

using tw::testing::Narrow;

std::string g_reply = "INVALID_COMMAND;";
bool g_ignore_stop = false, g_refuse_stop = false, g_no_listen = false;
SERVICE_STATUS_HANDLE g_handle = nullptr;
HANDLE g_stop = nullptr;
SOCKET g_listen = INVALID_SOCKET;

void Record(const std::string &line) {
    CreateDirectoryW(u"C:\\fake-operation", nullptr);
    HANDLE f = CreateFileW(u"C:\\fake-operation\\service.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string l = line + "\n";
    DWORD written = 0;
    WriteFile(f, l.data(), (DWORD)l.size(), &written, nullptr);
    CloseHandle(f);
}

void Report(DWORD state) {
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, 0, 0, 0, 0, 0};
    if (state == SERVICE_RUNNING && !g_refuse_stop) s.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    SetServiceStatus(g_handle, &s);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING);
        if (!g_ignore_stop) SetEvent(g_stop);
    }
    return NO_ERROR;
}

void Serve() {
    for (;;) {
        SOCKET c = accept(g_listen, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        char buf[512];
        if (recv(c, buf, sizeof buf, 0) > 0) send(c, g_reply.data(), (int)g_reply.size(), 0);
        closesocket(c);
    }
}

VOID WINAPI ServiceMain(DWORD argc, LPWSTR *argv) {
    std::string joined;
    for (DWORD i = 0; i < argc; ++i) joined += (i ? "|" : "") + Narrow(argv[i]);
    Record("args " + joined);
    WCHAR user[256];
    DWORD cch = 256;
    if (GetUserNameW(user, &cch)) Record("account " + Narrow(user));
    g_handle = RegisterServiceCtrlHandlerExW(u"KelvaroIdentityOperation", Handler, nullptr);
    if (!g_handle) return;
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    if (!g_no_listen) {
        g_listen = optest::ListenOnEnrollmentPort();
        if (g_listen == INVALID_SOCKET) Record("listen failed");
        std::thread(Serve).detach();
    }
    Report(SERVICE_RUNNING);
    WaitForSingleObject(g_stop, INFINITE);
    if (g_listen != INVALID_SOCKET) closesocket(g_listen);
    Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--reply" && i + 1 < argc) g_reply = argv[++i];
        else if (a == "--ignore-stop") g_ignore_stop = true;
        else if (a == "--refuse-stop") g_refuse_stop = true;
        else if (a == "--no-listen") g_no_listen = true;
    }
    WCHAR name[] = u"KelvaroIdentityOperation";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : (int)GetLastError();
}
