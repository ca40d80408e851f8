/*
 * Checks the platform layer's Windows text functions with table-driven cases: conversion between
 * code pages and UTF-16 including sizing calls and the thread ANSI code page, case-insensitive and
 * linguistic comparison, case mapping and character classes, the secure copy functions and their
 * errno results, numeric parsing, and the search, copy and tokenizing helpers. Most tests loop
 * over rows and use SCOPED_TRACE so that a failure names its row. The conversion rows follow a
 * fixed order: a sizing call with no output buffer, a conversion into a roomy buffer, then a call
 * one unit short that must fail. The process ANSI code page stays UTF-8 throughout; one test
 * switches only the thread code page to Windows-1252 and back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <stringapiset.h>
#include <tchar.h>
#include <windows.h>

#include "wide_string.h"

namespace {

// Renders each byte as two upper-case hex digits and a space, e.g. 0xC3 becomes "C3 "; b holds
// exactly those three characters plus the NUL.
std::string Hex(const std::string &s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) snprintf(b, sizeof b, "%02X ", c), out += b;
    return out;
}

// ---- MultiByteToWideChar ----

struct MbRow {
    // want counts units exactly as the call returns them, so for a NUL-terminated input the
    // converted NUL is part of it.
    const char *what;
    UINT cp;
    DWORD flags;
    std::string in;
    int cb;          // -1: NUL-terminated
    WString want;    // empty with err set: failure
    DWORD err;       // 0: success
};

TEST(MultiByteToWideChar, ConvertsAndSizesLikeWindows) {
    // U+FFFD stands in for undecodable input whenever no strict flag is given.
    const WString bad{0xFFFD};
    // E.g. "abc" with -1 yields 4 units because the NUL is converted too, while length 3 yields 3;
    // the emoji row yields 5, since the emoji takes a surrogate pair and the NUL one more unit.
    const std::vector<MbRow> rows = {
        {"terminated counts the NUL", CP_UTF8, 0, "abc", -1, WString(W("abc"), 4), 0},
        {"explicit length adds no NUL", CP_UTF8, 0, "abc", 3, W("abc"), 0},
        {"embedded NUL passes", CP_UTF8, 0, std::string("a\0b", 3), 3, WString(W("a\0b"), 3), 0},
        {"multi-byte and a surrogate pair", CP_UTF8, 0, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", -1,
         WString(W("ä€😀"), 5), 0},
        {"ANSI is UTF-8", CP_ACP, MB_PRECOMPOSED, "\xC3\xA4", 2, W("ä"), 0},
        {"thread ANSI is UTF-8", CP_THREAD_ACP, 0, "\xC3\xA4", 2, W("ä"), 0},
        {"OEM is UTF-8", CP_OEMCP, 0, "\xC3\xA4", 2, W("ä"), 0},
        {"Windows-1252: one unit a byte", 1252, MB_ERR_INVALID_CHARS, "\xE4\x80\x9F", 3, W("ä€Ÿ"), 0},
        {"Windows-1252: an undefined byte is its C1 control", 1252, 0, "a\x81", 2, WString{'a', 0x81}, 0},
        {"stray byte becomes U+FFFD", CP_UTF8, 0, "\xFF" "a", 2, bad + W("a"), 0},
        {"cut sequence becomes one U+FFFD", CP_UTF8, 0, "\xE2\x82" "A", 3, bad + W("A"), 0},
        {"cut at the end", CP_UTF8, 0, "a\xF0\x9F", 3, W("a") + bad, 0},
        {"strict: valid passes", CP_UTF8, MB_ERR_INVALID_CHARS, "\xE2\x82\xAC", 3, W("€"), 0},
        {"strict: stray byte", CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", 2, W(""), ERROR_NO_UNICODE_TRANSLATION},
        {"strict: overlong", CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\xAF", 2, W(""), ERROR_NO_UNICODE_TRANSLATION},
        {"strict: encoded surrogate", CP_UTF8, MB_ERR_INVALID_CHARS, "\xED\xA0\x80", 3, W(""),
         ERROR_NO_UNICODE_TRANSLATION},
        {"strict: beyond U+10FFFF", CP_UTF8, MB_ERR_INVALID_CHARS, "\xF4\x90\x80\x80", 4, W(""),
         ERROR_NO_UNICODE_TRANSLATION},
        {"strict: cut at the end", CP_UTF8, MB_ERR_INVALID_CHARS, "\xE2\x82", 2, W(""), ERROR_NO_UNICODE_TRANSLATION},
        {"UTF-8 takes no legacy flags", CP_UTF8, MB_PRECOMPOSED, "a", 1, W(""), ERROR_INVALID_FLAGS},
        {"unknown code page", 12345, 0, "a", 1, W(""), ERROR_INVALID_PARAMETER},
        {"zero length", CP_UTF8, 0, "a", 0, W(""), ERROR_INVALID_PARAMETER},
        {"length below -1", CP_UTF8, 0, "a", -2, W(""), ERROR_INVALID_PARAMETER},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetLastError(0);
        // A null buffer with size 0 asks only for the needed size, which must equal the length of
        // want.
        int need = MultiByteToWideChar(r.cp, r.flags, r.in.data(), r.cb, nullptr, 0);
        // Failing rows must fail both the sizing call and a real conversion with a result of 0.
        if (r.err) {
            EXPECT_EQ(need, 0);
            EXPECT_EQ(GetLastError(), r.err);
            WCHAR buf[16];
            EXPECT_EQ(MultiByteToWideChar(r.cp, r.flags, r.in.data(), r.cb, buf, 16), 0);
            continue;
        }
        // ASSERT ends the whole test on a size mismatch, since the calls below depend on need.
        ASSERT_EQ(need, (int)r.want.size());
        WCHAR buf[16];
        ASSERT_EQ(MultiByteToWideChar(r.cp, r.flags, r.in.data(), r.cb, buf, 16), need);
        // Only need units are compared, because explicit-length input gets no terminator written
        // after it.
        EXPECT_EQ(WString(buf, need), r.want);
        if (need == 1) continue;  // a size of 0 would ask for the length
        // One unit short fails without a partial result count.
        SetLastError(0);
        // Passing need - 1 makes the buffer one unit short of the result.
        EXPECT_EQ(MultiByteToWideChar(r.cp, r.flags, r.in.data(), r.cb, buf, need - 1), 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    }
}

// Null input, null output with a nonzero size, and a negative output size are each rejected with
// ERROR_INVALID_PARAMETER.
TEST(MultiByteToWideChar, RejectsBadBuffers) {
    WCHAR buf[4];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, buf, 4), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 4), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", -1, buf, -1), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// ---- WideCharToMultiByte ----

struct WcRow {
    const char *what;
    UINT cp;
    DWORD flags;
    WString in;
    // cch counts UTF-16 units, so the emoji in the surrogate-pair row counts as two of its four.
    int cch;
    std::string want;
    DWORD err;
};

TEST(WideCharToMultiByte, ConvertsAndSizesLikeWindows) {
    // The three-byte UTF-8 form of U+FFFD, written in place of each unpaired surrogate.
    const std::string bad = "\xEF\xBF\xBD";
    // A low surrogate followed by a high one forms no pair, so each becomes its own replacement;
    // in Windows-1252 a whole surrogate pair is one missing character and yields a single '?'.
    const std::vector<WcRow> rows = {
        {"terminated counts the NUL", CP_UTF8, 0, W("abc"), -1, std::string("abc", 4), 0},
        {"explicit length adds no NUL", CP_UTF8, 0, W("abc"), 3, "abc", 0},
        {"embedded NUL passes", CP_UTF8, 0, WString(W("a\0b"), 3), 3, std::string("a\0b", 3), 0},
        {"multi-byte and a surrogate pair", CP_UTF8, 0, W("ä€😀"), 4, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", 0},
        {"ANSI is UTF-8", CP_ACP, WC_NO_BEST_FIT_CHARS, W("ä"), 1, "\xC3\xA4", 0},
        {"lone high surrogate", CP_UTF8, 0, WString{0xD800, 'a'}, 2, bad + "a", 0},
        {"lone low surrogate", CP_UTF8, 0, WString{'a', 0xDC00}, 2, "a" + bad, 0},
        {"pair in the wrong order", CP_UTF8, 0, WString{0xDC00, 0xD800}, 2, bad + bad, 0},
        {"strict: valid pair passes", CP_UTF8, WC_ERR_INVALID_CHARS, W("😀"), 2, "\xF0\x9F\x98\x80", 0},
        {"strict: lone surrogate", CP_UTF8, WC_ERR_INVALID_CHARS, WString{'a', 0xD800}, 2, "",
         ERROR_NO_UNICODE_TRANSLATION},
        {"UTF-8 takes no other flags", CP_UTF8, WC_NO_BEST_FIT_CHARS, W("a"), 1, "", ERROR_INVALID_FLAGS},
        {"Windows-1252", 1252, WC_NO_BEST_FIT_CHARS, W("Jörg €"), 6, "J\xF6rg \x80", 0},
        {"Windows-1252 lacks the character", 1252, 0, W("Ωa"), 2, "?a", 0},
        {"Windows-1252: a surrogate pair is one character", 1252, 0, W("😀a"), 3, "?a", 0},
        {"Windows-1252 takes no strict flag", 1252, WC_ERR_INVALID_CHARS, W("a"), 1, "", ERROR_INVALID_FLAGS},
        {"unknown code page", 12345, 0, W("a"), 1, "", ERROR_INVALID_PARAMETER},
        {"zero length", CP_UTF8, 0, W("a"), 0, "", ERROR_INVALID_PARAMETER},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetLastError(0);
        int need = WideCharToMultiByte(r.cp, r.flags, r.in.c_str(), r.cch, nullptr, 0, nullptr, nullptr);
        // Unlike the MultiByteToWideChar table, failing rows only check the sizing call.
        if (r.err) {
            EXPECT_EQ(need, 0);
            EXPECT_EQ(GetLastError(), r.err);
            continue;
        }
        ASSERT_EQ(need, (int)r.want.size());
        char buf[32];
        ASSERT_EQ(WideCharToMultiByte(r.cp, r.flags, r.in.c_str(), r.cch, buf, 32, nullptr, nullptr), need);
        // Compared through Hex so a mismatch prints bytes instead of raw, possibly unprintable
        // text.
        EXPECT_EQ(Hex(std::string(buf, need)), Hex(r.want));
        // A size of need - 1 = 0 would turn the call into a size query, so one-byte results skip
        // the short-buffer check.
        if (need == 1) continue;
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(r.cp, r.flags, r.in.c_str(), r.cch, buf, need - 1, nullptr, nullptr), 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    }
}

TEST(WideCharToMultiByte, DefaultCharArgumentsAreRefusedForUtf8) {
    char buf[8];
    BOOL used = TRUE;
    SetLastError(0);
    // For CP_UTF8 a non-null used-default flag or default character is an invalid parameter even
    // when nothing needs replacing.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, W("a"), -1, buf, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, W("a"), -1, buf, 8, "?", nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The ANSI code page keeps its legacy arguments and reports replacements.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, W("a"), -1, buf, 8, "?", &used), 2);
    EXPECT_FALSE(used);
    const WCHAR lone[] = {0xD800, 0};
    // The lone surrogate becomes the 3-byte replacement plus the NUL, 4 bytes, and used becomes
    // TRUE.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, buf, 8, nullptr, &used), 4);
    EXPECT_TRUE(used);
}

// CP_THREAD_ACP follows the code page chosen for the process's threads; CP_ACP stays UTF-8.
TEST(WideCharToMultiByte, ThreadAnsiCodePageCanBeWindows1252) {
    char buf[16];
    BOOL used = TRUE;
    // Before the switch CP_THREAD_ACP is still UTF-8, so ö takes 2 bytes.
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, W("ö"), 1, buf, 16, nullptr, nullptr), 2);
    ASSERT_EQ(PalSetThreadAnsiCodePage(1252), (DWORD)ERROR_SUCCESS);
    int n = 0;
    // Converting on a freshly started thread shows the 1252 choice reaches threads other than the
    // one that made it; "Jörg" plus its NUL gives 5 bytes, one per character.
    std::thread([&] { n = WideCharToMultiByte(CP_THREAD_ACP, 0, W("Jörg"), -1, buf, 16, nullptr, &used); }).join();
    EXPECT_EQ(n, 5);
    EXPECT_EQ(Hex(std::string(buf, 5)), Hex(std::string("J\xF6rg", 5)));
    EXPECT_FALSE(used);
    // Ω has no Windows-1252 byte, so the given default '#' replaces it and used becomes TRUE.
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, W("Ωx"), 2, buf, 16, "#", &used), 2);
    EXPECT_EQ(std::string(buf, 2), "#x");
    EXPECT_TRUE(used);
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, W("Ωx"), 2, nullptr, 0, nullptr, &used), 2);  // sizing tells too
    EXPECT_TRUE(used);
    WCHAR wide[8];
    // The reverse direction uses the same code page, so the four 1252 bytes decode back to four
    // units.
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "J\xF6rg", 4, wide, 8), 4);
    EXPECT_EQ(WString(wide, 4), W("Jörg"));
    // CP_ACP and GetACP still answer UTF-8 while the thread code page is 1252.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, W("ö"), 1, buf, 16, nullptr, nullptr), 2);
    EXPECT_EQ(GetACP(), (UINT)CP_UTF8);
    // Code page 437 is refused; 0 is accepted and returns CP_THREAD_ACP to UTF-8, as the last
    // conversion shows.
    EXPECT_EQ(PalSetThreadAnsiCodePage(437), (DWORD)ERROR_INVALID_PARAMETER);
    ASSERT_EQ(PalSetThreadAnsiCodePage(0), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, W("ö"), 1, buf, 16, nullptr, nullptr), 2);
}

// ---- comparison and case ----

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(Compare, CaseInsensitiveFamilies) {
    // _wcsicmp and CompareStringOrdinal fold in opposite directions, which matters only for
    // characters lying between the cases: '_' (0x5F) against 'A' becomes '_' vs 'a' (0x61) when
    // lowered, so less, but stays '_' vs 'A' (0x41) when uppered, so greater. ß is not expanded,
    // so "Straße" is greater under both foldings.
    struct Row {
        LPCWSTR a, b;
        int icmp;     // _wcsicmp sign (folds to lower case)
        int ordinal;  // CompareStringOrdinal with bIgnoreCase (folds to upper case)
    } rows[] = {
        {W("abc"), W("ABC"), 0, CSTR_EQUAL},
        {W("ÀÉÎÕÜÝ"), W("àéîõüý"), 0, CSTR_EQUAL},
        {W("ÿ"), W("Ÿ"), 0, CSTR_EQUAL},
        {W("ĀĂĄŁŃŒŠŽ"), W("āăąłńœšž"), 0, CSTR_EQUAL},
        {W("ΆΈΑΒΓΣΩ"), W("άέαβγσω"), 0, CSTR_EQUAL},
        {W("ЁЖПРИВЕТ"), W("ёжпривет"), 0, CSTR_EQUAL},
        {W("I"), W("ı"), -1, CSTR_LESS_THAN},     // no Turkish rule
        {W("İ"), W("i"), 1, CSTR_GREATER_THAN},
        {W("Straße"), W("STRASSE"), 1, CSTR_GREATER_THAN},
        {W("_"), W("A"), -1, CSTR_GREATER_THAN},  // '_' sits between the upper- and lower-case letters
        {W("ab"), W("abc"), -1, CSTR_LESS_THAN},
        {W("b"), W("A"), 1, CSTR_GREATER_THAN},
    };
    for (const auto &r : rows) {
        // The row index is the pointer distance from the start of the array.
        SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
        EXPECT_EQ(Sign(_wcsicmp(r.a, r.b)), r.icmp);
        // Swapping the arguments must flip the sign.
        EXPECT_EQ(-Sign(_wcsicmp(r.b, r.a)), r.icmp);
        EXPECT_EQ(CompareStringOrdinal(r.a, -1, r.b, -1, TRUE), r.ordinal);
    }
    // Without bIgnoreCase 'a' (0x61) sorts above 'A' (0x41).
    EXPECT_EQ(CompareStringOrdinal(W("abc"), -1, W("ABC"), -1, FALSE), CSTR_GREATER_THAN);
    // The explicit counts of 3 stop before X and Y.
    EXPECT_EQ(CompareStringOrdinal(W("abcX"), 3, W("ABCY"), 3, TRUE), CSTR_EQUAL);
    EXPECT_EQ(CompareStringOrdinal(W("ab"), 2, W("abc"), 3, FALSE), CSTR_LESS_THAN);
    SetLastError(0);
    // A null string gives 0, which is not a CSTR_ value, and sets ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CompareStringOrdinal(nullptr, -1, W("a"), -1, TRUE), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    EXPECT_EQ(_wcsnicmp(W("HelloX"), W("helloY"), 5), 0);
    EXPECT_NE(_wcsnicmp(W("HelloX"), W("helloY"), 6), 0);
    EXPECT_EQ(_stricmp("Hello_World", "hELLO_wORLD"), 0);
    EXPECT_LT(_stricmp("_", "A"), 0);
    EXPECT_EQ(_strnicmp("abcX", "ABCY", 3), 0);
    EXPECT_NE(_stricmp("\xC3\xA4", "\xC3\x84"), 0);  // narrow folding is ASCII only
    // With a null argument _wcsicmp returns INT_MAX rather than a sign.
    EXPECT_EQ(_wcsicmp(nullptr, W("a")), INT_MAX);
}

TEST(Compare, LstrcmpOrdersLinguistically) {
    // Case decides only when the letters otherwise tie, so "Abc" sorts before "abd" under both
    // lstrcmpW and lstrcmpiW.
    struct Row { LPCWSTR a, b; int cmp, icmp; } rows[] = {
        {W("a"), W("B"), -1, -1},    // letters before case
        {W("a"), W("A"), -1, 0},     // lower case first when only case differs
        {W("Abc"), W("abd"), -1, -1},
        {W("1"), W("a"), -1, -1},    // digits before letters
        {W("_"), W("1"), -1, -1},    // punctuation before digits
        {W("ab"), W("a"), 1, 1},
        {W("same"), W("same"), 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
        EXPECT_EQ(Sign(lstrcmpW(r.a, r.b)), r.cmp);
        // The reversed call must give the opposite sign.
        EXPECT_EQ(Sign(lstrcmpW(r.b, r.a)), -r.cmp);
        EXPECT_EQ(Sign(lstrcmpiW(r.a, r.b)), r.icmp);
    }
    EXPECT_EQ(lstrcmpiA("Hello", "hELLO"), 0);
    // A null string sorts before any non-null one, and two nulls compare equal.
    EXPECT_LT(lstrcmpW(nullptr, W("a")), 0);
    EXPECT_EQ(lstrcmpW(nullptr, nullptr), 0);
}

TEST(Case, MapsLettersBothWays) {
    // Each pair must map in both directions and classify as upper and lower case; pairs need not
    // be adjacent, as 0x178 and 0xFF show.
    struct Row { WCHAR upper, lower; } pairs[] = {
        {'A', 'a'}, {'Z', 'z'}, {0xC0, 0xE0}, {0xDE, 0xFE}, {0x178, 0xFF}, {0x100, 0x101}, {0x139, 0x13A},
        {0x141, 0x142}, {0x14A, 0x14B}, {0x152, 0x153}, {0x179, 0x17A}, {0x17D, 0x17E}, {0x386, 0x3AC},
        {0x388, 0x3AD}, {0x38F, 0x3CE}, {0x391, 0x3B1}, {0x3A3, 0x3C3}, {0x3A9, 0x3C9}, {0x400, 0x450},
        {0x410, 0x430}, {0x42F, 0x44F}, {0x460, 0x461}, {0x531, 0x561}, {0xFF21, 0xFF41},
    };
    for (const auto &p : pairs) {
        SCOPED_TRACE(testing::Message() << std::hex << (unsigned)p.upper);
        EXPECT_EQ(towlower(p.upper), p.lower);
        EXPECT_EQ(towupper(p.lower), p.upper);
        EXPECT_TRUE(iswupper(p.upper));
        EXPECT_TRUE(iswlower(p.lower));
    }
    // Unchanged: no case, no pair, or the dotted/dotless i.
    for (WCHAR c : {WCHAR('1'), WCHAR('_'), WCHAR(0xD7), WCHAR(0xF7), WCHAR(0xDF), WCHAR(0x130), WCHAR(0x131),
                    WCHAR(0x4E2D)}) {
        EXPECT_EQ(towlower(c), c);
        EXPECT_EQ(towupper(c), c);
    }
    // towupper sends 0x3C2 to 0x3A3, while towlower of 0x3A3 gives 0x3C3, so the mapping is not
    // one-to-one.
    EXPECT_EQ(towupper(WCHAR(0x3C2)), WCHAR(0x3A3));  // final sigma

    WCHAR s[] = W("Grüße ΣΟΦΙΑ");
    // CharLowerW converts in place and returns the same pointer; ß has no single upper-case form,
    // so CharUpperW leaves it as is.
    EXPECT_EQ(CharLowerW(s), s);
    EXPECT_EQ(WString(s), W("grüße σοφια"));
    EXPECT_EQ(CharUpperW(s), s);
    EXPECT_EQ(WString(s), W("GRÜßE ΣΟΦΙΑ"));
    // A pointer value that fits in 16 bits is taken as one character, and the converted character
    // comes back in the return value.
    EXPECT_EQ((WCHAR)(ULONG_PTR)CharLowerW((LPWSTR)(ULONG_PTR)WCHAR(0xC4)), WCHAR(0xE4));
    EXPECT_EQ((WCHAR)(ULONG_PTR)CharUpperW((LPWSTR)(ULONG_PTR)WCHAR('q')), WCHAR('Q'));
}

TEST(Case, ClassifiesCharacters) {
    // iswalnum is checked as the union of alpha and digit; only the ASCII digits count as digits,
    // so 0xFF10 answers false to every class here.
    struct Row { WCHAR c; bool space, digit, alpha, xdigit; } rows[] = {
        {' ', 1, 0, 0, 0}, {'\t', 1, 0, 0, 0}, {0xA0, 1, 0, 0, 0}, {0x3000, 1, 0, 0, 0},
        {'7', 0, 1, 0, 1}, {'f', 0, 0, 1, 1}, {'G', 0, 0, 1, 0}, {0xB2, 0, 0, 0, 0},  // superscript two: no digit
        {0xE9, 0, 0, 1, 0}, {0x3B1, 0, 0, 1, 0}, {0x436, 0, 0, 1, 0}, {0x4E2D, 0, 0, 1, 0},
        {'_', 0, 0, 0, 0}, {0xD7, 0, 0, 0, 0}, {0xFF10, 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << (unsigned)r.c);
        EXPECT_EQ(!!iswspace(r.c), r.space);
        EXPECT_EQ(!!iswdigit(r.c), r.digit);
        EXPECT_EQ(!!iswalpha(r.c), r.alpha);
        EXPECT_EQ(!!iswalnum(r.c), r.alpha || r.digit);
        EXPECT_EQ(!!iswxdigit(r.c), r.xdigit);
    }
}

// ---- secure copies ----

TEST(Secure, ErrorsEmptyTheDestinationAndReturnErrno) {
    // Each call runs on a buffer holding "xyz"; on error the destination is emptied, except with
    // size 0, where there is no room even for the terminator and "xyz" stays.
    struct Row {
        const char *what;
        errno_t (*call)(WCHAR *buf);  // buf has 6 units, holding "xyz"
        errno_t ret;
        LPCWSTR want;
    } rows[] = {
        {"wcscpy_s fits", [](WCHAR *b) { return wcscpy_s(b, 6, W("hello")); }, 0, W("hello")},
        {"wcscpy_s too small", [](WCHAR *b) { return wcscpy_s(b, 6, W("hello!")); }, ERANGE, W("")},
        {"wcscpy_s null source", [](WCHAR *b) { return wcscpy_s(b, 6, nullptr); }, EINVAL, W("")},
        {"wcscpy_s zero size", [](WCHAR *b) { return wcscpy_s(b, 0, W("a")); }, EINVAL, W("xyz")},
        {"wcsncpy_s count", [](WCHAR *b) { return wcsncpy_s(b, 6, W("abcdefgh"), 3); }, 0, W("abc")},
        {"wcsncpy_s count too big", [](WCHAR *b) { return wcsncpy_s(b, 6, W("abcdefgh"), 7); }, ERANGE, W("")},
        {"wcsncpy_s short source", [](WCHAR *b) { return wcsncpy_s(b, 6, W("ab"), 7); }, 0, W("ab")},
        {"wcsncpy_s truncate", [](WCHAR *b) { return wcsncpy_s(b, 6, W("abcdefgh"), _TRUNCATE); }, STRUNCATE,
         W("abcde")},
        {"wcsncpy_s truncate fits", [](WCHAR *b) { return wcsncpy_s(b, 6, W("abcde"), _TRUNCATE); }, 0, W("abcde")},
        {"wcsncpy_s zero count", [](WCHAR *b) { return wcsncpy_s(b, 6, nullptr, 0); }, 0, W("")},
        {"wcscat_s fits", [](WCHAR *b) { return wcscat_s(b, 6, W("ab")); }, 0, W("xyzab")},
        {"wcscat_s too small", [](WCHAR *b) { return wcscat_s(b, 6, W("abc")); }, ERANGE, W("")},
        {"wcscat_s unterminated", [](WCHAR *b) { return wcscat_s(b, 3, W("a")); }, EINVAL, W("")},
        {"_wcslwr_s", [](WCHAR *b) { return _wcslwr_s(b, 6); }, 0, W("xyz")},
        {"_wcsupr_s", [](WCHAR *b) { return _wcsupr_s(b, 6); }, 0, W("XYZ")},
        {"_wcsupr_s unterminated", [](WCHAR *b) { return _wcsupr_s(b, 3); }, EINVAL, W("")},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // All units after "xyz" are NUL, but with a size of 3 the first NUL lies outside the
        // stated buffer, so wcscat_s and _wcsupr_s see an unterminated string. wcsncpy_s with
        // count 7 of "abcdefgh" needs 8 units against 6 and fails, while the source "ab" stops at
        // its NUL and fits.
        WCHAR buf[8] = {'x', 'y', 'z', 0, 0, 0, 0, 0};
        errno = 0;
        EXPECT_EQ(r.call(buf), r.ret);
        // errno mirrors the return value on errors but stays 0 for STRUNCATE, since truncation was
        // asked for with _TRUNCATE.
        EXPECT_EQ(errno, r.ret == STRUNCATE ? 0 : r.ret);
        EXPECT_EQ(WString(buf), r.want);
    }
    WCHAR arr[4];
    EXPECT_EQ(wcscpy_s(arr, W("abc")), 0);
    // "abc" fills all 4 units with its NUL, so one more character would need 5.
    EXPECT_EQ(wcscat_s(arr, W("d")), ERANGE);  // array form takes the size from the array
    EXPECT_EQ(wcscpy_s(nullptr, 4, W("a")), EINVAL);
}

TEST(Secure, NarrowFormsFollowTheSameRules) {
    // strncpy_s with count 6 needs 7 bytes in a 6-byte buffer, hence ERANGE; _strlwr_s lowers only
    // the ASCII 'A'.
    struct Row {
        const char *what;
        errno_t (*call)(char *buf);  // buf has 6 bytes, holding "xyz"
        errno_t ret;
        const char *want;
    } rows[] = {
        {"strcpy_s fits", [](char *b) { return strcpy_s(b, 6, "hello"); }, 0, "hello"},
        {"strcpy_s too small", [](char *b) { return strcpy_s(b, 6, "hello!"); }, ERANGE, ""},
        {"strncpy_s truncate", [](char *b) { return strncpy_s(b, 6, "abcdefgh", _TRUNCATE); }, STRUNCATE, "abcde"},
        {"strncpy_s count too big", [](char *b) { return strncpy_s(b, 6, "abcdefgh", 6); }, ERANGE, ""},
        {"strcat_s fits", [](char *b) { return strcat_s(b, 6, "ab"); }, 0, "xyzab"},
        {"strcat_s too small", [](char *b) { return strcat_s(b, 6, "abc"); }, ERANGE, ""},
        {"_strlwr_s ASCII only",
         [](char *b) {
             strcpy_s(b, 6, "A\xC3\x84");
             return _strlwr_s(b, 6);
         },
         0, "a\xC3\x84"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        char buf[8] = "xyz";
        // Only the return value and the content are checked here, not errno.
        EXPECT_EQ(r.call(buf), r.ret);
        EXPECT_STREQ(buf, r.want);
    }
    // The copy from _strdup is released with free.
    char *dup = _strdup("copy");
    EXPECT_STREQ(dup, "copy");
    free(dup);
}

// ---- numbers ----

TEST(Numbers, ParseLikeTheCrt) {
    // Each lambda widens its parser's result to LONGLONG so all widths share one row type; used is
    // how far end lands past the start.
    struct Row {
        const char *what;
        LONGLONG (*parse)(LPCWSTR s, WCHAR **end, int base);
        LPCWSTR in;
        int base;
        LONGLONG want;
        int used;
        int err;
    } rows[] = {
        {"wcstol sign and space", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstol(s, e, b); },
         W("  -123xyz"), 10, -123, 6, 0},
        {"wcstol hex prefix", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstol(s, e, b); }, W("0x1A"), 16,
         26, 4, 0},
        {"wcstol base 0 hex", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstol(s, e, b); }, W("0X1a"), 0,
         26, 4, 0},
        {"wcstol base 0 octal", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstol(s, e, b); }, W("017"), 0,
         15, 3, 0},
        {"wcstol 0x without digits", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstol(s, e, b); },
         W("0xg"), 16, 0, 1, 0},
        {"wcstol no digits", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstol(s, e, b); }, W(" -x"), 10, 0,
         0, 0},
        {"wcstol is 32-bit", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstol(s, e, b); },
         W("2147483648"), 10, INT32_MAX, 10, ERANGE},
        {"wcstol minimum", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstol(s, e, b); },
         W("-2147483648"), 10, INT32_MIN, 11, 0},
        {"wcstol below minimum", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstol(s, e, b); },
         W("-2147483649"), 10, INT32_MIN, 11, ERANGE},
        {"wcstoul max", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstoul(s, e, b); }, W("4294967295"),
         10, 0xFFFFFFFFll, 10, 0},
        {"wcstoul overflow", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstoul(s, e, b); },
         W("4294967296"), 10, 0xFFFFFFFFll, 10, ERANGE},
        {"wcstoul negates", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstoul(s, e, b); }, W("-1"), 10,
         0xFFFFFFFFll, 2, 0},
        {"_wcstoi64 is 64-bit", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return _wcstoi64(s, e, b); },
         W("-9223372036854775808"), 10, INT64_MIN, 20, 0},
        {"_wcstoi64 overflow", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return _wcstoi64(s, e, b); },
         W("9223372036854775808"), 10, INT64_MAX, 19, ERANGE},
        {"_wcstoui64 hex", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return (LONGLONG)_wcstoui64(s, e, b); },
         W("FFFFFFFFFFFFFFFF"), 16, -1, 16, 0},
        {"wcstoll base 36", [](LPCWSTR s, WCHAR **e, int b) -> LONGLONG { return wcstoll(s, e, b); }, W("zZ"), 36,
         35 * 36 + 35, 2, 0},
    };
    // E.g. " -x" has no digits, so end stays at the start (0) and the value is 0; "0xg" in base 16
    // parses only the 0, so end is 1; on overflow end still passes every digit, as "2147483648"
    // uses 10 with ERANGE; "zZ" in base 36 gives 35 * 36 + 35 = 1295.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        WCHAR *end = nullptr;
        errno = 0;
        EXPECT_EQ(r.parse(r.in, &end, r.base), r.want);
        EXPECT_EQ(end - r.in, r.used);
        EXPECT_EQ(errno, r.err);
    }
    // _wtoi stops at the first non-digit and saturates at INT32_MAX on overflow; _ttoi maps to the
    // wide or narrow form depending on the character set.
    EXPECT_EQ(_wtoi(W(" 42abc")), 42);
    EXPECT_EQ(_wtoi(W("99999999999")), INT32_MAX);
    EXPECT_EQ(_wtol(W("-7")), -7);
    EXPECT_EQ(_wtoi64(W("12345678901")), 12345678901ll);
    EXPECT_EQ(_ttoi(_T("17")), 17);
}

// ---- search, copy and token helpers ----

TEST(Strings, SearchAndCopy) {
    // The separators sit at 1, 3 and 5 and the terminator at 7, which wcschr also finds when
    // searching for 0.
    LPCWSTR s = W("a/b\\c/d");
    EXPECT_EQ(wcschr(s, '/') - s, 1);
    EXPECT_EQ(wcsrchr(s, '/') - s, 5);
    EXPECT_EQ(wcschr(s, 0) - s, 7);
    EXPECT_EQ(wcschr(s, 'x'), nullptr);
    EXPECT_EQ(wcsstr(s, W("c/")) - s, 4);
    // An empty needle matches at the start of the string.
    EXPECT_EQ(wcsstr(s, W("")), s);
    EXPECT_EQ(wcsstr(s, W("cd")), nullptr);
    EXPECT_EQ(wcspbrk(s, W("\\x")) - s, 3);
    EXPECT_EQ(wcsspn(W("  \tx"), W(" \t")), 3u);
    EXPECT_EQ(wcscspn(W("abc;d"), W(";,")), 3u);
    // The emoji takes two units, so the length is 3.
    EXPECT_EQ(wcslen(W("€😀")), 3u);
    EXPECT_EQ(wcsnlen(W("abcdef"), 4), 4u);
    EXPECT_LT(wcscmp(W("a"), W("\xE9")), 0);  // unsigned units
    EXPECT_EQ(wcsncmp(W("abcX"), W("abcY"), 3), 0);
    WCHAR mut[] = W("x.y");
    WCHAR *dot = wcschr(mut, '.');  // non-const in, non-const out
    *dot = '_';
    EXPECT_EQ(WString(mut), W("x_y"));

    WCHAR buf[8];
    // Filling with 'Q' shows which units wcsncpy wrote: two letters, two NULs up to n = 4, and the
    // fifth unit left alone.
    wmemset(buf, 'Q', 8);
    wcsncpy(buf, W("ab"), 4);
    EXPECT_EQ(WString(buf, 5), WString(W("ab\0\0Q"), 5));  // pads with NULs up to n
    wcscpy(buf, W("ab"));
    // wcsncat appends at most 2 units and then a NUL.
    wcsncat(buf, W("cdef"), 2);
    EXPECT_EQ(WString(buf), W("abcd"));
    // The count includes the terminator, so 4 copies 3 characters.
    EXPECT_EQ(lstrcpynW(buf, W("abcdef"), 4), buf);
    EXPECT_EQ(WString(buf), W("abc"));
    // lstrcatW returns its destination, so the length of "abc" plus "de" is 5.
    EXPECT_EQ(lstrlenW(lstrcatW(buf, W("de"))), 5);
    // A null string has length 0, and copying into a null destination returns null.
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrcpyW(nullptr, W("a")), nullptr);

    // The copy from _wcsdup is released with free.
    WCHAR *dup = _wcsdup(W("dup"));
    EXPECT_EQ(WString(dup), W("dup"));
    free(dup);
}

TEST(Strings, TokenizeWithContext) {
    // Leading, repeated and trailing delimiters produce no empty tokens; the text is an array
    // because wcstok_s writes NULs into it.
    WCHAR text[] = W(",,alpha, beta,,gamma,");
    WCHAR *ctx = nullptr;
    std::vector<WString> got;
    // The first call passes the text and later calls pass nullptr, so ctx alone carries the
    // position between calls.
    for (WCHAR *t = wcstok_s(text, W(", "), &ctx); t; t = wcstok_s(nullptr, W(", "), &ctx)) got.push_back(t);
    EXPECT_EQ(got, (std::vector<WString>{W("alpha"), W("beta"), W("gamma")}));
    WCHAR *none = nullptr;
    errno = 0;
    // With no string and a context holding nullptr there is nothing to resume, so the call returns
    // nullptr and sets EINVAL.
    EXPECT_EQ(wcstok_s(nullptr, W(","), &none), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
