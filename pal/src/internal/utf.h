// UTF-8 <-> UTF-16 conversion used inside pal. Invalid input becomes U+FFFD; embedded NULs pass.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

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

// Text of the W and A forms of a function (A text is UTF-8): an argument as wide text (null gives empty), and wide
// text in the width the caller gets back.
inline WString wide_text(LPCWSTR s) { return WString(wview(s)); }
inline WString wide_text(LPCSTR s) { return s ? utf8_to_utf16(s) : WString(); }
template <class C>
std::basic_string<C> text_as(WStringView s) {
    if constexpr (std::is_same_v<C, char>)
        return utf16_to_utf8(s);
    else
        return WString(s);
}

// A narrow argument handed on to a W function: UTF-8 to wide, where a null argument stays null.
class WideArg {
public:
    explicit WideArg(LPCSTR s) : text_(s ? utf8_to_utf16(s) : WString()), present_(s != nullptr) {}
    LPCWSTR get() const { return present_ ? text_.c_str() : nullptr; }

private:
    WString text_;
    bool present_;
};

}  // namespace pal
