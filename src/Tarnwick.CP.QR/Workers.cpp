// Worker threads of the tile, the online and offline switches, the end of sign-in work and the cleanup timer.
#include "Workers.h"

#include <netlistmgr.h>
#include <winuser.h>

#include <mutex>

#include "Provider.h"
#include "Signin.h"
#include "com_server.h"
#include "network_probe.h"
#include "settings_store.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Pause between network checks. kCleanupDelayMs is the grace period after deselection before the
// session is abandoned.
constexpr DWORD kNetworkPassMs = 3000;
constexpr UINT kCleanupDelayMs = 3000;

// This line is logged when a start is refused because the previous run of that kind is still
// active. An unknown kind gets an empty text.
const WCHAR *PreviousInstanceText(WorkerKind kind) {
    switch (kind) {
    case WorkerKind::Network: return W("ProcessNetworkState: previous instance still running, not starting a new one this cycle.");
    case WorkerKind::QrPoll: return W("ProcessPoolServiceThread: previous instance still running, not starting a new one this cycle.");
    case WorkerKind::AutoUnlock:
        return W("ProcessPoolAutoUnlockThread: previous instance still running, not starting a new one this cycle.");
    case WorkerKind::Push: return W("[SEND-PUSH] Previous instance still running, not starting a new one this cycle.");
    }
    return W("");
}

// Holds the pending cleanup timer's id, or 0 when there is none. g_onlineSwitchRunning is 1 while
// an online switch thread exists.
std::atomic<UINT_PTR> g_cleanupTimer{0};
std::atomic<LONG> g_onlineSwitchRunning{0};

// The flag is cleared and all three acquisitions of StartOnlineSwitch are released even when the
// switch throws, because the exception is swallowed.
DWORD WINAPI OnlineSwitchMain(LPVOID parameter) {
    CWinProvider *provider = static_cast<CWinProvider *>(parameter);
    try {
        ChangeStatusToOnline();
    } catch (...) {
    }
    g_onlineSwitchRunning = 0;
    provider->Release();
    ReleaseDllReference();
    TrackedThreadLeft();
    return 0;
}

}  // namespace

CWinProvider *ProviderOf(const std::shared_ptr<WorkerRun> &run) { return run->Owner<CWinProvider>(); }

bool StartWorker(WorkerKind kind, CWinProvider *provider, WorkerProc proc) {
    return StartTileWorker(static_cast<int>(kind), provider, proc);
}

bool BeginWorkerRun(const std::shared_ptr<WorkerRun> &run) {
    return BeginTileWorkerRun(run, PreviousInstanceText(static_cast<WorkerKind>(run->kind)));
}

bool IsWorkerRunning(WorkerKind kind) { return IsTileWorkerRunning(static_cast<int>(kind)); }

DWORD WorkerThreadId(WorkerKind kind) { return TileWorkerThreadId(static_cast<int>(kind)); }

// The network thread may be stopped while inside a probe, so it gets a 5000 ms bound instead of
// the default.
bool StopWorker(WorkerKind kind) {
    // The network thread gets a longer bound: it may be inside a probe of the server.
    if (kind == WorkerKind::Network) return StopTileWorkerWithin(static_cast<int>(kind), 5000);
    return StopTileWorker(static_cast<int>(kind));
}

// Switches once to the state found at start. After that, every 3000 ms it switches on a change of
// reachability, retries a switch the prompt put off, or returns online when the recovery count
// moved while the tile is offline. For example, reachable stays true, offlineMode is 1, and the
// count goes from 4 to 5, which switches online.
DWORD ProcessNetworkState(const std::shared_ptr<WorkerRun> &run) {
    if (!HasMainProvider()) return 1;
    if (!BeginWorkerRun(run)) return 1;
    LogMessage(W("Starting Network Check Thread %d"), static_cast<int>(GetCurrentThreadId()));
    // A switch that the password prompt put off is made again on each pass until the prompt has ended.
    bool owed = false;
    // A deferral is logged only the first time; owed keeps the retry alive on later passes.
    auto switchTo = [&owed](bool online) {
        bool done = online ? ChangeStatusToOnline() : ChangeStatusToOffline();
        if (!done && !owed)
            LogMessage(W("ProcessNetworkState: the Windows password prompt is shown; switching %s waits until it ends."),
                       online ? W("online") : W("offline"));
        owed = !done;
    };
    LONG recoveries = GetNetworkRecoveryCount();
    bool reachable = IsNetworkConnected(true);
    LogMessage(W("ProcessNetworkState: Initial state = %d"), reachable ? 1 : 0);
    switchTo(reachable);
    while (!run->WaitStop(kNetworkPassMs)) {
        try {
            if (!HasMainProvider()) {
                LogMessage(W("ProcessNetworkState: pMainProvider is NULL \u2014 provider was released, exiting thread %d"),
                           static_cast<int>(GetCurrentThreadId()));
                return 1;
            }
            bool now = IsNetworkConnected(true);
            LONG nowRecoveries = GetNetworkRecoveryCount();
            // The probe can take time, so the stop request is checked after it and before any
            // switch.
            if (run->Stopping()) break;
            if (now != reachable) {
                LogMessage(W("ProcessNetworkState: State changed from %d to %d"), reachable ? 1 : 0, now ? 1 : 0);
                switchTo(now);
            } else if (owed) {
                switchTo(now);
            } else if (now && nowRecoveries != recoveries && ProviderOf(run)->offlineMode == 1) {
                LogMessage(W("ProcessNetworkState: network recovered while the tile was offline; switching back online."));
                switchTo(true);
            }
            // The last state and count are updated even when the switch was put off; owed carries
            // the retry.
            reachable = now;
            recoveries = nowRecoveries;
        } catch (...) {
            LogMessage(W("ProcessNetworkState: exception in network check"));
        }
    }
    LogMessage(W("End ProcessNetworkState"));
    return 1;
}

bool IsPasswordPromptShown(CWinProvider *provider) {
    if (provider == nullptr) return false;
    ComRef<CWinCredential> credential(provider->Credential());
    return credential && credential->IsPasswordPromptShown();
}

bool ShowOnlineLayoutFromThread(CWinProvider *provider, CWinCredential *credential) {
    return credential->ChangeUnlessPrompting([&] {
        // When the tile is offline or shows the sent push, the lambda does nothing. This still
        // counts as done, so the function returns false only when the prompt blocked the change.
        if (provider->offlineMode != 0 || credential->IsPushSentShown()) return;
        credential->ShowOnlineLayout();
        credential->SetTileState(1);
    });
}

// Returns true when there is nothing to do: no provider, no credential, or already offline.
// Returns false when the password prompt is shown. The mode is set under SessionMutex before the
// layout, so another switch already sees offline. If the layout was refused, the mode is set back
// to online.
bool ChangeStatusToOffline(bool devicePin) {
    ComRef<CWinProvider> provider(AcquireMainProvider());
    if (!provider) return true;
    ComRef<CWinCredential> credential(provider->Credential());
    if (!credential) return true;
    if (credential->IsPasswordPromptShown()) return false;
    {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        if (provider->offlineMode == 1) return true;
        provider->offlineMode = 1;
    }
    // The layout talks to LogonUI, so it runs outside SessionMutex.
    bool shown = credential->ChangeUnlessPrompting([&] {
        if (devicePin)
            credential->ShowDevicePinLayout();
        else
            credential->ShowOfflineLayout();
        credential->SetTileState(1);
    });
    if (!shown) {
        // The prompt came up meanwhile: the tile stays online until the switch is made again.
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        provider->offlineMode = 0;
        return false;
    }
    LogMessage(W("Offline mode activated."));
    NetworkState("QR offline");
    return true;
}

bool ChangeStatusToOnline() {
    ComRef<CWinProvider> provider(AcquireMainProvider());
    if (!provider) return true;
    ComRef<CWinCredential> credential(provider->Credential());
    if (!credential) return true;
    if (credential->IsPasswordPromptShown()) return false;
    // Without an active session, InitializeSignin asks for a new one. A failed request switches
    // offline and leaves the old or empty id, which the age check below catches.
    provider->offlineMode = 0;
    LogMessage(W("Online mode activated. bTileSelected=%s"), bTileSelected ? W("true") : W("false"));
    // A session still inside its lifetime is redrawn from its id without a server request.
    if (IsPasswordlessSessionActive() && BuildQrUrl(provider.get())) {
        if (!ShowOnlineLayoutFromThread(provider.get(), credential.get())) return false;
        LogMessage(W("QR Code restored from active session."));
        if (bTileSelected) ResumeBackgroundThreads();
        return true;
    }
    LogMessage(W("Now you can generate QR Code..."));
    InitializeSignin(provider.get());
    LogMessage(W("Start QR Code Generation"));
    std::string baseUrl = GetSettingValue("BaseURL");
    std::string id;
    LONGLONG started = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        id = provider->signinId;
        started = SigninStartTime;
    }
    if (baseUrl.empty()) {
        LogMessage(W("Base URL is not configured."));
        // The result is UpdateQrImage's, so it is false only when the prompt kept the image from
        // the tile.
        return UpdateQrImage(provider.get(), "message::Not Configured");
    }
    // A session the server did not just accept (the request failed and switched to offline) is not shown.
    LONGLONG age = CurrentUnixTime() - started;
    if (id.empty() || age < 0 || age >= SigninLifetimeSeconds) {
        LogMessage(W("SignIn Id is Empty"));
        return UpdateQrImage(provider.get(), "message::Offline");
    }
    LogMessage(W("QR Code is generated."));
    std::string payload = BuildQrPayload(id);
    LogMessage(W("QR Code URL is ready: %S"), payload.c_str());
    // The mode is not set again here: an offline entry the user chose since the start of the switch stays.
    if (!UpdateQrImage(provider.get(), payload) || !ShowOnlineLayoutFromThread(provider.get(), credential.get()))
        return false;
    LogMessage(W("QR Code is generation completed."));
    // As in ResumeBackgroundThreads, each running check and its start happen under SessionMutex.
    if (bTileSelected) {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        if (!IsWorkerRunning(WorkerKind::QrPoll)) StartWorker(WorkerKind::QrPoll, provider.get(), ProcessPoolServiceThread);
        if (!IsWorkerRunning(WorkerKind::AutoUnlock))
            StartWorker(WorkerKind::AutoUnlock, provider.get(), ProcessPoolAutoUnlockThread);
    } else {
        LogMessage(W("Skipping polling threads because passwordless tile is not selected."));
    }
    return true;
}

void ResumeBackgroundThreads() {
    ComRef<CWinProvider> provider(AcquireMainProvider());
    // Threads are resumed only for a selected, online tile whose session is still active.
    if (!provider || !bTileSelected || provider->offlineMode != 0 || !IsPasswordlessSessionActive()) return;
    std::lock_guard<std::recursive_mutex> lock(SessionMutex);
    if (!IsWorkerRunning(WorkerKind::QrPoll)) {
        LogMessage(W("Resuming QR polling thread for session %S"), provider->signinId.c_str());
        StartWorker(WorkerKind::QrPoll, provider.get(), ProcessPoolServiceThread);
    }
    if (!IsWorkerRunning(WorkerKind::AutoUnlock)) {
        LogMessage(W("Resuming auto-unlock polling thread."));
        StartWorker(WorkerKind::AutoUnlock, provider.get(), ProcessPoolAutoUnlockThread);
    }
}

void CancelPendingPush() {
    if (!HasMainProvider()) return;
    StopWorker(WorkerKind::Push);
}

void StopPasswordlessBackgroundWork() {
    ComRef<CWinProvider> provider(AcquireMainProvider());
    if (!provider) return;
    // Clearing id and nonce makes IsPasswordlessSessionActive false, so the next online switch
    // asks for a new session. The stored QR text is emptied without touching the tile.
    KillCleanupTimer();
    {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        if (!provider->signinId.empty()) {
            LogMessage(W("StopPasswordlessBackgroundWork: abandoning signin id %S"), provider->signinId.c_str());
            provider->signinId.clear();
            provider->nonce.clear();
        }
    }
    // The bounded waits run outside SessionMutex, which the threads being stopped may need.
    StopWorker(WorkerKind::QrPoll);
    StopWorker(WorkerKind::AutoUnlock);
    StopWorker(WorkerKind::Push);
    ComRef<CWinCredential> credential(provider->Credential());
    if (credential) credential->SetQrImageText(std::string(), false);
}

void SchedulePasswordlessCleanup() {
    // Any earlier timer is killed first, so at most one cleanup is pending. With a null window,
    // the timer runs on the message queue of the thread that set it. If SetTimer fails, 0 is
    // stored and there is nothing to kill later.
    KillCleanupTimer();
    UINT_PTR id = SetTimer(nullptr, 0, kCleanupDelayMs, PasswordlessCleanupTimerProc);
    g_cleanupTimer = id;
    LogMessage(W("Scheduled passwordless session cleanup in %u ms."), kCleanupDelayMs);
}

void KillCleanupTimer() {
    // exchange(0) hands the id to one caller only, so a given timer is killed once from here.
    UINT_PTR id = g_cleanupTimer.exchange(0);
    if (id) KillTimer(nullptr, id);
}

void CALLBACK PasswordlessCleanupTimerProc(HWND, UINT, UINT_PTR timerId, DWORD) {
    // The timer kills itself on its first tick. The global is cleared only while it still holds
    // this id, so a newer timer scheduled meanwhile is kept. A tile selected again within the
    // delay keeps its session.
    KillTimer(nullptr, timerId);
    UINT_PTR expected = timerId;
    g_cleanupTimer.compare_exchange_strong(expected, 0);
    if (bTileSelected) return;
    LogMessage(W("Passwordless session grace period expired; abandoning sign-in session."));
    StopPasswordlessBackgroundWork();
}

void OnNetworkConnected(const std::string &networkName) {
    bool reachable = IsNetworkConnected(true);
    LogMessage(W("Device is connected to the network %S. Network State: %d"), networkName.c_str(), reachable ? 1 : 0);
    if (reachable)
        ChangeStatusToOnline();
    else
        ChangeStatusToOffline();
}

void OnNetworkDisconnected() {
    bool reachable = IsNetworkConnected(true);
    LogMessage(W("Device is disconnected from the network. Network State: %d"), reachable ? 1 : 0);
    // A disconnect always switches offline; the probe result is only logged.
    ChangeStatusToOffline();
}

void StartOnlineSwitch() {
    // exchange lets only one online switch run at a time. The provider reference from
    // AcquireMainProvider goes to the thread, which releases it. If CreateThread fails, every
    // acquisition is undone here. The handle is closed at once, so the thread is never waited for.
    if (g_onlineSwitchRunning.exchange(1) != 0) return;
    CWinProvider *provider = AcquireMainProvider();
    if (provider == nullptr) {
        g_onlineSwitchRunning = 0;
        return;
    }
    TrackedThreadEntered();
    AddDllReference();
    HANDLE thread = CreateThread(nullptr, 0, OnlineSwitchMain, provider, 0, nullptr);
    if (thread == nullptr) {
        provider->Release();
        ReleaseDllReference();
        TrackedThreadLeft();
        g_onlineSwitchRunning = 0;
        return;
    }
    CloseHandle(thread);
}
