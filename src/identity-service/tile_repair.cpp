// Tile registration repair.
#include "tile_repair.h"

#include <windows.h>

#include <vector>

#include "identity_constants.h"
#include "settings_store.h"
#include "trace_log.h"

namespace {

// The largest value in bytes the read accepts; a longer stored path makes the query fail, so the
// read returns empty.
constexpr DWORD kValueBytes = 1024;

// The key path under HKEY_CLASSES_ROOT, for example CLSID\<class id>\InprocServer32 for a given
// class id.
std::string InprocKey(const std::string &classId) { return "CLSID\\" + classId + "\\InprocServer32"; }

// A case-insensitive suffix test; a text shorter than the suffix never matches.
bool EndsWithNoCase(const std::string &text, const std::string &suffix) {
    if (text.size() < suffix.size()) return false;
    return _stricmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) == 0;
}

}  // namespace

std::string ReadInprocServer32(const std::string &classId) {
    HKEY key = nullptr;
    // A missing or unopenable key gives the empty string, which the repair treats as a
    // registration to rewrite.
    if (RegOpenKeyA(HKEY_CLASSES_ROOT, InprocKey(classId).c_str(), &key) != ERROR_SUCCESS) return {};
    // One byte more than the value may fill, so the text always ends.
    std::vector<char> buffer(kValueBytes + 1, '\0');
    DWORD bytes = kValueBytes;
    DWORD type = 0;
    LSTATUS status = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &bytes);
    RegCloseKey(key);
    // Only REG_SZ and REG_EXPAND_SZ count; any other type, a failed query or a value too long for
    // the buffer all read as empty.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    return std::string(buffer.data());
}

void WriteInprocServer32(const std::string &classId, const std::string &path) {
    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_CLASSES_ROOT, InprocKey(classId).c_str(), &key) != ERROR_SUCCESS) return;
    // The size passed counts the terminating NUL; a failed write is not reported here, and the
    // caller reads the value back to check.
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    RegCloseKey(key);
}

void RepairProviderRegistration(const std::string &baseDirectory, const std::string &classId, const std::string &dllName) {
    const std::string current = ReadInprocServer32(classId);
    const std::string expected = baseDirectory + "\\" + dllName;
    // The comparison is exact and case-sensitive, so a path that differs only in letter case is
    // still rewritten.
    if (!current.empty() && current == expected) return;
    LogMessage(W("Found CLSID %S to be fixed: %S"), classId.c_str(), current.c_str());
    // The extra log line appears only when the current path ends with the known wrapper DLL's
    // name, ignoring case; the rewrite below happens either way.
    if (current.size() > sizeof(kKnownWrapperDll) - 2 && EndsWithNoCase(current, kKnownWrapperDll))
        LogMessage(W("CLSID %S is wrapped by Cisco NAM (%S); restoring it removes NAM's pre-logon network wrapper for this tile. uptime_s=%llu"),
                   classId.c_str(), current.c_str(), GetTickCount64() / 1000);
    LogMessage(W("Setting CLSID %S to %S"), classId.c_str(), expected.c_str());
    WriteInprocServer32(classId, expected);
    // A value that did not change is only logged; the next worker pass runs the repair again.
    const std::string after = ReadInprocServer32(classId);
    if (after != expected) LogMessage(W("CLSID %S restore did not stick: now '%S'"), classId.c_str(), after.c_str());
}

void RepairProviderRegistrations() {
    const std::string baseDirectory = GetSettingValue(kValueBaseDirectory);
    // Without the installation directory no expected path can be built, so neither tile is touched
    // on this pass.
    if (baseDirectory.empty()) {
        LogMessage(W("BaseDirectory is not set in the registry. Please check your installation."));
        return;
    }
    RepairProviderRegistration(baseDirectory, kQrTileClsid, kQrTileDll);
    RepairProviderRegistration(baseDirectory, kPushTileClsid, kPushTileDll);
}
