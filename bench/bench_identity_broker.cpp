// The identity service's offline-code broker on the real pipe, asked by 4 clients at once through the support
// library's client. Each client sends a wrong Device PIN for a user with attempts to spare, so every request reads
// the user's vault values, checks the code and writes the lowered count back. Reports requests per second
// answered (items_per_second), the median answer time of one request as a client sees it (median_answer_ms), and
// the requests the client gave up on as unavailable (unavailable).
#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
constexpr int kClients = 4;
constexpr int kRequestsPerClient = 25;

void BM_OfflineBrokerFourClients(benchmark::State &state) {
    unsetenv("PAL_ACCOUNT");  // the broker runs as SYSTEM, as the client requires
    bench::Machine machine;
    if (!SetVaultValue(kSid, kVaultOfflineSecret, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP") ||
        !WriteVaultRawValue(kSid, kVaultOfflineLimit, "2000000000")) {
        state.SkipWithError("cannot prepare the user's offline values");
        return;
    }
    tw::testing::OfflineBrokerThread broker;
    if (!broker.Start()) {
        state.SkipWithError("the broker's pipe did not appear");
        return;
    }
    std::vector<double> answers;  // milliseconds, of requests answered as a wrong code
    std::mutex answersMutex;
    int64_t unavailable = 0, other = 0;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                std::vector<double> mine;
                int64_t gaveUp = 0, unexpected = 0;
                for (int i = 0; i < kRequestsPerClient; ++i) {
                    int32_t remaining = 0;
                    const auto asked = std::chrono::steady_clock::now();
                    const OfflineAuthResult result = QueryOfflineAuthBroker(kSid, "TARNWICK-PC\\alice", "000000", remaining);
                    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
                    if (result == OfflineAuthWrongCode) mine.push_back(ms);
                    else if (result == OfflineAuthUnavailable) ++gaveUp;
                    else ++unexpected;
                }
                std::lock_guard<std::mutex> lock(answersMutex);
                answers.insert(answers.end(), mine.begin(), mine.end());
                unavailable += gaveUp;
                other += unexpected;
            });
        }
        for (std::thread &t : clients) t.join();
    }
    broker.Stop();
    if (other > 0) state.SkipWithError("a request got an answer other than wrong code or unavailable");
    state.SetItemsProcessed(static_cast<int64_t>(answers.size()));
    // Requests the client reported as unavailable (a pipe that was busy for too long, missing or broken under it).
    state.counters["unavailable"] = static_cast<double>(unavailable);
    if (!answers.empty()) {
        std::nth_element(answers.begin(), answers.begin() + answers.size() / 2, answers.end());
        state.counters["median_answer_ms"] = answers[answers.size() / 2];
    }
}
BENCHMARK(BM_OfflineBrokerFourClients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
