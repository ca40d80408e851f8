// The QR credential object: construction, fields and their changes, tile state.
#include "Credential.h"

#include <shlguid.h>
#include <shlwapi.h>

#include "Provider.h"
#include "com_server.h"
#include "language_cache.h"
#include "logon_packing.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "wide_string.h"

// One row per field, in field id order; the provider's descriptors and the credential share the
// table. The user name, password and submit fields start hidden, while the offline-mode and
// large-QR links start shown in the selected tile.
const TileFieldRow TileFieldTable[QR_FIELD_COUNT] = {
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

// The base class gets the field count and the ids of the submit button and the password field.
CWinCredential::CWinCredential() : TileCredential(QR_FIELD_COUNT, QFI_SUBMIT_BUTTON, QFI_PASSWORD) {
    SetLogName("TARNWICK_CP_QR");
}

CWinCredential::~CWinCredential() {
    // The tile image is a GDI object owned by the credential and released only here.
    if (_hTileBitmap) DeleteObject(_hTileBitmap);
}

// Only ICredentialProviderCredential is listed; QISearch answers IUnknown from the table's first
// entry.
IFACEMETHODIMP CWinCredential::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB qit[] = {
        QITABENT(CWinCredential, ICredentialProviderCredential),
        {nullptr, 0},
    };
    return QISearch(this, qit, riid, ppv);
}

HRESULT CWinCredential::Initialize(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const TileFieldRow *fields,
                                   PCWSTR pwzUsername, PCWSTR pwzPassword) {
    // The scenario is stored before the lock is taken, and the texts are set under it.
    _cpus = cpus;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    HRESULT hr = LoadFieldTable(fields, GetLocalizedText);
    if (FAILED(hr)) return hr;
    // A null user name or password becomes an empty field text.
    return SetFieldTexts({
        {QFI_LARGE_TEXT, pwzUsername ? WString(pwzUsername) : WString()},
        {QFI_HELP_TEXT, GetLocalizedText("Sentrel.Qr.Help.Online")},
        {QFI_PASSWORD, pwzPassword ? WString(pwzPassword) : WString()},
        {QFI_SUBMIT_BUTTON, GetLocalizedText("Sentrel.Qr.Button.Submit")},
        {QFI_USERNAME, WString()},
        {QFI_LINK_8, GetLocalizedText("Sentrel.Qr.Link.ExpandQr")},
        {QFI_LINK_6, GetLocalizedText("Sentrel.Qr.Link.OfflineMode")},
        {QFI_LINK_7, GetLocalizedText("Sentrel.Qr.Link.OnlineMode")},
    });
}

void CWinCredential::AdjustFieldState(DWORD id, FieldStatePair &pair) {
    // While offline the offline-mode and large-QR links are hidden, whatever the table's state.
    if (_fOffline && (id == QFI_LINK_6 || id == QFI_LINK_8)) pair = {CPFS_HIDDEN, CPFIS_NONE};
}

void CWinCredential::ShowStatusMessage(const std::string &utf8Text) {
    if (_fOffline) return;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    // A pending message would also take the place of the password the user submits next.
    if (_fLocalPasswordPrompt) return;
    // The flags and the message are stored even before LogonUI has advised events. Only the
    // visible help text waits for _events.
    _fInputReady = 1;
    _fStatusPending = 1;
    _statusMessage = utf8Text;
    if (_events) {
        ChangeFieldString(QFI_HELP_TEXT, Utf8ToWide(utf8Text).c_str());
        ChangeFieldState(QFI_HELP_TEXT, CPFS_DISPLAY_IN_SELECTED_TILE);
    }
}

// Stores nothing; without events or while the prompt is shown the text is dropped.
void CWinCredential::ShowHelpText(const std::string &utf8Text) {
    if (_fOffline) return;
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    if (!_events || _fLocalPasswordPrompt) return;
    ChangeFieldString(QFI_HELP_TEXT, Utf8ToWide(utf8Text).c_str());
    ChangeFieldState(QFI_HELP_TEXT, CPFS_DISPLAY_IN_SELECTED_TILE);
}

bool CWinCredential::SetAutoLogonCredentials(const WString &user, const WString &password) {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    // The prompt's user and the password being typed stay; the next submit is theirs.
    if (_fLocalPasswordPrompt) return false;
    // Fills the user and password fields and leaves offline mode, so the next submit uses these
    // values.
    ReplaceFieldText(QFI_LARGE_TEXT, user.c_str());
    ReplaceFieldText(QFI_PASSWORD, password.c_str());
    _fInputReady = 1;
    _fOffline = 0;
    return true;
}

// The state argument is ignored; the call only marks input as ready.
void CWinCredential::SetTileState(int) { _fInputReady = 1; }

void CWinCredential::SetCredentialType(const std::string &type) {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    // Taken under the field lock because the string is shared with the provider's threads.
    _credentialType = type;
}

std::string CWinCredential::QrImageText() {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    // Returns a copy made under the lock, so the caller never reads while a writer changes the
    // string.
    return _qrImageText;
}
