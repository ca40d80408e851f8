// Generic-text names. UNICODE is always defined, so every name maps to the wide set.
#pragma once

#include "pal/types.h"
#include "pal/text.h"
#include "pal/format.h"

#ifndef _TCHAR_DEFINED
#define _TCHAR_DEFINED
// Every generic character type is WCHAR. The _TCHAR_DEFINED guard leaves these types to any header
// that declared them earlier.
typedef WCHAR _TCHAR;
typedef WCHAR _TSCHAR;
typedef WCHAR _TUCHAR;
typedef WCHAR _TXCHAR;
typedef WCHAR _TINT;
#endif

// Each macro pastes the u prefix onto its argument, so _T("abc") becomes u"abc". That is the same
// UTF-16 literal form the code writes for WCHAR text.
#define _T(x) u##x
#define _TEXT(x) u##x
#define __T(x) u##x

// Each _tcs name maps one-to-one to its wide counterpart, so every argument must be WCHAR text.
// The _s forms keep the extra size arguments of their wide names.
#define _tcslen wcslen
#define _tcsnlen wcsnlen
#define _tcscpy wcscpy
#define _tcsncpy wcsncpy
#define _tcscat wcscat
#define _tcsncat wcsncat
#define _tcscmp wcscmp
#define _tcsncmp wcsncmp
#define _tcsicmp _wcsicmp
#define _tcsnicmp _wcsnicmp
#define _tcschr wcschr
#define _tcsrchr wcsrchr
#define _tcsstr wcsstr
#define _tcspbrk wcspbrk
#define _tcsspn wcsspn
#define _tcscspn wcscspn
#define _tcsdup _wcsdup
#define _tcslwr _wcslwr
#define _tcsupr _wcsupr
#define _tcslwr_s _wcslwr_s
#define _tcsupr_s _wcsupr_s
#define _tcscpy_s wcscpy_s
#define _tcsncpy_s wcsncpy_s
#define _tcscat_s wcscat_s
#define _tcsncat_s wcsncat_s
#define _tcstok_s wcstok_s

// The numeric conversions parse WCHAR text, with the same base and overflow rules as the wide
// functions they name.
#define _tcstol wcstol
#define _tcstoul wcstoul
#define _tcstoi64 _wcstoi64
#define _tcstoui64 _wcstoui64
#define _ttoi _wtoi
#define _ttol _wtol
#define _ttoi64 _wtoi64
#define _tstoi _wtoi
#define _tstol _wtol

// The classification and case macros take single WCHAR values.
#define _totlower towlower
#define _totupper towupper
#define _istspace iswspace
#define _istdigit iswdigit
#define _istalpha iswalpha
#define _istalnum iswalnum
#define _istxdigit iswxdigit
#define _istupper iswupper
#define _istlower iswlower

// The formatting names all use the wide printf family, so their format strings must be WCHAR
// literals, written with _T.
#define _stprintf_s swprintf_s
#define _vstprintf_s vswprintf_s
#define _sntprintf _snwprintf
#define _vsntprintf _vsnwprintf
#define _sntprintf_s _snwprintf_s
#define _vsntprintf_s _vsnwprintf_s
#define _sctprintf _scwprintf
#define _vsctprintf _vscwprintf
#define _tprintf wprintf
#define _vtprintf vwprintf
#define _ftprintf fwprintf
#define _vftprintf vfwprintf
