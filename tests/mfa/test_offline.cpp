// The MFA tile's offline road after a registration: the TOTP layout, the phone's current code accepted by the
// identity service's broker on the real pipe, a wrong code with the attempts left, and the tile's own limit.
#include <windows.h>
#include <credentialprovider.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mfa_fixture.h"
#include "offline_broker_fixture.h"
#include "offline_vault.h"
#include "pal/time.h"
#include "phone/phone.h"

namespace {

using mfatest::Event;
using mfatest::MfaTest;

constexpr char kSecret[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
constexpr char kLimitText[] = "Offline Authentication limit exceeded. Please log in using Push Notifications to proceed.";

std::string WrongCode() {
    const int64_t now = phone::MachineNowSeconds();
    for (const char *code : {"000000", "111111", "222222", "333333"}) {
        bool valid = false;
        for (int step = -5; step <= 5; ++step) valid = valid || phone::TotpCode(kSecret, now + 30 * step) == code;
        if (!valid) return code;
    }
    return "444444";
}

class MfaOfflineTest : public MfaTest {
protected:
    void SetUp() override {
        MfaTest::SetUp();
        WindowsTiles({{"alice", computer_ + "\\alice"}});
        sid_ = mfatest::SidOf(nullptr, W("alice"));
        // What a registration left: the secret and the broker's limit in the vault.
        ASSERT_TRUE(SetVaultValue(sid_, "OfflineSecret", kSecret));
        ASSERT_TRUE(WriteVaultRawValue(sid_, "OfflineLimit", "10"));
        ASSERT_TRUE(broker_.Start());
    }
    void TearDown() override {
        host_.reset();
        broker_.Stop();
        PalSetClockOffsetMs(0);
        MfaTest::TearDown();
    }
    // Password, then the TOTP layout (the network is down).
    void ReachTheCodeLayout() {
        PastProbeReuse();
        Start();
        SubmitPassword(mfatest::kAlicePassword);
        Event pass = Wait("get_serialization");
        EXPECT_EQ(pass["status"], "0x00000001");
        ASSERT_TRUE(Shown(SFI_TOTP_CODE));
        EXPECT_FALSE(Shown(SFI_PASSWORD));
        EXPECT_EQ(Text(SFI_MESSAGE), "No network connection available.");
        EXPECT_EQ(Field(SFI_SUBMIT_BUTTON)->submit_adjacent, DWORD(SFI_TOTP_CODE));
    }
    // Types a code on the TOTP layout and submits; the status text shown, "" when none.
    std::string SubmitCode(const std::string &code) {
        const size_t from = host_->EventCount();
        EXPECT_EQ(host_->SetText(SFI_TOTP_CODE, code), S_OK);
        host_->Submit();
        Wait("get_serialization", from);
        long at = host_->WaitForEvent("status", 0, from);
        return at >= 0 ? host_->Events()[size_t(at)].value("text", "") : "";
    }
    size_t BrokerCalls() { return CountOf(Log(), "Validating offline code via broker"); }

    std::string sid_;
    tw::testing::OfflineBrokerThread broker_;
};

TEST_F(MfaOfflineTest, ThePhonesCodeSignsInAndEveryAttemptCounts) {
    SetTileValue(sid_, "OfflineLimit", "3");
    ReachTheCodeLayout();
    EXPECT_EQ(SubmitCode(WrongCode()), "Invalid TOTP Code. Please try again. Remaining: 2");
    EXPECT_EQ(TileValue(sid_, "OfflineLimit"), "2");
    EXPECT_EQ(Text(SFI_TOTP_CODE), "");
    EXPECT_TRUE(Shown(SFI_TOTP_CODE));  // the layout stays
    EXPECT_FALSE(Seen("lsa"));

    SubmitCode(phone::TotpCode(kSecret, phone::MachineNowSeconds()));
    Event lsa = Wait("lsa");
    EXPECT_EQ(lsa["status"], "0x00000000") << Transcript();
    EXPECT_TRUE(host_->Result().logged_on);
    EXPECT_EQ(TileValue(sid_, "OfflineLimit"), "1");
    EXPECT_EQ(TileValue(sid_, "Connection"), "OFFLINE");
}

TEST_F(MfaOfflineTest, TheLimitEndsTheOfflineRoadWithoutAskingTheBroker) {
    struct Case {
        const char *what;
        std::string stored;
        bool asksBroker;
        std::string afterwards;
    } cases[] = {
        {"the last attempt", "1", true, "0"},
        {"none left", "0", false, "0"},
        {"letters only", "many", false, "many"},
        {"missing", "", false, "(missing)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        if (c.stored.empty()) DeleteTileValue(sid_, "OfflineLimit");
        else SetTileValue(sid_, "OfflineLimit", c.stored);
        ReachTheCodeLayout();
        EXPECT_EQ(SubmitCode(WrongCode()), kLimitText);
        EXPECT_EQ(BrokerCalls(), c.asksBroker ? 1u : 0u);
        EXPECT_EQ(TileValue(sid_, "OfflineLimit"), c.afterwards);
        EXPECT_EQ(SubmitCode(phone::TotpCode(kSecret, phone::MachineNowSeconds())), kLimitText);
        EXPECT_EQ(BrokerCalls(), c.asksBroker ? 1u : 0u);
        EXPECT_FALSE(Seen("lsa"));
        host_.reset();
    }
}

// Each submit asks the network probe afresh, which reuses its last answer for a while (5 s once three checks in a
// row have failed): the code layout gives way to the online road at the first submit after that while.
TEST_F(MfaOfflineTest, TheServerBackOnlineTakesTheNextSubmitOnlineOnceTheProbeAsksAgain) {
    StartServer();
    server_->AddFault(identity_server::Fault::FromJson({{"method", "GET"}, {"path", "/ping"}, {"status", 503}}));
    auto pings = [&] { return RequestsTo("/ping").size(); };
    SetTileValue(sid_, "OfflineLimit", "10");
    PastProbeReuse();
    ReachTheCodeLayout();
    PastProbeReuse();
    EXPECT_EQ(SubmitCode(WrongCode()), "Invalid TOTP Code. Please try again. Remaining: 9");
    PastProbeReuse();
    // The clock is held (StartServer): the third check's answer grows old only as the test moves the clock.
    EXPECT_EQ(SubmitCode(WrongCode()), "Invalid TOTP Code. Please try again. Remaining: 8");
    EXPECT_EQ(pings(), 3u);

    // The server is healthy again, but the third failure's answer still stands.
    server_->ClearFaults();
    EXPECT_EQ(SubmitCode(WrongCode()), "Invalid TOTP Code. Please try again. Remaining: 7");
    EXPECT_EQ(pings(), 3u);

    PastProbeReuse();
    std::thread phone = ApproveWhenAsked("alice");
    ASSERT_EQ(host_->SetText(SFI_TOTP_CODE, WrongCode()), S_OK);
    host_->Submit();
    phone.join();
    EXPECT_EQ(Wait("lsa")["status"], "0x00000000") << Transcript();
    EXPECT_EQ(pings(), 4u);
    EXPECT_EQ(RequestsTo("/api/v1.3/mfa").size(), 1u);
    EXPECT_EQ(TileValue(sid_, "Connection"), "ONLINE");
    EXPECT_EQ(TileValue(sid_, "OfflineLimit"), "7");  // the online road takes no attempt
}

// Without a registration there is no offline road.
TEST_F(MfaOfflineTest, NoOfflineSecretNoOfflineRoad) {
    DeleteVaultValue(sid_, "OfflineSecret");
    Start();
    SubmitPassword(mfatest::kAlicePassword);
    Event pass = Wait("get_serialization");
    EXPECT_EQ(pass["status"], "0x00000001");
    EXPECT_EQ(Text(SFI_MESSAGE), "Offline Authentication is not available. Because you didn't sign in before.");
    EXPECT_FALSE(Shown(SFI_TOTP_CODE));
    EXPECT_TRUE(Shown(SFI_GO_BACK_LINK));
}

}  // namespace
