// The operation service's side of the enrolment command: the real program started by the service manager, its
// QR provider library replaced by the recording stand-in, driven over the machine's loop-back socket.
#include "operation_fixture.h"

#include <sys/resource.h>

#include <filesystem>
#include <random>

namespace {

using namespace optest;

class OperationServiceProtocol : public OperationMachine {};

// Each row starts the service with its start arguments, sends its lines one connection each, and checks every
// reply and the users the enrolment was called for.
TEST_F(OperationServiceProtocol, RequestsAndRepliesAsOneTable) {
    const std::string token = Token();
    const std::string request = "ENROLL2," + token + ";";
    std::string wrongChar = request;
    wrongChar[20] = wrongChar[20] == 'f' ? 'e' : 'f';
    const std::string user256(256, 'u'), user257(257, 'u');
    struct Exchange {
        std::string send, want;
    };
    struct Row {
        const char *what;
        std::vector<std::string> args;  // start arguments
        std::string enrollResult;       // the stand-in enrolment's HRESULT
        std::vector<Exchange> exchanges;
        std::vector<std::string> enrolled;  // users the enrolment was called for
        const char *traced;
    } rows[] = {
        {"no start arguments", {}, "", {{request, "ENROLL_FAILED;"}}, {},
         "ServiceMain: started without enrollment parameters; enrollment requests will be rejected."},
        {"token of 63", {token.substr(1), "alice"}, "", {{"ENROLL2," + token.substr(1) + ";", "ENROLL_FAILED;"}}, {},
         "started without enrollment parameters"},
        {"token of 65", {token + "a", "alice"}, "", {{"ENROLL2," + token + "a;", "ENROLL_FAILED;"}}, {},
         "started without enrollment parameters"},
        {"user of 257", {token, user257}, "", {{request, "ENROLL_FAILED;"}}, {}, "started without enrollment parameters"},
        {"empty user", {token, ""}, "", {{request, "ENROLL_FAILED;"}}, {}, "started without enrollment parameters"},
        {"one argument", {token}, "", {{request, "ENROLL_FAILED;"}}, {}, "started without enrollment parameters"},
        {"user of 256", {token, user256}, "", {{request, "ENROLL_SUCCESS," + user256 + ";"}}, {user256},
         "enrollment requested for user"},
        {"success, then the same request again", {token, "alice"}, "",
         {{request, "ENROLL_SUCCESS,alice;"}, {request, "ENROLL_FAILED;"}}, {"alice"},
         "Enrollment result for alice: hr=0x00000000"},
        {"CR LF stripped wherever they stand", {token, "alice"}, "",
         {{"ENROLL2,\r\n" + token.substr(0, 10) + "\n" + token.substr(10) + ";\r\n", "ENROLL_SUCCESS,alice;"}},
         {"alice"}, "Command received (78 bytes)."},
        {"one wrong character keeps the token", {token, "alice"}, "",
         {{wrongChar, "ENROLL_FAILED;"}, {request, "ENROLL_SUCCESS,alice;"}}, {"alice"},
         "Enrollment rejected: missing, wrong or already used token."},
        {"missing ';' or wrong prefix", {token, "alice"}, "",
         {{"ENROLL2," + token, "INVALID_COMMAND;"},
          {"ENROLL3," + token + ";", "INVALID_COMMAND;"},
          {"enroll2," + token + ";", "INVALID_COMMAND;"},
          {"ENROLL2;", "INVALID_COMMAND;"},
          {"\r\n", "INVALID_COMMAND;"},
          {"ENROLL2,;", "ENROLL_FAILED;"},
          {request, "ENROLL_SUCCESS,alice;"}},
         {"alice"}, "INVALID_COMMAND;"},
        {"enrolment fails", {token, "alice"}, "80004005", {{request, "ENROLL_FAILED,alice;"}, {request, "ENROLL_FAILED;"}},
         {"alice"}, "Enrollment result for alice: hr=0x80004005"},
        {"non-ASCII user in UTF-8", {token, "j\xc3\xb6rg"}, "", {{request, "ENROLL_SUCCESS,j\xc3\xb6rg;"}},
         {"j\xc3\xb6rg"}, "enrollment requested for user 'j\xc3\xb6rg'."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(host("drive_c/enroll-double"));
        std::filesystem::remove_all(host(kLogFolder));
        std::filesystem::create_directories(host(kLogFolder));
        SetEnrollResult(row.enrollResult);
        ASSERT_NO_FATAL_FAILURE(Start(row.args));
        for (const Exchange &e : row.exchanges) {
            SCOPED_TRACE(e.send);
            EXPECT_EQ(OperationMachine::Exchange(e.send), e.want);
        }
        ASSERT_NO_FATAL_FAILURE(Stop());
        std::vector<std::string> enrolled;
        for (const std::string &call : Calls()) enrolled.push_back(call.substr(5, call.find('|') - 5));
        EXPECT_EQ(enrolled, row.enrolled);
        const std::string trace = Trace("KELVARO_ID_OPR_");
        EXPECT_NE(trace.find(row.traced), std::string::npos) << trace;
        // The token never reaches the trace log.
        EXPECT_EQ(trace.find(token.substr(0, 32)), std::string::npos) << trace;
    }
}

// Nothing arrives: no reply, and the service goes on.
TEST_F(OperationServiceProtocol, AConnectionThatSendsNothingGetsNoReply) {
    ASSERT_NO_FATAL_FAILURE(Start({Token(), "alice"}));
    EXPECT_EQ(OperationMachine::Exchange(""), "");
    EXPECT_EQ(OperationMachine::Exchange("ENROLL2," + Token() + ";"), "ENROLL_SUCCESS,alice;");
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_NE(Trace("KELVARO_ID_OPR_").find("recv returned 0. WSA error: 0"), std::string::npos);
}

// The service runs as the account it is configured for, and a stop returns while the service is idle.
TEST_F(OperationServiceProtocol, EnrolsAsTheServiceAccount) {
    ASSERT_EQ(PalAddAccount(nullptr, u"svc-enrol", u"Enr0l-Passw0rd!", nullptr, nullptr, 0), (DWORD)ERROR_SUCCESS);
    WCHAR right[] = u"SeServiceLogonRight";
    LSA_UNICODE_STRING r{(USHORT)(19 * 2), (USHORT)sizeof right, right};
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_ALL_ACCESS, &policy), 0);
    std::string sid = tw::testing::AccountSid(u"svc-enrol");
    ASSERT_EQ(LsaAddAccountRights(policy, (PSID)sid.data(), &r, 1), 0);
    LsaClose(policy);
    {
        Service s(SERVICE_CHANGE_CONFIG);
        ASSERT_TRUE(ChangeServiceConfigW(s.service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, u".\\svc-enrol", u"Enr0l-Passw0rd!", nullptr));
    }
    ASSERT_NO_FATAL_FAILURE(Start({Token(), "alice"}));
    EXPECT_EQ(OperationMachine::Exchange("ENROLL2," + Token() + ";"), "ENROLL_SUCCESS,alice;");
    ASSERT_NO_FATAL_FAILURE(Stop());
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_NE(Calls()[0].find("|account=svc-enrol|"), std::string::npos) << Calls()[0];
}

// Port 44055 taken on the machine (another program listens there): the start fails with the bind error. The
// service never reports running, so no client takes the other program for it.
TEST_F(OperationServiceProtocol, PortTakenTheStartFailsWithTheBindError) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET taken = ListenOnEnrollmentPort();
    ASSERT_NE(taken, INVALID_SOCKET) << WSAGetLastError();
    ASSERT_NO_FATAL_FAILURE(BeginStart({Token(), "alice"}));
    EXPECT_TRUE(WaitUntilStopped());
    closesocket(taken);
    WSACleanup();
    EXPECT_EQ(Status().exitCode, (DWORD)WSAEADDRINUSE);
    const std::vector<tw::testing::ServiceReport> reports = ReportsToTheStop();
    ASSERT_FALSE(reports.empty());
    for (const tw::testing::ServiceReport &r : reports) EXPECT_NE(r.state, (unsigned)SERVICE_RUNNING) << r;
    EXPECT_EQ(reports.back(), (tw::testing::ServiceReport{0, SERVICE_STOPPED, 0xC5, WSAEADDRINUSE, 0, 3, 0}));
    const std::string trace = Trace("KELVARO_ID_OPR_");
    for (const char *line : {"-> [Server] bind() on port 44055 failed. WSA error: 10048 (10048 = port already in use)",
                             "ServiceMain: the service cannot take enrollment requests (error 10048); it stops.",
                             // (written before the stop is reported; "ServiceMain: Exit" follows the report)
                             "Service Worker Thread stopped"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    EXPECT_EQ(trace.find("Listening on port"), std::string::npos) << trace;
    EXPECT_TRUE(Calls().empty());
}

// A connection that stays silent holds up nobody: a request on another connection is answered meanwhile, and the
// service closes the silent one once its bound has passed.
TEST_F(OperationServiceProtocol, ASilentConnectionIsClosedAndBlocksNobody) {
    ASSERT_NO_FATAL_FAILURE(Start({Token(), "alice"}));
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET silent = Connect();
    ASSERT_NE(silent, INVALID_SOCKET);
    EXPECT_EQ(OperationMachine::Exchange("ENROLL2," + Token() + ";"), "ENROLL_SUCCESS,alice;");
    EXPECT_TRUE(ClosedByService(silent));
    closesocket(silent);
    WSACleanup();
    EXPECT_EQ(Status().state, (DWORD)SERVICE_RUNNING);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_NE(Trace("KELVARO_ID_OPR_").find("-> [Server] Closed 1 connection(s) that sent nothing within 2000 ms."),
              std::string::npos);
}

// More silent connections than the service has descriptors for (its limit set just above what it holds): accept
// fails for want of descriptors, the service makes room by closing the oldest silent ones, backs off and goes on.
// Every silent connection ends, the service keeps running, and a request afterwards is served.
TEST_F(OperationServiceProtocol, SilentConnectionsPastTheDescriptorLimitDoNotStopTheService) {
    ASSERT_NO_FATAL_FAILURE(Start({Token(), "alice"}));
    const pid_t pid = static_cast<pid_t>(Status().pid);
    size_t open = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        ++open;
    }
    const rlimit limit{open + 16, open + 16};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << errno;

    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    std::vector<SOCKET> silent;
    for (int i = 0; i < 64; ++i) {
        SOCKET s = Connect();
        ASSERT_NE(s, INVALID_SOCKET) << i;
        silent.push_back(s);
    }
    for (size_t i = 0; i < silent.size(); ++i) {
        EXPECT_TRUE(ClosedByService(silent[i])) << i;
        closesocket(silent[i]);
    }
    WSACleanup();
    EXPECT_EQ(Status().state, (DWORD)SERVICE_RUNNING);
    EXPECT_EQ(OperationMachine::Exchange("ENROLL2," + Token() + ";"), "ENROLL_SUCCESS,alice;");
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(Status().exitCode, 0u);
    const std::string trace = Trace("KELVARO_ID_OPR_");
    for (const char *line : {"-> [Server] accept() failed. WSA error: 10024",
                             "-> [Server] No descriptors or buffers left: closed the ",
                             "-> [Server] accept() works again after "})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    // One stop, the one asked for.
    size_t stopped = 0;
    for (const tw::testing::ServiceReport &r : ReportsToTheStop()) stopped += r.state == SERVICE_STOPPED;
    EXPECT_EQ(stopped, 1u);
}

// A stop while an enrolment runs: stop pending, with a checkpoint that moves on, until the enrolment has answered
// its client; the port takes no new request meanwhile. Then the service stops cleanly.
TEST_F(OperationServiceProtocol, AStopWaitsForTheEnrolmentInProgressAndItsReply) {
    SetEnrollResult("hang");
    ASSERT_NO_FATAL_FAILURE(Start({Token(), "alice"}));
    std::string reply = "(none)";
    std::thread client([&] { reply = OperationMachine::Exchange("ENROLL2," + Token() + ";"); });
    EXPECT_TRUE(WaitUntil([&] { return Calls().size() == 1; }));  // the enrolment runs
    {
        Service s(SERVICE_STOP);
        SERVICE_STATUS status{};
        EXPECT_TRUE(ControlService(s.service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    }
    auto lastCheckpoint = [&] {
        const std::vector<tw::testing::ServiceReport> r = Reports();
        return r.empty() || r.back().state != SERVICE_STOP_PENDING ? 0u : r.back().checkpoint;
    };
    EXPECT_TRUE(WaitUntil([&] { return lastCheckpoint() >= 6; }));
    EXPECT_EQ(Status().state, (DWORD)SERVICE_STOP_PENDING);
    EXPECT_EQ(OperationMachine::Exchange("ENROLL2," + Token('b') + ";"), "(refused)");
    ReleaseEnrollment();
    client.join();
    EXPECT_EQ(reply, "ENROLL_SUCCESS,alice;");
    ASSERT_TRUE(WaitUntilStopped());
    EXPECT_EQ(Status().exitCode, 0u);

    // Running, then stop pending 4, 5, 6, ... one by one, then stopped.
    const std::vector<tw::testing::ServiceReport> reports = ReportsToTheStop();
    size_t at = 0;
    while (at < reports.size() && reports[at].state != SERVICE_STOP_PENDING) ++at;
    ASSERT_LT(at, reports.size());
    EXPECT_EQ(reports[at - 1].state, (unsigned)SERVICE_RUNNING);
    unsigned checkpoint = 4;
    for (; at < reports.size() && reports[at].state == SERVICE_STOP_PENDING; ++at, ++checkpoint)
        EXPECT_EQ(reports[at].checkpoint, checkpoint);
    EXPECT_GE(checkpoint, 7u);
    ASSERT_EQ(at + 1, reports.size());
    EXPECT_EQ(reports[at], (tw::testing::ServiceReport{0, SERVICE_STOPPED, 0xC5, 0, 0, 3, 0}));
    EXPECT_NE(Trace("KELVARO_ID_OPR_").find("ServiceMain: waiting for the enrollment in progress to answer before stopping."),
              std::string::npos);
}

// A stop closes the port at once, and a new start within the minute binds it again.
TEST_F(OperationServiceProtocol, TwoEnrolmentsWithinAMinute) {
    for (char seed : {'a', 'b'}) {
        SCOPED_TRACE(seed);
        ASSERT_NO_FATAL_FAILURE(Start({Token(seed), "alice"}));
        EXPECT_EQ(OperationMachine::Exchange("ENROLL2," + Token(seed) + ";"), "ENROLL_SUCCESS,alice;");
        ASSERT_NO_FATAL_FAILURE(Stop());
        EXPECT_EQ(OperationMachine::Exchange("ENROLL2," + Token(seed) + ";"), "(refused)");
    }
    EXPECT_EQ(Calls().size(), 2u);
}

// Random and oversized input never brings the service down: each connection is answered or closed, and a correct
// request still enrols afterwards.
TEST_F(OperationServiceProtocol, RandomAndOversizedLinesAreAnsweredOrClosed) {
    const std::string token = Token();
    ASSERT_NO_FATAL_FAILURE(Start({token, "alice"}));
    std::mt19937 random(20261215);
    std::vector<std::string> inputs = {std::string(511, 'A'), std::string(512, ';'), std::string(100000, 'x'),
                                       "ENROLL2," + std::string(600, 'a') + ";", "ENROLL2," + token + std::string(500, ';'),
                                       std::string("ENROLL2,\0;", 10), std::string(3, '\0')};
    for (int i = 0; i < 40; ++i) {
        std::string line(random() % 700 + 1, '\0');
        for (char &c : line) c = static_cast<char>(random() % 256);
        if (i % 3 == 0) line = "ENROLL2," + line + ";";
        inputs.push_back(line);
    }
    for (const std::string &input : inputs) {
        bool reset = false;
        std::string reply = OperationMachine::Exchange(input, &reset);
        // One of the replies, or a close (a reset when unread bytes were left behind).
        EXPECT_TRUE(reply == "INVALID_COMMAND;" || reply == "ENROLL_FAILED;" || reply.empty()) << reply;
        ASSERT_EQ(Status().state, (DWORD)SERVICE_RUNNING);
    }
    EXPECT_EQ(OperationMachine::Exchange("ENROLL2," + token + ";"), "ENROLL_SUCCESS,alice;");
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(Calls().size(), 1u);
}

}  // namespace
