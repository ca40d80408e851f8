// The virtual smart card probe: security ini file, device node, reader and the system's virtual readers.
#include "VirtualSmartCardStatus.h"

#include <cfgmgr32.h>
#include "SmartCardApi.h"

#include "CertificateDiagnostics.h"
#include "account_lookup.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

const WCHAR kDefaultTpmTool[] = W("C:\\Program Files\\Kelvaro\\Sentrel\\kelvaro-tpm-service.exe");

// The TPM tool in the installation directory; the default install path when none is configured.
WString TpmToolPath() {
    // The base directory setting is UTF-8; trailing backslashes and slashes are stripped so the
    // join adds exactly one separator, e.g. "D:\Tools\\" becomes "D:\Tools" before the tool's file
    // name is appended.
    WString base = Utf8ToWide(GetSettingValue("BaseDirectory"));
    while (!base.empty() && (base.back() == W('\\') || base.back() == W('/'))) base.pop_back();
    // A setting that is empty or made only of separators, e.g. "\\", ends up empty and falls back
    // to the default full path.
    return base.empty() ? WString(kDefaultTpmTool) : base + W("\\kelvaro-tpm-service.exe");
}

}  // namespace

VirtualSmartCardStatus &ProbeVirtualSmartCard(VirtualSmartCardStatus &status) {
    // Restores the caller's last error on return, so none of the profile, device or smart-card
    // calls below changes what the caller sees.
    LastErrorGuard guard;
    // The record is reset first so that values from an earlier probe do not survive a step that is
    // skipped this time.
    status = VirtualSmartCardStatus();
    status.iniPath = GetSecurityIniPath();

    WCHAR text[260] = {};
    // A missing file, section or key yields the default "false", so the card counts as
    // uninitialized; the comparison is case-sensitive, so "False" or "0" count as initialized.
    GetPrivateProfileStringW(W("Settings"), W("sdinitialized"), W("false"), text, ARRAYSIZE(text),
                             status.iniPath.c_str());
    status.initialized = WString(text) != W("false");
    text[0] = 0;
    GetPrivateProfileStringW(W("Settings"), W("sdinstance"), W(""), text, ARRAYSIZE(text), status.iniPath.c_str());
    status.instance = text;

    SCARDCONTEXT context = 0;
    // One system-scope context serves both the reader lookup and the reader count; if it cannot be
    // established it is zeroed and its error is kept for the record.
    LONG contextResult = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (contextResult != SCARD_S_SUCCESS) context = 0;

    if (!status.instance.empty()) {
        DEVINST node = 0;
        // The locate result is stored even on failure; only CR_NO_SUCH_DEVNODE marks the device
        // absent, and any other failure leaves its state unknown.
        status.locateResult =
            CM_Locate_DevNodeW(&node, const_cast<DEVINSTID_W>(status.instance.c_str()), CM_LOCATE_DEVNODE_NORMAL);
        if (status.locateResult == CR_SUCCESS) {
            status.deviceState = VscDevicePresent;
            ULONG bits = 0, problem = 0;
            // Status bits and problem code stay 0 when the status query fails.
            if (CM_Get_DevNode_Status(&bits, &problem, node, 0) == CR_SUCCESS) {
                status.deviceStatus = bits;
                status.problemCode = problem;
            }
        } else if (status.locateResult == CR_NO_SUCH_DEVNODE) {
            status.deviceState = VscDeviceNotPresent;
        }
        // Without a context, the context's error stands in as the reader lookup result and the
        // probe ends here, so virtualReaders stays -1.
        if (!context) {
            status.readerLookupResult = static_cast<DWORD>(contextResult);
            return status;
        }
        LPWSTR readers = nullptr;
        // SCARD_AUTOALLOCATE makes the subsystem allocate the multi-string and store its address
        // through the pointer; the block is released with SCardFreeMemory below.
        DWORD chars = SCARD_AUTOALLOCATE;
        LONG r = SCardListReadersWithDeviceInstanceIdW(context, status.instance.c_str(),
                                                       reinterpret_cast<LPWSTR>(&readers), &chars);
        status.readerLookupResult = static_cast<DWORD>(r);
        // Only the first name of the returned multi-string is copied, because the assignment stops
        // at the first terminator.
        if (r == SCARD_S_SUCCESS && readers) status.readerName = readers;
        if (readers) SCardFreeMemory(context, readers);
    } else if (!context) {
        return status;
    }

    if (context) {
        LPWSTR readers = nullptr;
        DWORD chars = SCARD_AUTOALLOCATE;
        LONG r = SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(&readers), &chars);
        // No readers at all is a known count of 0, unlike the -1 left by any other listing
        // failure.
        if (r == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
            status.virtualReaders = 0;
        } else if (r == SCARD_S_SUCCESS && readers) {
            status.virtualReaders = 0;
            // Walks the double-null-terminated list; e.g. three readers, two of whose names
            // contain "Virtual Smart Card", give 2.
            for (LPCWSTR p = readers; *p; p += wcslen(p) + 1)
                if (wcsstr(p, W("Virtual Smart Card"))) ++status.virtualReaders;
        }
        if (readers) SCardFreeMemory(context, readers);
        SCardReleaseContext(context);
    }
    return status;
}

void LogVirtualSmartCardStatusRecord(const VirtualSmartCardStatus &status, LPCWSTR tag) {
    LastErrorGuard guard;
    // A null tag is printed as an empty string.
    if (!tag) tag = W("");
    const WCHAR *device = status.deviceState == VscDevicePresent      ? W("present")
                          : status.deviceState == VscDeviceNotPresent ? W("NOT PRESENT")
                                                                      : W("unknown");
    LogMessage(W("VirtualSmartCard: %s: sdinitialized=%s sdinstance='%s' device=%s (cr=0x%X status=0x%X problem=%lu) "
                 "reader='%s' (0x%08X) virtual_readers=%d ini='%s'"),
               tag, status.initialized ? W("true") : W("false"), status.instance.c_str(), device, status.locateResult,
               status.deviceStatus, status.problemCode, status.readerName.c_str(), status.readerLookupResult,
               static_cast<int>(status.virtualReaders), status.iniPath.c_str());
    // At most one advice line is written, checked in this order; an initialized card whose device
    // state is unknown gets none.
    if (!status.initialized) {
        LogMessage(
            W("VirtualSmartCard: %s: no virtual smart card has been created on this machine (sdinitialized=false); "
              "the Passwordless install step creates it."),
            tag);
    } else if (status.instance.empty() || status.deviceState == VscDeviceNotPresent) {
        LogMessage(
            W("VirtualSmartCard: %s: the virtual smart card recorded in the ini no longer exists (%s). Certificate "
              "logon and enrollment cannot work until it is recreated: run \"%s\" install as administrator, or "
              "install a newer client version (a repair does not run the TPM step)."),
            tag, status.instance.empty() ? W("no sdinstance recorded") : W("device removed"), TpmToolPath().c_str());
    } else if (status.deviceState == VscDevicePresent && status.problemCode != 0) {
        LogMessage(
            W("VirtualSmartCard: %s: the virtual smart card device exists but reports problem code %lu (see Device "
              "Manager > Smart card readers)."),
            tag, status.problemCode);
    }
}

void LogVirtualSmartCardStatus(LPCWSTR tag) {
    LastErrorGuard guard;
    VirtualSmartCardStatus status;
    // Probes into a local record and logs it under the same tag.
    LogVirtualSmartCardStatusRecord(ProbeVirtualSmartCard(status), tag);
}
