// Audit queue writer against real files, the real named mutex and child processes on a fresh machine;
// time moves only through the settable clock.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit_queue.h"
#include "child_process.h"
#include "machine_fixture.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace fs = std::filesystem;

namespace {

// The main queue file in the log directory. Slot builds the numbered overflow files that take
// records once it is full.
constexpr char kMain[] = "~tarnwick-audit.jsonl";
// The byte sequence in the log line written when every slot is full.
const std::string kEmDash = "\xE2\x80\x94";

// A file that does not exist reads as an empty string, which the checks for "nothing written" rely
// on.
std::string ReadAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// getline drops each '\n', and a final line feed adds no empty element, so the count equals the
// number of records.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// True when text[at, at + shape.size()) has shape: '9' a digit, 'x' a lower-case hex digit, else itself.
bool HasShape(const std::string &text, size_t at, const std::string &shape) {
    // The bounds check comes first, so a shape that runs past the end of the text fails instead of
    // reading out of range.
    if (at + shape.size() > text.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = text[at + i], s = shape[i];
        const bool ok = s == '9' ? (c >= '0' && c <= '9')
                        : s == 'x' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                   : c == s;
        if (!ok) return false;
    }
    return true;
}

// The record line with its id and time replaced by @ID@ and @DATE@, each only when it has its exact shape.
std::string Masked(std::string line) {
    // The closing quote is added to each shape, so a longer value or one with different digits is
    // not masked. A createdDate of "2031-02-03T04:05:06.000Z" is masked, while one ending ".123Z"
    // stays as it is and fails the comparison. Only the first occurrence of each member is looked
    // at.
    const struct {
        std::string member, shape, mask;
    } fields[] = {{"\"auditId\":\"", "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", "@ID@"},
                  {"\"createdDate\":\"", "9999-99-99T99:99:99.000Z", "@DATE@"}};
    for (const auto &f : fields) {
        const size_t at = line.find(f.member);
        if (at == std::string::npos) continue;
        const size_t value = at + f.member.size();
        if (HasShape(line, value, f.shape + "\"")) line.replace(value, f.shape.size(), f.mask);
    }
    return line;
}

std::string MachineName() {
    char name[16] = {};
    // The buffer holds 15 characters plus the terminator. When the call fails, the result is
    // empty, which the event-data test asserts against.
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? name : "";
}

class AuditQueueTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        PalHoldClock(TRUE);  // "now" is where the test puts it, however long a step takes
        SetSettingValue("DebugMode", "1");
        // The setting is a Windows path, while dir_ below is the same directory as the host file
        // system sees it.
        SetSettingValue("LogDirectory", "C:\\Logs");
        // Names the trace files so that LogText can find them by the "AUDITTEST_" prefix.
        SetLogName("AUDITTEST");
        dir_ = host("drive_c/Logs");
    }
    void TearDown() override {
        // Resets the clock offset so the next test starts from real time again.
        PalSetClockOffsetMs(0);
        SetLogName("");
        MachineTest::TearDown();
    }
    fs::path File(const std::string &name) const { return fs::path(dir_) / name; }
    fs::path Slot(int n) const { return File("~tarnwick-audit-" + std::to_string(n) + ".jsonl"); }
    std::string Queue() const { return ReadAll(File(kMain)); }
    // Every trace line written so far (the clock may have moved the daily file).
    std::string LogText() const {
        std::string text;
        // Before the first write the directory may not exist, and directory_iterator would throw
        // on it.
        if (!fs::exists(dir_)) return text;
        for (const auto &e : fs::directory_iterator(dir_))
            if (e.path().filename().string().rfind("AUDITTEST_", 0) == 0) text += ReadAll(e.path());
        return text;
    }
    void SetSize(const fs::path &path, uintmax_t size) const {
        fs::create_directories(path.parent_path());
        // Append mode creates a missing file without cutting an existing one. resize_file then
        // grows it with zero bytes, which the rollover test treats as a partial line.
        std::ofstream(path, std::ios::binary | std::ios::app).close();
        fs::resize_file(path, size);  // sparse: cheap even at 50 MiB
    }
    void Advance(LONGLONG ms) {
        // PalSetClockOffsetMs takes the total offset, not a step, so steps are added up here. A
        // negative ms moves the clock back.
        offset_ += ms;
        PalSetClockOffsetMs(offset_);
    }

    std::string dir_;
    LONGLONG offset_ = 0;
};

TEST_F(AuditQueueTest, LineBytesAreCompactSortedEscapedAndEndInOneLineFeed) {
    struct Case {
        std::string type, user, description, data, expected;
    } cases[] = {
        {"USER_LOGIN_SUCCESS", "CORP\\jdoe", "Signed in", "",
         R"({"auditId":"@ID@","auditTypeName":"USER_LOGIN_SUCCESS","createdDate":"@DATE@","description":"Signed in","userName":"CORP\\jdoe"})"},
        {"CP_ENROLLMENT_COMPLETED", "jdoe", "done", R"({"provider":"QR","reason":"initial"})",
         R"({"auditId":"@ID@","auditTypeName":"CP_ENROLLMENT_COMPLETED","createdDate":"@DATE@","data":"{\"provider\":\"QR\",\"reason\":\"initial\"}","description":"done","userName":"jdoe"})"},
        {"T", "\xC3\xBC\xE2\x82\xAC", "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f end", "",
         "{\"auditId\":\"@ID@\",\"auditTypeName\":\"T\",\"createdDate\":\"@DATE@\",\"description\":"
         "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f end\",\"userName\":\"\xC3\xBC\xE2\x82\xAC\"}"},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        AppendAuditRecord(c.type, c.user, c.description, c.data);
        expected.push_back(c.expected);
    }
    const std::string text = Queue();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Lines end in a line feed alone, never CR LF.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    auto lines = Lines(text);
    ASSERT_EQ(lines.size(), expected.size());
    std::set<std::string> ids;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(Masked(lines[i]), expected[i]);
        ids.insert(nlohmann::json::parse(lines[i])["auditId"].get<std::string>());
    }
    // Each auditId goes into a set, so a set the size of the line count shows no id repeats.
    EXPECT_EQ(ids.size(), lines.size());  // a new id per record
}

TEST_F(AuditQueueTest, CreatedDateIsTheUtcTimeWithZeroMilliseconds) {
    // Aim "now" at 2031-02-03 04:05:06.100 UTC.
    SYSTEMTIME target{2031, 2, 0, 3, 4, 5, 6, 100};
    FILETIME ft{}, now{};
    ASSERT_TRUE(SystemTimeToFileTime(&target, &ft));
    GetSystemTimeAsFileTime(&now);
    auto ticks = [](FILETIME f) { return (static_cast<LONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    // FILETIME counts 100 ns ticks, so dividing the tick difference by 10,000 gives the clock
    // offset in milliseconds.
    Advance((ticks(ft) - ticks(now)) / 10000);
    AppendAuditRecord("T", "u", "d", "");
    auto record = nlohmann::json::parse(Queue());
    // The 100 ms set above are written as ".000": the time is kept to the second.
    EXPECT_EQ(record["createdDate"], "2031-02-03T04:05:06.000Z");
}

TEST_F(AuditQueueTest, InvalidUtf8InARecordDropsItWithTheExceptionLine) {
    // The bad byte is in the user name here and inside the data on the next line. Each record is
    // dropped whole, and the queue file is never created.
    AppendAuditRecord("T", "bad\xFF", "d", "");
    AppendAuditRecord("T", "u", "d", "{\"x\":\"\xC3\x28\"}");
    EXPECT_EQ(Queue(), "");
    EXPECT_NE(LogText().find("[AuditQueue] Exception while writing audit event."), std::string::npos);
}

TEST_F(AuditQueueTest, WithoutLogDirectoryNothingIsWritten) {
    SetSettingValue("LogDirectory", "");
    AppendAuditRecord("T", "u", "d", "");
    // With no log directory set there is nowhere to write, so the file must not even be created.
    EXPECT_FALSE(fs::exists(File(kMain)));
}

TEST_F(AuditQueueTest, FullFilesRollOverToTheFirstSlotBelowTheLimit) {
    const uintmax_t kFull = kAuditQueueFileLimitBytes;
    struct Case {
        uintmax_t main;
        std::map<int, uintmax_t> slots;  // slot -> size
        int expected;                    // 0: main file
    } cases[] = {
        {kFull - 1, {}, 0},
        {kFull, {}, 1},
        {kFull, {{1, kFull}}, 2},
        {kFull, {{1, kFull}, {2, 10}, {3, 0}}, 2},
        {kFull, {{1, kFull + 5}, {3, 10}}, 2},
        {kFull, {{1, 10}}, 1},
        {0, {{1, 10}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("main=" + std::to_string(c.main) + " expected=" + std::to_string(c.expected));
        // Each case starts from an empty directory, so no files from the previous case remain.
        fs::remove_all(dir_);
        SetSize(File(kMain), c.main);
        for (const auto &[slot, size] : c.slots) SetSize(Slot(slot), size);
        std::map<fs::path, uintmax_t> before;
        // Records every file's size before the write, so the checks after it can show that only
        // the target grew.
        for (const auto &e : fs::directory_iterator(dir_)) before[e.path()] = fs::file_size(e.path());

        AppendAuditRecord("T", "rollover", "d", "");

        const fs::path target = c.expected == 0 ? File(kMain) : Slot(c.expected);
        ASSERT_TRUE(fs::exists(target));
        // A slot that did not exist before starts at size 0 and gets no leading line feed.
        const uintmax_t old = before.count(target) ? before[target] : 0;
        std::ifstream in(target, std::ios::binary);
        // Seeks past the old content so that only the appended bytes are read.
        in.seekg(static_cast<std::streamoff>(old));
        std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that ends in anything but a line feed (here the sparse zeros) gets one before the record.
        const std::string lead = old > 0 ? "\n" : "";
        ASSERT_GT(added.size(), lead.size());
        EXPECT_EQ(added.substr(0, lead.size()), lead);
        auto record = nlohmann::json::parse(added.substr(lead.size()));
        EXPECT_EQ(record["userName"], "rollover");
        for (const auto &[path, size] : before)
            if (path != target) {
                // Every file other than the target must keep its exact size.
                EXPECT_EQ(fs::file_size(path), size) << path;
            }
    }
}

TEST_F(AuditQueueTest, AllSlotsFullDropsTheEventWithItsLogLine) {
    SetSize(File(kMain), kAuditQueueFileLimitBytes);
    for (int slot = 1; slot <= kAuditQueueSlotCount; ++slot) SetSize(Slot(slot), kAuditQueueFileLimitBytes);
    // SelectAuditQueueFile takes the Windows-side directory and returns an empty string when there
    // is no room anywhere.
    EXPECT_EQ(SelectAuditQueueFile("C:\\Logs"), "");
    AppendAuditRecord("T", "u", "d", "");
    EXPECT_FALSE(fs::exists(Slot(100)));
    for (const auto &e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".jsonl") {
            // Every queue file is still exactly at the limit, so nothing was added to any of them.
            EXPECT_EQ(fs::file_size(e.path()), kAuditQueueFileLimitBytes);
        }
    EXPECT_NE(LogText().find("[AuditQueue] All queue file slots full " + kEmDash + " dropping event."),
              std::string::npos);
}

TEST_F(AuditQueueTest, ARecordAfterAPartialLineStartsItsOwnLine) {
    struct Case {
        std::string existing, lead;
    } cases[] = {
        {"", ""},
        {"{\"auditId\":\"a\"}\n", ""},
        {"{\"auditId\":\"a\",\"audit", "\n"},  // a writer died mid-record
        {"{\"auditId\":\"a\"}\r", "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.existing);
        fs::create_directories(dir_);
        // trunc rewrites the main file with exactly this case's starting content.
        std::ofstream(File(kMain), std::ios::binary | std::ios::trunc) << c.existing;
        AppendAuditRecord("T", "u", "d", "");
        const std::string text = Queue();
        ASSERT_EQ(text.substr(0, c.existing.size()), c.existing);
        const std::string rest = text.substr(c.existing.size());
        EXPECT_EQ(rest.substr(0, c.lead.size()), c.lead);
        const std::string line = rest.substr(c.lead.size());
        // The appended record has exactly one line feed, and it is its last byte.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(nlohmann::json::parse(line)["userName"], "u");
    }
}

TEST_F(AuditQueueTest, DeduplicationDropsRepeatsWithinAMinuteOfTheFirstAcceptedEvent) {
    // The map is per process: a user name of this test's own keeps other tests' entries out of the way.
    const std::string user = "dedup-" + std::to_string(GetCurrentProcessId());
    struct Step {
        LONGLONG advanceMs;
        bool deduplicate;
        bool written;
    } steps[] = {
        {0, false, true},       // without the flag: written, and not remembered
        {0, true, true},        // first accepted at t = 0
        {59900, true, false},   // inside the minute
        {100, true, true},      // 60,000 ms after the first accepted: written, now accepted at 60,000
        {30000, true, false},   // 30 s later: dropped
        {0, false, true},       // the flag off is always written
        {29900, true, false},   // 59,900 ms after 60,000
        {100, true, true},      // 120,000
        {-10000, true, true},   // the clock went back: a time in the future counts as expired
        {1000, true, false},
    };
    size_t expected = 0;
    for (const Step &s : steps) {
        Advance(s.advanceMs);
        ReportAuditEvent("USER_LOGIN_ERROR", user, "QR", "online", "windows_logon_failed", "d", "", s.deduplicate);
        expected += s.written;
        // The trace is added after the call, so it labels only the check below with the clock
        // offset.
        SCOPED_TRACE("at offset " + std::to_string(offset_));
        EXPECT_EQ(Lines(Queue()).size(), expected);
    }
    // Another reason, provider or user is another event.
    ReportAuditEvent("USER_LOGIN_ERROR", user, "QR", "online", "windows_time_skew", "d", "", true);
    ReportAuditEvent("USER_LOGIN_ERROR", user, "QR-Push", "online", "windows_logon_failed", "d", "", true);
    ReportAuditEvent("USER_LOGIN_ERROR", user + "x", "QR", "online", "windows_logon_failed", "d", "", true);
    // Each of the three differs from the remembered event in one field only, and each is written.
    EXPECT_EQ(Lines(Queue()).size(), expected + 3);
}

TEST_F(AuditQueueTest, EventDataMergesTheExtraObjectUnderTheStandardMembers) {
    const std::string m = MachineName();
    ASSERT_FALSE(m.empty());
    // The standard members in name order. Extra members are merged in by name, so "error" sorts
    // before them and "stage" after.
    const std::string standard = R"("machine":")" + m + R"(","mode":"online","provider":"QR","reason":"r")";
    struct Case {
        std::string provider, extra, data;
    } cases[] = {
        {"QR", "", "{" + standard + "}"},
        {"QR", "[1,2]", "{" + standard + "}"},
        {"QR", "42", "{" + standard + "}"},
        {"QR", "{broken", "{" + standard + "}"},
        {"QR", R"({"stage":"s","error":"e"})", R"({"error":"e",)" + standard + R"(,"stage":"s"})"},
        {"QR", R"({"provider":"X","machine":"Y","zz":[1,{"b":2,"a":1}]})", "{" + standard + R"(,"zz":[1,{"a":1,"b":2}]})"},
        {"Q\xFFR", "", R"({"machine":")" + m + R"(","mode":"online","provider":"Q)" "\xEF\xBF\xBD" R"(R","reason":"r"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        // The queue file is removed so that each case leaves exactly one line to check.
        fs::remove(File(kMain));
        ReportAuditEvent("CP_ENROLLMENT_FAILED", "jdoe", c.provider, "online", "r", "desc", c.extra, false);
        auto lines = Lines(Queue());
        ASSERT_EQ(lines.size(), 1u);
        auto record = nlohmann::json::parse(lines[0]);
        EXPECT_EQ(record["data"], c.data);
        EXPECT_EQ(record["auditTypeName"], "CP_ENROLLMENT_FAILED");
        EXPECT_EQ(record["description"], "desc");
    }
}

// ---- Other processes ----

TEST(AuditQueueChild, Append) {
    // Runs only when spawned with the "audit-append" role. It writes AUDIT_COUNT records tagged
    // with AUDIT_TAG, each with its index as the description.
    TW_CHILD_ROLE_ONLY("audit-append");
    const std::string tag = getenv("AUDIT_TAG");
    const int count = atoi(getenv("AUDIT_COUNT"));
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, W("Global\\TwAuditAppendGo"));
    ASSERT_NE(go, nullptr);
    // Both writers wait on the same event so they start together. The 20 s bound makes a child
    // whose parent never signals fail instead of hanging.
    ASSERT_EQ(WaitForSingleObject(go, 20000), WAIT_OBJECT_0);
    const std::string padding(3000, tag[0]);  // long lines make a torn write visible
    for (int i = 0; i < count; ++i) AppendAuditRecord("T", tag, std::to_string(i), padding);
}

TEST(AuditQueueChild, HoldMutex) {
    TW_CHILD_ROLE_ONLY("audit-hold");
    // Opens the queue's named mutex, or creates it if no one has yet, without owning it, then
    // waits to become its owner.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, W("Global\\KelvaroAuditQueueMutex"));
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 5000), WAIT_OBJECT_0);
    HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, W("Global\\TwAuditHeld"));
    ASSERT_NE(held, nullptr);
    SetEvent(held);
    if (std::string(getenv("AUDIT_HOLD")) == "exit") _exit(0);  // dies owning it: abandoned
    HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, W("Global\\TwAuditDone"));
    ASSERT_NE(done, nullptr);
    // The mutex is held until the parent signals done, or for at most 30 s.
    WaitForSingleObject(done, 30000);
    ReleaseMutex(mutex);
}

TEST_F(AuditQueueTest, TwoProcessesAppendingAtOnceLoseAndInterleaveNothing) {
    constexpr int kCount = 150;
    // A manual-reset event created unsignalled before the children start. They open it by name,
    // and one SetEvent releases both.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, W("Global\\TwAuditAppendGo"));
    ASSERT_NE(go, nullptr);
    auto argv = tw::testing::SelfAsChild("AuditQueueChild.Append");
    std::vector<pid_t> children;
    for (const char *tag : {"a", "b"})
        children.push_back(tw::testing::SpawnChild(
            argv, {{"TW_CHILD_ROLE", "audit-append"}, {"AUDIT_TAG", tag}, {"AUDIT_COUNT", std::to_string(kCount)}}));
    SetEvent(go);
    for (pid_t pid : children) EXPECT_EQ(tw::testing::WaitChild(pid, 120000), 0);
    CloseHandle(go);

    std::map<std::string, std::vector<int>> seen;
    for (const std::string &line : Lines(Queue())) {
        // Each child's per-process writes must land as whole lines; a torn or merged line would
        // fail to parse here.
        auto record = nlohmann::json::parse(line);  // throws on a torn or merged line
        const std::string tag = record["userName"];
        EXPECT_EQ(record["data"], std::string(3000, tag[0]));
        // Collects each writer's indices in file order, so the checks below see both losses and
        // reordering.
        seen[tag].push_back(std::stoi(record["description"].get<std::string>()));
    }
    for (const char *tag : {"a", "b"}) {
        ASSERT_EQ(seen[tag].size(), static_cast<size_t>(kCount)) << tag;
        for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[tag][i], i);  // each writer's order kept
    }
}

TEST_F(AuditQueueTest, AMutexHeldElsewhereDropsTheEventAndAnAbandonedOneIsTakenOver) {
    // Both events are created before any child is spawned, so each child can open them by name.
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, W("Global\\TwAuditHeld"));
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, W("Global\\TwAuditDone"));
    ASSERT_TRUE(held && done);
    auto argv = tw::testing::SelfAsChild("AuditQueueChild.HoldMutex");

    pid_t holder = tw::testing::SpawnChild(argv, {{"TW_CHILD_ROLE", "audit-hold"}, {"AUDIT_HOLD", "wait"}});
    // The parent waits until the child owns the mutex, otherwise its own append could take the
    // mutex first.
    ASSERT_EQ(WaitForSingleObject(held, 20000), WAIT_OBJECT_0);
    AppendAuditRecord("T", "while-held", "d", "");  // waits its 5000 ms, then gives up
    // done is signalled only after the append has returned, so the child owned the mutex for the
    // whole attempt.
    SetEvent(done);
    EXPECT_EQ(tw::testing::WaitChild(holder, 20000), 0);
    EXPECT_FALSE(fs::exists(File(kMain)));
    EXPECT_NE(LogText().find("[AuditQueue] Timed out waiting for queue mutex."), std::string::npos);

    // Resetting held makes the next wait see the second child's signal and not the first child's.
    ResetEvent(held);
    pid_t dier = tw::testing::SpawnChild(argv, {{"TW_CHILD_ROLE", "audit-hold"}, {"AUDIT_HOLD", "exit"}});
    ASSERT_EQ(WaitForSingleObject(held, 20000), WAIT_OBJECT_0);
    // The child has exited while owning the mutex before the append starts, so the append finds it
    // abandoned.
    EXPECT_EQ(tw::testing::WaitChild(dier, 20000), 0);
    AppendAuditRecord("T", "after-abandon", "d", "");
    auto lines = Lines(Queue());
    // Exactly one line is present, which also shows the record attempted while the mutex was held
    // was never written.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["userName"], "after-abandon");
    CloseHandle(held);
    CloseHandle(done);
}

}  // namespace
