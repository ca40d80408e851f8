// The application secret leaves no copy in freed memory when the support library builds a server session
// with it: the API client's requests and device registration, end to end against the identity-server
// stand-in. The secret is kept in the vault, as after the identity service moved it there, so that the only
// freed blocks on this thread that could hold it are the library's own (the platform's registry read of a
// plain value is not ours to wipe). The program's operator delete looks into every block it frees.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account_lookup.h"
#include "api_client.h"
#include "device_registration.h"
#include "freed_memory_watch.h"
#include "identity_server/devices.h"
#include "identity_server/server.h"
#include "identity_server_fixture.h"
#include "machine_fixture.h"
#include "offline_vault.h"
#include "pal/accounts.h"
#include "settings_store.h"

namespace {

const std::string kMarker = "TWSECRET-3d9e61b0c2a7";
const std::string kAppSecret = kMarker + "-application-key";
constexpr char kAppId[] = "app-5c1d";

class SecretWipeTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::string error;
        server_ = tw::testing::StartMachineIdentityServer(root(), kAppId, kAppSecret, &error);
        ASSERT_TRUE(server_) << error;
        server_->Route("GET", "/api/v1.3/echo", [](const auto &) { return identity_server::Response::Ok(); });
        server_->Route("POST", "/api/v1.3/echo", [](const auto &) { return identity_server::Response::Ok(); });
        identity_server::AddDeviceRoutes(*server_);
        SetSettingValue("BaseURL", server_->BaseUrl());
        SetSettingValue("Key", kAppId);
        ASSERT_TRUE(SetMachineVaultValue("AppSecret", kAppSecret));
        ASSERT_EQ(PalAddAccount(nullptr, W("jdoe"), W("Passw0rd!"), nullptr, nullptr, 0),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    void TearDown() override {
        if (server_) server_->Stop();
        MachineTest::TearDown();
    }
    std::unique_ptr<identity_server::Server> server_;
};

TEST_F(SecretWipeTest, ServerSessionsLeaveNoCopyOfTheApplicationSecret) {
    {
        tw::testing::FreedMemoryWatch watch(kMarker);
        ApiResponse get = ApiGet("/v1.3/echo", "");
        ApiResponse post = ApiPost("/v1.3/echo", "SESS-1", "{}");
        EXPECT_EQ(watch.Stop(), 0);
        EXPECT_EQ(get.status_code, 200) << get.error.message;  // the server took the key
        EXPECT_EQ(post.status_code, 200) << post.error.message;
    }
    {
        tw::testing::FreedMemoryWatch watch(kMarker);
        EXPECT_TRUE(RegisterDevice("jdoe", "", "user-42", "ab-cd", true));
        EXPECT_EQ(watch.Stop(), 0);
    }
    EXPECT_EQ(server_->Requests().size(), 3u);
}

}  // namespace
