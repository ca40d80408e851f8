// printf-style formatting with the Windows convention, for the wide and the narrow families.
//   wide formats:   %s wide, %S narrow      narrow formats: %s narrow, %S wide
//   always:         %hs narrow, %ls/%ws wide, %hc narrow char, %lc/%wc wide char
//   sizes:          h hh l(32-bit) ll I64 I32 I(pointer) z j t; %p is 16 upper-case hex digits
// Narrow text is UTF-8: narrow arguments in wide output are decoded, wide arguments in narrow output
// encoded. %n is refused. An invalid or unknown conversion stops formatting and the call returns -1.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/text.h"

// ---- wide ----
// Non-secure forms: no terminator when the text exactly fills count; -1 when it does not fit.
PALAPI int _vsnwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list ap);
PALAPI int _snwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...);
// Secure forms with a count: count == _TRUNCATE or count < size cuts the text (terminated) and returns -1;
// otherwise text that does not fit empties the buffer, sets errno ERANGE and returns -1.
PALAPI int _vsnwprintf_s(WCHAR *buf, size_t size, size_t count, const WCHAR *fmt, va_list ap);
PALAPI int _snwprintf_s(WCHAR *buf, size_t size, size_t count, const WCHAR *fmt, ...);
// Text that does not fit empties the buffer, sets errno ERANGE and returns -1.
PALAPI int vswprintf_s(WCHAR *buf, size_t size, const WCHAR *fmt, va_list ap);
PALAPI int swprintf_s(WCHAR *buf, size_t size, const WCHAR *fmt, ...);
// Length the text needs, without the terminator.
PALAPI int _vscwprintf(const WCHAR *fmt, va_list ap);
PALAPI int _scwprintf(const WCHAR *fmt, ...);
// user32's forms: at most 1024 characters including the terminator.
PALAPI int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list ap);
PALAPI int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...);
PALAPI int wvsprintfA(LPSTR buf, LPCSTR fmt, va_list ap);
PALAPI int wsprintfA(LPSTR buf, LPCSTR fmt, ...);
#define wsprintf wsprintfW
#define wvsprintf wvsprintfW

// ISO forms for WCHAR: text that does not fit is cut (terminated) and the result is -1.
PALCXXAPI int vswprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list ap);
PALCXXAPI int swprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...);
// Console and stream output of wide formats, written as UTF-8.
PALCXXAPI int vfwprintf(FILE *f, const WCHAR *fmt, va_list ap);
PALCXXAPI int fwprintf(FILE *f, const WCHAR *fmt, ...);
PALCXXAPI int vwprintf(const WCHAR *fmt, va_list ap);
PALCXXAPI int wprintf(const WCHAR *fmt, ...);

// ---- narrow ----
PALAPI int _vsnprintf(char *buf, size_t count, const char *fmt, va_list ap);
PALAPI int _snprintf(char *buf, size_t count, const char *fmt, ...);
PALAPI int _vsnprintf_s(char *buf, size_t size, size_t count, const char *fmt, va_list ap);
PALAPI int _snprintf_s(char *buf, size_t size, size_t count, const char *fmt, ...);
PALAPI int vsprintf_s(char *buf, size_t size, const char *fmt, va_list ap);
PALAPI int sprintf_s(char *buf, size_t size, const char *fmt, ...);
PALAPI int _vscprintf(const char *fmt, va_list ap);
PALAPI int _scprintf(const char *fmt, ...);

// ---- array forms the CRT offers to C++ callers ----
template <size_t N> inline int vswprintf_s(WCHAR (&buf)[N], const WCHAR *fmt, va_list ap) {
    return vswprintf_s(buf, N, fmt, ap);
}
template <size_t N> inline int swprintf_s(WCHAR (&buf)[N], const WCHAR *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vswprintf_s(buf, N, fmt, ap);
    va_end(ap);
    return r;
}
template <size_t N> inline int _vsnwprintf_s(WCHAR (&buf)[N], size_t count, const WCHAR *fmt, va_list ap) {
    return _vsnwprintf_s(buf, N, count, fmt, ap);
}
template <size_t N> inline int _snwprintf_s(WCHAR (&buf)[N], size_t count, const WCHAR *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = _vsnwprintf_s(buf, N, count, fmt, ap);
    va_end(ap);
    return r;
}
template <size_t N> inline int vsprintf_s(char (&buf)[N], const char *fmt, va_list ap) {
    return vsprintf_s(buf, N, fmt, ap);
}
template <size_t N> inline int sprintf_s(char (&buf)[N], const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vsprintf_s(buf, N, fmt, ap);
    va_end(ap);
    return r;
}
template <size_t N> inline int _vsnprintf_s(char (&buf)[N], size_t count, const char *fmt, va_list ap) {
    return _vsnprintf_s(buf, N, count, fmt, ap);
}
template <size_t N> inline int _snprintf_s(char (&buf)[N], size_t count, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = _vsnprintf_s(buf, N, count, fmt, ap);
    va_end(ap);
    return r;
}

// ---- whole text, for pal itself and for system code that builds strings ----
// Never cut. A bad format gives the text before the bad conversion.
PALCXXAPI std::basic_string<WCHAR> PalVFormatW(LPCWSTR fmt, va_list ap);
PALCXXAPI std::basic_string<WCHAR> PalFormatW(LPCWSTR fmt, ...);
PALCXXAPI std::string PalVFormatA(const char *fmt, va_list ap);
PALCXXAPI std::string PalFormatA(const char *fmt, ...);
