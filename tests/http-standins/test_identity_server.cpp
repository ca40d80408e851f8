// The identity-server stand-in driven through the cpr stand-in: checks, envelope, routes, log, faults, control.
#include <gtest/gtest.h>

#include <chrono>

#include "http_test_util.h"

namespace {

using namespace httptest;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class IdentityServer : public ServerTest {};

// Parses without throwing: text that is not JSON gives a discarded value, so is_object and
// contains checks on it simply fail.
json Body(const cpr::Response &r) { return json::parse(r.text, nullptr, false); }

// Ping needs no app headers at the root and answers with IsHealthy true.
TEST_F(IdentityServer, PingAnswersAtTheRootWithoutAppHeaders) {
    cpr::Response r = Get("/ping", cpr::Header{});
    ASSERT_EQ(r.error.code, cpr::ErrorCode::OK) << r.error.message;
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(Body(r).value("IsHealthy", false), true);
    // Only /api is checked: the same request under /api is refused.
    EXPECT_EQ(Get("/api/ping", cpr::Header{}).status_code, 401);
}

// Header names match in any case, but the id and key values must match exactly. A changed case in
// the id value, a missing key or an empty key each get 401. Every answer, accepted or refused,
// carries all five envelope members.
TEST_F(IdentityServer, AppHeaderNamesCompareWithoutCaseValuesExactly) {
    struct Case {
        const char *name;
        cpr::Header headers;
        long status;
    } cases[] = {
        {"product spelling", {{"TarnWick-AppId", kAppId}, {"TarnWick-AppKey", kSecret}}, 200},
        {"service spelling", {{"Tarnwick-AppId", kAppId}, {"Tarnwick-AppKey", kSecret}}, 200},
        {"other case", {{"tarnwick-appid", kAppId}, {"TARNWICK-APPKEY", kSecret}}, 200},
        {"wrong key", {{"TarnWick-AppId", kAppId}, {"TarnWick-AppKey", kSecret + "x"}}, 401},
        {"wrong id", {{"TarnWick-AppId", "app-other"}, {"TarnWick-AppKey", kSecret}}, 401},
        {"id value in other case", {{"TarnWick-AppId", "APP-7F3C"}, {"TarnWick-AppKey", kSecret}}, 401},
        {"key missing", {{"TarnWick-AppId", kAppId}}, 401},
        {"empty key", {{"TarnWick-AppId", kAppId}, {"TarnWick-AppKey", ""}}, 401},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cpr::Response r = Get("/api/test/items/42", c.headers);
        ASSERT_EQ(r.error.code, cpr::ErrorCode::OK) << r.error.message;
        EXPECT_EQ(r.status_code, c.status);
        json body = Body(r);
        ASSERT_TRUE(body.is_object()) << r.text;
        for (const char *member : {"Success", "Message", "InternalMessage", "Code", "Data"})
            EXPECT_TRUE(body.contains(member)) << member;
        if (c.status == 200) {
            EXPECT_EQ(body["Success"], true);
            EXPECT_EQ(body["Data"]["id"], "42");
        } else {
            EXPECT_EQ(body["Success"], false);
            EXPECT_EQ(body["Message"], "Unauthorized");
        }
    }
}

// The %2F in the segment decodes into the capture as '/', so it stays one segment, and the
// trailing slash is ignored. The query parameters arrive decoded, while the log keeps the path
// exactly as cpr encoded it.
TEST_F(IdentityServer, RoutesCaptureDecodedSegmentsAndQueryValues) {
    cpr::Response r = cpr::Get(cpr::Url{server_->BaseUrl() + "/api/test/items/a%2Fb%20c/"}, AppHeaders(), NoProxy(),
                               cpr::Parameters{{"name", "x y&z=1"}, {"n", "1"}});
    ASSERT_EQ(r.status_code, 200) << r.text;
    json data = Body(r)["Data"];
    EXPECT_EQ(data["id"], "a/b c");
    EXPECT_EQ(data["query"]["name"], "x y&z=1");
    EXPECT_EQ(data["query"]["n"], "1");
    EXPECT_EQ(server_->Requests().back().path, "/api/test/items/a%2Fb%20c/?name=x%20y%26z%3D1&n=1");

    // An unknown path gets 404; a known path with another method gets 405, still inside the
    // failure envelope.
    EXPECT_EQ(Get("/api/test/nothing-here").status_code, 404);
    cpr::Response wrong_method = cpr::Post(cpr::Url{server_->BaseUrl() + "/api/test/items/1"}, AppHeaders(), NoProxy());
    EXPECT_EQ(wrong_method.status_code, 405);
    EXPECT_EQ(Body(wrong_method)["Success"], false);

    // A literal segment beats a capture, whatever the order of registration.
    server_->Route("GET", "/api/test/items/special", [](const identity_server::Request &) {
        return identity_server::Response::Ok("special");
    });
    EXPECT_EQ(Body(Get("/api/test/items/special"))["Data"], "special");
    // Other segments still reach the capture route.
    EXPECT_EQ(Body(Get("/api/test/items/other"))["Data"]["id"], "other");

    // A later registration of the same route replaces it.
    server_->Route("GET", "/api/test/items/{id}", [](const identity_server::Request &) {
        return identity_server::Response::Fail(409, "gone");
    });
    // The replacing route answers with its own failure status.
    EXPECT_EQ(Get("/api/test/items/1").status_code, 409);
}

// One POST with mixed-case app header names, an empty session header and a raw value shows what
// the log keeps. The control API serves the same entry, app key included, until DELETE clears it.
TEST_F(IdentityServer, RequestLogKeepsWhatArrivedAndControlApiServesIt) {
    auto before = std::chrono::system_clock::now();
    cpr::Header h{{"Tarnwick-AppId", kAppId}, {"Tarnwick-AppKey", kSecret}, {"TarnWick-SessionId", ""},
                  {"Content-Type", "application/json"}, {"X-Raw", "a%41+b"}};
    cpr::Response r = cpr::Post(cpr::Url{server_->BaseUrl() + "/api/test/echo?x=1"}, h, NoProxy(),
                                cpr::Body{R"({"a": 1})"});
    ASSERT_EQ(r.status_code, 200) << r.error.message;
    // Answer headers: names without case, no status line among them.
    EXPECT_EQ(r.header["content-type"], "application/json");
    EXPECT_EQ(r.header["Content-Type"], "application/json");
    for (const auto &[k, v] : r.header) EXPECT_NE(k.rfind("HTTP/", 0), 0u) << k;

    auto log = server_->Requests();
    ASSERT_EQ(log.size(), 1u);
    const auto &e = log[0];
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.path, "/api/test/echo?x=1");
    EXPECT_EQ(e.body, R"({"a": 1})");
    EXPECT_EQ(e.status, 200);
    EXPECT_GE(e.time, before - std::chrono::seconds(1));
    // Names and values as sent (nothing decoded); an empty value still arrives.
    EXPECT_EQ(e.Header("x-raw"), "a%41+b");
    bool exact_name = false;
    // Looks for the sender's exact spelling of the name, which the case-free Header lookup could
    // not show.
    for (const auto &[k, v] : e.headers) exact_name |= (k == "Tarnwick-AppId" && v == kAppId);
    EXPECT_TRUE(exact_name);
    EXPECT_TRUE(e.HasHeader("tarnwick-sessionid"));
    EXPECT_EQ(e.Header("TarnWick-SessionId"), "");
    // The server adds no header entries of its own.
    EXPECT_FALSE(e.HasHeader("REMOTE_ADDR"));

    json remote = Body(ControlGet("/control/requests"));
    ASSERT_TRUE(remote.is_array());
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0]["method"], "POST");
    EXPECT_EQ(remote[0]["path"], "/api/test/echo?x=1");
    EXPECT_EQ(remote[0]["body"], R"({"a": 1})");
    EXPECT_EQ(remote[0]["headers"]["Tarnwick-AppKey"], kSecret);
    EXPECT_EQ(remote[0]["status"], 200);

    EXPECT_EQ(ControlSend("DELETE", "/control/requests", "").status_code, 200);
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(IdentityServer, LargePostBodyArrivesWhole) {
    std::string big(1536 * 1024, 'q');  // large enough for libcurl to ask "Expect: 100-continue"
    cpr::Response r = cpr::Post(cpr::Url{server_->BaseUrl() + "/api/test/echo"}, AppHeaders(), NoProxy(),
                                cpr::Body{big}, cpr::Timeout{20000});
    ASSERT_EQ(r.status_code, 200) << r.error.message;
    EXPECT_EQ(Body(r)["Data"]["length"], big.size());
    EXPECT_EQ(Body(r)["Data"]["content_type"], "application/json");
    // The logged body has the full size too, not only the length the route reported.
    EXPECT_EQ(server_->Requests().back().body.size(), big.size());
}

// Each fault is added through the control API, must be the only one listed, is run step by step
// and is then deleted. A fault with only a status keeps the route's body. A path with {id} matches
// like a route but not its parent path. A path without braces matches as a prefix and, with times
// 2, only the first two requests. A method filter leaves other methods alone. A 302 with a
// Location header is returned, not followed.
TEST_F(IdentityServer, FaultsReplaceTheAnswerOnceOrAlways) {
    struct Step {
        const char *method;
        const char *path;
        long status;
        const char *body_has;  // substring of the answer body, or nullptr
    };
    struct Case {
        const char *name;
        json fault;
        std::vector<Step> steps;
    } cases[] = {
        {"status once, then the route again",
         {{"path", "/ping"}, {"status", 503}, {"times", 1}},
         {{"GET", "/ping", 503, "IsHealthy"}, {"GET", "/ping", 200, "IsHealthy"}}},
        {"status and body always, by pattern",
         {{"method", "GET"}, {"path", "/api/test/items/{id}"}, {"status", 400}, {"body", {{"Success", false}, {"Code", 3}}}},
         {{"GET", "/api/test/items/1", 400, "\"Code\":3"}, {"GET", "/api/test/items/2", 400, "\"Code\":3"},
          {"GET", "/api/test/items", 404, nullptr}}},
        {"body as text, by prefix",
         {{"path", "/api/test"}, {"body", "<html>proxy</html>"}, {"times", 2}},
         {{"GET", "/api/test/items/1", 200, "<html>proxy</html>"}, {"POST", "/api/test/echo", 200, "proxy"},
          {"GET", "/api/test/items/1", 200, "\"id\":\"1\""}}},
        {"method filter", {{"method", "POST"}, {"path", "/ping"}, {"status", 500}}, {{"GET", "/ping", 200, "pong"}}},
        {"redirect status with a header is not followed",
         {{"path", "/ping"}, {"status", 302}, {"headers", {{"Location", "/api/test/items/9"}}}},
         {{"GET", "/ping", 302, "IsHealthy"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ControlSend("POST", "/control/faults", c.fault.dump()).status_code, 200);
        EXPECT_EQ(Body(ControlGet("/control/faults")).size(), 1u);
        for (const auto &s : c.steps) {
            SCOPED_TRACE(std::string(s.method) + " " + s.path);
            cpr::Url url{server_->BaseUrl() + s.path};
            cpr::Response r = std::string(s.method) == "GET" ? cpr::Get(url, AppHeaders(), NoProxy())
                                                             : cpr::Post(url, AppHeaders(), NoProxy(), cpr::Body{"{}"});
            ASSERT_EQ(r.error.code, cpr::ErrorCode::OK) << r.error.message;
            EXPECT_EQ(r.status_code, s.status);
            if (s.body_has) {
                EXPECT_NE(r.text.find(s.body_has), std::string::npos) << r.text;
            }
        }
        ASSERT_EQ(ControlSend("DELETE", "/control/faults", "").status_code, 200);
        EXPECT_TRUE(server_->Faults().empty());
    }
    // Text that is not JSON and a fault with no path are both refused with 400.
    EXPECT_EQ(ControlSend("POST", "/control/faults", "{not json").status_code, 400);
    EXPECT_EQ(ControlSend("POST", "/control/faults", R"({"status":500})").status_code, 400);
}

// A 60-second delay meets a 5-second client time-out: the client gives up with status 0. The
// 30-second bounds show that neither the client nor Stop waited out the delay.
TEST_F(IdentityServer, DelayPastTheClientTimeoutIsATimeoutAndDoesNotHoldShutdown) {
    identity_server::Fault f;
    f.path = "/ping";
    f.delay = std::chrono::seconds(60);
    server_->AddFault(f);
    auto start = Clock::now();
    // The client's time-out covers the connection and the TLS handshake too: long enough for those on a busy
    // machine, so that the request reaches the server, and far below the delay.
    cpr::Response r = cpr::Get(cpr::Url{server_->BaseUrl() + "/ping"}, NoProxy(), cpr::Timeout{5000});
    EXPECT_EQ(r.error.code, cpr::ErrorCode::OPERATION_TIMEDOUT) << r.error.message;
    EXPECT_EQ(r.status_code, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

    // The server still sits in the delay; stopping wakes it instead of waiting it out.
    ASSERT_TRUE(server_->WaitForRequest([](const auto &e) { return e.path == "/ping"; }, std::chrono::seconds(10)));
    start = Clock::now();
    server_->Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    // The request that was never answered is logged with status 0.
    EXPECT_EQ(server_->Requests().back().status, 0);
}

// A held answer waits, however long, until the test releases it; a server that stops meanwhile answers nothing.
TEST_F(IdentityServer, AHeldAnswerGoesOnOnlyOnceReleased) {
    // times 2 gives one hold to each pass of the loop: the first is released through the control
    // API, the second ends with Stop.
    const json held{{"path", "/ping"}, {"hold", true}, {"times", 2}};
    ASSERT_EQ(ControlSend("POST", "/control/faults", held.dump()).status_code, 200);
    EXPECT_EQ(Body(ControlGet("/control/faults"))[0]["hold"], true);
    for (bool release : {true, false}) {
        SCOPED_TRACE(release ? "released" : "stopped");
        server_->ClearRequests();
        cpr::Response r;
        // The client runs on its own thread because its request blocks until the hold ends; its
        // 60-second time-out outlasts the wait.
        std::thread client(
            [&] { r = cpr::Get(cpr::Url{server_->BaseUrl() + "/ping"}, NoProxy(), cpr::Timeout{60000}); });
        ASSERT_TRUE(server_->WaitForRequest([](const auto &e) { return e.path == "/ping"; }, std::chrono::seconds(20)));
        EXPECT_EQ(server_->Requests().back().status, -1);  // still held
        if (release) {
            EXPECT_EQ(ControlSend("POST", "/control/release", "").status_code, 200);
        } else {
            server_->Stop();
        }
        client.join();
        if (release) {
            EXPECT_EQ(r.status_code, 200);
            EXPECT_NE(r.text.find("IsHealthy"), std::string::npos);
        } else {
            EXPECT_NE(r.error.code, cpr::ErrorCode::OK);
            // After Stop, the held request is logged with status 0, like any unanswered one.
            EXPECT_EQ(server_->Requests().back().status, 0);
        }
    }
}

// 0x500000 is 5 MiB, below the 6 MiB the fault pads the answer to. The capped session therefore
// aborts with "response too large" and no text.
TEST_F(IdentityServer, OversizeBodyIsAbortedByMaxResponseSize) {
    const size_t six_mib = 6 * 1024 * 1024, cap = 0x500000;
    ASSERT_EQ(ControlSend("POST", "/control/faults", json{{"path", "/ping"}, {"oversize_bytes", six_mib}}.dump()).status_code,
              200);

    cpr::Session s;
    s.SetUrl(cpr::Url{server_->BaseUrl() + "/ping"});
    s.SetProxies(NoProxy());
    s.SetTimeout(cpr::Timeout{20000});
    s.SetMaxResponseSize(cpr::MaxResponseSize{cap});
    cpr::Response capped = s.Get();
    EXPECT_EQ(capped.error.code, cpr::ErrorCode::NETWORK_RECEIVE_ERROR);
    EXPECT_EQ(capped.error.message, "response too large");
    EXPECT_TRUE(capped.text.empty());

    // Without the cap the whole (well-formed) body arrives: the cap is what refused it.
    cpr::Response whole = cpr::Get(cpr::Url{server_->BaseUrl() + "/ping"}, NoProxy(), cpr::Timeout{20000});
    ASSERT_EQ(whole.error.code, cpr::ErrorCode::OK) << whole.error.message;
    EXPECT_EQ(whole.text.size(), six_mib);
    EXPECT_EQ(Body(whole).value("Success", false), true);

    // An answer under the cap passes it.
    server_->ClearFaults();
    // The same session keeps its cap; with the fault cleared, the normal ping answer fits under
    // it.
    cpr::Response small = s.Get();
    EXPECT_EQ(small.error.code, cpr::ErrorCode::OK);
    EXPECT_EQ(small.status_code, 200);
}

// With gzip the answer carries Content-Encoding gzip and cpr returns the decoded text. The 32 MiB
// body crosses the wire in under 256 KiB, as downloaded_bytes counts, yet the text has its full
// size.
TEST_F(IdentityServer, GzipFaultSendsTheBodyCompressed) {
    // A given body, compressed; the client decodes it whatever it announced it accepts.
    ASSERT_EQ(ControlSend("POST", "/control/faults",
                          json{{"path", "/ping"}, {"body", json{{"IsHealthy", true}, {"Via", "gzip"}}}, {"gzip", true},
                               {"times", 1}}.dump())
                  .status_code,
              200);
    cpr::Response small = cpr::Get(cpr::Url{server_->BaseUrl() + "/ping"}, NoProxy(), cpr::Timeout{20000});
    ASSERT_EQ(small.error.code, cpr::ErrorCode::OK) << small.error.message;
    EXPECT_EQ(small.header["Content-Encoding"], "gzip");
    EXPECT_EQ(Body(small).value("Via", ""), "gzip");

    // An oversize body of 32 MiB arrives in a few dozen KiB and decodes to the whole well-formed object.
    const size_t big = 32 * 1024 * 1024;
    ASSERT_EQ(ControlSend("POST", "/control/faults",
                          json{{"path", "/ping"}, {"oversize_bytes", big}, {"gzip", true}, {"times", 1}}.dump())
                  .status_code,
              200);
    cpr::Response whole = cpr::Get(cpr::Url{server_->BaseUrl() + "/ping"}, NoProxy(), cpr::Timeout{20000});
    ASSERT_EQ(whole.error.code, cpr::ErrorCode::OK) << whole.error.message;
    EXPECT_EQ(whole.text.size(), big);
    EXPECT_EQ(Body(whole).value("Success", false), true);
    EXPECT_LT(whole.downloaded_bytes, 256.0 * 1024);
}

// A drop closes the connection without an answer: a transport error, status 0 in the response and
// in the log. With times 1, the next identical request succeeds.
TEST_F(IdentityServer, DroppedConnectionIsATransportError) {
    ASSERT_EQ(ControlSend("POST", "/control/faults", R"({"path":"/api/test/items/{id}","drop":true,"times":1})").status_code,
              200);
    cpr::Response r = Get("/api/test/items/5");
    EXPECT_NE(r.error.code, cpr::ErrorCode::OK);
    EXPECT_FALSE(r.error.message.empty());
    EXPECT_EQ(r.status_code, 0);
    EXPECT_EQ(server_->Requests().back().status, 0);
    EXPECT_EQ(Get("/api/test/items/5").status_code, 200);
}

// cpr returns the 302 itself: the Location header is readable, the final URL is still the one
// requested, and the server logged only one request.
TEST_F(IdentityServer, RedirectIsNotFollowed) {
    std::string url = server_->BaseUrl() + "/api/test/redirect";
    cpr::Response r = cpr::Get(cpr::Url{url}, AppHeaders(), NoProxy());
    ASSERT_EQ(r.error.code, cpr::ErrorCode::OK) << r.error.message;
    EXPECT_EQ(r.status_code, 302);
    EXPECT_EQ(r.header["location"], "/ping");
    EXPECT_EQ(r.url.str(), url);
    EXPECT_EQ(server_->Requests().size(), 1u);
}

// POST replaces the whole state document, which a route then reads back. PATCH merges members into
// it, and a null value removes one, so alice stays, bob is added and approvals goes. UpdateState
// edits the same document in process. A body that is not an object is refused with 400.
TEST_F(IdentityServer, StateIsOneDocumentForControlAndRoutes) {
    json users = {{"alice", {{"UserId", "u-1"}, {"DeviceSecret", "d-secret"}}}};
    ASSERT_EQ(ControlSend("POST", "/control/state", json{{"users", users}, {"approvals", json::array()}}.dump()).status_code,
              200);
    EXPECT_EQ(Body(Get("/api/test/users"))["Data"], users);

    ASSERT_EQ(ControlSend("PATCH", "/control/state", R"({"users":{"bob":{"UserId":"u-2"}},"approvals":null})").status_code,
              200);
    json state = Body(ControlGet("/control/state"));
    EXPECT_EQ(state["users"]["alice"]["UserId"], "u-1");
    EXPECT_EQ(state["users"]["bob"]["UserId"], "u-2");
    EXPECT_FALSE(state.contains("approvals"));

    server_->UpdateState([](json &s) { s["users"].erase("alice"); });
    EXPECT_FALSE(Body(ControlGet("/control/state"))["users"].contains("alice"));
    EXPECT_EQ(ControlSend("POST", "/control/state", "[1,2]").status_code, 400);
}

// A new app_secret sent through the control API takes effect at once: the old key gets 401, the
// new one 200, and app_id stays as it was.
TEST_F(IdentityServer, ControlApiCanChangeTheAppCredentials) {
    ASSERT_EQ(ControlSend("POST", "/control/config", R"({"app_secret":"rotated"})").status_code, 200);
    EXPECT_EQ(Get("/api/test/items/1").status_code, 401);
    EXPECT_EQ(Get("/api/test/items/1", {{"TarnWick-AppId", kAppId}, {"TarnWick-AppKey", "rotated"}}).status_code, 200);
    EXPECT_EQ(Body(ControlGet("/control/config"))["app_id"], kAppId);
}

}  // namespace
