// What the push tile hands LogonUI after an approval or an offline code: a local account's stored or typed
// password (with the retry after a wrong one), and a domain user's certificate logon, which needs the user's
// container on the virtual smart card.
#include "push_host_fixture.h"

#include "Texts.h"
#include "local_credentials.h"
#include "settings_store.h"
#include "wide_string.h"

namespace {

using namespace pushtest;
using identity_server::Fault;

constexpr char kJohnPassword[] = "J0hn-Passw0rd";

class PushLogonTest : public PushHostTest {
protected:
    void SetUp() override {
        PushHostTest::SetUp();
        StartServer();
        ASSERT_EQ(PalAddAccount(nullptr, W("john"), logonui::Wide(kJohnPassword).c_str(), nullptr, nullptr, 0),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    // The phone approves at once: the first request answers with the ids.
    void ApproveEveryPush() {
        Fault approved;
        approved.method = "POST";
        approved.path = "/api/v1.3/mfa/request/";
        approved.body = R"({"Success":true,"Data":{"UserId":"uid-1","SessionId":"sid-1"}})";
        server_->AddFault(approved);
    }
    // The user's tile first; a second (local) user's tile to move the selection to.
    void StartWith(const std::string &qualified, const std::string &sid) {
        Start([&](logonui::Options &o) {
            o.users = std::vector<logonui::ListedUser>{{qualified, sid}, {"TARNWICK-PC\\other", "S-1-5-21-9-9-9-1001"}};
        });
        ASSERT_EQ(host_->SelectTile(0), S_OK);
        ASSERT_TRUE(WaitLayout({{kSendLink, true}}));
        ASSERT_TRUE(WaitLogged("Online mode activated."));
    }
    long Lsa(size_t from = 0) { return host_->WaitForEvent("lsa", kWaitMs, from); }
    std::string StoredPassword() {
        WString stored;
        return GetLocalUserCredential(W("john"), stored) ? WideToUtf8(stored) : std::string("(none)");
    }
};

// A stored password that no longer works is deleted and the prompt asks for the current one, which is saved
// and logged on with; a wrong one is reported and asked for again at the next selection.
TEST_F(PushLogonTest, LocalAccountStoredPasswordInvalidIsDeletedAndThePromptedOneLogsOn) {
    ASSERT_TRUE(SaveLocalUserCredential(W("john"), W("Old-Passw0rd")));
    ApproveEveryPush();
    StartWith("TARNWICK-PC\\john", SidOf(nullptr, W("john")));
    host_->ClickLink(kSendLink);
    ASSERT_TRUE(host_->WaitForFieldText(kPushTile, kHelp, "Your saved password is no longer valid", kWaitMs));
    EXPECT_EQ(StoredPassword(), "(none)");
    ASSERT_TRUE(WaitLayout({{kPassword, true}, {kSubmit, true}, {kSendLink, false}, {kOfflineLink, false}}));

    // A wrong password: reported, deleted again, and the next selection shows the prompt with the message.
    ASSERT_EQ(host_->SetText(kPassword, "Wrong-Passw0rd"), S_OK);
    size_t from = host_->EventCount();
    host_->Submit();
    long report = host_->WaitForEvent("report", kWaitMs, from);
    ASSERT_GE(report, 0);
    EXPECT_EQ(StoredPassword(), "(none)");
    EXPECT_FALSE(host_->Result().logged_on);
    EXPECT_EQ(host_->Events()[report]["text"], "Incorrect password. Please enter your current Windows password.");
    ASSERT_EQ(host_->ShowSelectedAgain(), S_OK);
    EXPECT_TRUE(WaitLogged("SetSelected: Local user password retry. Showing password prompt."));
    ASSERT_TRUE(host_->WaitForFieldText(kPushTile, kHelp, "Incorrect password. Please enter your current Windows password.", kWaitMs));

    ASSERT_EQ(host_->SetText(kPassword, kJohnPassword), S_OK);
    from = host_->EventCount();
    host_->Submit();
    long lsa = Lsa(from);
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
    EXPECT_TRUE(host_->Result().logged_on);
    EXPECT_EQ(StoredPassword(), kJohnPassword);
}

// A deselection between the wrong password and the next selection drops the retry.
TEST_F(PushLogonTest, DeselectionDropsTheLocalPasswordRetry) {
    ASSERT_TRUE(SaveLocalUserCredential(W("john"), W("Old-Passw0rd")));
    ApproveEveryPush();
    StartWith("TARNWICK-PC\\john", SidOf(nullptr, W("john")));
    host_->ClickLink(kSendLink);
    ASSERT_TRUE(host_->WaitForFieldText(kPushTile, kHelp, "Your saved password is no longer valid", kWaitMs));
    ASSERT_EQ(host_->SetText(kPassword, "Wrong-Passw0rd"), S_OK);
    host_->Submit();
    ASSERT_GE(host_->WaitForEvent("report", kWaitMs), 0);
    ASSERT_EQ(host_->SelectTile(1), S_OK);
    ASSERT_EQ(host_->SelectTile(0), S_OK);
    EXPECT_TRUE(WaitLogged("SetSelected: Starting optimistically online."));
    EXPECT_FALSE(Logged("SetSelected: Local user password retry."));
}

TEST_F(PushLogonTest, LocalAccountWithAValidStoredPasswordLogsOnAfterTheApproval) {
    ASSERT_TRUE(SaveLocalUserCredential(W("john"), logonui::Wide(kJohnPassword).c_str()));
    ApproveEveryPush();
    StartWith("TARNWICK-PC\\john", SidOf(nullptr, W("john")));
    host_->ClickLink(kSendLink);
    long lsa = Lsa();
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
    EXPECT_TRUE(host_->Result().logged_on);
    ASSERT_GE(host_->WaitForEvent("report", kWaitMs), 0);
    EXPECT_NE(AuditQueue().find("\"auditTypeName\":\"USER_LOGIN_SUCCESS\""), std::string::npos) << AuditQueue();
}

// Offline, an accepted code leads a local account to the password prompt; the Windows password typed there
// goes to LSA, never to the broker as a code.
TEST_F(PushLogonTest, OfflineLocalAccountPasswordNeverReachesTheBroker) {
    server_->Stop();
    SetSettingValue("BaseURL", "127.0.0.1:9");
    const std::string sid = SidOf(nullptr, W("john"));
    ASSERT_FALSE(sid.empty());
    PrepareOfflineSignin(sid, "4");  // a wrong code or two before
    tw::testing::OfflineBrokerThread broker;
    ASSERT_TRUE(broker.Start());
    Start([&](logonui::Options &o) {
        o.users = std::vector<logonui::ListedUser>{{"TARNWICK-PC\\john", sid}};
    });
    ASSERT_EQ(host_->SelectTile(0), S_OK);
    ASSERT_TRUE(WaitLayout({{kPassword, true}, {kSendLink, false}}));
    ASSERT_EQ(host_->SetText(kPassword, CurrentDevicePin()), S_OK);
    host_->Submit();
    ASSERT_TRUE(host_->WaitForFieldText(kPushTile, kHelp, "Please enter your Windows password", kWaitMs));
    // The accepted code refilled his attempts and cannot be used again.
    EXPECT_EQ(StoredOfflineValue(sid, "OfflineLimit"), "10");
    EXPECT_NE(StoredOfflineValue(sid, "TotpUsedStep"), "(missing)");
    ASSERT_EQ(host_->SetText(kPassword, kJohnPassword), S_OK);
    size_t from = host_->EventCount();
    host_->Submit();
    long lsa = Lsa(from);
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
    host_->Stop();
    broker.Stop();
    // Had the password gone to the broker as a code, it would have cost him an attempt.
    EXPECT_EQ(StoredOfflineValue(sid, "OfflineLimit"), "10");
}

// A domain user whose card holds no container for the UPN is sent to the QR tile and audited as not enrolled;
// one without any UPN is told that enrolment is needed.
TEST_F(PushLogonTest, DomainUserWithoutContainerIsSentToTheQrTile) {
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example"), W("DC1"), nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(PalAddAccount(W("CORP"), W("anna"), W("Anna-Passw0rd"), W("anna@corp.example"), nullptr, 0),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(PalAddAccount(W("CORP"), W("nupn"), W("Nupn-Passw0rd"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    ApproveEveryPush();
    struct Case {
        const char *user;
        const char *key;
        const char *reason;
    } cases[] = {
        {"anna", "Sentrel.Push.Error.UseQrFirst", "not_enrolled"},
        {"nupn", "Sentrel.Push.Error.UserEnrollmentRequired", "upn_not_found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        StartWith(std::string("CORP\\") + c.user, SidOf(W("CORP"), logonui::Wide(c.user).c_str()));
        host_->ClickLink(kSendLink);
        long status = host_->WaitForEvent("status", kWaitMs);
        ASSERT_GE(status, 0);
        EXPECT_EQ(host_->Events()[status]["text"], WideToUtf8(GetPushText(c.key)));
        EXPECT_EQ(host_->Events()[status]["icon"], int(CPSI_ERROR));
        EXPECT_NE(AuditQueue().find(DataMember("reason", c.reason)), std::string::npos) << AuditQueue();
        EXPECT_FALSE(host_->Result().logged_on);
        // The logon kept the user's domain.
        EXPECT_TRUE(Logged(std::string("GetSerialization(Push): Effective username=CORP\\") + c.user));
        host_.reset();
        ClearLog();
        SetPushValue(std::string(c.user) + "_authRequestState", "initial");
    }
}

}  // namespace
