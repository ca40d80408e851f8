// Remote Desktop Services session queries (wtsapi32.h) over the simulated machine's sessions.
//
// Sessions: 0 ("Services", nobody signed in) always; 1 (the console, nobody signed in yet) unless recorded
// otherwise; the calling process's own session (env PAL_SESSION_ID), whose user is the process's account
// (env PAL_ACCOUNT) unless that is a service account (SYSTEM, LOCAL SERVICE, NETWORK SERVICE: nobody signed in,
// WTSConnected), WTSActive with a user, and remote when env PAL_REMOTE_SESSION is "1"; and the sessions recorded
// with PalSetSession, which take precedence over the rest.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

#define WTS_CURRENT_SERVER ((HANDLE)NULL)
#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)
#define WTS_CURRENT_SERVER_NAME (NULL)
#define WTS_CURRENT_SESSION ((DWORD)-1)
#define WTS_ANY_SESSION ((DWORD)-2)

#define WTS_PROTOCOL_TYPE_CONSOLE 0
#define WTS_PROTOCOL_TYPE_ICA 1
#define WTS_PROTOCOL_TYPE_RDP 2

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef enum _WTS_INFO_CLASS {
    WTSInitialProgram,
    WTSApplicationName,
    WTSWorkingDirectory,
    WTSOEMId,
    WTSSessionId,
    WTSUserName,
    WTSWinStationName,
    WTSDomainName,
    WTSConnectState,
    WTSClientBuildNumber,
    WTSClientName,
    WTSClientDirectory,
    WTSClientProductId,
    WTSClientHardwareId,
    WTSClientAddress,
    WTSClientDisplay,
    WTSClientProtocolType,
    WTSIdleTime,
    WTSLogonTime,
    WTSIncomingBytes,
    WTSOutgoingBytes,
    WTSIncomingFrames,
    WTSOutgoingFrames,
    WTSClientInfo,
    WTSSessionInfo,
    WTSSessionInfoEx,
    WTSConfigInfo,
    WTSValidationInfo,
    WTSSessionAddressV4,
    WTSIsRemoteSession
} WTS_INFO_CLASS;

typedef struct _WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

typedef struct _WTS_SESSION_INFOA {
    DWORD SessionId;
    LPSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOA, *PWTS_SESSION_INFOA;

// hServer must be WTS_CURRENT_SERVER_HANDLE (else ERROR_INVALID_HANDLE). Classes answered: WTSSessionId (DWORD),
// WTSUserName and WTSDomainName ("" while nobody is signed in), WTSWinStationName ("Services", "Console",
// "RDP-Tcp#<id>", "" when disconnected), WTSConnectState (DWORD), WTSClientProtocolType (USHORT); other valid
// classes ERROR_NOT_SUPPORTED, unknown ones ERROR_INVALID_PARAMETER. *pBytesReturned counts the terminator of a
// text. An unknown session gives ERROR_CTX_WINSTATION_NOT_FOUND. The buffer is freed with WTSFreeMemory.
PALAPI BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                        LPWSTR *ppBuffer, DWORD *pBytesReturned);
PALAPI BOOL WTSQuerySessionInformationA(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                        LPSTR *ppBuffer, DWORD *pBytesReturned);
// Reserved 0 and Version 1 (else ERROR_INVALID_PARAMETER); the sessions in id order.
PALAPI BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_SESSION_INFOW *ppSessionInfo,
                                  DWORD *pCount);
PALAPI VOID WTSFreeMemory(PVOID pMemory);
// A primary token of the user signed in to the session (closed with CloseHandle); its TokenSessionId is that
// session, so programs started with it (CreateProcessAsUserW) run there. Only a caller acting as SYSTEM
// gets one (ERROR_PRIVILEGE_NOT_HELD); ERROR_NO_TOKEN when nobody is signed in to the session,
// ERROR_CTX_WINSTATION_NOT_FOUND for an unknown session, ERROR_INVALID_PARAMETER for phToken NULL.
PALAPI BOOL WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);
// The lowest recorded session at the console, else the process's own local session (1 and up), else 1.
PALAPI DWORD WTSGetActiveConsoleSessionId(void);

// Logs the session's user off: a remote session ends, the console (session 1) goes back to the sign-in screen
// (WTSConnected, nobody signed in). Running services that accept session changes then get WTS_SESSION_LOGOFF
// (queued, so a service may log a session off from its own handler). hServer must be WTS_CURRENT_SERVER_HANDLE;
// an unknown session gives ERROR_CTX_WINSTATION_NOT_FOUND; a session nobody is signed in to changes nothing.
// The logoff is complete when the call returns, whatever bWait says.
PALAPI BOOL WTSLogoffSession(HANDLE hServer, DWORD SessionId, BOOL bWait);
// user32's LockWorkStation, which acts on the session table: locks the calling process's session (it stays WTSActive,
// flagged PAL_SESSION_LOCKED) and queues WTS_SESSION_LOCK to the running services that accept session changes. A
// session that is locked already stays so without a second notice. FALSE with ERROR_ACCESS_DENIED when nobody is
// signed in to the session (services run in session 0).
PALAPI BOOL LockWorkStation(void);
// The session of a process: this process's from env PAL_SESSION_ID (0 when unset), another's from its
// environment. ERROR_INVALID_PARAMETER for a process that does not run.
PALAPI BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD *pSessionId);

// ---- pal: the machine's sessions (used by the machine tool and tests) ----
#define PAL_SESSION_REMOTE 0x0001
// The session's workstation is locked (it stays WTSActive, as on Windows).
#define PAL_SESSION_LOCKED 0x0002
// Records session SessionId (not WTS_CURRENT_SESSION or WTS_ANY_SESSION): Account signed in ("user",
// "DOMAIN\user"; NULL or "" for nobody), its state, PAL_SESSION_* flags. Returns a Win32 error.
PALAPI DWORD PalSetSession(DWORD SessionId, LPCWSTR Account, WTS_CONNECTSTATE_CLASS State, DWORD Flags);
// Forgets a recorded session; ERROR_NOT_FOUND when none was recorded.
PALAPI DWORD PalRemoveSession(DWORD SessionId);
// The PAL_SESSION_* flags of a session (0 for one not recorded); ERROR_CTX_WINSTATION_NOT_FOUND when the machine
// has no such session.
PALAPI DWORD PalGetSessionFlags(DWORD SessionId, DWORD *Flags);

#define WTSQuerySessionInformation WTSQuerySessionInformationW
#define WTSEnumerateSessions WTSEnumerateSessionsW
#define WTS_SESSION_INFO WTS_SESSION_INFOW
#define PWTS_SESSION_INFO PWTS_SESSION_INFOW
