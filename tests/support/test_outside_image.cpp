// The layout check of pictures from outside, on the bytes before any decoder sees them: a JPEG's passes counted from
// every scan marker in its bytes, whatever stands around it (segments, reserved codes, the end marker), each weighed
// by the components its scan names and by the frame's coding; the count held against libjpeg itself; an icon's
// entries from its header; any other bytes left to the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "image_files.h"
#include "jpeg_decoder_passes.h"
#include "outside_image.h"
#include "test_util.h"

namespace {

using tw::testing::JpegScanHeader;
using tw::testing::JpegSegment;
using tw::testing::JpegStart;
using tw::testing::kJpegEnd;

constexpr UINT kBound = kOutsideImageMaxJpegPasses, kPast = kBound + 1;
constexpr UINT kArithmetic = kOutsideImageJpegArithmeticPass;

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// A 4096 x 4096 picture of `components` components with frame header `frame`, and `n` scans, each naming every
// component, of `coded` data each.
std::string Start(int components, unsigned frame = 0xC2) { return JpegStart(frame, 4096, 4096, components); }
std::string Scans(int n, int components, const std::string &coded, const std::string &between = "") {
    std::string s;
    for (int i = 0; i < n; ++i) s += JpegScanHeader(1, components, 0, 0) + coded + between;
    return s;
}
std::string Grey(int n, const std::string &coded = "") { return Start(1) + Scans(n, 1, coded) + kJpegEnd; }

struct Case {
    const char *what;
    std::string bytes;
    OutsideImageLayout want;
    UINT count;
};

// What the check makes of bytes handed over in a buffer of exactly their size.
OutsideImageLayout Check(const std::string &bytes, UINT *count) {
    const std::vector<BYTE> exact(bytes.begin(), bytes.end());
    return CheckOutsideImageLayout(exact.data(), exact.size(), count);
}

void Expect(const Case &c) {
    SCOPED_TRACE(c.what);
    UINT count = 12345;
    EXPECT_EQ(Check(c.bytes, &count), c.want);
    EXPECT_EQ(count, c.count);
}

std::string Kept(const char *name) { return tw::testing::ReadHostFile(std::string(TW_FUZZ_DIR "/") + name); }

// A restart interval of one MCU, then a first scan whose first restart marker is a reserved code; its "length"
// covers `hidden` more scans, which a decoder looking for the restart reads on into. The shape of the kept input.
std::string HiddenScans(int hidden) {
    const std::string behind = Scans(hidden, 1, "") + kJpegEnd;
    const size_t length = behind.size() + 2;
    return Start(1) + JpegSegment(0xDD, Bytes({0, 1})) + JpegScanHeader(1, 1, 0, 0) + Bytes({0x00}) +
           Bytes({0xFF, 0x02, int(length >> 8), int(length & 0xFF)}) + behind + kJpegEnd;
}

TEST(OutsideImageLayout, AJpegsPassesAreCountedFromEveryScanMarkerInItsBytes) {
    const std::string real = Kept("corpus/image_decode/progressive.jpg");
    const std::string kept = Kept("regressions/image_decode/progressive-jpeg-4096-1000-scans");
    const std::string hidden = Kept("regressions/image_decode/progressive-jpeg-hidden-scans-reserved-marker");
    ASSERT_FALSE(real.empty());
    ASSERT_EQ(kept.size(), 35110u);
    ASSERT_EQ(hidden.size(), 49137u);
    const std::string plain = Bytes({0x12, 0x34});
    // Coded data that holds a stuffed 0xFF, the restart markers and fill bytes before the next marker.
    const std::string awkward = Bytes({0xFF, 0x00, 0xDA, 0x55, 0xFF, 0xD0, 0xFF, 0xFF, 0xD7, 0x01, 0xFF, 0x00, 0xFF, 0xFF});
    const std::string comment = JpegSegment(0xFE, Scans(kPast, 1, plain));
    // A scan header whose component count a decoder refuses: it counts as one component.
    const std::string badCount = Bytes({0xFF, 0xDA, 0x00, 0x08, 0x07});
    // A frame header inside a segment is not the frame: the walk to the first scan reads segments by their length.
    const std::string fakeFrame = JpegSegment(0xE1, Bytes({0xFF, 0xC0, 0x00, 0x0B}));
    const Case cases[] = {
        {"a real progressive JPEG (colour: its ten scans name 14 components)", real, OutsideImageLayout::kAllowed, 14},
        {"the kept one of 1000 scans", kept, OutsideImageLayout::kTooManyScans, kPast},
        {"the kept one of 1400 scans behind a reserved code", hidden, OutsideImageLayout::kTooManyScans, kPast},
        {"as many grey scans as the bound", Grey(kBound), OutsideImageLayout::kAllowed, kBound},
        {"one more", Grey(kPast), OutsideImageLayout::kTooManyScans, kPast},
        {"CMYK scans each naming four components, to the bound", Start(4) + Scans(kBound / 4, 4, plain) + kJpegEnd,
         OutsideImageLayout::kAllowed, kBound},
        {"one more", Start(4) + Scans(kBound / 4 + 1, 4, plain) + kJpegEnd, OutsideImageLayout::kTooManyScans,
         kBound + 4},
        {"arithmetic-coded grey scans, to the bound", Start(1, 0xCA) + Scans(kBound / kArithmetic, 1, "") + kJpegEnd,
         OutsideImageLayout::kAllowed, kBound / kArithmetic * kArithmetic},
        {"one more", Start(1, 0xCA) + Scans(kBound / kArithmetic + 1, 1, "") + kJpegEnd,
         OutsideImageLayout::kTooManyScans, (kBound / kArithmetic + 1) * kArithmetic},
        {"a frame header inside a segment before the arithmetic one",
         Start(1, 0xCA).insert(2, fakeFrame) + Scans(kBound / kArithmetic + 1, 1, "") + kJpegEnd,
         OutsideImageLayout::kTooManyScans, (kBound / kArithmetic + 1) * kArithmetic},
        {"scans with no frame header before them weigh as arithmetic ones", Bytes({0xFF, 0xD8}) + Scans(7, 1, ""),
         OutsideImageLayout::kTooManyScans, 7 * kArithmetic},
        {"a scan header refused for its component count", Start(1) + Scans(kBound - 1, 1, "") + badCount,
         OutsideImageLayout::kAllowed, kBound},
        {"stuffed bytes, restarts and fill in the coded data", Grey(kPast, awkward), OutsideImageLayout::kTooManyScans,
         kPast},
        {"stray bytes between segments", Start(1) + Scans(kPast, 1, plain, "stray") + kJpegEnd,
         OutsideImageLayout::kTooManyScans, kPast},
        {"a segment whose length covers only itself", Start(1) + Bytes({0xFF, 0xE1, 0x00, 0x00}) + Scans(kPast, 1, plain),
         OutsideImageLayout::kTooManyScans, kPast},
        {"no end marker", Start(1) + Scans(kPast, 1, plain), OutsideImageLayout::kTooManyScans, kPast},
        {"scans behind a reserved code whose length covers them", HiddenScans(kPast), OutsideImageLayout::kTooManyScans,
         kPast},
        {"scan markers inside a comment count as well", Start(1) + comment + Scans(1, 1, plain) + kJpegEnd,
         OutsideImageLayout::kTooManyScans, kPast},
        {"and after the end marker", Grey(1) + Scans(kBound, 1, plain), OutsideImageLayout::kTooManyScans, kPast},
    };
    for (const Case &c : cases) Expect(c);

    // Cut anywhere, the count never exceeds what the whole file has.
    const std::string whole = Grey(3, awkward);
    for (size_t n = 0; n <= whole.size(); ++n) {
        UINT count = 0;
        Check(whole.substr(0, n), &count);
        EXPECT_LE(count, 3u) << n;
    }
}

// Every JPEG the fuzzers keep (their seeds and the inputs that once tripped them) and a few shapes made here, each
// decoded by libjpeg: the passes the decoder makes never exceed what the check counted, or it is past the bound and
// the check refuses it. The kept pictures past the bound are real: the decoder goes past it too.
TEST(OutsideImageLayout, TheDecoderNeverMakesMorePassesThanTheCheckCounts) {
    struct Picture {
        std::string what, bytes;
        bool bomb;  // refused, the decoder must go past the bound too
    };
    std::vector<Picture> pictures;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(TW_FUZZ_DIR)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string(), bytes = tw::testing::ReadHostFile(path);
        if (bytes.compare(0, 3, "\xFF\xD8\xFF") == 0)
            pictures.push_back({path, bytes, path.find("/regressions/") != std::string::npos});
    }
    ASSERT_GE(pictures.size(), 5u);
    const std::string plain = Bytes({0x12, 0x34});
    pictures.push_back({"grey scans to the bound", Grey(kBound), true});
    pictures.push_back({"CMYK scans past the bound", Start(4) + Scans(kBound / 4 + 1, 4, plain) + kJpegEnd, true});
    pictures.push_back({"arithmetic scans past the bound", Start(3, 0xCA) + Scans(3, 3, "") + kJpegEnd, true});
    pictures.push_back({"scans behind a reserved code", HiddenScans(kPast), true});
    for (const Picture &p : pictures) {
        SCOPED_TRACE(p.what);
        UINT counted = 0;
        const bool allowed = Check(p.bytes, &counted) == OutsideImageLayout::kAllowed;
        const UINT read = tw::testing::CountDecoderPasses(p.bytes.data(), p.bytes.size(), std::min(counted, kBound));
        if (allowed) {
            EXPECT_LE(read, counted);
        } else {
            EXPECT_GT(counted, kBound);
            if (p.bomb) {
                EXPECT_GT(read, kBound) << "refused, though the decoder would not go past the bound";
            }
        }
    }
}

// An icon (or cursor) of the given number of entries; the entries themselves are not read.
std::string Icon(int type, int entries) { return Bytes({0, 0, type, 0, entries & 0xFF, entries >> 8}) + std::string(16, '\0'); }

TEST(OutsideImageLayout, AnIconsEntriesAreCountedFromItsHeaderAndOtherBytesLeftToTheDecoder) {
    const std::string kept = Kept("regressions/image_decode/icon-4000-entries-one-image");
    ASSERT_EQ(kept.size(), 1145390u);
    const Case cases[] = {
        {"the kept icon of 4000 entries", kept, OutsideImageLayout::kTooManyEntries, 4000},
        {"an icon of as many entries as the bound", Icon(1, 64), OutsideImageLayout::kAllowed, 64},
        {"one more", Icon(1, 65), OutsideImageLayout::kTooManyEntries, 65},
        {"a cursor of one more", Icon(2, 65), OutsideImageLayout::kTooManyEntries, 65},
        {"an icon header cut short", Icon(1, 65).substr(0, 5), OutsideImageLayout::kAllowed, 0},
        {"a PNG", Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), OutsideImageLayout::kAllowed, 0},
        {"a BMP", "BM" + std::string(60, '\xFF'), OutsideImageLayout::kAllowed, 0},
        {"a GIF", "GIF89a" + std::string(60, '\xFF'), OutsideImageLayout::kAllowed, 0},
        {"an HTML page", "<html><body>Sign in</body></html>", OutsideImageLayout::kAllowed, 0},
        {"a JPEG start alone", Bytes({0xFF, 0xD8, 0xFF}), OutsideImageLayout::kAllowed, 0},
        {"nothing", "", OutsideImageLayout::kAllowed, 0},
    };
    for (const Case &c : cases) Expect(c);
    EXPECT_EQ(CheckOutsideImageLayout(nullptr, 10), OutsideImageLayout::kAllowed);
}

}  // namespace
