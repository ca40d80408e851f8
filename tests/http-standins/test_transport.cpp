// The cpr stand-in's transport rules: trust only from the machine's Root store, empty proxies mean none.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <thread>
#include <vector>

#include "http_test_util.h"

namespace {

using namespace httptest;

class Transport : public ServerTest {};

// Sets environment variables for one scope.
class EnvGuard {
public:
    void Set(const char *name, const char *value) {
        const char *old = getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback port nothing listens on: kept bound (and not listening) while it lives, so that no other program
// takes it meanwhile; connections to it are refused.
class DeadPort {
public:
    DeadPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~DeadPort() { close(fd_); }
    DeadPort(const DeadPort &) = delete;
    DeadPort &operator=(const DeadPort &) = delete;
    std::string Text() const { return std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

cpr::Response Ping(const std::string &base, bool verify) {
    return cpr::Get(cpr::Url{base + "/ping"}, NoProxy(), cpr::VerifySsl{verify}, cpr::Timeout{5000});
}

TEST_F(Transport, EnvironmentProxyIsIgnoredWithEmptyProxies) {
    const DeadPort port;
    std::string dead = "http://127.0.0.1:" + port.Text();
    EnvGuard env;
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
        env.Set(name, dead.c_str());
    env.Set("NO_PROXY", nullptr);
    env.Set("no_proxy", nullptr);

    // Without Proxies the environment's dead proxy is used and fails: it really is in effect.
    cpr::Response via_env = cpr::Get(cpr::Url{server_->BaseUrl() + "/ping"}, cpr::Timeout{5000});
    EXPECT_NE(via_env.error.code, cpr::ErrorCode::OK);
    EXPECT_EQ(via_env.status_code, 0);

    cpr::Response direct = cpr::Get(cpr::Url{server_->BaseUrl() + "/ping"}, NoProxy(), cpr::Timeout{5000});
    EXPECT_EQ(direct.error.code, cpr::ErrorCode::OK) << direct.error.message;
    EXPECT_EQ(direct.status_code, 200);
}

TEST_F(Transport, MachineCaCertificateVerifiesForBothNames) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        cpr::Response r = Ping("https://" + host + ":" + std::to_string(server_->port()), true);
        EXPECT_EQ(r.error.code, cpr::ErrorCode::OK) << r.error.message;
        EXPECT_EQ(r.status_code, 200);
    }
}

TEST_F(Transport, UntrustedCertificateIsRefusedOnlyWhenVerifying) {
    std::string cert = host("untrusted.pem"), key = host("untrusted.key"), err;
    ASSERT_TRUE(twca::CreateUntrustedServerCert(cert, key, &err)) << err;
    auto untrusted = StartServer({cert, key});
    ASSERT_TRUE(untrusted);

    cpr::Response refused = Ping(untrusted->BaseUrl(), true);
    EXPECT_EQ(refused.error.code, cpr::ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR) << refused.error.message;
    EXPECT_EQ(refused.status_code, 0);
    EXPECT_TRUE(untrusted->Requests().empty());

    cpr::Response accepted = Ping(untrusted->BaseUrl(), false);
    EXPECT_EQ(accepted.error.code, cpr::ErrorCode::OK) << accepted.error.message;
    EXPECT_EQ(accepted.status_code, 200);
}

TEST_F(Transport, NothingVerifiesWithoutTheRootStore) {
    std::string store = twca::Files(root()).root_store_dir;
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(store), {}), 1);
    {
        // No machine: no trust anchors at all (and no system bundle to fall back on).
        EnvGuard env;
        env.Set("PAL_ROOT", nullptr);
        EXPECT_NE(Ping(server_->BaseUrl(), true).error.code, cpr::ErrorCode::OK);
    }
    std::filesystem::remove_all(store);
    EXPECT_EQ(Ping(server_->BaseUrl(), true).error.code, cpr::ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR);
    EXPECT_EQ(Ping(server_->BaseUrl(), false).status_code, 200);

    // Creating the CA again puts the same CA back into the store; the server's certificate verifies again.
    std::string err;
    ASSERT_TRUE(twca::CreateMachineCa(root(), &err)) << err;
    EXPECT_EQ(Ping(server_->BaseUrl(), true).status_code, 200);
}

TEST_F(Transport, CaFilesAreInTheirPlaces) {
    twca::CaFiles f = twca::Files(root());
    std::string thumb = twca::Thumbprint(f.ca_cert);
    ASSERT_EQ(thumb.size(), 40u);
    EXPECT_EQ(thumb.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(f.root_store_dir + "/" + thumb + ".cer"));
    for (const auto &k : {f.ca_key, f.server_key}) {
        auto perms = std::filesystem::status(k).permissions();
        EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none)
            << k;
    }
    EXPECT_EQ(twca::ServerCertPaths(root()).cert, f.server_cert);
    // Creating again keeps the CA.
    std::string err;
    ASSERT_TRUE(twca::CreateMachineCa(root(), &err)) << err;
    EXPECT_EQ(twca::Thumbprint(f.ca_cert), thumb);
}

// Requests of one thread to one server share a connection: the server sees one handshake for them. The server
// keeps an idle connection for a minute here, so that a slow moment between two requests does not end it.
TEST_F(Transport, AThreadsRequestsToOneServerReuseItsConnection) {
    server_->Stop();
    server_ = StartServer(twca::ServerCertPaths(root()), std::chrono::minutes(1));
    ASSERT_TRUE(server_);
    const size_t before = server_->AcceptedConnections();
    for (int i = 0; i < 4; ++i) {
        cpr::Response r = Ping(server_->BaseUrl(), true);
        ASSERT_EQ(r.status_code, 200) << r.error.message;
    }
    EXPECT_EQ(server_->AcceptedConnections(), before + 1);

    // Another thread has connections of its own.
    std::thread other([&] { EXPECT_EQ(Ping(server_->BaseUrl(), true).status_code, 200); });
    other.join();
    EXPECT_EQ(server_->AcceptedConnections(), before + 2);

    // With reuse off every request makes its own.
    cpr::SetConnectionReuse(false);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Ping(server_->BaseUrl(), true).status_code, 200);
    cpr::SetConnectionReuse(true);
    EXPECT_EQ(server_->AcceptedConnections(), before + 4);
}

// Threads requesting at once each keep their own connection (the ThreadSanitizer run of this program checks
// that nothing of the request layer is shared unguarded).
TEST_F(Transport, ThreadsRequestingAtOnceAllGetTheirAnswers) {
    constexpr int kThreads = 8, kEach = 5;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) ok += Ping(server_->BaseUrl(), (t + i) % 2 == 0).status_code == 200;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
}

// A kept connection serves only requests with the TLS settings it was made under: one made without
// verification never carries a request that verifies, and one verified against the trust store is not used
// once the store no longer holds the anchor.
TEST_F(Transport, AKeptConnectionServesOnlyRequestsWithItsTlsSettings) {
    std::string cert = host("untrusted.pem"), key = host("untrusted.key"), err;
    ASSERT_TRUE(twca::CreateUntrustedServerCert(cert, key, &err)) << err;
    auto untrusted = StartServer({cert, key});
    ASSERT_TRUE(untrusted);
    EXPECT_EQ(Ping(untrusted->BaseUrl(), false).status_code, 200);
    cpr::Response refused = Ping(untrusted->BaseUrl(), true);
    EXPECT_EQ(refused.error.code, cpr::ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR) << refused.error.message;
    EXPECT_EQ(refused.status_code, 0);
    EXPECT_EQ(untrusted->Requests().size(), 1u);
    EXPECT_EQ(Ping(untrusted->BaseUrl(), false).status_code, 200);

    EXPECT_EQ(Ping(server_->BaseUrl(), true).status_code, 200);
    std::filesystem::remove_all(twca::Files(root()).root_store_dir);
    EXPECT_EQ(Ping(server_->BaseUrl(), true).error.code, cpr::ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR);
}

TEST(CprParameters, AreUrlEncoded) {
    cpr::Parameters p{{"a b", "x&y=z/ü"}, {"flag", ""}, {"k", "v-._~"}};
    EXPECT_EQ(p.GetContent(), "a%20b=x%26y%3Dz%2F%C3%BC&flag&k=v-._~");
}

TEST(CprHeader, ComparesNamesWithoutCase) {
    cpr::Header h{{"Content-Type", "a"}};
    h["content-type"] = "b";
    EXPECT_EQ(h.size(), 1u);
    EXPECT_EQ(h["CONTENT-TYPE"], "b");
}

TEST(CprTransport, ConnectionRefusedIsAConnectionFailure) {
    const DeadPort port;
    cpr::Response r = cpr::Get(cpr::Url{"https://127.0.0.1:" + port.Text() + "/ping"}, NoProxy(),
                               cpr::Timeout{std::chrono::seconds(5)});
    EXPECT_EQ(r.error.code, cpr::ErrorCode::CONNECTION_FAILURE);
    EXPECT_TRUE(static_cast<bool>(r.error));
    EXPECT_EQ(r.status_code, 0);
}

}  // namespace
