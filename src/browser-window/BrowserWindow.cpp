// QuorShowMFAWindow: the page in the external browser client, or in a modal window of its own with the
// embedded web-browser control and its own message loop on the caller's thread.
#define KELVARO_BROWSER_BUILD
#include "BrowserWindow.h"

#include <winuser.h>

#include <new>

#include "BrowserClient.h"
#include "TraceLog.h"
#include "WebBrowser.h"

namespace {

const WCHAR kWindowClass[] = W("Quor_MFAWnd");
const WCHAR kSuccessAddress[] = W("localhost_success");
const WCHAR kBlankPage[] = W("about:blank");
constexpr UINT WM_MFA_VERIFIED = WM_USER + 1;
constexpr DWORD kWindowStyle = 0x00C80300;  // WS_CAPTION | WS_SYSMENU and the low bits 0x300

// The window being shown (one at a time per process). The window never outlives the call, so the result
// address, which points into the call, is never used after it.
struct WindowState {
    WebBrowser *site = nullptr;
    HWND window = nullptr;
    RECT clientRect = {0, 0, 0, 0};
    MfaWindowResult *result = nullptr;
    bool busy = false;
    bool loopRunning = false;  // WM_DESTROY ends the loop only while it runs
    bool ownQuit = false;      // the quit message the loop waits for was posted by the window itself
};
WindowState g_window;

LRESULT CALLBACK MfaWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE: {
        const CREATESTRUCTW *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        g_window.result = static_cast<MfaWindowResult *>(create->lpCreateParams);
        return 0;
    }
    case WM_SIZE:
        GetClientRect(hwnd, &g_window.clientRect);
        if (g_window.site && g_window.site->InPlaceObject())
            g_window.site->InPlaceObject()->SetObjectRects(&g_window.clientRect, &g_window.clientRect);
        return 0;
    case WM_RBUTTONDOWN:
        return 0;
    case WM_CLOSE:
        if (g_window.result) *g_window.result = E_ABORT;
        DestroyWindow(hwnd);
        return 0;
    case WM_MFA_VERIFIED:
        if (g_window.result) *g_window.result = MFA_WINDOW_VERIFIED;
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        if (g_window.loopRunning) {
            // A quit message that already waits belongs to the caller's loop: it ends this loop too and is
            // handed back there, so none of our own is added to it.
            MSG pending;
            if (!PeekMessageW(&pending, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) {
                PostQuitMessage(0);
                g_window.ownQuit = true;
            }
        }
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

void OnNavigateComplete(const WString &address) {
    if (address.find(kSuccessAddress) != WString::npos) {
        // The window records the success and is gone before the send returns: nothing more to show.
        if (g_window.window) SendMessageW(g_window.window, WM_MFA_VERIFIED, 0, 0);
        return;
    }
    if (address == kBlankPage) return;
    if (g_window.site) {
        HWND control = g_window.site->ControlWindow();
        if (control) ShowWindow(control, SW_SHOW);
    }
}

// No error page is shown: a page that does not load stays in the window until the user closes it.
void OnDocumentComplete(const WString &) {}

void RegisterWindowClass() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(WNDCLASSEXW);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = MfaWindowProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(32512));
    wc.hIconSm = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(32512));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = kWindowClass;
    if (RegisterClassExW(&wc) || GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    // The class stays registered for the host process; one left by an earlier, since unloaded copy of this
    // library would call into code that is gone, so it is replaced.
    WNDCLASSEXW existing = {};
    existing.cbSize = sizeof(WNDCLASSEXW);
    if (GetClassInfoExW(wc.hInstance, kWindowClass, &existing) && existing.lpfnWndProc != MfaWindowProc &&
        UnregisterClassW(kWindowClass, wc.hInstance))
        RegisterClassExW(&wc);
}

// GetMessageW for every window of the thread until the quit message. A quit message the window did not post
// is meant for the caller's own loop: the window goes and the message is posted again for it.
void RunMessageLoop(IOleInPlaceActiveObject *activeObject, MfaWindowResult *result) {
    g_window.loopRunning = true;
    g_window.ownQuit = false;
    MSG msg = {};
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) {
            LogMessage(W("GetMessage failed. Error code is: %d"), static_cast<int>(GetLastError()));
            *result = MFA_WINDOW_FAILED;
            break;
        }
        if (got == 0) {
            if (!g_window.ownQuit) {
                g_window.loopRunning = false;
                if (IsWindow(g_window.window)) {
                    *result = E_ABORT;
                    DestroyWindow(g_window.window);
                }
                LogMessage(W("A quit message for the caller ended the browser window; it is passed on."));
                PostQuitMessage(static_cast<int>(msg.wParam));
            }
            break;
        }
        if (activeObject->TranslateAccelerator(&msg) == S_FALSE) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    g_window.loopRunning = false;
}

MfaWindowResult ShowEmbeddedWindow(HWND owner, LPCWSTR address, LPCWSTR title, const RECT &desktop) {
    const LONG width = desktop.right - desktop.left;
    const LONG height = desktop.bottom - desktop.top;
    // Only the success address or the window's own completion makes it 0.
    MfaWindowResult result = E_ABORT;
    g_window = WindowState();
    g_window.busy = true;
    HWND window = CreateWindowExW(WS_EX_DLGMODALFRAME, kWindowClass, title, kWindowStyle, desktop.left + width / 5,
                                  desktop.top + height / 10, width - 2 * (width / 5), height - height / 5, owner,
                                  nullptr, GetModuleHandleW(nullptr), &result);
    if (!window) {
        LogMessage(W("Unable to create the browser window. Error code is: %d"), static_cast<int>(GetLastError()));
        g_window = WindowState();
        return MFA_WINDOW_FAILED;
    }
    g_window.window = window;
    LogMessage(W("CEF Chrome path does not exist. Launching the Internet Explorer."));

    WebBrowser *site = new (std::nothrow) WebBrowser(window, OnNavigateComplete, OnDocumentComplete);
    IOleInPlaceActiveObject *activeObject = nullptr;
    HRESULT hr = site ? site->EmbedBrowserControl() : E_OUTOFMEMORY;
    g_window.site = site;
    if (SUCCEEDED(hr)) {
        hr = site->Browser()->QueryInterface(IID_IOleInPlaceActiveObject, reinterpret_cast<void **>(&activeObject));
        if (SUCCEEDED(hr) && !activeObject) hr = E_NOINTERFACE;
    }
    if (FAILED(hr)) {
        LogMessage(W("Unable to embed the browser control. Error 0x%08X"), static_cast<unsigned int>(hr));
        result = MFA_WINDOW_FAILED;
    } else {
        // The page is a browser page: it gets no application credentials, so no request headers.
        site->Navigate(address, W(""));
        ShowWindow(window, SW_SHOWDEFAULT);
        UpdateWindow(window);
        RunMessageLoop(activeObject, &result);
    }

    // Nothing of the call stays: the window (if the loop did not end it), the control and the site.
    if (IsWindow(window)) DestroyWindow(window);
    if (activeObject) activeObject->Release();
    if (site) {
        site->TearDown();
        site->Release();
    }
    g_window = WindowState();
    return result;
}

}  // namespace

KELVARO_BROWSER_API MfaWindowResult WINAPI QuorShowMFAWindow(HWND owner, LPCWSTR address, LPCWSTR title, void *) {
    SetLogName("KELVARO_BROWSER");
    if (g_window.busy) {
        LogMessage(W("QuorShowMFAWindow: a browser window is shown already; a second one is refused."));
        return MFA_WINDOW_FAILED;
    }
    RegisterWindowClass();
    RECT desktop = {0, 0, 0, 0};
    GetWindowRect(GetDesktopWindow(), &desktop);

    if (!address) {
        LogMessage(W("Redirect url is null"));
        LogMessage(W("Redirect url is %s"), W("(null)"));
        return MFA_WINDOW_FAILED;
    }
    LogMessage(W("Redirect url is %s"), address);
    if (WString(address) == kSuccessAddress) return MFA_WINDOW_VERIFIED;

    LogMessage(W("Check whether the CEF Chrome path exists or not."));
    if (IsBrowserClientInstalled()) {
        LogMessage(W("CEF Chrome path exists. Launching the Browser."));
        return LaunchBrowser(address, title ? WString(title) : WString());
    }
    return ShowEmbeddedWindow(owner, address, title, desktop);
}
