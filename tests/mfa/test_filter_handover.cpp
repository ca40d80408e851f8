// A remote desktop client's logon through the credential provider filter to the MFA tile: the filter re-addresses
// it, the tile is the one default and signs in through the second factor.
#include <windows.h>
#include <credentialprovider.h>

#include <gtest/gtest.h>

#include <thread>

#include "mfa_fixture.h"

namespace {

using mfatest::Event;
using mfatest::MfaTest;

TEST_F(MfaTest, ARemoteLogonThroughTheFilterSignsInAtTheMfaTile) {
    twmachine::RegisterOptions options;
    options.lib_dir = std::filesystem::path(tw::testing::LibPath("Tarnwick.CF.MFA.so")).parent_path().string();
    options.qr_tile = options.qr_renderer = options.tarnwickap = false;
    options.filter = true;
    std::string error;
    ASSERT_TRUE(twmachine::RegisterQrTile(options, &error)) << error;
    JoinContoso();
    WindowsTiles({{"alice", computer_ + "\\alice"}});
    StartServer();

    // The tile submits while LogonUI enumerates: the phone approves meanwhile.
    std::thread phone = ApproveWhenAsked("bob");
    // Addressed to Windows' password provider, as the client sends it.
    Start(CPUS_LOGON, logonui::RemoteCredential("CONTOSO", "bob", mfatest::kBobPassword), /*remote=*/true,
          /*withFilter=*/true);
    Event update = Wait("update_remote_credential");
    EXPECT_EQ(update["status"], "0x00000000");
    EXPECT_EQ(update["provider"], mfatest::kMfa);
    Event count;
    long at = host_->WaitFor([](const Event &e) { return e.value("event", "") == "credentials" && e.value("clsid", "") == mfatest::kMfa; },
                             mfatest::kWaitMs);
    ASSERT_GE(at, 0) << Transcript();
    count = host_->Events()[size_t(at)];
    EXPECT_EQ(count["count"], 1);
    EXPECT_EQ(count["default"], 0);
    EXPECT_EQ(count["autologon"], true);
    phone.join();

    Event lsa = Wait("lsa");
    EXPECT_EQ(lsa["status"], "0x00000000") << Transcript();
    EXPECT_EQ(lsa["clsid"], mfatest::kMfa);
    EXPECT_TRUE(host_->Result().logged_on);
    auto start = RequestsTo("/api/v1.3/mfa");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(start[0].body)["source"], "CONTOSO");
    EXPECT_EQ(TileValue(mfatest::SidOf(W("CONTOSO"), W("bob")), "Connection"), "ONLINE");
}

}  // namespace
