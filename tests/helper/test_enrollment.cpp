// The logon certificate's enrolment as the enrolment account against the enterprise CA stand-in: the agent
// certificate enrolled when missing, the user's key on the TPM virtual smart card, reuse of the user's container, the
// clean-up of the user's other containers only after an issued certificate, and the CA's other answers.
#include <windows.h>
#include <certenroll.h>
#include <wincrypt.h>
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CContainerHolderFactory.h"
#include "CertificateEnrollment.h"
#include "card_fixture.h"
#include "child_process.h"
#include "enterprise_ca.h"
#include "settings_store.h"

namespace {

using namespace tw::testing;
namespace ca = twca::enterprise;

class EnrollmentTest : public CardMachineTest {
protected:
    void SetUp() override {
        CardMachineTest::SetUp();
        ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example.com"), nullptr, nullptr), 0u);
        ASSERT_EQ(PalAddAccount(W("CORP"), W("svc-enroll"), W("Pw-enroll1"), nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(W("CORP"), W("alice"), W("Pw-alice1"), W("alice@corp.example.com"), nullptr, 0), 0u);
        card_ = CreateCard();
        std::string error;
        ASSERT_TRUE(ca::CreateEnterpriseCa(root(), LibPath("EnterpriseCA.so"), &error)) << error;
    }

    // One EnrollUser call as the operation service makes it: COM initialised, EnrollUser uninitialises.
    HRESULT Enroll(LPCWSTR user) {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        return EnrollUser(user);
    }

    std::vector<ca::RequestRecord> Requests() { return ca::ReadRequests(root()); }
    void Set(const char *templ, const char *disposition) {
        std::string error;
        ASSERT_TRUE(ca::SetTemplate(root(), templ, disposition, 0, &error)) << error;
    }
    std::string CardCertificate(const WString &container) {
        DWORD cb = 0;
        if (PalGetSmartCardCertificate(card_.c_str(), container.c_str(), AT_SIGNATURE, nullptr, &cb) != ERROR_SUCCESS)
            return std::string();
        std::string der(cb, '\0');
        PalGetSmartCardCertificate(card_.c_str(), container.c_str(), AT_SIGNATURE, reinterpret_cast<BYTE *>(der.data()),
                                   &cb);
        return der;
    }
    // A container of alice's from an earlier enrolment, with a certificate that ends in the given days.
    WString OlderContainer(int64_t days) {
        return AddContainer({{AT_SIGNATURE, SelfSignedWithSan("otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@corp.example.com",
                                                              UnixNow() + days * 86400, "alice")}});
    }

    WString card_;
    ScopedEnv account_{"PAL_ACCOUNT", "CORP\\svc-enroll"};
};

TEST_F(EnrollmentTest, EnrolsTheAgentFirstThenTheUsersCertificateOnANewCardContainer) {
    HRESULT hr = Enroll(W("alice"));
    ASSERT_EQ(hr, S_OK) << Log();

    // Both template settings are empty: the defaults, agent template first.
    EXPECT_TRUE(Logged("Enrollment Template: 'KelvaroIdentityEnrollment' Client Template: 'KelvaroSentrel'"));
    EXPECT_TRUE(Logged("Certificate request for user : CORP\\alice"));
    EXPECT_TRUE(Logged("EA certificate not found (hr=0x80092004). Start enrollment of EA template "
                       "'KelvaroIdentityEnrollment'."));
    EXPECT_TRUE(Logged("EnrollUser: no reusable container for 'alice'; creating a new key container."));
    EXPECT_TRUE(Logged("EnrollUser: CA disposition=Issued (0x1)"));
    EXPECT_TRUE(Logged("EnrollUser: returning hr=0x00000000 (OK)"));
    EXPECT_FALSE(Logged(kCardPin));

    std::vector<ca::RequestRecord> requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, "pkcs10");
    EXPECT_EQ(requests[1].type, "cmc");
    EXPECT_EQ(requests[1].requester, "CORP\\alice");
    EXPECT_EQ(requests[1].caller, "CORP\\svc-enroll");

    std::vector<WString> containers = Containers(card_);
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_EQ(Narrow(containers[0]).rfind("tp-", 0), 0u);
    std::string der = CardCertificate(containers[0]);
    ASSERT_FALSE(der.empty());
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                       DWORD(der.size()));
    ASSERT_NE(cert, nullptr);
    WCHAR upn[256] = {};
    CertGetNameStringW(cert, CERT_NAME_UPN_TYPE, 0, nullptr, upn, 256);
    EXPECT_EQ(Narrow(upn), "alice@corp.example.com");
    CertFreeCertificateContext(cert);

    // The sign-in side picks the new container for the user.
    ASSERT_EQ(PalSetSession(2, W("alice"), WTSActive, 0), 0u);
    CContainer *selected = GetContainer(W("alice@corp.example.com"));
    ASSERT_NE(selected, nullptr) << Log();
    EXPECT_EQ(WString(selected->GetContainerName()), containers[0]);

    // A second enrolment finds the agent certificate and reuses the container.
    ClearLog();
    ASSERT_EQ(Enroll(W("alice")), S_OK) << Log();
    EXPECT_FALSE(Logged("EA certificate not found"));
    EXPECT_TRUE(Logged("Reusing existing container for enrollment: " + Narrow(containers[0])));
    EXPECT_EQ(Requests().size(), 3u);
    EXPECT_EQ(Containers(card_), containers);
}

TEST_F(EnrollmentTest, TheUsersOtherContainersGoOnlyAfterAnIssuedCertificate) {
    WString older = OlderContainer(5);
    WString newest = OlderContainer(30);
    WString bare = AddContainer({{AT_SIGNATURE, ""}});

    // The CA keeps the request: Enroll accepted it, so the result is success, but nothing is removed.
    Set(ca::kLogonTemplate, "pending");
    ASSERT_EQ(Enroll(W("alice")), S_OK) << Log();
    EXPECT_TRUE(Logged("Reusing existing container for enrollment: " + Narrow(newest)));
    EXPECT_TRUE(Logged("EnrollUser: CA disposition=Pending (0x2)"));
    EXPECT_EQ(Containers(card_), (std::vector<WString>{older, newest, bare}));
    EXPECT_FALSE(Logged("Enrollment cleanup: removed container"));

    // Issued: the reused container holds the new certificate and the user's older one goes.
    Set(ca::kLogonTemplate, "issue");
    ClearLog();
    ASSERT_EQ(Enroll(W("alice")), S_OK) << Log();
    EXPECT_EQ(Containers(card_), (std::vector<WString>{newest, bare}));
    EXPECT_FALSE(CardCertificate(newest).empty());
    EXPECT_TRUE(Logged("Enrollment cleanup: removed container. Provider=Microsoft Base Smart Card Crypto Provider "
                       "Container=" + Narrow(older)));
}

TEST_F(EnrollmentTest, RefusalsOfTheCaAreTracedAndReturned) {
    ASSERT_EQ(Enroll(W("alice")), S_OK) << Log();  // the agent certificate and a first container
    std::vector<WString> before = Containers(card_);
    struct Case {
        const char *what;
        const char *disposition;
        bool reachable;
        HRESULT want;
        const char *traced;
    } cases[] = {
        {"denied", "deny", true, CERTSRV_E_TEMPLATE_DENIED, "EnrollUser: CA disposition=Denied (0x100)"},
        {"CA down", "issue", false, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE),
         "EnrollUser: CA disposition=Error (0x10)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        Set(ca::kLogonTemplate, c.disposition);
        std::string error;
        ASSERT_TRUE(ca::SetReachable(root(), c.reachable, &error)) << error;
        HRESULT hr = Enroll(W("alice"));
        EXPECT_EQ(hr, c.want);
        EXPECT_TRUE(Logged(c.traced)) << Log();
        char line[64];
        snprintf(line, sizeof line, "Error in Enroll: 0x%08X", unsigned(c.want));
        EXPECT_TRUE(Logged(line));
        snprintf(line, sizeof line, "EnrollUser: returning hr=0x%08X (FAIL)", unsigned(c.want));
        EXPECT_TRUE(Logged(line));
        EXPECT_EQ(Containers(card_), before);
        ASSERT_TRUE(ca::SetReachable(root(), true, &error)) << error;
    }
}

TEST_F(EnrollmentTest, ARequesterNameThatDoesNotFitIsRefusedBeforeAnyObjectIsMade) {
    // "CORP\" plus the user: 254 characters fit, 255 do not.
    WString user(250, W('a'));
    ASSERT_EQ(Enroll(user.c_str()), E_INVALIDARG);
    EXPECT_TRUE(Logged("EnrollUser: user name is too long."));
    EXPECT_FALSE(Logged("EnrollUser: returning"));
    EXPECT_TRUE(Requests().empty());
    CoUninitialize();  // the early return leaves COM to the caller

    // Other templates from the settings are used as they stand.
    SetSettingValue("CertificateTemplateClient", "OtherLogon");
    SetSettingValue("CertificateTemplateEnrollment", "OtherAgent");
    ClearLog();
    EXPECT_NE(Enroll(W("alice")), S_OK);
    EXPECT_TRUE(Logged("Enrollment Template: 'OtherAgent' Client Template: 'OtherLogon'"));
    EXPECT_TRUE(Logged("EnrollUser: initializing request from client template 'OtherLogon'"));
    EXPECT_TRUE(Logged("EnrollUser: returning hr=0x"));
}

}  // namespace
