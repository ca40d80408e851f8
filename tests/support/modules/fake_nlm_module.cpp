// A stand-in Network List Manager for the probe's network-name tests: an in-process server of
// CLSID_NetworkListManager whose connected networks come from env TW_FAKE_NETWORKS
// ("name=connectivity hex;..."; "FAIL" makes GetNetworks fail). FakeNlmLiveObjects counts the objects alive.
#include <windows.h>

#include <netlistmgr.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "standin_text.h"
#include "static_class_factory.h"
#include "wide_string.h"

namespace {

// Number of Base-derived objects alive across every class in this module, raised in Base's
// constructor and lowered in its destructor; FakeNlmLiveObjects and DllCanUnloadNow read it. The
// class factory g_factory is not a Base and is not counted.
std::atomic<LONG> g_live{0};

// One configured network: its name as UTF-16 and the flags that Network::GetConnectivity returns
// unchanged.
struct Entry {
    WString name;
    NLM_CONNECTIVITY connectivity;
};

// Parses TW_FAKE_NETWORKS again on every call, so a test may change the variable between
// GetNetworks calls. Items are split at ';' and each item at its first '='; the text after '=' is
// read by strtoul in base 16, e.g. "Home=40;Work=1" gives Home with 0x40 and Work with 0x1. An
// item without '=' is skipped. Unset or empty gives no networks with *fail false. Only the exact
// text "FAIL" sets *fail.
std::vector<Entry> Configured(bool *fail) {
    std::vector<Entry> out;
    const char *env = getenv("TW_FAKE_NETWORKS");
    std::string text = env ? env : "";
    *fail = text == "FAIL";
    if (*fail) return out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            out.push_back({standin_text::Utf16(item.substr(0, eq)),
                           static_cast<NLM_CONNECTIVITY>(strtoul(item.c_str() + eq + 1, nullptr, 16))});
        }
        // Steps past the ';'. On the last item end equals the size, so at passes it and the loop
        // ends; a trailing ';' adds no item.
        at = end + 1;
    }
    return out;
}

// Shared IUnknown/IDispatch plumbing for each object here. The reference count starts at 1, so the
// creator owns the first reference. Every IDispatch method answers E_NOTIMPL.
template <class I>
class Base : public I {
public:
    Base() { ++g_live; }
    virtual ~Base() { --g_live; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == __uuidof(I)) {
            *ppv = static_cast<I *>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    // Deletes through the virtual destructor, so g_live drops once the last reference goes.
    ULONG STDMETHODCALLTYPE Release() override {
        LONG n = --refs_;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override {
        return E_NOTIMPL;
    }

private:
    std::atomic<LONG> refs_{1};
};

// One network built from its own copy of an Entry. Only GetName and GetConnectivity answer; every
// other method returns E_NOTIMPL.
class Network final : public Base<INetwork> {
public:
    explicit Network(Entry e) : e_(std::move(e)) {}
    // Allocates a new BSTR on each call, and the caller frees it. E_OUTOFMEMORY is returned when
    // the allocation fails.
    HRESULT STDMETHODCALLTYPE GetName(BSTR *name) override {
        *name = SysAllocString(e_.name.c_str());
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE SetName(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDescription(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkId(GUID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDomainType(NLM_DOMAIN_TYPE *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTimeCreatedAndConnected(DWORD *, DWORD *, DWORD *, DWORD *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY *c) override {
        *c = e_.connectivity;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCategory(NLM_NETWORK_CATEGORY *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCategory(NLM_NETWORK_CATEGORY) override { return E_NOTIMPL; }

private:
    Entry e_;
};

// Enumerator over the entries read when GetNetworks ran; next_ is the cursor that Next advances
// and Reset rewinds.
class Networks final : public Base<IEnumNetworks> {
public:
    explicit Networks(std::vector<Entry> all) : all_(std::move(all)) {}
    HRESULT STDMETHODCALLTYPE get__NewEnum(IEnumVARIANT **) override { return E_NOTIMPL; }
    // Creates up to celt new Network objects, each holding one reference that the caller owns.
    // Returns S_OK only when all celt were filled. With two entries, Next(1) gives S_OK twice, and
    // a third call fetches 0 and gives S_FALSE.
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, INetwork **out, ULONG *fetched) override {
        ULONG n = 0;
        while (n < celt && next_ < all_.size()) out[n++] = new Network(all_[next_++]);
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumNetworks **) override { return E_NOTIMPL; }

private:
    std::vector<Entry> all_;
    size_t next_ = 0;
};

class Manager final : public Base<INetworkListManager> {
public:
    HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks **out) override {
        *out = nullptr;
        bool fail = false;
        std::vector<Entry> all = Configured(&fail);
        // Flags other than NLM_ENUM_NETWORK_CONNECTED fail the same way as "FAIL"; *out stays null
        // in both cases.
        if (fail || flags != NLM_ENUM_NETWORK_CONNECTED) return E_FAIL;
        *out = new Networks(std::move(all));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNetwork(GUID, INetwork **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID, INetworkConnection **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY *) override { return E_NOTIMPL; }
};

// Create callback handed to g_factory; its GUID argument is not used.
HRESULT CreateManager(const GUID &, REFIID riid, void **ppv) { return standins::CreateAndQuery<Manager>(riid, ppv); }

// The module's one factory, for CLSID_NetworkListManager only. It is a static object and takes no
// part in g_live.
standins::StaticClassFactory g_factory(CLSID_NetworkListManager, CreateManager, nullptr);

}  // namespace

// Exported so tests can check that every object they got was released.
extern "C" __attribute__((visibility("default"))) LONG FakeNlmLiveObjects() { return g_live.load(); }

// Clears *ppv before any check, so every failure except a null ppv leaves it null; any other class
// id gets CLASS_E_CLASSNOTAVAILABLE.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_NetworkListManager) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

// S_OK only once no Base object is alive.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_live.load() == 0 ? S_OK : S_FALSE; }
