// Winsock on the host's sockets. A SOCKET is the host's descriptor; the socket calls below are pal's, under
// their Winsock names, so that failures set the thread's last error to the WSAE* code Windows gives
// (WSAGetLastError), send never raises SIGPIPE, and addresses follow the machine:
// - Each simulated machine has a loopback address of its own, 127.a.b.c, derived from its PAL_ROOT
//   (PalGetMachineLoopback). The machine's 127.0.0.1 and its any-address map to it in bind and connect, and back
//   in accept, getsockname and getpeername. So two machines (two tests running at once) can both listen on the
//   same Windows port, while within one machine a taken port gives WSAEADDRINUSE as on Windows. Other addresses
//   are the host's.
// - bind lets a TCP port be bound again while old connections of it linger (TIME_WAIT), as Windows does.
// - closesocket also shuts the socket down, so that a thread blocked in accept or recv on it returns.
// - setsockopt SO_RCVTIMEO / SO_SNDTIMEO take a DWORD of milliseconds; a receive that times out gives
//   WSAETIMEDOUT. SO_EXCLUSIVEADDRUSE is accepted (Linux never shares a listening port).
// - select ignores nfds, as Windows does. WSAPoll takes Windows' WSAPOLLFD (a SOCKET, not an int) and, as on
//   Windows, reading interest is one thing: POLLIN or POLLRDNORM asked reports both when data (or a connection to
//   accept, or the end) is there; POLLOUT and POLLWRNORM likewise. A descriptor that is no socket gives POLLNVAL.
// The Winsock names are macros for pal's functions; host code that includes this header sees them too.
// Also here: start-up and clean-up, the thread's socket error, and the host-name functions, which answer for
// the simulated machine:
// - gethostname gives the machine's DNS host name: the registry value Hostname under
//   HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters, else ComputerName under
//   HKLM\SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName, else the host's name;
// - gethostbyname looks in the machine's hosts file (C:\Windows\System32\drivers\etc\hosts) first, then asks
//   the host resolver for IPv4 addresses; names under ".invalid" never resolve. A name that does not resolve
//   gives NULL with WSAHOST_NOT_FOUND. The result belongs to the calling thread until its next call.
// Both fail with WSANOTINITIALISED until WSAStartup has been called.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

typedef struct hostent HOSTENT, *PHOSTENT, *LPHOSTENT;
typedef struct in_addr IN_ADDR, *PIN_ADDR, *LPIN_ADDR;
typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;
typedef struct timeval TIMEVAL, *PTIMEVAL, *LPTIMEVAL;

// The POLL* flags are the host's (<poll.h>); only their names are used.
typedef struct PalWsaPollFd {
    SOCKET fd;
    SHORT events;
    SHORT revents;
} WSAPOLLFD, *PWSAPOLLFD, *LPWSAPOLLFD;

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#define SO_EXCLUSIVEADDRUSE ((int)(~SO_REUSEADDR))

#ifndef WSABASEERR
#define WSABASEERR 10000
#endif
#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEDESTADDRREQ 10039L
#define WSAEMSGSIZE 10040L
#define WSAEPROTOTYPE 10041L
#define WSAENOPROTOOPT 10042L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEOPNOTSUPP 10045L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAEHOSTUNREACH 10065L
#define WSAEPROCLIM 10067L
#define WSASYSNOTREADY 10091L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSAHOST_NOT_FOUND 11001L
#define WSATRY_AGAIN 11002L
#define WSANO_RECOVERY 11003L
#define WSANO_DATA 11004L

PALAPI int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
PALAPI int WSACleanup(void);
PALAPI int WSAGetLastError(void);
PALAPI void WSASetLastError(int iError);

PALAPI int PalWsGetHostName(char *name, int namelen);
PALAPI struct hostent *PalWsGetHostByName(const char *name);

// The socket calls (Winsock's signatures). Each returns SOCKET_ERROR / INVALID_SOCKET with the WSAE* code as the
// thread's last error. socket needs WSAStartup (WSANOTINITIALISED); sockets already made keep working.
PALAPI SOCKET PalWsSocket(int af, int type, int protocol);
PALAPI int PalWsBind(SOCKET s, const struct sockaddr *name, int namelen);
PALAPI int PalWsListen(SOCKET s, int backlog);
PALAPI SOCKET PalWsAccept(SOCKET s, struct sockaddr *addr, int *addrlen);
PALAPI int PalWsConnect(SOCKET s, const struct sockaddr *name, int namelen);
PALAPI int PalWsSend(SOCKET s, const char *buf, int len, int flags);
PALAPI int PalWsRecv(SOCKET s, char *buf, int len, int flags);
PALAPI int PalWsShutdown(SOCKET s, int how);
PALAPI int closesocket(SOCKET s);
PALAPI int ioctlsocket(SOCKET s, LONG cmd, ULONG *argp);
// At most timeout milliseconds (negative: no limit); the count of entries with revents set, 0 when the time ran
// out, SOCKET_ERROR with WSAEINVAL for no entries or WSAENOBUFS when memory runs out.
PALAPI int WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout);
PALAPI int PalWsSelect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const struct timeval *timeout);
PALAPI int PalWsSetSockOpt(SOCKET s, int level, int optname, const char *optval, int optlen);
PALAPI int PalWsGetSockOpt(SOCKET s, int level, int optname, char *optval, int *optlen);
PALAPI int PalWsGetSockName(SOCKET s, struct sockaddr *name, int *namelen);
PALAPI int PalWsGetPeerName(SOCKET s, struct sockaddr *name, int *namelen);

// pal: the host address that stands for this machine's 127.0.0.1 (network byte order); 127.0.0.1 itself when no
// machine is set (PAL_ROOT unset).
PALAPI IN_ADDR PalGetMachineLoopback(void);

// The Winsock names of the machine-aware functions.
#define gethostname PalWsGetHostName
#define gethostbyname PalWsGetHostByName
#define socket PalWsSocket
#define bind PalWsBind
#define listen PalWsListen
#define accept PalWsAccept
#define connect PalWsConnect
#define send PalWsSend
#define recv PalWsRecv
#define shutdown PalWsShutdown
#define select PalWsSelect
#define setsockopt PalWsSetSockOpt
#define getsockopt PalWsGetSockOpt
#define getsockname PalWsGetSockName
#define getpeername PalWsGetPeerName
