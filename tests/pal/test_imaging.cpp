// The imaging component: decoding PNG, JPEG, GIF and BMP from streams, the CopyPixels protocol, the format
// converter, the scaler, memory streams and the PNG encoder, as a branding picture or a tile thumbnail uses
// them (decode, scale, convert to 32bppBGRA, encode into a stream on global memory).
#include <windows.h>
#include <objidl.h>
#include <wincodec.h>

#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#define XMD_H
#include <jpeglib.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "image_files.h"
#include "machine_fixture.h"

namespace {

// One test pixel in R, G, B, A byte order; a PixelFn gives the pixel at each (x, y) for the
// encoders below.
struct Rgba {
    BYTE r, g, b, a;
};
using PixelFn = std::function<Rgba(int x, int y)>;

// ---- images made by the test with the libraries' own encoders (or by hand for BMP) ----

std::string Png(int w, int h, int channels, const PixelFn &px) {
    // Rows are packed tightly with no padding: gray takes only r and RGB drops alpha. The zero row
    // stride passed to libpng below means libpng works the stride out from width and format.
    std::vector<BYTE> raw;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Rgba p = px(x, y);
            if (channels == 1) raw.push_back(p.r);
            else raw.insert(raw.end(), {p.r, p.g, p.b});
            if (channels == 4) raw.push_back(p.a);
        }
    // The simplified libpng API needs the struct zeroed and its version set before any call.
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(w);
    image.height = png_uint_32(h);
    image.format = channels == 4 ? PNG_FORMAT_RGBA : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    // The first call, with a null buffer, only stores the needed size. The second writes into a
    // buffer of that size and may report fewer bytes, hence the resize.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, raw.data(), 0, nullptr));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, raw.data(), 0, nullptr));
    out.resize(size);
    return out;
}

std::string Jpeg(int w, int h, bool gray, const PixelFn &px) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // Errors go to libjpeg's standard manager. jpeg_mem_dest allocates the output itself and fills
    // mem and size once compression finishes, so the bytes are copied out and then freed with
    // free.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;  // libjpeg's own type
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = gray ? 1 : 3;
    c.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so the colour space must be set first.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    // The row is sized for RGB; a gray image uses only its first w bytes.
    std::vector<BYTE> row(size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Rgba p = px(x, y);
            // For RGB, the first three bytes of Rgba are copied, and they are already in the R, G,
            // B order that JCS_RGB expects.
            if (gray) row[size_t(x)] = p.r;
            else memcpy(&row[size_t(x) * 3], &p, 3);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char *>(mem), size);
    free(mem);
    return out;
}

// Output callback for giflib. UserData is the std::string handed to EGifOpen, and each block is
// appended whole, so the full length is reported as written.
int GifWrite(GifFileType *gif, const GifByteType *data, int len) {
    static_cast<std::string *>(gif->UserData)->append(reinterpret_cast<const char *>(data), size_t(len));
    return len;
}

// A GIF of frames, each w x h of palette indices; index 3 is transparent when `transparent`.
std::string Gif(int sw, int sh, const std::vector<std::vector<std::vector<GifPixelType>>> &frames, bool transparent) {
    std::string out;
    int error = 0;
    GifFileType *gif = EGifOpen(&out, GifWrite, &error);
    EXPECT_NE(gif, nullptr);
    // Palette index 0 is red, 1 green, 2 blue and 3 white, so the transparent index 3 hides white.
    GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    ColorMapObject *map = GifMakeMapObject(4, colors);
    // GIF89a is needed for the graphics control extensions written before each frame.
    EGifSetGifVersion(gif, true);
    // A colour resolution of 2 bits matches the four-entry global map; the background index is 0.
    EXPECT_EQ(EGifPutScreenDesc(gif, sw, sh, 2, 0, map), GIF_OK);
    for (const auto &rows : frames) {
        // Every frame gets its own control block, so the transparent index applies to each frame
        // alike.
        GraphicsControlBlock gcb = {};
        gcb.TransparentColor = transparent ? 3 : NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        size_t n = EGifGCBToExtension(&gcb, ext);
        EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext), GIF_OK);
        // A frame's size comes from its rows: 2 rows of 4 make a 4 x 2 image. It is always placed
        // at the screen's origin with no local map, so it may be smaller than the screen.
        const int h = int(rows.size()), w = int(rows[0].size());
        EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr), GIF_OK);
        for (auto row : rows) EXPECT_EQ(EGifPutLine(gif, row.data(), w), GIF_OK);
    }
    // Closing writes the trailer through GifWrite, so out is complete only after this call.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

using tw::testing::PutLe16;
using tw::testing::PutLe32;

// Options for Bmp: bits per pixel, row order and compression; the masks matter only with
// compression 3.
struct BmpSpec {
    int bpp = 24;
    bool top_down = false;
    uint32_t compression = 0;         // BI_RGB; 3 BI_BITFIELDS (V5 header with masks)
    uint32_t masks[4] = {0, 0, 0, 0};  // R, G, B, A for BI_BITFIELDS
};

// A BMP with a 40-byte header (or a V5 one for bit fields); palettes hold red, green, blue, white, ....
std::string Bmp(int w, int h, const BmpSpec &spec, const std::function<uint32_t(int x, int y)> &value) {
    // Palette entries exist only up to 8 bpp, 1 << bpp of them: 16 for 4 bpp and 256 for 8 bpp,
    // repeating red, green, blue, white.
    const int colors = spec.bpp <= 8 ? (1 << spec.bpp) : 0;
    const uint32_t stride = tw::testing::BmpStride(w, spec.bpp);
    std::string s = tw::testing::BmpHeaders(w, h, spec.bpp, spec.compression, spec.masks, spec.top_down);
    // Entries are stored as B, G, R, reserved, so {0, 0, 255, 0} is red and index 0 is red, the
    // same order as the Gif palette.
    const BYTE pal[4][4] = {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {255, 255, 255, 0}};
    for (int i = 0; i < colors; ++i) s.append(reinterpret_cast<const char *>(pal[i % 4]), 4);
    for (int r = 0; r < h; ++r) {
        // Bottom-up files store the last picture row first: with h = 6, file row 0 holds y = 5.
        const int y = spec.top_down ? r : h - 1 - r;
        std::string row(stride, '\0');
        for (int x = 0; x < w; ++x) {
            const uint32_t v = value(x, y);
            // Sub-byte pixels are packed from the high bit down. At 4 bpp, x = 0 shifts by 4 into
            // the high nibble and x = 1 shifts by 0 into the low one. Whole-byte pixels are
            // written least significant byte first, so a 24-bit 0x00RRGGBB lands as B, G, R.
            const int bit = x * spec.bpp;
            if (spec.bpp < 8) row[size_t(bit / 8)] = char(BYTE(row[size_t(bit / 8)]) | (v << (8 - spec.bpp - bit % 8)));
            else for (int k = 0; k < spec.bpp / 8; ++k) row[size_t(bit / 8 + k)] = char((v >> (8 * k)) & 0xFF);
        }
        s += row;
    }
    return s;
}

// An icon entry as a DIB: the BMP's header and rows at twice the height, then the 1-bpp mask (1: transparent).
std::string IconDib(int w, int h, const BmpSpec &spec, const std::function<uint32_t(int x, int y)> &value,
                    const std::function<bool(int x, int y)> &masked) {
    // Dropping the first 14 bytes, the file header, leaves the DIB starting at its info header,
    // which is how an icon entry stores it.
    std::string dib = Bmp(w, h, spec, value).substr(14);
    const uint32_t h2 = uint32_t(2 * h);
    // The info header's height at offset 8 is rewritten little-endian as 2h, because an icon DIB
    // counts its colour rows and mask rows together: h = 2 gives 4.
    for (int i = 0; i < 4; ++i) dib[size_t(8 + i)] = char((h2 >> (8 * i)) & 0xFF);
    // Mask rows use 1 bit per pixel, padded to whole 32-bit words: w = 8 needs 4 bytes and w = 40
    // needs 8.
    const size_t stride = size_t((w + 31) / 32) * 4;
    // Mask rows are bottom-up like the colour rows, and x = 0 sets the high bit 0x80 of its byte.
    for (int r = 0; r < h; ++r) {
        std::string row(stride, '\0');
        for (int x = 0; x < w; ++x)
            if (masked(x, h - 1 - r)) row[size_t(x / 8)] = char(BYTE(row[size_t(x / 8)]) | (0x80 >> (x % 8)));
        dib += row;
    }
    return dib;
}

std::string Ico(const std::vector<std::string> &entries) {
    std::string s = tw::testing::IconHeader(unsigned(entries.size()));
    // The first image starts after the 6-byte header and one 16-byte directory entry per image:
    // three entries put it at 54.
    uint32_t at = uint32_t(6 + 16 * entries.size());
    for (const std::string &e : entries) {
        // Entries record each image's size and offset, in the same order as the images appended
        // below.
        tw::testing::PutIconEntry(s, uint32_t(e.size()), at);
        at += uint32_t(e.size());
    }
    for (const std::string &e : entries) s += e;
    return s;
}

// ---- driving the component ----

class Imaging : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // COM is joined for the test's thread before the factory is made; TearDown releases the
        // factory before leaving COM.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory_)), S_OK);
    }
    void TearDown() override {
        if (factory_) factory_->Release();
        CoUninitialize();
        MachineTest::TearDown();
    }

    // A stream over a copy of bytes, as a caller makes from a download.
    IStream *StreamOf(const std::string &bytes) {
        // An empty input still gets a one-byte block; SetSize then trims the stream to the true
        // length, 0 for empty input. The TRUE flag makes the stream free the block on its final
        // release.
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size() ? bytes.size() : 1);
        memcpy(GlobalLock(h), bytes.data(), bytes.size());
        GlobalUnlock(h);
        IStream *s = nullptr;
        EXPECT_EQ(CreateStreamOnHGlobal(h, TRUE, &s), S_OK);
        ULARGE_INTEGER size;
        size.QuadPart = bytes.size();
        s->SetSize(size);
        return s;
    }

    // The out pointer is first set to a sentinel, so a test can see whether a failing call writes
    // null into it or leaves it untouched.
    HRESULT Decode(const std::string &bytes, IWICBitmapDecoder **decoder) {
        *decoder = reinterpret_cast<IWICBitmapDecoder *>(0xdeadbeef);
        IStream *s = StreamOf(bytes);
        HRESULT hr = factory_->CreateDecoderFromStream(s, nullptr, WICDecodeMetadataCacheOnLoad, decoder);
        s->Release();
        return hr;
    }

    // Frame 0 of an image; null (with a test failure) when it does not decode.
    IWICBitmapFrameDecode *Frame0(const std::string &bytes, GUID *container = nullptr) {
        IWICBitmapDecoder *d = nullptr;
        EXPECT_EQ(Decode(bytes, &d), S_OK);
        // Either null or the untouched sentinel means creation failed.
        if (!d || d == reinterpret_cast<IWICBitmapDecoder *>(0xdeadbeef)) return nullptr;
        if (container) d->GetContainerFormat(container);
        IWICBitmapFrameDecode *f = nullptr;
        EXPECT_EQ(d->GetFrame(0, &f), S_OK);
        // The decoder is released while the frame is still held; callers then use the frame on its
        // own.
        d->Release();
        return f;
    }

    // The source's pixels as BGRA through a format converter, top row first.
    std::vector<uint32_t> Bgra(IWICBitmapSource *source, UINT *w = nullptr, UINT *h = nullptr) {
        // The converter asks for 32bppBGRA. Its 4-byte pixels are read as little-endian words, so
        // a pixel's value is A << 24 | R << 16 | G << 8 | B.
        IWICFormatConverter *c = nullptr;
        EXPECT_EQ(factory_->CreateFormatConverter(&c), S_OK);
        EXPECT_EQ(c->Initialize(source, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                WICBitmapPaletteTypeCustom),
                  S_OK);
        UINT cw = 0, ch = 0;
        EXPECT_EQ(c->GetSize(&cw, &ch), S_OK);
        std::vector<uint32_t> px(size_t(cw) * ch);
        // A null rectangle means the whole image. The stride is exactly four bytes per pixel, and
        // the buffer is exactly stride times height.
        EXPECT_EQ(c->CopyPixels(nullptr, cw * 4, UINT(px.size() * 4), reinterpret_cast<BYTE *>(px.data())), S_OK);
        c->Release();
        if (w) *w = cw;
        if (h) *h = ch;
        return px;
    }

    IWICImagingFactory *factory_ = nullptr;
};

// Builds the same word that a BGRA pixel reads as: Px(255, 0, 0) is 0xFFFF0000, opaque red.
uint32_t Px(BYTE r, BYTE g, BYTE b, BYTE a = 255) { return b | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(a) << 24; }

// Compares the four byte channels one by one: 0xFFFE0000 against 0xFFFF0000 passes with tolerance
// 1 and fails with 0.
bool Near(uint32_t got, uint32_t want, int tolerance) {
    for (int shift = 0; shift < 32; shift += 8) {
        int a = int((got >> shift) & 0xFF), b = int((want >> shift) & 0xFF);
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

// Top-left is red, top-right green, bottom-left blue, and bottom-right white at alpha 128. With w
// = 8 and h = 6, x >= 4 is right and y >= 3 is bottom.
Rgba Quadrants(int x, int y, int w, int h) {
    const bool right = x >= w / 2, bottom = y >= h / 2;
    if (!right && !bottom) return {255, 0, 0, 255};
    if (right && !bottom) return {0, 255, 0, 255};
    if (!right) return {0, 0, 255, 255};
    return {255, 255, 255, 128};
}

TEST_F(Imaging, BothFactoryClassesAnswerAndOthersAreNotRegistered) {
    IWICImagingFactory *v1 = nullptr;
    // The first factory class answers too. Asking factory2 for a decoder interface fails with
    // E_NOINTERFACE and leaves the out pointer null.
    ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&v1)), S_OK);
    v1->Release();
    IUnknown *unk = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                               reinterpret_cast<void **>(&unk)),
              E_NOINTERFACE);
    EXPECT_EQ(unk, nullptr);
    // A container class id is not a factory.
    EXPECT_EQ(CoCreateInstance(GUID_ContainerFormatPng, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                               reinterpret_cast<void **>(&unk)),
              REGDB_E_CLASSNOTREG);
}

// Each format decodes to its container, frame size, presented pixel format and pixels.
TEST_F(Imaging, DecodesEachFormat) {
    const int w = 8, h = 6;
    // quad keeps the half-transparent quadrant for formats with alpha; opaque forces alpha 255 for
    // the rest.
    auto quad = [&](int x, int y) { return Quadrants(x, y, w, h); };
    auto opaque = [&](int x, int y) { Rgba p = quad(x, y); p.a = 255; return p; };
    const uint32_t red = Px(255, 0, 0), green = Px(0, 255, 0), blue = Px(0, 0, 255), white = Px(255, 255, 255);
    // Gives palette index 0 to 3 by quadrant, which Bmp's palette turns into red, green, blue and
    // white.
    auto index4 = [](int x, int y) { return uint32_t((x >= 4 ? 1 : 0) + (y >= 3 ? 2 : 0)); };
    BmpSpec b24, b32, b8, b4, b1, b16, btop, bfields;
    b24.bpp = 24;
    b32.bpp = 32;
    b8.bpp = 8;
    b4.bpp = 4;
    b1.bpp = 1;
    b16.bpp = 16;
    btop.bpp = 24;
    btop.top_down = true;
    bfields.bpp = 32;
    bfields.compression = 3;
    bfields.masks[0] = 0x00FF0000, bfields.masks[1] = 0x0000FF00, bfields.masks[2] = 0x000000FF, bfields.masks[3] = 0xFF000000;
    // Packed as 0x00RRGGBB, which Bmp writes little-endian as B, G, R.
    auto bgr = [&](int x, int y) { Rgba p = opaque(x, y); return uint32_t(p.b) | uint32_t(p.g) << 8 | uint32_t(p.r) << 16; };
    // Each channel keeps five bits: 255 >> 3 is 31, so white is 0x7FFF. Expanding 31 back to 8
    // bits need not give 255 exactly, hence the tolerance of 8 for this case.
    auto b555 = [&](int x, int y) { Rgba p = opaque(x, y); return uint32_t(p.r >> 3) << 10 | uint32_t(p.g >> 3) << 5 | (p.b >> 3); };
    // Alpha sits in the top byte, where the bit-field case's alpha mask 0xFF000000 finds it.
    auto argb = [&](int x, int y) { Rgba p = quad(x, y); return uint32_t(p.b) | uint32_t(p.g) << 8 | uint32_t(p.r) << 16 | uint32_t(p.a) << 24; };

    struct Case {
        const char *what;
        std::string bytes;
        GUID container;
        GUID format;
        int tolerance;  // per channel; JPEG is lossy
        bool alpha;     // the bottom-right quadrant keeps alpha 128
    };
    // The JPEG is 16 x 16 rather than 8 x 6; the size check in the loop accepts both.
    const Case cases[] = {
        {"png rgba", Png(w, h, 4, quad), GUID_ContainerFormatPng, GUID_WICPixelFormat32bppBGRA, 0, true},
        {"png rgb", Png(w, h, 3, opaque), GUID_ContainerFormatPng, GUID_WICPixelFormat24bppBGR, 0, false},
        {"jpeg rgb", Jpeg(16, 16, false, [](int x, int y) { return Quadrants(x, y, 16, 16); }), GUID_ContainerFormatJpeg,
         GUID_WICPixelFormat24bppBGR, 40, false},
        {"bmp 24", Bmp(w, h, b24, bgr), GUID_ContainerFormatBmp, GUID_WICPixelFormat24bppBGR, 0, false},
        {"bmp 24 top-down", Bmp(w, h, btop, bgr), GUID_ContainerFormatBmp, GUID_WICPixelFormat24bppBGR, 0, false},
        {"bmp 32", Bmp(w, h, b32, bgr), GUID_ContainerFormatBmp, GUID_WICPixelFormat32bppBGR, 0, false},
        {"bmp 32 bit fields with alpha", Bmp(w, h, bfields, argb), GUID_ContainerFormatBmp, GUID_WICPixelFormat32bppBGRA, 0, true},
        {"bmp 16", Bmp(w, h, b16, b555), GUID_ContainerFormatBmp, GUID_WICPixelFormat24bppBGR, 8, false},
        {"bmp 8", Bmp(w, h, b8, index4), GUID_ContainerFormatBmp, GUID_WICPixelFormat24bppBGR, 0, false},
        {"bmp 4", Bmp(w, h, b4, index4), GUID_ContainerFormatBmp, GUID_WICPixelFormat24bppBGR, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GUID container = GUID_NULL, format = GUID_NULL;
        IWICBitmapFrameDecode *f = Frame0(c.bytes, &container);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(container == c.container);
        ASSERT_EQ(f->GetPixelFormat(&format), S_OK);
        EXPECT_TRUE(format == c.format);
        UINT fw = 0, fh = 0;
        std::vector<uint32_t> px = Bgra(f, &fw, &fh);
        f->Release();
        const int cw = int(fw), ch = int(fh);
        // Only 8 x 6 or the JPEG's 16 x 16 is accepted, so the sample positions below are sure to
        // exist.
        ASSERT_TRUE((cw == w && ch == h) || (cw == 16 && ch == 16)) << cw << "x" << ch;
        // A pixel well inside each quadrant.
        const uint32_t want[4] = {red, green, blue, c.alpha ? Px(255, 255, 255, 128) : white};
        // Samples sit one pixel in from each corner, away from the quadrant edges where JPEG
        // blurs. For 8 x 6, x is 1 or 6 and y is 1 or 4, and q = 3 picks (6, 4), bottom-right.
        const int xs[2] = {1, cw - 2}, ys[2] = {1, ch - 2};
        for (int q = 0; q < 4; ++q) {
            const uint32_t got = px[size_t(ys[q / 2]) * size_t(cw) + size_t(xs[q % 2])];
            EXPECT_TRUE(Near(got, want[q], c.tolerance)) << "quadrant " << q << ": " << std::hex << got << " want " << want[q];
        }
    }
}

TEST_F(Imaging, GreyImagesPresentEightBitGrey) {
    // The ramp gives 0, 16, ..., 240 across 16 columns, the same on every row.
    auto ramp = [](int x, int) { return Rgba{BYTE(x * 16), BYTE(x * 16), BYTE(x * 16), 255}; };
    for (const std::string &bytes : {Png(16, 4, 1, ramp), Jpeg(16, 8, true, ramp)}) {
        IWICBitmapFrameDecode *f = Frame0(bytes);
        ASSERT_NE(f, nullptr);
        GUID format;
        ASSERT_EQ(f->GetPixelFormat(&format), S_OK);
        EXPECT_TRUE(format == GUID_WICPixelFormat8bppGray);
        BYTE row[16];
        // One full row at y = 1; at one byte per pixel, a stride and buffer of 16 hold it exactly.
        WICRect r = {0, 1, 16, 1};
        ASSERT_EQ(f->CopyPixels(&r, 16, 16, row), S_OK);
        // Both ends allow 8 levels of JPEG loss: 0 may read as up to 8, and 240 as 232 to 248.
        EXPECT_LE(row[0], 8);
        EXPECT_NEAR(row[15], 240, 8);
        f->Release();
    }
}

// A GIF has one frame per image, each at its own size; the transparent index reads as alpha 0.
TEST_F(Imaging, GifFramesAndTransparency) {
    // The first frame is 4 x 2 and the second 2 x 3, each smaller than the 4 x 3 screen.
    std::vector<std::vector<GifPixelType>> first = {{0, 1, 2, 3}, {3, 2, 1, 0}};
    std::vector<std::vector<GifPixelType>> second = {{2, 2}, {2, 2}, {2, 2}};
    IWICBitmapDecoder *d = nullptr;
    ASSERT_EQ(Decode(Gif(4, 3, {first, second}, true), &d), S_OK);
    GUID container;
    ASSERT_EQ(d->GetContainerFormat(&container), S_OK);
    EXPECT_TRUE(container == GUID_ContainerFormatGif);
    UINT count = 0;
    ASSERT_EQ(d->GetFrameCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    // missing starts non-null, so the test can see GetFrame past the last frame write null into
    // it.
    IWICBitmapFrameDecode *f0 = nullptr, *f1 = nullptr, *missing = reinterpret_cast<IWICBitmapFrameDecode *>(1);
    ASSERT_EQ(d->GetFrame(0, &f0), S_OK);
    ASSERT_EQ(d->GetFrame(1, &f1), S_OK);
    EXPECT_EQ(d->GetFrame(2, &missing), WINCODEC_ERR_FRAMEMISSING);
    EXPECT_EQ(missing, nullptr);
    UINT w = 0, h = 0;
    std::vector<uint32_t> px = Bgra(f0, &w, &h);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 2u);
    // Row 0 of the first frame is indices 0, 1, 2, 3: red, green, blue, then the transparent
    // index, read with alpha 0.
    EXPECT_EQ(px[0], Px(255, 0, 0));
    EXPECT_EQ(px[1], Px(0, 255, 0));
    EXPECT_EQ(px[2], Px(0, 0, 255));
    EXPECT_EQ(px[3] >> 24, 0u);  // transparent
    ASSERT_EQ(f1->GetSize(&w, &h), S_OK);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 3u);
    f0->Release();
    f1->Release();
    d->Release();
}

// Hand-made GIFs of 4 x 4 pixels: the screen with or without a global table of two colours (red, green), and
// images of one pixel of colour 1, with or without a local table of their own (blue, white).
std::string GifScreen(bool global) {
    // The signature comes first, then 4 x 4 as two 16-bit little-endian values. Flag 0x80 says a
    // global table follows, and its size field 0 means two entries of three bytes. The background
    // index and aspect are 0.
    std::string s = "GIF89a";
    PutLe16(s, 4);
    PutLe16(s, 4);
    s += global ? char(0x80) : char(0);
    s.append(2, '\0');
    if (global) s.append("\xFF\x00\x00\x00\xFF\x00", 6);
    return s;
}
std::string GifPixel(bool local) {
    // ',' opens an image descriptor: left and top are both zero in one 32-bit write, then a 1 x 1
    // size, then flag 0x80 when a two-entry local table follows.
    std::string s = ",";
    PutLe32(s, 0);
    PutLe16(s, 1);
    PutLe16(s, 1);
    s += local ? char(0x80) : char(0);
    if (local) s.append("\x00\x00\xFF\xFF\xFF\xFF", 6);
    return s + std::string("\x02\x02\x4C\x01\x00", 5);  // code size 2: clear, 1, end
}

// The frames are listed from the file's own records: extensions of every kind are passed over, a frame may have
// only its own colours, and many frames cost no more than their bytes. What cannot be read is refused when the
// decoder is made.
TEST_F(Imaging, GifRecordsAndTheirFaults) {
    // A graphics control, a comment and an application extension, each introduced by '!' and ended
    // with a zero-length block.
    const std::string extensions = std::string("!\xF9\x04\x00\x00\x00\x00\x00", 8) + std::string("!\xFE\x03" "abc\x00", 7) +
                                   std::string("!\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    std::string many = GifScreen(true);
    // 50000 one-pixel images use global index 1, green, followed by the trailer; the last frame
    // must still read green.
    for (int i = 0; i < 50000; ++i) many += GifPixel(false);
    many += ";";
    const struct {
        const char *what;
        std::string bytes;
        HRESULT want;
        UINT frames;
        uint32_t last;  // the last frame's pixel
    } cases[] = {
        {"extensions of each kind before the image", GifScreen(true) + extensions + GifPixel(false) + ";", S_OK, 1,
         Px(0, 255, 0)},
        {"a frame with colours of its own", GifScreen(false) + GifPixel(true) + ";", S_OK, 1, Px(255, 255, 255)},
        {"50000 frames", many, S_OK, 50000, Px(0, 255, 0)},
        {"a frame without colours", GifScreen(false) + GifPixel(false) + ";", WINCODEC_ERR_BADIMAGE, 0, 0},
        {"no frame", GifScreen(true) + ";", WINCODEC_ERR_BADIMAGE, 0, 0},
        {"a frame cut inside its descriptor", GifScreen(true) + GifPixel(false).substr(0, 6), WINCODEC_ERR_BADIMAGE, 0, 0},
        {"no trailer", GifScreen(true) + GifPixel(false), WINCODEC_ERR_BADIMAGE, 0, 0},
        {"a record of no known kind", GifScreen(true) + GifPixel(false) + "?" + GifPixel(false) + ";",
         WINCODEC_ERR_BADIMAGE, 0, 0},
        {"a global table cut short", GifScreen(true).substr(0, 16), WINCODEC_ERR_BADHEADER, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        IWICBitmapDecoder *d = nullptr;
        // Decode must give exactly the expected result; failing cases stop here, with no decoder
        // to release.
        ASSERT_EQ(Decode(c.bytes, &d), c.want);
        if (FAILED(c.want)) continue;
        UINT count = 0;
        ASSERT_EQ(d->GetFrameCount(&count), S_OK);
        EXPECT_EQ(count, c.frames);
        // Counted after the frame list is built. The single decode that the pixel read adds shows
        // that listing the frames and getting the last one decoded nothing.
        const DWORD decodes = PalImagingDecodeCount();
        IWICBitmapFrameDecode *f = nullptr;
        // count - 1 is the last frame, 49999 in the large case.
        ASSERT_EQ(d->GetFrame(count - 1, &f), S_OK);
        EXPECT_EQ(Bgra(f), std::vector<uint32_t>{c.last});
        EXPECT_EQ(PalImagingDecodeCount(), decodes + 1);
        f->Release();
        d->Release();
    }
}

// An icon has a frame per entry, each 32bppBGRA at its own size: a PNG entry as it is, a 32-bpp DIB with its
// own alpha, a palette DIB made transparent where its mask says so.
TEST_F(Imaging, IconEntriesAreFrames) {
    BmpSpec b32, b4;
    b32.bpp = 32;
    b4.bpp = 4;
    // A 4 x 4 PNG entry from Quadrants, so pixel 15 is the half-transparent white.
    const std::string png = Png(4, 4, 4, [](int x, int y) { return Quadrants(x, y, 4, 4); });
    // A 2 x 2 32-bit DIB: x = 0 is 0xFF0000FF, opaque blue, and x = 1 is 0x80FF0000, red at alpha
    // 128. No pixel is masked, so the DIB's own alpha stands.
    const std::string dib32 = IconDib(2, 2, b32, [](int x, int) { return x ? 0x80FF0000u : 0xFF0000FFu; },
                                      [](int, int) { return false; });
    // An 8 x 2 4-bit DIB: row 0 is index 1, green, and row 1 is index 2, blue, with the left four
    // columns masked.
    const std::string dib4 = IconDib(8, 2, b4, [](int, int y) { return uint32_t(y ? 2 : 1); },
                                     [](int x, int) { return x < 4; });
    IWICBitmapDecoder *d = nullptr;
    ASSERT_EQ(Decode(Ico({png, dib32, dib4}), &d), S_OK);
    GUID container;
    ASSERT_EQ(d->GetContainerFormat(&container), S_OK);
    EXPECT_TRUE(container == GUID_ContainerFormatIco);
    UINT count = 0;
    ASSERT_EQ(d->GetFrameCount(&count), S_OK);
    ASSERT_EQ(count, 3u);
    std::vector<std::vector<uint32_t>> frames;
    for (UINT i = 0; i < count; ++i) {
        IWICBitmapFrameDecode *f = nullptr;
        ASSERT_EQ(d->GetFrame(i, &f), S_OK);
        GUID format;
        ASSERT_EQ(f->GetPixelFormat(&format), S_OK);
        EXPECT_TRUE(format == GUID_WICPixelFormat32bppBGRA);
        frames.push_back(Bgra(f));
        f->Release();
    }
    d->Release();
    ASSERT_EQ(frames[0].size(), 16u);
    EXPECT_EQ(frames[0][15], Px(255, 255, 255, 128));
    ASSERT_EQ(frames[1].size(), 4u);
    EXPECT_EQ(frames[1][0], Px(0, 0, 255, 255));  // the DIB's own alpha
    EXPECT_EQ(frames[1][1], Px(255, 0, 0, 128));
    ASSERT_EQ(frames[2].size(), 16u);
    EXPECT_EQ(frames[2][0] >> 24, 0u);              // masked
    EXPECT_EQ(frames[2][4], Px(0, 255, 0));         // row 0: palette 1
    EXPECT_EQ(frames[2][8 + 7], Px(0, 0, 255));     // row 1: palette 2

    // An entry pointing past the end of the file.
    std::string broken = Ico({png});
    // Offset 6 is the first directory entry, and byte 11 of it is the top byte of its 32-bit
    // little-endian size, so 0x7F makes the entry claim far more bytes than the file holds.
    broken[6 + 11] = char(0x7F);  // the entry's size
    EXPECT_EQ(Decode(broken, &d), WINCODEC_ERR_BADIMAGE);
    EXPECT_EQ(d, nullptr);
}

// The kept icon whose 4000 entries all name one 1 MiB image (a 512 x 512 32-bit DIB): every entry is a frame, its
// header read where the image lies; only the frame whose pixels are read is decoded.
TEST_F(Imaging, IconEntriesNamingOneImageAreReadWhereItLies) {
    // The regression file is read whole; the exact size check catches a missing or different file,
    // which would otherwise read as empty.
    std::ifstream in(TW_FUZZ_REGRESSIONS "/image_decode/icon-4000-entries-one-image", std::ios::binary);
    const std::string icon((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(icon.size(), 1145390u);
    // Counted before Decode, so reading the headers of all 4000 entries and the size of the last
    // must leave the count unchanged.
    const DWORD decodes = PalImagingDecodeCount();
    IWICBitmapDecoder *d = nullptr;
    ASSERT_EQ(Decode(icon, &d), S_OK);
    UINT count = 0;
    ASSERT_EQ(d->GetFrameCount(&count), S_OK);
    EXPECT_EQ(count, 4000u);
    IWICBitmapFrameDecode *f = nullptr;
    ASSERT_EQ(d->GetFrame(3999, &f), S_OK);
    UINT w = 0, h = 0;
    EXPECT_EQ(f->GetSize(&w, &h), S_OK);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(512u, 512u));
    EXPECT_EQ(PalImagingDecodeCount(), decodes);
    // Reading pixels decodes that one frame only: the count rises by one, not by 4000.
    EXPECT_EQ(Bgra(f).size(), 512u * 512u);
    EXPECT_EQ(PalImagingDecodeCount(), decodes + 1);
    f->Release();
    d->Release();
}

// What is not an image, or not a readable one, fails without a decoder.
TEST_F(Imaging, RefusesWhatItCannotRead) {
    // 32 x 32 with varying pixels, so the picture data is long enough for the overwrite below.
    const std::string png = Png(32, 32, 4, [](int x, int y) { return Rgba{BYTE(x * 7), BYTE(y * 5), BYTE(x * y), 255}; });
    std::string corrupt = png;  // the picture data after the first chunk header, up to the end chunk
    // The bytes from offset 60 up to the last 12 are overwritten, and the last 12 hold the end
    // chunk. The header stays readable, so creation succeeds and the fault shows only when pixels
    // are read.
    for (size_t i = 60; i < corrupt.size() - 12; ++i) corrupt[i] = char(0x5A);
    BmpSpec rle;
    rle.bpp = 8;
    // Compression 1 is 8-bit run-length, which the decoder refuses as unsupported when it is made.
    rle.compression = 1;
    std::string bmp_short = Bmp(8, 8, BmpSpec(), [](int, int) { return 0u; });
    // The file is ten bytes short of the pixel rows its header promises.
    bmp_short.resize(bmp_short.size() - 10);
    std::string huge = Bmp(1, 1, BmpSpec(), [](int, int) { return 0u; });
    // Bytes 18 and 19 are the low bytes of the info header's width: 0x40 + 0x9C * 256 = 40000. The
    // upper bytes stay 0 from width 1.
    huge[18] = char(0x40), huge[19] = char(0x9C);  // width 40000
    // A one-frame 4 x 4 GIF. Cutting its last 4 bytes lands inside the image data, which the GIF
    // decoder already meets when it is made, since it reads the file's records then.
    std::string gif_cut = Gif(4, 4, {{{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}}}, false);
    gif_cut.resize(gif_cut.size() - 4);  // inside the image's data
    // The header is all a decoder reads when it is made; broken pixel data shows when the pixels are read.
    enum When { kCreate, kPixels };
    struct Case {
        const char *what;
        std::string bytes;
        HRESULT want;
        When when;
    } cases[] = {
        {"an HTML page", "<!DOCTYPE html><html><body>Sign in</body></html>", WINCODEC_ERR_COMPONENTNOTFOUND, kCreate},
        {"nothing", "", WINCODEC_ERR_COMPONENTNOTFOUND, kCreate},
        {"a PNG signature alone", png.substr(0, 12), WINCODEC_ERR_BADHEADER, kCreate},
        {"a PNG with broken data", corrupt, WINCODEC_ERR_BADIMAGE, kPixels},
        {"a JPEG start alone", std::string("\xFF\xD8\xFF\xE0", 4), WINCODEC_ERR_BADHEADER, kCreate},
        {"a GIF signature alone", "GIF89a", WINCODEC_ERR_BADHEADER, kCreate},
        {"a GIF cut inside its data", gif_cut, WINCODEC_ERR_BADIMAGE, kCreate},
        {"a run-length BMP", Bmp(8, 8, rle, [](int, int) { return 0u; }), WINCODEC_ERR_UNSUPPORTEDOPERATION, kCreate},
        {"a BMP shorter than its rows", bmp_short, WINCODEC_ERR_BADIMAGE, kCreate},
        {"a BMP 40000 pixels wide", huge, WINCODEC_ERR_IMAGESIZEOUTOFRANGE, kCreate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IWICBitmapDecoder *d = nullptr;
        // Cases that fail only at pixel time must still create a decoder.
        EXPECT_EQ(Decode(c.bytes, &d), c.when == kCreate ? c.want : S_OK);
        if (c.when == kCreate) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        IWICBitmapFrameDecode *f = nullptr;
        ASSERT_EQ(d->GetFrame(0, &f), S_OK);
        UINT w = 0, h = 0;
        EXPECT_EQ(f->GetSize(&w, &h), S_OK);
        // Filled with 0xCC, so any write by a failing CopyPixels would show.
        std::vector<BYTE> px(size_t(w) * h * 4, 0xCC);
        for (int again = 0; again < 2; ++again)  // the failure is kept
            EXPECT_EQ(f->CopyPixels(nullptr, w * 4, UINT(px.size()), px.data()), c.want);
        // Neither failing call wrote a byte.
        EXPECT_EQ(std::count(px.begin(), px.end(), 0xCC), std::ptrdiff_t(px.size()));
        f->Release();
        d->Release();
    }
    // A null stream is refused, and the out pointer, set non-null first, comes back null.
    IWICBitmapDecoder *d = reinterpret_cast<IWICBitmapDecoder *>(1);
    EXPECT_EQ(factory_->CreateDecoderFromStream(nullptr, nullptr, WICDecodeMetadataCacheOnDemand, &d), E_INVALIDARG);
    EXPECT_EQ(d, nullptr);
}

// The 280-byte progressive JPEG the fuzz target found, which declares 16360 x 1295 pixels (about 85 MB as BGRA, and
// seconds of work): its decoder, its frame's size and format, and a converter and a scaler over it decode nothing, so
// a caller can refuse it by its size before any pixel is made. Its pixels are decoded once, when first read.
TEST_F(Imaging, ADeclaredSizeIsReadWithoutDecoding) {
    std::ifstream in(TW_FUZZ_REGRESSIONS "/image_decode/progressive-jpeg-declares-16360x1295", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string jpeg = bytes.str();
    ASSERT_EQ(jpeg.size(), 280u);
    // Taken before the decoder exists; every call up to the scaler's format must leave the count
    // the same.
    const DWORD decodes = PalImagingDecodeCount();
    GUID container = GUID_NULL;
    IWICBitmapFrameDecode *f = Frame0(jpeg, &container);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(container, GUID_ContainerFormatJpeg);
    UINT w = 0, h = 0;
    EXPECT_EQ(f->GetSize(&w, &h), S_OK);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(16360u, 1295u));
    GUID format = GUID_NULL;
    EXPECT_EQ(f->GetPixelFormat(&format), S_OK);
    EXPECT_EQ(format, GUID_WICPixelFormat24bppBGR);
    IWICFormatConverter *c = nullptr;
    IWICBitmapScaler *sc = nullptr;
    ASSERT_EQ(factory_->CreateFormatConverter(&c), S_OK);
    ASSERT_EQ(factory_->CreateBitmapScaler(&sc), S_OK);
    // A converter over the huge frame initializes and reports the frame's size unchanged, with no
    // pixels made.
    EXPECT_EQ(c->Initialize(f, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                            WICBitmapPaletteTypeCustom),
              S_OK);
    EXPECT_EQ(c->GetSize(&w, &h), S_OK);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(16360u, 1295u));
    // The scaler over the converter reports its target size and the converter's format, still
    // without a decode.
    EXPECT_EQ(sc->Initialize(c, 256, 20, WICBitmapInterpolationModeFant), S_OK);
    EXPECT_EQ(sc->GetSize(&w, &h), S_OK);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(256u, 20u));
    EXPECT_EQ(sc->GetPixelFormat(&format), S_OK);
    EXPECT_EQ(format, GUID_WICPixelFormat32bppBGRA);
    EXPECT_EQ(PalImagingDecodeCount(), decodes);
    sc->Release();
    c->Release();

    // A small picture's frame is decoded when its pixels are first read, once for every frame object of its decoder.
    const std::string png = Png(3, 2, 3, [](int x, int) { return Rgba{BYTE(x * 80), 0, 0, 255}; });
    IWICBitmapDecoder *d = nullptr;
    ASSERT_EQ(Decode(png, &d), S_OK);
    IWICBitmapFrameDecode *one = nullptr, *two = nullptr;
    ASSERT_EQ(d->GetFrame(0, &one), S_OK);
    // Two frame objects for the same index of one decoder.
    ASSERT_EQ(d->GetFrame(0, &two), S_OK);
    EXPECT_EQ(PalImagingDecodeCount(), decodes);
    // Both give the same pixels, and the count rises by only one, so the two frame objects share
    // one decode.
    EXPECT_EQ(Bgra(one), Bgra(two));
    EXPECT_EQ(PalImagingDecodeCount(), decodes + 1);
    two->Release();
    one->Release();
    d->Release();
    // f outlives its decoder, which was released inside Frame0, and is released last.
    f->Release();
}

// CopyPixels: the rectangle, stride and buffer checks, and nothing written when they fail.
TEST_F(Imaging, CopyPixelsProtocol) {
    // Pixel (x, y) has R = x, G = y, B = 7. In 24bppBGR memory the bytes are B, G, R, and a full
    // row is 8 * 3 = 24 bytes.
    IWICBitmapFrameDecode *f = Frame0(Png(8, 6, 3, [](int x, int y) { return Rgba{BYTE(x), BYTE(y), 7, 255}; }));
    ASSERT_NE(f, nullptr);  // 24bppBGR: 3 bytes a pixel
    // inside covers x 2 to 4 and y 1 to 2. outside starts at x 6 and spans 3, past the width of 8.
    // empty has width 0.
    const WICRect inside = {2, 1, 3, 2}, outside = {6, 0, 3, 1}, negative = {-1, 0, 2, 2}, empty = {0, 0, 0, 1};
    // size must cover every row at the stride except the last, which needs only its own bytes: 32
    // * 5 + 24 passes, while 24 * 6 - 1 is one byte short.
    struct Case {
        const char *what;
        const WICRect *rect;
        UINT stride, size;
        bool null_buffer;
        HRESULT want;
    } cases[] = {
        {"whole image", nullptr, 24, 24 * 6, false, S_OK},
        {"whole image, last row unpadded", nullptr, 32, 32 * 5 + 24, false, S_OK},
        {"a rectangle", &inside, 9, 18, false, S_OK},
        {"a rectangle past the right edge", &outside, 9, 9, false, E_INVALIDARG},
        {"a negative origin", &negative, 6, 12, false, E_INVALIDARG},
        {"an empty rectangle", &empty, 3, 3, false, E_INVALIDARG},
        {"a stride below the row", nullptr, 23, 1000, false, E_INVALIDARG},
        {"a buffer one byte short", nullptr, 24, 24 * 6 - 1, false, WINCODEC_ERR_INSUFFICIENTBUFFER},
        {"no buffer", nullptr, 24, 24 * 6, true, E_INVALIDARG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // 1024 bytes of 0xCD, more than any case asks for, so bytes past the requested region can
        // be checked untouched.
        std::vector<BYTE> buf(1024, 0xCD);
        HRESULT hr = f->CopyPixels(c.rect, c.stride, c.size, c.null_buffer ? nullptr : buf.data());
        EXPECT_EQ(hr, c.want);
        if (FAILED(c.want)) {
            EXPECT_EQ(std::count(buf.begin(), buf.end(), BYTE(0xCD)), 1024);
        } else if (c.rect) {
            // Row 1 of the rectangle starts at (2, 2): B 7, G 2 (y), R 2 (x).
            EXPECT_EQ(buf[9], 7);
            EXPECT_EQ(buf[10], 2);
            EXPECT_EQ(buf[11], 2);
            // Byte 18 lies past the rectangle's two rows of 9, so it keeps the fill.
            EXPECT_EQ(buf[18], 0xCD);
        } else {
            EXPECT_EQ(buf[c.stride * 5 + 23], 7);  // last pixel's red is x = 7
            // Byte 21 is the last pixel's blue, which is always 7.
            EXPECT_EQ(buf[c.stride * 5 + 21], 7);
        }
    }
    f->Release();
}

// A bitmap source that is not pal's own, in 24bppRGB, read through the converter and the scaler.
class ForeignSource final : public IWICBitmapSource {
public:
    // Only IUnknown and IWICBitmapSource are answered, each with an added reference.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
        *ppv = (riid == IID_IUnknown || riid == IID_IWICBitmapSource) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // The object lives on the stack, so Release only counts and never deletes; refs starts at 1
    // for the test's own reference.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetSize(UINT *w, UINT *h) override { *w = 2; *h = 1; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID *f) override { *f = GUID_WICPixelFormat24bppRGB; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetResolution(double *x, double *y) override { *x = *y = 96; return S_OK; }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette *) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
    // Ignores the rectangle and writes two pixels, (10, 20, 30) and (200, 100, 50), as six R, G, B
    // bytes; a stride or size below six is refused.
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect *, UINT stride, UINT size, BYTE *buf) override {
        if (stride < 6 || size < 6) return E_INVALIDARG;
        const BYTE rgb[6] = {10, 20, 30, 200, 100, 50};
        memcpy(buf, rgb, 6);
        return S_OK;
    }
    ULONG refs = 1;
};

TEST_F(Imaging, ConverterAndScalerStatesAndForeignSources) {
    ForeignSource foreign;
    IWICFormatConverter *c = nullptr;
    ASSERT_EQ(factory_->CreateFormatConverter(&c), S_OK);
    UINT w = 0, h = 0;
    EXPECT_EQ(c->GetSize(&w, &h), WINCODEC_ERR_NOTINITIALIZED);
    GUID gray = GUID_WICPixelFormat8bppGray;
    // A refused target format leaves the converter uninitialized, so the next Initialize still
    // succeeds.
    EXPECT_EQ(c->Initialize(&foreign, GUID_WICPixelFormat8bppIndexed, WICBitmapDitherTypeNone, nullptr, 0,
                            WICBitmapPaletteTypeCustom),
              WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
    ASSERT_EQ(c->Initialize(&foreign, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                            WICBitmapPaletteTypeCustom),
              S_OK);
    // Once the converter is initialized, any further Initialize fails, whatever the format.
    EXPECT_EQ(c->Initialize(&foreign, gray, WICBitmapDitherTypeNone, nullptr, 0, WICBitmapPaletteTypeCustom),
              WINCODEC_ERR_WRONGSTATE);
    uint32_t px[2] = {};
    // Two BGRA pixels need a stride and size of 8. The R, G, B bytes arrive as BGRA words, Px(10,
    // 20, 30) for the first.
    ASSERT_EQ(c->CopyPixels(nullptr, 8, 8, reinterpret_cast<BYTE *>(px)), S_OK);
    EXPECT_EQ(px[0], Px(10, 20, 30));
    EXPECT_EQ(px[1], Px(200, 100, 50));
    BOOL can = TRUE;
    // CanConvert answers false for the indexed target, in line with the refusal above.
    EXPECT_EQ(c->CanConvert(GUID_WICPixelFormat24bppBGR, GUID_WICPixelFormat8bppIndexed, &can), S_OK);
    EXPECT_FALSE(can);

    IWICBitmapScaler *s = nullptr;
    ASSERT_EQ(factory_->CreateBitmapScaler(&s), S_OK);
    // Width 0 is refused and does not use up the scaler's one Initialize.
    EXPECT_EQ(s->Initialize(c, 0, 4, WICBitmapInterpolationModeFant), E_INVALIDARG);
    // Nearest neighbour doubles 2 x 1 to 4 x 2: index 0 is top-left, from the first pixel, and
    // index 7 is bottom-right, from the second.
    ASSERT_EQ(s->Initialize(c, 4, 2, WICBitmapInterpolationModeNearestNeighbor), S_OK);
    EXPECT_EQ(s->Initialize(c, 4, 2, WICBitmapInterpolationModeFant), WINCODEC_ERR_WRONGSTATE);
    std::vector<uint32_t> big = Bgra(s, &w, &h);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(big[0], Px(10, 20, 30));
    EXPECT_EQ(big[7], Px(200, 100, 50));
    s->Release();
    c->Release();
    // The converter and scaler have given back every reference they took on the foreign source.
    EXPECT_EQ(foreign.refs, 1u);  // every reference given back
}

// Area averaging when shrinking weighs colours by alpha, so a transparent pixel's colour does not bleed.
TEST_F(Imaging, FantShrinkAveragesByArea) {
    // Columns 0 and 1 are transparent black, 2 and 3 opaque blue, 4 and 5 opaque white, on both
    // rows alike.
    auto px = [](int x, int) {
        return x < 2 ? Rgba{0, 0, 0, 0} : x < 4 ? Rgba{0, 0, 255, 255} : Rgba{255, 255, 255, 255};
    };
    IWICBitmapFrameDecode *f = Frame0(Png(6, 2, 4, px));
    ASSERT_NE(f, nullptr);
    IWICBitmapScaler *s = nullptr;
    ASSERT_EQ(factory_->CreateBitmapScaler(&s), S_OK);
    // 6 x 2 becomes 3 x 1: each output covers two columns of one colour, so the colours come back
    // unmixed.
    ASSERT_EQ(s->Initialize(f, 3, 1, WICBitmapInterpolationModeFant), S_OK);
    std::vector<uint32_t> out = Bgra(s);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0] >> 24, 0u);
    EXPECT_EQ(out[1], Px(0, 0, 255));
    EXPECT_EQ(out[2], Px(255, 255, 255));
    // The scaler is released and a new one made, since a second Initialize would be refused.
    s->Release();
    ASSERT_EQ(factory_->CreateBitmapScaler(&s), S_OK);
    ASSERT_EQ(s->Initialize(f, 2, 1, WICBitmapInterpolationModeFant), S_OK);
    // out[0]'s alpha is (0 + 0 + 255) / 3 = 85, and its colour, weighed by alpha, comes from the
    // blue alone.
    out = Bgra(s);
    // Each output covers three columns and only the opaque ones give colour: two transparent and one blue
    // make a third-opaque blue; one blue and two white make light blue.
    EXPECT_TRUE(Near(out[0], Px(0, 0, 255, 85), 2)) << std::hex << out[0];
    // Red and green average (0 + 255 + 255) / 3 = 170 over three opaque columns; blue is 255 in
    // all three.
    EXPECT_TRUE(Near(out[1], Px(170, 170, 255), 2)) << std::hex << out[1];
    s->Release();
    f->Release();
}

// The encoder writes the formats it knows and changes any other asked format to the nearest one.
TEST_F(Imaging, PngEncoderPixelFormats) {
    struct Case {
        const GUID *asked;
        const GUID *given;
    } cases[] = {
        {&GUID_WICPixelFormat32bppBGRA, &GUID_WICPixelFormat32bppBGRA},
        {&GUID_WICPixelFormat32bppPBGRA, &GUID_WICPixelFormat32bppBGRA},
        {&GUID_WICPixelFormat32bppRGBA, &GUID_WICPixelFormat32bppBGRA},
        {&GUID_WICPixelFormat32bppBGR, &GUID_WICPixelFormat24bppBGR},
        {&GUID_WICPixelFormat24bppRGB, &GUID_WICPixelFormat24bppBGR},
        {&GUID_WICPixelFormat8bppGray, &GUID_WICPixelFormat8bppGray},
        {&GUID_WICPixelFormat8bppIndexed, &GUID_WICPixelFormat32bppBGRA},
    };
    // Each case builds a fresh stream, encoder and frame. SetPixelFormat rewrites f in place:
    // premultiplied, RGBA and indexed become 32bppBGRA, while 32bppBGR and 24bppRGB become
    // 24bppBGR.
    for (const Case &c : cases) {
        IStream *out = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &out), S_OK);
        IWICBitmapEncoder *e = nullptr;
        ASSERT_EQ(factory_->CreateEncoder(GUID_ContainerFormatPng, nullptr, &e), S_OK);
        ASSERT_EQ(e->Initialize(out, WICBitmapEncoderNoCache), S_OK);
        IWICBitmapFrameEncode *fe = nullptr;
        IPropertyBag2 *props = nullptr;
        ASSERT_EQ(e->CreateNewFrame(&fe, &props), S_OK);
        ASSERT_EQ(fe->Initialize(props), S_OK);
        WICPixelFormatGUID f = *c.asked;
        ASSERT_EQ(fe->SetPixelFormat(&f), S_OK);
        EXPECT_TRUE(f == *c.given);
        props->Release();
        fe->Release();
        e->Release();
        out->Release();
    }
    // The JPEG request fails and nulls the out pointer, which was set non-null first.
    IWICBitmapEncoder *e = reinterpret_cast<IWICBitmapEncoder *>(1);
    EXPECT_EQ(factory_->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, &e), WINCODEC_ERR_COMPONENTNOTFOUND);
    EXPECT_EQ(e, nullptr);
}

// The order the encoder insists on, and the file it writes.
TEST_F(Imaging, PngEncoderStatesAndOutput) {
    IStream *out = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &out), S_OK);
    IWICBitmapEncoder *e = nullptr;
    ASSERT_EQ(factory_->CreateEncoder(GUID_ContainerFormatPng, nullptr, &e), S_OK);
    IWICBitmapFrameEncode *fe = reinterpret_cast<IWICBitmapFrameEncode *>(1);
    // The encoder needs a stream before it gives its one frame. The frame then needs Initialize,
    // then SetSize and a pixel format before rows, all its rows before its Commit, and its Commit
    // before the encoder's.
    EXPECT_EQ(e->CreateNewFrame(&fe, nullptr), WINCODEC_ERR_NOTINITIALIZED);
    EXPECT_EQ(fe, nullptr);
    ASSERT_EQ(e->Initialize(out, WICBitmapEncoderNoCache), S_OK);
    EXPECT_EQ(e->Initialize(out, WICBitmapEncoderNoCache), WINCODEC_ERR_WRONGSTATE);
    ASSERT_EQ(e->CreateNewFrame(&fe, nullptr), S_OK);
    IWICBitmapFrameEncode *second = nullptr;
    EXPECT_EQ(e->CreateNewFrame(&second, nullptr), WINCODEC_ERR_WRONGSTATE);
    EXPECT_EQ(fe->SetSize(3, 2), WINCODEC_ERR_WRONGSTATE);  // before Initialize
    ASSERT_EQ(fe->Initialize(nullptr), S_OK);
    // Each row is 3 BGRA pixels, 12 bytes. Row 0 is opaque blue, opaque green and red at alpha
    // 128; row 1 holds arbitrary bytes with low alphas 4, 8, 12.
    BYTE rows[2][12] = {{0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 128}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    EXPECT_EQ(fe->WritePixels(1, 12, 12, rows[0]), WINCODEC_ERR_WRONGSTATE);  // no size yet
    ASSERT_EQ(fe->SetSize(3, 2), S_OK);
    WICPixelFormatGUID f = GUID_WICPixelFormat32bppBGRA;
    ASSERT_EQ(fe->SetPixelFormat(&f), S_OK);
    ASSERT_EQ(fe->WritePixels(1, 12, 12, rows[0]), S_OK);
    // Only one of the two rows is in, so the frame cannot commit, and neither can the encoder
    // while the frame is open.
    EXPECT_EQ(fe->Commit(), WINCODEC_ERR_WRONGSTATE);  // a row missing
    EXPECT_EQ(e->Commit(), WINCODEC_ERR_FRAMEMISSING);
    // Two rows are refused whole when only one remains; the single row after this still fits, so
    // nothing was taken.
    EXPECT_EQ(fe->WritePixels(2, 12, 24, &rows[0][0]), WINCODEC_ERR_CODECTOOMANYSCANLINES);
    ASSERT_EQ(fe->WritePixels(1, 12, 12, rows[1]), S_OK);
    ASSERT_EQ(fe->Commit(), S_OK);
    ASSERT_EQ(e->Commit(), S_OK);
    // The encoder commits only once.
    EXPECT_EQ(e->Commit(), WINCODEC_ERR_WRONGSTATE);
    fe->Release();
    e->Release();

    STATSTG st;
    ASSERT_EQ(out->Stat(&st, STATFLAG_NONAME), S_OK);
    std::string png(size_t(st.cbSize.QuadPart), '\0');
    LARGE_INTEGER zero = {};
    // Writing left the position at the end, so it is set back to 0 before reading.
    ASSERT_EQ(out->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    ULONG got = 0;
    ASSERT_EQ(out->Read(png.data(), ULONG(png.size()), &got), S_OK);
    out->Release();
    // libpng reads back what was written: 3 x 2 with alpha.
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), got));
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_ALPHA);
    // libpng is asked for BGRA so the decoded bytes compare directly with rows. Exact equality,
    // including the low-alpha row, shows the colour bytes pass through unchanged.
    image.format = PNG_FORMAT_BGRA;
    BYTE back[24];
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back, 0, nullptr));
    EXPECT_EQ(0, memcmp(back, rows, 24));
}

// The whole road of a branding picture: a JPEG read from a stream, scaled to fit 256 on its longer side,
// converted to 32bppBGRA and written as a PNG into a growable stream.
TEST_F(Imaging, DecodeScaleConvertEncode) {
    struct Case {
        int w, h, tw, th;
    } cases[] = {{1024, 512, 256, 128}, {100, 400, 64, 256}, {120, 80, 120, 80}, {3000, 5, 256, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::string jpeg = Jpeg(c.w, c.h, false, [&](int x, int y) { return Quadrants(x, y, c.w, c.h); });
        IWICStream *in = nullptr;
        ASSERT_EQ(factory_->CreateStream(&in), S_OK);
        // The JPEG bytes are copied into a vector that outlives the stream, because
        // InitializeFromMemory reads from the caller's memory.
        std::vector<BYTE> copy(jpeg.begin(), jpeg.end());
        ASSERT_EQ(in->InitializeFromMemory(copy.data(), DWORD(copy.size())), S_OK);
        IWICBitmapDecoder *d = nullptr;
        ASSERT_EQ(factory_->CreateDecoderFromStream(in, nullptr, WICDecodeMetadataCacheOnDemand, &d), S_OK);
        IWICBitmapFrameDecode *frame = nullptr;
        ASSERT_EQ(d->GetFrame(0, &frame), S_OK);
        IWICBitmapScaler *s = nullptr;
        ASSERT_EQ(factory_->CreateBitmapScaler(&s), S_OK);
        ASSERT_EQ(s->Initialize(frame, UINT(c.tw), UINT(c.th), WICBitmapInterpolationModeFant), S_OK);
        IWICFormatConverter *conv = nullptr;
        ASSERT_EQ(factory_->CreateFormatConverter(&conv), S_OK);
        ASSERT_EQ(conv->Initialize(s, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom),
                  S_OK);
        IStream *out = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &out), S_OK);
        IWICBitmapEncoder *e = nullptr;
        ASSERT_EQ(factory_->CreateEncoder(GUID_ContainerFormatPng, nullptr, &e), S_OK);
        ASSERT_EQ(e->Initialize(out, WICBitmapEncoderNoCache), S_OK);
        IWICBitmapFrameEncode *fe = nullptr;
        IPropertyBag2 *props = nullptr;
        ASSERT_EQ(e->CreateNewFrame(&fe, &props), S_OK);
        ASSERT_EQ(fe->Initialize(props), S_OK);
        ASSERT_EQ(fe->SetSize(UINT(c.tw), UINT(c.th)), S_OK);
        WICPixelFormatGUID f = GUID_WICPixelFormat32bppBGRA;
        ASSERT_EQ(fe->SetPixelFormat(&f), S_OK);
        ASSERT_TRUE(f == GUID_WICPixelFormat32bppBGRA);
        // WriteSource pulls pixels through the converter, the scaler, the frame and the decoder,
        // so the JPEG is decoded here.
        ASSERT_EQ(fe->WriteSource(conv, nullptr), S_OK);
        ASSERT_EQ(fe->Commit(), S_OK);
        ASSERT_EQ(e->Commit(), S_OK);
        // The PNG's length comes from Stat rather than from the block's size.
        HGLOBAL h = nullptr;
        ASSERT_EQ(GetHGlobalFromStream(out, &h), S_OK);
        STATSTG st;
        ASSERT_EQ(out->Stat(&st, STATFLAG_NONAME), S_OK);
        std::string png(static_cast<const char *>(GlobalLock(h)), size_t(st.cbSize.QuadPart));
        GlobalUnlock(h);
        // Everything is released once the PNG is copied out; the JPEG copy lives until the
        // iteration ends.
        for (IUnknown *u : std::initializer_list<IUnknown *>{props, fe, e, out, conv, s, frame, d, in}) u->Release();

        IWICBitmapFrameDecode *back = Frame0(png);
        ASSERT_NE(back, nullptr);
        UINT bw = 0, bh = 0;
        std::vector<uint32_t> px = Bgra(back, &bw, &bh);
        back->Release();
        EXPECT_EQ(int(bw), c.tw);
        EXPECT_EQ(int(bh), c.th);
        // The 1-row case is skipped, since its single row blends the top and bottom quadrants;
        // elsewhere the corners must be near opaque red and opaque white.
        if (c.th >= 4) {
            EXPECT_TRUE(Near(px[0], Px(255, 0, 0), 40)) << std::hex << px[0];
            EXPECT_TRUE(Near(px[px.size() - 1], Px(255, 255, 255), 40)) << std::hex << px[px.size() - 1];
        }
    }
}

// IWICStream over the caller's memory never grows it; over another stream it passes every call on.
TEST_F(Imaging, StreamsOverMemoryAndOverStreams) {
    IWICStream *s = nullptr;
    ASSERT_EQ(factory_->CreateStream(&s), S_OK);
    ULONG n = 0;
    BYTE buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Nothing can be read before initialization.
    EXPECT_EQ(s->Read(buf, 1, &n), WINCODEC_ERR_NOTINITIALIZED);
    ASSERT_EQ(s->InitializeFromMemory(buf, 4), S_OK);
    EXPECT_EQ(s->InitializeFromMemory(buf, 4), WINCODEC_ERR_WRONGSTATE);
    const BYTE more[6] = {9, 9, 9, 9, 9, 9};
    // Six bytes do not fit the four-byte region, so nothing is written: n stays 0 and buf past the
    // region keeps its 5.
    EXPECT_EQ(s->Write(more, 6, &n), STG_E_MEDIUMFULL);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buf[4], 5);
    // Two bytes fit, overwriting buf[0] and buf[1] and leaving the position at 2.
    ASSERT_EQ(s->Write(more, 2, &n), S_OK);
    BYTE got[8] = {};
    // From position 2 only two bytes remain, 3 and 4, so a read of 8 returns 2.
    ASSERT_EQ(s->Read(got, 8, &n), S_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(got[0], 3);
    s->Release();

    IStream *inner = nullptr;
    const std::string bmp = Bmp(2, 2, BmpSpec(), [](int, int) { return 0x0000FFu; });
    inner = StreamOf(bmp);
    ASSERT_EQ(factory_->CreateStream(&s), S_OK);
    ASSERT_EQ(s->InitializeFromIStream(inner), S_OK);
    // The test's reference to inner is dropped at once, and the IWICStream keeps working over it,
    // as the decode below shows.
    inner->Release();
    IWICBitmapDecoder *d = nullptr;
    ASSERT_EQ(factory_->CreateDecoderFromStream(s, nullptr, WICDecodeMetadataCacheOnLoad, &d), S_OK);
    d->Release();
    s->Release();
}

// A decoder asked for by container reads only that container.
TEST_F(Imaging, DecoderForAContainer) {
    IWICBitmapDecoder *d = nullptr;
    ASSERT_EQ(factory_->CreateDecoder(GUID_ContainerFormatPng, nullptr, &d), S_OK);
    UINT count = 0;
    EXPECT_EQ(d->GetFrameCount(&count), WINCODEC_ERR_NOTINITIALIZED);
    IStream *bmp = StreamOf(Bmp(2, 2, BmpSpec(), [](int, int) { return 0u; }));
    // The PNG decoder refuses a BMP by its header; the same decoder then still accepts a PNG.
    EXPECT_EQ(d->Initialize(bmp, WICDecodeMetadataCacheOnDemand), WINCODEC_ERR_BADHEADER);
    bmp->Release();
    IStream *png = StreamOf(Png(2, 2, 3, [](int, int) { return Rgba{1, 2, 3, 255}; }));
    ASSERT_EQ(d->Initialize(png, WICDecodeMetadataCacheOnDemand), S_OK);
    png->Release();
    EXPECT_EQ(d->GetFrameCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    d->Release();
    // No TIFF decoder exists, and the out pointer is nulled.
    EXPECT_EQ(factory_->CreateDecoder(GUID_ContainerFormatTiff, nullptr, &d), WINCODEC_ERR_COMPONENTNOTFOUND);
    EXPECT_EQ(d, nullptr);
}

}  // namespace
