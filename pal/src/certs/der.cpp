// DER reading and writing for the certificate functions (see der.h).
#include "certs/der.h"

#include <cstring>
#include <vector>

#include "internal/text.h"
#include "internal/utf.h"

namespace pal::der {

// Every failure in this file leaves through here as a der::Error carrying the HRESULT and an
// index.
void fail(HRESULT code, DWORD index) { throw Error{code, index}; }

// ---- elements ----

namespace {

// Splits off the next element of in (advancing it).
Tlv next(std::string_view &in) {
    // Accepts single-byte tags only, with either a short length or a long form of 1 to 4 octets.
    // For example, 30 82 01 0A gives length 0x010A (266) with a 4-byte header. Content and whole
    // are views into the input, and the input then moves past the element.
    if (in.empty()) fail(CRYPT_E_ASN1_EOD);
    Tlv t;
    t.tag = static_cast<BYTE>(in[0]);
    if ((t.tag & 0x1F) == 0x1F) fail(CRYPT_E_ASN1_BADTAG);  // no multi-byte tags in anything read here
    if (in.size() < 2) fail(CRYPT_E_ASN1_EOD);
    size_t at = 2, len = static_cast<BYTE>(in[1]);
    if (len & 0x80) {
        size_t n = len & 0x7F;
        if (n == 0 || n > 4) fail(CRYPT_E_ASN1_CORRUPT);  // indefinite length (BER) or absurdly long
        if (in.size() < 2 + n) fail(CRYPT_E_ASN1_EOD);
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<BYTE>(in[2 + i]);
        at += n;  // a longer form than needed is read as BER allows (some issuers write one)
    }
    // The checks above guarantee at <= in.size(), so this subtraction cannot wrap.
    if (in.size() - at < len) fail(CRYPT_E_ASN1_EOD);
    t.content = in.substr(at, len);
    t.whole = in.substr(0, at + len);
    in.remove_prefix(at + len);
    return t;
}

}  // namespace

BYTE Reader::peek() const {
    if (in_.empty()) fail(CRYPT_E_ASN1_EOD);
    return static_cast<BYTE>(in_[0]);
}

Tlv Reader::any() { return next(in_); }

std::string_view Reader::take(BYTE tag) {
    // The tag must match exactly; only the content is returned.
    if (peek() != tag) fail(CRYPT_E_ASN1_BADTAG);
    return next(in_).content;
}

bool Reader::take_if(BYTE tag, std::string_view *content) {
    // Returns false without throwing on empty input or another tag. A matching element whose
    // length is bad still throws through next.
    if (in_.empty() || static_cast<BYTE>(in_[0]) != tag) return false;
    std::string_view c = next(in_).content;
    if (content) *content = c;
    return true;
}

void Reader::end() const {
    // Bytes left after the last expected element make the structure corrupt.
    if (!in_.empty()) fail(CRYPT_E_ASN1_CORRUPT);
}

std::string tlv(BYTE tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    // Lengths under 0x80 take one octet. Longer ones take the fewest big-endian octets after 0x80
    // | count, so 300 bytes becomes 82 01 2C.
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    out.append(content);
    return out;
}

// ---- object identifiers ----

std::string oid(std::string_view dotted) {
    // An empty arc, as in "", "1..2" or "1.2.", fails. The digit check keeps each arc within 64
    // bits.
    std::vector<uint64_t> arcs;
    uint64_t v = 0;
    bool digit = false;
    for (size_t i = 0; i <= dotted.size(); ++i) {
        if (i == dotted.size() || dotted[i] == '.') {
            if (!digit) fail(CRYPT_E_ASN1_ERROR);
            arcs.push_back(v);
            v = 0;
            digit = false;
        } else if (dotted[i] >= '0' && dotted[i] <= '9') {
            if (v > (UINT64_MAX - 9) / 10) fail(CRYPT_E_ASN1_ERROR);
            v = v * 10 + static_cast<uint64_t>(dotted[i] - '0');
            digit = true;
        } else {
            fail(CRYPT_E_ASN1_ERROR);
        }
    }
    // The first arc must be 0 to 2, and the second at most 39 unless the first is 2; the last test
    // keeps 40 * first + second from overflowing. For example, "1.2.840" encodes 42 and 840 as
    // content 2A 86 48.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > UINT64_MAX - 80)
        fail(CRYPT_E_ASN1_ERROR);
    std::string content;
    // Base 128, most significant group first, with the high bit set on every octet but the last:
    // 840 becomes 86 48.
    auto put = [&](uint64_t a) {
        char buf[10];
        int n = 0;
        do {
            buf[n++] = static_cast<char>(a & 0x7F);
            a >>= 7;
        } while (a);
        while (n--) content += static_cast<char>(buf[n] | (n ? 0x80 : 0));
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return tlv(kOid, content);
}

std::string oid_text(std::string_view content) {
    if (content.empty()) fail(CRYPT_E_ASN1_CORRUPT);
    std::string out;
    uint64_t v = 0;
    bool first = true, in_arc = false;
    for (size_t i = 0; i < content.size(); ++i) {
        BYTE b = static_cast<BYTE>(content[i]);
        // 0x80 at the start of an arc is a leading zero group, which DER forbids.
        if (!in_arc && b == 0x80) fail(CRYPT_E_ASN1_CORRUPT);  // not minimal
        // Checked before shifting in 7 more bits, so v never overflows 64 bits.
        if (v >> 57) fail(CRYPT_E_ASN1_LARGE);
        v = (v << 7) | (b & 0x7F);
        in_arc = (b & 0x80) != 0;
        if (in_arc) continue;
        if (first) {
            // The first value holds two arcs. Below 80 it is split by 40, so 42 becomes "1.2";
            // from 80 up the first arc is 2, so 81 becomes "2.1".
            uint64_t a = v < 80 ? v / 40 : 2;
            out = std::to_string(a) + "." + std::to_string(v - a * 40);
            first = false;
        } else {
            out.push_back('.');
            out += std::to_string(v);
        }
        v = 0;
    }
    // Content ending on an octet with its high bit set has an unfinished arc.
    if (in_arc) fail(CRYPT_E_ASN1_CORRUPT);
    return out;
}

// ---- integers and booleans ----

namespace {

// Drops the leading octets that two's complement does not need.
std::string minimal(std::string be) {
    size_t skip = 0;
    // Drops 00 before an octet whose high bit is clear and FF before one whose high bit is set. So
    // 00 00 7F becomes 7F and FF FF 80 becomes 80, while 00 80 stays as it is because the 00 keeps
    // it positive.
    while (skip + 1 < be.size()) {
        BYTE a = static_cast<BYTE>(be[skip]), b = static_cast<BYTE>(be[skip + 1]);
        if ((a == 0x00 && !(b & 0x80)) || (a == 0xFF && (b & 0x80))) ++skip;
        else break;
    }
    return be.substr(skip);
}

}  // namespace

std::string integer(uint64_t v) {
    std::string be;
    for (int shift = 56; shift >= 0; shift -= 8) be += static_cast<char>((v >> shift) & 0xFF);
    // The extra zero keeps values with the top bit set positive: 128 gives content 00 80 and 0
    // gives 00.
    be.insert(be.begin(), '\0');
    return tlv(kInt, minimal(be));
}

std::string integer_le(const BYTE *p, DWORD n) {
    // The input is little-endian and is reversed to big-endian. No zero is added, so a top byte
    // with its high bit set encodes a negative value. Zero length gives the integer 0.
    if (!n) return tlv(kInt, std::string(1, '\0'));
    std::string be(reinterpret_cast<const char *>(p), n);
    std::string rev(be.rbegin(), be.rend());
    return tlv(kInt, minimal(rev));
}

std::string integer_to_le(std::string_view content) {
    if (content.empty()) fail(CRYPT_E_ASN1_CORRUPT);
    // A plain reversal: any leading sign octet becomes the last little-endian byte.
    return std::string(content.rbegin(), content.rend());
}

DWORD small_uint(std::string_view content) {
    if (content.empty()) fail(CRYPT_E_ASN1_CORRUPT);
    // A negative value counts as too large. Leading zero octets are accepted, so 00 FF FF FF FF
    // gives 0xFFFFFFFF, but any value above 32 bits fails.
    if (static_cast<BYTE>(content[0]) & 0x80) fail(CRYPT_E_ASN1_LARGE);
    uint64_t v = 0;
    for (char c : content) {
        v = (v << 8) | static_cast<BYTE>(c);
        if (v > 0xFFFFFFFFull) fail(CRYPT_E_ASN1_LARGE);
    }
    return static_cast<DWORD>(v);
}

std::string boolean(bool v) { return tlv(kBool, std::string(1, v ? '\xFF' : '\0')); }

bool boolean_of(std::string_view content) {
    if (content.size() != 1) fail(CRYPT_E_ASN1_CORRUPT);
    // Any nonzero octet reads as true, not only FF.
    return content[0] != 0;
}

// ---- bit strings ----

std::string bits(const BYTE *p, DWORD n, DWORD unused) {
    // Unused bits run from 0 to 7 and must be 0 when there are no bytes. The unused low bits of
    // the last byte are cleared: with unused = 3, 0xFF becomes 0xF8. Only the content is returned,
    // without tag or length.
    if (unused > 7 || (n == 0 && unused)) fail(CRYPT_E_ASN1_ERROR);
    std::string c(1, static_cast<char>(unused));
    if (n) {
        c.append(reinterpret_cast<const char *>(p), n);
        c.back() = static_cast<char>(static_cast<BYTE>(c.back()) & static_cast<BYTE>(0xFF << unused));
    }
    return c;
}

Bits bits_of(std::string_view content) {
    if (content.empty()) fail(CRYPT_E_ASN1_CORRUPT);
    Bits b;
    b.unused = static_cast<BYTE>(content[0]);
    // Applies the same range rules as bits, but unused bits that are set are kept rather than
    // refused.
    if (b.unused > 7 || (content.size() == 1 && b.unused)) fail(CRYPT_E_ASN1_CORRUPT);
    b.bytes.assign(content.substr(1));
    return b;
}

// ---- time ----

namespace {

constexpr int64_t kSecondsTo1970 = 11644473600LL;  // 1601-01-01 to 1970-01-01

// Days from 1970-01-01 in the proleptic Gregorian calendar, counting years from March so the leap
// day falls at their end. For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
// 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: day 0 gives 1970-01-01.
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

std::string two(unsigned v) {
    // Only the last two decimal digits are kept: 2049 gives "49".
    char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
    return b;
}

}  // namespace

std::string time(const FILETIME &ft) {
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns ticks from 1601; the sub-second part is dropped here.
    int64_t secs = static_cast<int64_t>(ticks / 10000000) - kSecondsTo1970;
    // Floors for instants before 1970: secs = -1 gives day -1 with 86399 seconds left.
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t rest = secs - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    std::string hms = two(static_cast<unsigned>(rest / 3600)) + two(static_cast<unsigned>(rest / 60 % 60)) +
                      two(static_cast<unsigned>(rest % 60)) + "Z";
    std::string md = two(m) + two(d);
    // Years 1950 through 2049 use UTCTime and the rest GeneralizedTime, so 2050-01-01 becomes
    // "20500101000000Z".
    if (y >= 1950 && y <= 2049) return tlv(kUtcTime, two(static_cast<unsigned>(y % 100)) + md + hms);
    return tlv(kGenTime, two(static_cast<unsigned>(y / 100)) + two(static_cast<unsigned>(y % 100)) + md + hms);
}

bool is_time_tag(BYTE tag) { return tag == kUtcTime || tag == kGenTime; }

FILETIME time_of(const Tlv &t) {
    if (!is_time_tag(t.tag)) fail(CRYPT_E_ASN1_BADTAG);
    std::string_view s = t.content;
    size_t at = 0;
    auto digits = [&](size_t n) -> unsigned {
        if (s.size() - at < n) fail(CRYPT_E_ASN1_CORRUPT);
        unsigned v = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[at + i];
            if (c < '0' || c > '9') fail(CRYPT_E_ASN1_CORRUPT);
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        at += n;
        return v;
    };
    auto more_digits = [&] { return at + 1 < s.size() && s[at] >= '0' && s[at] <= '9'; };
    int64_t year;
    if (t.tag == kUtcTime) {
        unsigned yy = digits(2);
        // A two-digit year below 50 is 20xx; from 50 up it is 19xx, which matches what time()
        // writes.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
    } else {
        year = digits(4);
    }
    // Minutes and seconds are optional, and each is read only when at least two characters remain
    // and the first is a digit.
    unsigned month = digits(2), day = digits(2), hour = digits(2), minute = 0, second = 0;
    uint64_t fraction = 0;  // in 100 ns
    if (more_digits()) {
        minute = digits(2);
        if (more_digits()) second = digits(2);
    }
    if (t.tag == kGenTime && at < s.size() && (s[at] == '.' || s[at] == ',')) {
        ++at;
        // The first fraction digit is worth 1,000,000 ticks (100 ms), so ".5" adds 5,000,000. From
        // the eighth digit on, scale is 0 and the extra digits add nothing.
        uint64_t scale = 1000000;
        size_t start = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            fraction += static_cast<uint64_t>(s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) fail(CRYPT_E_ASN1_CORRUPT);
    }
    int64_t offset = 0;  // seconds east of UTC
    // A time with neither 'Z' nor an offset is read as UTC.
    if (at < s.size() && s[at] == 'Z') {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int sign = s[at] == '+' ? 1 : -1;
        ++at;
        unsigned oh = digits(2), om = digits(2);
        offset = sign * static_cast<int64_t>(oh * 3600 + om * 60);
    }
    if (at != s.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        fail(CRYPT_E_ASN1_CORRUPT);
    // The offset is subtracted: 01:00 at +0100 is 00:00 UTC.
    int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    int64_t since1601 = secs + kSecondsTo1970;
    // Instants before 1601 have no FILETIME and fail.
    if (since1601 < 0) fail(CRYPT_E_ASN1_CORRUPT);
    uint64_t ticks = static_cast<uint64_t>(since1601) * 10000000 + fraction;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

// ---- character strings ----

namespace {

// Pairs a string tag with its CERT_RDN_* value, so the table works in both directions.
struct StringType {
    BYTE tag;
    DWORD rdn;
};
// CERT_RDN_NUMERIC_STRING 3 ... CERT_RDN_UTF8_STRING 13 (the CryptoAPI value types).
constexpr StringType kStringTypes[] = {
    {kNumeric, 3}, {kPrintable, 4}, {kT61, 5},        {kVideotex, 6}, {kIa5, 7},  {kGraphic, 8},
    {kVisible, 9}, {kGeneral, 10},  {kUniversal, 11}, {kBmp, 12},     {kUtf8, 13},
};

bool printable_char(WCHAR c) {
    // Exactly the PrintableString characters: letters, digits, space and ' ( ) + , - . / : = ?
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u' ' ||
           c == u'\'' || c == u'(' || c == u')' || c == u'+' || c == u',' || c == u'-' || c == u'.' || c == u'/' ||
           c == u':' || c == u'=' || c == u'?';
}

}  // namespace

DWORD rdn_type_of(BYTE tag) {
    // Returns 0 for a tag that is not a string type, and callers treat 0 as unknown.
    for (const auto &t : kStringTypes)
        if (t.tag == tag) return t.rdn;
    return 0;
}

BYTE tag_of_rdn_type(DWORD type) {
    // Returns 0 for a type with no string tag.
    for (const auto &t : kStringTypes)
        if (t.rdn == type) return t.tag;
    return 0;
}

bool printable(WStringView text) {
    for (WCHAR c : text)
        if (!printable_char(c)) return false;
    return true;
}

// UTF8String goes through utf8_to_utf16 and BMPString as big-endian pairs. UniversalString is read
// as big-endian 4-byte values, with those above FFFF split into surrogates: 0x1F600 becomes D83D
// DE00. A T61String that is valid UTF-8 is read as UTF-8, and every other known string type widens
// each byte. An unknown tag fails.
WString text_of(BYTE tag, std::string_view content) {
    WString out;
    switch (tag) {
    case kUtf8: return utf8_to_utf16(content);
    case kBmp:
        if (content.size() % 2) fail(CRYPT_E_ASN1_CORRUPT);
        for (size_t i = 0; i < content.size(); i += 2)
            out += static_cast<WCHAR>((static_cast<BYTE>(content[i]) << 8) | static_cast<BYTE>(content[i + 1]));
        return out;
    case kUniversal:
        if (content.size() % 4) fail(CRYPT_E_ASN1_CORRUPT);
        for (size_t i = 0; i < content.size(); i += 4) {
            uint32_t c = 0;
            for (size_t k = 0; k < 4; ++k) c = (c << 8) | static_cast<BYTE>(content[i + k]);
            if (c > 0x10FFFF) fail(CRYPT_E_ASN1_CORRUPT);
            if (c >= 0x10000) {
                c -= 0x10000;
                out += static_cast<WCHAR>(0xD800 + (c >> 10));
                out += static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
            } else {
                out += static_cast<WCHAR>(c);
            }
        }
        return out;
    case kT61:
        if (valid_utf8(content)) return utf8_to_utf16(content);
        break;
    default:
        if (!rdn_type_of(tag)) fail(CRYPT_E_ASN1_BADTAG);
        break;
    }
    for (char c : content) out += static_cast<WCHAR>(static_cast<BYTE>(c));
    return out;
}

// UniversalString joins a surrogate pair into one 4-byte value and writes a lone surrogate as its
// own value. Every other known type is written one byte per character after that type's check. An
// unknown tag fails with CRYPT_E_ASN1_ERROR.
std::string text_content(BYTE tag, WStringView text) {
    std::string out;
    switch (tag) {
    case kUtf8: return utf16_to_utf8(text);
    case kBmp:
        for (WCHAR c : text) {
            out += static_cast<char>(c >> 8);
            out += static_cast<char>(c & 0xFF);
        }
        return out;
    case kUniversal:
        for (size_t i = 0; i < text.size(); ++i) {
            uint32_t c = text[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            }
            for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((c >> shift) & 0xFF);
        }
        return out;
    default: break;
    }
    if (!rdn_type_of(tag)) fail(CRYPT_E_ASN1_ERROR);
    for (size_t i = 0; i < text.size(); ++i) {
        WCHAR c = text[i];
        bool ok = c <= 0xFF;
        HRESULT why = CRYPT_E_INVALID_X500_STRING;
        if (tag == kNumeric) {
            ok = (c >= u'0' && c <= u'9') || c == u' ';
            why = CRYPT_E_INVALID_NUMERIC_STRING;
        } else if (tag == kPrintable) {
            ok = printable_char(c);
            why = CRYPT_E_INVALID_PRINTABLE_STRING;
        } else if (tag == kIa5) {
            ok = c < 0x80;
            why = CRYPT_E_INVALID_IA5_STRING;
        }
        // The index given is the position of the offending character in the UTF-16 text.
        if (!ok) fail(why, static_cast<DWORD>(i));
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace pal::der
