// The auto-unlock thread in the LogonUI host: nothing is asked while the user has no device id, the back-off
// between unanswered asks, refused message ids, a good one that logs the user on, and none at the credential
// prompt.
#include "push_host_fixture.h"

#include <chrono>

#include "account_lookup.h"
#include "device_registration.h"
#include "local_credentials.h"
#include "offline_vault.h"
#include "settings_store.h"
#include "wide_string.h"

namespace {

using namespace pushtest;
using identity_server::LoggedRequest;

constexpr char kJohnPassword[] = "J0hn-Passw0rd";

class PushUnlockTest : public PushHostTest {
protected:
    void SetUp() override {
        PushHostTest::SetUp();
        StartServer();
        ASSERT_EQ(PalAddAccount(nullptr, W("john"), logonui::Wide(kJohnPassword).c_str(), nullptr, nullptr, 0),
                  static_cast<DWORD>(ERROR_SUCCESS));
        sid_ = SidOf(nullptr, W("john"));
    }
    // Registers this computer for john as an approved sign-in would, and records the session as locked.
    std::string RegisterLocked() {
        EXPECT_TRUE(RegisterDevice("john", "", "uid-john", "session-john", true));
        SetUserValue(sid_, "DeviceState", "LOCKED");
        LPWSTR id = nullptr;
        EXPECT_EQ(GetUserValue(sid_, W("UserDeviceId"), &id), S_OK);
        std::string device = id ? WideToUtf8(id) : std::string();
        CoTaskMemFree(id);
        return device;
    }
    std::string UserValue(LPCWSTR name) {
        LPWSTR text = nullptr;
        std::string value;
        if (SUCCEEDED(GetUserValue(sid_, name, &text)) && text) value = WideToUtf8(text);
        CoTaskMemFree(text);
        return value;
    }
    void StartJohn(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_UNLOCK_WORKSTATION) {
        Start([&](logonui::Options &o) {
            o.scenario = scenario;
            o.users = std::vector<logonui::ListedUser>{{"TARNWICK-PC\\john", sid_}};
        });
        ASSERT_EQ(host_->SelectTile(0), S_OK);
    }
    std::vector<LoggedRequest> UnlockAsks() { return RequestsTo("/unlock-status?nonce="); }

    std::string sid_;
};

TEST_F(PushUnlockTest, NothingIsAskedWhileTheUserHasNoDeviceIdAndTheLineIsTracedOnce) {
    std::string device = RegisterLocked();
    DeleteUserValue(sid_, "UserDeviceId");
    DeleteUserValue(sid_, "UserId");  // no silent registration, which would bring the id back
    StartJohn();
    ASSERT_TRUE(WaitLogged("Silent device registration skipped"));
    ASSERT_TRUE(WaitLogged("Start Auto Unlock Polling request"));
    ASSERT_TRUE(WaitLogged("UserDeviceId is empty while DeviceState=LOCKED"));
    Sleep(4 * 500);  // several passes of the 500 ms interval
    EXPECT_TRUE(UnlockAsks().empty());
    EXPECT_EQ(Count("UserDeviceId is empty while DeviceState=LOCKED"), 1u);
    SetUserValue(sid_, "UserDeviceId", device);
    ASSERT_TRUE(WaitFor([&] { return !UnlockAsks().empty(); }));
    EXPECT_NE(UnlockAsks()[0].path.find("/api/v1.4/user-devices/" + device + "/unlock-status?nonce="), std::string::npos);
    EXPECT_EQ(UnlockAsks()[0].Header("TarnWick-SessionId"), "SESSION-JOHN");
}

// With the default interval of 3000 ms the asks that find nothing are spaced 3000, 5000, 5000 ms.
TEST_F(PushUnlockTest, UnansweredAsksBackOffUpToFiveSeconds) {
    SetSettingValue("CheckInterval", "");
    RegisterLocked();
    StartJohn();
    ASSERT_TRUE(WaitFor([&] { return UnlockAsks().size() >= 3; }, 30000));
    auto asks = UnlockAsks();
    auto gap = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(asks[i].time - asks[i - 1].time).count();
    };
    // A wait is never shorter than set; an uncapped one would be 8000 ms and more.
    EXPECT_GE(gap(1), 4950);
    EXPECT_LT(gap(1), 8000);
    EXPECT_GE(gap(2), 4950);
    EXPECT_LT(gap(2), 8000);
}

TEST_F(PushUnlockTest, RefusedMessageIdsChangeNothingAndAGoodOneLogsOn) {
    ASSERT_TRUE(SaveLocalUserCredential(W("john"), logonui::Wide(kJohnPassword).c_str()));
    std::string device = RegisterLocked();
    ASSERT_EQ(identity_server::ApproveUnlock(*server_, device, 0).status, 200);
    identity_server::MessageIdSwitches bad;
    bad.wrong_nonce = true;
    server_->SetMessageIdSwitches(bad);
    StartJohn();
    ASSERT_TRUE(WaitFor([&] { return UnlockAsks().size() >= 2; }));
    EXPECT_TRUE(Logged("Unlock result is not allowed to proceed for user: john"));
    EXPECT_EQ(UserValue(W("DeviceState")), "LOCKED");
    EXPECT_LT(host_->WaitForEvent("lsa", 10), 0);
    // The same answer again: its id was never accepted, and a replay of an accepted one is refused.
    bad = {};
    bad.no_signature = true;
    server_->SetMessageIdSwitches(bad);
    size_t asked = UnlockAsks().size();
    ASSERT_TRUE(WaitFor([&] { return UnlockAsks().size() >= asked + 1; }));
    EXPECT_EQ(UserValue(W("DeviceState")), "LOCKED");

    server_->SetMessageIdSwitches({});
    long lsa = host_->WaitForEvent("lsa", kWaitMs);
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
    EXPECT_EQ(UserValue(W("DeviceState")), "UNLOCKED");
    EXPECT_TRUE(Logged("Unlocking the Device Username: john"));
}

TEST_F(PushUnlockTest, AReplayedMessageIdIsRefused) {
    std::string device = RegisterLocked();
    ASSERT_EQ(identity_server::ApproveUnlock(*server_, device, 0).status, 200);
    identity_server::MessageIdSwitches replay;
    replay.reused_id = true;  // the id of the previous answer again
    server_->SetMessageIdSwitches(replay);
    StartJohn();
    // The first answer's id is fresh and unlocks; every later answer repeats it.
    ASSERT_TRUE(WaitFor([&] { return UserValue(W("DeviceState")) == "UNLOCKED"; }));
    SetUserValue(sid_, "DeviceState", "LOCKED");
    host_.reset();
    ClearLog();
    StartJohn();
    ASSERT_TRUE(WaitLogged("This result is used before. Skip this request."));
    EXPECT_EQ(UserValue(W("DeviceState")), "LOCKED");
}

TEST_F(PushUnlockTest, NeverAtTheCredentialPrompt) {
    std::string device = RegisterLocked();
    ASSERT_EQ(identity_server::ApproveUnlock(*server_, device, 0).status, 200);
    StartJohn(CPUS_CREDUI);
    ASSERT_TRUE(WaitLogged("ProcessPoolAutoUnlockThread: Refusing to run at CPUS_CREDUI."));
    Sleep(3 * 500);
    EXPECT_TRUE(UnlockAsks().empty());
    EXPECT_EQ(UserValue(W("DeviceState")), "LOCKED");
}

}  // namespace
