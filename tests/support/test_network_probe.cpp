// Network probe against the identity-server stand-in over real HTTPS on a fresh machine whose Root store holds
// the machine CA; the clock is held, so the probe's reuse windows pass only as the test moves it, failures come from
// the stand-in's faults. The check's own 6 s bound is libcurl's and runs in real time.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cpr/cpr.h>
#include <netlistmgr.h>

#include "identity_server/server.h"
#include "machine_fixture.h"
#include "child_process.h"
#include "network_probe.h"
#include "settings_store.h"
#include "stalled_port.h"
#include "trace_log.h"
#include "twca.h"
#include "wide_string.h"

namespace fs = std::filesystem;

namespace {

using identity_server::Fault;
using identity_server::Response;
using identity_server::Server;

std::unique_ptr<Server> StartServer(const std::string &cert, const std::string &key,
                                    std::chrono::milliseconds keepAlive = identity_server::Config().keep_alive) {
    identity_server::Config config;
    config.cert_file = cert;
    config.key_file = key;
    config.keep_alive = keepAlive;
    auto server = std::make_unique<Server>(config);
    std::string error;
    if (!server->Start(&error)) throw std::runtime_error("identity server: " + error);
    return server;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One call of a scripted run: what the server does, how far the clock moves first, and what the probe says.
struct Step {
    int serve;        // 200 healthy, 503, 0 drop the connection
    LONGLONG advance; // ms before the call
    bool debounced;
    bool answer;
    bool asks;        // a /ping went out
    LONG recoveries;
};

class NetworkProbeTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        PalHoldClock(TRUE);
        std::string error;
        ASSERT_TRUE(twca::CreateMachineCa(root(), &error)) << error;
        auto paths = twca::ServerCertPaths(root());
        server_ = StartServer(paths.cert, paths.key);
        SetSettingValue("BaseURL", server_->BaseUrl());
        SetSettingValue("DebugMode", "1");
        SetSettingValue("LogDirectory", "C:\\Logs");
        SetLogName("PROBETEST");
        logs_ = host("drive_c/Logs");
    }
    void TearDown() override {
        if (server_) server_->Stop();
        PalSetClockOffsetMs(0);
        SetLogName("");
        MachineTest::TearDown();
    }
    void Advance(LONGLONG ms) {
        offset_ += ms;
        PalSetClockOffsetMs(offset_);
    }
    size_t Pings() const {
        size_t n = 0;
        for (const auto &r : server_->Requests()) n += r.path.find("ping") != std::string::npos;
        return n;
    }
    void Fail(int status) {
        server_->ClearFaults();
        Fault f;
        f.method = "GET";
        f.path = "/ping";
        if (status == 0)
            f.drop = true;
        else
            f.status = status;
        server_->AddFault(f);
    }
    std::string LogText() const {
        std::string text;
        if (!fs::exists(logs_)) return text;
        for (const auto &e : fs::directory_iterator(logs_)) {
            if (e.path().filename().string().rfind("PROBETEST_", 0) != 0) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream out;
            out << in.rdbuf();
            text += out.str();
        }
        return text;
    }
    void ClearLog() const {
        if (!fs::exists(logs_)) return;
        for (const auto &e : fs::directory_iterator(logs_))
            if (e.path().filename().string().rfind("PROBETEST_", 0) == 0) fs::remove(e.path());
    }

    // Runs the steps on probe; the server's behaviour changes only where a step's serve differs.
    void Run(NetworkProbe &probe, const std::vector<Step> &steps);

    std::unique_ptr<Server> server_;
    std::string logs_;
    LONGLONG offset_ = 0;
};


void NetworkProbeTest::Run(NetworkProbe &probe, const std::vector<Step> &steps) {
    int serving = 200;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.serve != serving) {
            serving = s.serve;
            if (serving == 200)
                server_->ClearFaults();
            else
                Fail(serving);
        }
        Advance(s.advance);
        const size_t before = Pings();
        EXPECT_EQ(probe.IsConnected(s.debounced), s.answer);
        const size_t asked = Pings() - before;
        if (s.serve == 0 && s.asks) {
            // A kept connection that the server drops before answering is tried once more on a fresh one
            // (dropped too); whether the connection was still kept depends on the server's idle time-out.
            EXPECT_TRUE(asked == 1u || asked == 2u) << asked;
        } else {
            EXPECT_EQ(asked, s.asks ? 1u : 0u);
        }
        EXPECT_EQ(probe.RecoveryCount(), s.recoveries);
    }
}

TEST_F(NetworkProbeTest, DebouncesToOfflineOnTheThirdFailureAndCountsTheRecovery) {
    NetworkProbe probe;
    Run(probe,
              {
                  {200, 0, true, true, true, 0},
                  {200, 1450, true, true, false, 0},   // healthy answer reused for 1500 ms
                  {0, 50, true, true, true, 0},        // failure 1 (transport): still online
                  {503, 450, true, true, false, 0},    // failed answer reused for 500 ms
                  {503, 50, false, false, true, 0},    // failure 2: raw says false, debounced would not
                  {503, 500, true, false, true, 0},    // failure 3: offline
                  {503, 4950, true, false, false, 0},  // offline answer reused for 5000 ms
                  {503, 50, true, false, true, 0},     // failure 4
                  {200, 5000, true, true, true, 1},    // recovery
                  {200, 1500, false, true, true, 1},
              });
    const std::string log = LogText();
    // Only the first failure of a run writes its request line; the run's progress stops at the third.
    EXPECT_EQ(Count(log, "IsNetworkConnected: Request error."), 1u) << log;
    EXPECT_EQ(Count(log, "IsNetworkConnected: Health check failed."), 0u) << log;
    EXPECT_EQ(Count(log, "check failed, not offline yet."), 2u) << log;
    EXPECT_NE(log.find("[consecutive_failures=1/3]"), std::string::npos);
    EXPECT_NE(log.find("[consecutive_failures=2/3]"), std::string::npos);
    EXPECT_EQ(Count(log, "IsNetworkConnected: offline result."), 1u);
    EXPECT_NE(log.find("[consecutive_failures=3]"), std::string::npos);
    EXPECT_EQ(Count(log, "IsNetworkConnected: Recovered after 4 consecutive failures."), 1u) << log;
    EXPECT_NE(log.find("[url=" + server_->BaseUrl() + "/ping]"), std::string::npos);

    // Every line carries the FNV-1a tag of the calling thread.
    uint64_t tag = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) tag = (tag ^ ((GetCurrentThreadId() >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
    EXPECT_EQ(Count(log, "[tid=" + std::to_string(tag) + "]"), Count(log, "IsNetworkConnected:")) << log;
}

TEST_F(NetworkProbeTest, OneFailureThenHealthyIsARecoveryOfOne) {
    NetworkProbe probe;
    Run(probe,
              {
                  {503, 0, true, true, true, 0},
                  {200, 500, true, true, true, 1},
                  {503, 1500, true, true, true, 1},
                  {503, 500, true, true, true, 1},
                  {200, 500, true, true, true, 2},
              });
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "IsNetworkConnected: Health check failed."), 2u) << log;  // once per run
    EXPECT_NE(log.find("[url=" + server_->BaseUrl() + "/ping] [status=503]"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "IsNetworkConnected: Recovered after 1 consecutive failures."), 1u) << log;
    EXPECT_EQ(Count(log, "IsNetworkConnected: Recovered after 2 consecutive failures."), 1u) << log;
    EXPECT_EQ(Count(log, "offline result"), 0u);
}

TEST_F(NetworkProbeTest, ACallerWhileACheckRunsIsAnsweredAtOnceWithThePreviousAnswer) {
    // The check runs at most its 6 s bound of real time, so it is asked on a connection its thread already holds:
    // it reaches the server at once and the test has the bound to look at the probe meanwhile.
    server_->Stop();
    const auto paths = twca::ServerCertPaths(root());
    server_ = StartServer(paths.cert, paths.key, std::chrono::minutes(1));
    SetSettingValue("BaseURL", server_->BaseUrl());

    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto held = std::make_shared<std::promise<void>>();
    std::future<void> checking = held->get_future();
    auto pings = std::make_shared<std::atomic<int>>(0);
    server_->Route("GET", "/ping", [gate, held, pings](const auto &) {
        if (++*pings == 2) {  // the first one only warms the connection
            held->set_value();
            gate.wait_for(std::chrono::seconds(20));
        }
        return Response::Json(200, {{"IsHealthy", true}});
    });
    NetworkProbe probe;
    std::atomic<bool> finished{false};
    bool first = false;
    std::thread checker([&] {
        NetworkProbe warm;
        warm.IsConnected(false);
        first = probe.IsConnected(true);
        finished = true;
    });
    if (checking.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        // Nothing completed yet: debounced callers see online, raw callers the (unset) last result.
        EXPECT_TRUE(probe.IsConnected(true));
        EXPECT_FALSE(probe.IsConnected(false));
        Advance(60000);  // however old the answer, a running check is not joined by a second request
        EXPECT_TRUE(probe.IsConnected(true));
        EXPECT_FALSE(finished);
        EXPECT_EQ(Pings(), 2u);
    } else {
        ADD_FAILURE() << "the check did not reach the server";
    }
    release.set_value();
    checker.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(probe.IsConnected(false));  // the completed answer, reused
    EXPECT_EQ(Pings(), 2u);
    EXPECT_EQ(Count(LogText(), "IsNetworkConnected: Request error."), 0u) << LogText();
}

TEST_F(NetworkProbeTest, BaseUrlFormsReachPingWithoutAnApiSegment) {
    server_->Route("GET", "/tenant/ping", [](const auto &) { return Response::Json(200, {{"IsHealthy", true}}); });
    const std::string hp = "127.0.0.1:" + std::to_string(server_->port());
    struct Case {
        std::string base, path;
    } cases[] = {
        {hp, "/ping"},
        {hp + "/", "/ping"},
        {"https://" + hp, "/ping"},
        {"https://" + hp + "/", "/ping"},
        {"https://" + hp + "/tenant/", "/tenant/ping"},
        {"https://" + hp + "/api", "/ping"},
        {"HTTPS://" + hp + "/api/", "/ping"},
        {"https://" + hp + "/tenant/API", "/tenant/ping"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base);
        server_->ClearRequests();
        SetSettingValue("BaseURL", c.base);
        NetworkProbe probe;
        EXPECT_TRUE(probe.IsConnected(false));
        auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_FALSE(requests[0].HasHeader("TarnWick-AppId"));  // not an API call
    }
    // Plain HTTP stays plain HTTP: the stand-in's plain control port answers (404), so the check fails there.
    ClearLog();
    const std::string plain = "http://127.0.0.1:" + std::to_string(server_->control_port());
    SetSettingValue("BaseURL", plain + "/");
    NetworkProbe probe;
    EXPECT_FALSE(probe.IsConnected(false));
    EXPECT_NE(LogText().find("Health check failed. [tid="), std::string::npos);
    EXPECT_NE(LogText().find("[url=" + plain + "/ping] [status=404]"), std::string::npos) << LogText();

    // Credentials written into the address never reach the log.
    ClearLog();
    SetSettingValue("BaseURL", "http://probe:s3cret@127.0.0.1:" + std::to_string(server_->control_port()));
    NetworkProbe withCredentials;
    EXPECT_FALSE(withCredentials.IsConnected(false));
    const std::string log = LogText();
    EXPECT_NE(log.find("[url=http://(value redacted)@127.0.0.1:" + std::to_string(server_->control_port()) +
                       "/ping] [status=404]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(NetworkProbeTest, HealthAnswersAreReadStrictly) {
    struct Case {
        int status;
        std::string body;
        bool healthy;
        const char *line;  // the one log line the check writes, or null
    } cases[] = {
        {200, R"({"IsHealthy":true})", true, nullptr},
        {200, R"({"isHealthy":true})", true, nullptr},
        {200, R"({"IsHealthy":false,"isHealthy":true})", true, nullptr},
        {200, R"({"IsHealthy":false})", false, nullptr},
        {200, R"({"Message":"pong"})", false, nullptr},
        {200, R"({"IsHealthy":"true"})", false, "Exception during health check."},
        {200, R"({"IsHealthy":false,"isHealthy":1})", false, "Exception during health check."},
        {200, "", false, "Exception during health check."},
        {200, "[true]", false, "Exception during health check."},
        {200, "<html>ok</html>", false, "Exception during health check."},
        {503, R"({"IsHealthy":true})", false, "Health check failed."},
        {204, "", false, "Health check failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        server_->Route("GET", "/ping", [c](const auto &) {
            Response r;
            r.status = c.status;
            r.body = c.body;
            return r;
        });
        ClearLog();
        NetworkProbe probe;
        EXPECT_EQ(probe.IsConnected(false), c.healthy);
        const std::string log = LogText();
        if (c.line) {
            EXPECT_EQ(Count(log, c.line), 1u) << log;
        }
        EXPECT_EQ(Count(log, "Exception during"), c.line && std::string(c.line).find("Exception") == 0 ? 1u : 0u);
    }
}

TEST_F(NetworkProbeTest, EveryKindOfFailureIsOneFailedCheck) {
    // An unset address asks nobody.
    SetSettingValue("BaseURL", "");
    {
        NetworkProbe probe;
        EXPECT_FALSE(probe.IsConnected(false));
        EXPECT_TRUE(probe.IsConnected(true));  // reused: one failure is not offline
        EXPECT_EQ(Pings(), 0u);
        EXPECT_EQ(Count(LogText(), "IsNetworkConnected: BaseURL is not configured. [tid="), 1u);
    }
    SetSettingValue("BaseURL", server_->BaseUrl());

    // Transport failures: a dropped connection, an answer that has not come within the 6000 ms limit, a stopped
    // server. What a TLS connection closed with no answer is called depends on the libcurl and TLS library (an
    // empty response, a receive error): any transport error will do there.
    struct Case {
        const char *name;
        std::optional<cpr::ErrorCode> code;
    } cases[] = {{"drop", std::nullopt},
                 {"slow", cpr::ErrorCode::OPERATION_TIMEDOUT},
                 {"stopped", cpr::ErrorCode::CONNECTION_FAILURE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        server_->ClearFaults();
        Fault f;
        f.method = "GET";
        f.path = "/ping";
        if (std::string(c.name) == "drop") f.drop = true;
        const bool slow = std::string(c.name) == "slow";
        f.hold = slow;  // until released, after the check
        server_->AddFault(f);
        if (std::string(c.name) == "stopped") server_->Stop();
        NetworkProbe probe;
        EXPECT_FALSE(probe.IsConnected(false));
        if (slow) server_->ReleaseHeld();
        const std::string log = LogText();
        EXPECT_EQ(Count(log, "IsNetworkConnected: Request error."), 1u) << log;
        if (c.code) {
            EXPECT_NE(log.find("[error_code=" + std::to_string(static_cast<int>(*c.code)) + "]"), std::string::npos)
                << log;
        } else {
            EXPECT_NE(log.find("[error_code="), std::string::npos) << log;
            EXPECT_EQ(log.find("[error_code=0]"), std::string::npos) << log;
        }
        EXPECT_NE(log.find("[timeout_ms=6000] [message="), std::string::npos) << log;
        EXPECT_EQ(log.find("[message=]"), std::string::npos) << log;  // libcurl's own text
        EXPECT_EQ(Count(log, "[consecutive_failures=1/3]"), 1u);
    }
}

// A server that never answers ends the check at its 6 s bound of real time, in every phase libcurl goes through:
// the probe's clock is held, so no bound kept on that clock could end it. Not a timing test: 30 s is a hang guard,
// past which the port is closed so that a check that would hang ends.
TEST_F(NetworkProbeTest, ACheckThatGetsNoAnswerEndsAtItsBoundWhateverTheClock) {
    using Kind = tw::testing::StalledPort::Kind;
    struct Case {
        const char *what;
        Kind kind;
    } cases[] = {{"the TLS handshake is never answered", Kind::SilentAfterConnect},
                 {"the connect is never answered", Kind::ConnectNeverAnswered}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        tw::testing::StalledPort port(c.kind);
        ASSERT_EQ(port.error(), "");
        SetSettingValue("BaseURL", "https://127.0.0.1:" + std::to_string(port.port()));
        NetworkProbe probe;
        const auto start = std::chrono::steady_clock::now();
        auto connected = std::async(std::launch::async, [&probe] { return probe.IsConnected(false); });
        const bool ended = connected.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        const auto took = std::chrono::steady_clock::now() - start;
        port.Close();
        EXPECT_TRUE(ended) << "still running after 30 s";
        EXPECT_FALSE(connected.get());
        if (ended) {
            EXPECT_GE(took, std::chrono::milliseconds(kProbeTimeoutMs));
        }
        const std::string log = LogText();
        EXPECT_EQ(Count(log, "IsNetworkConnected: Request error."), 1u) << log;
        EXPECT_NE(log.find("[error_code=" + std::to_string(static_cast<int>(cpr::ErrorCode::OPERATION_TIMEDOUT)) + "]"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[timeout_ms=6000] [message="), std::string::npos) << log;
        EXPECT_EQ(log.find("[message=]"), std::string::npos) << log;  // libcurl's own text
    }
}

// An answer over 5 MiB decoded, plain or small and gzip-compressed, is refused during the transfer: one
// failed check, logged as too large.
TEST_F(NetworkProbeTest, AnAnswerOverTheCapIsAFailedCheckLoggedAsTooLarge) {
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        ClearLog();
        server_->ClearFaults();
        Fault f;
        f.method = "GET";
        f.path = "/ping";
        f.oversize_bytes = gzip ? 64u * 1024 * 1024 : 5242881;
        f.gzip = gzip;
        server_->AddFault(f);
        NetworkProbe probe;
        EXPECT_FALSE(probe.IsConnected(false));
        const std::string log = LogText();
        EXPECT_EQ(Count(log, "IsNetworkConnected: Response too large."), 1u) << log;
        EXPECT_NE(log.find("[max_bytes=5242880]"), std::string::npos) << log;
        EXPECT_EQ(Count(log, "IsNetworkConnected: Request error."), 0u) << log;
        EXPECT_EQ(Count(log, "[consecutive_failures=1/3]"), 1u);
    }
}

TEST_F(NetworkProbeTest, CertificateVerificationIsOnUnlessSwitchedOff) {
    std::string error;
    const std::string cert = host("untrusted.pem"), key = host("untrusted.key");
    ASSERT_TRUE(twca::CreateUntrustedServerCert(cert, key, &error)) << error;
    auto untrusted = StartServer(cert, key);
    SetSettingValue("BaseURL", untrusted->BaseUrl());
    struct Case {
        const char *value;  // TlsVerification; null: not set
        bool healthy;
    } cases[] = {{nullptr, false}, {"", false}, {"1", false}, {"yes", false}, {"0", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) SetSettingValue("TlsVerification", c.value);
        NetworkProbe probe;
        EXPECT_EQ(probe.IsConnected(false), c.healthy);
    }
    untrusted->Stop();
}

TEST_F(NetworkProbeTest, NetworkNameIsTheFallbackWithoutANetworkListManager) {
    // A machine without the platform's Network List Manager.
    DWORD absent = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\PalSimulation\\Network"), W("Absent"), REG_DWORD,
                              &absent, sizeof absent),
              ERROR_SUCCESS);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    EXPECT_EQ(GetConnectedNetworkName(), "Network");
    EXPECT_EQ(Pings(), 0u);  // the manager comes first: nobody was asked
    CoUninitialize();
}

// The only test that touches the process's probe (its state is never reset).
TEST_F(NetworkProbeTest, TheProcessProbeServesTheFreeFunctionsAndTheNetworkName) {
    EXPECT_TRUE(IsNetworkConnected(true));  // the first call asks, the next reuses
    EXPECT_TRUE(IsNetworkConnected(false));
    EXPECT_EQ(Pings(), 1u);

    WCHAR clsid[39] = {};
    ASSERT_EQ(StringFromGUID2(CLSID_NetworkListManager, clsid, ARRAYSIZE(clsid)), 39);
    const WString key = WString(W("CLSID\\")) + clsid + W("\\InprocServer32");
    const WString path = Utf8ToWide(tw::testing::LibPath("fake_nlm_module.so"));
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, path.c_str(),
                              static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    struct Case {
        const char *networks;  // name=connectivity (hex);...
        std::string name;
    } cases[] = {
        {"Lab=20;Office=40;Home=400", "Office"},
        {"Lab=20;Mobile=400", "Mobile"},
        {"Caf\xC3\xA9=440", "Caf\xC3\xA9"},
        {"Lab=20;Dark=0", "Network"},
        {"", "Network"},
        {"FAIL", "Network"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.networks);
        setenv("TW_FAKE_NETWORKS", c.networks, 1);
        EXPECT_EQ(GetConnectedNetworkName(), c.name);
    }
    EXPECT_EQ(Count(LogText(), "Network is connected but unable to enumerate networks."), 1u);

    // Offline: no name at all.
    setenv("TW_FAKE_NETWORKS", "Office=40", 1);
    Fail(503);
    for (int i = 0; i < 3; ++i) {
        Advance(1500);
        IsNetworkConnected(true);
    }
    EXPECT_FALSE(IsNetworkConnected(true));
    EXPECT_EQ(GetConnectedNetworkName(), "");
    server_->ClearFaults();
    Advance(5000);
    EXPECT_TRUE(IsNetworkConnected(true));
    EXPECT_EQ(GetNetworkRecoveryCount(), 1);
    unsetenv("TW_FAKE_NETWORKS");

    // Every object the name lookup made was released.
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    auto live = reinterpret_cast<LONG (*)()>(GetProcAddress(module, "FakeNlmLiveObjects"));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live(), 0);
    FreeLibrary(module);
    CoUninitialize();
}

}  // namespace
