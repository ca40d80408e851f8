// A minimal in-process server for the COM server tests: one test class id whose object answers IUnknown
// only, built on the same module as the tiles.
#include "com_server.h"

// {7A3C51E2-44B0-4C1D-9E2F-5D60C0FFEE01}
DEFINE_GUID(CLSID_ComTestObject, 0x7a3c51e2, 0x44b0, 0x4c1d, 0x9e, 0x2f, 0x5d, 0x60, 0xc0, 0xff, 0xee, 0x01);

namespace {

class CTestObject final : public IUnknown {
public:
    CTestObject() { AddDllReference(); }

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return (ULONG)++refCount_; }
    IFACEMETHODIMP_(ULONG) Release() override {
        LONG count = --refCount_;
        if (count == 0) delete this;
        return (ULONG)count;
    }

private:
    ~CTestObject() { ReleaseDllReference(); }
    LONG refCount_ = 1;
};

HRESULT CreateTestObject(REFIID riid, void **ppv) { return CreateComObject<CTestObject>(riid, ppv); }

}  // namespace

COM_SERVER_EXPORTS(CLSID_ComTestObject, CreateTestObject, RemoteSessionPolicy::Refuse)

// What the tests read of the module's state.
COM_SERVER_EXPORT LONG ComTestObjectCount() { return DllReferenceCount; }
COM_SERVER_EXPORT HINSTANCE ComTestModuleHandle() { return DllModuleHandle; }
