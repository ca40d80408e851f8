// The older client's folder, ini value and programs, with a stand-in for its programs installed in a folder whose
// name has a blank; and the command-line quoting those programs read back.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "LegacyClient.h"
#include "child_process.h"
#include "log_fixture.h"
#include "machine.h"
#include "test_util.h"

namespace {

using tw::testing::Narrow;
using tw::testing::Wide;

// Each argument quoted by AppendCommandLineArgument must come back unchanged from
// CommandLineToArgvW, including the empty string, an embedded quote, trailing backslashes,
// backslashes before a quote, a lone tab and a UNC share.
TEST(CommandLineTest, ArgumentsComeBackAsTheyWent) {
    const std::vector<std::string> args = {"plain", "a b", "", "q\"uote", "trail\\", "tr ail\\", "x\\\\\"y",
                                           "\t", "C:\\Program Files\\x", "\\\\server\\share\\"};
    // The program path has a blank, so it must be quoted to come back whole as argv[0].
    WString line = CommandLineForProgram(W("C:\\Some Folder\\tool.exe"));
    for (const std::string &a : args) AppendCommandLineArgument(line, Wide(a));
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    // The count is one more than args.size() because argv[0] is the program.
    ASSERT_EQ(count, static_cast<int>(args.size()) + 1) << Narrow(line);
    EXPECT_EQ(Narrow(argv[0]), "C:\\Some Folder\\tool.exe");
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(Narrow(argv[i + 1]), args[i]) << Narrow(line);
    // CommandLineToArgvW allocates the whole array in one block, which LocalFree releases.
    LocalFree(argv);

    WString plain;
    AppendCommandLineArgument(plain, W("GET_SEC_KEY"));
    AppendCommandLineArgument(plain, W("ROOT\\X\\0000"));
    EXPECT_EQ(Narrow(plain), "GET_SEC_KEY ROOT\\X\\0000");  // nothing added where nothing is needed
    // Only a drive letter followed by a backslash or a \\server prefix counts as absolute; "C:x"
    // is drive-relative, "\x" is root-relative, and three leading backslashes are rejected.
    for (const char *path : {"C:\\x", "c:\\", "\\\\server\\share"})
        EXPECT_TRUE(IsAbsoluteWindowsPath(Wide(path).c_str())) << path;
    for (const char *path : {"", "x.exe", "C:x", "\\x", "\\\\\\x", "tpmvscmgr"})
        EXPECT_FALSE(IsAbsoluteWindowsPath(Wide(path).c_str())) << path;
}

class LegacyClientTest : public tw::testing::LoggingMachineTest {
protected:
    LegacyClientTest() : LoggingMachineTest("TARNWICK_CP_QR") {}

    // The same test program is installed under all three names in a folder whose name has a blank,
    // and the folder is then recorded in the registry with its trailing backslash.
    void Install() {
        for (const char *name : {"TARNWICKUserCFG.exe", "TARNWICKUtil.exe", "TARNWICK.exe"}) {
            std::string error;
            ASSERT_TRUE(twmachine::InstallProgram(std::string("C:\\Legacy Client\\") + name,
                                                  tw::testing::BinPath("legacy_client_double"), &error))
                << error;
        }
        // sizeof counts the terminating null, which a REG_SZ value should include.
        const WCHAR path[] = W("C:\\Legacy Client\\");
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\TarnWick\\Brisvalder Lumentad"), W("Path"), REG_SZ,
                                  path, sizeof path),
                  ERROR_SUCCESS);
    }
    std::string Launches() { return tw::testing::ReadHostFile(host("processes/launches.jsonl")); }
};

TEST_F(LegacyClientTest, NotInstalledRunsNothing) {
    EXPECT_EQ(Narrow(GetLegacyClientPath()), "");
    EXPECT_EQ(RunLegacyUserConfigTool(W("alice")), WString());
    EXPECT_EQ(RunLegacyGetSecKey(W("a"), W("b")), WString());
    PROCESS_INFORMATION util = RunLegacyUtilTool();
    EXPECT_EQ(util.hProcess, nullptr);
    EXPECT_EQ(util.hThread, nullptr);
    // An empty launch log shows that no program was searched for by its bare name.
    EXPECT_EQ(Launches(), "");  // no bare program name was tried
    EXPECT_TRUE(Logged("The legacy client's folder is not recorded; TARNWICK.exe is not started."));

    // A relative folder is no folder either.
    const WCHAR relative[] = W("Legacy\\");
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\TarnWick\\Brisvalder Lumentad"), W("Path"), REG_SZ,
                              relative, sizeof relative),
              ERROR_SUCCESS);
    // The relative path is returned as stored, but nothing is run from it.
    EXPECT_EQ(Narrow(GetLegacyClientPath()), "Legacy\\");
    EXPECT_EQ(RunLegacyGetSecKey(W("a"), W("b")), WString());
    EXPECT_EQ(Launches(), "");
}

TEST_F(LegacyClientTest, ConfigToolGetsTheAccessArgumentAndItsFirstHundredBytesAreKept) {
    Install();
    EXPECT_EQ(Narrow(GetLegacyClientPath()), "C:\\Legacy Client\\");
    // With no setting, the built-in access argument goes before the user name; the double echoes
    // its arguments joined by "|".
    EXPECT_EQ(Narrow(RunLegacyUserConfigTool(W("alice smith"))), "args:Kq7Rm2Tz|alice smith\n");

    // A valid 8-character setting replaces the built-in argument, and output longer than 100 bytes
    // is cut to its first 100.
    SetSettingValue("LegacyToolAccessArgument", "Ab3Cd4Ef");
    std::string out = Narrow(RunLegacyUserConfigTool(W("big:500")));
    EXPECT_EQ(out.size(), 100u);
    EXPECT_EQ(out.rfind("args:Ab3Cd4Ef|big:500\n", 0), 0u) << out;

    SetSettingValue("LegacyToolAccessArgument", "a b");  // not 8 plain characters
    // An invalid setting falls back to the built-in argument, and neither argument may appear in
    // the log.
    EXPECT_EQ(Narrow(RunLegacyUserConfigTool(W("bob"))), "args:Kq7Rm2Tz|bob\n");
    EXPECT_FALSE(Logged("Kq7Rm2Tz"));
    EXPECT_FALSE(Logged("Ab3Cd4Ef"));
}

TEST_F(LegacyClientTest, KeyQueryKeepsTwoThousandBytesAndRunsToItsEnd) {
    Install();
    EXPECT_EQ(Narrow(RunLegacyGetSecKey(W("a b"), W("c\"d"))), "args:GET_SEC_KEY|a b|c\"d\n");
    // Far more than a pipe holds: read to the end, the first 2000 bytes kept.
    std::string out = Narrow(RunLegacyGetSecKey(W("big:200000"), W("x")));
    ASSERT_EQ(out.size(), 2000u);
    EXPECT_EQ(out.rfind("args:GET_SEC_KEY|big:200000|x\n", 0), 0u);
    EXPECT_EQ(out.find_first_not_of('x', 30), std::string::npos);
    std::string launches = Launches();
    // The launch is recorded with the full path, blank included; the backslashes are doubled
    // because the launch log is JSON.
    EXPECT_NE(launches.find("\"application\":\"C:\\\\Legacy Client\\\\TARNWICK.exe\""), std::string::npos) << launches;
}

TEST_F(LegacyClientTest, UtilityHandlesGoToTheCaller) {
    Install();
    // The caller receives both handles, waits for the double's exit code 7, and must close both
    // handles itself.
    PROCESS_INFORMATION util = RunLegacyUtilTool();
    ASSERT_NE(util.hProcess, nullptr);
    ASSERT_NE(util.hThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(util.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(util.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(util.hThread);
    CloseHandle(util.hProcess);
}

TEST_F(LegacyClientTest, PasswordSecretComesFromTheClientsIniFile) {
    // The secret is read from the section named by the user in C:\Windows\TARNWICKSP.ini; an
    // absent user, a name containing ']' and a null user all give an empty string.
    ASSERT_TRUE(WritePrivateProfileStringW(W("alice"), W("encryped_password_secret"), W("b64+cipher=="),
                                           W("C:\\Windows\\TARNWICKSP.ini")));
    EXPECT_EQ(Narrow(ReadLegacyPasswordSecret(W("alice"))), "b64+cipher==");
    EXPECT_EQ(Narrow(ReadLegacyPasswordSecret(W("bob"))), "");
    EXPECT_EQ(Narrow(ReadLegacyPasswordSecret(W("ali]ce"))), "");
    EXPECT_EQ(Narrow(ReadLegacyPasswordSecret(nullptr)), "");
}

}  // namespace
