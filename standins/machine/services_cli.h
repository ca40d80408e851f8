// winmachine's "service" and "session" commands: install and drive services on a simulated machine, and sign users
// in and out of its sessions with the notices running services get. The functions are what tests call.
#pragma once

#include <string>
#include <vector>

namespace twmachine {

extern const char kServicesUsage[];

struct ServiceSpec {
    std::string name;
    std::string image;        // ImagePath: the program's Windows path (quoted when it has blanks), then arguments
    std::string program;      // a host file to link at the program's path first (empty: it is there already)
    std::string display;      // empty: the name
    std::string account;      // empty: LocalSystem
    std::string password;
    std::string start = "demand";  // auto, demand or disabled
};
bool InstallMachineService(const ServiceSpec &spec, std::string *error);
bool DeleteMachineService(const std::string &name, std::string *error);
// Returns once the service's dispatcher took the arguments (StartServiceW).
bool StartMachineService(const std::string &name, const std::vector<std::string> &args, std::string *error);
// Sends stop and waits up to timeout_ms for SERVICE_STOPPED; false (with the state in the error) when it does not
// stop in time.
bool StopMachineService(const std::string &name, unsigned timeout_ms, std::string *error);

struct ServiceState {
    std::string name, state, account;
    unsigned long pid = 0, accepted = 0, exit_code = 0, checkpoint = 0, wait_hint = 0;
};
bool QueryMachineService(const std::string &name, ServiceState *out, std::string *error);
// "NAME\tSTATE\tpid=N\taccepts=0xN\texit=N\tcheckpoint=N\twaithint=N\taccount=A", as `service status` prints it.
std::string FormatServiceState(const ServiceState &s);

enum class SessionChange { Logon, Lock, Unlock, Logoff, Disconnect, Connect };
struct SessionOptions {
    bool remote = false;        // logon: a new remote desktop session instead of the console
    unsigned long session = 0;  // 0: the user's session (logon: the console, or the next free remote one)
    bool notify_first = false;  // logoff: services get the notice while the session is still listed
};
// Changes the machine's session table for the user ("user" or "DOMAIN\user", an account of the machine or its
// domain) and delivers the matching notices (logon: WTS_SESSION_LOGON, after WTS_REMOTE_CONNECT for a remote one;
// lock, unlock, logoff; disconnect and connect: the console's or the remote ones) to every running service that
// accepts session changes, waiting for each handler. *session is the session changed.
bool ChangeSession(SessionChange change, const std::string &user, const SessionOptions &options,
                   unsigned long *session, std::string *error);

int RunServiceCommand(int argc, char **argv);
int RunSessionCommand(int argc, char **argv);
// For winmachine's main: runs "service" and "session" commands (after any "--root DIR").
bool TryRunServicesCommand(int argc, char **argv, int *exit_code);

}  // namespace twmachine
