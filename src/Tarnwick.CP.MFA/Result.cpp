// The report of the logon's result: two short texts for well-known failures, the trace lines naming the
// status and sub-status, and the typed password cleared after every failure.
#include <windows.h>
#include <ntsecapi.h>
#include <shlwapi.h>

#include <cstdio>
#include <string>

#include "Credential.h"
#include "logon_results.h"
#include "trace_log.h"

namespace {

// Turns the logon outcome that Windows passes to ReportResult into the tile's status text and
// icon, using the MfaResultMessages table and FindLogonStatusMessage. Both status codes are logged
// in hex, together with a name and description from FindPkinitFailure when it knows the
// sub-status. The password field is emptied on failure, so the next attempt starts blank.
// AnsiToWide turns the hex text into wide text for the trace lines.
const LogonStatusMessage MfaResultMessages[] = {
    {(NTSTATUS)0xC000006D, 0, nullptr, W("[KI] Incorrect password or username."), CPSI_ERROR},
    {(NTSTATUS)0xC000006E, (NTSTATUS)0xC0000072, nullptr, W("[KI] The account is disabled."), CPSI_WARNING},
};

// These constants repeat the second table row's status pair for the password-clearing test below.
constexpr NTSTATUS kAccountRestriction = (NTSTATUS)0xC000006E;
constexpr NTSTATUS kAccountDisabled = (NTSTATUS)0xC0000072;

// For example 0x1F gives "1f"; 16 chars hold the 8 hex digits of any 32-bit value plus the
// terminator.
WString HexText(NTSTATUS value) {
    char text[16];
    snprintf(text, sizeof(text), "%x", static_cast<unsigned>(value));
    return AnsiToWide(text);
}

}  // namespace

WString AnsiToWide(const std::string &text) {
    // The length passed includes the terminator, so the count does too. For example "ab" gives 3,
    // and the resize keeps 2. Empty text gives 1 and keeps 0, and a failed conversion returns
    // empty text.
    int count = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size() + 1), nullptr, 0);
    if (count <= 0) return WString();
    WString wide(static_cast<size_t>(count), 0);
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size() + 1), wide.data(), count);
    wide.resize(static_cast<size_t>(count - 1));
    return wide;
}

IFACEMETHODIMP CQuorBasicCredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR *ppszOptionalStatusText,
                                                  CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    LogMessage(W("REPORT-RESULT-START"));
    if (ntsStatus != 0) LogMessage(W("ntsStatus: %s"), HexText(ntsStatus).c_str());
    if (ntsSubstatus != 0) {
        LogMessage(W("ntsSubstatus: %s"), HexText(ntsSubstatus).c_str());
        if (const PkinitFailure *row = FindPkinitFailure(ntsSubstatus))
            LogMessage(W("ntsSubstatus is %s - %s"), row->name, row->description);
    }
    // Both outputs are reset, so a status with no table row shows no text and no icon.
    if (ppszOptionalStatusText) *ppszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_NONE;

    if (const LogonStatusMessage *row = FindLogonStatusMessage(MfaResultMessages, ntsStatus, ntsSubstatus)) {
        // The icon is set only when the text was duplicated, so an icon never appears without its
        // text. The text is allocated by SHStrDupW and belongs to the caller.
        if (ppszOptionalStatusText && SUCCEEDED(SHStrDupW(row->text, ppszOptionalStatusText)) && pcpsiOptionalStatusIcon)
            *pcpsiOptionalStatusIcon = row->icon;
    }
    // Every NTSTATUS with the error severity reads as negative here, so every failed logon empties
    // the typed password; success and informational statuses leave it.
    if (ntsStatus < 0 || (ntsStatus == kAccountRestriction && ntsSubstatus != kAccountDisabled)) {
        LogMessage(W("LOGON-FAIL-AT-REPORT-RESULT"));
        ChangeFieldString(SFI_PASSWORD, W(""));
    } else {
        LogMessage(W("ALL-IS-WELL"));
    }
    return S_OK;
}
