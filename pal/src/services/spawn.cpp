// Starting a service's program: ImagePath as a Windows command line, run as the service's account in session 0,
// detached from whoever started it (its own session, no inherited descriptors), its output in the service's log.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/accounts.h"
#include "internal/paths.h"
#include "internal/utf.h"
#include "services/internal.h"

extern char **environ;

namespace pal::svc {

namespace {

bool is_space(WCHAR c) { return c == u' ' || c == u'\t'; }

// The program of a command line: quoted, or the whole line when it names a file, or up to the first blank (never
// a guess among the blanks of an unquoted path). *rest is what follows it.
WString program_of(WStringView line, WStringView *rest) {
    size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    if (i < line.size() && line[i] == u'"') {
        size_t close = line.find(u'"', i + 1);
        size_t end = close == WStringView::npos ? line.size() : close;
        *rest = close == WStringView::npos ? WStringView() : line.substr(close + 1);
        return WString(line.substr(i + 1, end - i - 1));
    }
    WStringView whole = line.substr(i);
    std::string host = host_path(whole);
    std::error_code ec;
    if (!host.empty() && std::filesystem::is_regular_file(host, ec)) {
        *rest = WStringView();
        return WString(whole);
    }
    size_t end = i;
    while (end < line.size() && !is_space(line[end])) ++end;
    *rest = line.substr(end);
    return WString(line.substr(i, end - i));
}

// The arguments after the program, by the Windows rules: blanks separate, quotes group, 2n backslashes before a
// quote give n and the quote is a delimiter, 2n+1 give n and a literal quote, other backslashes are literal.
std::vector<WString> split_arguments(WStringView s) {
    std::vector<WString> out;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && is_space(s[i])) ++i;
        if (i >= s.size()) break;
        WString arg;
        bool quoted = false;
        while (i < s.size() && (quoted || !is_space(s[i]))) {
            size_t slashes = 0;
            while (i < s.size() && s[i] == u'\\') {
                ++slashes;
                ++i;
            }
            if (i < s.size() && s[i] == u'"') {
                arg.append(slashes / 2, u'\\');
                if (slashes % 2) {
                    arg += u'"';
                } else if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
                    arg += u'"';  // "" inside quotes is a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, u'\\');
                if (i < s.size() && (quoted || !is_space(s[i]))) arg += s[i++];
            }
        }
        out.push_back(arg);
    }
    return out;
}

// The environment of a service process: the starter's, without its identity, session and service start.
std::vector<std::string> service_environment(WStringView account, WStringView name, uint64_t instance,
                                             WStringView program) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        std::string v = *e;
        std::string key = v.substr(0, v.find('='));
        if (key == "PAL_ACCOUNT" || key == "PAL_ACCOUNT_SID" || key == "PAL_SESSION_ID" ||
            key == "PAL_REMOTE_SESSION" || key == "PAL_SERVICE_CONTROL" || key == "PAL_IMPERSONATION" ||
            key == "PAL_IMAGE_NAME")
            continue;
        env.push_back(v);
    }
    env.push_back("PAL_ACCOUNT=" + utf16_to_utf8(account));
    std::string sid = account_sid(account);
    if (!sid.empty()) env.push_back("PAL_ACCOUNT_SID=" + sid);
    env.push_back("PAL_IMAGE_NAME=" + utf16_to_utf8(program));
    env.push_back("PAL_SESSION_ID=0");
    char id[24];
    snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(instance));
    env.push_back("PAL_SERVICE_CONTROL=" + std::string(id) + ":" + utf16_to_utf8(name));
    return env;
}

}  // namespace

DWORD spawn_service(WStringView name, WStringView image_path, WStringView account, uint64_t instance, pid_t *pid) {
    WStringView rest;
    WString program = program_of(image_path, &rest);
    // A program without a drive is System32's, where services start; never one found on a search path.
    if (!program.empty() && !(program.size() > 2 && program[1] == u':' && (program[2] == u'\\' || program[2] == u'/')))
        program = u"C:\\Windows\\System32\\" + program;
    std::string exe = program.empty() ? std::string() : host_path(program);
    struct stat st;
    if (exe.empty() || stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    if (access(exe.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;

    std::vector<std::string> args{utf16_to_utf8(program)};
    for (const WString &a : split_arguments(rest)) args.push_back(utf16_to_utf8(a));
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = service_environment(account, name, instance, program);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string logs = machine_root() + "/services/logs";
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    std::string log = logs + "/" + utf16_to_utf8(name) + ".log";
    std::string cwd = host_path(u"C:\\Windows\\System32");

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return rc == ENOENT ? ERROR_FILE_NOT_FOUND : rc == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
    // The service outlives its starter; while the starter lives, it reaps the process when it ends.
    pid_t child = *pid;
    std::thread([child] {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return ERROR_SUCCESS;
}

void kill_process(pid_t pid) {
    if (pid > 0 && pid != getpid()) ::kill(pid, SIGKILL);
}

}  // namespace pal::svc
