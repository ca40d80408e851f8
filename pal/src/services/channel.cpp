// The control channel of a service's start: a local socket of the service process, in the abstract namespace and
// named after the machine and the start, so that machines never meet and a stale start is never reached. One
// message per connection: the start arguments or a control, then the handler's result when the sender waits.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "internal/paths.h"
#include "internal/time.h"
#include "services/internal.h"

namespace pal::svc {

namespace {

constexpr uint32_t kMagic = 0x43565350;  // "PSVC"
constexpr uint32_t kFromSystem = 1;
constexpr size_t kHeader = 24, kMaxData = 60 * 1024;

socklen_t address(uint64_t instance, sockaddr_un *a) {
    std::string root = machine_root();
    char real[PATH_MAX];
    if (!root.empty() && realpath(root.c_str(), real)) root = real;
    uint64_t h = name_hash(root);
    char name[80];
    int n = snprintf(name, sizeof name, "pal-svc-%016llx-%016llx", static_cast<unsigned long long>(h),
                     static_cast<unsigned long long>(instance));
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path + 1, name, static_cast<size_t>(n));  // sun_path[0] = 0: the abstract namespace
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Waits for the descriptor to be ready for events until the deadline; false when the time ran out.
bool wait_ready(int fd, short events, uint64_t deadline) {
    for (;;) {
        uint64_t now = pal::monotonic_ms();
        if (now >= deadline) return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

void put32(std::string &s, uint32_t v) { s.append(reinterpret_cast<const char *>(&v), 4); }
uint32_t get32(const char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

int channel_listen(uint64_t instance) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a;
    socklen_t len = address(instance, &a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

DWORD channel_send(uint64_t instance, const Message &m, bool wait, DWORD timeout_ms, DWORD *result) {
    if (m.data.size() > kMaxData) return ERROR_INVALID_PARAMETER;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
    uint64_t deadline = pal::monotonic_ms() + timeout_ms;
    sockaddr_un a;
    socklen_t len = address(instance, &a);
    // A full backlog (the service is busy with earlier controls) refuses with EAGAIN: try again until the deadline.
    while (connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        if (errno != EAGAIN || pal::monotonic_ms() >= deadline) {
            DWORD e = errno == EAGAIN ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE;
            close(fd);
            return e;
        }
        usleep(2000);
    }
    std::string packet;
    put32(packet, kMagic);
    put32(packet, static_cast<uint32_t>(m.kind));
    put32(packet, m.control);
    put32(packet, m.event_type);
    put32(packet, m.from_system ? kFromSystem : 0);
    put32(packet, static_cast<uint32_t>(m.data.size()));
    packet += m.data;
    ssize_t sent;
    do {
        sent = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (!m.data.empty() && m.kind == Kind::Start) explicit_bzero(packet.data(), packet.size());
    if (sent != static_cast<ssize_t>(packet.size())) {
        close(fd);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    if (!wait) {
        close(fd);
        return ERROR_SUCCESS;
    }
    DWORD r = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (wait_ready(fd, POLLIN, deadline)) {
        char buf[4];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 4) {
            *result = get32(buf);
            r = ERROR_SUCCESS;
        } else {
            r = ERROR_BROKEN_PIPE;  // the process went away without answering
        }
    }
    close(fd);
    return r;
}

bool channel_receive(int fd, Message *m, DWORD timeout_ms) {
    ucred peer{};
    socklen_t pl = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &pl) != 0 || peer.uid != getuid()) return false;
    if (!wait_ready(fd, POLLIN, pal::monotonic_ms() + timeout_ms)) return false;
    std::string buf(kHeader + kMaxData, '\0');
    ssize_t n;
    do {
        n = recv(fd, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    bool ok = n >= static_cast<ssize_t>(kHeader) && get32(buf.data()) == kMagic;
    if (ok) {
        uint32_t kind = get32(buf.data() + 4), size = get32(buf.data() + 20);
        ok = (kind == static_cast<uint32_t>(Kind::Start) || kind == static_cast<uint32_t>(Kind::Control)) &&
             size == static_cast<size_t>(n) - kHeader;
        if (ok) {
            m->kind = static_cast<Kind>(kind);
            m->control = get32(buf.data() + 8);
            m->event_type = get32(buf.data() + 12);
            m->from_system = (get32(buf.data() + 16) & kFromSystem) != 0;
            m->data.assign(buf.data() + kHeader, size);
        }
    }
    explicit_bzero(buf.data(), buf.size());
    return ok;
}

void channel_reply(int fd, DWORD result) {
    uint32_t v = result;
    ssize_t r;
    do {
        r = send(fd, &v, sizeof v, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
}

}  // namespace pal::svc
