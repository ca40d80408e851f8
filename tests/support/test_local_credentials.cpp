// Local-account password store on a fresh machine: the Credential Manager record and its round trip, the local
// account decision table, and the network-logon pre-check with the errors that may or may not discard a password.
#include <windows.h>
#include <wincred.h>
#include <ntsecapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "local_credentials.h"
#include "log_fixture.h"
#include "machine_fixture.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Wide-to-UTF-8 conversion, so expected texts can be joined into log lines and searched for in the
// UTF-8 log.
std::string U8(const WString &w) { return WideToUtf8(w); }

// The base fixture is given the log name LOCALCRED. Tests read its trace output through the Log,
// ClearLog and Logged helpers.
class LocalCredentialsTest : public tw::testing::LoggingMachineTest {
protected:
    LocalCredentialsTest() : LoggingMachineTest("LOCALCRED") {}
    static WString Computer() {
        // The buffer holds the longest computer name plus its terminator. GetComputerNameW reads
        // the size as the capacity and writes back the length.
        WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
        EXPECT_TRUE(GetComputerNameW(name, &size));
        return name;
    }
};

TEST_F(LocalCredentialsTest, StoredRecordIsTheGenericLocalMachineCredential) {
    // The target name is a fixed prefix followed by the user name.
    EXPECT_EQ(GetLocalCredentialTargetName(W("kiosk")), W("TarnwickCP_Local_kiosk"));
    ASSERT_TRUE(SaveLocalUserCredential(W("kiosk"), W("Pa55!")));
    EXPECT_TRUE(Logged("SaveLocalUserCredential: Credential saved for user kiosk"));

    PCREDENTIALW cred = nullptr;
    // The record is read back through the Windows API directly, so the checks below see what
    // Credential Manager itself holds.
    ASSERT_TRUE(CredReadW(W("TarnwickCP_Local_kiosk"), CRED_TYPE_GENERIC, 0, &cred));
    EXPECT_EQ(cred->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(cred->Flags, 0u);
    EXPECT_EQ(WString(cred->UserName), W("kiosk"));
    // UTF-16 without a terminator.
    ASSERT_EQ(cred->CredentialBlobSize, 10u);
    // Five characters of two bytes each make 10 bytes, compared against the first 10 bytes of the
    // wide literal.
    EXPECT_EQ(memcmp(cred->CredentialBlob, W("Pa55!"), 10), 0);
    // CredFree releases the buffer that CredReadW allocated.
    CredFree(cred);
}

TEST_F(LocalCredentialsTest, PasswordRoundTripsAndIsNeverLogged) {
    // An ordinary password, an empty one, non-ASCII text with a surrogate pair, and 1280
    // characters. 1280 × 2 = 2560 bytes is the Credential Manager blob maximum.
    const WString passwords[] = {W("Passw0rd!"), W(""), W("p\u00e4ss w\u00f6rd \u20ac\U0001F600"),
                                 WString(1280, W('x'))};
    for (const WString &pw : passwords) {
        SCOPED_TRACE(pw.size());
        // The log is cleared for each password, so the checks below see only this round trip.
        ClearLog();
        ASSERT_TRUE(SaveLocalUserCredential(W("kiosk"), pw.c_str()));
        // The output starts with other text, so a successful read must replace it rather than
        // append to it.
        WString read = W("previous text");
        ASSERT_TRUE(GetLocalUserCredential(W("kiosk"), read));
        EXPECT_EQ(read, pw);
        EXPECT_TRUE(Logged("GetLocalUserCredential: Credential retrieved for user kiosk"));
        // An empty password is skipped here, because find of an empty string matches at position
        // 0.
        if (!pw.empty()) {
            EXPECT_EQ(Log().find(U8(pw)), std::string::npos);
        }
        // The wipe must leave the string empty as well as overwritten.
        SecureWipeText(read);
        EXPECT_TRUE(read.empty());
    }
    // Over the Credential Manager's blob limit: refused with its error.
    ClearLog();
    // 1281 characters are 2562 bytes, two over the limit. CredWriteW rejects them with
    // ERROR_INVALID_PARAMETER (87), which the module logs.
    EXPECT_FALSE(SaveLocalUserCredential(W("kiosk"), WString(1281, W('y')).c_str()));
    EXPECT_TRUE(Logged("SaveLocalUserCredential: CredWriteW failed. Error: 87"));
}

TEST_F(LocalCredentialsTest, DeleteTwiceAndMissingCredential) {
    ASSERT_TRUE(SaveLocalUserCredential(W("kiosk"), W("x")));
    ClearLog();
    EXPECT_TRUE(DeleteLocalUserCredential(W("kiosk")));
    EXPECT_TRUE(Logged("DeleteLocalUserCredential: Credential deleted for user kiosk"));
    // Deleting an absent credential still returns true. Only the log line shows that nothing was
    // there.
    EXPECT_TRUE(DeleteLocalUserCredential(W("kiosk")));
    EXPECT_TRUE(Logged("DeleteLocalUserCredential: No credential found for user kiosk"));

    WString read = W("keep");
    EXPECT_FALSE(GetLocalUserCredential(W("kiosk"), read));
    // 1168 is ERROR_NOT_FOUND from CredReadW when no record exists.
    EXPECT_TRUE(Logged("GetLocalUserCredential: CredReadW failed. Error: 1168"));
}

TEST_F(LocalCredentialsTest, NullArgumentsAreRefused) {
    WString read;
    ClearLog();
    EXPECT_FALSE(SaveLocalUserCredential(nullptr, W("x")));
    EXPECT_FALSE(SaveLocalUserCredential(W("kiosk"), nullptr));
    EXPECT_FALSE(GetLocalUserCredential(nullptr, read));
    EXPECT_FALSE(DeleteLocalUserCredential(nullptr));
    EXPECT_FALSE(PreValidateLocalCredential(W("."), nullptr, W("x")));
    // A null user makes the pre-check set ERROR_INVALID_PARAMETER as the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(PreValidateLocalCredential(W("."), W("kiosk"), nullptr));
    EXPECT_FALSE(IsLocalUserAccount(nullptr, W("")));
    // Each of these four functions logs its own refusal line. The local-account check is not
    // expected to log one.
    for (const char *line :
         {"SaveLocalUserCredential: Invalid parameters", "GetLocalUserCredential: Invalid parameters",
          "DeleteLocalUserCredential: Invalid parameters", "PreValidateLocalCredential: Invalid parameters"})
        EXPECT_TRUE(Logged(line)) << line;
}

TEST_F(LocalCredentialsTest, LocalAccountDecisionTable) {
    // The machine is joined to a domain, and one local account and one domain account are created.
    // The rows can then tell the local lookup apart from the domain setting.
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example.com"), nullptr, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(PalAddAccount(nullptr, W("kiosk"), W("pw"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(PalAddAccount(W("CORP"), W("jdoe"), W("pw"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    WString machine = Computer();
    WString lower = machine;
    // The prefix is lower-cased to show that the machine-name comparison ignores letter case.
    for (WCHAR &c : lower) c = static_cast<WCHAR>(towlower(c));
    struct Case {
        WString account;
        const WCHAR *systemDomain;
        bool local;
        std::string line;
    } cases[] = {
        {W(".\\nobody"), W("corp.example.com"), true, "Detected .\\user format -> local user"},
        {lower + W("\\nobody"), W("corp.example.com"), true, "Domain prefix matches machine name -> local user"},
        {W("CORP\\kiosk"), W("corp.example.com"), false,
         "Domain prefix 'CORP' does not match machine '" + U8(machine) + "' -> domain user"},
        {W("kiosk"), W(""), true, "No domain configured, no domain prefix -> local user"},
        {W("jdoe"), nullptr, true, "No domain configured, no domain prefix -> local user"},
        {W("kiosk"), W("corp.example.com"), true,
         "User 'kiosk' found as local account on machine '" + U8(machine) + "' -> local user"},
        {W("jdoe"), W("corp.example.com"), false,
         "System domain is 'corp.example.com', no prefix in username, not a local account -> domain user"},
        {W("nobody"), W("corp.example.com"), false, "not a local account -> domain user"},
        {W("Administrators"), W("corp.example.com"), false, "not a local account -> domain user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(U8(c.account));
        ClearLog();
        EXPECT_EQ(IsLocalUserAccount(c.account.c_str(), c.systemDomain), c.local);
        // Every decision logs the function's prefix and the reason for the branch it took. The
        // whole log is printed on failure.
        EXPECT_TRUE(Logged("IsLocalUserAccount: ") && Logged(c.line)) << Log();
    }
}

TEST_F(LocalCredentialsTest, PreCheckOnlyALogonFailureMeansAWrongPassword) {
    struct Case {
        const WCHAR *name;
        DWORD flags;
        const WCHAR *password;  // the stored one; the account's is "Right-1"
        bool valid;
        DWORD error;
    } cases[] = {
        {W("ok1"), 0, W("Right-1"), true, ERROR_SUCCESS},
        {W("wrong1"), 0, W("wrong"), false, ERROR_LOGON_FAILURE},
        {W("nonet1"), PAL_ACCOUNT_DENY_NETWORK, W("Right-1"), true, ERROR_SUCCESS},
        {W("nonet2"), PAL_ACCOUNT_DENY_NETWORK, W("wrong"), false, ERROR_LOGON_FAILURE},
        {W("off1"), PAL_ACCOUNT_DISABLED, W("Right-1"), false, ERROR_ACCOUNT_DISABLED},
        {W("exp1"), PAL_ACCOUNT_PASSWORD_EXPIRED, W("Right-1"), false, ERROR_PASSWORD_EXPIRED},
        {W("chg1"), PAL_ACCOUNT_MUST_CHANGE, W("Right-1"), false, ERROR_PASSWORD_MUST_CHANGE},
        {W("lock1"), PAL_ACCOUNT_LOCKED_OUT, W("Right-1"), false, ERROR_ACCOUNT_LOCKED_OUT},
    };
    WString machine = Computer();
    for (const Case &c : cases) {
        SCOPED_TRACE(U8(c.name));
        // Each account's real password is "Right-1". The flags give it one restriction at a time.
        ASSERT_EQ(PalAddAccount(nullptr, c.name, W("Right-1"), nullptr, nullptr, c.flags),
                  static_cast<DWORD>(ERROR_SUCCESS));
        // A null domain, an empty domain and the machine name must all mean the local machine.
        for (const WCHAR *domain : {static_cast<const WCHAR *>(nullptr), W(""), machine.c_str()}) {
            ClearLog();
            // The last error is preset to the one failure that matters, so a valid check must
            // reset it to ERROR_SUCCESS.
            SetLastError(ERROR_LOGON_FAILURE);
            EXPECT_EQ(PreValidateLocalCredential(domain, c.name, c.password), c.valid);
            DWORD err = GetLastError();
            EXPECT_EQ(err, c.error);
            // Only ERROR_LOGON_FAILURE discards the stored password. Disabled, expired,
            // must-change and locked-out accounts keep it, and an account denied network logon
            // still passes with the right password.
            EXPECT_EQ(ShouldDeleteStoredLocalCredential(err), c.error == ERROR_LOGON_FAILURE);
            std::string log = Log();
            if (c.valid)
                EXPECT_NE(log.find("PreValidateLocalCredential: Credential is valid for user " + U8(c.name)),
                          std::string::npos);
            else
                EXPECT_NE(log.find("PreValidateLocalCredential: Credential is invalid for user " + U8(c.name) +
                                   ". Error: " + std::to_string(c.error)),
                          std::string::npos)
                    << log;
            // The real password must never appear in the log, whether the check passes or fails.
            EXPECT_EQ(log.find("Right-1"), std::string::npos);
        }
    }
    // A blank password cannot be checked over the network (account restriction): not a wrong password either.
    ASSERT_EQ(PalAddAccount(nullptr, W("blank1"), W(""), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(PreValidateLocalCredential(W(""), W("blank1"), W("")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCOUNT_RESTRICTION));
    EXPECT_FALSE(ShouldDeleteStoredLocalCredential(ERROR_ACCOUNT_RESTRICTION));
}

}  // namespace
