// Process and thread handles: children of this process (reaped here, exit codes known) and other processes of
// the machine (OpenProcess by id, followed through a pidfd), exit codes, termination and the account a process
// runs as. Starting programs is in create.cpp.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <unordered_map>

#include "internal/object.h"
#include "internal/pipes_process.h"
#include "internal/process.h"
#include "internal/utf.h"
#include "internal/waitable.h"
#include "pal/process.h"
#include "wide_string.h"

namespace pal::process {

namespace {

bool read_file(const std::string &path, std::string *out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) out->append(buf, (size_t)r);
    ::close(fd);
    return r == 0;
}

// Ended (gone or a zombie), for a process without a pidfd.
bool proc_ended(pid_t pid) {
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() || stat[p + 2] == 'Z' || stat[p + 2] == 'X';
}

bool state_ended(State &st) {
    if (st.ended.load()) return true;
    if (st.child) return false;  // its reaper says so
    bool gone = st.pidfd >= 0 ? [&] {
        struct pollfd p = {st.pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }()
                              : proc_ended(st.pid);
    if (gone) st.ended.store(true);
    return gone;
}

// The exit code Windows would show for a child that a signal ended.
DWORD code_for_signal(int sig) {
    switch (sig) {
    case SIGSEGV: case SIGBUS: return 0xC0000005u;  // access violation
    case SIGILL: return 0xC000001Du;                 // illegal instruction
    case SIGFPE: return 0xC0000094u;                 // integer divide by zero
    case SIGABRT: return 3;                          // what abort() exits with
    default: return 1;
    }
}

struct Children {
    std::mutex mu;
    std::unordered_map<pid_t, std::weak_ptr<State>> by_pid;
};

Children &children() {
    static auto *c = new Children();  // never destroyed: reapers may finish during exit
    return *c;
}

// What the handles of a process and of its first thread wait on: both end together.
const void *process_identity(const State *st) { return st; }
const void *first_thread_identity(const State *st) { return reinterpret_cast<const char *>(st) + 1; }

// Waits for the child to end, then reaps it under its lock and records how it ended.
void reap(std::shared_ptr<State> st, int exit_fd) {
    siginfo_t si;
    while (::waitid(P_PID, (id_t)st->pid, &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> g(st->mu);
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(st->pid, &status, 0)) < 0 && errno == EINTR) {
        }
        uint32_t full = 0;
        bool have_full = false;
        if (exit_fd >= 0) {
            have_full = ::read(exit_fd, &full, sizeof full) == (ssize_t)sizeof full;
            ::close(exit_fd);
        }
        if (!st->terminated) {
            if (r == st->pid && WIFEXITED(status)) {
                int low = WEXITSTATUS(status);
                st->exit_code = have_full && (full & 0xFFu) == (uint32_t)low ? full : (DWORD)low;
                st->exit_known = true;
            } else if (r == st->pid && WIFSIGNALED(status)) {
                st->exit_code = code_for_signal(WTERMSIG(status));
                st->exit_known = true;
            }
            // else someone else reaped it (SIGCHLD ignored): the code is lost
        }
        if (st->gate_fd >= 0) {
            ::close(st->gate_fd);
            st->gate_fd = -1;
        }
        st->ended.store(true);
    }
    notify_identity(process_identity(st.get()));
    notify_identity(first_thread_identity(st.get()));
}

class ProcessObject final : public Waitable {
public:
    explicit ProcessObject(std::shared_ptr<State> st) : st(std::move(st)) { this->st->objects.fetch_add(1); }
    ~ProcessObject() override { st->objects.fetch_sub(1); }
    const char *type_name() const override { return "Process"; }
    bool is_signaled() override { return state_ended(*st); }
    DWORD try_acquire() override { return is_signaled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
    bool needs_polling() const override { return !st->child; }
    const void *identity() const override { return process_identity(st.get()); }
    const std::shared_ptr<State> st;
};

// A child's first thread: it lives as long as the process (the host runs the program on the thread whose id is
// the process id).
class ThreadObject final : public ChildThread {
public:
    explicit ThreadObject(std::shared_ptr<State> st) : st(std::move(st)) { this->st->objects.fetch_add(1); }
    ~ThreadObject() override { st->objects.fetch_sub(1); }
    const char *type_name() const override { return "Thread"; }
    bool is_signaled() override { return st->ended.load(); }
    DWORD try_acquire() override { return is_signaled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
    const void *identity() const override { return first_thread_identity(st.get()); }
    DWORD thread_id() const override { return (DWORD)st->pid; }
    DWORD resume() override {
        std::lock_guard<std::mutex> g(st->mu);
        if (st->gate_fd < 0) return 0;
        char go = 1;
        while (::write(st->gate_fd, &go, 1) < 0 && errno == EINTR) {
        }
        ::close(st->gate_fd);
        st->gate_fd = -1;
        return 1;
    }
    DWORD exit_code() override {
        std::lock_guard<std::mutex> g(st->mu);
        return st->ended.load() && st->exit_known ? st->exit_code : STILL_ACTIVE;
    }
    const std::shared_ptr<State> st;
};

std::shared_ptr<State> state_of(HANDLE h) {
    Ref<ProcessObject> p = handle_get<ProcessObject>(h);
    return p ? p->st : nullptr;
}

pid_t pid_of(HANDLE h) {
    if (h == GetCurrentProcess()) return getpid();
    auto st = state_of(h);
    return st ? st->pid : -1;
}

}  // namespace

State::~State() {
    if (pidfd >= 0) ::close(pidfd);
    if (gate_fd >= 0) ::close(gate_fd);
    if (!child) return;
    auto &c = children();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.by_pid.find(pid);
    if (it != c.by_pid.end() && it->second.expired()) c.by_pid.erase(it);
}

std::shared_ptr<State> child_state(pid_t pid) {
    auto &c = children();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.by_pid.find(pid);
    return it == c.by_pid.end() ? nullptr : it->second.lock();
}

std::shared_ptr<State> adopt_child(pid_t pid, int exit_fd, int gate_fd, const WString &account, DWORD session) {
    auto st = std::make_shared<State>(pid, true);
    st->gate_fd = gate_fd;
    st->has_identity = true;
    st->account = account;
    st->session = session;
    {
        auto &c = children();
        std::lock_guard<std::mutex> g(c.mu);
        c.by_pid[pid] = st;
    }
    std::thread(reap, st, exit_fd).detach();
    return st;
}

HANDLE process_handle(std::shared_ptr<State> st) { return handle_insert(new ProcessObject(std::move(st))); }
HANDLE thread_handle(std::shared_ptr<State> st) { return handle_insert(new ThreadObject(std::move(st))); }

}  // namespace pal::process

namespace pal {

bool process_handle_account(HANDLE process, WString *account) {
    using namespace pal::process;
    pid_t pid = pid_of(process);
    if (pid < 0) return false;
    if (pid != getpid()) {
        auto st = state_of(process);
        if (st && st->has_identity) {  // known from its start, also before a suspended child has loaded
            *account = st->account;
            return true;
        }
    }
    std::string value = "SYSTEM";
    if (pid == getpid()) {
        const char *a = getenv("PAL_ACCOUNT");
        if (a && *a) value = a;
    } else {
        std::string env;
        if (!read_file("/proc/" + std::to_string(pid) + "/environ", &env)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        static const std::string key = "PAL_ACCOUNT=";
        for (size_t at = 0; at < env.size();) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, key.size(), key) == 0 && end > at + key.size()) value = env.substr(at + key.size(), end - at - key.size());
            at = end + 1;
        }
    }
    *account = utf8_to_utf16(value);
    return true;
}

}  // namespace pal

using namespace pal::process;

PALAPI HANDLE OpenProcess(DWORD, BOOL, DWORD id) {
    pid_t pid = (pid_t)id;
    if (id == 0 || pid < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<State> st = child_state(pid);
    // An ended child opens only while a handle still names it (its reaper may hold it a moment longer), and not
    // once its id names another process.
    if (st && st->ended.load() && (st->objects.load() == 0 || ::kill(pid, 0) == 0)) st.reset();
    if (!st) {
        st = std::make_shared<State>(pid, false);
        st->pidfd = (int)::syscall(SYS_pidfd_open, pid, 0);
        if (st->pidfd >= 0) ::fcntl(st->pidfd, F_SETFD, FD_CLOEXEC);
        bool missing = st->pidfd < 0 ? ((::kill(pid, 0) != 0 && errno != EPERM) || proc_ended(pid)) : state_ended(*st);
        if (missing) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return process_handle(std::move(st));
}

PALAPI DWORD GetProcessId(HANDLE process) {
    pid_t pid = pid_of(process);
    return pid < 0 ? 0 : (DWORD)pid;
}

PALAPI BOOL GetExitCodeProcess(HANDLE process, LPDWORD code) {
    if (process == GetCurrentProcess()) {
        if (!code) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *code = STILL_ACTIVE;
        return TRUE;
    }
    auto st = state_of(process);
    if (!st) return FALSE;
    if (!code) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool ended = state_ended(*st);
    std::lock_guard<std::mutex> g(st->mu);
    if (!ended) {
        *code = STILL_ACTIVE;
        return TRUE;
    }
    if (!st->exit_known) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    *code = st->exit_code;
    return TRUE;
}

PALAPI BOOL TerminateProcess(HANDLE process, UINT code) {
    if (process == GetCurrentProcess()) ::_exit((int)code);
    auto st = state_of(process);
    if (!st) return FALSE;
    std::lock_guard<std::mutex> g(st->mu);
    if (state_ended(*st)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A child is reaped only under st->mu, so its pid names it here; another process is named by its pidfd.
    int r = st->pidfd >= 0 ? (int)::syscall(SYS_pidfd_send_signal, st->pidfd, SIGKILL, nullptr, 0)
                           : ::kill(st->pid, SIGKILL);
    if (r != 0) {
        SetLastError(ERROR_ACCESS_DENIED);  // gone meanwhile, or another user's process
        return FALSE;
    }
    st->terminated = true;
    st->exit_code = code;
    st->exit_known = true;
    return TRUE;
}

PALAPI DWORD PalGetProcessAccountW(HANDLE process, LPWSTR buffer, DWORD cch) {
    WString account;
    if (!pal::process_handle_account(process, &account)) return 0;
    if (!buffer || cch <= account.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return (DWORD)account.size() + 1;
    }
    std::copy(account.begin(), account.end(), buffer);
    buffer[account.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return (DWORD)account.size();
}
