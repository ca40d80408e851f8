// The push tile object: construction, Initialize, fields and their changes, the tile image.
#include "Credential.h"

#include <shlwapi.h>

#include "Provider.h"
#include "Texts.h"
#include "com_server.h"
#include "logon_packing.h"
#include "settings_store.h"
#include "tile_helpers.h"
#include "trace_log.h"

const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR PushFieldDescriptors[PUSH_FIELD_COUNT] = {
    {PFI_TILEIMAGE, CPFT_TILE_IMAGE, const_cast<LPWSTR>(W("Sentrel.Push.Tile.Title")), CPFG_CREDENTIAL_PROVIDER_LOGO},
    {PFI_LARGE_TEXT, CPFT_LARGE_TEXT, const_cast<LPWSTR>(W("Sentrel.Push.Label.Username")), GUID_NULL},
    {PFI_HELP_TEXT, CPFT_SMALL_TEXT, const_cast<LPWSTR>(W("Sentrel.Push.Help.Tile")), GUID_NULL},
    {PFI_USERNAME, CPFT_EDIT_TEXT, const_cast<LPWSTR>(W("Sentrel.Push.Label.UsernameEdit")), GUID_NULL},
    {PFI_PASSWORD, CPFT_PASSWORD_TEXT, const_cast<LPWSTR>(W("Sentrel.Push.Label.Password")), GUID_NULL},
    {PFI_SUBMIT_BUTTON, CPFT_SUBMIT_BUTTON, const_cast<LPWSTR>(W("Sentrel.Push.Button.Submit")), GUID_NULL},
    {PFI_LINK_APPROVED, CPFT_COMMAND_LINK, const_cast<LPWSTR>(W("Sentrel.Push.Button.AlreadyApproved")), GUID_NULL},
    {PFI_LINK_RETRY, CPFT_COMMAND_LINK, const_cast<LPWSTR>(W("Sentrel.Push.Link.RetryLogin")), GUID_NULL},
    {PFI_LINK_SEND_PUSH, CPFT_COMMAND_LINK, const_cast<LPWSTR>(W("Sentrel.Push.Link.OnlineMode")), GUID_NULL},
    {PFI_LINK_OFFLINE, CPFT_COMMAND_LINK, const_cast<LPWSTR>(W("Sentrel.Push.Link.OfflineMode")), GUID_NULL},
};

const PushFieldStatePair PushFieldStatePairs[PUSH_FIELD_COUNT] = {
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},           // 0 tile image
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},           // 1 user name
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},  // 2 help and status
    {CPFS_HIDDEN, CPFIS_FOCUSED},                 // 3 user name input
    {CPFS_HIDDEN, CPFIS_NONE},                    // 4 password or offline code
    {CPFS_HIDDEN, CPFIS_NONE},                    // 5 submit
    {CPFS_HIDDEN, CPFIS_NONE},                    // 6 already approved
    {CPFS_HIDDEN, CPFIS_NONE},                    // 7 retry
    {CPFS_HIDDEN, CPFIS_NONE},                    // 8 send push
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},  // 9 offline mode
};

namespace {

void WipeAndFree(PWSTR &text) {
    if (text) {
        SecureZeroMemory(text, wcslen(text) * sizeof(WCHAR));
        CoTaskMemFree(text);
        text = nullptr;
    }
}

// The qualified user name (domain, backslash, account) of a listed user.
const PROPERTYKEY kQualifiedUserNameKey = {
    {0xDA520E51, 0xF4E9, 0x4739, {0xAC, 0x82, 0x02, 0xE0, 0xA9, 0x5C, 0x90, 0x30}}, 100};

}  // namespace

HBITMAP LoadTileBitmap() { return LoadBrandingTileBitmap(kPushProviderClsidNarrow, "TileThumbnail"); }

CWinCredential::CWinCredential() {
    SetLogName("TARNWICK_CP_PUSH");
    AddDllReference();
}

CWinCredential::~CWinCredential() {
    {
        std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
        if (_pCredProvCredentialEvents) _pCredProvCredentialEvents->Release();
        _pCredProvCredentialEvents = nullptr;
        WipeAndFree(_rgFieldStrings[PFI_PASSWORD]);
        for (DWORD i = 0; i < PUSH_FIELD_COUNT; ++i) {
            CoTaskMemFree(_rgFieldStrings[i]);
            _rgFieldStrings[i] = nullptr;
            CoTaskMemFree(_rgCredProvFieldDescriptors[i].pszLabel);
            _rgCredProvFieldDescriptors[i].pszLabel = nullptr;
        }
    }
    CoTaskMemFree(_pszQualifiedUserName);
    CoTaskMemFree(_pszUserSid);
    ReleaseDllReference();
}

IFACEMETHODIMP CWinCredential::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB qit[] = {
        QITABENT(CWinCredential, ICredentialProviderCredential),
        QITABENT(CWinCredential, ICredentialProviderCredential2),
        QITABENT(CWinCredential, ICredentialProviderCredentialWithFieldOptions),
        {nullptr, 0},
    };
    return QISearch(this, qit, riid, ppv);
}

// Worker threads hold references too, so the count is interlocked.
IFACEMETHODIMP_(ULONG) CWinCredential::AddRef() { return static_cast<ULONG>(++_cRef); }

IFACEMETHODIMP_(ULONG) CWinCredential::Release() {
    LONG count = --_cRef;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT CWinCredential::Initialize(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *descriptors,
                                   const PushFieldStatePair *states, ICredentialProviderUser *user) {
    SetLogName("TARNWICK_CP_PUSH");
    _cpus = cpus;
    HRESULT hr = S_OK;
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    for (DWORD i = 0; SUCCEEDED(hr) && i < PUSH_FIELD_COUNT; ++i) {
        _rgFieldStatePairs[i] = states[i];
        hr = CopyFieldDescriptor(descriptors[i], &_rgCredProvFieldDescriptors[i]);
        if (SUCCEEDED(hr) && _rgCredProvFieldDescriptors[i].pszLabel) {
            WString text = GetPushText(WideToUtf8(_rgCredProvFieldDescriptors[i].pszLabel));
            CoTaskMemFree(_rgCredProvFieldDescriptors[i].pszLabel);
            _rgCredProvFieldDescriptors[i].pszLabel = nullptr;
            hr = SHStrDupW(text.c_str(), &_rgCredProvFieldDescriptors[i].pszLabel);
        }
    }
    struct Initial {
        DWORD id;
        WString text;
    };
    if (SUCCEEDED(hr)) {
        const Initial first[] = {
            {PFI_LARGE_TEXT, WString()},
            {PFI_HELP_TEXT, GetPushText("Sentrel.Push.Help.ClickToSend")},
            {PFI_PASSWORD, WString()},
            {PFI_SUBMIT_BUTTON, GetPushText("Sentrel.Push.Button.Submit")},
        };
        for (const Initial &t : first) {
            hr = SHStrDupW(t.text.c_str(), &_rgFieldStrings[t.id]);
            if (FAILED(hr)) return hr;
        }
        const Initial rest[] = {
            {PFI_USERNAME, _strUserName},
            {PFI_LINK_RETRY, GetPushText("Sentrel.Push.Link.RetryLogin")},
            {PFI_LINK_APPROVED, GetPushText("Sentrel.Push.Button.AlreadyApproved")},
            {PFI_LINK_SEND_PUSH, GetPushText("Sentrel.Push.Button.SendPush")},
            {PFI_LINK_OFFLINE, GetPushText("Sentrel.Push.Link.OfflineMode")},
        };
        for (const Initial &t : rest) SHStrDupW(t.text.c_str(), &_rgFieldStrings[t.id]);
    }
    if (FAILED(hr) || user == nullptr) return hr;

    LPWSTR qualified = nullptr;
    if (FAILED(user->GetStringValue(kQualifiedUserNameKey, &qualified))) qualified = nullptr;
    _pszQualifiedUserName = qualified;
    WString buffer = qualified ? WString(qualified).substr(0, 255) : WString();
    WString account = buffer;
    size_t slash = buffer.find(W('\\'));
    if (slash != WString::npos) {
        account = buffer.substr(slash + 1);
        buffer.resize(slash);
    }
    _strLogUserName = account;
    _strUserName = account;
    WCHAR computer[256] = {};
    DWORD size = 255;
    if (!GetComputerNameW(computer, &size)) computer[0] = 0;
    if (buffer != WString(computer)) _strDomain = buffer;
    _bIsLocalUser = _strDomain.empty() ? TRUE : FALSE;
    LogMessage(W("IsLocalUser: %s"), _bIsLocalUser ? W("TRUE") : W("FALSE"));
    LogMessage(W("QualifiedUserName : %s"), qualified ? qualified : W(""));
    LogMessage(W("UserName : %s"), _strUserName.c_str());
    LogMessage(W("Domain Name : %s"), _strDomain.c_str());
    LogMessage(W("Computer Name : %s"), computer);
    if (FAILED(user->GetSid(&_pszUserSid))) _pszUserSid = nullptr;
    return S_OK;
}

IFACEMETHODIMP CWinCredential::Advise(ICredentialProviderCredentialEvents *pcpce) {
    LogMessage(W("Advise Called: %s"), _strLogUserName.c_str());
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    if (_pCredProvCredentialEvents) _pCredProvCredentialEvents->Release();
    _pCredProvCredentialEvents = nullptr;
    if (pcpce == nullptr) return E_INVALIDARG;
    return pcpce->QueryInterface(IID_ICredentialProviderCredentialEvents2, reinterpret_cast<void **>(&_pCredProvCredentialEvents));
}

IFACEMETHODIMP CWinCredential::UnAdvise() {
    LogMessage(W("UnAdvise Called: %s"), _strLogUserName.c_str());
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    if (_pCredProvCredentialEvents) _pCredProvCredentialEvents->Release();
    _pCredProvCredentialEvents = nullptr;
    return S_OK;
}

bool CWinCredential::Advised() {
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    return _pCredProvCredentialEvents != nullptr;
}

IFACEMETHODIMP CWinCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE *pcpfs,
                                             CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *pcpfis) {
    if (!_bFieldStateLogged.exchange(TRUE))
        LogMessage(W("GetFieldState: first call for %s (dwFieldID=%u, cpus=%d) - tile is being rendered by LogonUI."),
                   _strLogUserName.c_str(), static_cast<unsigned>(dwFieldID), static_cast<int>(_cpus));
    if (dwFieldID >= PUSH_FIELD_COUNT || pcpfs == nullptr || pcpfis == nullptr) return E_INVALIDARG;
    if (_bOfflineMode && dwFieldID >= PFI_LINK_APPROVED) {
        *pcpfs = CPFS_HIDDEN;
        *pcpfis = CPFIS_NONE;
        return S_OK;
    }
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    *pcpfs = _rgFieldStatePairs[dwFieldID].cpfs;
    *pcpfis = _rgFieldStatePairs[dwFieldID].cpfis;
    return S_OK;
}

IFACEMETHODIMP CWinCredential::GetStringValue(DWORD dwFieldID, LPWSTR *ppsz) {
    if (dwFieldID >= PUSH_FIELD_COUNT || ppsz == nullptr) return E_INVALIDARG;
    *ppsz = nullptr;
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    return SHStrDupW(_rgFieldStrings[dwFieldID], ppsz);
}

IFACEMETHODIMP CWinCredential::GetBitmapValue(DWORD, HBITMAP *phbmp) {
    if (phbmp == nullptr) return E_INVALIDARG;
    *phbmp = LoadTileBitmap();
    return S_OK;
}

IFACEMETHODIMP CWinCredential::GetSubmitButtonValue(DWORD dwFieldID, DWORD *pdwAdjacentTo) {
    if (dwFieldID != PFI_SUBMIT_BUTTON || pdwAdjacentTo == nullptr) return E_INVALIDARG;
    *pdwAdjacentTo = PFI_PASSWORD;
    return S_OK;
}

IFACEMETHODIMP CWinCredential::GetCheckboxValue(DWORD, BOOL *, LPWSTR *) { return E_NOTIMPL; }
IFACEMETHODIMP CWinCredential::GetComboBoxValueCount(DWORD, DWORD *, DWORD *) { return E_NOTIMPL; }
IFACEMETHODIMP CWinCredential::GetComboBoxValueAt(DWORD, DWORD, LPWSTR *) { return E_NOTIMPL; }
IFACEMETHODIMP CWinCredential::SetCheckboxValue(DWORD, BOOL) { return E_NOTIMPL; }
IFACEMETHODIMP CWinCredential::SetComboBoxSelectedValue(DWORD, DWORD) { return E_NOTIMPL; }

IFACEMETHODIMP CWinCredential::SetStringValue(DWORD dwFieldID, LPCWSTR psz) {
    if (dwFieldID >= PUSH_FIELD_COUNT) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    CREDENTIAL_PROVIDER_FIELD_TYPE type = _rgCredProvFieldDescriptors[dwFieldID].cpft;
    if (type != CPFT_EDIT_TEXT && type != CPFT_PASSWORD_TEXT) return E_INVALIDARG;
    return ReplaceFieldTextLocked(dwFieldID, psz);
}

IFACEMETHODIMP CWinCredential::GetUserSid(LPWSTR *ppszSid) {
    if (ppszSid == nullptr) return E_INVALIDARG;
    *ppszSid = nullptr;
    if (_pszUserSid == nullptr) return E_UNEXPECTED;
    return SHStrDupW(_pszUserSid, ppszSid);
}

IFACEMETHODIMP CWinCredential::GetFieldOptions(DWORD dwFieldID, CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS *pcpcfo) {
    if (pcpcfo == nullptr) return E_INVALIDARG;
    if (dwFieldID == PFI_PASSWORD) *pcpcfo = CPCFO_ENABLE_PASSWORD_REVEAL;
    else if (dwFieldID == PFI_TILEIMAGE) *pcpcfo = CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE;
    else *pcpcfo = CPCFO_NONE;
    return S_OK;
}

HRESULT CWinCredential::ReplaceFieldTextLocked(DWORD id, PCWSTR text) {
    if (id == PFI_PASSWORD) {
        WipeAndFree(_rgFieldStrings[id]);
    } else {
        CoTaskMemFree(_rgFieldStrings[id]);
        _rgFieldStrings[id] = nullptr;
    }
    return SHStrDupW(text ? text : W(""), &_rgFieldStrings[id]);
}

HRESULT CWinCredential::ChangeFieldState(DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE state) {
    if (id >= PUSH_FIELD_COUNT) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    _rgFieldStatePairs[id].cpfs = state;
    if (_pCredProvCredentialEvents) return _pCredProvCredentialEvents->SetFieldState(this, id, state);
    return S_OK;
}

HRESULT CWinCredential::ChangeFieldInteractiveState(DWORD id, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) {
    if (id >= PUSH_FIELD_COUNT) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    _rgFieldStatePairs[id].cpfis = state;
    if (_pCredProvCredentialEvents) return _pCredProvCredentialEvents->SetFieldInteractiveState(this, id, state);
    return S_OK;
}

HRESULT CWinCredential::ChangeFieldString(DWORD id, PCWSTR text) {
    if (id >= PUSH_FIELD_COUNT) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    HRESULT hr = ReplaceFieldTextLocked(id, text);
    if (SUCCEEDED(hr) && _pCredProvCredentialEvents) hr = _pCredProvCredentialEvents->SetFieldString(this, id, _rgFieldStrings[id]);
    return hr;
}

void CWinCredential::ReplaceLabel(DWORD id, const WString &text) {
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    SetFieldDescriptorLabel(&_rgCredProvFieldDescriptors[id], text.c_str());
}

WString CWinCredential::UserName() {
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    return _strUserName;
}

WString CWinCredential::Domain() {
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    return _strDomain;
}

void CWinCredential::TakeRequestFlags() {
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    if (_bNewRequest.exchange(FALSE)) {
        _strUsageId.clear();
    } else {
        _bContinueRequest = FALSE;
    }
}

std::string CWinCredential::UsageId() {
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    return _strUsageId;
}

void CWinCredential::SetUsageId(const std::string &id) {
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    _strUsageId = id;
}

WString CWinCredential::FieldText(DWORD id) {
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    return id < PUSH_FIELD_COUNT && _rgFieldStrings[id] ? WString(_rgFieldStrings[id]) : WString();
}

void CWinCredential::FieldState(DWORD id, PushFieldStatePair *pair) {
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    if (id < PUSH_FIELD_COUNT && pair) *pair = _rgFieldStatePairs[id];
}

WString CWinCredential::FieldLabel(DWORD id) {
    std::lock_guard<std::recursive_mutex> lock(_eventsMutex);
    return id < PUSH_FIELD_COUNT && _rgCredProvFieldDescriptors[id].pszLabel ? WString(_rgCredProvFieldDescriptors[id].pszLabel)
                                                                             : WString();
}
