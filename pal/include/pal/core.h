// Process-wide essentials: the thread's last error, handles, and the test hook that forgets cached state.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/access.h"

PALAPI DWORD GetLastError(void);
PALAPI void SetLastError(DWORD dwErrCode);

// Closes a handle of any kind (event, mutex, thread, file, process, pipe, ...).
PALAPI BOOL CloseHandle(HANDLE hObject);

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
PALAPI HANDLE GetCurrentProcess(void);
PALAPI HANDLE GetCurrentThread(void);
PALAPI BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// Per-handle flags. HANDLE_FLAG_INHERIT decides whether a standard handle passes to a child (see process.h);
// HANDLE_FLAG_PROTECT_FROM_CLOSE is kept but not enforced. Pseudo handles give ERROR_INVALID_HANDLE.
#define HANDLE_FLAG_INHERIT 0x00000001
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002
PALAPI BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);
PALAPI BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags);

// Drops every per-process cache that depends on $PAL_ROOT (open registry connection, clock offset read
// from the environment, ...). Tests call it after pointing PAL_ROOT at a fresh machine.
PALAPI void PalResetProcessState(void);
