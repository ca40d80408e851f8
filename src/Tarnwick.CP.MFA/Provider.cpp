// The MFA provider: the Windows password provider's tiles become MFA tiles, and a remote desktop client's
// credential becomes the one default tile.
#include "Provider.h"

#include <shlwapi.h>
#include <strsafe.h>

#include <new>

#include "ServerCalls.h"
#include "com_server.h"
#include "language_cache.h"
#include "logon_packing.h"
#include "tile_helpers.h"
#include "trace_log.h"

// Wraps the Windows password provider. SetUsageScenario creates it and passes the scenario on.
// GetCredentialCount asks it for its tiles and wraps each one that has a user name in a
// CQuorBasicCredential, and GetCredentialAt hands those out by index. A remote client's serialized
// credential arrives through SetSerialization and is kept in _storedLogon. On the next
// GetCredentialCount it becomes one extra tile, appended to _tiles and marked as the default, with
// auto-logon when it carries a password. _tiles, _tileCount and _tileCapacity form a hand-managed
// array of owned references that RemoveTile, ReleaseTiles and the destructor keep consistent.
HRESULT CreateProviderInstance(REFIID riid, void **ppv) { return CreateComObject<CQuorProvider>(riid, ppv); }

CQuorProvider::CQuorProvider() : TileProvider(MfaFieldTable, MFA_FIELD_COUNT, GetLocalizedText) {
    SetLogName("TARNWICK_CP_MFA");
}

// The array holds one reference per tile, so each tile is released before the array itself is
// freed. The wrapped provider is let go last.
CQuorProvider::~CQuorProvider() {
    LogMessage(W("DECONSTRUCTION:%d"), static_cast<int>(_tileCount));
    ReleaseTiles();
    delete[] _tiles;
    _tiles = nullptr;
    ReleaseWrapped();
}

// The table lists only ICredentialProvider; QISearch answers IUnknown from that first entry.
IFACEMETHODIMP CQuorProvider::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB qit[] = {
        QITABENT(CQuorProvider, ICredentialProvider),
        {nullptr, 0},
    };
    return QISearch(this, qit, riid, ppv);
}

void CQuorProvider::ReleaseWrapped() {
    if (_wrapped) _wrapped->Release();
    _wrapped = nullptr;
}

// Only the references and the count are dropped; the array buffer and _tileCapacity stay for
// reuse.
void CQuorProvider::ReleaseTiles() {
    for (DWORD i = 0; i < _tileCount; ++i) {
        if (_tiles[i]) _tiles[i]->Release();
        _tiles[i] = nullptr;
    }
    _tileCount = 0;
}

// For example, with 3 tiles, removing index 1 releases tile 1, moves tile 2 into slot 1, sets the
// count to 2 and nulls slot 2. An out-of-range index is ignored. The slot at a valid index must
// hold a tile, because Release is called on it unchecked.
void CQuorProvider::RemoveTile(DWORD index) {
    if (index >= _tileCount) return;
    _tiles[index]->Release();
    for (DWORD i = index; i + 1 < _tileCount; ++i) _tiles[i] = _tiles[i + 1];
    _tiles[--_tileCount] = nullptr;
}

IFACEMETHODIMP CQuorProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) {
    // Values above 5 lie outside the scenario enum. Invalid, change-password and PLAP are refused,
    // which leaves logon, unlock and CredUI.
    if (static_cast<DWORD>(cpus) > 5) return E_INVALIDARG;
    if (cpus == CPUS_INVALID || cpus == CPUS_CHANGE_PASSWORD || cpus == CPUS_PLAP) return E_NOTIMPL;
    // The scenario is recorded before the Windows provider is created, so it is kept even when
    // that creation fails; later tiles are initialised with it.
    _cpus = cpus;
    // A repeated call replaces the Windows provider; the earlier one is let go.
    ReleaseWrapped();
    IUnknown *unknown = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_PasswordCredentialProvider, nullptr, CLSCTX_ALL, IID_IUnknown,
                                  reinterpret_cast<void **>(&unknown));
    // Only the ICredentialProvider reference is kept in _wrapped; the IUnknown one is released
    // just below.
    if (SUCCEEDED(hr)) hr = unknown->QueryInterface(IID_ICredentialProvider, reinterpret_cast<void **>(&_wrapped));
    if (SUCCEEDED(hr)) hr = _wrapped->SetUsageScenario(cpus, dwFlags);
    if (unknown) unknown->Release();
    // On any failure _wrapped ends up null, so a later GetCredentialCount with no tiles returns
    // E_FAIL.
    if (FAILED(hr)) ReleaseWrapped();
    return hr;
}

IFACEMETHODIMP CQuorProvider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    // Only serializations addressed to this provider's own CLSID are accepted; anything else is an
    // argument error.
    if (pcpcs == nullptr || pcpcs->clsidCredentialProvider != CLSID_MfaProvider) return E_INVALIDARG;
    ULONG negotiate = 0;
    if (FAILED(RetrieveNegotiateAuthPackage(&negotiate))) return E_INVALIDARG;
    // Credentials for another authentication package are ignored with S_OK and nothing is stored.
    if (pcpcs->ulAuthenticationPackage != negotiate) return S_OK;
    KeptLogon fresh;
    const KeptLogon::Result taken = fresh.Take(*pcpcs);
    if (taken == KeptLogon::OutOfMemory) return E_OUTOFMEMORY;
    // Any outcome other than Kept or OutOfMemory is dropped silently, and the earlier credential
    // and its tile stay as they were.
    if (taken != KeptLogon::Kept) return S_OK;
    // When Clear returns true, the default tile is removed and auto-logon reset. The next
    // GetCredentialCount then builds a tile from the new credential, because _defaultTile is back
    // to no default.
    if (_storedLogon.Clear()) {
        // The tile built from the earlier credential goes with it.
        if (_defaultTile != CREDENTIAL_PROVIDER_NO_DEFAULT && _defaultTile < _tileCount) RemoveTile(_defaultTile);
        _defaultTile = CREDENTIAL_PROVIDER_NO_DEFAULT;
        _autologon = FALSE;
    }
    _storedLogon = std::move(fresh);
    return S_OK;
}

IFACEMETHODIMP CQuorProvider::Advise(ICredentialProviderEvents *, UINT_PTR) { return E_NOTIMPL; }
IFACEMETHODIMP CQuorProvider::UnAdvise() { return E_NOTIMPL; }

HRESULT CQuorProvider::_EnumerateSetSerialization() {
    LogMessage(W("_EnumerateSetSerialization"));
    // Reset first, so any early return leaves auto-logon off.
    _autologon = FALSE;
    const KERB_INTERACTIVE_LOGON &kil = _storedLogon.Logon();
    WCHAR user[kLogonTextChars], password[kLogonTextChars], domain[kLogonTextChars];
    // The guard's destructor zeroes the password buffer on every return path, the early failures
    // included.
    struct Wipe {
        WCHAR *p;
        ~Wipe() { SecureZeroMemory(p, kLogonTextChars * sizeof(WCHAR)); }
    } wipePassword{password};
    ZeroMemory(password, sizeof(password));
    // A user name or password too long for the buffer builds no tile. The caller ignores this
    // result, and _defaultTile stays at no default, so the next GetCredentialCount tries again.
    if (!CopyLogonText(kil.UserName, user) || !CopyLogonText(kil.Password, password))
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    CopyLogonText(kil.LogonDomainName, domain, true);

    CQuorBasicCredential *tile = new (std::nothrow) CQuorBasicCredential();
    if (tile == nullptr) return E_OUTOFMEMORY;
    LogMessage(W("Handling Remote Credential for USER: %s DOMAIN: %s"), user, domain);
    WString qualified = WString(domain) + W("\\") + user;
    // No Windows tile stands behind the remote tile, so nullptr is passed, and it gets the
    // password instead.
    HRESULT hr = tile->Initialize(nullptr, _cpus, MfaFieldTable, qualified.c_str(), password,
                                  FALSE, FALSE);
    LogMessage(W("CREATING FOR DEFAULT"));
    if (FAILED(hr)) {
        LogMessage(W("Not initialized remote."));
        tile->Release();
        return hr;
    }
    // The array grows by exactly one slot. The pointers move over without AddRef or Release,
    // because ownership moves with them.
    if (_tileCount >= _tileCapacity) {
        DWORD capacity = _tileCount + 1;
        CQuorBasicCredential **grown = new (std::nothrow) CQuorBasicCredential *[capacity];
        if (grown == nullptr) {
            tile->Release();
            return E_OUTOFMEMORY;
        }
        for (DWORD i = 0; i < _tileCount; ++i) grown[i] = _tiles[i];
        delete[] _tiles;
        _tiles = grown;
        _tileCapacity = capacity;
    }
    _tiles[_tileCount] = tile;
    // The default index is the tile's own position; with 2 wrapped tiles already present it
    // becomes 2.
    _defaultTile = _tileCount;
    ++_tileCount;
    LogMessage(W("Remote Credentials are OK! Credential count: %d"), static_cast<int>(_tileCount));
    // Auto-logon is asked for only when the remote credential carries a non-empty password.
    if (password[0] != 0) {
        LogMessage(W("PASSWORD IS PARSED"));
        _autologon = TRUE;
    }
    return S_OK;
}

IFACEMETHODIMP CQuorProvider::GetCredentialCount(DWORD *pdwCount, DWORD *pdwDefault, BOOL *pbAutoLogonWithDefault) {
    if (pdwCount == nullptr || pdwDefault == nullptr || pbAutoLogonWithDefault == nullptr) return E_INVALIDARG;
    // The remote tile is built at most once: after it succeeds, _defaultTile holds its index and
    // this branch is skipped.
    if (_storedLogon.IsHeld() && _defaultTile == CREDENTIAL_PROVIDER_NO_DEFAULT) {
        LogMessage(W("ENUMERATING SERIALIZATION"));
        _EnumerateSetSerialization();
    }
    *pdwCount = _tileCount;
    *pbAutoLogonWithDefault = _autologon;
    // Once any tiles exist, from the remote credential or an earlier call, they are returned as
    // they are, and the Windows provider is not asked again.
    if (_tileCount > 0) {
        *pdwDefault = _defaultTile;
        return S_OK;
    }
    *pdwDefault = CREDENTIAL_PROVIDER_NO_DEFAULT;
    LogMessage(W("Searching for default wrapper"));
    // Reached only with _tileCount at 0, so there is no tile of our own to fall back on.
    if (_wrapped == nullptr) {
        *pbAutoLogonWithDefault = FALSE;
        *pdwCount = 0;
        return E_FAIL;
    }
    DWORD count = 0, wrappedDefault = 0;
    BOOL wrappedAutologon = FALSE;
    HRESULT hr = _wrapped->GetCredentialCount(&count, &wrappedDefault, &wrappedAutologon);
    // The new array is sized to the Windows provider's count. The old array is freed without
    // releases because no live tile is left in it here.
    if (SUCCEEDED(hr) && count > 0) {
        CQuorBasicCredential **tiles = new (std::nothrow) CQuorBasicCredential *[count];
        if (tiles == nullptr) hr = E_OUTOFMEMORY;
        else {
            for (DWORD i = 0; i < count; ++i) tiles[i] = nullptr;
            delete[] _tiles;
            _tiles = tiles;
            _tileCapacity = count;
        }
    }
    // When the Windows provider reports 0 tiles, nothing is allocated and the call returns S_OK
    // with a count of 0.
    _tileCount = 0;
    if (FAILED(hr)) {
        *pdwCount = 0;
        return hr;
    }
    // The Windows provider's auto-logon flag is not passed on: these tiles hold no password to submit.
    if (wrappedAutologon) LogMessage(W("The Windows provider asks for auto-logon; MFA tiles without a password do not."));
    for (DWORD i = 0; i < count; ++i) {
        ICredentialProviderCredential *wrappedTile = nullptr;
        // A tile that cannot be fetched ends the enumeration, keeping the tiles built so far and
        // reporting their count.
        if (FAILED(_wrapped->GetCredentialAt(i, &wrappedTile)) || wrappedTile == nullptr) {
            *pdwCount = _tileCount;
            return E_OUTOFMEMORY;
        }
        PWSTR userName = nullptr, displayName = nullptr;
        // Field 1 is read as the user name and field 0 as the display name; the display name is
        // only logged and then freed.
        wrappedTile->GetStringValue(1, &userName);
        wrappedTile->GetStringValue(0, &displayName);
        LogMessage(W("Username: %s Displayname: %s"), userName ? userName : W(""), displayName ? displayName : W(""));
        CoTaskMemFree(displayName);
        // Windows tiles without a user name are skipped, so indexes are compacted. For example, 3
        // Windows tiles with one unnamed give 2 MFA tiles at 0 and 1.
        if (userName == nullptr || *userName == 0) {
            CoTaskMemFree(userName);
            wrappedTile->Release();
            continue;
        }
        CQuorBasicCredential *tile = new (std::nothrow) CQuorBasicCredential();
        if (tile == nullptr) {
            CoTaskMemFree(userName);
            wrappedTile->Release();
            *pdwCount = _tileCount;
            return E_OUTOFMEMORY;
        }
        // The MFA tile gets the Windows tile and the user name but no password.
        hr = tile->Initialize(wrappedTile, _cpus, MfaFieldTable, userName, nullptr, FALSE, FALSE);
        CoTaskMemFree(userName);
        wrappedTile->Release();  // the MFA tile keeps its own reference
        if (FAILED(hr)) {
            LogMessage(W("Inner Cred Count %d : %d"), static_cast<int>(_tileCount), static_cast<int>(i));
            tile->Release();
            // An initialisation failure drops every tile built in this call, and not only the
            // failing one.
            ReleaseTiles();
            *pdwCount = 0;
            return E_OUTOFMEMORY;
        }
        _tiles[_tileCount++] = tile;
    }
    *pdwCount = _tileCount;
    return hr;
}

IFACEMETHODIMP CQuorProvider::GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential **ppcpc) {
    // The out-pointer is cleared first, so a rejected index never leaves a stale pointer. The
    // interface handed out carries its own reference from QueryInterface.
    if (ppcpc) *ppcpc = nullptr;
    if (ppcpc == nullptr || dwIndex >= _tileCount) return E_INVALIDARG;
    return _tiles[dwIndex]->QueryInterface(IID_ICredentialProviderCredential, reinterpret_cast<void **>(ppcpc));
}
