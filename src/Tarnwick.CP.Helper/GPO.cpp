// The smart-card policy table: where each value lives, and its reader and writer.
#include "GPO.h"

#include <strsafe.h>
#include <winsvc.h>

#include "Tracing.h"
#include "wide_string.h"

namespace {

// The three registry keys under HKEY_LOCAL_MACHINE that hold the policies; kPolicies points into
// them, and SetRemoveOptionPolicy writes kWinlogonKey directly.
const WCHAR kScProviderKey[] = W("SOFTWARE\\Policies\\Microsoft\\Windows\\SmartCardCredentialProvider");
const WCHAR kSystemPolicyKey[] = W("Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
const WCHAR kWinlogonKey[] = W("Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon");

struct PolicyEntry {
    const WCHAR *key;
    const WCHAR *name;
};

// The table is indexed by GPOPolicy, so each row must stay at its enumerator's position. A row
// left out at the end would be zero-filled, with a null key and name.
const PolicyEntry kPolicies[GPOPolicyCount] = {
    {kScProviderKey, W("AllowSignatureOnlyKeys")},
    {kScProviderKey, W("AllowCertificatesWithNoEKU")},
    {kScProviderKey, W("AllowTimeInvalidCertificates")},
    {kScProviderKey, W("AllowIntegratedUnblock")},
    {kScProviderKey, W("ReverseSubject")},
    {kScProviderKey, W("X509HintsNeeded")},
    {kScProviderKey, W("IntegratedUnblockPromptString")},
    {kScProviderKey, W("CertPropEnabledString")},
    {kScProviderKey, W("CertPropRootEnabledString")},
    {kScProviderKey, W("RootsCleanupOption")},
    {kScProviderKey, W("FilterDuplicateCertificates")},
    {kScProviderKey, W("ForceReadingAllCertificates")},
    {kSystemPolicyKey, W("scforceoption")},
    {kWinlogonKey, W("scremoveoption")},
};

#define POLICY_TRACE(fmt, ...) \
    TARNWICKDebugPrint(__FILE__, __LINE__, "GetPolicyValue", TARNWICK_LEVEL_INFO, fmt, ##__VA_ARGS__)

}  // namespace

DWORD GetPolicyValue(GPOPolicy policy) {
    // An out-of-range policy reads 0, the same as an unset one, so a caller cannot tell the two
    // apart.
    if (policy < 0 || policy >= GPOPolicyCount) return 0;
    const PolicyEntry &entry = kPolicies[policy];
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, entry.key, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        POLICY_TRACE(W("Policy %s key not found = %x"), entry.name, 0);
        return 0;
    }
    DWORD result = 0;
    bool found = false;
    if (policy == scremoveoption) {
        // One digit and its terminator; a longer text does not fit and reads as missing text.
        WCHAR text[3] = {};
        // cb is 4 bytes, or two WCHARs. L"1" with its terminator fits exactly, while L"12" needs 6
        // bytes, fails with more data and drops to the numeric read below.
        DWORD type = 0, cb = 2 * sizeof(WCHAR);
        if (RegQueryValueExW(key, entry.name, nullptr, &type, reinterpret_cast<BYTE *>(text), &cb) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // The third WCHAR is set again so the text ends even when the registry filled the
            // first two without a terminator.
            text[2] = 0;
            POLICY_TRACE(W("Policy %s found = %s"), entry.name, text);
            // _wtoi reads L"1" as 1; a non-digit such as L"x" reads as 0 and still counts as
            // found.
            result = static_cast<DWORD>(_wtoi(text));
            found = true;
        }
    }
    // For scremoveoption this runs only when the text read failed, so a REG_DWORD stored there is
    // still honoured.
    if (!found) {
        // A policy stored as anything but a 32-bit value does not count: the text "0" must not read as 0x30.
        DWORD value = 0, type = 0, cb = sizeof value;
        if (RegQueryValueExW(key, entry.name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &cb) == ERROR_SUCCESS &&
            type == REG_DWORD && cb == sizeof value) {
            POLICY_TRACE(W("Policy %s found = %x"), entry.name, value);
            result = value;
        } else {
            POLICY_TRACE(W("Policy %s value not found = %x"), entry.name, 0);
        }
    }
    RegCloseKey(key);
    return result;
}

DWORD SetPolicyValue(GPOPolicy policy, DWORD value) {
    if (policy < 0 || policy >= GPOPolicyCount) return ERROR_INVALID_PARAMETER;
    // The removal option is text and also drives a service, so it skips the REG_DWORD write; its
    // BOOL comes back here, and the reason for a failure is in the last error.
    if (policy == scremoveoption) return SetRemoveOptionPolicy(value);
    const PolicyEntry &entry = kPolicies[policy];
    HKEY key = nullptr;
    // Creates the policy key when it is missing, so a first write works on a machine where the
    // policy was never set.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, entry.key, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    status = RegSetValueExW(key, entry.name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    RegCloseKey(key);
    return static_cast<DWORD>(status);
}

BOOL SetRemoveOptionPolicy(DWORD value) {
    // One digit is all the value's text has room for.
    if (value > 9) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A value of 2 gives L"2"; sizeof text is 4 bytes with the terminator, exactly what
    // GetPolicyValue's text read takes.
    WCHAR text[2] = {static_cast<WCHAR>(W('0') + value), 0};
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kWinlogonKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExW(key, W("scremoveoption"), 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text);
        RegCloseKey(key);
    }
    // A failed registry write returns before the service is touched.
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager
                            ? OpenServiceW(manager, W("ScPolicySvc"),
                                           SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG)
                            : nullptr;
    BOOL ok = FALSE;
    // Keeps the error of a failed OpenSCManagerW or OpenServiceW; once the service is open, every
    // branch below replaces it.
    DWORD error = GetLastError();
    if (service) {
        if (value != 0) {
            // The && keeps the service from starting when its start type could not be set to
            // automatic.
            ok = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
                 StartServiceW(service, 0, nullptr);
            error = ok ? ERROR_SUCCESS : GetLastError();
        } else if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            error = GetLastError();
        } else {
            SERVICE_STATUS state{};
            if (!ControlService(service, SERVICE_CONTROL_STOP, &state)) {
                error = GetLastError();
                // A service that was already not running is what 0 asks for, so that refusal
                // counts as success.
                ok = error == ERROR_SERVICE_NOT_ACTIVE;
                if (ok) error = ERROR_SUCCESS;
            } else {
                // The service stops on its own time; wait for it, but not for ever.
                ULONGLONG deadline = GetTickCount64() + 30000;
                for (;;) {
                    if (!QueryServiceStatus(service, &state)) {
                        error = GetLastError();
                        break;
                    }
                    if (state.dwCurrentState == SERVICE_STOPPED) {
                        ok = TRUE;
                        error = ERROR_SUCCESS;
                        break;
                    }
                    if (GetTickCount64() >= deadline) {
                        error = ERROR_TIMEOUT;
                        break;
                    }
                    Sleep(100);
                }
            }
        }
        CloseServiceHandle(service);
    }
    if (manager) CloseServiceHandle(manager);
    // This is set last, after the handles are closed, so CloseServiceHandle cannot replace the
    // error the caller reads.
    SetLastError(error);
    return ok;
}
