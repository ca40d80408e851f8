// What the push tile hands LogonUI after an approval or an offline code: a local account's stored or typed
// password (with the retry after a wrong one), and a domain user's certificate logon, which needs the user's
// container on the virtual smart card.
#include "push_host_fixture.h"

#include <wincrypt.h>

#include <sstream>

#include "../helper/card_fixture.h"
#include "Package.h"
#include "Provider.h"
#include "Texts.h"
#include "logon_packing.h"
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
    void ApproveEveryPush(const std::string &sessionId = "sid-1") {
        Fault approved;
        approved.method = "POST";
        approved.path = "/api/v1.3/mfa/request/";
        approved.body = R"({"Success":true,"Data":{"UserId":"uid-1","SessionId":")" + sessionId + "\"}}";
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

// An accepted offline code leads a domain user into the certificate road, whose audit names the offline mode the
// user was verified in.
TEST_F(PushLogonTest, AfterAnOfflineCodeTheCertificateRoadAuditsTheOfflineMode) {
    server_->Stop();
    SetSettingValue("BaseURL", "127.0.0.1:9");
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example"), W("DC1"), nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(PalAddAccount(W("CORP"), W("anna"), W("Anna-Passw0rd"), W("anna@corp.example"), nullptr, 0),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::string sid = SidOf(W("CORP"), W("anna"));
    ASSERT_FALSE(sid.empty());
    PrepareOfflineSignin(sid);
    tw::testing::OfflineBrokerThread broker;
    ASSERT_TRUE(broker.Start());
    Start([&](logonui::Options &o) { o.users = std::vector<logonui::ListedUser>{{"CORP\\anna", sid}}; });
    ASSERT_EQ(host_->SelectTile(0), S_OK);
    ASSERT_TRUE(WaitLayout({{kPassword, true}, {kSendLink, false}}));
    ASSERT_EQ(host_->SetText(kPassword, CurrentDevicePin()), S_OK);
    host_->Submit();
    long status = host_->WaitForEvent("status", kWaitMs);
    ASSERT_GE(status, 0) << Log();
    EXPECT_EQ(host_->Events()[status]["text"], WideToUtf8(GetPushText("Sentrel.Push.Error.UseQrFirst")));
    host_->Stop();
    broker.Stop();
    // The not-enrolled event, and no event of the road that says online.
    std::string notEnrolled;
    std::istringstream queue(AuditQueue());
    for (std::string line; std::getline(queue, line);)
        if (line.find(DataMember("reason", "not_enrolled")) != std::string::npos) notEnrolled = line;
    EXPECT_NE(notEnrolled.find(DataMember("mode", "offline")), std::string::npos) << AuditQueue();
    EXPECT_EQ(AuditQueue().find(DataMember("mode", "online")), std::string::npos) << AuditQueue();
}

// The push build of the certificate packing makes the shared packing's block, taking the CSP block's own length word
// as its size, and leaves null inputs refused.
TEST(PushCertificatePacking, TheSharedBlockFromTheCspBlocksOwnLength) {
    KERB_CERTIFICATE_UNLOCK_LOGON kcul;
    ASSERT_EQ(TARNWICKUnlockLogonInit(W("CORP"), W("anna"), W("1234"), CPUS_LOGON, &kcul), S_OK);
    std::vector<BYTE> csp(72, 0x5A);
    const DWORD length = static_cast<DWORD>(csp.size());
    memcpy(csp.data(), &length, sizeof length);
    auto *info = reinterpret_cast<const KERB_SMARTCARD_CSP_INFO *>(csp.data());
    BYTE *shared = nullptr, *push = nullptr;
    DWORD cbShared = 0, cbPush = 0;
    ASSERT_EQ(PackCertificateUnlockLogon(kcul, info, length, &shared, &cbShared, nullptr), S_OK);
    ASSERT_EQ(TARNWICKUnlockLogonPackEx(kcul, info, &push, &cbPush), S_OK);
    EXPECT_EQ(std::vector<BYTE>(push, push + cbPush), std::vector<BYTE>(shared, shared + cbShared));
    CoTaskMemFree(push);
    CoTaskMemFree(shared);
    push = reinterpret_cast<BYTE *>(1);
    cbPush = 1;
    EXPECT_EQ(TARNWICKUnlockLogonPackEx(kcul, nullptr, &push, &cbPush), E_INVALIDARG);
    EXPECT_EQ(push, nullptr);
    EXPECT_EQ(cbPush, 0u);
}

// The certificate road: the machine's virtual smart card seeded as enrolment leaves it, and a CA the domain trusts
// for logons (in the machine's Root and NTAuth stores).
class PushCertificateLogonTest : public PushLogonTest {
protected:
    void SetUp() override {
        PushLogonTest::SetUp();
        logonCard_.TrustCa();
        logonCard_.Create();
    }
    void JoinWithAnna() {
        ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example"), W("DC1"), nullptr), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(PalAddAccount(W("CORP"), W("anna"), W("Anna-Passw0rd"), W("anna@corp.example"), nullptr, 0),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    // A logon certificate valid for the days given on a new container of the card.
    WString Seed(const std::string &cn, const std::string &upn, int days) {
        return logonCard_.Seed(cn, upn, tw::testing::UnixNow() + int64_t(days) * 86400);
    }
    std::vector<WString> Containers() { return tw::testing::CardMachineTest::Containers(logonCard_.instance()); }
    // The serialization the tile handed LogonUI: its package and record.
    nlohmann::json Serialization() {
        long at = host_->WaitForEvent("serialization", kWaitMs);
        return at >= 0 ? host_->Events()[at] : nlohmann::json();
    }
    // The names in the record's CSP block (card, reader, container, provider), read from its offsets.
    static std::vector<std::string> CspNames(const std::string &hex) {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        auto le = [&](size_t at, int n) {
            uint64_t v = 0;
            for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + i]);
            return v;
        };
        std::vector<std::string> names;
        if (bytes.size() < 80) return names;
        size_t csp = size_t(le(64, 8));
        for (size_t field = 24; field <= 36 && csp + 40 <= bytes.size(); field += 4) {
            std::string name;
            for (size_t at = csp + 40 + 2 * size_t(le(csp + field, 4)); at + 1 < bytes.size() && (bytes[at] || bytes[at + 1]);
                 at += 2)
                name.push_back(bytes[at]);
            names.push_back(name);
        }
        return names;
    }

    tw::testing::LogonCard logonCard_;
};

// A domain member: the approval, the container whose UPN is the user's in other letter case (a longer-lived one
// whose UPN only contains it is passed over), the certificate logon record for Negotiate, and pal's LSA accepting
// the card's certificate for the account.
TEST_F(PushCertificateLogonTest, ADomainUserSignsInWithTheCardsCertificate) {
    JoinWithAnna();
    WString hers = Seed("anna", "Anna@Corp.Example", 365);
    Seed("anna", "xanna@corp.example", 700);
    ApproveEveryPush();
    StartWith("CORP\\anna", SidOf(W("CORP"), W("anna")));
    host_->ClickLink(kSendLink);
    nlohmann::json ser = Serialization();
    ASSERT_FALSE(ser.is_null()) << Log();
    ULONG negotiate = 0;
    ASSERT_EQ(RetrieveNegotiateAuthPackage(&negotiate), S_OK);
    EXPECT_EQ(ser["package"].get<ULONG>(), negotiate);
    const std::string hex = ser["hex"].get<std::string>();
    EXPECT_EQ(hex.substr(0, 8), "0d000000");  // KerbCertificateLogon at sign-in
    std::vector<std::string> names = CspNames(hex);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[2], logonui::Utf8(hers.c_str()));
    EXPECT_EQ(names[3], "Microsoft Base Smart Card Crypto Provider");
    // The PIN is in the record only protected.
    std::string pinHex;
    for (const char *d = tw::testing::kCardPin; *d; ++d) pinHex += "3" + std::string(1, *d) + "00";
    EXPECT_EQ(hex.find(pinHex), std::string::npos);
    EXPECT_TRUE(Logged("GetContainer: selected newest non-expired container '" + logonui::Utf8(hers.c_str()) +
                       "' for 'anna@corp.example'"));
    // The push build packs without a trace line on success (the QR tile's build traces each step).
    EXPECT_FALSE(Logged("TARNWICKUnlockLogonPackEx")) << Log();

    long lsa = Lsa();
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000") << Log();
    EXPECT_TRUE(host_->Result().logged_on);
    ASSERT_GE(host_->WaitForEvent("report", kWaitMs), 0);
    EXPECT_NE(AuditQueue().find("\"auditTypeName\":\"USER_LOGIN_SUCCESS\""), std::string::npos) << AuditQueue();
    EXPECT_EQ(Containers().size(), 2u);  // nothing expired, nothing removed
}

// A card that holds only a container whose UPN merely contains the user's: "use the QR tile first" and a
// not-enrolled audit; the container stays.
TEST_F(PushCertificateLogonTest, AUpnThatOnlyContainsTheUsersIsNoEnrolment) {
    JoinWithAnna();
    for (const char *upn : {"xanna@corp.example", "anna@corp.example.org"}) Seed("anna", upn, 365);
    ApproveEveryPush();
    StartWith("CORP\\anna", SidOf(W("CORP"), W("anna")));
    host_->ClickLink(kSendLink);
    long status = host_->WaitForEvent("status", kWaitMs);
    ASSERT_GE(status, 0);
    EXPECT_EQ(host_->Events()[status]["text"], WideToUtf8(GetPushText("Sentrel.Push.Error.UseQrFirst")));
    EXPECT_EQ(host_->Events()[status]["icon"], int(CPSI_ERROR));
    EXPECT_NE(AuditQueue().find(DataMember("reason", "not_enrolled")), std::string::npos) << AuditQueue();
    EXPECT_TRUE(Logged("GetContainer: none of the 2 containers matches 'anna@corp.example' (certificate subject "
                       "alternative name match)"));
    EXPECT_EQ(host_->WaitForEvent("serialization", 200), -1);
    EXPECT_EQ(Containers().size(), 2u);
}

// A CSP block that fails its check, also when read again from the container (here the approval's server session
// has the container's name): the user is sent to the QR tile and the audit says the card must be enrolled again.
TEST_F(PushCertificateLogonTest, ACspBlockThatStaysInvalidAsksForANewEnrolment) {
    JoinWithAnna();
    WString hers = Seed("anna", "anna@corp.example", 365);
    ApproveEveryPush(logonui::Utf8(hers.c_str()));
    StartWith("CORP\\anna", SidOf(W("CORP"), W("anna")));
    host_->ClickLink(kSendLink);
    long status = host_->WaitForEvent("status", kWaitMs);
    ASSERT_GE(status, 0) << Log();
    EXPECT_EQ(host_->Events()[status]["text"], WideToUtf8(GetPushText("Sentrel.Push.Error.UseQrFirst")));
    EXPECT_TRUE(Logged("GetSerialization(Push): CSP pack failed structural validation. Refreshing from container."));
    EXPECT_TRUE(Logged("GetSerialization(Push): CSP pack is still invalid after refresh."));
    EXPECT_NE(AuditQueue().find(DataMember("reason", "reenroll_required")), std::string::npos) << AuditQueue();
    EXPECT_EQ(host_->WaitForEvent("serialization", 200), -1);
}

// Outside a domain the record goes to the product's own package, which maps the card's certificate to the local
// account through the stored credential the installer made; the container is found by the certificate's name.
TEST_F(PushCertificateLogonTest, OutsideADomainTheProductsPackageTakesTheLogon) {
    ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Pw-alice1"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    // The installer's road: the machine root, alice's certificate on the card, her stored credential.
    HMODULE push = LoadLibraryW(tw::testing::Wide(tw::testing::LibPath("Tarnwick.CP.Push.so")).c_str());
    ASSERT_NE(push, nullptr);
    auto saveLocal = reinterpret_cast<int (*)(LPCSTR, LPCSTR, LPCSTR, LPCSTR)>(
        reinterpret_cast<void *>(GetProcAddress(push, "save_local_user_details")));
    ASSERT_NE(saveLocal, nullptr);
    setenv("PAL_MODULE_PATH", std::filesystem::path(tw::testing::LibPath("Tarnwick.CP.Push.so")).parent_path().c_str(), 1);
    ASSERT_EQ(saveLocal("alice", "alice@example.com", "", "Pw-alice1"), 1);
    ASSERT_EQ(Containers().size(), 1u) << Log();
    tw::testing::CardMachineTest::ForgetPins();
    // An account LogonUI lists under another authority than this computer, whose name the UPN cache gives.
    ASSERT_TRUE(WritePrivateProfileStringW(W("alice"), W("UPN"), W("alice"), GetSecurityIniPath().c_str()));
    ApproveEveryPush();
    StartWith("AzureAD\\alice", SidOf(nullptr, W("alice")));
    host_->ClickLink(kSendLink);
    nlohmann::json ser = Serialization();
    ASSERT_FALSE(ser.is_null()) << Log();
    ULONG product = 0, negotiate = 0;
    ASSERT_EQ(RetrieveSerializationAuthPackage(&product), S_OK);
    ASSERT_EQ(RetrieveNegotiateAuthPackage(&negotiate), S_OK);
    EXPECT_NE(product, negotiate);
    EXPECT_EQ(ser["package"].get<ULONG>(), product);
    EXPECT_TRUE(Logged("GetContainer: selected newest non-expired container"));
    long lsa = Lsa();
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000") << Log();
    EXPECT_TRUE(host_->Result().logged_on);
    host_.reset();
    FreeLibrary(push);
}

}  // namespace
