// Smart-card policy values and certificate trust on a generated fixture: a root, an intermediate and leaves with
// and without the smart-card-logon usage, expired, not yet valid, and trusted by themselves in TrustedPeople.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CertificateDiagnostics.h"
#include "CertificateValidation.h"
#include "GPO.h"
#include "card_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::CardMachineTest;
using tw::testing::Narrow;
using tw::testing::UnixNow;

// GetPolicyValue reads most smart-card values from this key. scremoveoption lives under kWinlogon
// instead.
const WCHAR kPolicyKey[] = W("SOFTWARE\\Policies\\Microsoft\\Windows\\SmartCardCredentialProvider");
const WCHAR kWinlogon[] = W("Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon");

// RegSetKeyValueW creates the subkey when it is missing, so one call is enough on a fresh machine.
void SetDword(const WCHAR *key, const WCHAR *name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value), 0);
}
// The size counts the terminator and is given in bytes.
void SetText(const WCHAR *key, const WCHAR *name, const WCHAR *text) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text,
                              static_cast<DWORD>((WStringView(text).size() + 1) * sizeof(WCHAR))),
              0);
}

// The store opens read-only. CERT_FIND_EXISTING matches an identical certificate, and the found
// context is freed before the pointer is used only for the null test.
bool InStore(DWORD location, const WCHAR *store, PCCERT_CONTEXT cert) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, store);
    if (!s) return false;
    PCCERT_CONTEXT found = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found) CertFreeCertificateContext(found);
    CertCloseStore(s, 0);
    return found != nullptr;
}
// CERT_STORE_ADD_USE_EXISTING lets a second add of the same certificate succeed without making a
// duplicate.
void AddTo(DWORD location, const WCHAR *store, PCCERT_CONTEXT cert) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, store);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(s, cert, CERT_STORE_ADD_USE_EXISTING, nullptr));
    CertCloseStore(s, 0);
}

class ValidationTest : public CardMachineTest {
protected:
    // A null issuer makes a self-signed certificate. Times are Unix seconds, and a failure's text
    // goes to error_.
    twca::Issued Issue(const std::string &cn, const twca::Issued *issuer, std::vector<std::string> ekus,
                       int64_t notBefore, int64_t notAfter, bool ca = false) {
        twca::CertSpec s;
        s.common_name = cn;
        s.ekus = std::move(ekus);
        s.ca = ca;
        s.not_before = notBefore;
        s.not_after = notAfter;
        twca::Issued out;
        EXPECT_TRUE(twca::IssueCertificate(s, issuer, &out, &error_)) << error_;
        return out;
    }
    // The caller frees the returned context.
    PCCERT_CONTEXT Ctx(const twca::Issued &i) { return Context(i.der); }
};

TEST_F(ValidationTest, PolicyValues) {
    // Nothing set: every value reads 0 and says where it looked.
    for (int id = 0; id < GPOPolicyCount; ++id) EXPECT_EQ(GetPolicyValue(static_cast<GPOPolicy>(id)), 0u) << id;
    EXPECT_TRUE(Logged("GetPolicyValue(") && Logged("Policy AllowSignatureOnlyKeys key not found = 0"));
    // The Winlogon key may exist without the value, so either log line is accepted.
    EXPECT_TRUE(Logged("Policy scremoveoption key not found = 0") ||
                Logged("Policy scremoveoption value not found = 0"));

    // Cases run in order and their values stay set. A REG_SZ "0" is not taken as a DWORD.
    // scremoveoption is read as text of one digit or as a DWORD, and "12" is reported as not
    // found.
    struct Case {
        const char *what;
        std::function<void()> set;
        GPOPolicy id;
        DWORD want;
        const char *logged;
    } cases[] = {
        {"a REG_DWORD", [] { SetDword(kPolicyKey, W("AllowSignatureOnlyKeys"), 1); }, AllowSignatureOnlyKeys, 1,
         "Policy AllowSignatureOnlyKeys found = 1"},
        {"another value of the key missing", [] {}, AllowTimeInvalidCertificates, 0,
         "Policy AllowTimeInvalidCertificates value not found = 0"},
        {"a REG_DWORD with more bits", [] { SetDword(kPolicyKey, W("ForceReadingAllCertificates"), 0x1A); },
         ForceReadingAllCertificates, 0x1A, "Policy ForceReadingAllCertificates found = 1a"},
        {"the text 0 is not the number 0x30", [] { SetText(kPolicyKey, W("AllowCertificatesWithNoEKU"), W("0")); },
         AllowCertificatesWithNoEKU, 0, "Policy AllowCertificatesWithNoEKU value not found = 0"},
        {"scforceoption under its own key",
         [] { SetDword(W("Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System"), W("scforceoption"), 1); },
         scforceoption, 1, "Policy scforceoption found = 1"},
        {"scremoveoption of one digit", [] { SetText(kWinlogon, W("scremoveoption"), W("1")); }, scremoveoption, 1,
         "Policy scremoveoption found = 1"},
        {"scremoveoption of two digits does not fit", [] { SetText(kWinlogon, W("scremoveoption"), W("12")); },
         scremoveoption, 0, "Policy scremoveoption value not found = 0"},
        {"scremoveoption as a number", [] { SetDword(kWinlogon, W("scremoveoption"), 2); }, scremoveoption, 2,
         "Policy scremoveoption found = 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        ClearLog();
        EXPECT_EQ(GetPolicyValue(c.id), c.want);
        EXPECT_TRUE(Logged(c.logged)) << Log();
    }

    // The value written by SetPolicyValue reads back through GetPolicyValue.
    EXPECT_EQ(SetPolicyValue(AllowCertificatesWithNoEKU, 1), 0u);
    EXPECT_EQ(GetPolicyValue(AllowCertificatesWithNoEKU), 1u);
    // The removal option has one digit of room: 10 is refused before anything is written.
    SetText(kWinlogon, W("scremoveoption"), W("3"));
    // 10 has two digits and is refused with ERROR_INVALID_PARAMETER, leaving the earlier text "3"
    // in place.
    EXPECT_FALSE(SetRemoveOptionPolicy(10));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetPolicyValue(scremoveoption), 3u);
    // Without the removal-policy service the value is written and the service step fails.
    EXPECT_FALSE(SetPolicyValue(scremoveoption, 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(GetPolicyValue(scremoveoption), 1u);
}

TEST_F(ValidationTest, TrustOfEachKindOfCertificate) {
    int64_t now = UnixNow();
    // These usages are smart-card logon plus clientAuth. Only the logon OID satisfies the usage
    // check.
    const std::vector<std::string> scl = {"1.3.6.1.4.1.311.20.2.2", "clientAuth"};
    twca::Issued inter = Issue("Tarnwick Issuing CA", &root_, {}, now - 86400, now + 3000 * 86400, true);
    twca::Issued stranger = Issue("Stranger Root", nullptr, {}, now - 86400, now + 3000 * 86400, true);
    PCCERT_CONTEXT rootCtx = Context(root_.der), interCtx = Ctx(inter);
    // The fixture root goes in the machine Root store and the intermediate in CA. The stranger
    // root sits only in CA, so chains through it are built but end at an untrusted root.
    AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("Root"), rootCtx);
    AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("CA"), interCtx);
    PCCERT_CONTEXT strangerCtx = Ctx(stranger);
    AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("CA"), strangerCtx);  // found as an issuer, trusted by nobody

    PCCERT_CONTEXT good = Ctx(Issue("good", &inter, scl, now - 86400, now + 86400));
    PCCERT_CONTEXT clientOnly = Ctx(Issue("clientOnly", &inter, {"clientAuth"}, now - 86400, now + 86400));
    PCCERT_CONTEXT noEku = Ctx(Issue("noEku", &inter, {}, now - 86400, now + 86400));
    PCCERT_CONTEXT expired = Ctx(Issue("expired", &inter, scl, now - 3 * 86400, now - 86400));
    PCCERT_CONTEXT untrusted = Ctx(Issue("untrusted", &stranger, scl, now - 86400, now + 86400));
    PCCERT_CONTEXT peer = Ctx(Issue("peer", &stranger, scl, now - 86400, now + 86400));
    PCCERT_CONTEXT peerExpired = Ctx(Issue("peerExpired", &stranger, scl, now - 3 * 86400, now - 86400));
    PCCERT_CONTEXT peerEarly = Ctx(Issue("peerEarly", &stranger, scl, now + 86400, now + 3 * 86400));
    // The three peers chain to the stranger root but sit in TrustedPeople. They are accepted
    // through that store and then checked only for their own validity period.
    for (PCCERT_CONTEXT c : {peer, peerExpired, peerEarly})
        AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("TrustedPeople"), c);

    // noEkuPolicy and timePolicy are written to AllowCertificatesWithNoEKU and
    // AllowTimeInvalidCertificates. On failure the last error is the chain status bit, such as
    // 0x10 for the usage, or CERT_E_EXPIRED for an expired peer.
    struct Case {
        const char *what;
        PCCERT_CONTEXT cert;
        DWORD noEkuPolicy, timePolicy;
        BOOL trusted;
        DWORD error;
        std::vector<std::string> logged;
    } cases[] = {
        {"smart-card logon usage, trusted chain",
         good,
         0,
         0,
         TRUE,
         0,
         {"Chain OK", "Timecheck", "IsTrustedCertificate: trusted: subject='good'"}},
        {"client authentication only",
         clientOnly,
         0,
         0,
         FALSE,
         0x10,
         {"HasCertificateRightEKU(", "No EKU found in end certificate",
          "HasCertificateRightEKU: rejected: Smart Card Logon EKU (1.3.6.1.4.1.311.20.2.2) missing and "
          "AllowCertificatesWithNoEKU=0; subject='clientOnly'",
          "Error 0x00000010 returned by HasCertificateRightEKU"}},
        {"no usage extension at all",
         noEku,
         0,
         0,
         FALSE,
         0x10,
         {"No EKU found in end certificate", "eku=any (no EKU extension)"}},
        {"client authentication only, any usage allowed",
         clientOnly,
         1,
         0,
         TRUE,
         0,
         {"IsTrustedCertificate: trusted: subject='clientOnly'"}},
        {"no usage extension, any usage allowed", noEku, 1, 0, TRUE, 0, {"Chain OK"}},
        {"expired: the chain says so",
         expired,
         0,
         0,
         FALSE,
         0x1,
         {"Error CERT_TRUST_IS_NOT_TIME_VALID (0x00000001) returned by CertGetCertificateChain (chain trust status)",
          "IsTrustedCertificate: untrusted chain for subject='expired'",
          "IsTrustedCertificate: chain[0] element[0] errorStatus=0x00000001 (IS_NOT_TIME_VALID) subject='expired'"}},
        {"expired, time-invalid allowed: still the chain", expired, 0, 1, FALSE, 0x1, {"(chain trust status)"}},
        {"an unknown root",
         untrusted,
         0,
         0,
         FALSE,
         0x20,
         {"Error CERT_TRUST_IS_UNTRUSTED_ROOT (0x00000020) returned by CertGetCertificateChain (chain trust status)"}},
        {"trusted people",
         peer,
         0,
         0,
         TRUE,
         0,
         {"Testing trusted certificate", "Certificate found in trusted people store",
          "IsTrustedCertificate: trusted: subject='peer'"}},
        {"trusted people, expired",
         peerExpired,
         0,
         0,
         FALSE,
         DWORD(CERT_E_EXPIRED),
         {"Timecheck invalid: certificate has expired", "IsTrustedCertificate: expired: subject='peerExpired'"}},
        {"trusted people, expired, time-invalid allowed",
         peerExpired,
         0,
         1,
         TRUE,
         0,
         {"IsTrustedCertificate: trusted: subject='peerExpired'"}},
        {"trusted people, not yet valid",
         peerEarly,
         0,
         0,
         FALSE,
         DWORD(CERT_E_EXPIRED),
         {"Timecheck invalid: certificate is not yet valid",
          "IsTrustedCertificate: not yet valid: subject='peerEarly'"}},
    };
    // Each case rewrites both policies and presets 4242, so a trusted result must reset the last
    // error to 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetDword(kPolicyKey, W("AllowCertificatesWithNoEKU"), c.noEkuPolicy);
        SetDword(kPolicyKey, W("AllowTimeInvalidCertificates"), c.timePolicy);
        ClearLog();
        SetLastError(4242);
        EXPECT_EQ(IsTrustedCertificate(c.cert, 0), c.trusted);
        EXPECT_EQ(GetLastError(), c.error);
        for (const std::string &line : c.logged) EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }

    // The current user's engine also trusts the user's own roots.
    AddTo(CERT_SYSTEM_STORE_CURRENT_USER, W("Root"), strangerCtx);
    SetDword(kPolicyKey, W("AllowCertificatesWithNoEKU"), 0);
    SetDword(kPolicyKey, W("AllowTimeInvalidCertificates"), 0);
    // Only the current-user engine sees the stranger root in the user's Root store. The default
    // engine still rejects the same certificate.
    EXPECT_TRUE(IsTrustedCertificate(untrusted, TRUSTED_CERTIFICATE_CURRENT_USER_ENGINE));
    EXPECT_FALSE(IsTrustedCertificate(untrusted, 0));
    // This checks membership only, not validity or chain.
    EXPECT_TRUE(IsCertificateInComputerTrustedPeopleStore(peer));
    EXPECT_FALSE(IsCertificateInComputerTrustedPeopleStore(good));

    for (PCCERT_CONTEXT c :
         {good, clientOnly, noEku, expired, untrusted, peer, peerExpired, peerEarly, rootCtx, interCtx, strangerCtx})
        CertFreeCertificateContext(c);
}

// A memory store with the chain: the leaf taken from it finds its issuers there.
PCCERT_CONTEXT LeafInStoreWith(const std::vector<std::string> &chain, HCERTSTORE *store) {
    *store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // Only the first certificate, the leaf, is returned. The others are freed at once because the
    // store keeps its own copies. The caller frees the leaf and closes the store, and a failed
    // first add leaves the result null.
    PCCERT_CONTEXT leaf = nullptr;
    for (size_t i = 0; i < chain.size(); ++i) {
        PCCERT_CONTEXT added = nullptr;
        CertAddEncodedCertificateToStore(*store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(chain[i].data()),
                                         static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_ALWAYS, &added);
        if (i == 0)
            leaf = added;
        else if (added)
            CertFreeCertificateContext(added);
    }
    return leaf;
}

TEST_F(ValidationTest, MakeTrustedCertifcateFillsRootAndCa) {
    int64_t now = UnixNow();
    twca::Issued inter = Issue("Issuing CA", &root_, {}, now - 86400, now + 3000 * 86400, true);
    twca::Issued leaf = Issue("leaf", &inter, {"1.3.6.1.4.1.311.20.2.2"}, now - 86400, now + 86400);
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = LeafInStoreWith({leaf.der, inter.der, root_.der}, &store);
    ASSERT_NE(cert, nullptr);
    PCCERT_CONTEXT rootCtx = Context(root_.der), interCtx = Ctx(inter);
    // The fixture root is not in the machine stores yet, so the chain is untrusted before the
    // call.
    EXPECT_FALSE(IsTrustedCertificate(cert, 0));
    // The call adds the root to the machine Root store and the intermediate to CA, never the leaf.
    // It then succeeds with the last error at 0, and the leaf becomes trusted.
    ASSERT_TRUE(MakeTrustedCertifcate(cert)) << std::hex << GetLastError() << Log();
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(InStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("Root"), rootCtx));
    EXPECT_TRUE(InStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("CA"), interCtx));
    EXPECT_FALSE(InStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("CA"), cert));
    EXPECT_FALSE(InStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("Root"), cert));
    EXPECT_TRUE(IsTrustedCertificate(cert, 0));
    for (PCCERT_CONTEXT c : {cert, rootCtx, interCtx}) CertFreeCertificateContext(c);
    CertCloseStore(store, 0);
}

TEST_F(ValidationTest, MakeTrustedCertifcateStopsAtAnExpiredIntermediate) {
    int64_t now = UnixNow();
    // Both the intermediate and the leaf are already expired.
    twca::Issued inter = Issue("Old CA", &root_, {}, now - 10 * 86400, now - 86400, true);
    twca::Issued leaf = Issue("leaf", &inter, {"1.3.6.1.4.1.311.20.2.2"}, now - 5 * 86400, now - 2 * 86400);
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = LeafInStoreWith({leaf.der, inter.der, root_.der}, &store);
    PCCERT_CONTEXT rootCtx = Context(root_.der), interCtx = Ctx(inter);
    // The call fails with the last error at 0 and stops at the expired intermediate. The root,
    // handled first, is already added.
    EXPECT_FALSE(MakeTrustedCertifcate(cert));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(
        Logged("Intermediate CA certificate at chain index 1 has expired or is not yet valid, aborting trust chain "
               "addition"));
    EXPECT_TRUE(InStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("Root"), rootCtx));  // the top comes first
    EXPECT_FALSE(InStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("CA"), interCtx));
    for (PCCERT_CONTEXT c : {cert, rootCtx, interCtx}) CertFreeCertificateContext(c);
    CertCloseStore(store, 0);
}

TEST_F(ValidationTest, MakeTrustedCertifcateTrustsALoneCertificateAsAPeer) {
    int64_t now = UnixNow();
    // A self-issued certificate that is not a CA goes into TrustedPeople rather than Root.
    PCCERT_CONTEXT alone = Ctx(Issue("alone", nullptr, {}, now - 86400, now + 86400));
    ASSERT_TRUE(MakeTrustedCertifcate(alone));
    EXPECT_TRUE(InStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("TrustedPeople"), alone));
    EXPECT_FALSE(InStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("Root"), alone));
    PCCERT_CONTEXT stale = Ctx(Issue("stale", nullptr, {}, now - 3 * 86400, now - 86400));
    // An expired self-issued certificate is refused and not added to TrustedPeople.
    EXPECT_FALSE(MakeTrustedCertifcate(stale));
    EXPECT_TRUE(
        Logged("Self-signed certificate has expired or is not yet valid, skipping addition to TrustedPeople store"));
    EXPECT_FALSE(InStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("TrustedPeople"), stale));
    CertFreeCertificateContext(alone);
    CertFreeCertificateContext(stale);
}

}  // namespace
