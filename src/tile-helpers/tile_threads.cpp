// The tiles' worker-thread runs: start, single instance per kind, stop and the module's idle wait.
#include "tile_threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "com_server.h"
#include "trace_log.h"

namespace {

// How long SignalThreadToStop waits for a signalled thread before leaving it to exit on its own.
constexpr DWORD kGracePeriodMs = 500;

// startLock serialises StartTileWorker per kind, so two starts cannot both capture the same
// predecessor. lock guards current, which the readers and TakeTileWorker use.
struct Slot {
    std::mutex startLock;  // one start at a time per kind
    std::mutex lock;       // current
    std::shared_ptr<WorkerRun> current;
};

Slot g_slots[kMaxWorkerKinds];

// A kind outside 0 .. kMaxWorkerKinds-1 shares slot 0 rather than indexing past the table.
Slot &SlotOf(int kind) { return g_slots[(kind >= 0 && kind < kMaxWorkerKinds) ? kind : 0]; }

// Threads of this module still running: teardown waits for them.
std::mutex g_activeLock;
std::condition_variable g_activeChanged;
int g_activeThreads = 0;

// Heap-allocated handoff to the new thread; WorkerMain moves its fields out and deletes it.
struct ThreadStart {
    std::shared_ptr<WorkerRun> run;
    WorkerProc proc;
    std::shared_ptr<WorkerRun> predecessor;
};

// The run a worker thread took over, while its proc runs. A plain pointer to WorkerMain's local: pal's
// threads are detached, and a thread_local with a destructor would still touch the thread's TLS block after
// the run ended, when another thread may already be freeing it.
thread_local std::shared_ptr<WorkerRun> *t_predecessor = nullptr;

// The predecessor and the run are dropped first, which releases the owner through ~WorkerRun. The
// DLL reference is released next, and the tracked count is lowered last, so WaitForWorkersIdle
// returns only once this thread has finished with the module's objects. An exception from proc is
// swallowed and the exit code stays 1.
DWORD WINAPI WorkerMain(LPVOID parameter) {
    ThreadStart *start = static_cast<ThreadStart *>(parameter);
    std::shared_ptr<WorkerRun> run = std::move(start->run);
    WorkerProc proc = start->proc;
    std::shared_ptr<WorkerRun> predecessor = std::move(start->predecessor);
    t_predecessor = &predecessor;
    delete start;
    DWORD code = 1;
    try {
        code = proc(run);
    } catch (...) {
    }
    t_predecessor = nullptr;
    predecessor.reset();
    run.reset();
    ReleaseDllReference();
    TrackedThreadLeft();
    return code;
}

}  // namespace

// The stop event is manual reset and starts unsignalled. If CreateEventW fails, stop stays null
// and StartTileWorker refuses the run.
WorkerRun::WorkerRun(int k, IUnknown *o) : kind(k), owner(o) {
    if (owner) owner->AddRef();
    stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WorkerRun::~WorkerRun() {
    if (stop) CloseHandle(stop);
    if (thread) CloseHandle(thread);
    if (owner) owner->Release();
}

// A null stop event counts as a stop request, so such a run ends at its first check.
bool WorkerRun::WaitStop(DWORD ms) const { return stop == nullptr || WaitForSingleObject(stop, ms) != WAIT_TIMEOUT; }

void TrackedThreadEntered() {
    std::lock_guard<std::mutex> lock(g_activeLock);
    ++g_activeThreads;
}

void TrackedThreadLeft() {
    {
        std::lock_guard<std::mutex> lock(g_activeLock);
        --g_activeThreads;
    }
    g_activeChanged.notify_all();
}

bool WaitForWorkersIdle(DWORD ms) {
    std::unique_lock<std::mutex> lock(g_activeLock);
    return g_activeChanged.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_activeThreads == 0; });
}

// The thread is created suspended so that run->thread and run->id are set, and the run is
// registered as current, before proc can read them. The predecessor is captured before the new run
// is registered, so the new thread learns which run to stop. If CreateThread fails, the tracked
// count and DLL reference taken just before are given back.
bool StartTileWorker(int kind, IUnknown *owner, WorkerProc proc) {
    Slot &slot = SlotOf(kind);
    std::lock_guard<std::mutex> startLock(slot.startLock);
    auto run = std::make_shared<WorkerRun>(kind, owner);
    if (run->stop == nullptr) return false;
    ThreadStart *start = new ThreadStart{run, proc, nullptr};
    {
        std::lock_guard<std::mutex> lock(slot.lock);
        start->predecessor = slot.current;
    }
    TrackedThreadEntered();
    AddDllReference();
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WorkerMain, start, CREATE_SUSPENDED, &id);
    if (thread == nullptr) {
        delete start;
        ReleaseDllReference();
        TrackedThreadLeft();
        return false;
    }
    run->thread = thread;
    run->id = id;
    {
        std::lock_guard<std::mutex> lock(slot.lock);
        slot.current = run;
    }
    ResumeThread(thread);
    return true;
}

// The predecessor is moved out of WorkerMain's local, so each thread handles it at most once. A
// thread not started by StartTileWorker has no t_predecessor and always gets true.
bool BeginTileWorkerRun(const std::shared_ptr<WorkerRun> &run, const WCHAR *previousInstanceText) {
    std::shared_ptr<WorkerRun> predecessor = t_predecessor ? std::move(*t_predecessor) : nullptr;
    if (predecessor && predecessor != run && !SignalThreadToStop(predecessor)) {
        LogMessage(W("%s"), previousInstanceText);
        return false;
    }
    return true;
}

bool IsTileWorkerRunning(int kind) {
    Slot &slot = SlotOf(kind);
    std::lock_guard<std::mutex> lock(slot.lock);
    // A zero-timeout wait shows whether the thread has exited; a registered run whose thread has
    // ended counts as not running.
    return slot.current && slot.current->thread && WaitForSingleObject(slot.current->thread, 0) == WAIT_TIMEOUT;
}

DWORD TileWorkerThreadId(int kind) {
    Slot &slot = SlotOf(kind);
    std::lock_guard<std::mutex> lock(slot.lock);
    return slot.current ? slot.current->id : 0;
}

// Moving empties the slot, so afterwards TileWorkerThreadId returns 0 and IsTileWorkerRunning
// returns false for that kind.
std::shared_ptr<WorkerRun> TakeTileWorker(int kind) {
    Slot &slot = SlotOf(kind);
    std::lock_guard<std::mutex> lock(slot.lock);
    return std::move(slot.current);
}

bool StopTileWorker(int kind) { return SignalThreadToStop(TakeTileWorker(kind)); }

// Logs nothing, unlike SignalThreadToStop. Called from the run's own thread, it sets the event and
// returns false rather than waiting on itself.
bool StopTileWorkerWithin(int kind, DWORD ms) {
    std::shared_ptr<WorkerRun> run = TakeTileWorker(kind);
    if (!run || run->thread == nullptr) return true;
    SetEvent(run->stop);
    if (run->id == GetCurrentThreadId()) return false;
    return WaitForSingleObject(run->thread, ms) != WAIT_TIMEOUT;
}

// When the thread cannot be opened by its id, for example because it has exited, it counts as not
// running.
bool IsThreadRunning(DWORD threadId) {
    if (threadId == 0) return false;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
    if (thread == nullptr) return false;
    DWORD code = 0;
    bool running = GetExitCodeThread(thread, &code) && code == STILL_ACTIVE;
    CloseHandle(thread);
    return running;
}

// A null run, a run without a thread, or one whose thread has already exited needs no wait, but
// its event is still set when there is one. The wait is skipped on the run's own thread, which
// could never see itself exit.
bool SignalThreadToStop(const std::shared_ptr<WorkerRun> &run) {
    if (!run || run->thread == nullptr || WaitForSingleObject(run->thread, 0) != WAIT_TIMEOUT) {
        if (run && run->stop) SetEvent(run->stop);
        return true;
    }
    LogMessage(W("Signaling previous thread %d to stop."), static_cast<int>(run->id));
    SetEvent(run->stop);
    if (run->id == GetCurrentThreadId() || WaitForSingleObject(run->thread, kGracePeriodMs) == WAIT_TIMEOUT) {
        LogMessage(W("Previous thread %d did not exit within the grace period; leaving it to exit on its own."),
                   static_cast<int>(run->id));
        return false;
    }
    return true;
}
