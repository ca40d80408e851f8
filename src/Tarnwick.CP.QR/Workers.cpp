// Worker threads of the tile, the online and offline switches, the end of sign-in work and the cleanup timer.
#include "Workers.h"

#include <netlistmgr.h>
#include <winuser.h>

#include <condition_variable>
#include <mutex>

#include "Provider.h"
#include "Signin.h"
#include "com_server.h"
#include "network_probe.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

constexpr DWORD kGracePeriodMs = 500;
constexpr DWORD kNetworkPassMs = 3000;
constexpr UINT kCleanupDelayMs = 3000;

struct Slot {
    std::mutex startLock;  // one start at a time per kind
    std::mutex lock;       // current
    std::shared_ptr<WorkerRun> current;
};

Slot g_slots[4];

Slot &SlotOf(WorkerKind kind) { return g_slots[static_cast<int>(kind)]; }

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

// Threads of this module still running: teardown waits for them.
std::mutex g_activeLock;
std::condition_variable g_activeChanged;
int g_activeThreads = 0;

void ThreadEntered() {
    std::lock_guard<std::mutex> lock(g_activeLock);
    ++g_activeThreads;
}

void ThreadLeft() {
    {
        std::lock_guard<std::mutex> lock(g_activeLock);
        --g_activeThreads;
    }
    g_activeChanged.notify_all();
}

struct ThreadStart {
    std::shared_ptr<WorkerRun> run;
    WorkerProc proc;
    std::shared_ptr<WorkerRun> predecessor;
};

thread_local std::shared_ptr<WorkerRun> t_predecessor;

DWORD WINAPI WorkerMain(LPVOID parameter) {
    ThreadStart *start = static_cast<ThreadStart *>(parameter);
    std::shared_ptr<WorkerRun> run = std::move(start->run);
    WorkerProc proc = start->proc;
    t_predecessor = std::move(start->predecessor);
    delete start;
    DWORD code = 1;
    try {
        code = proc(run);
    } catch (...) {
    }
    t_predecessor.reset();
    run.reset();
    ReleaseDllReference();
    ThreadLeft();
    return code;
}

std::atomic<UINT_PTR> g_cleanupTimer{0};
std::atomic<LONG> g_onlineSwitchRunning{0};

DWORD WINAPI OnlineSwitchMain(LPVOID parameter) {
    CWinProvider *provider = static_cast<CWinProvider *>(parameter);
    try {
        ChangeStatusToOnline();
    } catch (...) {
    }
    g_onlineSwitchRunning = 0;
    provider->Release();
    ReleaseDllReference();
    ThreadLeft();
    return 0;
}

}  // namespace

WorkerRun::WorkerRun(WorkerKind k, CWinProvider *p) : kind(k), provider(p) {
    if (provider) provider->AddRef();
    stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WorkerRun::~WorkerRun() {
    if (stop) CloseHandle(stop);
    if (thread) CloseHandle(thread);
    if (provider) provider->Release();
}

bool WorkerRun::WaitStop(DWORD ms) const { return stop == nullptr || WaitForSingleObject(stop, ms) != WAIT_TIMEOUT; }

bool StartWorker(WorkerKind kind, CWinProvider *provider, WorkerProc proc) {
    Slot &slot = SlotOf(kind);
    std::lock_guard<std::mutex> startLock(slot.startLock);
    auto run = std::make_shared<WorkerRun>(kind, provider);
    if (run->stop == nullptr) return false;
    ThreadStart *start = new ThreadStart{run, proc, nullptr};
    {
        std::lock_guard<std::mutex> lock(slot.lock);
        start->predecessor = slot.current;
    }
    ThreadEntered();
    AddDllReference();
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WorkerMain, start, CREATE_SUSPENDED, &id);
    if (thread == nullptr) {
        delete start;
        ReleaseDllReference();
        ThreadLeft();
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

bool BeginWorkerRun(const std::shared_ptr<WorkerRun> &run) {
    std::shared_ptr<WorkerRun> predecessor = std::move(t_predecessor);
    if (predecessor && predecessor != run && !SignalThreadToStop(predecessor)) {
        LogMessage(PreviousInstanceText(run->kind));
        return false;
    }
    return true;
}

bool IsWorkerRunning(WorkerKind kind) {
    Slot &slot = SlotOf(kind);
    std::lock_guard<std::mutex> lock(slot.lock);
    return slot.current && slot.current->thread && WaitForSingleObject(slot.current->thread, 0) == WAIT_TIMEOUT;
}

DWORD WorkerThreadId(WorkerKind kind) {
    Slot &slot = SlotOf(kind);
    std::lock_guard<std::mutex> lock(slot.lock);
    return slot.current ? slot.current->id : 0;
}

bool StopWorker(WorkerKind kind) {
    Slot &slot = SlotOf(kind);
    std::shared_ptr<WorkerRun> run;
    {
        std::lock_guard<std::mutex> lock(slot.lock);
        run = std::move(slot.current);
    }
    if (kind == WorkerKind::Network) {
        // The network thread gets a longer bound: it may be inside a probe of the server.
        if (!run || run->thread == nullptr) return true;
        SetEvent(run->stop);
        if (run->id == GetCurrentThreadId()) return false;
        return WaitForSingleObject(run->thread, 5000) != WAIT_TIMEOUT;
    }
    return SignalThreadToStop(run);
}

bool IsThreadRunning(DWORD threadId) {
    if (threadId == 0) return false;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
    if (thread == nullptr) return false;
    DWORD code = 0;
    bool running = GetExitCodeThread(thread, &code) && code == STILL_ACTIVE;
    CloseHandle(thread);
    return running;
}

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

DWORD ProcessNetworkState(const std::shared_ptr<WorkerRun> &run) {
    if (!HasMainProvider()) return 1;
    if (!BeginWorkerRun(run)) return 1;
    LogMessage(W("Starting Network Check Thread %d"), static_cast<int>(GetCurrentThreadId()));
    // A switch that the password prompt put off is made again on each pass until the prompt has ended.
    bool owed = false;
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
            if (run->Stopping()) break;
            if (now != reachable) {
                LogMessage(W("ProcessNetworkState: State changed from %d to %d"), reachable ? 1 : 0, now ? 1 : 0);
                switchTo(now);
            } else if (owed) {
                switchTo(now);
            } else if (now && nowRecoveries != recoveries && run->provider->offlineMode == 1) {
                LogMessage(W("ProcessNetworkState: network recovered while the tile was offline; switching back online."));
                switchTo(true);
            }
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
        if (provider->offlineMode != 0 || credential->IsPushSentShown()) return;
        credential->ShowOnlineLayout();
        credential->SetTileState(1);
    });
}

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
    provider->offlineMode = 0;
    LogMessage(W("Online mode activated. bTileSelected=%s"), bTileSelected ? W("true") : W("false"));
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
    KillCleanupTimer();
    UINT_PTR id = SetTimer(nullptr, 0, kCleanupDelayMs, PasswordlessCleanupTimerProc);
    g_cleanupTimer = id;
    LogMessage(W("Scheduled passwordless session cleanup in %u ms."), kCleanupDelayMs);
}

void KillCleanupTimer() {
    UINT_PTR id = g_cleanupTimer.exchange(0);
    if (id) KillTimer(nullptr, id);
}

void CALLBACK PasswordlessCleanupTimerProc(HWND, UINT, UINT_PTR timerId, DWORD) {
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
    ChangeStatusToOffline();
}

void NetworkState(const char *tag) {
    DWORD saved = GetLastError();
    try {
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        INetworkListManager *manager = nullptr;
        NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
        HRESULT hr = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                      reinterpret_cast<void **>(&manager));
        if (SUCCEEDED(hr)) hr = manager->GetConnectivity(&connectivity);
        ULONGLONG uptime = GetTickCount64() / 1000;
        if (FAILED(hr)) {
            LogMessage(W("NetworkState: %S: Network List Manager unavailable (hr=0x%08X) uptime_s=%llu"), tag,
                       static_cast<unsigned>(hr), uptime);
        } else {
            static const struct {
                DWORD flag;
                const char *name;
            } names[] = {{0x1, "IPV4_NOTRAFFIC"}, {0x10, "IPV4_SUBNET"},    {0x20, "IPV4_LOCALNETWORK"},
                         {0x40, "IPV4_INTERNET"}, {0x2, "IPV6_NOTRAFFIC"},  {0x100, "IPV6_SUBNET"},
                         {0x200, "IPV6_LOCALNETWORK"}, {0x400, "IPV6_INTERNET"}};
            DWORD value = static_cast<DWORD>(connectivity);
            std::string text;
            for (const auto &n : names) {
                if (!(value & n.flag)) continue;
                if (!text.empty()) text += '|';
                text += n.name;
            }
            if (value == 0) text = "DISCONNECTED";
            else if (text.empty()) text = "NONE";
            bool namLoaded = GetModuleHandleW(W("acnampwdcredprovider.dll")) != nullptr;
            LogMessage(W("NetworkState: %S: connectivity=%S (0x%X) uptime_s=%llu nam_module=%S"), tag, text.c_str(),
                       value, uptime, namLoaded ? "loaded" : "not loaded");
        }
        if (manager) manager->Release();
        if (SUCCEEDED(init)) CoUninitialize();
    } catch (...) {
    }
    SetLastError(saved);
}

void StartOnlineSwitch() {
    if (g_onlineSwitchRunning.exchange(1) != 0) return;
    CWinProvider *provider = AcquireMainProvider();
    if (provider == nullptr) {
        g_onlineSwitchRunning = 0;
        return;
    }
    ThreadEntered();
    AddDllReference();
    HANDLE thread = CreateThread(nullptr, 0, OnlineSwitchMain, provider, 0, nullptr);
    if (thread == nullptr) {
        provider->Release();
        ReleaseDllReference();
        ThreadLeft();
        g_onlineSwitchRunning = 0;
        return;
    }
    CloseHandle(thread);
}

bool WaitForWorkersIdle(DWORD ms) {
    std::unique_lock<std::mutex> lock(g_activeLock);
    return g_activeChanged.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_activeThreads == 0; });
}
