// rundll32: runs one entry of a system library, "rundll32.exe user32.dll,LockWorkStation" being the one this
// machine knows: it locks the program's own session through the session table (services then get the lock
// notice). Every run is recorded (program_runs.h) with "entry" (as given) and "result" ("locked", "failed <error>",
// "unknown entry"). Exit code 0 when the entry ran, 1 otherwise.
#include <windows.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

#include "program_runs.h"

int main() {
    const std::vector<std::string> args = program_runs::Arguments();
    const std::string entry = args.size() > 1 ? args[1] : std::string();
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
