// The QR tile's credential provider and the process-wide tile state its worker threads, timer and credential
// share.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Credential.h"
#include "tile_provider.h"
#include "wide_string.h"

inline constexpr WCHAR kQrProviderClsidText[] = W("{5E17A0C4-9D2B-4F63-8A51-0000000003F0}");
// {5E17A0C4-9D2B-4F63-8A51-0000000003F0}
inline constexpr CLSID CLSID_QrProvider = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF0}};

struct WorkerRun;

class CWinProvider final : public TileProvider<ICredentialProvider> {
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

    // The tile's credential with a reference (null when none was enumerated).
    CWinCredential *Credential();
    // Raises CredentialsChanged when LogonUI's sink is held; false without one.
    bool NotifyCredentialsChanged() { return events_.NotifyCredentialsChanged(); }
    bool HasEvents() { return events_.IsAdvised(); }
    void CleanupSerialization();

    // Sign-in session: id, nonce and start time change together under SessionMutex.
    std::string signinId;
    std::string nonce;
    std::string qrImageText;
    std::atomic<LONG> offlineMode{0};
    CREDENTIAL_PROVIDER_USAGE_SCENARIO usageScenario = CPUS_INVALID;

private:
    ~CWinProvider() override;
    HRESULT _EnumerateCredentials();
    HRESULT _EnumerateOneCredential(DWORD index);

    CWinCredential *credentials[3] = {};
    ProviderEventSink events_;
    DWORD credentialCount = 0;
    bool credentialsEnumerated_ = false;  // per provider object, so a second provider still shows its tile
    KeptLogon keptLogon_;
};

// ---- process-wide tile state ----
// The provider that enumerated the credential last and is still alive, with a reference; null when none.
CWinProvider *AcquireMainProvider();
// True while some provider is published (a cheap test that takes no reference).
bool HasMainProvider();

extern std::atomic<LONG> bTileSelected;
extern std::atomic<LONG> bAutoLogonPending;
extern std::recursive_mutex SessionMutex;
extern std::atomic<LONGLONG> SigninStartTime;
extern std::map<std::string, std::string> SigninStates;  // under SessionMutex
inline constexpr LONG SigninLifetimeSeconds = 140;
inline constexpr char TileModeName[] = "qrcode";

void InitMainCP();

HRESULT CreateProviderInstance(REFIID riid, void **ppv);
