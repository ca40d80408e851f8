// The logon certificate's enrolment as the enrolment account against the enterprise CA stand-in: the agent
// certificate enrolled when missing (and what happens when the CA does not issue it, or the account's certificate has
// no usages), the user's key on the TPM virtual smart card, reuse of the user's container, the clean-up of the user's
// other containers only after an issued certificate, and the CA's other answers.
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
#include "twca.h"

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
        // EnrollUser uninitialises COM itself, so each call initialises it here first and every
        // Enroll stays balanced.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        return EnrollUser(user);
    }

    // The CA writes down every request it receives, in order, so the tests can count them and
    // check their type, template, requester and caller.
    std::vector<ca::RequestRecord> Requests() { return ca::ReadRequests(root()); }
    // Sets how the CA answers one template: "issue", "pending" or "deny".
    void Set(const char *templ, const char *disposition) {
        std::string error;
        ASSERT_TRUE(ca::SetTemplate(root(), templ, disposition, 0, &error)) << error;
    }
    std::string CardCertificate(const WString &container) {
        // The first call asks only for the size; an error then means no certificate, and the
        // result is an empty string.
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
        // The certificate names alice's UPN as an other name, so the enrolment search counts it as
        // hers; a negative days value gives one that has already expired.
        return AddContainer({{AT_SIGNATURE, SelfSignedWithSan("otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@corp.example.com",
                                                              UnixNow() + days * 86400, "alice")}});
    }

    WString card_;
    // Every enrolment runs as the enrolment account, which the CA records as the caller.
    ScopedEnv account_{"PAL_ACCOUNT", "CORP\\svc-enroll"};
};

// The first enrolment sends two requests: the agent's PKCS#10 and then alice's CMC request, signed
// on her behalf.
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
    // The card PIN must never appear in the log.
    EXPECT_FALSE(Logged(kCardPin));

    std::vector<ca::RequestRecord> requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, "pkcs10");
    EXPECT_EQ(requests[1].type, "cmc");
    EXPECT_EQ(requests[1].requester, "CORP\\alice");
    EXPECT_EQ(requests[1].caller, "CORP\\svc-enroll");

    std::vector<WString> containers = Containers(card_);
    ASSERT_EQ(containers.size(), 1u);
    // rfind from position 0 succeeds only at the start, so this checks that the name begins with
    // "tp-".
    EXPECT_EQ(Narrow(containers[0]).rfind("tp-", 0), 0u);
    std::string der = CardCertificate(containers[0]);
    ASSERT_FALSE(der.empty());
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                       DWORD(der.size()));
    ASSERT_NE(cert, nullptr);
    WCHAR upn[256] = {};
    // The UPN is read from the issued certificate, to show the request carried alice's principal.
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
    // The agent certificate is already present, so the second enrolment sends only the user's
    // request: three in all.
    EXPECT_EQ(Requests().size(), 3u);
    EXPECT_EQ(Containers(card_), containers);
}

TEST_F(EnrollmentTest, TheUsersOtherContainersGoOnlyAfterAnIssuedCertificate) {
    // Containers expiring in +5 and +30 days, plus one with no certificate; the +30 one is reused
    // because it ends latest.
    WString older = OlderContainer(5);
    WString newest = OlderContainer(30);
    WString bare = AddContainer({{AT_SIGNATURE, ""}});

    // The CA keeps the request: Enroll accepted it, so the result is success, but nothing is removed.
    Set(ca::kLogonTemplate, "pending");
    ASSERT_EQ(Enroll(W("alice")), S_OK) << Log();
    EXPECT_TRUE(Logged("Reusing existing container for enrollment: " + Narrow(newest)));
    EXPECT_TRUE(Logged("EnrollUser: CA disposition=Pending (0x2)"));
    // A pending request counts as success, yet removes nothing: the clean-up waits for an issued
    // certificate.
    EXPECT_EQ(Containers(card_), (std::vector<WString>{older, newest, bare}));
    EXPECT_FALSE(Logged("Enrollment cleanup: removed container"));

    // Issued: the reused container holds the new certificate and the user's older one goes.
    Set(ca::kLogonTemplate, "issue");
    ClearLog();
    ASSERT_EQ(Enroll(W("alice")), S_OK) << Log();
    // Once a certificate is issued, the reused container holds it and older goes; bare stays
    // because it has no certificate to match.
    EXPECT_EQ(Containers(card_), (std::vector<WString>{newest, bare}));
    EXPECT_FALSE(CardCertificate(newest).empty());
    EXPECT_TRUE(Logged("Enrollment cleanup: removed container. Provider=Microsoft Base Smart Card Crypto Provider "
                       "Container=" + Narrow(older)));
}

TEST_F(EnrollmentTest, RefusalsOfTheCaAreTracedAndReturned) {
    // The first enrolment installs the agent certificate, so the cases below reach only the user's
    // request.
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
        // The 64-byte buffer holds the longest formatted line with room to spare.
        snprintf(line, sizeof line, "Error in Enroll: 0x%08X", unsigned(c.want));
        EXPECT_TRUE(Logged(line));
        snprintf(line, sizeof line, "EnrollUser: returning hr=0x%08X (FAIL)", unsigned(c.want));
        EXPECT_TRUE(Logged(line));
        EXPECT_EQ(Containers(card_), before);
        // The CA is made reachable again, so the next case starts from the same state.
        ASSERT_TRUE(ca::SetReachable(root(), true, &error)) << error;
    }
}

// When the agent certificate is not issued, the user's request is never sent and no certificate is
// stored.
TEST_F(EnrollmentTest, AnAgentCertificateTheCaDoesNotIssueEndsTheEnrolment) {
    struct Case {
        const char *what;
        const char *disposition;
        HRESULT want;
        std::vector<std::string> traced;
    } cases[] = {
        {"pending",
         "pending",
         E_FAIL,
         {"checkEnrollStatus: request is pending (treated as failure): ", "Error in checkEnrollStatus: 0x80004005",
          "Error in enrollCertByTemplate: 0x80004005"}},
        {"denied",
         "deny",
         CERTSRV_E_TEMPLATE_DENIED,
         {"Certificate enrollment failed for template 'KelvaroIdentityEnrollment'. Verify CA certificate validity and "
          "AD PKI configuration (certutil -dcinfo).",
          "enrollCertByTemplate: CA disposition=Denied (0x100)", "Error in Enroll: 0x80094012",
          "Error in enrollCertByTemplate: 0x80094012"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        Set(ca::kAgentTemplate, c.disposition);
        // Counted before the call, so the check after it sees exactly one new request.
        size_t before = Requests().size();
        HRESULT hr = Enroll(W("alice"));
        EXPECT_EQ(hr, c.want);
        for (const std::string &line : c.traced) EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
        char line[64];
        snprintf(line, sizeof line, "EnrollUser: returning hr=0x%08X (FAIL)", unsigned(c.want));
        EXPECT_TRUE(Logged(line));
        // No second search, and no user request: only the agent's went to the CA.
        EXPECT_FALSE(Logged("start finding EA template again."));
        std::vector<ca::RequestRecord> requests = Requests();
        // The only new request is for the agent template; no search for the agent certificate is
        // made again.
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().template_name, ca::kAgentTemplate);
        // The personal store is still empty, so no agent certificate was installed.
        HCERTSTORE my = CertOpenSystemStoreW(0, W("MY"));
        EXPECT_EQ(CertEnumCertificatesInStore(my, nullptr), nullptr);
        CertCloseStore(my, 0);
    }
}

TEST_F(EnrollmentTest, ACertificateWithoutUsagesIsTakenAsTheAgentCertificate) {
    // The enrolment account holds a certificate of the CA with a key but no usage list: good for all uses.
    HCRYPTPROV prov = 0;
    // A key set of its own in the enhanced provider holds the agent's key, apart from the card.
    ASSERT_TRUE(CryptAcquireContextW(&prov, W("agent-no-usage"), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags give the key length, here 2048 bits.
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 2048u << 16, &key));
    CryptDestroyKey(key);
    DWORD cb = 0;
    // Each export and encoding call is made twice, first for the size and then for the data.
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &cb));
    std::vector<BYTE> info(cb);
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING,
                                         reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data()), &cb));
    CryptReleaseContext(prov, 0);
    DWORD cbSpki = 0;
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info.data(), nullptr, &cbSpki));
    std::string spki(cbSpki, '\0');
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info.data(),
                                  reinterpret_cast<BYTE *>(spki.data()), &cbSpki));
    spki.resize(cbSpki);
    twca::Issued issuer, agent;
    std::string error;
    ASSERT_TRUE(ca::ReadCa(root(), &issuer.der, &issuer.key_pem, &error)) << error;
    twca::CertSpec spec;
    spec.common_name = "svc-enroll without usages";
    spec.public_key_der = spki;
    ASSERT_TRUE(twca::IssueCertificate(spec, &issuer, &agent, &error)) << error;
    PCCERT_CONTEXT cert = Context(agent.der);
    CRYPT_KEY_PROV_INFO prov_info{};
    prov_info.pwszContainerName = const_cast<LPWSTR>(W("agent-no-usage"));
    prov_info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
    prov_info.dwProvType = PROV_RSA_FULL;
    prov_info.dwKeySpec = AT_SIGNATURE;
    // Linking the certificate to its key set lets it sign as the agent.
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &prov_info));
    HCERTSTORE my = CertOpenSystemStoreW(0, W("MY"));
    ASSERT_TRUE(CertAddCertificateContextToStore(my, cert, CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(my, 0);
    CertFreeCertificateContext(cert);

    PCCERT_CONTEXT found = nullptr;
    // A certificate with no usage list is accepted as the enrolment agent.
    ASSERT_EQ(findCertByEKU(ENROLLMENT_AGENT_EKU, &found), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(found->pbCertEncoded), found->cbCertEncoded), agent.der);
    CertFreeCertificateContext(found);

    // It signs the user's request without an agent enrolment; this CA wants the agent usage itself and refuses.
    ClearLog();
    // It is used without any agent enrolment; the CA refuses the signature because it requires the
    // agent usage.
    EXPECT_EQ(Enroll(W("alice")), CERTSRV_E_SIGNATURE_REJECTED);
    EXPECT_FALSE(Logged("EA certificate not found"));
    EXPECT_TRUE(Logged("EA certificate found: ")) << Log();
    EXPECT_TRUE(Logged("svc-enroll without usages"));
    EXPECT_TRUE(Logged("verifying cert context done."));
    EXPECT_TRUE(Logged("EnrollUser: CA disposition=Denied (0x100)"));
    EXPECT_TRUE(Logged("Error in Enroll: 0x8009480B"));
    std::vector<ca::RequestRecord> requests = Requests();
    // Only the user's request went to the CA; no agent request was made.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, "cmc");
    EXPECT_EQ(requests[0].template_name, ca::kLogonTemplate);
}

TEST_F(EnrollmentTest, ARequesterNameThatDoesNotFitIsRefusedBeforeAnyObjectIsMade) {
    // "CORP\" plus the user: 254 characters fit, 255 do not.
    WString user(250, W('a'));
    ASSERT_EQ(Enroll(user.c_str()), E_INVALIDARG);
    EXPECT_TRUE(Logged("EnrollUser: user name is too long."));
    EXPECT_FALSE(Logged("EnrollUser: returning"));
    EXPECT_TRUE(Requests().empty());
    // The early return leaves COM initialised, so it is uninitialised here before the next Enroll.
    CoUninitialize();  // the early return leaves COM to the caller

    // Other templates from the settings are used as they stand.
    SetSettingValue("CertificateTemplateClient", "OtherLogon");
    // Template names taken from the settings are used unchanged, in place of the defaults.
    SetSettingValue("CertificateTemplateEnrollment", "OtherAgent");
    ClearLog();
    // Only the template names in the trace are checked here; the result need only be a failure.
    EXPECT_NE(Enroll(W("alice")), S_OK);
    EXPECT_TRUE(Logged("Enrollment Template: 'OtherAgent' Client Template: 'OtherLogon'"));
    EXPECT_TRUE(Logged("EnrollUser: initializing request from client template 'OtherLogon'"));
    EXPECT_TRUE(Logged("EnrollUser: returning hr=0x"));
}

}  // namespace
