// A base for COM objects that pal serves: an atomic reference count and QueryInterface over a list of IIDs.
// Itf is the most derived interface the object implements; Iids are the IIDs it answers to besides IUnknown
// (Itf's own and those of its bases). An object starts with one reference, which its creator owns.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "pal/com.h"

namespace pal {

template <class Itf> class ComObject : public Itf {
public:
    explicit ComObject(std::initializer_list<const IID *> iids) {
        for (const IID *iid : iids)
            if (count_ < kMaxIids) iids_[count_++] = iid;
    }
    ComObject(const ComObject &) = delete;
    ComObject &operator=(const ComObject &) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        bool ok = riid == IID_IUnknown;
        for (size_t i = 0; i < count_ && !ok; ++i) ok = riid == *iids_[i];
        if (!ok) return query_extra(riid, ppv);
        *ppv = static_cast<Itf *>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual ~ComObject() = default;
    // Interfaces outside the list (private ones); sets *ppv and adds a reference on success.
    virtual HRESULT query_extra(REFIID, void **) { return E_NOINTERFACE; }

private:
    static constexpr size_t kMaxIids = 4;
    std::atomic<ULONG> refs_{1};
    const IID *iids_[kMaxIids] = {};
    size_t count_ = 0;
};

// Holds one reference; releases it at the end of its scope.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T *p) : p_(p) {}  // adopts
    ComPtr(const ComPtr &o) : p_(o.p_) { if (p_) p_->AddRef(); }
    ComPtr &operator=(ComPtr o) { std::swap(p_, o.p_); return *this; }
    ~ComPtr() { if (p_) p_->Release(); }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    T **put() { reset(); return &p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { if (p_) p_->Release(); p_ = nullptr; }
    T *detach() { T *p = p_; p_ = nullptr; return p; }
    static ComPtr share(T *p) { if (p) p->AddRef(); return ComPtr(p); }

private:
    T *p_ = nullptr;
};

}  // namespace pal
