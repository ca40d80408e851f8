#include "service_fixture.h"

#include <sddl.h>
#include <wtsapi32.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "identity_constants.h"
#include "identity_server/devices.h"
#include "identity_server/sessions.h"
#include "identity_server/signin.h"
#include "identity_server_fixture.h"
#include "server_calls.h"
#include "service_host.h"
#include "session_events.h"
#include "settings_store.h"
#include "test_util.h"
#include "trace_log.h"
#include "worker_hooks.h"

namespace svctest {

using tw::testing::Narrow;
using tw::testing::Wide;

namespace {

// A missing file yields an empty string.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parsing with exceptions off turns bad lines into a discarded value, so malformed lines and
// non-object values are skipped. A missing file gives an empty vector.
std::vector<nlohmann::json> JsonLines(const std::string &path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

void ServiceTest::SetUp() {
    MachineTest::SetUp();
    SetLogName(kServiceLogName);
    SetSettingValue(kValueDebugMode, "1");
    SetSettingValue(kValueLogDirectory, "C:\\Logs");
    SetSettingValue(kValueBaseDirectory, kInstallDir);
    ResetWorkerHooks();
    ActiveUsers().clear();
    GetServiceValues() = ServiceValues();
}

void ServiceTest::TearDown() {
    if (server_) server_->Stop();
    server_.reset();
    ActiveUsers().clear();
    ResetWorkerHooks();
    GetServiceValues() = ServiceValues();
    SetLogName("");
    MachineTest::TearDown();
}

void ServiceTest::StartServer() {
    std::string error;
    server_ = tw::testing::StartMachineIdentityServer(root(), kAppId, kAppSecret, &error);
    // On failure the ASSERT returns from this method early, so the settings below are never
    // written.
    ASSERT_TRUE(server_) << error;
    identity_server::AddDeviceRoutes(*server_);
    identity_server::AddPhoneRoutes(*server_);
    identity_server::AddSessionRoutes(*server_);
    SetSettingValue(kValueBaseURL, server_->BaseUrl());
    SetSettingValue(kValueKey, kAppId);
    SetSettingValue(kValueSecret, kAppSecret);
    initSettings();
}

void ServiceTest::ForgetUsersAndTiles() {
    // Both deletes ignore failure, so running this when nothing is installed is harmless.
    const std::string providers = std::string(kCredentialProvidersKey) + kMfaTileClsid;
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, providers.c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, providers.c_str());
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaro\\Sentrel\\Users");
    // Only sessions 2 through 9 are removed; a user added with any other session id stays signed
    // in.
    for (DWORD id = 2; id < 10; ++id) PalRemoveSession(id);
    ActiveUsers().clear();
    if (server_) server_->ClearRequests();
}

void ServiceTest::InstallMfaTile() {
    HKEY key = nullptr;
    const std::string path = std::string(kCredentialProvidersKey) + kMfaTileClsid;
    // KEY_WOW64_64KEY writes to the 64-bit view, the same view TileValue reads with
    // RRF_SUBKEY_WOW6464KEY.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

std::string ServiceTest::AddUser(const UserSpec &u) {
    const WString domain = u.domain.empty() ? WString() : Wide(u.domain);
    const WString sidIn = u.sid.empty() ? WString() : Wide(u.sid);
    const DWORD added = PalAddAccount(domain.empty() ? nullptr : domain.c_str(), Wide(u.name).c_str(), u"Passw0rd!",
                                      nullptr, sidIn.empty() ? nullptr : sidIn.c_str(), 0);
    // An existing account is accepted, so the same user can be added again across table rows.
    EXPECT_TRUE(added == ERROR_SUCCESS || added == ERROR_USER_EXISTS) << added;
    // A local account is qualified with the machine name, e.g. "alice" becomes
    // "TARNWICK-PC\\alice". The returned SID is looked up from this name rather than taken from
    // u.sid.
    const std::string account = (u.domain.empty() ? std::string("TARNWICK-PC") : u.domain) + "\\" + u.name;
    EXPECT_EQ(PalSetSession(u.session, Wide(account).c_str(), WTSActive, 0), static_cast<DWORD>(ERROR_SUCCESS));
    std::string sid;
    const std::string binary = tw::testing::AccountSid(Wide(account).c_str());
    LPWSTR text = nullptr;
    if (!binary.empty() && ConvertSidToStringSidW(const_cast<char *>(binary.data()), &text)) {
        sid = Narrow(text);
        LocalFree(text);
    }
    EXPECT_FALSE(sid.empty()) << account;
    const std::string keyPath = std::string(kMfaTileClsid) + "\\" + sid;
    // The device id goes only to the tile key when tileKeyOnly is set, otherwise only to the user
    // records. Session and state always go to the user records, and also to the tile key when
    // either flag is set.
    if (!u.deviceId.empty()) {
        if (u.tileKeyOnly) SetCredentialProviderValue(keyPath, kValueUserDeviceId, u.deviceId);
        else SetUserValue(sid, kValueUserDeviceId, u.deviceId);
    }
    if (!u.serverSession.empty()) {
        SetUserValue(sid, kValueSessionId, u.serverSession);
        if (u.inTileKey || u.tileKeyOnly) SetCredentialProviderValue(keyPath, kValueSessionId, u.serverSession);
    }
    if (!u.deviceState.empty()) {
        SetUserValue(sid, kValueDeviceState, u.deviceState);
        if (u.inTileKey || u.tileKeyOnly) SetCredentialProviderValue(keyPath, kValueDeviceState, u.deviceState);
    }
    return sid;
}

void ServiceTest::AddServerDevice(const std::string &deviceId, const std::string &serverSession) {
    server_->UpdateState([&](nlohmann::json &state) {
        // A state that is not an object is replaced with an empty one. The user id is derived from
        // the device id, e.g. "dev-7" gives "user-dev-7".
        if (!state.is_object()) state = nlohmann::json::object();
        state["devices"][deviceId] = {{"sessionId", serverSession}, {"userId", "user-" + deviceId}};
    });
}

std::string ServiceTest::Log() const {
    std::string all;
    std::error_code ec;
    // Every file's text is concatenated in directory order. A missing directory sets ec instead of
    // throwing, so the result is "".
    for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs"), ec)) all += ReadFile(e.path());
    return all;
}

size_t ServiceTest::Count(const std::string &text) const {
    const std::string log = Log();
    size_t n = 0;
    // The search advances one character at a time, so overlapping matches count: "aa" in "aaa"
    // counts 2.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

void ServiceTest::ClearLog() const {
    std::error_code ec;
    std::filesystem::remove_all(host("drive_c/Logs"), ec);
}

bool ServiceTest::WaitFor(const std::function<bool()> &done, int ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // done is checked at least once, even when ms is 0, and is polled every 20 ms until the
    // deadline passes.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ServiceTest::WaitLogged(const std::string &text, int ms) const {
    return WaitFor([&] { return Logged(text); }, ms);
}

std::vector<identity_server::LoggedRequest> ServiceTest::Requests(const std::string &method,
                                                                 const std::string &prefix) const {
    std::vector<identity_server::LoggedRequest> out;
    if (!server_) return out;
    for (const auto &r : server_->Requests())
        if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
}

std::vector<nlohmann::json> ServiceTest::Launches() const { return JsonLines(host("processes/launches.jsonl")); }

std::vector<nlohmann::json> ServiceTest::Runs(const std::string &program) const {
    return JsonLines(host("standins/" + program + "/runs.jsonl"));
}

std::string ServiceTest::UserValue(const std::string &sid, const char *name) {
    LPWSTR value = nullptr;
    // A failed read or a null value both report "(missing)". A value that was returned is freed
    // with CoTaskMemFree.
    if (FAILED(GetUserValue(sid, Wide(name).c_str(), &value)) || !value) return "(missing)";
    std::string text = Narrow(value);
    CoTaskMemFree(value);
    return text;
}

std::string ServiceTest::TileValue(const std::string &sid, const char *name) {
    const std::string path = std::string(kCredentialProvidersKey) + kMfaTileClsid + "\\" + sid;
    // Values of another type or longer than 1024 bytes fail the read and also report "(missing)".
    char data[1024] = {};
    DWORD size = sizeof data;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, data, &size) !=
        ERROR_SUCCESS)
        return "(missing)";
    return data;
}

}  // namespace svctest
