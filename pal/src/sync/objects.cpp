// Events, mutexes and semaphores. Unnamed ones live in this process under the wait lock; named ones live in
// shared memory (SharedSegment) and are polled by waiters, with a robust process-shared pthread mutex for
// named mutexes so that an owner that dies leaves them abandoned.
#include <linux/futex.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <vector>

#include "internal/sync.h"
#include "internal/sync_shared.h"
#include "internal/utf.h"
#include "internal/waitable.h"
#include "pal/sync.h"
#include "wide_string.h"

namespace pal {

namespace {

// Sequentially consistent wrappers over the GCC atomic builtins, used on every state field that
// may sit in a segment other processes map as well.
template <class T> T aload(const T *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
template <class T> void astore(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
// Strong compare-exchange: on failure the builtin writes the value it found into *expected, which
// the retry loops below rely on to avoid reloading.
template <class T> bool acas(T *p, T *expected, T desired) {
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

uint32_t current_pid() { return static_cast<uint32_t>(getpid()); }

// ---- events

struct EventState {
    // Kept as 32-bit words holding 0 or 1, so that named events can store and compare them
    // atomically in shared memory.
    uint32_t manual;
    uint32_t signaled;
};

class Event final : public Waitable {
public:
    // An unnamed event points st_ at its own member; a named one points it at the segment data and
    // never uses own_.
    Event(bool manual, bool initial) : own_{manual ? 1u : 0u, initial ? 1u : 0u}, st_(&own_) {}
    explicit Event(std::shared_ptr<SharedSegment> seg)
        : st_(static_cast<EventState *>(seg->data())), seg_(std::move(seg)) {}
    const char *type_name() const override { return "Event"; }

    bool is_signaled() override { return aload(&st_->signaled) != 0; }
    // A manual-reset event is not consumed by a wait; an auto-reset one is, by a 1→0
    // compare-exchange, so only one of several concurrent waiters, even in different processes,
    // gets each signal.
    DWORD try_acquire() override {
        if (aload(&st_->manual)) return is_signaled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        uint32_t one = 1;
        return acas(&st_->signaled, &one, 0u) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    // Gives back the signal a successful try_acquire consumed; a manual-reset event consumed
    // nothing, so there is nothing to restore.
    void undo_acquire() override {
        if (!aload(&st_->manual)) astore(&st_->signaled, 1u);
    }
    bool needs_polling() const override { return seg_ != nullptr; }
    // Named objects report the segment, so two handles of one name in this process, which share a
    // single mapping, count as the same object.
    const void *identity() const override { return seg_ ? static_cast<const void *>(seg_.get()) : this; }

    void set() {
        // The store comes before notify_waiters so that woken waiters find the event signaled.
        astore(&st_->signaled, 1u);
        notify_waiters(*this);
    }
    // No notification: resetting never makes anything acquirable.
    void reset() { astore(&st_->signaled, 0u); }

private:
    EventState own_;
    EventState *st_;
    std::shared_ptr<SharedSegment> seg_;
};

// ---- semaphores

struct SemaphoreState {
    int32_t count;
    int32_t max;
};

class Semaphore final : public Waitable {
public:
    Semaphore(LONG initial, LONG max) : own_{initial, max}, st_(&own_) {}
    explicit Semaphore(std::shared_ptr<SharedSegment> seg)
        : st_(static_cast<SemaphoreState *>(seg->data())), seg_(std::move(seg)) {}
    const char *type_name() const override { return "Semaphore"; }

    bool is_signaled() override { return aload(&st_->count) > 0; }
    // When the compare-exchange fails, c is refreshed and the loop re-checks it; once the count
    // reaches 0 the wait fails without changing anything.
    DWORD try_acquire() override {
        int32_t c = aload(&st_->count);
        while (c > 0)
            if (acas(&st_->count, &c, c - 1)) return WAIT_OBJECT_0;
        return WAIT_TIMEOUT;
    }
    void undo_acquire() override { __atomic_fetch_add(&st_->count, 1, __ATOMIC_SEQ_CST); }
    bool needs_polling() const override { return seg_ != nullptr; }
    const void *identity() const override { return seg_ ? static_cast<const void *>(seg_.get()) : this; }

    // Adds n only while the result stays within max; on success *previous gets the count before
    // the add, since c holds the value the winning compare-exchange replaced.
    bool post(LONG n, LONG *previous) {
        int32_t c = aload(&st_->count);
        do {
            // Written as n > max - c so that c + n cannot overflow; for example max 10, c 8, n 3
            // gives 3 > 2 and is rejected with the count unchanged.
            if (n > st_->max - c) return false;
        } while (!acas(&st_->count, &c, c + n));
        *previous = c;
        notify_waiters(*this);
        return true;
    }

private:
    SemaphoreState own_{};
    SemaphoreState *st_;
    std::shared_ptr<SharedSegment> seg_;
};

// ---- mutexes

class Mutex : public Waitable {
public:
    const char *type_name() const override { return "Mutex"; }
    // ReleaseMutex: false (ERROR_NOT_OWNER) unless the calling thread owns it.
    virtual bool release_ownership() = 0;
};

class LocalMutex;

// What the calling thread owns, so that its end can abandon it. Plain pointers: no thread-exit ordering issues.
thread_local std::vector<Ref<LocalMutex>> *t_local_owned = nullptr;
// Each entry is a segment reference, so a named mutex this thread owns stays mapped even after its
// handle is closed.
thread_local std::vector<std::shared_ptr<SharedSegment>> *t_named_owned = nullptr;

// Mappings of named mutexes whose owning thread ended while owning them: the kernel marks them abandoned
// after the thread is gone, walking the thread's robust list, so they must stay mapped until then.
struct KeptMapping {
    std::shared_ptr<SharedSegment> seg;
    uint32_t tid;
};
// Allocated once and never freed, so they stay usable while other statics are being destroyed.
std::mutex &kept_mu() {
    static auto *m = new std::mutex();
    return *m;
}
std::vector<KeptMapping> &kept_mappings() {
    static auto *v = new std::vector<KeptMapping>();
    return *v;
}
// Declared here because NamedMutex's destructor calls it.
void prune_kept_mappings();

// An unnamed mutex; its fields are guarded by the wait lock.
class LocalMutex final : public Mutex {
public:
    explicit LocalMutex(bool owned) {
        if (owned) {
            // Ownership fields are only changed under the wait lock, including here in the
            // constructor.
            auto lk = wait_lock();
            take();
        }
    }

    // Free, or already held by this thread, which may take it again recursively.
    bool is_signaled() override { return owner_ == 0 || owner_ == thread_serial(); }
    DWORD try_acquire() override {
        // A recursive acquire only deepens the count and never reports abandonment.
        if (owner_ == thread_serial()) {
            ++count_;
            return WAIT_OBJECT_0;
        }
        if (owner_ != 0) return WAIT_TIMEOUT;
        // Read before take(), which clears the flag, so an abandoned state is reported to exactly
        // one taker; took_abandoned_ remembers it for undo_acquire.
        bool abandoned = abandoned_;
        take();
        took_abandoned_ = abandoned;
        return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
    void undo_acquire() override {
        // Backing out the last level releases the mutex and restores its abandoned flag, so the
        // next taker still gets WAIT_ABANDONED.
        if (--count_ == 0) {
            give_up();
            abandoned_ = took_abandoned_;
        }
    }
    bool release_ownership() override {
        {
            auto lk = wait_lock();
            if (owner_ != thread_serial()) return false;
            // Only the outermost release frees the mutex; for example after three acquires the
            // first two releases just lower the count.
            if (--count_ != 0) return true;
            give_up();
            notify_waiters_locked(*this);
        }
        return true;
    }
    // The owning thread ended (wait lock held).
    void abandon_locked() {
        owner_ = 0;
        count_ = 0;
        abandoned_ = true;
    }

private:
    // Called only while owner_ is 0, so each thread's list holds at most one entry per mutex.
    void take() {
        owner_ = thread_serial();
        count_ = 1;
        abandoned_ = false;
        took_abandoned_ = false;
        // The first ownership on a thread creates its list and calls arm_thread_exit, so the
        // thread's end can abandon what it still owns.
        if (!t_local_owned) {
            t_local_owned = new std::vector<Ref<LocalMutex>>();
            arm_thread_exit();
        }
        add_ref();
        t_local_owned->push_back(Ref<LocalMutex>(this));
    }
    void give_up() {
        owner_ = 0;
        // Dropping the list's reference cannot free the object: the caller holds one.
        auto &v = *t_local_owned;
        auto it = std::find_if(v.begin(), v.end(), [&](const Ref<LocalMutex> &m) { return m.get() == this; });
        if (it != v.end()) v.erase(it);
    }

    // 0 means unowned; otherwise the owning thread's thread_serial().
    uint64_t owner_ = 0;
    // Recursion depth, meaningful only while owner_ is set.
    DWORD count_ = 0;
    // Set by abandon_locked and cleared by take.
    bool abandoned_ = false;
    bool took_abandoned_ = false;
};

// Lives in the segment's data area, so every process that opens the name sees the same words.
struct SharedMutexState {
    pthread_mutex_t mutex;  // robust, process-shared; held by the owning thread
    // mine() requires pid, process nonce and thread serial to match together; the tid is kept for
    // the futex comparison done after the owner ends.
    uint32_t owner_pid;
    uint32_t owner_tid;
    uint64_t owner_serial;
    uint64_t owner_nonce;
    // Recursion depth, changed only by the owner.
    uint32_t count;
    uint32_t abandoned;  // set when a wait-all gave back a mutex it had taken as abandoned
};
// The state must fit the segment's data area.
static_assert(sizeof(SharedMutexState) <= SharedSegment::kDataSize);

class NamedMutex final : public Mutex {
public:
    explicit NamedMutex(std::shared_ptr<SharedSegment> seg)
        : st_(static_cast<SharedMutexState *>(seg->data())), seg_(std::move(seg)) {}
    // Each closed named-mutex handle also drops kept mappings the kernel is done with.
    ~NamedMutex() override { prune_kept_mappings(); }

    // Runs on a freshly created segment; robustness makes a later lock return EOWNERDEAD if the
    // holder died, and process sharing lets threads of other processes lock it.
    static void init(void *data) {
        auto *st = static_cast<SharedMutexState *>(data);
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&st->mutex, &a);
        pthread_mutexattr_destroy(&a);
    }

    bool needs_polling() const override { return true; }
    const void *identity() const override { return seg_.get(); }

    // Only a check; try_acquire decides, with trylock.
    bool is_signaled() override {
        if (mine()) return true;
        // The futex word holds the owner's tid; the kernel sets OWNER_DIED when the owner is gone.
        int word = __atomic_load_n(&st_->mutex.__data.__lock, __ATOMIC_RELAXED);
        return (word & FUTEX_TID_MASK) == 0 || (word & FUTEX_OWNER_DIED) != 0;
    }
    DWORD try_acquire() override {
        // A recursive acquire only deepens the count and leaves the pthread mutex alone.
        if (mine()) return again();
        return took(pthread_mutex_trylock(&st_->mutex));
    }
    // The mutex is marked abandoned again only when this acquisition reported abandonment and is
    // being undone at its first level.
    void undo_acquire() override { release_one(took_abandoned_ && aload(&st_->count) == 1); }

    bool wait_alone(DWORD timeout_ms, DWORD *result) override {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's pthread_mutex_timedlock does not know EOWNERDEAD; let the engine poll with trylock.
        return false;
#endif
        // Returning true means this method waited itself and *result holds the outcome; the
        // recursive case needs no wait.
        if (mine()) {
            *result = again();
            return true;
        }
        using clock = std::chrono::steady_clock;
        // With INFINITE the deadline is never consulted.
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms == INFINITE ? 0 : timeout_ms);
        for (;;) {
            int rc;
            // Short slices of the realtime clock, so that a clock step cannot stretch the wait.
            auto slice = std::chrono::milliseconds(50);
            if (timeout_ms != INFINITE)
                slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()));
            if (slice.count() <= 0) {
                // Deadline already reached: one last attempt without waiting, so a zero timeout
                // still tries once.
                rc = pthread_mutex_trylock(&st_->mutex);
            } else {
                struct timespec ts;
                clock_gettime(CLOCK_REALTIME, &ts);
                // Carries nanoseconds into seconds; for example tv_nsec 980000000 plus a 50 ms
                // slice gives 1030000000, so one second is added and 30000000 ns remain.
                int64_t ns = ts.tv_nsec + static_cast<int64_t>(slice.count()) * 1000000;
                ts.tv_sec += ns / 1000000000;
                ts.tv_nsec = ns % 1000000000;
                rc = pthread_mutex_timedlock(&st_->mutex, &ts);
            }
            // EOWNERDEAD also means the lock is now held, by this thread.
            if (rc == 0 || rc == EOWNERDEAD) {
                *result = took(rc);
                return true;
            }
            // Checked after every attempt against the steady clock, so the total wait ends at the
            // deadline even though each slice is measured on the realtime clock.
            if (timeout_ms != INFINITE && clock::now() >= deadline) {
                *result = WAIT_TIMEOUT;
                return true;
            }
            // ETIMEDOUT means the slice itself waited; any other result came back at once.
            if (rc != ETIMEDOUT) usleep(1000);  // not recoverable: keep the bounded wait from spinning
        }
    }

    bool release_ownership() override {
        if (!mine()) return false;
        release_one(false);
        // This wakes waiters in this process; those in other processes find the change by polling.
        notify_waiters(*this);
        return true;
    }

private:
    bool mine() const {
        return aload(&st_->owner_serial) == thread_serial() && aload(&st_->owner_nonce) == process_nonce() &&
               aload(&st_->owner_pid) == current_pid();
    }
    DWORD again() {
        // A plain load and store, not an atomic add: only the owning thread changes count while it
        // holds the mutex.
        astore(&st_->count, aload(&st_->count) + 1);
        return WAIT_OBJECT_0;
    }
    DWORD took(int rc) {
        // EOWNERDEAD hands over a mutex whose holder died; pthread_mutex_consistent makes it
        // usable again. Any other nonzero result, such as EBUSY, means it was not taken.
        if (rc == EOWNERDEAD) pthread_mutex_consistent(&st_->mutex);
        else if (rc != 0) return WAIT_TIMEOUT;
        // Exchanging to 0 consumes a mark left by a backed-out acquisition, so it is reported
        // once, combined with an owner death just now.
        bool abandoned = __atomic_exchange_n(&st_->abandoned, 0u, __ATOMIC_SEQ_CST) != 0 || rc == EOWNERDEAD;
        astore(&st_->owner_pid, current_pid());
        astore(&st_->owner_tid, current_tid());
        astore(&st_->owner_nonce, process_nonce());
        astore(&st_->owner_serial, thread_serial());
        astore(&st_->count, 1u);
        took_abandoned_ = abandoned;
        if (!t_named_owned) {
            t_named_owned = new std::vector<std::shared_ptr<SharedSegment>>();
            arm_thread_exit();
        }
        // The copy keeps the mapping alive while this thread owns the mutex, even after the handle
        // closes.
        t_named_owned->push_back(seg_);
        return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
    void release_one(bool mark_abandoned) {
        uint32_t c = aload(&st_->count) - 1;
        astore(&st_->count, c);
        // Only the outermost release clears ownership and unlocks.
        if (c != 0) return;
        // Owner fields are cleared and the abandoned mark set before unlocking, so they cannot
        // overwrite what the next owner writes after taking the lock.
        astore(&st_->owner_serial, uint64_t(0));
        astore(&st_->owner_nonce, uint64_t(0));
        astore(&st_->owner_pid, 0u);
        astore(&st_->owner_tid, 0u);
        if (mark_abandoned) astore(&st_->abandoned, 1u);
        pthread_mutex_unlock(&st_->mutex);
        // Drop this thread's ownership record (the handle object still holds the mapping).
        auto &v = *t_named_owned;
        // At most one entry per mutex, since took runs only when the thread does not already own
        // it.
        auto it = std::find(v.begin(), v.end(), seg_);
        if (it != v.end()) v.erase(it);
    }

    SharedMutexState *st_;
    std::shared_ptr<SharedSegment> seg_;
    bool took_abandoned_ = false;  // only meaningful to the owning thread
};

// The futex word no longer names the ended owner once the kernel has marked the mutex (or it was taken).
void prune_kept_mappings() {
    // Declared outside the locked block so the dropped segments are released only after kept_mu is
    // unlocked, since a segment's destructor may block on its guard lock.
    std::vector<KeptMapping> drop;
    {
        std::lock_guard<std::mutex> g(kept_mu());
        auto &v = kept_mappings();
        // Entries whose futex word still holds the ended owner's tid stay in front; the rest move
        // to drop.
        auto gone = std::stable_partition(v.begin(), v.end(), [](const KeptMapping &k) {
            auto *st = static_cast<SharedMutexState *>(k.seg->data());
            return static_cast<uint32_t>(__atomic_load_n(&st->mutex.__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK) == k.tid;
        });
        std::move(gone, v.end(), std::back_inserter(drop));
        v.erase(gone, v.end());
    }
}

// ---- creation helpers

bool named(LPCWSTR name) { return name && *name; }

// The handle is returned either way; ERROR_ALREADY_EXISTS only tells the caller the name was
// already open.
HANDLE finish_create(Object *obj, bool existed) {
    HANDLE h = handle_insert(obj);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE create_event(LPCWSTR name, bool manual, bool initial) {
    if (!named(name)) return finish_create(new Event(manual, initial), false);
    bool existed = false;
    // The initializer runs only when the segment is created fresh; opening an existing name keeps
    // its type and state and ignores manual and initial.
    auto seg = SharedSegment::open(name, SharedType::Event, true, [&](void *d) {
        auto *st = static_cast<EventState *>(d);
        st->manual = manual;
        st->signaled = initial;
    }, &existed);
    if (!seg) return nullptr;
    return finish_create(new Event(std::move(seg)), existed);
}

HANDLE create_mutex(LPCWSTR name, bool initial_owner) {
    if (!named(name)) return finish_create(new LocalMutex(initial_owner), false);
    bool existed = false;
    auto seg = SharedSegment::open(name, SharedType::Mutex, true, NamedMutex::init, &existed);
    if (!seg) return nullptr;
    auto *m = new NamedMutex(std::move(seg));
    // The creator takes it before any handle exists; an existing name is never taken here,
    // whatever initial_owner says.
    if (initial_owner && !existed) m->try_acquire();  // only the creator takes it, as on Windows
    return finish_create(m, existed);
}

HANDLE create_semaphore(LPCWSTR name, LONG initial, LONG max) {
    // Checked before the name; for example initial 5 with max 3 is rejected.
    if (max <= 0 || initial < 0 || initial > max) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!named(name)) return finish_create(new Semaphore(initial, max), false);
    bool existed = false;
    auto seg = SharedSegment::open(name, SharedType::Semaphore, true, [&](void *d) {
        auto *st = static_cast<SemaphoreState *>(d);
        st->count = initial;
        st->max = max;
    }, &existed);
    if (!seg) return nullptr;
    return finish_create(new Semaphore(std::move(seg)), existed);
}

// Unlike the create paths, where an empty name means unnamed, opening needs a real name.
template <class T> HANDLE open_named(LPCWSTR name, SharedType type) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!*name) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    bool existed = false;
    // Without create, the open fails with ERROR_FILE_NOT_FOUND when no process has the name open,
    // and with ERROR_INVALID_HANDLE when it names another type.
    auto seg = SharedSegment::open(name, type, false, [](void *) {}, &existed);
    if (!seg) return nullptr;
    return handle_insert(new T(std::move(seg)));
}

}  // namespace

void abandon_owned_by_thread() {
    if (auto *locals = t_local_owned) {
        // Cleared first, so any ownership taken later on this thread starts a new list.
        t_local_owned = nullptr;
        {
            // All local mutexes are abandoned and their waiters woken under one hold of the wait
            // lock; the list and its references are freed only after the lock is released.
            auto lk = wait_lock();
            for (auto &m : *locals) {
                m->abandon_locked();
                notify_waiters_locked(*m.get());
            }
        }
        delete locals;
    }
    if (auto *owned = t_named_owned) {
        t_named_owned = nullptr;
        if (!owned->empty()) {
            std::lock_guard<std::mutex> g(kept_mu());
            // Named mutexes are not unlocked here; their mappings wait in kept_mappings, tagged
            // with this thread's id, until prune_kept_mappings sees the futex word change.
            for (auto &s : *owned) kept_mappings().push_back(KeptMapping{std::move(s), current_tid()});
        }
        delete owned;
    }
}

}  // namespace pal

using namespace pal;

PALAPI HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCWSTR name) {
    return create_event(name, manual, initial);
}

PALAPI HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCSTR name) {
    return create_event(WideArg(name).get(), manual, initial);
}

PALAPI HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR name, DWORD flags, DWORD) {
    // Flag bits other than the two event flags are rejected; the access mask is ignored.
    if (flags & ~DWORD(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return create_event(name, flags & CREATE_EVENT_MANUAL_RESET, flags & CREATE_EVENT_INITIAL_SET);
}

PALAPI HANDLE CreateEventExA(LPSECURITY_ATTRIBUTES sa, LPCSTR name, DWORD flags, DWORD access) {
    return CreateEventExW(sa, WideArg(name).get(), flags, access);
}

PALAPI HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) { return open_named<Event>(name, SharedType::Event); }

PALAPI HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
    return OpenEventW(access, inherit, WideArg(name).get());
}

PALAPI BOOL SetEvent(HANDLE h) {
    Ref<Event> e = handle_get<Event>(h);
    // An invalid handle or one of another type returns FALSE.
    if (!e) return FALSE;
    e->set();
    return TRUE;
}

PALAPI BOOL ResetEvent(HANDLE h) {
    Ref<Event> e = handle_get<Event>(h);
    if (!e) return FALSE;
    e->reset();
    return TRUE;
}

PALAPI HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL owner, LPCWSTR name) { return create_mutex(name, owner); }

PALAPI HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL owner, LPCSTR name) {
    return create_mutex(WideArg(name).get(), owner);
}

PALAPI HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES, LPCWSTR name, DWORD flags, DWORD) {
    // Only the initial-owner flag is accepted.
    if (flags & ~DWORD(CREATE_MUTEX_INITIAL_OWNER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return create_mutex(name, flags & CREATE_MUTEX_INITIAL_OWNER);
}

PALAPI HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) { return open_named<NamedMutex>(name, SharedType::Mutex); }

PALAPI HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
    return OpenMutexW(access, inherit, WideArg(name).get());
}

PALAPI BOOL ReleaseMutex(HANDLE h) {
    Ref<Mutex> m = handle_get<Mutex>(h);
    if (!m) return FALSE;
    // Dispatches to the unnamed or named implementation; either one fails when the calling thread
    // is not the owner.
    if (!m->release_ownership()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

PALAPI HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG max, LPCWSTR name) {
    return create_semaphore(name, initial, max);
}

PALAPI HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG max, LPCSTR name) {
    return create_semaphore(WideArg(name).get(), initial, max);
}

PALAPI HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES, LONG initial, LONG max, LPCWSTR name, DWORD flags, DWORD) {
    // No flags are accepted.
    if (flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return create_semaphore(name, initial, max);
}

PALAPI HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) { return open_named<Semaphore>(name, SharedType::Semaphore); }

PALAPI BOOL ReleaseSemaphore(HANDLE h, LONG n, LPLONG previous) {
    Ref<Semaphore> s = handle_get<Semaphore>(h);
    if (!s) return FALSE;
    // Checked only after the handle lookup, so a bad handle fails first.
    if (n <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LONG prev = 0;
    if (!s->post(n, &prev)) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    // previous is optional and written only on success.
    if (previous) *previous = prev;
    return TRUE;
}
