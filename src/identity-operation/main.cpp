// kelvaro-identity-operation: the enrolment operation service's program.
#include "OperationService.h"

#include <stdio.h>

#include <string>

#include "Settings.h"
#include "TraceLog.h"

namespace {

// The settings read at start.
std::string ApplicationKey, ApplicationSecret, TenantId, BaseUrl;

// Run by hand, the program explains itself: the service manager starts it, and its start arguments (a token and
// a user name) reach ServiceMain, not the program's command line.
constexpr char kUsage[] =
    "usage: kelvaro-identity-operation\n"
    "  The enrolment operation service (KelvaroIdentityOperation). The service control manager starts it; it\n"
    "  takes no arguments of its own.\n";

}  // namespace

int wmain(int argc, WCHAR **argv) {
    for (int i = 1; i < argc; ++i)
        if (lstrcmpW(argv[i], W("--help")) == 0 || lstrcmpW(argv[i], W("-h")) == 0 || lstrcmpW(argv[i], W("/?")) == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    SetLogName("KELVARO_ID_OPR");
    LogMessage(W("Main Event is triggered."));
    ApplicationKey = GetSettingValue("Key");
    ApplicationSecret = GetSettingValue("Secret");
    TenantId = GetSettingValue("TenantId");
    BaseUrl = GetSettingValue("BaseURL");
    LogMessage(W("Settings are initialized."));

    WCHAR name[] = W("KelvaroIdentityOperation");
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return 0;
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        fputs("kelvaro-identity-operation: not started by the service control manager; this program runs only as "
              "the service KelvaroIdentityOperation.\n",
              stderr);
        fputs(kUsage, stderr);
    }
    return static_cast<int>(error);
}
