// Clients that flood the enrolment port without ever sending a whole request, each reconnecting as soon as its
// connection ends, driven by one thread of non-blocking sockets: the load behind which a genuine request must
// still be answered. Each kind sends the start of a request ("ENROLL2,0123456789") and then:
// - Partial: nothing more, until the service ends the connection;
// - Trickle: one more byte a second;
// - HalfClose: ends its sending side at once;
// - Reset: resets the connection at once.
// Counted per run: connections made, connections the service ended, its replies, and the shortest time from a
// connect call to a reply. Winsock must be started.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "enrollment_port.h"

namespace optest {

enum class FloodKind { Partial, Trickle, HalfClose, Reset };

inline const char *FloodKindName(FloodKind kind) {
    switch (kind) {
    case FloodKind::Partial: return "partial senders";
    case FloodKind::Trickle: return "one byte a second";
    case FloodKind::HalfClose: return "half-closers";
    case FloodKind::Reset: return "resetters";
    }
    return "?";
}

class FloodClients {
public:
    using Clock = std::chrono::steady_clock;

    FloodClients(FloodKind kind, int clients) : kind_(kind), clients_(static_cast<size_t>(clients)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~FloodClients() { Stop(); }
    FloodClients(const FloodClients &) = delete;
    FloodClients &operator=(const FloodClients &) = delete;

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Connections the service accepted or queued (the connect completed).
    long Connected() const { return connected_; }
    // Connections the service ended (closed or reset) before the client did; a resetter's never are.
    long EndedByService() const { return ended_; }
    // Connect attempts that failed (refused, or out of descriptors or ports here).
    long Failed() const { return failed_; }
    // The service's replies, by text, with how many came.
    std::map<std::string, long> Replies() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }
    // The shortest time from a connect call to the service's reply on that connection; max() while none came. The
    // service accepted the connection after the call, so this is never shorter than what it allowed the connection.
    Clock::duration ShortestLife() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return shortest_;
    }

private:
    static constexpr char kStart[] = "ENROLL2,0123456789";
    static constexpr size_t kStartLength = sizeof kStart - 1;

    struct Client {
        SOCKET socket = INVALID_SOCKET;
        bool connecting = false;
        Clock::time_point calledAt{};  // when connect was called
        size_t sent = 0;               // bytes of kStart sent
        Clock::time_point nextByte{};  // Trickle: when the next byte goes
        std::string reply;
    };

    void Open(Client &c) {
        c = Client();
        c.calledAt = Clock::now();
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            ++failed_;
            return;
        }
        ULONG nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        const sockaddr_in a = EnrollmentPortAddress();
        if (connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
            c.socket = s;
            Connected(c);
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            c.socket = s;
            c.connecting = true;
        } else {
            ++failed_;
            closesocket(s);
        }
    }

    void Connected(Client &c) {
        c.connecting = false;
        ++connected_;
        const size_t first = kind_ == FloodKind::Trickle ? 1 : kStartLength;
        c.sent = std::max(0, static_cast<int>(send(c.socket, kStart, static_cast<int>(first), 0)));
        c.nextByte = Clock::now() + std::chrono::seconds(1);
        if (kind_ == FloodKind::HalfClose) shutdown(c.socket, SD_SEND);
        if (kind_ == FloodKind::Reset) {
            linger abort{1, 0};
            setsockopt(c.socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abort), sizeof abort);
            closesocket(c.socket);
            c.socket = INVALID_SOCKET;
        }
    }

    // The service ended the connection: what it said, and how long the connection had lived.
    void EndedByService(Client &c) {
        const Clock::duration life = Clock::now() - c.calledAt;
        ++ended_;
        std::lock_guard<std::mutex> lock(mutex_);
        ++replies_[c.reply];
        if (!c.reply.empty()) shortest_ = std::min(shortest_, life);
    }

    void Run() {
        std::vector<Client> clients(clients_);
        std::vector<WSAPOLLFD> fds(clients_);
        while (!stop_) {
            const Clock::time_point now = Clock::now();
            for (Client &c : clients) {
                if (c.socket == INVALID_SOCKET) Open(c);
                if (c.socket != INVALID_SOCKET && kind_ == FloodKind::Trickle && !c.connecting &&
                    c.sent < kStartLength && now >= c.nextByte) {
                    if (send(c.socket, kStart + c.sent, 1, 0) == 1) ++c.sent;
                    c.nextByte += std::chrono::seconds(1);
                }
            }
            for (size_t i = 0; i < clients.size(); ++i) {
                const Client &c = clients[i];
                fds[i] = WSAPOLLFD{c.socket, static_cast<SHORT>(c.connecting ? POLLWRNORM : POLLRDNORM), 0};
            }
            WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 20);
            for (size_t i = 0; i < clients.size(); ++i) {
                Client &c = clients[i];
                if (c.socket == INVALID_SOCKET || fds[i].revents == 0) continue;
                if (c.connecting) {
                    int error = 0;
                    int size = sizeof error;
                    getsockopt(c.socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size);
                    if (error == 0 && !(fds[i].revents & (POLLERR | POLLHUP))) {
                        Connected(c);
                    } else {
                        ++failed_;
                        closesocket(c.socket);
                        c.socket = INVALID_SOCKET;
                    }
                    continue;
                }
                char buffer[256];
                const int got = recv(c.socket, buffer, sizeof buffer, 0);
                if (got > 0) {
                    c.reply.append(buffer, static_cast<size_t>(got));
                    continue;
                }
                if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
                EndedByService(c);
                closesocket(c.socket);
                c.socket = INVALID_SOCKET;
            }
        }
        for (Client &c : clients)
            if (c.socket != INVALID_SOCKET) closesocket(c.socket);
    }

    const FloodKind kind_;
    const size_t clients_;
    std::atomic<bool> stop_{false};
    std::atomic<long> connected_{0}, ended_{0}, failed_{0};
    mutable std::mutex mutex_;
    std::map<std::string, long> replies_;
    Clock::duration shortest_ = Clock::duration::max();
    std::thread thread_;
};

}  // namespace optest
