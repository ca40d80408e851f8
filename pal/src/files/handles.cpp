// File handles: CreateFile and the I/O calls that dispatch on pal::IoObject.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "internal/files_internal.h"
#include "internal/io.h"
#include "wide_string.h"

namespace pal {

namespace {

// Maps a name prefix to the function that opens names under it.
struct DeviceRoute {
    WString prefix;
    DeviceOpenFn fn;
};
// The mutex and the list are allocated once and never destroyed, so registration and lookup keep
// working during program exit.
std::mutex &devices_mu() {
    static auto *m = new std::mutex();
    return *m;
}
std::vector<DeviceRoute> &devices() {
    static auto *v = new std::vector<DeviceRoute>();
    return *v;
}

// A file, directory, link or character device behind a host descriptor. The access bits fixed at
// open decide which I/O calls succeed; the descriptor is closed when the object is destroyed.
class FileObject : public IoObject {
public:
    FileObject(int fd, std::string host, bool can_read, bool can_write, bool append_only, bool dir, bool del)
        : fd_(fd), host_(std::move(host)), read_(can_read), write_(can_write), append_(append_only), dir_(dir),
          delete_on_close_(del) {}
    // The name is removed before close because remove_name compares it against the still-open
    // descriptor.
    ~FileObject() override {
        if (delete_on_close_) remove_name();
        ::close(fd_);
    }
    const char *type_name() const override { return "File"; }
    int fd() const override { return fd_; }
    // Only the null device sets fd_is_char_, so every other handle reports a disk file.
    DWORD file_type() const override { return fd_is_char_ ? FILE_TYPE_CHAR : FILE_TYPE_DISK; }
    bool can_write() const { return write_; }
    bool can_delete() const { return delete_; }
    void set_char_device() { fd_is_char_ = true; }
    // A handle on a link itself (opened with O_PATH): it carries the link's own attributes.
    void set_link(DWORD attributes) { link_attributes_ = attributes; }
    // Zero for every handle that is not on a link; nonzero values replace the fstat-based
    // attributes in GetFileInformationByHandle.
    DWORD link_attributes() const { return link_attributes_; }
    void set_can_delete(bool can) { delete_ = can; }
    void set_delete_on_close(bool del) { delete_on_close_ = del; }

    BOOL read(void *buf, DWORD n, DWORD *done, LPOVERLAPPED ov) override {
        *done = 0;
        if (dir_) return fail(ERROR_INVALID_FUNCTION);
        if (!read_) return fail(ERROR_ACCESS_DENIED);
        // A link handle returns zero bytes. With an OVERLAPPED and a nonzero count it reports end
        // of file, as a read past the end does.
        if (link_attributes_) {  // a link holds no data
            if (!ov) return TRUE;
            ov->Internal = 0;
            ov->InternalHigh = 0;
            return n > 0 ? fail(ERROR_HANDLE_EOF) : TRUE;
        }
        // With an OVERLAPPED the read starts at its offset through pread; without one it uses the
        // descriptor's own position.
        off_t off = ov ? offset_of(ov) : -1;
        char *p = static_cast<char *>(buf);
        // Short reads are continued until n bytes arrive or read returns 0, so a partial count is
        // reported only at end of file.
        while (*done < n) {
            ssize_t r = off >= 0 ? ::pread(fd_, p + *done, n - *done, off + *done) : ::read(fd_, p + *done, n - *done);
            if (r < 0) {
                // Calls interrupted by signals are retried instead of failing.
                if (errno == EINTR) continue;
                return fail(win32_error_from_errno(errno));
            }
            if (r == 0) break;
            *done += (DWORD)r;
        }
        if (ov) {
            ::lseek(fd_, off + *done, SEEK_SET);  // a synchronous handle's pointer follows the transfer
            ov->Internal = 0;
            ov->InternalHigh = *done;
            // End of file is an error only with an OVERLAPPED; a plain read at the end succeeds
            // with zero bytes.
            if (*done == 0 && n > 0) return fail(ERROR_HANDLE_EOF);
        }
        return TRUE;
    }

    BOOL write(const void *buf, DWORD n, DWORD *done, LPOVERLAPPED ov) override {
        *done = 0;
        if (dir_) return fail(ERROR_INVALID_FUNCTION);
        if (!write_) return fail(ERROR_ACCESS_DENIED);
        // An append-only handle ignores the OVERLAPPED offset and writes through its O_APPEND
        // descriptor, so data always lands at the end.
        off_t off = (ov && !append_) ? offset_of(ov) : -1;
        const char *p = static_cast<const char *>(buf);
        // Short writes are continued until all n bytes are written or an error occurs.
        while (*done < n) {
            ssize_t r = off >= 0 ? ::pwrite(fd_, p + *done, n - *done, off + *done) : ::write(fd_, p + *done, n - *done);
            if (r < 0) {
                if (errno == EINTR) continue;
                return fail(win32_error_from_errno(errno));
            }
            *done += (DWORD)r;
        }
        // Only positioned writes move the pointer by hand; plain write already advanced it.
        if (off >= 0) ::lseek(fd_, off + *done, SEEK_SET);
        if (ov) {
            ov->Internal = 0;
            ov->InternalHigh = *done;
        }
        return TRUE;
    }

    BOOL flush() override {
        if (!write_) return fail(ERROR_ACCESS_DENIED);
        // fsync is skipped for the character device, so flushing the null device succeeds.
        if (!fd_is_char_ && ::fsync(fd_) != 0) return fail(win32_error_from_errno(errno));
        return TRUE;
    }

private:
    static BOOL fail(DWORD e) {
        SetLastError(e);
        return FALSE;
    }
    // Example: OffsetHigh 1 and Offset 0x10 give 0x100000010.
    static off_t offset_of(LPOVERLAPPED ov) { return (off_t)(((ULONGLONG)ov->OffsetHigh << 32) | ov->Offset); }

    // The host has no deletion by descriptor: the name goes only while it still names what this handle is open on,
    // so a file or link put in its place meanwhile stays.
    void remove_name() const {
        struct stat mine, named;
        if (::fstat(fd_, &mine) != 0 || ::lstat(host_.c_str(), &named) != 0) return;
        // Device and inode must both match; otherwise another file now holds the name and it is
        // left in place.
        if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) return;
        S_ISDIR(named.st_mode) ? ::rmdir(host_.c_str()) : ::unlink(host_.c_str());
    }

    int fd_;
    std::string host_;
    bool read_, write_, append_, dir_, delete_on_close_;
    // Set from the access rights after construction; SetFileInformationByHandle checks it.
    bool delete_ = false;
    bool fd_is_char_ = false;
    DWORD link_attributes_ = 0;
};

HANDLE fail_handle(DWORD e) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
}

// The null device is always opened read-write and marked as a character device.
HANDLE open_null_device(DWORD access) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail_handle(win32_error_from_errno(errno));
    auto *f = new FileObject(fd, "/dev/null", true, true, false, false, false);
    f->set_char_device();
    SetLastError(ERROR_SUCCESS);
    return handle_insert(f);
}

}  // namespace

// Routes are appended in order; create_file takes the last registered prefix that matches.
void register_device_open(WStringView prefix, DeviceOpenFn fn) {
    std::lock_guard<std::mutex> g(devices_mu());
    devices().push_back({WString(prefix), fn});
}

}  // namespace pal

using pal::FileObject;
using pal::fail_handle;

namespace {

HANDLE create_file(LPCWSTR lpFileName, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags) {
    if (!lpFileName) return fail_handle(ERROR_INVALID_PARAMETER);
    WString name(pal::wview(lpFileName));
    for (auto &c : name)
        if (c == u'/') c = u'\\';
    {
        pal::DeviceOpenFn fn = nullptr;
        {
            std::lock_guard<std::mutex> g(pal::devices_mu());
            for (auto &d : pal::devices())
                if (pal::files::starts_with_nocase(name, d.prefix)) fn = d.fn;
        }
        // The device opener receives the name exactly as the caller gave it, before slashes were
        // converted.
        if (fn) return fn(lpFileName, access, share, sa, disposition, flags);
    }
    if (pal::files::equal_nocase(name, u"NUL") || pal::files::equal_nocase(name, u"\\\\.\\NUL"))
        return pal::open_null_device(access);
    // Rejects dispositions outside CREATE_NEW..TRUNCATE_EXISTING; it runs after the device and NUL
    // checks, so those ignore it.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return fail_handle(ERROR_INVALID_PARAMETER);

    std::string host = pal::host_path(name);
    if (host.empty()) return INVALID_HANDLE_VALUE;

    // GENERIC_ALL and MAXIMUM_ALLOWED count as both reading and writing.
    const DWORD kRead = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | MAXIMUM_ALLOWED;
    const DWORD kWriteData = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | MAXIMUM_ALLOWED;
    bool want_read = access & kRead;
    bool want_write = access & (kWriteData | FILE_APPEND_DATA);
    // Example: FILE_APPEND_DATA alone gives a writable O_APPEND handle; adding FILE_WRITE_DATA
    // makes it an ordinary writer.
    bool append_only = (access & FILE_APPEND_DATA) && !(access & kWriteData);
    bool truncating = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // Truncating an existing file needs write-data access; append access alone is not enough.
    if (disposition == TRUNCATE_EXISTING && !(access & (kWriteData))) return fail_handle(ERROR_INVALID_PARAMETER);
    // The low 16 bits of flags are the requested file attributes.
    DWORD attrs = flags & 0xFFFFu;
    // With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself, and nothing opened by name follows one: a link that
    // takes the name between the look and the open makes the open fail (ELOOP) and the look is taken again.
    const bool link_itself = flags & FILE_FLAG_OPEN_REPARSE_POINT;
    const int nofollow = link_itself ? O_NOFOLLOW : 0;
    const bool can_delete = access & (DELETE | GENERIC_ALL | MAXIMUM_ALLOWED);
    auto insert = [&](FileObject *f) {
        f->set_can_delete(can_delete);
        return pal::handle_insert(f);
    };

    // Each pass looks at the name again and opens according to what it finds. A race detected by
    // an open error or a type change starts a new pass. After 16 passes the call fails with
    // ERROR_SHARING_VIOLATION.
    for (int attempt = 0; attempt < 16; ++attempt) {
        bool creates = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
        struct stat st;
        // Without FILE_FLAG_OPEN_REPARSE_POINT, stat follows links, so a link reaches the branches
        // below as its target.
        bool exists = (link_itself ? ::lstat(host.c_str(), &st) : ::stat(host.c_str(), &st)) == 0;
        if (!exists && errno != ENOENT) return fail_handle(pal::win32_error_from_errno(errno, host));
        // A missing name with a trailing separator cannot be created as a file.
        if (!exists && !host.empty() && host.back() == '/') return fail_handle(ERROR_INVALID_NAME);
        if (!exists) {
            if (!creates) return fail_handle(pal::win32_error_from_errno(ENOENT, host));
            // O_EXCL keeps this branch from opening a file that appeared after the look; EEXIST
            // below sends the call to the existing-file branch.
            int oflags = O_CLOEXEC | O_CREAT | O_EXCL | (want_read ? O_RDWR : O_WRONLY);
            if (append_only) oflags |= O_APPEND;
            int fd = ::open(host.c_str(), oflags, 0666);
            if (fd < 0) {
                if (errno == EEXIST) continue;  // appeared meanwhile: take the existing-file road
                return fail_handle(pal::win32_error_from_errno(errno, host));
            }
            // The archive bit is always stored; the side store is written only when other
            // attributes were asked for.
            DWORD stored = FILE_ATTRIBUTE_ARCHIVE | (attrs & ~FILE_ATTRIBUTE_NORMAL);
            if (stored != FILE_ATTRIBUTE_ARCHIVE) pal::files::store_attributes(host, stored);
            // fchmod runs after the open, so this descriptor keeps its write access even though
            // the file becomes read-only.
            if (attrs & FILE_ATTRIBUTE_READONLY) ::fchmod(fd, 0444);
            SetLastError(ERROR_SUCCESS);
            return insert(new FileObject(fd, host, want_read, want_write, append_only, false,
                                         flags & FILE_FLAG_DELETE_ON_CLOSE));
        }
        if (disposition == CREATE_NEW) return fail_handle(ERROR_FILE_EXISTS);
        // Reached only when opening the link itself, since only lstat reports a link.
        if (S_ISLNK(st.st_mode)) {
            // The link itself: no data to truncate; one to a directory opens like a directory.
            const DWORD link = pal::files::link_attributes(host);
            if (truncating) return fail_handle(ERROR_ACCESS_DENIED);
            if ((link & FILE_ATTRIBUTE_DIRECTORY) && !(flags & FILE_FLAG_BACKUP_SEMANTICS))
                return fail_handle(ERROR_ACCESS_DENIED);
            // O_PATH opens the link without reading or following it; the handle is never writable.
            int fd = ::open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // removed meanwhile
                return fail_handle(pal::win32_error_from_errno(errno, host));
            }
            struct stat opened;
            // The fstat check confirms that the descriptor is still on a link, not on something
            // that replaced it after the look.
            if (::fstat(fd, &opened) != 0 || !S_ISLNK(opened.st_mode)) {
                ::close(fd);
                continue;  // replaced meanwhile
            }
            auto *f = new FileObject(fd, host, want_read, false, false, false, flags & FILE_FLAG_DELETE_ON_CLOSE);
            f->set_link(link);
            SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return insert(f);
        }
        if (S_ISDIR(st.st_mode)) {
            // Directories need FILE_FLAG_BACKUP_SEMANTICS and cannot be truncated; their handles
            // can neither read nor write.
            if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || truncating) return fail_handle(ERROR_ACCESS_DENIED);
            int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
            if (fd < 0) {
                if (errno == ELOOP && link_itself) continue;
                return fail_handle(pal::win32_error_from_errno(errno, host));
            }
            SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return insert(new FileObject(fd, host, false, false, false, true, flags & FILE_FLAG_DELETE_ON_CLOSE));
        }
        DWORD have = pal::files::attributes_of(host, st);
        bool readonly = have & FILE_ATTRIBUTE_READONLY;
        // MAXIMUM_ALLOWED on a read-only file gives what is allowed: reading.
        if (readonly && (access & MAXIMUM_ALLOWED) && !(access & (kWriteData & ~MAXIMUM_ALLOWED))) want_write = false;
        if (readonly && (want_write || truncating)) return fail_handle(ERROR_ACCESS_DENIED);
        // Overwriting a hidden or system file requires the caller to ask for the same bits.
        // Example: a hidden file opened with FILE_ATTRIBUTE_NORMAL is refused, and with
        // FILE_ATTRIBUTE_HIDDEN it is allowed.
        if (disposition == CREATE_ALWAYS && (have & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) & ~attrs)
            return fail_handle(ERROR_ACCESS_DENIED);
        int oflags = O_CLOEXEC | nofollow | (want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY);
        if (append_only) oflags |= O_APPEND;
        int fd = ::open(host.c_str(), oflags);
        if (fd < 0) {
            if (errno == ENOENT && creates) continue;  // removed meanwhile
            if (errno == ELOOP && link_itself) continue;  // became a link meanwhile
            return fail_handle(pal::win32_error_from_errno(errno, host));
        }
        if (truncating) {
            // A handle without write access truncates by path instead of by descriptor, as
            // CREATE_ALWAYS allows.
            int r = want_write ? ::ftruncate(fd, 0) : ::truncate(host.c_str(), 0);
            if (r != 0) {
                int e = errno;
                ::close(fd);
                return fail_handle(pal::win32_error_from_errno(e, host));
            }
        }
        if (disposition == CREATE_ALWAYS) {
            // CREATE_ALWAYS replaces the stored attributes rather than merging them.
            pal::files::store_attributes(host, FILE_ATTRIBUTE_ARCHIVE | (attrs & ~FILE_ATTRIBUTE_NORMAL));
            if (attrs & FILE_ATTRIBUTE_READONLY) ::fchmod(fd, 0444);
        }
        // ERROR_ALREADY_EXISTS on success tells the caller that the file was there before.
        SetLastError((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return insert(new FileObject(fd, host, want_read, want_write, append_only, false,
                                     flags & FILE_FLAG_DELETE_ON_CLOSE));
    }
    return fail_handle(ERROR_SHARING_VIOLATION);
}

}  // namespace

PALAPI HANDLE CreateFileW(LPCWSTR lpFileName, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                          DWORD disposition, DWORD flags, HANDLE) {
    HANDLE h = create_file(lpFileName, access, share, sa, disposition, flags);
    // Inheritance is set after creation, and the creation's last error is put back afterwards.
    if (h != INVALID_HANDLE_VALUE && sa && sa->bInheritHandle) {
        DWORD e = GetLastError();  // ERROR_ALREADY_EXISTS stays
        pal::set_handle_flags(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetLastError(e);
    }
    return h;
}

PALAPI HANDLE CreateFileA(LPCSTR lpFileName, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                          DWORD flags, HANDLE tmpl) {
    if (!lpFileName) return fail_handle(ERROR_INVALID_PARAMETER);
    WString w = pal::wide_text(lpFileName);
    return CreateFileW(w.c_str(), access, share, sa, disposition, flags, tmpl);
}

namespace {

// ReadFile and WriteFile: the count is zeroed first and reported whatever the outcome; a null buffer with a nonzero
// count is ERROR_NOACCESS.
template <class Buf>
BOOL transfer(HANDLE h, Buf buf, DWORD n, LPDWORD done_out, LPOVERLAPPED ov,
              BOOL (pal::IoObject::*op)(Buf, DWORD, DWORD *, LPOVERLAPPED)) {
    if (done_out) *done_out = 0;
    // Any I/O object is accepted; the operation dispatches through the member pointer to the
    // object's own read or write.
    auto io = pal::handle_get<pal::IoObject>(h);
    if (!io) return FALSE;
    if (!buf && n) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    DWORD done = 0;
    BOOL ok = (io.get()->*op)(buf, n, &done, ov);
    if (done_out) *done_out = done;
    return ok;
}

}  // namespace

PALAPI BOOL ReadFile(HANDLE hFile, LPVOID buf, DWORD n, LPDWORD read, LPOVERLAPPED ov) {
    return transfer<void *>(hFile, buf, n, read, ov, &pal::IoObject::read);
}

PALAPI BOOL WriteFile(HANDLE hFile, LPCVOID buf, DWORD n, LPDWORD written, LPOVERLAPPED ov) {
    return transfer<const void *>(hFile, buf, n, written, ov, &pal::IoObject::write);
}

PALAPI BOOL FlushFileBuffers(HANDLE hFile) {
    auto io = pal::handle_get<pal::IoObject>(hFile);
    if (!io) return FALSE;
    return io->flush();
}

PALAPI DWORD GetFileType(HANDLE hFile) {
    auto io = pal::handle_get<pal::IoObject>(hFile);
    if (!io) return FILE_TYPE_UNKNOWN;
    // The last error is cleared, so a caller can tell a real FILE_TYPE_UNKNOWN result from a
    // failed handle lookup.
    SetLastError(ERROR_SUCCESS);
    return io->file_type();
}

namespace {

// Moves the file pointer; false with the last error set.
bool seek(HANDLE h, LONGLONG dist, DWORD method, LONGLONG *newpos) {
    // Only file handles can seek; other handle types fail in handle_get.
    auto f = pal::handle_get<FileObject>(h);
    if (!f) return false;
    LONGLONG base = 0;
    switch (method) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = ::lseek(f->fd(), 0, SEEK_CUR); break;
    case FILE_END: {
        struct stat st;
        if (::fstat(f->fd(), &st) != 0) {
            SetLastError(pal::win32_error_from_errno(errno));
            return false;
        }
        base = st.st_size;
        break;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
    }
    LONGLONG target = base + dist;
    // A target before the start fails and leaves the pointer where it was. Example: FILE_CURRENT
    // at 5 with distance -10 gives ERROR_NEGATIVE_SEEK.
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    if (::lseek(f->fd(), target, SEEK_SET) < 0) {
        SetLastError(pal::win32_error_from_errno(errno));
        return false;
    }
    *newpos = target;
    return true;
}

}  // namespace

PALAPI DWORD SetFilePointer(HANDLE hFile, LONG lo, PLONG hi, DWORD method) {
    // With hi, the distance is the 64-bit value hi:lo; without it, lo is sign-extended. Example:
    // lo -10 and no hi gives -10, while lo 0xFFFFFFF6 with hi 0 gives 4294967286.
    LONGLONG dist = hi ? (LONGLONG)(((ULONGLONG)(DWORD)*hi << 32) | (DWORD)lo) : (LONGLONG)lo;
    LONGLONG pos = 0;
    if (!seek(hFile, dist, method, &pos)) return INVALID_SET_FILE_POINTER;
    if (hi) *hi = (LONG)(pos >> 32);
    // Success clears the last error, because a low part of 0xFFFFFFFF also equals
    // INVALID_SET_FILE_POINTER.
    SetLastError(ERROR_SUCCESS);
    return (DWORD)pos;
}

PALAPI BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER dist, PLARGE_INTEGER newpos, DWORD method) {
    LONGLONG pos = 0;
    if (!seek(hFile, dist.QuadPart, method, &pos)) return FALSE;
    if (newpos) newpos->QuadPart = pos;
    return TRUE;
}

namespace {

// The file behind a handle, with what fstat says of it; null with the last error set.
pal::Ref<FileObject> stat_file(HANDLE h, struct stat *st) {
    auto f = pal::handle_get<FileObject>(h);
    // A lookup failure keeps handle_get's error; only a failed fstat sets a new one.
    if (f && ::fstat(f->fd(), st) != 0) {
        SetLastError(pal::win32_error_from_errno(errno));
        return pal::Ref<FileObject>();
    }
    return f;
}

}  // namespace

PALAPI BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER size) {
    struct stat st;
    if (!stat_file(hFile, &st)) return FALSE;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size->QuadPart = (LONGLONG)pal::files::size_of(st);
    return TRUE;
}

PALAPI DWORD GetFileSize(HANDLE hFile, LPDWORD high) {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(hFile, &li)) return INVALID_FILE_SIZE;
    if (high) *high = (DWORD)(li.QuadPart >> 32);
    // INVALID_FILE_SIZE is also a valid low part, so the last error is cleared on success to tell
    // the two apart.
    SetLastError(ERROR_SUCCESS);
    return (DWORD)li.QuadPart;
}

PALAPI BOOL GetFileTime(HANDLE hFile, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
    struct stat st;
    auto f = stat_file(hFile, &st);
    if (!f) return FALSE;
    if (creation) *creation = pal::files::creation_time_of_fd(f->fd(), st);
    if (access) *access = pal::files::filetime_from(st.st_atim);
    if (write) *write = pal::files::filetime_from(st.st_mtim);
    return TRUE;
}

PALAPI BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION info) {
    struct stat st;
    auto f = stat_file(hFile, &st);
    if (!f) return FALSE;
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A handle on a link reports the link's own attributes, which were stored at open.
    info->dwFileAttributes = f->link_attributes() ? f->link_attributes() : pal::files::attributes_of_fd(f->fd(), st);
    info->ftCreationTime = pal::files::creation_time_of_fd(f->fd(), st);
    info->ftLastAccessTime = pal::files::filetime_from(st.st_atim);
    info->ftLastWriteTime = pal::files::filetime_from(st.st_mtim);
    // The volume serial is st_dev cut to 32 bits, and the file index is the inode split into high
    // and low halves.
    info->dwVolumeSerialNumber = (DWORD)st.st_dev;
    const ULONGLONG size = pal::files::size_of(st);
    info->nFileSizeHigh = (DWORD)(size >> 32);
    info->nFileSizeLow = (DWORD)size;
    info->nNumberOfLinks = (DWORD)st.st_nlink;
    info->nFileIndexHigh = (DWORD)((ULONGLONG)st.st_ino >> 32);
    info->nFileIndexLow = (DWORD)st.st_ino;
    return TRUE;
}

PALAPI BOOL SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info, DWORD size) {
    auto f = pal::handle_get<FileObject>(hFile);
    if (!f) return FALSE;
    // Only FileDispositionInfo is supported.
    if (cls != FileDispositionInfo || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (size < sizeof(FILE_DISPOSITION_INFO)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    const bool del = static_cast<FILE_DISPOSITION_INFO *>(info)->DeleteFile;
    struct stat st;
    // Marking a read-only file for deletion is refused, but clearing the mark is always allowed
    // when the handle has delete access.
    if (!f->can_delete() || (del && ::fstat(f->fd(), &st) == 0 && pal::files::is_readonly(st))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The mark takes effect only when the object is destroyed, through remove_name.
    f->set_delete_on_close(del);
    return TRUE;
}

PALAPI BOOL SetEndOfFile(HANDLE hFile) {
    auto f = pal::handle_get<FileObject>(hFile);
    if (!f) return FALSE;
    if (!f->can_write()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The file is cut or extended to the current pointer. Example: pointer 10 in a 100-byte file
    // leaves 10 bytes, and pointer 200 extends the file to 200 bytes.
    off_t pos = ::lseek(f->fd(), 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(f->fd(), pos) != 0) {
        SetLastError(pal::win32_error_from_errno(errno));
        return FALSE;
    }
    return TRUE;
}
