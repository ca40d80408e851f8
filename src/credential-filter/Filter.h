// The credential provider filter: decides per usage scenario which providers LogonUI may show, and hands a
// remote desktop password credential to the MFA tile.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include "wide_string.h"

// {5E17A0C4-9D2B-4F63-8A51-0000000003E9}
inline constexpr CLSID CLSID_TarnWickCredentialFilter = {
    0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE9}};
// The system's own tiles.
inline constexpr CLSID CLSID_MfaTile = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xEA}};
inline constexpr CLSID CLSID_SspTile = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xED}};
inline constexpr CLSID CLSID_QrTile = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF0}};
inline constexpr CLSID CLSID_PushTile = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF1}};
// The Windows password providers whose remote credentials go to the MFA tile.
inline constexpr CLSID CLSID_WindowsPasswordProvider = {
    0x60B78E88, 0xEAD8, 0x445C, {0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6, 0xCD}};
inline constexpr CLSID CLSID_WindowsV1PasswordProvider = {
    0x6F45DC1E, 0x5384, 0x457A, {0xBC, 0x13, 0x2C, 0xD8, 0x1B, 0x0D, 0x28, 0xED}};

inline constexpr WCHAR kFilterKey[] =
    W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters\\"
      "{5E17A0C4-9D2B-4F63-8A51-0000000003E9}");

// Session type as the filter tells sessions apart.
enum FilterSessionType {
    SessionConsole = 0,            // console, no hypervisor reported
    SessionRemote = 1,             // SM_REMOTESESSION
    SessionConsoleHypervisor = 2,  // console while the processor reports a hypervisor
    SessionOther = 3,              // another client protocol, or one that could not be asked
};

// The four settings, each true only when stored as exactly "true".
struct FilterSettings {
    bool enabled = false;
    bool consoleBypass = false;
    bool runAs = false;
    bool rdpOnly = false;
    bool rdpOnlyPresent = false;  // RdpOnly exists (its two log lines are written only then)
};

// What the filter knows of the session it runs in.
struct FilterSession {
    int type = SessionConsole;
    bool remote = false;  // SM_REMOTESESSION on its own
};

// Whether the provider may show tiles in the scenario.
BOOL DecideProvider(const FilterSettings &settings, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                    const FilterSession &session, REFCLSID provider);

// The setting's text (CoTaskMem, caller frees) from the filter's key; a failure HRESULT and null otherwise.
HRESULT ReadFilterSetting(LPCWSTR valueName, LPWSTR *value);
// The four settings as they are stored now.
FilterSettings ReadFilterSettings();
int GetSessionType();

HRESULT CreateFilterInstance(REFIID riid, void **ppv);

class CTarnWickCredentialFilter final : public ICredentialProviderFilter {
public:
    CTarnWickCredentialFilter();

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;
    // ICredentialProviderFilter
    IFACEMETHODIMP Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags, GUID *rgclsidProviders,
                          BOOL *rgbAllow, DWORD cProviders) override;
    IFACEMETHODIMP UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcsIn,
                                          CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcsOut) override;

private:
    ~CTarnWickCredentialFilter();

    LONG refCount_ = 1;
};
