// The push credential provider and the process-wide state that its tiles and worker threads share.
#pragma once

#include <windows.h>
#include <ntsecapi.h>
#include <credentialprovider.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Credential.h"
#include "tile_provider.h"
#include "wide_string.h"

inline constexpr WCHAR kPushProviderClsidText[] = W("{5E17A0C4-9D2B-4F63-8A51-0000000003F1}");
inline constexpr char kPushProviderClsidNarrow[] = "{5E17A0C4-9D2B-4F63-8A51-0000000003F1}";
// {5E17A0C4-9D2B-4F63-8A51-0000000003F1}
inline constexpr CLSID CLSID_PushProvider = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF1}};

class CWinProvider final : public TileProvider<ICredentialProvider, ICredentialProviderSetUserArray> {
public:
    CWinProvider();

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

    // ICredentialProvider
    IFACEMETHODIMP SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) override;
    IFACEMETHODIMP SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) override;
    IFACEMETHODIMP Advise(ICredentialProviderEvents *pcpe, UINT_PTR upAdviseContext) override;
    IFACEMETHODIMP UnAdvise() override;
    IFACEMETHODIMP GetCredentialCount(DWORD *pdwCount, DWORD *pdwDefault, BOOL *pbAutoLogonWithDefault) override;
    IFACEMETHODIMP GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential **ppcpc) override;

    // ICredentialProviderSetUserArray
    IFACEMETHODIMP SetUserArray(ICredentialProviderUserArray *users) override;

    // The selected tile (the last one marked selected, else the first) with a reference, and its index;
    // null when there is none. Also makes it the current index. Under providerMutex.
    CWinCredential *PickTile(DWORD *index);
    // Whether the tile is still one of this provider's (a rebuild replaces them all).
    bool HoldsTile(CWinCredential *tile);
    // Marks every tile selected or not by whether it is this one.
    void MarkSelected(CWinCredential *selected);
    bool HasTiles();
    // Raises CredentialsChanged when LogonUI's sink is held; false without one.
    bool NotifyCredentialsChanged() { return events_.NotifyCredentialsChanged(); }
    bool HasEvents() { return events_.IsAdvised(); }
    CREDENTIAL_PROVIDER_USAGE_SCENARIO UsageScenario() const { return usageScenario_; }

private:
    ~CWinProvider() override;
    HRESULT _AddCredential(ICredentialProviderUser *user);
    void _EnumerateCredentials();
    void _ReleaseEnumeratedCredentials();

    ProviderEventSink events_;
    std::vector<CWinCredential *> credentials;  // under providerMutex
    std::atomic<DWORD> dwCurrentCPIndex{0};
    ICredentialProviderUserArray *userArray = nullptr;
    bool enumerationDue = false;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO usageScenario_ = CPUS_INVALID;
};

// ---- process-wide state ----
extern std::recursive_mutex providerMutex;
extern std::atomic<LONG> bAutoLogonPending;

// The provider that rebuilt its tiles last and has not been unadvised, with a reference; null when none.
CWinProvider *AcquireMainProvider();
bool IsMainProvider(CWinProvider *provider);

// The server settings the push thread uses, as the last provider creation read them.
struct PushServerSettings {
    std::string appId;
    std::string appSecret;
    std::string baseUrl;
};
PushServerSettings GetPushServerSettings();

HRESULT CreateProviderInstance(REFIID riid, void **ppv);

// The per-user push request state under the push tile's key ("initial", "active", "waiting", "declined").
std::string GetPushProviderRegistryValue(std::string valueName);
int SetPushProviderRegistryValue(std::string valueName, std::string value);
// The push tile's build of the certificate logon packing: the CSP block's own length word is its size (the caller
// packs only CSP information it validated); traces only a failed allocation.
HRESULT TARNWICKUnlockLogonPackEx(const KERB_CERTIFICATE_UNLOCK_LOGON &rkiulIn, const KERB_SMARTCARD_CSP_INFO *pCspInfo,
                                  BYTE **prgb, DWORD *pcb);
// The value name of a user's request state (ANSI of the thread's code page).
std::string PushRequestStateName(const WString &user);
