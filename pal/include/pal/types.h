// Basic Windows types on Linux: LLP64 sizes, UTF-16 WCHAR, handles, GUIDs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if !defined(__cplusplus)
#error "pal headers are C++"
#endif

// Functions that libpal exports.
#define PALAPI extern "C" __attribute__((visibility("default")))
// Unlike PALAPI it adds no extern "C", so a C++ declaration keeps its mangled name while still
// being exported.
#define PALIMPORT __attribute__((visibility("default")))

#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDAPICALLTYPE
#define STDMETHODCALLTYPE
#define WINAPIV
#define __stdcall
#define __cdecl
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_z_
#define _Outptr_
#define _Outptr_result_maybenull_
#define _Printf_format_string_
#define _Check_return_
#define _Ret_maybenull_
// Source annotations expand to nothing; their size arguments are dropped unevaluated, so they only
// document intent.
#define _Success_(x)
#define _In_reads_(x)
#define _In_reads_bytes_(x)
#define _Out_writes_(x)
#define _Out_writes_bytes_(x)
#define _Out_writes_opt_(x)
#define _Out_writes_bytes_opt_(x)
#define _Inout_updates_(x)
#define _Field_size_(x)
#define _Field_size_bytes_(x)
// Casting to void marks a parameter as used and silences unused-parameter warnings without
// generating code.
#define UNREFERENCED_PARAMETER(P) ((void)(P))

#ifndef UNICODE
// UNICODE is on unless defined first, which is why generic names such as GetComputerName map to
// their W forms.
#define UNICODE 1
#endif
#ifndef _UNICODE
#define _UNICODE 1
#endif

typedef unsigned char BYTE, UCHAR, *PBYTE, *LPBYTE, *PUCHAR;
typedef unsigned char BOOLEAN, *PBOOLEAN;
typedef char CHAR, *PCHAR, *LPSTR, *PSTR;
typedef const char *LPCSTR, *PCSTR;
// WCHAR is char16_t, two bytes as on Windows, while Linux wchar_t is four bytes, so wide literals
// must be written u"..." (the TEXT macro) rather than L"...".
typedef char16_t WCHAR, *PWCHAR, *LPWSTR, *PWSTR, *LPWCH, *PWCH;
typedef const char16_t *LPCWSTR, *PCWSTR, *LPCWCH, *PCWCH;
typedef WCHAR TCHAR, *LPTSTR;
typedef const WCHAR *LPCTSTR;
typedef WCHAR OLECHAR, *LPOLESTR;
typedef const WCHAR *LPCOLESTR;
typedef WCHAR *BSTR;

typedef int16_t SHORT, *PSHORT;
typedef uint16_t USHORT, WORD, *PUSHORT, *PWORD, *LPWORD, ATOM;
// LONG and BOOL are 32-bit as under LLP64, even though Linux long is 64-bit; BOOL is an int, so
// any nonzero value counts as true.
typedef int32_t INT, LONG, BOOL, *PINT, *LPINT, *PLONG, *LPLONG, *PBOOL, *LPBOOL, INT32;
typedef uint32_t UINT, ULONG, DWORD, *PUINT, *PULONG, *PDWORD, *LPDWORD, UINT32, DWORD32;
typedef int64_t LONGLONG, INT64, LONG64, *PLONGLONG, *PINT64;
typedef uint64_t ULONGLONG, UINT64, DWORD64, ULONG64, *PULONGLONG, *PUINT64, *PDWORD64;
typedef float FLOAT;
typedef double DOUBLE;
// Pointer-sized integers follow intptr_t and uintptr_t, so they hold a pointer on any target.
typedef intptr_t INT_PTR, LONG_PTR, SSIZE_T, *PINT_PTR, *PLONG_PTR;
typedef uintptr_t UINT_PTR, ULONG_PTR, DWORD_PTR, SIZE_T, *PUINT_PTR, *PULONG_PTR, *PSIZE_T;
typedef void VOID, *PVOID, *LPVOID;
typedef const void *LPCVOID, *PCVOID;

typedef LONG HRESULT;
typedef LONG NTSTATUS, *PNTSTATUS;
typedef DWORD LCID;
typedef WORD LANGID;
typedef ULONG_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

// Each handle gets its own struct pointer type, so an HKEY and an HWND do not convert into each
// other, while HANDLE stays a plain void pointer.
#define DECLARE_HANDLE(name) struct name##__ { int unused; }; typedef struct name##__ *name
typedef void *HANDLE, **PHANDLE, **LPHANDLE;
DECLARE_HANDLE(HKEY);
typedef HKEY *PHKEY;
DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
typedef HINSTANCE HMODULE;
DECLARE_HANDLE(HBITMAP);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HPALETTE);
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HMENU);
DECLARE_HANDLE(HGDIOBJ__unused);
// HGDIOBJ is void*, so any of the typed handles above converts to it implicitly.
typedef void *HGDIOBJ;
typedef HANDLE HLOCAL, HGLOBAL, HRSRC;
typedef ULONG_PTR HCRYPTPROV, HCRYPTKEY, HCRYPTHASH;
typedef int (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif
#define INFINITE 0xFFFFFFFFu
// All bits set, distinct from a null handle.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// Each part is masked to a byte before shifting: MAKEWORD(0x34, 0x12) gives 0x1234, and
// MAKEWORD(0x1FF, 0) gives 0x00FF.
#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a) & 0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b) & 0xff))) << 8))
// MAKELONG(0x5678, 0x1234) gives 0x12345678, returned as the signed LONG.
#define MAKELONG(a, b) ((LONG)(((WORD)((DWORD_PTR)(a) & 0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w) & 0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))
// Given a pointer instead of an array, this still compiles and divides the pointer's size by the
// element's.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
// The id rides in the low 16 bits of a pointer; IS_INTRESOURCE tests that the bits above are zero,
// so id 101 passes and a real string address does not.
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define ZeroMemory(p, n) memset((p), 0, (n))
#define CopyMemory(d, s, n) memcpy((d), (s), (n))
#define MoveMemory(d, s, n) memmove((d), (s), (n))
// Argument order differs from memset: destination, length, then fill byte.
#define FillMemory(d, n, f) memset((d), (f), (n))

// LowPart comes first to match little-endian memory, so QuadPart 0x100000002 reads as LowPart 2,
// HighPart 1; u names the same bytes.
typedef union _LARGE_INTEGER {
    struct { DWORD LowPart; LONG HighPart; };
    struct { DWORD LowPart; LONG HighPart; } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct { DWORD LowPart; DWORD HighPart; };
    struct { DWORD LowPart; DWORD HighPart; } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Its alignment is 4, so combine the halves through ULARGE_INTEGER rather than reading the struct
// as a 64-bit value in place.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef PVOID PSECURITY_DESCRIPTOR;
typedef DWORD SECURITY_INFORMATION, *PSECURITY_INFORMATION;
typedef PVOID PSID;

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID, *LPGUID, *PGUID;
typedef GUID IID, CLSID, FMTID, KNOWNFOLDERID;
typedef IID *LPIID;
typedef CLSID *LPCLSID;
typedef const GUID &REFGUID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;
typedef const KNOWNFOLDERID &REFKNOWNFOLDERID;
typedef const GUID *LPCGUID;

// Fields are compared one by one and Data4 bytewise, so padding never affects equality.
inline bool operator==(const GUID &a, const GUID &b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
inline bool operator!=(const GUID &a, const GUID &b) { return !(a == b); }
#define IsEqualGUID(a, b) ((a) == (b))
#define IsEqualIID(a, b) ((a) == (b))
#define IsEqualCLSID(a, b) ((a) == (b))
#define InlineIsEqualGUID(a, b) ((a) == (b))

// A GUID constant with its own storage in every translation unit that sees it.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
