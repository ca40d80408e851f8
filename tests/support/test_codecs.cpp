// Byte codecs (Base32, hex, Base64, big-endian, wipes) and the wide text helpers.
#include <gtest/gtest.h>

#include <windows.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.h"
#include "codecs.h"
#include "wide_string.h"

namespace {

// Each int is narrowed to one char, so values such as 0xFF become that raw byte and binary
// expectations need no escape sequences.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// A fixed seed makes the bytes the same on every run, so a failing length can be reproduced; only
// the low 8 bits of each draw are kept.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Runs f and returns the invalid_argument text, or "" when nothing was thrown.
template <typename F>
std::string InvalidArgumentText(F f) {
    // Only std::invalid_argument is caught; any other exception leaves this helper and fails the
    // test on its own.
    try {
        f();
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "";
}

// These texts are compared exactly by both the chunk and the whole-text tests, so any change to
// the codec's messages must be made here too.
const std::string kPaddingFollowed = "padding character followed by non-padding character";
const std::string kBadPadding = "invalid number of padding characters";
const std::string kChunkLength = "incorrect length of base32 chunk";

// ---- Base32 ----

struct Base32ChunkCase {
    std::string chunk;
    std::string bytes;  // expected output when error is empty
    // An empty error selects the success path in the loop below; otherwise only the message is
    // checked and bytes is unused.
    std::string error;
};

TEST(Base32, DecodeChunk) {
    // Accepted padding counts are 6, 4, 3, 1 and 0, for 1 to 5 bytes; 7, 5, 2 and 8 are refused.
    // In "MZ======", M=12 (01100) and Z=25 (11001) give 01100110 = 'f', and the last two bits are
    // dropped.
    const Base32ChunkCase cases[] = {
        {"MY======", "f", ""},
        {"MZXQ====", "fo", ""},
        {"MZXW6===", "foo", ""},
        {"MZXW6YQ=", "foob", ""},
        {"MZXW6YTB", "fooba", ""},
        {"77777777", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), ""},
        {"AAAAAAAA", std::string(5, '\0'), ""},
        {"MZ======", "f", ""},  // bits left over in the last character are ignored
        {"MY=====A", "", kPaddingFollowed},
        {"MZXW=6==", "", kPaddingFollowed},
        {"MY=====a", "", kPaddingFollowed},  // the padding rule is checked before the alphabet
        {"MZXW6YTBO", "", kChunkLength},
        {"MZXW6==", "", kChunkLength},
        {"", "", kChunkLength},
        {"M=======", "", kBadPadding},
        {"MZX=====", "", kBadPadding},
        {"MZXW6Y==", "", kBadPadding},
        {"========", "", kBadPadding},
        {"mZXW6===", "", "not a base32 character: m"},
        {"MZXW1===", "", "not a base32 character: 1"},
        {"MZ XW6==", "", "not a base32 character:  "},
    };
    // SCOPED_TRACE tags each failure with its chunk, because the table has no other case names.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chunk);
        if (c.error.empty()) {
            EXPECT_EQ(DecodeBase32Chunk(c.chunk), c.bytes);
        } else {
            EXPECT_EQ(InvalidArgumentText([&] { DecodeBase32Chunk(c.chunk); }), c.error);
        }
    }
}

// RFC 4648 section 10.
const std::pair<std::string, std::string> kRfc4648Base32[] = {
    {"", ""},         {"f", "MY======"},         {"fo", "MZXQ===="},           {"foo", "MZXW6==="},
    {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
};

TEST(Base32, RfcVectorsBothWays) {
    for (const auto &[plain, text] : kRfc4648Base32) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(EncodeBase32(plain), text);
        EXPECT_EQ(DecodeBase32(text), plain);
    }
    // Five bytes fill a chunk exactly; six need a second chunk with six padding characters.
    EXPECT_EQ(EncodeBase32("abcde").size(), 8u);
    // Five bytes are 40 bits, exactly eight 5-bit characters, so no '=' is added.
    EXPECT_EQ(EncodeBase32("abcde").find('='), std::string::npos);
    // The sixth byte starts a second chunk: 8 bits need 2 characters, and 6 '=' fill it to 8, so
    // characters 10 to 15 are all padding.
    const std::string six = EncodeBase32("abcdef");
    EXPECT_EQ(six.size(), 16u);
    EXPECT_EQ(six.substr(10), "======");
}

TEST(Base32, DecodeWholeText) {
    // Padding may end any chunk; decoding goes on with the next one.
    EXPECT_EQ(DecodeBase32("MY======MZXW6==="), "ffoo");
    // The length check comes first: 7 characters fail before any chunk is read.
    EXPECT_EQ(InvalidArgumentText([] { DecodeBase32("MZXW6YT"); }), "base32 string length not divisible by 8");
    // The first chunk is valid; the second, "M=====A=", fails, so the error from a later chunk
    // still ends the whole decode.
    EXPECT_EQ(InvalidArgumentText([] { DecodeBase32("MZXW6YTBM=====A="); }), kPaddingFollowed);
    // The second chunk ends in two '=', a count no byte length gives.
    EXPECT_EQ(InvalidArgumentText([] { DecodeBase32("MZXW6YTBMZXW6Y=="); }), kBadPadding);
}

TEST(Base32, PadAndDecode) {
    // "MZXW6YTBOI" is 10 characters; the last group "OI" gets 6 '=' to reach 16, which decodes to
    // 'r'.
    EXPECT_EQ(PadAndDecodeBase32("MZXW6YTBOI"), "foobar");
    EXPECT_EQ(PadAndDecodeBase32("MZXW6YTB"), "fooba");
    EXPECT_EQ(PadAndDecodeBase32(""), "");
    // 9 characters leave one character in the last group: 7 padding characters cannot be decoded.
    EXPECT_EQ(InvalidArgumentText([] { PadAndDecodeBase32("MZXW6YTBO"); }), kBadPadding);
    // Padding does not fix case: the lower-case 'o' is still refused by the alphabet check.
    EXPECT_EQ(InvalidArgumentText([] { PadAndDecodeBase32("MZXW6YTBo"); }), "not a base32 character: o");
}

// Only 1 to 5 bytes are accepted, the sizes one 8-character chunk can hold.
TEST(Base32, EncodeChunkSizes) {
    EXPECT_EQ(EncodeBase32Chunk("f"), "MY======");
    EXPECT_EQ(EncodeBase32Chunk(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), "77777777");
    const std::string error = "need a chunk of at least 1 and at most 5 bytes";
    EXPECT_EQ(InvalidArgumentText([] { EncodeBase32Chunk(""); }), error);
    EXPECT_EQ(InvalidArgumentText([] { EncodeBase32Chunk("abcdef"); }), error);
}

TEST(Base32, RoundTripsEveryLength) {
    // Lengths 0 to 41 cover every remainder modulo 5 several times. For example, n = 6 gives (6 +
    // 4) / 5 * 8 = 16 characters.
    for (size_t n = 0; n <= 41; ++n) {
        const std::string bytes = RandomBytes(n, static_cast<unsigned>(n) + 1);
        const std::string text = EncodeBase32(bytes);
        EXPECT_EQ(text.size(), (n + 4) / 5 * 8);
        EXPECT_EQ(DecodeBase32(text), bytes) << n;
    }
}

// ---- Hexadecimal ----

TEST(Hex, DecodeIgnoresOtherCharacters) {
    // Characters that are not hex digits are dropped before pairing, which is why the separators
    // in these cases leave the bytes unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"0A-ff", Bytes({0x0A, 0xFF})},
        {"", ""},
        {"DeadBeef", Bytes({0xDE, 0xAD, 0xBE, 0xEF})},
        {"00 01:02\n", Bytes({0x00, 0x01, 0x02})},
        {"zz-xx", ""},      // nothing but unknown characters
        {"0x1", Bytes({0x01})},  // 'x' is dropped, not read as a prefix
    };
    for (const auto &[text, bytes] : cases) EXPECT_EQ(DecodeHex(text), bytes) << text;

    // The count is taken after dropping other characters: "0x01" keeps 0, 0, 1, which is three
    // digits and so odd.
    const std::string odd = "hex string (unknown characters ignored) length not divisible by 2";
    for (const char *text : {"abc", "0x01", "a-b-c", "0"})
        EXPECT_EQ(InvalidArgumentText([&] { DecodeHex(text); }), odd) << text;
}

// Output is always two lower-case digits per byte with no separators, so the round trip also
// checks zero bytes.
TEST(Hex, EncodeIsLowerCaseAndRoundTrips) {
    EXPECT_EQ(EncodeHex(Bytes({0x0A, 0xFF, 0x00, 0x7B})), "0aff007b");
    EXPECT_EQ(EncodeHex(""), "");
    const std::string bytes = RandomBytes(300, 7);
    EXPECT_EQ(DecodeHex(EncodeHex(bytes)), bytes);
}

// ---- Base64 ----

TEST(Base64, DecodeTable) {
    // Unlike Base32 and hex, a length that is not a multiple of 4 gives an empty result instead of
    // throwing.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"QUJDR", ""},  // length not a multiple of 4
        {"QUJ", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QUJDRA==", "ABCD"},
        {"Zm9vYmFy", "foobar"},
        {"/+/+", Bytes({0xFF, 0xEF, 0xFE})},
        // Lenient: '!' is worth 64 and spills into the neighbouring bits ('Q' 16 << 18 plus 64 << 12).
        {"Q!==", Bytes({0x44})},
        // '=' is worth 0 wherever it stands; only the last two decide the size.
        {"Q=AA", Bytes({0x40, 0x00, 0x00})},
    };
    for (const auto &[text, bytes] : cases) EXPECT_EQ(DecodeBase64(text), bytes) << text;
}

TEST(Base64, EncodeRfcVectorsAndRoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, text] : cases) {
        EXPECT_EQ(EncodeBase64(plain), text);
        EXPECT_EQ(DecodeBase64(text), plain);
    }
    // Prefixes of all 256 byte values at lengths 0, 37, 74, ..., 222 take remainders 0, 1, 2
    // modulo 3 in turn, so each padding form is exercised.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (size_t n = 0; n <= all.size(); n += 37)
        EXPECT_EQ(DecodeBase64(EncodeBase64(all.substr(0, n))), all.substr(0, n));
}

// ---- Big-endian and wipes ----

TEST(BigEndian, Bytes) {
    // The most significant byte comes first.
    EXPECT_EQ(Uint32ToBigEndianBytes(0x01020304u), Bytes({1, 2, 3, 4}));
    EXPECT_EQ(Uint32ToBigEndianBytes(0u), std::string(4, '\0'));
    EXPECT_EQ(Uint32ToBigEndianBytes(0xFFFFFFFFu), std::string(4, '\xFF'));
    EXPECT_EQ(Uint64ToBigEndianBytes(0x0102030405060708ull), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    // Bit 31 of the 64-bit value lands in the fifth byte, which checks that the upper half is
    // written as zeros.
    EXPECT_EQ(Uint64ToBigEndianBytes(0x80000000ull), Bytes({0, 0, 0, 0, 0x80, 0, 0, 0}));
    EXPECT_EQ(Uint64ToBigEndianBytes(1ull), Bytes({0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Wipe, ZeroesInPlaceAndKeepsLength) {
    std::string secret = "top secret \x01\x02";
    // The buffer address is taken before the wipe, so the test can show the zeros were written
    // into the same storage.
    const char *data = secret.data();
    SecureWipe(secret);
    // "top secret " is 11 bytes plus two control bytes, so the length stays 13.
    EXPECT_EQ(secret, std::string(13, '\0'));
    EXPECT_EQ(secret.data(), data);

    // The wide form holds eight characters, 'ä' being one WCHAR, and all eight become zero.
    WString wide = W("pässword");
    SecureWipe(wide);
    EXPECT_EQ(wide, WString(8, 0));

    std::string destination = "old value that is long";
    std::string source = "new";
    // The source is copied and then zeroed; it keeps its length of 3.
    SecureAssign(destination, source);
    EXPECT_EQ(destination, "new");
    EXPECT_EQ(source, std::string(3, '\0'));
    SecureAssign(destination, destination);  // same object: left as it is
    EXPECT_EQ(destination, "new");
}

TEST(NormalizeBase32Secret, DropsSeparatorsAndRaisesCase) {
    // Blank, '-' and line feed are removed, and lower-case ASCII letters are raised.
    EXPECT_EQ(NormalizeBase32Secret("ab cd-ef\ngh"), "ABCDEFGH");
    // Only line feed, blank and '-' are dropped; other bytes pass unchanged.
    EXPECT_EQ(NormalizeBase32Secret("a\tb\r=z\xc3\xa9"), "A\tB\r=Z\xc3\xa9");
    EXPECT_EQ(NormalizeBase32Secret(""), "");
}

// ---- Wide text helpers ----

TEST(ReplaceAll, Table) {
    struct Case {
        WString text, pattern, replacement, expected;
    };
    // Matching runs left to right without overlap: in "abab" the match "aba" is consumed, so only
    // "b" remains after "-".
    const Case cases[] = {
        {W("aaa"), W("a"), W("aa"), W("aaaaaa")},  // inserted text is never replaced again
        {W("abcabc"), W("bc"), W("X"), W("aXaX")},
        {W("abc"), W("abcd"), W("x"), W("abc")},
        {W("xx"), W("x"), W(""), W("")},
        {W("%user%\\%user%"), W("%user%"), W("al"), W("al\\al")},
        {W("abab"), W("aba"), W("-"), W("-b")},
        {W("text"), W(""), W("x"), W("text")},  // an empty pattern changes nothing
        {W(""), W("a"), W("b"), W("")},
    };
    for (const auto &c : cases) EXPECT_EQ(ReplaceAll(c.text, c.pattern, c.replacement), c.expected);
}

// Out pointers are preset to this so a test sees whether a call cleared them.
LPWSTR const kGarbage = reinterpret_cast<LPWSTR>(0x1);

// The destructor frees the string only when the call wrote a real pointer; null and the preset
// value are both skipped.
struct CoTaskText {
    LPWSTR p = kGarbage;
    ~CoTaskText() {
        if (p && p != kGarbage) CoTaskMemFree(p);
    }
};

// The split happens at the first separator. With no separator, or with null text, the call fails
// and both out pointers are set to null.
TEST(SplitAtCharacter, Table) {
    struct Case {
        const WCHAR *text;
        WCHAR separator;
        HRESULT hr;
        const WCHAR *before, *after;
    };
    const Case cases[] = {
        {W("a:b"), W(':'), S_OK, W("a"), W("b")},
        {W(":b"), W(':'), S_OK, W(""), W("b")},
        {W("a:"), W(':'), S_OK, W("a"), W("")},
        {W("a:b:c"), W(':'), S_OK, W("a"), W("b:c")},
        {W("ab"), W(':'), E_UNEXPECTED, nullptr, nullptr},
        {W(""), W(':'), E_UNEXPECTED, nullptr, nullptr},
        {nullptr, W(':'), E_INVALIDARG, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        CoTaskText before, after;
        EXPECT_EQ(SplitAtCharacter(c.text, c.separator, &before.p, &after.p), c.hr);
        if (c.before) {
            ASSERT_NE(before.p, nullptr);
            ASSERT_NE(after.p, nullptr);
            EXPECT_EQ(WString(before.p), c.before);
            EXPECT_EQ(WString(after.p), c.after);
        } else {
            EXPECT_EQ(before.p, nullptr);
            EXPECT_EQ(after.p, nullptr);
        }
    }
    LPWSTR one = kGarbage;
    // Passing a null second out pointer fails, yet the first out pointer is still cleared, not
    // left at its preset value.
    EXPECT_EQ(SplitAtCharacter(W("a:b"), W(':'), &one, nullptr), E_POINTER);
    EXPECT_EQ(one, nullptr);
}

// A backslash takes precedence over '@'. Without a backslash, the split is at the first '@', so
// "a@b@c" gives domain "b@c". When there is no domain, the domain out pointer is null.
TEST(SplitQualifiedUserName, Table) {
    struct Case {
        const WCHAR *text;
        const WCHAR *domain;  // null: no domain
        const WCHAR *user;
    };
    const Case cases[] = {
        {W("CORP\\alice"), W("CORP"), W("alice")},
        {W("alice@CORP"), W("CORP"), W("alice")},
        {W("alice"), nullptr, W("alice")},
        {W("CORP\\"), W("CORP"), W("")},
        {W("CORP\\a@b.example"), W("CORP"), W("a@b.example")},  // the backslash wins
        {W("a@b@c"), W("b@c"), W("a")},
        {W(""), nullptr, W("")},
        {W("\u00c7A\\\u015fule"), W("\u00c7A"), W("\u015fule")},
    };
    for (const auto &c : cases) {
        CoTaskText domain, user;
        ASSERT_EQ(SplitQualifiedUserName(c.text, &domain.p, &user.p), S_OK);
        ASSERT_NE(user.p, nullptr);
        EXPECT_EQ(WString(user.p), c.user);
        if (c.domain) {
            ASSERT_NE(domain.p, nullptr);
            EXPECT_EQ(WString(domain.p), c.domain);
        } else {
            EXPECT_EQ(domain.p, nullptr);
        }
    }
    CoTaskText domain, user;
    // Null input fails and clears both out pointers.
    EXPECT_EQ(SplitQualifiedUserName(nullptr, &domain.p, &user.p), E_INVALIDARG);
    EXPECT_EQ(domain.p, nullptr);
    EXPECT_EQ(user.p, nullptr);
}

TEST(SplitAndTrim, Table) {
    using List = std::vector<WString>;
    struct Case {
        WString text, delimiter;
        List expected;
    };
    // Each piece is trimmed and empty pieces are kept, a trailing one included. An empty delimiter
    // returns the whole text as a single piece, and a delimiter may be several characters long.
    const Case cases[] = {
        {W(" a , b "), W(","), {W("a"), W("b")}},
        {W("a,,b,"), W(","), {W("a"), W(""), W("b"), W("")}},
        {W(""), W(","), {W("")}},
        {W("\t x \r\n"), W(","), {W("x")}},
        {W("one"), W(","), {W("one")}},
        {W("a, b ,c"), W(""), {W("a, b ,c")}},
        {W("k1 ;; k2"), W(";;"), {W("k1"), W("k2")}},
        {W("\u00a0a\u00a0,\u3000b"), W(","), {W("\u00a0a\u00a0"), W("\u3000b")}},  // not C-locale spaces
    };
    for (const auto &c : cases) EXPECT_EQ(SplitAndTrim(c.text, c.delimiter), c.expected);
}

TEST(TrimWhitespace, OnlyCLocaleSpaces) {
    // Only tab, line feed, vertical tab, form feed, carriage return and blank are trimmed;
    // no-break, em and next-line characters stay.
    const std::pair<WString, WString> cases[] = {
        {W("  a b  "), W("a b")},
        {W("\t\n\v\f\r a \r\n"), W("a")},
        {W("   "), W("")},
        {W(""), W("")},
        {W("\u00a0x\u2003"), W("\u00a0x\u2003")},
        {W("\u0085x"), W("\u0085x")},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(TrimWhitespace(text), expected);
}

}  // namespace
