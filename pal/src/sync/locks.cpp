// Critical sections (a recursive pthread mutex inside the structure), and the pointer-sized SRW locks,
// condition variables and init-once blocks (futexes on the structure's first 32 bits, annotated for
// ThreadSanitizer so that it sees them as the locks they are).
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/sync.h"
#include "internal/time.h"
#include "pal/sync.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// Under ThreadSanitizer these wrap each operation in its mutex annotations; the flags mark reader,
// try and failed-try acquisitions.
#define TSAN_PRE_LOCK(a, f) __tsan_mutex_pre_lock((a), (f))
#define TSAN_POST_LOCK(a, f) __tsan_mutex_post_lock((a), (f), 0)
#define TSAN_PRE_UNLOCK(a, f) __tsan_mutex_pre_unlock((a), (f))
#define TSAN_POST_UNLOCK(a, f) __tsan_mutex_post_unlock((a), (f))
#define TSAN_READ __tsan_mutex_read_lock
#define TSAN_TRY __tsan_mutex_try_lock
#define TSAN_TRY_FAILED __tsan_mutex_try_lock_failed
#else
// Without ThreadSanitizer these expand to nothing and the flags to 0, so the flag expressions
// still compile.
#define TSAN_PRE_LOCK(a, f) ((void)0)
#define TSAN_POST_LOCK(a, f) ((void)0)
#define TSAN_PRE_UNLOCK(a, f) ((void)0)
#define TSAN_POST_UNLOCK(a, f) ((void)0)
#define TSAN_READ 0u
#define TSAN_TRY 0u
#define TSAN_TRY_FAILED 0u
#endif

namespace {

// The recursive pthread mutex lives in the structure's PalLock storage, and this check guarantees
// it fits there.
static_assert(sizeof(pthread_mutex_t) <= sizeof(((CRITICAL_SECTION *)nullptr)->PalLock));

pthread_mutex_t *cs_lock(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t *>(cs->PalLock); }

// The 32-bit futex word at the start of a pointer-sized structure (little-endian: the low half).
typedef uint32_t __attribute__((may_alias)) word_t;
word_t *word_of(void *p) { return static_cast<word_t *>(p); }

// The private futex operations match waiters only within this process.
void futex_wake(word_t *w, int n) { syscall(SYS_futex, w, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0); }

// Waits while *w == expected, at most until the CLOCK_MONOTONIC deadline (null: no limit). False on time-out.
bool futex_wait(word_t *w, uint32_t expected, const struct timespec *deadline) {
    // FUTEX_WAIT takes a relative time, so the absolute deadline is converted here with a borrow.
    // For example, a deadline of 5.2 s at 4.9 s gives 1 s and -700 ms, which becomes 0 s and 300
    // ms.
    struct timespec rel, *prel = nullptr;
    if (deadline) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        rel.tv_sec = deadline->tv_sec - now.tv_sec;
        rel.tv_nsec = deadline->tv_nsec - now.tv_nsec;
        if (rel.tv_nsec < 0) {
            rel.tv_nsec += 1000000000;
            rel.tv_sec -= 1;
        }
        // A deadline already passed reports a time-out without sleeping. A difference of exactly
        // zero still makes a zero-length wait.
        if (rel.tv_sec < 0) return false;
        prel = &rel;
    }
    auto rc = syscall(SYS_futex, w, FUTEX_WAIT_PRIVATE, expected, prel, nullptr, 0);
    // Only ETIMEDOUT counts as a time-out. A changed word (EAGAIN) or a signal counts as woken,
    // and callers re-check their state.
    return !(rc != 0 && errno == ETIMEDOUT);
}

uint32_t load(word_t *w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
// A strong compare-exchange. On failure it stores the current value in *expected, and the try
// loops below retry with that value.
bool cas(word_t *w, uint32_t *expected, uint32_t desired) {
    return __atomic_compare_exchange_n(w, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// ---- SRW lock word: writer bit, waiters bit, reader count.
constexpr uint32_t kWriter = 0x80000000u;
// Sleepers set kWaiters. An exclusive unlock clears it by zeroing the word, and the last shared
// unlock clears it too.
constexpr uint32_t kWaiters = 0x40000000u;
constexpr uint32_t kReaders = 0x3FFFFFFFu;

// Retries only while no writer or reader holds the lock. A set waiters bit does not block taking
// it, and it survives in v | kWriter.
bool srw_try_exclusive(word_t *w) {
    uint32_t v = load(w);
    while ((v & (kWriter | kReaders)) == 0)
        if (cas(w, &v, v | kWriter)) return true;
    return false;
}

// Readers enter while no writer holds the lock, even if writers are sleeping. The count occupies
// the low 30 bits.
bool srw_try_shared(word_t *w) {
    uint32_t v = load(w);
    while ((v & kWriter) == 0)
        if (cas(w, &v, v + 1)) return true;
    return false;
}

// Marks that someone sleeps and sleeps while the word shows the lock held.
void srw_sleep(word_t *w, uint32_t busy_mask) {
    // Sets the waiters bit before sleeping so that the releaser knows to wake. The wait expects v
    // | kWaiters, so it returns at once if the word changed meanwhile. It returns after one wait,
    // and the callers retry.
    uint32_t v = load(w);
    while (v & busy_mask) {
        // If the compare-exchange fails, v holds the fresh word and the loop checks again whether
        // the lock is still busy.
        if ((v & kWaiters) || cas(w, &v, v | kWaiters)) {
            futex_wait(w, v | kWaiters, nullptr);
            return;
        }
    }
}

void srw_lock_exclusive(PSRWLOCK l) {
    word_t *w = word_of(l);
    while (!srw_try_exclusive(w)) srw_sleep(w, kWriter | kReaders);
}

void srw_lock_shared(PSRWLOCK l) {
    word_t *w = word_of(l);
    while (!srw_try_shared(w)) srw_sleep(w, kWriter);
}

void srw_unlock_exclusive(PSRWLOCK l) {
    word_t *w = word_of(l);
    // Zeroing clears the writer and waiters bits together. All sleepers are woken because readers
    // and writers may both be waiting.
    uint32_t old = __atomic_exchange_n(w, 0u, __ATOMIC_RELEASE);
    if (old & kWaiters) futex_wake(w, INT_MAX);
}

void srw_unlock_shared(PSRWLOCK l) {
    word_t *w = word_of(l);
    uint32_t v = load(w), next;
    do {
        // For example, v = kWaiters | 3 becomes kWaiters | 2 with no wake, while v = kWaiters | 1
        // becomes 0 and wakes the sleepers.
        next = v - 1;
        if ((next & kReaders) == 0) next &= ~kWaiters;  // the last reader wakes the sleepers
    } while (!__atomic_compare_exchange_n(w, &v, next, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    // Decided from v, the value the successful compare-exchange replaced.
    if (((v - 1) & kReaders) == 0 && (v & kWaiters)) futex_wake(w, INT_MAX);
}

// Called only after the mutex is held, so only the owner writes these fields. The owner's thread
// id is recorded on the first, non-nested entry.
void cs_mark_entered(LPCRITICAL_SECTION cs) {
    LONG n = __atomic_load_n(&cs->RecursionCount, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(&cs->RecursionCount, n, __ATOMIC_RELAXED);
    if (n == 1)
        __atomic_store_n(&cs->OwningThread, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pal::current_tid())),
                         __ATOMIC_RELAXED);
}

bool cs_owned_by_caller(LPCRITICAL_SECTION cs) {
    return __atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) ==
           reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pal::current_tid()));
}

}  // namespace

// ---- critical sections

PALAPI BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spin, DWORD) {
    if (!cs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // SpinCount is only recorded, and SetCriticalSectionSpinCount reads it back; the mutex is not
    // given it. The recursive type lets the owner enter again without blocking.
    memset(cs, 0, sizeof *cs);
    cs->LockCount = -1;
    cs->SpinCount = spin;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(cs_lock(cs), &a);
    pthread_mutexattr_destroy(&a);
    return TRUE;
}

PALAPI void InitializeCriticalSection(LPCRITICAL_SECTION cs) { InitializeCriticalSectionEx(cs, 0, 0); }

PALAPI BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    return InitializeCriticalSectionEx(cs, spin, 0);
}

PALAPI DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    DWORD old = static_cast<DWORD>(cs->SpinCount);
    cs->SpinCount = spin;
    return old;
}

PALAPI void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_lock(cs_lock(cs));
    cs_mark_entered(cs);
}

PALAPI BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    // Because the mutex is recursive, the owner's trylock succeeds and nests.
    if (pthread_mutex_trylock(cs_lock(cs)) != 0) return FALSE;
    cs_mark_entered(cs);
    return TRUE;
}

PALAPI void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs_owned_by_caller(cs)) return;  // leaving a section one does not hold would corrupt it
    // Nested leaves count down, for example from 2 to 1, and keep the owner. Only the leave that
    // reaches 0 clears the owner, before unlocking, so that the next owner's mark is not
    // overwritten.
    LONG n = __atomic_load_n(&cs->RecursionCount, __ATOMIC_RELAXED) - 1;
    __atomic_store_n(&cs->RecursionCount, n, __ATOMIC_RELAXED);
    if (n == 0) __atomic_store_n(&cs->OwningThread, HANDLE(nullptr), __ATOMIC_RELAXED);
    pthread_mutex_unlock(cs_lock(cs));
}

PALAPI void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs) return;
    // Clearing the owner makes a later LeaveCriticalSection on this structure return without
    // unlocking.
    pthread_mutex_destroy(cs_lock(cs));
    cs->OwningThread = nullptr;
    cs->RecursionCount = 0;
}

// ---- SRW locks

PALAPI void InitializeSRWLock(PSRWLOCK l) { l->Ptr = nullptr; }

PALAPI void AcquireSRWLockExclusive(PSRWLOCK l) {
    TSAN_PRE_LOCK(l, 0);
    srw_lock_exclusive(l);
    TSAN_POST_LOCK(l, 0);
}

PALAPI void AcquireSRWLockShared(PSRWLOCK l) {
    TSAN_PRE_LOCK(l, TSAN_READ);
    srw_lock_shared(l);
    TSAN_POST_LOCK(l, TSAN_READ);
}

PALAPI BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK l) {
    TSAN_PRE_LOCK(l, TSAN_TRY);
    bool ok = srw_try_exclusive(word_of(l));
    // A failed attempt is reported to ThreadSanitizer as a failed try, so no acquisition is
    // recorded.
    TSAN_POST_LOCK(l, TSAN_TRY | (ok ? 0u : TSAN_TRY_FAILED));
    return ok;
}

PALAPI BOOLEAN TryAcquireSRWLockShared(PSRWLOCK l) {
    TSAN_PRE_LOCK(l, TSAN_READ | TSAN_TRY);
    bool ok = srw_try_shared(word_of(l));
    TSAN_POST_LOCK(l, TSAN_READ | TSAN_TRY | (ok ? 0u : TSAN_TRY_FAILED));
    return ok;
}

PALAPI void ReleaseSRWLockExclusive(PSRWLOCK l) {
    TSAN_PRE_UNLOCK(l, 0);
    srw_unlock_exclusive(l);
    TSAN_POST_UNLOCK(l, 0);
}

PALAPI void ReleaseSRWLockShared(PSRWLOCK l) {
    TSAN_PRE_UNLOCK(l, TSAN_READ);
    srw_unlock_shared(l);
    TSAN_POST_UNLOCK(l, TSAN_READ);
}

// ---- condition variables: a sequence number that every wake advances.

namespace {

// Reads the sequence before unlocking, so a wake that comes between unlock and wait changes the
// word and the wait returns at once. Spurious returns count as woken, so callers re-check their
// condition.
template <class Unlock, class Lock>
BOOL cv_sleep(PCONDITION_VARIABLE cv, DWORD ms, Unlock unlock, Lock lock) {
    word_t *w = word_of(cv);
    uint32_t seq = load(w);
    struct timespec d;
    // The deadline is taken before the lock is released.
    if (ms != INFINITE) d = pal::monotonic_deadline(ms);
    unlock();
    bool woken = futex_wait(w, seq, ms == INFINITE ? nullptr : &d);
    // The lock is taken again even after a time-out, so the caller always returns holding it.
    lock();
    if (!woken) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

PALAPI void InitializeConditionVariable(PCONDITION_VARIABLE cv) { cv->Ptr = nullptr; }

PALAPI BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs, DWORD ms) {
    return cv_sleep(cv, ms, [&] { LeaveCriticalSection(cs); }, [&] { EnterCriticalSection(cs); });
}

PALAPI BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK l, DWORD ms, ULONG flags) {
    if (flags & CONDITION_VARIABLE_LOCKMODE_SHARED)
        return cv_sleep(cv, ms, [&] { ReleaseSRWLockShared(l); }, [&] { AcquireSRWLockShared(l); });
    return cv_sleep(cv, ms, [&] { ReleaseSRWLockExclusive(l); }, [&] { AcquireSRWLockExclusive(l); });
}

PALAPI void WakeConditionVariable(PCONDITION_VARIABLE cv) {
    word_t *w = word_of(cv);
    // The sequence is bumped before waking, so a sleeper that read the old value but has not yet
    // slept sees the change and does not block.
    __atomic_fetch_add(w, 1u, __ATOMIC_RELEASE);
    futex_wake(w, 1);
}

PALAPI void WakeAllConditionVariable(PCONDITION_VARIABLE cv) {
    word_t *w = word_of(cv);
    __atomic_fetch_add(w, 1u, __ATOMIC_RELEASE);
    futex_wake(w, INT_MAX);
}

// ---- one-time initialisation: 0 = not done, 1 = running, context | 2 = done.

PALAPI void InitOnceInitialize(PINIT_ONCE once) { once->Ptr = nullptr; }

// The low two bits hold the state, so a context is stored with those bits dropped. For example,
// ctx 0x1004 is stored as 0x1006 and read back as 0x1004.
PALAPI BOOL InitOnceExecuteOnce(PINIT_ONCE once, PINIT_ONCE_FN fn, PVOID param, LPVOID *context) {
    if (!once || !fn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto *state = reinterpret_cast<uintptr_t *>(&once->Ptr);
    for (;;) {
        uintptr_t v = __atomic_load_n(state, __ATOMIC_ACQUIRE);
        if ((v & 3) == 2) {
            if (context) *context = reinterpret_cast<PVOID>(v & ~uintptr_t(3));
            return TRUE;
        }
        if (v == 0) {
            // Only the thread that moves the state from 0 to 1 runs fn. A loser re-reads the state
            // and waits.
            if (!__atomic_compare_exchange_n(state, &v, uintptr_t(1), false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE))
                continue;
            PVOID ctx = nullptr;
            BOOL ok = fn(once, param, &ctx);
            // A failure resets the state to 0, so a woken waiter can claim it and run fn again.
            uintptr_t done = ok ? ((reinterpret_cast<uintptr_t>(ctx) & ~uintptr_t(3)) | 2) : 0;
            __atomic_store_n(state, done, __ATOMIC_RELEASE);
            // The futex is the low 32 bits of the pointer-sized state.
            futex_wake(word_of(state), INT_MAX);
            if (!ok) return FALSE;
            if (context) *context = reinterpret_cast<PVOID>(done & ~uintptr_t(3));
            return TRUE;
        }
        // Sleeps while the low word is 1. Once the state is done or reset, the word differs and
        // the loop re-reads it.
        futex_wait(word_of(state), 1, nullptr);  // another thread runs it
    }
}
