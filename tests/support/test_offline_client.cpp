// The offline-code client against a scripted broker peer on the real pipe: the request bytes, the answer table,
// the user's messages, a missing, busy, silent or closing broker, refused fields, and a broker that does not
// run as LocalSystem (a child process with another account). The real broker's side is in the service's tests.
#include <windows.h>
#include <namedpipeapi.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "identity_constants.h"
#include "log_fixture.h"
#include "machine_fixture.h"
#include "pipe_peer.h"
#include "offline_client.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using tw::testing::pipepeer::Behavior;
using tw::testing::pipepeer::ScriptedBroker;
using tw::testing::pipepeer::Script;

constexpr WCHAR kSid[] = W("S-1-5-21-1111-2222-3333-1001");
constexpr WCHAR kDomainSid[] = W("S-1-5-21-4444-5555-6666-1105");
const std::string kSep(1, '\x1F');

std::string U8(const WString &w) { return WideToUtf8(w); }

// Short busy wait and I/O bound, so that a limit a test runs out is reached without its product length. Where the
// broker must be reached and answer, the product's bounds stand: a busy machine may take a while.
OfflineAuthPipeOptions QuickOptions() {
    OfflineAuthPipeOptions o;
    o.busyTimeoutMs = 500;
    o.ioTimeoutMs = 500;
    return o;
}

class OfflineClientTest : public tw::testing::LoggingMachineTest {
protected:
    OfflineClientTest() : LoggingMachineTest("OFFLINE") {}
    void SetUp() override {
        unsetenv("PAL_ACCOUNT");  // this process (and an in-process broker) runs as SYSTEM
        LoggingMachineTest::SetUp();
        ASSERT_EQ(PalAddAccount(nullptr, W("jdoe"), W("Passw0rd!"), nullptr, kSid, 0), (DWORD)ERROR_SUCCESS);
    }
    // Scripts the next answer and waits until the broker's next instance is there.
    static void Arm(ScriptedBroker &broker, const Script &script) {
        broker.SetScript(script);
        EXPECT_TRUE(broker.WaitUntilListening(5000));
    }
    static std::string LastRequest(const ScriptedBroker &broker, size_t n) {
        EXPECT_TRUE(broker.WaitForConnections(n, 5000));
        auto r = broker.Requests();
        return r.size() >= n ? r[n - 1] : std::string("<none>");
    }
};

TEST(OfflineAuthReply, ParsesStrictly) {
    struct Case {
        std::string reply;
        OfflineAuthResult result;
        int32_t remaining;
    } cases[] = {
        {"0", OfflineAuthAccepted, -1},
        {"0" + kSep + "-1", OfflineAuthAccepted, -1},
        {"1" + kSep + "3", OfflineAuthWrongCode, 3},
        {"1" + kSep + "0", OfflineAuthWrongCode, 0},
        {"2" + kSep + "0", OfflineAuthLimitReached, 0},
        {"3", OfflineAuthNotSetUp, -1},
        {"4" + kSep + "-1", OfflineAuthUnavailable, -1},
        {"2abc", OfflineAuthLimitReached, -1},
        {"1" + kSep + "3" + kSep + "9", OfflineAuthWrongCode, 3},
        // A lenient integer parse reads these as 0, "accepted".
        {"", OfflineAuthUnavailable, -1},
        {"ERROR", OfflineAuthUnavailable, -1},
        {" 0", OfflineAuthUnavailable, -1},
        {"+0", OfflineAuthUnavailable, -1},
        {kSep + "0", OfflineAuthUnavailable, -1},
        {std::string("\0", 1), OfflineAuthUnavailable, -1},
        // Out of range.
        {"7", OfflineAuthUnavailable, -1},
        {"-1", OfflineAuthUnavailable, -1},
        {"10", OfflineAuthUnavailable, -1},
        {"99999999999999999999", OfflineAuthUnavailable, -1},
        // A count that is missing or does not fit stays unknown.
        {"1" + kSep, OfflineAuthWrongCode, -1},
        {"1" + kSep + "x", OfflineAuthWrongCode, -1},
        {"1" + kSep + "99999999999", OfflineAuthWrongCode, -1},
    };
    for (const Case &c : cases) {
        int32_t remaining = 77;
        EXPECT_EQ(ParseOfflineAuthReply(c.reply.data(), c.reply.size(), remaining), c.result) << c.reply;
        EXPECT_EQ(remaining, c.remaining) << c.reply;
    }
}

TEST(OfflineAuthField, RefusesControlCharacters) {
    for (const char *bad : {"a\x1F" "b", "a\nb", "a\rb", "\x7F", "a\tb", "\xC2\x85", "\xC2\x9F"})
        EXPECT_FALSE(IsOfflineAuthFieldClean(bad)) << bad;
    std::string nul("a\0b", 3);
    EXPECT_FALSE(IsOfflineAuthFieldClean(nul));
    for (const char *good : {"", "123456", "CORP\\j.doe", "J\xC3\xBCrgen", "\xC2\xA0", "S-1-5-21-1-2-3-1001"})
        EXPECT_TRUE(IsOfflineAuthFieldClean(good)) << good;
}

TEST_F(OfflineClientTest, SendsTheExactRequestAndReadsTheAnswer) {
    ScriptedBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.error();
    struct Case {
        std::string reply;
        OfflineAuthResult result;
        int32_t remaining;
    } cases[] = {
        {"0", OfflineAuthAccepted, -1},
        {"1" + kSep + "3", OfflineAuthWrongCode, 3},
        {"2" + kSep + "0", OfflineAuthLimitReached, 0},
        {"3" + kSep + "-1", OfflineAuthNotSetUp, -1},
        {"2abc", OfflineAuthLimitReached, -1},
        {"7", OfflineAuthUnavailable, -1},
        {"-1", OfflineAuthUnavailable, -1},
        {"ERROR", OfflineAuthUnavailable, -1},
        {std::string(300, '1'), OfflineAuthUnavailable, -1},  // longer than the 255 bytes read
    };
    size_t n = 0;
    for (const Case &c : cases) {
        Script s;
        s.reply = c.reply;
        Arm(broker, s);
        int32_t remaining = 55;
        EXPECT_EQ(QueryOfflineAuthBroker(OfflineAuthPipeOptions{}, "S-1-5-21-9-8-7-500", "CORP\\J\xC3\xBCrgen",
                                         "123 456", remaining),
                  c.result)
            << c.reply;
        EXPECT_EQ(remaining, c.remaining) << c.reply;
        EXPECT_EQ(LastRequest(broker, ++n),
                  "VALIDATE" + kSep + "S-1-5-21-9-8-7-500" + kSep + "CORP\\J\xC3\xBCrgen" + kSep + "123 456\n");
    }
}

TEST_F(OfflineClientTest, ValidateSendsTheQualifiedAccountAndGivesTheUsersMessage) {
    ScriptedBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.error();
    struct Case {
        std::string reply;
        bool ok;
        const char *message;  // null: the message is left alone
    } cases[] = {
        {"0" + kSep + "-1", true, nullptr},
        {"1" + kSep + "3", false, "Invalid Device PIN. Please try again. You have 3 attempts left."},
        {"1" + kSep + "1", false, "Invalid Device PIN. Please try again. You have 1 attempts left."},
        {"1" + kSep + "0", false, "Invalid Device PIN. Please try again."},
        {"1" + kSep + "-1", false, "Invalid Device PIN. Please try again."},
        {"2" + kSep + "0", false,
         "Offline Authentication limit exceeded. Please log in using QR / Push Notifications to proceed."},
        {"3" + kSep + "-1", false, "Offline sign-in is not set up for this user."},
        {"4" + kSep + "-1", false, "Offline authentication is unavailable. Please try again or sign in online."},
        {"x", false, "Offline authentication is unavailable. Please try again or sign in online."},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        Script s;
        s.reply = c.reply;
        Arm(broker, s);
        LPCWSTR message = W("untouched");
        EXPECT_EQ(ValidateOfflineCode(W("jdoe"), W("482913"), &message), c.ok) << c.reply;
        EXPECT_EQ(U8(message), c.message ? c.message : "untouched") << c.reply;
        // Not joined: the bare name goes with an empty domain, so the account starts with a backslash.
        EXPECT_EQ(LastRequest(broker, ++n), "VALIDATE" + kSep + U8(kSid) + kSep + "\\jdoe" + kSep + "482913\n");
    }
    // The count text belongs to the thread and is replaced by its next call.
    Script s;
    s.reply = "1" + kSep + "4";
    Arm(broker, s);
    LPCWSTR first = nullptr;
    EXPECT_FALSE(ValidateOfflineCode(W("jdoe"), W("111111"), &first));
    EXPECT_EQ(U8(first), "Invalid Device PIN. Please try again. You have 4 attempts left.");

    std::string log = Log();
    EXPECT_NE(log.find("Validating offline code via broker"), std::string::npos);
    EXPECT_EQ(log.find("482913"), std::string::npos);  // never logged
    EXPECT_EQ(log.find("111111"), std::string::npos);
}

TEST_F(OfflineClientTest, DomainAccountsAreSentAsDomainBackslashUser) {
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example.com"), nullptr, nullptr), (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(PalAddAccount(W("CORP"), W("jdoe"), W("Passw0rd!"), nullptr, kDomainSid, 0), (DWORD)ERROR_SUCCESS);
    ScriptedBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.error();
    struct Case {
        LPCWSTR account;
        std::string sent;
    } cases[] = {
        {W("jdoe@corp.example.com"), "corp.example.com\\jdoe"},
        {W("CORP\\jdoe"), "CORP\\jdoe"},
        {W("jdoe"), "corp.example.com\\jdoe"},  // a bare name takes the computer's DNS domain
    };
    size_t n = 0;
    for (const Case &c : cases) {
        Arm(broker, Script{});
        LPCWSTR message = nullptr;
        EXPECT_TRUE(ValidateOfflineCode(c.account, W("R3C0V3RY"), &message)) << c.sent;
        EXPECT_EQ(LastRequest(broker, ++n), "VALIDATE" + kSep + U8(kDomainSid) + kSep + c.sent + kSep + "R3C0V3RY\n");
    }
}

TEST_F(OfflineClientTest, EmptyCodeAndControlCharactersNeverReachThePipe) {
    ScriptedBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.error();
    LPCWSTR message = W("untouched");
    EXPECT_FALSE(ValidateOfflineCode(W("jdoe"), W(""), &message));
    EXPECT_FALSE(ValidateOfflineCode(W("jdoe"), nullptr, &message));
    EXPECT_EQ(U8(message), "untouched");
    EXPECT_NE(Log().find("Offline code is empty"), std::string::npos);

    // A separator or line feed inside a field would shift the broker's fields.
    EXPECT_FALSE(ValidateOfflineCode(W("jdoe"), W("1234\x1F" "5"), &message));
    EXPECT_EQ(U8(message), "Offline authentication is unavailable. Please try again or sign in online.");
    int32_t remaining = 0;
    EXPECT_EQ(QueryOfflineAuthBroker(QuickOptions(), "S-1-5-18", "A\\b\nVALIDATE", "1", remaining),
              OfflineAuthUnavailable);
    EXPECT_EQ(remaining, -1);
    EXPECT_EQ(QueryOfflineAuthBroker(QuickOptions(), "S-1-5-18\x1F", "A\\b", "1", remaining), OfflineAuthUnavailable);
    EXPECT_NE(Log().find("request field contains a control character"), std::string::npos);
    EXPECT_TRUE(broker.Requests().empty());
}

TEST_F(OfflineClientTest, MissingBrokerIsUnavailableAndLogged) {
    LPCWSTR message = nullptr;
    EXPECT_FALSE(ValidateOfflineCode(W("jdoe"), W("123456"), &message));
    EXPECT_EQ(U8(message), "Offline authentication is unavailable. Please try again or sign in online.");
    EXPECT_NE(Log().find("OfflineAuth client: broker pipe unavailable (err 2). Offline validation refused."),
              std::string::npos);
}

TEST_F(OfflineClientTest, BusyBrokerIsWaitedForUntilTheBoundThenUnavailableWithoutALogLine) {
    Script s;
    s.readTimeoutMs = 20000;  // the broker waits for the first client's request all along
    ScriptedBroker broker(s);
    ASSERT_TRUE(broker.Start()) << broker.error();
    HANDLE holder = CreateFileW(kOfflineAuthPipeNameW, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
    // The one instance is taken: every open is busy.
    EXPECT_EQ(CreateFileW(kOfflineAuthPipeNameW, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);

    int32_t remaining = 9;
    EXPECT_EQ(OfflineAuthPipeOptions{}.busyTimeoutMs, 10000u);  // the product's bound; shortened here
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryOfflineAuthBroker(QuickOptions(), U8(kSid), "\\jdoe", "123456", remaining), OfflineAuthUnavailable);
    // Not before the bound, however quickly the opens fail.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(QuickOptions().busyTimeoutMs));
    EXPECT_EQ(remaining, -1);
    EXPECT_EQ(Log().find("OfflineAuth client"), std::string::npos);
    CloseHandle(holder);
    EXPECT_TRUE(broker.WaitForConnections(1, 5000));
    EXPECT_EQ(broker.Requests().size(), 1u);
}

TEST_F(OfflineClientTest, SilentOrClosingBrokerIsUnavailable) {
    ScriptedBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.error();
    Script silent;
    silent.behavior = Behavior::NeverReply;
    Arm(broker, silent);
    int32_t remaining = 0;
    EXPECT_EQ(OfflineAuthPipeOptions{}.ioTimeoutMs, 10000u);  // the product's bound; shortened here
    // The read is bounded: the call comes back although the broker keeps the connection.
    EXPECT_EQ(QueryOfflineAuthBroker(QuickOptions(), U8(kSid), "\\jdoe", "123456", remaining), OfflineAuthUnavailable);
    EXPECT_NE(Log().find("OfflineAuth client: broker did not answer in time. Offline validation refused."),
              std::string::npos);

    Script closing;
    closing.behavior = Behavior::CloseWithoutReply;
    broker.Stop();
    ScriptedBroker second(closing);
    ASSERT_TRUE(second.Start()) << second.error();
    EXPECT_EQ(QueryOfflineAuthBroker(QuickOptions(), U8(kSid), "\\jdoe", "123456", remaining), OfflineAuthUnavailable);
    EXPECT_EQ(LastRequest(second, 1), "VALIDATE" + kSep + U8(kSid) + kSep + "\\jdoe" + kSep + "123456\n");

    // A slow answer within the bound still counts.
    second.Stop();
    Script slow;
    slow.reply = "1" + kSep + "2";
    slow.replyDelayMs = 100;
    ScriptedBroker third(slow);
    ASSERT_TRUE(third.Start()) << third.error();
    EXPECT_EQ(QueryOfflineAuthBroker(OfflineAuthPipeOptions{}, U8(kSid), "\\jdoe", "123456", remaining),
              OfflineAuthWrongCode);
    EXPECT_EQ(remaining, 2);
}

TEST_F(OfflineClientTest, BrokerInThisProcessIsCheckedByItsAccountToo) {
    ASSERT_EQ(PalAddAccount(nullptr, W("someone"), W("Passw0rd!"), nullptr, nullptr, 0), (DWORD)ERROR_SUCCESS);
    ScriptedBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.error();
    size_t n = 0;
    for (const char *account : {"someone", "no-such-account"}) {
        Arm(broker, Script{});
        setenv("PAL_ACCOUNT", account, 1);
        int32_t remaining = 0;
        OfflineAuthResult result =
            QueryOfflineAuthBroker(OfflineAuthPipeOptions{}, U8(kSid), "\\jdoe", "123456", remaining);
        unsetenv("PAL_ACCOUNT");
        EXPECT_EQ(result, OfflineAuthUnavailable) << account;
        EXPECT_EQ(LastRequest(broker, ++n), "") << account;  // connected, but nothing was written
    }
    EXPECT_NE(Log().find("OfflineAuth client: broker pipe server is not LocalSystem. Offline validation refused."),
              std::string::npos);
}

// The scripted peer as a child process with a given account; returns what it recorded.
struct ChildBroker {
    pid_t pid = -1;
    std::string record;
};

ChildBroker StartChildBroker(const std::string &dir, const std::string &account, const std::string &reply) {
    ChildBroker b;
    std::string ready = dir + "/broker-ready-" + account;
    b.record = dir + "/broker-record-" + account;
    std::map<std::string, std::string> env;
    if (!account.empty()) env["PAL_ACCOUNT"] = account;
    b.pid = tw::testing::SpawnChild({tw::testing::BinPath("offline-pipe-peer"), "--reply", reply, "--connections", "1",
                                     "--lifetime", "20000", "--ready", ready, "--record", b.record},
                                    env);
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) usleep(10000);
    EXPECT_TRUE(std::filesystem::exists(ready)) << "broker child did not start";
    return b;
}

std::string ReadRecord(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(OfflineClientTest, BrokerThatIsNotLocalSystemGetsNothing) {
    ASSERT_EQ(PalAddAccount(nullptr, W("someone"), W("Passw0rd!"), nullptr, nullptr, 0), (DWORD)ERROR_SUCCESS);
    ChildBroker b = StartChildBroker(root(), "someone", "0\\x1f-1");
    ASSERT_GT(b.pid, 0);
    int32_t remaining = 0;
    EXPECT_EQ(QueryOfflineAuthBroker(OfflineAuthPipeOptions{}, U8(kSid), "\\jdoe", "123456", remaining),
              OfflineAuthUnavailable);
    EXPECT_EQ(tw::testing::WaitChild(b.pid, 20000), 0);
    // One connection, and not a byte of the request was written to it.
    EXPECT_EQ(ReadRecord(b.record), "\n");
    EXPECT_NE(Log().find("OfflineAuth client: broker pipe server is not LocalSystem. Offline validation refused."),
              std::string::npos);
}

TEST_F(OfflineClientTest, BrokerProcessRunningAsSystemIsTrusted) {
    ChildBroker b = StartChildBroker(root(), "", "1\\x1f5");
    ASSERT_GT(b.pid, 0);
    // Whether pal can read another process's token yet.
    HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(b.pid));
    HANDLE token = nullptr;
    bool tokens = proc && OpenProcessToken(proc, TOKEN_QUERY, &token);
    if (token) CloseHandle(token);
    if (proc) CloseHandle(proc);
    int32_t remaining = 0;
    OfflineAuthResult result =
        QueryOfflineAuthBroker(OfflineAuthPipeOptions{}, U8(kSid), "\\jdoe", "123456", remaining);
    EXPECT_EQ(tw::testing::WaitChild(b.pid, 20000), 0);
    if (!tokens) GTEST_SKIP() << "pal's OpenProcessToken does not open another process's token yet";
    EXPECT_EQ(result, OfflineAuthWrongCode);
    EXPECT_EQ(remaining, 5);
}

}  // namespace
