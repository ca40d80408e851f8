// The report of the logon's result: the message LogonUI shows, one audit event per result, and for a local
// account the stored password and the retry prompt.
#include <windows.h>
#include <ntsecapi.h>
#include <shlwapi.h>

#include <cstdio>

#include "Credential.h"
#include "Texts.h"
#include "audit_queue.h"
#include "local_credentials.h"
#include "logon_results.h"
#include "trace_log.h"

namespace {

// Looked up by status and substatus through FindLogonStatusMessage; each row's key is read with
// GetPushTextOr, so a translated text replaces the English one.
const LogonStatusMessage PushResultMessages[] = {
    {(NTSTATUS)0xC000006D, 0, "Sentrel.Push.ReportResult.LogonFailure",
     W("Incorrect credentials. Please get in touch with TarnWick support."), CPSI_ERROR},
    {(NTSTATUS)0xC000006E, (NTSTATUS)0xC0000072, "Sentrel.Push.ReportResult.AccountDisabled", W("The account is disabled."),
     CPSI_WARNING},
    {(NTSTATUS)0xC0000071, 0, "Sentrel.Push.ReportResult.PasswordExpired", W("The password of this user has been expired."),
     CPSI_ERROR},
};

// Writes only to the outputs the caller passed. Any earlier text is freed first, so a later call
// in the same ReportResult replaces an earlier message without a leak.
void SetOut(const WString &text, CREDENTIAL_PROVIDER_STATUS_ICON icon, LPWSTR *ppszText, CREDENTIAL_PROVIDER_STATUS_ICON *pIcon) {
    if (ppszText) {
        CoTaskMemFree(*ppszText);
        *ppszText = nullptr;
        SHStrDupW(text.c_str(), ppszText);
    }
    if (pIcon) *pIcon = icon;
}

WString Text(const TextWithDefault &text) { return GetPushTextOr(text.key, text.text); }

}  // namespace

// Picks a message from the table or from a PKINIT substatus, writes one audit event, and on
// failure clears the password field. For a local account it also deletes the saved password and
// then either arms the retry or leaves the local path.
IFACEMETHODIMP CWinCredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR *ppszOptionalStatusText,
                                            CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    LogMessage(W("ReportResult: ntsStatus=0x%08X ntsSubstatus=0x%08X"), static_cast<unsigned>(ntsStatus),
               static_cast<unsigned>(ntsSubstatus));
    // Starting empty makes SetOut's first free a no-op, and leaves no message when nothing below
    // matches.
    if (ppszOptionalStatusText) *ppszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_NONE;

    if (const LogonStatusMessage *row = FindLogonStatusMessage(PushResultMessages, ntsStatus, ntsSubstatus)) {
        SetOut(GetPushTextOr(row->key, row->text), row->icon, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        LogMessage(W("ReportResult: mapped custom status message for ntsStatus=0x%08X ntsSubstatus=0x%08X"),
                   static_cast<unsigned>(ntsStatus), static_cast<unsigned>(ntsSubstatus));
    } else if (const PkinitFailure *sub = FindPkinitFailure(ntsSubstatus); sub && ntsStatus == (NTSTATUS)0xC000006D) {
        // Reached only when no table row matched and the status equals the first row's code. The
        // failure's name is appended, e.g. the SmartCardPkiError text followed by " [NAME]".
        LogMessage(W("ReportResult: PKINIT/smart card failure %s - %s"), sub->name, sub->description);
        WString text = GetPushTextOr("Sentrel.Push.ReportResult.SmartCardPkiError", kSmartCardPkiErrorText);
        text += W(" [") + WString(sub->name) + W("]");
        SetOut(text, CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    }
    if (const PkinitFailure *row = FindPkinitFailure(ntsStatus))
        LogMessage(W("ReportResult: ntsStatus 0x%08X = %s - %s"), static_cast<unsigned>(ntsStatus), row->name, row->description);

    WString localAccount;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        localAccount = _strLocalAccount;
    }
    // _strLocalAccount is set by LocalAccountPath. Without it the user counts as a domain user and
    // is audited under the large text field.
    const bool localUser = _bIsLocalUser && !localAccount.empty();
    const std::string auditUser = WideToUtf8(localUser ? localAccount : FieldText(PFI_LARGE_TEXT));
    const bool success = ntsStatus >= 0;
    const std::string reason = LogonAuditReason(ntsStatus, ntsSubstatus);
    // The longest detail is 94 characters (localUser false), so 128 bytes never truncates it.
    char detail[128];
    snprintf(detail, sizeof(detail), "{\"stage\":\"windows_logon\",\"ntStatus\":\"0x%08X\",\"ntSubstatus\":\"0x%08X\",\"localUser\":%s}",
             static_cast<unsigned>(ntsStatus), static_cast<unsigned>(ntsSubstatus), localUser ? "true" : "false");
    ReportAuditEvent(success ? "USER_LOGIN_SUCCESS" : "USER_LOGIN_ERROR", auditUser, "Push", _bOfflineMode ? "offline" : "online",
                     reason,
                     success ? "Windows logon completed after Push Notification. User: " + auditUser
                             : "Windows logon failed after Push Notification (" + reason + "). User: " + auditUser,
                     detail, false);
    if (success) return S_OK;

    // Clears the offline code or typed password so it is not submitted again.
    ChangeFieldString(PFI_PASSWORD, W(""));
    if (!localUser) return S_OK;
    LogMessage(W("ReportResult: Local user logon failed. Status: 0x%08X, Substatus: 0x%08X"), static_cast<unsigned>(ntsStatus),
               static_cast<unsigned>(ntsSubstatus));
    // SubmitLocalPassword saves a typed password before the logon, so a password that failed is
    // deleted here.
    DeleteLocalUserCredential(localAccount.c_str());
    // A wrong local password keeps the local path, arms _bPasswordRetry and replaces any mapped
    // text with the retry message.
    if (ntsStatus == (NTSTATUS)0xC000006D) {
        WString message = Text(LocalUserMessages::IncorrectPassword);
        {
            std::lock_guard<std::recursive_mutex> lock(_fieldLock);
            _strRetryMessage = message;
        }
        _bPasswordRetry = TRUE;
        SetOut(message, CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        return S_OK;
    }
    // Other failures end the local path. A status with no match below keeps whatever text the
    // mapping above set.
    _bLocalUserPath = FALSE;
    _bPasswordRetry = FALSE;
    if (ntsStatus == (NTSTATUS)0xC0000071 || ntsStatus == (NTSTATUS)0xC0000224)
        SetOut(Text(LocalUserMessages::PasswordExpired), CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    else if (ntsStatus == (NTSTATUS)0xC0000072)
        SetOut(Text(LocalUserMessages::AccountDisabled), CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    else if (ntsStatus == (NTSTATUS)0xC0000234 || ntsSubstatus == (NTSTATUS)0xC0000234)
        SetOut(Text(LocalUserMessages::AccountLockedOut), CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    return S_OK;
}
