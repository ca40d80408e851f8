// Objects a thread can wait on with WaitForSingleObject / WaitForMultipleObjects.
//
// The engine: a waiting thread looks at its objects under the wait lock and, when none will do, lists itself
// under the identity() of each of them and sleeps on its own condition variable. A notification wakes only the
// threads listed under that identity, which look again. Handles that share a kernel object share its identity,
// so a change through one handle wakes the waiters of all of them.
//
// How a new waitable type (a process, a pipe, a waitable timer, ...) plugs in:
//  1. Derive from pal::Waitable and implement is_signaled() and try_acquire(); override undo_acquire() when
//     acquiring changes the object (auto-reset, counts, ownership). The wait engine calls these three with the
//     wait lock held: keep them short, never block in them and never notify from them.
//  2. When the object may have become signalled, change its state and then call notify_waiters(*this) (without
//     the wait lock), or change it while holding wait_lock() and call notify_waiters_locked(*this). Code that
//     holds the kernel object rather than a handle object notifies its identity with notify_identity(). Waiters
//     look again at once; a change made before the notification is never missed, because a waiter looks at
//     its objects and lists itself in one step under the lock.
//  3. State that changes where this process cannot notify (shared memory written by another process, a
//     process that is not our child) is found by polling: needs_polling() returns true and every wait that
//     includes the object looks again with a small backoff, at most 2 ms apart. Changes made in this process
//     still notify, and wake such waits at once.
//  4. Optionally, wait_alone() blocks on the object's own primitive when it is the only object of a wait
//     (a robust mutex blocks in the kernel instead of polling).
//  5. Hand out handles with pal::handle_insert(new YourType(...)); WaitFor* find the object with
//     handle_get<Waitable>, so nothing else needs registering.
// Other facilities can wait on a mix of their own objects with pal::wait_objects().
#pragma once

#include <mutex>

#include "internal/object.h"

namespace pal {

class Waitable : public Object {
public:
    // Whether try_acquire() would succeed now (wait-all first checks every object with this).
    virtual bool is_signaled() = 0;
    // Takes the object for the calling thread if it is signalled: consumes an auto-reset event or a semaphore
    // count, takes mutex ownership. Returns WAIT_OBJECT_0, WAIT_ABANDONED, or WAIT_TIMEOUT if not signalled.
    virtual DWORD try_acquire() = 0;
    // Gives back what the last successful try_acquire() of this thread took (a wait-all that could not take
    // every object).
    virtual void undo_acquire() {}
    // True when the state can change without a notification from this process.
    virtual bool needs_polling() const { return false; }
    // Waits for this object alone for at most timeout_ms (INFINITE: no limit) and stores the wait result; false
    // when the object has no wait of its own (then the common engine waits).
    virtual bool wait_alone(DWORD timeout_ms, DWORD *result) { return false; }
    // The kernel object behind this handle object: handles of one named object (one thread, one process) share
    // it; waiters are listed under it, and a wait-all must not name an object twice.
    virtual const void *identity() const { return this; }
};

// The lock under which waits check objects.
std::unique_lock<std::mutex> wait_lock();
// Wakes the threads waiting on obj (through any handle of its kernel object) to look again. Call without holding
// wait_lock().
void notify_waiters(const Waitable &obj);
// The same while holding wait_lock().
void notify_waiters_locked(const Waitable &obj);
// Wakes the threads waiting on objects whose identity() is `identity`. Call without holding wait_lock().
void notify_identity(const void *identity);

// Waits for any (all = false) or all of objs[0..count) for at most timeout_ms of real time (INFINITE: no
// limit). Returns WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i or WAIT_TIMEOUT. count is 1..MAXIMUM_WAIT_OBJECTS.
DWORD wait_objects(Waitable *const *objs, DWORD count, bool all, DWORD timeout_ms);

// The waitable behind a handle, accepting the pseudo handles GetCurrentThread() and GetCurrentProcess();
// null with ERROR_INVALID_HANDLE otherwise.
Ref<Waitable> waitable_from_handle(HANDLE h);

}  // namespace pal
