#include "program_runs.h"

#include <stdlib.h>

#include <windows.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include "records/records.h"
#include "wide_string.h"

namespace program_runs {
namespace {

std::string Utf8(const WCHAR *s) {
    if (!s || !*s) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 1 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string RunsPath(const std::string &pal_root, const std::string &program) {
    return pal_root + "/standins/" + program + "/runs.jsonl";
}

}  // namespace

bool RecordRun(const std::string &program, const nlohmann::json &extra) {
    const char *root = getenv("PAL_ROOT");
    if (!root || !*root) return false;
    nlohmann::json run = {{"pid", static_cast<unsigned>(GetCurrentProcessId())}};
    LPWSTR line = GetCommandLineW();
    run["command_line"] = Utf8(line);
    nlohmann::json argv = nlohmann::json::array();
    int argc = 0;
    if (LPWSTR *args = CommandLineToArgvW(line, &argc)) {
        for (int i = 0; i < argc; ++i) argv.push_back(Utf8(args[i]));
        LocalFree(args);
    }
    run["argv"] = argv;
    WCHAR user[256] = {};
    DWORD size = 256;
    run["account"] = GetUserNameW(user, &size) ? Utf8(user) : std::string();
    DWORD session = 0;
    run["session"] = ProcessIdToSessionId(GetCurrentProcessId(), &session) ? session : 0u;
    for (const auto &[name, value] : extra.items()) run[name] = value;
    return records::AppendLine(RunsPath(root, program),
                               run.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<nlohmann::json> ReadRuns(const std::string &pal_root, const std::string &program) {
    std::vector<nlohmann::json> runs;
    for (const std::string &line : records::ReadLines(RunsPath(pal_root, program))) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) runs.push_back(std::move(j));
    }
    return runs;
}

}  // namespace program_runs
