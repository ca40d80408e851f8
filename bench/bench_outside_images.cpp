// The costliest pictures a download may hand the service's branding conversion, one or more per format, each at
// the limits a picture from outside must keep (4096 pixels on a side, 64 MiB decoded, 16 MiB downloaded) and at
// the bounds of its layout (32 passes for a JPEG, 64 entries for an icon), and the kept inputs past those bounds. A
// JPEG's cost grows with its passes (every component each scan names; arithmetic-coded ones cost more), with the
// components it holds (a progressive one keeps all their coefficients) and with its coded data: the passes at the
// bound with the least data, CMYK pictures, and the densest ones, progressive pictures of noise as large as a
// download may be. Each is converted as the download hands it over; reported: the time per conversion and, as
// peak_extra_MB, the most resident memory one conversion added (the process's peak is reset before each);
// converted is 1 when the picture was decoded into a thumbnail, 0 when it was refused. Each picture is made with
// the libraries' own encoders, or marker by marker, the first time its benchmark runs.
//   scripts/bench.sh builds it (build-bench/); then, alone on a quiet machine:
//   build-bench/bin/bench_outside_images --benchmark_repetitions=3 [--benchmark_filter=Jpeg]
#include <windows.h>

#include <benchmark/benchmark.h>
#include <png.h>
#include <stdio.h>  // jpeglib.h needs FILE
#define XMD_H
#include <jpeglib.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "bench_peak.h"
#include "image_files.h"
#include "branding.h"

namespace {

constexpr size_t kDownloadMax = 16777216;

using tw::testing::PutLe32;
uint16_t Be16(const std::string &s, size_t at) { return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1])); }

// ---- JPEG ----

// n scans of real data: the DC of all three components, then each component's AC coefficients in bands, as
// evenly as n allows.
std::vector<jpeg_scan_info> ScanScript(int n) {
    std::vector<jpeg_scan_info> script;
    jpeg_scan_info dc = {3, {0, 1, 2, 0}, 0, 0, 0, 0};
    script.push_back(dc);
    for (int component = 0; component < 3; ++component) {
        const int bands = (n - 1) / 3 + (component < (n - 1) % 3 ? 1 : 0);
        for (int band = 0, first = 1; band < bands; ++band) {
            const int last = 63 * (band + 1) / bands;
            jpeg_scan_info ac = {1, {component, 0, 0, 0}, first, last, 0, 0};
            script.push_back(ac);
            first = last + 1;
        }
    }
    return script;
}

// A 4096 x 4096 colour JPEG of noise at the best quality that fits a download: baseline for 0 scans, libjpeg's own
// progression (ten scans for colour, with successive approximation) for 10, else n scans of spectral bands. CMYK
// pictures (4 components, all at full resolution) take only the first two.
std::string Jpeg(int scans, int components = 3) {
    const std::vector<jpeg_scan_info> script = scans && scans != 10 ? ScanScript(scans) : std::vector<jpeg_scan_info>();
    std::mt19937 random(7);
    std::vector<JSAMPLE> pixels(size_t(4096) * 4096 * size_t(components));
    for (JSAMPLE &p : pixels) p = JSAMPLE(random() & 0xFF);
    for (int quality = 95; quality > 5; quality -= 5) {
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char *mem = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &mem, &size);
        c.image_width = c.image_height = 4096;
        c.input_components = components;
        c.in_color_space = components == 4 ? JCS_CMYK : JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, quality, TRUE);
        if (scans == 10) jpeg_simple_progression(&c);
        if (!script.empty()) {
            c.scan_info = script.data();
            c.num_scans = int(script.size());
        }
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = &pixels[size_t(c.next_scanline) * 4096 * size_t(components)];
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::string out(reinterpret_cast<char *>(mem), size);
        free(mem);
        if (out.size() <= kDownloadMax) return out;
    }
    return std::string();
}

// The kept JPEG of 1000 scans of end-of-band runs over 4096 x 4096 pixels, cut after `scans` of them.
std::string EobRunScans(const std::string &kept, int scans) {
    size_t at = 2;
    int seen = 0;
    while (at + 4 <= kept.size()) {
        const uint8_t marker = uint8_t(kept[at + 1]);
        if (marker == 0xD9) break;
        if (marker == 0xDA && seen++ == scans) return kept.substr(0, at) + "\xFF\xD9";
        at += 2 + Be16(kept, at + 2);
        if (marker == 0xDA)
            while (at + 1 < kept.size() && !(uint8_t(kept[at]) == 0xFF && uint8_t(kept[at + 1]) != 0)) ++at;
    }
    return std::string();
}

// A 4096 x 4096 JPEG of `components` components, each at full resolution, whose `scans` scans each take the DC of
// `named` of them in turn with the least coded data a decoder works through block by block: a zero bit a block when
// Huffman-coded, none at all when arithmetic-coded (the decoder then decodes zeros).
std::string DcScans(unsigned frame, int components, int scans, int named = 0) {
    if (named == 0) named = components;
    std::string s = tw::testing::JpegStart(frame, 4096, 4096, components);
    const bool arithmetic = frame == 0xC9 || frame == 0xCA;
    const std::string zeros(arithmetic ? 0 : size_t(512) * 512 * size_t(named) / 8, '\0');
    for (int i = 0; i < scans; ++i) s += tw::testing::JpegScanHeader(1 + i * named % components, named, 0, 0) + zeros;
    return s + tw::testing::kJpegEnd;
}

// ---- PNG ----

// A PNG through libpng's full interface: rows made by `row`, 8 or 16 bits a channel, interlaced or not.
std::string Png(UINT w, UINT h, int color, int depth, bool interlaced, bool gamma,
                const std::function<void(UINT y, std::vector<png_byte> &row)> &row) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::string();
    }
    png_set_write_fn(png, &out, [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string *>(png_get_io_ptr(p))->append(reinterpret_cast<char *>(data), n);
    }, nullptr);
    png_set_IHDR(png, info, w, h, depth, color, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (gamma) png_set_gAMA(png, info, 1.0 / 1.8);
    png_write_info(png, info);
    const int passes = interlaced ? png_set_interlace_handling(png) : 1;
    std::vector<png_byte> bytes(png_get_rowbytes(png, info));
    for (int pass = 0; pass < passes; ++pass)
        for (UINT y = 0; y < h; ++y) {
            row(y, bytes);
            png_write_row(png, bytes.data());
        }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// 4096 x 4096 RGBA at 16 bits a channel, interlaced, with a gamma to convert: the most work per pixel.
std::string Png16Interlaced() {
    return Png(4096, 4096, PNG_COLOR_TYPE_RGB_ALPHA, 16, true, true, [](UINT y, std::vector<png_byte> &row) {
        for (size_t x = 0; x < row.size() / 8; ++x)
            for (size_t c = 0; c < 4; ++c) {
                row[x * 8 + c * 2] = png_byte((x * (c + 1) + y) >> 2);
                row[x * 8 + c * 2 + 1] = png_byte(c == 3 ? 0xFF : x ^ y);
            }
    });
}

// Grey noise as large as a download may be: little work a pixel, every byte a deflated one.
std::string PngNoise(UINT h) {
    std::mt19937 random(11);
    return Png(4096, h, PNG_COLOR_TYPE_GRAY, 8, false, false, [&random](UINT, std::vector<png_byte> &row) {
        for (png_byte &b : row) b = png_byte(random() & 0xFF);
    });
}

// ---- GIF ----

int GifWrite(GifFileType *gif, const GifByteType *data, int len) {
    static_cast<std::string *>(gif->UserData)->append(reinterpret_cast<const char *>(data), size_t(len));
    return len;
}

// A 4096 x 4096 GIF of noise in `colors` colours, followed by 1 x 1 frames until the download is full.
std::string Gif(int colors, bool tinyFrames) {
    std::string out;
    int error = 0;
    GifFileType *gif = EGifOpen(&out, GifWrite, &error);
    std::vector<GifColorType> palette(256);
    for (int i = 0; i < 256; ++i) palette[size_t(i)] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 7)};
    ColorMapObject *map = GifMakeMapObject(256, palette.data());
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, 4096, 4096, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, 4096, 4096, false, nullptr);
    std::mt19937 random(5);
    std::vector<GifPixelType> row(4096);
    for (int y = 0; y < 4096; ++y) {
        for (GifPixelType &p : row) p = GifPixelType(random() % unsigned(colors));
        EGifPutLine(gif, row.data(), 4096);
    }
    if (tinyFrames) {
        GifPixelType pixel = 1;
        while (out.size() + 64 < kDownloadMax) {
            EGifPutImageDesc(gif, 0, 0, 1, 1, false, nullptr);
            EGifPutLine(gif, &pixel, 1);
        }
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out.size() <= kDownloadMax ? out : std::string();
}

// ---- BMP ----

// A BMP of w x h at bpp bits (a V5 header with these channel masks for bit fields), rows of noise.
std::string Bmp(int w, int h, int bpp, const uint32_t *masks = nullptr) {
    const uint32_t colors = bpp <= 8 ? 1u << bpp : 0, stride = tw::testing::BmpStride(w, bpp);
    std::string s = tw::testing::BmpHeaders(w, h, bpp, masks ? 3 : 0, masks);
    for (uint32_t i = 0; i < colors; ++i) PutLe32(s, i * 0x010101u);
    std::mt19937 random(3);
    const size_t start = s.size();
    s.resize(start + size_t(stride) * uint32_t(h));
    for (size_t i = start; i < s.size(); ++i) s[i] = char(random() & 0xFF);
    return s;
}

// The tallest 4096-wide BMP at bpp bits that fits a download.
int BmpRows(int bpp, bool fields) {
    const size_t header = 14 + (fields ? 124 : 40) + (bpp <= 8 ? size_t(4) << bpp : 0);
    const size_t stride = tw::testing::BmpStride(4096, bpp);
    return int(std::min<size_t>(4096, (kDownloadMax - header) / stride));
}

// ---- ICO ----

// An icon whose `entries` directory entries all name one image.
std::string Icon(int entries, const std::string &image) {
    std::string s = tw::testing::IconHeader(unsigned(entries));
    for (int i = 0; i < entries; ++i) tw::testing::PutIconEntry(s, uint32_t(image.size()), uint32_t(6 + 16 * entries));
    return s + image;
}

void Convert(benchmark::State &state, const std::string &image) {
    bench::Machine machine;
    if (image.empty() || image.size() > kDownloadMax) {
        state.SkipWithError("the picture could not be made within the download limit");
        return;
    }
    const bool converted = bench::RunWithPeak(state, [&image] {
        std::string png;
        UINT width = 0, height = 0;
        return TranscodeImageToPng(image, kThumbnailMaxSide, &png, &width, &height);
    });
    state.counters["converted"] = converted ? 1 : 0;
    state.counters["file_MB"] = static_cast<double>(image.size()) / (1 << 20);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const std::string kept = bench::ReadFile(TW_KEPT_IMAGES "/progressive-jpeg-4096-1000-scans");
    const uint32_t masks32[4] = {0xFF000000u, 0x00FF0000u, 0x0000FF00u, 0x80000000u};
    const uint32_t masks16[4] = {0x8000u, 0x4000u, 0x0001u, 0u};
    const struct {
        const char *name;
        std::function<std::string()> make;
    } pictures[] = {
        {"JpegBaseline4096", [] { return Jpeg(0); }},
        {"JpegProgressive4096Of10Scans", [] { return Jpeg(10); }},
        {"JpegProgressive4096OfNoiseIn30Scans", [] { return Jpeg(30); }},
        {"JpegProgressive4096Of32EndOfBandScans", [&kept] { return EobRunScans(kept, 32); }},
        {"JpegGreyOf32DcScans", [] { return DcScans(0xC2, 1, 32); }},
        {"JpegCmykOf1DcScan", [] { return DcScans(0xC2, 4, 1); }},
        {"JpegCmykOf8DcScans", [] { return DcScans(0xC2, 4, 8); }},
        {"JpegArithmeticGreyOf6DcScans", [] { return DcScans(0xCA, 1, 6); }},
        {"JpegArithmeticCmykOf1DcScan", [] { return DcScans(0xCA, 4, 1); }},
        {"JpegArithmeticCmykOf6DcScansOfOneComponent", [] { return DcScans(0xCA, 4, 6, 1); }},
        {"JpegCmykBaselineOfNoise", [] { return Jpeg(0, 4); }},
        {"JpegCmykProgressiveOfNoise", [] { return Jpeg(10, 4); }},
        // Past the bound.
        {"JpegProgressive4096Of1000EndOfBandScans", [&kept] { return kept; }},
        {"JpegHiddenScansBehindAReservedCode", [] { return bench::ReadFile(TW_KEPT_IMAGES "/progressive-jpeg-hidden-scans-reserved-marker"); }},
        {"JpegCmykOf16DcScans", [] { return DcScans(0xC2, 4, 16); }},
        {"JpegCmykOf64DcScans", [] { return DcScans(0xC2, 4, 64); }},
        {"JpegArithmeticCmykOf2DcScans", [] { return DcScans(0xCA, 4, 2); }},
        {"JpegArithmeticCmykOf64DcScans", [] { return DcScans(0xCA, 4, 64); }},
        {"Png4096At16BitsInterlaced", Png16Interlaced},
        {"Png4096x3900OfNoise", [] { return PngNoise(3900); }},
        {"Gif4096Of16Colours", [] { return Gif(16, false); }},
        {"Gif4096ThenOneByOneFrames", [] { return Gif(2, true); }},
        {"Bmp8Bit4096", [] { return Bmp(4096, BmpRows(8, false), 8); }},
        {"Bmp1Bit4096", [] { return Bmp(4096, 4096, 1); }},
        {"Bmp24Bit4096Wide", [] { return Bmp(4096, BmpRows(24, false), 24); }},
        {"Bmp16BitFields4096Wide", [&masks16] { return Bmp(4096, BmpRows(16, true), 16, masks16); }},
        {"Bmp32BitFields4096Wide", [&masks32] { return Bmp(4096, BmpRows(32, true), 32, masks32); }},
        {"IconOf64EntriesNamingOnePng", [] { return Icon(64, PngNoise(3900)); }},
        {"IconOf4000EntriesNamingOneImage", [] { return bench::ReadFile(TW_KEPT_IMAGES "/icon-4000-entries-one-image"); }},
    };
    // Each picture is made the first time its benchmark runs, so that a filtered run makes only its own.
    for (const auto &p : pictures) {
        auto made = std::make_shared<std::string>();
        auto make = p.make;
        benchmark::RegisterBenchmark(p.name, [made, make](benchmark::State &state) {
            if (made->empty()) *made = make();
            Convert(state, *made);
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
