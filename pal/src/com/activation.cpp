// Apartments (counted per thread) and in-process activation: InprocServer32 -> LoadLibraryW ->
// DllGetClassObject. COM keeps one LoadLibrary reference on each server module until
// CoFreeUnusedLibraries finds its DllCanUnloadNow returning S_OK. A class with no InprocServer32 may be one
// that pal serves itself (builtin.h).
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "pal/com.h"
#include "pal/module.h"
#include "pal/registry.h"
#include "pal/text.h"
#include "internal/utf.h"
#include "builtin.h"
#include "internal/accounts.h"
#include "internal/com_object.h"
#include "wide_string.h"

namespace {

// Besides gating com_usable, this count is what lets a thread that never called CoInitializeEx use
// COM.
std::atomic<int> g_mta_threads{0};   // threads in the MTA: while > 0 every thread is in the implicit MTA
// When CoUninitialize brings this to zero, it unloads the servers whose DllCanUnloadNow returns
// S_OK.
std::atomic<int> g_com_threads{0};   // threads with COM initialised

// Per-thread nesting count, and the apartment model fixed by the first successful CoInitializeEx.
// A count of 0 means the thread is in no apartment, and model is then not read.
struct ComThread {
    DWORD count = 0;
    DWORD model = COINIT_MULTITHREADED;
    ~ComThread() {
        // A thread that ends without balancing its calls leaves its apartment.
        if (count) {
            if (model == COINIT_MULTITHREADED) --g_mta_threads;
            --g_com_threads;
        }
    }
};
// Being thread_local, its destructor runs at thread exit, so the global counters fall even when
// CoUninitialize is never called. That path does not unload any servers.
thread_local ComThread t_com;

struct Servers {
    std::mutex mu;
    std::set<HMODULE> modules;  // in-process servers COM holds a reference on
};
// Allocated once and never destroyed, so the set stays usable from COM calls made while the
// process is exiting.
Servers &servers() {
    static Servers *s = new Servers();
    return *s;
}

// A thread may use COM if it initialised itself or if any thread is in the MTA. For example,
// thread A enters the MTA and thread B never initialises: g_mta_threads is 1, so B passes.
bool com_usable() { return t_com.count > 0 || g_mta_threads.load() > 0; }

// The InprocServer32 default value of a class, or empty.
WString inproc_server(REFCLSID rclsid) {
    // 39 is the 38-character braced form plus its NUL.
    WCHAR clsid[39];
    StringFromGUID2(rclsid, clsid, 39);
    WString key = W("CLSID\\") + WString(clsid) + W("\\InprocServer32");
    DWORD cb = 0;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &cb) != ERROR_SUCCESS ||
        cb < sizeof(WCHAR))
        return WString();
    WString value(cb / sizeof(WCHAR) + 1, u'\0');
    cb = static_cast<DWORD>(value.size() * sizeof(WCHAR));
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &cb) !=
        ERROR_SUCCESS)
        return WString();
    value.resize(pal::wview(value.c_str()).size());
    return value;
}

// HKCR\CLSID\{clsid}\Elevation "Enabled" = 1, or a class pal serves to elevated callers.
bool elevation_allowed(REFCLSID rclsid) {
    pal::com::BuiltinClass builtin;
    if (inproc_server(rclsid).empty() && pal::com::find_builtin(rclsid, &builtin) && builtin.elevated) return true;
    WCHAR clsid[39];
    StringFromGUID2(rclsid, clsid, 39);
    WString key = W("CLSID\\") + WString(clsid) + W("\\Elevation");
    DWORD enabled = 0, cb = sizeof enabled;
    return RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), W("Enabled"), RRF_RT_REG_DWORD, nullptr, &enabled, &cb) ==
               ERROR_SUCCESS &&
           enabled == 1;
}

bool starts_with_nocase(WStringView s, WStringView prefix) {
    // The prefix is copied into a WString to get a terminated string. Only prefix.size()
    // characters are compared, case-insensitively, after the size check.
    return s.size() >= prefix.size() && _wcsnicmp(s.data(), WString(prefix).c_str(), prefix.size()) == 0;
}

// The three "not found" errors collapse to one code for a missing DLL. A failed load with no last
// error becomes CO_E_DLLNOTFOUND, because HRESULT_FROM_WIN32(0) would be S_OK and read as success.
HRESULT hresult_of_load_error(DWORD err) {
    switch (err) {
    case ERROR_MOD_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    case ERROR_SUCCESS:
        return CO_E_DLLNOTFOUND;
    default:
        return HRESULT_FROM_WIN32(err);
    }
}

}  // namespace

// Only the COINIT_APARTMENTTHREADED bit is read; other flags are ignored. The first call on a
// thread returns S_OK and counts the thread. A repeat with the same model returns S_FALSE and
// still needs its own CoUninitialize. A different model returns RPC_E_CHANGED_MODE without
// changing the count.
PALAPI HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved) return E_INVALIDARG;
    DWORD model = (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    ComThread &t = t_com;
    if (t.count == 0) {
        t.count = 1;
        t.model = model;
        if (model == COINIT_MULTITHREADED) ++g_mta_threads;
        ++g_com_threads;
        return S_OK;
    }
    if (t.model != model) return RPC_E_CHANGED_MODE;
    ++t.count;
    return S_FALSE;
}

// Always asks for a single-threaded apartment.
PALAPI HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

// A call with nothing to balance is ignored. Only the call that brings the thread's count to zero
// leaves the apartment.
PALAPI void CoUninitialize(void) {
    ComThread &t = t_com;
    if (t.count == 0) return;
    if (--t.count > 0) return;
    if (t.model == COINIT_MULTITHREADED) --g_mta_threads;
    if (--g_com_threads == 0) CoFreeUnusedLibraries();
}

// pServerInfo is not read. A class with an InprocServer32 is loaded from its DLL; any other class
// is looked up among pal's builtin classes.
PALAPI HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO *pServerInfo, REFIID riid,
                                LPVOID *ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!com_usable()) return CO_E_NOTINITIALIZED;
    WString path = inproc_server(rclsid);
    if (path.empty()) {
        // Classes of the platform itself (a service on Windows) answer in or out of process.
        if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) return REGDB_E_CLASSNOTREG;
        return pal::builtin_class_object(rclsid, riid, ppv);
    }
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;  // no local or remote servers

    // Every call takes a fresh module reference, which the next block either keeps as COM's one
    // reference or gives back.
    HMODULE h = LoadLibraryExW(path.c_str(), nullptr, 0);
    if (!h) return hresult_of_load_error(GetLastError());
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void *>(GetProcAddress(h, "DllGetClassObject")));
    if (!get) {
        FreeLibrary(h);
        return CO_E_ERRORINDLL;
    }
    // held is true when the set already owned this module. For example, the first call loads the
    // DLL (reference count 1) and the set keeps that reference. A second call raises the count to
    // 2, and it is freed back to 1 after DllGetClassObject.
    bool held;
    {
        Servers &s = servers();
        std::lock_guard<std::mutex> g(s.mu);
        held = !s.modules.insert(h).second;
    }
    HRESULT hr = get(rclsid, riid, ppv);
    if (held) FreeLibrary(h);  // COM's own reference is already there
    // A failing server may have written to *ppv, so callers never receive a pointer with a failure
    // code.
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

// Gets the class factory, asks it for the instance, then releases the factory. The instance holds
// its own references.
PALAPI HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID *ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory *factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void **>(&factory));
    if (FAILED(hr)) return hr;
    // A server that reports success but returns no factory is reported as E_NOINTERFACE rather
    // than dereferenced.
    if (!factory) return E_NOINTERFACE;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

// dwUnloadDelay and dwReserved are not read: modules are freed as soon as they agree. The set is
// copied under the lock and each module is then queried unlocked.
PALAPI void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved) {
    Servers &s = servers();
    std::vector<HMODULE> loaded;
    {
        std::lock_guard<std::mutex> g(s.mu);
        loaded.assign(s.modules.begin(), s.modules.end());
    }
    for (HMODULE h : loaded) {
        // Asked without holding COM's lock, so the server may call back into COM.
        auto can_unload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(h, "DllCanUnloadNow"));
        // GetProcAddress failing with ERROR_MOD_NOT_FOUND means the handle no longer names a
        // loaded module, so it is dropped from the set without a FreeLibrary.
        bool gone = !can_unload && GetLastError() == ERROR_MOD_NOT_FOUND;  // freed behind COM's back
        if (gone) {
            std::lock_guard<std::mutex> g(s.mu);
            s.modules.erase(h);
            continue;
        }
        // A server without DllCanUnloadNow is never unloaded.
        if (!can_unload || can_unload() != S_OK) continue;
        // The module is freed only if this call removed it from the set. If two threads both hear
        // S_OK for the same module, COM's reference is released once.
        bool ours;
        {
            std::lock_guard<std::mutex> g(s.mu);
            ours = s.modules.erase(h) > 0;
        }
        if (ours) FreeLibrary(h);
    }
}

PALAPI void CoFreeUnusedLibraries(void) { CoFreeUnusedLibrariesEx(INFINITE, 0); }

// Accepts only "new:{clsid}", optionally preceded by an elevation prefix;
// "Elevation:Highest!new:{...}" is one example. Any other moniker is MK_E_SYNTAX.
PALAPI HRESULT CoGetObject(LPCWSTR pszName, BIND_OPTS *pBindOptions, REFIID riid, void **ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!pszName) return E_INVALIDARG;
    if (!com_usable()) return CO_E_NOTINITIALIZED;
    WStringView name = pal::wview(pszName);
    bool elevation = false;
    for (WStringView prefix : {WStringView(W("Elevation:Administrator!")), WStringView(W("Elevation:Highest!"))}) {
        if (starts_with_nocase(name, prefix)) {
            name.remove_prefix(prefix.size());
            elevation = true;
            break;
        }
    }
    const WStringView kNew = W("new:");
    if (!starts_with_nocase(name, kNew)) return MK_E_SYNTAX;
    name.remove_prefix(kNew.size());
    CLSID clsid;
    WString text(name);
    // Exactly 38 characters are required, so a ProgID after "new:" is refused even though
    // CLSIDFromString would resolve one.
    if (text.size() != 38 || FAILED(CLSIDFromString(text.c_str(), &clsid))) return MK_E_SYNTAX;
    // The caller's class context is taken from BIND_OPTS2 only when the structure is large enough
    // and the field is nonzero.
    DWORD context = CLSCTX_SERVER;
    if (pBindOptions && pBindOptions->cbStruct >= sizeof(BIND_OPTS2) &&
        reinterpret_cast<BIND_OPTS2 *>(pBindOptions)->dwClassContext)
        context = reinterpret_cast<BIND_OPTS2 *>(pBindOptions)->dwClassContext;
    // No prompt is shown. A class that refuses elevation reports that first; otherwise an
    // unelevated process gets ERROR_CANCELLED.
    if (elevation) {
        if (!elevation_allowed(clsid)) return CO_E_ELEVATION_DISABLED;
        if (!pal::process_elevated()) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    }
    return CoCreateInstance(clsid, nullptr, context, riid, ppv);
}
