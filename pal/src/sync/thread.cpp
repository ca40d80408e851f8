// Threads on detached pthreads, thread ids, and thread-local storage slots.
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/sync.h"
#include "internal/waitable.h"
#include "pal/sync.h"

namespace pal {

namespace {

// What a thread handle refers to; outlives the thread while handles exist.
struct ThreadCore {
    // mu guards suspend, started and terminated, and orders the start hand-shake: thread_main
    // stores tid and notifies cv, CreateThread waits on cv until tid is nonzero, and the new
    // thread then waits on cv until suspend is 0.
    std::mutex mu;  // start hand-shake and suspension
    std::condition_variable cv;
    // Stays 0 until the new thread stores its own id in thread_main, which is what CreateThread
    // waits for.
    std::atomic<DWORD> tid{0};
    // Count of pending suspensions, read and written under mu. CREATE_SUSPENDED sets it to 1,
    // SuspendThread raises it only before the routine starts, and ResumeThread or TerminateThread
    // brings it down to 0 to release the thread.
    DWORD suspend = 0;
    bool started = false;     // the start routine runs (or ran)
    bool terminated = false;  // ended before it started
    // done is set once, by finish; handles report the thread as signaled from then on.
    std::atomic<bool> done{false};
    // code_set tells finish that ExitThread, TerminateThread or a returning routine already chose
    // the exit code, so finish keeps that code instead of storing 0.
    std::atomic<bool> code_set{false};
    std::atomic<DWORD> exit_code{STILL_ACTIVE};
    // Only stored by SetThreadPriority and read back by GetThreadPriority.
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
    ~ThreadCore();
};

// Maps a thread id to its core by weak pointer, so OpenThread can find a live thread without
// keeping its core alive.
struct Registry {
    std::mutex mu;
    std::unordered_map<DWORD, std::weak_ptr<ThreadCore>> by_tid;
};

Registry &registry() {
    // Never destroyed, so ThreadCore destructors that run at process exit still find it.
    static auto *r = new Registry();
    return *r;
}

ThreadCore::~ThreadCore() {
    auto &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    // The entry for this core has already expired when its destructor runs; if a newer thread
    // registered under the same id, its entry is still live and is kept.
    auto it = r.by_tid.find(tid.load());
    if (it != r.by_tid.end() && it->second.expired()) r.by_tid.erase(it);  // unless a newer thread took the id
}

void register_core(const std::shared_ptr<ThreadCore> &c) {
    auto &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    // Replaces any entry left under a reused id.
    r.by_tid[c->tid.load()] = c;
}

void set_exit_code(ThreadCore &c, DWORD code) {
    // The code is stored before code_set, so a finish that sees code_set also sees the code.
    c.exit_code.store(code);
    c.code_set.store(true);
}

void finish(ThreadCore &c) {
    // finish can be reached twice for one thread, from Ending in thread_main and from ThreadSelf's
    // destructor; the done check makes the second call do nothing.
    if (c.done.load()) return;
    // A thread that ended without a chosen code, such as one pal did not start, reports 0.
    if (!c.code_set.load()) c.exit_code.store(0);
    c.done.store(true);
    notify_identity(&c);  // every handle of the thread has it as identity
}

// A waitable view of a core. Several handles to one thread share the core, so they share one
// identity, and a wait on all of them counts them as one object.
class ThreadHandle final : public Waitable {
public:
    explicit ThreadHandle(std::shared_ptr<ThreadCore> c) : core(std::move(c)) {}
    const char *type_name() const override { return "Thread"; }
    bool is_signaled() override { return core->done.load(); }
    // Acquiring does not consume anything: once done, the thread stays signaled for every later
    // wait.
    DWORD try_acquire() override { return is_signaled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
    const void *identity() const override { return core.get(); }

    std::shared_ptr<ThreadCore> core;
};

// Per-thread record; its destructor runs when any thread ends (CreateThread's, std::thread's, the main one).
struct ThreadSelf {
    std::shared_ptr<ThreadCore> core;
    ~ThreadSelf() {
        abandon_owned_by_thread();
        if (core) finish(*core);
    }
};
// Its thread_local destructor runs when the thread ends, abandoning the thread's mutexes and then
// calling finish.
thread_local ThreadSelf t_self;

// Cached id of the calling thread; 0 means not read yet.
thread_local DWORD t_tid = 0;

// Threads that pal did not start get their object when they first need one.
std::shared_ptr<ThreadCore> current_core() {
    // started is set because the thread is already running, so SuspendThread refuses it.
    if (!t_self.core) {
        auto c = std::make_shared<ThreadCore>();
        c->tid.store(current_tid());
        c->started = true;
        register_core(c);
        t_self.core = std::move(c);
    }
    return t_self.core;
}

// The main thread is known from the start, so that other threads can open it by id.
__attribute__((constructor)) void adopt_loading_thread() { current_core(); }

// A child process's thread behind h, or null (leaving the last error for core_of to set).
Ref<ChildThread> child_thread_of(HANDLE h) {
    // The pseudo-handle always means the calling thread, never a child's.
    if (h == GetCurrentThread()) return Ref<ChildThread>();
    // Saving and restoring the last error keeps a failed lookup here from changing it.
    DWORD saved = GetLastError();
    Ref<Object> o = handle_lookup(h);
    SetLastError(saved);
    if (auto *t = dynamic_cast<ChildThread *>(o.get())) {
        o.detach();
        return Ref<ChildThread>(t);
    }
    return Ref<ChildThread>();
}

std::shared_ptr<ThreadCore> core_of(HANDLE h) {
    // The pseudo-handle resolves to the caller's own core, created on first use.
    if (h == GetCurrentThread()) return current_core();
    Ref<ThreadHandle> t = handle_get<ThreadHandle>(h);
    return t ? t->core : nullptr;
}

struct StartInfo {
    std::shared_ptr<ThreadCore> core;
    LPTHREAD_START_ROUTINE fn;
    LPVOID param;
};

void *thread_main(void *p) {
    // Takes ownership of the StartInfo that CreateThread allocated, freeing it on return or
    // unwinding.
    std::unique_ptr<StartInfo> si(static_cast<StartInfo *>(p));
    std::shared_ptr<ThreadCore> core = si->core;
    // Set first, so ThreadSelf's destructor and TerminateThread's self-test see this core.
    t_self.core = core;
    bool run;
    {
        std::unique_lock<std::mutex> lk(core->mu);
        // tid is stored and registered under mu before the notify, so CreateThread returns an id
        // that OpenThread can already find.
        core->tid.store(current_tid());
        register_core(core);
        core->cv.notify_all();
        // Even a suspended thread has published its id before it blocks here, so CreateThread with
        // CREATE_SUSPENDED does not deadlock.
        core->cv.wait(lk, [&] { return core->suspend == 0; });
        // A thread ended by TerminateThread while suspended gets run false and started stays
        // false; otherwise started becomes true and later SuspendThread calls fail.
        run = core->started = !core->terminated;
    }
    // Runs on return and on ExitThread (pthread_exit unwinds through here): abandoned mutexes first, so a
    // waiter that saw the thread end finds them abandoned.
    struct Ending {
        ThreadCore &c;
        ~Ending() {
            abandon_owned_by_thread();
            finish(c);
        }
    } ending{*core};
    // The routine's return value becomes the exit code. On ExitThread, pthread_exit unwinds past
    // this store and the code ExitThread set stays.
    if (run) set_exit_code(*core, si->fn(si->param));
    return nullptr;
}

size_t default_stack_size() {
    // Computed once, from a fresh pthread attribute; 8u << 20 (8 MiB) stays if the attribute
    // cannot be initialised.
    static const size_t size = [] {
        pthread_attr_t a;
        size_t s = 8u << 20;
        if (pthread_attr_init(&a) == 0) {
            pthread_attr_getstacksize(&a, &s);
            pthread_attr_destroy(&a);
        }
        return s;
    }();
    return size;
}

// ---- TLS slots: values are tagged with the slot's generation, so TlsFree clears the slot in every thread.
constexpr DWORD kTlsSlots = 1088;

struct TlsTable {
    std::mutex mu;
    // used is guarded by mu. generation is atomic because TlsGetValue reads it without the lock.
    bool used[kTlsSlots] = {};
    // Both TlsAlloc and TlsFree raise a slot's generation, so it is odd while allocated and even
    // while free; the zero-generation filler that TlsSetValue adds therefore never matches an
    // allocated slot.
    std::atomic<uint64_t> generation[kTlsSlots] = {};
};

TlsTable &tls_table() {
    static auto *t = new TlsTable();
    return *t;
}

struct TlsValue {
    // The slot's generation when TlsSetValue stored the value.
    uint64_t generation;
    LPVOID value;
};
// Indexed by slot, grown by TlsSetValue only up to the highest slot this thread set.
thread_local std::vector<TlsValue> t_tls;

}  // namespace

// Each thread draws a number from a process-wide counter on its first call, starting at 1, and
// keeps it.
uint64_t thread_serial() {
    static std::atomic<uint64_t> next{1};
    thread_local uint64_t serial = next.fetch_add(1);
    return serial;
}

namespace {

// 0 means no nonce has been chosen yet.
std::atomic<uint64_t> g_nonce{0};

uint64_t new_nonce() {
    uint64_t v = 0;
    // Uses the kernel's random bytes without blocking; if fewer than 8 bytes come back, mixes the
    // clock time and the process id instead.
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (static_cast<uint64_t>(ts.tv_nsec) << 32) ^ static_cast<uint64_t>(ts.tv_sec) ^
            (static_cast<uint64_t>(getpid()) << 16);
    }
    // Forcing the low bit keeps the nonce nonzero, leaving 0 to mean unset.
    return v | 1;
}

// A forked child is another process with another thread id.
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, [] {
    // The child is a new process, so it picks a new nonce on its next process_nonce call.
    g_nonce.store(0);
    // The forking thread is the child's only thread and has a new kernel id, so the cached one is
    // dropped.
    t_tid = 0;
});

}  // namespace

uint64_t process_nonce() {
    uint64_t v = g_nonce.load();
    if (v == 0) {
        uint64_t fresh = new_nonce();
        // Two threads can race here; only the first exchange stores its value, and a loser gets
        // the winner's value back in v.
        if (!g_nonce.compare_exchange_strong(v, fresh)) return v;
        return fresh;
    }
    return v;
}

DWORD current_tid() {
    // gettid is asked once per thread, and again after a fork clears the cache.
    if (!t_tid) t_tid = static_cast<DWORD>(gettid());
    return t_tid;
}

// Touching t_self constructs this thread's record, so its destructor is sure to run at thread
// exit.
void arm_thread_exit() { (void)t_self.core; }

// A new handle object on the caller's core, owned by the caller.
Object *current_thread_object() { return new ThreadHandle(current_core()); }

}  // namespace pal

using namespace pal;

PALAPI HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE fn, LPVOID param,
                           DWORD flags, LPDWORD thread_id) {
    // A null routine is rejected before anything is allocated.
    if (!fn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto core = std::make_shared<ThreadCore>();
    core->suspend = (flags & CREATE_SUSPENDED) ? 1 : 0;
    auto *si = new StartInfo{core, fn, param};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached: the thread is never joined, and its end is tracked through the core instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Windows sizes are often small commits; only ever grow the default.
    if (stack_size > default_stack_size()) {
        // Rounded up to a page; with 4096-byte pages, 9,000,000 becomes 2198 pages, 9,003,008
        // bytes.
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        pthread_attr_setstacksize(&attr, (stack_size + page - 1) / page * page);
    }
    pthread_t th;
    int rc = pthread_create(&th, &attr, thread_main, si);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The thread never ran, so the StartInfo is freed here.
        delete si;
        // EAGAIN maps to ERROR_NOT_ENOUGH_MEMORY and any other failure to ERROR_GEN_FAILURE.
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE);
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> lk(core->mu);
        // Blocks until thread_main has published the thread id.
        core->cv.wait(lk, [&] { return core->tid.load() != 0; });
    }
    if (thread_id) *thread_id = core->tid.load();
    return handle_insert(new ThreadHandle(core));
}

PALAPI void ExitThread(DWORD code) {
    // The code is stored before pthread_exit, so finish keeps it rather than storing 0.
    set_exit_code(*current_core(), code);
    pthread_exit(nullptr);
}

PALAPI BOOL GetExitCodeThread(HANDLE h, LPDWORD code) {
    // Child-process threads are tried before this process's own handles.
    if (auto child = child_thread_of(h)) {
        if (!code) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *code = child->exit_code();
        return TRUE;
    }
    auto core = core_of(h);
    // No usable thread handle: FALSE, with the last error left by the handle lookup.
    if (!core) return FALSE;
    if (!code) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *code = core->done.load() ? core->exit_code.load() : STILL_ACTIVE;
    return TRUE;
}

PALAPI HANDLE OpenThread(DWORD, BOOL, DWORD id) {
    std::shared_ptr<ThreadCore> core;
    // The caller's own id needs no registry lookup and gets its core created on demand.
    if (id == current_tid()) {
        core = current_core();
    } else {
        auto &r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.by_tid.find(id);
        // lock yields null once every handle to that thread and the thread itself are gone.
        if (it != r.by_tid.end()) core = it->second.lock();
    }
    if (!core) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return handle_insert(new ThreadHandle(std::move(core)));
}

PALAPI DWORD GetCurrentThreadId(void) { return current_tid(); }

PALAPI DWORD GetThreadId(HANDLE h) {
    if (auto child = child_thread_of(h)) return child->thread_id();
    auto core = core_of(h);
    return core ? core->tid.load() : 0;
}

PALAPI DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

PALAPI BOOL TerminateThread(HANDLE h, DWORD code) {
    auto core = core_of(h);
    if (!core) return FALSE;
    // ExitThread does not return, so the calling thread ends here.
    if (core == t_self.core) ExitThread(code);  // ending oneself needs no help from outside
    {
        std::lock_guard<std::mutex> g(core->mu);
        // A thread that already ended counts as terminated; its exit code is left as it was.
        if (core->done.load()) return TRUE;
        // Only a thread still held by CREATE_SUSPENDED can be ended: releasing it with terminated
        // set makes thread_main skip the routine and finish with this code.
        if (!core->started && core->suspend > 0) {
            // Never ran: let it end without running its routine.
            core->terminated = true;
            set_exit_code(*core, code);
            core->suspend = 0;
            core->cv.notify_all();
            return TRUE;
        }
    }
    // A running thread cannot be stopped from outside.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

PALAPI DWORD ResumeThread(HANDLE h) {
    if (auto child = child_thread_of(h)) return child->resume();
    auto core = core_of(h);
    if (!core) return static_cast<DWORD>(-1);
    std::lock_guard<std::mutex> g(core->mu);
    DWORD prev = core->suspend;
    // Returns the count before the call. A count of 0 stays 0, and reaching 0 wakes the waiting
    // thread.
    if (prev > 0 && --core->suspend == 0) core->cv.notify_all();
    return prev;
}

PALAPI DWORD SuspendThread(HANDLE h) {
    auto core = core_of(h);
    if (!core) return static_cast<DWORD>(-1);
    std::lock_guard<std::mutex> g(core->mu);
    // Suspension works only on a thread that has not started: a running, terminated or finished
    // thread refuses it.
    if (core->started || core->terminated || core->done.load()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return static_cast<DWORD>(-1);
    }
    // Returns the count before the increment.
    return core->suspend++;
}

PALAPI BOOL SetThreadPriority(HANDLE h, int priority) {
    auto core = core_of(h);
    if (!core) return FALSE;
    switch (priority) {
    case THREAD_PRIORITY_IDLE: case THREAD_PRIORITY_LOWEST: case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL: case THREAD_PRIORITY_ABOVE_NORMAL: case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        core->priority.store(priority);
        return TRUE;
    // Accepted but not stored.
    case THREAD_MODE_BACKGROUND_BEGIN: case THREAD_MODE_BACKGROUND_END:
        return TRUE;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

PALAPI int GetThreadPriority(HANDLE h) {
    auto core = core_of(h);
    // THREAD_PRIORITY_ERROR_RETURN for a handle that is not a thread.
    return core ? core->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

PALAPI uintptr_t _beginthreadex(void *, unsigned stack_size, unsigned (__stdcall *fn)(void *), void *arg,
                                unsigned initflag, unsigned *thrdaddr) {
    if (!fn) {
        errno = EINVAL;
        return 0;
    }
    // initflag passes through as the creation flags, so CREATE_SUSPENDED works here too.
    HANDLE h = CreateThread(nullptr, stack_size, fn, arg, initflag, thrdaddr);
    // Every CreateThread failure is reported as EAGAIN.
    if (!h) errno = EAGAIN;
    return reinterpret_cast<uintptr_t>(h);
}

PALAPI void _endthreadex(unsigned code) { ExitThread(code); }

PALAPI DWORD TlsAlloc(void) {
    auto &t = tls_table();
    std::lock_guard<std::mutex> g(t.mu);
    // Hands out the lowest free slot.
    for (DWORD i = 0; i < kTlsSlots; ++i) {
        if (!t.used[i]) {
            t.used[i] = true;
            // Moves the slot to a new odd generation, hiding values that earlier owners of this
            // index stored in any thread. Example: allocation makes it 1, TlsFree 2, the next
            // allocation 3.
            t.generation[i].fetch_add(1);
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

PALAPI LPVOID TlsGetValue(DWORD index) {
    if (index >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Success is set before the value is looked up, so a null result can be told apart from a
    // failure.
    SetLastError(ERROR_SUCCESS);  // callers tell a stored null from a failure this way
    // This thread never set this slot or any slot above it.
    if (index >= t_tls.size()) return nullptr;
    const TlsValue &v = t_tls[index];
    // A value stored under generation 1 reads as null after TlsFree has raised the slot to 2, or
    // after a later allocation has raised it to 3.
    return v.generation == tls_table().generation[index].load() ? v.value : nullptr;
}

PALAPI BOOL TlsSetValue(DWORD index, LPVOID value) {
    auto &t = tls_table();
    uint64_t gen;
    {
        std::lock_guard<std::mutex> g(t.mu);
        // used and generation are read under the lock, so the value is tagged with the generation
        // of an allocated slot.
        if (index >= kTlsSlots || !t.used[index]) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        gen = t.generation[index].load();
    }
    // The new entries get generation 0, which never matches an allocated slot.
    if (index >= t_tls.size()) t_tls.resize(index + 1, TlsValue{0, nullptr});
    t_tls[index] = TlsValue{gen, value};
    return TRUE;
}

PALAPI BOOL TlsFree(DWORD index) {
    auto &t = tls_table();
    std::lock_guard<std::mutex> g(t.mu);
    if (index >= kTlsSlots || !t.used[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t.used[index] = false;
    // Raising the generation makes the values in every thread stale without visiting those
    // threads.
    t.generation[index].fetch_add(1);
    return TRUE;
}
