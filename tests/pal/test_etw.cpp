// ETW providers: registration, sessions enabling providers, level filtering and the per-provider log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <evntprov.h>
#include <windows.h>

#include "machine_fixture.h"

namespace {

// {C2F95B13-64E7-4A0D-B8C2-7E3D51A9F086}
const GUID kProvider = {0xC2F95B13, 0x64E7, 0x4A0D, {0xB8, 0xC2, 0x7E, 0x3D, 0x51, 0xA9, 0xF0, 0x86}};
// A second provider GUID; its log must stay separate from kProvider's.
const GUID kOther = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// One callback invocation, captured so tests can check what a session change delivered.
struct Call {
    GUID source;
    ULONG code;
    UCHAR level;
    ULONGLONG any;
    ULONGLONG all;
};

// ctx must be the std::vector<Call> given to EventRegister; the filter descriptor is ignored.
void WINAPI Record(LPCGUID src, ULONG code, UCHAR level, ULONGLONG any, ULONGLONG all, PEVENT_FILTER_DESCRIPTOR,
                   PVOID ctx) {
    static_cast<std::vector<Call> *>(ctx)->push_back({*src, code, level, any, all});
}

class Etw : public tw::testing::MachineTest {
protected:
    // Each provider logs to etw/<GUID>.log on the host, named by the braced upper-case GUID text
    // held in kProviderName and kOtherName.
    std::string LogOf(const char *guid) { return host(std::string("etw/") + guid + ".log"); }
    // A missing log reads as no lines, which the tests use to show nothing was written.
    std::vector<std::string> Lines(const char *guid) {
        std::ifstream f(LogOf(guid));
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);) out.push_back(l);
        return out;
    }
    static const char *kProviderName;
    static const char *kOtherName;
};
const char *Etw::kProviderName = "{C2F95B13-64E7-4A0D-B8C2-7E3D51A9F086}";
const char *Etw::kOtherName = "{01234567-89AB-CDEF-0123-456789ABCDEF}";

// Fields of a line: timestamp pid tid kind level keyword text.
struct Line {
    std::string ts, kind, keyword, text;
    int pid = 0;
    long tid = 0;
    unsigned level = 0;
};
// The first six fields are whitespace-separated and the rest of the line, spaces included, is the
// text with one leading space removed; "T 12 34 S 2 0x0 Func(42) : msg" gives text "Func(42) :
// msg".
Line Parse(const std::string &s) {
    Line l;
    std::istringstream in(s);
    in >> l.ts >> l.pid >> l.tid >> l.kind >> l.level >> l.keyword;
    std::getline(in, l.text);
    if (!l.text.empty() && l.text[0] == ' ') l.text.erase(0, 1);
    return l;
}

// Registration needs both a GUID and an out handle; two registrations of one GUID get distinct
// nonzero handles.
TEST_F(Etw, RegisterUnregisterAndBadHandles) {
    REGHANDLE h = 0, h2 = 0;
    EXPECT_EQ(EventRegister(&kProvider, nullptr, nullptr, nullptr), (ULONG)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EventRegister(nullptr, nullptr, nullptr, &h), (ULONG)ERROR_INVALID_PARAMETER);
    ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &h), (ULONG)ERROR_SUCCESS);
    ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &h2), (ULONG)ERROR_SUCCESS);
    EXPECT_NE(h, 0u);
    EXPECT_NE(h, h2);
    EVENT_DESCRIPTOR d{};
    // A marker value, so the later check can show that none of the failing calls touch the last
    // error.
    SetLastError(1234);
    EXPECT_EQ(EventUnregister(h), (ULONG)ERROR_SUCCESS);
    // Zero, an already-unregistered handle and all-ones are each rejected by every call.
    for (REGHANDLE bad : {(REGHANDLE)0, h, (REGHANDLE)~0ULL}) {
        EXPECT_EQ(EventUnregister(bad), (ULONG)ERROR_INVALID_HANDLE);
        EXPECT_EQ(EventWriteString(bad, 4, 0, u"x"), (ULONG)ERROR_INVALID_HANDLE);
        EXPECT_EQ(EventWrite(bad, &d, 0, nullptr), (ULONG)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(EventProviderEnabled(bad, 0, 0));
    }
    EXPECT_EQ(GetLastError(), 1234u);  // results come back as values, the last error is untouched
    // A null string, a null descriptor, and a count of one with no data are all invalid even on a
    // live handle.
    EXPECT_EQ(EventWriteString(h2, 4, 0, nullptr), (ULONG)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EventWrite(h2, nullptr, 0, nullptr), (ULONG)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EventWrite(h2, &d, 1, nullptr), (ULONG)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EventUnregister(h2), (ULONG)ERROR_SUCCESS);
}

TEST_F(Etw, SessionLifecycleDrivesCallbacksAndLog) {
    std::vector<Call> calls;
    REGHANDLE h = 0;
    // Registering with no session active does not invoke the callback.
    ASSERT_EQ(EventRegister(&kProvider, Record, &calls, &h), (ULONG)ERROR_SUCCESS);
    EXPECT_TRUE(calls.empty());

    // Nobody listens: success, nothing written.
    EXPECT_EQ(EventWriteString(h, TRACE_LEVEL_ERROR, 0, u"dropped"), (ULONG)ERROR_SUCCESS);
    EXPECT_FALSE(EventProviderEnabled(h, TRACE_LEVEL_ERROR, 0));
    EXPECT_TRUE(Lines(kProviderName).empty());

    // Enabling delivers one enable callback carrying the level and the any-keyword mask 0x30.
    ASSERT_EQ(PalEtwEnableProvider(&kProvider, TRACE_LEVEL_INFORMATION, 0x30), (ULONG)ERROR_SUCCESS);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].source, kProvider);
    EXPECT_EQ(calls[0].code, (ULONG)EVENT_CONTROL_CODE_ENABLE_PROVIDER);
    EXPECT_EQ(calls[0].level, TRACE_LEVEL_INFORMATION);
    EXPECT_EQ(calls[0].any, 0x30u);

    // At TRACE_LEVEL_INFORMATION, ERROR, WARNING, INFORMATION and level 0 pass but VERBOSE does
    // not; keyword 0 always passes, 0x10 overlaps the 0x30 mask and passes, 0x40 does not and is
    // dropped.
    struct Case {
        UCHAR level;
        ULONGLONG keyword;
        bool written;
    } cases[] = {
        {TRACE_LEVEL_ERROR, 0, true},       {TRACE_LEVEL_WARNING, 0x10, true},  {TRACE_LEVEL_INFORMATION, 0, true},
        {TRACE_LEVEL_VERBOSE, 0, false},    {0, 0, true},                       {TRACE_LEVEL_ERROR, 0x40, false},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        // The text carries non-ASCII characters and ends with the level digit, plus "k" when a
        // keyword is set, so each logged line is identifiable.
        std::u16string text = u"Func(42) : msg \u00e9\u20ac " + std::u16string(1, u'0' + c.level) +
                              (c.keyword ? u"k" : u"");
        EXPECT_EQ(EventProviderEnabled(h, c.level, c.keyword), c.written ? TRUE : FALSE) << int(c.level);
        EXPECT_EQ(EventWriteString(h, c.level, c.keyword, text.c_str()), (ULONG)ERROR_SUCCESS);
        // The log holds the text as UTF-8, so é and € become two and three bytes.
        if (c.written) expected.push_back("Func(42) : msg \xC3\xA9\xE2\x82\xAC " + std::to_string(c.level) +
                                          (c.keyword ? "k" : ""));
    }
    EVENT_DESCRIPTOR d;
    EventDescCreate(&d, 7, 1, 0, TRACE_LEVEL_WARNING, 0, 0, 0);
    EVENT_DATA_DESCRIPTOR data[2];
    int a = 1;
    char b[10] = {};
    // The two descriptors carry 4 + 10 = 14 bytes, the count the event line reports.
    EventDataDescCreate(&data[0], &a, sizeof a);
    EventDataDescCreate(&data[1], b, sizeof b);
    EXPECT_TRUE(EventEnabled(h, &d));
    EXPECT_EQ(EventWrite(h, &d, 2, data), (ULONG)ERROR_SUCCESS);
    // Raising the same descriptor to VERBOSE puts it above the enabled level, so the write
    // succeeds but logs nothing.
    d.Level = TRACE_LEVEL_VERBOSE;
    EXPECT_FALSE(EventEnabled(h, &d));
    EXPECT_EQ(EventWrite(h, &d, 2, data), (ULONG)ERROR_SUCCESS);  // filtered out

    auto lines = Lines(kProviderName);
    // One line per passing string case plus the single EventWrite line, which comes last.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        Line l = Parse(lines[i]);
        EXPECT_EQ(l.kind, "S");
        EXPECT_EQ(l.text, expected[i]);
        EXPECT_EQ(l.pid, (int)getpid());
        EXPECT_EQ(l.ts.size(), 24u) << l.ts;  // 2026-12-14T16:10:00.123Z
    }
    Line first = Parse(lines[0]);
    // The first case was TRACE_LEVEL_ERROR, logged as level 2; the keyword field is 0x and sixteen
    // hex digits.
    EXPECT_EQ(first.level, 2u);
    EXPECT_EQ(Parse(lines[1]).keyword, "0x0000000000000010");
    Line ev = Parse(lines.back());
    EXPECT_EQ(ev.kind, "E");
    EXPECT_EQ(ev.level, 3u);
    EXPECT_EQ(ev.text, "id=7 version=1 bytes=14");

    // The pal clock stamps the lines.
    PalSetClockOffsetMs(-10LL * 365 * 24 * 3600 * 1000);
    // With the clock set back about ten years (315,360,000,000 ms), this line's year must come
    // before the first line's; the offset is reset right after so later lines use the real clock.
    EXPECT_EQ(EventWriteString(h, TRACE_LEVEL_ERROR, 0, u"past"), (ULONG)ERROR_SUCCESS);
    PalSetClockOffsetMs(0);
    lines = Lines(kProviderName);
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(Parse(lines.back()).ts.substr(0, 4), first.ts.substr(0, 4));

    // Disabling sends a second callback with the disable code, and writes after it add no lines.
    ASSERT_EQ(PalEtwDisableProvider(&kProvider), (ULONG)ERROR_SUCCESS);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].code, (ULONG)EVENT_CONTROL_CODE_DISABLE_PROVIDER);
    size_t before = Lines(kProviderName).size();
    EXPECT_EQ(EventWriteString(h, TRACE_LEVEL_ERROR, 0, u"after disable"), (ULONG)ERROR_SUCCESS);
    EXPECT_EQ(Lines(kProviderName).size(), before);

    // After unregistering, a session change no longer reaches the callback.
    EXPECT_EQ(EventUnregister(h), (ULONG)ERROR_SUCCESS);
    // Enabling again after unregistering must add no callback.
    ASSERT_EQ(PalEtwEnableProvider(&kProvider, TRACE_LEVEL_VERBOSE, 0), (ULONG)ERROR_SUCCESS);
    EXPECT_EQ(calls.size(), 2u);
}

// When the provider is already enabled, EventRegister delivers the enable callback with the
// session's level and mask before it returns.
TEST_F(Etw, RegisterWhileEnabledCallsBackBeforeReturning) {
    ASSERT_EQ(PalEtwEnableProvider(&kProvider, TRACE_LEVEL_WARNING, 0xF0), (ULONG)ERROR_SUCCESS);
    std::vector<Call> calls;
    REGHANDLE h = 0;
    ASSERT_EQ(EventRegister(&kProvider, Record, &calls, &h), (ULONG)ERROR_SUCCESS);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, (ULONG)EVENT_CONTROL_CODE_ENABLE_PROVIDER);
    EXPECT_EQ(calls[0].level, TRACE_LEVEL_WARNING);
    EXPECT_EQ(calls[0].any, 0xF0u);
    EXPECT_EQ(EventUnregister(h), (ULONG)ERROR_SUCCESS);
}

TEST_F(Etw, TwoProvidersWriteTwoFiles) {
    REGHANDLE h1 = 0, h2 = 0;
    ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &h1), (ULONG)ERROR_SUCCESS);
    ASSERT_EQ(EventRegister(&kOther, nullptr, nullptr, &h2), (ULONG)ERROR_SUCCESS);
    // Level 0 and mask 0 at enable admit even VERBOSE writes.
    ASSERT_EQ(PalEtwEnableProvider(&kProvider, 0, 0), (ULONG)ERROR_SUCCESS);
    ASSERT_EQ(PalEtwEnableProvider(&kOther, 0, 0), (ULONG)ERROR_SUCCESS);
    EXPECT_EQ(EventWriteString(h1, TRACE_LEVEL_VERBOSE, 0, u"one"), (ULONG)ERROR_SUCCESS);
    // The newline is written as a space, keeping one event per line.
    EXPECT_EQ(EventWriteString(h2, TRACE_LEVEL_VERBOSE, 0, u"two\nlines"), (ULONG)ERROR_SUCCESS);
    auto a = Lines(kProviderName), b = Lines(kOtherName);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(Parse(a[0]).text, "one");
    EXPECT_EQ(Parse(b[0]).text, "two lines");
    EXPECT_EQ(EventUnregister(h1), (ULONG)ERROR_SUCCESS);
    EXPECT_EQ(EventUnregister(h2), (ULONG)ERROR_SUCCESS);
}

// Four threads write 100 lines of 300 'x' each; all 400 must come back whole, none split or
// interleaved.
TEST_F(Etw, ConcurrentWritersKeepLinesWhole) {
    REGHANDLE h = 0;
    ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &h), (ULONG)ERROR_SUCCESS);
    ASSERT_EQ(PalEtwEnableProvider(&kProvider, TRACE_LEVEL_VERBOSE, 0), (ULONG)ERROR_SUCCESS);
    const std::u16string text(300, u'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) EventWriteString(h, TRACE_LEVEL_INFORMATION, 0, text.c_str());
        });
    for (auto &t : threads) t.join();
    auto lines = Lines(kProviderName);
    ASSERT_EQ(lines.size(), 400u);
    for (const auto &l : lines) ASSERT_EQ(Parse(l).text, std::string(300, 'x'));
    EXPECT_EQ(EventUnregister(h), (ULONG)ERROR_SUCCESS);
}

}  // namespace
