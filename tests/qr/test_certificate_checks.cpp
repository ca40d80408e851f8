// The checks before a certificate logon: validity, nearness to expiry, the key on the card, the once-a-day
// clocks, the subject alternative names in the trace, and the one recovery enrolment of a serialization.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include "../helper/card_fixture.h"
#include "CContainer.h"
#include "CertificateChecks.h"
#include "CspContainers.h"
#include "Diagnostics.h"
#include "san_der.h"
#include "settings_store.h"

namespace {

using tw::testing::CardMachineTest;
using qrtest::DirectoryName;
using qrtest::Tlv;
using qrtest::UpnOtherName;

constexpr char kSid[] = "S-1-5-21-1000-2000-3000-1104";

class CertificateChecksTest : public CardMachineTest {
protected:
    // The clock value as the tile stores it; "(missing)" when absent.
    static std::string Clock(const char *name) {
        LPWSTR v = nullptr;
        if (FAILED(GetUserValue(kSid, Utf8ToWide(name).c_str(), &v)) || !v) return "(missing)";
        std::string text = WideToUtf8(v);
        CoTaskMemFree(v);
        return text;
    }
    // A container object over a card container, as GetContainer gives one.
    CContainer *Container(const WString &name, const std::string &der, DWORD spec = AT_KEYEXCHANGE) {
        PCCERT_CONTEXT cert = der.empty() ? nullptr : Context(der);
        return new CContainer(tw::testing::kReader0, W("Virtual Smart Card"), SMARTCARD_PROVIDER_NAME, name.c_str(), spec, 0,
                              cert);
    }
};

struct ClockCase {
    const char *name;
    bool set;
    std::string value;
    bool due;
};

// A stored time decides only when it holds a number in the past; the boundary is the full 24 hours.
TEST_F(CertificateChecksTest, ThrottleClocks) {
    const LONGLONG now = GetUnixTimeUtc();
    const std::vector<ClockCase> cases = {
        {"missing", false, "", true},
        {"empty", true, "", true},
        {"junk", true, "not-a-time", true},
        {"out of range", true, "99999999999999999999999", true},
        {"23 hours ago", true, std::to_string(now - 23 * 3600), false},
        {"24 hours ago", true, std::to_string(now - 24 * 3600), true},
        {"leading number", true, std::to_string(now - 60) + "junk", false},
        {"an hour in the future", true, std::to_string(now + 3600), true},
    };
    int n = 0;
    for (const ClockCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sid = "S-1-5-21-1000-2000-3000-" + std::to_string(2000 + n++);
        if (c.set) {
            SetUserValue(sid, "LastCertExpiryCheckUtc", c.value);
            SetUserValue(sid, "LastCertRenewalAttemptUtc", c.value);
        }
        EXPECT_EQ(ShouldCheckCertificateExpiry(sid, 24), c.due);
        EXPECT_EQ(ShouldAttemptCertificateRenewal(sid, 24), c.due);
    }
    // The 24 hours run on the settable clock: 23 hours later the check is still held back, 24 hours later due.
    RecordCertificateExpiryCheck(kSid);
    RecordCertificateRenewalAttempt(kSid);
    EXPECT_NEAR(std::stoll(Clock("LastCertExpiryCheckUtc")), GetUnixTimeUtc(), 2);
    EXPECT_FALSE(ShouldCheckCertificateExpiry(kSid, 24));
    EXPECT_TRUE(Logged("Skipping certificate expiry check due to throttling (last check was "));
    PalSetClockOffsetMs(23LL * 3600 * 1000);
    EXPECT_FALSE(ShouldAttemptCertificateRenewal(kSid, 24));
    EXPECT_TRUE(Logged("Skipping certificate renewal attempt due to throttling (last attempt was 828"));
    PalSetClockOffsetMs(24LL * 3600 * 1000);
    EXPECT_TRUE(ShouldAttemptCertificateRenewal(kSid, 24));
    EXPECT_TRUE(ShouldCheckCertificateExpiry(kSid, 24));
    PalSetClockOffsetMs(0);
}

// Ten days left counts as close; ten days and a little more does not; an expired one is close and invalid.
TEST_F(CertificateChecksTest, ValidityAndNearExpiry) {
    // The clock is held: the checks see the same "now" the certificates were made against, however long that took.
    PalHoldClock(TRUE);
    const int64_t now = _time64(nullptr);
    struct Case {
        const char *name;
        int64_t notAfter;
        bool valid, close;
    } cases[] = {
        {"a year left", now + 365 * 86400, true, false},
        {"ten days and two seconds left", now + 10 * 86400 + 2, true, false},
        {"just under ten days left", now + 10 * 86400 - 1, true, true},
        {"expired a minute ago", now - 60, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PCCERT_CONTEXT cert = Context(UserCertificate("Alice", "alice@corp.example", c.notAfter));
        ASSERT_NE(cert, nullptr);
        CContainer container(tw::testing::kReader0, W("card"), SMARTCARD_PROVIDER_NAME, W("tp-x"), AT_KEYEXCHANGE, 0,
                             CertDuplicateCertificateContext(cert));
        EXPECT_EQ(IsCertificateValidFromContainer(&container), c.valid);
        EXPECT_EQ(IsContainerCertificateCloseToExpiration(&container, 10), c.close);
        CertFreeCertificateContext(cert);
    }
    EXPECT_TRUE(Logged("IsCertificateCloseToExpiration: Certificate already expired."));
    EXPECT_TRUE(Logged("Certificate has expired"));
    EXPECT_TRUE(Logged("IsCertificateCloseToExpiration: Certificate is within threshold (10 days) of expiration."));
    EXPECT_TRUE(Logged("Certificate validation successful (container cache)"));
    EXPECT_TRUE(Logged("Certificate subject: Alice"));
    EXPECT_TRUE(Logged("Certificate issuer: Tarnwick Test Root"));

    // Not yet valid: the settable clock an hour before a certificate's NotBefore.
    twca::CertSpec s;
    s.common_name = "Later";
    s.not_before = now + 3600;
    s.not_after = now + 7200;
    twca::Issued later;
    ASSERT_TRUE(twca::IssueCertificate(s, &root_, &later, &error_)) << error_;
    CContainer future(tw::testing::kReader0, W("card"), SMARTCARD_PROVIDER_NAME, W("tp-y"), AT_KEYEXCHANGE, 0, Context(later.der));
    EXPECT_FALSE(IsCertificateValidFromContainer(&future));
    EXPECT_TRUE(Logged("Certificate is not yet valid"));
    // Moved into its period it is valid, and past NotAfter it is not.
    PalSetClockOffsetMs(5400LL * 1000);
    EXPECT_TRUE(IsCertificateValidFromContainer(&future));
    PalSetClockOffsetMs(7300LL * 1000);
    EXPECT_FALSE(IsCertificateValidFromContainer(&future));
    PalSetClockOffsetMs(0);

    EXPECT_FALSE(IsCertificateValidFromContainer(nullptr));
    EXPECT_FALSE(IsContainerCertificateCloseToExpiration(nullptr, 10));
    EXPECT_FALSE(IsCertificateContextCloseToExpiration(nullptr, 10));
}

// Every UPN other-name is logged, e-mail and DNS names too; a directory name is passed over.
TEST_F(CertificateChecksTest, SubjectAltNamesInTheTrace) {
    twca::CertSpec s;
    s.common_name = "Two Names";
    const std::string san = Tlv(0x30, UpnOtherName("first@corp.example") + DirectoryName("Directory Person") +
                                          UpnOtherName("second@corp.example") + Tlv(0x81, "mail@corp.example") +
                                          Tlv(0x82, "host.corp.example"));
    s.extensions.push_back({"2.5.29.17", false, san});
    twca::Issued cert;
    ASSERT_TRUE(twca::IssueCertificate(s, &root_, &cert, &error_)) << error_;
    PCCERT_CONTEXT ctx = Context(cert.der);
    ASSERT_NE(ctx, nullptr);
    LogCertificateSubjectAltNames(ctx);
    CertFreeCertificateContext(ctx);
    const std::string log = Log();
    size_t first = log.find("SAN UPN: first@corp.example"), second = log.find("SAN UPN: second@corp.example");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_TRUE(Logged("SAN Email: mail@corp.example"));
    EXPECT_TRUE(Logged("SAN DNS: host.corp.example"));
    EXPECT_FALSE(Logged("Directory Person"));

    ctx = Context(UserCertificate("No San", "", tw::testing::UnixNow() + 86400));
    LogCertificateSubjectAltNames(ctx);
    CertFreeCertificateContext(ctx);
    EXPECT_TRUE(Logged("No Subject Alternative Name extension found"));
    LogCertificateSubjectAltNames(nullptr);
    EXPECT_TRUE(Logged("Invalid certificate context for SAN logging"));
}

// The key on the card opens and its certificate reads back; a container the card does not know falls back to the
// card's default container with its own line.
TEST_F(CertificateChecksTest, CardKeyAndCertificate) {
    CreateCard();
    const std::string der = UserCertificate("Alice", "alice@corp.example", tw::testing::UnixNow() + 30 * 86400);
    const WString name = AddContainer({{AT_KEYEXCHANGE, der}});
    ForgetPins();
    std::unique_ptr<CContainer> container(Container(name, der));
    PKERB_SMARTCARD_CSP_INFO info = container->GetCSPInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(CanOpenCspUserKey(info, W(""), W("alice")));
    EXPECT_TRUE(IsCertificateValid(info, W(""), W("alice")));
    EXPECT_TRUE(Logged("Certificate validation successful"));
    EXPECT_FALSE(IsCertificateCloseToExpiration(info, 10, W(""), W("alice")));
    EXPECT_TRUE(IsCertificateCloseToExpiration(info, 31, W(""), W("alice")));
    CContainer::FreeCSPInfo(info);

    // The signature key is not there: the key and certificate steps fail with their lines.
    std::unique_ptr<CContainer> signature(Container(name, der, AT_SIGNATURE));
    info = signature->GetCSPInfo();
    EXPECT_FALSE(CanOpenCspUserKey(info, W(""), W("alice")));
    EXPECT_TRUE(Logged("CanOpenCspUserKey: CryptGetUserKey failed. Provider='Microsoft Base Smart Card Crypto Provider'"));
    EXPECT_FALSE(IsCertificateValid(info, W(""), W("alice")));
    EXPECT_TRUE(Logged("IsCertificateValid: Failed to get user key."));
    CContainer::FreeCSPInfo(info);

    std::unique_ptr<CContainer> unknown(Container(W("tp-not-on-the-card"), der));
    info = unknown->GetCSPInfo();
    CanOpenCspUserKey(info, W(""), W("alice"));
    EXPECT_TRUE(Logged("AcquireUserCspContext: container acquire failed. Provider='Microsoft Base Smart Card Crypto Provider' "
                       "Container='tp-not-on-the-card'"));
    EXPECT_TRUE(Logged("AcquireUserCspContext: PIV fallback used") || Logged("AcquireUserCspContext: PIV fallback failed"));
    CContainer::FreeCSPInfo(info);

    EXPECT_FALSE(CanOpenCspUserKey(nullptr, W(""), W("alice")));
    EXPECT_FALSE(IsCertificateValid(nullptr, W(""), W("alice")));
    EXPECT_TRUE(Logged("CSP Info is NULL"));
    HCRYPTPROV prov = 1;
    EXPECT_FALSE(AcquireUserCspContext(W("tp-x"), nullptr, &prov, W(""), W("alice")));
    EXPECT_EQ(prov, 0u);
    EXPECT_TRUE(Logged("AcquireUserCspContext: no provider name in CSP info for container 'tp-x'"));
}

// One recovery enrolment a serialization: without a session it frees the CSP information and enrols nothing;
// a second call only logs.
TEST_F(CertificateChecksTest, RecoveryEnrollmentRunsOnce) {
    const std::string der = UserCertificate("Alice", "alice@corp.example", tw::testing::UnixNow() + 86400);
    std::unique_ptr<CContainer> container(Container(W("tp-x"), der));
    CertLogonState state;
    state.userName = W("alice");
    state.accountName = W("alice");
    state.upn = W("alice@corp.example");
    state.cspInfo = container->GetCSPInfo();
    EXPECT_FALSE(TryRecoveryEnrollment(state));
    EXPECT_EQ(state.cspInfo, nullptr);
    EXPECT_TRUE(state.recoveryAttempted);
    EXPECT_TRUE(Logged("SessionId is empty. Recovery enrollment cannot be attempted."));
    state.sessionId = W("SESSION-1");
    EXPECT_FALSE(TryRecoveryEnrollment(state));
    EXPECT_TRUE(Logged("Recovery enrollment already attempted for this serialization; skipping."));
    EXPECT_FALSE(Logged("CP_ENROLLMENT"));
}

TEST(PrintableText, Table) {
    EXPECT_TRUE(IsPrintableChar(W(' ')));
    EXPECT_FALSE(IsPrintableChar(31));
    EXPECT_FALSE(IsPrintableChar(127));
    EXPECT_TRUE(IsPrintableChar(0x00E9));
    const WCHAR good[] = W("tp-1");
    EXPECT_TRUE(IsPrintableTerminatedString(good, sizeof good));
    EXPECT_FALSE(IsPrintableTerminatedString(good, 8));  // no terminator inside
    const WCHAR bad[] = {W('a'), 7, 0};
    EXPECT_FALSE(IsPrintableTerminatedString(bad, sizeof bad));
    EXPECT_FALSE(IsPrintableTerminatedString(nullptr, 8));
}

}  // namespace
