// The push tile as LogonUI drives it: the built DLL registered on a fresh machine and loaded by the LogonUI
// host, with the identity-server stand-in and the phone when the tile should be online.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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
#include "offline_broker_fixture.h"
#include "offline_vault.h"
#include "phone/phone.h"
#include "twca.h"

namespace pushtest {

const GUID kPushTile = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF1}};
constexpr char kPushKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\{5E17A0C4-9D2B-4F63-8A51-0000000003F1}";
constexpr int kWaitMs = 20000;

enum Field : DWORD {
    kImage = 0, kUser = 1, kHelp = 2, kUserEdit = 3, kPassword = 4, kSubmit = 5,
    kApprovedLink = 6, kRetryLink = 7, kSendLink = 8, kOfflineLink = 9,
};

// A member of an audit record's data as the queue line holds it (the data object is an escaped string).
inline std::string DataMember(const std::string &name, const std::string &value) {
    return "\\\"" + name + "\\\":\\\"" + value + "\\\"";
}

// The SID of the account as the machine records it, empty when there is none.
inline std::string SidOf(const WCHAR *domain, const WCHAR *name) {
    PAL_ACCOUNT_INFO info;
    for (DWORD i = 0; PalEnumAccounts(i, &info) == ERROR_SUCCESS; ++i)
        if (_wcsicmp(info.Name, name) == 0 && (domain ? !info.Local && _wcsicmp(info.Domain, domain) == 0 : info.Local))
            return logonui::Utf8(info.Sid);
    return std::string();
}

using tw::testing::CurrentDevicePin;
using tw::testing::PrepareOfflineSignin;
using tw::testing::StoredOfflineValue;
using tw::testing::WrongDevicePin;

class PushHostTest : public tw::testing::LoggingMachineTest {
protected:
    PushHostTest() : LoggingMachineTest("TARNWICK_CP_PUSH") {}

    void SetUp() override {
        LoggingMachineTest::SetUp();
        twmachine::RegisterOptions options;
        options.lib_dir = std::filesystem::path(tw::testing::LibPath("Tarnwick.CP.Push.so")).parent_path().string();
        options.qr_tile = false;
        options.qr_renderer = false;
        options.push_tile = true;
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
        config.app_id = "app-push";
        config.app_secret = "secret-of-the-push-app";
        server_ = std::make_unique<identity_server::Server>(config);
        ASSERT_TRUE(server_->Start(&error)) << error;
        identity_server::AddDeviceRoutes(*server_);
        identity_server::AddPhoneRoutes(*server_);
        SetSettingValue("BaseURL", "127.0.0.1:" + std::to_string(server_->port()));
        SetSettingValue("Key", "app-push");
        SetSettingValue("Secret", "secret-of-the-push-app");
        SetSettingValue("TenantId", "tenant-1");
    }

    logonui::Host &Start(std::function<void(logonui::Options &)> adjust = nullptr) {
        host_ = std::make_unique<logonui::Host>();
        logonui::Options options;
        options.scenario = CPUS_LOGON;
        options.only_clsids = {kPushTile};
        if (adjust) adjust(options);
        EXPECT_EQ(host_->Start(options), S_OK);
        return *host_;
    }

    // The value of the push tile's key (empty when missing).
    static std::string PushValue(const std::string &name) {
        char buffer[1024] = {};
        DWORD size = sizeof buffer - 1;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPushKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string();
        LSTATUS status = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS ? std::string(buffer) : std::string();
    }
    static void SetPushValue(const std::string &name, const std::string &value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPushKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
    }

    const logonui::Field *Field(DWORD id, size_t tile = 0) {
        tile_ = host_->Screen(tile);
        return tile_ ? tile_->field(id) : nullptr;
    }
    bool Shown(DWORD id, size_t tile = 0) {
        const logonui::Field *f = Field(id, tile);
        return f && f->state != CPFS_HIDDEN;
    }
    template <class P> bool WaitFor(P done, int ms = kWaitMs) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool WaitLogged(const std::string &line, int ms = kWaitMs) {
        return WaitFor([&] { return Logged(line); }, ms);
    }
    // Waits until each listed field of the tile is shown or hidden as given.
    bool WaitLayout(const std::map<DWORD, bool> &expected, size_t tile = 0, int ms = kWaitMs) {
        return host_->WaitForScreen(
            [&](const std::vector<logonui::Tile> &tiles) {
                if (tiles.size() <= tile) return false;
                for (const auto &[id, shown] : expected) {
                    const logonui::Field *f = tiles[tile].field(id);
                    if (!f || (f->state != CPFS_HIDDEN) != shown) return false;
                }
                return true;
            },
            ms);
    }
    // The audit queue's lines so far.
    std::string AuditQueue() const {
        std::string queue;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs"), ec))
            if (e.path().filename().string().find("audit") != std::string::npos) queue += tw::testing::ReadHostFile(e.path());
        return queue;
    }
    size_t Count(const std::string &line) const {
        std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    // The requests the server logged whose path contains part.
    std::vector<identity_server::LoggedRequest> RequestsTo(const std::string &part) const {
        std::vector<identity_server::LoggedRequest> out;
        for (const auto &r : server_->Requests())
            if (r.path.find(part) != std::string::npos) out.push_back(r);
        return out;
    }

    std::unique_ptr<identity_server::Server> server_;
    std::unique_ptr<logonui::Host> host_;
    std::optional<logonui::Tile> tile_;
};

}  // namespace pushtest
