// LogonUserW over the machine's accounts, the untrusted LSA connection, and the logon records' Windows x64 layout.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>

#include <string>

#include <ntsecapi.h>
#include <windows.h>

#include "machine_fixture.h"
#include "pal/accounts.h"
#include "pal/logon.h"

namespace {

TEST(LogonRecords, HaveTheWindowsX64Layout) {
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
    for (const Case &k : cases) EXPECT_EQ(k.got, k.want) << k.what;
}

class Logon : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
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
        for (const Account &a : accounts) ASSERT_EQ(PalAddAccount(nullptr, a.name, u"Pw-1", nullptr, nullptr, a.flags), 0u);
        ASSERT_EQ(PalAddAccount(nullptr, u"blank", u"", nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalJoinDomain(u"CORP", u"corp.example.com", nullptr, nullptr), 0u);
        ASSERT_EQ(PalAddAccount(u"CORP", u"dave", u"Pw-2", u"dave@corp.example.com", nullptr, 0), 0u);
    }
};

// The error a logon gets (0 on success); a successful logon's token closes once.
DWORD Try(const WCHAR *user, const WCHAR *domain, const WCHAR *password, DWORD type) {
    HANDLE token = reinterpret_cast<HANDLE>(1);
    if (!LogonUserW(user, domain, password, type, LOGON32_PROVIDER_DEFAULT, &token)) {
        DWORD err = GetLastError();
        EXPECT_EQ(token, nullptr);
        return err;
    }
    EXPECT_NE(token, nullptr);
    // The token's user is the account that logged on.
    BYTE info[128];
    DWORD len = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &len)) << GetLastError();
    PSID want = nullptr;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid, dom_size = 64;
    WCHAR dom[64];
    SID_NAME_USE use;
    if (LookupAccountNameW(nullptr, user, sid, &sid_size, dom, &dom_size, &use)) want = sid;
    if (want) EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER *>(info)->User.Sid, want));
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_FALSE(CloseHandle(token));
    return 0;
}

TEST_F(Logon, ErrorsFollowTheAccount) {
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
        {u"alice", u".", u"Pw-1", 6, ERROR_INVALID_PARAMETER},
        {nullptr, u".", u"Pw-1", kNet, ERROR_INVALID_PARAMETER},
    };
    for (const Case &k : cases) {
        std::string who = k.user ? std::string(k.user, k.user + std::char_traits<char16_t>::length(k.user)) : "(null)";
        EXPECT_EQ(Try(k.user, k.domain, k.password, k.type), k.error) << who << " type " << k.type;
    }
    EXPECT_FALSE(LogonUserW(u"alice", u".", u"Pw-1", kNet, 99, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Logon, DomainAccountWithoutItsControllerIsNoLogonServers) {
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", LOGON32_LOGON_INTERACTIVE), (DWORD)ERROR_NO_LOGON_SERVERS);
    EXPECT_EQ(Try(u"dave@corp.example.com", nullptr, u"Pw-2", LOGON32_LOGON_NETWORK), (DWORD)ERROR_NO_LOGON_SERVERS);
    // Local accounts still sign in.
    EXPECT_EQ(Try(u"alice", u".", u"Pw-1", LOGON32_LOGON_NETWORK), 0u);
}

LSA_STRING Name(const char *s) {
    USHORT n = static_cast<USHORT>(strlen(s));
    return LSA_STRING{n, static_cast<USHORT>(n + 1), const_cast<PCHAR>(s)};
}

TEST(Lsa, LooksUpPackagesOnAnUntrustedConnection) {
    HANDLE lsa = nullptr;
    ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
    ASSERT_NE(lsa, nullptr);
    LSA_STRING negotiate = Name(NEGOSSP_NAME_A);
    EXPECT_EQ(negotiate.Length, 9);
    ULONG nego = 99, kerb = 99, msv = 99, lower = 98;
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &negotiate, &nego), STATUS_SUCCESS);
    LSA_STRING n2 = Name("negotiate"), k = Name(MICROSOFT_KERBEROS_NAME_A), m = Name(MSV1_0_PACKAGE_NAME);
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &n2, &lower), STATUS_SUCCESS);
    EXPECT_EQ(lower, nego);
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &k, &kerb), STATUS_SUCCESS);
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &m, &msv), STATUS_SUCCESS);
    EXPECT_NE(nego, kerb);
    EXPECT_NE(kerb, msv);
    EXPECT_NE(nego, msv);

    // Only the Length characters count.
    LSA_STRING prefix{3, 10, const_cast<PCHAR>("Negotiate")};
    ULONG id = 0;
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &prefix, &id), STATUS_NO_SUCH_PACKAGE);

    // A package of the system registers itself and is then found.
    LSA_STRING ours = Name("TARNWICKAP");
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &ours, &id), STATUS_NO_SUCH_PACKAGE);
    ULONG registered = 0, again = 0;
    int context = 0;
    ASSERT_EQ(PalRegisterAuthenticationPackage("TARNWICKAP", &context, &registered), STATUS_SUCCESS);
    EXPECT_EQ(PalRegisterAuthenticationPackage("tarnwickap", &context, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, registered);
    EXPECT_EQ(PalRegisterAuthenticationPackage("Kerberos", nullptr, &again), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &ours, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, registered);
    EXPECT_NE(id, nego);

    std::string long_name(128, 'x');
    LSA_STRING too_long = Name(long_name.c_str());
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &too_long, &id), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, nullptr, &id), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &negotiate, &id), STATUS_INVALID_HANDLE);
    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_INVALID_HANDLE);
    EXPECT_EQ(LsaFreeReturnBuffer(nullptr), STATUS_SUCCESS);
}

}  // namespace
