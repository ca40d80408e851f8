// The self-service tile: one tile whose submit opens the self-service portal.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include "wide_string.h"

// {5E17A0C4-9D2B-4F63-8A51-0000000003ED}
inline constexpr CLSID CLSID_SspProvider = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xED}};
inline constexpr WCHAR kSspProviderKey[] =
    W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
      "{5E17A0C4-9D2B-4F63-8A51-0000000003ED}");

enum SSP_FIELD_ID {
    SFI_TILEIMAGE = 0,
    SFI_USERNAME = 1,  // the tile text, used as the user name
    SFI_PASSWORD = 2,
    SFI_SUBMIT_BUTTON = 3,
    SFI_TITLE = 4,
    SFI_NUM_FIELDS = 5,
};

struct FieldStatePair {
    CREDENTIAL_PROVIDER_FIELD_STATE cpfs;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis;
};

// One row per field: descriptor (its label is the text key), state.
extern const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR SspFieldDescriptors[SFI_NUM_FIELDS];
extern const FieldStatePair SspFieldStates[SFI_NUM_FIELDS];

inline constexpr WCHAR kSspPortalTitle[] = W("Kelvaro - Self Service Portal");
inline constexpr WCHAR kSspPortalPath[] = W("/boarding?source=wcp");
inline constexpr WCHAR kSspPortalDone[] = W("Kelvaro - Self Service Portal - Completed.");
inline constexpr WCHAR kSspPortalNotConfigured[] =
    W("Self-Service Portal is not configured. Please contact your administrator.");

// The portal's address from the BaseURL setting: "https://" in front unless it already names http or https
// (in any letter case), then the portal path as it stands. Empty for an empty setting.
PWSTR ComposePortalUrl(PCWSTR baseUrl);

class CTarnWickSSPCredential final : public ICredentialProviderCredential {
public:
    CTarnWickSSPCredential();

    HRESULT Initialize(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *rgcpfd,
                       const FieldStatePair *rgfsp, PCWSTR pwzTileText, PCWSTR pwzPassword);

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;
    // ICredentialProviderCredential
    IFACEMETHODIMP Advise(ICredentialProviderCredentialEvents *pcpce) override;
    IFACEMETHODIMP UnAdvise() override;
    IFACEMETHODIMP SetSelected(BOOL *pbAutoLogon) override;
    IFACEMETHODIMP SetDeselected() override;
    IFACEMETHODIMP GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE *pcpfs,
                                 CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *pcpfis) override;
    IFACEMETHODIMP GetStringValue(DWORD dwFieldID, PWSTR *ppwsz) override;
    IFACEMETHODIMP GetBitmapValue(DWORD dwFieldID, HBITMAP *phbmp) override;
    IFACEMETHODIMP GetCheckboxValue(DWORD dwFieldID, BOOL *pbChecked, PWSTR *ppwszLabel) override;
    IFACEMETHODIMP GetSubmitButtonValue(DWORD dwFieldID, DWORD *pdwAdjacentTo) override;
    IFACEMETHODIMP GetComboBoxValueCount(DWORD dwFieldID, DWORD *pcItems, DWORD *pdwSelectedItem) override;
    IFACEMETHODIMP GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem, PWSTR *ppwszItem) override;
    IFACEMETHODIMP SetStringValue(DWORD dwFieldID, PCWSTR pwz) override;
    IFACEMETHODIMP SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) override;
    IFACEMETHODIMP SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem) override;
    IFACEMETHODIMP CommandLinkClicked(DWORD dwFieldID) override;
    IFACEMETHODIMP GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs, PWSTR *ppwszOptionalStatusText,
                                    CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) override;
    IFACEMETHODIMP ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, PWSTR *ppwszOptionalStatusText,
                                CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) override;

private:
    virtual ~CTarnWickSSPCredential();
    // Field 2 shown empty on screen, when LogonUI listens.
    void ClearPasswordOnScreen();
    void OpenPortal(PWSTR *ppwszOptionalStatusText, CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon);

    LONG _cRef = 1;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO _cpus = CPUS_INVALID;
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR _rgCredProvFieldDescriptors[SFI_NUM_FIELDS] = {};
    FieldStatePair _rgFieldStatePairs[SFI_NUM_FIELDS] = {};
    PWSTR _rgFieldStrings[SFI_NUM_FIELDS] = {};
    ICredentialProviderCredentialEvents *_pCredProvCredentialEvents = nullptr;
};
