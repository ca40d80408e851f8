// Text forms used in the transcript: GUIDs, hex bytes, UTF-8.
#include "logonui/host.h"
#include "wide_string.h"

namespace logonui {

// StringFromGUID2 returns 0 when the 40-character buffer is too small, and the result is then an
// empty string rather than a cut-off one.
std::string GuidText(const GUID &guid) {
    WCHAR buf[40] = {};
    if (StringFromGUID2(guid, buf, 40) == 0) return {};
    return Utf8(buf);
}

bool ParseGuid(const std::string &text, GUID *guid) {
    WString w = Wide(text);
    // Only the braced 38-character form passes: 36 characters of GUID plus the two braces, so an
    // unbraced GUID fails here before IIDFromString is tried.
    if (w.size() != 38 || w.front() != u'{' || w.back() != u'}') return false;
    return SUCCEEDED(IIDFromString(w.c_str(), guid));
}

std::string HexText(const BYTE *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Digits of either case are accepted. An odd length returns false with bytes untouched, but a bad
// digit later on returns false after the pairs before it were already stored.
bool ParseHex(const std::string &text, std::vector<BYTE> *bytes) {
    auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (text.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(BYTE(hi * 16 + lo));
    }
    return true;
}

}  // namespace logonui
