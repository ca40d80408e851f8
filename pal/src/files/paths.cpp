// Windows paths on the simulated machine: normalisation, the current directory, and the mapping to host
// paths under $PAL_ROOT/drive_<letter>/ with names matched without case.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/files_internal.h"
#include "internal/io.h"
#include "wide_string.h"

namespace pal {

namespace {

// The mutex and the states below are heap-allocated and never freed, so they stay usable while
// other static objects are destroyed at exit.
std::mutex &state_mu() {
    static auto *m = new std::mutex();
    return *m;
}
// Guarded by state_mu.
std::string &cached_root() {
    static auto *s = new std::string();
    return *s;
}
// Stays true after the first machine_root call until the reset callback clears it.
bool &root_cached() {
    static bool b = false;
    return b;
}
// A process that pal started begins in the folder its parent chose.
WString initial_current_dir() {
    const char *given = getenv("PAL_CURRENT_DIRECTORY");
    // An unset or empty variable falls back to the default directory.
    return given && *given ? utf8_to_utf16(given) : WString(files::kDefaultCurrentDirectory);
}
WString &current_dir() {
    static auto *s = new WString(initial_current_dir());
    return *s;
}

// Runs during static initialisation. On reset it drops the cached root, so PAL_ROOT is read again,
// and restores the starting current directory.
const bool registered = [] {
    on_reset([] {
        std::lock_guard<std::mutex> g(state_mu());
        root_cached() = false;
        cached_root().clear();
        current_dir() = initial_current_dir();
    });
    return true;
}();

bool is_sep(WCHAR c) { return c == u'\\' || c == u'/'; }
bool is_letter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

WString current_directory() {
    std::lock_guard<std::mutex> g(state_mu());
    return current_dir();
}

// Rejects control characters and the Win32 reserved characters in a single component; separators
// were already split off by the caller.
bool valid_component(WStringView s) {
    for (WCHAR c : s) {
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*')
            return false;
    }
    return true;
}

// Splits tail into the normalised components of fp; "." and ".." resolved, runs of separators collapsed,
// trailing periods and spaces trimmed as Win32 does (not for \\?\ paths).
void add_components(files::FullPath *fp, WStringView tail, bool verbatim) {
    // "." and ".." are resolved even for verbatim paths, and ".." at the root is dropped, so
    // "a\..\..\b" gives only "b".
    size_t i = 0;
    while (i < tail.size()) {
        while (i < tail.size() && is_sep(tail[i])) ++i;
        size_t j = i;
        while (j < tail.size() && !is_sep(tail[j])) ++j;
        if (j > i) {
            WString seg(tail.substr(i, j - i));
            if (seg == u".") {
            } else if (seg == u"..") {
                if (!fp->segs.empty()) fp->segs.pop_back();
            } else {
                fp->segs.push_back(std::move(seg));
            }
        }
        i = j;
    }
    // A trailing separator counts only when some component remains, so "C:\" has none.
    fp->trailing_sep = !tail.empty() && is_sep(tail.back()) && !fp->segs.empty();
    if (verbatim) return;
    for (size_t k = 0; k < fp->segs.size(); ++k) {
        WString &s = fp->segs[k];
        // Names made only of periods, such as "...", are left untouched.
        bool all_dots = s.find_first_not_of(u'.') == WString::npos;
        if (all_dots) continue;
        // For "dir.\name. " the last component is trimmed of both periods and spaces to "name",
        // while the inner "dir." loses one period to become "dir"; a name ending in ".." keeps
        // both.
        if (k + 1 == fp->segs.size() && !fp->trailing_sep) {
            size_t end = s.find_last_not_of(u". ");
            if (end != WString::npos) s.resize(end + 1);
        } else if (s.size() > 1 && s.back() == u'.' && s[s.size() - 2] != u'.') {
            s.pop_back();
        }
    }
}

}  // namespace

// Reads PAL_ROOT once and caches it until reset. Trailing slashes are trimmed but "/" is kept, and
// an unset variable caches an empty root that host_path rejects.
std::string machine_root() {
    std::lock_guard<std::mutex> g(state_mu());
    if (!root_cached()) {
        const char *r = getenv("PAL_ROOT");
        std::string s = r ? r : "";
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        cached_root() = s;
        root_cached() = true;
    }
    return cached_root();
}

bool make_machine_dirs(const std::string &dir, unsigned mode) {
    const std::string root = machine_root();
    // Starts at 1 so the leading "/" is not created on its own. Each prefix ending at a '/' or at
    // the end is created in turn: "/r/a" makes "/r" and then "/r/a".
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        bool below_root = !root.empty() && part.size() > root.size() && part.compare(0, root.size(), root) == 0 &&
                          part[root.size()] == '/';
        // The machine root itself is private (0700), folders inside it get the caller's mode, and
        // folders above it get 0777 less the umask.
        mode_t m = part == root ? 0700 : below_root ? static_cast<mode_t>(mode) : 0777;
        if (::mkdir(part.c_str(), m) == 0) {
            if ((m & 077) == 0) ::chmod(part.c_str(), m);  // the umask may only have taken the owner's bits
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st;
    // Existing prefixes are tolerated, so success requires that the final path really is a
    // directory; a plain file there gives false.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace files {

// Maps capitals to their lower-case form by code-point arithmetic over a few ranges: 0x41 gives
// 0x61, 0xC0 gives 0xE0 (0xD7 excluded), 0x391 gives 0x3B1, 0x410 gives 0x430 and 0x400 gives
// 0x450. Every other code point is returned unchanged.
WCHAR fold(WCHAR c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? WCHAR(c + 32) : c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return WCHAR(c + 32);
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: mostly upper/lower pairs at even/odd code points.
        bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_upper) return (c & 1) ? WCHAR(c + 1) : c;
        if (c == 0x178) return 0xFF;
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        // Outside the listed exceptions, an even code point is upper case: 0x100 gives 0x101. In
        // the two odd ranges it is the reverse: 0x139 gives 0x13A.
        return (c & 1) ? c : WCHAR(c + 1);
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return WCHAR(c + 32);
    if (c >= 0x410 && c <= 0x42F) return WCHAR(c + 32);
    if (c >= 0x400 && c <= 0x40F) return WCHAR(c + 80);
    return c;
}

// Compares unit by unit after fold, so it never matches strings of different UTF-16 lengths.
bool equal_nocase(WStringView a, WStringView b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool starts_with_nocase(WStringView s, WStringView prefix) {
    return s.size() >= prefix.size() && equal_nocase(s.substr(0, prefix.size()), prefix);
}

WString FullPath::str() const {
    // A device path keeps its whole original text as its root.
    if (kind == PathKind::Device) return root;
    WString s = root;
    for (size_t i = 0; i < segs.size(); ++i) {
        if (i) s += u'\\';
        s += segs[i];
    }
    if (trailing_sep) s += u'\\';
    return s;
}

bool full_path(WStringView in, FullPath *out, DWORD *err) {
    *out = FullPath();
    if (in.empty()) {
        *err = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // Forward slashes become backslashes first, so "//?/" is treated like "\\?\".
    WString s(in);
    for (auto &c : s)
        if (c == u'/') c = u'\\';
    bool verbatim = false;
    if (s.rfind(u"\\\\?\\", 0) == 0) {
        s.erase(0, 4);
        verbatim = true;
        // "\\?\UNC\srv\share\x" becomes "\\srv\share\x" and is then parsed as UNC without trimming
        // periods and spaces.
        if (starts_with_nocase(s, u"UNC\\")) s.replace(0, 4, u"\\\\");
    } else if (s.rfind(u"\\\\.\\", 0) == 0) {
        out->kind = PathKind::Device;
        out->root = s;
        return true;
    }
    if (s.rfind(u"\\\\", 0) == 0) {
        // \\server\share\rest
        size_t server_end = s.find(u'\\', 2);
        WString server = s.substr(2, server_end == WString::npos ? WString::npos : server_end - 2);
        if (server.empty()) {
            *err = ERROR_INVALID_NAME;
            return false;
        }
        WString share, rest;
        if (server_end != WString::npos) {
            size_t share_end = s.find(u'\\', server_end + 1);
            share = s.substr(server_end + 1, share_end == WString::npos ? WString::npos : share_end - server_end - 1);
            if (share_end != WString::npos) rest = s.substr(share_end);
        }
        out->kind = PathKind::Unc;
        // For "\\srv\share\x" the root is "\\srv\share\" and "x" is the only component; without a
        // share the root is just "\\srv\".
        out->root = u"\\\\" + server + u"\\";
        if (!share.empty()) out->root += share + u"\\";
        add_components(out, rest, verbatim);
        return true;
    }
    WString base;
    WStringView tail;
    if (s.size() >= 2 && is_letter(s[0]) && s[1] == u':') {
        if (s.size() >= 3 && s[2] == u'\\') {
            out->root = s.substr(0, 2) + u"\\";
            add_components(out, WStringView(s).substr(3), verbatim);
            return true;
        }
        // Drive-relative ("C:name"): against the current directory when it is on that drive.
        WString cwd = current_directory();
        // With current directory "C:\work", "c:foo" gives "C:\work\foo"; with current directory
        // "D:\x" it gives "C:\foo".
        if (fold(cwd[0]) == fold(s[0])) base = cwd;
        else base = s.substr(0, 2) + u"\\";
        tail = WStringView(s).substr(2);
    } else if (s[0] == u'\\') {
        WString cwd = current_directory();
        // A rooted path takes the current directory's drive: "\foo" with "C:\work" gives "C:\foo".
        base = cwd.substr(0, 3);
        tail = WStringView(s).substr(1);
    } else {
        base = current_directory();
        tail = s;
    }
    FullPath b;
    // The base is normalised on its own, its string is joined to the tail, and the whole is
    // re-split after the root, so ".." in the tail can climb into the base's components but not
    // above its root.
    full_path(base, &b, err);
    out->root = b.root;
    out->kind = b.kind;
    WString joined = b.str();
    if (!tail.empty()) {
        if (joined.back() != u'\\') joined += u'\\';
        joined.append(tail);
    }
    out->segs.clear();
    add_components(out, WStringView(joined).substr(out->root.size()), verbatim);
    return true;
}

FILETIME filetime_from(const struct timespec &ts) {
    // FILETIME counts 100 ns ticks since 1601, so the Unix epoch (tv_sec 0) gives 11644473600 ×
    // 10^7 = 116444736000000000 ticks, split below into two 32-bit halves.
    ULONGLONG t = (ULONGLONG)((LONGLONG)ts.tv_sec + 11644473600LL) * 10000000ULL + (ULONGLONG)ts.tv_nsec / 100;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)t;
    ft.dwHighDateTime = (DWORD)(t >> 32);
    return ft;
}

namespace {
constexpr const char kAttrXattr[] = "user.pal.attributes";
constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
}  // namespace

// Only the owner's write bit decides read-only, and a directory is never read-only.
bool is_readonly(const struct stat &st) { return !S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR); }

namespace {

// The attributes of a file or directory from its stat and what its attribute xattr read gave (n bytes in buf).
DWORD attributes_from(const struct stat &st, char *buf, ssize_t n) {
    DWORD a = 0;
    if (n > 0) {
        // The caller must leave one byte spare in buf for this terminator. The stored decimal text
        // is masked, so bits outside the stored set are dropped.
        buf[n] = 0;
        a = (DWORD)strtoul(buf, nullptr, 10) & kStoredAttributes;
    } else if (S_ISREG(st.st_mode)) {
        a = FILE_ATTRIBUTE_ARCHIVE;  // what a newly written file carries on Windows
    }
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (is_readonly(st)) a |= FILE_ATTRIBUTE_READONLY;
    // Zero becomes NORMAL, for example for a writable non-regular file that has no stored value.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

DWORD attributes_of(const std::string &host, const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return link_attributes(host);
    char buf[32];
    // One byte less than the buffer is read so attributes_from can terminate it.
    return attributes_from(st, buf, getxattr(host.c_str(), kAttrXattr, buf, sizeof buf - 1));
}

DWORD attributes_of_fd(int fd, const struct stat &st) {
    char buf[32];
    return attributes_from(st, buf, fgetxattr(fd, kAttrXattr, buf, sizeof buf - 1));
}

DWORD link_attributes(const std::string &host) {
    struct stat target;
    // stat follows the link, so a missing target is reported as a file link.
    bool dir = ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return FILE_ATTRIBUTE_REPARSE_POINT | (dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
}

void store_attributes(const std::string &host, DWORD attrs) {
    // Only the stored bits are kept, as decimal text; DIRECTORY and READONLY come from the host
    // each time.
    std::string v = std::to_string(attrs & kStoredAttributes);
    // File systems without user attributes keep only the read-only bit.
    setxattr(host.c_str(), kAttrXattr, v.data(), v.size(), 0);
}

namespace {

FILETIME birth_time(int dirfd, const char *name, int flags, const struct stat &st) {
    struct statx sx;
    // Uses the birth time when the file system reports one, and otherwise falls back to the
    // status-change time.
    if (statx(dirfd, name, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec ts{(time_t)sx.stx_btime.tv_sec, (long)sx.stx_btime.tv_nsec};
        return filetime_from(ts);
    }
    return filetime_from(st.st_ctim);
}

}  // namespace

FILETIME creation_time_of(const std::string &host, const struct stat &st) {
    return birth_time(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, st);
}

// AT_EMPTY_PATH with "" makes statx describe the open descriptor itself.
FILETIME creation_time_of_fd(int fd, const struct stat &st) { return birth_time(fd, "", AT_EMPTY_PATH, st); }

namespace {

template <class C>
DWORD copy_fitting(std::basic_string_view<C> s, C *buf, DWORD size) {
    // On success returns the length without the terminator; otherwise, including a null buffer,
    // the size needed with it. For "C:\a" a size of 5 returns 4, and a size of 4 returns 5.
    if (buf && size > s.size()) {
        std::memcpy(buf, s.data(), s.size() * sizeof(C));
        buf[s.size()] = 0;
        return (DWORD)s.size();
    }
    return (DWORD)s.size() + 1;
}

}  // namespace

DWORD copy_out(WStringView s, LPWSTR buf, DWORD size) { return copy_fitting(s, buf, size); }

// The narrow form counts UTF-8 bytes, not UTF-16 units.
DWORD copy_out(WStringView s, LPSTR buf, DWORD size) {
    std::string a = utf16_to_utf8(s);
    return copy_fitting<char>(a, buf, size);
}

// Every failure returns an empty string with the last error set, which is why callers only test
// for empty.
std::string host_of(LPCWSTR path) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::string();
    }
    return host_path(wview(path));
}

}  // namespace files

std::string host_path(WStringView windows_path) {
    std::string root = machine_root();
    if (root.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::string();
    }
    files::FullPath fp;
    DWORD err = 0;
    if (!files::full_path(windows_path, &fp, &err)) {
        SetLastError(err);
        return std::string();
    }
    if (fp.kind == files::PathKind::Unc) {
        SetLastError(ERROR_BAD_NETPATH);
        return std::string();
    }
    if (fp.kind == files::PathKind::Device) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::string();
    }
    for (const WString &seg : fp.segs) {
        if (!valid_component(seg)) {
            SetLastError(ERROR_INVALID_NAME);
            return std::string();
        }
    }
    // The drive letter is folded, so "C:\x" and "c:\x" both map to "<root>/drive_c/x".
    std::string cur = root + "/drive_" + char(files::fold(fp.root[0]));
    struct stat st;
    // exists tracks whether cur is an existing directory. Once a component is missing, the rest
    // are appended as given without searching.
    bool exists = stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    for (const WString &seg : fp.segs) {
        std::string name = utf16_to_utf8(seg);
        std::string exact = cur + "/" + name;
        if (!exists) {
            cur = exact;
            continue;
        }
        // An exact entry wins over case variants; stat then decides whether the search can
        // continue below it, following links.
        if (lstat(exact.c_str(), &st) == 0) {
            cur = exact;
            exists = stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            continue;
        }
        // No exact entry: look for one that differs only in case.
        std::string found;
        if (DIR *d = opendir(cur.c_str())) {
            // The first entry in directory order whose name equals the component without case is
            // taken.
            while (struct dirent *e = readdir(d)) {
                if (files::equal_nocase(utf8_to_utf16(e->d_name), seg)) {
                    found = e->d_name;
                    break;
                }
            }
            closedir(d);
        }
        if (found.empty()) {
            cur = exact;
            exists = false;
        } else {
            cur += "/" + found;
            exists = stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
    }
    // The trailing separator is kept so that later calls still see a path that names a folder.
    if (fp.trailing_sep) cur += "/";
    return cur;
}

DWORD win32_error_from_errno(int err, const std::string &host) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: {
        // ENOENT is ERROR_FILE_NOT_FOUND when the parent directory exists and ERROR_PATH_NOT_FOUND
        // otherwise: "/r/drive_c/a/b" with "/r/drive_c/a" present gives the first, and a parent of
        // "/" is checked for "/x".
        if (host.empty()) return ERROR_FILE_NOT_FOUND;
        std::string h = host;
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        auto slash = h.rfind('/');
        struct stat st;
        if (slash != std::string::npos && stat(h.substr(0, slash ? slash : 1).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return ERROR_FILE_NOT_FOUND;
        return ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY: return ERROR_BUSY;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EPIPE: return ERROR_BROKEN_PIPE;
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace pal

using pal::files::copy_out;

std::string PalHostPath(LPCWSTR windowsPath) { return pal::files::host_of(windowsPath); }

std::string PalHostPathA(LPCSTR windowsPath) {
    if (!windowsPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::string();
    }
    return pal::host_path(pal::utf8_to_utf16(windowsPath));
}

PALAPI DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    return copy_out(pal::current_directory(), lpBuffer, nBufferLength);
}

PALAPI DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
    return copy_out(pal::current_directory(), lpBuffer, nBufferLength);
}

PALAPI BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pal::files::FullPath fp;
    DWORD err = 0;
    if (!pal::files::full_path(pal::wview(lpPathName), &fp, &err)) {
        SetLastError(err);
        return FALSE;
    }
    // Both the full path and the host path are resolved against the current directory as it stands
    // now.
    std::string host = pal::host_path(pal::wview(lpPathName));
    if (host.empty()) return FALSE;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
        SetLastError(pal::win32_error_from_errno(errno, host));
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    // The stored form has no trailing separator: "C:\work\..\tmp\" is stored as "C:\tmp".
    fp.trailing_sep = false;
    std::lock_guard<std::mutex> g(pal::state_mu());
    pal::current_dir() = fp.str();
    return TRUE;
}

PALAPI BOOL SetCurrentDirectoryA(LPCSTR lpPathName) {
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WString w = pal::wide_text(lpPathName);
    return SetCurrentDirectoryW(w.c_str());
}

namespace {

template <class C>
DWORD full_path_name(const C *name, DWORD size, C *buf, C **file_part) {
    // The file part is cleared first so every failure leaves it null.
    if (file_part) *file_part = nullptr;
    if (!name || !*name) {
        SetLastError(name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
        return 0;
    }
    pal::files::FullPath fp;
    DWORD err = 0;
    if (!pal::files::full_path(pal::wide_text(name), &fp, &err)) {
        SetLastError(err);
        return 0;
    }
    DWORD n = copy_out(fp.str(), buf, size);
    // The file part points into the copied path; there is none after a separator or in a device path.
    if (buf && n < size && file_part && !fp.trailing_sep && !fp.segs.empty() && fp.kind != pal::files::PathKind::Device)
        *file_part = buf + (n - pal::text_as<C>(fp.segs.back()).size());
    return n;
}

}  // namespace

PALAPI DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR *lpFilePart) {
    return full_path_name(lpFileName, nBufferLength, lpBuffer, lpFilePart);
}

PALAPI DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR *lpFilePart) {
    return full_path_name(lpFileName, nBufferLength, lpBuffer, lpFilePart);
}
