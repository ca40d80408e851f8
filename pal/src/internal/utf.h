// UTF-8 <-> UTF-16 conversion used inside pal. Invalid input becomes U+FFFD; embedded NULs pass.
#pragma once

#include <string>
#include <string_view>

#include "pal/types.h"
#include "wide_string.h"

namespace pal {

WString utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(WStringView s);
// A NUL-terminated wide string (null gives empty).
inline WStringView wview(LPCWSTR s) {
    if (!s) return {};
    size_t n = 0;
    while (s[n]) ++n;
    return WStringView(s, n);
}

}  // namespace pal
