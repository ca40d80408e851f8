/*
 * Keeps the process-wide handle table that maps integer handle values to reference-counted
 * pal::Object pointers, along with the per-thread last-error code. handle_insert takes over one
 * reference and hands out a fresh value, handle_lookup returns an added reference, and CloseHandle
 * removes the entry and drops the table's reference. HANDLE_FLAG_* bits live in a side map that
 * holds only nonzero entries and is cleared together with its handle. Callbacks registered through
 * on_reset are run by PalResetProcessState.
 */
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/object.h"

namespace {

// Per-thread storage, so one thread's failure cannot overwrite the code another thread is about to
// read.
thread_local DWORD t_last_error = 0;

struct HandleTable {
    std::mutex mu;
    std::unordered_map<uintptr_t, pal::Object *> map;
    std::unordered_map<uintptr_t, DWORD> flags;  // HANDLE_FLAG_* of handles that have any
    // Values start at 0x100 and rise by 4 (0x100, 0x104, ...) and are not handed out again after a
    // close. The pseudo handles -1 and -2 lie outside this range.
    uintptr_t next = 0x100;
};

HandleTable &table() {
    static HandleTable *t = new HandleTable();  // never destroyed: handles may be closed during exit
    return *t;
}

std::mutex &reset_mu() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::vector<std::function<void()>> &reset_fns() {
    static auto *v = new std::vector<std::function<void()>>();
    return *v;
}

}  // namespace

PALAPI DWORD GetLastError(void) { return t_last_error; }
PALAPI void SetLastError(DWORD e) { t_last_error = e; }

namespace pal {
// The calling thread as a new thread object (from the sync facility; weak so a build without it links).
__attribute__((weak)) Object *current_thread_object();

// Takes over the caller's reference to obj; the table keeps it until CloseHandle drops it.
HANDLE handle_insert(Object *obj) {
    auto &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    uintptr_t v = t.next;
    t.next += 4;
    t.map[v] = obj;
    return reinterpret_cast<HANDLE>(v);
}

Ref<Object> handle_lookup(HANDLE h) {
    auto &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.map.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return Ref<Object>();
    }
    // The reference is added while the lock is held, so a concurrent CloseHandle cannot release
    // the object between the find and the return.
    it->second->add_ref();
    return Ref<Object>(it->second);
}

// Reads and changes (mask 0: only reads) the flags of an open handle; false with ERROR_INVALID_HANDLE.
static bool update_flags(HANDLE h, DWORD mask, DWORD value, DWORD *flags) {
    auto &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (!t.map.count(v)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    auto it = t.flags.find(v);
    // Keeps the bits outside mask and takes the bits inside it from value. For example, stored 0x1
    // with mask 0x2 and value 0x2 gives 0x3; mask 0 leaves the stored bits as they are.
    DWORD now = (((it == t.flags.end()) ? 0 : it->second) & ~mask) | (value & mask);
    // Only nonzero sets are stored, so a handle whose flags drop to 0 loses its entry.
    if (now) t.flags[v] = now;
    else if (it != t.flags.end()) t.flags.erase(it);
    if (flags) *flags = now;
    return true;
}

bool handle_flags(HANDLE h, DWORD *flags) { return update_flags(h, 0, 0, flags); }

bool set_handle_flags(HANDLE h, DWORD mask, DWORD flags) { return update_flags(h, mask, flags, nullptr); }

void on_reset(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(reset_mu());
    reset_fns().push_back(std::move(fn));
}

}  // namespace pal

PALAPI BOOL CloseHandle(HANDLE h) {
    if (h == GetCurrentProcess() || h == GetCurrentThread()) return TRUE;  // pseudo handles
    pal::Object *obj = nullptr;
    {
        auto &t = table();
        std::lock_guard<std::mutex> g(t.mu);
        auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.map.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        obj = it->second;
        t.map.erase(it);
        t.flags.erase(reinterpret_cast<uintptr_t>(h));
    }
    // Released after the lock is dropped, so whatever release does can call back into the table
    // without blocking on this non-recursive mutex.
    obj->release();
    return TRUE;
}

PALAPI HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
PALAPI HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

// The process handles, access mask and other option bits are ignored. The duplicate is a new table
// entry for the same object, carrying its own reference.
PALAPI BOOL DuplicateHandle(HANDLE, HANDLE src, HANDLE, LPHANDLE out, DWORD, BOOL inherit, DWORD options) {
    if (!out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pal::Ref<pal::Object> o;
    // current_thread_object is a weak declaration whose address is null when no definition is
    // linked. In that case the thread pseudo handle goes to handle_lookup, which fails because -2
    // is never in the table.
    if (src == GetCurrentThread() && pal::current_thread_object)
        o = pal::Ref<pal::Object>(pal::current_thread_object());
    else
        o = pal::handle_lookup(src);
    if (!o) return FALSE;
    *out = pal::handle_insert(o.detach());
    if (inherit) pal::set_handle_flags(*out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // The source is closed only after the duplicate exists, so the object stays alive throughout.
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(src);
    return TRUE;
}

PALAPI BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
    // Only the inherit and protect bits can change; any other bits in mask are dropped.
    return pal::set_handle_flags(h, mask & (HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE), flags) ? TRUE
                                                                                                          : FALSE;
}

PALAPI BOOL GetHandleInformation(HANDLE h, LPDWORD flags) {
    if (!flags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return pal::handle_flags(h, flags) ? TRUE : FALSE;
}

PALAPI void PalResetProcessState(void) {
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard<std::mutex> g(reset_mu());
        // The list is copied and the callbacks run outside the lock, so a callback may call
        // on_reset without deadlocking. Callbacks added during a run first take effect on the next
        // reset.
        fns = reset_fns();
    }
    for (auto &f : fns) f();
}
