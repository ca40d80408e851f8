// kelvaro-identity-operation: the enrolment operation service's program.
#include "OperationService.h"

#include <string>

#include "Settings.h"
#include "TraceLog.h"

namespace {

// The settings read at start.
std::string ApplicationKey, ApplicationSecret, TenantId, BaseUrl;

}  // namespace

int wmain(int, WCHAR **) {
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
    return static_cast<int>(GetLastError());
}
