// LogonUserW over the machine's accounts, the untrusted LSA connection, and the logon records' Windows x64 layout.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include <ntsecapi.h>
#include <wincred.h>
#include <windows.h>

#include "machine_fixture.h"
#include "pal/accounts.h"
#include "pal/logon.h"

namespace {

// Each row compares a size, offset or enum value with the fixed Windows x64 number. Packed and
// PackedCertificate below write fields at these literal offsets, so they rely on every row
// holding. Worked layout: UNICODE_STRING is two USHORTs (4 bytes), padded to 8, then the pointer,
// giving 16. KERB_INTERACTIVE_LOGON is the 4-byte message type padded to 8, then three 16-byte
// strings at 8, 24 and 40, giving 56. The unlock form appends an 8-byte LUID at 56, giving 64.
TEST(LogonRecords, HaveTheWindowsX64Layout) {
    // got is what this build computes and want is the x64 value; what labels the row in a failure.
    struct Case {
        const char *what;
        size_t got, want;
    } cases[] = {
        {"sizeof LUID", sizeof(LUID), 8},
        {"sizeof UNICODE_STRING", sizeof(UNICODE_STRING), 16},
        {"UNICODE_STRING.Buffer", offsetof(UNICODE_STRING, Buffer), 8},
        {"sizeof LSA_STRING", sizeof(LSA_STRING), 16},
        {"sizeof KERB_INTERACTIVE_LOGON", sizeof(KERB_INTERACTIVE_LOGON), 56},
        {"KERB_INTERACTIVE_LOGON.LogonDomainName", offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName), 8},
        {"KERB_INTERACTIVE_LOGON.UserName", offsetof(KERB_INTERACTIVE_LOGON, UserName), 24},
        {"KERB_INTERACTIVE_LOGON.Password", offsetof(KERB_INTERACTIVE_LOGON, Password), 40},
        {"sizeof KERB_INTERACTIVE_UNLOCK_LOGON", sizeof(KERB_INTERACTIVE_UNLOCK_LOGON), 64},
        {"KERB_INTERACTIVE_UNLOCK_LOGON.LogonId", offsetof(KERB_INTERACTIVE_UNLOCK_LOGON, LogonId), 56},
        {"sizeof KERB_CERTIFICATE_LOGON", sizeof(KERB_CERTIFICATE_LOGON), 72},
        {"KERB_CERTIFICATE_LOGON.Pin", offsetof(KERB_CERTIFICATE_LOGON, Pin), 40},
        {"KERB_CERTIFICATE_LOGON.Flags", offsetof(KERB_CERTIFICATE_LOGON, Flags), 56},
        {"KERB_CERTIFICATE_LOGON.CspDataLength", offsetof(KERB_CERTIFICATE_LOGON, CspDataLength), 60},
        {"KERB_CERTIFICATE_LOGON.CspData", offsetof(KERB_CERTIFICATE_LOGON, CspData), 64},
        {"sizeof KERB_CERTIFICATE_UNLOCK_LOGON", sizeof(KERB_CERTIFICATE_UNLOCK_LOGON), 80},
        {"KERB_CERTIFICATE_UNLOCK_LOGON.LogonId", offsetof(KERB_CERTIFICATE_UNLOCK_LOGON, LogonId), 72},
        {"sizeof KERB_SMARTCARD_CSP_INFO", sizeof(KERB_SMARTCARD_CSP_INFO), 48},
        {"KERB_SMARTCARD_CSP_INFO.flags", offsetof(KERB_SMARTCARD_CSP_INFO, flags), 16},
        {"KERB_SMARTCARD_CSP_INFO.nCardNameOffset", offsetof(KERB_SMARTCARD_CSP_INFO, nCardNameOffset), 24},
        {"KERB_SMARTCARD_CSP_INFO.bBuffer", offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer), 40},
        {"sizeof MSV1_0_INTERACTIVE_LOGON", sizeof(MSV1_0_INTERACTIVE_LOGON), 56},
        {"KerbInteractiveLogon", KerbInteractiveLogon, 2},
        {"KerbWorkstationUnlockLogon", KerbWorkstationUnlockLogon, 7},
        {"KerbCertificateLogon", KerbCertificateLogon, 13},
        {"KerbCertificateUnlockLogon", KerbCertificateUnlockLogon, 15},
    };
    // EXPECT rather than ASSERT, so every mismatching row is reported in one run instead of
    // stopping at the first.
    for (const Case &k : cases) EXPECT_EQ(k.got, k.want) << k.what;
}

// Fixture that seeds one machine for each test. It adds local accounts that differ only in one
// restriction flag, one account with a blank password, and a joined CORP domain holding dave. The
// error tables below depend on these exact names and passwords.
class Logon : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        // The base machine has to exist before any account can be added to it.
        MachineTest::SetUp();
        // name is the local account; flags is the single restriction it gets, or 0 for an
        // unrestricted account.
        struct Account {
            const WCHAR *name;
            DWORD flags;
        } accounts[] = {
            {u"alice", 0},
            {u"disabled", PAL_ACCOUNT_DISABLED},
            {u"locked", PAL_ACCOUNT_LOCKED_OUT},
            {u"pwexpired", PAL_ACCOUNT_PASSWORD_EXPIRED},
            {u"mustchange", PAL_ACCOUNT_MUST_CHANGE},
            {u"expired", PAL_ACCOUNT_EXPIRED},
            {u"nonetwork", PAL_ACCOUNT_DENY_NETWORK},
            {u"noconsole", PAL_ACCOUNT_DENY_INTERACTIVE},
        };
        // A null domain adds a local account. Every seeded account shares the password "Pw-1", so
        // tables can tell a restriction apart from a wrong password. A fatal failure in SetUp
        // keeps the test body from running.
        for (const Account &a : accounts) ASSERT_EQ(PalAddAccount(nullptr, a.name, u"Pw-1", nullptr, nullptr, a.flags), 0u);
        // The empty password is what makes the blank account's network logon give
        // ERROR_ACCOUNT_RESTRICTION in the error table while its interactive logon succeeds.
        ASSERT_EQ(PalAddAccount(nullptr, u"blank", u"", nullptr, nullptr, 0), 0u);
        // The domain must be joined before domain accounts can be added. CORP is its flat name and
        // corp.example.com its DNS name; both are used as domain texts later.
        ASSERT_EQ(PalJoinDomain(u"CORP", u"corp.example.com", nullptr, nullptr), 0u);
        ASSERT_EQ(PalAddAccount(u"CORP", u"dave", u"Pw-2", u"dave@corp.example.com", nullptr, 0), 0u);
    }
};

// An ASCII name for traces.
std::string Ascii(const WCHAR *s) { return s ? std::string(s, s + std::char_traits<char16_t>::length(s)) : "(null)"; }

// The error a logon gets (0 on success); a successful logon's token closes once.
DWORD Try(const WCHAR *user, const WCHAR *domain, const WCHAR *password, DWORD type) {
    // The token starts non-null so the failure branch can prove that LogonUserW cleared it, rather
    // than just leaving it untouched.
    HANDLE token = reinterpret_cast<HANDLE>(1);
    // The last error is read first thing in the failure branch, before any other call can
    // overwrite it.
    if (!LogonUserW(user, domain, password, type, LOGON32_PROVIDER_DEFAULT, &token)) {
        DWORD err = GetLastError();
        // On failure the out token must come back null.
        EXPECT_EQ(token, nullptr);
        return err;
    }
    // A success must hand back a real token. The rest checks whose token it is and that it closes
    // exactly once.
    EXPECT_NE(token, nullptr);
    // The token's user is the account that logged on.
    BYTE info[128];
    DWORD len = 0;
    // The token's user SID is read into the fixed buffer. On failure the system error is printed
    // with the expectation.
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &len)) << GetLastError();
    // want stays null when the name does not resolve, and then the SID comparison below is skipped
    // for that name.
    PSID want = nullptr;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    // dom_size counts WCHARs and matches dom[64].
    DWORD sid_size = sizeof sid, dom_size = 64;
    WCHAR dom[64];
    SID_NAME_USE use;
    // The account's SID comes from the same name passed to LogonUserW, with no domain prefix.
    if (LookupAccountNameW(nullptr, user, sid, &sid_size, dom, &dom_size, &use)) want = sid;
    if (want) {
        // The token's user must be the account the name resolved to.
        EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER *>(info)->User.Sid, want));
    }
    // The first close succeeds and the second must fail. Together they show the handle was live
    // and that the first close ended it.
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_FALSE(CloseHandle(token));
    // 0 stands for success, so callers compare the result directly with an expected Win32 error
    // where 0 means "logs on".
    return 0;
}

// Each row is a LogonUserW call and the Win32 error it must give. The rows show these rules. User
// names ignore case ("ALICE") but passwords do not ("pw-1"). An unknown user gets the same 1326 as
// a wrong password. Lockout is reported even with a wrong password. A deny-network right only
// blocks network logons. A blank password blocks only network logons. A domain the machine does
// not know gives ERROR_NO_SUCH_DOMAIN. A type value the call does not accept, or a null user, is
// ERROR_INVALID_PARAMETER.
TEST_F(Logon, ErrorsFollowTheAccount) {
    // Short names keep the table rows on one line.
    constexpr DWORD kNet = LOGON32_LOGON_NETWORK, kInt = LOGON32_LOGON_INTERACTIVE;
    struct Case {
        const WCHAR *user, *domain, *password;
        DWORD type, error;
    } cases[] = {
        {u"alice", nullptr, u"Pw-1", kNet, 0},
        {u"alice", u".", u"Pw-1", kInt, 0},
        {u"ALICE", u".", u"Pw-1", LOGON32_LOGON_BATCH, 0},
        {u"alice", u".", u"pw-1", kNet, ERROR_LOGON_FAILURE},
        {u"nobody", u".", u"Pw-1", kNet, ERROR_LOGON_FAILURE},
        {u"disabled", u".", u"Pw-1", kNet, ERROR_ACCOUNT_DISABLED},
        {u"locked", u".", u"wrong", kNet, ERROR_ACCOUNT_LOCKED_OUT},
        {u"pwexpired", u".", u"Pw-1", kNet, ERROR_PASSWORD_EXPIRED},
        {u"mustchange", u".", u"Pw-1", kNet, ERROR_PASSWORD_MUST_CHANGE},
        {u"expired", u".", u"Pw-1", kNet, ERROR_ACCOUNT_EXPIRED},
        // A right password without the logon right is 1385, a wrong one stays 1326.
        {u"nonetwork", u".", u"Pw-1", kNet, ERROR_LOGON_TYPE_NOT_GRANTED},
        {u"nonetwork", u".", u"wrong", kNet, ERROR_LOGON_FAILURE},
        {u"nonetwork", u".", u"Pw-1", kInt, 0},
        {u"noconsole", u".", u"Pw-1", LOGON32_LOGON_UNLOCK, ERROR_LOGON_TYPE_NOT_GRANTED},
        {u"blank", u".", u"", kNet, ERROR_ACCOUNT_RESTRICTION},
        {u"blank", u".", u"", kInt, 0},
        {u"dave", u"CORP", u"Pw-2", kInt, 0},
        {u"dave@corp.example.com", nullptr, u"Pw-2", kNet, 0},
        {u"dave@corp.example.com", nullptr, u"Pw-1", kNet, ERROR_LOGON_FAILURE},
        // A domain the joined computer does not know.
        {u"dave", u"NOSUCH", u"Pw-2", kNet, ERROR_NO_SUCH_DOMAIN},
        {u"alice", u".", u"Pw-1", 6, ERROR_INVALID_PARAMETER},
        {nullptr, u".", u"Pw-1", kNet, ERROR_INVALID_PARAMETER},
    };
    for (const Case &k : cases) {
        // Each row runs through Try, which also checks the token's SID on success. The user and
        // type are printed with any mismatch.
        EXPECT_EQ(Try(k.user, k.domain, k.password, k.type), k.error) << Ascii(k.user) << " type " << k.type;
    }
    // A provider value the call does not know, passed with a null token pointer, is refused with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(LogonUserW(u"alice", u".", u"Pw-1", kNet, 99, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// The domain is unreachable and no logon error has been set, and this fresh machine has no cached
// logons. So both name forms of dave get ERROR_NO_LOGON_SERVERS, while the local alice is
// unaffected.
TEST_F(Logon, DomainAccountWithoutItsControllerIsNoLogonServers) {
    // The second argument is passed as 0 everywhere in this file.
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", LOGON32_LOGON_INTERACTIVE), (DWORD)ERROR_NO_LOGON_SERVERS);
    EXPECT_EQ(Try(u"dave@corp.example.com", nullptr, u"Pw-2", LOGON32_LOGON_NETWORK), (DWORD)ERROR_NO_LOGON_SERVERS);
    // Local accounts still sign in.
    EXPECT_EQ(Try(u"alice", u".", u"Pw-1", LOGON32_LOGON_NETWORK), 0u);
}

// The ways a controller fails to answer reach the logon as the machine is told, each with its system text.
TEST_F(Logon, AnUnreachableControllerGivesTheLogonErrorTheMachineSets) {
    // The domain stays unreachable for the whole loop; only the error it reports changes.
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
    // Each error is set in turn and must come back unchanged from the non-interactive logons.
    for (DWORD error : {DWORD(ERROR_NO_SUCH_DOMAIN), DWORD(RPC_S_SERVER_UNAVAILABLE), DWORD(RPC_S_CALL_FAILED),
                        DWORD(ERROR_DOMAIN_CONTROLLER_NOT_FOUND), DWORD(ERROR_NO_LOGON_SERVERS)}) {
        // Labels any failure inside this pass with the error under test.
        SCOPED_TRACE(error);
        ASSERT_EQ(PalSetDomainLogonError(error), 0u);
        // Network and cleartext logons, by flat name or by UPN, report exactly the error the
        // machine was told to give.
        EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", LOGON32_LOGON_NETWORK), error);
        EXPECT_EQ(Try(u"dave@corp.example.com", nullptr, u"Pw-2", LOGON32_LOGON_NETWORK_CLEARTEXT), error);
        // An interactive logon looks for the account's cached logon instead: without one, no logon servers.
        EXPECT_EQ(Try(u"dave@corp.example.com", nullptr, u"Pw-2", LOGON32_LOGON_INTERACTIVE),
                  DWORD(ERROR_NO_LOGON_SERVERS));
        // Local accounts never consult the controller, whatever error is set.
        EXPECT_EQ(Try(u"alice", u".", u"Pw-1", LOGON32_LOGON_NETWORK), 0u);
        WCHAR text[256] = {};
        // A nonzero character count shows the system has message text for each of these errors.
        // The 256 given matches the buffer's WCHAR size.
        EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 256, nullptr),
                  0u);
    }
    // 0 is the default again; reachable, the setting sleeps.
    ASSERT_EQ(PalSetDomainLogonError(0), 0u);
    // With the setting back at 0, an unreachable controller gives ERROR_NO_LOGON_SERVERS again.
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", LOGON32_LOGON_NETWORK), DWORD(ERROR_NO_LOGON_SERVERS));
    // An error is set and then the controller is made reachable. The logon still succeeds, so the
    // setting only applies while the controller is away.
    ASSERT_EQ(PalSetDomainLogonError(RPC_S_CALL_FAILED), 0u);
    ASSERT_EQ(PalSetDomainReachable(TRUE, 0), 0u);
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", LOGON32_LOGON_NETWORK), 0u);
}

// Registry path under HKEY_LOCAL_MACHINE where the CachedLogonsCount value lives.
constexpr WCHAR kWinlogonKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

// A null text deletes the value, which makes the machine fall back to its default count. The
// delete result is ignored, so deleting a value that is already missing is harmless.
void SetCachedLogonsCount(const WCHAR *text) {
    if (!text) {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kWinlogonKey, u"CachedLogonsCount");
        return;
    }
    // The size is in bytes and includes the terminating NUL. For example, "3" is (1+1)*2 = 4 bytes
    // and " 3 " is (3+1)*2 = 8 bytes.
    DWORD cb = DWORD((std::char_traits<char16_t>::length(text) + 1) * sizeof(WCHAR));
    // A fatal failure here returns only from this helper; the calling test keeps running.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kWinlogonKey, u"CachedLogonsCount", REG_SZ, text, cb), 0);
}

// Every byte of the accounts database, its journal included.
std::string AccountsDatabaseBytes(const std::string &root) {
    // Both files are joined into one string so a single find covers the database and its journal.
    std::string all;
    for (const char *name : {"/accounts.db", "/accounts.db-wal"}) {
        FILE *f = fopen((root + name).c_str(), "rb");
        // A file that does not exist, such as a journal not yet written, adds nothing.
        if (!f) continue;
        char buf[4096];
        // Reads in 4096-byte chunks until fread returns 0, at end of file or on error.
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
        fclose(f);
    }
    return all;
}

// A domain account that signed in at the console while its controller answered keeps a cached logon, which
// answers its interactive logons while the controller does not; nothing else does.
TEST_F(Logon, CachedLogonsAnswerInteractiveLogonsWhileTheControllerIsAway) {
    // Short names keep the table rows on one line.
    constexpr DWORD kNet = LOGON32_LOGON_NETWORK, kInt = LOGON32_LOGON_INTERACTIVE;
    // erin will have only a network logon and a failed interactive one. frank will never sign in.
    // Neither should get a cached logon.
    ASSERT_EQ(PalAddAccount(u"CORP", u"erin", u"Pw-3", nullptr, nullptr, 0), 0u);
    ASSERT_EQ(PalAddAccount(u"CORP", u"frank", u"Pw-4", nullptr, nullptr, 0), 0u);
    // dave's interactive sign-in while the controller answers is what creates his cached logon.
    ASSERT_EQ(Try(u"dave", u"CORP", u"Pw-2", kInt), 0u);
    // A network logon and a failed interactive one leave nothing.
    ASSERT_EQ(Try(u"erin", u"CORP", u"Pw-3", kNet), 0u);
    // A wrong password at the console is rejected by the controller and must leave no cached logon
    // for erin.
    ASSERT_EQ(Try(u"erin", u"CORP", u"not-Pw-3", kInt), DWORD(ERROR_LOGON_FAILURE));
    // Only a hash of the password is kept.
    const std::string kept = AccountsDatabaseBytes(root());
    // Searches for "Pw-2" as UTF-16LE bytes. The explicit length 8 is needed because the embedded
    // NULs would end a C string early. The literal is split before "2" because "\0" followed by
    // "2" would otherwise be read as the octal escape \02.
    EXPECT_EQ(kept.find(std::string("P\0w\0-\0" "2\0", 8)), std::string::npos);
    // The password must not appear in its 8-bit form either.
    EXPECT_EQ(kept.find("Pw-2"), std::string::npos);

    // From here the controller does not answer, so any interactive success has to come from the
    // cache.
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
    // The same table runs twice: once with the default reporting (0) and once with an explicit RPC
    // error.
    for (DWORD error : {DWORD(0), DWORD(RPC_S_SERVER_UNAVAILABLE)}) {
        SCOPED_TRACE(error);
        ASSERT_EQ(PalSetDomainLogonError(error), 0u);
        // The error that non-interactive logons must get. For example, with error 0 it is
        // ERROR_NO_LOGON_SERVERS; with RPC_S_SERVER_UNAVAILABLE it is that value.
        const DWORD controller = error ? error : DWORD(ERROR_NO_LOGON_SERVERS);
        // dave's cached logon matches his flat domain, his DNS domain with the user name in any
        // case, his UPN, and an unlock with no domain. Each of these still checks the password.
        // Network and batch logons ignore the cache. Accounts without an entry, and unknown users,
        // get ERROR_NO_LOGON_SERVERS whatever error is set.
        struct Case {
            const WCHAR *user, *domain, *password;
            DWORD type, error;
        } cases[] = {
            {u"dave", u"CORP", u"Pw-2", kInt, 0},
            {u"DAVE", u"corp.example.com", u"Pw-2", kInt, 0},
            {u"dave@corp.example.com", nullptr, u"Pw-2", kInt, 0},
            {u"dave", nullptr, u"Pw-2", LOGON32_LOGON_UNLOCK, 0},
            {u"dave", u"CORP", u"Pw-1", kInt, ERROR_LOGON_FAILURE},
            {u"dave", u"CORP", u"", kInt, ERROR_LOGON_FAILURE},
            // Logons that are not interactive need the controller.
            {u"dave", u"CORP", u"Pw-2", kNet, controller},
            {u"dave", u"CORP", u"Pw-2", LOGON32_LOGON_BATCH, controller},
            // Accounts without a cached logon, and one the machine does not know.
            {u"erin", u"CORP", u"Pw-3", kInt, ERROR_NO_LOGON_SERVERS},
            {u"frank", u"CORP", u"Pw-4", kInt, ERROR_NO_LOGON_SERVERS},
            {u"nobody", u"CORP", u"Pw-2", kInt, ERROR_NO_LOGON_SERVERS},
            // A domain the machine does not know, and the machine's own accounts, do not depend on the controller.
            {u"dave", u"NOSUCH", u"Pw-2", kInt, ERROR_NO_SUCH_DOMAIN},
            {u"alice", u".", u"Pw-1", kNet, 0},
        };
        for (const Case &k : cases) {
            // Labels each row by user and logon type.
            SCOPED_TRACE(Ascii(k.user) + " type " + std::to_string(k.type));
            // Each row runs through Try, so every success also checks the token's SID.
            EXPECT_EQ(Try(k.user, k.domain, k.password, k.type), k.error);
        }
    }
    // A logon answered by the cache keeps nothing new: erin still has none.
    EXPECT_EQ(Try(u"erin", u"CORP", u"Pw-3", kInt), DWORD(ERROR_NO_LOGON_SERVERS));

    // The verifier is the password of the last sign-in: one changed at the domain since counts only after a
    // sign-in that the controller answered.
    ASSERT_EQ(PalSetAccount(u"CORP", u"dave", u"Pw-5", PAL_ACCOUNT_KEEP_FLAGS), 0u);
    // The controller is still away, so the cache still holds Pw-2's verifier. The old password
    // works and the new one set at the domain fails.
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", kInt), 0u);
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-5", kInt), DWORD(ERROR_LOGON_FAILURE));
    // Once the controller answers, it checks the current password: Pw-2 fails, and Pw-5 succeeds
    // and replaces the cached verifier.
    ASSERT_EQ(PalSetDomainReachable(TRUE, 0), 0u);
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", kInt), DWORD(ERROR_LOGON_FAILURE));
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-5", kInt), 0u);
    // Back offline, the cache now accepts Pw-5 and rejects Pw-2, because the last answered sign-in
    // used Pw-5.
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-5", kInt), 0u);
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", kInt), DWORD(ERROR_LOGON_FAILURE));
    // The account's own state still counts.
    ASSERT_EQ(PalSetAccount(u"CORP", u"dave", nullptr, PAL_ACCOUNT_DISABLED), 0u);
    // A disabled account is refused even when the cache would accept its password.
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-5", kInt), DWORD(ERROR_ACCOUNT_DISABLED));
}

// CachedLogonsCount (REG_SZ) says how many accounts keep a cached logon, the newest signed in; 10 unless it is a
// number.
TEST_F(Logon, CachedLogonsCountKeepsTheNewestSignIns) {
    // Eleven domain accounts, user1 to user11, all with Pw-9. That is one more than the default
    // count, so the default drops exactly the oldest one.
    std::vector<std::u16string> users;
    for (int i = 1; i <= 11; ++i) {
        std::string n = "user" + std::to_string(i);
        // Widens each ASCII char to char16_t.
        users.emplace_back(n.begin(), n.end());
        ASSERT_EQ(PalAddAccount(u"CORP", users.back().c_str(), u"Pw-9", nullptr, nullptr, 0), 0u);
    }
    // Signs users [0, n) in, in order, while the controller answers; then says which of all answer without it.
    auto signInThenAsk = [&](size_t n) {
        // The controller answers during sign-in, so each logon refreshes its cached entry.
        // users[n-1] ends up as the newest.
        EXPECT_EQ(PalSetDomainReachable(TRUE, 0), 0u);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(Try(users[i].c_str(), u"CORP", u"Pw-9", LOGON32_LOGON_INTERACTIVE), 0u);
        // The controller goes away before asking, so PalCheckPassword can only be answered from
        // the cache.
        EXPECT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
        // Counts the users in the half-open range [from, to) whose interactive check returns 0.
        return [&](size_t from, size_t to) {  // how many of users [from, to) an interactive logon answers
            size_t ok = 0;
            for (size_t i = from; i < to; ++i)
                ok += PalCheckPassword(u"CORP", users[i].c_str(), u"Pw-9", LOGON32_LOGON_INTERACTIVE) == 0;
            return ok;
        };
    };
    // setting is the REG_SZ text, or null to delete the value; kept is how many of the newest
    // sign-ins must still answer. Missing and non-numeric settings give 10, surrounding blanks are
    // accepted, and "0" keeps none.
    struct Case {
        const char *what;
        const WCHAR *setting;
        size_t kept;
    } cases[] = {
        {"missing", nullptr, 10}, {"2", u"2", 2}, {"blanks around 3", u" 3 ", 3}, {"not a number", u"ten", 10},
        {"0", u"0", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written before the sign-ins, so the count applies as each logon is cached.
        SetCachedLogonsCount(c.setting);
        // Every round signs in all eleven users again, so the order of earlier rounds does not
        // matter.
        auto answered = signInThenAsk(users.size());
        // The oldest users.size() - kept users must all fail. For example, with "2": users [0, 9)
        // give 0 successes and [9, 11) give 2.
        EXPECT_EQ(answered(0, users.size() - c.kept), 0u);
        EXPECT_EQ(answered(users.size() - c.kept, users.size()), c.kept);
    }
    // Signing in again makes an account the newest; a lower count drops the oldest at once.
    SetCachedLogonsCount(u"3");
    // With the count at 3, user1 to user3 sign in and all three answer offline.
    auto answered = signInThenAsk(3);
    EXPECT_EQ(answered(0, 3), 3u);
    ASSERT_EQ(PalSetDomainReachable(TRUE, 0), 0u);
    // Signing user1 in again makes it the newest, so the order from oldest becomes user2, user3,
    // user1.
    ASSERT_EQ(Try(users[0].c_str(), u"CORP", u"Pw-9", LOGON32_LOGON_INTERACTIVE), 0u);
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
    SetCachedLogonsCount(u"2");
    // After the count drops to 2, the oldest entry (user2, users[1]) is gone at once, while
    // users[0] and users[2] still answer.
    EXPECT_EQ(PalCheckPassword(u"CORP", users[0].c_str(), u"Pw-9", LOGON32_LOGON_INTERACTIVE), 0u);
    EXPECT_EQ(PalCheckPassword(u"CORP", users[2].c_str(), u"Pw-9", LOGON32_LOGON_INTERACTIVE), 0u);
    EXPECT_EQ(PalCheckPassword(u"CORP", users[1].c_str(), u"Pw-9", LOGON32_LOGON_INTERACTIVE),
              DWORD(ERROR_NO_LOGON_SERVERS));
}

// Builds an LSA_STRING that borrows s without copying it, so s must outlive the result. Length is
// strlen and MaximumLength adds the terminator; for example, "Negotiate" gives {9, 10}.
LSA_STRING Name(const char *s) {
    USHORT n = static_cast<USHORT>(strlen(s));
    return LSA_STRING{n, static_cast<USHORT>(n + 1), const_cast<PCHAR>(s)};
}

// Checks untrusted-connection lookups: case-insensitive names, distinct ids for the built-in
// packages, registration of a further package, bad arguments, and a handle that is dead after
// deregistration.
TEST(Lsa, LooksUpPackagesOnAnUntrustedConnection) {
    HANDLE lsa = nullptr;
    ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
    ASSERT_NE(lsa, nullptr);
    LSA_STRING negotiate = Name(NEGOSSP_NAME_A);
    // The Negotiate package's name constant is nine characters long.
    EXPECT_EQ(negotiate.Length, 9);
    // The starting values differ (99 and 98), so the equality check below cannot pass if both
    // lookups leave their outputs untouched.
    ULONG nego = 99, kerb = 99, msv = 99, lower = 98;
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &negotiate, &nego), STATUS_SUCCESS);
    LSA_STRING n2 = Name("negotiate"), k = Name(MICROSOFT_KERBEROS_NAME_A), m = Name(MSV1_0_PACKAGE_NAME);
    // A lowercase name finds the same package, so lookup ignores case.
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &n2, &lower), STATUS_SUCCESS);
    EXPECT_EQ(lower, nego);
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &k, &kerb), STATUS_SUCCESS);
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &m, &msv), STATUS_SUCCESS);
    // The three built-in packages each get their own id.
    EXPECT_NE(nego, kerb);
    EXPECT_NE(kerb, msv);
    EXPECT_NE(nego, msv);

    // Only the Length characters count.
    LSA_STRING prefix{3, 10, const_cast<PCHAR>("Negotiate")};
    ULONG id = 0;
    // Only "Neg" is inside Length 3, so the lookup stops there and finds no package, even though
    // the buffer continues with "Negotiate".
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &prefix, &id), STATUS_NO_SUCH_PACKAGE);

    // A package of the system registers itself and is then found.
    LSA_STRING ours = Name("TARNWICKAP");
    // The name is unknown before registration.
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &ours, &id), STATUS_NO_SUCH_PACKAGE);
    ULONG registered = 0, again = 0;
    // Only the address of context is used, as the package's context pointer.
    int context = 0;
    ASSERT_EQ(PalRegisterAuthenticationPackage("TARNWICKAP", &context, &registered), STATUS_SUCCESS);
    // Registering the same name in different case succeeds and returns the first id rather than
    // creating a second package.
    EXPECT_EQ(PalRegisterAuthenticationPackage("tarnwickap", &context, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, registered);
    // A name taken by a built-in package is refused as a collision.
    EXPECT_EQ(PalRegisterAuthenticationPackage("Kerberos", nullptr, &again), STATUS_OBJECT_NAME_COLLISION);
    // The registered package is now found through the connection, under the id registration
    // returned.
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &ours, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, registered);
    EXPECT_NE(id, nego);

    std::string long_name(128, 'x');
    // A 128-character name is refused with STATUS_NAME_TOO_LONG.
    LSA_STRING too_long = Name(long_name.c_str());
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &too_long, &id), STATUS_NAME_TOO_LONG);
    // A null name is an invalid parameter.
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, nullptr, &id), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
    // After deregistration the handle is dead: lookups and a second deregistration both get
    // STATUS_INVALID_HANDLE.
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &negotiate, &id), STATUS_INVALID_HANDLE);
    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_INVALID_HANDLE);
    // Freeing a null buffer succeeds.
    EXPECT_EQ(LsaFreeReturnBuffer(nullptr), STATUS_SUCCESS);
}

// ---- LsaLogonUser with packed records ----

// A packed interactive record as credential providers make it: the header, then the domain, user and password
// texts; each UNICODE_STRING's Buffer holds the offset of its text from the record's start.
std::vector<BYTE> Packed(DWORD type, const std::u16string &domain, const std::u16string &user,
                         const std::u16string &password) {
    // Unlock records carry a LogonId after the three strings, so their header is 64 bytes rather
    // than 56. Other message types, MSV1_0 included, get the 56-byte header.
    size_t header =
        type == KerbWorkstationUnlockLogon ? sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) : sizeof(KERB_INTERACTIVE_LOGON);
    // The header starts zero-filled, so an unlock record's LogonId stays zero.
    std::vector<BYTE> buf(header);
    // Offsets 8, 24 and 40 of the three UNICODE_STRINGs, shared by both header sizes.
    size_t fields[3] = {offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName), offsetof(KERB_INTERACTIVE_LOGON, UserName),
                        offsetof(KERB_INTERACTIVE_LOGON, Password)};
    const std::u16string *texts[3] = {&domain, &user, &password};
    // Each text is appended right after the previous one, and its offset is the buffer size before
    // appending. Example: KerbInteractiveLogon with ".", "alice" and "Pw-1" puts the domain at 56
    // (2 bytes), the user at 58 (10 bytes) and the password at 68 (8 bytes), for 76 bytes in all.
    // The unlock form starts at 64 and totals 84 bytes.
    for (int i = 0; i < 3; ++i) {
        // Length and MaximumLength are byte counts. An empty text gets Buffer 0 rather than an
        // offset.
        UNICODE_STRING u{USHORT(texts[i]->size() * 2), USHORT(texts[i]->size() * 2),
                         reinterpret_cast<PWSTR>(uintptr_t(texts[i]->empty() ? 0 : buf.size()))};
        // memcpy writes the field without relying on the vector's alignment.
        memcpy(buf.data() + fields[i], &u, sizeof u);
        const BYTE *b = reinterpret_cast<const BYTE *>(texts[i]->data());
        buf.insert(buf.end(), b, b + texts[i]->size() * 2);
    }
    // The message type goes into the first 4 bytes last of all; the string writes never touch
    // offsets 0 to 7.
    memcpy(buf.data(), &type, sizeof type);
    return buf;
}

// Points into rec's storage, so the pointer is only good until rec reallocates, for example on an
// insert that grows it.
UNICODE_STRING *Field(std::vector<BYTE> &rec, size_t offset) {
    return reinterpret_cast<UNICODE_STRING *>(rec.data() + offset);
}

// Returns ~0u when the lookup does not set the id. A failed lookup is reported with the package
// name.
ULONG PackageId(HANDLE lsa, const char *name) {
    LSA_STRING n = Name(name);
    ULONG id = ~0u;
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &n, &id), STATUS_SUCCESS) << name;
    return id;
}

// status and sub start at -1, so an out value that was never written cannot look like
// STATUS_SUCCESS. The other fields are what LsaLogonUser hands back.
struct LogonResult {
    NTSTATUS status = -1, sub = -1;
    HANDLE token = nullptr;
    LUID luid{};
    PVOID profile = nullptr;
    ULONG profile_size = 0;
};

// One LsaLogonUser; a failure must leave every out parameter empty.
LogonResult LsaLogon(HANDLE lsa, ULONG package, const std::vector<BYTE> &rec, SECURITY_LOGON_TYPE type = Interactive) {
    // The origin name and the token source are fixed because only the logon's results are under
    // test.
    LSA_STRING origin = Name("logon test");
    TOKEN_SOURCE source{{'t', 'e', 's', 't'}, {0, 0}};
    QUOTA_LIMITS quotas;
    // The quota block is filled with 0xAB so the check below proves LsaLogonUser zeroes it.
    memset(&quotas, 0xAB, sizeof quotas);
    LogonResult r;
    // Every out parameter starts non-empty (token 1, LUID {7,7}, profile pointing at r, size 99).
    // This lets the failure checks prove that each one was cleared.
    r.token = reinterpret_cast<HANDLE>(1);
    r.luid = LUID{7, 7};
    r.profile = &r;
    r.profile_size = 99;
    // An empty record is passed as a null pointer with length 0. The substatus is written into
    // r.sub.
    r.status = LsaLogonUser(lsa, &origin, type, package, rec.empty() ? nullptr : const_cast<BYTE *>(rec.data()),
                            ULONG(rec.size()), nullptr, &source, &r.profile, &r.profile_size, &r.luid, &r.token,
                            &quotas, &r.sub);
    QUOTA_LIMITS zero{};
    // The quotas must be all zero, whether the logon succeeds or fails.
    EXPECT_EQ(memcmp(&quotas, &zero, sizeof zero), 0);
    // On failure, the token, the profile, its size and the LUID must all come back empty.
    if (r.status != STATUS_SUCCESS) {
        EXPECT_EQ(r.token, nullptr);
        EXPECT_EQ(r.profile, nullptr);
        EXPECT_EQ(r.profile_size, 0u);
        EXPECT_EQ(r.luid.LowPart | DWORD(r.luid.HighPart), 0u);
    }
    return r;
}

// The SID text of a token's user ("" when it has none).
std::string TokenUserSid(HANDLE token) {
    BYTE info[128];
    DWORD len = 0;
    // A token whose user cannot be read gives "" rather than failing the test here.
    if (!GetTokenInformation(token, TokenUser, info, sizeof info, &len)) return "";
    LPSTR text = nullptr;
    // The SID is converted to its "S-1-..." text so the comparison with AccountSid is between two
    // strings.
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(info)->User.Sid, &text)) return "";
    std::string s = text;
    // The text from ConvertSidToStringSidA is released with LocalFree.
    LocalFree(text);
    return s;
}

// Resolves a name the same way as Try, and returns "" when the lookup fails.
std::string AccountSid(const WCHAR *name) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid, dom_size = 64;
    WCHAR dom[64];
    SID_NAME_USE use;
    // dom_size counts WCHARs and matches dom[64].
    if (!LookupAccountNameW(nullptr, name, sid, &sid_size, dom, &dom_size, &use)) return "";
    LPSTR text = nullptr;
    ConvertSidToStringSidA(sid, &text);
    std::string s = text;
    LocalFree(text);
    return s;
}

// Adds an untrusted LSA connection on top of the seeded machine. SetUp connects after the accounts
// exist, and TearDown deregisters before the machine is torn down.
class LsaLogonTest : public Logon {
protected:
    void SetUp() override {
        Logon::SetUp();
        ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
    }
    void TearDown() override {
        LsaDeregisterLogonProcess(lsa);
        Logon::TearDown();
    }
    // The untrusted connection that every LsaLogonUser call in these tests goes through.
    HANDLE lsa = nullptr;
};

// Packed records for each built-in package must log on the account named in the row. The rows
// cover local names given as ".", as the computer name and as "", an upper-case MSV1_0 user, dave
// by flat domain and by UPN, and an empty password.
TEST_F(LsaLogonTest, PackedRecordsLogTheUserOn) {
    WCHAR computer[64];
    DWORD cch = 64;
    // The computer name serves both as a domain text and as the LogonServer every profile must
    // report.
    ASSERT_TRUE(GetComputerNameW(computer, &cch));
    struct Case {
        const char *package;
        DWORD message;
        SECURITY_LOGON_TYPE type;
        // domain, user and password are the texts packed into the record; account is the name
        // whose SID the token must carry.
        std::u16string domain, user, password;
        const WCHAR *account;
    } cases[] = {
        {NEGOSSP_NAME_A, KerbWorkstationUnlockLogon, Unlock, u".", u"alice", u"Pw-1", u"alice"},
        {NEGOSSP_NAME_A, KerbInteractiveLogon, Interactive, computer, u"alice", u"Pw-1", u"alice"},
        {MICROSOFT_KERBEROS_NAME_A, KerbInteractiveLogon, Interactive, u"", u"alice", u"Pw-1", u"alice"},
        {MSV1_0_PACKAGE_NAME, MsV1_0InteractiveLogon, Interactive, u".", u"ALICE", u"Pw-1", u"alice"},
        {NEGOSSP_NAME_A, KerbInteractiveLogon, Interactive, u"CORP", u"dave", u"Pw-2", u"CORP\\dave"},
        {NEGOSSP_NAME_A, KerbInteractiveLogon, RemoteInteractive, u"", u"dave@corp.example.com", u"Pw-2",
         u"CORP\\dave"},
        {NEGOSSP_NAME_A, KerbInteractiveLogon, Interactive, u".", u"blank", u"", u"blank"},
    };
    // Starts at zero, so the first logon's LUID is compared with an empty value.
    LUID previous{};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.user.begin(), k.user.end()) + " via " + k.package);
        LogonResult r =
            LsaLogon(lsa, PackageId(lsa, k.package), Packed(k.message, k.domain, k.user, k.password), k.type);
        // Without success there is no token or profile to check, so this row stops here.
        ASSERT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.status;
        EXPECT_EQ(r.sub, STATUS_SUCCESS);
        // The token belongs to the expected account, whichever name form was packed.
        EXPECT_EQ(TokenUserSid(r.token), AccountSid(k.account));
        EXPECT_TRUE(CloseHandle(r.token));
        EXPECT_NE(r.luid.LowPart | DWORD(r.luid.HighPart), 0u);
        // Each logon gets a fresh session id; only consecutive LUIDs are compared.
        EXPECT_FALSE(r.luid.LowPart == previous.LowPart && r.luid.HighPart == previous.HighPart);
        previous = r.luid;
        // Checks the profile is big enough before it is read as a KERB_INTERACTIVE_PROFILE.
        ASSERT_GE(r.profile_size, sizeof(KERB_INTERACTIVE_PROFILE));
        auto *profile = static_cast<KERB_INTERACTIVE_PROFILE *>(r.profile);
        EXPECT_EQ(profile->MessageType, KerbInteractiveProfile);
        // Length is in bytes, so it is halved to get characters. Even domain accounts report this
        // computer as their logon server.
        EXPECT_EQ(std::u16string(profile->LogonServer.Buffer, profile->LogonServer.Length / 2),
                  std::u16string(computer));
        // The profile is released with LsaFreeReturnBuffer.
        EXPECT_EQ(LsaFreeReturnBuffer(r.profile), STATUS_SUCCESS);
    }
}

// The LSA's interactive logons leave cached logons and are answered by them, as LogonUserW's are.
TEST_F(LsaLogonTest, InteractiveLogonsLeaveAndUseCachedLogons) {
    // Every logon in this test goes through the Negotiate package.
    ULONG nego = PackageId(lsa, NEGOSSP_NAME_A);
    ASSERT_EQ(PalAddAccount(u"CORP", u"erin", u"Pw-3", nullptr, nullptr, 0), 0u);
    // dave logs on interactively through the LSA while the controller answers, which leaves his
    // cached logon.
    LogonResult first = LsaLogon(lsa, nego, Packed(KerbInteractiveLogon, u"CORP", u"dave", u"Pw-2"), Interactive);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    CloseHandle(first.token);
    LsaFreeReturnBuffer(first.profile);
    // erin's cached logon is left by LogonUserW instead, so the LSA must also accept caches made
    // by the other path.
    ASSERT_EQ(Try(u"erin", u"CORP", u"Pw-3", LOGON32_LOGON_INTERACTIVE), 0u);
    const std::string dave = AccountSid(u"CORP\\dave"), erin = AccountSid(u"CORP\\erin");
    // An empty SID would make the success rows compare nothing useful.
    ASSERT_FALSE(dave.empty());

    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
    // An explicit controller error shows that cached answers do not depend on which error is
    // reported.
    ASSERT_EQ(PalSetDomainLogonError(RPC_S_SERVER_UNAVAILABLE), 0u);
    // Unlock and RemoteInteractive logons also use the cache. A wrong password gets the cache's
    // logon failure with STATUS_WRONG_PASSWORD. An unknown user gets STATUS_NO_LOGON_SERVERS
    // rather than the RPC error that was set.
    struct Case {
        SECURITY_LOGON_TYPE type;
        DWORD message;
        std::u16string user, password;
        NTSTATUS status, sub;
        std::string sid;
    } cases[] = {
        {Unlock, KerbWorkstationUnlockLogon, u"dave", u"Pw-2", STATUS_SUCCESS, STATUS_SUCCESS, dave},
        {RemoteInteractive, KerbInteractiveLogon, u"dave", u"Pw-2", STATUS_SUCCESS, STATUS_SUCCESS, dave},
        {Interactive, KerbInteractiveLogon, u"erin", u"Pw-3", STATUS_SUCCESS, STATUS_SUCCESS, erin},  // LogonUserW's
        {Interactive, KerbInteractiveLogon, u"dave", u"Pw-3", STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD, ""},
        {Interactive, KerbInteractiveLogon, u"nobody", u"Pw-2", STATUS_NO_LOGON_SERVERS, STATUS_SUCCESS, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.user.begin(), k.user.end()) + " type " + std::to_string(k.type));
        LogonResult r = LsaLogon(lsa, nego, Packed(k.message, u"CORP", k.user, k.password), k.type);
        EXPECT_EQ(r.status, k.status) << std::hex << r.status;
        EXPECT_EQ(r.sub, k.sub) << std::hex << r.sub;
        // LsaLogon has already checked that failures leave nothing to close or free.
        if (r.status != STATUS_SUCCESS) continue;
        EXPECT_EQ(TokenUserSid(r.token), k.sid);
        CloseHandle(r.token);
        LsaFreeReturnBuffer(r.profile);
    }
}

// Unlock records for local accounts must report the same status and substatus pair that Windows
// reports. Unknown users and wrong passwords share STATUS_LOGON_FAILURE and differ only in
// substatus. A disabled account with a wrong password reports the wrong password.
TEST_F(LsaLogonTest, FailuresAreReportedAsWindowsReportsThem) {
    struct Case {
        std::u16string user, password;
        NTSTATUS status, sub;
    } cases[] = {
        {u"alice", u"pw-1", STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD},
        {u"nobody", u"Pw-1", STATUS_LOGON_FAILURE, STATUS_NO_SUCH_USER},
        {u"disabled", u"Pw-1", STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED},
        {u"disabled", u"wrong", STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD},
        {u"locked", u"Pw-1", STATUS_ACCOUNT_LOCKED_OUT, STATUS_SUCCESS},
        {u"pwexpired", u"Pw-1", STATUS_PASSWORD_EXPIRED, STATUS_SUCCESS},
        {u"mustchange", u"Pw-1", STATUS_PASSWORD_MUST_CHANGE, STATUS_SUCCESS},
        {u"expired", u"Pw-1", STATUS_ACCOUNT_EXPIRED, STATUS_SUCCESS},
        {u"noconsole", u"Pw-1", STATUS_LOGON_TYPE_NOT_GRANTED, STATUS_SUCCESS},
    };
    ULONG nego = PackageId(lsa, NEGOSSP_NAME_A);
    for (const Case &k : cases) {
        LogonResult r = LsaLogon(lsa, nego, Packed(KerbWorkstationUnlockLogon, u".", k.user, k.password), Unlock);
        EXPECT_EQ(r.status, k.status) << std::string(k.user.begin(), k.user.end()) << std::hex << " " << r.status;
        EXPECT_EQ(r.sub, k.sub) << std::string(k.user.begin(), k.user.end()) << std::hex << " " << r.sub;
    }
    // The codes callers turn into Win32 errors.
    struct Map {
        // An NTSTATUS and the Win32 error that LsaNtStatusToWinError must turn it into.
        NTSTATUS status;
        ULONG error;
    } maps[] = {
        {STATUS_LOGON_FAILURE, 1326},          {STATUS_ACCOUNT_RESTRICTION, 1327},  {STATUS_NO_SUCH_PACKAGE, 1364},
        {STATUS_ACCOUNT_LOCKED_OUT, 1909},     {STATUS_PASSWORD_MUST_CHANGE, 1907}, {STATUS_ACCOUNT_EXPIRED, 1793},
        {STATUS_LOGON_TYPE_NOT_GRANTED, 1385}, {STATUS_PASSWORD_EXPIRED, 1330},     {STATUS_ACCOUNT_DISABLED, 1331},
        {STATUS_NO_SUCH_USER, 1317},           {STATUS_INVALID_PARAMETER, 87},      {(NTSTATUS)0xC0DE0001, 317}};
    // The last row pairs a status outside the named ones with the error the conversion gives for
    // it.
    for (const Map &m : maps) EXPECT_EQ(LsaNtStatusToWinError(m.status), m.error) << std::hex << m.status;
}

// Each case starts from a fresh 84-byte unlock record for alice, spoils one thing, and expects the
// logon to be refused before the password is ever checked.
TEST_F(LsaLogonTest, RecordsThatLeaveTheirBufferAreRefused) {
    ULONG nego = PackageId(lsa, NEGOSSP_NAME_A);
    struct Case {
        const char *what;
        void (*spoil)(std::vector<BYTE> &);
        NTSTATUS status;
    } cases[] = {
        {"password past the end",
         [](std::vector<BYTE> &r) {
             // The password's 8 bytes would start at 82 and end at 90, past the 84-byte record.
             Field(r, offsetof(KERB_INTERACTIVE_LOGON, Password))->Buffer = reinterpret_cast<PWSTR>(r.size() - 2);
         },
         STATUS_INVALID_PARAMETER},
        {"offset + length wraps",
         [](std::vector<BYTE> &r) {
             // Offset plus the 8-byte length overflows, so an end check that ignores wrap-around
             // would pass it.
             Field(r, offsetof(KERB_INTERACTIVE_LOGON, Password))->Buffer = reinterpret_cast<PWSTR>(~uintptr_t(0) - 3);
         },
         STATUS_INVALID_PARAMETER},
        {"text inside the header",
         [](std::vector<BYTE> &r) {
             // The user text at 8 to 18 would overlap the record's own 64-byte header.
             Field(r, offsetof(KERB_INTERACTIVE_LOGON, UserName))->Buffer = reinterpret_cast<PWSTR>(uintptr_t(8));
         },
         STATUS_INVALID_PARAMETER},
        {"odd length", [](std::vector<BYTE> &r) { Field(r, offsetof(KERB_INTERACTIVE_LOGON, UserName))->Length = 3; },
         STATUS_INVALID_PARAMETER},
        {"length over maximum",
         [](std::vector<BYTE> &r) { Field(r, offsetof(KERB_INTERACTIVE_LOGON, UserName))->MaximumLength = 2; },
         STATUS_INVALID_PARAMETER},
        {"cut inside the header", [](std::vector<BYTE> &r) { r.resize(60); }, STATUS_INVALID_PARAMETER},
        {"cut inside the texts", [](std::vector<BYTE> &r) { r.pop_back(); }, STATUS_INVALID_PARAMETER},
        {"unknown message", [](std::vector<BYTE> &r) { r[0] = 99; }, STATUS_INVALID_PARAMETER},
        // A password record taken for a certificate logon: its CSP block lies nowhere in the record.
        {"certificate logon without a CSP block",
         [](std::vector<BYTE> &r) {
             // Message type 15 fits in the first byte because bytes 1 to 3 are already zero. The
             // zero padding to 200 bytes supplies the certificate header. Its CspDataLength at 60
             // is the LogonId's zero high half, and its CspData at 64 is read from the packed text
             // bytes.
             r[0] = KerbCertificateUnlockLogon;
             r.resize(200);
         },
         STATUS_INVALID_PARAMETER},
        {"certificate logon (no unlock) without a CSP block",
         [](std::vector<BYTE> &r) {
             // Same as above with the 72-byte certificate header, which has the same CSP fields at
             // 60 and 64.
             r[0] = KerbCertificateLogon;
             r.resize(200);
         },
         STATUS_INVALID_PARAMETER},
        // Card logons with the reader's own PIN dialog belong to packages that know the card.
        {"smart-card logon",
         [](std::vector<BYTE> &r) {
             // A well-formed length still gets STATUS_NOT_SUPPORTED rather than a parameter error.
             r[0] = KerbSmartCardLogon;
             r.resize(200);
         },
         STATUS_NOT_SUPPORTED},
        {"empty", [](std::vector<BYTE> &r) { r.clear(); }, STATUS_INVALID_PARAMETER},
    };
    for (const Case &k : cases) {
        std::vector<BYTE> rec = Packed(KerbWorkstationUnlockLogon, u".", u"alice", u"Pw-1");
        // Each case spoils its own copy, so one case cannot affect the next.
        k.spoil(rec);
        EXPECT_EQ(LsaLogon(lsa, nego, rec, Unlock).status, k.status) << k.what;
    }
    // An address inside the record is as good as an offset.
    std::vector<BYTE> rec = Packed(KerbWorkstationUnlockLogon, u".", u"alice", u"Pw-1");
    UNICODE_STRING *user = Field(rec, offsetof(KERB_INTERACTIVE_LOGON, UserName));
    // Replaces the user's offset with the absolute address of the same bytes. The logon accepts it
    // because the address still lies inside the record, and rec is not resized afterwards.
    user->Buffer = reinterpret_cast<PWSTR>(rec.data() + reinterpret_cast<uintptr_t>(user->Buffer));
    LogonResult ok = LsaLogon(lsa, nego, rec, Unlock);
    EXPECT_EQ(ok.status, STATUS_SUCCESS);
    CloseHandle(ok.token);
    LsaFreeReturnBuffer(ok.profile);

    rec = Packed(KerbWorkstationUnlockLogon, u".", u"alice", u"Pw-1");
    // The package id is not one the LSA knows, so the logon fails with STATUS_NO_SUCH_PACKAGE.
    // This call uses the default Interactive type.
    EXPECT_EQ(LsaLogon(lsa, 0x7777, rec).status, STATUS_NO_SUCH_PACKAGE);
    // A Proxy logon type is refused for a password record.
    EXPECT_EQ(LsaLogon(lsa, nego, rec, Proxy).status, STATUS_INVALID_PARAMETER);
    // A handle that was never returned by LsaConnectUntrusted is refused as STATUS_INVALID_HANDLE.
    EXPECT_EQ(LsaLogon(reinterpret_cast<HANDLE>(0x1234), nego, rec).status, STATUS_INVALID_HANDLE);
}

TEST_F(LsaLogonTest, ProtectedPasswordIsOpenedFirst) {
    WCHAR plain[] = u"Pw-1";
    WCHAR sealed[512];
    DWORD cch = 512;
    CRED_PROTECTION_TYPE kind;
    // The plain-text count 5 includes the terminator. cch gives the capacity of sealed in
    // characters and returns the count written.
    ASSERT_TRUE(CredProtectW(FALSE, plain, 5, sealed, &cch, &kind)) << GetLastError();
    // The protected form is NUL-terminated text, so it can be packed like a password.
    std::u16string protected_text(sealed);
    ULONG nego = PackageId(lsa, NEGOSSP_NAME_A);
    // The package opens the protected text first and then checks "Pw-1" as usual.
    LogonResult r = LsaLogon(lsa, nego, Packed(KerbWorkstationUnlockLogon, u".", u"alice", protected_text), Unlock);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(TokenUserSid(r.token), AccountSid(u"alice"));
    CloseHandle(r.token);
    LsaFreeReturnBuffer(r.profile);
    // Protected text that does not open is a wrong password.
    protected_text[protected_text.size() / 2] ^= 1;
    r = LsaLogon(lsa, nego, Packed(KerbWorkstationUnlockLogon, u".", u"alice", protected_text), Unlock);
    EXPECT_EQ(r.status, STATUS_LOGON_FAILURE);
}

// ---- package implementations ----

struct Seen {
    // What the last package callback received: its context pointer, message base and length, and
    // the logon type.
    PVOID context = nullptr, base = nullptr;
    ULONG length = 0;
    SECURITY_LOGON_TYPE logon_type = UndefinedLogonType;
};
// A global, because the callbacks are plain function pointers with no way to reach test state.
Seen g_seen;

// Message layout: bytes 8 to 15 hold the address of a NUL-terminated text. The handler writes that
// text's length as a DWORD into bytes 4 to 7, then returns a 3-byte "ok" reply from LocalAlloc.
NTSTATUS TestCallPackage(PVOID context, PVOID submit, PVOID base, ULONG length, PVOID *reply, PULONG reply_length,
                         PNTSTATUS status) {
    // Recorded so the test can check that the LSA passed the registration context and the caller's
    // own buffer.
    g_seen.context = context;
    g_seen.base = base;
    g_seen.length = length;
    // The message carries the address of a text inside itself; the answer goes back into the message.
    BYTE *msg = static_cast<BYTE *>(submit);
    // memcpy reads the 8-byte address without assuming alignment.
    uint64_t at;
    memcpy(&at, msg + 8, sizeof at);
    const char *text = reinterpret_cast<const char *>(at);
    DWORD answer = DWORD(strlen(text));
    memcpy(msg + 4, &answer, sizeof answer);
    *reply = LocalAlloc(LMEM_FIXED, 3);
    memcpy(*reply, "ok", 3);
    *reply_length = 3;
    *status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

// Records the logon type and then hands the record to the built-in password check.
NTSTATUS TestLogonUser(PVOID context, SECURITY_LOGON_TYPE type, PVOID info, ULONG length, PHANDLE token,
                       PNTSTATUS sub) {
    g_seen.logon_type = type;
    // Tokens, substatus and failures all come from the built-in check unchanged.
    return PalLsaInteractiveLogon(type, info, length, token, sub);
}

TEST_F(LsaLogonTest, RegisteredPackageImplementsTheCalls) {
    // Static, so the function table outlives the registration that refers to it.
    static const PAL_AUTH_PACKAGE_FUNCTIONS functions{TestLogonUser, TestCallPackage};
    int context = 0;
    ULONG id = 0;
    // The Ex form registers the two callbacks with &context as the package's context.
    ASSERT_EQ(PalRegisterAuthenticationPackageEx("PalCallTest", &functions, &context, &id), STATUS_SUCCESS);
    // The lowercase name finds the mixed-case registration.
    EXPECT_EQ(PackageId(lsa, "palcalltest"), id);

    // A 32-byte message holding the address of a 17-character text (9 + 1 + 7) at offset 8.
    BYTE msg[32] = {};
    char text[] = "seventeen letters";
    uint64_t at = reinterpret_cast<uintptr_t>(text);
    memcpy(msg + 8, &at, sizeof at);
    PVOID reply = nullptr;
    ULONG reply_length = 0;
    NTSTATUS protocol = -1;
    // protocol receives the package's own status, and reply receives its buffer.
    ASSERT_EQ(LsaCallAuthenticationPackage(lsa, id, msg, sizeof msg, &reply, &reply_length, &protocol), STATUS_SUCCESS);
    DWORD answer;
    // The answer is read back from the caller's msg, which shows the package wrote into the
    // caller's buffer.
    memcpy(&answer, msg + 4, sizeof answer);
    EXPECT_EQ(answer, 17u);
    // The context is the pointer given at registration, and base and length describe the caller's
    // message.
    EXPECT_EQ(g_seen.context, &context);
    EXPECT_EQ(g_seen.base, msg);
    EXPECT_EQ(g_seen.length, sizeof msg);
    EXPECT_EQ(protocol, STATUS_SUCCESS);
    ASSERT_EQ(reply_length, 3u);
    EXPECT_STREQ(static_cast<char *>(reply), "ok");
    // The package's LocalAlloc reply is released with LsaFreeReturnBuffer.
    EXPECT_EQ(LsaFreeReturnBuffer(reply), STATUS_SUCCESS);
    // Without room for a reply the package's reply is dropped.
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, id, msg, sizeof msg, nullptr, nullptr, nullptr), STATUS_SUCCESS);

    // A package's logon may hand password records to the built-in check.
    LogonResult r = LsaLogon(lsa, id, Packed(KerbWorkstationUnlockLogon, u".", u"alice", u"Pw-1"), Unlock);
    // The call returns success because the record goes through TestLogonUser into the built-in
    // check.
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The Unlock type reached the package's logon callback.
    EXPECT_EQ(g_seen.logon_type, Unlock);
    CloseHandle(r.token);
    LsaFreeReturnBuffer(r.profile);

    // The built-in packages take no messages; the plain registration implements nothing.
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, PackageId(lsa, NEGOSSP_NAME_A), msg, sizeof msg, &reply, &reply_length,
                                           &protocol),
              STATUS_NOT_SUPPORTED);
    // The refused call sets reply to null, replacing the earlier, already-freed pointer.
    EXPECT_EQ(reply, nullptr);
    ULONG bare = 0;
    // A registration without functions or context.
    ASSERT_EQ(PalRegisterAuthenticationPackage("PalBareTest", nullptr, &bare), STATUS_SUCCESS);
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, bare, msg, sizeof msg, nullptr, nullptr, nullptr),
              STATUS_NOT_SUPPORTED);
    // A package with no logon callback cannot log anyone on.
    EXPECT_EQ(LsaLogon(lsa, bare, Packed(KerbInteractiveLogon, u".", u"alice", u"Pw-1")).status, STATUS_NOT_SUPPORTED);
    // An id the LSA does not know gives STATUS_NO_SUCH_PACKAGE.
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, 0x7777, msg, sizeof msg, nullptr, nullptr, nullptr),
              STATUS_NO_SUCH_PACKAGE);
    // A null message with a nonzero length is refused.
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, id, nullptr, 8, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// A packed certificate-unlock record as the QR tile makes it: the 80-byte header, the domain, user and PIN texts,
// then the CSP block (40-byte header, then card, reader, container and provider names, offsets in characters).
std::vector<BYTE> PackedCertificate(const std::u16string &pin, const std::u16string &container) {
    // Offsets are counted in characters from the start of the name area, and each name ends with a
    // NUL. For container "tp-1" the offsets are 0, 5, 12 and 17. The 41-character provider name
    // brings the area to 59 characters (118 bytes), so the block is 158 bytes.
    const std::u16string names[] = {u"Card", u"Reader", container, u"Microsoft Base Smart Card Crypto Provider"};
    // The 40-byte block header, zero except where it is written below.
    std::vector<BYTE> csp(40);
    std::u16string chars;
    DWORD offsets[4];
    for (int i = 0; i < 4; ++i) {
        offsets[i] = DWORD(chars.size());
        chars += names[i];
        chars += u'\0';
    }
    csp.insert(csp.end(), reinterpret_cast<const BYTE *>(chars.data()),
               reinterpret_cast<const BYTE *>(chars.data()) + chars.size() * 2);
    DWORD len = DWORD(csp.size()), keyspec = AT_KEYEXCHANGE;
    // The block's own length goes at offset 0 and the key spec at 20. The four name offsets go at
    // 24 to 39, ending where bBuffer starts at 40.
    memcpy(csp.data(), &len, 4);
    memcpy(csp.data() + 20, &keyspec, 4);
    memcpy(csp.data() + 24, offsets, sizeof offsets);

    // The texts are CORP (8 bytes), dave (8 bytes) and the 16-byte PIN.
    std::vector<BYTE> rec = Packed(KerbWorkstationUnlockLogon, u"CORP", u"dave", pin);  // 64-byte header
    // The 16 zero bytes make room for the certificate header's CSP fields. They shift every text
    // 16 bytes later.
    rec.insert(rec.begin() + 64, 16, 0);                                                   // grown to 80 bytes
    // Moves the three text offsets by the same 16 bytes; empty texts keep offset 0. The Field
    // pointers are taken after the insert, so they point into the current storage.
    for (size_t field : {size_t(8), size_t(24), size_t(40)}) {
        UNICODE_STRING *u = Field(rec, field);
        if (u->Length) u->Buffer = reinterpret_cast<PWSTR>(reinterpret_cast<uintptr_t>(u->Buffer) + 16);
    }
    DWORD type = KerbCertificateUnlockLogon;
    memcpy(rec.data(), &type, 4);
    // The CSP block starts where the texts end. For PIN "30571948" that is 80 + 8 + 8 + 16 = 112.
    uint64_t at = rec.size();
    // CspDataLength goes at offset 60 and the CspData offset at 64, matching the layout test.
    memcpy(rec.data() + 60, &len, 4);
    memcpy(rec.data() + 64, &at, 8);
    rec.insert(rec.end(), csp.begin(), csp.end());
    return rec;
}

// The CSP block and its names are taken from the record only where they lie inside it; a record that is well
// formed reaches the card (this machine has none).
TEST_F(LsaLogonTest, CertificateRecordsAreCheckedBeforeTheCard) {
    ULONG nego = PackageId(lsa, NEGOSSP_NAME_A);
    const std::vector<BYTE> good = PackedCertificate(u"30571948", u"tp-1");
    // The CSP block's offset is rebuilt from the low two bytes of the field at 64, which is enough
    // because it is 112.
    const size_t csp = size_t(good[64]) | size_t(good[65]) << 8;
    // The helpers write the low 4 or 8 bytes of v at the given offset, in the host's little-endian
    // order.
    auto put32 = [](std::vector<BYTE> &r, size_t at, uint64_t v) { memcpy(r.data() + at, &v, 4); };
    auto put64 = [](std::vector<BYTE> &r, size_t at, uint64_t v) { memcpy(r.data() + at, &v, 8); };
    // Each case spoils one field of a copy of the good record. csp+32 is the container's name
    // offset (24 + 2*4), and offset 4 points at the NUL after "Card", giving an empty name. csp+20
    // is the key spec, 48 is the PIN's Buffer field, and r.size() - 2 is the provider name's
    // terminator.
    struct Case {
        const char *what;
        std::function<void(std::vector<BYTE> &)> spoil;
        NTSTATUS status;
    } cases[] = {
        {"well formed, no card", [](std::vector<BYTE> &) {}, STATUS_SMARTCARD_NO_CARD},
        {"CSP block past the end", [&](std::vector<BYTE> &r) { put64(r, 64, r.size()); }, STATUS_INVALID_PARAMETER},
        {"CSP block inside the header", [&](std::vector<BYTE> &r) { put64(r, 64, 40); }, STATUS_INVALID_PARAMETER},
        {"CSP offset + length wraps", [&](std::vector<BYTE> &r) { put64(r, 64, ~uint64_t(0) - 8); },
         STATUS_INVALID_PARAMETER},
        {"CSP length longer than the record", [&](std::vector<BYTE> &r) { put32(r, 60, r.size()); },
         STATUS_INVALID_PARAMETER},
        {"CSP length shorter than its header", [&](std::vector<BYTE> &r) { put32(r, 60, 20); }, STATUS_INVALID_PARAMETER},
        {"CSP block's own length differs", [&](std::vector<BYTE> &r) { put32(r, csp, 12345); }, STATUS_INVALID_PARAMETER},
        {"container name offset past the block", [&](std::vector<BYTE> &r) { put32(r, csp + 32, 0x7FFFFFFF); },
         STATUS_INVALID_PARAMETER},
        {"provider name without its terminator", [&](std::vector<BYTE> &r) { r[r.size() - 2] = 'x'; },
         STATUS_INVALID_PARAMETER},
        {"empty container name", [&](std::vector<BYTE> &r) { put32(r, csp + 32, 4); }, STATUS_INVALID_PARAMETER},
        {"unknown key spec", [&](std::vector<BYTE> &r) { put32(r, csp + 20, 7); }, STATUS_INVALID_PARAMETER},
        {"PIN past the end", [&](std::vector<BYTE> &r) { put64(r, 48, r.size() - 2); }, STATUS_INVALID_PARAMETER},
        {"cut inside the header", [](std::vector<BYTE> &r) { r.resize(76); }, STATUS_INVALID_PARAMETER},
    };
    for (const Case &k : cases) {
        std::vector<BYTE> rec = good;
        k.spoil(rec);
        // Only the well-formed record gets past the checks, and it stops at
        // STATUS_SMARTCARD_NO_CARD.
        EXPECT_EQ(LsaLogon(lsa, nego, rec, Unlock).status, k.status) << k.what;
    }
}

TEST_F(LsaLogonTest, PackagesTheMachineListsAreLoadedOnLookup) {
    // Module loading looks in TW_LIB_DIR, or in an empty path when that variable is unset.
    setenv("PAL_MODULE_PATH", getenv("TW_LIB_DIR") ? getenv("TW_LIB_DIR") : "", 1);
    LSA_STRING name = Name("PalTestPackage");
    ULONG id = 0;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, PAL_LSA_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    // A REG_MULTI_SZ list: each name ends with NUL, and the literal's own terminator adds the
    // final NUL. The list includes a module that does not exist, and loading it must not stop the
    // other names from loading.
    const WCHAR listed[] = u"msv1_0\0no_such_module\0pal_testauthpkg\0";
    ASSERT_EQ(RegSetValueExW(key, PAL_LSA_PACKAGES_VALUE, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(listed),
                             sizeof listed),
              0);
    RegCloseKey(key);

    // The last error is seeded so the test can show that a successful lookup leaves it alone, even
    // though one listed module fails to load.
    SetLastError(1234);
    ASSERT_EQ(LsaLookupAuthenticationPackage(lsa, &name, &id), STATUS_SUCCESS);
    EXPECT_EQ(GetLastError(), 1234u);
    // The lookup loaded the listed test module into this process.
    HMODULE module = GetModuleHandleW(u"pal_testauthpkg");
    ASSERT_NE(module, nullptr);
    // The module exports a count of its initializations, used to tell whether the list is loaded
    // again.
    auto inits = reinterpret_cast<int (*)()>(GetProcAddress(module, "PalTestPackageInitCount"));
    ASSERT_NE(inits, nullptr);
    int before = inits();
    DWORD msg = 0;
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, id, &msg, sizeof msg, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    // The loaded package's handler wrote its marker value into the caller's message.
    EXPECT_EQ(msg, 0x600Du);

    // Loaded once: another unknown name does not load them again ...
    LSA_STRING other = Name("NotListed");
    // A name that is not listed does not trigger another load, so the init count stays the same.
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &other, &id), STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(inits(), before);
    // ... until the process state is reset (a new machine).
    PalResetProcessState();
    // After the process state is reset, the next lookup loads the listed packages again, once.
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &other, &id), STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(inits(), before + 1);
}

}  // namespace
