// The external browser client: found under Program Files, started with the page on its command line, and
// answering through a registry value named after its process id.
#include "BrowserClient.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <strsafe.h>

#include <vector>

#include "TraceLog.h"

namespace {

const WCHAR kClientPath[] = W("\\Kelvaro\\Sentrel\\cef\\tarnwick-client.exe");
const WCHAR kBrowserKey[] = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\")
                              W("{5E17A0C4-9D2B-4F63-8A51-0000000003EA}\\Browser");
const WCHAR kResponsePrefix[] = W("lastRequestReponse_");
const WCHAR kStarted[] = W("started");
const WCHAR kSuccess[] = W("success");
const WCHAR kFixedArguments[] =
    W(" --incognito --disable-application-cache --disable-session-crashed-bubble --single-process --always-on-top");

// How long the client may take: the setting BrowserClientTimeout in seconds, at most (and by default) ten
// minutes. A client still running then is ended, so a hung client never holds the sign-in screen for good.
constexpr DWORD kMaxClientSeconds = 600;
constexpr DWORD kEndWaitMs = 5000;

DWORD ClientWaitSeconds() {
    LPWSTR text = nullptr;
    DWORD seconds = kMaxClientSeconds;
    if (SUCCEEDED(GetSettingValueW(W("BrowserClientTimeout"), &text)) && text) {
        DWORD value = 0;
        bool digits = text[0] != 0;
        for (const WCHAR *p = text; *p && digits; ++p) {
            digits = *p >= W('0') && *p <= W('9') && value <= kMaxClientSeconds;
            if (digits) value = value * 10 + static_cast<DWORD>(*p - W('0'));
        }
        if (digits && value >= 1 && value <= kMaxClientSeconds) seconds = value;
    }
    delete[] text;
    return seconds;
}

// The client's program path; empty (with the HRESULT) when Program Files cannot be resolved.
WString ClientProgramPath(HRESULT *error) {
    PWSTR folder = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder);
    WString path;
    if (SUCCEEDED(hr) && folder && folder[0]) path = WString(folder) + kClientPath;
    else if (SUCCEEDED(hr)) hr = E_FAIL;
    CoTaskMemFree(folder);
    if (error) *error = hr;
    return path;
}

// Plain http or https (the scheme as written, case and all), with no double quote and nothing at or below
// the blank: it can stand between quotes on a command line and means one address there.
bool IsSafeAddress(const WString &address) {
    const WString http = W("http://"), https = W("https://");
    if (address.compare(0, http.size(), http) != 0 && address.compare(0, https.size(), https) != 0) return false;
    for (WCHAR c : address)
        if (c == W('"') || c <= 32) return false;
    return true;
}

// One argument of a Windows command line between double quotes: backslashes before a quote (the closing
// one included) are doubled and a quote inside is escaped, so the client reads exactly the text.
WString Quoted(const WString &text) {
    WString out = W("\"");
    size_t backslashes = 0;
    for (WCHAR c : text) {
        if (c == W('\\')) {
            ++backslashes;
            continue;
        }
        if (c == W('"')) {
            out.append(backslashes * 2 + 1, W('\\'));
        } else {
            out.append(backslashes, W('\\'));
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, W('\\'));
    out += W('"');
    return out;
}

WString WithoutQuotes(const WString &text) {
    WString out;
    for (WCHAR c : text)
        if (c != W('"')) out += c;
    return out;
}

// "started" under the value name; a key that can be neither opened nor created is passed over.
void WriteStarted(const WString &valueName) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBrowserKey, 0, KEY_SET_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND)
        status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBrowserKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                 nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return;
    RegSetValueExW(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(kStarted), sizeof(kStarted));
    RegCloseKey(key);
}

void DeleteResponse(const WString &valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBrowserKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, valueName.c_str());  // a value already gone is nothing to delete
    RegCloseKey(key);
}

}  // namespace

bool IsBrowserClientInstalled() {
    WString path = ClientProgramPath(nullptr);
    if (path.empty()) return false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

WString ReadBrowserResponse(const WString &valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBrowserKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return WString();
    WString text;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, valueName.c_str(), nullptr, nullptr, nullptr, &bytes) == ERROR_SUCCESS) {
        // One character more than the stored size, zeroed: the text ends inside the buffer whatever was stored.
        const DWORD size = bytes + sizeof(WCHAR);
        WCHAR *buffer = static_cast<WCHAR *>(CoTaskMemAlloc(size));
        if (buffer) {
            ZeroMemory(buffer, size);
            DWORD read = bytes;
            if (RegQueryValueExW(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE *>(buffer), &read) ==
                ERROR_SUCCESS)
                text = buffer;
            CoTaskMemFree(buffer);
        }
    }
    RegCloseKey(key);
    return text;
}

MfaWindowResult LaunchBrowser(const WString &address, const WString &title) {
    LogMessage(W("Launching CEF Browser with %s"), address.c_str());
    HRESULT folderError = S_OK;
    const WString program = ClientProgramPath(&folderError);
    if (program.empty()) {
        LogMessage(W("LaunchBrowser: could not resolve Program Files path. Error 0x%08X"),
                   static_cast<unsigned int>(folderError));
        return MFA_WINDOW_FAILED;
    }
    if (!IsSafeAddress(address)) {
        LogMessage(W("LaunchBrowser: refusing an unsafe redirect URL (not plain http(s) or contains quote/space)."));
        return MFA_WINDOW_FAILED;
    }
    const WString commandLine = Quoted(program) + W(" --url=") + Quoted(address) + W(" --window-title=") +
                                Quoted(WithoutQuotes(title)) + kFixedArguments;
    LogMessage(W("Launching Browser with Command Line: %s"), commandLine.c_str());

    // Started by its full path, and suspended until "started" is written, so a client that answers at once
    // never has its answer overwritten.
    std::vector<WCHAR> writable(commandLine.begin(), commandLine.end());
    writable.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &process)) {
        LogMessage(W("Unable to create a process for Browser. Error code is: %d"), static_cast<int>(GetLastError()));
        LogMessage(W("Command Line: %s"), commandLine.c_str());
        return MFA_WINDOW_FAILED;
    }
    WCHAR valueName[64] = {};
    StringCchPrintfW(valueName, ARRAYSIZE(valueName), W("%s%u"), kResponsePrefix,
                     static_cast<unsigned int>(process.dwProcessId));
    WriteStarted(valueName);
    if (ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
        LogMessage(W("Unable to start the Browser Process. Error code is: %d"), static_cast<int>(GetLastError()));
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, kEndWaitMs);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        DeleteResponse(valueName);
        return MFA_WINDOW_FAILED;
    }
    LogMessage(W("Browser Process is created with %d. Waiting for the response."),
               static_cast<int>(process.dwProcessId));

    const DWORD seconds = ClientWaitSeconds();
    DWORD wait = WaitForSingleObject(process.hProcess, seconds * 1000);
    if (wait == WAIT_TIMEOUT) {
        LogMessage(W("Browser Process did not finish within %d seconds. Ending it."), static_cast<int>(seconds));
        TerminateProcess(process.hProcess, ERROR_TIMEOUT);
        wait = WaitForSingleObject(process.hProcess, kEndWaitMs);
    }
    if (wait == WAIT_FAILED) {
        LogMessage(W("WaitForSingleObject failed. Error code is: %d"), static_cast<int>(GetLastError()));
    } else {
        LogMessage(W("Browser Process is finished. Reading the response."));
    }
    DWORD exitCode = 0;
    if (GetExitCodeProcess(process.hProcess, &exitCode)) {
        LogMessage(W("Browser Process exited with code: %d"), static_cast<int>(exitCode));
    } else {
        LogMessage(W("Failed to get exit code of Browser Process. Error code is: %d"), static_cast<int>(GetLastError()));
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    LogMessage(W("Browser Process is cleaned up."));

    const WString answer = ReadBrowserResponse(valueName);
    LogMessage(W("Response is %s"), answer.c_str());
    DeleteResponse(valueName);
    if (answer.empty()) return E_ABORT;
    return answer == kSuccess ? MFA_WINDOW_VERIFIED : MFA_WINDOW_FAILED;
}
