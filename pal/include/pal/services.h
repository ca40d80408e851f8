// The service control manager (winsvc.h): the client calls that install, configure, start, stop and query
// services, and the service side (the control dispatcher, the control handler, status reports).
//
// Configuration is the registry's, where Windows keeps it: HKLM\SYSTEM\CurrentControlSet\Services\<name> with
// Type, Start, ErrorControl, ImagePath, DisplayName, ObjectName (the account), Group, DependOnService and
// DeleteFlag. A service account's password is kept apart, protected with the machine's DPAPI key.
//
// The live state (state, accepted controls, exit codes, checkpoint, wait hint, process id) is the machine's
// ($PAL_ROOT/services.db), shared by every process that acts on the machine; no manager process runs. A
// service whose process has ended without reporting SERVICE_STOPPED (crashed, terminated) is found the next time
// anyone looks and reads SERVICE_STOPPED with ERROR_PROCESS_ABORTED. StartServiceW checks the account (its
// password and SeServiceLogonRight, not for LocalSystem, LocalService and NetworkService), starts ImagePath (a
// program without a drive is System32's; an unquoted path with blanks is never guessed at) through the process
// facility as a new process running as that account in session 0, in C:\Windows\System32, with its standard
// output and error appended to C:\Windows\Logs\Services\<name>.log, and returns once the program's
// StartServiceCtrlDispatcherW has taken the start arguments (not when it reports running). Controls go to the service process over a control
// channel of its own (a local socket named after the machine and the start); its handler runs them one at a time
// on the thread that called StartServiceCtrlDispatcherW.
//
// Handles from OpenSCManagerW / OpenServiceW / CreateServiceW are closed with CloseServiceHandle; each call checks
// the access it was opened with (ERROR_ACCESS_DENIED), not who opened it. Functions set the last error.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

DECLARE_HANDLE(SC_HANDLE);
typedef SC_HANDLE *LPSC_HANDLE;
DECLARE_HANDLE(SERVICE_STATUS_HANDLE);

#define SERVICES_ACTIVE_DATABASEW W("ServicesActive")
#define SERVICES_FAILED_DATABASEW W("ServicesFailed")
#define SERVICE_NO_CHANGE 0xffffffff

// Service manager access.
#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
#define SC_MANAGER_ALL_ACCESS 0xF003F

// Service access.
#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
#define SERVICE_ALL_ACCESS 0xF01FF

// Types.
#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
#define SERVICE_WIN32 (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)
#define SERVICE_INTERACTIVE_PROCESS 0x00000100

// Start types and error control.
#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004
#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_ERROR_SEVERE 0x00000002
#define SERVICE_ERROR_CRITICAL 0x00000003

// States.
#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

// Controls.
#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006
#define SERVICE_CONTROL_NETBINDADD 0x00000007
#define SERVICE_CONTROL_NETBINDREMOVE 0x00000008
#define SERVICE_CONTROL_NETBINDENABLE 0x00000009
#define SERVICE_CONTROL_NETBINDDISABLE 0x0000000A
#define SERVICE_CONTROL_DEVICEEVENT 0x0000000B
#define SERVICE_CONTROL_HARDWAREPROFILECHANGE 0x0000000C
#define SERVICE_CONTROL_POWEREVENT 0x0000000D
#define SERVICE_CONTROL_SESSIONCHANGE 0x0000000E
#define SERVICE_CONTROL_PRESHUTDOWN 0x0000000F
#define SERVICE_CONTROL_TIMECHANGE 0x00000010

// Controls a service accepts.
#define SERVICE_ACCEPT_STOP 0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008
#define SERVICE_ACCEPT_NETBINDCHANGE 0x00000010
#define SERVICE_ACCEPT_HARDWAREPROFILECHANGE 0x00000020
#define SERVICE_ACCEPT_POWEREVENT 0x00000040
#define SERVICE_ACCEPT_SESSIONCHANGE 0x00000080
#define SERVICE_ACCEPT_PRESHUTDOWN 0x00000100
#define SERVICE_ACCEPT_TIMECHANGE 0x00000200

#define SERVICE_RUNS_IN_SYSTEM_PROCESS 0x00000001

// Session change events (the event type of SERVICE_CONTROL_SESSIONCHANGE) and their record.
#define WTS_CONSOLE_CONNECT 0x1
#define WTS_CONSOLE_DISCONNECT 0x2
#define WTS_REMOTE_CONNECT 0x3
#define WTS_REMOTE_DISCONNECT 0x4
#define WTS_SESSION_LOGON 0x5
#define WTS_SESSION_LOGOFF 0x6
#define WTS_SESSION_LOCK 0x7
#define WTS_SESSION_UNLOCK 0x8
#define WTS_SESSION_REMOTE_CONTROL 0x9
#define WTS_SESSION_CREATE 0xA
#define WTS_SESSION_TERMINATE 0xB
typedef struct tagWTSSESSION_NOTIFICATION {
    DWORD cbSize;
    DWORD dwSessionId;
} WTSSESSION_NOTIFICATION, *PWTSSESSION_NOTIFICATION;

// Power events (the event type of SERVICE_CONTROL_POWEREVENT).
#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMPOWERSTATUSCHANGE 0x000A
#define PBT_APMRESUMEAUTOMATIC 0x0012
#define PBT_POWERSETTINGCHANGE 0x8013

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct _SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef enum _SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 } SC_STATUS_TYPE;

typedef struct _QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
} QUERY_SERVICE_CONFIGW, *LPQUERY_SERVICE_CONFIGW;

typedef VOID(WINAPI *LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR *lpServiceArgVectors);
typedef struct _SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;
typedef DWORD(WINAPI *LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData,
                                             LPVOID lpContext);
typedef VOID(WINAPI *LPHANDLER_FUNCTION)(DWORD dwControl);

// ---- the client ----

// lpMachineName NULL, "" or this computer ("\\NAME" too), else RPC_S_SERVER_UNAVAILABLE; lpDatabaseName NULL or
// "ServicesActive", else ERROR_DATABASE_DOES_NOT_EXIST.
PALAPI SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
// ERROR_SERVICE_DOES_NOT_EXIST (1060) for a name with no key under Services; ERROR_INVALID_NAME for NULL.
PALAPI SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
// Own- and shared-process services (ERROR_INVALID_PARAMETER for drivers). Names are 1-256 characters without
// '/' or '\' (ERROR_INVALID_NAME); ERROR_SERVICE_EXISTS (1073) when taken, ERROR_SERVICE_MARKED_FOR_DELETE (1072)
// while an old one of the name waits to be deleted. lpServiceStartName NULL is "LocalSystem"; another account
// must exist (ERROR_INVALID_SERVICE_ACCOUNT, 1057); its password is checked only at start.
PALAPI SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword);
// Deletes at once when stopped, else marks it (DeleteFlag) and deletes it when it stops; 1072 when marked.
PALAPI BOOL DeleteService(SC_HANDLE hService);
PALAPI BOOL CloseServiceHandle(SC_HANDLE hSCObject);
PALAPI BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
// SC_STATUS_PROCESS_INFO only (ERROR_INVALID_LEVEL); cbBufSize below sizeof(SERVICE_STATUS_PROCESS) gives
// ERROR_INSUFFICIENT_BUFFER with *pcbBytesNeeded. dwProcessId is the service process's id while it is not stopped.
PALAPI BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded);
// The same size protocol (the strings follow the record in the buffer); at most 8 KiB.
PALAPI BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                                LPDWORD pcbBytesNeeded);
// DWORDs SERVICE_NO_CHANGE and NULL strings keep a setting. An account other than "LocalSystem" (".\LocalSystem",
// "NT AUTHORITY\LocalService", "NT AUTHORITY\NetworkService") must name a user of the machine or its domain
// (ERROR_INVALID_SERVICE_ACCOUNT); "LocalSystem" drops the stored password. lpPassword NULL keeps the stored one.
PALAPI BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                 LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                 LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                                 LPCWSTR lpDisplayName);
// ERROR_SERVICE_ALREADY_RUNNING (1056) unless stopped; ERROR_SERVICE_DISABLED (1058); 1072 when marked for
// deletion; ERROR_SERVICE_LOGON_FAILED (1069) when the account's password is wrong, the account may not log on
// as a service (flags) or lacks SeServiceLogonRight (or holds SeDenyServiceLogonRight); ERROR_FILE_NOT_FOUND when
// the program is missing; ERROR_PROCESS_ABORTED (1067) when it ends before its dispatcher starts;
// ERROR_SERVICE_REQUEST_TIMEOUT (1053) when the dispatcher does not start within ServicesPipeTimeout (ms, under
// HKLM\SYSTEM\CurrentControlSet\Control; 30000 by default; the process is then ended). ServiceMain gets the
// service's name and then these arguments.
PALAPI BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR *lpServiceArgVectors);
// dwControl: STOP, PAUSE, CONTINUE, INTERROGATE, PARAMCHANGE, the NETBIND controls, or 128-255 (user-defined);
// the system's controls (SHUTDOWN, SESSIONCHANGE, POWEREVENT, ...) give ERROR_INVALID_SERVICE_CONTROL (1052),
// other codes ERROR_INVALID_PARAMETER. ERROR_SERVICE_NOT_ACTIVE (1062) when stopped,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (1061) while start or stop is pending, 1052 for a control the service does
// not accept (INTERROGATE and user-defined controls always go), ERROR_SERVICE_REQUEST_TIMEOUT (1053) when the
// handler does not return within ServicesPipeTimeout. A handler's error result is the call's. lpServiceStatus
// (required) gets the status after the handler, and on the failures above.
PALAPI BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);

// ---- the service side ----

// Connects to the manager and runs controls on the calling thread until the service reports SERVICE_STOPPED;
// ServiceMain runs on a new thread with the service's name and the start arguments. FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063) when StartServiceW did not start this process (a program run
// from a console); ERROR_SERVICE_ALREADY_RUNNING when called twice; ERROR_INVALID_DATA for an empty table;
// ERROR_SERVICE_NOT_IN_EXE when the table lacks the service (an own-process service's single entry always serves).
PALAPI BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW *lpServiceStartTable);
// The service's name (without case), else ERROR_SERVICE_DOES_NOT_EXIST; ERROR_SERVICE_NOT_IN_EXE outside a
// running dispatcher. Registering again replaces the handler. Tests make it fail with an error of their choice by
// the REG_DWORD PalFailRegistration under the service's key's Parameters subkey.
PALAPI SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext);
PALAPI SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);
// ERROR_INVALID_HANDLE for a handle not from this process's registration, ERROR_INVALID_DATA for an unknown state.
// Each accepted report is also appended to $PAL_ROOT/services/status.log, one line for tests to read:
// "NAME<TAB>PID<TAB>STATE<TAB>0xACCEPTED<TAB>EXITCODE<TAB>SPECIFIC<TAB>CHECKPOINT<TAB>WAITHINT" (decimal).
PALAPI BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

// ---- pal: the system's controls, for the session table, the machine tool and tests ----
// Sends a control the system sends (SHUTDOWN, POWEREVENT, SESSIONCHANGE, ...) to a service that is not stopped and
// accepts it (else ERROR_SERVICE_NOT_ACTIVE / ERROR_SERVICE_CANNOT_ACCEPT_CTRL). lpEventData (cbEventData bytes)
// is copied to the service process. bWait: wait for the handler (its result, or 1053) rather than only queue it.
PALAPI DWORD PalSendServiceControl(LPCWSTR lpServiceName, DWORD dwControl, DWORD dwEventType, LPCVOID lpEventData,
                                   DWORD cbEventData, BOOL bWait);
// Sends SERVICE_CONTROL_SESSIONCHANGE (dwEventType, a WTSSESSION_NOTIFICATION for dwSessionId) to every service
// that is not stopped and accepts session changes, in name order. Returns ERROR_SUCCESS, or the first failure.
PALAPI DWORD PalNotifySessionChange(DWORD dwEventType, DWORD dwSessionId, BOOL bWait);
// Ends the processes of this machine's services that are still running (a test's clean-up); they read as stopped.
PALAPI void PalEndMachineServices(void);

#define OpenSCManager OpenSCManagerW
#define OpenService OpenServiceW
#define CreateService CreateServiceW
#define QueryServiceConfig QueryServiceConfigW
#define ChangeServiceConfig ChangeServiceConfigW
#define StartService StartServiceW
#define StartServiceCtrlDispatcher StartServiceCtrlDispatcherW
#define RegisterServiceCtrlHandlerEx RegisterServiceCtrlHandlerExW
#define RegisterServiceCtrlHandler RegisterServiceCtrlHandlerW
#define SERVICE_TABLE_ENTRY SERVICE_TABLE_ENTRYW
#define LPSERVICE_TABLE_ENTRY LPSERVICE_TABLE_ENTRYW
#define QUERY_SERVICE_CONFIG QUERY_SERVICE_CONFIGW
#define LPQUERY_SERVICE_CONFIG LPQUERY_SERVICE_CONFIGW
#define SERVICES_ACTIVE_DATABASE SERVICES_ACTIVE_DATABASEW
