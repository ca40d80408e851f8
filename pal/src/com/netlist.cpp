// The Network List Manager, served built in; netlistmgr.h describes the simulation values it reads. The
// state is read on every call, so a test can change it while objects are alive; a network object keeps
// what it was enumerated with. Windows' own probe of the internet is not simulated: a host interface with
// an address counts as internet.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include <windows.h>
#include <netlistmgr.h>

#include "internal/com_object.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

// Read from HKEY_LOCAL_MACHINE on every query, so changes show up at the next call.
const WCHAR kSimulationKey[] = W("SOFTWARE\\PalSimulation\\Network");

// True only when the value exists and is a DWORD.
bool read_dword(const WCHAR *name, DWORD *out) {
    DWORD cb = sizeof *out;
    return RegGetValueW(HKEY_LOCAL_MACHINE, kSimulationKey, name, RRF_RT_REG_DWORD, nullptr, out, &cb) ==
           ERROR_SUCCESS;
}

// Falls back to "Network" when the value is missing, is not a string, holds less than one
// character plus terminator, fails the second read, or starts with a NUL.
WString read_name() {
    DWORD cb = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSimulationKey, W("Name"), RRF_RT_REG_SZ, nullptr, nullptr, &cb) !=
            ERROR_SUCCESS ||
        cb < 2 * sizeof(WCHAR))
        return W("Network");
    WString name(cb / sizeof(WCHAR) + 1, u'\0');
    cb = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSimulationKey, W("Name"), RRF_RT_REG_SZ, nullptr, name.data(), &cb) !=
        ERROR_SUCCESS)
        return W("Network");
    name.resize(pal::wview(name.c_str()).size());
    return name.empty() ? WString(W("Network")) : name;
}

// Any up, non-loopback IPv4 address sets the IPv4 internet flag. An IPv6 address counts only when
// its first byte masked with 0xE0 is 0x20: 2a00:: gives 0x20 and counts, fe80:: gives 0xE0 and
// does not. If getifaddrs fails, the result is disconnected.
DWORD host_connectivity() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return NLM_CONNECTIVITY_DISCONNECTED;
    DWORD flags = NLM_CONNECTIVITY_DISCONNECTED;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            flags |= NLM_CONNECTIVITY_IPV4_INTERNET;
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const in6_addr &ip = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr)->sin6_addr;
            if ((ip.s6_addr[0] & 0xE0) == 0x20) flags |= NLM_CONNECTIVITY_IPV6_INTERNET;  // global unicast
        }
    }
    freeifaddrs(list);
    return flags;
}

// A snapshot of the simulated or host state. Any connectivity flag at all counts as connected;
// either internet flag counts as internet.
struct State {
    NLM_CONNECTIVITY connectivity;
    WString name;
    bool connected() const { return connectivity != NLM_CONNECTIVITY_DISCONNECTED; }
    bool internet() const {
        return (connectivity & (NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET)) != 0;
    }
};

State current_state() {
    DWORD c = 0;
    // A Connectivity value in the registry replaces the host probe entirely and is used as
    // written. The name always comes from the registry or its fallback.
    if (!read_dword(W("Connectivity"), &c)) c = host_connectivity();
    return State{static_cast<NLM_CONNECTIVITY>(c), read_name()};
}

// True only when Absent exists and is nonzero.
bool manager_absent() {
    DWORD absent = 0;
    return read_dword(W("Absent"), &absent) && absent != 0;
}

// A stable id per network name (FNV-1a over the UTF-16 units, spread over the GUID).
GUID network_id(const WString &name) {
    uint64_t h1 = 14695981039346656037ull, h2 = 1099511628211ull * 31;
    for (WCHAR c : name) {
        h1 = (h1 ^ c) * 1099511628211ull;
        h2 = (h2 ^ (c + 0x9E37u)) * 1099511628211ull;
    }
    GUID g;
    g.Data1 = static_cast<uint32_t>(h1 >> 32);
    g.Data2 = static_cast<uint16_t>(h1 >> 16);
    g.Data3 = static_cast<uint16_t>((h1 & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(h2 >> (8 * i));
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

// Returns E_POINTER for a null out pointer, before writing anything.
HRESULT put_bool(VARIANT_BOOL *out, bool value) {
    if (!out) return E_POINTER;
    *out = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Answers from the state it was made with, not the current one. GetName and GetDescription both
// return the network name. The category is always private and the domain type always non-domain.
class Network final : public pal::com::Object<INetwork> {
public:
    explicit Network(State s) : s_(std::move(s)) {}
    HRESULT STDMETHODCALLTYPE GetName(BSTR *out) override { return copy(out); }
    HRESULT STDMETHODCALLTYPE SetName(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR *out) override { return copy(out); }
    HRESULT STDMETHODCALLTYPE SetDescription(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkId(GUID *out) override {
        if (!out) return E_POINTER;
        *out = network_id(s_.name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDomainType(NLM_DOMAIN_TYPE *out) override {
        if (!out) return E_POINTER;
        *out = NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections **out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetTimeCreatedAndConnected(DWORD *, DWORD *, DWORD *, DWORD *) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL *out) override {
        return put_bool(out, s_.internet());
    }
    HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL *out) override { return put_bool(out, s_.connected()); }
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY *out) override {
        if (!out) return E_POINTER;
        *out = s_.connectivity;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCategory(NLM_NETWORK_CATEGORY *out) override {
        if (!out) return E_POINTER;
        *out = NLM_NETWORK_CATEGORY_PRIVATE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCategory(NLM_NETWORK_CATEGORY) override { return E_NOTIMPL; }

private:
    // The caller owns the returned BSTR.
    HRESULT copy(BSTR *out) {
        if (!out) return E_POINTER;
        *out = SysAllocStringLen(s_.name.data(), static_cast<UINT>(s_.name.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    State s_;
};

// The connected network, if any, as it was when the enumeration was made.
class Networks final : public pal::com::Object<IEnumNetworks> {
public:
    Networks(bool has_network, State s, ULONG next = 0) : has_(has_network), s_(std::move(s)), next_(next) {}
    HRESULT STDMETHODCALLTYPE get__NewEnum(IEnumVARIANT **out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    // A request for more than one element needs fetched, as COM enumerators require. If allocation
    // fails, the networks already placed are released and nothing is returned. For example, celt 2
    // with one network left gives out[0], fetched 1 and S_FALSE.
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, INetwork **out, ULONG *fetched) override {
        if (fetched) *fetched = 0;
        if (!out) return E_POINTER;
        if (celt != 1 && !fetched) return E_INVALIDARG;
        ULONG n = 0;
        while (n < celt && next_ < count()) {
            Network *network = new (std::nothrow) Network(s_);
            if (!network) {
                while (n > 0) out[--n]->Release();
                return E_OUTOFMEMORY;
            }
            out[n++] = network;
            ++next_;
        }
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    // Clamps to what is left: celt 3 with one left advances by 1 and returns S_FALSE.
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
        ULONG left = count() - next_;
        next_ += celt < left ? celt : left;
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    // The clone starts at the same position but moves independently.
    HRESULT STDMETHODCALLTYPE Clone(IEnumNetworks **out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) Networks(has_, s_, next_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    ULONG count() const { return has_ ? 1 : 0; }
    bool has_;
    State s_;
    ULONG next_;
};

class Manager final : public pal::com::Object<INetworkListManager> {
public:
    // flags must be nonzero and within NLM_ENUM_NETWORK_ALL.
    HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks **out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (flags == 0 || (flags & ~NLM_ENUM_NETWORK_ALL)) return E_INVALIDARG;
        State s = current_state();
        // Only the connected network is known: a disconnected machine lists none.
        bool listed = s.connected() && (flags & NLM_ENUM_NETWORK_CONNECTED);
        *out = new (std::nothrow) Networks(listed, std::move(s));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // The id must match the current name's id while connected; anything else is E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE GetNetwork(GUID id, INetwork **out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        State s = current_state();
        if (!s.connected() || network_id(s.name) != id) return E_INVALIDARG;
        *out = new (std::nothrow) Network(std::move(s));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections **out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID, INetworkConnection **out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    // Each property reads the state afresh, unlike Network objects.
    HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL *out) override {
        if (!out) return E_POINTER;
        return put_bool(out, current_state().internet());
    }
    HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL *out) override {
        if (!out) return E_POINTER;
        return put_bool(out, current_state().connected());
    }
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY *out) override {
        if (!out) return E_POINTER;
        *out = current_state().connectivity;
        return S_OK;
    }
};

// Registered during static initialisation. While Absent is nonzero, the class is reported as not
// registered. It needs no elevated caller.
const bool registered = pal::com::register_builtin(
    {CLSID_NetworkListManager, [](REFIID riid, void **ppv) { return pal::com::create<Manager>(riid, ppv); },
     [] { return !manager_absent(); }, false});

}  // namespace
