// The identity service's offline-code broker on the real pipe, asked by 4 clients at once through the support
// library's client. Each client sends a wrong Device PIN for a user with attempts to spare, so every request reads
// the user's vault values, checks the code and writes the lowered count back. Reports requests per second
// (items_per_second) and the median answer time of one request as a client sees it (median_answer_ms).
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
    std::vector<double> answers;  // milliseconds
    std::mutex answersMutex;
    bool failed = false;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                std::vector<double> mine;
                bool bad = false;
                for (int i = 0; i < kRequestsPerClient; ++i) {
                    int32_t remaining = 0;
                    const auto asked = std::chrono::steady_clock::now();
                    const OfflineAuthResult result = QueryOfflineAuthBroker(kSid, "TARNWICK-PC\\alice", "000000", remaining);
                    mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
                    bad = bad || result != OfflineAuthWrongCode;
                }
                std::lock_guard<std::mutex> lock(answersMutex);
                answers.insert(answers.end(), mine.begin(), mine.end());
                failed = failed || bad;
            });
        }
        for (std::thread &t : clients) t.join();
        if (failed) {
            state.SkipWithError("a request was not answered as a wrong code");
            break;
        }
    }
    broker.Stop();
    state.SetItemsProcessed(state.iterations() * kClients * kRequestsPerClient);
    if (!answers.empty()) {
        std::nth_element(answers.begin(), answers.begin() + answers.size() / 2, answers.end());
        state.counters["median_answer_ms"] = answers[answers.size() / 2];
    }
}
BENCHMARK(BM_OfflineBrokerFourClients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
