// The push tile's worker threads: network state, push request and auto-unlock, and the online/offline switch.
#pragma once

#include <windows.h>

#include <memory>

#include "tile_threads.h"

class CWinProvider;
class CWinCredential;

enum class PushWorker { Network = 0, Push = 1, AutoUnlock = 2 };

CWinProvider *ProviderOf(const std::shared_ptr<WorkerRun> &run);
bool StartPushWorker(PushWorker kind, CWinProvider *provider);
bool IsPushWorkerRunning(PushWorker kind);
DWORD PushWorkerThreadId(PushWorker kind);
// Signals all three threads, then waits up to 5000 ms for each; used by UnAdvise.
void StopPushWorkers();

void ChangeStatusToOffline();
void ChangeStatusToOnline();
void StartAutoUnlockThread();

DWORD ProcessNetworkState(const std::shared_ptr<WorkerRun> &run);
DWORD ProcessPoolServiceThread(const std::shared_ptr<WorkerRun> &run);
DWORD ProcessPoolAutoUnlockThread(const std::shared_ptr<WorkerRun> &run);

// Whether the run may still touch its provider and tile: the provider is still the main one, LogonUI's sink is
// held and the tile is still one of the provider's.
bool RunStillValid(const std::shared_ptr<WorkerRun> &run, CWinCredential *tile);
