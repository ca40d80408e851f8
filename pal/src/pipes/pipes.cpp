// Named pipes on Unix domain sockets.
//
// A pipe is a directory $PAL_ROOT/pipes/<folded name>/ holding "meta" (type, access, instance limit, default
// time-out of the first instance), "sddl", a "lock" file that orders instance creation across processes, one
// listening SOCK_SEQPACKET socket per server instance ("<pid>-<seq>.sock") and, while the instance is not
// available to clients, a claim file next to it ("<pid>-<seq>.busy"): made with O_EXCL by the client that takes
// the instance, kept by the server through DisconnectNamedPipe, removed when ConnectNamedPipe listens again or
// the instance closes. Sockets of dead processes are stale and removed by whoever finds them.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/io.h"
#include "internal/paths.h"
#include "internal/time.h"
#include "internal/utf.h"
#include "pal/pipes.h"
#include "pal/security.h"
#include "pal/sync.h"
#include "wide_string.h"

namespace pal::pipes {
namespace {

constexpr DWORD kDefaultWaitMs = 50;
constexpr int kFlushBoundMs = 10000;
constexpr int kOpenRounds = 16;  // looks at a pipe's instances by one CreateFile, at most

BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}
HANDLE fail_handle(DWORD e) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
}

// ---- names and places ----

// "\\.\pipe\NAME" -> folded NAME; false when the path is not a local pipe name.
bool pipe_name(WStringView path, std::string *folded) {
    static const char16_t prefix[] = u"\\\\.\\pipe\\";
    const size_t n = sizeof prefix / sizeof prefix[0] - 1;
    if (path.size() <= n) return false;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = path[i] == u'/' ? u'\\' : path[i];
        char16_t p = prefix[i];
        if ((c >= u'A' && c <= u'Z' ? c + 32 : c) != p) return false;
    }
    WString name(path.substr(n));
    for (auto &c : name)
        if (c >= u'A' && c <= u'Z') c = c + 32;
    *folded = utf16_to_utf8(name);
    return true;
}

// A file name for the folded pipe name: readable when short, hashed otherwise.
std::string dir_name(const std::string &folded) {
    std::string out;
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : folded) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() <= 64 && out != "." && out != "..") return out;
    char buf[24];
    snprintf(buf, sizeof buf, "#%016llx", static_cast<unsigned long long>(pal::name_hash(folded)));
    return out.substr(0, 40) + buf;
}

std::string pipes_root() {
    std::string root = machine_root();
    return root.empty() ? root : root + "/pipes";
}

std::string pipe_dir(const std::string &folded) {
    std::string root = pipes_root();
    return root.empty() ? root : root + "/" + dir_name(folded);
}

// Binds or connects s to dir/file; long paths go through the directory's descriptor.
int sock_at(int s, const std::string &dir, const std::string &file, bool do_bind) {
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::string full = dir + "/" + file;
    int dfd = -1;
    if (full.size() >= sizeof a.sun_path) {
        dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return -1;
        full = "/proc/self/fd/" + std::to_string(dfd) + "/" + file;
    }
    memcpy(a.sun_path, full.c_str(), full.size() + 1);
    int r = do_bind ? ::bind(s, (struct sockaddr *)&a, sizeof a) : ::connect(s, (struct sockaddr *)&a, sizeof a);
    int e = errno;
    if (dfd >= 0) ::close(dfd);
    errno = e;
    return r;
}

struct Meta {
    DWORD type = PIPE_TYPE_BYTE;
    DWORD access = PIPE_ACCESS_DUPLEX;
    DWORD max_instances = PIPE_UNLIMITED_INSTANCES;
    DWORD timeout = 0;
};

bool read_meta(const std::string &dir, Meta *m) {
    FILE *f = fopen((dir + "/meta").c_str(), "re");
    if (!f) return false;
    unsigned t, a, mx, to;
    bool ok = fscanf(f, "%u %u %u %u", &t, &a, &mx, &to) == 4;
    fclose(f);
    if (ok) *m = Meta{t, a, mx, to};
    return ok;
}

void write_text(const std::string &path, const std::string &text) {
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    ::rename(tmp.c_str(), path.c_str());
}

bool pid_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Marks an instance taken (its "<stem>.busy" file). Exclusive: only when nobody holds it yet, as a client claims one.
bool claim(const std::string &path, bool exclusive = false) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : 0), 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

struct Instance {
    std::string stem;  // "<pid>-<seq>"
    bool busy;
};

// Live instances of the pipe in dir, removing those of dead processes.
std::vector<Instance> list_instances(const std::string &dir) {
    std::vector<Instance> out;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return out;
    std::vector<std::string> names;
    while (struct dirent *e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (auto &n : names) {
        if (n.size() < 6 || n.compare(n.size() - 5, 5, ".sock") != 0) continue;
        std::string stem = n.substr(0, n.size() - 5);
        pid_t pid = (pid_t)atoi(stem.c_str());
        if (!pid_alive(pid)) {
            ::unlink((dir + "/" + n).c_str());
            ::unlink((dir + "/" + stem + ".busy").c_str());
            continue;
        }
        bool busy = ::access((dir + "/" + stem + ".busy").c_str(), F_OK) == 0;
        out.push_back({stem, busy});
    }
    return out;
}

class DirLock {
public:
    explicit DirLock(const std::string &dir) {
        fd_ = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~DirLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Waits until fd has one of events, cancel_fd (may be -1) is signalled, or timeout_ms (-1: no limit).
// 1 ready, 0 cancelled, -1 time-out.
int wait_fd(int fd, short events, int cancel_fd, int timeout_ms) {
    struct pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    for (;;) {
        int r = ::poll(p, cancel_fd >= 0 ? 2 : 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return -1;
        if (cancel_fd >= 0 && (p[1].revents & POLLIN)) return 0;
        return 1;
    }
}

// Reports changes of a pipe's instances (an instance listening again, a new or a closed one) as changes of its
// directory, in whichever process they happen. Without inotify it falls back to looking again after a pause.
class DirWatch {
public:
    explicit DirWatch(const std::string &dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_DELETE | IN_MOVED_TO | IN_DELETE_SELF) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~DirWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    DirWatch(const DirWatch &) = delete;
    DirWatch &operator=(const DirWatch &) = delete;

    // Returns after a change, or after timeout_ms (-1: no limit).
    void wait(int timeout_ms) {
        if (fd_ < 0) {
            int us = timeout_ms < 0 ? delay_us_ : std::min(delay_us_, timeout_ms * 1000);
            ::usleep((useconds_t)us);
            delay_us_ = std::min(delay_us_ * 2, 10000);
            return;
        }
        wait_fd(fd_, POLLIN, -1, timeout_ms);
        char events[4096];
        while (::read(fd_, events, sizeof events) > 0) {}
    }

private:
    int fd_;
    int delay_us_ = 500;
};

// ---- the state of one pipe end, shared with its background operations ----

enum class State { Listening, Connected, Disconnected, Closed };

struct PipeState {
    ~PipeState() {
        if (listen_fd >= 0) ::close(listen_fd);
        if (conn_fd >= 0) ::close(conn_fd);
        for (int fd : retired) ::close(fd);
    }

    std::mutex mu;       // the fields below
    std::mutex read_mu;  // one reader at a time (pending belongs to it)
    std::mutex write_mu;
    bool server = false;
    bool overlapped = false;
    bool can_read = true, can_write = true;
    DWORD type = PIPE_TYPE_BYTE;
    DWORD read_mode = PIPE_READMODE_BYTE;
    DWORD out_size = 0, in_size = 0, max_instances = 0;
    State state = State::Listening;
    int listen_fd = -1;
    int conn_fd = -1;
    std::vector<int> retired;  // closed with the state: a background operation may still hold them
    pid_t peer_pid = 0;
    std::string dir, stem;
    std::vector<char> pending;  // the unread rest of the current message

    int conn() {
        std::lock_guard<std::mutex> g(mu);
        return state == State::Connected ? conn_fd : -1;
    }
    DWORD not_connected_error() {
        std::lock_guard<std::mutex> g(mu);
        if (state == State::Closed) return ERROR_OPERATION_ABORTED;  // the handle was closed under it
        if (!server) return ERROR_PIPE_NOT_CONNECTED;
        if (state == State::Listening) return ERROR_PIPE_LISTENING;
        return ERROR_PIPE_NOT_CONNECTED;
    }
};

// Takes the next message into st.pending without blocking. 0 taken, -1 nothing queued, else a Win32 error
// (ERROR_BROKEN_PIPE when the peer has closed).
long take_message(PipeState &st, int fd) {
    ssize_t len = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (len < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
        return ERROR_BROKEN_PIPE;
    }
    if (len == 0) return ERROR_BROKEN_PIPE;
    st.pending.resize((size_t)len);
    ssize_t r = ::recv(fd, st.pending.data(), (size_t)len, MSG_DONTWAIT);
    if (r < 0) {
        st.pending.clear();
        return errno == EAGAIN ? -1 : ERROR_BROKEN_PIPE;
    }
    st.pending.resize((size_t)r);
    return 0;
}

DWORD give(PipeState &st, char *buf, DWORD n, DWORD *done) {
    DWORD k = std::min<DWORD>(n - *done, (DWORD)st.pending.size());
    memcpy(buf + *done, st.pending.data(), k);
    st.pending.erase(st.pending.begin(), st.pending.begin() + k);
    *done += k;
    return k;
}

// The read. Returns 0 or a Win32 error (ERROR_MORE_DATA with *done bytes in message mode). Without may_wait,
// ERROR_IO_PENDING (nothing taken) when nothing is queued yet.
DWORD do_read(PipeState &st, void *buf, DWORD n, DWORD *done, int cancel_fd, bool may_wait = true) {
    *done = 0;
    if (!st.can_read) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> rl(st.read_mu);
    char *p = static_cast<char *>(buf);
    if (st.pending.empty()) {
        int fd = st.conn();
        if (fd < 0) return st.not_connected_error();
        for (;;) {
            long r = take_message(st, fd);
            if (r == 0) break;
            if (r > 0) return (DWORD)r;
            if (!may_wait) return ERROR_IO_PENDING;
            int w = wait_fd(fd, POLLIN, cancel_fd, -1);
            if (w == 0) return ERROR_OPERATION_ABORTED;
            if (st.conn() != fd) return st.not_connected_error();
        }
    }
    give(st, p, n, done);
    DWORD mode;
    {
        std::lock_guard<std::mutex> g(st.mu);
        mode = st.read_mode;
    }
    if (mode == PIPE_READMODE_MESSAGE) return st.pending.empty() ? 0 : ERROR_MORE_DATA;
    // Byte mode: also what else is already queued, across message boundaries.
    int fd = st.conn();
    while (*done < n && fd >= 0 && take_message(st, fd) == 0) give(st, p, n, done);
    return 0;
}

// The write, going on from the *done bytes already written. Without may_wait, ERROR_IO_PENDING when the pipe
// cannot take the rest now.
DWORD do_write(PipeState &st, const void *buf, DWORD n, DWORD *done, int cancel_fd, bool may_wait = true) {
    if (!st.can_write) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> wl(st.write_mu);
    int fd = st.conn();
    if (fd < 0) {
        DWORD e = st.not_connected_error();
        return e == ERROR_PIPE_NOT_CONNECTED && !st.server ? ERROR_NO_DATA : e;
    }
    if (n == 0) return 0;
    const char *p = static_cast<const char *>(buf);
    // A message goes whole; a byte pipe's write may be cut into pieces.
    const DWORD piece = st.type == PIPE_TYPE_MESSAGE ? n : std::min<DWORD>(n, 65536);
    while (*done < n) {
        DWORD k = std::min(piece, n - *done);
        ssize_t r = ::send(fd, p + *done, k, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            *done += (DWORD)r;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!may_wait) return ERROR_IO_PENDING;
            if (wait_fd(fd, POLLOUT, cancel_fd, -1) == 0) return ERROR_OPERATION_ABORTED;
            continue;
        }
        if (errno == EMSGSIZE) return ERROR_NOT_ENOUGH_MEMORY;
        return ERROR_NO_DATA;  // the reader has gone
    }
    return 0;
}

void set_buffers(int fd, DWORD out_size) {
    int sz = (int)std::max<DWORD>(out_size, 256 * 1024);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
}

pid_t peer_of(int fd) {
    struct ucred cr {};
    socklen_t len = sizeof cr;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 ? cr.pid : 0;
}

// Accepts a client on a server end. 0 connected now, ERROR_PIPE_CONNECTED (already connected before the
// call), ERROR_NO_DATA (that client already left), or another Win32 error.
DWORD do_connect(PipeState &st, int cancel_fd, bool may_wait = true) {
    int lfd;
    {
        std::lock_guard<std::mutex> g(st.mu);
        if (!st.server) return ERROR_INVALID_FUNCTION;
        if (st.state == State::Connected) return ERROR_PIPE_CONNECTED;
        if (st.state == State::Closed) return ERROR_OPERATION_ABORTED;
        // A disconnected instance takes clients again only from here on.
        if (st.state == State::Disconnected) ::unlink((st.dir + "/" + st.stem + ".busy").c_str());
        st.state = State::Listening;
        lfd = st.listen_fd;
    }
    bool waited = false, cancelled = false;
    for (;;) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
            int flags = ::fcntl(c, F_GETFL);
            ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK);
            set_buffers(c, st.out_size);
            std::lock_guard<std::mutex> g(st.mu);
            if (st.state == State::Closed) {
                ::close(c);
                return ERROR_OPERATION_ABORTED;
            }
            st.conn_fd = c;
            st.peer_pid = peer_of(c);
            st.state = State::Connected;
            st.pending.clear();
            if (waited) return 0;
            struct pollfd p{c, POLLIN, 0};
            ::poll(&p, 1, 0);
            char b;
            if ((p.revents & (POLLHUP | POLLIN)) && ::recv(c, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return ERROR_NO_DATA;
            return ERROR_PIPE_CONNECTED;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            std::lock_guard<std::mutex> g(st.mu);
            return st.state == State::Closed ? ERROR_OPERATION_ABORTED : ERROR_BROKEN_PIPE;
        }
        if (cancelled) return ERROR_OPERATION_ABORTED;
        if (!may_wait) return ERROR_IO_PENDING;
        waited = true;
        // A client whose open succeeded before the cancel has connected (its connect completed, as on Windows):
        // it is taken once more rather than cut off with the instance.
        if (wait_fd(lfd, POLLIN, cancel_fd, -1) == 0) cancelled = true;
        std::lock_guard<std::mutex> g(st.mu);
        if (st.state == State::Closed) return ERROR_OPERATION_ABORTED;
    }
}

// ---- overlapped operations ----

struct Op {
    LPOVERLAPPED ov;
    PipeState *owner;
    int cancel_fd;
};
std::mutex &ops_mu() {
    static auto *m = new std::mutex();
    return *m;
}
std::condition_variable &ops_cv() {
    static auto *c = new std::condition_variable();
    return *c;
}
std::multimap<LPOVERLAPPED, std::shared_ptr<Op>> &ops() {
    static auto *m = new std::multimap<LPOVERLAPPED, std::shared_ptr<Op>>();
    return *m;
}

ULONG_PTR load_status(LPOVERLAPPED ov) { return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE); }

NTSTATUS status_of(DWORD err) {
    switch (err) {
    case 0: return STATUS_SUCCESS;
    case ERROR_MORE_DATA: return STATUS_BUFFER_OVERFLOW;
    case ERROR_OPERATION_ABORTED: return STATUS_CANCELLED;
    case ERROR_BROKEN_PIPE: return STATUS_PIPE_BROKEN;
    case ERROR_PIPE_NOT_CONNECTED: return STATUS_PIPE_DISCONNECTED;
    default: return (NTSTATUS)(0xC0070000u | (err & 0xFFFF));  // a Win32 error carried as a status
    }
}
DWORD error_of(NTSTATUS s) {
    switch ((DWORD)s) {
    case (DWORD)STATUS_SUCCESS: return 0;
    case (DWORD)STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case (DWORD)STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case (DWORD)STATUS_PIPE_BROKEN: return ERROR_BROKEN_PIPE;
    case (DWORD)STATUS_PIPE_DISCONNECTED: return ERROR_PIPE_NOT_CONNECTED;
    default: return (DWORD)s & 0xFFFF;
    }
}

// Ends ov's operation: status, bytes and event change in one step under the registry lock, so that whoever
// sees the end under that lock (GetOverlappedResult) also sees the event set, and no late SetEvent can hit the
// caller's next operation on the same event.
void complete(LPOVERLAPPED ov, DWORD err, DWORD done, const std::shared_ptr<Op> &op) {
    {
        std::lock_guard<std::mutex> g(ops_mu());
        if (op) {
            auto range = ops().equal_range(ov);
            for (auto it = range.first; it != range.second; ++it)
                if (it->second == op) {
                    ops().erase(it);
                    break;
                }
        }
        ov->InternalHigh = done;
        __atomic_store_n(&ov->Internal, (ULONG_PTR)(DWORD)status_of(err), __ATOMIC_RELEASE);
        if (ov->hEvent) SetEvent(ov->hEvent);
    }
    ops_cv().notify_all();
}

// The threads that run background operations. A thread that has finished one waits a while for the next, so that a
// new operation does not wait for a thread to start; threads start only when none is free.
class OpThreads {
public:
    // Throws std::system_error when no thread can be started.
    void run(std::function<void()> job) {
        std::unique_lock<std::mutex> lk(mu_);
        jobs_.push_back(std::move(job));
        if (idle_ > 0) {
            --idle_;  // that thread takes it
            cv_.notify_one();
            return;
        }
        try {
            std::thread([this] { work(); }).detach();
        } catch (...) {
            jobs_.pop_back();
            throw;
        }
    }

private:
    static constexpr auto kKeepIdle = std::chrono::seconds(10);

    void work() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            while (jobs_.empty()) {
                if (cv_.wait_for(lk, kKeepIdle) == std::cv_status::timeout && jobs_.empty()) {
                    --idle_;
                    return;
                }
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            job = nullptr;  // the operation's pipe state goes now, not with the next job
            lk.lock();
            ++idle_;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int idle_ = 0;  // waiting threads that no queued job has been given to
};

OpThreads &op_threads() {
    static auto *threads = new OpThreads();
    return *threads;
}

// Runs fn(cancel_fd) -> (error, bytes) in the background for ov. Returns FALSE with ERROR_IO_PENDING.
template <class Fn> BOOL start_overlapped(const std::shared_ptr<PipeState> &st, LPOVERLAPPED ov, Fn fn) {
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    if (ov->hEvent) ResetEvent(ov->hEvent);
    auto op = std::make_shared<Op>(Op{ov, st.get(), efd});
    {
        std::lock_guard<std::mutex> g(ops_mu());
        ov->InternalHigh = 0;
        __atomic_store_n(&ov->Internal, (ULONG_PTR)STATUS_PENDING, __ATOMIC_RELEASE);
        ops().emplace(ov, op);
    }
    try {
        op_threads().run([st, op, fn]() {
            DWORD done = 0;
            DWORD err = fn(*st, op->cancel_fd, &done);
            complete(op->ov, err, done, op);
            ::close(op->cancel_fd);
        });
    } catch (...) {
        complete(ov, ERROR_NOT_ENOUGH_MEMORY, 0, op);
        ::close(efd);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return fail(ERROR_IO_PENDING);
}

// Signals the cancel of ops of owner (all when ov is null); the number found.
int cancel_ops(PipeState *owner, LPOVERLAPPED ov) {
    std::lock_guard<std::mutex> g(ops_mu());
    int n = 0;
    for (auto &[key, op] : ops()) {
        if (op->owner != owner || (ov && key != ov)) continue;
        uint64_t one = 1;
        (void)!::write(op->cancel_fd, &one, sizeof one);
        ++n;
    }
    return n;
}

// Closes the descriptors of a server end's earlier connections once nothing can still be using them: no operation
// of this end runs (the locks of its reads and writes are free and no background operation is registered). An
// instance that is disconnected and connected again, as servers reuse instances, then keeps none per client it
// served. Otherwise they wait for the next time, or for the end's close.
void close_retired(PipeState &st) {
    std::unique_lock<std::mutex> reads(st.read_mu, std::try_to_lock);
    std::unique_lock<std::mutex> writes(st.write_mu, std::try_to_lock);
    if (!reads.owns_lock() || !writes.owns_lock()) return;
    {
        std::lock_guard<std::mutex> g(ops_mu());
        for (const auto &entry : ops())
            if (entry.second->owner == &st) return;
    }
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> g(st.mu);
        fds.swap(st.retired);
    }
    for (int fd : fds) ::close(fd);
}

// ---- the handle object ----

class PipeObject final : public IoObject {
public:
    explicit PipeObject(std::shared_ptr<PipeState> st) : st(std::move(st)) {}
    ~PipeObject() override {
        cancel_ops(st.get(), nullptr);
        std::lock_guard<std::mutex> g(st->mu);
        st->state = State::Closed;
        if (st->conn_fd >= 0) ::shutdown(st->conn_fd, SHUT_RDWR);
        if (st->listen_fd >= 0) ::shutdown(st->listen_fd, SHUT_RDWR);
        if (st->server) {
            ::unlink((st->dir + "/" + st->stem + ".sock").c_str());
            ::unlink((st->dir + "/" + st->stem + ".busy").c_str());
        }
    }
    const char *type_name() const override { return "Pipe"; }
    DWORD file_type() const override { return FILE_TYPE_PIPE; }
    int fd() const override { return st->conn_fd; }

    // fn(state, cancel fd, bytes done, may wait) -> Win32 error, ERROR_IO_PENDING when it would have to wait.
    template <class Fn> BOOL run(LPOVERLAPPED ov, DWORD *done, Fn fn) {
        if (ov && st->overlapped) {
            // What can be done at once completes at once, as on Windows (TRUE, or the error, with the event set);
            // only an operation that has to wait goes on in the background.
            DWORD now = 0;
            DWORD err = fn(*st, -1, &now, false);
            if (err == ERROR_IO_PENDING)
                return start_overlapped(st, ov, [fn, now](PipeState &s, int c, DWORD *d) {
                    *d = now;
                    return fn(s, c, d, true);
                });
            *done = now;
            complete(ov, err, now, nullptr);
            return err ? fail(err) : TRUE;
        }
        DWORD err = fn(*st, -1, done, true);
        if (ov) {
            ov->InternalHigh = *done;
            __atomic_store_n(&ov->Internal, (ULONG_PTR)(DWORD)status_of(err), __ATOMIC_RELEASE);
            if (ov->hEvent) SetEvent(ov->hEvent);
        }
        return err ? fail(err) : TRUE;
    }

    BOOL read(void *buf, DWORD n, DWORD *done, LPOVERLAPPED ov) override {
        return run(ov, done, [buf, n](PipeState &s, int c, DWORD *d, bool w) { return do_read(s, buf, n, d, c, w); });
    }
    BOOL write(const void *buf, DWORD n, DWORD *done, LPOVERLAPPED ov) override {
        return run(ov, done, [buf, n](PipeState &s, int c, DWORD *d, bool w) { return do_write(s, buf, n, d, c, w); });
    }
    // Waits until the peer has taken what this end wrote (bounded), or has gone.
    BOOL flush() override {
        if (!st->can_write) return fail(ERROR_ACCESS_DENIED);
        int fd = st->conn();
        if (fd < 0) return fail(st->not_connected_error());
        ULONGLONG end = pal::monotonic_ms() + kFlushBoundMs;
        int delay_us = 200;
        auto events = [fd](short wanted) {
            struct pollfd p{fd, wanted, 0};
            return ::poll(&p, 1, 0) > 0 ? p.revents : short(0);
        };
        for (;;) {
            // The peer's going is looked at before what is left: a peer that read everything and then left
            // is a flush that worked. Leaving with messages unread marks this end with an error (POLLERR).
            const bool gone = (events(POLLRDHUP) & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
            int queued = 0;
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) {
                if (gone && (events(0) & POLLERR)) return fail(ERROR_NO_DATA);
                return TRUE;
            }
            if (gone) return fail(ERROR_NO_DATA);
            if (pal::monotonic_ms() >= end) return TRUE;
            ::usleep(delay_us);
            delay_us = std::min(delay_us * 2, 5000);
        }
    }

    std::shared_ptr<PipeState> st;
};

Ref<PipeObject> get_pipe(HANDLE h) { return handle_get<PipeObject>(h); }

// ---- server side ----

HANDLE create_instance(WStringView path, DWORD open_mode, DWORD pipe_mode, DWORD max_inst, DWORD out_size,
                       DWORD in_size, DWORD timeout, LPSECURITY_ATTRIBUTES sa) {
    std::string folded;
    if (!pipe_name(path, &folded)) return fail_handle(ERROR_INVALID_NAME);
    DWORD access = open_mode & PIPE_ACCESS_DUPLEX;
    const DWORD known_open = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED |
                             FILE_FLAG_WRITE_THROUGH | WRITE_DAC | WRITE_OWNER;
    if (access == 0 || (open_mode & ~known_open) || max_inst == 0 || max_inst > PIPE_UNLIMITED_INSTANCES ||
        (pipe_mode & ~(DWORD)(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS)) ||
        ((pipe_mode & PIPE_READMODE_MESSAGE) && !(pipe_mode & PIPE_TYPE_MESSAGE)))
        return fail_handle(ERROR_INVALID_PARAMETER);
    if (pipe_mode & PIPE_NOWAIT) return fail_handle(ERROR_NOT_SUPPORTED);
    std::string sddl;
    if (sa && sa->lpSecurityDescriptor) {
        LPWSTR text = nullptr;
        const SECURITY_INFORMATION what = 0x1 | 0x2 | 0x4;  // owner, group, DACL
        if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sa->lpSecurityDescriptor, SDDL_REVISION_1, what,
                                                                  &text, nullptr))
            return fail_handle(ERROR_INVALID_SECURITY_DESCR);
        sddl = utf16_to_utf8(WStringView(text));
        LocalFree(text);
    }
    std::string root = pipes_root();
    if (root.empty()) return fail_handle(ERROR_PATH_NOT_FOUND);
    std::string dir = pipe_dir(folded);
    ::mkdir(root.c_str(), 0777);
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail_handle(win32_error_from_errno(errno));
    DirLock lock(dir);
    if (!lock.ok()) return fail_handle(win32_error_from_errno(errno));
    std::vector<Instance> live = list_instances(dir);
    Meta m;
    const DWORD type = pipe_mode & PIPE_TYPE_MESSAGE;
    if (live.empty() || !read_meta(dir, &m)) {
        m = Meta{type, access, max_inst, timeout};
        write_text(dir + "/meta", std::to_string(m.type) + " " + std::to_string(m.access) + " " +
                                      std::to_string(m.max_instances) + " " + std::to_string(m.timeout) + "\n");
        write_text(dir + "/sddl", sddl);
    } else {
        if (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) return fail_handle(ERROR_ACCESS_DENIED);
        if (m.access != access || m.type != type) return fail_handle(ERROR_ACCESS_DENIED);
        if (m.max_instances != PIPE_UNLIMITED_INSTANCES && live.size() >= m.max_instances)
            return fail_handle(ERROR_PIPE_BUSY);
    }
    static std::atomic<unsigned> seq{0};
    auto st = std::make_shared<PipeState>();
    st->server = true;
    st->overlapped = open_mode & FILE_FLAG_OVERLAPPED;
    st->can_read = access & PIPE_ACCESS_INBOUND;
    st->can_write = access & PIPE_ACCESS_OUTBOUND;
    st->type = type;
    st->read_mode = pipe_mode & PIPE_READMODE_MESSAGE;
    st->out_size = out_size;
    st->in_size = in_size;
    st->max_instances = m.max_instances;
    st->dir = dir;
    st->stem = std::to_string(getpid()) + "-" + std::to_string(seq++) + "-" +
               std::to_string(pal::monotonic_ms() % 100000);
    st->listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (st->listen_fd < 0) return fail_handle(ERROR_NOT_ENOUGH_MEMORY);
    ::unlink((dir + "/" + st->stem + ".busy").c_str());
    // Listening before it is visible: a client that finds the socket can connect to it.
    std::string tmp = dir + "/" + st->stem + ".new";
    if (sock_at(st->listen_fd, dir, st->stem + ".new", true) != 0 || ::listen(st->listen_fd, 4) != 0 ||
        ::rename(tmp.c_str(), (dir + "/" + st->stem + ".sock").c_str()) != 0) {
        DWORD e = win32_error_from_errno(errno);
        ::unlink(tmp.c_str());
        return fail_handle(e);
    }
    SetLastError(ERROR_SUCCESS);
    return handle_insert(new PipeObject(std::move(st)));
}

// ---- client side ----

HANDLE open_client(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags) {
    std::string folded;
    if (!pipe_name(pal::wview(path), &folded)) return fail_handle(ERROR_INVALID_NAME);
    std::string dir = pipe_dir(folded);
    if (dir.empty()) return fail_handle(ERROR_FILE_NOT_FOUND);
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) return fail_handle(ERROR_INVALID_PARAMETER);
    std::vector<Instance> live = list_instances(dir);
    Meta m;
    if (live.empty() || !read_meta(dir, &m)) return fail_handle(ERROR_FILE_NOT_FOUND);
    const DWORD kRead = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | MAXIMUM_ALLOWED;
    const DWORD kWrite = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | MAXIMUM_ALLOWED;
    bool want_read = access & kRead, want_write = access & kWrite;
    // The client reads what the server sends (outbound) and writes what it takes in (inbound).
    if ((want_read && !(m.access & PIPE_ACCESS_OUTBOUND)) || (want_write && !(m.access & PIPE_ACCESS_INBOUND)))
        return fail_handle(ERROR_ACCESS_DENIED);
    // The list is a snapshot: an instance in it may be served and closed before this client gets to it while the
    // server has made new ones. The pipe is missing only when no instance is left, so look again then.
    for (int round = 0;; ++round) {
        bool any_busy = false, any_gone = false;
        for (auto &inst : live) {
            std::string busy = dir + "/" + inst.stem + ".busy";
            if (!claim(busy, true)) {
                any_busy = true;
                continue;
            }
            int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (s < 0) {
                ::unlink(busy.c_str());
                return fail_handle(ERROR_NOT_ENOUGH_MEMORY);
            }
            set_buffers(s, 0);
            if (sock_at(s, dir, inst.stem + ".sock", false) != 0) {
                int e = errno;
                ::close(s);
                if (e == ECONNREFUSED) ::unlink((dir + "/" + inst.stem + ".sock").c_str());  // its server is gone
                ::unlink(busy.c_str());
                any_gone = true;
                continue;
            }
            auto st = std::make_shared<PipeState>();
            st->server = false;
            st->overlapped = flags & FILE_FLAG_OVERLAPPED;
            st->can_read = want_read;
            st->can_write = want_write;
            st->type = m.type;
            st->read_mode = PIPE_READMODE_BYTE;
            st->max_instances = m.max_instances;
            st->conn_fd = s;
            st->peer_pid = peer_of(s);
            st->state = State::Connected;
            st->dir = dir;
            SetLastError(ERROR_SUCCESS);
            return handle_insert(new PipeObject(std::move(st)));
        }
        if (any_busy) return fail_handle(ERROR_PIPE_BUSY);
        if (!any_gone) return fail_handle(ERROR_FILE_NOT_FOUND);
        live = list_instances(dir);
        if (live.empty()) return fail_handle(ERROR_FILE_NOT_FOUND);
        // Instances keep coming and going without one being had: that is a busy pipe.
        if (round == kOpenRounds) return fail_handle(ERROR_PIPE_BUSY);
    }
}

struct Registration {
    Registration() { register_device_open(u"\\\\.\\pipe\\", open_client); }
} registration;

}  // namespace
}  // namespace pal::pipes

using namespace pal::pipes;

PALAPI HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_inst, DWORD out_size,
                               DWORD in_size, DWORD timeout, LPSECURITY_ATTRIBUTES sa) {
    if (!name) return fail_handle(ERROR_INVALID_PARAMETER);
    return create_instance(pal::wview(name), open_mode, pipe_mode, max_inst, out_size, in_size, timeout, sa);
}

PALAPI HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_inst, DWORD out_size,
                               DWORD in_size, DWORD timeout, LPSECURITY_ATTRIBUTES sa) {
    if (!name) return fail_handle(ERROR_INVALID_PARAMETER);
    WString w = pal::utf8_to_utf16(name);
    return create_instance(w, open_mode, pipe_mode, max_inst, out_size, in_size, timeout, sa);
}

PALAPI BOOL ConnectNamedPipe(HANDLE h, LPOVERLAPPED ov) {
    auto p = get_pipe(h);
    if (!p) return FALSE;
    if (!p->st->server) return fail(ERROR_INVALID_FUNCTION);
    close_retired(*p->st);
    if (ov && p->st->overlapped) {
        // A client that is already there is answered at once, as Windows does.
        DWORD e = do_connect(*p->st, -1, false);
        if (e != ERROR_IO_PENDING) {
            if (ov->hEvent) SetEvent(ov->hEvent);
            return fail(e);
        }
        return start_overlapped(p->st, ov, [](PipeState &s, int c, DWORD *) {
            DWORD e = do_connect(s, c);
            // In the background a client that came meanwhile is the connection it waited for.
            return e == ERROR_PIPE_CONNECTED ? 0 : e;
        });
    }
    DWORD done = 0;
    return p->run(ov, &done, [](PipeState &s, int c, DWORD *, bool) { return do_connect(s, c); });
}

PALAPI BOOL DisconnectNamedPipe(HANDLE h) {
    auto p = get_pipe(h);
    if (!p) return FALSE;
    PipeState &st = *p->st;
    if (!st.server) return fail(ERROR_INVALID_FUNCTION);
    cancel_ops(&st, nullptr);
    {
        std::lock_guard<std::mutex> g(st.mu);
        if (st.conn_fd >= 0) {
            ::shutdown(st.conn_fd, SHUT_RDWR);
            st.retired.push_back(st.conn_fd);
            st.conn_fd = -1;
        }
        st.peer_pid = 0;
        st.state = State::Disconnected;
        // Until ConnectNamedPipe listens again the instance is not available: clients find it busy, and one that
        // came now would only be dropped when the server closes the instance, as servers do after a disconnect.
        claim(st.dir + "/" + st.stem + ".busy");
    }
    std::lock_guard<std::mutex> rl(st.read_mu);
    st.pending.clear();
    return TRUE;
}

PALAPI BOOL ImpersonateNamedPipeClient(HANDLE h) {
    auto p = get_pipe(h);
    if (!p) return FALSE;
    if (p->st->conn() < 0) return fail(ERROR_CANNOT_IMPERSONATE);
    return TRUE;
}

namespace {

BOOL wait_named_pipe(WStringView path, DWORD timeout) {
    std::string folded;
    if (!pipe_name(path, &folded)) return fail(ERROR_INVALID_NAME);
    std::string dir = pipe_dir(folded);
    Meta m;
    if (dir.empty() || list_instances(dir).empty() || !read_meta(dir, &m)) return fail(ERROR_FILE_NOT_FOUND);
    if (timeout == NMPWAIT_USE_DEFAULT_WAIT) timeout = m.timeout ? m.timeout : kDefaultWaitMs;
    const bool forever = timeout == NMPWAIT_WAIT_FOREVER;
    const ULONGLONG end = forever ? ~0ull : pal::monotonic_ms() + timeout;
    // Watching from before the first look: an instance that becomes available after it wakes the wait.
    DirWatch watch(dir);
    for (;;) {
        std::vector<Instance> live = list_instances(dir);
        if (live.empty()) return fail(ERROR_FILE_NOT_FOUND);
        for (auto &i : live)
            if (!i.busy) return TRUE;
        ULONGLONG now = pal::monotonic_ms();
        if (now >= end) return fail(ERROR_SEM_TIMEOUT);
        watch.wait(forever ? -1 : (int)std::min<ULONGLONG>(end - now, 0x7FFFFFFF));
    }
}

}  // namespace

PALAPI BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
    if (!name) return fail(ERROR_INVALID_PARAMETER);
    return wait_named_pipe(pal::wview(name), timeout);
}

PALAPI BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout) {
    if (!name) return fail(ERROR_INVALID_PARAMETER);
    return wait_named_pipe(pal::utf8_to_utf16(name), timeout);
}

PALAPI BOOL SetNamedPipeHandleState(HANDLE h, LPDWORD mode, LPDWORD, LPDWORD) {
    auto p = get_pipe(h);
    if (!p) return FALSE;
    if (!mode) return TRUE;
    if (*mode & ~(DWORD)(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) return fail(ERROR_INVALID_PARAMETER);
    if (*mode & PIPE_NOWAIT) return fail(ERROR_NOT_SUPPORTED);
    std::lock_guard<std::mutex> g(p->st->mu);
    if ((*mode & PIPE_READMODE_MESSAGE) && p->st->type != PIPE_TYPE_MESSAGE) return fail(ERROR_INVALID_PARAMETER);
    p->st->read_mode = *mode & PIPE_READMODE_MESSAGE;
    return TRUE;
}

PALAPI BOOL GetNamedPipeInfo(HANDLE h, LPDWORD flags, LPDWORD out_size, LPDWORD in_size, LPDWORD max_inst) {
    auto p = get_pipe(h);
    if (!p) return FALSE;
    if (flags) *flags = p->st->type | (p->st->server ? PIPE_SERVER_END : PIPE_CLIENT_END);
    if (out_size) *out_size = p->st->out_size;
    if (in_size) *in_size = p->st->in_size;
    if (max_inst) *max_inst = p->st->max_instances;
    return TRUE;
}

PALAPI BOOL PeekNamedPipe(HANDLE h, LPVOID buf, DWORD n, LPDWORD read, LPDWORD total, LPDWORD left) {
    auto p = get_pipe(h);
    if (!p) return FALSE;
    PipeState &st = *p->st;
    if (read) *read = 0;
    if (total) *total = 0;
    if (left) *left = 0;
    std::lock_guard<std::mutex> rl(st.read_mu);
    int fd = st.conn();
    if (fd < 0) return fail(st.not_connected_error());
    if (st.pending.empty()) {
        long r = take_message(st, fd);
        if (r > 0) return fail((DWORD)r);
    }
    int queued = 0;
    ::ioctl(fd, SIOCINQ, &queued);
    DWORD have = (DWORD)st.pending.size();
    DWORD k = buf ? std::min(n, have) : 0;
    if (k) memcpy(buf, st.pending.data(), k);
    if (read) *read = k;
    if (total) *total = have + (DWORD)std::max(queued, 0);
    if (left && st.type == PIPE_TYPE_MESSAGE) *left = have - k;
    return TRUE;
}

namespace {

BOOL pipe_pid(HANDLE h, PULONG out, bool want_server) {
    auto p = get_pipe(h);
    if (!p) return FALSE;
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    PipeState &st = *p->st;
    std::lock_guard<std::mutex> g(st.mu);
    if (st.server == want_server) {
        *out = (ULONG)getpid();
        return TRUE;
    }
    if (st.state != State::Connected || st.peer_pid <= 0) return fail(ERROR_PIPE_NOT_CONNECTED);
    *out = (ULONG)st.peer_pid;
    return TRUE;
}

}  // namespace

PALAPI BOOL GetNamedPipeServerProcessId(HANDLE h, PULONG pid) { return pipe_pid(h, pid, true); }
PALAPI BOOL GetNamedPipeClientProcessId(HANDLE h, PULONG pid) { return pipe_pid(h, pid, false); }

PALAPI BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD done, BOOL wait) {
    if (!ov || !done) return fail(ERROR_INVALID_PARAMETER);
    (void)h;
    DWORD err;
    {
        std::unique_lock<std::mutex> lk(ops_mu());
        if (load_status(ov) == (ULONG_PTR)STATUS_PENDING) {
            if (!wait) return fail(ERROR_IO_INCOMPLETE);
            ops_cv().wait(lk, [ov] { return load_status(ov) != (ULONG_PTR)STATUS_PENDING; });
        }
        *done = (DWORD)ov->InternalHigh;
        err = error_of((NTSTATUS)(DWORD)load_status(ov));
    }
    return err ? fail(err) : TRUE;
}

PALAPI BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
    auto p = get_pipe(h);
    if (!p) {
        // Other handles complete their I/O at once: nothing is ever pending on them.
        if (pal::handle_lookup(h)) return fail(ERROR_NOT_FOUND);
        return FALSE;
    }
    if (cancel_ops(p->st.get(), ov) == 0) return fail(ERROR_NOT_FOUND);
    return TRUE;
}

PALAPI BOOL CancelIo(HANDLE h) {
    if (!CancelIoEx(h, nullptr) && GetLastError() != ERROR_NOT_FOUND) return FALSE;
    return TRUE;
}

PALAPI DWORD PalGetPipeSddl(LPCWSTR name, LPWSTR buf, DWORD cch) {
    std::string folded;
    if (!name || !pipe_name(pal::wview(name), &folded)) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string dir = pipe_dir(folded);
    if (dir.empty() || list_instances(dir).empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::string text;
    if (FILE *f = fopen((dir + "/sddl").c_str(), "re")) {
        char b[512];
        size_t r;
        while ((r = fread(b, 1, sizeof b, f)) > 0) text.append(b, r);
        fclose(f);
    }
    WString w = pal::utf8_to_utf16(text);
    if (!buf || cch <= w.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return (DWORD)w.size() + 1;
    }
    std::copy(w.begin(), w.end(), buf);
    buf[w.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return (DWORD)w.size();
}
