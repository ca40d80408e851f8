// Steps of GetSerialization that the sign-in tiles take alike: the outputs set before any return, a status text,
// the offline code checked with the identity service, and a local account's stored or typed Windows password.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include "wide_string.h"

// Sets every given output to "no credential, no text, no icon" and an empty serialization, so that LogonUI never
// reads what it did not get. E_INVALIDARG when the response or the serialization is missing, else S_OK.
HRESULT ResetSerializationOutputs(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs, LPWSTR *ppszOptionalStatusText,
                                  CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon);

// A status text with its icon for LogonUI; S_FALSE, the result of a serialization that shows a message.
HRESULT SerializationStatus(PCWSTR text, CREDENTIAL_PROVIDER_STATUS_ICON icon, LPWSTR *ppszOptionalStatusText,
                            CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon);

// How a tile names itself in its offline audit records: the provider ("QR", "Push") and the sign-in in the
// descriptions ("QR Code Passwordless Login", "Push Notification").
struct OfflineAuditNames {
    const char *provider;
    const char *signin;
};

// Checks the code typed for the user with the identity service's offline-code broker and writes the audit record
// of the outcome (locked when the refusal says "limit exceeded"). True when accepted; on a refusal *message is the
// broker's text, empty when it gave none.
bool CheckOfflineCode(const OfflineAuditNames &names, const WString &user, const WString &code, WString *message);

// The account of a (possibly qualified) local user name: the user part, or the whole text.
WString LocalAccountOf(const WString &user);

// The local account's stored Windows password, pre-validated on this computer: Valid (password holds it; the
// caller wipes it), Invalid (wrong: it was deleted) or None.
enum class StoredLocalPassword { None, Valid, Invalid };
StoredLocalPassword CheckStoredLocalPassword(const WString &computer, const WString &account, WString &password);

// The interactive logon of the local account (PackInteractiveLogon) and, when it was packed, the account's default
// offline limit.
HRESULT PackLocalAccountLogon(const WString &computer, const WString &account, const WString &password,
                              CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, REFCLSID provider,
                              CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                              CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs);
