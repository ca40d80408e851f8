// The identity service's audit drain against the identity-server stand-in over loopback HTTPS, in-process:
// BM_AuditDrainThroughput drains a queue of 10,000 lines (lines_per_second); BM_AppendWhileDraining measures one
// AppendAuditRecord while a drainer thread empties the queue as fast as it can (the mutex is shared), and
// reports the queue's largest size seen (max_queue_lines), which must stay bounded while the server answers;
// BM_CycleOverFileWithoutLineFeeds times one drain cycle over a full-size queue file without a line feed and
// reports the longest AppendAuditRecord made meanwhile (max_append_wait_ms).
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
// One of the types the stand-in serves: a line of an unknown type is dropped, not sent.
constexpr char kAuditType[] = "USER_LOGIN_SUCCESS";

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
    ULONGLONG QueueBytes() const {
        std::error_code ec;
        const auto size = std::filesystem::file_size(queue, ec);
        return ec ? 0 : size;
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
        for (int i = 0; i < state.range(0); ++i) AppendAuditRecord(kAuditType, "bench", std::to_string(i), "{}");
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        // Bounded: a drainer that stops taking lines ends the run instead of spinning.
        for (int cycle = 0; cycle < 2 * state.range(0) / kAuditBatchLines && bench.QueueBytes() > 0; ++cycle)
            DrainAuditQueue();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const size_t accepted = identity_server::AcceptedAuditItems(*bench.server).size();
        if (accepted != static_cast<size_t>(state.range(0))) {
            state.SkipWithError(("the server accepted " + std::to_string(accepted) + " lines").c_str());
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["lines_per_second"] = static_cast<double>(state.range(0)) / seconds;
    }
}
// One drain of the whole queue per repetition; the medians over the repetitions are the figures.
BENCHMARK(BM_AuditDrainThroughput)->Arg(kQueueLines)->Iterations(1)->Repetitions(7)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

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
        AppendAuditRecord(kAuditType, "bench", std::to_string(n), "{}");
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

void BM_CycleOverFileWithoutLineFeeds(benchmark::State &state) {
    DrainBench bench;
    std::string error;
    if (!bench.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The audit types are loaded before: the cycles measured send nothing.
    AppendAuditRecord(kAuditType, "bench", "warm-up", "{}");
    DrainAuditQueue();
    const std::string junk(static_cast<size_t>(state.range(0)), '\0');
    for (auto _ : state) {
        // A new file each time, so the cycle meets its first window and knows nothing of it.
        std::filesystem::remove(bench.queue);
        std::ofstream(bench.queue, std::ios::binary) << junk;
        std::atomic<bool> drained{false};
        double longest = 0;
        std::thread writer([&] {
            do {
                const auto started = std::chrono::steady_clock::now();
                AppendAuditRecord(kAuditType, "bench", "meanwhile", "{}");
                longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            } while (!drained);
        });
        const auto started = std::chrono::steady_clock::now();
        DrainAuditQueue();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        drained = true;
        writer.join();
        state.SetIterationTime(seconds);
        state.counters["max_append_wait_ms"] = longest * 1000;
    }
}
// Just under the size at which writers move to the next file, so the appends land in the file being drained.
BENCHMARK(BM_CycleOverFileWithoutLineFeeds)->Arg(kAuditQueueFileLimitBytes - 1)->Iterations(1)->Repetitions(9)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
