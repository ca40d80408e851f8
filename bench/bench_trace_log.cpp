// LogMessage cost with DebugMode off (one registry read) and on (two reads, a directory attempt, an open,
// append and close of the daily file).
#include <windows.h>

#include <benchmark/benchmark.h>

#include "bench_machine.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using bench::Machine;

void SetSetting(LPCWSTR name, LPCWSTR value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Kelvaro\\Sentrel"), name, REG_SZ, value,
                    static_cast<DWORD>((wcslen(value) + 1) * sizeof(WCHAR)));
}

void BM_LogMessageOff(benchmark::State &state) {
    Machine machine;
    SetSetting(W("DebugMode"), W("0"));
    SetSetting(W("LogDirectory"), W("C:\\Logs"));
    SetLogName("BENCH");
    for (auto _ : state) benchmark::DoNotOptimize(LogMessage(W("user %s step %d"), W("alice"), 3));
}
BENCHMARK(BM_LogMessageOff)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LogMessageOn(benchmark::State &state) {
    Machine machine;
    SetSetting(W("DebugMode"), W("1"));
    SetSetting(W("LogDirectory"), W("C:\\Logs"));
    SetLogName("BENCH");
    for (auto _ : state) benchmark::DoNotOptimize(LogMessage(W("user %s step %d"), W("alice"), 3));
}
BENCHMARK(BM_LogMessageOn)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
