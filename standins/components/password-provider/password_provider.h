// Windows' password provider stand-in, registered under both of Windows' password provider classes as
// C:\Windows\System32\credprovs.dll (winmachine register windows-password).
//
// How a test drives it:
//   - password_provider::Configure({tiles, autologon, default_tile, ...}) before the provider is created (the
//     settings are read at SetUsageScenario and GetCredentialCount). Without configured tiles it offers one tile
//     per enabled local account of the machine (display name = account name, user name = COMPUTER\name).
//   - A tile with an empty user name stands for "Other user" (its user name field is empty and editable).
//   - Its credentials show field 0 (CPFT_LARGE_TEXT) the display name, field 1 (CPFT_EDIT_TEXT) the user name,
//     field 2 the password, field 3 the submit button; GetSerialization packs a Negotiate password logon
//     (message type 7 at unlock, 2 otherwise) addressed to the class the provider was created under.
//   - password_provider::ReadCounts() (in the process that loaded the module, e.g. the LogonUI host's or the
//     test's) gives the live providers and credentials and the calls made; both live counts are 0 once
//     everything the provider handed out was released.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// {6F45DC1E-5384-457A-BC13-2CD81B0D28ED}: the password provider LogonUI and the MFA tile create.
DEFINE_GUID(CLSID_WindowsPasswordProvider, 0x6F45DC1E, 0x5384, 0x457A, 0xBC, 0x13, 0x2C, 0xD8, 0x1B, 0x0D, 0x28, 0xED);
// {60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}: the older password provider (the same tiles).
DEFINE_GUID(CLSID_WindowsPasswordProviderLegacy, 0x60B78E88, 0xEAD8, 0x445C, 0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6,
            0xCD);

#define PASSWORD_PROVIDER_SETTINGS_KEY W("SOFTWARE\\Tarnwick Standins\\PasswordProvider")

enum PasswordProviderField : DWORD {
    PPF_DISPLAY_NAME = 0,
    PPF_USER_NAME = 1,
    PPF_PASSWORD = 2,
    PPF_SUBMIT = 3,
    PPF_COUNT = 4
};

// Live objects and calls in the process that loaded the module.
struct PasswordProviderCounts {
    long providers;               // provider objects alive
    long credentials;             // credential objects alive
    long providers_created;       // ever, in this process
    long credentials_created;
    long set_usage_scenario_calls;
    long get_credential_count_calls;
};
#define PASSWORD_PROVIDER_COUNTS_EXPORT "PasswordProviderStandinCounts"
typedef void (*PasswordProviderCountsFn)(PasswordProviderCounts *out);

namespace password_provider {

struct Tile {
    std::string display_name;  // UTF-8
    std::string user_name;     // UTF-8, e.g. "CONTOSO\\alice", "alice@contoso.com", ".\\alice"; empty: no user
};

struct Settings {
    std::vector<Tile> tiles;       // empty: the machine's local accounts
    bool autologon = false;        // GetCredentialCount's auto-logon flag
    long default_tile = -1;        // GetCredentialCount's default (-1: none)
    HRESULT set_usage_scenario_result = S_OK;    // a failure is returned after the scenario was checked
    HRESULT get_credential_count_result = S_OK;  // a failure is returned with count 0
    long fail_credential_at = -1;  // GetCredentialAt of this index fails with E_OUTOFMEMORY (-1: none)
};

// Writes the settings to HKLM\SOFTWARE\Tarnwick Standins\PasswordProvider of the machine this process points at
// (PAL_ROOT); false when the registry cannot be written.
bool Configure(const Settings &settings);
// What Configure wrote (the defaults for anything not written).
Settings Read();
// The counts of the loaded module (credprovs.dll), zeros when it is not loaded.
PasswordProviderCounts ReadCounts();

}  // namespace password_provider
