// The self-service tile as LogonUI drives it: submit, pal's LSA refuses the self-service account, and the
// portal opens from ReportResult in the browser window (embedded, or through the external client); the filter
// keeps the tile to logon and unlock; the tile's logon names no account; a handed-over logon that Windows refuses
// opens the portal too.
#include <windows.h>
#include <credentialprovider.h>
#include <winuser.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "logon_packing.h"
#include "ssp_fixture.h"
#include "tarnwick_client.h"

namespace {

using logonui::Event;
using logonui::GuidText;
using ssptest::SspTest;
using tw::testing::Wide;

const std::string kSsp = GuidText(CLSID_SspProvider);
constexpr char kClientPath[] = "C:\\Program Files\\Kelvaro\\Sentrel\\cef\\tarnwick-client.exe";

class SspPortalTest : public SspTest {
protected:
    // The first event of the kind from the tile, after from.
    Event Wait(const std::string &kind, size_t from = 0) {
        long at = host_->WaitFor([&](const Event &e) { return e.value("event", "") == kind && e.value("clsid", "") == kSsp; },
                                 ssptest::kWaitMs, from);
        EXPECT_GE(at, 0) << "no " << kind;
        return at >= 0 ? host_->Events()[size_t(at)] : Event();
    }
    // The user closes the portal's window once it shows the portal page.
    std::thread CloseThePortalWhenShown() {
        return std::thread([this] {
            HWND window = PalWaitForWindow(W("Quor_MFAWnd"), ssptest::kWaitMs);
            ASSERT_NE(window, nullptr);
            for (int i = 0; i < 400 && !Navigated("complete", "/boarding?source=wcp"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            PalUserCloseWindow(window);
        });
    }
    bool Navigated(const std::string &event, const std::string &part) {
        for (const auto &r : Navigations())
            if (r.event == event && r.url.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST_F(SspPortalTest, SubmitOpensThePortalWhenWindowsRefusesTheLogon) {
    Register(/*filter=*/true);
    StartServer();
    for (CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario : {CPUS_LOGON, CPUS_UNLOCK_WORKSTATION}) {
        SCOPED_TRACE(scenario);
        ClearLog();
        logonui::Host &host = StartHost(scenario);
        ASSERT_EQ(host.Tiles().size(), 1u);
        EXPECT_EQ(host.Tiles()[0].field(SFI_USERNAME)->text, "Password Reset / Unlock Account");
        ASSERT_EQ(host.SelectTile(CLSID_SspProvider), S_OK);
        std::thread user = CloseThePortalWhenShown();
        EXPECT_EQ(host.Submit(), S_OK);
        user.join();

        Event lsa = Wait("lsa");
        EXPECT_EQ(lsa["status"], "0xC000006D");  // the self-service account does not exist
        Event report = Wait("report");
        EXPECT_EQ(report["text"], "Kelvaro - Self Service Portal - Completed.");
        EXPECT_EQ(report["icon"], int(CPSI_SUCCESS));
        EXPECT_FALSE(host.Result().logged_on);
        EXPECT_GE(host.WaitForEvent("creating_window", 0), 0);  // the portal's owner is LogonUI's window
        size_t shown = 0;
        for (const auto &r : Navigations()) shown += r.event == "navigate" && r.url == PortalUrl();
        EXPECT_EQ(shown, scenario == CPUS_LOGON ? 1u : 2u);  // once per submit
        EXPECT_TRUE(Logged("] Redirecting to " + PortalUrl() + "\r\n"));
        host.Stop();
        // Every object the module made is gone after LogonUI let go.
        bool unloadSeen = false;
        for (const Event &e : host.Events())
            if (e.value("event", "") == "unload" && e.value("module", "").find("Tarnwick.CP.SSP") != std::string::npos) {
                EXPECT_EQ(e["can_unload"], "0x00000000");
                unloadSeen = true;
            }
        EXPECT_TRUE(unloadSeen);
        host_.reset();
    }
}

// The tile text names the local account kiosk, with an empty password or with one: the click opens the portal
// with a logon that names no account, so kiosk is neither signed in nor has a failed logon counted against it. A
// text that cannot name an account is submitted as it stands.
TEST_F(SspPortalTest, TheHandOverNeitherSignsAnAccountInNorFailsALogonOfOne) {
    Register(/*filter=*/false);
    StartServer();
    server_->UpdateState([](nlohmann::json &state) { state["portal"]["done"] = true; });  // the portal ends by itself
    ASSERT_EQ(PalAddAccount(nullptr, W("kiosk"), W(""), nullptr, nullptr, 0), DWORD(ERROR_SUCCESS));
    struct Case {
        const char *what;
        WString text;
        const WCHAR *kioskPassword;
        std::string submitted;
    } cases[] = {
        {"kiosk without a password", W("kiosk"), W(""), "Password Reset / Unlock Account"},
        {"kiosk with a password", W("kiosk"), W("Kiosk-pa55word"), "Password Reset / Unlock Account"},
        {"a text that cannot name an account", W("Forgot your password? Reset it here"), W(""),
         "Forgot your password? Reset it here"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetMachineText(kSspProviderKey, nullptr, c.text);
        ASSERT_EQ(PalSetAccount(nullptr, W("kiosk"), c.kioskPassword, PAL_ACCOUNT_KEEP_FLAGS), DWORD(ERROR_SUCCESS));
        logonui::Host &host = StartHost(CPUS_LOGON);
        ASSERT_EQ(host.Tiles().size(), 1u);
        EXPECT_EQ(host.Tiles()[0].field(SFI_USERNAME)->text, tw::testing::Narrow(c.text));
        ASSERT_EQ(host.SelectTile(CLSID_SspProvider), S_OK);
        EXPECT_EQ(host.Submit(), S_OK);

        std::vector<BYTE> bytes;
        ASSERT_TRUE(logonui::ParseHex(Wait("serialization").value("hex", ""), &bytes));
        auto *logon = reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(bytes.data());
        ASSERT_TRUE(UnpackUnlockLogonInPlace(logon, DWORD(bytes.size())));
        const UNICODE_STRING &user = logon->Logon.UserName;
        EXPECT_EQ(tw::testing::Narrow(WString(user.Buffer, user.Length / sizeof(WCHAR))), c.submitted);
        Event lsa = Wait("lsa");
        EXPECT_EQ(lsa["status"], "0xC000006D");
        EXPECT_EQ(lsa["substatus"], "0xC0000064");  // no such user: no account's failed logon
        EXPECT_FALSE(host.Result().logged_on);
        EXPECT_EQ(Wait("report")["text"], "Kelvaro - Self Service Portal - Completed.");
        EXPECT_TRUE(Navigated("complete", "/portal/localhost_success"));
        EXPECT_EQ(host.Tiles()[0].field(SFI_USERNAME)->text, tw::testing::Narrow(c.text));
        host_.reset();
    }
}

// With the external browser client installed the portal opens there, once.
TEST_F(SspPortalTest, ThePortalOpensInTheExternalClientWhenItIsInstalled) {
    Register(/*filter=*/false, /*webBrowser=*/false);
    StartServer();
    std::string error;
    ASSERT_TRUE(twmachine::InstallProgram(kClientPath, tw::testing::BinPath("tarnwick-client"), &error)) << error;
    server_->UpdateState([](nlohmann::json &state) { state["portal"]["done"] = true; });
    logonui::Host &host = StartHost(CPUS_LOGON);
    ASSERT_EQ(host.SelectTile(CLSID_SspProvider), S_OK);
    EXPECT_EQ(host.Submit(), S_OK);
    Event report = Wait("report");
    EXPECT_EQ(report["text"], "Kelvaro - Self Service Portal - Completed.");
    std::vector<tarnwick_client::Run> runs = tarnwick_client::ReadRuns(root());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].url, PortalUrl());
    EXPECT_EQ(runs[0].title, "Kelvaro - Self Service Portal");
    EXPECT_EQ(runs[0].answer, "success");
}

TEST_F(SspPortalTest, WithoutABaseUrlNoWindowOpens) {
    Register(/*filter=*/false);
    logonui::Host &host = StartHost(CPUS_LOGON);
    ASSERT_EQ(host.SelectTile(CLSID_SspProvider), S_OK);
    EXPECT_EQ(host.Submit(), S_OK);
    Event report = Wait("report");
    EXPECT_EQ(report["text"], "Self-Service Portal is not configured. Please contact your administrator.");
    EXPECT_EQ(report["icon"], int(CPSI_WARNING));
    EXPECT_TRUE(Navigations().empty());
    EXPECT_LT(host.WaitForEvent("creating_window", 0), 0);
}

// The filter keeps the tile to logon and unlock, whatever its own settings say.
TEST_F(SspPortalTest, TheFilterShowsTheTileOnlyAtLogonAndUnlock) {
    Register(/*filter=*/true);
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        bool shown;
    } cases[] = {{CPUS_LOGON, true}, {CPUS_UNLOCK_WORKSTATION, true}, {CPUS_CHANGE_PASSWORD, false}, {CPUS_CREDUI, false}};
    for (const char *enabled : {"", "true"}) {
        SetMachineText(W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters\\"
                         "{5E17A0C4-9D2B-4F63-8A51-0000000003E9}"),
                       W("Enabled"), Wide(enabled));
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(enabled) + " " + std::to_string(c.scenario));
            logonui::Host &host = StartHost(c.scenario);
            long offered = host.WaitForEvent("offered", ssptest::kWaitMs);
            ASSERT_GE(offered, 0);
            Event tiles = host.Events()[size_t(offered)]["tiles"];
            EXPECT_EQ(tiles.size(), c.shown ? 1u : 0u);
            if (c.shown) {
                EXPECT_EQ(tiles[0]["name"], "Password Reset / Unlock Account");
            }
            bool filtered = false;
            for (const Event &e : host.Events())
                filtered = filtered || (e.value("event", "") == "provider" && e.value("stage", "") == "filtered" &&
                                        e.value("clsid", "") == kSsp);
            EXPECT_EQ(filtered, !c.shown);
            host.Stop();
            host_.reset();
        }
    }
}

// A handed-over logon whose password Windows refuses opens the portal as the tile's own submit does.
TEST_F(SspPortalTest, AHandedOverLogonThatWindowsRefusesOpensThePortal) {
    Register(/*filter=*/false);
    StartServer();
    server_->UpdateState([](nlohmann::json &state) { state["portal"]["done"] = true; });  // the portal ends by itself
    ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Al1ce-Passw0rd"), nullptr, nullptr, 0), DWORD(ERROR_SUCCESS));
    KERB_INTERACTIVE_UNLOCK_LOGON kiul;
    ASSERT_EQ(KerbInteractiveUnlockLogonInit(W(""), W("alice"), W("not-her-password"), CPUS_LOGON, &kiul), S_OK);
    BYTE *bytes = nullptr;
    DWORD size = 0;
    ASSERT_EQ(KerbInteractiveUnlockLogonPack(kiul, &bytes, &size), S_OK);
    logonui::Serialization in{0, CLSID_SspProvider, std::vector<BYTE>(bytes, bytes + size)};
    CoTaskMemFree(bytes);
    logonui::Host &host = StartHost(CPUS_LOGON, in);
    // The tile made from it is the default and logs on by itself.
    Event lsa = Wait("lsa");
    EXPECT_EQ(lsa["status"], "0xC000006D");
    EXPECT_EQ(lsa["substatus"], "0xC000006A");  // a wrong password for a known account
    Event report = Wait("report");
    EXPECT_EQ(report["credential"], 1);
    EXPECT_EQ(report["text"], "Kelvaro - Self Service Portal - Completed.");
    EXPECT_TRUE(Navigated("complete", "/portal/localhost_success"));
    ASSERT_EQ(host.Tiles().size(), 2u);
    EXPECT_EQ(host.Tiles()[1].field(SFI_USERNAME)->text, "alice");
}

}  // namespace
