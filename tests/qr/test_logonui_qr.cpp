// The QR tile as LogonUI drives it: the built DLL registered on a fresh machine and loaded by the LogonUI
// host, with the renderer component and, when the tile should be online, the identity-server stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "child_process.h"
#include "identity_server/devices.h"
#include "identity_server/server.h"
#include "identity_server/signin.h"
#include "log_fixture.h"
#include "logonui/host.h"
#include "machine.h"
#include "qr_renderer_record.h"
#include "twca.h"

namespace {

const GUID kQrTile = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF0}};
constexpr int kWaitMs = 20000;

class QrHostTest : public tw::testing::LoggingMachineTest {
protected:
    QrHostTest() : LoggingMachineTest("TARNWICK_CP_QR") {}

    void SetUp() override {
        LoggingMachineTest::SetUp();
        twmachine::RegisterOptions options;
        options.lib_dir = std::filesystem::path(tw::testing::LibPath("Tarnwick.CP.QR.so")).parent_path().string();
        std::string error;
        ASSERT_TRUE(twmachine::RegisterQrTile(options, &error)) << error;
        SetSettingValue("CheckInterval", "500");
    }
    void TearDown() override {
        host_.reset();
        if (server_) server_->Stop();
        LoggingMachineTest::TearDown();
    }

    void StartServer() {
        std::string error;
        ASSERT_TRUE(twca::CreateMachineCa(root(), &error)) << error;
        auto paths = twca::ServerCertPaths(root());
        identity_server::Config config;
        config.cert_file = paths.cert;
        config.key_file = paths.key;
        config.control_port = -1;
        config.app_id = "app-qr";
        config.app_secret = "secret-of-the-qr-app";
        server_ = std::make_unique<identity_server::Server>(config);
        ASSERT_TRUE(server_->Start(&error)) << error;
        identity_server::AddDeviceRoutes(*server_);
        identity_server::AddPhoneRoutes(*server_);
        SetSettingValue("BaseURL", "127.0.0.1:" + std::to_string(server_->port()));
        SetSettingValue("Key", "app-qr");
        SetSettingValue("Secret", "secret-of-the-qr-app");
        SetSettingValue("TenantId", "tenant-1");
    }

    logonui::Host &Start(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON, bool remote = false) {
        host_ = std::make_unique<logonui::Host>();
        logonui::Options options;
        options.scenario = scenario;
        options.remote = remote;
        options.only_clsids = {kQrTile};
        EXPECT_EQ(host_->Start(options), S_OK);
        return *host_;
    }

    const logonui::Field *Field(DWORD id) {
        tile_ = host_->Screen(0);
        return tile_ ? tile_->field(id) : nullptr;
    }
    // Waits until each listed field is shown or hidden as given (a layout is pushed field by field).
    bool WaitLayout(const std::map<DWORD, bool> &expected) {
        return host_->WaitForScreen(
            [&](const std::vector<logonui::Tile> &tiles) {
                if (tiles.empty()) return false;
                for (const auto &[id, shown] : expected) {
                    const logonui::Field *f = tiles[0].field(id);
                    if (!f || (f->state != CPFS_HIDDEN) != shown) return false;
                }
                return true;
            },
            kWaitMs);
    }
    std::vector<qr_renderer::RenderRecord> Rendered() { return qr_renderer::ReadRenderRecords(root()); }
    bool RenderedText(const std::string &prefix) {
        for (const auto &r : Rendered())
            if (r.text.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::unique_ptr<identity_server::Server> server_;
    std::unique_ptr<logonui::Host> host_;
    std::optional<logonui::Tile> tile_;
};

TEST_F(QrHostTest, ShownAtLogonWithTenLabelledFieldsAndUnloadsAfterTeardown) {
    logonui::Host &host = Start();
    ASSERT_EQ(host.Tiles().size(), 1u);
    int descriptors = 0;
    for (const auto &e : host.Events()) {
        if (e["event"] == "descriptor") {
            ++descriptors;
            EXPECT_FALSE(e["label"].get<std::string>().empty()) << e.dump();
        }
    }
    EXPECT_EQ(descriptors, 10);
    EXPECT_EQ(Field(1)->text, "Passwordless Login");
    // Before selection field 0 shows the built-in tile image.
    ASSERT_TRUE(Field(0)->bitmap.has_value());
    EXPECT_EQ(Field(0)->bitmap->width, 384);
    host.Stop();
    bool unloaded = false;
    for (const auto &e : host.Events())
        if (e["event"] == "unload" && e.value("can_unload", "") == "0x00000000") unloaded = true;
    EXPECT_TRUE(unloaded);
}

TEST_F(QrHostTest, RefusedInARemoteSessionAndAtPasswordChange) {
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        bool remote;
    } cases[] = {{CPUS_LOGON, true}, {CPUS_CHANGE_PASSWORD, false}};
    for (const Case &c : cases) {
        // The session kind is the process's, as for LogonUI in a remote desktop session.
        if (c.remote) setenv("PAL_REMOTE_SESSION", "1", 1);
        logonui::Host &host = Start(c.scenario, c.remote);
        EXPECT_TRUE(host.Tiles().empty()) << c.scenario;
        host_.reset();
        unsetenv("PAL_REMOTE_SESSION");
    }
}

TEST_F(QrHostTest, DefaultTileWhenLastUsed) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI"),
                              0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const WCHAR value[] = W("{5e17a0c4-9d2b-4f63-8a51-0000000003f0}");
    RegSetValueExW(key, W("LastLoggedOnProvider"), 0, REG_SZ, reinterpret_cast<const BYTE *>(value), sizeof(value));
    RegCloseKey(key);
    logonui::Host &host = Start();
    EXPECT_GE(host.WaitForEvent("selected", kWaitMs), 0);
    EXPECT_EQ(host.Selected(), 0);
}

TEST_F(QrHostTest, WithoutTheServerTheTileIsOffline) {
    logonui::Host &host = Start();
    ASSERT_EQ(host.SelectTile(0), S_OK);
    // Code entry without any link.
    EXPECT_TRUE(WaitLayout({{3, true}, {4, true}, {5, true}, {6, false}, {7, false}, {8, false}}));
    EXPECT_TRUE(host.WaitForFieldText(kQrTile, 2, "not connected", kWaitMs));
    EXPECT_TRUE(RenderedText("message::Offline"));
    host.Stop();  // the network thread has finished its switch once UnAdvise returned
    EXPECT_TRUE(Logged("Offline mode activated."));
    EXPECT_TRUE(Logged("NetworkState: QR offline: connectivity="));
}

TEST_F(QrHostTest, OnlineQrCodeAndTheLinksOfEachLayout) {
    StartServer();
    logonui::Host &host = Start();
    ASSERT_EQ(host.SelectTile(0), S_OK);
    // The QR code carries the session, the tenant and the base URL.
    ASSERT_TRUE(host.WaitForScreen(
        [&](const std::vector<logonui::Tile> &) { return RenderedText("tarnwick://passwordless/"); }, kWaitMs));
    std::string payload = qr_renderer::LastQrPayload(root());
    EXPECT_NE(payload.find("?t=tenant-1&url=127.0.0.1:"), std::string::npos) << payload;
    ASSERT_TRUE(host.WaitForFieldText(kQrTile, 7, "Sign-in options", kWaitMs));
    EXPECT_TRUE(WaitLayout({{6, true}, {7, true}, {8, false}}));
    EXPECT_EQ(Field(6)->text, "Refresh");
    ASSERT_TRUE(Field(0)->bitmap.has_value());
    EXPECT_GT(Field(0)->bitmap->width, 100);

    // Link 7 opens the options: push and Device PIN.
    host.ClickLink(7);
    ASSERT_TRUE(host.WaitForFieldText(kQrTile, 7, "Send Push Notification", kWaitMs));
    EXPECT_TRUE(WaitLayout({{6, true}, {7, true}, {8, true}}));
    // Link 8 chooses the Device PIN: the offline layout with a way back.
    host.ClickLink(8);
    ASSERT_TRUE(WaitLayout({{4, true}, {6, false}, {7, true}}));
    EXPECT_TRUE(host.WaitForFieldText(kQrTile, 7, "Go back", kWaitMs));
    // Going back brings a QR code again, although the network never changed.
    size_t before = Rendered().size();
    host.ClickLink(7);
    ASSERT_TRUE(WaitLayout({{4, false}, {6, true}}));
    EXPECT_TRUE(host.WaitForScreen([&](const std::vector<logonui::Tile> &) { return Rendered().size() > before; }, kWaitMs));

    // The refresh link makes the polling thread replace the session.
    std::string first = qr_renderer::LastQrPayload(root());
    host.ClickLink(6);
    EXPECT_TRUE(host.WaitForScreen(
        [&](const std::vector<logonui::Tile> &) { return qr_renderer::LastQrPayload(root()) != first; }, kWaitMs));
    EXPECT_TRUE(Logged("Manual QR refresh requested."));
}

TEST_F(QrHostTest, CredentialPromptShowsExpandLinkInsteadOfOptions) {
    StartServer();
    logonui::Host &host = Start(CPUS_CREDUI);
    ASSERT_EQ(host.SelectTile(0), S_OK);
    ASSERT_TRUE(host.WaitForScreen(
        [&](const std::vector<logonui::Tile> &) { return RenderedText("tarnwick://passwordless/"); }, kWaitMs));
    ASSERT_TRUE(WaitLayout({{6, true}, {7, false}}));
    host.ClickLink(8);
    bool expanded = false;
    for (const auto &r : Rendered()) expanded |= r.call == "expand";
    EXPECT_TRUE(expanded);
}

TEST_F(QrHostTest, RendererMissingLeavesTheTileImage) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, W("CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003F7}"));
    logonui::Host &host = Start();
    ASSERT_EQ(host.SelectTile(0), S_OK);
    ASSERT_TRUE(WaitLayout({{4, true}, {5, true}}));  // offline: no server
    EXPECT_TRUE(Logged("Failed to create DotNetCOMPtr"));
    ASSERT_TRUE(Field(0)->bitmap.has_value());
    EXPECT_EQ(Field(0)->bitmap->width, 384);
}

}  // namespace
