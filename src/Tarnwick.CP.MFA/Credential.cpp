// The MFA tile: its field table, construction, the three layouts and the field methods LogonUI calls.
#include "Credential.h"

#include <lm.h>
#include <shlwapi.h>

#include "ServerCalls.h"
#include "account_lookup.h"
#include "bytes.h"
#include "codecs.h"
#include "com_server.h"
#include "language_cache.h"
#include "network_probe.h"
#include "tile_helpers.h"
#include "trace_log.h"

const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR TileFieldDescriptors[MFA_FIELD_COUNT] = {
    {SFI_TILE_IMAGE, CPFT_TILE_IMAGE, const_cast<LPWSTR>(W("Sentrel.Mfa.Tile.Title")), CPFG_CREDENTIAL_PROVIDER_LOGO},
    {SFI_USERNAME, CPFT_LARGE_TEXT, const_cast<LPWSTR>(W("Sentrel.Mfa.Label.Username")), GUID_NULL},
    {SFI_MESSAGE, CPFT_SMALL_TEXT, const_cast<LPWSTR>(W("Sentrel.Mfa.Label.Message")), GUID_NULL},
    {SFI_LOGIN_NAME, CPFT_EDIT_TEXT, const_cast<LPWSTR>(W("Sentrel.Mfa.Label.LoginName")), GUID_NULL},
    {SFI_PASSWORD, CPFT_PASSWORD_TEXT, const_cast<LPWSTR>(W("Sentrel.Mfa.Label.Password")), GUID_NULL},
    {SFI_SUBMIT_BUTTON, CPFT_SUBMIT_BUTTON, const_cast<LPWSTR>(W("Sentrel.Mfa.Button.Submit")), GUID_NULL},
    {SFI_TOTP_CODE, CPFT_PASSWORD_TEXT, const_cast<LPWSTR>(W("Sentrel.Mfa.Label.Totp")), GUID_NULL},
    {SFI_GO_BACK_LINK, CPFT_COMMAND_LINK, const_cast<LPWSTR>(W("Sentrel.Mfa.Link.GoBackToLogin")), GUID_NULL},
    {SFI_DOMAIN, CPFT_SMALL_TEXT, const_cast<LPWSTR>(W("Sentrel.Mfa.Label.Domain")), GUID_NULL},
};

const FieldStatePair TileFieldStatePairs[MFA_FIELD_COUNT] = {
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},            // SFI_TILE_IMAGE
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},            // SFI_USERNAME
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},            // SFI_MESSAGE
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},   // SFI_LOGIN_NAME
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_FOCUSED},// SFI_PASSWORD
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},   // SFI_SUBMIT_BUTTON
    {CPFS_HIDDEN, CPFIS_NONE},                     // SFI_TOTP_CODE
    {CPFS_HIDDEN, CPFIS_NONE},                     // SFI_GO_BACK_LINK
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},            // SFI_DOMAIN
};

namespace {

void WipeAndFree(PWSTR &text) {
    if (text == nullptr) return;
    SecureZeroMemory(text, wcslen(text) * sizeof(WCHAR));
    CoTaskMemFree(text);
    text = nullptr;
}

bool IsSecretField(DWORD id) { return id == SFI_PASSWORD || id == SFI_TOTP_CODE; }

}  // namespace

WString GetMfaText(const char *key) { return GetLocalizedText(key); }

std::string GetComputerNameUtf8() {
    char name[256] = {};
    DWORD size = sizeof(name);
    if (!GetComputerNameA(name, &size)) return std::string();
    return std::string(name, size);
}

std::string GetNetBiosDomainName() {
    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
    std::string result;
    if (NetGetJoinInformation(nullptr, &name, &status) != NERR_Success) {
        LogMessage(W("Failed to retrieve domain information"));
        name = nullptr;
    } else if (status != NetSetupDomainName || name == nullptr) {
        LogMessage(W("Computer is not joined to a domain"));
    } else {
        result = WideToUtf8(name);
    }
    if (name) NetApiBufferFree(name);
    if (result.empty()) LogMessage(W("Failed to get NetBIOS domain name."));
    return result;
}

bool IsNetworkConnectedNow() { return IsNetworkConnected(false); }

CQuorBasicCredential::CQuorBasicCredential() {
    SetLogName("TARNWICK_CP_MFA");
    LogMessage(W("CONSTRUCTOR::CQuorBasicCredential"));
    AddDllReference();
}

CQuorBasicCredential::~CQuorBasicCredential() {
    LogMessage(W("DECONSTRUCTOR::CQuorBasicCredential"));
    LogMessage(W("-----------------------------------------------------------------------"));
    for (DWORD i = 0; i < MFA_FIELD_COUNT; ++i) {
        WipeAndFree(_fieldStrings[i]);
        CoTaskMemFree(_descriptors[i].pszLabel);
        _descriptors[i].pszLabel = nullptr;
    }
    if (_events) _events->Release();
    if (_wrapped) _wrapped->Release();
    SecureWipe(_qualifiedName);
    ReleaseDllReference();
    LogMessage(W("DECONSTRUCTOR::CQuorBasicCredential::END"));
}

IFACEMETHODIMP CQuorBasicCredential::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB qit[] = {
        QITABENT(CQuorBasicCredential, ICredentialProviderCredential),
        QITABENT(CQuorBasicCredential, ICredentialProviderCredential2),
        QITABENT(CQuorBasicCredential, ICredentialProviderCredentialWithFieldOptions),
        {nullptr, 0},
    };
    return QISearch(this, qit, riid, ppv);
}

// LogonUI calls the tile on one thread only.
IFACEMETHODIMP_(ULONG) CQuorBasicCredential::AddRef() { return static_cast<ULONG>(++_cRef); }

IFACEMETHODIMP_(ULONG) CQuorBasicCredential::Release() {
    LONG count = --_cRef;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT CQuorBasicCredential::Initialize(ICredentialProviderCredential *wrapped, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                         const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *descriptors,
                                         const FieldStatePair *states, PCWSTR userName, PCWSTR password,
                                         BOOL autologon, BOOL mfaDisabled) {
    LogMessage(W("CREATING BASIC CREDENTIAL FOR %s"), userName ? userName : W(""));
    _cpus = cpus;
    _autologon = autologon;
    _mfaDisabled = mfaDisabled;
    if (_wrapped) _wrapped->Release();
    _wrapped = wrapped;
    if (_wrapped) _wrapped->AddRef();

    LPWSTR domainPart = nullptr, userPart = nullptr;
    if (userName && *userName) SplitQualifiedUserName(userName, &domainPart, &userPart);
    WString user = userPart ? WString(userPart) : WString();
    WString domain = domainPart ? WString(domainPart) : WString();
    CoTaskMemFree(domainPart);
    CoTaskMemFree(userPart);

    if (!user.empty()) {
        if (domain.empty() || domain == W(".")) {
            domain = Utf8ToWide(GetComputerNameUtf8());
            LogMessage(W("This is local computer domain."));
        } else if (domain.find(W('.')) != WString::npos) {
            LogMessage(W("DOMAIN IS FQDN:::%s"), domain.c_str());
            const std::string netbios = GetNetBiosDomainName();
            if (!netbios.empty()) {
                domain = Utf8ToWide(netbios);
                LogMessage(W("DOMAIN UPDATED TO NETBIOSNAME:::%s"), domain.c_str());
            } else {
                LogMessage(W("FAILED TO GET NETBIOSNAME for: %s"), domain.c_str());
            }
        }
    }
    _qualifiedName = domain.empty() ? user : domain + W("\\") + user;
    _tileUserName = user;

    HRESULT hr = S_OK;
    for (DWORD i = 0; i < MFA_FIELD_COUNT; ++i) {
        _states[i] = states[i];
        _descriptors[i] = descriptors[i];
        _descriptors[i].pszLabel = nullptr;
        if (descriptors[i].pszLabel && SUCCEEDED(hr))
            hr = SHStrDupW(GetMfaText(WideToUtf8(descriptors[i].pszLabel).c_str()).c_str(), &_descriptors[i].pszLabel);
    }
    _descriptors[SFI_LOGIN_NAME].cpft = CPFT_SMALL_TEXT;
    _states[SFI_LOGIN_NAME].cpfs = CPFS_HIDDEN;
    LogMessage(W("SETTING-USERNAME-FIELD-DESC:::%s"), _qualifiedName.c_str());

    if (SUCCEEDED(hr)) {
        if (!user.empty()) {
            LogMessage(W("This is Normal User option: %s [%s]"), user.c_str(), _qualifiedName.c_str());
            hr = ReplaceFieldString(SFI_LOGIN_NAME, _qualifiedName.c_str(), false);
            if (SUCCEEDED(hr)) hr = ReplaceFieldString(SFI_USERNAME, _qualifiedName.c_str(), false);
        } else {
            LogMessage(W("This is Other User option: %s"), _qualifiedName.c_str());
            hr = ReplaceFieldString(SFI_LOGIN_NAME, W(""), false);
            if (SUCCEEDED(hr)) hr = ReplaceFieldString(SFI_USERNAME, GetMfaText("Sentrel.Mfa.Label.OtherUser").c_str(), false);
            if (SUCCEEDED(hr)) {
                const std::string netbios = GetNetBiosDomainName();
                if (!netbios.empty()) LogMessage(W("DOMAIN-NAME IS: %S"), netbios.c_str());
                else LogMessage(W("DOMAIN-NAME IS EMPTY"));
                hr = ReplaceFieldString(SFI_DOMAIN, netbios.empty() ? W("") : (W("Domain: ") + Utf8ToWide(netbios)).c_str(),
                                        false);
            }
        }
    }
    if (SUCCEEDED(hr)) hr = ReplaceFieldString(SFI_PASSWORD, password ? password : W(""), false);
    _keepHandedOverPassword = password && *password;
    if (SUCCEEDED(hr)) hr = ReplaceFieldString(SFI_SUBMIT_BUTTON, GetMfaText("Sentrel.Mfa.Button.Submit").c_str(), false);
    if (SUCCEEDED(hr)) hr = ReplaceFieldString(SFI_TOTP_CODE, W(""), false);
    if (SUCCEEDED(hr)) hr = ReplaceFieldString(SFI_MESSAGE, W(""), false);
    if (SUCCEEDED(hr)) hr = ReplaceFieldString(SFI_GO_BACK_LINK, GetMfaText("Sentrel.Mfa.Link.GoBackToLogin").c_str(), false);
    if (SUCCEEDED(hr)) LogMessage(W("S_OK INITIALIZE %s"), _qualifiedName.c_str());
    else LogMessage(W("INITIALIZE FAILED hr=0x%08x for %s"), static_cast<unsigned>(hr), _qualifiedName.c_str());
    return hr;
}

HRESULT CQuorBasicCredential::ReplaceFieldString(DWORD id, PCWSTR text, bool push) {
    PWSTR copy = nullptr;
    HRESULT hr = SHStrDupW(text ? text : W(""), &copy);
    if (FAILED(hr)) return hr;
    WipeAndFree(_fieldStrings[id]);
    _fieldStrings[id] = copy;
    if (push && _events) _events->SetFieldString(this, id, copy);
    return S_OK;
}

void CQuorBasicCredential::PushFieldState(DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE state) {
    _states[id].cpfs = state;
    if (_events) _events->SetFieldState(this, id, state);
}

void CQuorBasicCredential::ClearPassword(bool push) { ReplaceFieldString(SFI_PASSWORD, W(""), push); }

HRESULT CQuorBasicCredential::ShowLoginStage(bool keepPassword) {
    _offlineStage = FALSE;
    if (_events == nullptr) return S_OK;
    if (!_tileUserName.empty()) {
        ReplaceFieldString(SFI_USERNAME, _qualifiedName.c_str(), true);
        ReplaceFieldString(SFI_LOGIN_NAME, _qualifiedName.c_str(), true);
        _states[SFI_LOGIN_NAME].cpfs = CPFS_HIDDEN;
    } else {
        ReplaceFieldString(SFI_USERNAME, W("Other User"), true);
        ReplaceFieldString(SFI_LOGIN_NAME, W(""), true);
        _states[SFI_LOGIN_NAME].cpfs = CPFS_DISPLAY_IN_SELECTED_TILE;
    }
    PushFieldState(SFI_LOGIN_NAME, _states[SFI_LOGIN_NAME].cpfs);
    if (!keepPassword) ClearPassword(true);
    ReplaceFieldString(SFI_MESSAGE, W(""), true);
    ReplaceFieldString(SFI_TOTP_CODE, W(""), true);
    PushFieldState(SFI_MESSAGE, CPFS_HIDDEN);
    PushFieldState(SFI_PASSWORD, CPFS_DISPLAY_IN_SELECTED_TILE);
    PushFieldState(SFI_SUBMIT_BUTTON, CPFS_DISPLAY_IN_SELECTED_TILE);
    PushFieldState(SFI_TOTP_CODE, CPFS_HIDDEN);
    PushFieldState(SFI_GO_BACK_LINK, CPFS_HIDDEN);
    _events->SetFieldSubmitButton(this, SFI_SUBMIT_BUTTON, SFI_PASSWORD);
    return S_OK;
}

HRESULT CQuorBasicCredential::ShowOfflineStage(BOOL advised) {
    if (_events == nullptr) return S_OK;
    _offlineStage = TRUE;
    ReplaceFieldString(SFI_MESSAGE,
                       GetMfaText(advised ? "Sentrel.Mfa.Message.Offline.Advised" : "Sentrel.Mfa.Message.Offline.NoNetwork").c_str(),
                       true);
    ReplaceFieldString(SFI_TOTP_CODE, W(""), true);
    PushFieldState(SFI_USERNAME, CPFS_DISPLAY_IN_SELECTED_TILE);
    PushFieldState(SFI_MESSAGE, CPFS_DISPLAY_IN_SELECTED_TILE);
    PushFieldState(SFI_SUBMIT_BUTTON, CPFS_DISPLAY_IN_SELECTED_TILE);
    PushFieldState(SFI_TOTP_CODE, CPFS_DISPLAY_IN_SELECTED_TILE);
    PushFieldState(SFI_GO_BACK_LINK, CPFS_DISPLAY_IN_SELECTED_TILE);
    PushFieldState(SFI_LOGIN_NAME, CPFS_HIDDEN);
    PushFieldState(SFI_PASSWORD, CPFS_HIDDEN);
    _states[SFI_TOTP_CODE].cpfis = CPFIS_FOCUSED;
    _events->SetFieldInteractiveState(this, SFI_TOTP_CODE, CPFIS_FOCUSED);
    _events->SetFieldSubmitButton(this, SFI_SUBMIT_BUTTON, SFI_TOTP_CODE);
    return S_OK;
}

HRESULT CQuorBasicCredential::ShowErrorMessage(const std::string &message, const std::string &detail) {
    ShowLoginStage();
    if (_events == nullptr) return E_UNEXPECTED;
    std::string text = message;
    if (!detail.empty()) text += ": " + detail;
    ReplaceFieldString(SFI_MESSAGE, Utf8ToWide(text).c_str(), true);
    PushFieldState(SFI_LOGIN_NAME, CPFS_HIDDEN);
    PushFieldState(SFI_PASSWORD, CPFS_HIDDEN);
    PushFieldState(SFI_SUBMIT_BUTTON, CPFS_HIDDEN);
    PushFieldState(SFI_MESSAGE, CPFS_DISPLAY_IN_SELECTED_TILE);
    PushFieldState(SFI_GO_BACK_LINK, CPFS_DISPLAY_IN_SELECTED_TILE);
    return E_UNEXPECTED;
}

IFACEMETHODIMP CQuorBasicCredential::Advise(ICredentialProviderCredentialEvents *pcpce) {
    if (_events) _events->Release();
    _events = pcpce;
    if (_events) _events->AddRef();
    return S_OK;
}

IFACEMETHODIMP CQuorBasicCredential::UnAdvise() {
    if (_events) _events->Release();
    _events = nullptr;
    return S_OK;
}

IFACEMETHODIMP CQuorBasicCredential::SetSelected(BOOL *pbAutoLogon) {
    BOOL autologon = FALSE;
    if (!_selectedOnce) {
        autologon = _autologon;
        _selectedOnce = TRUE;
    }
    if (pbAutoLogon) *pbAutoLogon = autologon;
    if (!_offlineStage) ShowLoginStage(_keepHandedOverPassword != FALSE);
    _keepHandedOverPassword = FALSE;
    return S_OK;
}

IFACEMETHODIMP CQuorBasicCredential::SetDeselected() {
    HRESULT hr = S_OK;
    _keepHandedOverPassword = FALSE;
    if (_fieldStrings[SFI_PASSWORD]) hr = ReplaceFieldString(SFI_PASSWORD, W(""), true);
    _selectedOnce = TRUE;
    return hr;
}

IFACEMETHODIMP CQuorBasicCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE *pcpfs,
                                                   CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *pcpfis) {
    if (dwFieldID >= MFA_FIELD_COUNT || pcpfs == nullptr || pcpfis == nullptr) return E_INVALIDARG;
    *pcpfs = _states[dwFieldID].cpfs;
    *pcpfis = _states[dwFieldID].cpfis;
    const bool loginNameEmpty = _fieldStrings[SFI_LOGIN_NAME] == nullptr || _fieldStrings[SFI_LOGIN_NAME][0] == 0;
    if (loginNameEmpty && dwFieldID == SFI_LOGIN_NAME) *pcpfis = CPFIS_FOCUSED;
    if (loginNameEmpty && dwFieldID == SFI_PASSWORD) *pcpfis = CPFIS_NONE;
    return S_OK;
}

IFACEMETHODIMP CQuorBasicCredential::GetStringValue(DWORD dwFieldID, LPWSTR *ppsz) {
    if (ppsz) *ppsz = nullptr;
    if (dwFieldID >= MFA_FIELD_COUNT || ppsz == nullptr || _fieldStrings[dwFieldID] == nullptr) return E_INVALIDARG;
    return SHStrDupW(_fieldStrings[dwFieldID], ppsz);
}

IFACEMETHODIMP CQuorBasicCredential::GetBitmapValue(DWORD dwFieldID, HBITMAP *phbmp) {
    if (phbmp) *phbmp = nullptr;
    if (dwFieldID != SFI_TILE_IMAGE || phbmp == nullptr) return E_INVALIDARG;
    HBITMAP bitmap = nullptr;
    try {
        bitmap = LoadBrandingTileBitmap(kMfaProviderClsidNarrow, "TileThumbnail", Base64PngToWicBitmap);
    } catch (...) {
        LogMessage(W("Failed to load profile photo. Throwed an exception"));
        bitmap = LoadBitmapW(DllModuleHandle, MAKEINTRESOURCEW(101));
    }
    if (bitmap == nullptr) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_RESOURCE_NAME_NOT_FOUND);
    *phbmp = bitmap;
    return S_OK;
}

IFACEMETHODIMP CQuorBasicCredential::GetCheckboxValue(DWORD, BOOL *, LPWSTR *) { return E_NOTIMPL; }

IFACEMETHODIMP CQuorBasicCredential::GetSubmitButtonValue(DWORD dwFieldID, DWORD *pdwAdjacentTo) {
    if (dwFieldID != SFI_SUBMIT_BUTTON || pdwAdjacentTo == nullptr) return E_INVALIDARG;
    *pdwAdjacentTo = _offlineStage ? SFI_TOTP_CODE : SFI_PASSWORD;
    return S_OK;
}

IFACEMETHODIMP CQuorBasicCredential::GetComboBoxValueCount(DWORD, DWORD *, DWORD *) { return E_NOTIMPL; }
IFACEMETHODIMP CQuorBasicCredential::GetComboBoxValueAt(DWORD, DWORD, LPWSTR *) { return E_NOTIMPL; }
IFACEMETHODIMP CQuorBasicCredential::SetCheckboxValue(DWORD, BOOL) { return E_NOTIMPL; }
IFACEMETHODIMP CQuorBasicCredential::SetComboBoxSelectedValue(DWORD, DWORD) { return E_NOTIMPL; }

IFACEMETHODIMP CQuorBasicCredential::SetStringValue(DWORD dwFieldID, LPCWSTR psz) {
    if (dwFieldID >= MFA_FIELD_COUNT) return E_INVALIDARG;
    const CREDENTIAL_PROVIDER_FIELD_TYPE type = _descriptors[dwFieldID].cpft;
    if (type != CPFT_LARGE_TEXT && type != CPFT_SMALL_TEXT && type != CPFT_EDIT_TEXT && type != CPFT_PASSWORD_TEXT) {
        LogMessage(W("Field %d is not a string field [%d], cannot set value: %s"), static_cast<int>(dwFieldID),
                   static_cast<int>(type), IsSecretField(dwFieldID) ? W("(value redacted)") : (psz ? psz : W("")));
        return E_INVALIDARG;
    }
    if (dwFieldID == SFI_LOGIN_NAME) {
        LPWSTR domain = nullptr, user = nullptr;
        if (SUCCEEDED(SplitQualifiedUserName(psz ? psz : W(""), &domain, &user))) {
            WString line;
            if (domain && *domain && wcscmp(domain, W(".")) != 0) line = W("Domain: ") + WString(domain);
            else if (domain && wcscmp(domain, W(".")) == 0) line = W("Local: ") + Utf8ToWide(GetComputerNameUtf8());
            else line = W("Domain: ") + Utf8ToWide(GetNetBiosDomainName());
            ReplaceFieldString(SFI_DOMAIN, line.c_str(), true);
        }
        CoTaskMemFree(domain);
        CoTaskMemFree(user);
    }
    return ReplaceFieldString(dwFieldID, psz, false);
}

IFACEMETHODIMP CQuorBasicCredential::CommandLinkClicked(DWORD dwFieldID) {
    if (dwFieldID == SFI_GO_BACK_LINK) ShowLoginStage();
    return E_NOTIMPL;
}

IFACEMETHODIMP CQuorBasicCredential::GetUserSid(LPWSTR *ppszSid) {
    if (ppszSid == nullptr) return E_INVALIDARG;
    *ppszSid = nullptr;
    if (_qualifiedName.empty()) return S_FALSE;
    LPWSTR domain = nullptr, user = nullptr;
    HRESULT hr = SplitQualifiedUserName(_qualifiedName.c_str(), &domain, &user);
    WString sid;
    if (SUCCEEDED(hr) && user && *user) sid = ::GetUserSid(user, domain ? domain : W(""));
    CoTaskMemFree(domain);
    CoTaskMemFree(user);
    if (sid.empty()) return E_UNEXPECTED;
    return SHStrDupW(sid.c_str(), ppszSid);
}

IFACEMETHODIMP CQuorBasicCredential::GetFieldOptions(DWORD dwFieldID, CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS *pcpcfo) {
    if (pcpcfo == nullptr) return E_INVALIDARG;
    if (dwFieldID == SFI_PASSWORD || dwFieldID == SFI_TOTP_CODE) *pcpcfo = CPCFO_ENABLE_PASSWORD_REVEAL;
    else if (dwFieldID == SFI_TILE_IMAGE) *pcpcfo = CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE;
    else *pcpcfo = CPCFO_NONE;
    return S_OK;
}
