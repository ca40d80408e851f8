// GDI bitmaps, bitmap resources, streams on global memory and PNG decoding through GDI+.
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

// Straight (not premultiplied) channels, in the RGBA order libpng takes.
struct Rgba {
    BYTE r, g, b, a;
};
using PixelFn = std::function<Rgba(int x, int y)>;

// BGRA pixels of a bitmap, top row first.
struct Pixels {
    LONG width = 0, height = 0;
    std::vector<uint32_t> bgra;
    // Pixels are stored row by row: y * width + x.
    uint32_t at(int x, int y) const { return bgra[size_t(y) * size_t(width) + size_t(x)]; }
};

// Packs as 0xAARRGGBB, so on little-endian Windows the bytes in memory are B, G, R, A, the order
// DIB rows use. For example, Bgra(1, 2, 3, 4) is 0x04030201.
uint32_t Bgra(BYTE b, BYTE g, BYTE r, BYTE a) { return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(a) << 24; }

// Packs the pixels into rows with no gaps, then uses libpng's simplified API twice: the first
// call, with a null buffer, reports the size, and the second writes the file into the string.
std::string EncodePng(int width, int height, bool alpha, const PixelFn &pixel) {
    std::vector<BYTE> raw;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgba p = pixel(x, y);
            raw.insert(raw.end(), {p.r, p.g, p.b});
            if (alpha) raw.push_back(p.a);
        }
    png_image image;
    // The simplified API needs a zeroed png_image with only the version and the image description
    // set.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // A row stride of 0 tells libpng the rows are packed.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, raw.data(), 0, nullptr));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, raw.data(), 0, nullptr));
    // The second call reports the bytes it actually wrote, and the string is trimmed to that size.
    out.resize(size);
    return out;
}

// Bit-by-bit CRC-32 over bytes [from, to), starting from all ones and inverted at the end.
uint32_t Crc32(const std::string &bytes, size_t from, size_t to) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = from; i < to; ++i) {
        c ^= BYTE(bytes[i]);
        // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in only then, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// PNG stores its integers big-endian, with the most significant byte first.
void PutBe32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

// A PNG whose header claims another size, with a valid header checksum.
std::string WithClaimedSize(std::string png, uint32_t width, uint32_t height) {
    PutBe32(png, 16, width);  // signature (8), IHDR length (4) and type (4), then width and height
    PutBe32(png, 20, height);
    // The IHDR checksum covers the chunk type and its 13 data bytes, which are bytes 12 to 28, and
    // it is stored at byte 29.
    PutBe32(png, 29, Crc32(png, 12, 29));
    return png;
}

// The tile's sequence, as it is written there: movable global memory, a stream on it, GDI+.
HBITMAP DecodeAsTheTileDoes(const std::string &bytes, Gdiplus::Status *status) {
    // A movable block must be locked to get a usable pointer, and it is unlocked before the stream
    // takes it.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    void *p = GlobalLock(h);
    memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(h);
    IStream *s = nullptr;
    // With FALSE the stream does not free the block, so GlobalFree below is still needed, and it
    // runs after the stream is released.
    EXPECT_EQ(CreateStreamOnHGlobal(h, FALSE, &s), S_OK);
    Gdiplus::Bitmap *bmp = Gdiplus::Bitmap::FromStream(s);
    HBITMAP hb = nullptr;
    *status = bmp ? bmp->GetLastStatus() : Gdiplus::GenericError;
    // The background is fully transparent black.
    if (bmp && *status == Gdiplus::Ok) *status = bmp->GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &hb);
    delete bmp;
    s->Release();
    GlobalFree(h);
    return hb;
}

// Through bmBits, as the LogonUI host reads DIB sections.
Pixels ReadDibSection(HBITMAP h) {
    DIBSECTION ds = {};
    Pixels px;
    EXPECT_EQ(GetObjectW(h, sizeof(ds), &ds), int(sizeof(ds)));
    // Only 24- and 32-bpp sections with a bit pointer are read; any other kind fails the test and
    // returns empty Pixels.
    if (!ds.dsBm.bmBits || (ds.dsBm.bmBitsPixel != 24 && ds.dsBm.bmBitsPixel != 32)) {
        ADD_FAILURE() << "not a readable DIB section";
        return px;
    }
    px.width = ds.dsBm.bmWidth;
    px.height = ds.dsBm.bmHeight;
    int bytes = ds.dsBm.bmBitsPixel / 8;
    for (LONG y = 0; y < px.height; ++y) {
        // A positive biHeight means bottom-up, so picture row y sits at memory row height - 1 - y;
        // a negative biHeight keeps the rows in order.
        LONG row = ds.dsBmih.biHeight < 0 ? y : px.height - 1 - y;
        // bmWidthBytes includes the row padding.
        const BYTE *p = static_cast<const BYTE *>(ds.dsBm.bmBits) + size_t(row) * size_t(ds.dsBm.bmWidthBytes);
        // 24-bpp pixels have no alpha, so 0 is recorded.
        for (LONG x = 0; x < px.width; ++x, p += bytes) px.bgra.push_back(Bgra(p[0], p[1], p[2], bytes == 4 ? p[3] : 0));
    }
    return px;
}

// Through GetDIBits in the asked bit count and orientation, which works for every kind of bitmap.
Pixels ReadWithGetDIBits(HBITMAP h, WORD bpp, bool top_down) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    Pixels px;
    // A call with no bits and no lines only fills in the header, which supplies the size.
    if (!GetDIBits(nullptr, h, 0, 0, nullptr, &bi, DIB_RGB_COLORS)) {
        ADD_FAILURE() << "GetDIBits header: " << GetLastError();
        return px;
    }
    px.width = bi.bmiHeader.biWidth;
    // The sign of biHeight gives the orientation, so the magnitude is the height.
    px.height = std::abs(bi.bmiHeader.biHeight);
    bi.bmiHeader.biHeight = top_down ? -px.height : px.height;
    bi.bmiHeader.biBitCount = bpp;
    bi.bmiHeader.biCompression = BI_RGB;
    // Rows are padded to 4 bytes: 5 pixels at 24 bpp is 120 bits, so (120 + 31) / 32 * 4 = 16
    // bytes.
    size_t stride = ((size_t(px.width) * bpp + 31) / 32) * 4;
    std::vector<BYTE> bits(stride * size_t(px.height));
    // GetDIBits returns the number of lines copied, which must be every row.
    EXPECT_EQ(GetDIBits(nullptr, h, 0, UINT(px.height), bits.data(), &bi, DIB_RGB_COLORS), px.height);
    for (LONG y = 0; y < px.height; ++y) {
        const BYTE *p = &bits[size_t(top_down ? y : px.height - 1 - y) * stride];
        for (LONG x = 0; x < px.width; ++x, p += bpp / 8) px.bgra.push_back(Bgra(p[0], p[1], p[2], bpp == 32 ? p[3] : 0));
    }
    return px;
}

void ExpectPixels(const Pixels &px, LONG width, LONG height, const std::function<uint32_t(int, int)> &want) {
    // ASSERT returns from this helper at the first mismatch, so a broken image reports one pixel
    // rather than all of them.
    ASSERT_EQ(px.width, width);
    ASSERT_EQ(px.height, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ASSERT_EQ(px.at(x, y), want(x, y)) << std::hex << "pixel (" << std::dec << x << ", " << y << ")";
}

// The picture in tests/pal/gdi/*.bmp: blue 10x + 1, green 40y + 2, red 100 + x + y.
uint32_t BmpPattern(int x, int y, BYTE alpha) { return Bgra(BYTE(10 * x + 1), BYTE(40 * y + 2), BYTE(100 + x + y), alpha); }

// A 24-bpp DIB section holding BmpPattern.
HBITMAP PatternDib(LONG width, LONG height, bool top_down) {
    BITMAPINFO bi = {};
    // The header fields are filled in declaration order; a negative height makes the section
    // top-down.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), width, top_down ? -height : height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void *bits = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!h) return nullptr;
    size_t stride = ((size_t(width) * 24 + 31) / 32) * 4;
    for (LONG y = 0; y < height; ++y) {
        BYTE *p = static_cast<BYTE *>(bits) + size_t(top_down ? y : height - 1 - y) * stride;
        for (LONG x = 0; x < width; ++x, p += 3) {
            uint32_t v = BmpPattern(x, y, 0);
            // Copies the low three bytes of the packed value, which are B, G and R.
            memcpy(p, &v, 3);
        }
    }
    return h;
}

// GDI+ started; every test must leave as many GDI objects alive as it found.
class GdiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The count is taken before GDI+ starts, and it is compared again after GDI+ is shut down.
        live_ = PalGdiLiveObjectCount();
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
    }
    void TearDown() override {
        Gdiplus::GdiplusShutdown(token_);
        EXPECT_EQ(PalGdiLiveObjectCount(), live_) << "GDI objects leaked";
    }
    ULONG_PTR token_ = 0;
    DWORD live_ = 0;
};

// (x + y) % 7 cycles through these, covering 0, 255 and the values around them and around the
// middle.
const BYTE kAlphas[] = {0, 1, 64, 127, 128, 254, 255};
Rgba SourcePixel(int x, int y) { return {BYTE(30 * x + 7), BYTE(50 * y + 3), BYTE(255 - 20 * x), kAlphas[(x + y) % 7]}; }
// lround rounds halves away from zero before the value is narrowed to a byte.
BYTE Round(double v) { return BYTE(std::lround(v)); }

TEST_F(GdiTest, PngDecodesThroughTheTileSequenceIntoATopDownDibSection) {
    struct Case {
        const char *name;
        bool alpha;
        Gdiplus::ARGB background;
        std::function<uint32_t(Rgba)> want;
    } cases[] = {
        {"opaque", false, 0, [](Rgba p) { return Bgra(p.b, p.g, p.r, 255); }},
        {"alpha over transparent is premultiplied", true, 0,
         [](Rgba p) { return Bgra(Round(p.b * p.a / 255.0), Round(p.g * p.a / 255.0), Round(p.r * p.a / 255.0), p.a); }},
        {"alpha over opaque white", true, 0xFFFFFFFF, [](Rgba p) {
             // Compositing straight alpha over white: (c * a + 255 * (255 - a)) / 255, so a = 0
             // gives 255 and a = 255 gives c.
             auto over = [&](BYTE c) { return Round((c * p.a + 255.0 * (255 - p.a)) / 255.0); };
             return Bgra(over(p.b), over(p.g), over(p.r), 255);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string png = EncodePng(7, 5, c.alpha, SourcePixel);
        DWORD decodes = PalGdiplusDecodeCount();

        HBITMAP hb;
        // A transparent background goes through the same path as DecodeAsTheTileDoes; any other
        // background builds the Bitmap directly, to check the straight values first.
        if (c.background == 0) {
            Gdiplus::Status status;
            hb = DecodeAsTheTileDoes(png, &status);
            ASSERT_EQ(status, Gdiplus::Ok);
        } else {
            IStream *s = nullptr;
            HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, png.size());
            memcpy(GlobalLock(h), png.data(), png.size());
            GlobalUnlock(h);
            // With TRUE, releasing the stream also frees the block.
            ASSERT_EQ(CreateStreamOnHGlobal(h, TRUE, &s), S_OK);
            Gdiplus::Bitmap bmp(s);
            s->Release();  // decoded already: the bitmap does not need the stream
            ASSERT_EQ(bmp.GetLastStatus(), Gdiplus::Ok);
            EXPECT_EQ(bmp.GetWidth(), 7u);
            EXPECT_EQ(bmp.GetHeight(), 5u);
            Gdiplus::Color straight;
            ASSERT_EQ(bmp.GetPixel(3, 2, &straight), Gdiplus::Ok);
            Rgba src = SourcePixel(3, 2);
            // GetPixel gives straight values, not premultiplied ones.
            EXPECT_EQ(straight.GetValue(), Gdiplus::Color::MakeARGB(src.a, src.r, src.g, src.b));
            // x = 7 is one past the width.
            EXPECT_EQ(bmp.GetPixel(7, 0, &straight), Gdiplus::InvalidParameter);
            ASSERT_EQ(bmp.GetHBITMAP(Gdiplus::Color(c.background), &hb), Gdiplus::Ok);
        }
        // Each successful decode raises PalGdiplusDecodeCount by exactly one.
        EXPECT_EQ(PalGdiplusDecodeCount(), decodes + 1);

        DIBSECTION ds = {};
        ASSERT_EQ(GetObjectW(hb, sizeof(ds), &ds), int(sizeof(ds)));
        EXPECT_EQ(ds.dsBm.bmBitsPixel, 32);
        // At 32 bpp the rows need no padding: 7 * 4 = 28 bytes.
        EXPECT_EQ(ds.dsBm.bmWidthBytes, 7 * 4);
        EXPECT_EQ(ds.dsBmih.biHeight, -5);
        Rgba (*src)(int, int) = SourcePixel;
        ExpectPixels(ReadDibSection(hb), 7, 5, [&](int x, int y) {
            Rgba p = src(x, y);
            // An opaque PNG carries no alpha, so the expected pixel uses 255.
            if (!c.alpha) p.a = 255;
            return c.want(p);
        });
        EXPECT_TRUE(DeleteObject(hb));
    }
}

TEST_F(GdiTest, BadImageBytesGiveAFailedBitmapAndNoHBITMAP) {
    std::string png = EncodePng(7, 5, true, SourcePixel);
    std::string bad_crc = png;
    // The last 16 bytes are the image-data checksum and the 12-byte end chunk, so 20 bytes from
    // the end falls inside the image data.
    bad_crc[png.size() - 20] ^= 0x55;  // inside the image data
    // Loading reads the header; broken image data shows when the pixels are first needed.
    enum When { kLoad, kPixels };
    struct Case {
        const char *name;
        std::string bytes;
        Gdiplus::Status want;
        When when;
    } cases[] = {
        {"empty", "", Gdiplus::InvalidParameter, kLoad},
        {"not an image", "just some text, not a picture at all", Gdiplus::InvalidParameter, kLoad},
        {"cut inside the header", png.substr(0, 20), Gdiplus::InvalidParameter, kLoad},
        {"cut inside the data", png.substr(0, png.size() / 2), Gdiplus::InvalidParameter, kPixels},
        {"damaged data", bad_crc, Gdiplus::InvalidParameter, kPixels},
        {"claims a million pixels square", WithClaimedSize(png, 1000000, 1000000), Gdiplus::OutOfMemory, kLoad},
        {"claims one pixel more than allowed", WithClaimedSize(png, 16385, 1), Gdiplus::OutOfMemory, kLoad},
        {"claims the largest size with 35 pixels of data", WithClaimedSize(png, 16384, 16384),
         Gdiplus::InvalidParameter, kLoad},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DWORD decodes = PalGdiplusDecodeCount();
        IStream *s = nullptr;
        // A null handle makes the stream allocate its own block.
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
        ASSERT_EQ(s->Write(c.bytes.data(), ULONG(c.bytes.size()), nullptr), S_OK);
        // Writing leaves the position at the end, so the stream is rewound before decoding.
        ASSERT_EQ(s->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr), S_OK);
        Gdiplus::Bitmap *bmp = Gdiplus::Bitmap::FromStream(s);
        ASSERT_NE(bmp, nullptr);
        EXPECT_EQ(bmp->GetLastStatus(), c.when == kLoad ? c.want : Gdiplus::Ok);
        EXPECT_EQ(bmp->GetLastStatus(), Gdiplus::Ok) << "the status is reported once";
        // A load failure leaves the bitmap without a size, while late failures still report the
        // 7-pixel width from the header.
        EXPECT_EQ(bmp->GetWidth(), c.when == kLoad ? 0u : 7u);
        HBITMAP hb = nullptr;
        for (int again = 0; again < 2; ++again) {  // a failed decoding is kept
            EXPECT_EQ(bmp->GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &hb), c.when == kLoad ? Gdiplus::InvalidParameter : c.want);
            EXPECT_EQ(hb, nullptr);
        }
        delete bmp;
        s->Release();
        // Failed decodes do not count.
        EXPECT_EQ(PalGdiplusDecodeCount(), decodes);
    }
}

TEST_F(GdiTest, DecodingNeedsARunningGdiplus) {
    std::string png = EncodePng(2, 2, false, SourcePixel);
    Gdiplus::Status status;

    ULONG_PTR second = 0;
    Gdiplus::GdiplusStartupInput input;
    ASSERT_EQ(Gdiplus::GdiplusStartup(&second, &input, nullptr), Gdiplus::Ok);
    // Each startup gets its own token, so shutting down the fixture's token leaves the second one
    // running.
    EXPECT_NE(second, token_);
    Gdiplus::GdiplusShutdown(token_);
    HBITMAP hb = DecodeAsTheTileDoes(png, &status);
    EXPECT_EQ(status, Gdiplus::Ok) << "one startup is still running";
    DeleteObject(hb);

    Gdiplus::GdiplusShutdown(second);
    Gdiplus::GdiplusShutdown(second);  // unknown tokens are ignored
    // Once every startup has been shut down, decoding fails with GdiplusNotInitialized.
    EXPECT_EQ(DecodeAsTheTileDoes(png, &status), nullptr);
    EXPECT_EQ(status, Gdiplus::GdiplusNotInitialized);

    struct Case {
        const char *name;
        UINT32 version;
        BOOL suppress_thread;
        bool with_output;
        Gdiplus::Status want;
    } cases[] = {
        {"version 0", 0, FALSE, false, Gdiplus::UnsupportedGdiplusVersion},
        {"version 4", 4, FALSE, false, Gdiplus::UnsupportedGdiplusVersion},
        {"no background thread needs the output", 1, TRUE, false, Gdiplus::InvalidParameter},
        {"no background thread with the output", 1, TRUE, true, Gdiplus::Ok},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Gdiplus::GdiplusStartupInput in(nullptr, c.suppress_thread);
        in.GdiplusVersion = c.version;
        Gdiplus::GdiplusStartupOutput out = {};
        ULONG_PTR token = 0;
        EXPECT_EQ(Gdiplus::GdiplusStartup(&token, &in, c.with_output ? &out : nullptr), c.want);
        if (c.want != Gdiplus::Ok) {
            // A failed startup leaves the token at 0.
            EXPECT_EQ(token, 0u);
            continue;
        }
        // A successful startup that suppresses the background thread hands back both hooks in the
        // output.
        EXPECT_NE(out.NotificationHook, nullptr);
        EXPECT_NE(out.NotificationUnhook, nullptr);
        Gdiplus::GdiplusShutdown(token);
    }
    // A null token pointer is refused.
    EXPECT_EQ(Gdiplus::GdiplusStartup(nullptr, &input, nullptr), Gdiplus::InvalidParameter);

    ASSERT_EQ(Gdiplus::GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);  // for TearDown
}

TEST_F(GdiTest, CopyImageMakesNewIndependentBitmaps) {
    struct Case {
        const char *name;
        int cx, cy;
        UINT flags;
        bool same_handle, source_deleted, dib;
        LONG width, height;
    } cases[] = {
        {"DIB copy", 0, 0, LR_CREATEDIBSECTION, false, false, true, 5, 3},
        {"copy and delete the source", 0, 0, LR_CREATEDIBSECTION | LR_COPYDELETEORG, false, true, true, 5, 3},
        {"the source itself when it fits", 0, 0, LR_CREATEDIBSECTION | LR_COPYRETURNORG, true, false, true, 5, 3},
        {"scaled twice as large", 10, 6, LR_CREATEDIBSECTION | LR_COPYRETURNORG, false, false, true, 10, 6},
        {"device bitmap", 0, 0, 0, false, false, false, 5, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HBITMAP src = PatternDib(5, 3, false);
        ASSERT_NE(src, nullptr);
        HBITMAP copy = static_cast<HBITMAP>(CopyImage(src, IMAGE_BITMAP, c.cx, c.cy, c.flags));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy == src, c.same_handle);
        int sx = 5, sy = 3;
        // Nearest-pixel mapping: with a width of 10, x = 7 reads source column 7 * 5 / 10 = 3. At
        // the original size the mapping is the identity.
        auto want = [&](int x, int y) { return BmpPattern(x * sx / c.width, y * sy / c.height, 0); };
        ExpectPixels(c.dib ? ReadDibSection(copy) : ReadWithGetDIBits(copy, 32, true), c.width, c.height, want);
        if (!c.dib) {
            BITMAP bm = {};
            // A device bitmap returns only a BITMAP, even when the buffer is DIBSECTION-sized, and
            // has no bits pointer.
            EXPECT_EQ(GetObjectW(copy, sizeof(DIBSECTION), &bm), int(sizeof(BITMAP))) << "no DIBSECTION for it";
            EXPECT_EQ(bm.bmBits, nullptr);
        }
        if (c.same_handle) {
            EXPECT_TRUE(DeleteObject(src));
            continue;
        }
        // Independent: changing the copy leaves the source as it was, and the copy outlives the source.
        if (c.dib) {
            DIBSECTION ds = {};
            ASSERT_EQ(GetObjectW(copy, sizeof(ds), &ds), int(sizeof(ds)));
            // Overwrites the copy's first memory row; the source must still hold the pattern
            // afterwards.
            memset(ds.dsBm.bmBits, 0xEE, size_t(ds.dsBm.bmWidthBytes));
        }
        if (!c.source_deleted) ExpectPixels(ReadDibSection(src), 5, 3, [](int x, int y) { return BmpPattern(x, y, 0); });
        // With LR_COPYDELETEORG the source is already gone, so deleting it again fails.
        EXPECT_EQ(DeleteObject(src), !c.source_deleted);
        if (!c.source_deleted) {
            HBITMAP again = PatternDib(5, 3, false);
            // A new bitmap must not get the handle of the one just deleted.
            EXPECT_NE(again, src) << "handles are not reused";
            DeleteObject(again);
        }
        // A null buffer returns the size needed, which also shows the copy is still alive after
        // the source was deleted.
        EXPECT_EQ(GetObjectW(copy, 0, nullptr), c.dib ? int(sizeof(DIBSECTION)) : int(sizeof(BITMAP)));
        EXPECT_TRUE(DeleteObject(copy));
    }

    HBITMAP src = PatternDib(5, 3, true);
    // x = 4 at y = 0 reads the last pixel of the top row from a top-down section.
    EXPECT_EQ(ReadDibSection(src).at(4, 0), BmpPattern(4, 0, 0)) << "top-down source";
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(src)) << "a GDI object is not a kernel handle";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(CopyImage(src, IMAGE_ICON, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(DeleteObject(src));
    // A second delete of the same handle fails, as does deleting null.
    EXPECT_FALSE(DeleteObject(src));
    EXPECT_FALSE(DeleteObject(nullptr));
    SetLastError(0);
    // src was deleted above, so its handle is now invalid.
    EXPECT_EQ(CopyImage(src, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(GdiTest, CreateDIBSectionChecksTheHeader) {
    struct Case {
        const char *name;
        LONG width, height;
        WORD planes, bpp;
        DWORD compression;
        DWORD error;  // 0: made
        LONG stride;
    } cases[] = {
        {"24 bpp bottom-up, rows padded", 5, 3, 1, 24, BI_RGB, 0, 16},
        {"32 bpp top-down", 3, -2, 1, 32, BI_RGB, 0, 12},
        {"16 bpp", 4, 4, 1, 16, BI_RGB, ERROR_INVALID_PARAMETER, 0},
        {"compressed", 4, 4, 1, 8, BI_RLE8, ERROR_INVALID_PARAMETER, 0},
        {"two planes", 4, 4, 2, 32, BI_RGB, ERROR_INVALID_PARAMETER, 0},
        {"no width", 0, 4, 1, 32, BI_RGB, ERROR_INVALID_PARAMETER, 0},
        {"no height", 4, 0, 1, 32, BI_RGB, ERROR_INVALID_PARAMETER, 0},
        {"negative width", -4, 4, 1, 32, BI_RGB, ERROR_INVALID_PARAMETER, 0},
        {"too large", 100000, 100000, 1, 32, BI_RGB, ERROR_NOT_ENOUGH_MEMORY, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BITMAPINFO bi = {};
        bi.bmiHeader = {sizeof(BITMAPINFOHEADER), c.width, c.height, c.planes, c.bpp, c.compression, 0, 0, 0, 0, 0};
        // bits starts non-null so the failure cases can show that it is cleared to null.
        void *bits = reinterpret_cast<void *>(1);
        SetLastError(0);
        HBITMAP h = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (c.error) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(bits, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(h, nullptr);
        DIBSECTION ds = {};
        ASSERT_EQ(GetObjectW(h, sizeof(ds), &ds), int(sizeof(ds)));
        EXPECT_EQ(ds.dsBm.bmBits, bits);
        EXPECT_EQ(ds.dsBm.bmWidthBytes, c.stride);
        EXPECT_EQ(ds.dsBm.bmHeight, std::abs(c.height));
        EXPECT_EQ(ds.dsBmih.biHeight, c.height);
        // The image size is stride times the absolute height: 16 * 3 = 48 for the first case.
        EXPECT_EQ(ds.dsBmih.biSizeImage, DWORD(c.stride * std::abs(c.height)));
        std::string zero(size_t(c.stride * std::abs(c.height)), '\0');
        // A new section's bits are zeroed.
        EXPECT_EQ(memcmp(bits, zero.data(), zero.size()), 0);
        EXPECT_TRUE(DeleteObject(h));
    }
    SetLastError(0);
    EXPECT_EQ(CreateDIBSection(nullptr, nullptr, DIB_RGB_COLORS, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(GdiTest, GetObjectFollowsTheSizeProtocol) {
    HBITMAP dib = PatternDib(5, 3, false);
    const BYTE rows[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2x2, 24 bpp: rows padded to 2 bytes
    // CreateBitmap takes these rows top row first: bytes 1 to 6 are row 0 and bytes 7 to 12 are
    // row 1.
    HBITMAP device = CreateBitmap(2, 2, 1, 24, rows);
    ASSERT_NE(device, nullptr);
    struct Case {
        const char *name;
        HBITMAP h;
        int size;
        bool with_buffer;
        int want;
        DWORD error;
    } cases[] = {
        {"DIB: the size it needs", dib, 0, false, int(sizeof(DIBSECTION)), 0},
        {"DIB: a DIBSECTION", dib, int(sizeof(DIBSECTION)), true, int(sizeof(DIBSECTION)), 0},
        {"DIB: a BITMAP", dib, int(sizeof(BITMAP)), true, int(sizeof(BITMAP)), 0},
        {"DIB: too small", dib, int(sizeof(BITMAP)) - 1, true, 0, ERROR_INVALID_PARAMETER},
        {"device: the size it needs", device, 0, false, int(sizeof(BITMAP)), 0},
        {"device: never a DIBSECTION", device, int(sizeof(DIBSECTION)), true, int(sizeof(BITMAP)), 0},
        {"not a bitmap", reinterpret_cast<HBITMAP>(0x1234), int(sizeof(BITMAP)), true, 0, ERROR_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DIBSECTION ds;
        // 0xCC marks every byte, so the checks can tell which ones GetObjectW wrote.
        memset(&ds, 0xCC, sizeof(ds));
        SetLastError(0);
        EXPECT_EQ(GetObjectW(c.h, c.size, c.with_buffer ? &ds : nullptr), c.want);
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        // Failures and size queries have no fields to check.
        if (c.want < int(sizeof(BITMAP)) || !c.with_buffer) continue;
        bool is_dib = c.h == dib;
        EXPECT_EQ(ds.dsBm.bmWidth, is_dib ? 5 : 2);
        EXPECT_EQ(ds.dsBm.bmWidthBytes, is_dib ? 16 : 6);
        EXPECT_EQ(ds.dsBm.bmBitsPixel, 24);
        EXPECT_EQ(ds.dsBm.bmBits == nullptr, !is_dib);
        if (c.want == int(sizeof(BITMAP))) {
            EXPECT_EQ(ds.dsBmih.biSize, 0xCCCCCCCCu) << "nothing past the BITMAP";
        }
    }
    ExpectPixels(ReadWithGetDIBits(device, 32, true), 2, 2,
                 [&](int x, int y) { const BYTE *p = &rows[y * 6 + x * 3]; return Bgra(p[0], p[1], p[2], 0); });
    EXPECT_TRUE(DeleteObject(device));
    EXPECT_TRUE(DeleteObject(dib));
}

TEST_F(GdiTest, GetDIBitsCopiesScanLinesInTheAskedOrientation) {
    HBITMAP h = PatternDib(5, 3, false);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    ASSERT_NE(GetDIBits(nullptr, h, 0, 0, nullptr, &bi, DIB_RGB_COLORS), 0);
    EXPECT_EQ(bi.bmiHeader.biWidth, 5);
    EXPECT_EQ(bi.bmiHeader.biHeight, 3);
    EXPECT_EQ(bi.bmiHeader.biBitCount, 24);
    // 48 bytes is 16 bytes per row times 3 rows.
    EXPECT_EQ(bi.bmiHeader.biSizeImage, 48u);

    struct Case {
        const char *name;
        bool top_down;
        UINT start, lines;
        int copied;
    } cases[] = {
        {"bottom-up from scan 1: the two upper rows", false, 1, 5, 2},
        {"top-down from scan 1: the two lower rows", true, 1, 5, 2},
        {"bottom-up, one line from the bottom", false, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same header is reused for every case, now asking for 32 bpp in the orientation the
        // case wants.
        bi.bmiHeader.biHeight = c.top_down ? -3 : 3;
        bi.bmiHeader.biBitCount = 32;
        std::vector<uint32_t> out(5 * 3, 0xDEADBEEF);
        // Only lines that exist are copied: starting at scan 1 of 3 leaves 2, even though 5 were
        // asked for.
        ASSERT_EQ(GetDIBits(nullptr, h, c.start, c.lines, out.data(), &bi, DIB_RGB_COLORS), c.copied);
        for (int r = 0; r < c.copied; ++r) {
            // Bottom-up scans count from the bottom, so start 1 gives picture rows 1 and then 0;
            // top-down start 1 gives rows 1 and 2.
            int y = c.top_down ? int(c.start) + r : 2 - int(c.start) - r;
            for (int x = 0; x < 5; ++x) ASSERT_EQ(out[size_t(r) * 5 + size_t(x)], BmpPattern(x, y, 0)) << r;
        }
        EXPECT_EQ(out[size_t(c.copied) * 5], 0xDEADBEEF) << "nothing written past the lines copied";
    }
    SetLastError(0);
    // An 8-bpp request is refused.
    bi.bmiHeader.biBitCount = 8;
    EXPECT_EQ(GetDIBits(nullptr, h, 0, 3, std::vector<BYTE>(64).data(), &bi, DIB_RGB_COLORS), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(DeleteObject(h));
}

// The module tests/pal/gdi.cmake builds with bitmaps as resources, as the tile library carries its picture.
class GdiResourceTest : public GdiTest {
protected:
    void SetUp() override {
        GdiTest::SetUp();
        std::string path = tw::testing::LibPath("pal_gdi_bitmaps.so");
        // Each byte of the path is widened into one UTF-16 unit.
        module_ = LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
        ASSERT_NE(module_, nullptr) << path << ": " << GetLastError();
    }
    void TearDown() override {
        // The module is freed only if it was loaded, before GDI+ shuts down and the object count
        // is checked.
        if (module_) FreeLibrary(module_);
        GdiTest::TearDown();
    }
    HMODULE module_ = nullptr;
};

TEST_F(GdiResourceTest, LoadBitmapGivesA32BppDeviceBitmapOfTheResource) {
    struct Case {
        const char *name;
        WORD id;
        LONG width, height;
        std::function<uint32_t(int, int)> want;
    } cases[] = {
        {"24 bpp bottom-up", 101, 5, 3, [](int x, int y) { return BmpPattern(x, y, 0); }},
        {"32 bpp top-down keeps alpha", 102, 3, 2, [](int x, int y) { return BmpPattern(x, y, BYTE(50 * x + 20 * y + 5)); }},
        {"4 bpp with a 3-colour table", 103, 5, 2, [](int x, int y) { return BmpPattern((x + y) % 3, 0, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HBITMAP h = LoadBitmapW(module_, MAKEINTRESOURCEW(c.id));
        ASSERT_NE(h, nullptr) << GetLastError();
        DIBSECTION ds = {};
        // LoadBitmapW gives a device bitmap, so only a BITMAP comes back.
        ASSERT_EQ(GetObjectW(h, sizeof(ds), &ds), int(sizeof(BITMAP)));
        EXPECT_EQ(ds.dsBm.bmBitsPixel, 32);
        EXPECT_EQ(ds.dsBm.bmBits, nullptr);
        ExpectPixels(ReadWithGetDIBits(h, 32, true), c.width, c.height, c.want);
        ExpectPixels(ReadWithGetDIBits(h, 24, false), c.width, c.height,
                     [&](int x, int y) { return c.want(x, y) & 0x00FFFFFF; });

        // What the host reads when the tile hands on a DIB copy of it.
        HBITMAP dib = static_cast<HBITMAP>(CopyImage(h, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
        ASSERT_NE(dib, nullptr);
        ExpectPixels(ReadDibSection(dib), c.width, c.height, c.want);
        EXPECT_TRUE(DeleteObject(dib));
        EXPECT_TRUE(DeleteObject(h));
    }

    struct Bad {
        const char *name;
        HMODULE module;
        WORD id;
        DWORD error;
    } bad[] = {
        {"no such id", module_, 999, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"header promises more rows than it has", module_, 104, ERROR_INVALID_DATA},
        {"no system bitmaps", nullptr, 101, ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        SetLastError(0);
        EXPECT_EQ(LoadBitmapW(b.module, MAKEINTRESOURCEW(b.id)), nullptr);
        EXPECT_EQ(GetLastError(), b.error);
    }
}

TEST(GdiStream, StreamOnGlobalMemoryReadsSeeksWritesAndClones) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 10);
    memcpy(GlobalLock(h), "0123456789", 10);
    GlobalUnlock(h);
    // GlobalSize may be rounded up, and the stream's size follows GlobalSize, not the 10 bytes
    // written.
    ASSERT_GE(GlobalSize(h), 10u);
    IStream *s = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(h, FALSE, &s), S_OK);
    STATSTG st = {};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.type, DWORD(STGTY_STREAM));
    EXPECT_EQ(st.cbSize.QuadPart, GlobalSize(h));
    ULONGLONG size = st.cbSize.QuadPart;

    char buf[8] = {};
    ULONG got = 0;
    ASSERT_EQ(s->Read(buf, 4, &got), S_OK);
    EXPECT_EQ(std::string(buf, got), "0123");

    struct Seek {
        LONGLONG move;
        DWORD origin;
        HRESULT hr;
        ULONGLONG at;
    } seeks[] = {
        {2, STREAM_SEEK_SET, S_OK, 2},
        {-1, STREAM_SEEK_CUR, S_OK, 1},
        {-2, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 1},
        {0, 7, STG_E_INVALIDFUNCTION, 1},
        {0, STREAM_SEEK_END, S_OK, size},
        {5, STREAM_SEEK_END, S_OK, size + 5},  // past the end is allowed
    };
    // After each seek, a zero move from the current position reads back where the stream is;
    // failed seeks leave the position unchanged.
    for (const Seek &k : seeks) {
        LARGE_INTEGER move;
        move.QuadPart = k.move;
        ULARGE_INTEGER at = {};
        EXPECT_EQ(s->Seek(move, k.origin, &at), k.hr) << k.move << "/" << k.origin;
        LARGE_INTEGER none = {};
        ASSERT_EQ(s->Seek(none, STREAM_SEEK_CUR, &at), S_OK);
        EXPECT_EQ(at.QuadPart, k.at);
    }
    ASSERT_EQ(s->Read(buf, 4, &got), S_OK);
    // The position is 5 bytes past the end here.
    EXPECT_EQ(got, 0u) << "reading past the end gives nothing";
    s->Release();
    EXPECT_EQ(memcmp(h, "0123456789", 10), 0) << "the block outlives a stream without fDeleteOnRelease";
    GlobalFree(h);

    // A stream on a new block grows as it is written; a clone shares the block with its own position.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    ASSERT_EQ(s->Write("abc", 3, &got), S_OK);
    EXPECT_EQ(got, 3u);
    IStream *clone = nullptr;
    ASSERT_EQ(s->Clone(&clone), S_OK);
    LARGE_INTEGER zero = {};
    ASSERT_EQ(clone->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(clone->Write("X", 1, nullptr), S_OK);
    // s is still at position 3, so its write appends after "abc" while the clone's "X" replaced
    // byte 0.
    ASSERT_EQ(s->Write(std::string(5000, 'y').data(), 5000, nullptr), S_OK);
    HGLOBAL block = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(clone, &block), S_OK);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(block), 4), "Xbcy");
    ASSERT_EQ(clone->Stat(&st, STATFLAG_NONAME), S_OK);
    // 3 bytes plus 5000 gives 5003.
    EXPECT_EQ(st.cbSize.QuadPart, 5003u);
    ULARGE_INTEGER two = {};
    two.QuadPart = 2;
    // Shrinking through the clone is seen through s, because both use one block.
    ASSERT_EQ(clone->SetSize(two), S_OK);
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 2u);
    s->Release();
    clone->Release();  // the last one frees the block (fDeleteOnRelease)

    // A null out-pointer is refused, and the handle out-pointer is set to null when the stream is
    // null.
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, FALSE, nullptr), E_INVALIDARG);
    EXPECT_EQ(GetHGlobalFromStream(nullptr, &block), E_INVALIDARG);
    EXPECT_EQ(block, nullptr);
}

TEST_F(GdiTest, BitmapsComeAndGoOnManyThreadsAtOnce) {
    std::string png = EncodePng(7, 5, true, SourcePixel);
    const int kThreads = 8, kRounds = 40;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                Gdiplus::Status status;
                HBITMAP hb = DecodeAsTheTileDoes(png, &status);
                HBITMAP copy = static_cast<HBITMAP>(CopyImage(hb, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
                DIBSECTION ds = {};
                // Each round must decode, copy to a 7-wide DIB section and delete both bitmaps,
                // and a second delete of the copy must fail; any other result counts as a failure.
                if (status != Gdiplus::Ok || !copy || GetObjectW(copy, sizeof(ds), &ds) != int(sizeof(ds)) ||
                    ds.dsBm.bmWidth != 7 || !DeleteObject(hb) || !DeleteObject(copy) || DeleteObject(copy))
                    ++failures[size_t(t)];
            }
        });
    // All threads are joined before their counts are read.
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
}

}  // namespace
