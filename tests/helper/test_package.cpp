// The LSA package client against the TARNWICKAP stand-in (loaded by pal's LSA from the machine's package list),
// the message layout as a package sees it, the serialization's package choice, the counted strings and the
// remapping of packed certificate logons.
#include <windows.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Package.h"
#include "child_process.h"
#include "machine_fixture.h"
#include "tarnwickap.h"
#include "wide_string.h"

namespace {

// Wraps the vector's buffer without copying it, so the vector must outlive the returned context
// and must not be resized while the context is in use.
CERT_CONTEXT Certificate(std::vector<BYTE> &bytes) {
    CERT_CONTEXT c{};
    c.dwCertEncodingType = 1;
    c.pbCertEncoded = bytes.data();
    c.cbCertEncoded = DWORD(bytes.size());
    return c;
}

// Byte i is seed + 7*i truncated to 8 bits, so seed 1 gives 1, 8, 15, 22 and so on. Two calls of
// the same length but different seeds give different certificates.
std::vector<BYTE> Bytes(size_t n, BYTE seed) {
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(seed + i * 7);
    return v;
}

// Walks account indexes from 0 until the enumeration stops succeeding. It takes the first local
// account whose name matches case-insensitively and returns the digits after the last '-' of its
// SID, so "S-1-5-21-7-8-9-1001" yields 1001. It returns 0 when no local account matches, and the
// tests treat 0 as "no such account".
DWORD RidOf(const WCHAR *name) {
    PAL_ACCOUNT_INFO info;
    for (DWORD i = 0; PalEnumAccounts(i, &info) == ERROR_SUCCESS; ++i)
        if (info.Local && lstrcmpiW(info.Name, name) == 0) {
            WString sid = info.Sid;
            return DWORD(std::stoul(std::string(sid.begin() + sid.rfind(u'-') + 1, sid.end())));
        }
    return 0;
}

// A file that cannot be opened gives an empty string rather than an error. Tests that need the
// file assert that it is non-empty.
std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test starts on a fresh machine with two local accounts whose passwords the tests reuse.
// PAL_MODULE_PATH is set from TW_LIB_DIR, or empty when that is unset, before anything reaches the
// LSA.
class PackageTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        const char *lib = getenv("TW_LIB_DIR");
        setenv("PAL_MODULE_PATH", lib ? lib : "", 1);
        ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Pw-1"), nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(nullptr, W("bob"), W("Pw-2"), nullptr, nullptr, 0), 0u);
    }
    // Lists the package on this machine, as the installer does.
    static void ListPackage() {
        HKEY key;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, PAL_LSA_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
        // A REG_MULTI_SZ must end with two zeros. The explicit "\0" plus the literal's own
        // terminator give 6+1+10+1+1 = 19 characters, 38 bytes, and sizeof counts all of them.
        const WCHAR listed[] = W("msv1_0\0tarnwickap\0");
        ASSERT_EQ(RegSetValueExW(key, PAL_LSA_PACKAGES_VALUE, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(listed),
                                 sizeof listed),
                  0);
        RegCloseKey(key);
    }
    std::vector<nlohmann::json> Requests() const {
        std::vector<nlohmann::json> lines;
        std::istringstream in(ReadFile(host("lsa/tarnwickap/requests.jsonl")));
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
};

// Stores a credential for one account, checks every lookup and refusal the package gives, then
// removes credentials one at a time and by account. It ends by reading the package's request log.
// Calls run in a fixed order, and later steps depend on what earlier ones stored.
TEST_F(PackageTest, StoredCredentialsRoundTripThroughThePackage) {
    ListPackage();
    std::vector<BYTE> one = Bytes(700, 1), two = Bytes(700, 2);
    CERT_CONTEXT cert1 = Certificate(one), cert2 = Certificate(two);
    const DWORD alice = RidOf(W("alice"));
    ASSERT_NE(alice, 0u);
    EXPECT_TRUE(IsTarnwickPackageInstalled());

    ASSERT_TRUE(LsaTARNWICKCreateStoredCredential(W("alice"), W("Pw-1"), &cert1, 1)) << GetLastError();
    // A successful create leaves the last error at 0, not at a value from an earlier call.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(LsaTARNWICKHasStoredCredential(W("alice")));
    EXPECT_EQ(LsaTARNWICKGetRIDFromStoredCredential(&cert1), alice);

    CERT_CONTEXT *other = &cert2;
    // Each entry must return FALSE and leave exactly its error as the last error. The loop runs
    // the entries in order, after only the alice account has a credential stored.
    struct Refusal {
        const char *what;
        std::function<BOOL()> call;
        DWORD error;
    } refusals[] = {
        {"unknown certificate", [&] { return BOOL(LsaTARNWICKGetRIDFromStoredCredential(other)); }, 1168},
        {"nothing stored for bob", [] { return LsaTARNWICKHasStoredCredential(W("bob")); }, 1168},
        {"wrong password", [&] { return LsaTARNWICKCreateStoredCredential(W("bob"), W("wrong"), other, 1); },
         ERROR_LOGON_FAILURE},
        {"unknown user has no RID", [&] { return LsaTARNWICKCreateStoredCredential(W("nobody"), W("x"), other, 1); },
         ERROR_INVALID_PARAMETER},
        // SYSTEM's RID names no local account.
        {"the process account", [&] { return LsaTARNWICKCreateStoredCredential(nullptr, W("x"), other, 1); },
         ERROR_NO_SUCH_USER},
    };
    for (const Refusal &r : refusals) {
        EXPECT_FALSE(r.call()) << r.what;
        EXPECT_EQ(GetLastError(), r.error) << r.what;
    }

    // Kept sealed: the password is nowhere in the package's files, which only the LSA may read.
    std::string stored = ReadFile(host("lsa/tarnwickap/credentials/" + std::to_string(alice) + ".json"));
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("Pw-1"), std::string::npos);
    // The literal is split so that "\0" is not read together with the following "1" as the octal
    // escape \01. The length 7 is given because the embedded zeros would stop a C-string length.
    // These bytes are the UTF-16LE form of the password, missing only its final zero byte.
    EXPECT_EQ(stored.find(std::string("P\0w\0-\0"
                                      "1",
                                      7)),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(host("lsa/tarnwickap/credentials/" + std::to_string(alice) + ".json").c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(LsaTARNWICKRemoveStoredCredential(W("alice")));
    EXPECT_FALSE(LsaTARNWICKHasStoredCredential(W("alice")));
    // After removal, the has-check reports the same not-found error as for an account that never
    // stored anything.
    EXPECT_EQ(GetLastError(), 1168u);
    EXPECT_FALSE(LsaTARNWICKRemoveStoredCredential(W("alice")));
    EXPECT_EQ(LsaTARNWICKGetRIDFromStoredCredential(&cert1), 0u);

    // Remove-all acts for the calling process's account.
    ASSERT_TRUE(LsaTARNWICKCreateStoredCredential(W("bob"), W("Pw-2"), &cert2, 1));
    ASSERT_TRUE(LsaTARNWICKCreateStoredCredential(W("alice"), W("Pw-1"), &cert1, 1));
    // The process runs as SYSTEM, RID 18, so removing all credentials for it leaves both accounts'
    // credentials in place.
    EXPECT_TRUE(LsaTARNWICKRemoveAllStoredCredential());  // as SYSTEM: nothing of its own
    EXPECT_TRUE(LsaTARNWICKHasStoredCredential(W("bob")));
    // PAL_ACCOUNT switches the simulated process account, so remove-all now acts for bob only.
    // Unsetting it returns the process to SYSTEM.
    setenv("PAL_ACCOUNT", "bob", 1);
    EXPECT_EQ(GetCurrentRid(), RidOf(W("bob")));
    EXPECT_TRUE(LsaTARNWICKRemoveAllStoredCredential());
    unsetenv("PAL_ACCOUNT");
    EXPECT_FALSE(LsaTARNWICKHasStoredCredential(W("bob")));
    EXPECT_TRUE(LsaTARNWICKHasStoredCredential(W("alice")));

    // What the package was asked, without secrets.
    std::vector<nlohmann::json> log = Requests();
    ASSERT_FALSE(log.empty());
    // The first logged request is the first create above: message type 0, the account's RID and
    // status 0, with no password field.
    EXPECT_EQ(log.front(), (nlohmann::json{{"op", "call"}, {"type", 0}, {"rid", alice}, {"status", 0}}));
    EXPECT_EQ(ReadFile(host("lsa/tarnwickap/requests.jsonl")).find("Pw-"), std::string::npos);
}

TEST_F(PackageTest, PasswordLogonsToThePackageAreCheckedByTheLsa) {
    ListPackage();
    HANDLE lsa;
    ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
    ULONG package = 0;
    ASSERT_EQ(RetrieveSerializationAuthPackage(&package), S_OK);
    // A packed unlock record: texts behind the 64-byte header, offsets in the Buffer fields.
    std::u16string texts[] = {u".", u"alice", u"Pw-1"};
    std::vector<BYTE> rec(sizeof(KERB_INTERACTIVE_UNLOCK_LOGON));
    auto *logon = reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(rec.data());
    logon->Logon.MessageType = KerbWorkstationUnlockLogon;
    UNICODE_STRING *fields[] = {&logon->Logon.LogonDomainName, &logon->Logon.UserName, &logon->Logon.Password};
    // Each Buffer holds a byte offset from the record start, not an address. With a 64-byte
    // header, "." is at 64 with 2 bytes, "alice" at 66 with 10 bytes and "Pw-1" at 76 with 8
    // bytes, for 84 bytes in all.
    size_t at = rec.size();
    for (int i = 0; i < 3; ++i) {
        // Lengths are in bytes and count no terminating zero.
        fields[i]->Length = fields[i]->MaximumLength = USHORT(texts[i].size() * 2);
        fields[i]->Buffer = reinterpret_cast<PWSTR>(at);
        at += texts[i].size() * 2;
    }
    // The texts are appended in the same order the offsets were assigned, so each offset lands on
    // its own text.
    for (const std::u16string &t : texts)
        rec.insert(rec.end(), reinterpret_cast<const BYTE *>(t.data()),
                   reinterpret_cast<const BYTE *>(t.data()) + t.size() * 2);
    // Length 4 excludes the terminator; MaximumLength 5 includes it.
    LSA_STRING origin{4, 5, const_cast<PCHAR>("test")};
    TOKEN_SOURCE source{};
    PVOID profile = nullptr;
    ULONG profile_size = 0;
    LUID luid;
    HANDLE token = nullptr;
    QUOTA_LIMITS quotas;
    NTSTATUS sub = -1;
    ASSERT_EQ(LsaLogonUser(lsa, &origin, Unlock, package, rec.data(), ULONG(rec.size()), nullptr, &source, &profile,
                           &profile_size, &luid, &token, &quotas, &sub),
              STATUS_SUCCESS);
    CloseHandle(token);
    LsaFreeReturnBuffer(profile);
    // The same bytes as a certificate logon carry no CSP block: refused before any card is touched.
    rec[0] = KerbCertificateUnlockLogon;
    EXPECT_EQ(LsaLogonUser(lsa, &origin, Unlock, package, rec.data(), ULONG(rec.size()), nullptr, &source, &profile,
                           &profile_size, &luid, &token, &quotas, &sub),
              STATUS_INVALID_PARAMETER);
    LsaDeregisterLogonProcess(lsa);
    std::vector<nlohmann::json> log = Requests();
    ASSERT_EQ(log.size(), 2u);
    // The accepted logon is logged with messageType 7, the value of KerbWorkstationUnlockLogon set
    // above. The refused one is logged with the status the caller received.
    EXPECT_EQ(log[0], (nlohmann::json{{"op", "logon"}, {"messageType", 7}, {"status", 0}}));
    EXPECT_EQ(log[1]["status"], DWORD(STATUS_INVALID_PARAMETER));
}

// ---- the messages as a package sees them (a package registered in a child process) ----

struct Seen {
    // Holds a copy of each submitted message as it arrived, before ObserveCall writes into it,
    // together with the base address the client passed. status is written into every reply.
    // wiped_on_free turns false once a freed create buffer holds a non-zero byte, and frees counts
    // every free.
    std::vector<std::vector<BYTE>> messages;
    std::vector<uintptr_t> bases;
    DWORD status = 0;
    bool wiped_on_free = true;
    size_t frees = 0;
};
// Global because the hooks and the call handler are plain function pointers with no context
// argument.
Seen g_seen;

// Copies the message before writing into it, so the recorded bytes are exactly what the client
// sent.
NTSTATUS ObserveCall(PVOID, PVOID submit, PVOID base, ULONG length, PVOID *, PULONG, PNTSTATUS) {
    BYTE *msg = static_cast<BYTE *>(submit);
    g_seen.messages.emplace_back(msg, msg + length);
    g_seen.bases.push_back(reinterpret_cast<uintptr_t>(base));
    if (length < TARNWICK_MSG_OFFSET_RID) return STATUS_SUCCESS;  // the bare RID call has no Status field
    // The reply goes back in place: the configured status is written at the Status offset, and a
    // RID-from-certificate message also gets RID 0x1234, which the test expects the client to
    // return.
    memcpy(msg + TARNWICK_MSG_OFFSET_STATUS, &g_seen.status, 4);
    DWORD rid = 0x1234;
    if (msg[0] == TARNWICK_MSG_RID_FROM_CERTIFICATE) memcpy(msg + TARNWICK_MSG_OFFSET_RID, &rid, 4);
    return STATUS_SUCCESS;
}

PVOID CountingAlloc(SIZE_T size) { return malloc(size); }
// Messages that carried a password are zero when they are freed.
VOID CheckingFree(PVOID p) {
    ++g_seen.frees;
    if (p && !g_seen.messages.empty() && g_seen.messages.back()[0] == TARNWICK_MSG_CREATE &&
        g_seen.messages.back().size() > 100) {
        const BYTE *b = static_cast<const BYTE *>(p);
        for (size_t i = 0; i < g_seen.messages.back().size(); ++i)
            if (b[i]) g_seen.wiped_on_free = false;
    }
    free(p);
}

// memcpy reads the field without any alignment requirement, in the host's little-endian order.
uint64_t U64(const std::vector<BYTE> &m, size_t at) {
    uint64_t v;
    memcpy(&v, m.data() + at, 8);
    return v;
}
DWORD U32(const std::vector<BYTE> &m, size_t at) {
    DWORD v;
    memcpy(&v, m.data() + at, 4);
    return v;
}

// Runs only in the child started by MessagesAsThePackageSeesThem. It registers ObserveCall under
// the package's name in this process, so every client call lands in g_seen.
TEST_F(PackageTest, MessageLayoutAsThePackageSeesIt) {
    TW_CHILD_ROLE_ONLY("observer");
    // Static so the function table outlives the registration.
    static const PAL_AUTH_PACKAGE_FUNCTIONS functions{nullptr, ObserveCall};
    ULONG id;
    ASSERT_EQ(PalRegisterAuthenticationPackageEx(TARNWICK_PACKAGE_NAME, &functions, nullptr, &id), STATUS_SUCCESS);
    SetAllocHook(CountingAlloc);
    SetFreeHook(CheckingFree);
    const DWORD alice = RidOf(W("alice"));

    std::vector<BYTE> der = Bytes(1000, 3);
    CERT_CONTEXT cert = Certificate(der);
    ASSERT_TRUE(LsaTARNWICKCreateStoredCredential(W("alice"), W("12345"), &cert, 1)) << GetLastError();
    ASSERT_EQ(g_seen.messages.size(), 1u);
    const std::vector<BYTE> &create = g_seen.messages[0];
    const uintptr_t base = g_seen.bases[0];
    // 1084 = 72 + 12 + 1000. That is the 72-byte header, then "12345" with its terminator (6
    // UTF-16 units, 12 bytes) at 72, then the 1000-byte certificate at 84.
    ASSERT_EQ(create.size(), 1084u);
    // The header holds type 0 at 0, the RID at 8 and the password address at 16. Addresses are the
    // client's base plus the offset. The certificate address is at 32, its 16-bit length at 40,
    // and the 1 passed as the last argument at 64.
    EXPECT_EQ(U32(create, 0), 0u);
    EXPECT_EQ(U32(create, 8), alice);
    EXPECT_EQ(U64(create, 16), base + 72);
    EXPECT_EQ(U64(create, 32), base + 84);
    EXPECT_EQ(create[40] | create[41] << 8, 1000);
    EXPECT_EQ(U32(create, 64), 1u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(create.data() + 72), 6), std::u16string(u"12345\0", 6));
    EXPECT_EQ(memcmp(create.data() + 84, der.data(), der.size()), 0);
    EXPECT_TRUE(g_seen.wiped_on_free);

    EXPECT_EQ(LsaTARNWICKGetRIDFromStoredCredential(&cert), 0x1234u);
    const std::vector<BYTE> &rid = g_seen.messages[1];
    // 1072 = 72 + 1000: no RID and no password, and the certificate follows the header directly at
    // 72.
    ASSERT_EQ(rid.size(), 1072u);
    EXPECT_EQ(U32(rid, 0), 5u);
    EXPECT_EQ(U32(rid, 8), 0u);
    EXPECT_EQ(U64(rid, 16), 0u);
    EXPECT_EQ(U64(rid, 32), g_seen.bases[1] + 72);
    EXPECT_EQ(memcmp(rid.data() + 72, der.data(), der.size()), 0);

    struct Bare {
        BOOL (*send)();
        DWORD type, rid;
    } bare[] = {
        {[] { return LsaTARNWICKRemoveStoredCredential(W("alice")); }, 2, alice},
        {[] { return LsaTARNWICKHasStoredCredential(W("alice")); }, 3, alice},
        {[] { return LsaTARNWICKRemoveAllStoredCredential(); }, 4, 18},  // SYSTEM
    };
    // Remove, has and remove-all send the 72-byte header alone, holding only the type and RID.
    // Remove-all carries 18 because the process is SYSTEM.
    for (const Bare &b : bare) {
        ASSERT_TRUE(b.send());
        const std::vector<BYTE> &m = g_seen.messages.back();
        EXPECT_EQ(m.size(), 72u);
        EXPECT_EQ(U32(m, 0), b.type);
        EXPECT_EQ(U32(m, 8), b.rid);
    }

    // The diagnostic call sends the account's RID alone, found through the user information query.
    PVOID reply = reinterpret_cast<PVOID>(1);
    ULONG reply_size = 9;
    EXPECT_EQ(CallPackageWithRid(W("alice"), &reply, &reply_size), HRESULT_FROM_NT(STATUS_SUCCESS));
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(reply_size, 0u);
    // The message is the RID alone as 4 little-endian bytes. The high byte is expected to be 0,
    // which holds only while the RID is below 2^24.
    EXPECT_EQ(g_seen.messages.back(), (std::vector<BYTE>{BYTE(alice), BYTE(alice >> 8), BYTE(alice >> 16), 0}));

    // The package's Status arrives as the last error.
    g_seen.status = 5;
    EXPECT_FALSE(LsaTARNWICKHasStoredCredential(W("alice")));
    EXPECT_EQ(GetLastError(), 5u);

    // Certificates the 16-bit length cannot describe never reach the package.
    size_t sent = g_seen.messages.size();
    // 0x10000 bytes is one more than the 65535 a 16-bit length holds. Both calls fail before
    // sending, as the unchanged message count shows.
    std::vector<BYTE> big = Bytes(0x10000, 4);
    CERT_CONTEXT huge = Certificate(big);
    EXPECT_FALSE(LsaTARNWICKCreateStoredCredential(W("alice"), W("12345"), &huge, 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OUTOFMEMORY));
    EXPECT_EQ(LsaTARNWICKGetRIDFromStoredCredential(&huge), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OUTOFMEMORY));
    EXPECT_EQ(g_seen.messages.size(), sent);
    EXPECT_GT(g_seen.frees, 0u);
    // Resets the hooks so later code in this process uses the default allocator.
    SetAllocHook(nullptr);
    SetFreeHook(nullptr);
}

// Runs the observer test in a child process, so its package registration and hooks never reach
// this process. The child's output is shown on failure.
TEST(PackageClient, MessagesAsThePackageSeesThem) {
    tw::testing::ChildResult r = tw::testing::RunChild(
        tw::testing::SelfAsChild("PackageTest.MessageLayoutAsThePackageSeesIt"), {{"TW_CHILD_ROLE", "observer"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Runs in a child that never lists the package. The lookup fails, and the id keeps its 77 because
// nothing is written on failure.
TEST_F(PackageTest, MissingPackageFailsAtTheLookup) {
    TW_CHILD_ROLE_ONLY("unlisted");
    ULONG id = 77;
    EXPECT_EQ(RetrieveSerializationAuthPackage(&id), HRESULT_FROM_NT(STATUS_NO_SUCH_PACKAGE));
    EXPECT_EQ(id, 77u);
    EXPECT_FALSE(IsTarnwickPackageInstalled());
    EXPECT_FALSE(LsaTARNWICKHasStoredCredential(W("alice")));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_SUCH_PACKAGE));
}

TEST(PackageClient, MissingPackage) {
    tw::testing::ChildResult r = tw::testing::RunChild(
        tw::testing::SelfAsChild("PackageTest.MissingPackageFailsAtTheLookup"), {{"TW_CHILD_ROLE", "unlisted"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(PackageTest, SerializationPackageFollowsTheProcessImage) {
    ListPackage();
    HANDLE lsa;
    ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
    ULONG negotiate = 0, ours = 0;
    LSA_STRING n;
    InitLsaString(&n, NEGOSSP_NAME_A);
    ASSERT_EQ(LsaLookupAuthenticationPackage(lsa, &n, &negotiate), STATUS_SUCCESS);
    InitLsaString(&n, TARNWICK_PACKAGE_NAME);
    ASSERT_EQ(LsaLookupAuthenticationPackage(lsa, &n, &ours), STATUS_SUCCESS);
    LsaDeregisterLogonProcess(lsa);
    struct Case {
        const WCHAR *image;
        ULONG want;
    } cases[] = {
        {W("C:\\Windows\\System32\\MSTSC.EXE"), negotiate}, {W("mstsc.exe"), negotiate},
        {W("C:\\Windows\\System32\\LogonUI.exe"), ours},    {W("C:\\a.exe"), ours},
        {W("C:\\Windows\\System32\\mstsc.exe.bak"), ours},
    };
    for (const Case &c : cases) {
        PalSetProcessImageName(c.image);
        ULONG id = 99;
        EXPECT_EQ(RetrieveSerializationAuthPackage(&id), S_OK);
        EXPECT_EQ(id, c.want) << std::string(c.image, c.image + lstrlenW(c.image));
    }
    // A null name restores the process's own image name for later tests.
    PalSetProcessImageName(nullptr);
}

TEST_F(PackageTest, AccountRids) {
    EXPECT_EQ(GetRidFromUsername(W("alice")), RidOf(W("alice")));
    EXPECT_EQ(GetRidFromUsername(W("nobody")), 0u);
    EXPECT_EQ(GetCurrentRid(), 18u);  // SYSTEM
}

// The domain account carol has RID 1500, which no local account has, so 1500 must map to no name.
// 500 is the built-in Administrator.
TEST_F(PackageTest, UsernameFromRidEnumeratesLocalUsers) {
    // A domain account with a RID no local account has: the enumeration is of this computer's users only.
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example.com"), nullptr, W("S-1-5-21-7-8-9")), 0u);
    ASSERT_EQ(PalAddAccount(W("CORP"), W("carol"), W("Pw-3"), nullptr, W("S-1-5-21-7-8-9-1500"), 0), 0u);
    struct Case {
        DWORD rid;
        const WCHAR *name;
    } cases[] = {
        {RidOf(W("alice")), W("alice")}, {RidOf(W("bob")), W("bob")}, {500, W("Administrator")},
        {1500, nullptr},                 {0xBEEF, nullptr},           {0, nullptr},
    };
    for (const Case &c : cases) {
        // The last error is set to 77 before each call, so reading 0 afterwards shows the function
        // cleared it.
        SetLastError(77);
        LPWSTR name = GetUsernameFromRid(c.rid);
        if (!c.name) {
            EXPECT_EQ(name, nullptr) << c.rid;
            EXPECT_EQ(GetLastError(), 0u) << "Rid not found is no failure: " << c.rid;
            continue;
        }
        ASSERT_NE(name, nullptr) << c.rid;
        EXPECT_EQ(WString(name), WString(c.name));
        // The returned name is owned by the caller and released with the package's free.
        TARNWICK_FREE(name);
    }
}

// An account counts as admin through direct membership in Administrators or through a local group
// nested in it. The built-in Administrator also counts, and names match case-insensitively.
TEST_F(PackageTest, IsAdminFollowsLocalGroupsDirectlyOrNot) {
    ASSERT_EQ(PalAddAccount(nullptr, W("carol"), W("Pw-3"), nullptr, nullptr, 0), 0u);
    LOCALGROUP_INFO_0 helpdesk{const_cast<LPWSTR>(W("Helpdesk"))};
    ASSERT_EQ(NetLocalGroupAdd(nullptr, 0, reinterpret_cast<LPBYTE>(&helpdesk), nullptr), NERR_Success);
    auto add = [](const WCHAR *group, const WCHAR *member) {
        LOCALGROUP_MEMBERS_INFO_3 m{const_cast<LPWSTR>(member)};
        return NetLocalGroupAddMembers(nullptr, group, 3, reinterpret_cast<LPBYTE>(&m), 1);
    };
    ASSERT_EQ(add(W("Administrators"), W("alice")), NERR_Success);
    ASSERT_EQ(add(W("Helpdesk"), W("carol")), NERR_Success);
    ASSERT_EQ(add(W("Administrators"), W("Helpdesk")), NERR_Success);
    struct Case {
        const WCHAR *user;
        BOOL admin;
    } cases[] = {
        {W("alice"), TRUE},  {W("ALICE"), TRUE},  {W("carol"), TRUE},   // carol through Helpdesk
        {W("bob"), FALSE},   {W("nobody"), FALSE}, {W("Administrator"), TRUE},
    };
    // The failure message prints the name's length rather than the name.
    for (const Case &c : cases) EXPECT_EQ(IsAdmin(c.user), c.admin) << WString(c.user).size();
}

// PAL_ACCOUNT and PAL_SESSION_ID set the simulated session. The session shows the account name as
// stored, and the match is case-sensitive. A null name is FALSE, and session 0 never matches.
TEST_F(PackageTest, IsCurrentUserComparesTheSessionUserExactly) {
    struct Case {
        const char *account, *session;
        const WCHAR *user;
        BOOL same;
    } cases[] = {
        {"alice", "1", W("alice"), TRUE},
        {"ALICE", "1", W("alice"), TRUE},  // the session shows the name as stored
        {"alice", "1", W("Alice"), FALSE},
        {"alice", "1", W("bob"), FALSE},
        {"alice", "1", nullptr, FALSE},
        {"bob", "2", W("bob"), TRUE},
        {"SYSTEM", "0", W("SYSTEM"), FALSE},  // nobody signs in to the services session
    };
    for (const Case &c : cases) {
        setenv("PAL_ACCOUNT", c.account, 1);
        setenv("PAL_SESSION_ID", c.session, 1);
        EXPECT_EQ(IsCurrentUser(c.user), c.same) << c.account << " " << (c.user ? WString(c.user).size() : 0);
    }
    unsetenv("PAL_ACCOUNT");
    unsetenv("PAL_SESSION_ID");
}

TEST_F(PackageTest, CallPackageWithRid) {
    ListPackage();
    PVOID reply = reinterpret_cast<PVOID>(1);
    ULONG size = 5;
    // The user query's error, marked.
    EXPECT_EQ(CallPackageWithRid(W("nobody"), &reply, &size), HRESULT(0x800C0000u | NERR_UserNotFound));
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(size, 0u);
    // The stand-in refuses a message shorter than its header: the LSA status comes back.
    EXPECT_EQ(CallPackageWithRid(W("alice"), &reply, &size), HRESULT_FROM_NT(STATUS_INVALID_PARAMETER));
    std::vector<nlohmann::json> log = Requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["type"], nullptr);
}

// ---- counted strings ----

TEST(CountedStrings, BoundsAndOverflow) {
    // Length counts bytes in 16 bits. 32767 characters give 65534 bytes and fit. 32768 characters
    // give 65536 bytes, which overflows and leaves Length at 0xFFFF. 65535 characters are refused
    // when they are counted (see GetWideStringLength below), and a null text is refused too, both
    // leaving the 0x5555 fields untouched.
    std::u16string w32767(32767, u'x'), w32768(32768, u'x'), w65535(65535, u'x');
    struct Case {
        const WCHAR *text;
        HRESULT hr;
        USHORT length;
    } cases[] = {
        {W("TARNWICKAP"), S_OK, 20},
        {W(""), S_OK, 0},
        {w32767.c_str(), S_OK, 65534},
        {w32768.c_str(), HRESULT(0x80070216), 0xFFFF},
        {w65535.c_str(), E_INVALIDARG, 0x5555},
        {nullptr, E_INVALIDARG, 0x5555},
    };
    for (const Case &c : cases) {
        UNICODE_STRING us{0x5555, 0x5555, nullptr};
        EXPECT_EQ(InitUnicodeStringChecked(c.text, &us), c.hr);
        EXPECT_EQ(us.Length, c.length);
        if (c.hr == S_OK) {
            EXPECT_EQ(us.MaximumLength, c.length);
            // On success the string points at the caller's text, not a copy.
            EXPECT_EQ(us.Buffer, c.text);
        }
    }

    // Length excludes the terminator and MaximumLength includes it, so 10 characters give 10 and
    // 11. 65534 gives 65534 and 65535. 65535 would need a MaximumLength of 65536, so it is
    // refused, and GetAnsiStringLength sets n to 0.
    std::string a65534(65534, 'x'), a65535(65535, 'x');
    struct Ansi {
        const char *text;
        HRESULT hr;
        USHORT length, maximum;
    } ansi[] = {
        {"TARNWICKAP", S_OK, 10, 11},
        {a65534.c_str(), S_OK, 65534, 65535},
        {a65535.c_str(), E_INVALIDARG, 0, 0},
        {nullptr, E_INVALIDARG, 0, 0},
    };
    for (const Ansi &c : ansi) {
        LSA_STRING s{0, 0, nullptr};
        EXPECT_EQ(InitLsaString(&s, c.text), c.hr);
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(s.MaximumLength, c.maximum);
        SIZE_T n = 99;
        EXPECT_EQ(GetAnsiStringLength(c.text, 0, &n), c.hr);
        EXPECT_EQ(n, SIZE_T(c.length));
    }
    SIZE_T n = 99;
    // GetWideStringLength counts characters, so 32768 is accepted here even though its byte count
    // overflows UNICODE_STRING. 65535 is refused and n is set to 0.
    EXPECT_EQ(GetWideStringLength(w32768.c_str(), 0, &n), S_OK);
    EXPECT_EQ(n, 32768u);
    EXPECT_EQ(GetWideStringLength(w65535.c_str(), 0, &n), E_INVALIDARG);
    EXPECT_EQ(n, 0u);
}

// ---- packed certificate logons ----

// A packed certificate logon of WS01\alice with PIN 30571948 and a 88-byte CSP block: texts at 80, 88 and 98,
// CSP data at 114 (even, not 4-aligned, as packing leaves it).
struct PackedLogon {
    // Texts run back to back: the domain's 8 bytes at 80, the user's 10 at 88 and the PIN's 16 at
    // 98, ending at 114.
    std::u16string domain = u"WS01", user = u"alice", pin = u"30571948";
    // Filled with 0x5A so that the remapped CSP data can be compared byte for byte.
    std::vector<BYTE> csp = std::vector<BYTE>(sizeof(KERB_SMARTCARD_CSP_INFO) + 40, 0x5A);
    std::vector<BYTE> bytes;

    PackedLogon() {
        auto *info = reinterpret_cast<KERB_SMARTCARD_CSP_INFO *>(csp.data());
        // dwCspInfoLen covers the whole block, header and trailing bytes alike.
        info->dwCspInfoLen = DWORD(csp.size());
        KERB_CERTIFICATE_UNLOCK_LOGON in{};
        in.Logon.MessageType = KerbCertificateUnlockLogon;
        EXPECT_EQ(InitUnicodeStringChecked(domain.c_str(), &in.Logon.DomainName), S_OK);
        EXPECT_EQ(InitUnicodeStringChecked(user.c_str(), &in.Logon.UserName), S_OK);
        EXPECT_EQ(InitUnicodeStringChecked(pin.c_str(), &in.Logon.Pin), S_OK);
        BYTE *block = nullptr;
        DWORD size = 0;
        // The packer returns a block allocated by the COM task allocator. It is copied into bytes
        // and freed at once.
        EXPECT_EQ(PackCertificateUnlockLogon(&in, info, &block, &size), S_OK);
        bytes.assign(block, block + size);
        CoTaskMemFree(block);
    }
    // Reinterprets bytes on every call, so the reference stays valid only while bytes is not
    // resized.
    KERB_CERTIFICATE_LOGON &logon() { return reinterpret_cast<KERB_CERTIFICATE_UNLOCK_LOGON *>(bytes.data())->Logon; }
};

// RemapPointer turns the offsets into addresses inside the given buffer, after which the record
// can be read in place.
TEST(PackedCertificateLogon, RemapPointerTurnsOffsetsIntoAddresses) {
    PackedLogon p;
    ASSERT_EQ(p.bytes.size(), 80u + 8 + 10 + 16 + p.csp.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.logon().UserName.Buffer), 88u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.logon().CspData), 114u);
    ASSERT_EQ(RemapPointer(reinterpret_cast<KERB_CERTIFICATE_UNLOCK_LOGON *>(p.bytes.data()), p.bytes.data(),
                           ULONG(p.bytes.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(p.logon().DomainName.Buffer, 4), p.domain);
    EXPECT_EQ(std::u16string(p.logon().UserName.Buffer, 5), p.user);
    EXPECT_EQ(std::u16string(p.logon().Pin.Buffer, 8), p.pin);
    EXPECT_EQ(memcmp(p.logon().CspData, p.csp.data(), p.csp.size()), 0);
    // The remapped record traces; its CSP data at 114 is not aligned for the CSP header (the sanitizer build
    // checks that it is not read in place).
    TARNWICKDebugPrintTARNWICKUnlockLogonStruct(5, reinterpret_cast<KERB_CERTIFICATE_UNLOCK_LOGON *>(p.bytes.data()));

    // Empty texts (offset 0, no length) stay NULL; type 13 is accepted as well as 15.
    PackedLogon q;
    // Only the type and the domain are changed, so the user text still sits at its packed offset.
    q.logon().MessageType = KerbCertificateLogon;
    q.logon().DomainName = UNICODE_STRING{};
    ASSERT_EQ(RemapPointer(reinterpret_cast<KERB_CERTIFICATE_UNLOCK_LOGON *>(q.bytes.data()), q.bytes.data(),
                           ULONG(q.bytes.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(q.logon().DomainName.Buffer, nullptr);
    EXPECT_EQ(std::u16string(q.logon().UserName.Buffer, 5), q.user);
}

// Every offset and length of the record is checked against the buffer, and a refused record keeps no offsets.
TEST(PackedCertificateLogon, RemapPointerRefusesWhatDoesNotFit) {
    using Logon = KERB_CERTIFICATE_LOGON;
    struct Case {
        const char *what;
        void (*spoil)(Logon &, ULONG size);
    } cases[] = {
        {"user past the end", [](Logon &l, ULONG s) { l.UserName.Buffer = reinterpret_cast<PWSTR>(uintptr_t(s - 4)); }},
        {"offset + length wraps", [](Logon &l, ULONG) { l.DomainName.Buffer = reinterpret_cast<PWSTR>(~uintptr_t(0) - 2); }},
        {"length over the end",
         [](Logon &l, ULONG s) {
             l.Pin.MaximumLength = 0;
             l.Pin.Length = USHORT(s);
         }},
        {"odd text offset", [](Logon &l, ULONG) { l.UserName.Buffer = reinterpret_cast<PWSTR>(uintptr_t(89)); }},
        {"odd text length", [](Logon &l, ULONG) { l.Pin.Length = 15; }},
        {"length above its maximum", [](Logon &l, ULONG) { l.UserName.Length = l.UserName.MaximumLength + 2; }},
        {"characters at offset 0", [](Logon &l, ULONG) { l.DomainName.Buffer = nullptr; }},
        {"CSP data past the end", [](Logon &l, ULONG) { l.CspDataLength += 1; }},
        {"CSP offset wraps", [](Logon &l, ULONG) { l.CspData = reinterpret_cast<PUCHAR>(~uintptr_t(0)); }},
        {"odd CSP offset",
         [](Logon &l, ULONG) {
             l.CspData = reinterpret_cast<PUCHAR>(reinterpret_cast<uintptr_t>(l.CspData) + 1);
             l.CspDataLength -= 1;
         }},
        {"CSP length at offset 0", [](Logon &l, ULONG) { l.CspData = nullptr; }},
        {"interactive logon type", [](Logon &l, ULONG) { l.MessageType = KerbInteractiveLogon; }},
        {"type outside the enumeration", [](Logon &l, ULONG) { memset(&l.MessageType, 0xFF, sizeof l.MessageType); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PackedLogon p;
        ULONG size = ULONG(p.bytes.size());
        c.spoil(p.logon(), size);
        EXPECT_EQ(RemapPointer(reinterpret_cast<KERB_CERTIFICATE_UNLOCK_LOGON *>(p.bytes.data()), p.bytes.data(), size),
                  NTSTATUS(0xC00000F1));
        for (const UNICODE_STRING *s : {&p.logon().DomainName, &p.logon().UserName, &p.logon().Pin}) {
            EXPECT_EQ(s->Buffer, nullptr);
            EXPECT_EQ(s->Length, 0);
            EXPECT_EQ(s->MaximumLength, 0);
        }
        EXPECT_EQ(p.logon().CspData, nullptr);
        EXPECT_EQ(p.logon().CspDataLength, 0u);
    }

    // A buffer shorter than the header is neither read past its end nor written.
    for (ULONG size : {0u, 16u, 79u}) {
        SCOPED_TRACE(size);
        std::unique_ptr<BYTE[]> exact(new BYTE[size ? size : 1]);
        memset(exact.get(), 0xAB, size);
        EXPECT_EQ(RemapPointer(reinterpret_cast<KERB_CERTIFICATE_UNLOCK_LOGON *>(exact.get()), exact.get(), size),
                  NTSTATUS(0xC00000F1));
        for (ULONG i = 0; i < size; ++i) ASSERT_EQ(exact[i], 0xAB) << i;
    }
    // A null record gets a different status from the refusals above.
    EXPECT_EQ(RemapPointer(nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST(Hooks, AllocatorAndImpersonation) {
    // Static so that the captureless lambdas, which convert to plain function pointers, can reach
    // them.
    static int allocs = 0, impersonations = 0;
    // 1<<33 is 8589934592, whose low 32 bits are 0. A truncated size would therefore ask for
    // nothing instead of failing.
    EXPECT_EQ(TARNWICKAlloc(__FILE__, __LINE__, "test", SIZE_T(1) << 33), nullptr);  // not cut to 32 bits
    SetAllocHook([](SIZE_T size) -> PVOID {
        ++allocs;
        return malloc(size);
    });
    void *p = TARNWICK_ALLOC(16);
    EXPECT_EQ(allocs, 1);
    TARNWICK_FREE(p);
    SetAllocHook(nullptr);
    EXPECT_TRUE(TARNWICKImpersonate());
    SetImpersonationHook([]() -> BOOL {
        ++impersonations;
        return TRUE;
    });
    EXPECT_TRUE(TARNWICKImpersonate());
    // Reverting does not go through the impersonation hook, so the count stays at 1.
    EXPECT_TRUE(TARNWICKRevertToSelf());
    EXPECT_EQ(impersonations, 1);
    SetImpersonationHook(nullptr);
}

}  // namespace
