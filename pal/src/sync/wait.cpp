// The wait engine. One process-wide lock orders every check of an object's state against the notifications of
// its changes; each waiting thread sleeps on a condition variable of its own, listed under the identity of every
// object it waits on, so that a notification wakes only the waiters of that object. Objects that other processes
// change are polled as well.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <unordered_map>

#include "internal/sync.h"
#include "internal/time.h"
#include "internal/waitable.h"
#include "pal/sync.h"

namespace pal {

namespace {

struct Waiter {
    std::condition_variable cv;
    bool woken = false;  // notified since it last looked at its objects
};

// A waiter's entry in the list of one identity.
struct Link {
    Waiter *waiter;
    const void *key;
    Link *prev;
    Link *next;
};

struct WaitCore {
    std::mutex mu;
    std::unordered_map<const void *, Link *> lists;  // identity -> first link; absent while nobody waits on it
};

WaitCore &core() {
    static auto *c = new WaitCore();  // never destroyed: threads may wait or notify during exit
    return *c;
}

void enlist(Link *l) {
    Link *&head = core().lists[l->key];
    l->prev = nullptr;
    l->next = head;
    if (head) head->prev = l;
    head = l;
}

void delist(Link *l) {
    if (l->next) l->next->prev = l->prev;
    if (l->prev) {
        l->prev->next = l->next;
    } else if (l->next) {
        core().lists[l->key] = l->next;
    } else {
        core().lists.erase(l->key);
    }
}

void notify_identity_locked(const void *identity) {
    auto it = core().lists.find(identity);
    if (it == core().lists.end()) return;
    for (Link *l = it->second; l; l = l->next) {
        l->waiter->woken = true;
        l->waiter->cv.notify_one();
    }
}

// The links of one wait, listed from the first time it sleeps until it returns (under the wait lock).
class Listing {
public:
    Listing(Waiter *w, Waitable *const *objs, DWORD n) : w_(w), objs_(objs), n_(n) {}
    ~Listing() {
        if (listed_)
            for (DWORD i = 0; i < n_; ++i) delist(&links_[i]);
    }
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;
    void ensure() {
        if (listed_) return;
        for (DWORD i = 0; i < n_; ++i) {
            links_[i].waiter = w_;
            links_[i].key = objs_[i]->identity();
            enlist(&links_[i]);
        }
        listed_ = true;
    }

private:
    Waiter *w_;
    Waitable *const *objs_;
    DWORD n_;
    bool listed_ = false;
    Link links_[MAXIMUM_WAIT_OBJECTS];
};

// GetCurrentProcess(): a process never sees itself end.
class CurrentProcess final : public Waitable {
public:
    const char *type_name() const override { return "Process"; }
    bool is_signaled() override { return false; }
    DWORD try_acquire() override { return WAIT_TIMEOUT; }
};

bool try_all(Waitable *const *objs, DWORD n, DWORD *result) {
    for (DWORD i = 0; i < n; ++i)
        if (!objs[i]->is_signaled()) return false;
    DWORD r = WAIT_OBJECT_0;
    for (DWORD i = 0; i < n; ++i) {
        DWORD got = objs[i]->try_acquire();
        if (got == WAIT_TIMEOUT) {  // another process took it meanwhile: give everything back
            while (i-- > 0) objs[i]->undo_acquire();
            return false;
        }
        if (got == WAIT_ABANDONED && r == WAIT_OBJECT_0) r = WAIT_ABANDONED_0 + i;
    }
    *result = r;
    return true;
}

DWORD wait_handles(DWORD n, const HANDLE *handles, bool all, DWORD timeout) {
    if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Ref<Waitable> refs[MAXIMUM_WAIT_OBJECTS];
    Waitable *objs[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < n; ++i) {
        refs[i] = waitable_from_handle(handles[i]);
        if (!refs[i]) return WAIT_FAILED;
        objs[i] = refs[i].get();
    }
    if (all) {
        for (DWORD i = 0; i < n; ++i)
            for (DWORD j = i + 1; j < n; ++j)
                if (objs[i]->identity() == objs[j]->identity()) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    return wait_objects(objs, n, all, timeout);
}

}  // namespace

std::unique_lock<std::mutex> wait_lock() { return std::unique_lock<std::mutex>(core().mu); }

void notify_identity(const void *identity) {
    auto lk = wait_lock();
    notify_identity_locked(identity);
}

void notify_waiters(const Waitable &obj) { notify_identity(obj.identity()); }

void notify_waiters_locked(const Waitable &obj) { notify_identity_locked(obj.identity()); }

DWORD wait_objects(Waitable *const *objs, DWORD n, bool all, DWORD timeout) {
    DWORD result;
    if (n == 1 && objs[0]->wait_alone(timeout, &result)) return result;
    using clock = std::chrono::steady_clock;
    const bool forever = timeout == INFINITE;
    const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : timeout);
    bool poll = false;
    for (DWORD i = 0; i < n; ++i) poll = poll || objs[i]->needs_polling();
    auto backoff = std::chrono::microseconds(50);
    const auto max_backoff = std::chrono::microseconds(2000);
    Waiter self;
    auto lk = wait_lock();
    Listing listing(&self, objs, n);  // delisted before the lock is given up
    for (;;) {
        if (all) {
            if (try_all(objs, n, &result)) return result;
        } else {
            for (DWORD i = 0; i < n; ++i) {
                DWORD got = objs[i]->try_acquire();
                if (got != WAIT_TIMEOUT) return got + i;
            }
        }
        auto now = clock::now();
        if (!forever && now >= deadline) return WAIT_TIMEOUT;
        // Every change from here on notifies this waiter: the lock is held since the objects were looked at.
        listing.ensure();
        self.woken = false;
        if (poll) {
            auto until = now + backoff;
            if (!forever && until > deadline) until = deadline;
            while (!self.woken && self.cv.wait_until(lk, until) == std::cv_status::no_timeout) {
            }
            backoff = std::min(backoff * 2, max_backoff);
        } else if (forever) {
            while (!self.woken) self.cv.wait(lk);
        } else {
            while (!self.woken && self.cv.wait_until(lk, deadline) == std::cv_status::no_timeout) {
            }
        }
    }
}

Ref<Waitable> waitable_from_handle(HANDLE h) {
    if (h == GetCurrentProcess()) return Ref<Waitable>(new CurrentProcess());
    if (h == GetCurrentThread()) return Ref<Waitable>(static_cast<Waitable *>(current_thread_object()));
    return handle_get<Waitable>(h);
}

}  // namespace pal

PALAPI DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

PALAPI DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

PALAPI DWORD WaitForMultipleObjects(DWORD n, const HANDLE *handles, BOOL all, DWORD ms) {
    return pal::wait_handles(n, handles, all, ms);
}

PALAPI DWORD WaitForMultipleObjectsEx(DWORD n, const HANDLE *handles, BOOL all, DWORD ms, BOOL) {
    return pal::wait_handles(n, handles, all, ms);
}

PALAPI void Sleep(DWORD ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    if (ms == INFINITE) {
        for (;;) {
            struct timespec day = {86400, 0};
            nanosleep(&day, nullptr);
        }
    }
    struct timespec until = pal::monotonic_deadline(ms);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

PALAPI DWORD SleepEx(DWORD ms, BOOL) {
    Sleep(ms);
    return 0;
}

PALAPI BOOL SwitchToThread(void) {
    sched_yield();
    return TRUE;
}
