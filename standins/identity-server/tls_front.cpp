#include "tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace identity_server {

namespace {

constexpr int kSliceMs = 50;

bool WaitFd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

// A peer's next bytes (or room for ours), awaited up to kClientWaitMs in short slices that end once the server
// stops: a busy machine may not run a client for seconds between its handshake and its request.
bool WaitPeer(int fd, short events, const std::atomic<bool> &stopping) {
    for (int waited = 0; waited < TlsFront::kClientWaitMs && !stopping; waited += kSliceMs)
        if (WaitFd(fd, events, kSliceMs)) return true;
    return false;
}

void SetSocketOptions(int sock) {
    timeval tv{TlsFront::kClientWaitMs / 1000, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // An answer goes out in several writes (head, body): without this, Nagle holds the last one until the peer's
    // delayed ACK, some 40 ms per answer on a kept connection.
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int LocalPort(int sock) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
    return ntohs(a.sin_port);
}

// Writes all of data, each piece once the peer has room for it. write returns how much went (<= 0: the peer is gone).
template <class Write>
bool WriteAll(int sock, const char *data, size_t size, const std::atomic<bool> &stopping, Write write) {
    while (size > 0) {
        if (!WaitPeer(sock, POLLOUT, stopping)) return false;
        const ssize_t n = write(data, std::min<size_t>(size, INT_MAX));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

// ---- ClientConnection ----

void ClientConnection::Received(const char *data, size_t size) {
    std::lock_guard lock(mu_);
    if (answered_) exchanges_.push_back(seen_.size());
    answered_ = false;
    seen_.append(data, size);
}

void ClientConnection::Answered() {
    std::lock_guard lock(mu_);
    answered_ = true;
}

std::string ClientConnection::TakeHead(const std::string &method, const std::string &target) {
    std::lock_guard lock(mu_);
    // The latest exchange that opens with this request line: earlier ones were requests the HTTP server answered
    // without a handler, and a body sent after "100 Continue" opens an exchange of its own.
    const std::string line = method + " " + target + " ";
    std::string head;
    for (auto it = exchanges_.rbegin(); it != exchanges_.rend(); ++it) {
        if (seen_.compare(*it, line.size(), line) != 0) continue;
        size_t end = seen_.find("\r\n\r\n", *it);
        if (end != std::string::npos) head = seen_.substr(*it, end + 4 - *it);
        break;
    }
    seen_.clear();
    exchanges_.clear();
    return head;
}

void ClientConnection::Drop() {
    std::lock_guard lock(mu_);
    dropped_ = true;
    if (open_) ::shutdown(sock_, SHUT_RDWR);
}

void ClientConnection::Closed() {
    std::lock_guard lock(mu_);
    open_ = false;
}

// ---- TlsFront ----

TlsFront::TlsFront(SSL_CTX *ctx, const std::atomic<bool> &stopping, std::atomic<size_t> &accepted)
    : ctx_(ctx), stopping_(stopping), accepted_(accepted) {}

TlsFront::~TlsFront() {
    Join();
    SSL_CTX_free(ctx_);
}

int TlsFront::Bind(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return -1;
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = Loopback(port);
    if (::bind(listener_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || ::listen(listener_, SOMAXCONN) != 0)
        return -1;
    return LocalPort(listener_);
}

void TlsFront::Start(int backend_port) {
    backend_port_ = backend_port;
    acceptor_ = std::thread([this] { Accept(); });
}

void TlsFront::Join() {
    if (acceptor_.joinable()) acceptor_.join();
    // Closed at once: a stopped server refuses connections instead of leaving them in the backlog unanswered.
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    Reap(true);
}

std::shared_ptr<ClientConnection> TlsFront::Find(int relay_port) const {
    std::lock_guard lock(mu_);
    auto it = by_port_.find(relay_port);
    return it == by_port_.end() ? nullptr : it->second;
}

void TlsFront::Accept() {
    while (!stopping_) {
        if (!WaitFd(listener_, POLLIN, kSliceMs)) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        Reap(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mu_);
        relays_.push_back(Relay{std::thread([this, client, done] {
                                    Serve(client);
                                    *done = true;
                                }),
                                done});
    }
}

// Joins the relays that have ended (all: waits for every one).
void TlsFront::Reap(bool all) {
    std::vector<Relay> ended;
    {
        std::lock_guard lock(mu_);
        auto keep = std::partition(relays_.begin(), relays_.end(), [all](const Relay &r) { return !all && !*r.done; });
        std::move(keep, relays_.end(), std::back_inserter(ended));
        relays_.erase(keep, relays_.end());
    }
    for (auto &r : ended) r.thread.join();
}

int TlsFront::ConnectBackend() const {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    SetSocketOptions(sock);
    const sockaddr_in a = Loopback(backend_port_);
    if (::connect(sock, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

void TlsFront::Serve(int client) {
    SetSocketOptions(client);
    SSL *ssl = SSL_new(ctx_);
    bool clean = false;
    std::shared_ptr<ClientConnection> conn;
    int backend = -1, relay_port = -1;
    // The handshake starts once the client's first bytes are here (or not at all, when the server stops first).
    if (ssl && SSL_set_fd(ssl, client) == 1 && WaitPeer(client, POLLIN, stopping_) && SSL_accept(ssl) == 1) {
        ++accepted_;
        // A record that carries no data (a key update, say) makes SSL_read return instead of blocking for the
        // next one, so the answer side is never held up behind it.
        SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
        backend = ConnectBackend();
        relay_port = backend >= 0 ? LocalPort(backend) : -1;
        if (relay_port > 0) {
            conn = std::make_shared<ClientConnection>(client);
            {
                std::lock_guard lock(mu_);
                by_port_[relay_port] = conn;
            }
            clean = Shuttle(ssl, client, backend, *conn);
            std::lock_guard lock(mu_);
            by_port_.erase(relay_port);
        }
        if (clean) SSL_shutdown(ssl);
    }
    if (conn) conn->Closed();
    SSL_free(ssl);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    if (backend >= 0) ::close(backend);
}

// Moves bytes both ways until one side ends: true when the HTTP server closed the connection (after its last
// answer on it, or an idle one), so the client gets a TLS close.
bool TlsFront::Shuttle(SSL *ssl, int client, int backend, ClientConnection &conn) {
    auto to_server = [backend](const char *p, size_t k) {
        ssize_t w;
        do w = ::send(backend, p, k, MSG_NOSIGNAL);
        while (w < 0 && errno == EINTR);
        return w;
    };
    auto to_client = [ssl](const char *p, size_t k) { return ssize_t{SSL_write(ssl, p, static_cast<int>(k))}; };
    char buf[16 * 1024];
    while (!stopping_ && !conn.dropped()) {
        bool from_client = SSL_pending(ssl) > 0, from_server = false;
        if (!from_client) {
            pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            int r = poll(p, 2, kSliceMs);
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
            from_client = p[0].revents != 0;
            from_server = p[1].revents != 0;
        }
        if (from_client) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                conn.Received(buf, static_cast<size_t>(n));
                if (!WriteAll(backend, buf, static_cast<size_t>(n), stopping_, to_server)) return false;
            } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
                return false;  // the client closed or went away
            }
        }
        if (from_server) {
            ssize_t n = ::recv(backend, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false;
            }
            conn.Answered();
            if (conn.dropped() || !WriteAll(client, buf, static_cast<size_t>(n), stopping_, to_client)) return false;
        }
    }
    return false;
}

}  // namespace identity_server
