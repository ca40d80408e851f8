// The identity-server stand-in's HTTPS side: its own TLS connections, each relayed as plain HTTP to the API's
// HTTP server on a loopback port that only the relays use. A request's handler finds its client connection by the
// remote port the HTTP server reports (the relay's own port), to read the request head as the client sent it or to
// end the connection with no answer.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace identity_server {

// One client's TLS connection as its requests' handlers see it.
class ClientConnection {
public:
    explicit ClientConnection(int sock) : sock_(sock) {}

    // The head of the request now being handled, as the client sent it: header lines in order, empty values and
    // percent signs kept (an HTTP server library drops the one and decodes the other). Empty when the bytes
    // seen hold no head with this request line.
    std::string TakeHead(const std::string &method, const std::string &target);
    // Ends the connection under the TLS layer: the client sees it close with no answer.
    void Drop();
    bool dropped() const { return dropped_; }

    // The relay's side: the client's bytes as they arrive, the first answer bytes after them, and the end (before
    // the socket is closed, so that a handler that drops late cannot reach a socket that is no longer this one).
    void Received(const char *data, size_t size);
    void Answered();
    void Closed();

private:
    const int sock_;
    std::atomic<bool> dropped_{false};
    std::mutex mu_;  // all below, and the socket's life
    bool open_ = true;
    std::string seen_;               // the client's bytes since the last head was taken
    std::vector<size_t> exchanges_;  // where in seen_ the client spoke again after an answer
    bool answered_ = true;
};

class TlsFront {
public:
    // ctx is owned from here on. stopping ends every wait within a slice; accepted counts completed handshakes.
    TlsFront(SSL_CTX *ctx, const std::atomic<bool> &stopping, std::atomic<size_t> &accepted);
    ~TlsFront();
    TlsFront(const TlsFront &) = delete;
    TlsFront &operator=(const TlsFront &) = delete;

    // Binds 127.0.0.1:port (0: ephemeral); the port bound, or -1.
    int Bind(int port);
    // Accepts clients (on a thread of its own) and relays each to 127.0.0.1:backend_port.
    void Start(int backend_port);
    // Once stopping is set: waits for the acceptor to end, closes the listener, and waits for every relay.
    void Join();

    // The connection whose relay has this local port, or null (already ended, or not ours).
    std::shared_ptr<ClientConnection> Find(int relay_port) const;

    // Bound on waiting for a client that went away without closing; a stopping server ends the wait at once.
    static constexpr int kClientWaitMs = 60000;

private:
    struct Relay {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void Accept();
    void Serve(int client);
    bool Shuttle(SSL *ssl, int client, int backend, ClientConnection &conn);
    int ConnectBackend() const;
    void Reap(bool all);

    SSL_CTX *ctx_;
    const std::atomic<bool> &stopping_;
    std::atomic<size_t> &accepted_;
    int listener_ = -1;
    int backend_port_ = -1;
    std::thread acceptor_;

    mutable std::mutex mu_;  // relays_ and by_port_
    std::vector<Relay> relays_;
    std::map<int, std::shared_ptr<ClientConnection>> by_port_;
};

}  // namespace identity_server
