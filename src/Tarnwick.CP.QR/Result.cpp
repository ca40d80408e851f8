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
#include "trace_log.h"
#include "wide_string.h"

namespace {

struct MessageRow {
    NTSTATUS status;
    NTSTATUS substatus;
    const char *key;
    const WCHAR *text;
    CREDENTIAL_PROVIDER_STATUS_ICON icon;
};

const MessageRow ReportResultMessageTable[] = {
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

struct PkiRow {
    NTSTATUS status;
    const char *name;
    const char *description;
    const char *reason;
};

const PkiRow PkiStatusTable[] = {
    {(NTSTATUS)0xC0000320, "STATUS_PKINIT_FAILURE",
     "The Kerberos client could not validate the domain controller (KDC) certificate during smart card logon.", "pkinit_failure"},
    {(NTSTATUS)0xC0000321, "STATUS_SMARTCARD_SUBSYSTEM_FAILURE",
     "The Kerberos protocol encountered an error while using the smart card subsystem.", "smartcard_subsystem_failure"},
    {(NTSTATUS)0xC0000380, "STATUS_SMARTCARD_WRONG_PIN", "An incorrect PIN was presented to the smart card.",
     "smartcard_wrong_pin"},
    {(NTSTATUS)0xC0000381, "STATUS_SMARTCARD_CARD_BLOCKED", "The smart card is blocked (too many incorrect PIN attempts).",
     "smartcard_card_blocked"},
    {(NTSTATUS)0xC0000382, "STATUS_SMARTCARD_CARD_NOT_AUTHENTICATED", "No PIN was presented to the smart card.",
     "smartcard_card_not_authenticated"},
    {(NTSTATUS)0xC0000383, "STATUS_SMARTCARD_NO_CARD", "No smart card is available.", "smartcard_no_card"},
    {(NTSTATUS)0xC0000384, "STATUS_SMARTCARD_NO_KEY_CONTAINER", "The requested key container does not exist on the smart card.",
     "smartcard_no_key_container"},
    {(NTSTATUS)0xC0000385, "STATUS_SMARTCARD_NO_CERTIFICATE", "The requested certificate does not exist on the smart card.",
     "smartcard_no_certificate"},
    {(NTSTATUS)0xC0000386, "STATUS_SMARTCARD_NO_KEYSET", "The requested keyset does not exist on the smart card.",
     "smartcard_no_keyset"},
    {(NTSTATUS)0xC0000387, "STATUS_SMARTCARD_IO_ERROR", "A communication error with the smart card occurred.",
     "smartcard_io_error"},
    {(NTSTATUS)0xC0000388, "STATUS_DOWNGRADE_DETECTED", "No domain controller that supports smart card logon could be contacted.",
     "downgrade_detected"},
    {(NTSTATUS)0xC0000389, "STATUS_SMARTCARD_CERT_REVOKED", "The user's smart card logon certificate has been revoked.",
     "smartcard_cert_revoked"},
    {(NTSTATUS)0xC000038A, "STATUS_ISSUING_CA_UNTRUSTED",
     "The CA that issued the user's smart card certificate is not trusted by the domain controller.", "issuing_ca_untrusted"},
    {(NTSTATUS)0xC000038B, "STATUS_REVOCATION_OFFLINE_C",
     "The revocation status of the user's smart card certificate could not be determined (CRL unreachable or expired on the "
     "domain controller side).",
     "revocation_offline_client_cert"},
    {(NTSTATUS)0xC000038C, "STATUS_PKINIT_CLIENT_FAILURE",
     "The user's smart card certificate is not valid for logon (wrong EKU or signature check failed).", "pkinit_client_failure"},
    {(NTSTATUS)0xC000038D, "STATUS_SMARTCARD_CERT_EXPIRED", "The user's smart card logon certificate has expired.",
     "smartcard_cert_expired"},
    {(NTSTATUS)0xC000040C, "STATUS_REVOCATION_OFFLINE_KDC",
     "The revocation status of the domain controller certificate could not be determined (CRL distribution point "
     "unreachable or CRL expired on the client side).",
     "revocation_offline_kdc_cert"},
    {(NTSTATUS)0xC000040D, "STATUS_ISSUING_CA_UNTRUSTED_KDC",
     "The CA that issued the domain controller certificate is not trusted by this machine.", "issuing_ca_untrusted_kdc"},
    {(NTSTATUS)0xC000040E, "STATUS_KDC_CERT_EXPIRED", "The domain controller certificate used for smart card logon has expired.",
     "kdc_cert_expired"},
    {(NTSTATUS)0xC000040F, "STATUS_KDC_CERT_REVOKED", "The domain controller certificate used for smart card logon has been revoked.",
     "kdc_cert_revoked"},
};

struct ReasonRow {
    NTSTATUS code;
    const char *reason;
};

const ReasonRow WindowsReasons[] = {
    {(NTSTATUS)0xC000005E, "windows_no_logon_servers"},   {(NTSTATUS)0xC000006F, "windows_invalid_logon_hours"},
    {(NTSTATUS)0xC0000070, "windows_invalid_workstation"}, {(NTSTATUS)0xC0000071, "windows_password_expired"},
    {(NTSTATUS)0xC0000072, "windows_account_disabled"},   {(NTSTATUS)0xC00000DF, "windows_domain_not_found"},
    {(NTSTATUS)0xC0000133, "windows_time_skew"},          {(NTSTATUS)0xC0000193, "windows_account_expired"},
    {(NTSTATUS)0xC0000224, "windows_password_must_change"}, {(NTSTATUS)0xC0000234, "windows_account_locked_out"},
};

struct ErrorText {
    DWORD error;
    const char *text;
};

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

const PkiRow *FindPki(NTSTATUS code) {
    for (const PkiRow &row : PkiStatusTable)
        if (row.status == code) return &row;
    return nullptr;
}

const char *FindWindowsReason(NTSTATUS code) {
    for (const ReasonRow &row : WindowsReasons)
        if (row.code == code) return row.reason;
    return nullptr;
}

void SetOut(const WString &text, CREDENTIAL_PROVIDER_STATUS_ICON icon, LPWSTR *ppszText, CREDENTIAL_PROVIDER_STATUS_ICON *pIcon) {
    if (ppszText) {
        CoTaskMemFree(*ppszText);
        *ppszText = nullptr;
        SHStrDupW(text.c_str(), ppszText);
    }
    if (pIcon) *pIcon = icon;
}

WString Localized(const char *key, const WCHAR *fallback) { return GetProviderText(key, fallback); }

}  // namespace

IFACEMETHODIMP CWinCredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR *ppszOptionalStatusText,
                                            CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    DWORD lastError = GetLastError();
    WString user = FieldText(QFI_LARGE_TEXT);
    LogMessage(W("ReportResult: ntsStatus=0x%08X ntsSubstatus=0x%08X user=%s"), static_cast<unsigned>(ntsStatus),
               static_cast<unsigned>(ntsSubstatus), user.c_str());
    if (ppszOptionalStatusText) *ppszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_NONE;

    bool matched = false;
    for (const MessageRow &row : ReportResultMessageTable) {
        if (row.status == ntsStatus && row.substatus == ntsSubstatus) {
            SetOut(Localized(row.key, row.text), row.icon, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
            matched = true;
            break;
        }
    }
    const PkiRow *subPki = FindPki(ntsSubstatus);
    const PkiRow *statusPki = FindPki(ntsStatus);
    if (statusPki)
        LogMessage(W("ReportResult: ntsStatus 0x%08X = %S - %S"), static_cast<unsigned>(ntsStatus), statusPki->name,
                   statusPki->description);
    if (subPki)
        LogMessage(W("ReportResult: ntsSubstatus 0x%08X = %S - %S"), static_cast<unsigned>(ntsSubstatus), subPki->name,
                   subPki->description);
    if (!matched && ntsStatus == (NTSTATUS)0xC000006D && subPki) {
        WString text = Localized("Sentrel.Qr.ReportResult.SmartCardPkiError",
                                 W("Smart card logon failed due to a certificate (PKI) problem. Please contact your system administrator."));
        text += W(" [") + Utf8ToWide(subPki->name) + W("]");
        SetOut(text, CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    }

    bool success = ntsStatus >= 0;
    WString localName;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        localName = _localUserName;
    }
    bool localUser = _fLocalUser && !localName.empty();
    std::string auditUser = WideToUtf8(localUser ? localName : user);
    std::string reason;
    if (success) {
        reason = "windows_logon_success";
    } else if (subPki) {
        reason = subPki->reason;
    } else if (statusPki) {
        reason = statusPki->reason;
    } else if (const char *r = FindWindowsReason(ntsSubstatus)) {
        reason = r;
    } else if (const char *r2 = FindWindowsReason(ntsStatus)) {
        reason = r2;
    } else {
        reason = "windows_logon_failed";
    }
    char detail[129];
    snprintf(detail, sizeof(detail), "{\"stage\":\"windows_logon\",\"ntStatus\":\"0x%08X\",\"ntSubstatus\":\"0x%08X\",\"localUser\":%s}",
             static_cast<unsigned>(ntsStatus), static_cast<unsigned>(ntsSubstatus), localUser ? "true" : "false");
    std::string description = success ? "Windows logon completed after QR Code Passwordless Login. User: " + auditUser
                                      : "Windows logon failed after QR Code Passwordless Login (" + reason + "). User: " + auditUser;
    ReportAuditEvent(success ? "USER_LOGIN_SUCCESS" : "USER_LOGIN_ERROR", auditUser, "QR", _fOffline ? "offline" : "online",
                     reason, description, detail, false);
    if (success) return S_OK;

    LogMessage(W("Logon failed. Erasing password."));
    ChangeFieldString(QFI_PASSWORD, W(""));

    bool detailed = false;
    if (localUser) {
        LogMessage(W("ReportResult: Local user logon failed. Status: 0x%08X, Substatus: 0x%08X"), static_cast<unsigned>(ntsStatus),
                   static_cast<unsigned>(ntsSubstatus));
        // Only a wrong password makes the stored one useless; any other refusal is about the account.
        if (ShouldDeleteStoredLocalCredential(LsaNtStatusToWinError(ntsStatus))) DeleteLocalUserCredential(localName.c_str());
        if (ntsStatus == (NTSTATUS)0xC000006D) {
            _fLocalRetry = 1;
            WString message = GetProviderText("Sentrel.LocalUser.Error.IncorrectPassword",
                                              W("Incorrect password. Please enter your current Windows password."));
            {
                std::lock_guard<std::recursive_mutex> lock(_fieldLock);
                _localRetryMessage = message;
            }
            SetOut(message, CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
            detailed = true;
        } else if (ntsStatus == (NTSTATUS)0xC0000071 || ntsStatus == (NTSTATUS)0xC0000224) {
            _fLocalUserPath = 0;
            _fLocalRetry = 0;
            SetOut(Localized("Sentrel.LocalUser.Error.PasswordExpired", W("Your password has expired. Please change it through another method.")),
                   CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        } else if (ntsStatus == (NTSTATUS)0xC0000072) {
            _fLocalUserPath = 0;
            _fLocalRetry = 0;
            SetOut(Localized("Sentrel.LocalUser.Error.AccountDisabled", W("This account is disabled.")), CPSI_ERROR,
                   ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        } else {
            _fLocalUserPath = 0;
            _fLocalRetry = 0;
            if (ntsStatus == (NTSTATUS)0xC0000234 || ntsSubstatus == (NTSTATUS)0xC0000234)
                SetOut(Localized("Sentrel.LocalUser.Error.AccountLockedOut", W("This account is locked out. Please contact your administrator.")),
                       CPSI_ERROR, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
            detailed = ntsStatus == (NTSTATUS)0xC00000DF;
        }
    } else {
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
        text = std::string(subPki->name) + " - " + subPki->description;
    } else {
        text = "Unknown error occurred";
        for (const ErrorText &e : LastErrorTexts)
            if (e.error == lastError) text = e.text;
    }
    LogMessage(W("Detailed error: %S"), text.c_str());
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(computer, &size)) LogMessage(W("Computer name: %s"), computer);
    WString domain = GetDnsDomainName();
    if (!domain.empty()) LogMessage(W("Domain name: %s"), domain.c_str());
    if (!user.empty()) LogMessage(W("Attempted login user: %s"), user.c_str());
    return S_OK;
}
