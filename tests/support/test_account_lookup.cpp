// Account and identity lookups against the simulated machine's accounts, domain and directory: the SID chain
// and its cache (a local and a domain account of one name), the LSA fallback codes, the UPN from the
// directory and the security ini cache, the DNS domain and LogonUI's last user.
#include <windows.h>
#include <winbase.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "account_lookup.h"
#include "log_fixture.h"
#include "machine_fixture.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// The DNS and flat names of the domain JoinDomain joins; GetUserSid accepts either one as the
// domain.
constexpr WCHAR kDns[] = W("corp.example.com");
constexpr WCHAR kFlat[] = W("CORP");

// Settings values and log text are narrow, so wide results are converted before they are compared.
std::string U8(const WString &w) { return WideToUtf8(w); }

class AccountLookupTest : public tw::testing::LoggingMachineTest {
protected:
    AccountLookupTest() : LoggingMachineTest("LOOKUP") {}
    // Adds the account with a fixed password, then finds its SID by enumeration. A null domain
    // matches a local account; otherwise it matches a non-local account of that domain,
    // case-insensitively. When no account matches, it records a failure and returns empty, so the
    // test goes on.
    static WString AddAccount(LPCWSTR domain, LPCWSTR name, LPCWSTR upn = nullptr) {
        EXPECT_EQ(PalAddAccount(domain, name, W("Passw0rd!"), upn, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
        for (DWORD i = 0;; ++i) {
            PAL_ACCOUNT_INFO info{};
            if (PalEnumAccounts(i, &info) != ERROR_SUCCESS) break;
            bool sameDomain = domain ? (!info.Local && lstrcmpiW(info.Domain, domain) == 0) : info.Local;
            if (sameDomain && lstrcmpiW(info.Name, name) == 0) return info.Sid;
        }
        ADD_FAILURE() << "account not found after adding it";
        return {};
    }
    // ASSERT in a void helper returns only from the helper, so the calling test still runs after a
    // failed join.
    static void JoinDomain() { ASSERT_EQ(PalJoinDomain(kFlat, kDns, nullptr, nullptr), static_cast<DWORD>(ERROR_SUCCESS)); }
    static std::string Cached(const std::string &fullName) { return GetSettingValue(fullName, "Cache\\SID"); }
};

TEST(LdapEscape, EscapesTheFiveCharacters) {
    struct Case {
        WString in, out;
    } cases[] = {
        {W("a(b)*c\\d"), W("a\\28b\\29\\2ac\\5cd")},
        {W("jdoe"), W("jdoe")},
        {WString(W("a\0b"), 3), W("a\\00b")},
        {W(""), W("")},
        {W("*)(objectclass=*"), W("\\2a\\29\\28objectclass=\\2a")},
    };
    for (const Case &c : cases) EXPECT_EQ(EscapeLdapFilterValue(c.in), c.out) << U8(c.in);
}

TEST_F(AccountLookupTest, LocalSidIsFoundCachedAndServedFromTheCache) {
    WString sid = AddAccount(nullptr, W("jdoe"));
    // Cleared after setup, so the log holds only the lookup's lines.
    ClearLog();
    EXPECT_EQ(GetUserSid(W("jdoe"), W("")), sid);
    EXPECT_EQ(Cached("jdoe"), U8(sid));
    EXPECT_NE(Log().find("UserSID value found with Local is: " + U8(sid)), std::string::npos);
    EXPECT_EQ(LookupUserSidLocal(W("jdoe")), sid);

    // Served from the cache once found, even after the account is gone.
    ASSERT_EQ(PalDeleteAccount(nullptr, W("jdoe")), static_cast<DWORD>(ERROR_SUCCESS));
    ClearLog();
    EXPECT_EQ(GetUserSid(W("jdoe"), W("")), sid);
    EXPECT_NE(Log().find("User SID found in registry cache: " + U8(sid)), std::string::npos);
    EXPECT_EQ(LookupUserSidLocal(W("jdoe")), W(""));

    // Nothing found: empty, nothing cached, no domain controller asked without a domain.
    ClearLog();
    EXPECT_EQ(GetUserSid(W("ghost"), W("")), W(""));
    EXPECT_EQ(Cached("ghost"), "");
    EXPECT_EQ(Log().find("Failed to find domain controller"), std::string::npos);
    EXPECT_EQ(Log().find("First attempt"), std::string::npos);

    // A cache entry that is not a SID is not used (the SID names registry keys later).
    SetSettingValue("ghost", "S-1-5-21-1\\..\\x", "Cache\\SID");
    EXPECT_EQ(GetUserSid(W("ghost"), W("")), W(""));
}

TEST_F(AccountLookupTest, LocalAndDomainAccountsOfOneNameResolveToTheRightOne) {
    // Joined first so the domain account can be added under kFlat.
    JoinDomain();
    WString local = AddAccount(nullptr, W("jdoe"));
    WString domain = AddAccount(kFlat, W("jdoe"), W("john.doe@corp.example.com"));
    WString localOnly = AddAccount(nullptr, W("kiosk"));
    ASSERT_NE(local, domain);

    EXPECT_EQ(GetUserSid(W("jdoe"), kDns), domain);
    EXPECT_EQ(GetUserSid(W("jdoe"), kFlat), domain);
    EXPECT_EQ(GetUserSid(W("jdoe"), W("")), local);
    // The domain has no such account: this computer's own.
    EXPECT_EQ(GetUserSid(W("kiosk"), kDns), localOnly);
    EXPECT_EQ(GetUserSid(W("nobody"), kDns), W(""));

    // One account is cached once per domain spelling used; the failed "nobody" lookup is not
    // cached.
    EXPECT_EQ(Cached("corp.example.com\\jdoe"), U8(domain));
    EXPECT_EQ(Cached("CORP\\jdoe"), U8(domain));
    EXPECT_EQ(Cached("jdoe"), U8(local));
    EXPECT_EQ(Cached("corp.example.com\\kiosk"), U8(localOnly));
    EXPECT_EQ(Cached("corp.example.com\\nobody"), "");
    // The cached answers stay apart too.
    EXPECT_EQ(GetUserSid(W("jdoe"), kDns), domain);
    EXPECT_EQ(GetUserSid(W("jdoe"), W("")), local);
}

// Each case makes the domain unreachable with that NTSTATUS; code is the number the log prints in
// hex. Only the first three cases must log the fallback.
TEST_F(AccountLookupTest, UnreachableDomainFallsBackOnlyForItsThreeCodes) {
    JoinDomain();
    AddAccount(kFlat, W("remote1"));
    struct Case {
        NTSTATUS status;
        unsigned code;
        bool fallback;
    } cases[] = {
        {STATUS_TRUSTED_RELATIONSHIP_FAILURE, 1789, true},
        {STATUS_NO_SUCH_DOMAIN, 1355, true},
        {STATUS_DOMAIN_CONTROLLER_NOT_FOUND, 1908, true},
        {RPC_NT_SERVER_UNAVAILABLE, 1722, false},
        {STATUS_NETLOGON_NOT_STARTED, 1792, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(PalSetDomainReachable(FALSE, c.status), static_cast<DWORD>(ERROR_SUCCESS));
        ClearLog();
        EXPECT_EQ(LookupUserSidLocal(W("remote1")), W(""));
        // 64 bytes hold the fixed text and the hex of any unsigned value.
        char line[64];
        snprintf(line, sizeof line, "LsaLookupNames2 failed with error: 0x%x", c.code);
        std::string log = Log();
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find("Falling back to local-only account lookup method") != std::string::npos, c.fallback);

        // A domain that cannot be reached is never answered with a local account, nor cached.
        EXPECT_EQ(GetUserSid(W("remote1"), kDns), W(""));
        EXPECT_EQ(Cached("corp.example.com\\remote1"), "");
    }
    // A name that maps to nothing gives empty at once, without the fallback.
    ASSERT_EQ(PalSetDomainReachable(TRUE, 0), static_cast<DWORD>(ERROR_SUCCESS));
    ClearLog();
    EXPECT_EQ(LookupUserSidLocal(W("nobody-at-all")), W(""));
    EXPECT_NE(Log().find("LsaLookupNames2 failed with error: 0x534"), std::string::npos);
    EXPECT_EQ(Log().find("Falling back"), std::string::npos);
    EXPECT_FALSE(GetUserSid(W("remote1"), kDns).empty());
}

// Empty before the join and again after leaving.
TEST_F(AccountLookupTest, DnsDomainNameFollowsTheJoin) {
    EXPECT_EQ(GetDnsDomainName(), W(""));
    JoinDomain();
    EXPECT_EQ(GetDnsDomainName(), kDns);
    ASSERT_EQ(PalLeaveDomain(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetDnsDomainName(), W(""));
}

TEST_F(AccountLookupTest, LastLoggedOnUserAsLogonUiStoredIt) {
    const WCHAR key[] = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI");
    EXPECT_EQ(GetLastLoggedOnUsername(), W(""));
    // Creates the key when absent and stores bytes as the value length, so a value can lack a
    // terminator or hold an embedded NUL.
    auto put = [&](const WString &bytesAsText, DWORD bytes) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(k, W("LastLoggedOnUser"), 0, REG_SZ, reinterpret_cast<const BYTE *>(bytesAsText.data()),
                                 bytes),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    };
    // Byte counts: "CORP\jdoe" is 9 characters, so 18 bytes plus 2 for the terminator gives 20.
    // The "a\0b" value is read only up to its NUL, giving "a".
    struct Case {
        WString stored;
        DWORD bytes;
        WString expected;
    } cases[] = {
        {W("CORP\\jdoe"), 20, W("CORP\\jdoe")},
        {W(".\\kiosk"), 16, W(".\\kiosk")},
        {WString(W("a\0b"), 3), 6, W("a")},
        {WString(256, W('x')), 512, WString(256, W('x'))},  // exactly the buffer, no terminator
        {WString(300, W('y')), 600, W("")},                   // does not fit
    };
    // Each case overwrites the same value, so the last case's empty result comes from its length
    // and not from a missing value.
    for (const Case &c : cases) {
        SCOPED_TRACE(U8(c.expected));
        put(c.stored, c.bytes);
        EXPECT_EQ(GetLastLoggedOnUsername(), c.expected);
    }
}

// ---- User principal names: the security ini cache and the directory ----

class UpnLookupTest : public AccountLookupTest {
protected:
    // "(missing)" tells an absent key apart from an empty value.
    static WString Ini(LPCWSTR section, LPCWSTR key) {
        WCHAR buf[512] = {};
        GetPrivateProfileStringW(section, key, W("(missing)"), buf, 512, GetSecurityIniPath().c_str());
        return buf;
    }
    static void PutIni(LPCWSTR section, LPCWSTR key, LPCWSTR value) {
        ASSERT_TRUE(WritePrivateProfileStringW(section, key, value, GetSecurityIniPath().c_str()));
    }
};

TEST_F(UpnLookupTest, SecurityIniPathIsInSystem32) {
    EXPECT_EQ(GetSecurityIniPath(), W("C:\\Windows\\System32\\kelvaro-identity-security.ini"));
}

// The failed lookup leaves no UPN entry in the ini.
TEST_F(UpnLookupTest, NotJoinedGivesEmptyAndCachesNothing) {
    ClearLog();
    EXPECT_EQ(GetUserPrincipalName(W("jdoe")), W(""));
    std::string log = Log();
    EXPECT_NE(log.find("Unable to Connect Active Directory Server LDAP://. ADsOpenObject failed with error: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("No UPN Found against sAMAccountName jdoe"), std::string::npos);
    EXPECT_EQ(Ini(W("jdoe"), W("UPN")), W("(missing)"));
}

TEST_F(UpnLookupTest, DirectoryAnswerIsCachedUnderTheLowerCasedAccount) {
    JoinDomain();
    AddAccount(kFlat, W("jdoe"), W("john.doe@corp.example.com"));
    AddAccount(kFlat, W("kiosk"), W("kiosk.user@corp.example.com"));
    AddAccount(kFlat, W("noupn"));

    ClearLog();
    // Asked as "JDoe", cached under section "jdoe".
    EXPECT_EQ(GetUserPrincipalName(W("JDoe")), W("john.doe@corp.example.com"));
    EXPECT_NE(Log().find("UPN found john.doe@corp.example.com against claim JDoe"), std::string::npos) << Log();
    EXPECT_EQ(Ini(W("jdoe"), W("UPN")), W("john.doe@corp.example.com"));

    // From the cache afterwards, even once the directory no longer has the account.
    ASSERT_EQ(PalDeleteAccount(kFlat, W("jdoe")), static_cast<DWORD>(ERROR_SUCCESS));
    ClearLog();
    EXPECT_EQ(GetUserPrincipalName(W("jdoe")), W("john.doe@corp.example.com"));
    EXPECT_NE(Log().find("User UPN found from cache file is john.doe@corp.example.com"), std::string::npos);
    // Answered from the cache without asking the directory.
    EXPECT_EQ(Log().find("Fetching UPN from LDAP"), std::string::npos);

    // A cached text of one character is no answer: the directory is asked and the cache replaced.
    PutIni(W("kiosk"), W("UPN"), W("k"));
    EXPECT_EQ(GetUserPrincipalName(W("kiosk")), W("kiosk.user@corp.example.com"));
    EXPECT_EQ(Ini(W("kiosk"), W("UPN")), W("kiosk.user@corp.example.com"));

    // An account without a UPN, and filter characters that must not act as a wildcard.
    AddAccount(kFlat, W("jdx"), W("jdx@corp.example.com"));
    for (LPCWSTR account : {W("noupn"), W("jd*"), W("*"), W("jdx)(samaccountname=*")}) {
        SCOPED_TRACE(U8(account));
        ClearLog();
        EXPECT_EQ(GetUserPrincipalName(account), W(""));
        EXPECT_NE(Log().find("No UPN Found against sAMAccountName"), std::string::npos);
    }
}

TEST_F(UpnLookupTest, AccountsThatCannotNameASectionAreRefused) {
    JoinDomain();
    // A refused name that still reached this section would read "CORP\jdoe"; every case must
    // return empty from both calls.
    PutIni(W("settings"), W("userName"), W("CORP\\jdoe"));
    for (const WString &account : {WString(W("a]b")), WString(W("[settings")), WString(W("x\r\n[settings]")),
                                   WString(W("tab\there")), WString(260, W('a')), WString()}) {
        SCOPED_TRACE(U8(account));
        ClearLog();
        EXPECT_EQ(GetUserPrincipalName(account), W(""));
        EXPECT_EQ(GetSecurityIniUserName(account), W(""));
        // An empty name is refused without the log line.
        if (!account.empty()) {
            EXPECT_NE(Log().find("Refused account name as a security ini section"), std::string::npos);
        }
        EXPECT_EQ(Log().find("Fetching UPN from LDAP"), std::string::npos);
    }
    // 260 characters are refused and 259 accepted; spaces, dots, hyphens and parentheses are
    // allowed.
    EXPECT_TRUE(IsValidIniSectionName(WString(259, W('a'))));
    EXPECT_TRUE(IsValidIniSectionName(W("j.doe-2 (contractor)")));
}

TEST_F(UpnLookupTest, SecurityIniUserName) {
    PutIni(W("jdoe"), W("userName"), W("CORP\\jdoe"));
    PutIni(W("kiosk"), W("userName"), W("k"));
    ClearLog();
    // "JDOE" finds section "jdoe"; as with the UPN, a one-character cached value ("k") counts as
    // no answer.
    EXPECT_EQ(GetSecurityIniUserName(W("JDOE")), W("CORP\\jdoe"));
    EXPECT_NE(Log().find("user found from security cache is CORP\\jdoe"), std::string::npos);
    EXPECT_EQ(GetSecurityIniUserName(W("kiosk")), W(""));
    EXPECT_EQ(GetSecurityIniUserName(W("nobody")), W(""));
}

}  // namespace
