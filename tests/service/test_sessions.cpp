// Session events and the server session's state: the event table with and without the MFA tile, logoffs with and
// without a record kept from before, the expiry and the clearing rules.
#include <windows.h>
#include <winsvc.h>
#include <wtsapi32.h>

#include "identity_constants.h"
#include "identity_server/sessions.h"
#include "service_fixture.h"
#include "session_events.h"
#include "session_state.h"
#include "settings_store.h"
#include "test_util.h"

namespace {

using namespace svctest;
using json = nlohmann::json;

// alice's server session id; it appears in the state and expiry paths and in the registry values
// checked below.
constexpr char kSession[] = "0d7c1f7a-5a4e-4f5e-9f63-6f0a2b1c9e11";

// Calls ServiceCtrlHandler directly in the test process, with no service program running, so each
// event's effects are seen as soon as the call returns.
class SessionEventTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        StartServer();
    }
    // alice in session 2 with a server session, as a sign-in leaves her.
    std::string AddAlice(bool inTileKey = true) {
        UserSpec u;
        u.name = "alice";
        u.deviceId = "DEV-ALICE";
        u.serverSession = kSession;
        u.deviceState = "";
        // With inTileKey false the session id is written only to the user's key, not to the tile
        // key.
        u.inTileKey = inTileKey;
        return AddUser(u);
    }
    std::vector<int> StatesSent() const {
        std::vector<int> out;
        for (const auto &r : Requests("PUT", "/api/v1.4/sessions/")) {
            // Parsed without exceptions: a body that is not JSON is not an object and counts as
            // -1, so a bad body cannot abort the test.
            json body = json::parse(r.body, nullptr, false);
            out.push_back(body.is_object() ? body.value("state", -1) : -1);
        }
        return out;
    }
    // Expiries are DELETE requests under the sessions path.
    size_t ExpiriesSent() const { return Requests("DELETE", "/api/v1.4/sessions/").size(); }
    // The control handler as the dispatcher calls it.
    static void Notify(DWORD event, DWORD session) {
        // The notification carries only its size and the session id, as the handler reads them.
        WTSSESSION_NOTIFICATION n{sizeof n, session};
        EXPECT_EQ(ServiceCtrlHandler(SERVICE_CONTROL_SESSIONCHANGE, event, &n, nullptr), static_cast<DWORD>(NO_ERROR));
    }
};

TEST_F(SessionEventTest, EachEventRecordsTheDeviceStateAndTellsTheServer) {
    struct Case {
        DWORD event;
        const char *state;        // DeviceState after it ("(missing)": untouched)
        std::vector<int> sent;    // session states reported
        bool expired;             // the server session expired (only with the MFA tile's session id)
        // Whether the active-user record for session 2 still exists after the event.
        bool recordKept;
        // A log line the event must produce.
        const char *line;
    } cases[] = {
        {WTS_SESSION_LOGON, "UNLOCKED", {20}, false, true, "Session Logon or Unlock Event Type: 5"},
        {WTS_SESSION_UNLOCK, "UNLOCKED", {20}, false, true, "Session Logon or Unlock Event Type: 8"},
        {WTS_SESSION_LOCK, "LOCKED", {50}, false, true, "-> ::: SERVICE_CONTROL_SESSIONCHANGE: [7] WTS_SESSION_LOCK"},
        {WTS_SESSION_LOGOFF, "LOGOFF", {}, true, false, "Removing active user for session ID: 2"},
        {WTS_SESSION_TERMINATE, "LOGOFF", {}, false, true, "Setting Device Status to Logoff"},
        {WTS_CONSOLE_DISCONNECT, "(missing)", {}, false, true, "Session Logoff or Console Disconnect Event Type: 2"},
        {WTS_REMOTE_CONNECT, "(missing)", {}, false, true, "<- ::: SERVICE_CONTROL_SESSIONCHANGE: [3] WTS_REMOTE_CONNECT"},
    };
    // Logoff is the only event that removes the record and the only one that expires, and only
    // with the tile; terminate also sets LOGOFF but keeps the record and expires nothing.
    for (bool mfaTile : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(mfaTile ? "MFA tile, " : "no MFA tile, ") + c.line);
            // Every case starts from a fresh registry with alice added again, so no state leaks
            // between cases.
            ForgetUsersAndTiles();
            if (mfaTile) InstallMfaTile();
            const std::string sid = AddAlice(mfaTile);
            // The record comes from the event before, as a running service has it.
            Notify(WTS_CONSOLE_CONNECT, 2);
            // Requests and log are cleared, so only the event under test is measured.
            server_->ClearRequests();
            ClearLog();
            Notify(c.event, 2);
            EXPECT_EQ(UserValue(sid, kValueDeviceState), c.state) << Log();
            // Without the tile, the tile key's value stays missing.
            EXPECT_EQ(TileValue(sid, kValueDeviceState), mfaTile ? c.state : "(missing)");
            EXPECT_EQ(StatesSent(), c.sent);
            // An expiry needs both a logoff and the tile's session id.
            const bool expiry = c.expired && mfaTile;
            EXPECT_EQ(ExpiriesSent(), expiry ? 1u : 0u);
            if (expiry) {
                EXPECT_EQ(TileValue(sid, kValueSessionId), "");
                EXPECT_EQ(TileValue(sid, kValueSessionStatus), "EXPIRED");
                EXPECT_EQ(TileValue(sid, kValueSessionStatusDetail), "Expired by Windows Log Off.");
                EXPECT_EQ(UserValue(sid, kValueSessionId), "");
                EXPECT_EQ(UserValue(sid, kValueSessionExpiredId), kSession);
            }
            EXPECT_EQ(ActiveUsers().count(2), c.recordKept ? 1u : 0u);
            EXPECT_TRUE(Logged(c.line)) << Log();
        }
    }
}

TEST_F(SessionEventTest, StatesGoToTheServerAsCompactJson) {
    const std::string sid = AddAlice();
    Notify(WTS_SESSION_LOCK, 2);
    auto puts = Requests("PUT", std::string("/api/v1.4/sessions/") + kSession + "/state");
    ASSERT_EQ(puts.size(), 1u);
    // Compact JSON with no spaces, sessionId before state.
    EXPECT_EQ(puts[0].body, std::string(R"({"sessionId":")") + kSession + R"(","state":50})");
    EXPECT_EQ(puts[0].Header("Tarnwick-AppId"), kAppId);
    EXPECT_EQ(puts[0].Header("Tarnwick-AppKey"), kAppSecret);
    EXPECT_EQ(puts[0].Header("Content-Type"), "application/json");
    EXPECT_FALSE(puts[0].HasHeader("Tarnwick-SessionId"));
    EXPECT_EQ(server_->State()["sessions"][kSession]["state"], 50);
    // The app key travels in a header but is never logged.
    EXPECT_FALSE(Logged(kAppSecret));

    server_->ClearRequests();
    ChangeSessionState(kSession, 20, "back at the desk");
    puts = Requests("PUT", "/api/v1.4/sessions/");
    ASSERT_EQ(puts.size(), 1u);
    // A non-empty message adds stateMessage after state.
    EXPECT_EQ(puts[0].body, std::string(R"({"sessionId":")") + kSession + R"(","state":20,"stateMessage":"back at the desk"})");
    EXPECT_TRUE(Logged("ChangeSessionState: Session state changed."));

    // An empty session id sends nothing.
    server_->ClearRequests();
    ChangeSessionState("", 20, "");
    EXPECT_TRUE(Requests("PUT", "/").empty());
    EXPECT_TRUE(Logged("ChangeSessionState: SessionId is empty. No need to change any state."));
    // An id from the registry goes into the path encoded.
    ChangeSessionState("a/b c", 50, "");
    puts = Requests("PUT", "/api/v1.4/sessions/");
    ASSERT_EQ(puts.size(), 1u);
    // The slash becomes %2F and the space %20, so the id stays a single path segment.
    EXPECT_EQ(puts[0].path, "/api/v1.4/sessions/a%2Fb%20c/state");
}

// The logon creates the record; removing session 2 from the harness then forces the logoff to rely
// on that record alone.
TEST_F(SessionEventTest, LogoffAfterTheSessionVanishedUsesTheKeptRecord) {
    InstallMfaTile();
    const std::string sid = AddAlice();
    Notify(WTS_SESSION_LOGON, 2);
    ASSERT_EQ(ActiveUsers().count(2), 1u);
    ASSERT_EQ(PalRemoveSession(2), static_cast<DWORD>(ERROR_SUCCESS));
    ClearLog();
    Notify(WTS_SESSION_LOGOFF, 2);
    EXPECT_TRUE(Logged("Has logoff session info for: alice"));
    EXPECT_EQ(UserValue(sid, kValueDeviceState), "LOGOFF");
    EXPECT_EQ(ExpiriesSent(), 1u);
    EXPECT_EQ(ActiveUsers().count(2), 0u);

    // A vanished session nobody recorded: only the log lines.
    ClearLog();
    server_->ClearRequests();
    // Session 7 was never recorded and no longer exists, so nothing identifies a user.
    Notify(WTS_SESSION_LOGOFF, 7);
    EXPECT_TRUE(Logged("There is no logoff session info!"));
    EXPECT_TRUE(Logged("No active user found for session ID: 7"));
    // The handler returns before its closing line and sends no expiry.
    EXPECT_FALSE(Logged("<- ::: SERVICE_CONTROL_SESSIONCHANGE"));
    EXPECT_EQ(ExpiriesSent(), 0u);
}

TEST_F(SessionEventTest, LogoffRightAfterStartStillExpiresTheSession) {
    InstallMfaTile();
    const std::string sid = AddAlice();
    // The service started after alice signed in: the logoff is its first event, and the session is still listed.
    Notify(WTS_SESSION_LOGOFF, 2);
    EXPECT_EQ(UserValue(sid, kValueDeviceState), "LOGOFF");
    EXPECT_EQ(ExpiriesSent(), 1u);
    EXPECT_EQ(ActiveUsers().count(2), 0u);
}

TEST_F(SessionEventTest, AFailedExpiryLeavesTheSessionWaitingToExpire) {
    InstallMfaTile();
    const std::string sid = AddAlice();
    Notify(WTS_SESSION_LOGON, 2);
    using identity_server::Fault;
    // One scripted answer is used per expiry attempt, in order: a 503, a refusal with status 200,
    // and a body that is not JSON.
    const Fault fail = Fault::FromJson({{"path", "/"}, {"status", 503}, {"body", R"({"Success":false,"Message":"maintenance"})"}});
    const Fault refused =
        Fault::FromJson({{"path", "/"}, {"status", 200}, {"body", R"({"Success":false,"Message":"no such session"})"}});
    const Fault notJson = Fault::FromJson({{"path", "/"}, {"status", 200}, {"body", "<html>proxy</html>"}});
    // Delays the answer by 30 s, longer than the check below allows.
    const Fault hang = Fault::FromJson({{"path", "/"}, {"delay_ms", 30000}});
    identity_server::ScriptAnswers(*server_, "DELETE", std::string("/api/v1.4/sessions/") + kSession + "/expire",
                                   {fail, refused, notJson});
    struct Case {
        const char *line;
    } cases[] = {{"ExpireTarnwickSession: Invalid Status Code. Failed to expire session for alice,"},
                 {"ExpireTarnwickSession: Invalid Success Message. Failed to expire session for alice,"},
                 {"ExpireTarnwickSession: JSON parse error:"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ClearLog();
        Notify(WTS_SESSION_LOGOFF, 2);
        EXPECT_TRUE(Logged(c.line)) << Log();
        // After each failure both keys keep the session id and the tile shows WAITING_EXPIRE, so a
        // later logoff can try again.
        EXPECT_EQ(TileValue(sid, kValueSessionStatus), "WAITING_EXPIRE");
        EXPECT_EQ(TileValue(sid, kValueSessionId), kSession);
        EXPECT_EQ(UserValue(sid, kValueSessionId), kSession);
        EXPECT_EQ(UserValue(sid, kValueDeviceState), "LOGOFF");
        // The logoff removed the record, so session 2 is made active for alice again before the
        // next attempt.
        ASSERT_EQ(PalSetSession(2, u"TARNWICK-PC\\alice", WTSActive, 0), static_cast<DWORD>(ERROR_SUCCESS));
    }
    // A server that does not answer holds the dispatcher thread for at most the expiry's bound.
    identity_server::ScriptAnswers(*server_, "DELETE", std::string("/api/v1.4/sessions/") + kSession + "/expire", {hang});
    const auto started = std::chrono::steady_clock::now();
    Notify(WTS_SESSION_LOGOFF, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(TileValue(sid, kValueSessionStatus), "WAITING_EXPIRE");
}

TEST_F(SessionEventTest, ClearingNeedsTheSameSessionId) {
    InstallMfaTile();
    const std::string sid = AddAlice();
    const std::string keyPath = std::string(kMfaTileClsid) + "\\" + sid;
    // A different session id leaves both keys untouched.
    ClearTarnwickCredentialSessionId(keyPath, "another-session", "Session is expired.");
    ClearTarnwickIdentitySessionId(sid, "another-session", "Session is expired.");
    EXPECT_EQ(TileValue(sid, kValueSessionId), kSession);
    EXPECT_EQ(TileValue(sid, kValueSessionStatus), "(missing)");
    EXPECT_EQ(UserValue(sid, kValueSessionId), kSession);
    EXPECT_EQ(UserValue(sid, kValueSessionStatus), "(missing)");
    EXPECT_TRUE(Logged(std::string("Current SessionId ") + kSession + " does not match for Credential Provider: " + keyPath +
                       " SessionId another-session"));
    // The identity key's mismatch writes no line naming this function.
    EXPECT_FALSE(Logged("ClearTarnwickIdentitySessionId"));

    // The same id clears both, in order, and says why.
    ClearTarnwickCredentialSessionId(keyPath, kSession, "Session is expired.");
    ClearTarnwickIdentitySessionId(sid, kSession, "Session is expired.");
    // Both keys end with the same four values.
    for (auto value : {&ServiceTest::TileValue, &ServiceTest::UserValue}) {
        EXPECT_EQ(value(sid, kValueSessionId), "");
        EXPECT_EQ(value(sid, kValueSessionExpiredId), kSession);
        EXPECT_EQ(value(sid, kValueSessionStatus), "EXPIRED");
        EXPECT_EQ(value(sid, kValueSessionStatusDetail), "Session is expired.");
    }
    // Keys that do not exist are logged, not made.
    ClearTarnwickCredentialSessionId(std::string(kMfaTileClsid) + "\\S-1-5-21-9-9-9-9", kSession, "x");
    ClearTarnwickIdentitySessionId("S-1-5-21-9-9-9-9", kSession, "x");
    EXPECT_TRUE(Logged("Credential Provider registry key does not exist for:"));
    EXPECT_TRUE(Logged("Identity registry key does not exist for SID: S-1-5-21-9-9-9-9"));
    EXPECT_EQ(UserValue("S-1-5-21-9-9-9-9", kValueSessionStatus), "(missing)");
}

// alice's session id is only in the user's key, so the expiry finds none in the tile key and sends
// nothing.
TEST_F(SessionEventTest, ExpiryReadsOnlyTheTileKeysSessionId) {
    InstallMfaTile();
    UserSpec u;
    u.name = "bob";
    u.deviceId = "DEV-BOB";
    u.serverSession = "bob-session";
    u.inTileKey = false;
    const std::string sid = AddUser(u);
    Notify(WTS_SESSION_LOGOFF, 2);
    EXPECT_EQ(ExpiriesSent(), 0u);
    // The empty id is logged, and the user's key keeps its id.
    EXPECT_TRUE(Logged("SessionId is empty for bob on Credential Registry for " + sid));
    EXPECT_EQ(UserValue(sid, kValueSessionId), "bob-session");
}

// Every control, including an unknown code, returns NO_ERROR.
TEST_F(SessionEventTest, StopAndOtherControls) {
    for (DWORD control : {DWORD(SERVICE_CONTROL_SHUTDOWN), DWORD(SERVICE_CONTROL_POWEREVENT),
                          DWORD(SERVICE_CONTROL_INTERROGATE), DWORD(SERVICE_CONTROL_STOP), DWORD(200)})
        EXPECT_EQ(ServiceCtrlHandler(control, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    // Not running: a stop does nothing more than its log line.
    EXPECT_TRUE(Logged("ServiceCtrlHandler: SERVICE_CONTROL_STOP"));
    // No status is set, since the service was not started in this process.
    EXPECT_FALSE(Logged("SetServiceStatus returned error"));
    // A session change without its record is ignored.
    EXPECT_EQ(ServiceCtrlHandler(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOCK, nullptr, nullptr),
              static_cast<DWORD>(NO_ERROR));
}

}  // namespace
