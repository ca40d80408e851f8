// Windows without a display: classes, windows with their parent/child and owner relations, window messages
// (sent and posted), the desktop, icons and cursors. Nothing is drawn; a window is its state and its
// procedure. A window belongs to the thread that created it: its messages are dispatched by that thread's
// message loop (pal/msgqueue.h), SendMessageW from that thread calls the procedure directly and from another
// thread waits until the owner's GetMessageW/PeekMessageW (or its own SendMessageW) delivers it.
//
// The model, where Windows leaves room:
//   - The desktop is one window (GetDesktopWindow) of PalSetDesktopSize's size, 1920x1080 unless set; the
//     setting is process-wide and passed to child processes in env PAL_DESKTOP_SIZE ("<cx>x<cy>").
//   - Non-client area: a caption of 23 pixels when the style has WS_CAPTION; a frame on each side of 8
//     pixels (WS_THICKFRAME), else 3 (WS_DLGFRAME, which WS_CAPTION includes, or WS_EX_DLGMODALFRAME), else
//     1 (WS_BORDER); WS_EX_CLIENTEDGE adds 2. GetClientRect and AdjustWindowRectEx follow it.
//   - There is no minimised or maximised state: every show command but SW_HIDE shows the window.
//   - An overlapped window (neither WS_CHILD nor WS_POPUP) gets its first WM_SIZE and WM_MOVE at its first
//     ShowWindow; children and pop-ups get them at creation.
//   - DestroyWindow destroys, before the window itself, the windows it owns and then its children; windows of
//     another thread among them lose their owner or parent instead. When a thread ends, its windows are
//     dropped without messages.
//   - Window handles are never reused within a process.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/msgqueue.h"

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT *LPCRECT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

typedef HICON HCURSOR;
DECLARE_HANDLE(HACCEL);
typedef LRESULT(CALLBACK *WNDPROC)(HWND, UINT, WPARAM, LPARAM);

#ifndef MAKELPARAM
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))
#endif
#define GET_X_LPARAM(lp) ((int)(short)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(short)HIWORD(lp))

// ---- classes ----
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_OWNDC 0x0020
#define CS_CLASSDC 0x0040
#define CS_PARENTDC 0x0080
#define CS_NOCLOSE 0x0200
#define CS_SAVEBITS 0x0800
#define CS_GLOBALCLASS 0x4000

#define COLOR_WINDOW 5
#define COLOR_BTNFACE 15

typedef struct tagWNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;
static_assert(sizeof(WNDCLASSEXW) == 80, "WNDCLASSEXW has its Windows x64 size");

// A class is known by its name (without case) and instance. 0 with ERROR_INVALID_PARAMETER for a bad
// structure (cbSize, no procedure, no name, negative extra bytes), ERROR_CLASS_ALREADY_EXISTS when the name
// is registered for that instance already (or globally, with CS_GLOBALCLASS). The atom is not a name that
// CreateWindowExW accepts here: pass the name.
PALAPI ATOM RegisterClassExW(const WNDCLASSEXW *lpwcx);
// ERROR_CLASS_DOES_NOT_EXIST when unknown, ERROR_CLASS_HAS_WINDOWS while windows of it live.
PALAPI BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
PALAPI BOOL GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx);

// ---- windows ----
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)
#define WS_CHILDWINDOW WS_CHILD

#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_NOPARENTNOTIFY 0x00000004L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_CONTROLPARENT 0x00010000L
#define WS_EX_APPWINDOW 0x00040000L

#define CW_USEDEFAULT ((int)0x80000000)
#define HWND_DESKTOP ((HWND)0)

typedef struct tagCREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// hWndParent is the parent of a WS_CHILD window (required: ERROR_TLW_WITH_WSCHILD) and otherwise the owner,
// which becomes its top-level ancestor. Sends WM_NCCREATE (FALSE fails the creation), then WM_CREATE
// (-1 destroys the window and fails), both with a CREATESTRUCTW; then WM_SIZE/WM_MOVE (see the model) and,
// with WS_VISIBLE, shows it. ERROR_CANNOT_FIND_WND_CLASS for an unknown class. CW_USEDEFAULT in x places an
// overlapped window at 26,26; in nWidth sizes it three quarters of the desktop.
PALAPI HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam);
#define CreateWindowW(cls, name, style, x, y, w, h, parent, menu, inst, param) \
    CreateWindowExW(0, cls, name, style, x, y, w, h, parent, menu, inst, param)
// Only on the window's own thread (else ERROR_ACCESS_DENIED). Sends WM_DESTROY to the window and then to its
// children, WM_NCDESTROY children first; the window's posted messages are dropped.
PALAPI BOOL DestroyWindow(HWND hWnd);

// ---- messages ----
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_SETCURSOR 0x0020
#define WM_GETMINMAXINFO 0x0024
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_KEYFIRST 0x0100
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCHAR 0x0106
#define WM_KEYLAST 0x0109
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MOUSELAST 0x020E

#define SIZE_RESTORED 0
#define SC_CLOSE 0xF060

#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_F4 0x73
// In a key message's lParam: the Alt key was down.
#define KF_ALTDOWN 0x2000

// Same thread: the procedure's result. Another thread: queued for that thread, which runs the procedure when
// its message loop next looks at its queue; the caller waits (running procedures for messages other threads
// send to it meanwhile) and gets 0 if the window or its thread goes away first. ERROR_INVALID_WINDOW_HANDLE: 0.
PALAPI LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// WM_NCCREATE: takes the caption, TRUE. WM_CLOSE: DestroyWindow. WM_SYSCOMMAND SC_CLOSE: sends WM_CLOSE.
// WM_SYSKEYDOWN of VK_F4 with KF_ALTDOWN: sends WM_SYSCOMMAND SC_CLOSE to the top-level window.
// WM_SETTEXT/WM_GETTEXT/WM_GETTEXTLENGTH: the caption. Anything else: 0.
PALAPI LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
PALAPI LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// ---- state ----
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#define SW_FORCEMINIMIZE 11

// Nonzero when the window was visible before. Showing sends WM_SHOWWINDOW TRUE (and the deferred
// WM_SIZE/WM_MOVE), hiding WM_SHOWWINDOW FALSE; nothing is sent when the state does not change.
PALAPI BOOL ShowWindow(HWND hWnd, int nCmdShow);
// Nothing is painted: TRUE for a window.
PALAPI BOOL UpdateWindow(HWND hWnd);
PALAPI BOOL IsWindow(HWND hWnd);
// The window and every ancestor have WS_VISIBLE.
PALAPI BOOL IsWindowVisible(HWND hWnd);
PALAPI BOOL IsWindowEnabled(HWND hWnd);
// Nonzero when the window was disabled before; sends WM_ENABLE when the state changes.
PALAPI BOOL EnableWindow(HWND hWnd, BOOL bEnable);
PALAPI BOOL IsChild(HWND hWndParent, HWND hWnd);

#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5
#define GA_PARENT 1
#define GA_ROOT 2
#define GA_ROOTOWNER 3

// A child's parent; a WS_POPUP window's owner; otherwise NULL.
PALAPI HWND GetParent(HWND hWnd);
PALAPI HWND GetWindow(HWND hWnd, UINT uCmd);
PALAPI HWND GetAncestor(HWND hwnd, UINT gaFlags);
PALAPI HWND GetDesktopWindow(void);
// Screen coordinates.
PALAPI BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
// 0,0 and the client area's size.
PALAPI BOOL GetClientRect(HWND hWnd, LPRECT lpRect);
PALAPI BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle);

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080
#define SWP_NOOWNERZORDER 0x0200
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)

// Position in the parent's client coordinates (screen for top-level windows). A change of size sends WM_SIZE,
// a change of position WM_MOVE. The z-order is not kept.
PALAPI BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
PALAPI BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);

#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
// The values above, or cbWndExtra bytes at a non-negative offset. Errors: 0 with ERROR_INVALID_WINDOW_HANDLE
// or ERROR_INVALID_INDEX. GWLP_HWNDPARENT reads and sets the owner.
PALAPI LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
PALAPI LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
PALAPI LONG GetWindowLongW(HWND hWnd, int nIndex);
PALAPI LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);

// Sends WM_SETTEXT.
PALAPI BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
// The caption, cut to nMaxCount - 1 characters and terminated; the characters copied. A window of this
// thread is asked with WM_GETTEXT, one of another thread is read directly.
PALAPI int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
PALAPI int GetWindowTextLengthW(HWND hWnd);
PALAPI int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
// The window's thread id; the process id into *lpdwProcessId when given. 0 for a bad window.
PALAPI DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// ---- icons and cursors ----
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDI_ERROR MAKEINTRESOURCEW(32513)
#define IDI_QUESTION MAKEINTRESOURCEW(32514)
#define IDI_WARNING MAKEINTRESOURCEW(32515)
#define IDI_INFORMATION MAKEINTRESOURCEW(32516)
#define IDI_WINLOGO MAKEINTRESOURCEW(32517)
#define IDI_SHIELD MAKEINTRESOURCEW(32518)
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_IBEAM MAKEINTRESOURCEW(32513)
#define IDC_WAIT MAKEINTRESOURCEW(32514)
#define IDC_CROSS MAKEINTRESOURCEW(32515)
#define IDC_HAND MAKEINTRESOURCEW(32649)

// hInstance NULL: the system's icons (IDI_*) and cursors (IDC_*). Otherwise the module's RT_GROUP_ICON
// (RT_GROUP_CURSOR) resource of that name; NULL with FindResourceW's error when it has none. Icons and
// cursors are shared: the same name gives the same handle, and DestroyIcon leaves them.
PALAPI HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
PALAPI HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
PALAPI BOOL DestroyIcon(HICON hIcon);

PALAPI BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom);
PALAPI BOOL SetRectEmpty(LPRECT lprc);
PALAPI BOOL IsRectEmpty(const RECT *lprc);

#define RegisterClassEx RegisterClassExW
#define UnregisterClass UnregisterClassW
#define GetClassInfoEx GetClassInfoExW
#define WNDCLASSEX WNDCLASSEXW
#define CREATESTRUCT CREATESTRUCTW
#define CreateWindowEx CreateWindowExW
#define CreateWindow CreateWindowW
#define SendMessage SendMessageW
#define DefWindowProc DefWindowProcW
#define CallWindowProc CallWindowProcW
#define GetWindowLongPtr GetWindowLongPtrW
#define SetWindowLongPtr SetWindowLongPtrW
#define GetWindowLong GetWindowLongW
#define SetWindowLong SetWindowLongW
#define SetWindowText SetWindowTextW
#define GetWindowText GetWindowTextW
#define GetWindowTextLength GetWindowTextLengthW
#define GetClassName GetClassNameW
#define LoadIcon LoadIconW
#define LoadCursor LoadCursorW

// ---- pal only: what a test sees of the screen, and what a user does to it ----
typedef struct _PAL_WINDOW_INFO {
    WCHAR szClass[256];
    WCHAR szCaption[512];  // cut to fit
    RECT rcWindow;         // screen coordinates
    RECT rcClient;         // screen coordinates
    DWORD dwStyle;
    DWORD dwExStyle;
    HWND hwndParent;  // NULL for a top-level window
    HWND hwndOwner;
    BOOL fVisible;    // IsWindowVisible
    DWORD dwThreadId;
    HINSTANCE hInstance;
    HICON hIcon;      // the class's
    HICON hIconSm;
    HCURSOR hCursor;
} PAL_WINDOW_INFO;

// Any thread. The first live window of the class (name without case) created after hwndAfter (NULL: the
// first of all); NULL when there is none.
PALAPI HWND PalFindWindowByClass(LPCWSTR lpszClass, HWND hwndAfter);
// Waits at most dwMilliseconds for a live window of the class; NULL on time-out.
PALAPI HWND PalWaitForWindow(LPCWSTR lpszClass, DWORD dwMilliseconds);
// Waits at most dwMilliseconds until the window is gone; FALSE on time-out.
PALAPI BOOL PalWaitForWindowGone(HWND hWnd, DWORD dwMilliseconds);
PALAPI BOOL PalGetWindowInfo(HWND hWnd, PAL_WINDOW_INFO *pInfo);
// A click on the close box: WM_SYSCOMMAND SC_CLOSE posted to the window.
PALAPI BOOL PalUserCloseWindow(HWND hWnd);
// Alt+F4 typed into the window: WM_SYSKEYDOWN VK_F4 with KF_ALTDOWN posted to it, then WM_SYSKEYUP.
PALAPI BOOL PalUserPressAltF4(HWND hWnd);
// Windows alive in this process (the desktop not counted).
PALAPI DWORD PalLiveWindowCount(void);
PALAPI void PalSetDesktopSize(int cx, int cy);
