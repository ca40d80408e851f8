// The QR tile's certificate road, whole: the tile in the LogonUI host, the phone's approval, the enrolment through
// the real operation service against the enterprise CA stand-in, the card, the packed certificate logon, and pal's
// LSA deciding it.
#include "qr_signin_fixture.h"

#include <wincrypt.h>
#include <wincred.h>

#include <cstdlib>
#include <sstream>

#include "../helper/card_fixture.h"
#include "CContainer.h"
#include "CContainerHolderFactory.h"
#include "CertificateChecks.h"
#include "CspContainers.h"
#include "Credential.h"
#include "Diagnostics.h"
#include "Package.h"
#include "account_lookup.h"
#include "enterprise_ca.h"
#include "identity_constants.h"
#include "identity_server/enrollment.h"
#include "logon_packing.h"
#include "san_der.h"
#include "settings_store.h"
#include "test_util.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using namespace qrtest;

// An enrolment runs a service program, two key generations and two CA requests: far longer than a poll.
constexpr int kSignInWaitMs = 120000;
constexpr char kEnrolPassword[] = "Enr0l-Passw0rd!";
constexpr int64_t kDay = 86400;
constexpr int64_t kIssuedValidity = 366 * kDay;
constexpr char kUnableToEnroll[] = "Unable to Enroll User Certificate";

// What one sign-in came to.
struct Outcome {
    bool serialized = false;  // the tile handed a certificate logon to LogonUI
    ULONG package = 0;
    std::string record;       // the serialization, bytes
    std::string status;       // LSA's status, "" when nothing reached it
    std::string substatus;
    std::string text;         // the tile's status text when it stopped
};

std::string FromHex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

uint64_t Le(const std::string &b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && at + i < b.size(); ++i) v |= uint64_t(uint8_t(b[at + i])) << (8 * i);
    return v;
}

// A counted string of the packed record (offset from the record's start).
WString PackedText(const std::string &record, size_t field) {
    size_t len = Le(record, field, 2), off = Le(record, field + 8, 8);
    if (off + len > record.size()) return W("(outside the record)");
    WString text(len / 2, W('\0'));
    memcpy(text.data(), record.data() + off, len);
    return text;
}

class CertificateRoadTest : public QrSigninTest {
protected:
    void SetUp() override {
        QrSigninTest::SetUp();
        if (HasFatalFailure()) return;
        twmachine::RegisterOptions options;
        options.lib_dir = std::filesystem::path(tw::testing::LibPath("Tarnwick.CP.QR.so")).parent_path().string();
        options.qr_tile = options.qr_renderer = options.tarnwickap = false;
        options.operation_service = true;
        ASSERT_TRUE(twmachine::RegisterQrTile(options, &error_)) << error_;
        ASSERT_TRUE(twca::enterprise::CreateEnterpriseCa(root(), tw::testing::LibPath("EnterpriseCA.so"), &error_))
            << error_;
        ASSERT_TRUE(twca::enterprise::ReadCa(root(), &ca_.der, &ca_.key_pem, &error_)) << error_;
        identity_server::AddEnrollmentRoutes(*server_);
        // The CA issues for a year and a day, so that a certificate seeded for a year is always older than the one an
        // enrolment brings (see SeedCertificate).
        LogonTemplate("issue", kIssuedValidity);
        // The stand-in dates its approvals on the real clock; tests move the machine's clock up to a few days ahead.
        server_->SetMessageIdLifetime(std::chrono::hours(24 * 7));
    }
    void TearDown() override {
        host_.reset();
        SetClock(0);
        PalSetClockOffsetMs(0);
        QrSigninTest::TearDown();
    }

    // The machine's clock from now on: `seconds` ahead of the real one, for this process and the programs it starts
    // (the operation service takes the offset from the environment). Tests only ever move it forward.
    static void SetClock(int64_t seconds) {
        const std::string ms = std::to_string(seconds * 1000);
        setenv("PAL_CLOCK_OFFSET_MS", ms.c_str(), 1);
        PalSetClockOffsetMs(seconds * 1000);
    }

    void JoinDomain() {
        ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example"), W("DC1"), nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    }
    void AddDomainUser(const WCHAR *name, const WCHAR *upn) {
        ASSERT_EQ(PalAddAccount(W("CORP"), name, logonui::Wide(kPassword).c_str(), upn, nullptr, 0),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    void JoinWithUser(const WCHAR *name, const WCHAR *upn) {
        JoinDomain();
        AddDomainUser(name, upn);
    }
    // The server hands out the domain's enrolment account, so the operation service can enrol.
    void AllowEnrollment() {
        ASSERT_EQ(PalAddAccount(W("CORP"), W("svc-enrol"), logonui::Wide(kEnrolPassword).c_str(), nullptr, nullptr, 0),
                  static_cast<DWORD>(ERROR_SUCCESS));
        identity_server::SetEnrollmentAccount(*server_, {"svc-enrol", kEnrolPassword, "CORP\\svc-enrol", "CORP"});
    }
    // The server refuses to name the enrolment account: every enrolment fails before the service starts.
    void RefuseEnrollment() {
        server_->UpdateState([](nlohmann::json &state) {
            state["enrollment_account"]["success"] = false;
            state["enrollment_account"]["message"] = "enrolment is switched off";
        });
    }
    // What the CA gives for logon certificates ("issue", "deny", ...) and for how long they are valid.
    void LogonTemplate(const std::string &disposition, int64_t validity = 0) {
        ASSERT_TRUE(twca::enterprise::SetTemplate(root(), twca::enterprise::kLogonTemplate, disposition, validity, &error_))
            << error_;
    }
    // The validity the CA gives logon certificates now.
    int64_t LogonValidity() {
        twca::enterprise::Settings settings;
        EXPECT_TRUE(twca::enterprise::ReadSettings(root(), &settings, &error_)) << error_;
        const twca::enterprise::Template *t = settings.find(twca::enterprise::kLogonTemplate);
        return t ? t->validity_seconds : 0;
    }
    size_t LogonCertificatesIssued() {
        size_t n = 0;
        for (const auto &r : twca::enterprise::ReadRequests(root()))
            n += r.template_name == twca::enterprise::kLogonTemplate && !r.certificate.empty();
        return n;
    }
    size_t EnrollmentRequests() {
        size_t n = 0;
        for (const auto &r : server_->Requests()) n += r.path == identity_server::kEnrollmentUserPath;
        return n;
    }

    // The machine's virtual smart card with the built-in PIN.
    void CreateCard() {
        PAL_VIRTUAL_SMART_CARD c{};
        c.Pin = reinterpret_cast<const BYTE *>(tw::testing::kCardPin);
        c.cbPin = 8;
        c.Present = TRUE;
        WCHAR id[64] = {};
        ASSERT_EQ(PalCreateVirtualSmartCard(&c, id, 64), 0u);
        card_ = id;
        WString ini = GetSecurityIniPath();
        ASSERT_TRUE(WritePrivateProfileStringW(W("Settings"), W("sdinitialized"), W("true"), ini.c_str()));
        ASSERT_TRUE(WritePrivateProfileStringW(W("Settings"), W("sdinstance"), id, ini.c_str()));
    }
    // A logon certificate from the domain's CA on a new container of the card; the PIN is forgotten afterwards, so
    // that the logon presents it itself. It stands for a certificate of an earlier enrolment: it ends before any the
    // CA issues from now on (the machine's clock only moves forward), since between two certificates that end in the
    // same second the user's container is whichever the card happens to list first.
    WString SeedCertificate(twca::CertSpec s, std::string *der = nullptr) {
        if (s.ekus.empty()) s.ekus = {"1.3.6.1.4.1.311.20.2.2", "clientAuth"};
        if (!s.not_before) s.not_before = tw::testing::UnixNow() - kDay;
        EXPECT_LT(s.not_after, tw::testing::UnixNow() + LogonValidity())
            << "a seeded certificate must end before one the CA issues now";
        s.rsa = true;
        twca::Issued out;
        EXPECT_TRUE(twca::IssueCertificate(s, &ca_, &out, &error_)) << error_;
        WString name = tw::testing::CardMachineTest::AddContainer({{AT_KEYEXCHANGE, out.der}});
        tw::testing::CardMachineTest::ForgetPins();
        if (der) *der = out.der;
        return name;
    }
    WString SeedCertificate(const std::string &cn, const std::string &upn, int64_t notAfter,
                            std::vector<std::string> ekus = {}) {
        twca::CertSpec s;
        s.common_name = cn;
        s.upn = upn;
        s.ekus = std::move(ekus);
        s.not_after = notAfter;
        return SeedCertificate(s);
    }
    static void RemoveContainer(const WString &name) {
        tw::testing::CardMachineTest::Authenticate();
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextW(&h, (W("\\\\.\\") + WString(tw::testing::kReader0) + W("\\") + name).c_str(),
                                         MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET))
            << std::hex << GetLastError();
        tw::testing::CardMachineTest::ForgetPins();
    }
    std::vector<WString> Containers() {
        std::vector<WString> names;
        WCHAR name[64];
        for (DWORD i = 0; PalEnumSmartCardContainers(card_.c_str(), i, name, 64) == 0; ++i) names.push_back(name);
        return names;
    }
    DWORD RetriesLeft() {
        PAL_SMART_CARD_INFO info{};
        for (DWORD i = 0; PalEnumVirtualSmartCards(i, &info) == ERROR_SUCCESS; ++i)
            if (card_ == info.InstanceId) return info.PinRetriesLeft;
        return 99;
    }
    // The queued audit events of the user: "<type> <reason>" a line. The line of a successful logon is left out:
    // the tests look at what the road itself reported.
    std::string Audits(const std::string &user) {
        std::istringstream all(tw::testing::ReadHostFile(host("drive_c/Logs/~tarnwick-audit.jsonl")));
        std::string out, line;
        while (std::getline(all, line)) {
            nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_discarded() || record.value("userName", "") != user ||
                record.value("auditTypeName", "") == "USER_LOGIN_SUCCESS")
                continue;
            nlohmann::json data = nlohmann::json::parse(record.value("data", "{}"), nullptr, false);
            out += record.value("auditTypeName", "") + " " + (data.is_object() ? data.value("reason", "") : "") + "\n";
        }
        return out;
    }
    std::string Sid(const WCHAR *name) { return SidOf(W("CORP"), name); }
    std::string UserValue(const std::string &sid, const char *name) {
        LPWSTR v = nullptr;
        if (FAILED(GetUserValue(sid, Utf8ToWide(name).c_str(), &v)) || !v) return "(missing)";
        std::string text = WideToUtf8(v);
        CoTaskMemFree(v);
        return text;
    }

    // One whole sign-in: LogonUI starts, the phone approves the QR code as the user, and the tile either hands over
    // a certificate logon (LSA then decides it) or stops with a status text. LogonUI is closed afterwards.
    Outcome SignIn(const std::string &user, std::optional<std::string> session = std::nullopt) {
        Start();
        Outcome o = Approve(user, std::move(session));
        host_.reset();
        return o;
    }
    // The user selects the tile of the running LogonUI and approves its QR code; again: after a sign-in that stopped,
    // the user asks the tile for a new QR code with its refresh link first.
    Outcome Approve(const std::string &user, std::optional<std::string> session = std::nullopt, bool again = false) {
        Outcome o;
        const size_t from = host_->EventCount();
        if (again) host_->ClickLink(QFI_LINK_6);  // the tile answers its links with E_NOTIMPL
        lastPayload_ = ScanAndApprove(user, lastPayload_, std::move(session));
        long at = host_->WaitForEvent("get_serialization", kSignInWaitMs, from);
        if (at < 0) {
            ADD_FAILURE() << "no serialization\n" << Log();
            return o;
        }
        if (host_->Events()[at]["response"].get<int>() == CPGSR_RETURN_CREDENTIAL_FINISHED) {
            o.serialized = true;
            long ser = host_->WaitForEvent("serialization", kWaitMs, size_t(at));
            long lsa = host_->WaitForEvent("lsa", kWaitMs, size_t(at));
            if (ser >= 0) {
                o.package = host_->Events()[ser]["package"].get<ULONG>();
                o.record = FromHex(host_->Events()[ser]["hex"].get<std::string>());
            }
            if (lsa >= 0) {
                o.status = host_->Events()[lsa]["status"].get<std::string>();
                o.substatus = host_->Events()[lsa]["substatus"].get<std::string>();
                EXPECT_GE(host_->WaitForEvent("report", kWaitMs, size_t(lsa)), 0);
            }
        } else {
            long st = host_->WaitForEvent("status", kWaitMs, size_t(at));
            if (st >= 0) o.text = host_->Events()[st]["text"].get<std::string>();
        }
        return o;
    }

    twca::Issued ca_;
    std::string error_;
    WString card_;
    std::string lastPayload_;  // the QR code approved last; the next sign-in waits for a new one
};

// A domain user without a container: the approval's session authorises the enrolment through the operation
// service; the card then holds her container, whose CSP block goes into the certificate logon for Negotiate, and
// the domain accepts the card's certificate. The next sign-in uses that container without enrolling again.
TEST_F(CertificateRoadTest, ADomainUserIsEnrolledOnceAndSignsInByCertificate) {
    JoinWithUser(W("alice"), W("alice@corp.example"));
    AllowEnrollment();
    CreateCard();
    Outcome first = SignIn("alice");
    ASSERT_TRUE(first.serialized) << first.text << "\n" << Log();
    EXPECT_EQ(first.status, "0x00000000") << Log();
    EXPECT_TRUE(Logged("Certificate enrollment started. Reason: Initial enrollment (no existing certificate)."));
    EXPECT_TRUE(Logged("Certificate enrolled successfully. Reason: Initial enrollment (no existing certificate)."));
    EXPECT_EQ(Audits("alice"), "CP_ENROLLMENT_COMPLETED initial\n");
    EXPECT_EQ(LogonCertificatesIssued(), 1u);
    ASSERT_EQ(Containers().size(), 1u);

    // The record: the 80-byte certificate-unlock header, the CSP block of her container, the protected PIN.
    ULONG negotiate = 0;
    ASSERT_EQ(RetrieveNegotiateAuthPackage(&negotiate), S_OK);
    EXPECT_EQ(first.package, negotiate);
    const std::string &r = first.record;
    ASSERT_GE(r.size(), 80u);
    EXPECT_EQ(Le(r, 0, 4), uint64_t(KerbCertificateLogon));
    EXPECT_EQ(PackedText(r, 8), W("corp.example"));
    EXPECT_EQ(PackedText(r, 24), W("alice"));
    const size_t cspLength = Le(r, 60, 4), cspAt = Le(r, 64, 8);
    // The texts follow the header, the CSP block closes the record.
    EXPECT_EQ(cspAt, 80 + Le(r, 8, 2) + Le(r, 24, 2) + Le(r, 40, 2));
    ASSERT_EQ(cspAt + cspLength, r.size());
    CContainer *mine = GetContainer(W("alice@corp.example"));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(WString(mine->GetContainerName()), Containers()[0]);
    PKERB_SMARTCARD_CSP_INFO csp = mine->GetCSPInfo();
    ASSERT_NE(csp, nullptr);
    ASSERT_EQ(csp->dwCspInfoLen, cspLength);
    EXPECT_EQ(memcmp(csp, r.data() + cspAt, cspLength), 0);
    CContainer::FreeCSPInfo(csp);
    WString pin = PackedText(r, 40);
    EXPECT_NE(pin, W("30571948"));
    CRED_PROTECTION_TYPE protection = CredUnprotected;
    EXPECT_TRUE(CredIsProtectedW(const_cast<LPWSTR>(pin.c_str()), &protection));
    EXPECT_NE(protection, CredUnprotected);
    EXPECT_FALSE(Logged("30571948"));

    server_->ClearRequests();
    Outcome second = SignIn("alice");
    EXPECT_EQ(second.status, "0x00000000") << second.text << "\n" << Log();
    EXPECT_EQ(EnrollmentRequests(), 0u);
    EXPECT_EQ(LogonCertificatesIssued(), 1u);
    EXPECT_EQ(Containers().size(), 1u);
    EXPECT_EQ(Audits("alice"), "CP_ENROLLMENT_COMPLETED initial\n");
    // The expiry check ran at the first sign-in and is held back for a day.
    EXPECT_TRUE(Logged("Skipping certificate expiry check due to throttling"));
}

// The whole road on a domain member with a container the card has already: found by the UPN, no enrolment.
TEST_F(CertificateRoadTest, ADomainUserWithAContainerSignsInByCertificate) {
    JoinWithUser(W("frank"), W("frank@corp.example"));
    CreateCard();
    SeedCertificate("frank", "frank@corp.example", tw::testing::UnixNow() + 365 * kDay);
    Outcome o = SignIn("frank");
    EXPECT_EQ(o.status, "0x00000000") << o.text << "\n" << Log();
    EXPECT_EQ(Le(o.record, 0, 4), uint64_t(KerbCertificateLogon));
    EXPECT_TRUE(Logged("Serialization CSP pack: container='tp-"));
    EXPECT_TRUE(Logged("UPN not found in registry. Fetching from AD."));
    EXPECT_EQ(EnrollmentRequests(), 0u);
    EXPECT_EQ(RetriesLeft(), 5u);
}

// A card PIN setting the card does not take: the LSA answers with the wrong-PIN status, the tile reports it, and
// only that one try is counted against the card: the tile never tries again by itself.
TEST_F(CertificateRoadTest, AWrongCardPinSettingFailsWithTheWrongPinStatus) {
    JoinWithUser(W("frank"), W("frank@corp.example"));
    CreateCard();
    SeedCertificate("frank", "frank@corp.example", tw::testing::UnixNow() + 365 * kDay);
    SetSettingValue("CardPin", "11112222");
    Start();
    Outcome o = Approve("frank");
    EXPECT_EQ(o.status, "0xC0000380") << Log();
    EXPECT_TRUE(Logged("Logon failed. NT Status: 0xC0000380"));
    // No second serialization follows by itself (two check intervals and more).
    const size_t after = host_->EventCount();
    EXPECT_LT(host_->WaitForEvent("get_serialization", 2000, after), 0);
    host_.reset();
    EXPECT_EQ(RetriesLeft(), 4u);
    EXPECT_FALSE(Logged("11112222"));
}

// A certificate without the smart-card logon usage, and one that names no account of the domain, are refused by
// the domain's checks.
TEST_F(CertificateRoadTest, TheDomainRefusesCertificatesItCannotMap) {
    JoinWithUser(W("frank"), W("frank@corp.example"));
    CreateCard();
    SeedCertificate("frank", "frank@corp.example", tw::testing::UnixNow() + 365 * kDay, {"clientAuth"});
    Outcome o = SignIn("frank");
    EXPECT_EQ(o.status, "0xC000006D") << Log();
    EXPECT_EQ(o.substatus, "0xC0000320");
}

// On a machine whose process is the Remote Desktop client the same record goes to Negotiate; the package choice
// reads the image name.
TEST_F(CertificateRoadTest, TheRemoteDesktopClientGetsNegotiateOutsideADomain) {
    PalSetProcessImageName(W("C:\\Windows\\System32\\mstsc.exe"));
    ULONG negotiate = 0, chosen = 0;
    EXPECT_EQ(RetrieveNegotiateAuthPackage(&negotiate), S_OK);
    EXPECT_EQ(RetrieveSerializationAuthPackage(&chosen), S_OK);
    EXPECT_EQ(chosen, negotiate);
    PalSetProcessImageName(nullptr);
    EXPECT_EQ(RetrieveSerializationAuthPackage(&chosen), S_OK);
    EXPECT_NE(chosen, negotiate);
}

// The package the record goes to, and pal's LSA deciding it there. On a domain member it is Negotiate, which maps the
// certificate's UPN to the domain account, also when the host process is the Remote Desktop client. On a machine
// outside a domain (a user named with another authority than the machine) it is TARNWICKAP, which maps the
// certificate to the local account it keeps it for; but for the Remote Desktop client it is Negotiate, which finds
// no domain account there.
TEST_F(CertificateRoadTest, ThePackageFollowsTheMachineAndTheHostProcess) {
    struct Case {
        const char *what;
        bool domainMember;
        const WCHAR *image;  // null: LogonUI's own
        const char *name;
        const char *package;
        const char *status, *substatus;
    } cases[] = {
        // Outside the domain first; the machine joins before the domain rows.
        {"workgroup", false, nullptr, "wes", "TARNWICKAP", "0x00000000", "0x00000000"},
        {"workgroup, Remote Desktop client", false, W("C:\\Windows\\System32\\mstsc.exe"), "walt", NEGOSSP_NAME_A,
         "0xC000006D", "0xC0000064"},
        {"domain member", true, nullptr, "dina", NEGOSSP_NAME_A, "0x00000000", "0x00000000"},
        {"domain member, Remote Desktop client", true, W("C:\\Windows\\System32\\mstsc.exe"), "dora", NEGOSSP_NAME_A,
         "0x00000000", "0x00000000"},
    };
    CreateCard();
    const int64_t now = tw::testing::UnixNow();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const WString name = Utf8ToWide(c.name), upn = name + W("@corp.example");
        std::string user = c.name;
        if (c.domainMember) {
            if (GetDnsDomainName().empty()) JoinDomain();
            AddDomainUser(name.c_str(), upn.c_str());
        } else {
            // A local account with a certificate the package keeps for it. The sign-in names the user with another
            // authority than this machine, whose SID the machine has cached as the local account's; outside a domain
            // the card's certificate is found by the name it was issued to, which the user record holds.
            ASSERT_EQ(PalAddAccount(nullptr, name.c_str(), logonui::Wide(kPassword).c_str(), nullptr, nullptr, 0),
                      static_cast<DWORD>(ERROR_SUCCESS));
            const std::string sid = SidOf(nullptr, name.c_str());
            SetUserValue(sid, "UPN", c.name);
            user = "AZUREAD\\" + user;
            SetSettingValue(user, sid, kSubkeySidCache);
        }
        twca::CertSpec s;
        s.common_name = c.name;
        s.upn = WideToUtf8(upn);
        s.not_after = now + 365 * kDay;
        std::string der;
        SeedCertificate(s, &der);
        if (!c.domainMember) {
            PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                               DWORD(der.size()));
            ASSERT_NE(cert, nullptr);
            EXPECT_TRUE(LsaTARNWICKCreateStoredCredential(name.c_str(), logonui::Wide(kPassword).c_str(), cert, 0))
                << GetLastError();
            CertFreeCertificateContext(cert);
        }
        PalSetProcessImageName(c.image);
        Outcome o = SignIn(user);
        PalSetProcessImageName(nullptr);
        HANDLE lsa = nullptr;
        ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
        LSA_STRING package;
        ASSERT_EQ(InitLsaString(&package, c.package), S_OK);
        ULONG want = 0;
        ASSERT_EQ(LsaLookupAuthenticationPackage(lsa, &package, &want), STATUS_SUCCESS);
        LsaDeregisterLogonProcess(lsa);
        EXPECT_EQ(o.package, want);
        EXPECT_EQ(o.status, c.status) << o.text << "\n" << Log();
        EXPECT_EQ(o.substatus, c.substatus);
    }
}

constexpr char kCompletedLine[] = "QR is completed. Trying to sign in...";

// What stops the road before any enrolment: no UPN (in the user record or the directory), and no session to
// authorise an enrolment. Each shows its text and writes its audit once, however often the user tries.
TEST_F(CertificateRoadTest, MissingUpnAndMissingSessionStopWithOneAuditEach) {
    JoinDomain();
    AllowEnrollment();
    CreateCard();
    struct Case {
        const char *what;
        const WCHAR *name;
        const WCHAR *directoryUpn;  // null: the directory has none
        const char *storedUpn;      // null: no stored value
        std::optional<std::string> session;
        const char *shown;
        const char *audit;
    } cases[] = {
        {"no UPN anywhere", W("nora"), nullptr, nullptr, std::nullopt, "User Enrollment Required",
         "USER_LOGIN_ERROR upn_not_found\n"},
        {"no session", W("sam"), W("sam@corp.example"), nullptr, std::string(), "User Session is not found or invalid",
         "CP_ENROLLMENT_FAILED session_missing\n"},
        // An empty stored UPN is no UPN: the directory is asked again.
        {"empty stored UPN", W("emma"), W("emma@corp.example"), "", std::string(), "User Session is not found or invalid",
         "CP_ENROLLMENT_FAILED session_missing\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AddDomainUser(c.name, c.directoryUpn);
        if (c.storedUpn) SetUserValue(Sid(c.name), "UPN", c.storedUpn);
        const std::string user = WideToUtf8(c.name);
        // Two tries at the same LogonUI. Before the second, the polling thread that LogonUI's reselection resumed
        // finds the used session completed and ends; the refresh link must still bring a new code.
        Start();
        const size_t endedBefore = Count(kCompletedLine);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0) {
                ASSERT_TRUE(WaitFor([&] { return Count(kCompletedLine) > endedBefore; }, kWaitMs)) << Log();
                ASSERT_TRUE(WaitPollingThreadEnded());
            }
            Outcome o = Approve(user, c.session, attempt > 0);
            EXPECT_FALSE(o.serialized);
            EXPECT_NE(o.text.find(c.shown), std::string::npos) << o.text;
        }
        host_.reset();
        EXPECT_EQ(Audits(user), c.audit);
    }
    EXPECT_EQ(EnrollmentRequests(), 0u);
    EXPECT_TRUE(Containers().empty());
    EXPECT_EQ(UserValue(Sid(W("emma")), "UPN"), "emma@corp.example");
}

// An enrolment the operation service cannot complete: the tile says so and the audit names the initial one.
TEST_F(CertificateRoadTest, AFailedInitialEnrolmentStopsTheSignIn) {
    JoinWithUser(W("frank"), W("frank@corp.example"));
    AllowEnrollment();
    CreateCard();
    LogonTemplate("deny");
    Outcome o = SignIn("frank");
    EXPECT_FALSE(o.serialized);
    EXPECT_NE(o.text.find(kUnableToEnroll), std::string::npos) << o.text << "\n" << Log();
    EXPECT_TRUE(Logged("EnrollUser is failed. enroll_user_certificate_socks returned "));
    EXPECT_EQ(Audits("frank"), "CP_ENROLLMENT_FAILED initial\n");
    EXPECT_EQ(GetContainer(W("frank@corp.example")), nullptr);
}

// An expired certificate is renewed at sign-in and the renewal attempt is recorded. When the renewed certificate
// has expired again 23 hours later, no renewal runs: the tile stops with its text and the audit says why. 24 hours
// after the attempt the renewal runs again and the user signs in.
TEST_F(CertificateRoadTest, AnExpiredCertificateIsRenewedThenOnlyOnceADay) {
    JoinWithUser(W("frank"), W("frank@corp.example"));
    AllowEnrollment();
    CreateCard();
    LogonTemplate("issue", 2 * 3600);
    SeedCertificate("frank", "frank@corp.example", tw::testing::UnixNow() - 3600);
    const std::string sid = Sid(W("frank"));

    Outcome renewed = SignIn("frank");
    EXPECT_EQ(renewed.status, "0x00000000") << renewed.text << "\n" << Log();
    EXPECT_TRUE(Logged("Certificate is expired. Considering renewal. Reason: Only expired container available."));
    EXPECT_TRUE(Logged("Certificate renewed successfully. Reason: Expired certificate. Trigger: Login-time check."));
    EXPECT_EQ(Audits("frank"), "CP_ENROLLMENT_COMPLETED renewal\n");
    const int64_t attempt = std::stoll(UserValue(sid, "LastCertRenewalAttemptUtc"));
    EXPECT_NEAR(attempt, GetUnixTimeUtc(), 120);
    EXPECT_EQ(LogonCertificatesIssued(), 1u);

    SetClock(23 * 3600);
    Outcome held = SignIn("frank");
    EXPECT_FALSE(held.serialized);
    EXPECT_NE(held.text.find(kUnableToEnroll), std::string::npos) << held.text << "\n" << Log();
    EXPECT_TRUE(Logged("Renewal attempt is throttled; skipping expired certificate renewal."));
    EXPECT_EQ(Audits("frank"), "CP_ENROLLMENT_COMPLETED renewal\nCP_ENROLLMENT_FAILED renewal_throttled\n");
    EXPECT_EQ(LogonCertificatesIssued(), 1u);

    SetClock(24 * 3600 + 60);
    Outcome again = SignIn("frank");
    EXPECT_EQ(again.status, "0x00000000") << again.text << "\n" << Log();
    EXPECT_EQ(LogonCertificatesIssued(), 2u);
    EXPECT_GT(std::stoll(UserValue(sid, "LastCertRenewalAttemptUtc")), attempt + 24 * 3600 - 1);
}

// The once-a-day clocks hold a renewal or an expiry check back only with a time in the last 24 hours; empty, junk
// and future values (a clock set back) let them run.
TEST_F(CertificateRoadTest, ThrottleClocksHoldBackOnlyWithinTheirDay) {
    JoinWithUser(W("frank"), W("frank@corp.example"));
    RefuseEnrollment();  // a renewal that runs fails at once; the rows look at whether it ran
    CreateCard();
    const std::string sid = Sid(W("frank"));
    const int64_t now = GetUnixTimeUtc();
    struct Case {
        const char *what;
        const char *clock;  // LastCertRenewalAttemptUtc or LastCertExpiryCheckUtc
        std::string value;
        bool runs;
    } cases[] = {
        {"renewal, empty", "LastCertRenewalAttemptUtc", "", true},
        {"renewal, junk", "LastCertRenewalAttemptUtc", "yesterday", true},
        {"renewal, in the future", "LastCertRenewalAttemptUtc", std::to_string(now + kDay), true},
        {"renewal, 23 hours ago", "LastCertRenewalAttemptUtc", std::to_string(now - 23 * 3600), false},
        {"renewal, 24 hours ago", "LastCertRenewalAttemptUtc", std::to_string(now - 24 * 3600), true},
        {"expiry check, empty", "LastCertExpiryCheckUtc", "", true},
        {"expiry check, junk", "LastCertExpiryCheckUtc", "12:00", true},
        {"expiry check, in the future", "LastCertExpiryCheckUtc", std::to_string(now + 3 * kDay), true},
        {"expiry check, 23 hours ago", "LastCertExpiryCheckUtc", std::to_string(now - 23 * 3600), false},
    };
    // An expired certificate for the renewal rows, one five days from expiry for the expiry-check rows.
    WString expired = SeedCertificate("frank", "frank@corp.example", now - 3600);
    bool nearExpiry = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool renewalRow = std::string(c.clock) == "LastCertRenewalAttemptUtc";
        if (!renewalRow && !nearExpiry) {
            RemoveContainer(expired);
            SeedCertificate("frank", "frank@corp.example", now + 5 * kDay);
            nearExpiry = true;
        }
        SetUserValue(sid, "LastCertRenewalAttemptUtc", renewalRow ? c.value : "");
        SetUserValue(sid, "LastCertExpiryCheckUtc", renewalRow ? "" : c.value);
        ClearLog();
        Outcome o = SignIn("frank");
        if (renewalRow) {
            EXPECT_EQ(Logged("Certificate renewal started. Reason: Expired certificate."), c.runs) << Log();
            EXPECT_EQ(Logged("Renewal attempt is throttled; skipping expired certificate renewal."), !c.runs);
            EXPECT_NE(o.text.find(kUnableToEnroll), std::string::npos) << o.text;
        } else {
            EXPECT_EQ(Logged("Certificate is close to expiration. Considering renewal."), c.runs) << Log();
            EXPECT_EQ(Logged("Skipping certificate expiry check due to throttling"), !c.runs);
            EXPECT_EQ(o.status, "0x00000000") << o.text;
        }
    }
}

// Near expiry: ten days left counts and the certificate is renewed; a little more than ten days does not; a
// renewal that fails is reported and the user signs in with the certificate she has.
TEST_F(CertificateRoadTest, NearExpiryRenewsAndAFailedRenewalStillSignsIn) {
    JoinDomain();
    AllowEnrollment();
    CreateCard();
    const int64_t now = tw::testing::UnixNow();
    struct Case {
        const char *what;
        const WCHAR *name;
        int64_t left;
        bool caIssues;
        bool renewalRuns;
        size_t issued;      // logon certificates the CA has issued after the row
        const char *audit;  // the user's audit lines
    } cases[] = {
        {"ten days left", W("tina"), 10 * kDay, true, true, 1, ""},
        {"ten days and an hour left", W("tom"), 10 * kDay + 3600, true, false, 1, ""},
        {"ten days left, the CA refuses", W("ted"), 10 * kDay, false, true, 1, "CP_ENROLLMENT_FAILED renewal_failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string user = WideToUtf8(c.name);
        const std::string upn = user + "@corp.example";
        AddDomainUser(c.name, Utf8ToWide(upn).c_str());
        LogonTemplate(c.caIssues ? "issue" : "deny");
        WString old = SeedCertificate(user, upn, now + c.left);
        ClearLog();
        Outcome o = SignIn(user);
        EXPECT_EQ(o.status, "0x00000000") << o.text << "\n" << Log();
        EXPECT_EQ(Logged("Certificate renewal started. Reason: Within 10 days of expiration."), c.renewalRuns) << Log();
        EXPECT_EQ(LogonCertificatesIssued(), c.issued);
        EXPECT_EQ(Audits(user), c.audit);
        if (c.renewalRuns && !c.caIssues) {
            EXPECT_TRUE(Logged("Certificate renewal failed (enroll_user_certificate_socks returned"));
        }
        // The user's container now: the renewed one replaced the old one only when the CA issued.
        CContainer *now = GetContainer(Utf8ToWide(upn).c_str());
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(WString(now->GetContainerName()) == old, !(c.renewalRuns && c.caIssues));
    }
}

// The recovery ladder. A session id that names the user's container makes the CSP block fail its check: the tile
// refreshes it, re-enumerates the card, then enrols once for recovery and signs in with the new container. When
// the recovery enrolment fails, the tile stops and says why; and when an enrolment leaves no container for the UPN
// the tile looks for, it stops without another enrolment.
TEST_F(CertificateRoadTest, TheRecoveryLadderEnrolsAtMostOnceAndNamesEachStop) {
    JoinDomain();
    AllowEnrollment();
    CreateCard();
    const int64_t now = tw::testing::UnixNow();

    AddDomainUser(W("rita"), W("rita@corp.example"));
    WString clash = SeedCertificate("rita", "rita@corp.example", now + 365 * kDay);
    Outcome recovered = SignIn("rita", WideToUtf8(clash));
    EXPECT_EQ(recovered.status, "0x00000000") << recovered.text << "\n" << Log();
    for (const char *line : {"CSP pack failed structural validation. Refreshing from container.",
                             "CSP pack still invalid after same-container refresh. Re-enumerating card containers.",
                             "Re-enumeration also failed (CSP pack still fails structural validation). Trying recovery "
                             "enrollment.",
                             "Recovery enrollment succeeded. Re-querying container."})
        EXPECT_TRUE(Logged(line)) << line;
    EXPECT_EQ(Audits("rita"), "CP_ENROLLMENT_COMPLETED recovery\n");
    EXPECT_EQ(EnrollmentRequests(), 1u);
    CContainer *renewed = GetContainer(W("rita@corp.example"));
    ASSERT_NE(renewed, nullptr);
    EXPECT_NE(WString(renewed->GetContainerName()), clash);

    // The same clash, and the CA refuses the recovery: the stop, its audit and the failed enrolment's.
    AddDomainUser(W("rob"), W("rob@corp.example"));
    clash = SeedCertificate("rob", "rob@corp.example", now + 365 * kDay);
    LogonTemplate("deny");
    server_->ClearRequests();
    Outcome stopped = SignIn("rob", WideToUtf8(clash));
    EXPECT_FALSE(stopped.serialized);
    EXPECT_NE(stopped.text.find(kUnableToEnroll), std::string::npos) << stopped.text;
    EXPECT_TRUE(Logged("GetSerialization: logon stopped, re-enrollment required for 'rob'. Reason: CSP pack invalid after "
                       "refresh and re-enumeration, and recovery enrollment did not produce a usable container"));
    EXPECT_EQ(Audits("rob"), "CP_ENROLLMENT_FAILED recovery\nUSER_LOGIN_ERROR reenroll_required\n");
    EXPECT_EQ(EnrollmentRequests(), 1u);

    // A stored UPN the directory and the CA do not know: the enrolment succeeds, but no container carries the UPN
    // the tile asks for. No recovery enrolment follows on that path.
    LogonTemplate("issue");
    AddDomainUser(W("vera"), W("vera@corp.example"));
    SetUserValue(Sid(W("vera")), "UPN", "vera.old@corp.example");
    server_->ClearRequests();
    Outcome none = SignIn("vera");
    EXPECT_FALSE(none.serialized);
    EXPECT_TRUE(Logged("GetSerialization: enrollment reported success but GetContainer('vera.old@corp.example') still "
                       "found no usable container"));
    EXPECT_TRUE(Logged("recovery enrollment is not attempted on this path."));
    EXPECT_TRUE(Logged("Reason: no smart card key container for this user"));
    EXPECT_EQ(Audits("vera"), "CP_ENROLLMENT_COMPLETED initial\nUSER_LOGIN_ERROR reenroll_required\n");
    EXPECT_EQ(EnrollmentRequests(), 1u);
}

// The last checks before packing. A sign-in brings them only CSP information that the earlier checks passed with the
// same block, container and session, so their failures are driven here on a serialization's working state, with the
// card, the operation service and the CA: a block that fails the final structural check, and one whose key does not
// open, each get the one recovery enrolment and go on with its container; a recovery the CA refuses stops with the
// check's reason; a serialization that has had its recovery stops without another.
TEST_F(CertificateRoadTest, TheFinalChecksRecoverOnceAndNameTheirStops) {
    JoinDomain();
    AllowEnrollment();
    CreateCard();
    const int64_t now = tw::testing::UnixNow();
    struct State : CertLogonState {
        ~State() { CContainer::FreeCSPInfo(cspInfo); }
    };
    // The working state as the road has it for the user: names, SID, session, and the container for the UPN.
    auto prepare = [&](State &state, const WCHAR *name, const WString &sessionId) {
        const WString upn = WString(name) + W("@corp.example");
        AddDomainUser(name, upn.c_str());
        state.userName = state.accountName = name;
        state.sid = Utf8ToWide(Sid(name));
        state.upn = upn;
        state.sessionId = sessionId;
    };
    // The same with a certificate on a new container whose name is also the session id, which makes its block fail
    // the structural check.
    auto prepareClash = [&](State &state, const WCHAR *name) {
        prepare(state, name, WString());
        const std::string user = WideToUtf8(name);
        state.sessionId = SeedCertificate(user, user + "@corp.example", now + 365 * kDay);
        state.container = GetContainer(state.upn.c_str());
        ASSERT_NE(state.container, nullptr);
        state.cspInfo = state.container->GetCSPInfo();
    };
    const std::string kFinalStructure = "CSP pack failed final structural validation. Trying recovery enrollment.";
    const std::string kFinalKey = "Preflight key-open failed right before serialization. Trying recovery enrollment.";

    // A session id that names the container makes its block fail the structural check: the recovery enrolment gives
    // a new container whose block passes and whose key opens.
    {
        State state;
        prepareClash(state, W("tina"));
        if (HasFatalFailure()) return;
        EXPECT_EQ(FinalCspChecks(state), WString());
        EXPECT_TRUE(Logged(kFinalStructure));
        EXPECT_FALSE(Logged(kFinalKey));
        EXPECT_TRUE(state.recoveryAttempted);
        ASSERT_NE(state.container, nullptr);
        EXPECT_NE(WString(state.container->GetContainerName()), state.sessionId);
        EXPECT_TRUE(IsCspInfoValid(state));
        EXPECT_TRUE(CanOpenCspUserKey(state.cspInfo, state.sid.c_str(), state.accountName.c_str()));
        EXPECT_EQ(Audits("tina"), "CP_ENROLLMENT_COMPLETED recovery\n");
        EXPECT_EQ(EnrollmentRequests(), 1u);
    }

    // A block that names the signature key of a container that holds only the exchange key: sound, but its key does
    // not open. The recovery enrolment's container does.
    ClearLog();
    server_->ClearRequests();
    {
        State state;
        prepare(state, W("theo"), W("session-theo"));
        std::string der;
        const WString name = SeedCertificate(
            [] {
                twca::CertSpec s;
                s.common_name = "theo";
                s.upn = "theo@corp.example";
                s.not_after = tw::testing::UnixNow() + 365 * kDay;
                return s;
            }(),
            &der);
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                           DWORD(der.size()));
        std::unique_ptr<CContainer> signatureKey(new CContainer(tw::testing::kReader0, W("Virtual Smart Card"),
                                                                SMARTCARD_PROVIDER_NAME, name.c_str(), AT_SIGNATURE, 0, cert));
        state.container = signatureKey.get();
        state.cspInfo = state.container->GetCSPInfo();
        ASSERT_TRUE(IsCspInfoValid(state));
        EXPECT_EQ(FinalCspChecks(state), WString());
        EXPECT_FALSE(Logged(kFinalStructure));
        EXPECT_TRUE(Logged(kFinalKey));
        EXPECT_NE(state.container, signatureKey.get());
        EXPECT_TRUE(CanOpenCspUserKey(state.cspInfo, state.sid.c_str(), state.accountName.c_str()));
        EXPECT_EQ(Audits("theo"), "CP_ENROLLMENT_COMPLETED recovery\n");
        EXPECT_EQ(EnrollmentRequests(), 1u);

        // The same serialization meets a key that does not open again: it has had its recovery.
        CContainer::FreeCSPInfo(state.cspInfo);
        state.container = signatureKey.get();
        state.cspInfo = state.container->GetCSPInfo();
        EXPECT_EQ(FinalCspChecks(state),
                  W("private key could not be opened right before serialization and recovery enrollment did not help"));
        EXPECT_TRUE(Logged("Recovery enrollment already attempted for this serialization; skipping."));
        EXPECT_EQ(EnrollmentRequests(), 1u);
    }

    // The CA refuses the recovery: the structural check's reason.
    ClearLog();
    server_->ClearRequests();
    LogonTemplate("deny");
    {
        State state;
        prepareClash(state, W("ugo"));
        if (HasFatalFailure()) return;
        EXPECT_EQ(FinalCspChecks(state), W("CSP pack failed final structural validation and recovery enrollment did not help"));
        EXPECT_TRUE(Logged(kFinalStructure));
        EXPECT_EQ(Audits("ugo"), "CP_ENROLLMENT_FAILED recovery\n");
        EXPECT_EQ(EnrollmentRequests(), 1u);
        EXPECT_EQ(state.cspInfo, nullptr);
    }
}

// Validity is taken on the machine's clock: a certificate not valid yet counts as not valid (the renewal road),
// and moved into its period it signs in.
TEST_F(CertificateRoadTest, ValidityFollowsTheMachineClock) {
    JoinWithUser(W("frank"), W("frank@corp.example"));
    RefuseEnrollment();
    CreateCard();
    const int64_t now = tw::testing::UnixNow();
    twca::CertSpec s;
    s.common_name = "frank";
    s.upn = "frank@corp.example";
    s.not_before = now + 3600;
    s.not_after = now + 3 * 3600;
    SeedCertificate(s);
    Outcome early = SignIn("frank");
    EXPECT_FALSE(early.serialized);
    EXPECT_TRUE(Logged("Certificate is not yet valid"));
    EXPECT_TRUE(Logged("Certificate is expired. Considering renewal."));

    SetClock(2 * 3600);
    Outcome inside = SignIn("frank");
    EXPECT_EQ(inside.status, "0x00000000") << inside.text << "\n" << Log();

    SetClock(4 * 3600);
    ClearLog();
    Outcome late = SignIn("frank");
    EXPECT_FALSE(late.serialized);
    EXPECT_TRUE(Logged("Certificate has expired"));
}

// Every UPN in the certificate's alternative name goes into the trace; a directory name does not. The first UPN is
// the user's, and the domain maps it.
TEST_F(CertificateRoadTest, TheAlternativeNamesAreLogged) {
    JoinWithUser(W("frank"), W("frank@corp.example"));
    CreateCard();
    twca::CertSpec s;
    s.common_name = "frank";
    s.not_after = tw::testing::UnixNow() + 365 * kDay;
    s.extensions.push_back({"2.5.29.17", false,
                            SubjectAltName(UpnOtherName("frank@corp.example") + DirectoryName("Frank In The Directory") +
                                           UpnOtherName("frank.second@corp.example"))});
    SeedCertificate(s);
    Outcome o = SignIn("frank");
    EXPECT_EQ(o.status, "0x00000000") << o.text << "\n" << Log();
    const std::string log = Log();
    size_t first = log.find("SAN UPN: frank@corp.example"), second = log.find("SAN UPN: frank.second@corp.example");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(log.find("Frank In The Directory"), std::string::npos);
}

}  // namespace
