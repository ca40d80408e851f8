// The one printf engine behind the wide and narrow families, and the CRT / user32 / StrSafe entry points.
#include "pal/format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/utf.h"
#include "strsafe.h"
#include "wide_string.h"

namespace {

// Writes up to cap units and counts all of them, so one pass gives both the text and its length.
template <class C> struct Sink {
    // Destination; may be null only while cap is 0, since every store is guarded by n < cap.
    C *buf;
    size_t cap;
    // Counts every unit offered, including those past cap, so after formatting n is the full
    // length, e.g. cap 3 and "hello" store "hel" with n 5.
    size_t n = 0;

    void put(C c) {
        if (n < cap) buf[n] = c;
        ++n;
    }
    // Copies only the part that still fits, but advances n by all k units so the total stays
    // exact.
    void put(const C *s, size_t k) {
        if (n < cap) memcpy(buf + n, s, std::min(k, cap - n) * sizeof(C));
        n += k;
    }
    void fill(C c, size_t k) {
        if (n < cap)
            for (size_t i = 0, m = std::min(k, cap - n); i < m; ++i) buf[n + i] = c;
        n += k;
    }
    // Converts the engine's ASCII-only helper text (digits, prefixes, float output) to the sink's
    // width one byte per unit.
    void put_ascii(const char *s, size_t k) {
        if constexpr (sizeof(C) == 1) {
            put(s, k);
        } else {
            for (size_t i = 0; i < k; ++i) put(C((unsigned char)s[i]));
        }
    }
};

// One parsed conversion: flags, width, precision and length modifier, filled by format and read by
// the put_* helpers.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    // -1 means no precision was given; "%.d" yields 0, which differs from -1 for integers and
    // strings.
    int prec = -1;
    int bits = 32;       // integer size
    char text = 0;       // 'h' narrow, 'l' wide, 0 by format family (for c/s)
    bool long_double = false;
};

// Width counts output units; the padding goes before the text unless '-' was given, and pad_after
// handles that case, so exactly one of the two ever pads.
template <class C> void pad_before(Sink<C> &out, const Spec &sp, size_t len) {
    if (!sp.left && (size_t)sp.width > len) out.fill(C(' '), sp.width - len);
}
template <class C> void pad_after(Sink<C> &out, const Spec &sp, size_t len) {
    if (sp.left && (size_t)sp.width > len) out.fill(C(' '), sp.width - len);
}

// Takes the magnitude separately from the sign so the most negative 64-bit value prints without
// overflow; digits are built least significant first and reversed before output.
template <class C>
void put_integer(Sink<C> &out, const Spec &sp, uint64_t v, bool negative, bool is_signed, unsigned base, bool upper) {
    const char *digit_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    size_t nd = 0;
    // An explicit precision of 0 with value 0 prints no digits at all, so "%.0d" of 0 gives empty
    // text (or only padding).
    if (!(v == 0 && sp.prec == 0)) {
        uint64_t u = v;
        do {
            digits[nd++] = digit_set[u % base];
            u /= base;
        } while (u);
    }
    // Precision is a minimum digit count: "%.5d" of 42 gives nd 2 and zeros 3, printing "00042".
    size_t zeros = sp.prec > 0 && (size_t)sp.prec > nd ? sp.prec - nd : 0;
    // The '#' octal form must begin with 0: for 8, digits holds "01" reversed, the leading digit
    // is '1', so one zero is added and "010" results; for 0 with precision 0 it gives "0".
    if (sp.alt && base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;
    char prefix[2];
    size_t np = 0;
    if (is_signed) {
        if (negative) prefix[np++] = '-';
        else if (sp.plus) prefix[np++] = '+';
        else if (sp.space) prefix[np++] = ' ';
    }
    // The 0x prefix appears only for nonzero values, so "%#x" of 0 prints "0".
    if (sp.alt && base == 16 && v != 0) {
        prefix[np++] = '0';
        prefix[np++] = upper ? 'X' : 'x';
    }
    // Zero flag fills the width between sign and digits, but only without '-' and without a
    // precision: "%05d" of -42 gives np 1, nd 2, zeros 2 and prints "-0042".
    if (sp.zero && !sp.left && sp.prec < 0 && (size_t)sp.width > np + nd + zeros) zeros = sp.width - np - nd;
    size_t total = np + zeros + nd;
    pad_before(out, sp, total);
    out.put_ascii(prefix, np);
    out.fill(C('0'), zeros);
    char ordered[24];
    // Reverses the least-significant-first digits into reading order.
    for (size_t i = 0; i < nd; ++i) ordered[i] = digits[nd - 1 - i];
    out.put_ascii(ordered, nd);
    pad_after(out, sp, total);
}

// Precision counts source units but never splits a UTF-8 sequence or a surrogate pair.
size_t cut_length(const char *s, int prec) {
    // A negative precision means the whole string up to its terminator.
    if (prec < 0) return strlen(s);
    size_t n = strnlen(s, prec);
    // Only when the cut lands inside the string is there anything to check; a string shorter than
    // prec is taken whole.
    if (n == (size_t)prec && s[n]) {
        // Backs up over UTF-8 continuation bytes (10xxxxxx), at most three, so a cut sequence is
        // dropped whole: "ab" followed by a 3-byte character with precision 4 gives n 2.
        for (int back = 0; back < 3 && n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80; ++back) --n;
    }
    return n;
}
size_t cut_length(const WCHAR *s, int prec) {
    if (prec < 0) return wcslen(s);
    size_t n = wcsnlen(s, prec);
    // If the unit just past the cut is a low surrogate and the last kept unit is a high surrogate,
    // the high one is dropped too.
    if (n == (size_t)prec && n > 0 && s[n] >= 0xDC00 && s[n] <= 0xDFFF && s[n - 1] >= 0xD800 && s[n - 1] < 0xDC00) --n;
    return n;
}

template <class C> void put_text(Sink<C> &out, const Spec &sp, const C *s, size_t n) {
    pad_before(out, sp, n);
    out.put(s, n);
    pad_after(out, sp, n);
}

// A is the argument's width, C the output's; precision is measured in A units while width is
// measured in the C units finally written.
template <class C, class A> void put_string(Sink<C> &out, const Spec &sp, const A *s) {
    // A null pointer prints as "(null)" in either width instead of being read.
    static const A null_text[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!s) s = null_text;
    size_t n = cut_length(s, sp.prec);
    // Same width: the units are written as they are.
    if constexpr (sizeof(C) == sizeof(A)) {
        put_text(out, sp, reinterpret_cast<const C *>(s), n);
    } else {
        // Counts the leading ASCII units; if all n are ASCII, each unit maps to one unit of the
        // other width.
        size_t ascii = 0;
        while (ascii < n && (unsigned)s[ascii] < 0x80) ++ascii;
        if (ascii == n) {  // the common case: the same text in either width
            pad_before(out, sp, n);
            for (size_t i = 0; i < n; ++i) out.put(C(s[i]));
            pad_after(out, sp, n);
        } else if constexpr (sizeof(C) == 1) {
            std::string t = pal::utf16_to_utf8(WStringView(s, n));
            put_text(out, sp, t.data(), t.size());
        } else {
            WString t = pal::utf8_to_utf16(std::string_view(s, n));
            put_text(out, sp, t.data(), t.size());
        }
    }
}

// The %c argument arrives promoted to int; wide_arg says whether it is read as a UTF-16 unit or as
// a byte.
template <class C> void put_char(Sink<C> &out, const Spec &sp, unsigned value, bool wide_arg) {
    if constexpr (sizeof(C) == 1) {
        // A wide character in narrow output may become several UTF-8 bytes, and the width counts
        // those bytes.
        if (wide_arg) {
            WCHAR w = WCHAR(value);
            std::string t = pal::utf16_to_utf8(WStringView(&w, 1));
            put_text(out, sp, t.data(), t.size());
            return;
        }
        char c = char(value);
        put_text(out, sp, &c, 1);
    } else {
        // A narrow byte is zero-extended so values above 0x7F do not sign-extend into large wide
        // values.
        WCHAR c = wide_arg ? WCHAR(value) : WCHAR((unsigned char)value);
        if (!wide_arg && c >= 0x80) c = 0xFFFD;  // a lone byte of a UTF-8 sequence
        put_text(out, sp, &c, 1);
    }
}

// Special values are spelled out here; finite values are handed to the C library's snprintf with
// the same flags, width and precision.
template <class C> void put_float(Sink<C> &out, Spec sp, double v, char conv) {
    bool upper = conv >= 'A' && conv <= 'Z';
    // The sign comes from the top bit rather than a comparison, because a NaN compares false both
    // ways and cannot show its sign otherwise.
    if (!std::isfinite(v)) {
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        bool negative = bits >> 63;
        const char *body;
        // Bit 51 is the IEEE 754 quiet bit: clear means a signaling NaN; a negative quiet NaN with
        // zero payload gets the "ind" spelling.
        if (std::isinf(v)) body = upper ? "INF" : "inf";
        else if (!(bits & (1ull << 51))) body = upper ? "NAN(SNAN)" : "nan(snan)";
        else if (negative && (bits & ((1ull << 51) - 1)) == 0) body = upper ? "NAN(IND)" : "nan(ind)";
        else body = upper ? "NAN" : "nan";
        char text[16];
        size_t n = 0;
        if (negative) text[n++] = '-';
        else if (sp.plus) text[n++] = '+';
        else if (sp.space) text[n++] = ' ';
        size_t bl = strlen(body);
        memcpy(text + n, body, bl);
        n += bl;
        pad_before(out, sp, n);
        out.put_ascii(text, n);
        pad_after(out, sp, n);
        return;
    }
    // A double has 52 fraction bits, that is 13 hex digits.
    if ((conv == 'a' || conv == 'A') && sp.prec < 0) sp.prec = 13;  // the UCRT prints every hex digit
    // The longest possible spec is "%-+ #0*.*" plus the conversion letter, 11 characters with the
    // terminator, so 16 is enough.
    char spec[16];
    size_t k = 0;
    spec[k++] = '%';
    if (sp.left) spec[k++] = '-';
    if (sp.plus) spec[k++] = '+';
    if (sp.space) spec[k++] = ' ';
    if (sp.alt) spec[k++] = '#';
    if (sp.zero) spec[k++] = '0';
    spec[k++] = '*';
    spec[k++] = '.';
    spec[k++] = '*';
    spec[k++] = conv;
    spec[k] = 0;
    // The letter moves over the '.' and the string ends after it, turning "%*.*f" into "%*f".
    if (sp.prec < 0) {  // no precision: drop ".*"
        spec[k - 3] = conv;
        spec[k - 2] = 0;
    }
    // Most results fit the stack buffer; snprintf returns the full length either way, which
    // decides whether a second, exact-size pass is needed.
    char small[128];
    int n = sp.prec < 0 ? snprintf(small, sizeof small, spec, sp.width, v)
                        : snprintf(small, sizeof small, spec, sp.width, sp.prec, v);
    // On an encoding error from snprintf the conversion writes nothing and formatting goes on.
    if (n < 0) return;
    if ((size_t)n < sizeof small) {
        out.put_ascii(small, n);
        return;
    }
    // Large results such as "%f" of 1e300 need several hundred characters; the buffer gets one
    // extra byte for snprintf's terminator, which is not sent to the sink.
    std::string big(n + 1, '\0');
    if (sp.prec < 0) snprintf(big.data(), big.size(), spec, sp.width, v);
    else snprintf(big.data(), big.size(), spec, sp.width, sp.prec, v);
    out.put_ascii(big.data(), n);
}

// Returns false on an invalid or refused conversion; what came before it stays in the sink.
template <class C> bool format(Sink<C> &out, const C *f, va_list *ap) {
    // Parses each conversion in the order flags, width, precision, length modifier, conversion
    // letter, and pulls arguments from *ap in the same order, so '*' arguments are read before the
    // value they modify.
    constexpr bool wide = sizeof(C) == 2;
    for (;;) {
        const C *run = f;
        while (*f && *f != '%') ++f;
        // Literal text between conversions is copied as one run.
        if (f != run) out.put(run, f - run);
        if (!*f) return true;
        ++f;  // '%'
        Spec sp;
        for (;; ++f) {
            if (*f == '-') sp.left = true;
            else if (*f == '+') sp.plus = true;
            else if (*f == ' ') sp.space = true;
            else if (*f == '#') sp.alt = true;
            else if (*f == '0') sp.zero = true;
            else break;
        }
        if (*f == '*') {
            int w = va_arg(*ap, int);
            // A negative '*' width means left-justify with the absolute value; INT_MIN has no
            // positive counterpart, so it becomes INT_MAX.
            if (w < 0) {
                sp.left = true;
                w = w == INT_MIN ? INT_MAX : -w;
            }
            sp.width = w;
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') {
                // Refuses a digit that could push width past INT_MAX: (INT_MAX - 9) / 10 is the
                // largest value that can safely take one more digit.
                if (sp.width > (INT_MAX - 9) / 10) return false;
                sp.width = sp.width * 10 + (*f++ - '0');
            }
        }
        if (*f == '.') {
            ++f;
            // A '.' alone sets precision 0, not "no precision".
            sp.prec = 0;
            if (*f == '*') {
                int p = va_arg(*ap, int);
                // A negative '*' precision is treated as if none were given.
                sp.prec = p < 0 ? -1 : p;
                ++f;
            } else {
                while (*f >= '0' && *f <= '9') {
                    if (sp.prec > (INT_MAX - 9) / 10) return false;
                    sp.prec = sp.prec * 10 + (*f++ - '0');
                }
            }
        }
        // Sets bits for integer conversions and text for %c/%s; an unrecognized letter falls
        // through and is then read as the conversion itself.
        switch (*f) {
        case 'h':
            if (f[1] == 'h') sp.bits = 8, ++f;
            else sp.bits = 16;
            sp.text = 'h';
            ++f;
            break;
        case 'l':
            if (f[1] == 'l') sp.bits = 64, ++f;
            else sp.bits = 32;  // long is 32-bit on Windows
            sp.text = 'l';
            ++f;
            break;
        case 'w':
            sp.text = 'l';
            ++f;
            break;
        case 'L':
            sp.long_double = true;
            sp.bits = 64;
            ++f;
            break;
        case 'I':
            if (f[1] == '6' && f[2] == '4') sp.bits = 64, f += 3;
            else if (f[1] == '3' && f[2] == '2') sp.bits = 32, f += 3;
            else sp.bits = 64, ++f;  // pointer size
            break;
        case 'z':
        case 'j':
        case 't':
            sp.bits = 64;
            ++f;
            break;
        default:
            break;
        }
        // Reading the conversion also advances past it, so a terminator in this position still
        // reaches the default case and stops the loop.
        C conv = *f++;
        switch (conv) {
        case '%':
            out.put(C('%'));
            break;
        case 'd':
        case 'i': {
            int64_t v;
            if (sp.bits == 64) v = va_arg(*ap, long long);
            else if (sp.bits == 16) v = (short)va_arg(*ap, int);
            else if (sp.bits == 8) v = (signed char)va_arg(*ap, int);
            else v = va_arg(*ap, int);
            // 0 - (uint64_t)v negates in unsigned arithmetic, so INT64_MIN yields
            // 9223372036854775808 without signed overflow.
            uint64_t mag = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
            put_integer(out, sp, mag, v < 0, true, 10, false);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t v;
            if (sp.bits == 64) v = va_arg(*ap, unsigned long long);
            else if (sp.bits == 16) v = (unsigned short)va_arg(*ap, unsigned);
            else if (sp.bits == 8) v = (unsigned char)va_arg(*ap, unsigned);
            else v = va_arg(*ap, unsigned);
            // Sign flags are ignored for unsigned conversions because is_signed is false.
            put_integer(out, sp, v, false, false, conv == 'u' ? 10 : conv == 'o' ? 8 : 16, conv == 'X');
            break;
        }
        // Pointers print as uppercase hex padded by precision to the full pointer width (16 digits
        // on a 64-bit build); only '-' and width carry over from the caller's spec.
        case 'p': {
            Spec ps;
            ps.left = sp.left;
            ps.width = sp.width;
            ps.prec = 2 * sizeof(void *);
            put_integer(out, ps, (uint64_t)(uintptr_t)va_arg(*ap, void *), false, false, 16, true);
            break;
        }
        case 's':
        case 'S': {
            // %s takes the format's own width, %S the other one; h and l/w name it outright.
            bool wide_arg = sp.text ? sp.text == 'l' : (conv == 's') == wide;
            // In a narrow format %s is narrow and %S wide; in a wide format it is the reverse,
            // unless h, l or w overrides it.
            const void *p = va_arg(*ap, const void *);
            if (wide_arg) put_string(out, sp, static_cast<const WCHAR *>(p));
            else put_string(out, sp, static_cast<const char *>(p));
            break;
        }
        case 'c':
        case 'C': {
            // %c and %C choose the argument width by the same rule as %s and %S.
            bool wide_arg = sp.text ? sp.text == 'l' : (conv == 'c') == wide;
            put_char(out, sp, (unsigned)va_arg(*ap, int), wide_arg);
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // A long double is narrowed to double before printing.
            double v = sp.long_double ? (double)va_arg(*ap, long double) : va_arg(*ap, double);
            put_float(out, sp, v, char(conv));
            break;
        }
        default:  // %n, an unknown letter, or the end of the format
            return false;
        }
    }
}

// Result of one formatting pass; length counts all units produced even when the buffer was
// shorter.
struct Result {
    size_t length;  // what the whole text needs (or what came before a bad conversion)
    bool ok;
};

// Formats into buf[cap] without a terminator; the va_list is copied, so the caller's ap stays at
// its start and can be formatted again.
template <class C> Result format_into(C *buf, size_t cap, const C *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    Sink<C> out{buf, cap};
    bool ok = format(out, fmt, &copy);
    va_end(copy);
    return {out.n, ok};
}

// Clears the first unit when there is a buffer, sets EINVAL and reports -1.
template <class C> int bad(C *buf, size_t size) {
    if (buf && size) buf[0] = 0;
    errno = EINVAL;
    return -1;
}

template <class C> int too_long() {
    errno = EOVERFLOW;
    return -1;
}

// _vsnprintf / _vsnwprintf
template <class C> int vsn_plain(C *buf, size_t count, const C *fmt, va_list ap) {
    // A null buffer is accepted only with count 0, which means "just measure".
    if (!fmt || (!buf && count)) return bad(buf, count);
    Result r = format_into(buf, count, fmt, ap);
    if (!r.ok) return bad(buf, count);
    // The terminator is written only if there is room after the text: with count 5 and "hello" the
    // five units are stored unterminated and 5 is returned.
    if (r.length < count) buf[r.length] = 0;
    // Truncated output, e.g. "hello!" with count 5, leaves "hello" unterminated and returns -1.
    if (r.length > count && buf) return -1;  // a null buffer with count 0 asks for the length
    // Lengths past INT_MAX cannot be returned as int, so they fail with EOVERFLOW.
    if (r.length > INT_MAX) return too_long<C>();
    return (int)r.length;
}

// _vsnprintf_s / _vsnwprintf_s
template <class C> int vsn_secure(C *buf, size_t size, size_t count, const C *fmt, va_list ap) {
    // All three zero means there is nothing to do and nothing to check.
    if (count == 0 && !buf && size == 0) return 0;
    if (!buf || size == 0 || !fmt) return bad(buf, size);
    // Cutting is allowed for _TRUNCATE or when count leaves room in the buffer; otherwise output
    // that does not fit is an error.
    bool may_cut = count == _TRUNCATE || count < size;
    // Limit is count when that is below size, else size - 1, always leaving room for the
    // terminator: size 10 with count 4 gives 4, with _TRUNCATE gives 9.
    size_t limit = count != _TRUNCATE && count < size ? count : size - 1;
    Result r = format_into(buf, limit, fmt, ap);
    if (!r.ok) return bad(buf, size);
    // Text that fits is terminated right after itself.
    if (r.length <= limit) {
        buf[r.length] = 0;
        return r.length > INT_MAX ? too_long<C>() : (int)r.length;
    }
    // Allowed cut: with size 10, count 4 and "abcdefg" the buffer becomes "abcd" and -1 is
    // returned.
    if (may_cut) {
        buf[limit] = 0;
        return -1;
    }
    // Overflow with count at or above size (not _TRUNCATE): the buffer is emptied and ERANGE set,
    // e.g. size 5, count 8.
    buf[0] = 0;
    errno = ERANGE;
    return -1;
}

// vsprintf_s / vswprintf_s
template <class C> int vs_secure(C *buf, size_t size, const C *fmt, va_list ap) {
    // Like vsn_secure without a count: text that does not fit in size - 1 units is a range error,
    // never cut.
    if (!buf || size == 0 || !fmt) return bad(buf, size);
    Result r = format_into(buf, size - 1, fmt, ap);
    if (!r.ok) return bad(buf, size);
    if (r.length > size - 1) {
        buf[0] = 0;
        errno = ERANGE;
        return -1;
    }
    buf[r.length] = 0;
    return r.length > INT_MAX ? too_long<C>() : (int)r.length;
}

template <class C> int count_only(const C *fmt, va_list ap) {
    // No buffer is written; only the length is computed.
    if (!fmt) return bad<C>(nullptr, 0);
    // A null sink with cap 0 makes every put only count, so the pass measures without storing.
    Result r = format_into<C>(nullptr, 0, fmt, ap);
    if (!r.ok) return bad<C>(nullptr, 0);
    return r.length > INT_MAX ? too_long<C>() : (int)r.length;
}

// wsprintf: at most 1024 units with the terminator; returns what was stored.
template <class C> int user32_format(C *buf, const C *fmt, va_list ap) {
    // Errors here are reported through SetLastError rather than errno.
    if (!buf || !fmt) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // The destination is assumed to hold 1024 units; text beyond 1023 is dropped silently and the
    // count of stored units is returned.
    constexpr size_t kMax = 1024;
    // A failed conversion is not reported: what came before it is kept and terminated.
    Result r = format_into(buf, kMax - 1, fmt, ap);
    size_t n = std::min(r.length, kMax - 1);
    buf[n] = 0;
    return (int)n;
}

// Builds the whole text in one string, measuring and storing in the same pass when it fits in 512
// units.
template <class C> std::basic_string<C> whole(const C *fmt, va_list ap, bool *ok = nullptr) {
    if (!fmt) return {};
    C stack[512];
    Result r = format_into(stack, std::size(stack), fmt, ap);
    if (ok) *ok = r.ok;
    // Exactly 512 units still fits because the stack buffer needs no terminator.
    if (r.length <= std::size(stack)) return std::basic_string<C>(stack, r.length);
    std::basic_string<C> s(r.length, C(0));
    // The second pass reuses ap from its start, which works because format_into copies it; ok
    // keeps the first pass's result.
    format_into(s.data(), s.size(), fmt, ap);
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// wide
// ---------------------------------------------------------------------------------------------------
#define PAL_VARARGS(call)    \
    va_list ap;              \
    va_start(ap, fmt);       \
    auto result_ = (call);   \
    va_end(ap);              \
    return result_

// The wide and narrow entry points below only pick the worker; their rules are in the workers
// above.
PALAPI int _vsnwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list ap) {
    return vsn_plain(buf, count, fmt, ap);
}
PALAPI int _snwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...) {
    PAL_VARARGS(vsn_plain(buf, count, fmt, ap));
}
PALAPI int _vsnwprintf_s(WCHAR *buf, size_t size, size_t count, const WCHAR *fmt, va_list ap) {
    return vsn_secure(buf, size, count, fmt, ap);
}
PALAPI int _snwprintf_s(WCHAR *buf, size_t size, size_t count, const WCHAR *fmt, ...) {
    PAL_VARARGS(vsn_secure(buf, size, count, fmt, ap));
}
PALAPI int vswprintf_s(WCHAR *buf, size_t size, const WCHAR *fmt, va_list ap) { return vs_secure(buf, size, fmt, ap); }
PALAPI int swprintf_s(WCHAR *buf, size_t size, const WCHAR *fmt, ...) { PAL_VARARGS(vs_secure(buf, size, fmt, ap)); }
PALAPI int _vscwprintf(const WCHAR *fmt, va_list ap) { return count_only(fmt, ap); }
PALAPI int _scwprintf(const WCHAR *fmt, ...) { PAL_VARARGS(count_only(fmt, ap)); }
// The A and W forms both use the same user32 worker, instantiated for char and WCHAR.
PALAPI int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list ap) { return user32_format(buf, fmt, ap); }
PALAPI int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...) { PAL_VARARGS(user32_format(buf, fmt, ap)); }
PALAPI int wvsprintfA(LPSTR buf, LPCSTR fmt, va_list ap) { return user32_format(buf, fmt, ap); }
PALAPI int wsprintfA(LPSTR buf, LPCSTR fmt, ...) { PAL_VARARGS(user32_format(buf, fmt, ap)); }

int vswprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list ap) {
    // A null buffer with count 0 only measures the text.
    if (!buf && count == 0 && fmt) return count_only(fmt, ap);
    // Any other call truncates to fit and terminates, returning -1 if the text was cut.
    return vsn_secure(buf, count, _TRUNCATE, fmt, ap);
}
int swprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...) { PAL_VARARGS(vswprintf(buf, count, fmt, ap)); }

// Formats the whole text, converts it to UTF-8 and writes the bytes; the result counts wide units,
// not bytes written.
int vfwprintf(FILE *f, const WCHAR *fmt, va_list ap) {
    if (!f || !fmt) return bad<WCHAR>(nullptr, 0);
    bool ok = true;
    WString w = whole(fmt, ap, &ok);
    std::string s = pal::utf16_to_utf8(w);
    // A short write returns -1 without setting errno here.
    if (fwrite(s.data(), 1, s.size(), f) != s.size()) return -1;
    // After a bad conversion the text before it has already been written, and only the return
    // value reports the failure.
    return ok ? (int)w.size() : bad<WCHAR>(nullptr, 0);
}
int fwprintf(FILE *f, const WCHAR *fmt, ...) { PAL_VARARGS(vfwprintf(f, fmt, ap)); }
int vwprintf(const WCHAR *fmt, va_list ap) { return vfwprintf(stdout, fmt, ap); }
int wprintf(const WCHAR *fmt, ...) { PAL_VARARGS(vfwprintf(stdout, fmt, ap)); }

// ---------------------------------------------------------------------------------------------------
// narrow
// ---------------------------------------------------------------------------------------------------
PALAPI int _vsnprintf(char *buf, size_t count, const char *fmt, va_list ap) { return vsn_plain(buf, count, fmt, ap); }
PALAPI int _snprintf(char *buf, size_t count, const char *fmt, ...) { PAL_VARARGS(vsn_plain(buf, count, fmt, ap)); }
PALAPI int _vsnprintf_s(char *buf, size_t size, size_t count, const char *fmt, va_list ap) {
    return vsn_secure(buf, size, count, fmt, ap);
}
PALAPI int _snprintf_s(char *buf, size_t size, size_t count, const char *fmt, ...) {
    PAL_VARARGS(vsn_secure(buf, size, count, fmt, ap));
}
PALAPI int vsprintf_s(char *buf, size_t size, const char *fmt, va_list ap) { return vs_secure(buf, size, fmt, ap); }
PALAPI int sprintf_s(char *buf, size_t size, const char *fmt, ...) { PAL_VARARGS(vs_secure(buf, size, fmt, ap)); }
PALAPI int _vscprintf(const char *fmt, va_list ap) { return count_only(fmt, ap); }
PALAPI int _scprintf(const char *fmt, ...) { PAL_VARARGS(count_only(fmt, ap)); }

// These return an empty string for a null format; a failed conversion yields the text produced
// before it.
WString PalVFormatW(LPCWSTR fmt, va_list ap) { return whole(fmt, ap); }
WString PalFormatW(LPCWSTR fmt, ...) { PAL_VARARGS(whole(fmt, ap)); }
std::string PalVFormatA(const char *fmt, va_list ap) { return whole(fmt, ap); }
std::string PalFormatA(const char *fmt, ...) { PAL_VARARGS(whole(fmt, ap)); }

// ---------------------------------------------------------------------------------------------------
// StrSafe
// ---------------------------------------------------------------------------------------------------
namespace {

// The low byte is not a flag but the fill byte read by the Ex function.
constexpr DWORD kValidExFlags = 0xFF | STRSAFE_IGNORE_NULLS | STRSAFE_FILL_BEHIND_NULL | STRSAFE_FILL_ON_FAILURE |
                                STRSAFE_NULL_ON_FAILURE | STRSAFE_NO_TRUNCATION;

// The destination is cleared only when its size is in range, so an oversized cch never leads to a
// write.
template <class C> HRESULT invalid_dest(C *dst, size_t cch) {
    if (dst && cch > 0 && cch <= STRSAFE_MAX_CCH) dst[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
}

// Formats into dst[cch] with a terminator; the text is cut to fit (STRSAFE_E_INSUFFICIENT_BUFFER).
template <class C> HRESULT print_worker(C *dst, size_t cch, size_t *len, const C *fmt, va_list ap) {
    // Requires cch of at least 1 and a non-null format; the text is limited to cch - 1 units so a
    // terminator always fits.
    Result r = format_into(dst, cch - 1, fmt, ap);
    if (!r.ok) {
        dst[0] = 0;
        *len = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // On truncation the cut text is still kept and terminated, and len reports the stored length.
    size_t n = std::min(r.length, cch - 1);
    dst[n] = 0;
    *len = n;
    return r.length > cch - 1 ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

// Checks the arguments and delegates; the Cb variants call it with a byte count divided by the
// unit size, so 7 bytes give 3 wide units.
template <class C> HRESULT vprintf_cch(C *dst, size_t cch, const C *fmt, va_list ap) {
    if (!dst || cch == 0 || cch > STRSAFE_MAX_CCH || !fmt) return invalid_dest(dst, cch);
    size_t len;
    return print_worker(dst, cch, &len, fmt, ap);
}

// Copies until the room, max_src or the source terminator runs out, then always terminates.
template <class C> HRESULT copy_worker(C *dst, size_t cch, const C *src, size_t max_src, size_t *len) {
    size_t i = 0;
    while (i < cch - 1 && i < max_src && src[i]) {
        dst[i] = src[i];
        ++i;
    }
    dst[i] = 0;
    *len = i;
    // Truncation is reported only when room ran out and the source still had units within max_src:
    // "abcd" into cch 4 stores "abc" and fails, "abc" into cch 4 succeeds.
    return (i == cch - 1 && i < max_src && src[i]) ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

template <class C> HRESULT copy_cch(C *dst, size_t cch, const C *src, size_t max_src) {
    if (!dst || cch == 0 || cch > STRSAFE_MAX_CCH || !src || max_src > STRSAFE_MAX_CCH)
        return invalid_dest(dst, cch);
    size_t len;
    return copy_worker(dst, cch, src, max_src, &len);
}

// Unlike copy_cch, a bad argument here leaves the destination untouched.
template <class C> HRESULT cat_cch(C *dst, size_t cch, const C *src) {
    if (!dst || cch == 0 || cch > STRSAFE_MAX_CCH || !src) return STRSAFE_E_INVALID_PARAMETER;
    size_t have = 0;
    while (have < cch && dst[have]) ++have;
    // The existing text must end inside the buffer, or there is no place to append.
    if (have == cch) return STRSAFE_E_INVALID_PARAMETER;  // destination not terminated
    size_t len;
    // Appends into what remains: cch 8 holding "abc" leaves 5 units, room for 4 more characters
    // plus the terminator.
    return copy_worker(dst + have, cch - have, src, STRSAFE_MAX_CCH, &len);
}

// The string must end strictly before max: "abc" with max 3 fails, with max 4 gives 3.
template <class C> HRESULT length_cch(const C *s, size_t max, size_t *out) {
    // The output is cleared first, so it reads 0 on every failure.
    if (out) *out = 0;
    if (!s || max > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    size_t n = 0;
    while (n < max && s[n]) ++n;
    if (n == max) return STRSAFE_E_INVALID_PARAMETER;
    if (out) *out = n;
    return S_OK;
}

}  // namespace

// Like PAL_VARARGS, but the variable arguments follow pszFormat and the result is an HRESULT.
#define PAL_VARARGS_HR(call) \
    va_list ap;              \
    va_start(ap, pszFormat); \
    HRESULT hr_ = (call);    \
    va_end(ap);              \
    return hr_

PALAPI HRESULT StringCchVPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat, va_list ap) {
    return vprintf_cch(pszDest, cchDest, pszFormat, ap);
}
PALAPI HRESULT StringCchVPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat, va_list ap) {
    return vprintf_cch(pszDest, cchDest, pszFormat, ap);
}
PALAPI HRESULT StringCchPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat, ...) {
    PAL_VARARGS_HR(vprintf_cch(pszDest, cchDest, pszFormat, ap));
}
PALAPI HRESULT StringCchPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat, ...) {
    PAL_VARARGS_HR(vprintf_cch(pszDest, cchDest, pszFormat, ap));
}
PALAPI HRESULT StringCbVPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat, va_list ap) {
    return vprintf_cch(pszDest, cbDest / sizeof(WCHAR), pszFormat, ap);
}
PALAPI HRESULT StringCbVPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat, va_list ap) {
    return vprintf_cch(pszDest, cbDest, pszFormat, ap);
}
PALAPI HRESULT StringCbPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat, ...) {
    PAL_VARARGS_HR(vprintf_cch(pszDest, cbDest / sizeof(WCHAR), pszFormat, ap));
}
PALAPI HRESULT StringCbPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat, ...) {
    PAL_VARARGS_HR(vprintf_cch(pszDest, cbDest, pszFormat, ap));
}

// Formats like StringCchVPrintfW, then applies the low-byte fill and the failure flags and reports
// where the text ends and how many units remain.
PALAPI HRESULT StringCchVPrintfExW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPWSTR *ppszDestEnd,
                                   size_t *pcchRemaining, DWORD dwFlags, STRSAFE_LPCWSTR pszFormat, va_list ap) {
    if (dwFlags & ~kValidExFlags) return STRSAFE_E_INVALID_PARAMETER;
    if (cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    // With IGNORE_NULLS a null format counts as empty text.
    if ((dwFlags & STRSAFE_IGNORE_NULLS) && !pszFormat) pszFormat = W("");
    // A zero-sized destination is accepted only with IGNORE_NULLS; a null destination only with
    // size 0.
    if (!pszFormat || (!pszDest && cchDest != 0) || (cchDest == 0 && !(dwFlags & STRSAFE_IGNORE_NULLS)))
        return STRSAFE_E_INVALID_PARAMETER;
    if (cchDest == 0) {
        // Nothing fits, not even the terminator: fine only for an empty result.
        if (ppszDestEnd) *ppszDestEnd = pszDest;
        if (pcchRemaining) *pcchRemaining = 0;
        // An empty format succeeds; anything else cannot fit, and with no buffer at all the call
        // counts as invalid.
        return (pszFormat[0] == 0) ? S_OK : (pszDest ? STRSAFE_E_INSUFFICIENT_BUFFER : STRSAFE_E_INVALID_PARAMETER);
    }
    size_t len = 0;
    HRESULT hr = print_worker(pszDest, cchDest, &len, pszFormat, ap);
    const BYTE fill = (BYTE)(dwFlags & 0xFF);
    if (SUCCEEDED(hr)) {
        // Fills the units after the terminator byte by byte: cchDest 10 with "hi" gives len 2 and
        // fills the 7 units at indexes 3 to 9.
        if ((dwFlags & STRSAFE_FILL_BEHIND_NULL) && cchDest - len > 1)
            memset(pszDest + len + 1, fill, (cchDest - len - 1) * sizeof(WCHAR));
    } else {
        // On failure the whole buffer takes the fill byte; a nonzero fill keeps a terminator in
        // the last unit, so the reported length becomes cchDest - 1.
        if (dwFlags & STRSAFE_FILL_ON_FAILURE) {
            memset(pszDest, fill, cchDest * sizeof(WCHAR));
            if (fill == 0) {
                len = 0;
            } else {
                len = cchDest - 1;
                pszDest[len] = 0;
            }
        }
        // These flags then discard whatever text or fill was left, so no cut text survives
        // NO_TRUNCATION.
        if (dwFlags & (STRSAFE_NULL_ON_FAILURE | STRSAFE_NO_TRUNCATION)) {
            pszDest[0] = 0;
            len = 0;
        }
    }
    // End pointer and remaining count are set on success and after truncation, not after an
    // invalid-parameter failure.
    if (SUCCEEDED(hr) || hr == STRSAFE_E_INSUFFICIENT_BUFFER) {
        if (ppszDestEnd) *ppszDestEnd = pszDest + len;
        if (pcchRemaining) *pcchRemaining = cchDest - len;
    }
    return hr;
}
PALAPI HRESULT StringCchPrintfExW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPWSTR *ppszDestEnd,
                                  size_t *pcchRemaining, DWORD dwFlags, STRSAFE_LPCWSTR pszFormat, ...) {
    PAL_VARARGS_HR(StringCchVPrintfExW(pszDest, cchDest, ppszDestEnd, pcchRemaining, dwFlags, pszFormat, ap));
}

PALAPI HRESULT StringCchCopyW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc) {
    return copy_cch(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}
PALAPI HRESULT StringCchCopyA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    return copy_cch(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}
PALAPI HRESULT StringCchCopyNW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc, size_t cchToCopy) {
    return copy_cch(pszDest, cchDest, pszSrc, cchToCopy);
}
// A byte count is turned into units by dividing, dropping an odd trailing byte.
PALAPI HRESULT StringCbCopyW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc) {
    return copy_cch(pszDest, cbDest / sizeof(WCHAR), pszSrc, STRSAFE_MAX_CCH);
}
PALAPI HRESULT StringCchCatW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc) {
    return cat_cch(pszDest, cchDest, pszSrc);
}
PALAPI HRESULT StringCchCatA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    return cat_cch(pszDest, cchDest, pszSrc);
}
PALAPI HRESULT StringCbCatW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc) {
    return cat_cch(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
PALAPI HRESULT StringCchLengthW(STRSAFE_PCNZWCH psz, size_t cchMax, size_t *pcchLength) {
    return length_cch(psz, cchMax, pcchLength);
}
PALAPI HRESULT StringCchLengthA(STRSAFE_PCNZCH psz, size_t cchMax, size_t *pcchLength) {
    return length_cch(psz, cchMax, pcchLength);
}
PALAPI HRESULT StringCbLengthW(STRSAFE_PCNZWCH psz, size_t cbMax, size_t *pcbLength) {
    size_t cch = 0;
    HRESULT hr = length_cch(psz, cbMax / sizeof(WCHAR), &cch);
    // The length is reported in bytes, two per wide unit, and 0 on failure.
    if (pcbLength) *pcbLength = SUCCEEDED(hr) ? cch * sizeof(WCHAR) : 0;
    return hr;
}
