// What the tiles make of a logon's result: the smart-card and PKINIT failures with their names and audit
// reasons, the audit reasons of the other Windows logon failures, the status-message tables the tiles
// show, and the local-account messages. Every tile that reports results uses these.
#pragma once

#include <windows.h>
#include <credentialprovider.h>

#include <cstddef>

#include "wide_string.h"

struct PkinitFailure {
    NTSTATUS code;
    const WCHAR *name;
    const WCHAR *description;
    const char *reason;  // audit reason
};

inline constexpr size_t kPkinitFailureCount = 20;
extern const PkinitFailure PkinitFailureTable[kPkinitFailureCount];

// The first row with that code; null when none.
const PkinitFailure *FindPkinitFailure(NTSTATUS code);
// The audit reason of another Windows logon failure ("windows_..."); null when the code is not one of them.
const char *FindWindowsLogonReason(NTSTATUS code);
// The audit reason of a logon result: "windows_logon_success" for a status that is not negative; else the
// sub-status's smart-card row, the status's smart-card row, the first of sub-status and status among the
// other Windows failures, and "windows_logon_failed" when none of these knows it.
const char *LogonAuditReason(NTSTATUS status, NTSTATUS substatus);

// A message shown for an exact (status, sub-status) pair. key may be null: the text is then used as it is.
struct LogonStatusMessage {
    NTSTATUS status;
    NTSTATUS substatus;
    const char *key;
    const WCHAR *text;
    CREDENTIAL_PROVIDER_STATUS_ICON icon;
};

// The first row of the table for the pair; null when none.
const LogonStatusMessage *FindLogonStatusMessage(const LogonStatusMessage *table, size_t count, NTSTATUS status,
                                                 NTSTATUS substatus);
template <size_t N>
const LogonStatusMessage *FindLogonStatusMessage(const LogonStatusMessage (&table)[N], NTSTATUS status, NTSTATUS substatus) {
    return FindLogonStatusMessage(table, N, status, substatus);
}

// A text of the language package with its built-in default.
struct TextWithDefault {
    const char *key;
    const WCHAR *text;
};

// The messages of a local account's failed logon (all shown with the error icon).
namespace LocalUserMessages {
inline constexpr TextWithDefault IncorrectPassword{"Sentrel.LocalUser.Error.IncorrectPassword",
                                                   W("Incorrect password. Please enter your current Windows password.")};
inline constexpr TextWithDefault PasswordExpired{"Sentrel.LocalUser.Error.PasswordExpired",
                                                 W("Your password has expired. Please change it through another method.")};
inline constexpr TextWithDefault AccountDisabled{"Sentrel.LocalUser.Error.AccountDisabled", W("This account is disabled.")};
inline constexpr TextWithDefault AccountLockedOut{"Sentrel.LocalUser.Error.AccountLockedOut",
                                                  W("This account is locked out. Please contact your administrator.")};
}  // namespace LocalUserMessages

// The default of the smart-card failure message that a tile shows for a logon failure with a smart-card
// sub-status; the tile appends " [" name "]".
inline constexpr const WCHAR *kSmartCardPkiErrorText =
    W("Smart card logon failed due to a certificate (PKI) problem. Please contact your system administrator.");
