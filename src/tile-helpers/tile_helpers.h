// Helpers that the sign-in tiles share: the check interval, LogonUI's last provider, the host and network
// diagnostics lines, field labels and the PNG images shown in field 0.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include <string>

#include "wide_string.h"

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
// Field 0's image: the branding thumbnail (base64 PNG) in the value of the tile's key under Credential Providers,
// decoded once per text and handed out as a copy the caller owns; the module's bitmap resource 101 when the
// value is empty or does not decode. decode turns the text into a bitmap (GDI+ unless the tile names its own).
typedef HBITMAP (*Base64ImageDecoder)(const std::string &base64Text);
HBITMAP LoadBrandingTileBitmap(const std::string &providerKey, const char *valueName,
                               Base64ImageDecoder decode = Base64PngToBitmap);

// The NetBIOS computer name, the logon's domain for a local account.
HRESULT GetNetbiosComputerName(WString &name);

// Packs the interactive logon of domain\user with password (protected as the scenario needs) into pcpcs for
// the Negotiate package and the provider's class id, and answers CPGSR_RETURN_CREDENTIAL_FINISHED. On a
// failure nothing is left in pcpcs.
HRESULT PackInteractiveLogon(const WString &domain, const WString &user, const WString &password,
                             CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, REFCLSID provider,
                             CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs);
