// The external browser client: found under Program Files.
#include "BrowserClient.h"

#include <knownfolders.h>
#include <shlobj.h>

#include "TraceLog.h"

namespace {

const WCHAR kClientPath[] = W("\\Kelvaro\\Sentrel\\cef\\tarnwick-client.exe");

// The client's program path; empty when Program Files cannot be resolved.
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

}  // namespace

bool IsBrowserClientInstalled() {
    WString path = ClientProgramPath(nullptr);
    if (path.empty()) return false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

MfaWindowResult LaunchBrowser(const WString &address, const WString &) {
    LogMessage(W("Launching CEF Browser with %s"), address.c_str());
    LogMessage(W("Unable to create a process for Browser. Error code is: %d"), ERROR_NOT_SUPPORTED);
    return MFA_WINDOW_FAILED;
}
