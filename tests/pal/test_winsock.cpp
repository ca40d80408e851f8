// Winsock start-up and the machine's host name and host lookup.
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "machine_fixture.h"
#include "wide_string.h"

namespace {

class WinsockTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        WSADATA data{};
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
        EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
    }
    void TearDown() override {
        WSACleanup();
        MachineTest::TearDown();
    }

    void SetHostName(const char16_t *name) {
        // The byte count includes the terminator and two bytes per char16_t, so "TWHOST" (6
        // characters) is stored as 14 bytes.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"),
                                  W("Hostname"), REG_SZ, name,
                                  static_cast<DWORD>((std::char_traits<char16_t>::length(name) + 1) * 2)),
                  ERROR_SUCCESS);
    }
    void WriteHosts(const std::string &text) {
        // The hosts file is written under the machine's own drive tree, so each test machine has
        // its own file.
        std::string dir = host("drive_c/Windows/System32/drivers/etc");
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/hosts") << text;
    }
    static std::string First(hostent *h) {
        // A missing result becomes the text "(none)", so a comparison fails with a readable value
        // instead of dereferencing null.
        if (!h || !h->h_addr_list || !h->h_addr_list[0]) return "(none)";
        in_addr a{};
        // The first address is copied out byte by byte rather than read through a cast of the char
        // pointer.
        memcpy(&a, h->h_addr_list[0], sizeof a);
        return inet_ntoa(a);
    }
};

TEST_F(WinsockTest, HostNameComesFromTheMachine) {
    SetHostName(W("TWHOST"));
    // The buffer is large enough for any name the test sets, so only the short buffer below is
    // expected to fail.
    char name[255] = {};
    ASSERT_EQ(gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, "TWHOST");

    // "TWHOST" needs 7 bytes with its terminator, which does not fit in 4, so the call must fail
    // with WSAEFAULT.
    char tiny[4] = {};
    EXPECT_EQ(gethostname(tiny, sizeof tiny), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(WinsockTest, LookupUsesTheHostsFileThenTheResolver) {
    // The file has two lines for the same name in different case, a trailing comment, and a line
    // whose address field cannot be parsed.
    WriteHosts("# machine hosts\n10.20.30.40   twhost  twhost.corp.example  # comment\n10.20.30.41 TWHOST\n"
               "not-an-address other\n");
    struct Case {
        const char *name;
        const char *first;  // null: not found
    } cases[] = {
        {"TWHOST", "10.20.30.40"},         // hosts file, without case
        {"twhost.corp.example", "10.20.30.40"},
        {"192.168.1.7", "192.168.1.7"},    // a literal address is its own answer
        {"localhost", "127.0.0.1"},        // the host resolver
        {"no-such-host.invalid", nullptr},
        {"other", nullptr},                // a line without a valid address is skipped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The last error is cleared first, so the WSAHOST_NOT_FOUND check can only pass if this
        // lookup set it.
        SetLastError(0);
        hostent *h = gethostbyname(c.name);
        if (!c.first) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->h_addrtype, AF_INET);
        EXPECT_EQ(h->h_length, 4);
        EXPECT_EQ(First(h), c.first);
    }
    // Both hosts lines match the name without regard to case, so the list must hold exactly two
    // addresses: entry 1 is set and entry 2 ends the list.
    hostent *both = gethostbyname("twhost");
    ASSERT_NE(both, nullptr);
    ASSERT_NE(both->h_addr_list[1], nullptr);
    EXPECT_EQ(both->h_addr_list[2], nullptr);
}

TEST_F(WinsockTest, NothingWorksBeforeStartupAndCleanupCounts) {
    // This undoes the single WSAStartup from SetUp and brings the start-up count to zero.
    ASSERT_EQ(WSACleanup(), 0);  // the fixture's start-up
    char name[64];
    EXPECT_EQ(gethostname(name, sizeof name), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(gethostbyname("localhost"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    // A clean-up with no start-up left is refused and does not drive the count below zero.
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    WSADATA data{};
    // Version 1.0 is refused and does not count; 2.2 and 1.1 each count, so the count is 2 before
    // the clean-up below.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(WSACleanup(), 0);
    // After 2 start-ups and 1 clean-up, one start-up remains, and TearDown's WSACleanup balances
    // it.
    EXPECT_EQ(gethostname(name, sizeof name), 0);  // one start-up left, for the fixture's clean-up
}

// ---- sockets

SOCKADDR_IN Loopback(u_short port) {
    // Port and address are stored in network byte order, as bind and connect expect.
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}

// A listening socket on the machine's 127.0.0.1:port (0: any free port, then *port is it).
SOCKET Listen(u_short *port) {
    // This helper returns a value, so it reports problems with EXPECT and ADD_FAILURE: gtest's
    // ASSERT macros can only be used in functions returning void.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
    SOCKADDR_IN a = Loopback(*port);
    if (bind(s, (SOCKADDR *)&a, sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
        ADD_FAILURE() << "bind/listen: " << WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    // Reading the address back makes a request for port 0 report the port that was actually
    // chosen.
    int len = sizeof a;
    EXPECT_EQ(getsockname(s, (SOCKADDR *)&a, &len), 0);
    *port = ntohs(a.sin_port);
    return s;
}

SOCKET Connect(u_short port) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN a = Loopback(port);
    if (connect(c, (SOCKADDR *)&a, sizeof a) != 0) {
        // The error is saved before closesocket and restored afterwards, so a caller that sees
        // INVALID_SOCKET can still read the connect failure, for example WSAECONNREFUSED.
        int e = WSAGetLastError();
        closesocket(c);
        WSASetLastError(e);
        return INVALID_SOCKET;
    }
    return c;
}

// Accepts one connection on the listener and sends it the text.
void Greet(SOCKET listener, const char *text) {
    // This blocks until a client has connected; the accepted socket is closed after sending, so
    // the client's ReadAll sees the end of the stream.
    SOCKET c = accept(listener, nullptr, nullptr);
    ASSERT_NE(c, INVALID_SOCKET) << WSAGetLastError();
    EXPECT_EQ(send(c, text, (int)strlen(text), 0), (int)strlen(text));
    closesocket(c);
}

std::string ReadAll(SOCKET s) {
    std::string out;
    char buf[64];
    int n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, n);
    return out;
}

TEST_F(WinsockTest, TwoMachinesListenOnTheSameWindowsPort) {
    // The enrolment service's fixed port, on two machines at once, as two tests running in parallel do.
    const u_short kPort = 44055;
    // The first machine's root is saved so the process can be switched back to it after the second
    // machine is removed.
    const std::string first = root();
    u_short port = kPort;
    SOCKET a = Listen(&port);
    ASSERT_NE(a, INVALID_SOCKET);
    // Each machine's loopback address is taken while that machine is current, for the checks at
    // the end.
    IN_ADDR first_loopback = PalGetMachineLoopback();

    // Creating the fresh machine makes it current, so the next Listen on the same port binds on
    // the second machine.
    std::string second = tw::testing::MakeFreshMachine();
    IN_ADDR second_loopback = PalGetMachineLoopback();
    port = kPort;
    SOCKET b = Listen(&port);
    ASSERT_NE(b, INVALID_SOCKET);
    // Each machine reaches its own listener.
    SOCKET cb = Connect(kPort);
    ASSERT_NE(cb, INVALID_SOCKET);
    Greet(b, "second");
    EXPECT_EQ(ReadAll(cb), "second");
    closesocket(cb);
    closesocket(b);
    tw::testing::RemoveMachine(second);

    // Pointing PAL_ROOT back at the first machine and resetting process state makes the first
    // machine current again, so this connect reaches listener a.
    setenv("PAL_ROOT", first.c_str(), 1);
    PalResetProcessState();
    SOCKET ca = Connect(kPort);
    ASSERT_NE(ca, INVALID_SOCKET);
    Greet(a, "first");
    EXPECT_EQ(ReadAll(ca), "first");
    closesocket(ca);
    closesocket(a);

    // Their host addresses: two loopback addresses of their own, neither the host's 127.0.0.1.
    for (IN_ADDR x : {first_loopback, second_loopback}) {
        EXPECT_EQ(ntohl(x.s_addr) >> 24, 127u);
        EXPECT_NE(ntohl(x.s_addr), 0x7F000001u);
    }
    // Distinct addresses are what let both listeners hold port 44055 at the same time.
    EXPECT_NE(first_loopback.s_addr, second_loopback.s_addr);
}

TEST_F(WinsockTest, AddressesReadAsTheMachinesLoopback) {
    u_short port = 0;
    SOCKET l = Listen(&port);
    ASSERT_NE(l, INVALID_SOCKET);
    SOCKADDR_IN a{};
    int len = sizeof a;
    ASSERT_EQ(getsockname(l, (SOCKADDR *)&a, &len), 0);
    char text[32];
    EXPECT_STREQ(inet_ntop(AF_INET, &a.sin_addr, text, sizeof text), "127.0.0.1");
    EXPECT_EQ(ntohs(a.sin_port), port);
    SOCKET c = Connect(port);
    ASSERT_NE(c, INVALID_SOCKET);
    SOCKADDR_IN peer{};
    len = sizeof peer;
    SOCKET s = accept(l, (SOCKADDR *)&peer, &len);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(len, (int)sizeof peer);
    EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.1");
    len = sizeof a;
    ASSERT_EQ(getpeername(c, (SOCKADDR *)&a, &len), 0);
    EXPECT_STREQ(inet_ntop(AF_INET, &a.sin_addr, text, sizeof text), "127.0.0.1");
    EXPECT_EQ(ntohs(a.sin_port), port);
    // The any-address is the machine's too.
    SOCKADDR_IN any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(bind(other, (SOCKADDR *)&any, sizeof any), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    for (SOCKET x : {l, c, s, other}) closesocket(x);
}

TEST_F(WinsockTest, FailuresGiveWinsockErrors) {
    u_short port = 0;
    SOCKET l = Listen(&port);
    ASSERT_NE(l, INVALID_SOCKET);
    // A taken port.
    u_short again = port;
    SOCKET twice = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN a = Loopback(again);
    // The last error is cleared so the WSAEADDRINUSE check reflects this bind alone.
    SetLastError(0);
    EXPECT_EQ(bind(twice, (SOCKADDR *)&a, sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(twice);
    // Nobody listens.
    u_short free_port = 0;
    // A port that was just listened on and then closed is used as a port with no listener, so the
    // connect is refused.
    SOCKET gone = Listen(&free_port);
    closesocket(gone);
    EXPECT_EQ(Connect(free_port), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);

    // A receive time-out in milliseconds, as Windows takes it.
    SOCKET c = Connect(port);
    ASSERT_NE(c, INVALID_SOCKET);
    SOCKET s = accept(l, nullptr, nullptr);
    // SO_RCVTIMEO takes a DWORD in milliseconds; 100 must read back as 100 and not be
    // reinterpreted in another unit.
    DWORD timeout = 100;
    ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout), 0);
    DWORD read_back = 0;
    int len = sizeof read_back;
    ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_RCVTIMEO, (char *)&read_back, &len), 0);
    EXPECT_EQ(read_back, 100u);
    char buf[8];
    auto t0 = std::chrono::steady_clock::now();
    // The server side never sends anything, so the receive can only end by timing out.
    EXPECT_EQ(recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    // The 5 s bound is loose on purpose; it only shows the 100 ms time-out took effect instead of
    // blocking indefinitely.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(setsockopt(c, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&timeout, sizeof timeout), 0);

    // The peer went away: sending fails without a signal.
    closesocket(s);
    int sent = 0;
    // The first sends after the peer closes can still succeed, so up to 50 sends are tried until
    // one reports the reset.
    for (int i = 0; i < 50 && sent != SOCKET_ERROR; ++i) sent = send(c, "x", 1, 0);
    EXPECT_EQ(sent, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    // 7 is none of the shutdown modes 0, 1 or 2, so the call is refused with WSAEINVAL.
    EXPECT_EQ(shutdown(c, 7), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(closesocket(c), 0);
    // After the handle has been closed once, it is no longer a socket, so a second close fails
    // with WSAENOTSOCK.
    EXPECT_EQ(closesocket(c), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    closesocket(l);
}

TEST_F(WinsockTest, ClosingAListenerWakesItsAcceptAndSelectIgnoresNfds) {
    u_short port = 0;
    SOCKET l = Listen(&port);
    ASSERT_NE(l, INVALID_SOCKET);
    SOCKET c = Connect(port);
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    TIMEVAL tv{0, 0};
    // Nothing has been sent yet, so a zero time-out poll finds nothing readable and returns 0,
    // even with nfds 0.
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &tv), 0);
    send(c, "ping", 4, 0);
    // select rewrites the set to hold only the ready sockets, so the set is rebuilt before each
    // call.
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    tv = {5, 0};
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &tv), 1);  // nfds 0, as Windows callers pass it
    EXPECT_TRUE(FD_ISSET(s, &readable));

    // A thread blocked in accept returns when another closes the socket, as the operation service stops.
    std::atomic<bool> returned{false};
    std::thread t([&] {
        EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
        returned = true;
    });
    // The pause gives the thread time to block in accept before the listener is closed; join waits
    // for accept to return.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(closesocket(l), 0);
    t.join();
    EXPECT_TRUE(returned);
    closesocket(c);
    closesocket(s);
}

// WSAPoll: a connection to accept and data to read are both reading readiness, under either of its names; the
// peer's end reads too; a value that is no socket is POLLNVAL; the time-out gives 0.
TEST_F(WinsockTest, PollReportsReadingUnderBothNamesAndInvalidSockets) {
    u_short port = 0;
    SOCKET l = Listen(&port);
    ASSERT_NE(l, INVALID_SOCKET);
    // revents starts as 0x5555 to show that WSAPoll overwrites it: with no pending connection it
    // is cleared to 0.
    WSAPOLLFD none[1] = {{l, POLLRDNORM, 0x5555}};
    EXPECT_EQ(WSAPoll(none, 1, 0), 0);
    EXPECT_EQ(none[0].revents, 0);
    // A stale last error is set first, so the WSAEINVAL must come from this call with a count of
    // zero.
    SetLastError(4242);
    EXPECT_EQ(WSAPoll(none, 0, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    SOCKET c = Connect(port);
    ASSERT_NE(c, INVALID_SOCKET);
    struct Row {
        const char *what;
        SHORT asked, want;
    } rows[] = {{"POLLRDNORM", POLLRDNORM, POLLRDNORM}, {"POLLIN", POLLIN, POLLIN}, {"both", POLLIN | POLLRDNORM, POLLIN | POLLRDNORM}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        WSAPOLLFD p[1] = {{l, row.asked, 0}};
        // A pending connection makes the listener readable; revents holds exactly the read flags
        // that were requested.
        EXPECT_EQ(WSAPoll(p, 1, 5000), 1);
        EXPECT_EQ(p[0].revents, row.want);
    }
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    WSAPOLLFD p[3] = {{s, POLLRDNORM, 0}, {INVALID_SOCKET, POLLRDNORM, 0}, {l, POLLRDNORM, 0}};
    // The return value counts entries with any revents set; only the invalid entry has one,
    // because the accepted socket has no data and the listener has no pending connection.
    EXPECT_EQ(WSAPoll(p, 3, 0), 1);
    EXPECT_EQ(p[0].revents, 0);
    EXPECT_EQ(p[1].revents, POLLNVAL);
    EXPECT_EQ(p[2].revents, 0);
    ASSERT_EQ(send(c, "ping", 4, 0), 4);
    // Only the first entry is polled this time.
    EXPECT_EQ(WSAPoll(p, 1, 5000), 1);
    EXPECT_EQ(p[0].revents, POLLRDNORM);
    char buf[8];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 4);
    closesocket(c);
    // Once the client has closed, the accepted socket becomes readable at end of stream, and recv
    // returns 0.
    EXPECT_EQ(WSAPoll(p, 1, 5000), 1);
    EXPECT_TRUE(p[0].revents & POLLRDNORM) << p[0].revents;
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
    closesocket(s);
    closesocket(l);
}

}  // namespace
