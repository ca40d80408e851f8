// The logon-result tables the tiles share.
#include "logon_results.h"

// The table has exactly kPkinitFailureCount (20) initializers. Each row pairs an NTSTATUS with its
// symbolic name, an English description and an audit reason; tiles append the name to
// kSmartCardPkiErrorText. Lookup is a linear scan, so row order does not matter, but a duplicate
// code would hide its later row. With fewer than 20 initializers the trailing rows would be
// zero-filled, with code 0 and null strings, and FindPkinitFailure(0) would return one of them.
const PkinitFailure PkinitFailureTable[kPkinitFailureCount] = {
    {(NTSTATUS)0xC0000320, W("STATUS_PKINIT_FAILURE"),
     W("The Kerberos client could not validate the domain controller (KDC) certificate during smart card logon."), "pkinit_failure"},
    {(NTSTATUS)0xC0000321, W("STATUS_SMARTCARD_SUBSYSTEM_FAILURE"),
     W("The Kerberos protocol encountered an error while using the smart card subsystem."), "smartcard_subsystem_failure"},
    {(NTSTATUS)0xC0000380, W("STATUS_SMARTCARD_WRONG_PIN"), W("An incorrect PIN was presented to the smart card."),
     "smartcard_wrong_pin"},
    {(NTSTATUS)0xC0000381, W("STATUS_SMARTCARD_CARD_BLOCKED"), W("The smart card is blocked (too many incorrect PIN attempts)."),
     "smartcard_card_blocked"},
    {(NTSTATUS)0xC0000382, W("STATUS_SMARTCARD_CARD_NOT_AUTHENTICATED"), W("No PIN was presented to the smart card."),
     "smartcard_card_not_authenticated"},
    {(NTSTATUS)0xC0000383, W("STATUS_SMARTCARD_NO_CARD"), W("No smart card is available."), "smartcard_no_card"},
    {(NTSTATUS)0xC0000384, W("STATUS_SMARTCARD_NO_KEY_CONTAINER"),
     W("The requested key container does not exist on the smart card."), "smartcard_no_key_container"},
    {(NTSTATUS)0xC0000385, W("STATUS_SMARTCARD_NO_CERTIFICATE"), W("The requested certificate does not exist on the smart card."),
     "smartcard_no_certificate"},
    {(NTSTATUS)0xC0000386, W("STATUS_SMARTCARD_NO_KEYSET"), W("The requested keyset does not exist on the smart card."),
     "smartcard_no_keyset"},
    {(NTSTATUS)0xC0000387, W("STATUS_SMARTCARD_IO_ERROR"), W("A communication error with the smart card occurred."),
     "smartcard_io_error"},
    {(NTSTATUS)0xC0000388, W("STATUS_DOWNGRADE_DETECTED"),
     W("No domain controller that supports smart card logon could be contacted."), "downgrade_detected"},
    {(NTSTATUS)0xC0000389, W("STATUS_SMARTCARD_CERT_REVOKED"), W("The user's smart card logon certificate has been revoked."),
     "smartcard_cert_revoked"},
    {(NTSTATUS)0xC000038A, W("STATUS_ISSUING_CA_UNTRUSTED"),
     W("The CA that issued the user's smart card certificate is not trusted by the domain controller."), "issuing_ca_untrusted"},
    {(NTSTATUS)0xC000038B, W("STATUS_REVOCATION_OFFLINE_C"),
     W("The revocation status of the user's smart card certificate could not be determined (CRL unreachable or expired on "
       "the domain controller side)."),
     "revocation_offline_client_cert"},
    {(NTSTATUS)0xC000038C, W("STATUS_PKINIT_CLIENT_FAILURE"),
     W("The user's smart card certificate is not valid for logon (wrong EKU or signature check failed)."), "pkinit_client_failure"},
    {(NTSTATUS)0xC000038D, W("STATUS_SMARTCARD_CERT_EXPIRED"), W("The user's smart card logon certificate has expired."),
     "smartcard_cert_expired"},
    {(NTSTATUS)0xC000040C, W("STATUS_REVOCATION_OFFLINE_KDC"),
     W("The revocation status of the domain controller certificate could not be determined (CRL distribution point "
       "unreachable or CRL expired on the client side)."),
     "revocation_offline_kdc_cert"},
    {(NTSTATUS)0xC000040D, W("STATUS_ISSUING_CA_UNTRUSTED_KDC"),
     W("The CA that issued the domain controller certificate is not trusted by this machine."), "issuing_ca_untrusted_kdc"},
    {(NTSTATUS)0xC000040E, W("STATUS_KDC_CERT_EXPIRED"), W("The domain controller certificate used for smart card logon has expired."),
     "kdc_cert_expired"},
    {(NTSTATUS)0xC000040F, W("STATUS_KDC_CERT_REVOKED"),
     W("The domain controller certificate used for smart card logon has been revoked."), "kdc_cert_revoked"},
};

namespace {

// The file-local row of the other Windows failures: only a code and its audit reason, without the
// name and description the smart-card rows carry.
struct ReasonRow {
    NTSTATUS code;
    const char *reason;
};

// Ten rows, each reason prefixed "windows_". They are scanned in order like the smart-card table,
// so codes must stay unique for each reason to be reachable.
const ReasonRow WindowsLogonReasons[] = {
    {(NTSTATUS)0xC000005E, "windows_no_logon_servers"},     {(NTSTATUS)0xC000006F, "windows_invalid_logon_hours"},
    {(NTSTATUS)0xC0000070, "windows_invalid_workstation"},  {(NTSTATUS)0xC0000071, "windows_password_expired"},
    {(NTSTATUS)0xC0000072, "windows_account_disabled"},     {(NTSTATUS)0xC00000DF, "windows_domain_not_found"},
    {(NTSTATUS)0xC0000133, "windows_time_skew"},            {(NTSTATUS)0xC0000193, "windows_account_expired"},
    {(NTSTATUS)0xC0000224, "windows_password_must_change"}, {(NTSTATUS)0xC0000234, "windows_account_locked_out"},
};

}  // namespace

// The pointer refers into the static table and stays valid for the whole program.
const PkinitFailure *FindPkinitFailure(NTSTATUS code) {
    for (const PkinitFailure &row : PkinitFailureTable)
        if (row.code == code) return &row;
    return nullptr;
}

// Returns the row's string literal, so the caller never frees it.
const char *FindWindowsLogonReason(NTSTATUS code) {
    for (const ReasonRow &row : WindowsLogonReasons)
        if (row.code == code) return row.reason;
    return nullptr;
}

// The sub-status is tried before the status at each stage, and every smart-card row is tried
// before any other Windows row. For example, status 0xC0000234 with sub-status 0xC0000380 gives
// "smartcard_wrong_pin", not "windows_account_locked_out". Status 0xC0000072 with sub-status 0
// matches nothing on the sub-status and gives "windows_account_disabled".
const char *LogonAuditReason(NTSTATUS status, NTSTATUS substatus) {
    // NTSTATUS is signed and the failure codes have the high bit set, so (NTSTATUS)0xC0000380 is
    // negative. Success and informational or warning values are zero or positive and all count as
    // success.
    if (status >= 0) return "windows_logon_success";
    if (const PkinitFailure *row = FindPkinitFailure(substatus)) return row->reason;
    if (const PkinitFailure *row = FindPkinitFailure(status)) return row->reason;
    if (const char *reason = FindWindowsLogonReason(substatus)) return reason;
    if (const char *reason = FindWindowsLogonReason(status)) return reason;
    return "windows_logon_failed";
}

// Only the exact (status, sub-status) pair matches; a row for the status alone does not act as a
// fallback. count must not exceed the caller's table, which the array template overload guarantees
// by passing N.
const LogonStatusMessage *FindLogonStatusMessage(const LogonStatusMessage *table, size_t count, NTSTATUS status,
                                                 NTSTATUS substatus) {
    for (size_t i = 0; i < count; ++i)
        if (table[i].status == status && table[i].substatus == substatus) return &table[i];
    return nullptr;
}
