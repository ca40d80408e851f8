// Winsock on the host's sockets. Sockets are the host's descriptors (socket, connect, send, recv keep their
// names); what Windows adds is here: start-up and clean-up, the thread's socket error, and the host-name
// functions, which answer for the simulated machine:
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
#include <sys/socket.h>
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

#ifndef WSABASEERR
#define WSABASEERR 10000
#endif
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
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

// The Winsock names of the machine-aware functions.
#define gethostname PalWsGetHostName
#define gethostbyname PalWsGetHostByName
