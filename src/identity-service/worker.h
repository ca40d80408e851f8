// The service's worker: every 3 seconds one pass that repairs the tiles' registration, drains the audit queue
// on every tenth pass and asks the server for the lock status of each active user's device, acting on the
// answers (lock, logoff, approval notifier, clearing a rejected session).
#pragma once

#include <windows.h>

#include <deque>
#include <map>
#include <set>
#include <string>

#include "worker_hooks.h"

inline constexpr DWORD kWorkerIntervalMs = 3000;

// The worker thread's own state; nothing of it is kept across runs.
struct WorkerState {
    int passCounter = 0;                       // passes towards the next audit drain
    bool firstPassStarted = false;
    bool firstPassCompleted = false;
    bool noSessionLogged = false;
    std::map<std::string, int> sessionIdMisses;  // by SID
    std::map<std::string, int> sessionIdSkips;
    std::map<std::string, int> pollFailures;
    std::map<std::string, int> pollSkips;
    // Approval requests whose notifier was started (SID, server session id, action id), oldest first.
    std::deque<std::string> notifiedApprovals;
    AnnouncedUpdateState updates;
};

// The thread's start: the start-up fetches and a seeded random generator.
void StartWorker(WorkerState &state);
// One pass.
void RunWorkerPass(WorkerState &state);
// Start, then a pass every intervalMs until the stop event is set.
DWORD RunRemoteLockLoop(HANDLE stopEvent, DWORD intervalMs);
// The thread procedure ServiceMain starts; it waits on ServiceStopEvent().
DWORD WINAPI RemoteLockThread(LPVOID parameter);

// The number of passes a user is skipped after a failure when n failures came before it: 1 << min(n, 6).
int BackoffSkips(int failuresBefore);
