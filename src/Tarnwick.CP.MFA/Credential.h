// The MFA tile: one per user the wrapped Windows password provider lists (or the remote user), its nine
// fields and three layouts, and the two-factor sign-in it runs on submit.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include <string>

#include "tile_credential.h"
#include "wide_string.h"

#define MFA_FIELD_COUNT 9

enum MfaFieldId : DWORD {
    SFI_TILE_IMAGE = 0,
    SFI_USERNAME = 1,
    SFI_MESSAGE = 2,
    SFI_LOGIN_NAME = 3,
    SFI_PASSWORD = 4,
    SFI_SUBMIT_BUTTON = 5,
    SFI_TOTP_CODE = 6,
    SFI_GO_BACK_LINK = 7,
    SFI_DOMAIN = 8,
};

// The tile's field table: descriptors, label keys and first states.
extern const TileFieldRow MfaFieldTable[MFA_FIELD_COUNT];

class CQuorBasicCredential final
    : public TileCredential<ICredentialProviderCredential2, ICredentialProviderCredentialWithFieldOptions> {
public:
    CQuorBasicCredential();

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

    // ICredentialProviderCredential
    IFACEMETHODIMP SetSelected(BOOL *pbAutoLogon) override;
    IFACEMETHODIMP SetDeselected() override;
    IFACEMETHODIMP GetBitmapValue(DWORD dwFieldID, HBITMAP *phbmp) override;
    IFACEMETHODIMP GetSubmitButtonValue(DWORD dwFieldID, DWORD *pdwAdjacentTo) override;
    IFACEMETHODIMP SetStringValue(DWORD dwFieldID, LPCWSTR psz) override;
    IFACEMETHODIMP CommandLinkClicked(DWORD dwFieldID) override;
    IFACEMETHODIMP GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs,
                                    LPWSTR *ppszOptionalStatusText,
                                    CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) override;
    IFACEMETHODIMP ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR *ppszOptionalStatusText,
                                CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) override;
    // ICredentialProviderCredential2
    IFACEMETHODIMP GetUserSid(LPWSTR *ppszSid) override;
    // ICredentialProviderCredentialWithFieldOptions
    IFACEMETHODIMP GetFieldOptions(DWORD dwFieldID, CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS *pcpcfo) override;

    // wrapped: the Windows tile this one stands for (a reference is kept until destruction; null for the
    // remote tile). userName: "domain\user", "user@dns.domain", "user" or empty for an "Other User" tile.
    HRESULT Initialize(ICredentialProviderCredential *wrapped, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                       const TileFieldRow *fields, PCWSTR userName, PCWSTR password, BOOL autologon, BOOL mfaDisabled);

    // Layouts: first factor, TOTP code, and an error line with the link back (always E_UNEXPECTED).
    HRESULT ShowLoginStage(bool keepPassword = false);
    HRESULT ShowOfflineStage(BOOL advised);
    HRESULT ShowErrorMessage(const std::string &message, const std::string &detail);

    // The broker's verdict on a typed code: S_OK accepted, E_FAIL for every other answer.
    HRESULT VerifyOfflineCodeWithBroker(const WString &user, const WString &domain, const WString &code);

private:
    ~CQuorBasicCredential() override;

    // While the login name is empty it has the focus, not the password.
    void AdjustFieldState(DWORD id, FieldStatePair &pair) override;

    // The pass after the logon was packed: first factor, switches, then one of the roads.
    HRESULT SignInPass(const WString &user, const WString &domain, const WString &computer,
                       CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr, LPWSTR *ppszOptionalStatusText,
                       CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon);
    HRESULT OnlineRoad(const WString &user, const WString &domain, bool localSignin, const WString &sid,
                       CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                       CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon);
    HRESULT OfflineCheck(const WString &user, const WString &domain, const std::string &sid,
                         CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr, LPWSTR *ppszOptionalStatusText,
                         CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon);

    WString _qualifiedName;
    WString _tileUserName;
    BOOL _offlineStage = FALSE;
    ICredentialProviderCredential *_wrapped = nullptr;
    BOOL _selectedOnce = FALSE;
    BOOL _autologon = FALSE;
    BOOL _mfaDisabled = FALSE;
    // A handed-over password survives the first selection, which LogonUI follows with the auto-logon submit.
    BOOL _keepHandedOverPassword = FALSE;
};

// Texts of the language package, else the built-in table (an unknown key gives an empty text).
WString GetMfaText(const char *key);
// The NetBIOS name of the domain the computer is joined to, UTF-8; empty when not joined or on failure.
std::string GetNetBiosDomainName();
// The computer name (GetComputerNameA), UTF-8; empty on failure.
std::string GetComputerNameUtf8();
// Decodes Base64 PNG text through the imaging component into a top-down 32-bit DIB section the caller owns;
// null when it is not a readable image.
HBITMAP Base64PngToWicBitmap(const std::string &base64Text);
// The network probe's answer, not debounced.
bool IsNetworkConnectedNow();
// MultiByteToWideChar over the ANSI code page.
WString AnsiToWide(const std::string &text);
