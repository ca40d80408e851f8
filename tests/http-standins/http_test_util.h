// Shared pieces of the HTTP stand-in tests: a machine with its CA and an identity server with test routes.
#pragma once

#include <cpr/cpr.h>

#include <memory>
#include <optional>
#include <string>

#include "identity_server/server.h"
#include "machine_fixture.h"
#include "twca.h"

namespace httptest {

inline const std::string kAppId = "app-7f3c";
inline const std::string kSecret = "s3cret-of-the-app";

inline cpr::Proxies NoProxy() { return cpr::Proxies{{"http", ""}, {"https", ""}}; }
inline cpr::Header AppHeaders() {
    return cpr::Header{{"TarnWick-AppId", kAppId}, {"TarnWick-AppKey", kSecret}, {"Content-Type", "application/json"}};
}

// Decrypts "Base64(IV):Base64(ciphertext)" as the client does (key cut or blank-padded to 32 bytes);
// nullopt when it does not open.
std::optional<std::string> ClientDecrypt(const std::string &secret, const std::string &value);
std::string DecodeBase64(const std::string &text);

// Routes only the tests use.
void AddTestRoutes(identity_server::Server &server);

class ServerTest : public tw::testing::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<identity_server::Server> StartServer(const twca::CertPaths &cert,
                                                         std::chrono::milliseconds keepAlive = std::chrono::seconds(1));
    // A request to the server with the app headers, no proxy and a 20 s time-out unless given.
    cpr::Response Get(const std::string &path, const cpr::Header &headers = AppHeaders());
    cpr::Response ControlGet(const std::string &path);
    cpr::Response ControlSend(const std::string &method, const std::string &path, const std::string &body);

    std::unique_ptr<identity_server::Server> server_;
};

}  // namespace httptest
