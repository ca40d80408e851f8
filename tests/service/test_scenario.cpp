// The real kelvaro-identity-service under pal's service control manager, with the identity-server stand-in, the
// phone, the session table and the program stand-ins it starts: its status reports, a start from a shell, a failed
// handler registration, session events, and a whole run from a user's logon to the service's stop.
#include <windows.h>
#include <winsvc.h>
#include <wtsapi32.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "identity_constants.h"
#include "identity_server/announce.h"
#include "identity_server/audit.h"
#include "identity_server/content.h"
#include "identity_server/sessions.h"
#include "identity_service.h"
#include "language_cache.h"
#include "machine.h"
#include "offline_client.h"
#include "offline_vault.h"
#include "phone/phone.h"
#include "service_fixture.h"
#include "service_reports.h"
#include "services_cli.h"
#include "settings_store.h"
#include "test_util.h"

namespace {

using namespace svctest;
using json = nlohmann::json;
using tw::testing::Narrow;
using tw::testing::Wide;

constexpr char kDevice[] = "DEV-ALICE";
constexpr char kSession[] = "sess-alice-1";
// Offline secret stored in alice's vault in AWholeRun; the phone derives a one-time code from it,
// and neither the secret nor that code may ever appear in the log.
constexpr char kSecret[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
constexpr char kBobDevice[] = "DEV-BOB";

using Report = tw::testing::ServiceReport;

class ScenarioTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        StartServer();
        std::string error;
        // The service is registered with the directory that holds the built notifier program as
        // its binary directory.
        const std::string binDir = std::filesystem::path(tw::testing::BinPath("kelvaro-notify")).parent_path().string();
        ASSERT_TRUE(twmachine::RegisterIdentityService(binDir, &error)) << error;
    }
    // Runs whatever the test did, so it may stop a service that is already stopped or was never
    // started; both results are ignored, and the base fixture is torn down only after the program
    // has ended.
    void TearDown() override {
        std::string error;
        twmachine::StopMachineService(twmachine::kIdentityServiceName, 20000, &error);
        tw::testing::WaitForServiceProcessEnd(root(), twmachine::kIdentityServiceName, 20000);
        ServiceTest::TearDown();
    }
    // Stops the service and waits until its program has ended: STOPPED is reported before ServiceMain's last lines
    // and report.
    void Stop() {
        std::string error;
        // Up to 10 s for the stop and 20 s more for the process to end; an ASSERT here only
        // returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(twmachine::StopMachineService(twmachine::kIdentityServiceName, 10000, &error)) << error;
        ASSERT_TRUE(tw::testing::WaitForServiceProcessEnd(root(), twmachine::kIdentityServiceName, 20000));
    }
    void Start() {
        std::string error;
        ASSERT_TRUE(twmachine::StartMachineService(twmachine::kIdentityServiceName, {}, &error)) << error;
    }
    // Uses EXPECT, so a failed query records a failure and returns a default-built state instead
    // of aborting.
    twmachine::ServiceState State() {
        twmachine::ServiceState s;
        std::string error;
        EXPECT_TRUE(twmachine::QueryMachineService(twmachine::kIdentityServiceName, &s, &error)) << error;
        return s;
    }
    // Each poll runs a fresh query; the state name is compared as a string, for example "RUNNING"
    // or "START_PENDING".
    bool WaitState(const char *state, int ms = kWaitMs) { return WaitFor([&] { return State().state == state; }, ms); }
    // The service's status reports, in order.
    std::vector<Report> Reports() const {
        return tw::testing::ReadServiceReports(root(), twmachine::kIdentityServiceName);
    }
    // A missing file gives an empty string, so callers searching it simply find nothing.
    std::string DebugOutput() const {
        std::ifstream in(host("debug/output.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Returns only after the harness has delivered the change; the new session id it reports is
    // not used.
    void Session(twmachine::SessionChange change, const char *user = "alice") {
        unsigned long id = 0;
        std::string error;
        ASSERT_TRUE(twmachine::ChangeSession(change, user, twmachine::SessionOptions(), &id, &error)) << error;
    }
    // Each worker pass that polls the device adds one request, so growth in this count measures
    // passes.
    size_t Polls(const char *device = kDevice) const {
        return Requests("GET", std::string("/api/v1.4/user-devices/") + device + "/lock-status").size();
    }
    // States in request order; a body without "state" gives -1, and a body that is not JSON makes
    // json::parse throw.
    std::vector<int> StatesSent() const {
        std::vector<int> out;
        for (const auto &r : Requests("PUT", "/api/v1.4/sessions/")) out.push_back(json::parse(r.body).value("state", -1));
        return out;
    }
    // alice as a sign-in left her, not yet signed in to Windows.
    std::string PrepareAlice() {
        InstallMfaTile();
        UserSpec u;
        u.name = "alice";
        u.session = 1;
        u.deviceId = kDevice;
        u.serverSession = kSession;
        // No device state yet: the logon event is what first sets it to UNLOCKED.
        u.deviceState = "";
        const std::string sid = AddUser(u);
        PalSetSession(1, nullptr, WTSConnected, 0);  // at the sign-in screen until the logon
        AddServerDevice(kDevice, kSession);
        return sid;
    }
    // bob, signed in to session 2 and polled on every pass: his polls count the worker's passes.
    void AddBob() {
        UserSpec u;
        u.name = "bob";
        u.session = 2;
        u.deviceId = kBobDevice;
        u.serverSession = "sess-bob-1";
        AddUser(u);
        AddServerDevice(kBobDevice, "sess-bob-1");
    }
};

// Waiting for the first tour ensures a worker pass has run before the stop, so the stop also
// exercises ending the worker.
TEST_F(ScenarioTest, StartAndStopReportTheirStatesAndTheProgramEnds) {
    Start();
    ASSERT_TRUE(WaitState("RUNNING"));
    // Taken while running; every report below must come from this one process.
    const DWORD pid = static_cast<DWORD>(State().pid);
    ASSERT_TRUE(WaitLogged("First tour is completed."));
    ASSERT_NO_FATAL_FAILURE(Stop());
    // Exactly four reports and nothing between them: start pending, running, stop pending,
    // stopped.
    EXPECT_EQ(Reports(), (std::vector<Report>{{0, SERVICE_START_PENDING, 0xC5, 0, 0, 0, 0},
                                              {0, SERVICE_RUNNING, 0xC5, 0, 0, 0, 0},
                                              {0, SERVICE_STOP_PENDING, 0, 0, 0, 4, 0},
                                              {0, SERVICE_STOPPED, 0, 0, 0, 3, 0}}));
    for (const Report &r : Reports()) EXPECT_EQ(r.pid, pid);
    EXPECT_EQ(State().exit_code, 0u);
    // Stop waited for the process to end, so the debug output and the log are complete here.
    EXPECT_NE(DebugOutput().find("TarnWickService: ServiceMain: Exit"), std::string::npos);
    const std::string log = Log();
    // Only presence is checked, not the order of these lines.
    for (const char *line : {"ServiceMain: Entry", "OfflineAuth broker: listening on \\\\.\\pipe\\KelvaroIdentityOfflineAuth",
                             "ServiceMain: Starting Service Worker Thread", "Creating Worker Thread - Completed",
                             "-> Starting Remote Lock Thread", "ServiceCtrlHandler: SERVICE_CONTROL_STOP",
                             "<- End Remote Lock Polling request", "Service Worker Thread stopped", "ServiceMain: Exit"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The installer's plain secret has moved into the vault, and the service's calls still carry it.
    EXPECT_EQ(GetSettingValue(kValueSecret), "");
    std::string secret;
    EXPECT_TRUE(GetMachineVaultValue(kVaultAppSecret, secret));
    EXPECT_EQ(secret, kAppSecret);
    // The app secret read from the vault is never written to the log.
    EXPECT_EQ(log.find(kAppSecret), std::string::npos);
}

// The program is run as a plain process, so it cannot connect to the service control manager; it
// is expected to write the language first and never reach ServiceMain.
TEST_F(ScenarioTest, StartedFromAShellItExits1063AfterWritingTheLanguage) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Size 5 covers the four characters plus the terminating null that a REG_SZ value carries.
    RegSetValueExA(key, "InstallLanguage", 0, REG_SZ, reinterpret_cast<const BYTE *>("041F"), 5);
    RegCloseKey(key);
    WString program = Wide(twmachine::kIdentityServiceProgram);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No command line and default startup info: nothing marks this as a service start.
    ASSERT_TRUE(CreateProcessW(program.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << GetLastError();
    ASSERT_EQ(WaitForSingleObject(process.hProcess, kWaitMs), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT is 1063, the number in the test's name.
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // The registry value set above must come out as tr-TR in the settings.
    EXPECT_EQ(GetSettingValue(kValueLanguage), "tr-TR");
    EXPECT_TRUE(Logged("Language written to registry: tr-TR"));
    EXPECT_FALSE(Logged("ServiceMain: Entry"));
}

// The PalFailRegistration value under the service's Parameters key is expected to make the handler
// registration fail with ERROR_NOT_ENOUGH_MEMORY.
TEST_F(ScenarioTest, AFailedHandlerRegistrationReportsNothing) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\KelvaroIdentity\\Parameters", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD failure = ERROR_NOT_ENOUGH_MEMORY;
    RegSetValueExA(key, "PalFailRegistration", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&failure), sizeof failure);
    RegCloseKey(key);
    Start();
    ASSERT_TRUE(WaitLogged("ServiceMain: RegisterServiceCtrlHandler returned error"));
    // With no handler there are no status reports to wait on, so the end is detected from the
    // debug output.
    ASSERT_TRUE(WaitFor([&] { return DebugOutput().find("TarnWickService: ServiceMain: Exit") != std::string::npos; }));
    EXPECT_TRUE(Reports().empty());
    EXPECT_FALSE(Logged("Creating Worker Thread"));
    // Nothing was ever reported, so the manager still shows START_PENDING; the test ends the
    // harness's services directly instead of calling Stop.
    EXPECT_EQ(State().state, "START_PENDING");
    PalEndMachineServices();
}

// Drives each session change through the running service and checks both registry copies of the
// device state, the states sent and the expiries.
TEST_F(ScenarioTest, SessionEventsReachTheRunningService) {
    const std::string sid = PrepareAlice();
    Start();
    ASSERT_TRUE(WaitState("RUNNING"));
    // sent and expiries are running totals over the whole run, since requests are never cleared
    // between steps; 20 follows a logon or unlock, 50 a lock, and disconnect and connect add
    // nothing.
    struct Step {
        twmachine::SessionChange change;
        const char *state;
        std::vector<int> sent;
        size_t expiries;
    } steps[] = {
        {twmachine::SessionChange::Logon, "UNLOCKED", {20}, 0},
        {twmachine::SessionChange::Lock, "LOCKED", {20, 50}, 0},
        {twmachine::SessionChange::Unlock, "UNLOCKED", {20, 50, 20}, 0},
        {twmachine::SessionChange::Disconnect, "UNLOCKED", {20, 50, 20}, 0},
        {twmachine::SessionChange::Connect, "UNLOCKED", {20, 50, 20}, 0},
        {twmachine::SessionChange::Logoff, "LOGOFF", {20, 50, 20}, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.state);
        // Because Session waits for the handler, the checks below need no polling.
        Session(s.change);  // returns once the service's handler did
        EXPECT_EQ(UserValue(sid, kValueDeviceState), s.state);
        EXPECT_EQ(TileValue(sid, kValueDeviceState), s.state);
        EXPECT_EQ(StatesSent(), s.sent);
        EXPECT_EQ(Requests("DELETE", "/api/v1.4/sessions/").size(), s.expiries);
    }
    EXPECT_EQ(TileValue(sid, kValueSessionStatus), "EXPIRED");
    EXPECT_EQ(UserValue(sid, kValueSessionStatusDetail), "Expired by Windows Log Off.");
    EXPECT_EQ(server_->State()["sessions"][kSession]["expired"], true);
}

TEST_F(ScenarioTest, AWholeRun) {
    const std::string sid = PrepareAlice();
    // Turns session management on in the settings before the service starts.
    SetSettingValue("Enabled", "true", "SessionManagement");
    // The offline secret and its limit go into alice's vault before the start, as a sign-in would
    // leave them.
    ASSERT_TRUE(SetVaultValue(sid, kVaultOfflineSecret, kSecret));
    ASSERT_TRUE(WriteVaultRawValue(sid, kVaultOfflineLimit, "5"));
    AddBob();
    phone::Phone phone(*server_);

    Start();
    ASSERT_TRUE(WaitState("RUNNING"));
    Session(twmachine::SessionChange::Logon);
    EXPECT_EQ(UserValue(sid, kValueDeviceState), "UNLOCKED");
    // Two polls of alice's device show the worker is polling her before the lock is requested.
    ASSERT_TRUE(WaitFor([&] { return Polls() >= 2; }));

    // The phone asks for a remote lock: the service locks alice's session, and the lock event follows.
    ASSERT_TRUE(phone.LockDevice(kDevice).ok());
    ASSERT_TRUE(WaitFor([&] { return UserValue(sid, kValueDeviceState) == "LOCKED"; })) << Log();
    DWORD flags = 0;
    // The harness's own flags show session 1 really locked, not only the registry value.
    PalGetSessionFlags(1, &flags);
    EXPECT_NE(flags & PAL_SESSION_LOCKED, 0u);
    // The lock program records its run after the lock, so the record may come after the state.
    ASSERT_TRUE(WaitFor([&] { return !Runs("rundll32").empty(); }));
    auto rundll = Runs("rundll32");
    // One run of the lock program, in alice's session, reporting that it locked.
    ASSERT_EQ(rundll.size(), 1u);
    EXPECT_EQ(rundll[0]["session"], 1);
    EXPECT_EQ(rundll[0]["result"], "locked");
    // 20 from the logon, then 50 from the lock event the remote lock caused.
    EXPECT_TRUE(WaitFor([&] { return StatesSent() == std::vector<int>{20, 50}; }));
    // Locked: no more polling of alice's device, while two more passes poll bob's.
    const size_t polls = Polls();
    const size_t bobPolls = Polls(kBobDevice);
    ASSERT_TRUE(WaitFor([&] { return Polls(kBobDevice) >= bobPolls + 2; }));
    // bob's count grew by two passes while alice's stayed fixed: a locked device is not polled.
    EXPECT_EQ(Polls(), polls);

    Session(twmachine::SessionChange::Unlock);
    EXPECT_EQ(UserValue(sid, kValueDeviceState), "UNLOCKED");
    // After the unlock alice's device is polled again.
    ASSERT_TRUE(WaitFor([&] { return Polls() > polls; }));

    // An approval request: the notifier starts in alice's session, once, however often the server repeats it.
    ASSERT_TRUE(phone.RequestApproval(kDevice, "srv-session-9", "action-1").ok());
    ASSERT_TRUE(WaitFor([&] { return Runs("kelvaro-notify").size() == 1; }));
    // Two more passes repeat the approval request; the notifier must still have run only once.
    const size_t approvalPolls = Polls();
    ASSERT_TRUE(WaitFor([&] { return Polls() >= approvalPolls + 2; }));
    EXPECT_EQ(Runs("kelvaro-notify").size(), 1u);
    json notify = Runs("kelvaro-notify")[0];
    EXPECT_EQ(notify["session"], 1);
    EXPECT_EQ(notify["session_id"], "srv-session-9");
    EXPECT_EQ(notify["session_action_id"], "action-1");

    // An offline code through the service's pipe.
    LPCWSTR message = nullptr;
    // The code is computed from kSecret at the harness machine's current time and checked through
    // the service's pipe.
    const WString code = Wide(phone::TotpCode(kSecret, phone::MachineNowSeconds()));
    EXPECT_TRUE(ValidateOfflineCode(u"alice", code.c_str(), &message));
    EXPECT_FALSE(ValidateOfflineCode(u"alice", code.c_str(), &message));  // not twice
    // The reused code is rejected with the attempts-left message.
    EXPECT_EQ(Narrow(message), "Invalid Device PIN. Please try again. You have 9 attempts left.");

    // Stop: STOPPED within one pass (at most the pass running when the stop came polls bob once more).
    const size_t bobBeforeStop = Polls(kBobDevice);
    ASSERT_NO_FATAL_FAILURE(Stop());
    // At most one more poll of bob after the stop, from a pass already running.
    EXPECT_LE(Polls(kBobDevice), bobBeforeStop + 1);
    // The last report is the same STOPPED entry the first test expects.
    EXPECT_EQ(Reports().back(), (Report{0, SERVICE_STOPPED, 0, 0, 0, 3, 0}));
    const std::string log = Log();
    // Neither the offline secret nor the code that was checked appears in the log.
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    EXPECT_EQ(log.find(Narrow(code)), std::string::npos);
}

// The updates on the server's word and the audit drain, with the real program: the start-up language fetch, a
// trace announced in bob's lock-status answers (taken up once), and queued audit lines sent on the tenth pass.
TEST_F(ScenarioTest, LanguageTraceAndAuditDrainOfTheRunningService) {
    identity_server::AddAuditRoutes(*server_);
    identity_server::SetAuditTypes(*server_, json::array({{{"Name", "CP_LOGON_SUCCESS"}, {"AuditTypeId", "type-1"}}}));
    identity_server::AddContentRoutes(*server_);
    identity_server::AddAnnounceRoutes(*server_);
    // The language is en-US while the texts are stored under en; the service is expected to fetch
    // them and write Languages/en.json.
    SetSettingValue(kValueLanguage, "en-US");
    identity_server::SetLanguageTexts(*server_, "en", json{{"Sentrel.Qr.Tile.Title", "Branded sign-in"}});
    identity_server::AnnounceTrace(*server_, identity_server::TraceAnnouncement{"trace-run-1", "", "", "", ""});
    const std::string logs = host("drive_c/Logs");
    std::filesystem::create_directories(logs);
    {
        // 150 queued lines whose descriptions run 0 to 149, one JSON object per line, in a queue
        // file under the machine's Logs folder.
        std::ofstream queue(logs + "/~tarnwick-audit.jsonl", std::ios::binary);
        for (int i = 0; i < 150; ++i)
            queue << json{{"auditId", "id-" + std::to_string(i)}, {"auditTypeName", "CP_LOGON_SUCCESS"},
                          {"userName", "bob"}, {"description", std::to_string(i)}, {"data", "{}"},
                          {"createdDate", "2026-03-05T10:00:00.000Z"}}.dump()
                  << "\n";
    }
    AddBob();

    Start();
    ASSERT_TRUE(WaitState("RUNNING"));
    const std::string languageFile = host("drive_c/Program Files/Kelvaro/Sentrel/Languages/en.json");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(languageFile); })) << Log();
    // The text comes from the fetched language file, not from the program's own defaults.
    EXPECT_EQ(Narrow(GetLocalizedText("Sentrel.Qr.Tile.Title").c_str()), "Branded sign-in");

    // The trace record gains tracingState once the service has started the trace.
    ASSERT_TRUE(WaitFor([&] { return identity_server::TraceRecord(*server_, "trace-run-1").contains("tracingState"); }))
        << Log();
    const size_t polls = Polls(kBobDevice);
    ASSERT_TRUE(WaitFor([&] { return Polls(kBobDevice) >= polls + 2; }));
    ASSERT_TRUE(WaitLogged("Trace is already running for Id: trace-run-1"));
    // Two more passes announce the same trace again; the service logs that it is already running
    // and starts it only once.
    EXPECT_EQ(Count("Starting trace for Id: trace-run-1"), 1u);
    EXPECT_GE(identity_server::TraceRecord(*server_, "trace-run-1")["logs"].size(), 1u);

    // The tenth pass drains the first 100 lines, the twentieth the rest.
    ASSERT_TRUE(WaitFor([&] { return identity_server::AcceptedAuditItems(*server_).size() >= 100; }, 60000)) << Log();
    // The 60 s bounds cover twenty worker passes; the drain sends at most 100 lines per batch.
    ASSERT_TRUE(WaitFor([&] { return identity_server::AcceptedAuditItems(*server_).size() == 150; }, 60000)) << Log();
    const auto accepted = identity_server::AcceptedAuditItems(*server_);
    // Descriptions arrive as 0 to 149 in order, so the two batches keep the queue's order.
    for (size_t i = 0; i < accepted.size(); ++i) EXPECT_EQ(accepted[i]["Description"], std::to_string(i));
}

}  // namespace
