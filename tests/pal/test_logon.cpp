// LogonUserW over the machine's accounts, the untrusted LSA connection, and the logon records' Windows x64 layout.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <ntsecapi.h>
#include <wincred.h>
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
    if (want) {
        EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER *>(info)->User.Sid, want));
    }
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
        // A domain the joined computer does not know.
        {u"dave", u"NOSUCH", u"Pw-2", kNet, ERROR_NO_SUCH_DOMAIN},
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

// The ways a controller fails to answer reach the logon as the machine is told, each with its system text.
TEST_F(Logon, AnUnreachableControllerGivesTheLogonErrorTheMachineSets) {
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), 0u);
    for (DWORD error : {DWORD(ERROR_NO_SUCH_DOMAIN), DWORD(RPC_S_SERVER_UNAVAILABLE), DWORD(RPC_S_CALL_FAILED),
                        DWORD(ERROR_DOMAIN_CONTROLLER_NOT_FOUND), DWORD(ERROR_NO_LOGON_SERVERS)}) {
        SCOPED_TRACE(error);
        ASSERT_EQ(PalSetDomainLogonError(error), 0u);
        EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", LOGON32_LOGON_NETWORK), error);
        EXPECT_EQ(Try(u"dave@corp.example.com", nullptr, u"Pw-2", LOGON32_LOGON_INTERACTIVE), error);
        EXPECT_EQ(Try(u"alice", u".", u"Pw-1", LOGON32_LOGON_NETWORK), 0u);
        WCHAR text[256] = {};
        EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 256, nullptr),
                  0u);
    }
    // 0 is the default again; reachable, the setting sleeps.
    ASSERT_EQ(PalSetDomainLogonError(0), 0u);
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", LOGON32_LOGON_NETWORK), DWORD(ERROR_NO_LOGON_SERVERS));
    ASSERT_EQ(PalSetDomainLogonError(RPC_S_CALL_FAILED), 0u);
    ASSERT_EQ(PalSetDomainReachable(TRUE, 0), 0u);
    EXPECT_EQ(Try(u"dave", u"CORP", u"Pw-2", LOGON32_LOGON_NETWORK), 0u);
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

// ---- LsaLogonUser with packed records ----

// A packed interactive record as credential providers make it: the header, then the domain, user and password
// texts; each UNICODE_STRING's Buffer holds the offset of its text from the record's start.
std::vector<BYTE> Packed(DWORD type, const std::u16string &domain, const std::u16string &user,
                         const std::u16string &password) {
    size_t header =
        type == KerbWorkstationUnlockLogon ? sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) : sizeof(KERB_INTERACTIVE_LOGON);
    std::vector<BYTE> buf(header);
    size_t fields[3] = {offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName), offsetof(KERB_INTERACTIVE_LOGON, UserName),
                        offsetof(KERB_INTERACTIVE_LOGON, Password)};
    const std::u16string *texts[3] = {&domain, &user, &password};
    for (int i = 0; i < 3; ++i) {
        UNICODE_STRING u{USHORT(texts[i]->size() * 2), USHORT(texts[i]->size() * 2),
                         reinterpret_cast<PWSTR>(uintptr_t(texts[i]->empty() ? 0 : buf.size()))};
        memcpy(buf.data() + fields[i], &u, sizeof u);
        const BYTE *b = reinterpret_cast<const BYTE *>(texts[i]->data());
        buf.insert(buf.end(), b, b + texts[i]->size() * 2);
    }
    memcpy(buf.data(), &type, sizeof type);
    return buf;
}

UNICODE_STRING *Field(std::vector<BYTE> &rec, size_t offset) {
    return reinterpret_cast<UNICODE_STRING *>(rec.data() + offset);
}

ULONG PackageId(HANDLE lsa, const char *name) {
    LSA_STRING n = Name(name);
    ULONG id = ~0u;
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &n, &id), STATUS_SUCCESS) << name;
    return id;
}

struct LogonResult {
    NTSTATUS status = -1, sub = -1;
    HANDLE token = nullptr;
    LUID luid{};
    PVOID profile = nullptr;
    ULONG profile_size = 0;
};

// One LsaLogonUser; a failure must leave every out parameter empty.
LogonResult LsaLogon(HANDLE lsa, ULONG package, const std::vector<BYTE> &rec, SECURITY_LOGON_TYPE type = Interactive) {
    LSA_STRING origin = Name("logon test");
    TOKEN_SOURCE source{{'t', 'e', 's', 't'}, {0, 0}};
    QUOTA_LIMITS quotas;
    memset(&quotas, 0xAB, sizeof quotas);
    LogonResult r;
    r.token = reinterpret_cast<HANDLE>(1);
    r.luid = LUID{7, 7};
    r.profile = &r;
    r.profile_size = 99;
    r.status = LsaLogonUser(lsa, &origin, type, package, rec.empty() ? nullptr : const_cast<BYTE *>(rec.data()),
                            ULONG(rec.size()), nullptr, &source, &r.profile, &r.profile_size, &r.luid, &r.token,
                            &quotas, &r.sub);
    QUOTA_LIMITS zero{};
    EXPECT_EQ(memcmp(&quotas, &zero, sizeof zero), 0);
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
    if (!GetTokenInformation(token, TokenUser, info, sizeof info, &len)) return "";
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(info)->User.Sid, &text)) return "";
    std::string s = text;
    LocalFree(text);
    return s;
}

std::string AccountSid(const WCHAR *name) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid, dom_size = 64;
    WCHAR dom[64];
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, name, sid, &sid_size, dom, &dom_size, &use)) return "";
    LPSTR text = nullptr;
    ConvertSidToStringSidA(sid, &text);
    std::string s = text;
    LocalFree(text);
    return s;
}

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
    HANDLE lsa = nullptr;
};

TEST_F(LsaLogonTest, PackedRecordsLogTheUserOn) {
    WCHAR computer[64];
    DWORD cch = 64;
    ASSERT_TRUE(GetComputerNameW(computer, &cch));
    struct Case {
        const char *package;
        DWORD message;
        SECURITY_LOGON_TYPE type;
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
    LUID previous{};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.user.begin(), k.user.end()) + " via " + k.package);
        LogonResult r =
            LsaLogon(lsa, PackageId(lsa, k.package), Packed(k.message, k.domain, k.user, k.password), k.type);
        ASSERT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.status;
        EXPECT_EQ(r.sub, STATUS_SUCCESS);
        EXPECT_EQ(TokenUserSid(r.token), AccountSid(k.account));
        EXPECT_TRUE(CloseHandle(r.token));
        EXPECT_NE(r.luid.LowPart | DWORD(r.luid.HighPart), 0u);
        EXPECT_FALSE(r.luid.LowPart == previous.LowPart && r.luid.HighPart == previous.HighPart);
        previous = r.luid;
        ASSERT_GE(r.profile_size, sizeof(KERB_INTERACTIVE_PROFILE));
        auto *profile = static_cast<KERB_INTERACTIVE_PROFILE *>(r.profile);
        EXPECT_EQ(profile->MessageType, KerbInteractiveProfile);
        EXPECT_EQ(std::u16string(profile->LogonServer.Buffer, profile->LogonServer.Length / 2),
                  std::u16string(computer));
        EXPECT_EQ(LsaFreeReturnBuffer(r.profile), STATUS_SUCCESS);
    }
}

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
        NTSTATUS status;
        ULONG error;
    } maps[] = {
        {STATUS_LOGON_FAILURE, 1326},          {STATUS_ACCOUNT_RESTRICTION, 1327},  {STATUS_NO_SUCH_PACKAGE, 1364},
        {STATUS_ACCOUNT_LOCKED_OUT, 1909},     {STATUS_PASSWORD_MUST_CHANGE, 1907}, {STATUS_ACCOUNT_EXPIRED, 1793},
        {STATUS_LOGON_TYPE_NOT_GRANTED, 1385}, {STATUS_PASSWORD_EXPIRED, 1330},     {STATUS_ACCOUNT_DISABLED, 1331},
        {STATUS_NO_SUCH_USER, 1317},           {STATUS_INVALID_PARAMETER, 87},      {(NTSTATUS)0xC0DE0001, 317}};
    for (const Map &m : maps) EXPECT_EQ(LsaNtStatusToWinError(m.status), m.error) << std::hex << m.status;
}

TEST_F(LsaLogonTest, RecordsThatLeaveTheirBufferAreRefused) {
    ULONG nego = PackageId(lsa, NEGOSSP_NAME_A);
    struct Case {
        const char *what;
        void (*spoil)(std::vector<BYTE> &);
        NTSTATUS status;
    } cases[] = {
        {"password past the end",
         [](std::vector<BYTE> &r) {
             Field(r, offsetof(KERB_INTERACTIVE_LOGON, Password))->Buffer = reinterpret_cast<PWSTR>(r.size() - 2);
         },
         STATUS_INVALID_PARAMETER},
        {"offset + length wraps",
         [](std::vector<BYTE> &r) {
             Field(r, offsetof(KERB_INTERACTIVE_LOGON, Password))->Buffer = reinterpret_cast<PWSTR>(~uintptr_t(0) - 3);
         },
         STATUS_INVALID_PARAMETER},
        {"text inside the header",
         [](std::vector<BYTE> &r) {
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
        {"certificate logon",
         [](std::vector<BYTE> &r) {
             r[0] = KerbCertificateUnlockLogon;
             r.resize(200);
         },
         STATUS_NOT_SUPPORTED},
        {"certificate logon (no unlock)",
         [](std::vector<BYTE> &r) {
             r[0] = KerbCertificateLogon;
             r.resize(200);
         },
         STATUS_NOT_SUPPORTED},
        {"empty", [](std::vector<BYTE> &r) { r.clear(); }, STATUS_INVALID_PARAMETER},
    };
    for (const Case &k : cases) {
        std::vector<BYTE> rec = Packed(KerbWorkstationUnlockLogon, u".", u"alice", u"Pw-1");
        k.spoil(rec);
        EXPECT_EQ(LsaLogon(lsa, nego, rec, Unlock).status, k.status) << k.what;
    }
    // An address inside the record is as good as an offset.
    std::vector<BYTE> rec = Packed(KerbWorkstationUnlockLogon, u".", u"alice", u"Pw-1");
    UNICODE_STRING *user = Field(rec, offsetof(KERB_INTERACTIVE_LOGON, UserName));
    user->Buffer = reinterpret_cast<PWSTR>(rec.data() + reinterpret_cast<uintptr_t>(user->Buffer));
    LogonResult ok = LsaLogon(lsa, nego, rec, Unlock);
    EXPECT_EQ(ok.status, STATUS_SUCCESS);
    CloseHandle(ok.token);
    LsaFreeReturnBuffer(ok.profile);

    rec = Packed(KerbWorkstationUnlockLogon, u".", u"alice", u"Pw-1");
    EXPECT_EQ(LsaLogon(lsa, 0x7777, rec).status, STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(LsaLogon(lsa, nego, rec, Proxy).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LsaLogon(reinterpret_cast<HANDLE>(0x1234), nego, rec).status, STATUS_INVALID_HANDLE);
}

TEST_F(LsaLogonTest, ProtectedPasswordIsOpenedFirst) {
    WCHAR plain[] = u"Pw-1";
    WCHAR sealed[512];
    DWORD cch = 512;
    CRED_PROTECTION_TYPE kind;
    ASSERT_TRUE(CredProtectW(FALSE, plain, 5, sealed, &cch, &kind)) << GetLastError();
    std::u16string protected_text(sealed);
    ULONG nego = PackageId(lsa, NEGOSSP_NAME_A);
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
    PVOID context = nullptr, base = nullptr;
    ULONG length = 0;
    SECURITY_LOGON_TYPE logon_type = UndefinedLogonType;
};
Seen g_seen;

NTSTATUS TestCallPackage(PVOID context, PVOID submit, PVOID base, ULONG length, PVOID *reply, PULONG reply_length,
                         PNTSTATUS status) {
    g_seen.context = context;
    g_seen.base = base;
    g_seen.length = length;
    // The message carries the address of a text inside itself; the answer goes back into the message.
    BYTE *msg = static_cast<BYTE *>(submit);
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

NTSTATUS TestLogonUser(PVOID context, SECURITY_LOGON_TYPE type, PVOID info, ULONG length, PHANDLE token,
                       PNTSTATUS sub) {
    g_seen.logon_type = type;
    return PalLsaInteractiveLogon(type, info, length, token, sub);
}

TEST_F(LsaLogonTest, RegisteredPackageImplementsTheCalls) {
    static const PAL_AUTH_PACKAGE_FUNCTIONS functions{TestLogonUser, TestCallPackage};
    int context = 0;
    ULONG id = 0;
    ASSERT_EQ(PalRegisterAuthenticationPackageEx("PalCallTest", &functions, &context, &id), STATUS_SUCCESS);
    EXPECT_EQ(PackageId(lsa, "palcalltest"), id);

    BYTE msg[32] = {};
    char text[] = "seventeen letters";
    uint64_t at = reinterpret_cast<uintptr_t>(text);
    memcpy(msg + 8, &at, sizeof at);
    PVOID reply = nullptr;
    ULONG reply_length = 0;
    NTSTATUS protocol = -1;
    ASSERT_EQ(LsaCallAuthenticationPackage(lsa, id, msg, sizeof msg, &reply, &reply_length, &protocol), STATUS_SUCCESS);
    DWORD answer;
    memcpy(&answer, msg + 4, sizeof answer);
    EXPECT_EQ(answer, 17u);
    EXPECT_EQ(g_seen.context, &context);
    EXPECT_EQ(g_seen.base, msg);
    EXPECT_EQ(g_seen.length, sizeof msg);
    EXPECT_EQ(protocol, STATUS_SUCCESS);
    ASSERT_EQ(reply_length, 3u);
    EXPECT_STREQ(static_cast<char *>(reply), "ok");
    EXPECT_EQ(LsaFreeReturnBuffer(reply), STATUS_SUCCESS);
    // Without room for a reply the package's reply is dropped.
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, id, msg, sizeof msg, nullptr, nullptr, nullptr), STATUS_SUCCESS);

    // A package's logon may hand password records to the built-in check.
    LogonResult r = LsaLogon(lsa, id, Packed(KerbWorkstationUnlockLogon, u".", u"alice", u"Pw-1"), Unlock);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(g_seen.logon_type, Unlock);
    CloseHandle(r.token);
    LsaFreeReturnBuffer(r.profile);

    // The built-in packages take no messages; the plain registration implements nothing.
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, PackageId(lsa, NEGOSSP_NAME_A), msg, sizeof msg, &reply, &reply_length,
                                           &protocol),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(reply, nullptr);
    ULONG bare = 0;
    ASSERT_EQ(PalRegisterAuthenticationPackage("PalBareTest", nullptr, &bare), STATUS_SUCCESS);
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, bare, msg, sizeof msg, nullptr, nullptr, nullptr),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(LsaLogon(lsa, bare, Packed(KerbInteractiveLogon, u".", u"alice", u"Pw-1")).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, 0x7777, msg, sizeof msg, nullptr, nullptr, nullptr),
              STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, id, nullptr, 8, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(LsaLogonTest, PackagesTheMachineListsAreLoadedOnLookup) {
    setenv("PAL_MODULE_PATH", getenv("TW_LIB_DIR") ? getenv("TW_LIB_DIR") : "", 1);
    LSA_STRING name = Name("PalTestPackage");
    ULONG id = 0;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, PAL_LSA_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    const WCHAR listed[] = u"msv1_0\0no_such_module\0pal_testauthpkg\0";
    ASSERT_EQ(RegSetValueExW(key, PAL_LSA_PACKAGES_VALUE, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(listed),
                             sizeof listed),
              0);
    RegCloseKey(key);

    SetLastError(1234);
    ASSERT_EQ(LsaLookupAuthenticationPackage(lsa, &name, &id), STATUS_SUCCESS);
    EXPECT_EQ(GetLastError(), 1234u);
    HMODULE module = GetModuleHandleW(u"pal_testauthpkg");
    ASSERT_NE(module, nullptr);
    auto inits = reinterpret_cast<int (*)()>(GetProcAddress(module, "PalTestPackageInitCount"));
    ASSERT_NE(inits, nullptr);
    int before = inits();
    DWORD msg = 0;
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, id, &msg, sizeof msg, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(msg, 0x600Du);

    // Loaded once: another unknown name does not load them again ...
    LSA_STRING other = Name("NotListed");
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &other, &id), STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(inits(), before);
    // ... until the process state is reset (a new machine).
    PalResetProcessState();
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &other, &id), STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(inits(), before + 1);
}

}  // namespace
