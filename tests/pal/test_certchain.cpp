// The chain engine and the base policy over a generated machine: a root in the machine's Root store, an intermediate
// in its CA store, end certificates with and without the smart-card logon usage, an untrusted root, a missing issuer,
// a bad signature, peer trust through TrustedPeople, a user's own root; the clock moved for validity.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

#include "machine_fixture.h"
#include "twca.h"
#include "wide_string.h"

namespace {

using tw::testing::MachineTest;

// Windows' 64-bit layouts, which the system reads.
static_assert(sizeof(CERT_TRUST_STATUS) == 8);
static_assert(sizeof(CERT_CHAIN_ELEMENT) == 56 && offsetof(CERT_CHAIN_ELEMENT, TrustStatus) == 16);
static_assert(sizeof(CERT_SIMPLE_CHAIN) == 40 && offsetof(CERT_SIMPLE_CHAIN, rgpElement) == 16);
static_assert(sizeof(CERT_CHAIN_CONTEXT) == 72 && offsetof(CERT_CHAIN_CONTEXT, rgpChain) == 16 &&
              offsetof(CERT_CHAIN_CONTEXT, ChainId) == 52);
static_assert(sizeof(CERT_CHAIN_PARA) == 32 && offsetof(CERT_CHAIN_PARA, RequestedUsage) == 8);
static_assert(sizeof(CERT_CHAIN_POLICY_PARA) == 16 && sizeof(CERT_CHAIN_POLICY_STATUS) == 24);
static_assert(sizeof(CERT_CONTEXT) == 40 && sizeof(CERT_INFO) == 208);
static_assert(sizeof(CERT_ALT_NAME_ENTRY) == 24 && sizeof(CERT_OTHER_NAME) == 24 && sizeof(CERT_NAME_VALUE) == 24);
static_assert(sizeof(CRYPT_KEY_PROV_INFO) == 48 && sizeof(CERT_EXTENSION) == 32 && sizeof(CRYPT_BIT_BLOB) == 24);

// Seconds in a day. Certificate dates are kept in seconds, and the clock offset takes
// milliseconds, so it is scaled by 1000 there.
constexpr int64_t kDay = 86400;

// Converts FILETIME's 100-nanosecond ticks since 1601 into Unix seconds. It divides by 10,000,000
// ticks per second, then subtracts 11644473600, the number of seconds between 1601 and 1970.
int64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return int64_t(t / 10000000) - 11644473600LL;
}

// One issued certificate per scenario, all created in SetUp. The test tables hold pointers into
// these members, so the fixture must outlive every loop over them.
struct Fixture {
    twca::Issued root, inter, logon, noeku, client, rogue_root, rogue_leaf, lost_inter, orphan, tampered, peer,
        user_root, user_leaf, not_ca, under_not_ca, short_lived;
};

// Defaults to a 30-day validity that starts a day ago, so the certificate is valid now and ends at
// +29 days. tune runs last and may override any field. For example, the table's 40-day clock shift
// lands past the +29-day end. A failed issue is recorded with EXPECT, so setup goes on and a
// default Issued is returned.
twca::Issued Make(const std::string &cn, const twca::Issued *issuer, std::function<void(twca::CertSpec &)> tune = {}) {
    twca::CertSpec spec;
    spec.common_name = cn;
    spec.not_before = Now() - kDay;
    spec.days = 30;
    if (tune) tune(spec);
    twca::Issued out;
    std::string error;
    EXPECT_TRUE(twca::IssueCertificate(spec, issuer, &out, &error)) << error;
    return out;
}

// Opens a named system store at the given location and adds the DER with CERT_STORE_ADD_NEW.
// Adding a certificate that is already present therefore fails the assertion.
void AddTo(DWORD location, const WCHAR *store, const std::string &der) {
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, store);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                 DWORD(der.size()), CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(h, 0);
}

class CertChain : public MachineTest {
protected:
    // The account carol is created before PAL_ACCOUNT names it. The variable is set just before
    // the current-user Root store is opened, and the user-engine cases depend on that store.
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(PalAddAccount(nullptr, u"carol", u"Pw-carol1", nullptr, nullptr, 0), 0u);
        // CA certificates start ten days back and last 3650 days, so they stay valid across the
        // table's clock shifts of -3 to +40 days. Leaves start only one day back. At -3 days a
        // leaf is not yet valid while its CAs still are.
        auto ca = [](int path) {
            return [path](twca::CertSpec &s) {
                s.ca = true;
                s.path_length = path;
                s.not_before = Now() - 10 * kDay;
                s.days = 3650;
            };
        };
        // Leaves made with this carry both the smart-card logon and client-authentication usages
        // plus a principal name, in that order. The pApplicationUsage check later relies on that
        // order.
        auto logon = [](twca::CertSpec &s) {
            s.ekus = {szOID_KP_SMARTCARD_LOGON, szOID_PKIX_KP_CLIENT_AUTH};
            s.upn = "user@corp.test";
        };
        // Path length 1 on the root leaves room for one CA below it. Path length 0 on the
        // intermediate allows only end certificates under it.
        f.root = Make("Corp Root", nullptr, ca(1));
        f.inter = Make("Corp Issuing", &f.root, ca(0));
        f.logon = Make("Logon User", &f.inter, logon);
        f.noeku = Make("No Usage", &f.inter);
        f.client = Make("Client Only", &f.inter, [](twca::CertSpec &s) { s.ekus = {szOID_PKIX_KP_CLIENT_AUTH}; });
        f.rogue_root = Make("Rogue Root", nullptr, ca(1));
        f.rogue_leaf = Make("Rogue Leaf", &f.rogue_root, logon);
        // Signed by the root but added to no store, so the orphan's issuer can be found only
        // through an additional store passed by the caller.
        f.lost_inter = Make("Lost Issuing", &f.root, ca(0));
        f.orphan = Make("Orphan", &f.lost_inter, logon);
        f.tampered = Make("Tampered", &f.inter, logon);
        f.tampered.der[f.tampered.der.size() - 5] ^= 0x01;  // inside the signature
        // Self-signed without the CA flag. It is trusted only through TrustedPeople when peer
        // trust is enabled.
        f.peer = Make("Peer Self", nullptr, logon);
        // Put only in carol's current-user Root store, so the machine engine never sees it.
        f.user_root = Make("Carol Root", nullptr, ca(0));
        f.user_leaf = Make("Carol Leaf", &f.user_root, logon);
        // Issued by the root with no tune, so it lacks the CA flag. It is still placed in the CA
        // store so the engine finds it as an issuer and must reject it.
        f.not_ca = Make("Not A CA", &f.root);
        f.under_not_ca = Make("Under Not A CA", &f.not_ca, logon);
        // Captures the logon lambda by reference, which is still alive here. Two days from a start
        // one day back gives an end about a day from now.
        f.short_lived = Make("Short Lived", &f.inter, [&](twca::CertSpec &s) {
            logon(s);
            s.days = 2;
        });
        AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", f.root.der);
        AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", f.inter.der);
        AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", f.not_ca.der);
        AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", f.rogue_root.der);  // found, but trusted by no Root store
        AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"TrustedPeople", f.peer.der);
        // The rogue leaf sits in TrustedPeople, so with peer trust enabled it passes even though
        // its root is in no Root store.
        AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"TrustedPeople", f.rogue_leaf.der);
        setenv("PAL_ACCOUNT", "carol", 1);
        AddTo(CERT_SYSTEM_STORE_CURRENT_USER, u"Root", f.user_root.der);
    }
    // Clears the account variable and the clock offset before the base teardown, so neither leaks
    // into the next test.
    void TearDown() override {
        unsetenv("PAL_ACCOUNT");
        PalSetClockOffsetMs(0);
        MachineTest::TearDown();
    }
    Fixture f;
};

// Kept at namespace scope because RequestedUsage points into these arrays for the whole call. They
// are non-const only because CERT_ENHKEY_USAGE takes LPSTR.
LPSTR kLogon[] = {const_cast<LPSTR>(szOID_KP_SMARTCARD_LOGON)};
LPSTR kLogonOrClient[] = {const_cast<LPSTR>(szOID_KP_SMARTCARD_LOGON), const_cast<LPSTR>(szOID_PKIX_KP_CLIENT_AUTH)};

TEST_F(CertChain, TrustStatusAndBasePolicyTable) {
    // kNone leaves RequestedUsage zeroed, so no usage is checked. kSmartCard asks for logon alone.
    // kSmartCardOrClient accepts either of the two usages.
    enum Usage { kNone, kSmartCard, kSmartCardOrClient };
    struct Case {
        const char *what;
        const twca::Issued *leaf;
        HCERTCHAINENGINE engine;
        Usage usage;
        DWORD flags;
        int64_t clock_days;
        DWORD chain_errors;
        std::vector<DWORD> element_errors;  // from the end certificate up; its size is the chain's length
        DWORD policy_flags;
        HRESULT policy;
        LONG element;  // the policy status's element index (-1 when it passes)
    } cases[] = {
        {"logon certificate, machine engine", &f.logon, HCCE_LOCAL_MACHINE, kSmartCard, 0, 0, 0, {0, 0, 0}, 0, S_OK, -1},
        {"logon certificate, user engine, no usage", &f.logon, HCCE_CURRENT_USER, kNone, 0, 0, 0, {0, 0, 0}, 0, S_OK, -1},
        {"no usage extension serves every usage", &f.noeku, HCCE_LOCAL_MACHINE, kSmartCard, 0, 0, 0, {0, 0, 0}, 0,
         S_OK, -1},
        {"client authentication only", &f.client, HCCE_LOCAL_MACHINE, kSmartCard, 0, 0,
         CERT_TRUST_IS_NOT_VALID_FOR_USAGE, {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 0, 0}, 0, CERT_E_WRONG_USAGE, 0},
        {"client authentication matches one of two (OR)", &f.client, HCCE_LOCAL_MACHINE, kSmartCardOrClient, 0, 0, 0,
         {0, 0, 0}, 0, S_OK, -1},
        {"clock past the end certificate's end", &f.logon, HCCE_LOCAL_MACHINE, kSmartCard, 0, 40,
         CERT_TRUST_IS_NOT_TIME_VALID, {CERT_TRUST_IS_NOT_TIME_VALID, 0, 0}, 0, CERT_E_EXPIRED, 0},
        {"expired, time ignored by the policy", &f.logon, HCCE_LOCAL_MACHINE, kSmartCard, 0, 40,
         CERT_TRUST_IS_NOT_TIME_VALID, {CERT_TRUST_IS_NOT_TIME_VALID, 0, 0},
         CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG, S_OK, -1},
        {"clock before the start", &f.logon, HCCE_LOCAL_MACHINE, kSmartCard, 0, -3, CERT_TRUST_IS_NOT_TIME_VALID,
         {CERT_TRUST_IS_NOT_TIME_VALID, 0, 0}, 0, CERT_E_EXPIRED, 0},
        {"untrusted root", &f.rogue_leaf, HCCE_LOCAL_MACHINE, kSmartCard, 0, 0, CERT_TRUST_IS_UNTRUSTED_ROOT,
         {0, CERT_TRUST_IS_UNTRUSTED_ROOT}, 0, CERT_E_UNTRUSTEDROOT, 1},
        {"untrusted root allowed by the policy", &f.rogue_leaf, HCCE_LOCAL_MACHINE, kSmartCard, 0, 0,
         CERT_TRUST_IS_UNTRUSTED_ROOT, {0, CERT_TRUST_IS_UNTRUSTED_ROOT}, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG, S_OK,
         -1},
        {"issuer nowhere: partial chain", &f.orphan, HCCE_LOCAL_MACHINE, kSmartCard, 0, 0, CERT_TRUST_IS_PARTIAL_CHAIN,
         {0}, 0, CERT_E_CHAINING, 0},
        {"bad signature", &f.tampered, HCCE_LOCAL_MACHINE, kSmartCard, 0, 0, CERT_TRUST_IS_NOT_SIGNATURE_VALID,
         {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0, 0}, 0, TRUST_E_CERT_SIGNATURE, 0},
        // An issuer without the CA flag (nor certificate signing among its key usages).
        {"issued by a certificate that is no CA", &f.under_not_ca, HCCE_LOCAL_MACHINE, kSmartCard, 0, 0,
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
         {0, CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 0}, 0,
         TRUST_E_BASIC_CONSTRAINTS, 1},
        {"self-signed peer in TrustedPeople", &f.peer, HCCE_LOCAL_MACHINE, kSmartCard, CERT_CHAIN_ENABLE_PEER_TRUST, 0, 0,
         {0}, 0, S_OK, -1},
        {"the same peer without peer trust", &f.peer, HCCE_LOCAL_MACHINE, kSmartCard, 0, 0, CERT_TRUST_IS_UNTRUSTED_ROOT,
         {CERT_TRUST_IS_UNTRUSTED_ROOT}, 0, CERT_E_UNTRUSTEDROOT, 0},
        {"peer trust the policy refuses", &f.peer, HCCE_LOCAL_MACHINE, kSmartCard, CERT_CHAIN_ENABLE_PEER_TRUST, 0, 0,
         {0}, CERT_CHAIN_POLICY_IGNORE_PEER_TRUST_FLAG, CERT_E_UNTRUSTEDROOT, 0},
        {"a peer of an untrusted root", &f.rogue_leaf, HCCE_LOCAL_MACHINE, kSmartCard, CERT_CHAIN_ENABLE_PEER_TRUST, 0, 0,
         {0}, 0, S_OK, -1},
        {"an expired peer", &f.peer, HCCE_LOCAL_MACHINE, kSmartCard, CERT_CHAIN_ENABLE_PEER_TRUST, 40,
         CERT_TRUST_IS_NOT_TIME_VALID, {CERT_TRUST_IS_NOT_TIME_VALID}, 0, CERT_E_EXPIRED, 0},
        {"the user's own root, user engine", &f.user_leaf, HCCE_CURRENT_USER, kSmartCard, 0, 0, 0, {0, 0}, 0, S_OK, -1},
        {"the user's own root is nowhere for the machine engine", &f.user_leaf, HCCE_LOCAL_MACHINE, kSmartCard, 0, 0,
         CERT_TRUST_IS_PARTIAL_CHAIN, {0}, 0, CERT_E_CHAINING, 0},
        {"revocation checks asked for are not made", &f.logon, HCCE_LOCAL_MACHINE, kSmartCard,
         CERT_CHAIN_REVOCATION_CHECK_CHAIN, 0, 0, {0, 0, 0}, 0, S_OK, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case sets the offset, including zero, so one case's shift never carries into the
        // next. For example, 40 days gives 40 × 86400 × 1000 = 3,456,000,000 ms, which is past the
        // 32-bit range and is why clock_days is int64_t.
        PalSetClockOffsetMs(c.clock_days * kDay * 1000);
        PCCERT_CONTEXT leaf = CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(c.leaf->der.data()), DWORD(c.leaf->der.size()));
        ASSERT_NE(leaf, nullptr);
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        if (c.usage == kSmartCard) para.RequestedUsage = {USAGE_MATCH_TYPE_AND, {1, kLogon}};
        if (c.usage == kSmartCardOrClient) para.RequestedUsage = {USAGE_MATCH_TYPE_OR, {2, kLogonOrClient}};
        PCCERT_CHAIN_CONTEXT chain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(1);
        // A successful chain build must leave the preset last error as it was.
        SetLastError(4242);
        ASSERT_TRUE(CertGetCertificateChain(c.engine, leaf, nullptr, nullptr, &para, c.flags, nullptr, &chain));
        EXPECT_EQ(GetLastError(), 4242u);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->cbSize, sizeof(CERT_CHAIN_CONTEXT));
        // Both the chain's and the simple chain's status must equal the OR of the element errors.
        // For example, the not-a-CA case puts both of its bits on element 1 and on the chain.
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, c.chain_errors);
        ASSERT_EQ(chain->cChain, 1u);
        const CERT_SIMPLE_CHAIN *s = chain->rgpChain[0];
        EXPECT_EQ(s->TrustStatus.dwErrorStatus, c.chain_errors);
        // The element count comes from the vector's size. It is 3 for leaf, intermediate and root,
        // 2 for the rogue pair, and 1 when only the leaf is found or it is a peer.
        ASSERT_EQ(s->cElement, c.element_errors.size());
        for (DWORD i = 0; i < s->cElement; ++i) {
            EXPECT_EQ(s->rgpElement[i]->TrustStatus.dwErrorStatus, c.element_errors[i]) << "element " << i;
            // No revocation information appears, even for the case that asks for chain revocation
            // checks.
            EXPECT_EQ(s->rgpElement[i]->pRevocationInfo, nullptr);
        }
        // Element 0 is the end certificate, and it must be the exact bytes that were passed in.
        const CERT_CONTEXT *end = s->rgpElement[0]->pCertContext;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(end->pbCertEncoded), end->cbCertEncoded), c.leaf->der);
        // Every case that enables peer trust, including the expired peer and the rogue leaf, must
        // mark element 0 as peer trusted.
        if (c.flags & CERT_CHAIN_ENABLE_PEER_TRUST) {
            EXPECT_TRUE(s->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_PEER_TRUSTED);
        }
        // Only error-free chains with more than one element are checked. Their top element must be
        // self-signed, whereas the one-element peer chains are not checked here.
        if (c.chain_errors == 0 && s->cElement > 1) {
            EXPECT_TRUE(s->rgpElement[s->cElement - 1]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
        }

        CERT_CHAIN_POLICY_PARA policy{sizeof policy, c.policy_flags, nullptr};
        // The status starts with values no real result uses, so the checks below prove that the
        // policy writes the error and both indexes.
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0xDEAD, 77, 77, nullptr};
        ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status));
        EXPECT_EQ(status.dwError, DWORD(c.policy));
        // The chain index is 0 whenever an element is named and -1 on a pass. For example, peer
        // trust refused by the policy names element 0 although the chain itself has no errors.
        EXPECT_EQ(status.lChainIndex, c.element < 0 ? -1 : 0);
        EXPECT_EQ(status.lElementIndex, c.element);
        CertFreeCertificateChain(chain);
        CertFreeCertificateContext(leaf);
    }
}

// An in-memory store holding only the lost intermediate is passed as the additional store. The
// engine then completes orphan, lost intermediate and machine root into three error-free elements,
// where the table's machine-engine case ended as a partial chain.
TEST_F(CertChain, IssuersFromTheAdditionalStoreAndApplicationUsage) {
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(extra, X509_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE *>(f.lost_inter.der.data()),
                                                 DWORD(f.lost_inter.der.size()), CERT_STORE_ADD_NEW, nullptr));
    PCCERT_CONTEXT orphan = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(f.orphan.der.data()), DWORD(f.orphan.der.size()));
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, orphan, nullptr, extra, &para, 0, nullptr, &chain));
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
    ASSERT_EQ(chain->rgpChain[0]->cElement, 3u);
    // The end certificate's usages, narrowed by nothing above it; the CAs have none (every usage).
    const CERT_ENHKEY_USAGE *u = chain->rgpChain[0]->rgpElement[0]->pApplicationUsage;
    ASSERT_NE(u, nullptr);
    // Two usages, the two set by the logon tune, in the order given. The first is smart-card
    // logon.
    ASSERT_EQ(u->cUsageIdentifier, 2u);
    EXPECT_STREQ(u->rgpszUsageIdentifier[0], szOID_KP_SMARTCARD_LOGON);
    // Element 2 is the root, made without usages.
    EXPECT_EQ(chain->rgpChain[0]->rgpElement[2]->pApplicationUsage, nullptr);
    // The end certificate's issuer was matched by name.
    EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_HAS_NAME_MATCH_ISSUER,
              DWORD(CERT_TRUST_HAS_NAME_MATCH_ISSUER));

    // A duplicate outlives the original's free.
    PCCERT_CHAIN_CONTEXT dup = CertDuplicateCertificateChain(chain);
    // Duplication hands back the same pointer with another reference. Each reference needs its own
    // free, and the chain stays readable after the first.
    EXPECT_EQ(dup, chain);
    CertFreeCertificateChain(chain);
    EXPECT_EQ(dup->rgpChain[0]->cElement, 3u);
    CertFreeCertificateChain(dup);
    CertFreeCertificateContext(orphan);
    CertCloseStore(extra, 0);

    // A pTime given by the caller wins over the clock.
    PCCERT_CONTEXT leaf = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(f.short_lived.der.data()), DWORD(f.short_lived.der.size()));
    // Adding 1 to the high half moves the time 2^32 ticks of 100 ns, about 429.5 seconds, past
    // NotAfter.
    FILETIME later = leaf->pCertInfo->NotAfter;
    later.dwHighDateTime += 1;
    ASSERT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, &later, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, DWORD(CERT_TRUST_IS_NOT_TIME_VALID));
    CertFreeCertificateChain(chain);
    FILETIME exact = leaf->pCertInfo->NotAfter;  // the last instant still counts
    ASSERT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, &exact, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(leaf);
}

// Each row must fail with E_INVALIDARG as the last error and must null the output chain. Handle 5
// is no known engine, and cbSize 8 is below the 32-byte structure. The last row passes a struct
// copied from a real context rather than one returned by a create call.
TEST_F(CertChain, BadArguments) {
    PCCERT_CONTEXT leaf = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(f.logon.der.data()), DWORD(f.logon.der.size()));
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    CERT_CHAIN_PARA small = para;
    small.cbSize = 8;
    CERT_CONTEXT hand = *leaf;
    PCCERT_CHAIN_CONTEXT chain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(1);
    struct Case {
        const char *what;
        std::function<BOOL()> call;
    } cases[] = {
        {"another engine",
         [&] { return CertGetCertificateChain((HCERTCHAINENGINE)5, leaf, nullptr, nullptr, &para, 0, nullptr, &chain); }},
        {"no parameters",
         [&] { return CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, nullptr, nullptr, nullptr, 0, nullptr, &chain); }},
        {"parameters too small",
         [&] { return CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, nullptr, nullptr, &small, 0, nullptr, &chain); }},
        {"a context made by hand",
         [&] { return CertGetCertificateChain(HCCE_LOCAL_MACHINE, &hand, nullptr, nullptr, &para, 0, nullptr, &chain); }},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        // The placeholder is reset before every row, so each call has to null it on its own.
        chain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(1);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG)) << c.what;
        EXPECT_EQ(chain, nullptr) << c.what;
    }
    ASSERT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, nullptr, nullptr, &para, 0, nullptr, &chain));
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
    SetLastError(0);
    // A policy identifier of 4 names no policy, which gives ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(reinterpret_cast<LPCSTR>(4), chain, nullptr, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // A status cbSize of 8 is below the 24-byte structure.
    status.cbSize = 8;
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, nullptr, &status));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    CertFreeCertificateChain(chain);
    // Freeing a null chain must not fault, so the test goes on past it.
    CertFreeCertificateChain(nullptr);
    CertFreeCertificateContext(leaf);
}

// What signing a certificate from its parts looks like (the to-be-signed part encoded, signed with SHA-1 and RSA
// under 1.3.14.3.2.29, the signature in CryptoAPI's byte order): the result parses and chains to its root.
// A context's OpenSSL form is read on first use: chains of one context built on several threads at once agree with
// one built alone (ThreadSanitizer runs this too).
TEST_F(CertChain, OneContextChainedOnSeveralThreadsAtOnce) {
    // Returns the chain's error status and element count. A failed call yields 0xFFFFFFFF and 0,
    // which match no real chain.
    auto status = [](PCCERT_CONTEXT c) {
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, c, nullptr, nullptr, &para, 0, nullptr, &chain))
            return std::make_pair(DWORD(0xFFFFFFFF), DWORD(0));
        auto got = std::make_pair(chain->TrustStatus.dwErrorStatus, chain->rgpChain[0]->cElement);
        CertFreeCertificateChain(chain);
        return got;
    };
    auto create = [](const twca::Issued &i) {
        return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(i.der.data()),
                                            DWORD(i.der.size()));
    };
    // One valid chain, one bad signature and one partial chain, so each outcome is compared under
    // concurrency.
    for (const twca::Issued *leaf : {&f.logon, &f.tampered, &f.orphan}) {
        // The reference result comes from a context used on one thread and then freed. A fresh
        // context is shared, so its first use happens on the threads at once.
        PCCERT_CONTEXT alone = create(*leaf);
        ASSERT_NE(alone, nullptr);
        const auto want = status(alone);
        CertFreeCertificateContext(alone);
        PCCERT_CONTEXT shared = create(*leaf);
        ASSERT_NE(shared, nullptr);
        std::vector<std::pair<DWORD, DWORD>> got(4);
        std::vector<std::thread> threads;
        // Each thread writes only its own slot, with t captured by value. The slots are read only
        // after every join, so no lock is needed.
        for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = status(shared); });
        for (std::thread &t : threads) t.join();
        // The shared context is freed only after all threads have joined.
        CertFreeCertificateContext(shared);
        for (const auto &g : got) EXPECT_EQ(g, want);
    }
}

TEST_F(CertChain, ACertificateAssembledFromItsPartsChains) {
    // An RSA CA that starts ten days back and keeps the default 30-day length, so it is valid for
    // about twenty more days.
    twca::Issued rsa_root = Make("RSA Root", nullptr, [](twca::CertSpec &s) {
        s.ca = true;
        s.rsa = true;
        s.not_before = Now() - 10 * kDay;
    });
    twca::Issued model = Make("Signed From Parts", &rsa_root);
    AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", rsa_root.der);

    DWORD cb = 0;
    CERT_INFO *info = nullptr;
    // Decodes only the to-be-signed part of the model into a LocalAlloc'd CERT_INFO. It is freed
    // with the other buffers at the end.
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED,
                                    reinterpret_cast<const BYTE *>(model.der.data()), DWORD(model.der.size()),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &cb));
    // The algorithm is changed inside the to-be-signed part before re-encoding, so the signed
    // bytes name the algorithm that the outer structure repeats below.
    info->SignatureAlgorithm.pszObjId = const_cast<LPSTR>(szOID_OIWSEC_sha1RSASign);
    info->SignatureAlgorithm.Parameters = {0, nullptr};
    BYTE *tbs = nullptr;
    DWORD tbs_size = 0;
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, info, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                                    &tbs, &tbs_size));

    BIO *bio = BIO_new_mem_buf(rsa_root.key_pem.data(), int(rsa_root.key_pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t sig_size = 0;
    // The first DigestSign call with a null buffer only reports the maximum size. The second call
    // signs and sets sig_size to the real length.
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, key), 1);
    ASSERT_EQ(EVP_DigestSign(md, nullptr, &sig_size, tbs, tbs_size), 1);
    std::vector<BYTE> sig(sig_size);
    ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sig_size, tbs, tbs_size), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    std::vector<BYTE> little(sig.rbegin(), sig.rend());  // as CryptSignHash hands it back

    CERT_SIGNED_CONTENT_INFO signed_info{};
    signed_info.ToBeSigned = {tbs_size, tbs};
    signed_info.SignatureAlgorithm = info->SignatureAlgorithm;
    // The signature is stored in reversed order with no unused bits. The certificate encoder turns
    // it back, so the parsed result must verify under the root.
    signed_info.Signature = {DWORD(little.size()), little.data(), 0};
    BYTE *der = nullptr;
    DWORD der_size = 0;
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_CERT, &signed_info, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &der,
                                    &der_size));
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der, der_size);
    ASSERT_NE(c, nullptr) << std::hex << GetLastError();
    EXPECT_STREQ(c->pCertInfo->SignatureAlgorithm.pszObjId, szOID_OIWSEC_sha1RSASign);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, c, nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
    EXPECT_EQ(chain->rgpChain[0]->cElement, 2u);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(c);
    // All three buffers were made with the alloc flags and so come from LocalAlloc.
    for (void *p : {static_cast<void *>(der), static_cast<void *>(tbs), static_cast<void *>(info)}) LocalFree(p);
}

}  // namespace
