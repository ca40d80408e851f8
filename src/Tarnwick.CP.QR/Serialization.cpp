// The credential's serialization: the offline-code road, the local-account road with its password prompt,
// and the hand-over of domain users to the certificate road; then the report of the logon's result.
#include <windows.h>
#include <ntsecapi.h>
#include <shlwapi.h>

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
#include "serialization_steps.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Every status shown from this file carries the error icon. The result is whatever
// SerializationStatus returns, so a return through SetStatus delivers the message without a
// credential.
HRESULT SetStatus(PCWSTR text, LPWSTR *ppszOptionalStatusText, CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    return SerializationStatus(text, CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
}

}  // namespace

IFACEMETHODIMP CWinCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                                CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs,
                                                LPWSTR *ppszOptionalStatusText,
                                                CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    // The output parameters are prepared before anything else. If that step fails, its HRESULT is
    // returned and no logon road is tried.
    HRESULT ready = ResetSerializationOutputs(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    if (FAILED(ready)) return ready;

    // Until input is marked ready, the call succeeds with the outputs as prepared and nothing
    // serialized. ShowLocalPasswordPrompt sets the flag again so the call after the prompt gets
    // past this check.
    if (!_fInputReady) return S_OK;

    // A submitted local-account password is handled before the offline road, so a Windows password is
    // never sent to the broker as a code.
    bool passwordSubmitted = _fLocalUser && _fLocalPasswordPrompt;
    // The offline road runs only when offline and no local password is pending. An empty user name
    // puts the offline layout back and fails with E_UNEXPECTED. The code text is wiped right after
    // the check, whether or not it was accepted.
    if (_fOffline && !passwordSubmitted) {
        WString user = FieldText(QFI_USERNAME);
        LogMessage(W("Validating code for %s"), user.c_str());
        if (user.empty()) {
            ShowOfflineLayout();
            return E_UNEXPECTED;
        }
        WString code = FieldText(QFI_PASSWORD);
        WString message;
        bool accepted = CheckOfflineCode({"QR", "QR Code Passwordless Login"}, user, code, &message);
        SecureWipeText(code);
        if (!accepted) {
            // The checker's own message takes precedence; the localized invalid-code text is used
            // only when the checker gave none.
            WString shown = message.empty() ? GetLocalizedText("Sentrel.Qr.Error.InvalidRecovery") : message;
            return SetStatus(shown.c_str(), ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        }
        // After acceptance, the pending status is dropped so the status block below does not take
        // the place of the logon. The user is copied into QFI_LARGE_TEXT because the common path
        // reads the logon user from there.
        _fStatusPending = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(_fieldLock);
            ReplaceFieldText(QFI_LARGE_TEXT, user.c_str());
        }
    }

    // A pending status is reported exactly once. Both the status flag and the input flag are
    // cleared, so the next call does nothing until new input arrives. The message is copied under
    // _fieldLock and converted from UTF-8 for display.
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
    // With no user in the large text field there is nothing to log on, and S_FALSE is returned.
    if (user.empty()) return S_FALSE;

    // SubmitLocalPassword clears the input and prompt flags itself. That is why this branch comes
    // before the reset on the next line.
    if (passwordSubmitted) return SubmitLocalPassword(user, pcpgsr, pcpcs);

    // _fLocalUser is kept for the next call. Together with _fLocalPasswordPrompt it makes
    // passwordSubmitted true, which sends a typed password to SubmitLocalPassword instead of
    // repeating this lookup.
    _fInputReady = 0;
    bool local = IsLocalUserAccount(user.c_str(), GetDnsDomainName().c_str());
    _fLocalUser = local ? 1 : 0;
    LogMessage(W("GetSerialization: IsLocalUser = %s for %s"), local ? W("TRUE") : W("FALSE"), user.c_str());
    if (local) return LocalAccountFirstPass(user, pcpgsr, pcpcs);
    // A user who is not a local account on this machine is handed to the certificate road, which
    // receives the status outputs as well.
    return CertificateLogon(this, user, pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
}

// The first pass records the account in _localUserName, then looks for a stored password for it on
// this computer. If none is stored, or the stored one is invalid, the prompt is shown and
// CPGSR_NO_CREDENTIAL_NOT_FINISHED is returned. If the stored password is valid, it is packed
// right away.
HRESULT CWinCredential::LocalAccountFirstPass(const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                              CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    LogMessage(W("GetSerialization: Local user path for %s"), user.c_str());
    _fLocalUserPath = 1;
    const WString account = LocalAccountOf(user);
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _localUserName = account;
    }
    WString computer;
    // The NetBIOS computer name is the domain part of a local logon. Without it, neither the
    // stored-password check nor the packing can run.
    HRESULT hr = GetNetbiosComputerName(computer);
    if (FAILED(hr)) {
        LogMessage(W("Returning HR Result is %s"), W("FAIL"));
        return hr;
    }
    WString stored;
    switch (CheckStoredLocalPassword(computer, account, stored)) {
    case StoredLocalPassword::None:
        SetLargeTextDirect(account);
        return ShowLocalPasswordPrompt(
            GetProviderText("Sentrel.LocalUser.Help.EnterPassword", W("Please enter your Windows password to complete login.")), pcpgsr);
    case StoredLocalPassword::Invalid:
        SetLargeTextDirect(account);
        return ShowLocalPasswordPrompt(
            GetProviderText("Sentrel.LocalUser.Error.SavedPasswordInvalid",
                            W("Your saved password is no longer valid. Please enter your current Windows password.")),
            pcpgsr);
    case StoredLocalPassword::Valid:
        break;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        ReplaceFieldText(QFI_LARGE_TEXT, account.c_str());
        ReplaceFieldText(QFI_PASSWORD, stored.c_str());
    }
    // The logon is packed with the usage scenario _cpus and this provider's CLSID. The stored
    // password is wiped afterwards on success and on failure alike.
    hr = PackLocalAccountLogon(computer, account, stored, _cpus, CLSID_QrProvider, pcpgsr, pcpcs);
    SecureWipeText(stored);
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
    // The typed password is saved before packing, and the result of the save is not checked. If
    // the computer name fails, both flags are already cleared, so the next call takes the normal
    // road.
    SaveLocalUserCredential(user.c_str(), password.c_str());
    hr = PackLocalAccountLogon(computer, user, password, _cpus, CLSID_QrProvider, pcpgsr, pcpcs);
    SecureWipeText(password);
    return hr;
}

// The input flag stays set so that the next GetSerialization, after the user types, passes the
// ready check. CPGSR_NO_CREDENTIAL_NOT_FINISHED tells LogonUI that no credential is produced yet.
HRESULT CWinCredential::ShowLocalPasswordPrompt(const WString &helpText, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr) {
    ShowPasswordPromptLayout(helpText);
    _fInputReady = 1;
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    return S_OK;
}

void CWinCredential::SetLargeTextDirect(const WString &text) {
    // _fieldLock is a recursive mutex, so callers that already hold it can still call this.
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    ReplaceFieldText(QFI_LARGE_TEXT, text.c_str());
}
