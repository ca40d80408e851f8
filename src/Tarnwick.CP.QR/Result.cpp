// The report of the logon's result: the text and icon LogonUI shows, one audit event per result, and the
// local account's stored password and retry prompt.
#include <windows.h>
#include <ntsecapi.h>
#include <shlwapi.h>

#include "Credential.h"
#include "account_lookup.h"
#include "audit_queue.h"
#include "language_cache.h"
#include "local_credentials.h"
#include "logon_results.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Each row pairs a status and substatus with a localization key, English fallback text and icon.
// Several rows share a status and differ only in substatus, and a zero substatus appears in rows
// keyed on status alone. Which row applies is decided by FindLogonStatusMessage.
const LogonStatusMessage ReportResultMessageTable[] = {
    {(NTSTATUS)0xC000006D, 0, "Sentrel.Qr.ReportResult.LogonFailure",
     W("Incorrect credentials. Please get in touch with Kelvaro support."), CPSI_ERROR},
    {(NTSTATUS)0xC000006E, (NTSTATUS)0xC0000072, "Sentrel.Qr.ReportResult.AccountDisabled", W("The account is disabled."),
     CPSI_WARNING},
    {(NTSTATUS)0xC0000071, 0, "Sentrel.Qr.ReportResult.PasswordExpired", W("The password of this user has been expired."),
     CPSI_ERROR},
    {(NTSTATUS)0xC000006D, (NTSTATUS)0xC0000234, "Sentrel.Qr.ReportResult.AccountLockedOut",
     W("Account is locked out. Please contact your system administrator."), CPSI_ERROR},
    {(NTSTATUS)0xC0000234, 0, "Sentrel.Qr.ReportResult.AccountLockedOut",
     W("Account is locked out. Please contact your system administrator."), CPSI_ERROR},
    {(NTSTATUS)0xC000006D, (NTSTATUS)0xC0000384, "Sentrel.Qr.ReportResult.SmartCardKeyContainerNotFound",
     W("Smart card key container not found. Please re-enroll your certificate."), CPSI_ERROR},
    {(NTSTATUS)0xC00000DF, 0, "Sentrel.Qr.ReportResult.DomainNotFound",
     W("Domain not found. Please check your domain name and network connection."), CPSI_ERROR},
};

struct ErrorText {
    DWORD error;
    const char *text;
};

// Consulted only on the detailed path, after every substatus case has failed. Entries are matched
// against the last error captured when ReportResult was entered.
const ErrorText LastErrorTexts[] = {
    {1231, "Network error occurred"},
    {1326, "Invalid username or password"},
    {1327, "Account is restricted"},
    {1328, "Logon hours are restricted"},
    {1329, "User is not allowed to log on to this computer"},
    {1330, "Password has expired"},
    {1331, "Account is disabled"},
    {1793, "Account has expired"},
    {1810, "Domain trust relationship error"},
    {1907, "Password must be changed"},
    {1908, "Domain controller not found"},
    {1909, "Account is locked out. Please contact your system administrator."},
    {8557, "Computer is not properly joined to the domain"},
};

// Any string already in the out slot is freed before the new one is duplicated. A later message in
// the same ReportResult therefore replaces an earlier one, for example the PKINIT fallback or a
// local-user text replacing the table's text.
void SetOut(const WString &text, CREDENTIAL_PROVIDER_STATUS_ICON icon, LPWSTR *ppszText, CREDENTIAL_PROVIDER_STATUS_ICON *pIcon) {
    if (ppszText) {
        CoTaskMemFree(*ppszText);
        *ppszText = nullptr;
        SHStrDupW(text.c_str(), ppszText);
    }
    if (pIcon) *pIcon = icon;
}

WString Localized(const char *key, const WCHAR *fallback) { return GetProviderText(key, fallback); }
WString Localized(const TextWithDefault &text) { return GetProviderText(text.key, text.text); }

}  // namespace

IFACEMETHODIMP CWinCredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR *ppszOptionalStatusText,
                                            CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    // Captured before any logging or lookup can overwrite the thread's last error. Only the
    // detailed failure log uses it.
    DWORD lastError = GetLastError();
    WString user = FieldText(QFI_LARGE_TEXT);
    LogMessage(W("ReportResult: ntsStatus=0x%08X ntsSubstatus=0x%08X user=%s"), static_cast<unsigned>(ntsStatus),
               static_cast<unsigned>(ntsSubstatus), user.c_str());
    // The outputs are cleared first, so a status that no rule below matches returns no text and
    // CPSI_NONE.
    if (ppszOptionalStatusText) *ppszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_NONE;

    const LogonStatusMessage *message = FindLogonStatusMessage(ReportResultMessageTable, ntsStatus, ntsSubstatus);
    if (message) SetOut(Localized(message->key, message->text), message->icon, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    bool matched = message != nullptr;
    const PkinitFailure *subPki = FindPkinitFailure(ntsSubstatus);
    const PkinitFailure *statusPki = FindPkinitFailure(ntsStatus);
    if (statusPki)
        LogMessage(W("ReportResult: ntsStatus 0x%08X = %s - %s"), static_cast<unsigned>(ntsStatus), statusPki->name,
                   statusPki->description);
    if (subPki)
        LogMessage(W("ReportResult: ntsSubstatus 0x%08X = %s - %s"), static_cast<unsigned>(ntsSubstatus), subPki->name,
                   subPki->description);
    // This fallback applies only when the table had no row. It covers the status the table ties to
    // incorrect credentials, paired with a substatus FindPkinitFailure knows. The generic
    // smart-card text is shown with the PKINIT name appended, giving "text [name]".
    if (!matched && ntsStatus == (NTSTATUS)0xC000006D && subPki) {
        WString text = Localized("Sentrel.Qr.ReportResult.SmartCardPkiError", kSmartCardPkiErrorText);
        text += W(" [") + WString(subPki->name) + W("]");
        SetOut(text, CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    }

    // Follows the NT_SUCCESS rule: a clear high bit, including informational codes, counts as
    // success. Error and warning codes are negative.
    bool success = ntsStatus >= 0;
    WString localName;
    {
        // The name is copied under _fieldLock so the rest of the method works on one snapshot. An
        // empty name makes the audit fall back to the tile's large-text user.
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        localName = _localUserName;
    }
    bool localUser = _fLocalUser && !localName.empty();
    std::string auditUser = WideToUtf8(localUser ? localName : user);
    std::string reason = LogonAuditReason(ntsStatus, ntsSubstatus);
    // The formatted detail is at most 94 characters, reached when localUser is "false", so 129
    // bytes always holds it with its terminator.
    char detail[129];
    snprintf(detail, sizeof(detail), "{\"stage\":\"windows_logon\",\"ntStatus\":\"0x%08X\",\"ntSubstatus\":\"0x%08X\",\"localUser\":%s}",
             static_cast<unsigned>(ntsStatus), static_cast<unsigned>(ntsSubstatus), localUser ? "true" : "false");
    std::string description = success ? "Windows logon completed after QR Code Passwordless Login. User: " + auditUser
                                      : "Windows logon failed after QR Code Passwordless Login (" + reason + "). User: " + auditUser;
    // The audit event is sent before the success return, so successes and failures alike produce
    // exactly one event per call.
    ReportAuditEvent(success ? "USER_LOGIN_SUCCESS" : "USER_LOGIN_ERROR", auditUser, "QR", _fOffline ? "offline" : "online",
                     reason, description, detail, false);
    if (success) return S_OK;

    LogMessage(W("Logon failed. Erasing password."));
    // Every failure, local or not, clears the password field so the rejected value is not left for
    // the next attempt.
    ChangeFieldString(QFI_PASSWORD, W(""));

    bool detailed = false;
    if (localUser) {
        LogMessage(W("ReportResult: Local user logon failed. Status: 0x%08X, Substatus: 0x%08X"), static_cast<unsigned>(ntsStatus),
                   static_cast<unsigned>(ntsSubstatus));
        // Only a wrong password makes the stored one useless; any other refusal is about the account.
        if (ShouldDeleteStoredLocalCredential(LsaNtStatusToWinError(ntsStatus))) DeleteLocalUserCredential(localName.c_str());
        // Incorrect credentials keep the local-user path and arm a retry: _fLocalRetry and
        // _localRetryMessage hold the prompt text. detailed is set so the last-error details are
        // logged below.
        if (ntsStatus == (NTSTATUS)0xC000006D) {
            _fLocalRetry = 1;
            WString message = Localized(LocalUserMessages::IncorrectPassword);
            {
                std::lock_guard<std::recursive_mutex> lock(_fieldLock);
                _localRetryMessage = message;
            }
            SetOut(message, CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
            detailed = true;
        } else if (ntsStatus == (NTSTATUS)0xC0000071 || ntsStatus == (NTSTATUS)0xC0000224) {
            // Expired or must-change passwords clear both local flags, as do the disabled and
            // other branches below. This leaves the local-user path instead of retrying it.
            _fLocalUserPath = 0;
            _fLocalRetry = 0;
            SetOut(Localized(LocalUserMessages::PasswordExpired),
                   CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        } else if (ntsStatus == (NTSTATUS)0xC0000072) {
            _fLocalUserPath = 0;
            _fLocalRetry = 0;
            SetOut(Localized(LocalUserMessages::AccountDisabled), CPSI_ERROR,
                   ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        } else {
            _fLocalUserPath = 0;
            _fLocalRetry = 0;
            // A lockout is recognized from either the status or the substatus. Any other local
            // failure keeps whatever text the table or the PKINIT fallback set above.
            if (ntsStatus == (NTSTATUS)0xC0000234 || ntsSubstatus == (NTSTATUS)0xC0000234)
                SetOut(Localized(LocalUserMessages::AccountLockedOut),
                       CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
            // For a local user, only domain-not-found gets the detailed log. A lockout, for
            // example, leaves detailed false and takes the short log and return.
            detailed = ntsStatus == (NTSTATUS)0xC00000DF;
        }
    } else {
        // For a non-local user, only the incorrect-credentials and domain-not-found statuses
        // produce the detailed log.
        detailed = ntsStatus == (NTSTATUS)0xC000006D || ntsStatus == (NTSTATUS)0xC00000DF;
    }
    if (!detailed) {
        LogMessage(W("Logon failed. NT Status: 0x%08X, Substatus: 0x%08X"), static_cast<unsigned>(ntsStatus),
                   static_cast<unsigned>(ntsSubstatus));
        return S_OK;
    }

    LogMessage(W("Logon failed. NT Status: 0x%08X, Substatus: 0x%08X, Last Error: %d"), static_cast<unsigned>(ntsStatus),
               static_cast<unsigned>(ntsSubstatus), static_cast<int>(lastError));
    std::string text;
    // This text is logged, not shown. Order matters: domain-not-found wins over the substatus
    // checks, and a lockout substatus wins over the smart-card and PKINIT cases. The last-error
    // table comes last.
    if (ntsStatus == (NTSTATUS)0xC00000DF) {
        text = "Domain not found. Please check your domain name and network connection.";
        LogMessage(W("Domain not found error detected"));
    } else if (ntsSubstatus == (NTSTATUS)0xC0000234) {
        text = "Account is locked out. Please contact your system administrator.";
        LogMessage(W("Account locked out detected via NTSTATUS substatus"));
    } else if (ntsSubstatus == (NTSTATUS)0xC0000384) {
        text = "Smart card key container not found. Please re-enroll your certificate.";
        LogMessage(W("Smart card key container not found (STATUS_SMARTCARD_NO_KEY_CONTAINER)."));
    } else if (subPki) {
        text = WideToUtf8(subPki->name) + " - " + WideToUtf8(subPki->description);
    } else {
        text = "Unknown error occurred";
        // Example: last error 1909 gives the lockout text, while an unlisted code keeps "Unknown
        // error occurred".
        for (const ErrorText &e : LastErrorTexts)
            if (e.error == lastError) text = e.text;
    }
    LogMessage(W("Detailed error: %S"), text.c_str());
    // Computer name, DNS domain and attempted user are logged for diagnosis only. Every failure
    // still returns S_OK, with whatever status text was set earlier.
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(computer, &size)) LogMessage(W("Computer name: %s"), computer);
    WString domain = GetDnsDomainName();
    if (!domain.empty()) LogMessage(W("Domain name: %s"), domain.c_str());
    if (!user.empty()) LogMessage(W("Attempted login user: %s"), user.c_str());
    return S_OK;
}
