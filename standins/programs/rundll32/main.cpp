// rundll32: runs one entry of a system library, "rundll32.exe user32.dll,LockWorkStation" being the one this
// machine knows: it locks the program's own session through the session table (services then get the lock
// notice). Every run is recorded (program_runs.h) with "entry" (as given) and "result" ("locked", "failed <error>",
// "unknown entry"). Exit code 0 when the entry ran, 1 otherwise.
#include <windows.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include <string>

#include "program_runs.h"
#include "wide_string.h"

namespace {

std::string Utf8(const WCHAR *s) {
    if (!s || !*s) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 1 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::string entry = argv && argc > 1 ? Utf8(argv[1]) : std::string();
    if (argv) LocalFree(argv);
    std::string result = "unknown entry";
    int code = 1;
    if (_stricmp(entry.c_str(), "user32.dll,LockWorkStation") == 0 || _stricmp(entry.c_str(), "user32,LockWorkStation") == 0) {
        if (LockWorkStation()) {
            result = "locked";
            code = 0;
        } else {
            result = "failed " + std::to_string(GetLastError());
        }
    }
    program_runs::RecordRun("rundll32", {{"entry", entry}, {"result", result}});
    return code;
}
