// The credential's serialization: the offline-code road, the local-account road with its password prompt,
// and the hand-over of domain users to the certificate road; then the report of the logon's result.
#include <windows.h>
#include <ntsecapi.h>
#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include "CertificateLogon.h"
#include "Credential.h"
#include "Provider.h"
#include "account_lookup.h"
#include "audit_queue.h"
#include "codecs.h"
#include "device_registration.h"
#include "language_cache.h"
#include "local_credentials.h"
#include "logon_packing.h"
#include "offline_client.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

std::string OfflineAuditData() {
    WString computer;
    GetNetbiosComputerName(computer);
    nlohmann::ordered_json data = {{"provider", "QR"}, {"mode", "offline"}, {"machine", WideToUtf8(computer)}};
    return data.dump();
}

HRESULT SetStatus(PCWSTR text, LPWSTR *ppszOptionalStatusText, CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    if (ppszOptionalStatusText) SHStrDupW(text, ppszOptionalStatusText);
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_ERROR;
    return S_FALSE;
}

}  // namespace

IFACEMETHODIMP CWinCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                                CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs,
                                                LPWSTR *ppszOptionalStatusText,
                                                CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    // Every output that is given is set before any return, so LogonUI never reads what it did not get.
    if (pcpgsr) *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    if (pcpcs) ZeroMemory(pcpcs, sizeof(*pcpcs));
    if (ppszOptionalStatusText) *ppszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_NONE;
    if (pcpgsr == nullptr || pcpcs == nullptr) return E_INVALIDARG;

    if (!_fInputReady) return S_OK;

    // A submitted local-account password is handled before the offline road, so a Windows password is
    // never sent to the broker as a code.
    bool passwordSubmitted = _fLocalUser && _fLocalPasswordPrompt;
    if (_fOffline && !passwordSubmitted) {
        WString user = FieldText(QFI_USERNAME);
        LogMessage(W("Validating code for %s"), user.c_str());
        if (user.empty()) {
            ShowOfflineLayout();
            return E_UNEXPECTED;
        }
        WString code = FieldText(QFI_PASSWORD);
        LPCWSTR message = nullptr;
        bool accepted = ValidateOfflineCode(user.c_str(), code.c_str(), &message);
        SecureWipeText(code);
        std::string userUtf8 = WideToUtf8(user);
        if (!accepted) {
            std::string messageUtf8 = message ? WideToUtf8(message) : std::string();
            WString shown = message && *message ? WString(message) : GetLocalizedText("Sentrel.Qr.Error.InvalidRecovery");
            if (messageUtf8.find("limit exceeded") != std::string::npos)
                AppendAuditRecord("CP_OFFLINE_AUTH_LOCKED", userUtf8,
                                  "Offline authentication locked for user: " + userUtf8 + ". " + messageUtf8, OfflineAuditData());
            else
                AppendAuditRecord("USER_LOGIN_ERROR_WITH_MFA", userUtf8,
                                  "User MFA failed with QR Code Passwordless Login. (Offline) User: " + userUtf8 + ". " +
                                      messageUtf8,
                                  OfflineAuditData());
            return SetStatus(shown.c_str(), ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        }
        _fStatusPending = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(_fieldLock);
            ReplaceFieldTextLocked(QFI_LARGE_TEXT, user.c_str());
        }
        AppendAuditRecord("USER_LOGIN_SUCCESS_WITH_MFA", userUtf8,
                          "User MFA is verified with QR Code Passwordless Login. (Offline) User: " + userUtf8, OfflineAuditData());
    }

    if (_fStatusPending) {
        std::string message;
        {
            std::lock_guard<std::recursive_mutex> lock(_fieldLock);
            message = _statusMessage;
        }
        _fStatusPending = 0;
        _fInputReady = 0;
        return SetStatus(Utf8ToWide(message).c_str(), ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    }

    WString user = FieldText(QFI_LARGE_TEXT);
    if (user.empty()) return S_FALSE;

    if (passwordSubmitted) return SubmitLocalPassword(user, pcpgsr, pcpcs);

    _fInputReady = 0;
    bool local = IsLocalUserAccount(user.c_str(), GetDnsDomainName().c_str());
    _fLocalUser = local ? 1 : 0;
    LogMessage(W("GetSerialization: IsLocalUser = %s for %s"), local ? W("TRUE") : W("FALSE"), user.c_str());
    if (local) return LocalAccountFirstPass(user, pcpgsr, pcpcs);
    return CertificateLogon(this, user, pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
}

HRESULT CWinCredential::LocalAccountFirstPass(const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                              CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    LogMessage(W("GetSerialization: Local user path for %s"), user.c_str());
    _fLocalUserPath = 1;
    WString account = user;
    LPWSTR domainPart = nullptr, userPart = nullptr;
    if (SUCCEEDED(SplitQualifiedUserName(user.c_str(), &domainPart, &userPart)) && userPart && *userPart) account = userPart;
    CoTaskMemFree(domainPart);
    CoTaskMemFree(userPart);
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _localUserName = account;
    }
    WString computer;
    HRESULT hr = GetNetbiosComputerName(computer);
    if (FAILED(hr)) {
        LogMessage(W("Returning HR Result is %s"), W("FAIL"));
        return hr;
    }
    WString stored;
    if (!GetLocalUserCredential(account.c_str(), stored)) {
        LogMessage(W("GetSerialization: No stored credential. Prompting for password."));
        SetLargeTextDirect(account);
        return ShowLocalPasswordPrompt(
            GetProviderText("Sentrel.LocalUser.Help.EnterPassword", W("Please enter your Windows password to complete login.")), pcpgsr);
    }
    LogMessage(W("GetSerialization: Stored credential found. Pre-validating..."));
    bool valid = PreValidateLocalCredential(computer.c_str(), account.c_str(), stored.c_str());
    // Only a wrong password makes the stored one useless; restrictions, expiry and lock-out are the
    // account's and come back from the logon itself.
    if (!valid && !ShouldDeleteStoredLocalCredential(GetLastError())) valid = true;
    if (!valid) {
        LogMessage(W("GetSerialization: Stored credential is invalid. Prompting for password."));
        SecureWipeText(stored);
        DeleteLocalUserCredential(account.c_str());
        SetLargeTextDirect(account);
        return ShowLocalPasswordPrompt(
            GetProviderText("Sentrel.LocalUser.Error.SavedPasswordInvalid",
                            W("Your saved password is no longer valid. Please enter your current Windows password.")),
            pcpgsr);
    }
    LogMessage(W("GetSerialization: Stored credential is valid. Auto-logging in."));
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        ReplaceFieldTextLocked(QFI_LARGE_TEXT, account.c_str());
        ReplaceFieldTextLocked(QFI_PASSWORD, stored.c_str());
    }
    SecureWipeText(stored);
    hr = BuildLocalLogon(computer, account, pcpgsr, pcpcs);
    if (SUCCEEDED(hr)) ApplyDefaultOfflineLimit(WideToUtf8(GetUserSid(account, computer)));
    LogMessage(W("Returning HR Result is %s"), SUCCEEDED(hr) ? W("OK") : W("FAIL"));
    return hr;
}

HRESULT CWinCredential::SubmitLocalPassword(const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                            CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    LogMessage(W("GetSerialization: Local user password submitted for %s"), user.c_str());
    _fInputReady = 0;
    _fLocalPasswordPrompt = 0;
    WString computer;
    HRESULT hr = GetNetbiosComputerName(computer);
    if (FAILED(hr)) return hr;
    WString password = FieldText(QFI_PASSWORD);
    SaveLocalUserCredential(user.c_str(), password.c_str());
    SecureWipeText(password);
    hr = BuildLocalLogon(computer, user, pcpgsr, pcpcs);
    // The account is this computer's: under the DNS domain a domain account of the same name would answer.
    if (SUCCEEDED(hr)) ApplyDefaultOfflineLimit(WideToUtf8(GetUserSid(user, computer)));
    return hr;
}

HRESULT CWinCredential::ShowLocalPasswordPrompt(const WString &helpText, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr) {
    ShowPasswordPromptLayout(helpText);
    _fInputReady = 1;
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    return S_OK;
}

HRESULT CWinCredential::BuildLocalLogon(const WString &domain, const WString &user,
                                        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    WString password = FieldText(QFI_PASSWORD);
    HRESULT hr = PackInteractiveLogon(domain, user, password, _usageScenario, CLSID_QrProvider, pcpgsr, pcpcs);
    SecureWipeText(password);
    return hr;
}

void CWinCredential::SetLargeTextDirect(const WString &text) {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    ReplaceFieldTextLocked(QFI_LARGE_TEXT, text.c_str());
}
