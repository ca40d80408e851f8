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

namespace {

constexpr size_t kMaxSerializedText = 260;  // UTF-16 units, terminator included

// The counted string's text up to its length or first NUL into a zeroed buffer of kMaxSerializedText units;
// false when it does not fit.
bool CopyCountedString(const UNICODE_STRING &s, WCHAR (&out)[kMaxSerializedText]) {
    memset(out, 0, sizeof out);
    size_t chars = s.Buffer ? s.Length / sizeof(WCHAR) : 0;
    size_t n = 0;
    while (n < chars && s.Buffer[n]) ++n;
    if (n >= kMaxSerializedText) return false;
    if (n) memcpy(out, s.Buffer, n * sizeof(WCHAR));
    return true;
}

}  // namespace

HRESULT GetSspTileText(PCWSTR valueName, PWSTR *text) { return GetMachineValueText(kSspProviderKey, valueName, text); }

HRESULT CreateProviderInstance(REFIID riid, void **ppv) { return CreateComObject<CTarnWickSSPProvider>(riid, ppv); }

CTarnWickSSPProvider::CTarnWickSSPProvider() {
    SetLogName("TARNWICK_CP_SSP");
    AddDllReference();
}

CTarnWickSSPProvider::~CTarnWickSSPProvider() {
    for (DWORD i = 0; i < _dwCredentialCount; ++i) {
        if (_rgpCredentials[i]) _rgpCredentials[i]->Release();
        _rgpCredentials[i] = nullptr;
    }
    FreeStoredSerialization();
    ReleaseDllReference();
}

void CTarnWickSSPProvider::FreeStoredSerialization() {
    if (!_pkiulSetSerialization) return;
    SecureZeroMemory(_pkiulSetSerialization, _cbSetSerialization);  // it may carry a password
    HeapFree(GetProcessHeap(), 0, _pkiulSetSerialization);
    _pkiulSetSerialization = nullptr;
    _cbSetSerialization = 0;
}

IFACEMETHODIMP CTarnWickSSPProvider::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB table[] = {
        QITABENT(CTarnWickSSPProvider, ICredentialProvider),
        {nullptr, 0},
    };
    return QISearch(this, table, riid, ppv);
}

IFACEMETHODIMP_(ULONG) CTarnWickSSPProvider::AddRef() { return static_cast<ULONG>(++_cRef); }

IFACEMETHODIMP_(ULONG) CTarnWickSSPProvider::Release() {
    LONG count = --_cRef;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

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
    _enumerated = true;
    return hr;
}

IFACEMETHODIMP CTarnWickSSPProvider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    if (!pcpcs || pcpcs->clsidCredentialProvider != CLSID_SspProvider) return E_INVALIDARG;
    ULONG negotiate = 0;
    HRESULT hr = RetrieveNegotiateAuthPackage(&negotiate);
    if (FAILED(hr)) return hr;
    if (pcpcs->ulAuthenticationPackage != negotiate || pcpcs->cbSerialization < sizeof(ULONG) ||
        !pcpcs->rgbSerialization)
        return S_OK;
    ULONG messageType = 0;
    memcpy(&messageType, pcpcs->rgbSerialization, sizeof messageType);
    if (messageType != KerbInteractiveLogon) return S_OK;

    auto *copy = static_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(HeapAlloc(GetProcessHeap(), 0, pcpcs->cbSerialization));
    if (!copy) return E_OUTOFMEMORY;
    memcpy(copy, pcpcs->rgbSerialization, pcpcs->cbSerialization);
    if (!UnpackUnlockLogonInPlace(copy, pcpcs->cbSerialization)) {
        LogMessage(W("SetSerialization: the logon does not fit its %u bytes; not kept"),
                   static_cast<unsigned>(pcpcs->cbSerialization));
        SecureZeroMemory(copy, pcpcs->cbSerialization);
        HeapFree(GetProcessHeap(), 0, copy);
        return E_INVALIDARG;
    }
    FreeStoredSerialization();
    if (_dwSetSerializationCred != CREDENTIAL_PROVIDER_NO_DEFAULT && _dwCredentialCount &&
        _dwSetSerializationCred == _dwCredentialCount - 1) {
        _rgpCredentials[_dwSetSerializationCred]->Release();
        _rgpCredentials[_dwSetSerializationCred] = nullptr;
        --_dwCredentialCount;
        _dwSetSerializationCred = CREDENTIAL_PROVIDER_NO_DEFAULT;
    }
    _pkiulSetSerialization = copy;
    _cbSetSerialization = pcpcs->cbSerialization;
    return S_OK;
}

IFACEMETHODIMP CTarnWickSSPProvider::Advise(ICredentialProviderEvents *, UINT_PTR) { return E_NOTIMPL; }

IFACEMETHODIMP CTarnWickSSPProvider::UnAdvise() { return E_NOTIMPL; }

IFACEMETHODIMP CTarnWickSSPProvider::GetFieldDescriptorCount(DWORD *pdwCount) {
    if (!pdwCount) return E_INVALIDARG;
    *pdwCount = SFI_NUM_FIELDS;
    return S_OK;
}

IFACEMETHODIMP CTarnWickSSPProvider::GetFieldDescriptorAt(DWORD dwIndex, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR **ppcpfd) {
    if (ppcpfd) *ppcpfd = nullptr;
    if (dwIndex >= SFI_NUM_FIELDS) return E_INVALIDARG;
    return DuplicateFieldRow(SspFieldTable[dwIndex], GetLocalizedText, ppcpfd);
}

HRESULT CTarnWickSSPProvider::CreateCredentialFromSerialization() {
    _bAutoSubmitSetSerializationCred = FALSE;
    WCHAR user[kMaxSerializedText];
    WCHAR password[kMaxSerializedText];
    HRESULT hr = E_FAIL;
    const KERB_INTERACTIVE_LOGON &logon = _pkiulSetSerialization->Logon;
    if (CopyCountedString(logon.UserName, user) && CopyCountedString(logon.Password, password)) {
        DWORD index = _dwCredentialCount;
        hr = AddCredential(index, user, password);
        if (SUCCEEDED(hr)) {
            _dwSetSerializationCred = index;
            _bAutoSubmitSetSerializationCred = password[0] != 0;
        }
    } else {
        LogMessage(W("CreateCredentialFromSerialization: the user name or password is too long"));
    }
    SecureZeroMemory(password, sizeof password);
    return hr;
}

IFACEMETHODIMP CTarnWickSSPProvider::GetCredentialCount(DWORD *pdwCount, DWORD *pdwDefault,
                                                        BOOL *pbAutoLogonWithDefault) {
    if (!pdwCount || !pdwDefault || !pbAutoLogonWithDefault) return E_INVALIDARG;
    if (_pkiulSetSerialization && _dwSetSerializationCred == CREDENTIAL_PROVIDER_NO_DEFAULT)
        CreateCredentialFromSerialization();
    *pdwCount = _dwCredentialCount;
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
    return _rgpCredentials[dwIndex]->QueryInterface(IID_PPV_ARGS(ppcpc));
}
