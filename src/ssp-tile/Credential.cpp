// The self-service tile: its fields, and the logon whose refusal opens the portal.
#include "Credential.h"

#include <ntstatus.h>
#include <shlwapi.h>
#include <strsafe.h>

#include <cstring>

#include "BrowserWindow.h"
#include "com_server.h"
#include "logon_packing.h"
#include "logon_results.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR SspFieldDescriptors[SFI_NUM_FIELDS] = {
    {SFI_TILEIMAGE, CPFT_TILE_IMAGE, const_cast<PWSTR>(W("Sentrel.Ssp.Tile.Title")), GUID_NULL},
    {SFI_USERNAME, CPFT_LARGE_TEXT, const_cast<PWSTR>(W("Sentrel.Ssp.Label.Username")), GUID_NULL},
    {SFI_PASSWORD, CPFT_PASSWORD_TEXT, const_cast<PWSTR>(W("Sentrel.Ssp.Label.Password")), GUID_NULL},
    {SFI_SUBMIT_BUTTON, CPFT_SUBMIT_BUTTON, const_cast<PWSTR>(W("Sentrel.Ssp.Button.Submit")), GUID_NULL},
    {SFI_TITLE, CPFT_LARGE_TEXT, const_cast<PWSTR>(W("Sentrel.Ssp.Label.Title")), GUID_NULL},
};

const FieldStatePair SspFieldStates[SFI_NUM_FIELDS] = {
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},           // SFI_TILEIMAGE
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},           // SFI_USERNAME
    {CPFS_HIDDEN, CPFIS_NONE},                    // SFI_PASSWORD
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},  // SFI_SUBMIT_BUTTON
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},           // SFI_TITLE
};

namespace {

constexpr int kTileBitmap = 101;

// The results other than a refused logon that the tile explains.
const LogonStatusMessage kSspStatusMessages[] = {
    {STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED, nullptr, W("The account is disabled."), CPSI_WARNING},
};

void WipeAndFree(PWSTR &text) {
    if (text) {
        SecureZeroMemory(text, wcslen(text) * sizeof(WCHAR));
        CoTaskMemFree(text);
        text = nullptr;
    }
}

void SetStatus(PWSTR *text, CREDENTIAL_PROVIDER_STATUS_ICON *icon, PCWSTR message,
               CREDENTIAL_PROVIDER_STATUS_ICON messageIcon) {
    if (text) SHStrDupW(message, text);
    if (icon) *icon = messageIcon;
}

}  // namespace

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

CTarnWickSSPCredential::CTarnWickSSPCredential() {
    SetLogName("TARNWICK_CP_SSP");
    AddDllReference();
}

CTarnWickSSPCredential::~CTarnWickSSPCredential() {
    if (_pCredProvCredentialEvents) _pCredProvCredentialEvents->Release();
    WipeAndFree(_rgFieldStrings[SFI_PASSWORD]);
    for (DWORD i = 0; i < SFI_NUM_FIELDS; ++i) {
        CoTaskMemFree(_rgFieldStrings[i]);
        CoTaskMemFree(_rgCredProvFieldDescriptors[i].pszLabel);
    }
    ReleaseDllReference();
}

HRESULT CTarnWickSSPCredential::Initialize(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                           const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *rgcpfd,
                                           const FieldStatePair *rgfsp, PCWSTR pwzTileText, PCWSTR pwzPassword) {
    _cpus = cpus;
    HRESULT hr = S_OK;
    for (DWORD i = 0; SUCCEEDED(hr) && i < SFI_NUM_FIELDS; ++i) {
        _rgFieldStatePairs[i] = rgfsp[i];
        hr = CopyFieldDescriptor(rgcpfd[i], &_rgCredProvFieldDescriptors[i]);
    }
    if (SUCCEEDED(hr)) hr = SHStrDupW(pwzTileText ? pwzTileText : W(""), &_rgFieldStrings[SFI_USERNAME]);
    if (SUCCEEDED(hr)) hr = SHStrDupW(pwzPassword ? pwzPassword : W(""), &_rgFieldStrings[SFI_PASSWORD]);
    if (SUCCEEDED(hr)) hr = SHStrDupW(W("Submit"), &_rgFieldStrings[SFI_SUBMIT_BUTTON]);
    return hr;
}

IFACEMETHODIMP CTarnWickSSPCredential::QueryInterface(REFIID riid, void **ppv) {
    static const QITAB table[] = {
        QITABENT(CTarnWickSSPCredential, ICredentialProviderCredential),
        {nullptr, 0},
    };
    return QISearch(this, table, riid, ppv);
}

IFACEMETHODIMP_(ULONG) CTarnWickSSPCredential::AddRef() { return static_cast<ULONG>(++_cRef); }

IFACEMETHODIMP_(ULONG) CTarnWickSSPCredential::Release() {
    LONG count = --_cRef;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

IFACEMETHODIMP CTarnWickSSPCredential::Advise(ICredentialProviderCredentialEvents *pcpce) {
    if (_pCredProvCredentialEvents) _pCredProvCredentialEvents->Release();
    _pCredProvCredentialEvents = pcpce;
    if (_pCredProvCredentialEvents) _pCredProvCredentialEvents->AddRef();
    return S_OK;
}

IFACEMETHODIMP CTarnWickSSPCredential::UnAdvise() {
    if (_pCredProvCredentialEvents) _pCredProvCredentialEvents->Release();
    _pCredProvCredentialEvents = nullptr;
    return S_OK;
}

IFACEMETHODIMP CTarnWickSSPCredential::SetSelected(BOOL *pbAutoLogon) {
    if (pbAutoLogon) *pbAutoLogon = FALSE;
    return S_OK;
}

IFACEMETHODIMP CTarnWickSSPCredential::SetDeselected() {
    if (!_rgFieldStrings[SFI_PASSWORD]) return S_OK;
    WipeAndFree(_rgFieldStrings[SFI_PASSWORD]);
    HRESULT hr = SHStrDupW(W(""), &_rgFieldStrings[SFI_PASSWORD]);
    if (SUCCEEDED(hr) && _pCredProvCredentialEvents)
        _pCredProvCredentialEvents->SetFieldString(this, SFI_PASSWORD, _rgFieldStrings[SFI_PASSWORD]);
    return hr;
}

IFACEMETHODIMP CTarnWickSSPCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE *pcpfs,
                                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *pcpfis) {
    if (dwFieldID >= SFI_NUM_FIELDS || !pcpfs || !pcpfis) return E_INVALIDARG;
    *pcpfs = _rgFieldStatePairs[dwFieldID].cpfs;
    *pcpfis = _rgFieldStatePairs[dwFieldID].cpfis;
    return S_OK;
}

IFACEMETHODIMP CTarnWickSSPCredential::GetStringValue(DWORD dwFieldID, PWSTR *ppwsz) {
    if (dwFieldID >= SFI_NUM_FIELDS || !ppwsz) return E_INVALIDARG;
    *ppwsz = nullptr;
    if (!_rgFieldStrings[dwFieldID]) return E_INVALIDARG;  // the image and the title hold no text
    return SHStrDupW(_rgFieldStrings[dwFieldID], ppwsz);
}

IFACEMETHODIMP CTarnWickSSPCredential::GetBitmapValue(DWORD dwFieldID, HBITMAP *phbmp) {
    if (dwFieldID != SFI_TILEIMAGE || !phbmp) return E_INVALIDARG;
    *phbmp = LoadBitmapW(DllModuleHandle, MAKEINTRESOURCEW(kTileBitmap));
    if (*phbmp) return S_OK;
    DWORD error = GetLastError();
    return HRESULT_FROM_WIN32(error ? error : ERROR_RESOURCE_NAME_NOT_FOUND);
}

IFACEMETHODIMP CTarnWickSSPCredential::GetCheckboxValue(DWORD, BOOL *, PWSTR *) { return E_NOTIMPL; }

IFACEMETHODIMP CTarnWickSSPCredential::GetSubmitButtonValue(DWORD dwFieldID, DWORD *pdwAdjacentTo) {
    if (dwFieldID != SFI_SUBMIT_BUTTON || !pdwAdjacentTo) return E_INVALIDARG;
    *pdwAdjacentTo = SFI_USERNAME;
    return S_OK;
}

IFACEMETHODIMP CTarnWickSSPCredential::GetComboBoxValueCount(DWORD, DWORD *, DWORD *) { return E_NOTIMPL; }

IFACEMETHODIMP CTarnWickSSPCredential::GetComboBoxValueAt(DWORD, DWORD, PWSTR *) { return E_NOTIMPL; }

IFACEMETHODIMP CTarnWickSSPCredential::SetStringValue(DWORD dwFieldID, PCWSTR pwz) {
    if (dwFieldID >= SFI_NUM_FIELDS) return E_INVALIDARG;
    CREDENTIAL_PROVIDER_FIELD_TYPE type = _rgCredProvFieldDescriptors[dwFieldID].cpft;
    if (type != CPFT_EDIT_TEXT && type != CPFT_PASSWORD_TEXT) return E_INVALIDARG;
    PWSTR copy = nullptr;
    HRESULT hr = SHStrDupW(pwz ? pwz : W(""), &copy);
    if (FAILED(hr)) return hr;
    WipeAndFree(_rgFieldStrings[dwFieldID]);
    _rgFieldStrings[dwFieldID] = copy;
    return S_OK;
}

IFACEMETHODIMP CTarnWickSSPCredential::SetCheckboxValue(DWORD, BOOL) { return E_NOTIMPL; }

IFACEMETHODIMP CTarnWickSSPCredential::SetComboBoxSelectedValue(DWORD, DWORD) { return E_NOTIMPL; }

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

    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD cch = ARRAYSIZE(computer);
    if (!GetComputerNameW(computer, &cch)) return HRESULT_FROM_WIN32(GetLastError());

    PWSTR protectedPassword = nullptr;
    HRESULT hr = ProtectIfNecessaryAndCopyPassword(_rgFieldStrings[SFI_PASSWORD], _cpus, &protectedPassword);
    BYTE *bytes = nullptr;
    DWORD size = 0;
    ULONG package = 0;
    if (SUCCEEDED(hr)) {
        KERB_INTERACTIVE_UNLOCK_LOGON kiul;
        hr = KerbInteractiveUnlockLogonInit(computer, _rgFieldStrings[SFI_USERNAME], protectedPassword, _cpus, &kiul);
        if (SUCCEEDED(hr)) hr = KerbInteractiveUnlockLogonPack(kiul, &bytes, &size);
        if (SUCCEEDED(hr)) hr = RetrieveNegotiateAuthPackage(&package);
    }
    if (SUCCEEDED(hr)) {
        pcpcs->ulAuthenticationPackage = package;
        pcpcs->clsidCredentialProvider = CLSID_SspProvider;
        pcpcs->cbSerialization = size;
        pcpcs->rgbSerialization = bytes;
        *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
    } else {
        LogMessage(W("GetSerialization: failed hr=0x%08X"), static_cast<unsigned>(hr));
        if (bytes) {
            SecureZeroMemory(bytes, size);
            CoTaskMemFree(bytes);
        }
    }
    WipeAndFree(protectedPassword);
    return hr;
}

void CTarnWickSSPCredential::ClearPasswordOnScreen() {
    if (_pCredProvCredentialEvents) _pCredProvCredentialEvents->SetFieldString(this, SFI_PASSWORD, W(""));
}

void CTarnWickSSPCredential::OpenPortal(PWSTR *ppwszOptionalStatusText,
                                        CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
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
    if (_pCredProvCredentialEvents && FAILED(_pCredProvCredentialEvents->OnCreatingWindow(&owner))) owner = nullptr;
    ULONGLONG reserved = 0;
    QuorShowMFAWindow(owner, url, kSspPortalTitle, &reserved);  // the portal's outcome is the server's business
    CoTaskMemFree(url);
    SetStatus(ppwszOptionalStatusText, pcpsiOptionalStatusIcon, kSspPortalDone, CPSI_SUCCESS);
}

IFACEMETHODIMP CTarnWickSSPCredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                                    PWSTR *ppwszOptionalStatusText,
                                                    CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    if (ppwszOptionalStatusText) *ppwszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_NONE;
    LogMessage(W("ReportResult: ntsStatus=0x%08X ntsSubstatus=0x%08X"), static_cast<unsigned>(ntsStatus),
               static_cast<unsigned>(ntsSubstatus));
    if (const PkinitFailure *row = FindPkinitFailure(ntsSubstatus))
        LogMessage(W("ReportResult: PKINIT/smart card failure %s - %s"), row->name, row->description);

    if (ntsStatus == STATUS_LOGON_FAILURE) {
        OpenPortal(ppwszOptionalStatusText, pcpsiOptionalStatusIcon);
        return S_OK;
    }
    if (const LogonStatusMessage *row = FindLogonStatusMessage(kSspStatusMessages, ntsStatus, ntsSubstatus))
        SetStatus(ppwszOptionalStatusText, pcpsiOptionalStatusIcon, row->text, row->icon);
    if (static_cast<ULONG>(ntsStatus) & 0x80000000u) ClearPasswordOnScreen();
    return S_OK;
}
