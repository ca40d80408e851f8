// StrSafe: bounded string copy, concatenation, length and formatting returning HRESULTs.
// Every function terminates the destination; text that does not fit is cut and the result is
// STRSAFE_E_INSUFFICIENT_BUFFER. A count of 0 or above STRSAFE_MAX_CCH is STRSAFE_E_INVALID_PARAMETER.
#pragma once

#include <cstdarg>

#include "pal/types.h"
#include "winerror.h"
#include "pal/text.h"
#include "pal/format.h"

// The char forms belong to the A functions and the WCHAR forms to the W functions. The PCNZ
// pointer types are used only by the Length functions, which are also given a maximum count.
typedef char *STRSAFE_LPSTR;
typedef const char *STRSAFE_LPCSTR;
typedef WCHAR *STRSAFE_LPWSTR;
typedef const WCHAR *STRSAFE_LPCWSTR;
typedef const char *STRSAFE_PCNZCH;
typedef const WCHAR *STRSAFE_PCNZWCH;

// STRSAFE_MAX_CCH equals 2^31 - 1, the largest count a function accepts. STRSAFE_MAX_LENGTH is one
// less, leaving room for the terminator: a string of 2147483646 units plus its terminator fills
// the largest buffer.
#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_MAX_LENGTH (STRSAFE_MAX_CCH - 1)

// These are flag bits for the Ex functions. They start at 0x100 because the low byte of dwFlags
// carries a fill byte.
#define STRSAFE_IGNORE_NULLS 0x00000100
#define STRSAFE_FILL_BEHIND_NULL 0x00000200
#define STRSAFE_FILL_ON_FAILURE 0x00000400
#define STRSAFE_NULL_ON_FAILURE 0x00000800
#define STRSAFE_NO_TRUNCATION 0x00001000
// Only the low 8 bits of x are kept, and the matching flag is added. For example,
// STRSAFE_FILL_BYTE(0x1FF) gives 0x2FF: fill byte 0xFF with STRSAFE_FILL_BEHIND_NULL.
#define STRSAFE_FILL_BYTE(x) ((DWORD)(((x) & 0xFF) | STRSAFE_FILL_BEHIND_NULL))
#define STRSAFE_FAILURE_BYTE(x) ((DWORD)(((x) & 0xFF) | STRSAFE_FILL_ON_FAILURE))

// strsafe.h's own results (not in winerror.h).
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
// These are Win32-facility HRESULTs, each with the severity bit set and facility 7. Their low
// words are 0x7A, 0x57 and 0x26.
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#define STRSAFE_E_END_OF_FILE ((HRESULT)0x80070026L)

// The Cch forms take the destination size in characters and the Cb forms take it in bytes,
// counting the terminator in both. For example, a 64-byte wide buffer holds 31 WCHARs plus the
// terminator.
PALAPI HRESULT StringCchPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat, ...);
PALAPI HRESULT StringCchPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat, ...);
// The V forms take an already started va_list. The caller still owns va_start and va_end.
PALAPI HRESULT StringCchVPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat, va_list ap);
PALAPI HRESULT StringCchVPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat, va_list ap);
PALAPI HRESULT StringCbPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat, ...);
PALAPI HRESULT StringCbPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat, ...);
PALAPI HRESULT StringCbVPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat, va_list ap);
PALAPI HRESULT StringCbVPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat, va_list ap);
// ppszDestEnd receives the terminator's address, pcchRemaining the free units including it.
PALAPI HRESULT StringCchPrintfExW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPWSTR *ppszDestEnd,
                                  size_t *pcchRemaining, DWORD dwFlags, STRSAFE_LPCWSTR pszFormat, ...);
// dwFlags combines the STRSAFE_* bits with an optional fill byte in its low 8 bits.
PALAPI HRESULT StringCchVPrintfExW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPWSTR *ppszDestEnd,
                                   size_t *pcchRemaining, DWORD dwFlags, STRSAFE_LPCWSTR pszFormat, va_list ap);

// When the text is cut, the destination keeps the first cchDest - 1 units and a terminator. For
// example, copying "abcdef" with cchDest 4 leaves "abc" and returns STRSAFE_E_INSUFFICIENT_BUFFER.
PALAPI HRESULT StringCchCopyW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc);
PALAPI HRESULT StringCchCopyA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc);
// This copies at most cchToCopy units, stopping earlier at the source's own terminator.
PALAPI HRESULT StringCchCopyNW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc, size_t cchToCopy);
PALAPI HRESULT StringCbCopyW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc);
// The Cat forms append after the destination's existing terminator, so that terminator must lie
// within the given count.
PALAPI HRESULT StringCchCatW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc);
PALAPI HRESULT StringCchCatA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc);
PALAPI HRESULT StringCbCatW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc);
// On success, *pcchLength gets the length without the terminator.
PALAPI HRESULT StringCchLengthW(STRSAFE_PCNZWCH psz, size_t cchMax, size_t *pcchLength);
PALAPI HRESULT StringCchLengthA(STRSAFE_PCNZCH psz, size_t cchMax, size_t *pcchLength);
PALAPI HRESULT StringCbLengthW(STRSAFE_PCNZWCH psz, size_t cbMax, size_t *pcbLength);

// Each unsuffixed name maps only to its W form, so the A functions must be called by their full
// names.
#define StringCchPrintf StringCchPrintfW
#define StringCchVPrintf StringCchVPrintfW
#define StringCbPrintf StringCbPrintfW
#define StringCbVPrintf StringCbVPrintfW
#define StringCchPrintfEx StringCchPrintfExW
#define StringCchVPrintfEx StringCchVPrintfExW
#define StringCchCopy StringCchCopyW
#define StringCchCopyN StringCchCopyNW
#define StringCbCopy StringCbCopyW
#define StringCchCat StringCchCatW
#define StringCbCat StringCbCatW
#define StringCchLength StringCchLengthW
#define StringCbLength StringCbLengthW
