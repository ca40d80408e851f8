// Starting programs of the simulated machine: CreateProcessW / CreateProcessAsUserW (and, through start(),
// ShellExecuteExW). The program is found as Windows finds it, then started with fork + execve of its host file:
// nothing between fork and execve allocates or locks, and a suspended child waits on a gate pipe before execve.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/accounts.h"
#include "internal/files_internal.h"
#include "internal/io.h"
#include "internal/paths.h"
#include "internal/process.h"
#include "internal/utf.h"
#include "pal/process.h"
#include "pal/module.h"
#include "pal/time.h"
#include "pal/wts.h"

// Bound when the sessions facility is built.
#pragma weak WTSQuerySessionInformationW
#pragma weak WTSFreeMemory

namespace pal::process {

namespace {

// start refuses any command line of this many characters or more, so 32766 is the longest
// accepted.
constexpr size_t kMaxCommandLine = 32767;  // characters with the terminator

// Any flag outside this set makes create_process fail with ERROR_INVALID_PARAMETER; debugging and
// extended startup flags are tested before this and give ERROR_NOT_SUPPORTED.
const DWORD kKnownFlags = DETACHED_PROCESS | CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS | IDLE_PRIORITY_CLASS |
                          HIGH_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS | CREATE_NEW_PROCESS_GROUP |
                          CREATE_UNICODE_ENVIRONMENT | BELOW_NORMAL_PRIORITY_CLASS | ABOVE_NORMAL_PRIORITY_CLASS |
                          CREATE_BREAKAWAY_FROM_JOB | CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW | CREATE_SUSPENDED |
                          0x00010000 /* INHERIT_PARENT_AFFINITY */;

// Sets the last error and returns FALSE, so a failing path can be written as return fail(e).
BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

bool is_sep(WCHAR c) { return c == u'\\' || c == u'/'; }

// A colon counts as well, so the drive-relative name C:x.exe is treated as having a directory and
// is not searched for.
bool has_directory(WStringView name) { return name.find_first_of(u"\\/:") != WStringView::npos; }

// Only the last path component is examined, so dir.d\prog has no extension and gets .exe added by
// the callers.
bool has_extension(WStringView name) {
    size_t start = name.find_last_of(u"\\/:");
    WStringView last = start == WStringView::npos ? name : name.substr(start + 1);
    return last.find(u'.') != WStringView::npos;
}

// The first call returns the size needed including the terminator; the second returns the length
// without it, and the resize drops the terminator. An empty result means the name could not be
// resolved.
WString full_path(WStringView name) {
    WString in(name);
    DWORD n = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
    if (n == 0) return WString();
    WString out(n, u'\0');
    n = GetFullPathNameW(in.c_str(), n, out.data(), nullptr);
    out.resize(n);
    return out;
}

// Everything before the last separator, or empty when there is none.
WString directory_of(WStringView path) {
    size_t slash = path.find_last_of(u"\\/");
    return slash == WStringView::npos ? WString() : WString(path.substr(0, slash));
}

// Whether the host file can be run: a program (ELF) or a launcher ("#!"), executable. 0 or the Win32 error.
DWORD check_program(const std::string &host) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return win32_error_from_errno(errno, host);
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return win32_error_from_errno(errno, host);
    unsigned char head[4] = {};
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    bool elf = n == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    bool script = n >= 2 && head[0] == '#' && head[1] == '!';
    if (!elf && !script) return ERROR_BAD_EXE_FORMAT;
    if (::access(host.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
    return 0;
}

// A Windows path of an existing file (not a folder), with its host path.
bool existing_file(const WString &full, std::string *host) {
    std::string h = host_path(full);
    struct stat st;
    if (h.empty() || ::stat(h.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    *host = h;
    return true;
}

// A program found on the machine.
struct Found {
    WString path;  // full Windows path
    std::string host;
};

// Finds name: a name with a directory against the current directory, a bare name in dirs. 0 or the error for
// "not there" (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ...); the program itself is not checked here.
DWORD locate(WStringView name, const std::vector<WString> &dirs, Found *out) {
    if (name.empty()) return ERROR_FILE_NOT_FOUND;
    if (!has_directory(name)) {
        for (const WString &dir : dirs) {
            if (dir.empty()) continue;
            WString candidate = dir;
            // A separator is added only when the folder lacks one: C:\Windows plus x.exe gives
            // C:\Windows\x.exe.
            if (!is_sep(candidate.back())) candidate += u'\\';
            candidate += name;
            WString full = full_path(candidate);
            if (!full.empty() && existing_file(full, &out->host)) {
                out->path = full;
                return 0;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    }
    WString full = full_path(name);
    if (full.empty()) return GetLastError() ? GetLastError() : ERROR_INVALID_NAME;
    std::string h = host_path(full);
    if (h.empty()) return GetLastError() ? GetLastError() : ERROR_PATH_NOT_FOUND;
    struct stat st;
    if (::stat(h.c_str(), &st) != 0) return win32_error_from_errno(errno, h);
    out->path = full;
    out->host = h;
    return 0;
}

// An empty result, when the module name has no drive letter, makes locate skip this folder.
WString image_directory() {
    WString image(32768, u'\0');
    DWORD n = GetModuleFileNameW(nullptr, image.data(), (DWORD)image.size());
    image.resize(n < image.size() ? n : 0);
    if (image.size() < 3 || image[1] != u':') return WString();  // not a path on the machine
    return directory_of(image);
}

WString system_directory() {
    WCHAR buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    // A result of MAX_PATH or more means the buffer was too small; the folder is then left empty
    // and locate skips it.
    return n && n < MAX_PATH ? WString(buf, n) : WString();
}

WString windows_directory() {
    WCHAR buf[MAX_PATH];
    UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
    return n && n < MAX_PATH ? WString(buf, n) : WString();
}

// The same two-call pattern as full_path: the size with the terminator, then the length without
// it.
WString current_directory() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    WString out(n, u'\0');
    n = GetCurrentDirectoryW(n, out.data());
    out.resize(n);
    return out;
}

// The program of a command line without an application name: the quoted first token, or each blank-separated
// prefix in turn. 0 or the error for the first reading.
DWORD program_from_command_line(WStringView line, Found *out) {
    std::vector<WString> dirs = {image_directory(), current_directory(), system_directory(), windows_directory()};
    auto try_name = [&](WString name) {
        if (!has_extension(name)) name += u".exe";
        return locate(name, dirs, out);
    };
    size_t start = 0;
    while (start < line.size() && (line[start] == u' ' || line[start] == u'\t')) ++start;
    line = line.substr(start);
    if (line.empty()) return ERROR_INVALID_PARAMETER;
    if (line[0] == u'"') {
        size_t close = line.find(u'"', 1);
        // Without a closing quote, everything after the opening one is taken as the name.
        return try_name(WString(line.substr(1, close == WStringView::npos ? WStringView::npos : close - 1)));
    }
    DWORD first_error = 0;
    size_t at = 0;
    for (;;) {
        size_t blank = line.find_first_of(u" \t", at);
        WString name(line.substr(0, blank));
        DWORD e = try_name(name);
        if (e == 0) return 0;
        if (!first_error) first_error = e;
        if (blank == WStringView::npos) break;
        at = blank + 1;
    }
    // Only the first attempt's error is reported, since the later prefixes are guesses.
    return first_error;
}

// ---- identity

DWORD own_session() {
    // Without PAL_SESSION_ID, or when it is empty, the session is 0; text that is not a number
    // also parses as 0.
    const char *s = getenv("PAL_SESSION_ID");
    return s && *s ? (DWORD)strtoul(s, nullptr, 10) : 0;
}

bool service_account_sid(const std::string &sid) {
    // The well-known SIDs of the local system, local service and network service accounts;
    // create_process lets a caller running as one of them start programs under another account.
    return sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20";
}

bool session_is_remote(DWORD session) {
    // The sessions functions are weak symbols, null when not linked, and then no session counts as
    // remote. A protocol value of 2 counts as remote, and the saved last error is restored so this
    // probe never changes the caller's error.
    if (!WTSQuerySessionInformationW || !WTSFreeMemory) return false;
    LPWSTR buf = nullptr;
    DWORD bytes = 0;
    DWORD saved = GetLastError();
    bool remote = false;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSClientProtocolType, &buf, &bytes)) {
        remote = bytes >= sizeof(USHORT) && *reinterpret_cast<USHORT *>(buf) == 2;
        WTSFreeMemory(buf);
    }
    SetLastError(saved);
    return remote;
}

// ---- environment

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// Without '=' the whole entry is the name.
std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// Host settings a child needs whatever its Windows environment says: the loader's, the sanitizers', and the
// test harness's (TW_*).
bool host_setting(const std::string &name) {
    static const char *const exact[] = {"LD_LIBRARY_PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                        "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH", "LLVM_SYMBOLIZER_PATH"};
    for (const char *e : exact)
        if (name == e) return true;
    return starts_with(name, "TW_");
}

// The block's "name=value" entries (ANSI is UTF-8 here).
std::vector<std::string> block_entries(const void *block, bool unicode) {
    std::vector<std::string> out;
    if (unicode) {
        for (auto *p = static_cast<const WCHAR *>(block); *p;) {
            WStringView e = wview(p);
            out.push_back(utf16_to_utf8(e));
            p += e.size() + 1;
        }
    } else {
        for (auto *p = static_cast<const char *>(block); *p;) {
            out.emplace_back(p);
            p += out.back().size() + 1;
        }
    }
    return out;
}

// The environment handed to execve, with one entry reserved for the child to finish after fork.
struct ChildEnvironment {
    std::vector<std::string> entries;
    size_t pid_entry = 0;  // index of PAL_STARTED_PID, whose digits the child writes after fork
};

// Built in order: the caller's block, or this process's environment when none is given, without
// PAL_ entries, names starting with '=' or entries lacking '='; then this process's PAL_ entries
// minus those rebuilt below, dropping account and elevation data for another account and the
// remote marker for another session; then host settings the caller's block left out.
ChildEnvironment child_environment(const StartRequest &r, unsigned long long exit_inode) {
    ChildEnvironment env;
    const std::vector<std::string> own = files::env_snapshot();
    std::vector<std::string> given = r.environment ? block_entries(r.environment, r.unicode_environment) : own;
    std::vector<std::string> names;
    for (auto &e : given) {
        if (e.empty() || e[0] == '=' || e.find('=') == std::string::npos || starts_with(e, "PAL_")) continue;
        names.push_back(name_of(e));
        env.entries.push_back(e);
    }
    const bool same_account = r.account == process_account();
    const bool same_session = r.session == own_session();
    for (const std::string &entry : own) {
        std::string name = name_of(entry);
        if (starts_with(name, "PAL_")) {
            if (name == "PAL_ACCOUNT" || name == "PAL_SESSION_ID" || name == kEnvCommandLine ||
                name == kEnvStartedPid || name == kEnvExitPipe || name == kEnvCurrentDirectory ||
                name == kEnvImageName)
                continue;
            if ((name == "PAL_ACCOUNT_SID" || name == "PAL_ELEVATED") && !same_account) continue;
            if (name == "PAL_REMOTE_SESSION" && !same_session) continue;
            env.entries.push_back(entry);
        } else if (r.environment && host_setting(name) &&
                   std::find(names.begin(), names.end(), name) == names.end()) {
            env.entries.push_back(entry);
        }
    }
    if (!same_session && session_is_remote(r.session)) env.entries.push_back("PAL_REMOTE_SESSION=1");
    env.entries.push_back("PAL_ACCOUNT=" + utf16_to_utf8(r.account));
    env.entries.push_back("PAL_SESSION_ID=" + std::to_string(r.session));
    env.entries.push_back(std::string(kEnvCommandLine) + "=" + utf16_to_utf8(r.command_line));
    env.entries.push_back(std::string(kEnvImageName) + "=" + utf16_to_utf8(r.application));
    env.entries.push_back(std::string(kEnvCurrentDirectory) + "=" + utf16_to_utf8(r.directory));
    // The exit pipe is given as the child's descriptor 3, where run_child places the write end,
    // plus the pipe's inode.
    env.entries.push_back(std::string(kEnvExitPipe) + "=3:" + std::to_string(exit_inode));
    for (const std::string &setting : r.pal_settings) env.entries.push_back(setting);
    // Kept last so that the pointer taken into it in start refers to its value, not to any other
    // entry.
    env.pid_entry = env.entries.size();
    // 20 NUL bytes of room: until the child writes its pid digits the value reads as empty;
    // afterwards the same entry reads as NAME=<pid>.
    env.entries.push_back(std::string(kEnvStartedPid) + "=" + std::string(20, '\0'));
    return env;
}

// ---- launch log

std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += (char)c;
            }
        }
    }
    return out + "\"";
}

// Appends one JSON line per launch to processes/launches.jsonl under the machine root, skipped
// when there is no root or the file cannot be opened.
void log_launch(const StartRequest &r, pid_t pid) {
    std::string root = machine_root();
    if (root.empty()) return;
    std::string dir = root + "/processes";
    ::mkdir(dir.c_str(), 0755);
    SYSTEMTIME t;
    GetSystemTime(&t);
    char when[64];
    snprintf(when, sizeof when, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond, t.wMilliseconds);
    std::string line = std::string("{\"time\":\"") + when + "\",\"via\":" + json_text(r.via) +
                       ",\"creator\":" + json_text(utf16_to_utf8(process_account())) +
                       ",\"account\":" + json_text(utf16_to_utf8(r.account)) +
                       ",\"session\":" + std::to_string(r.session) +
                       ",\"application\":" + json_text(utf16_to_utf8(r.application)) +
                       ",\"command_line\":" + json_text(utf16_to_utf8(r.command_line)) +
                       ",\"directory\":" + json_text(utf16_to_utf8(r.directory)) +
                       ",\"desktop\":" + json_text(utf16_to_utf8(r.desktop)) +
                       ",\"suspended\":" + (r.suspended ? "true" : "false") + ",\"pid\":" + std::to_string(pid) +
                       "}\n";
    int fd = ::open((dir + "/launches.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t w = ::write(fd, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
    ::close(fd);
}

// ---- descriptors

// A copy of fd at 10 or above, close-on-exec, so the child's fixed slots never collide with it.
int high_copy(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// Close-on-exec, so it never leaks into a child other than through the dup2 in run_child.
int null_device() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

// What the child's standard handle `which` (0..2) is: a copy (>= 10) of the descriptor to put there.
int standard_fd(const StartRequest &r, int which) {
    // With STARTF_USESTDHANDLES a given handle is used only when inheritance was requested, the
    // handle is marked inheritable and it wraps an IoObject. Without that flag the child shares
    // this process's descriptor 0..2 unless it has no window or is detached.
    const STARTUPINFOW *si = r.startup;
    int fd = -1;
    if (si && (si->dwFlags & STARTF_USESTDHANDLES)) {
        HANDLE h = which == 0 ? si->hStdInput : which == 1 ? si->hStdOutput : si->hStdError;
        DWORD flags = 0;
        // handle_flags may set an error for an unusable handle; the caller's last error is
        // restored since falling back is not a failure.
        DWORD saved = GetLastError();
        if (r.inherit_handles && h && h != INVALID_HANDLE_VALUE && handle_flags(h, &flags) &&
            (flags & HANDLE_FLAG_INHERIT)) {
            if (Ref<IoObject> io = handle_get<IoObject>(h)) fd = high_copy(io->fd());
        }
        SetLastError(saved);
    } else if (!(r.flags & (CREATE_NO_WINDOW | DETACHED_PROCESS))) {
        fd = high_copy(which);  // the console this process shares with it
    }
    // Anything unusable becomes /dev/null; the temporary descriptor is closed once it is copied
    // high.
    if (fd < 0) {
        int n = null_device();
        fd = high_copy(n);
        if (n >= 0) ::close(n);
    }
    return fd;
}

// Resets to -1 so a later cleanup skips descriptors already closed or handed on.
void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The child between fork and execve: only async-signal-safe calls.
[[noreturn]] void run_child(const int std_fds[3], int exit_w, int gate_r, int err_w, char *pid_digits,
                            const char *host, char *const argv[], char *const envp[], const char *cwd) {
    // execve keeps the signal mask and ignored dispositions, so both are reset to defaults;
    // SIGPIPE alone is set to ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction sa;
        if (sigaction(s, nullptr, &sa) != 0) continue;
        // Windows programs see a failed write on a closed pipe, never a signal.
        if (s == SIGPIPE || sa.sa_handler == SIG_IGN) {
            struct sigaction set;
            memset(&set, 0, sizeof set);
            set.sa_handler = s == SIGPIPE ? SIG_IGN : SIG_DFL;
            sigemptyset(&set.sa_mask);
            sigaction(s, &set, nullptr);
        }
    }
    // Slots: 0..2 the standard handles, 3 the exit pipe, which survives execve since dup2 clears
    // close-on-exec, 4 the gate and 5 the error pipe, both set close-on-exec. All sources are at
    // 10 or above, so no dup2 overwrites a source before it is copied.
    for (int i = 0; i < 3; ++i) ::dup2(std_fds[i], i);
    ::dup2(exit_w, 3);
    if (gate_r >= 0) {
        ::dup2(gate_r, 4);
        ::fcntl(4, F_SETFD, FD_CLOEXEC);
    }
    ::dup2(err_w, 5);
    ::fcntl(5, F_SETFD, FD_CLOEXEC);
    // Closes everything from 6 up; when the close_range call fails, descriptors 6..4095 are closed
    // one by one.
    if (::syscall(SYS_close_range, 6u, ~0u, 0u) != 0)
        for (int fd = 6; fd < 4096; ++fd) ::close(fd);
    // Without a gate, slot 4 is closed so nothing left there reaches the program.
    if (gate_r < 0) ::close(4);

    // Digits come out least significant first and are copied back reversed, straight into the
    // reserved environment entry with no allocation: 507 builds "705" and writes "507".
    pid_t pid = ::getpid();
    char digits[24];
    int n = 0;
    do digits[n++] = (char)('0' + pid % 10);
    while ((pid /= 10) > 0);
    for (int i = 0; i < n; ++i) pid_digits[i] = digits[n - 1 - i];
    pid_digits[n] = '\0';

    // A suspended child waits here for the single byte the parent writes to resume it; end of file
    // or an error means it will never run, so it exits with 1.
    if (gate_r >= 0) {
        char go = 0;
        ssize_t r;
        while ((r = ::read(4, &go, 1)) < 0 && errno == EINTR) {
        }
        if (r != 1) ::_exit(1);  // never resumed: the parent ended or gave it up
        ::close(4);
    }
    if (cwd && *cwd && ::chdir(cwd) != 0) {
        // The folder went away since it was checked: the program still starts, as Windows started it there.
    }
    ::execve(host, argv, envp);
    int e = errno;
    ssize_t w = ::write(5, &e, sizeof e);
    (void)w;
    ::_exit(127);
}

// Maps execve failures to Win32 errors, with three cases set apart from the general errno mapping.
DWORD error_from_exec(int e) {
    switch (e) {
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case E2BIG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return win32_error_from_errno(e);
    }
}

}  // namespace

// Checks the request, creates pipes and standard handles, then builds the environment and argv,
// all before fork, so the child only rearranges descriptors and calls execve. The parent then
// learns whether execve succeeded, unless the child is suspended.
BOOL start(const StartRequest &r, LPPROCESS_INFORMATION pi) {
    if (r.command_line.size() >= kMaxCommandLine) return fail(ERROR_FILENAME_EXCED_RANGE);
    DWORD e = check_program(r.host);
    if (e) return fail(e);

    // Everything the child needs is made before fork.
    int exit_p[2] = {-1, -1}, err_p[2] = {-1, -1}, gate_p[2] = {-1, -1};
    int std_fds[3] = {-1, -1, -1};
    auto cleanup = [&] {
        for (int *p : {exit_p, err_p, gate_p})
            for (int i = 0; i < 2; ++i) close_fd(p[i]);
        for (int &fd : std_fds) close_fd(fd);
    };
    // Every pipe is created close-on-exec; the gate exists only for a suspended start.
    bool ok = ::pipe2(exit_p, O_CLOEXEC) == 0 && ::pipe2(err_p, O_CLOEXEC) == 0 &&
              (!r.suspended || ::pipe2(gate_p, O_CLOEXEC) == 0);
    if (ok) {
        // Each end is moved to 10 or above so the child's dup2 into slots 0..5 cannot overwrite
        // one; any failure becomes ERROR_TOO_MANY_OPEN_FILES.
        for (int *p : {exit_p, err_p, gate_p}) {
            for (int i = 0; i < 2; ++i) {
                if (p[i] < 0) continue;
                int high = high_copy(p[i]);
                ::close(p[i]);
                p[i] = high;
                ok = ok && high >= 0;
            }
        }
    }
    for (int i = 0; ok && i < 3; ++i) ok = (std_fds[i] = standard_fd(r, i)) >= 0;
    if (!ok) {
        cleanup();
        return fail(ERROR_TOO_MANY_OPEN_FILES);
    }
    ::fcntl(exit_p[0], F_SETFL, O_NONBLOCK);
    // The write end's inode identifies the exit pipe in the child's PAL exit variable.
    struct stat exit_st;
    ::fstat(exit_p[1], &exit_st);

    ChildEnvironment env = child_environment(r, (unsigned long long)exit_st.st_ino);
    std::vector<char *> envp;
    for (auto &s : env.entries) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Points just past NAME= of the reserved entry. env.entries is not changed afterwards, so the
    // pointer stays valid, and after fork the child writes into its own copy.
    char *pid_digits = env.entries[env.pid_entry].data() + strlen(kEnvStartedPid) + 1;

    std::vector<std::string> args;
    for (const WString &a : split_command_line(r.command_line)) args.push_back(utf16_to_utf8(a));
    // An empty command line still gives an argv[0], the empty string.
    if (args.empty()) args.emplace_back();
    std::vector<char *> argv;
    for (auto &s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0)
        run_child(std_fds, exit_p[1], gate_p[0], err_p[1], pid_digits, r.host.c_str(), argv.data(), envp.data(),
                  r.host_directory.c_str());
    // errno is saved before the closes below can change it.
    int fork_errno = errno;
    // The parent closes the child's ends; without closing the error pipe's write end, the read
    // below would never see end of file.
    close_fd(exit_p[1]);
    close_fd(err_p[1]);
    close_fd(gate_p[0]);
    for (int &fd : std_fds) close_fd(fd);
    if (pid < 0) {
        cleanup();
        return fail(fork_errno == EAGAIN ? ERROR_NO_SYSTEM_RESOURCES : ERROR_NOT_ENOUGH_MEMORY);
    }
    // For a normal start this read blocks until execve succeeds, giving end of file, or the child
    // sends its errno. A suspended child has not reached execve yet, so nothing is awaited.
    if (!r.suspended) {
        int child_errno = 0;
        ssize_t n;
        while ((n = ::read(err_p[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
        }
        // The failed child is reaped so no zombie remains before the error is returned.
        if (n == (ssize_t)sizeof child_errno) {  // execve failed: the child is gone
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            cleanup();
            return fail(error_from_exec(child_errno));
        }
    }
    close_fd(err_p[0]);

    // adopt_child takes over the exit read end and the gate write end; the locals are set to -1 so
    // cleanup never closes them.
    std::shared_ptr<State> st = adopt_child(pid, exit_p[0], gate_p[1], r.account, r.session);
    exit_p[0] = -1;
    gate_p[1] = -1;
    log_launch(r, pid);
    pi->hProcess = process_handle(st);
    pi->hThread = thread_handle(st);
    pi->dwProcessId = (DWORD)pid;
    // Thread and process share one id, and both handles come from the same state.
    pi->dwThreadId = (DWORD)pid;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// A given directory must resolve to an existing folder, otherwise ERROR_DIRECTORY. Without one the
// current directory is recorded, and a host folder is set only when it exists, so run_child
// otherwise skips chdir and keeps the parent's folder.
DWORD prepare_directory(LPCWSTR given, StartRequest *r) {
    if (given) {
        r->directory = full_path(wview(given));
        std::string host = r->directory.empty() ? std::string() : host_path(r->directory);
        struct stat st;
        if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
        r->host_directory = host;
    } else {
        r->directory = current_directory();
        std::string host = host_path(r->directory);
        struct stat st;
        if (!host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) r->host_directory = host;
    }
    return 0;
}

// The local system SID always reads as "SYSTEM", the default PAL_ACCOUNT value; other accounts are
// DOMAIN\name, or just the name when the domain is empty.
WString TokenIdentity::account() const {
    if (sid == "S-1-5-18") return u"SYSTEM";
    return domain.empty() ? name : domain + u"\\" + name;
}

// The first GetTokenInformation call must fail with ERROR_INSUFFICIENT_BUFFER to report the size.
// The SID pointer points into buf, so it is used only while buf lives; LookupAccountSidW updates
// cn and cd to the actual lengths.
bool token_identity(HANDLE token, TokenIdentity *out) {
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD need = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<BYTE> buf(need);
    if (!GetTokenInformation(token, TokenUser, buf.data(), need, &need)) return false;
    PSID sid = reinterpret_cast<TOKEN_USER *>(buf.data())->User.Sid;
    out->sid = sid_text(sid);
    if (!GetTokenInformation(token, TokenSessionId, &out->session, sizeof out->session, &need)) return false;
    WCHAR name[256], domain[256];
    DWORD cn = 256, cd = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &cn, domain, &cd, &use)) return false;
    out->name.assign(name, cn);
    out->domain.assign(domain, cd);
    return true;
}

// Only the system and Windows folders are searched, and .exe is added only to a bare name without
// an extension.
DWORD locate_for_shell(WStringView file, WString *path, std::string *host) {
    WString name(file);
    if (!has_directory(name) && !has_extension(name)) name += u".exe";
    Found found;
    DWORD e = locate(name, {system_directory(), windows_directory()}, &found);
    if (e) return e;
    *path = found.path;
    *host = found.host;
    return 0;
}

void own_identity(StartRequest *r) {
    r->account = process_account();
    r->session = own_session();
}

}  // namespace pal::process

namespace {

using namespace pal::process;

// pi is zeroed first so a caller sees zeros on every failure. For CreateProcessAsUserW the token's
// SID must equal this process's own unless this process runs as a service account, otherwise
// ERROR_PRIVILEGE_NOT_HELD.
BOOL create_process(HANDLE token, bool as_user, LPCWSTR application, LPWSTR command_line, BOOL inherit,
                    DWORD flags, LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW si,
                    LPPROCESS_INFORMATION pi) {
    if (pi) memset(pi, 0, sizeof *pi);
    if (!si || !pi || (!application && !command_line)) return fail(ERROR_INVALID_PARAMETER);
    if (flags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS | EXTENDED_STARTUPINFO_PRESENT))
        return fail(ERROR_NOT_SUPPORTED);
    if (flags & ~kKnownFlags) return fail(ERROR_INVALID_PARAMETER);

    StartRequest r;
    r.via = as_user ? "CreateProcessAsUserW" : "CreateProcessW";
    if (as_user) {
        pal::process::TokenIdentity user;
        if (!token_identity(token, &user)) return FALSE;
        r.account = user.account();
        r.session = user.session;
        std::string own_sid = pal::process_account_sid();
        if (user.sid != own_sid && !service_account_sid(own_sid)) return fail(ERROR_PRIVILEGE_NOT_HELD);
    } else {
        own_identity(&r);
    }

    Found program;
    // A given application name goes to locate with no search folders; otherwise the program is
    // searched for from the command line's first token.
    DWORD e = application ? locate(pal::wview(application), {}, &program)
                          : program_from_command_line(pal::wview(command_line), &program);
    if (e) return fail(e);
    r.application = program.path;
    r.host = program.host;
    // With no command line, the application name serves as the command line.
    r.command_line = WString(pal::wview(command_line ? command_line : application));
    e = prepare_directory(directory, &r);
    if (e) return fail(e);
    r.inherit_handles = inherit;
    r.flags = flags;
    r.suspended = flags & CREATE_SUSPENDED;
    r.environment = environment;
    r.unicode_environment = flags & CREATE_UNICODE_ENVIRONMENT;
    r.startup = si;
    r.desktop = WString(pal::wview(si->lpDesktop));
    return start(r, pi);
}

}  // namespace

// The security attributes are accepted and ignored; a null token selects this process's own
// identity.
PALAPI BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                           BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW si,
                           LPPROCESS_INFORMATION pi) {
    return create_process(nullptr, false, application, command_line, inherit, flags, environment, directory, si, pi);
}

// The token supplies the account and session the child runs under, checked in create_process.
PALAPI BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                                 LPSECURITY_ATTRIBUTES, BOOL inherit, DWORD flags, LPVOID environment,
                                 LPCWSTR directory, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
    return create_process(token, true, application, command_line, inherit, flags, environment, directory, si, pi);
}
