// An object of a stand-in COM server that serves one interface: QueryInterface answers IUnknown and the listed
// interface ids with that interface, and an interlocked count (callers may be on any thread) deletes the object
// with its last reference.
#pragma once

#include <windows.h>

#include <unknwn.h>

#include <atomic>

namespace standins {

template <class Interface, const IID &...Answered> class ServedObject : public Interface {
public:
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || ((riid == Answered) || ...)) {
            *ppv = static_cast<Interface *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    IFACEMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual ~ServedObject() = default;

private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace standins
