// This process's side of being started by pal: its Windows command line, and its 32-bit exit code reported
// to the parent (the host keeps only 8 bits of an exit status).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "internal/process.h"
#include "internal/utf.h"
#include "pal/process.h"

namespace pal::process {

namespace {

// The values a pal parent left are for this process only when they name its pid: a program that the child
// starts by other means inherits them unchanged.
bool started_by_pal() {
    const char *p = getenv(kEnvStartedPid);
    return p && *p && strtol(p, nullptr, 10) == (long)getpid();
}

void report_exit(int status, void *fd) {
    uint32_t code = (uint32_t)status;
    ssize_t r = ::write((int)(intptr_t)fd, &code, sizeof code);
    (void)r;
}

// Takes the exit-code pipe: it must be the very pipe the parent named (descriptor and inode), and it must not
// pass to this process's own children.
__attribute__((constructor)) void adopt_exit_pipe() {
    if (!started_by_pal()) return;
    const char *v = getenv(kEnvExitPipe);
    if (!v) return;
    char *end = nullptr;
    long fd = strtol(v, &end, 10);
    if (!end || *end != ':' || fd < 3) return;
    unsigned long long inode = strtoull(end + 1, nullptr, 10);
    struct stat st;
    if (::fstat((int)fd, &st) != 0 || !S_ISFIFO(st.st_mode) || (unsigned long long)st.st_ino != inode) return;
    ::fcntl((int)fd, F_SETFD, FD_CLOEXEC);
    on_exit(report_exit, (void *)(intptr_t)fd);
}

WString host_command_line() {
    std::string raw;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, (size_t)r);
        ::close(fd);
    }
    WString line;
    size_t at = 0, index = 0;
    while (at < raw.size()) {
        size_t end = raw.find('\0', at);
        if (end == std::string::npos) end = raw.size();
        WString arg = utf8_to_utf16(std::string_view(raw).substr(at, end - at));
        if (index++ == 0) {
            // The program follows the simpler first-argument rule: quotes only group.
            line += arg.find_first_of(u" \t") == WString::npos && !arg.empty() ? arg : u"\"" + arg + u"\"";
        } else {
            line += u' ';
            line += quote_argument(arg);
        }
        at = end + 1;
    }
    return line;
}

const WString &command_line() {
    static const WString *line = [] {
        const char *given = started_by_pal() ? getenv(kEnvCommandLine) : nullptr;
        return new WString(given ? utf8_to_utf16(given) : host_command_line());
    }();
    return *line;
}

}  // namespace

}  // namespace pal::process

PALAPI LPWSTR GetCommandLineW(void) {
    static WString *copy = new WString(pal::process::command_line());  // writable, as Windows hands it out
    return copy->data();
}

PALAPI LPSTR GetCommandLineA(void) {
    static std::string *copy = new std::string(pal::utf16_to_utf8(pal::process::command_line()));
    return copy->data();
}

PALAPI void ExitProcess(UINT code) { exit((int)code); }
