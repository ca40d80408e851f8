// Wide (UTF-16) and narrow string functions with the Windows CRT's semantics, case mapping, and code-page
// conversion. Functions that share a name with glibc's wchar_t versions are C++ overloads for WCHAR.
#pragma once

#include <cstddef>
#include <cstring>

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

// C++ overloads of glibc names: exported, but not extern "C".
#ifndef PALCXXAPI
#define PALCXXAPI __attribute__((visibility("default")))
#endif

#ifndef TEXT
#define TEXT(s) u##s
#endif
#ifndef __TEXT
#define __TEXT(s) u##s
#endif

#ifndef _ERRNO_T_DEFINED
#define _ERRNO_T_DEFINED
typedef int errno_t;
#endif
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
#ifndef _TRUNCATE
#define _TRUNCATE ((size_t)-1)
#endif

typedef const char *LPCCH, *PCCH;
typedef char *LPCH, *PCH;

// ---- wide strings (WCHAR overloads of the C library names) ----
PALCXXAPI size_t wcslen(const WCHAR *s);
PALCXXAPI size_t wcsnlen(const WCHAR *s, size_t max);
PALCXXAPI WCHAR *wcscpy(WCHAR *dst, const WCHAR *src);
PALCXXAPI WCHAR *wcsncpy(WCHAR *dst, const WCHAR *src, size_t n);
PALCXXAPI WCHAR *wcscat(WCHAR *dst, const WCHAR *src);
PALCXXAPI WCHAR *wcsncat(WCHAR *dst, const WCHAR *src, size_t n);
PALCXXAPI int wcscmp(const WCHAR *a, const WCHAR *b);
PALCXXAPI int wcsncmp(const WCHAR *a, const WCHAR *b, size_t n);
PALCXXAPI const WCHAR *wcschr(const WCHAR *s, WCHAR c);
PALCXXAPI const WCHAR *wcsrchr(const WCHAR *s, WCHAR c);
PALCXXAPI const WCHAR *wcsstr(const WCHAR *s, const WCHAR *sub);
PALCXXAPI const WCHAR *wcspbrk(const WCHAR *s, const WCHAR *set);
inline WCHAR *wcschr(WCHAR *s, WCHAR c) { return const_cast<WCHAR *>(wcschr(const_cast<const WCHAR *>(s), c)); }
inline WCHAR *wcsrchr(WCHAR *s, WCHAR c) { return const_cast<WCHAR *>(wcsrchr(const_cast<const WCHAR *>(s), c)); }
inline WCHAR *wcsstr(WCHAR *s, const WCHAR *sub) {
    return const_cast<WCHAR *>(wcsstr(const_cast<const WCHAR *>(s), sub));
}
inline WCHAR *wcspbrk(WCHAR *s, const WCHAR *set) {
    return const_cast<WCHAR *>(wcspbrk(const_cast<const WCHAR *>(s), set));
}
PALCXXAPI size_t wcsspn(const WCHAR *s, const WCHAR *set);
PALCXXAPI size_t wcscspn(const WCHAR *s, const WCHAR *set);
PALCXXAPI WCHAR *wmemcpy(WCHAR *dst, const WCHAR *src, size_t n);
PALCXXAPI WCHAR *wmemmove(WCHAR *dst, const WCHAR *src, size_t n);
PALCXXAPI WCHAR *wmemset(WCHAR *dst, WCHAR c, size_t n);
PALCXXAPI int wmemcmp(const WCHAR *a, const WCHAR *b, size_t n);

// Numbers: LONG/ULONG are 32-bit as on Windows; overflow clamps and sets errno to ERANGE.
PALCXXAPI LONG wcstol(const WCHAR *s, WCHAR **end, int base);
PALCXXAPI ULONG wcstoul(const WCHAR *s, WCHAR **end, int base);
PALCXXAPI LONGLONG wcstoll(const WCHAR *s, WCHAR **end, int base);
PALCXXAPI ULONGLONG wcstoull(const WCHAR *s, WCHAR **end, int base);
PALAPI LONGLONG _wcstoi64(const WCHAR *s, WCHAR **end, int base);
PALAPI ULONGLONG _wcstoui64(const WCHAR *s, WCHAR **end, int base);
PALAPI int _wtoi(const WCHAR *s);
PALAPI LONG _wtol(const WCHAR *s);
PALAPI LONGLONG _wtoi64(const WCHAR *s);

// Character classes and simple case mapping (Latin-1, Latin Extended-A, Greek, Cyrillic, Armenian,
// full-width Latin; the invariant mapping, no Turkish special case).
PALCXXAPI WCHAR towlower(WCHAR c);
PALCXXAPI WCHAR towupper(WCHAR c);
PALCXXAPI int iswspace(WCHAR c);
PALCXXAPI int iswdigit(WCHAR c);
PALCXXAPI int iswalpha(WCHAR c);
PALCXXAPI int iswalnum(WCHAR c);
PALCXXAPI int iswxdigit(WCHAR c);
PALCXXAPI int iswupper(WCHAR c);
PALCXXAPI int iswlower(WCHAR c);

PALAPI int _wcsicmp(const WCHAR *a, const WCHAR *b);
PALAPI int _wcsnicmp(const WCHAR *a, const WCHAR *b, size_t n);
PALAPI WCHAR *_wcsdup(const WCHAR *s);  // free() it
PALAPI WCHAR *_wcslwr(WCHAR *s);
PALAPI WCHAR *_wcsupr(WCHAR *s);

// Secure forms: on error they return the errno value, set errno, and empty the destination as the CRT
// does (without ending the process).
PALAPI errno_t _wcslwr_s(WCHAR *s, size_t size);
PALAPI errno_t _wcsupr_s(WCHAR *s, size_t size);
PALAPI errno_t wcscpy_s(WCHAR *dst, size_t size, const WCHAR *src);
PALAPI errno_t wcsncpy_s(WCHAR *dst, size_t size, const WCHAR *src, size_t count);  // count may be _TRUNCATE
PALAPI errno_t wcscat_s(WCHAR *dst, size_t size, const WCHAR *src);
PALAPI errno_t wcsncat_s(WCHAR *dst, size_t size, const WCHAR *src, size_t count);
PALAPI WCHAR *wcstok_s(WCHAR *s, const WCHAR *delim, WCHAR **context);

// ---- narrow strings (ASCII case rules) ----
PALAPI int _stricmp(const char *a, const char *b);
PALAPI int _strnicmp(const char *a, const char *b, size_t n);
PALAPI char *_strdup(const char *s);  // free() it
PALAPI errno_t strcpy_s(char *dst, size_t size, const char *src);
PALAPI errno_t strncpy_s(char *dst, size_t size, const char *src, size_t count);
PALAPI errno_t strcat_s(char *dst, size_t size, const char *src);
PALAPI errno_t _strlwr_s(char *s, size_t size);
PALAPI errno_t _strupr_s(char *s, size_t size);

// Array forms the CRT offers to C++ callers: the size comes from the array.
template <size_t N> inline errno_t wcscpy_s(WCHAR (&dst)[N], const WCHAR *src) { return wcscpy_s(dst, N, src); }
template <size_t N> inline errno_t wcscat_s(WCHAR (&dst)[N], const WCHAR *src) { return wcscat_s(dst, N, src); }
template <size_t N> inline errno_t wcsncpy_s(WCHAR (&dst)[N], const WCHAR *src, size_t count) {
    return wcsncpy_s(dst, N, src, count);
}
template <size_t N> inline errno_t _wcslwr_s(WCHAR (&s)[N]) { return _wcslwr_s(s, N); }
template <size_t N> inline errno_t _wcsupr_s(WCHAR (&s)[N]) { return _wcsupr_s(s, N); }
template <size_t N> inline errno_t strcpy_s(char (&dst)[N], const char *src) { return strcpy_s(dst, N, src); }
template <size_t N> inline errno_t strcat_s(char (&dst)[N], const char *src) { return strcat_s(dst, N, src); }
template <size_t N> inline errno_t strncpy_s(char (&dst)[N], const char *src, size_t count) {
    return strncpy_s(dst, N, src, count);
}
template <size_t N> inline errno_t _strlwr_s(char (&s)[N]) { return _strlwr_s(s, N); }

// ---- kernel32 / user32 string functions ----
PALAPI int lstrlenW(LPCWSTR s);
PALAPI int lstrlenA(LPCSTR s);
// Linguistic-style order: punctuation before digits before letters, case only breaks ties (lower first).
PALAPI int lstrcmpW(LPCWSTR a, LPCWSTR b);
PALAPI int lstrcmpiW(LPCWSTR a, LPCWSTR b);
PALAPI int lstrcmpA(LPCSTR a, LPCSTR b);
PALAPI int lstrcmpiA(LPCSTR a, LPCSTR b);
PALAPI LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
PALAPI LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
PALAPI LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
// With a pointer: converts in place and returns it. With a character in the low word (high word zero):
// returns the converted character.
PALAPI LPWSTR CharLowerW(LPWSTR s);
PALAPI LPWSTR CharUpperW(LPWSTR s);
PALAPI DWORD CharLowerBuffW(LPWSTR s, DWORD n);
PALAPI DWORD CharUpperBuffW(LPWSTR s, DWORD n);

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
PALAPI int CompareStringOrdinal(LPCWCH a, int ca, LPCWCH b, int cb, BOOL bIgnoreCase);

// ---- code pages: the ANSI and OEM code pages are UTF-8 ----
// CP_THREAD_ACP is the ANSI code page of the locale the calling thread runs under: the system's (UTF-8) unless
// PalSetThreadAnsiCodePage chose Windows-1252 for the threads of this process, as a thread locale of Western Europe
// would on a machine whose system code page is UTF-8. CP_ACP, and with it every A function of pal, stays UTF-8.
// Code page 1252 can also be named directly. From UTF-16 to 1252, a character the code page lacks becomes the
// default character ('?' unless lpDefaultChar names another), once per character (a surrogate pair is one), and
// *lpUsedDefaultChar tells whether that happened; there is no best-fit mapping.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_SYMBOL 42
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

PALAPI UINT GetACP(void);
// 0: the system's code page again; 1252: Windows-1252. Anything else: ERROR_INVALID_PARAMETER (returned).
PALAPI DWORD PalSetThreadAnsiCodePage(UINT CodePage);
PALAPI UINT GetOEMCP(void);
PALAPI int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
PALAPI int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);
