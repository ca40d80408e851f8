// The push tile's threads: starting and stopping them, the network-state thread and the online/offline switch.
#include "Workers.h"

#include "Credential.h"
#include "Provider.h"
#include "network_probe.h"
#include "tile_helpers.h"
#include "trace_log.h"

namespace {

constexpr DWORD kNetworkPassMs = 3000;
constexpr DWORD kUnAdviseWaitMs = 5000;

WorkerProc ProcOf(PushWorker kind) {
    switch (kind) {
    case PushWorker::Network: return ProcessNetworkState;
    case PushWorker::Push: return ProcessPoolServiceThread;
    case PushWorker::AutoUnlock: return ProcessPoolAutoUnlockThread;
    }
    return nullptr;
}

}  // namespace

// The run holds the provider through its ICredentialProvider view.
CWinProvider *ProviderOf(const std::shared_ptr<WorkerRun> &run) {
    return static_cast<CWinProvider *>(run->Owner<ICredentialProvider>());
}

bool StartPushWorker(PushWorker kind, CWinProvider *provider) {
    // Only for the main provider, checked under the lock UnAdvise clears it under: a thread is either started
    // before UnAdvise takes the runs (and is stopped by it) or not at all.
    std::lock_guard<std::recursive_mutex> lock(providerMutex);
    if (!IsMainProvider(provider)) return false;
    return StartTileWorker(static_cast<int>(kind), static_cast<ICredentialProvider *>(provider), ProcOf(kind));
}

bool IsPushWorkerRunning(PushWorker kind) { return IsTileWorkerRunning(static_cast<int>(kind)); }

DWORD PushWorkerThreadId(PushWorker kind) { return TileWorkerThreadId(static_cast<int>(kind)); }

void StopPushWorkers() {
    const PushWorker order[] = {PushWorker::Network, PushWorker::Push, PushWorker::AutoUnlock};
    std::shared_ptr<WorkerRun> runs[3];
    for (int i = 0; i < 3; ++i) {
        runs[i] = TakeTileWorker(static_cast<int>(order[i]));
        if (runs[i] && runs[i]->stop) SetEvent(runs[i]->stop);
    }
    for (auto &run : runs) {
        if (!run || run->thread == nullptr || run->id == GetCurrentThreadId()) continue;
        if (WaitForSingleObject(run->thread, kUnAdviseWaitMs) == WAIT_TIMEOUT)
            LogMessage(W("UnAdvise: thread %d did not exit within 5 s (blocked in network I/O); it ends on its own."),
                       static_cast<int>(run->id));
        else
            LogMessage(W("UnAdvise: thread %d exited cleanly"), static_cast<int>(run->id));
    }
}

bool RunStillValid(const std::shared_ptr<WorkerRun> &run, CWinCredential *tile) {
    CWinProvider *provider = ProviderOf(run);
    if (run->Stopping() || !IsMainProvider(provider) || !provider->HasEvents()) return false;
    return tile == nullptr || provider->HoldsTile(tile);
}

void StartAutoUnlockThread() {
    std::lock_guard<std::recursive_mutex> lock(providerMutex);
    ComRef<CWinProvider> provider(AcquireMainProvider());
    if (!provider || !provider->HasTiles() || IsPushWorkerRunning(PushWorker::AutoUnlock)) return;
    StartPushWorker(PushWorker::AutoUnlock, provider.get());
}

// The switches pick their tile under providerMutex but call into it (and through it into LogonUI) outside
// the lock, so LogonUI's thread, which takes the lock to count tiles, never waits on them.
void ChangeStatusToOffline() {
    ComRef<CWinProvider> provider(AcquireMainProvider());
    if (!provider) return;
    ComRef<CWinCredential> tile(provider->PickTile(nullptr));
    if (!tile || tile->IsOffline()) return;
    LogMessage(W("ChangeStatusToOffline: transitioning, prior _bAutoLogin=%d"), tile->IsAutoLoginSet() ? 1 : 0);
    tile->SetOffLineMode();
    tile->SetTileState();
    LogMessage(W("Offline mode activated."));
    NetworkState("Push offline");
}

void ChangeStatusToOnline() {
    ComRef<CWinProvider> provider(AcquireMainProvider());
    if (!provider) return;
    ComRef<CWinCredential> tile(provider->PickTile(nullptr));
    if (!tile) return;
    LogMessage(W("ChangeStatusToOnline: transitioning, prior _bAutoLogin=%d, _bOfflineMode=%d"), tile->IsAutoLoginSet() ? 1 : 0,
               tile->IsOffline() ? 1 : 0);
    BOOL inFlight = IsPushWorkerRunning(PushWorker::Push) ? TRUE : FALSE;
    tile->ShowOnlineLayout(inFlight);
    tile->SetTileState();
    // Traced once the face is up, as the offline switch does: a click before it would be overwritten.
    LogMessage(W("Online mode activated."));
    StartAutoUnlockThread();
}

DWORD ProcessNetworkState(const std::shared_ptr<WorkerRun> &run) {
    if (!IsMainProvider(ProviderOf(run))) return 1;
    if (!BeginTileWorkerRun(run, W("ProcessNetworkState: previous instance still running, not starting a new one this cycle.")))
        return 1;
    LogMessage(W("Starting Network Check Thread %d"), static_cast<int>(GetCurrentThreadId()));
    bool state = IsNetworkConnected(true);
    LogMessage(W("ProcessNetworkState: Initial state = %d"), state ? 1 : 0);
    if (run->Stopping() || !IsMainProvider(ProviderOf(run))) return 1;
    if (state) ChangeStatusToOnline();
    else ChangeStatusToOffline();
    while (!run->WaitStop(kNetworkPassMs)) {
        if (!IsMainProvider(ProviderOf(run))) break;
        bool now = IsNetworkConnected(true);
        if (run->Stopping() || !IsMainProvider(ProviderOf(run))) break;
        if (now != state) {
            LogMessage(W("ProcessNetworkState: State changed from %d to %d"), state ? 1 : 0, now ? 1 : 0);
            if (now) ChangeStatusToOnline();
            else ChangeStatusToOffline();
        }
        state = now;
    }
    LogMessage(W("End ProcessNetworkState"));
    return 1;
}
