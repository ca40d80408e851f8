// kelvaro-identity-service: the identity service's program, started by the service control manager.
#include <windows.h>
#include <winsvc.h>

#include <stdio.h>
#include <string.h>

#include "service_host.h"
#include "trace_log.h"

// How long the program waits, after the dispatcher returned, for ServiceMain's last lines.
constexpr DWORD kServiceMainEndWaitMs = 5000;

// Run by hand, the program explains itself: the service control manager starts it, without arguments.
constexpr char kUsage[] =
    "usage: kelvaro-identity-service\n"
    "  The identity service (KelvaroIdentity). The service control manager starts it; it takes no arguments.\n";

bool AsksForHelp(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "/?") == 0) return true;
    return false;
}

int main(int argc, char **argv) {
    if (AsksForHelp(argc, argv)) {
        fputs(kUsage, stdout);
        return 0;
    }
    SetLogName(kServiceLogName);
    initSettings();
    WString name = kServiceName;
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            fputs("kelvaro-identity-service: not started by the service control manager; this program runs only as "
                  "the service KelvaroIdentity.\n",
                  stderr);
            fputs(kUsage, stderr);
        }
        return static_cast<int>(error);
    }
    WaitForServiceMainEnd(kServiceMainEndWaitMs);
    return 0;
}
