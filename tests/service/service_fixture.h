// A fresh machine for the identity service's tests: the service's trace log on, the identity-server stand-in
// with the service's routes, users signed in to Windows sessions with their records, and readers for what the
// service leaves behind (log lines, server requests, launches, program runs).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity_server/server.h"
#include "machine_fixture.h"
#include "wide_string.h"

namespace svctest {

inline constexpr char kAppId[] = "app-1";
inline constexpr char kAppSecret[] = "app-secret-1";
inline constexpr char kInstallDir[] = "C:\\Program Files\\Kelvaro\\Sentrel";
inline constexpr int kWaitMs = 20000;

// A user signed in to a Windows session, with what a sign-in left in the registry.
struct UserSpec {
    std::string name;                 // the account (made on the machine)
    std::string domain;               // "" : a local account
    DWORD session = 2;                // Windows session id
    std::string sid;                  // "" : the machine makes one
    std::string deviceId;             // Users\<SID>\UserDeviceId ("" : none)
    std::string serverSession;        // SessionId ("" : none)
    std::string deviceState = "UNLOCKED";
    bool inTileKey = true;            // SessionId and DeviceState also in the MFA tile's per-user key
    bool tileKeyOnly = false;         // the device id only in the MFA tile's key (a tile-key user)
};

class ServiceTest : public tw::testing::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the stand-in with the service's routes and points the service's settings at it (then initSettings).
    void StartServer();
    // The MFA tile installed (its Credential Providers key exists).
    void InstallMfaTile();
    // Back to no users, no MFA tile, no recorded sessions and an empty active-user list (between table rows).
    void ForgetUsersAndTiles();
    // Makes the account, signs it in to its session, writes its records; returns its SID.
    std::string AddUser(const UserSpec &user);
    // A device record on the server with its session.
    void AddServerDevice(const std::string &deviceId, const std::string &serverSession);

    std::string Log() const;
    bool Logged(const std::string &text) const { return Log().find(text) != std::string::npos; }
    size_t Count(const std::string &text) const;
    void ClearLog() const;
    bool WaitLogged(const std::string &text, int ms = kWaitMs) const;

    // Requests to the stand-in whose method is `method` and path starts with `prefix`.
    std::vector<identity_server::LoggedRequest> Requests(const std::string &method, const std::string &prefix) const;
    // The machine's launch log (pal's processes), one JSON object per started program.
    std::vector<nlohmann::json> Launches() const;
    std::vector<nlohmann::json> Runs(const std::string &program) const;
    bool WaitFor(const std::function<bool()> &done, int ms = kWaitMs) const;

    // Registry readers; "(missing)" when the value is not there.
    static std::string UserValue(const std::string &sid, const char *name);
    static std::string TileValue(const std::string &sid, const char *name);

    std::unique_ptr<identity_server::Server> server_;
};

}  // namespace svctest
