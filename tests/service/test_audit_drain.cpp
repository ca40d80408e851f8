// The audit queue's drain against the identity-server stand-in: batches of 100 in slot order, emptied numbered
// files deleted, rejections and failures, the audit-type back-off, a cycle's bounded cost on large files and
// over-long lines, and writers appending while the drainer runs, counted against what the server accepted.
#include <windows.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "audit_drain.h"
#include "audit_queue.h"
#include "child_process.h"
#include "identity_server/audit.h"
#include "service_fixture.h"
#include "settings_store.h"
#include "test_util.h"

namespace {

using namespace svctest;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kType[] = "CP_LOGON_SUCCESS";

std::string Record(int n, const std::string &type = kType, const std::string &user = "nobody") {
    return json{{"auditId", "id-" + std::to_string(n)},
                {"auditTypeName", type},
                {"userName", user},
                {"description", std::to_string(n)},
                {"data", "{}"},
                {"createdDate", "2026-03-05T10:00:00.000Z"}}
        .dump();
}

// What the calling thread has read and written through the kernel so far (files, the registry's database,
// sockets): a cycle's cost in bytes, whatever the machine's speed.
struct ThreadIo {
    unsigned long long read = 0, written = 0;
};
ThreadIo ThreadIoNow() {
    ThreadIo io;
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    unsigned long long value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") io.read = value;
        if (key == "wchar:") io.written = value;
    }
    return io;
}
ThreadIo IoOf(const std::function<void()> &work) {
    const ThreadIo before = ThreadIoNow();
    work();
    const ThreadIo after = ThreadIoNow();
    return {after.read - before.read, after.written - before.written};
}
// Room for what a cycle reads and writes besides the queue file: settings, its log lines, a bulk upload.
constexpr unsigned long long kOtherIo = 512 * 1024;

class AuditDrainTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        StartServer();
        identity_server::AddAuditRoutes(*server_);
        identity_server::SetAuditTypes(*server_, json::array({{{"Name", kType}, {"AuditTypeId", "type-1"}}}));
        ResetAuditDrainState();
        dir_ = host("drive_c/Logs");
        fs::create_directories(dir_);
    }
    void TearDown() override {
        ResetAuditDrainState();
        ServiceTest::TearDown();
    }
    fs::path File(int slot) const {
        return fs::path(dir_) / (slot == 0 ? std::string("~tarnwick-audit.jsonl")
                                           : "~tarnwick-audit-" + std::to_string(slot) + ".jsonl");
    }
    void Write(int slot, int from, int count, const std::string &extra = "") const {
        std::ofstream out(File(slot), std::ios::binary | std::ios::app);
        for (int i = from; i < from + count; ++i) out << Record(i) << "\n" << extra;
    }
    std::string Bytes(int slot) const {
        std::ifstream in(File(slot), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::vector<int> FileNumbers(int slot) const {
        std::vector<int> out;
        std::ifstream in(File(slot));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(std::stoi(json::parse(line)["description"].get<std::string>()));
        return out;
    }
    std::vector<int> Accepted() const {
        std::vector<int> out;
        for (const json &item : identity_server::AcceptedAuditItems(*server_))
            out.push_back(std::stoi(item["Description"].get<std::string>()));
        return out;
    }
    static std::vector<int> Range(int from, int count) {
        std::vector<int> out;
        for (int i = from; i < from + count; ++i) out.push_back(i);
        return out;
    }
    std::string dir_;
};

TEST_F(AuditDrainTest, TwoHundredFiftyLinesGoInThreeCyclesAndTheMainFileStays) {
    Write(0, 1, 250, "\n");  // blank lines between records are dropped
    DrainAuditQueue();
    EXPECT_EQ(Accepted(), Range(1, 100));
    EXPECT_EQ(FileNumbers(0), Range(101, 150));
    DrainAuditQueue();
    DrainAuditQueue();
    EXPECT_EQ(Accepted(), Range(1, 250));
    ASSERT_TRUE(fs::exists(File(0)));
    EXPECT_EQ(fs::file_size(File(0)), 0u);
    EXPECT_TRUE(Logged("[AuditQueue] Draining 50 pending event(s)."));
    EXPECT_TRUE(Logged("[AuditQueue] Bulk sent: 50 event(s)."));
    const json item = identity_server::AcceptedAuditItems(*server_)[0];
    EXPECT_EQ(item["AuditTypeId"], "type-1");
    EXPECT_EQ(item["UserId"], kUnknownServerUserId);
    EXPECT_EQ(item["ActorUserId"], kUnknownServerUserId);
    EXPECT_EQ(item["AuditId"], "id-1");
}

// The drainer reads only the head of a file for a batch and writes back what follows it byte for byte, so a
// cycle's cost does not grow with the queue behind it: lines of 1 KB spanning read chunks, CRLF endings, blank
// lines, and a last record cut short by a writer that died, which the next append closes.
TEST_F(AuditDrainTest, ABatchComesFromTheHeadOfALargeFileAndTheRestStaysAsItWas) {
    std::string text;
    size_t restAt = 0;
    for (int i = 1; i <= 250; ++i) {
        json record = json::parse(Record(i));
        record["data"] = std::string(1000, 'd');
        text += record.dump() + "\r\n";
        if (i % 7 == 0) text += "\r\n";
        if (i == 100) restAt = text.size();
    }
    text += R"({"auditId":"cut)";
    {
        std::ofstream out(File(0), std::ios::binary);
        out << text;
    }
    DrainAuditQueue();
    EXPECT_EQ(Accepted(), Range(1, 100));
    std::ifstream in(File(0), std::ios::binary);
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(rest == text.substr(restAt)) << rest.size() << " bytes left, " << text.size() - restAt << " expected";

    AppendAuditRecord(kType, "writer", "251", "{}");
    for (int i = 0; i < 3; ++i) DrainAuditQueue();
    EXPECT_EQ(Accepted(), Range(1, 251));  // the cut record is dropped as broken
    EXPECT_EQ(fs::file_size(File(0)), 0u);
}

// A queue too big to move gives up its head in place: the sent lines become blank lines, what follows stays byte
// for byte, and no cycle reads or writes more than a window of it, also after a restart forgot where the blank head
// ends. Once the rest fits a window it moves to the front as it stands.
TEST_F(AuditDrainTest, ABigQueueGivesUpItsHeadInPlaceUntilTheRestFitsAWindow) {
    constexpr int kLines = 3000;
    std::string text;
    std::vector<size_t> after(kLines + 1, 0);  // after[n]: where the line following record n starts
    for (int i = 1; i <= kLines; ++i) {
        json record = json::parse(Record(i));
        record["data"] = std::string(1000, 'd');
        text += record.dump() + "\r\n";
        after[i] = text.size();
    }
    ASSERT_GT(text.size(), 3 * kAuditDrainWindowBytes);
    std::ofstream(File(0), std::ios::binary) << text;

    LoadAuditTypes();
    ThreadIo cost = IoOf(DrainAuditQueue);
    EXPECT_EQ(Accepted(), Range(1, 100));
    std::string now = Bytes(0);
    ASSERT_EQ(now.size(), text.size());
    EXPECT_EQ(now.find_first_not_of('\n'), after[100]);
    EXPECT_TRUE(now.compare(after[100], std::string::npos, text, after[100]) == 0);
    EXPECT_LE(cost.read, kOtherIo);
    EXPECT_LE(cost.written, kOtherIo);

    ResetAuditDrainState();  // a restart: the blank head is read as blank lines
    ThreadIo most;
    int sent = 100;
    for (int cycle = 0; cycle < kLines / 100 && fs::file_size(File(0)) == text.size(); ++cycle) {
        cost = IoOf(DrainAuditQueue);
        most = {std::max(most.read, cost.read), std::max(most.written, cost.written)};
        sent = static_cast<int>(Accepted().size());
    }
    EXPECT_EQ(Accepted(), Range(1, sent));
    EXPECT_LE(text.size() - after[sent], kAuditDrainWindowBytes);
    EXPECT_TRUE(Bytes(0) == text.substr(after[sent])) << "moved to the front byte for byte after record " << sent;
    EXPECT_LE(most.read, 2 * kAuditDrainWindowBytes + kOtherIo);
    EXPECT_LE(most.written, kAuditDrainWindowBytes + kOtherIo);

    for (int cycle = 0; cycle < kLines / 100 && Accepted().size() < kLines; ++cycle) DrainAuditQueue();
    EXPECT_EQ(Accepted(), Range(1, kLines));
    EXPECT_EQ(fs::file_size(File(0)), 0u);
}

// The drainer's knowledge of a blanked head belongs to that file: a file put in its place is read from its start.
TEST_F(AuditDrainTest, AQueueFileReplacedBehindTheDrainerIsReadFromItsStart) {
    const auto write = [&](int from, int count) {
        std::ofstream out(File(0), std::ios::binary);
        for (int i = from; i < from + count; ++i) {
            json record = json::parse(Record(i));
            record["data"] = std::string(1000, 'd');
            out << record.dump() << "\n";
        }
    };
    write(1, 1500);
    DrainAuditQueue();
    ASSERT_EQ(Accepted(), Range(1, 100));
    ASSERT_EQ(Bytes(0)[0], '\n');  // its head blanked in place

    fs::remove(File(0));
    write(5001, 150);
    DrainAuditQueue();
    const std::vector<int> accepted = Accepted();
    ASSERT_EQ(accepted.size(), 200u);
    EXPECT_EQ(std::vector<int>(accepted.begin() + 100, accepted.end()), Range(5001, 100));
}

// A file of NUL bytes has no line at all: each cycle drops one window of it (logged once) and holds the queue mutex
// for no more than that, so a writer appending meanwhile never waits out its bound; its records arrive after the
// junk is gone.
TEST_F(AuditDrainTest, AFileWithoutLineFeedsGoesAWindowPerCycleAndAnAppendMeanwhileIsKept) {
    constexpr size_t kJunk = 20 * 1024 * 1024;
    std::ofstream(File(0), std::ios::binary) << std::string(kJunk, '\0');
    LoadAuditTypes();

    std::atomic<bool> drained{false};
    ThreadIo cost;
    std::thread drainer([&] {
        cost = IoOf(DrainAuditQueue);
        drained = true;
    });
    // Appending goes on until the cycle is over, so appends meet the drainer however fast either runs.
    int appended = 0;
    do {
        AppendAuditRecord(kType, "writer", std::to_string(appended++), "{}");
    } while (!drained);
    drainer.join();
    EXPECT_FALSE(Logged("[AuditQueue] Timed out waiting for queue mutex."));
    EXPECT_LE(cost.read, kAuditDrainWindowBytes + kOtherIo);
    EXPECT_LE(cost.written, kAuditDrainWindowBytes + kOtherIo);
    const std::string dropped =
        "[AuditQueue] Dropping a queue line longer than 1048576 bytes in C:\\Logs\\~tarnwick-audit.jsonl.";
    EXPECT_EQ(Count(dropped), 1u) << Log();

    for (size_t cycle = 0; cycle < 2 * kJunk / kAuditDrainWindowBytes && Accepted().size() < size_t(appended); ++cycle)
        DrainAuditQueue();
    EXPECT_EQ(Accepted(), Range(0, appended));
    EXPECT_EQ(fs::file_size(File(0)), 0u);
    EXPECT_EQ(Count(dropped), 1u);
}

// A line longer than a window between records (a writer gone wrong) is dropped as bad; the records on either side
// arrive, CRLF endings and a last record without its line feed included.
TEST_F(AuditDrainTest, ALineLongerThanAWindowIsDroppedAndTheRecordsAroundItArrive) {
    {
        std::ofstream out(File(0), std::ios::binary);
        for (int i = 1; i <= 5; ++i) out << Record(i) << "\n";
        out << std::string(kAuditDrainWindowBytes * 5 / 2, 'x') << "\r\n";
        for (int i = 6; i <= 9; ++i) out << Record(i) << "\r\n";
        out << Record(10);  // no LF: a writer died after its record
    }
    for (int cycle = 0; cycle < 10 && Accepted().size() < 10; ++cycle) DrainAuditQueue();
    EXPECT_EQ(Accepted(), Range(1, 10));
    EXPECT_EQ(Count("[AuditQueue] Dropping a queue line longer than 1048576 bytes"), 1u);
    EXPECT_EQ(fs::file_size(File(0)), 0u);
}

TEST_F(AuditDrainTest, NumberedFilesDrainInSlotOrderAndAnEmptiedOneIsDeleted) {
    std::ofstream(File(0), std::ios::binary) << "\n\r\n\n";  // a main file without a line, left as it is
    Write(10, 1000, 1);
    Write(7, 700, 1);
    Write(2, 200, 1);
    for (int i = 0; i < 3; ++i) DrainAuditQueue();
    EXPECT_EQ(Accepted(), (std::vector<int>{200, 700, 1000}));
    for (int slot : {2, 7, 10}) EXPECT_FALSE(fs::exists(File(slot))) << slot;
    EXPECT_EQ(Bytes(0), "\n\r\n\n");
    for (const auto &[path, slot] : std::vector<std::pair<std::string, int>>{
             {"C:\\Logs\\~tarnwick-audit.jsonl", 0}, {"~tarnwick-audit-7.jsonl", 7}, {"~tarnwick-audit-x.jsonl", 0},
             {"~tarnwick-audit-7.jsonl.bak", 0}, {"~tarnwick-audit-12.jsonlx", 0}})
        EXPECT_EQ(GetAuditQueueFileIndex(path), slot) << path;
}

TEST_F(AuditDrainTest, FiveRejectionsDropTheBatchAndAFiveHundredKeepsItWithoutCounting) {
    Write(0, 1, 3);
    identity_server::FailAuditBatches(*server_, 1, 500);
    DrainAuditQueue();
    EXPECT_TRUE(Logged("[AuditQueue] Bulk send failed (status=500). Re-queuing events."));
    EXPECT_EQ(FileNumbers(0), Range(1, 3));

    identity_server::RejectAuditBatches(*server_, 4, "bad batch");
    for (int i = 0; i < 4; ++i) DrainAuditQueue();
    EXPECT_TRUE(Logged("Re-queuing events (attempt 4 of 5)."));
    EXPECT_EQ(FileNumbers(0), Range(1, 3));
    identity_server::FailAuditBatches(*server_, 1, 500);  // a failure between does not restart the count
    DrainAuditQueue();
    identity_server::RejectAuditBatches(*server_, 1, "bad batch");
    DrainAuditQueue();
    Write(0, 4, 1);
    EXPECT_TRUE(Logged("[AuditQueue] Bulk rejected 5 times in a row ("));
    EXPECT_TRUE(Logged("dropping 3 event(s)."));
    EXPECT_TRUE(Accepted().empty());
    EXPECT_EQ(FileNumbers(0), Range(4, 1));
    DrainAuditQueue();
    EXPECT_EQ(Accepted(), Range(4, 1));
}

TEST_F(AuditDrainTest, UnknownTypesAndBrokenLinesAreDroppedAndAnHtmlAnswerCountsAsDelivered) {
    {
        std::ofstream out(File(0), std::ios::binary);
        out << "{broken\n" << Record(1, "NO_SUCH_TYPE") << "\n" << R"({"auditTypeName":5})" << "\n[1,2]\n"
            << R"({"auditId":"id-2","auditTypeName":"CP_LOGON_SUCCESS","userName":"bad)" "\xC3\x28" R"(","description":"2"})"
            << "\n";
    }
    DrainAuditQueue();
    EXPECT_TRUE(Logged("[AuditQueue] Unknown audit type: NO_SUCH_TYPE"));
    // Every line dropped as bad is said, with why.
    const std::string in = " in C:\\Logs\\~tarnwick-audit.jsonl.";
    EXPECT_EQ(Count("[AuditQueue] Dropping a queue line that is not an audit record" + in), 3u) << Log();
    EXPECT_EQ(Count("[AuditQueue] Dropping a queue line that is not valid UTF-8" + in), 1u) << Log();
    EXPECT_EQ(fs::file_size(File(0)), 0u);  // all dropped, nothing sent
    EXPECT_TRUE(Requests("POST", identity_server::kAuditBulkPath).empty());

    Write(0, 1, 2);
    server_->AddFault(identity_server::Fault::FromJson(
        json{{"path", identity_server::kAuditBulkPath}, {"status", 200}, {"body", "<html>maintenance</html>"}, {"times", 1}}));
    DrainAuditQueue();
    EXPECT_TRUE(Logged("[AuditQueue] Bulk sent: 2 event(s)."));
    EXPECT_EQ(fs::file_size(File(0)), 0u);
}

TEST_F(AuditDrainTest, FailedTypeLoadsBackOffOneTwoFourCyclesAndASuccessIsNeverRepeated) {
    Write(0, 1, 1);
    server_->AddFault(identity_server::Fault::FromJson(
        json{{"path", identity_server::kAuditTypesPath}, {"status", 503}, {"times", 3}}));
    std::vector<int> loads;
    for (int cycle = 1; cycle <= 12; ++cycle) {
        const size_t before = Requests("GET", identity_server::kAuditTypesPath).size();
        DrainAuditQueue();
        if (Requests("GET", identity_server::kAuditTypesPath).size() > before) loads.push_back(cycle);
    }
    EXPECT_EQ(loads, (std::vector<int>{1, 3, 6, 11}));
    EXPECT_TRUE(Logged("[AuditQueue] Failed to load audit types (status=503). Retry after 4 drain cycle(s)."));
    EXPECT_EQ(Accepted(), Range(1, 1));
}

// What a tree holds, links not followed: relative path -> "file:<content>", "dir" or "link:<target>".
std::map<std::string, std::string> Tree(const fs::path &root) {
    std::map<std::string, std::string> tree;
    const auto describe = [](const fs::directory_entry &e) -> std::string {
        if (e.is_symlink()) return "link:" + fs::read_symlink(e.path()).string();
        if (e.is_directory()) return "dir";
        std::ifstream in(e.path(), std::ios::binary);
        return "file:" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    if (!fs::exists(fs::symlink_status(root))) return tree;
    const fs::directory_entry top(root);
    tree["."] = describe(top);
    if (top.is_directory() && !top.is_symlink())
        for (const auto &e : fs::recursive_directory_iterator(root)) tree[fs::relative(e.path(), root).string()] = describe(e);
    return tree;
}

// A directory or a link under a queue file's name, the main file's or a numbered one's, put there by anyone who may
// write in the log folder: writers take the next slot and the drainer passes it over, each saying so once however
// often they meet it; nothing it holds or points at changes, and every event appended meanwhile arrives.
TEST_F(AuditDrainTest, SlotsThatAreNotFilesAreNeverTouchedAndNoEventIsLost) {
    enum Kind { Directory, LinkToFile, LinkToDirectory, DanglingLink, HardLink };
    const struct {
        const char *what;
        Kind kind;
    } kinds[] = {{"a directory", Directory},
                 {"a link to a file outside the log folder", LinkToFile},
                 {"a link to a directory", LinkToDirectory},
                 {"a dangling link", DanglingLink},
                 {"a hard link to a file outside the log folder", HardLink}};
    const fs::path outside = host("drive_c/Outside");
    // A full main file of junk: the drainer needs a cycle per window to get past it.
    constexpr int kCycles = kAuditQueueFileLimitBytes / kAuditDrainWindowBytes + 20;
    int next = 0;
    for (int slot : {0, 1}) {
        for (const auto &c : kinds) {
            SCOPED_TRACE(std::string(c.what) + " as " + (slot == 0 ? "the main file" : "slot 1"));
            ClearLog();  // the whole log folder, queue files and all
            fs::remove_all(outside);
            fs::create_directories(dir_);
            fs::create_directories(outside / "Dir");
            ResetAuditDrainState();
            identity_server::ForgetAcceptedAuditItems(*server_);
            // Records outside the queue: a drainer that read through the slot would send them.
            std::ofstream(outside / "target.jsonl", std::ios::binary) << Record(9001) << "\n" << Record(9002) << "\n";
            std::ofstream(outside / "Dir" / "inner.jsonl", std::ios::binary) << Record(9003) << "\n";
            if (slot == 1) {
                std::ofstream(File(0), std::ios::binary).close();
                fs::resize_file(File(0), kAuditQueueFileLimitBytes);
            }
            const fs::path at = File(slot);
            switch (c.kind) {
            case Directory:
                fs::create_directory(at);
                std::ofstream(at / "inner.jsonl", std::ios::binary) << Record(9004) << "\n";
                break;
            case LinkToFile: fs::create_symlink(outside / "target.jsonl", at); break;
            case LinkToDirectory: fs::create_symlink(outside / "Dir", at); break;
            case DanglingLink: fs::create_symlink(outside / "missing.jsonl", at); break;
            case HardLink: fs::create_hard_link(outside / "target.jsonl", at); break;
            }
            const auto outsideBefore = Tree(outside);
            const auto slotBefore = Tree(at);

            std::vector<int> appended;
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < 3; ++i) {
                    AppendAuditRecord(kType, "writer", std::to_string(next), "{}");
                    appended.push_back(next++);
                }
                for (int cycle = 0; cycle < kCycles && Accepted().size() < appended.size(); ++cycle) DrainAuditQueue();
            }
            EXPECT_EQ(Accepted(), appended);
            EXPECT_EQ(Tree(outside), outsideBefore);
            EXPECT_EQ(Tree(at), slotBefore);
            EXPECT_EQ(Count("[AuditQueue] Queue slot C:\\Logs\\" + at.filename().string() +
                            " is not a plain file (a directory or a link); passing it over."),
                      1u)
                << Log();
            EXPECT_FALSE(Logged("[AuditQueue] Failed to open queue file for append."));
        }
    }
}

// ---- A writer in another process ----

TEST(AuditDrainChild, Append) {
    TW_CHILD_ROLE_ONLY("audit-drain-append");
    const int count = atoi(getenv("AUDIT_COUNT"));
    for (int i = 0; i < count; ++i) AppendAuditRecord(kType, "writer", std::to_string(i), "{}");
}

TEST_F(AuditDrainTest, AWriterAppendingWhileTheDrainerRunsLosesAndDuplicatesNothing) {
    constexpr int kCount = 4000;
    auto argv = tw::testing::SelfAsChild("AuditDrainChild.Append");
    const pid_t writer =
        tw::testing::SpawnChild(argv, {{"TW_CHILD_ROLE", "audit-drain-append"}, {"AUDIT_COUNT", std::to_string(kCount)}});
    // Every other batch fails once, so re-queued batches meet fresh appends too.
    bool writerDone = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int cycle = 0; (!writerDone || Accepted().size() < static_cast<size_t>(kCount)) &&
                        std::chrono::steady_clock::now() < deadline;
         ++cycle) {
        if (cycle % 2) identity_server::FailAuditBatches(*server_, 1, 500);
        DrainAuditQueue();
        if (!writerDone) {
            int status = 0;
            writerDone = waitpid(writer, &status, WNOHANG) == writer;
            if (writerDone) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
        }
    }
    if (!writerDone) {
        EXPECT_EQ(tw::testing::WaitChild(writer, 1000), 0);
    }
    std::map<int, int> seen;
    for (int n : Accepted()) ++seen[n];
    EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
    for (const auto &[n, times] : seen) EXPECT_EQ(times, 1) << "line " << n << " accepted " << times << " times";
    EXPECT_EQ(seen.begin()->first, 0);
    EXPECT_EQ(seen.rbegin()->first, kCount - 1);
}

}  // namespace
