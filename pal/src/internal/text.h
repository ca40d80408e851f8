// Character helpers shared by the text and format facilities.
#pragma once

#include <string_view>

#include "pal/types.h"
#include "wide_string.h"

namespace pal {

WCHAR to_lower(WCHAR c);
WCHAR to_upper(WCHAR c);
bool is_space(WCHAR c);
bool is_alpha(WCHAR c);
// Strict validity: no overlong forms, surrogates or values past U+10FFFF; no unpaired surrogates.
bool valid_utf8(std::string_view s);
bool valid_utf16(WStringView s);

}  // namespace pal
