// kelvaro-identity-service: the identity service's program, started by the service control manager.
#include <windows.h>
#include <winsvc.h>

#include "service_host.h"
#include "trace_log.h"

// How long the program waits, after the dispatcher returned, for ServiceMain's last lines.
constexpr DWORD kServiceMainEndWaitMs = 5000;

int main() {
    SetLogName(kServiceLogName);
    initSettings();
    WString name = kServiceName;
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return static_cast<int>(GetLastError());
    WaitForServiceMainEnd(kServiceMainEndWaitMs);
    return 0;
}
