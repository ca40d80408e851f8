// Windows: classes, the process's window table, window procedures and relations, icons and cursors, and
// what tests see of the screen. Messages reach a window through its thread's queue (queue.cpp); this file
// calls procedures only on the window's own thread.
//
// Locking: the table lock guards every class and window field. It is never held while a procedure runs or
// while a queue lock is taken; procedures may call back into any function here.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/msgqueue.h"
#include "pal/module.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "wide_string.h"

namespace pal {
namespace {

// Record of one registered class. Windows hold it through a shared_ptr, so a window keeps its
// class data even while the table's class list changes.
struct WindowClass {
    WString name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int cls_extra = 0;
    int wnd_extra = 0;
    HINSTANCE inst = nullptr;
    HICON icon = nullptr;
    HICON icon_sm = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH brush = nullptr;
    LPCWSTR menu = nullptr;
    // Live windows of this class. CreateWindowExW adds one, and it drops when remove_window or
    // windows_thread_ended takes a window out of the table. UnregisterClassW refuses while it is
    // above zero.
    int windows = 0;
};

// Record of one window, always handled through a shared_ptr. A caller that found it keeps a usable
// record even after the window leaves the table. Its fields are read and written only under the
// table lock.
struct Window {
    HWND h = nullptr;
    std::shared_ptr<WindowClass> cls;
    // Starts as the class procedure and may be replaced through GWLP_WNDPROC. window_call reads it
    // afresh for every message.
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exstyle = 0;
    WString caption;
    RECT rect{};            // in the parent's client coordinates; screen coordinates for a top-level window
    HWND parent = nullptr;  // null: top-level
    // Set only to a root window, by CreateWindowExW and by GWLP_HWNDPARENT, both through
    // root_locked.
    HWND owner = nullptr;
    // The creating thread. Procedures run only here; SendMessageW from any other thread goes
    // through queue_send.
    DWORD tid = 0;
    HINSTANCE inst = nullptr;
    // Holds the hMenu value for a child and 0 for any other window.
    LONG_PTR id = 0;
    LONG_PTR user_data = 0;
    // Sized to the class's wnd_extra and zero-filled at creation. Read and written by the
    // window-long functions at byte offsets.
    std::vector<BYTE> extra;
    bool need_size = false;  // the first WM_SIZE/WM_MOVE waits for the first show
    // Set once when destruction starts, so the destroy functions never send WM_DESTROY to a window
    // twice. GetWindow and the pal finders skip windows with this flag.
    bool destroying = false;
};

struct Table {
    std::mutex mu;
    // Notified after a window is inserted or removed. PalWaitForWindow and PalWaitForWindowGone
    // wait on it under mu.
    std::condition_variable changed;  // a window was made or went away
    // Handles grow with every window, so the map's order is the order of creation.
    std::map<HWND, std::shared_ptr<Window>> windows;
    // Searched linearly with case-insensitive names; erase order does not matter.
    std::vector<std::shared_ptr<WindowClass>> classes;
    // Each window takes the current value, which then grows by 4. Handles are never reused, which
    // keeps the windows map in creation order.
    uintptr_t next_handle = 0x10020;
    ATOM next_atom = 0xC000;
    // The key is the instance plus a "cursor:" or "icon:" prefixed name. Loading the same name
    // again returns the same handle.
    std::map<std::pair<HINSTANCE, WString>, HICON> icons;  // loaded icons and cursors, shared
    uintptr_t next_icon = 0x2000;
};

// Built on the first call; initialization of a function-local static is thread-safe, so concurrent
// first calls share one table.
Table &table() {
    static auto *t = new Table();  // never destroyed: threads end (and drop their windows) during exit
    return *t;
}

// Never stored in the table. Each function that accepts it tests for it before looking the handle
// up.
const HWND kDesktop = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10010));
constexpr int kCaption = 23;

// Case-insensitive comparison, used for every class-name match.
bool same_name(const WString &a, LPCWSTR b) { return _wcsicmp(a.c_str(), b) == 0; }

// Caller must hold t.mu. Returns null for any handle not in the table, the desktop included.
std::shared_ptr<Window> find_locked(Table &t, HWND h) {
    auto it = t.windows.find(h);
    return it == t.windows.end() ? nullptr : it->second;
}

// Locks only for the lookup. The returned pointer stays valid after the lock is released, even if
// the window is removed meanwhile.
std::shared_ptr<Window> find(HWND h) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    return find_locked(t, h);
}

// The live window or null with ERROR_INVALID_WINDOW_HANDLE (the desktop is not one of these).
std::shared_ptr<Window> window_or_error(HWND h) {
    auto w = find(h);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Frame thickness per side. A thick frame gives 8, a dialog frame 3, a thin border 1, and a client
// edge adds 2. For example, WS_THICKFRAME with WS_EX_CLIENTEDGE gives 10.
int frame_of(DWORD style, DWORD ex) {
    int f = (style & WS_THICKFRAME)                                        ? 8
            : ((style & WS_DLGFRAME) || (ex & WS_EX_DLGMODALFRAME)) ? 3
            : (style & WS_BORDER)                                          ? 1
                                                                           : 0;
    return f + ((ex & WS_EX_CLIENTEDGE) ? 2 : 0);
}
// Needs every bit of WS_CAPTION. WS_BORDER alone gives no caption height.
int caption_of(DWORD style) { return (style & WS_CAPTION) == WS_CAPTION ? kCaption : 0; }

// Window size minus a frame on each side and the caption, never below zero. For a 100x100
// WS_OVERLAPPEDWINDOW: frame 8, so 100-16=84 wide and 100-16-23=61 high.
SIZE client_size(const Window &w) {
    int f = frame_of(w.style, w.exstyle);
    LONG cx = w.rect.right - w.rect.left - 2 * f;
    LONG cy = w.rect.bottom - w.rect.top - 2 * f - caption_of(w.style);
    return SIZE{std::max<LONG>(cx, 0), std::max<LONG>(cy, 0)};
}

// The window's rectangle in screen coordinates, under the table lock.
RECT screen_rect_locked(Table &t, const Window &w) {
    RECT r = w.rect;
    // Walks up the parent chain, adding each ancestor's client origin. For a child at (10,10)
    // whose parent sits at (100,50) with a 1-pixel border and no caption, the result starts at
    // (111,61). The walk stops at a parent no longer in the table.
    for (HWND p = w.parent; p;) {
        auto pw = find_locked(t, p);
        if (!pw) break;
        int f = frame_of(pw->style, pw->exstyle);
        // The parent's client origin is its own screen position plus its frame and caption.
        RECT pr = pw->rect;
        LONG dx = pr.left + f, dy = pr.top + f + caption_of(pw->style);
        r.left += dx;
        r.right += dx;
        r.top += dy;
        r.bottom += dy;
        p = pw->parent;
    }
    return r;
}

// The client area in screen coordinates: the screen rectangle moved in by the frame and caption,
// with the size from client_size.
RECT client_screen_rect_locked(Table &t, const Window &w) {
    RECT r = screen_rect_locked(t, w);
    int f = frame_of(w.style, w.exstyle);
    SIZE c = client_size(w);
    LONG left = r.left + f, top = r.top + f + caption_of(w.style);
    return RECT{left, top, left + c.cx, top + c.cy};
}

// A window counts as visible only if it and every ancestor have WS_VISIBLE. An ancestor missing
// from the table counts as hidden.
bool visible_locked(Table &t, const Window &w) {
    if (!(w.style & WS_VISIBLE)) return false;
    for (HWND p = w.parent; p;) {
        auto pw = find_locked(t, p);
        if (!pw || !(pw->style & WS_VISIBLE)) return false;
        p = pw->parent;
    }
    return true;
}

// Follows parent links upward and returns h unchanged for a top-level or unknown window. If a
// parent is missing from the table, the loop ends and that parent's handle is returned.
HWND root_locked(Table &t, HWND h) {
    for (auto w = find_locked(t, h); w && w->parent;) {
        h = w->parent;
        w = find_locked(t, h);
    }
    return h;
}

// Live windows whose field (parent or owner) is h, oldest first.
std::vector<std::shared_ptr<Window>> related(HWND h, HWND Window::*field) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    std::vector<std::shared_ptr<Window>> out;
    for (auto &[hw, w] : t.windows)
        if ((*w).*field == h) out.push_back(w);
    return out;
}

LRESULT send(HWND h, UINT msg, WPARAM w, LPARAM l) { return SendMessageW(h, msg, w, l); }

// Clears need_size and computes the client size and client origin under the lock. It sends WM_SIZE
// then WM_MOVE only after releasing the lock, because the procedures may call back into this file.
// MAKELPARAM keeps 16 bits of each value.
void send_size_and_move(HWND h) {
    LONG cx = 0, cy = 0, x = 0, y = 0;
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.mu);
        auto w = find_locked(t, h);
        if (!w) return;
        w->need_size = false;
        SIZE c = client_size(*w);
        cx = c.cx;
        cy = c.cy;
        int f = frame_of(w->style, w->exstyle);
        x = w->rect.left + f;
        y = w->rect.top + f + caption_of(w->style);
    }
    send(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(cx, cy));
    send(h, WM_MOVE, 0, MAKELPARAM(x, y));
}

// erase returns 0 for a window already gone, so the class count drops at most once per window.
// Waiters are woken after the lock is released, and then the thread's queued messages for the
// handle are dropped.
void remove_window(const std::shared_ptr<Window> &w) {
    Table &t = table();
    {
        std::lock_guard<std::mutex> g(t.mu);
        if (t.windows.erase(w->h) && w->cls) --w->cls->windows;
    }
    t.changed.notify_all();
    queue_purge_window(w->tid, w->h);
}

void destroy_window(const std::shared_ptr<Window> &w);

// WM_DESTROY to the children of h (each before its own children), on this thread; children of another
// thread become top-level windows instead.
void destroy_children(HWND h, std::vector<std::shared_ptr<Window>> *order) {
    // Only direct children; deeper ones are reached by the recursion.
    for (auto &c : related(h, &Window::parent)) {
        if (c->tid != GetCurrentThreadId()) {
            Table &t = table();
            std::lock_guard<std::mutex> g(t.mu);
            c->parent = nullptr;
            continue;
        }
        {
            Table &t = table();
            std::lock_guard<std::mutex> g(t.mu);
            // A child already being destroyed, for example by its own procedure, is skipped along
            // with its subtree.
            if (c->destroying) continue;
            c->destroying = true;
        }
        window_call(c->h, WM_DESTROY, 0, 0);
        destroy_children(c->h, order);
        // Pushed after its own children, so order lists descendants before their ancestors.
        order->push_back(c);
    }
}

// Steps in order: owned windows are destroyed, this window is hidden and gets WM_DESTROY, then
// children get WM_DESTROY from the top down. Next, children get WM_NCDESTROY and leave the table
// from the bottom up, and finally the window itself does.
void destroy_window(const std::shared_ptr<Window> &w) {
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.mu);
        // A second call, such as DestroyWindow from the window's own WM_DESTROY handler, returns
        // here at once.
        if (w->destroying) return;
        w->destroying = true;
    }
    // The windows it owns go first; those of another thread only lose their owner.
    for (auto &o : related(w->h, &Window::owner)) {
        if (o->tid == GetCurrentThreadId()) {
            destroy_window(o);
        } else {
            Table &t = table();
            std::lock_guard<std::mutex> g(t.mu);
            o->owner = nullptr;
        }
    }
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.mu);
        // Hidden before WM_DESTROY, so IsWindowVisible reports false while the procedure handles
        // it.
        w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    }
    window_call(w->h, WM_DESTROY, 0, 0);
    std::vector<std::shared_ptr<Window>> children;  // each after its own children
    destroy_children(w->h, &children);
    // WM_NCDESTROY: children before their parents.
    for (auto &c : children) {
        window_call(c->h, WM_NCDESTROY, 0, 0);
        remove_window(c);
    }
    window_call(w->h, WM_NCDESTROY, 0, 0);
    remove_window(w);
}

// A class of the given instance wins. Failing that, the first global class of that name matches,
// whatever its instance.
std::shared_ptr<WindowClass> find_class_locked(Table &t, LPCWSTR name, HINSTANCE inst) {
    for (auto &c : t.classes)
        if (c->inst == inst && same_name(c->name, name)) return c;
    for (auto &c : t.classes)
        if ((c->style & CS_GLOBALCLASS) && same_name(c->name, name)) return c;
    return nullptr;
}

// A null instance means the process's image.
HINSTANCE instance_or_image(HINSTANCE h) { return h ? h : GetModuleHandleW(nullptr); }

// Only integer ids are accepted, and only those inside the listed ranges. Cursors allow two
// ranges, icons one.
bool stock_id(LPCWSTR name, bool cursor) {
    if (!IS_INTRESOURCE(name)) return false;
    WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
    if (cursor) return (id >= 32512 && id <= 32516) || (id >= 32640 && id <= 32651);
    return id >= 32512 && id <= 32518;
}

// With no instance, only the stock ids load. With an instance, the group resource must exist.
// Nothing is read from the resource; the handle is only a number handed out here.
HICON load_shared(HINSTANCE inst, LPCWSTR name, bool cursor) {
    if (!inst) {
        if (!stock_id(name, cursor)) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
    } else if (!FindResourceW(inst, name, cursor ? RT_GROUP_CURSOR : RT_GROUP_ICON)) {
        return nullptr;  // FindResourceW's error
    }
    WString key = cursor ? u"cursor:" : u"icon:";
    // An integer name becomes "#" plus its decimal value, so id 5 gives the key "icon:#5".
    if (IS_INTRESOURCE(name)) {
        std::string id = "#";
        id += std::to_string(reinterpret_cast<ULONG_PTR>(name));
        key.append(id.begin(), id.end());
    } else {
        key += name;
    }
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    // operator[] inserts a null entry on first use. That entry gets the next handle, stepping by
    // 4, and later loads of the same key return it.
    HICON &h = t.icons[{inst, key}];
    if (!h) {
        h = reinterpret_cast<HICON>(t.next_icon);
        t.next_icon += 4;
    }
    return h;
}

}  // namespace

// ---- what the queues use ----

LRESULT window_call(HWND hwnd, UINT msg, WPARAM w, LPARAM l, bool *found) {
    // found tells queue callers whether the handle was live, since 0 is also a valid result.
    auto win = find(hwnd);  // keeps the window's record alive while its procedure runs
    if (found) *found = win != nullptr;
    if (!win) return 0;
    WNDPROC proc;
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.mu);
        // Read under the lock but called without it, since the procedure may re-enter any function
        // here. A null procedure or a missing window yields 0.
        proc = win->proc;
    }
    return proc ? proc(hwnd, msg, w, l) : 0;
}

// tid is written only when the window is live.
bool window_thread(HWND hwnd, DWORD *tid) {
    auto w = find(hwnd);
    if (!w) return false;
    *tid = w->tid;
    return true;
}

// Collects h and all its descendants breadth-first. Indexing is used because push_back would
// invalidate iterators; each new entry's children are appended in a later pass. An unknown h gives
// an empty list.
std::vector<HWND> window_family(HWND hwnd) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    std::vector<HWND> out;
    if (!find_locked(t, hwnd)) return out;
    out.push_back(hwnd);
    for (size_t i = 0; i < out.size(); ++i)
        for (auto &[h, w] : t.windows)
            if (w->parent == out[i]) out.push_back(h);
    return out;
}

// Drops every window of the ended thread without sending it any message. Survivors whose owner or
// parent was dropped lose that link, so orphaned children become top-level.
void windows_thread_ended(DWORD tid) {
    Table &t = table();
    {
        std::lock_guard<std::mutex> g(t.mu);
        for (auto it = t.windows.begin(); it != t.windows.end();) {
            if (it->second->tid == tid) {
                if (it->second->cls) --it->second->cls->windows;
                it = t.windows.erase(it);
            } else {
                ++it;
            }
        }
        for (auto &[h, w] : t.windows) {
            if (w->owner && !find_locked(t, w->owner)) w->owner = nullptr;
            if (w->parent && !find_locked(t, w->parent)) w->parent = nullptr;
        }
    }
    t.changed.notify_all();
}

}  // namespace pal

using pal::Window;

// ---- classes ----

PALAPI ATOM RegisterClassExW(const WNDCLASSEXW *c) {
    // The class name must be a non-empty string, not an atom. Extra sizes must not be negative,
    // and cbWndExtra may be at most 40000.
    if (!c || c->cbSize != sizeof(WNDCLASSEXW) || !c->lpfnWndProc || !c->lpszClassName ||
        IS_INTRESOURCE(c->lpszClassName) || !c->lpszClassName[0] || c->cbClsExtra < 0 || c->cbWndExtra < 0 ||
        c->cbWndExtra > 40000) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HINSTANCE inst = pal::instance_or_image(c->hInstance);
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    for (auto &k : t.classes) {
        if (!pal::same_name(k->name, c->lpszClassName)) continue;
        // The same name conflicts within one instance, or with any instance when either class is
        // global.
        if (k->inst == inst || ((k->style | c->style) & CS_GLOBALCLASS)) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    auto k = std::make_shared<pal::WindowClass>();
    k->name = c->lpszClassName;
    // Atoms count up from next_atom and are not reused after UnregisterClassW.
    k->atom = t.next_atom++;
    k->style = c->style;
    k->proc = c->lpfnWndProc;
    k->cls_extra = c->cbClsExtra;
    k->wnd_extra = c->cbWndExtra;
    k->inst = inst;
    k->icon = c->hIcon;
    k->icon_sm = c->hIconSm;
    k->cursor = c->hCursor;
    k->brush = c->hbrBackground;
    k->menu = c->lpszMenuName;
    t.classes.push_back(k);
    return k->atom;
}

// Matches only the exact instance, with no global fallback, and fails while any window of the
// class is live.
PALAPI BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
    if (!lpClassName || IS_INTRESOURCE(lpClassName)) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    HINSTANCE inst = pal::instance_or_image(hInstance);
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    for (auto it = t.classes.begin(); it != t.classes.end(); ++it) {
        if ((*it)->inst != inst || !pal::same_name((*it)->name, lpClassName)) continue;
        if ((*it)->windows > 0) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
        t.classes.erase(it);
        return TRUE;
    }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

PALAPI BOOL GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
    if (!lpszClass || IS_INTRESOURCE(lpszClass) || !lpwcx) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    // Uses the same lookup as CreateWindowExW, so a global class registered by another instance is
    // found.
    auto k = pal::find_class_locked(t, lpszClass, pal::instance_or_image(hInstance));
    if (!k) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    lpwcx->style = k->style;
    lpwcx->lpfnWndProc = k->proc;
    lpwcx->cbClsExtra = k->cls_extra;
    lpwcx->cbWndExtra = k->wnd_extra;
    lpwcx->hInstance = k->inst;
    lpwcx->hIcon = k->icon;
    lpwcx->hCursor = k->cursor;
    lpwcx->hbrBackground = k->brush;
    lpwcx->lpszMenuName = k->menu;
    // The caller's pointer is returned, not the stored name. The BOOL result carries the class's
    // atom.
    lpwcx->lpszClassName = lpszClass;
    lpwcx->hIconSm = k->icon_sm;
    return k->atom;
}

// ---- windows ----

PALAPI HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
    pal::queue_ensure();  // the window's messages need its thread's queue
    auto &t = pal::table();
    auto w = std::make_shared<Window>();
    {
        // The class check, parent check and insertion all happen under one lock, and no procedure
        // has run yet.
        std::lock_guard<std::mutex> g(t.mu);
        HINSTANCE inst = pal::instance_or_image(hInstance);
        auto k = lpClassName && !IS_INTRESOURCE(lpClassName) ? pal::find_class_locked(t, lpClassName, inst) : nullptr;
        if (!k) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // A child needs a parent. Giving the desktop as parent yields a window without a parent. A
        // non-child given a parent gets that parent's root window as owner.
        if (dwStyle & WS_CHILD) {
            if (!hWndParent) {
                SetLastError(ERROR_TLW_WITH_WSCHILD);
                return nullptr;
            }
            if (hWndParent != pal::kDesktop) {
                if (!pal::find_locked(t, hWndParent)) {
                    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                    return nullptr;
                }
                w->parent = hWndParent;
            }
        } else if (hWndParent && hWndParent != pal::kDesktop) {
            if (!pal::find_locked(t, hWndParent)) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            w->owner = pal::root_locked(t, hWndParent);
        }
        const bool top = !w->parent;
        SIZE desk = pal::desktop_size();
        // CW_USEDEFAULT in X sets both X and Y. With a 1024x768 desktop, an overlapped top-level
        // window defaults to 768x576 at (26,26); popups and children get zeros.
        if (X == CW_USEDEFAULT) X = Y = top && !(dwStyle & WS_POPUP) ? 26 : 0;
        if (nWidth == CW_USEDEFAULT) {
            nWidth = top && !(dwStyle & WS_POPUP) ? desk.cx * 3 / 4 : 0;
            nHeight = top && !(dwStyle & WS_POPUP) ? desk.cy * 3 / 4 : 0;
        }
        w->h = reinterpret_cast<HWND>(t.next_handle);
        t.next_handle += 4;
        w->cls = k;
        w->proc = k->proc;
        // WS_VISIBLE is dropped here. The ShowWindow call after WM_CREATE sets it, sending
        // WM_SHOWWINDOW on the way.
        w->style = dwStyle & ~static_cast<DWORD>(WS_VISIBLE);
        w->exstyle = dwExStyle;
        w->rect = RECT{X, Y, X + std::max(nWidth, 0), Y + std::max(nHeight, 0)};
        w->tid = GetCurrentThreadId();
        w->inst = inst;
        w->id = (dwStyle & WS_CHILD) ? reinterpret_cast<LONG_PTR>(hMenu) : 0;
        w->extra.assign(static_cast<size_t>(k->wnd_extra), 0);
        // Only overlapped windows defer their first WM_SIZE/WM_MOVE to the first show; children
        // and popups get them right after WM_CREATE.
        w->need_size = !(dwStyle & (WS_CHILD | WS_POPUP));
        ++k->windows;
        // Inserted before WM_NCCREATE so the procedure can already use the handle.
        t.windows[w->h] = w;
    }
    t.changed.notify_all();

    const HWND h = w->h;
    // Carries X, Y and sizes after the default substitution above, and the style including
    // WS_VISIBLE.
    CREATESTRUCTW cs{lpParam, w->inst, hMenu, hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
                     lpWindowName, lpClassName, dwExStyle};
    // A zero from WM_NCCREATE aborts creation. The window gets WM_NCDESTROY and leaves the table
    // without a WM_DESTROY.
    if (!pal::window_call(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        if (IsWindow(h)) {
            pal::window_call(h, WM_NCDESTROY, 0, 0);
            pal::remove_window(w);
        }
        return nullptr;
    }
    // Each later step checks again, since the procedure may have destroyed the window while
    // handling a message.
    if (!IsWindow(h)) return nullptr;
    // A -1 from WM_CREATE takes the full DestroyWindow path, including WM_DESTROY.
    if (pal::window_call(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(h);
        return nullptr;
    }
    if (!IsWindow(h)) return nullptr;
    if (!w->need_size) pal::send_size_and_move(h);
    if (dwStyle & WS_VISIBLE) ShowWindow(h, SW_SHOW);
    return IsWindow(h) ? h : nullptr;
}

PALAPI BOOL DestroyWindow(HWND hWnd) {
    auto w = pal::window_or_error(hWnd);
    if (!w) return FALSE;
    // Only the owning thread may destroy a window, because destruction calls its procedures
    // directly.
    if (w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    pal::destroy_window(w);
    return TRUE;
}

// ---- messages ----

PALAPI LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // The desktop has no procedure here, so messages to it yield 0.
    if (hWnd == pal::kDesktop) return 0;
    auto w = pal::window_or_error(hWnd);
    if (!w) return 0;
    // A window on this thread is called directly; any other thread's window is handed to
    // queue_send for that thread.
    if (w->tid == GetCurrentThreadId()) return pal::window_call(hWnd, Msg, wParam, lParam);
    return pal::queue_send(w->tid, hWnd, Msg, wParam, lParam);
}

PALAPI LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

PALAPI LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto &t = pal::table();
    switch (Msg) {
    // Stores the caption from the creation data and returns TRUE so creation continues.
    case WM_NCCREATE: {
        auto *cs = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        std::lock_guard<std::mutex> g(t.mu);
        if (auto w = pal::find_locked(t, hWnd); w && cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName))
            w->caption = cs->lpszName;
        return TRUE;
    }
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of the command are masked off before comparing with SC_CLOSE.
        if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageW(hWnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_SYSKEYDOWN:
        // Alt+F4 is recognised by the Alt flag in the high word of lParam. The close goes to the
        // root window, so a child with focus closes its top-level window.
        if (wParam == VK_F4 && (HIWORD(lParam) & KF_ALTDOWN)) {
            HWND root = GetAncestor(hWnd, GA_ROOT);
            SendMessageW(root ? root : hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        return 0;
    case WM_SETTEXT: {
        std::lock_guard<std::mutex> g(t.mu);
        auto w = pal::find_locked(t, hWnd);
        if (!w) return FALSE;
        auto *text = reinterpret_cast<LPCWSTR>(lParam);
        w->caption = text ? WString(text) : WString();
        return TRUE;
    }
    case WM_GETTEXT: {
        auto *buf = reinterpret_cast<LPWSTR>(lParam);
        // A zero-size or null buffer gets nothing written.
        if (!buf || wParam == 0) return 0;
        std::lock_guard<std::mutex> g(t.mu);
        auto w = pal::find_locked(t, hWnd);
        if (!w) {
            buf[0] = 0;
            return 0;
        }
        // Copies at most wParam-1 characters and terminates. With a buffer of 5 and a caption
        // "Hello World", 4 characters are copied and 4 is returned.
        size_t n = std::min<size_t>(w->caption.size(), wParam - 1);
        std::copy_n(w->caption.data(), n, buf);
        buf[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::mutex> g(t.mu);
        auto w = pal::find_locked(t, hWnd);
        return w ? static_cast<LRESULT>(w->caption.size()) : 0;
    }
    default:
        // Every other message yields 0 with no effect.
        return 0;
    }
}

// ---- state ----

PALAPI BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    auto w = pal::window_or_error(hWnd);
    if (!w) return FALSE;
    // Any command other than SW_HIDE shows. The return value is the previous visibility.
    const bool show = nCmdShow != SW_HIDE;
    bool was, size_now = false;
    {
        auto &t = pal::table();
        std::lock_guard<std::mutex> g(t.mu);
        was = (w->style & WS_VISIBLE) != 0;
    }
    if (show == was) return was;
    // WM_SHOWWINDOW goes out before the flag changes. Its handler may destroy the window, which
    // the next check catches.
    SendMessageW(hWnd, WM_SHOWWINDOW, show, 0);
    {
        auto &t = pal::table();
        std::lock_guard<std::mutex> g(t.mu);
        if (!pal::find_locked(t, hWnd)) return was;
        if (show) {
            w->style |= WS_VISIBLE;
            // The first show of an overlapped window releases its deferred WM_SIZE/WM_MOVE.
            size_now = w->need_size;
        } else {
            w->style &= ~static_cast<DWORD>(WS_VISIBLE);
        }
    }
    if (size_now) pal::send_size_and_move(hWnd);
    return was;
}

PALAPI BOOL UpdateWindow(HWND hWnd) {
    if (hWnd == pal::kDesktop) return TRUE;
    // Only checks that the handle is valid; nothing is painted.
    return pal::window_or_error(hWnd) ? TRUE : FALSE;
}

PALAPI BOOL IsWindow(HWND hWnd) { return hWnd == pal::kDesktop || pal::find(hWnd) ? TRUE : FALSE; }

PALAPI BOOL IsWindowVisible(HWND hWnd) {
    if (hWnd == pal::kDesktop) return TRUE;
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    auto w = pal::find_locked(t, hWnd);
    // Takes ancestors into account, so a visible child of a hidden parent reports FALSE.
    return w && pal::visible_locked(t, *w) ? TRUE : FALSE;
}

PALAPI BOOL IsWindowEnabled(HWND hWnd) {
    if (hWnd == pal::kDesktop) return TRUE;
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    auto w = pal::find_locked(t, hWnd);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

PALAPI BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    auto w = pal::window_or_error(hWnd);
    if (!w) return FALSE;
    bool was_disabled;
    {
        auto &t = pal::table();
        std::lock_guard<std::mutex> g(t.mu);
        // Returns the previous disabled state. For example, disabling an already disabled window
        // returns TRUE and sends nothing.
        was_disabled = (w->style & WS_DISABLED) != 0;
        if (bEnable) w->style &= ~static_cast<DWORD>(WS_DISABLED);
        else w->style |= WS_DISABLED;
    }
    // WM_ENABLE is sent only when the state changes, and after the style is updated.
    if (was_disabled == !bEnable) return was_disabled;
    SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    return was_disabled;
}

PALAPI BOOL IsChild(HWND hWndParent, HWND hWnd) {
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    // TRUE if hWndParent is any ancestor, not only the direct parent. The walk stops at the top or
    // at a parent no longer in the table.
    for (auto w = pal::find_locked(t, hWnd); w && w->parent; w = pal::find_locked(t, w->parent))
        if (w->parent == hWndParent) return TRUE;
    return FALSE;
}

PALAPI HWND GetParent(HWND hWnd) {
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    auto w = pal::find_locked(t, hWnd);
    if (!w) {
        if (hWnd != pal::kDesktop) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // A child reports its parent and a popup its owner; an overlapped top-level window reports
    // null even when owned.
    if (w->parent) return w->parent;
    return (w->style & WS_POPUP) ? w->owner : nullptr;
}

PALAPI HWND GetWindow(HWND hWnd, UINT uCmd) {
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    auto w = pal::find_locked(t, hWnd);
    if (!w && hWnd != pal::kDesktop) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Siblings in z-order: the newest window is on top.
    auto siblings = [&](HWND parent) {
        std::vector<HWND> s;
        for (auto it = t.windows.rbegin(); it != t.windows.rend(); ++it)
            if (it->second->parent == parent && !it->second->destroying) s.push_back(it->first);
        return s;
    };
    switch (uCmd) {
    case GW_OWNER:
        return w ? w->owner : nullptr;
    case GW_CHILD: {
        // The desktop's children are the top-level windows.
        auto s = siblings(w ? hWnd : nullptr);
        return s.empty() ? nullptr : s.front();
    }
    case GW_HWNDFIRST:
    case GW_HWNDLAST:
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
        if (!w) return nullptr;
        auto s = siblings(w->parent);
        if (s.empty()) return nullptr;
        if (uCmd == GW_HWNDFIRST) return s.front();
        if (uCmd == GW_HWNDLAST) return s.back();
        auto it = std::find(s.begin(), s.end(), hWnd);
        if (it == s.end()) return nullptr;
        // NEXT moves toward older windows and PREV toward newer. A window being destroyed is not
        // in the list, so both give null for it.
        if (uCmd == GW_HWNDNEXT) return ++it == s.end() ? nullptr : *it;
        return it == s.begin() ? nullptr : *--it;
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

PALAPI HWND GetAncestor(HWND hwnd, UINT gaFlags) {
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    auto w = pal::find_locked(t, hwnd);
    // An unknown handle, the desktop included, gives null.
    if (!w) return nullptr;
    switch (gaFlags) {
    case GA_PARENT:
        // A top-level window's parent is reported as the desktop.
        return w->parent ? w->parent : pal::kDesktop;
    case GA_ROOT:
        return pal::root_locked(t, hwnd);
    case GA_ROOTOWNER: {
        HWND h = pal::root_locked(t, hwnd);
        // Alternates between root and owner until a root with no owner is reached.
        for (auto r = pal::find_locked(t, h); r && r->owner; r = pal::find_locked(t, h)) h = pal::root_locked(t, r->owner);
        return h;
    }
    default:
        return nullptr;
    }
}

PALAPI HWND GetDesktopWindow(void) { return pal::kDesktop; }

namespace {

// A rectangle of a window (of the desktop: the whole screen) read under the table lock.
BOOL read_rect(HWND hWnd, LPRECT lpRect, RECT (*of)(pal::Table &, const Window &)) {
    // The desktop reports the whole screen, from desktop_size, at origin (0,0).
    if (!lpRect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hWnd == pal::kDesktop) {
        SIZE d = pal::desktop_size();
        *lpRect = RECT{0, 0, d.cx, d.cy};
        return TRUE;
    }
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    auto w = pal::find_locked(t, hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *lpRect = of(t, *w);
    return TRUE;
}

}  // namespace

PALAPI BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) { return read_rect(hWnd, lpRect, pal::screen_rect_locked); }

PALAPI BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
    // Client rectangles always start at (0,0).
    return read_rect(hWnd, lpRect, [](pal::Table &, const Window &w) {
        SIZE c = pal::client_size(w);
        return RECT{0, 0, c.cx, c.cy};
    });
}

PALAPI BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle) {
    if (!lpRect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Adds the frame on every side, plus the caption and 20 for a menu on top. {0,0,100,100} with
    // WS_OVERLAPPEDWINDOW and no menu becomes {-8,-31,108,108}.
    int f = pal::frame_of(dwStyle, dwExStyle);
    lpRect->left -= f;
    lpRect->right += f;
    lpRect->top -= f + pal::caption_of(dwStyle) + (bMenu ? 20 : 0);
    lpRect->bottom += f;
    return TRUE;
}

PALAPI BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    auto w = pal::window_or_error(hWnd);
    if (!w) return FALSE;
    bool sized = false, moved = false;
    {
        auto &t = pal::table();
        std::lock_guard<std::mutex> g(t.mu);
        RECT r = w->rect;
        // A move keeps the size: {10,10,110,60} moved to (0,0) becomes {0,0,100,50}.
        if (!(uFlags & SWP_NOMOVE)) {
            r.right += X - r.left;
            r.bottom += Y - r.top;
            r.left = X;
            r.top = Y;
        }
        if (!(uFlags & SWP_NOSIZE)) {
            r.right = r.left + std::max(cx, 0);
            r.bottom = r.top + std::max(cy, 0);
        }
        // Both flags are judged against the old rectangle, so a call that leaves it unchanged
        // sends nothing.
        sized = r.right - r.left != w->rect.right - w->rect.left || r.bottom - r.top != w->rect.bottom - w->rect.top;
        moved = r.left != w->rect.left || r.top != w->rect.top;
        w->rect = r;
    }
    // Sent whenever size or position changed, whether or not the window's first show has happened
    // yet.
    if (sized || moved) pal::send_size_and_move(hWnd);
    if (uFlags & SWP_SHOWWINDOW) ShowWindow(hWnd, SW_SHOWNA);
    if (uFlags & SWP_HIDEWINDOW) ShowWindow(hWnd, SW_HIDE);
    return TRUE;
}

PALAPI BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
    // The move and size are always applied, with no z-order change.
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {

bool long_ptr_index(Window &w, int index, size_t bytes, BYTE **at) {
    // The access must lie wholly inside the extra bytes. With 8 extra bytes, an 8-byte access at
    // index 0 fits and one at index 4 fails.
    if (index < 0 || static_cast<size_t>(index) + bytes > w.extra.size()) return false;
    *at = w.extra.data() + index;
    return true;
}

// The window's extra bytes hold a LONG (GetWindowLong) or a LONG_PTR at any offset.
LONG_PTR read_extra(const BYTE *at, size_t bytes) {
    // memcpy allows any offset, aligned or not. A LONG is sign-extended to LONG_PTR.
    if (bytes == sizeof(LONG)) {
        LONG l;
        memcpy(&l, at, sizeof l);
        return l;
    }
    LONG_PTR v;
    memcpy(&v, at, sizeof v);
    return v;
}

void write_extra(BYTE *at, size_t bytes, LONG_PTR value) {
    // A LONG write keeps only the low 32 bits of value.
    if (bytes == sizeof(LONG)) {
        LONG l = static_cast<LONG>(value);
        memcpy(at, &l, sizeof l);
    } else {
        memcpy(at, &value, sizeof value);
    }
}

LONG_PTR get_long(HWND hWnd, int nIndex, size_t bytes) {
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    auto w = pal::find_locked(t, hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The named indices are checked first; any other index is an offset into the extra bytes.
    switch (nIndex) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->inst);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
    case GWLP_ID: return w->id;
    // Styles are returned through LONG, so high bits are sign-extended.
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->exstyle);
    case GWLP_USERDATA: return w->user_data;
    default: break;
    }
    BYTE *at = nullptr;
    if (!long_ptr_index(*w, nIndex, bytes, &at)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return read_extra(at, bytes);
}

LONG_PTR set_long(HWND hWnd, int nIndex, LONG_PTR value, size_t bytes) {
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    auto w = pal::find_locked(t, hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    switch (nIndex) {
    case GWLP_WNDPROC:
        old = reinterpret_cast<LONG_PTR>(w->proc);
        // A null procedure is refused and the old one is kept.
        if (!value) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        w->proc = reinterpret_cast<WNDPROC>(value);
        return old;
    case GWLP_HINSTANCE:
        old = reinterpret_cast<LONG_PTR>(w->inst);
        w->inst = reinterpret_cast<HINSTANCE>(value);
        return old;
    case GWLP_HWNDPARENT:
        if (w->parent) {
            SetLastError(ERROR_INVALID_PARAMETER);  // a child's parent changes with SetParent, which pal lacks
            return 0;
        }
        old = reinterpret_cast<LONG_PTR>(w->owner);
        // The new owner is always the root of the given window. A value of 0 clears the owner.
        w->owner = value ? pal::root_locked(t, reinterpret_cast<HWND>(value)) : nullptr;
        return old;
    case GWLP_ID:
        old = w->id;
        w->id = value;
        return old;
    case GWL_STYLE:
        old = static_cast<LONG>(w->style);
        // The style is stored as given. No message is sent, and visibility or size is not updated.
        w->style = static_cast<DWORD>(value);
        return old;
    case GWL_EXSTYLE:
        old = static_cast<LONG>(w->exstyle);
        w->exstyle = static_cast<DWORD>(value);
        return old;
    case GWLP_USERDATA:
        old = w->user_data;
        w->user_data = value;
        return old;
    default:
        break;
    }
    BYTE *at = nullptr;
    if (!long_ptr_index(*w, nIndex, bytes, &at)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    old = read_extra(at, bytes);
    write_extra(at, bytes, value);
    return old;
}

}  // namespace

PALAPI LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) { return get_long(hWnd, nIndex, sizeof(LONG_PTR)); }
PALAPI LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    return set_long(hWnd, nIndex, dwNewLong, sizeof(LONG_PTR));
}
// The 32-bit form reads only 4 extra bytes and truncates the named values.
PALAPI LONG GetWindowLongW(HWND hWnd, int nIndex) { return static_cast<LONG>(get_long(hWnd, nIndex, sizeof(LONG))); }
PALAPI LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    return static_cast<LONG>(set_long(hWnd, nIndex, dwNewLong, sizeof(LONG)));
}

PALAPI BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    if (!pal::window_or_error(hWnd)) return FALSE;
    // Goes through WM_SETTEXT so the procedure can intercept it; DefWindowProcW stores the
    // caption.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

PALAPI int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    if (!lpString || nMaxCount <= 0) return 0;
    auto w = pal::window_or_error(hWnd);
    if (!w) {
        lpString[0] = 0;
        return 0;
    }
    // On the owning thread the procedure answers WM_GETTEXT. From any other thread the stored
    // caption is copied under the lock without sending a message.
    if (w->tid == GetCurrentThreadId())
        return static_cast<int>(SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount),
                                             reinterpret_cast<LPARAM>(lpString)));
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    size_t n = std::min<size_t>(w->caption.size(), static_cast<size_t>(nMaxCount) - 1);
    std::copy_n(w->caption.data(), n, lpString);
    lpString[n] = 0;
    return static_cast<int>(n);
}

PALAPI int GetWindowTextLengthW(HWND hWnd) {
    auto w = pal::window_or_error(hWnd);
    if (!w) return 0;
    // Same split as GetWindowTextW: a message on the owning thread, a direct read elsewhere.
    if (w->tid == GetCurrentThreadId()) return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    return static_cast<int>(w->caption.size());
}

PALAPI int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    if (!lpClassName || nMaxCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    auto w = pal::find_locked(t, hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The class name is cut to nMaxCount-1 characters and terminated.
    size_t n = std::min<size_t>(w->cls->name.size(), static_cast<size_t>(nMaxCount) - 1);
    std::copy_n(w->cls->name.data(), n, lpClassName);
    lpClassName[n] = 0;
    return static_cast<int>(n);
}

PALAPI DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    auto w = pal::window_or_error(hWnd);
    if (!w) return 0;
    // Every window belongs to this process.
    if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
    return w->tid;
}

// ---- icons and cursors ----

PALAPI HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) { return pal::load_shared(hInstance, lpIconName, false); }

PALAPI HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
    return pal::load_shared(hInstance, lpCursorName, true);
}

PALAPI BOOL DestroyIcon(HICON hIcon) {
    if (!hIcon) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Handles from load_shared are kept in the shared map, so destroying one frees nothing.
    return TRUE;  // every icon here is shared
}

PALAPI BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom) {
    if (!lprc) return FALSE;
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

PALAPI BOOL SetRectEmpty(LPRECT lprc) { return SetRect(lprc, 0, 0, 0, 0); }

PALAPI BOOL IsRectEmpty(const RECT *lprc) {
    // A null pointer counts as empty, as does a zero or negative width or height.
    return !lprc || lprc->right <= lprc->left || lprc->bottom <= lprc->top ? TRUE : FALSE;
}

// ---- pal only ----

PALAPI HWND PalFindWindowByClass(LPCWSTR lpszClass, HWND hwndAfter) {
    if (!lpszClass) return nullptr;
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    // upper_bound lets hwndAfter be any handle, live or not. Repeated calls passing the last
    // result enumerate matches in creation order.
    auto it = hwndAfter ? t.windows.upper_bound(hwndAfter) : t.windows.begin();
    for (; it != t.windows.end(); ++it)
        if (!it->second->destroying && pal::same_name(it->second->cls->name, lpszClass)) return it->first;
    return nullptr;
}

PALAPI HWND PalWaitForWindow(LPCWSTR lpszClass, DWORD dwMilliseconds) {
    if (!lpszClass) return nullptr;
    auto &t = pal::table();
    std::unique_lock<std::mutex> g(t.mu);
    HWND found = nullptr;
    // Checked before the first wait and after each wake; found holds the oldest matching window.
    auto pred = [&] {
        for (auto &[h, w] : t.windows)
            if (!w->destroying && pal::same_name(w->cls->name, lpszClass)) {
                found = h;
                return true;
            }
        return false;
    };
    // On timeout without a match, found stays null.
    if (dwMilliseconds == INFINITE) t.changed.wait(g, pred);
    else t.changed.wait_for(g, std::chrono::milliseconds(dwMilliseconds), pred);
    return found;
}

PALAPI BOOL PalWaitForWindowGone(HWND hWnd, DWORD dwMilliseconds) {
    auto &t = pal::table();
    std::unique_lock<std::mutex> g(t.mu);
    // A handle never in the table, the desktop included, counts as gone at once.
    auto pred = [&] { return t.windows.find(hWnd) == t.windows.end(); };
    if (dwMilliseconds == INFINITE) {
        t.changed.wait(g, pred);
        return TRUE;
    }
    return t.changed.wait_for(g, std::chrono::milliseconds(dwMilliseconds), pred) ? TRUE : FALSE;
}

PALAPI BOOL PalGetWindowInfo(HWND hWnd, PAL_WINDOW_INFO *pInfo) {
    if (!pInfo) return FALSE;
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    auto w = pal::find_locked(t, hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *pInfo = PAL_WINDOW_INFO{};
    auto copy = [](const WString &s, WCHAR *dst, size_t cap) {
        // Strings are cut to the array capacity minus one and terminated.
        size_t n = std::min(s.size(), cap - 1);
        std::copy_n(s.data(), n, dst);
        dst[n] = 0;
    };
    copy(w->cls->name, pInfo->szClass, ARRAYSIZE(pInfo->szClass));
    copy(w->caption, pInfo->szCaption, ARRAYSIZE(pInfo->szCaption));
    pInfo->rcWindow = pal::screen_rect_locked(t, *w);
    pInfo->rcClient = pal::client_screen_rect_locked(t, *w);
    pInfo->dwStyle = w->style;
    pInfo->dwExStyle = w->exstyle;
    pInfo->hwndParent = w->parent;
    pInfo->hwndOwner = w->owner;
    pInfo->fVisible = pal::visible_locked(t, *w) ? TRUE : FALSE;
    pInfo->dwThreadId = w->tid;
    pInfo->hInstance = w->inst;
    pInfo->hIcon = w->cls->icon;
    pInfo->hIconSm = w->cls->icon_sm;
    pInfo->hCursor = w->cls->cursor;
    return TRUE;
}

// Posted, so the close is handled when the window's thread reads its queue. The default handling
// goes SC_CLOSE, then WM_CLOSE, then DestroyWindow.
PALAPI BOOL PalUserCloseWindow(HWND hWnd) { return PostMessageW(hWnd, WM_SYSCOMMAND, SC_CLOSE, 0); }

PALAPI BOOL PalUserPressAltF4(HWND hWnd) {
    // Repeat count 1, the key's scan code, the Alt bit; the release also has the previous-state and
    // transition bits.
    const LPARAM down = 0x203E0001, up = static_cast<LPARAM>(0xE03E0001u);
    // The release is posted only if the press was posted, and the result is TRUE only if both
    // were.
    return PostMessageW(hWnd, WM_SYSKEYDOWN, VK_F4, down) && PostMessageW(hWnd, WM_SYSKEYUP, VK_F4, up);
}

PALAPI DWORD PalLiveWindowCount(void) {
    auto &t = pal::table();
    std::lock_guard<std::mutex> g(t.mu);
    // Includes windows that are being destroyed until they leave the table.
    return static_cast<DWORD>(t.windows.size());
}

PALAPI void PalSetDesktopSize(int cx, int cy) {
    // Formats, for example, 800 and 600 as "800x600" and overwrites any earlier value of the
    // variable.
    std::string v = std::to_string(cx) + "x" + std::to_string(cy);
    setenv("PAL_DESKTOP_SIZE", v.c_str(), 1);
}
