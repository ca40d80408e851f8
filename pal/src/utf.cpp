/*
 * Converts text between UTF-8 byte strings and UTF-16 wide strings. Each direction first decodes
 * one code point into a char32_t and then encodes it in the other form. Malformed input never
 * fails the call: each bad sequence becomes U+FFFD and conversion goes on. The two functions share
 * no state.
 */
#include "internal/utf.h"
#include "wide_string.h"

namespace pal {

WString utf8_to_utf16(std::string_view s) {
    WString out;
    // The output never needs more units than the input has bytes: a 4-byte sequence gives two
    // units, and every other case gives one unit for one or more bytes.
    out.reserve(s.size());
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned c = p[i];
        char32_t cp;
        size_t len;
        // The lead byte sets the length and supplies its payload bits; for example 0xE2 gives len
        // 3 and cp 0x2.
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
        else { out.push_back(0xFFFD); ++i; continue; }
        // For input ending in E2 82, len 3 exceeds the two bytes left, so k counts both bytes and
        // one U+FFFD replaces them.
        if (i + len > n) {
            // Truncated sequence: replace the valid prefix as one character.
            size_t k = 1;
            while (i + k < n && (p[i + k] & 0xC0) == 0x80) ++k;
            out.push_back(0xFFFD);
            i += k;
            continue;
        }
        size_t k = 1;
        for (; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) break;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Only the good prefix is skipped, so the byte that broke the sequence is decoded again as
        // the start of the next character.
        if (k < len) { out.push_back(0xFFFD); i += k; continue; }
        // For example C0 80 decodes to 0 with len 2 and is replaced, as are surrogate values and
        // values above U+10FFFF.
        bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { out.push_back(0xFFFD); i += len; continue; }
        // For example U+1F600 less 0x10000 is 0xF600, giving the pair D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<WCHAR>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16_to_utf8(WStringView s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // Only a high surrogate directly followed by a low one forms a pair; D83D DE00 gives back
        // 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone surrogate becomes U+FFFD, written below as the three bytes EF BF BD.
            cp = 0xFFFD;
        }
        if (cp < 0x80) out.push_back(static_cast<char>(cp));
        else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace pal
