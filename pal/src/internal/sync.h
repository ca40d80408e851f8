// Thread identity and thread objects, shared by the sync sources (and usable by other facilities).
#pragma once

#include <cstdint>

#include "internal/waitable.h"

namespace pal {

// Names the calling thread for the life of the process; never reused (Linux tids are).
uint64_t thread_serial();
// A random value fixed for the life of this process image, so that (pid, nonce) names a process even after
// its pid is reused.
uint64_t process_nonce();
// The calling thread's Linux tid (GetCurrentThreadId).
DWORD current_tid();

// Runs when a thread ends: unnamed mutexes it still owns become abandoned for their next waiter (named ones
// are marked by the kernel once the thread is gone).
void abandon_owned_by_thread();
// Makes sure abandon_owned_by_thread() runs when the calling thread ends, however it was started.
void arm_thread_exit();

// The first thread of a child process (PROCESS_INFORMATION.hThread): ResumeThread, GetThreadId and
// GetExitCodeThread hand such handles to it.
class ChildThread : public Waitable {
public:
    virtual DWORD thread_id() const = 0;
    // The previous suspend count (0 when it ran already).
    virtual DWORD resume() = 0;
    // STILL_ACTIVE while the process runs.
    virtual DWORD exit_code() = 0;
};

// A new reference to a waitable thread object for the calling thread: what a real handle for
// GetCurrentThread() refers to (DuplicateHandle of the pseudo handle).
Object *current_thread_object();

}  // namespace pal
