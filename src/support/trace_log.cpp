// Trace log and the small system helpers shared by the library.
#include <winsock2.h>  // before anything includes windows.h, whose older winsock.h it replaces

#include "trace_log.h"

#include <sddl.h>
#include <aclapi.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "identity_constants.h"
#include "settings_store.h"
#include "wide_string.h"

namespace {

// Module globals: each deliverable that links this library keeps its own (hidden symbols).
trace_writer::LogName LogName;
// Atomic because SetConsoleEcho may write it while any thread logs; LogMessage loads it once per
// message and passes the value on, so each message sees a single setting.
std::atomic<int> ConsoleEcho{0};

}  // namespace

// Takes effect for the next message. If a message was written before any name was set, the stored
// name is already "GENERAL"; this call replaces it, and later lines go to a file under the new
// prefix.
void SetLogName(const std::string &name) { LogName.Set(name); }

void SetConsoleEcho(int flag) { ConsoleEcho = flag; }

// Forwards the argument list to the shared writer with this module's own log name, echo flag and
// GetSettingValueW as the setting reader. va_end runs before the writer's HRESULT is returned.
HRESULT LogMessage(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    HRESULT hr = trace_writer::WriteMessage(LogName, ConsoleEcho, GetSettingValueW, format, args);
    va_end(args);
    return hr;
}

// Returns without doing anything when LogDirectory cannot be read, reads as null or is empty. It
// reports the outcome through LogMessage, and that call reads the settings and creates the
// directory again.
void HardenLogDirectory() {
    LPWSTR directory = nullptr;
    if (FAILED(GetSettingValueW(kValueLogDirectoryW, &directory)) || !directory) return;
    // The empty text is still a new[] buffer of ours, so it is freed before the early return.
    if (!directory[0]) {
        delete[] directory;
        return;
    }
    // The result is not checked: an existing directory is the usual case, and a directory that
    // could not be made shows up as SetNamedSecurityInfoW's error.
    CreateDirectoryW(directory, nullptr);

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
            W("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"), SDDL_REVISION_1, &descriptor, nullptr)) {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present && dacl) {
            // Only the DACL is replaced; owner, group and SACL are passed as null. The protected
            // flag keeps the parent folder's inheritable entries from being merged into the new
            // list.
            DWORD error = SetNamedSecurityInfoW(directory, SE_FILE_OBJECT,
                                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                nullptr, nullptr, dacl, nullptr);
            if (error == ERROR_SUCCESS) {
                LogMessage(W("Log directory DACL set: SYSTEM + Administrators Full, Users Read."));
            } else {
                LogMessage(W("Could not harden log directory DACL. Error: %lu"), error);
            }
        }
        // dacl points inside the descriptor, so this one LocalFree releases both; dacl is not used
        // after it.
        LocalFree(descriptor);
    }
    delete[] directory;
}

std::string GetLocalIpv4Address() {
    WSADATA data{};
    // Each call starts Winsock for itself and pairs that with the WSACleanup below.
    WSAStartup(MAKEWORD(1, 1), &data);
    char hostName[255] = {};
    std::string address = "127.0.0.1";
    if (gethostname(hostName, sizeof hostName) == 0) {
        hostent *host = gethostbyname(hostName);
        if (host && host->h_addr_list && host->h_addr_list[0]) {
            in_addr first{};
            // The address bytes are copied into an in_addr rather than cast in place. The text
            // from inet_ntoa is copied into the std::string before WSACleanup runs.
            memcpy(&first, host->h_addr_list[0], sizeof first);
            const char *dotted = inet_ntoa(first);
            if (dotted) address = dotted;
        }
    }
    WSACleanup();
    return address;
}

// Both outputs are cleared first. If GetVersionExW fails, the result is name "Windows" with an
// empty version; on a platform other than NT both stay empty.
void GetWindowsProductVersion(std::string &name, std::string &version) {
    name.clear();
    version.clear();
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // dwOSVersionInfoSize tells the call that the larger EX structure was passed, which is what
    // fills wProductType.
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW *>(&info))) {
        name = "Windows";
        return;
    }
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) return;

    const bool workstation = info.wProductType == VER_NT_WORKSTATION;
    name = workstation ? "Windows" : "Windows Server";
    const DWORD major = info.dwMajorVersion;
    const DWORD minor = info.dwMinorVersion;
    const DWORD build = info.dwBuildNumber;

    // Version 10.0 covers both desktop and server releases, so the build number decides. Server
    // build 20348 gives "2022", 17763 gives "2019" (the else branch) and 14393 gives "2016".
    if (major == 10 && minor == 0) {
        if (workstation) {
            if (build >= 22000) {
                version = "11";
            } else {
                // A workstation below build 22000 is reported as "10" only when VerifyVersionInfoW
                // confirms at least 10.0 with service pack 0; otherwise version stays empty.
                OSVERSIONINFOEXW wanted{};
                wanted.dwOSVersionInfoSize = sizeof wanted;
                wanted.dwMajorVersion = 10;
                wanted.dwMinorVersion = 0;
                wanted.wServicePackMajor = 0;
                DWORDLONG mask = 0;
                mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
                mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
                mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
                if (VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask))
                    version = "10";
            }
        } else if (build >= 26100) {
            version = "2025";
        } else if (build >= 20348) {
            version = "2022";
        } else if (build < 17763) {
            version = "2016";
        } else {
            version = "2019";
        }
        return;
    }
    // Only minors 0 to 3 of major 6 are named. Any other minor, and any major other than 6 or 10,
    // leaves name set and version empty.
    if (major == 6) {
        switch (minor) {
        case 3: version = workstation ? "8.1" : "2012 R2"; break;
        case 2: version = workstation ? "8" : "2012"; break;
        case 1: version = workstation ? "7" : "2008 R2"; break;
        case 0: version = workstation ? "Vista" : "2008"; break;
        default: break;
        }
    }
}

// StringFromGUID2 writes "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" and returns 39, which is 38
// characters plus the terminator. The loop copies indexes 1 to 36, dropping both braces and
// lower-casing the hex letters.
std::string NewGuidString() {
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) return {};
    WCHAR text[39] = {};
    if (StringFromGUID2(guid, text, ARRAYSIZE(text)) != 39) return {};
    std::string out;
    out.reserve(36);
    for (int i = 1; i <= 36; ++i) out.push_back(static_cast<char>(towlower(text[i])));
    return out;
}
