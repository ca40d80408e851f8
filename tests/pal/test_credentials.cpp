// Credential Manager per account, credential text protection, and authentication buffer packing.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <ntsecapi.h>
#include <wincred.h>
#include <windows.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "pal/accounts.h"
#include "pal/logon.h"
#include "wide_string.h"

namespace {

// Each test starts on the fixture's machine with two accounts, alice and bob. The process acts as
// alice through PAL_ACCOUNT.
class Creds : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // PalAddAccount returns 0 on success. Both accounts must exist before any credential or
        // child process refers to them.
        ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"pw", nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(nullptr, u"bob", u"pw", nullptr, nullptr, 0), 0u);
        setenv("PAL_ACCOUNT", "alice", 1);
    }
    void TearDown() override {
        // Cleared so a later test does not inherit alice as its account.
        unsetenv("PAL_ACCOUNT");
        MachineTest::TearDown();
    }
};

const WString kTarget = u"TarnwickCP_Local_alice";
const WString kPassword = u"Sup3r-Secret-Passw0rd!";

// The secret is written as its UTF-16 bytes, without a terminator: "ab" gives a 4-byte blob. An
// empty secret sends a null blob with size 0.
BOOL Write(const WString &target, const WString &secret, const WCHAR *user = u"alice", DWORD type = CRED_TYPE_GENERIC) {
    CREDENTIALW c{};
    c.Type = type;
    c.TargetName = const_cast<LPWSTR>(target.c_str());
    c.UserName = const_cast<LPWSTR>(user);
    c.CredentialBlob = secret.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<WCHAR *>(secret.data()));
    c.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(WCHAR));
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&c, 0);
}

// The blob of a credential as text, or the error of the read.
struct ReadResult {
    DWORD error = 0;
    WString secret;
};
ReadResult Read(const WString &target, DWORD type = CRED_TYPE_GENERIC) {
    ReadResult r;
    // Preset to a non-null value so the check that a failed read writes nullptr is meaningful.
    PCREDENTIALW c = reinterpret_cast<PCREDENTIALW>(1);
    if (!CredReadW(target.c_str(), type, 0, &c)) {
        r.error = GetLastError();
        EXPECT_EQ(c, nullptr);
        return r;
    }
    // The blob size is in bytes, so halving it gives the WCHAR count.
    r.secret.assign(reinterpret_cast<const WCHAR *>(c->CredentialBlob), c->CredentialBlobSize / sizeof(WCHAR));
    CredFree(c);
    return r;
}

std::string FileBytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    // Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(Creds, WriteReadReplaceDelete) {
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<LPWSTR>(kTarget.c_str());
    c.UserName = const_cast<LPWSTR>(u"alice");
    c.Comment = const_cast<LPWSTR>(u"note");
    c.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<WCHAR *>(kPassword.data()));
    // Size in bytes, two per WCHAR, with no terminator.
    c.CredentialBlobSize = static_cast<DWORD>(kPassword.size() * 2);
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&c, 0)) << GetLastError();

    PCREDENTIALW got = nullptr;
    // Target names match without case.
    ASSERT_TRUE(CredReadW(u"tarnwickcp_local_ALICE", CRED_TYPE_GENERIC, 0, &got)) << GetLastError();
    EXPECT_EQ(got->Type, (DWORD)CRED_TYPE_GENERIC);
    EXPECT_EQ(WString(got->TargetName), kTarget);
    EXPECT_EQ(WString(got->UserName), u"alice");
    EXPECT_EQ(WString(got->Comment), u"note");
    EXPECT_EQ(got->TargetAlias, nullptr);
    EXPECT_EQ(got->Persist, (DWORD)CRED_PERSIST_LOCAL_MACHINE);
    EXPECT_EQ(got->AttributeCount, 0u);
    // A nonzero high part shows the store stamped a write time.
    EXPECT_NE(got->LastWritten.dwHighDateTime, 0u);
    ASSERT_EQ(got->CredentialBlobSize, kPassword.size() * 2);
    EXPECT_EQ(WString(reinterpret_cast<WCHAR *>(got->CredentialBlob), kPassword.size()), kPassword);
    CredFree(got);

    // Another type under the same name is another credential.
    EXPECT_EQ(Read(kTarget, CRED_TYPE_DOMAIN_PASSWORD).error, (DWORD)ERROR_NOT_FOUND);
    // Writing the same type and name again replaces the credential rather than adding one.
    ASSERT_TRUE(Write(kTarget, u"second"));
    EXPECT_EQ(Read(kTarget).secret, u"second");
    // An empty blob reads back as an empty secret.
    ASSERT_TRUE(Write(kTarget, u""));
    ReadResult empty = Read(kTarget);
    EXPECT_EQ(empty.error, 0u);
    EXPECT_EQ(empty.secret, u"");

    ASSERT_TRUE(CredDeleteW(kTarget.c_str(), CRED_TYPE_GENERIC, 0)) << GetLastError();
    EXPECT_EQ(Read(kTarget).error, (DWORD)ERROR_NOT_FOUND);
    EXPECT_FALSE(CredDeleteW(kTarget.c_str(), CRED_TYPE_GENERIC, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
}

TEST_F(Creds, PreserveBlobKeepsSecretAndNeedsCredential) {
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<LPWSTR>(kTarget.c_str());
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    c.UserName = const_cast<LPWSTR>(u"renamed");
    // With CRED_PRESERVE_CREDENTIAL_BLOB the credential must already exist, since there is no old
    // blob to keep.
    EXPECT_FALSE(CredWriteW(&c, CRED_PRESERVE_CREDENTIAL_BLOB));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
    ASSERT_TRUE(Write(kTarget, kPassword));
    // Only the user name changes; the earlier secret stays, as the read below checks.
    ASSERT_TRUE(CredWriteW(&c, CRED_PRESERVE_CREDENTIAL_BLOB)) << GetLastError();
    PCREDENTIALW got = nullptr;
    ASSERT_TRUE(CredReadW(kTarget.c_str(), CRED_TYPE_GENERIC, 0, &got));
    EXPECT_EQ(WString(got->UserName), u"renamed");
    EXPECT_EQ(WString(reinterpret_cast<WCHAR *>(got->CredentialBlob), got->CredentialBlobSize / 2), kPassword);
    CredFree(got);
}

TEST_F(Creds, WriteRefusesBadCredentials) {
    // Static, so the oversized buffer is zero-filled and not on the stack.
    static BYTE big[CRED_MAX_CREDENTIAL_BLOB_SIZE + 1];
    WString long_comment(CRED_MAX_STRING_LENGTH + 1, u'c');
    struct Case {
        const char *what;
        // A plain function pointer works because every lambda below is captureless. The long
        // comment reaches its case through the second parameter instead of a capture.
        void (*edit)(CREDENTIALW &, const WString &);
        DWORD flags, error;
    } cases[] = {
        {"type 0", [](CREDENTIALW &c, const WString &) { c.Type = 0; }, 0, ERROR_INVALID_PARAMETER},
        {"type max", [](CREDENTIALW &c, const WString &) { c.Type = CRED_TYPE_MAXIMUM; }, 0, ERROR_INVALID_PARAMETER},
        {"no target", [](CREDENTIALW &c, const WString &) { c.TargetName = nullptr; }, 0, ERROR_INVALID_PARAMETER},
        {"empty target", [](CREDENTIALW &c, const WString &) { c.TargetName = const_cast<LPWSTR>(u""); }, 0,
         ERROR_INVALID_PARAMETER},
        {"persist none", [](CREDENTIALW &c, const WString &) { c.Persist = CRED_PERSIST_NONE; }, 0,
         ERROR_INVALID_PARAMETER},
        {"blob too big",
         [](CREDENTIALW &c, const WString &) {
             c.CredentialBlob = big;
             c.CredentialBlobSize = sizeof big;
         },
         0, ERROR_INVALID_PARAMETER},
        {"blob size without blob", [](CREDENTIALW &c, const WString &) { c.CredentialBlobSize = 4; }, 0,
         ERROR_INVALID_PARAMETER},
        {"long comment", [](CREDENTIALW &c, const WString &s) { c.Comment = const_cast<LPWSTR>(s.c_str()); }, 0,
         ERROR_INVALID_PARAMETER},
        {"domain type without user", [](CREDENTIALW &c, const WString &) { c.Type = CRED_TYPE_DOMAIN_PASSWORD; }, 0,
         ERROR_BAD_USERNAME},
        {"write flags", [](CREDENTIALW &, const WString &) {}, 0x10, ERROR_INVALID_FLAGS},
    };
    // Each case starts from a valid generic credential and changes one thing, so the error names
    // that one fault.
    for (const Case &k : cases) {
        CREDENTIALW c{};
        c.Type = CRED_TYPE_GENERIC;
        c.TargetName = const_cast<LPWSTR>(kTarget.c_str());
        c.Persist = CRED_PERSIST_LOCAL_MACHINE;
        k.edit(c, long_comment);
        EXPECT_FALSE(CredWriteW(&c, k.flags)) << k.what;
        EXPECT_EQ(GetLastError(), k.error) << k.what;
    }
    EXPECT_FALSE(CredWriteW(nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // A blob of exactly the maximum size is fine.
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<LPWSTR>(kTarget.c_str());
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    c.CredentialBlob = big;
    c.CredentialBlobSize = CRED_MAX_CREDENTIAL_BLOB_SIZE;
    // The limit is inclusive: CRED_MAX_CREDENTIAL_BLOB_SIZE bytes are accepted, one more is
    // refused above.
    EXPECT_TRUE(CredWriteW(&c, 0)) << GetLastError();
    EXPECT_EQ(Read(kTarget).error, 0u);
}

TEST_F(Creds, SecretIsNeverStoredInTheClear) {
    ASSERT_TRUE(Write(kTarget, kPassword));
    // A second credential with the same secret puts more copies of it through the database and its
    // write-ahead log.
    ASSERT_TRUE(Write(u"second", kPassword));
    std::string wide(reinterpret_cast<const char *>(kPassword.data()), kPassword.size() * 2);
    // Each WCHAR is narrowed to one byte, which for this ASCII password is its plain single-byte
    // text.
    std::string narrow(kPassword.begin(), kPassword.end());
    for (const char *file : {"credentials.db", "credentials.db-wal"}) {
        std::string bytes = FileBytes(host(file));
        EXPECT_EQ(bytes.find(wide), std::string::npos) << file;
        EXPECT_EQ(bytes.find(narrow), std::string::npos) << file;
    }
    EXPECT_EQ(Read(kTarget).secret, kPassword);
}

TEST_F(Creds, EnumerateByPrefix) {
    ASSERT_TRUE(Write(u"TarnwickCP_Local_alice", u"a"));
    ASSERT_TRUE(Write(u"TarnwickCP_Local_bob", u"b"));
    ASSERT_TRUE(Write(u"Other", u"o"));
    struct Case {
        const WCHAR *filter;
        DWORD count;
    } cases[] = {{nullptr, 3}, {u"tarnwickcp_local_*", 2}, {u"Other", 1}, {u"Oth", 0}, {u"Nothing*", 0}};
    for (const Case &k : cases) {
        // Preset to 99 so a count left unwritten would fail the check below.
        DWORD n = 99;
        PCREDENTIALW *list = nullptr;
        BOOL ok = CredEnumerateW(k.filter, 0, &n, &list);
        if (!k.count) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_TRUE(ok) << GetLastError();
        ASSERT_EQ(n, k.count);
        // Every secret written above is one character, so 2 bytes.
        for (DWORD i = 0; i < n; ++i) EXPECT_EQ(list[i]->CredentialBlobSize, 2u);
        CredFree(list);
    }
}

// Another account's process does not see alice's credential nor open her protected text; alice's own process does.
TEST_F(Creds, OtherAccountCannotReadOrUnprotect) {
    ASSERT_TRUE(Write(kTarget, kPassword));
    DWORD cch = 0;
    WString pw = kPassword;
    // First call only learns the needed length in cch, which counts the terminator; the input
    // length includes its terminator too.
    CredProtectW(TRUE, pw.data(), static_cast<DWORD>(pw.size() + 1), nullptr, &cch, nullptr);
    WString sealed(cch, u'\0');
    ASSERT_TRUE(CredProtectW(TRUE, pw.data(), static_cast<DWORD>(pw.size() + 1), sealed.data(), &cch, nullptr));
    // Drops the terminator counted in cch.
    sealed.resize(cch - 1);
    std::map<std::string, std::string> env{{"TW_CHILD_ROLE", "cred-reader"},
                                           {"TW_CRED_PROTECTED", std::string(sealed.begin(), sealed.end())}};
    env["PAL_ACCOUNT"] = "bob";
    auto bob = tw::testing::RunChild(tw::testing::SelfAsChild("CredChild.ReadAndUnprotect"), env);
    EXPECT_EQ(bob.exit_code, 0) << bob.err;
    // Bob's child must report nonzero errors for both the read and the unprotect, and no match.
    EXPECT_NE(bob.out.find("read=1168 unprotect=775"), std::string::npos) << bob.out;
    env["PAL_ACCOUNT"] = "alice";
    auto alice = tw::testing::RunChild(tw::testing::SelfAsChild("CredChild.ReadAndUnprotect"), env);
    EXPECT_EQ(alice.exit_code, 0) << alice.err;
    // Alice's child must read and open the secret with no error, and both must equal the password.
    EXPECT_NE(alice.out.find("read=0 unprotect=0 same=1"), std::string::npos) << alice.out;
}

TEST(CredChild, ReadAndUnprotect) {
    TW_CHILD_ROLE_ONLY("cred-reader");
    ReadResult r = Read(kTarget);
    std::string text = getenv("TW_CRED_PROTECTED");
    WString sealed(text.begin(), text.end());
    WCHAR out[256];
    DWORD cch = 256;
    DWORD unprotect = CredUnprotectW(TRUE, sealed.data(), static_cast<DWORD>(sealed.size() + 1), out, &cch)
                          ? 0
                          : GetLastError();
    // same is 1 only if both the stored secret and the unprotected text equal the password.
    bool same = !r.error && r.secret == kPassword && !unprotect && WString(out) == kPassword;
    // The parent searches the child's output for this line.
    printf("read=%u unprotect=%u same=%d\n", r.error, unprotect, same ? 1 : 0);
}

TEST_F(Creds, ProtectTwoCallProtocolAndRoundTrip) {
    WString pw = kPassword;
    DWORD cch = 0;
    CRED_PROTECTION_TYPE type = CredTrustedProtection;
    // A null buffer fails with ERROR_INSUFFICIENT_BUFFER and sets cch to the length needed. The
    // type passed in is overwritten on success.
    EXPECT_FALSE(CredProtectW(FALSE, pw.data(), static_cast<DWORD>(pw.size() + 1), nullptr, &cch, &type));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(cch, 3u);
    WString sealed(cch, u'\0');
    // One WCHAR short must also fail, and report the full length back.
    DWORD small = cch - 1;
    EXPECT_FALSE(CredProtectW(FALSE, pw.data(), static_cast<DWORD>(pw.size() + 1), sealed.data(), &small, &type));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small, cch);
    ASSERT_TRUE(CredProtectW(FALSE, pw.data(), static_cast<DWORD>(pw.size() + 1), sealed.data(), &cch, &type));
    // The output type is CredUserProtection whatever value was passed in.
    EXPECT_EQ(type, CredUserProtection);
    ASSERT_EQ(sealed.size(), cch);
    EXPECT_EQ(sealed.back(), u'\0');
    sealed.pop_back();
    // Protected text starts with "@@D", and the password appears nowhere in it.
    EXPECT_EQ(sealed.compare(0, 3, u"@@D"), 0);
    EXPECT_EQ(sealed.find(kPassword), WString::npos);

    CRED_PROTECTION_TYPE is = CredTrustedProtection;
    ASSERT_TRUE(CredIsProtectedW(sealed.data(), &is));
    EXPECT_EQ(is, CredUserProtection);
    // Neither ordinary text nor a bare "@@D" prefix counts as protected; the rest must be valid
    // protected text too.
    for (const WCHAR *plain : {u"password", u"@@Dnot-a-blob", u""}) {
        WString p = plain;
        ASSERT_TRUE(CredIsProtectedW(p.data(), &is));
        EXPECT_EQ(is, CredUnprotected);
    }

    DWORD need = 0;
    EXPECT_FALSE(CredUnprotectW(FALSE, sealed.data(), static_cast<DWORD>(sealed.size() + 1), nullptr, &need));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The needed length is the password's characters plus one for the terminator.
    EXPECT_EQ(need, kPassword.size() + 1);
    WString back(need, u'\0');
    ASSERT_TRUE(CredUnprotectW(FALSE, sealed.data(), static_cast<DWORD>(sealed.size() + 1), back.data(), &need));
    EXPECT_EQ(WString(back.c_str()), kPassword);

    // Text that is not protected comes back unchanged; damaged protected text does not open.
    WString plain = u"just text";
    WCHAR out[64];
    DWORD n = 64;
    // The length passed here excludes the terminator, and unprotected text is still copied out
    // unchanged.
    ASSERT_TRUE(CredUnprotectW(FALSE, plain.data(), static_cast<DWORD>(plain.size()), out, &n));
    EXPECT_EQ(WString(out), plain);
    WString damaged = sealed;
    // The middle character becomes 'A', or 'B' if it already was 'A', so it always differs.
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == u'A' ? u'B' : u'A';
    n = 64;
    EXPECT_FALSE(CredUnprotectW(FALSE, damaged.data(), static_cast<DWORD>(damaged.size()), out, &n));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_CAPABLE);

    // A null input with a nonzero length is refused.
    EXPECT_FALSE(CredProtectW(FALSE, nullptr, 4, nullptr, &cch, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// ---- packing ----

struct Unpacked {
    DWORD error = 0;
    WString user, domain, password;
};

// Unpack makes a size call with null buffers, then a second call with buffers of the reported
// sizes. When with_domain is false, no domain buffer is given and the user comes back combined
// with its domain.
Unpacked Unpack(DWORD flags, std::vector<BYTE> buf, bool with_domain = true) {
    Unpacked r;
    DWORD cu = 0, cd = 0, cp = 0;
    if (CredUnPackAuthenticationBufferW(flags, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &cu, nullptr,
                                        with_domain ? &cd : nullptr, nullptr, &cp)) {
        // A sentinel no real error uses, to mark a sizing call that wrongly succeeded.
        r.error = 0xFFFFFFFF;  // the size call must not succeed
        return r;
    }
    r.error = GetLastError();
    if (r.error != ERROR_INSUFFICIENT_BUFFER) return r;
    // The domain gets one extra WCHAR so its buffer is never empty and an empty domain still reads
    // back as "".
    std::vector<WCHAR> u(cu), d(cd + 1), p(cp);
    if (!CredUnPackAuthenticationBufferW(flags, buf.data(), static_cast<DWORD>(buf.size()), u.data(), &cu,
                                         with_domain ? d.data() : nullptr, with_domain ? &cd : nullptr, p.data(),
                                         &cp)) {
        r.error = GetLastError();
        return r;
    }
    r.error = 0;
    r.user = u.data();
    r.domain = with_domain ? d.data() : u"";
    r.password = p.data();
    return r;
}

// Pack makes three calls and checks that a null buffer, and then a buffer one byte short, each
// fail and report the exact size. The last call must succeed and use that size exactly.
std::vector<BYTE> Pack(DWORD flags, const WString &user, const WString &password) {
    WString u = user, p = password;
    DWORD cb = 0;
    EXPECT_FALSE(CredPackAuthenticationBufferW(flags, u.data(), p.data(), nullptr, &cb));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buf(cb);
    DWORD small = cb - 1;
    EXPECT_FALSE(CredPackAuthenticationBufferW(flags, u.data(), p.data(), buf.data(), &small));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small, cb);
    EXPECT_TRUE(CredPackAuthenticationBufferW(flags, u.data(), p.data(), buf.data(), &cb)) << GetLastError();
    EXPECT_EQ(cb, buf.size());
    return buf;
}

// Reads n bytes at offset at, least significant first. The bytes 06 00 give 6.
uint64_t Le(const std::vector<BYTE> &b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(b[at + i]) << (8 * i);
    return v;
}

TEST_F(Creds, PackLaysOutKerbInteractiveLogon) {
    std::vector<BYTE> b = Pack(0, u"abc\\defg", u"hijkl");
    // The 64-bit KERB_INTERACTIVE_LOGON is 56 bytes: a 4-byte message type padded to 8, then three
    // 16-byte strings at 8, 24 and 40. After it come domain "abc" (6 bytes), user "defg" (8) and
    // password "hijkl" (10), so 80 bytes.
    ASSERT_EQ(b.size(), 56u + 6 + 8 + 10);
    EXPECT_EQ(Le(b, 0, 4), (uint64_t)KerbInteractiveLogon);
    struct Field {
        size_t at;
        uint64_t len, off;
    } fields[] = {{8, 6, 56}, {24, 8, 62}, {40, 10, 70}};
    for (const Field &f : fields) {
        EXPECT_EQ(Le(b, f.at, 2), f.len) << f.at;
        EXPECT_EQ(Le(b, f.at + 2, 2), f.len) << f.at;
        EXPECT_EQ(Le(b, f.at + 8, 8), f.off) << f.at;
    }
    // The three strings are packed back to back with no terminators, and the backslash is dropped.
    EXPECT_EQ(WString(reinterpret_cast<const WCHAR *>(b.data() + 56), 12), u"abcdefghijkl");
    // The 32-bit form of a 32-bit caller.
    std::vector<BYTE> w = Pack(CRED_PACK_WOW_BUFFER, u"abc\\defg", u"hijkl");
    // In the 32-bit form each string is 8 bytes, so the header is 4+3×8=28. Domain length is at 4
    // and its offset at 8. Password offset is at 24, just past the domain and user, 28+14.
    ASSERT_EQ(w.size(), 28u + 24);
    EXPECT_EQ(Le(w, 4, 2), 6u);
    EXPECT_EQ(Le(w, 8, 4), 28u);
    EXPECT_EQ(Le(w, 24, 4), 28u + 14);
}

TEST_F(Creds, PackUnpackRoundTrips) {
    struct Case {
        DWORD flags;
        const WCHAR *user, *password;
        const WCHAR *want_user, *want_domain, *want_combined;
    } cases[] = {
        {0, u"CORP\\alice", u"pw1", u"alice", u"CORP", u"CORP\\alice"},
        {0, u"alice@corp.example.com", u"pw2", u"alice@corp.example.com", u"", u"alice@corp.example.com"},
        {0, u"alice", u"", u"alice", u"", u"alice"},
        {CRED_PACK_WOW_BUFFER, u".\\alice", u"pw3", u"alice", u".", u".\\alice"},
        {CRED_PACK_GENERIC_CREDENTIALS, u"CORP\\alice", u"pw4", u"CORP\\alice", u"", u"CORP\\alice"},
    };
    for (const Case &k : cases) {
        std::vector<BYTE> b = Pack(k.flags, k.user, k.password);
        // Only the WOW and generic flags are needed to unpack. CRED_PACK_PROTECTED_CREDENTIALS is
        // never set in these cases.
        DWORD unpack_flags = k.flags & CRED_PACK_WOW_BUFFER;
        if (k.flags & CRED_PACK_GENERIC_CREDENTIALS) unpack_flags |= CRED_PACK_GENERIC_CREDENTIALS;
        Unpacked split = Unpack(unpack_flags, b);
        // The first three characters of the user, narrowed, label the failing case.
        ASSERT_EQ(split.error, 0u) << std::string(k.user, k.user + 3);
        EXPECT_EQ(split.user, k.want_user);
        EXPECT_EQ(split.domain, k.want_domain);
        EXPECT_EQ(split.password, k.password);
        Unpacked whole = Unpack(unpack_flags, b, false);
        ASSERT_EQ(whole.error, 0u);
        EXPECT_EQ(whole.user, k.want_combined);
    }
}

TEST_F(Creds, ProtectedPackKeepsPasswordSealed) {
    std::vector<BYTE> b = Pack(CRED_PACK_PROTECTED_CREDENTIALS, u"CORP\\alice", kPassword);
    std::string wide(reinterpret_cast<const char *>(kPassword.data()), kPassword.size() * 2);
    EXPECT_EQ(std::string(b.begin(), b.end()).find(wide), std::string::npos);
    // Without CRED_PACK_PROTECTED_CREDENTIALS, unpacking returns the password still sealed.
    Unpacked sealed = Unpack(0, b);
    ASSERT_EQ(sealed.error, 0u);
    EXPECT_EQ(sealed.password.compare(0, 3, u"@@D"), 0);
    Unpacked opened = Unpack(CRED_PACK_PROTECTED_CREDENTIALS, b);
    ASSERT_EQ(opened.error, 0u);
    EXPECT_EQ(opened.password, kPassword);
    // Protected text handed in is not protected twice.
    std::vector<BYTE> again = Pack(CRED_PACK_PROTECTED_CREDENTIALS, u"CORP\\alice", sealed.password);
    // Packing already-protected text stores it as it is, so one unprotect gives the plain
    // password.
    EXPECT_EQ(Unpack(CRED_PACK_PROTECTED_CREDENTIALS, again).password, kPassword);
}

TEST_F(Creds, UnpackRefusesMalformedRecords) {
    // Offsets used below: the domain length is at 8 and its offset at 16; the user's maximum
    // length is at 26; the password's length is at 40 and 42, and its offset at 48.
    const std::vector<BYTE> good = Pack(0, u"abc\\defg", u"hijkl");  // 80 bytes, password at 70
    auto set = [](std::vector<BYTE> &b, size_t at, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) b[at + i] = BYTE(v >> (8 * i));
    };
    struct Case {
        const char *what;
        std::function<void(std::vector<BYTE> &)> edit;
        DWORD error;
    } cases[] = {
        {"truncated past the password", [](std::vector<BYTE> &b) { b.pop_back(); }, ERROR_INVALID_PARAMETER},
        {"shorter than the header", [](std::vector<BYTE> &b) { b.resize(40); }, ERROR_INVALID_PARAMETER},
        {"three bytes", [](std::vector<BYTE> &b) { b.resize(3); }, ERROR_INVALID_PARAMETER},
        {"offset at the end", [&](std::vector<BYTE> &b) { set(b, 48, 80, 8); }, ERROR_INVALID_PARAMETER},
        {"offset far past the end", [&](std::vector<BYTE> &b) { set(b, 48, 0x10000, 8); },
         ERROR_INVALID_PARAMETER},
        {"offset plus length wraps", [&](std::vector<BYTE> &b) { set(b, 48, ~uint64_t(0) - 3, 8); },
         ERROR_INVALID_PARAMETER},
        {"length past the end",
         [&](std::vector<BYTE> &b) {
             set(b, 40, 0xFFFE, 2);
             set(b, 42, 0xFFFE, 2);
         },
         ERROR_INVALID_PARAMETER},
        {"length over maximum", [&](std::vector<BYTE> &b) { set(b, 26, 2, 2); }, ERROR_INVALID_PARAMETER},
        {"odd length", [&](std::vector<BYTE> &b) { set(b, 8, 5, 2); }, ERROR_INVALID_PARAMETER},
        {"offset inside the header", [&](std::vector<BYTE> &b) { set(b, 16, 8, 8); }, ERROR_INVALID_PARAMETER},
        {"unknown message type", [&](std::vector<BYTE> &b) { set(b, 0, 99, 4); }, ERROR_INVALID_PARAMETER},
        {"certificate logon", [&](std::vector<BYTE> &b) { set(b, 0, KerbCertificateLogon, 4); },
         ERROR_NOT_SUPPORTED},
    };
    for (const Case &k : cases) {
        std::vector<BYTE> b = good;
        k.edit(b);
        b.shrink_to_fit();  // the exact size, so a read past it is caught
        EXPECT_EQ(Unpack(0, b).error, k.error) << k.what;
    }
    // As a 32-bit record the same bytes are read with the 32-bit layout; a 56-byte header is not one.
    std::vector<BYTE> w = Pack(CRED_PACK_WOW_BUFFER, u"abc\\defg", u"hijkl");
    // 27 bytes is one short of the 28-byte 32-bit header.
    w.resize(27);
    EXPECT_EQ(Unpack(CRED_PACK_WOW_BUFFER, w).error, (DWORD)ERROR_INVALID_PARAMETER);
}

}  // namespace
