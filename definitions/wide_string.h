// Wide text as the Windows API takes it (WCHAR, UTF-16): W("text") literals and the string types.
// WCHAR is wchar_t on Windows and char16_t where pal stands in for Windows; this header is the one place
// that knows which.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
#define W(s) L##s
using WString = std::wstring;
using WStringView = std::wstring_view;
#else
#define W(s) u##s
using WString = std::u16string;
using WStringView = std::u16string_view;
#endif
