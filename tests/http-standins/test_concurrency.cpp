// The identity-server stand-in answering many requests at once on its worker threads: the network probe, push
// requests and their polls, the phone's approvals on the control API and the request log read meanwhile. Each
// answer is checked; the ThreadSanitizer run of this program checks the server's state is never shared unguarded.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_test_util.h"
#include "identity_server/signin.h"

namespace {

using namespace httptest;
using json = nlohmann::json;

class Concurrency : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        identity_server::AddPushRoutes(*server_);
    }
    cpr::Response Post(const std::string &path, const std::string &body) {
        return cpr::Post(cpr::Url{server_->BaseUrl() + path}, AppHeaders(), cpr::Body{body}, NoProxy(),
                         cpr::Timeout{20000});
    }
    // The user's first authenticator id, made on first ask.
    std::string AuthenticatorOf(const std::string &user) {
        cpr::Response r = Get("/api/v1.3/mfa/options/by-username/" + user);
        if (r.status_code != 200) return {};
        json body = json::parse(r.text, nullptr, false);
        return body.is_object() ? body["Data"][0].value("Id", "") : "";
    }
};

TEST_F(Concurrency, ProbesAndPushRequestsAtOnceAllGetTheirAnswers) {
    constexpr int kEach = 6;
    const std::string users[] = {"alice", "bob"};
    // The first requests the server serves already come at once.
    std::atomic<int> pings{0}, authenticators{0}, pushes{0}, polls{0}, approvals{0}, logReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                cpr::Response r = cpr::Get(cpr::Url{server_->BaseUrl() + "/ping"}, NoProxy(), cpr::Timeout{20000});
                pings += r.status_code == 200 && r.text.find("pong") != std::string::npos;
            }
        });
    for (const std::string &user : users)
        threads.emplace_back([&] {
            const std::string authenticator = AuthenticatorOf(user);
            if (authenticator.empty()) return;
            ++authenticators;
            const std::string request = "/api/v1.3/mfa/request/" + authenticator;
            for (int i = 0; i < kEach; ++i) {
                cpr::Response r = Post(request, R"({"Device":"concurrency"})");
                json body = json::parse(r.text, nullptr, false);
                if (r.status_code != 200 || !body.is_object() || !body["Data"].is_object()) continue;
                ++pushes;
                const std::string usage = body["Data"].value("UsageId", "");
                polls += Post(request + "/" + usage, "{}").status_code == 200;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
            // 404 while no push is pending is an answer too.
            const int status =
                ControlSend("POST", "/control/pushes/approve", json{{"user", users[i % 2]}}.dump()).status_code;
            approvals += status == 200 || status == 404;
            logReads += ControlGet("/control/requests").status_code == 200;
        }
    });
    for (auto &t : threads) t.join();
    EXPECT_EQ(authenticators.load(), 2);
    EXPECT_EQ(pings.load(), 3 * kEach);
    EXPECT_EQ(pushes.load(), 2 * kEach);
    EXPECT_EQ(polls.load(), 2 * kEach);
    EXPECT_EQ(approvals.load(), kEach);
    EXPECT_EQ(logReads.load(), kEach);
    // Every request is in the log once, with the status it was answered with.
    size_t logged = 0;
    for (const auto &e : server_->Requests()) {
        EXPECT_GT(e.status, 0) << e.method << " " << e.path;
        ++logged;
    }
    EXPECT_EQ(logged, 2 + 3 * kEach + 2 * 2 * kEach);
}

}  // namespace
