#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/object.h"

namespace {

thread_local DWORD t_last_error = 0;

struct HandleTable {
    std::mutex mu;
    std::unordered_map<uintptr_t, pal::Object *> map;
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
    it->second->add_ref();
    return Ref<Object>(it->second);
}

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
    }
    obj->release();
    return TRUE;
}

PALAPI HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
PALAPI HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

PALAPI BOOL DuplicateHandle(HANDLE, HANDLE src, HANDLE, LPHANDLE out, DWORD, BOOL, DWORD options) {
    if (!out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pal::Ref<pal::Object> o;
    if (src == GetCurrentThread() && pal::current_thread_object)
        o = pal::Ref<pal::Object>(pal::current_thread_object());
    else
        o = pal::handle_lookup(src);
    if (!o) return FALSE;
    *out = pal::handle_insert(o.detach());
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(src);
    return TRUE;
}

PALAPI void PalResetProcessState(void) {
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard<std::mutex> g(reset_mu());
        fns = reset_fns();
    }
    for (auto &f : fns) f();
}
