// The MFA tile: its field table, construction, the three layouts and the field methods LogonUI calls.
#include "Credential.h"

#include <lm.h>
#include <shlguid.h>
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

// The rows follow the field ids 0 to 8 in order; the TOTP field and the go-back link start hidden
// and are shown only by the offline and error layouts.
const TileFieldRow MfaFieldTable[MFA_FIELD_COUNT] = {
    {{SFI_TILE_IMAGE, CPFT_TILE_IMAGE, nullptr, CPFG_CREDENTIAL_PROVIDER_LOGO}, "Sentrel.Mfa.Tile.Title", {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},
    {{SFI_USERNAME, CPFT_LARGE_TEXT, nullptr, GUID_NULL}, "Sentrel.Mfa.Label.Username", {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},
    {{SFI_MESSAGE, CPFT_SMALL_TEXT, nullptr, GUID_NULL}, "Sentrel.Mfa.Label.Message", {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},
    {{SFI_LOGIN_NAME, CPFT_EDIT_TEXT, nullptr, GUID_NULL}, "Sentrel.Mfa.Label.LoginName", {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}},
    {{SFI_PASSWORD, CPFT_PASSWORD_TEXT, nullptr, GUID_NULL}, "Sentrel.Mfa.Label.Password", {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_FOCUSED}},
    {{SFI_SUBMIT_BUTTON, CPFT_SUBMIT_BUTTON, nullptr, GUID_NULL}, "Sentrel.Mfa.Button.Submit", {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}},
    {{SFI_TOTP_CODE, CPFT_PASSWORD_TEXT, nullptr, GUID_NULL}, "Sentrel.Mfa.Label.Totp", {CPFS_HIDDEN, CPFIS_NONE}},
    {{SFI_GO_BACK_LINK, CPFT_COMMAND_LINK, nullptr, GUID_NULL}, "Sentrel.Mfa.Link.GoBackToLogin", {CPFS_HIDDEN, CPFIS_NONE}},
    {{SFI_DOMAIN, CPFT_SMALL_TEXT, nullptr, GUID_NULL}, "Sentrel.Mfa.Label.Domain", {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},
};

namespace {

// Values of these fields are never written to the trace log.
bool IsSecretField(DWORD id) { return id == SFI_PASSWORD || id == SFI_TOTP_CODE; }

}  // namespace

WString GetMfaText(const char *key) { return GetLocalizedText(key); }

// size is passed in bytes, which equals characters for the ANSI call; on success it holds the
// name's length without the terminator, so exactly that many characters are copied.
std::string GetComputerNameUtf8() {
    char name[256] = {};
    DWORD size = sizeof(name);
    if (!GetComputerNameA(name, &size)) return std::string();
    return std::string(name, size);
}

// Only a domain join yields a name; a workgroup join, an unknown state or a failed query all give
// an empty result.
std::string GetNetBiosDomainName() {
    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
    std::string result;
    if (NetGetJoinInformation(nullptr, &name, &status) != NERR_Success) {
        LogMessage(W("Failed to retrieve domain information"));
        // On failure the pointer is cleared so that the shared free below is skipped.
        name = nullptr;
    } else if (status != NetSetupDomainName || name == nullptr) {
        LogMessage(W("Computer is not joined to a domain"));
    } else {
        result = WideToUtf8(name);
    }
    // The buffer is freed on every path that received one, including a workgroup name that was not
    // used.
    if (name) NetApiBufferFree(name);
    // Logged after the specific reason for every empty outcome.
    if (result.empty()) LogMessage(W("Failed to get NetBIOS domain name."));
    return result;
}

bool IsNetworkConnectedNow() { return IsNetworkConnected(false); }

CQuorBasicCredential::CQuorBasicCredential() : TileCredential(MFA_FIELD_COUNT, SFI_SUBMIT_BUTTON, SFI_PASSWORD) {
    SetLogName("TARNWICK_CP_MFA");
    LogMessage(W("CONSTRUCTOR::CQuorBasicCredential"));
}

CQuorBasicCredential::~CQuorBasicCredential() {
    LogMessage(W("DECONSTRUCTOR::CQuorBasicCredential"));
    LogMessage(W("-----------------------------------------------------------------------"));
    // Releases the reference Initialize took on the wrapped tile.
    if (_wrapped) _wrapped->Release();
    // The qualified name is wiped before the object's memory is freed.
    SecureWipe(_qualifiedName);
    LogMessage(W("DECONSTRUCTOR::CQuorBasicCredential::END"));
}

IFACEMETHODIMP CQuorBasicCredential::QueryInterface(REFIID riid, void **ppv) {
    // QISearch answers IUnknown through the first entry; any other interface gives E_NOINTERFACE.
    static const QITAB qit[] = {
        QITABENT(CQuorBasicCredential, ICredentialProviderCredential),
        QITABENT(CQuorBasicCredential, ICredentialProviderCredential2),
        QITABENT(CQuorBasicCredential, ICredentialProviderCredentialWithFieldOptions),
        {nullptr, 0},
    };
    return QISearch(this, qit, riid, ppv);
}

HRESULT CQuorBasicCredential::Initialize(ICredentialProviderCredential *wrapped, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                         const TileFieldRow *fields, PCWSTR userName, PCWSTR password,
                                         BOOL autologon, BOOL mfaDisabled) {
    LogMessage(W("CREATING BASIC CREDENTIAL FOR %s"), userName ? userName : W(""));
    _cpus = cpus;
    _autologon = autologon;
    _mfaDisabled = mfaDisabled;
    // A repeated Initialize releases the previous wrapped tile before taking a reference on the
    // new one.
    if (_wrapped) _wrapped->Release();
    _wrapped = wrapped;
    if (_wrapped) _wrapped->AddRef();

    LPWSTR domainPart = nullptr, userPart = nullptr;
    // A null or empty user name skips the split, which leaves both parts empty and makes this an
    // Other User tile.
    if (userName && *userName) SplitQualifiedUserName(userName, &domainPart, &userPart);
    WString user = userPart ? WString(userPart) : WString();
    WString domain = domainPart ? WString(domainPart) : WString();
    // The split parts are CoTaskMem allocations that were copied above, so they are freed here;
    // freeing null does nothing.
    CoTaskMemFree(domainPart);
    CoTaskMemFree(userPart);

    // No domain or "." maps to the computer name; a dotted domain is taken as a DNS name and
    // replaced by the joined domain's NetBIOS name, e.g. "corp.example.com\alice" becomes
    // "CORP\alice" on a machine joined to CORP. A dotless domain is kept.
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
    // The result is just the user when the domain is empty: for an Other User tile, or when the
    // computer name could not be read.
    _qualifiedName = domain.empty() ? user : domain + W("\\") + user;
    _tileUserName = user;

    // After the table is loaded, the login name is forced to hidden small text whatever its table
    // row says; SetStringValue still accepts it because small text is a string type.
    HRESULT hr = LoadFieldTable(fields, GetLocalizedText);
    _fieldDescriptors[SFI_LOGIN_NAME].cpft = CPFT_SMALL_TEXT;
    _fieldStates[SFI_LOGIN_NAME].cpfs = CPFS_HIDDEN;
    LogMessage(W("SETTING-USERNAME-FIELD-DESC:::%s"), _qualifiedName.c_str());

    // A known user shows the qualified name in both the large label and the login name. Other User
    // gets an empty login name, the localized label and a domain line, which is empty when the
    // machine is not joined.
    if (SUCCEEDED(hr)) {
        if (!user.empty()) {
            LogMessage(W("This is Normal User option: %s [%s]"), user.c_str(), _qualifiedName.c_str());
            hr = ReplaceFieldText(SFI_LOGIN_NAME, _qualifiedName.c_str());
            if (SUCCEEDED(hr)) hr = ReplaceFieldText(SFI_USERNAME, _qualifiedName.c_str());
        } else {
            LogMessage(W("This is Other User option: %s"), _qualifiedName.c_str());
            hr = ReplaceFieldText(SFI_LOGIN_NAME, W(""));
            if (SUCCEEDED(hr)) hr = ReplaceFieldText(SFI_USERNAME, GetMfaText("Sentrel.Mfa.Label.OtherUser").c_str());
            if (SUCCEEDED(hr)) {
                const std::string netbios = GetNetBiosDomainName();
                if (!netbios.empty()) LogMessage(W("DOMAIN-NAME IS: %S"), netbios.c_str());
                else LogMessage(W("DOMAIN-NAME IS EMPTY"));
                hr = ReplaceFieldText(SFI_DOMAIN, netbios.empty() ? W("") : (W("Domain: ") + Utf8ToWide(netbios)).c_str());
            }
        }
    }
    // Every step from here runs only while hr still succeeds, so the first failure is the one
    // returned; a null password is stored as empty.
    if (SUCCEEDED(hr)) hr = ReplaceFieldText(SFI_PASSWORD, password ? password : W(""));
    // A non-empty handed-over password is marked so that the first SetSelected keeps it.
    _keepHandedOverPassword = password && *password;
    if (SUCCEEDED(hr)) hr = ReplaceFieldText(SFI_SUBMIT_BUTTON, GetMfaText("Sentrel.Mfa.Button.Submit").c_str());
    if (SUCCEEDED(hr)) hr = ReplaceFieldText(SFI_TOTP_CODE, W(""));
    if (SUCCEEDED(hr)) hr = ReplaceFieldText(SFI_MESSAGE, W(""));
    if (SUCCEEDED(hr)) hr = ReplaceFieldText(SFI_GO_BACK_LINK, GetMfaText("Sentrel.Mfa.Link.GoBackToLogin").c_str());
    if (SUCCEEDED(hr)) LogMessage(W("S_OK INITIALIZE %s"), _qualifiedName.c_str());
    else LogMessage(W("INITIALIZE FAILED hr=0x%08x for %s"), static_cast<unsigned>(hr), _qualifiedName.c_str());
    return hr;
}

HRESULT CQuorBasicCredential::ShowLoginStage(bool keepPassword) {
    // The offline flag is cleared even without an events sink, so GetSubmitButtonValue and
    // SetSelected treat the tile as being in the login layout.
    _offlineStage = FALSE;
    // Without the events sink from LogonUI no field can be changed, so the call succeeds without
    // doing anything.
    if (_events == nullptr) return S_OK;
    if (!_tileUserName.empty()) {
        ChangeFieldString(SFI_USERNAME, _qualifiedName.c_str());
        ChangeFieldString(SFI_LOGIN_NAME, _qualifiedName.c_str());
        // The stored state is updated along with the event, so that later reads of _fieldStates
        // match what LogonUI shows.
        _fieldStates[SFI_LOGIN_NAME].cpfs = CPFS_HIDDEN;
    } else {
        ChangeFieldString(SFI_USERNAME, W("Other User"));
        ChangeFieldString(SFI_LOGIN_NAME, W(""));
        _fieldStates[SFI_LOGIN_NAME].cpfs = CPFS_DISPLAY_IN_SELECTED_TILE;
    }
    ChangeFieldState(SFI_LOGIN_NAME, _fieldStates[SFI_LOGIN_NAME].cpfs);
    // The password is cleared unless the caller asks to keep it, as SetSelected does for a
    // handed-over password.
    if (!keepPassword) ChangeFieldString(SFI_PASSWORD, W(""));
    ChangeFieldString(SFI_MESSAGE, W(""));
    ChangeFieldString(SFI_TOTP_CODE, W(""));
    ChangeFieldState(SFI_MESSAGE, CPFS_HIDDEN);
    ChangeFieldState(SFI_PASSWORD, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(SFI_SUBMIT_BUTTON, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(SFI_TOTP_CODE, CPFS_HIDDEN);
    ChangeFieldState(SFI_GO_BACK_LINK, CPFS_HIDDEN);
    // Puts the submit button back beside the password after the offline layout moved it next to
    // the TOTP field.
    _events->SetFieldSubmitButton(this, SFI_SUBMIT_BUTTON, SFI_PASSWORD);
    return S_OK;
}

HRESULT CQuorBasicCredential::ShowOfflineStage(BOOL advised) {
    // Unlike in ShowLoginStage, the offline flag is set only when the events sink exists.
    if (_events == nullptr) return S_OK;
    _offlineStage = TRUE;
    // advised chooses between the two offline message keys; any earlier TOTP entry is cleared.
    ChangeFieldString(SFI_MESSAGE,
                      GetMfaText(advised ? "Sentrel.Mfa.Message.Offline.Advised" : "Sentrel.Mfa.Message.Offline.NoNetwork").c_str());
    ChangeFieldString(SFI_TOTP_CODE, W(""));
    ChangeFieldState(SFI_USERNAME, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(SFI_MESSAGE, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(SFI_SUBMIT_BUTTON, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(SFI_TOTP_CODE, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(SFI_GO_BACK_LINK, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(SFI_LOGIN_NAME, CPFS_HIDDEN);
    ChangeFieldState(SFI_PASSWORD, CPFS_HIDDEN);
    // Focus goes to the code field so the user can type the code at once.
    ChangeFieldInteractiveState(SFI_TOTP_CODE, CPFIS_FOCUSED);
    _events->SetFieldSubmitButton(this, SFI_SUBMIT_BUTTON, SFI_TOTP_CODE);
    return S_OK;
}

HRESULT CQuorBasicCredential::ShowErrorMessage(const std::string &message, const std::string &detail) {
    // The login layout is applied first, so every field not touched here is in its login state;
    // the text is the message alone, or "message: detail" when a detail is given.
    ShowLoginStage();
    if (_events == nullptr) return E_UNEXPECTED;
    std::string text = message;
    if (!detail.empty()) text += ": " + detail;
    ChangeFieldString(SFI_MESSAGE, Utf8ToWide(text).c_str());
    ChangeFieldState(SFI_LOGIN_NAME, CPFS_HIDDEN);
    ChangeFieldState(SFI_PASSWORD, CPFS_HIDDEN);
    ChangeFieldState(SFI_SUBMIT_BUTTON, CPFS_HIDDEN);
    ChangeFieldState(SFI_MESSAGE, CPFS_DISPLAY_IN_SELECTED_TILE);
    ChangeFieldState(SFI_GO_BACK_LINK, CPFS_DISPLAY_IN_SELECTED_TILE);
    return E_UNEXPECTED;
}

IFACEMETHODIMP CQuorBasicCredential::SetSelected(BOOL *pbAutoLogon) {
    BOOL autologon = FALSE;
    // Auto-logon is reported only on the first selection. SetDeselected also sets _selectedOnce,
    // so a tile that is deselected before it is first selected never reports auto-logon.
    if (!_selectedOnce) {
        autologon = _autologon;
        _selectedOnce = TRUE;
    }
    if (pbAutoLogon) *pbAutoLogon = autologon;
    // A tile in the offline stage keeps its TOTP layout when selected again; the handed-over
    // password is kept for this one selection only.
    if (!_offlineStage) ShowLoginStage(_keepHandedOverPassword != FALSE);
    _keepHandedOverPassword = FALSE;
    return S_OK;
}

IFACEMETHODIMP CQuorBasicCredential::SetDeselected() {
    HRESULT hr = S_OK;
    _keepHandedOverPassword = FALSE;
    // Only a password string that exists is cleared, so a typed password does not remain after the
    // tile is left.
    if (_fieldStrings[SFI_PASSWORD]) hr = ChangeFieldString(SFI_PASSWORD, W(""));
    _selectedOnce = TRUE;
    return hr;
}

void CQuorBasicCredential::AdjustFieldState(DWORD id, FieldStatePair &pair) {
    // While the login name is missing or empty, focus goes to the login name and away from the
    // password; otherwise the table's states stand.
    const bool loginNameEmpty = _fieldStrings[SFI_LOGIN_NAME] == nullptr || _fieldStrings[SFI_LOGIN_NAME][0] == 0;
    if (loginNameEmpty && id == SFI_LOGIN_NAME) pair.cpfis = CPFIS_FOCUSED;
    if (loginNameEmpty && id == SFI_PASSWORD) pair.cpfis = CPFIS_NONE;
}

IFACEMETHODIMP CQuorBasicCredential::GetBitmapValue(DWORD dwFieldID, HBITMAP *phbmp) {
    if (phbmp) *phbmp = nullptr;
    // The output is cleared first so every failure leaves null; only the tile image field has a
    // bitmap.
    if (dwFieldID != SFI_TILE_IMAGE || phbmp == nullptr) return E_INVALIDARG;
    HBITMAP bitmap = nullptr;
    try {
        // The branding image is decoded from Base64 PNG text; an exception falls back to a bitmap
        // resource of this module.
        bitmap = LoadBrandingTileBitmap(kMfaProviderClsidNarrow, "TileThumbnail", Base64PngToWicBitmap);
    } catch (...) {
        LogMessage(W("Failed to load profile photo. Throwed an exception"));
        bitmap = LoadBitmapW(DllModuleHandle, MAKEINTRESOURCEW(101));
    }
    // A null bitmap returns the last error if one is set, otherwise ERROR_RESOURCE_NAME_NOT_FOUND,
    // so a failure never reports success.
    if (bitmap == nullptr) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_RESOURCE_NAME_NOT_FOUND);
    *phbmp = bitmap;
    return S_OK;
}

IFACEMETHODIMP CQuorBasicCredential::GetSubmitButtonValue(DWORD dwFieldID, DWORD *pdwAdjacentTo) {
    if (dwFieldID != SFI_SUBMIT_BUTTON || pdwAdjacentTo == nullptr) return E_INVALIDARG;
    *pdwAdjacentTo = _offlineStage ? SFI_TOTP_CODE : SFI_PASSWORD;
    return S_OK;
}

IFACEMETHODIMP CQuorBasicCredential::SetStringValue(DWORD dwFieldID, LPCWSTR psz) {
    if (dwFieldID >= MFA_FIELD_COUNT) return E_INVALIDARG;
    const CREDENTIAL_PROVIDER_FIELD_TYPE type = _fieldDescriptors[dwFieldID].cpft;
    // Only the four text types accept a string; the rejected value is logged, except for the
    // password and TOTP fields.
    if (type != CPFT_LARGE_TEXT && type != CPFT_SMALL_TEXT && type != CPFT_EDIT_TEXT && type != CPFT_PASSWORD_TEXT) {
        LogMessage(W("Field %d is not a string field [%d], cannot set value: %s"), static_cast<int>(dwFieldID),
                   static_cast<int>(type), IsSecretField(dwFieldID) ? W("(value redacted)") : (psz ? psz : W("")));
        return E_INVALIDARG;
    }
    // A typed login name updates the domain line: an explicit domain gives "Domain: X", "." gives
    // "Local: <computer>", and no domain gives the joined domain's NetBIOS name ("Domain: " alone
    // when the machine is not joined); e.g. ".\bob" on PC01 gives "Local: PC01".
    if (dwFieldID == SFI_LOGIN_NAME) {
        LPWSTR domain = nullptr, user = nullptr;
        if (SUCCEEDED(SplitQualifiedUserName(psz ? psz : W(""), &domain, &user))) {
            WString line;
            if (domain && *domain && wcscmp(domain, W(".")) != 0) line = W("Domain: ") + WString(domain);
            else if (domain && wcscmp(domain, W(".")) == 0) line = W("Local: ") + Utf8ToWide(GetComputerNameUtf8());
            else line = W("Domain: ") + Utf8ToWide(GetNetBiosDomainName());
            ChangeFieldString(SFI_DOMAIN, line.c_str());
        }
        CoTaskMemFree(domain);
        CoTaskMemFree(user);
    }
    // The value is stored even when the split fails.
    return ReplaceFieldText(dwFieldID, psz);
}

IFACEMETHODIMP CQuorBasicCredential::CommandLinkClicked(DWORD dwFieldID) {
    if (dwFieldID == SFI_GO_BACK_LINK) ShowLoginStage();
    // The go-back link restores the login layout with the password cleared; every call returns
    // E_NOTIMPL.
    return E_NOTIMPL;
}

IFACEMETHODIMP CQuorBasicCredential::GetUserSid(LPWSTR *ppszSid) {
    if (ppszSid == nullptr) return E_INVALIDARG;
    *ppszSid = nullptr;
    // An Other User tile has no qualified name and reports S_FALSE with a null SID.
    if (_qualifiedName.empty()) return S_FALSE;
    LPWSTR domain = nullptr, user = nullptr;
    HRESULT hr = SplitQualifiedUserName(_qualifiedName.c_str(), &domain, &user);
    WString sid;
    // This calls the global account lookup, not this method; a local account's domain part is the
    // computer name set by Initialize.
    if (SUCCEEDED(hr) && user && *user) sid = ::GetUserSid(user, domain ? domain : W(""));
    CoTaskMemFree(domain);
    CoTaskMemFree(user);
    // An account that cannot be resolved gives an empty SID and E_UNEXPECTED.
    if (sid.empty()) return E_UNEXPECTED;
    // The copy is CoTaskMem memory that the caller frees.
    return SHStrDupW(sid.c_str(), ppszSid);
}

IFACEMETHODIMP CQuorBasicCredential::GetFieldOptions(DWORD dwFieldID, CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS *pcpcfo) {
    if (pcpcfo == nullptr) return E_INVALIDARG;
    // Both secret fields get the reveal button; the tile image asks for the touch keyboard to open
    // automatically.
    if (dwFieldID == SFI_PASSWORD || dwFieldID == SFI_TOTP_CODE) *pcpcfo = CPCFO_ENABLE_PASSWORD_REVEAL;
    else if (dwFieldID == SFI_TILE_IMAGE) *pcpcfo = CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE;
    else *pcpcfo = CPCFO_NONE;
    return S_OK;
}
