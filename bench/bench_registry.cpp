// Registry reads on a machine made in a temporary directory: a value read through an open key, and the
// open/read/close round a caller without a kept handle pays.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <windows.h>

namespace {

// Created by MakeMachine and opened by both benchmarks, always under HKEY_LOCAL_MACHINE.
const WCHAR kKey[] = u"SOFTWARE\\Tarnwick\\Bench";
const WCHAR kText[] = u"https://id.example.test/api";

// Returns the new directory, or empty text if the directory or the key could not be made, and main
// then exits with 1. PAL_ROOT is set and the process state reset before the first registry call.
std::string MakeMachine() {
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/twbench-registry-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir) return {};
    setenv("PAL_ROOT", dir, 1);
    PalResetProcessState();
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) != ERROR_SUCCESS)
        return {};
    // Neighbours, so that the lookup is not in a one-row table.
    for (DWORD i = 0; i < 100; ++i) {
        std::string s = "Setting" + std::to_string(i);
        // Each SettingN holds its own index as a 4-byte DWORD. Only the create is checked, not
        // these writes.
        RegSetValueExA(h, s.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&i), sizeof i);
    }
    // sizeof kText counts the terminating zero, so the stored data includes it.
    RegSetValueExW(h, u"ServerUrl", 0, REG_SZ, reinterpret_cast<const BYTE *>(kText), sizeof kText);
    RegCloseKey(h);
    return dir;
}

// The key is opened once, outside the loop, so only RegQueryValueExW is timed.
void QueryValueOnOpenKey(benchmark::State &state) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &h) != ERROR_SUCCESS) {
        state.SkipWithError("open failed");
        return;
    }
    WCHAR buf[64];
    for (auto _ : state) {
        // size is reset on each pass because the query overwrites it with the number of bytes it
        // wrote.
        DWORD type = 0, size = sizeof buf;
        LSTATUS r = RegQueryValueExW(h, u"ServerUrl", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
        benchmark::DoNotOptimize(buf);
        // A failed query ends the benchmark with an error instead of timing failures.
        if (r != ERROR_SUCCESS) {
            state.SkipWithError("query failed");
            break;
        }
    }
    RegCloseKey(h);
}
BENCHMARK(QueryValueOnOpenKey);

// Times open, query and close on each iteration.
void OpenQueryClose(benchmark::State &state) {
    WCHAR buf[64];
    for (auto _ : state) {
        HKEY h = nullptr;
        DWORD type = 0, size = sizeof buf;
        LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &h);
        if (r == ERROR_SUCCESS)
            r = RegQueryValueExW(h, u"ServerUrl", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
        RegCloseKey(h);
        benchmark::DoNotOptimize(buf);
        if (r != ERROR_SUCCESS) {
            state.SkipWithError("open or query failed");
            break;
        }
    }
}
BENCHMARK(OpenQueryClose);

}  // namespace

// The machine is built before benchmark::Initialize, so a failure returns 1 before any benchmark
// runs. At the end the state is reset again and the directory removed, with removal errors ignored
// through the error_code overload.
int main(int argc, char **argv) {
    std::string root = MakeMachine();
    if (root.empty()) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PalResetProcessState();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
