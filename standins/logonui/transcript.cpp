// Text forms used in the transcript: GUIDs, hex bytes, UTF-8.
#include "logonui/host.h"
#include "wide_string.h"

namespace logonui {

std::string GuidText(const GUID &guid) {
    WCHAR buf[40] = {};
    if (StringFromGUID2(guid, buf, 40) == 0) return {};
    return Utf8(buf);
}

bool ParseGuid(const std::string &text, GUID *guid) {
    WString w = Wide(text);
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

std::string Utf8(const WCHAR *text) {
    if (!text || !*text) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

WString Wide(const std::string &utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    WString out(size_t(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

}  // namespace logonui
