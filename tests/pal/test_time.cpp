/*
 * Tests the platform layer's time functions: conversions between FILETIME, SYSTEMTIME and C time
 * values, rejection of out-of-range dates, local time under POSIX TZ rules, and the clock offset
 * and clock hold. Small helpers build and compare these values. ZoneScope sets TZ for one test and
 * puts it back afterwards. The Clock fixture restores the clock after each test. Some tests re-run
 * this binary as a child process in a named role, which is selected through TW_CHILD_ROLE. The
 * child prints a line of results, and the parent parses that line and checks it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "child_process.h"

namespace {

// Joins the two 32-bit halves into one count of 100 ns units, for example high 1 and low 0 give
// 0x100000000.
ULONGLONG ft_value(const FILETIME &ft) { return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
// Does the reverse of ft_value: the low half takes the bottom 32 bits and the high half takes the
// top 32 bits.
FILETIME ft_of(ULONGLONG v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }

ULONGLONG now_ft() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ft_value(ft);
}

// Builds a SYSTEMTIME with wDayOfWeek left at zero. Arguments that are not given default to
// midnight.
SYSTEMTIME st(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME t = {};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    return t;
}

// Compares every field except wDayOfWeek, because the input values built by st leave it at zero.
bool same_time(const SYSTEMTIME &a, const SYSTEMTIME &b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

std::string show(const SYSTEMTIME &t) {
    char b[64];
    snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond, t.wMilliseconds);
    return b;
}

// Sets TZ for one scope.
class ZoneScope {
public:
    // Records whether TZ was set at all, so the destructor can tell an unset variable from one
    // that was set to any value. tzset makes the C library read the new rules at once.
    explicit ZoneScope(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Restores the old value, or removes TZ if it was not set before. It calls tzset again so
    // later tests see the restored zone.
    ~ZoneScope() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_;
    std::string old_;
};

// Puts the clock offset back after a test moves it.
class Clock : public ::testing::Test {
protected:
    // The environment variable is removed before the reset, because the reset reads
    // PAL_CLOCK_OFFSET_MS (see EnvironmentOffsetIsReadOnReset). Doing it the other way round would
    // carry this test's offset into the next test.
    void TearDown() override {
        unsetenv("PAL_CLOCK_OFFSET_MS");
        PalResetProcessState();
    }
};

// One day in milliseconds: 24 × 3600 × 1000.
constexpr LONGLONG kDayMs = 86400000;

}  // namespace

// Runs only as the child role "print-time". It prints the child's current time in seconds for the
// parent to parse.
TEST(TimeChild, PrintsTime) {
    TW_CHILD_ROLE_ONLY("print-time");
    printf("time=%lld\n", static_cast<long long>(_time64(nullptr)));
}

// Reads the clock across real sleeps while the hold file exists, then removes it and reads again.
TEST(TimeChild, HeldFromOutside) {
    // Exits early unless this process was started as the "held-from-outside" child.
    TW_CHILD_ROLE_ONLY("held-from-outside");
    const char *file = getenv("PAL_CLOCK_HOLD_FILE");
    ASSERT_TRUE(file);
    // Gives the boot-time clock in milliseconds minus the tick count. If this difference grows,
    // the tick count has fallen behind real elapsed time by that many milliseconds.
    const auto behind = [](ULONGLONG tick) {  // how far the tick count is behind the machine's own clock
        timespec ts;
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return static_cast<long long>(ts.tv_sec * 1000LL + ts.tv_nsec / 1000000) - static_cast<long long>(tick);
    };
    const ULONGLONG t0 = GetTickCount64();
    const long long behind0 = behind(t0);
    const __time64_t s0 = _time64(nullptr);
    // While the hold file exists, the tick count and _time64 are both expected to stand still
    // across this sleep, so the parent looks for "held=0,0".
    Sleep(1100);
    const ULONGLONG t1 = GetTickCount64();
    const __time64_t s1 = _time64(nullptr);
    // Removing the file releases the hold. The next reading is expected to continue from t1 within
    // 1 ms, which is printed as resumed=1.
    ASSERT_EQ(remove(file), 0);
    const ULONGLONG t2 = GetTickCount64();
    Sleep(30);
    const ULONGLONG t3 = GetTickCount64();
    // The output line format is fixed, because the parent matches "held=0,0 resumed=1 " and then
    // reads ran and lagged with sscanf.
    printf("held=%llu,%lld resumed=%d ran=%llu lagged=%lld\n", static_cast<unsigned long long>(t1 - t0),
           static_cast<long long>(s1 - s0), t2 >= t1 && t2 - t1 <= 1, static_cast<unsigned long long>(t3 - t2),
           behind(t3) - behind0);
}

TEST(FileTimes, KnownValuesRoundTrip) {
    // Each case pairs a date with its FILETIME in 100 ns units since 1601-01-01 and with its day
    // of week (0 is Sunday). 116444736000000000 is the Unix epoch, and the last case is the
    // highest date that SYSTEMTIME can hold.
    struct Case { SYSTEMTIME t; ULONGLONG ft; WORD dow; } cases[] = {
        {st(1601, 1, 1), 0, 1},
        {st(1970, 1, 1), 116444736000000000ULL, 4},
        {st(2000, 2, 29, 12, 34, 56, 789), 125963012967890000ULL, 2},
        {st(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ULL, 5},
    };
    for (auto &c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.t, &ft)) << show(c.t);
        EXPECT_EQ(ft_value(ft), c.ft) << show(c.t);
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_TRUE(same_time(back, c.t)) << show(back);
        EXPECT_EQ(back.wDayOfWeek, c.dow) << show(c.t);
    }
    // Sub-millisecond parts are dropped, not rounded.
    FILETIME ft = ft_of(116444736000000000ULL + 9999);
    SYSTEMTIME t;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &t));
    EXPECT_EQ(t.wMilliseconds, 0);
}

TEST(FileTimes, InvalidValuesAreRejected) {
    // Every entry breaks a single range rule: the year outside 1601..30827, month 0 or 13, day 0,
    // Feb 29 in 1900 (a century year not divisible by 400), Feb 30, Apr 31, hour 24, minute 60,
    // second 60, or 1000 ms.
    SYSTEMTIME bad[] = {
        st(1600, 12, 31), st(30828, 1, 1), st(2021, 0, 1), st(2021, 13, 1), st(2021, 1, 0), st(1900, 2, 29),
        st(2000, 2, 30), st(2021, 4, 31), st(2021, 1, 1, 24), st(2021, 1, 1, 0, 60), st(2021, 1, 1, 0, 0, 60),
        st(2021, 1, 1, 0, 0, 0, 1000),
    };
    for (auto &b : bad) {
        // The output is preset and the last error is cleared, so the expected
        // ERROR_INVALID_PARAMETER must have been set by the call itself.
        FILETIME ft = {1, 1};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&b, &ft)) << show(b);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << show(b);
    }
    // A FILETIME with the top bit set is expected to be rejected rather than converted.
    FILETIME top = ft_of(0x8000000000000000ULL);
    SYSTEMTIME t;
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&top, &t));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(FileTimes, CompareIsUnsigned64Bit) {
    // The 0x100000000 vs 0xFFFFFFFF case shows that the high half decides the result. The
    // 0x8000000000000000 vs 1 case shows the comparison is unsigned, because a signed comparison
    // would rank it below 1.
    struct Case { ULONGLONG a, b; LONG want; } cases[] = {
        {1, 2, -1}, {2, 1, 1}, {5, 5, 0}, {0x100000000ULL, 0xFFFFFFFFULL, 1}, {0x8000000000000000ULL, 1, 1},
    };
    for (auto &c : cases) {
        FILETIME a = ft_of(c.a), b = ft_of(c.b);
        EXPECT_EQ(CompareFileTime(&a, &b), c.want) << c.a << " vs " << c.b;
    }
}

TEST(LocalTime, ZonesWithDaylightRules) {
    // The same zone as TZ rules and as Windows rules; northern and southern daylight seasons.
    TIME_ZONE_INFORMATION cet = {};
    cet.Bias = -60;
    // wDay 5 means the last such weekday in the month, and wDayOfWeek 0 means Sunday. Bias -60
    // puts standard time at UTC+1, and DaylightBias adds one more hour in summer.
    cet.StandardDate = st(0, 10, 5, 3);  // last Sunday of October, 03:00
    cet.StandardDate.wDayOfWeek = 0;
    cet.DaylightDate = st(0, 3, 5, 2);  // last Sunday of March, 02:00
    cet.DaylightDate.wDayOfWeek = 0;
    cet.DaylightBias = -60;
    TIME_ZONE_INFORMATION aest = {};
    aest.Bias = -600;
    // wDay 1 means the first Sunday, since st left wDayOfWeek at 0. Daylight begins in October
    // here because the zone is in the southern hemisphere.
    aest.StandardDate = st(0, 4, 1, 3);  // first Sunday of April, 03:00
    aest.DaylightDate = st(0, 10, 1, 2);  // first Sunday of October, 02:00
    aest.DaylightBias = -60;
    struct Case { const char *tz; const TIME_ZONE_INFORMATION *zone; SYSTEMTIME utc, local; } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", &cet, st(2023, 7, 1, 12), st(2023, 7, 1, 14)},
        {"CET-1CEST,M3.5.0,M10.5.0/3", &cet, st(2023, 1, 15, 12), st(2023, 1, 15, 13)},
        {"CET-1CEST,M3.5.0,M10.5.0/3", &cet, st(2023, 3, 26, 0, 59), st(2023, 3, 26, 1, 59)},  // just before
        {"CET-1CEST,M3.5.0,M10.5.0/3", &cet, st(2023, 3, 26, 1, 0), st(2023, 3, 26, 3, 0)},    // switch
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", &aest, st(2023, 1, 10, 0), st(2023, 1, 10, 11)},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", &aest, st(2023, 7, 10, 0), st(2023, 7, 10, 10)},
    };
    for (auto &c : cases) {
        ZoneScope zone(c.tz);
        // Each case runs twice: once with the explicit zone and once with nullptr, which uses the
        // current zone set through TZ. The two must agree in both directions.
        for (const TIME_ZONE_INFORMATION *z : {c.zone, (const TIME_ZONE_INFORMATION *)nullptr}) {
            SYSTEMTIME local, utc;
            ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(z, &c.utc, &local));
            EXPECT_TRUE(same_time(local, c.local)) << c.tz << " " << show(c.utc) << " -> " << show(local);
            ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(z, &c.local, &utc));
            EXPECT_TRUE(same_time(utc, c.utc)) << c.tz << " " << show(c.local) << " -> " << show(utc);
        }
    }
    // February 30 is expected to fail before any zone rules are applied.
    SYSTEMTIME out, bad = st(2023, 2, 30);
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &bad, &out));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(LocalTime, NowAgreesAcrossFunctions) {
    ZoneScope zone("AEST-10AEDT,M10.1.0,M4.1.0/3");
    FILETIME utc_ft, local_ft, from_local;
    GetSystemTimeAsFileTime(&utc_ft);
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc_ft, &local_ft));
    SYSTEMTIME local;
    GetLocalTime(&local);
    ASSERT_TRUE(SystemTimeToFileTime(&local, &from_local));
    // Both values are in 100 ns units, and 36000000000 units are one hour. The zone is 10 hours
    // ahead in winter and 11 hours ahead in daylight time.
    LONGLONG bias = LONGLONG(ft_value(local_ft)) - LONGLONG(ft_value(utc_ft));
    EXPECT_TRUE(bias == 10 * 36000000000LL || bias == 11 * 36000000000LL) << bias;
    // GetLocalTime is read a moment after the FILETIME, so up to 5 seconds (50000000 units) of
    // difference is allowed.
    EXPECT_LT(std::llabs(LONGLONG(ft_value(from_local)) - LONGLONG(ft_value(local_ft))), 50000000LL);
    FILETIME back;
    ASSERT_TRUE(LocalFileTimeToFileTime(&local_ft, &back));
    EXPECT_EQ(ft_value(back), ft_value(utc_ft));
}

TEST(Crt, TimeFunctions) {
    struct tm tm;
    __time64_t leap = 951827696;  // 2000-02-29 12:34:56 UTC
    ASSERT_EQ(_gmtime64_s(&tm, &leap), 0);
    // tm_year counts from 1900 and tm_mon counts from 0, so 100 and 1 mean February 2000. tm_wday
    // 2 is Tuesday.
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_wday, 2);
    EXPECT_EQ(_mkgmtime64(&tm), leap);

    // Both a negative time and one past the largest supported value are expected to be rejected.
    // On rejection, tm_year is expected to be set to -1.
    __time64_t bad[] = {-1, _MAX__TIME64_T + 1};
    for (auto b : bad) {
        EXPECT_EQ(_gmtime64_s(&tm, &b), EINVAL);
        EXPECT_EQ(tm.tm_year, -1);
        EXPECT_EQ(_localtime64_s(&tm, &b), EINVAL);
    }
    EXPECT_EQ(_gmtime64_s(&tm, nullptr), EINVAL);
    EXPECT_EQ(_localtime64_s(nullptr, &leap), EINVAL);

    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // At 12:34 UTC in February, CET without daylight time gives 13:34.
    ASSERT_EQ(_localtime64_s(&tm, &leap), 0);
    EXPECT_EQ(tm.tm_hour, 13);
    EXPECT_EQ(tm.tm_isdst, 0);
    // Day 30 of February 2000 is normalised by _mktime64 to March 1, exactly one day later,
    // because there is no daylight change in between.
    tm.tm_mday += 1;  // normalised: March 1st
    EXPECT_EQ(_mktime64(&tm), leap + 86400);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 1);
}

TEST_F(Clock, OffsetMovesEveryNowFunction) {
    // Reads a baseline with no offset so that every clock source can be compared after the offset
    // moves.
    PalSetClockOffsetMs(0);
    ULONGLONG ft0 = now_ft(), tick0 = GetTickCount64();
    __time64_t t0 = _time64(nullptr);
    LARGE_INTEGER qpc0, qpf;
    QueryPerformanceCounter(&qpc0);
    QueryPerformanceFrequency(&qpf);
    SYSTEMTIME sys0;
    GetSystemTime(&sys0);

    PalSetClockOffsetMs(kDayMs);
    EXPECT_EQ(PalGetClockOffsetMs(), kDayMs);
    ULONGLONG ft1 = now_ft(), tick1 = GetTickCount64();
    __time64_t t1 = _time64(nullptr);
    LARGE_INTEGER qpc1;
    QueryPerformanceCounter(&qpc1);
    SYSTEMTIME sys1;
    GetSystemTime(&sys1);
    FILETIME f0, f1;
    SystemTimeToFileTime(&sys0, &f0);
    SystemTimeToFileTime(&sys1, &f1);

    // A day forward, plus however long the test took between the readings (bounded generously).
    auto near_day = [](LONGLONG delta_ms) { return delta_ms >= kDayMs && delta_ms < kDayMs + 60000; };
    EXPECT_TRUE(near_day(LONGLONG(ft1 - ft0) / 10000));
    EXPECT_TRUE(near_day(LONGLONG(tick1 - tick0)));
    // _time64 has only whole-second resolution, so 999 ms is added to the difference so that
    // truncation cannot push it under the lower bound.
    EXPECT_TRUE(near_day((t1 - t0) * 1000 + 999));
    // The counter difference divided by its frequency gives seconds, and multiplying by 1000 first
    // keeps the milliseconds.
    EXPECT_TRUE(near_day((qpc1.QuadPart - qpc0.QuadPart) * 1000 / qpf.QuadPart));
    EXPECT_TRUE(near_day(LONGLONG(ft_value(f1) - ft_value(f0)) / 10000));
    DWORD low = DWORD(GetTickCount64());
    // The unsigned subtraction wraps around if the counts differ in their low bits. The result is
    // expected to stay small, which shows that GetTickCount returns the low 32 bits of the 64-bit
    // count.
    EXPECT_LT(GetTickCount() - low, 1000u);  // the low 32 bits of the same count

    // A tick count never goes below zero.
    PalSetClockOffsetMs(-LONGLONG(GetTickCount64()) - 10 * kDayMs);
    EXPECT_EQ(GetTickCount64(), 0u);
    LARGE_INTEGER qpc;
    QueryPerformanceCounter(&qpc);
    EXPECT_GE(qpc.QuadPart, 0);
}

// A held clock: every "now" function reads the same moment however long the test takes, the offset alone moves it
// (by exactly what it is moved), waits still take real time, and a reset or a release lets it run again.
TEST_F(Clock, AHeldClockMovesOnlyWithTheOffset) {
    struct Reading {
        ULONGLONG ft, tick;
        __time64_t t;
        LONGLONG qpc;
    };
    auto read = [] {
        LARGE_INTEGER qpc;
        QueryPerformanceCounter(&qpc);
        return Reading{now_ft(), GetTickCount64(), _time64(nullptr), qpc.QuadPart};
    };
    // Holds every "now" function at one moment. The 30 ms sleep between readings a and b must
    // leave all four sources unchanged.
    PalHoldClock(TRUE);
    const Reading a = read();
    Sleep(30);
    const Reading b = read();
    EXPECT_EQ(b.ft, a.ft);
    EXPECT_EQ(b.tick, a.tick);
    EXPECT_EQ(b.t, a.t);
    EXPECT_EQ(b.qpc, a.qpc);
    PalHoldClock(TRUE);  // holding again keeps the moment
    EXPECT_EQ(read().ft, a.ft);

    PalSetClockOffsetMs(1500);
    const Reading c = read();
    EXPECT_EQ(c.ft - a.ft, 1500u * 10000);
    EXPECT_EQ(c.tick - a.tick, 1500u);
    // The expected value of 10000 counter units per millisecond means the test expects a 10 MHz
    // performance counter here.
    EXPECT_EQ(c.qpc - a.qpc, 1500 * 10000);

    // Releasing the hold lets the clock run again from the held moment plus the offset. Holding
    // again and then resetting the process state is expected to clear the hold.
    PalHoldClock(FALSE);
    Sleep(30);
    EXPECT_GE(read().tick, c.tick + 30);
    PalHoldClock(TRUE);
    PalResetProcessState();
    const ULONGLONG after = GetTickCount64();
    Sleep(30);
    EXPECT_GE(GetTickCount64(), after + 30);
}

TEST_F(Clock, EnvironmentOffsetIsReadOnReset) {
    // PalResetProcessState is expected to read the offset from the environment. The later value
    // "not a number" shows that an unparsable offset falls back to 0.
    setenv("PAL_CLOCK_OFFSET_MS", "-5000", 1);
    PalResetProcessState();
    EXPECT_EQ(PalGetClockOffsetMs(), -5000);
    PalSetClockOffsetMs(7);
    EXPECT_EQ(PalGetClockOffsetMs(), 7);
    setenv("PAL_CLOCK_OFFSET_MS", "not a number", 1);
    PalResetProcessState();
    EXPECT_EQ(PalGetClockOffsetMs(), 0);
}

TEST_F(Clock, ChildProcessTakesTheOffsetFromTheEnvironment) {
    auto r = tw::testing::RunChild(tw::testing::SelfAsChild("TimeChild.PrintsTime"),
                                   {{"TW_CHILD_ROLE", "print-time"}, {"PAL_CLOCK_OFFSET_MS", std::to_string(kDayMs)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto at = r.out.find("time=");
    ASSERT_NE(at, std::string::npos) << r.out;
    long long child = std::stoll(r.out.substr(at + 5));
    // The child ran with a one-day offset, so its time should be about one day (86400 s) ahead of
    // this process. Up to a minute of difference is allowed for process startup.
    long long expected = _time64(nullptr) + kDayMs / 1000;
    EXPECT_LT(std::llabs(child - expected), 60) << child << " vs " << expected;
}

// A process started with a hold file stands still while the file exists and, once it is gone, runs on from where
// it stood.
TEST_F(Clock, AProcessIsHeldFromOutsideWhileItsHoldFileExists) {
    // mkdtemp replaces the Xs in place, creating a fresh directory, and the empty hold file is
    // created inside it. The child removes the file, so only the directory is left for rmdir.
    char dir[] = "/tmp/tw-hold-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string file = std::string(dir) + "/hold";
    fclose(fopen(file.c_str(), "w"));
    auto r = tw::testing::RunChild(tw::testing::SelfAsChild("TimeChild.HeldFromOutside"),
                                   {{"TW_CHILD_ROLE", "held-from-outside"}, {"PAL_CLOCK_HOLD_FILE", file}});
    rmdir(dir);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    unsigned long long ran = 0;
    long long lagged = 0;
    EXPECT_NE(r.out.find("held=0,0 resumed=1 "), std::string::npos) << r.out;
    ASSERT_EQ(sscanf(r.out.c_str() + r.out.find("ran="), "ran=%llu lagged=%lld", &ran, &lagged), 2) << r.out;
    EXPECT_GE(ran, 30u);  // it runs again
    // The child's tick count fell behind the boot-time clock for the whole 1100 ms sleep it was
    // held for, less up to 1 ms for timing.
    EXPECT_GE(lagged, 1099);  // from where it stood: behind by the hold (to the millisecond)
}
