// The push tile object: construction, Initialize, fields and their changes, the tile image.
#include "Credential.h"

#include <shlguid.h>
#include <shlwapi.h>

#include "Provider.h"
#include "Texts.h"
#include "com_server.h"
#include "logon_packing.h"
#include "settings_store.h"
#include "tile_helpers.h"
#include "trace_log.h"

// One row per PushFieldId, in id order, holding the descriptor, the text key for the label and the
// first states. Only the image and large text show in both views; the help text and the offline
// link show on the selected tile; every other field stays hidden until a layout shows it.
const TileFieldRow PushFieldTable[PUSH_FIELD_COUNT] = {
    {{PFI_TILEIMAGE, CPFT_TILE_IMAGE, nullptr, CPFG_CREDENTIAL_PROVIDER_LOGO}, "Sentrel.Push.Tile.Title", {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},  // tile image
    {{PFI_LARGE_TEXT, CPFT_LARGE_TEXT, nullptr, GUID_NULL}, "Sentrel.Push.Label.Username", {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},  // user name
    {{PFI_HELP_TEXT, CPFT_SMALL_TEXT, nullptr, GUID_NULL}, "Sentrel.Push.Help.Tile", {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}},  // help and status
    {{PFI_USERNAME, CPFT_EDIT_TEXT, nullptr, GUID_NULL}, "Sentrel.Push.Label.UsernameEdit", {CPFS_HIDDEN, CPFIS_FOCUSED}},  // user name input
    {{PFI_PASSWORD, CPFT_PASSWORD_TEXT, nullptr, GUID_NULL}, "Sentrel.Push.Label.Password", {CPFS_HIDDEN, CPFIS_NONE}},  // password or offline code
    {{PFI_SUBMIT_BUTTON, CPFT_SUBMIT_BUTTON, nullptr, GUID_NULL}, "Sentrel.Push.Button.Submit", {CPFS_HIDDEN, CPFIS_NONE}},  // submit
    {{PFI_LINK_APPROVED, CPFT_COMMAND_LINK, nullptr, GUID_NULL}, "Sentrel.Push.Button.AlreadyApproved", {CPFS_HIDDEN, CPFIS_NONE}},  // already approved
    {{PFI_LINK_RETRY, CPFT_COMMAND_LINK, nullptr, GUID_NULL}, "Sentrel.Push.Link.RetryLogin", {CPFS_HIDDEN, CPFIS_NONE}},  // retry
    {{PFI_LINK_SEND_PUSH, CPFT_COMMAND_LINK, nullptr, GUID_NULL}, "Sentrel.Push.Link.OnlineMode", {CPFS_HIDDEN, CPFIS_NONE}},  // send push
    {{PFI_LINK_OFFLINE, CPFT_COMMAND_LINK, nullptr, GUID_NULL}, "Sentrel.Push.Link.OfflineMode", {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}},  // offline mode
};

namespace {

// The qualified user name (domain, backslash, account) of a listed user.
const PROPERTYKEY kQualifiedUserNameKey = {
    {0xDA520E51, 0xF4E9, 0x4739, {0xAC, 0x82, 0x02, 0xE0, 0xA9, 0x5C, 0x90, 0x30}}, 100};

}  // namespace

// Called for each bitmap request, so every call loads a new bitmap.
HBITMAP LoadTileBitmap() { return LoadBrandingTileBitmap(kPushProviderClsidNarrow, "TileThumbnail"); }

// Passes the field count and the submit button and password field ids to the base class.
CWinCredential::CWinCredential() : TileCredential(PUSH_FIELD_COUNT, PFI_SUBMIT_BUTTON, PFI_PASSWORD) {
    SetLogName("TARNWICK_CP_PUSH");
}

// Both strings come from COM allocations through ICredentialProviderUser, hence CoTaskMemFree;
// either may still be null.
CWinCredential::~CWinCredential() {
    CoTaskMemFree(_pszQualifiedUserName);
    CoTaskMemFree(_pszUserSid);
}

// QISearch answers IUnknown through the first entry and the three listed interfaces; anything else
// gets E_NOINTERFACE.
IFACEMETHODIMP CWinCredential::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB qit[] = {
        QITABENT(CWinCredential, ICredentialProviderCredential),
        QITABENT(CWinCredential, ICredentialProviderCredential2),
        QITABENT(CWinCredential, ICredentialProviderCredentialWithFieldOptions),
        {nullptr, 0},
    };
    return QISearch(this, qit, riid, ppv);
}

// A failure is returned only from loading the table or the first group of texts; everything after
// that returns S_OK.
HRESULT CWinCredential::Initialize(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const TileFieldRow *fields,
                                   ICredentialProviderUser *user) {
    SetLogName("TARNWICK_CP_PUSH");
    _cpus = cpus;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    HRESULT hr = LoadFieldTable(fields, GetPushText);
    if (SUCCEEDED(hr))
        hr = SetFieldTexts({
            {PFI_LARGE_TEXT, WString()},
            {PFI_HELP_TEXT, GetPushText("Sentrel.Push.Help.ClickToSend")},
            {PFI_PASSWORD, WString()},
            {PFI_SUBMIT_BUTTON, GetPushText("Sentrel.Push.Button.Submit")},
        });
    if (FAILED(hr)) return hr;
    // The user name input and the links: a text that cannot be copied leaves its field without one.
    const TileFieldText rest[] = {
        {PFI_USERNAME, _strUserName},
        {PFI_LINK_RETRY, GetPushText("Sentrel.Push.Link.RetryLogin")},
        {PFI_LINK_APPROVED, GetPushText("Sentrel.Push.Button.AlreadyApproved")},
        {PFI_LINK_SEND_PUSH, GetPushText("Sentrel.Push.Button.SendPush")},
        {PFI_LINK_OFFLINE, GetPushText("Sentrel.Push.Link.OfflineMode")},
    };
    for (const TileFieldText &t : rest) ReplaceFieldText(t.id, t.text.c_str());
    // A tile without a user keeps an empty name, domain and SID, and _bIsLocalUser stays FALSE.
    if (user == nullptr) return S_OK;

    LPWSTR qualified = nullptr;
    // A failed read leaves the name null, which is handled below as an empty string.
    if (FAILED(user->GetStringValue(kQualifiedUserNameKey, &qualified))) qualified = nullptr;
    // Kept so the destructor can free it.
    _pszQualifiedUserName = qualified;
    // The name is cut at 255 characters and split at the first backslash: CORP\alice gives domain
    // part CORP and account alice. A name without a backslash keeps the whole string in both
    // parts.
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
    // The size is in characters and excludes the terminator, so 255 fits the 256-character buffer.
    // On failure the computer name is empty, so any non-empty prefix counts as a domain.
    DWORD size = 255;
    if (!GetComputerNameW(computer, &size)) computer[0] = 0;
    // The prefix counts as a domain only when it differs from the computer name: PC01\bob on
    // computer PC01 leaves the domain empty and marks the user local.
    if (buffer != WString(computer)) _strDomain = buffer;
    _bIsLocalUser = _strDomain.empty() ? TRUE : FALSE;
    LogMessage(W("IsLocalUser: %s"), _bIsLocalUser ? W("TRUE") : W("FALSE"));
    LogMessage(W("QualifiedUserName : %s"), qualified ? qualified : W(""));
    LogMessage(W("UserName : %s"), _strUserName.c_str());
    LogMessage(W("Domain Name : %s"), _strDomain.c_str());
    LogMessage(W("Computer Name : %s"), computer);
    // The SID is kept for GetUserSid; when it cannot be read, GetUserSid later returns
    // E_UNEXPECTED.
    if (FAILED(user->GetSid(&_pszUserSid))) _pszUserSid = nullptr;
    return S_OK;
}

// Any earlier sink is dropped first, even when the new one is null. When the query fails, _events
// stays null, so Advised is false and the layouts change texts but no field states.
IFACEMETHODIMP CWinCredential::Advise(ICredentialProviderCredentialEvents *pcpce) {
    LogMessage(W("Advise Called: %s"), _strLogUserName.c_str());
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    TileCredential::UnAdvise();
    if (pcpce == nullptr) return E_INVALIDARG;
    // The tile needs the second events interface; a sink without it is not kept.
    ICredentialProviderCredentialEvents2 *events2 = nullptr;
    HRESULT hr = pcpce->QueryInterface(IID_ICredentialProviderCredentialEvents2, reinterpret_cast<void **>(&events2));
    _events = events2;
    return hr;
}

IFACEMETHODIMP CWinCredential::UnAdvise() {
    LogMessage(W("UnAdvise Called: %s"), _strLogUserName.c_str());
    return TileCredential::UnAdvise();
}

// True only while the second events interface is held; the layout methods check it before changing
// any field state.
bool CWinCredential::Advised() {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    return _events != nullptr;
}

IFACEMETHODIMP CWinCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE *pcpfs,
                                             CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *pcpfis) {
    // The exchange means only the first call on each tile is logged.
    if (!_bFieldStateLogged.exchange(TRUE))
        LogMessage(W("GetFieldState: first call for %s (dwFieldID=%u, cpus=%d) - tile is being rendered by LogonUI."),
                   _strLogUserName.c_str(), static_cast<unsigned>(dwFieldID), static_cast<int>(_cpus));
    return TileCredential::GetFieldState(dwFieldID, pcpfs, pcpfis);
}

// While offline, every id from PFI_LINK_APPROVED up (approved, retry, send push, offline) is
// forced hidden, whatever the table or a layout set.
void CWinCredential::AdjustFieldState(DWORD id, FieldStatePair &pair) {
    if (_bOfflineMode && id >= PFI_LINK_APPROVED) pair = {CPFS_HIDDEN, CPFIS_NONE};
}

// The field id is ignored; every request gets a newly loaded bitmap.
IFACEMETHODIMP CWinCredential::GetBitmapValue(DWORD, HBITMAP *phbmp) {
    if (phbmp == nullptr) return E_INVALIDARG;
    *phbmp = LoadTileBitmap();
    return S_OK;
}

IFACEMETHODIMP CWinCredential::GetUserSid(LPWSTR *ppszSid) {
    if (ppszSid == nullptr) return E_INVALIDARG;
    *ppszSid = nullptr;
    if (_pszUserSid == nullptr) return E_UNEXPECTED;
    // SHStrDupW gives the caller its own COM-allocated copy, so the kept SID stays owned by the
    // tile.
    return SHStrDupW(_pszUserSid, ppszSid);
}

IFACEMETHODIMP CWinCredential::GetFieldOptions(DWORD dwFieldID, CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS *pcpcfo) {
    if (pcpcfo == nullptr) return E_INVALIDARG;
    // The password field gets the reveal button, the tile image gets touch keyboard auto-invoke,
    // and every other field gets no options.
    if (dwFieldID == PFI_PASSWORD) *pcpcfo = CPCFO_ENABLE_PASSWORD_REVEAL;
    else if (dwFieldID == PFI_TILEIMAGE) *pcpcfo = CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE;
    else *pcpcfo = CPCFO_NONE;
    return S_OK;
}

WString CWinCredential::UserName() {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    return _strUserName;
}

WString CWinCredential::Domain() {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    return _strDomain;
}

// When a new request was flagged, the flag is cleared and the kept usage id is dropped so the push
// starts over. Otherwise the continue flag is cleared, so it affects only one start.
void CWinCredential::TakeRequestFlags() {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    if (_bNewRequest.exchange(FALSE)) {
        _strUsageId.clear();
    } else {
        _bContinueRequest = FALSE;
    }
}

std::string CWinCredential::UsageId() {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    return _strUsageId;
}

void CWinCredential::SetUsageId(const std::string &id) {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    _strUsageId = id;
}
