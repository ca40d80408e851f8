// COM objects that pal serves itself: one atomic reference count, QueryInterface over the interfaces an object
// answers, the IDispatch half of dual interfaces (scripting clients are not served: E_NOTIMPL), and a way back
// from an interface pointer to pal's own object behind it.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>

#include "pal/com.h"

namespace pal::com {

// Asked for through QueryInterface, it gives the ObjectBase of a pal object (with a reference); no other object
// answers it.
inline constexpr GUID kPalObjectIid = pal::guid_from_text("7a1f5c2e-0b64-4d0c-9e2a-5c3d8f0b6a41");

class ObjectBase {
public:
    virtual ~ObjectBase() = default;
};

// I is the primary interface (IUnknown answers with it); Also are the interfaces it derives from that
// QueryInterface answers too.
template <class I, class... Also>
class Object : public I, public ObjectBase {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == kPalObjectIid) {
            *ppv = static_cast<ObjectBase *>(this);
        } else if (riid == IID_IUnknown || riid == __uuidof(I) || ((riid == __uuidof(Also)) || ...) ||
                   (std::is_base_of_v<IDispatch, I> && riid == IID_IDispatch)) {
            *ppv = static_cast<I *>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }
    // IDispatch, for the dual interfaces (plain methods when I has none).
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *) { return E_NOTIMPL; }
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **) { return E_NOTIMPL; }
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) { return E_NOTIMPL; }
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *,
                                             UINT *) {
        return E_NOTIMPL;
    }

protected:
    Object() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// pal's object of type T behind an interface pointer, with one reference that the caller releases (as an interface
// of T); null when p is null or not such an object.
template <class T>
T *impl_of(IUnknown *p) {
    if (!p) return nullptr;
    void *base = nullptr;
    if (FAILED(p->QueryInterface(kPalObjectIid, &base)) || !base) return nullptr;
    T *t = dynamic_cast<T *>(static_cast<ObjectBase *>(base));
    if (!t) static_cast<IUnknown *>(p)->Release();  // the reference QueryInterface took
    return t;
}

// A new object queried for riid (the creation reference dropped); E_OUTOFMEMORY when it cannot be made.
template <class T, class... Args>
HRESULT create(REFIID riid, void **ppv, Args &&...args) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    T *obj = new (std::nothrow) T(std::forward<Args>(args)...);
    if (!obj) return E_OUTOFMEMORY;
    HRESULT hr = obj->QueryInterface(riid, ppv);
    obj->Release();
    return hr;
}

// A class pal serves itself when the registry names no in-process server for it (CoGetClassObject). make creates
// an instance queried for riid. available() false: the machine has no such class now (REGDB_E_CLASSNOTREG).
// elevated: only an elevated process (or the elevation moniker) may create it; others get E_ACCESSDENIED.
struct BuiltinClass {
    GUID clsid;
    HRESULT (*make)(REFIID riid, void **ppv);
    bool (*available)();
    bool elevated;
};
// Adds a class to the table; facilities call it from a static initialiser. Returns true.
bool register_builtin(const BuiltinClass &cls);
// The entry for a class id, or false.
bool find_builtin(REFCLSID clsid, BuiltinClass *out);

}  // namespace pal::com
