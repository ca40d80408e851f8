// The program the process tests start on the simulated machine. Its first argument picks what it does:
//   echo [ARG...]          prints one JSON object: its command line, host argv, CommandLineToArgvW's split, pid,
//                          image name, current directory, account, session and environment
//   print STREAM TEXT ...  writes each TEXT to "out" (standard output) or "err" (standard error), then ends
//   exit CODE              ExitProcess(CODE) (decimal or 0x hex, all 32 bits)
//   return CODE            returns CODE from main
//   abort                  abort()
//   sleep MS               sleeps, then ends with 0
//   hang                   sleeps until it is terminated
//   handshake              ends with 0 when HKLM\SOFTWARE\PalProcessTest has "ready_<its pid>" = "go", else 1
//   marker PATH            creates the file PATH (a Windows path), then ends with 0
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include <windows.h>
#include <shellapi.h>

#include "test_util.h"
#include "wide_string.h"

extern char **environ;

namespace {

using tw::testing::Narrow;
using tw::testing::Wide;

void WriteAll(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w <= 0) return;
        done += (size_t)w;
    }
}

int Echo(int argc, char **argv) {
    nlohmann::json j;
    j["command_line"] = Narrow(GetCommandLineW());
    j["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) j["argv"].push_back(argv[i]);
    int n = 0;
    LPWSTR *split = CommandLineToArgvW(GetCommandLineW(), &n);
    j["split"] = nlohmann::json::array();
    for (int i = 0; split && i < n; ++i) j["split"].push_back(Narrow(split[i]));
    LocalFree(split);
    j["pid"] = GetCurrentProcessId();
    WCHAR buf[1024];
    DWORD len = GetModuleFileNameW(nullptr, buf, 1024);
    j["image"] = Narrow(WString(buf, len));
    len = GetCurrentDirectoryW(1024, buf);
    j["directory"] = Narrow(WString(buf, len));
    len = PalGetProcessAccountW(GetCurrentProcess(), buf, 1024);
    j["account"] = Narrow(WString(buf, len));
    HANDLE token = nullptr;
    DWORD session = 0xFFFFFFFF, got = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        GetTokenInformation(token, TokenSessionId, &session, sizeof session, &got);
        CloseHandle(token);
    }
    j["session"] = session;
    j["env"] = nlohmann::json::object();
    for (char **e = environ; *e; ++e) {
        const char *eq = strchr(*e, '=');
        if (eq) j["env"][std::string(*e, eq - *e)] = std::string(eq + 1);
    }
    WriteAll(1, j.dump() + "\n");
    return 0;
}

int Handshake() {
    std::string name = "ready_" + std::to_string(GetCurrentProcessId());
    WString wname = Wide(name);
    WCHAR value[16] = {};
    DWORD size = sizeof value - sizeof(WCHAR);
    LSTATUS s = RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PalProcessTest", wname.c_str(), RRF_RT_REG_SZ, nullptr,
                             value, &size);
    return s == ERROR_SUCCESS && WString(value) == u"go" ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo") return Echo(argc, argv);
    if (mode == "print") {
        for (int i = 2; i + 1 < argc; i += 2) WriteAll(std::string(argv[i]) == "err" ? 2 : 1, argv[i + 1]);
        return 0;
    }
    if (mode == "exit" && argc > 2) ExitProcess((UINT)strtoul(argv[2], nullptr, 0));
    if (mode == "return" && argc > 2) return (int)strtoul(argv[2], nullptr, 0);
    if (mode == "abort") abort();
    if (mode == "sleep" && argc > 2) {
        Sleep((DWORD)strtoul(argv[2], nullptr, 10));
        return 0;
    }
    if (mode == "hang") {
        for (;;) pause();
    }
    if (mode == "handshake") return Handshake();
    if (mode == "marker" && argc > 2) {
        HANDLE h = CreateFileW(Wide(argv[2]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 2;
        CloseHandle(h);
        return 0;
    }
    fprintf(stderr, "test child: unknown mode '%s'\n", mode.c_str());
    return 100;
}
