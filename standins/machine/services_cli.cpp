// winmachine service / session: services and sessions of a simulated machine, through the Windows calls.
#include "services_cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <windows.h>
#include <winsvc.h>
#include <wtsapi32.h>

#include "machine.h"
#include "wide_string.h"

namespace twmachine {

// Help text for the service and session commands; the column layouts it shows are the ones
// FormatServiceState and the session list below print, so a change to either output should be made
// here too.
const char kServicesUsage[] =
    "  service install NAME --image IMAGEPATH [--program HOSTFILE] [--display TEXT] [--account ACCOUNT\n"
    "                  [--password P]] [--start auto|demand|disabled]\n"
    "      Register a service as its installer would (HKLM\\SYSTEM\\CurrentControlSet\\Services\\NAME).\n"
    "      IMAGEPATH is the program's Windows path, quoted when it has blanks, then its arguments;\n"
    "      --program links that host file at the program's path first.\n"
    "  service start NAME [ARG...]\n"
    "      Start it with these start arguments (after --, when they begin with a dash); returns once its\n"
    "      dispatcher took them.\n"
    "  service stop NAME [--timeout MS]\n"
    "      Send stop and wait (default 30000 ms) until it is stopped.\n"
    "  service status NAME\n"
    "      'NAME<TAB>STATE<TAB>pid=N<TAB>accepts=0xN<TAB>exit=N<TAB>checkpoint=N<TAB>waithint=N<TAB>account=A'.\n"
    "  service delete NAME\n"
    "  session logon USER [--remote] [--session N]\n"
    "      Sign USER (an account of the machine or its domain) in: at the console (session 1), or with\n"
    "      --remote in a new remote desktop session. Prints the session id.\n"
    "  session lock|unlock|logoff|disconnect|connect USER [--session N] [--notify-first]\n"
    "      Change USER's session (the first one, or N). Each change is delivered to the running services\n"
    "      that accept session changes (logon, remote connect, lock, unlock, logoff, disconnect, connect),\n"
    "      and waits for their handlers; logoff --notify-first delivers while the session is still listed.\n"
    "  session list\n"
    "      'ID<TAB>STATION<TAB>STATE<TAB>DOMAIN\\USER<TAB>locked|-' per session.\n";

namespace {

// Turns the error codes the service manager and program lookup give into short phrases that keep
// the number in parentheses; any other code becomes "error N", for example 5 gives "error 5".
std::string ErrorText(DWORD e) {
    switch (e) {
    case ERROR_SERVICE_DOES_NOT_EXIST: return "no such service (1060)";
    case ERROR_SERVICE_EXISTS: return "a service of that name exists (1073)";
    case ERROR_SERVICE_ALREADY_RUNNING: return "it is not stopped (1056)";
    case ERROR_SERVICE_NOT_ACTIVE: return "it is not running (1062)";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "it cannot take the control now (1061)";
    case ERROR_SERVICE_LOGON_FAILED: return "its account could not log on as a service (1069)";
    case ERROR_INVALID_SERVICE_ACCOUNT: return "no such account (1057)";
    case ERROR_SERVICE_DISABLED: return "it is disabled (1058)";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "it did not answer in time (1053)";
    case ERROR_PROCESS_ABORTED: return "its process ended (1067)";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "it is marked for deletion (1072)";
    case ERROR_FILE_NOT_FOUND: return "its program is missing (2)";
    default: return "error " + std::to_string(e);
    }
}

// Sets *error to "what: reason" and returns false, so a caller can fail in one statement, e.g.
// "service foo: no such service (1060)".
bool Fail(std::string *error, const std::string &what, DWORD e) {
    *error = what + ": " + ErrorText(e);
    return false;
}

// The names are indexed by the SERVICE_STATUS state values 1 to 7; 0 and anything from 8 up give
// "?".
const char *StateName(DWORD s) {
    static const char *names[] = {"?",       "STOPPED",          "START_PENDING",  "STOP_PENDING",
                                  "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return s < 8 ? names[s] : "?";
}

// Opens the service with the access asked for (its handle and the manager's are closed by Close).
struct Opened {
    // Either handle can stay null when Open fails partway, and only those that are set get closed.
    SC_HANDLE scm = nullptr, service = nullptr;
    // The service handle is closed before the manager handle it was opened through.
    ~Opened() {
        if (service) CloseServiceHandle(service);
        if (scm) CloseServiceHandle(scm);
    }
};
// Asks the manager for connect and create rights whatever the command, then opens the service with
// the given access. On failure the handles already opened stay in *o for its destructor, and the
// message names the service, e.g. "service foo: no such service (1060)".
bool Open(const std::string &name, DWORD access, Opened *o, std::string *error) {
    o->scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!o->scm) return Fail(error, "cannot open the service manager", GetLastError());
    o->service = OpenServiceW(o->scm, Utf16(name).c_str(), access);
    if (!o->service) return Fail(error, "service " + name, GetLastError());
    return true;
}

// A monotonic clock in milliseconds, so a change of the wall clock cannot shorten or stretch the
// wait for a stop.
uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The program's Windows path at the head of an image path.
std::string ProgramOf(const std::string &image) {
    // A quoted path runs to the next quote, or to the end when there is none: "\"C:\\Program
    // Files\\a.exe\" -x" gives C:\Program Files\a.exe.
    if (!image.empty() && image[0] == '"') {
        size_t close = image.find('"', 1);
        return image.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    // An unquoted path ends at the first blank, or is the whole string: "C:\\svc.exe run" gives
    // C:\svc.exe.
    return image.substr(0, image.find(' '));
}

// One session as enumerated; user and domain stay empty when nobody is signed in or the query for
// them failed.
struct SessionRecord {
    DWORD id = 0;
    WTS_CONNECTSTATE_CLASS state = WTSDown;
    WString station, user, domain;
};

// A snapshot of the machine's sessions, empty when enumeration fails. The user and domain are
// asked for separately per session, because the enumeration gives only id, state and station.
std::vector<SessionRecord> Sessions() {
    std::vector<SessionRecord> out;
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return out;
    for (DWORD i = 0; i < count; ++i) {
        SessionRecord r;
        r.id = info[i].SessionId;
        r.state = info[i].State;
        r.station = info[i].pWinStationName ? info[i].pWinStationName : u"";
        // Each pair names what to query and the field it fills, so one loop body serves both.
        for (auto [cls, field] : {std::pair{WTSUserName, &r.user}, std::pair{WTSDomainName, &r.domain}}) {
            LPWSTR buf = nullptr;
            DWORD bytes = 0;
            if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, r.id, cls, &buf, &bytes)) {
                *field = buf;
                // The text is copied into the field before the buffer is freed.
                WTSFreeMemory(buf);
            }
        }
        out.push_back(r);
    }
    WTSFreeMemory(info);
    return out;
}

// Returns the raw flags as well as the two booleans, so a caller can write them back with one bit
// changed. The call's result is not checked; flags starts at 0.
DWORD SessionFlags(DWORD id, bool *remote, bool *locked) {
    DWORD flags = 0;
    PalGetSessionFlags(id, &flags);
    *remote = (flags & PAL_SESSION_REMOTE) != 0;
    *locked = (flags & PAL_SESSION_LOCKED) != 0;
    return flags;
}

}  // namespace

// Checks the arguments, links the program when one is given, then creates an own-process service
// with normal error control and the chosen start type.
bool InstallMachineService(const ServiceSpec &spec, std::string *error) {
    if (spec.name.empty() || spec.image.empty()) {
        *error = "service install needs NAME and --image";
        return false;
    }
    // None of the three start constants is 0, so 0 marks any other value as invalid.
    DWORD start = spec.start == "auto" ? SERVICE_AUTO_START
                  : spec.start == "demand" ? SERVICE_DEMAND_START
                  : spec.start == "disabled" ? SERVICE_DISABLED
                                             : 0;
    if (!start) {
        *error = "--start must be auto, demand or disabled";
        return false;
    }
    // The program is linked at the path taken from the image path before the service exists, so a
    // failed link leaves no service behind.
    if (!spec.program.empty() && !InstallProgram(ProgramOf(spec.image), spec.program, error)) return false;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return Fail(error, "cannot open the service manager", GetLastError());
    // Kept in named locals so their buffers live through the call and the password's can be wiped
    // afterwards.
    WString account = Utf16(spec.account), password = Utf16(spec.password);
    SC_HANDLE s = CreateServiceW(scm, Utf16(spec.name).c_str(),
                                 spec.display.empty() ? nullptr : Utf16(spec.display).c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, Utf16(spec.image).c_str(),
                                 nullptr, nullptr, nullptr, account.empty() ? nullptr : account.c_str(),
                                 spec.password.empty() ? nullptr : password.c_str());
    // Read at once, before wiping and closing can change the last error.
    DWORD e = GetLastError();
    // The password copy is wiped whether or not creation succeeded.
    SecureZeroMemory(password.data(), password.size() * sizeof(WCHAR));
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return s ? true : Fail(error, "cannot install " + spec.name, e);
}

// Needs only DELETE access; a service still running is marked for deletion, which
// StopMachineService then sees as ERROR_SERVICE_DOES_NOT_EXIST.
bool DeleteMachineService(const std::string &name, std::string *error) {
    Opened o;
    if (!Open(name, DELETE, &o, error)) return false;
    return DeleteService(o.service) ? true : Fail(error, "cannot delete " + name, GetLastError());
}

bool StartMachineService(const std::string &name, const std::vector<std::string> &args, std::string *error) {
    Opened o;
    if (!Open(name, SERVICE_START, &o, error)) return false;
    // All strings are converted first and their pointers taken afterwards, since growing `wide`
    // may move the strings and their buffers.
    std::vector<WString> wide;
    for (const std::string &a : args) wide.push_back(Utf16(a));
    std::vector<LPCWSTR> argv;
    for (const WString &w : wide) argv.push_back(w.c_str());
    // With no arguments a null vector and a count of 0 are passed.
    if (!StartServiceW(o.service, (DWORD)argv.size(), argv.empty() ? nullptr : argv.data()))
        return Fail(error, "cannot start " + name, GetLastError());
    return true;
}

// Sends stop, treats a service that is not running as already stopping, then polls until it
// reports STOPPED or the timeout ends.
bool StopMachineService(const std::string &name, unsigned timeout_ms, std::string *error) {
    Opened o;
    if (!Open(name, SERVICE_STOP | SERVICE_QUERY_STATUS, &o, error)) return false;
    SERVICE_STATUS st{};
    if (!ControlService(o.service, SERVICE_CONTROL_STOP, &st) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
        return Fail(error, "cannot stop " + name, GetLastError());
    // The status is read at least once before the deadline is checked, so a timeout of 0 still
    // succeeds for a service that is already stopped.
    uint64_t deadline = NowMs() + timeout_ms;
    for (;;) {
        if (!QueryServiceStatus(o.service, &st)) {
            if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;  // it was marked for deletion
            return Fail(error, "cannot query " + name, GetLastError());
        }
        if (st.dwCurrentState == SERVICE_STOPPED) return true;
        if (NowMs() >= deadline) break;
        // Polls every 5 ms, about 6000 times for the default 30000 ms.
        usleep(5000);
    }
    *error = name + " is still " + StateName(st.dwCurrentState) + " after " + std::to_string(timeout_ms) + " ms";
    return false;
}

// Fills *out from two reads: the status with process id, and the configuration for the account.
bool QueryMachineService(const std::string &name, ServiceState *out, std::string *error) {
    Opened o;
    if (!Open(name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, &o, error)) return false;
    SERVICE_STATUS_PROCESS p{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(o.service, SC_STATUS_PROCESS_INFO, (LPBYTE)&p, sizeof p, &needed))
        return Fail(error, "cannot query " + name, GetLastError());
    // The configuration's strings follow the structure in this buffer, so `config` is valid only
    // while `buf` lives.
    std::vector<BYTE> buf(8192);
    if (!QueryServiceConfigW(o.service, (LPQUERY_SERVICE_CONFIGW)buf.data(), (DWORD)buf.size(), &needed))
        return Fail(error, "cannot read the configuration of " + name, GetLastError());
    auto *config = (LPQUERY_SERVICE_CONFIGW)buf.data();
    out->name = name;
    out->state = StateName(p.dwCurrentState);
    // The account is the configuration's start name, e.g. LocalSystem.
    out->account = Utf8(config->lpServiceStartName);
    out->pid = p.dwProcessId;
    out->accepted = p.dwControlsAccepted;
    out->exit_code = p.dwWin32ExitCode;
    out->checkpoint = p.dwCheckPoint;
    out->wait_hint = p.dwWaitHint;
    return true;
}

// One tab-separated line in the layout of the usage text; accepted controls are in hex, e.g. stop
// (1) and shutdown (4) give 0x5.
std::string FormatServiceState(const ServiceState &s) {
    char accepts[16];
    snprintf(accepts, sizeof accepts, "0x%lX", s.accepted);
    return s.name + "\t" + s.state + "\tpid=" + std::to_string(s.pid) + "\taccepts=" + accepts +
           "\texit=" + std::to_string(s.exit_code) + "\tcheckpoint=" + std::to_string(s.checkpoint) +
           "\twaithint=" + std::to_string(s.wait_hint) + "\taccount=" + s.account;
}

// Resolves USER to an account, takes a snapshot of the sessions, picks the target session, records
// the new state with pal and then delivers the notice to the services. *session gets the id once
// one is chosen.
bool ChangeSession(SessionChange change, const std::string &user, const SessionOptions &options,
                   unsigned long *session, std::string *error) {
    // The account: a user of the machine or its domain, recorded as DOMAIN\name.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD cb = sizeof sid;
    WCHAR domain[256];
    DWORD cch = 256;
    SID_NAME_USE use;
    WString wuser = Utf16(user);
    // Only a user account is accepted; a group or alias that resolves is rejected like an unknown
    // name.
    if (!LookupAccountNameW(nullptr, wuser.c_str(), sid, &cb, domain, &cch, &use) || use != SidTypeUser) {
        *error = "no user account " + user;
        return false;
    }
    // The name after any backslash, so "DOM\alice" and "alice" both compare against a session's
    // user; the domain always comes from the lookup.
    size_t slash = wuser.find(u'\\');
    WString bare = slash == WString::npos ? wuser : wuser.substr(slash + 1);
    WString account = WString(domain) + u"\\" + bare;

    std::vector<SessionRecord> all = Sessions();
    const SessionRecord *found = nullptr;
    // With --session, the session of that id whoever is in it; otherwise the first session whose
    // user and domain match without case. `found` points into `all`, which is not changed
    // afterwards.
    for (const SessionRecord &r : all) {
        bool mine = _wcsicmp(r.user.c_str(), bare.c_str()) == 0 && _wcsicmp(r.domain.c_str(), domain) == 0;
        if (options.session ? r.id == options.session : mine) {
            found = &r;
            break;
        }
    }
    // Runs after the record is written, so a failing notice leaves the new state in place and the
    // message says so.
    auto notify = [&](DWORD event, DWORD id) -> bool {
        DWORD e = PalNotifySessionChange(event, id, TRUE);
        if (e) return Fail(error, "the session changed, but a service did not take the notice", e);
        return true;
    };
    auto record = [&](DWORD id, LPCWSTR who, WTS_CONNECTSTATE_CLASS state, DWORD flags) -> bool {
        DWORD e = PalSetSession(id, who, state, flags);
        return e ? Fail(error, "cannot record session " + std::to_string(id), e) : true;
    };

    // The id is --session N if given, else 1 for the console, else the lowest free id from 2 up:
    // with sessions 0, 1 and 2 listed, 2 is taken and 3 is chosen.
    if (change == SessionChange::Logon) {
        DWORD id = (DWORD)options.session;
        if (!id && !options.remote) id = 1;
        if (!id) {
            id = 2;
            for (bool taken = true; taken; ++id) {
                taken = false;
                for (const SessionRecord &r : all) taken = taken || r.id == id;
                if (!taken) break;
            }
        }
        // A listed session with nobody signed in may be reused; one with a user is refused.
        for (const SessionRecord &r : all)
            if (r.id == id && !r.user.empty()) {
                *error = "session " + std::to_string(id) + " has " + Utf8(r.domain) + "\\" + Utf8(r.user) +
                         " signed in (log them off, or use --remote)";
                return false;
            }
        // Remote sessions get a remote-connect notice before the logon notice, and both come after
        // the record.
        if (!record(id, account.c_str(), WTSActive, options.remote ? PAL_SESSION_REMOTE : 0)) return false;
        *session = id;
        if (options.remote && !notify(WTS_REMOTE_CONNECT, id)) return false;
        return notify(WTS_SESSION_LOGON, id);
    }

    // Every other change needs a session with someone signed in.
    if (!found || found->user.empty()) {
        *error = options.session ? "nobody is signed in to session " + std::to_string(options.session)
                                 : user + " is not signed in";
        return false;
    }
    DWORD id = found->id;
    *session = id;
    bool remote = false, locked = false;
    // Read fresh so lock and unlock change only the locked bit and keep the remote bit.
    DWORD flags = SessionFlags(id, &remote, &locked);
    switch (change) {
    case SessionChange::Lock:
        return record(id, account.c_str(), found->state, flags | PAL_SESSION_LOCKED) && notify(WTS_SESSION_LOCK, id);
    case SessionChange::Unlock:
        return record(id, account.c_str(), found->state, flags & ~DWORD(PAL_SESSION_LOCKED)) &&
               notify(WTS_SESSION_UNLOCK, id);
    // The notice kind depends on whether the session was recorded as remote.
    case SessionChange::Disconnect:
        return record(id, account.c_str(), WTSDisconnected, flags) &&
               notify(remote ? WTS_REMOTE_DISCONNECT : WTS_CONSOLE_DISCONNECT, id);
    case SessionChange::Connect:
        return record(id, account.c_str(), WTSActive, flags) &&
               notify(remote ? WTS_REMOTE_CONNECT : WTS_CONSOLE_CONNECT, id);
    // With notify_first the logoff notice goes out while the session is still recorded; otherwise
    // after. The console session 1 is kept but emptied, others are removed.
    case SessionChange::Logoff: {
        if (options.notify_first && !notify(WTS_SESSION_LOGOFF, id)) return false;
        DWORD e = id == 1 ? PalSetSession(1, nullptr, WTSConnected, 0) : PalRemoveSession(id);
        if (e == ERROR_NOT_FOUND) e = PalSetSession(id, nullptr, WTSConnected, 0);  // the process's own session
        if (e) return Fail(error, "cannot record session " + std::to_string(id), e);
        // Skips the second notice when it was already sent first.
        return options.notify_first || notify(WTS_SESSION_LOGOFF, id);
    }
    case SessionChange::Logon: break;
    }
    // Reached only for a value outside the listed changes.
    return false;
}

namespace {

int Error(const std::string &message) { return CommandError(message); }
void Out(const std::string &line) { PrintLine(line); }

// The options of both commands in one place; --start defaults to demand, and have_root records
// whether --root was given.
struct Args {
    std::vector<std::string> positional;
    std::string root, image, program, display, account, password, start = "demand", timeout, session;
    bool have_root = false, remote = false, notify_first = false;
    std::string error;
};

// Both commands share one table, so an option that means nothing to a command is accepted and
// ignored.
Args Parse(int argc, char **argv) {
    Args a;
    a.error = ParseCommandLine(argc, argv, "--",
                               {{"--root", &a.root, &a.have_root},
                                {"--image", &a.image, nullptr},
                                {"--program", &a.program, nullptr},
                                {"--display", &a.display, nullptr},
                                {"--account", &a.account, nullptr},
                                {"--password", &a.password, nullptr},
                                {"--start", &a.start, nullptr},
                                {"--timeout", &a.timeout, nullptr},
                                {"--session", &a.session, nullptr}},
                               {{"--remote", &a.remote}, {"--notify-first", &a.notify_first}}, &a.positional);
    return a;
}

bool Number(const std::string &s, unsigned long *out) {
    // Only plain decimal digits, at most 9 of them, so the value always fits in 32 bits; "0"
    // passes here and callers that need more reject it.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9) return false;
    *out = strtoul(s.c_str(), nullptr, 10);
    return true;
}

}  // namespace

// Parses, opens the machine, then dispatches on the first word; the second word is always the
// service name.
int RunServiceCommand(int argc, char **argv) {
    Args a = Parse(argc, argv);
    if (!a.error.empty()) return Error(a.error);
    std::string error;
    if (!OpenMachine(a.have_root ? &a.root : nullptr, &error)) return Error(error);
    if (a.positional.size() < 2) return Error("service needs a command (install, start, stop, status, delete) and NAME");
    const std::string &cmd = a.positional[0], &name = a.positional[1];
    if (cmd == "install") {
        if (a.positional.size() != 2) return Error("service install takes one NAME");
        ServiceSpec spec{name, a.image, a.program, a.display, a.account, a.password, a.start};
        if (!InstallMachineService(spec, &error)) return Error(error);
        return 0;
    }
    // Start and stop fall through to the status read below, so a successful one prints the
    // service's status line; install and delete return without printing.
    if (cmd == "start") {
        std::vector<std::string> args(a.positional.begin() + 2, a.positional.end());
        if (!StartMachineService(name, args, &error)) return Error(error);
    } else if (cmd == "stop") {
        unsigned long timeout = 30000;
        // Default 30000 ms; the timeout is checked before the argument count.
        if (!a.timeout.empty() && !Number(a.timeout, &timeout)) return Error("bad --timeout '" + a.timeout + "'");
        if (a.positional.size() != 2) return Error("service stop takes one NAME");
        if (!StopMachineService(name, (unsigned)timeout, &error)) return Error(error);
    } else if (cmd == "delete") {
        if (a.positional.size() != 2) return Error("service delete takes one NAME");
        return DeleteMachineService(name, &error) ? 0 : Error(error);
    } else if (cmd != "status") {
        return Error("unknown service command '" + cmd + "'");
    } else if (a.positional.size() != 2) {
        return Error("service status takes one NAME");
    }
    // Reached by status, and after a successful start or stop.
    ServiceState s;
    if (!QueryMachineService(name, &s, &error)) return Error(error);
    Out(FormatServiceState(s));
    return 0;
}

// Parses, opens the machine, then either lists sessions or runs one change for one USER.
int RunSessionCommand(int argc, char **argv) {
    Args a = Parse(argc, argv);
    if (!a.error.empty()) return Error(a.error);
    std::string error;
    if (!OpenMachine(a.have_root ? &a.root : nullptr, &error)) return Error(error);
    if (a.positional.empty()) return Error("session needs a command (logon, lock, unlock, logoff, disconnect, connect, list)");
    const std::string &cmd = a.positional[0];
    if (cmd == "list") {
        for (const SessionRecord &r : Sessions()) {
            // Indexed by WTS_CONNECTSTATE_CLASS from WTSActive (0) to WTSInit (9); any larger
            // value prints "?".
            static const char *states[] = {"Active", "Connected", "ConnectQuery", "Shadow", "Disconnected",
                                           "Idle",   "Listen",    "Reset",        "Down",   "Init"};
            bool remote = false, locked = false;
            SessionFlags(r.id, &remote, &locked);
            std::string who = r.user.empty() ? "-" : Utf8(r.domain) + "\\" + Utf8(r.user);
            Out(std::to_string(r.id) + "\t" + (r.station.empty() ? "-" : Utf8(r.station)) + "\t" +
                (r.state <= WTSInit ? states[r.state] : "?") + "\t" + who + "\t" + (locked ? "locked" : "-"));
        }
        return 0;
    }
    // Maps each command word to its change; only logon prints anything, the session id it used.
    struct Cmd {
        const char *name;
        SessionChange change;
    } cmds[] = {{"logon", SessionChange::Logon},           {"lock", SessionChange::Lock},
                {"unlock", SessionChange::Unlock},         {"logoff", SessionChange::Logoff},
                {"disconnect", SessionChange::Disconnect}, {"connect", SessionChange::Connect}};
    for (const Cmd &c : cmds) {
        if (cmd != c.name) continue;
        if (a.positional.size() != 2) return Error("session " + cmd + " takes one USER");
        SessionOptions options;
        options.remote = a.remote;
        options.notify_first = a.notify_first;
        // 0 is refused because options.session 0 means no session was given.
        if (!a.session.empty() && (!Number(a.session, &options.session) || options.session == 0))
            return Error("bad --session '" + a.session + "'");
        unsigned long id = 0;
        if (!ChangeSession(c.change, a.positional[1], options, &id, &error)) return Error(error);
        if (c.change == SessionChange::Logon) Out(std::to_string(id));
        return 0;
    }
    return Error("unknown session command '" + cmd + "'");
}

// Returns false, leaving *exit_code alone, when the first word after any leading "--root DIR"
// pairs is neither service nor session, so the caller can try other commands.
bool TryRunServicesCommand(int argc, char **argv, int *exit_code) {
    std::vector<char *> args, root;
    int i = 1;
    // Skips leading "--root DIR" pairs, keeping the last; a "--root" without a value ends the loop
    // and the word check then returns false.
    for (; i < argc && strcmp(argv[i], "--root") == 0 && i + 1 < argc; i += 2) root = {argv[i], argv[i + 1]};
    if (i >= argc || (strcmp(argv[i], "service") != 0 && strcmp(argv[i], "session") != 0)) return false;
    // The command word takes the program name's place in the rebuilt vector, and the kept --root
    // pair goes at the end so the parser still reads it.
    for (int k = i; k < argc; ++k) args.push_back(argv[k]);
    args.insert(args.end(), root.begin(), root.end());
    // A null ends the vector as argv's convention asks; n does not count it.
    args.push_back(nullptr);
    int n = (int)args.size() - 1;
    *exit_code = strcmp(argv[i], "service") == 0 ? RunServiceCommand(n, args.data()) : RunSessionCommand(n, args.data());
    return true;
}

}  // namespace twmachine
