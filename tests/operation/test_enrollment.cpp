// Enrolment through the operation service, end to end from this process posing as the tile (LocalSystem): the
// identity-server stand-in hands out the enrolment account, the service manager runs the real operation service
// under it, and the service's QR provider library is the recording stand-in.
#include "operation_fixture.h"

#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <winscard.h>
#include <wtsapi32.h>

#include <atomic>
#include <functional>

#include "EnrollmentSocket.h"
#include "CContainerHolderFactory.h"
#include "child_process.h"
#include "enterprise_ca.h"
#include "identity_server/enrollment.h"
#include "identity_server_fixture.h"
#include "modules/enrolled_container.h"
#include "trace_log.h"

namespace {

using namespace optest;

const char kAppId[] = "op-app";
const char kAppSecret[] = "op-app-secret";
const char kAccountName[] = "svc-enrol";
const char kAccountPassword[] = "Enr0l-Passw0rd!";
const char kLogonName[] = "TARNWICK-PC\\svc-enrol";

class Enrollment : public OperationMachine {
public:
    void SetUp() override {
        OperationMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(PalAddAccount(nullptr, u"svc-enrol", Wide(kAccountPassword).c_str(), nullptr, nullptr, 0),
                  (DWORD)ERROR_SUCCESS);
        identity_server::SetEnrollmentAccount(*server_, {kAccountName, kAccountPassword, kLogonName, "TARNWICK-PC"});
        SetLogName("TARNWICK_CP_QR");
        sid_ = tw::testing::AccountSid(u"svc-enrol");
        ASSERT_FALSE(sid_.empty());
        // The machine's TPM virtual smart card, where an enrolment leaves the user's container.
        PAL_VIRTUAL_SMART_CARD card{};
        card.Pin = reinterpret_cast<const BYTE *>("30571948");
        card.cbPin = 8;
        card.Present = TRUE;
        WCHAR id[64] = {};
        ASSERT_EQ(PalCreateVirtualSmartCard(&card, id, 64), 0u);
        card_ = id;
        const WCHAR *ini = u"C:\\Windows\\System32\\kelvaro-identity-security.ini";
        ASSERT_TRUE(WritePrivateProfileStringW(u"Settings", u"sdinitialized", u"true", ini));
        ASSERT_TRUE(WritePrivateProfileStringW(u"Settings", u"sdinstance", id, ini));
    }

    void TearDown() override {
        StopClock();
        PalSetClockOffsetMs(0);
        ReleaseEnrollment();
        if (server_) server_->Stop();
        OperationMachine::TearDown();
    }

    twmachine::InstallerSettings InstallerSettings() override {
        std::string error;
        server_ = tw::testing::StartMachineIdentityServer(root(), kAppId, kAppSecret, &error);
        EXPECT_TRUE(server_) << error;
        if (server_) identity_server::AddEnrollmentRoutes(*server_);
        twmachine::InstallerSettings s;
        if (server_) s.server = "127.0.0.1:" + std::to_string(server_->port());
        s.app_id = kAppId;
        s.app_secret = kAppSecret;
        return s;
    }

    // The machine's clock runs fast (a second every 20 ms) once the server has been asked, or once the enrolment
    // runs, so the client's waits (30 s, 10 s, the five-minute reply bound) pass in moments. The later start suits
    // a run whose service must first start: on a busy machine that takes longer than a fast client's bound on it.
    void RunClockFast(bool onceEnrolling = false) {
        clock_ = std::thread([this, onceEnrolling] {
            if (onceEnrolling)
                WaitUntil([this] { return !Calls().empty() || stopClock_; }, 300000);
            else
                server_->WaitForRequest([](const identity_server::LoggedRequest &r) { return r.status >= 0; },
                                        std::chrono::seconds(30));
            for (LONGLONG offset = 0; !stopClock_; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
                offset += 1000;
                PalSetClockOffsetMs(offset);
            }
        });
    }
    void StopClock() {
        stopClock_ = true;
        if (clock_.joinable()) clock_.join();
    }

    bool HasServiceLogonRight() {
        LSA_OBJECT_ATTRIBUTES attributes{};
        LSA_HANDLE policy = nullptr;
        if (LsaOpenPolicy(nullptr, &attributes, POLICY_ALL_ACCESS, &policy) != 0) return false;
        PLSA_UNICODE_STRING rights = nullptr;
        ULONG count = 0;
        bool found = false;
        if (LsaEnumerateAccountRights(policy, (PSID)sid_.data(), &rights, &count) == 0) {
            for (ULONG i = 0; i < count; ++i)
                found = found || WString(rights[i].Buffer, rights[i].Length / 2) == u"SeServiceLogonRight";
            LsaFreeMemory(rights);
        }
        LsaClose(policy);
        return found;
    }

    // The log folder's access list as SDDL.
    std::string LogFolderDacl() {
        PSECURITY_DESCRIPTOR sd = nullptr;
        PACL dacl = nullptr;
        if (GetNamedSecurityInfoW(u"C:\\ProgramData\\Kelvaro\\Sentrel\\Logs", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
            return "?";
        LPWSTR text = nullptr;
        std::string out = "?";
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                                 nullptr)) {
            out = Narrow(text);
            LocalFree(text);
        }
        LocalFree(sd);
        return out;
    }

    std::string SidText() {
        LPWSTR text = nullptr;
        std::string out;
        if (ConvertSidToStringSidW((PSID)sid_.data(), &text)) {
            out = Narrow(text);
            LocalFree(text);
        }
        return out;
    }

    // The machine as it is between enrolments: the service stopped and on LocalSystem, no entry of the enrolment
    // account on the log folder.
    void ExpectServiceRestored(DWORD state = SERVICE_STOPPED) {
        EXPECT_EQ(Status().state, state);
        EXPECT_EQ(Account(), "LocalSystem");
        EXPECT_EQ(LogFolderDacl().find(SidText()), std::string::npos) << LogFolderDacl();
    }

    std::vector<WString> Containers() {
        std::vector<WString> names;
        WCHAR name[64];
        for (DWORD i = 0; PalEnumSmartCardContainers(card_.c_str(), i, name, 64) == 0; ++i) names.push_back(name);
        return names;
    }

    std::unique_ptr<identity_server::Server> server_;
    WString card_;
    std::string sid_;
    std::thread clock_;
    std::atomic<bool> stopClock_{false};
};

TEST_F(Enrollment, RunsTheServiceUnderTheEnrolmentAccountOnceAndRestoresIt) {
    const std::string daclBefore = LogFolderDacl();
    EXPECT_EQ(enroll_user_certificate_socks("alice", "session-1"), 0);

    // The enrolment ran in the service, as the enrolment account, while the log folder granted it access.
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].rfind("user=alice|account=svc-enrol|logdir-dacl=", 0), 0u) << Calls()[0];
    EXPECT_NE(Calls()[0].find(SidText()), std::string::npos) << Calls()[0];

    ExpectServiceRestored();
    EXPECT_EQ(LogFolderDacl(), daclBefore);
    EXPECT_TRUE(HasServiceLogonRight());  // the right stays
    EXPECT_EQ(Containers().size(), 1u);

    std::vector<identity_server::LoggedRequest> requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, identity_server::kEnrollmentUserPath);
    EXPECT_EQ(requests[0].Header("TarnWick-SessionId"), "session-1");
    EXPECT_EQ(requests[0].body, "{}");

    const std::string tile = Trace("TARNWICK_CP_QR_");
    for (const char *line : {"Enrollment User Name: svc-enrol", "Enrollment Logon Name: TARNWICK-PC\\svc-enrol",
                             "Service is already stopped.", "Changing service to use credentials",
                             "Successfully granted 'Log on as a service' right to TARNWICK-PC\\svc-enrol",
                             "Successfully granted permissions on directory", "Service is started for User Certificate Enrollment.",
                             "[Client] Sent enrollment command for alice", "[Client] Received response: ENROLL_SUCCESS,alice;",
                             "[Client] Enrolled container found on the card: ",
                             "Socket is closed.", "Service stopped successfully", "Changing service back to SYSTEM account",
                             "Revoked the enrollment account's log-directory permission.",
                             "Service is stopped after finishing the enrollment."})
        EXPECT_NE(tile.find(line), std::string::npos) << line << "\n" << tile;
    // Neither the password nor the token is written anywhere in the trace.
    EXPECT_EQ(tile.find(kAccountPassword), std::string::npos);
    EXPECT_EQ(tile.find("ENROLL2,"), std::string::npos);
    const std::string service = Trace("KELVARO_ID_OPR_");
    EXPECT_NE(service.find("ServiceMain: enrollment requested for user 'alice'."), std::string::npos) << service;
    EXPECT_EQ(service.find(kAccountPassword), std::string::npos);

    // A second enrolment within the minute works the same way; the first token is gone with its service.
    EXPECT_EQ(enroll_user_certificate_socks("bob", "session-2"), 0);
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[1].rfind("user=bob|account=svc-enrol|", 0), 0u) << Calls()[1];
    ExpectServiceRestored();
}

// Each row is one run on a fresh machine; every run ends with the service restored.
struct FailureRow {
    const char *name;
    std::function<void(Enrollment &, identity_server::Server &)> arrange;
    int want;
    bool touched;           // false: the machine is left exactly as it was (the right never granted)
    const char *traced;     // a line of the tile's trace
    DWORD finalState = SERVICE_STOPPED;
};

void PrintTo(const FailureRow &row, std::ostream *os) { *os << row.name; }

class EnrollmentFailure : public Enrollment, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(EnrollmentFailure, EndsWithTheServiceRestored) {
    const FailureRow &row = GetParam();
    row.arrange(*this, *server_);
    if (HasFatalFailure()) return;
    EXPECT_EQ(enroll_user_certificate_socks("alice", "session-1"), row.want);
    StopClock();
    const std::string tile = Trace("TARNWICK_CP_QR_");
    EXPECT_NE(tile.find(row.traced), std::string::npos) << tile;
    ExpectServiceRestored(row.finalState);
    EXPECT_EQ(HasServiceLogonRight(), row.touched);
    if (!row.touched) {
        EXPECT_TRUE(Calls().empty());
    }
    EXPECT_EQ(tile.find(kAccountPassword), std::string::npos);
}

void UpdateAccount(identity_server::Server &server, const nlohmann::json &patch) {
    server.UpdateState([&](nlohmann::json &state) { state["enrollment_account"].merge_patch(patch); });
}

std::string FakeService() { return tw::testing::BinPath("operation_fake_service"); }

const FailureRow kFailures[] = {
    {"NotOk",
     [](Enrollment &, identity_server::Server &s) {
         identity_server::Fault f;
         f.method = "POST";
         f.path = identity_server::kEnrollmentUserPath;
         f.status = 500;
         f.body = "{\"Success\":false}";
         s.AddFault(f);
     },
     1, false,
     "Failed to fetch enrollment user. URL: /v1.4/user-certificates/enrollment-user Error Code: [500] Transport "
     "error: [0]"},
    {"SuccessFalse",
     [](Enrollment &, identity_server::Server &s) {
         UpdateAccount(s, {{"success", false}, {"message", "No enrollment account for this tenant."}});
     },
     1, false, "Error Code: [200] Success=false Message: No enrollment account for this tenant."},
    {"MalformedAnswer",
     [](Enrollment &, identity_server::Server &s) {
         identity_server::Fault f;
         f.method = "POST";
         f.path = identity_server::kEnrollmentUserPath;
         f.body = "{\"Success\":true,\"Data\":";
         s.AddFault(f);
     },
     1, false, "Failed to parse enrollment user response. URL: /v1.4/user-certificates/enrollment-user Error:"},
    {"ServerUnreachable", [](Enrollment &, identity_server::Server &s) { s.Stop(); }, 1, false,
     "Failed to fetch enrollment user. URL: /v1.4/user-certificates/enrollment-user Error Code: [0]"},
    {"EmptyPassword", [](Enrollment &, identity_server::Server &s) { UpdateAccount(s, {{"Password", ""}}); },
     ERROR_SERVICE_LOGON_FAILED, true,
     "Enrollment user password could not be decrypted (empty result) - check the Secret registry value."},
    {"PasswordNotText", [](Enrollment &, identity_server::Server &s) { UpdateAccount(s, {{"Password", "pass\x01word"}}); },
     1, false, "Enrollment user password could not be decrypted (not a text) - check the Secret registry value."},
    {"MissingPassword",
     [](Enrollment &, identity_server::Server &s) { UpdateAccount(s, {{"omit", {"Password"}}}); }, 1, false,
     "Failed to parse enrollment user response. URL: /v1.4/user-certificates/enrollment-user Error:"},
    {"WrongKey", [](Enrollment &, identity_server::Server &s) { UpdateAccount(s, {{"wrong_key", true}}); }, 1, false,
     "Enrollment Logon Name: TARNWICK-PC\\svc-enrol"},
    {"NotEncrypted", [](Enrollment &, identity_server::Server &s) { UpdateAccount(s, {{"not_encrypted", true}}); }, 1,
     false, "Enrollment Domain Name: TARNWICK-PC"},
    {"UnknownAccount",
     [](Enrollment &, identity_server::Server &s) { UpdateAccount(s, {{"LogonName", "TARNWICK-PC\\nobody"}}); },
     static_cast<int>(HRESULT_FROM_WIN32(ERROR_INVALID_SERVICE_ACCOUNT)), false,
     "ChangeServiceConfig failed. Service='KelvaroIdentityOperation' Account='TARNWICK-PC\\nobody' Win32=1057 "
     "(0x00000421)"},
    {"WrongPassword",
     [](Enrollment &, identity_server::Server &s) { UpdateAccount(s, {{"Password", "not-the-password"}}); },
     ERROR_SERVICE_LOGON_FAILED, true, "Failed to start service. Error Code: 0x0000042D"},
    {"ConnectionRefused",
     [](Enrollment &e, identity_server::Server &) { e.ReplaceServiceProgram(FakeService(), "--no-listen"); }, 1, true,
     "Unable to connect to server 127.0.0.1:44055: 0x0000274D"},
    {"EnrolmentFails", [](Enrollment &e, identity_server::Server &) { e.SetEnrollResult("80090016"); }, 1, true,
     "[Client] Received response: ENROLL_FAILED,alice;"},
    {"InvalidCommand",
     [](Enrollment &e, identity_server::Server &) { e.ReplaceServiceProgram(FakeService(), "--reply INVALID_COMMAND;"); },
     1, true,
     "[Client] Enrollment rejected with INVALID_COMMAND: the Operation service does not understand the enrollment "
     "protocol."},
    // The service's stop then waits for its enrolment (bounded by the reply bound): it is still stopping when the
    // client has waited its ten seconds and reconfigured it.
    {"NeverReplies",
     [](Enrollment &e, identity_server::Server &) {
         e.SetEnrollResult("hang");
         e.RunClockFast(true);
     },
     1, true, "[Client] No response or connection closed (recv=-1): 0x0000274C", SERVICE_STOP_PENDING},
    {"AlreadyRunning", [](Enrollment &e, identity_server::Server &) { e.Start({Token('z'), "mallory"}); }, 0, true,
     "Service stopped successfully"},
    // A service that would not stop listens no more: the command is not sent.
    {"WillNotStopBefore",
     [](Enrollment &e, identity_server::Server &) {
         e.ReplaceServiceProgram(FakeService(), "--ignore-stop --reply ENROLL_SUCCESS,alice;");
         e.Start({});
         e.RunClockFast();
     },
     1, true, "The service is not running (state 3); the enrollment command is not sent.", SERVICE_STOP_PENDING},
    // A success reply with nothing new on the card (the user's older container does not count) is no success.
    {"SuccessReplyWithoutANewContainer",
     [](Enrollment &e, identity_server::Server &) {
         ASSERT_TRUE(WriteEnrolledContainer(u"alice"));
         e.ReplaceServiceProgram(FakeService(), "--reply ENROLL_SUCCESS,alice;");
     },
     1, true,
     "[Client] The service answered with success but no newly enrolled container of alice is on the card; the "
     "enrollment failed."},
    {"RefusesStopAfter",
     [](Enrollment &e, identity_server::Server &) {
         e.ReplaceServiceProgram(FakeService(), "--refuse-stop --reply ENROLL_FAILED;");
     },
     1, true, "Service process terminated forcefully"},
};

INSTANTIATE_TEST_SUITE_P(Table, EnrollmentFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureRow> &info) { return std::string(info.param.name); });

// The waits and the forced end, line by line.
TEST_F(Enrollment, AServiceThatWillNotStopIsWaitedForAndEnded) {
    ReplaceServiceProgram(FakeService(), "--ignore-stop --reply ENROLL_FAILED;");
    Start({});
    RunClockFast();
    EXPECT_EQ(enroll_user_certificate_socks("alice", "session-1"), 1);
    StopClock();
    const std::string tile = Trace("TARNWICK_CP_QR_");
    for (const char *line : {"Timeout waiting for service to stop (current state 3)",
                             "ControlService failed to stop service. Error: 1061", "Wait timeout",
                             "Changing service back to SYSTEM account"})
        EXPECT_NE(tile.find(line), std::string::npos) << line << "\n" << tile;
    EXPECT_EQ(tile.find("Attempting to forcefully terminate"), std::string::npos);
    ExpectServiceRestored(SERVICE_STOP_PENDING);

    // One that refuses the stop outright is ended.
    PalEndMachineServices();
    ASSERT_TRUE(WaitUntilStopped());
    std::filesystem::remove_all(host(kLogFolder));
    std::filesystem::create_directories(host(kLogFolder));
    ReplaceServiceProgram(FakeService(), "--refuse-stop --reply ENROLL_FAILED;");
    EXPECT_EQ(enroll_user_certificate_socks("alice", "session-1"), 1);
    const std::string again = Trace("TARNWICK_CP_QR_");
    for (const char *line : {"ControlService failed to stop service. Error: 1052",
                             "Attempting to forcefully terminate service process ID: ", "Service process terminated forcefully",
                             "Service stopped successfully"})
        EXPECT_NE(again.find(line), std::string::npos) << line << "\n" << again;
    ExpectServiceRestored();
}

// Another program holds 127.0.0.1:44055 and answers every command with success: the service's start fails with the
// bind error, and the client sends nothing and takes nothing from that program.
TEST_F(Enrollment, PortTakenByAnotherProgramTheStartFailsAndNothingIsSent) {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET taken = ListenOnEnrollmentPort();
    ASSERT_NE(taken, INVALID_SOCKET) << WSAGetLastError();
    std::atomic<int> connections{0};
    std::thread impostor([&] {
        for (SOCKET c; (c = accept(taken, nullptr, nullptr)) != INVALID_SOCKET;) {
            ++connections;
            char buf[512];
            if (recv(c, buf, sizeof buf, 0) > 0) send(c, "ENROLL_SUCCESS,alice;", 21, 0);
            closesocket(c);
        }
    });

    EXPECT_EQ(enroll_user_certificate_socks("alice", "session-1"), WSAEADDRINUSE);
    closesocket(taken);  // ends the impostor's accept
    impostor.join();
    WSACleanup();
    EXPECT_EQ(connections, 0);
    EXPECT_TRUE(Calls().empty());
    const std::string tile = Trace("TARNWICK_CP_QR_");
    for (const char *line : {"Failed to start service. Error Code: 0x00002740",
                             "The service is not running (state 1); the enrollment command is not sent.",
                             "Changing service back to SYSTEM account"})
        EXPECT_NE(tile.find(line), std::string::npos) << line << "\n" << tile;
    EXPECT_EQ(tile.find("[Client] Sent enrollment command"), std::string::npos) << tile;
    ExpectServiceRestored();
}

// Without a log folder setting no access entry is granted or revoked.
TEST_F(Enrollment, EmptyLogDirectoryGrantsNoEntry) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kelvaro\\Sentrel", 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"LogDirectory", 0, REG_SZ, reinterpret_cast<const BYTE *>(u""), 2), ERROR_SUCCESS);
    RegCloseKey(key);
    const std::string daclBefore = LogFolderDacl();
    EXPECT_EQ(enroll_user_certificate_socks("alice", "session-1"), 0);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].find(SidText()), std::string::npos) << Calls()[0];
    EXPECT_EQ(LogFolderDacl(), daclBefore);
    ExpectServiceRestored();
}

// The two helpers nothing calls yet: the logon right taken back, and the service account from the security ini
// (cached once the directory knew it).
TEST_F(Enrollment, RevokedRightAndCachedServiceAccount) {
    ASSERT_TRUE(GrantServiceLogonRight(u"TARNWICK-PC\\svc-enrol"));
    EXPECT_TRUE(HasServiceLogonRight());
    ASSERT_TRUE(RevokeServiceLogonRight(u"TARNWICK-PC\\svc-enrol"));
    EXPECT_FALSE(HasServiceLogonRight());
    EXPECT_FALSE(GrantServiceLogonRight(u"TARNWICK-PC\\nobody"));
    EXPECT_NE(Trace("TARNWICK_CP_QR_").find("Failed to lookup account name. Error: 1332"), std::string::npos);

    EXPECT_EQ(GetServiceAccountName(u"nobody"), u"");
    EXPECT_EQ(GetServiceAccountName(u"svc-enrol"), u"svc-enrol");
    WCHAR cached[64] = {};
    GetPrivateProfileStringW(u"Settings", u"serviceAccName", u"", cached, 64,
                             u"C:\\Windows\\System32\\kelvaro-identity-security.ini");
    EXPECT_EQ(WString(cached), u"svc-enrol");
    EXPECT_EQ(GetServiceAccountName(u"svc-enrol"), u"svc-enrol");
    EXPECT_NE(Trace("TARNWICK_CP_QR_").find("service account found from security cache is svc-enrol"), std::string::npos);
}

// The service with the real enrolment: the enrolment account enrols its agent certificate and then the user's logon
// certificate on the machine's virtual smart card, which the sign-in side then selects for the user.
class RealEnrollment : public Enrollment {
public:
    bool UsesEnrollDouble() const override { return false; }
    void SetUp() override {
        Enrollment::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(PalJoinDomain(u"CORP", u"corp.example.com", nullptr, nullptr), 0u);
        ASSERT_EQ(PalAddAccount(u"CORP", u"alice", u"Pw-alice1", u"alice@corp.example.com", nullptr, 0), 0u);
        // The CA issues agent certificates to directory accounts only.
        ASSERT_EQ(PalAddAccount(u"CORP", u"svc-enrol", Wide(kAccountPassword).c_str(), nullptr, nullptr, 0), 0u);
        identity_server::SetEnrollmentAccount(*server_, {kAccountName, kAccountPassword, "CORP\\svc-enrol", "CORP"});
        std::string error;
        ASSERT_TRUE(twca::enterprise::CreateEnterpriseCa(root(), tw::testing::LibPath("EnterpriseCA.so"), &error))
            << error;
    }
};

TEST_F(RealEnrollment, EnrolsTheUserOnTheCardAndTheSignInSideSelectsIt) {
    EXPECT_EQ(enroll_user_certificate_socks("alice", "session-1"), 0);
    ExpectServiceRestored();
    const std::string service = Trace("KELVARO_ID_OPR_");
    for (const char *line : {"enroll_user_certificate: starting enrollment for user 'alice'",
                             "EA certificate not found", "Certificate request for user : CORP\\alice",
                             "EnrollUser: CA disposition=Issued (0x1)",
                             "enroll_user_certificate: EnrollUser finished for user 'alice' hr=0x00000000"})
        EXPECT_NE(service.find(line), std::string::npos) << line << "\n" << service;
    EXPECT_EQ(service.find("30571948"), std::string::npos);  // the card PIN stays out of the trace
    EXPECT_NE(Trace("TARNWICK_CP_QR_").find("[Client] Received response: ENROLL_SUCCESS,alice;"), std::string::npos);

    std::vector<twca::enterprise::RequestRecord> requests = twca::enterprise::ReadRequests(root());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].requester, "CORP\\alice");
    EXPECT_EQ(requests[1].caller, "CORP\\svc-enrol");
    std::vector<WString> containers = Containers();
    ASSERT_EQ(containers.size(), 1u);
    ASSERT_EQ(PalSetSession(2, u"alice", WTSActive, 0), 0u);
    CContainer *selected = GetContainer(u"alice@corp.example.com");
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(WString(selected->GetContainerName()), containers[0]);
}

// The token: 64 lower-case hexadecimal characters, new every time.
TEST(EnrollmentToken, IsSixtyFourLowerCaseHexCharactersAndFresh) {
    WString a = GenerateEnrollmentToken(), b = GenerateEnrollmentToken();
    ASSERT_EQ(a.size(), 64u);
    for (WCHAR c : a) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')) << (int)c;
    EXPECT_NE(a, b);
}

}  // namespace
