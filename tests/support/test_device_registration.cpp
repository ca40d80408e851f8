// Device registration against the identity-server stand-in over real HTTPS on a fresh machine: the request the
// server receives, every store afterwards, the answer rules for the offline material, and the failures in which
// nothing is stored.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "account_lookup.h"
#include "device_registration.h"
#include "identity_constants.h"
#include "identity_server/devices.h"
#include "identity_server/server.h"
#include "identity_server_fixture.h"
#include "machine_fixture.h"
#include "offline_vault.h"
#include "pal/accounts.h"
#include "pal/files.h"
#include "settings_store.h"
#include "trace_log.h"
#include "twca.h"
#include "wide_string.h"

namespace {

using identity_server::Fault;
using identity_server::Response;
using identity_server::Server;
using nlohmann::json;

// The server is given the same app id and secret as the settings, and every request must carry
// them in its headers.
constexpr char kAppId[] = "app-7f3e";
constexpr char kAppSecret[] = "Zx9-app-secret-value";
// Both secrets pass the Base32 check. Storing B after A counts as a changed secret and is audited.
constexpr char kSecretA[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
constexpr char kSecretB[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// A fixed UserDeviceId, used wherever a test scripts the server's answer itself.
constexpr char kUdid[] = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string, so a
// missing audit queue reads as holding no records.
std::string ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both a failed call and a successful one with no value give nullopt. The returned buffer is freed
// with CoTaskMemFree after it is converted.
std::optional<std::string> UserValue(const std::string &sid, const char *name) {
    LPWSTR value = nullptr;
    if (FAILED(GetUserValue(sid, Utf8ToWide(name).c_str(), &value)) || !value) return std::nullopt;
    std::string text = WideToUtf8(value);
    CoTaskMemFree(value);
    return text;
}

std::optional<std::string> VaultValue(const std::string &scope, const char *name) {
    std::string text;
    if (!GetVaultValue(scope, name, text)) return std::nullopt;
    return text;
}

// Returns the stored text without opening it. It is used for OfflineLimit, which the tests compare
// as plain digits.
std::optional<std::string> VaultRaw(const std::string &scope, const char *name) {
    std::string text;
    if (!ReadVaultRawValue(scope, name, text)) return std::nullopt;
    return text;
}

// Opens the 64-bit registry view under HKLM. Any failure to open counts as an absent key.
bool KeyExists(const std::string &path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Reads the Settings section of the security ini. A missing key or missing file gives the empty
// default, and the 256-character buffer truncates anything longer.
std::string IniValue(const char *key) {
    WCHAR buffer[256] = {};
    GetPrivateProfileStringW(W("Settings"), Utf8ToWide(key).c_str(), W(""), buffer, 256, GetSecurityIniPath().c_str());
    return WideToUtf8(buffer);
}

class DeviceRegistrationTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::string error;
        server_ = tw::testing::StartMachineIdentityServer(root(), kAppId, kAppSecret, &error);
        ASSERT_TRUE(server_) << error;
        identity_server::AddDeviceRoutes(*server_);
        // What the installer leaves.
        SetSettingValue("BaseURL", "127.0.0.1:" + std::to_string(server_->port()));
        SetSettingValue("Key", kAppId);
        SetSettingValue("Secret", kAppSecret);
        SetSettingValue("LogDirectory", "C:\\Logs");
        SetSettingValue("DebugMode", "1");
        // A second account provides a second SID, which shows that vault values do not open in
        // another user's scope.
        ASSERT_EQ(PalAddAccount(nullptr, W("jdoe"), W("Passw0rd!"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(PalAddAccount(nullptr, W("asmith"), W("Passw0rd!"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
        sid_ = WideToUtf8(GetUserSid(W("jdoe"), W("")));
        otherSid_ = WideToUtf8(GetUserSid(W("asmith"), W("")));
        ASSERT_FALSE(sid_.empty());
        ASSERT_FALSE(otherSid_.empty());
    }
    void TearDown() override {
        if (server_) server_->Stop();
        MachineTest::TearDown();
    }

    bool Register(const std::string &user = "jdoe", const std::string &session = "ab-cd") {
        return RegisterDevice(user, "corp.example", "user-42", session, true);
    }
    // Replaces the stand-in's route with a fixed answer.
    void Answer(Response response) {
        // The lambda captures the response by value, so it outlives this call. Each Answer
        // replaces the route, so the last one set is the one served.
        server_->Route("POST", identity_server::kUserDevicesPath, [response](const auto &) { return response; });
    }
    void AnswerData(const json &data) { Answer(Response::Ok(data)); }

    // Concatenates every .log file in the log directory. No directory gives an empty string.
    std::string Logs() const {
        std::string all;
        const std::string dir = PalHostPath(W("C:\\Logs"));
        if (!std::filesystem::is_directory(dir)) return all;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".log") all += ReadHostFile(entry.path().string());
        return all;
    }
    std::string AuditQueue() const { return ReadHostFile(PalHostPath(W("C:\\Logs\\~tarnwick-audit.jsonl"))); }
    // Removes every entry, including the audit queue, so each case starts with no earlier log line
    // or audit record.
    void ClearLogs() const {
        const std::string dir = PalHostPath(W("C:\\Logs"));
        std::error_code ec;
        // The error_code overloads keep a missing directory or an undeletable file from throwing.
        for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove(entry.path(), ec);
    }

    std::unique_ptr<Server> server_;
    std::string sid_;
    std::string otherSid_;
};

TEST_F(DeviceRegistrationTest, RegistersOverHttpsAndStoresWhatTheServerIssued) {
    SetSettingValue("Version", "4.2.1-\xC3\xBC");  // non-ASCII goes out as raw UTF-8
    ASSERT_TRUE(Register("jdoe", "ab-cd"));

    // The request exactly as the server received it.
    auto log = server_->Requests();
    // Exactly one request shows that registration did not retry or send a second call.
    ASSERT_EQ(log.size(), 1u);
    const auto &req = log[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v1.4/user-devices");
    EXPECT_EQ(req.Header("TarnWick-AppId"), kAppId);
    EXPECT_EQ(req.Header("TarnWick-AppKey"), kAppSecret);
    EXPECT_EQ(req.Header("TarnWick-SessionId"), "ab-cd");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    char computer[256] = {};
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    std::string osName, osVersion;
    GetWindowsProductVersion(osName, osVersion);
    const std::string deviceId = GetMachineDeviceId();
    ASSERT_FALSE(deviceId.empty());
    // The body is compared as an exact string: keys in alphabetical order, no whitespace, the
    // machine id in both deviceId and deviceKey, and the version bytes passed through unescaped.
    EXPECT_EQ(req.body, std::string("{\"allowOfflineMode\":true,\"appName\":\"Kelvaro Identity for Windows\","
                                    "\"appPackageName\":\"Kelvaro.Identity.Windows\",\"appVersion\":\"4.2.1-\xC3\xBC\","
                                    "\"brand\":\"Microsoft\",\"deviceId\":\"") +
                            deviceId + "\",\"deviceKey\":\"" + deviceId + "\",\"model\":\"Windows\",\"name\":\"" +
                            computer + "\",\"offlineSecretVersion\":2,\"osName\":\"" + osName + "\",\"osVersion\":\"" +
                            osVersion + "\",\"sessionId\":\"ab-cd\",\"type\":\"Computer\",\"userId\":\"user-42\","
                            "\"userIp\":\"" + GetLocalIpv4Address() + "\"}");

    // The server remembers what it issued.
    const json devices = server_->State().at("devices");
    ASSERT_EQ(devices.size(), 1u);
    // The server keys each device by the UserDeviceId it issued, and that id is what the client
    // must store.
    const std::string udid = devices.begin().key();
    const json &issued = devices.begin().value();
    EXPECT_EQ(issued.at("userId"), "user-42");
    EXPECT_EQ(issued.at("sessionId"), "ab-cd");
    EXPECT_EQ(issued.at("deviceId"), deviceId);
    std::string codes;
    // Each code is followed by a comma, for example "111111,222222,". This is the form the vault's
    // RecoveryCodes value is compared against.
    for (const auto &c : issued.at("recoveryCodes")) codes += c.get<std::string>() + ",";

    // User record (ids in upper case), MFA tile key and the security ini.
    EXPECT_EQ(UserValue(sid_, "SID"), sid_);
    EXPECT_EQ(UserValue(sid_, "UserDeviceId"), udid);
    // UserName and SessionId are stored in upper case, "jdoe" becoming "JDOE" and "ab-cd" becoming
    // "AB-CD", while DomainName and UserId keep their case.
    EXPECT_EQ(UserValue(sid_, "UserName"), "JDOE");
    EXPECT_EQ(UserValue(sid_, "DomainName"), "corp.example");
    EXPECT_EQ(UserValue(sid_, "UserId"), "user-42");
    EXPECT_EQ(UserValue(sid_, "SessionId"), "AB-CD");
    EXPECT_EQ(UserValue(sid_, "DeviceState"), "unlocked");
    // The tile's per-user key is the tile class id, a backslash and the SID.
    EXPECT_EQ(GetCredentialProviderValue(std::string(kMfaTileClsid) + "\\" + sid_, "SessionId"), "AB-CD");
    EXPECT_EQ(IniValue("userName"), "JDOE");
    EXPECT_EQ(IniValue("sessionId"), "AB-CD");
    EXPECT_EQ(IniValue("userDeviceId"), udid);
    EXPECT_EQ(IniValue("deviceState"), "unlocked");

    // Vault values open in the user's scope under their own name only.
    EXPECT_EQ(VaultValue(sid_, "OfflineSecret"), issued.at("offlineSecret").get<std::string>());
    EXPECT_EQ(VaultValue(sid_, "DeviceSecret"), issued.at("deviceSecret").get<std::string>());
    EXPECT_EQ(VaultValue(sid_, "RecoveryCodes"), codes);
    // With no default configured, the offline limit written is 10.
    EXPECT_EQ(VaultRaw(sid_, "OfflineLimit"), "10");
    EXPECT_EQ(UserValue(sid_, "OfflineAvailable"), "1");
    std::string stored;
    ASSERT_TRUE(ReadRegistryString(GetVaultKeyPath(sid_), "OfflineSecret", stored));
    // The stored text starts with "dpapi1:", so the registry never holds the secret in clear.
    EXPECT_EQ(stored.rfind("dpapi1:", 0), 0u);
    std::string opened;
    // Opening is bound to both scope and value name. The same blob fails under the other user's
    // SID and also under the name DeviceSecret.
    EXPECT_FALSE(UnprotectVaultValue(otherSid_, "OfflineSecret", stored, opened));
    EXPECT_FALSE(UnprotectVaultValue(sid_, "DeviceSecret", stored, opened));
    EXPECT_FALSE(VaultValue(otherSid_, "OfflineSecret").has_value());

    // No secret reaches the log.
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Registering the device."), std::string::npos);
    EXPECT_NE(logs.find("Offline secret stored in the protected vault."), std::string::npos);
    // None of the app secret, the issued secrets or the first recovery code may appear anywhere in
    // the logs.
    for (const std::string &secret : {std::string(kAppSecret), issued.at("offlineSecret").get<std::string>(),
                                      issued.at("deviceSecret").get<std::string>(),
                                      issued.at("recoveryCodes").at(0).get<std::string>()})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(DeviceRegistrationTest, ServerRemembersTheDeviceAndAChangedOfflineSecretIsAudited) {
    SetSettingValue("LogDirectory", "C:\\Logs");
    ASSERT_TRUE(Register());
    const json first = server_->State().at("devices");
    // Registering again with the same answer leaves one device entry whose registration count is
    // 2. Because the offline secret did not change, no audit record is written.
    ASSERT_TRUE(Register());  // same secret again: no audit record
    const json second = server_->State().at("devices");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second.begin().key(), first.begin().key());
    EXPECT_EQ(second.begin()->at("registrations"), 2);
    EXPECT_EQ(AuditQueue().find("CP_OFFLINE_SECRET_CHANGED"), std::string::npos);

    // rotate_secrets makes the server issue new secrets for the same device, so the next
    // registration stores a different offline secret.
    server_->UpdateState([](json &s) { s["registration"]["rotate_secrets"] = true; });
    ASSERT_TRUE(Register());
    const json third = server_->State().at("devices").begin().value();
    EXPECT_NE(third.at("offlineSecret"), first.begin()->at("offlineSecret"));
    EXPECT_EQ(VaultValue(sid_, "OfflineSecret"), third.at("offlineSecret").get<std::string>());
    EXPECT_EQ(VaultValue(sid_, "DeviceSecret"), third.at("deviceSecret").get<std::string>());
    const std::string queue = AuditQueue();
    // The queue holds one JSON record per line, and only the first line is parsed.
    ASSERT_NE(queue.find("\n"), std::string::npos);
    const json record = json::parse(queue.substr(0, queue.find('\n')));
    EXPECT_EQ(record.at("auditTypeName"), "CP_OFFLINE_SECRET_CHANGED");
    EXPECT_EQ(record.at("userName"), "JDOE");
    EXPECT_EQ(record.at("description"), "Offline sign-in secret changed for user: JDOE. The device was re-registered "
                                        "on the server, or the response was altered.");
    // 16 characters hold the longest NetBIOS computer name plus its terminator.
    char computer[16] = {};
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    // The record's data field is itself a JSON document held as a string.
    EXPECT_EQ(record.at("data"), std::string("{\"machine\":\"") + computer + "\",\"provider\":\"QR/Push\"}");

    // With offline turned off, registration deletes the stored offline secret and sets
    // OfflineAvailable to 0.
    server_->UpdateState([](json &s) { s["registration"] = {{"offline", false}}; });
    ASSERT_TRUE(Register());
    EXPECT_FALSE(VaultValue(sid_, "OfflineSecret").has_value());
    EXPECT_EQ(UserValue(sid_, "OfflineAvailable"), "0");
}

// A null secret clears the vault. Absent or invalid secrets keep kSecretA and leave the limit at
// the 3 set below. A valid secret resets the limit to the default, 10 or the configured 5, and a
// different one is also audited.
TEST_F(DeviceRegistrationTest, OfflineSecretIsStoredClearedOrKeptByTheAnswer) {
    struct Case {
        const char *name;
        json offline;  // the member's value; discarded: absent
        const char *defaultLimit;
        std::optional<std::string> stored;
        const char *limit;  // the vault's OfflineLimit afterwards
        bool audited;
        const char *logLine;
    } cases[] = {
        {"null", nullptr, "", std::nullopt, "3", false, "server sent no OfflineSecret (offline sign-in off)"},
        {"absent", json(json::value_t::discarded), "", kSecretA, "3", false, "no valid OfflineSecret (missing/empty)"},
        {"empty", "", "", kSecretA, "3", false, "no valid OfflineSecret (missing/empty)"},
        {"not Base32", "abc", "", kSecretA, "3", false, "no valid OfflineSecret (not Base32)"},
        {"not a string", 12, "", kSecretA, "3", false, "no valid OfflineSecret (missing/empty)"},
        {"same", kSecretA, "", kSecretA, "10", false, "Offline secret stored in the protected vault."},
        {"same, default 5", kSecretA, "5", kSecretA, "5", false, "Offline secret stored in the protected vault."},
        {"changed", kSecretB, "", kSecretB, "10", true, "offline secret changed for SID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The default is emptied before the setup registration, so every case starts from the same
        // stored secret and limit.
        SetSettingValue("OfflineLimit", "", kSubkeyDefault);
        AnswerData({{"UserDeviceId", kUdid}, {"OfflineSecret", kSecretA}});
        ASSERT_TRUE(Register());
        // The limit is forced to 3 after setup, so the case's outcome shows whether the second
        // registration rewrote it.
        ASSERT_TRUE(WriteVaultRawValue(sid_, "OfflineLimit", "3"));
        ClearLogs();
        SetSettingValue("OfflineLimit", c.defaultLimit, kSubkeyDefault);

        json data = {{"UserDeviceId", kUdid}};
        // A discarded value stands for the member being left out of the answer entirely.
        if (!c.offline.is_discarded()) data["OfflineSecret"] = c.offline;
        AnswerData(data);
        ASSERT_TRUE(Register());
        EXPECT_EQ(VaultValue(sid_, "OfflineSecret"), c.stored);
        // OfflineAvailable follows whether a secret is left in the vault: "1" if one is, otherwise
        // "0".
        EXPECT_EQ(UserValue(sid_, "OfflineAvailable"), c.stored ? "1" : "0");
        EXPECT_EQ(VaultRaw(sid_, "OfflineLimit"), c.limit);
        EXPECT_EQ(AuditQueue().find("CP_OFFLINE_SECRET_CHANGED") != std::string::npos, c.audited);
        EXPECT_NE(Logs().find(c.logLine), std::string::npos);
    }
}

// Recovery codes are cleared unless the answer carries a non-empty array. The device secret is
// replaced only by a non-empty string, and the plain RecoveryCodes copy is always removed.
TEST_F(DeviceRegistrationTest, RecoveryCodesAndDeviceSecretFollowTheAnswer) {
    struct Case {
        const char *name;
        json data;
        std::optional<std::string> codes;
        std::string deviceSecret;
    } cases[] = {
        {"two codes", {{"RecoveryCodes", {"111111", "222222"}}}, "111111,222222,", "old-device-secret"},
        {"empty array", {{"RecoveryCodes", json::array()}}, std::nullopt, "old-device-secret"},
        {"null codes", {{"RecoveryCodes", nullptr}}, std::nullopt, "old-device-secret"},
        {"only the id", json::object(), std::nullopt, "old-device-secret"},
        {"empty device secret", {{"DeviceSecret", ""}}, std::nullopt, "old-device-secret"},
        {"device secret not a string", {{"DeviceSecret", 7}}, std::nullopt, "old-device-secret"},
        {"new device secret", {{"DeviceSecret", "new-device-secret"}}, std::nullopt, "new-device-secret"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AnswerData({{"UserDeviceId", kUdid}, {"RecoveryCodes", {"999999"}}, {"DeviceSecret", "old-device-secret"}});
        ASSERT_TRUE(Register());
        // The plain copies are written after the first registration, so only the second
        // registration decides what happens to them.
        SetUserValue(sid_, "RecoveryCodes", "plain-codes");   // plain copies of an older version
        SetUserValue(sid_, "DeviceSecret", "plain-secret");

        json data = c.data;
        data["UserDeviceId"] = kUdid;
        AnswerData(data);
        ASSERT_TRUE(Register());
        EXPECT_EQ(VaultValue(sid_, "RecoveryCodes"), c.codes);
        EXPECT_EQ(VaultValue(sid_, "DeviceSecret"), c.deviceSecret);
        EXPECT_FALSE(UserValue(sid_, "RecoveryCodes").has_value());
        // The plain DeviceSecret survives only when no new device secret was stored in the vault.
        EXPECT_EQ(UserValue(sid_, "DeviceSecret").has_value(), c.deviceSecret == "old-device-secret");
        EXPECT_EQ(UserValue(sid_, "UserDeviceId"), kUdid);
    }
}

TEST_F(DeviceRegistrationTest, APlainDeviceSecretIsKeptWhenTheVaultCannotTakeTheNewOne) {
    SetUserValue(sid_, "DeviceSecret", "plain-secret");  // the copy an older version kept
    AnswerData({{"UserDeviceId", kUdid}, {"DeviceSecret", "new-device-secret"}});
    {
        // While the outage object is alive, vault writes fail. Registration still reports success
        // and keeps the plain copy.
        tw::testing::DpapiOutage outage(root());
        ASSERT_TRUE(Register());
    }
    EXPECT_EQ(UserValue(sid_, "DeviceSecret"), "plain-secret");
    EXPECT_FALSE(VaultValue(sid_, "DeviceSecret").has_value());
    EXPECT_NE(Logs().find("RegisterDevice: the device secret could not be stored in the protected vault. Keeping the stored one."),
              std::string::npos);

    // The next registration that can store the secret replaces the plain copy.
    ASSERT_TRUE(Register());
    EXPECT_EQ(VaultValue(sid_, "DeviceSecret"), "new-device-secret");
    EXPECT_FALSE(UserValue(sid_, "DeviceSecret").has_value());
}

TEST_F(DeviceRegistrationTest, FailuresStoreNothing) {
    const json good = {{"UserDeviceId", kUdid}, {"OfflineSecret", kSecretA}, {"DeviceSecret", "device-secret"},
                       {"RecoveryCodes", {"111111"}}};
    struct Case {
        const char *name;
        std::optional<Response> answer;
        std::optional<Fault> fault;
        const char *logLine;
        std::string user = "jdoe";
        std::string baseUrl;  // empty: the server
    };
    // Each fault targets only POST on the device path. The setup lambda then fills in the specific
    // failure.
    auto fault = [](auto setup) {
        Fault f;
        f.method = "POST";
        f.path = identity_server::kUserDevicesPath;
        setup(f);
        return f;
    };
    auto body = [](int status, const std::string &text) {
        Response r;
        r.status = status;
        r.body = text;
        return r;
    };
    // An id of 65 characters is refused as too long.
    const std::string longId(65, 'A');
    const Case cases[] = {
        {"transport error", std::nullopt, fault([](Fault &f) { f.drop = true; }), "Error in Register Device Request"},
        {"oversize answer", std::nullopt, fault([](Fault &f) { f.oversize_bytes = kRegistrationMaxResponseBytes + 1; }),
         "Response size exceeds maximum limit: "},
        {"500 Success false", Response::Fail(500, "boom"), std::nullopt, "Device Register failed (status 500,"},
        {"500 Success true", std::nullopt, fault([](Fault &f) { f.status = 500; }), "Device Register failed (status 500,"},
        {"502 html", body(502, "<html>Bad gateway</html>"), std::nullopt, "Response is not valid JSON (proxy/WAF page?)"},
        {"200 Success false", body(200, R"({"Success":false,"Data":{"UserDeviceId":"X"}})"), std::nullopt,
         "Device Register failed (status 200,"},
        {"Success a string", body(200, R"({"Success":"true","Data":{"UserDeviceId":"X"}})"), std::nullopt,
         "It is not success."},
        {"Success absent", body(200, R"({"Data":{"UserDeviceId":"X"}})"), std::nullopt, "It is not success."},
        {"root an array", body(200, R"([{"Success":true}])"), std::nullopt, "It is not success."},
        {"malformed JSON", body(200, R"({"Success":true,"Data":{)"), std::nullopt, "Response is not valid JSON"},
        {"invalid UTF-8", body(200, "{\"Success\":true,\"Data\":{\"UserDeviceId\":\"\xFF\xFE\"}}"), std::nullopt,
         "Response is not valid JSON"},
        {"no Data", body(200, R"({"Success":true})"), std::nullopt, "Response has no Data object."},
        {"Data a string", body(200, R"({"Success":true,"Data":"x"})"), std::nullopt, "Response has no Data object."},
        {"no UserDeviceId", Response::Ok({{"OfflineSecret", kSecretA}}), std::nullopt, "no usable UserDeviceId"},
        {"UserDeviceId a number", Response::Ok({{"UserDeviceId", 7}}), std::nullopt, "UserDeviceId is not a string"},
        {"UserDeviceId a path", Response::Ok({{"UserDeviceId", "..\\Machine"}}), std::nullopt, "no usable UserDeviceId"},
        {"UserDeviceId too long", Response::Ok({{"UserDeviceId", longId}}), std::nullopt, "no usable UserDeviceId"},
        {"code not a string", Response::Ok({{"UserDeviceId", kUdid}, {"RecoveryCodes", {"1", 2}}}), std::nullopt,
         "holds a value that is not a string"},
        {"codes a string", Response::Ok({{"UserDeviceId", kUdid}, {"RecoveryCodes", "111111"}}), std::nullopt,
         "RecoveryCodes is not an array"},
        {"user without SID", Response::Ok(good), std::nullopt, "no SID for user NOBODY", "nobody"},
        {"BaseURL missing", Response::Ok(good), std::nullopt, "RegisterDevice: BaseURL not configured", "jdoe", "-"},
        {"BaseURL other scheme", Response::Ok(good), std::nullopt, "BaseURL is not a usable server address", "jdoe",
         "ftp://127.0.0.1"},
    };
    // Saved once so that each case can restore the server address after a case that changed it.
    const std::string serverUrl = GetSettingValue("BaseURL");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Faults, recorded requests and logs are reset for each case, so what an earlier case left
        // cannot satisfy the next one.
        server_->ClearFaults();
        server_->ClearRequests();
        ClearLogs();
        // The good answer is installed first, and a case with its own answer replaces it.
        AnswerData(good);
        if (c.answer) Answer(*c.answer);
        if (c.fault) server_->AddFault(*c.fault);
        // An empty baseUrl restores the server address, "-" writes an empty setting, and any other
        // text is written as it stands.
        SetSettingValue("BaseURL", c.baseUrl.empty() ? serverUrl : c.baseUrl == "-" ? "" : c.baseUrl);

        EXPECT_FALSE(Register(c.user));
        EXPECT_NE(Logs().find(c.logLine), std::string::npos) << Logs();
        // For every case, including the account with no SID, nothing may be written under jdoe's
        // user key, vault key or tile key, and the ini file must not be created.
        EXPECT_FALSE(KeyExists(GetUserKeyPath(sid_)));
        EXPECT_FALSE(KeyExists(GetVaultKeyPath(sid_)));
        EXPECT_FALSE(KeyExists(std::string(kCredentialProvidersKey) + "\\" + kMfaTileClsid + "\\" + sid_));
        EXPECT_EQ(GetFileAttributesW(GetSecurityIniPath().c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(Logs().find(kSecretA), std::string::npos);
        EXPECT_EQ(Logs().find("device-secret"), std::string::npos);
    }
}

TEST_F(DeviceRegistrationTest, TlsVerificationRefusesAnUntrustedServerUnlessSwitchedOff) {
    server_->Stop();
    const std::string cert = root() + "/untrusted.pem", key = root() + "/untrusted.key";
    std::string error;
    ASSERT_TRUE(twca::CreateUntrustedServerCert(cert, key, &error)) << error;
    identity_server::Config config;
    config.cert_file = cert;
    config.key_file = key;
    // With TLS verification on, registration is refused before any request reaches the server and
    // nothing is stored.
    config.control_port = -1;
    config.app_id = kAppId;
    config.app_secret = kAppSecret;
    server_ = std::make_unique<Server>(config);
    ASSERT_TRUE(server_->Start(&error)) << error;
    identity_server::AddDeviceRoutes(*server_);
    SetSettingValue("BaseURL", server_->BaseUrl());

    EXPECT_FALSE(Register());
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_FALSE(KeyExists(GetUserKeyPath(sid_)));
    // Setting TlsVerification to "0" makes the same untrusted server acceptable.
    SetSettingValue("TlsVerification", "0");
    EXPECT_TRUE(Register());
    EXPECT_EQ(UserValue(sid_, "UserName"), "JDOE");
}

TEST_F(DeviceRegistrationTest, ApplyDefaultOfflineLimitWritesTheDefaultForAKnownSid) {
    // An empty SID writes nothing, not even the Users subkey. A known SID gets 10 when no default
    // is set, and the configured default, 5 here, after it is set.
    ApplyDefaultOfflineLimit("");
    EXPECT_FALSE(KeyExists(std::string(kSettingsKey) + "\\" + kSubkeyUsers));
    ApplyDefaultOfflineLimit(sid_);
    EXPECT_EQ(UserValue(sid_, "OfflineLimit"), "10");
    SetSettingValue("OfflineLimit", "5", kSubkeyDefault);
    ApplyDefaultOfflineLimit(sid_);
    EXPECT_EQ(UserValue(sid_, "OfflineLimit"), "5");
}

}  // namespace
