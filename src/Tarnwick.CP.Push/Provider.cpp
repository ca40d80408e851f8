// The push credential provider: scenarios, descriptors, one tile per listed user, the default tile and the
// stop of the worker threads.
#include "Provider.h"

#include <shlwapi.h>
#include <winuser.h>

#include "Texts.h"
#include "Workers.h"
#include "bytes.h"
#include "com_server.h"
#include "logon_packing.h"
#include "offline_vault.h"
#include "settings_store.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "url.h"

// A recursive mutex, so code that already holds it can call the members here that lock it again,
// such as PickTile or HoldsTile, without deadlocking. It guards g_mainProvider and every
// provider's credentials vector.
std::recursive_mutex providerMutex;
// Nonzero makes GetCredentialCount request automatic logon with the current tile. The push thread
// sets it to 1 after an approval, and also when it finds a cached "waiting" or "declined" state.
std::atomic<LONG> bAutoLogonPending{0};

namespace {

// The main provider, under providerMutex.
CWinProvider *g_mainProvider = nullptr;

// The server settings have their own plain mutex, apart from providerMutex. GetPushServerSettings
// hands out a copy, so no caller keeps this lock while it uses the values.
std::mutex g_settingsLock;
PushServerSettings g_settings;

}  // namespace

// Hands out the main provider only when AddRefIfAlive succeeds. A provider whose count has already
// reached zero, but whose destructor has not yet cleared g_mainProvider, is therefore never
// returned. Both steps run under providerMutex, which the destructor also takes. The caller owns
// the added reference and must Release it.
CWinProvider *AcquireMainProvider() {
    std::lock_guard<std::recursive_mutex> lock(providerMutex);
    if (g_mainProvider && g_mainProvider->AddRefIfAlive()) return g_mainProvider;
    return nullptr;
}

// Compares pointers only and takes no reference. The answer can go stale once the lock is dropped,
// because a later GetCredentialCount or UnAdvise can change the main provider.
bool IsMainProvider(CWinProvider *provider) {
    std::lock_guard<std::recursive_mutex> lock(providerMutex);
    return provider != nullptr && g_mainProvider == provider;
}

// Copies all three strings under one lock, so the caller never gets a secret from one provider
// creation with a URL from another.
PushServerSettings GetPushServerSettings() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_settings;
}

HRESULT CreateProviderInstance(REFIID riid, void **ppv) {
    if (ppv) *ppv = nullptr;
    // In a remote session no provider is created: the result is E_NOTIMPL and *ppv stays null.
    if (GetSystemMetrics(SM_REMOTESESSION) != 0) return E_NOTIMPL;
    {
        // The values are read into a local object before the lock is taken, so the store reads
        // never run under g_settingsLock. Each creation replaces the shared settings, and the push
        // thread sees the latest ones.
        PushServerSettings settings;
        settings.appId = GetSettingValue("Key");
        settings.appSecret = GetAppSecret();
        settings.baseUrl = NormalizeApiBaseUrl(GetSettingValue("BaseURL"));
        std::lock_guard<std::mutex> lock(g_settingsLock);
        // The old secret is wiped in place before the move assignment replaces it, so its text
        // does not linger in the old string's buffer.
        SecureWipe(g_settings.appSecret);
        g_settings = std::move(settings);
    }
    return CreateComObject<CWinProvider>(riid, ppv);
}

CWinProvider::CWinProvider() : TileProvider(PushFieldTable, PUSH_FIELD_COUNT, GetPushFieldLabel) {
    SetLogName("TARNWICK_CP_PUSH");
}

// g_mainProvider is cleared only if it still points here, so a newer main provider is left
// untouched. The tiles are released under the lock; the user array and the event sink are released
// after it.
CWinProvider::~CWinProvider() {
    {
        std::lock_guard<std::recursive_mutex> lock(providerMutex);
        if (g_mainProvider == this) g_mainProvider = nullptr;
        _ReleaseEnumeratedCredentials();
    }
    if (userArray) userArray->Release();
    events_.UnAdvise();
}

IFACEMETHODIMP CWinProvider::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB qit[] = {
        QITABENT(CWinProvider, ICredentialProvider),
        QITABENT(CWinProvider, ICredentialProviderSetUserArray),
        {nullptr, 0},
    };
    // QISearch answers IUnknown from the first table entry, so callers can reach
    // ICredentialProvider, ICredentialProviderSetUserArray and IUnknown.
    return QISearch(this, qit, riid, ppv);
}

IFACEMETHODIMP CWinProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD) {
    // The scenario is stored, and a rebuild marked due, only when the result is S_OK. The rebuild
    // itself waits for the next GetCredentialCount. Any other result is returned as is, and the
    // previous scenario and tiles stay in place.
    HRESULT hr = SignInScenarioResult(cpus);
    if (hr == S_OK) {
        usageScenario_ = cpus;
        enumerationDue = true;
    }
    ProviderHost("Push", kPushProviderClsidText, cpus);
    return hr;
}

IFACEMETHODIMP CWinProvider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *) { return E_NOTIMPL; }

IFACEMETHODIMP CWinProvider::Advise(ICredentialProviderEvents *pcpe, UINT_PTR upAdviseContext) {
    events_.Advise(pcpe, upAdviseContext);
    return S_OK;
}

IFACEMETHODIMP CWinProvider::UnAdvise() {
    // The order matters. The main-provider pointer is dropped first, so a worker that checks
    // IsMainProvider or AcquireMainProvider from now on finds none. Next the workers are stopped
    // and waited for, and only then is the event sink dropped.
    LogMessage(W("UnAdvise: signalling all worker threads. NetworkThread=%d PushThread=%d UnlockThread=%d"),
               static_cast<int>(PushWorkerThreadId(PushWorker::Network)), static_cast<int>(PushWorkerThreadId(PushWorker::Push)),
               static_cast<int>(PushWorkerThreadId(PushWorker::AutoUnlock)));
    {
        std::lock_guard<std::recursive_mutex> lock(providerMutex);
        g_mainProvider = nullptr;
    }
    // The waits run outside every lock the threads take.
    StopPushWorkers();
    events_.UnAdvise();
    return S_OK;
}

// Callers hold providerMutex. Each tile's reference from its creation in _AddCredential is dropped
// here.
void CWinProvider::_ReleaseEnumeratedCredentials() {
    LogMessage(W("_ReleaseEnumeratedCredentials"));
    for (CWinCredential *credential : credentials)
        if (credential) credential->Release();
    credentials.clear();
}

// The reference from new belongs to the vector. If Initialize fails, that reference is released
// and no tile is added. A null user gives the default tile.
HRESULT CWinProvider::_AddCredential(ICredentialProviderUser *user) {
    CWinCredential *credential = new (std::nothrow) CWinCredential();
    if (credential == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = credential->Initialize(usageScenario_, PushFieldTable, user);
    if (FAILED(hr)) {
        LogMessage(W("_AddCredential: Initialize failed (hr=0x%08X); no tile for this user."), static_cast<unsigned>(hr));
        credential->Release();
        return hr;
    }
    credentials.push_back(credential);
    return S_OK;
}

void CWinProvider::_EnumerateCredentials() {
    DWORD count = 0;
    // No user array, a failed count or zero users all produce exactly one default tile. Users that
    // cannot be read are skipped, so three users with the second unreadable give two tiles.
    if (userArray == nullptr || FAILED(userArray->GetCount(&count)) || count == 0) {
        _AddCredential(nullptr);
        return;
    }
    for (DWORD i = 0; i < count; ++i) {
        ICredentialProviderUser *user = nullptr;
        HRESULT hr = userArray->GetAt(i, &user);
        if (FAILED(hr) || user == nullptr) {
            LogMessage(W("_EnumerateCredentials: user %lu of %lu could not be read (hr=0x%08X); no tile for it."), i, count,
                       static_cast<unsigned>(hr));
            continue;
        }
        _AddCredential(user);
        // Drops the reference GetAt returned, whether or not a tile was added.
        user->Release();
    }
}

IFACEMETHODIMP CWinProvider::GetCredentialCount(DWORD *pdwCount, DWORD *pdwDefault, BOOL *pbAutoLogonWithDefault) {
    if (pdwCount == nullptr || pdwDefault == nullptr || pbAutoLogonWithDefault == nullptr) return E_INVALIDARG;
    *pdwDefault = CREDENTIAL_PROVIDER_NO_DEFAULT;
    *pbAutoLogonWithDefault = FALSE;
    LogMessage(W("GetCredentialCount"));
    std::lock_guard<std::recursive_mutex> lock(providerMutex);
    // Tiles are rebuilt at most once per successful SetUsageScenario. The provider that rebuilds
    // becomes the main one, which the worker threads check.
    if (enumerationDue) {
        enumerationDue = false;
        _ReleaseEnumeratedCredentials();
        g_mainProvider = this;
        _EnumerateCredentials();
    }
    DWORD count = static_cast<DWORD>(credentials.size());
    *pdwCount = count;
    if (count == 0) {
        LogMessage(W("GetCredentialCount: no credential could be enumerated; reporting 0 tiles."));
    } else if (bAutoLogonPending) {
        DWORD index = dwCurrentCPIndex;
        LogMessage(W("dwCurrentCPIndex : %d"), static_cast<int>(index));
        *pdwDefault = index < count ? index : 0;
        *pbAutoLogonWithDefault = TRUE;
    } else if (GetLastLoggedOnProvider() == kPushProviderClsidNarrow) {
        *pdwDefault = 0;
    } else {
        LogMessage(W("CREDENTIAL_PROVIDER_NO_DEFAULT selected"));
    }
    return S_OK;
}

IFACEMETHODIMP CWinProvider::GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential **ppcpc) {
    // *ppcpc is cleared first, so every failure leaves it null.
    if (ppcpc) *ppcpc = nullptr;
    if (ppcpc == nullptr) return E_INVALIDARG;
    LogMessage(W("GetCredentialAt: %d"), static_cast<int>(dwIndex));
    std::lock_guard<std::recursive_mutex> lock(providerMutex);
    LogMessage(W("Credential.size(%d)"), static_cast<int>(credentials.size()));
    if (dwIndex >= credentials.size() || credentials[dwIndex] == nullptr) return E_INVALIDARG;
    LogMessage(W("QueryInterface"));
    HRESULT hr = credentials[dwIndex]->QueryInterface(IID_ICredentialProviderCredential, reinterpret_cast<void **>(ppcpc));
    // Records the tile LogonUI last fetched; GetCredentialCount uses it as the automatic logon
    // default.
    if (SUCCEEDED(hr)) dwCurrentCPIndex = dwIndex;
    return hr;
}

IFACEMETHODIMP CWinProvider::SetUserArray(ICredentialProviderUserArray *users) {
    // Holds one reference to the latest array, and null clears it. The array is read only by the
    // next rebuild that SetUsageScenario marks due.
    if (userArray) userArray->Release();
    userArray = users;
    if (userArray) userArray->AddRef();
    return S_OK;
}

CWinCredential *CWinProvider::PickTile(DWORD *index) {
    std::lock_guard<std::recursive_mutex> lock(providerMutex);
    if (credentials.empty()) return nullptr;
    // Starts at 0, so with no tile selected the first one is picked. With three tiles and only
    // tile 1 selected, picked is 1. A null slot at the picked index gives a null result.
    DWORD picked = 0;
    for (DWORD i = 0; i < credentials.size(); ++i)
        if (credentials[i] && credentials[i]->IsSelected()) picked = i;
    LogMessage(W("Setting Username in thread pool current index %d"), static_cast<int>(picked));
    dwCurrentCPIndex = picked;
    if (index) *index = picked;
    CWinCredential *tile = credentials[picked];
    if (tile) tile->AddRef();
    return tile;
}

bool CWinProvider::HoldsTile(CWinCredential *tile) {
    std::lock_guard<std::recursive_mutex> lock(providerMutex);
    for (CWinCredential *c : credentials)
        if (c == tile) return true;
    return false;
}

// A null tile, or one this provider does not hold, marks every tile unselected. Null slots are
// skipped.
void CWinProvider::MarkSelected(CWinCredential *selected) {
    std::lock_guard<std::recursive_mutex> lock(providerMutex);
    for (CWinCredential *c : credentials)
        if (c) c->MarkSelected(c == selected);
}

bool CWinProvider::HasTiles() {
    std::lock_guard<std::recursive_mutex> lock(providerMutex);
    return !credentials.empty();
}

std::string GetPushProviderRegistryValue(std::string valueName) {
    char buffer[1024] = {};
    DWORD size = sizeof(buffer);
    HKEY key = nullptr;
    std::string keyPath = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\") +
                          kPushProviderClsidNarrow;
    // A missing key or value, or a value larger than the 1024-byte buffer, yields an empty string.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string();
    LSTATUS status = RegQueryValueExA(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::string();
    // The length is capped at the returned size, then cut at the first NUL so a stored terminator
    // is dropped. "waiting" stored with its terminator gives size 8 and a string of 7.
    size_t limit = size < sizeof(buffer) ? size : sizeof(buffer);
    return std::string(buffer, strnlen(buffer, limit));
}

int SetPushProviderRegistryValue(std::string valueName, std::string value) {
    HKEY key = nullptr;
    std::string keyPath = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\") +
                          kPushProviderClsidNarrow;
    // Only the value is written: the key is the installer's, and it is not created here.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        // The byte count includes the terminating NUL, so the stored REG_SZ reads back whole.
        RegSetValueExA(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
    }
    // Always returns 1; whether the open or the write succeeded is not reported.
    return 1;
}

std::string PushRequestStateName(const WString &user) {
    std::string name;
    if (!user.empty()) {
        // First call sizes the buffer, second call fills it. Characters outside the thread's code
        // page are replaced by the default character.
        int size = WideCharToMultiByte(CP_THREAD_ACP, 0, user.c_str(), static_cast<int>(user.size()), nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            name.resize(static_cast<size_t>(size));
            WideCharToMultiByte(CP_THREAD_ACP, 0, user.c_str(), static_cast<int>(user.size()), name.data(), size, nullptr, nullptr);
        }
    }
    // An empty name, or a failed conversion, gives just the suffix. "alice" gives
    // "alice_authRequestState".
    return name + "_authRequestState";
}
