/*
 * Checks the narrow and wide printf-style formatting calls, along with the StrSafe string helpers,
 * against tables of expected output. FormatTable is a typed fixture, so each table runs once for
 * char and once for WCHAR. Family<C> supplies the formatting calls for one character width and
 * turns UTF-8 literals into strings of that width. Args<C> turns the N and O markers into strings
 * of the right width and keeps any widened copies alive while the calls run. Ok requires four
 * entry points to agree on text and length, Bad requires each of them to refuse, and the row
 * tables fill buffers with 'Q' so each row shows exactly which units a call wrote.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <type_traits>

#include <strsafe.h>
#include <tchar.h>
#include <windows.h>

#include "wide_string.h"

namespace {

// Converts in two passes, because with a length of -1 the first call writes nothing and returns
// the unit count including the terminator; the second pass fills the string.
WString Widen(const char *utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    WString w(n, 0);
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w.data(), n);
    // The count from the first pass includes the terminator, so it is dropped here. For example,
    // "ab" gives n = 3 and the result "ab"; an empty input gives n = 1 and an empty result.
    w.pop_back();
    return w;
}

// One table serves both families: C is the format's character type.
template <class C> struct Family;
// The narrow table. Other names the opposite width, which Args uses for O arguments and the
// %S-style rows.
template <> struct Family<char> {
    using Other = WCHAR;
    static std::string Text(const char *utf8) { return utf8; }
    // With _TRUNCATE the output is cut to fit the buffer, and the call returns -1 when it was cut
    // (see the BufferProtocols rows).
    template <class... A> static int Truncate(char *b, size_t n, const char *f, A... a) {
        return _snprintf_s(b, n, _TRUNCATE, f, a...);
    }
    // Measures the formatted length without writing anything; Ok and Bad compare it with the
    // Truncate result.
    template <class... A> static int Count(const char *f, A... a) { return _scprintf(f, a...); }
    // The result must equal the buffer output in Ok, and in Bad it must equal the text that comes
    // before the refused conversion.
    template <class... A> static std::string Whole(const char *f, A... a) { return PalFormatA(f, a...); }
    // Secure, Plain and Sized share one signature so that a BufRow can point at any of them. Plain
    // ignores the size and Sized ignores the count.
    static int Secure(char *b, size_t size, size_t count, const char *f) { return _snprintf_s(b, size, count, f); }
    static int Plain(char *b, size_t, size_t count, const char *f) { return _snprintf(b, count, f); }
    static int Sized(char *b, size_t size, size_t, const char *f) { return sprintf_s(b, size, f); }
};
// The wide table mirrors the narrow one, using the wide calls and PalFormatW.
template <> struct Family<WCHAR> {
    using Other = char;
    static WString Text(const char *utf8) { return Widen(utf8); }
    template <class... A> static int Truncate(WCHAR *b, size_t n, const WCHAR *f, A... a) {
        return _snwprintf_s(b, n, _TRUNCATE, f, a...);
    }
    template <class... A> static int Count(const WCHAR *f, A... a) { return _scwprintf(f, a...); }
    template <class... A> static WString Whole(const WCHAR *f, A... a) { return PalFormatW(f, a...); }
    static int Secure(WCHAR *b, size_t size, size_t count, const WCHAR *f) { return _snwprintf_s(b, size, count, f); }
    static int Plain(WCHAR *b, size_t, size_t count, const WCHAR *f) { return _snwprintf(b, count, f); }
    static int Sized(WCHAR *b, size_t size, size_t, const WCHAR *f) { return swprintf_s(b, size, f); }
};

// String arguments named by width relative to the family: N is the format's own width, O the other one.
struct N { const char *s; };
// Both markers hold UTF-8, so one table row can describe an argument for either family.
struct O { const char *s; };

// Args is applied to every argument at each call: N becomes a string of C, O becomes a string of
// the other width, and all other values pass through unchanged.
template <class C> class Args {
public:
    template <class T> auto operator()(T v) {
        // if constexpr picks one branch per argument type at compile time, so the auto return type
        // can differ from branch to branch.
        if constexpr (std::is_same_v<T, N>) return Keep<C>(v.s);
        else if constexpr (std::is_same_v<T, O>) return Keep<typename Family<C>::Other>(v.s);
        else return v;
    }

private:
    // A null pointer stays null, which the "(null)" rows depend on. A narrow target gets the
    // original pointer back; a wide target gets a pointer to a widened copy held in wide_.
    template <class X> const X *Keep(const char *s) {
        if (!s) return nullptr;
        if constexpr (sizeof(X) == 1) return s;
        else return wide_.emplace_back(Widen(s)).c_str();
    }
    // A deque does not move its existing elements on emplace_back, so pointers handed out earlier
    // stay valid until Args is destroyed at the end of Ok or Bad.
    std::deque<WString> wide_;
};

template <class C> class FormatTable : public ::testing::Test {
protected:
    using F = Family<C>;
    // Expect `want` (UTF-8) from `fmt` (ASCII) in every whole-text entry point of the family.
    template <class... A> void Ok(int line, const char *fmt, const char *want, A... a) {
        // The trace adds the calling row's line and its format to any failure reported below.
        SCOPED_TRACE(testing::Message() << "line " << line << ": " << fmt);
        Args<C> arg;
        auto f = F::Text(fmt);
        auto expect = F::Text(want);
        C buf[256];
        // The buffer is prefilled with '#' so that stale contents cannot pass as output.
        std::fill(std::begin(buf), std::end(buf), C('#'));
        // 256 units is far more than any expected text needs, so nothing is cut and the return
        // value is the full length.
        EXPECT_EQ(F::Truncate(buf, 256, f.c_str(), arg(a)...), (int)expect.size());
        EXPECT_EQ(std::basic_string<C>(buf), expect);
        EXPECT_EQ(F::Count(f.c_str(), arg(a)...), (int)expect.size());
        EXPECT_EQ(F::Whole(f.c_str(), arg(a)...), expect);
    }
    // A refused conversion: -1, errno EINVAL, empty buffer; the whole-text helper keeps what came before.
    template <class... A> void Bad(int line, const char *fmt, const char *before, A... a) {
        SCOPED_TRACE(testing::Message() << "line " << line << ": " << fmt);
        Args<C> arg;
        auto f = F::Text(fmt);
        C buf[64];
        // The 'x' shows at the check below that the refused call still wrote a terminator at the
        // start of the buffer.
        buf[0] = 'x';
        // errno is cleared so that the EINVAL checked next can only come from this call.
        errno = 0;
        EXPECT_EQ(F::Truncate(buf, 64, f.c_str(), arg(a)...), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(buf[0], C(0));
        EXPECT_EQ(F::Count(f.c_str(), arg(a)...), -1);
        // For example, "ab%n" must yield "ab", and "%1$d" must yield an empty string.
        EXPECT_EQ(F::Whole(f.c_str(), arg(a)...), F::Text(before));
    }
};

using Families = ::testing::Types<char, WCHAR>;
class FamilyNames {
public:
    // gtest calls this to name each instantiation; the int is the type's index and is not used.
    template <class T> static std::string GetName(int) { return sizeof(T) == 1 ? "Narrow" : "Wide"; }
};
TYPED_TEST_SUITE(FormatTable, Families, FamilyNames);

// Builds a double from an exact bit pattern. memcpy copies the bytes without breaking aliasing
// rules.
double FromBits(uint64_t bits) {
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// __LINE__ ties each trace to its row. this-> is needed because inside a TYPED_TEST the fixture is
// a dependent base.
#define OK(...) this->Ok(__LINE__, __VA_ARGS__)
#define BAD(...) this->Bad(__LINE__, __VA_ARGS__)

TYPED_TEST(FormatTable, Integers) {
    // -1 printed with %u gives 4294967295, which shows that int is 32 bits.
    OK("%d|%i|%u", "42|-7|4294967295", 42, -7, -1);
    OK("%5d|%-5d|%05d|%+d|% d", "   42|42   |00042|+5| 5", 42, 42, 42, 5, 5);
    OK("%-05d|%+05d|% 05d", "7    |+0007| 0007", 7, 7, 7);
    // A precision of 0 prints nothing for the value 0 but prints "1" for 1. When a precision is
    // given, the 0 flag of %08.3d is ignored and spaces pad the output.
    OK("%.3d|%8.3d|%.0d|%.0d|%08.3d", "007|     007||1|     007", 7, 7, 0, 1, 7);
    OK("%x|%X|%#x|%#X|%#x|%o|%#o|%#o", "ff|FF|0xff|0XFF|0|17|017|0", 255, 255, 255, 255, 0, 15, 15, 0);
    OK("%#10x|%#010x|%-#8o|", "      0xab|0x000000ab|0253    |", 0xab, 0xab, 0xab);
    // A negative width taken from * left-justifies, so -5 gives "42   ". A negative precision
    // counts as no precision.
    OK("%*d|%-*d|%.*d|%*d|%.*d", "   42|42   |007|42   |42", 5, 42, 5, 42, 3, 7, -5, 42, -1, 42);
    // l is 32-bit as on Windows: the upper half of a 64-bit argument is not read.
    OK("%lx|%ld|%lu", "ffffffff|-1|4294967295", 0x1FFFFFFFFull, (LONG)-1, (ULONG)0xFFFFFFFF);
    OK("%I64d|%I64u|%I64x", "-9223372036854775808|18446744073709551615|123456789abcdef0", INT64_MIN, UINT64_MAX,
       0x123456789ABCDEF0ull);
    OK("%lld|%llX|%I32d|%I32x", "-5|FFFFFFFFFFFFFFFF|-2|fffffffe", -5ll, ~0ull, -2, -2);
    OK("%Iu|%Ix|%zu|%zd|%jd|%td", "18446744073709551615|ffffffffffffffff|123|-1|-5|-3", SIZE_MAX, SIZE_MAX,
       (size_t)123, (SSIZE_T)-1, (intmax_t)-5, (ptrdiff_t)-3);
    // The h and hh sizes narrow the value: 0x11234 prints as 1234 with %hx, and 128 prints as -128
    // with %hhd.
    OK("%hd|%hu|%hx|%hhd|%hhu|%hhx", "-1|65535|1234|-128|255|ff", 0xFFFF, -1, 0x11234, 128, -1, 0x1FF);
    // %p prints 16 uppercase hex digits padded with zeros, and null prints as all zeros.
    OK("%p|%p", "000000000012FF40|0000000000000000", (void *)0x12FF40, nullptr);
    OK("%20p|%-18p|", "    00007FFDEADBEEF0|00007FFDEADBEEF0  |", (void *)0x7FFDEADBEEF0, (void *)0x7FFDEADBEEF0);
    OK("100%% sure %d%%", "100% sure 5%", 5);
    OK("", "");
}

TYPED_TEST(FormatTable, Strings) {
    OK("[%s]|[%S]", "[abc]|[def]", N{"abc"}, O{"def"});
    // h forces a narrow argument and l or w forces a wide one, whatever the family, so the same
    // raw arguments work in both instantiations.
    OK("%hs|%ls|%ws|%hS|%lS|%wS", "n|w|w|n|w|w", "n", W("w"), W("w"), "n", W("w"), W("w"));
    OK("%5s|%-5s|%.2s|%5.1s|", "  abc|abc  |ab|    a|", N{"abc"}, N{"abc"}, N{"abc"}, N{"abc"});
    // Null strings print as "(null)", and a precision cuts that text as well, for example "(nu"
    // with %.3s.
    OK("%s|%S|%hs|%ls|%.3s", "(null)|(null)|(null)|(null)|(nu", N{nullptr}, O{nullptr}, (const char *)nullptr,
       (const WCHAR *)nullptr, N{nullptr});
    // Narrow text is UTF-8 in and out.
    OK("%hs|%ls|%s|%S", "äö€😀|äö€😀|Grüße|ΣΟΦΙΑ", "äö€😀", W("äö€😀"), N{"Grüße"}, O{"ΣΟΦΙΑ"});
    // Precision never splits a character.
    OK("%.3hs|%.1ls|%.2ls|%.4hs|", "ä||😀|😀|", "äö", W("😀"), W("😀x"), "😀x");
    OK("%c%c|%C|%hc%lc%wc|%3c|%-3c|", "AB|x|abc|  a|a  |", 'A', 'B', 'x', 'a', 'b', 'c', 'a', 'a');
    OK("%lc%wc", "€ж", 0x20AC, 0x436);
    OK("[%s] %s: %d items in %I64u ms", "[INFO] auth: 3 items in 12345678901 ms", N{"INFO"}, N{"auth"}, 3,
       12345678901ull);
}

TYPED_TEST(FormatTable, Floats) {
    OK("%f|%.2f|%.0f|%#.0f", "3.141593|3.14|3|3.", 3.14159265, 3.14159265, 3.0, 3.0);
    OK("%e|%E|%.3e|%e", "1.000000e+00|1.500000E-10|1.235e+05|1.000000e+100", 1.0, 1.5e-10, 123456.0, 1e100);
    OK("%g|%G|%g|%g|%#g", "0.0001|1E-05|1e+100|100000|1.00000", 0.0001, 0.00001, 1e100, 100000.0, 1.0);
    OK("%10.3f|%-10.3f|%+.1f|% .1f|%010.2f", "     3.142|3.142     |+1.5| 1.5|-000001.50", 3.14159, 3.14159, 1.5,
       1.5, -1.5);
    OK("%a|%.2a|%A|%a", "0x1.0000000000000p+0|0x1.80p+1|0X1.8000000000000P+1|-0x0.0000000000000p+0", 1.0, 3.0,
       3.0, -0.0);
    // * takes the width and the precision from the arguments, so 6 and 2 turn 2.5 into "  2.50".
    OK("%*.*f|%Lf|%lf", "  2.50|2.500000|0.500000", 6, 2, 2.5, 2.5L, 0.5);
    OK("%f|%F|%e|%+f|%6f|%-6f|", "inf|INF|-inf|+inf|   inf|inf   |", INFINITY, INFINITY, -INFINITY, INFINITY,
       INFINITY, INFINITY);
    OK("%f|%G|%f|%f", "nan|-NAN(IND)|-nan(ind)|nan(snan)", FromBits(0x7FF8000000000000ull),
       FromBits(0xFFF8000000000000ull), FromBits(0xFFF8000000000000ull), FromBits(0x7FF4000000000000ull));
}

// %n is refused. sink still being 0 at the end shows that nothing was written through the pointer.
TYPED_TEST(FormatTable, RefusesBadConversions) {
    int sink = 0;
    BAD("ab%n", "ab", &sink);
    BAD("ab%hn", "ab", &sink);
    BAD("%d then %y", "1 then ", 1);
    BAD("trailing %", "trailing ");
    // Positional arguments are refused; nothing precedes them, so the whole-text result is empty.
    BAD("%1$d", "", 5);
    BAD("%Z", "", (void *)nullptr);
    EXPECT_EQ(sink, 0);
}

TYPED_TEST(FormatTable, FamilySpecificWidths) {
    if constexpr (sizeof(TypeParam) == 2) {
        // In the wide family the width counts wide units, so "äö€" (3 units) is padded with three
        // spaces to reach 6.
        OK("%c|%6ls|%6hs|%hc", "€|   äö€|   äö€|\xEF\xBF\xBD", 0x20AC, W("äö€"), "äö€", 0xC3);
    } else {
        // Width counts output units: bytes in the narrow family.
        OK("%C|%6ls|%8ls|%c", "€|äö€| äö€|\xC3", 0x20AC, W("äö€"), W("äö€"), 0xC3);
    }
}

// ---- buffer protocols ----

template <class C> struct BufRow {
    const char *what;
    // Points at one of Family's Secure, Plain or Sized calls.
    int (*call)(C *buf, size_t size, size_t count, const C *fmt);
    size_t size, count;
    const char *fmt;
    int ret;
    const char *content;  // what the buffer holds up to its terminator, or its first `size` units
    // When this is false, only content.size() units are compared, and the next unit must still be
    // 'Q'.
    bool terminated;
    // The errno expected after the call; 0 means errno is left unchanged.
    int err;
};

TYPED_TEST(FormatTable, BufferProtocols) {
    using F = Family<TypeParam>;
    using C = TypeParam;
    // For example, "_s count too large empties": size 5 with count 10 cannot hold 7 characters, so
    // the call empties the buffer and sets ERANGE. "sized: zero size" leaves the 'Q's alone, which
    // is why its content is "QQQQ".
    const BufRow<C> rows[] = {
        {"_s truncate: cut and terminated", F::Secure, 5, _TRUNCATE, "abcdefg", -1, "abcd", true, 0},
        {"_s truncate: exact fit", F::Secure, 5, _TRUNCATE, "abcd", 4, "abcd", true, 0},
        {"_s truncate: needs the terminator too", F::Secure, 5, _TRUNCATE, "abcde", -1, "abcd", true, 0},
        {"_s count below size cuts", F::Secure, 10, 3, "abcdef", -1, "abc", true, 0},
        {"_s count below size fits", F::Secure, 10, 3, "abc", 3, "abc", true, 0},
        {"_s count too large empties", F::Secure, 5, 10, "abcdefg", -1, "", true, ERANGE},
        {"_s count too large fits", F::Secure, 5, 10, "abc", 3, "abc", true, 0},
        {"_s null format", F::Secure, 5, _TRUNCATE, nullptr, -1, "", true, EINVAL},
        {"plain: exact fit has no terminator", F::Plain, 0, 4, "abcd", 4, "abcd", false, 0},
        {"plain: too long", F::Plain, 0, 4, "abcde", -1, "abcd", false, 0},
        {"plain: fits with terminator", F::Plain, 0, 4, "ab", 2, "ab", true, 0},
        {"sized: too small empties", F::Sized, 4, 0, "abcd", -1, "", true, ERANGE},
        {"sized: fits", F::Sized, 4, 0, "abc", 3, "abc", true, 0},
        {"sized: zero size", F::Sized, 0, 0, "a", -1, "QQQQ", false, EINVAL},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        C buf[16];
        std::fill(std::begin(buf), std::end(buf), C('Q'));
        // A null format still needs a Text object to exist, but the call below receives nullptr.
        auto fmt = F::Text(r.fmt ? r.fmt : "");
        errno = 0;
        EXPECT_EQ(r.call(buf, r.size, r.count, r.fmt ? fmt.c_str() : nullptr), r.ret);
        EXPECT_EQ(errno, r.err);
        auto want = F::Text(r.content);
        if (r.terminated) {
            EXPECT_EQ(std::basic_string<C>(buf), want);
        } else {
            EXPECT_EQ(std::basic_string<C>(buf, want.size()), want);
            EXPECT_EQ(buf[want.size()], C('Q'));  // nothing written past the count
        }
    }
    // With a null buffer and a count of 0, Plain returns the length "abc" needs, which is 3.
    EXPECT_EQ(F::Plain(nullptr, 0, 0, F::Text("abc").c_str()), 3);  // size probe
}

TEST(Format, WideEntryPoints) {
    WCHAR buf[8];
    // The template form deduces the size from the array, which here is 8 units.
    EXPECT_EQ(swprintf_s(buf, W("%d-%s"), 12, W("ab")), 5);  // array form
    EXPECT_EQ(WString(buf), W("12-ab"));
    // 10 characters do not fit in 8 units, so 7 are kept and followed by the terminator.
    EXPECT_EQ(_snwprintf_s(buf, _TRUNCATE, W("%s"), W("0123456789")), -1);
    EXPECT_EQ(WString(buf), W("0123456"));
    EXPECT_EQ(swprintf(buf, 8, W("%hs"), "0123456789"), -1);  // ISO form: cut, terminated
    EXPECT_EQ(WString(buf), W("0123456"));
    EXPECT_EQ(_scwprintf(W("%5d%ls"), 1, W("xyz")), 8);

    std::vector<WCHAR> big(2048, 'Q');
    // The two strings ask for 1200 units, but wsprintfW stops at 1023 even though the buffer holds
    // 2048.
    EXPECT_EQ(wsprintfW(big.data(), W("%s%s"), WString(600, 'a').c_str(), WString(600, 'b').c_str()), 1023);
    EXPECT_EQ(wcslen(big.data()), 1023u);
    // %lu of 4000000000 gives 10 digits, and "-n" adds 2 more, for 12 units.
    EXPECT_EQ(wsprintfW(big.data(), W("%lu-%S"), (ULONG)4000000000u, "n"), 12);
    EXPECT_EQ(WString(big.data()), W("4000000000-n"));

    // 5000 'x' characters, then '|' and '7', give 5002 units with nothing cut.
    WString longer = PalFormatW(W("%s|%d"), WString(5000, 'x').c_str(), 7);  // never cut
    EXPECT_EQ(longer.size(), 5002u);
    EXPECT_EQ(longer.substr(4998), W("xx|7"));
    EXPECT_EQ(PalFormatA("%ls=%d", W("ключ"), 1), "ключ=1");
    EXPECT_EQ(PalFormatW(nullptr), W(""));
}

TEST(Format, NarrowEntryPoints) {
    char buf[8];
    // The wide "äb" comes out as UTF-8, which is 3 bytes because ä takes two.
    EXPECT_EQ(sprintf_s(buf, "%S", W("äb")), 3);
    EXPECT_STREQ(buf, "äb");
    // The array form takes 4 as a count of characters: 4 are written and -1 reports the cut.
    EXPECT_EQ(_snprintf_s(buf, 4, "%s", "abcdef"), -1);  // array form: at most 4 characters
    EXPECT_STREQ(buf, "abcd");
    // "%08.3f" of 2.5 gives "0002.500", which is 8 characters.
    EXPECT_EQ(_scprintf("%08.3f", 2.5), 8);
    EXPECT_EQ(wsprintfA(buf, "%d%s", 4, "x"), 2);
    EXPECT_STREQ(buf, "4x");
}

// ---- StrSafe ----

TEST(StrSafe, CutsTerminatesAndReports) {
    // Each row calls one StrSafe function on a 16-unit 'Q' buffer. "Cb" sizes are in bytes, so 12
    // bytes means 6 WCHARs and 13 bytes rounds down to 6 as well. "cat onto unterminated" fails
    // because the 'Q's have no terminator within 4 units.
    struct Row {
        const char *what;
        HRESULT (*call)(WCHAR *buf);  // buf has 16 units of 'Q'
        HRESULT hr;
        LPCWSTR want;
    } rows[] = {
        {"printf fits", [](WCHAR *b) { return StringCchPrintfW(b, 16, W("%s-%d"), W("abc"), 12345); }, S_OK,
         W("abc-12345")},
        {"printf cut", [](WCHAR *b) { return StringCchPrintfW(b, 6, W("%s-%d"), W("abc"), 12345); },
         STRSAFE_E_INSUFFICIENT_BUFFER, W("abc-1")},
        {"printf exact", [](WCHAR *b) { return StringCchPrintfW(b, 6, W("%hs"), "abcde"); }, S_OK, W("abcde")},
        {"printf zero", [](WCHAR *b) { return StringCchPrintfW(b, 0, W("x")); }, STRSAFE_E_INVALID_PARAMETER,
         W("QQQQQQQQQQQQQQQQ")},
        {"printf too large", [](WCHAR *b) { return StringCchPrintfW(b, (size_t)STRSAFE_MAX_CCH + 1, W("x")); },
         STRSAFE_E_INVALID_PARAMETER, W("QQQQQQQQQQQQQQQQ")},
        {"printf bad format", [](WCHAR *b) { return StringCchPrintfW(b, 16, W("a%n"), nullptr); },
         STRSAFE_E_INVALID_PARAMETER, W("")},
        {"Cb printf: bytes", [](WCHAR *b) { return StringCbPrintfW(b, 12, W("%s-%d"), W("abc"), 12345); },
         STRSAFE_E_INSUFFICIENT_BUFFER, W("abc-1")},
        {"Cb printf: odd bytes round down", [](WCHAR *b) { return StringCbPrintfW(b, 13, W("%d"), 1234567); },
         STRSAFE_E_INSUFFICIENT_BUFFER, W("12345")},
        {"Cb printf: under one unit", [](WCHAR *b) { return StringCbPrintfW(b, 1, W("x")); },
         STRSAFE_E_INVALID_PARAMETER, W("QQQQQQQQQQQQQQQQ")},
        {"copy fits", [](WCHAR *b) { return StringCchCopyW(b, 4, W("abc")); }, S_OK, W("abc")},
        {"copy cut", [](WCHAR *b) { return StringCchCopyW(b, 4, W("abcd")); }, STRSAFE_E_INSUFFICIENT_BUFFER,
         W("abc")},
        {"copy N", [](WCHAR *b) { return StringCchCopyNW(b, 8, W("abcdef"), 2); }, S_OK, W("ab")},
        {"copy N cut", [](WCHAR *b) { return StringCchCopyNW(b, 3, W("abcdef"), 5); },
         STRSAFE_E_INSUFFICIENT_BUFFER, W("ab")},
        {"Cb copy", [](WCHAR *b) { return StringCbCopyW(b, 8, W("abcdef")); }, STRSAFE_E_INSUFFICIENT_BUFFER,
         W("abc")},
        {"cat", [](WCHAR *b) { return StringCchCopyW(b, 16, W("ab")) | StringCchCatW(b, 16, W("cd")); }, S_OK,
         W("abcd")},
        {"cat cut", [](WCHAR *b) {
             // The concatenation is limited to 4 units: "ab" plus "c" plus the terminator.
             StringCchCopyW(b, 16, W("ab"));
             return StringCchCatW(b, 4, W("cdef"));
         },
         STRSAFE_E_INSUFFICIENT_BUFFER, W("abc")},
        {"Cb cat", [](WCHAR *b) {
             // 10 bytes are 5 units, which hold "abcd" and the terminator.
             StringCchCopyW(b, 16, W("ab"));
             return StringCbCatW(b, 10, W("cdef"));
         },
         STRSAFE_E_INSUFFICIENT_BUFFER, W("abcd")},
        {"cat onto unterminated", [](WCHAR *b) { return StringCchCatW(b, 4, W("x")); }, STRSAFE_E_INVALID_PARAMETER,
         W("QQQQQQQQQQQQQQQQ")},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The extra unit at index 16 ends the WString read below, even on rows that write nothing.
        WCHAR buf[17];
        std::fill(buf, buf + 16, WCHAR('Q'));
        buf[16] = 0;
        EXPECT_EQ(r.call(buf), r.hr);
        EXPECT_EQ(WString(buf), r.want);
    }
}

TEST(StrSafe, NarrowAndLengths) {
    char a[6];
    // 6 units hold "key=w" and the terminator, so the rest of "wert" is cut.
    EXPECT_EQ(StringCchPrintfA(a, 6, "%s=%ls", "key", W("wert")), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(a, "key=w");
    EXPECT_EQ(StringCbPrintfA(a, 6, "%d", 42), S_OK);
    EXPECT_STREQ(a, "42");
    EXPECT_EQ(StringCchCopyA(a, 6, "abcdefg"), STRSAFE_E_INSUFFICIENT_BUFFER);
    // The copy above already filled the buffer with "abcde", so there is no room for "x" and the
    // buffer stays as it was.
    EXPECT_EQ(StringCchCatA(a, 6, "x"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(a, "abcde");

    size_t n = 99;
    EXPECT_EQ(StringCchLengthW(W("abc"), 4, &n), S_OK);
    EXPECT_EQ(n, 3u);
    n = 99;
    // The call sets n to 0 when it fails.
    EXPECT_EQ(StringCchLengthW(W("abc"), 3, &n), STRSAFE_E_INVALID_PARAMETER);  // no terminator within 3
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(StringCchLengthW(nullptr, 4, &n), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchLengthW(W("a"), (size_t)STRSAFE_MAX_CCH + 1, &n), STRSAFE_E_INVALID_PARAMETER);
    // Byte lengths count bytes, so three WCHARs are 6 bytes, and a limit of 6 bytes leaves no room
    // for the terminator.
    EXPECT_EQ(StringCbLengthW(W("abc"), 8, &n), S_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(StringCbLengthW(W("abc"), 6, &n), STRSAFE_E_INVALID_PARAMETER);
    // The length out-pointer may be null.
    EXPECT_EQ(StringCchLengthA("abc", 10, nullptr), S_OK);
    TCHAR t[2];
    // The generic TCHAR form behaves like its A and W forms.
    EXPECT_EQ(StringCchPrintf(t, 0, _T("")), STRSAFE_E_INVALID_PARAMETER);
}

TEST(StrSafe, ExtendedPrintf) {
    WCHAR buf[8];
    LPWSTR end = nullptr;
    size_t left = 0;
    // end points at the terminator, and left counts the free units including it: 8 - 3 = 5.
    EXPECT_EQ(StringCchPrintfExW(buf, 8, &end, &left, 0, W("%d"), 123), S_OK);
    EXPECT_EQ(end, buf + 3);
    EXPECT_EQ(left, 5u);  // free units, the terminator included

    EXPECT_EQ(StringCchPrintfExW(buf, 4, &end, &left, 0, W("%s"), W("abcdef")), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WString(buf), W("abc"));
    EXPECT_EQ(end, buf + 3);
    EXPECT_EQ(left, 1u);

    // STRSAFE_NULL_ON_FAILURE empties the whole buffer, so end returns to buf and all 4 units
    // count as free.
    EXPECT_EQ(StringCchPrintfExW(buf, 4, &end, &left, STRSAFE_NULL_ON_FAILURE, W("%s"), W("abcdef")),
              STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(end, buf);
    EXPECT_EQ(left, 4u);

    std::fill(buf, buf + 8, WCHAR('Q'));
    // STRSAFE_FILL_BYTE(0) pads the 6 units after "ab" with zeros.
    EXPECT_EQ(StringCchPrintfExW(buf, 8, nullptr, nullptr, STRSAFE_FILL_BYTE(0), W("ab")), S_OK);
    EXPECT_EQ(WString(buf, 8), WString(8 - 2, 0).insert(0, W("ab")));  // zero-filled behind the text

    // An unknown flag bit is refused.
    EXPECT_EQ(StringCchPrintfExW(buf, 8, nullptr, nullptr, 0x80000000, W("ab")), STRSAFE_E_INVALID_PARAMETER);
}

}  // namespace
