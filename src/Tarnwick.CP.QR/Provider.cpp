// The QR credential provider: scenarios, descriptors, the tile's credential, LogonUI's event sink.
#include "Provider.h"

#include <shlwapi.h>

#include <algorithm>
#include <vector>

#include "Package.h"
#include "Signin.h"
#include "Workers.h"
#include "com_server.h"
#include "identity_constants.h"
#include "language_cache.h"
#include "logon_packing.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "wide_string.h"

// SetSelected and SetDeselected set this flag, and KillTimerIfDeselected reads it.
std::atomic<LONG> bTileSelected{0};
// GetCredentialCount consumes this flag with exchange(0), so one request yields one automatic
// logon.
std::atomic<LONG> bAutoLogonPending{0};
// This mutex guards the providers' qrImageText while it is copied into a credential or read for
// the expanded QR.
std::recursive_mutex SessionMutex;
// The start time is taken once, when this module's globals are initialized.
std::atomic<LONGLONG> SigninStartTime{CurrentUnixTime()};
std::map<std::string, std::string> SigninStates;

namespace {

// Providers that enumerated their credential and are alive, oldest first; the last one is the main provider.
std::mutex g_providersLock;
std::vector<CWinProvider *> g_liveProviders;

// Erasing before appending moves a republished provider to the end without duplicates. For
// example, [A, B] after publishing A becomes [B, A].
void PublishProvider(CWinProvider *provider) {
    std::lock_guard<std::mutex> lock(g_providersLock);
    g_liveProviders.erase(std::remove(g_liveProviders.begin(), g_liveProviders.end(), provider), g_liveProviders.end());
    g_liveProviders.push_back(provider);
}

void WithdrawProvider(CWinProvider *provider) {
    std::lock_guard<std::mutex> lock(g_providersLock);
    g_liveProviders.erase(std::remove(g_liveProviders.begin(), g_liveProviders.end(), provider), g_liveProviders.end());
}


}  // namespace

// A provider leaves the list only in its destructor, after its count reached zero: such a one is passed over.
CWinProvider *AcquireMainProvider() {
    // The search runs newest first. The caller receives an added reference and must release it, as
    // the ComRef holders in Layouts.cpp do. If none is alive, the result is null.
    std::lock_guard<std::mutex> lock(g_providersLock);
    for (auto it = g_liveProviders.rbegin(); it != g_liveProviders.rend(); ++it)
        if ((*it)->AddRefIfAlive()) return *it;
    return nullptr;
}

bool HasMainProvider() {
    std::lock_guard<std::mutex> lock(g_providersLock);
    // Unlike AcquireMainProvider, no reference is taken, so the answer can be stale once the lock
    // is released.
    return std::any_of(g_liveProviders.begin(), g_liveProviders.end(), [](CWinProvider *p) { return p->IsAlive(); });
}

CWinProvider::CWinProvider() : TileProvider(TileFieldTable, QR_FIELD_COUNT, GetLocalizedText) {
    SetLogName("TARNWICK_CP_QR");
}

CWinProvider::~CWinProvider() {
    // Each held credential is released, and its slot is nulled before the provider leaves the live
    // list.
    for (CWinCredential *&credential : credentials) {
        if (credential) {
            credential->Release();
            credential = nullptr;
        }
    }
    WithdrawProvider(this);
    keptLogon_.Clear();
    LogMessage(W("DLL is released"));
}

IFACEMETHODIMP CWinProvider::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB qit[] = {
        QITABENT(CWinProvider, ICredentialProvider),
        {nullptr, 0},
    };
    return QISearch(this, qit, riid, ppv);
}

IFACEMETHODIMP CWinProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD) {
    // Credentials are enumerated at most once per provider, and only for a scenario that yields
    // S_OK. Any other result is returned unchanged, and ProviderHost runs in every case.
    HRESULT hr = SignInScenarioResult(cpus);
    if (hr == S_OK && !credentialsEnumerated_) {
        usageScenario = cpus;
        hr = _EnumerateCredentials();
        credentialsEnumerated_ = true;
    }
    LogMessage(W("Returning from SetUsageScenario"));
    ProviderHost("QR", kQrProviderClsidText, cpus);
    return hr;
}

HRESULT CWinProvider::_EnumerateCredentials() {
    // Publishing first makes this provider the main one before its credential exists.
    PublishProvider(this);
    HRESULT hr = _EnumerateOneCredential(0);
    InitMainCP();
    LogMessage(W("Enumerate Credentials Completed."));
    return hr;
}

HRESULT CWinProvider::_EnumerateOneCredential(DWORD index) {
    // Only slots 0 to 2 are accepted, and enumeration uses slot 0.
    if (index >= 3) return E_INVALIDARG;
    WString userText = GetLocalizedText("Sentrel.PasswordlessLogin");
    LogMessage(W("Enumerating Credential %d"), static_cast<int>(index));
    CWinCredential *credential = new (std::nothrow) CWinCredential();
    if (credential == nullptr) {
        LogMessage(W("Returning from _EnumerateOneCredential"));
        LogMessage(W("Returning from _EnumerateOneCredential as E_OUTOFMEMORY"));
        return E_OUTOFMEMORY;
    }
    credential->SetCredentialType(TileModeName);
    HRESULT hr = credential->Initialize(usageScenario, TileFieldTable, userText.c_str(), nullptr);
    {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        // The current QR image text is copied under SessionMutex even when Initialize failed. A
        // failed credential is released just below.
        credential->SetQrImageText(qrImageText, false);
    }
    if (FAILED(hr)) {
        credential->Release();
    } else {
        // Replacing a slot releases the old credential and leaves the count as it was. Only a new
        // slot raises credentialCount.
        if (credentials[index]) credentials[index]->Release();
        else ++credentialCount;
        credentials[index] = credential;
    }
    LogMessage(W("Returning from _EnumerateOneCredential"));
    return hr;
}

IFACEMETHODIMP CWinProvider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    LogMessage(W("Set Serialization"));
    // A serialization for another provider CLSID, or for an authentication package other than the
    // one retrieved here, is refused.
    if (pcpcs == nullptr || !IsEqualGUID(pcpcs->clsidCredentialProvider, CLSID_QrProvider)) return E_INVALIDARG;
    ULONG package = 0;
    if (FAILED(RetrieveSerializationAuthPackage(&package)) || package != pcpcs->ulAuthenticationPackage)
        return E_INVALIDARG;
    KeptLogon fresh;
    // The block is parsed into a fresh holder, so any failure leaves keptLogon_ untouched.
    const KeptLogon::Result taken = fresh.Take(*pcpcs);
    if (taken == KeptLogon::OutOfMemory) return E_OUTOFMEMORY;
    // A block whose texts do not lie inside it is refused; the block kept before stays as it was.
    if (taken == KeptLogon::Malformed) LogMessage(W("Set Serialization refused: the logon block is malformed."));
    if (taken != KeptLogon::Kept) return E_INVALIDARG;
    // The previous block holds a password: wiped before it goes.
    CleanupSerialization();
    keptLogon_ = std::move(fresh);
    LogMessage(W("Returning from Set Serialization"));
    return S_OK;
}

void CWinProvider::CleanupSerialization() {
    if (keptLogon_.Clear()) LogMessage(W("Cleanup Serialization"));
}

IFACEMETHODIMP CWinProvider::Advise(ICredentialProviderEvents *pcpe, UINT_PTR upAdviseContext) {
    LogMessage(W("Advise"));
    events_.Advise(pcpe, upAdviseContext);
    LogMessage(W("Returning from Advise"));
    return S_OK;
}

IFACEMETHODIMP CWinProvider::UnAdvise() {
    LogMessage(W("UnAdvise"));
    // Nothing may reach LogonUI's sink once this returns, whatever a worker still does.
    const bool advised = events_.UnAdvise();
    StopWorker(WorkerKind::Network);
    StopPasswordlessBackgroundWork();
    if (advised) LogMessage(W("Returning from UnAdvise"));
    return S_OK;
}

// This returns slot 0 with an added reference, or null. The caller releases it.
CWinCredential *CWinProvider::Credential() {
    CWinCredential *credential = credentials[0];
    if (credential) credential->AddRef();
    return credential;
}

IFACEMETHODIMP CWinProvider::GetCredentialCount(DWORD *pdwCount, DWORD *pdwDefault, BOOL *pbAutoLogonWithDefault) {
    if (pdwCount == nullptr || pdwDefault == nullptr || pbAutoLogonWithDefault == nullptr) return E_INVALIDARG;
    if (keptLogon_.IsHeld()) LogMessage(W("Enumerating Set Serialization"));
    *pdwCount = credentialCount;
    // A pending automatic logon wins and is consumed. A match on the last logged-on provider's
    // text makes slot 0 the default without logging on. Otherwise there is no default.
    if (bAutoLogonPending.exchange(0) != 0) {
        *pdwDefault = 0;
        *pbAutoLogonWithDefault = TRUE;
    } else if (GetLastLoggedOnProvider() == "{5E17A0C4-9D2B-4F63-8A51-0000000003F0}") {
        *pdwDefault = 0;
        *pbAutoLogonWithDefault = FALSE;
    } else {
        *pdwDefault = CREDENTIAL_PROVIDER_NO_DEFAULT;
        *pbAutoLogonWithDefault = FALSE;
    }
    LogMessage(W("Returning from GetCredentialCount"));
    return S_OK;
}

IFACEMETHODIMP CWinProvider::GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential **ppcpc) {
    HRESULT hr = E_INVALIDARG;
    // The index is checked against credentialCount and the slot against null before
    // QueryInterface, which adds the reference the caller receives.
    if (dwIndex < credentialCount && ppcpc != nullptr && credentials[dwIndex] != nullptr)
        hr = credentials[dwIndex]->QueryInterface(IID_ICredentialProviderCredential, reinterpret_cast<void **>(ppcpc));
    LogMessage(W("Returning from GetCredentialAt"));
    return hr;
}

HRESULT CreateProviderInstance(REFIID riid, void **ppv) { return CreateComObject<CWinProvider>(riid, ppv); }

void InitMainCP() {
    try {
        LogMessage(W("InitMainCP -> Start"));
        // COM is initialized as a single-threaded apartment on the calling thread. The returned
        // HRESULT is not examined.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        LogMessage(W("Initialized."));
    } catch (...) {
        LogMessage(W("Error while initing MainCP, QR Code Generate"));
    }
}
