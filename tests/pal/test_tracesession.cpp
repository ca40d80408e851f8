// Trace sessions: start, enable a provider, flush and stop into the session's log file, and the errors.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <evntprov.h>
#include <evntrace.h>
#include <windows.h>

#include "machine_fixture.h"
#include "wide_string.h"

namespace {

// Provider GUID that each test both registers with EventRegister and enables on its sessions.
const GUID kProvider = {0x5A1E7C11, 0x2B3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};

// One contiguous block: the API header followed by room for the log file and session name, so
// BufferSize (set to sizeof Properties) covers all three and the two offsets point inside it.
struct Properties {
    EVENT_TRACE_PROPERTIES p;
    WCHAR logFile[260];
    WCHAR name[64];
};

// Builds a valid starting block; a null logFile leaves the file name empty through
// zero-initialisation, and the name slot stays empty for StartTraceW to fill. The copy takes
// length + 1 units so the terminator comes along, so the caller's path must fit in 260 units
// including it.
Properties MakeProperties(const char16_t *logFile, ULONG mode) {
    Properties pr{};
    pr.p.Wnode.BufferSize = sizeof pr;
    pr.p.Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    pr.p.Wnode.ClientContext = 1;
    pr.p.LogFileMode = mode;
    pr.p.LogFileNameOffset = offsetof(Properties, logFile);
    pr.p.LoggerNameOffset = offsetof(Properties, name);
    if (logFile) std::char_traits<char16_t>::copy(pr.logFile, logFile, std::char_traits<char16_t>::length(logFile) + 1);
    return pr;
}

// Control codes the provider's callback received, in arrival order; SetUp empties it before every
// test.
std::vector<ULONG> Codes;
void WINAPI Record(LPCGUID, ULONG code, UCHAR, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR, PVOID) {
    Codes.push_back(code);
}

class TraceSession : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::filesystem::create_directories(host("drive_c/Traces"));
        Codes.clear();
    }
    // Reads C:\Traces\name whole through the machine's host path; a missing file gives an empty
    // string, since nothing is streamed from a stream that failed to open.
    std::string File(const char *name) {
        std::ifstream in(host(std::string("drive_c/Traces/") + name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(TraceSession, EventsOfEnabledProvidersReachTheLogFile) {
    REGHANDLE reg = 0;
    ASSERT_EQ(EventRegister(&kProvider, Record, nullptr, &reg), (ULONG)ERROR_SUCCESS);
    EventWriteString(reg, TRACE_LEVEL_ERROR, 0, u"before any session");

    // With header mode the file is created and its header written by StartTraceW itself, as the
    // prefix check below shows.
    Properties pr = MakeProperties(u"C:\\Traces\\one.etl", EVENT_TRACE_FILE_MODE_SEQUENTIAL | EVENT_TRACE_ADD_HEADER_MODE);
    TRACEHANDLE session = 0;
    ASSERT_EQ(StartTraceW(&session, u"Diag Session", &pr.p), (ULONG)ERROR_SUCCESS);
    EXPECT_NE(session, 0u);
    EXPECT_EQ(WString(pr.name), WString(u"Diag Session"));
    // rfind with start 0 only matches at position 0, so this is a prefix check.
    EXPECT_EQ(File("one.etl").rfind("# ETW session Diag Session", 0), 0u);  // created at start, with its header

    // The callback runs before EnableTraceEx2 returns, so Codes can be checked at once.
    ASSERT_EQ(EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, TRACE_LEVEL_WARNING, 0, 0, 0,
                             nullptr), (ULONG)ERROR_SUCCESS);
    EXPECT_EQ(Codes, std::vector<ULONG>{EVENT_CONTROL_CODE_ENABLE_PROVIDER});
    // A provider counts as enabled for its session's level and more severe ones; VERBOSE is a
    // higher level than WARNING, so it is off.
    EXPECT_TRUE(EventProviderEnabled(reg, TRACE_LEVEL_WARNING, 0));
    EXPECT_FALSE(EventProviderEnabled(reg, TRACE_LEVEL_VERBOSE, 0));
    EventWriteString(reg, TRACE_LEVEL_ERROR, 0, u"first");
    EventWriteString(reg, TRACE_LEVEL_VERBOSE, 0, u"too detailed");

    Properties q = MakeProperties(nullptr, 0);
    // Handle 0 with a name looks the session up by name, compared without case ("DIAG session"
    // finds "Diag Session"), and the call fills q with the handle in HistoricalContext and the log
    // file name.
    ASSERT_EQ(ControlTraceW(0, u"DIAG session", &q.p, EVENT_TRACE_CONTROL_FLUSH), (ULONG)ERROR_SUCCESS);
    EXPECT_EQ(q.p.Wnode.HistoricalContext, session);
    EXPECT_EQ(WString(q.logFile), WString(u"C:\\Traces\\one.etl"));
    EXPECT_NE(File("one.etl").find(" first\n"), std::string::npos);
    EventWriteString(reg, TRACE_LEVEL_WARNING, 0, u"second");

    // Stopping writes what is still buffered ("second") and disables the provider, which sends the
    // callback the disable code.
    ASSERT_EQ(ControlTraceW(session, nullptr, &q.p, EVENT_TRACE_CONTROL_STOP), (ULONG)ERROR_SUCCESS);
    EventWriteString(reg, TRACE_LEVEL_ERROR, 0, u"after stop");
    std::string log = File("one.etl");
    EXPECT_EQ(log.find("before any session"), std::string::npos);
    EXPECT_EQ(log.find("too detailed"), std::string::npos);
    // find equal to rfind means "first" appears once, so the flush did not write it again at stop.
    EXPECT_EQ(log.find("first"), log.rfind("first"));  // flushed once
    EXPECT_NE(log.find(" second\n"), std::string::npos);
    EXPECT_EQ(log.find("after stop"), std::string::npos);
    EXPECT_EQ(Codes.back(), (ULONG)EVENT_CONTROL_CODE_DISABLE_PROVIDER);
    EXPECT_FALSE(EventProviderEnabled(reg, TRACE_LEVEL_ERROR, 0));

    // A stopped session is gone, so a second stop finds no instance.
    EXPECT_EQ(ControlTraceW(session, nullptr, &q.p, EVENT_TRACE_CONTROL_STOP), (ULONG)ERROR_WMI_INSTANCE_NOT_FOUND);
    EventUnregister(reg);
}

TEST_F(TraceSession, ProviderStaysEnabledWhileAnySessionWantsIt) {
    REGHANDLE reg = 0;
    ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &reg), (ULONG)ERROR_SUCCESS);
    // Delayed open: no file at start; it exists by the time session A is stopped and read at the
    // end.
    Properties a = MakeProperties(u"C:\\Traces\\a.etl", EVENT_TRACE_DELAY_OPEN_FILE_MODE);
    // Real-time mode needs no log file, unlike the "no file, not real-time" case in BadRequests.
    Properties b = MakeProperties(nullptr, EVENT_TRACE_REAL_TIME_MODE);
    TRACEHANDLE ha = 0, hb = 0;
    ASSERT_EQ(StartTraceW(&ha, u"A", &a.p), (ULONG)ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(host("drive_c/Traces/a.etl")));  // delayed open
    ASSERT_EQ(StartTraceW(&hb, u"B", &b.p), (ULONG)ERROR_SUCCESS);
    ASSERT_EQ(EnableTraceEx(&kProvider, nullptr, ha, 1, TRACE_LEVEL_ERROR, 0, 0, 0, nullptr), (ULONG)ERROR_SUCCESS);
    ASSERT_EQ(EnableTraceEx2(hb, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, TRACE_LEVEL_VERBOSE, 0, 0, 0, nullptr),
              (ULONG)ERROR_SUCCESS);
    // The provider's level is the highest asked by any session: VERBOSE from B over ERROR from A.
    EXPECT_TRUE(EventProviderEnabled(reg, TRACE_LEVEL_VERBOSE, 0));  // the higher level of the two

    Properties q = MakeProperties(nullptr, 0);
    ASSERT_EQ(ControlTraceW(hb, nullptr, &q.p, EVENT_TRACE_CONTROL_STOP), (ULONG)ERROR_SUCCESS);
    // After B stops, only A's ERROR level is left.
    EXPECT_TRUE(EventProviderEnabled(reg, TRACE_LEVEL_ERROR, 0));
    EXPECT_FALSE(EventProviderEnabled(reg, TRACE_LEVEL_VERBOSE, 0));
    EventWriteString(reg, TRACE_LEVEL_ERROR, 0, u"kept by A");
    // Stops A by its name in lower case, handle 0.
    ASSERT_EQ(ControlTraceW(0, u"a", &q.p, EVENT_TRACE_CONTROL_STOP), (ULONG)ERROR_SUCCESS);
    EXPECT_FALSE(EventProviderEnabled(reg, TRACE_LEVEL_ERROR, 0));
    EXPECT_NE(File("a.etl").find("kept by A"), std::string::npos);
    EventUnregister(reg);
}

TEST_F(TraceSession, BadRequests) {
    Properties good = MakeProperties(u"C:\\Traces\\x.etl", EVENT_TRACE_FILE_MODE_SEQUENTIAL);
    TRACEHANDLE h = 0;
    // A live session named "Taken" lets the first case collide on the name.
    ASSERT_EQ(StartTraceW(&h, u"Taken", &good.p), (ULONG)ERROR_SUCCESS);

    // Each case mutates a fresh valid block, then starts it under its own name; "S5" needs 3 units
    // with its terminator but the offset sizeof(Properties) - 2 leaves 2 bytes, one unit, and the
    // missing-folder path "C:\None\x.etl" is 13 units, so 14 copies its terminator too.
    struct Case {
        const char *what;
        void (*change)(Properties &);
        const char16_t *name;
        ULONG result;
    } cases[] = {
        {"name in use, other case", [](Properties &) {}, u"TAKEN", ERROR_ALREADY_EXISTS},
        {"short block", [](Properties &p) { p.p.Wnode.BufferSize = sizeof(EVENT_TRACE_PROPERTIES) - 1; }, u"S1",
         ERROR_BAD_LENGTH},
        {"no traced-guid flag", [](Properties &p) { p.p.Wnode.Flags = 0; }, u"S2", ERROR_INVALID_PARAMETER},
        {"no file, not real-time", [](Properties &p) { p.logFile[0] = 0; }, u"S3", ERROR_INVALID_PARAMETER},
        {"file name runs past the block",
         [](Properties &p) {
             // With every unit of both arrays set, no terminator for the file name lies before the
             // end of BufferSize.
             for (auto &c : p.logFile) c = u'x';
             for (auto &c : p.name) c = u'x';
             p.p.LoggerNameOffset = 0;
         },
         u"S4", ERROR_BAD_LENGTH},
        {"no room for the session name", [](Properties &p) { p.p.LoggerNameOffset = sizeof(Properties) - 2; }, u"S5",
         ERROR_BAD_LENGTH},
        {"missing folder", [](Properties &p) { std::char_traits<char16_t>::copy(p.logFile, u"C:\\None\\x.etl", 14); },
         u"S6", ERROR_PATH_NOT_FOUND},
        {"empty name", [](Properties &) {}, u"", ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        Properties p = MakeProperties(u"C:\\Traces\\y.etl", EVENT_TRACE_FILE_MODE_SEQUENTIAL);
        c.change(p);
        TRACEHANDLE other = 7;
        EXPECT_EQ(StartTraceW(&other, c.name, &p.p), c.result) << c.what;
        // A failed start writes 0 over the handle, which began as 7.
        EXPECT_EQ(other, 0u) << c.what;
    }
    Properties q = MakeProperties(nullptr, 0);
    EXPECT_EQ(ControlTraceW(h, nullptr, nullptr, EVENT_TRACE_CONTROL_QUERY), (ULONG)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ControlTraceW(0, u"Unknown", &q.p, EVENT_TRACE_CONTROL_QUERY), (ULONG)ERROR_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(ControlTraceW(h, nullptr, &q.p, 9), (ULONG)ERROR_INVALID_PARAMETER);
    // h + 1000 matches no session started here.
    EXPECT_EQ(EnableTraceEx2(h + 1000, &kProvider, 1, 5, 0, 0, 0, nullptr), (ULONG)ERROR_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(EnableTraceEx2(h, nullptr, 1, 5, 0, 0, 0, nullptr), (ULONG)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EnableTraceEx2(h, &kProvider, 7, 5, 0, 0, 0, nullptr), (ULONG)ERROR_INVALID_PARAMETER);
    // Stops the one session this test started.
    EXPECT_EQ(ControlTraceW(h, nullptr, &q.p, EVENT_TRACE_CONTROL_STOP), (ULONG)ERROR_SUCCESS);
}

}  // namespace
