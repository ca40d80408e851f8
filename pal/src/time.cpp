// Time on the Linux clocks: CLOCK_REALTIME for the system time, CLOCK_BOOTTIME for ticks (Windows counts
// sleep time too), plus the process's clock offset.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

#include "pal/time.h"
#include "internal/object.h"
#include "internal/time.h"

namespace {

constexpr int64_t kTicksPerSec = 10000000;          // FILETIME units per second
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSec;
constexpr int64_t kDays1601To1970 = 134774;
constexpr int64_t kMaxFiletime = INT64_MAX;          // Windows refuses FILETIMEs with the top bit set

std::mutex g_offset_mu;
std::atomic<bool> g_offset_loaded{false};
std::atomic<LONGLONG> g_offset{0};
// While the clock is held, "now" is the real clocks' reading at the hold (plus the offset).
std::atomic<bool> g_held{false};
std::atomic<int64_t> g_held_real_ns{0}, g_held_boot_ns{0};
bool g_held_here = false;     // PalHoldClock; under g_offset_mu
bool g_held_outside = false;  // the hold file; under g_offset_mu

LONGLONG env_offset() {
    int saved = errno;
    LONGLONG v = 0;
    if (const char *s = getenv("PAL_CLOCK_OFFSET_MS"); s && *s) {
        char *end = nullptr;
        errno = 0;
        long long n = strtoll(s, &end, 10);
        if (errno == 0 && end != s) v = n;
    }
    errno = saved;
    return v;
}

void set_held();

void reload_offset() {
    std::lock_guard<std::mutex> g(g_offset_mu);
    g_offset.store(env_offset());
    g_offset_loaded.store(true, std::memory_order_release);
    g_held_here = false;
    set_held();
}

// The environment may name another offset for the next machine a test creates.
[[maybe_unused]] const bool g_reset_registered = (pal::on_reset(reload_offset), true);

int64_t clamp128(__int128 v, int64_t lo, int64_t hi) {
    return v < lo ? lo : v > hi ? hi : static_cast<int64_t>(v);
}

int64_t clock_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A test may hold the clock of a process it starts (a service under the service manager) from outside: while the
// file that env PAL_CLOCK_HOLD_FILE named when the process started exists, the process's clock stands where its
// first reading that saw the file found it. Read once at start, so a test that names it for its children is not
// held itself.
const char *const g_hold_file = [] {
    const char *s = getenv("PAL_CLOCK_HOLD_FILE");
    return s && *s ? strdup(s) : nullptr;
}();

void set_held() {
    const bool held = g_held_here || g_held_outside;
    if (held && !g_held.load()) {
        g_held_real_ns.store(clock_ns(CLOCK_REALTIME));
        g_held_boot_ns.store(clock_ns(CLOCK_BOOTTIME));
    }
    g_held.store(held, std::memory_order_release);
}

int64_t held_or_now(clockid_t clock) {
    if (!g_held.load(std::memory_order_acquire)) return clock_ns(clock);
    return clock == CLOCK_BOOTTIME ? g_held_boot_ns.load() : g_held_real_ns.load();
}

// A reading of a clock (CLOCK_BOOTTIME or CLOCK_REALTIME) and the offset to add to it.
struct Reading {
    int64_t ns;
    LONGLONG offset_ms;
};

// Once the hold file is gone the clock goes on from where it stood (the process's time falls behind by the hold),
// so that what started during the hold is not older than it is. The reading and its offset are taken together
// under the lock, so that none mixes the clock after that release with the offset before it.
Reading read_clock(clockid_t clock) {
    if (!g_hold_file) return {held_or_now(clock), pal::clock_offset_ms()};
    const int saved = errno;
    const bool exists = access(g_hold_file, F_OK) == 0;
    errno = saved;
    pal::clock_offset_ms();  // loaded before the lock, which it takes
    std::lock_guard<std::mutex> g(g_offset_mu);
    if (exists != g_held_outside) {
        g_held_outside = exists;
        if (!exists && !g_held_here && g_held.load())
            g_offset.store(g_offset.load() - (clock_ns(CLOCK_BOOTTIME) - g_held_boot_ns.load()) / 1000000);
        set_held();
    }
    return {held_or_now(clock), g_offset.load()};
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int64_t y, int m) {
    static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : dim[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t *y, int *m, int *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

bool valid_systemtime(const SYSTEMTIME &st) {
    return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= days_in_month(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
           st.wMilliseconds < 1000;
}

int64_t filetime_of_fields(int64_t days_since_1970, int h, int mi, int s, int ms) {
    int64_t days = days_since_1970 + kDays1601To1970;
    return (((days * 24 + h) * 60 + mi) * 60 + s) * kTicksPerSec + static_cast<int64_t>(ms) * 10000;
}

void systemtime_of(int64_t v, SYSTEMTIME *st) {
    int64_t days = v / (86400 * kTicksPerSec);
    int64_t rem = v % (86400 * kTicksPerSec);
    int64_t y;
    int m, d;
    civil_from_days(days - kDays1601To1970, &y, &m, &d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(rem / (3600 * kTicksPerSec));
    st->wMinute = static_cast<WORD>(rem / kTicksPerMinute % 60);
    st->wSecond = static_cast<WORD>(rem / kTicksPerSec % 60);
    st->wMilliseconds = static_cast<WORD>(rem / 10000 % 1000);
}

// glibc's zone state is shared; tzset and the local-time calls run under one lock so that concurrent callers
// (several tile threads logging at once) never race on it.
std::mutex &zone_mutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}

// Seconds east of UTC in the TZ zone at Unix time t.
int64_t zone_gmtoff(int64_t t) {
    std::lock_guard<std::mutex> g(zone_mutex());
    tzset();
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (!localtime_r(&tt, &tm)) return 0;
    return tm.tm_gmtoff;
}

int64_t unix_seconds_of(int64_t filetime) {
    return floor_div(filetime - static_cast<int64_t>(pal::kUnixEpochFiletime), kTicksPerSec);
}

bool valid_rule(const SYSTEMTIME &r) {
    if (r.wMonth == 0) return true;  // no transition
    if (r.wMonth > 12 || r.wHour > 23 || r.wMinute > 59 || r.wSecond > 59 || r.wMilliseconds > 999) return false;
    if (r.wYear == 0) return r.wDay >= 1 && r.wDay <= 5 && r.wDayOfWeek <= 6;
    return r.wDay >= 1 && r.wDay <= days_in_month(r.wYear, r.wMonth);
}

// Local FILETIME of a zone's transition in the given year. A rule with wYear 0 names "the wDay-th wDayOfWeek
// of wMonth" (5 = the last one).
int64_t transition_in_year(const SYSTEMTIME &r, int64_t year) {
    int day = r.wDay;
    if (r.wYear == 0) {
        int64_t first = days_from_civil(year, r.wMonth, 1);
        int first_dow = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
        day = 1 + (r.wDayOfWeek - first_dow + 7) % 7 + (r.wDay - 1) * 7;
        while (day > days_in_month(year, r.wMonth)) day -= 7;
    } else if (day > days_in_month(year, r.wMonth)) {
        day = days_in_month(year, r.wMonth);
    }
    return filetime_of_fields(days_from_civil(year, r.wMonth, day), r.wHour, r.wMinute, r.wSecond, r.wMilliseconds);
}

// Minutes to add to local time to get UTC, in effect at UTC FILETIME v.
int64_t zone_bias_at(const TIME_ZONE_INFORMATION *tz, int64_t v) {
    if (!tz) return -zone_gmtoff(unix_seconds_of(v)) / 60;
    int64_t std_bias = tz->Bias + tz->StandardBias, dst_bias = tz->Bias + tz->DaylightBias;
    if (tz->DaylightDate.wMonth == 0 || tz->StandardDate.wMonth == 0) return std_bias;
    SYSTEMTIME local;
    int64_t lv = v - std_bias * kTicksPerMinute;
    if (lv < 0) return std_bias;
    systemtime_of(lv, &local);
    int64_t start = transition_in_year(tz->DaylightDate, local.wYear) + std_bias * kTicksPerMinute;
    int64_t end = transition_in_year(tz->StandardDate, local.wYear) + dst_bias * kTicksPerMinute;
    bool dst = start < end ? (v >= start && v < end) : !(v >= end && v < start);
    return dst ? dst_bias : std_bias;
}

bool systemtime_to_value(const SYSTEMTIME *st, int64_t *v) {
    if (!st || !valid_systemtime(*st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *v = filetime_of_fields(days_from_civil(st->wYear, st->wMonth, st->wDay), st->wHour, st->wMinute, st->wSecond,
                            st->wMilliseconds);
    return true;
}

bool value_to_systemtime(int64_t v, SYSTEMTIME *out) {
    if (v < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    systemtime_of(v, out);
    return true;
}

void set_tm_invalid(struct tm *tm) {
    tm->tm_sec = tm->tm_min = tm->tm_hour = tm->tm_mday = tm->tm_mon = tm->tm_year = -1;
    tm->tm_wday = tm->tm_yday = tm->tm_isdst = -1;
}

}  // namespace

namespace pal {

LONGLONG clock_offset_ms() {
    if (!g_offset_loaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(g_offset_mu);
        if (!g_offset_loaded.load(std::memory_order_relaxed)) {
            g_offset.store(env_offset());
            g_offset_loaded.store(true, std::memory_order_release);
        }
    }
    return g_offset.load();
}

struct timespec now_unix() {
    struct timespec ts;
    const Reading r = read_clock(CLOCK_REALTIME);
    __int128 ns = static_cast<__int128>(r.ns) + static_cast<__int128>(r.offset_ms) * 1000000;
    // Keep within what a FILETIME can hold.
    const __int128 lo = -static_cast<__int128>(kUnixEpochFiletime) * 100;
    const __int128 hi = (static_cast<__int128>(kMaxFiletime) - kUnixEpochFiletime) * 100;
    if (ns < lo) ns = lo;
    if (ns > hi) ns = hi;
    __int128 sec = ns / 1000000000, rem = ns % 1000000000;
    if (rem < 0) {
        rem += 1000000000;
        sec -= 1;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem);
    return ts;
}

ULONGLONG now_filetime() {
    struct timespec ts = now_unix();
    __int128 v = static_cast<__int128>(ts.tv_sec) * kTicksPerSec + ts.tv_nsec / 100 + kUnixEpochFiletime;
    return static_cast<ULONGLONG>(clamp128(v, 0, kMaxFiletime));
}

uint64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

struct timespec monotonic_deadline(DWORD ms) {
    struct timespec d;
    clock_gettime(CLOCK_MONOTONIC, &d);
    d.tv_sec += ms / 1000;
    d.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (d.tv_nsec >= 1000000000) {
        d.tv_nsec -= 1000000000;
        d.tv_sec += 1;
    }
    return d;
}

std::string utc_stamp() {
    ULONGLONG ft = now_filetime();
    time_t sec = static_cast<time_t>((ft > kUnixEpochFiletime ? ft - kUnixEpochFiletime : 0) / 10000000ULL);
    struct tm tm;
    gmtime_r(&sec, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

ULONGLONG tick_count_ms() {
    const Reading r = read_clock(CLOCK_BOOTTIME);
    __int128 ms = r.ns / 1000000 + static_cast<__int128>(r.offset_ms);
    return static_cast<ULONGLONG>(clamp128(ms, 0, INT64_MAX));
}

}  // namespace pal

PALAPI void PalSetClockOffsetMs(LONGLONG ms) {
    std::lock_guard<std::mutex> g(g_offset_mu);
    g_offset.store(ms);
    g_offset_loaded.store(true, std::memory_order_release);
}

PALAPI LONGLONG PalGetClockOffsetMs(void) { return pal::clock_offset_ms(); }

PALAPI void PalHoldClock(BOOL hold) {
    std::lock_guard<std::mutex> g(g_offset_mu);
    g_held_here = hold != FALSE;
    set_held();
}

PALAPI void GetSystemTimeAsFileTime(LPFILETIME ft) {
    if (ft) *ft = pal::to_filetime(pal::now_filetime());
}

PALAPI void GetSystemTimePreciseAsFileTime(LPFILETIME ft) { GetSystemTimeAsFileTime(ft); }

PALAPI void GetSystemTime(LPSYSTEMTIME st) {
    if (st) systemtime_of(static_cast<int64_t>(pal::now_filetime()), st);
}

PALAPI void GetLocalTime(LPSYSTEMTIME st) {
    if (!st) return;
    struct timespec ts = pal::now_unix();
    int64_t v = static_cast<int64_t>(pal::filetime_from_unix(ts.tv_sec, ts.tv_nsec)) +
                zone_gmtoff(ts.tv_sec) * kTicksPerSec;
    systemtime_of(v < 0 ? 0 : v, st);
}

PALAPI BOOL FileTimeToSystemTime(const FILETIME *ft, LPSYSTEMTIME st) {
    if (!ft || !st) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG v = pal::from_filetime(*ft);
    if (v > static_cast<ULONGLONG>(kMaxFiletime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    systemtime_of(static_cast<int64_t>(v), st);
    return TRUE;
}

PALAPI BOOL SystemTimeToFileTime(const SYSTEMTIME *st, LPFILETIME ft) {
    int64_t v;
    if (!ft || !systemtime_to_value(st, &v)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ft = pal::to_filetime(static_cast<ULONGLONG>(v));
    return TRUE;
}

PALAPI BOOL FileTimeToLocalFileTime(const FILETIME *in, LPFILETIME out) {
    if (!in || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    __int128 v = static_cast<__int128>(pal::from_filetime(*in)) + zone_gmtoff(pal::now_unix().tv_sec) * kTicksPerSec;
    if (v < 0 || v > kMaxFiletime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *out = pal::to_filetime(static_cast<ULONGLONG>(v));
    return TRUE;
}

PALAPI BOOL LocalFileTimeToFileTime(const FILETIME *in, LPFILETIME out) {
    if (!in || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    __int128 v = static_cast<__int128>(pal::from_filetime(*in)) - zone_gmtoff(pal::now_unix().tv_sec) * kTicksPerSec;
    if (v < 0 || v > kMaxFiletime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *out = pal::to_filetime(static_cast<ULONGLONG>(v));
    return TRUE;
}

PALAPI BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION *tz, const SYSTEMTIME *utc, LPSYSTEMTIME local) {
    int64_t v;
    if (!local || !systemtime_to_value(utc, &v) || (tz && (!valid_rule(tz->StandardDate) || !valid_rule(tz->DaylightDate)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return value_to_systemtime(v - zone_bias_at(tz, v) * kTicksPerMinute, local) ? TRUE : FALSE;
}

PALAPI BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION *tz, const SYSTEMTIME *local, LPSYSTEMTIME utc) {
    int64_t lv;
    if (!utc || !systemtime_to_value(local, &lv) || (tz && (!valid_rule(tz->StandardDate) || !valid_rule(tz->DaylightDate)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The bias depends on the UTC instant we are looking for: guess, then settle on the bias at the guess.
    int64_t guess = lv + zone_bias_at(tz, lv) * kTicksPerMinute;
    int64_t v = lv + zone_bias_at(tz, guess) * kTicksPerMinute;
    return value_to_systemtime(v, utc) ? TRUE : FALSE;
}

PALAPI LONG CompareFileTime(const FILETIME *a, const FILETIME *b) {
    ULONGLONG x = a ? pal::from_filetime(*a) : 0, y = b ? pal::from_filetime(*b) : 0;
    return x < y ? -1 : x > y ? 1 : 0;
}

PALAPI DWORD GetTickCount(void) { return static_cast<DWORD>(pal::tick_count_ms()); }
PALAPI ULONGLONG GetTickCount64(void) { return pal::tick_count_ms(); }

PALAPI BOOL QueryPerformanceFrequency(LARGE_INTEGER *f) {
    if (!f) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    f->QuadPart = kTicksPerSec;
    return TRUE;
}

PALAPI BOOL QueryPerformanceCounter(LARGE_INTEGER *c) {
    if (!c) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const Reading r = read_clock(CLOCK_BOOTTIME);
    __int128 v = r.ns / 100 + static_cast<__int128>(r.offset_ms) * 10000;
    c->QuadPart = clamp128(v, 0, INT64_MAX);
    return TRUE;
}

PALAPI __time64_t _time64(__time64_t *dest) {
    __time64_t t = pal::now_unix().tv_sec;
    if (dest) *dest = t;
    return t;
}

PALAPI errno_t _gmtime64_s(struct tm *tm, const __time64_t *t) {
    if (!tm) return errno = EINVAL;
    if (!t || *t < 0 || *t > _MAX__TIME64_T) {
        set_tm_invalid(tm);
        return errno = EINVAL;
    }
    time_t tt = static_cast<time_t>(*t);
    if (!gmtime_r(&tt, tm)) {
        set_tm_invalid(tm);
        return errno = EINVAL;
    }
    return 0;
}

PALAPI errno_t _localtime64_s(struct tm *tm, const __time64_t *t) {
    if (!tm) return errno = EINVAL;
    if (!t || *t < 0 || *t > _MAX__TIME64_T) {
        set_tm_invalid(tm);
        return errno = EINVAL;
    }
    std::lock_guard<std::mutex> g(zone_mutex());
    tzset();
    time_t tt = static_cast<time_t>(*t);
    if (!localtime_r(&tt, tm)) {
        set_tm_invalid(tm);
        return errno = EINVAL;
    }
    return 0;
}

PALAPI __time64_t _mktime64(struct tm *tm) {
    if (!tm) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(zone_mutex());
    tzset();
    struct tm copy = *tm;
    time_t t = mktime(&copy);
    if (t < 0 || t > _MAX__TIME64_T) return -1;
    *tm = copy;
    return t;
}

PALAPI __time64_t _mkgmtime64(struct tm *tm) {
    if (!tm) {
        errno = EINVAL;
        return -1;
    }
    struct tm copy = *tm;
    time_t t = timegm(&copy);
    if (t < 0 || t > _MAX__TIME64_T) return -1;
    *tm = copy;
    return t;
}
