// The self-service tile: its fields, and the logon whose refusal opens the portal.
#include "Credential.h"

#include <ntstatus.h>
#include <shlwapi.h>
#include <strsafe.h>

#include <cstring>

#include "BrowserWindow.h"
#include "com_server.h"
#include "language_cache.h"
#include "logon_packing.h"
#include "logon_results.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

// Rows are in SSP_FIELD_ID order, so a field's id is also its row index. The password row starts
// hidden: the tile shows no password box, yet a handed-over password still travels in that field's
// string. Each label key becomes text through GetLocalizedText when Initialize loads the table.
const TileFieldRow SspFieldTable[SFI_NUM_FIELDS] = {
    {{SFI_TILEIMAGE, CPFT_TILE_IMAGE, nullptr, GUID_NULL}, "Sentrel.Ssp.Tile.Title", {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},
    {{SFI_USERNAME, CPFT_LARGE_TEXT, nullptr, GUID_NULL}, "Sentrel.Ssp.Label.Username", {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},
    {{SFI_PASSWORD, CPFT_PASSWORD_TEXT, nullptr, GUID_NULL}, "Sentrel.Ssp.Label.Password", {CPFS_HIDDEN, CPFIS_NONE}},
    {{SFI_SUBMIT_BUTTON, CPFT_SUBMIT_BUTTON, nullptr, GUID_NULL}, "Sentrel.Ssp.Button.Submit",
     {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}},
    {{SFI_TITLE, CPFT_LARGE_TEXT, nullptr, GUID_NULL}, "Sentrel.Ssp.Label.Title", {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE}},
};

namespace {

// Resource id of the tile image that GetBitmapValue loads from this module.
constexpr int kTileBitmap = 101;

// The results other than a refused logon that the tile explains.
const LogonStatusMessage kSspStatusMessages[] = {
    {STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED, nullptr, W("The account is disabled."), CPSI_WARNING},
};

// Fills only the outputs LogonUI passed; the text is a fresh copy that LogonUI frees, and callers
// null it first so a failed copy leaves no text.
void SetStatus(PWSTR *text, CREDENTIAL_PROVIDER_STATUS_ICON *icon, PCWSTR message,
               CREDENTIAL_PROVIDER_STATUS_ICON messageIcon) {
    if (text) SHStrDupW(message, text);
    if (icon) *icon = messageIcon;
}

}  // namespace

// Returns either the pointer it was given or the built-in constant, never a copy. The default text
// holds '/', so it passes unchanged; a text such as "helpdesk" holds none of the listed characters
// and is replaced; null also yields the default.
PCWSTR HandOverUserName(PCWSTR tileText) {
    return tileText && wcspbrk(tileText, W("\"/\\[]:;|=,+*?<>@")) ? tileText : kSspDefaultTileText;
}

PWSTR ComposePortalUrl(PCWSTR baseUrl) {
    if (!baseUrl || !*baseUrl) return nullptr;
    WString url;
    // The scheme's letter case does not matter: "HTTPS://host" names https already.
    if (_wcsnicmp(baseUrl, W("http://"), 7) != 0 && _wcsnicmp(baseUrl, W("https://"), 8) != 0) url = W("https://");
    url += baseUrl;
    url += kSspPortalPath;
    PWSTR out = nullptr;
    return SUCCEEDED(SHStrDupW(url.c_str(), &out)) ? out : nullptr;
}

CTarnWickSSPCredential::CTarnWickSSPCredential() : TileCredential(SFI_NUM_FIELDS, SFI_SUBMIT_BUTTON, SFI_USERNAME) {
    SetLogName("TARNWICK_CP_SSP");
}

HRESULT CTarnWickSSPCredential::Initialize(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const TileFieldRow *fields,
                                           PCWSTR pwzTileText, PCWSTR pwzPassword) {
    _cpus = cpus;
    // A null password marks the enumerated hand-over tile; the tile made from a handed-over logon
    // always passes a password, even an empty one.
    _handOver = pwzPassword == nullptr;
    HRESULT hr = LoadFieldTable(fields, GetLocalizedText);
    if (SUCCEEDED(hr))
        hr = SetFieldTexts({
            {SFI_USERNAME, pwzTileText ? pwzTileText : W("")},
            {SFI_PASSWORD, pwzPassword ? pwzPassword : W("")},
            {SFI_SUBMIT_BUTTON, W("Submit")},
        });
    return hr;
}

IFACEMETHODIMP CTarnWickSSPCredential::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB table[] = {
        QITABENT(CTarnWickSSPCredential, ICredentialProviderCredential),
        {nullptr, 0},
    };
    return QISearch(this, table, riid, ppv);
}

// Selecting the tile never submits it; automatic submission comes only through the provider's
// GetCredentialCount.
IFACEMETHODIMP CTarnWickSSPCredential::SetSelected(BOOL *pbAutoLogon) {
    if (pbAutoLogon) *pbAutoLogon = FALSE;
    return S_OK;
}

IFACEMETHODIMP CTarnWickSSPCredential::SetDeselected() {
    // With no string in the password field there is nothing to clear; otherwise the kept password
    // is emptied when the tile loses focus.
    if (!_fieldStrings[SFI_PASSWORD]) return S_OK;
    return ChangeFieldString(SFI_PASSWORD, W(""));
}

IFACEMETHODIMP CTarnWickSSPCredential::GetBitmapValue(DWORD dwFieldID, HBITMAP *phbmp) {
    if (dwFieldID != SFI_TILEIMAGE || !phbmp) return E_INVALIDARG;
    *phbmp = LoadBitmapW(DllModuleHandle, MAKEINTRESOURCEW(kTileBitmap));
    if (*phbmp) return S_OK;
    DWORD error = GetLastError();
    // LoadBitmapW can fail without a last error, and HRESULT_FROM_WIN32(0) would be S_OK, so
    // ERROR_RESOURCE_NAME_NOT_FOUND keeps the result a failure.
    return HRESULT_FROM_WIN32(error ? error : ERROR_RESOURCE_NAME_NOT_FOUND);
}

IFACEMETHODIMP CTarnWickSSPCredential::CommandLinkClicked(DWORD) { return E_NOTIMPL; }

IFACEMETHODIMP CTarnWickSSPCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs,
                                                        PWSTR *ppwszOptionalStatusText,
                                                        CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    // Every output is set before anything can fail, so LogonUI never reads what it did not get.
    if (!pcpgsr || !pcpcs) return E_INVALIDARG;
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    memset(pcpcs, 0, sizeof *pcpcs);
    if (ppwszOptionalStatusText) *ppwszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_NONE;

    // The computer name is the logon's domain; if it cannot be read, the outputs stay at 'not
    // finished'.
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD cch = ARRAYSIZE(computer);
    if (!GetComputerNameW(computer, &cch)) return HRESULT_FROM_WIN32(GetLastError());

    PWSTR protectedPassword = nullptr;
    // A copy of the password, protected when the usage scenario calls for it, wiped and freed on
    // every later path.
    HRESULT hr = ProtectIfNecessaryAndCopyPassword(_fieldStrings[SFI_PASSWORD], _cpus, &protectedPassword);
    BYTE *bytes = nullptr;
    DWORD size = 0;
    ULONG package = 0;
    if (SUCCEEDED(hr)) {
        // The tile keeps showing its own text; only the logon's user name changes.
        PCWSTR user = _handOver ? HandOverUserName(_fieldStrings[SFI_USERNAME]) : _fieldStrings[SFI_USERNAME];
        // HandOverUserName returns the same pointer or the built-in constant, so comparing
        // pointers tells whether the tile text was replaced.
        if (user != _fieldStrings[SFI_USERNAME])
            LogMessage(W("GetSerialization: the tile text could name an account; the built-in text is submitted"));
        KERB_INTERACTIVE_UNLOCK_LOGON kiul;
        // The unlock-logon structure points into computer, user and protectedPassword, so packing
        // must happen while all three are alive.
        hr = KerbInteractiveUnlockLogonInit(computer, user, protectedPassword, _cpus, &kiul);
        if (SUCCEEDED(hr)) hr = KerbInteractiveUnlockLogonPack(kiul, &bytes, &size);
        if (SUCCEEDED(hr)) hr = RetrieveNegotiateAuthPackage(&package);
    }
    if (SUCCEEDED(hr)) {
        // From here the packed block belongs to LogonUI; the class id marks the logon as this
        // provider's, which its SetSerialization requires.
        pcpcs->ulAuthenticationPackage = package;
        pcpcs->clsidCredentialProvider = CLSID_SspProvider;
        pcpcs->cbSerialization = size;
        pcpcs->rgbSerialization = bytes;
        *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
    } else {
        LogMessage(W("GetSerialization: failed hr=0x%08X"), static_cast<unsigned>(hr));
        // On failure the packed block, which holds the password, is zeroed before it is freed.
        if (bytes) {
            SecureZeroMemory(bytes, size);
            CoTaskMemFree(bytes);
        }
    }
    WipeAndFreeText(protectedPassword);
    return hr;
}

void CTarnWickSSPCredential::ClearPasswordOnScreen() {
    // Only LogonUI's copy of the field changes; the credential's own field string keeps its value.
    if (_events) _events->SetFieldString(this, SFI_PASSWORD, W(""));
}

void CTarnWickSSPCredential::OpenPortal(PWSTR *ppwszOptionalStatusText,
                                        CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    // The setting's buffer is released with delete[]; a missing setting leaves it null, which
    // ComposePortalUrl turns into a null address.
    LPWSTR baseUrl = nullptr;
    GetSettingValueW(W("BaseURL"), &baseUrl);
    PWSTR url = ComposePortalUrl(baseUrl);
    delete[] baseUrl;
    if (!url) {
        LogMessage(W("ReportResult: BaseURL is not set, the portal cannot open"));
        SetStatus(ppwszOptionalStatusText, pcpsiOptionalStatusIcon, kSspPortalNotConfigured, CPSI_WARNING);
        return;
    }
    LogMessage(W("Redirecting to %s"), url);
    HWND owner = nullptr;
    if (_events && FAILED(_events->OnCreatingWindow(&owner))) owner = nullptr;
    ULONGLONG reserved = 0;
    QuorShowMFAWindow(owner, url, kSspPortalTitle, &reserved);  // the portal's outcome is the server's business
    CoTaskMemFree(url);
    SetStatus(ppwszOptionalStatusText, pcpsiOptionalStatusIcon, kSspPortalDone, CPSI_SUCCESS);
}

IFACEMETHODIMP CTarnWickSSPCredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                                    PWSTR *ppwszOptionalStatusText,
                                                    CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    // Outputs are cleared first so every return leaves them defined; the smart card lookup only
    // adds a log line.
    if (ppwszOptionalStatusText) *ppwszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_NONE;
    LogMessage(W("ReportResult: ntsStatus=0x%08X ntsSubstatus=0x%08X"), static_cast<unsigned>(ntsStatus),
               static_cast<unsigned>(ntsSubstatus));
    if (const PkinitFailure *row = FindPkinitFailure(ntsSubstatus))
        LogMessage(W("ReportResult: PKINIT/smart card failure %s - %s"), row->name, row->description);

    // A refused logon is the expected end of the hand-over tile's submit; it opens the portal and
    // leaves the password field alone.
    if (ntsStatus == STATUS_LOGON_FAILURE) {
        OpenPortal(ppwszOptionalStatusText, pcpsiOptionalStatusIcon);
        return S_OK;
    }
    // With its one row, only a disabled account (STATUS_ACCOUNT_RESTRICTION with
    // STATUS_ACCOUNT_DISABLED) gets a warning text; any other status gets none.
    if (const LogonStatusMessage *row = FindLogonStatusMessage(kSspStatusMessages, ntsStatus, ntsSubstatus))
        SetStatus(ppwszOptionalStatusText, pcpsiOptionalStatusIcon, row->text, row->icon);
    // Bit 31 is set for NTSTATUS warnings (0x8…) and errors (0xC…), so any such status empties the
    // password on screen, while STATUS_SUCCESS (0) leaves it.
    if (static_cast<ULONG>(ntsStatus) & 0x80000000u) ClearPasswordOnScreen();
    return S_OK;
}
