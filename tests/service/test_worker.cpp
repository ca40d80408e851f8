// The worker's passes, called one at a time: who is polled, the back-off of missing session ids, refused keys and
// server errors, and what each lock-status answer makes it do in the polled user's session (the lock program, a
// logoff, the notifier), with the hooks of the stages that follow.
#include <windows.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include "child_process.h"
#include "identity_constants.h"
#include "identity_server/sessions.h"
#include "machine.h"
#include "service_fixture.h"
#include "session_actions.h"
#include "settings_store.h"
#include "test_util.h"
#include "worker.h"

namespace {

using namespace svctest;
using identity_server::Fault;
using json = nlohmann::json;
using tw::testing::Narrow;
using tw::testing::Wide;

constexpr char kDevice[] = "DEV-ALICE";
constexpr char kSession[] = "sess-alice-1";
const std::string kLockStatus = std::string("/api/v1.4/user-devices/") + kDevice + "/lock-status";

Fault Answer(int status, const std::string &body) {
    json f{{"path", "/"}, {"status", status}, {"body", body}};
    return Fault::FromJson(f);
}

// Each test starts with the identity server running, the two test programs in place, and a started
// worker whose back-off counters live in state_. Cases that loop reset state_ so that one case's
// back-off cannot hide the next case's poll.
class WorkerTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        StartServer();
        std::string error;
        // Puts the test binaries at the paths the worker launches, so later checks can read their
        // launches and runs through Launches() and Runs().
        ASSERT_TRUE(twmachine::InstallProgram("C:\\Windows\\System32\\rundll32.exe", tw::testing::BinPath("rundll32"), &error))
            << error;
        ASSERT_TRUE(twmachine::InstallProgram(std::string(kInstallDir) + "\\kelvaro-notify.exe",
                                              tw::testing::BinPath("kelvaro-notify"), &error))
            << error;
        StartWorker(state_);
    }
    // The default alice has device kDevice and session kSession, and change edits that spec before
    // she is added. The server always learns kDevice with kSession, even when change clears the
    // local session id, so the server side stays valid while the local side is missing. Returns
    // what AddUser returns, which the tests use as the user's sid.
    std::string AddAlice(const std::function<void(UserSpec &)> &change = nullptr) {
        UserSpec u;
        u.name = "alice";
        u.deviceId = kDevice;
        u.serverSession = kSession;
        if (change) change(u);
        AddServerDevice(kDevice, kSession);
        return AddUser(u);
    }
    void Passes(int n) {
        for (int i = 0; i < n; ++i) RunWorkerPass(state_);
    }
    size_t Polls() const { return Requests("GET", kLockStatus).size(); }
    // The passes (counted from 1) on which the user was polled, over n passes.
    std::vector<int> PolledPasses(int n) {
        std::vector<int> passes;
        for (int i = 1; i <= n; ++i) {
            const size_t before = Polls();
            RunWorkerPass(state_);
            if (Polls() > before) passes.push_back(i);
        }
        return passes;
    }
    // Same counting as PolledPasses, but it tracks how often a log line appears rather than how
    // many requests were made.
    std::vector<int> PassesLogging(int n, const std::string &line) {
        std::vector<int> passes;
        for (int i = 1; i <= n; ++i) {
            const size_t before = Count(line);
            RunWorkerPass(state_);
            if (Count(line) > before) passes.push_back(i);
        }
        return passes;
    }
    std::vector<json> LaunchesOf(const char *program) const {
        std::vector<json> out;
        for (const json &l : Launches())
            if (l.value("application", "").find(program) != std::string::npos) out.push_back(l);
        return out;
    }
    static DWORD SessionFlags(DWORD id) {
        DWORD flags = 0;
        PalGetSessionFlags(id, &flags);
        return flags;
    }
    // "(gone)" is returned when the session's user name can no longer be queried, which is how the
    // logoff cases tell that session 2 ended.
    static std::string SessionUser(DWORD id) {
        LPWSTR user = nullptr;
        DWORD bytes = 0;
        if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, WTSUserName, &user, &bytes)) return "(gone)";
        std::string u = Narrow(user);
        WTSFreeMemory(user);
        return u;
    }
    WorkerState state_;
};

// BackoffSkips(n) takes the count of failures so far, counted from 0, and gives how many passes to
// skip: 1 doubled n times, held at 64 from n = 6 onward, so 1, 2, 4, 8, 16, 32, 64, 64, 64.
TEST(WorkerBackoff, SkipsDoubleUpToSixtyFour) {
    const int expected[] = {1, 2, 4, 8, 16, 32, 64, 64, 64};
    for (int n = 0; n < 9; ++n) EXPECT_EQ(BackoffSkips(n), expected[n]) << n;
}

TEST_F(WorkerTest, WhoIsPolled) {
    struct Case {
        const char *what;
        std::function<void(UserSpec &)> user;
        const char *sessionManagement;  // SessionManagement\Enabled (null: unset)
        bool polled;
    } cases[] = {
        {"registered and unlocked", nullptr, nullptr, true},
        {"no device id", [](UserSpec &u) { u.deviceId.clear(); }, nullptr, false},
        {"no session id", [](UserSpec &u) { u.serverSession.clear(); }, nullptr, false},
        {"session id only in the user's values", [](UserSpec &u) { u.inTileKey = false; u.deviceState = "UNLOCKED"; }, nullptr, true},
        {"no device state", [](UserSpec &u) { u.deviceState.clear(); }, nullptr, false},
        {"locked", [](UserSpec &u) { u.deviceState = "LOCKED"; }, nullptr, false},
        {"Locked in another case", [](UserSpec &u) { u.deviceState = "Locked"; }, nullptr, true},
        {"logged off", [](UserSpec &u) { u.deviceState = "LOGOFF"; }, nullptr, true},
        {"tile-key user, management on", [](UserSpec &u) { u.tileKeyOnly = true; }, "true", true},
        {"tile-key user, management True", [](UserSpec &u) { u.tileKeyOnly = true; }, "True", false},
        {"tile-key user, management unset", [](UserSpec &u) { u.tileKeyOnly = true; }, nullptr, false},
        {"user-value user, management off", nullptr, "false", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from no users or tiles, a fresh WorkerState, and
        // SessionManagement\Enabled either set to the case's text or removed along with its whole
        // key.
        ForgetUsersAndTiles();
        state_ = WorkerState();
        if (c.sessionManagement) SetSettingValue("Enabled", c.sessionManagement, "SessionManagement");
        else RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaro\\Sentrel\\SessionManagement");
        const std::string sid = AddAlice([&](UserSpec &u) {
            if (u.inTileKey == false) u.deviceState = "UNLOCKED";
            if (c.user) c.user(u);
        });
        Passes(1);
        EXPECT_EQ(Polls(), c.polled ? 1u : 0u) << Log();
        // When the session id sits only in the user's values, the pass copies it into the tile
        // value and logs the sync before polling.
        if (std::string(c.what) == "session id only in the user's values") {
            EXPECT_TRUE(Logged("Session Id found in Identity registry for alice — syncing to CP registry."));
            EXPECT_EQ(TileValue(sid, kValueSessionId), kSession);
        }
    }
    // Only active sessions are polled.
    ForgetUsersAndTiles();
    AddAlice();
    // Session 2 is alice's session (the lock launches below run there). Once it is marked
    // disconnected, two passes send no poll, so a user is polled only while their session is
    // active.
    ASSERT_EQ(PalSetSession(2, u"TARNWICK-PC\\alice", WTSDisconnected, 0), static_cast<DWORD>(ERROR_SUCCESS));
    Passes(2);
    EXPECT_EQ(Polls(), 0u);
}

TEST_F(WorkerTest, MissingSessionIdBacksOffAndPollsOnceOneAppears) {
    const std::string sid = AddAlice([](UserSpec &u) { u.serverSession.clear(); });
    // No session id means no poll, and the miss itself backs off: pass 1 misses and skips 1, pass
    // 3 skips 2, pass 6 skips 4, pass 11 skips 8, and pass 20 skips 16.
    EXPECT_EQ(PassesLogging(25, "Session Id not found in Identity registry for alice either"),
              (std::vector<int>{1, 3, 6, 11, 20}));
    // The miss of pass 20 is followed by 16 skipped passes; the next look finds the session id.
    SetUserValue(sid, kValueSessionId, kSession);
    // Pass 20's 16 skips run through pass 36. In this second run of 20 passes, the first is pass
    // 26, so pass 37 is run 12, and from then on every pass polls.
    EXPECT_EQ(PolledPasses(20), (std::vector<int>{12, 13, 14, 15, 16, 17, 18, 19, 20}));
}

TEST_F(WorkerTest, RefusedApplicationKeyIsLoggedOnceAndBacksOffUntilItRecovers) {
    Fault refused = Answer(401, R"({"Success":false,"Message":"Unauthorized","Code":401})");
    // The 401 fault applies to every GET of kLockStatus until ClearFaults, so each poll in the 25
    // passes gets it.
    server_->AddFault(Fault::FromJson({{"method", "GET"}, {"path", kLockStatus}, {"status", 401},
                                      {"body", R"({"Success":false,"Message":"Unauthorized","Code":401})"}}));
    AddAlice();
    // 401 answers back off on the same 1, 2, 4, 8, 16 schedule as a missing session id.
    EXPECT_EQ(PolledPasses(25), (std::vector<int>{1, 3, 6, 11, 20}));
    // Five refusals, but only one log line for them. The session id is kept, so polling goes on.
    EXPECT_EQ(Count("application key not authorized, backing off until it succeeds (session kept). Server: {\"Success\":false"), 1u)
        << Log();
    server_->ClearFaults();
    // The skip of 16 after pass 20 carries over into the next run, so polling resumes at run 12.
    // The server's normal answer, 204, ends the back-off and logs the recovery with the count of
    // failures.
    EXPECT_EQ(PolledPasses(20), (std::vector<int>{12, 13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_TRUE(Logged("lock-status for alice recovered after 5 failed attempt(s): HTTP 204")) << Log();
    (void)refused;
}

TEST_F(WorkerTest, ServerErrorsBackOffEachTime) {
    server_->AddFault(Fault::FromJson({{"method", "GET"}, {"path", kLockStatus}, {"status", 503}, {"body", "busy"}}));
    AddAlice();
    // Each 503 answer logs its own back-off, with the skip count doubling: 1, 2, 4, 8 skips give
    // polls on passes 1, 3, 6 and 11 of 12.
    EXPECT_EQ(PolledPasses(12), (std::vector<int>{1, 3, 6, 11}));
    for (int skips : {1, 2, 4, 8})
        EXPECT_TRUE(Logged("lock-status HTTP 503 for alice — backend error, backing off for " + std::to_string(skips) + " tick(s)."));
}

// A 400 whose body counts as an application-key rejection keeps the session id. Any other 400
// clears the session id from both the tile and the user's values and marks the tile EXPIRED.
TEST_F(WorkerTest, BadRequestAnswers) {
    struct Case {
        const char *what;
        std::string body;
        bool sessionKept;
    } cases[] = {
        {"application key rejected (Code 12)", R"({"Success":false,"Code":12,"Message":"bad key"})", true},
        {"application key rejected (Code 10)", R"({"Success":false,"Code":10})", true},
        {"Code 10.0 is no integer", R"({"Success":false,"Code":10.0})", false},
        {"plain 400", R"({"Success":false,"Message":"no such session"})", false},
        {"not JSON", "<html>bad request</html>", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ForgetUsersAndTiles();
        server_->ClearFaults();
        state_ = WorkerState();
        server_->AddFault(Fault::FromJson({{"method", "GET"}, {"path", kLockStatus}, {"status", 400}, {"body", c.body}}));
        const std::string sid = AddAlice();
        ClearLog();
        Passes(1);
        EXPECT_EQ(Polls(), 1u);
        EXPECT_EQ(TileValue(sid, kValueSessionId), c.sessionKept ? kSession : "");
        EXPECT_EQ(UserValue(sid, kValueSessionId), c.sessionKept ? kSession : "");
        if (!c.sessionKept) {
            EXPECT_TRUE(Logged("lock-status HTTP 400 for alice — session rejected by server, clearing stale session."));
            EXPECT_EQ(UserValue(sid, kValueSessionStatusDetail), "lock-status HTTP 400: session rejected by server.");
            EXPECT_EQ(TileValue(sid, kValueSessionStatus), "EXPIRED");
            // Not polled any more: no session id.
            Passes(3);
            EXPECT_EQ(Polls(), 1u);
        }
    }
}

// None of these answers leads to a lock. Each still logs the HTTP status line, and each adds its
// own log line where the case gives one.
TEST_F(WorkerTest, AnswersThatNeedNoAction) {
    struct Case {
        const char *what;
        int status;
        std::string body;
        const char *line;  // null: nothing but the response line
    } cases[] = {
        {"nothing to do", 204, "", nullptr},
        {"empty 200", 200, "", "Empty response text from server (HTTP 200)"},
        {"not JSON", 200, "<html>", "JSON parse error in device state response:"},
        {"Code of another type", 200, R"({"Success":false,"Code":"19001"})", "JSON error in device state response:"},
        {"unknown code with a message", 200, R"({"Success":false,"Code":19003,"InternalMessage":"nothing to lock"})",
         "User Device is not locked. Error is occured. nothing to lock"},
        {"Success as a text", 200, R"({"Success":"true"})", nullptr},
        {"a JSON array", 200, "[1,2]", nullptr},
        {"oversized", 200, "", "Response size exceeds maximum limit: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ForgetUsersAndTiles();
        server_->ClearFaults();
        state_ = WorkerState();
        json fault{{"method", "GET"}, {"path", kLockStatus}, {"status", c.status}, {"body", c.body}};
        // The oversized case sends 5242881 bytes, which is 5 × 1024 × 1024 + 1, and names no
        // status. The log is still expected to read HTTP 200, and the expected line only says that
        // a limit was exceeded.
        if (std::string(c.what) == "oversized") fault = {{"method", "GET"}, {"path", kLockStatus}, {"oversize_bytes", 5242881}};
        server_->AddFault(Fault::FromJson(fault));
        AddAlice();
        ClearLog();
        Passes(1);
        EXPECT_EQ(Polls(), 1u);
        EXPECT_TRUE(Logged("lock-status response for alice: HTTP " + std::to_string(c.status)));
        if (c.line) {
            EXPECT_TRUE(Logged(c.line)) << Log();
        }
        EXPECT_FALSE(Logged("Trying to lock the Device"));
        // Only the 200 cases with an empty body are allowed to log "Empty response text". The 204
        // case and the non-empty bodies must not.
        if (c.status != 200 || !c.body.empty()) {
            EXPECT_FALSE(Logged("Empty response text")) << Log();
        }
        EXPECT_TRUE(LaunchesOf("rundll32").empty());
    }
}

TEST_F(WorkerTest, RemoteLockStartsTheLockProgramInThePolledSession) {
    AddAlice();
    // A remote-lock request makes the next poll answer with a lock. In one pass the worker starts
    // rundll32 user32.dll,LockWorkStation as alice, on session 2's winsta0\default desktop, and
    // the session then carries PAL_SESSION_LOCKED.
    ASSERT_EQ(identity_server::RequestRemoteLock(*server_, kDevice).status, 200);
    Passes(1);
    EXPECT_TRUE(Logged("Trying to lock the Device"));
    EXPECT_TRUE(Logged("Device is locked successfully.")) << Log();
    auto launches = LaunchesOf("rundll32");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["via"], "CreateProcessAsUserW");
    EXPECT_EQ(launches[0]["session"], 2);
    EXPECT_EQ(launches[0]["account"], "TARNWICK-PC\\alice");
    EXPECT_EQ(launches[0]["application"], "C:\\Windows\\System32\\rundll32.exe");
    EXPECT_EQ(launches[0]["command_line"], "C:\\Windows\\System32\\rundll32.exe user32.dll,LockWorkStation");
    EXPECT_EQ(launches[0]["desktop"], "winsta0\\default");
    auto runs = Runs("rundll32");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["result"], "locked");
    EXPECT_EQ(runs[0]["session"], 2);
    EXPECT_NE(SessionFlags(2) & PAL_SESSION_LOCKED, 0u);
}

// With SessionManagement\Enabled set to true, an ended session locks by default and logs off when
// Behavior is LOGOFF in any case. Behavior "lock", or an unknown value like "shutdown", locks.
// Enabled set to false, or left unset, does nothing and keeps the session id. Every acting case
// also clears the session id in both places.
TEST_F(WorkerTest, EndedSessionLocksOrLogsOffAsTheBehaviourSays) {
    struct Case {
        const char *enabled;
        const char *behavior;
        int code;
        const char *outcome;  // "lock", "logoff" or "none"
    } cases[] = {
        {"true", nullptr, 19001, "lock"},   {"true", "LOGOFF", 19001, "logoff"}, {"true", "logoff", 19000, "logoff"},
        {"true", "lock", 19005, "lock"},    {"true", "shutdown", 19002, "lock"}, {"false", "logoff", 19001, "none"},
        {nullptr, nullptr, 19004, "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + (c.behavior ? c.behavior : "(no behavior)"));
        ForgetUsersAndTiles();
        std::error_code ec;
        // Removing launches.jsonl makes each case count only its own rundll32 launches.
        std::filesystem::remove(host("processes/launches.jsonl"), ec);
        state_ = WorkerState();
        // Deleting the whole key first keeps the last case's Behavior from leaking into a case
        // that sets none.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaro\\Sentrel\\SessionManagement");
        if (c.enabled) SetSettingValue("Enabled", c.enabled, "SessionManagement");
        if (c.behavior) SetSettingValue("Behavior", c.behavior, "SessionManagement");
        const std::string sid = AddAlice();
        ASSERT_EQ(identity_server::EndDeviceSession(*server_, kDevice, c.code, 1).status, 200);
        ClearLog();
        Passes(1);
        const std::string outcome = c.outcome;
        EXPECT_EQ(LaunchesOf("rundll32").size(), outcome == "lock" ? 1u : 0u);
        EXPECT_EQ(SessionUser(2), outcome == "logoff" ? "(gone)" : "alice");
        const bool cleared = outcome != "none";
        EXPECT_EQ(UserValue(sid, kValueSessionId), cleared ? "" : kSession);
        EXPECT_EQ(TileValue(sid, kValueSessionId), cleared ? "" : kSession);
        if (cleared) {
            EXPECT_EQ(UserValue(sid, kValueSessionStatusDetail), "Session is expired.");
            EXPECT_TRUE(Logged("Session Management is Enabled, User session is expired or invalid. Code: " +
                               std::to_string(c.code)));
        }
    }
}

// Three passes poll three times, but the same approval action starts the notifier only once. A
// second action id in the same server session starts it a second time.
TEST_F(WorkerTest, ApprovalRequestStartsTheNotifierOncePerAction) {
    AddAlice();
    ASSERT_EQ(identity_server::RequestApproval(*server_, kDevice, "srv-session-9", "action-1", 0).status, 200);
    SetSettingValue("Enabled", "true", "SessionManagement");
    Passes(3);
    EXPECT_EQ(Polls(), 3u);
    // WaitFor is used because the notifier's run record is not read straight after the pass but
    // waited for.
    ASSERT_TRUE(WaitFor([&] { return Runs("kelvaro-notify").size() == 1; }));
    auto launches = LaunchesOf("kelvaro-notify");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["application"], std::string(kInstallDir) + "\\kelvaro-notify.exe");
    // The command line starts with a blank, so the parsed argv[0] is empty and the options follow
    // as separate arguments, as in ArgumentsComeBackAsTheyWentIn.
    EXPECT_EQ(launches[0]["command_line"], " --action=approval --session-id=srv-session-9 --session-action-id=action-1");
    EXPECT_EQ(launches[0]["session"], 2);
    EXPECT_EQ(launches[0]["account"], "TARNWICK-PC\\alice");
    EXPECT_EQ(launches[0]["desktop"], "winsta0\\default");
    json run = Runs("kelvaro-notify")[0];
    EXPECT_EQ(run["action"], "approval");
    EXPECT_EQ(run["session_id"], "srv-session-9");
    EXPECT_EQ(run["session_action_id"], "action-1");
    EXPECT_EQ(run["unknown"], json::array());
    EXPECT_EQ(Count("Executing User Approval Session Id: srv-session-9, Session Action Id: action-1"), 1u);

    // A new action of the same session gets its own notifier.
    ASSERT_EQ(identity_server::RequestApproval(*server_, kDevice, "srv-session-9", "action-2", 0).status, 200);
    Passes(2);
    ASSERT_TRUE(WaitFor([&] { return Runs("kelvaro-notify").size() == 2; }));
    EXPECT_EQ(Runs("kelvaro-notify")[1]["session_action_id"], "action-2");
}

// Code 19050 is the approval answer, and its Data gives the ids. With no action id, null Data,
// management off, an id holding a blank or a quote, or an empty BaseDirectory, no notifier is
// started.
TEST_F(WorkerTest, ApprovalRequestsThatStartNothing) {
    struct Case {
        const char *what;
        std::string data;
        const char *enabled;
        const char *baseDirectory;
    } cases[] = {
        {"no action id", R"({"SessionId":"s-1"})", "true", kInstallDir},
        {"no data", "null", "true", kInstallDir},
        {"management off", R"({"SessionId":"s-1","SessionActionId":"a-1"})", "false", kInstallDir},
        {"an id with a blank", R"({"SessionId":"s 1","SessionActionId":"a-1"})", "true", kInstallDir},
        {"an id with a quote", R"({"SessionId":"s-1","SessionActionId":"a\"1"})", "true", kInstallDir},
        {"no installation directory", R"({"SessionId":"s-1","SessionActionId":"a-1"})", "true", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ForgetUsersAndTiles();
        server_->ClearFaults();
        state_ = WorkerState();
        SetSettingValue("Enabled", c.enabled, "SessionManagement");
        SetSettingValue(kValueBaseDirectory, c.baseDirectory);
        server_->AddFault(Fault::FromJson({{"method", "GET"}, {"path", kLockStatus}, {"status", 200},
                                          {"body", R"({"Success":false,"Code":19050,"Data":)" + c.data + "}"}}));
        AddAlice();
        ClearLog();
        Passes(1);
        EXPECT_EQ(Polls(), 1u);
        EXPECT_TRUE(LaunchesOf("kelvaro-notify").empty()) << Log();
    }
    // This checks the log since the last case's ClearLog. The last case is the empty
    // BaseDirectory, which logs this line.
    EXPECT_TRUE(Logged("BaseDirectory is not set in the registry. Please check your installation."));
}

// A domain user and a local user of the same name: the server's request about the domain user's device acts on
// the domain user's session and reads the domain user's values.
TEST_F(WorkerTest, ActsOnThePolledSessionsUserOnly) {
    // Two alices: the local one in session 3 is LOCKED and so not polled, and the CORP one in
    // session 2 is polled. The lock must run in session 2 as CORP\alice and leave session 3
    // unlocked.
    ASSERT_EQ(PalJoinDomain(u"CORP", u"corp.example", u"DC1", nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    UserSpec local;
    local.name = "alice";
    local.session = 3;
    local.deviceId = "DEV-LOCAL";
    local.serverSession = "sess-local";
    local.deviceState = "LOCKED";  // not polled
    const std::string localSid = AddUser(local);
    const std::string domainSid = AddAlice([](UserSpec &u) { u.domain = "CORP"; });
    ASSERT_NE(localSid, domainSid);
    ASSERT_EQ(identity_server::RequestRemoteLock(*server_, kDevice).status, 200);
    Passes(1);
    EXPECT_EQ(Polls(), 1u);
    auto launches = LaunchesOf("rundll32");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["session"], 2);
    EXPECT_EQ(launches[0]["account"], "CORP\\alice");
    EXPECT_EQ(SessionFlags(3) & PAL_SESSION_LOCKED, 0u);

    // The session changed hands between poll and action: nothing is done to the newcomer.
    EXPECT_FALSE(LockUserSession(3, u"alice", u"CORP"));
    EXPECT_FALSE(LogOffUserSession(3, u"alice", u"CORP"));
    EXPECT_FALSE(LockUserSession(9, u"alice", u"CORP"));  // no such session
    EXPECT_EQ(SessionUser(3), "alice");
}

// StartWorker calls the language, branding and legacy hooks once, in that order. Each pass then
// hands the poll's answer and the polled user to followAnnouncedUpdates, which by then sees
// lastLanguageRefresh set.
TEST_F(WorkerTest, HooksRunWhereThePassCallsThem) {
    std::vector<std::string> calls;
    WorkerHooks &hooks = GetWorkerHooks();
    hooks.fetchLanguagePackage = [&] { calls.push_back("language"); return true; };
    hooks.fetchBrandingWatermark = [&] { calls.push_back("branding"); return 0; };
    hooks.removeLegacyOfflineAuditFiles = [&] { calls.push_back("legacy"); };
    hooks.drainAuditQueue = [&] { calls.push_back("drain"); };
    bool stop = true;
    hooks.followAnnouncedUpdates = [&](AnnouncedUpdateState &s, const ServerAnswer &a, const PolledUser &u) {
        calls.push_back("follow " + a.Header("Tarnwick-Branding-Version") + " " + u.userDeviceId + " " +
                        std::to_string(u.windowsSessionId) + (s.lastLanguageRefresh ? " after-language" : ""));
        return !stop;
    };
    WorkerState state;
    StartWorker(state);
    EXPECT_EQ(calls, (std::vector<std::string>{"language", "branding", "legacy"}));
    calls.clear();

    // The server adds the Tarnwick-Branding-Version header with value 7 to its answers, which the
    // follow hook reads back.
    server_->UpdateState([](json &s) { s["announce"] = {{"Tarnwick-Branding-Version", "7"}}; });
    AddAlice();
    ASSERT_EQ(identity_server::RequestRemoteLock(*server_, kDevice, 0).status, 200);
    for (int i = 0; i < 10; ++i) RunWorkerPass(state);
    // A follow-up that ends the answer's processing keeps the body from being acted on.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "follow 7 DEV-ALICE 2 after-language"), 10);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "drain"), 1);
    ASSERT_GE(calls.size(), 2u);
    // The calls list ends with drain and then follow, so the drain runs before that pass's poll,
    // and it is the only drain in ten passes.
    EXPECT_EQ(calls[calls.size() - 2], "drain");  // the tenth pass drains first, then polls
    EXPECT_TRUE(LaunchesOf("rundll32").empty());
    stop = false;
    RunWorkerPass(state);
    EXPECT_EQ(LaunchesOf("rundll32").size(), 1u);

    // No base URL: no drain.
    calls.clear();
    // With the base URL cleared, twenty passes never call drain.
    GetServiceValues().baseUrl.clear();
    for (int i = 0; i < 20; ++i) RunWorkerPass(state);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "drain"), 0);
}

// A rejection needs status 400 and a Code that is an integer from 10 to 13. Codes 9 and 14, 10.0,
// true, "10", a lowercase key, -10, a value too large for a signed integer, arrays, text that is
// not JSON, and any status other than 400 do not count.
TEST(WorkerActions, AppKeyRejection) {
    struct Case {
        int status;
        std::string body;
        bool rejected;
    } cases[] = {
        {400, R"({"Code":10})", true},   {400, R"({"Code":13,"Success":false})", true}, {400, R"({"Code":11})", true},
        {400, R"({"Code":12})", true},   {400, R"({"Code":14})", false},                 {400, R"({"Code":9})", false},
        {400, R"({"Code":10.0})", false}, {400, R"({"Code":true})", false},             {400, R"({"Code":"10"})", false},
        {400, R"({"code":10})", false},  {400, "not json", false},                       {400, "", false},
        {400, "[10]", false},            {401, R"({"Code":10})", false},                 {200, R"({"Code":10})", false},
        {400, R"({"Code":-10})", false}, {400, R"({"Code":18446744073709551615})", false},
    };
    for (const Case &c : cases) {
        ServerAnswer a;
        a.status = c.status;
        a.body = c.body;
        EXPECT_EQ(IsAppKeyRejection(a), c.rejected) << c.status << " " << c.body;
    }
}

// Each argument, once quoted and put between other options on a command line, must parse back with
// CommandLineToArgvW as exactly one argument, unchanged. That includes empty text, lone quotes,
// and runs of backslashes before a quote.
TEST(WorkerActions, ArgumentsComeBackAsTheyWentIn) {
    const char16_t *cases[] = {u"plain", u"with blank", u"tab\there", u"quote\"inside", u"trailing\\",
                               u"two\\\\", u"back\\slash", u"\\\"both\\\"", u"", u"\"", u"a\\\\\"b"};
    for (const char16_t *arg : cases) {
        const WString quoted = QuoteCommandLineArgument(arg);
        const WString line = u" --session-id=" + quoted + u" --next=x";
        int argc = 0;
        LPWSTR *argv = CommandLineToArgvW(line.c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        ASSERT_EQ(argc, 3) << Narrow(line);
        EXPECT_EQ(WString(argv[0]), u"");
        EXPECT_EQ(WString(argv[1]), u"--session-id=" + WString(arg)) << Narrow(line);
        EXPECT_EQ(WString(argv[2]), u"--next=x");
        LocalFree(argv);
    }
    EXPECT_EQ(QuoteCommandLineArgument(u"simple-id-1"), u"simple-id-1");
    EXPECT_EQ(QuoteCommandLineArgument(u"a b"), u"\"a b\"");
    EXPECT_EQ(QuoteCommandLineArgument(u"x\\"), u"x\\");
    EXPECT_EQ(QuoteCommandLineArgument(u"x y\\"), u"\"x y\\\\\"");
}

}  // namespace
