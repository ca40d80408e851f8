// The service control manager's client calls: handles, configuration, start, controls and status.
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "internal/accounts.h"
#include "internal/accounts_store.h"
#include "internal/paths.h"
#include "internal/time.h"
#include "internal/utf.h"
#include "pal/logon.h"
#include "pal/process.h"
#include "pal/sync.h"
#include "services/internal.h"

namespace pal::svc {

namespace {

// One open handle, either to the manager or to one service; its access mask is expanded once at
// open time, and every call works on a copy taken under the lock.
struct ScObject {
    bool manager = false;
    WString name;  // a service's name as its key spells it
    DWORD access = 0;
};

// Allocated with new and never freed, so the mutex stays usable even while static destructors run.
std::mutex &objects_mu() {
    static auto *m = new std::mutex;
    return *m;
}
// The set of live handles: a handle's value is its ScObject pointer, and only pointers found here
// are accepted, so a closed or unknown handle fails with ERROR_INVALID_HANDLE instead of being
// dereferenced.
std::set<ScObject *> &objects() {
    static auto *s = new std::set<ScObject *>;
    return *s;
}

// The object lives on the heap and is registered under the lock; it stays valid until
// CloseServiceHandle erases and deletes it.
SC_HANDLE make_handle(ScObject o) {
    auto *p = new ScObject(std::move(o));
    std::lock_guard<std::mutex> g(objects_mu());
    objects().insert(p);
    return reinterpret_cast<SC_HANDLE>(p);
}

// Sets the last error and returns false so callers can write "return fail(e)"; in the BOOL entry
// points false converts to FALSE.
bool fail(DWORD e) {
    SetLastError(e);
    return false;
}

// The object behind a handle when it is of the kind asked for and was opened with the access needed.
bool get(SC_HANDLE h, bool manager, DWORD access, ScObject *out) {
    {
        std::lock_guard<std::mutex> g(objects_mu());
        auto it = objects().find(reinterpret_cast<ScObject *>(h));
        // A handle of the wrong kind, such as a service handle passed where a manager is needed,
        // is reported as invalid rather than as denied.
        if (it == objects().end() || (*it)->manager != manager) return fail(ERROR_INVALID_HANDLE);
        *out = **it;
    }
    // Checked on the copy after the lock is released; asking for access 0 only validates the
    // handle. Example: a handle opened with SERVICE_QUERY_STATUS asked for SERVICE_START fails
    // with ERROR_ACCESS_DENIED.
    if ((out->access & access) != access) return fail(ERROR_ACCESS_DENIED);
    return true;
}

// Maps the generic rights onto the specific service or manager rights; the generic bits themselves
// stay in the mask. Example: GENERIC_READ on a service yields GENERIC_READ plus query config,
// query status, interrogate and enumerate dependents.
DWORD expand_access(DWORD access, bool manager) {
    // MAXIMUM_ALLOWED replaces the whole mask, so any other bits the caller passed are dropped.
    if (access & MAXIMUM_ALLOWED) access = manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS;
    if (access & GENERIC_ALL) access |= manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= manager ? (SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS)
                          : (SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                             SERVICE_ENUMERATE_DEPENDENTS);
    if (access & GENERIC_WRITE) access |= manager ? SC_MANAGER_CREATE_SERVICE : SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE)
        access |= manager ? (SC_MANAGER_CONNECT | SC_MANAGER_LOCK)
                          : (SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL);
    return access;
}

bool this_machine(LPCWSTR machine) {
    WStringView m = wview(machine);
    // "\\HOST" and "HOST" compare alike, since a leading double backslash is stripped before the
    // comparison.
    if (m.size() >= 2 && m[0] == u'\\' && m[1] == u'\\') m.remove_prefix(2);
    return m.empty() || acct::same_name(m, acct::computer_name()) || m == WStringView(u".");
}

// The interactive flag is ignored; only own-process and share-process services pass, so driver
// types are rejected.
bool valid_type(DWORD type) {
    DWORD base = type & ~DWORD(SERVICE_INTERACTIVE_PROCESS);
    return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

bool valid_name(WStringView name) {
    // Between 1 and 256 characters and no slash or backslash; a backslash would make key_path name
    // a nested registry key.
    if (name.empty() || name.size() > 256) return false;
    for (WCHAR c : name)
        if (c == u'/' || c == u'\\') return false;
    return true;
}

std::vector<WString> multi_sz(LPCWSTR list) {
    std::vector<WString> out;
    // Walks a double-NUL-terminated list; a null pointer or an empty list gives no entries.
    // Example: "a\0bc\0\0" yields {"a", "bc"}.
    for (const WCHAR *p = list; p && *p; p += wview(p).size() + 1) out.emplace_back(wview(p));
    return out;
}

SC_HANDLE service_handle(const WString &name, DWORD access) {
    ScObject o;
    o.name = name;
    o.access = expand_access(access, false);
    return make_handle(o);
}

// Keeps the caller's password for the service, wiping the copy.
DWORD keep_password(const WString &name, LPCWSTR password) {
    // A local copy is handed to store_password by pointer, so the caller's buffer is never
    // touched.
    WString p(wview(password));
    DWORD e = store_password(name, &p);
    // Wiped whatever store_password returned.
    explicit_bzero(p.data(), p.size() * sizeof(WCHAR));
    return e;
}

// Whether the account may start a service now; the account the process then runs as.
DWORD logon_as_service(const Config &c, WString *run_as) {
    // The built-in accounts start without any password check and run under fixed names; only a
    // user account goes on to a real logon.
    switch (account_kind(c.account)) {
    case AccountKind::System: *run_as = u"SYSTEM"; return ERROR_SUCCESS;
    case AccountKind::LocalService: *run_as = u"NT AUTHORITY\\LOCAL SERVICE"; return ERROR_SUCCESS;
    case AccountKind::NetworkService: *run_as = u"NT AUTHORITY\\NETWORK SERVICE"; return ERROR_SUCCESS;
    case AccountKind::Invalid: return ERROR_SERVICE_LOGON_FAILED;
    case AccountKind::User: break;
    }
    WString password;
    // A user account with no stored password cannot start the service at all.
    if (stored_password(c.name, &password) != ERROR_SUCCESS) return ERROR_SERVICE_LOGON_FAILED;
    WStringView account = c.account, domain;
    size_t slash = account.find(u'\\');
    if (slash != WStringView::npos) {
        domain = account.substr(0, slash);
        account = account.substr(slash + 1);
    }
    LogonAccount who;
    DWORD e = check_password(domain, account, password, LOGON32_LOGON_SERVICE, &who);
    // The password is wiped before the result is examined, so it is cleared on failure too.
    explicit_bzero(password.data(), password.size() * sizeof(WCHAR));
    if (e != ERROR_SUCCESS) return ERROR_SERVICE_LOGON_FAILED;
    // The account needs the service logon right and must not hold the deny right; the deny right
    // wins when both are held.
    if (!has_account_right(who.sid, SE_SERVICE_LOGON_NAME) || has_account_right(who.sid, SE_DENY_SERVICE_LOGON_NAME))
        return ERROR_SERVICE_LOGON_FAILED;
    *run_as = who.domain + u"\\" + who.name;
    return ERROR_SUCCESS;
}

// Hands the start arguments to the new process's dispatcher; ends the start (and the process) when it cannot.
DWORD deliver_start(const WString &name, uint64_t instance, HANDLE process, DWORD argc, LPCWSTR *argv) {
    // The start data is each argument as UTF-16 followed by one NUL character. Example: "a" and
    // "bc" give 2+2 plus 4+2, 10 bytes.
    Message m;
    m.kind = Kind::Start;
    for (DWORD i = 0; i < argc; ++i) {
        WStringView a = wview(argv[i]);
        m.data.append(reinterpret_cast<const char *>(a.data()), a.size() * sizeof(WCHAR));
        m.data.append(sizeof(WCHAR), '\0');
    }
    // One deadline covers all attempts, however many retries the loop makes.
    uint64_t deadline = pal::monotonic_ms() + pipe_timeout_ms();
    DWORD e;
    for (;;) {
        uint64_t now = pal::monotonic_ms();
        DWORD result = 0;
        // The remaining time is never passed as 0: with 0, channel_send would connect and send but
        // give the reply no time, so 1 ms is the floor.
        e = channel_send(instance, m, true, static_cast<DWORD>(deadline > now ? deadline - now : 1), &result);
        if (e == ERROR_SUCCESS) {
            // The dispatcher's own result replaces e, so a refusal reaches the caller as that
            // error.
            e = result;  // the dispatcher ended the start itself when it refused
            break;
        }
        bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        // No listener after the process has exited, or a connection that broke before the answer,
        // both mean the program died before taking the start.
        if ((e == ERROR_SERVICE_NOT_ACTIVE && ended) || e == ERROR_BROKEN_PIPE) e = ERROR_PROCESS_ABORTED;
        // Still nobody listening once the deadline has passed becomes a timeout.
        if (e == ERROR_SERVICE_NOT_ACTIVE && pal::monotonic_ms() >= deadline) e = ERROR_SERVICE_REQUEST_TIMEOUT;
        // Only ERROR_SERVICE_NOT_ACTIVE with time left is retried; every other outcome ends the
        // loop and abandons the start with that error.
        if (e != ERROR_SERVICE_NOT_ACTIVE) {
            if (e == ERROR_SERVICE_REQUEST_TIMEOUT) {
                // On timeout the process is killed and given up to 5 seconds to exit before the
                // start is abandoned.
                TerminateProcess(process, ERROR_SERVICE_REQUEST_TIMEOUT);
                WaitForSingleObject(process, 5000);
            }
            abandon_start(name, instance, e);
            break;
        }
        usleep(2000);  // the program has not reached its dispatcher yet
    }
    // The arguments are wiped on every path out of the loop.
    explicit_bzero(m.data.data(), m.data.size());
    return e;
}

// Sends one control over the channel and turns channel errors into service errors: a broken pipe,
// meaning the handler never answered, counts as a timeout.
DWORD send_control(const Status &s, DWORD control, DWORD event_type, const void *data, DWORD size, bool from_system,
                   bool wait, DWORD *result) {
    Message m;
    m.control = control;
    m.event_type = event_type;
    m.from_system = from_system;
    if (data && size) m.data.assign(static_cast<const char *>(data), size);
    DWORD e = channel_send(s.instance, m, wait, pipe_timeout_ms(), result);
    if (e == ERROR_BROKEN_PIPE) e = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (e == ERROR_SERVICE_NOT_ACTIVE) {
        // Nobody listens: the process ended (now stopped) or its dispatcher is gone.
        Status now;
        // If the service still shows as not stopped, the missing listener counts as a timeout. If
        // it shows stopped, or its status cannot be read, the error stays
        // ERROR_SERVICE_NOT_ACTIVE.
        if (status_of(s.name, &now) == ERROR_SUCCESS && now.status.dwCurrentState != SERVICE_STOPPED)
            e = ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    return e;
}

}  // namespace

}  // namespace pal::svc

using namespace pal::svc;
using pal::wview;

PALAPI SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
    // Any other machine fails with RPC_S_SERVER_UNAVAILABLE, since only the local database is
    // served.
    if (!this_machine(machine)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    // A null database means the active one; any other name must match SERVICES_ACTIVE_DATABASEW.
    if (database && !pal::acct::same_name(wview(database), SERVICES_ACTIVE_DATABASEW)) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    ScObject o;
    o.manager = true;
    // SC_MANAGER_CONNECT is always granted, so even access 0 yields a handle that OpenServiceW
    // accepts.
    o.access = expand_access(access, true) | SC_MANAGER_CONNECT;
    return make_handle(o);
}

PALAPI SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
    ScObject m;
    if (!get(manager, true, SC_MANAGER_CONNECT, &m)) return nullptr;
    if (!name) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Settled first, so a service that is marked for deletion and already stopped is removed here
    // and then reported as nonexistent.
    settle_deletion(wview(name));
    Config c;
    if (DWORD e = read_config(wview(name), &c)) {
        SetLastError(e);
        return nullptr;
    }
    // The handle keeps the key's exact spelling from c.name, not the caller's. Example: opening
    // "myservice" when the key is "MyService" stores "MyService".
    return service_handle(c.name, access);
}

PALAPI SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type,
                                DWORD start, DWORD error_control, LPCWSTR binary, LPCWSTR group, LPDWORD tag,
                                LPCWSTR dependencies, LPCWSTR account, LPCWSTR password) {
    ScObject m;
    if (!get(manager, true, SC_MANAGER_CREATE_SERVICE, &m)) return nullptr;
    DWORD e = ERROR_SUCCESS;
    // Boot- and system-start values are rejected by the start range, and a non-null tag is
    // refused.
    if (!name || !valid_name(wview(name))) e = ERROR_INVALID_NAME;
    else if (!binary || !*binary || !valid_type(type) || start < SERVICE_AUTO_START || start > SERVICE_DISABLED ||
             error_control > SERVICE_ERROR_CRITICAL || tag)
        e = ERROR_INVALID_PARAMETER;
    Config existing;
    // An existing key blocks creation; if it is only marked for deletion the error says so.
    if (!e && read_config(wview(name), &existing) == ERROR_SUCCESS)
        e = existing.delete_flag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    AccountKind kind = account_kind(wview(account));
    if (!e && kind == AccountKind::Invalid) e = ERROR_INVALID_SERVICE_ACCOUNT;
    if (e) {
        SetLastError(e);
        return nullptr;
    }
    Config c;
    c.name = WString(wview(name));
    c.type = type;
    c.start = start;
    c.error_control = error_control;
    c.image_path = WString(wview(binary));
    c.group = WString(wview(group));
    // A null or empty display name falls back to the service name, and a missing account falls
    // back to LocalSystem.
    c.display_name = display && *display ? WString(wview(display)) : c.name;
    c.account = account && *account ? WString(wview(account)) : WString(u"LocalSystem");
    c.dependencies = multi_sz(dependencies);
    pal::svc::forget(c.name);  // nothing of an older service of the name is kept
    // The password is stored only for user accounts and only when one is given; for built-in
    // accounts it is ignored.
    if ((e = write_config(c)) == ERROR_SUCCESS && kind == AccountKind::User && password)
        e = keep_password(c.name, password);
    if (e) {
        // On a failed write or password store, the partly written key is deleted so no
        // half-created service remains.
        delete_config(c.name);
        SetLastError(e);
        return nullptr;
    }
    return service_handle(c.name, access);
}

// Needs DELETE access and only marks the service. The key is removed by settle_deletion once the
// service is stopped, here at once or later from OpenServiceW or QueryServiceStatusEx.
PALAPI BOOL DeleteService(SC_HANDLE h) {
    ScObject o;
    if (!get(h, false, DELETE, &o)) return FALSE;
    Config c;
    if (DWORD e = read_config(o.name, &c)) return fail(e);
    // A second delete of the same service fails rather than succeeding again.
    if (c.delete_flag) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    c.delete_flag = true;
    if (DWORD e = write_config(c)) return fail(e);
    settle_deletion(c.name);
    return TRUE;
}

PALAPI BOOL CloseServiceHandle(SC_HANDLE h) {
    // The lock is held across lookup, delete and erase, so a concurrent get cannot copy from a
    // freed object.
    std::lock_guard<std::mutex> g(objects_mu());
    auto it = objects().find(reinterpret_cast<ScObject *>(h));
    if (it == objects().end()) return fail(ERROR_INVALID_HANDLE);
    delete *it;
    objects().erase(it);
    return TRUE;
}

PALAPI BOOL QueryServiceStatusEx(SC_HANDLE h, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size, LPDWORD needed) {
    ScObject o;
    if (!get(h, false, SERVICE_QUERY_STATUS, &o)) return FALSE;
    if (level != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
    if (!needed) return fail(ERROR_INVALID_PARAMETER);
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
    Config c;
    if (DWORD e = read_config(o.name, &c)) return fail(e);
    Status s;
    if (DWORD e = status_of(o.name, &s)) return fail(e);
    // Runs after status and config have been read, so this reply still describes the service even
    // if its key is removed now.
    settle_deletion(o.name);
    SERVICE_STATUS_PROCESS p{};
    // SERVICE_STATUS is the leading part of SERVICE_STATUS_PROCESS. The type comes from the
    // config, the process id is 0 when stopped, and dwServiceFlags stays 0.
    memcpy(&p, &s.status, sizeof s.status);
    p.dwServiceType = c.type;
    p.dwProcessId = s.status.dwCurrentState == SERVICE_STOPPED ? 0 : s.pid;
    memcpy(buffer, &p, sizeof p);
    return TRUE;
}

PALAPI BOOL QueryServiceStatus(SC_HANDLE h, LPSERVICE_STATUS status) {
    // With a null output the handle is still checked first, so a bad handle reports its own error
    // before ERROR_INVALID_ADDRESS.
    if (!status) {
        ScObject o;
        if (!get(h, false, SERVICE_QUERY_STATUS, &o)) return FALSE;
        return fail(ERROR_INVALID_ADDRESS);
    }
    SERVICE_STATUS_PROCESS p;
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &needed)) return FALSE;
    memcpy(status, &p, sizeof *status);
    return TRUE;
}

PALAPI BOOL QueryServiceConfigW(SC_HANDLE h, LPQUERY_SERVICE_CONFIGW config, DWORD size, LPDWORD needed) {
    ScObject o;
    if (!get(h, false, SERVICE_QUERY_CONFIG, &o)) return FALSE;
    if (!needed) return fail(ERROR_INVALID_ADDRESS);
    Config c;
    if (DWORD e = read_config(o.name, &c)) return fail(e);
    WString deps;
    // Dependencies are rebuilt as a double-NUL list. Example: {"a"} becomes "a\0\0", 4 characters
    // with the terminator; an empty list becomes 2 NULs.
    for (const WString &d : c.dependencies) deps += d + WString(1, u'\0');
    deps += WString(1, u'\0');
    const WString *texts[] = {&c.image_path, &c.group, &deps, &c.account, &c.display_name};
    size_t total = sizeof(QUERY_SERVICE_CONFIGW);
    // The size is the fixed struct plus each of the five strings with its terminator. Example: an
    // image path of 8 characters adds 18 bytes.
    for (const WString *t : texts) total += (t->size() + 1) * sizeof(WCHAR);
    *needed = static_cast<DWORD>(total);
    if (!config || size < total) return fail(ERROR_INSUFFICIENT_BUFFER);
    // The strings are packed in the caller's buffer right after the struct, and the struct's
    // pointers point into that same buffer.
    auto *at = reinterpret_cast<WCHAR *>(reinterpret_cast<BYTE *>(config) + sizeof(QUERY_SERVICE_CONFIGW));
    LPWSTR out[5];
    for (size_t i = 0; i < 5; ++i) {
        out[i] = at;
        memcpy(at, texts[i]->c_str(), (texts[i]->size() + 1) * sizeof(WCHAR));
        at += texts[i]->size() + 1;
    }
    config->dwServiceType = c.type;
    config->dwStartType = c.start;
    config->dwErrorControl = c.error_control;
    config->lpBinaryPathName = out[0];
    config->lpLoadOrderGroup = out[1];
    config->dwTagId = 0;
    config->lpDependencies = out[2];
    config->lpServiceStartName = out[3];
    config->lpDisplayName = out[4];
    return TRUE;
}

PALAPI BOOL ChangeServiceConfigW(SC_HANDLE h, DWORD type, DWORD start, DWORD error_control, LPCWSTR binary,
                                 LPCWSTR group, LPDWORD tag, LPCWSTR dependencies, LPCWSTR account, LPCWSTR password,
                                 LPCWSTR display) {
    ScObject o;
    if (!get(h, false, SERVICE_CHANGE_CONFIG, &o)) return FALSE;
    Config c;
    if (DWORD e = read_config(o.name, &c)) return fail(e);
    if (c.delete_flag) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // SERVICE_NO_CHANGE leaves a DWORD field alone and a null string keeps the old value; an empty
    // binary path is rejected.
    if ((type != SERVICE_NO_CHANGE && !valid_type(type)) ||
        (start != SERVICE_NO_CHANGE && (start < SERVICE_AUTO_START || start > SERVICE_DISABLED)) ||
        (error_control != SERVICE_NO_CHANGE && error_control > SERVICE_ERROR_CRITICAL) || (binary && !*binary))
        return fail(ERROR_INVALID_PARAMETER);
    // The kind of the new account, or of the current one when none is given; an invalid kind is an
    // error only for a newly given account.
    AccountKind kind = account_kind(account ? wview(account) : WStringView(c.account));
    if (account && kind == AccountKind::Invalid) return fail(ERROR_INVALID_SERVICE_ACCOUNT);
    if (type != SERVICE_NO_CHANGE) c.type = type;
    if (start != SERVICE_NO_CHANGE) c.start = start;
    if (error_control != SERVICE_NO_CHANGE) c.error_control = error_control;
    if (binary) c.image_path = WString(wview(binary));
    if (group) c.group = WString(wview(group));
    if (dependencies) c.dependencies = multi_sz(dependencies);
    if (display) c.display_name = WString(wview(display));
    if (account) c.account = WString(wview(account));
    if (tag) *tag = 0;
    // The configuration is written before the password is handled, so it stays written even if
    // storing the password fails.
    if (DWORD e = write_config(c)) return fail(e);
    DWORD e = ERROR_SUCCESS;
    // Moving to a built-in account clears any stored password. A user account takes a new password
    // only when one is given; otherwise the old one stays.
    if (kind != AccountKind::User) {
        if (account) e = store_password(c.name, nullptr);  // the built-in accounts have none
    } else if (password) {
        e = keep_password(c.name, password);
    }
    return e ? fail(e) : TRUE;
}

PALAPI BOOL StartServiceW(SC_HANDLE h, DWORD argc, LPCWSTR *argv) {
    ScObject o;
    if (!get(h, false, SERVICE_START, &o)) return FALSE;
    if (argc && !argv) return fail(ERROR_INVALID_PARAMETER);
    for (DWORD i = 0; i < argc; ++i)
        if (!argv[i]) return fail(ERROR_INVALID_PARAMETER);
    Config c;
    if (DWORD e = read_config(o.name, &c)) return fail(e);
    if (c.delete_flag) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    Status s;
    if (DWORD e = status_of(c.name, &s)) return fail(e);
    // Any state other than stopped, including pending ones, counts as already running.
    if (s.status.dwCurrentState != SERVICE_STOPPED) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (c.start == SERVICE_DISABLED) return fail(ERROR_SERVICE_DISABLED);
    WString run_as;
    if (DWORD e = logon_as_service(c, &run_as)) return fail(e);
    uint64_t instance = 0;
    // Claims a start and receives the instance number that names the channel socket of this start.
    if (DWORD e = claim_start(c.name, &instance)) return fail(e);
    HANDLE process = nullptr;
    if (DWORD e = spawn_service(c.name, c.image_path, run_as, instance, &process)) {
        // A failed spawn releases the claimed start with the spawn's error.
        abandon_start(c.name, instance, e);
        return fail(e);
    }
    // The pid is recorded before the start is delivered, so status reads during delivery already
    // see the process.
    record_process(c.name, instance, static_cast<pid_t>(GetProcessId(process)));
    DWORD e = deliver_start(c.name, instance, process, argc, argv);
    // Only the handle is closed; the service process keeps running.
    CloseHandle(process);
    return e ? fail(e) : TRUE;
}

PALAPI BOOL ControlService(SC_HANDLE h, DWORD control, LPSERVICE_STATUS status) {
    // Maps each control to the right it needs: user-defined controls are 128 to 255, and parameter
    // and binding changes need pause/continue. Every other control maps to 0.
    DWORD need = control == SERVICE_CONTROL_STOP                                       ? SERVICE_STOP
                 : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE ? SERVICE_PAUSE_CONTINUE
                 : control == SERVICE_CONTROL_INTERROGATE                                  ? SERVICE_INTERROGATE
                 : control >= 128 && control <= 255                                        ? SERVICE_USER_DEFINED_CONTROL
                 : control == SERVICE_CONTROL_PARAMCHANGE ||
                         (control >= SERVICE_CONTROL_NETBINDADD && control <= SERVICE_CONTROL_NETBINDDISABLE)
                     ? SERVICE_PAUSE_CONTINUE
                     : 0;
    ScObject o;
    // Access 0 only validates the handle here; the right actually needed is checked after the
    // control itself is validated.
    if (!get(h, false, 0, &o)) return FALSE;
    if (!status) return fail(ERROR_INVALID_ADDRESS);
    if (need == 0) {
        // Controls that only the system may send fail with ERROR_INVALID_SERVICE_CONTROL, others
        // with ERROR_INVALID_PARAMETER. Example: SERVICE_CONTROL_SHUTDOWN gives the first error,
        // control 300 the second.
        bool system = control == SERVICE_CONTROL_SHUTDOWN ||
                      (control >= SERVICE_CONTROL_DEVICEEVENT && control <= SERVICE_CONTROL_TIMECHANGE);
        return fail(system ? ERROR_INVALID_SERVICE_CONTROL : ERROR_INVALID_PARAMETER);
    }
    if ((o.access & need) != need) return fail(ERROR_ACCESS_DENIED);
    Status s;
    if (DWORD e = status_of(o.name, &s)) return fail(e);
    *status = s.status;
    DWORD state = s.status.dwCurrentState;
    DWORD e = ERROR_SUCCESS;
    // A stopped service cannot take controls, and neither can one that is starting or stopping.
    if (state == SERVICE_STOPPED) e = ERROR_SERVICE_NOT_ACTIVE;
    else if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) e = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (e) return fail(e);
    DWORD result = 0;
    // Sent as a user control and waited on; the handler's answer becomes the result.
    e = send_control(s, control, 0, nullptr, 0, false, true, &result);
    if (e == ERROR_SUCCESS) e = result;
    // The status is read again after the control, so the caller sees its effect; a failed read
    // keeps the earlier status.
    if (status_of(o.name, &s) == ERROR_SUCCESS) *status = s.status;
    return e ? fail(e) : TRUE;
}

// Sends one of the system's own controls, marked as from the system, and only if the service's
// dwControlsAccepted includes the matching bit.
PALAPI DWORD PalSendServiceControl(LPCWSTR name, DWORD control, DWORD event_type, LPCVOID data, DWORD size,
                                   BOOL wait) {
    if (!name || (size && !data)) return ERROR_INVALID_PARAMETER;
    Status s;
    if (DWORD e = status_of(wview(name), &s)) return e;
    if (s.status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    DWORD bit = 0;
    switch (control) {
    case SERVICE_CONTROL_SHUTDOWN: bit = SERVICE_ACCEPT_SHUTDOWN; break;
    case SERVICE_CONTROL_POWEREVENT: bit = SERVICE_ACCEPT_POWEREVENT; break;
    case SERVICE_CONTROL_SESSIONCHANGE: bit = SERVICE_ACCEPT_SESSIONCHANGE; break;
    case SERVICE_CONTROL_PRESHUTDOWN: bit = SERVICE_ACCEPT_PRESHUTDOWN; break;
    case SERVICE_CONTROL_TIMECHANGE: bit = SERVICE_ACCEPT_TIMECHANGE; break;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: bit = SERVICE_ACCEPT_HARDWAREPROFILECHANGE; break;
    default: return ERROR_INVALID_SERVICE_CONTROL;
    }
    if (!(s.status.dwControlsAccepted & bit)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    DWORD result = 0;
    DWORD e = send_control(s, control, event_type, data, size, true, wait != FALSE, &result);
    // When waiting, the handler's result is returned; without waiting, success means only that the
    // message was sent.
    return e ? e : wait ? result : ERROR_SUCCESS;
}

// Sends a session change to each running service that accepts one, carrying the session id in a
// WTSSESSION_NOTIFICATION. A failure does not stop the loop; the first real error is returned.
PALAPI DWORD PalNotifySessionChange(DWORD event_type, DWORD session, BOOL wait) {
    std::vector<Status> all;
    if (DWORD e = all_status(&all)) return e;
    WTSSESSION_NOTIFICATION n{sizeof(WTSSESSION_NOTIFICATION), session};
    DWORD first = ERROR_SUCCESS;
    for (const Status &s : all) {
        if (s.status.dwCurrentState == SERVICE_STOPPED || !(s.status.dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE))
            continue;
        // PalSendServiceControl reads each status again, so a service that changed since the
        // listing is filtered there.
        DWORD e = PalSendServiceControl(s.name.c_str(), SERVICE_CONTROL_SESSIONCHANGE, event_type, &n, sizeof n, wait);
        // A service that stopped or stopped taking session changes meanwhile is not a failure.
        if (e && e != ERROR_SERVICE_NOT_ACTIVE && e != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && !first) first = e;
    }
    return first;
}

PALAPI void PalEndMachineServices(void) {
    // A machine that never ran a service has no live state to look at (and gets none).
    std::string root = pal::machine_root();
    // Returns before all_status when the machine root is empty or services.db is absent.
    if (root.empty() || access((root + "/services.db").c_str(), F_OK) != 0) return;
    // The caller's last error is restored at the end, so this cleanup leaves it unchanged.
    DWORD saved = GetLastError();
    std::vector<Status> all;
    if (all_status(&all) == ERROR_SUCCESS) {
        for (const Status &s : all) {
            // Skips stopped services, entries without a pid, and the calling process itself.
            if (s.status.dwCurrentState == SERVICE_STOPPED || !s.pid || s.pid == GetCurrentProcessId()) continue;
            HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, s.pid);
            if (!h) continue;
            // Each process is killed and given up to 5 seconds to exit before moving on.
            if (TerminateProcess(h, ERROR_PROCESS_ABORTED)) WaitForSingleObject(h, 5000);
            CloseHandle(h);
            Status after;
            // The service's status is read once more after its process is gone; the result is
            // ignored.
            status_of(s.name, &after);
        }
    }
    SetLastError(saved);
}
