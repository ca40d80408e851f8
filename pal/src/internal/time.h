// The clock inside pal: other facilities take "now" from here so that the clock offset applies everywhere
// (file times they stamp, registry last-write times, certificate validity checks, log lines).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "pal/types.h"

namespace pal {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kUnixEpochFiletime = 116444736000000000ULL;

// The current clock offset in milliseconds (PalGetClockOffsetMs).
LONGLONG clock_offset_ms();

// Now as a FILETIME value (100 ns since 1601-01-01 UTC), offset applied.
ULONGLONG now_filetime();
// Now as Unix seconds and nanoseconds, offset applied.
struct timespec now_unix();
// Now in UTC as "YYYY-MM-DDThh:mm:ssZ", offset applied (log lines).
std::string utc_stamp();
// Milliseconds since boot plus the offset, never negative (GetTickCount64).
ULONGLONG tick_count_ms();

// The host's monotonic clock, without the offset: for bounding waits, which moving "now" must not shorten.
uint64_t monotonic_ms();
// The CLOCK_MONOTONIC time ms milliseconds from now (a deadline for timed waits).
struct timespec monotonic_deadline(DWORD ms);

// Conversions without the offset (for times that are not "now", such as a file's stat times).
inline ULONGLONG filetime_from_unix(int64_t sec, int64_t nsec) {
    int64_t v = sec * 10000000LL + nsec / 100 + static_cast<int64_t>(kUnixEpochFiletime);
    return v < 0 ? 0 : static_cast<ULONGLONG>(v);
}
inline FILETIME to_filetime(ULONGLONG v) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return ft;
}
inline ULONGLONG from_filetime(const FILETIME &ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace pal
