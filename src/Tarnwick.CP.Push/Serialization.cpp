// The push tile's serialization: the offline code, a pending status, the local account's password (stored or
// typed) and the certificate logon of a domain user after an approval.
#include <windows.h>
#include <ntsecapi.h>
#include <shlwapi.h>

#include "CContainer.h"
#include "CContainerHolderFactory.h"
#include "CardSecrets.h"
#include "Credential.h"
#include "CspContainers.h"
#include "Package.h"
#include "Provider.h"
#include "Texts.h"
#include "Tracing.h"
#include "account_lookup.h"
#include "audit_queue.h"
#include "codecs.h"
#include "device_registration.h"
#include "local_credentials.h"
#include "logon_packing.h"
#include "serialization_steps.h"
#include "settings_store.h"
#include "tile_helpers.h"
#include "trace_log.h"

namespace {

// Returns whatever SerializationStatus returns, and each caller passes that result straight back
// out of GetSerialization.
HRESULT SetStatus(const WString &text, CREDENTIAL_PROVIDER_STATUS_ICON icon, LPWSTR *ppszOptionalStatusText,
                  CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    return SerializationStatus(text.c_str(), icon, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
}

// mode: "online" after an approval, "offline" after an accepted offline code.
void CertificateAudit(const std::string &user, const char *mode, const char *reason, const char *what,
                      const std::string &extra) {
    // Always a USER_LOGIN_ERROR event; what completes the fixed sentence, and extra is the JSON
    // detail.
    ReportAuditEvent("USER_LOGIN_ERROR", user, "Push", mode, reason,
                     std::string("Windows logon stopped after Push Notification approval: ") + what + " User: " + user, extra,
                     true);
}

}  // namespace

// Passes a CSP length of zero when there is no CSP block. Both sizes are logged only when the
// packer reports running out of memory, and its HRESULT is returned as is.
HRESULT TARNWICKUnlockLogonPackEx(const KERB_CERTIFICATE_UNLOCK_LOGON &rkiulIn, const KERB_SMARTCARD_CSP_INFO *pCspInfo,
                                  BYTE **prgb, DWORD *pcb) {
    CertificatePackOutcome outcome;
    const HRESULT hr = PackCertificateUnlockLogon(rkiulIn, pCspInfo, pCspInfo ? pCspInfo->dwCspInfoLen : 0, prgb, pcb,
                                                  &outcome);
    if (outcome.result == CertificatePackOutcome::OutOfMemory)
        LogMessage(W("TARNWICKUnlockLogonPackEx failed: E_OUTOFMEMORY (%lu bytes, cspInfo %lu bytes)"), outcome.blockBytes,
                   outcome.cspBytes);
    return hr;
}

// Steps run in a fixed order, and each can end the call: reset the outputs, the _bAutoLogin gate,
// the offline code, a pending status, the user name, then the typed local password, the local
// account or the certificate logon.
IFACEMETHODIMP CWinCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                                CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs,
                                                LPWSTR *ppszOptionalStatusText,
                                                CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    HRESULT ready = ResetSerializationOutputs(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    if (FAILED(ready)) return ready;

    try {
        // Returns S_OK with the outputs as ResetSerializationOutputs left them.
        if (!_bAutoLogin) {
            LogMessage(W("GetSerialization: blocked by _bAutoLogin=FALSE for %s (_bOfflineMode=%d)"), UserName().c_str(),
                       static_cast<int>(_bOfflineMode.load()));
            return S_OK;
        }
        // A password typed into the local account's prompt is handled before the offline code, so a Windows
        // password never goes to the identity service as a code.
        const bool passwordSubmitted = _bIsLocalUser && _bPasswordPromptShown;
        bool offlineCodeAccepted = false;
        // A rejected code returns the step's result, which already carries the error status. An
        // accepted code continues and marks the logon as offline for the audit.
        if (_bOfflineMode && !passwordSubmitted) {
            HRESULT hr = OfflineCodeStep(ppszOptionalStatusText, pcpsiOptionalStatusIcon, &offlineCodeAccepted);
            if (!offlineCodeAccepted) return hr;
        }
        // A pending status is shown once, because the flag is cleared before the text is returned.
        // An accepted offline code has already cleared it, so an old status never replaces that
        // logon.
        if (_bStatusPending) {
            std::string pending;
            {
                std::lock_guard<std::recursive_mutex> lock(_fieldLock);
                pending = _strPendingStatus;
            }
            _bStatusPending = FALSE;
            return SetStatus(Utf8ToWide(pending), CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        }
        // Read after the offline step, which rewrites this field when a code is accepted.
        WString user = FieldText(PFI_LARGE_TEXT);
        // A name under two characters, such as a single letter, yields S_FALSE with no credential.
        if (user.size() < 2) return S_FALSE;
        if (passwordSubmitted) return SubmitLocalPassword(user, pcpgsr, pcpcs);
        // Cleared so a repeated call does not log on again; LocalAccountPath sets it back when it
        // shows the prompt.
        _bAutoLogin = FALSE;
        LogMessage(W("UserName: %s"), user.c_str());
        if (_bIsLocalUser) return LocalAccountPath(user, pcpgsr, pcpcs);
        return CertificateLogonPath(user, offlineCodeAccepted ? "offline" : "online", pcpgsr, pcpcs, ppszOptionalStatusText,
                                    pcpsiOptionalStatusIcon);
    } catch (...) {
        LogMessage(W("GetSerialization: unexpected exception."));
        return E_UNEXPECTED;
    }
}

// Checks the password field as an offline code for the tile's user. On success it clears any
// pending status and writes the user back into the large text field, and *accepted is true only
// then.
HRESULT CWinCredential::OfflineCodeStep(LPWSTR *ppszOptionalStatusText, CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon,
                                        bool *accepted) {
    *accepted = false;
    WString user = UserName();
    LogMessage(W("Validating code for %s"), user.c_str());
    if (user.empty())
        return SetStatus(GetPushText("Sentrel.Push.Error.UsernameRequired"), CPSI_NONE, ppszOptionalStatusText,
                         pcpsiOptionalStatusIcon);
    WString code = FieldText(PFI_PASSWORD);
    WString message;
    bool ok = CheckOfflineCode({"Push", "Push Notification"}, user, code, &message);
    // The code is wiped as soon as the check is done, whatever its result.
    SecureWipeText(code);
    // When the check gives an empty message, the InvalidRecovery text is shown instead.
    if (!ok)
        return SetStatus(message.empty() ? GetPushText("Sentrel.Push.Error.InvalidRecovery") : message, CPSI_ERROR,
                         ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    _bStatusPending = FALSE;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        ReplaceFieldText(PFI_LARGE_TEXT, user.c_str());
    }
    *accepted = true;
    return S_OK;
}

// Entered on the call after LocalAccountPath showed the prompt. Both flags are cleared first, so
// even a failed computer-name lookup ends the prompt state.
HRESULT CWinCredential::SubmitLocalPassword(const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                            CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    LogMessage(W("GetSerialization: Local user password submitted for %s"), user.c_str());
    _bAutoLogin = FALSE;
    _bPasswordPromptShown = FALSE;
    WString computer;
    HRESULT hr = GetNetbiosComputerName(computer);
    if (FAILED(hr)) return hr;
    WString password = FieldText(PFI_PASSWORD);
    // Saved before the logon; if Windows rejects the password, ReportResult deletes it again.
    SaveLocalUserCredential(user.c_str(), password.c_str());
    hr = PackLocalAccountLogon(computer, user, password, _cpus, CLSID_PushProvider, pcpgsr, pcpcs);
    // Wiped after packing, whatever the packing returned.
    SecureWipeText(password);
    return hr;
}

// Records the local path and account for ReportResult. It then logs on with the saved password
// when that is valid, or shows the password prompt and returns S_OK with no credential.
HRESULT CWinCredential::LocalAccountPath(const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    LogMessage(W("GetSerialization: Local user path for %s"), user.c_str());
    _bLocalUserPath = TRUE;
    const WString account = LocalAccountOf(user);
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _strLocalAccount = account;
    }
    WString computer;
    HRESULT hr = GetNetbiosComputerName(computer);
    if (FAILED(hr)) return hr;
    WString stored;
    WString message;
    // Valid fills both fields and packs at once. Invalid and None differ only in the prompt's
    // text.
    switch (CheckStoredLocalPassword(computer, account, stored)) {
    case StoredLocalPassword::Valid:
        {
            std::lock_guard<std::recursive_mutex> lock(_fieldLock);
            ReplaceFieldText(PFI_LARGE_TEXT, account.c_str());
            ReplaceFieldText(PFI_PASSWORD, stored.c_str());
        }
        hr = PackLocalAccountLogon(computer, account, stored, _cpus, CLSID_PushProvider, pcpgsr, pcpcs);
        SecureWipeText(stored);
        return hr;
    case StoredLocalPassword::Invalid:
        message = GetPushTextOr("Sentrel.LocalUser.Error.SavedPasswordInvalid",
                                W("Your saved password is no longer valid. Please enter your current Windows password."));
        break;
    case StoredLocalPassword::None:
        message = GetPushTextOr("Sentrel.LocalUser.Help.EnterPassword", W("Please enter your Windows password to complete login."));
        break;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        ReplaceFieldText(PFI_LARGE_TEXT, account.c_str());
    }
    ShowPasswordPrompt(message, false);
    // These two flags make the next GetSerialization take the typed-password branch instead of
    // this path.
    _bPasswordPromptShown = TRUE;
    _bAutoLogin = TRUE;
    return S_OK;
}

namespace {

// Source name used by the traces of the certificate logon.
const char kGetSerialization[] = "CWinCredential::GetSerialization";

// The packed logon left in the serialization when a later step fails: it holds the protected PIN.
void DropSerialization(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    if (pcpcs->rgbSerialization) {
        // Zeroed before it is freed. The fields are reset so the caller sees no serialization.
        SecureZeroMemory(pcpcs->rgbSerialization, pcpcs->cbSerialization);
        CoTaskMemFree(pcpcs->rgbSerialization);
    }
    pcpcs->rgbSerialization = nullptr;
    pcpcs->cbSerialization = 0;
}

// The container's CSP information when it passes the structural check; null otherwise (the block is freed).
PKERB_SMARTCARD_CSP_INFO CheckedCspInfo(CContainer *container, PKERB_SMARTCARD_CSP_INFO info, const WString &sessionId) {
    // An empty session id is passed as null. A block that fails the check is freed here, so
    // callers must not free it again.
    if (info && ValidateCspInfo(info, info->dwCspInfoLen, container, sessionId.empty() ? nullptr : sessionId.c_str()))
        return info;
    CContainer::FreeCSPInfo(info);
    return nullptr;
}

}  // namespace

// The certificate logon of a domain user after an approval: the user's container on the machine's virtual smart
// card, its CSP information, and the certificate-unlock record with the card's PIN for Negotiate on a domain
// member or the product's own package on a machine outside a domain.
HRESULT CWinCredential::CertificateLogonPath(const WString &user, const char *mode,
                                             CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs,
                                             LPWSTR *ppszOptionalStatusText,
                                             CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    const std::string userUtf8 = WideToUtf8(user);
    PWSTR protectedPin = nullptr;
    std::string sid;
    HRESULT hr = S_OK;
    // The do/while(false) lets every failure break to the shared cleanup, where the PIN is wiped
    // and one serialization_failed audit records the failing HRESULT.
    do {
        {
            // The scope ends the card secret and wipes its wide copy before any further step.
            CardSecret pin(CardSecretKind::Pin);
            WString text = Utf8ToWide(pin.Text());
            hr = ProtectIfNecessaryAndCopyPassword(text.c_str(), _cpus, &protectedPin);
            SecureWipeText(text);
        }
        if (FAILED(hr)) {
            TARNWICK_TRACE_AS(kGetSerialization, 3, W("ProtectIfNecessaryAndCopyPassword not SUCCEEDED hr=0x%08x"),
                              static_cast<unsigned>(hr));
            break;
        }
        WString systemDomain = GetDnsDomainName();
        // Without a DNS domain the NetBIOS computer name is used instead. Passing 255 for a zeroed
        // 256-character buffer keeps the name terminated.
        if (systemDomain.empty()) {
            WCHAR computer[256] = {};
            DWORD size = 255;
            if (GetComputerNameW(computer, &size)) systemDomain = computer;
        }
        LogMessage(W("GetSerialization(Push): Effective username=%s systemDomain=%s isLocal=%s"), user.c_str(),
                   systemDomain.c_str(), _bIsLocalUser ? W("TRUE") : W("FALSE"));
        KERB_CERTIFICATE_UNLOCK_LOGON logon{};
        hr = TARNWICKUnlockLogonInit(systemDomain.c_str(), user.c_str(), protectedPin, _cpus, &logon);
        if (FAILED(hr)) {
            TARNWICK_TRACE_AS(kGetSerialization, 3, W("TARNWICKUnlockLogonInit not SUCCEEDED hr=0x%08x"),
                              static_cast<unsigned>(hr));
            break;
        }
        LogMessage(W("Splitting Domain and Username"));
        // The whole name stays the user part when splitting fails or yields an empty user. Both
        // returned strings are freed in every case.
        WString domainPart, userPart = user;
        {
            LPWSTR d = nullptr, u = nullptr;
            if (SUCCEEDED(SplitQualifiedUserName(user.c_str(), &d, &u))) {
                if (d) domainPart = d;
                if (u && *u) userPart = u;
            }
            CoTaskMemFree(d);
            CoTaskMemFree(u);
        }
        LogMessage(W("Domain: %s, Username: %s"), domainPart.c_str(), userPart.c_str());
        // The user's own domain, when the name carries one, names the account; the machine's otherwise.
        const WString accountDomain = domainPart.empty() ? systemDomain : domainPart;
        // An empty SID skips both the stored UPN and the stored session id.
        sid = WideToUtf8(::GetUserSid(userPart, accountDomain));
        LogMessage(W("Fetching UPN for Domain %s and Username %s."), accountDomain.c_str(), userPart.c_str());
        WString upn;
        LPWSTR stored = nullptr;
        // The stored UPN comes first; otherwise a directory lookup by the user part is used. A UPN
        // that is found is stored back under the SID, so later logons read it directly.
        if (!sid.empty() && SUCCEEDED(::GetUserValue(sid, W("UPN"), &stored)) && stored && *stored) {
            upn = stored;
            LogMessage(W("UPN found in registry: %s"), upn.c_str());
        } else {
            LogMessage(W("UPN not found in registry. Fetching from AD."));
            upn = GetUserPrincipalName(userPart);
            LogMessage(W("User UPN: %s"), upn.c_str());
        }
        CoTaskMemFree(stored);
        if (!upn.empty() && !sid.empty()) SetUserValue(sid, "UPN", WideToUtf8(upn));
        LogMessage(W("GetSerialization(Push): Selected UPN=%s"), upn.c_str());
        // Without a UPN the user is treated as not enrolled: the audit names the reason and the
        // status text tells the user.
        if (upn.empty()) {
            LogMessage(W("UPN not found for user %s"), userPart.c_str());
            CertificateAudit(userUtf8, mode, "upn_not_found", "the user's UPN was not found (enrollment required).",
                             "{\"stage\":\"serialization\"}");
            hr = SetStatus(GetPushText("Sentrel.Push.Error.UserEnrollmentRequired"), CPSI_ERROR, ppszOptionalStatusText,
                           pcpsiOptionalStatusIcon);
            break;
        }
        // Containers are found by UPN, so the UPN must be known first. When no container is found,
        // the user is sent to the QR tile.
        CContainer *container = GetContainer(upn.c_str(), PushContainerSearch);
        if (!container) {
            LogMessage(W("Enrollment not found for %s"), userPart.c_str());
            CertificateAudit(userUtf8, mode, "not_enrolled", "no smart card certificate on this machine, sign in with QR first.",
                             "{\"stage\":\"serialization\"}");
            hr = SetStatus(GetPushText("Sentrel.Push.Error.UseQrFirst"), CPSI_ERROR, ppszOptionalStatusText,
                           pcpsiOptionalStatusIcon);
            break;
        }
        WString sessionId;
        {
            LPWSTR value = nullptr;
            // The session id is optional, and it is read only when a SID was found.
            if (!sid.empty() && SUCCEEDED(::GetUserValue(sid, W("SessionId"), &value)) && value) sessionId = value;
            CoTaskMemFree(value);
        }
        LogMessage(W("GetSerialization(Push): ContainerName=%s Provider=%s"), container->GetContainerName(),
                   container->GetProviderName());
        // A container that cannot make a logon sends the user to the QR tile to enrol again.
        auto reenrollRequired = [&] {
            CertificateAudit(userUtf8, mode, "reenroll_required", "smart card key container is not usable, sign in with QR first.",
                             "{\"stage\":\"serialization\"}");
            return SetStatus(GetPushTextOr("Sentrel.Push.Error.UseQrFirst",
                                           W("Smart card key container not found. Please sign in with QR first.")),
                             CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        };
        // A block that fails the check is read once more from the container before the user is sent to enrol.
        PKERB_SMARTCARD_CSP_INFO info = container->GetCSPInfo();
        // A first block that passes the check is kept. One that fails is freed and read again, and
        // a second failure ends in reenrollRequired. A first read that returns null is not
        // retried.
        if (info && !(info = CheckedCspInfo(container, info, sessionId))) {
            LogMessage(W("GetSerialization(Push): CSP pack failed structural validation. Refreshing from container."));
            info = container->GetCSPInfo();
            if (info && !(info = CheckedCspInfo(container, info, sessionId))) {
                LogMessage(W("GetSerialization(Push): CSP pack is still invalid after refresh."));
                hr = reenrollRequired();
                break;
            }
        }
        // No CSP information, no logon: the approval is spent, so the user is told, never left with nothing.
        if (!info) {
            TARNWICK_TRACE_AS(kGetSerialization, 3, W("pCspInfo NULL"));
            hr = reenrollRequired();
            break;
        }
        LogMessage(W("pCspInfo found for user %s"), user.c_str());
        // The packed record goes straight into pcpcs, and the CSP block is freed right after,
        // whether or not packing succeeded.
        hr = TARNWICKUnlockLogonPackEx(logon, info, &pcpcs->rgbSerialization, &pcpcs->cbSerialization);
        CContainer::FreeCSPInfo(info);
        if (FAILED(hr)) {
            TARNWICK_TRACE_AS(kGetSerialization, 3, W("TARNWICKUnlockLogonPack not SUCCEEDED hr=0x%08x"),
                              static_cast<unsigned>(hr));
            DropSerialization(pcpcs);
            break;
        }
        ULONG package = 0;
        // The package follows the domain check again: no DNS domain selects the product's own
        // package, and a domain member uses Negotiate. A failure here drops the block that was
        // already packed.
        hr = GetDnsDomainName().empty() ? RetrieveSerializationAuthPackage(&package) : RetrieveNegotiateAuthPackage(&package);
        if (FAILED(hr)) {
            TARNWICK_TRACE_AS(kGetSerialization, 3, W("RetrieveNegotiateAuthPackage not SUCCEEDED hr=0x%08x"),
                              static_cast<unsigned>(hr));
            DropSerialization(pcpcs);
            break;
        }
        pcpcs->ulAuthenticationPackage = package;
        pcpcs->clsidCredentialProvider = CLSID_PushProvider;
        LogMessage(W("Authenticated with id %d"), static_cast<int>(package));
        *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
        ApplyDefaultOfflineLimit(sid);
    } while (false);

    // Reached on every path, so the protected PIN never outlives the call.
    if (protectedPin) WipeAndCoTaskMemFree(protectedPin);
    if (FAILED(hr)) {
        TARNWICK_TRACE_AS(kGetSerialization, 3, W("not SUCCEEDED hr=0x%08x"), static_cast<unsigned>(hr));
        char extra[64];
        // The longest text is 43 characters, so it fits the 64-byte buffer.
        snprintf(extra, sizeof(extra), "{\"stage\":\"serialization\",\"hr\":\"0x%08X\"}", static_cast<unsigned>(hr));
        CertificateAudit(userUtf8, mode, "serialization_failed", "the smart card logon could not be prepared.", extra);
    } else {
        TARNWICK_TRACE_AS(kGetSerialization, 3, W("OK"));
    }
    return hr;
}
