// LogMessage cost with DebugMode off (one registry read) and on (two reads, a directory attempt, an open,
// append and close of the daily file).
#include <windows.h>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "machine.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

struct Machine {
    std::string dir;
    Machine() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/twbench-XXXXXX";
        dir = mkdtemp(tmpl.data());
        std::string error;
        if (!twmachine::CreateMachine(dir, &error)) abort();
        setenv("PAL_ROOT", dir.c_str(), 1);
        PalResetProcessState();
    }
    ~Machine() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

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
