// One QR sign-in poll (ApiGet of /v1.3/signin/<id>, answered "pending") against the HTTPS identity-server
// stand-in on loopback: with the thread's connection kept between polls, and with a fresh connection (TCP
// and TLS handshake) for every poll as before. Wall time, since the server's side of a handshake runs on
// its own threads.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <cpr/cpr.h>
#include <nlohmann/json.hpp>

#include "api_client.h"
#include "bench_machine.h"
#include "identity_server/server.h"
#include "identity_server/signin.h"
#include "identity_server_fixture.h"
#include "settings_store.h"

namespace {

constexpr char kAppId[] = "bench-app";
constexpr char kAppSecret[] = "bench-app-secret-value";

// A machine, a server with a certificate of its CA and the sign-in routes, the settings the installer
// leaves, and one pending sign-in to poll.
struct PollSetup {
    bench::Machine machine;
    std::unique_ptr<identity_server::Server> server;
    std::string path;

    PollSetup() {
        std::string error;
        server = tw::testing::StartMachineIdentityServer(machine.dir, kAppId, kAppSecret, &error);
        if (!server) abort();
        identity_server::AddSigninRoutes(*server);
        SetSettingValue("BaseURL", server->BaseUrl());
        SetSettingValue("Key", kAppId);
        SetSettingValue("Secret", kAppSecret);
        ApiResponse started = ApiPost("/v1.3/signin?nonce=bench-nonce", "", R"({"type":90})");
        auto body = nlohmann::json::parse(started.text, nullptr, false);
        if (started.error || body.is_discarded()) abort();
        path = "/v1.3/signin/" + body["Data"]["AuthToken"].get<std::string>();
    }
    ~PollSetup() { server->Stop(); }
};

void Poll(benchmark::State &state, bool reuse) {
    PollSetup setup;
    cpr::SetConnectionReuse(reuse);
    for (auto _ : state) {
        ApiResponse answer = ApiGet(setup.path, "");
        if (answer.error || answer.status_code == 0) {
            state.SkipWithError(answer.error.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(answer.text);
    }
    cpr::SetConnectionReuse(true);
}

void BM_SigninPollFreshConnection(benchmark::State &state) { Poll(state, false); }
BENCHMARK(BM_SigninPollFreshConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SigninPollKeptConnection(benchmark::State &state) { Poll(state, true); }
BENCHMARK(BM_SigninPollKeptConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
