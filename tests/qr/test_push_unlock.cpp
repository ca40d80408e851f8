// The tile's push sign-in, remote-unlock and QR polling threads in process, against the identity-server
// stand-in over HTTPS with the phone's answers, and a recorder in place of LogonUI's event sinks.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Credential.h"
#include "Provider.h"
#include "Signin.h"
#include "Workers.h"
#include "account_lookup.h"
#include "device_registration.h"
#include "identity_server/devices.h"
#include "identity_server/server.h"
#include "identity_server/signin.h"
#include "pal/accounts.h"
#include "settings_store.h"
#include "tile_fixture.h"
#include "trace_log.h"
#include "twca.h"
#include "url.h"
#include "wide_string.h"

namespace {

using identity_server::Approver;
using identity_server::Fault;
using identity_server::LoggedRequest;
using identity_server::Server;
using nlohmann::json;
using tw::testing::EventsRecorder;

constexpr char kAppId[] = "app-push";
constexpr char kAppSecret[] = "secret-of-the-push-app";
// Bound for each wait on a server request; the worker waits below use their own millisecond
// bounds.
constexpr std::chrono::milliseconds kWait{20000};

// Each text is compared whole with the help-text field, so a change of wording in the tile has to
// be made here too.
const std::string kPushSentText = "Push notification has been sent to your mobile phone. Please approve it to login.";
const std::string kDeclinedText = "Your Authentication Request is Declined. You can click and retry your request.";
const std::string kConnectionText =
    "Received an error from the server. Please check your internet connection and try again.";
const std::string kTooLargeText = "Received an error from the server. Response too large.";
const std::string kNotSetUpText =
    "Push notification is not set up for your account. Please use another sign-in method or contact your administrator.";
const std::string kNotRegisteredText = "Device is not registered. Please try again.";

// rfind from position 0 can only match at the start, so this is true exactly when s begins with
// prefix; an empty prefix always matches.
bool StartsWith(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// Absence becomes the string "(missing)", so tests can compare a stored value and its absence
// alike; the returned buffer is freed with CoTaskMemFree.
std::string UserValue(const std::string &sid, LPCWSTR name) {
    LPWSTR value = nullptr;
    if (FAILED(GetUserValue(sid, name, &value)) || !value) return "(missing)";
    std::string text = WideToUtf8(value);
    CoTaskMemFree(value);
    return text;
}

std::string ComputerName() {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // The size goes in and comes out as a count of characters; the buffer starts zeroed, so a
    // failed call yields an empty name.
    DWORD size = ARRAYSIZE(name);
    EXPECT_TRUE(GetComputerNameW(name, &size));
    return WideToUtf8(name);
}

class PushUnlockTest : public tw::testing::LoggingMachineTest {
protected:
    PushUnlockTest() : LoggingMachineTest("TARNWICK_CP_QR") {}

    void SetUp() override {
        LoggingMachineTest::SetUp();
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        std::string error;
        // The CA must exist before ServerCertPaths names the certificate and key the server loads
        // below.
        ASSERT_TRUE(twca::CreateMachineCa(root(), &error)) << error;
        auto paths = twca::ServerCertPaths(root());
        identity_server::Config config;
        config.cert_file = paths.cert;
        config.key_file = paths.key;
        config.control_port = -1;
        config.app_id = kAppId;
        config.app_secret = kAppSecret;
        server_ = std::make_unique<Server>(config);
        // The port is known only once the server has started, which is why BaseURL is written
        // after Start.
        ASSERT_TRUE(server_->Start(&error)) << error;
        identity_server::AddDeviceRoutes(*server_);
        identity_server::AddPhoneRoutes(*server_);
        SetSettingValue("BaseURL", "127.0.0.1:" + std::to_string(server_->port()));
        SetSettingValue("Key", kAppId);
        SetSettingValue("Secret", kAppSecret);
        // A short check interval keeps the polling threads looping quickly enough for the waits
        // below.
        SetSettingValue("CheckInterval", "500");
        // A null domain makes these local accounts of this computer; both get the same password.
        for (LPCWSTR name : {W("jdoe"), W("asmith")})
            ASSERT_EQ(PalAddAccount(nullptr, name, W("Passw0rd!"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    }

    void TearDown() override {
        // Answers still delayed by a fault end now, so no thread waits for the client's time-out.
        if (server_) server_->Stop();
        // UnAdvise runs before Release, so the provider is detached from the recorder before its
        // last reference goes.
        if (provider_) {
            provider_->UnAdvise();
            provider_->Release();
            provider_ = nullptr;
        }
        // Worker threads can outlive the provider's teardown; the test fails if they are still
        // running after 20 s.
        EXPECT_TRUE(WaitForWorkersIdle(20000));
        // These are process-wide flags the workers read, so they are reset here or the next test
        // would start with them set.
        bAutoLogonPending = 0;
        bTileSelected = 0;
        CoUninitialize();
        LoggingMachineTest::TearDown();
    }

    // A selected tile at the scenario, with LogonUI's sinks replaced by the recorder.
    void Tile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus) {
        ICredentialProvider *p = nullptr;
        // The interface pointer is downcast so tests can reach the provider's members; provider_
        // holds this reference until TearDown releases it.
        ASSERT_EQ(CreateProviderInstance(IID_ICredentialProvider, reinterpret_cast<void **>(&p)), S_OK);
        provider_ = static_cast<CWinProvider *>(p);
        ASSERT_EQ(p->SetUsageScenario(cpus, 0), S_OK);
        // The recorder stands in for LogonUI's provider sink and counts the CredentialsChanged
        // calls the tests check.
        p->Advise(&recorder_, 7);
        ICredentialProviderCredential *c = nullptr;
        // Index 0 is the tile's only credential; its events go to the same recorder.
        ASSERT_EQ(p->GetCredentialAt(0, &c), S_OK);
        c->Advise(&recorder_);
        credential_ = static_cast<CWinCredential *>(c);
        c->Release();  // the provider keeps it
        // Marks the tile as selected, as LogonUI would, for the worker threads that read this
        // flag.
        bTileSelected = 1;
    }

    void SetLastUser(const std::string &user) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI"),
                                  0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        WString value = Utf8ToWide(user);
        // The byte count includes the terminating null, as REG_SZ data should.
        RegSetValueExW(key, W("LastLoggedOnUser"), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
    }

    // Registers this computer for the user as an approved sign-in would, and records the session as locked.
    std::string RegisterLocked(LPCWSTR account, const std::string &state = "LOCKED") {
        std::string user = WideToUtf8(account);
        EXPECT_TRUE(RegisterDevice(user, "", "uid-" + user, "session-" + user, true));
        std::string sid = WideToUtf8(GetUserSid(account, W("")));
        // The state string is stored as given; the unlock test passes "locked" to show that only
        // the exact "LOCKED" is acted on.
        SetUserValue(sid, "DeviceState", state);
        return sid;
    }

    bool WaitForRequest(const std::function<bool(const LoggedRequest &)> &pred) {
        return server_->WaitForRequest(pred, kWait);
    }
    // Answered requests whose path (with query) starts with the prefix.
    std::vector<LoggedRequest> Answered(const std::string &prefix) {
        std::vector<LoggedRequest> out;
        for (const LoggedRequest &r : server_->Requests())
            if (StartsWith(r.path, prefix) && r.status != -1) out.push_back(r);
        return out;
    }

    std::string Field(DWORD id) { return WideToUtf8(credential_->FieldText(id)); }
    // The data texts of the user's queued audit events, one a line.
    std::string AuditDataOf(const std::string &user) {
        std::istringstream all(tw::testing::ReadHostFile(host("drive_c/Logs/~tarnwick-audit.jsonl")));
        std::string out, line;
        while (std::getline(all, line)) {
            // Parsing without exceptions turns a broken line into a discarded value, which is
            // skipped rather than failing the read.
            json record = json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("userName", "") == user)
                out += record.value("auditTypeName", "") + " " + record.value("data", "") + "\n";
        }
        return out;
    }

    std::unique_ptr<Server> server_;
    EventsRecorder recorder_;
    CWinProvider *provider_ = nullptr;
    CWinCredential *credential_ = nullptr;
};

TEST_F(PushUnlockTest, ApprovedPushRegistersTheDeviceAndLogsOnTheAccountOfItsDomain) {
    const std::string computer = ComputerName();
    // The computer-qualified name makes the computer name the domain part, which the options
    // request sends as its source.
    SetLastUser(computer + "\\jdoe");
    // "Service" is valid; the server only knows a "Mobile" authenticator, which is then used.
    SetSettingValue("DefaultAuthenticator", "Service");
    Tile(CPUS_LOGON);
    // The push thread runs in the background; the test follows it only through the server's
    // request log and the recorder.
    ASSERT_TRUE(StartWorker(WorkerKind::Push, provider_, SendPushThread));

    // The push is pending until the phone approves it.
    ASSERT_TRUE(WaitForRequest([](const LoggedRequest &r) {
        // Six slashes means one segment below the first request path, that is a poll of a created
        // push, which is what makes it pending.
        return StartsWith(r.path, "/api/v1.3/mfa/request/") && std::count(r.path.begin(), r.path.end(), '/') == 6 &&
               r.status != -1;
    }));
    EXPECT_EQ(Field(QFI_HELP_TEXT), kPushSentText);
    EXPECT_EQ(Field(QFI_LINK_7), "Resend Push Notification");
    ASSERT_EQ(identity_server::ApprovePush(*server_, Approver{"jdoe", std::nullopt, std::nullopt}).status, 200);
    ASSERT_TRUE(WaitForWorkersIdle(20000));

    auto options = Answered("/api/v1.3/mfa/options/");
    ASSERT_EQ(options.size(), 1u);
    // The source query is the percent-encoded computer name taken from the domain part of the last
    // user.
    EXPECT_EQ(options[0].path, "/api/v1.3/mfa/options/by-username/jdoe?source=" + UrlEncodeQueryValue(computer));
    auto pushes = Answered("/api/v1.3/mfa/request/");
    ASSERT_GE(pushes.size(), 2u);
    const std::string first = pushes[0].path;
    // Every poll after the creating request extends its path by one segment, so all of them follow
    // that one push.
    for (size_t i = 1; i < pushes.size(); ++i) EXPECT_TRUE(StartsWith(pushes[i].path, first + "/")) << pushes[i].path;
    const std::string deviceId = GetMachineDeviceId();
    // The creating body starts with these fields in this order, the device id serving as both id
    // and key; the user IP is not compared.
    EXPECT_TRUE(StartsWith(pushes[0].body, "{\"deviceId\":\"" + deviceId + "\",\"deviceKey\":\"" + deviceId +
                                               "\",\"deviceName\":\"" + ComputerName() +
                                               "\",\"deviceType\":\"Computer\",\"isPasswordless\":true,\"userIp\":\""))
        << pushes[0].body;
    // None of the MFA requests carries the session header, unlike the unlock-status requests
    // checked later.
    for (const auto &r : Answered("/api/v1.3/mfa/")) EXPECT_FALSE(r.HasHeader("TarnWick-SessionId")) << r.path;
    ASSERT_EQ(Answered("/api/v1.4/user-devices").size(), 1u);

    std::string sid = WideToUtf8(GetUserSid(W("jdoe"), W("")));
    EXPECT_NE(UserValue(sid, W("UserDeviceId")), "(missing)");
    // The tile holds the qualified account and asks LogonUI for the automatic logon once.
    EXPECT_EQ(Field(QFI_LARGE_TEXT), computer + "\\jdoe");
    EXPECT_EQ(recorder_.credentialsChanged, 1);
    // def starts at 9 so the test sees the call overwrite it with 0.
    DWORD count = 0, def = 9;
    BOOL autoLogon = FALSE;
    ASSERT_EQ(provider_->GetCredentialCount(&count, &def, &autoLogon), S_OK);
    EXPECT_TRUE(autoLogon);
    EXPECT_EQ(def, 0u);
    // The second call reports no automatic logon: the request is taken up only once.
    ASSERT_EQ(provider_->GetCredentialCount(&count, &def, &autoLogon), S_OK);
    EXPECT_FALSE(autoLogon);
}

TEST_F(PushUnlockTest, EveryFinalAnswerShowsItsTextAndAuditsAsItShould) {
    using Step = std::function<void(Server &, const std::string &user)>;
    auto decline = [](int code) {
        return [code](Server &s, const std::string &user) { identity_server::DeclinePush(s, user, code, "said no"); };
    };
    // 0x500000 is 5242880 bytes, exactly 5 MiB: an answer of that size is still read and fails as
    // an invalid response, while 0x500001, one byte more, is refused as too large.
    auto pollFault = [](size_t bytes) {
        return [bytes](Server &s, const std::string &) {
            Fault f;
            f.method = "POST";
            f.path = identity_server::kMfaPollPath;
            f.oversize_bytes = bytes;
            s.AddFault(f);
        };
    };
    struct Case {
        std::string user;  // each row its own user, so the audit writer's de-duplication keeps every row
        Step before;       // before the push starts
        Step whilePending; // once the push is pending
        std::string text;
        std::string audit;  // what the user's audit line holds; empty: no line
    } cases[] = {
        {"decliner", nullptr, decline(10118), kDeclinedText, ""},
        {"refused4", nullptr, decline(4), kDeclinedText, "\"code\":4,"},
        {"exactcap", pollFault(0x500000), nullptr, kConnectionText, "\"reason\":\"invalid_response\""},
        {"overcap", pollFault(0x500001), nullptr, kTooLargeText, ""},
        {"optsrefused",
         [](Server &s, const std::string &) {
             Fault f;
             f.method = "GET";
             f.path = "/api/v1.3/mfa/options/";
             f.status = 403;
             f.body = R"({"Success":false,"Message":"nope","Code":7})";
             s.AddFault(f);
         },
         nullptr, kNotSetUpText, "mfa_options_rejected"},
        {"nomobile",
         [](Server &s, const std::string &user) {
             s.UpdateState([&](json &state) {
                 // The user's only authenticator is Email, so no Mobile authenticator exists and
                 // push is not set up.
                 state["users"][user] = {{"UserId", "u-1"}, {"Authenticators", json::array({{{"Name", "Email"}, {"Id", "e-1"}}})}};
             });
         },
         nullptr, kNotSetUpText, "\"authenticator\":\"Mobile\""},
        // Approved for someone this computer has no account of: the registration finds no SID.
        {"o'brien #7", nullptr,
         [](Server &s, const std::string &user) { identity_server::ApprovePush(s, Approver{user, "u-7", "s-7"}); },
         kNotRegisteredText, "device_not_registered"},
    };
    // One tile serves every case; the loop resets faults, requests, last user and help text
    // between them.
    Tile(CPUS_LOGON);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        server_->ClearFaults();
        server_->ClearRequests();
        SetLastUser("CORP\\" + c.user);
        // Clearing the help text keeps a previous case's message from satisfying this case's
        // check.
        credential_->ChangeFieldString(QFI_HELP_TEXT, W(""));
        if (c.before) c.before(*server_, c.user);
        ASSERT_TRUE(StartWorker(WorkerKind::Push, provider_, SendPushThread));
        if (c.whilePending) {
            // Only cases that act while the push is pending wait for an answered push request
            // before stepping in.
            ASSERT_TRUE(WaitForRequest([](const LoggedRequest &r) {
                return StartsWith(r.path, "/api/v1.3/mfa/request/") && r.status != -1;
            }));
            c.whilePending(*server_, c.user);
        }
        // An answer of the whole 5 MiB is read, parsed and traced: under ThreadSanitizer on a busy machine that
        // takes half a minute and more.
        ASSERT_TRUE(WaitForWorkersIdle(120000));
        EXPECT_EQ(Field(QFI_HELP_TEXT), c.text);
        std::string lines = AuditDataOf(c.user);
        if (c.audit.empty())
            EXPECT_EQ(lines, "");
        else
            EXPECT_NE(lines.find(c.audit), std::string::npos) << lines;
        // Names go into the path percent-encoded.
        auto options = Answered("/api/v1.3/mfa/options/");
        ASSERT_EQ(options.size(), 1u);
        // The "CORP" domain of the last user becomes the source, and the name is path-encoded, so
        // "o'brien #7" arrives as o%27brien%20%237, counted once below.
        EXPECT_EQ(options[0].path, "/api/v1.3/mfa/options/by-username/" + UrlEncodePathSegment(c.user) + "?source=CORP");
    }
    EXPECT_EQ(Answered("/api/v1.3/mfa/options/by-username/o%27brien%20%237").size(), 1u);
    // No final answer, not even the approval for the unknown account, asked LogonUI to
    // re-enumerate or left an automatic logon pending.
    EXPECT_EQ(recorder_.credentialsChanged, 0);
    EXPECT_EQ(bAutoLogonPending.load(), 0);
}

TEST_F(PushUnlockTest, StoppedWhileTheApprovalIsOnItsWayTheTileIsLeftAlone) {
    SetLastUser("jdoe");
    Fault held;
    held.method = "POST";
    held.path = identity_server::kMfaPollPath;
    held.hold = true;
    // With times set to 1 only the first poll is held; later requests are answered normally.
    held.times = 1;
    server_->AddFault(held);
    Tile(CPUS_LOGON);
    // The shown user is recorded before the worker starts, to prove later that the approval
    // changed nothing.
    const std::string shownUser = Field(QFI_LARGE_TEXT);
    ASSERT_TRUE(StartWorker(WorkerKind::Push, provider_, SendPushThread));
    // The first poll hangs in the server; the phone approves meanwhile.
    ASSERT_TRUE(WaitForRequest([](const LoggedRequest &r) {
        return StartsWith(r.path, "/api/v1.3/mfa/request/") && std::count(r.path.begin(), r.path.end(), '/') == 6;
    }));
    ASSERT_EQ(identity_server::ApprovePush(*server_, Approver{"jdoe", std::nullopt, std::nullopt}).status, 200);

    // The stop gives up after its grace period with the worker still inside the request, whose answer is held.
    EXPECT_FALSE(StopWorker(WorkerKind::Push));
    // Exactly one request is unanswered: the held poll the worker is still waiting in.
    size_t unanswered = 0;
    for (const LoggedRequest &r : server_->Requests()) unanswered += r.status == -1;
    EXPECT_EQ(unanswered, 1u);
    std::map<DWORD, WString> shown;
    {
        // The recorder is written from worker threads, so its strings are copied under its mutex.
        std::lock_guard<std::mutex> lock(recorder_.mu);
        shown = recorder_.strings;
    }

    // The approval arrives after the stop and is not acted on.
    server_->ReleaseHeld();
    ASSERT_TRUE(WaitForWorkersIdle(20000));
    // The held poll is answered with 200 once released, yet no registration follows and nothing on
    // the tile changes.
    EXPECT_EQ(Answered("/api/v1.3/mfa/request/").back().status, 200);
    EXPECT_TRUE(Answered("/api/v1.4/user-devices").empty());
    EXPECT_EQ(Field(QFI_LARGE_TEXT), shownUser);
    EXPECT_EQ(bAutoLogonPending.load(), 0);
    std::lock_guard<std::mutex> lock(recorder_.mu);
    EXPECT_EQ(recorder_.credentialsChanged, 0);
    // The strings shown since the stop are exactly those seen before the release.
    EXPECT_EQ(recorder_.strings, shown);
}

// The QR polling thread, stopped while the approved sign-in registers the device: it uses nothing of the
// approval, so no sign-in id is left completed without its automatic logon.
TEST_F(PushUnlockTest, QrPollingStoppedDuringTheRegistrationLeavesNoCompletedSigninBehind) {
    Fault held;
    held.method = "POST";
    held.path = "/api/v1.4/user-devices";
    held.hold = true;
    held.times = 1;
    // Holding the registration POST keeps the polling thread inside the registration when the stop
    // comes.
    server_->AddFault(held);
    Tile(CPUS_LOGON);
    // InitializeSignin makes the sign-in whose id the phone approves; the id is read under
    // SessionMutex, which guards it.
    InitializeSignin(provider_);
    std::string id;
    {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        id = provider_->signinId;
    }
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(StartWorker(WorkerKind::QrPoll, provider_, ProcessPoolServiceThread));
    ASSERT_EQ(identity_server::ApproveSignin(*server_, id, Approver{"jdoe", std::nullopt, std::nullopt}).status, 200);
    ASSERT_TRUE(WaitForRequest([](const LoggedRequest &r) { return r.method == "POST" && r.path == "/api/v1.4/user-devices"; }));

    EXPECT_FALSE(StopWorker(WorkerKind::QrPoll));  // still inside the registration after its grace period
    server_->ReleaseHeld();
    ASSERT_TRUE(WaitForWorkersIdle(20000));
    EXPECT_EQ(Answered("/api/v1.4/user-devices").size(), 1u);  // the registration itself went through
    {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        // The approved id is not left in SigninStates after the stopped thread finishes.
        EXPECT_EQ(SigninStates.count(id), 0u);
    }
    EXPECT_EQ(bAutoLogonPending.load(), 0);
    std::lock_guard<std::mutex> lock(recorder_.mu);
    EXPECT_EQ(recorder_.credentialsChanged, 0);
}

TEST_F(PushUnlockTest, CredentialPromptNeitherPushesNorUnlocks) {
    // The account is locked and its unlock approved beforehand, so only the credential-prompt
    // scenario can keep both threads from acting.
    std::string sid = RegisterLocked(W("jdoe"));
    ASSERT_EQ(identity_server::ApproveUnlock(*server_, UserValue(sid, W("UserDeviceId")), 0).status, 200);
    SetLastUser("jdoe");
    Tile(CPUS_CREDUI);
    ASSERT_TRUE(StartWorker(WorkerKind::Push, provider_, SendPushThread));
    ASSERT_TRUE(StartWorker(WorkerKind::AutoUnlock, provider_, ProcessPoolAutoUnlockThread));
    ASSERT_TRUE(WaitForWorkersIdle(20000));
    EXPECT_TRUE(Logged("[SEND-PUSH] Refusing to run at CPUS_CREDUI (cpus=4)."));
    EXPECT_TRUE(Logged("ProcessPoolAutoUnlockThread: Refusing to run at CPUS_CREDUI (cpus=4)."));
    // Both threads refuse before any request, so the server logs no MFA or device request at all.
    EXPECT_TRUE(Answered("/api/v1.3/mfa/").empty());
    EXPECT_TRUE(Answered("/api/v1.4/user-devices/").empty());
    EXPECT_EQ(UserValue(sid, W("DeviceState")), "LOCKED");
    EXPECT_EQ(recorder_.credentialsChanged, 0);
    EXPECT_EQ(bAutoLogonPending.load(), 0);
}

TEST_F(PushUnlockTest, ApprovedUnlockOfTheLockedUserLogsOnByItself) {
    std::string locked = RegisterLocked(W("jdoe"));
    // Only exactly "LOCKED" is asked about, although this user's unlock is approved too.
    std::string other = RegisterLocked(W("asmith"), "locked");
    // The other user's unlock is approved before the locked user's tile starts, so only the case
    // difference keeps it from being taken.
    ASSERT_EQ(identity_server::ApproveUnlock(*server_, UserValue(other, W("UserDeviceId")), 0).status, 200);
    const std::string device = UserValue(locked, W("UserDeviceId"));
    // Requests from the registrations are cleared so only this tile's unlock checks are counted.
    server_->ClearRequests();
    Tile(CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(StartWorker(WorkerKind::AutoUnlock, provider_, ProcessPoolAutoUnlockThread));
    // Nothing approved yet: 204; then the phone approves.
    ASSERT_TRUE(WaitForRequest([](const LoggedRequest &r) { return r.path.find("/unlock-status") != std::string::npos && r.status == 204; }));
    ASSERT_EQ(identity_server::ApproveUnlock(*server_, device).status, 200);
    ASSERT_TRUE(WaitForWorkersIdle(20000));

    auto asked = Answered("/api/v1.4/user-devices/");
    ASSERT_GE(asked.size(), 2u);
    // Every unlock check uses a new nonce: as many distinct nonces as requests.
    std::set<std::string> nonces;
    for (const auto &r : asked) {
        EXPECT_TRUE(StartsWith(r.path, "/api/v1.4/user-devices/" + device + "/unlock-status?nonce=")) << r.path;
        // The nonce is everything after "nonce=", which is six characters long.
        nonces.insert(r.path.substr(r.path.find("nonce=") + 6));
        // Each check carries the session id stored for the locked user at registration.
        EXPECT_EQ(r.Header("TarnWick-SessionId"), UserValue(locked, W("SessionId")));
    }
    EXPECT_EQ(nonces.size(), asked.size());
    EXPECT_EQ(asked.back().status, 200);
    EXPECT_EQ(UserValue(locked, W("DeviceState")), "UNLOCKED");
    // The user stored as "locked" is left as it was, although the server had approved its unlock.
    EXPECT_EQ(UserValue(other, W("DeviceState")), "locked");
    EXPECT_EQ(Field(QFI_LARGE_TEXT), UserValue(locked, W("UserName")));
    // The unlock ends in exactly one CredentialsChanged and a pending automatic logon.
    EXPECT_EQ(bAutoLogonPending.load(), 1);
    EXPECT_EQ(recorder_.credentialsChanged, 1);
}

TEST_F(PushUnlockTest, UnlockWhoseMessageIdIsRefusedChangesNothing) {
    std::string sid = RegisterLocked(W("jdoe"));
    const std::string device = UserValue(sid, W("UserDeviceId"));
    // Approved before any case, so the first check is answered 200 and only its refused message id
    // stops the unlock.
    ASSERT_EQ(identity_server::ApproveUnlock(*server_, device, 0).status, 200);
    Tile(CPUS_UNLOCK_WORKSTATION);
    struct Case {
        const char *name;
        identity_server::MessageIdSwitches switches;
    } cases[3];
    cases[0].name = "wrong nonce";
    cases[0].switches.wrong_nonce = true;
    cases[1].name = "wrong key";
    cases[1].switches.wrong_key = true;
    cases[2].name = "no signature";
    cases[2].switches.no_signature = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case switches on one way the server spoils the message id of its answer.
        server_->SetMessageIdSwitches(c.switches);
        server_->ClearRequests();
        ASSERT_TRUE(StartWorker(WorkerKind::AutoUnlock, provider_, ProcessPoolAutoUnlockThread));
        // Asked again, with a new nonce, after a refusal.
        auto unlockStatus = [](const LoggedRequest &r) { return r.path.find("/unlock-status?") != std::string::npos && r.status != -1; };
        ASSERT_TRUE(WaitForRequest(unlockStatus));
        const std::string firstAsked = Answered("/api/v1.4/user-devices/").front().path;
        // A second check with a different path shows the refusal led to a retry with a new nonce.
        ASSERT_TRUE(WaitForRequest([&](const LoggedRequest &r) { return unlockStatus(r) && r.path != firstAsked; }));
        // The stop's result is not checked; the wait for idle workers below bounds the case.
        StopWorker(WorkerKind::AutoUnlock);
        ASSERT_TRUE(WaitForWorkersIdle(20000));
        auto asked = Answered("/api/v1.4/user-devices/");
        EXPECT_NE(asked[0].path, asked[1].path);
        EXPECT_EQ(asked[0].status, 200);
        // After each refusal the device stays locked.
        EXPECT_EQ(UserValue(sid, W("DeviceState")), "LOCKED");
    }
    EXPECT_EQ(recorder_.credentialsChanged, 0);
    EXPECT_EQ(bAutoLogonPending.load(), 0);
}

}  // namespace
