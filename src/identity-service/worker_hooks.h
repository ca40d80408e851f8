// The worker's calls into the service's update and audit stages: the start-up fetches, the audit drain on every
// tenth pass and the follow-ups of the headers a lock-status answer announces. Each is a replaceable function
// with a default; the defaults here do nothing yet.
#pragma once

#include <windows.h>

#include <functional>
#include <random>
#include <string>

#include "server_calls.h"
#include "wide_string.h"

// What the follow-ups keep for the whole run of the worker.
struct AnnouncedUpdateState {
    ULONGLONG lastLanguageRefresh = 0;  // GetTickCount64 of the start-up fetch when it succeeded, else 0
    std::mt19937_64 random;             // seeded from the system's random device when the worker starts
};

// The user whose lock-status answer is being followed up.
struct PolledUser {
    std::string sid;
    WString userName;
    WString domain;
    std::string userDeviceId;
    std::string serverSessionId;
    DWORD windowsSessionId = 0;
};

struct WorkerHooks {
    std::function<bool()> fetchLanguagePackage;              // true when the package was fetched
    std::function<int()> fetchBrandingWatermark;             // 0 done, 1 permanent problem, 2 retry later
    std::function<void()> removeLegacyOfflineAuditFiles;
    std::function<void()> drainAuditQueue;
    // False when the follow-ups end the processing of this answer (its body is then not examined).
    std::function<bool(AnnouncedUpdateState &, const ServerAnswer &, const PolledUser &)> followAnnouncedUpdates;
};

// The worker's hooks, with the defaults below until something replaces them.
WorkerHooks &GetWorkerHooks();
// Puts the defaults back.
void ResetWorkerHooks();

bool FetchLanguagePackage();
int FetchBrandingWatermark();
void RemoveLegacyOfflineAuditFiles();
void DrainAuditQueue();
bool FollowAnnouncedUpdates(AnnouncedUpdateState &state, const ServerAnswer &answer, const PolledUser &user);
