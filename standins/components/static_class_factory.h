// The class factory of an outside COM server stand-in: one object per served class that lives as long as the
// module (AddRef and Release do not count), LockServer counted in the module's own counter.
#pragma once

#include <windows.h>

#include <unknwn.h>

#include <atomic>
#include <new>

namespace standins {

// Builds the served object for clsid and answers it for riid; *ppv is set (null on failure) by the caller.
typedef HRESULT (*CreateServedObject)(const GUID &clsid, REFIID riid, void **ppv);

// The usual creation: a new T (reference count 1) answered for riid, the builder's reference dropped so that an
// unsupported interface leaves nothing alive.
template <class T, class... Args>
HRESULT CreateAndQuery(REFIID riid, void **ppv, Args &&...args) {
    T *object = new (std::nothrow) T(static_cast<Args &&>(args)...);
    if (!object) return E_OUTOFMEMORY;
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

class StaticClassFactory final : public IClassFactory {
public:
    // locks may be null for a module that does not count server locks.
    StaticClassFactory(const GUID &clsid, CreateServedObject create, std::atomic<LONG> *locks)
        : clsid_(clsid), create_(create), locks_(locks) {}

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return 2; }
    IFACEMETHODIMP_(ULONG) Release() override { return 1; }
    IFACEMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return create_(clsid_, riid, ppv);
    }
    IFACEMETHODIMP LockServer(BOOL lock) override {
        if (locks_) {
            if (lock)
                ++*locks_;
            else
                --*locks_;
        }
        return S_OK;
    }

private:
    GUID clsid_;
    CreateServedObject create_;
    std::atomic<LONG> *locks_;
};

}  // namespace standins
