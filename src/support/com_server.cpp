/*
 * The shared class factory and module lifetime for every deliverable. DllGetClassObject hands out
 * a new CClassFactory bound to the deliverable's ComServerClass. That factory's CreateInstance
 * calls the class's creation function. DllCanUnloadNow reports whether the interlocked module
 * count is zero, and LockServer and the object constructors and destructors move that count.
 */
#include "com_server.h"

#include <shlwapi.h>

LONG DllReferenceCount = 0;
HINSTANCE DllModuleHandle = nullptr;

void AddDllReference() { InterlockedIncrement(&DllReferenceCount); }

void ReleaseDllReference() { InterlockedDecrement(&DllReferenceCount); }

IFACEMETHODIMP CClassFactory::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB table[] = {
        QITABENT(CClassFactory, IClassFactory),
        {nullptr, 0},
    };
    return QISearch(this, table, riid, ppv);
}

IFACEMETHODIMP_(ULONG) CClassFactory::AddRef() { return (ULONG)InterlockedIncrement(&refCount_); }

IFACEMETHODIMP_(ULONG) CClassFactory::Release() {
    LONG count = InterlockedDecrement(&refCount_);
    // The factory starts at count 1 and deletes itself when the last reference goes.
    if (count == 0) delete this;
    return (ULONG)count;
}

IFACEMETHODIMP CClassFactory::CreateInstance(IUnknown *outer, REFIID riid, void **ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The QR and push tiles do not exist under remote desktop; the MFA tile serves there.
    if (served_.remoteSession == RemoteSessionPolicy::Refuse && GetSystemMetrics(SM_REMOTESESSION) != 0) {
        return E_NOTIMPL;
    }
    HRESULT hr = served_.create(riid, ppv);
    // *ppv is cleared again, so a creation function that writes it and then fails leaves nothing
    // behind.
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

IFACEMETHODIMP CClassFactory::LockServer(BOOL lock) {
    if (lock) {
        AddDllReference();
    } else {
        ReleaseDllReference();
    }
    return S_OK;
}

HRESULT ComServerGetClassObject(const ComServerClass &served, REFCLSID rclsid, REFIID riid, void **ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != served.classId) return CLASS_E_CLASSNOTAVAILABLE;

    CClassFactory *factory = new (std::nothrow) CClassFactory(served);
    if (factory == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    // This drops the construction reference. After a successful QueryInterface the caller holds
    // the only reference; after a failure the factory is deleted here.
    factory->Release();
    return hr;
}

// Comparing 0 and exchanging 0 is an atomic read that never changes the count.
HRESULT ComServerCanUnloadNow() { return InterlockedCompareExchange(&DllReferenceCount, 0, 0) > 0 ? S_FALSE : S_OK; }

BOOL ComServerDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    // The handle is stored on every call, not only on attach.
    DllModuleHandle = instance;
    return TRUE;
}
