// One record per run of a program stand-in (rundll32, kelvaro-notify), appended as a JSON line to
// $PAL_ROOT/standins/<program>/runs.jsonl:
//   {"pid", "command_line" (as the program got it), "argv" (CommandLineToArgvW of it), "account" (the account the
//    process runs as), "session" (its session id), ...what the program adds}
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace program_runs {

// This process's arguments in UTF-8, as CommandLineToArgvW splits its command line (the program first); empty
// when the command line cannot be read.
std::vector<std::string> Arguments();

// This process's run, with `extra` members added; false when it cannot be written (no machine, disk full).
bool RecordRun(const std::string &program, const nlohmann::json &extra);
// The runs of a program on the machine, oldest first (lines that do not read are left out).
std::vector<nlohmann::json> ReadRuns(const std::string &pal_root, const std::string &program);

}  // namespace program_runs
