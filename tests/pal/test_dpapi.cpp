// DPAPI: sealing under the account's (or the machine's) key, with the description and entropy bound in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <dpapi.h>
#include <sddl.h>
#include <windows.h>

#include "machine_fixture.h"
#include "pal/accounts.h"
#include "wide_string.h"

namespace {

// Each test has local accounts alice and bob and starts out acting as alice.
class Dpapi : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"pw", nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(nullptr, u"bob", u"pw", nullptr, nullptr, 0), 0u);
        RunAs("alice");
    }
    void TearDown() override {
        unsetenv("PAL_ACCOUNT");
        MachineTest::TearDown();
    }
    // Sets PAL_ACCOUNT, overwriting any earlier value, to choose the account later calls act as;
    // TearDown unsets it so one test's account does not carry into the next.
    static void RunAs(const char *account) { setenv("PAL_ACCOUNT", account, 1); }
};

// Wraps the string's bytes without copying, so the string must outlive the blob; the const_cast
// only satisfies DATA_BLOB's non-const pointer.
DATA_BLOB Blob(const std::string &s) {
    return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE *>(const_cast<char *>(s.data()))};
}

// Copies cbData bytes by length, so embedded NUL bytes survive.
std::string Bytes(const DATA_BLOB &b) { return std::string(reinterpret_cast<const char *>(b.pbData), b.cbData); }

// Seals data; empty on failure.
std::string Protect(const std::string &data, const WCHAR *description, const std::string *entropy, DWORD flags = 0) {
    // A null entropy pointer passes no entropy at all, which differs from passing an empty blob.
    DATA_BLOB in = Blob(data), ent = entropy ? Blob(*entropy) : DATA_BLOB{}, out{};
    if (!CryptProtectData(&in, description, entropy ? &ent : nullptr, nullptr, nullptr, flags, &out)) return {};
    std::string s = Bytes(out);
    // The sealed output is allocated by the call and released with LocalFree once copied.
    LocalFree(out.pbData);
    return s;
}

// Result of an unseal: error is set only when ok is false, data and description only when it is
// true.
struct Opened {
    bool ok = false;
    DWORD error = 0;
    std::string data;
    WString description;
};

Opened Unprotect(const std::string &blob, const std::string *entropy) {
    Opened r;
    DATA_BLOB in = Blob(blob), ent = entropy ? Blob(*entropy) : DATA_BLOB{}, out{};
    LPWSTR desc = nullptr;
    // CRYPTPROTECT_UI_FORBIDDEN keeps the call from prompting, so a test fails rather than waits.
    r.ok = CryptUnprotectData(&in, &desc, entropy ? &ent : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!r.ok) {
        // The error is read at once, before any other call can replace it; a failed unseal must
        // also leave both outputs null.
        r.error = GetLastError();
        EXPECT_EQ(desc, nullptr);
        EXPECT_EQ(out.pbData, nullptr);
        return r;
    }
    r.data = Bytes(out);
    r.description = desc;
    // The plaintext is wiped before its buffer is freed.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    LocalFree(desc);
    return r;
}

// Fixed entropy used for both sealing and opening; tests append one byte to it to get a different
// value.
const std::string kEntropy = "Pexawin.Calderas.NightlyStore|DeviceSecret|S-1-5-21-1-2-3-1001";

TEST_F(Dpapi, RoundTripReturnsDataAndDescription) {
    // The payloads cover text, an empty string, and data with an embedded NUL, which needs the
    // length-3 constructor to keep its third byte.
    for (const std::string &data : {std::string("JBSWY3DPEHPK3PXP"), std::string(), std::string("a\0b", 3)}) {
        std::string blob = Protect(data, u"Kelvaro Identity Offline Vault", &kEntropy);
        ASSERT_FALSE(blob.empty());
        // As Windows' blobs begin: version 1 and the provider GUID.
        EXPECT_EQ(blob.substr(0, 8), std::string("\x01\x00\x00\x00\xd0\x8c\x9d\xdf", 8));
        // find("") would return 0, so for empty data the check looks for a two-byte sequence
        // instead.
        EXPECT_EQ(blob.find(data.empty() ? "\xff\xff" : data), std::string::npos);  // not in clear
        Opened o = Unprotect(blob, &kEntropy);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.data, data);
        EXPECT_EQ(o.description, u"Kelvaro Identity Offline Vault");
    }
    // Without description or entropy.
    std::string blob = Protect("x", nullptr, nullptr);
    Opened o = Unprotect(blob, nullptr);
    ASSERT_TRUE(o.ok);
    // A seal with no description opens with an empty one, not null; the seals after this show that
    // sealing is randomized, as equal data gives unequal blobs.
    EXPECT_EQ(o.description, u"");
    // Two seals of the same data differ.
    EXPECT_NE(Protect("same", nullptr, nullptr), Protect("same", nullptr, nullptr));
}

TEST_F(Dpapi, RefusesOtherEntropyAccountOrDamage) {
    std::string blob = Protect("secret", u"desc", &kEntropy);
    ASSERT_FALSE(blob.empty());
    const std::string other = kEntropy + "x", empty;
    // Entropy must match exactly: a longer value, none, or an empty one all fail with
    // ERROR_INVALID_DATA, and a blob sealed without entropy is refused when some is given.
    struct Case {
        const char *what;
        const std::string *entropy;
    } entropies[] = {{"other entropy", &other}, {"no entropy", nullptr}, {"empty entropy", &empty}};
    for (const Case &c : entropies) {
        Opened o = Unprotect(blob, c.entropy);
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_INVALID_DATA)) << c.what;
    }
    std::string plain = Protect("secret", nullptr, nullptr);
    EXPECT_EQ(Unprotect(plain, &kEntropy).error, static_cast<DWORD>(ERROR_INVALID_DATA));

    // Every single changed byte, and every shorter or longer blob, is refused.
    for (size_t i = 0; i < blob.size(); ++i) {
        // Flipping the low bit of each byte in turn, header included, must always be caught.
        std::string bad = blob;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        Opened o = Unprotect(bad, &kEntropy);
        EXPECT_FALSE(o.ok) << "byte " << i;
        EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_INVALID_DATA)) << "byte " << i;
    }
    // Every prefix, from empty to one byte short, is refused, as is the blob with one byte
    // appended.
    for (size_t n = 0; n < blob.size(); ++n)
        EXPECT_EQ(Unprotect(blob.substr(0, n), &kEntropy).error, static_cast<DWORD>(ERROR_INVALID_DATA)) << n;
    EXPECT_EQ(Unprotect(blob + "x", &kEntropy).error, static_cast<DWORD>(ERROR_INVALID_DATA));

    // Another account cannot open it; the account that sealed it still can.
    RunAs("bob");
    // bob and SYSTEM are refused, while alice qualified with the machine name still opens it, so
    // the key follows the account and not the spelling of its name.
    EXPECT_EQ(Unprotect(blob, &kEntropy).error, static_cast<DWORD>(ERROR_INVALID_DATA));
    RunAs("SYSTEM");
    EXPECT_EQ(Unprotect(blob, &kEntropy).error, static_cast<DWORD>(ERROR_INVALID_DATA));
    RunAs("TARNWICK-PC\\alice");
    EXPECT_TRUE(Unprotect(blob, &kEntropy).ok);
}

// CRYPTPROTECT_LOCAL_MACHINE seals under the machine key, so bob opens alice's blob; the entropy
// is still required.
TEST_F(Dpapi, LocalMachineBlobsOpenForAnyAccount) {
    std::string blob = Protect("machine secret", u"m", &kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
    ASSERT_FALSE(blob.empty());
    RunAs("bob");
    Opened o = Unprotect(blob, &kEntropy);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.data, "machine secret");
    EXPECT_EQ(Unprotect(blob, nullptr).error, static_cast<DWORD>(ERROR_INVALID_DATA));
}

// One seal of each kind creates the key files: one named by alice's string SID plus ".key" and
// machine.key, each 32 bytes and mode 0600 on the host.
TEST_F(Dpapi, KeysAreAccountFilesOnlyTheOwnerReads) {
    ASSERT_FALSE(Protect("x", nullptr, nullptr).empty());
    ASSERT_FALSE(Protect("x", nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE).empty());
    BYTE sid[SECURITY_MAX_SID_SIZE];
    WCHAR domain[64];
    DWORD cb = sizeof sid, cch = 64;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"alice", sid, &cb, domain, &cch, &use));
    LPSTR text = nullptr;
    // ConvertSidToStringSidA allocates text, freed with LocalFree after the loop.
    ASSERT_TRUE(ConvertSidToStringSidA(sid, &text));
    for (std::string file : {std::string(text) + ".key", std::string("machine.key")}) {
        struct stat st;
        ASSERT_EQ(stat(host("machine/dpapi/" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        EXPECT_EQ(st.st_size, 32);
    }
    LocalFree(text);
}

// Rejected inputs: a null input blob, a blob claiming 4 bytes with null data, and a null output
// for either call.
TEST_F(Dpapi, BadArguments) {
    DATA_BLOB out{};
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DATA_BLOB in{4, nullptr};
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::string s = "x";
    DATA_BLOB ok = Blob(s);
    EXPECT_FALSE(CryptProtectData(&ok, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_FALSE(CryptUnprotectData(&ok, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The vault's key DACL: made from SDDL, set on a key, read back as the same SDDL.
TEST_F(Dpapi, KeyDaclFromSddlReadsBack) {
    // A protected DACL with two container-inheriting full-access entries, for SYSTEM and for
    // built-in administrators.
    const char kSddl[] = "D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
    HKEY key = nullptr;
    // WRITE_DAC lets the test set the DACL and READ_CONTROL lets it read the DACL back.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaro\\Sentrel\\Protected", 0, nullptr, 0,
                              WRITE_DAC | READ_CONTROL | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(kSddl, SDDL_REVISION_1, &sd, nullptr));
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    LocalFree(sd);
    DWORD cb = 0;
    // The first call passes no buffer and learns the needed size in cb.
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &cb), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> back(cb);
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, back.data(), &cb), ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(back.data(), SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    // The DACL must round-trip to the same SDDL text.
    EXPECT_EQ(WString(text), u"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)");
    LocalFree(text);
    RegCloseKey(key);
}

}  // namespace
