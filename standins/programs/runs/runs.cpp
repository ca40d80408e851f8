#include "program_runs.h"

#include <stdlib.h>

#include <windows.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include "records/records.h"
#include "standin_text.h"
#include "wide_string.h"

namespace program_runs {
namespace {

using standin_text::Utf8;

// For example, pal_root "/m" and program "rundll32" give "/m/standins/rundll32/runs.jsonl".
std::string RunsPath(const std::string &pal_root, const std::string &program) {
    return pal_root + "/standins/" + program + "/runs.jsonl";
}

}  // namespace

std::vector<std::string> Arguments() {
    std::vector<std::string> args;
    int argc = 0;
    // CommandLineToArgvW allocates the array, so it is freed with LocalFree once every element has
    // been converted.
    if (LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 0; i < argc; ++i) args.push_back(Utf8(argv[i]));
        LocalFree(argv);
    }
    return args;
}

bool RecordRun(const std::string &program, const nlohmann::json &extra) {
    const char *root = getenv("PAL_ROOT");
    // An unset or empty PAL_ROOT means there is no machine to record to, so nothing is written.
    if (!root || !*root) return false;
    nlohmann::json run = {{"pid", static_cast<unsigned>(GetCurrentProcessId())}};
    run["command_line"] = Utf8(GetCommandLineW());
    run["argv"] = Arguments();
    WCHAR user[256] = {};
    DWORD size = 256;
    // On failure the account is recorded as an empty string rather than leaving the member out.
    run["account"] = GetUserNameW(user, &size) ? Utf8(user) : std::string();
    DWORD session = 0;
    run["session"] = ProcessIdToSessionId(GetCurrentProcessId(), &session) ? session : 0u;
    // Members of extra with a common name, such as "pid", replace the values set above.
    for (const auto &[name, value] : extra.items()) run[name] = value;
    return records::AppendLine(RunsPath(root, program),
                               run.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<nlohmann::json> ReadRuns(const std::string &pal_root, const std::string &program) {
    std::vector<nlohmann::json> runs;
    for (const std::string &line : records::ReadLines(RunsPath(pal_root, program))) {
        // Parsing without exceptions yields a discarded value for a broken line, which is not an
        // object and is dropped.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) runs.push_back(std::move(j));
    }
    return runs;
}

}  // namespace program_runs
