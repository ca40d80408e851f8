// kelvaro-tpm-service run as the installer runs it, on a fresh machine: the card's creation, its recreation when the
// device has gone, elevation refused, removal through tpmvscmgr, and the tool's argument errors. The tool echoes
// trace lines on its console only while the trace log is on, so the machine has DebugMode "1".
#include <windows.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CardSecrets.h"
#include "account_lookup.h"
#include "card_record.h"
#include "child_process.h"
#include "log_fixture.h"
#include "machine.h"
#include "test_util.h"

namespace {

using tw::testing::ChildResult;
using tw::testing::Narrow;

// Runs the tool as a child process, then checks its console output, the security ini and the
// simulated smart cards; the base fixture gets the tool's log name.
class TpmToolTest : public tw::testing::LoggingMachineTest {
protected:
    TpmToolTest() : LoggingMachineTest("KELVARO_TPM") {}

    void SetUp() override {
        LoggingMachineTest::SetUp();
        std::string error;
        // tpmvscmgr is placed at its System32 path because uninstall starts it from there; one
        // test deletes it to see a failed start.
        ASSERT_TRUE(twmachine::InstallProgram("C:\\Windows\\System32\\tpmvscmgr.exe", tw::testing::BinPath("tpmvscmgr"),
                                              &error))
            << error;
    }

    // Each run is a fresh process; PAL_ELEVATED in its environment grants elevation with "1" and
    // refuses it with "0".
    ChildResult Tool(const std::vector<std::string> &args, bool elevated = true) {
        std::vector<std::string> argv{tw::testing::BinPath("kelvaro-tpm-service")};
        argv.insert(argv.end(), args.begin(), args.end());
        return tw::testing::RunChild(argv, {{"PAL_ELEVATED", elevated ? "1" : "0"}}, 120000);
    }

    // Reads one key of the security ini; an absent key reads as "<missing>" in these tests.
    static std::string Ini(const WCHAR *key) { return tw::testing::SecurityIniSetting(key); }
    static void SetIni(const WCHAR *key, const WCHAR *value) { ASSERT_TRUE(tw::testing::SetSecurityIniSetting(key, value)); }
    static std::vector<PAL_SMART_CARD_INFO> Cards() { return tw::testing::VirtualSmartCards(); }

    // Each started process is recorded as a JSON line, so backslashes appear doubled in the
    // expected text.
    std::string Launches() { return tw::testing::ReadHostFile(host("processes/launches.jsonl")); }

    // One installation that succeeded; the card's instance id.
    std::string Install() {
        ChildResult r = Tool({"install"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // The returned sdinstance entry is what later steps use to remove or compare the card.
        return Ini(W("sdinstance"));
    }
};

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(TpmToolTest, FirstInstallCreatesTheCardAndASecondRunFindsIt) {
    // The security ini must not exist yet; the first install has to create it.
    ASSERT_EQ(GetFileAttributesW(GetSecurityIniPath().c_str()), INVALID_FILE_ATTRIBUTES);
    ChildResult r = Tool({"install"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char *line : {"Doing TPM Action.", "Triggered TPM Action.", "does not exist. Creating new one.",
                             "The text file path is created.", "Start initializing security device.",
                             "CoCreateInstanceAsAdmin done.",
                             "CreateVirtualSmartCard done with instance 'ROOT\\SMARTCARDREADER\\0000'",
                             "InitSD returned 0x00000000 (details in TARNWICK_CP_QR_*.log).",
                             "Setting files updated. Returning TRUE.", "TPM Installed Successfully"})
        EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
    // Console lines carry the trace log's time stamp.
    EXPECT_EQ(r.out.rfind("[", 0), 0u) << r.out;
    // Position 20 follows the 20 characters "[YYYY-MM-DD HH:MM:SS", so the first console line is a
    // stamped trace line.
    EXPECT_EQ(r.out.find("] Doing TPM Action."), 20u) << r.out;

    EXPECT_EQ(Ini(W("sdinitialized")), "true");
    EXPECT_EQ(Ini(W("sdinstance")), "ROOT\\SMARTCARDREADER\\0000");
    std::vector<PAL_SMART_CARD_INFO> cards = Cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(Narrow(cards[0].FriendlyName), "KELVARO-TPM");
    EXPECT_TRUE(cards[0].Present);
    // The card takes the built-in PIN.
    EXPECT_TRUE(PresentCardPin(cards[0].ReaderName)) << GetLastError();
    // Both log files: the tool's and the card creation's.
    EXPECT_TRUE(Logged("TPM Installed Successfully"));
    EXPECT_TRUE(Logged("CreateVirtualSmartCard done with instance"));

    // The second run reads sdinitialized=true and must not create another card.
    r = Tool({"install"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "VirtualSmartCard: IsTPMInstalled: sdinitialized=true")) << r.out;
    EXPECT_TRUE(Has(r.out, "TPM is already initialized.")) << r.out;
    EXPECT_FALSE(Has(r.out, "Start initializing security device.")) << r.out;
    EXPECT_EQ(Cards().size(), 1u);

    // Any text but "false" counts as initialised.
    SetIni(W("sdinitialized"), W("yes"));
    r = Tool({"install"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(Has(r.out, "TPM is already initialized.")) << r.out;
    // Still one card, because "yes" is read as initialised and no creation is attempted.
    EXPECT_EQ(Cards().size(), 1u);
}

TEST_F(TpmToolTest, CardSecretsAreSettingsAndNeverLogged) {
    // 18 bytes are the eight UTF-16 characters plus the NUL.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Kelvaro\\Sentrel"), W("CardPin"), REG_SZ,
                              W("11223344"), 18),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Kelvaro\\Sentrel"), W("CardPuk"), REG_SZ,
                              W("55667788"), 18),
              ERROR_SUCCESS);
    ChildResult r = Tool({"install"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<PAL_SMART_CARD_INFO> cards = Cards();
    ASSERT_EQ(cards.size(), 1u);
    // The card accepts the PIN taken from the settings.
    EXPECT_TRUE(PresentCardPin(cards[0].ReaderName)) << GetLastError();  // the configured PIN
    // None of these strings, the configured PIN and PUK among them, may show in console output,
    // error output or the log.
    for (const char *secret : {"11223344", "55667788", "72935067", "30571948"}) {
        EXPECT_FALSE(Has(r.out + r.err, secret)) << secret;
        EXPECT_FALSE(Logged(secret)) << secret;
    }
}

TEST_F(TpmToolTest, AGoneDeviceIsRecreatedAndItsNewInstanceRecorded) {
    struct Case {
        const char *what;
        bool remove;  // removed from the machine, or still there but not present
    } cases[] = {{"card removed", true}, {"device not present", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a successful install that records the instance id.
        std::string first = Install();
        ASSERT_FALSE(first.empty());
        WString id = tw::testing::Wide(first);
        if (c.remove) {
            ASSERT_EQ(PalRemoveVirtualSmartCard(id.c_str()), ERROR_SUCCESS);
        } else {
            // The device stays on the machine but is marked not present; only the Present field is
            // changed.
            PAL_VIRTUAL_SMART_CARD_CHANGE change{};
            change.Fields = PAL_CARD_SET_PRESENT;
            change.Present = FALSE;
            ASSERT_EQ(PalSetVirtualSmartCard(id.c_str(), &change), ERROR_SUCCESS);
        }
        ChildResult r = Tool({"install"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        for (const char *line : {"device=NOT PRESENT", "is marked initialized but its virtual smart card is gone",
                                 "Virtual smart card recreated.", "IsTPMInstalled (after recreate): sdinitialized=true",
                                 "TPM Installed Successfully"})
            EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
        std::string second = Ini(W("sdinstance"));
        // The old device still exists, so its instance number is taken and the recreated card must
        // get another one.
        if (!c.remove) {
            EXPECT_NE(second, first);  // a removed card's number is free again
        }
        EXPECT_EQ(Ini(W("sdinitialized")), "true");
        bool presentNew = false;
        for (const PAL_SMART_CARD_INFO &card : Cards())
            if (Narrow(card.InstanceId) == second) presentNew = card.Present;
        EXPECT_TRUE(presentNew);
        // Clean slate for the next case.
        for (const PAL_SMART_CARD_INFO &card : Cards()) PalRemoveVirtualSmartCard(card.InstanceId);
        // Resetting sdinitialized makes the next case's Install() create a card rather than find
        // one.
        SetIni(W("sdinitialized"), W("false"));
    }
}

TEST_F(TpmToolTest, RefusedElevationFailsAFirstInstallOnly) {
    // With elevation refused, the first install cannot create the card and exits with 1.
    ChildResult r = Tool({"install"}, false);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "CoCreateInstanceAsAdmin failed with error 0x800704C7")) << r.out;
    EXPECT_TRUE(Has(r.out, "InitSD returned 0x800704C7")) << r.out;
    EXPECT_TRUE(Has(r.out, "TPM Install Failed")) << r.out;
    EXPECT_TRUE(Cards().empty());
    // sdinitialized is not written on this path, though the ini file itself is created.
    EXPECT_EQ(Ini(W("sdinitialized")), "<missing>");
    EXPECT_NE(GetFileAttributesW(GetSecurityIniPath().c_str()), INVALID_FILE_ATTRIBUTES);  // the ini file was made

    // A recorded card that has gone, and the recreation refused: the installation goes on.
    std::string first = Install();
    // The recorded card is removed, so the next run must try to recreate it.
    ASSERT_EQ(PalRemoveVirtualSmartCard(tw::testing::Wide(first).c_str()), ERROR_SUCCESS);
    r = Tool({"install"}, false);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Recreating the virtual smart card failed: InitSD returned 0x800704C7")) << r.out;
    EXPECT_TRUE(Has(r.out, "Not failing the installation; the next run of this step retries.")) << r.out;
    EXPECT_TRUE(Has(r.out, "TPM Installed Successfully")) << r.out;
    // The refused recreation leaves the recorded instance as it was.
    EXPECT_EQ(Ini(W("sdinstance")), first);

    // A machine without a TPM fails the first creation as well.
    for (const PAL_SMART_CARD_INFO &card : Cards()) PalRemoveVirtualSmartCard(card.InstanceId);
    SetIni(W("sdinitialized"), W("false"));
    DWORD none = 0;
    // The simulated TPM is marked absent, so with elevation granted the creation itself fails.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\PalSimulation\\Tpm"), W("Present"), REG_DWORD, &none,
                              sizeof none),
              ERROR_SUCCESS);
    r = Tool({"install"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, "CreateVirtualSmartCard failed with error")) << r.out;
    // Set to "false" above and left that way by the failed creation.
    EXPECT_EQ(Ini(W("sdinitialized")), "false");
}

TEST_F(TpmToolTest, UninstallDestroysTheRecordedCardWithTpmvscmgr) {
    std::string instance = Install();
    ASSERT_EQ(Cards().size(), 1u);
    ChildResult r = Tool({"uninstall"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char *line : {"Uninstalling the TPM.",
                             "Destroying virtual smart card instance 'ROOT\\SMARTCARDREADER\\0000'.",
                             "exited with code 0x00000000", "TPM is uninstalled.", "TPM Uninstalled Successfully"})
        EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
    EXPECT_TRUE(Cards().empty());
    EXPECT_EQ(Ini(W("sdinitialized")), "false");
    // The instance entry is kept while sdinitialized is reset.
    EXPECT_EQ(Ini(W("sdinstance")), instance);  // kept as the last record
    // Started by its System32 path, without a shell.
    std::string launches = Launches();
    // The tool must be started by its full System32 path as the application, not through a shell
    // command line.
    EXPECT_TRUE(Has(launches, "\"application\":\"C:\\\\Windows\\\\System32\\\\tpmvscmgr.exe\"")) << launches;
    // The instance argument ends the recorded command line; the JSON doubles each backslash.
    EXPECT_TRUE(Has(launches, "destroy /instance ROOT\\\\SMARTCARDREADER\\\\0000\"")) << launches;

    // Installing again makes a new card.
    EXPECT_FALSE(Install().empty());
    // After reinstalling, only the new card exists.
    EXPECT_EQ(Cards().size(), 1u);
}

TEST_F(TpmToolTest, UninstallWithoutARecordedCardOrWithABadRecordStartsNothing) {
    // Without an ini there is nothing to destroy, and uninstall still exits with 0.
    ChildResult r = Tool({"uninstall"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "TPM is not initialized.")) << r.out;
    EXPECT_EQ(Ini(W("sdinitialized")), "<missing>");  // not written

    // Text in the ini that is no device instance id never reaches a command line.
    SetIni(W("sdinitialized"), W("true"));
    // The value holds quotes and an &, which would split a command line; the tool must reject it
    // as not being a device instance id.
    SetIni(W("sdinstance"), W("X\" & calc /instance \"Y"));
    r = Tool({"uninstall"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "is not a device instance id; tpmvscmgr is not started.")) << r.out;
    EXPECT_TRUE(Has(r.out, "TPM Uninstalled Successfully")) << r.out;
    // No launch of tpmvscmgr may be recorded.
    EXPECT_FALSE(Has(Launches(), "tpmvscmgr"));
    // sdinitialized is still reset to false, though nothing was destroyed.
    EXPECT_EQ(Ini(W("sdinitialized")), "false");

    // tpmvscmgr not installed: the start failure is traced, and the uninstall goes on.
    SetIni(W("sdinstance"), W("ROOT\\SMARTCARDREADER\\0007"));
    // Removes the program placed in SetUp, so starting it fails.
    ASSERT_TRUE(DeleteFileW(W("C:\\Windows\\System32\\tpmvscmgr.exe")));
    r = Tool({"uninstall"});
    EXPECT_EQ(r.exit_code, 0);
    // The traced line gives the full command that could not be started and its error code, while
    // the exit code stays 0.
    EXPECT_TRUE(Has(r.out, "TARNWICKRunExec: could not start 'C:\\Windows\\System32\\tpmvscmgr.exe destroy /instance "
                           "ROOT\\SMARTCARDREADER\\0007': 0x00000002"))
        << r.out;
}

TEST_F(TpmToolTest, ArgumentErrorsExitWithOne) {
    struct Case {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {{{}, "Invalid Argument."},
                 {{"Install"}, "Invalid TPM Action"},
                 {{"installx"}, "Invalid TPM Action"},
                 {{"UNINSTALL"}, "Invalid TPM Action"},
                 {{""}, "Invalid TPM Action"}};
    // Action names match exactly and with case: "Install", "UNINSTALL", "installx" and the empty
    // string are refused, and no argument at all gives a separate message.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        ChildResult r = Tool(c.args);
        EXPECT_EQ(r.exit_code, 1);
        // "Doing TPM Action." is printed before the argument is checked, and "Triggered TPM
        // Action." only after it is accepted.
        EXPECT_TRUE(Has(r.out, "Doing TPM Action.")) << r.out;
        EXPECT_TRUE(Has(r.out, c.line)) << r.out;
        EXPECT_FALSE(Has(r.out, "Triggered TPM Action.")) << r.out;
    }
    // No argument error creates a card.
    EXPECT_TRUE(Cards().empty());
}

}  // namespace
