// kelvaro-notify: stands in for the notifier that asks the signed-in user to approve a server session's action.
// It shows nothing: it records its run (program_runs.h) with the options it understood ("action", "session_id",
// "session_action_id") and exits 0; an argument it does not know is recorded under "unknown" and exits 2.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include <nlohmann/json.hpp>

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
    nlohmann::json options = nlohmann::json::object();
    nlohmann::json unknown = nlohmann::json::array();
    const struct {
        const char *prefix;
        const char *name;
    } known[] = {{"--action=", "action"}, {"--session-id=", "session_id"}, {"--session-action-id=", "session_action_id"}};
    for (int i = 1; argv && i < argc; ++i) {
        const std::string arg = Utf8(argv[i]);
        bool matched = false;
        for (const auto &k : known) {
            if (arg.rfind(k.prefix, 0) == 0) {
                options[k.name] = arg.substr(std::string(k.prefix).size());
                matched = true;
            }
        }
        if (!matched) unknown.push_back(arg);
    }
    if (argv) LocalFree(argv);
    options["unknown"] = unknown;
    program_runs::RecordRun("kelvaro-notify", options);
    return unknown.empty() ? 0 : 2;
}
