// The service control manager: the client calls with their codes, the service side run by a real service program
// (modules/test_service.cpp) in its own process, the live state across processes, and session notices.
#include <windows.h>
#include <winsvc.h>
#include <wtsapi32.h>
#include <ntsecapi.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "child_process.h"
#include "machine.h"
#include "machine_fixture.h"
#include "wide_string.h"
#include "test_util.h"

namespace {

using tw::testing::BinPath;
using tw::testing::Narrow;
using tw::testing::Wide;

// Where the service program is installed inside the machine; the space in "Program Files" is why
// Install quotes it in the image path.
constexpr char kProgram[] = "C:\\Program Files\\TestService\\testservice.exe";

// Fixture that copies the pal_testservice binary to kProgram and opens the manager with full
// access; each service handle made through Install is kept in handles_ and closed in TearDown
// before the manager handle.
class ServiceTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::string error;
        // InstallProgram places the built binary at the C: path, so CreateServiceW image paths can
        // name it.
        ASSERT_TRUE(twmachine::InstallProgram(kProgram, BinPath("pal_testservice"), &error)) << error;
        scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm_, nullptr);
    }
    void TearDown() override {
        // Service handles are closed before the manager handle they were opened from.
        for (SC_HANDLE h : handles_) CloseServiceHandle(h);
        if (scm_) CloseServiceHandle(scm_);
        MachineTest::TearDown();
    }

    // Installs the test program as the service `name`, with more of its command line after the name.
    SC_HANDLE Install(const WString &name, const WString &more = WString(), LPCWSTR account = nullptr,
                      LPCWSTR password = nullptr) {
        // more is appended verbatim, so callers start it with a space, as " --no-dispatch" does.
        WString image = u"\"" + Wide(kProgram) + u"\" --name " + name + more;
        SC_HANDLE h = CreateServiceW(scm_, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                     nullptr, account, password);
        EXPECT_NE(h, nullptr) << GetLastError();
        // Kept for TearDown; a failed create is reported but not tracked.
        if (h) handles_.push_back(h);
        return h;
    }

    // StartServiceW gets a null argv when there are no arguments, otherwise pointers into args,
    // which outlives the call.
    static BOOL Start(SC_HANDLE h, std::vector<WString> args = {}) {
        std::vector<LPCWSTR> argv;
        for (const WString &a : args) argv.push_back(a.c_str());
        return StartServiceW(h, (DWORD)argv.size(), argv.empty() ? nullptr : argv.data());
    }

    static SERVICE_STATUS_PROCESS Status(SC_HANDLE h) {
        SERVICE_STATUS_PROCESS p{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, (LPBYTE)&p, sizeof p, &needed)) << GetLastError();
        return p;
    }

    // Polls the status (as a caller would) until the state, at most ms.
    static bool WaitFor(SC_HANDLE h, DWORD state, int ms = 30000) {
        // Polls every 5 ms and returns false once the deadline passes without the state, so
        // callers ASSERT on it instead of hanging.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Status(h).dwCurrentState != state) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The service program writes lines to drive_c/testservice/<name>.log on the host side; a
    // missing file yields no lines.
    std::vector<std::string> Log(const std::string &name) {
        std::vector<std::string> lines;
        std::ifstream in(host("drive_c/testservice/" + name + ".log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> Lines(const std::string &name, const std::string &prefix) {
        std::vector<std::string> out;
        for (const std::string &l : Log(name))
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    // Waits until the service's log has `count` lines starting with prefix.
    bool WaitForLines(const std::string &name, const std::string &prefix, size_t count = 1, int ms = 30000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Lines(name, prefix).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The thread the service's dispatcher ran on (its main thread).
    std::string MainThread(const std::string &name) {
        // "main " is 5 characters, so substr(5) leaves the thread id; the last such line is used
        // so a restarted service reports its latest process, and "?" never matches a logged
        // thread.
        std::vector<std::string> m = Lines(name, "main ");
        return m.empty() ? std::string("?") : m.back().substr(5);
    }

    SC_HANDLE scm_ = nullptr;
    std::vector<SC_HANDLE> handles_;
};

// kill with signal 0 only checks that the process exists; pid 0 is excluded because kill(0, ...)
// would address this process group instead.
bool ProcessRuns(DWORD pid) { return pid && kill((pid_t)pid, 0) == 0; }

void GrantServiceLogon(const WString &account) {
    // The SID arrives as raw bytes in a string and is passed on as the PSID.
    std::string sid = tw::testing::AccountSid(account.c_str());
    ASSERT_FALSE(sid.empty());
    LSA_HANDLE policy = nullptr;
    LSA_OBJECT_ATTRIBUTES attrs{};
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attrs, POLICY_ALL_ACCESS, &policy), STATUS_SUCCESS);
    WCHAR right[] = u"SeServiceLogonRight";
    // "SeServiceLogonRight" is 19 characters, so Length is 38 bytes without the terminator and
    // MaximumLength is 40 with it.
    LSA_UNICODE_STRING r{(USHORT)(19 * sizeof(WCHAR)), (USHORT)(20 * sizeof(WCHAR)), right};
    EXPECT_EQ(LsaAddAccountRights(policy, sid.data(), &r, 1), STATUS_SUCCESS);
    LsaClose(policy);
}

TEST_F(ServiceTest, ProgramNotStartedByTheManagerGets1063) {
    // Run from a console, as a person would: the program's exit code is the dispatcher's error.
    WString line = u"\"" + Wide(kProgram) + u"\" --name Alone";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                               &pi))
        << GetLastError();
    // Started outside the manager, the program fails its dispatcher call at once; 30 s only bounds
    // the wait.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, (DWORD)ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    // The same inside this process, which no manager started either; the service-side calls refuse too.
    WCHAR name[] = u"Alone";
    SERVICE_TABLE_ENTRYW table[] = {{name, [](DWORD, LPWSTR *) {}}, {nullptr, nullptr}};
    // 4242 is a sentinel, so each error check below proves the call set the last error.
    SetLastError(4242);
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    SetLastError(4242);
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(name, [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_NOT_IN_EXE);
    SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    // A pointer to an ordinary struct is not a status handle from RegisterServiceCtrlHandlerExW.
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&st), &st));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // A table whose first entry is the terminator names no service.
    SERVICE_TABLE_ENTRYW empty[] = {{nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(empty));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DATA);
}

TEST_F(ServiceTest, StartsWithItsArgumentsRunsAndStops) {
    SC_HANDLE s = Install(u"Alpha");
    // "token with blanks" must reach the service as one argument; --exit-code 7 sets the exit code
    // the service reports when it stops.
    ASSERT_TRUE(Start(s, {u"--exit-code", u"7", u"token with blanks"})) << GetLastError();
    // StartServiceW returns once the dispatcher has the arguments: start pending or already running.
    SERVICE_STATUS_PROCESS p = Status(s);
    EXPECT_TRUE(p.dwCurrentState == SERVICE_START_PENDING || p.dwCurrentState == SERVICE_RUNNING);
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    p = Status(s);
    EXPECT_EQ(p.dwServiceType, (DWORD)SERVICE_WIN32_OWN_PROCESS);
    // Without --accept the program accepts stop and session changes.
    EXPECT_EQ(p.dwControlsAccepted, (DWORD)(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE));
    // The real process: the test program, in session 0, as SYSTEM.
    ASSERT_TRUE(ProcessRuns(p.dwProcessId));
    // On Linux /proc/<pid>/exe links to the running binary, proving the service is the real test
    // program.
    EXPECT_TRUE(std::filesystem::equivalent("/proc/" + std::to_string(p.dwProcessId) + "/exe",
                                            BinPath("pal_testservice")));
    DWORD session = 99;
    EXPECT_TRUE(ProcessIdToSessionId(p.dwProcessId, &session));
    EXPECT_EQ(session, 0u);
    // The service logs its argv joined by |, beginning with the service name the manager puts
    // first.
    EXPECT_EQ(Lines("Alpha", "args "), std::vector<std::string>{"args Alpha|--exit-code|7|token with blanks"});
    EXPECT_EQ(Lines("Alpha", "account "), std::vector<std::string>{"account SYSTEM"});

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    // The handler reported stop pending before it returned.
    EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
    ASSERT_TRUE(WaitFor(s, SERVICE_STOPPED));
    p = Status(s);
    EXPECT_EQ(p.dwWin32ExitCode, 7u);
    EXPECT_EQ(p.dwProcessId, 0u);
    // Controls ran on the dispatcher's thread, the program's main thread.
    std::string main = MainThread("Alpha");
    // Control 4 is SERVICE_CONTROL_INTERROGATE and 1 is SERVICE_CONTROL_STOP; session -1 marks
    // controls without session data.
    EXPECT_EQ(Lines("Alpha", "control "),
              (std::vector<std::string>{"control 4 event 0 session -1 thread " + main,
                                        "control 1 event 0 session -1 thread " + main}));

    // A second start is a new process.
    ASSERT_TRUE(Start(s)) << GetLastError();
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    // The restart gets a new process, and the earlier exit code 7 does not carry over since no
    // --exit-code was given.
    EXPECT_NE(Status(s).dwProcessId, p.dwProcessId);
    EXPECT_EQ(Status(s).dwWin32ExitCode, 0u);
}

TEST_F(ServiceTest, ClientCallsGiveWindowsCodes) {
    SC_HANDLE running = Install(u"Running");
    SC_HANDLE stopped = Install(u"Stopped");
    // --accept 0x1 is SERVICE_ACCEPT_STOP alone, so pause is refused below.
    ASSERT_TRUE(Start(running, {u"--accept", u"0x1"}));
    ASSERT_TRUE(WaitFor(running, SERVICE_RUNNING));
    // The name is given in lower case; lookup ignores case.
    SC_HANDLE query_only = OpenServiceW(scm_, u"running", SERVICE_QUERY_STATUS);  // names without case
    ASSERT_NE(query_only, nullptr);
    handles_.push_back(query_only);
    SC_HANDLE connect_only = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    handles_.push_back(connect_only);
    SC_HANDLE disabled = Install(u"Disabled");
    ASSERT_TRUE(ChangeServiceConfigW(disabled, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    SERVICE_STATUS st{};
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    WCHAR image[] = u"C:\\x.exe";

    // Each row is a call that must return FALSE and the error it must leave. Control 201 lies in
    // the user-defined range 128–255 and is answered by the handler with ERROR_INVALID_FUNCTION,
    // while 50 is refused as ERROR_INVALID_PARAMETER.
    struct Case {
        const char *what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"open unknown", [&] { return OpenServiceW(scm_, u"NoSuchService", SERVICE_ALL_ACCESS) != nullptr; },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"open NULL name", [&] { return OpenServiceW(scm_, nullptr, SERVICE_ALL_ACCESS) != nullptr; }, ERROR_INVALID_NAME},
        {"manager elsewhere", [&] { return OpenSCManagerW(u"\\\\OTHER-PC", nullptr, SC_MANAGER_CONNECT) != nullptr; },
         RPC_S_SERVER_UNAVAILABLE},
        {"other database", [&] { return OpenSCManagerW(nullptr, u"Other", SC_MANAGER_CONNECT) != nullptr; },
         ERROR_DATABASE_DOES_NOT_EXIST},
        {"stop a stopped service", [&] { return ControlService(stopped, SERVICE_CONTROL_STOP, &st); },
         ERROR_SERVICE_NOT_ACTIVE},
        {"start a running service", [&] { return Start(running); }, ERROR_SERVICE_ALREADY_RUNNING},
        {"start a disabled service", [&] { return Start(disabled); }, ERROR_SERVICE_DISABLED},
        {"pause what it does not accept", [&] { return ControlService(running, SERVICE_CONTROL_PAUSE, &st); },
         ERROR_INVALID_SERVICE_CONTROL},
        {"shutdown through ControlService", [&] { return ControlService(running, SERVICE_CONTROL_SHUTDOWN, &st); },
         ERROR_INVALID_SERVICE_CONTROL},
        {"undefined control", [&] { return ControlService(running, 50, &st); }, ERROR_INVALID_PARAMETER},
        {"handler's own error", [&] { return ControlService(running, 201, &st); }, ERROR_INVALID_FUNCTION},
        {"no status buffer", [&] { return ControlService(running, SERVICE_CONTROL_INTERROGATE, nullptr); },
         ERROR_INVALID_ADDRESS},
        {"start without the right", [&] { return Start(query_only); }, ERROR_ACCESS_DENIED},
        {"stop without the right", [&] { return ControlService(query_only, SERVICE_CONTROL_STOP, &st); },
         ERROR_ACCESS_DENIED},
        {"create without the right",
         [&] {
             return CreateServiceW(connect_only, u"X", nullptr, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr, nullptr, nullptr) != nullptr;
         },
         ERROR_ACCESS_DENIED},
        {"create an existing name",
         [&] {
             return CreateServiceW(scm_, u"STOPPED", nullptr, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr, nullptr, nullptr) != nullptr;
         },
         ERROR_SERVICE_EXISTS},
        {"create a bad name",
         [&] {
             return CreateServiceW(scm_, u"a\\b", nullptr, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr, nullptr, nullptr) != nullptr;
         },
         ERROR_INVALID_NAME},
        {"create a driver",
         [&] {
             return CreateServiceW(scm_, u"Drv", nullptr, 0, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr, nullptr, nullptr) != nullptr;
         },
         ERROR_INVALID_PARAMETER},
        {"account that does not exist",
         [&] {
             return ChangeServiceConfigW(stopped, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, u".\\nobody", u"x", nullptr);
         },
         ERROR_INVALID_SERVICE_ACCOUNT},
        {"a group is no service account",
         [&] {
             return ChangeServiceConfigW(stopped, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, u"Administrators", nullptr, nullptr);
         },
         ERROR_INVALID_SERVICE_ACCOUNT},
        {"status buffer too small",
         [&] { return QueryServiceStatusEx(running, SC_STATUS_PROCESS_INFO, (LPBYTE)&sp, sizeof sp - 1, &needed); },
         ERROR_INSUFFICIENT_BUFFER},
        {"status level", [&] { return QueryServiceStatusEx(running, (SC_STATUS_TYPE)1, (LPBYTE)&sp, sizeof sp, &needed); },
         ERROR_INVALID_LEVEL},
        {"status of the manager", [&] { return QueryServiceStatus(scm_, &st); }, ERROR_INVALID_HANDLE},
        {"close a bogus handle", [&] { return CloseServiceHandle(reinterpret_cast<SC_HANDLE>(&st)); },
         ERROR_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting to 4242 before each call keeps an earlier row's error from satisfying this
        // row.
        SetLastError(4242);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The size protocol tells the size; the refused stop still reports the status.
    EXPECT_EQ(needed, (DWORD)sizeof(SERVICE_STATUS_PROCESS));
    // The 0xCC fill proves the refused stop still wrote the current status.
    memset(&st, 0xCC, sizeof st);
    EXPECT_FALSE(ControlService(stopped, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_STOPPED);
    // None of the refused calls disturbed the running service.
    EXPECT_EQ(Status(running).dwCurrentState, (DWORD)SERVICE_RUNNING);
}

TEST_F(ServiceTest, StartPendingRefusesControlsWhileItsCheckpointAdvances) {
    SC_HANDLE s = Install(u"Slow");
    // --hold-start keeps the program start pending, advancing its checkpoint, until the Slow.go
    // file appears.
    ASSERT_TRUE(Start(s, {u"--hold-start"}));
    // The args line shows the process is running before the checkpoint is polled.
    ASSERT_TRUE(WaitForLines("Slow", "args "));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    SERVICE_STATUS_PROCESS p = Status(s);
    while (p.dwCheckPoint < 2 && std::chrono::steady_clock::now() < deadline) p = Status(s);
    EXPECT_EQ(p.dwCurrentState, (DWORD)SERVICE_START_PENDING);
    EXPECT_GE(p.dwCheckPoint, 2u);
    // 1000 ms is the wait hint the program reports while holding.
    EXPECT_EQ(p.dwWaitHint, 1000u);
    EXPECT_NE(p.dwProcessId, 0u);
    SERVICE_STATUS st{};
    // Stop and interrogate are both refused while start pending, and the status output still
    // carries the pending state.
    for (DWORD control : {(DWORD)SERVICE_CONTROL_STOP, (DWORD)SERVICE_CONTROL_INTERROGATE}) {
        SetLastError(4242);
        EXPECT_FALSE(ControlService(s, control, &st));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_START_PENDING);
    }
    // Creating Slow.go on the host side releases the held start.
    std::ofstream(host("drive_c/testservice/Slow.go")) << "go";
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    EXPECT_EQ(Status(s).dwCheckPoint, 0u);
    // Refused controls never reached the handler, so no control lines were logged.
    EXPECT_TRUE(Lines("Slow", "control ").empty());
}

TEST_F(ServiceTest, StartsAsItsAccountOnlyWithTheRightPasswordAndLogonRight) {
    ASSERT_EQ(PalAddAccount(nullptr, u"svcacct", u"Pw-svc-1", nullptr, nullptr, 0), 0u);
    SC_HANDLE s = Install(u"Enrol");
    // With the wrong password StartServiceW fails at once with ERROR_SERVICE_LOGON_FAILED.
    ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, u".\\svcacct", u"wrong", nullptr));
    SetLastError(4242);
    EXPECT_FALSE(Start(s));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_LOGON_FAILED);
    // The right password, but not yet the right to log on as a service.
    ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, u"Pw-svc-1", nullptr));
    // The null account keeps .\svcacct and only the password changes; the start still fails for
    // lack of SeServiceLogonRight, and the service stays stopped.
    EXPECT_FALSE(Start(s));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_LOGON_FAILED);
    EXPECT_EQ(Status(s).dwCurrentState, (DWORD)SERVICE_STOPPED);
    GrantServiceLogon(u"svcacct");
    ASSERT_TRUE(Start(s)) << GetLastError();
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    EXPECT_EQ(Lines("Enrol", "account "), std::vector<std::string>{"account svcacct"});
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(WaitFor(s, SERVICE_STOPPED));

    // An account the policy keeps from service logons is refused even with both.
    ASSERT_EQ(PalSetAccount(nullptr, u"svcacct", nullptr, PAL_ACCOUNT_DENY_SERVICE), 0u);
    // PAL_ACCOUNT_DENY_SERVICE outweighs both the right password and the granted logon right.
    EXPECT_FALSE(Start(s));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_LOGON_FAILED);

    // Back to LocalSystem with no password: it starts as SYSTEM, and the stored password is gone.
    ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, u"LocalSystem", nullptr, nullptr));
    // LocalSystem with a null password also drops the stored password.
    ASSERT_TRUE(Start(s)) << GetLastError();
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    EXPECT_EQ(Lines("Enrol", "account ").back(), "account SYSTEM");

    // The password was never kept in clear text, in the registry or the live state.
    std::string clear = Narrow(u"Pw-svc-1"), wide(reinterpret_cast<const char *>(u"Pw-svc-1"), 16);
    // The password is searched as narrow text and as UTF-16: "Pw-svc-1" is 8 characters, so its
    // UTF-16 form is 16 bytes. Only regular files directly under root() are read; subdirectories
    // are not entered.
    for (const auto &entry : std::filesystem::directory_iterator(root())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(clear), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find(wide), std::string::npos) << entry.path();
    }
}

TEST_F(ServiceTest, ServiceThatIgnoresStopStaysStopPendingUntilTerminated) {
    SC_HANDLE s = Install(u"Stubborn");
    // --ignore-stop answers stop with STOP_PENDING but never finishes stopping.
    ASSERT_TRUE(Start(s, {u"--ignore-stop"}));
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_STOP_PENDING);
    // In stop pending the service accepts no controls, so the second stop fails with
    // ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
    EXPECT_EQ(st.dwControlsAccepted, 0u);
    SetLastError(4242);
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    SERVICE_STATUS_PROCESS p = Status(s);
    EXPECT_EQ(p.dwCurrentState, (DWORD)SERVICE_STOP_PENDING);
    ASSERT_TRUE(ProcessRuns(p.dwProcessId));
    // What the enrolment does after its wait: end the process by its id.
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, p.dwProcessId);
    ASSERT_NE(process, nullptr);
    // The manager notices the process end, records ERROR_PROCESS_ABORTED as the exit code and
    // clears the pid.
    ASSERT_TRUE(TerminateProcess(process, 1)) << GetLastError();
    CloseHandle(process);
    ASSERT_TRUE(WaitFor(s, SERVICE_STOPPED));
    p = Status(s);
    EXPECT_EQ(p.dwWin32ExitCode, (DWORD)ERROR_PROCESS_ABORTED);
    EXPECT_EQ(p.dwProcessId, 0u);
    // After a forced end the service can be started again.
    ASSERT_TRUE(Start(s)) << GetLastError();
    EXPECT_TRUE(WaitFor(s, SERVICE_RUNNING));
}

TEST_F(ServiceTest, ServiceThatCrashesReadsStopped) {
    SC_HANDLE a = Install(u"CrashOnControl");
    SC_HANDLE b = Install(u"CrashOnStop");
    // The program crashes on user control 200 or on stop, respectively.
    ASSERT_TRUE(Start(a, {u"--crash-on-control-200"}));
    ASSERT_TRUE(Start(b, {u"--crash-on-stop"}));
    ASSERT_TRUE(WaitFor(a, SERVICE_RUNNING));
    ASSERT_TRUE(WaitFor(b, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    SetLastError(4242);
    EXPECT_FALSE(ControlService(a, 200, &st));  // the handler never answered
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_REQUEST_TIMEOUT);
    // Only the failure is checked, not which error the crash produced.
    EXPECT_FALSE(ControlService(b, SERVICE_CONTROL_STOP, &st));
    for (SC_HANDLE h : {a, b}) {
        ASSERT_TRUE(WaitFor(h, SERVICE_STOPPED));
        // A crash reads like a terminated process: stopped with ERROR_PROCESS_ABORTED.
        EXPECT_EQ(Status(h).dwWin32ExitCode, (DWORD)ERROR_PROCESS_ABORTED);
        SetLastError(4242);
        EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_NOT_ACTIVE);
    }
}

TEST_F(ServiceTest, FailedStartsLeaveTheServiceStopped) {
    // Quoted path to a program that was never installed.
    WCHAR missing[] = u"\"C:\\Program Files\\TestService\\missing.exe\"";
    SC_HANDLE gone = CreateServiceW(scm_, u"Gone", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, missing, nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
    ASSERT_NE(gone, nullptr);
    handles_.push_back(gone);
    // Each row is a service whose start must fail, the error both StartServiceW and the stored
    // exit code must show, and an optional pipe timeout.
    struct Case {
        const char *what;
        SC_HANDLE service;
        DWORD error;
        DWORD pipe_timeout_ms;  // 0: the default 30 s, far more than any start needs to fail on its own
    } cases[] = {
        {"missing program", gone, ERROR_FILE_NOT_FOUND, 0},
        {"ends before its dispatcher", Install(u"Quitter", u" --no-dispatch"), ERROR_PROCESS_ABORTED, 0},
        {"table without the service", Install(u"Mismatch", u" --second-entry --name Other2"), ERROR_SERVICE_NOT_IN_EXE, 0},
        // Only this one waits out the bound, so only it gets a short one.
        {"never reaches its dispatcher", Install(u"Hanger", u" --hang-before-dispatch"), ERROR_SERVICE_REQUEST_TIMEOUT,
         400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const WCHAR *control = u"SYSTEM\\CurrentControlSet\\Control";
        // ServicesPipeTimeout bounds the wait for the dispatcher; it is deleted for rows without
        // one so a value from an earlier row does not apply to later ones.
        if (c.pipe_timeout_ms)
            ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, control, u"ServicesPipeTimeout", REG_DWORD, &c.pipe_timeout_ms,
                                      sizeof c.pipe_timeout_ms),
                      ERROR_SUCCESS);
        else
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, control, u"ServicesPipeTimeout");
        SetLastError(4242);
        EXPECT_FALSE(Start(c.service));
        EXPECT_EQ(GetLastError(), c.error);
        SERVICE_STATUS_PROCESS p = Status(c.service);
        EXPECT_EQ(p.dwCurrentState, (DWORD)SERVICE_STOPPED);
        // The failure is also kept as the service's exit code, and no pid remains.
        EXPECT_EQ(p.dwWin32ExitCode, c.error);
        EXPECT_EQ(p.dwProcessId, 0u);
    }
    // The hanging program was ended.
    EXPECT_TRUE(Lines("Hanger", "main ").empty());
}

TEST_F(ServiceTest, RefusedRegistrationReportsNothing) {
    SC_HANDLE s = Install(u"Unregistered");
    // With this value in the service's Parameters key, the program logs a failed registration with
    // this code, 8, as checked below.
    const DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Unregistered\\Parameters",
                              u"PalFailRegistration", REG_DWORD, &error, sizeof error),
              ERROR_SUCCESS);
    // StartServiceW still succeeds; the failure comes after the dispatcher took the start.
    ASSERT_TRUE(Start(s));
    ASSERT_TRUE(WaitForLines("Unregistered", "register failed "));
    EXPECT_EQ(Lines("Unregistered", "register failed "), std::vector<std::string>{"register failed 8"});
    // Its ServiceMain returned without a report: the manager still has it start pending, accepting nothing.
    SERVICE_STATUS_PROCESS p = Status(s);
    EXPECT_EQ(p.dwCurrentState, (DWORD)SERVICE_START_PENDING);
    EXPECT_EQ(p.dwControlsAccepted, 0u);
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
}

TEST_F(ServiceTest, SessionChangesReachOnlyServicesThatAcceptThem) {
    ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-alice1", nullptr, nullptr, 0), 0u);
    SC_HANDLE listener = Install(u"Listener");
    SC_HANDLE deaf = Install(u"Deaf");
    SC_HANDLE power = Install(u"Power");
    // Accept masks: 0x81 is SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE, 0x1 is stop only,
    // and 0x45 is stop, shutdown (0x4) and power events (0x40).
    ASSERT_TRUE(Start(listener, {u"--accept", u"0x81"}));
    ASSERT_TRUE(Start(deaf, {u"--accept", u"0x1"}));
    ASSERT_TRUE(Start(power, {u"--accept", u"0x45"}));
    for (SC_HANDLE h : {listener, deaf, power}) ASSERT_TRUE(WaitFor(h, SERVICE_RUNNING));

    // Creates an active remote session 3 for alice, so the notices have a session to name.
    ASSERT_EQ(PalSetSession(3, u"alice", WTSActive, PAL_SESSION_REMOTE), 0u);
    EXPECT_EQ(PalNotifySessionChange(WTS_SESSION_LOGON, 3, TRUE), 0u);
    EXPECT_EQ(PalNotifySessionChange(WTS_SESSION_LOCK, 3, TRUE), 0u);
    // A logoff is queued: it may come from a service's own handler.
    ASSERT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 3, TRUE));
    // Control 14 is SERVICE_CONTROL_SESSIONCHANGE; events 5, 7 and 6 are WTS_SESSION_LOGON,
    // WTS_SESSION_LOCK and WTS_SESSION_LOGOFF, in the order sent.
    ASSERT_TRUE(WaitForLines("Listener", "control 14 ", 3));
    std::string main = MainThread("Listener");
    EXPECT_EQ(Lines("Listener", "control "),
              (std::vector<std::string>{"control 14 event 5 session 3 thread " + main,
                                        "control 14 event 7 session 3 thread " + main,
                                        "control 14 event 6 session 3 thread " + main}));
    // Deaf and Power do not accept session changes, so nothing reached them.
    EXPECT_TRUE(Lines("Deaf", "control ").empty());
    EXPECT_TRUE(Lines("Power", "control ").empty());
    // The logged-off remote session is gone.
    LPWSTR buf = nullptr;
    DWORD bytes = 0;
    EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 3, WTSUserName, &buf, &bytes));

    // The system's other notices follow the same rule.
    DWORD resume = PBT_APMRESUMEAUTOMATIC;
    // Control 13 is SERVICE_CONTROL_POWEREVENT with event 18, PBT_APMRESUMEAUTOMATIC, plus its
    // data; Power accepts it through 0x40.
    EXPECT_EQ(PalSendServiceControl(u"Power", SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, &resume,
                                    sizeof resume, TRUE),
              0u);
    EXPECT_EQ(PalSendServiceControl(u"Power", SERVICE_CONTROL_SHUTDOWN, 0, nullptr, 0, TRUE), 0u);
    // Deaf lacks SERVICE_ACCEPT_SHUTDOWN, and an unknown service reads as not active rather than
    // missing.
    EXPECT_EQ(PalSendServiceControl(u"Deaf", SERVICE_CONTROL_SHUTDOWN, 0, nullptr, 0, TRUE),
              (DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(PalSendServiceControl(u"NoSuch", SERVICE_CONTROL_SHUTDOWN, 0, nullptr, 0, TRUE),
              (DWORD)ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(Lines("Power", "control "),
              (std::vector<std::string>{"control 13 event 18 session -1 thread " + MainThread("Power"),
                                        "control 5 event 0 session -1 thread " + MainThread("Power")}));
}

TEST_F(ServiceTest, OneOfManyConcurrentStartsWins) {
    SC_HANDLE s = Install(u"Contested");
    // Starters in other processes and in this one, all at once.
    std::vector<pid_t> children;
    // Three child processes run ServiceChild.Starter against this machine, finding its state
    // through PAL_ROOT.
    for (int i = 0; i < 3; ++i)
        children.push_back(tw::testing::SpawnChild(tw::testing::SelfAsChild("ServiceChild.Starter"),
                                                   {{"TW_CHILD_ROLE", "starter"}, {"PAL_ROOT", root()}}));
    // Three threads race with the children; wins counts successful starts and running counts
    // ERROR_SERVICE_ALREADY_RUNNING.
    std::atomic<int> wins{0}, running{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            SC_HANDLE h = OpenServiceW(scm, u"Contested", SERVICE_START);
            if (StartServiceW(h, 0, nullptr)) ++wins;
            else if (GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) ++running;
            CloseServiceHandle(h);
            CloseServiceHandle(scm);
        });
    for (auto &t : threads) t.join();
    // Children report the error's low byte: ERROR_SERVICE_ALREADY_RUNNING is 1056 (0x420), so its
    // exit status is 0x20, i.e. 32.
    for (pid_t c : children) {
        int code = tw::testing::WaitChild(c, 30000);
        if (code == 0) ++wins;
        else if (code == (int)(ERROR_SERVICE_ALREADY_RUNNING & 0xFF)) ++running;
    }
    // Six starters in all: exactly one start succeeds and the other five see the service already
    // running.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(running.load(), 5);
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    // A single args line shows only one service process was launched.
    EXPECT_EQ(Lines("Contested", "args ").size(), 1u);
}

// Child role, on the parent's machine: one start of "Contested"; the exit status is the error's low byte (0 when
// it started).
TEST(ServiceChild, Starter) {
    TW_CHILD_ROLE_ONLY("starter");
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE h = OpenServiceW(scm, u"Contested", SERVICE_START);
    ASSERT_NE(h, nullptr);
    BOOL ok = StartServiceW(h, 0, nullptr);
    // e is 0 when the start succeeded, otherwise the start's error.
    DWORD e = ok ? 0 : GetLastError();
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
    // _exit ends the child at once, skipping the exit handlers, with e's low byte as its status,
    // which is all the parent reads.
    _exit((int)e);
}

TEST_F(ServiceTest, DeletionWaitsForTheServiceToStop) {
    SC_HANDLE s = Install(u"Doomed");
    ASSERT_TRUE(Start(s));
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    // A running service is only marked for deletion; it stays until it stops.
    ASSERT_TRUE(DeleteService(s));
    SetLastError(4242);
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Doomed", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    DWORD flag = 0, cb = sizeof flag;
    // The mark is visible in the service's registry key as DeleteFlag = 1.
    EXPECT_EQ(RegQueryValueExW(k, u"DeleteFlag", nullptr, nullptr, (LPBYTE)&flag, &cb), ERROR_SUCCESS);
    EXPECT_EQ(flag, 1u);
    RegCloseKey(k);
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    SC_HANDLE again = nullptr;
    // Polls until opening by name fails or 15 s pass; once stopped, the marked service is removed.
    while ((again = OpenServiceW(scm_, u"Doomed", SERVICE_QUERY_STATUS)) && std::chrono::steady_clock::now() < deadline) {
        CloseServiceHandle(again);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
    SetLastError(4242);
    EXPECT_FALSE(QueryServiceStatus(s, &st));  // the old handle outlives the service
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceTest, ConfigurationIsTheRegistrysAndReadsBack) {
    ASSERT_EQ(PalAddAccount(nullptr, u"runner", u"Pw-run-1", nullptr, nullptr, 0), 0u);
    SC_HANDLE s = Install(u"Configured");
    // One call sets auto start, the .\runner account with its password and a display name; the
    // other fields stay as they were.
    ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, u".\\runner", u"Pw-run-1", u"Configured service"));
    DWORD needed = 0;
    SetLastError(4242);
    // A null buffer of size 0 fails with ERROR_INSUFFICIENT_BUFFER and reports the needed size.
    EXPECT_FALSE(QueryServiceConfigW(s, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The 0xCC fill shows that the call one byte short writes nothing.
    std::vector<BYTE> buf(needed, 0xCC);
    SetLastError(4242);
    EXPECT_FALSE(QueryServiceConfigW(s, (LPQUERY_SERVICE_CONFIGW)buf.data(), needed - 1, &needed));
    EXPECT_EQ(buf[0], 0xCC);  // nothing written
    ASSERT_TRUE(QueryServiceConfigW(s, (LPQUERY_SERVICE_CONFIGW)buf.data(), needed, &needed));
    auto *c = (LPQUERY_SERVICE_CONFIGW)buf.data();
    EXPECT_EQ(c->dwServiceType, (DWORD)SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(c->dwStartType, (DWORD)SERVICE_AUTO_START);
    EXPECT_EQ(c->dwErrorControl, (DWORD)SERVICE_ERROR_NORMAL);
    // The strings lie in buf after the fixed structure, so buf must outlive c.
    EXPECT_EQ(WString(c->lpBinaryPathName), u"\"" + Wide(kProgram) + u"\" --name Configured");
    EXPECT_EQ(WString(c->lpServiceStartName), u".\\runner");
    EXPECT_EQ(WString(c->lpDisplayName), u"Configured service");
    // No dependencies read as an empty string, not a null pointer.
    EXPECT_EQ(WString(c->lpDependencies), WString());

    // The logon right may come through a group the account is in (every local user is in Users).
    GrantServiceLogon(u"Users");
    ASSERT_TRUE(Start(s)) << GetLastError();
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    EXPECT_EQ(Lines("Configured", "account "), std::vector<std::string>{"account runner"});

    // Where Windows keeps them, with their types.
    struct Value {
        const char16_t *name;
        DWORD type;
    } values[] = {{u"Type", REG_DWORD},          {u"Start", REG_DWORD},       {u"ErrorControl", REG_DWORD},
                  {u"ImagePath", REG_EXPAND_SZ}, {u"ObjectName", REG_SZ},     {u"DisplayName", REG_SZ}};
    // RRF_NOEXPAND keeps ImagePath reported as REG_EXPAND_SZ instead of expanding it to REG_SZ.
    for (const Value &v : values) {
        SCOPED_TRACE(Narrow(v.name));
        DWORD type = 0;
        EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Configured", v.name,
                               RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, v.type);
    }
}

}  // namespace
