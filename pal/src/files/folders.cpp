// The machine's system folders: Windows and System32, the temporary folder, known folders and CSIDLs.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <knownfolders.h>
#include "internal/files_internal.h"
#include "internal/io.h"
#include "wide_string.h"

// The COM facility's allocator when it is built; SHGetKnownFolderPath results must be freeable with
// CoTaskMemFree, which is free() underneath.
extern "C" __attribute__((weak)) LPVOID CoTaskMemAlloc(SIZE_T cb);

using pal::files::copy_out;

namespace {

// The folder answers are fixed Windows paths and do not depend on the host layout.
constexpr WCHAR kWindows[] = u"C:\\Windows";
constexpr WCHAR kSystem[] = u"C:\\Windows\\System32";
constexpr WCHAR kSysWow64[] = u"C:\\Windows\\SysWOW64";
// Unlike the other constants this one ends in a separator, matching what GetTempPath returns.
constexpr WCHAR kTemp[] = u"C:\\Windows\\Temp\\";

// Accepts "C:\\x" and "c:/x"; rejects "C:" and "C:x", which are relative to a drive's current
// directory.
bool is_drive_absolute(WStringView s) {
    return s.size() >= 3 && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z')) && s[1] == u':' &&
           (s[2] == u'\\' || s[2] == u'/');
}

// TMP, then TEMP, when they name a Windows folder; the machine's C:\Windows\Temp otherwise (a Linux
// TMP=/tmp inherited from the host is not one).
WString temp_path() {
    // TMP is tried before TEMP; a value that is not drive-absolute is passed over.
    for (const WCHAR *name : {u"TMP", u"TEMP"}) {
        WString v;
        if (pal::files::env_get(name, &v) && is_drive_absolute(v)) {
            pal::files::FullPath fp;
            DWORD err;
            if (pal::files::full_path(v, &fp, &err)) {
                // The separator is added only when there is at least one segment, so "C:\\Temp"
                // becomes "C:\\Temp\\".
                fp.trailing_sep = !fp.segs.empty();
                return fp.str();
            }
        }
    }
    return kTemp;
}

// Creates every missing directory of a Windows path; a Win32 error code.
int create_all(WStringView path) {
    pal::files::FullPath fp;
    DWORD err = 0;
    if (!pal::files::full_path(path, &fp, &err)) return (int)err;
    // Only drive paths are created; any other kind of full path is reported as ERROR_BAD_NETPATH.
    if (fp.kind != pal::files::PathKind::Drive) return ERROR_BAD_NETPATH;
    std::string host = pal::host_path(fp.str());
    if (host.empty()) return (int)GetLastError();
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    struct stat st;
    if (::stat(host.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    // Walk down from the drive root, creating as needed (resolving case at each step).
    WString cur = fp.root;
    for (size_t i = 0; i < fp.segs.size(); ++i) {
        if (i) cur += u'\\';
        cur += fp.segs[i];
        std::string h = pal::host_path(cur);
        if (h.empty()) return (int)GetLastError();
        // EEXIST is tolerated, so a level that already exists, or one made concurrently, does not
        // stop the walk.
        if (::mkdir(h.c_str(), 0777) != 0 && errno != EEXIST) return (int)pal::win32_error_from_errno(errno, h);
        // A non-directory already holding a level's name ends the walk with ERROR_PATH_NOT_FOUND.
        if (::stat(h.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

// Linear table lookup by GUID; an unknown id gives null, which the caller turns into E_INVALIDARG.
const WCHAR *known_folder(REFKNOWNFOLDERID id) {
    struct Row {
        const GUID *id;
        const WCHAR *path;
    };
    static const Row rows[] = {
        {&FOLDERID_ProgramFiles, u"C:\\Program Files"},
        {&FOLDERID_ProgramFilesX64, u"C:\\Program Files"},
        {&FOLDERID_ProgramFilesX86, u"C:\\Program Files (x86)"},
        {&FOLDERID_ProgramFilesCommon, u"C:\\Program Files\\Common Files"},
        {&FOLDERID_ProgramData, u"C:\\ProgramData"},
        {&FOLDERID_Windows, kWindows},
        {&FOLDERID_System, kSystem},
        {&FOLDERID_SystemX86, kSysWow64},
    };
    for (auto &r : rows)
        if (*r.id == id) return r.path;
    return nullptr;
}

const WCHAR *csidl_folder(int csidl) {
    // The flag bits, such as CSIDL_FLAG_CREATE, are masked off, so a flagged value still finds its
    // folder.
    switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_PROGRAM_FILES: return u"C:\\Program Files";
    case CSIDL_PROGRAM_FILESX86: return u"C:\\Program Files (x86)";
    case CSIDL_PROGRAM_FILES_COMMON: return u"C:\\Program Files\\Common Files";
    case CSIDL_COMMON_APPDATA: return u"C:\\ProgramData";
    case CSIDL_WINDOWS: return kWindows;
    case CSIDL_SYSTEM: return kSystem;
    case CSIDL_SYSTEMX86: return kSysWow64;
    default: return nullptr;
    }
}

}  // namespace

PALAPI UINT GetWindowsDirectoryW(LPWSTR buf, UINT size) { return copy_out(kWindows, buf, size); }
PALAPI UINT GetWindowsDirectoryA(LPSTR buf, UINT size) { return copy_out(kWindows, buf, size); }
PALAPI UINT GetSystemWindowsDirectoryW(LPWSTR buf, UINT size) { return copy_out(kWindows, buf, size); }
PALAPI UINT GetSystemWindowsDirectoryA(LPSTR buf, UINT size) { return copy_out(kWindows, buf, size); }
PALAPI UINT GetSystemDirectoryW(LPWSTR buf, UINT size) { return copy_out(kSystem, buf, size); }
PALAPI UINT GetSystemDirectoryA(LPSTR buf, UINT size) { return copy_out(kSystem, buf, size); }
PALAPI UINT GetSystemWow64DirectoryW(LPWSTR buf, UINT size) { return copy_out(kSysWow64, buf, size); }

// The temporary path is recomputed on every call, so a changed TMP or TEMP takes effect at once.
PALAPI DWORD GetTempPathW(DWORD size, LPWSTR buf) { return copy_out(temp_path(), buf, size); }
PALAPI DWORD GetTempPathA(DWORD size, LPSTR buf) { return copy_out(temp_path(), buf, size); }

PALAPI UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR out) {
    if (!path || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WString dir(pal::wview(path));
    // An empty directory is left as it is; otherwise a separator is appended so the prefix joins
    // onto it.
    if (!dir.empty() && dir.back() != u'\\' && dir.back() != u'/') dir += u'\\';
    // At most three characters of the prefix are used.
    WString pre(pal::wview(prefix).substr(0, 3));
    auto name_for = [&](UINT u) {
        static const char hex[] = "0123456789ABCDEF";
        WString n = dir;
        n += pre;
        bool any = false;
        // Writes the low 16 bits as uppercase hex without leading zeros, keeping at least one
        // digit. Example: 0xA5 skips the two zero digits and gives "preA5.tmp"; 0 gives
        // "pre0.tmp".
        for (int shift = 12; shift >= 0; shift -= 4) {
            UINT d = (u >> shift) & 0xF;
            if (d || any || shift == 0) {
                n += (WCHAR)hex[d];
                any = true;
            }
        }
        n.append(u".tmp", 4);
        return n;
    };
    // A caller-given number only builds the name. No file is created and the directory is not
    // checked; the low 16 bits are returned.
    if (unique) {
        WString n = name_for(unique);
        if (n.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        copy_out(n, out, MAX_PATH);
        return unique & 0xFFFF;
    }
    DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    // The counter is shared by all threads and calls, and its seed varies per process and start
    // time. fetch_add gives concurrent callers different numbers.
    static std::atomic<UINT> counter{(UINT)::getpid() ^ (UINT)::time(nullptr)};
    for (int tries = 0; tries < 0x10000; ++tries) {
        UINT u = counter.fetch_add(1) & 0xFFFF;
        // Zero is skipped because a return of 0 means failure.
        if (!u) continue;
        WString n = name_for(u);
        if (n.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        // CREATE_NEW creates the name exclusively, so a name already taken fails with
        // ERROR_FILE_EXISTS instead of being reused.
        HANDLE h = CreateFileW(n.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            copy_out(n, out, MAX_PATH);
            SetLastError(ERROR_SUCCESS);
            return u;
        }
        // Any error other than "exists" ends the search, leaving CreateFileW's error as the last
        // error.
        if (GetLastError() != ERROR_FILE_EXISTS) return 0;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

PALAPI UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out) {
    if (!path || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WString p = pal::wide_text(path), pre = pal::wide_text(prefix);
    WCHAR buf[MAX_PATH];
    UINT r = GetTempFileNameW(p.c_str(), pre.c_str(), unique, buf);
    // The ANSI buffer is written only on success.
    if (r) copy_out(buf, out, MAX_PATH);
    return r;
}

PALAPI HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD flags, HANDLE, PWSTR *ppszPath) {
    if (!ppszPath) return E_INVALIDARG;
    *ppszPath = nullptr;
    const WCHAR *path = known_folder(rfid);
    if (!path) return E_INVALIDARG;
    // An already existing folder is fine; any other creation error becomes an HRESULT.
    if (flags & KF_FLAG_CREATE) {
        int e = create_all(path);
        if (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(e);
    }
    // The count includes the terminator, so the copy below ends the string.
    size_t n = pal::wview(path).size() + 1;
    size_t bytes = n * sizeof(WCHAR);
    // When CoTaskMemAlloc is not linked, the weak symbol is null and malloc is used instead.
    auto *out = static_cast<PWSTR>(CoTaskMemAlloc ? CoTaskMemAlloc(bytes) : std::malloc(bytes));
    if (!out) return E_OUTOFMEMORY;
    std::memcpy(out, path, bytes);
    *ppszPath = out;
    return S_OK;
}

PALAPI HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
    if (!pszPath) return E_INVALIDARG;
    // The buffer is taken to hold MAX_PATH characters and is emptied before any failure can
    // return.
    pszPath[0] = 0;
    const WCHAR *path = csidl_folder(csidl);
    if (!path) return E_INVALIDARG;
    if (csidl & CSIDL_FLAG_CREATE) {
        int e = create_all(path);
        if (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(e);
    }
    copy_out(path, pszPath, MAX_PATH);
    return S_OK;
}

PALAPI HRESULT SHGetFolderPathA(HWND hwnd, int csidl, HANDLE token, DWORD flags, LPSTR pszPath) {
    if (!pszPath) return E_INVALIDARG;
    WCHAR buf[MAX_PATH];
    HRESULT hr = SHGetFolderPathW(hwnd, csidl, token, flags, buf);
    // Emptied after the wide call, so failures also leave an empty string.
    pszPath[0] = 0;
    if (SUCCEEDED(hr)) copy_out(buf, pszPath, MAX_PATH);
    return hr;
}

PALAPI int SHCreateDirectoryExW(HWND, LPCWSTR pszPath, const SECURITY_ATTRIBUTES *) {
    if (!pszPath || !*pszPath) {
        SetLastError(ERROR_BAD_PATHNAME);
        return ERROR_BAD_PATHNAME;
    }
    WStringView p = pal::wview(pszPath);
    // Drive-absolute paths and ones starting with two separators count as absolute; the latter
    // reach create_all, which creates only drive paths.
    bool absolute = is_drive_absolute(p) || (p.size() >= 2 && (p[0] == u'\\' || p[0] == u'/') &&
                                             (p[1] == u'\\' || p[1] == u'/'));
    // The same code is both returned and set as the last error. An existing directory yields
    // ERROR_ALREADY_EXISTS.
    int e = absolute ? create_all(p) : ERROR_BAD_PATHNAME;
    SetLastError((DWORD)e);
    return e;
}

PALAPI int SHCreateDirectoryExA(HWND hwnd, LPCSTR pszPath, const SECURITY_ATTRIBUTES *psa) {
    return SHCreateDirectoryExW(hwnd, pal::WideArg(pszPath).get(), psa);
}
