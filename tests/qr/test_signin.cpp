// Whole QR sign-ins: the tile in the LogonUI host, the identity-server stand-in and the phone approving the
// QR code it drew, through pal's LSA logon and the tile's report of the result.
#include "qr_signin_fixture.h"

#include <sddl.h>

#include "audit_queue.h"
#include "account_lookup.h"
#include "device_registration.h"
#include "local_credentials.h"
#include "offline_broker_fixture.h"
#include "offline_vault.h"
#include "phone/phone.h"
#include "settings_store.h"
#include "test_util.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using namespace qrtest;

using tw::testing::CurrentDevicePin;
using tw::testing::PrepareOfflineSignin;
using tw::testing::StoredOfflineValue;


// The prompt for the Windows password as a user meets it: typing takes longer than a check interval. The
// polling thread that LogonUI's reselection resumes, and the passes after it, leave the prompt alone, and
// the password typed afterwards signs in.
TEST_F(QrSigninTest, PasswordPromptStaysWhileTheTileGoesOnChecking) {
    AddLocalUser(W("jane"));
    // LogonUI takes the approval up only once the polling thread that brought it has ended, so the
    // reselection that follows always resumes a polling thread of its own.
    Start(CPUS_LOGON, false, [this](const logonui::Event &e) {
        if (e["event"] == "credentials_changed") WaitPollingThreadEnded();
    });
    ScanAndApprove("jane");
    ASSERT_TRUE(host_->WaitForFieldText(kQrTile, 2, "Please enter your Windows password", kWaitMs));
    ASSERT_TRUE(WaitLayout({{4, true}, {5, true}, {6, false}, {7, false}}));
    ASSERT_TRUE(Logged("Resuming QR polling thread"));
    // The resumed thread makes its pass (500 ms) and ends; then several more check intervals go by.
    ASSERT_TRUE(WaitPollingThreadEnded());
    EXPECT_FALSE(host_->WaitForScreen(
        [](const std::vector<logonui::Tile> &tiles) {
            const logonui::Field *password = tiles.empty() ? nullptr : tiles[0].field(4);
            return password == nullptr || password->state == CPFS_HIDDEN;
        },
        4 * 500));
    EXPECT_NE(Field(2)->text.find("Please enter your Windows password"), std::string::npos);
    EXPECT_TRUE(WaitLayout({{3, false}, {4, true}, {5, true}, {6, false}, {7, false}, {8, false}}));

    ASSERT_EQ(host_->SetText(4, kPassword), S_OK);
    ASSERT_EQ(host_->Submit(), S_OK);
    long lsa = WaitLsa();
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
    EXPECT_TRUE(host_->Result().logged_on);
}

// Offline, a Device PIN leads to the prompt for the Windows password. The server coming back meanwhile
// does not take the prompt away; the switch back online waits until the prompt ends with its submit.
TEST_F(QrHostTest, ServerBackWhileThePromptIsShownSwitchesOnlineOnlyAfterTheSubmit) {
    ASSERT_EQ(PalAddAccount(nullptr, W("lena"), W("Lena-Passw0rd"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_FALSE(PrepareOfflineSignin(W("lena")).empty());
    tw::testing::OfflineBrokerThread broker;
    ASSERT_TRUE(broker.Start());
    SetSettingValue("BaseURL", "127.0.0.1:9");  // nothing listens there
    // The probe lives as long as the loaded tile and may still hold an earlier test's healthy answer; the tile then
    // goes offline on the failed sign-in alone, with no probe failure whose recovery would bring it back.
    PalSetClockOffsetMs(PalGetClockOffsetMs() + 6000);
    Start();
    ASSERT_EQ(host_->SelectTile(0), S_OK);
    ASSERT_TRUE(WaitLayout({{3, true}, {4, true}, {5, true}}));
    host_->SetText(3, "lena");
    host_->SetText(4, CurrentDevicePin());
    host_->Submit();
    ASSERT_TRUE(host_->WaitForFieldText(kQrTile, 2, "Please enter your Windows password", kWaitMs));
    // The tile's network check must have seen the server gone (its probe failed once); a server back before that
    // is no recovery to it.
    ASSERT_TRUE(WaitLogged("IsNetworkConnected: Request error", kWaitMs));

    StartServer();  // points BaseURL at the running server
    ASSERT_TRUE(WaitLogged("switching online waits until it ends", kWaitMs));
    EXPECT_TRUE(WaitLayout({{3, false}, {4, true}, {5, true}, {6, false}}));
    EXPECT_NE(Field(2)->text.find("Please enter your Windows password"), std::string::npos);

    host_->SetText(4, "not-her-password");
    host_->Submit();
    long lsa = host_->WaitForEvent("lsa", kWaitMs);
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0xC000006D");
    EXPECT_TRUE(WaitLayout({{4, false}, {6, true}}));
    EXPECT_TRUE(host_->WaitForScreen(
        [&](const std::vector<logonui::Tile> &) { return !qr_renderer::LastQrPayload(root()).empty(); }, kWaitMs));
    broker.Stop();
}

// On a domain member with a domain account of the same name, the offline limit that follows the local
// account's logon is the local account's.
TEST_F(QrSigninTest, LocalAccountOnADomainMemberIsNotTakenForTheDomainOne) {
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example"), W("DC1"), nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    AddLocalUser(W("mona"));
    ASSERT_EQ(PalAddAccount(W("CORP"), W("mona"), W("Corp-Passw0rd"), W("mona@corp.example"), nullptr, 0),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::string localSid = SidOf(nullptr, W("mona")), domainSid = SidOf(W("CORP"), W("mona"));
    ASSERT_FALSE(localSid.empty());
    ASSERT_FALSE(domainSid.empty());
    ASSERT_NE(localSid, domainSid);
    Start();
    ScanAndApprove("mona");
    ASSERT_TRUE(host_->WaitForFieldText(kQrTile, 2, "Please enter your Windows password", kWaitMs));
    ASSERT_EQ(host_->SetText(4, kPassword), S_OK);
    ASSERT_EQ(host_->Submit(), S_OK);
    long lsa = WaitLsa();
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
    host_->Stop();
    auto offlineLimit = [](const std::string &sid) {
        LPWSTR value = nullptr;
        std::string text = SUCCEEDED(GetUserValue(sid, W("OfflineLimit"), &value)) && value ? WideToUtf8(value) : "(missing)";
        CoTaskMemFree(value);
        return text;
    };
    EXPECT_EQ(offlineLimit(localSid), "10");
    EXPECT_EQ(offlineLimit(domainSid), "(missing)");
}

TEST_F(QrSigninTest, LocalAccountAsksForThePasswordOnceThenSignsInByItself) {
    AddLocalUser(W("alice"));
    Start();
    std::string first = ScanAndApprove("alice");
    // The first time the tile asks for the Windows password.
    ASSERT_TRUE(host_->WaitForFieldText(kQrTile, 2, "Please enter your Windows password", kWaitMs));
    ASSERT_TRUE(WaitLayout({{4, true}, {5, true}, {6, false}, {7, false}}));
    ASSERT_EQ(host_->SetText(4, kPassword), S_OK);
    ASSERT_EQ(host_->Submit(), S_OK);
    long lsa = WaitLsa();
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
    WString stored;
    EXPECT_TRUE(GetLocalUserCredential(W("alice"), stored));
    EXPECT_EQ(stored, logonui::Wide(kPassword));
    host_->Stop();
    EXPECT_TRUE(Logged("GetSerialization: Local user password submitted for alice"));

    // Next time the approval alone signs in.
    Start();
    ScanAndApprove("alice", first);
    lsa = WaitLsa();
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
    host_->Stop();
    EXPECT_TRUE(Logged("GetSerialization: Stored credential is valid. Auto-logging in."));
}

TEST_F(QrSigninTest, RefusedLogonsAreReportedAndOnlyAWrongPasswordForgetsTheStoredOne) {
    struct Case {
        const WCHAR *user;
        DWORD flags;
        const char *typed;
        const char *status;
        const char *shown;
        bool storedKept;
        const char *reason;  // of the audit event
    } cases[] = {
        {W("bob"), 0, "wrong-password", "0xC000006D", "Incorrect password. Please enter your current Windows password.", false,
         "windows_logon_failed"},
        {W("carol"), PAL_ACCOUNT_DISABLED, kPassword, "0xC000006E", "The account is disabled.", true,
         "windows_account_disabled"},
        {W("dave"), PAL_ACCOUNT_PASSWORD_EXPIRED, kPassword, "0xC0000071",
         "Your password has expired. Please change it through another method.", true, "windows_password_expired"},
    };
    std::string last;
    for (const Case &c : cases) {
        AddLocalUser(c.user, c.flags);
        std::string user = logonui::Utf8(c.user);
        Start();
        last = ScanAndApprove(user, last);
        ASSERT_TRUE(host_->WaitForFieldText(kQrTile, 2, "Please enter your Windows password", kWaitMs)) << user;
        host_->SetText(4, c.typed);
        host_->Submit();
        long lsa = WaitLsa();
        ASSERT_GE(lsa, 0) << user;
        EXPECT_EQ(host_->Events()[lsa]["status"], c.status) << user;
        long report = host_->WaitForEvent("report", kWaitMs, lsa);
        ASSERT_GE(report, 0);
        EXPECT_EQ(host_->Events()[report]["text"], c.shown) << user;
        WString stored;
        EXPECT_EQ(GetLocalUserCredential(c.user, stored), c.storedKept) << user;
        host_.reset();
        std::string queue;
        for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs")))
            if (e.path().filename().string().find("audit") != std::string::npos) queue += tw::testing::ReadHostFile(e.path());
        EXPECT_NE(queue.find("\\\"reason\\\":\\\"" + std::string(c.reason)), std::string::npos) << user << queue;
    }
}

TEST_F(QrSigninTest, EachMessageIdRefusalIsAuditedAndNeverSignsIn) {
    AddLocalUser(W("erin"));
    struct Case {
        const char *name;
        void (*set)(identity_server::MessageIdSwitches &);
    } cases[] = {
        {"wrong nonce", [](identity_server::MessageIdSwitches &m) { m.wrong_nonce = true; }},
        {"expired", [](identity_server::MessageIdSwitches &m) { m.past_expiry = true; }},
        {"wrong key", [](identity_server::MessageIdSwitches &m) { m.wrong_key = true; }},
        {"no signature", [](identity_server::MessageIdSwitches &m) { m.no_signature = true; }},
        {"no message id", [](identity_server::MessageIdSwitches &m) { m.no_message_id = true; }},
    };
    std::string last;
    for (const Case &c : cases) {
        identity_server::MessageIdSwitches switches;
        c.set(switches);
        server_->SetMessageIdSwitches(switches);
        const std::string refused = "Sign In message is not validated and is not allowed to proceed";
        size_t before = Count(refused);
        Start();
        last = ScanAndApprove("erin", last);
        EXPECT_TRUE(WaitFor([&] { return Count(refused) > before; }, kWaitMs)) << c.name;
        host_->Stop();
        EXPECT_LT(host_->WaitForEvent("lsa", 0), 0) << c.name;
        host_.reset();
    }
    std::string queue;
    for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs")))
        if (e.path().filename().string().find("audit") != std::string::npos) queue += tw::testing::ReadHostFile(e.path());
    EXPECT_NE(queue.find("signature_invalid"), std::string::npos) << queue;
}

TEST_F(QrSigninTest, SessionsAreReplacedWhenGoneOrOld) {
    Start();
    ASSERT_EQ(host_->SelectTile(0), S_OK);
    std::string first;
    ASSERT_TRUE(host_->WaitForScreen([&](const std::vector<logonui::Tile> &) {
        first = qr_renderer::LastQrPayload(root());
        return !first.empty();
    }, kWaitMs));
    // The server forgot the session: the next poll gets 409 and a new session is made.
    server_->UpdateState([](nlohmann::json &state) { state["signin"]["gone"] = true; });
    std::string second;
    ASSERT_TRUE(host_->WaitForScreen([&](const std::vector<logonui::Tile> &) {
        second = qr_renderer::LastQrPayload(root());
        return second != first;
    }, kWaitMs));
    server_->UpdateState([](nlohmann::json &state) { state["signin"]["gone"] = false; });
    // 140 seconds later the session is replaced as well.
    PalSetClockOffsetMs(PalGetClockOffsetMs() + 141000);
    EXPECT_TRUE(host_->WaitForScreen([&](const std::vector<logonui::Tile> &) {
        return qr_renderer::LastQrPayload(root()) != second;
    }, kWaitMs));
    host_->Stop();
    PalSetClockOffsetMs(0);
    EXPECT_TRUE(Logged("Time is expired. Creating new QR"));
}


TEST_F(QrSigninTest, UnAdviseWhileAPollHangsReturnsWithinItsBound) {
    Start();
    ASSERT_EQ(host_->SelectTile(0), S_OK);
    ASSERT_TRUE(host_->WaitForScreen([&](const std::vector<logonui::Tile> &) {
        return !qr_renderer::LastQrPayload(root()).empty();
    }, kWaitMs));
    // The polls from now on hang in the server until it stops.
    identity_server::Fault hang;
    hang.method = "GET";
    hang.path = "/api/v1.3/signin/";
    hang.hold = true;
    server_->AddFault(hang);
    server_->ClearRequests();
    ASSERT_TRUE(server_->WaitForRequest([](const identity_server::LoggedRequest &r) {
        return r.method == "GET" && r.path.rfind("/api/v1.3/signin/", 0) == 0;
    }, std::chrono::milliseconds(kWaitMs)));
    auto started = std::chrono::steady_clock::now();
    host_->Stop();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(10));
    size_t events = host_->EventCount();
    server_->Stop();  // ends the hanging answer; the thread finishes without touching LogonUI
    EXPECT_TRUE(WaitLogged("End Polling request", kWaitMs));
    EXPECT_EQ(host_->EventCount(), events);
}

// Without the server the tile takes a Device PIN; the broker accepts it, and the Windows password typed at
// the prompt that follows goes to LSA, never to the broker as a code.
TEST_F(QrHostTest, OfflineCodeThenWindowsPasswordSignsIn) {
    ASSERT_EQ(PalAddAccount(nullptr, W("gina"), logonui::Wide(kPassword).c_str(), nullptr, nullptr, 0),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::string sid = PrepareOfflineSignin(W("gina"));
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(WriteVaultRawValue(sid, "OfflineLimit", "4"));  // a wrong code or two before
    tw::testing::OfflineBrokerThread broker;
    ASSERT_TRUE(broker.Start());
    Start();
    ASSERT_EQ(host_->SelectTile(0), S_OK);
    ASSERT_TRUE(WaitLayout({{3, true}, {4, true}, {5, true}}));
    host_->SetText(3, "gina");
    host_->SetText(4, CurrentDevicePin());
    host_->Submit();
    ASSERT_TRUE(host_->WaitForFieldText(kQrTile, 2, "Please enter your Windows password", kWaitMs));
    // The accepted code refilled her attempts and cannot be used again.
    EXPECT_EQ(StoredOfflineValue(sid, "OfflineLimit"), "10");
    EXPECT_NE(StoredOfflineValue(sid, "TotpUsedStep"), "(missing)");
    host_->SetText(4, kPassword);
    host_->Submit();
    long lsa = host_->WaitForEvent("lsa", kWaitMs);
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
    host_->Stop();
    broker.Stop();
    // Had the password gone to the broker as a code, it would have cost her an attempt.
    EXPECT_EQ(StoredOfflineValue(sid, "OfflineLimit"), "10");
}

void SetLastLoggedOnUser(const WCHAR *user) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI"), 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, W("LastLoggedOnUser"), 0, REG_SZ, reinterpret_cast<const BYTE *>(user),
                   static_cast<DWORD>((wcslen(user) + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

// The push link: the last user approves on the phone and the tile logs on by itself; a decline is shown.
TEST_F(QrSigninTest, PushFromTheTileApprovedLogsOnAndDeclinedIsShown) {
    AddLocalUser(W("hank"));
    ASSERT_TRUE(SaveLocalUserCredential(W("hank"), logonui::Wide(kPassword).c_str()));
    SetLastLoggedOnUser(W(".\\hank"));
    struct Case {
        bool approve;
        bool oversized;  // the server's answer to the request exceeds 5 MiB
        const char *shown;
    } cases[] = {{false, false, "Your Authentication Request is Declined"},
                 {false, true, "Response too large"},
                 {true, false, nullptr}};
    for (const Case &c : cases) {
        if (c.oversized) {
            identity_server::Fault big;
            big.method = "POST";
            big.path = identity_server::kMfaRequestPath;
            big.oversize_bytes = 5 * 1024 * 1024 + 1;
            big.times = 1;
            server_->AddFault(big);
        }
        Start();
        ASSERT_EQ(host_->SelectTile(0), S_OK);
        ASSERT_TRUE(host_->WaitForFieldText(kQrTile, 7, "Sign-in options", kWaitMs));
        host_->ClickLink(7);
        ASSERT_TRUE(host_->WaitForFieldText(kQrTile, 7, "Send Push Notification", kWaitMs));
        host_->ClickLink(7);
        if (c.oversized) {
            EXPECT_TRUE(host_->WaitForFieldText(kQrTile, 2, c.shown, kWaitMs));
            host_.reset();
            continue;
        }
        ASSERT_TRUE(host_->WaitForFieldText(kQrTile, 2, "Push notification has been sent", kWaitMs));
        if (c.approve) {
            identity_server::Approver who;
            who.user = "hank";
            ASSERT_EQ(phone_->ApprovePush(who).status, 200);
            long lsa = WaitLsa();
            ASSERT_GE(lsa, 0);
            EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
        } else {
            ASSERT_EQ(phone_->DeclinePush("hank", 4).status, 200);
            EXPECT_TRUE(host_->WaitForFieldText(kQrTile, 2, c.shown, kWaitMs));
        }
        host_.reset();
    }
}

// A remote unlock approved on the phone opens the locked session; the credential prompt never takes one.
TEST_F(QrSigninTest, RemoteUnlockOfALockedUserOnlyAtTheUnlockScreen) {
    AddLocalUser(W("ivy"));
    ASSERT_TRUE(SaveLocalUserCredential(W("ivy"), logonui::Wide(kPassword).c_str()));
    ASSERT_TRUE(RegisterDevice("ivy", "", "uid-ivy", "session-ivy", true));
    std::string sid = WideToUtf8(GetUserSid(W("ivy"), W("")));
    LPWSTR device = nullptr;
    ASSERT_EQ(GetUserValue(sid, W("UserDeviceId"), &device), S_OK);
    std::string deviceId = WideToUtf8(device);
    CoTaskMemFree(device);
    ASSERT_EQ(identity_server::ApproveUnlock(*server_, deviceId, 0).status, 200);

    for (CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario : {CPUS_CREDUI, CPUS_UNLOCK_WORKSTATION}) {
        SetUserValue(sid, "DeviceState", "LOCKED");
        server_->ClearRequests();
        Start(scenario);
        ASSERT_EQ(host_->SelectTile(0), S_OK);
        if (scenario == CPUS_CREDUI) {
            ASSERT_TRUE(WaitLogged("Refusing to run at CPUS_CREDUI", kWaitMs));
            host_->Stop();
            for (const auto &r : server_->Requests()) EXPECT_EQ(r.path.find("unlock-status"), std::string::npos) << r.path;
        } else {
            long lsa = WaitLsa();
            ASSERT_GE(lsa, 0);
            EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
        }
        host_.reset();
    }
}

// Offline while the server cannot be reached; when it answers again the tile returns to a QR code by itself.
TEST_F(QrHostTest, BackOnlineWhenTheServerAnswersAgain) {
    SetSettingValue("BaseURL", "127.0.0.1:9");  // nothing listens there
    // The probe lives as long as the loaded tile and may still hold an earlier test's healthy answer; the tile then
    // goes offline on the failed sign-in alone, with no probe failure whose recovery would bring it back.
    PalSetClockOffsetMs(PalGetClockOffsetMs() + 6000);
    Start();
    ASSERT_EQ(host_->SelectTile(0), S_OK);
    ASSERT_TRUE(WaitLayout({{3, true}, {4, true}, {5, true}}));
    StartServer();  // points BaseURL at the running server
    EXPECT_TRUE(WaitLayout({{4, false}, {6, true}}));
    EXPECT_TRUE(host_->WaitForScreen(
        [&](const std::vector<logonui::Tile> &) { return !qr_renderer::LastQrPayload(root()).empty(); }, kWaitMs));
}

}  // namespace
