// Offline vault. This file owns the stored format: every reader and writer of the protected values goes
// through it.
#include "offline_vault.h"

#include <dpapi.h>
#include <sddl.h>

#include <vector>

#include "account_lookup.h"
#include "bytes.h"
#include "identity_constants.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Every key access below ORs this into its access mask, so 32-bit and 64-bit callers read and
// write the same 64-bit registry view.
constexpr REGSAM kView = KEY_WOW64_64KEY;
// Plain flag under Users\<SID>, written as "1" or "0" by SetOfflineAvailable and read first by
// IsOfflineAvailable.
constexpr char kValueOfflineAvailableName[] = "OfflineAvailable";

std::string ProtectedKeyPath() { return std::string(kSettingsKey) + "\\" + kSubkeyProtected; }

// The blob points into the string's own buffer without copying, so the string must outlive each
// API call that uses the blob and must not change meanwhile.
DATA_BLOB BlobOf(const std::string &bytes) {
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(bytes.data()));
    return blob;
}

// A scope becomes a key name below Protected (and a SID one below Users).
bool CheckScope(const std::string &scope) {
    // Every public entry point runs this before building a key path, so a scope can only be
    // "Machine" or a SID that round-trips.
    if (IsValidVaultScope(scope)) return true;
    LogMessage(W("OfflineVault: refused the scope name '%S'."), scope.c_str());
    return false;
}

}  // namespace

// ---- Key and value helpers ----

std::string GetVaultKeyPath(const std::string &scope) { return ProtectedKeyPath() + "\\" + scope; }

std::string GetUserKeyPath(const std::string &sid) { return std::string(kSettingsKey) + "\\" + kSubkeyUsers + "\\" + sid; }

bool IsValidVaultScope(const std::string &scope) {
    return scope == kVaultScopeMachine || IsValidSidString(Utf8ToWide(scope));
}

// Opens with WRITE_DAC so the DACL is replaced on every call. The key stays created even when the
// DACL step fails, and the result reports only the DACL. The SDDL is protected (D:P) and its
// entries are container-inherit, so scope keys created later below Protected receive them.
bool EnsureVaultKey() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, ProtectedKeyPath().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        WRITE_DAC | KEY_SET_VALUE | kView, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool set = false;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kVaultSddl, SDDL_REVISION_1, &sd, nullptr)) {
        set = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS;
        LocalFree(sd);
    }
    RegCloseKey(key);
    return set;
}

bool ReadRegistryString(const std::string &subkey, const std::string &valueName, std::string &text) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ | kView, &key) != ERROR_SUCCESS) return false;
    // One byte more than the read takes, so the text always ends.
    std::vector<char> buffer(kVaultReadBufferBytes + 1, 0);
    DWORD type = REG_NONE;
    // The query may fill only kVaultReadBufferBytes, so the extra last byte stays zero; a larger
    // value makes the query fail and the read return false.
    DWORD size = kVaultReadBufferBytes;
    LSTATUS rc = RegQueryValueExA(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size);
    RegCloseKey(key);
    bool ok = false;
    // Only REG_SZ is taken. A value stored as "abc" plus its terminator gives size 4, and the scan
    // to the first NUL yields "abc".
    if (rc == ERROR_SUCCESS && type == REG_SZ && size <= kVaultReadBufferBytes) {
        size_t length = 0;
        while (length < size && buffer[length]) ++length;
        // A text that fills the whole buffer has no room for its terminator.
        if (length < kVaultReadBufferBytes) {
            text.assign(buffer.data(), length);
            ok = true;
        }
    }
    // The buffer may have held a secret, so it is wiped on every path before it is freed.
    SecureWipe(buffer.data(), buffer.size());
    return ok;
}

bool WriteRegistryString(const std::string &subkey, const std::string &valueName, const std::string &text) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | kView,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // The size counts the terminator, so "1" is stored as 2 bytes; a missing subkey and its
    // parents are created without security attributes of their own.
    LSTATUS rc = RegSetValueExA(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                                static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

void DeleteRegistryValue(const std::string &subkey, const std::string &valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_SET_VALUE | kView, &key) != ERROR_SUCCESS) return;
    RegDeleteValueA(key, valueName.c_str());
    RegCloseKey(key);
}

// ---- Protection ----

std::string BuildVaultEntropy(const std::string &scope, const std::string &valueName) {
    // The entropy ties a blob to its value name and scope: the prefix + "OfflineSecret" + "|" +
    // "Machine" for that pair. A blob copied to another name or scope therefore fails
    // CryptUnprotectData.
    return std::string(kVaultEntropyPrefix) + valueName + "|" + scope;
}

bool ProtectVaultValue(const std::string &scope, const std::string &valueName, const std::string &plainText,
                       std::string &storedText) {
    std::string entropy = BuildVaultEntropy(scope, valueName);
    DATA_BLOB in = BlobOf(plainText);
    DATA_BLOB entropyBlob = BlobOf(entropy);
    DATA_BLOB out{};
    // Flags 0 and no prompt struct. The DPAPI output is copied into a string, freed with
    // LocalFree, and stored as the format prefix followed by Base64.
    if (!CryptProtectData(&in, kVaultDescription, &entropyBlob, nullptr, nullptr, 0, &out)) return false;
    std::string blob(reinterpret_cast<const char *>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    storedText = kVaultFormatPrefix + EncodeBase64(blob);
    return true;
}

bool UnprotectVaultValue(const std::string &scope, const std::string &valueName, const std::string &storedText,
                         std::string &plainText) {
    const size_t prefixLength = sizeof(kVaultFormatPrefix) - 1;
    if (storedText.size() < prefixLength || storedText.compare(0, prefixLength, kVaultFormatPrefix) != 0) return false;
    std::string blob = DecodeBase64(std::string_view(storedText).substr(prefixLength));
    // An empty decoded blob, whether the payload was empty or not decodable, is refused before
    // DPAPI is called.
    if (blob.empty()) return false;
    std::string entropy = BuildVaultEntropy(scope, valueName);
    DATA_BLOB in = BlobOf(blob);
    DATA_BLOB entropyBlob = BlobOf(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &entropyBlob, nullptr, nullptr, 0, &out)) return false;
    plainText.assign(reinterpret_cast<const char *>(out.pbData), out.cbData);
    // The plaintext in the DPAPI buffer is wiped before LocalFree, leaving only plainText holding
    // it.
    SecureWipe(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return true;
}

// ---- Protected values ----

bool SetVaultValue(const std::string &scope, const std::string &valueName, const std::string &plainText) {
    if (!CheckScope(scope)) return false;
    EnsureVaultKey();  // re-applies the DACL; a failure does not stop the write
    std::string stored;
    if (!ProtectVaultValue(scope, valueName, plainText, stored)) return false;
    if (!WriteRegistryString(GetVaultKeyPath(scope), valueName, stored)) return false;
    // The flag follows only a successful write: an empty secret sets "0", any other sets "1". A
    // failed flag write does not change the result.
    if (valueName == kVaultOfflineSecret) SetOfflineAvailable(scope, !plainText.empty());
    return true;
}

bool GetVaultValue(const std::string &scope, const std::string &valueName, std::string &plainText) {
    // Wiping and emptying first means every false return leaves plainText empty.
    SecureWipe(plainText);
    plainText.clear();
    if (!CheckScope(scope)) return false;
    std::string stored;
    // A missing, unreadable or empty stored value reads as missing without calling DPAPI.
    if (!ReadRegistryString(GetVaultKeyPath(scope), valueName, stored) || stored.empty()) return false;
    return UnprotectVaultValue(scope, valueName, stored, plainText);
}

void DeleteVaultValue(const std::string &scope, const std::string &valueName) {
    if (!CheckScope(scope)) return;
    DeleteRegistryValue(GetVaultKeyPath(scope), valueName);
    if (valueName == kVaultOfflineSecret) SetOfflineAvailable(scope, false);
}

bool SetMachineVaultValue(const std::string &valueName, const std::string &plainText) {
    return SetVaultValue(kVaultScopeMachine, valueName, plainText);
}

bool GetMachineVaultValue(const std::string &valueName, std::string &plainText) {
    return GetVaultValue(kVaultScopeMachine, valueName, plainText);
}

// ---- Plain values ----

bool WriteVaultRawValue(const std::string &scope, const std::string &valueName, const std::string &text) {
    if (!CheckScope(scope)) return false;
    EnsureVaultKey();
    return WriteRegistryString(GetVaultKeyPath(scope), valueName, text);
}

bool ReadVaultRawValue(const std::string &scope, const std::string &valueName, std::string &text) {
    if (!CheckScope(scope)) return false;
    return ReadRegistryString(GetVaultKeyPath(scope), valueName, text);
}

// ---- Per-user flag and plain copies ----

void SetOfflineAvailable(const std::string &sid, bool available) {
    if (!CheckScope(sid)) return;
    WriteRegistryString(GetUserKeyPath(sid), kValueOfflineAvailableName, available ? "1" : "0");
}

bool IsOfflineAvailable(const std::string &sid) {
    if (!CheckScope(sid)) return false;
    std::string flag;
    // A readable flag decides alone, with "1" meaning available. Only when it cannot be read does
    // a non-empty plain OfflineSecret under Users\<SID> count.
    if (ReadRegistryString(GetUserKeyPath(sid), kValueOfflineAvailableName, flag)) return flag == "1";
    std::string legacy;
    bool present = ReadRegistryString(GetUserKeyPath(sid), kVaultOfflineSecret, legacy) && !legacy.empty();
    SecureWipe(legacy);
    return present;
}

void DeleteUserValue(const std::string &sid, const std::string &valueName) {
    if (!CheckScope(sid)) return;
    DeleteRegistryValue(GetUserKeyPath(sid), valueName);
}

bool SetVaultValueReplacingPlainCopy(const std::string &sid, const std::string &valueName,
                                     const std::string &plainText) {
    if (!SetVaultValue(sid, valueName, plainText)) return false;  // the plain copy may be all there is
    DeleteUserValue(sid, valueName);
    return true;
}

// ---- Application secret ----

std::string GetAppSecret() {
    std::string secret;
    // While the installer's plain Secret is present and non-empty it wins over the vault copy;
    // until MigrateAppSecret removes it, both may exist.
    if (ReadRegistryString(kSettingsKey, kValueSecret, secret) && !secret.empty()) return secret;
    SecureWipe(secret);
    if (GetMachineVaultValue(kVaultAppSecret, secret)) return secret;
    return {};
}

void MigrateAppSecret() {
    std::string vaulted;
    std::string plain;
    std::string readBack;
    // A vault copy counts only when it opens and is non-empty; one that fails to open is rewritten
    // from the plain text.
    bool hadVaultValue = GetMachineVaultValue(kVaultAppSecret, vaulted) && !vaulted.empty();

    if (ReadRegistryString(kSettingsKey, kValueSecret, plain) && !plain.empty()) {
        // There are three cases. A vault equal to the plain text skips the write. A different
        // vault value is overwritten and logged as stale. No vault value means a write logged as
        // migrated. Without a plain Secret nothing is done.
        bool stored = hadVaultValue && vaulted == plain;
        if (!stored) {
            stored = SetMachineVaultValue(kVaultAppSecret, plain);
            if (stored) {
                LogMessage(hadVaultValue
                               ? W("OfflineVault: replaced the stale app Secret in the protected store with the installer's value.")
                               : W("OfflineVault: migrated the app Secret to the protected store."));
            }
        }
        // The plain copy goes only once the vault is known to hold the same text.
        if (stored && GetMachineVaultValue(kVaultAppSecret, readBack) && readBack == plain) {
            HKEY key = nullptr;
            // The Secret value is deleted from the settings key itself, not from a scope key; a
            // failed open leaves the plain copy for a later call.
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_SET_VALUE | kView, &key) == ERROR_SUCCESS) {
                RegDeleteValueA(key, kValueSecret);
                RegCloseKey(key);
                LogMessage(W("OfflineVault: removed the plaintext app Secret (now only in the protected vault)."));
            }
        }
    }
    SecureWipe(vaulted);
    SecureWipe(plain);
    SecureWipe(readBack);
}
