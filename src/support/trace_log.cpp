// Trace log and the small system helpers shared by the library.
#include <winsock2.h>  // before anything includes windows.h, whose older winsock.h it replaces

#include "trace_log.h"

#include <sddl.h>
#include <aclapi.h>
#include <share.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "identity_constants.h"
#include "settings_store.h"
#include "wide_string.h"

namespace {

// Module globals: each deliverable that links this library keeps its own (hidden symbols). Threads of a
// tile may log while the name is first defaulted, so the name is read and set under a lock.
std::mutex LogNameLock;
std::string LogName;
std::atomic<int> ConsoleEcho{0};

// The log name for this call; "GENERAL" from the first call that finds none.
std::string CurrentLogName() {
    std::lock_guard<std::mutex> lock(LogNameLock);
    if (LogName.empty()) LogName = kLogNameGeneral;
    return LogName;
}

constexpr size_t kMessageChars = 4096;
constexpr size_t kPathBytes = 260;
constexpr size_t kStampBytes = 250;

class LastErrorGuard {
public:
    LastErrorGuard() : saved_(GetLastError()) {}
    ~LastErrorGuard() { RestoreLastError(saved_); }
    LastErrorGuard(const LastErrorGuard &) = delete;
    LastErrorGuard &operator=(const LastErrorGuard &) = delete;

private:
    DWORD saved_;
};

void FormatStamp(char (&stamp)[kStampBytes]) {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d]", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond);
}

// Some log texts carry an em dash that was once decoded as Windows-1252 ("â€”"); write the dash itself.
void RepairMisdecodedDash(WCHAR *text) {
    WCHAR *out = text;
    for (const WCHAR *in = text; *in;) {
        if (in[0] == 0x00E2 && in[1] == 0x20AC && in[2] == 0x201D) {
            *out++ = 0x2014;
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

std::string MessageToUtf8(const WCHAR *message) {
    int length = static_cast<int>(wcslen(message));
    if (length == 0) return {};
    int bytes = WideCharToMultiByte(CP_UTF8, 0, message, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, message, length, out.data(), bytes, nullptr, nullptr) != bytes) return {};
    return out;
}

bool IsExactlyOne(const WCHAR *value) { return value && value[0] == W('1') && value[1] == 0; }

}  // namespace

void RestoreLastError(DWORD saved) { SetLastError(saved); }

void SetLogName(const std::string &name) {
    std::lock_guard<std::mutex> lock(LogNameLock);
    LogName = name;
}

void SetConsoleEcho(int flag) { ConsoleEcho = flag; }

HRESULT LogMessage(LPCWSTR format, ...) {
    LastErrorGuard guard;
    const std::string logName = CurrentLogName();

    LPWSTR debugMode = nullptr;
    HRESULT hr = GetSettingValueW(kValueDebugModeW, &debugMode);
    if (FAILED(hr)) return hr;
    bool enabled = IsExactlyOne(debugMode);
    delete[] debugMode;
    if (!enabled) return S_OK;

    WCHAR message[kMessageChars] = {};
    if (format) {
        va_list args;
        va_start(args, format);
        _vsnwprintf_s(message, kMessageChars, _TRUNCATE, format, args);
        va_end(args);
        message[kMessageChars - 1] = 0;
    }
    RepairMisdecodedDash(message);
    std::string text = MessageToUtf8(message);

    if (ConsoleEcho) {
        char stamp[kStampBytes];
        FormatStamp(stamp);
        std::string line = std::string(stamp) + " " + text + "\n";
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    }

    LPWSTR directory = nullptr;
    hr = GetSettingValueW(kValueLogDirectoryW, &directory);
    if (FAILED(hr)) return hr;
    CreateDirectoryW(directory, nullptr);

    SYSTEMTIME date{};
    GetLocalTime(&date);
    char path[kPathBytes] = {};
    char ansiDirectory[kPathBytes] = {};
    int converted = WideCharToMultiByte(CP_THREAD_ACP, 0, directory, -1, ansiDirectory, sizeof ansiDirectory,
                                        nullptr, nullptr);
    delete[] directory;
    // A directory or file name that does not fit the path buffer loses the line; nothing is cut or overrun.
    if (converted <= 0) return E_FAIL;
    int length = snprintf(path, sizeof path, "%s\\%s_%04d_%02d_%02d.log", ansiDirectory, logName.c_str(),
                          date.wYear, date.wMonth, date.wDay);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) return E_FAIL;

    FILE *file = _fsopen(path, "a", _SH_DENYNO);
    if (!file) return E_FAIL;
    char stamp[kStampBytes];
    FormatStamp(stamp);
    std::string line = std::string(stamp) + " " + text + "\n";
    fwrite(line.data(), 1, line.size(), file);
    fclose(file);
    return S_OK;
}

void HardenLogDirectory() {
    LPWSTR directory = nullptr;
    if (FAILED(GetSettingValueW(kValueLogDirectoryW, &directory)) || !directory) return;
    if (!directory[0]) {
        delete[] directory;
        return;
    }
    CreateDirectoryW(directory, nullptr);

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
            W("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"), SDDL_REVISION_1, &descriptor, nullptr)) {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present && dacl) {
            DWORD error = SetNamedSecurityInfoW(directory, SE_FILE_OBJECT,
                                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                nullptr, nullptr, dacl, nullptr);
            if (error == ERROR_SUCCESS) {
                LogMessage(W("Log directory DACL set: SYSTEM + Administrators Full, Users Read."));
            } else {
                LogMessage(W("Could not harden log directory DACL. Error: %lu"), error);
            }
        }
        LocalFree(descriptor);
    }
    delete[] directory;
}

std::string GetLocalIpv4Address() {
    WSADATA data{};
    WSAStartup(MAKEWORD(1, 1), &data);
    char hostName[255] = {};
    std::string address = "127.0.0.1";
    if (gethostname(hostName, sizeof hostName) == 0) {
        hostent *host = gethostbyname(hostName);
        if (host && host->h_addr_list && host->h_addr_list[0]) {
            in_addr first{};
            memcpy(&first, host->h_addr_list[0], sizeof first);
            const char *dotted = inet_ntoa(first);
            if (dotted) address = dotted;
        }
    }
    WSACleanup();
    return address;
}

void GetWindowsProductVersion(std::string &name, std::string &version) {
    name.clear();
    version.clear();
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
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

    if (major == 10 && minor == 0) {
        if (workstation) {
            if (build >= 22000) {
                version = "11";
            } else {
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

WString Utf8ToWide(const std::string &text) {
    if (text.empty() || text.size() > 0x7FFFFFFF) return {};
    int length = static_cast<int>(text.size());
    int chars = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (chars <= 0) return {};
    WString out(static_cast<size_t>(chars), 0);
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), chars) != chars) return {};
    return out;
}

std::string WideToUtf8(const WString &text) {
    if (text.empty() || text.size() > 0x7FFFFFFF) return {};
    int length = static_cast<int>(text.size());
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), bytes, nullptr, nullptr) != bytes) return {};
    return out;
}
