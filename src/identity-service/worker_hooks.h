// The worker's calls into the service's update and audit stages: the start-up fetches, the audit drain on every
// tenth pass and the follow-ups of the headers a lock-status answer announces. Each is a replaceable function
// with a default.
#pragma once

#include <windows.h>

#include <functional>
#include <random>
#include <string>

#include "audit_drain.h"
#include "branding.h"
#include "language_package.h"
#include "server_calls.h"
#include "wide_string.h"

// What the follow-ups keep for the whole run of the worker.
struct AnnouncedUpdateState {
    std::string appliedLanguage;        // the version whose package was last fetched
    std::string pendingLanguage;        // a version waiting for its scheduled refresh
    ULONGLONG lastLanguageRefresh = 0;  // GetTickCount64 of the start-up fetch when it succeeded, else 0
    ULONGLONG nextLanguageRefresh = 0;
    std::mt19937_64 random;             // seeded from the system's random device when the worker starts
    std::string appliedBranding;        // also after a permanent failure
    std::string failedBranding;         // the version whose refresh asked to be retried
    ULONGLONG nextBrandingRetry = 0;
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
    std::function<void(const ServerAnswer &, const std::string &traceId, const PolledUser &)> runRemoteTrace;
    // False when the follow-ups end the processing of this answer (its body is then not examined).
    std::function<bool(AnnouncedUpdateState &, const ServerAnswer &, const PolledUser &)> followAnnouncedUpdates;
};

// The worker's hooks, with the defaults below until something replaces them.
WorkerHooks &GetWorkerHooks();
// Puts the defaults back.
void ResetWorkerHooks();

// The follow-ups of the announcing headers of one answer; false when the answer's processing ends here.
bool FollowAnnouncedUpdates(AnnouncedUpdateState &state, const ServerAnswer &answer, const PolledUser &user);
// One remote trace: the trace logs of the requested window uploaded, once per trace id.
void RunRemoteTrace(const ServerAnswer &answer, const std::string &traceId, const PolledUser &user);
