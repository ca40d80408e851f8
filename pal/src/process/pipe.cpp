// Anonymous pipes (CreatePipe): a host pipe whose two ends are pal handles, so that either can become a child's
// standard handle.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "internal/io.h"
#include "internal/object.h"
#include "pal/process.h"

namespace {

// Each end of a host pipe is its own object owning one descriptor, and reader_ decides whether
// read or write is allowed on it.
class PipeEnd final : public pal::IoObject {
public:
    PipeEnd(int fd, bool reader) : fd_(fd), reader_(reader) {}
    // Destroying an end closes its descriptor; once every write end is closed, a reader gets end
    // of file, which read reports as a broken pipe.
    ~PipeEnd() override { ::close(fd_); }
    const char *type_name() const override { return "Pipe"; }
    int fd() const override { return fd_; }
    DWORD file_type() const override { return FILE_TYPE_PIPE; }

    BOOL read(void *buf, DWORD n, DWORD *done, LPOVERLAPPED ov) override {
        *done = 0;
        if (!reader_) return fail(ERROR_ACCESS_DENIED);
        if (n == 0) return TRUE;
        ssize_t r;
        // A read interrupted by a signal is retried. A short count is returned as it is, so a
        // caller can get fewer than n bytes.
        while ((r = ::read(fd_, buf, n)) < 0 && errno == EINTR) {
        }
        if (r < 0) return fail(pal::win32_error_from_errno(errno));
        if (r == 0) return fail(ERROR_BROKEN_PIPE);  // every write end is closed
        *done = (DWORD)r;
        complete(ov, *done);
        return TRUE;
    }

    BOOL write(const void *buf, DWORD n, DWORD *done, LPOVERLAPPED ov) override {
        *done = 0;
        if (reader_) return fail(ERROR_ACCESS_DENIED);
        // A write to a pipe nobody reads fails; the host's SIGPIPE must not end this process.
        sigset_t pipe_set, old, pending;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        // A SIGPIPE that was already pending before this write is left in place, so only the one
        // this write raises is taken away below.
        sigpending(&pending);
        bool was_pending = sigismember(&pending, SIGPIPE);
        // With SIGPIPE blocked for this thread, writing to a pipe that has no reader fails with
        // EPIPE instead of the signal's default action.
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
        int err = 0;
        const char *p = static_cast<const char *>(buf);
        // Partial writes continue until all n bytes are out. On an error, *done keeps the count
        // already written even though FALSE is returned.
        while (*done < n) {
            ssize_t w = ::write(fd_, p + *done, n - *done);
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            *done += (DWORD)w;
        }
        if (err == EPIPE && !was_pending) {
            struct timespec zero = {0, 0};
            // A zero timeout takes away the SIGPIPE this write left pending, so it is not
            // delivered when the old mask is restored.
            while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (err) return fail(err == EPIPE ? ERROR_NO_DATA : pal::win32_error_from_errno(err));
        complete(ov, *done);
        return TRUE;
    }

private:
    static BOOL fail(DWORD e) {
        SetLastError(e);
        return FALSE;
    }
    // Anonymous pipes are synchronous: an OVERLAPPED given anyway only reports the transfer.
    static void complete(LPOVERLAPPED ov, DWORD done) {
        if (!ov) return;
        ov->Internal = 0;
        ov->InternalHigh = done;
    }

    int fd_;
    bool reader_;
};

}  // namespace

PALAPI BOOL CreatePipe(PHANDLE read_end, PHANDLE write_end, LPSECURITY_ATTRIBUTES sa, DWORD size) {
    // Both out pointers are needed; on this failure neither is written.
    if (!read_end || !write_end) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    // Both descriptors are close-on-exec, so inheritance is decided by the handle flag set below
    // and not by the descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (size > 65536) ::fcntl(fds[1], F_SETPIPE_SZ, (int)size);  // a hint; the host may cap it
    *read_end = pal::handle_insert(new PipeEnd(fds[0], true));
    *write_end = pal::handle_insert(new PipeEnd(fds[1], false));
    // Both handles become inheritable only when the attributes ask for it; a null sa leaves both
    // of them private.
    if (sa && sa->bInheritHandle) {
        pal::set_handle_flags(*read_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        pal::set_handle_flags(*write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
