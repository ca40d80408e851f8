// The service side: StartServiceCtrlDispatcherW takes its start from the control channel that StartServiceW made
// for this process, runs ServiceMain on a new thread, and then runs the controls that arrive, one at a time, on
// the calling thread, until the service reports SERVICE_STOPPED.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/accounts_store.h"
#include "internal/paths.h"
#include "internal/utf.h"
#include "pal/registry.h"
#include "services/internal.h"

namespace pal::svc {

namespace {

// Every accepted report, as one line of $PAL_ROOT/services/status.log (see pal/services.h).
void record_report(const WString &name, const SERVICE_STATUS &s) {
    const std::string root = machine_root();
    if (root.empty()) return;
    const std::string dir = root + "/services";
    ::mkdir(dir.c_str(), 0777);
    char line[256];
    int n = snprintf(line, sizeof line, "\t%u\t%u\t0x%X\t%u\t%u\t%u\t%u\n", static_cast<unsigned>(getpid()),
                     static_cast<unsigned>(s.dwCurrentState), static_cast<unsigned>(s.dwControlsAccepted),
                     static_cast<unsigned>(s.dwWin32ExitCode), static_cast<unsigned>(s.dwServiceSpecificExitCode),
                     static_cast<unsigned>(s.dwCheckPoint), static_cast<unsigned>(s.dwWaitHint));
    if (n <= 0) return;
    const std::string whole = utf16_to_utf8(name) + std::string(line, static_cast<size_t>(std::min<int>(n, sizeof line - 1)));
    int fd = ::open((dir + "/status.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ssize_t w = ::write(fd, whole.data(), whole.size());
    (void)w;
    ::close(fd);
}

// The service this process runs (one: own-process services).
struct Running {
    std::mutex mu;
    bool active = false;  // between the start and the dispatcher's return
    WString name;
    uint64_t instance = 0;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPHANDLER_FUNCTION simple_handler = nullptr;
    void *context = nullptr;
    bool registered = false;
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    int wake[2] = {-1, -1};  // written when the service reports stopped
};

Running &running() {
    static auto *r = new Running();  // ServiceMain threads may outlive static destruction
    return *r;
}

std::atomic<bool> g_dispatcher_called{false};

SERVICE_STATUS_HANDLE status_handle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&running()); }

// The accept bit a control needs; 0 for one no service accepts by a bit.
DWORD accept_bit(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    case SERVICE_CONTROL_TIMECHANGE: return SERVICE_ACCEPT_TIMECHANGE;
    default: return 0;
    }
}

// Whether the service, as it last reported, takes the control now; the refusal's code otherwise.
DWORD admits(const SERVICE_STATUS &st, const Message &m) {
    if (m.from_system) return (st.dwControlsAccepted & accept_bit(m.control)) ? ERROR_SUCCESS
                                                                               : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (st.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (st.dwCurrentState == SERVICE_START_PENDING || st.dwCurrentState == SERVICE_STOP_PENDING)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (m.control == SERVICE_CONTROL_INTERROGATE || m.control >= 128) return ERROR_SUCCESS;
    return (st.dwControlsAccepted & accept_bit(m.control)) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
}

DWORD run_control(const Message &m) {
    Running &r = running();
    LPHANDLER_FUNCTION_EX handler;
    LPHANDLER_FUNCTION simple;
    void *context;
    {
        std::lock_guard<std::mutex> g(r.mu);
        handler = r.handler;
        simple = r.simple_handler;
        context = r.context;
        if (!handler && !simple) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        if (DWORD refused = admits(r.status, m)) return refused;
    }
    std::string data = m.data;  // the handler may keep the pointer only for the call
    void *event_data = data.empty() ? nullptr : data.data();
    if (handler) return handler(m.control, m.event_type, event_data, context);
    simple(m.control);
    return NO_ERROR;
}

bool machine_gone() {
    std::string root = machine_root();
    struct stat st;
    return root.empty() || stat(root.c_str(), &st) != 0;
}

// The start this process was made for ("<instance hex>:<name>" from StartServiceW), taken out of the environment
// so that programs the service starts never take it for theirs.
bool take_start(uint64_t *instance, WString *name) {
    const char *v = getenv("PAL_SERVICE_CONTROL");
    if (!v) return false;
    std::string text = v;
    unsetenv("PAL_SERVICE_CONTROL");
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    std::string hex = text.substr(0, colon);
    char *end = nullptr;
    *instance = strtoull(hex.c_str(), &end, 16);
    if (!end || *end || *instance == 0) return false;
    *name = utf8_to_utf16(text.substr(colon + 1));
    return true;
}

std::vector<WString> split_args(const std::string &data) {
    std::vector<WString> out;
    WString all(reinterpret_cast<const WCHAR *>(data.data()), data.size() / sizeof(WCHAR));
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find(u'\0', at);
        if (end == WString::npos) end = all.size();
        out.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    explicit_bzero(all.data(), all.size() * sizeof(WCHAR));
    return out;
}

// Runs ServiceMain with argv = the name and the start arguments, which it owns for the call (and may overwrite).
void start_service_main(LPSERVICE_MAIN_FUNCTIONW proc, std::vector<WString> args) {
    std::thread([proc, args = std::move(args)]() mutable {
        std::vector<LPWSTR> argv;
        for (WString &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        proc(static_cast<DWORD>(args.size()), argv.data());
        for (WString &a : args) explicit_bzero(a.data(), a.size() * sizeof(WCHAR));
    }).detach();
}

// A test's way to make the registration fail: PalFailRegistration (REG_DWORD, the error) in the service's
// Parameters key.
DWORD injected_registration_failure(const WString &name) {
    if (name.empty()) return 0;
    WString key = WString(kServicesKey) + u"\\" + name + u"\\Parameters";
    DWORD v = 0, cb = sizeof v;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"PalFailRegistration", RRF_RT_REG_DWORD, nullptr, &v, &cb) !=
        ERROR_SUCCESS)
        return 0;
    return v;
}

BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

}  // namespace

}  // namespace pal::svc

using namespace pal::svc;

PALAPI BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW *table) {
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) return fail(ERROR_INVALID_DATA);
    if (g_dispatcher_called.exchange(true)) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    uint64_t instance = 0;
    WString name;
    if (!take_start(&instance, &name) || pending_start(name) != instance) {
        g_dispatcher_called = false;
        // Windows says nothing here; a person who ran a service program by hand on a simulated machine learns how
        // its service is started there.
        if (instance == 0)
            fprintf(stderr,
                    "pal: not started by the service control manager; on this machine: "
                    "winmachine service start %s\n",
                    pal::utf16_to_utf8(table[0].lpServiceName).c_str());
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    int listener = channel_listen(instance);
    if (listener < 0 || record_process(name, instance, getpid()) != ERROR_SUCCESS) {
        if (listener >= 0) close(listener);
        abandon_start(name, instance, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        g_dispatcher_called = false;
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }

    // The start arguments, from the starter.
    Message start;
    bool started = false;
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(pipe_timeout_ms())) > 0) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            started = channel_receive(c, &start, pipe_timeout_ms()) && start.kind == Kind::Start;
            const SERVICE_TABLE_ENTRYW *entry = nullptr;
            size_t count = 0;
            for (const SERVICE_TABLE_ENTRYW *e = table; e->lpServiceName && e->lpServiceProc; ++e, ++count)
                if (pal::acct::same_name(pal::wview(e->lpServiceName), name)) entry = e;
            if (!entry && count == 1) entry = table;
            if (started && !entry) {
                // Stopped before the starter hears of it, so that it never reads the start as pending.
                abandon_start(name, instance, ERROR_SERVICE_NOT_IN_EXE);
                channel_reply(c, ERROR_SERVICE_NOT_IN_EXE);
                close(c);
                close(listener);
                return fail(ERROR_SERVICE_NOT_IN_EXE);
            }
            if (started) {
                Running &r = running();
                {
                    std::lock_guard<std::mutex> g(r.mu);
                    r.active = true;
                    r.name = name;
                    r.instance = instance;
                    if (pipe2(r.wake, O_CLOEXEC | O_NONBLOCK) != 0) r.wake[0] = r.wake[1] = -1;
                }
                std::vector<WString> args = split_args(start.data);
                explicit_bzero(start.data.data(), start.data.size());
                args.insert(args.begin(), name);
                start_service_main(entry->lpServiceProc, std::move(args));
                channel_reply(c, ERROR_SUCCESS);
            }
            close(c);
        }
    }
    if (!started) {
        close(listener);
        abandon_start(name, instance, ERROR_SERVICE_REQUEST_TIMEOUT);
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }

    // Controls, one at a time, until the service reports stopped.
    Running &r = running();
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {r.wake[0], POLLIN, 0}};
        int n = poll(fds, r.wake[0] >= 0 ? 2 : 1, 1000);
        {
            std::lock_guard<std::mutex> g(r.mu);
            if (r.status.dwCurrentState == SERVICE_STOPPED) break;
        }
        if (n == 0 && machine_gone()) _exit(1);  // the machine was removed under a forgotten service
        if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        Message m;
        if (channel_receive(c, &m, 5000) && m.kind == Kind::Control) channel_reply(c, run_control(m));
        close(c);
    }
    close(listener);
    {
        std::lock_guard<std::mutex> g(r.mu);
        r.active = false;
        for (int &fd : r.wake) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    return TRUE;
}

namespace {

SERVICE_STATUS_HANDLE register_handler(LPCWSTR name, LPHANDLER_FUNCTION_EX ex, LPHANDLER_FUNCTION simple,
                                       LPVOID context) {
    Running &r = running();
    DWORD injected = injected_registration_failure(r.name);
    std::lock_guard<std::mutex> g(r.mu);
    if (!ex && !simple) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!r.active) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    if (!name || !pal::acct::same_name(pal::wview(name), r.name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (injected) {
        SetLastError(injected);
        return nullptr;
    }
    r.handler = ex;
    r.simple_handler = simple;
    r.context = context;
    r.registered = true;
    return status_handle();
}

}  // namespace

PALAPI SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX proc, LPVOID context) {
    return register_handler(name, proc, nullptr, context);
}

PALAPI SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION proc) {
    return register_handler(name, nullptr, proc, nullptr);
}

PALAPI BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    Running &r = running();
    WString name;
    uint64_t instance;
    {
        std::lock_guard<std::mutex> g(r.mu);
        if (handle != status_handle() || !r.registered || !r.active) return fail(ERROR_INVALID_HANDLE);
        if (!status) return fail(ERROR_INVALID_PARAMETER);
        if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
            return fail(ERROR_INVALID_DATA);
        name = r.name;
        instance = r.instance;
    }
    if (DWORD e = report_status(name, instance, *status)) return fail(e);
    record_report(name, *status);
    // Before the dispatcher may return and the process end.
    if (status->dwCurrentState == SERVICE_STOPPED) settle_deletion(name);
    {
        std::lock_guard<std::mutex> g(r.mu);
        r.status = *status;
        if (status->dwCurrentState == SERVICE_STOPPED && r.wake[1] >= 0) {
            char one = 1;
            ssize_t w = write(r.wake[1], &one, 1);
            (void)w;
        }
    }
    return TRUE;
}
