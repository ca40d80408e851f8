// Synchronisation and threads: waits, events, mutexes, semaphores, critical sections, SRW locks, condition
// variables, one-time initialisation, interlocked operations, threads and thread-local storage.
//
// Named events, mutexes and semaphores are machine-wide objects: every process with the same $PAL_ROOT sees
// the same object under the same name. "Global\name" is the machine's global namespace; "Local\name" and a
// plain name belong to the caller's session (PAL_SESSION_ID, 0 when unset), which in session 0 is the global
// one, as on Windows. Names are case-sensitive; the namespace prefix is not.
// Waits and sleeps measure real time; the clock offset of time.h does not apply to them.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

// ---- access rights and flags
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTEX_MODIFY_STATE)
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_GET_CONTEXT 0x0008
#define THREAD_SET_CONTEXT 0x0010
#define THREAD_SET_INFORMATION 0x0020
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_SET_THREAD_TOKEN 0x0080
#define THREAD_IMPERSONATE 0x0100
#define THREAD_DIRECT_IMPERSONATION 0x0200
#define THREAD_SET_LIMITED_INFORMATION 0x0400
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#define CREATE_EVENT_MANUAL_RESET 0x00000001
#define CREATE_EVENT_INITIAL_SET 0x00000002
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001
#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004
#endif
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

#define MAXIMUM_WAIT_OBJECTS 64
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259
#endif
#define TLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFF)

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#define THREAD_MODE_BACKGROUND_BEGIN 0x00010000
#define THREAD_MODE_BACKGROUND_END 0x00020000

// ---- waits
// WaitForMultipleObjects with bWaitAll FALSE returns WAIT_OBJECT_0 + the lowest index that is signalled
// (WAIT_ABANDONED_0 + index for a mutex whose owner ended without releasing it); with TRUE it takes all
// objects together. At most MAXIMUM_WAIT_OBJECTS handles. Alertable waits are accepted; pal queues no APCs,
// so they never return WAIT_IO_COMPLETION.
PALAPI DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
PALAPI DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
PALAPI DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
PALAPI DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable);
PALAPI void Sleep(DWORD dwMilliseconds);
PALAPI DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
PALAPI BOOL SwitchToThread(void);

// ---- events
PALAPI HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
PALAPI HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
PALAPI HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess);
PALAPI HANDLE CreateEventExA(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess);
PALAPI HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
PALAPI HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
PALAPI BOOL SetEvent(HANDLE hEvent);
PALAPI BOOL ResetEvent(HANDLE hEvent);

// ---- mutexes
PALAPI HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
PALAPI HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
PALAPI HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess);
PALAPI HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
PALAPI HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
PALAPI BOOL ReleaseMutex(HANDLE hMutex);

// ---- semaphores
PALAPI HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName);
PALAPI HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName);
PALAPI HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                                 LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess);
PALAPI HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
PALAPI BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

#define CreateEvent CreateEventW
#define CreateEventEx CreateEventExW
#define OpenEvent OpenEventW
#define CreateMutex CreateMutexW
#define CreateMutexEx CreateMutexExW
#define OpenMutex OpenMutexW
#define CreateSemaphore CreateSemaphoreW
#define CreateSemaphoreEx CreateSemaphoreExW
#define OpenSemaphore OpenSemaphoreW

// ---- critical sections (recursive; the host lock lives in PalLock)
typedef struct _RTL_CRITICAL_SECTION_DEBUG *PRTL_CRITICAL_SECTION_DEBUG;
typedef struct _RTL_CRITICAL_SECTION {
    PRTL_CRITICAL_SECTION_DEBUG DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;  // thread id of the owner, 0 when free
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
    ULONG_PTR PalLock[6];
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;
#define CRITICAL_SECTION_NO_DEBUG_INFO 0x01000000

PALAPI void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PALAPI BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
PALAPI BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount, DWORD Flags);
PALAPI DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
PALAPI void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PALAPI BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PALAPI void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PALAPI void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- slim reader/writer locks, condition variables, one-time initialisation (all zero-initialisable)
typedef struct _RTL_SRWLOCK { PVOID Ptr; } RTL_SRWLOCK, SRWLOCK, *PSRWLOCK;
#define SRWLOCK_INIT {0}
typedef struct _RTL_CONDITION_VARIABLE { PVOID Ptr; } RTL_CONDITION_VARIABLE, CONDITION_VARIABLE, *PCONDITION_VARIABLE;
#define CONDITION_VARIABLE_INIT {0}
#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1
typedef union _RTL_RUN_ONCE { PVOID Ptr; } RTL_RUN_ONCE, INIT_ONCE, *PINIT_ONCE, *LPINIT_ONCE;
#define INIT_ONCE_STATIC_INIT {0}
#define INIT_ONCE_CHECK_ONLY 0x00000001
#define INIT_ONCE_ASYNC 0x00000002
#define INIT_ONCE_INIT_FAILED 0x00000004
#define INIT_ONCE_CTX_RESERVED_BITS 2
typedef BOOL (WINAPI *PINIT_ONCE_FN)(PINIT_ONCE InitOnce, PVOID Parameter, PVOID *Context);

PALAPI void InitializeSRWLock(PSRWLOCK SRWLock);
PALAPI void AcquireSRWLockExclusive(PSRWLOCK SRWLock);
PALAPI void AcquireSRWLockShared(PSRWLOCK SRWLock);
PALAPI void ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
PALAPI void ReleaseSRWLockShared(PSRWLOCK SRWLock);
PALAPI BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
PALAPI BOOLEAN TryAcquireSRWLockShared(PSRWLOCK SRWLock);

PALAPI void InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
// FALSE with ERROR_TIMEOUT when dwMilliseconds passed; TRUE when woken (wake-ups may be spurious, as on Windows).
PALAPI BOOL SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable, PCRITICAL_SECTION CriticalSection,
                                     DWORD dwMilliseconds);
PALAPI BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                                      ULONG Flags);
PALAPI void WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
PALAPI void WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable);

PALAPI void InitOnceInitialize(PINIT_ONCE InitOnce);
PALAPI BOOL InitOnceExecuteOnce(PINIT_ONCE InitOnce, PINIT_ONCE_FN InitFn, PVOID Parameter, LPVOID *Context);

// ---- interlocked operations (sequentially consistent). Increment/Decrement return the new value, the
// others the value before.
inline LONG InterlockedIncrement(LONG volatile *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile *p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile *p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile *p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile *p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedAnd(LONG volatile *p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile *p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile *p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }

// Reference counts are often ULONG; Windows offers the same operations on them in C++.
inline ULONG InterlockedIncrement(ULONG volatile *p) { return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedDecrement(ULONG volatile *p) { return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedExchange(ULONG volatile *p, ULONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedExchangeAdd(ULONG volatile *p, ULONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedCompareExchange(ULONG volatile *p, ULONG exchange, ULONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

inline LONG64 InterlockedIncrement64(LONG64 volatile *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile *p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile *p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAdd64(LONG64 volatile *p, LONG64 v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile *p, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG64 InterlockedAnd64(LONG64 volatile *p, LONG64 v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedOr64(LONG64 volatile *p, LONG64 v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedXor64(LONG64 volatile *p, LONG64 v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }

inline PVOID InterlockedExchangePointer(PVOID volatile *p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile *p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define YieldProcessor() __builtin_ia32_pause()

// ---- threads
typedef DWORD (WINAPI *PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// The thread runs detached; its handle is signalled when it ends and keeps the exit code while any handle
// to it is open. Thread ids are Linux thread ids.
PALAPI HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
PALAPI __attribute__((noreturn)) void ExitThread(DWORD dwExitCode);
PALAPI BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Threads this process knows: those made by CreateThread, the main thread and the caller itself.
PALAPI HANDLE OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId);
PALAPI DWORD GetCurrentThreadId(void);
PALAPI DWORD GetThreadId(HANDLE Thread);
PALAPI DWORD GetCurrentProcessId(void);
// Ends the calling thread, or one that has not started running (created suspended); another running thread
// cannot be stopped from outside here: FALSE with ERROR_NOT_SUPPORTED.
PALAPI BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
PALAPI DWORD ResumeThread(HANDLE hThread);
// Only a thread that has not started running can be suspended; otherwise (DWORD)-1 with ERROR_NOT_SUPPORTED.
PALAPI DWORD SuspendThread(HANDLE hThread);
PALAPI BOOL SetThreadPriority(HANDLE hThread, int nPriority);
PALAPI int GetThreadPriority(HANDLE hThread);

// CRT thread start (process.h)
PALAPI uintptr_t _beginthreadex(void *security, unsigned stack_size, unsigned (__stdcall *start_address)(void *),
                                void *arglist, unsigned initflag, unsigned *thrdaddr);
PALAPI __attribute__((noreturn)) void _endthreadex(unsigned retval);

// ---- thread-local storage
PALAPI DWORD TlsAlloc(void);
PALAPI LPVOID TlsGetValue(DWORD dwTlsIndex);
PALAPI BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);
PALAPI BOOL TlsFree(DWORD dwTlsIndex);
