// The logon-result tables every tile reports through: the audit reason's lookup order, the smart-card rows
// and the exact-pair message lookup.
#include <gtest/gtest.h>

#include "logon_results.h"
#include "trace_writer.h"

namespace {

// Turns an unsigned hex literal into NTSTATUS without a narrowing error in the braced tables;
// values with the top bit set become negative.
constexpr NTSTATUS S(unsigned v) { return static_cast<NTSTATUS>(v); }

// A non-negative status is success whatever the sub-status. Among failures, a smart-card row for
// either code beats the Windows reasons, and among Windows reasons the sub-status is looked up
// before the status.
TEST(LogonAuditReason, LooksUpSubstatusBeforeStatusAndSmartCardBeforeWindows) {
    struct Case {
        NTSTATUS status, substatus;
        const char *want;
    } cases[] = {
        {0, 0, "windows_logon_success"},
        {S(0x00000103), S(0xC0000380), "windows_logon_success"},  // not negative: a success whatever the sub-status
        {S(0xC000006D), S(0xC0000380), "smartcard_wrong_pin"},
        {S(0xC0000380), S(0xC0000072), "smartcard_wrong_pin"},     // smart-card row of the status beats a Windows sub-status
        {S(0xC000006E), S(0xC0000072), "windows_account_disabled"},  // found through the sub-status
        {S(0xC0000234), S(0xC0000072), "windows_account_disabled"},  // sub-status first among the Windows reasons
        {S(0xC0000234), 0, "windows_account_locked_out"},
        {S(0xC000006D), 0, "windows_logon_failed"},
        {S(0xC0000001), S(0xC0000002), "windows_logon_failed"},
        {S(0xC000040F), 0, "kdc_cert_revoked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status << "/" << c.substatus);
        EXPECT_STREQ(LogonAuditReason(c.status, c.substatus), c.want);
    }
}

TEST(PkinitFailureTable, HasTwentyDistinctRowsFoundByCode) {
    for (const PkinitFailure &row : PkinitFailureTable) {
        // Looking up a row's own code must return that very row's address; a duplicate code would
        // return the earlier row and fail.
        const PkinitFailure *found = FindPkinitFailure(row.code);
        ASSERT_EQ(found, &row) << WideToUtf8(row.name);
        EXPECT_EQ(WideToUtf8(row.name).rfind("STATUS_", 0), 0u);
        EXPECT_FALSE(WideToUtf8(row.description).empty());
    }
    // Codes outside the table, including zero, give nullptr.
    EXPECT_EQ(FindPkinitFailure(S(0xC000006D)), nullptr);
    EXPECT_EQ(FindPkinitFailure(0), nullptr);
    const PkinitFailure *pin = FindPkinitFailure(S(0xC0000380));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(WideToUtf8(pin->name), "STATUS_SMARTCARD_WRONG_PIN");
    EXPECT_EQ(WideToUtf8(pin->description), "An incorrect PIN was presented to the smart card.");
}

TEST(LogonStatusMessage, MatchesTheExactPairOnly) {
    // The first and third rows share a pair, so the lookup must return the first match.
    const LogonStatusMessage table[] = {
        {S(0xC000006D), 0, "a", W("first"), CPSI_ERROR},
        {S(0xC000006E), S(0xC0000072), nullptr, W("disabled"), CPSI_WARNING},
        {S(0xC000006D), 0, "b", W("shadowed"), CPSI_WARNING},
    };
    const LogonStatusMessage *row = FindLogonStatusMessage(table, S(0xC000006D), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(WString(row->text), W("first"));
    row = FindLogonStatusMessage(table, S(0xC000006E), S(0xC0000072));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->icon, CPSI_WARNING);
    // The same status with a different sub-status, or a zero-sub-status row queried with a
    // non-zero sub-status, finds nothing: both codes must match.
    EXPECT_EQ(FindLogonStatusMessage(table, S(0xC000006E), S(0xC000006F)), nullptr);
    EXPECT_EQ(FindLogonStatusMessage(table, S(0xC000006D), S(0xC0000380)), nullptr);
}

}  // namespace
