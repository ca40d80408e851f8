// Time: the system clock, tick and performance counters, FILETIME/SYSTEMTIME conversions and the CRT's 64-bit
// time functions.
//
// Every function that reads "now" (GetSystemTimeAsFileTime, GetSystemTime, GetLocalTime, GetTickCount64,
// QueryPerformanceCounter, _time64, ...) adds the process's clock offset, so tests can move the machine's time.
// The offset starts from env PAL_CLOCK_OFFSET_MS (milliseconds, may be negative), is re-read by
// PalResetProcessState, and PalSetClockOffsetMs changes it for this process; PalHoldClock stops it. Conversions between
// representations do not use it. Waits and sleeps (sync.h) always run on real time.
#pragma once

#include <time.h>

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

typedef int errno_t;
typedef int64_t __time64_t;

#ifndef _MAX__TIME64_T
#define _MAX__TIME64_T 0x793406fffLL  // 3000-12-31 23:59:59 UTC, the CRT's upper limit
#endif

typedef struct _TIME_ZONE_INFORMATION {
    LONG Bias;  // minutes, UTC = local + Bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

// The clock offset in milliseconds that every "now" function adds (this process only; children take env
// PAL_CLOCK_OFFSET_MS).
PALAPI void PalSetClockOffsetMs(LONGLONG ms);
PALAPI LONGLONG PalGetClockOffsetMs(void);
// Holds this process's clock (TRUE) or lets it run again (FALSE): while held, every "now" function reads the moment
// of the hold plus the offset, so that only PalSetClockOffsetMs moves time and a test places "now" exactly, however
// long its steps take. PalResetProcessState lets it run. Waits and sleeps run on real time all the same; a loop
// that waits for "now" to pass a mark waits until the offset moves. Children are not held.
// A process started with env PAL_CLOCK_HOLD_FILE (a path) is held from outside as well: while that file exists, its
// clock stands where its first reading that saw the file found it (a test holds a service it started this way).
PALAPI void PalHoldClock(BOOL hold);

PALAPI void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
PALAPI void GetSystemTimePreciseAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
PALAPI void GetSystemTime(LPSYSTEMTIME lpSystemTime);
// Local time in the zone named by TZ.
PALAPI void GetLocalTime(LPSYSTEMTIME lpSystemTime);

PALAPI BOOL FileTimeToSystemTime(const FILETIME *lpFileTime, LPSYSTEMTIME lpSystemTime);
PALAPI BOOL SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, LPFILETIME lpFileTime);
// These two apply the zone's current bias (including daylight saving in effect now), as Windows does.
PALAPI BOOL FileTimeToLocalFileTime(const FILETIME *lpFileTime, LPFILETIME lpLocalFileTime);
PALAPI BOOL LocalFileTimeToFileTime(const FILETIME *lpLocalFileTime, LPFILETIME lpFileTime);
// A null zone means the current zone (TZ), with the daylight rule that applies at that time.
PALAPI BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION *lpTimeZoneInformation,
                                            const SYSTEMTIME *lpUniversalTime, LPSYSTEMTIME lpLocalTime);
PALAPI BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION *lpTimeZoneInformation,
                                            const SYSTEMTIME *lpLocalTime, LPSYSTEMTIME lpUniversalTime);
PALAPI LONG CompareFileTime(const FILETIME *lpFileTime1, const FILETIME *lpFileTime2);

PALAPI DWORD GetTickCount(void);
PALAPI ULONGLONG GetTickCount64(void);
PALAPI BOOL QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount);
PALAPI BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency);

// CRT
PALAPI __time64_t _time64(__time64_t *destTime);
PALAPI errno_t _localtime64_s(struct tm *tmDest, const __time64_t *sourceTime);
PALAPI errno_t _gmtime64_s(struct tm *tmDest, const __time64_t *sourceTime);
PALAPI __time64_t _mktime64(struct tm *timeptr);
PALAPI __time64_t _mkgmtime64(struct tm *timeptr);
