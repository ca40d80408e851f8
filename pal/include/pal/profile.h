// Initialization (.ini) files: the private profile functions.
//
// Windows semantics: section and key names match without case; values are trimmed and lose one pair of matching
// quotes; a file name without a path is in the Windows directory. A new file is written as ANSI (UTF-8 here) lines
// ending in CR LF; a file that begins with a UTF-16LE BOM is read and rewritten as UTF-16LE. Every read holds a shared
// and every write an exclusive lock on the file, so threads and processes changing one file at once lose nothing.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

// lpAppName NULL: the section names; lpKeyName NULL: the section's key names (each NUL-terminated, then one more
// NUL; a list that does not fit is cut and ends in two NULs, returning nSize - 2). Otherwise the value, or lpDefault
// (trailing blanks removed) when missing; a value that does not fit is cut, returning nSize - 1. Returns the
// characters copied without the final terminator.
PALAPI DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
PALAPI DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                                      DWORD nSize, LPCSTR lpFileName);
// The value as a decimal (or 0x hex) number, up to its first non-digit; nDefault when the key is missing.
PALAPI UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
PALAPI UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
// "key=value" strings of the section, in the list form above.
PALAPI DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
PALAPI DWORD GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
PALAPI DWORD GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName);
PALAPI DWORD GetPrivateProfileSectionNamesA(LPSTR lpszReturnBuffer, DWORD nSize, LPCSTR lpFileName);
// Creates the file and section as needed and replaces the key's value. lpKeyName NULL deletes the section,
// lpString NULL deletes the key. A missing directory gives ERROR_PATH_NOT_FOUND.
PALAPI BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName);
PALAPI BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
// Replaces the section's lines with the "key=value" strings of lpString (a list as above); NULL deletes it.
PALAPI BOOL WritePrivateProfileSectionW(LPCWSTR lpAppName, LPCWSTR lpString, LPCWSTR lpFileName);
PALAPI BOOL WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName);

// Generic names (UNICODE build).
#define GetPrivateProfileString GetPrivateProfileStringW
#define GetPrivateProfileInt GetPrivateProfileIntW
#define GetPrivateProfileSection GetPrivateProfileSectionW
#define GetPrivateProfileSectionNames GetPrivateProfileSectionNamesW
#define WritePrivateProfileString WritePrivateProfileStringW
#define WritePrivateProfileSection WritePrivateProfileSectionW
