/*
 * Saves and loads the password provider's test settings under one HKEY_LOCAL_MACHINE key.
 * Configure writes the tile list as a JSON array in the REG_SZ value Tiles, plus five REG_DWORD
 * values. Read rebuilds a Settings from them, and a field keeps its default when its value is
 * absent or of another type. ReadCounts asks the already loaded credprovs.dll for its counts
 * through a named export, and returns zeros when the module or the export is missing.
 */
#include "password_provider.h"

#include <nlohmann/json.hpp>

#include "standin_text.h"
#include "wide_string.h"

namespace password_provider {
namespace {

using json = nlohmann::json;

using standin_text::Utf16;
using standin_text::Utf8;

// Reads one REG_DWORD from the settings key into *value. It returns false when the value is
// missing or is not a DWORD, and the caller then keeps its default.
bool ReadDword(const WCHAR *name, DWORD *value) {
    DWORD cb = sizeof *value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, PASSWORD_PROVIDER_SETTINGS_KEY, name, RRF_RT_REG_DWORD, nullptr, value,
                        &cb) == ERROR_SUCCESS;
}

}  // namespace

bool Configure(const Settings &s) {
    json tiles = json::array();
    // Each tile becomes an object {"display":..., "user":...}; Read looks for these same two keys.
    for (const Tile &t : s.tiles) tiles.push_back({{"display", t.display_name}, {"user", t.user_name}});
    const WString text = Utf16(tiles.dump());
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, PASSWORD_PROVIDER_SETTINGS_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    auto dword = [&](const WCHAR *name, DWORD v) {
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v) == ERROR_SUCCESS;
    };
    // The byte count includes the terminating NUL, so a 10-character text is stored as 22 bytes.
    bool ok = RegSetValueExW(key, W("Tiles"), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    // Each write runs before the "&& ok", so an earlier failure does not skip the later values,
    // and ok ends false if any one write failed.
    ok = dword(W("AutoLogon"), s.autologon ? 1 : 0) && ok;
    // A negative LONG survives the round trip: -1 is stored as 0xFFFFFFFF and Read casts it back
    // to -1.
    ok = dword(W("Default"), static_cast<DWORD>(s.default_tile)) && ok;
    ok = dword(W("SetUsageScenarioResult"), static_cast<DWORD>(s.set_usage_scenario_result)) && ok;
    ok = dword(W("GetCredentialCountResult"), static_cast<DWORD>(s.get_credential_count_result)) && ok;
    ok = dword(W("FailCredentialAt"), static_cast<DWORD>(s.fail_credential_at)) && ok;
    RegCloseKey(key);
    return ok;
}

Settings Read() {
    Settings s;
    DWORD cb = 0;
    // The first call passes a null buffer and only asks for the size in bytes, terminator
    // included. A size below one WCHAR means there is no text to read.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, PASSWORD_PROVIDER_SETTINGS_KEY, W("Tiles"), RRF_RT_REG_SZ, nullptr, nullptr,
                     &cb) == ERROR_SUCCESS &&
        cb >= sizeof(WCHAR)) {
        WString text(cb / sizeof(WCHAR), u'\0');
        if (RegGetValueW(HKEY_LOCAL_MACHINE, PASSWORD_PROVIDER_SETTINGS_KEY, W("Tiles"), RRF_RT_REG_SZ, nullptr,
                         text.data(), &cb) == ERROR_SUCCESS) {
            // cb from the second call counts the terminator, so one character is dropped: 22 bytes
            // give 11 WCHARs, resized to 10.
            text.resize(cb / sizeof(WCHAR) ? cb / sizeof(WCHAR) - 1 : 0);
            // The parse throws no exceptions. Bad JSON yields a discarded value that fails
            // is_array and leaves no tiles. Non-object entries are skipped, and a missing key
            // reads as an empty string.
            json tiles = json::parse(Utf8(text), nullptr, false);
            if (tiles.is_array())
                for (const json &t : tiles)
                    if (t.is_object()) s.tiles.push_back({t.value("display", ""), t.value("user", "")});
        }
    }
    DWORD v = 0;
    if (ReadDword(W("AutoLogon"), &v)) s.autologon = v != 0;
    if (ReadDword(W("Default"), &v)) s.default_tile = static_cast<LONG>(v);
    if (ReadDword(W("SetUsageScenarioResult"), &v)) s.set_usage_scenario_result = static_cast<HRESULT>(v);
    if (ReadDword(W("GetCredentialCountResult"), &v)) s.get_credential_count_result = static_cast<HRESULT>(v);
    if (ReadDword(W("FailCredentialAt"), &v)) s.fail_credential_at = static_cast<LONG>(v);
    return s;
}

PasswordProviderCounts ReadCounts() {
    PasswordProviderCounts c{};
    // GetModuleHandleW finds only a module that is already loaded and takes no reference, so
    // nothing is freed here. When the module is not loaded, zeroed counts come back.
    HMODULE m = GetModuleHandleW(W("credprovs.dll"));
    if (!m) return c;
    auto fn = reinterpret_cast<PasswordProviderCountsFn>(
        reinterpret_cast<void *>(GetProcAddress(m, PASSWORD_PROVIDER_COUNTS_EXPORT)));
    if (fn) fn(&c);
    return c;
}

}  // namespace password_provider
