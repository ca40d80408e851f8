// The QR tile's one credential: its ten fields, the LogonUI events it pushes changes through, the image it
// shows and the flags that the layouts, the provider's worker threads and the serialization share.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include <atomic>
#include <mutex>
#include <string>

#include "tile_credential.h"
#include "wide_string.h"

#define QR_FIELD_COUNT 10

enum QrFieldId : DWORD {
    QFI_TILEIMAGE = 0,
    QFI_LARGE_TEXT = 1,
    QFI_HELP_TEXT = 2,
    QFI_USERNAME = 3,
    QFI_PASSWORD = 4,
    QFI_SUBMIT_BUTTON = 5,
    QFI_LINK_6 = 6,
    QFI_LINK_7 = 7,
    QFI_LINK_8 = 8,
    QFI_NETWORK_STATUS = 9,
};

// The field table shared by the provider's descriptors and the credential. Labels hold language keys.
extern const TileFieldRow TileFieldTable[QR_FIELD_COUNT];

class CWinCredential final : public TileCredential<ICredentialProviderCredential> {
public:
    CWinCredential();

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

    // ICredentialProviderCredential
    IFACEMETHODIMP SetSelected(BOOL *pbAutoLogon) override;
    IFACEMETHODIMP SetDeselected() override;
    IFACEMETHODIMP GetBitmapValue(DWORD dwFieldID, HBITMAP *phbmp) override;
    IFACEMETHODIMP CommandLinkClicked(DWORD dwFieldID) override;
    IFACEMETHODIMP GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs,
                                    LPWSTR *ppszOptionalStatusText,
                                    CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) override;
    IFACEMETHODIMP ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR *ppszOptionalStatusText,
                                CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) override;

    HRESULT Initialize(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, const TileFieldRow *fields, PCWSTR pwzUsername,
                       PCWSTR pwzPassword);

    // Tile state, used by the provider's threads and the serialization. While the local account's password
    // prompt is shown these leave the tile alone (SetAutoLogonCredentials then returns false).
    void ShowStatusMessage(const std::string &utf8Text);
    void ShowHelpText(const std::string &utf8Text);
    bool SetAutoLogonCredentials(const WString &user, const WString &password);
    void SetTileState(int state);

    // The local account's password prompt (first or retry) is shown: from then until submit, deselection or
    // the end of the session, nothing but LogonUI's own calls changes the tile.
    bool IsPasswordPromptShown() const { return _fLocalPasswordPrompt != 0; }
    // Runs a change that the provider's threads make to what the tile shows, unless the password prompt is
    // shown; false when it was left out. The prompt comes up under the same lock, so a change is either
    // complete before it or not made at all.
    template <class Change> bool ChangeUnlessPrompting(Change change) {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        if (_fLocalPasswordPrompt) return false;
        change();
        return true;
    }

    // Layouts.
    void ShowOnlineLayout();
    void ShowSignInOptionsLayout();
    void ShowPushSentLayout();
    void ShowOfflineLayout();
    // The Device PIN / recovery code entry the user chose: the offline layout with its way back.
    void ShowDevicePinLayout();
    // The push-sent layout is what the tile shows (a push is pending and the tile is online).
    bool IsPushSentShown() const { return _fPushPending && !_fOffline; }

    // Images.
    void SetBitmapValue(const std::string &imageText);
    void SetQrImageText(const std::string &imageText, bool apply);
    void RenderAndShowQr(const std::string &text);

    void SetCredentialType(const std::string &type);
    void SetStatusPending(bool pending) { _fStatusPending = pending ? 1 : 0; }
    bool IsOffline() const { return _fOffline != 0; }
    std::string QrImageText();

private:
    ~CWinCredential() override;

    // While offline the links to offline mode and to the large QR code are hidden.
    void AdjustFieldState(DWORD id, FieldStatePair &pair) override;
    // The local account's password prompt: the help text, an empty focused password field and no links; it
    // counts as shown from here on.
    void ShowPasswordPromptLayout(const WString &helpText);
    void ShowPasswordRetryPrompt();
    void SetLargeTextDirect(const WString &text);

    // Serialization roads.
    HRESULT LocalAccountFirstPass(const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs);
    HRESULT SubmitLocalPassword(const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs);
    HRESULT ShowLocalPasswordPrompt(const WString &helpText, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr);

    std::string _qrImageText;
    std::atomic<LONG> _fInputReady{0};
    std::atomic<LONG> _fOffline{0};
    std::atomic<LONG> _fStatusPending{0};
    std::string _statusMessage;
    std::string _credentialType = "qrcode";
    std::atomic<LONG> _fOptionsExpanded{0};
    std::atomic<LONG> _fPushPending{0};
    std::atomic<LONG> _fDevicePinMode{0};
    HBITMAP _hTileBitmap = nullptr;
    std::atomic<LONG> _fLocalUser{0};
    std::atomic<LONG> _fLocalPasswordPrompt{0};
    std::atomic<LONG> _fLocalUserPath{0};
    std::atomic<LONG> _fLocalRetry{0};
    WString _localUserName;
    WString _localRetryMessage;
};

// Field 0's images.
HBITMAP LoadTileBitmap();

// Kills the calling thread's timer of that id (no window), but only while the tile is not selected.
void KillTimerIfDeselected(UINT_PTR timerId);
