// Windows string functions over UTF-16 WCHAR, the CRT's secure forms, case mapping and code-page conversion.
#include "pal/text.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/text.h"
#include "internal/utf.h"
#include "wide_string.h"

// ---------------------------------------------------------------------------------------------------
// Case mapping and character classes
// ---------------------------------------------------------------------------------------------------
namespace pal {

// Letters without a simple partner here: dotted/dotless i (kept as the invariant mapping keeps them),
// kra, n preceded by apostrophe, long s.
static inline bool caseless_latin_a(WCHAR c) {
    // Both case mappers return these five unchanged. iswlower lists four of them by name because
    // its mapping test alone would miss them.
    return c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F;
}

// Maps by code-point range. Each branch covers one block and either adds a fixed offset or uses a
// pair rule for neighbouring upper and lower forms, so anything no rule matches comes back
// unchanged.
WCHAR to_lower(WCHAR c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? WCHAR(c + 32) : c;
    if (c < 0x100) return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? WCHAR(c + 32) : c;
    // Latin pairs alternate. Below 0x138 and from 0x14A the upper form is even (0x100 → 0x101). In
    // 0x139–0x148 and 0x179–0x17E it is odd (0x139 → 0x13A). The caseless test must come first
    // because 0x130 and 0x131 lie inside the first run.
    if (c < 0x180) {
        if (caseless_latin_a(c)) return c;
        // 0x178 pairs with 0xFF, which is outside this block. Without this line neither pair rule
        // covers it and it would stay unchanged.
        if (c == 0x178) return 0xFF;
        if (c < 0x138 || (c >= 0x14A && c < 0x178)) return (c & 1) ? c : WCHAR(c + 1);
        if ((c >= 0x139 && c < 0x149) || (c >= 0x179 && c < 0x17F)) return (c & 1) ? WCHAR(c + 1) : c;
        return c;
    }
    if (c < 0x370) return c;
    if (c < 0x400) {
        if (c == 0x386) return 0x3AC;
        // Fixed offsets: 0x388 + 37 = 0x3AD, 0x38E + 63 = 0x3CD, and in the main run 0x391 + 32 =
        // 0x3B1. 0x3A2 is excluded and returned unchanged.
        if (c >= 0x388 && c <= 0x38A) return WCHAR(c + 37);
        if (c == 0x38C) return 0x3CC;
        if (c == 0x38E || c == 0x38F) return WCHAR(c + 63);
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return WCHAR(c + 32);
        return c;
    }
    if (c < 0x530) {
        // 0x400–0x40F drop by 80 (0x400 → 0x450) and 0x410–0x42F by 32 (0x410 → 0x430).
        // 0x430–0x45F are already the lower forms.
        if (c < 0x410) return WCHAR(c + 80);
        if (c < 0x430) return WCHAR(c + 32);
        if (c < 0x460) return c;
        // Even-upper pairs again. 0x482–0x489 fall outside every run and stay, and 0x4C0 pairs
        // with 0x4CF rather than with its neighbour.
        if (c < 0x482 || (c >= 0x48A && c < 0x4C0) || (c >= 0x4D0 && c < 0x530)) return (c & 1) ? c : WCHAR(c + 1);
        if (c == 0x4C0) return 0x4CF;
        if (c >= 0x4C1 && c < 0x4CF) return (c & 1) ? WCHAR(c + 1) : c;
        return c;
    }
    // Two more fixed-offset runs, for example 0x531 → 0x561 and 0xFF21 → 0xFF41. Everything else,
    // including surrogate halves, is returned as is.
    if (c >= 0x531 && c <= 0x556) return WCHAR(c + 48);
    if (c >= 0xFF21 && c <= 0xFF3A) return WCHAR(c + 32);
    return c;
}

// Reads the same ranges as to_lower from the lower side and subtracts the offsets that to_lower
// adds.
WCHAR to_upper(WCHAR c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? WCHAR(c - 32) : c;
    if (c < 0x100) {
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return WCHAR(c - 32);
        // The upper partner of 0xFF lies in the next block at 0x178, which to_lower maps back to
        // 0xFF.
        return c == 0xFF ? WCHAR(0x178) : c;
    }
    if (c < 0x180) {
        if (caseless_latin_a(c) || c == 0x178) return c;
        // Here the odd member is the lower one in the first runs (0x101 → 0x100), and the even
        // member is the lower one in the second (0x13A → 0x139).
        if (c < 0x138 || (c >= 0x14A && c < 0x178)) return (c & 1) ? WCHAR(c - 1) : c;
        if ((c >= 0x139 && c < 0x149) || (c >= 0x179 && c < 0x17F)) return (c & 1) ? c : WCHAR(c - 1);
        return c;
    }
    if (c < 0x370) return c;
    if (c < 0x400) {
        if (c == 0x3AC) return 0x386;
        if (c >= 0x3AD && c <= 0x3AF) return WCHAR(c - 37);
        if (c == 0x3CC) return 0x38C;
        if (c == 0x3CD || c == 0x3CE) return WCHAR(c - 63);
        // Tested before the 0x3B1–0x3CB run, which would otherwise give 0x3C2 − 32 = 0x3A2, a
        // value to_lower never produces from an upper letter.
        if (c == 0x3C2) return 0x3A3;  // final sigma
        if (c >= 0x3B1 && c <= 0x3CB) return WCHAR(c - 32);
        return c;
    }
    if (c < 0x530) {
        if (c < 0x430) return c;
        // 0x430–0x44F rise by 32 and 0x450–0x45F by 80, inverting the two runs of to_lower.
        if (c < 0x450) return WCHAR(c - 32);
        if (c < 0x460) return WCHAR(c - 80);
        if (c < 0x482 || (c >= 0x48A && c < 0x4C0) || (c >= 0x4D0 && c < 0x530)) return (c & 1) ? WCHAR(c - 1) : c;
        // Handled before the 0x4C1–0x4CE pairs, matching the special case in to_lower.
        if (c == 0x4CF) return 0x4C0;
        if (c >= 0x4C1 && c < 0x4CF) return (c & 1) ? c : WCHAR(c - 1);
        return c;
    }
    if (c >= 0x561 && c <= 0x586) return WCHAR(c - 48);
    if (c >= 0xFF41 && c <= 0xFF5A) return WCHAR(c - 32);
    return c;
}

// Compares the WCHAR value against fixed ranges only, so no locale is consulted. Tab through
// carriage return and space are included, together with a set of wider spaces.
bool is_space(WCHAR c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alpha(WCHAR c) {
    // OR-ing 0x20 folds upper ASCII onto lower: 'A' (0x41) becomes 0x61. '@' (0x40) becomes 0x60
    // and '[' (0x5B) becomes 0x7B, and both fall outside 'a'–'z'.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (c < 0x100) return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
    if (c < 0x250) return true;  // Latin Extended-A and -B
    if (c >= 0x386 && c <= 0x3FF) return c != 0x387 && c != 0x38B && c != 0x38D && c != 0x3A2 && c != 0x3F6;
    if (c >= 0x400 && c <= 0x52F) return c < 0x482 || c >= 0x48A;
    // Outside the listed runs nothing counts as a letter. Such characters therefore weigh as
    // punctuation in the lstrcmp order.
    return (c >= 0x531 && c <= 0x556) || (c >= 0x561 && c <= 0x587) || (c >= 0x5D0 && c <= 0x5EA) ||
           (c >= 0x620 && c <= 0x64A) || (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xFF21 && c <= 0xFF3A) ||
           (c >= 0xFF41 && c <= 0xFF5A);
}

}  // namespace pal

using pal::to_lower;
using pal::to_upper;

namespace {

// Collapses a difference to -1, 0 or 1, so callers of wcscmp see only the sign.
inline int sign(int v) { return (v > 0) - (v < 0); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
// What the CRT returns from a comparison given a null pointer.
constexpr int kNlsCmpError = INT_MAX;

// s must be non-null and terminated. The loop counts units up to the first zero.
template <class C> size_t slen(const C *s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}
// A result equal to max means no terminator appeared in the first max units. The secure copies
// rely on this to detect unterminated or overlong input.
template <class C> size_t snlen(const C *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

// ---- the CRT's secure copies, shared by the narrow and wide forms ----
template <class C> errno_t fail(C *dst, errno_t e) {
    // Empties the destination when there is one, sets errno and returns the same code. A failing
    // secure call therefore leaves dst as an empty string.
    if (dst) dst[0] = 0;
    errno = e;
    return e;
}

template <class C> errno_t copy_s(C *dst, size_t size, const C *src) {
    // With no usable buffer nothing is written; only errno is set.
    if (!dst || size == 0) return errno = EINVAL;
    if (!src) return fail(dst, EINVAL);
    // With size 4, "abc" gives n = 3 and copies 4 units including the zero. "abcd" gives n = 4 ==
    // size and fails with ERANGE.
    size_t n = snlen(src, size);
    if (n == size) return fail(dst, ERANGE);
    memcpy(dst, src, (n + 1) * sizeof(C));
    return 0;
}

template <class C> errno_t ncopy_s(C *dst, size_t size, const C *src, size_t count) {
    // An empty request on an empty buffer is the only case accepted with a null dst.
    if (count == 0 && !dst && size == 0) return 0;
    if (!dst || size == 0) return errno = EINVAL;
    if (count == 0) {
        dst[0] = 0;
        return 0;
    }
    if (!src) return fail(dst, EINVAL);
    // _TRUNCATE bounds the scan by the buffer, otherwise count does. With size 4 and "abcdef",
    // truncation copies "abc" and returns STRUNCATE, while count 10 gives n = 6 ≥ 4 and ERANGE.
    size_t n = snlen(src, count == _TRUNCATE ? size : count);
    if (n >= size) {
        if (count != _TRUNCATE) return fail(dst, ERANGE);
        memcpy(dst, src, (size - 1) * sizeof(C));
        dst[size - 1] = 0;
        return STRUNCATE;
    }
    // Copying n units and then writing the zero stops at count even when src is longer: count 2
    // from "abcdef" yields "ab".
    memcpy(dst, src, n * sizeof(C));
    dst[n] = 0;
    return 0;
}

template <class C> errno_t cat_s(C *dst, size_t size, const C *src, size_t count) {
    if (!dst || size == 0) return errno = EINVAL;
    if (!src) return fail(dst, EINVAL);
    // have counts the existing units. If no zero appears within size, dst is not a string and the
    // call fails.
    size_t have = snlen(dst, size);
    if (have == size) return fail(dst, EINVAL);  // destination not terminated
    size_t room = size - have;                   // includes the terminator
    // Example: size 8 holding "abc" gives room 5, so at most four units can be appended. "hello"
    // has n = 5 and fails with ERANGE, or under _TRUNCATE becomes "abchell" with STRUNCATE.
    size_t n = snlen(src, count == _TRUNCATE ? room : count);
    if (n >= room) {
        if (count != _TRUNCATE) return fail(dst, ERANGE);
        memcpy(dst + have, src, (room - 1) * sizeof(C));
        dst[size - 1] = 0;
        return STRUNCATE;
    }
    memcpy(dst + have, src, n * sizeof(C));
    dst[have + n] = 0;
    return 0;
}

// Rewrites each unit before the terminator in place. The passed map is the only per-character
// step, so the same code serves both the wide and the ASCII case changers.
template <class C, class F> errno_t map_s(C *s, size_t size, F map) {
    if (!s) return errno = EINVAL;
    size_t n = snlen(s, size);
    // A zero size passes null to fail, so nothing is written into a buffer of no length.
    if (n == size || size == 0) return fail(size ? s : static_cast<C *>(nullptr), EINVAL);
    for (size_t i = 0; i < n; ++i) s[i] = map(s[i]);
    return 0;
}

// ---- numbers ----
inline int digit_value(WCHAR c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 is above every accepted base (36 at most), so the digit loop ends at any non-digit.
    return 99;
}

// Result of parse_integer: the unsigned magnitude, the sign that was read, and whether the digits
// passed the limit.
struct Parsed {
    ULONGLONG magnitude = 0;
    bool negative = false;
    bool overflow = false;
};

// Parses as the CRT's strtol family: leading white space, sign, "0x" for base 16 or 0, leading 0 for
// octal with base 0. The magnitude is limited to pos_max (or neg_max when negative).
Parsed parse_integer(const WCHAR *s, WCHAR **end, int base, ULONGLONG pos_max, ULONGLONG neg_max) {
    Parsed r;
    // end is set to the start first, so a failure or a string without digits reports that nothing
    // was consumed.
    if (end) *end = const_cast<WCHAR *>(s);
    if (!s || base < 0 || base == 1 || base > 36) {
        errno = EINVAL;
        return r;
    }
    const WCHAR *p = s;
    while (pal::is_space(*p)) ++p;
    if (*p == '-' || *p == '+') r.negative = (*p++ == '-');
    // The prefix is skipped only when a hex digit follows. "0x1F" with base 0 becomes base 16 and
    // 31. "0xg" leaves base 0 to choose octal and parses only the "0".
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    // Negative input may reach one more than the positive maximum. For LONG the limits are
    // 0x7FFFFFFF and 0x80000000, so "-2147483648" fits.
    const ULONGLONG limit = r.negative ? neg_max : pos_max;
    const WCHAR *digits = p;
    ULONGLONG v = 0;
    for (;; ++p) {
        int d = digit_value(*p);
        if (d >= base) break;
        if (!r.overflow) {
            // The check runs before multiplying, so v never wraps. After an overflow the loop
            // keeps consuming digits, so end still lands past the whole number.
            if (v > (limit - d) / base) r.overflow = true;
            else v = v * base + d;
        }
    }
    // A fresh Parsed also drops any sign already read, so "-" or "  +" yields 0 with end left at
    // s.
    if (p == digits) return Parsed{};  // no digits: value 0, end at the start
    if (end) *end = const_cast<WCHAR *>(p);
    // errno is set only on overflow; a successful parse leaves it untouched.
    if (r.overflow) errno = ERANGE;
    r.magnitude = v;
    return r;
}

// On overflow the result saturates to min or max by sign. Otherwise the magnitude is negated in
// unsigned arithmetic and converted, so a magnitude of max + 1 becomes min.
template <class T> T to_signed(const WCHAR *s, WCHAR **end, int base, T min, T max) {
    Parsed r = parse_integer(s, end, base, (ULONGLONG)max, (ULONGLONG)max + 1);
    if (r.overflow) return r.negative ? min : max;
    return r.negative ? (T)(0 - r.magnitude) : (T)r.magnitude;
}

template <class T> T to_unsigned(const WCHAR *s, WCHAR **end, int base, T max) {
    Parsed r = parse_integer(s, end, base, (ULONGLONG)max, (ULONGLONG)max);
    if (r.overflow) return max;
    // A leading minus negates modulo the type, so "-1" gives the type's maximum.
    return r.negative ? (T)(0 - r.magnitude) : (T)r.magnitude;
}

// ---- the linguistic-style order used by lstrcmp ----
inline unsigned primary_weight(WCHAR c) {
    // Three bands in rising order: other characters, then digits, then letters. Letters weigh by
    // their lower-case form, so 'a' (0x30061) sorts before 'B' (0x30062), and '_' (0x1005F) sorts
    // before '0' (0x20030).
    if (pal::is_alpha(c)) return 0x30000u + to_lower(c);
    if (c >= '0' && c <= '9') return 0x20000u + c;
    return 0x10000u + c;
}

int linguistic_compare(LPCWSTR a, LPCWSTR b, bool ignore_case) {
    // A null string sorts before any non-null one, and two nulls compare equal.
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    size_t i = 0;
    for (;; ++i) {
        if (!a[i] || !b[i]) {
            // When one string ends and the other does not, the shorter sorts first, so "ab" comes
            // before "abc".
            if (a[i] || b[i]) return a[i] ? 1 : -1;
            break;
        }
        unsigned wa = primary_weight(a[i]), wb = primary_weight(b[i]);
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    // Reaching here means every weight matched and both strings have length i.
    if (ignore_case) return 0;
    // Same letters: the first difference in case decides, lower case first.
    for (size_t k = 0; k < i; ++k)
        if (a[k] != b[k]) return to_lower(a[k]) == a[k] ? -1 : 1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// C library names for WCHAR
// ---------------------------------------------------------------------------------------------------
size_t wcslen(const WCHAR *s) { return slen(s); }
// Unlike wcslen, a null s is accepted and counts as length 0.
size_t wcsnlen(const WCHAR *s, size_t max) { return s ? snlen(s, max) : 0; }

WCHAR *wcscpy(WCHAR *dst, const WCHAR *src) {
    memcpy(dst, src, (slen(src) + 1) * sizeof(WCHAR));
    return dst;
}

// Writes exactly n units: the source up to n, then zeros for the rest. A source of n or more units
// leaves no terminator.
WCHAR *wcsncpy(WCHAR *dst, const WCHAR *src, size_t n) {
    size_t k = snlen(src, n);
    memcpy(dst, src, k * sizeof(WCHAR));
    for (size_t i = k; i < n; ++i) dst[i] = 0;
    return dst;
}

WCHAR *wcscat(WCHAR *dst, const WCHAR *src) {
    wcscpy(dst + slen(dst), src);
    return dst;
}

// Appends at most n units and always writes a zero after them, so dst needs room for n + 1 more
// units.
WCHAR *wcsncat(WCHAR *dst, const WCHAR *src, size_t n) {
    WCHAR *d = dst + slen(dst);
    size_t k = snlen(src, n);
    memcpy(d, src, k * sizeof(WCHAR));
    d[k] = 0;
    return dst;
}

// Stops at the first difference or at the shared end. Units compare as unsigned WCHAR values
// promoted to int.
int wcscmp(const WCHAR *a, const WCHAR *b) {
    while (*a && *a == *b) ++a, ++b;
    return sign(int(*a) - int(*b));
}

int wcsncmp(const WCHAR *a, const WCHAR *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The difference is tested before the end, so a string that ends where the other continues
        // compares by its zero unit.
        if (a[i] != b[i]) return sign(int(a[i]) - int(b[i]));
        if (!a[i]) break;
    }
    return 0;
}

// Equality is tested before the end check, so searching for 0 returns the terminator's address.
const WCHAR *wcschr(const WCHAR *s, WCHAR c) {
    for (;; ++s) {
        if (*s == c) return s;
        if (!*s) return nullptr;
    }
}

// Keeps overwriting found, so the last match wins. Searching for 0 also yields the terminator.
const WCHAR *wcsrchr(const WCHAR *s, WCHAR c) {
    const WCHAR *found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (!*s) return found;
    }
}

const WCHAR *wcsstr(const WCHAR *s, const WCHAR *sub) {
    size_t n = slen(sub);
    // An empty pattern matches at the start of s.
    if (n == 0) return s;
    // The first-unit test avoids calling wcsncmp at most positions. wcsncmp stops at the
    // terminator of s, so a tail shorter than sub cannot match.
    for (; *s; ++s)
        if (*s == sub[0] && wcsncmp(s, sub, n) == 0) return s;
    return nullptr;
}

const WCHAR *wcspbrk(const WCHAR *s, const WCHAR *set) {
    // *s is non-zero inside the loop, so the terminator of set never counts as a member; wcsspn
    // and wcscspn rely on the same rule.
    for (; *s; ++s)
        if (wcschr(set, *s)) return s;
    return nullptr;
}

size_t wcsspn(const WCHAR *s, const WCHAR *set) {
    size_t n = 0;
    while (s[n] && wcschr(set, s[n])) ++n;
    return n;
}

size_t wcscspn(const WCHAR *s, const WCHAR *set) {
    size_t n = 0;
    while (s[n] && !wcschr(set, s[n])) ++n;
    return n;
}

WCHAR *wmemcpy(WCHAR *dst, const WCHAR *src, size_t n) { return (WCHAR *)memcpy(dst, src, n * sizeof(WCHAR)); }
WCHAR *wmemmove(WCHAR *dst, const WCHAR *src, size_t n) { return (WCHAR *)memmove(dst, src, n * sizeof(WCHAR)); }
WCHAR *wmemset(WCHAR *dst, WCHAR c, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = c;
    return dst;
}
// Compares as unsigned units and returns only -1, 0 or 1. Zero units are compared like any other
// value.
int wmemcmp(const WCHAR *a, const WCHAR *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// The limits passed are the 32-bit ones, so results saturate at those bounds.
LONG wcstol(const WCHAR *s, WCHAR **end, int base) { return to_signed<LONG>(s, end, base, INT32_MIN, INT32_MAX); }
ULONG wcstoul(const WCHAR *s, WCHAR **end, int base) { return to_unsigned<ULONG>(s, end, base, UINT32_MAX); }
LONGLONG wcstoll(const WCHAR *s, WCHAR **end, int base) {
    return to_signed<LONGLONG>(s, end, base, INT64_MIN, INT64_MAX);
}
ULONGLONG wcstoull(const WCHAR *s, WCHAR **end, int base) { return to_unsigned<ULONGLONG>(s, end, base, UINT64_MAX); }
PALAPI LONGLONG _wcstoi64(const WCHAR *s, WCHAR **end, int base) { return wcstoll(s, end, base); }
PALAPI ULONGLONG _wcstoui64(const WCHAR *s, WCHAR **end, int base) { return wcstoull(s, end, base); }
// Decimal only and without an end pointer. Overflow is still reported through errno by wcstol.
PALAPI int _wtoi(const WCHAR *s) { return wcstol(s, nullptr, 10); }
PALAPI LONG _wtol(const WCHAR *s) { return wcstol(s, nullptr, 10); }
PALAPI LONGLONG _wtoi64(const WCHAR *s) { return wcstoll(s, nullptr, 10); }

WCHAR towlower(WCHAR c) { return to_lower(c); }
WCHAR towupper(WCHAR c) { return to_upper(c); }
int iswspace(WCHAR c) { return pal::is_space(c); }
int iswdigit(WCHAR c) { return c >= '0' && c <= '9'; }
int iswalpha(WCHAR c) { return pal::is_alpha(c); }
int iswalnum(WCHAR c) { return iswdigit(c) || pal::is_alpha(c); }
// Digit values below 16 are exactly 0–9, a–f and A–F.
int iswxdigit(WCHAR c) { return digit_value(c) < 16; }
// A character counts as upper case only when to_lower changes it. Caseless letters, and any letter
// whose partner these tables lack, report false.
int iswupper(WCHAR c) { return to_lower(c) != c; }
int iswlower(WCHAR c) {
    // Adds letters that to_upper leaves alone but that are lower case, among them 0xDF, which
    // to_upper's 0xE0–0xFE run does not include.
    return to_upper(c) != c || c == 0xB5 || c == 0xDF || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F;
}

// ---------------------------------------------------------------------------------------------------
// CRT extensions
// ---------------------------------------------------------------------------------------------------
PALAPI int _wcsicmp(const WCHAR *a, const WCHAR *b) { return _wcsnicmp(a, b, SIZE_MAX); }

// Folds only when the raw units differ, and returns the difference of the folded values rather
// than its sign. _wcsicmp passes SIZE_MAX, so only the terminators stop the loop.
PALAPI int _wcsnicmp(const WCHAR *a, const WCHAR *b, size_t n) {
    if (!a || !b) {
        errno = EINVAL;
        return kNlsCmpError;
    }
    for (size_t i = 0; i < n; ++i) {
        WCHAR x = a[i], y = b[i];
        if (x != y) {
            x = to_lower(x);
            y = to_lower(y);
            if (x != y) return int(x) - int(y);
        }
        // x equals y at this point, so a zero means both strings ended together.
        if (!x) break;
    }
    return 0;
}

// The copy comes from malloc, and errno is set only when that allocation fails.
PALAPI WCHAR *_wcsdup(const WCHAR *s) {
    if (!s) return nullptr;
    size_t bytes = (slen(s) + 1) * sizeof(WCHAR);
    auto *d = static_cast<WCHAR *>(malloc(bytes));
    if (d) memcpy(d, s, bytes);
    else errno = ENOMEM;
    return d;
}

PALAPI WCHAR *_wcslwr(WCHAR *s) {
    // A null s is returned as is, because the loop tests p before reading it.
    for (WCHAR *p = s; p && *p; ++p) *p = to_lower(*p);
    return s;
}

PALAPI WCHAR *_wcsupr(WCHAR *s) {
    for (WCHAR *p = s; p && *p; ++p) *p = to_upper(*p);
    return s;
}

// The secure wide case changers use the full to_lower and to_upper tables, while the narrow forms
// below fold ASCII only.
PALAPI errno_t _wcslwr_s(WCHAR *s, size_t size) { return map_s(s, size, to_lower); }
PALAPI errno_t _wcsupr_s(WCHAR *s, size_t size) { return map_s(s, size, to_upper); }
PALAPI errno_t wcscpy_s(WCHAR *dst, size_t size, const WCHAR *src) { return copy_s(dst, size, src); }
PALAPI errno_t wcsncpy_s(WCHAR *dst, size_t size, const WCHAR *src, size_t count) {
    return ncopy_s(dst, size, src, count);
}
// SIZE_MAX − 1 lets the source's own terminator bound the scan. Since it is not _TRUNCATE, an
// overlong source fails with ERANGE instead of being truncated.
PALAPI errno_t wcscat_s(WCHAR *dst, size_t size, const WCHAR *src) { return cat_s(dst, size, src, SIZE_MAX - 1); }
PALAPI errno_t wcsncat_s(WCHAR *dst, size_t size, const WCHAR *src, size_t count) {
    if (count == 0 && !dst && size == 0) return 0;
    // With count 0 nothing is appended, but an unterminated dst still fails and is emptied.
    if (count == 0 && dst && size) return snlen(dst, size) == size ? fail(dst, EINVAL) : 0;
    return cat_s(dst, size, src, count);
}

// Skips leading delimiters, ends the token by writing a zero over the delimiter that follows it,
// and leaves context just past that zero. Later calls with a null s resume from there.
PALAPI WCHAR *wcstok_s(WCHAR *s, const WCHAR *delim, WCHAR **context) {
    if (!context || !delim || (!s && !*context)) {
        errno = EINVAL;
        return nullptr;
    }
    WCHAR *p = s ? s : *context;
    p += wcsspn(p, delim);
    // When only delimiters remain, context is parked on the terminator, so every further call also
    // returns null.
    if (!*p) {
        *context = p;
        return nullptr;
    }
    WCHAR *e = p + wcscspn(p, delim);
    // A token that ends at the string's own terminator needs no cut, and context then points at
    // that terminator.
    if (*e) *e++ = 0;
    *context = e;
    return p;
}

PALAPI int _stricmp(const char *a, const char *b) { return _strnicmp(a, b, SIZE_MAX); }

PALAPI int _strnicmp(const char *a, const char *b, size_t n) {
    if (!a || !b) {
        errno = EINVAL;
        return kNlsCmpError;
    }
    for (size_t i = 0; i < n; ++i) {
        // Folding is ASCII only. The unsigned char cast makes bytes 0x80 and above compare as
        // 128–255.
        int x = (unsigned char)ascii_lower(a[i]), y = (unsigned char)ascii_lower(b[i]);
        if (x != y) return x - y;
        if (!x) break;
    }
    return 0;
}

PALAPI char *_strdup(const char *s) {
    if (!s) return nullptr;
    // A null input returns null without touching errno.
    char *d = strdup(s);
    if (!d) errno = ENOMEM;
    return d;
}

PALAPI errno_t strcpy_s(char *dst, size_t size, const char *src) { return copy_s(dst, size, src); }
PALAPI errno_t strncpy_s(char *dst, size_t size, const char *src, size_t count) {
    return ncopy_s(dst, size, src, count);
}
PALAPI errno_t strcat_s(char *dst, size_t size, const char *src) { return cat_s(dst, size, src, SIZE_MAX - 1); }
// Only ASCII letters change; all other bytes pass through unchanged.
PALAPI errno_t _strlwr_s(char *s, size_t size) { return map_s(s, size, ascii_lower); }
PALAPI errno_t _strupr_s(char *s, size_t size) { return map_s(s, size, ascii_upper); }

// ---------------------------------------------------------------------------------------------------
// kernel32 / user32
// ---------------------------------------------------------------------------------------------------
PALAPI int lstrlenW(LPCWSTR s) { return s ? (int)slen(s) : 0; }
PALAPI int lstrlenA(LPCSTR s) { return s ? (int)strlen(s) : 0; }
PALAPI int lstrcmpW(LPCWSTR a, LPCWSTR b) { return linguistic_compare(a, b, false); }
PALAPI int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return linguistic_compare(a, b, true); }
// Nulls are ordered before any conversion, in the same order linguistic_compare uses. Non-null
// input is widened with wide_text and compared by the same weights.
PALAPI int lstrcmpA(LPCSTR a, LPCSTR b) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    return linguistic_compare(pal::wide_text(a).c_str(), pal::wide_text(b).c_str(), false);
}
PALAPI int lstrcmpiA(LPCSTR a, LPCSTR b) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    return linguistic_compare(pal::wide_text(a).c_str(), pal::wide_text(b).c_str(), true);
}

PALAPI LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
    if (!dst || !src) return nullptr;
    return wcscpy(dst, src);
}

// max counts the terminator. At most max − 1 units are copied and a zero is always written, so max
// 1 yields an empty string, while max ≤ 0 writes nothing.
PALAPI LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
    if (!dst || !src) return nullptr;
    if (max <= 0) return dst;
    int i = 0;
    for (; i < max - 1 && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

PALAPI LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
    if (!dst || !src) return nullptr;
    return wcscat(dst, src);
}

PALAPI LPWSTR CharLowerW(LPWSTR s) {
    // A pointer value that fits in 16 bits is taken as a single character, and the result comes
    // back in the same form: passing 0x41 returns 0x61.
    if (((ULONG_PTR)s >> 16) == 0) return (LPWSTR)(ULONG_PTR)to_lower((WCHAR)(ULONG_PTR)s);
    return _wcslwr(s);
}

PALAPI LPWSTR CharUpperW(LPWSTR s) {
    if (((ULONG_PTR)s >> 16) == 0) return (LPWSTR)(ULONG_PTR)to_upper((WCHAR)(ULONG_PTR)s);
    return _wcsupr(s);
}

// Maps exactly n units without stopping at zero and returns n. A null buffer gives 0.
PALAPI DWORD CharLowerBuffW(LPWSTR s, DWORD n) {
    if (!s) return 0;
    for (DWORD i = 0; i < n; ++i) s[i] = to_lower(s[i]);
    return n;
}

PALAPI DWORD CharUpperBuffW(LPWSTR s, DWORD n) {
    if (!s) return 0;
    for (DWORD i = 0; i < n; ++i) s[i] = to_upper(s[i]);
    return n;
}

PALAPI int CompareStringOrdinal(LPCWCH a, int ca, LPCWCH b, int cb, BOOL bIgnoreCase) {
    if (!a || !b || ca < -1 || cb < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1 means measure up to the terminator, which is itself never compared.
    size_t na = ca == -1 ? slen(a) : (size_t)ca, nb = cb == -1 ? slen(b) : (size_t)cb;
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        WCHAR x = a[i], y = b[i];
        // Folding to upper makes 0x3C2 and 0x3C3 compare equal, since both become 0x3A3.
        if (bIgnoreCase) {
            x = to_upper(x);
            y = to_upper(y);
        }
        if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    // The shared prefix matched, so the shorter length sorts first. The 0 returned on bad input is
    // not one of the CSTR_ results.
    return na == nb ? CSTR_EQUAL : (na < nb ? CSTR_LESS_THAN : CSTR_GREATER_THAN);
}

// ---------------------------------------------------------------------------------------------------
// Code pages
// ---------------------------------------------------------------------------------------------------
namespace pal {

// Rejects 0x80–0xC1 and bytes from 0xF5 up as lead bytes, and requires each continuation byte to
// match 10xxxxxx. It then rejects overlong forms through min, values past 0x10FFFF and surrogate
// code points.
bool valid_utf8(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t cp, min;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
        else return false;
        // A sequence cut off by the end of input fails.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Example: C3 A9 builds 3, then (3 << 6) | 0x29 = 0xE9, which is at least 0x80 and passes.
        // E0 80 80 builds 0, which is below 0x800, and fails as overlong.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Each high surrogate must be followed by a low one, which is then skipped. A lone low surrogate,
// or a high one at the end, fails.
bool valid_utf16(WStringView s) {
    for (size_t i = 0; i < s.size(); ++i) {
        WCHAR c = s[i];
        if (c < 0xD800 || c > 0xDFFF) continue;
        if (c >= 0xDC00 || i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
        ++i;
    }
    return true;
}

}  // namespace pal

namespace {

constexpr UINT kWindows1252 = 1252;

// The code page CP_THREAD_ACP means: 0 for the system's (UTF-8), else 1252.
std::atomic<UINT> g_thread_acp{0};

// One atomic value is shared by every thread. A stored 1252 sends CP_THREAD_ACP to the 1252
// converters, while 0 keeps it on the UTF-8 path.
bool windows_1252(UINT cp) { return cp == kWindows1252 || (cp == CP_THREAD_ACP && g_thread_acp.load() == kWindows1252); }

// The ANSI, OEM and Mac code pages of this system are all UTF-8.
bool utf8_code_page(UINT cp) {
    // Because windows_1252 is checked first, CP_THREAD_ACP counts as UTF-8 only while the stored
    // value is 0.
    return !windows_1252(cp) && (cp == CP_UTF8 || cp == CP_ACP || cp == CP_OEMCP || cp == CP_MACCP || cp == CP_THREAD_ACP);
}

// Windows-1252's bytes 0x80 to 0x9F; the five it leaves undefined stand for the C1 controls of the same number.
constexpr WCHAR k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Only bytes 0x80–0x9F go through the table; every other byte keeps its value as the code unit.
WCHAR from_1252(unsigned char b) { return b >= 0x80 && b < 0xA0 ? k1252High[b - 0x80] : WCHAR(b); }

// The byte of a character, or -1 when Windows-1252 has none.
int to_1252(char32_t c) {
    // Inverse of from_1252: the identity ranges first, then a linear search of the 32 entries.
    // Code points above 0xFFFF never match and give -1.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return int(c);
    for (int i = 0; i < 32; ++i)
        if (k1252High[i] == c) return 0x80 + i;
    return -1;
}

// Sets the last error and returns 0, the failure result of both converters.
int fail0(DWORD err) {
    SetLastError(err);
    return 0;
}

}  // namespace

// Reports UTF-8 whatever value PalSetThreadAnsiCodePage has stored.
PALAPI UINT GetACP(void) { return CP_UTF8; }
PALAPI UINT GetOEMCP(void) { return CP_UTF8; }

// Returns the error code instead of setting the last error. Only 0 and 1252 are accepted.
PALAPI DWORD PalSetThreadAnsiCodePage(UINT CodePage) {
    if (CodePage != 0 && CodePage != kWindows1252) return ERROR_INVALID_PARAMETER;
    g_thread_acp.store(CodePage);
    return ERROR_SUCCESS;
}

namespace {

// One unit per byte.
int multi_byte_1252(DWORD flags, LPCCH src, int cbSrc, LPWSTR dst, int cchDst) {
    // Accepts only these four flags, and not precomposed together with composite. The accepted
    // flags do not change the byte-to-unit mapping.
    if (flags & ~DWORD(MB_ERR_INVALID_CHARS | MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS) ||
        ((flags & MB_PRECOMPOSED) && (flags & MB_COMPOSITE)))
        return fail0(ERROR_INVALID_FLAGS);
    // With -1 the terminator is counted and converted, so "ab" gives 3 units.
    size_t n = cbSrc == -1 ? strlen(src) + 1 : (size_t)cbSrc;
    // A cchDst of 0 is a size query: the count is returned and dst is not touched.
    if (cchDst == 0) return (int)n;
    if (n > (size_t)cchDst) return fail0(ERROR_INSUFFICIENT_BUFFER);
    for (size_t i = 0; i < n; ++i) dst[i] = from_1252((unsigned char)src[i]);
    return (int)n;
}

int wide_char_1252(DWORD flags, LPCWCH src, int cchSrc, LPSTR dst, int cbDst, LPCCH defaultChar, LPBOOL usedDefault) {
    if (flags & ~DWORD(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS))
        return fail0(ERROR_INVALID_FLAGS);
    // The output is built in full before the size check, so a size query returns the same count a
    // real call writes.
    size_t n = cchSrc == -1 ? slen(src) + 1 : (size_t)cchSrc;
    const char fallback = defaultChar ? *defaultChar : '?';
    std::string out;
    out.reserve(n);
    bool used = false;
    for (size_t i = 0; i < n; ++i) {
        char32_t c = src[i];
        // A valid surrogate pair is first combined into one code point. to_1252 has no byte for
        // it, so it becomes a single fallback byte, not two.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            ++i;
        }
        int b = to_1252(c);
        used = used || b < 0;
        out.push_back(b < 0 ? fallback : char(b));
    }
    // usedDefault is also reported for size queries, and it is left unset when the buffer is too
    // small.
    if (cbDst != 0) {
        if (out.size() > (size_t)cbDst) return fail0(ERROR_INSUFFICIENT_BUFFER);
        memcpy(dst, out.data(), out.size());
    }
    if (usedDefault) *usedDefault = used;
    return (int)out.size();
}

}  // namespace

PALAPI int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH src, int cbSrc, LPWSTR dst, int cchDst) {
    // Rejects a missing source, a zero or negative length other than -1, a negative size, a
    // non-zero size without a buffer, and a dst at src's address.
    if (!src || cbSrc == 0 || cbSrc < -1 || cchDst < 0 || (cchDst && !dst) || (dst && (const void *)dst == (const void *)src))
        return fail0(ERROR_INVALID_PARAMETER);
    // The 1252 route comes before the code-page check so that CP_THREAD_ACP reaches it when the
    // stored setting is 1252.
    if (windows_1252(CodePage)) return multi_byte_1252(dwFlags, src, cbSrc, dst, cchDst);
    if (!utf8_code_page(CodePage)) return fail0(ERROR_INVALID_PARAMETER);
    // CP_UTF8 takes only MB_ERR_INVALID_CHARS; the ANSI names also accept the legacy flags.
    DWORD allowed = CodePage == CP_UTF8 ? MB_ERR_INVALID_CHARS
                                        : MB_ERR_INVALID_CHARS | MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS;
    if ((dwFlags & ~allowed) || ((dwFlags & MB_PRECOMPOSED) && (dwFlags & MB_COMPOSITE)))
        return fail0(ERROR_INVALID_FLAGS);
    size_t n = cbSrc == -1 ? strlen(src) + 1 : (size_t)cbSrc;

    // Fast path: when every byte is below 0x80, each byte becomes one unit and no UTF-8 decoding
    // is needed.
    size_t ascii = 0;
    while (ascii < n && (unsigned char)src[ascii] < 0x80) ++ascii;
    if (ascii == n) {  // plain ASCII: one unit per byte
        if (cchDst == 0) return (int)n;
        if (n > (size_t)cchDst) return fail0(ERROR_INSUFFICIENT_BUFFER);
        for (size_t i = 0; i < n; ++i) dst[i] = (unsigned char)src[i];
        return (int)n;
    }
    std::string_view in(src, n);
    // Validation runs only with MB_ERR_INVALID_CHARS; otherwise the bytes go straight to
    // utf8_to_utf16.
    if ((dwFlags & MB_ERR_INVALID_CHARS) && !pal::valid_utf8(in)) return fail0(ERROR_NO_UNICODE_TRANSLATION);
    WString w = pal::utf8_to_utf16(in);
    // The conversion is done in full before the size check, so a size query costs as much as a
    // real call.
    if (cchDst == 0) return (int)w.size();
    if (w.size() > (size_t)cchDst) return fail0(ERROR_INSUFFICIENT_BUFFER);
    memcpy(dst, w.data(), w.size() * sizeof(WCHAR));
    return (int)w.size();
}

PALAPI int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH src, int cchSrc, LPSTR dst, int cbDst,
                               LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (!src || cchSrc == 0 || cchSrc < -1 || cbDst < 0 || (cbDst && !dst) || (dst && (const void *)dst == (const void *)src))
        return fail0(ERROR_INVALID_PARAMETER);
    if (windows_1252(CodePage)) return wide_char_1252(dwFlags, src, cchSrc, dst, cbDst, lpDefaultChar, lpUsedDefaultChar);
    if (!utf8_code_page(CodePage)) return fail0(ERROR_INVALID_PARAMETER);
    // CP_UTF8 allows only WC_ERR_INVALID_CHARS and no default-character arguments. The ANSI names
    // accept the legacy flags, which have no further effect on this path.
    if (CodePage == CP_UTF8) {
        if (dwFlags & ~(DWORD)WC_ERR_INVALID_CHARS) return fail0(ERROR_INVALID_FLAGS);
        if (lpDefaultChar || lpUsedDefaultChar) return fail0(ERROR_INVALID_PARAMETER);
    } else {
        DWORD allowed = WC_ERR_INVALID_CHARS | WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                        WC_NO_BEST_FIT_CHARS;
        if (dwFlags & ~allowed) return fail0(ERROR_INVALID_FLAGS);
    }
    size_t n = cchSrc == -1 ? slen(src) + 1 : (size_t)cchSrc;
    WStringView in(src, n);
    // Validity is computed even without WC_ERR_INVALID_CHARS because it also drives
    // lpUsedDefaultChar. That pointer can only be set through the ANSI names, since CP_UTF8
    // rejects it.
    bool valid = pal::valid_utf16(in);
    if ((dwFlags & WC_ERR_INVALID_CHARS) && !valid) return fail0(ERROR_NO_UNICODE_TRANSLATION);
    std::string s = pal::utf16_to_utf8(in);
    // Size query: the byte count is returned and dst is not written.
    if (cbDst == 0) {
        if (lpUsedDefaultChar) *lpUsedDefaultChar = !valid;
        return (int)s.size();
    }
    if (s.size() > (size_t)cbDst) return fail0(ERROR_INSUFFICIENT_BUFFER);
    memcpy(dst, s.data(), s.size());
    if (lpUsedDefaultChar) *lpUsedDefaultChar = !valid;
    return (int)s.size();
}
