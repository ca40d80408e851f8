// Logon packing: both packed blocks compared byte by byte with a layout built here from the documented Windows x64
// offsets, the message type per usage scenario, the bounds of the in-place unpack, password protection through
// the machine's Credential Manager, the Negotiate package and the descriptor copies.
#include <windows.h>
#include <wincred.h>
#include <ntsecapi.h>
#include <credentialprovider.h>
#include <heapapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logon_packing.h"
#include "machine_fixture.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian writers for 16-, 32- and 64-bit values at a byte offset, matching x64 memory
// order.
void Put16(Bytes &b, size_t at, uint16_t v) {
    for (int i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(Bytes &b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// UTF-16LE bytes of a text, without terminator.
Bytes Utf16(const WString &s) {
    // Each UTF-16 unit is written low byte first, so a surrogate pair takes four bytes.
    Bytes b;
    for (WCHAR c : s) {
        b.push_back(static_cast<uint8_t>(c & 0xFF));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// The expected block: header of headerSize bytes with the three counted strings at 8, 24 and 40 (length, the
// same maximum, offset at +8), then the texts back to back, then the extra bytes.
Bytes ExpectedBlock(size_t headerSize, uint32_t messageType, const WString &a, const WString &b, const WString &c,
                    const Bytes &extra = {}) {
    // The header is zero-filled first, so fields it does not set stay zero.
    Bytes out(headerSize, 0);
    Put32(out, 0, messageType);
    // The first text starts right after the header, and each later text follows the previous one
    // with no terminator or gap.
    size_t offset = headerSize;
    // The first counted string sits at byte 8, after the 4-byte message type and 4 bytes of
    // padding.
    size_t field = 8;
    for (const WString *s : {&a, &b, &c}) {
        Bytes text = Utf16(*s);
        Put16(out, field, static_cast<uint16_t>(text.size()));
        // Length and MaximumLength are both the byte size of the text without a terminator.
        Put16(out, field + 2, static_cast<uint16_t>(text.size()));
        // The Buffer field, 8 bytes into each counted string, holds the text's offset from the
        // start of the block instead of a pointer.
        Put64(out, field + 8, offset);
        out.insert(out.end(), text.begin(), text.end());
        offset += text.size();
        // Each counted string takes 16 bytes on x64: two 2-byte lengths, 4 bytes of padding and an
        // 8-byte pointer.
        field += 16;
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Padding is not part of the contract: blank it in both before comparing.
Bytes WithoutPadding(Bytes b) {
    // Byte 4 is padding after the message type, and 12, 28 and 44 are padding in each of the three
    // counted strings.
    for (size_t at : {4, 12, 28, 44})
        for (size_t i = 0; i < 4; ++i) b[at + i] = 0;
    return b;
}

struct Texts {
    WString domain, user, secret;
};
// Rows cover short texts, an empty secret, an empty domain with a surrogate pair, and long texts
// whose sizes need more than one byte.
const Texts kTexts[] = {
    {W("abc"), W("user"), W("passw")},                      // 88 bytes, offsets 64, 70, 78
    {W("WS01"), W("jdoe"), W("")},                          // empty secret: at the end of the user
    {W(""), W("j\u00f6rg\U0001F600"), W("p\u00e4\u20ac")},  // surrogate pair: two units
    {W("CORP"), WString(300, W('u')), WString(200, W('p'))},
};

TEST(LogonPacking, InteractiveUnlockBlockMatchesTheX64Layout) {
    struct Scenario {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        HRESULT hr;
        uint32_t messageType;
    } scenarios[] = {
        {CPUS_LOGON, S_OK, 2},  {CPUS_UNLOCK_WORKSTATION, S_OK, 7},
        {CPUS_CREDUI, S_OK, 2}, {CPUS_CHANGE_PASSWORD, E_FAIL, 0},
        {CPUS_PLAP, E_FAIL, 0}, {CPUS_INVALID, E_FAIL, 0},
    };
    for (const Scenario &s : scenarios) {
        for (const Texts &t : kTexts) {
            SCOPED_TRACE(testing::Message() << "usage " << s.cpus << " user " << t.user.size());
            KERB_INTERACTIVE_UNLOCK_LOGON kiul;
            // The record is filled with 0xAB, so any write during a failed init shows up in the
            // comparison.
            memset(&kiul, 0xAB, sizeof kiul);
            const KERB_INTERACTIVE_UNLOCK_LOGON before = kiul;
            ASSERT_EQ(KerbInteractiveUnlockLogonInit(t.domain.c_str(), t.user.c_str(), t.secret.c_str(), s.cpus, &kiul),
                      s.hr);
            if (FAILED(s.hr)) {
                EXPECT_EQ(memcmp(&kiul, &before, sizeof kiul), 0);  // untouched
                continue;
            }
            EXPECT_EQ(kiul.Logon.Password.Buffer, t.secret.c_str());  // over the caller's text, not copied
            // Both outputs start as non-null junk, so a successful pack must overwrite them.
            BYTE *block = reinterpret_cast<BYTE *>(1);
            DWORD cb = 1;
            ASSERT_EQ(KerbInteractiveUnlockLogonPack(kiul, &block, &cb), S_OK);
            Bytes got(block, block + cb);
            Bytes want = ExpectedBlock(64, s.messageType, t.domain, t.user, t.secret);
            // The block is the 64-byte header plus two bytes per character of the three texts.
            EXPECT_EQ(cb, 64 + 2 * (t.domain.size() + t.user.size() + t.secret.size()));
            EXPECT_EQ(WithoutPadding(got), WithoutPadding(want));
            // The block is freed with CoTaskMemFree, the allocator the pack is expected to use.
            CoTaskMemFree(block);
        }
    }
}

TEST(LogonPacking, DocumentedExampleOffsets) {
    KERB_INTERACTIVE_UNLOCK_LOGON kiul;
    // Domain, user and password of 3, 4 and 5 characters give text offsets 64, 70 and 78, and 88
    // bytes in all.
    ASSERT_EQ(KerbInteractiveUnlockLogonInit(W("abc"), W("user"), W("passw"), CPUS_LOGON, &kiul), S_OK);
    BYTE *block = nullptr;
    DWORD cb = 0;
    ASSERT_EQ(KerbInteractiveUnlockLogonPack(kiul, &block, &cb), S_OK);
    EXPECT_EQ(cb, 88u);
    uint64_t offsets[3];
    // Each Buffer field is 8 bytes into its counted string, so the offsets lie at bytes 16, 32 and
    // 48.
    for (int i = 0; i < 3; ++i) memcpy(&offsets[i], block + 16 + 16 * i, 8);
    EXPECT_EQ(offsets[0], 64u);
    EXPECT_EQ(offsets[1], 70u);
    EXPECT_EQ(offsets[2], 78u);
    CoTaskMemFree(block);
}

// A CSP information block as the card code lays it out: 40-byte header (length word first), then names.
Bytes CspBlock(size_t nameBytes) {
    // 40 header bytes plus the name bytes. CspBlock(62) gives 102 bytes.
    Bytes b(40 + nameBytes);
    // Every byte after the length word gets a distinct filler, so a misplaced or partial copy
    // shows in the comparison.
    for (size_t i = 4; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    // The first word holds the whole block's length, which the pack checks against the size the
    // caller passes.
    Put32(b, 0, static_cast<uint32_t>(b.size()));
    return b;
}

TEST(LogonPacking, CertificateUnlockBlockMatchesTheX64Layout) {
    struct Scenario {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        uint32_t messageType;
    } scenarios[] = {{CPUS_UNLOCK_WORKSTATION, 15}, {CPUS_LOGON, 13}, {CPUS_CREDUI, 13}, {CPUS_CHANGE_PASSWORD, 13}};
    Bytes csp = CspBlock(62);
    for (const Scenario &s : scenarios) {
        for (const Texts &t : kTexts) {
            SCOPED_TRACE(testing::Message() << "usage " << s.cpus << " user " << t.user.size());
            KERB_CERTIFICATE_UNLOCK_LOGON kcul;
            ASSERT_EQ(TARNWICKUnlockLogonInit(t.domain.c_str(), t.user.c_str(), t.secret.c_str(), s.cpus, &kcul), S_OK);
            BYTE *block = nullptr;
            DWORD cb = 0;
            auto *info = reinterpret_cast<const KERB_SMARTCARD_CSP_INFO *>(csp.data());
            ASSERT_EQ(TARNWICKUnlockLogonPackEx(kcul, info, static_cast<DWORD>(csp.size()), &block, &cb), S_OK);
            Bytes got(block, block + cb);
            // The certificate header is 80 bytes. The CSP block is copied after the three texts.
            Bytes want = ExpectedBlock(80, s.messageType, t.domain, t.user, t.secret, csp);
            size_t secretEnd = 80 + 2 * (t.domain.size() + t.user.size() + t.secret.size());
            Put32(want, 56, 0);                                  // Flags
            Put32(want, 60, static_cast<uint32_t>(csp.size()));  // CspDataLength
            // The CSP data offset points just past the last text, where the copied block begins.
            Put64(want, 64, secretEnd);                          // CspData
            Put64(want, 72, 0);                                  // LogonId
            // The total size is the header plus the texts plus the whole CSP block.
            ASSERT_EQ(cb, secretEnd + csp.size());
            EXPECT_EQ(WithoutPadding(got), WithoutPadding(want));
            CoTaskMemFree(block);
        }
    }
}

TEST(LogonPacking, CertificatePackRefusesBadCspInformation) {
    KERB_CERTIFICATE_UNLOCK_LOGON kcul;
    ASSERT_EQ(TARNWICKUnlockLogonInit(W("CORP"), W("jdoe"), W("1234"), CPUS_LOGON, &kcul), S_OK);
    Bytes csp = CspBlock(8);
    // The struct view shares the vector's bytes, so Put32 on csp changes the length word the pack
    // reads.
    auto *info = reinterpret_cast<KERB_SMARTCARD_CSP_INFO *>(csp.data());
    struct Case {
        uint32_t lengthWord;
        DWORD callerSize;
    } cases[] = {
        {0, 48},                     // first word 0
        {49, 48},                    // claims more than the caller has
        {0xFFFFFFF0u, 0xFFFFFFF0u},  // 80 + strings + length wraps 32 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lengthWord);
        Put32(csp, 0, c.lengthWord);
        // Junk presets show that a refusal resets the outputs to null and 0.
        BYTE *block = reinterpret_cast<BYTE *>(1);
        DWORD cb = 1;
        EXPECT_EQ(TARNWICKUnlockLogonPackEx(kcul, info, c.callerSize, &block, &cb), E_INVALIDARG);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(cb, 0u);
    }
    BYTE *block = nullptr;
    DWORD cb = 0;
    const DWORD size = static_cast<DWORD>(csp.size());
    EXPECT_EQ(TARNWICKUnlockLogonPackEx(kcul, nullptr, size, &block, &cb), E_INVALIDARG);
    EXPECT_EQ(TARNWICKUnlockLogonPackEx(kcul, info, size, nullptr, &cb), E_INVALIDARG);
    EXPECT_EQ(TARNWICKUnlockLogonPackEx(kcul, info, size, &block, nullptr), E_INVALIDARG);
}

TEST(LogonPacking, CountedStringRules) {
    // 32767 characters are 65534 bytes, which still fit the 16-bit length. 32768 would be 65536
    // bytes and overflow it.
    WString longest(32767, W('a')), tooLong(32768, W('a'));
    KERB_INTERACTIVE_UNLOCK_LOGON kiul;
    KERB_CERTIFICATE_UNLOCK_LOGON kcul;
    struct Case {
        const WCHAR *domain, *user, *secret;
        HRESULT hr;
    } cases[] = {
        {nullptr, W("u"), W("p"), E_INVALIDARG},
        {W("d"), nullptr, W("p"), E_INVALIDARG},
        {W("d"), W("u"), nullptr, E_INVALIDARG},
        {W("d"), W("u"), tooLong.c_str(), HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW)},
        {W("d"), longest.c_str(), W("p"), S_OK},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KerbInteractiveUnlockLogonInit(c.domain, c.user, c.secret, CPUS_LOGON, &kiul), c.hr);
        EXPECT_EQ(TARNWICKUnlockLogonInit(c.domain, c.user, c.secret, CPUS_LOGON, &kcul), c.hr);
    }
    // ERROR_ARITHMETIC_OVERFLOW is 534 (0x216), wrapped in the Win32 facility.
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW)), 0x80070216u);

    UNICODE_STRING us{};
    EXPECT_EQ(InitUnicodeStringFromWide(nullptr, &us), E_INVALIDARG);
    EXPECT_EQ(InitUnicodeStringFromWide(tooLong.c_str(), &us), HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW));
    ASSERT_EQ(InitUnicodeStringFromWide(longest.c_str(), &us), S_OK);
    EXPECT_EQ(us.Length, 65534);
    EXPECT_EQ(us.MaximumLength, 65534);
    // The counted string points at the caller's text and is not a copy.
    EXPECT_EQ(us.Buffer, longest.c_str());
}

// ---- Unpacking a block handed in from outside ----

struct Packed {
    // The bytes own the block. record() views them as the packed struct for the in-place unpack.
    Bytes bytes;
    KERB_INTERACTIVE_UNLOCK_LOGON *record() { return reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(bytes.data()); }
};

Packed PackSample() {
    // The sample texts are WS01 (8 bytes at 64), kiosk (10 bytes at 72) and secret! (14 bytes at
    // 82), for 96 bytes in all.
    KERB_INTERACTIVE_UNLOCK_LOGON kiul;
    EXPECT_EQ(KerbInteractiveUnlockLogonInit(W("WS01"), W("kiosk"), W("secret!"), CPUS_LOGON, &kiul), S_OK);
    BYTE *block = nullptr;
    DWORD cb = 0;
    EXPECT_EQ(KerbInteractiveUnlockLogonPack(kiul, &block, &cb), S_OK);
    // The block is copied into the vector and freed at once, so tests can edit and size it freely.
    Packed p{Bytes(block, block + cb)};
    CoTaskMemFree(block);
    return p;
}

TEST(LogonPacking, UnpackInPlaceTurnsOffsetsIntoPointers) {
    Packed p = PackSample();
    ASSERT_TRUE(UnpackUnlockLogonInPlace(p.record(), static_cast<DWORD>(p.bytes.size())));
    const KERB_INTERACTIVE_LOGON &l = p.record()->Logon;
    // Lengths are in bytes, so halving them gives the character counts.
    EXPECT_EQ(WString(l.LogonDomainName.Buffer, l.LogonDomainName.Length / 2), W("WS01"));
    EXPECT_EQ(WString(l.UserName.Buffer, l.UserName.Length / 2), W("kiosk"));
    EXPECT_EQ(WString(l.Password.Buffer, l.Password.Length / 2), W("secret!"));

    // A zero offset with nothing in it becomes a null buffer.
    Packed q = PackSample();
    // The domain's offset and both of its lengths are set to zero. An empty string at offset zero
    // is accepted and gets a null buffer.
    Put64(q.bytes, 16, 0);
    Put16(q.bytes, 8, 0);
    Put16(q.bytes, 10, 0);
    ASSERT_TRUE(UnpackUnlockLogonInPlace(q.record(), static_cast<DWORD>(q.bytes.size())));
    EXPECT_EQ(q.record()->Logon.LogonDomainName.Buffer, nullptr);
}

TEST(LogonPacking, UnpackInPlaceLeavesBadBlocksUnchanged) {
    struct Case {
        const char *what;
        size_t at;  // field to overwrite, 0: none
        int width;  // 2 or 8 bytes
        uint64_t value;
        int shrinkBy;  // bytes the caller claims fewer than the block has
    } cases[] = {
        {"63 bytes", 0, 0, 0, -1},
        {"password past the end by one", 42, 2, 15, 0},
        {"block one byte short", 0, 0, 0, 1},
        {"offset wraps with its length", 48, 8, UINT64_MAX - 7, 0},
        {"offset past the end", 48, 8, 0x10000, 0},
        {"length above maximum", 40, 2, 16, 0},
        {"odd offset", 32, 8, 75, 0},
        {"odd length", 24, 2, 9, 0},
        {"characters at offset zero", 16, 8, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Packed p = PackSample();
        if (c.width == 2) Put16(p.bytes, c.at, static_cast<uint16_t>(c.value));
        if (c.width == 8) Put64(p.bytes, c.at, c.value);
        // A negative shrink stands for the 63-byte case, one byte short of the header. Otherwise
        // the claimed size is reduced from the real one.
        DWORD cb = c.shrinkBy < 0 ? 63 : static_cast<DWORD>(p.bytes.size() - c.shrinkBy);
        Bytes before = p.bytes;
        EXPECT_FALSE(UnpackUnlockLogonInPlace(p.record(), cb));
        // On any refusal the block must be byte for byte as before, so no field is converted
        // partway.
        EXPECT_EQ(p.bytes, before);
    }
    EXPECT_FALSE(UnpackUnlockLogonInPlace(nullptr, 64));
}

// ---- Against the machine: protection, the Negotiate package, WOW repacking ----

class LogonPackingMachine : public tw::testing::MachineTest {
protected:
    // Concatenates every log file on the machine. The error code makes a missing log directory
    // give empty text instead of throwing.
    std::string Log() const {
        std::string all;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs"), ec)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }
};

TEST_F(LogonPackingMachine, CertificatePackTracesItsOutcomeWithoutThePin) {
    // Names the log for this test. The last line resets the name so that later tests do not write
    // under it.
    SetLogName("PACKING");
    SetSettingValue("DebugMode", "1");
    SetSettingValue("LogDirectory", "C:\\Logs");
    KERB_CERTIFICATE_UNLOCK_LOGON kcul;
    ASSERT_EQ(TARNWICKUnlockLogonInit(W("CORP"), W("jdoe"), W("30571948"), CPUS_LOGON, &kcul), S_OK);
    Bytes csp = CspBlock(8);
    auto *info = reinterpret_cast<KERB_SMARTCARD_CSP_INFO *>(csp.data());
    BYTE *block = nullptr;
    DWORD cb = 0;
    const DWORD size = static_cast<DWORD>(csp.size());
    EXPECT_EQ(TARNWICKUnlockLogonPackEx(kcul, nullptr, size, &block, &cb), E_INVALIDARG);
    // A null input has its own message suffix, telling it apart from a bad length word.
    EXPECT_NE(Log().find("TARNWICKUnlockLogonPackEx failed: E_INVALIDARG (null input)"), std::string::npos);
    Put32(csp, 0, 0);
    EXPECT_EQ(TARNWICKUnlockLogonPackEx(kcul, info, size, &block, &cb), E_INVALIDARG);
    // The bad length word logs the bare failure line, so the search includes the CRLF that ends
    // it.
    EXPECT_NE(Log().find("TARNWICKUnlockLogonPackEx failed: E_INVALIDARG\r\n"), std::string::npos) << Log();
    Put32(csp, 0, static_cast<uint32_t>(csp.size()));
    ASSERT_EQ(TARNWICKUnlockLogonPackEx(kcul, info, size, &block, &cb), S_OK);
    std::string log = Log();
    EXPECT_NE(log.find("TARNWICKUnlockLogonPackEx CoTaskMemAlloc success"), std::string::npos);
    EXPECT_NE(log.find("TARNWICKUnlockLogonPackEx success"), std::string::npos);
    // The PIN must not appear in the log, even when the pack succeeds.
    EXPECT_EQ(log.find("30571948"), std::string::npos);
    CoTaskMemFree(block);
    SetLogName("");
}

WString Unprotect(PWSTR text) {
    DWORD cch = 0;
    // The first call with a null buffer only asks for the needed character count. The input count
    // includes the terminator.
    CredUnprotectW(FALSE, text, static_cast<DWORD>(wcslen(text) + 1), nullptr, &cch);
    // One more character than reported, so the output is terminated even if the count leaves the
    // terminator out.
    std::vector<WCHAR> out(cch + 1);
    EXPECT_TRUE(CredUnprotectW(FALSE, text, static_cast<DWORD>(wcslen(text) + 1), out.data(), &cch));
    return out.data();
}

TEST_F(LogonPackingMachine, PasswordIsProtectedUnlessItAlreadyIsOrForCredUi) {
    // The output starts as junk, so success must replace it with a real allocation.
    PWSTR out = reinterpret_cast<PWSTR>(1);
    ASSERT_EQ(ProtectIfNecessaryAndCopyPassword(W("Passw0rd!"), CPUS_LOGON, &out), S_OK);
    CRED_PROTECTION_TYPE type = CredUnprotected;
    ASSERT_TRUE(CredIsProtectedW(out, &type));
    EXPECT_NE(type, CredUnprotected);
    EXPECT_EQ(Unprotect(out), W("Passw0rd!"));

    // Already protected: copied as it is.
    PWSTR again = nullptr;
    ASSERT_EQ(ProtectIfNecessaryAndCopyPassword(out, CPUS_UNLOCK_WORKSTATION, &again), S_OK);
    // A protected input is still copied into a new allocation, never handed back as it is.
    EXPECT_NE(again, out);
    EXPECT_EQ(WString(again), WString(out));
    CoTaskMemFree(again);
    CoTaskMemFree(out);

    struct Case {
        const WCHAR *in;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        WString out;
    } plain[] = {
        {W("Passw0rd!"), CPUS_CREDUI, W("Passw0rd!")}, {nullptr, CPUS_LOGON, W("")}, {W(""), CPUS_LOGON, W("")}};
    for (const Case &c : plain) {
        PWSTR copy = nullptr;
        ASSERT_EQ(ProtectIfNecessaryAndCopyPassword(c.in, c.cpus, &copy), S_OK);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(WString(copy), c.out);
        CoTaskMemFree(copy);
    }
    EXPECT_EQ(ProtectIfNecessaryAndCopyPassword(W("x"), CPUS_LOGON, nullptr), E_INVALIDARG);
}

TEST_F(LogonPackingMachine, ProtectedPasswordPacksIntoABlockTheLsaReads) {
    PWSTR protectedPw = nullptr;
    ASSERT_EQ(ProtectIfNecessaryAndCopyPassword(W("S3cret!"), CPUS_UNLOCK_WORKSTATION, &protectedPw), S_OK);
    KERB_INTERACTIVE_UNLOCK_LOGON kiul;
    ASSERT_EQ(KerbInteractiveUnlockLogonInit(W("WS01"), W("kiosk"), protectedPw, CPUS_UNLOCK_WORKSTATION, &kiul), S_OK);
    BYTE *block = nullptr;
    DWORD cb = 0;
    ASSERT_EQ(KerbInteractiveUnlockLogonPack(kiul, &block, &cb), S_OK);
    WCHAR user[64], domain[64], password[64];
    DWORD cchUser = 64, cchDomain = 64, cchPassword = 64;
    // CRED_PACK_PROTECTED_CREDENTIALS lets the unpack remove the protection, so the plain password
    // coming back shows that the block holds a protected text the system can read.
    ASSERT_TRUE(CredUnPackAuthenticationBufferW(CRED_PACK_PROTECTED_CREDENTIALS, block, cb, user, &cchUser, domain,
                                                &cchDomain, password, &cchPassword))
        << GetLastError();
    EXPECT_EQ(WString(user), W("kiosk"));
    EXPECT_EQ(WString(domain), W("WS01"));
    EXPECT_EQ(WString(password), W("S3cret!"));
    CoTaskMemFree(block);
    CoTaskMemFree(protectedPw);
}

TEST_F(LogonPackingMachine, NegotiatePackageIdIsTheLsas) {
    HANDLE lsa = nullptr;
    ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
    char name[] = "Negotiate";
    // Length 9 counts the characters of the name. MaximumLength 10 also counts the terminator.
    LSA_STRING s{9, 10, name};
    ULONG expected = 0;
    ASSERT_EQ(LsaLookupAuthenticationPackage(lsa, &s, &expected), STATUS_SUCCESS);
    LsaDeregisterLogonProcess(lsa);

    // A sentinel id, so the call must write the package id for the check to pass.
    ULONG id = 0xFFFFFFFF;
    ASSERT_EQ(RetrieveNegotiateAuthPackage(&id), S_OK);
    EXPECT_EQ(id, expected);
}

TEST_F(LogonPackingMachine, WowBufferIsRepackedNatively) {
    DWORD cbWow = 0;
    WCHAR user[] = W("WS01\\kiosk"), pw[] = W("S3cret!");
    // The first call with a null buffer only reports the size a WOW buffer needs.
    CredPackAuthenticationBufferW(CRED_PACK_WOW_BUFFER, user, pw, nullptr, &cbWow);
    Bytes wow(cbWow);
    ASSERT_TRUE(CredPackAuthenticationBufferW(CRED_PACK_WOW_BUFFER, user, pw, wow.data(), &cbWow));

    BYTE *repacked = reinterpret_cast<BYTE *>(1);
    DWORD cb = 1;
    ASSERT_EQ(RepackWowLogonBuffer(wow.data(), cbWow, &repacked, &cb), S_OK);
    WCHAR outUser[64], outDomain[64], outPw[64];
    DWORD cchUser = 64, cchDomain = 64, cchPw = 64;
    // Flags 0 unpack as native, which works only if the repack produced a native layout.
    ASSERT_TRUE(
        CredUnPackAuthenticationBufferW(0, repacked, cb, outUser, &cchUser, outDomain, &cchDomain, outPw, &cchPw));
    EXPECT_EQ(WString(outUser), W("kiosk"));
    EXPECT_EQ(WString(outDomain), W("WS01"));
    EXPECT_EQ(WString(outPw), W("S3cret!"));
    // The repacked buffer is freed with LocalFree, unlike the CoTaskMemFree blocks above.
    LocalFree(repacked);

    // Not a packed buffer: nothing handed out.
    Bytes junk(20, 0xEE);
    repacked = reinterpret_cast<BYTE *>(1);
    // A buffer that cannot be unpacked gives E_OUTOFMEMORY, and both outputs are reset.
    EXPECT_EQ(RepackWowLogonBuffer(junk.data(), static_cast<DWORD>(junk.size()), &repacked, &cb), E_OUTOFMEMORY);
    EXPECT_EQ(repacked, nullptr);
    EXPECT_EQ(cb, 0u);
}

TEST(LogonPacking, DomainUserIsFormattedOnTheProcessHeap) {
    struct Case {
        const WCHAR *domain, *user;
        WString out;
    } cases[] = {{W("CORP"), W("jdoe"), W("CORP\\jdoe")},
                 {W(""), W(""), W("\\")},
                 {W("WS01"), W("\u00e9l\u00e8ve"), W("WS01\\\u00e9l\u00e8ve")}};
    for (const Case &c : cases) {
        PWSTR text = nullptr;
        ASSERT_EQ(FormatDomainUser(c.domain, c.user, &text), S_OK);
        EXPECT_EQ(WString(text), c.out);
        // The allocation is exactly the characters plus the terminator, two bytes each.
        // "CORP\jdoe" takes 20 bytes.
        EXPECT_EQ(HeapSize(GetProcessHeap(), 0, text), (c.out.size() + 1) * sizeof(WCHAR));  // exactly fits
        EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, text));
    }
    PWSTR text = reinterpret_cast<PWSTR>(1);
    EXPECT_EQ(FormatDomainUser(nullptr, W("u"), &text), E_INVALIDARG);
    // On refusal the output is reset to null, not left as the junk preset.
    EXPECT_EQ(text, nullptr);
}

// ---- Field descriptors ----

TEST(LogonPacking, FieldDescriptorCopiesOwnTheirLabel) {
    WCHAR label[] = W("Password");
    const GUID type = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR src = {4, CPFT_PASSWORD_TEXT, label, type};
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *dup = nullptr;
    // The duplicate allocates the struct and the label separately. Both are freed with
    // CoTaskMemFree below.
    ASSERT_EQ(DuplicateFieldDescriptor(src, &dup), S_OK);
    EXPECT_EQ(dup->dwFieldID, 4u);
    EXPECT_EQ(dup->cpft, CPFT_PASSWORD_TEXT);
    EXPECT_TRUE(dup->guidFieldType == type);
    ASSERT_NE(dup->pszLabel, label);
    EXPECT_EQ(WString(dup->pszLabel), W("Password"));
    CoTaskMemFree(dup->pszLabel);
    CoTaskMemFree(dup);

    src.pszLabel = nullptr;
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR copy = {};
    ASSERT_EQ(CopyFieldDescriptor(src, &copy), S_OK);
    // A null label stays null in the copy instead of becoming an empty string.
    EXPECT_EQ(copy.pszLabel, nullptr);
    EXPECT_EQ(copy.dwFieldID, 4u);
}

}  // namespace
