// A small in-process COM server: one class, a class factory, DllCanUnloadNow by object and lock counts.
#include <windows.h>
#include <shlwapi.h>

#include <atomic>

#include "test_server_api.h"
#include "test_sink.h"

namespace {

// Set on process attach. GetModule hands it out, so tests can compare it with the handle the sink
// recorded.
HINSTANCE g_instance;
std::atomic<LONG> g_objects{0};  // live objects and factories
std::atomic<LONG> g_locks{0};

// References start at 1 for the creator. CreateInstance gives that reference up right after
// QueryInterface adds the caller's.
class TestObject : public ITestObject {
public:
    TestObject() { ++g_objects; }
    virtual ~TestObject() { --g_objects; }

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {QITABENT(TestObject, ITestObject), {}};
        return QISearch(this, qit, riid, ppv);
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    IFACEMETHODIMP_(ULONG) Release() override {
        ULONG left = --refs_;
        // Deleting at zero runs the destructor, which lowers g_objects so DllCanUnloadNow can
        // answer S_OK again.
        if (left == 0) delete this;
        return left;
    }
    IFACEMETHODIMP Add(LONG a, LONG b, LONG *sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    IFACEMETHODIMP GetModule(HMODULE *module) override {
        if (!module) return E_POINTER;
        *module = g_instance;
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
};

class Factory : public IClassFactory {
public:
    Factory() { ++g_objects; }
    virtual ~Factory() { --g_objects; }

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {QITABENT(Factory, IClassFactory), {}};
        return QISearch(this, qit, riid, ppv);
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    IFACEMETHODIMP_(ULONG) Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    IFACEMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto *obj = new TestObject();
        // If riid is not ITestObject, QueryInterface fails and adds no reference. The Release
        // below then takes the count from 1 to 0, deletes the object and leaves *ppv null.
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    IFACEMETHODIMP LockServer(BOOL lock) override {
        // Each lock must be matched by an unlock before DllCanUnloadNow can answer S_OK.
        lock ? ++g_locks : --g_locks;
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace

BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID) {
    tw_sink_dll_main("server", fdwReason, hinstDLL);
    if (fdwReason == DLL_PROCESS_ATTACH) g_instance = hinstDLL;
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void **ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_TestObject) return CLASS_E_CLASSNOTAVAILABLE;
    // A new factory on every call, counted in g_objects. As with CreateInstance, the creation
    // reference is dropped after QueryInterface, so an unsupported riid deletes the factory at
    // once.
    auto *factory = new Factory();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// S_OK only when no object, no factory and no lock is outstanding; otherwise S_FALSE.
STDAPI DllCanUnloadNow(void) { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }
