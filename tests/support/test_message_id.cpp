// Protected message id check: answers minted by the identity-server stand-in (over real HTTPS, and directly
// for exact plain texts), the refusal texts, the replay records under Protection with the settable clock,
// the shape of ids used as key names, and the device secret's move into the vault.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "child_process.h"
#include "ciphers.h"
#include "identity_constants.h"
#include "identity_server/server.h"
#include "identity_server_fixture.h"
#include "log_fixture.h"
#include "machine_fixture.h"
#include "message_id.h"
#include "offline_vault.h"
#include "settings_store.h"
#include "trace_log.h"
#include "twca.h"
#include "wide_string.h"

namespace {

using identity_server::MakeProtectedMessageId;
using identity_server::MessageIdSwitches;
using identity_server::Response;
using identity_server::Server;

// The application secret the fixture stores under "Secret"; answers encrypted with it pass in
// app-secret mode, and the log checks below make sure it never appears in the log.
constexpr char kAppSecret[] = "app-secret-for-message-ids";
constexpr char kUser[] = "alice";
constexpr char kSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
// The nonce every check expects by default; an answer carries it between the first and the last
// '|' of its plain text.
constexpr char kNonce[] = "3f1c9a7e-nonce";

// These are substrings searched for in the log to tell which branch refused an answer, so a
// refusal text changed in the checker must be changed here too.
const char kMissing[] = "isAllowedToProceed: Missing TarnWick-Message-Id or TarnWick-Message-Signature header. Skip this request.";
const char kNonceMismatch[] = "Nonce is not matched. Skip this request.";
const char kExpired[] = "Message Id is expired. Skip this request.";
const char kUsedBefore[] = "This result is used before. Skip this request.";
const char kBadId[] = "isAllowedToProceed: Message id has an unexpected form. Skip this request.";
const char kNoAppSecret[] = "isAllowedToProceed: App Secret not found. Skip this request.";
const char kNoDeviceSecret[] = "isAllowedToProceed: DeviceSecret not found for user. Skip this request.";

// Reads the real clock through _time64 and shifts it by the given seconds; for example, 3600 gives
// the time one hour ahead as "YYYY-MM-DDTHH:MM:SS", with no fraction or zone suffix.
std::string UtcText(LONGLONG secondsFromNow) {
    __time64_t t = _time64(nullptr) + secondsFromNow;
    std::tm tm{};
    _gmtime64_s(&tm, &t);
    char buf[32];
    // The formatted text is 19 characters, so 32 bytes holds it with its terminator.
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

cpr::Header Answer(const std::string &secret, const std::string &plain) {
    return cpr::Header{{"TarnWick-Message-Id", identity_server::EncryptForClient(secret, plain)},
                       {"TarnWick-Message-Signature", "c2lnbmF0dXJl"}};
}

// The check, with an exception counted as a refusal as the callers do.
bool CheckAnswer(const cpr::Header &h, bool appSecret = true, const std::string &nonce = kNonce) {
    // A decryption or parse failure can throw, so it is caught and counted as a refusal, as
    // described above.
    try {
        return isAllowedToProceed(h, nonce, kUser, appSecret);
    } catch (const std::exception &) {
        return false;
    }
}

// Threads that each check the answer once when go is set; how many were accepted.
int RaceChecks(const cpr::Header &h, int threads, HANDLE go) {
    // Every thread may increment the count at the same moment, so it is atomic.
    std::atomic<int> accepted{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < threads; ++i)
        racers.emplace_back([&] {
            // Each thread waits up to 30 s for go; a timeout counts as not accepted, so a missed
            // go lowers the count instead of hanging the test. Since go is manual-reset, one
            // SetEvent releases every waiter.
            if (WaitForSingleObject(go, 30000) == WAIT_OBJECT_0 && CheckAnswer(h)) ++accepted;
        });
    // All threads are joined before the count is read, which also keeps h and accepted alive for
    // as long as the lambdas reference them.
    for (auto &t : racers) t.join();
    return accepted;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes after each match, so occurrences never overlap: Count("aaaa", "aa") is 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class MessageIdTest : public tw::testing::LoggingMachineTest {
protected:
    MessageIdTest() : LoggingMachineTest("MSGID") {}
    void SetUp() override {
        LoggingMachineTest::SetUp();
        // The settable clock is reset so that no earlier test's offset leaks into this one.
        PalSetClockOffsetMs(0);
        // The plain "Secret" setting is the first source of the app secret;
        // KeyChoiceAndTheLegacyDeviceSecret empties it to reach the vault copy.
        SetSettingValue("Secret", kAppSecret);
        SetSettingValue(kUser, kSid, "Cache\\SID");  // the user's SID without a directory round trip
    }
    void TearDown() override {
        // Tests move the clock forward, so it is reset again before the base fixture tears down.
        PalSetClockOffsetMs(0);
        LoggingMachineTest::TearDown();
    }
    // A replay record is a registry key named by the message id under Protection; this only tests
    // whether it exists, opening it read-only.
    static bool HasRecord(const std::string &id) {
        HKEY k = nullptr;
        std::string path = "SOFTWARE\\Kelvaro\\Sentrel\\Protection\\" + id;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
        RegCloseKey(k);
        return true;
    }
    // Returns "(missing)" when the value cannot be read, so comparisons fail visibly instead of
    // crashing; the returned string is COM-allocated and freed here.
    static std::string RecordValue(const std::string &id, LPCWSTR name) {
        LPWSTR v = nullptr;
        if (FAILED(GetProtectionValue(id, name, &v))) return "(missing)";
        std::string s = WideToUtf8(v);
        CoTaskMemFree(v);
        return s;
    }
    static bool Check(const cpr::Header &h, bool appSecret = true, const std::string &nonce = kNonce) {
        return CheckAnswer(h, appSecret, nonce);
    }
};

// Each case expects both a refusal and its own log line. For example, "id4|nonce" has a single
// separator, so nothing lies between the first and the last '|', the nonce comes out empty, and
// the refusal is for the nonce rather than the expiry.
TEST_F(MessageIdTest, RefusesEachFaultWithItsLogLine) {
    // The expiry is six hours ahead, so it never trips the cases aimed at other faults.
    const std::string future = UtcText(6 * 3600);
    struct Case {
        const char *name;
        cpr::Header headers;
        const char *log;
    } cases[] = {
        {"no id header", {{"TarnWick-Message-Signature", "x"}}, kMissing},
        {"no signature header", {{"TarnWick-Message-Id", MakeProtectedMessageId(kAppSecret, "id1", kNonce, future)}}, kMissing},
        {"other nonce", Answer(kAppSecret, "id2|other-nonce|" + future), kNonceMismatch},
        {"nonce prefix only", Answer(kAppSecret, std::string("id3|") + kNonce + "x|" + future), kNonceMismatch},
        {"one separator", Answer(kAppSecret, std::string("id4|") + kNonce), kNonceMismatch},
        {"no separator", Answer(kAppSecret, "id5"), kNonceMismatch},
        {"empty expiry", Answer(kAppSecret, std::string("id6|") + kNonce + "|"), kExpired},
        {"past expiry", Answer(kAppSecret, std::string("id7|") + kNonce + "|" + UtcText(-60)), kExpired},
        {"expiry is now", Answer(kAppSecret, std::string("id8|") + kNonce + "|" + UtcText(0)), kExpired},
        {"unreadable expiry", Answer(kAppSecret, std::string("id9|") + kNonce + "|tomorrow"), kExpired},
        {"empty id", Answer(kAppSecret, std::string("|") + kNonce + "|" + future), kBadId},
        {"id with backslash", Answer(kAppSecret, std::string("a\\b|") + kNonce + "|" + future), kBadId},
        {"id with dots and slash", Answer(kAppSecret, std::string("../x|") + kNonce + "|" + future), kBadId},
        {"id of 65 characters", Answer(kAppSecret, std::string(65, 'a') + "|" + kNonce + "|" + future), kBadId},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared for each case, so a line left by an earlier case cannot satisfy the
        // search.
        ClearLog();
        EXPECT_FALSE(Check(c.headers));
        EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
    // Nothing was recorded for any refused answer.
    HKEY k = nullptr;
    // Not even the Protection key exists afterwards, which shows that no refused answer wrote a
    // record.
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaro\\Sentrel\\Protection", 0, KEY_READ, &k), ERROR_SUCCESS);
    // An empty expected nonce binds nothing, even to an empty nonce in the answer.
    ClearLog();
    // In "id10||future" the answer's nonce is empty, and so is the expected one, yet the check
    // still refuses with the nonce line.
    EXPECT_FALSE(Check(Answer(kAppSecret, "id10||" + future), true, ""));
    EXPECT_NE(Log().find(kNonceMismatch), std::string::npos);
}

TEST_F(MessageIdTest, AcceptsAndRecordsAFreshAnswer) {
    // The expiry carries a fraction and a Z suffix; the record's EOM keeps it exactly as it was
    // sent.
    const std::string expiry = UtcText(6 * 3600) + ".250Z";
    const std::string id = std::string(63, 'B') + "9";  // 64 characters: the longest id
    ClearLog();
    ASSERT_TRUE(Check(Answer(kAppSecret, id + "|" + kNonce + "|" + expiry)));
    // EOP is the end of protection: about now plus 1800 s (30 minutes), whatever the six-hour
    // expiry says, with 2 s of slack for the time the check takes.
    LONGLONG eop = std::stoll(RecordValue(id, W("EOP")));
    EXPECT_NEAR(static_cast<double>(eop), static_cast<double>(_time64(nullptr) + 1800), 2.0);
    EXPECT_EQ(RecordValue(id, W("EOM")), expiry);
    EXPECT_EQ(RecordValue(id, W("Nonce")), kNonce);
    // Secrets and the decrypted text stay out of the log.
    std::string log = Log();
    EXPECT_EQ(log.find(kAppSecret), std::string::npos);
    // The nonce is part of the decrypted text, so it must not reach the log either.
    EXPECT_EQ(log.find(std::string(kNonce)), std::string::npos);
    EXPECT_NE(log.find("Decrypted message id parsed (value redacted)."), std::string::npos);

    // The nonce is everything between the first and the last separator.
    EXPECT_TRUE(Check(Answer(kAppSecret, "inner-1|n1|n2|" + expiry), true, "n1|n2"));
}

TEST_F(MessageIdTest, ReplayIsRefusedForThirtyMinutesThenTheStaleRecordIsReplaced) {
    const std::string expiry = UtcText(6 * 3600);
    const std::string plain = std::string("replayed-id|") + kNonce + "|" + expiry;
    ASSERT_TRUE(Check(Answer(kAppSecret, plain)));
    LONGLONG firstEop = std::stoll(RecordValue("replayed-id", W("EOP")));

    struct Step {
        LONGLONG offsetMinutes;
        bool accepted;
    } steps[] = {{0, false}, {29, false}, {31, true}, {32, false}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.offsetMinutes);
        // The offset is in milliseconds: 31 minutes is 1,860,000 ms.
        PalSetClockOffsetMs(s.offsetMinutes * 60 * 1000);
        ClearLog();
        EXPECT_EQ(Check(Answer(kAppSecret, plain)), s.accepted);  // a fresh IV: same id, new header text
        EXPECT_EQ(Log().find(kUsedBefore) != std::string::npos, !s.accepted);
    }
    // The rewritten record was made with the clock 31 minutes ahead, so its EOP is at least the
    // first EOP plus 1860 s.
    EXPECT_GE(std::stoll(RecordValue("replayed-id", W("EOP"))), firstEop + 31 * 60);
}

TEST_F(MessageIdTest, RecordsWhoseProtectionEndedAreDeletedAtTheNextCheck) {
    LONGLONG now = _time64(nullptr);
    SetProtectionValue("old-record", "EOP", std::to_string(now - 1));
    // An EOP that cannot be read as a number counts as ended, so this record is deleted as well.
    SetProtectionValue("garbled-record", "EOP", "not-a-number");
    SetProtectionValue("live-record", "EOP", std::to_string(now + 600));
    // The sweep of ended records happens during this accepted check; the live record, ten minutes
    // from ending, survives it.
    ASSERT_TRUE(Check(Answer(kAppSecret, std::string("next-id|") + kNonce + "|" + UtcText(3600))));
    EXPECT_FALSE(HasRecord("old-record"));
    EXPECT_FALSE(HasRecord("garbled-record"));
    EXPECT_TRUE(HasRecord("live-record"));
    EXPECT_TRUE(HasRecord("next-id"));
}

// A child process's share of the race below: its threads check the parent's answer once the parent says go.
TEST(MessageIdChild, ReplayRacer) {
    TW_CHILD_ROLE_ONLY("replay-racer");
    // The index selects this child's own ready event, which the parent created under the same
    // name.
    const std::string index = getenv("TW_RACER_INDEX");
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Utf8ToWide("Global\\TwReplayRacerReady" + index).c_str());
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, W("Global\\TwReplayRacersGo"));
    ASSERT_TRUE(ready && go);
    // The encrypted header text arrives through the environment, so every process checks exactly
    // the same bytes.
    const cpr::Header h{{"TarnWick-Message-Id", getenv("TW_MESSAGE_ID")}, {"TarnWick-Message-Signature", "c2lnbmF0dXJl"}};
    // Ready is signalled only once the header is built, so the parent sets go only after every
    // racer can check at once.
    SetEvent(ready);
    // The count goes to stdout as ACCEPTED=n, which the parent parses from the child's output.
    printf("ACCEPTED=%d\n", RaceChecks(h, atoi(getenv("TW_RACER_THREADS")), go));
}

TEST_F(MessageIdTest, OneIdCheckedByManyThreadsAndProcessesAtOnceIsAcceptedOnce) {
    // Three children with ten threads each, plus ten threads in this process: 40 checks of one
    // answer.
    constexpr int kChildren = 3, kThreadsEach = 10;
    const cpr::Header h = Answer(kAppSecret, std::string("raced-id|") + kNonce + "|" + UtcText(3600));
    // A named, manual-reset, unsignalled event, created before any child starts, so that the
    // children's OpenEventW finds it.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, W("Global\\TwReplayRacersGo"));
    ASSERT_NE(go, nullptr);
    HANDLE ready[kChildren];
    tw::testing::ChildResult results[kChildren];
    std::vector<std::thread> children;
    for (int i = 0; i < kChildren; ++i) {
        ready[i] = CreateEventW(nullptr, TRUE, FALSE, Utf8ToWide("Global\\TwReplayRacerReady" + std::to_string(i)).c_str());
        ASSERT_NE(ready[i], nullptr);
        // RunChild blocks for up to 60 s, so each child runs on its own thread; i is captured by
        // value because the loop variable changes.
        children.emplace_back([&, i] {
            results[i] = tw::testing::RunChild(tw::testing::SelfAsChild("MessageIdChild.ReplayRacer"),
                                               {{"TW_CHILD_ROLE", "replay-racer"},
                                                {"TW_RACER_INDEX", std::to_string(i)},
                                                {"TW_RACER_THREADS", std::to_string(kThreadsEach)},
                                                {"TW_MESSAGE_ID", h.at("TarnWick-Message-Id")}},
                                               60000);
        });
    }
    bool allReady = true;
    // Go is set even if some child never became ready, so that every thread still finishes and is
    // joined; allReady is asserted only after the joins, since leaving a joinable std::thread
    // would terminate the process.
    for (HANDLE r : ready) allReady = allReady && WaitForSingleObject(r, 30000) == WAIT_OBJECT_0;
    int accepted = 0;
    std::thread ours([&] { accepted = RaceChecks(h, kThreadsEach, go); });
    SetEvent(go);
    ours.join();
    for (auto &t : children) t.join();
    ASSERT_TRUE(allReady);
    for (const auto &r : results) {
        SCOPED_TRACE(r.out + r.err);
        ASSERT_EQ(r.exit_code, 0);
        size_t at = r.out.find("ACCEPTED=");
        ASSERT_NE(at, std::string::npos);
        // 9 is the length of "ACCEPTED=".
        accepted += atoi(r.out.c_str() + at + 9);
    }
    EXPECT_EQ(accepted, 1);
    // Every other check was refused as a replay, none for a busy guard.
    EXPECT_EQ(Count(Log(), kUsedBefore), static_cast<size_t>((kChildren + 1) * kThreadsEach - 1));
    // "Replay guard" would match the busy-guard refusal, so any timeout caused by contention fails
    // here.
    EXPECT_EQ(Count(Log(), "Replay guard"), 0u);
    for (HANDLE r : ready) CloseHandle(r);
    CloseHandle(go);
}

TEST_F(MessageIdTest, AReplayGuardHeldElsewhereRefusesTheAnswerAfterTheBoundedWait) {
    const cpr::Header h = Answer(kAppSecret, std::string("guarded-id|") + kNonce + "|" + UtcText(3600));
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        // The same named mutex the checker takes as its replay guard; holding it on another thread
        // forces the check to wait.
        HANDLE m = CreateMutexW(nullptr, FALSE, kReplayGuardMutexNameW);
        if (m && WaitForSingleObject(m, 5000) == WAIT_OBJECT_0) {
            SetEvent(taken);
            WaitForSingleObject(done, 30000);
            ReleaseMutex(m);
        }
        if (m) CloseHandle(m);
    });
    // The check starts only once the holder really owns the mutex; otherwise the check could take
    // the guard first.
    ASSERT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
    ClearLog();
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(Check(h));
    // The check must have waited at least 4.9 s before giving up; the margin allows for tick
    // granularity.
    EXPECT_GE(GetTickCount64() - start, 4900u);
    EXPECT_NE(Log().find("isAllowedToProceed: Replay guard busy (timed out). Skip this request."), std::string::npos) << Log();
    // The answer was refused for the guard, not as a replay, so no record exists, and that is why
    // the same headers can pass below.
    EXPECT_FALSE(HasRecord("guarded-id"));
    SetEvent(done);
    holder.join();
    // Once the guard is free the same answer passes, once.
    EXPECT_TRUE(Check(h));
    EXPECT_FALSE(Check(h));
    CloseHandle(taken);
    CloseHandle(done);
}

TEST_F(MessageIdTest, KeyChoiceAndTheLegacyDeviceSecret) {
    const std::string future = UtcText(3600);
    auto answer = [&](const std::string &key, const std::string &id) {
        return Answer(key, id + "|" + kNonce + "|" + future);
    };

    // App secret mode: the vault copy serves once the installer's plain value is gone; none refuses.
    SetSettingValue("Secret", "");
    ASSERT_TRUE(SetMachineVaultValue("AppSecret", "vaulted-app-secret"));
    EXPECT_TRUE(Check(answer("vaulted-app-secret", "k1")));
    DeleteVaultValue("Machine", "AppSecret");
    ClearLog();
    // With neither the setting nor the vault copy, the refusal is the app-secret-not-found line.
    EXPECT_FALSE(Check(answer("", "k2")));
    EXPECT_NE(Log().find(kNoAppSecret), std::string::npos);

    // Device secret mode with neither a vault value nor an older copy.
    ClearLog();
    // Passing false selects device-secret mode, which looks up a secret for the user's SID.
    EXPECT_FALSE(Check(answer("", "k3"), false));
    EXPECT_NE(Log().find(kNoDeviceSecret), std::string::npos);

    // An older copy that opens to nothing is no key (it would be the all-blank key).
    SetUserValue(kSid, "DeviceSecret", EncryptWithPassphrase(""));
    ClearLog();
    EXPECT_FALSE(Check(answer("", "k4"), false));
    EXPECT_NE(Log().find(kNoDeviceSecret), std::string::npos);

    // The older plain copy serves while the vault cannot be written, and stays: it is the only copy.
    SetUserValue(kSid, "DeviceSecret", EncryptWithPassphrase("legacy-device-secret"));
    {
        // While the outage is in scope, the vault cannot be written, so the older copy decrypts
        // the answer but cannot be moved.
        tw::testing::DpapiOutage outage(root());
        ClearLog();
        EXPECT_TRUE(Check(answer("legacy-device-secret", "k4a"), false));
        EXPECT_NE(Log().find("DeviceSecret could not be moved into the protected vault. Keeping the older copy."),
                  std::string::npos);
        LPWSTR kept = nullptr;
        // S_OK shows that the older copy is still stored after the failed move.
        ASSERT_EQ(GetUserValue(kSid, W("DeviceSecret"), &kept), S_OK);
        CoTaskMemFree(kept);
    }
    std::string none;
    // Nothing reached the vault during the outage.
    EXPECT_FALSE(GetVaultValue(kSid, "DeviceSecret", none));

    // Once the vault works, the older plain copy is used once more and moved into the vault.
    ClearLog();
    // The outage is over, so this check reads the older copy, writes it to the vault and deletes
    // it; the read after this shows E_FAIL for the plain copy.
    EXPECT_TRUE(Check(answer("legacy-device-secret", "k5"), false));
    EXPECT_NE(Log().find("DeviceSecret read (value redacted)."), std::string::npos);
    EXPECT_EQ(Log().find("legacy-device-secret"), std::string::npos);
    std::string vaulted;
    EXPECT_TRUE(GetVaultValue(kSid, "DeviceSecret", vaulted));
    EXPECT_EQ(vaulted, "legacy-device-secret");
    LPWSTR plain = nullptr;
    EXPECT_EQ(GetUserValue(kSid, W("DeviceSecret"), &plain), E_FAIL);

    // From now on the vault serves; the application secret does not open device answers.
    EXPECT_TRUE(Check(answer("legacy-device-secret", "k6"), false));
    // An answer encrypted with the app secret does not open in device mode.
    EXPECT_FALSE(Check(answer(kAppSecret, "k7"), false));

    // A user without a SID has no device secret.
    ClearLog();
    // The call is made directly, without the exception guard; the user has no cached SID, so the
    // refusal is device-secret-not-found.
    EXPECT_FALSE(isAllowedToProceed(answer("legacy-device-secret", "k8"), kNonce, "nobody-here", false));
    EXPECT_NE(Log().find(kNoDeviceSecret), std::string::npos);
}

TEST(MessageIdTimestamp, ReadsUtcSecondsAndRefusesWhatItCannotRead) {
    // This test has no fixture, so it resets the clock itself.
    PalSetClockOffsetMs(0);
    // The cases show which expiry texts can be read. A fraction and a trailing Z are accepted; a
    // space separator, missing seconds, a month, day or hour out of range, and a leading '+' all
    // count as expired; single-digit fields are still read.
    struct Case {
        const char *text;
        bool expired;
    } cases[] = {
        {"2999-01-01T00:00:00", false},  {"2999-01-01T00:00:00.123Z", false}, {"2999-01-01T00:00:00Z", false},
        {"2000-01-01T00:00:00", true},   {"", true},                          {"garbage", true},
        {"2999-13-01T00:00:00", true},   {"2999-01-01 00:00:00", true},       {"2999-01-01T00:00", true},
        {"2999-01-01T00:00:", true},     {"2999-01-32T00:00:00", true},       {"2999-01-01T24:00:00", true},
        {"+2999-01-01T00:00:00", true},  {"2999-1-1T0:0:0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsTimestampExpired(c.text), c.expired);
    }
    // An expiry equal to now counts as expired; two minutes ahead does not.
    EXPECT_TRUE(IsTimestampExpired(UtcText(0)));
    EXPECT_FALSE(IsTimestampExpired(UtcText(120)));
    PalSetClockOffsetMs(10 * 60 * 1000);
    EXPECT_TRUE(IsTimestampExpired(UtcText(-1)));
    PalSetClockOffsetMs(0);
}

TEST(MessageIdShape, AllowsOnlyShortPlainIds) {
    // Lowercase hex with hyphens is allowed, and 64 characters is the longest id allowed.
    EXPECT_TRUE(IsSafeRecordId("0f8c2e4a-1b2c-4d5e-8f90-a1b2c3d4e5f6"));
    EXPECT_TRUE(IsSafeRecordId(std::string(64, 'Z')));
    // The refused ids are: empty, 65 characters, and ids with a space, a backslash, a slash, dots,
    // an underscore, an embedded NUL (built with an explicit length of 3 so that the literal does
    // not stop at the NUL), or bytes outside ASCII.
    for (const std::string &bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a\\b"),
                                   std::string("a/b"), std::string(".."), std::string("a_b"), std::string("a\0b", 3),
                                   std::string("\xC3\xA9")})
        EXPECT_FALSE(IsSafeRecordId(bad)) << bad;
}

// ---- End to end: answers from the stand-in over HTTPS, with its faulty variants ----

class MessageIdServerTest : public MessageIdTest {
protected:
    void SetUp() override {
        MessageIdTest::SetUp();
        std::string error;
        server_ = tw::testing::StartMachineIdentityServer(root(), "app", kAppSecret, &error);
        ASSERT_TRUE(server_) << error;
        Server *s = server_.get();
        // The sign-in route answers with the user name and with protected headers bound to the
        // request's nonce query; a missing nonce gives an empty nonce. The lambda holds the raw
        // server pointer, which stays valid because TearDown stops the server before server_ is
        // destroyed.
        server_->Route("GET", "/api/v1.3/signin/{id}", [s](const identity_server::Request &req) {
            Response r = Response::Ok({{"UserName", kUser}});
            auto nonce = req.query.find("nonce");
            r.headers = s->ProtectedMessageIdHeaders(kAppSecret, nonce == req.query.end() ? "" : nonce->second);
            return r;
        });
        SetSettingValue("BaseURL", server_->BaseUrl());
        SetSettingValue("Key", "app");
    }
    void TearDown() override {
        // The server is stopped before the base fixture tears down the machine it was started on.
        if (server_) server_->Stop();
        MessageIdTest::TearDown();
    }
    cpr::Header Poll() {
        ApiResponse r = ApiGet(std::string("/v1.3/signin/s1?nonce=") + kNonce, "");
        EXPECT_FALSE(r.error) << r.error.message;
        EXPECT_EQ(r.status_code, 200);
        return r.header;
    }
    std::unique_ptr<Server> server_;
};

TEST_F(MessageIdServerTest, ServerAnswersAreAcceptedOnceAndFaultyOnesRefused) {
    cpr::Header first = Poll();
    EXPECT_TRUE(Check(first));
    EXPECT_FALSE(Check(first));  // the same answer again

    struct Case {
        const char *name;
        std::function<void(MessageIdSwitches &)> set;
        const char *log;  // nullptr: refused by a decryption failure
    } cases[] = {
        // First: the id of the previous answer, which was accepted above.
        {"reused id", [](auto &s) { s.reused_id = true; }, kUsedBefore},
        {"wrong nonce", [](auto &s) { s.wrong_nonce = true; }, kNonceMismatch},
        {"past expiry", [](auto &s) { s.past_expiry = true; }, kExpired},
        {"no signature", [](auto &s) { s.no_signature = true; }, kMissing},
        {"no message id", [](auto &s) { s.no_message_id = true; }, kMissing},
        {"wrong key", [](auto &s) { s.wrong_key = true; }, nullptr},
        {"bad iv", [](auto &s) { s.bad_iv = true; }, nullptr},
        {"no colon", [](auto &s) { s.no_colon = true; }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from default switches, so only one fault is present at a time.
        MessageIdSwitches sw;
        c.set(sw);
        server_->SetMessageIdSwitches(sw);
        cpr::Header h = Poll();
        ClearLog();
        // Cases without a log line count only as refusals; the exception path in CheckAnswer also
        // counts as one.
        EXPECT_FALSE(Check(h));
        if (c.log) {
            EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
        }
    }
    // With the switches cleared, a fresh answer passes again, so each refusal above came from its
    // switch.
    server_->SetMessageIdSwitches(MessageIdSwitches{});
    EXPECT_TRUE(Check(Poll()));
}

}  // namespace
