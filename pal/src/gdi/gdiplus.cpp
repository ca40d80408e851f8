// GDI+: startup tokens, PNG decoding with libpng's simplified interface (which keeps its error longjmp
// inside libpng's own C frames), and HBITMAPs made from decoded images. As in GDI+, loading an image reads its
// header; its pixels are decoded when first needed (GetPixel, GetHBITMAP), so its size costs no decoding.
#include <png.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "gdiplus.h"

using namespace Gdiplus;

namespace {

const UINT kMaxSide = 16384;
// Encoded images larger than this are refused before they are read whole.
const size_t kMaxEncoded = size_t(256) << 20;

struct Session {
    std::mutex m;
    std::set<ULONG_PTR> tokens;
    ULONG_PTR next = 1;
};
Session &session() {
    static Session *s = new Session();
    return *s;
}

bool started() {
    Session &s = session();
    std::lock_guard<std::mutex> g(s.m);
    return !s.tokens.empty();
}

std::atomic<DWORD> g_decodes{0};

// A loaded image: its size from the header, its file, and once decoded its straight BGRA rows, top-down.
struct DecodedBitmap : GpBitmap {
    UINT width = 0;
    UINT height = 0;
    std::string file;
    std::unique_ptr<BYTE[]> bgra;  // null until decoded
    Status failure = Ok;           // of the decoding, kept
};

DecodedBitmap *decoded(GpImage *image) { return static_cast<DecodedBitmap *>(image); }

Status WINAPI notification_hook(ULONG_PTR *token) {
    if (!token) return InvalidParameter;
    *token = 1;
    return Ok;
}
VOID WINAPI notification_unhook(ULONG_PTR) {}

Status read_stream(IStream *stream, std::string &out) {
    BYTE chunk[65536];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(chunk, sizeof(chunk), &got);
        if (FAILED(hr)) return out.empty() ? InvalidParameter : Ok;  // decode what arrived
        if (got > sizeof(chunk)) return InvalidParameter;
        if (out.size() + got > kMaxEncoded) return OutOfMemory;
        out.append(reinterpret_cast<const char *>(chunk), got);
        if (got == 0 || hr == S_FALSE) return Ok;
    }
}

// The header: the size, refused when it is out of range or more than the data can hold.
Status read_png_header(const std::string &bytes, DecodedBitmap &out) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        png_image_free(&image);
        return InvalidParameter;
    }
    png_image_free(&image);
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) return OutOfMemory;
    // Deflate expands at most about 1032 times, and a 1-bit pixel becomes 4 bytes: more pixels than that
    // cannot be in the data, so a lying header is refused before its buffer is allocated.
    if (uint64_t(image.width) * image.height * 4 > uint64_t(bytes.size()) * 32 * 1100) return InvalidParameter;
    out.width = image.width;
    out.height = image.height;
    return Ok;
}

// Decodes the pixels the first time they are needed; a failure is kept.
Status pixels_of(DecodedBitmap &b) {
    if (b.bgra || b.failure != Ok) return b.failure;
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    std::unique_ptr<BYTE[]> bgra;
    if (!png_image_begin_read_from_memory(&image, b.file.data(), b.file.size())) {
        b.failure = InvalidParameter;
    } else {
        image.format = PNG_FORMAT_BGRA;
        bgra.reset(new (std::nothrow) BYTE[size_t(b.width) * b.height * 4]);
        if (!bgra) b.failure = OutOfMemory;
        else if (!png_image_finish_read(&image, nullptr, bgra.get(), 0, nullptr)) b.failure = InvalidParameter;
    }
    png_image_free(&image);
    if (b.failure != Ok) return b.failure;
    b.bgra = std::move(bgra);
    std::string().swap(b.file);
    g_decodes.fetch_add(1, std::memory_order_relaxed);
    return Ok;
}

Status create_from_stream(IStream *stream, DecodedBitmap **out) {
    if (!out) return InvalidParameter;
    *out = nullptr;
    if (!stream) return InvalidParameter;
    if (!started()) return GdiplusNotInitialized;
    std::string bytes;
    Status s = read_stream(stream, bytes);
    if (s != Ok) return s;
    auto *b = new (std::nothrow) DecodedBitmap();
    if (!b) return OutOfMemory;
    s = read_png_header(bytes, *b);
    if (s != Ok) {
        delete b;
        return s;
    }
    b->file = std::move(bytes);  // read whole already, as the caller may release the stream
    *out = b;
    return Ok;
}

BYTE blend(unsigned src, unsigned a, unsigned bg, unsigned bg_a) {
    return BYTE((src * a * 255 + bg * bg_a * (255 - a) + 32512) / 65025);
}

}  // namespace

namespace Gdiplus {

Status WINAPI GdiplusStartup(ULONG_PTR *token, const GdiplusStartupInput *input, GdiplusStartupOutput *output) {
    if (token) *token = 0;
    if (!token || !input) return InvalidParameter;
    if (input->GdiplusVersion < 1 || input->GdiplusVersion > 3) return UnsupportedGdiplusVersion;
    if (input->SuppressBackgroundThread && !output) return InvalidParameter;
    if (output) {
        output->NotificationHook = input->SuppressBackgroundThread ? notification_hook : nullptr;
        output->NotificationUnhook = input->SuppressBackgroundThread ? notification_unhook : nullptr;
    }
    Session &s = session();
    std::lock_guard<std::mutex> g(s.m);
    *token = s.next++;
    s.tokens.insert(*token);
    return Ok;
}

VOID WINAPI GdiplusShutdown(ULONG_PTR token) {
    Session &s = session();
    std::lock_guard<std::mutex> g(s.m);
    s.tokens.erase(token);
}

namespace DllExports {

GpStatus WINGDIPAPI GdipCreateBitmapFromStream(IStream *stream, GpBitmap **bitmap) {
    DecodedBitmap *b = nullptr;
    Status s = create_from_stream(stream, bitmap ? &b : nullptr);
    if (bitmap) *bitmap = b;
    return s;
}

GpStatus WINGDIPAPI GdipLoadImageFromStream(IStream *stream, GpImage **image) {
    DecodedBitmap *b = nullptr;
    Status s = create_from_stream(stream, image ? &b : nullptr);
    if (image) *image = b;
    return s;
}

GpStatus WINGDIPAPI GdipDisposeImage(GpImage *image) {
    if (!image) return InvalidParameter;
    delete decoded(image);
    return Ok;
}

GpStatus WINGDIPAPI GdipGetImageWidth(GpImage *image, UINT *width) {
    if (!image || !width) return InvalidParameter;
    *width = decoded(image)->width;
    return Ok;
}

GpStatus WINGDIPAPI GdipGetImageHeight(GpImage *image, UINT *height) {
    if (!image || !height) return InvalidParameter;
    *height = decoded(image)->height;
    return Ok;
}

GpStatus WINGDIPAPI GdipBitmapGetPixel(GpBitmap *bitmap, INT x, INT y, ARGB *color) {
    if (!bitmap || !color) return InvalidParameter;
    DecodedBitmap *b = decoded(bitmap);
    if (x < 0 || y < 0 || UINT(x) >= b->width || UINT(y) >= b->height) return InvalidParameter;
    if (Status s = pixels_of(*b); s != Ok) return s;
    const BYTE *p = &b->bgra[(size_t(y) * b->width + size_t(x)) * 4];
    *color = Color::MakeARGB(p[3], p[2], p[1], p[0]);
    return Ok;
}

GpStatus WINGDIPAPI GdipCreateHBITMAPFromBitmap(GpBitmap *bitmap, HBITMAP *hbmReturn, ARGB background) {
    if (hbmReturn) *hbmReturn = nullptr;
    if (!bitmap || !hbmReturn) return InvalidParameter;
    DecodedBitmap *b = decoded(bitmap);
    if (Status s = pixels_of(*b); s != Ok) return s;
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = LONG(b->width);
    bi.bmiHeader.biHeight = -LONG(b->height);
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!h) return OutOfMemory;
    Color bg(background);
    unsigned bg_a = bg.GetA();
    const BYTE *in = b->bgra.get();
    BYTE *out = static_cast<BYTE *>(bits);
    for (size_t i = 0, n = size_t(b->width) * b->height; i < n; ++i, in += 4, out += 4) {
        unsigned a = in[3];
        out[0] = blend(in[0], a, bg.GetB(), bg_a);
        out[1] = blend(in[1], a, bg.GetG(), bg_a);
        out[2] = blend(in[2], a, bg.GetR(), bg_a);
        out[3] = BYTE((a * 255 + bg_a * (255 - a) + 127) / 255);
    }
    *hbmReturn = h;
    return Ok;
}

}  // namespace DllExports
}  // namespace Gdiplus

PALAPI DWORD PalGdiplusDecodeCount(void) { return g_decodes.load(std::memory_order_relaxed); }
