// The enrolment command port, the machine's 127.0.0.1:44055, from outside the service: a client's connection, and
// a socket listening there as another program (or another build of the service) would. Winsock must be started.
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace optest {

inline sockaddr_in EnrollmentPortAddress() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(44055);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A connection whose receives wait at most receiveTimeoutMs; INVALID_SOCKET when nobody listens.
inline SOCKET ConnectToEnrollmentPort(DWORD receiveTimeoutMs) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    const sockaddr_in a = EnrollmentPortAddress();
    if (connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&receiveTimeoutMs), sizeof receiveTimeoutMs);
    return s;
}

// A socket listening on the port; INVALID_SOCKET (with the Winsock error) when the port is taken.
inline SOCKET ListenOnEnrollmentPort() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    const sockaddr_in a = EnrollmentPortAddress();
    if (bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
        const int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace optest
