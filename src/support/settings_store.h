// Settings store: the registry layer for the machine settings under HKLM\SOFTWARE\Kelvaro\Sentrel, its
// subkeys, and the tiles' Credential Providers keys. Every value is REG_SZ.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// ---- Machine settings ----

// The value under SOFTWARE\Kelvaro\Sentrel (or its subkey when given), trying the 64-bit, 32-bit and
// default views in that order; at most 1023 characters; empty text when missing. Never throws.
std::string GetSettingValue(const std::string &valueName, const std::string &subkey = "");

// The REG_SZ value under SOFTWARE\Kelvaro\<ProductKeyName>, as a new[] array the caller frees with delete[].
// HRESULT_FROM_WIN32 of a registry error (a missing value: ERROR_FILE_NOT_FOUND); E_FAIL for a reported size of
// zero; E_OUTOFMEMORY. *value is null on every failure.
HRESULT GetSettingValueW(LPCWSTR valueName, LPWSTR *value);

// Creates the settings key (and subkey) when needed and writes the value; failures are silent.
void SetSettingValue(const std::string &valueName, const std::string &value, const std::string &subkey = "");

// TLS verification is on unless TlsVerification is the REG_SZ text "0" exactly (other value types never
// switch it off).
bool IsTlsVerificationEnabled();

// Replaces the product subkey name ("Sentrel" by default) used by GetSettingValueW only.
void SetProductKeyName(const std::string &name);

// ---- Device id ----

// The machine DeviceId, created and stored on first need under "Global\KelvaroSentrelDeviceIdMutex".
// Empty when it can be neither read nor stored.
std::string GetMachineDeviceId();

// ---- Per-user values under Users\<SID> ----

// The subkey names of Users, each a new[] array the caller frees with delete[]. E_INVALIDARG for a null
// list; S_OK with an empty list when Users is missing; E_OUTOFMEMORY or E_FAIL (what was collected freed).
HRESULT EnumerateUserSids(std::vector<LPWSTR> *sids);

// The value as CoTaskMem text (caller frees with CoTaskMemFree); E_FAIL when missing or unreadable, and
// then *value is null. An empty value gives S_OK with an empty text. A SID that is empty or holds a
// backslash names no user key: reads fail and writes are skipped.
HRESULT GetUserValue(const std::string &sid, LPCWSTR valueName, LPWSTR *value);
void SetUserValue(const std::string &sid, const std::string &valueName, const std::string &value);
// Writes UserDeviceId.
void SetUserDeviceId(const std::string &sid, const std::string &deviceId);

// ---- Replay records under Protection\<id> and trace state under Tracing\<id> ----
// Reads log a missing or unreadable value ("... not found. RegPath='%s' Value='%s' Win32=%d") and give E_FAIL;
// an id that is empty or holds a backslash is refused with a log line (E_INVALIDARG for reads).

HRESULT GetProtectionValue(const std::string &subkey, LPCWSTR valueName, LPWSTR *value);
void SetProtectionValue(const std::string &subkey, const std::string &valueName, const std::string &value);
void DeleteProtectionKey(const std::string &subkey);

HRESULT GetTracingValue(const std::string &subkey, LPCWSTR valueName, LPWSTR *value);
void SetTracingValue(const std::string &subkey, const std::string &valueName, const std::string &value);

// ---- Tile keys under ...\Authentication\Credential Providers\<key path> ----

// At most 1023 characters; empty on any failure.
std::string GetCredentialProviderValue(const std::string &keyPath, const std::string &valueName);
// Any length (size asked first); empty on any failure.
std::string GetCredentialProviderValueLarge(const std::string &keyPath, const std::string &valueName);
bool CredentialProviderKeyExists(const std::string &keyPath);
// True when the key could be created or opened and the value was written.
bool SetCredentialProviderValue(const std::string &keyPath, const std::string &valueName, const std::string &value);

// ---- Any key under HKLM ----

// The value (null name: the key's default value) as CoTaskMem text for the caller to free with CoTaskMemFree,
// whatever its registry type: the stored bytes up to the first NUL, always terminated, so a value stored without
// its terminator or with an odd size reads safely. HRESULT_FROM_WIN32 of the registry error (a missing key or
// value: ERROR_FILE_NOT_FOUND), E_OUTOFMEMORY; *value is null on every failure.
HRESULT GetMachineValueText(LPCWSTR keyPath, LPCWSTR valueName, LPWSTR *value);
