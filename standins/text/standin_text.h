// Wide text to and from UTF-8 for the stand-ins and the tests, through the code page converters. Text that is not
// well formed converts with U+FFFD in place of what is broken; nothing fails.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "wide_string.h"

namespace standin_text {

// Every unit of the view, embedded NULs included (a BSTR: a view of SysStringLen units).
inline std::string Utf8(WStringView text) {
    if (text.empty()) return std::string();
    const int cch = static_cast<int>(text.size());
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), cch, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), cch, out.data(), n, nullptr, nullptr);
    return out;
}

// Up to the terminator; null is the empty string.
inline std::string Utf8(const WCHAR *text) { return text ? Utf8(WStringView(text)) : std::string(); }

inline WString Utf16(std::string_view text) {
    if (text.empty()) return WString();
    const int cb = static_cast<int>(text.size());
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), cb, nullptr, 0);
    WString out(n > 0 ? static_cast<size_t>(n) : 0, u'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), cb, out.data(), n);
    return out;
}

}  // namespace standin_text
