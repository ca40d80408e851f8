// Winsock start-up, the socket calls with Windows' errors and the machine's loopback address, and the host-name
// functions of the simulated machine.
#include "pal/winsock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "internal/paths.h"
#include "internal/utf.h"
#include "pal/registry.h"
#include "wide_string.h"

// Here the names mean the host's functions.
#undef gethostname
#undef gethostbyname
#undef socket
#undef bind
#undef listen
#undef accept
#undef connect
#undef send
#undef recv
#undef shutdown
#undef select
#undef setsockopt
#undef getsockopt
#undef getsockname
#undef getpeername

namespace {

// Count of successful WSAStartup calls not yet matched by WSACleanup; started() requires it to be
// above zero.
std::atomic<int> g_startups{0};

// Storage behind the hostent handed out by PalWsGetHostByName: entry's pointers point into name,
// list and no_aliases, and list points into addresses, so everything must stay alive as long as
// the caller uses the result.
struct HostEntry {
    hostent entry{};
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char *> list;
    char *no_aliases[1] = {nullptr};
};
// Per thread, so a result is overwritten only by the next lookup on the same thread.
thread_local HostEntry t_host;

// Only the host-name calls and PalWsSocket check this; the other socket calls work without it.
bool started() {
    if (g_startups.load() > 0) return true;
    SetLastError(WSANOTINITIALISED);
    return false;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string registry_text(LPCWSTR key, LPCWSTR value) {
    WCHAR buf[256] = {};
    // One WCHAR is kept back, so the zeroed buffer stays terminated even when the value fills it.
    // A missing value or any error gives an empty string.
    DWORD size = sizeof(buf) - sizeof(WCHAR);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
    return pal::utf16_to_utf8(pal::wview(buf));
}

// Tries the TCP/IP host name, then the computer name, then the host's own name; the result is
// empty only when all three fail.
std::string machine_host_name() {
    std::string name = registry_text(W("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"), W("Hostname"));
    if (name.empty())
        name = registry_text(W("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName"), W("ComputerName"));
    if (name.empty()) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) name = host;
    }
    return name;
}

// IPv4 entries of the machine's hosts file for name, in file order.
std::vector<in_addr> hosts_file_lookup(const std::string &name) {
    std::vector<in_addr> out;
    // An empty path skips the file, giving no entries.
    std::string path = pal::host_path(pal::wview(W("C:\\Windows\\System32\\drivers\\etc\\hosts")));
    if (path.empty()) return out;
    std::ifstream in(path);
    std::string line;
    const std::string wanted = lower(name);
    while (std::getline(in, line)) {
        // Text after '#' is a comment, and a line that holds only a comment is skipped when no
        // address field remains.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string address, host;
        if (!(fields >> address)) continue;
        in_addr a{};
        // Lines whose first field is not a dotted IPv4 address, such as IPv6 entries, are skipped.
        if (inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
        while (fields >> host) {
            // The match ignores case, and one line adds its address once even if it lists the name
            // twice.
            if (lower(host) == wanted) {
                out.push_back(a);
                break;
            }
        }
    }
    return out;
}

// True for "invalid" or any name ending in ".invalid", ignoring case and trailing dots;
// "Foo.INVALID." matches, while ".invalid" alone is only 8 characters and does not.
bool ends_with_invalid(const std::string &name) {
    std::string n = lower(name);
    while (!n.empty() && n.back() == '.') n.pop_back();
    return n == "invalid" || (n.size() > 8 && n.compare(n.size() - 8, 8, ".invalid") == 0);
}

// Order: an IPv4 literal, then the hosts file, then the host resolver. Any hosts-file match keeps
// the resolver from being asked, and names under .invalid never reach it.
std::vector<in_addr> resolve(const std::string &name) {
    std::vector<in_addr> out;
    in_addr literal{};
    if (inet_pton(AF_INET, name.c_str(), &literal) == 1) {
        out.push_back(literal);
        return out;
    }
    out = hosts_file_lookup(name);
    if (!out.empty() || ends_with_invalid(name)) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return out;
    for (addrinfo *p = result; p; p = p->ai_next) {
        in_addr a = reinterpret_cast<sockaddr_in *>(p->ai_addr)->sin_addr;
        bool seen = false;
        // Duplicate addresses are dropped, keeping the resolver's first-seen order.
        for (const in_addr &b : out) seen = seen || b.s_addr == a.s_addr;
        if (!seen) out.push_back(a);
    }
    freeaddrinfo(result);
    return out;
}

// ---- sockets ----

int wsa_error(int e, int fd) {
    switch (e) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: {
        // A blocking socket only gives EAGAIN when its SO_RCVTIMEO / SO_SNDTIMEO ran out.
        int fl = fd >= 0 ? fcntl(fd, F_GETFL) : 0;
        // With no descriptor, fl is 0, so the result is WSAETIMEDOUT.
        return (fl >= 0 && (fl & O_NONBLOCK)) ? WSAEWOULDBLOCK : WSAETIMEDOUT;
    }
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    // EPIPE, a send after the peer closed, is reported as a reset.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

// Fails a socket call with the Winsock form of errno.
int fail(int fd) {
    // Always returns SOCKET_ERROR, so callers can return its result directly.
    SetLastError(static_cast<DWORD>(wsa_error(errno, fd)));
    return SOCKET_ERROR;
}

// Values above INT_MAX, which no descriptor has, become -1, so the host call fails with EBADF,
// reported as WSAENOTSOCK.
int fd_of(SOCKET s) { return s > static_cast<SOCKET>(INT_MAX) ? -1 : static_cast<int>(s); }

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order

// Gives each machine its own 127.x.y.z by hashing the resolved path of its root with 32-bit
// FNV-1a. With no root the address is 127.0.0.1.
in_addr machine_loopback() {
    in_addr a{};
    a.s_addr = htonl(kLoopback);
    std::string root = pal::machine_root();
    if (root.empty()) return a;
    char real[PATH_MAX];
    if (realpath(root.c_str(), real)) root = real;
    uint32_t h = 2166136261u;
    for (unsigned char c : root) h = (h ^ c) * 16777619u;
    uint32_t b1 = (h >> 16) & 0xFF, b2 = (h >> 8) & 0xFF, b3 = h & 0xFF;
    // The last byte avoids 0 and 255; for example h = 0x12345600 gives b3 0, replaced by 1 + 0x12
    // % 254 = 19.
    if (b3 == 0 || b3 == 255) b3 = 1 + (h >> 24) % 254;
    if (b1 == 0 && b2 == 0 && b3 == 1) b1 = 1;
    a.s_addr = htonl(0x7F000000u | (b1 << 16) | (b2 << 8) | b3);
    return a;
}

// The host form of an address system code names: the machine's 127.0.0.1 and any-address are its loopback.
sockaddr_in to_host(const sockaddr_in &in) {
    sockaddr_in out = in;
    uint32_t a = ntohl(in.sin_addr.s_addr);
    // The any-address maps to the loopback too, so binding to it listens only on this machine's
    // own address.
    if (a == kLoopback || a == INADDR_ANY) out.sin_addr = machine_loopback();
    return out;
}

// The machine's form of an address the host gives back.
void to_machine(sockaddr *addr, socklen_t len) {
    if (!addr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) return;
    auto *in = reinterpret_cast<sockaddr_in *>(addr);
    // Only IPv4 results are rewritten; any other host address is passed back unchanged.
    if (in->sin_addr.s_addr == machine_loopback().s_addr) in->sin_addr.s_addr = htonl(kLoopback);
}

// A send or receive of len bytes: Winsock's int count, restarted when a signal interrupts it.
template <class F> int transfer(SOCKET s, int len, bool no_buffer, F call) {
    int fd = fd_of(s);
    // no_buffer is true only for a null buffer with a nonzero length, so a zero-length call with a
    // null buffer still goes to the host.
    if (len < 0 || no_buffer) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    ssize_t n;
    do {
        n = call(fd);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? fail(fd) : static_cast<int>(n);
}

// Calls a host function that gives back an address, mapping it and Winsock's int length.
template <class F> int give_address(SOCKET s, sockaddr *addr, int *len, F call) {
    int fd = fd_of(s);
    // A length without an address is allowed; an address without a length fails.
    if (addr && !len) {
        SetLastError(WSAEFAULT);
        return -1;
    }
    socklen_t n = len ? static_cast<socklen_t>(*len) : 0;
    if (len && *len < 0) {
        SetLastError(WSAEFAULT);
        return -1;
    }
    int r = call(fd, addr, len ? &n : nullptr);
    // The comma sets the error through fail and then returns -1.
    if (r < 0) return fail(fd), -1;
    to_machine(addr, n);
    if (len) *len = static_cast<int>(n);
    return r;
}

}  // namespace

// Errors come back as the return value, not through the last error. LOBYTE is the major version:
// 0x0101 (1.1) is kept as is, 0x0303 is served as 2.2, and 0x0001 (1.0) is refused. Only success
// raises the start-up count.
PALAPI int WSAStartup(WORD version, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    memset(data, 0, sizeof *data);
    data->wHighVersion = MAKEWORD(2, 2);
    // Versions below 1.1 are refused; anything higher than 2.2 is served as 2.2.
    BYTE major = LOBYTE(version), minor = HIBYTE(version);
    if (major < 1 || (major == 1 && minor < 1)) {
        data->wVersion = MAKEWORD(2, 2);
        return WSAVERNOTSUPPORTED;
    }
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version;
    strcpy(data->szDescription, "WinSock 2.0");
    strcpy(data->szSystemStatus, "Running");
    g_startups.fetch_add(1);
    return 0;
}

PALAPI int WSACleanup(void) {
    int n = g_startups.load();
    // Decrements only while the count is positive, so concurrent calls never take it below zero.
    // Afterwards n holds the value from before the decrement.
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        SetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

PALAPI int WSAGetLastError(void) { return static_cast<int>(GetLastError()); }
PALAPI void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

PALAPI int PalWsGetHostName(char *name, int namelen) {
    if (!started()) return SOCKET_ERROR;
    if (!name || namelen <= 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    std::string host = machine_host_name();
    // The buffer must hold the terminator too; a five-character name needs namelen of at least 6.
    if (host.size() + 1 > static_cast<size_t>(namelen)) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    memcpy(name, host.c_str(), host.size() + 1);
    return 0;
}

PALAPI struct hostent *PalWsGetHostByName(const char *name) {
    if (!started()) return nullptr;
    // A null name means the machine's own name, and an empty name is never found.
    std::string wanted = name ? std::string(name) : machine_host_name();
    std::vector<in_addr> addresses = wanted.empty() ? std::vector<in_addr>() : resolve(wanted);
    if (addresses.empty()) {
        SetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    HostEntry &h = t_host;
    h.name = wanted;
    h.addresses = std::move(addresses);
    h.list.clear();
    // list must be rebuilt after the move because its pointers point into the addresses vector's
    // storage.
    for (in_addr &a : h.addresses) h.list.push_back(reinterpret_cast<char *>(&a));
    h.list.push_back(nullptr);
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = h.no_aliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = sizeof(in_addr);
    h.entry.h_addr_list = h.list.data();
    return &h.entry;
}

PALAPI SOCKET PalWsSocket(int af, int type, int protocol) {
    if (!started()) return INVALID_SOCKET;
    // SOCK_CLOEXEC keeps the socket out of programs started with exec.
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fail(-1);
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

PALAPI int PalWsBind(SOCKET s, const sockaddr *name, int namelen) {
    int fd = fd_of(s);
    if (!name || namelen < static_cast<int>(sizeof(sa_family_t))) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int type = 0;
    socklen_t tl = sizeof type;
    // SO_REUSEADDR on stream sockets lets a port left in TIME_WAIT by an earlier listener be bound
    // again.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    // Full IPv4 addresses go through to_host; other families and short lengths are passed as
    // given.
    if (name->sa_family == AF_INET && namelen >= static_cast<int>(sizeof(sockaddr_in))) {
        sockaddr_in host = to_host(*reinterpret_cast<const sockaddr_in *>(name));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&host), sizeof host) != 0) return fail(fd);
        return 0;
    }
    return ::bind(fd, name, static_cast<socklen_t>(namelen)) == 0 ? 0 : fail(fd);
}

PALAPI int PalWsListen(SOCKET s, int backlog) {
    int fd = fd_of(s);
    // Any negative or larger backlog becomes SOMAXCONN.
    if (backlog < 0 || backlog > SOMAXCONN) backlog = SOMAXCONN;  // SOMAXCONN (0x7fffffff on Windows): the most
    return ::listen(fd, backlog) == 0 ? 0 : fail(fd);
}

PALAPI SOCKET PalWsAccept(SOCKET s, sockaddr *addr, int *addrlen) {
    // accept4 is restarted after signals, and give_address turns the peer's address into the
    // machine's form.
    int r = give_address(s, addr, addrlen, [](int fd, sockaddr *a, socklen_t *n) {
        int c;
        do {
            c = ::accept4(fd, a, n, SOCK_CLOEXEC);
        } while (c < 0 && errno == EINTR);
        return c;
    });
    return r < 0 ? INVALID_SOCKET : static_cast<SOCKET>(r);
}

PALAPI int PalWsConnect(SOCKET s, const sockaddr *name, int namelen) {
    int fd = fd_of(s);
    if (!name || namelen < static_cast<int>(sizeof(sa_family_t))) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (name->sa_family == AF_INET && namelen >= static_cast<int>(sizeof(sockaddr_in))) {
        sockaddr_in host = to_host(*reinterpret_cast<const sockaddr_in *>(name));
        return ::connect(fd, reinterpret_cast<sockaddr *>(&host), sizeof host) == 0 ? 0 : fail(fd);
    }
    return ::connect(fd, name, static_cast<socklen_t>(namelen)) == 0 ? 0 : fail(fd);
}

PALAPI int PalWsSend(SOCKET s, const char *buf, int len, int flags) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, reported as WSAECONNRESET, instead
    // of a SIGPIPE signal.
    return transfer(s, len, !buf && len, [&](int fd) { return ::send(fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL); });
}

PALAPI int PalWsRecv(SOCKET s, char *buf, int len, int flags) {
    return transfer(s, len, !buf && len, [&](int fd) { return ::recv(fd, buf, static_cast<size_t>(len), flags); });
}

PALAPI int PalWsShutdown(SOCKET s, int how) {
    int fd = fd_of(s);
    // Any other value of how fails with WSAEINVAL.
    int h = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
    if (h < 0) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return ::shutdown(fd, h) == 0 ? 0 : fail(fd);
}

PALAPI int closesocket(SOCKET s) {
    int fd = fd_of(s);
    int type = 0;
    socklen_t tl = sizeof type;
    // The SO_TYPE probe refuses descriptors that are not sockets, so plain files are not closed
    // through this call.
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // Wakes threads blocked in accept or recv on it, as closing does on Windows.
    ::shutdown(fd, SHUT_RDWR);
    return ::close(fd) == 0 ? 0 : fail(-1);
}

PALAPI int ioctlsocket(SOCKET s, LONG cmd, ULONG *argp) {
    int fd = fd_of(s);
    if (!argp) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // A nonzero argument sets non-blocking mode, which also decides whether EAGAIN is reported as
    // WSAEWOULDBLOCK or WSAETIMEDOUT.
    if (cmd == static_cast<LONG>(FIONBIO)) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0) return fail(fd);
        fl = *argp ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
        return fcntl(fd, F_SETFL, fl) == 0 ? 0 : fail(fd);
    }
    // Stores the number of bytes waiting to be read.
    if (cmd == static_cast<LONG>(FIONREAD)) {
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) != 0) return fail(fd);
        *argp = static_cast<ULONG>(n);
        return 0;
    }
    // Any other command fails with WSAEINVAL.
    SetLastError(WSAEINVAL);
    return SOCKET_ERROR;
}

PALAPI int PalWsSelect(int, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const timeval *timeout) {
    // The first argument is ignored; nfds is one above the highest descriptor set in any of the
    // three sets.
    int nfds = 0;
    for (fd_set *set : {readfds, writefds, exceptfds})
        if (set)
            for (int fd = 0; fd < FD_SETSIZE; ++fd)
                if (FD_ISSET(fd, set) && fd + 1 > nfds) nfds = fd + 1;
    if (nfds == 0 && !timeout) {
        // Windows refuses a select with nothing to wait for.
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    timeval t{}, *tp = nullptr;
    if (timeout) {
        // The host's select may change the timeout, so a copy is passed and the caller's stays
        // untouched.
        t = *timeout;
        tp = &t;
    }
    // The sets are rewritten in place to hold only the ready descriptors.
    int r = ::select(nfds, readfds, writefds, exceptfds, tp);
    return r < 0 ? fail(-1) : r;
}

PALAPI int WSAPoll(LPWSAPOLLFD array, ULONG count, INT timeout) {
    if (!array || count == 0) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    std::vector<pollfd> host;
    try {
        host.resize(count);
    } catch (const std::bad_alloc &) {
        SetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    // Windows has one reading and one writing interest, each under two names.
    constexpr short kRead = POLLIN | POLLRDNORM, kWrite = POLLOUT | POLLWRNORM;
    for (ULONG i = 0; i < count; ++i) {
        short events = array[i].events;
        // Asking for either name of an interest asks for both, whichever one the host reports.
        if (events & kRead) events |= kRead;
        if (events & kWrite) events |= kWrite;
        host[i] = pollfd{fd_of(array[i].fd), events, 0};
    }
    int r;
    do {
        // Any negative timeout waits without limit.
        r = ::poll(host.data(), count, timeout < 0 ? -1 : timeout);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(-1);
    int ready = 0;
    for (ULONG i = 0; i < count; ++i) {
        short got = host[i].revents;
        if (host[i].fd < 0) got = POLLNVAL;  // INVALID_SOCKET and other values no descriptor has
        if (got & kRead) got |= kRead & array[i].events;
        if (got & kWrite) got |= kWrite & array[i].events;
        // Only what was asked for, and the conditions that are always reported.
        array[i].revents = static_cast<SHORT>(got & (array[i].events | POLLERR | POLLHUP | POLLNVAL));
        // The result counts entries with any returned event, not the number of events.
        if (array[i].revents) ++ready;
    }
    return ready;
}

PALAPI int PalWsSetSockOpt(SOCKET s, int level, int optname, const char *optval, int optlen) {
    int fd = fd_of(s);
    if (optlen < 0 || (!optval && optlen)) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // Accepted and ignored.
    if (level == SOL_SOCKET && optname == SO_EXCLUSIVEADDRUSE) return 0;
    if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO) &&
        optlen == static_cast<int>(sizeof(DWORD))) {
        DWORD ms;
        memcpy(&ms, optval, sizeof ms);
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        return setsockopt(fd, level, optname, &tv, sizeof tv) == 0 ? 0 : fail(fd);
    }
    return setsockopt(fd, level, optname, optval, static_cast<socklen_t>(optlen)) == 0 ? 0 : fail(fd);
}

PALAPI int PalWsGetSockOpt(SOCKET s, int level, int optname, char *optval, int *optlen) {
    int fd = fd_of(s);
    if (!optval || !optlen || *optlen < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO) &&
        *optlen >= static_cast<int>(sizeof(DWORD))) {
        timeval tv{};
        socklen_t n = sizeof tv;
        if (getsockopt(fd, level, optname, &tv, &n) != 0) return fail(fd);
        // The reverse of the setting: 2 s and 500000 µs give back 2500.
        DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        memcpy(optval, &ms, sizeof ms);
        *optlen = sizeof ms;
        return 0;
    }
    socklen_t n = static_cast<socklen_t>(*optlen);
    if (getsockopt(fd, level, optname, optval, &n) != 0) return fail(fd);
    // The pending error is a host errno; a nonzero one becomes its Winsock code, and 0 stays 0.
    if (level == SOL_SOCKET && optname == SO_ERROR && n >= sizeof(int)) {
        int e;
        memcpy(&e, optval, sizeof e);
        if (e) e = wsa_error(e, fd);
        memcpy(optval, &e, sizeof e);
    }
    *optlen = static_cast<int>(n);
    return 0;
}

PALAPI int PalWsGetSockName(SOCKET s, sockaddr *name, int *namelen) {
    // Returns 0 on success, with the address mapped to the machine's form.
    return give_address(s, name, namelen, [](int fd, sockaddr *a, socklen_t *n) { return ::getsockname(fd, a, n); }) < 0
               ? SOCKET_ERROR
               : 0;
}

// Returns 0 on success; a peer on this machine's loopback is shown as 127.0.0.1.
PALAPI int PalWsGetPeerName(SOCKET s, sockaddr *name, int *namelen) {
    return give_address(s, name, namelen, [](int fd, sockaddr *a, socklen_t *n) { return ::getpeername(fd, a, n); }) < 0
               ? SOCKET_ERROR
               : 0;
}

PALAPI IN_ADDR PalGetMachineLoopback(void) { return machine_loopback(); }
