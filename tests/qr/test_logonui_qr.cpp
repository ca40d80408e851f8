// The QR tile as LogonUI drives it: the built DLL registered on a fresh machine and loaded by the LogonUI
// host, with the renderer component and, when the tile should be online, the identity-server stand-in.
#include "qr_host_fixture.h"
#include "wide_string.h"

namespace {

using namespace qrtest;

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
    host.Stop();
    // The switch's lines come with the layout; UnAdvise waits for the thread only within its bound.
    EXPECT_TRUE(WaitLogged("Offline mode activated."));
    EXPECT_TRUE(WaitLogged("NetworkState: QR offline: connectivity="));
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
