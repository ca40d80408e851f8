// What the MFA tile asks of the identity server (the second-factor page, its confirmation, the device
// registration), the sessions window of the product's managed component, and the tile key's own values.
#pragma once

#include <windows.h>

#include <string>

#include "wide_string.h"

inline constexpr WCHAR kMfaProviderClsidText[] = W("{5E17A0C4-9D2B-4F63-8A51-0000000003EA}");
inline constexpr char kMfaProviderClsidNarrow[] = "{5E17A0C4-9D2B-4F63-8A51-0000000003EA}";
// {5E17A0C4-9D2B-4F63-8A51-0000000003EA}
inline constexpr CLSID CLSID_MfaProvider = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xEA}};
// The product's managed component that shows the user's server sessions.
// {5E17A0C4-9D2B-4F63-8A51-0000000003F7}
inline constexpr CLSID CLSID_TarnWickCPManaged = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF7}};
// {5E17A0C4-9D2B-4F63-8A51-0000000003F5}
inline constexpr IID IID_ITarnWickCPManaged = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF5}};

// Answers above this many bytes are refused (validation and registration only).
inline constexpr size_t kMfaMaxResponseBytes = 5242880;
inline constexpr int kMfaRequestTimeoutMs = 10000;

// ---- The tile key's values (all REG_SZ) ----

// From the tile key. E_FAIL when missing or unreadable (*value null); S_OK with *value null for an empty
// value; otherwise a CoTaskMem text the caller frees.
HRESULT GetMfaProviderValue(LPCWSTR valueName, LPWSTR *value);
// The same from the user's SID subkey. An empty SID names no user: E_FAIL.
HRESULT GetMfaUserValue(const std::string &sid, LPCWSTR valueName, LPWSTR *value);
// Writes the value into the SID subkey (created when needed); nothing for an empty SID. Failures are silent.
void SetMfaUserValue(const std::string &sid, const std::string &valueName, const std::string &value);
// The value is exactly "true".
bool IsMfaProviderSwitchOn(LPCWSTR valueName);
bool IsMfaUserSwitchOn(const std::string &sid, LPCWSTR valueName);

// ---- Server calls ----

// Starts the second factor for the user (domain null: "internal"). S_OK with both addresses (StrDupW,
// LocalFree) or, for a user the server does not know, with neither. message/internalMessage: the server's
// texts (UTF-8), cleared on entry. Exceptions from malformed answers reach the caller.
HRESULT GetMfaRedirectUrl(PCWSTR domain, PCWSTR user, WString sid, PWSTR *redirectUrl, PWSTR *authRequestId,
                          std::string &message, std::string &internalMessage);
// Asks whether the request was approved; S_OK with the server's user and session ids (StrDupW, LocalFree).
HRESULT ValidateAuthRequest(PCWSTR *authRequestId, PWSTR *userId, PWSTR *sessionId, std::string &message,
                            std::string &internalMessage);
// Opens the managed component's sessions window for the server user id; a failing call throws.
void ShowSessionsWindow(std::string userId);

// Registers this computer for the user after an approved second factor and stores the answer. S_OK when the
// server accepted it; E_INVALIDARG without BaseURL or a user id, session id or user name; E_FAIL otherwise.
HRESULT RegisterDevice(PCWSTR *userId, PCWSTR *sessionId, const WString &sid, PCWSTR *userName, PCWSTR *domainName);

// The tile's server address: the one normaliser's base URL (which ends in "/api") and the path after it.
std::string MfaApiUrl(const std::string &path);
