// COM: GUID text, apartments, activation through the registry into a test server, QISearch, BSTR, VARIANT,
// OleRun and the built-in Network List Manager.
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netlistmgr.h>
#include <objbase.h>
#include <ole2.h>
#include <oleauto.h>
#include <shlwapi.h>
#include <windows.h>
#include <rpc.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "test_server_api.h"
#include "test_sink.h"
#include "wide_string.h"

namespace {

namespace fs = std::filesystem;

// Each byte becomes one WCHAR unchanged, with no decoding, so only ASCII text such as the library
// paths used here converts faithfully.
WString Wide(const std::string &s) {
    WString w;
    for (unsigned char c : s) w += static_cast<WCHAR>(c);
    return w;
}

// StringFromGUID2 counts the terminating NUL in its return value, so a braced GUID of 38
// characters gives 39; the buffer is exactly that size.
WString GuidText(REFGUID g) {
    WCHAR buf[39];
    EXPECT_EQ(StringFromGUID2(g, buf, 39), 39);
    return buf;
}

// ---- declaring interfaces with the header's macros ----
MIDL_INTERFACE("11111111-2222-3333-4444-555555555555")
IAlpha : public IUnknown {
public:
    STDMETHOD_(int, Alpha)(THIS) PURE;
};

// The constant holds the same value as the MIDL_INTERFACE text below, so the GUID-constant form of
// PAL_DECLARE_UUIDOF yields the same identifier as the text form would.
DEFINE_GUID(IID_IBravo, 0xa0b1c2d3, 0xe4f5, 0x0617, 0x28, 0x39, 0x4a, 0x5b, 0x6c, 0x7d, 0x8e, 0x9f);
MIDL_INTERFACE("A0B1C2D3-E4F5-0617-2839-4A5B6C7D8E9F")
IBravo : public IUnknown {
public:
    STDMETHOD_(int, Bravo)(THIS) PURE;
};

}  // namespace

// Both forms: the GUID as text (quoted or not), or a GUID constant.
PAL_DECLARE_UUIDOF(IAlpha, 11111111-2222-3333-4444-555555555555);
// Here __uuidof(IBravo) takes its value from the constant IID_IBravo rather than from text.
PAL_DECLARE_UUIDOF_GUID(IBravo, IID_IBravo);

namespace {

// These checks run at compile time, so __uuidof must be a constant expression; IUnknown is
// {00000000-0000-0000-C000-000000000046}, which gives Data1 0 and Data4[0] 0xC0.
static_assert(__uuidof(IUnknown).Data1 == 0 && __uuidof(IUnknown).Data4[0] == 0xC0);
// IClassFactory's identifier differs from IUnknown's only in Data1, which is 1.
static_assert(__uuidof(IClassFactory).Data1 == 1);
// Data2 and the last byte of Data4 show that the unquoted text form is split into the right
// fields.
static_assert(__uuidof(IAlpha).Data2 == 0x2222 && __uuidof(IAlpha).Data4[7] == 0x55);
static_assert(__uuidof(IBravo).Data1 == 0xa0b1c2d3);

// Two interfaces by multiple inheritance, answered by QISearch.
class Both : public IAlpha, public IBravo {
public:
    // QITABENT records the offset of each base subobject within Both; the empty entry ends the
    // table, and the test below shows that IUnknown is answered with the first entry.
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {
            QITABENT(Both, IAlpha),
            QITABENT(Both, IBravo),
            {},
        };
        return QISearch(this, qit, riid, ppv);
    }
    // The count is only tracked, never acted on; the objects live on the stack, and the tests read
    // refs to see which calls AddRef'd.
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    IFACEMETHODIMP_(ULONG) Release() override { return --refs; }
    IFACEMETHODIMP_(int) Alpha() override { return 1; }
    IFACEMETHODIMP_(int) Bravo() override { return 2; }
    ULONG refs = 1;
};

TEST(ComDeclarations, UuidofIidPpvArgsAndQISearch) {
    EXPECT_EQ(__uuidof(IUnknown), IID_IUnknown);
    EXPECT_EQ(GuidText(__uuidof(IClassFactory)), WString(W("{00000001-0000-0000-C000-000000000046}")));
    EXPECT_EQ(GuidText(__uuidof(IAlpha)), WString(W("{11111111-2222-3333-4444-555555555555}")));

    Both obj;
    IBravo *bravo = nullptr;
    // IID_PPV_ARGS supplies IBravo's IID and the out pointer together; asking through the IAlpha
    // subobject must still return the IBravo subobject.
    ASSERT_EQ(static_cast<IAlpha *>(&obj)->QueryInterface(IID_PPV_ARGS(&bravo)), S_OK);
    EXPECT_EQ(bravo, static_cast<IBravo *>(&obj));
    // With multiple inheritance the two bases sit at different addresses, so a correct answer
    // needs the table offset and not just this.
    EXPECT_NE(static_cast<void *>(bravo), static_cast<void *>(static_cast<IAlpha *>(&obj)));
    EXPECT_EQ(bravo->Bravo(), 2);
    // QISearch AddRef'd the returned interface, taking refs from 1 to 2.
    EXPECT_EQ(obj.refs, 2u);

    // IUnknown is answered with the first entry.
    IUnknown *unk = nullptr;
    // No entry names IUnknown, yet the request succeeds and returns the first entry's subobject,
    // IAlpha.
    ASSERT_EQ(bravo->QueryInterface(IID_PPV_ARGS(&unk)), S_OK);
    EXPECT_EQ(static_cast<void *>(unk), static_cast<void *>(static_cast<IAlpha *>(&obj)));
    EXPECT_EQ(obj.refs, 3u);

    IAlpha *alpha = nullptr;
    // IUnknown's template overload derives the IID from the pointer's type.
    ASSERT_EQ(unk->QueryInterface(&alpha), S_OK);  // IUnknown's template form
    EXPECT_EQ(alpha->Alpha(), 1);
    EXPECT_EQ(obj.refs, 4u);

    // The non-null value shows that a failed query writes null to the out pointer.
    IClassFactory *factory = reinterpret_cast<IClassFactory *>(0x1);
    EXPECT_EQ(static_cast<IAlpha *>(&obj)->QueryInterface(IID_PPV_ARGS(&factory)), E_NOINTERFACE);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(obj.refs, 4u);
    // A null out pointer is answered with E_POINTER, even with a null table.
    EXPECT_EQ(QISearch(&obj, nullptr, IID_IUnknown, nullptr), E_POINTER);
}

// ---- GUID text ----
TEST(ComGuid, StringRoundTripAndRandomGuids) {
    // The set gathers each text so the final size check shows that all 64 GUIDs differ.
    std::set<WString> seen;
    for (int i = 0; i < 64; ++i) {
        GUID g;
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        // The version sits in the top four bits of Data3, and the variant in the top two bits of
        // Data4[0], which must be binary 10.
        EXPECT_EQ(g.Data3 >> 12, 4);            // version 4
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);     // RFC 4122 variant
        WString text = GuidText(g);
        // 32 hex digits plus 4 dashes plus 2 braces give 38 characters.
        ASSERT_EQ(text.size(), 38u);
        // Output is upper case only.
        for (WCHAR c : text) EXPECT_FALSE(c >= u'a' && c <= u'f');
        seen.insert(text);
        CLSID back;
        // Both parsers must rebuild the same GUID from the generated text.
        ASSERT_EQ(CLSIDFromString(text.c_str(), &back), S_OK);
        EXPECT_EQ(back, g);
        IID iid;
        ASSERT_EQ(IIDFromString(text.c_str(), &iid), S_OK);
        EXPECT_EQ(iid, g);
        LPOLESTR alloc = nullptr;
        // StringFromCLSID allocates with the task allocator, so the copy is freed with
        // CoTaskMemFree.
        ASSERT_EQ(StringFromCLSID(g, &alloc), S_OK);
        EXPECT_EQ(WString(alloc), text);
        CoTaskMemFree(alloc);
    }
    EXPECT_EQ(seen.size(), 64u);

    CLSID lower;
    // Lower-case hex is accepted when parsing, even though formatting writes upper case.
    ASSERT_EQ(CLSIDFromString(W("{6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f602}"), &lower), S_OK);
    EXPECT_EQ(lower, CLSID_TestObject);

    // 38 characters leave no room for the NUL, so StringFromGUID2 returns 0 rather than
    // truncating.
    WCHAR small[38];
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, small, 38), 0);
    CLSID null_text;
    // A null string is not an error; it yields GUID_NULL.
    EXPECT_EQ(CLSIDFromString(nullptr, &null_text), S_OK);
    EXPECT_EQ(null_text, GUID_NULL);
    GUID g;
    EXPECT_EQ(UuidCreate(&g), RPC_S_OK);
}

// Each string breaks the braced 38-character form in one way, and both parsers must reject it.
TEST(ComGuid, BadStrings) {
    const WCHAR *bad[] = {
        W(""),
        W("6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f602"),      // no braces
        W("{6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f602"),     // no closing brace
        W("{6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f60}"),     // short
        W("{6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f6022}"),   // long
        W("{6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f602}x"),   // trailing text
        W("{6a3f2b1g-4c5d-4e8f-9a01-b2c3d4e5f602}"),    // not hex
        W("{6a3f2b10+4c5d-4e8f-9a01-b2c3d4e5f602}"),    // separator
        W("{6a3f2b104c5d-4e8f-9a01-b2c3d4e5f602-}"),    // separator moved
        W("{ 6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f602}"),
    };
    for (const WCHAR *text : bad) {
        // The output starts as a non-null GUID so the test can see that a failure clears it to
        // GUID_NULL.
        CLSID clsid = CLSID_TestObject;
        // The two parsers report the same failure with different codes: CO_E_CLASSSTRING for
        // CLSIDFromString and E_INVALIDARG for IIDFromString.
        EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING);
        EXPECT_EQ(clsid, GUID_NULL);
        IID iid = CLSID_TestObject;
        EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG);
        EXPECT_EQ(iid, GUID_NULL);
    }
}

// ---- apartments ----
// RPC writes UUIDs without braces, in lower case, into strings it allocates.
TEST(ComGuid, RpcUuidText) {
    RPC_WSTR text = nullptr;
    ASSERT_EQ(UuidToStringW(&CLSID_TestObject, &text), RPC_S_OK);
    EXPECT_EQ(WString(text), W("6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f602"));
    UUID back = GUID_NULL;
    EXPECT_EQ(UuidFromStringW(text, &back), RPC_S_OK);
    EXPECT_EQ(back, CLSID_TestObject);
    // RpcStringFreeW frees the string and also nulls the caller's pointer.
    EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK);
    EXPECT_EQ(text, nullptr);
    RPC_CSTR narrow = nullptr;
    ASSERT_EQ(UuidToStringA(&CLSID_TestObject, &narrow), RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char *>(narrow), "6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f602");
    RpcStringFreeA(&narrow);

    // Upper case parses to the same UUID as the lower-case text RPC writes.
    WCHAR upper[] = W("6A3F2B10-4C5D-4E8F-9A01-B2C3D4E5F602");
    EXPECT_EQ(UuidFromStringW(upper, &back), RPC_S_OK);
    EXPECT_EQ(back, CLSID_TestObject);
    // A null string yields the nil UUID, as CLSIDFromString does.
    EXPECT_EQ(UuidFromStringW(nullptr, &back), RPC_S_OK);
    EXPECT_EQ(back, GUID_NULL);
    WCHAR braced[] = W("{6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f602}"), shortText[] = W("6a3f2b10-4c5d");
    // Unlike CLSIDFromString, the RPC parser rejects braces.
    EXPECT_EQ(UuidFromStringW(braced, &back), RPC_S_INVALID_STRING_UUID);
    EXPECT_EQ(UuidFromStringW(shortText, &back), RPC_S_INVALID_STRING_UUID);
    // A null UUID argument to either call gives RPC_S_INVALID_ARG.
    EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
    EXPECT_EQ(UuidToStringW(nullptr, &text), RPC_S_INVALID_ARG);
}

// Each Step is one call; for Uninit steps the expected value is ignored, and the step index in a
// failure message comes from pointer arithmetic on the initializer list.
TEST(ComApartments, CoInitializeExIsCountedPerThread) {
    enum Op { StaInit, MtaInit, Uninit };
    struct Step {
        Op op;
        HRESULT expected;
    };
    auto run = [](std::initializer_list<Step> steps) {
        for (const Step &s : steps) {
            if (s.op == Uninit)
                CoUninitialize();
            else
                EXPECT_EQ(CoInitializeEx(nullptr, s.op == StaInit ? COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE
                                                                   : COINIT_MULTITHREADED),
                          s.expected)
                    << "step " << (&s - steps.begin());
        }
    };
    // Trace: STA gives S_OK (count 1), a second STA gives S_FALSE (2), and MTA fails with
    // RPC_E_CHANGED_MODE without counting. Uninit drops the count to 1, STA gives S_FALSE (2), and
    // two Uninit calls bring it to 0, so MTA can then succeed with S_OK.
    run({{StaInit, S_OK}, {StaInit, S_FALSE}, {MtaInit, RPC_E_CHANGED_MODE}, {Uninit, 0}, {StaInit, S_FALSE},
         {Uninit, 0}, {Uninit, 0}, {MtaInit, S_OK}});
    // Another thread has its own count and model.
    std::thread([&] {
        // STA counts 1, and the failed MTA call adds nothing, so the first Uninit reaches 0; the
        // second Uninit at zero must be harmless for MTA to get S_OK.
        run({{StaInit, S_OK}, {MtaInit, RPC_E_CHANGED_MODE}, {Uninit, 0}, {Uninit, 0}, {MtaInit, S_OK},
             {MtaInit, S_FALSE}, {Uninit, 0}, {Uninit, 0}});
    }).join();
    // The main thread is still in the MTA with count 1 from above: S_FALSE brings it to 2, two
    // Uninit calls reach 0, and the third is an extra at zero, after which STA starts fresh.
    run({{MtaInit, S_FALSE}, {Uninit, 0}, {Uninit, 0}, {Uninit, 0}, {StaInit, S_OK}, {Uninit, 0}});
    // CoInitialize joins the same per-thread count as an STA CoInitializeEx.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    // The reserved first parameter must be null.
    EXPECT_EQ(CoInitializeEx(reinterpret_cast<LPVOID>(1), COINIT_MULTITHREADED), E_INVALIDARG);
}

// ---- activation ----
DEFINE_GUID(CLSID_NotServed, 0x6a3f2b10, 0x4c5d, 0x4e8f, 0x9a, 0x01, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x03);
// Each CLSID differs from CLSID_TestObject only in the last byte, and each sets up one way for
// activation to fail: registered but not served by the server, path to an absent file, a module
// without DllGetClassObject, never registered, and a CLSID key without InprocServer32.
DEFINE_GUID(CLSID_MissingFile, 0x6a3f2b10, 0x4c5d, 0x4e8f, 0x9a, 0x01, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x04);
DEFINE_GUID(CLSID_NoExport, 0x6a3f2b10, 0x4c5d, 0x4e8f, 0x9a, 0x01, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x05);
DEFINE_GUID(CLSID_Unregistered, 0x6a3f2b10, 0x4c5d, 0x4e8f, 0x9a, 0x01, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x06);
DEFINE_GUID(CLSID_NoInproc, 0x6a3f2b10, 0x4c5d, 0x4e8f, 0x9a, 0x01, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07);

// A Windows-style path under the machine root's drive_c; SetUp links it to the host test server
// library, so loading it goes through drive mapping.
const WCHAR kServerPath[] = W("C:\\Program Files\\Tarnwick\\Tarnwick.Test.Server.dll");

class ComActivation : public tw::testing::MachineTest {
protected:
    // Order matters: the machine must exist before files and registry keys are made under it, and
    // the sink is reset so DllMain counts start at zero for each test.
    void SetUp() override {
        MachineTest::SetUp();
        tw_sink_reset();
        fs::path dir = fs::path(root()) / "drive_c/Program Files/Tarnwick";
        fs::create_directories(dir);
        fs::create_symlink(tw::testing::LibPath("pal_testserver.so"), dir / "Tarnwick.Test.Server.dll");
        Register(CLSID_TestObject, kServerPath);
        Register(CLSID_NotServed, kServerPath);
        Register(CLSID_MissingFile, W("C:\\Program Files\\Tarnwick\\Missing.dll"));
        Register(CLSID_NoExport, Wide(tw::testing::LibPath("pal_testmod_a.so")).c_str());
        WString key = W("CLSID\\") + GuidText(CLSID_NoInproc);
        // A CLSID key with a value but no InprocServer32 subkey; 4 bytes is "x" plus its NUL at 2
        // bytes each.
        ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, W("x"), 4), ERROR_SUCCESS);
        // Activation needs an apartment; TearDown's CoUninitialize balances this call.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override {
        // With no objects or locks left, this last CoUninitialize should unload the server, which
        // the check below confirms.
        CoUninitialize();
        // The last CoUninitialize frees the servers that agree to unload.
        EXPECT_FALSE(Loaded());
        MachineTest::TearDown();
    }
    static void Register(REFCLSID clsid, const WCHAR *path) {
        WString key = W("CLSID\\") + GuidText(clsid) + W("\\InprocServer32");
        // The size includes the terminating NUL, for example a 10-character path takes 22 bytes.
        DWORD cb = static_cast<DWORD>((std::char_traits<WCHAR>::length(path) + 1) * sizeof(WCHAR));
        ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, path, cb), ERROR_SUCCESS);
        // 20 bytes is "Apartment" (9 characters plus NUL) at 2 bytes each.
        ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), W("ThreadingModel"), REG_SZ, W("Apartment"), 20),
                  ERROR_SUCCESS);
    }
    static bool Loaded() {
        // RTLD_NOLOAD returns a handle only if the library is already mapped, so the probe never
        // loads it; dlclose drops the reference the probe added.
        void *h = dlopen(tw::testing::LibPath("pal_testserver.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h) dlclose(h);
        return h != nullptr;
    }
};

TEST_F(ComActivation, CreatedObjectWorks) {
    ITestObject *obj = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&obj)), S_OK);
    LONG sum = 0;
    EXPECT_EQ(obj->Add(2, 40, &sum), S_OK);
    EXPECT_EQ(sum, 42);
    // The server's DllMain got the handle that the loader gives out for the module.
    HMODULE module = nullptr;
    EXPECT_EQ(obj->GetModule(&module), S_OK);
    // The loader finds the module by its Windows base name.
    EXPECT_EQ(module, GetModuleHandleW(W("Tarnwick.Test.Server.dll")));
    // The sink recorded the instance handle DllMain received, which must match the loader's
    // handle.
    EXPECT_EQ(module, tw_sink_instance("server"));
    WCHAR name[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(module, name, MAX_PATH), 0u);
    // The reported file name is the registered Windows path, not the host path behind the symlink.
    EXPECT_EQ(WString(name), WString(kServerPath));

    IUnknown *unk = nullptr;
    EXPECT_EQ(obj->QueryInterface(IID_PPV_ARGS(&unk)), S_OK);
    // The non-null value shows that E_NOINTERFACE writes null to the out pointer.
    IClassFactory *wrong = reinterpret_cast<IClassFactory *>(0x1);
    EXPECT_EQ(obj->QueryInterface(IID_PPV_ARGS(&wrong)), E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
    unk->Release();

    // CLSCTX_ALL and an IUnknown request, as LogonUI asks; one module load for both.
    IUnknown *second = nullptr;
    // A second activation with CLSCTX_ALL reuses the loaded module, so the attach count stays at
    // 1.
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void **>(&second)),
              S_OK);
    EXPECT_EQ(tw_sink_count("server", DLL_PROCESS_ATTACH), 1);
    second->Release();
    obj->Release();
}

// REFCLSID is a reference, so each case refers to the global CLSID constants, which outlive the
// table.
TEST_F(ComActivation, FailuresTable) {
    struct Case {
        const char *what;
        REFCLSID clsid;
        DWORD context;
        HRESULT expected;
    } cases[] = {
        {"not registered", CLSID_Unregistered, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"no InprocServer32", CLSID_NoInproc, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"file missing", CLSID_MissingFile, CLSCTX_INPROC_SERVER, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"no DllGetClassObject", CLSID_NoExport, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
        {"class not served", CLSID_NotServed, CLSCTX_INPROC_SERVER, CLASS_E_CLASSNOTAVAILABLE},
        {"local server only", CLSID_TestObject, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
    };
    // Both entry points must fail with the same code and leave null in the out pointer, which
    // starts non-null so the clearing is visible.
    for (const Case &c : cases) {
        void *out = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, IID_IUnknown, &out), c.expected) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        out = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(CoGetClassObject(c.clsid, c.context, nullptr, IID_IClassFactory, &out), c.expected) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    // A null out pointer is rejected even for a class that would otherwise activate.
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
    // The module without DllGetClassObject was not kept loaded.
    EXPECT_EQ(GetModuleHandleW(W("pal_testmod_a")), nullptr);

    // Aggregation is the class factory's call.
    Both outer;
    void *out = reinterpret_cast<void *>(0x1);
    IUnknown *outer_unknown = static_cast<IAlpha *>(&outer);
    // The test server's factory refuses an outer unknown, and activation passes its
    // CLASS_E_NOAGGREGATION through with null output.
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, outer_unknown, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ComActivation, NeedsAnApartmentOrTheImplicitMta) {
    auto create = [] {
        IUnknown *unk = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&unk));
        if (unk) unk->Release();
        return hr;
    };
    HRESULT plain = S_OK;
    // A fresh thread that never called CoInitializeEx has no apartment while no thread is in the
    // MTA; the fixture's own STA does not count.
    std::thread([&] { plain = create(); }).join();
    EXPECT_EQ(plain, CO_E_NOTINITIALIZED);

    // While a thread is in the MTA, uninitialised threads use the implicit MTA.
    HRESULT implicit = S_OK;
    // The inner thread runs while the outer one holds the MTA, so it falls into the implicit MTA
    // and activation succeeds.
    std::thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        std::thread([&] { implicit = create(); }).join();
        CoUninitialize();
    }).join();
    EXPECT_EQ(implicit, S_OK);
}

TEST_F(ComActivation, HostPathRegistrationAndClassFactory) {
    // Overwrites the InprocServer32 value with the host path, showing that a path without drive
    // mapping also loads.
    Register(CLSID_TestObject, Wide(tw::testing::LibPath("pal_testserver.so")).c_str());
    IClassFactory *factory = nullptr;
    // The class object is taken first and the instance made from it directly, bypassing
    // CoCreateInstance.
    ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)), S_OK);
    ITestObject *obj = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&obj)), S_OK);
    LONG sum = 0;
    EXPECT_EQ(obj->Add(-1, 1, &sum), S_OK);
    EXPECT_EQ(sum, 0);
    obj->Release();
    factory->Release();
}

TEST_F(ComActivation, FreeUnusedLibrariesUnloadsOnlyWhenTheServerAgrees) {
    ITestObject *obj = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&obj)), S_OK);
    // A live object keeps the server loaded, so nothing detaches.
    CoFreeUnusedLibraries();  // an object is alive: S_FALSE
    EXPECT_EQ(tw_sink_count("server", DLL_PROCESS_DETACH), 0);
    EXPECT_TRUE(Loaded());

    IClassFactory *factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)), S_OK);
    // The lock keeps the server loaded even after both the factory and the object are released
    // below.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    obj->Release();
    // With delay 0 the check is immediate, and the lock still keeps the server loaded.
    CoFreeUnusedLibrariesEx(0, 0);  // locked
    EXPECT_TRUE(Loaded());

    ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)), S_OK);
    // Releasing the lock leaves no objects or locks, so the next free call may unload the server.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(tw_sink_count("server", DLL_PROCESS_ATTACH), 1);
    CoFreeUnusedLibraries();
    // Exactly one detach: the module was loaded once and is now unmapped.
    EXPECT_EQ(tw_sink_count("server", DLL_PROCESS_DETACH), 1);
    EXPECT_FALSE(Loaded());

    // The next activation loads it again.
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&obj)), S_OK);
    // The attach count reaching 2 shows a real reload; this object is released so TearDown's
    // unload check holds.
    EXPECT_EQ(tw_sink_count("server", DLL_PROCESS_ATTACH), 2);
    obj->Release();
}

TEST_F(ComActivation, ProgIdsResolveThroughTheRegistry) {
    const WCHAR text[] = W("{6A3F2B10-4C5D-4E8F-9A01-B2C3D4E5F602}");
    // sizeof text includes the NUL: 39 WCHARs, 78 bytes.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, W("Tarnwick.TestObject.1\\CLSID"), nullptr, REG_SZ, text, sizeof text),
              ERROR_SUCCESS);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(W("Tarnwick.TestObject.1"), &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestObject);
    // Text without braces is tried as a ProgID, so CLSIDFromString resolves it too.
    EXPECT_EQ(CLSIDFromString(W("Tarnwick.TestObject.1"), &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestObject);
    EXPECT_EQ(CLSIDFromProgID(W("Tarnwick.Nothing"), &clsid), REGDB_E_CLASSNOTREG);
    // An unknown ProgID gives REGDB_E_CLASSNOTREG from CLSIDFromProgID, but CLSIDFromString
    // reports it as CO_E_CLASSSTRING.
    EXPECT_EQ(CLSIDFromString(W("Tarnwick.Nothing"), &clsid), CO_E_CLASSSTRING);
}

// ---- strings and variants ----
TEST(ComMemory, BstrLayout) {
    BSTR s = SysAllocString(W("abc"));
    ASSERT_NE(s, nullptr);
    DWORD prefix;
    // The 4 bytes before the data hold the byte length, 6 for 3 WCHARs, and the data is followed
    // by a NUL and 8-byte aligned.
    memcpy(&prefix, reinterpret_cast<BYTE *>(s) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(s[3], 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 8, 0u);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);

    // The length, not a NUL, ends a BSTR.
    BSTR embedded = SysAllocStringLen(W("a\0b"), 3);
    EXPECT_EQ(SysStringLen(embedded), 3u);
    EXPECT_EQ(embedded[2], u'b');
    EXPECT_EQ(embedded[3], 0);
    BSTR bytes = SysAllocStringByteLen("abcde", 5);
    EXPECT_EQ(SysStringByteLen(bytes), 5u);
    // 5 bytes hold 2 whole WCHARs, so the character length rounds down to 2.
    EXPECT_EQ(SysStringLen(bytes), 2u);
    // After the 5 bytes come two zero bytes, a NUL WCHAR after the odd byte count.
    EXPECT_EQ(memcmp(bytes, "abcde\0\0", 7), 0);
    // A null source makes a 4-character BSTR whose contents are not set.
    BSTR blank = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(blank), 4u);

    // Reallocation from a part of itself.
    EXPECT_TRUE(SysReAllocString(&s, s + 1));
    EXPECT_EQ(WString(s), WString(W("bc")));
    EXPECT_EQ(SysStringLen(s), 2u);
    // Only the first 2 characters are copied and a NUL is added.
    EXPECT_TRUE(SysReAllocStringLen(&s, W("xyz"), 2));
    EXPECT_EQ(WString(s), WString(W("xy")));
    // A null BSTR pointer gives FALSE rather than a write through null.
    EXPECT_FALSE(SysReAllocString(nullptr, W("x")));

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // Each of the four live BSTRs is freed once.
    for (BSTR b : {s, embedded, bytes, blank}) SysFreeString(b);
}

// Refuses every interface and counts references without deleting, so a stack instance can show
// which calls AddRef or Release.
class Counted : public IUnknown {
public:
    IFACEMETHODIMP QueryInterface(REFIID, void **ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    IFACEMETHODIMP_(ULONG) Release() override { return --refs; }
    ULONG refs = 1;
};

TEST(ComMemory, VariantCopyAndClearOwnTheirContents) {
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    EXPECT_EQ(V_VT(&src), VT_EMPTY);

    src.vt = VT_BSTR;
    // Embedded NUL: the copy must follow the length, not the first NUL.
    src.bstrVal = SysAllocStringLen(W("a\0b"), 3);
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(dst.vt, VT_BSTR);
    // VariantCopy allocates a new BSTR rather than sharing the pointer.
    EXPECT_NE(dst.bstrVal, src.bstrVal);
    EXPECT_EQ(SysStringLen(dst.bstrVal), 3u);
    // 8 bytes cover the 3 WCHARs and the NUL that ends the copy.
    EXPECT_EQ(memcmp(dst.bstrVal, src.bstrVal, 8), 0);

    // Copying over a BSTR frees it; interfaces are AddRef'd and released.
    Counted unk;
    VARIANT iface;
    VariantInit(&iface);
    iface.vt = VT_UNKNOWN;
    iface.punkVal = &unk;
    // dst still holds the BSTR copy, which VariantCopy frees before taking the interface and
    // AddRef'ing it, so refs goes from 1 to 2.
    ASSERT_EQ(VariantCopy(&dst, &iface), S_OK);
    EXPECT_EQ(unk.refs, 2u);
    // VariantClear releases the interface and leaves VT_EMPTY.
    EXPECT_EQ(VariantClear(&dst), S_OK);
    EXPECT_EQ(dst.vt, VT_EMPTY);
    EXPECT_EQ(unk.refs, 1u);

    VARIANT num;
    VariantInit(&num);
    num.vt = VT_I4;
    num.lVal = -7;
    // Scalar types are copied by value, with nothing to free or AddRef.
    ASSERT_EQ(VariantCopy(&dst, &num), S_OK);
    EXPECT_EQ(V_I4(&dst), -7);
    num.vt = VT_BOOL;
    num.boolVal = VARIANT_TRUE;
    ASSERT_EQ(VariantCopy(&dst, &num), S_OK);
    EXPECT_EQ(V_BOOL(&dst), VARIANT_TRUE);

    VARIANT bad;
    VariantInit(&bad);
    // 0x77 is not a valid VARTYPE, so both calls answer DISP_E_BADVARTYPE.
    bad.vt = 0x77;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantCopy(&dst, &bad), DISP_E_BADVARTYPE);
    // Frees src's BSTR; dst now holds only a VT_BOOL.
    EXPECT_EQ(VariantClear(&src), S_OK);
    EXPECT_EQ(src.vt, VT_EMPTY);
    EXPECT_EQ(sizeof(VARIANT), 24u);
}

TEST(ComMemory, SHStrDupAndTaskMemory) {
    LPWSTR copy = nullptr;
    // SHStrDupW allocates with the task allocator, so CoTaskMemRealloc and CoTaskMemFree accept
    // its result.
    ASSERT_EQ(SHStrDupW(W("tile text"), &copy), S_OK);
    EXPECT_EQ(WString(copy), WString(W("tile text")));
    // Growing to 64 characters keeps the existing text.
    copy = static_cast<LPWSTR>(CoTaskMemRealloc(copy, 64 * sizeof(WCHAR)));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(WString(copy), WString(W("tile text")));
    CoTaskMemFree(copy);
    copy = reinterpret_cast<LPWSTR>(0x1);
    // A null source is an error and still sets the out pointer to null.
    EXPECT_EQ(SHStrDupW(nullptr, &copy), E_INVALIDARG);
    EXPECT_EQ(copy, nullptr);
    // Freeing null is a no-op.
    CoTaskMemFree(nullptr);
}

// ---- OleRun ----
class Runnable : public IRunnableObject {
public:
    // result is returned unchanged from every Run call, so the test can follow it through OleRun.
    explicit Runnable(HRESULT result) : result_(result) {}
    // Both IUnknown and IRunnableObject map to one pointer, and each success AddRefs, so refs
    // shows whether the caller released it.
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        if (riid == IID_IUnknown || riid == IID_IRunnableObject) {
            *ppv = static_cast<IRunnableObject *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    IFACEMETHODIMP_(ULONG) Release() override { return --refs; }
    IFACEMETHODIMP GetRunningClass(LPCLSID) override { return E_NOTIMPL; }
    // Counts runs and records whether a bind context came in.
    IFACEMETHODIMP Run(LPBINDCTX pbc) override {
        ++runs;
        bind_context_was_null = pbc == nullptr;
        return result_;
    }
    // Reports running only after Run was called at least once.
    IFACEMETHODIMP_(BOOL) IsRunning() override { return runs > 0; }
    IFACEMETHODIMP LockRunning(BOOL, BOOL) override { return E_NOTIMPL; }
    IFACEMETHODIMP SetContainedObject(BOOL) override { return E_NOTIMPL; }
    ULONG refs = 1;
    int runs = 0;
    bool bind_context_was_null = false;

private:
    HRESULT result_;
};

TEST(ComOle, OleRunRunsRunnableObjectsAndPassesTheirResult) {
    // Each result, success or failure, must come back unchanged from OleRun after exactly one Run
    // with a null bind context.
    for (HRESULT result : {S_OK, S_FALSE, E_FAIL, E_OUTOFMEMORY}) {
        Runnable obj(result);
        EXPECT_EQ(OleRun(&obj), result);
        EXPECT_EQ(obj.runs, 1);
        EXPECT_TRUE(obj.bind_context_was_null);
        // Back at 1, the reference from QueryInterface was released.
        EXPECT_EQ(obj.refs, 1u);  // the interface it asked for was released
    }
    Counted plain;  // no IRunnableObject: always running
    // An object that does not answer IRunnableObject is taken as running: S_OK and no reference
    // left behind.
    EXPECT_EQ(OleRun(&plain), S_OK);
    EXPECT_EQ(plain.refs, 1u);
    EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
}

// ---- the built-in Network List Manager ----
class ComNetworkList : public tw::testing::MachineTest {
protected:
    // The manager is created with CoCreateInstance, which needs an apartment.
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        MachineTest::TearDown();
    }
    static void SetDword(const WCHAR *name, DWORD value) {
        // Values under this key stand in for the machine's network state when the manager is
        // queried.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\PalSimulation\\Network"), name, REG_DWORD, &value,
                                  sizeof value),
                  ERROR_SUCCESS);
    }
    static void SetName(const WCHAR *name) {
        // Counts the NUL in bytes, as the REG_SZ value needs.
        DWORD cb = static_cast<DWORD>((std::char_traits<WCHAR>::length(name) + 1) * sizeof(WCHAR));
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\PalSimulation\\Network"), W("Name"), REG_SZ, name,
                                  cb),
                  ERROR_SUCCESS);
    }
    // The names of the networks GetNetworks lists.
    static std::vector<WString> Listed(INetworkListManager *manager, NLM_ENUM_NETWORK flags) {
        std::vector<WString> names;
        IEnumNetworks *networks = nullptr;
        EXPECT_EQ(manager->GetNetworks(flags, &networks), S_OK);
        if (!networks) return names;
        // One network per Next call; any result other than S_OK ends the loop and must report
        // nothing fetched.
        for (;;) {
            INetwork *network = nullptr;
            ULONG fetched = 0;
            if (networks->Next(1, &network, &fetched) != S_OK) {
                EXPECT_EQ(fetched, 0u);
                break;
            }
            BSTR name = nullptr;
            EXPECT_EQ(network->GetName(&name), S_OK);
            // Built with the BSTR's length, so the name is copied in full.
            names.push_back(WString(name, SysStringLen(name)));
            SysFreeString(name);
            network->Release();
        }
        networks->Release();
        return names;
    }
};

TEST_F(ComNetworkList, AnswersFromTheSimulatedMachine) {
    struct Case {
        DWORD connectivity;
        const WCHAR *name;  // null: not set
        bool connected, internet;
        // listed holds the expected name of the only connected network; an empty value means none.
        WString listed;  // the one connected network; empty: none
    } cases[] = {
        {NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV4_LOCALNETWORK, W("Office"), true, true, W("Office")},
        {NLM_CONNECTIVITY_IPV6_INTERNET, W("Caf\u00e9"), true, true, W("Caf\u00e9")},
        {NLM_CONNECTIVITY_IPV4_LOCALNETWORK, nullptr, true, false, W("Network")},
        {NLM_CONNECTIVITY_IPV4_NOTRAFFIC, W("Lab"), true, false, W("Lab")},
        {NLM_CONNECTIVITY_DISCONNECTED, W("Office"), false, false, W("")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.connectivity);
        // Clears any name from the previous case; on the first pass the value may not exist, so
        // the result is not checked.
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\PalSimulation\\Network"), W("Name"));
        SetDword(W("Connectivity"), c.connectivity);
        if (c.name) SetName(c.name);
        INetworkListManager *manager = nullptr;
        // A new manager is made for each case after the registry values change.
        ASSERT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&manager)), S_OK);
        NLM_CONNECTIVITY connectivity;
        EXPECT_EQ(manager->GetConnectivity(&connectivity), S_OK);
        EXPECT_EQ(static_cast<DWORD>(connectivity), c.connectivity);
        // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so a call that wrote nothing would fail the
        // check.
        VARIANT_BOOL connected = 7, internet = 7;
        EXPECT_EQ(manager->get_IsConnected(&connected), S_OK);
        EXPECT_EQ(manager->get_IsConnectedToInternet(&internet), S_OK);
        EXPECT_EQ(connected, c.connected ? VARIANT_TRUE : VARIANT_FALSE);
        EXPECT_EQ(internet, c.internet ? VARIANT_TRUE : VARIANT_FALSE);

        std::vector<WString> expected;
        if (!c.listed.empty()) expected.push_back(c.listed);
        EXPECT_EQ(Listed(manager, NLM_ENUM_NETWORK_CONNECTED), expected);
        // ALL lists the same as CONNECTED, and DISCONNECTED is always empty, so at most one
        // network exists.
        EXPECT_EQ(Listed(manager, NLM_ENUM_NETWORK_ALL), expected);
        EXPECT_EQ(Listed(manager, NLM_ENUM_NETWORK_DISCONNECTED), std::vector<WString>());

        // The network reports what the manager does.
        IEnumNetworks *networks = nullptr;
        ASSERT_EQ(manager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, &networks), S_OK);
        INetwork *got[2] = {};
        // 9 shows that fetched is written; asking for 2 when at most 1 exists returns S_FALSE.
        ULONG fetched = 9;
        EXPECT_EQ(networks->Next(2, got, &fetched), S_FALSE);
        EXPECT_EQ(fetched, c.connected ? 1u : 0u);
        if (got[0]) {
            EXPECT_EQ(got[0]->GetConnectivity(&connectivity), S_OK);
            EXPECT_EQ(static_cast<DWORD>(connectivity), c.connectivity);
            EXPECT_EQ(got[0]->get_IsConnectedToInternet(&internet), S_OK);
            EXPECT_EQ(internet, c.internet ? VARIANT_TRUE : VARIANT_FALSE);
            GUID id;
            ASSERT_EQ(got[0]->GetNetworkId(&id), S_OK);
            INetwork *same = nullptr;
            // The id from the enumerated network must resolve back through the manager.
            ASSERT_EQ(manager->GetNetwork(id, &same), S_OK);
            same->Release();
            EXPECT_EQ(got[0]->SetName(nullptr), E_NOTIMPL);
            got[0]->Release();
        }
        networks->Release();

        IEnumNetworks *none = reinterpret_cast<IEnumNetworks *>(0x1);
        // 4 is none of CONNECTED (1), DISCONNECTED (2) or ALL (3), so the call fails and writes
        // null.
        EXPECT_EQ(manager->GetNetworks(static_cast<NLM_ENUM_NETWORK>(4), &none), E_INVALIDARG);
        EXPECT_EQ(none, nullptr);
        UINT count = 0;
        // No type information is offered.
        EXPECT_EQ(manager->GetTypeInfoCount(&count), E_NOTIMPL);
        manager->Release();
    }
}

TEST_F(ComNetworkList, HostDefaultAbsentSwitchAndRegisteredServerWins) {
    // Without simulation values the host's interfaces decide; the answers agree with each other.
    INetworkListManager *manager = nullptr;
    // No simulation values are set here, so the answers come from the host.
    ASSERT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&manager)), S_OK);
    NLM_CONNECTIVITY connectivity;
    ASSERT_EQ(manager->GetConnectivity(&connectivity), S_OK);
    const DWORD known = NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET;
    // Only the two internet bits may be set.
    EXPECT_EQ(connectivity & ~known, 0u);
    VARIANT_BOOL connected = 7;
    EXPECT_EQ(manager->get_IsConnected(&connected), S_OK);
    // Connected exactly when some connectivity bit is set, with the network named "Network" since
    // no Name value exists.
    EXPECT_EQ(connected, connectivity ? VARIANT_TRUE : VARIANT_FALSE);
    std::vector<WString> expected;
    if (connectivity) expected.push_back(W("Network"));
    EXPECT_EQ(Listed(manager, NLM_ENUM_NETWORK_CONNECTED), expected);
    manager->Release();

    // Absent set to 1 makes the built-in class look unregistered; setting it back to 0 restores it
    // for the next step.
    SetDword(W("Absent"), 1);
    void *out = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager, &out),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    SetDword(W("Absent"), 0);

    // A registered server is asked instead (this one does not serve the class).
    WString key = W("CLSID\\") + GuidText(CLSID_NetworkListManager) + W("\\InprocServer32");
    WString path = Wide(tw::testing::LibPath("pal_testserver.so"));
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, path.c_str(),
                              static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager, &out),
              CLASS_E_CLASSNOTAVAILABLE);
}

}  // namespace
