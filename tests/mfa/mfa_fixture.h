// The MFA tile as LogonUI drives it: the built DLL registered on a fresh machine with Windows' password provider
// stand-in that it wraps, loaded by the LogonUI host, with the browser window, the identity-server stand-in and
// the phone when a test goes online.
#pragma once

#include <windows.h>
#include <credentialprovider.h>
#include <ntsecapi.h>
#include <winuser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Credential.h"
#include "ServerCalls.h"
#include "identity_server/devices.h"
#include "identity_server/mfa.h"
#include "identity_server/signin.h"
#include "identity_server_fixture.h"
#include "child_process.h"
#include "log_fixture.h"
#include "logon_records/logon_records.h"
#include "logonui/host.h"
#include "machine.h"
#include "network_probe.h"
#include "pal/time.h"
#include "password_provider.h"
#include "test_util.h"

namespace mfatest {

using logonui::Event;
using tw::testing::Wide;

inline const std::string kMfa = logonui::GuidText(CLSID_MfaProvider);
constexpr char kMfaKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\{5E17A0C4-9D2B-4F63-8A51-0000000003EA}";
constexpr char kAlicePassword[] = "Alice-pa55word";
constexpr char kBobPassword[] = "Bob-pa55word";
constexpr int kWaitMs = 20000;

// The SID of the account as the machine records it; empty when there is none.
inline std::string SidOf(const WCHAR *domain, const WCHAR *name) {
    PAL_ACCOUNT_INFO info;
    for (DWORD i = 0; PalEnumAccounts(i, &info) == ERROR_SUCCESS; ++i)
        if (_wcsicmp(info.Name, name) == 0 && (domain ? !info.Local && _wcsicmp(info.Domain, domain) == 0 : info.Local))
            return logonui::Utf8(info.Sid);
    return std::string();
}

inline std::string ComputerName() {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(name, &size);
    return logonui::Utf8(name);
}

// The first DWORD of a packed logon: its message type.
inline ULONG MessageTypeOf(const Event &serialization) {
    std::vector<BYTE> bytes;
    if (!logonui::ParseHex(serialization.value("hex", ""), &bytes) || bytes.size() < 4) return 0;
    return ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16 | ULONG(bytes[3]) << 24;
}

// A remote desktop client's password logon, already addressed to the MFA tile (as the filter leaves it).
inline logonui::Serialization RemoteLogon(const std::string &domain, const std::string &user, const std::string &password,
                                          const GUID &clsid = CLSID_MfaProvider, ULONG messageType = 2) {
    logonui::Serialization s;
    EXPECT_TRUE(logon_records::NegotiatePackage(&s.package));
    s.clsid = clsid;
    s.bytes = logon_records::PackPasswordLogon(messageType, Wide(domain), Wide(user), Wide(password));
    return s;
}

class MfaTest : public tw::testing::LoggingMachineTest {
protected:
    MfaTest() : LoggingMachineTest("TARNWICK_CP_MFA") {}

    void SetUp() override {
        LoggingMachineTest::SetUp();
        twmachine::RegisterOptions options;
        options.lib_dir = std::filesystem::path(tw::testing::LibPath("Tarnwick.CP.MFA.so")).parent_path().string();
        options.qr_tile = false;
        options.tarnwickap = false;
        options.qr_renderer = true;  // the managed component: its sessions window
        options.mfa_tile = true;
        options.windows_password = true;
        options.web_browser = true;
        std::string error;
        ASSERT_TRUE(twmachine::RegisterQrTile(options, &error)) << error;
        ASSERT_EQ(PalAddAccount(nullptr, W("alice"), Wide(kAlicePassword).c_str(), nullptr, nullptr, 0), ERROR_SUCCESS);
        computer_ = ComputerName();
        // Nothing answers here until a test starts the server: the tile is offline.
        SetSettingValue("BaseURL", "127.0.0.1:9");
        SetSettingValue("Key", "app-mfa");
    }
    void TearDown() override {
        host_.reset();
        if (server_) server_->Stop();
        LoggingMachineTest::TearDown();
    }

    // Joins CONTOSO (contoso.com) with the domain account bob.
    static void JoinContoso() {
        ASSERT_EQ(PalJoinDomain(W("CONTOSO"), W("contoso.com"), nullptr, nullptr), ERROR_SUCCESS);
        ASSERT_EQ(PalAddAccount(W("CONTOSO"), W("bob"), Wide(kBobPassword).c_str(), W("bob@contoso.com"), nullptr, 0),
                  ERROR_SUCCESS);
    }
    // The Windows password tiles the wrapped provider offers.
    static void WindowsTiles(std::vector<password_provider::Tile> tiles, bool autologon = false) {
        password_provider::Settings settings;
        settings.tiles = std::move(tiles);
        settings.autologon = autologon;
        ASSERT_TRUE(password_provider::Configure(settings));
    }

    // The clock past every reuse window of the network probe: the probe lives as long as the loaded tile, so an
    // earlier pass or test may have left an answer that a quick machine would still take.
    static void PastProbeReuse() { PalSetClockOffsetMs(PalGetClockOffsetMs() + kProbeReuseOfflineMs + 1000); }

    // The process's clock is held from here on, so that the network probe's answers grow old only as the test moves
    // time with the offset (PastProbeReuse), however long the machine takes between two submits.
    void StartServer() {
        PalHoldClock(TRUE);
        std::string error;
        server_ = tw::testing::StartMachineIdentityServer(root(), "app-mfa", "secret-of-the-mfa-app", &error);
        ASSERT_TRUE(server_) << error;
        identity_server::AddMfaRoutes(*server_);
        identity_server::AddSigninRoutes(*server_);
        identity_server::AddDeviceRoutes(*server_);
        SetSettingValue("BaseURL", "127.0.0.1:" + std::to_string(server_->port()));
        SetSettingValue("Key", "app-mfa");
        SetSettingValue("Secret", "secret-of-the-mfa-app");
    }
    std::string ServerBase() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

    logonui::Host &Start(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON,
                         std::optional<logonui::Serialization> serialization = std::nullopt, bool remote = false,
                         bool withFilter = false) {
        host_ = std::make_unique<logonui::Host>();
        logonui::Options options;
        options.scenario = scenario;
        options.remote = remote;
        // GCC 14's -Warray-bounds flags the copy inside libstdc++'s assignment of a one-element list to a vector (an
        // offset past the list on a path that is not taken): a false positive, silenced for this line only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
        if (!withFilter) options.only_clsids = {CLSID_MfaProvider};
#pragma GCC diagnostic pop
        options.serialization_in = std::move(serialization);
        EXPECT_EQ(host_->Start(options), S_OK);
        return *host_;
    }

    // The first event of the kind after from (a test failure when none comes).
    Event Wait(const std::string &kind, size_t from = 0, int ms = kWaitMs) {
        long at = host_->WaitForEvent(kind, ms, from);
        EXPECT_GE(at, 0) << "no " << kind << " event in\n" << Transcript();
        return at >= 0 ? host_->Events()[size_t(at)] : Event();
    }
    // The run so far, one event a line, for failure messages.
    std::string Transcript() const {
        std::string out;
        for (const Event &e : host_->Events()) out += e.dump() + "\n";
        return out;
    }
    bool Seen(const std::string &kind, size_t from = 0) {
        for (size_t i = from; i < host_->Events().size(); ++i)
            if (host_->Events()[i].value("event", "") == kind) return true;
        return false;
    }
    const logonui::Field *Field(DWORD id, size_t tile = 0) {
        screen_ = host_->Screen(tile);
        return screen_ ? screen_->field(id) : nullptr;
    }
    std::string Text(DWORD id, size_t tile = 0) {
        const logonui::Field *f = Field(id, tile);
        return f ? f->text : "<no field>";
    }
    bool Shown(DWORD id, size_t tile = 0) {
        const logonui::Field *f = Field(id, tile);
        return f && f->state != CPFS_HIDDEN;
    }

    // The phone approves the user's second factor as soon as the tile has asked for one.
    std::thread ApproveWhenAsked(const std::string &user, std::optional<std::string> userId = std::nullopt) {
        const size_t asked = RequestsTo("/api/v1.3/mfa").size();
        return std::thread([this, user, userId, asked] {
            identity_server::Approver who;
            who.user = user;
            who.user_id = userId;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
            // Only the request this pass makes, once answered (whatever its status): an earlier pass may have
            // left one pending.
            auto answered = [&] {
                auto starts = RequestsTo("/api/v1.3/mfa");
                return starts.size() > asked && starts.back().status > 0;
            };
            while (!answered() || identity_server::ApproveMfa(*server_, who).status != 200) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "no second factor to approve";
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // Selects the tile, types the password and submits.
    void SubmitPassword(const std::string &password, size_t tile = 0) {
        ASSERT_EQ(host_->SelectTile(tile), S_OK);
        ASSERT_EQ(host_->SetText(SFI_PASSWORD, password), S_OK);
        submitted_ = host_->Submit();  // the tile's GetSerialization result
    }
    // The user closes the window once it is shown.
    std::thread CloseWhenShown() {
        return std::thread([] {
            HWND window = PalWaitForWindow(W("Quor_MFAWnd"), kWaitMs);
            ASSERT_NE(window, nullptr);
            PalUserCloseWindow(window);
        });
    }

    // Values of the tile key and of its SID subkeys.
    static std::string TileValue(const std::string &subkey, const std::string &name) {
        const std::string path = subkey.empty() ? std::string(kMfaKey) : std::string(kMfaKey) + "\\" + subkey;
        char buffer[2048] = {};
        DWORD size = sizeof buffer - 1;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "(missing)";
        LSTATUS status = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS ? std::string(buffer) : "(missing)";
    }
    static void DeleteTileValue(const std::string &subkey, const std::string &name) {
        const std::string path = subkey.empty() ? std::string(kMfaKey) : std::string(kMfaKey) + "\\" + subkey;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
        RegDeleteValueA(key, name.c_str());
        RegCloseKey(key);
    }
    static void SetTileValue(const std::string &subkey, const std::string &name, const std::string &value) {
        const std::string path = subkey.empty() ? std::string(kMfaKey) : std::string(kMfaKey) + "\\" + subkey;
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
    }

    std::vector<identity_server::LoggedRequest> RequestsTo(const std::string &part) const {
        std::vector<identity_server::LoggedRequest> out;
        for (const auto &r : server_->Requests())
            if (r.path.find(part) != std::string::npos) out.push_back(r);
        return out;
    }
    std::string AuditQueue() const {
        std::string queue;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs"), ec))
            if (e.path().filename().string().find("audit") != std::string::npos) queue += tw::testing::ReadHostFile(e.path());
        return queue;
    }
    static size_t CountOf(const std::string &text, const std::string &part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    HRESULT submitted_ = E_FAIL;
    std::string computer_;
    std::unique_ptr<identity_server::Server> server_;
    std::unique_ptr<logonui::Host> host_;
    std::optional<logonui::Tile> screen_;
};

}  // namespace mfatest
