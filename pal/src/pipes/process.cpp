// Process handles for identity checks: OpenProcess by id, the process's account from its environment.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "internal/object.h"
#include "internal/pipes_process.h"
#include "internal/utf.h"
#include "internal/waitable.h"
#include "wide_string.h"

namespace {

// Appends the whole file to out in 4096-byte reads; returns true only when reading stopped at end
// of file, so an open failure or a read error gives false, and out may then hold part of the file.
bool read_file(const std::string &path, std::string *out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) out->append(buf, (size_t)r);
    ::close(fd);
    return r == 0;
}

// Ended (gone or a zombie).
bool process_ended(pid_t pid) {
    std::string stat;
    // Any failure to read /proc/<pid>/stat counts as ended, which covers a pid that no longer
    // exists.
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself contain ')'; for "12 (a) b) S 1" the last ')' is followed by " S". A
    // missing ')' or a truncated line also counts as ended, as do the states 'Z' and 'X'.
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() || stat[p + 2] == 'Z' || stat[p + 2] == 'X';
}

// A waitable whose signaled state is not stored but recomputed from /proc on every query, so it
// reports that it needs polling.
class ProcessObject final : public pal::Waitable {
public:
    explicit ProcessObject(pid_t pid) : pid(pid) {}
    const char *type_name() const override { return "Process"; }
    bool is_signaled() override { return process_ended(pid); }
    // Acquiring consumes nothing: once the process has ended every try succeeds.
    DWORD try_acquire() override { return is_signaled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
    bool needs_polling() const override { return true; }
    const pid_t pid;
};

// The GetCurrentProcess pseudo-handle maps to this process's own pid; any other handle must
// resolve to a ProcessObject, otherwise -1.
pid_t pid_of(HANDLE h) {
    if (h == GetCurrentProcess()) return getpid();
    pal::Ref<ProcessObject> p = pal::handle_get<ProcessObject>(h);
    return p ? p->pid : -1;
}

}  // namespace

namespace pal {

// The account is the PAL_ACCOUNT variable of the target process, "SYSTEM" when it is unset or
// empty; this process reads its own environment, any other is read from /proc/<pid>/environ.
bool process_handle_account(HANDLE process, WString *account) {
    pid_t pid = pid_of(process);
    if (pid < 0) return false;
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
        // Entries are NUL-separated and the last non-empty PAL_ACCOUNT wins. For
        // "A=1\0PAL_ACCOUNT=bob\0" the second entry spans 4..19 and yields the 3 characters "bob".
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

PALAPI HANDLE OpenProcess(DWORD, BOOL, DWORD pid) {
    // kill with signal 0 only probes existence; EPERM means the process exists but belongs to
    // someone else, so it is accepted. Pid 0, values negative as int, and zombies are refused.
    if (pid == 0 || (int)pid < 0 || (::kill((pid_t)pid, 0) != 0 && errno != EPERM) || process_ended((pid_t)pid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    // The object holds only the pid, so every later query looks the process up again by that
    // number.
    return pal::handle_insert(new ProcessObject((pid_t)pid));
}

PALAPI DWORD GetProcessId(HANDLE process) {
    pid_t pid = pid_of(process);
    return pid < 0 ? 0 : (DWORD)pid;
}

PALAPI DWORD PalGetProcessAccountW(HANDLE process, LPWSTR buffer, DWORD cch) {
    WString account;
    if (!pal::process_handle_account(process, &account)) return 0;
    // cch counts WCHARs including the terminator. For "SYSTEM", cch 6 fails and returns 7, the
    // size needed; cch 7 copies it and returns 6, the length without the terminator.
    if (!buffer || cch <= account.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return (DWORD)account.size() + 1;
    }
    std::copy(account.begin(), account.end(), buffer);
    buffer[account.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return (DWORD)account.size();
}
