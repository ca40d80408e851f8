// The push tile in the LogonUI host: tiles per listed user, the default tile, the layouts LogonUI sees, the
// network switch driven by the server's /ping, and the stop of the threads at UnAdvise.
#include "push_host_fixture.h"

#include "bytes.h"
#include "settings_store.h"
#include "solid_png.h"
#include "wide_string.h"

namespace {

using namespace pushtest;

// A small opaque white PNG as base64.
std::string PngBase64(int w, int h) { return EncodeBase64(tw::testing::SolidPng(w, h, 0xFFFFFFFF)); }

TEST_F(PushHostTest, OneTilePerReadableUserAndOneWithoutUserWhenNoneIsListed) {
    struct Case {
        const char *what;
        bool noArray;
        std::vector<logonui::ListedUser> users;
        size_t tiles;
        std::vector<std::string> names;  // field 1 is empty; the user shows in the trace
    } cases[] = {
        {"three, the second unreadable", false,
         {{"CONTOSO\\anna", "S-1-5-21-7-1", false}, {"CONTOSO\\ben", "S-1-5-21-7-2", true}, {"CONTOSO\\cleo", "S-1-5-21-7-3", false}},
         2, {"anna", "cleo"}},
        {"an empty array", false, {}, 1, {}},
        {"no array", true, {}, 1, {}},
        {"all unreadable", false, {{"CONTOSO\\dan", "S-1-5-21-7-4", true}}, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        Start([&](logonui::Options &o) {
            o.no_user_array = c.noArray;
            if (!c.noArray) o.users = c.users;
        });
        EXPECT_EQ(host_->Tiles().size(), c.tiles);
        for (const std::string &name : c.names) {
            EXPECT_TRUE(Logged("UserName : " + name)) << name;
        }
        if (c.what == std::string("three, the second unreadable")) {
            EXPECT_EQ(Count("_EnumerateCredentials: user 1 of 3 could not be read"), 1u);
        }
        if (c.tiles == 0) {
            EXPECT_TRUE(Logged("GetCredentialCount: no credential could be enumerated; reporting 0 tiles."));
        }
        host_.reset();
    }
}

TEST_F(PushHostTest, DefaultTileFollowsLastLoggedOnProviderInAnyLetterCase) {
    const char *key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";
    struct Case {
        const char *value;  // null: none
        int def;
    } cases[] = {
        {nullptr, -1},
        {"{5e17a0c4-9d2b-4f63-8a51-0000000003f1}", 0},
        {"{5E17A0C4-9D2B-4F63-8A51-0000000003F1}", 0},
        {"{5E17A0C4-9D2B-4F63-8A51-0000000003F0}", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
        if (c.value) RegSetValueExA(k, "LastLoggedOnProvider", 0, REG_SZ, reinterpret_cast<const BYTE *>(c.value),
                                    static_cast<DWORD>(strlen(c.value) + 1));
        else RegDeleteValueA(k, "LastLoggedOnProvider");
        RegCloseKey(k);
        Start([](logonui::Options &o) { o.no_user_array = true; });
        long at = host_->WaitForEvent("credentials", kWaitMs);
        ASSERT_GE(at, 0);
        logonui::Event e = host_->Events()[at];
        EXPECT_EQ(e["default"], c.def);
        EXPECT_EQ(e["autologon"], false);
        host_.reset();
    }
}

// Without a server the selected tile starts online, then the network thread finds the server unreachable and
// switches to the offline face: Device PIN entry, links hidden.
TEST_F(PushHostTest, SelectionStartsOnlineAndTheNetworkThreadSwitchesOffline) {
    SetSettingValue("BaseURL", "127.0.0.1:9");  // nothing listens there
    Start([](logonui::Options &o) { o.users = std::vector<logonui::ListedUser>{{"CONTOSO\\anna", "S-1-5-21-7-1"}}; });
    ASSERT_TRUE(WaitLayout({{kPassword, false}, {kOfflineLink, true}}));
    ASSERT_EQ(host_->SelectTile(0), S_OK);
    EXPECT_TRUE(WaitLogged("SetSelected: Starting optimistically online."));
    ASSERT_TRUE(WaitLayout({{kPassword, true}, {kSubmit, true}, {kUserEdit, false}, {kApprovedLink, false}, {kRetryLink, false},
                            {kSendLink, false}, {kOfflineLink, false}}));
    EXPECT_TRUE(WaitLogged("Offline mode activated."));
    const logonui::Field *password = Field(kPassword);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->interactive, CPFIS_FOCUSED);
}

// The server's /ping going down and coming back switches the selected tile once per change, not per pass.
TEST_F(PushHostTest, PingDownAndUpSwitchesTheLayoutOnlyOnAChange) {
    StartServer();
    Start([](logonui::Options &o) { o.users = std::vector<logonui::ListedUser>{{"CONTOSO\\anna", "S-1-5-21-7-1"}}; });
    ASSERT_EQ(host_->SelectTile(0), S_OK);
    // The probe may still remember an earlier answer of this process for a few seconds: online once it asked.
    ASSERT_TRUE(WaitLogged("Online mode activated.")) << Log();
    ASSERT_TRUE(WaitLayout({{kSendLink, true}, {kOfflineLink, true}, {kPassword, false}}));
    const size_t offlineBefore = Count("Offline mode activated."), onlineBefore = Count("Online mode activated.");
    const size_t wentDown = Count("State changed from 1 to 0"), cameBack = Count("State changed from 0 to 1");
    identity_server::Fault down;
    down.path = "/ping";
    down.status = 503;
    server_->AddFault(down);
    ASSERT_TRUE(WaitFor([&] { return Count("State changed from 1 to 0") > wentDown; }));
    ASSERT_TRUE(WaitLayout({{kPassword, true}, {kSendLink, false}, {kOfflineLink, false}}));
    // More passes while the server stays down: the switch ran once. An offline answer is reused for 5 s, so the
    // thread's 3 s passes ask every other time: three more asks take about 18 s, and the bound is the pace's and
    // a hung test's together.
    const size_t pings = RequestsTo("/ping").size();
    ASSERT_TRUE(WaitFor([&] { return RequestsTo("/ping").size() >= pings + 3; }, 3 * 6000 + kHostWaitMs));
    EXPECT_EQ(Count("Offline mode activated."), offlineBefore + 1);
    server_->ClearFaults();
    ASSERT_TRUE(WaitFor([&] { return Count("State changed from 0 to 1") > cameBack; }));
    ASSERT_TRUE(WaitLayout({{kPassword, false}, {kSendLink, true}, {kOfflineLink, true}}));
    EXPECT_TRUE(WaitFor([&] { return Count("Online mode activated.") == onlineBefore + 1; }));
    EXPECT_EQ(Count("Online mode activated."), onlineBefore + 1);
}

// The offline face's code goes to the identity service's broker; "limit exceeded" is audited as a lock-out.
TEST_F(PushHostTest, OfflineCodesGoToTheBrokerAndALockOutIsAuditedAsSuch) {
    SetSettingValue("BaseURL", "127.0.0.1:9");
    ASSERT_EQ(PalAddAccount(nullptr, W("anna"), W("Anna-Passw0rd"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    const std::string sid = SidOf(nullptr, W("anna"));
    ASSERT_FALSE(sid.empty());
    struct Case {
        const char *attemptsLeft;  // before the code
        const char *shown;
        const char *type;
        const char *attemptsAfter;
    } cases[] = {
        {"5", "Invalid Device PIN. Please try again. You have 4 attempts left.", "USER_LOGIN_ERROR_WITH_MFA", "4"},
        {"0", "Offline Authentication limit exceeded. Please log in using QR / Push Notifications to proceed.",
         "CP_OFFLINE_AUTH_LOCKED", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        PrepareOfflineSignin(sid, c.attemptsLeft);
        tw::testing::OfflineBrokerThread broker;
        ASSERT_TRUE(broker.Start());
        Start([&](logonui::Options &o) { o.users = std::vector<logonui::ListedUser>{{"TARNWICK-PC\\anna", sid}}; });
        ASSERT_EQ(host_->SelectTile(0), S_OK);
        ASSERT_TRUE(WaitLayout({{kPassword, true}}));
        ASSERT_EQ(host_->SetText(kPassword, WrongDevicePin()), S_OK);
        size_t from = host_->EventCount();
        EXPECT_EQ(host_->Submit(), S_FALSE);  // a refused code gives no logon
        long status = host_->WaitForEvent("status", kWaitMs, from);
        ASSERT_GE(status, 0);
        EXPECT_EQ(host_->Events()[status]["text"], c.shown);
        EXPECT_EQ(host_->Events()[status]["icon"], int(CPSI_ERROR));
        // The broker counted it against her SID.
        EXPECT_EQ(StoredOfflineValue(sid, "OfflineLimit"), c.attemptsAfter);
        EXPECT_NE(AuditQueue().find(std::string("\"auditTypeName\":\"") + c.type + "\""), std::string::npos) << AuditQueue();
        EXPECT_EQ(host_->Result().logged_on, false);
        host_.reset();
        broker.Stop();
        ClearLog();
    }
}

// Field 0 shows the branding thumbnail the identity service stored; without one, or with a text that does not
// decode, the built-in image shows.
TEST_F(PushHostTest, TileImageFollowsTheStoredThumbnail) {
    auto imageSize = [&] {
        Start([](logonui::Options &o) { o.no_user_array = true; });
        const logonui::Field *image = Field(kImage);
        std::pair<int, int> size{0, 0};
        if (image && image->bitmap) size = {image->bitmap->width, image->bitmap->height};
        host_.reset();
        return size;
    };
    const std::pair<int, int> builtIn = imageSize();
    EXPECT_GT(builtIn.first, 0);
    SetPushValue("TileThumbnail", PngBase64(7, 5));
    EXPECT_EQ(imageSize(), std::make_pair(7, 5));
    SetPushValue("TileThumbnail", "bm90IGEgcG5n");
    EXPECT_EQ(imageSize(), builtIn);
    SetPushValue("TileThumbnail", "");
    EXPECT_EQ(imageSize(), builtIn);
}

}  // namespace
