// The QR tile's diagnostic helpers: error texts, security context, UNIX time, GUID text, wide copies and the
// CSP information block check.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Diagnostics.h"
#include "log_fixture.h"
#include "wide_string.h"

namespace {

class QrDiagnostics : public tw::testing::LoggingMachineTest {
protected:
    QrDiagnostics() : LoggingMachineTest("TWQRDIAG") {}
    // Puts the clock offset back to zero before the base teardown, so a test that moves the clock
    // cannot shift the time seen by later tests.
    void TearDown() override {
        PalSetClockOffsetMs(0);
        LoggingMachineTest::TearDown();
    }
};

TEST_F(QrDiagnostics, UnixTimeFollowsTheSystemClock) {
    PalSetClockOffsetMs(0);
    PalHoldClock(TRUE);  // "now" stays where the offset puts it
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    // FILETIME counts 100-nanosecond ticks since 1601, so dividing by 10000 gives milliseconds,
    // and subtracting the 11644473600000 ms between 1601 and 1970 gives milliseconds since the
    // UNIX epoch.
    const LONGLONG nowUnixMs = static_cast<LONGLONG>(ticks.QuadPart / 10000) - 11644473600000LL;
    // Seconds after the epoch the clock is moved to (half a second into the one before the epoch).
    for (LONGLONG seconds : {0LL, 1LL, 86400LL, 2000000000LL, -1LL}) {
        // The offset cancels the current time and adds the target. For seconds = 86400 the clock
        // reads 86400000 ms. For -1 it reads -1000 + 500 = -500 ms, and expecting -1 there means
        // the result must round down toward negative infinity; truncation would give 0.
        PalSetClockOffsetMs(-nowUnixMs + seconds * 1000 + (seconds < 0 ? 500 : 0));
        EXPECT_EQ(GetUnixTimeUtc(), seconds) << seconds;
    }
}

TEST(QrDiagnosticsText, GuidToStringIsBracedUpperCase) {
    struct Case {
        GUID guid;
        const char16_t *text;
    } cases[] = {
        {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, u"{00000000-0000-0000-0000-000000000000}"},
        {{0xC2F95B13, 0x64E7, 0x4A0D, {0xB8, 0xC2, 0x7E, 0x3D, 0x51, 0xA9, 0xF0, 0x86}},
         u"{C2F95B13-64E7-4A0D-B8C2-7E3D51A9F086}"},
        {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    };
    for (const Case &c : cases) {
        WString text = GuidToString(c.guid);
        EXPECT_EQ(text, WString(c.text));
        // Thirty-two hex digits, four hyphens and two braces make 38 characters for every GUID.
        EXPECT_EQ(text.size(), 38u);
    }
}

TEST(QrDiagnosticsText, ErrorTextsAndWideCopies) {
    struct Case {
        DWORD error;
        const char16_t *text;
    } cases[] = {{5, u"Access is denied.\r\n"}, {20000, u"Unknown error"}};
    for (const Case &c : cases) {
        SetLastError(c.error);
        EXPECT_EQ(GetLastErrorText(), WString(c.text));
        // Building the text must leave the thread's last-error value as it was.
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The two- and three-byte UTF-8 sequences each become a single UTF-16 unit. The caller owns
    // the returned array, which unique_ptr releases with delete[].
    std::unique_ptr<WCHAR[]> wide(DuplicateAsWide("Kart \xC3\xA9\xE2\x82\xAC"));
    ASSERT_TRUE(wide);
    EXPECT_EQ(WString(wide.get()), WString(u"Kart \u00e9\u20ac"));
    EXPECT_EQ(DuplicateAsWide(nullptr), nullptr);
}

TEST_F(QrDiagnostics, SecurityContextNamesTheProcessAccount) {
    WString context = DescribeSecurityContext();
    // rfind with start position 0 only matches at the front, so this is a prefix check.
    EXPECT_EQ(context.rfind(u"user='", 0), 0u);
    // Expects the process to run under the well-known LocalSystem SID.
    EXPECT_NE(context.find(u"' sid='S-1-5-18'"), WString::npos) << WideToUtf8(context);
}

// A CSP information block: the 40-byte header, then the four names, NUL-terminated.
struct CspBlock {
    DWORD messageType = 1;
    DWORD keySpec = 1;  // AT_KEYEXCHANGE
    std::vector<std::u16string> names{u"card", u"reader", u"container", u"Microsoft Base Smart Card Crypto Provider"};

    // Offsets are counted in UTF-16 characters from bBuffer, not in bytes. With the default names
    // they are 0, 5, 12 and 22, because "card" plus its NUL takes 5, "reader" takes 7 and
    // "container" takes 10. Passing offsets replaces all four values, while dwCspInfoLen still
    // reflects the real size.
    std::vector<BYTE> Build(ULONG (*offsets)[4] = nullptr) const {
        const size_t header = offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer);
        std::u16string chars;
        ULONG at[4];
        for (int i = 0; i < 4; ++i) {
            at[i] = static_cast<ULONG>(chars.size());
            chars += names[i];
            chars.push_back(0);
        }
        std::vector<BYTE> block(header + chars.size() * 2);
        KERB_SMARTCARD_CSP_INFO h{};
        h.dwCspInfoLen = static_cast<DWORD>(block.size());
        h.MessageType = messageType;
        h.KeySpec = keySpec;
        if (offsets) memcpy(at, *offsets, sizeof at);
        h.nCardNameOffset = at[0];
        h.nReaderNameOffset = at[1];
        h.nContainerNameOffset = at[2];
        h.nCSPNameOffset = at[3];
        // Only the header bytes up to bBuffer are copied from the struct. The name characters
        // follow directly after them.
        memcpy(block.data(), &h, header);
        memcpy(block.data() + header, chars.data(), chars.size() * 2);
        return block;
    }
};

TEST_F(QrDiagnostics, CspInfoBlockChecks) {
    enum Change { None, TabInCspName, LengthPastAvailable, LengthZero, ShortOfHeader, OffsetPastEnd,
                  OffsetInBytesNotChars, UnterminatedLastName, BadKeySpec, BadMessageType };
    struct Case {
        Change change;
        HRESULT hr;
        const char *line;
    } cases[] = {
        {None, S_OK, "CSP Name: Microsoft Base Smart Card Crypto Provider"},
        {TabInCspName, E_INVALIDARG, "Invalid string buffers in CSP Info"},
        {LengthPastAvailable, E_INVALIDARG, "Invalid CSP Info length: "},
        {LengthZero, E_INVALIDARG, "Invalid CSP Info length: 0"},
        {ShortOfHeader, E_INVALIDARG, "Invalid CSP Info length: "},
        {OffsetPastEnd, E_INVALIDARG, "Invalid offset values in CSP Info"},
        {OffsetInBytesNotChars, E_INVALIDARG, "Invalid offset values in CSP Info"},
        {UnterminatedLastName, E_INVALIDARG, "Invalid string buffers in CSP Info"},
        {BadKeySpec, E_INVALIDARG, "Invalid KeySpec value: 3"},
        {BadMessageType, E_INVALIDARG, "Invalid message type: 2"},
    };
    for (const Case &c : cases) {
        ClearLog();
        CspBlock shape;
        if (c.change == TabInCspName) shape.names[3] = u"Smart\tCard";
        if (c.change == BadKeySpec) shape.keySpec = 3;
        if (c.change == BadMessageType) shape.messageType = 2;
        std::vector<BYTE> block = shape.Build();
        const DWORD header = offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer);
        // The total character count across all four names and their NULs; an offset equal to it
        // points one past the last character.
        const DWORD chars = static_cast<DWORD>((block.size() - header) / 2);
        DWORD available = static_cast<DWORD>(block.size());
        auto setDword = [&](size_t at, DWORD v) { memcpy(block.data() + at, &v, sizeof v); };
        switch (c.change) {
        // The declared length then claims 2 bytes more than the caller makes available.
        case LengthPastAvailable: available -= 2; break;
        case LengthZero: setDword(0, 0); break;
        // A length of 8 is shorter than the fixed header, and only 8 bytes are handed over.
        case ShortOfHeader: setDword(0, 8); available = 8; break;
        // Places the CSP name one character past the end, where no terminator can exist.
        case OffsetPastEnd: setDword(offsetof(KERB_SMARTCARD_CSP_INFO, nCSPNameOffset), chars); break;
        // Below the byte length but past the last character: taken as bytes it would read beyond the block.
        case OffsetInBytesNotChars: setDword(offsetof(KERB_SMARTCARD_CSP_INFO, nReaderNameOffset), chars + 4); break;
        // Dropping the final NUL while keeping the length and the available count consistent means
        // only the missing terminator can trigger the rejection.
        case UnterminatedLastName: block.resize(block.size() - 2); setDword(0, available = static_cast<DWORD>(block.size())); break;
        default: break;
        }
        // An exact-size heap copy, so a read past the available bytes is caught.
        std::unique_ptr<BYTE[]> exact(new BYTE[available]);
        memcpy(exact.get(), block.data(), available);
        EXPECT_EQ(ValidateCspInfoStructure(reinterpret_cast<const KERB_SMARTCARD_CSP_INFO *>(exact.get()), available),
                  c.hr) << c.change;
        EXPECT_TRUE(Logged(c.line)) << c.change << "\n" << Log();
    }
    ClearLog();
    // A null block must be rejected even when a nonzero length is given.
    EXPECT_EQ(ValidateCspInfoStructure(nullptr, 100), E_INVALIDARG);
    EXPECT_TRUE(Logged("CSP Info is NULL"));
}

}  // namespace
