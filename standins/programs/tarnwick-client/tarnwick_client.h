// The external browser client stand-in: what it was started with, what it answered, and how tests make it
// answer.
//
// It takes --url= and --window-title= (and the browser switches the library adds, which it ignores), and
// answers through HKLM\...\Credential Providers\{5E17A0C4-9D2B-4F63-8A51-0000000003EA}\Browser, value
// "lastRequestReponse_<its process id>", as it is told by the switches under TARNWICK_CLIENT_SETTINGS_KEY:
//   Mode (REG_SZ)     "browse" (default): load the page, following redirects and meta refreshes; "success" once
//                     an address containing "localhost_success" is reached, else the value is deleted (the user
//                     closed the window);
//                     "answer": write Answer at once; "untouched": write nothing; "delete": delete the value;
//                     "hang": never end (until it is ended)
//   Answer (REG_SZ)   the text "answer" writes
//   ExitCode (DWORD)  its exit code (default 0)
#pragma once

#include <string>
#include <vector>

#define TARNWICK_CLIENT_SETTINGS_KEY W("SOFTWARE\\Tarnwick Standins\\TarnwickClient")

namespace tarnwick_client {

// One line of $PAL_ROOT/standins/tarnwick-client/runs.jsonl per run.
struct Run {
    int pid = 0;
    std::string command_line;       // as the program got it
    std::vector<std::string> argv;  // as Windows splits it
    std::string url;                // --url=
    std::string title;              // --window-title=
    std::string mode;
    std::string seen;               // the hand-shake value when the program started ("(none)" when absent)
    std::string answer;             // what it wrote ("(none)" when it wrote nothing, "(deleted)")
};

std::vector<Run> ReadRuns(const std::string &pal_root);
bool AppendRun(const std::string &pal_root, const Run &run);

}  // namespace tarnwick_client
