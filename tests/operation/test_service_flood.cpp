// The operation service behind clients that never send a whole request (partial senders, one byte a second,
// half-closers, resetters; each reconnecting at once): the real program under the service manager, its QR
// provider library the recording stand-in, driven over the machine's loop-back socket. Also a request that
// arrives in pieces.
#include "operation_fixture.h"

#include <netinet/tcp.h>
#include <sys/resource.h>

#include "OperationService.h"
#include "flood_clients.h"

namespace {

using namespace optest;
using namespace std::chrono_literals;

// The time the service gives a connection from its accept to a whole request.
constexpr std::chrono::milliseconds kWholeRequest{kWholeRequestMs};
constexpr char kOutOfDescriptors[] = "-> [Server] No descriptors or buffers left: closed the ";

// The process's open descriptors; with sockets, only its sockets (not the files its trace and status reports open
// and close for a moment, which would make a count taken then one too many).
size_t OpenDescriptors(DWORD pid, bool sockets = false) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link;
        n += !sockets || std::filesystem::read_symlink(it->path(), link).string().rfind("socket:", 0) == 0;
    }
    return n;
}
size_t OpenSockets(DWORD pid) { return OpenDescriptors(pid, true); }

// The service is started able to have its clock held from here: while it is, no connection's bound runs out,
// however long the machine takes over what the test does meanwhile.
class OperationServiceFlood : public OperationMachine {
protected:
    void SetUp() override {
        OperationMachine::SetUp();
        hold_ = std::make_unique<tw::testing::ServiceClockHold>(root() + "/service-clock-held");
    }
    // A test that ended early between a hold and its release does not leave the service held for its stop.
    void TearDown() override {
        if (hold_) hold_->Release();
        OperationMachine::TearDown();
    }
    void HoldServiceClock() { hold_->Hold(); }
    void ReleaseServiceClock() { hold_->Release(); }

private:
    std::unique_ptr<tw::testing::ServiceClockHold> hold_;
};

// Each row floods the port with its kind of client, reconnecting, and sends genuine requests meanwhile: each is
// answered, those without an enrolment behind them while the service's clock stands still, so that no connection's
// time for its request can run out meanwhile (a partial sender must not hold a genuine request up until its own
// connection is ended; once the clock runs again, it goes on from where it stood). Partial senders are answered
// only once that time has passed, half-closers at once; every answer is the one for a request that is not one. The
// service runs on and stops cleanly. The last row gives the service fewer descriptors than the flood has clients:
// once they have run out, it keeps some free for enrolments.
TEST_F(OperationServiceFlood, GenuineRequestsAreAnsweredBehindAFlood) {
    struct Row {
        FloodKind kind;
        int clients;
        rlim_t descriptors;  // 0: the limit the service inherits
    } rows[] = {
        {FloodKind::Partial, 1000, 0},
        {FloodKind::Trickle, 1000, 0},
        {FloodKind::HalfClose, 1000, 0},
        {FloodKind::Reset, 1000, 0},
        {FloodKind::Partial, 1500, 1024},
    };
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(FloodKindName(row.kind)) + ", " + std::to_string(row.clients) + " clients, " +
                     std::to_string(row.descriptors) + " descriptors");
        std::filesystem::remove_all(host("drive_c/enroll-double"));
        ASSERT_NO_FATAL_FAILURE(Start({Token(), "alice"}));
        if (row.descriptors) {
            const rlimit limit{row.descriptors, row.descriptors};
            ASSERT_EQ(prlimit(static_cast<pid_t>(Status().pid), RLIMIT_NOFILE, &limit, nullptr), 0) << errno;
        }
        {
            FloodClients flood(row.kind, row.clients);
            // Every client has had its connection ended at least once (a resetter ends its own).
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return row.kind == FloodKind::Reset ? flood.Connected() >= 2L * row.clients
                                                        : flood.EndedByService() >= row.clients;
                },
                60000))
                << flood.Connected() << " connected, " << flood.EndedByService() << " ended, " << flood.Failed()
                << " failed";

            if (row.descriptors) {
                // Once its descriptors have run out, the service keeps some free for the enrolments that the
                // requests coming whole start, however long the flood holds it there.
                EXPECT_TRUE(WaitUntil(
                    [&] { return Trace("KELVARO_ID_OPR_").find(kOutOfDescriptors) != std::string::npos; }, 60000));
                size_t most = 0;
                for (int i = 0; i < 100; ++i) {
                    most = std::max(most, OpenDescriptors(Status().pid));
                    std::this_thread::sleep_for(10ms);
                }
                EXPECT_LE(most, row.descriptors - 64);
            }
            // Requests the listener alone answers (no enrolment behind them), then one that enrols. Where
            // descriptors have run out, the service waits out a back-off on its clock before accepting again, so
            // there the clock runs.
            if (!row.descriptors) HoldServiceClock();
            for (char seed : {'x', 'y', 'z'})
                EXPECT_EQ(OperationMachine::Exchange("ENROLL2," + Token(seed) + ";"), "ENROLL_FAILED;") << seed;
            ReleaseServiceClock();
            EXPECT_EQ(OperationMachine::Exchange("ENROLL2," + Token() + ";"), "ENROLL_SUCCESS,alice;");
            flood.Stop();

            const std::map<std::string, long> replies = flood.Replies();
            for (const auto &[reply, count] : replies)
                EXPECT_TRUE(reply == "INVALID_COMMAND;" || (reply.empty() && row.descriptors))
                    << "'" << reply << "' x" << count;
            if (row.kind == FloodKind::Partial || row.kind == FloodKind::Trickle) {
                EXPECT_GE(flood.ShortestLife(), kWholeRequest - 1ms);
            }
            if (row.kind == FloodKind::HalfClose) {
                EXPECT_EQ(replies.count("INVALID_COMMAND;"), 1u);
            }
        }
        EXPECT_EQ(Status().state, (DWORD)SERVICE_RUNNING);
        ASSERT_NO_FATAL_FAILURE(Stop());
        EXPECT_EQ(Status().exitCode, 0u);
        EXPECT_EQ(Calls().size(), 1u);
    }
    WSACleanup();
    const std::string trace = Trace("KELVARO_ID_OPR_");
    for (const char *line : {"-> [Server] Answered ", " connection(s) whose request was not whole within 2000 ms.",
                             kOutOfDescriptors})
        EXPECT_NE(trace.find(line), std::string::npos) << line;
}

// A request that arrives in pieces is read whole: the service waits for the rest (within its bound) instead of
// answering the first piece. Bytes that can no longer become a request are answered at once, and so is a request
// whose sender ends its side before it is whole. The service's clock is held: however long the test takes between
// pieces, the bound does not end a connection before its pieces are in.
TEST_F(OperationServiceFlood, ARequestInPiecesIsReadWhole) {
    const std::string token = Token();
    struct Row {
        std::vector<std::string> pieces;
        bool halfClose;  // the sending side ends after the pieces
        std::string want;
    } rows[] = {
        {{"E", "NROLL2,", Token('x') + ";"}, false, "ENROLL_FAILED;"},
        {{"ENROLL2,abc", "\r\n", "X;"}, false, "ENROLL_FAILED;"},
        {{"ENROL", "X"}, false, "INVALID_COMMAND;"},
        {{"ENROLL2,abc"}, true, "INVALID_COMMAND;"},
        {{"ENROLL2,", token.substr(0, 30), token.substr(30), ";\r\n"}, false, "ENROLL_SUCCESS,alice;"},
    };
    ASSERT_NO_FATAL_FAILURE(Start({token, "alice"}));
    HoldServiceClock();
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.pieces[0] + "...");
        SOCKET s = Connect();
        ASSERT_NE(s, INVALID_SOCKET);
        int noDelay = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay), sizeof noDelay);
        for (const std::string &piece : row.pieces) {
            // Each piece its own segment, some time after the last: a reader that takes the first as all there is
            // has had time to answer it.
            std::this_thread::sleep_for(50ms);
            if (send(s, piece.data(), (int)piece.size(), 0) != (int)piece.size()) break;  // closed on us
        }
        if (row.halfClose) shutdown(s, SD_SEND);
        std::string reply;
        char buffer[512];
        for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
        closesocket(s);
        EXPECT_EQ(reply, row.want);
    }
    WSACleanup();
    ReleaseServiceClock();
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(Calls().size(), 1u);
}

// Descriptors that run out while only two connections wait for the rest of their request (the others are held
// elsewhere for a while) limit the pending connections only until accepts have worked for a request's bound
// without a shortage: after that, a request that arrives in pieces is read whole while other clients connect
// beside it, each of them leaving a request unfinished (the service's clock held meanwhile, so that the request's
// own bound does not run out however long the machine takes over the pieces).
TEST_F(OperationServiceFlood, AShortageThatIsOverLimitsNothing) {
    const std::string token = Token();
    ASSERT_NO_FATAL_FAILURE(Start({token, "alice"}));
    const pid_t pid = static_cast<pid_t>(Status().pid);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const size_t base = OpenSockets(pid);
    std::vector<SOCKET> partial;
    for (int i = 0; i < 2; ++i) {
        partial.push_back(Connect());
        ASSERT_NE(partial.back(), INVALID_SOCKET);
        send(partial.back(), "ENROLL2,", 8, 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return OpenSockets(pid) >= base + 2; }));

    // No descriptor at all for a moment: the next accept fails, and the oldest pending connection is closed.
    rlimit limit{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0) << errno;
    const rlimit none{0, limit.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0) << errno;
    const SOCKET trigger = Connect();
    const bool shed = ClosedByService(partial[0]);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << errno;
    EXPECT_TRUE(shed);
    closesocket(trigger);
    for (SOCKET s : partial) closesocket(s);

    EXPECT_TRUE(WaitUntil([&] {
        return Trace("KELVARO_ID_OPR_").find("pending connections are no longer limited") != std::string::npos;
    })) << Trace("KELVARO_ID_OPR_");
    HoldServiceClock();
    SOCKET s = Connect();
    ASSERT_NE(s, INVALID_SOCKET);
    int noDelay = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay), sizeof noDelay);
    std::vector<SOCKET> beside;
    for (const std::string &piece : {std::string("ENROLL2,"), token.substr(0, 30), token.substr(30), std::string(";")}) {
        // Before each piece another client connects and sends part of its request; the piece goes once the service
        // holds that connection too (or has closed one to make room for it, which the wait cannot tell: bounded).
        const size_t held = OpenSockets(pid);
        beside.push_back(Connect());
        send(beside.back(), "ENROLL2,", 8, 0);
        WaitUntil([&] { return OpenSockets(pid) > held; }, 2000);
        if (send(s, piece.data(), (int)piece.size(), 0) != (int)piece.size()) break;  // closed on us
    }
    std::string reply;
    char buffer[512];
    for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    closesocket(s);
    for (SOCKET b : beside) closesocket(b);
    ReleaseServiceClock();
    EXPECT_EQ(reply, "ENROLL_SUCCESS,alice;");
    WSACleanup();
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(Calls().size(), 1u);
}

}  // namespace
