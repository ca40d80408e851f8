// kelvaro-notify: stands in for the notifier that asks the signed-in user to approve a server session's action.
// It shows nothing: it records its run (program_runs.h) with the options it understood ("action", "session_id",
// "session_action_id") and exits 0; an argument it does not know is recorded under "unknown", refused with the
// usage on stderr, and exits 2.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "program_runs.h"

namespace {

const char kUsage[] =
    "usage: kelvaro-notify --action=approval --session-id=ID --session-action-id=ID\n"
    "  Stands in for the notifier the identity service starts in a user's session to ask for approval of a\n"
    "  server session's action; it shows nothing and records its run under the machine ($PAL_ROOT).\n";

}  // namespace

int main() {
    const std::vector<std::string> args = program_runs::Arguments();
    if (cli::WantsHelp(args)) {
        fputs(kUsage, stdout);
        return 0;
    }
    nlohmann::json options = nlohmann::json::object();
    nlohmann::json unknown = nlohmann::json::array();
    const struct {
        const char *prefix;
        const char *name;
    } known[] = {{"--action=", "action"}, {"--session-id=", "session_id"}, {"--session-action-id=", "session_action_id"}};
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        bool matched = false;
        for (const auto &k : known) {
            if (arg.rfind(k.prefix, 0) == 0) {
                options[k.name] = arg.substr(std::string(k.prefix).size());
                matched = true;
            }
        }
        if (!matched) unknown.push_back(arg);
    }
    options["unknown"] = unknown;
    program_runs::RecordRun("kelvaro-notify", options);
    if (!unknown.empty())
        return cli::RefuseWithUsage("kelvaro-notify", "unknown argument " + unknown[0].get<std::string>(),
                                    "kelvaro-notify --help shows the usage");
    return 0;
}
