// Kernel objects behind HANDLE values. A handle is a small integer in a per-process table; the table holds
// one reference to the object, so an object lives while a handle or a running user (a waiter, a thread)
// holds it.
#pragma once

#include <atomic>
#include <functional>

#include "pal/core.h"

namespace pal {

class Object {
public:
    virtual ~Object() = default;
    virtual const char *type_name() const = 0;

    void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    std::atomic<int> refs_{1};
};

// A reference held by a scope.
template <class T> class Ref {
public:
    Ref() = default;
    explicit Ref(T *p) : p_(p) {}  // adopts one reference
    Ref(const Ref &o) : p_(o.p_) { if (p_) p_->add_ref(); }
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref o) { std::swap(p_, o.p_); return *this; }
    ~Ref() { if (p_) p_->release(); }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *detach() { T *p = p_; p_ = nullptr; return p; }

private:
    T *p_ = nullptr;
};

// Enters obj into the handle table (taking over the caller's reference) and returns its new handle.
HANDLE handle_insert(Object *obj);

// The object behind h with a new reference, or null with ERROR_INVALID_HANDLE set.
Ref<Object> handle_lookup(HANDLE h);

// The object behind h as T, or null with ERROR_INVALID_HANDLE when h is not a T.
template <class T> Ref<T> handle_get(HANDLE h) {
    Ref<Object> o = handle_lookup(h);
    if (!o) return Ref<T>();
    if (T *t = dynamic_cast<T *>(o.get())) {
        o.detach();
        return Ref<T>(t);
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return Ref<T>();
}

// The HANDLE_FLAG_* bits of a handle; false with ERROR_INVALID_HANDLE when h is not open.
bool handle_flags(HANDLE h, DWORD *flags);
// Sets the bits of mask to those of flags; false with ERROR_INVALID_HANDLE when h is not open.
bool set_handle_flags(HANDLE h, DWORD mask, DWORD flags);

// Called by PalResetProcessState; each facility registers the reset of its own caches.
void on_reset(std::function<void()> fn);

}  // namespace pal
