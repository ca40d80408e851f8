// rundll32: runs one entry of a system library, "rundll32.exe user32.dll,LockWorkStation" being the one this
// machine knows: it locks the program's own session through the session table (services then get the lock
// notice). Every run is recorded (program_runs.h) with "entry" (as given) and "result" ("locked", "failed <error>",
// "unknown entry"). Exit code 0 when the entry ran, 1 otherwise (an unknown entry also gets the usage on stderr).
#include <windows.h>
#include <wtsapi32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "program_runs.h"

namespace {

const char kUsage[] =
    "usage: rundll32 user32.dll,LockWorkStation\n"
    "  Locks this process's session, as Windows' rundll32 does with that entry; the only entry it knows.\n";

}  // namespace

int main() {
    const std::vector<std::string> args = program_runs::Arguments();
    if (cli::WantsHelp(args)) {
        fputs(kUsage, stdout);
        return 0;
    }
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
    if (result == "unknown entry") {
        cli::RefuseWithUsage("rundll32", entry.empty() ? "no entry" : "unknown entry " + entry,
                             "usage: rundll32 user32.dll,LockWorkStation");
        return 1;
    }
    if (code != 0) fprintf(stderr, "rundll32: %s\n", result.c_str());
    return code;
}
