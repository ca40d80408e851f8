// The QR credential object: construction, fields and their changes, tile state.
#include "Credential.h"

#include <shlwapi.h>

#include "Provider.h"
#include "com_server.h"
#include "language_cache.h"
#include "logon_packing.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "wide_string.h"

const TileFieldTableEntry TileFieldTable[QR_FIELD_COUNT] = {
    {{QFI_TILEIMAGE, CPFT_TILE_IMAGE, nullptr, CPFG_CREDENTIAL_PROVIDER_LOGO}, "Sentrel.Qr.Tile.Title",
     {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},
    {{QFI_LARGE_TEXT, CPFT_LARGE_TEXT, nullptr, GUID_NULL}, "Sentrel.Qr.Label.Username", {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},
    {{QFI_HELP_TEXT, CPFT_SMALL_TEXT, nullptr, GUID_NULL}, "Sentrel.Qr.Help.Tile", {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}},
    {{QFI_USERNAME, CPFT_EDIT_TEXT, nullptr, GUID_NULL}, "Sentrel.Qr.Label.UsernameEdit", {CPFS_HIDDEN, CPFIS_FOCUSED}},
    {{QFI_PASSWORD, CPFT_PASSWORD_TEXT, nullptr, GUID_NULL}, "Sentrel.Qr.Label.Password", {CPFS_HIDDEN, CPFIS_NONE}},
    {{QFI_SUBMIT_BUTTON, CPFT_SUBMIT_BUTTON, nullptr, GUID_NULL}, "Sentrel.Qr.Button.Submit", {CPFS_HIDDEN, CPFIS_NONE}},
    {{QFI_LINK_6, CPFT_COMMAND_LINK, nullptr, GUID_NULL}, "Sentrel.Qr.Link.OfflineMode",
     {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}},
    {{QFI_LINK_7, CPFT_COMMAND_LINK, nullptr, GUID_NULL}, "Sentrel.Qr.Link.OnlineMode", {CPFS_HIDDEN, CPFIS_NONE}},
    {{QFI_LINK_8, CPFT_COMMAND_LINK, nullptr, GUID_NULL}, "Sentrel.Qr.Link.ExpandQr",
     {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}},
    {{QFI_NETWORK_STATUS, CPFT_SMALL_TEXT, nullptr, GUID_NULL}, "Sentrel.Qr.Label.NetworkStatus",
     {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}},
};

namespace {

void WipeAndFree(PWSTR &text) {
    if (text) {
        SecureZeroMemory(text, wcslen(text) * sizeof(WCHAR));
        CoTaskMemFree(text);
        text = nullptr;
    }
}

}  // namespace

CWinCredential::CWinCredential() {
    SetLogName("TARNWICK_CP_QR");
    AddDllReference();
}

CWinCredential::~CWinCredential() {
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        if (_pCredProvCredentialEvents) {
            _pCredProvCredentialEvents->Release();
            _pCredProvCredentialEvents = nullptr;
        }
    }
    WipeAndFree(_fieldStrings[QFI_PASSWORD]);
    for (DWORD i = 0; i < QR_FIELD_COUNT; ++i) {
        CoTaskMemFree(_fieldStrings[i]);
        _fieldStrings[i] = nullptr;
        CoTaskMemFree(_fieldDescriptors[i].pszLabel);
        _fieldDescriptors[i].pszLabel = nullptr;
    }
    if (_hTileBitmap) DeleteObject(_hTileBitmap);
    ReleaseDllReference();
}

IFACEMETHODIMP CWinCredential::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB qit[] = {
        QITABENT(CWinCredential, ICredentialProviderCredential),
        {nullptr, 0},
    };
    return QISearch(this, qit, riid, ppv);
}

IFACEMETHODIMP_(ULONG) CWinCredential::AddRef() { return static_cast<ULONG>(++_refCount); }

IFACEMETHODIMP_(ULONG) CWinCredential::Release() {
    LONG count = --_refCount;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT CWinCredential::Initialize(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const TileFieldTableEntry *fields,
                                   PCWSTR pwzUsername, PCWSTR pwzPassword) {
    HRESULT hr = S_OK;
    _usageScenario = cpus;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    for (DWORD i = 0; SUCCEEDED(hr) && i < QR_FIELD_COUNT; ++i) {
        _fieldStates[i] = fields[i].state;
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR d = fields[i].descriptor;
        WString label = GetLocalizedText(fields[i].labelKey);
        d.pszLabel = const_cast<LPWSTR>(label.c_str());
        hr = CopyFieldDescriptor(d, &_fieldDescriptors[i]);
    }
    struct Initial {
        DWORD id;
        WString text;
    };
    if (SUCCEEDED(hr)) {
        const Initial texts[] = {
            {QFI_LARGE_TEXT, pwzUsername ? WString(pwzUsername) : WString()},
            {QFI_HELP_TEXT, GetLocalizedText("Sentrel.Qr.Help.Online")},
            {QFI_PASSWORD, pwzPassword ? WString(pwzPassword) : WString()},
            {QFI_SUBMIT_BUTTON, GetLocalizedText("Sentrel.Qr.Button.Submit")},
            {QFI_USERNAME, WString()},
            {QFI_LINK_8, GetLocalizedText("Sentrel.Qr.Link.ExpandQr")},
            {QFI_LINK_6, GetLocalizedText("Sentrel.Qr.Link.OfflineMode")},
            {QFI_LINK_7, GetLocalizedText("Sentrel.Qr.Link.OnlineMode")},
        };
        for (const Initial &t : texts) {
            hr = SHStrDupW(t.text.c_str(), &_fieldStrings[t.id]);
            if (FAILED(hr)) break;
        }
    }
    return hr;
}

IFACEMETHODIMP CWinCredential::Advise(ICredentialProviderCredentialEvents *pcpce) {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    if (_pCredProvCredentialEvents) _pCredProvCredentialEvents->Release();
    _pCredProvCredentialEvents = pcpce;
    if (pcpce) pcpce->AddRef();
    return S_OK;
}

IFACEMETHODIMP CWinCredential::UnAdvise() {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    if (_pCredProvCredentialEvents) _pCredProvCredentialEvents->Release();
    _pCredProvCredentialEvents = nullptr;
    return S_OK;
}

IFACEMETHODIMP CWinCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE *pcpfs,
                                             CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *pcpfis) {
    if (dwFieldID >= QR_FIELD_COUNT || pcpfs == nullptr || pcpfis == nullptr) return E_INVALIDARG;
    if (_fOffline && (dwFieldID == QFI_LINK_6 || dwFieldID == QFI_LINK_8)) {
        *pcpfs = CPFS_HIDDEN;
        *pcpfis = CPFIS_NONE;
        return S_OK;
    }
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    *pcpfs = _fieldStates[dwFieldID].cpfs;
    *pcpfis = _fieldStates[dwFieldID].cpfis;
    return S_OK;
}

IFACEMETHODIMP CWinCredential::GetStringValue(DWORD dwFieldID, LPWSTR *ppsz) {
    if (dwFieldID >= QR_FIELD_COUNT || ppsz == nullptr) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    return SHStrDupW(_fieldStrings[dwFieldID], ppsz);
}

IFACEMETHODIMP CWinCredential::GetSubmitButtonValue(DWORD dwFieldID, DWORD *pdwAdjacentTo) {
    if (dwFieldID != QFI_SUBMIT_BUTTON || pdwAdjacentTo == nullptr) return E_INVALIDARG;
    *pdwAdjacentTo = QFI_PASSWORD;
    return S_OK;
}

IFACEMETHODIMP CWinCredential::GetCheckboxValue(DWORD, BOOL *, LPWSTR *) { return E_NOTIMPL; }
IFACEMETHODIMP CWinCredential::GetComboBoxValueCount(DWORD, DWORD *, DWORD *) { return E_NOTIMPL; }
IFACEMETHODIMP CWinCredential::GetComboBoxValueAt(DWORD, DWORD, LPWSTR *) { return E_NOTIMPL; }
IFACEMETHODIMP CWinCredential::SetCheckboxValue(DWORD, BOOL) { return E_NOTIMPL; }
IFACEMETHODIMP CWinCredential::SetComboBoxSelectedValue(DWORD, DWORD) { return E_NOTIMPL; }

IFACEMETHODIMP CWinCredential::SetStringValue(DWORD dwFieldID, LPCWSTR psz) {
    if (dwFieldID >= QR_FIELD_COUNT) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    CREDENTIAL_PROVIDER_FIELD_TYPE type = _fieldDescriptors[dwFieldID].cpft;
    if (type != CPFT_EDIT_TEXT && type != CPFT_PASSWORD_TEXT) return E_INVALIDARG;
    return ReplaceFieldTextLocked(dwFieldID, psz);
}

HRESULT CWinCredential::ReplaceFieldTextLocked(DWORD id, PCWSTR text) {
    if (id == QFI_PASSWORD) {
        WipeAndFree(_fieldStrings[id]);
    } else {
        CoTaskMemFree(_fieldStrings[id]);
        _fieldStrings[id] = nullptr;
    }
    return SHStrDupW(text ? text : W(""), &_fieldStrings[id]);
}

HRESULT CWinCredential::ChangeFieldState(DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE state) {
    if (id >= QR_FIELD_COUNT) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    _fieldStates[id].cpfs = state;
    if (_pCredProvCredentialEvents) return _pCredProvCredentialEvents->SetFieldState(this, id, state);
    return S_OK;
}

HRESULT CWinCredential::ChangeFieldInteractiveState(DWORD id, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) {
    if (id >= QR_FIELD_COUNT) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    _fieldStates[id].cpfis = state;
    if (_pCredProvCredentialEvents) return _pCredProvCredentialEvents->SetFieldInteractiveState(this, id, state);
    return S_OK;
}

HRESULT CWinCredential::ChangeFieldString(DWORD id, PCWSTR text) {
    if (id >= QR_FIELD_COUNT) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    HRESULT hr = ReplaceFieldTextLocked(id, text);
    if (SUCCEEDED(hr) && _pCredProvCredentialEvents)
        hr = _pCredProvCredentialEvents->SetFieldString(this, id, _fieldStrings[id]);
    return hr;
}

void CWinCredential::UpdateFieldLabel(DWORD id, PCWSTR text) {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    SetFieldDescriptorLabel(&_fieldDescriptors[id], text);
}

void CWinCredential::ShowStatusMessage(const std::string &utf8Text) {
    if (_fOffline) return;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    // A pending message would also take the place of the password the user submits next.
    if (_fLocalPasswordPrompt) return;
    _fInputReady = 1;
    _fStatusPending = 1;
    _statusMessage = utf8Text;
    if (_pCredProvCredentialEvents) {
        ChangeFieldString(QFI_HELP_TEXT, Utf8ToWide(utf8Text).c_str());
        ChangeFieldState(QFI_HELP_TEXT, CPFS_DISPLAY_IN_SELECTED_TILE);
    }
}

void CWinCredential::ShowHelpText(const std::string &utf8Text) {
    if (_fOffline) return;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    if (!_pCredProvCredentialEvents || _fLocalPasswordPrompt) return;
    ChangeFieldString(QFI_HELP_TEXT, Utf8ToWide(utf8Text).c_str());
    ChangeFieldState(QFI_HELP_TEXT, CPFS_DISPLAY_IN_SELECTED_TILE);
}

bool CWinCredential::SetAutoLogonCredentials(const WString &user, const WString &password) {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    // The prompt's user and the password being typed stay; the next submit is theirs.
    if (_fLocalPasswordPrompt) return false;
    ReplaceFieldTextLocked(QFI_LARGE_TEXT, user.c_str());
    ReplaceFieldTextLocked(QFI_PASSWORD, password.c_str());
    _fInputReady = 1;
    _fOffline = 0;
    return true;
}

void CWinCredential::SetTileState(int) { _fInputReady = 1; }

void CWinCredential::SetCredentialType(const std::string &type) {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    _credentialType = type;
}

std::string CWinCredential::QrImageText() {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    return _qrImageText;
}

WString CWinCredential::FieldText(DWORD id) {
    if (id >= QR_FIELD_COUNT) return WString();
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    return _fieldStrings[id] ? WString(_fieldStrings[id]) : WString();
}
