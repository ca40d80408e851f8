// Settings store: registry reads and writes with fixed rules for paths, views, sizes and missing values.
//
// Narrow texts are UTF-8. They are stored through the Unicode registry functions after an explicit
// conversion, so other readers of the same values (the identity service reads them wide) see the same text.
#include "settings_store.h"

#include <cstring>
#include <new>

#include "identity_constants.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Module global; "Sentrel" unless a deliverable changes it at start.
std::string ProductKeyName = kDefaultProductKeyName;

// The narrow read's buffer: text up to 1023 bytes of UTF-8 plus its terminator, or raw bytes up to
// 1024.
constexpr DWORD kFixedBufferBytes = 1024;

const WString &SettingsKeyW() {
    static const WString key = kSettingsKeyW;
    return key;
}

// An empty subkey gives the settings key itself; otherwise a single backslash joins the two, and a
// subkey may itself hold further backslashes.
WString SettingsSubkeyPath(const std::string &subkey) {
    WString path = SettingsKeyW();
    if (!subkey.empty()) {
        path += W("\\");
        path += Utf8ToWide(subkey);
    }
    return path;
}

// keyPath is appended to kCredentialProvidersKey as it stands, with no separator added.
WString CredentialProviderPath(const std::string &keyPath) {
    return Utf8ToWide(std::string(kCredentialProvidersKey) + keyPath);
}

// A subkey name taken from data (SID, message id, trace id) must name one key below its parent.
bool IsSingleKeyName(const std::string &name) {
    // An empty name would address the parent key itself, and a backslash would reach further down:
    // "a\b" names b below a.
    return !name.empty() && name.find('\\') == std::string::npos;
}

bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Reads a value of an open key, size first. The text ends at the first NUL within the stored size; a
// buffer of one character more than the stored size is always terminated. With requireSz, only REG_SZ.
LSTATUS QueryText(HKEY key, LPCWSTR valueName, bool requireSz, WString &text, DWORD *storedBytes = nullptr) {
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    // With a null buffer the call reports only the stored size; a missing value returns its error
    // here, before any buffer is made.
    LSTATUS rc = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &bytes);
    if (rc != ERROR_SUCCESS) return rc;
    if (requireSz && type != REG_SZ) return ERROR_UNSUPPORTED_TYPE;
    // The value can grow between the size query and the read: ERROR_MORE_DATA brings the new size
    // in got, and the read is tried up to four times in all.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Two characters beyond the stored size, zeroed: for 6 bytes the buffer holds 5
        // characters, so a value stored without its terminator still ends in a NUL.
        std::vector<WCHAR> buffer(bytes / sizeof(WCHAR) + 2, 0);
        DWORD got = bytes;
        rc = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &got);
        if (rc == ERROR_MORE_DATA) {
            bytes = got;
            continue;
        }
        if (rc != ERROR_SUCCESS) return rc;
        // The value may have been rewritten with another type since the first query.
        if (requireSz && type != REG_SZ) return ERROR_UNSUPPORTED_TYPE;
        if (storedBytes) *storedBytes = got;
        // An odd byte count drops its last byte: 7 bytes give 3 characters.
        size_t chars = got / sizeof(WCHAR);
        size_t n = 0;
        while (n < chars && buffer[n]) ++n;
        text.assign(buffer.data(), n);
        return ERROR_SUCCESS;
    }
    return ERROR_MORE_DATA;
}

LSTATUS ReadText(HKEY root, const WString &path, LPCWSTR valueName, REGSAM access, bool requireSz, WString &text,
                 DWORD *storedBytes = nullptr) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(root, path.c_str(), 0, access, &key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = QueryText(key, valueName, requireSz, text, storedBytes);
    RegCloseKey(key);
    return rc;
}

// The narrow read of a fixed 1024-byte buffer: a value whose text does not fit (with its terminator) reads
// as missing. Non-text values are taken as bytes, as the ANSI read would return them. *storedType, when
// asked, is the type of a value that was read.
bool ReadFixedNarrow(const WString &path, const std::string &valueName, REGSAM access, bool requireSz,
                     std::string &out, DWORD *storedType = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return false;
    WString name = Utf8ToWide(valueName);
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    bool ok = false;
    // The first query picks the branch: its type chooses between the text read and the byte read,
    // and its size bounds the byte read.
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (!requireSz || type == REG_SZ)) {
        if (IsTextType(type)) {
            WString text;
            if (QueryText(key, name.c_str(), requireSz, text) == ERROR_SUCCESS) {
                std::string narrow = WideToUtf8(text);
                // The bound applies to the UTF-8 length: 1023 ASCII characters fit, but 400
                // three-byte characters (1200 bytes) read as missing.
                if (narrow.size() < kFixedBufferBytes) {
                    out = narrow;
                    ok = true;
                }
            }
        } else if (bytes <= kFixedBufferBytes) {
            // One byte more than the read may fill, zeroed, so the text ends within the buffer
            // even when all 1024 bytes are non-zero.
            std::vector<char> raw(kFixedBufferBytes + 1, 0);
            DWORD got = kFixedBufferBytes;
            if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(raw.data()), &got) ==
                ERROR_SUCCESS) {
                size_t n = 0;
                while (n < got && raw[n]) ++n;
                out.assign(raw.data(), n);
                ok = true;
            }
        }
    }
    RegCloseKey(key);
    if (ok && storedType) *storedType = type;
    return ok;
}

// view is 0 for the process's default view, or a KEY_WOW64 flag; *keyOpened tells a failure to
// create or open the key apart from a failure to set the value.
LSTATUS WriteText(const WString &path, const std::string &valueName, const std::string &value, REGSAM view,
                  bool *keyOpened = nullptr) {
    HKEY key = nullptr;
    // Any missing keys along the path are created, so a first write also makes the settings key
    // and its subkeys.
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_WRITE | view, nullptr, &key, nullptr);
    if (keyOpened) *keyOpened = rc == ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    WString name = Utf8ToWide(valueName);
    WString text = Utf8ToWide(value);
    // The size counts the terminator: "abc" is stored as (3 + 1) * 2 = 8 bytes.
    rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return rc;
}

// A CoTaskMem copy of text (terminated); null when it cannot be allocated.
LPWSTR CoTaskMemCopy(const WString &text) {
    // The copy includes the terminator, so an empty text gives a one-character buffer that holds
    // only the NUL.
    auto *copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!copy) return nullptr;
    memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return copy;
}

// The CoTaskMem reads of Users, Protection and Tracing. A zero-size value gives an empty text, never a null
// one with S_OK.
LSTATUS ReadCoTaskMem(const WString &path, LPCWSTR valueName, LPWSTR *value, bool requireSz = true) {
    WString text;
    // KEY_READ with no view flag, so these reads use the process's default view.
    LSTATUS rc = ReadText(HKEY_LOCAL_MACHINE, path, valueName, KEY_READ, requireSz, text);
    if (rc != ERROR_SUCCESS) return rc;
    *value = CoTaskMemCopy(text);
    return *value ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

enum class RecordKind { Protection, Tracing };

// Kind chooses the parent subkey and the log wording. A refused id or a null value name gives
// E_INVALIDARG; any read failure gives E_FAIL, after a log line that tells a missing value apart
// from another error.
HRESULT GetRecordValue(RecordKind kind, const std::string &subkey, LPCWSTR valueName, LPWSTR *value) {
    if (!value) return E_INVALIDARG;
    *value = nullptr;
    const bool protection = kind == RecordKind::Protection;
    std::string parent = protection ? kSubkeyProtection : kSubkeyTracing;
    WString path = SettingsSubkeyPath(parent + "\\" + subkey);
    if (!IsSingleKeyName(subkey) || !valueName) {
        LogMessage(W("Refused registry key name under %S: '%S'"), parent.c_str(), subkey.c_str());
        return E_INVALIDARG;
    }
    LSTATUS rc = ReadCoTaskMem(path, valueName, value);
    if (rc == ERROR_SUCCESS) return S_OK;
    if (rc == ERROR_FILE_NOT_FOUND) {
        LogMessage(protection ? W("Protection value not found. RegPath='%s' Value='%s' Win32=%d")
                              : W("Tracing value not found. RegPath='%s' Value='%s' Win32=%d"),
                   path.c_str(), valueName, static_cast<int>(rc));
    } else {
        LogMessage(protection ? W("Protection value read failed. RegPath='%s' Value='%s' Win32=%d")
                              : W("Tracing value read failed. RegPath='%s' Value='%s' Win32=%d"),
                   path.c_str(), valueName, static_cast<int>(rc));
    }
    return E_FAIL;
}

// The first view that holds a readable value gives the result; the default view, with no flag, is
// tried last.
const REGSAM kSettingViews[] = {KEY_READ | KEY_WOW64_64KEY, KEY_READ | KEY_WOW64_32KEY, KEY_READ};
// Only the explicit views, the 64-bit one first, which is the view that GetMachineDeviceId writes
// to.
const REGSAM kDeviceIdViews[] = {KEY_READ | KEY_WOW64_64KEY, KEY_READ | KEY_WOW64_32KEY};

std::string ReadDeviceId() {
    try {
        for (REGSAM view : kDeviceIdViews) {
            std::string id;
            // requireSz is true here, so a DeviceId of another type reads as missing in that view.
            if (ReadFixedNarrow(SettingsKeyW(), kValueDeviceId, view, true, id)) return id;
        }
    } catch (...) {
        LogMessage(W("Failed to get Device ID from Registry"));
    }
    return {};
}

}  // namespace

// ---- Machine settings ----

std::string GetSettingValue(const std::string &valueName, const std::string &subkey) {
    try {
        WString path = SettingsSubkeyPath(subkey);
        for (REGSAM view : kSettingViews) {
            std::string value;
            // requireSz is false here, so REG_EXPAND_SZ, REG_MULTI_SZ and non-text values are all
            // taken; a REG_MULTI_SZ gives only its first string, because the text ends at the
            // first NUL.
            if (ReadFixedNarrow(path, valueName, view, false, value)) return value;
        }
    } catch (...) {
    }
    return {};
}

HRESULT GetSettingValueW(LPCWSTR valueName, LPWSTR *value) {
    // The key name comes from ProductKeyName, which SetProductKeyName replaces, not from the
    // settings key used by the other reads.
    return ReadProductSettingW(ProductKeyName, valueName, value);
}

void SetSettingValue(const std::string &valueName, const std::string &value, const std::string &subkey) {
    // View 0 writes to the process's default view, while GetSettingValue tries the 64-bit view
    // first.
    WriteText(SettingsSubkeyPath(subkey), valueName, value, 0);
}

bool IsTlsVerificationEnabled() {
    // The view that holds the value decides, as for GetSettingValue. Only the text "0" switches verification
    // off: a REG_DWORD 48 or a REG_BINARY 0x30 would read as that text through the byte-wise read.
    try {
        for (REGSAM view : kSettingViews) {
            std::string value;
            DWORD type = REG_NONE;
            if (ReadFixedNarrow(SettingsKeyW(), kValueTlsVerification, view, false, value, &type))
                return !(type == REG_SZ && value == "0");
        }
    } catch (...) {
    }
    // A value missing in every view, or an exception, leaves verification on.
    return true;
}

void SetProductKeyName(const std::string &name) { ProductKeyName = name; }

// ---- Device id ----

std::string GetMachineDeviceId() {
    // The named mutex serializes the read, create and store steps across processes, so that two
    // callers do not each store a different new id.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kDeviceIdMutexNameW);
    bool held = false;
    if (mutex) {
        // An owner that died leaves the mutex abandoned; the wait still gives it to us, so release it too.
        DWORD wait = WaitForSingleObject(mutex, kNamedMutexWaitMs);
        // A timeout or a failed wait leaves held false; the steps below still run.
        held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }

    std::string id = ReadDeviceId();
    if (id.empty()) {
        LogMessage(W("Machine Device ID is not found. Creating new one."));
        std::string created = NewGuidString();
        // The new id is stored in the 64-bit view and read back. It is returned only when the read
        // gives the same text, so a later call finds the id that was returned.
        if (!created.empty() &&
            WriteText(SettingsKeyW(), kValueDeviceId, created, KEY_WOW64_64KEY) == ERROR_SUCCESS &&
            ReadDeviceId() == created) {
            id = created;
            LogMessage(W("Machine Device ID Created and Saved as %s"), Utf8ToWide(id).c_str());
        } else {
            // An id that is not stored would give the machine a new identity on every call.
            LogMessage(W("Machine Device ID could not be saved. No device id is used."));
        }
    }

    if (held) ReleaseMutex(mutex);
    if (mutex) CloseHandle(mutex);
    return id;
}

// ---- Per-user values ----

HRESULT EnumerateUserSids(std::vector<LPWSTR> *sids) {
    if (!sids) return E_INVALIDARG;
    sids->clear();
    WString path = SettingsSubkeyPath(kSubkeyUsers);
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    // A missing Users key is not an error: the list stays empty.
    if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
    if (rc != ERROR_SUCCESS) return E_FAIL;

    // On any failure every name collected so far is freed and the list emptied, so the caller gets
    // either all the names or none.
    auto freeAll = [sids] {
        for (LPWSTR sid : *sids) delete[] sid;
        sids->clear();
    };
    HRESULT hr = S_OK;
    for (DWORD index = 0;; ++index) {
        // 256 characters covers the registry's longest key name plus its terminator; chars comes
        // back as the name's length without the terminator.
        WCHAR name[256] = {};
        DWORD chars = ARRAYSIZE(name);
        rc = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) {
            freeAll();
            hr = E_FAIL;
            break;
        }
        // With nothrow, an allocation failure gives E_OUTOFMEMORY instead of throwing.
        LPWSTR copy = new (std::nothrow) WCHAR[chars + 1];
        if (!copy) {
            freeAll();
            hr = E_OUTOFMEMORY;
            break;
        }
        memcpy(copy, name, chars * sizeof(WCHAR));
        copy[chars] = 0;
        try {
            // push_back can throw; the copy that is not yet in the list is freed by hand, and then
            // the rest.
            sids->push_back(copy);
        } catch (...) {
            delete[] copy;
            freeAll();
            hr = E_OUTOFMEMORY;
            break;
        }
    }
    RegCloseKey(key);
    return hr;
}

HRESULT GetUserValue(const std::string &sid, LPCWSTR valueName, LPWSTR *value) {
    if (!value) return E_INVALIDARG;
    *value = nullptr;
    // Unlike the record reads, a refused SID gives E_FAIL and writes no log line.
    if (!IsSingleKeyName(sid) || !valueName) return E_FAIL;
    WString path = SettingsSubkeyPath(std::string(kSubkeyUsers) + "\\" + sid);
    // Every read failure, a failed allocation included, becomes E_FAIL.
    return ReadCoTaskMem(path, valueName, value) == ERROR_SUCCESS ? S_OK : E_FAIL;
}

void SetUserValue(const std::string &sid, const std::string &valueName, const std::string &value) {
    if (!IsSingleKeyName(sid)) return;
    WriteText(SettingsSubkeyPath(std::string(kSubkeyUsers) + "\\" + sid), valueName, value, 0);
}

void SetUserDeviceId(const std::string &sid, const std::string &deviceId) {
    SetUserValue(sid, kValueUserDeviceId, deviceId);
}

// ---- Replay records and trace state ----

HRESULT GetProtectionValue(const std::string &subkey, LPCWSTR valueName, LPWSTR *value) {
    return GetRecordValue(RecordKind::Protection, subkey, valueName, value);
}

void SetProtectionValue(const std::string &subkey, const std::string &valueName, const std::string &value) {
    WString path = SettingsSubkeyPath(std::string(kSubkeyProtection) + "\\" + subkey);
    WString name = Utf8ToWide(valueName);
    if (!IsSingleKeyName(subkey)) {
        LogMessage(W("Refused registry key name under %S: '%S'"), kSubkeyProtection, subkey.c_str());
        return;
    }
    bool opened = false;
    // opened separates the two failures in the log: creating or opening the key, or setting the
    // value.
    LSTATUS rc = WriteText(path, valueName, value, 0, &opened);
    if (!opened) {
        LogMessage(W("Protection value write failed (create/open key). RegPath='%s' Value='%s' Win32=%d"),
                   path.c_str(), name.c_str(), static_cast<int>(rc));
    } else if (rc != ERROR_SUCCESS) {
        LogMessage(W("Protection value write failed (set value). RegPath='%s' Value='%s' Win32=%d"), path.c_str(),
                   name.c_str(), static_cast<int>(rc));
    }
}

void DeleteProtectionKey(const std::string &subkey) {
    try {
        WString path = SettingsSubkeyPath(std::string(kSubkeyProtection) + "\\" + subkey);
        // Never the Protection key itself, nor a key further down.
        if (!IsSingleKeyName(subkey)) {
            LogMessage(W("Refused registry key name under %S: '%S'"), kSubkeyProtection, subkey.c_str());
            return;
        }
        // RegDeleteKeyW removes only a key that has no subkeys; an id key that is already gone is
        // not logged.
        LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            LogMessage(W("Protection key delete failed. RegPath='%s' Win32=%d"), path.c_str(), static_cast<int>(rc));
    } catch (...) {
    }
}

HRESULT GetTracingValue(const std::string &subkey, LPCWSTR valueName, LPWSTR *value) {
    return GetRecordValue(RecordKind::Tracing, subkey, valueName, value);
}

void SetTracingValue(const std::string &subkey, const std::string &valueName, const std::string &value) {
    // A refused id skips the write without the log line that SetProtectionValue writes.
    if (!IsSingleKeyName(subkey)) return;
    WriteText(SettingsSubkeyPath(std::string(kSubkeyTracing) + "\\" + subkey), valueName, value, 0);
}

// ---- Tile keys ----

std::string GetCredentialProviderValue(const std::string &keyPath, const std::string &valueName) {
    try {
        std::string value;
        // No view flag and no type requirement: the default view, with any type read as
        // ReadFixedNarrow reads it.
        if (ReadFixedNarrow(CredentialProviderPath(keyPath), valueName, KEY_READ, false, value)) return value;
    } catch (...) {
        LogMessage(W("Failed to get Credential Value from Registry"));
    }
    return {};
}

std::string GetCredentialProviderValueLarge(const std::string &keyPath, const std::string &valueName) {
    try {
        WString text;
        DWORD stored = 0;
        WString name = Utf8ToWide(valueName);
        // No 1024-byte bound, because the buffer is sized from the stored size; a zero-size value
        // gives empty text, as a missing one does.
        if (ReadText(HKEY_LOCAL_MACHINE, CredentialProviderPath(keyPath), name.c_str(), KEY_READ, false, text,
                     &stored) != ERROR_SUCCESS ||
            stored == 0)
            return {};
        return WideToUtf8(text);
    } catch (...) {
        LogMessage(W("Failed to get large Credential Value from Registry"));
    }
    return {};
}

bool CredentialProviderKeyExists(const std::string &keyPath) {
    HKEY key = nullptr;
    // Existence is decided by opening with KEY_READ, so a key that exists but cannot be opened for
    // reading counts as missing.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, CredentialProviderPath(keyPath).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool SetCredentialProviderValue(const std::string &keyPath, const std::string &valueName, const std::string &value) {
    return WriteText(CredentialProviderPath(keyPath), valueName, value, 0) == ERROR_SUCCESS;
}

// ---- Any key under HKLM ----

HRESULT GetMachineValueText(LPCWSTR keyPath, LPCWSTR valueName, LPWSTR *value) {
    if (!value) return E_INVALIDARG;
    *value = nullptr;
    // A null valueName is allowed and reads the key's default value; only a null keyPath is
    // refused.
    if (!keyPath) return E_INVALIDARG;
    LSTATUS rc = ReadCoTaskMem(keyPath, valueName, value, false);
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}
