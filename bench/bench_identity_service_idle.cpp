// The identity service idle: the real program under pal's service control manager, one user signed in to a
// session and polled on every pass against the identity-server stand-in, nothing to act on. Measures the service
// process over 60 s of wall time: its CPU share of one core (cpu_percent), its resident memory at the end and at
// its peak (rss_mb, peak_rss_mb), and the polls it made (polls). One iteration.
#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_machine.h"
#include "identity_server/server.h"
#include "identity_server/sessions.h"
#include "identity_server_fixture.h"
#include "identity_service.h"
#include "services_cli.h"
#include "settings_store.h"
#include "test_util.h"

namespace {

constexpr char kAppId[] = "bench-app";
constexpr char kAppSecret[] = "bench-app-secret-value";
constexpr char kDevice[] = "DEV-BENCH";
constexpr char kSession[] = "sess-bench";
constexpr int kMeasureSeconds = 60;

// utime + stime of a process, in clock ticks.
double CpuTicks(unsigned long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in /proc/PID/stat sits in parentheses and may itself hold spaces or ')', so
    // fields are counted from the last ')'; substr(close + 2) skips ") " and starts at field 3.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        // Fields 14 and 15 are utime and stime, so the loop can stop at 15.
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return utime + stime;
}

// A line of /proc/PID/status in megabytes (VmRSS, VmHWM).
double StatusMegabytes(unsigned long pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
    return -1;
}

std::string BinDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

size_t Polls(const identity_server::Server &server) {
    size_t n = 0;
    for (const auto &r : server.Requests())
        if (r.method == "GET" && r.path.find("/lock-status") != std::string::npos) ++n;
    return n;
}

void BM_IdentityServiceIdle(benchmark::State &state) {
    bench::Machine machine;
    std::string error;
    auto server = tw::testing::StartMachineIdentityServer(machine.dir, kAppId, kAppSecret, &error);
    if (!server) {
        state.SkipWithError(error.c_str());
        return;
    }
    identity_server::AddSessionRoutes(*server);
    SetSettingValue("BaseURL", server->BaseUrl());
    SetSettingValue("Key", kAppId);
    SetSettingValue("Secret", kAppSecret);
    SetSettingValue("LogDirectory", "C:\\Logs");
    server->UpdateState([](nlohmann::json &s) {
        if (!s.is_object()) s = nlohmann::json::object();
        // Ties kDevice to kSession and a user, matching the UserDeviceId and SessionId written for
        // alice below.
        s["devices"][kDevice] = {{"sessionId", kSession}, {"userId", "user-bench"}};
    });

    // alice, signed in to session 1 with what her sign-in left.
    PalAddAccount(nullptr, u"alice", u"Passw0rd!", nullptr, nullptr, 0);
    PalSetSession(1, u"TARNWICK-PC\\alice", WTSActive, 0);
    const std::string binary = tw::testing::AccountSid(u"TARNWICK-PC\\alice");
    LPWSTR text = nullptr;
    // ConvertSidToStringSidW allocates text, which is freed with LocalFree once it has been
    // narrowed.
    if (binary.empty() || !ConvertSidToStringSidW(const_cast<char *>(binary.data()), &text)) {
        state.SkipWithError("no SID for alice");
        return;
    }
    const std::string sid = tw::testing::Narrow(text);
    LocalFree(text);
    SetUserValue(sid, "UserDeviceId", kDevice);
    SetUserValue(sid, "SessionId", kSession);
    SetUserValue(sid, "DeviceState", "UNLOCKED");

    if (!twmachine::RegisterIdentityService(BinDir(), &error) ||
        !twmachine::StartMachineService(twmachine::kIdentityServiceName, {}, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    twmachine::ServiceState service;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits up to 30 s for two polls, so measurement starts only once the service is polling and
    // its pid can be queried.
    while (Polls(*server) < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Polls(*server) < 2 || !twmachine::QueryMachineService(twmachine::kIdentityServiceName, &service, &error)) {
        state.SkipWithError("the service did not start polling");
        twmachine::StopMachineService(twmachine::kIdentityServiceName, 20000, &error);
        return;
    }

    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (auto _ : state) {
        const size_t pollsBefore = Polls(*server);
        const double before = CpuTicks(service.pid);
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kMeasureSeconds));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Tick difference converted to CPU seconds, e.g. 30 ticks at 100 ticks a second is 0.3 s.
        const double used = (CpuTicks(service.pid) - before) / ticksPerSecond;
        state.SetIterationTime(seconds);
        // Share of one core over the measured wall time: 0.3 s used in 60 s gives 0.5.
        state.counters["cpu_percent"] = 100.0 * used / seconds;
        state.counters["rss_mb"] = StatusMegabytes(service.pid, "VmRSS");
        state.counters["peak_rss_mb"] = StatusMegabytes(service.pid, "VmHWM");
        // Only the polls made during the sleep count, not the two seen while waiting.
        state.counters["polls"] = static_cast<double>(Polls(*server) - pollsBefore);
    }
    twmachine::StopMachineService(twmachine::kIdentityServiceName, 20000, &error);
    server->Stop();
}
// One iteration timed by SetIterationTime, reported in seconds.
BENCHMARK(BM_IdentityServiceIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
