// Per-thread message queues with thread timers. Each queue sits in a process-wide map by thread id so any
// thread can post to it; its owner thread reads it and removes it from the map when the thread ends.
// Waiting goes through the common wait engine: a queue waiter is a Waitable whose identity is its queue, posts
// notify the queue, and timers (which become due without anybody notifying) bound each wait slice by the next
// due time.
// Messages sent from another thread wait in the queue's own list and are run before posted messages are
// looked at; the windows themselves are in window.cpp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/msgqueue.h"
#include "internal/waitable.h"
#include "pal/msgqueue.h"
#include "pal/time.h"

namespace pal {

namespace {

using Clock = std::chrono::steady_clock;  // timers run on real time, not the settable clock offset

constexpr size_t kMaxPosted = 10000;  // the Windows default per-queue post quota

struct Timer {
    UINT_PTR id;
    TIMERPROC proc;
    UINT elapse;
    Clock::time_point due;
};

// A message another thread sends: the sender waits until done.
struct Sent {
    HWND hwnd;
    UINT msg;
    WPARAM w;
    LPARAM l;
    LRESULT result = 0;
    std::atomic<bool> done{false};
};

struct Queue {
    std::mutex mu;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    bool gone = false;  // the owner thread ended: nothing sent to it will run
    bool quit = false;
    int quit_code = 0;
    std::vector<Timer> timers;
    // "New input" for MsgWaitForMultipleObjects: posts since the last read, timers due since the last read.
    bool new_posted = false;
    Clock::time_point last_read{};
};

struct Registry {
    std::mutex mu;
    std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;
};

Registry &registry() {
    static auto *r = new Registry();  // never destroyed: threads end (and deregister) during exit
    return *r;
}

struct QueueOwner {
    DWORD tid = 0;
    std::shared_ptr<Queue> q;
    ~QueueOwner() {
        if (!q) return;
        {
            auto &r = registry();
            std::lock_guard<std::mutex> g(r.mu);
            auto it = r.queues.find(tid);
            if (it != r.queues.end() && it->second == q) r.queues.erase(it);
        }
        // Senders still waiting get 0.
        std::deque<std::shared_ptr<Sent>> left;
        {
            std::lock_guard<std::mutex> g(q->mu);
            q->gone = true;
            left.swap(q->sent);
        }
        for (auto &s : left) {
            s->done.store(true, std::memory_order_release);
            notify_identity(s.get());
        }
        windows_thread_ended(tid);
    }
};

thread_local QueueOwner t_owner;

Queue &my_queue() {
    if (!t_owner.q) {
        auto q = std::make_shared<Queue>();
        t_owner.tid = GetCurrentThreadId();
        auto &r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.queues[t_owner.tid] = q;
        t_owner.q = std::move(q);
    }
    return *t_owner.q;
}

std::shared_ptr<Queue> find_queue(DWORD tid) {
    auto &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.queues.find(tid);
    return it == r.queues.end() ? nullptr : it->second;
}

std::atomic<UINT_PTR> g_next_timer_id{1};

bool in_filter(UINT msg, UINT lo, UINT hi) { return (lo == 0 && hi == 0) || (msg >= lo && msg <= hi); }

// Which windows' messages a read takes: all, only the thread's own (hwnd null), or one window's family.
struct WindowFilter {
    enum Kind { Any, ThreadOnly, Family } kind = Any;
    std::vector<HWND> family;
    bool accepts(HWND h) const {
        if (kind == Any) return true;
        if (kind == ThreadOnly) return h == nullptr;
        return std::find(family.begin(), family.end(), h) != family.end();
    }
};

MSG make_msg(UINT message, WPARAM w, LPARAM l) {
    MSG m{};
    m.message = message;
    m.wParam = w;
    m.lParam = l;
    m.time = GetTickCount();
    return m;
}

// The next message for the filter, under q.mu: posted messages first, then WM_QUIT (whatever the filter),
// then the timer that has been due longest. Removing a timer's WM_TIMER restarts its period.
bool take(Queue &q, MSG *out, UINT lo, UINT hi, bool remove, const WindowFilter &wf) {
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!in_filter(it->message, lo, hi) || !wf.accepts(it->hwnd)) continue;
        *out = *it;
        if (remove) q.posted.erase(it);
        return true;
    }
    if (q.quit) {
        *out = make_msg(WM_QUIT, static_cast<WPARAM>(static_cast<LONG_PTR>(q.quit_code)), 0);
        if (remove) q.quit = false;
        return true;
    }
    if (!in_filter(WM_TIMER, lo, hi) || !wf.accepts(nullptr)) return false;
    auto now = Clock::now();
    Timer *best = nullptr;
    for (auto &t : q.timers)
        if (t.due <= now && (!best || t.due < best->due)) best = &t;
    if (!best) return false;
    *out = make_msg(WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc));
    if (remove) best->due = now + std::chrono::milliseconds(best->elapse);
    return true;
}

bool has_input(Queue &q, DWORD mask, bool only_new) {
    if ((mask & QS_SENDMESSAGE) && !q.sent.empty()) return true;
    if (mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) {
        if (only_new ? q.new_posted : (!q.posted.empty() || q.quit)) return true;
    }
    if (mask & QS_TIMER) {
        auto now = Clock::now();
        for (auto &t : q.timers)
            if (t.due <= now && (!only_new || t.due > q.last_read)) return true;
    }
    return false;
}

// Milliseconds until the next timer is due (rounded up), INFINITE when there is none.
DWORD ms_to_next_timer(Queue &q) {
    std::lock_guard<std::mutex> g(q.mu);
    if (q.timers.empty()) return INFINITE;
    auto due = q.timers.front().due;
    for (auto &t : q.timers) due = std::min(due, t.due);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    if (left <= 0) return 0;
    return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

// The calling thread's queue as a wait object: signalled while a message for a filter is there (GetMessage)
// or while input of a wake mask is there (MsgWaitForMultipleObjects). Never consumes anything.
class QueueWake final : public Waitable {
public:
    QueueWake(Queue &q, DWORD mask, bool only_new) : q_(q), mask_(mask), only_new_(only_new) {}
    QueueWake(Queue &q, UINT lo, UINT hi, const WindowFilter *wf) : q_(q), filtered_(true), lo_(lo), hi_(hi), wf_(wf) {}
    const char *type_name() const override { return "MessageQueue"; }
    bool is_signaled() override {
        std::lock_guard<std::mutex> g(q_.mu);
        if (filtered_) {
            MSG m;
            return !q_.sent.empty() || take(q_, &m, lo_, hi_, false, *wf_);
        }
        return has_input(q_, mask_, only_new_);
    }
    DWORD try_acquire() override { return is_signaled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
    const void *identity() const override { return &q_; }

private:
    Queue &q_;
    DWORD mask_ = 0;
    bool only_new_ = false;
    bool filtered_ = false;
    UINT lo_ = 0, hi_ = 0;
    const WindowFilter *wf_ = nullptr;
};

// Signalled once a sent message has been run (or its thread ended).
class SentDone final : public Waitable {
public:
    explicit SentDone(std::shared_ptr<Sent> s) : s_(std::move(s)) {}
    const char *type_name() const override { return "SentMessage"; }
    bool is_signaled() override { return s_->done.load(std::memory_order_acquire); }
    DWORD try_acquire() override { return is_signaled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
    const void *identity() const override { return s_.get(); }

private:
    std::shared_ptr<Sent> s_;
};

// Runs the messages other threads sent to this thread, oldest first, each without the queue lock.
void run_sent(Queue &q) {
    for (;;) {
        std::shared_ptr<Sent> s;
        {
            std::lock_guard<std::mutex> g(q.mu);
            if (q.sent.empty()) return;
            s = q.sent.front();
            q.sent.pop_front();
        }
        s->result = window_call(s->hwnd, s->msg, s->w, s->l);
        s->done.store(true, std::memory_order_release);
        notify_identity(s.get());
    }
}

// Waits on objs[0..n) plus the queue waiter at objs[n], cutting the wait into slices that end when a timer
// falls due (nothing notifies for that).
DWORD wait_with_queue(Queue &q, Waitable **objs, DWORD n, bool all, DWORD timeout) {
    const bool forever = timeout == INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout);
    for (;;) {
        DWORD slice = INFINITE;
        if (!forever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            slice = left > 0 ? static_cast<DWORD>(left) : 0;
        }
        slice = std::min(slice, ms_to_next_timer(q));
        DWORD r = wait_objects(objs, n + 1, all, slice);
        if (r != WAIT_TIMEOUT) return r;
        if (!forever && Clock::now() >= deadline) return WAIT_TIMEOUT;
    }
}

void mark_read(Queue &q) {
    q.new_posted = false;
    q.last_read = Clock::now();
}

// The filter for a read's hWnd: null any, -1 thread messages only, else a window of this thread and its
// descendants. False (ERROR_INVALID_WINDOW_HANDLE) for anything else.
bool make_filter(HWND h, WindowFilter *wf) {
    if (h == nullptr) {
        wf->kind = WindowFilter::Any;
        return true;
    }
    if (h == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
        wf->kind = WindowFilter::ThreadOnly;
        return true;
    }
    DWORD tid = 0;
    if (!window_thread(h, &tid) || tid != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    wf->kind = WindowFilter::Family;
    wf->family = window_family(h);
    return true;
}

BOOL post_to(Queue &q, UINT msg, HWND hwnd, WPARAM w, LPARAM l) {
    {
        std::lock_guard<std::mutex> g(q.mu);
        if (q.posted.size() >= kMaxPosted) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        MSG m = make_msg(msg, w, l);
        m.hwnd = hwnd;
        q.posted.push_back(m);
        q.new_posted = true;
    }
    notify_identity(&q);
    return TRUE;
}

DWORD msg_wait(DWORD n, const HANDLE *handles, bool all, DWORD timeout, DWORD mask, bool only_new) {
    if (n > MAXIMUM_WAIT_OBJECTS - 1 || (n && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Queue &q = my_queue();
    Ref<Waitable> refs[MAXIMUM_WAIT_OBJECTS];
    Waitable *objs[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < n; ++i) {
        refs[i] = waitable_from_handle(handles[i]);
        if (!refs[i]) return WAIT_FAILED;
        objs[i] = refs[i].get();
        if (all)
            for (DWORD j = 0; j < i; ++j)
                if (objs[j]->identity() == objs[i]->identity()) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    Ref<Waitable> wake(new QueueWake(q, mask, only_new));
    objs[n] = wake.get();
    return wait_with_queue(q, objs, n, all, timeout);
}

}  // namespace

void queue_ensure() { my_queue(); }

BOOL queue_post(DWORD tid, UINT msg, HWND hwnd, WPARAM w, LPARAM l) {
    auto q = find_queue(tid);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return post_to(*q, msg, hwnd, w, l);
}

void queue_purge_window(DWORD tid, HWND hwnd) {
    auto q = find_queue(tid);
    if (!q) return;
    std::lock_guard<std::mutex> g(q->mu);
    q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(), [&](const MSG &m) { return m.hwnd == hwnd; }),
                    q->posted.end());
}

LRESULT queue_send(DWORD tid, HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    Queue &mine = my_queue();
    auto target = find_queue(tid);
    if (!target) return 0;
    auto s = std::make_shared<Sent>();
    s->hwnd = hwnd;
    s->msg = msg;
    s->w = w;
    s->l = l;
    {
        std::lock_guard<std::mutex> g(target->mu);
        if (target->gone) return 0;
        target->sent.push_back(s);
    }
    notify_identity(target.get());
    Ref<Waitable> done(new SentDone(s));
    Ref<Waitable> incoming(new QueueWake(mine, QS_SENDMESSAGE, false));
    Waitable *objs[2] = {done.get(), incoming.get()};
    // Messages sent to this thread meanwhile run here, so two threads sending to each other do not lock up.
    while (!s->done.load(std::memory_order_acquire)) {
        wait_objects(objs, 2, false, INFINITE);
        run_sent(mine);
    }
    return s->result;
}

}  // namespace pal

using pal::Clock;

PALAPI BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    pal::my_queue();
    auto q = pal::find_queue(idThread);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return pal::post_to(*q, Msg, nullptr, wParam, lParam);
}

PALAPI BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    pal::Queue &q = pal::my_queue();
    if (!hWnd) return pal::post_to(q, Msg, nullptr, wParam, lParam);
    DWORD tid = 0;
    if (!pal::window_thread(hWnd, &tid)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return pal::queue_post(tid, Msg, hWnd, wParam, lParam);
}

PALAPI void PostQuitMessage(int nExitCode) {
    pal::Queue &q = pal::my_queue();
    {
        std::lock_guard<std::mutex> g(q.mu);
        q.quit = true;
        q.quit_code = nExitCode;
        q.new_posted = true;
    }
    pal::notify_identity(&q);
}

PALAPI BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    pal::Queue &q = pal::my_queue();
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pal::WindowFilter wf;
    if (!pal::make_filter(hWnd, &wf)) return FALSE;
    pal::run_sent(q);
    std::lock_guard<std::mutex> g(q.mu);
    pal::mark_read(q);
    return pal::take(q, lpMsg, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, wf) ? TRUE : FALSE;
}

PALAPI BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    pal::Queue &q = pal::my_queue();
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    pal::WindowFilter wf;
    if (!pal::make_filter(hWnd, &wf)) return -1;
    pal::Ref<pal::Waitable> wake(new pal::QueueWake(q, wMsgFilterMin, wMsgFilterMax, &wf));
    pal::Waitable *objs[1] = {wake.get()};
    for (;;) {
        pal::run_sent(q);
        {
            std::lock_guard<std::mutex> g(q.mu);
            pal::mark_read(q);
            if (pal::take(q, lpMsg, wMsgFilterMin, wMsgFilterMax, true, wf))
                return lpMsg->message == WM_QUIT ? 0 : 1;
        }
        pal::wait_with_queue(q, objs, 0, false, INFINITE);
        // A window of the filter may have gained children meanwhile.
        if (wf.kind == pal::WindowFilter::Family && !pal::make_filter(hWnd, &wf)) return -1;
    }
}

PALAPI BOOL WaitMessage(void) {
    pal::msg_wait(0, nullptr, false, INFINITE, QS_ALLINPUT, true);
    return TRUE;
}

PALAPI BOOL TranslateMessage(const MSG *lpMsg) {
    pal::my_queue();
    (void)lpMsg;  // no keyboard input exists, so there is never a character message to make
    return FALSE;
}

PALAPI LRESULT DispatchMessageW(const MSG *lpMsg) {
    pal::Queue &q = pal::my_queue();
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpMsg->hwnd) {
        DWORD tid = 0;
        if (!pal::window_thread(lpMsg->hwnd, &tid)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (tid != GetCurrentThreadId()) {
            SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
            return 0;
        }
        return pal::window_call(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
    }
    if (lpMsg->message != WM_TIMER || lpMsg->lParam == 0) return 0;
    // Only a callback this thread registered with SetTimer for that id is called, so a posted WM_TIMER cannot
    // make the thread jump to an arbitrary address.
    TIMERPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> g(q.mu);
        for (auto &t : q.timers)
            if (t.id == lpMsg->wParam && reinterpret_cast<LPARAM>(t.proc) == lpMsg->lParam) proc = t.proc;
    }
    if (proc) proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
    return 0;
}

PALAPI UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    pal::Queue &q = pal::my_queue();
    if (hWnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    uElapse = std::clamp(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    auto due = Clock::now() + std::chrono::milliseconds(uElapse);
    std::lock_guard<std::mutex> g(q.mu);
    if (nIDEvent)
        for (auto &t : q.timers)
            if (t.id == nIDEvent) {
                t = {t.id, lpTimerFunc, uElapse, due};
                return t.id;
            }
    UINT_PTR id;
    do {
        id = pal::g_next_timer_id.fetch_add(1);
    } while (id == 0);
    q.timers.push_back({id, lpTimerFunc, uElapse, due});
    return id;
}

PALAPI BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    pal::Queue &q = pal::my_queue();
    if (hWnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(q.mu);
    auto it = std::find_if(q.timers.begin(), q.timers.end(), [&](const pal::Timer &t) { return t.id == uIDEvent; });
    if (it == q.timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    q.timers.erase(it);
    return TRUE;
}

PALAPI DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE *pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask) {
    return pal::msg_wait(nCount, pHandles, fWaitAll != FALSE, dwMilliseconds, dwWakeMask, true);
}

PALAPI DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE *pHandles, DWORD dwMilliseconds,
                                         DWORD dwWakeMask, DWORD dwFlags) {
    if (dwFlags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return pal::msg_wait(nCount, pHandles, (dwFlags & MWMO_WAITALL) != 0, dwMilliseconds, dwWakeMask,
                         (dwFlags & MWMO_INPUTAVAILABLE) == 0);
}
