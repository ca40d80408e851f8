// Tracing of the smart-card logon library: trace log and ETW provider, limits, last error, registration
// under concurrent first calls, the exception filter, the trace session and the diagnostic helpers.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Tracing.h"
#include "child_process.h"
#include "log_fixture.h"
#include "wide_string.h"

// Counts the registrations of the library's provider, then hands the call to pal.
namespace {
// Counted by the EventRegister below and read in the child process, where it starts at zero, so
// only that process's registrations add to it.
std::atomic<int> ProviderRegistrations{0};
}
// Defined in the test program and found before pal's, so each registration passes through here. It
// adds one only when the provider id is the library's, then returns whatever the next
// EventRegister returns.
extern "C" ULONG EventRegister(LPCGUID ProviderId, PENABLECALLBACK EnableCallback, PVOID CallbackContext,
                               PREGHANDLE RegHandle) {
    using Fn = ULONG (*)(LPCGUID, PENABLECALLBACK, PVOID, PREGHANDLE);
    // RTLD_NEXT looks past this definition to the next EventRegister in load order. The
    // function-local static is set once, on the first call, even when several threads make that
    // call together.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "EventRegister"));
    if (ProviderId && *ProviderId == TARNWICK_TRACE_PROVIDER) ++ProviderRegistrations;
    return real(ProviderId, EnableCallback, CallbackContext, RegHandle);
}

namespace {

using tw::testing::ReadHostFile;

// One parsed event line: the level and keyword as written, and the text after them.
struct EtwLine {
    unsigned level = 0;
    std::string keyword, text;
};

class Tracing : public tw::testing::LoggingMachineTest {
protected:
    Tracing() : LoggingMachineTest("TWTRACE") {}
    // Turns the provider off before the fixture's own teardown, so a test that called Listen
    // leaves no enabled provider to the next one.
    void TearDown() override {
        PalEtwDisableProvider(&TARNWICK_TRACE_PROVIDER);  // the enabled flag follows the session
        LoggingMachineTest::TearDown();
    }
    void Listen(UCHAR level = TRACE_LEVEL_VERBOSE) {
        // Enables the provider at the given level with a zero keyword mask. A failing ASSERT
        // returns only from this helper, not from the calling test.
        ASSERT_EQ(PalEtwEnableProvider(&TARNWICK_TRACE_PROVIDER, level, 0), (ULONG)ERROR_SUCCESS);
    }
    // Events of the provider: "<time> <pid> <tid> S <level> <keyword> <text>".
    std::vector<EtwLine> Events() const {
        // Reads the whole provider file on each call. The file is never cleared between cases, so
        // callers compare event counts before and after a trace.
        std::istringstream in(ReadHostFile(host("etw/{C2F95B13-64E7-4A0D-B8C2-7E3D51A9F086}.log")));
        std::vector<EtwLine> out;
        for (std::string l; std::getline(in, l);) {
            std::istringstream f(l);
            std::string ts, pid, tid, kind;
            EtwLine e;
            // Extraction splits on whitespace, so these take the first six words; the kind word is
            // read only to step past it.
            f >> ts >> pid >> tid >> kind >> e.level >> e.keyword;
            // getline keeps the single space before the text, which the erase below drops; on a
            // line with no text the erase removes nothing.
            std::getline(f, e.text);
            e.text.erase(0, 1);
            out.push_back(e);
        }
        return out;
    }
    // Texts of the trace log's lines, without the stamp.
    std::vector<std::string> LogLines() const {
        std::istringstream in(Log());
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) {
            while (!l.empty() && l.back() == '\r') l.pop_back();
            // Everything up to and including the first "] " is the stamp; a line without one is
            // kept whole.
            size_t stamp = l.find("] ");
            out.push_back(stamp == std::string::npos ? l : l.substr(stamp + 2));
        }
        return out;
    }
    std::vector<std::string> Dumps() const {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error_code overload, a missing Logs directory gives no entries instead of
        // throwing.
        for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs"), ec))
            if (e.path().extension() == ".dmp") out.push_back(e.path().string());
        return out;
    }
};

// Each case sets DebugMode, then traces one line: the provider gets it every time, but only "1"
// puts it in the trace log. In the format, %s takes the wide argument and %S the narrow one, and
// %% prints one percent sign, so the text becomes "card is ready, 100% 5" after
// "CContainer::Open(77) : ".
TEST_F(Tracing, EveryLineReachesTheProviderAndTheLogOnlyInDebugMode) {
    struct Case {
        const char *debugMode;
        bool inLog;
    } cases[] = {{"0", false}, {"1", true}, {"", false}};
    Listen();
    for (const Case &c : cases) {
        SetSettingValue("DebugMode", c.debugMode);
        ClearLog();
        size_t before = Events().size();
        TARNWICKDebugPrint("file.cpp", 77, "CContainer::Open", TARNWICK_LEVEL_INFO, W("%s is %S, 100%% %d"),
                           W("card"), "ready", 5);
        const std::string expected = "CContainer::Open(77) : card is ready, 100% 5";
        auto events = Events();
        ASSERT_EQ(events.size(), before + 1) << c.debugMode;
        EXPECT_EQ(events.back().text, expected);
        // The info level reaches the provider as level 4, with a zero keyword.
        EXPECT_EQ(events.back().level, 4u);
        EXPECT_EQ(events.back().keyword, "0x0000000000000000");
        EXPECT_EQ(LogLines(), c.inLog ? std::vector<std::string>{expected} : std::vector<std::string>{})
            << c.debugMode;
    }
}

// A traced line is "function(line) : message". The message alone is cut to 1023 characters, then
// the whole line to 1199. With four f's the prefix "ffff(9) : " is 10 characters, so 2000 m's give
// 10 + 1023 = 1033. With 300 f's the line would be 300 + 6 + 1023 = 1329, which is cut to 1199.
TEST_F(Tracing, MessageAndLineAreCutToTheirBuffers) {
    struct Case {
        size_t functionChars, messageChars, lineChars;
    } cases[] = {
        {4, 2000, 10 + 1023},  // "ffff(9) : " and the message cut to 1023
        {300, 2000, 1199},     // the whole line cut as well
        {4, 1023, 10 + 1023},  // exactly full: nothing lost
        {4, 500, 10 + 500},
    };
    Listen();
    for (const Case &c : cases) {
        ClearLog();
        std::string function(c.functionChars, 'f');
        WString message(c.messageChars, W('m'));
        TARNWICKDebugPrint("x.cpp", 9, function.c_str(), TARNWICK_LEVEL_VERBOSE, W("%s"), message.c_str());
        std::string expected = function + "(9) : " + std::string(std::min<size_t>(c.messageChars, 1023), 'm');
        expected.resize(std::min(expected.size(), c.lineChars));
        // Checks each table row against this computation, so a wrong lineChars entry fails here
        // rather than as a text mismatch.
        ASSERT_EQ(expected.size(), c.lineChars);
        ASSERT_FALSE(Events().empty());
        EXPECT_EQ(Events().back().text, expected) << c.functionChars << " " << c.messageChars;
        EXPECT_EQ(LogLines(), std::vector<std::string>{expected});
    }
}

TEST_F(Tracing, CallersLastErrorIsKept) {
    Listen();
    // Each value, zero included, must come back unchanged after the trace call.
    for (DWORD error : {0u, 5u, 1326u, 0xC0000022u}) {
        SetLastError(error);
        TARNWICK_TRACE(TARNWICK_LEVEL_ERROR, W("failed %d %s"), 1, W("x"));
        EXPECT_EQ(GetLastError(), error);
    }
}

// The child runs in its own process, so the provider is not yet registered and the count is zero
// when its threads make their first calls.
TEST_F(Tracing, ConcurrentFirstCallsRegisterOnce) {
    auto r = tw::testing::RunChild(tw::testing::SelfAsChild("Tracing.ChildConcurrentFirstCalls"),
                                   {{"TW_CHILD_ROLE", "first-calls"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;  // ran, not skipped
}

TEST_F(Tracing, ChildConcurrentFirstCalls) {
    TW_CHILD_ROLE_ONLY("first-calls");
    Listen();
    constexpr int kThreads = 8;
    // The barrier releases all eight threads together, so their first trace calls overlap. One
    // registration and eight events show that no call was lost and that the provider was not
    // registered twice.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            TARNWICKDebugPrint("t.cpp", static_cast<DWORD>(i), "Worker", TARNWICK_LEVEL_INFO, W("first"));
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(ProviderRegistrations.load(), 1);
    EXPECT_EQ(Events().size(), static_cast<size_t>(kThreads));
}

// With no session listening, the filter writes no dump but logs one "New Exception" line. Once the
// provider is enabled at warning level, each call writes its own dump, null pointers included.
// Every call returns 1.
TEST_F(Tracing, ExceptionFilterDumpsOnlyWhileASessionListens) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xC0000005;
    EXCEPTION_POINTERS pointers{&record, nullptr};

    EXPECT_EQ(TARNWICKExceptionHandlerDebug(&pointers), 1);
    EXPECT_TRUE(Dumps().empty());
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_EQ(LogLines()[0].rfind("TARNWICKExceptionHandlerDebug(", 0), 0u);
    EXPECT_NE(LogLines()[0].find(") : New Exception"), std::string::npos);

    Listen(TRACE_LEVEL_WARNING);
    EXPECT_EQ(TARNWICKExceptionHandlerDebug(&pointers), 1);
    EXPECT_EQ(TARNWICKExceptionHandlerDebug(nullptr), 1);
    auto dumps = Dumps();
    ASSERT_EQ(dumps.size(), 2u);  // a unique name per dump, nothing replaced
    for (const auto &d : dumps) {
        EXPECT_NE(d.find("TARNWICKAuthenticateDump_"), std::string::npos);
        std::string bytes = ReadHostFile(d);
        EXPECT_EQ(bytes.substr(0, 4), "MDMP");
        EXPECT_LT(bytes.size(), 4096u);  // no process memory
    }
    EXPECT_TRUE(Logged("minidump successfully created"));
}

// DebugMode 0 keeps the line out of the trace log, so it can reach the etl file only through the
// session that StartLogging began.
TEST_F(Tracing, SessionWritesTheProviderToItsLogFile) {
    std::filesystem::create_directories(host("drive_c/Windows/System32/LogFiles/WMI"));
    SetSettingValue("DebugMode", "0");
    ASSERT_TRUE(StartLogging());
    TARNWICKDebugPrint("s.cpp", 3, "Session", TARNWICK_LEVEL_VERBOSE, W("inside"));
    // The last error is cleared first, so the check after the stop sees only what StopLogging
    // itself leaves.
    SetLastError(0);
    EXPECT_TRUE(StopLogging());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    TARNWICKDebugPrint("s.cpp", 4, "Session", TARNWICK_LEVEL_VERBOSE, W("after"));

    std::string etl = ReadHostFile(host("drive_c/Windows/System32/LogFiles/WMI/TARNWICKCredentialProvider.etl"));
    EXPECT_NE(etl.find("Session(3) : inside"), std::string::npos) << etl;
    EXPECT_EQ(etl.find("after"), std::string::npos);

    // A second stop finds no session: it still returns true but leaves
    // ERROR_WMI_INSTANCE_NOT_FOUND as the last error.
    EXPECT_TRUE(StopLogging());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_WMI_INSTANCE_NOT_FOUND);
}

// Twelve bytes give rows of ten and then two, first as decimal values and then as characters.
// Every event is at level 5, and the zero-length call adds no event.
TEST_F(Tracing, HexDumpRowsOfTen) {
    Listen();
    const BYTE bytes[12] = {0, 1, 29, 30, 'A', 'b', 200, 255, 10, 99, '~', 31};
    TraceHexDump("h.cpp", 5, "Dump", bytes, sizeof bytes);
    TraceHexDump("h.cpp", 6, "Dump", bytes, 0);
    std::vector<std::string> texts;
    for (const auto &e : Events()) {
        EXPECT_EQ(e.level, 5u);
        texts.push_back(e.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Dump(5) :   0   1  29  30  65  98 200 255  10  99",
                         "Dump(5) : 126  31",
                         "Dump(5) :       \x1E A b \xC3\x88 \xC3\xBF   c",
                         "Dump(5) : ~ \x1F",
                     }));
}

TEST_F(Tracing, MessageBoxShowsTheErrorText) {
    // The box text is written to ui/messagebox.log with its CR LF escaped. It is also traced,
    // where the CR LF ends the first log line.
    MessageBoxWin32Ex2(ERROR_ACCESS_DENIED, nullptr, "box.cpp", 12);
    std::string box = ReadHostFile(host("ui/messagebox.log"));
    EXPECT_NE(box.find("box.cpp(12)\t0x00000005 - Access is denied.\\r\\n"), std::string::npos) << box;
    ASSERT_EQ(LogLines().size(), 2u);  // the text carries its CR LF into the log
    EXPECT_EQ(LogLines()[0], "MessageBoxWin32Ex2(12) : 0x00000005 - Access is denied.");
}

// A code of 15000 or more with no system text falls back to hex, a lower one to decimal, and both
// return 0. A known code gets the system text with its CR LF and returns 1. The buffer is filled
// with '#' first, so a missing terminator would show in the comparison. With size 10 the fallback
// keeps nine characters and a terminator.
TEST(TracingErrorText, SystemTextOrFallback) {
    struct Case {
        DWORD code, size;
        const char16_t *text;
        BOOL result;
    } cases[] = {
        {20000, 64, u"Error number: 0x00004E20", 0},
        {15000, 64, u"Error number: 0x00003A98", 0},
        {14999, 64, u"Error number: 14999", 0},
        {5, 64, u"Access is denied.\r\n", 1},
        {20000, 10, u"Error num", 0},  // cut to the buffer
    };
    for (const Case &c : cases) {
        WCHAR buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), W('#'));
        EXPECT_EQ(GetErrorText(buffer, c.size, c.code), c.result) << c.code;
        EXPECT_EQ(WString(buffer), WString(c.text)) << c.code;
    }
}

}  // namespace
