// Tokens and per-thread impersonation: WTSQueryUserToken (SYSTEM only), DuplicateTokenEx, GetTokenInformation,
// ImpersonateLoggedOnUser and RevertToSelf, and what follows the impersonated account.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <thread>

#include <windows.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <wincrypt.h>
#include <wtsapi32.h>

#include "machine_fixture.h"
#include "wide_string.h"
#include "test_util.h"

namespace {

using tw::testing::MachineTest;
using tw::testing::Narrow;
using tw::testing::ScopedEnv;

// A non-null sentinel value that is placed in output handles before each call. It lets the tests
// check that a failed call writes nullptr rather than leaving the output untouched. It is also
// used as a value that is not a token.
const HANDLE kPoison = reinterpret_cast<HANDLE>(0x5151);


// Returns the account SID as text. On failure it returns the error code in angle brackets, so a
// failed comparison shows why it failed.
std::string TokenSid(HANDLE token) {
    BYTE buf[256];
    DWORD n = 0;
    if (!GetTokenInformation(token, TokenUser, buf, sizeof buf, &n)) return "<" + std::to_string(GetLastError()) + ">";
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buf)->User.Sid, &text)) return "<bad sid>";
    std::string s = Narrow(text);
    LocalFree(text);
    return s;
}

// 0x7777 marks a value that the call never wrote. A failure is returned as the high bit plus the
// last error, so one EXPECT_EQ can compare either a value or an error.
DWORD TokenDword(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
    DWORD v = 0x7777, n = 0;
    if (!GetTokenInformation(token, cls, &v, sizeof v, &n)) return 0x80000000u | GetLastError();
    EXPECT_EQ(n, sizeof v);
    return v;
}

std::string UserName() {
    WCHAR buf[64];
    DWORD n = 64;
    if (!GetUserNameW(buf, &n)) return "<error>";
    return Narrow(buf);
}

// SetUp creates two accounts and three sessions: session 2 is active and signed in as alice,
// session 3 is disconnected as bob, and session 5 is connected with no user. The tests themselves
// run as SYSTEM.
class Tokens : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-alice1", nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(nullptr, u"bob", u"Pw-bob1", nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalSetSession(2, u"alice", WTSActive, 0), 0u);
        ASSERT_EQ(PalSetSession(3, u"bob", WTSDisconnected, 0), 0u);
        ASSERT_EQ(PalSetSession(5, nullptr, WTSConnected, 0), 0u);
        alice_sid_ = Sid(u"alice");
    }
    static std::string Sid(const WCHAR *name) {
        // 68 bytes is the largest size a SID can have. A failed lookup returns an empty string.
        BYTE sid[68];
        DWORD cb = sizeof sid, cch = 64;
        WCHAR dom[64];
        SID_NAME_USE use;
        if (!LookupAccountNameW(nullptr, name, sid, &cb, dom, &cch, &use)) return "";
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(sid, &text);
        std::string s = Narrow(text);
        LocalFree(text);
        return s;
    }
    // Returns kPoison and records a test failure if the query fails, so the later checks on the
    // token also fail instead of using an uninitialised handle.
    HANDLE SessionToken(DWORD session) {
        HANDLE t = kPoison;
        EXPECT_TRUE(WTSQueryUserToken(session, &t)) << GetLastError();
        return t;
    }
    std::string alice_sid_;
};

TEST_F(Tokens, OnlySystemGetsASessionUsersToken) {
    HANDLE t = SessionToken(2);
    EXPECT_EQ(TokenSid(t), alice_sid_);
    EXPECT_EQ(TokenDword(t, TokenType), (DWORD)TokenPrimary);
    HANDLE b = SessionToken(3);  // a disconnected session still has its user
    EXPECT_EQ(TokenSid(b), Sid(u"bob"));
    CloseHandle(b);

    HANDLE out = kPoison;
    struct Case {
        const char *what;
        std::function<BOOL()> call;
        DWORD want;
    } cases[] = {
        {"nobody signed in", [&] { return WTSQueryUserToken(5, &out); }, ERROR_NO_TOKEN},
        {"the services session", [&] { return WTSQueryUserToken(0, &out); }, ERROR_NO_TOKEN},
        {"no such session", [&] { return WTSQueryUserToken(77, &out); }, ERROR_CTX_WINSTATION_NOT_FOUND},
        {"no handle", [&] { return WTSQueryUserToken(2, nullptr); }, ERROR_INVALID_PARAMETER},
        {"a process of another account",
         [&] {
             // The call runs with PAL_ACCOUNT set to alice only for the duration of this scope,
             // and is expected to act as a process of that account.
             ScopedEnv as("PAL_ACCOUNT", "alice");
             return WTSQueryUserToken(2, &out);
         },
         ERROR_PRIVILEGE_NOT_HELD},
        {"a SYSTEM thread impersonating a user",
         [&] {
             EXPECT_TRUE(ImpersonateLoggedOnUser(t));
             BOOL ok = WTSQueryUserToken(2, &out);
             // The error is saved before RevertToSelf and restored afterwards, so the loop
             // compares the error from WTSQueryUserToken and not from the revert.
             DWORD e = GetLastError();
             RevertToSelf();
             SetLastError(e);
             return ok;
         },
         ERROR_PRIVILEGE_NOT_HELD},
    };
    for (const Case &c : cases) {
        // 4242 is set first so the check sees an error code that the call itself set. out is reset
        // to kPoison so a failure has to clear it. The "no handle" case has no out to check.
        SetLastError(4242);
        out = kPoison;
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.want) << c.what;
        if (std::string(c.what) != "no handle") {
            EXPECT_EQ(out, nullptr) << c.what;
        }
    }
    CloseHandle(t);
}

TEST_F(Tokens, DuplicatesKeepTheAccountAndCheckAccessAndLevels) {
    HANDLE session = SessionToken(2);
    HANDLE query_only = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &query_only));
    HANDLE ident = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(session, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, nullptr,
                                 SecurityIdentification, TokenImpersonation, &ident));
    EXPECT_EQ(TokenDword(ident, TokenType), (DWORD)TokenImpersonation);
    EXPECT_EQ(TokenDword(ident, TokenImpersonationLevel), (DWORD)SecurityIdentification);
    // A primary token has no impersonation level, so reading it is expected to fail with
    // ERROR_INVALID_PARAMETER, which TokenDword encodes with the high bit.
    EXPECT_EQ(TokenDword(session, TokenImpersonationLevel), 0x80000000u | ERROR_INVALID_PARAMETER);

    HANDLE out = kPoison;
    struct Case {
        const char *what;
        std::function<BOOL()> call;
        // A desired access of 0 requests the same access as the source handle.
        DWORD want;  // 0: succeeds
    } cases[] = {
        {"an impersonation token for the CSP scope",
         [&] {
             return DuplicateTokenEx(session, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, nullptr,
                                     SecurityImpersonation, TokenImpersonation, &out);
         },
         0},
        {"a primary token with all access", [&] {
             return DuplicateTokenEx(session, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &out);
         }, 0},
        {"without TOKEN_DUPLICATE",
         [&] { return DuplicateTokenEx(query_only, 0, nullptr, SecurityImpersonation, TokenPrimary, &out); },
         ERROR_ACCESS_DENIED},
        {"a higher level than the source carries",
         [&] { return DuplicateTokenEx(ident, 0, nullptr, SecurityImpersonation, TokenImpersonation, &out); },
         ERROR_BAD_IMPERSONATION_LEVEL},
        {"a primary token at identification level",
         [&] { return DuplicateTokenEx(session, 0, nullptr, SecurityIdentification, TokenPrimary, &out); },
         ERROR_BAD_IMPERSONATION_LEVEL},
        {"an unknown type",
         [&] { return DuplicateTokenEx(session, 0, nullptr, SecurityImpersonation, (TOKEN_TYPE)9, &out); },
         ERROR_INVALID_PARAMETER},
        {"not a token",
         [&] { return DuplicateTokenEx(kPoison, 0, nullptr, SecurityImpersonation, TokenPrimary, &out); },
         ERROR_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SetLastError(4242);
        // A successful duplicate must keep alice's SID and is closed here. A failed one must leave
        // nullptr in out.
        out = kPoison;
        BOOL ok = c.call();
        EXPECT_EQ(ok, c.want == 0) << c.what;
        if (c.want) {
            EXPECT_EQ(GetLastError(), c.want) << c.what;
            EXPECT_EQ(out, nullptr) << c.what;
        } else {
            EXPECT_EQ(TokenSid(out), alice_sid_) << c.what;
            CloseHandle(out);
        }
    }
    for (HANDLE h : {session, query_only, ident}) CloseHandle(h);
}

TEST_F(Tokens, ImpersonationIsPerThreadAndEndsWithRevertToSelf) {
    HANDLE alice = SessionToken(2);
    HANDLE imp = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(alice, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, nullptr,
                                 SecurityImpersonation, TokenImpersonation, &imp));
    EXPECT_EQ(UserName(), "SYSTEM");
    SetLastError(4242);
    ASSERT_TRUE(ImpersonateLoggedOnUser(imp));
    // Checks that a successful ImpersonateLoggedOnUser does not change the thread's last error.
    EXPECT_EQ(GetLastError(), 4242u);  // success leaves the last error alone
    EXPECT_EQ(UserName(), "alice");
    std::string other;
    // A new thread starts without impersonation, so it still runs as SYSTEM.
    std::thread([&] { other = UserName(); }).join();
    EXPECT_EQ(other, "SYSTEM");

    // Key sets follow the impersonated account: the default key set is the user's.
    HCRYPTPROV h = 0;
    // With a null container name, CRYPT_NEWKEYSET creates the default container. While
    // impersonating, the test expects that container to be named after alice.
    ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    char name[64];
    DWORD n = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE *>(name), &n, 0));
    EXPECT_STREQ(name, "alice");
    CryptReleaseContext(h, 0);

    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(UserName(), "SYSTEM");
    // RevertToSelf is expected to succeed even when the thread is not impersonating anyone.
    EXPECT_TRUE(RevertToSelf());  // also when nothing is impersonated

    // A thread that ends while impersonating leaves no trace on the next one.
    std::thread([&] { ASSERT_TRUE(ImpersonateLoggedOnUser(alice)); }).join();
    std::thread([&] { other = UserName(); }).join();
    EXPECT_EQ(other, "SYSTEM");
    CloseHandle(imp);
    CloseHandle(alice);
}

TEST_F(Tokens, ImpersonationNeedsTheRightTokenAndTheRight) {
    HANDLE alice = SessionToken(2);
    HANDLE bob = SessionToken(3);
    HANDLE no_dup = nullptr, ident = nullptr;
    // This handle has only TOKEN_QUERY access, so ImpersonateLoggedOnUser is expected to refuse it
    // with ERROR_ACCESS_DENIED.
    ASSERT_TRUE(DuplicateTokenEx(alice, TOKEN_QUERY, nullptr, SecurityImpersonation, TokenPrimary, &no_dup));
    ASSERT_TRUE(DuplicateTokenEx(alice, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityIdentification,
                                 TokenImpersonation, &ident));
    struct Case {
        const char *what;
        std::function<BOOL()> call;
        DWORD want;  // 0: succeeds
    } cases[] = {
        {"a primary token without TOKEN_DUPLICATE", [&] { return ImpersonateLoggedOnUser(no_dup); }, ERROR_ACCESS_DENIED},
        {"an identification-level token", [&] { return ImpersonateLoggedOnUser(ident); }, ERROR_BAD_IMPERSONATION_LEVEL},
        {"not a token", [&] { return ImpersonateLoggedOnUser(kPoison); }, ERROR_INVALID_HANDLE},
        // A user acting as alice may not become bob; alice may act as herself.
        {"a user taking another user's token",
         [&] {
             EXPECT_TRUE(ImpersonateLoggedOnUser(alice));
             // While acting as alice, taking bob's token must fail and must leave the thread as
             // alice. who is read before RevertToSelf so that it shows this.
             BOOL ok = ImpersonateLoggedOnUser(bob);
             DWORD e = GetLastError();
             std::string who = UserName();
             RevertToSelf();
             EXPECT_EQ(who, "alice");
             SetLastError(e);
             return ok;
         },
         ERROR_PRIVILEGE_NOT_HELD},
        {"a user taking her own token",
         [&] {
             EXPECT_TRUE(ImpersonateLoggedOnUser(alice));
             BOOL ok = ImpersonateLoggedOnUser(alice);
             RevertToSelf();
             return ok;
         },
         0},
    };
    for (const Case &c : cases) {
        SetLastError(4242);
        EXPECT_EQ(c.call(), c.want == 0) << c.what;
        if (c.want) {
            EXPECT_EQ(GetLastError(), c.want) << c.what;
        }
        // Each case must end reverted, so the thread runs as SYSTEM again before the next case.
        EXPECT_EQ(UserName(), "SYSTEM") << c.what;
    }
    for (HANDLE h : {alice, bob, no_dup, ident}) CloseHandle(h);
}

}  // namespace
