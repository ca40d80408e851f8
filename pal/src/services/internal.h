// What the service manager's parts share: the live state of the machine's services, their configuration in the
// registry, the control channel to a service process, and starting a service's program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pal/services.h"
#include "wide_string.h"

namespace pal::svc {

constexpr WCHAR kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

// ---- live state (state.cpp): $PAL_ROOT/services.db ----

struct Status {
    WString name;
    uint64_t instance = 0;  // this start of the service; 0 when never started
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    DWORD pid = 0;    // the service's process while it is not stopped
    DWORD owner = 0;  // the process answerable for the state now: the starter, then the service's process
};

// The service's state as it is now: a start whose answerable process has ended reads as stopped (with
// ERROR_PROCESS_ABORTED), and is written so. A service never started reads as stopped.
DWORD status_of(WStringView name, Status *out);
// Every service with a live-state row, in name order, as status_of gives them.
DWORD all_status(std::vector<Status> *out);
// Moves a stopped service to start pending for a new start owned by this process: *instance is the start's
// number; ERROR_SERVICE_ALREADY_RUNNING when it is not stopped.
DWORD claim_start(WStringView name, uint64_t *instance);
// Records the service's process for the start (when it is still the current start); the process answers for the
// state from then on.
DWORD record_process(WStringView name, uint64_t instance, pid_t pid);
// Ends a start that failed: stopped, with the exit code (when it is still the current start).
DWORD abandon_start(WStringView name, uint64_t instance, DWORD exit_code);
// A status report of the service's start; ERROR_INVALID_HANDLE when another start has replaced it.
DWORD report_status(WStringView name, uint64_t instance, const SERVICE_STATUS &status);
// The start's number when the service is start pending under it, else 0.
uint64_t pending_start(WStringView name);
// Drops the live state and the stored password of a deleted service.
DWORD forget(WStringView name);
// The account password kept for the service (protected with the machine's key); NULL password: none.
DWORD store_password(WStringView name, const WString *password);
DWORD stored_password(WStringView name, WString *password);

// Whether the process is the one that was started at start_time (process_start_time), and still running.
bool process_alive(pid_t pid, const std::string &start_time);
// The start time of a running process (ticks since boot, as text), or empty.
std::string process_start_time(pid_t pid);

// ---- configuration (config.cpp): HKLM\SYSTEM\CurrentControlSet\Services\<name> ----

struct Config {
    WString name;  // as the key spells it
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD start = SERVICE_DEMAND_START;
    DWORD error_control = SERVICE_ERROR_NORMAL;
    WString image_path, group, display_name, account;
    std::vector<WString> dependencies;
    bool delete_flag = false;
};
// ERROR_SERVICE_DOES_NOT_EXIST when there is no such key.
DWORD read_config(WStringView name, Config *out);
DWORD write_config(const Config &c);
DWORD delete_config(WStringView name);
// Deletes a service marked for deletion once it is stopped.
void settle_deletion(WStringView name);
// ServicesPipeTimeout (ms) under HKLM\SYSTEM\CurrentControlSet\Control, 30000 when unset.
DWORD pipe_timeout_ms();

// The account a service logs on as: "LocalSystem" and its spellings are SYSTEM; the built-in service accounts;
// otherwise a user of the machine or its domain.
enum class AccountKind { System, LocalService, NetworkService, User, Invalid };
AccountKind account_kind(WStringView account);

// ---- the control channel (channel.cpp) ----

enum class Kind : uint32_t { Start = 1, Control = 2 };
struct Message {
    Kind kind = Kind::Control;
    DWORD control = 0, event_type = 0;
    bool from_system = false;  // a system notice (session change, power, shutdown) rather than ControlService
    std::string data;          // Start: the arguments (UTF-16, each terminated); Control: the event data
};
// Listens on the channel of a start; -1 with errno on failure.
int channel_listen(uint64_t instance);
// Sends a message to the start's service process. wait: waits at most timeout_ms for the handler's result in
// *result; otherwise only queues it. ERROR_SERVICE_NOT_ACTIVE when nobody listens, ERROR_SERVICE_REQUEST_TIMEOUT
// when no answer came in time.
DWORD channel_send(uint64_t instance, const Message &m, bool wait, DWORD timeout_ms, DWORD *result);
// Receives one message on an accepted connection, at most timeout_ms; false on a bad or missing message or a
// peer of another user.
bool channel_receive(int fd, Message *m, DWORD timeout_ms);
void channel_reply(int fd, DWORD result);

// ---- the service's program (spawn.cpp) ----

// Starts image_path (program, then arguments, as the service manager reads it) through the process facility as
// the account in session 0 with the start's channel, standard output and error appended to
// C:\Windows\Logs\Services\<name>.log. *process is the new process's handle (CloseHandle). The process
// facility's errors (ERROR_FILE_NOT_FOUND for a missing program, ...).
DWORD spawn_service(WStringView name, WStringView image_path, WStringView account, uint64_t instance,
                    HANDLE *process);

}  // namespace pal::svc
