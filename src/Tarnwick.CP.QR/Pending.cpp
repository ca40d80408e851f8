// Roads that are not built yet: the push from the tile and remote unlock.
#include "Credential.h"
#include "Provider.h"
#include "Workers.h"
#include "trace_log.h"

DWORD ProcessPoolAutoUnlockThread(const std::shared_ptr<WorkerRun> &run) {
    if (!BeginWorkerRun(run)) return 1;
    return 1;
}

DWORD SendPushThread(const std::shared_ptr<WorkerRun> &run) {
    if (!BeginWorkerRun(run)) return 1;
    return 1;
}

