// Offline vault on a fresh machine: the stored "dpapi1:" form, binding to name, scope and account, the
// strict read rules, OfflineAvailable, the application secret's precedence and its move into the vault.
#include <windows.h>
#include <sddl.h>
#include <winbase.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bytes.h"
#include "child_process.h"
#include "log_fixture.h"
#include "machine_fixture.h"
#include "offline_vault.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

constexpr char kSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char kOtherSid[] = "S-1-5-21-1004336348-1177238915-682003330-1002";
constexpr char kSettings[] = "SOFTWARE\\Kelvaro\\Sentrel";

// Vault values live under Protected\<scope>, one key per scope; the OfflineAvailable flag and
// older plain values live in the per-user key built by UserPath instead.
std::string Path(const std::string &scope) { return std::string(kSettings) + "\\Protected\\" + scope; }
std::string UserPath(const std::string &sid) { return std::string(kSettings) + "\\Users\\" + sid; }

// Writes the bytes exactly as given and adds no terminator, so callers append '\0' for a
// well-formed REG_SZ and leave it off to test unterminated data; the ASSERTs return from this
// function early on failure.
void PutRaw(const std::string &key, const std::string &name, const std::string &bytes, DWORD type = REG_SZ) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name.c_str(), 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

// The value as stored, or "(missing)".
std::string Raw(const std::string &key, const std::string &name) {
    // The size passed in is one less than the buffer, so the last byte stays zero and the result
    // is terminated even when the stored data is not; only REG_SZ is accepted, so any other type
    // also reads as "(missing)".
    char buf[16384] = {};
    DWORD size = sizeof buf - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf,
                     &size) != ERROR_SUCCESS)
        return "(missing)";
    return buf;
}

class OfflineVaultTest : public tw::testing::LoggingMachineTest {
protected:
    OfflineVaultTest() : LoggingMachineTest("VAULT") {}
};

// The cases cover both scope forms, non-ASCII UTF-8 and a value with an embedded NUL and a 0xFF
// byte, so the round trip must keep arbitrary bytes.
TEST_F(OfflineVaultTest, RoundTripsInTheStoredForm) {
    struct Case {
        std::string scope, name, plain;
    } cases[] = {
        {"Machine", "AppSecret", "app-secret-1"},
        {kSid, "DeviceSecret", "device \xC3\xBC secret"},
        {kSid, "RecoveryCodes", "AAAA-1111,BBBB-2222,"},
        {kSid, "OfflineSecret", "JBFHX9CSUMMI2IFV"},
        {kSid, "Binary", std::string("a\0b\xff", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetVaultValue(c.scope, c.name, c.plain));
        std::string stored = Raw(Path(c.scope), c.name);
        // rfind with position 0 matches only at the start, so this checks that the stored text
        // begins with the prefix; substr(7) below skips exactly the seven characters of "dpapi1:".
        ASSERT_EQ(stored.rfind("dpapi1:", 0), 0u) << stored;
        EXPECT_EQ(stored.find(c.plain), std::string::npos);
        EXPECT_FALSE(DecodeBase64(stored.substr(7)).empty());
        // Seeded with junk so the test shows that a successful read replaces the output rather
        // than appending to it.
        std::string back = "junk";
        ASSERT_TRUE(GetVaultValue(c.scope, c.name, back));
        EXPECT_EQ(back, c.plain);
        // The stored text opens through the format function alone, and is bound to its name and scope.
        std::string again;
        // Opening the stored text with only the scope and name shows that nothing else kept in the
        // registry is needed to decrypt it.
        EXPECT_TRUE(UnprotectVaultValue(c.scope, c.name, stored, again));
        EXPECT_EQ(again, c.plain);
    }
    std::string machine;
    EXPECT_TRUE(GetMachineVaultValue("AppSecret", machine));
    EXPECT_EQ(machine, "app-secret-1");
    // The machine helpers read and write the same "Machine" scope that the generic calls use.
    EXPECT_TRUE(SetMachineVaultValue("AppSecret", "app-secret-2"));
    EXPECT_TRUE(GetVaultValue("Machine", "AppSecret", machine));
    EXPECT_EQ(machine, "app-secret-2");
    // The extra entropy is a fixed label, then the name, then the scope, joined by '|', which is
    // what binds a blob to where it was written.
    EXPECT_EQ(BuildVaultEntropy(kSid, "DeviceSecret"), std::string("Pexawin.Calderas.NightlyStore|DeviceSecret|") + kSid);
}

TEST_F(OfflineVaultTest, AValueOpensOnlyUnderItsNameAndScope) {
    ASSERT_TRUE(SetVaultValue(kSid, "DeviceSecret", "bound-secret"));
    const std::string stored = Raw(Path(kSid), "DeviceSecret");
    struct Case {
        std::string scope, name;
    } moved[] = {{kOtherSid, "DeviceSecret"}, {kSid, "OfflineSecret"}, {"Machine", "DeviceSecret"}, {kSid, "devicesecret"}};
    for (const Case &c : moved) {
        SCOPED_TRACE(c.scope + " " + c.name);
        // The copied text is written under another scope or name, so only the binding inside the
        // blob can make the read fail.
        PutRaw(Path(c.scope), c.name, stored + '\0');
        std::string out = "untouched";
        EXPECT_FALSE(GetVaultValue(c.scope, c.name, out));
        // A failed read clears the output instead of leaving "untouched" in it.
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(OfflineVaultTest, StoredTextsThatAreNotAValueReadAsMissing) {
    ASSERT_TRUE(SetVaultValue(kSid, "DeviceSecret", "real"));
    const std::string good = Raw(Path(kSid), "DeviceSecret");
    const std::string body = good.substr(7);
    std::string tampered = good;
    // Always changes the middle character: an 'A' becomes 'B' and anything else becomes 'A', so
    // the blob no longer opens.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    struct Case {
        const char *name;
        std::string bytes;
        DWORD type;
    } cases[] = {
        {"plain older value", std::string("legacy-plain") + '\0', REG_SZ},
        {"no colon", "dpapi1" + body + '\0', REG_SZ},
        {"upper-case prefix", "DPAPI1:" + body + '\0', REG_SZ},
        {"short", std::string("dpapi1") + '\0', REG_SZ},
        {"prefix only", std::string("dpapi1:") + '\0', REG_SZ},
        {"five Base64 characters", std::string("dpapi1:QUJDR") + '\0', REG_SZ},
        {"tampered blob", tampered + '\0', REG_SZ},
        {"not REG_SZ", good + '\0', REG_EXPAND_SZ},
        {"binary", good, REG_BINARY},
        {"8192 bytes without terminator", good + std::string(8192 - good.size(), 'A'), REG_SZ},
        {"empty", std::string(1, '\0'), REG_SZ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PutRaw(Path(kSid), "DeviceSecret", c.bytes, c.type);
        std::string out;
        EXPECT_FALSE(GetVaultValue(kSid, "DeviceSecret", out));
    }
    // The limits of the plain reads: 8191 bytes and a terminator fit, 8192 do not.
    PutRaw(Path(kSid), "OfflineLimit", std::string(8191, '7') + '\0');
    std::string text;
    EXPECT_TRUE(ReadVaultRawValue(kSid, "OfflineLimit", text));
    EXPECT_EQ(text.size(), 8191u);
    PutRaw(Path(kSid), "OfflineLimit", std::string(8192, '7'));
    EXPECT_FALSE(ReadVaultRawValue(kSid, "OfflineLimit", text));
    // The read stops at the first NUL, so "12\0zz" comes back as "12".
    PutRaw(Path(kSid), "OfflineLimit", std::string("12\0zz", 5));
    EXPECT_TRUE(ReadVaultRawValue(kSid, "OfflineLimit", text));
    EXPECT_EQ(text, "12");
}

TEST_F(OfflineVaultTest, RawValuesAreStoredAsGiven) {
    // Raw values get no prefix and no protection; the registry holds exactly the text given.
    EXPECT_TRUE(WriteVaultRawValue(kSid, "OfflineLimit", "10"));
    EXPECT_TRUE(WriteVaultRawValue(kSid, "TotpUsedStep", "57015230"));
    EXPECT_EQ(Raw(Path(kSid), "OfflineLimit"), "10");
    std::string step;
    EXPECT_TRUE(ReadVaultRawValue(kSid, "TotpUsedStep", step));
    EXPECT_EQ(step, "57015230");
    // A raw value is kept per scope, so the same name under another SID reads as missing.
    EXPECT_FALSE(ReadVaultRawValue(kOtherSid, "TotpUsedStep", step));
}

TEST_F(OfflineVaultTest, OfflineAvailableFollowsTheOfflineSecret) {
    EXPECT_FALSE(IsOfflineAvailable(kSid));
    // Storing a non-empty OfflineSecret records "1" in the user key, and storing an empty one
    // records "0".
    ASSERT_TRUE(SetVaultValue(kSid, "OfflineSecret", "JBFHX9CSUMMI2IFV"));
    EXPECT_EQ(Raw(UserPath(kSid), "OfflineAvailable"), "1");
    EXPECT_TRUE(IsOfflineAvailable(kSid));
    ASSERT_TRUE(SetVaultValue(kSid, "OfflineSecret", ""));
    EXPECT_EQ(Raw(UserPath(kSid), "OfflineAvailable"), "0");
    ASSERT_TRUE(SetVaultValue(kSid, "OfflineSecret", "JBFHX9CSUMMI2IFV"));
    // Deleting removes the protected value and also sets the flag to "0".
    DeleteVaultValue(kSid, "OfflineSecret");
    EXPECT_EQ(Raw(Path(kSid), "OfflineSecret"), "(missing)");
    EXPECT_EQ(Raw(UserPath(kSid), "OfflineAvailable"), "0");
    // Deleting with nothing stored still records "0"; other names leave the flag alone.
    DeleteVaultValue(kOtherSid, "OfflineSecret");
    EXPECT_EQ(Raw(UserPath(kOtherSid), "OfflineAvailable"), "0");
    // The flag was already "0" here, so this only shows that DeviceSecret writes and deletes do
    // not raise it.
    ASSERT_TRUE(SetVaultValue(kSid, "DeviceSecret", ""));
    DeleteVaultValue(kSid, "DeviceSecret");
    EXPECT_EQ(Raw(UserPath(kSid), "OfflineAvailable"), "0");

    // Without the flag, an older plain OfflineSecret in the user key counts; with "0" it does not.
    const std::string legacy = "S-1-5-21-1004336348-1177238915-682003330-1003";
    PutRaw(UserPath(legacy), "OfflineSecret", std::string("JBFHX9CSUMMI2IFV") + '\0');
    EXPECT_TRUE(IsOfflineAvailable(legacy));
    PutRaw(UserPath(legacy), "OfflineAvailable", std::string("0") + '\0');
    EXPECT_FALSE(IsOfflineAvailable(legacy));
    // Only an exact "1" counts; a trailing space makes the flag read as unavailable.
    PutRaw(UserPath(legacy), "OfflineAvailable", std::string("1 ") + '\0');
    EXPECT_FALSE(IsOfflineAvailable(legacy));
    // DeleteUserValue works on the per-user key, not on the protected vault key.
    DeleteUserValue(legacy, "OfflineSecret");
    EXPECT_EQ(Raw(UserPath(legacy), "OfflineSecret"), "(missing)");
}

TEST_F(OfflineVaultTest, ScopesMustNameOneKey) {
    // Each refused form is either empty, holds a backslash or parent step that could reach another
    // key, is a malformed SID, or is a reserved name; "machine\\x" is refused even though it only
    // differs from "Machine" by case and a subkey.
    for (const std::string &scope : {std::string(), std::string("machine\\x"), std::string("..\\Users"),
                                     std::string(kSid) + "\\x", std::string("S-1-5-21-x"), std::string("Users")}) {
        SCOPED_TRACE(scope);
        // The log is cleared on each pass so the refusal line found must come from this scope.
        ClearLog();
        EXPECT_FALSE(SetVaultValue(scope, "DeviceSecret", "s"));
        EXPECT_FALSE(WriteVaultRawValue(scope, "OfflineLimit", "1"));
        std::string out;
        EXPECT_FALSE(GetVaultValue(scope, "DeviceSecret", out));
        EXPECT_NE(Log().find("OfflineVault: refused the scope name"), std::string::npos);
    }
    // Refused scopes must leave nothing behind: no Protected\x key and no value written directly
    // under Protected.
    HKEY k = nullptr;
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kSettings) + "\\Protected\\x").c_str(), 0, KEY_READ, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(Raw(std::string(kSettings) + "\\Protected", "DeviceSecret"), "(missing)");
}

TEST_F(OfflineVaultTest, TheProtectedKeyCarriesTheVaultDacl) {
    ASSERT_TRUE(SetVaultValue(kSid, "DeviceSecret", "x"));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaro\\Sentrel\\Protected", 0, READ_CONTROL | KEY_WOW64_64KEY,
                            &k),
              ERROR_SUCCESS);
    BYTE sd[1024];
    DWORD size = sizeof sd;
    // The descriptor is read into a fixed 1024-byte buffer; a larger descriptor would fail this
    // ASSERT rather than be truncated.
    ASSERT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, sd, &size), ERROR_SUCCESS);
    RegCloseKey(k);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
    // A protected DACL in SDDL form with two container-inherited full-access entries, one for
    // SYSTEM and one for the built-in Administrators; any extra or inherited entry changes the
    // text and fails the test.
    EXPECT_EQ(WideToUtf8(text), "D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)");
    LocalFree(text);
    // Calling it again on a key that already carries this DACL still succeeds.
    EXPECT_TRUE(EnsureVaultKey());
}

TEST_F(OfflineVaultTest, AppSecretPrefersTheInstallersPlainValue) {
    // With neither the plain setting nor a vault value present, the result is an empty string.
    EXPECT_EQ(GetAppSecret(), "");
    ASSERT_TRUE(SetMachineVaultValue("AppSecret", "vaulted"));
    EXPECT_EQ(GetAppSecret(), "vaulted");
    // A non-empty plain "Secret" setting wins over the vault, and setting it to empty falls back
    // to the vault again.
    SetSettingValue("Secret", "installer");
    EXPECT_EQ(GetAppSecret(), "installer");
    SetSettingValue("Secret", "");
    EXPECT_EQ(GetAppSecret(), "vaulted");
}

TEST_F(OfflineVaultTest, MigrateAppSecretOutcomes) {
    const char kMigrated[] = "OfflineVault: migrated the app Secret to the protected store.";
    const char kReplaced[] = "OfflineVault: replaced the stale app Secret in the protected store with the installer's value.";
    const char kRemoved[] = "OfflineVault: removed the plaintext app Secret (now only in the protected vault).";
    struct Case {
        const char *name;
        const char *vault;  // nullptr: none
        const char *plain;  // nullptr: none
        const char *expectedVault;
        std::vector<const char *> logged, notLogged;
    } cases[] = {
        {"first move", nullptr, "installer-1", "installer-1", {kMigrated, kRemoved}, {kReplaced}},
        {"stale vault value", "old-value", "installer-2", "installer-2", {kReplaced, kRemoved}, {kMigrated}},
        {"already equal", "same-value", "same-value", "same-value", {kRemoved}, {kMigrated, kReplaced}},
        {"nothing to move", "kept-value", nullptr, "kept-value", {}, {kMigrated, kReplaced, kRemoved}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with no vault value, so the outcomes of earlier cases cannot leak into
        // later ones.
        DeleteVaultValue("Machine", "AppSecret");
        if (c.vault) {
            ASSERT_TRUE(SetMachineVaultValue("AppSecret", c.vault));
        }
        // The exact stored text is captured so the cases that need no change can show the value
        // was left byte for byte as it was.
        std::string storedBefore = Raw(Path("Machine"), "AppSecret");
        if (c.plain) SetSettingValue("Secret", c.plain);
        ClearLog();
        MigrateAppSecret();
        std::string vault;
        EXPECT_TRUE(GetMachineVaultValue("AppSecret", vault));
        EXPECT_EQ(vault, c.expectedVault);
        // In every case, including the one with nothing to move, the plain setting is absent after
        // migration.
        EXPECT_EQ(Raw(kSettings, "Secret"), "(missing)");
        // An equal vault value is not rewritten.
        if (c.vault && (!c.plain || std::string(c.vault) == c.plain)) {
            EXPECT_EQ(Raw(Path("Machine"), "AppSecret"), storedBefore);
        }
        std::string log = Log();
        for (const char *line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line;
        for (const char *line : c.notLogged) EXPECT_EQ(log.find(line), std::string::npos) << line;
        if (c.plain) {
            // The plain secret itself must never appear in the log, only the fixed outcome lines.
            EXPECT_EQ(log.find(c.plain), std::string::npos);
        }
    }
}

// ---- Another account: the blob is bound to the account that wrote it ----

TEST(OfflineVaultChild, ReadVaultAsAnotherAccount) {
    TW_CHILD_ROLE_ONLY("read-vault-account");
    std::string out;
    // The scope comes from the environment set by the parent, and the line printed is what the
    // parent searches for in the child's output.
    bool opened = GetVaultValue(getenv("VAULT_SCOPE"), "DeviceSecret", out);
    printf("opened=%d value=%s\n", opened ? 1 : 0, out.c_str());
}

TEST_F(OfflineVaultTest, AValueWrittenByOneAccountDoesNotOpenForAnother) {
    ASSERT_TRUE(SetVaultValue(kSid, "DeviceSecret", "system-only"));
    // Creates a second account whose SID is handed to the second child run below.
    ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Passw0rd!"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    PAL_ACCOUNT_INFO alice{};
    // The empty loop body just walks the accounts until a name matches case-insensitively; if none
    // matches, alice keeps the last entry read and the ASSERT after the loop fails.
    for (DWORD i = 0; PalEnumAccounts(i, &alice) == ERROR_SUCCESS && lstrcmpiW(alice.Name, W("alice")) != 0; ++i) {
    }
    ASSERT_EQ(WideToUtf8(alice.Name), "alice");
    auto argv = tw::testing::SelfAsChild("OfflineVaultChild.ReadVaultAsAnotherAccount");
    auto same = tw::testing::RunChild(argv, {{"TW_CHILD_ROLE", "read-vault-account"}, {"VAULT_SCOPE", kSid}});
    // Run under the same account that wrote it, the child opens the value.
    EXPECT_NE(same.out.find("opened=1 value=system-only"), std::string::npos) << same.out << same.err;
    auto other = tw::testing::RunChild(argv, {{"TW_CHILD_ROLE", "read-vault-account"},
                                              {"VAULT_SCOPE", kSid},
                                              {"PAL_ACCOUNT", "TARNWICK-PC\\alice"},
                                              {"PAL_ACCOUNT_SID", WideToUtf8(alice.Sid)}});
    // With the account variables naming the new account and its SID, the same read must fail and
    // print opened=0.
    EXPECT_NE(other.out.find("opened=0"), std::string::npos) << other.out << other.err;
}

}  // namespace
