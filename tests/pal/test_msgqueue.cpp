/*
 * Tests the thread message queue: posting across threads, when a thread has a queue at all, range
 * filters in PeekMessageW and GetMessageW, how WM_QUIT is ordered, thread timers that call a
 * TIMERPROC, and what wakes MsgWaitForMultipleObjects. Most tests run on the main thread and share
 * its queue, so each of those calls Drain first and does not rely on messages left by an earlier
 * test. PumpUntil is the only pump that dispatches. CountTick reports back through the globals
 * g_ticks and g_timer_seen, because a TIMERPROC has no context pointer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <winuser.h>

namespace {

// Empties the calling thread's queue (creating it if needed), so tests sharing the main thread start clean.
void Drain() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// The receiving loop starts while the poster may still be running, so order is checked against a
// producer that is running at the same time.
TEST(MsgQueue, PostsFromAnotherThreadArriveInOrder) {
    Drain();
    const DWORD me = GetCurrentThreadId();
    constexpr int kCount = 200;
    std::thread poster([&] {
        // The i % 3 cycle gives neighbouring messages different ids, so a swap would show. For
        // example, i = 4 posts WM_APP + 1 with wParam 4 and lParam -4.
        for (int i = 0; i < kCount; ++i) ASSERT_TRUE(PostThreadMessageW(me, WM_APP + (i % 3), i, -i));
    });
    for (int i = 0; i < kCount; ++i) {
        // The bounded wait turns a lost message into a failure after 5 s, where a bare GetMessageW
        // would block forever.
        ASSERT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 5000, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
        MSG m;
        ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
        EXPECT_EQ(m.hwnd, nullptr);
        EXPECT_EQ(m.message, static_cast<UINT>(WM_APP + (i % 3)));
        EXPECT_EQ(m.wParam, static_cast<WPARAM>(i));
        EXPECT_EQ(m.lParam, static_cast<LPARAM>(-i));
    }
    poster.join();

    // With a null hwnd, PostMessageW posts to the calling thread's own queue, as the peek below
    // shows.
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 1, 2));
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER));
    // Clearing the error first makes the check below see only what the failing post set.
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // An invalid window filter or a null MSG pointer makes GetMessageW return -1, not 0 or 1. This
    // is why message loops compare with > 0.
    EXPECT_EQ(GetMessageW(&m, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
}

// The posts check each phase of the worker's life: before its first message call, after a
// PM_NOREMOVE peek, and after it has ended.
TEST(MsgQueue, ThreadHasQueueOnlyFromFirstMessageCallUntilItEnds) {
    std::atomic<DWORD> tid{0};
    // Both events reset automatically, so the two waits on has_queue are two separate handshakes.
    HANDLE go_peek = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE has_queue = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    MSG got{};
    std::thread t([&] {
        tid = GetCurrentThreadId();
        // The first signal means tid is set but no message function has been called yet, so the
        // post below must fail.
        SetEvent(has_queue);
        WaitForSingleObject(go_peek, 5000);
        // Peeking an empty queue without removing anything only brings the queue into being.
        PeekMessageW(&got, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(has_queue);
        // Blocks until the main thread posts WM_USER + 7; the thread then returns and its queue
        // goes away.
        GetMessageW(&got, nullptr, 0, 0);
    });
    ASSERT_EQ(WaitForSingleObject(has_queue, 5000), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));

    SetEvent(go_peek);
    ASSERT_EQ(WaitForSingleObject(has_queue, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(PostThreadMessageW(tid, WM_USER + 7, 42, 0));
    t.join();
    EXPECT_EQ(got.message, static_cast<UINT>(WM_USER + 7));
    EXPECT_EQ(got.wParam, 42u);

    // After the join the thread is gone, so its id takes posts no more.
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    CloseHandle(go_peek);
    CloseHandle(has_queue);
}

// Queue after the posts: WM_USER, WM_APP, WM_USER + 1, each with wParam equal to its message.
TEST(MsgQueue, FiltersAndPeekRemoval) {
    Drain();
    for (UINT msg : {static_cast<UINT>(WM_USER), static_cast<UINT>(WM_APP), static_cast<UINT>(WM_USER + 1)})
        ASSERT_TRUE(PostMessageW(nullptr, msg, msg, 0));
    // lo and hi are the filter range and remove is the PM_ flag. found is the expected return
    // value, and expect is the message that must come back when found is TRUE.
    struct Case {
        UINT lo, hi, remove;
        BOOL found;
        UINT expect;
    } cases[] = {
        {WM_APP, WM_APP, PM_NOREMOVE, TRUE, WM_APP},        // left in place
        {WM_APP, WM_APP, PM_NOREMOVE, TRUE, WM_APP},        //   ...so seen again
        {WM_USER + 1, WM_APP - 1, PM_REMOVE, TRUE, WM_USER + 1},
        {WM_USER + 1, WM_APP - 1, PM_REMOVE, FALSE, 0},
        {WM_TIMER, WM_TIMER, PM_REMOVE, FALSE, 0},
        {0, 0, PM_REMOVE, TRUE, WM_USER},                   // oldest first
        {0, 0, PM_REMOVE, TRUE, WM_APP},
        {0, 0, PM_NOREMOVE, FALSE, 0},
    };
    // The cases share one queue and must run in order. The third takes WM_USER + 1 from WM_USER +
    // 1..WM_APP - 1, so the fourth finds nothing. WM_TIMER finds nothing because no timer exists.
    // 0..0 means no filter and takes WM_USER, then WM_APP, leaving the queue empty.
    for (const Case &c : cases) {
        MSG m{};
        // The streamed range names the failing case.
        ASSERT_EQ(PeekMessageW(&m, nullptr, c.lo, c.hi, c.remove), c.found) << c.lo << ".." << c.hi;
        if (c.found) {
            EXPECT_EQ(m.message, c.expect);
        }
    }
    // GetMessage honours the range too: it skips the earlier WM_USER.
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 0, 0));
    ASSERT_TRUE(PostMessageW(nullptr, WM_APP, 0, 0));
    MSG m;
    // WM_APP..WM_APP + 10 leaves WM_USER out, so the earlier WM_USER stays queued for the peek
    // below.
    ASSERT_EQ(GetMessageW(&m, nullptr, WM_APP, WM_APP + 10), 1);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_APP));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER));
}

// WM_QUIT is posted before the three messages yet comes after them: it is returned only once
// nothing else is left.
TEST(MsgQueue, PostQuitMessageEndsTheLoopAfterPostedMessages) {
    Drain();
    PostQuitMessage(7);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostMessageW(nullptr, WM_USER, i, 0));
    int handled = 0;
    MSG m;
    BOOL r;
    while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
        ++handled;
    }
    // The quit message stays in m, and its wParam is the exit code given to PostQuitMessage.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(m.wParam, 7u);
    // WM_QUIT is delivered once; after that the queue is empty.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));

    // WM_QUIT comes whatever the filter.
    PostQuitMessage(3);
    // The WM_USER..WM_USER filter does not cover WM_QUIT, yet GetMessageW still returns 0.
    EXPECT_EQ(GetMessageW(&m, nullptr, WM_USER, WM_USER), 0);
    EXPECT_EQ(m.wParam, 3u);
}

std::atomic<int> g_ticks{0};
UINT_PTR g_timer_seen = 0;
// Only thread-timer calls are counted (null hwnd, WM_TIMER). A dispatch of the forged message
// below would therefore show up as a tick.
void CALLBACK CountTick(HWND hwnd, UINT msg, UINT_PTR id, DWORD) {
    if (hwnd == nullptr && msg == WM_TIMER) {
        g_timer_seen = id;
        ++g_ticks;
    }
}

// Pumps for at most timeout_ms; true once pred() holds.
template <class Pred> bool PumpUntil(Pred pred, DWORD timeout_ms) {
    // The deadline is fixed once, and each wait uses only the time left, so the whole pump stays
    // within timeout_ms.
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    while (!pred()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        // The wait result is ignored: the loop checks pred and the deadline again after draining.
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    }
    return true;
}

TEST(MsgQueue, TimerCallsItsProcUntilKilled) {
    Drain();
    g_ticks = 0;
    const UINT_PTR id = SetTimer(nullptr, 0, 1, CountTick);  // clamped to USER_TIMER_MINIMUM
    ASSERT_NE(id, 0u);
    EXPECT_EQ(SetTimer(nullptr, id, 10, CountTick), id);  // same id: replaced, not added
    // Ticks arrive only through DispatchMessageW in PumpUntil. Nothing calls CountTick while the
    // thread is not pumping.
    ASSERT_TRUE(PumpUntil([] { return g_ticks >= 3; }, 5000));
    EXPECT_EQ(g_timer_seen, id);

    // Not read for several periods: still only one WM_TIMER, and posted messages come before it.
    EXPECT_EQ(SetTimer(nullptr, id, 50, CountTick), id);
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 0, 0));
    // The process handle is not signalled while this process runs, so this is a 160 ms sleep that
    // pumps nothing. That spans three 50 ms periods.
    ASSERT_EQ(WaitForSingleObject(GetCurrentProcess(), 160), WAIT_TIMEOUT);
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER));
    // The time is taken before the removal, so the elapsed time checked below is never shorter
    // than the real one.
    const auto beforeTaken = std::chrono::steady_clock::now();
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(m.wParam, id);
    // lParam carries the TIMERPROC address given to SetTimer.
    EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(&CountTick));
    // Taking it restarted the period: another is due only a whole period later, so none is there before that.
    const bool another = PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE);
    // The check runs only when less than one period has passed, so a slow scheduler cannot cause a
    // false failure.
    if (std::chrono::steady_clock::now() - beforeTaken < std::chrono::milliseconds(50)) {
        EXPECT_FALSE(another);
    }

    // A posted WM_TIMER naming a callback of no live timer is not called.
    const int before = g_ticks;
    MSG forged{};
    forged.message = WM_TIMER;
    // id + 1000 names no timer created here, although the callback address matches.
    forged.wParam = id + 1000;
    forged.lParam = reinterpret_cast<LPARAM>(&CountTick);
    DispatchMessageW(&forged);
    EXPECT_EQ(g_ticks, before);

    EXPECT_TRUE(KillTimer(nullptr, id));
    SetLastError(0);
    // A second kill of the same id fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(KillTimer(nullptr, id));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Drain drops, without dispatching, any WM_TIMER queued before the kill. Only ticks after that
    // would count.
    Drain();
    const int after_kill = g_ticks;
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT), WAIT_TIMEOUT);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(g_ticks, after_kill);
}

TEST(MsgQueue, MsgWaitWakesForInputAndHandles) {
    Drain();
    const DWORD me = GetCurrentThreadId();
    // The event resets automatically and is not set in the first part, so a wake there must come
    // from input.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);

    // The same auto-reset event releases first the poster and then the setter.
    HANDLE started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread poster([&] {
        WaitForSingleObject(started, 5000);
        PostThreadMessageW(me, WM_APP, 0, 0);
    });
    SetEvent(started);
    // With one handle, WAIT_OBJECT_0 + 1 means queue input, not the event.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    poster.join();

    // Input already looked at is not new: only MWMO_INPUTAVAILABLE reports it; a mask without it ignores it.
    MSG m;
    // Peeking without removing leaves the message queued but marks it as seen.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &ev, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
    // QS_TIMER does not cover the posted message, so even MWMO_INPUTAVAILABLE does not report it.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &ev, 0, QS_TIMER, MWMO_INPUTAVAILABLE), static_cast<DWORD>(WAIT_TIMEOUT));
    Drain();

    std::thread setter([&] {
        WaitForSingleObject(started, 5000);
        SetEvent(ev);
    });
    SetEvent(started);
    // WAIT_OBJECT_0 means handle 0, the event, was signalled.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
    setter.join();

    HANDLE bad = reinterpret_cast<HANDLE>(0x7777);
    // A value that is no open handle makes the wait fail at once with ERROR_INVALID_HANDLE.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &bad, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(ev);
    CloseHandle(started);
}

}  // namespace
