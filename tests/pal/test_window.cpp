// Windows without a display: classes, creation and destruction messages, geometry, relations, sent and
// posted messages across threads, the default procedure's close paths, icons, and the test API.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <winuser.h>

#include "wide_string.h"

namespace {

// Every message a recording window gets, in order, across all recording windows.
struct Seen {
    HWND hwnd;
    UINT msg;
    WPARAM w;
    LPARAM l;
};
// Recording can run on threads other than the test's, so every touch of g_seen takes this lock.
std::mutex g_seen_mu;
std::vector<Seen> g_seen;
// SetUp resets it to 0; -1 makes creation fail.
LRESULT g_create_result = 0;  // what WM_CREATE answers
// lpCreateParams from the latest WM_CREATE, so a test can check its lParam arrived.
void *g_create_param = nullptr;
// Atomic because the procedure writes it and the test thread reads it.
std::atomic<DWORD> g_ran_on{0};  // the thread that ran WM_USER + 5

// Logs every message before handling it; WM_USER + 5 answers w * 2 (21 gives 42, 50 gives 100),
// and everything but WM_CREATE and WM_USER + 5 ends in DefWindowProcW, whose close paths the
// Alt+F4 test depends on.
LRESULT CALLBACK Recording(HWND h, UINT msg, WPARAM w, LPARAM l) {
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        g_seen.push_back({h, msg, w, l});
    }
    if (msg == WM_CREATE) {
        // lParam is a CREATESTRUCTW only for WM_CREATE, which is why this cast sits inside the
        // check.
        g_create_param = reinterpret_cast<CREATESTRUCTW *>(l)->lpCreateParams;
        return g_create_result;
    }
    if (msg == WM_USER + 5) {
        g_ran_on = GetCurrentThreadId();
        return static_cast<LRESULT>(w * 2);
    }
    // GWLP_USERDATA is 0 unless a test sets it, so only windows marked 1 post WM_QUIT, with exit
    // code 11 arriving as the quit message's wParam.
    if (msg == WM_DESTROY && GetWindowLongPtrW(h, GWLP_USERDATA) == 1) PostQuitMessage(11);
    return DefWindowProcW(h, msg, w, l);
}

// Copies under the lock, keeping arrival order, so callers compare a snapshot.
std::vector<UINT> MessagesOf(HWND h) {
    std::lock_guard<std::mutex> g(g_seen_mu);
    std::vector<UINT> out;
    for (const Seen &s : g_seen)
        if (s.hwnd == h) out.push_back(s.msg);
    return out;
}
void ClearSeen() {
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_seen.clear();
}

// Removes every queued message without dispatching it, so posted leftovers never reach another
// test.
void Drain() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// A class registered once per test program.
const WCHAR *RecordingClass() {
    // The static initializer runs once per program, so RegisterClassExW happens once although
    // every SetUp calls this; 16 extra bytes are what the window-long test reads at offsets 8 and
    // 12.
    static const WCHAR *name = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = Recording;
        wc.cbWndExtra = 16;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = W("PalRecording");
        EXPECT_NE(RegisterClassExW(&wc), 0);
        return W("PalRecording");
    }();
    return name;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingClass();
        ClearSeen();
        g_create_result = 0;
        Drain();
        // The geometry test changes the desktop to 1280x720, so each test starts again from
        // 1920x1080.
        PalSetDesktopSize(1920, 1080);
    }
    void TearDown() override {
        Drain();
        EXPECT_EQ(PalLiveWindowCount(), 0u) << "a test left windows behind";
    }
    // Passes no creation parameter; with WS_CHILD and no parent creation fails, as
    // ClassRegistrationRules checks.
    static HWND Make(DWORD style, HWND parent = nullptr, int x = 10, int y = 20, int w = 300, int h = 200,
                     DWORD ex = 0, const WCHAR *caption = W("Caption")) {
        return CreateWindowExW(ex, RecordingClass(), caption, style, x, y, w, h, parent, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    }
};

TEST_F(WindowTest, ClassRegistrationRules) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Recording;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = W("palrecording");  // the name is compared without case
    SetLastError(0);
    // Collides with the class RecordingClass registered under the same instance.
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    // Each entry differs from the valid wc in one field only.
    struct Case {
        const char *what;
        WNDCLASSEXW wc;
    } bad[] = {
        {"size", [&] { auto c = wc; c.cbSize = 48; return c; }()},
        {"no procedure", [&] { auto c = wc; c.lpfnWndProc = nullptr; return c; }()},
        {"no name", [&] { auto c = wc; c.lpszClassName = nullptr; return c; }()},
        {"negative extra", [&] { auto c = wc; c.cbWndExtra = -1; return c; }()},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(RegisterClassExW(&c.wc), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }

    // The same name under another instance is another class; a class with windows stays.
    HINSTANCE other = reinterpret_cast<HINSTANCE>(0x7000);
    // Under this other instance handle the same name registers as a separate class.
    wc.hInstance = other;
    ASSERT_NE(RegisterClassExW(&wc), 0);
    // The class name is matched without case here too, and the instance picks the new class.
    HWND h = CreateWindowExW(0, W("PALRECORDING"), W("x"), WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, other, nullptr);
    ASSERT_NE(h, nullptr);
    SetLastError(0);
    // Refused while h, a window of that class, still exists.
    EXPECT_FALSE(UnregisterClassW(W("PalRecording"), other));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    ASSERT_TRUE(DestroyWindow(h));
    EXPECT_TRUE(UnregisterClassW(W("PalRecording"), other));
    SetLastError(0);
    // Already unregistered at the line above.
    EXPECT_FALSE(UnregisterClassW(W("PalRecording"), other));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));

    SetLastError(0);
    EXPECT_EQ(CreateWindowExW(0, W("NoSuchClass"), W("x"), 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    SetLastError(0);
    // WS_CHILD with no parent is refused.
    EXPECT_EQ(Make(WS_CHILD, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TLW_WITH_WSCHILD));
}

TEST_F(WindowTest, CreationMessagesAndTheDeferredFirstSize) {
    int param = 0;
    HWND top = CreateWindowExW(0, RecordingClass(), W("Top"), WS_CAPTION | WS_SYSMENU, 100, 50, 400, 300, nullptr,
                               nullptr, GetModuleHandleW(nullptr), &param);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(g_create_param, &param);
    // An overlapped window is sized when it is first shown.
    EXPECT_EQ(MessagesOf(top), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    EXPECT_FALSE(IsWindowVisible(top));
    // ShowWindow returns the previous visibility, FALSE on the first show.
    EXPECT_FALSE(ShowWindow(top, SW_SHOWDEFAULT));
    EXPECT_EQ(MessagesOf(top), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SHOWWINDOW, WM_SIZE, WM_MOVE}));
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        // WM_MOVE came last, so the WM_SIZE is second to last.
        const Seen &size = g_seen[g_seen.size() - 2];
        EXPECT_EQ(size.w, static_cast<WPARAM>(SIZE_RESTORED));
        // A 400x300 window with a 3-pixel frame and a 23-pixel caption gives a 394x271 client
        // area, the size the geometry test later moves a child to.
        EXPECT_EQ(LOWORD(size.l), 400 - 2 * 3);       // dialog frame on both sides
        EXPECT_EQ(HIWORD(size.l), 300 - 2 * 3 - 23);  // and the caption
    }
    // Already visible, so it returns TRUE and sends nothing.
    EXPECT_TRUE(ShowWindow(top, SW_SHOW));  // no change: no messages
    ASSERT_TRUE(ShowWindow(top, SW_HIDE));
    ShowWindow(top, SW_SHOW);
    // Five messages from the first show, plus one WM_SHOWWINDOW each for the hide and the show,
    // makes 7.
    EXPECT_EQ(MessagesOf(top).size(), 7u);  // two WM_SHOWWINDOW, no second WM_SIZE

    // Children get their size at creation; WS_VISIBLE shows them at once.
    HWND child = Make(WS_CHILD | WS_VISIBLE, top, 0, 0, 50, 40);
    ASSERT_NE(child, nullptr);
    // A child gets WM_SIZE and WM_MOVE during creation, before WM_SHOWWINDOW from WS_VISIBLE.
    EXPECT_EQ(MessagesOf(child), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW}));
    EXPECT_TRUE(IsWindowVisible(child));
    ShowWindow(top, SW_HIDE);
    EXPECT_FALSE(IsWindowVisible(child));  // visible only with its parent
    // Takes child down with it, so TearDown finds no live windows.
    ASSERT_TRUE(DestroyWindow(top));

    // WM_CREATE answering -1 fails the creation and destroys the window.
    ClearSeen();
    g_create_result = -1;
    EXPECT_EQ(Make(WS_POPUP), nullptr);
    // Held to the end of the test; no Recording call runs meanwhile since the window was never
    // returned.
    std::lock_guard<std::mutex> g(g_seen_mu);
    std::vector<UINT> all;
    for (const Seen &s : g_seen) all.push_back(s.msg);
    EXPECT_EQ(all, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
}

TEST_F(WindowTest, GeometryOnTheConfiguredDesktop) {
    RECT r;
    // SetUp made the desktop 1920x1080.
    ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &r));
    EXPECT_EQ(r.right, 1920);
    EXPECT_EQ(r.bottom, 1080);
    PalSetDesktopSize(1280, 720);
    ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.right, 1280);
    EXPECT_EQ(r.bottom, 720);

    // From 300x200: a border takes 1 each side (298x198); a caption brings a 3 frame plus 23
    // (294x171); a modal frame 3 each side (294x194); the overlapped set 8 each side plus 23
    // (284x161); a client edge 2 each side (296x196).
    struct Case {
        DWORD style, ex;
        LONG cw, ch;  // client size of a 300x200 window
    } cases[] = {
        {WS_POPUP, 0, 300, 200},
        {WS_POPUP | WS_BORDER, 0, 298, 198},
        {WS_CAPTION, 0, 294, 171},
        {WS_POPUP, WS_EX_DLGMODALFRAME, 294, 194},
        {WS_OVERLAPPEDWINDOW, 0, 284, 161},
        {WS_POPUP, WS_EX_CLIENTEDGE, 296, 196},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.style);
        HWND h = Make(c.style, nullptr, 10, 20, 300, 200, c.ex);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(GetClientRect(h, &r));
        EXPECT_EQ(r.right, c.cw);
        EXPECT_EQ(r.bottom, c.ch);
        // AdjustWindowRectEx must turn each client size back into exactly 300x200.
        RECT adjusted{0, 0, c.cw, c.ch};
        AdjustWindowRectEx(&adjusted, c.style, FALSE, c.ex);
        EXPECT_EQ(adjusted.right - adjusted.left, 300);
        EXPECT_EQ(adjusted.bottom - adjusted.top, 200);
        DestroyWindow(h);
    }

    // A child sits in its parent's client area; its screen rectangle follows the parent's.
    HWND top = Make(WS_CAPTION, nullptr, 100, 50, 400, 300);
    HWND child = Make(WS_CHILD, top, 5, 6, 70, 80);
    ASSERT_TRUE(GetWindowRect(child, &r));
    // Parent left 100, plus its 3-pixel frame, plus the child's x of 5.
    EXPECT_EQ(r.left, 100 + 3 + 5);
    EXPECT_EQ(r.top, 50 + 3 + 23 + 6);
    EXPECT_EQ(r.right - r.left, 70);
    // 394x271 fills the parent's client area, so left stays at 100 + 3 = 103.
    ASSERT_TRUE(MoveWindow(child, 0, 0, 394, 271, TRUE));
    ASSERT_TRUE(GetWindowRect(child, &r));
    EXPECT_EQ(r.left, 103);
    EXPECT_EQ(r.bottom, 50 + 3 + 23 + 271);
    std::vector<UINT> seen = MessagesOf(child);
    // One WM_SIZE at creation and one from MoveWindow.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), static_cast<UINT>(WM_SIZE)), 2);
    DestroyWindow(top);
}

TEST_F(WindowTest, DestroyingAnOwnerTakesOwnedWindowsAndChildren) {
    HWND owner = Make(WS_CAPTION);
    HWND owner_child = Make(WS_CHILD, owner);
    // A WS_CAPTION window is top-level, so the given parent becomes an owner, and the owner is the
    // top-level ancestor of owner_child: owner.
    HWND owned = Make(WS_CAPTION, owner_child);  // owned by the top-level ancestor
    HWND grandchild_parent = Make(WS_CHILD, owned);
    HWND grandchild = Make(WS_CHILD, grandchild_parent);
    ASSERT_TRUE(owner && owner_child && owned && grandchild);
    EXPECT_EQ(GetWindow(owned, GW_OWNER), owner);
    EXPECT_EQ(GetParent(owned), nullptr);  // an owner is a popup's parent only
    EXPECT_EQ(GetParent(grandchild), grandchild_parent);
    EXPECT_EQ(GetAncestor(grandchild, GA_ROOT), owned);
    EXPECT_EQ(GetAncestor(grandchild, GA_ROOTOWNER), owner);
    // A top-level window's parent is the desktop window.
    EXPECT_EQ(GetAncestor(owned, GA_PARENT), GetDesktopWindow());
    EXPECT_TRUE(IsChild(owned, grandchild));
    EXPECT_FALSE(IsChild(owner, owned));
    // The posted message is removed with owned, so the queue is empty at the PeekMessageW check
    // after destruction.
    ASSERT_TRUE(PostMessageW(owned, WM_USER, 1, 0));  // dropped with its window

    // Another thread may not destroy them.
    std::thread([&] {
        SetLastError(0);
        // Destruction is refused on a thread that did not create the window.
        EXPECT_FALSE(DestroyWindow(owner));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }).join();

    ClearSeen();
    ASSERT_TRUE(DestroyWindow(owner));
    std::vector<std::pair<HWND, UINT>> order;
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        for (const Seen &s : g_seen) order.push_back({s.hwnd, s.msg});
    }
    // Owned windows go first, whole; inside each family WM_DESTROY runs parent before children and
    // WM_NCDESTROY children before parent; the owner's own family comes last.
    std::vector<std::pair<HWND, UINT>> want = {
        {owned, WM_DESTROY},         {grandchild_parent, WM_DESTROY}, {grandchild, WM_DESTROY},
        {grandchild, WM_NCDESTROY},  {grandchild_parent, WM_NCDESTROY}, {owned, WM_NCDESTROY},
        {owner, WM_DESTROY},         {owner_child, WM_DESTROY},     {owner_child, WM_NCDESTROY},
        {owner, WM_NCDESTROY},
    };
    EXPECT_EQ(order, want);
    for (HWND h : {owner, owner_child, owned, grandchild}) EXPECT_FALSE(IsWindow(h));
    MSG m;
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    SetLastError(0);
    // The handle is invalid once destroyed.
    EXPECT_FALSE(DestroyWindow(owner));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, PostedMessagesGoThroughTheLoopAndFilters) {
    HWND a = Make(WS_POPUP);
    HWND a_child = Make(WS_CHILD, a);
    HWND b = Make(WS_POPUP);
    ASSERT_TRUE(PostMessageW(b, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostMessageW(a_child, WM_USER + 2, 2, 0));
    // A null window posts a thread message.
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 3, 3, 0));
    MSG m;
    // Filtering on a matches a and its children, so a_child's message is taken although b's was
    // posted first.
    ASSERT_TRUE(PeekMessageW(&m, a, 0, 0, PM_REMOVE));  // a's family only
    EXPECT_EQ(m.hwnd, a_child);
    EXPECT_FALSE(PeekMessageW(&m, a, 0, 0, PM_REMOVE));
    // A filter of -1 returns only thread messages.
    ASSERT_TRUE(PeekMessageW(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));  // thread messages only
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 3));
    // Only b's message is left, and it is not WM_QUIT, so GetMessageW returns 1.
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.hwnd, b);
    ClearSeen();
    DispatchMessageW(&m);
    EXPECT_EQ(MessagesOf(b), std::vector<UINT>{WM_USER + 1});

    // A window of another thread is dispatched only by its own thread.
    std::thread([&] {
        SetLastError(0);
        // b belongs to the main thread, so another thread may not dispatch to it.
        EXPECT_EQ(DispatchMessageW(&m), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINDOW_OF_OTHER_THREAD));
    }).join();
    // Destroying a also destroys a_child.
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST_F(WindowTest, SendMessageCrossesThreadsThroughTheOwnersLoop) {
    HWND h = Make(WS_POPUP);
    EXPECT_EQ(SendMessageW(h, WM_USER + 5, 21, 0), 42);  // same thread: direct
    std::atomic<bool> sent{false};
    LRESULT got = 0;
    g_ran_on = 0;
    std::thread sender([&] {
        got = SendMessageW(h, WM_USER + 5, 50, 0);
        sent = true;
    });
    // The procedure runs on this thread, inside its own message retrieval.
    MSG m;
    // Waits up to 30 seconds; MsgWaitForMultipleObjects wakes for a sent message and PeekMessageW
    // runs it, so Recording executes on this thread while PM_NOREMOVE leaves posted messages
    // queued.
    for (const ULONGLONG until = GetTickCount64() + 30000; !sent && GetTickCount64() < until;) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_SENDMESSAGE);
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    }
    sender.join();
    EXPECT_TRUE(sent);
    // The sender passed 50, which the procedure doubles.
    EXPECT_EQ(got, 100);
    EXPECT_EQ(g_ran_on.load(), GetCurrentThreadId());

    // A window whose thread ends goes with it; a sender waiting on it gets 0.
    HWND orphan = nullptr;
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread owner([&] {
        orphan = Make(WS_POPUP);
        SetEvent(made);
        // Never pumps its queue, so the waiter's send stays pending until this thread ends.
        WaitForSingleObject(go, 5000);  // never looks at its queue
    });
    ASSERT_EQ(WaitForSingleObject(made, 5000), WAIT_OBJECT_0);
    std::thread waiter([&] { EXPECT_EQ(SendMessageW(orphan, WM_USER + 5, 7, 0), 0); });
    // Gives the waiter time to block in SendMessageW before the owner thread ends.
    Sleep(50);
    SetEvent(go);
    owner.join();
    waiter.join();
    // The window ended with its thread.
    EXPECT_FALSE(IsWindow(orphan));
    CloseHandle(made);
    CloseHandle(go);
    DestroyWindow(h);
}

// The user's close paths end in WM_CLOSE and DestroyWindow through the default procedure.
TEST_F(WindowTest, CloseBoxAndAltF4CloseThroughTheDefaultProcedure) {
    // First pass uses the close box, second Alt+F4.
    for (int alt_f4 = 0; alt_f4 < 2; ++alt_f4) {
        SCOPED_TRACE(alt_f4 ? "Alt+F4" : "close box");
        ClearSeen();
        HWND top = Make(WS_CAPTION | WS_SYSMENU | WS_VISIBLE);
        HWND child = Make(WS_CHILD | WS_VISIBLE, top);
        // Marks the window so Recording posts WM_QUIT with code 11 from WM_DESTROY.
        SetWindowLongPtrW(top, GWLP_USERDATA, 1);  // posts WM_QUIT at WM_DESTROY
        // Keys go to the child (it has the focus); Alt+F4 still closes the top-level window.
        std::thread user([&] { EXPECT_TRUE(alt_f4 ? PalUserPressAltF4(child) : PalUserCloseWindow(top)); });
        // The user action comes from another thread; the messages it causes are handled by the
        // loop below on the window's thread.
        user.join();
        MSG m;
        BOOL r;
        // Runs until GetMessageW returns 0 for the WM_QUIT posted during destruction.
        while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(m.wParam, 11u);
        EXPECT_FALSE(IsWindow(top));
        std::vector<UINT> seen = MessagesOf(top);
        auto close = std::find(seen.begin(), seen.end(), static_cast<UINT>(WM_CLOSE));
        ASSERT_NE(close, seen.end());
        // WM_SYSCOMMAND directly before WM_CLOSE and WM_DESTROY directly after, the default
        // procedure's path.
        EXPECT_EQ(*(close - 1), static_cast<UINT>(WM_SYSCOMMAND));
        EXPECT_EQ(*(close + 1), static_cast<UINT>(WM_DESTROY));
    }
}

TEST_F(WindowTest, TextLongsAndTheTestView) {
    HWND owner = Make(WS_POPUP);
    // A non-child's parent argument becomes its owner, which GWLP_HWNDPARENT returns below.
    HWND h = Make(0x00C80300, owner, 384, 108, 1152, 864, WS_EX_DLGMODALFRAME, W("Sign in"));
    WCHAR buf[64];
    // A 5-unit buffer holds 4 characters plus the terminator: "Sign".
    EXPECT_EQ(GetWindowTextW(h, buf, 5), 4);
    EXPECT_EQ(WString(buf), W("Sign"));
    EXPECT_EQ(GetWindowTextLengthW(h), 7);
    ASSERT_TRUE(SetWindowTextW(h, W("Other")));
    EXPECT_EQ(GetWindowLongW(h, GWL_STYLE), 0x00C80300);
    EXPECT_EQ(GetWindowLongW(h, GWL_EXSTYLE), WS_EX_DLGMODALFRAME);
    // Offset 8 lies inside the 16 extra bytes and was 0 before.
    EXPECT_EQ(SetWindowLongPtrW(h, 8, 0x1234), 0);  // extra bytes
    EXPECT_EQ(GetWindowLongPtrW(h, 8), 0x1234);
    SetLastError(0);
    // A LONG_PTR read at 12 would end past byte 16 when LONG_PTR is 8 bytes.
    EXPECT_EQ(GetWindowLongPtrW(h, 12), 0);  // past the 16 extra bytes
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
    EXPECT_EQ(GetWindowLongPtrW(h, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(owner));

    // Another thread sees it as a test would.
    std::thread([&] {
        EXPECT_EQ(PalWaitForWindow(W("palrecording"), 1000), owner);
        EXPECT_EQ(PalFindWindowByClass(W("PalRecording"), owner), h);
        EXPECT_EQ(PalFindWindowByClass(W("PalRecording"), h), nullptr);
        PAL_WINDOW_INFO info;
        ASSERT_TRUE(PalGetWindowInfo(h, &info));
        EXPECT_EQ(WString(info.szClass), W("PalRecording"));
        EXPECT_EQ(WString(info.szCaption), W("Other"));
        EXPECT_EQ(info.rcWindow.left, 384);
        EXPECT_EQ(info.rcWindow.top, 108);
        EXPECT_EQ(info.rcWindow.right, 384 + 1152);
        EXPECT_EQ(info.rcWindow.bottom, 108 + 864);
        // Client area inside the 3-pixel frame: 384 + 3 = 387 across, 108 + 3 + 23 = 134 down.
        EXPECT_EQ(info.rcClient.left, 387);
        EXPECT_EQ(info.rcClient.top, 108 + 3 + 23);
        EXPECT_EQ(info.dwStyle, 0x00C80300u);
        EXPECT_EQ(info.hwndOwner, owner);
        EXPECT_FALSE(info.fVisible);
        EXPECT_EQ(info.hCursor, LoadCursorW(nullptr, IDC_ARROW));
        WCHAR text[64];
        EXPECT_EQ(GetWindowTextW(h, text, 64), 5);
        // With a 50 ms timeout and h still alive, the wait returns FALSE.
        EXPECT_EQ(PalWaitForWindowGone(h, 50), FALSE);
    }).join();
    // Destroying owner destroys h, which it owns, and that ends this wait.
    std::thread gone([&] { EXPECT_TRUE(PalWaitForWindowGone(h, 5000)); });
    DestroyWindow(owner);
    gone.join();
    EXPECT_EQ(PalFindWindowByClass(W("PalRecording"), nullptr), nullptr);
}

TEST_F(WindowTest, IconsAndCursorsAreSharedAndComeFromResources) {
    HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    ASSERT_NE(arrow, nullptr);
    // Loading the stock arrow twice gives the same shared handle.
    EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), arrow);
    EXPECT_NE(LoadIconW(nullptr, IDI_APPLICATION), nullptr);
    EXPECT_NE(LoadIconW(nullptr, IDI_APPLICATION), static_cast<HICON>(arrow));
    SetLastError(0);
    // 5 names no stock icon.
    EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(5)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

    // This program carries an icon group 32512; a module without one gives none.
    HICON own = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512));
    ASSERT_NE(own, nullptr);
    // A repeated load from the module gives the same handle.
    EXPECT_EQ(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512)), own);
    EXPECT_TRUE(DestroyIcon(own));
    // 32513 is not in this program's resources.
    EXPECT_EQ(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32513)), nullptr);
}

TEST_F(WindowTest, AThreadThatEndsTakesItsWindows) {
    std::thread([] {
        ASSERT_NE(CreateWindowExW(0, RecordingClass(), W("t"), WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr),
                  nullptr);
        // Counts the window just made; it is destroyed when its thread ends, as the check after
        // join shows.
        EXPECT_EQ(PalLiveWindowCount(), 1u);
    }).join();
    EXPECT_EQ(PalLiveWindowCount(), 0u);
}

}  // namespace
