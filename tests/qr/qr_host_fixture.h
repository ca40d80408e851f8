// The QR tile as LogonUI drives it: the built DLL registered on a fresh machine and loaded by the LogonUI
// host, with the renderer component and, when the tile should be online, the identity-server stand-in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "child_process.h"
#include "identity_server/devices.h"
#include "identity_server/server.h"
#include "identity_server/signin.h"
#include "log_fixture.h"
#include "logonui/host.h"
#include "machine.h"
#include "qr_renderer_record.h"
#include "twca.h"

namespace qrtest {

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

    // onEvent: called for each transcript event on the thread that records it (see logonui::Options).
    logonui::Host &Start(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON, bool remote = false,
                         std::function<void(const logonui::Event &)> onEvent = nullptr) {
        host_ = std::make_unique<logonui::Host>();
        logonui::Options options;
        options.scenario = scenario;
        options.remote = remote;
        options.only_clsids = {kQrTile};
        options.on_event = std::move(onEvent);
        EXPECT_EQ(host_->Start(options), S_OK);
        return *host_;
    }

    const logonui::Field *Field(DWORD id) {
        tile_ = host_->Screen(0);
        return tile_ ? tile_->field(id) : nullptr;
    }
    // Waits up to ms for a condition on files the tile's threads write (nothing signals them).
    template <class P> bool WaitFor(P done, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    bool WaitLogged(const std::string &line, int ms) {
        return WaitFor([&] { return Logged(line); }, ms);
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

}  // namespace qrtest
