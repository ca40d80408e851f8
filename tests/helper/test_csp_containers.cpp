// CSP information blocks as the certificate logon checks them (blocks of exactly their size, so a read past one is
// caught), principal normalisation, the enrolment-container search and clean-up on a seeded card, and the session
// token the CSP calls run under.
#include <gtest/gtest.h>

#include <sddl.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CContainer.h"
#include "CspContainers.h"
#include "card_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::CardMachineTest;
using tw::testing::kReader0;
using tw::testing::Narrow;
using tw::testing::UnixNow;
using tw::testing::Wide;

// A CSP block made by CContainer, copied into a buffer of exactly its size.
std::vector<BYTE> Block(const WCHAR *container, const WCHAR *provider = MS_SCARD_PROV_W, DWORD keySpec = AT_SIGNATURE) {
    // The reader, card name, provider, container and key spec go into the CContainer; the CSP
    // block is then built from that container's values by GetCSPInfo.
    CContainer c(kReader0, W("Identity Device(Microsoft Generic Profile)"), provider, container, keySpec, 0, nullptr);
    KERB_SMARTCARD_CSP_INFO *info = c.GetCSPInfo();
    // dwCspInfoLen is the block's own byte count, so the vector holds exactly the block and
    // nothing after it; the cases below then alter either this length or the vector's size on
    // their own.
    std::vector<BYTE> bytes(reinterpret_cast<BYTE *>(info), reinterpret_cast<BYTE *>(info) + info->dwCspInfoLen);
    // The block from GetCSPInfo is released through FreeCSPInfo only after its bytes are copied,
    // so nothing returned points into it.
    CContainer::FreeCSPInfo(info);
    return bytes;
}

// Views the vector's bytes as the block header in place, so writes through it change the bytes the
// case later hands on.
KERB_SMARTCARD_CSP_INFO *Info(std::vector<BYTE> &b) { return reinterpret_cast<KERB_SMARTCARD_CSP_INFO *>(b.data()); }

// Holds no members of its own: each test gets the seeded machine and the log helpers of
// CardMachineTest.
class CspContainersTest : public CardMachineTest {};

// Each case builds a block, optionally names a selected container and a SessionId value, and
// checks both the verdict and the exact refusal line.
TEST_F(CspContainersTest, ValidateCspInfoTable) {
    // The selected container differs from the block's only in case, so a match here is
    // case-insensitive.
    CContainer selected(kReader0, W("card"), MS_SCARD_PROV_W, W("tp-Selected"), AT_SIGNATURE, 0, nullptr);
    // A container whose name differs from every block's, for the case where the pack must not
    // match the selection.
    CContainer other(kReader0, W("card"), MS_SCARD_PROV_W, W("tp-other"), AT_SIGNATURE, 0, nullptr);
    struct Case {
        const char *what;
        std::function<std::vector<BYTE>()> make;
        // When set, the block's container and provider must equal this container's; a null pointer
        // skips that check.
        CContainer *selected;
        // The SessionId value a block's container may not equal, compared without regard to case;
        // an empty string disables the check, as the case with W("") shows.
        const WCHAR *session;
        bool ok;
        const char *logged;  // the refusal's line
    } cases[] = {
        {"the card's provider and a tp- container", [] { return Block(W("tp-1")); }, nullptr, nullptr, true, nullptr},
        {"the provider in other case", [] { return Block(W("tp-1"), W("MICROSOFT base smart card crypto provider")); },
         nullptr, nullptr, true, nullptr},
        {"TP- in upper case", [] { return Block(W("TP-1")); }, nullptr, nullptr, true, nullptr},
        {"a provider with a backslash",
         [] { return Block(W("tp-1"), W("Microsoft Base Smart Card Crypto Provider\\x")); }, nullptr, nullptr, false,
         "ValidateCspInfo: rejected provider 'Microsoft Base Smart Card Crypto Provider\\x'"},
        {"another provider", [] { return Block(W("tp-1"), MS_ENHANCED_PROV_W); }, nullptr, nullptr, false,
         "ValidateCspInfo: rejected provider 'Microsoft Enhanced Cryptographic Provider v1.0'"},
        {"an empty provider", [] { return Block(W("tp-1"), W("")); }, nullptr, nullptr, false,
         "ValidateCspInfo: rejected provider ''"},
        {"the bare prefix", [] { return Block(W("tp-")); }, nullptr, nullptr, false,
         "ValidateCspInfo: rejected container 'tp-' (expected tp- prefix)"},
        {"another prefix", [] { return Block(W("xp-1")); }, nullptr, nullptr, false,
         "ValidateCspInfo: rejected container 'xp-1' (expected tp- prefix)"},
        {"the SessionId value", [] { return Block(W("tp-ABC")); }, nullptr, W("TP-abc"), false,
         "ValidateCspInfo: rejected container 'tp-ABC' because it matches SessionId registry value"},
        {"an empty SessionId counts for nothing", [] { return Block(W("tp-1")); }, nullptr, W(""), true, nullptr},
        {"the selected container, other case", [] { return Block(W("TP-SELECTED")); }, &selected, W("x"), true,
         nullptr},
        {"not the selected container", [] { return Block(W("tp-1")); }, &other, nullptr, false,
         "ValidateCspInfo: pCspInfo pack does not match selected container. PackContainer='tp-1' PackProvider="
         "'Microsoft Base Smart Card Crypto Provider' SelectedContainer='tp-other' SelectedProvider="
         "'Microsoft Base Smart Card Crypto Provider'"},
        {"a header-only block",
         [] {
             // Keeps the buffer whole but claims only the header: with dwCspInfoLen at 40, neither
             // name lies inside the block, so the provider reads as '(null)'.
             auto b = Block(W("tp-1"));
             Info(b)->dwCspInfoLen = 40;
             return b;
         },
         nullptr, nullptr, false, "ValidateCspInfo: rejected provider '(null)'"},
        {"a length beyond the buffer",
         [] {
             // The block claims two bytes more than the buffer passed, so the length cannot be
             // trusted and no name is read.
             auto b = Block(W("tp-1"));
             Info(b)->dwCspInfoLen += 2;
             return b;
         },
         nullptr, nullptr, false, "ValidateCspInfo: rejected provider '(null)'"},
        {"the buffer cut short",
         [] {
             // The buffer loses its last two bytes while dwCspInfoLen still claims them, the
             // mirror image of the previous case.
             auto b = Block(W("tp-1"));
             b.resize(b.size() - 2);
             return b;
         },
         nullptr, nullptr, false, "ValidateCspInfo: rejected provider '(null)'"},
        {"a provider offset far outside",
         [] {
             // An offset this large would overflow any byte sum built from it; the provider must
             // still read as '(null)' rather than wrapping round to some inner byte.
             auto b = Block(W("tp-1"));
             Info(b)->nCSPNameOffset = 0xFFFFFFFFu;
             return b;
         },
         nullptr, nullptr, false, "ValidateCspInfo: rejected provider '(null)'"},
        {"a container offset just past the end",
         [] {
             // Offsets count WCHARs after the 40-byte header, so with a block of, say, 200 bytes
             // this gives (200 - 40) / 2 = 80, which points exactly at the end: no character of
             // the name lies inside.
             auto b = Block(W("tp-1"));
             Info(b)->nContainerNameOffset = (Info(b)->dwCspInfoLen - 40) / 2;
             return b;
         },
         nullptr, nullptr, false, "ValidateCspInfo: rejected container '(null)' (expected tp- prefix)"},
        {"a provider without its terminator",
         [] {
             // The provider is the last string in the block, so its terminator is the final WCHAR;
             // overwriting its low byte leaves the name running to the block's end unterminated.
             auto b = Block(W("tp-1"));
             b[b.size() - 2] = 'X';
             return b;
         },
         nullptr, nullptr, false, "ValidateCspInfo: rejected provider '(null)'"},
        {"a block shorter than its header",
         [] {
             // Thirty bytes do not even hold the 40-byte header, so no field after the buffer's
             // end may be read.
             auto b = Block(W("tp-1"));
             b.resize(30);
             return b;
         },
         nullptr, nullptr, false, "ValidateCspInfo: rejected provider '(null)'"},
    };
    // Each case prints its label through SCOPED_TRACE, so a failure names the case that broke.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> b = c.make();
        // The log is cleared before each call, so Logged sees only this case's lines and a refusal
        // cannot come from an earlier case.
        ClearLog();
        // Exactly the block's bytes on the heap: a read past them is an error the sanitizer reports.
        std::unique_ptr<BYTE[]> exact(new BYTE[b.size()]);
        memcpy(exact.get(), b.data(), b.size());
        // The size passed is the buffer's real size, not dwCspInfoLen, so the cases where the two
        // disagree exercise the check between them.
        EXPECT_EQ(ValidateCspInfo(reinterpret_cast<KERB_SMARTCARD_CSP_INFO *>(exact.get()),
                                  static_cast<DWORD>(b.size()), c.selected, c.session),
                  c.ok);
        if (c.logged) {
            EXPECT_TRUE(Logged(c.logged)) << Log();
        }
        // An accepted block must leave the log empty: acceptance writes no line at all.
        if (c.ok) {
            EXPECT_EQ(Log(), "");
        }
    }
    ClearLog();
    // A null block is refused without a trace line, whatever size is claimed.
    EXPECT_FALSE(ValidateCspInfo(nullptr, 100, nullptr, nullptr));
    EXPECT_EQ(Log(), "");
}

// Both names come back as pointers into the block itself; the key spec is read from the header
// alone.
TEST_F(CspContainersTest, UnpackClearsItsOutputsAndTakesOnlyWhatTheBlockHolds) {
    std::vector<BYTE> b = Block(W("tp-1"), MS_SCARD_PROV_W, AT_KEYEXCHANGE);
    // Junk values show that every output is overwritten, not left over from before.
    LPCWSTR provider = W("junk"), container = W("junk");
    DWORD spec = 99;
    UnpackCspInfo(Info(b), static_cast<DWORD>(b.size()), &provider, &container, &spec);
    EXPECT_EQ(WString(provider), MS_SCARD_PROV_W);
    EXPECT_EQ(WString(container), W("tp-1"));
    EXPECT_EQ(spec, DWORD(AT_KEYEXCHANGE));

    // Once only the header is claimed, the names are out of reach and come back null, while the
    // key spec is still taken from the header.
    Info(b)->dwCspInfoLen = 40;
    UnpackCspInfo(Info(b), static_cast<DWORD>(b.size()), &provider, &container, &spec);
    EXPECT_EQ(provider, nullptr);
    EXPECT_EQ(container, nullptr);
    EXPECT_EQ(spec, DWORD(AT_KEYEXCHANGE));  // the header's key spec all the same

    provider = container = W("junk");
    spec = 99;
    // With no block at all, every output is reset: null names and a zero key spec.
    UnpackCspInfo(nullptr, 0, &provider, &container, &spec);
    EXPECT_EQ(provider, nullptr);
    EXPECT_EQ(container, nullptr);
    EXPECT_EQ(spec, 0u);
    // Null output pointers are allowed; the call must write through none of them.
    UnpackCspInfo(Info(b), static_cast<DWORD>(b.size()), nullptr, nullptr, nullptr);  // nothing asked, nothing written
}

// Each input is trimmed and lower-cased; then one known key such as upn, rfc822 or email, with ':'
// or '=', is stripped, and only that key, so "UPN = c@d" keeps its text and "cn=a=b" is left
// whole.
TEST_F(CspContainersTest, StripPrincipalPrefixTable) {
    struct Case {
        const WCHAR *in;
        const WCHAR *want;
    } cases[] = {
        {W("  Email:Rfc822=Alice@Corp.Example  "), W("alice@corp.example")},
        {W("upn:upn=name"), W("name")},
        {W("UPN:Bob@Corp"), W("bob@corp")},
        {W("rfc822:x@y"), W("x@y")},
        {W("email=a@b"), W("a@b")},
        {W("UPN = c@d"), W("upn = c@d")},  // the key must be exactly upn
        {W("other=value"), W("other=value")},
        {W("cn=a=b"), W("cn=a=b")},
        {W("upn:"), W("")},
        {W("\t \r\n"), W("")},
        {W(""), W("")},
        {W("  DOMAIN\\User  "), W("domain\\user")},
    };
    // Narrow(c.in) labels the failing input, since the table holds wide strings.
    for (const Case &c : cases) EXPECT_EQ(StripPrincipalPrefix(c.in), WString(c.want)) << Narrow(c.in);
    // Only leading and trailing whitespace goes; the space inside "a b" stays.
    EXPECT_EQ(TrimWideWhitespace(W("\t a b \n")), W("a b"));
}

// The card of each search test: alice's containers with certificates of three ages, bob's, a key without a
// certificate, an exchange-only key, a certificate naming two principals and a container that is not a tp- one.
class EnrollmentSearchTest : public CspContainersTest {
protected:
    // A fresh card for every test; the containers come only from Seed, or from the test itself
    // where it needs another set.
    void SetUp() override {
        CspContainersTest::SetUp();
        card_ = CreateCard();
    }
    // Expiry offsets are in days from now: mid +10, newest +20, expired -1, bob +30, exchange +40,
    // both +5; noCert_ has none, and exchange_ holds only an AT_KEYEXCHANGE key.
    void Seed() {
        int64_t now = UnixNow();
        mid_ = AddContainer({{AT_SIGNATURE, UserCertificate("Alice", "alice@corp.example", now + 10 * 86400)}});
        newest_ = AddContainer({{AT_SIGNATURE, UserCertificate("Alice", "Alice@Corp.Example", now + 20 * 86400)}});
        expired_ = AddContainer({{AT_SIGNATURE, UserCertificate("Alice", "alice@corp.example", now - 86400)}});
        bob_ = AddContainer({{AT_SIGNATURE, UserCertificate("Bob", "bob@corp.example", now + 30 * 86400)}});
        noCert_ = AddContainer({{AT_SIGNATURE, ""}});
        exchange_ = AddContainer({{AT_KEYEXCHANGE, UserCertificate("Alice", "alice@corp.example", now + 40 * 86400)}});
        // The SAN names carol and alice as two UPN other names, so this one container matches
        // either principal.
        both_ = AddContainer(
            {{AT_SIGNATURE, tw::testing::SelfSignedWithSan("otherName:1.3.6.1.4.1.311.20.2.3;UTF8:carol@corp.example,"
                                                           "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@corp.example",
                                                           now + 5 * 86400, "Two Names")}});
    }

public:
    // Each field holds the name of the container Seed created, for comparison with the search
    // results.
    WString card_, mid_, newest_, expired_, bob_, noCert_, exchange_, both_;
};

// Reusable means alice's principal in the certificate's SAN and an AT_SIGNATURE key; the list is
// sorted by expiry, latest first, so +20, +10, +5 days and then the expired -1 day.
TEST_F(EnrollmentSearchTest, ListsTheUsersContainersNewestFirst) {
    Seed();
    std::vector<EnrollmentContainerEntry> entries;
    ASSERT_TRUE(FindUserContainersForEnrollment(W("alice@corp.example"), entries));
    std::vector<WString> order;
    for (const auto &e : entries) {
        order.push_back(e.container);
        EXPECT_EQ(e.provider, MS_SCARD_PROV_W);
        EXPECT_EQ(e.reader, kReader0);
        // Only the certificate that ended a day ago is flagged expired.
        EXPECT_EQ(e.expired, e.container == expired_) << Narrow(e.container);
    }
    // exchange_ ends latest (+40) but is missing, since it has no signature key, and bob_ is
    // missing because its SAN names bob.
    EXPECT_EQ(order, (std::vector<WString>{newest_, mid_, both_, expired_}));

    // Builds the expected trace line by putting the container name in place of the first %s.
    auto line = [&](const char *fmt, const WString &name) {
        return std::string(fmt).replace(std::string(fmt).find("%s"), 2, Narrow(name));
    };
    EXPECT_TRUE(
        Logged(line("container '%s' belongs to another principal (SAN='bob@corp.example') - not reused", bob_)));
    EXPECT_TRUE(Logged(line("container '%s' has no readable certificate: 0x8010002C", noCert_)));
    EXPECT_TRUE(Logged(line("container '%s' has no AT_SIGNATURE key: 0x8009000D", exchange_)));
    EXPECT_TRUE(Logged(line("container '%s' matches (expired=1) subject='Alice'", expired_)));
    EXPECT_TRUE(Logged("FindUserContainersForEnrollment: 4 reusable container(s) for 'alice@corp.example'"));
    EXPECT_TRUE(Logged("FindUserContainersForEnrollment: matching certificate SAN against: alice@corp.example"));

    // The newest pick is the head of the same ordered list, so newest_ wins over mid_ and both_.
    WString provider, container;
    ASSERT_TRUE(FindNewestUserContainerForEnrollment(W("alice@corp.example"), provider, container));
    EXPECT_EQ(container, newest_);
    EXPECT_EQ(provider, MS_SCARD_PROV_W);
    EXPECT_TRUE(Logged("FindNewestUserContainerForEnrollment: selected " + Narrow(newest_) + " (expired=0)"));

    // Only carol's other name on one certificate: she has that container alone.
    ASSERT_TRUE(FindUserContainersForEnrollment(W("CAROL@corp.example"), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].container, both_);
    // A principal with no match yields false and an emptied list, even though the list held an
    // entry from the previous call.
    EXPECT_FALSE(FindUserContainersForEnrollment(W("dave@corp.example"), entries));
    EXPECT_TRUE(entries.empty());
    // An empty principal is refused outright.
    EXPECT_FALSE(FindUserContainersForEnrollment(W(""), entries));
}

// Of two expired certificates, -5 and -1 days, the later expiry wins and the selection is logged
// as expired.
TEST_F(EnrollmentSearchTest, OnlyTheNewestExpiredIsSelectedWhenNothingIsValid) {
    int64_t now = UnixNow();
    WString older = AddContainer({{AT_SIGNATURE, UserCertificate("Alice", "alice@corp.example", now - 5 * 86400)}});
    WString newer = AddContainer({{AT_SIGNATURE, UserCertificate("Alice", "alice@corp.example", now - 86400)}});
    WString provider, container;
    ASSERT_TRUE(FindNewestUserContainerForEnrollment(W("alice@corp.example"), provider, container));
    EXPECT_EQ(container, newer);
    EXPECT_TRUE(Logged("FindNewestUserContainerForEnrollment: selected " + Narrow(newer) + " (expired=1)"));
    (void)older;
}

TEST_F(EnrollmentSearchTest, WithoutTheCardTheSearchReportsTheProbe) {
    // With the card removed, the search fails at AskForCard and logs the state of the probe it
    // made.
    SetCardPresent(card_, false);
    std::vector<EnrollmentContainerEntry> entries;
    EXPECT_FALSE(FindUserContainersForEnrollment(W("alice@corp.example"), entries));
    EXPECT_TRUE(Logged("FindUserContainersForEnrollment: AskForCard failed."));
    EXPECT_TRUE(Logged("VirtualSmartCard: FindUserContainersForEnrollment: sdinitialized=true"));
    EXPECT_TRUE(Logged("device=NOT PRESENT"));
}

// Each case empties the card, reseeds it, and checks that only alice's matching containers other
// than the kept one are removed.
TEST_F(EnrollmentSearchTest, CleanupKeepsTheNamedContainerInEveryCase) {
    struct Case {
        const char *what;
        std::function<WString(EnrollmentSearchTest &)> keep;
    } cases[] = {
        {"the newest", [](EnrollmentSearchTest &t) { return t.newest_; }},
        {"an older valid one", [](EnrollmentSearchTest &t) { return t.mid_; }},
        {"the expired one", [](EnrollmentSearchTest &t) { return t.expired_; }},
        {"a name in other case",
         [](EnrollmentSearchTest &t) {
             WString upper = t.mid_;
             for (WCHAR &c : upper) c = towupper(c);
             return upper;
         }},
        {"a name not on the card", [](EnrollmentSearchTest &) { return WString(W("tp-missing")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every container from the previous case is deleted first, so the names Seed returns are
        // the only ones on the card.
        for (const WString &name : Containers(card_)) {
            HCRYPTPROV gone = 0;
            // Deleting a key set on the card needs the PIN presented, so authentication comes
            // first for each deletion.
            Authenticate();
            CryptAcquireContextW(&gone, (W("\\\\.\\") + WString(kReader0) + W("\\") + name).c_str(), MS_SCARD_PROV_W,
                                 PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET);
        }
        Seed();
        WString keep = c.keep(*this);
        // Cached PINs are dropped, so the clean-up has to authenticate on its own.
        ForgetPins();  // as in a new process: the clean-up must present the card PIN itself
        ClearLog();
        CleanupUserEnrollmentContainers(W("alice@corp.example"), keep);
        std::vector<WString> left = Containers(card_);
        auto has = [&](const WString &n) {
            return std::any_of(left.begin(), left.end(),
                               [&](const WString &x) { return _wcsicmp(x.c_str(), n.c_str()) == 0; });
        };
        // Alice's other containers went; the kept one, bob's and those that are no match for alice stay.
        for (const WString &n : {newest_, mid_, expired_, both_})
            EXPECT_EQ(has(n), _wcsicmp(n.c_str(), keep.c_str()) == 0) << Narrow(n);
        // bob_'s SAN names bob, noCert_ has no certificate and exchange_ no signature key, so none
        // of them counts as alice's.
        for (const WString &n : {bob_, noCert_, exchange_}) EXPECT_TRUE(has(n)) << Narrow(n);
        // Log() prints the whole trace if a removal failed.
        EXPECT_EQ(CountLogged("Enrollment cleanup: failed to remove container"), 0) << Log();
        // At least three removals: three when keep names one of the four, four when it names none.
        EXPECT_GE(
            CountLogged("Enrollment cleanup: removed container. Provider=Microsoft Base Smart Card Crypto Provider "
                        "Container=tp-"),
            3);
    }
    // Without a user or a container to keep, nothing is looked at.
    size_t count = Containers(card_).size();
    // The log is cleared so the empty check below sees only the two calls.
    ClearLog();
    // An empty user or an empty container to keep turns the clean-up into a no-op: the card keeps
    // every container and the log stays empty.
    CleanupUserEnrollmentContainers(W(""), W("tp-x"));
    CleanupUserEnrollmentContainers(W("alice@corp.example"), W(""));
    EXPECT_EQ(Containers(card_).size(), count);
    EXPECT_EQ(Log(), "");
}

// ---- the user's session token ----

class SessionTokenTest : public CspContainersTest {
protected:
    // A domain alice and a local alice share the user name, so only the SID or the domain can tell
    // their sessions apart; bob is a second domain user.
    void SetUp() override {
        CspContainersTest::SetUp();
        ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example.com"), nullptr, nullptr), 0u);
        ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Pw-local1"), nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(W("CORP"), W("alice"), W("Pw-domain1"), nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(W("CORP"), W("bob"), W("Pw-bob1"), nullptr, nullptr, 0), 0u);
        // The local account's SID is looked up under this computer's name, the domain's under
        // CORP; an empty result means the lookup failed.
        localSid_ = SidOf(W("TARNWICK-PC\\alice"));
        domainSid_ = SidOf(W("CORP\\alice"));
        ASSERT_FALSE(localSid_.empty());
        ASSERT_FALSE(domainSid_.empty());
    }
    // Returns the account's SID as text, or an empty string when the lookup fails.
    static WString SidOf(const WCHAR *name) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD cb = sizeof sid;
        WCHAR domain[64];
        DWORD cch = 64;
        SID_NAME_USE use;
        // The domain buffer holds 64 characters; a longer domain name makes the lookup fail and
        // the result empty.
        if (!LookupAccountNameW(nullptr, name, sid, &cb, domain, &cch, &use)) return WString();
        LPWSTR text = nullptr;
        // The text SID is allocated by the system and freed with LocalFree once it is copied.
        ConvertSidToStringSidW(sid, &text);
        WString s = text;
        LocalFree(text);
        return s;
    }
    // The SID of a token's user, or empty.
    static WString Owner(HANDLE token) {
        // A null token yields an empty SID, so a case expecting no token compares cleanly.
        if (!token) return {};
        BYTE buffer[256];
        DWORD cb = 0;
        // The 256-byte buffer must hold the TOKEN_USER and its SID; if it does not fit, the call
        // fails and the result is empty.
        if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &cb)) return {};
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(reinterpret_cast<PTOKEN_USER>(buffer)->User.Sid, &text);
        WString s = text;
        LocalFree(text);
        return s;
    }
    WString localSid_, domainSid_;
};

TEST_F(SessionTokenTest, FoundBySidThenByDomainAndName) {
    // Session 2 is the local alice, active; session 3 is the domain alice, disconnected; session 4
    // is bob, idle.
    ASSERT_EQ(PalSetSession(2, W("alice"), WTSActive, 0), 0u);              // this computer's alice
    ASSERT_EQ(PalSetSession(3, W("CORP\\alice"), WTSDisconnected, 0), 0u);  // the domain's alice, away
    ASSERT_EQ(PalSetSession(4, W("CORP\\bob"), WTSIdle, 0), 0u);
    const WCHAR *unknownSid = W("S-1-5-21-1-2-3-4242");
    struct Case {
        const char *what;
        const WCHAR *sid, *name, *domain;
        const WString *wantSid;
    } cases[] = {
        {"the domain account by SID, in a disconnected session", domainSid_.c_str(), W("alice"), W("TARNWICK-PC"),
         &domainSid_},
        {"the local account by SID", localSid_.c_str(), nullptr, nullptr, &localSid_},
        {"by name and the domain's flat name", nullptr, W("ALICE"), W("corp"), &domainSid_},
        {"by name and this computer's name", W(""), W("alice"), W("TARNWICK-PC"), &localSid_},
        {"a SID nobody is signed in with falls back to name and domain", unknownSid, W("alice"), W("CORP"),
         &domainSid_},
        {"a SID that is no SID falls back too", W("not-a-sid"), W("alice"), W("CORP"), &domainSid_},
        {"name and a domain nobody is signed in from", nullptr, W("alice"), W("OTHER"), nullptr},
        {"a session in another state is not used", nullptr, W("bob"), W("CORP"), nullptr},
        {"nothing to look for", nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The caller owns the returned token and closes it at the end of the loop.
        HANDLE token = FindUserSessionToken(c.sid, c.name, c.domain);
        WString sid = Owner(token);
        // Session 4 is idle and yields no token, while the disconnected session 3 does, so idle
        // sessions are the ones passed over.
        if (c.wantSid) {
            ASSERT_NE(token, nullptr);
            EXPECT_EQ(sid, *c.wantSid);
            DWORD type = 0, cb = 0;
            ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof type, &cb));
            // The token comes back ready to impersonate with, not as a primary token.
            EXPECT_EQ(type, DWORD(TokenImpersonation));
        } else {
            EXPECT_EQ(token, nullptr);
        }
        if (token) CloseHandle(token);
    }
}

// Impersonation lasts exactly as long as the scope object; after it is destroyed the thread is
// back to its own account.
TEST_F(SessionTokenTest, ScopeImpersonatesForItsLifeOnly) {
    ASSERT_EQ(PalSetSession(3, W("CORP\\alice"), WTSActive, 0), 0u);
    auto who = [] {
        WCHAR name[64] = {};
        DWORD cch = 64;
        GetUserNameW(name, &cch);
        return WString(name);
    };
    WString before = who();
    {
        // Only the SID and name are given, no domain; the SID is enough to find session 3.
        CspUserImpersonationScope scope(domainSid_.c_str(), W("alice"));
        EXPECT_TRUE(scope.IsImpersonating());
        EXPECT_EQ(who(), W("alice"));
    }
    // Leaving the scope reverts the thread to the account it had before.
    EXPECT_EQ(who(), before);
    {
        // A SID and a name with no session: the scope does not impersonate, and it logs that CSP
        // access runs as the process account.
        CspUserImpersonationScope scope(W("S-1-5-21-9-9-9-1001"), W("zed"), W("CORP"));
        EXPECT_FALSE(scope.IsImpersonating());
        EXPECT_EQ(who(), before);
    }
    EXPECT_TRUE(
        Logged("CspUserImpersonationScope: no session token for UserSid=S-1-5-21-9-9-9-1001 UserName=zed; CSP "
               "access runs as the process account."));
    // Cleared so the check that follows sees only the null-argument scope.
    ClearLog();
    { CspUserImpersonationScope nobody(nullptr, nullptr); }
    // A scope with neither SID nor name looks for nothing and logs nothing.
    EXPECT_EQ(Log(), "");
}

}  // namespace
