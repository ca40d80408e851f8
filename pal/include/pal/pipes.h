// Named pipes ("\\.\pipe\NAME") on Unix domain sockets, overlapped I/O on pipe handles, and the identity of a
// pipe's peer processes.
//
// Each server instance is a listening SOCK_SEQPACKET socket under $PAL_ROOT/pipes/; the pipe name is matched
// without case. One WriteFile is one message; a byte-read-mode handle reads across message boundaries.
// Overlapped handles (FILE_FLAG_OVERLAPPED) run ReadFile, WriteFile and ConnectNamedPipe in the background:
// they return FALSE with ERROR_IO_PENDING, reset and later set OVERLAPPED.hEvent, and end with
// GetOverlappedResult; CancelIoEx ends them with ERROR_OPERATION_ABORTED. That is how a caller bounds a read:
// WaitForSingleObject(ov.hEvent, ms), then CancelIoEx + GetOverlappedResult(TRUE) on time-out.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/files.h"
#include "pal/process.h"  // OpenProcess and the other process calls pipe users make

#ifndef PIPE_ACCESS_INBOUND
#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#endif
#ifndef FILE_FLAG_FIRST_PIPE_INSTANCE
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#endif
#ifndef PIPE_TYPE_BYTE
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#endif
#ifndef PIPE_UNLIMITED_INSTANCES
#define PIPE_UNLIMITED_INSTANCES 255u
#endif
#ifndef NMPWAIT_WAIT_FOREVER
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_NOWAIT 0x00000001u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu
#endif
#ifndef PIPE_CLIENT_END
#define PIPE_CLIENT_END 0x00000000u
#define PIPE_SERVER_END 0x00000001u
#endif
#ifndef HasOverlappedIoCompleted
#define HasOverlappedIoCompleted(ov) ((NTSTATUS)(ov)->Internal != STATUS_PENDING)
#endif

// ---- server side ----
// dwOpenMode: PIPE_ACCESS_* | FILE_FLAG_FIRST_PIPE_INSTANCE (ERROR_ACCESS_DENIED when an instance exists) |
// FILE_FLAG_OVERLAPPED. ERROR_PIPE_BUSY past nMaxInstances (1..255, 255 = unlimited). The security descriptor
// of lpSecurityAttributes is recorded as SDDL (PalGetPipeSddl); access is not enforced.
PALAPI HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes);
PALAPI HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Blocks until a client connects. FALSE with ERROR_PIPE_CONNECTED when one connected before the call
// (callers treat it as success); ERROR_NO_DATA when that client already closed.
PALAPI BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
// Drops the client (its reads then fail). The instance takes no client until ConnectNamedPipe is called on it
// again: meanwhile clients find it busy and WaitNamedPipe does not count it.
PALAPI BOOL DisconnectNamedPipe(HANDLE hNamedPipe);
PALAPI BOOL ImpersonateNamedPipeClient(HANDLE hNamedPipe);  // accepted, no effect

// ---- client side (CreateFileW of "\\.\pipe\NAME" opens a client end) ----
// TRUE as soon as an instance listens for a client (new, or listening again after a disconnect), also one made
// listening by another process while it waits; another client may still take it first, and CreateFile then fails
// with ERROR_PIPE_BUSY again. ERROR_SEM_TIMEOUT after nTimeOut ms (NMPWAIT_USE_DEFAULT_WAIT: the server's
// default, 50 ms when 0; NMPWAIT_WAIT_FOREVER); ERROR_FILE_NOT_FOUND when no instance exists.
PALAPI BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut);
PALAPI BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut);

// ---- either end ----
// lpMode: PIPE_READMODE_BYTE / PIPE_READMODE_MESSAGE (message mode on a byte pipe: ERROR_INVALID_PARAMETER),
// PIPE_WAIT. Collection count and time-out are accepted and ignored.
PALAPI BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout);
PALAPI BOOL GetNamedPipeInfo(HANDLE hNamedPipe, LPDWORD lpFlags, LPDWORD lpOutBufferSize, LPDWORD lpInBufferSize,
                             LPDWORD lpMaxInstances);
// Copies what can be read without removing it; *lpTotalBytesAvail counts all queued bytes,
// *lpBytesLeftThisMessage what remains of the next message past nBufferSize.
PALAPI BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                          LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
// Process ids of the two ends (from the sockets' peer credentials).
PALAPI BOOL GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId);
PALAPI BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId);

// ---- overlapped I/O ----
// bWait: wait for the operation's end. ERROR_IO_INCOMPLETE while it runs and bWait is FALSE.
PALAPI BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);
// Cancels lpOverlapped's operation on hFile (null: all of them); ERROR_NOT_FOUND when none is pending.
PALAPI BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
PALAPI BOOL CancelIo(HANDLE hFile);

// ---- test hooks ----
// The SDDL recorded for the pipe NAME ("\\.\pipe\NAME") by its first instance; empty when the instance had
// no security attributes. Returns the length without terminator, 0 with ERROR_FILE_NOT_FOUND when no such pipe
// and the needed size (with terminator) when cchBuffer is too small.
PALAPI DWORD PalGetPipeSddl(LPCWSTR lpName, LPWSTR lpBuffer, DWORD cchBuffer);
