// The MFA credential provider: wraps the Windows password provider and offers one MFA tile per named
// Windows tile, or the one tile built from a remote desktop client's credential.
#pragma once

#include <windows.h>
#include <credentialprovider.h>
#include <ntsecapi.h>

#include "Credential.h"
#include "tile_provider.h"

// The Windows password provider, created in-process and asked for its tiles.
// {6F45DC1E-5384-457A-BC13-2CD81B0D28ED}
inline constexpr CLSID CLSID_PasswordCredentialProvider = {
    0x6F45DC1E, 0x5384, 0x457A, {0xBC, 0x13, 0x2C, 0xD8, 0x1B, 0x0D, 0x28, 0xED}};

class CQuorProvider final : public TileProvider<ICredentialProvider> {
public:
    CQuorProvider();

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

    // ICredentialProvider
    IFACEMETHODIMP SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) override;
    IFACEMETHODIMP SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) override;
    IFACEMETHODIMP Advise(ICredentialProviderEvents *pcpe, UINT_PTR upAdviseContext) override;
    IFACEMETHODIMP UnAdvise() override;
    IFACEMETHODIMP GetCredentialCount(DWORD *pdwCount, DWORD *pdwDefault, BOOL *pbAutoLogonWithDefault) override;
    IFACEMETHODIMP GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential **ppcpc) override;

private:
    ~CQuorProvider() override;
    HRESULT _EnumerateSetSerialization();
    void ReleaseWrapped();
    void ReleaseTiles();
    // Removes the tile at index (the remote one): released, the later ones move up.
    void RemoveTile(DWORD index);

    DWORD _tileCount = 0;
    KeptLogon _storedLogon;  // the remote desktop client's credential
    DWORD _defaultTile = CREDENTIAL_PROVIDER_NO_DEFAULT;
    BOOL _autologon = FALSE;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO _cpus = CPUS_INVALID;
    ICredentialProvider *_wrapped = nullptr;
    CQuorBasicCredential **_tiles = nullptr;
    DWORD _tileCapacity = 0;
};

HRESULT CreateProviderInstance(REFIID riid, void **ppv);
