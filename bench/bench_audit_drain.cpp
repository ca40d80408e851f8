// The identity service's audit drain against the identity-server stand-in over loopback HTTPS, in-process:
// BM_AuditDrainThroughput drains a queue of 10,000 lines (lines_per_second); BM_AppendWhileDraining measures one
// AppendAuditRecord while a drainer thread empties the queue as fast as it can (the mutex is shared), and
// reports the queue's largest size seen (max_queue_lines), which must stay bounded while the server answers.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audit_drain.h"
#include "audit_queue.h"
#include "bench_machine.h"
#include "identity_server/audit.h"
#include "identity_server/server.h"
#include "identity_server_fixture.h"
#include "service_host.h"
#include "settings_store.h"

namespace {

constexpr char kAppId[] = "bench-app";
constexpr char kAppSecret[] = "bench-app-secret-value";
constexpr int kQueueLines = 10000;

struct DrainBench {
    bench::Machine machine;
    std::unique_ptr<identity_server::Server> server;
    std::string queue;

    bool Start(std::string *error) {
        server = tw::testing::StartMachineIdentityServer(machine.dir, kAppId, kAppSecret, error);
        if (!server) return false;
        identity_server::AddAuditRoutes(*server);
        SetSettingValue("BaseURL", server->BaseUrl());
        SetSettingValue("Key", kAppId);
        SetSettingValue("Secret", kAppSecret);
        SetSettingValue("LogDirectory", "C:\\Logs");
        initSettings();
        ResetAuditDrainState();
        std::filesystem::create_directories(machine.dir + "/drive_c/Logs");
        queue = machine.dir + "/drive_c/Logs/~tarnwick-audit.jsonl";
        return true;
    }
    size_t QueueLines() const {
        std::ifstream in(queue);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += !line.empty();
        return n;
    }
    ~DrainBench() {
        if (server) server->Stop();
    }
};

void BM_AuditDrainThroughput(benchmark::State &state) {
    DrainBench bench;
    std::string error;
    if (!bench.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        identity_server::ForgetAcceptedAuditItems(*bench.server);
        for (int i = 0; i < kQueueLines; ++i) AppendAuditRecord("CP_LOGON_SUCCESS", "bench", std::to_string(i), "{}");
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        while (identity_server::AcceptedAuditItems(*bench.server).size() < static_cast<size_t>(kQueueLines))
            DrainAuditQueue();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        state.counters["lines_per_second"] = kQueueLines / seconds;
    }
}
BENCHMARK(BM_AuditDrainThroughput)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("median", [](const std::vector<double> &v) {
        std::vector<double> s(v);
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    });

void BM_AppendWhileDraining(benchmark::State &state) {
    DrainBench bench;
    std::string error;
    if (!bench.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
        while (!stop) DrainAuditQueue();
    });
    size_t maxLines = 0;
    int n = 0;
    for (auto _ : state) {
        AppendAuditRecord("CP_LOGON_SUCCESS", "bench", std::to_string(n), "{}");
        if (++n % 1000 == 0) {
            state.PauseTiming();
            maxLines = std::max(maxLines, bench.QueueLines());
            state.ResumeTiming();
        }
    }
    stop = true;
    drainer.join();
    state.counters["max_queue_lines"] = static_cast<double>(maxLines);
}
BENCHMARK(BM_AppendWhileDraining)->Iterations(5000)->Repetitions(5)->Unit(benchmark::kMicrosecond)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
