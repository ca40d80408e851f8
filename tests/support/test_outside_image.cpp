// The layout check of pictures from outside, on the bytes before any decoder sees them: a JPEG's scans counted from
// its markers as a decoder finds them (through coded data, stuffed bytes, restarts, fill and stray bytes; not inside
// a segment, not past the end marker), an icon's entries from its header, and any other bytes left to the decoder.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "outside_image.h"
#include "test_util.h"

namespace {

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// A progressive frame of 4096 x 4096 grey pixels and a scan of its AC coefficients with `coded` as its data.
const std::string kStart = Bytes({0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x10, 0x00, 0x10, 0x00, 0x01, 0x01, 0x11, 0x00});
const std::string kEnd = Bytes({0xFF, 0xD9});
std::string Scan(const std::string &coded) {
    return Bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x00}) + coded;
}
std::string Scans(int n, const std::string &coded, const std::string &between = "") {
    std::string s;
    for (int i = 0; i < n; ++i) s += Scan(coded) + between;
    return s;
}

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

TEST(OutsideImageLayout, AJpegsScansAreCountedAsADecoderFindsThem) {
    const std::string real = tw::testing::ReadHostFile(TW_FUZZ_DIR "/corpus/image_decode/progressive.jpg");
    const std::string kept = tw::testing::ReadHostFile(TW_FUZZ_DIR "/regressions/image_decode/progressive-jpeg-4096-1000-scans");
    ASSERT_FALSE(real.empty());
    ASSERT_EQ(kept.size(), 35110u);
    const std::string plain = Bytes({0x12, 0x34});
    // Coded data that holds a stuffed 0xFF, the restart markers and fill bytes before the next marker.
    const std::string awkward = Bytes({0xFF, 0x00, 0xDA, 0x55, 0xFF, 0xD0, 0xFF, 0xFF, 0xD7, 0x01, 0xFF, 0x00, 0xFF, 0xFF});
    const std::string comment = Bytes({0xFF, 0xFE, 0x10, 0x04}) + Scans(400, plain).substr(0, 0x1002);
    ASSERT_EQ(comment.size(), 2u + 0x1004);
    constexpr UINT kBound = kOutsideImageMaxJpegScans, kPast = kBound + 1;
    const Case cases[] = {
        {"a real progressive JPEG", real, OutsideImageLayout::kAllowed, 10},
        {"the kept one of 1000 scans: counted one past the bound", kept, OutsideImageLayout::kTooManyScans, kPast},
        {"as many scans as the bound", kStart + Scans(kBound, plain) + kEnd, OutsideImageLayout::kAllowed, kBound},
        {"one more", kStart + Scans(kPast, plain) + kEnd, OutsideImageLayout::kTooManyScans, kPast},
        {"stuffed bytes, restarts and fill in the coded data", kStart + Scans(kPast, awkward) + kEnd,
         OutsideImageLayout::kTooManyScans, kPast},
        {"stray bytes between segments, which a decoder passes over", kStart + Scans(kPast, plain, "stray") + kEnd,
         OutsideImageLayout::kTooManyScans, kPast},
        {"a segment whose length covers only itself", kStart + Bytes({0xFF, 0xE1, 0x00, 0x00}) + Scans(kPast, plain),
         OutsideImageLayout::kTooManyScans, kPast},
        {"no end marker", kStart + Scans(kPast, plain), OutsideImageLayout::kTooManyScans, kPast},
        {"scans inside a comment are its text", kStart + comment + Scan(plain) + kEnd, OutsideImageLayout::kAllowed, 1},
        {"scans after the end marker are not read", kStart + Scan(plain) + kEnd + Scans(200, plain),
         OutsideImageLayout::kAllowed, 1},
        {"a segment longer than the bytes", kStart + Scan(plain) + Bytes({0xFF, 0xE0, 0xFF, 0xFF}) + Scans(200, plain),
         OutsideImageLayout::kAllowed, 1},
    };
    for (const Case &c : cases) Expect(c);

    // Cut anywhere, the walk ends at the end of the bytes and never counts more than the whole file has.
    const std::string whole = kStart + Scans(3, awkward) + Bytes({0xFF, 0xE0, 0x00, 0x06, 0xFF, 0xDA, 0, 0}) + kEnd;
    for (size_t n = 0; n <= whole.size(); ++n) {
        UINT count = 0;
        Check(whole.substr(0, n), &count);
        EXPECT_LE(count, 3u) << n;
    }
}

// An icon (or cursor) of the given number of entries; the entries themselves are not read.
std::string Icon(int type, int entries) { return Bytes({0, 0, type, 0, entries & 0xFF, entries >> 8}) + std::string(16, '\0'); }

TEST(OutsideImageLayout, AnIconsEntriesAreCountedFromItsHeaderAndOtherBytesLeftToTheDecoder) {
    const std::string kept = tw::testing::ReadHostFile(TW_FUZZ_DIR "/regressions/image_decode/icon-4000-entries-one-image");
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
