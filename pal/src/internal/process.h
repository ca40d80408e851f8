// Pieces shared by the process facility's sources: what this process knows of a process, and command lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/sync.h"
#include "pal/process.h"
#include "wide_string.h"

namespace pal::process {

// One process as this process knows it, shared by every handle to it and, for a child, by its reaper.
struct State {
    State(pid_t pid, bool child) : pid(pid), child(child) {}
    ~State();
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    const pid_t pid;
    const bool child;  // started here: reaped here, so its end and exit code are known
    int pidfd = -1;    // another process: names it even after its pid is reused
    std::atomic<bool> ended{false};
    // Process and thread objects naming it. The reaper holds the state too, but only an open object keeps an
    // ended process openable by its id, as on Windows.
    std::atomic<int> objects{0};

    std::mutex mu;  // guards what follows; a child is reaped under it, so its pid is never stale while held
    bool exit_known = false;
    DWORD exit_code = STILL_ACTIVE;
    bool terminated = false;  // TerminateProcess ended it: exit_code is the code it gave
    int gate_fd = -1;         // a suspended child's start gate (write end); closed once it runs
    bool has_identity = false;
    WString account;  // a child's account and session as it was started
    DWORD session = 0;
};

// The state of a child of this process with this id, while a handle or its reaper holds it.
std::shared_ptr<State> child_state(pid_t pid);
// Takes on a new child: registers it and starts its reaper. exit_fd is the read end of the pipe on which a pal
// child reports its 32-bit exit code (taken over; -1: none), gate_fd the write end of a suspended child's start
// gate (taken over; -1: it runs already).
std::shared_ptr<State> adopt_child(pid_t pid, int exit_fd, int gate_fd, const WString &account, DWORD session);
// New handles for the process and its first thread.
HANDLE process_handle(std::shared_ptr<State> st);
HANDLE thread_handle(std::shared_ptr<State> st);

// CommandLineToArgvW's splitting; an empty line gives no arguments.
std::vector<WString> split_command_line(WStringView line);
// One argument written so that split_command_line gives it back (quoted when empty or when it holds a blank,
// tab, line break or quote).
WString quote_argument(WStringView arg);

// One program to start, found and checked by the caller (CreateProcess*, ShellExecuteExW).
struct StartRequest {
    const char *via = "";  // the API, for the launch log
    WString application;   // the program's full Windows path
    std::string host;      // and its host file
    WString command_line;
    WString directory;           // the child's current directory
    std::string host_directory;  // its host form (empty: unknown, the child stays where it is)
    WString account;             // whom the child runs as, in which session
    DWORD session = 0;
    BOOL inherit_handles = FALSE;
    DWORD flags = 0;  // creation flags
    bool suspended = false;
    const void *environment = nullptr;  // a block, or null for this process's environment
    bool unicode_environment = false;
    const STARTUPINFOW *startup = nullptr;  // null: no standard handles given
    WString desktop;
    std::vector<std::string> pal_settings;  // more "PAL_...=value" for the child (a service's start)
};

// Checks the program and starts it; fills *pi. FALSE with the last error set.
BOOL start(const StartRequest &r, LPPROCESS_INFORMATION pi);
// A program named as the shell names it (bare names in System32, then the Windows directory). 0 or the error.
DWORD locate_for_shell(WStringView file, WString *path, std::string *host);
// The child's current directory: given (ERROR_DIRECTORY when it is no folder) or this process's. 0 or the error.
DWORD prepare_directory(LPCWSTR given, StartRequest *r);
// This process's account and session as the child's.
void own_identity(StartRequest *r);

// The user a token names and its session.
struct TokenIdentity {
    WString name, domain;
    std::string sid;
    DWORD session = 0;
    // As PAL_ACCOUNT names it: "SYSTEM", else "DOMAIN\name".
    WString account() const;
};
// False with the last error set (ERROR_INVALID_HANDLE for no token, ERROR_ACCESS_DENIED without TOKEN_QUERY).
bool token_identity(HANDLE token, TokenIdentity *out);

// The names a parent uses to hand a child what pal reads at start-up.
inline constexpr char kEnvCommandLine[] = "PAL_COMMAND_LINE";   // the Windows command line, UTF-8
inline constexpr char kEnvStartedPid[] = "PAL_STARTED_PID";     // the pid the two above and below are for
inline constexpr char kEnvExitPipe[] = "PAL_EXIT_PIPE";         // "<fd>:<inode>": where to report the exit code
inline constexpr char kEnvCurrentDirectory[] = "PAL_CURRENT_DIRECTORY";  // the Windows current directory
inline constexpr char kEnvImageName[] = "PAL_IMAGE_NAME";       // GetModuleFileName(NULL), read by the loader

}  // namespace pal::process
