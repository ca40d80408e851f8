// CRT file streams over Windows paths. Text mode (no 'b') writes CR LF for every LF and reads CR LF back as
// LF, as the Windows CRT does; it is a cookie stream over the descriptor. Binary mode is a plain stream.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/files_internal.h"
#include "internal/io.h"
#include "wide_string.h"

namespace {

// Maps Win32 errors to errno, with any unlisted code becoming EINVAL. ERROR_ALREADY_EXISTS maps to
// EACCES here, which _wmkdir overrides to EEXIST.
int errno_from_win32(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_ALREADY_EXISTS: return EACCES;
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    default: return EINVAL;
    }
}

// text starts true, so a mode without 'b' opens in text mode. oflags feeds open() and stdio feeds
// fdopen or fopencookie.
struct Mode {
    int oflags = 0;
    bool text = true;
    const char *stdio = "r";  // the mode glibc is given
};

// For example, "w+b, ccs=utf-8" splits at the comma. The encoding part, stripped of spaces and
// upper-cased, must equal "CCS=UTF-8". Then "w+b" gives O_RDWR|O_CREAT|O_TRUNC|O_CLOEXEC, binary,
// with stdio "w+".
bool parse_mode(std::string m, Mode *out) {
    auto comma = m.find(',');
    if (comma != std::string::npos) {
        std::string enc = m.substr(comma + 1);
        m.resize(comma);
        std::string e;
        for (char c : enc)
            if (c != ' ') e += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
        if (e != "CCS=UTF-8") return false;  // narrow bytes pass as they are
    }
    while (!m.empty() && m.back() == ' ') m.pop_back();
    if (m.empty()) return false;
    char kind = m[0];
    bool plus = false, excl = false;
    for (size_t i = 1; i < m.size(); ++i) {
        switch (m[i]) {
        case '+': plus = true; break;
        case 'b': out->text = false; break;
        case 't': out->text = true; break;
        case 'x': excl = true; break;
        // These recognised modifiers are accepted and have no effect.
        case 'c': case 'n': case 'N': case 'S': case 'R': case 'T': case 'D': case 'e': break;
        default: return false;
        }
    }
    switch (kind) {
    case 'r': out->oflags = plus ? O_RDWR : O_RDONLY; out->stdio = plus ? "r+" : "r"; break;
    case 'w': out->oflags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; out->stdio = plus ? "w+" : "w"; break;
    case 'a': out->oflags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; out->stdio = plus ? "a+" : "a"; break;
    default: return false;
    }
    if (excl) {
        // 'x' (fail if the file exists) is accepted only with 'w', where it becomes O_EXCL.
        if (kind != 'w') return false;
        out->oflags |= O_EXCL;
    }
    out->oflags |= O_CLOEXEC;
    return true;
}

// raw holds one chunk of read-ahead, with pos at the next byte to hand out. Until drop_readahead
// runs, the descriptor sits past the end of raw, not at the stream's logical position.
struct TextFile {
    int fd;
    std::vector<char> raw;  // bytes read from fd and not yet handed out
    size_t pos = 0;

    // Retries on EINTR. It returns false only on a read error, and an empty raw after success
    // means end of file.
    bool refill() {
        raw.resize(8192);
        ssize_t n;
        do n = ::read(fd, raw.data(), raw.size());
        while (n < 0 && errno == EINTR);
        raw.resize(n > 0 ? (size_t)n : 0);
        pos = 0;
        return n >= 0;
    }
    // Gives back the read-ahead so the descriptor is at the stream's position.
    void drop_readahead() {
        // For example, with raw holding 8192 bytes and pos at 100, the descriptor is moved back
        // 8092 bytes.
        if (pos < raw.size()) ::lseek(fd, -(off_t)(raw.size() - pos), SEEK_CUR);
        raw.clear();
        pos = 0;
    }
};

// Returns as soon as the buffer drains and something has been produced, rather than blocking for
// more. A CR LF pair becomes LF, a CR before any other byte stays CR, and a final lone CR at end
// of file is passed through.
ssize_t text_read(void *c, char *buf, size_t size) {
    auto *t = static_cast<TextFile *>(c);
    size_t out = 0;
    while (out < size) {
        if (t->pos == t->raw.size()) {
            if (out > 0) break;
            if (!t->refill()) return -1;
            if (t->raw.empty()) break;
        }
        char ch = t->raw[t->pos++];
        if (ch == '\r') {
            // A CR ending the chunk needs the next chunk to see whether an LF follows, so CR LF
            // split across two reads still collapses to LF.
            if (t->pos == t->raw.size()) {
                if (!t->refill()) return out ? (ssize_t)out : -1;
                if (t->raw.empty()) {
                    buf[out++] = '\r';
                    continue;
                }
            }
            if (t->raw[t->pos] == '\n') {
                ++t->pos;
                ch = '\n';
            }
        }
        buf[out++] = ch;
    }
    return (ssize_t)out;
}

// The read-ahead is dropped first so the bytes land at the stream's position. The count returned
// is the caller's size, not the expanded one: "a\nb" writes 4 bytes and reports 3.
ssize_t text_write(void *c, const char *buf, size_t size) {
    auto *t = static_cast<TextFile *>(c);
    t->drop_readahead();
    std::string out;
    out.reserve(size + size / 8);
    for (size_t i = 0; i < size; ++i) {
        if (buf[i] == '\n') out += '\r';
        out += buf[i];
    }
    for (size_t off = 0; off < out.size();) {
        ssize_t w = ::write(t->fd, out.data() + off, out.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return off ? (ssize_t)size : -1;
        off += (size_t)w;
    }
    return (ssize_t)size;
}

// Offsets are on-disk descriptor offsets, so each CR LF counts as two bytes.
int text_seek(void *c, off64_t *offset, int whence) {
    auto *t = static_cast<TextFile *>(c);
    t->drop_readahead();
    off64_t r = ::lseek64(t->fd, *offset, whence);
    if (r < 0) return -1;
    *offset = r;
    return 0;
}

// Owns the TextFile from the moment fopencookie succeeds, and closes its descriptor and frees it
// here.
int text_close(void *c) {
    auto *t = static_cast<TextFile *>(c);
    int r = ::close(t->fd);
    delete t;
    return r;
}

// Rejects a directory, or a file whose attributes mark it read-only when the mode writes, with
// EACCES before opening. A path that does not exist falls through to open(), which creates it or
// fails.
FILE *open_stream(WStringView path, const std::string &mode, int *err) {
    Mode m;
    if (path.empty() || !parse_mode(mode, &m)) {
        *err = EINVAL;
        return nullptr;
    }
    std::string host = pal::host_path(path);
    if (host.empty()) {
        *err = errno_from_win32(GetLastError());
        return nullptr;
    }
    struct stat st;
    bool writes = (m.oflags & O_ACCMODE) != O_RDONLY;
    if (::stat(host.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) || (writes && pal::files::is_readonly(st))) {
            *err = EACCES;
            return nullptr;
        }
    }
    int fd = ::open(host.c_str(), m.oflags, 0666);
    if (fd < 0) {
        *err = errno;
        // Both errno (through err) and the thread's last Win32 error are set for an open failure.
        SetLastError(pal::win32_error_from_errno(errno, host));
        return nullptr;
    }
    FILE *f = nullptr;
    if (!m.text) {
        f = ::fdopen(fd, m.stdio);
    } else {
        auto *t = new TextFile{fd, {}, 0};
        cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
        f = ::fopencookie(t, m.stdio, io);
        // If fopencookie fails, the cookie is freed here and the descriptor is closed below.
        if (!f) delete t;
    }
    if (!f) {
        *err = errno ? errno : ENOMEM;
        ::close(fd);
        return nullptr;
    }
    return f;
}

std::string narrow(const WCHAR *s) { return pal::utf16_to_utf8(pal::wview(s)); }

}  // namespace

// The share-mode argument is accepted and ignored.
PALAPI FILE *_wfsopen(const WCHAR *filename, const WCHAR *mode, int) {
    if (!filename || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    int err = 0;
    FILE *f = open_stream(pal::wview(filename), narrow(mode), &err);
    if (!f) errno = err;
    return f;
}

PALAPI FILE *_wfopen(const WCHAR *filename, const WCHAR *mode) { return _wfsopen(filename, mode, _SH_DENYNO); }

PALAPI FILE *_fsopen(const char *filename, const char *mode, int) {
    if (!filename || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    int err = 0;
    // The narrow path is read as UTF-8 and converted to UTF-16 for path mapping.
    FILE *f = open_stream(pal::utf8_to_utf16(filename), mode, &err);
    if (!f) errno = err;
    return f;
}

// On failure the error is both returned and stored in errno, and *pFile stays null.
PALAPI errno_t _wfopen_s(FILE **pFile, const WCHAR *filename, const WCHAR *mode) {
    if (!pFile) return errno = EINVAL;
    *pFile = nullptr;
    if (!filename || !mode) return errno = EINVAL;
    int err = 0;
    *pFile = open_stream(pal::wview(filename), narrow(mode), &err);
    if (!*pFile) return errno = err;
    return 0;
}

PALAPI errno_t fopen_s(FILE **pFile, const char *filename, const char *mode) {
    if (!pFile) return errno = EINVAL;
    *pFile = nullptr;
    if (!filename || !mode) return errno = EINVAL;
    int err = 0;
    *pFile = open_stream(pal::utf8_to_utf16(filename), mode, &err);
    if (!*pFile) return errno = err;
    return 0;
}

PALAPI int _waccess(const WCHAR *path, int mode) {
    // Only the write (2) and read (4) bits are allowed, and mode 0 tests existence. For example,
    // mode 1 gives EINVAL, and mode 2 on a read-only file gives EACCES.
    if (!path || (mode & ~6)) {
        errno = EINVAL;
        return -1;
    }
    DWORD a = GetFileAttributesW(path);
    if (a == INVALID_FILE_ATTRIBUTES) {
        errno = errno_from_win32(GetLastError());
        return -1;
    }
    // A directory with the read-only attribute still passes a write check.
    if ((mode & 2) && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

PALAPI int _access(const char *path, int mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    WString w = pal::utf8_to_utf16(path);
    return _waccess(w.c_str(), mode);
}

namespace {
// Converts a Win32 BOOL result into the CRT convention of 0 on success, or -1 with errno mapped
// from the last error.
int crt_result(BOOL ok) {
    if (ok) return 0;
    errno = errno_from_win32(GetLastError());
    return -1;
}
}  // namespace

PALAPI int _wremove(const WCHAR *path) {
    if (!path) return errno = EINVAL, -1;
    return crt_result(DeleteFileW(path));
}
PALAPI int _wunlink(const WCHAR *path) { return _wremove(path); }

PALAPI int _wrename(const WCHAR *oldname, const WCHAR *newname) {
    if (!oldname || !newname) return errno = EINVAL, -1;
    return crt_result(MoveFileExW(oldname, newname, MOVEFILE_COPY_ALLOWED));
}

PALAPI int _wmkdir(const WCHAR *dirname) {
    if (!dirname) return errno = EINVAL, -1;
    if (CreateDirectoryW(dirname, nullptr)) return 0;
    // Only an existing directory maps to EEXIST. Every other failure goes through
    // errno_from_win32.
    errno = GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : errno_from_win32(GetLastError());
    return -1;
}

PALAPI int _wrmdir(const WCHAR *dirname) {
    if (!dirname) return errno = EINVAL, -1;
    return crt_result(RemoveDirectoryW(dirname));
}
