// A machine with the operation service installed as the installer leaves it (settings, log folder with
// DebugMode on, the service on demand as LocalSystem), the service's QR provider library replaced by the
// recording stand-in (modules/enroll_double.cpp, found first through LD_LIBRARY_PATH by every process this test
// starts) unless a test asks for the real enrolment, and helpers to drive the service and its socket as a client on the same machine.
#pragma once

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <winsvc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enrollment_port.h"
#include "machine.h"
#include "machine_fixture.h"
#include "service_reports.h"
#include "test_util.h"

namespace optest {

using tw::testing::Narrow;
using tw::testing::Wide;

inline constexpr char kService[] = "KelvaroIdentityOperation";
inline constexpr char kLogFolder[] = "drive_c/ProgramData/Kelvaro/Sentrel/Logs";

inline std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// The service's status as the manager reports it.
struct ServiceStatus {
    DWORD state = 0, pid = 0, exitCode = 0;
};

class OperationMachine : public tw::testing::MachineTest {
public:
    void SetUp() override {
        MachineTest::SetUp();
        const char *bin = getenv("TW_BIN_DIR");
        const char *lib = getenv("TW_LIB_DIR");
        ASSERT_TRUE(bin && lib) << "TW_BIN_DIR and TW_LIB_DIR come from ctest";
        if (UsesEnrollDouble())
            libraryPath_ = std::make_unique<tw::testing::ScopedEnv>("LD_LIBRARY_PATH",
                                                                     (std::string(lib) + "/enroll-double").c_str());
        Install(InstallerSettings());
    }

    // false: the service loads the real QR provider library from the build's lib folder.
    virtual bool UsesEnrollDouble() const { return true; }

    // What the installer is given; tests that talk to a server set its address.
    virtual twmachine::InstallerSettings InstallerSettings() { return twmachine::InstallerSettings(); }

    void Install(const twmachine::InstallerSettings &settings) {
        twmachine::RegisterOptions options;
        options.qr_tile = options.qr_renderer = options.tarnwickap = false;
        options.settings = true;
        options.operation_service = true;
        options.bin_dir = getenv("TW_BIN_DIR");
        options.installer = settings;
        std::string error;
        ASSERT_TRUE(twmachine::RegisterQrTile(options, &error)) << error;
    }

    // The service's program replaced by another (a host program linked at a Windows path, with its arguments).
    void ReplaceServiceProgram(const std::string &hostProgram, const std::string &arguments) {
        std::string error;
        const std::string path = "C:\\Program Files\\Kelvaro\\Sentrel\\fake-operation.exe";
        ASSERT_TRUE(twmachine::InstallProgram(path, hostProgram, &error)) << error;
        Service s(SERVICE_ALL_ACCESS);
        const WString image = Wide("\"" + path + "\" " + arguments);
        ASSERT_TRUE(ChangeServiceConfigW(s.service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                         image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
            << GetLastError();
    }

    struct Service {
        SC_HANDLE scm = nullptr, service = nullptr;
        explicit Service(DWORD access) {
            scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            if (scm) service = OpenServiceW(scm, u"KelvaroIdentityOperation", access);
        }
        ~Service() {
            if (service) CloseServiceHandle(service);
            if (scm) CloseServiceHandle(scm);
        }
    };

    ServiceStatus Status() {
        Service s(SERVICE_QUERY_STATUS);
        SERVICE_STATUS_PROCESS p{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(s.service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p,
                                         &needed))
            << GetLastError();
        return {p.dwCurrentState, p.dwProcessId, p.dwWin32ExitCode};
    }

    // Every status report the service made on this machine, in order.
    std::vector<tw::testing::ServiceReport> Reports() { return tw::testing::ReadServiceReports(root(), kService); }
    // The reports once the stopped one is among them: the manager may tell the state before the report is recorded.
    std::vector<tw::testing::ServiceReport> ReportsToTheStop() {
        std::vector<tw::testing::ServiceReport> r;
        EXPECT_TRUE(WaitUntil([&] { return !(r = Reports()).empty() && r.back().state == SERVICE_STOPPED; }));
        return r;
    }

    std::string Account() {
        Service s(SERVICE_QUERY_CONFIG);
        std::vector<BYTE> buffer(8192);
        DWORD needed = 0;
        auto *config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
        if (!QueryServiceConfigW(s.service, config, (DWORD)buffer.size(), &needed)) return "?";
        return config->lpServiceStartName ? Narrow(config->lpServiceStartName) : "";
    }

    // Until done() holds, at most timeoutMs.
    template <class Done> static bool WaitUntil(Done done, int timeoutMs = 20000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool WaitForState(DWORD state, int timeoutMs = 20000) {
        return WaitUntil([&] { return Status().state == state; }, timeoutMs);
    }
    // Until the manager reports the service stopped and the process that ran it has ended: the service's files are
    // the test's only then.
    bool WaitUntilStopped(int timeoutMs = 20000) {
        return WaitForState(SERVICE_STOPPED, timeoutMs) &&
               tw::testing::WaitForServiceProcessEnd(root(), kService, static_cast<DWORD>(timeoutMs));
    }

    // Has the manager start the service with these arguments (the start is then under way).
    void BeginStart(const std::vector<std::string> &args) {
        std::vector<WString> wide;
        for (const std::string &a : args) wide.push_back(Wide(a));
        std::vector<LPCWSTR> ptrs;
        for (const WString &w : wide) ptrs.push_back(w.c_str());
        Service s(SERVICE_START | SERVICE_QUERY_STATUS);
        ASSERT_TRUE(StartServiceW(s.service, (DWORD)ptrs.size(), ptrs.empty() ? nullptr : ptrs.data())) << GetLastError();
    }
    // Starts the service with these arguments and waits until it runs.
    void Start(const std::vector<std::string> &args) {
        ASSERT_NO_FATAL_FAILURE(BeginStart(args));
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    }

    void Stop() {
        Service s(SERVICE_STOP | SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        ControlService(s.service, SERVICE_CONTROL_STOP, &status);
        ASSERT_TRUE(WaitUntilStopped());
    }

    // A connection to the port whose receives wait at most 20 s; INVALID_SOCKET when nobody listens.
    static SOCKET Connect() { return ConnectToEnrollmentPort(20000); }

    // Whether the service closes the connection (a receive ends with the peer's close or reset, not the time-out).
    static bool ClosedByService(SOCKET s) {
        char c;
        int n = recv(s, &c, 1, 0);
        return n == 0 || (n < 0 && WSAGetLastError() == WSAECONNRESET);
    }

    // One connection to the machine's 127.0.0.1:44055: sends the bytes (none when empty), then reads until the
    // service closes. "(refused)" when nobody listens; the reply, possibly empty.
    static std::string Exchange(const std::string &bytes, bool *reset = nullptr) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        SOCKET s = Connect();
        if (s == INVALID_SOCKET) {
            WSACleanup();
            return "(refused)";
        }
        if (!bytes.empty()) send(s, bytes.data(), (int)bytes.size(), 0);
        else shutdown(s, SD_SEND);
        std::string reply;
        char buf[1024];
        for (;;) {
            int n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) {
                if (reset) *reset = n < 0;
                break;
            }
            reply.append(buf, n);
        }
        closesocket(s);
        WSACleanup();
        return reply;
    }

    // The stand-in enrolment's calls, one line each.
    std::vector<std::string> Calls() { return Lines(ReadAll(host("drive_c/enroll-double/calls.log"))); }
    void SetEnrollResult(const std::string &result) {
        std::filesystem::create_directories(host("drive_c/enroll-double"));
        std::ofstream(host("drive_c/enroll-double/result")) << result;
    }
    void ReleaseEnrollment() {
        std::filesystem::create_directories(host("drive_c/enroll-double"));
        std::ofstream(host("drive_c/enroll-double/release")) << "go";
    }

    // Every trace line of the log files whose names start with prefix.
    std::string Trace(const std::string &prefix) {
        std::string all;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(host(kLogFolder), ec))
            if (e.path().filename().string().rfind(prefix, 0) == 0) all += ReadAll(e.path().string());
        return all;
    }

private:
    std::unique_ptr<tw::testing::ScopedEnv> libraryPath_;
};

// A token of 64 lower-case hex characters, different per seed.
inline std::string Token(char fill = 'a') {
    std::string t;
    for (int i = 0; i < 64; ++i) t += "0123456789abcdef"[(i * 7 + fill) % 16];
    return t;
}

}  // namespace optest
