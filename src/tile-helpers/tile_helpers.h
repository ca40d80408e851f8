// Helpers that the sign-in tiles share: the check interval, LogonUI's last provider, the host and network
// diagnostics lines, field labels and the PNG images shown in field 0.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include <string>

// The CheckInterval setting in milliseconds: 3000 when empty or not a number, at least 500.
int GetCheckInterval();
// LogonUI's LastLoggedOnProvider, upper-cased; "" when missing.
std::string GetLastLoggedOnProvider();
// One trace line about the process hosting the provider.
void ProviderHost(const char *tag, LPCWSTR clsidText, int usageScenario);
// One trace line about the computer's connectivity.
void NetworkState(const char *tag);
// Replaces the descriptor's label by a copy of text.
void SetFieldDescriptorLabel(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *descriptor, PCWSTR text);
// Decodes base64 PNG text into a bitmap the caller owns; null when it is not a readable image.
HBITMAP Base64PngToBitmap(const std::string &base64Text);
