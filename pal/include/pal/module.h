// Modules: LoadLibrary/FreeLibrary with DllMain, GetProcAddress, module handles and names, and the
// resources that cmake/resources.cmake embeds in each shared object (FindResource, LoadString, ...).
//
// A module here is an ELF shared object (or the process image). Its HMODULE is its load address, checked
// against pal's module table, so a stale or made-up handle gives an error. The loader calls the module's
// DllMain with DLL_PROCESS_ATTACH after the first load and DLL_PROCESS_DETACH before the last unload.
// DllMain (and the COM entry points in com.h) are declared below with C linkage and default visibility,
// so a module that includes <windows.h> before defining them exports them under their plain names.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// The module entry point. Declared here so that the definition in a module gets C linkage and is exported.
extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason,
                                                                     LPVOID lpvReserved);

// LoadLibraryExW flags. DONT_RESOLVE_DLL_REFERENCES and the AS_DATAFILE/AS_IMAGE_RESOURCE forms map the
// module without running DllMain; the search-path flags are accepted and use the normal search.
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040
#define LOAD_LIBRARY_REQUIRE_SIGNED_TARGET 0x00000080
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// Path forms accepted by LoadLibrary: a Windows path ("C:\Program Files\x.dll", mapped under $PAL_ROOT),
// an absolute host path ("/..."), or a bare name. A bare name without extension gets ".dll"; it is looked
// for in the process image's directory, then C:\Windows\System32, then each directory of env
// PAL_MODULE_PATH (colon separated); in each, "name.dll" also matches the built "name.so".
PALAPI HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
PALAPI HMODULE LoadLibraryA(LPCSTR lpLibFileName);
PALAPI HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
PALAPI HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
PALAPI BOOL FreeLibrary(HMODULE hLibModule);
// Exported names only (ordinals are refused with ERROR_PROC_NOT_FOUND); only the module's own exports,
// not those of the libraries it links.
PALAPI FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
PALAPI BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

// NULL is the process image. A name matches a loaded module's file name without case, with or without
// ".dll"; a name with a path matches the full path.
PALAPI HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
PALAPI HMODULE GetModuleHandleA(LPCSTR lpModuleName);
PALAPI BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE *phModule);
PALAPI BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE *phModule);

// The Windows path a module was loaded by (a host path for one loaded from outside the machine), or for
// NULL the process image name. Truncates to nSize - 1 characters, returns nSize and sets
// ERROR_INSUFFICIENT_BUFFER when the name does not fit.
PALAPI DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
PALAPI DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// The process image name that GetModuleFileName(NULL) reports: this value when set (NULL clears it),
// else env PAL_IMAGE_NAME, else "C:\Windows\System32\<program name>.exe".
PALAPI void PalSetProcessImageName(LPCWSTR lpImageName);

// ---- resources ----
#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_FONTDIR MAKEINTRESOURCEW(7)
#define RT_FONT MAKEINTRESOURCEW(8)
#define RT_ACCELERATOR MAKEINTRESOURCEW(9)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_DLGINCLUDE MAKEINTRESOURCEW(17)
#define RT_PLUGPLAY MAKEINTRESOURCEW(19)
#define RT_VXD MAKEINTRESOURCEW(20)
#define RT_ANICURSOR MAKEINTRESOURCEW(21)
#define RT_ANIICON MAKEINTRESOURCEW(22)
#define RT_HTML MAKEINTRESOURCEW(23)
#define RT_MANIFEST MAKEINTRESOURCEW(24)

#ifndef MAKELANGID
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#endif
#ifndef LANG_NEUTRAL
#define LANG_NEUTRAL 0x00
#endif
#ifndef SUBLANG_NEUTRAL
#define SUBLANG_NEUTRAL 0x00
#endif

// Names and types are MAKEINTRESOURCE ids or strings (without case; "#123" is id 123). hModule NULL is
// the process image. Resources have no language here: FindResourceExW ignores wLanguage.
PALAPI HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
PALAPI HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
PALAPI HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
PALAPI LPVOID LockResource(HGLOBAL hResData);
PALAPI DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
PALAPI BOOL FreeResource(HGLOBAL hResData);
// String-table entries (RT_STRING blocks of 16). nBufferMax 0 stores a read-only pointer to the text
// (not NUL-terminated) in *lpBuffer and returns its length.
PALAPI int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
PALAPI int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);

// Layout of the table that tw_add_resources (cmake/resources.cmake) compiles into a module and exports
// as PAL_RESOURCE_TABLE_SYMBOL. Integer type or name ids have a null string pointer.
#define PAL_RESOURCE_TABLE_SYMBOL "PalModuleResources"
#define PAL_RESOURCE_TABLE_VERSION 1
struct PalResourceEntry {
    WORD type_id;
    const WCHAR *type_name;
    WORD name_id;
    const WCHAR *name;
    const BYTE *begin;
    const BYTE *end;
};
struct PalStringEntry {
    WORD id;
    const WCHAR *text;
};
struct PalResourceTable {
    DWORD version;
    DWORD resource_count;
    const PalResourceEntry *resources;
    DWORD string_count;
    const PalStringEntry *strings;
};
