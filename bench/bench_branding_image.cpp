// A downloaded branding picture that declares more pixels than the service takes: the 280-byte progressive JPEG
// that declares 16360 x 1295 pixels, handed to the service's conversion as the download hands it over. Reports the
// time per refusal and, as peak_extra_MB, the most resident memory one refusal added (the process's peak is reset
// before each). refused is 1 when every run was refused. For comparison, the same 280 bytes declaring 4096 x 4096
// pixels, the most a picture may declare, are decoded and scaled: what such a small file can still cost.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_machine.h"
#include "bench_peak.h"
#include "branding.h"

namespace {

// The kept JPEG, declaring width x height when they are given.
std::string Jpeg(UINT width = 0, UINT height = 0) {
    std::string image = bench::ReadFile(TW_DECLARED_16360X1295);
    const size_t sof = image.find("\xFF\xC2");  // progressive frame header: length, precision, height, width
    if (image.size() != 280 || sof == std::string::npos || sof + 9 > image.size()) return std::string();
    if (width && height) {
        image[sof + 5] = static_cast<char>(height >> 8);
        image[sof + 6] = static_cast<char>(height & 0xFF);
        image[sof + 7] = static_cast<char>(width >> 8);
        image[sof + 8] = static_cast<char>(width & 0xFF);
    }
    return image;
}

void Convert(benchmark::State &state, const std::string &image) {
    bench::Machine machine;
    if (image.empty()) {
        state.SkipWithError("the kept input is missing");
        return;
    }
    const bool allRefused = bench::RunWithPeak(state, [&image] {
        std::string png;
        UINT width = 0, height = 0;
        return !TranscodeImageToPng(image, kThumbnailMaxSide, &png, &width, &height);
    });
    state.counters["refused"] = allRefused ? 1 : 0;
}
void RefuseImageDeclaring16360x1295(benchmark::State &state) { Convert(state, Jpeg()); }
BENCHMARK(RefuseImageDeclaring16360x1295)->Unit(benchmark::kMillisecond);

void ConvertImageDeclaring4096x4096(benchmark::State &state) { Convert(state, Jpeg(4096, 4096)); }
BENCHMARK(ConvertImageDeclaring4096x4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
