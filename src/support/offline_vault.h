// Offline vault: the system's secrets as DPAPI-protected REG_SZ values under
// HKLM\SOFTWARE\Kelvaro\Sentrel\Protected\<scope> (64-bit view), scope "Machine" or a user's SID, plus the
// plain bookkeeping values beside them, the per-user OfflineAvailable flag and the move of the installer's
// plain application secret into the vault.
//
// Stored form: "dpapi1:" + Base64 of the CryptProtectData blob of the secret's bytes, under the description
// "Kelvaro Identity Offline Vault" and the entropy "Pexawin.Calderas.NightlyStore|<value name>|<scope>",
// flags 0 (bound to the calling account). A value opens only under the name, scope and account it was
// written for; anything else reads as missing. Nothing here throws or logs, apart from MigrateAppSecret and
// the refusal of a scope that is neither "Machine" nor a SID.
#pragma once

#include <windows.h>

#include <string>

#include "wide_string.h"

inline constexpr char kVaultFormatPrefix[] = "dpapi1:";
inline constexpr char kVaultEntropyPrefix[] = "Pexawin.Calderas.NightlyStore|";
inline constexpr WCHAR kVaultDescription[] = W("Kelvaro Identity Offline Vault");
inline constexpr WCHAR kVaultSddl[] = W("D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)");
inline constexpr DWORD kVaultReadBufferBytes = 8192;

// ---- Protected values ----

// Protects and writes the value; true only when protection, key creation and the write succeeded. A
// successful write of "OfflineSecret" also sets OfflineAvailable (text not empty).
bool SetVaultValue(const std::string &scope, const std::string &valueName, const std::string &plainText);
// Clears plainText first; false when the value is missing, empty, not in the stored form, or does not open.
bool GetVaultValue(const std::string &scope, const std::string &valueName, std::string &plainText);
// Deletes the value (failures ignored); for "OfflineSecret" OfflineAvailable becomes "0" in any case.
void DeleteVaultValue(const std::string &scope, const std::string &valueName);

bool SetMachineVaultValue(const std::string &valueName, const std::string &plainText);
bool GetMachineVaultValue(const std::string &valueName, std::string &plainText);

bool ProtectVaultValue(const std::string &scope, const std::string &valueName, const std::string &plainText,
                       std::string &storedText);
bool UnprotectVaultValue(const std::string &scope, const std::string &valueName, const std::string &storedText,
                         std::string &plainText);
std::string BuildVaultEntropy(const std::string &scope, const std::string &valueName);

// ---- Plain values in the vault keys (OfflineLimit, TotpUsedStep) ----

bool WriteVaultRawValue(const std::string &scope, const std::string &valueName, const std::string &text);
bool ReadVaultRawValue(const std::string &scope, const std::string &valueName, std::string &text);

// ---- Key and value helpers (HKLM, 64-bit view) ----

// Creates or opens the Protected key and sets the vault DACL on it; true when the DACL was set.
bool EnsureVaultKey();
// "SOFTWARE\Kelvaro\Sentrel\Protected\<scope>" and "SOFTWARE\Kelvaro\Sentrel\Users\<SID>".
std::string GetVaultKeyPath(const std::string &scope);
std::string GetUserKeyPath(const std::string &sid);
// A scope names one key: "Machine", or a SID string that converts to a SID and back unchanged.
bool IsValidVaultScope(const std::string &scope);
// REG_SZ only, at most 8192 bytes with the terminator; the text ends at its first NUL.
bool ReadRegistryString(const std::string &subkey, const std::string &valueName, std::string &text);
bool WriteRegistryString(const std::string &subkey, const std::string &valueName, const std::string &text);
void DeleteRegistryValue(const std::string &subkey, const std::string &valueName);

// ---- Per-user flag and plain copies of older versions ----

void SetOfflineAvailable(const std::string &sid, bool available);
// OfflineAvailable == "1"; without that value, whether an older plain OfflineSecret is present in Users\<SID>.
bool IsOfflineAvailable(const std::string &sid);
// Deletes a plain value under Users\<SID>; failures ignored.
void DeleteUserValue(const std::string &sid, const std::string &valueName);
// SetVaultValue, then, only when it succeeded, DeleteUserValue of the same name: a failed vault write keeps
// the plain copy. The result is SetVaultValue's.
bool SetVaultValueReplacingPlainCopy(const std::string &sid, const std::string &valueName,
                                     const std::string &plainText);

// ---- Application secret ----

// The installer's plain Secret while it is there, else the vault's Machine AppSecret, else empty.
std::string GetAppSecret();
// Moves the installer's plain Secret into the vault and removes it once the vault holds the same text.
void MigrateAppSecret();
