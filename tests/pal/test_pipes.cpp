// Named pipes: instances, busy and missing pipes, message and byte reads, overlapped I/O with cancel, and the
// identity of the process at the other end (a server in a child process).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <windows.h>
#include "pal/accounts.h"
#include "pal/pipes.h"
#include "pal/security.h"

#include "child_process.h"
#include "machine_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::MachineTest;

const WCHAR kPipe[] = u"\\\\.\\pipe\\PalPipeTest";

HANDLE Server(DWORD open_mode = PIPE_ACCESS_DUPLEX, DWORD pipe_mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
              DWORD max = PIPE_UNLIMITED_INSTANCES, const WCHAR *name = kPipe) {
    return CreateNamedPipeW(name, open_mode, pipe_mode, max, 4096, 4096, 0, nullptr);
}

HANDLE Client(const WCHAR *name = kPipe, DWORD flags = 0) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// Accepts the client that already connected to h.
void Accept(HANDLE h) {
    BOOL ok = ConnectNamedPipe(h, nullptr);
    ASSERT_TRUE(ok || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
}

void Write(HANDLE h, const std::string &s) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, s.data(), (DWORD)s.size(), &n, nullptr)) << GetLastError();
    ASSERT_EQ(n, s.size());
}

// One ReadFile: the bytes, and the last error (0 when it succeeded).
std::pair<std::string, DWORD> Read(HANDLE h, DWORD max) {
    std::string buf(max, '\0');
    DWORD n = 0;
    BOOL ok = ReadFile(h, buf.data(), max, &n, nullptr);
    DWORD err = ok ? 0 : GetLastError();
    buf.resize(n);
    return {buf, err};
}

class Pipes : public MachineTest {};

TEST_F(Pipes, MissingPipesAndBadNames) {
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(WaitNamedPipeW(kPipe, 10));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    for (const WCHAR *bad : {u"\\\\.\\pipe\\", u"C:\\pipe\\x", u"\\\\server\\pipe\\x"}) {
        EXPECT_EQ(Server(PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, bad), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    }
    // Message read mode on a byte pipe, no access direction, zero instances.
    struct { DWORD open, mode, max; } cases[] = {
        {PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1},
        {0, PIPE_TYPE_MESSAGE, 1},
        {PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 0},
        {PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 256},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Server(c.open, c.mode, c.max), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
}

TEST_F(Pipes, InstancesBusyAndFirstInstance) {
    HANDLE s1 = Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_MESSAGE, 2);
    ASSERT_NE(s1, INVALID_HANDLE_VALUE) << GetLastError();
    // Another first instance is refused; the name is matched without case.
    EXPECT_EQ(Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_MESSAGE, 2,
                     u"\\\\.\\PIPE\\palpipetest"),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    HANDLE s2 = Server(PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 2);
    ASSERT_NE(s2, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Server(PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);

    HANDLE c1 = Client(u"\\\\.\\pipe\\PALPIPETEST");
    ASSERT_NE(c1, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE c2 = Client();
    ASSERT_NE(c2, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);
    EXPECT_FALSE(WaitNamedPipeW(kPipe, 30));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SEM_TIMEOUT);

    // Connected before ConnectNamedPipe: ERROR_PIPE_CONNECTED. Which server instance got c1 is not fixed.
    EXPECT_FALSE(ConnectNamedPipe(s1, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_CONNECTED);
    Accept(s2);
    Write(c1, "one");
    Write(c2, "two");
    std::string got = Read(s1, 16).first + Read(s2, 16).first;
    EXPECT_TRUE(got == "onetwo" || got == "twoone") << got;

    // A disconnected instance takes no client until the server listens on it again.
    ASSERT_TRUE(DisconnectNamedPipe(s1));
    EXPECT_EQ(Read(s1, 4).second, (DWORD)ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);
    EXPECT_FALSE(WaitNamedPipeW(kPipe, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SEM_TIMEOUT);
    // A waiting client is woken once it does, and gets the instance.
    std::thread waiter([] { EXPECT_TRUE(WaitNamedPipeW(kPipe, 10000)) << GetLastError(); });
    std::thread listener([s1] { Accept(s1); });
    waiter.join();
    HANDLE c3 = Client();
    ASSERT_NE(c3, INVALID_HANDLE_VALUE) << GetLastError();
    listener.join();
    Write(c3, "three");
    EXPECT_EQ(Read(s1, 16).first, "three");
    for (HANDLE h : {c1, c2, c3, s1, s2}) CloseHandle(h);
    // The last instance closed: the pipe is gone.
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

// A server that is done with a client disconnects the instance and closes it. A client that comes in between must
// not be handed that instance (it would be dropped at the close): it finds the pipe busy and waits for a new one.
TEST_F(Pipes, AnInstanceBetweenDisconnectAndCloseIsNotHandedOut) {
    HANDLE s = Server();
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE c1 = Client();
    ASSERT_NE(c1, INVALID_HANDLE_VALUE) << GetLastError();
    Accept(s);
    Write(c1, "ask");
    EXPECT_EQ(Read(s, 16).first, "ask");
    Write(s, "answer");
    EXPECT_EQ(Read(c1, 16).first, "answer");
    CloseHandle(c1);
    ASSERT_TRUE(DisconnectNamedPipe(s));

    HANDLE late = Client();
    EXPECT_EQ(late, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);
    if (late != INVALID_HANDLE_VALUE) CloseHandle(late);
    // The server's next instance ends a client's wait; the client gets it and is served.
    std::thread waiter([] { EXPECT_TRUE(WaitNamedPipeW(kPipe, 10000)) << GetLastError(); });
    HANDLE next = Server();
    ASSERT_NE(next, INVALID_HANDLE_VALUE) << GetLastError();
    waiter.join();
    CloseHandle(s);
    HANDLE c2 = Client();
    ASSERT_NE(c2, INVALID_HANDLE_VALUE) << GetLastError();
    Accept(next);
    Write(c2, "again");
    EXPECT_EQ(Read(next, 16).first, "again");
    CloseHandle(c2);
    CloseHandle(next);
}

// Servers reuse an instance: disconnected after a client, it listens for the next one. However many clients it
// served, it holds no more descriptors than after the first.
TEST_F(Pipes, AReusedInstanceKeepsNothingOfTheClientsItServed) {
    auto descriptors = [] {
        using Entries = std::filesystem::directory_iterator;
        return std::distance(Entries("/proc/self/fd"), Entries());
    };
    HANDLE s = Server();
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    std::ptrdiff_t after_first = 0;
    for (int i = 0; i < 50; ++i) {
        std::thread listener([s] { Accept(s); });
        ASSERT_TRUE(WaitNamedPipeW(kPipe, 10000)) << GetLastError();
        HANDLE c = Client();
        listener.join();
        ASSERT_NE(c, INVALID_HANDLE_VALUE) << i << ": " << GetLastError();
        Write(c, "ask");
        EXPECT_EQ(Read(s, 16).first, "ask");
        CloseHandle(c);
        ASSERT_TRUE(DisconnectNamedPipe(s));
        if (i == 0) after_first = descriptors();
    }
    EXPECT_EQ(descriptors(), after_first);
    CloseHandle(s);
}

TEST_F(Pipes, MessageAndByteReads) {
    HANDLE s = Server();
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Read(s, 4).second, (DWORD)ERROR_PIPE_LISTENING);
    HANDLE c = Client();
    ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
    Accept(s);
    EXPECT_EQ(GetFileType(c), (DWORD)FILE_TYPE_PIPE);

    // The server reads in message mode: one write is one message, a short buffer gets ERROR_MORE_DATA.
    Write(c, "hello world");
    Write(c, "xy");
    DWORD avail = 0, left = 0;
    char peek[4];
    DWORD peeked = 0;
    ASSERT_TRUE(PeekNamedPipe(s, peek, sizeof peek, &peeked, &avail, &left));
    EXPECT_EQ(std::string(peek, peeked), "hell");
    EXPECT_GE(avail, 11u);
    EXPECT_EQ(left, 7u);
    struct { DWORD buf; std::string data; DWORD err; } reads[] = {
        {5, "hello", ERROR_MORE_DATA}, {4, " wor", ERROR_MORE_DATA}, {64, "ld", 0}, {64, "xy", 0}};
    for (auto &r : reads) {
        auto [data, err] = Read(s, r.buf);
        EXPECT_EQ(data, r.data);
        EXPECT_EQ(err, r.err);
    }

    // The client has the default byte read mode: it reads across message boundaries.
    Write(s, "ab");
    Write(s, "cd");
    EXPECT_EQ(Read(c, 3), std::make_pair(std::string("abc"), (DWORD)0));
    EXPECT_EQ(Read(c, 3), std::make_pair(std::string("d"), (DWORD)0));
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
    Write(s, "12345");
    EXPECT_EQ(Read(c, 2), std::make_pair(std::string("12"), (DWORD)ERROR_MORE_DATA));
    EXPECT_EQ(Read(c, 9), std::make_pair(std::string("345"), (DWORD)0));

    // The client goes: reads see a broken pipe, writes no reader.
    CloseHandle(c);
    EXPECT_EQ(Read(s, 4).second, (DWORD)ERROR_BROKEN_PIPE);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(s, "z", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
    CloseHandle(s);
}

TEST_F(Pipes, BlockingConnectAndFlushWaitForThePeer) {
    HANDLE s = Server();
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    std::thread server([s] {
        Accept(s);
        auto [req, err] = Read(s, 64);
        EXPECT_EQ(err, 0u);
        Write(s, "re:" + req);
        EXPECT_TRUE(FlushFileBuffers(s));
        EXPECT_EQ(Read(s, 4).second, (DWORD)ERROR_BROKEN_PIPE);
    });
    ASSERT_TRUE(WaitNamedPipeW(kPipe, NMPWAIT_WAIT_FOREVER));
    HANDLE c = Client();
    ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
    Write(c, "ping");
    EXPECT_EQ(Read(c, 255).first, "re:ping");
    CloseHandle(c);
    server.join();
    CloseHandle(s);
}

TEST_F(Pipes, FlushAfterThePeerLeftTellsWhetherItReadEverything) {
    // The client is gone before the flush: it worked when the client had read the reply, not when it left it unread.
    for (bool read_first : {true, false}) {
        HANDLE s = Server();
        ASSERT_NE(s, INVALID_HANDLE_VALUE);
        HANDLE c = Client();
        ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
        Accept(s);
        Write(s, "reply");
        if (read_first) {
            EXPECT_EQ(Read(c, 16).first, "reply");
        }
        CloseHandle(c);
        SetLastError(0);
        EXPECT_EQ(FlushFileBuffers(s), read_first ? TRUE : FALSE) << "read_first=" << read_first;
        if (!read_first) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
        }
        CloseHandle(s);
    }
}

TEST_F(Pipes, SecurityDescriptorIsRecorded) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;GRGW;;;AU)(A;;FA;;;SY)(A;;FA;;;BA)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE s = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, &sa);
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    WCHAR buf[256];
    DWORD len = PalGetPipeSddl(kPipe, buf, 256);
    ASSERT_GT(len, 0u) << GetLastError();
    WString sddl(buf, len);
    for (const WCHAR *ace : {u"(A;;FA;;;SY)", u"(A;;FA;;;BA)", u";;;AU)"})
        EXPECT_NE(sddl.find(ace), WString::npos) << std::string(sddl.begin(), sddl.end());
    EXPECT_EQ(PalGetPipeSddl(kPipe, buf, 2), len + 1);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(s);
    LocalFree(sd);
    EXPECT_EQ(PalGetPipeSddl(kPipe, buf, 256), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

// The bounded read of a careful client: overlapped ReadFile, a timed wait on its event, CancelIoEx.
TEST_F(Pipes, OverlappedReadTimesOutAndCancels) {
    HANDLE s = Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    // Overlapped connect: pending until the client comes.
    EXPECT_FALSE(ConnectNamedPipe(s, &ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_TIMEOUT);
    HANDLE c = Client(kPipe, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    ASSERT_EQ(WaitForSingleObject(ev, 10000), (DWORD)WAIT_OBJECT_0);
    DWORD n = 99;
    EXPECT_TRUE(GetOverlappedResult(s, &ov, &n, FALSE)) << GetLastError();

    char buf[16];
    ov = OVERLAPPED{};
    ov.hEvent = ev;
    EXPECT_FALSE(ReadFile(s, buf, sizeof buf, nullptr, &ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ev, 50), (DWORD)WAIT_TIMEOUT);
    EXPECT_FALSE(GetOverlappedResult(s, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
    EXPECT_TRUE(CancelIoEx(s, &ov));
    EXPECT_FALSE(GetOverlappedResult(s, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(CancelIoEx(s, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);

    // Nothing was lost by the cancel: the next read gets the message.
    ov = OVERLAPPED{};
    ov.hEvent = ev;
    BOOL ok = ReadFile(s, buf, sizeof buf, nullptr, &ov);
    ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
    OVERLAPPED wov{};
    wov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ok = WriteFile(c, "late", 4, nullptr, &wov);
    ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(c, &wov, &n, TRUE)) << GetLastError();
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(WaitForSingleObject(ev, 10000), (DWORD)WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(s, &ov, &n, FALSE)) << GetLastError();
    EXPECT_EQ(std::string(buf, n), "late");

    // Closing the handle ends a pending read.
    ov = OVERLAPPED{};
    ov.hEvent = ev;
    EXPECT_FALSE(ReadFile(c, buf, sizeof buf, nullptr, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    CloseHandle(c);
    EXPECT_FALSE(GetOverlappedResult(c, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    for (HANDLE h : {s, ev, wov.hEvent}) CloseHandle(h);
}

// A client whose open succeeded has connected: cancelling the instance's overlapped wait for a client right after
// reports it connected, not aborted, however the cancel and the connect meet (a server that closes the instance on
// "aborted" would cut that client off). With no client, the cancel aborts the wait.
TEST_F(Pipes, ACancelledConnectStillHasTheClientThatOpenedBeforeIt) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    for (int i = 0; i < 200; ++i) {
        HANDLE s = Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED);
        ASSERT_NE(s, INVALID_HANDLE_VALUE);
        OVERLAPPED ov{};
        ov.hEvent = ev;
        ASSERT_FALSE(ConnectNamedPipe(s, &ov));
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        HANDLE c = Client();
        ASSERT_NE(c, INVALID_HANDLE_VALUE) << i << ": " << GetLastError();
        CancelIoEx(s, &ov);
        ASSERT_TRUE(GetOverlappedResult(s, &ov, &n, TRUE)) << i << ": " << GetLastError();
        Write(c, "ask");
        EXPECT_EQ(Read(s, 16).first, "ask");
        CloseHandle(c);
        CloseHandle(s);
    }
    HANDLE s = Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ASSERT_FALSE(ConnectNamedPipe(s, &ov));
    EXPECT_TRUE(CancelIoEx(s, &ov));
    EXPECT_FALSE(GetOverlappedResult(s, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    CloseHandle(s);
    CloseHandle(ev);
}

// Polls (bounded) until the child's pipe exists.
bool WaitForPipe(const WCHAR *name) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (WaitNamedPipeW(name, 100)) return true;
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
        std::this_thread::yield();
    }
    return false;
}

struct AccountCase {
    const char *account;  // null: PAL_ACCOUNT unset, the default SYSTEM
    const char16_t *expect;
};

class PipeServerChild : public MachineTest, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(PipeServerChild, ClientSeesServerProcessAndItsAccount) {
    std::map<std::string, std::string> env{{"TW_CHILD_ROLE", "pipe-server"}};
    if (GetParam().account) env["PAL_ACCOUNT"] = GetParam().account;
    else unsetenv("PAL_ACCOUNT");
    pid_t kid = tw::testing::SpawnChild(tw::testing::SelfAsChild("PipeChild.Serve"), env);
    ASSERT_GT(kid, 0);
    ASSERT_TRUE(WaitForPipe(kPipe));
    HANDLE c = Client();
    ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
    ULONG server_pid = 0, client_pid = 0;
    ASSERT_TRUE(GetNamedPipeServerProcessId(c, &server_pid));
    EXPECT_EQ(server_pid, (ULONG)kid);
    ASSERT_TRUE(GetNamedPipeClientProcessId(c, &client_pid));
    EXPECT_EQ(client_pid, (ULONG)getpid());

    HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid);
    ASSERT_NE(proc, nullptr) << GetLastError();
    WCHAR account[64];
    ASSERT_GT(PalGetProcessAccountW(proc, account, 64), 0u);
    EXPECT_EQ(WString(account), WString(GetParam().expect));
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(proc, TOKEN_QUERY, &token)) << GetLastError();
    if (WString(GetParam().expect) == u"SYSTEM") {
        BYTE info[128];
        DWORD len = 0;
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &len)) << GetLastError();
        LPWSTR sid = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(info)->User.Sid, &sid));
        EXPECT_EQ(WString(sid), WString(u"S-1-5-18"));
        LocalFree(sid);
    }
    if (token) CloseHandle(token);

    Write(c, "hello");
    EXPECT_EQ(Read(c, 255).first, "hello from " + std::to_string(getpid()));
    // The server process ends: its end of the pipe breaks.
    EXPECT_EQ(tw::testing::WaitChild(kid, 20000), 0);
    EXPECT_EQ(Read(c, 255).second, (DWORD)ERROR_BROKEN_PIPE);
    EXPECT_EQ(WaitForSingleObject(proc, 10000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(proc);
    CloseHandle(c);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Accounts, PipeServerChild,
                         ::testing::Values(AccountCase{nullptr, u"SYSTEM"}, AccountCase{"SYSTEM", u"SYSTEM"},
                                           AccountCase{"alice", u"alice"}));

// A server killed without closing leaves its socket file: clients get FILE_NOT_FOUND, not a hang.
TEST_F(Pipes, StaleSocketOfDeadServerIsNotFound) {
    pid_t kid = tw::testing::SpawnChild(tw::testing::SelfAsChild("PipeChild.Serve"),
                                        {{"TW_CHILD_ROLE", "pipe-server"}, {"TW_PIPE_HOLD", "1"}});
    ASSERT_GT(kid, 0);
    ASSERT_TRUE(WaitForPipe(kPipe));
    kill(kid, SIGKILL);
    EXPECT_EQ(tw::testing::WaitChild(kid, 20000), -1);
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(WaitNamedPipeW(kPipe, 10));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // A new server may take the name as its first instance.
    HANDLE s = Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(s);
}

// Child role: one client, answers "hello from <client pid>"; with TW_PIPE_HOLD it only waits to be killed.
TEST(PipeChild, Serve) {
    TW_CHILD_ROLE_ONLY("pipe-server");
    HANDLE s = Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1);
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    if (getenv("TW_PIPE_HOLD")) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_FALSE(ConnectNamedPipe(s, &ov));
        // No client comes: the parent kills this process long before.
        EXPECT_EQ(WaitForSingleObject(ov.hEvent, 60000), (DWORD)WAIT_OBJECT_0);
        FAIL() << "not killed";
    }
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ConnectNamedPipe(s, &ov)) {
        DWORD e = GetLastError();
        ASSERT_TRUE(e == ERROR_PIPE_CONNECTED || e == ERROR_IO_PENDING) << e;
        if (e == ERROR_IO_PENDING) {
            ASSERT_EQ(WaitForSingleObject(ov.hEvent, 20000), (DWORD)WAIT_OBJECT_0) << "no client came";
            DWORD n = 0;
            ASSERT_TRUE(GetOverlappedResult(s, &ov, &n, FALSE)) << GetLastError();
        }
    }
    CloseHandle(ov.hEvent);
    ULONG client = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(s, &client));
    auto [req, err] = Read(s, 64);
    ASSERT_EQ(err, 0u);
    Write(s, req + " from " + std::to_string(client));
    EXPECT_TRUE(FlushFileBuffers(s));
    ASSERT_TRUE(DisconnectNamedPipe(s));
    CloseHandle(s);
}

}  // namespace
