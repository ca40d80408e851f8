// The QR renderer component: an in-process COM server with one class. It draws what it is asked for and
// records every call (qr_renderer_record.h); ShowExpanded and ShowSessions open no window here, the record is
// their effect.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "qr_image.h"
#include "qr_renderer.h"
#include "qr_renderer_record.h"
#include "served_object.h"
#include "standin_text.h"
#include "static_class_factory.h"
#include "wide_string.h"

namespace {

// These count live Renderer objects and LockServer locks; DllCanUnloadNow allows unloading only
// when both are zero.
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};

const char kMessagePrefix[] = "message::";

// A null BSTR is the empty string; embedded NULs are kept.
std::string Utf8(BSTR text) { return standin_text::Utf8(WStringView(text, SysStringLen(text))); }

// A switch is on only when its REG_DWORD equals exactly 1; a missing value, another type or any
// other number leaves it off. It is read on each call, so a test can flip it between calls.
bool Switch(const WCHAR *name) {
    DWORD value = 0, cb = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, QR_RENDERER_SETTINGS_KEY, name, RRF_RT_REG_DWORD, nullptr, &value, &cb) ==
               ERROR_SUCCESS &&
           value == 1;
}

// rfind from position 0 matches only at the start, so "x message::" is treated as QR text.
bool IsMessage(const std::string &text) { return text.rfind(kMessagePrefix, 0) == 0; }

// Nothing is recorded when PAL_ROOT is unset or empty. A failed append is ignored, so recording
// never changes a call's result.
void Record(const char *call, const std::string &text, bool ok) {
    const char *root = getenv("PAL_ROOT");
    if (!root || !*root) return;
    qr_renderer::RenderRecord r;
    r.call = call;
    r.text = text;
    // ShowSessions calls are always kind "user"; every other call is "message" or "qr", chosen by
    // the text's prefix.
    r.kind = std::string(call) == "sessions" ? "user" : IsMessage(text) ? "message" : "qr";
    r.ok = ok;
    r.pid = static_cast<int>(getpid());
    qr_renderer::AppendRenderRecord(root, r);
}

class Renderer final : public standins::ServedObject<IQrRendererComponent, IID_IDispatch, IID_IQrRendererComponent> {
public:
    Renderer() { ++g_objects; }
    ~Renderer() { --g_objects; }

    // The IDispatch methods all return E_NOTIMPL, so callers have to use the vtable methods.
    IFACEMETHODIMP GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
    IFACEMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    IFACEMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    IFACEMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override {
        return E_NOTIMPL;
    }
    IFACEMETHODIMP ToString(BSTR *text) override {
        if (text) *text = nullptr;
        return E_NOTIMPL;
    }

    IFACEMETHODIMP GenerateImage(BSTR text, BSTR *image) override {
        // The output is cleared before drawing, so a failed call leaves it null.
        if (!image) return E_POINTER;
        *image = nullptr;
        const std::string in = Utf8(text);
        HRESULT hr = Draw(in, image);
        // Every outcome is recorded, with ok taken from the HRESULT.
        Record("image", in, SUCCEEDED(hr));
        return hr;
    }

    IFACEMETHODIMP ShowExpanded(BSTR text) override {
        const std::string in = Utf8(text);
        // ShowExpanded shares the Fail switch with GenerateImage and draws nothing; the record is
        // its only effect.
        HRESULT hr = Switch(W("Fail")) ? E_FAIL : S_OK;
        Record("expand", in, SUCCEEDED(hr));
        return hr;
    }

    IFACEMETHODIMP ShowSessions(BSTR user_id) override {
        const std::string in = Utf8(user_id);
        HRESULT hr = Switch(W("SessionsFail")) ? E_FAIL : S_OK;
        Record("sessions", in, SUCCEEDED(hr));
        return hr;
    }

private:
    static HRESULT Draw(const std::string &text, BSTR *image) {
        if (Switch(W("Fail"))) return E_FAIL;
        // Message text is hashed for the pattern with its prefix included; any other text goes to
        // the QR encoder.
        std::vector<uint8_t> png = IsMessage(text) ? qr_renderer::MessagePng(text) : qr_renderer::QrPng(text);
        if (png.empty()) return E_INVALIDARG;  // nothing to encode, or too long for a QR code
        std::string out = Switch(W("DataUrlPrefix")) ? "data:image/png;base64," : "";
        out += qr_renderer::Base64(png);
        // The prefix and the Base64 output are pure ASCII, so widening each char gives correct
        // UTF-16.
        WString wide(out.begin(), out.end());  // ASCII
        *image = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        // SysAllocStringLen returns null when allocation fails, and that case becomes
        // E_OUTOFMEMORY.
        return *image ? S_OK : E_OUTOFMEMORY;
    }
};

HRESULT CreateRenderer(const GUID &, REFIID riid, void **ppv) { return standins::CreateAndQuery<Renderer>(riid, ppv); }

// The factory is given g_locks so that LockServer counts toward DllCanUnloadNow.
standins::StaticClassFactory g_factory(CLSID_QrRendererComponent, CreateRenderer, &g_locks);

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only this one class is served, and the factory's QueryInterface hands out IUnknown or
    // IClassFactory.
    if (rclsid != CLSID_QrRendererComponent) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow(void) { return g_objects.load() == 0 && g_locks.load() == 0 ? S_OK : S_FALSE; }
