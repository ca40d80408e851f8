// Decoders: the format is recognised from the first bytes; PNG through libpng's simplified interface,
// JPEG through libjpeg-turbo, GIF through giflib, BMP read here. Every decoder ends in straight BGRA.
// Each reader runs in two ways, as Windows' decoders do: without pixels it reads only what the frames are
// (sizes, formats, the checks a header allows), which is what creating a decoder costs; with pixels it
// decodes one frame, which happens when its pixels are first asked for.
#include <png.h>
#include <setjmp.h>
#include <stdio.h>  // jpeglib.h needs FILE
// pal already has INT32; XMD_H keeps jpeglib from declaring its own.
#define XMD_H
#include <jpeglib.h>
#include <gif_lib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "image.h"

namespace pal::imaging {

namespace {

bool starts_with(const std::string &b, const char *magic, size_t n) { return b.size() >= n && memcmp(b.data(), magic, n) == 0; }
uint32_t le32(const BYTE *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const BYTE *p) { return uint16_t(p[0] | (p[1] << 8)); }

std::shared_ptr<Image> new_image(UINT w, UINT h, Format f) {
    auto img = std::make_shared<Image>();
    img->width = w;
    img->height = h;
    img->format = f;
    img->bgra.resize(size_t(w) * h * 4);
    return img;
}

// ---- PNG (a file, or an icon's entry inside one: read where it lies) ----
HRESULT read_png(const BYTE *data, size_t size, FrameHeader *header, std::shared_ptr<Image> *pixels) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        png_image_free(&image);
        return WINCODEC_ERR_BADHEADER;
    }
    HRESULT hr = check_size(image.width, image.height);
    // Deflate expands at most about 1032 times and a 1-bit pixel becomes 4 bytes: more pixels than that
    // cannot be in the data, so a lying header is refused before its buffer is allocated.
    if (SUCCEEDED(hr) && uint64_t(image.width) * image.height * 4 > uint64_t(size) * 32 * 1100)
        hr = WINCODEC_ERR_BADIMAGE;
    if (FAILED(hr)) {
        png_image_free(&image);
        return hr;
    }
    const Format f = (image.format & PNG_FORMAT_FLAG_ALPHA)   ? Format::BGRA
                     : (image.format & PNG_FORMAT_FLAG_COLOR) ? Format::BGR24
                                                              : Format::Gray8;
    *header = {image.width, image.height, f};
    if (!pixels) {
        png_image_free(&image);
        return S_OK;
    }
    image.format = PNG_FORMAT_BGRA;
    auto img = new_image(image.width, image.height, f);
    if (!png_image_finish_read(&image, nullptr, img->bgra.data(), 0, nullptr)) {
        png_image_free(&image);
        return WINCODEC_ERR_BADIMAGE;
    }
    png_image_free(&image);
    *pixels = img;
    return S_OK;
}

// ---- JPEG ----
// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the decoder.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf back;
};

void jpeg_fail(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError *>(cinfo->err)->back, 1); }
void jpeg_quiet(j_common_ptr) {}

// Sizes the image's rows; false when there is no memory for them.
bool size_rows(Image *img, UINT w, UINT h, Format f) noexcept {
    try {
        img->bgra.resize(size_t(w) * h * 4);
    } catch (const std::bad_alloc &) {
        return false;
    }
    img->width = w;
    img->height = h;
    img->format = f;
    return true;
}

// Only plain C data lives in this frame (the image is the caller's), so the jump skips no destructor. Reads the
// header; with img set also the pixels, decoded as BGRA rows straight into the image.
HRESULT jpeg_read(const std::string &bytes, UINT *w, UINT *h, bool *gray, Image *img) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    volatile HRESULT failure = WINCODEC_ERR_BADHEADER;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.output_message = jpeg_quiet;
    if (setjmp(err.back)) {
        jpeg_destroy_decompress(&cinfo);
        return failure;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    failure = WINCODEC_ERR_BADIMAGE;
    HRESULT size_ok = check_size(cinfo.image_width, cinfo.image_height);
    *gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    if (FAILED(size_ok) || !img) {
        *w = cinfo.image_width;
        *h = cinfo.image_height;
        jpeg_destroy_decompress(&cinfo);
        return size_ok;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;  // BGRA rows come with alpha 255
    jpeg_start_decompress(&cinfo);
    if (!size_rows(img, cinfo.output_width, cinfo.output_height, *gray ? Format::Gray8 : Format::BGR24)) {
        jpeg_destroy_decompress(&cinfo);
        return E_OUTOFMEMORY;
    }
    BYTE *const out = img->bgra.data();
    const size_t stride = size_t(cinfo.output_width) * 4;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out + stride * cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    }
    if (cmyk) {
        // Adobe's CMYK JPEGs store the inks inverted.
        const bool inverted = cinfo.saw_Adobe_marker;
        for (size_t i = 0, n = size_t(cinfo.output_width) * cinfo.output_height; i < n; ++i) {
            BYTE *p = out + i * 4;
            unsigned c = p[0], m = p[1], y = p[2], k = p[3];
            if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
            p[0] = BYTE(y * k / 255);
            p[1] = BYTE(m * k / 255);
            p[2] = BYTE(c * k / 255);
            p[3] = 255;
        }
    }
    *w = cinfo.output_width;
    *h = cinfo.output_height;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return S_OK;
}

HRESULT read_jpeg(const std::string &bytes, FrameHeader *header, std::shared_ptr<Image> *pixels) {
    UINT w = 0, h = 0;
    bool gray = false;
    std::shared_ptr<Image> img = pixels ? std::make_shared<Image>() : nullptr;
    HRESULT hr = jpeg_read(bytes, &w, &h, &gray, img.get());
    if (FAILED(hr)) return hr;
    *header = {w, h, gray ? Format::Gray8 : Format::BGR24};
    if (pixels) *pixels = img;
    return S_OK;
}

// ---- GIF ----
struct GifInput {
    const std::string *bytes;
    size_t pos;
};

int gif_read(GifFileType *gif, GifByteType *buf, int len) {
    auto *in = static_cast<GifInput *>(gif->UserData);
    if (len <= 0) return 0;
    size_t n = std::min(size_t(len), in->bytes->size() - in->pos);
    memcpy(buf, in->bytes->data() + in->pos, n);
    in->pos += n;
    return int(n);
}

// The pixels of the image whose descriptor was just read, de-interlaced, in the colours of its map.
HRESULT gif_pixels(GifFileType *gif, int transparent, std::shared_ptr<Image> *pixels) {
    const GifImageDesc &d = gif->Image;
    const ColorMapObject *map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || !map->Colors || d.Width <= 0 || d.Height <= 0) return WINCODEC_ERR_BADIMAGE;
    const size_t w = size_t(d.Width), h = size_t(d.Height);
    std::vector<GifPixelType> raster(w * h);
    if (d.Interlace) {
        const size_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (size_t y = start[pass]; y < h; y += step[pass])
                if (DGifGetLine(gif, &raster[y * w], int(w)) != GIF_OK) return WINCODEC_ERR_BADIMAGE;
    } else if (DGifGetLine(gif, raster.data(), int(w * h)) != GIF_OK) {
        return WINCODEC_ERR_BADIMAGE;
    }
    auto img = new_image(UINT(w), UINT(h), Format::BGRA);
    BYTE *p = img->bgra.data();
    for (size_t k = 0; k < w * h; ++k, p += 4) {
        const int index = raster[k];
        if (index == transparent) continue;  // stays 0,0,0,0
        if (index < map->ColorCount) {
            const GifColorType &c = map->Colors[index];
            p[0] = c.Blue;
            p[1] = c.Green;
            p[2] = c.Red;
        }
        p[3] = 255;
    }
    *pixels = img;
    return S_OK;
}

// One image of a GIF as its records give it: its size, where its descriptor's record starts, and the transparent
// colour its graphic control block names (NO_TRANSPARENT_COLOR when none does).
struct GifImage {
    UINT width = 0, height = 0;
    size_t at = 0;
    int transparent = NO_TRANSPARENT_COLOR;
};

// Walks a GIF's records from its own blocks and hands each image to `found` until it returns false. giflib is left
// for the pixels: it keeps a record of every image it passes and resets its decompressor for each, so a file of a
// million one-pixel images would cost seconds (and, for a late image, time that grows with the square of its
// index). Fails as giflib does: a file too short for its screen and colour table is a bad header; a record cut
// short or of no known kind, an image without colours, or a file without images, a bad image.
template <class Found> HRESULT gif_images(const std::string &bytes, Found found) {
    const BYTE *b = reinterpret_cast<const BYTE *>(bytes.data());
    const size_t n = bytes.size();
    auto table = [](BYTE packed) { return (packed & 0x80) ? size_t(3) << ((packed & 7) + 1) : size_t(0); };
    if (n < 13) return WINCODEC_ERR_BADHEADER;
    const bool global = (b[10] & 0x80) != 0;
    size_t i = 13 + table(b[10]);
    if (i > n) return WINCODEC_ERR_BADHEADER;
    HRESULT hr = check_size(le16(b + 6) ? le16(b + 6) : 1, le16(b + 8) ? le16(b + 8) : 1);
    if (FAILED(hr)) return hr;
    // Data sub-blocks from `at`: sizes, each followed by its bytes, up to an empty one. False when cut short.
    auto skip_blocks = [b, n](size_t &at) {
        for (;;) {
            if (at >= n) return false;
            const size_t size = b[at++];
            if (size == 0) return true;
            if (size > n - at) return false;
            at += size;
        }
    };
    bool any = false;
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        if (i >= n) return WINCODEC_ERR_BADIMAGE;
        const size_t at = i;
        const BYTE type = b[i++];
        if (type == 0x3B) break;  // trailer
        if (type == 0x21) {       // extension: its label, then its blocks
            if (i >= n) return WINCODEC_ERR_BADIMAGE;
            const BYTE label = b[i++];
            // A graphic control block: flags, delay, transparent index.
            if (label == 0xF9 && i + 5 <= n && b[i] == 4) transparent = (b[i + 1] & 1) ? b[i + 4] : NO_TRANSPARENT_COLOR;
            if (!skip_blocks(i)) return WINCODEC_ERR_BADIMAGE;
            continue;
        }
        if (type != 0x2C || n - i < 9) return WINCODEC_ERR_BADIMAGE;
        GifImage image;
        image.width = le16(b + i + 4);
        image.height = le16(b + i + 6);
        image.at = at;
        image.transparent = transparent;
        const BYTE packed = b[i + 8];
        i += 9 + table(packed);
        if (image.width == 0 || image.height == 0 || i > n) return WINCODEC_ERR_BADIMAGE;
        if (FAILED(hr = check_size(image.width, image.height))) return hr;
        if (!global && !(packed & 0x80)) return WINCODEC_ERR_BADIMAGE;
        ++i;  // the code size
        if (!skip_blocks(i)) return WINCODEC_ERR_BADIMAGE;
        any = true;
        if (!found(image)) return S_OK;
        transparent = NO_TRANSPARENT_COLOR;
    }
    return any ? S_OK : WINCODEC_ERR_BADIMAGE;
}

// Without pixels every image's header goes to out; with them image `index` is decoded by giflib, which reads the
// screen and its colours and then the image's own records, where the walk found them.
HRESULT read_gif(const std::string &bytes, UINT index, Headers *out, std::shared_ptr<Image> *pixels) {
    GifImage chosen;
    UINT seen = 0;
    HRESULT hr = gif_images(bytes, [&](const GifImage &image) {
        if (!pixels) out->frames.push_back({image.width, image.height, Format::BGRA});
        else if (seen == index) chosen = image;
        return !pixels || seen++ < index;
    });
    if (FAILED(hr) || !pixels) return hr;
    if (chosen.width == 0) return WINCODEC_ERR_FRAMEMISSING;
    GifInput in{&bytes, 0};
    int error = 0;
    GifFileType *gif = DGifOpen(&in, gif_read, &error);
    if (!gif) return WINCODEC_ERR_BADHEADER;
    in.pos = chosen.at;
    GifRecordType type;
    hr = WINCODEC_ERR_BADIMAGE;
    try {
        if (DGifGetRecordType(gif, &type) == GIF_OK && type == IMAGE_DESC_RECORD_TYPE && DGifGetImageDesc(gif) == GIF_OK)
            hr = gif_pixels(gif, chosen.transparent, pixels);
    } catch (const std::bad_alloc &) {
        hr = E_OUTOFMEMORY;
    }
    DGifCloseFile(gif, &error);
    return hr;
}

// ---- BMP ----

// The value of a masked channel scaled to 0..255.
BYTE channel(uint32_t v, uint32_t mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!(mask & 1)) mask >>= 1, ++shift;
    const uint32_t max = mask;
    return BYTE(((v >> shift) & mask) * 255u / max);
}

// A device-independent bitmap in the n bytes at b: its header at b + at, its rows at b + bits. height, when not 0,
// stands for the header's (an icon's entry counts its mask's rows in it too). A BMP file is one behind its 14-byte
// file header; an icon's entry is one on its own.
HRESULT read_dib(const BYTE *b, size_t n, size_t at, uint64_t bits, int64_t height, FrameHeader *header,
                 std::shared_ptr<Image> *pixels) {
    if (n < at + 12) return WINCODEC_ERR_BADHEADER;
    const BYTE *const d = b + at;
    const uint32_t hsize = le32(d);
    int64_t w, h;
    unsigned bpp;
    uint32_t compression = 0, used = 0, masks[4] = {0, 0, 0, 0};
    size_t palette_at = at + size_t(hsize), entry = 4;
    if (hsize == 12) {
        w = le16(d + 4);
        h = le16(d + 6);
        bpp = le16(d + 10);
        entry = 3;
    } else if (hsize >= 40 && hsize <= 124 && n >= at + size_t(hsize)) {
        w = int32_t(le32(d + 4));
        h = int32_t(le32(d + 8));
        bpp = le16(d + 14);
        compression = le32(d + 16);
        used = le32(d + 32);
        if (compression == 3 || compression == 6) {  // BI_BITFIELDS, BI_ALPHABITFIELDS
            const size_t count = compression == 6 ? 4 : 3;
            const size_t masks_at = at + (hsize >= 52 ? 40 : size_t(hsize));
            if (n < masks_at + count * 4) return WINCODEC_ERR_BADHEADER;
            for (size_t i = 0; i < count; ++i) masks[i] = le32(b + masks_at + i * 4);
            if (hsize == 40) palette_at += count * 4;
        }
        if (hsize >= 56 && compression == 3) masks[3] = le32(d + 52);
    } else {
        return WINCODEC_ERR_BADHEADER;
    }
    if (height) h = height;
    const bool top_down = h < 0;
    if (top_down) h = -h;
    if (w <= 0 || h <= 0) return WINCODEC_ERR_BADHEADER;
    HRESULT hr = check_size(uint64_t(w), uint64_t(h));
    if (FAILED(hr)) return hr;
    const bool fields = compression == 3 || compression == 6;
    if (!(compression == 0 || (fields && (bpp == 16 || bpp == 32)))) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return WINCODEC_ERR_BADHEADER;
    if (!fields && bpp == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;

    BYTE palette[256][3] = {};
    if (bpp <= 8) {
        size_t count = used ? used : (size_t(1) << bpp);
        if (count > (size_t(1) << bpp)) count = size_t(1) << bpp;
        if (palette_at + count * entry > n) return WINCODEC_ERR_BADHEADER;
        for (size_t i = 0; i < count; ++i) memcpy(palette[i], b + palette_at + i * entry, 3);
    }
    const uint64_t stride = ((uint64_t(w) * bpp + 31) / 32) * 4;
    if (bits > n || stride * uint64_t(h) > n - bits) return WINCODEC_ERR_BADIMAGE;

    const bool alpha = bpp == 32 && fields && masks[3] != 0;
    const Format f = alpha ? Format::BGRA : bpp == 32 ? Format::BGR32 : Format::BGR24;
    *header = {UINT(w), UINT(h), f};
    if (!pixels) return S_OK;
    auto img = new_image(UINT(w), UINT(h), f);
    for (int64_t y = 0; y < h; ++y) {
        const BYTE *row = b + bits + stride * uint64_t(top_down ? y : h - 1 - y);
        BYTE *o = &img->bgra[size_t(y) * size_t(w) * 4];
        for (int64_t x = 0; x < w; ++x, o += 4) {
            o[3] = 255;
            switch (bpp) {
            case 1: case 4: case 8: {
                const uint64_t bit = uint64_t(x) * bpp;
                const unsigned index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                memcpy(o, palette[index], 3);
                break;
            }
            case 16: {
                const uint32_t v = le16(row + x * 2);
                o[0] = channel(v, masks[2]);
                o[1] = channel(v, masks[1]);
                o[2] = channel(v, masks[0]);
                break;
            }
            case 24: memcpy(o, row + x * 3, 3); break;
            case 32:
                if (fields) {
                    const uint32_t v = le32(row + x * 4);
                    o[0] = channel(v, masks[2]);
                    o[1] = channel(v, masks[1]);
                    o[2] = channel(v, masks[0]);
                    if (alpha) o[3] = channel(v, masks[3]);
                } else {
                    memcpy(o, row + x * 4, 3);
                    if (alpha) o[3] = row[x * 4 + 3];
                }
                break;
            }
        }
    }
    *pixels = img;
    return S_OK;
}

HRESULT read_bmp(const std::string &bytes, FrameHeader *header, std::shared_ptr<Image> *pixels) {
    const BYTE *b = reinterpret_cast<const BYTE *>(bytes.data());
    if (bytes.size() < 14 + 12) return WINCODEC_ERR_BADHEADER;
    return read_dib(b, bytes.size(), 14, le32(b + 10), 0, header, pixels);
}

// ---- ICO: each entry is a frame, a PNG or a DIB of twice its height (colour rows, then a 1-bpp mask) ----
HRESULT ico_dib(const BYTE *dib, size_t n, FrameHeader *header, std::shared_ptr<Image> *pixels) {
    if (n < 40) return WINCODEC_ERR_BADIMAGE;
    const uint32_t hsize = le32(dib);
    const int32_t w = int32_t(le32(dib + 4)), h2 = int32_t(le32(dib + 8));
    const unsigned bpp = le16(dib + 14);
    const uint32_t used = le32(dib + 32);
    if (hsize < 40 || hsize > n || w <= 0 || h2 < 2 || bpp == 0 || bpp > 32) return WINCODEC_ERR_BADIMAGE;
    const int32_t h = h2 / 2;
    const size_t colors = bpp <= 8 ? (used && used < (1u << bpp) ? used : (size_t(1) << bpp)) : 0;
    const uint64_t xor_at = hsize + colors * 4, xor_stride = ((uint64_t(w) * bpp + 31) / 32) * 4;
    const uint64_t and_at = xor_at + xor_stride * uint64_t(h), and_stride = ((uint64_t(w) + 31) / 32) * 4;
    const bool has_mask = and_at + and_stride * uint64_t(h) <= n;
    if (and_at > n || (!has_mask && bpp != 32)) return WINCODEC_ERR_BADIMAGE;
    // The colour part, read where it lies at the entry's own height; the mask is not part of it.
    std::shared_ptr<Image> img;
    HRESULT hr = read_dib(dib, size_t(and_at), 0, xor_at, h, header, pixels ? &img : nullptr);
    if (FAILED(hr)) return hr;
    header->format = Format::BGRA;
    if (!pixels) return S_OK;
    img->format = Format::BGRA;
    bool any_alpha = false;
    if (bpp == 32) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const BYTE a = dib[xor_at + xor_stride * uint64_t(h - 1 - y) + uint64_t(x) * 4 + 3];
                img->bgra[(size_t(y) * size_t(w) + size_t(x)) * 4 + 3] = a;
                any_alpha = any_alpha || a != 0;
            }
    }
    if (!any_alpha && !has_mask)
        for (size_t i = 3; i < img->bgra.size(); i += 4) img->bgra[i] = 255;
    if (!any_alpha && has_mask) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const BYTE bits = dib[and_at + and_stride * uint64_t(h - 1 - y) + uint64_t(x) / 8];
                BYTE *p = &img->bgra[(size_t(y) * size_t(w) + size_t(x)) * 4];
                if (bits & (0x80 >> (x % 8))) memset(p, 0, 4);
                else p[3] = 255;
            }
    }
    *pixels = img;
    return S_OK;
}

// Without pixels every entry's header goes to out; with them entry `index` is decoded.
HRESULT read_ico(const std::string &bytes, UINT index, Headers *out, std::shared_ptr<Image> *pixels) {
    const BYTE *b = reinterpret_cast<const BYTE *>(bytes.data());
    const size_t n = bytes.size();
    const size_t count = le16(b + 4);
    if (count == 0 || 6 + count * 16 > n) return WINCODEC_ERR_BADHEADER;
    for (size_t i = 0; i < count; ++i) {
        if (pixels && i != index) continue;
        const BYTE *e = b + 6 + i * 16;
        const uint32_t size = le32(e + 8), at = le32(e + 12);
        if (at > n || size > n - at) return WINCODEC_ERR_BADIMAGE;
        // Each entry is read where it lies: a directory may name one big image many times.
        FrameHeader header;
        HRESULT hr;
        if (size >= 8 && memcmp(b + at, "\x89PNG\r\n\x1a\n", 8) == 0) {
            hr = read_png(b + at, size, &header, pixels);
            if (SUCCEEDED(hr) && pixels) (*pixels)->format = Format::BGRA;
        } else {
            hr = ico_dib(b + at, size, &header, pixels);
        }
        if (FAILED(hr)) return hr;
        header.format = Format::BGRA;
        if (!pixels) out->frames.push_back(header);
    }
    return S_OK;
}

}  // namespace

HRESULT sniff(const std::string &bytes, GUID *container) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n", 8)) *container = GUID_ContainerFormatPng;
    else if (starts_with(bytes, "\xFF\xD8\xFF", 3)) *container = GUID_ContainerFormatJpeg;
    else if (starts_with(bytes, "GIF87a", 6) || starts_with(bytes, "GIF89a", 6)) *container = GUID_ContainerFormatGif;
    else if (starts_with(bytes, "BM", 2)) *container = GUID_ContainerFormatBmp;
    else if (starts_with(bytes, "\0\0\1\0", 4) && bytes.size() >= 6) *container = GUID_ContainerFormatIco;
    else return WINCODEC_ERR_COMPONENTNOTFOUND;
    return S_OK;
}

namespace {

// One reader per format. Without pixels: every frame's header into out. With pixels: frame `index` decoded.
HRESULT read(const std::string &bytes, const GUID &container, UINT index, Headers *out, std::shared_ptr<Image> *pixels) {
    try {
        if (container == GUID_ContainerFormatGif) return read_gif(bytes, index, out, pixels);
        if (container == GUID_ContainerFormatIco) return read_ico(bytes, index, out, pixels);
        if (pixels && index != 0) return WINCODEC_ERR_FRAMEMISSING;
        FrameHeader header;
        HRESULT hr = container == GUID_ContainerFormatPng    ? read_png(reinterpret_cast<const BYTE *>(bytes.data()),
                                                                        bytes.size(), &header, pixels)
                     : container == GUID_ContainerFormatJpeg ? read_jpeg(bytes, &header, pixels)
                                                             : read_bmp(bytes, &header, pixels);
        if (SUCCEEDED(hr) && !pixels) out->frames.push_back(header);
        return hr;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT read_headers(const std::string &bytes, Headers *out) {
    Headers h;
    HRESULT hr = sniff(bytes, &h.container);
    if (SUCCEEDED(hr)) hr = read(bytes, h.container, 0, &h, nullptr);
    if (SUCCEEDED(hr)) *out = std::move(h);
    return hr;
}

HRESULT decode_frame(const std::string &bytes, const GUID &container, UINT index, ImageRef *out) {
    std::shared_ptr<Image> img;
    HRESULT hr = read(bytes, container, index, nullptr, &img);
    if (SUCCEEDED(hr)) *out = img;
    return hr;
}

HRESULT read_stream(IStream *stream, std::string *out) {
    BYTE chunk[65536];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(chunk, sizeof(chunk), &got);
        if (FAILED(hr)) return WINCODEC_ERR_STREAMREAD;
        if (got > sizeof(chunk)) return WINCODEC_ERR_STREAMREAD;
        if (out->size() + got > kMaxEncoded) return E_OUTOFMEMORY;
        out->append(reinterpret_cast<const char *>(chunk), got);
        if (got == 0 || hr == S_FALSE) return S_OK;
    }
}

}  // namespace pal::imaging
