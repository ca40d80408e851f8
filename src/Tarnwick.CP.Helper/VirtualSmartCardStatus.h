// A short diagnosis of the TPM virtual smart card for the trace log, when a step cannot find it: what the security
// ini file records, whether the device still exists, which reader belongs to it, how many virtual readers the
// system has, and one line of advice.
#pragma once

#include <windows.h>

#include "wide_string.h"

enum VirtualSmartCardDeviceState { VscDevicePresent = 0, VscDeviceNotPresent = 1, VscDeviceUnknown = 2 };

struct VirtualSmartCardStatus {
    WString iniPath;           // <Windows>\System32\kelvaro-identity-security.ini
    bool initialized = false;  // [Settings] sdinitialized is not exactly "false"
    WString instance;          // [Settings] sdinstance
    DWORD deviceState = VscDeviceUnknown;
    DWORD locateResult = 0;        // CM_Locate_DevNode's result
    DWORD deviceStatus = 0;        // the device node's status bits
    DWORD problemCode = 0;         // the device node's problem number
    DWORD readerLookupResult = 0;  // the smart-card subsystem's result of the context or reader lookup
    WString readerName;            // the reader of the device instance
    LONG virtualReaders = -1;      // readers whose name holds "Virtual Smart Card"; -1 when unknown
};

// Fills the record; a step that cannot run leaves its fields at their initial values. Keeps the caller's last error.
VirtualSmartCardStatus &ProbeVirtualSmartCard(VirtualSmartCardStatus &status);

// Probes and writes the status line and the advice line under the tag. Keeps the caller's last error.
void LogVirtualSmartCardStatus(LPCWSTR tag);

// The same lines for a record the caller probed. Keeps the caller's last error.
void LogVirtualSmartCardStatusRecord(const VirtualSmartCardStatus &status, LPCWSTR tag);
