// The tile's worker threads (network state, QR polling, auto-unlock, send-push), the online and offline
// switches, the stopping of all sign-in work and the cleanup timer that follows a deselection.
#pragma once

#include <windows.h>

#include "tile_threads.h"

#include <atomic>
#include <memory>
#include <string>

class CWinProvider;
class CWinCredential;

enum class WorkerKind { Network = 0, QrPoll = 1, AutoUnlock = 2, Push = 3 };


// The provider a run works for.
CWinProvider *ProviderOf(const std::shared_ptr<WorkerRun> &run);

// Starts a thread of that kind for the provider; false when it could not be created.
bool StartWorker(WorkerKind kind, CWinProvider *provider, WorkerProc proc);
// Start of every worker: stops a running predecessor of its kind (500 ms grace); false, with the kind's
// "previous instance" line logged, when the predecessor is still running. Otherwise the run is registered.
bool BeginWorkerRun(const std::shared_ptr<WorkerRun> &run);
// Whether a thread of that kind runs now.
bool IsWorkerRunning(WorkerKind kind);
// The id of the registered thread of that kind, 0 when none.
DWORD WorkerThreadId(WorkerKind kind);
// Asks the registered thread of that kind to stop and waits 500 ms; true when none runs afterwards.
bool StopWorker(WorkerKind kind);

// The mode switches; false when the password prompt is shown and the switch has to wait until it ends.
// devicePin: the user chose the Device PIN / recovery code entry (its layout has a way back).
bool ChangeStatusToOffline(bool devicePin = false);
bool ChangeStatusToOnline();
// The online layout after a switch or a new session, brought by one of the provider's threads. What the
// user chose meanwhile stays: a pending push's layout, the offline entry; so does the password prompt, for
// which alone it returns false.
bool ShowOnlineLayoutFromThread(CWinProvider *provider, CWinCredential *credential);
// Whether the provider's credential shows the local account's password prompt.
bool IsPasswordPromptShown(CWinProvider *provider);
void ResumeBackgroundThreads();
void CancelPendingPush();
void StopPasswordlessBackgroundWork();
void SchedulePasswordlessCleanup();
void KillCleanupTimer();
void CALLBACK PasswordlessCleanupTimerProc(HWND hwnd, UINT message, UINT_PTR timerId, DWORD time);
void OnNetworkConnected(const std::string &networkName);
void OnNetworkDisconnected();
// Runs ChangeStatusToOnline on a thread of its own, so LogonUI's thread never waits for the server.
void StartOnlineSwitch();

DWORD ProcessNetworkState(const std::shared_ptr<WorkerRun> &run);
DWORD ProcessPoolServiceThread(const std::shared_ptr<WorkerRun> &run);
DWORD ProcessPoolAutoUnlockThread(const std::shared_ptr<WorkerRun> &run);
DWORD SendPushThread(const std::shared_ptr<WorkerRun> &run);
