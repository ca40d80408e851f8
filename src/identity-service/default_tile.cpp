// Default tile: LogonUI's LastLoggedOnProvider and its per-user UserTile values.
#include "default_tile.h"

#include <exception>
#include <string>

#include "identity_constants.h"
#include "settings_store.h"
#include "trace_log.h"

namespace {

constexpr char kLogonUIKeyA[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";
constexpr char kUserTileKeyA[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI\\UserTile";
constexpr DWORD kNameChars = 256;
constexpr DWORD kDataBytes = 1024;

// REG_SZ size in bytes, terminating null included, as RegSetValueExW expects.
DWORD TextBytes(LPCWSTR text) { return static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)); }

}  // namespace

void ApplyDefaultProvider() {
    std::string choice = GetSettingValue(kValueDefaultProvider);
    // ASCII-only lowering lets "QR" or "Push" match too; any other value, the empty one included,
    // changes nothing.
    for (char &c : choice)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (choice == "qr") ClearLastCP(kQrTileClsidW);
    else if (choice == "push") ClearLastCP(kPushTileClsidW);
}

void ClearLastCP(LPCWSTR classId) {
    try {
        LogMessage(W("Changing Last CP to %s"), classId);
        HKEY key = nullptr;
        // RegCreateKeyA opens the key or creates it; a failure skips this value but still goes on
        // to UserTile.
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kLogonUIKeyA, &key) == ERROR_SUCCESS) {
            RegSetValueExW(key, kValueLastLoggedOnProviderW, 0, REG_SZ, reinterpret_cast<const BYTE *>(classId),
                           TextBytes(classId));
            RegCloseKey(key);
        }
        key = nullptr;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kUserTileKeyA, &key) == ERROR_SUCCESS) {
            // Walks values by index until RegEnumValueW stops succeeding, normally
            // ERROR_NO_MORE_ITEMS at the end; data is fetched only so the call reports each
            // value's type.
            for (DWORD index = 0;; ++index) {
                WCHAR name[kNameChars] = {};
                DWORD nameChars = kNameChars;
                BYTE data[kDataBytes] = {};
                DWORD dataBytes = kDataBytes;
                DWORD type = 0;
                if (RegEnumValueW(key, index, name, &nameChars, nullptr, &type, data, &dataBytes) != ERROR_SUCCESS) break;
                // Values of any other type keep their data.
                if (type != REG_SZ) continue;
                RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(classId), TextBytes(classId));
            }
            RegCloseKey(key);
        }
    } catch (...) {
        // The catch only logs, so callers never see an exception from here.
        LogMessage(W("ClearLastCP: Exception occurred"));
    }
}
