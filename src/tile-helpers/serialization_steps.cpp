// The serialization steps the tiles share.
#include "serialization_steps.h"

#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include "account_lookup.h"
#include "audit_queue.h"
#include "codecs.h"
#include "device_registration.h"
#include "local_credentials.h"
#include "logon_packing.h"
#include "offline_client.h"
#include "tile_helpers.h"
#include "trace_log.h"

// Every output that is given is reset even when the result is E_INVALIDARG, so a caller may return
// right after this fails.
HRESULT ResetSerializationOutputs(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs, LPWSTR *ppszOptionalStatusText,
                                  CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    if (pcpgsr) *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    if (pcpcs) ZeroMemory(pcpcs, sizeof(*pcpcs));
    if (ppszOptionalStatusText) *ppszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_NONE;
    return pcpgsr && pcpcs ? S_OK : E_INVALIDARG;
}

// S_FALSE whatever becomes of the text copy; the icon is set only when its pointer is given.
HRESULT SerializationStatus(PCWSTR text, CREDENTIAL_PROVIDER_STATUS_ICON icon, LPWSTR *ppszOptionalStatusText,
                            CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    if (ppszOptionalStatusText) SHStrDupW(text, ppszOptionalStatusText);
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = icon;
    return S_FALSE;
}

// The broker's answer text chooses between the locked and the failed record. The audit data is
// compact JSON in provider, mode, machine order; machine stays empty when the computer name cannot
// be read.
bool CheckOfflineCode(const OfflineAuditNames &names, const WString &user, const WString &code, WString *message) {
    LPCWSTR answer = nullptr;
    bool accepted = ValidateOfflineCode(user.c_str(), code.c_str(), &answer);
    if (message) *message = answer ? WString(answer) : WString();
    WString computer;
    GetNetbiosComputerName(computer);
    const std::string data =
        nlohmann::ordered_json{{"provider", names.provider}, {"mode", "offline"}, {"machine", WideToUtf8(computer)}}.dump();
    const std::string userUtf8 = WideToUtf8(user);
    if (accepted) {
        AppendAuditRecord("USER_LOGIN_SUCCESS_WITH_MFA", userUtf8,
                          std::string("User MFA is verified with ") + names.signin + ". (Offline) User: " + userUtf8, data);
        return true;
    }
    const std::string text = answer ? WideToUtf8(answer) : std::string();
    // Case-sensitive substring search: a refusal containing "limit exceeded" writes
    // CP_OFFLINE_AUTH_LOCKED instead of USER_LOGIN_ERROR_WITH_MFA, and false is returned either
    // way.
    if (text.find("limit exceeded") != std::string::npos)
        AppendAuditRecord("CP_OFFLINE_AUTH_LOCKED", userUtf8, "Offline authentication locked for user: " + userUtf8 + ". " + text,
                          data);
    else
        AppendAuditRecord("USER_LOGIN_ERROR_WITH_MFA", userUtf8,
                          std::string("User MFA failed with ") + names.signin + ". (Offline) User: " + userUtf8 + ". " + text,
                          data);
    return false;
}

// Example: "PC1\alice" becomes "alice" when the split yields a non-empty user part; a failed split
// or an empty user part keeps the text as given. Both parts are freed whether or not the split
// succeeded.
WString LocalAccountOf(const WString &user) {
    WString account = user;
    LPWSTR domainPart = nullptr, userPart = nullptr;
    if (SUCCEEDED(SplitQualifiedUserName(user.c_str(), &domainPart, &userPart)) && userPart && *userPart) account = userPart;
    CoTaskMemFree(domainPart);
    CoTaskMemFree(userPart);
    return account;
}

StoredLocalPassword CheckStoredLocalPassword(const WString &computer, const WString &account, WString &password) {
    // None means nothing is stored for the account, so the user is asked to type the password.
    if (!GetLocalUserCredential(account.c_str(), password)) {
        LogMessage(W("GetSerialization: No stored credential. Prompting for password."));
        return StoredLocalPassword::None;
    }
    LogMessage(W("GetSerialization: Stored credential found. Pre-validating..."));
    // GetLastError is read right after this call, with nothing in between, because it is what
    // tells a wrong password from the account's other refusals.
    bool valid = PreValidateLocalCredential(computer.c_str(), account.c_str(), password.c_str());
    // Only a wrong password makes the stored one useless; a refused logon type, restrictions, expiry and lock-out are
    // the account's and come back from the logon itself.
    if (!valid && !ShouldDeleteStoredLocalCredential(GetLastError())) valid = true;
    if (valid) {
        LogMessage(W("GetSerialization: Stored credential is valid. Auto-logging in."));
        return StoredLocalPassword::Valid;
    }
    LogMessage(W("GetSerialization: Stored credential is invalid. Prompting for password."));
    // The wrong password is wiped from the caller's buffer before the stored copy is deleted, so
    // an Invalid result never leaves it in password.
    SecureWipeText(password);
    DeleteLocalUserCredential(account.c_str());
    return StoredLocalPassword::Invalid;
}

HRESULT PackLocalAccountLogon(const WString &computer, const WString &account, const WString &password,
                              CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, REFCLSID provider,
                              CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                              CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    // ApplyDefaultOfflineLimit runs only after a successful pack; a failed pack returns its
    // HRESULT with no limit applied.
    HRESULT hr = PackInteractiveLogon(computer, account, password, cpus, provider, pcpgsr, pcpcs);
    // The account is this computer's: under the DNS domain a domain account of the same name would answer.
    if (SUCCEEDED(hr)) ApplyDefaultOfflineLimit(WideToUtf8(GetUserSid(account, computer)));
    return hr;
}
