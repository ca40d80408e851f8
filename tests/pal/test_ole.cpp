// OLE: VariantChangeType to text (the form event sinks read URLs in), OleCreate's failures, and
// OleSetContainedObject reaching IRunnableObject.
#include <gtest/gtest.h>

#include <ole2.h>
#include <oleauto.h>

#include "machine_fixture.h"
#include "wide_string.h"

namespace {

// Converts each case to VT_BSTR: by value, by reference, empty, numeric and bool. The target is
// preset to VT_I4 4242, so a failing case is shown to leave it untouched.
TEST(Ole, VariantChangeTypeToText) {
    BSTR text = SysAllocString(W("https://example/x"));
    // inner points at the same BSTR as text without copying it and is never cleared. text is freed
    // once, at the end.
    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_BSTR;
    inner.bstrVal = text;
    LONG number = -42;
    VARIANT_BOOL yes = VARIANT_TRUE;
    struct Case {
        const char *what;
        VARIANT v;
        USHORT flags;
        HRESULT hr;
        const char16_t *want;
    } cases[] = {
        {"bstr", [&] { VARIANT v; VariantInit(&v); v.vt = VT_BSTR; v.bstrVal = text; return v; }(), 0, S_OK,
         u"https://example/x"},
        {"byref variant", [&] { VARIANT v; VariantInit(&v); v.vt = VT_BYREF | VT_VARIANT; v.pvarVal = &inner; return v; }(),
         0, S_OK, u"https://example/x"},
        {"byref bstr", [&] { VARIANT v; VariantInit(&v); v.vt = VT_BYREF | VT_BSTR; v.pbstrVal = &text; return v; }(), 0,
         S_OK, u"https://example/x"},
        {"empty", [&] { VARIANT v; VariantInit(&v); return v; }(), 0, S_OK, u""},
        {"i4", [&] { VARIANT v; VariantInit(&v); v.vt = VT_I4; v.lVal = 7; return v; }(), 0, S_OK, u"7"},
        {"byref i4", [&] { VARIANT v; VariantInit(&v); v.vt = VT_BYREF | VT_I4; v.plVal = &number; return v; }(), 0,
         S_OK, u"-42"},
        {"uint", [&] { VARIANT v; VariantInit(&v); v.vt = VT_UINT; v.uintVal = 2; return v; }(), 0, S_OK, u"2"},
        {"bool", [&] { VARIANT v; VariantInit(&v); v.vt = VT_BYREF | VT_BOOL; v.pboolVal = &yes; return v; }(), 0,
         S_OK, u"-1"},
        {"alpha bool", [&] { VARIANT v; VariantInit(&v); v.vt = VT_BOOL; v.boolVal = VARIANT_FALSE; return v; }(),
         VARIANT_ALPHABOOL, S_OK, u"False"},
        {"null", [&] { VARIANT v; VariantInit(&v); v.vt = VT_NULL; return v; }(), 0, DISP_E_TYPEMISMATCH, nullptr},
        {"dispatch", [&] { VARIANT v; VariantInit(&v); v.vt = VT_DISPATCH; v.pdispVal = nullptr; return v; }(), 0,
         DISP_E_TYPEMISMATCH, nullptr},
        {"null byref", [&] { VARIANT v; VariantInit(&v); v.vt = VT_BYREF | VT_VARIANT; v.pvarVal = nullptr; return v; }(),
         0, DISP_E_TYPEMISMATCH, nullptr},
    };
    // Each case's VARIANT is built by a lambda invoked in place. The by-reference cases point at
    // locals that outlive the loop.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        VARIANT out;
        VariantInit(&out);
        out.vt = VT_I4;  // sentinel: untouched on failure
        out.lVal = 4242;
        // With flags 0, VARIANT_TRUE becomes the number text "-1". VARIANT_ALPHABOOL gives words
        // instead, so VARIANT_FALSE becomes "False".
        ASSERT_EQ(VariantChangeType(&out, &c.v, c.flags, VT_BSTR), c.hr);
        if (c.want) {
            ASSERT_EQ(out.vt, VT_BSTR);
            EXPECT_EQ(WString(out.bstrVal), WString(c.want));
            EXPECT_NE(out.bstrVal, text);  // a copy the caller owns
        } else {
            EXPECT_EQ(out.vt, VT_I4);
            EXPECT_EQ(out.lVal, 4242);
        }
        // Frees the converted BSTR on success; on failure it clears the VT_I4 sentinel.
        VariantClear(&out);
    }
    // In place: the source is replaced by its converted copy.
    VARIANT same;
    VariantInit(&same);
    same.vt = VT_I4;
    same.lVal = 12;
    // Source and destination are the same VARIANT, so 12 as VT_I4 is replaced by the text "12".
    ASSERT_EQ(VariantChangeType(&same, &same, 0, VT_BSTR), S_OK);
    EXPECT_EQ(WString(same.bstrVal), W("12"));
    VariantClear(&same);
    // Freed last, because the cases and inner still point at it.
    SysFreeString(text);
}

// A stack object that records the flag passed to SetContainedObject. Release never deletes, so
// refs only counts the references held.
class Runnable final : public IRunnableObject {
public:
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
    IFACEMETHODIMP Run(LPBINDCTX) override { return S_OK; }
    IFACEMETHODIMP_(BOOL) IsRunning() override { return TRUE; }
    IFACEMETHODIMP LockRunning(BOOL, BOOL) override { return S_OK; }
    IFACEMETHODIMP SetContainedObject(BOOL f) override {
        contained = f;
        return S_OK;
    }
    ULONG refs = 1;
    BOOL contained = FALSE;
};

TEST(Ole, SetContainedObjectAndCreateFailures) {
    Runnable r;
    EXPECT_EQ(OleSetContainedObject(&r, TRUE), S_OK);
    EXPECT_TRUE(r.contained);
    // refs is back at 1, so every reference OleSetContainedObject took was released.
    EXPECT_EQ(r.refs, 1u);
    // A null object is refused with E_INVALIDARG.
    EXPECT_EQ(OleSetContainedObject(nullptr, TRUE), E_INVALIDARG);

    std::string root = tw::testing::MakeFreshMachine();
    // A non-null preset shows that a failing OleCreate sets the out pointer to null.
    void *obj = reinterpret_cast<void *>(0x1);
    // Called before CoInitializeEx, so the call fails with CO_E_NOTINITIALIZED.
    EXPECT_EQ(OleCreate(CLSID_WebBrowser, IID_IOleObject, OLERENDER_DRAW, nullptr, nullptr, nullptr, &obj),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(obj, nullptr);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    obj = reinterpret_cast<void *>(0x1);
    // Once COM is initialised, the failure becomes REGDB_E_CLASSNOTREG: no class is registered for
    // CLSID_WebBrowser here.
    EXPECT_EQ(OleCreate(CLSID_WebBrowser, IID_IOleObject, OLERENDER_DRAW, nullptr, nullptr, nullptr, &obj),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(obj, nullptr);
    // Pairs with the successful CoInitializeEx above, before the machine root is removed.
    CoUninitialize();
    tw::testing::RemoveMachine(root);
}

}  // namespace
