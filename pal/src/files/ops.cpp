// Operations on files and directories by name: attributes, delete, move, copy, create and remove.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/files_internal.h"
#include "internal/io.h"
#include "wide_string.h"

namespace {

// Records e as the thread's last error and returns FALSE, so a failing API call can set its error
// and return in one statement.
BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

// Reads errno at the call, so nothing may run between the failing system call and this one. The
// host path lets ENOENT be told apart as a missing file or a missing folder.
BOOL fail_errno(const std::string &host) { return fail(pal::win32_error_from_errno(errno, host)); }

// Drops every trailing '/' but keeps a lone "/", so "a//" becomes "a" and "/" stays "/". Returns
// whether anything was removed.
bool strip_trailing_slash(std::string *h) {
    bool had = false;
    while (h->size() > 1 && h->back() == '/') {
        h->pop_back();
        had = true;
    }
    return had;
}

}  // namespace


// By name a link reports itself, not what it points at.
PALAPI DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    std::string host = pal::files::host_of(lpFileName);
    // An empty host path means host_of or host_path already set the last error.
    if (host.empty()) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) {
        fail_errno(host);
        return INVALID_FILE_ATTRIBUTES;
    }
    // For a link, attributes_of reports a reparse point rather than the target's attributes.
    return pal::files::attributes_of(host, st);
}

PALAPI DWORD GetFileAttributesA(LPCSTR lpFileName) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    WString w = pal::wide_text(lpFileName);
    return GetFileAttributesW(w.c_str());
}

PALAPI BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    // Only the standard info level is supported; any other level, or a null buffer, is refused
    // before the path is resolved.
    if (level != GetFileExInfoStandard || !info) return fail(ERROR_INVALID_PARAMETER);
    std::string host = pal::files::host_of(lpFileName);
    if (host.empty()) return FALSE;
    struct stat st;
    // lstat describes a link itself, as GetFileAttributesW does.
    if (::lstat(host.c_str(), &st) != 0) return fail_errno(host);
    auto *d = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(info);
    pal::files::fill_attribute_data(host, st, d);
    return TRUE;
}

PALAPI BOOL GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    if (!lpFileName) return fail(ERROR_INVALID_PARAMETER);
    WString w = pal::wide_text(lpFileName);
    return GetFileAttributesExW(w.c_str(), level, info);
}

PALAPI BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD attrs) {
    std::string host = pal::files::host_of(lpFileName);
    if (host.empty()) return FALSE;
    struct stat st;
    // stat follows links, so the permission change lands on the link's target.
    if (::stat(host.c_str(), &st) != 0) return fail_errno(host);
    // Directories never get the read-only bit in host permissions; for them only the stored
    // attributes change.
    if (!S_ISDIR(st.st_mode)) {
        mode_t mode = st.st_mode & 07777;
        // Read-only clears all three write bits, and clearing it restores only the owner's: 0644
        // with READONLY gives 0444, and 0444 without it gives 0644.
        mode = (attrs & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
        if (::chmod(host.c_str(), mode) != 0) return fail_errno(host);
    }
    // The result of storing is not checked, so the call reports success once the permissions are
    // set.
    pal::files::store_attributes(host, attrs);
    return TRUE;
}

PALAPI BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD attrs) {
    if (!lpFileName) return fail(ERROR_INVALID_PARAMETER);
    WString w = pal::wide_text(lpFileName);
    return SetFileAttributesW(w.c_str(), attrs);
}

PALAPI BOOL DeleteFileW(LPCWSTR lpFileName) {
    std::string host = pal::files::host_of(lpFileName);
    if (host.empty()) return FALSE;
    struct stat st;
    // lstat means a link to a directory is unlinked as a file, not refused as a directory.
    if (::lstat(host.c_str(), &st) != 0) return fail_errno(host);
    // Directories and read-only files are refused with ERROR_ACCESS_DENIED before anything is
    // removed.
    if (S_ISDIR(st.st_mode) || pal::files::is_readonly(st)) return fail(ERROR_ACCESS_DENIED);
    if (::unlink(host.c_str()) != 0) return fail_errno(host);
    return TRUE;
}

PALAPI BOOL DeleteFileA(LPCSTR lpFileName) {
    if (!lpFileName) return fail(ERROR_INVALID_PARAMETER);
    WString w = pal::wide_text(lpFileName);
    return DeleteFileW(w.c_str());
}

namespace {

// Copies the bytes and the attributes of src to dst (created or replaced in place).
bool copy_file(const std::string &src, const std::string &dst, const struct stat &sst) {
    // Returns false through fail, so the last error is set whenever this returns false.
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail_errno(src);
    // O_TRUNC rewrites an existing destination in place, and 0666 applies only when the file is
    // created; the source's mode bits are set afterwards.
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        // errno is saved before close so the close cannot overwrite it.
        int e = errno;
        ::close(in);
        return fail(pal::win32_error_from_errno(e, dst));
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        // A read interrupted by a signal is retried; EOF (0) ends the copy successfully and any
        // other error fails it.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A write may take fewer bytes than asked, so the loop continues from off until the whole
        // block is written.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    // Saved before closing so the read or write errno survives into the error mapping below.
    int e = errno;
    ::close(in);
    if (ok) {
        struct timespec times[2] = {sst.st_atim, sst.st_mtim};  // CopyFile keeps the last-write time
        ::futimens(out, times);
        ::fchmod(out, sst.st_mode & 07777);
    }
    ::close(out);
    if (!ok) return fail(pal::win32_error_from_errno(e, dst));
    // The destination gets the source's attributes, derived from the source's stat and its stored
    // xattr.
    pal::files::store_attributes(dst, pal::files::attributes_of(src, sst));
    return true;
}

BOOL move_file(const std::string &src, const std::string &dst, DWORD flags) {
    struct stat sst, dst_st;
    if (::lstat(src.c_str(), &sst) != 0) return fail_errno(src);
    bool dst_exists = ::lstat(dst.c_str(), &dst_st) == 0;
    // An existing destination is checked up front; the plain rename below replaces it in one step.
    if (dst_exists) {
        // The same file under another case of its name is a rename, not a collision.
        bool same = dst_st.st_ino == sst.st_ino && dst_st.st_dev == sst.st_dev;
        if (!same) {
            if (!(flags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
            // Even with REPLACE_EXISTING, directories cannot replace or be replaced, and a
            // read-only destination is protected.
            if (S_ISDIR(dst_st.st_mode) || S_ISDIR(sst.st_mode) || pal::files::is_readonly(dst_st))
                return fail(ERROR_ACCESS_DENIED);
        }
        if (::rename(src.c_str(), dst.c_str()) != 0) return fail_errno(dst);
        return TRUE;
    }
    // No destination: an exclusive rename, so a file that appears meanwhile is not overwritten.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
    // EEXIST here means the destination appeared after the lstat above, so REPLACE_EXISTING
    // decides again whether it may be overwritten.
    if (errno == EEXIST) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
        if (::rename(src.c_str(), dst.c_str()) == 0) return TRUE;
    } else if (errno == EINVAL || errno == ENOSYS) {
        if (::rename(src.c_str(), dst.c_str()) == 0) return TRUE;
    }
    // errno is whichever rename failed last. Only regular files crossing a device boundary are
    // copied, and only when the caller allowed copying.
    if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(sst.st_mode)) {
        if (!copy_file(src, dst, sst)) return FALSE;
        ::unlink(src.c_str());
        return TRUE;
    }
    return fail_errno(dst);
}

}  // namespace

PALAPI BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    // A null destination is only accepted together with DELAY_UNTIL_REBOOT, which the next line
    // always refuses.
    if (!from || (!to && !(flags & MOVEFILE_DELAY_UNTIL_REBOOT))) return fail(ERROR_INVALID_PARAMETER);
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return fail(ERROR_ACCESS_DENIED);  // needs the boot-time pass
    std::string src = pal::files::host_of(from);
    if (src.empty()) return FALSE;
    std::string dst = pal::files::host_of(to);
    if (dst.empty()) return FALSE;
    // Trailing slashes are removed so that renaming "dir\" works as renaming "dir".
    strip_trailing_slash(&src);
    strip_trailing_slash(&dst);
    // WRITE_THROUGH is served by flushing all file system buffers before the move, not after it.
    if (flags & MOVEFILE_WRITE_THROUGH) ::sync();
    return move_file(src, dst, flags);
}

PALAPI BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    if (!from) return fail(ERROR_INVALID_PARAMETER);
    WString f = pal::wide_text(from), t = pal::wide_text(to);
    // A null destination stays null so MoveFileExW can apply its own parameter checks.
    return MoveFileExW(f.c_str(), to ? t.c_str() : nullptr, flags);
}

// Plain MoveFile allows cross-drive copies but never replaces an existing destination.
PALAPI BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }
PALAPI BOOL MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED); }

PALAPI BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    if (!from || !to) return fail(ERROR_INVALID_PARAMETER);
    std::string src = pal::files::host_of(from);
    if (src.empty()) return FALSE;
    std::string dst = pal::files::host_of(to);
    if (dst.empty()) return FALSE;
    struct stat sst, dst_st;
    // stat follows links, so a link is copied as the file it points at, and a link to a directory
    // is refused.
    if (::stat(src.c_str(), &sst) != 0) return fail_errno(src);
    if (S_ISDIR(sst.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (::stat(dst.c_str(), &dst_st) == 0) {
        // The checks run in a fixed order: failIfExists wins first, then directories and read-only
        // targets, then the same file, then hidden or system targets.
        if (failIfExists) return fail(ERROR_FILE_EXISTS);
        if (S_ISDIR(dst_st.st_mode) || pal::files::is_readonly(dst_st)) return fail(ERROR_ACCESS_DENIED);
        // Copying a file onto itself would truncate the source before it is read, so this case is
        // refused.
        if (dst_st.st_ino == sst.st_ino && dst_st.st_dev == sst.st_dev) return fail(ERROR_SHARING_VIOLATION);
        DWORD have = pal::files::attributes_of(dst, dst_st);
        if (have & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) return fail(ERROR_ACCESS_DENIED);
    }
    if (failIfExists) {
        // Claim the name first so a concurrent copy cannot be overwritten.
        int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return errno == EEXIST ? fail(ERROR_FILE_EXISTS) : fail_errno(dst);
        ::close(fd);
    }
    // When failIfExists is set, copy_file truncates the empty file just claimed and fills it.
    return copy_file(src, dst, sst) ? TRUE : FALSE;
}

PALAPI BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
    if (!from || !to) return fail(ERROR_INVALID_PARAMETER);
    WString f = pal::wide_text(from), t = pal::wide_text(to);
    return CopyFileW(f.c_str(), t.c_str(), failIfExists);
}

PALAPI BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    std::string host = pal::files::host_of(lpPathName);
    if (host.empty()) return FALSE;
    strip_trailing_slash(&host);
    // The mode is 0777 less the umask; the security attributes are ignored.
    if (::mkdir(host.c_str(), 0777) != 0) {
        // ENOENT or ENOTDIR from mkdir means a parent folder is missing, which Windows reports as
        // a path error; an existing name maps through EEXIST to ERROR_ALREADY_EXISTS.
        if (errno == ENOENT || errno == ENOTDIR) return fail(ERROR_PATH_NOT_FOUND);
        return fail_errno(host);
    }
    return TRUE;
}

PALAPI BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES sa) {
    if (!lpPathName) return fail(ERROR_INVALID_PARAMETER);
    WString w = pal::wide_text(lpPathName);
    return CreateDirectoryW(w.c_str(), sa);
}

PALAPI BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    std::string host = pal::files::host_of(lpPathName);
    if (host.empty()) return FALSE;
    strip_trailing_slash(&host);
    struct stat st;
    // lstat means a link to a directory fails with ERROR_DIRECTORY instead of being followed.
    if (::lstat(host.c_str(), &st) != 0) return fail_errno(host);
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
    // A non-empty directory fails here with ENOTEMPTY, which maps to ERROR_DIR_NOT_EMPTY.
    if (::rmdir(host.c_str()) != 0) return fail_errno(host);
    return TRUE;
}

PALAPI BOOL RemoveDirectoryA(LPCSTR lpPathName) {
    if (!lpPathName) return fail(ERROR_INVALID_PARAMETER);
    WString w = pal::wide_text(lpPathName);
    return RemoveDirectoryW(w.c_str());
}

PALAPI BOOL PathFileExistsW(LPCWSTR pszPath) {
    if (!pszPath) return fail(ERROR_INVALID_PARAMETER);
    // Any entry that lstat finds counts, including a link whose target is missing.
    return GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES;
}

PALAPI BOOL PathFileExistsA(LPCSTR pszPath) {
    if (!pszPath) return fail(ERROR_INVALID_PARAMETER);
    return GetFileAttributesA(pszPath) != INVALID_FILE_ATTRIBUTES;
}
