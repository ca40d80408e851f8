// One QR sign-in poll (ApiGet of /v1.3/signin/<id>, answered "pending") against the HTTPS identity-server
// stand-in on loopback: with the thread's connection kept between polls, and with a fresh connection (TCP
// and TLS handshake) for every poll as before. Wall time, since the server's side of a handshake runs on
// its own threads.
#include <windows.h>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <cpr/cpr.h>
#include <nlohmann/json.hpp>

#include "api_client.h"
#include "identity_server/server.h"
#include "identity_server/signin.h"
#include "machine.h"
#include "settings_store.h"
#include "twca.h"

namespace {

constexpr char kAppId[] = "bench-app";
constexpr char kAppSecret[] = "bench-app-secret-value";

// A machine with its CA, a server with the sign-in routes, the settings the installer leaves, and one
// pending sign-in to poll.
struct PollSetup {
    std::string dir;
    std::unique_ptr<identity_server::Server> server;
    std::string path;

    PollSetup() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/twbench-XXXXXX";
        dir = mkdtemp(tmpl.data());
        std::string error;
        if (!twmachine::CreateMachine(dir, &error)) abort();
        setenv("PAL_ROOT", dir.c_str(), 1);
        PalResetProcessState();
        if (!twca::CreateMachineCa(dir, &error)) abort();
        auto paths = twca::ServerCertPaths(dir);
        identity_server::Config config;
        config.cert_file = paths.cert;
        config.key_file = paths.key;
        config.control_port = -1;
        config.app_id = kAppId;
        config.app_secret = kAppSecret;
        server = std::make_unique<identity_server::Server>(config);
        if (!server->Start(&error)) abort();
        identity_server::AddSigninRoutes(*server);
        SetSettingValue("BaseURL", server->BaseUrl());
        SetSettingValue("Key", kAppId);
        SetSettingValue("Secret", kAppSecret);
        ApiResponse started = ApiPost("/v1.3/signin?nonce=bench-nonce", "", R"({"type":90})");
        auto body = nlohmann::json::parse(started.text, nullptr, false);
        if (started.error || body.is_discarded()) abort();
        path = "/v1.3/signin/" + body["Data"]["AuthToken"].get<std::string>();
    }
    ~PollSetup() {
        server->Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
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
