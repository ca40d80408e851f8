// Owns one COM interface reference for the length of a scope.
#pragma once

template <class T> class ComRef {
public:
    ComRef() = default;
    explicit ComRef(T *owned) : p_(owned) {}  // takes over a reference
    ComRef(const ComRef &) = delete;
    ComRef &operator=(const ComRef &) = delete;
    ~ComRef() {
        if (p_) p_->Release();
    }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For a call that hands out a reference.
    T **put() { return &p_; }
    void **put_void() { return reinterpret_cast<void **>(&p_); }

private:
    T *p_ = nullptr;
};
