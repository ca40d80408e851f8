#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "wide_string.h"

using tw::testing::SelfAsChild;
using tw::testing::SpawnChild;
using tw::testing::WaitChild;

namespace {

// Sole owner of one HANDLE, closed in the destructor unless null; copying is deleted so no handle
// is closed twice. Tests that close a handle early set h to nullptr afterwards so the destructor
// skips it, and the conversion to HANDLE lets a Handle be passed straight to the API.
struct Handle {
    HANDLE h;
    explicit Handle(HANDLE v = nullptr) : h(v) {}
    ~Handle() {
        if (h) CloseHandle(h);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    operator HANDLE() const { return h; }
};

// Lives under the machine root, so a parent and the child it spawns with the same PAL_ROOT read
// and write the same file.
std::string counter_path() { return std::string(getenv("PAL_ROOT")) + "/counter.txt"; }

// Read-modify-write of a number in a file under the named mutex; lost updates show a broken exclusion.
void count_under_named_mutex(int rounds) {
    // Whichever process calls this second opens the existing Global\counter mutex rather than a
    // new one, so both processes exclude each other through one object.
    Handle m(CreateMutexW(nullptr, FALSE, W("Global\\counter")));
    ASSERT_TRUE(m);
    for (int i = 0; i < rounds; ++i) {
        ASSERT_EQ(WaitForSingleObject(m, 10000), WAIT_OBJECT_0);
        // Each round holds the mutex twice, so the two ReleaseMutex calls below are both needed;
        // with one left out the mutex stays owned and the other process's 10 s wait fails.
        ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // the owner may take it again
        int n = 0;
        if (FILE *f = fopen(counter_path().c_str(), "r")) {
            // On the first round the file does not exist yet and n stays 0; an unreadable number
            // drops n far below zero so the final total of 400 cannot come out by chance.
            if (fscanf(f, "%d", &n) != 1) n = -100000;
            fclose(f);
        }
        // "w" truncates the file; the read above and this write both happen under the mutex, so
        // together they form one step that no other process can interleave.
        FILE *f = fopen(counter_path().c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "%d", n + 1);
        fclose(f);
        ASSERT_TRUE(ReleaseMutex(m));
        ASSERT_TRUE(ReleaseMutex(m));
    }
}

// Thread routine whose exit code reports the wait: 7 when the event it is given is set within 10
// s, 1 otherwise.
DWORD WINAPI wait_on_event(LPVOID p) { return WaitForSingleObject(static_cast<HANDLE>(p), 10000) == WAIT_OBJECT_0 ? 7 : 1; }
// Ends through ExitThread, so its exit code of 9 comes from that call and never from a return.
DWORD WINAPI exit_thread_early(LPVOID) {
    ExitThread(9);
}
// Takes the mutex without waiting and returns while still owning it, so the thread's end must
// leave the mutex abandoned.
DWORD WINAPI take_mutex_and_return(LPVOID p) { return WaitForSingleObject(static_cast<HANDLE>(p), 0); }

}  // namespace

// ---- child roles: each runs in a process started by a test below, on that test's machine

TEST(SyncChild, EventPingPong) {
    // The body runs only in a child whose TW_CHILD_ROLE is event-pingpong; the parent test is
    // NamedObjects.EventWakesAnotherProcess.
    TW_CHILD_ROLE_ONLY("event-pingpong");
    // The parent created Global\ping before spawning, so this call opens the existing event and
    // reports ERROR_ALREADY_EXISTS.
    Handle ping(CreateEventW(nullptr, FALSE, FALSE, W("Global\\ping")));
    ASSERT_TRUE(ping);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    // One name serves one object of any type: a mutex cannot take the name an event already holds.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, W("Global\\ping")), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    Handle pong(OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, W("pong")));  // session 0: plain = Global
    ASSERT_TRUE(pong);
    // ping is auto-reset, so this wait consumes the parent's set even when the set came first; the
    // parent checks that at its end.
    ASSERT_EQ(WaitForSingleObject(ping, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(pong));
}

TEST(SyncChild, CountUnderMutex) {
    // The ready/go pair lines the two processes up: this child signals it has opened everything,
    // then waits until the parent also starts its 200 rounds.
    TW_CHILD_ROLE_ONLY("count");
    Handle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, W("Global\\ready")));
    Handle go(OpenEventW(SYNCHRONIZE, FALSE, W("Global\\go")));
    ASSERT_TRUE(ready && go);
    ASSERT_TRUE(SetEvent(ready));
    ASSERT_EQ(WaitForSingleObject(go, 30000), WAIT_OBJECT_0);
    count_under_named_mutex(200);
}

TEST(SyncChild, HoldMutexUntilKilled) {
    // Holds Global\held until the parent kills it, so the parent can observe a mutex whose owner
    // process died.
    TW_CHILD_ROLE_ONLY("hold-mutex");
    Handle m(OpenMutexW(SYNCHRONIZE, FALSE, W("Global\\held")));
    Handle held(OpenEventW(EVENT_MODIFY_STATE, FALSE, W("Global\\held-ready")));
    ASSERT_TRUE(m && held);
    // The parent released its initial ownership before spawning, so this wait succeeds and this
    // process becomes the owner.
    ASSERT_EQ(WaitForSingleObject(m, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(held));
    Handle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Nothing ever sets this unnamed event; the wait only keeps the process alive, owning the
    // mutex, for up to 30 s.
    WaitForSingleObject(never, 30000);  // the parent kills us meanwhile
}

// ---- events and waits

TEST(Events, ManualResetReleasesEveryWaiterAutoResetOne) {
    // Runs the same scenario for a manual-reset and then an auto-reset event.
    for (BOOL manual : {TRUE, FALSE}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        Handle e(CreateEventW(nullptr, manual, FALSE, nullptr));
        ASSERT_TRUE(e);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        // Long bounds: a waiter that starts late still finds the event as it should.
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back([&] {
                // A waiter counts itself only when the event released it; a 20 s time-out leaves
                // the count short.
                if (WaitForSingleObject(e, 20000) == WAIT_OBJECT_0) ++released;
            });
        // Polls in 1 ms sleeps for up to about 20 s until n waiters are released, then demands
        // exactly n, so a set that released two waiters also fails.
        auto reaches = [&](int n) {
            for (int i = 0; i < 20000 && released.load() < n; ++i) Sleep(1);
            return released.load() == n;
        };
        // The set may land before some waiters begin waiting; a manual event stays set for them,
        // and an auto-reset event stays set until one waiter arrives.
        ASSERT_TRUE(SetEvent(e));
        if (manual) {
            // One set releases every waiter, and the event stays set until reset.
            for (auto &t : waiters) t.join();
            EXPECT_EQ(released.load(), 3);
            EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        } else {
            // Each set releases one waiter, which consumes it.
            for (int n = 1; n <= 3; ++n) {
                // Each later set waits until the previous release was counted, so it never lands
                // on an event still set and cannot merge with the one before it.
                if (n > 1) {
                    ASSERT_TRUE(SetEvent(e));
                }
                EXPECT_TRUE(reaches(n)) << released.load();
            }
            for (auto &t : waiters) t.join();
            EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
        }
        // Resetting succeeds even on the auto-reset event, already unset by its last waiter.
        ASSERT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
    }
}

TEST(Events, CreateExFlagsAndBadHandles) {
    // Created manual-reset and already set, so both zero waits below succeed: a wait on a manual
    // event does not consume it.
    Handle set_manual(CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET, EVENT_ALL_ACCESS));
    ASSERT_TRUE(set_manual);
    EXPECT_EQ(WaitForSingleObject(set_manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(set_manual, 0), WAIT_OBJECT_0);
    // This flags value is rejected with ERROR_INVALID_PARAMETER and no event is made.
    EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0x100, EVENT_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    // The event is closed at once, leaving a handle value that no longer names an object.
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    for (HANDLE bad : {HANDLE(nullptr), closed, HANDLE(uintptr_t(0x7777770))}) {
        // Cleared first so the error code checked comes from the failing call itself.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    }
    // A valid handle of the wrong object type fails like an invalid one, for SetEvent on a mutex
    // and ReleaseMutex on an event alike.
    EXPECT_FALSE(SetEvent(mutex));  // a handle of the wrong type
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(set_manual));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(Waits, MultipleObjectsAnyAndAll) {
    Handle e[4];
    // Four auto-reset events, all unset at first.
    for (auto &h : e) h.h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE hs[4] = {e[0], e[1], e[2], e[3]};

    // Any: the lowest signalled index wins and only that auto-reset event is consumed.
    SetEvent(e[3]);
    SetEvent(e[1]);
    // With e[1] and e[3] set, the first wait takes index 1 and consumes only it, the second takes
    // 3, and the third finds none left and times out after 50 ms.
    EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE, 0), WAIT_OBJECT_0 + 3);
    EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE, 50), (DWORD)WAIT_TIMEOUT);

    // All: nothing is consumed until every object is signalled together.
    SetEvent(e[0]);
    SetEvent(e[2]);
    // e[1] and e[3] are unset, so the wait-all fails and takes nothing.
    EXPECT_EQ(WaitForMultipleObjects(4, hs, TRUE, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);  // still set
    // The zero wait above consumed the auto-reset e[0], so it is set again before the real
    // wait-all.
    SetEvent(e[0]);
    // The last two events are set while the main thread may already be waiting, so the wait-all
    // has to notice objects that become signalled during the wait.
    std::thread late([&] {
        SetEvent(e[1]);
        SetEvent(e[3]);
    });
    EXPECT_EQ(WaitForMultipleObjects(4, hs, TRUE, 10000), WAIT_OBJECT_0);
    late.join();
    EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE, 0), (DWORD)WAIT_TIMEOUT);  // all consumed

    // One rejected call: handle count, array, wait-all flag and the error expected.
    struct Bad { DWORD n; const HANDLE *hs; BOOL all; DWORD error; };
    HANDLE with_bad[2] = {e[0], HANDLE(uintptr_t(0x7777770))};
    HANDLE twice[2] = {e[0], e[0]};
    // One more entry than the limit, each a copy of e[0].
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (auto &h : many) h = e[0];
    // Rejected in turn: a count of zero, a count above MAXIMUM_WAIT_OBJECTS, an array holding a
    // bad handle, and one handle listed twice in a wait-all.
    Bad bads[] = {
        {0, hs, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {2, with_bad, FALSE, ERROR_INVALID_HANDLE},
        {2, twice, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (auto &b : bads) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(b.n, b.hs, b.all, 0), WAIT_FAILED) << b.n;
        EXPECT_EQ(GetLastError(), b.error) << b.n;
    }
    // At exactly the limit, repeated handles are accepted in a wait-any; the call times out only
    // because e[0] is unset.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), (DWORD)WAIT_TIMEOUT);
}

TEST(Waits, SemaphoreCounts) {
    // Starts at a count of 2 with a maximum of 3.
    Handle s(CreateSemaphoreW(nullptr, 2, 3, nullptr));
    ASSERT_TRUE(s);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    // Both units are taken, so the count is 0 and the third wait times out.
    EXPECT_EQ(WaitForSingleObject(s, 50), (DWORD)WAIT_TIMEOUT);
    LONG prev = -1;
    // The count goes from 0 to 2, and prev reports the 0 it held before.
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(prev, 0);
    // 2 + 2 would exceed the maximum of 3; the call fails and leaves the count at 2, as prev shows
    // at the last release.
    EXPECT_FALSE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
    EXPECT_FALSE(ReleaseSemaphore(s, 0, &prev));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // 2 + 1 reaches the maximum exactly, so this is accepted and prev reports 2.
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(prev, 2);

    // Rejected pairs: a maximum of 0, a negative initial count, and an initial count above the
    // maximum.
    struct { LONG initial, max; } bad[] = {{0, 0}, {-1, 2}, {3, 2}};
    for (auto &b : bad) {
        EXPECT_EQ(CreateSemaphoreW(nullptr, b.initial, b.max, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
}

// ---- the wait engine under races: each waiter sleeps on its own and is woken by the objects it waits on

// A wait that something is bound to end. It ends as WAIT_TIMEOUT when it took 5 s of its 10: a lost wake-up
// shows as a wait that runs into its time-out (where it still finds the object signalled).
DWORD woken_wait(DWORD n, const HANDLE *hs, BOOL all = FALSE) {
    const auto start = std::chrono::steady_clock::now();
    DWORD r = WaitForMultipleObjects(n, hs, all, 10000);
    // A real failure that comes quickly, such as WAIT_FAILED on a handle closed under the wait, is
    // passed through unchanged.
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(5) ? r : (DWORD)WAIT_TIMEOUT;
}
// The one-handle form used by most race tests.
DWORD woken_wait(HANDLE h) { return woken_wait(1, &h); }

// Starts fn on n threads that all begin together (a spin on a flag: no sleeps) and joins them.
void run_together(int n, const std::function<void(int)> &fn) {
    // Each thread counts itself in and then busy-spins until all n have arrived, so the fn calls
    // start within a few instructions of each other.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            ready++;
            while (ready.load() < n) {
            }
            fn(i);
        });
    // Every thread is joined before returning, so references captured by fn stay valid and
    // whatever fn wrote can be read right after the call.
    for (auto &t : threads) t.join();
}

TEST(WaitEngine, SetRacingTheStartOfAWaitIsNeverLost) {
    // The set lands before, during or after the waiter lists itself; a lost wake shows as a 10 s time-out.
    for (BOOL manual : {FALSE, TRUE}) {
        for (int round = 0; round < 300; ++round) {
            Handle e(CreateEventW(nullptr, manual, FALSE, nullptr));
            DWORD got = WAIT_FAILED;
            run_together(2, [&](int i) {
                // Thread 0 waits and thread 1 sets; their order is left to the race.
                if (i == 0) got = woken_wait(e);
                else SetEvent(e);
            });
            // Any other result, including WAIT_TIMEOUT from a wake-up that took 5 s, stops the
            // test at the failing round.
            ASSERT_EQ(got, WAIT_OBJECT_0) << "manual=" << manual << " round " << round;
        }
    }
}

TEST(WaitEngine, WaitAnyReturnsTheOneSignalledEventAndLeavesTheOthers) {
    constexpr int kEvents = 8;
    // Each round sets a different one of the eight auto-reset events, checking each index once.
    for (int which = 0; which < kEvents; ++which) {
        Handle e[kEvents];
        HANDLE hs[kEvents];
        // Each event goes into its owning Handle and into the plain array the wait takes.
        for (int i = 0; i < kEvents; ++i) hs[i] = e[i].h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        DWORD got = WAIT_FAILED;
        run_together(2, [&](int i) {
            if (i == 0) got = woken_wait(kEvents, hs);
            else SetEvent(e[which]);
        });
        // The wait must report the index of the single event that was set.
        EXPECT_EQ(got, WAIT_OBJECT_0 + which);
        // Only the signalled auto-reset event was consumed, and nothing else was set.
        EXPECT_EQ(WaitForMultipleObjects(kEvents, hs, FALSE, 0), (DWORD)WAIT_TIMEOUT) << which;
    }
}

TEST(WaitEngine, WaitAllTakesObjectsSignalledByDifferentThreads) {
    // 100 rounds, each with fresh objects.
    for (int round = 0; round < 100; ++round) {
        Handle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        Handle sem(CreateSemaphoreW(nullptr, 0, 2, nullptr));
        Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
        // Manual-reset events hand control between the main thread and the thread that owns the
        // mutex.
        Handle mutex_taken(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        Handle release_mutex(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // Another thread owns the mutex until told, so the wait-all starts with the mutex out of reach.
        std::thread owner([&] {
            // This thread takes the mutex first, so the wait-all has to wait for its release as
            // well as for the event and the semaphore.
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
            SetEvent(mutex_taken);
            EXPECT_EQ(WaitForSingleObject(release_mutex, 10000), WAIT_OBJECT_0);
            EXPECT_TRUE(ReleaseMutex(mutex));
        });
        ASSERT_EQ(WaitForSingleObject(mutex_taken, 10000), WAIT_OBJECT_0);
        HANDLE all[3] = {ev, sem, mutex};
        DWORD got = WAIT_FAILED;
        // owned_twice starts TRUE so the test passes only if the second release really fails.
        BOOL owned_once = FALSE, owned_twice = TRUE;
        // Four threads start together: the wait-all, the event set, the semaphore release, and the
        // signal that lets the owner thread free the mutex, in any order.
        run_together(4, [&](int i) {
            if (i == 0) {
                got = woken_wait(3, all, TRUE);
                // The wait-all gave this thread one ownership of the mutex, so one release
                // succeeds and the second must fail.
                owned_once = ReleaseMutex(mutex);
                owned_twice = ReleaseMutex(mutex);
            } else if (i == 1) {
                SetEvent(ev);
            } else if (i == 2) {
                ReleaseSemaphore(sem, 1, nullptr);
            } else {
                SetEvent(release_mutex);
            }
        });
        // Joined before checking; the owner has released the mutex, which the waiter could take
        // only afterwards.
        owner.join();
        ASSERT_EQ(got, WAIT_OBJECT_0) << "round " << round;
        // Each was taken once: the event consumed, the count used, the mutex owned once by the waiter.
        EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(sem, 0), (DWORD)WAIT_TIMEOUT);
        EXPECT_TRUE(owned_once);
        EXPECT_FALSE(owned_twice);
    }
}

TEST(WaitEngine, WaiterTimingOutAsTheEventIsSetNeitherLosesNorDoublesIt) {
    // 300 rounds, each with a fresh auto-reset event.
    for (int round = 0; round < 300; ++round) {
        Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        DWORD quick = WAIT_FAILED, patient = WAIT_FAILED;
        // Started before the race, so it usually waits before the set lands; it only takes a set
        // the quick waiter did not.
        std::thread patient_waiter([&] { patient = woken_wait(e); });
        run_together(2, [&](int i) {
            // round % 3 cycles through 0, 1 and 2: round 4, for one, gives a 1 ms wait.
            if (i == 0) quick = WaitForSingleObject(e, round % 3);  // 0, 1 or 2 ms: ends around the set
            else SetEvent(e);
        });
        // The set went to one of the two waiters; if the quick one took it, the patient one gets the next.
        if (quick == WAIT_OBJECT_0) SetEvent(e);
        else ASSERT_EQ(quick, (DWORD)WAIT_TIMEOUT);
        // The patient waiter ends from the race's set or from the extra set above, so it needs
        // exactly one of them.
        patient_waiter.join();
        ASSERT_EQ(patient, WAIT_OBJECT_0) << "round " << round << " quick=" << quick;
        // After both waiters are released the event must be unset: a set that woke a waiter and
        // also stayed set would show here.
        EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT) << "round " << round;
    }
}

TEST(WaitEngine, AutoResetEventReleasesExactlyOneOfManyWaitersPerSet) {
    // Eight waiters, and a semaphore of up to 16 that each released waiter signals once.
    constexpr int kWaiters = 8;
    Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Handle released(CreateSemaphoreW(nullptr, 0, kWaiters * 2, nullptr));
    std::atomic<int> count{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            // A waiter that is not woken within 5 s returns without counting, so count comes out
            // short.
            if (woken_wait(e) != WAIT_OBJECT_0) return;
            count++;
            ReleaseSemaphore(released, 1, nullptr);
        });
    // Each set is followed by waiting for one release, so no set lands on the event while it is
    // still set and the sets never merge.
    for (int i = 0; i < kWaiters; ++i) {
        ASSERT_TRUE(SetEvent(e));
        ASSERT_EQ(WaitForSingleObject(released, 10000), WAIT_OBJECT_0) << "set " << i;
    }
    for (auto &t : waiters) t.join();
    EXPECT_EQ(count.load(), kWaiters);
    // No set released two: no release is left over and the last set was consumed.
    EXPECT_EQ(WaitForSingleObject(released, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
}

TEST(WaitEngine, HandlesClosedWhileWaitedOn) {
    // The handle a thread waits on is closed as the wait starts: either the wait never found it (invalid
    // handle) or it goes on, and a set through a duplicate ends it. Never a hang.
    for (int round = 0; round < 200; ++round) {
        // Kept unowned because thread 1 closes it during the race.
        HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE dup = nullptr;
        // The duplicate keeps the event object alive after e is closed, and the set goes through
        // it.
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
        Handle dup_guard(dup);
        DWORD got = WAIT_TIMEOUT;
        run_together(2, [&](int i) {
            if (i == 0) {
                got = woken_wait(e);
            } else {
                // Closed before the set, so a wait that began through e can only end through a set
                // on the other handle.
                CloseHandle(e);
                SetEvent(dup);
            }
        });
        // Either outcome is accepted; a hang would show as WAIT_TIMEOUT from woken_wait.
        ASSERT_TRUE(got == WAIT_OBJECT_0 || got == WAIT_FAILED) << "round " << round << " got " << got;
    }

    // A thread waited on through several handles (OpenThread, a duplicate, the creation handle, which is closed
    // meanwhile): its end wakes every wait.
    for (int round = 0; round < 50; ++round) {
        // Manual-reset, so the thread's wait passes whenever the set lands.
        Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        DWORD id = 0;
        // The thread runs wait_on_event and ends when go is set; t is closed during the race, so
        // it is not wrapped.
        HANDLE t = CreateThread(nullptr, 0, wait_on_event, go.h, 0, &id);
        ASSERT_TRUE(t);
        // A second handle to the same thread, found by its id.
        Handle opened(OpenThread(SYNCHRONIZE, FALSE, id));
        HANDLE dup = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
        Handle dup_guard(dup);
        DWORD got[3] = {WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_TIMEOUT};
        run_together(4, [&](int i) {
            if (i < 3) {
                // Threads 0 to 2 wait on the opened handle, the duplicate and the creation handle
                // t, while thread 3 closes t and lets the thread end.
                got[i] = woken_wait(i == 0 ? opened.h : i == 1 ? dup : t);
            } else {
                CloseHandle(t);
                SetEvent(go);
            }
        });
        EXPECT_EQ(got[0], WAIT_OBJECT_0) << "round " << round;
        EXPECT_EQ(got[1], WAIT_OBJECT_0) << "round " << round;
        // t may already be closed when the wait starts, so WAIT_FAILED is accepted for that handle
        // only.
        EXPECT_TRUE(got[2] == WAIT_OBJECT_0 || got[2] == WAIT_FAILED) << "round " << round;
    }
}

// ---- mutexes

TEST(Mutexes, RecursiveForTheOwnerOnly) {
    // Created already owned, so this thread's ownership count starts at 1; the wait below makes it
    // 2.
    Handle m(CreateMutexW(nullptr, TRUE, nullptr));
    ASSERT_TRUE(m);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    std::thread other([&] {
        // Another thread can neither take the mutex nor release it.
        EXPECT_EQ(WaitForSingleObject(m, 50), (DWORD)WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
    });
    other.join();
    // Two releases match the two acquisitions; the third finds the mutex no longer owned.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
    std::thread taker([&] {
        // Once fully released, another thread can take the mutex.
        EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(m));
    });
    taker.join();
}

TEST(Mutexes, OwnerThreadEndingAbandonsIt) {
    // However the thread was started, ending it while owning the mutex leaves it abandoned, once.
    for (bool pal_thread : {true, false}) {
        Handle m(CreateMutexW(nullptr, FALSE, nullptr));
        if (pal_thread) {
            Handle t(CreateThread(nullptr, 0, take_mutex_and_return, m.h, 0, nullptr));
            ASSERT_TRUE(t);
            // The thread has returned, owning the mutex.
            ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        } else {
            std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
        }
        Handle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        HANDLE hs[2] = {never, m};
        // never is never set, so the wait-any can end only through the mutex at index 1, reported
        // as abandoned; that wait also gives this thread ownership.
        EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 5000), WAIT_ABANDONED_0 + 1) << pal_thread;
        EXPECT_TRUE(ReleaseMutex(m));
        // The abandoned status is reported once: a later take of the same mutex returns
        // WAIT_OBJECT_0.
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(m));
    }
}

// ---- named objects

class NamedObjects : public tw::testing::MachineTest {};

TEST_F(NamedObjects, OneObjectPerNameAndType) {
    // Set beforehand so the check below shows that creating a new named object clears the last
    // error.
    SetLastError(ERROR_ACCESS_DENIED);
    Handle e(CreateEventW(nullptr, TRUE, FALSE, W("Global\\Shared")));
    ASSERT_TRUE(e);
    EXPECT_EQ(GetLastError(), 0u);

    // Names that reach the same object in session 0, and ones that do not.
    struct Case { const WCHAR *name; bool same; } cases[] = {
        {W("Global\\Shared"), true}, {W("Shared"), true}, {W("Local\\Shared"), true}, {W("global\\Shared"), true},
        {W("Global\\shared"), false}, {W("Shared2"), false},
    };
    // The event is reset each round so the wait below sees only this case's set.
    for (auto &c : cases) {
        ResetEvent(e);
        // A name that matches opens the existing event; any other makes a separate event, closed
        // at the end of the round.
        Handle other(CreateEventW(nullptr, TRUE, FALSE, c.name));
        ASSERT_TRUE(other);
        EXPECT_EQ(GetLastError(), c.same ? (DWORD)ERROR_ALREADY_EXISTS : 0u);
        SetEvent(other);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.same ? WAIT_OBJECT_0 : (DWORD)WAIT_TIMEOUT);
    }

    // Each failing call with the error it must leave.
    struct Fail { std::function<HANDLE()> call; DWORD error; } fails[] = {
        {[] { return CreateMutexW(nullptr, FALSE, W("Global\\Shared")); }, ERROR_INVALID_HANDLE},
        {[] { return OpenMutexW(SYNCHRONIZE, FALSE, W("Shared")); }, ERROR_INVALID_HANDLE},
        {[] { return CreateSemaphoreW(nullptr, 1, 1, W("Shared")); }, ERROR_INVALID_HANDLE},
        {[] { return OpenEventW(SYNCHRONIZE, FALSE, W("Global\\Missing")); }, ERROR_FILE_NOT_FOUND},
        {[] { return CreateEventW(nullptr, TRUE, FALSE, W("Global\\a\\b")); }, ERROR_PATH_NOT_FOUND},
        {[] { return OpenEventW(SYNCHRONIZE, FALSE, nullptr); }, ERROR_INVALID_PARAMETER},
    };
    // The index is printed on failure to tell the cases apart.
    for (size_t i = 0; i < std::size(fails); ++i) {
        SetLastError(0);
        EXPECT_EQ(fails[i].call(), nullptr) << i;
        EXPECT_EQ(GetLastError(), fails[i].error) << i;
    }

    // The A form names the same object; the object goes away with its last handle.
    Handle a(OpenEventA(SYNCHRONIZE, FALSE, "Global\\Shared"));
    // The narrow-character name reaches the same object as the wide one.
    EXPECT_TRUE(a);
    // Both handles are closed by hand and nulled so their destructors skip them; once the last one
    // is gone the name no longer finds an object.
    CloseHandle(e.h);
    e.h = nullptr;
    CloseHandle(a.h);
    a.h = nullptr;
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, W("Global\\Shared")), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedObjects, BelongToTheirMachineAndSurviveReset) {
    Handle e(CreateEventW(nullptr, FALSE, FALSE, W("Global\\Machine")));
    ASSERT_TRUE(e);
    // The Global\Machine name is searched for on the new machine, where it was never created.
    std::string other = tw::testing::MakeFreshMachine();  // points PAL_ROOT elsewhere and resets pal
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, W("Global\\Machine")), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // The handle made before the reset still works.
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    tw::testing::RemoveMachine(other);
    // After removing the other machine, PAL_ROOT and pal's process state are pointed back at
    // root() so the fixture ends on its own machine.
    setenv("PAL_ROOT", root().c_str(), 1);
    PalResetProcessState();
}

TEST_F(NamedObjects, EventWakesAnotherProcess) {
    // Both events exist before the spawn, so the child opens them rather than creating them.
    Handle ping(CreateEventW(nullptr, FALSE, FALSE, W("Global\\ping")));
    Handle pong(CreateEventW(nullptr, TRUE, FALSE, W("Global\\pong")));
    pid_t pid = SpawnChild(SelfAsChild("SyncChild.EventPingPong"), {{"TW_CHILD_ROLE", "event-pingpong"}});
    ASSERT_GT(pid, 0);
    // The set may land before the child waits; the auto-reset event holds it until the child's
    // wait consumes it.
    ASSERT_TRUE(SetEvent(ping));
    EXPECT_EQ(WaitForSingleObject(pong, 30000), WAIT_OBJECT_0);
    // A child exit code of 0 means its role's checks passed.
    EXPECT_EQ(WaitChild(pid, 30000), 0);
    EXPECT_EQ(WaitForSingleObject(ping, 0), (DWORD)WAIT_TIMEOUT);  // the child's wait consumed it
}

TEST_F(NamedObjects, MutexExcludesAnotherProcess) {
    // Parent and child share this mutex and the two events, all created before the spawn so the
    // child's OpenEventW finds them.
    Handle m(CreateMutexW(nullptr, FALSE, W("Global\\counter")));
    Handle ready(CreateEventW(nullptr, TRUE, FALSE, W("Global\\ready")));
    Handle go(CreateEventW(nullptr, TRUE, FALSE, W("Global\\go")));
    pid_t pid = SpawnChild(SelfAsChild("SyncChild.CountUnderMutex"), {{"TW_CHILD_ROLE", "count"}});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(go));
    // Counts concurrently with the child once go is set.
    count_under_named_mutex(200);
    EXPECT_EQ(WaitChild(pid, 60000), 0);
    FILE *f = fopen(counter_path().c_str(), "r");
    ASSERT_TRUE(f);
    int total = 0;
    EXPECT_EQ(fscanf(f, "%d", &total), 1);
    fclose(f);
    // 200 rounds from each process; any lost update makes the total smaller.
    EXPECT_EQ(total, 400);
}

TEST_F(NamedObjects, KilledOwnerLeavesMutexAbandoned) {
    Handle m(CreateMutexW(nullptr, TRUE, W("Global\\held")));  // created here, so owned here first
    Handle held(CreateEventW(nullptr, TRUE, FALSE, W("Global\\held-ready")));
    // Ownership is given up before the spawn so the child can take the mutex.
    ASSERT_TRUE(ReleaseMutex(m));
    pid_t pid = SpawnChild(SelfAsChild("SyncChild.HoldMutexUntilKilled"), {{"TW_CHILD_ROLE", "hold-mutex"}});
    ASSERT_GT(pid, 0);
    // Once held-ready is set, the child owns the mutex.
    ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);

    Handle again(CreateMutexW(nullptr, TRUE, W("Global\\held")));  // exists: no ownership requested
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    // The child owns the mutex, so a zero wait through the second handle times out.
    EXPECT_EQ(WaitForSingleObject(again, 0), (DWORD)WAIT_TIMEOUT);
    // This process gave up its ownership, so the release fails.
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);

    // The child dies owning the mutex; WaitChild reaps it before the wait below.
    kill(pid, SIGKILL);
    WaitChild(pid, 30000);
    Handle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE hs[2] = {never, m};
    // The wait-any returns index 1 as abandoned and makes this thread the owner.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 5000), WAIT_ABANDONED_0 + 1);
    // Now ours, recursively, through either handle.
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(again));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
    // A normal take afterwards shows the mutex works again.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST_F(NamedObjects, MutexOfAnEndedThreadIsAbandoned) {
    // This handle keeps the named mutex alive after the thread closes its own.
    Handle m(CreateMutexW(nullptr, FALSE, W("Global\\thread-owned")));
    std::thread([] {
        // Takes it, closes its handle and ends still owning it.
        HANDLE own = OpenMutexW(SYNCHRONIZE, FALSE, W("Global\\thread-owned"));
        EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_OBJECT_0);
        CloseHandle(own);
    }).join();
    // With a single handle, abandonment is reported as WAIT_ABANDONED, index 0.
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
    // The abandoned wait made this thread the owner, so the release succeeds.
    EXPECT_TRUE(ReleaseMutex(m));
}

// ---- threads

TEST(Threads, ExitCodesAndHandlesOutlivingTheThread) {
    // wait_on_event ends with 7 once go is set; exit_thread_early ends with 9 and ignores its
    // argument.
    struct Case { LPTHREAD_START_ROUTINE fn; DWORD code; } cases[] = {{wait_on_event, 7}, {exit_thread_early, 9}};
    for (auto &c : cases) {
        Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        DWORD id = 0;
        // Suspended, so the thread is still active and unsignalled for the checks that follow.
        Handle t(CreateThread(nullptr, 0, c.fn, go.h, CREATE_SUSPENDED, &id));
        ASSERT_TRUE(t);
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, GetCurrentThreadId());
        EXPECT_EQ(GetThreadId(t), id);
        Handle opened(OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, id));
        ASSERT_TRUE(opened);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
        EXPECT_EQ(WaitForSingleObject(opened, 0), (DWORD)WAIT_TIMEOUT);
        // ResumeThread returns the previous suspend count of 1, which lets the thread run.
        EXPECT_EQ(ResumeThread(t), 1u);
        EXPECT_TRUE(SetEvent(go));
        ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        // The creation handle is closed by hand and nulled so its destructor skips it; opened
        // still refers to the ended thread.
        CloseHandle(t.h);
        t.h = nullptr;
        // The object outlives the thread and the first handle.
        EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeThread(opened, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(GetThreadId(opened), id);
    }
    // OpenThread on this id fails with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, 0x7ffffff0u), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Threads, PseudoHandleAndSuspendedTermination) {
    // The pseudo handle for the calling thread.
    HANDLE self = GetCurrentThread();
    EXPECT_EQ(GetThreadId(self), GetCurrentThreadId());
    // Thread and process ids are the host's own, gettid and getpid.
    EXPECT_EQ(GetCurrentThreadId(), (DWORD)gettid());
    EXPECT_EQ(GetCurrentProcessId(), (DWORD)getpid());
    // A running thread is unsignalled and reports STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(self, 0), (DWORD)WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(self, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    // The priority is set, read back, then put back to normal.
    EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_ABOVE_NORMAL);
    EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_NORMAL));
    Handle me(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
    EXPECT_EQ(GetThreadId(me), GetCurrentThreadId());

    // A running thread cannot be terminated here; one that never started can.
    Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle running(CreateThread(nullptr, 0, wait_on_event, go.h, 0, nullptr));
    // Terminating a running thread is refused with ERROR_NOT_SUPPORTED; it is then let to end
    // normally.
    EXPECT_FALSE(TerminateThread(running, 3));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(running, 10000), WAIT_OBJECT_0);

    Handle never_go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle suspended(CreateThread(nullptr, 0, wait_on_event, never_go.h, CREATE_SUSPENDED, nullptr));
    // A thread created suspended and never resumed can be terminated, and its exit code is the 3
    // given here.
    EXPECT_TRUE(TerminateThread(suspended, 3));
    EXPECT_EQ(WaitForSingleObject(suspended, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(suspended, &code));
    EXPECT_EQ(code, 3u);

    // This handle value yields THREAD_PRIORITY_ERROR_RETURN.
    EXPECT_EQ(GetThreadPriority(HANDLE(uintptr_t(0x7777770))), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_FALSE(GetExitCodeThread(go, &code));  // an event is no thread
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(Threads, TlsSlotsArePerThreadAndClearedByFree) {
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int mine = 1;
    EXPECT_TRUE(TlsSetValue(slot, &mine));
    std::thread([&] {
        // Set first so the check below shows that TlsGetValue clears the last error: a null result
        // is a legitimate value here, not a failure.
        SetLastError(ERROR_ACCESS_DENIED);
        EXPECT_EQ(TlsGetValue(slot), nullptr);
        EXPECT_EQ(GetLastError(), 0u);
        int theirs = 2;
        EXPECT_TRUE(TlsSetValue(slot, &theirs));
        EXPECT_EQ(TlsGetValue(slot), &theirs);
    }).join();
    // The other thread's value did not touch this thread's.
    EXPECT_EQ(TlsGetValue(slot), &mine);
    EXPECT_TRUE(TlsFree(slot));
    // After the free, the slot rejects a set, and a second free fails.
    EXPECT_FALSE(TlsSetValue(slot, &mine));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TlsFree(slot));
    // The new slot may reuse the index just freed, where &mine was stored; reading null shows the
    // free cleared the value.
    DWORD again = TlsAlloc();
    EXPECT_EQ(TlsGetValue(again), nullptr);  // a new slot starts empty everywhere
    TlsFree(again);
}

// ---- locks

TEST(Locks, CriticalSectionIsRecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // The owner may enter again, making a recursion count of 2.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(cs.RecursionCount, 2);
    // Another thread cannot enter while it is held.
    std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    // After both leaves, another thread can enter.
    std::thread([&] {
        EXPECT_TRUE(TryEnterCriticalSection(&cs));
        LeaveCriticalSection(&cs);
    }).join();

    int counter = 0;
    std::vector<std::thread> ts;
    // Four threads, each doing 20000 nested entries around one increment: 4 × 20000 = 80000.
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                EnterCriticalSection(&cs);
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&cs);
}

TEST(Locks, SrwLockSharesReadersAndExcludesWriters) {
    SRWLOCK lock = SRWLOCK_INIT;
    // This thread holds it shared: another reader gets in, a writer does not.
    AcquireSRWLockShared(&lock);
    std::thread([&] {
        EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
        ReleaseSRWLockShared(&lock);
        EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    }).join();
    ReleaseSRWLockShared(&lock);

    int value = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> ts;
    // Three writers each add 2 per pass, 20000 times: 3 × 40000 = 120000.
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                AcquireSRWLockExclusive(&lock);
                ++value;
                ++value;
                ReleaseSRWLockExclusive(&lock);
            }
        });
    // Readers see an odd value only if one ran between a writer's two increments.
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                AcquireSRWLockShared(&lock);
                if (value % 2) torn = true;
                ReleaseSRWLockShared(&lock);
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(value, 120000);
    EXPECT_FALSE(torn.load());
}

TEST(Locks, ConditionVariableHandsOffAndTimesOut) {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    std::vector<int> queue;
    bool done = false;
    int64_t sum = 0;
    // The consumer sleeps on the condition variable, which releases the lock while it waits; a 10
    // s time-out records a failure and sets done so the loop ends.
    std::thread consumer([&] {
        AcquireSRWLockExclusive(&lock);
        for (;;) {
            // The condition is checked again after each wake, so an early or extra wake never
            // reads an empty queue.
            while (queue.empty() && !done)
                if (!SleepConditionVariableSRW(&cv, &lock, 10000, 0)) {
                    ADD_FAILURE() << "consumer timed out";
                    done = true;
                }
            // It leaves only when the queue is empty and done is set, so items pushed before done
            // are all summed.
            if (queue.empty()) break;
            // Items are taken from the back; the order does not change the sum.
            sum += queue.back();
            queue.pop_back();
        }
        ReleaseSRWLockExclusive(&lock);
    });
    // Each push happens under the lock, and the wake comes after the release.
    for (int i = 1; i <= 1000; ++i) {
        AcquireSRWLockExclusive(&lock);
        queue.push_back(i);
        ReleaseSRWLockExclusive(&lock);
        WakeConditionVariable(&cv);
    }
    // done is set under the lock, so the consumer cannot check it and then sleep past the final
    // wake.
    AcquireSRWLockExclusive(&lock);
    done = true;
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&cv);
    consumer.join();
    // 1 + 2 + … + 1000 = 1000 × 1001 / 2 = 500500.
    EXPECT_EQ(sum, 500500);

    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    SetLastError(0);
    // Nothing wakes this sleep, so it fails after 50 ms with ERROR_TIMEOUT.
    EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 50));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
    EXPECT_EQ(cs.RecursionCount, 1);  // held again on return
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

// Counts its calls through param; on success it stores param as the context handed to every
// caller.
BOOL CALLBACK init_once_fn(PINIT_ONCE, PVOID param, PVOID *context) {
    auto *calls = static_cast<std::atomic<int> *>(param);
    if (calls->fetch_add(1) == 0) return FALSE;  // the first attempt fails and is retried by the next caller
    *context = param;
    return TRUE;
}

TEST(Locks, InitOnceRunsUntilItSucceedsOnce) {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    std::atomic<int> calls{0};
    PVOID ctx = nullptr;
    // The first call on the main thread fails, leaving the init-once not done.
    EXPECT_FALSE(InitOnceExecuteOnce(&once, init_once_fn, &calls, &ctx));
    std::vector<std::thread> ts;
    std::atomic<int> agreed{0};
    // Eight threads race; one of them runs the function a second time and succeeds, and the others
    // wait and receive the same context.
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            PVOID c = nullptr;
            if (InitOnceExecuteOnce(&once, init_once_fn, &calls, &c) && c == &calls) ++agreed;
        });
    for (auto &t : ts) t.join();
    // Two calls in all: the failure and the success, and none after it.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(agreed.load(), 8);
}

TEST(Locks, InterlockedReturnValues) {
    LONG v = 5;
    // Increment and decrement return the new value: 6, then 5.
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    // Exchange and exchange-add return the old value: 5 gives v = 9, then 9 gives v = 12.
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
    EXPECT_EQ(v, 1);
    // Or returns the old 1 and makes v = 1 | 6 = 7; And returns the old 7 and makes v = 7 & 3 = 3.
    EXPECT_EQ(InterlockedOr(&v, 6), 1);
    EXPECT_EQ(InterlockedAnd(&v, 3), 7);
    EXPECT_EQ(v, 3);
    // The 64-bit calls keep the bit above 32: the add returns the old 0x100000001 and leaves
    // 0x200000001, which the compare-exchange then replaces with 1.
    LONG64 w = 0x100000000LL;
    EXPECT_EQ(InterlockedIncrement64(&w), 0x100000001LL);
    EXPECT_EQ(InterlockedExchangeAdd64(&w, 0x100000000LL), 0x100000001LL);
    EXPECT_EQ(InterlockedCompareExchange64(&w, 1, 0x200000001LL), 0x200000001LL);
    EXPECT_EQ(w, 1);
    int a = 0, b = 0;
    PVOID p = &a;
    // The comparand &b does not match &a, so p is unchanged and the old &a is returned.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &b), &a);
    EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
    EXPECT_EQ(p, &b);

    ULONG refs = 0;
    std::vector<std::thread> ts;
    // Four threads × 10000 increments must total 40000, with none lost.
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 10000; ++k) InterlockedIncrement(&refs);
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(refs, 40000u);
}
