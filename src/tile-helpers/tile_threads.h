// Worker threads of a sign-in tile: one run of each kind at a time, each run with its own stop event that no
// successor resets, liveness by thread handle, and a reference on the COM object the run works for. Both
// tiles build their threads on this; each module has its own table of runs.
#pragma once

#include <windows.h>

#include <memory>

inline constexpr int kMaxWorkerKinds = 4;

// One run of a worker thread.
struct WorkerRun {
    int kind;
    HANDLE thread = nullptr;   // synchronisation and exit-code access to the thread
    HANDLE stop = nullptr;     // manual reset, set once to stop this run
    DWORD id = 0;
    IUnknown *owner = nullptr;  // referenced for the run's lifetime
    WorkerRun(int k, IUnknown *o);
    ~WorkerRun();
    WorkerRun(const WorkerRun &) = delete;
    WorkerRun &operator=(const WorkerRun &) = delete;
    // Waits for the stop event up to ms; true when the run must end.
    bool WaitStop(DWORD ms) const;
    bool Stopping() const { return WaitStop(0); }
    template <class T> T *Owner() const { return static_cast<T *>(owner); }
};

using WorkerProc = DWORD (*)(const std::shared_ptr<WorkerRun> &run);

// Starts a thread of that kind (0 .. kMaxWorkerKinds-1) for the owner; false when it could not be created.
bool StartTileWorker(int kind, IUnknown *owner, WorkerProc proc);
// Start of every worker: stops a running predecessor of its kind (500 ms grace); false, with
// previousInstanceText logged, when the predecessor is still running.
bool BeginTileWorkerRun(const std::shared_ptr<WorkerRun> &run, const WCHAR *previousInstanceText);
// Whether a thread of that kind runs now.
bool IsTileWorkerRunning(int kind);
// The id of the registered thread of that kind, 0 when none.
DWORD TileWorkerThreadId(int kind);
// The registered run of that kind (null when none), for a caller that waits on it outside its own locks.
std::shared_ptr<WorkerRun> TakeTileWorker(int kind);
// Asks the registered thread of that kind to stop as SignalThreadToStop does; true when none runs afterwards.
bool StopTileWorker(int kind);
// The same with a longer, quiet bound, for a thread that may be inside a server call.
bool StopTileWorkerWithin(int kind, DWORD ms);

// Liveness of a thread known only by its id.
bool IsThreadRunning(DWORD threadId);
// Sets the run's stop event and waits 500 ms for its thread; true when it is not running afterwards.
bool SignalThreadToStop(const std::shared_ptr<WorkerRun> &run);

// Threads of the module that are not workers (one-off switches) count in WaitForWorkersIdle too; every
// TrackedThreadEntered is followed by one TrackedThreadLeft when that thread ends.
void TrackedThreadEntered();
void TrackedThreadLeft();
// Waits up to ms for every worker and tracked thread of the module to end (teardown and tests).
bool WaitForWorkersIdle(DWORD ms);
