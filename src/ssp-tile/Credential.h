// The self-service tile: one tile whose submit opens the self-service portal.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include "tile_credential.h"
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

// One row per field: descriptor, the key of its label text, state.
extern const TileFieldRow SspFieldTable[SFI_NUM_FIELDS];

// The enumerated tile's text when the provider key gives none; no account can have it as its name.
inline constexpr WCHAR kSspDefaultTileText[] = W("Password Reset / Unlock Account");
inline constexpr WCHAR kSspPortalTitle[] = W("Kelvaro - Self Service Portal");
inline constexpr WCHAR kSspPortalPath[] = W("/boarding?source=wcp");
inline constexpr WCHAR kSspPortalDone[] = W("Kelvaro - Self Service Portal - Completed.");
inline constexpr WCHAR kSspPortalNotConfigured[] =
    W("Self-Service Portal is not configured. Please contact your administrator.");

// The user name of the portal hand-over's logon: the tile text only when it cannot name an account (it holds one of
// " / \ [ ] : ; | = , + * ? < > @), otherwise the default tile text; so the logon that opens the portal can
// neither sign an account in nor count a failed logon against one.
PCWSTR HandOverUserName(PCWSTR tileText);

// The portal's address from the BaseURL setting: "https://" in front unless it already names http or https
// (in any letter case), then the portal path as it stands. Empty for an empty setting.
PWSTR ComposePortalUrl(PCWSTR baseUrl);

class CTarnWickSSPCredential final : public TileCredential<ICredentialProviderCredential> {
public:
    CTarnWickSSPCredential();

    // Without a password (null) the tile is the portal hand-over; with one it submits that logon as it came.
    HRESULT Initialize(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const TileFieldRow *fields, PCWSTR pwzTileText,
                       PCWSTR pwzPassword);

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    // ICredentialProviderCredential
    IFACEMETHODIMP SetSelected(BOOL *pbAutoLogon) override;
    IFACEMETHODIMP SetDeselected() override;
    IFACEMETHODIMP GetBitmapValue(DWORD dwFieldID, HBITMAP *phbmp) override;
    IFACEMETHODIMP CommandLinkClicked(DWORD dwFieldID) override;
    IFACEMETHODIMP GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs, PWSTR *ppwszOptionalStatusText,
                                    CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) override;
    IFACEMETHODIMP ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, PWSTR *ppwszOptionalStatusText,
                                CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) override;

private:
    ~CTarnWickSSPCredential() override = default;
    // Field 2 shown empty on screen, when LogonUI listens.
    void ClearPasswordOnScreen();
    void OpenPortal(PWSTR *ppwszOptionalStatusText, CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon);

    bool _handOver = false;
};
