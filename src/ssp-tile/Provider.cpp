// The self-service provider: which tiles exist, their field descriptors, and a handed-over logon.
#include "Provider.h"

#include <heapapi.h>
#include <shlwapi.h>

#include <cstring>

#include "com_server.h"
#include "language_cache.h"
#include "logon_packing.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

// Reads from the provider's registration key; a null valueName reads its default value. The caller
// frees the text with CoTaskMemFree.
HRESULT GetSspTileText(PCWSTR valueName, PWSTR *text) { return GetMachineValueText(kSspProviderKey, valueName, text); }

HRESULT CreateProviderInstance(REFIID riid, void **ppv) { return CreateComObject<CTarnWickSSPProvider>(riid, ppv); }

CTarnWickSSPProvider::CTarnWickSSPProvider() : TileProvider(SspFieldTable, SFI_NUM_FIELDS, GetLocalizedText) {
    SetLogName("TARNWICK_CP_SSP");
}

// Credentials sit at indexes below the count, so releasing that many releases every tile the
// provider still holds.
CTarnWickSSPProvider::~CTarnWickSSPProvider() {
    for (DWORD i = 0; i < _dwCredentialCount; ++i) {
        if (_rgpCredentials[i]) _rgpCredentials[i]->Release();
        _rgpCredentials[i] = nullptr;
    }
}

IFACEMETHODIMP CTarnWickSSPProvider::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB table[] = {
        QITABENT(CTarnWickSSPProvider, ICredentialProvider),
        {nullptr, 0},
    };
    return QISearch(this, table, riid, ppv);
}

// The credential's first reference is the provider's: it is released when Initialize fails and
// otherwise kept in the array. The caller picks the index; the count rises by one on success.
HRESULT CTarnWickSSPProvider::AddCredential(DWORD index, PCWSTR tileText, PCWSTR password) {
    if (index >= kMaxTiles) return E_FAIL;
    auto *credential = new (std::nothrow) CTarnWickSSPCredential();
    if (!credential) return E_OUTOFMEMORY;
    HRESULT hr = credential->Initialize(_cpus, SspFieldTable, tileText, password);
    if (FAILED(hr)) {
        credential->Release();
        return hr;
    }
    _rgpCredentials[index] = credential;
    ++_dwCredentialCount;
    return S_OK;
}

HRESULT CTarnWickSSPProvider::EnumerateCredentials() {
    PWSTR text = nullptr;
    HRESULT hr = GetSspTileText(nullptr, &text);
    // A missing, failed or empty registry text gives the default text; only AddCredential's result
    // is returned. The null password makes this the hand-over tile.
    HRESULT added = AddCredential(0, SUCCEEDED(hr) && text && *text ? text : kSspDefaultTileText, nullptr);
    CoTaskMemFree(text);
    return added;
}

IFACEMETHODIMP CTarnWickSSPProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD) {
    switch (cpus) {
        case CPUS_LOGON:
        case CPUS_UNLOCK_WORKSTATION:
        case CPUS_CHANGE_PASSWORD:
        case CPUS_CREDUI: break;
        default: return E_INVALIDARG;
    }
    // Each provider object has its own tile: a second object in the same process shows it too.
    if (_enumerated) return S_OK;
    _cpus = cpus;
    HRESULT hr = EnumerateCredentials();
    // Set even when enumeration failed, so later calls neither retry nor change the scenario.
    _enumerated = true;
    return hr;
}

IFACEMETHODIMP CTarnWickSSPProvider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    // Only logons packed under this provider's class id are taken; one for another authentication
    // package is ignored with S_OK.
    if (!pcpcs || pcpcs->clsidCredentialProvider != CLSID_SspProvider) return E_INVALIDARG;
    ULONG negotiate = 0;
    HRESULT hr = RetrieveNegotiateAuthPackage(&negotiate);
    if (FAILED(hr)) return hr;
    if (pcpcs->ulAuthenticationPackage != negotiate) return S_OK;
    KeptLogon fresh;
    const KeptLogon::Result taken = fresh.Take(*pcpcs);
    if (taken == KeptLogon::OutOfMemory) return E_OUTOFMEMORY;
    if (taken == KeptLogon::Malformed) {
        LogMessage(W("SetSerialization: the logon does not fit its %u bytes; not kept"),
                   static_cast<unsigned>(pcpcs->cbSerialization));
        return E_INVALIDARG;
    }
    // Any other result of Take keeps nothing and is no error.
    if (taken != KeptLogon::Kept) return S_OK;
    _setSerialization = std::move(fresh);
    // A tile made from an earlier logon is dropped when it is the last one, so the next
    // GetCredentialCount builds a tile from the new logon.
    if (_dwSetSerializationCred != CREDENTIAL_PROVIDER_NO_DEFAULT && _dwCredentialCount &&
        _dwSetSerializationCred == _dwCredentialCount - 1) {
        _rgpCredentials[_dwSetSerializationCred]->Release();
        _rgpCredentials[_dwSetSerializationCred] = nullptr;
        --_dwCredentialCount;
        _dwSetSerializationCred = CREDENTIAL_PROVIDER_NO_DEFAULT;
    }
    return S_OK;
}

// With no events sink kept, the provider never asks LogonUI to enumerate again.
IFACEMETHODIMP CTarnWickSSPProvider::Advise(ICredentialProviderEvents *, UINT_PTR) { return E_NOTIMPL; }

IFACEMETHODIMP CTarnWickSSPProvider::UnAdvise() { return E_NOTIMPL; }

HRESULT CTarnWickSSPProvider::CreateCredentialFromSerialization() {
    // Auto-submit stays off unless a tile is made with a non-empty password.
    _bAutoSubmitSetSerializationCred = FALSE;
    WCHAR user[kLogonTextChars];
    WCHAR password[kLogonTextChars];
    HRESULT hr = E_FAIL;
    const KERB_INTERACTIVE_LOGON &logon = _setSerialization.Logon();
    // Both texts go into fixed buffers; a too long one fails the copy and no tile is made. This
    // tile gets a password, so it submits the logon as it came.
    if (CopyLogonText(logon.UserName, user) && CopyLogonText(logon.Password, password)) {
        DWORD index = _dwCredentialCount;
        hr = AddCredential(index, user, password);
        if (SUCCEEDED(hr)) {
            _dwSetSerializationCred = index;
            _bAutoSubmitSetSerializationCred = password[0] != 0;
        }
    } else {
        LogMessage(W("CreateCredentialFromSerialization: the user name or password is too long"));
    }
    // The password copy is wiped on every path.
    SecureZeroMemory(password, sizeof password);
    return hr;
}

IFACEMETHODIMP CTarnWickSSPProvider::GetCredentialCount(DWORD *pdwCount, DWORD *pdwDefault,
                                                        BOOL *pbAutoLogonWithDefault) {
    if (!pdwCount || !pdwDefault || !pbAutoLogonWithDefault) return E_INVALIDARG;
    // The tile for a kept logon is made lazily and once: afterwards _dwSetSerializationCred is no
    // longer NO_DEFAULT. Its failure is not reported here.
    if (_setSerialization.IsHeld() && _dwSetSerializationCred == CREDENTIAL_PROVIDER_NO_DEFAULT)
        CreateCredentialFromSerialization();
    *pdwCount = _dwCredentialCount;
    // With no tile at all there is no default and the call fails.
    if (_dwCredentialCount == 0) {
        *pdwDefault = CREDENTIAL_PROVIDER_NO_DEFAULT;
        *pbAutoLogonWithDefault = FALSE;
        return E_FAIL;
    }
    *pdwDefault = _dwSetSerializationCred;
    *pbAutoLogonWithDefault = _bAutoSubmitSetSerializationCred;
    return S_OK;
}

IFACEMETHODIMP CTarnWickSSPProvider::GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential **ppcpc) {
    if (dwIndex >= _dwCredentialCount || !ppcpc || !_rgpCredentials[dwIndex]) return E_INVALIDARG;
    // QueryInterface adds a reference for LogonUI; the provider keeps its own.
    return _rgpCredentials[dwIndex]->QueryInterface(IID_PPV_ARGS(ppcpc));
}
