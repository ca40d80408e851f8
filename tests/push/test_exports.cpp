// The push provider library's exports for the installer, called in the built library on a fresh machine: the TPM
// virtual smart card made only while the ini file does not record one, and without a trace line; its removal
// through the System32 tpmvscmgr; the installer's functions with this library's card creation.
#include "push_host_fixture.h"

#include <winscard.h>

#include <string>
#include <vector>

#include "Package.h"
#include "card_record.h"

namespace {

using tw::testing::Narrow;
using tw::testing::SecurityIniSetting;

using CardExport = int (*)(void);
using SaveUserDetails = int (*)(LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR);
using ValidatePassword = int (*)(LPCSTR, LPCSTR);

// The library loaded by itself, as the installer loads it, on a machine with the push tile and tpmvscmgr.
class PushExportsTest : public pushtest::PushHostTest {
protected:
    void SetUp() override {
        PushHostTest::SetUp();
        std::string error;
        ASSERT_TRUE(twmachine::InstallProgram("C:\\Windows\\System32\\tpmvscmgr.exe", tw::testing::BinPath("tpmvscmgr"),
                                              &error))
            << error;
        setenv("PAL_MODULE_PATH", std::filesystem::path(tw::testing::LibPath("Tarnwick.CP.Push.so")).parent_path().c_str(), 1);
        ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Pw-alice1"), nullptr, nullptr, 0), 0u);
        module_ = LoadLibraryW(tw::testing::Wide(tw::testing::LibPath("Tarnwick.CP.Push.so")).c_str());
        ASSERT_NE(module_, nullptr);
        install_ = Export<CardExport>("IsTPMInstalled");
        uninstall_ = Export<CardExport>("TPMUnInstalled");
        save_ = Export<SaveUserDetails>("save_user_details");
        validate_ = Export<ValidatePassword>("validatepassword");
        ASSERT_TRUE(install_ && uninstall_ && save_ && validate_ && Export<void *>("save_local_user_details"));
        ASSERT_EQ(Export<void *>("enroll_user_certificate"), nullptr);  // the QR library's alone
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
        PushHostTest::TearDown();
    }
    template <class F> F Export(const char *name) {
        return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module_, name)));
    }

    static void SetIni(const WCHAR *key, const WCHAR *value) { ASSERT_TRUE(tw::testing::SetSecurityIniSetting(key, value)); }
    static std::vector<WString> Cards() {
        std::vector<WString> ids;
        for (const PAL_SMART_CARD_INFO &card : tw::testing::VirtualSmartCards()) ids.push_back(card.InstanceId);
        return ids;
    }
    static void RemoveCards() {
        for (const WString &id : Cards()) PalRemoveVirtualSmartCard(id.c_str());
    }
    std::string Launches() { return tw::testing::ReadHostFile(host("processes/launches.jsonl")); }

    HMODULE module_ = nullptr;
    CardExport install_ = nullptr, uninstall_ = nullptr;
    SaveUserDetails save_ = nullptr;
    ValidatePassword validate_ = nullptr;
};

// Only exactly "false", or no record at all, makes a card; every other text counts as made, without a look at the
// card. Nothing is traced either way.
TEST_F(PushExportsTest, IsTPMInstalledMakesACardOnlyWhileNoneIsRecorded) {
    struct Case {
        const WCHAR *initialized;  // null: no ini file
        bool makes;
    } cases[] = {{nullptr, true}, {W("false"), true}, {W("true"), false}, {W("TRUE"), false},
                 {W("False"), false}, {W(""), false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.initialized ? Narrow(c.initialized) : std::string("no ini file"));
        RemoveCards();
        DeleteFileW(GetSecurityIniPath().c_str());
        if (c.initialized) SetIni(W("sdinitialized"), c.initialized);
        EXPECT_EQ(install_(), 1);
        std::vector<WString> cards = Cards();
        if (c.makes) {
            ASSERT_EQ(cards.size(), 1u);
            EXPECT_EQ(SecurityIniSetting(W("sdinitialized")), "true");
            EXPECT_EQ(SecurityIniSetting(W("sdinstance")), Narrow(cards[0]));
        } else {
            EXPECT_TRUE(cards.empty());
            EXPECT_EQ(SecurityIniSetting(W("sdinitialized")), Narrow(c.initialized));
        }
    }
    EXPECT_EQ(Log(), "");
}

TEST_F(PushExportsTest, IsTPMInstalledFailsWhenTheCardCannotBeMade) {
    tw::testing::ScopedEnv notElevated("PAL_ELEVATED", "0");
    EXPECT_EQ(install_(), 0);
    EXPECT_TRUE(Cards().empty());
    EXPECT_EQ(SecurityIniSetting(W("sdinitialized")), "<missing>");
    EXPECT_EQ(Log(), "");
}

// The recorded card is destroyed by the System32 tpmvscmgr, started without a shell; the ini file then says "false"
// and the next IsTPMInstalled makes a new card.
TEST_F(PushExportsTest, TPMUnInstalledDestroysTheRecordedCard) {
    EXPECT_EQ(uninstall_(), 1);  // nothing recorded: nothing started, nothing written
    EXPECT_EQ(SecurityIniSetting(W("sdinitialized")), "<missing>");
    EXPECT_EQ(Launches().find("tpmvscmgr"), std::string::npos);

    ASSERT_EQ(install_(), 1);
    ASSERT_EQ(Cards().size(), 1u);
    EXPECT_EQ(uninstall_(), 1);
    EXPECT_TRUE(Cards().empty());
    EXPECT_EQ(SecurityIniSetting(W("sdinitialized")), "false");
    std::string launches = Launches();
    EXPECT_NE(launches.find("\"application\":\"C:\\\\Windows\\\\System32\\\\tpmvscmgr.exe\""), std::string::npos)
        << launches;
    EXPECT_NE(launches.find("destroy /instance ROOT\\\\SMARTCARDREADER\\\\0000"), std::string::npos)
        << launches;

    ASSERT_EQ(install_(), 1);
    EXPECT_EQ(Cards().size(), 1u);

    // A record that is no device instance id never reaches a command line.
    RemoveCards();
    SetIni(W("sdinstance"), W("X\" & calc /instance \"Y"));
    const size_t before = Launches().size();
    EXPECT_EQ(uninstall_(), 1);
    EXPECT_EQ(Launches().size(), before);
    EXPECT_EQ(SecurityIniSetting(W("sdinitialized")), "false");
    EXPECT_EQ(Log(), "");
}

// The installer's road through this library: its card creation (untraced) before the domain check, then the
// certificates of a machine outside a domain on that card.
TEST_F(PushExportsTest, SaveUserDetailsMakesTheCardWithThisLibrarysBuild) {
    ASSERT_EQ(save_("alice", "alice@example.com", "ignored", "app-1", "https://tenant.example", "Pw-alice1", "sec",
                    "client-1", "client-secret", "push"),
              1);
    std::vector<WString> cards = Cards();
    ASSERT_EQ(cards.size(), 1u) << Log();
    EXPECT_EQ(SecurityIniSetting(W("sdinitialized")), "true");
    EXPECT_EQ(SecurityIniSetting(W("sdinstance")), Narrow(cards[0]));
    EXPECT_TRUE(LsaTARNWICKHasStoredCredential(W("alice"))) << Log();
    EXPECT_EQ(SecurityIniSetting(W("username")), "alice");
    EXPECT_EQ(Log().find("Start initializing security device."), std::string::npos);
    EXPECT_NE(Log().find("CreateSmartCardCertificate("), std::string::npos) << Log();

    EXPECT_NE(validate_("alice", "Pw-alice1"), 0);
    EXPECT_EQ(validate_("alice", "wrong"), 0);
}

}  // namespace
