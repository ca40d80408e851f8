// SIDs, account lookups, LSA lookups, the domain controller, the process token, the password check, and the
// machine tool's account and domain commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <dsgetdc.h>
#include <lm.h>
#include <ntsecapi.h>
#include <windows.h>

#include "accounts_cli.h"
#include "captured_output.h"
#include "machine_fixture.h"
#include "pal/accounts.h"
#include "wide_string.h"

namespace {

using tw::testing::MachineTest;

// The simulated computer's name. Looking it up gives the machine domain, and local accounts report
// it as their domain.
constexpr WCHAR kMachine[] = u"TARNWICK-PC";
// The local alice gets kPasswordLocal and the domain accounts get kPasswordDomain, so a password
// check shows which alice answered.
constexpr char kPasswordLocal[] = "Local-Pass1", kPasswordDomain[] = "Domain-Pass1";

// Keeps only the low byte of each UTF-16 unit, so it fits the ASCII names these tests use.
std::string Narrow(const WString &w) {
    std::string s;
    for (WCHAR c : w) s.push_back(static_cast<char>(c));
    return s;
}
// Widens byte by byte, the ASCII-only counterpart of Narrow above.
WString Wide(const std::string &s) { return WString(s.begin(), s.end()); }

// Runs a winmachine command line ("account add ...") in this process.
int Tool(std::vector<std::string> args, std::string *err = nullptr) {
    // The command runner expects argv[0] to be the program name, as on a real command line.
    args.insert(args.begin(), "winmachine");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    // A null entry ends argv, as C's main expects.
    argv.push_back(nullptr);
    int rc = -1;
    std::optional<tw::testing::CapturedOutput> errors;
    // Standard error is captured only when the caller asks for it; otherwise it passes through.
    if (err) errors.emplace(STDERR_FILENO);
    // Standard output is always captured and then dropped by Take, so listings don't clutter test
    // output.
    tw::testing::CapturedOutput out(STDOUT_FILENO);
    bool handled = twmachine::TryRunAccountsCommand(static_cast<int>(args.size()), argv.data(), &rc);
    out.Take();
    if (err) *err = errors->Take();
    EXPECT_TRUE(handled);
    return rc;
}

std::string SidText(PSID sid) {
    LPWSTR text = nullptr;
    // Returns a marker string instead of failing, so an EXPECT can still print something for a bad
    // SID.
    if (!ConvertSidToStringSidW(sid, &text)) return "(invalid)";
    std::string s = Narrow(text);
    LocalFree(text);
    return s;
}

// Result of LookupName. ok is set only when both calls succeed, and error holds the failing call's
// GetLastError value, or 0 after success.
struct Lookup {
    bool ok = false;
    DWORD error = 0;
    std::string sid;
    WString domain;
    SID_NAME_USE use = SidTypeUnknown;
};

// The two-call lookup as callers make it.
Lookup LookupName(const WCHAR *name, const WCHAR *system = nullptr) {
    Lookup r;
    DWORD cb = 0, cch = 0;
    SID_NAME_USE use;
    // With null buffers the first call must fail. It reports cb as the SID's byte size and cch as
    // the domain length in characters, terminator included.
    if (LookupAccountNameW(system, name, nullptr, &cb, nullptr, &cch, &use)) {
        ADD_FAILURE() << "the size call succeeded";
        return r;
    }
    r.error = GetLastError();
    // Any other error, such as ERROR_NONE_MAPPED, ends the lookup here with ok false.
    if (r.error != ERROR_INSUFFICIENT_BUFFER) return r;
    std::vector<BYTE> sid(cb);
    WString domain(cch, u'\0');
    if (!LookupAccountNameW(system, name, sid.data(), &cb, domain.data(), &cch, &use)) {
        r.error = GetLastError();
        return r;
    }
    // The second call must write back the SID's exact length in cb.
    EXPECT_EQ(cb, GetLengthSid(sid.data()));
    r.ok = true;
    r.error = 0;
    r.sid = SidText(sid.data());
    // After success cch excludes the terminator. For "CORP" the buffer holds 5 characters and cch
    // becomes 4, so substr drops the null.
    r.domain = domain.substr(0, cch);
    r.use = use;
    return r;
}

// The computer name resolves to the machine domain, whose SID is the prefix of every local account
// SID.
std::string MachineSid() {
    Lookup l = LookupName(kMachine);
    EXPECT_EQ(l.use, SidTypeDomain);
    return l.sid;
}

// CORP resolves to the joined domain, whose SID prefixes every domain account's SID.
std::string DomainSid() {
    Lookup l = LookupName(u"CORP");
    EXPECT_EQ(l.use, SidTypeDomain);
    return l.sid;
}

bool StartsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// ---- SIDs ----

TEST(Sid, TextRoundTrip) {
    // Each case gives text in and canonical text out. A lower-case s, a hex authority below 2^32
    // and SDDL aliases such as SY all come out as S-1-..., while 0x123456789ABC is at least 2^32
    // and stays hex in lower case.
    struct Case {
        const char *text, *canonical;
    } cases[] = {
        {"S-1-5-18", "S-1-5-18"},
        {"s-1-5-32-544", "S-1-5-32-544"},
        {"S-1-5", "S-1-5"},
        {"S-1-0x5-18", "S-1-5-18"},
        {"S-1-0x123456789ABC-7", "S-1-0x123456789abc-7"},
        {"S-1-5-21-1-2-3-4294967295", "S-1-5-21-1-2-3-4294967295"},
        {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12", "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12"},
        {"SY", "S-1-5-18"},
        {"BA", "S-1-5-32-544"},
        {"WD", "S-1-1-0"},
    };
    for (const Case &c : cases) {
        PSID sid = nullptr;
        // Both the SID and the narrow text are allocated by the conversion calls and freed with
        // LocalFree.
        ASSERT_TRUE(ConvertStringSidToSidA(c.text, &sid)) << c.text;
        EXPECT_TRUE(IsValidSid(sid));
        EXPECT_EQ(SidText(sid), c.canonical);
        LPSTR narrow = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidA(sid, &narrow));
        EXPECT_STREQ(narrow, c.canonical);
        LocalFree(narrow);
        LocalFree(sid);
    }
}

TEST(Sid, BadTextIsInvalidSid) {
    // Covers empty and cut-off text, revision 2, empty and trailing fields, stray characters and
    // spaces, and a subauthority of 2^32. It also covers an authority of 2^48, an unknown alias
    // and sixteen subauthorities, one more than the fifteen allowed.
    const char *bad[] = {"",          "S",           "S-1",         "S-1-",          "S-2-5-18",
                         "S-1-5-",    "S-1-5--18",   "S-1-5-18x",   " S-1-5-18",     "S-1-5-4294967296",
                         "S-1-x-18",  "XY",          "S-1-5-18 ",   "S-1-281474976710656-1",
                         "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"};
    for (const char *text : bad) {
        // Starts non-null, so the test sees the failed call clear the output.
        PSID sid = reinterpret_cast<PSID>(1);
        SetLastError(0);
        EXPECT_FALSE(ConvertStringSidToSidA(text, &sid)) << text;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID)) << text;
        EXPECT_EQ(sid, nullptr);
    }
    BYTE revision2[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    LPWSTR text = nullptr;
    EXPECT_FALSE(ConvertSidToStringSidW(revision2, &text));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
    EXPECT_FALSE(IsValidSid(revision2));
    EXPECT_FALSE(IsValidSid(nullptr));
}

TEST(Sid, BinaryFunctions) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                         0, &admins));
    // 16 bytes: 8 for the revision, count and authority, plus 4 for each of the two
    // subauthorities.
    EXPECT_EQ(GetLengthSid(admins), 16u);
    EXPECT_EQ(*GetSidSubAuthorityCount(admins), 2);
    EXPECT_EQ(*GetSidSubAuthority(admins, 1), 544u);

    DWORD cb = 0;
    // Size probe: with a null buffer the call fails and reports the 16 bytes it needs in cb.
    EXPECT_FALSE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, nullptr, &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(cb, 16u);
    BYTE wk[SECURITY_MAX_SID_SIZE];
    cb = sizeof wk;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, wk, &cb));
    EXPECT_TRUE(EqualSid(admins, wk));
    EXPECT_TRUE(IsWellKnownSid(wk, WinBuiltinAdministratorsSid));
    EXPECT_FALSE(IsWellKnownSid(wk, WinBuiltinUsersSid));

    // 12 bytes is four short of the 16 the SID needs, so CopySid must refuse.
    BYTE small[12];
    EXPECT_FALSE(CopySid(sizeof small, small, admins));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    BYTE copy[16];
    ASSERT_TRUE(CopySid(sizeof copy, copy, admins));
    EXPECT_TRUE(EqualSid(copy, admins));

    // Account SIDs hang off a domain SID.
    PSID domain = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-21-10-20-30", &domain));
    cb = sizeof wk;
    // Account SIDs append their RID to the given domain SID, here 500 for the Administrator.
    // Without a domain SID the call fails with ERROR_INVALID_PARAMETER.
    ASSERT_TRUE(CreateWellKnownSid(WinAccountAdministratorSid, domain, wk, &cb));
    EXPECT_EQ(SidText(wk), "S-1-5-21-10-20-30-500");
    cb = sizeof wk;
    EXPECT_FALSE(CreateWellKnownSid(WinAccountAdministratorSid, nullptr, wk, &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    PSID too_many = nullptr;
    // AllocateAndInitializeSid takes at most eight subauthorities, so a count of 9 fails and the
    // output must stay null.
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 1, 2, 3, 4, 5, 6, 7, 8, &too_many));
    EXPECT_EQ(too_many, nullptr);
    LocalFree(domain);
    FreeSid(admins);
}

// ---- a machine with local and domain users ----

class Accounts : public MachineTest {
protected:
    // Each test starts with a local alice, a joined CORP domain, a domain alice with a UPN and a
    // domain bob. The join must come first, because domain accounts need a joined domain.
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(Tool({"account", "add", "alice", "--password", kPasswordLocal}), 0);
        ASSERT_EQ(Tool({"domain", "join", "CORP", "corp.example.com"}), 0);
        ASSERT_EQ(Tool({"account", "add", "alice", "--domain", "CORP", "--password", kPasswordDomain, "--upn",
                        "alice.smith@corp.example.com"}),
                  0);
        ASSERT_EQ(Tool({"account", "add", "bob", "--domain", "CORP", "--password", kPasswordDomain}), 0);
    }
    void TearDown() override {
        // Tests set PAL_ACCOUNT to choose the process token's user. Clearing it keeps that choice
        // from leaking into later tests.
        unsetenv("PAL_ACCOUNT");
        MachineTest::TearDown();
    }
};

TEST_F(Accounts, LookupAccountNameResolvesAsWindows) {
    // Both SIDs are fetched before the table, because the expected prefixes are built from them.
    std::string machine = MachineSid(), domain = DomainSid();
    ASSERT_TRUE(StartsWith(machine, "S-1-5-21-"));
    ASSERT_TRUE(StartsWith(domain, "S-1-5-21-"));
    ASSERT_NE(machine, domain);
    struct Case {
        const WCHAR *name;
        const WCHAR *domain;
        std::string sid_prefix;
        SID_NAME_USE use;
    } cases[] = {
        {u"alice", kMachine, machine + "-", SidTypeUser},  // this computer's accounts come before the domain's
        {u"tarnwick-pc\\ALICE", kMachine, machine + "-", SidTypeUser},
        {u"CORP\\alice", u"CORP", domain + "-", SidTypeUser},
        {u"corp.example.com\\alice", u"CORP", domain + "-", SidTypeUser},
        {u"Alice.Smith@corp.example.com", u"CORP", domain + "-", SidTypeUser},
        {u"bob", u"CORP", domain + "-", SidTypeUser},
        {u"bob@corp.example.com", u"CORP", domain + "-", SidTypeUser},  // the implicit UPN
        {u"SYSTEM", u"NT AUTHORITY", "S-1-5-18", SidTypeWellKnownGroup},
        {u"NT AUTHORITY\\NETWORK SERVICE", u"NT AUTHORITY", "S-1-5-20", SidTypeWellKnownGroup},
        {u"Administrators", u"BUILTIN", "S-1-5-32-544", SidTypeAlias},
        {u"BUILTIN\\Users", u"BUILTIN", "S-1-5-32-545", SidTypeAlias},
        {u"Everyone", u"", "S-1-1-0", SidTypeWellKnownGroup},
        {u"Administrator", kMachine, machine + "-500", SidTypeUser},
    };
    // For users only the domain SID plus a dash is compared, since their RIDs are not fixed here.
    // Fixed SIDs such as S-1-5-18 serve as their own whole prefix.
    for (const Case &c : cases) {
        Lookup l = LookupName(c.name);
        ASSERT_TRUE(l.ok) << Narrow(c.name) << " error " << l.error;
        EXPECT_EQ(l.domain, WString(c.domain)) << Narrow(c.name);
        EXPECT_TRUE(StartsWith(l.sid, c.sid_prefix)) << Narrow(c.name) << " " << l.sid;
        EXPECT_EQ(l.use, c.use) << Narrow(c.name);
    }
    // The local and domain alice are different accounts, while the UPN and the CORP-qualified name
    // reach the same one.
    EXPECT_NE(LookupName(u"alice").sid, LookupName(u"CORP\\alice").sid);
    EXPECT_EQ(LookupName(u"CORP\\alice").sid, LookupName(u"alice.smith@corp.example.com").sid);

    // Unknown names, a wrong domain, a domain user qualified with the computer's name, and empty
    // or half-empty names all give ERROR_NONE_MAPPED.
    for (const WCHAR *name : {u"nobody", u"CORP\\nobody", u"OTHER\\alice", u"TARNWICK-PC\\bob",
                              u"nobody@corp.example.com", u"", u"CORP\\", u"\\alice"}) {
        Lookup l = LookupName(name);
        EXPECT_FALSE(l.ok) << Narrow(name);
        EXPECT_EQ(l.error, static_cast<DWORD>(ERROR_NONE_MAPPED)) << Narrow(name);
    }
}

TEST_F(Accounts, SizeProtocolReportsBothSizes) {
    DWORD cb = 0, cch = 0;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"CORP\\bob", nullptr, &cb, nullptr, &cch, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(cb, 28u);  // S-1-5-21-a-b-c-rid
    EXPECT_EQ(cch, 5u);  // "CORP" and its terminator
    // A big enough SID buffer with a short domain buffer still reports both.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    WCHAR domain[4];
    cb = sizeof sid;
    cch = 4;
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"CORP\\bob", sid, &cb, domain, &cch, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(cb, 28u);
    EXPECT_EQ(cch, 5u);

    // LookupAccountSid: the name and the domain in characters with their terminators.
    Lookup bob = LookupName(u"CORP\\bob");
    PSID bin = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(bob.sid.c_str(), &bin));
    DWORD cch_name = 0, cch_domain = 0;
    // For LookupAccountSid both counts are characters with the terminator: 4 for bob and 5 for
    // CORP.
    EXPECT_FALSE(LookupAccountSidW(nullptr, bin, nullptr, &cch_name, nullptr, &cch_domain, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(cch_name, 4u);
    EXPECT_EQ(cch_domain, 5u);
    WCHAR name[4], dom[5];
    ASSERT_TRUE(LookupAccountSidW(nullptr, bin, name, &cch_name, dom, &cch_domain, &use));
    EXPECT_EQ(WString(name), u"bob");
    EXPECT_EQ(WString(dom), u"CORP");
    // After success each count drops by one, since the terminators are no longer counted.
    EXPECT_EQ(cch_name, 3u);
    EXPECT_EQ(cch_domain, 4u);
    EXPECT_EQ(use, SidTypeUser);
    LocalFree(bin);

    // A RID that no account holds under the domain SID maps to nothing.
    PSID unknown = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA((DomainSid() + "-9999").c_str(), &unknown));
    EXPECT_FALSE(LookupAccountSidW(nullptr, unknown, nullptr, &cch_name, nullptr, &cch_domain, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
    LocalFree(unknown);
}

TEST_F(Accounts, LookupOnTheDomainController) {
    std::string domain = DomainSid();
    // DsGetDcName's record names the controller; a lookup there sees the domain's accounts, not this computer's.
    PDOMAIN_CONTROLLER_INFOW dc = nullptr;
    // DS_IS_FLAT_NAME marks CORP as the flat name. The record is freed with NetApiBufferFree after
    // its controller name has been used.
    ASSERT_EQ(DsGetDcNameW(nullptr, u"CORP", nullptr, nullptr, DS_IS_FLAT_NAME, &dc), ERROR_SUCCESS);
    Lookup l = LookupName(u"alice", dc->DomainControllerName);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.domain, u"CORP");
    EXPECT_TRUE(StartsWith(l.sid, domain + "-"));
    EXPECT_EQ(LookupName(u"TARNWICK-PC\\alice", dc->DomainControllerName).error, static_cast<DWORD>(ERROR_NONE_MAPPED));
    // The controller may also be named without the leading backslashes.
    EXPECT_TRUE(LookupName(u"alice", u"DC01").ok);
    NetApiBufferFree(dc);
    // An unknown server fails with an RPC error rather than ERROR_NONE_MAPPED. The computer's own
    // name behaves like a null system.
    EXPECT_EQ(LookupName(u"alice", u"\\\\ELSEWHERE").error, static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_TRUE(LookupName(u"alice", u"\\\\TARNWICK-PC").ok);
}

TEST_F(Accounts, UnreachableControllerFailsDomainLookupsOnly) {
    std::string local_alice = LookupName(u"alice").sid;
    // The controller stays unreachable until the matching off command below.
    ASSERT_EQ(Tool({"domain", "unreachable", "on"}), 0);
    // Local and well-known names still resolve without the controller.
    EXPECT_EQ(LookupName(u"alice").sid, local_alice);
    EXPECT_TRUE(LookupName(u"SYSTEM").ok);
    // bob exists only in CORP, so even the bare name and the UPN need the controller and fail with
    // the trust error.
    for (const WCHAR *name : {u"CORP\\alice", u"bob", u"bob@corp.example.com"})
        EXPECT_EQ(LookupName(name).error, static_cast<DWORD>(ERROR_TRUSTED_RELATIONSHIP_FAILURE)) << Narrow(name);
    EXPECT_EQ(LookupName(u"alice", u"\\\\DC01.corp.example.com").error, static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    ASSERT_EQ(Tool({"domain", "unreachable", "off"}), 0);
    EXPECT_TRUE(LookupName(u"CORP\\alice").ok);
}

// ---- LSA ----

struct Names {
    // text owns the characters and strings points into it. text is complete before the second
    // loop, so no pointer moves afterwards.
    std::vector<WString> text;
    std::vector<LSA_UNICODE_STRING> strings;
    explicit Names(std::initializer_list<const WCHAR *> names) {
        for (const WCHAR *n : names) text.emplace_back(n);
        for (WString &t : text) {
            // As callers build them: Length without, MaximumLength with the terminator.
            LSA_UNICODE_STRING s;
            s.Buffer = t.data();
            // Lengths are in bytes: "alice" gives Length 10 and MaximumLength 12.
            s.Length = static_cast<USHORT>(t.size() * 2);
            s.MaximumLength = static_cast<USHORT>(t.size() * 2 + 2);
            strings.push_back(s);
        }
    }
};

// Zeroed attributes and a null system open the local policy. If the open fails, the EXPECT reports
// it and a null handle comes back.
LSA_HANDLE OpenPolicy(ACCESS_MASK access = POLICY_LOOKUP_NAMES) {
    LSA_OBJECT_ATTRIBUTES attrs;
    ZeroMemory(&attrs, sizeof attrs);
    LSA_HANDLE h = nullptr;
    EXPECT_EQ(LsaOpenPolicy(nullptr, &attrs, access, &h), STATUS_SUCCESS);
    return h;
}

TEST_F(Accounts, LsaLookupNames2MapsEachName) {
    LSA_HANDLE h = OpenPolicy();
    Names names{u"alice", u"CORP\\bob", u"nobody", u"Everyone"};
    PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
    PLSA_TRANSLATED_SID2 sids = nullptr;
    // One unmapped name among four gives STATUS_SOME_NOT_MAPPED, and both lists are still returned
    // and must be freed.
    ASSERT_EQ(LsaLookupNames2(h, 0, 4, names.strings.data(), &domains, &sids), STATUS_SOME_NOT_MAPPED);
    ASSERT_NE(domains, nullptr);
    ASSERT_NE(sids, nullptr);
    EXPECT_EQ(SidText(sids[0].Sid), LookupName(u"alice").sid);
    EXPECT_EQ(sids[0].Use, SidTypeUser);
    EXPECT_EQ(SidText(sids[1].Sid), LookupName(u"CORP\\bob").sid);
    EXPECT_EQ(sids[2].Use, SidTypeUnknown);
    EXPECT_EQ(sids[2].Sid, nullptr);
    // An unmapped name gets no SID, use SidTypeUnknown and DomainIndex -1.
    EXPECT_EQ(sids[2].DomainIndex, -1);
    EXPECT_EQ(SidText(sids[3].Sid), "S-1-1-0");
    // Only two domains are referenced, the computer for alice and CORP for bob, so Everyone adds
    // no entry.
    ASSERT_EQ(domains->Entries, 2u);
    auto domain_name = [&](LONG i) {
        const LSA_UNICODE_STRING &n = domains->Domains[i].Name;
        // Length is in bytes, so halving it gives characters; the buffer need not end in a null.
        return WString(n.Buffer, n.Length / 2);
    };
    EXPECT_EQ(domain_name(sids[0].DomainIndex), kMachine);
    EXPECT_EQ(domain_name(sids[1].DomainIndex), u"CORP");
    EXPECT_EQ(SidText(domains->Domains[sids[1].DomainIndex].Sid), DomainSid());
    LsaFreeMemory(domains);
    LsaFreeMemory(sids);

    Names none{u"nobody", u"CORP\\nobody"};
    // When nothing maps, both output pointers come back null and nothing needs freeing.
    EXPECT_EQ(LsaLookupNames2(h, 0, 2, none.strings.data(), &domains, &sids), STATUS_NONE_MAPPED);
    EXPECT_EQ(domains, nullptr);
    EXPECT_EQ(sids, nullptr);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_NONE_MAPPED), static_cast<ULONG>(ERROR_NONE_MAPPED));

    // Bare names looked up on this computer only.
    Names bob{u"bob"};
    // LSA_LOOKUP_ISOLATED_AS_LOCAL limits bare names to this computer, so the domain-only bob is
    // not found.
    EXPECT_EQ(LsaLookupNames2(h, LSA_LOOKUP_ISOLATED_AS_LOCAL, 1, bob.strings.data(), &domains, &sids),
              STATUS_NONE_MAPPED);
    EXPECT_EQ(LsaClose(h), STATUS_SUCCESS);
    // The handle is gone after the first close, so a second close is refused.
    EXPECT_EQ(LsaClose(h), STATUS_INVALID_HANDLE);

    // A handle opened without POLICY_LOOKUP_NAMES is denied name lookups.
    LSA_HANDLE weak = OpenPolicy(POLICY_VIEW_LOCAL_INFORMATION);
    EXPECT_EQ(LsaLookupNames2(weak, 0, 1, bob.strings.data(), &domains, &sids), STATUS_ACCESS_DENIED);
    LsaClose(weak);
}

TEST_F(Accounts, LsaLookupNames2GivesTheUnreachableStatus) {
    struct Case {
        const char *option;  // --status, or null for the default
        NTSTATUS status;
        DWORD win32;
    } cases[] = {
        {nullptr, STATUS_TRUSTED_RELATIONSHIP_FAILURE, ERROR_TRUSTED_RELATIONSHIP_FAILURE},
        {"0xC00000DF", STATUS_NO_SUCH_DOMAIN, ERROR_NO_SUCH_DOMAIN},
        {"0xC0000233", STATUS_DOMAIN_CONTROLLER_NOT_FOUND, ERROR_DOMAIN_CONTROLLER_NOT_FOUND},
        {"0xC000005E", STATUS_NO_LOGON_SERVERS, ERROR_NO_LOGON_SERVERS},
    };
    LSA_HANDLE h = OpenPolicy();
    // Each pass turns unreachability on with the case's status, passed through --status or left to
    // the default.
    for (const Case &c : cases) {
        std::vector<std::string> cmd = {"domain", "unreachable", "on"};
        if (c.option) cmd.insert(cmd.end(), {"--status", c.option});
        ASSERT_EQ(Tool(cmd), 0);
        PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
        PLSA_TRANSLATED_SID2 sids = nullptr;
        Names bob{u"bob"};
        // bob needs the controller, so the whole call fails with the configured status rather than
        // STATUS_SOME_NOT_MAPPED.
        NTSTATUS st = LsaLookupNames2(h, 0, 1, bob.strings.data(), &domains, &sids);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(LsaNtStatusToWinError(st), c.win32);
        // A local name still maps.
        Names alice{u"alice"};
        ASSERT_EQ(LsaLookupNames2(h, 0, 1, alice.strings.data(), &domains, &sids), STATUS_SUCCESS);
        LsaFreeMemory(domains);
        LsaFreeMemory(sids);
    }
    LsaClose(h);
}

TEST(Lsa, NtStatusToWinError) {
    // Some expected codes are given as numbers. A status with no mapping, such as 0xC0FFEE01, must
    // give ERROR_MR_MID_NOT_FOUND.
    struct Case {
        NTSTATUS status;
        ULONG error;
    } cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_SOME_NOT_MAPPED, ERROR_SOME_NOT_MAPPED},
        {STATUS_NONE_MAPPED, 1332},
        {STATUS_NO_SUCH_DOMAIN, 1355},
        {STATUS_TRUSTED_RELATIONSHIP_FAILURE, 1789},
        {STATUS_DOMAIN_CONTROLLER_NOT_FOUND, 1908},
        {STATUS_NO_LOGON_SERVERS, 1311},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_LOGON_FAILURE, 1326},
        {STATUS_ACCOUNT_RESTRICTION, 1327},
        {STATUS_INVALID_LOGON_HOURS, 1328},
        {STATUS_INVALID_WORKSTATION, 1329},
        {STATUS_PASSWORD_EXPIRED, 1330},
        {STATUS_ACCOUNT_DISABLED, 1331},
        {STATUS_LOGON_TYPE_NOT_GRANTED, 1385},
        {STATUS_ACCOUNT_EXPIRED, 1793},
        {STATUS_PASSWORD_MUST_CHANGE, 1907},
        {STATUS_ACCOUNT_LOCKED_OUT, 1909},
        {STATUS_TIME_DIFFERENCE_AT_DC, 1398},
        {STATUS_NO_SUCH_USER, ERROR_NO_SUCH_USER},
        {STATUS_WRONG_PASSWORD, ERROR_INVALID_PASSWORD},
        {RPC_NT_SERVER_UNAVAILABLE, RPC_S_SERVER_UNAVAILABLE},
        {static_cast<NTSTATUS>(0xC0FFEE01), ERROR_MR_MID_NOT_FOUND},
    };
    for (const Case &c : cases) EXPECT_EQ(LsaNtStatusToWinError(c.status), c.error) << std::hex << c.status;
}

// ---- the domain ----

class Workgroup : public MachineTest {};

TEST_F(Workgroup, NoDomain) {
    // Starts non-null, so the test sees the failed call clear the output.
    PDOMAIN_CONTROLLER_INFOW dc = reinterpret_cast<PDOMAIN_CONTROLLER_INFOW>(1);
    EXPECT_EQ(DsGetDcNameW(nullptr, u"CORP", nullptr, nullptr, DS_IS_FLAT_NAME, &dc),
              static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    EXPECT_EQ(dc, nullptr);
    WCHAR buf[255] = {};
    DWORD n = 255;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsDomain, buf, &n));
    // A workgroup computer has no DNS domain: the call succeeds and reports length 0.
    EXPECT_EQ(n, 0u);
    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS type;
    ASSERT_EQ(NetGetJoinInformation(nullptr, &name, &type), NERR_Success);
    // Before any join, the computer reports the workgroup named WORKGROUP.
    EXPECT_EQ(WString(name), u"WORKGROUP");
    EXPECT_EQ(type, NetSetupWorkgroupName);
    NetApiBufferFree(name);
    std::string err;
    // Domain accounts need a joined domain, so the tool exits with 1 and says so on standard
    // error.
    EXPECT_EQ(Tool({"account", "add", "bob", "--domain", "CORP", "--password", "x"}, &err), 1);
    EXPECT_NE(err.find("not joined"), std::string::npos) << err;
}

TEST_F(Accounts, DsGetDcNameFindsTheController) {
    // Flat and DNS names in any case are found when the flags match their kind, and
    // DS_RETURN_FLAT_NAME gives the flat controller and domain names. A name of the wrong kind, an
    // unknown domain or conflicting flags fail.
    struct Case {
        const WCHAR *domain;
        ULONG flags;
        DWORD result;
        const WCHAR *dc, *name;
    } cases[] = {
        {nullptr, 0, 0, u"\\\\DC01.corp.example.com", u"corp.example.com"},
        {u"CORP", DS_IS_FLAT_NAME, 0, u"\\\\DC01.corp.example.com", u"corp.example.com"},
        {u"corp", DS_IS_FLAT_NAME | DS_RETURN_DNS_NAME, 0, u"\\\\DC01.corp.example.com", u"corp.example.com"},
        {u"CORP.example.com", DS_IS_DNS_NAME, 0, u"\\\\DC01.corp.example.com", u"corp.example.com"},
        {u"CORP", DS_RETURN_FLAT_NAME, 0, u"\\\\DC01", u"CORP"},
        {u"corp.example.com", DS_IS_FLAT_NAME, ERROR_NO_SUCH_DOMAIN, nullptr, nullptr},
        {u"CORP", DS_IS_DNS_NAME, ERROR_NO_SUCH_DOMAIN, nullptr, nullptr},
        {u"OTHER", 0, ERROR_NO_SUCH_DOMAIN, nullptr, nullptr},
        {u"CORP", DS_IS_FLAT_NAME | DS_IS_DNS_NAME, ERROR_INVALID_FLAGS, nullptr, nullptr},
        {u"CORP", DS_RETURN_FLAT_NAME | DS_RETURN_DNS_NAME, ERROR_INVALID_FLAGS, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        PDOMAIN_CONTROLLER_INFOW dc = nullptr;
        DWORD r = DsGetDcNameW(nullptr, c.domain, nullptr, nullptr, c.flags, &dc);
        EXPECT_EQ(r, c.result) << (c.domain ? Narrow(c.domain) : "(null)") << " " << std::hex << c.flags;
        // On any error the output must stay null, so there is nothing to free.
        if (r) {
            EXPECT_EQ(dc, nullptr);
            continue;
        }
        ASSERT_NE(dc, nullptr);
        EXPECT_EQ(WString(dc->DomainControllerName), c.dc);
        EXPECT_EQ(WString(dc->DomainName), c.name);
        EXPECT_EQ(WString(dc->DnsForestName), u"corp.example.com");
        // DS_INET_ADDRESS says the controller's address is an IP address string.
        EXPECT_EQ(dc->DomainControllerAddressType, static_cast<ULONG>(DS_INET_ADDRESS));
        NetApiBufferFree(dc);
    }
    WCHAR buf[255] = {};
    DWORD n = 255;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsDomain, buf, &n));
    EXPECT_EQ(WString(buf, n), u"corp.example.com");
    n = 255;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, buf, &n));
    // The full DNS name is the computer name followed by the joined DNS domain.
    EXPECT_EQ(WString(buf, n), u"TARNWICK-PC.corp.example.com");

    ASSERT_EQ(Tool({"domain", "unreachable", "on"}), 0);
    PDOMAIN_CONTROLLER_INFOW dc = nullptr;
    // With the controller unreachable, DsGetDcName reports no such domain at all.
    EXPECT_EQ(DsGetDcNameW(nullptr, u"CORP", nullptr, nullptr, DS_IS_FLAT_NAME, &dc),
              static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    // Leaving the domain empties the DNS domain and hides the domain accounts.
    ASSERT_EQ(Tool({"domain", "leave"}), 0);
    n = 255;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsDomain, buf, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(LookupName(u"CORP\\bob").error, static_cast<DWORD>(ERROR_NONE_MAPPED));
    // Joining again brings the same domain back with its accounts.
    ASSERT_EQ(Tool({"domain", "join", "CORP", "corp.example.com"}), 0);
    EXPECT_TRUE(LookupName(u"CORP\\bob").ok);
}

// ---- the process token and the password check ----

TEST_F(Accounts, ProcessTokenUserIsPalAccount) {
    // Local, domain and well-known accounts each become the token's user SID. PAL_ACCOUNT is set
    // before each token is opened.
    struct Case {
        const char *account;
        std::string sid;
    } cases[] = {
        {"SYSTEM", "S-1-5-18"},
        {"CORP\\alice", LookupName(u"CORP\\alice").sid},
        {"alice", LookupName(u"alice").sid},
        {"NT AUTHORITY\\LOCAL SERVICE", "S-1-5-19"},
    };
    for (const Case &c : cases) {
        setenv("PAL_ACCOUNT", c.account, 1);
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        DWORD need = 0;
        // Size probe: TokenUser needs room for TOKEN_USER plus the SID, reported in need.
        EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &need));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<BYTE> buf(need);
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), need, &need)) << c.account;
        EXPECT_EQ(SidText(reinterpret_cast<TOKEN_USER *>(buf.data())->User.Sid), c.sid) << c.account;
        CloseHandle(token);
    }
    // A name that maps to no account still lets the token open, but asking for its user fails with
    // ERROR_NO_SUCH_USER.
    setenv("PAL_ACCOUNT", "nobody", 1);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE buf[128];
    DWORD need = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, buf, sizeof buf, &need));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_USER));
    CloseHandle(token);
}

TEST_F(Accounts, PasswordCheckGivesTheLogonErrors) {
    // Each flagged local account has the local password and exactly one restriction flag.
    struct Account {
        const char *name;
        const char *flag;
    } flagged[] = {{"locked", "--locked"},         {"disabled", "--disabled"},         {"expired", "--expired"},
                   {"mustchange", "--must-change"}, {"gone", "--account-expired"},     {"hours", "--logon-hours"},
                   {"ws", "--workstation"},         {"noui", "--deny-interactive"},   {"nonet", "--deny-network"}};
    for (const Account &a : flagged)
        ASSERT_EQ(Tool({"account", "add", a.name, "--password", kPasswordLocal, a.flag}), 0) << a.name;
    // An empty password is accepted for a local account.
    ASSERT_EQ(Tool({"account", "add", "blank", "--password", ""}), 0);

    const std::string L = kPasswordLocal, D = kPasswordDomain;
    // The logon types are 2 for interactive and 3 for network, matching the --deny-interactive and
    // --deny-network flags.
    struct Case {
        const WCHAR *domain, *user;
        std::string password;
        DWORD type, result;
    } cases[] = {
        {u".", u"alice", L, 2, 0},
        {u"TARNWICK-PC", u"ALICE", L, 3, 0},
        {nullptr, u"alice", L, 2, 0},
        {u".", u"alice", D, 2, ERROR_LOGON_FAILURE},
        {u"CORP", u"alice", D, 2, 0},  // the domain-qualified name picks the domain's alice
        {u"CORP", u"alice", L, 2, ERROR_LOGON_FAILURE},
        {u"corp.example.com", u"bob", D, 3, 0},
        {nullptr, u"alice.smith@corp.example.com", D, 2, 0},
        {nullptr, u"CORP\\bob", D, 3, 0},
        {u".", u"nobody", L, 2, ERROR_LOGON_FAILURE},
        {u"OTHER", u"alice", L, 2, ERROR_NO_SUCH_DOMAIN},
        {u".", u"locked", "wrong", 2, ERROR_ACCOUNT_LOCKED_OUT},  // before the password
        {u".", u"disabled", L, 2, ERROR_ACCOUNT_DISABLED},
        {u".", u"disabled", "wrong", 2, ERROR_LOGON_FAILURE},  // after it
        {u".", u"expired", L, 2, ERROR_PASSWORD_EXPIRED},
        {u".", u"mustchange", L, 2, ERROR_PASSWORD_MUST_CHANGE},
        {u".", u"gone", L, 2, ERROR_ACCOUNT_EXPIRED},
        {u".", u"hours", L, 2, ERROR_INVALID_LOGON_HOURS},
        {u".", u"ws", L, 2, ERROR_INVALID_WORKSTATION},
        {u".", u"noui", L, 2, ERROR_LOGON_TYPE_NOT_GRANTED},
        {u".", u"noui", L, 3, 0},
        {u".", u"nonet", L, 3, ERROR_LOGON_TYPE_NOT_GRANTED},
        {u".", u"nonet", L, 2, 0},
        {u".", u"blank", "", 2, 0},
        {u".", u"blank", "", 3, ERROR_ACCOUNT_RESTRICTION},
        {u".", u"Administrator", "", 2, ERROR_ACCOUNT_DISABLED},
    };
    // A null or "." domain with a bare name finds the local account, while CORP\bob and the UPN
    // carry their own domain.
    for (const Case &c : cases) {
        WString pw = Wide(c.password);
        EXPECT_EQ(PalCheckPassword(c.domain, c.user, pw.c_str(), c.type), c.result)
            << (c.domain ? Narrow(c.domain) : "(null)") << "\\" << Narrow(c.user) << " type " << c.type;
    }
    ASSERT_EQ(Tool({"domain", "unreachable", "on"}), 0);
    WString d = Wide(D);
    // With the controller unreachable, a domain logon fails with ERROR_NO_LOGON_SERVERS while the
    // local alice still logs on.
    EXPECT_EQ(PalCheckPassword(u"CORP", u"bob", d.c_str(), 2), static_cast<DWORD>(ERROR_NO_LOGON_SERVERS));
    WString l = Wide(L);
    EXPECT_EQ(PalCheckPassword(u".", u"alice", l.c_str(), 2), 0u);
}

// ---- the machine tool ----

TEST_F(Accounts, ToolRefusesBadInput) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"account", "add", "carol"}, "--password"},
        {{"account", "add", "a/b", "--password", "x"}, "bad account name"},
        {{"account", "add", "averyveryverylongusername", "--password", "x"}, "bad account name"},
        {{"account", "add", "alice", "--password", "x"}, "already exists"},
        {{"account", "add", "carol", "--password", "x", "--upn", "c@corp.example.com"}, "--upn needs --domain"},
        {{"account", "add", "carol", "--password", "x", "--domain", "OTHER"}, "not joined"},
        {{"account", "add", "carol", "--password", "x", "--sid", "S-1-5-x"}, "bad SID"},
        {{"account", "add", "carol", "--password", "x", "--frobnicate"}, "unknown option"},
        {{"account", "del", "nobody"}, "no account"},
        {{"account", "set", "alice"}, "needs --password or flags"},
        {{"account"}, "needs a command"},
        {{"domain", "join", "CORP"}, "needs FLAT and DNS"},
        {{"domain", "join", "CORP", "bad_dns!"}, "bad domain names"},
        {{"domain", "join", "TOOLONGFLATNAME16", "x.example.com"}, "bad domain names"},
        {{"domain", "unreachable", "maybe"}, "on or off"},
        {{"domain", "unreachable", "on", "--status", "0xZZ"}, "bad --status"},
        {{"domain", "rename"}, "unknown domain command"},
    };
    // Each failure must exit with 1 and print its message on standard error, in a line starting
    // with "winmachine: ".
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(Tool(c.args, &err), 1) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.rfind("winmachine: ", 0), 0u) << err;
    }
}

TEST_F(Accounts, ToolListsSetsAndDeletes) {
    // --sid sets RID 4242 under the domain SID, and the account starts disabled.
    ASSERT_EQ(Tool({"account", "add", "carol", "--domain", "CORP", "--password", "p", "--sid",
                    DomainSid() + "-4242", "--disabled"}),
              0);
    EXPECT_EQ(LookupName(u"CORP\\carol").sid, DomainSid() + "-4242");
    std::vector<std::string> args = {"winmachine", "account", "list"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    int rc = -1;
    tw::testing::CapturedOutput captured(STDOUT_FILENO);
    // Run directly rather than through Tool, because Tool throws standard output away.
    ASSERT_TRUE(twmachine::TryRunAccountsCommand(3, argv.data(), &rc));
    std::string out = captured.Take();
    EXPECT_EQ(rc, 0);
    // List lines are tab-separated: qualified name, SID, UPN (empty if none) and flags (empty if
    // none).
    EXPECT_NE(out.find("TARNWICK-PC\\alice\t" + LookupName(u"alice").sid + "\t\t\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CORP\\alice\t" + LookupName(u"CORP\\alice").sid + "\talice.smith@corp.example.com\t\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("CORP\\carol\t" + DomainSid() + "-4242\t\tdisabled\n"), std::string::npos) << out;
    EXPECT_LT(out.find("TARNWICK-PC\\alice"), out.find("CORP\\alice"));  // local accounts first

    WString p = u"p", q = u"q";
    EXPECT_EQ(PalCheckPassword(u"CORP", u"carol", p.c_str(), 2), static_cast<DWORD>(ERROR_ACCOUNT_DISABLED));
    // --clear-flags removes disabled, so the old password now fails as a plain bad password and
    // the new one succeeds.
    ASSERT_EQ(Tool({"account", "set", "carol", "--domain", "CORP", "--password", "q", "--clear-flags"}), 0);
    EXPECT_EQ(PalCheckPassword(u"CORP", u"carol", p.c_str(), 2), static_cast<DWORD>(ERROR_LOGON_FAILURE));
    EXPECT_EQ(PalCheckPassword(u"CORP", u"carol", q.c_str(), 2), 0u);
    ASSERT_EQ(Tool({"account", "set", "carol", "--domain", "CORP", "--locked"}), 0);
    EXPECT_EQ(PalCheckPassword(u"CORP", u"carol", q.c_str(), 2), static_cast<DWORD>(ERROR_ACCOUNT_LOCKED_OUT));
    ASSERT_EQ(Tool({"account", "del", "carol", "--domain", "CORP"}), 0);
    EXPECT_EQ(LookupName(u"CORP\\carol").error, static_cast<DWORD>(ERROR_NONE_MAPPED));

    // The password is never kept in clear, in either encoding.
    std::string db;
    // The database and its log file are both searched; a missing file is skipped.
    for (const char *file : {"accounts.db", "accounts.db-wal"}) {
        FILE *f = fopen(host(file).c_str(), "rb");
        if (!f) continue;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) db.append(buf, n);
        fclose(f);
    }
    // At least one file must have been read, or the searches below would pass with nothing to
    // search.
    ASSERT_FALSE(db.empty());
    std::string wide;
    // Builds the UTF-16LE form by following each ASCII byte with a zero byte.
    for (char c : std::string(kPasswordLocal)) wide += std::string(1, c) + '\0';
    EXPECT_EQ(db.find(kPasswordLocal), std::string::npos);
    EXPECT_EQ(db.find(wide), std::string::npos);
}

// ---- local users and groups ----

DWORD RidOfSid(const std::string &sid) { return static_cast<DWORD>(std::stoul(sid.substr(sid.rfind('-') + 1))); }

// Every user NetUserEnum lists at level 0, walking the resume handle with prefmaxlen bytes a call.
std::vector<WString> EnumNames(DWORD prefmaxlen, const WCHAR *server = nullptr, int *calls = nullptr) {
    std::vector<WString> names;
    DWORD resume = 0;
    // Capped at 50 calls, so a resume handle that never reaches the end cannot loop forever.
    for (int i = 0; i < 50; ++i) {
        LPBYTE buf = nullptr;
        DWORD read = 0, total = 0;
        // FILTER_NORMAL_ACCOUNT lists ordinary user accounts, and resume carries the position from
        // call to call.
        NET_API_STATUS st = NetUserEnum(server, 0, FILTER_NORMAL_ACCOUNT, &buf, prefmaxlen, &read, &total, &resume);
        EXPECT_TRUE(st == NERR_Success || st == ERROR_MORE_DATA) << st;
        EXPECT_GE(total, read);
        for (DWORD k = 0; k < read; ++k) names.push_back(reinterpret_cast<USER_INFO_0 *>(buf)[k].usri0_name);
        NetApiBufferFree(buf);
        if (calls) *calls = i + 1;
        // ERROR_MORE_DATA means more users remain. On the final call the resume handle must be
        // back at 0.
        if (st != ERROR_MORE_DATA) {
            EXPECT_EQ(resume, 0u);
            break;
        }
    }
    return names;
}

TEST_F(Accounts, NetUserEnumListsTheLocalUsers) {
    // dave gets three flags, which show below as disabled, password expired and a cleared
    // logon-hours byte.
    ASSERT_EQ(PalAddAccount(nullptr, u"dave", u"Pw-dave1", nullptr, nullptr,
                            PAL_ACCOUNT_DISABLED | PAL_ACCOUNT_PASSWORD_EXPIRED | PAL_ACCOUNT_LOGON_HOURS),
              0u);
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0;
    // MAX_PREFERRED_LENGTH returns everything in one call, so no resume handle is needed.
    ASSERT_EQ(NetUserEnum(nullptr, 3, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
    // Four local users: the built-in Administrator and Guest plus alice and dave. The domain's
    // users are not listed here.
    ASSERT_EQ(read, 4u);
    EXPECT_EQ(total, 4u);
    // Expected in the order the call returns the users.
    struct Want {
        WString name;
        DWORD flags, priv;
        bool expired;
    } want[] = {
        {u"Administrator", UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE, USER_PRIV_ADMIN, false},
        {u"Guest", UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE, USER_PRIV_GUEST, false},
        {u"alice", UF_SCRIPT | UF_NORMAL_ACCOUNT, USER_PRIV_USER, false},
        {u"dave", UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE | UF_PASSWORD_EXPIRED, USER_PRIV_USER, true},
    };
    auto *users = reinterpret_cast<USER_INFO_3 *>(buf);
    for (DWORD i = 0; i < read; ++i) {
        const USER_INFO_3 &u = users[i];
        const Want &w = want[i];
        SCOPED_TRACE(Narrow(w.name));
        EXPECT_EQ(WString(u.usri3_name), w.name);
        // The user id is the RID, the last part of the account's SID.
        EXPECT_EQ(u.usri3_user_id, RidOfSid(LookupName((u"TARNWICK-PC\\" + w.name).c_str()).sid));
        EXPECT_EQ(u.usri3_flags, w.flags);
        EXPECT_EQ(u.usri3_priv, w.priv);
        EXPECT_EQ(u.usri3_password_expired, w.expired ? 1u : 0u);
        EXPECT_EQ(u.usri3_primary_group_id, static_cast<DWORD>(DOMAIN_GROUP_RID_USERS));
        // Passwords are never returned.
        EXPECT_EQ(u.usri3_password, nullptr);
        ASSERT_NE(u.usri3_full_name, nullptr);
        EXPECT_EQ(u.usri3_full_name[0], 0);
        ASSERT_NE(u.usri3_logon_hours, nullptr);
        // Byte 20 of the 21-byte logon-hours map: dave's logon-hours flag clears it, and the
        // others allow every hour.
        EXPECT_EQ(u.usri3_logon_hours[20], w.name == u"dave" ? 0x00 : 0xFF);
    }
    NetApiBufferFree(buf);

    // The domain's users only on its controller.
    EXPECT_EQ(EnumNames(MAX_PREFERRED_LENGTH, u"\\\\DC01"), (std::vector<WString>{u"alice", u"bob"}));
    // The computer's own name lists the same four local users as a null server.
    EXPECT_EQ(EnumNames(MAX_PREFERRED_LENGTH, u"\\\\TARNWICK-PC").size(), 4u);

    struct Refusal {
        const char *what;
        const WCHAR *server;
        DWORD level;
        NET_API_STATUS want;
    } refusals[] = {
        {"level 23 is not for enumeration", nullptr, 23, ERROR_INVALID_LEVEL},
        {"level 2", nullptr, 2, ERROR_INVALID_LEVEL},
        {"unknown server", u"\\\\ELSEWHERE", 0, ERROR_BAD_NETPATH},
    };
    for (const Refusal &r : refusals) {
        // The outputs start as junk, so the test sees each refusal clear them.
        buf = reinterpret_cast<LPBYTE>(1);
        read = total = 7;
        EXPECT_EQ(NetUserEnum(r.server, r.level, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), r.want)
            << r.what;
        EXPECT_EQ(buf, nullptr) << r.what;
        EXPECT_EQ(read + total, 0u) << r.what;
    }
    // With the controller unreachable, enumerating on DC01, named without backslashes, fails with
    // RPC_S_SERVER_UNAVAILABLE.
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
    EXPECT_EQ(NetUserEnum(u"DC01", 0, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              static_cast<NET_API_STATUS>(RPC_S_SERVER_UNAVAILABLE));
    // A null buffer pointer is a parameter error.
    EXPECT_EQ(NetUserEnum(nullptr, 0, 0, nullptr, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER));

    // Machine accounts are not kept: asking for them alone lists nobody.
    ASSERT_EQ(NetUserEnum(nullptr, 0, FILTER_WORKSTATION_TRUST_ACCOUNT, &buf, MAX_PREFERRED_LENGTH, &read, &total,
                          nullptr),
              NERR_Success);
    EXPECT_EQ(read + total, 0u);
    NetApiBufferFree(buf);
}

TEST_F(Accounts, NetUserEnumPagesWithTheResumeHandle) {
    // Five more users make eight: Administrator, Guest, alice and u1 to u5.
    for (const WCHAR *name : {u"u1", u"u2", u"u3", u"u4", u"u5"})
        ASSERT_EQ(PalAddAccount(nullptr, name, u"Pw-123456", nullptr, nullptr, 0), 0u);
    std::vector<WString> all = EnumNames(MAX_PREFERRED_LENGTH);
    ASSERT_EQ(all.size(), 8u);
    int calls = 0;
    EXPECT_EQ(EnumNames(1, nullptr, &calls), all);  // one user a call: never less than one
    EXPECT_EQ(calls, 8);
    // Room for about three entries a call must take more than one call but fewer than eight, and
    // list the same names in the same order.
    EXPECT_EQ(EnumNames(3 * (sizeof(USER_INFO_0) + 20), nullptr, &calls), all);
    EXPECT_LT(calls, 8);
    EXPECT_GT(calls, 1);
}

TEST_F(Accounts, NetUserGetInfoLevels) {
    Lookup alice = LookupName(u"TARNWICK-PC\\alice");
    // Each level must succeed. Levels 20 and 23 also check the RID, the SID and the flags.
    for (DWORD level : {0u, 1u, 3u, 10u, 20u, 23u}) {
        SCOPED_TRACE(level);
        LPBYTE buf = nullptr;
        // The name is matched without regard to case ("ALICE") but comes back as stored.
        ASSERT_EQ(NetUserGetInfo(nullptr, u"ALICE", level, &buf), NERR_Success);
        // Every level starts with the name as stored.
        EXPECT_EQ(WString(*reinterpret_cast<LPWSTR *>(buf)), u"alice");
        if (level == 20) {
            EXPECT_EQ(reinterpret_cast<USER_INFO_20 *>(buf)->usri20_user_id, RidOfSid(alice.sid));
        }
        if (level == 23) {
            auto *u = reinterpret_cast<USER_INFO_23 *>(buf);
            EXPECT_EQ(SidText(u->usri23_user_sid), alice.sid);
            EXPECT_EQ(u->usri23_flags, static_cast<DWORD>(UF_SCRIPT | UF_NORMAL_ACCOUNT));
        }
        NetApiBufferFree(buf);
    }
    struct Case {
        const char *what;
        const WCHAR *server, *user;
        DWORD level;
        NET_API_STATUS want;
    } cases[] = {
        {"unknown user", nullptr, u"nobody", 23, NERR_UserNotFound},
        {"a domain user is not local", nullptr, u"bob", 0, NERR_UserNotFound},
        {"qualified names are not account names", nullptr, u"TARNWICK-PC\\alice", 0, NERR_UserNotFound},
        {"a group is no user", nullptr, u"Administrators", 0, NERR_UserNotFound},
        {"level 2", nullptr, u"alice", 2, ERROR_INVALID_LEVEL},
        {"null name", nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"the controller knows bob", u"\\\\DC01.corp.example.com", u"bob", 23, NERR_Success},
        {"unknown server", u"FAR", u"alice", 0, ERROR_BAD_NETPATH},
    };
    // A failed call must leave buf null. The one success case reads buf as USER_INFO_23.
    for (const Case &c : cases) {
        LPBYTE buf = reinterpret_cast<LPBYTE>(1);
        EXPECT_EQ(NetUserGetInfo(c.server, c.user, c.level, &buf), c.want) << c.what;
        if (c.want == NERR_Success) {
            ASSERT_NE(buf, nullptr);
            EXPECT_EQ(SidText(reinterpret_cast<USER_INFO_23 *>(buf)->usri23_user_sid), LookupName(u"CORP\\bob").sid);
            NetApiBufferFree(buf);
        } else {
            EXPECT_EQ(buf, nullptr) << c.what;
        }
    }
}

// The names NetUserGetLocalGroups gives, or the error as "#<code>".
std::vector<WString> LocalGroups(const WCHAR *user, DWORD flags) {
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0;
    NET_API_STATUS st = NetUserGetLocalGroups(nullptr, user, 0, flags, &buf, MAX_PREFERRED_LENGTH, &read, &total);
    // An error becomes a single "#code" entry, so one EXPECT_EQ compares both outcomes, for
    // example #2221 for NERR_UserNotFound and #87 for ERROR_INVALID_PARAMETER.
    if (st != NERR_Success) return {WString(u"#").append(Wide(std::to_string(st)))};
    EXPECT_EQ(read, total);
    std::vector<WString> names;
    for (DWORD i = 0; i < read; ++i) names.push_back(reinterpret_cast<LOCALGROUP_USERS_INFO_0 *>(buf)[i].lgrui0_name);
    NetApiBufferFree(buf);
    return names;
}

NET_API_STATUS AddMembers(const WCHAR *group, std::vector<const WCHAR *> names, bool remove = false) {
    std::vector<LOCALGROUP_MEMBERS_INFO_3> m;
    // Level 3 names each member, either qualified with its domain or bare.
    for (const WCHAR *n : names) m.push_back({const_cast<LPWSTR>(n)});
    auto *buf = reinterpret_cast<LPBYTE>(m.data());
    DWORD n = static_cast<DWORD>(m.size());
    return remove ? NetLocalGroupDelMembers(nullptr, group, 3, buf, n)
                  : NetLocalGroupAddMembers(nullptr, group, 3, buf, n);
}

NET_API_STATUS AddGroup(const WCHAR *name, DWORD *parm_err = nullptr) {
    // Level 1 carries the group name and a comment.
    LOCALGROUP_INFO_1 info{const_cast<LPWSTR>(name), const_cast<LPWSTR>(u"made by a test")};
    return NetLocalGroupAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&info), parm_err);
}

TEST_F(Accounts, LocalGroupMembershipDirectAndIndirect) {
    using Names = std::vector<WString>;
    // New local users are Users; the built-in Administrator is an Administrator.
    EXPECT_EQ(LocalGroups(u"alice", 0), Names{u"Users"});
    // LG_INCLUDE_INDIRECT also lists groups reached through other groups.
    EXPECT_EQ(LocalGroups(u"Administrator", LG_INCLUDE_INDIRECT), Names{u"Administrators"});
    // A domain user starts in no local group.
    EXPECT_EQ(LocalGroups(u"CORP\\bob", 0), Names{});

    ASSERT_EQ(AddGroup(u"Helpdesk"), NERR_Success);
    ASSERT_EQ(AddGroup(u"Tier1"), NERR_Success);
    Lookup helpdesk = LookupName(u"Helpdesk");
    EXPECT_EQ(helpdesk.use, SidTypeAlias);
    EXPECT_EQ(helpdesk.domain, u"TARNWICK-PC");
    EXPECT_TRUE(StartsWith(helpdesk.sid, MachineSid() + "-"));

    // bob (domain) in Tier1, Tier1 in Helpdesk, Helpdesk in Administrators.
    ASSERT_EQ(AddMembers(u"Tier1", {u"CORP\\bob"}), NERR_Success);
    ASSERT_EQ(AddMembers(u"Helpdesk", {u"TARNWICK-PC\\Tier1"}), NERR_Success);
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(helpdesk.sid.c_str(), &sid));
    // Level 0 adds a member by SID, and "administrators" finds the group regardless of case.
    LOCALGROUP_MEMBERS_INFO_0 by_sid{sid};
    ASSERT_EQ(NetLocalGroupAddMembers(nullptr, u"administrators", 0, reinterpret_cast<LPBYTE>(&by_sid), 1),
              NERR_Success);
    LocalFree(sid);
    EXPECT_EQ(LocalGroups(u"CORP\\bob", 0), Names{u"Tier1"});
    // With the indirect flag, bob reaches Helpdesk through Tier1 and Administrators through
    // Helpdesk.
    EXPECT_EQ(LocalGroups(u"CORP\\bob", LG_INCLUDE_INDIRECT), (Names{u"Administrators", u"Helpdesk", u"Tier1"}));
    EXPECT_EQ(LocalGroups(u"alice", LG_INCLUDE_INDIRECT), Names{u"Users"});

    struct Refusal {
        const char *what;
        const WCHAR *group;
        std::vector<const WCHAR *> members;
        NET_API_STATUS want;
    } refusals[] = {
        {"already a member", u"Tier1", {u"alice", u"CORP\\bob"}, ERROR_MEMBER_IN_ALIAS},
        {"no such member", u"Tier1", {u"alice", u"CORP\\nobody"}, ERROR_NO_SUCH_MEMBER},
        {"no such group", u"Nobody", {u"alice"}, NERR_GroupNotFound},
        {"a cycle", u"Tier1", {u"alice", u"Administrators"}, ERROR_INVALID_MEMBER},
        {"itself", u"Tier1", {u"Tier1"}, ERROR_INVALID_MEMBER},
        {"a domain", u"Tier1", {u"CORP"}, ERROR_INVALID_MEMBER},
    };
    // Each list pairs a valid member with one bad one. The cycle case adds Administrators, which
    // already holds Tier1 through Helpdesk.
    for (const Refusal &r : refusals) EXPECT_EQ(AddMembers(r.group, r.members), r.want) << r.what;
    // None of the refused lists added alice.
    EXPECT_EQ(LocalGroups(u"alice", LG_INCLUDE_INDIRECT), Names{u"Users"});

    // Neither alice is in Tier1, so removing them fails with ERROR_MEMBER_NOT_IN_ALIAS.
    EXPECT_EQ(AddMembers(u"Tier1", {u"alice", u"CORP\\alice"}, true),
              static_cast<NET_API_STATUS>(ERROR_MEMBER_NOT_IN_ALIAS));
    // Removing Tier1 from Helpdesk breaks the chain, so bob keeps only his direct group.
    ASSERT_EQ(AddMembers(u"Helpdesk", {u"Tier1"}, true), NERR_Success);
    EXPECT_EQ(LocalGroups(u"CORP\\bob", LG_INCLUDE_INDIRECT), Names{u"Tier1"});

    // A deleted user leaves its groups: a new account of the same name starts in Users only.
    ASSERT_EQ(AddMembers(u"Administrators", {u"alice"}), NERR_Success);
    ASSERT_EQ(PalDeleteAccount(nullptr, u"alice"), 0u);
    EXPECT_EQ(LocalGroups(u"TARNWICK-PC\\alice", 0), Names{u"#2221"});
    EXPECT_EQ(LocalGroups(u"alice", 0), Names{});  // now the domain's alice
    ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-again1", nullptr, nullptr, 0), 0u);
    EXPECT_EQ(LocalGroups(u"alice", LG_INCLUDE_INDIRECT), Names{u"Users"});

    EXPECT_EQ(LocalGroups(u"nobody", 0), Names{u"#2221"});
    // SYSTEM is a well-known account, not a local user, so it is not found either.
    EXPECT_EQ(LocalGroups(u"SYSTEM", 0), Names{u"#2221"});
    // 2 is not a valid flags value, so the call gives ERROR_INVALID_PARAMETER.
    EXPECT_EQ(LocalGroups(u"alice", 2), Names{u"#87"});
}

TEST_F(Accounts, NetLocalGroupAddRefusesTakenAndBadNames) {
    struct Case {
        const WCHAR *name;
        NET_API_STATUS want;
        DWORD parm_err;
    } cases[] = {
        {u"Operators", NERR_Success, 0},
        {u"operators", ERROR_ALIAS_EXISTS, 0},
        {u"Administrators", ERROR_ALIAS_EXISTS, 0},
        {u"Everyone", ERROR_ALIAS_EXISTS, 0},
        {u"ALICE", NERR_UserExists, 0},
        {u"bob", NERR_Success, 0},  // a domain user's name is free on this computer
        {u"a/b", ERROR_INVALID_PARAMETER, LOCALGROUP_NAME_PARMNUM},
        {u"...", ERROR_INVALID_PARAMETER, LOCALGROUP_NAME_PARMNUM},
        {u"", ERROR_INVALID_PARAMETER, LOCALGROUP_NAME_PARMNUM},
    };
    // Names are compared without regard to case against groups, built-in and well-known names and
    // local users. A bad name also sets parm_err to LOCALGROUP_NAME_PARMNUM.
    for (const Case &c : cases) {
        DWORD parm_err = 0;
        EXPECT_EQ(AddGroup(c.name, &parm_err), c.want) << Narrow(c.name);
        EXPECT_EQ(parm_err, c.parm_err) << Narrow(c.name);
    }
    // Users and groups share the computer's names.
    EXPECT_EQ(PalAddAccount(nullptr, u"OPERATORS", u"Pw-123456", nullptr, nullptr, 0),
              static_cast<DWORD>(ERROR_ALIAS_EXISTS));
    EXPECT_EQ(PalAddAccount(nullptr, u"Users", u"Pw-123456", nullptr, nullptr, 0),
              static_cast<DWORD>(ERROR_ALIAS_EXISTS));
    LOCALGROUP_INFO_0 info{const_cast<LPWSTR>(u"Other")};
    // Level 2 is refused for adding a group, and an unknown server gives ERROR_BAD_NETPATH.
    EXPECT_EQ(NetLocalGroupAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&info), nullptr),
              static_cast<NET_API_STATUS>(ERROR_INVALID_LEVEL));
    EXPECT_EQ(NetLocalGroupAdd(u"\\\\FAR", 0, reinterpret_cast<LPBYTE>(&info), nullptr),
              static_cast<NET_API_STATUS>(ERROR_BAD_NETPATH));
}

}  // namespace
