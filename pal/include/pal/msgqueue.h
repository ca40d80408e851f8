// Per-thread message queues and thread timers, as a GUI thread has them. Messages go to threads
// (PostThreadMessageW, PostMessageW with a null HWND) or to windows (pal/window.h), which are served by the
// thread that made them. A thread gets its queue on its first call of any function here (or its first
// window) and loses it when it ends. Timers are thread timers only (hWnd null) and run on real monotonic time
// (the settable clock offset does not move them).
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/sync.h"

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

typedef void(CALLBACK *TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

#define WM_NULL 0x0000
#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define WM_APP 0x8000

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_TOUCH 0x0800u
#define QS_POINTER 0x1000u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT | QS_TOUCH | QS_POINTER)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)

#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

// Posting: FALSE with ERROR_INVALID_THREAD_ID when the thread has no queue, ERROR_NOT_ENOUGH_QUOTA when
// 10000 messages already wait in it, ERROR_INVALID_WINDOW_HANDLE for a window that does not exist. A
// window's posted messages that wait when it is destroyed are dropped.
PALAPI BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
PALAPI BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
PALAPI void PostQuitMessage(int nExitCode);

// Messages other threads sent to this thread's windows run first (GetMessageW and PeekMessageW call their
// procedures). Retrieval order: posted messages (oldest first), then WM_QUIT, then due timers. A filter of
// 0, 0 takes everything; WM_QUIT is taken whatever the filter. hWnd null takes everything, (HWND)-1 thread
// messages only, a window of this thread its own and its descendants' messages (else
// ERROR_INVALID_WINDOW_HANDLE).
PALAPI BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
PALAPI BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
PALAPI BOOL WaitMessage(void);
PALAPI BOOL TranslateMessage(const MSG *lpMsg);
// A window's message goes to its procedure (ERROR_WINDOW_OF_OTHER_THREAD for a window of another thread); a
// thread WM_TIMER to the callback SetTimer registered for it; other thread messages nowhere.
PALAPI LRESULT DispatchMessageW(const MSG *lpMsg);

// Thread timers (hWnd null). The WM_TIMER of a due timer is made when the queue is read, so a timer has at
// most one pending; the period restarts when it is removed.
PALAPI UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
PALAPI BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// Returns WAIT_OBJECT_0 + nCount when new input of dwWakeMask is in the queue: posted since the last
// GetMessage/PeekMessage, or a timer due since then (MWMO_INPUTAVAILABLE: any input already there).
PALAPI DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE *pHandles, BOOL fWaitAll,
                                       DWORD dwMilliseconds, DWORD dwWakeMask);
PALAPI DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE *pHandles, DWORD dwMilliseconds,
                                         DWORD dwWakeMask, DWORD dwFlags);

#define PostThreadMessage PostThreadMessageW
#define PostMessage PostMessageW
#define GetMessage GetMessageW
#define PeekMessage PeekMessageW
#define DispatchMessage DispatchMessageW
