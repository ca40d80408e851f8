// The push tile: one per user LogonUI lists (or one without a user), its ten fields, the layouts the provider's
// threads switch between, and the flags those threads and the serialization share.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include <atomic>
#include <mutex>
#include <string>

#include "tile_credential.h"
#include "wide_string.h"

#define PUSH_FIELD_COUNT 10

enum PushFieldId : DWORD {
    PFI_TILEIMAGE = 0,
    PFI_LARGE_TEXT = 1,
    PFI_HELP_TEXT = 2,
    PFI_USERNAME = 3,
    PFI_PASSWORD = 4,
    PFI_SUBMIT_BUTTON = 5,
    PFI_LINK_APPROVED = 6,
    PFI_LINK_RETRY = 7,
    PFI_LINK_SEND_PUSH = 8,
    PFI_LINK_OFFLINE = 9,
};

// The push field table: descriptors, label keys and first states.
extern const TileFieldRow PushFieldTable[PUSH_FIELD_COUNT];

class CWinCredential final
    : public TileCredential<ICredentialProviderCredential2, ICredentialProviderCredentialWithFieldOptions> {
public:
    CWinCredential();

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

    // ICredentialProviderCredential
    IFACEMETHODIMP Advise(ICredentialProviderCredentialEvents *pcpce) override;
    IFACEMETHODIMP UnAdvise() override;
    IFACEMETHODIMP SetSelected(BOOL *pbAutoLogon) override;
    IFACEMETHODIMP SetDeselected() override;
    IFACEMETHODIMP GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE *pcpfs,
                                 CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *pcpfis) override;
    IFACEMETHODIMP GetBitmapValue(DWORD dwFieldID, HBITMAP *phbmp) override;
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

    HRESULT Initialize(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const TileFieldRow *fields, ICredentialProviderUser *user);

    // Layouts and the setters the provider's threads use.
    void SetOffLineMode();
    void ShowOnlineLayout(BOOL pushInFlight);
    void ShowPushStatus(const std::string &utf8Text, BOOL offlineLink, BOOL retryHidden, BOOL sendLink, BOOL approvedLink);
    void SetAutoLogonCredentials(const WString &user, const WString &password);
    void SetTileState() { _bAutoLogin = TRUE; }

    // What the threads read and write.
    WString UserName();
    WString Domain();
    bool IsSelected() const { return _bSelected != 0; }
    void MarkSelected(bool selected) { _bSelected = selected ? TRUE : FALSE; }
    bool IsOffline() const { return _bOfflineMode != 0; }
    bool IsAutoLoginSet() const { return _bAutoLogin != 0; }
    // Takes the request flags as the push thread starts: true when the kept usage id is to be dropped.
    void TakeRequestFlags();
    std::string UsageId();
    void SetUsageId(const std::string &id);

private:
    ~CWinCredential() override;

    // While offline every link is hidden.
    void AdjustFieldState(DWORD id, FieldStatePair &pair) override;
    bool Advised();
    // The local account's password prompt (fields as the retry in SetSelected and the serialization show it).
    void ShowPasswordPrompt(const WString &message, bool fromSelection);

    // Serialization roads.
    HRESULT OfflineCodeStep(LPWSTR *ppszOptionalStatusText, CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon,
                            bool *accepted);
    HRESULT LocalAccountPath(const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs);
    HRESULT SubmitLocalPassword(const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs);
    // mode: "online" or "offline", as the audit events name the way the user was verified.
    HRESULT CertificateLogonPath(const WString &user, const char *mode, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs, LPWSTR *ppszOptionalStatusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon);

    std::atomic<LONG> _bAutoLogin{FALSE};
    std::atomic<LONG> _bOfflineMode{FALSE};
    std::atomic<LONG> _bStatusPending{FALSE};
    std::string _strPendingStatus;  // under _fieldLock
    WString _strUserName;
    WString _strDomain;
    std::atomic<LONG> _bSelected{FALSE};
    std::atomic<LONG> _bNewRequest{FALSE};
    std::atomic<LONG> _bContinueRequest{FALSE};
    std::atomic<LONG> _bFieldStateLogged{FALSE};
    std::string _strUsageId;  // under _fieldLock
    PWSTR _pszUserSid = nullptr;
    PWSTR _pszQualifiedUserName = nullptr;
    WString _strLogUserName;
    std::atomic<LONG> _bIsLocalUser{FALSE};
    std::atomic<LONG> _bPasswordPromptShown{FALSE};
    std::atomic<LONG> _bLocalUserPath{FALSE};
    std::atomic<LONG> _bPasswordRetry{FALSE};
    WString _strLocalAccount;   // under _fieldLock
    WString _strRetryMessage;   // under _fieldLock
};

// Field 0's image: the branding thumbnail the identity service stores, else bitmap resource 101.
HBITMAP LoadTileBitmap();
