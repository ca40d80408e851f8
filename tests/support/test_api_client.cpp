// Server API client against the identity-server stand-in over real HTTPS on a fresh machine whose Root
// store holds the machine CA: headers, the base URL rule, TLS verification, proxies, redirects, the time-out.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "api_client.h"
#include "api_client_capped.h"
#include "identity_server/server.h"
#include "log_fixture.h"
#include "machine_fixture.h"
#include "offline_vault.h"
#include "settings_store.h"
#include "twca.h"
#include "url.h"
#include "wide_string.h"

namespace {

using identity_server::Fault;
using identity_server::Response;
using identity_server::Server;

// The application id the server accepts; SetUp writes the same value into the "Key" setting, so
// the header checks can compare against this constant directly.
constexpr char kAppId[] = "app-7f3e";
// The matching secret, written to the "Secret" setting in SetUp; the vault test clears that
// setting and stores this value in the machine vault instead.
constexpr char kAppSecret[] = "Zx9-app-secret-value";

// Starts a server on the given certificate and key and registers two echo routes at
// "/api/v1.3/echo". GET answers with a fixed "Echo: get" header, and POST puts the request body
// into the "Echo" header.
std::unique_ptr<Server> StartServer(const std::string &cert, const std::string &key) {
    identity_server::Config config;
    config.cert_file = cert;
    config.key_file = key;
    config.control_port = -1;
    config.app_id = kAppId;
    config.app_secret = kAppSecret;
    auto server = std::make_unique<Server>(config);
    std::string error;
    // Fatal gtest assertions only work in functions that return void, so a start failure is thrown
    // instead, with the server's error text carried into the test failure.
    if (!server->Start(&error)) throw std::runtime_error("identity server: " + error);
    server->Route("GET", "/api/v1.3/echo", [](const auto &) { return Response::Ok({{"Echo", "get"}}); });
    server->Route("POST", "/api/v1.3/echo", [](const auto &req) { return Response::Ok({{"Echo", req.body}}); });
    return server;
}

// Gives each test a fresh machine with a machine CA, an HTTPS server whose certificate comes from
// that CA, and the three settings the client reads: base URL, application id and secret.
class ApiClientTest : public tw::testing::LoggingMachineTest {
protected:
    ApiClientTest() : LoggingMachineTest("APICLIENT") {}
    void SetUp() override {
        LoggingMachineTest::SetUp();
        std::string error;
        // The CA must exist before ServerCertPaths is asked for the server certificate and before
        // StartServer loads it.
        ASSERT_TRUE(twca::CreateMachineCa(root(), &error)) << error;
        auto paths = twca::ServerCertPaths(root());
        server_ = StartServer(paths.cert, paths.key);
        // Tests that later rewrite BaseURL need no clean-up, because SetUp sets it again for every
        // test.
        SetSettingValue("BaseURL", server_->BaseUrl());
        SetSettingValue("Key", kAppId);
        SetSettingValue("Secret", kAppSecret);
    }
    void TearDown() override {
        // server_ is still null if SetUp stopped before StartServer returned, whether through a
        // failed assertion or a throw, so Stop is guarded.
        if (server_) server_->Stop();
        LoggingMachineTest::TearDown();
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    std::unique_ptr<Server> server_;
};

TEST_F(ApiClientTest, SendsExactlyTheApplicationHeadersAndTheSessionIdOnlyWhenGiven) {
    struct Case {
        bool post;
        std::string sessionId;
    } cases[] = {{false, ""}, {false, "SESS-1"}, {true, ""}, {true, "SESS-2"}};
    for (const Case &c : cases) {
        SCOPED_TRACE((c.post ? "POST " : "GET ") + c.sessionId);
        // The request log is cleared so that log[0] can only be this case's request.
        server_->ClearRequests();
        const std::string body = R"({"a":1,"b":"x y"})";
        // The client is given "/v1.3/echo" and must add the "/api" segment itself, as the path
        // check below confirms.
        ApiResponse r = c.post ? ApiPost("/v1.3/echo", c.sessionId, body) : ApiGet("/v1.3/echo", c.sessionId);
        ASSERT_FALSE(r.error) << r.error.message;
        EXPECT_EQ(r.status_code, 200);
        auto log = server_->Requests();
        ASSERT_EQ(log.size(), 1u);
        const auto &req = log[0];
        EXPECT_EQ(req.method, c.post ? "POST" : "GET");
        EXPECT_EQ(req.path, "/api/v1.3/echo");
        EXPECT_EQ(req.Header("TarnWick-AppId"), kAppId);
        EXPECT_EQ(req.Header("TarnWick-AppKey"), kAppSecret);
        EXPECT_EQ(req.Header("Content-Type"), "application/json");
        // With no session id, the header must be absent altogether, not just sent empty.
        EXPECT_EQ(req.HasHeader("TarnWick-SessionId"), !c.sessionId.empty());
        if (!c.sessionId.empty()) {
            EXPECT_EQ(req.Header("TarnWick-SessionId"), c.sessionId);
        }
        int tarnwick = 0;
        // rfind at position 0 is a prefix test. It counts every header with the application
        // prefix: two for id and key, three once the session id is added. Any extra prefixed
        // header therefore fails the case.
        for (const auto &[name, value] : req.headers) tarnwick += name.rfind("TarnWick-", 0) == 0;
        EXPECT_EQ(tarnwick, c.sessionId.empty() ? 2 : 3);
        if (c.post) {
            // The body holds quotes and a space, so this check shows the body is sent byte for
            // byte as given.
            EXPECT_EQ(req.body, body);
        }
        // Answer headers are looked up without regard to case.
        EXPECT_EQ(r.header["content-type"], r.header["Content-Type"]);
    }
}

TEST_F(ApiClientTest, ApplicationKeyComesFromTheVaultWhenThePlainSecretIsGone) {
    // Clearing the plain secret leaves the vault entry "AppSecret" as the only source, yet the key
    // header must carry the same value.
    SetSettingValue("Secret", "");
    ASSERT_TRUE(SetMachineVaultValue("AppSecret", kAppSecret));
    ApiResponse r = ApiGet("/v1.3/echo", "");
    ASSERT_FALSE(r.error) << r.error.message;
    EXPECT_EQ(r.status_code, 200);
    // at(0) throws on an empty request log instead of reading past its end.
    EXPECT_EQ(server_->Requests().at(0).Header("TarnWick-AppKey"), kAppSecret);
}

// Every answer is capped at 5,242,880 decoded bytes: one past it is refused while it arrives (also when it
// is gzip-compressed and small on the wire), counted as a failed request, and logged with the path.
TEST_F(ApiClientTest, AnswersOverTheCapAreRefusedDuringTheTransferAndLogged) {
    // Only the prefix of the log line; the "(max: ... bytes). Path: ..." tail is checked
    // separately below.
    const std::string tooLarge = "Response size exceeds maximum limit:";
    // Each case gives the decoded answer size, whether the server gzips it, and whether the client
    // must refuse it. "exactly the cap" and "one byte over" pin the boundary: kApiMaxResponseBytes
    // itself is allowed.
    struct Case {
        const char *name;
        size_t bytes;
        bool gzip;
        bool refused;
    } cases[] = {
        {"exactly the cap", kApiMaxResponseBytes, false, false},
        {"one byte over", kApiMaxResponseBytes + 1, false, true},
        {"64 MiB", 64u * 1024 * 1024, false, true},
        {"1 MiB gzip", 1024u * 1024, true, false},
        {"64 MiB gzip, small on the wire", 64u * 1024 * 1024, true, true},
    };
    for (const Case &c : cases) {
        for (bool post : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (post ? " POST" : " GET"));
            // Faults stay on the server, so the previous case's fault is removed before this one
            // is added.
            server_->ClearFaults();
            Fault f;
            f.path = "/api/v1.3/echo";
            f.oversize_bytes = c.bytes;
            f.gzip = c.gzip;
            server_->AddFault(f);
            ClearLog();
            // The nonce query parameter lets the log checks below show that the logged path leaves
            // out the query string.
            ApiResponse r = post ? ApiPost("/v1.3/echo?nonce=n-123", "", "{}") : ApiGet("/v1.3/echo?nonce=n-123", "");
            EXPECT_EQ(IsResponseTooLarge(r, kApiMaxResponseBytes), c.refused);
            if (!c.refused) {
                EXPECT_FALSE(r.error) << r.error.message;
                // An answer at or under the cap arrives whole. In the gzip case the size is
                // compared after decoding, which shows the cap counts decoded bytes.
                EXPECT_EQ(r.text.size(), c.bytes);
                EXPECT_FALSE(Logged(tooLarge));
                continue;
            }
            EXPECT_TRUE(r.error);  // a failed request for every caller that tests the error first
            // A refused answer keeps the server's 200 status, so callers must look at the error
            // and not the status.
            EXPECT_EQ(r.status_code, 200);
            EXPECT_TRUE(r.text.empty());
            // Stopped early: far less than the answer came over the wire.
            EXPECT_LT(r.downloaded_bytes, c.gzip ? 1024.0 * 1024 : 8.0 * 1024 * 1024);
            const std::string log = Log();
            EXPECT_NE(log.find(tooLarge), std::string::npos) << log;
            // The path is logged as the caller gave it, "/v1.3/echo", without the "/api" prefix or
            // the query, and the line ends in CR LF.
            EXPECT_NE(log.find("(max: 5242880 bytes). Path: /v1.3/echo\r\n"), std::string::npos) << log;
            // The nonce may not appear anywhere in the log, so no part of the query string is
            // logged.
            EXPECT_EQ(log.find("n-123"), std::string::npos);
        }
    }
    // A call with a cap of its own is refused at that cap and leaves the report to its caller.
    server_->ClearFaults();
    Fault f;
    f.path = "/api/v1.3/echo";
    // A 2048-byte answer is over the call's own 1024-byte cap but far under the general cap, so
    // only the per-call cap can refuse it.
    f.oversize_bytes = 2048;
    server_->AddFault(f);
    ClearLog();
    ApiResponse capped = ApiGetCapped("/v1.3/echo", "", 1024);
    EXPECT_TRUE(IsResponseTooLarge(capped, 1024));
    // The reported size must be at least the cap plus one (1025 here), so a caller can report a
    // size known to exceed its cap.
    EXPECT_GE(RefusedResponseSize(capped, 1024), 1025u);
    EXPECT_FALSE(Logged(tooLarge));
}

TEST_F(ApiClientTest, BaseUrlFormsReachTheApiPath) {
    const std::string hp = HostPort();
    // All of these forms must reach the same "/api/v1.3/echo" path: with or without a scheme, a
    // trailing slash or "/api", and with an upper-case or plain "http" scheme. The http forms
    // still work against this HTTPS server because the API base is normalised to https.
    for (const std::string &base : {hp, hp + "/", hp + "/api/", "https://" + hp, "https://" + hp + "/",
                                    "https://" + hp + "/api", "http://" + hp, "HTTP://" + hp + "/"}) {
        SCOPED_TRACE(base);
        server_->ClearRequests();
        SetSettingValue("BaseURL", base);
        ApiResponse r = ApiGet("/v1.3/echo", "");
        ASSERT_FALSE(r.error) << r.error.message;
        EXPECT_EQ(r.status_code, 200);
        ASSERT_EQ(server_->Requests().size(), 1u);
        EXPECT_EQ(server_->Requests()[0].path, "/api/v1.3/echo");
    }
}

TEST_F(ApiClientTest, UnusableBaseUrlFailsWithoutTraffic) {
    // The empty base, a scheme with no host, a non-HTTP scheme and a base carrying a query must
    // each give INVALID_URL_FORMAT with status 0.
    for (const char *base : {"", "https://", "ftp://127.0.0.1", "127.0.0.1/x?y=1"}) {
        SCOPED_TRACE(base);
        SetSettingValue("BaseURL", base);
        ApiResponse r = ApiPost("/v1.3/echo", "", "{}");
        EXPECT_EQ(r.error.code, cpr::ErrorCode::INVALID_URL_FORMAT);
        EXPECT_EQ(r.status_code, 0);
    }
    // The log is checked only after all four cases, which shows that none of them sent a request.
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ApiClientTest, UntrustedCertificateIsRefusedUnlessVerificationIsSwitchedOff) {
    std::string error;
    std::string cert = host("untrusted.pem"), key = host("untrusted.key");
    // This certificate is not issued by the machine CA, so a verifying client must reject the
    // server that uses it.
    ASSERT_TRUE(twca::CreateUntrustedServerCert(cert, key, &error)) << error;
    auto untrusted = StartServer(cert, key);
    SetSettingValue("BaseURL", untrusted->BaseUrl());

    struct Case {
        const char *setting;  // nullptr: value missing
        bool reached;
    } cases[] = {{nullptr, false}, {"", false}, {"1", false}, {"false", false}, {"0", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(missing)");
        HKEY k = nullptr;
        // The value is deleted before each case, so the missing case really has no value and no
        // earlier case's setting carries over.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Kelvaro\\Sentrel"), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
        // The result is ignored because the value does not exist yet on the first pass.
        RegDeleteValueW(k, W("TlsVerification"));
        RegCloseKey(k);
        if (c.setting) SetSettingValue("TlsVerification", c.setting);
        ApiResponse r = ApiGet("/v1.3/echo", "");
        if (c.reached) {
            EXPECT_FALSE(r.error) << r.error.message;
            EXPECT_EQ(r.status_code, 200);
        } else {
            EXPECT_TRUE(r.error);
            // Status 0 shows that no HTTP answer was received, because the connection failed
            // during the TLS handshake.
            EXPECT_EQ(r.status_code, 0);
        }
    }
    // The machine's own CA-issued server is verified and reached with verification on.
    SetSettingValue("TlsVerification", "1");
    SetSettingValue("BaseURL", server_->BaseUrl());
    EXPECT_EQ(ApiGet("/v1.3/echo", "").status_code, 200);
    // The untrusted server is not held by the fixture, and TearDown stops only server_, so it is
    // stopped here.
    untrusted->Stop();
}

TEST_F(ApiClientTest, EnvironmentProxiesAreIgnored) {
    // A proxy that would refuse every connection.
    const char *names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    // Upper- and lower-case spellings are both set so that no common proxy variable is left out.
    for (const char *n : names) setenv(n, "http://127.0.0.1:9", 1);
    ApiResponse r = ApiGet("/v1.3/echo", "");
    // The variables are removed before any assertion, so a failed check cannot leave them set for
    // later tests.
    for (const char *n : names) unsetenv(n);
    ASSERT_FALSE(r.error) << r.error.message;
    EXPECT_EQ(r.status_code, 200);
}

TEST_F(ApiClientTest, RedirectsAreNotFollowed) {
    Fault redirect;
    redirect.path = "/api/v1.3/echo";
    redirect.status = 302;
    redirect.body = "";
    // Location points to another path on the same server, so following it would show up as a
    // second logged request.
    redirect.headers.emplace("Location", server_->BaseUrl() + "/api/v1.3/elsewhere");
    server_->AddFault(redirect);
    ApiResponse r = ApiGet("/v1.3/echo", "");
    EXPECT_FALSE(r.error) << r.error.message;
    EXPECT_EQ(r.status_code, 302);
    // One logged request together with the 302 result shows the Location target was never
    // requested. The redirect is returned as a normal answer, not as an error.
    EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(ApiClientTest, StalledServerGivesATransportErrorAtTheTimeOut) {
    Fault stall;
    stall.path = "/api/v1.3/echo";
    // The stall lasts 10 s longer than the client's time-out, so only the client's own time-out
    // can end the call.
    stall.delay = std::chrono::milliseconds(kApiRequestTimeoutMs + 10000);
    server_->AddFault(stall);
    auto start = std::chrono::steady_clock::now();
    ApiResponse r = ApiGet("/v1.3/echo", "");
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.error.code, cpr::ErrorCode::OPERATION_TIMEDOUT) << r.error.message;
    EXPECT_EQ(r.status_code, 0);
    // The bound is the 15 s constant, not the server's 25 s stall.
    EXPECT_GE(elapsed.count(), static_cast<long long>(kApiRequestTimeoutMs) - 500);
    // The 8 s margin leaves room for setup and scheduling. It still ends 2 s before the stall
    // does, so a client that waited for the server would fail here.
    EXPECT_LT(elapsed.count(), static_cast<long long>(kApiRequestTimeoutMs) + 8000);
}

// ---- The URL rule and the encoder, as pure functions ----

TEST(ServerUrl, NormalisesTheBaseUrl) {
    // An empty api or probe value means the input is rejected. With no scheme, https is assumed,
    // and a trailing slash is dropped. A last path segment "api", matched without regard to case
    // and kept as written, is kept; otherwise "/api" is appended, so "/apiv2" gets its own "/api".
    // The probe base is the API base without that segment, keeping http where it was written.
    // Queries, fragments, whitespace, CR LF, an empty host and schemes other than http and https
    // are rejected.
    struct Case {
        const char *in;
        const char *api;
        const char *probe;  // the network probe's base, before its "/ping"
    } cases[] = {
        {"id.example.com", "https://id.example.com/api", "https://id.example.com"},
        {"id.example.com/", "https://id.example.com/api", "https://id.example.com"},
        {"id.example.com/api/", "https://id.example.com/api", "https://id.example.com"},
        {"https://id.example.com", "https://id.example.com/api", "https://id.example.com"},
        {"https://id.example.com/", "https://id.example.com/api", "https://id.example.com"},
        {"https://id.example.com/api", "https://id.example.com/api", "https://id.example.com"},
        {"https://id.example.com/api/", "https://id.example.com/api", "https://id.example.com"},
        {"https://id.example.com/API", "https://id.example.com/API", "https://id.example.com"},
        {"HTTPS://id.example.com/api/", "https://id.example.com/api", "https://id.example.com"},
        {"https://api.example.com", "https://api.example.com/api", "https://api.example.com"},
        {"api.example.com", "https://api.example.com/api", "https://api.example.com"},
        {"https://id.example.com/apiv2", "https://id.example.com/apiv2/api", "https://id.example.com/apiv2"},
        {"https://id.example.com/tenant/api", "https://id.example.com/tenant/api", "https://id.example.com/tenant"},
        // The probe checks plain HTTP as written; the API calls never use it.
        {"http://id.example.com", "https://id.example.com/api", "http://id.example.com"},
        {"HTTP://id.example.com/", "https://id.example.com/api", "http://id.example.com"},
        {"HTTPS://id.example.com:8443", "https://id.example.com:8443/api", "https://id.example.com:8443"},
        {"http://https.example.com", "https://https.example.com/api", "http://https.example.com"},
        {"127.0.0.1:8443", "https://127.0.0.1:8443/api", "https://127.0.0.1:8443"},
        {"", "", ""},
        {"https://", "", ""},
        {"https:///api", "", ""},
        {"ftp://id.example.com", "", ""},
        {"file:///etc/passwd", "", ""},
        {"id.example.com/?x=1", "", ""},
        {"id.example.com/#frag", "", ""},
        {"id.example.com /x", "", ""},
        {"id.example.com\r\nX: y", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Both functions get the same input, so their accept and reject decisions are checked to
        // agree case by case.
        EXPECT_EQ(NormalizeApiBaseUrl(c.in), c.api);
        EXPECT_EQ(NormalizeProbeBaseUrl(c.in), c.probe);
    }
    // NormalizeServerUrl upgrades http to https and drops the trailing slash, but unlike the API
    // form it appends no "/api".
    EXPECT_EQ(NormalizeServerUrl("http://id.example.com/"), "https://id.example.com");
}

TEST(ServerUrl, PercentEncodesOutsideText) {
    struct Case {
        std::string in;
        std::string segment;
        std::string query;
    } cases[] = {
        {"jdoe", "jdoe", "jdoe"},
        {"J.Doe-2_x", "J.Doe-2_x", "J.Doe-2_x"},
        {"a b", "a%20b", "a%20b"},
        {"../admin", "..%2Fadmin", "..%2Fadmin"},
        {"..", "%2E%2E", ".."},
        {".", "%2E", "."},
        {"x?y#z&k=v+w", "x%3Fy%23z%26k%3Dv%2Bw", "x%3Fy%23z%26k%3Dv%2Bw"},
        {"CORP\\jdoe", "CORP%5Cjdoe", "CORP%5Cjdoe"},
        {"jdoe@corp.example", "jdoe%40corp.example", "jdoe%40corp.example"},
        {"\xC3\xBC", "%C3%BC", "%C3%BC"},
        {std::string("a\0b", 3), "a%00b", "a%00b"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(UrlEncodePathSegment(c.in), c.segment);
        EXPECT_EQ(UrlEncodeQueryValue(c.in), c.query);
    }
    // The wide-string overloads encode the UTF-8 form of the text, so they give the same bytes as
    // the narrow case above.
    EXPECT_EQ(UrlEncodePathSegment(WStringView(W("CORP\\J\u00FCrgen"))), "CORP%5CJ%C3%BCrgen");
    EXPECT_EQ(UrlEncodeQueryValue(WStringView(W("a b"))), "a%20b");
}

}  // namespace
