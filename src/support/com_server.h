// In-process COM server: the class factory, the DLL entry points and the module's object count, written
// once and built into every provider deliverable. A deliverable serves exactly one class id; it names that
// id and the function that creates its provider object with COM_SERVER_EXPORTS in one of its sources.
#pragma once

#include <windows.h>

#include <new>
#include <utility>

// Creates the deliverable's provider object and answers it for riid; the only reference goes to *ppv.
typedef HRESULT (*ComCreateFunction)(REFIID riid, void **ppv);

enum class RemoteSessionPolicy {
    Allow,
    Refuse,  // CreateInstance gives E_NOTIMPL in a remote desktop session (the QR and push tiles)
};

// What one deliverable serves.
struct ComServerClass {
    CLSID classId;
    ComCreateFunction create;
    RemoteSessionPolicy remoteSession;
};

// Live provider and credential objects plus server locks of this module; class factories do not count.
// The support library's symbols are hidden, so every deliverable has its own.
extern LONG DllReferenceCount;
// The instance handle DllMain received (resources, the module's file name).
extern HINSTANCE DllModuleHandle;

// Called by the constructors and destructors of provider and credential objects.
void AddDllReference();
void ReleaseDllReference();

class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(const ComServerClass &served) : served_(served) {}

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;
    // IClassFactory
    IFACEMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override;
    IFACEMETHODIMP LockServer(BOOL lock) override;

private:
    ~CClassFactory() = default;

    LONG refCount_ = 1;
    const ComServerClass &served_;
};

// The bodies of the exports that COM_SERVER_EXPORTS defines.
HRESULT ComServerGetClassObject(const ComServerClass &served, REFCLSID rclsid, REFIID riid, void **ppv);
HRESULT ComServerCanUnloadNow();
BOOL ComServerDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

// The usual body of a creation function: builds a T (reference count 1), answers it for riid and drops
// the builder's reference, so an unsupported interface leaves nothing alive. A failed allocation or a
// constructor that throws gives E_OUTOFMEMORY. *ppv is null on every failure.
template <class T, class... Args>
HRESULT CreateComObject(REFIID riid, void **ppv, Args &&...args) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    T *object = nullptr;
    try {
        object = new T(std::forward<Args>(args)...);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// Exported by name; on Windows the module definition file exports them (DllCanUnloadNow @1,
// DllGetClassObject @2).
#ifdef _WIN32
#define COM_SERVER_EXPORT extern "C"
#else
#define COM_SERVER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The module's own class factory for the served class, as DllGetClassObject hands it out (the export is this
// function); not exported.
HRESULT CreateClassFactory(REFCLSID rclsid, REFIID riid, void **ppv);

// Defines the served class, CreateClassFactory and the deliverable's exports DllGetClassObject, DllCanUnloadNow and
// DllMain.
#define COM_SERVER_EXPORTS(classIdValue, createFunction, remotePolicy)                                     \
    static const ComServerClass ComServedClass = {classIdValue, createFunction, remotePolicy};             \
    HRESULT CreateClassFactory(REFCLSID rclsid, REFIID riid, void **ppv) {                                 \
        return ComServerGetClassObject(ComServedClass, rclsid, riid, ppv);                                 \
    }                                                                                                      \
    COM_SERVER_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void **ppv) { \
        return CreateClassFactory(rclsid, riid, ppv);                                                      \
    }                                                                                                      \
    COM_SERVER_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() { return ComServerCanUnloadNow(); }         \
    COM_SERVER_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {             \
        return ComServerDllMain(instance, reason, reserved);                                               \
    }
