// Cost of formatting one typical log line with the wide formatter.
#include <benchmark/benchmark.h>

#include <cstdarg>

#include <windows.h>

#include "wide_string.h"

namespace {

int FormatLine(WCHAR *buf, size_t size, LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = _vsnwprintf_s(buf, size, _TRUNCATE, fmt, ap);
    va_end(ap);
    return n;
}

// About 100 characters: "[2024-05-01 12:34:56.789] INFO Provider: SetUsageScenario scenario=2 ..."
void BM_LogLine(benchmark::State &state) {
    WCHAR buf[4096];
    const WCHAR *fmt = W("[%s] %s %hs: %s scenario=%d flags=0x%08lX elapsed=%I64u ms");
    int n = 0;
    for (auto _ : state) {
        n = FormatLine(buf, 4096, fmt, W("2024-05-01 12:34:56.789"), W("INFO"), "Provider",
                       W("SetUsageScenario"), 2, (ULONG)0x1F, (ULONGLONG)1234567);
        benchmark::DoNotOptimize(buf);
    }
    state.counters["chars"] = n;
}
BENCHMARK(BM_LogLine);

}  // namespace

BENCHMARK_MAIN();
