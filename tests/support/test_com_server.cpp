// COM server module: a small server built on it (com_test_module) is loaded through pal as LogonUI
// loads a tile, and its class factory, object count and entry points are checked from outside.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>

#include "child_process.h"
#include "com_server.h"
#include "machine_fixture.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// The test module's class id, and one it does not serve (the push tile's).
DEFINE_GUID(CLSID_ComTestObject, 0x7a3c51e2, 0x44b0, 0x4c1d, 0x9e, 0x2f, 0x5d, 0x60, 0xc0, 0xff, 0xee, 0x01);
DEFINE_GUID(CLSID_PushTile, 0x5e17a0c4, 0x9d2b, 0x4f63, 0x8a, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xf1);
// An interface neither the factory nor the object has.
DEFINE_GUID(IID_Unsupported, 0x0f1e2d3c, 0x4b5a, 0x6978, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0);

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void **);
using CanUnloadNowFn = HRESULT (*)();
using ObjectCountFn = LONG (*)();
using ModuleHandleFn = HINSTANCE (*)();

void *const kStale = reinterpret_cast<void *>(0x1);  // an out pointer's value before the call

// Each test loads the module in SetUp and frees it in TearDown. Besides the COM interfaces that
// the module hands out, the tests call only the four exports resolved here.
class ComServerTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The library path comes back as UTF-8 and is widened for LoadLibraryW.
        module_ = LoadLibraryW(Utf8ToWide(tw::testing::LibPath("com_test_module.so")).c_str());
        // An ASSERT in SetUp ends the test before its body runs, and the streamed GetLastError
        // code shows why the load failed.
        ASSERT_NE(module_, nullptr) << GetLastError();
        getClassObject_ = Export<GetClassObjectFn>("DllGetClassObject");
        canUnloadNow_ = Export<CanUnloadNowFn>("DllCanUnloadNow");
        objectCount_ = Export<ObjectCountFn>("ComTestObjectCount");
        moduleHandle_ = Export<ModuleHandleFn>("ComTestModuleHandle");
        // An export that is not found leaves its pointer null. One combined check keeps every test
        // from calling through a null pointer.
        ASSERT_TRUE(getClassObject_ && canUnloadNow_ && objectCount_ && moduleHandle_);
    }
    void TearDown() override {
        // module_ stays null when the load failed, so only a library that was really loaded is
        // freed.
        if (module_) FreeLibrary(module_);
        MachineTest::TearDown();
    }

    // GetProcAddress returns a generic function pointer, or null when the name is not exported.
    // The cast passes through void* before it reaches the typed signature.
    template <class Fn> Fn Export(const char *name) {
        return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module_, name)));
    }

    // Uses EXPECT rather than ASSERT because a gtest ASSERT cannot return a value. The caller must
    // check the result for null and owns the one reference that DllGetClassObject handed out.
    IClassFactory *Factory() {
        void *factory = nullptr;
        EXPECT_EQ(getClassObject_(CLSID_ComTestObject, IID_IClassFactory, &factory), S_OK);
        return static_cast<IClassFactory *>(factory);
    }

    HMODULE module_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
    CanUnloadNowFn canUnloadNow_ = nullptr;
    ObjectCountFn objectCount_ = nullptr;
    ModuleHandleFn moduleHandle_ = nullptr;
};

TEST_F(ComServerTest, GetClassObjectServesOnlyItsClassId) {
    struct Case {
        const CLSID &clsid;
        const IID &iid;
        HRESULT hr;
    };
    // The test's own class id yields a factory whether IClassFactory or IUnknown is asked for, and
    // an unknown interface gives E_NOINTERFACE. The push tile's class id is refused with
    // CLASS_E_CLASSNOTAVAILABLE whatever interface is asked for.
    const Case cases[] = {
        {CLSID_ComTestObject, IID_IClassFactory, S_OK},
        {CLSID_ComTestObject, IID_IUnknown, S_OK},
        {CLSID_ComTestObject, IID_Unsupported, E_NOINTERFACE},
        {CLSID_PushTile, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {CLSID_PushTile, IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case &c : cases) {
        void *out = kStale;
        EXPECT_EQ(getClassObject_(c.clsid, c.iid, &out), c.hr);
        if (FAILED(c.hr)) {
            // On every failure the out pointer must be overwritten with null, not left at kStale.
            EXPECT_EQ(out, nullptr);
            continue;
        }
        // Whatever was asked for, the factory works as a class factory and holds the only reference.
        ASSERT_NE(out, nullptr);
        IUnknown *unknown = static_cast<IUnknown *>(out);
        void *factory = nullptr;
        // QueryInterface adds a second reference to the same factory, so two Releases are needed
        // further down.
        ASSERT_EQ(unknown->QueryInterface(IID_IClassFactory, &factory), S_OK);
        IUnknown *object = nullptr;
        EXPECT_EQ(static_cast<IClassFactory *>(factory)->CreateInstance(nullptr, IID_IUnknown,
                                                                         reinterpret_cast<void **>(&object)),
                  S_OK);
        ASSERT_NE(object, nullptr);
        object->Release();
        // Releasing the QueryInterface reference leaves 1, the reference from DllGetClassObject.
        // Releasing that one then reaches 0, which proves nothing else held the factory.
        EXPECT_EQ(static_cast<IClassFactory *>(factory)->Release(), 1u);
        EXPECT_EQ(unknown->Release(), 0u);
        // Factories are not counted as objects.
        EXPECT_EQ(objectCount_(), 0);
    }
    // A null out pointer is rejected with E_POINTER instead of being written through.
    EXPECT_EQ(getClassObject_(CLSID_ComTestObject, IID_IClassFactory, nullptr), E_POINTER);
    // After the loop every factory and object has been released and no lock is held, so unloading
    // is allowed.
    EXPECT_EQ(canUnloadNow_(), S_OK);
    // The module reports the same handle that LoadLibraryW returned to the fixture.
    EXPECT_EQ(moduleHandle_(), reinterpret_cast<HINSTANCE>(module_));
}

TEST_F(ComServerTest, ObjectsAndLocksKeepTheModuleLoaded) {
    IClassFactory *factory = Factory();
    ASSERT_NE(factory, nullptr);

    // Either an open server lock or a live object blocks unloading. They are tested one at a time,
    // and each must bring DllCanUnloadNow back to S_OK once it is undone.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(canUnloadNow_(), S_OK);

    IUnknown *object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void **>(&object)), S_OK);
    EXPECT_EQ(objectCount_(), 1);
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(objectCount_(), 0);
    EXPECT_EQ(canUnloadNow_(), S_OK);

    // Refused requests leave no object behind and a null out pointer.
    struct Refused {
        IUnknown *outer;
        const IID &iid;
        HRESULT hr;
    };
    // Any non-null outer pointer asks for aggregation; the factory only serves here as some
    // non-null IUnknown. The object itself answers neither IClassFactory nor the unsupported
    // interface.
    const Refused refused[] = {
        {reinterpret_cast<IUnknown *>(factory), IID_IUnknown, CLASS_E_NOAGGREGATION},
        {nullptr, IID_IClassFactory, E_NOINTERFACE},
        {nullptr, IID_Unsupported, E_NOINTERFACE},
    };
    for (const Refused &r : refused) {
        void *out = kStale;
        EXPECT_EQ(factory->CreateInstance(r.outer, r.iid, &out), r.hr);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(objectCount_(), 0);
    }
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
    // Factory() handed out exactly one reference, so this Release reaches 0.
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(canUnloadNow_(), S_OK);
}

// As LogonUI creates a tile: by class id through the registration under HKCR, also in a remote session,
// where this server (like the QR and push tiles) refuses to create its object.
TEST_F(ComServerTest, CreatedByClassIdAndRefusedInRemoteSession) {
    WCHAR clsidText[39] = {};
    // 39 wide characters hold the 38-character braced GUID text plus its terminator.
    // StringFromGUID2 counts the terminator in its return value.
    ASSERT_EQ(StringFromGUID2(CLSID_ComTestObject, clsidText, ARRAYSIZE(clsidText)), 39);
    // CoCreateInstance finds the module through the default value of CLSID\{class
    // id}\InprocServer32.
    const WString key = WString(W("CLSID\\")) + clsidText + W("\\InprocServer32");
    const WString path = Utf8ToWide(tw::testing::LibPath("com_test_module.so"));
    // The size is given in bytes and includes the terminating null.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, path.c_str(),
                              (DWORD)((path.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    // COM has to be initialized on this thread before CoCreateInstance, and it is balanced by
    // CoUninitialize at the end.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));

    IUnknown *object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void **>(&object)),
              S_OK);
    ASSERT_NE(object, nullptr);
    // The count is read through the fixture's own export, so the object that COM created lives in
    // the module the fixture loaded.
    EXPECT_EQ(objectCount_(), 1);
    EXPECT_EQ(object->Release(), 0u);

    struct Remote {
        const char *value;
        HRESULT hr;
    };
    // "1" makes creation fail with E_NOTIMPL, and "0" lets it succeed as it did without the
    // variable.
    for (const Remote &r : {Remote{"1", E_NOTIMPL}, Remote{"0", S_OK}}) {
        setenv("PAL_REMOTE_SESSION", r.value, 1);
        void *out = kStale;
        EXPECT_EQ(CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), r.hr)
            << r.value;
        // The variable is unset before any assertion that can return, so a failure cannot leave
        // later tests in a remote session.
        unsetenv("PAL_REMOTE_SESSION");
        if (SUCCEEDED(r.hr)) {
            ASSERT_NE(out, nullptr);
            static_cast<IUnknown *>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(objectCount_(), 0);
    }
    CoUninitialize();
}

// A provider whose construction fails must not throw through the factory.
TEST(CreateComObject, FailedConstructionIsOutOfMemory) {
    // The constructor always throws, so the interface methods are never reached. CreateComObject
    // must catch the exception, return E_OUTOFMEMORY and clear the out pointer.
    struct Failing : IUnknown {
        Failing() { throw std::runtime_error("construction failed"); }
        IFACEMETHODIMP QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
        IFACEMETHODIMP_(ULONG) AddRef() override { return 1; }
        IFACEMETHODIMP_(ULONG) Release() override { return 0; }
    };
    void *out = kStale;
    EXPECT_EQ(CreateComObject<Failing>(IID_IUnknown, &out), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
