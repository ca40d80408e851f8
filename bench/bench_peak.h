// The most resident memory a piece of work adds: the process's peak is reset to its current size before the work
// and read after it (/proc/self/status and clear_refs). Also the whole of a file, for benchmarks that read inputs.
#pragma once

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline std::string ReadFile(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long StatusKb(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
    return -1;
}

// Call Start() before the work (outside its timing) and ExtraKb() after it.
class PeakWatch {
public:
    // Makes the process's peak its current size, once the allocator gave back what it holds free (memory an
    // earlier run freed would otherwise stay resident and hide what this one takes).
    void Start() {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        before_ = StatusKb("VmRSS:");
    }
    long ExtraKb() const { return StatusKb("VmHWM:") - before_; }

private:
    long before_ = 0;
};

// Runs work() once an iteration, timed, with the peak reset before each run, and reports as peak_extra_MB the most
// resident memory one run added. True when every run returned true.
template <class Work> bool RunWithPeak(benchmark::State &state, Work work) {
    PeakWatch peak;
    long peakKb = 0;
    bool all = true;
    for (auto _ : state) {
        state.PauseTiming();
        peak.Start();
        state.ResumeTiming();
        const bool done = work();
        state.PauseTiming();
        peakKb = std::max(peakKb, peak.ExtraKb());
        all = all && done;
        state.ResumeTiming();
    }
    state.counters["peak_extra_MB"] = static_cast<double>(peakKb) / 1024.0;
    return all;
}

}  // namespace bench
