// The identity service's offline-code broker on the real pipe, asked through the support library's client with
// the product's bounds. Each genuine request sends a wrong Device PIN for a user with attempts to spare, so every
// request reads the user's vault values, checks the code and writes the lowered count back.
//   - FourClients: 4 clients asking one after another. Requests per second answered (items_per_second) and the
//     median answer time of one request as a client sees it (median_answer_ms).
//   - WithSilentClients: 16 clients connect and send nothing, then one genuine request is made; the median time
//     until the genuine client has its answer (median_answer_ms, refusals included at the time they took).
//   - SixtyFourClients: 64 clients ask at the same moment; the median answer time.
//   - WithTwoHundredHeldSilentClients: 200 clients keep taking every instance they can get and say nothing (each
//     connects again as soon as it is dropped); genuine requests one after another meanwhile: the median and the
//     longest time until the genuine client has its answer (median_answer_ms, max_answer_ms, refusals included).
// All report the requests the client gave up on as unavailable (unavailable).
#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_machine.h"
#include "identity_constants.h"
#include "offline_broker_fixture.h"
#include "offline_client.h"
#include "offline_vault.h"

namespace {

constexpr char kSid[] = "S-1-5-21-1000-2000-3000-1001";

// A fresh machine whose user has offline sign-in set up, and the broker serving it.
class BrokerBench {
public:
    explicit BrokerBench(benchmark::State &state) {
        unsetenv("PAL_ACCOUNT");  // the broker runs as SYSTEM, as the client requires
        if (!SetVaultValue(kSid, kVaultOfflineSecret, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP") ||
            !WriteVaultRawValue(kSid, kVaultOfflineLimit, "2000000000")) {
            state.SkipWithError("cannot prepare the user's offline values");
            return;
        }
        if (!broker_.Start()) {
            state.SkipWithError("the broker's pipe did not appear");
            return;
        }
        ready_ = true;
    }
    bool ready() const { return ready_; }

    // One genuine request; its answer time is kept, a refusal counted.
    void Ask() {
        int32_t remaining = 0;
        const auto asked = std::chrono::steady_clock::now();
        const OfflineAuthResult result = QueryOfflineAuthBroker(kSid, "TARNWICK-PC\\alice", "000000", remaining);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
        std::lock_guard<std::mutex> lock(mu_);
        if (result == OfflineAuthWrongCode) answers_.push_back(ms);
        else if (result == OfflineAuthUnavailable) refusals_.push_back(ms);
        else ++other_;
    }

    // Counters: answered per second, unavailable, and the median answer time (refusals included when asked).
    void Report(benchmark::State &state, bool refusalsInMedian) {
        broker_.Stop();
        if (other_ > 0) state.SkipWithError("a request got an answer other than wrong code or unavailable");
        state.SetItemsProcessed(static_cast<int64_t>(answers_.size()));
        state.counters["unavailable"] = static_cast<double>(refusals_.size());
        std::vector<double> times = answers_;
        if (refusalsInMedian) times.insert(times.end(), refusals_.begin(), refusals_.end());
        if (!times.empty()) {
            std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
            state.counters["median_answer_ms"] = times[times.size() / 2];
            state.counters["max_answer_ms"] = *std::max_element(times.begin(), times.end());
        }
    }

private:
    bench::Machine machine_;
    tw::testing::OfflineBrokerThread broker_;
    bool ready_ = false;
    std::mutex mu_;
    std::vector<double> answers_, refusals_;  // milliseconds
    int64_t other_ = 0;
};

void BM_OfflineBrokerFourClients(benchmark::State &state) {
    constexpr int kClients = 4, kRequestsPerClient = 25;
    BrokerBench bench(state);
    if (!bench.ready()) return;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&] {
                for (int i = 0; i < kRequestsPerClient; ++i) bench.Ask();
            });
        for (std::thread &t : clients) t.join();
    }
    bench.Report(state, false);
}
BENCHMARK(BM_OfflineBrokerFourClients)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OfflineBrokerWithSilentClients(benchmark::State &state) {
    constexpr int kSilent = 16;
    BrokerBench bench(state);
    if (!bench.ready()) return;
    for (auto _ : state) {
        // The silent clients connect at the same time (each waits for an instance up to 10 s); the genuine one asks
        // once they all hold a connection, or after a second when the broker takes no more of them.
        std::vector<std::unique_ptr<tw::testing::SilentPipeClient>> silent;
        for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<tw::testing::SilentPipeClient>());
        std::mutex mu;
        std::condition_variable cv;
        int connected = 0;
        std::vector<std::thread> connecting;
        for (auto &client : silent)
            connecting.emplace_back([&, c = client.get()] {
                if (!c->Connect()) return;
                std::lock_guard<std::mutex> lock(mu);
                ++connected;
                cv.notify_all();
            });
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait_for(lock, std::chrono::seconds(1), [&] { return connected == kSilent; });
        }
        bench.Ask();
        for (std::thread &t : connecting) t.join();
        state.PauseTiming();
        silent.clear();
        state.ResumeTiming();
    }
    bench.Report(state, true);
}
BENCHMARK(BM_OfflineBrokerWithSilentClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OfflineBrokerSixtyFourClients(benchmark::State &state) {
    constexpr int kClients = 64;
    BrokerBench bench(state);
    if (!bench.ready()) return;
    for (auto _ : state) {
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&] {
                WaitForSingleObject(go, INFINITE);
                bench.Ask();
            });
        SetEvent(go);
        for (std::thread &t : clients) t.join();
        CloseHandle(go);
    }
    bench.Report(state, false);
}
BENCHMARK(BM_OfflineBrokerSixtyFourClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OfflineBrokerWithTwoHundredHeldSilentClients(benchmark::State &state) {
    BrokerBench bench(state);
    if (!bench.ready()) return;
    tw::testing::PipeFlood flood(tw::testing::PipeFlood::Mode::Silent, 200);
    if (!flood.Start()) {
        state.SkipWithError("the silent clients did not start");
        return;
    }
    for (auto _ : state) bench.Ask();
    flood.Stop();
    bench.Report(state, true);
}
BENCHMARK(BM_OfflineBrokerWithTwoHundredHeldSilentClients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
