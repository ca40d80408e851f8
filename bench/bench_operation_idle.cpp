// The operation service behind connections that hold it up: the real program under pal's service manager, started
// for an enrolment as the client starts it. Measured: how long a well-formed enrolment command takes from connect to
// its reply (a token that does not match, so the answer is "ENROLL_FAILED;" without an enrolment behind it).
// - BM_RequestBehindIdleConnections: range(2) connections open on 127.0.0.1:44055 that never send a byte. Cases:
//   the service with the descriptor limit it inherits, or with 1024 descriptors (range(0), set on its process as a
//   host with a low limit has it); the trace log on as the installer leaves it, or off (range(1)); 1000 idle
//   connections, or a burst of 1500 against the 1024 descriptors. The median is what to watch; the aim is under
//   2 s behind 1000.
// - BM_RequestBehindFlood: range(1) clients that send the start of a request and never the rest, each
//   reconnecting as soon as its connection ends (tests/operation/flood_clients.h: partial senders, one byte a
//   second, half-closers, resetters; range(0)), with the inherited descriptor limit or 1024 (range(2)); the trace
//   log on. 25 requests a run, one every 100 ms; the counters median_ms and worst_ms are over those. The aims behind
//   2000 partial senders: median under 100 ms, worst under 2 s.
#include <winsock2.h>
#include <windows.h>
#include <winsvc.h>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_machine.h"
#include "enrollment_port.h"
#include "flood_clients.h"
#include "machine.h"
#include "services_cli.h"

namespace {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kOtherToken[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::string BinDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// One command and its reply ("" when none came within 120 s).
std::string Exchange(const std::string &command) {
    SOCKET s = optest::ConnectToEnrollmentPort(120000);
    if (s == INVALID_SOCKET) return "";
    send(s, command.data(), static_cast<int>(command.size()), 0);
    std::string reply;
    char buf[512];
    for (int n; (n = recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    closesocket(s);
    return reply;
}

bool WaitForState(const char *state, int seconds, twmachine::ServiceState *out) {
    std::string error;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (twmachine::QueryMachineService(twmachine::kOperationServiceName, out, &error) && out->state == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// This process may hold this many connections.
void AllowDescriptors(int connections) {
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < static_cast<rlim_t>(connections) + 256) {
        own.rlim_cur = own.rlim_max;
        setrlimit(RLIMIT_NOFILE, &own);
    }
}

// Installs the service on the machine and starts it for an enrolment with the trace log on or off, and with this
// descriptor limit (0: the one it inherits). false (the benchmark skipped) when it does not run.
bool StartService(benchmark::State &state, bool debugMode, long descriptors) {
    twmachine::RegisterOptions options;
    options.lib_dir = BinDir() + "/../lib";
    options.bin_dir = BinDir();
    options.qr_tile = options.qr_renderer = options.tarnwickap = false;
    options.settings = true;
    options.operation_service = true;
    options.installer.debug_mode.assign(1, debugMode ? '1' : '0');
    std::string error;
    if (!twmachine::RegisterQrTile(options, &error) ||
        !twmachine::StartMachineService(twmachine::kOperationServiceName, {kToken, "alice"}, &error)) {
        state.SkipWithError(error.c_str());
        return false;
    }
    twmachine::ServiceState service;
    if (!WaitForState("RUNNING", 60, &service)) {
        state.SkipWithError("the service did not run");
        return false;
    }
    if (descriptors > 0) {
        rlimit limit{static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
        if (prlimit(static_cast<pid_t>(service.pid), RLIMIT_NOFILE, &limit, nullptr) != 0) {
            state.SkipWithError("cannot limit the service's descriptors");
            return false;
        }
    }
    return true;
}

bool ServiceRuns() {
    twmachine::ServiceState now;
    std::string error;
    return twmachine::QueryMachineService(twmachine::kOperationServiceName, &now, &error) && now.state == "RUNNING";
}

void StopService() {
    std::string error;
    twmachine::StopMachineService(twmachine::kOperationServiceName, 360000, &error);
}

// range(0): the service's descriptor limit, 0 for the one it inherits; range(1): DebugMode; range(2): idle
// connections.
void BM_RequestBehindIdleConnections(benchmark::State &state) {
    const int idleCount = static_cast<int>(state.range(2));
    // This process holds the idle connections.
    AllowDescriptors(idleCount);
    bench::Machine machine;
    if (!StartService(state, state.range(1) != 0, static_cast<long>(state.range(0)))) return;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const std::string command = std::string("ENROLL2,") + kOtherToken + ";";
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<SOCKET> idle;
        for (int i = 0; i < idleCount; ++i) {
            SOCKET s = optest::ConnectToEnrollmentPort(120000);
            if (s != INVALID_SOCKET) idle.push_back(s);
        }
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const std::string reply = Exchange(command);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        state.PauseTiming();
        for (SOCKET s : idle) closesocket(s);
        if (reply != "ENROLL_FAILED;") {
            state.SkipWithError(("no reply or a wrong one: '" + reply + "'").c_str());
            break;
        }
        if (!ServiceRuns()) {
            state.SkipWithError("the service stopped");
            break;
        }
        state.ResumeTiming();
    }
    WSACleanup();
    StopService();
}
BENCHMARK(BM_RequestBehindIdleConnections)
    ->Args({0, 1, 1000})
    ->Args({1024, 1, 1000})
    ->Args({0, 0, 1000})
    ->Args({1024, 1, 1500})
    ->Iterations(1)
    ->Repetitions(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// range(0): the kind of client (optest::FloodKind); range(1): clients; range(2): the service's descriptor limit, 0 for
// the one it inherits.
void BM_RequestBehindFlood(benchmark::State &state) {
    const auto kind = static_cast<optest::FloodKind>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    state.SetLabel(optest::FloodKindName(kind));
    AllowDescriptors(clients);
    bench::Machine machine;
    if (!StartService(state, true, static_cast<long>(state.range(2)))) return;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const std::string command = std::string("ENROLL2,") + kOtherToken + ";";
    std::vector<double> took;
    {
        optest::FloodClients flood(kind, clients);
        // Every client has had its connection ended at least once (a resetter ends its own), at most 60 s.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until &&
               (kind == optest::FloodKind::Reset ? flood.Connected() < 2L * clients : flood.EndedByService() < clients))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (auto _ : state) {
            const auto started = std::chrono::steady_clock::now();
            const std::string reply = Exchange(command);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            state.SetIterationTime(seconds);
            took.push_back(seconds * 1000);
            if (reply != "ENROLL_FAILED;") {
                state.SkipWithError(("no reply or a wrong one: '" + reply + "'").c_str());
                break;
            }
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            state.ResumeTiming();
        }
        state.counters["connections"] = static_cast<double>(flood.Connected());
    }
    if (!took.empty()) {
        std::sort(took.begin(), took.end());
        state.counters["median_ms"] = took[took.size() / 2];
        state.counters["worst_ms"] = took.back();
    }
    if (!ServiceRuns()) state.SkipWithError("the service stopped");
    WSACleanup();
    StopService();
}
BENCHMARK(BM_RequestBehindFlood)
    ->Args({static_cast<int>(optest::FloodKind::Partial), 2000, 0})
    ->Args({static_cast<int>(optest::FloodKind::Trickle), 2000, 0})
    ->Args({static_cast<int>(optest::FloodKind::HalfClose), 2000, 0})
    ->Args({static_cast<int>(optest::FloodKind::Reset), 2000, 0})
    ->Args({static_cast<int>(optest::FloodKind::Partial), 1500, 1024})
    ->Iterations(25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
