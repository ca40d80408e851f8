// The offline-code broker on the real pipe: the code check as one table, the request protocol, the support
// library's client against it, clients at the same time, clients that send nothing or too much, how the pipe is
// made, and state that cannot be written.
#include <windows.h>
#include <namedpipeapi.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "child_process.h"
#include "identity_constants.h"
#include "identity_service.h"
#include "offline_broker.h"
#include "offline_broker_fixture.h"
#include "offline_client.h"
#include "offline_vault.h"
#include "phone/phone.h"
#include "service_fixture.h"
#include "service_reports.h"
#include "services_cli.h"
#include "settings_store.h"
#include "test_util.h"
#include "trace_log.h"

namespace {

using namespace svctest;
using tw::testing::Narrow;
using tw::testing::Wide;

const std::string kSep(1, '\x1F');
constexpr char kSecret[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

std::string Reply(int result, int remaining) { return std::to_string(result) + kSep + std::to_string(remaining); }

// What a user's offline sign-in rests on; null leaves a value out.
struct Offline {
    const char *limit = "3";
    const char *codes = nullptr;
    const char *secret = kSecret;
    const char *digits = nullptr, *period = nullptr, *window = nullptr;
    const char *defaultLimit = nullptr, *defaultWindow = nullptr;
};

class BrokerTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        unsetenv("PAL_ACCOUNT");  // this process (the broker's and the client's) runs as SYSTEM
        UserSpec u;
        u.name = "alice";
        sid_ = AddUser(u);
    }
    void TearDown() override {
        StopBroker();
        ServiceTest::TearDown();
    }

    void Prepare(const Offline &o) {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Kelvaro\\Sentrel\\Protected\\" + sid_).c_str());
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaro\\Sentrel\\Default");
        for (const char *name : {"OfflineDigits", "OfflinePeriod", "OfflineTimeWindow"})
            RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Kelvaro\\Sentrel\\Users\\" + sid_).c_str(), name);
        if (o.limit) {
            ASSERT_TRUE(WriteVaultRawValue(sid_, kVaultOfflineLimit, o.limit));
        }
        if (o.codes) {
            ASSERT_TRUE(SetVaultValue(sid_, kVaultRecoveryCodes, o.codes));
        }
        if (o.secret) {
            ASSERT_TRUE(SetVaultValue(sid_, kVaultOfflineSecret, o.secret));
        }
        if (o.digits) SetUserValue(sid_, "OfflineDigits", o.digits);
        if (o.period) SetUserValue(sid_, "OfflinePeriod", o.period);
        if (o.window) SetUserValue(sid_, "OfflineTimeWindow", o.window);
        if (o.defaultLimit) SetSettingValue(kVaultOfflineLimit, o.defaultLimit, kSubkeyDefault);
        if (o.defaultWindow) SetSettingValue("OfflineTimeWindow", o.defaultWindow, kSubkeyDefault);
    }
    std::string Stored(const char *name) const {
        std::string text;
        return ReadVaultRawValue(sid_, name, text) ? text : "(missing)";
    }
    std::string Codes() const {
        std::string text;
        return GetVaultValue(sid_, kVaultRecoveryCodes, text) ? text : "(missing)";
    }
    static std::string Totp(int secondsFromNow = 0, int digits = 6, int period = 30) {
        return phone::TotpCode(kSecret, phone::MachineNowSeconds() + secondsFromNow, digits, period);
    }
    // Holds the clock a second into a minute, so that a code made for a step is checked in that same step.
    static void HoldClockInAStep() {
        PalHoldClock(TRUE);
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        const ULONGLONG ms = ((ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000;
        PalSetClockOffsetMs(PalGetClockOffsetMs() + 61000 - static_cast<LONGLONG>(ms % 60000));
    }

    void StartBroker(DWORD ioTimeoutMs = 2000, DWORD maxClients = 4) {
        ASSERT_TRUE(broker_.Start(ioTimeoutMs, maxClients));
    }
    void StopBroker() { broker_.Stop(); }

    // A connection to the broker (waiting for a free instance), in message mode; INVALID_HANDLE_VALUE when none came.
    static HANDLE OpenPipe() {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        for (int i = 0; i < 100 && pipe == INVALID_HANDLE_VALUE; ++i) {
            pipe = CreateFileW(kOfflineAuthPipeNameW, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
            if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeW(kOfflineAuthPipeNameW, 100);
        }
        if (pipe == INVALID_HANDLE_VALUE) return pipe;
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
        return pipe;
    }
    // One read or write on the pipe with a bound; the Win32 error it ended with (ERROR_TIMEOUT at the bound).
    static DWORD Io(HANDLE pipe, bool write, void *buffer, DWORD size, DWORD timeoutMs, DWORD *done) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED ov{};
        ov.hEvent = event;
        *done = 0;
        DWORD error = ERROR_SUCCESS;
        BOOL ok = write ? WriteFile(pipe, buffer, size, nullptr, &ov) : ReadFile(pipe, buffer, size, nullptr, &ov);
        if (!ok && GetLastError() != ERROR_IO_PENDING) {
            error = GetLastError();
        } else if (WaitForSingleObject(event, timeoutMs) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &ov);
            GetOverlappedResult(pipe, &ov, done, TRUE);
            error = ERROR_TIMEOUT;
        } else if (!GetOverlappedResult(pipe, &ov, done, TRUE)) {
            error = GetLastError();
        }
        CloseHandle(event);
        return error;
    }
    // Sends the bytes as one message (none when `send` is false) and reads the reply with a bound; nullopt when no
    // reply came.
    static std::optional<std::string> Converse(HANDLE pipe, std::string request, DWORD timeoutMs = 5000,
                                               bool send = true) {
        DWORD done = 0;
        if (send && Io(pipe, true, request.data(), static_cast<DWORD>(request.size()), timeoutMs, &done)) return std::nullopt;
        char buffer[256];
        if (Io(pipe, false, buffer, sizeof buffer, timeoutMs, &done)) return std::nullopt;
        return std::string(buffer, done);
    }
    // One connection: one request, its reply.
    static std::optional<std::string> Exchange(const std::string &request, DWORD timeoutMs = 5000, bool send = true) {
        HANDLE pipe = OpenPipe();
        if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
        std::optional<std::string> reply = Converse(pipe, request, timeoutMs, send);
        CloseHandle(pipe);
        return reply;
    }
    // Waits (bounded) for the broker to end the connection: true when a read fails because the pipe is gone.
    static bool WaitDropped(HANDLE pipe, DWORD timeoutMs) {
        char buffer[16];
        DWORD done = 0;
        const DWORD error = Io(pipe, false, buffer, sizeof buffer, timeoutMs, &done);
        return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
    }
    std::string Request(const std::string &code, const std::string &sid = "") const {
        return "VALIDATE" + kSep + (sid.empty() ? sid_ : sid) + kSep + "TARNWICK-PC\\alice" + kSep + code;
    }

    // The recovery codes AAAA1111, BBBB2222 and CCCC3333 checked by three clients at the same time, with the
    // client's own bounds unless others are given; how many were accepted (each one that was not is reported).
    int GenuineChecksAccepted(const OfflineAuthPipeOptions &bounds = {}) const {
        std::vector<std::thread> genuine;
        std::atomic<int> accepted{0};
        for (const char *code : {"AAAA1111", "BBBB2222", "CCCC3333"})
            genuine.emplace_back([&, code] {
                int32_t remaining = 0;
                const OfflineAuthResult r = QueryOfflineAuthBroker(bounds, sid_, "TARNWICK-PC\\alice", code, remaining);
                if (r == OfflineAuthAccepted) ++accepted;
                else ADD_FAILURE() << code << " got result " << r;
            });
        for (auto &t : genuine) t.join();
        return accepted.load();
    }

    // Registry writes of the value fail from now on (as a full or broken disk would make them).
    void FailWritesOf(const char *valueName) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((root() + "/registry.db").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        for (const char *when : {"INSERT", "UPDATE"}) {
            const std::string sql = std::string("CREATE TRIGGER fail_") + valueName + "_" + when + " BEFORE " + when +
                                    " ON key_values WHEN NEW.name_folded = lower('" + valueName +
                                    "') BEGIN SELECT RAISE(ABORT, 'disk full'); END;";
            char *error = nullptr;
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
            sqlite3_free(error);
        }
        sqlite3_close(db);
    }

    std::string sid_;
    tw::testing::OfflineBrokerThread broker_;
};

TEST(BrokerSplit, KeepsEmptyPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a" + kSep + "b", {"a", "b"}},
        {kSep, {"", ""}},
        {"a" + kSep + kSep + "b" + kSep, {"a", "", "b", ""}},
    };
    for (const Case &c : cases) EXPECT_EQ(SplitOnUnitSeparator(c.text), c.pieces) << c.text.size();
}

TEST_F(BrokerTest, DefaultLimit) {
    struct Case {
        const char *setting;
        int limit;
    } cases[] = {{nullptr, 10}, {"", 10}, {"0", 10}, {"-4", 10}, {"abc", 10}, {"7", 7}, {"25x", 25}};
    for (const Case &c : cases) {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaro\\Sentrel\\Default");
        if (c.setting) SetSettingValue(kVaultOfflineLimit, c.setting, kSubkeyDefault);
        EXPECT_EQ(DefaultOfflineLimitCount(), c.limit) << (c.setting ? c.setting : "(unset)");
    }
}

TEST_F(BrokerTest, CodeCheck) {
    struct Case {
        const char *what;
        Offline offline;
        std::function<std::string()> code;  // what the user typed
        int result, remaining;
        const char *limitAfter;
        std::string sid = "";
    } cases[] = {
        {"right TOTP code", {}, [] { return Totp(); }, 0, -1, "10"},
        {"refill to the default's value", {.defaultLimit = "5"}, [] { return Totp(); }, 0, -1, "5"},
        {"wrong code", {}, [] { return std::string("000000"); }, 1, 2, "2"},
        {"code with blank and dash", {}, [] { std::string c = Totp(); return c.substr(0, 3) + " " + c.substr(3, 1) + "-" + c.substr(4); }, 0, -1, "10"},
        {"trailing text", {}, [] { return Totp() + "x"; }, 1, 2, "2"},
        {"too few digits", {}, [] { return Totp().substr(1); }, 1, 2, "2"},
        {"empty code", {}, [] { return std::string(); }, 1, -1, "3"},
        {"empty SID", {}, [] { return Totp(); }, 1, -1, "3", "-"},
        {"not a SID", {}, [] { return Totp(); }, 1, -1, "3", "..\\Machine"},
        {"no attempts left", {.limit = "0"}, [] { return Totp(); }, 2, 0, "0"},
        {"negative limit", {.limit = "-2"}, [] { return Totp(); }, 2, 0, "-2"},
        {"unreadable limit reads as the default", {.limit = "abc"}, [] { return std::string("000000"); }, 1, 9, "9"},
        {"empty limit reads as the default", {.limit = ""}, [] { return std::string("000000"); }, 1, 9, "9"},
        {"no limit stored", {.limit = nullptr}, [] { return std::string("000000"); }, 1, 9, "9"},
        {"not set up", {.secret = nullptr}, [] { return std::string("123456"); }, 3, -1, "3"},
        {"secret not Base32", {.secret = "not a secret!"}, [] { return std::string("123456"); }, 3, -1, "3"},
        {"codes but no secret, unknown code", {.codes = "AAAA1111,BBBB2222,", .secret = nullptr},
         [] { return std::string("CCCC3333"); }, 1, 2, "2"},
        {"recovery code", {.codes = "AAAA1111,BBBB2222,"}, [] { return std::string("BBBB2222"); }, 0, -1, "10"},
        {"recovery code typed in lower case", {.codes = "AAAA1111,BBBB2222,"}, [] { return std::string("aaaa1111"); }, 0, -1, "10"},
        {"recovery codes stored in lower case", {.codes = "aaaa1111,bbbb2222,"}, [] { return std::string("BBBB2222"); }, 0, -1, "10"},
        {"eight digits", {.digits = "8"}, [] { return Totp(0, 8); }, 0, -1, "10"},
        {"digits 9 are 6", {.digits = "9"}, [] { return Totp(0, 6); }, 0, -1, "10"},
        {"period 0 is 30", {.period = "0"}, [] { return Totp(0, 6, 30); }, 0, -1, "10"},
        {"period 60", {.period = "60"}, [] { return Totp(0, 6, 60); }, 0, -1, "10"},
        {"window 0 takes only now", {.window = "0"}, [] { return Totp(-30); }, 1, 2, "2"},
        {"window 1 takes the step before", {.window = "1"}, [] { return Totp(-30); }, 0, -1, "10"},
        {"negative window falls back to the default", {.window = "-1", .defaultWindow = "0"}, [] { return Totp(-30); }, 1, 2, "2"},
        {"negative window, default unset, is 1", {.window = "-1"}, [] { return Totp(-30); }, 0, -1, "10"},
        {"a default window without a number is 0", {.defaultWindow = "abc"}, [] { return Totp(-30); }, 1, 2, "2"},
        {"negative window, default without a number, is 0", {.window = "-1", .defaultWindow = "x1"},
         [] { return Totp(-30); }, 1, 2, "2"},
        {"a huge window is capped", {.window = "2147483647"}, [] { return std::string("000000"); }, 1, 2, "2"},
    };
    HoldClockInAStep();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.offline);
        int remaining = 99;
        const std::string sid = c.sid.empty() ? sid_ : (c.sid == "-" ? std::string() : c.sid);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(OfflineAuth(sid, "TARNWICK-PC\\alice", c.code(), remaining), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(Stored(kVaultOfflineLimit), c.limitAfter);
    }
    EXPECT_FALSE(Logged("BBBB2222"));
    EXPECT_FALSE(Logged(kSecret));
}

TEST_F(BrokerTest, RecoveryCodesWorkOnceAndTheRestStays) {
    Prepare({.codes = "AAAA1111 , BBBB2222,AAAA1111,CCCC3333,"});
    int remaining = 0;
    EXPECT_EQ(OfflineAuth(sid_, "", "aaaa1111", remaining), 0);
    EXPECT_EQ(Codes(), "BBBB2222,CCCC3333,");  // every copy of the used code goes, blanks or not
    EXPECT_EQ(OfflineAuth(sid_, "", "AAAA1111", remaining), 1);
    EXPECT_EQ(remaining, 9);
    EXPECT_EQ(OfflineAuth(sid_, "", "CCCC3333", remaining), 0);
    EXPECT_EQ(OfflineAuth(sid_, "", "BBBB2222", remaining), 0);
    EXPECT_EQ(Codes(), "");  // the list is kept, empty
    EXPECT_EQ(OfflineAuth(sid_, "", Totp(), remaining), 0);  // the secret still works
    // A code that ends another one does not cut it.
    Prepare({.codes = "XAAAA1111,AAAA1111,"});
    EXPECT_EQ(OfflineAuth(sid_, "", "AAAA1111", remaining), 0);
    EXPECT_EQ(Codes(), "XAAAA1111,");
}

TEST_F(BrokerTest, TotpCodesAreTakenOnce) {
    HoldClockInAStep();
    Prepare({.limit = "5", .window = "1"});
    const std::string now = Totp();
    int remaining = 0;
    EXPECT_EQ(OfflineAuth(sid_, "", now, remaining), 0);
    const std::string step = Stored(kVaultTotpUsedStep);
    EXPECT_NE(step, "(missing)");
    EXPECT_EQ(OfflineAuth(sid_, "", now, remaining), 1);
    EXPECT_EQ(remaining, 9);
    EXPECT_TRUE(Logged("OfflineAuth: TOTP code reused (step " + step + " <= last " + step + "). Rejected."));
    // An earlier step than the last one taken, though inside the window.
    EXPECT_EQ(OfflineAuth(sid_, "", Totp(-30), remaining), 1);
    EXPECT_EQ(remaining, 8);
    EXPECT_EQ(Stored(kVaultTotpUsedStep), step);
}

TEST_F(BrokerTest, StateThatCannotBeWrittenAcceptsNothing) {
    struct Case {
        const char *what;
        const char *failing;  // the value whose writes fail
        Offline offline;
        std::function<std::string()> code;
        int result;
    } cases[] = {
        {"the attempt counter", "OfflineLimit", {}, [] { return std::string("000000"); }, 4},
        {"the TOTP replay guard", "TotpUsedStep", {}, [] { return Totp(); }, 4},
        {"the used recovery code", "RecoveryCodes", {.codes = "AAAA1111,"}, [] { return std::string("AAAA1111"); }, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.offline);
        FailWritesOf(c.failing);
        int remaining = 99;
        EXPECT_EQ(OfflineAuth(sid_, "", c.code(), remaining), c.result);
        EXPECT_EQ(remaining, -1);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((root() + "/registry.db").c_str(), &db), SQLITE_OK);
        for (const char *when : {"INSERT", "UPDATE"})
            sqlite3_exec(db, (std::string("DROP TRIGGER fail_") + c.failing + "_" + when).c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // After the failure the recovery code is still there and works.
    int remaining = 0;
    EXPECT_EQ(Codes(), "AAAA1111,");
    EXPECT_EQ(OfflineAuth(sid_, "", "AAAA1111", remaining), 0);
}

TEST_F(BrokerTest, RequestProtocolOnThePipe) {
    StartBroker();
    Prepare({.limit = "10", .codes = "AAAA1111,BBBB2222,CCCC3333,DDDD4444,"});
    struct Case {
        const char *what;
        std::string request;
        std::optional<std::string> reply;
    } cases[] = {
        {"ended by CR LF", Request("AAAA1111") + "\r\n", Reply(0, -1)},
        {"ended by LF", Request("BBBB2222") + "\n", Reply(0, -1)},
        {"no line end", Request("CCCC3333"), Reply(0, -1)},
        {"CR LF runs", Request("DDDD4444") + "\r\n\r\n\n", Reply(0, -1)},
        {"wrong code", Request("ZZZZ9999"), Reply(1, 9)},
        {"lower-case verb", "validate" + kSep + sid_ + kSep + "x" + kSep + "AAAA1111", Reply(4, -1)},
        {"three fields", "VALIDATE" + kSep + sid_ + kSep + "AAAA1111", Reply(4, -1)},
        {"five fields", Request("AAAA1111") + kSep + "more", Reply(4, -1)},
        {"separator inside the code", Request("AAAA" + kSep + "1111"), Reply(4, -1)},
        {"empty SID", Request("AAAA1111", "") .replace(9, sid_.size(), ""), Reply(1, -1)},
        {"empty code", Request(""), Reply(1, -1)},
        {"1023 bytes", Request(std::string(1023 - Request("").size(), 'A')), Reply(1, 8)},
        {"1024 bytes", Request(std::string(1024 - Request("").size(), 'A')), std::nullopt},
        {"a whole kibibyte of text", std::string(4096, 'x'), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Exchange(c.request), c.reply);
    }
    // Codes are never logged; the SID is.
    EXPECT_TRUE(Logged("OfflineAuth broker: validated for SID " + sid_ + " -> result 0 (remaining -1)."));
    EXPECT_FALSE(Logged("AAAA1111"));
    EXPECT_FALSE(Logged("ZZZZ9999"));
}

TEST_F(BrokerTest, SupportLibraryClientGetsEveryAnswer) {
    StartBroker();
    struct Case {
        const char *what;
        Offline offline;
        std::function<std::string()> code;
        bool accepted;
        const char *message;
    } cases[] = {
        {"right code", {}, [] { return Totp(); }, true, nullptr},
        {"wrong code", {}, [] { return std::string("000000"); }, false,
         "Invalid Device PIN. Please try again. You have 2 attempts left."},
        {"last attempt", {.limit = "1"}, [] { return std::string("000000"); }, false, "Invalid Device PIN. Please try again."},
        {"limit reached", {.limit = "0"}, [] { return Totp(); }, false,
         "Offline Authentication limit exceeded. Please log in using QR / Push Notifications to proceed."},
        {"not set up", {.secret = nullptr}, [] { return std::string("123456"); }, false,
         "Offline sign-in is not set up for this user."},
        {"recovery code", {.codes = "R3C0V3RY,"}, [] { return std::string("r3c0v3ry"); }, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.offline);
        LPCWSTR message = u"untouched";
        const WString code = Wide(c.code());
        EXPECT_EQ(ValidateOfflineCode(u"alice", code.c_str(), &message), c.accepted);
        EXPECT_EQ(Narrow(message), c.message ? c.message : "untouched");
    }
    // The broker gone: unavailable.
    StopBroker();
    LPCWSTR message = nullptr;
    EXPECT_FALSE(ValidateOfflineCode(u"alice", u"123456", &message));
    EXPECT_EQ(Narrow(message), "Offline authentication is unavailable. Please try again or sign in online.");
}

TEST_F(BrokerTest, ClientsAtTheSameTimeAreAllAnswered) {
    StartBroker();
    Prepare({.limit = "100", .codes = "C0,C1,C2,C3,C4,C5,C6,C7,", .secret = nullptr});
    std::vector<std::thread> clients;
    std::atomic<int> accepted{0}, answered{0};
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&, i] {
            int32_t remaining = 0;
            OfflineAuthResult r = QueryOfflineAuthBroker(sid_, "TARNWICK-PC\\alice", "C" + std::to_string(i), remaining);
            if (r != OfflineAuthUnavailable) ++answered;
            if (r == OfflineAuthAccepted) ++accepted;
        });
    for (auto &t : clients) t.join();
    EXPECT_EQ(answered.load(), 8);
    EXPECT_EQ(accepted.load(), 8);
    EXPECT_EQ(Codes(), "");
    // The same code from two clients at once is taken by one of them only.
    Prepare({.limit = "10", .codes = "ONLYONCE,", .secret = nullptr});
    std::atomic<int> taken{0};
    std::vector<std::thread> twins;
    for (int i = 0; i < 2; ++i)
        twins.emplace_back([&] {
            int32_t remaining = 0;
            if (QueryOfflineAuthBroker(sid_, "TARNWICK-PC\\alice", "ONLYONCE", remaining) == OfflineAuthAccepted) ++taken;
        });
    for (auto &t : twins) t.join();
    EXPECT_EQ(taken.load(), 1);
}

// Clients that ask again as soon as they have their answer keep meeting instances that the broker is just
// disconnecting and closing; none of them may be handed such an instance or give up.
TEST_F(BrokerTest, ClientsAskingInATightLoopAreAllAnswered) {
    StartBroker();
    constexpr int kClients = 4, kRequests = 100;
    Prepare({.limit = "100000"});
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    std::atomic<int> other[5] = {};
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < kRequests; ++i) {
                int32_t remaining = 0;
                const OfflineAuthResult r = QueryOfflineAuthBroker(sid_, "TARNWICK-PC\\alice", "000000", remaining);
                if (r == OfflineAuthWrongCode) ++answered;
                else ++other[r];
            }
        });
    for (auto &t : clients) t.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_EQ(other[OfflineAuthUnavailable].load(), 0);
    EXPECT_EQ(Stored(kVaultOfflineLimit), std::to_string(100000 - kClients * kRequests));
}

TEST_F(BrokerTest, ClientsThatSendNothingOrTooMuchAreDroppedWhileOthersAreServed) {
    // The broker's clock is held while the real client is asked: no connection's time for its request runs out
    // meanwhile, however long the machine takes.
    PalHoldClock(TRUE);
    StartBroker(kOfflineAuthIoTimeoutMs);
    Prepare({.limit = "10", .codes = "AAAA1111,BBBB2222,", .secret = nullptr});
    std::vector<HANDLE> held;
    // Two that connect and send nothing, one that sends a mebibyte.
    for (int i = 0; i < 3; ++i) {
        HANDLE pipe = CreateFileW(kOfflineAuthPipeNameW, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe == INVALID_HANDLE_VALUE && WaitNamedPipeW(kOfflineAuthPipeNameW, 2000))
            pipe = CreateFileW(kOfflineAuthPipeNameW, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
        if (i == 2) {
            std::string big(1 << 20, 'V');
            OVERLAPPED ov{};
            ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!WriteFile(pipe, big.data(), static_cast<DWORD>(big.size()), nullptr, &ov) && GetLastError() == ERROR_IO_PENDING)
                WaitForSingleObject(ov.hEvent, 100);
            CancelIoEx(pipe, &ov);
            DWORD unused = 0;
            GetOverlappedResult(pipe, &ov, &unused, TRUE);
            CloseHandle(ov.hEvent);
        }
        held.push_back(pipe);
    }
    // Meanwhile a real client is answered: not behind them, whose time has not run out.
    EXPECT_EQ(Exchange(Request("AAAA1111")), Reply(0, -1));
    // Once their time is up each held connection is ended (its read then fails: nothing comes). The clock runs again
    // for that: a connection the broker took only after the answer (a busy machine may signal its connect late)
    // has its time from its take, which a clock moved once and held again would never end. All of them go within
    // less than the broker's 10 s I/O bound, so that only the 2 s request bound can have ended them.
    PalHoldClock(FALSE);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOfflineAuthIoTimeoutMs - 1000);
    for (HANDLE pipe : held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        EXPECT_TRUE(WaitDropped(pipe, static_cast<DWORD>(std::max<long long>(left.count(), 0))));
        CloseHandle(pipe);
    }
    EXPECT_EQ(Exchange(Request("BBBB2222")), Reply(0, -1));
}

// Clients that connect and say nothing hold no worker that genuine clients need, and each is dropped once its
// 2 s to send the request have passed.
TEST_F(BrokerTest, SilentClientsDoNotStarveGenuineOnes) {
    StartBroker(kOfflineAuthIoTimeoutMs);  // the product's bounds
    Prepare({.limit = "100", .codes = "AAAA1111,BBBB2222,CCCC3333,", .secret = nullptr});
    constexpr int kSilent = 12;  // three times the workers
    std::vector<std::unique_ptr<tw::testing::SilentPipeClient>> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<tw::testing::SilentPipeClient>());
        ASSERT_TRUE(silent.back()->Connect()) << i << ": " << GetLastError();
    }
    // Genuine checks meanwhile, at the same time, with the client's own bounds.
    EXPECT_EQ(GenuineChecksAccepted(), 3);
    EXPECT_EQ(Codes(), "");
    // Every silent one is dropped, none before its bound (kept as a lower limit: a busy machine only adds).
    for (auto &client : silent) {
        const auto after = client->WaitDropped(30000);
        ASSERT_TRUE(after.has_value());
        EXPECT_GE(after->count(), 1900);
    }
    EXPECT_TRUE(Logged("OfflineAuth broker: a client sent no request within 2000 ms. Disconnected."));
}

// Clients that take their answer and then keep the pipe open hold no worker either: the broker waits for them to
// close it beside the workers, and drops them once the reply's bound has passed.
TEST_F(BrokerTest, ClientsThatKeepThePipeOpenDoNotStarveGenuineOnes) {
    StartBroker(60000);  // far past the genuine client's own 10 s: a worker held that long refuses it
    Prepare({.limit = "100", .codes = "AAAA1111,BBBB2222,CCCC3333,", .secret = nullptr});
    constexpr int kHolders = 8;  // twice the workers; any request does, a malformed one too
    std::vector<HANDLE> holders;
    for (int i = 0; i < kHolders; ++i) {
        HANDLE pipe = OpenPipe();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << i << ": " << GetLastError();
        holders.push_back(pipe);
        EXPECT_EQ(Converse(pipe, "hello"), Reply(4, -1)) << i;
    }
    EXPECT_EQ(GenuineChecksAccepted(), 3);
    for (HANDLE pipe : holders) CloseHandle(pipe);
}

// A client that keeps the pipe open after its reply is dropped after the short bound for its close: not before it,
// and long before the bound of the reply's write.
TEST_F(BrokerTest, AClientThatKeepsThePipeOpenIsDroppedAfterAShortBound) {
    StartBroker(kOfflineAuthIoTimeoutMs);  // the product's bounds
    Prepare({});
    HANDLE pipe = OpenPipe();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(Converse(pipe, "hello"), Reply(4, -1));
    EXPECT_TRUE(WaitDropped(pipe, kOfflineAuthIoTimeoutMs - 1000));
    // Not before the bound (kept as a lower limit: a busy machine only adds).
    EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(kOfflineAuthCloseTimeoutMs - 100));
    CloseHandle(pipe);
}

// Many clients asking at once each wait for a free instance within their bound instead of giving up after a
// number of quick tries, and are all answered. The bounds are long here: what is tested is that nobody gives
// up early, not how fast the machine is.
TEST_F(BrokerTest, ManyClientsAtOnceAreAllAnswered) {
    StartBroker(kOfflineAuthIoTimeoutMs);
    constexpr int kClients = 64;
    Prepare({.limit = "100000"});
    OfflineAuthPipeOptions patient;
    patient.busyTimeoutMs = 60000;
    patient.ioTimeoutMs = 60000;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    std::atomic<int> other[5] = {};
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            WaitForSingleObject(go, INFINITE);
            int32_t remaining = 0;
            const OfflineAuthResult r = QueryOfflineAuthBroker(patient, sid_, "TARNWICK-PC\\alice", "000000", remaining);
            if (r == OfflineAuthWrongCode) ++answered;
            else ++other[r];
        });
    SetEvent(go);
    for (auto &t : clients) t.join();
    CloseHandle(go);
    EXPECT_EQ(answered.load(), kClients);
    EXPECT_EQ(other[OfflineAuthUnavailable].load(), 0);
    EXPECT_EQ(Stored(kVaultOfflineLimit), std::to_string(100000 - kClients));
}

TEST_F(BrokerTest, ThePipeIsTheBrokersOwn) {
    StartBroker();
    WCHAR sddl[128] = {};
    ASSERT_GT(PalGetPipeSddl(kOfflineAuthPipeNameW, sddl, 128), 0u);
    // Authenticated users may talk to it, not add instances to it.
    EXPECT_EQ(Narrow(sddl), "D:(A;;0x12019b;;;AU)(A;;FA;;;SY)(A;;FA;;;BA)");
    StopBroker();

    // Someone else's pipe of that name: the broker never joins it, and says so.
    HANDLE squatter = CreateNamedPipeW(kOfflineAuthPipeNameW, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    ClearLog();
    StartBroker();
    EXPECT_TRUE(WaitLogged("OfflineAuth broker: CreateNamedPipe failed (err 5). Retrying."));
    StopBroker();
    EXPECT_EQ(broker_.result(), 0);
    CloseHandle(squatter);
}

// The running service's broker against clients of another process that take every instance they can get.
class BrokerServiceTest : public BrokerTest {
protected:
    void SetUp() override {
        BrokerTest::SetUp();
        StartServer();
        hold_ = std::make_unique<tw::testing::ServiceClockHold>(root() + "/service-clock-held");
        std::string error;
        const std::string binDir = std::filesystem::path(tw::testing::BinPath("kelvaro-notify")).parent_path().string();
        ASSERT_TRUE(twmachine::RegisterIdentityService(binDir, &error)) << error;
        ASSERT_TRUE(twmachine::StartMachineService(twmachine::kIdentityServiceName, {}, &error)) << error;
        ASSERT_TRUE(WaitFor([&] { return State().state == "RUNNING"; }));
        pid_ = State().pid;
        ASSERT_TRUE(WaitFor([] { return WaitNamedPipeW(kOfflineAuthPipeNameW, 0) || GetLastError() != ERROR_FILE_NOT_FOUND; }));
    }
    void TearDown() override {
        if (hold_) hold_->Release();
        std::string error;
        twmachine::StopMachineService(twmachine::kIdentityServiceName, 20000, &error);
        tw::testing::WaitForServiceProcessEnd(root(), twmachine::kIdentityServiceName, 20000);
        BrokerTest::TearDown();
    }
    twmachine::ServiceState State() const {
        twmachine::ServiceState s;
        std::string error;
        EXPECT_TRUE(twmachine::QueryMachineService(twmachine::kIdentityServiceName, &s, &error)) << error;
        return s;
    }
    // The service process's open descriptors, counted by what they are ("socket: 12, /dev/null: 1, ...").
    std::string Descriptors() const {
        std::map<std::string, int> kinds;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code link;
            const std::string target = std::filesystem::read_symlink(it->path(), link).string();
            ++kinds[target.substr(0, target.find(':'))];
        }
        std::string text;
        for (const auto &[kind, n] : kinds) text += kind + ": " + std::to_string(n) + ", ";
        return text;
    }

    unsigned long pid_ = 0;
    // The service's clock, held from here while a test asks what must be answered without any bound running out.
    std::unique_ptr<tw::testing::ServiceClockHold> hold_;
};

// A client process: TW_FLOOD_THREADS clients of the kind TW_FLOOD_MODE (silent or replied) that connect at once,
// each once, and keep their end until the broker drops them. It writes TW_FLOOD_DIR/ready once each has tried to
// connect, TW_FLOOD_DIR/counts once each was dropped (or after two minutes).
TEST(BrokerFloodChild, TakesEveryInstance) {
    TW_CHILD_ROLE_ONLY("pipe-flood");
    const std::string dir = getenv("TW_FLOOD_DIR");
    using Flood = tw::testing::PipeFlood;
    Flood flood(std::string(getenv("TW_FLOOD_MODE")) == "replied" ? Flood::Mode::Replied : Flood::Mode::Silent,
                atoi(getenv("TW_FLOOD_THREADS")), false);
    ASSERT_TRUE(flood.Start());
    std::ofstream(dir + "/ready") << "ready\n";
    flood.WaitDone(120000);
    flood.Stop();
    const Flood::Counts c = flood.counts();
    std::ofstream(dir + "/counts.tmp") << c.connected << " " << c.dropped << " " << c.busy << " " << c.missing << " "
                                       << c.replies << " " << c.cut << "\n";
    std::filesystem::rename(dir + "/counts.tmp", dir + "/counts");
}

// 200 clients of another process that connect at once and say nothing, or keep their end open after a reply: the
// broker keeps serving, genuine checks meanwhile are answered, every one of the 200 is taken in turn and let go,
// the pipe never goes missing, and afterwards a check is answered at once and the service's descriptors are back
// to their count before. The checks meanwhile wait for an instance as long as it takes: what is tested is that
// they are answered, not how fast the machine lets 200 clients through (the benchmark measures that).
TEST_F(BrokerServiceTest, TwoHundredClientsThatTakeEveryInstanceDoNotStopTheBroker) {
    // Counted once the service's start-up work is over, and before any client came: for 2 s after a client the
    // broker keeps a spare instance.
    ASSERT_TRUE(WaitLogged("First tour is completed."));
    const std::string descriptors = Descriptors();
    Prepare({.limit = "100", .codes = "AAAA1111,", .secret = nullptr});
    int32_t remaining = 0;
    ASSERT_EQ(QueryOfflineAuthBroker(sid_, "TARNWICK-PC\\alice", "ZZZZ0000", remaining), OfflineAuthWrongCode);
    for (const char *mode : {"silent", "replied"}) {
        SCOPED_TRACE(mode);
        const std::string dir = root() + "/flood-" + mode;
        std::filesystem::create_directories(dir);
        const pid_t child = tw::testing::SpawnChild(tw::testing::SelfAsChild("BrokerFloodChild.TakesEveryInstance"),
                                                    {{"TW_CHILD_ROLE", "pipe-flood"},
                                                     {"TW_FLOOD_MODE", mode},
                                                     {"TW_FLOOD_THREADS", "200"},
                                                     {"TW_FLOOD_DIR", dir}});
        ASSERT_GT(child, 0);
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir + "/ready"); }, 60000));
        // Genuine checks meanwhile, three at a time.
        Prepare({.limit = "100", .codes = "AAAA1111,BBBB2222,CCCC3333,", .secret = nullptr});
        OfflineAuthPipeOptions patient;
        patient.busyTimeoutMs = 120000;
        patient.ioTimeoutMs = 120000;
        EXPECT_EQ(GenuineChecksAccepted(patient), 3);
        // Every one of them is taken in turn and let go.
        EXPECT_EQ(tw::testing::WaitChild(child, 150000), 0);
        long connected = 0, dropped = 0, busy = 0, missing = 0, replies = 0, cut = 0;
        std::ifstream(dir + "/counts") >> connected >> dropped >> busy >> missing >> replies >> cut;
        EXPECT_EQ(connected, 200);
        EXPECT_EQ(dropped, 200);
        EXPECT_GT(busy, 0);     // they did not all fit
        EXPECT_EQ(missing, 0);  // the pipe was always there
        if (std::string(mode) == "replied") {
            // Clients that wrote nothing within the broker's idle bound after connecting were cut: how many did is
            // how fast the machine ran 200 threads, so only the replies having happened is asserted here.
            EXPECT_GT(replies, 0) << cut << " cut before their request";
            EXPECT_LE(replies + cut, connected);
        }
        // Once they are gone: answered at once, that is with the service's clock standing still, so without the
        // broker waiting out any bound of its own (how long the machine takes over the answer is not asked).
        Prepare({.limit = "100", .codes = "AAAA1111,", .secret = nullptr});
        hold_->Hold();
        EXPECT_EQ(QueryOfflineAuthBroker(patient, sid_, "TARNWICK-PC\\alice", "AAAA1111", remaining),
                  OfflineAuthAccepted);
        hold_->Release();
        EXPECT_TRUE(WaitFor([&] { return Descriptors() == descriptors; })) << Descriptors() << "\nbefore: " << descriptors;
    }
    EXPECT_FALSE(Logged("wait failed"));
    EXPECT_EQ(State().state, "RUNNING");
}

}  // namespace
