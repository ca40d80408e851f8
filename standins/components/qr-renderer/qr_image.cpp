/*
 * Draws the component's pictures into 8-bit RGB buffers and encodes them as in-memory PNG with
 * libpng. QrPng encodes the text with libqrencode and paints each dark module as a scale-by-scale
 * black square inside a white quiet zone. MessagePng paints cells of an 8 by 8 grid chosen by the
 * text's FNV-1a hash. Both hand their buffer to EncodePng, and Base64 turns the resulting bytes
 * into text.
 */
#include "qr_image.h"

#include <png.h>
#include <qrencode.h>

namespace qr_renderer {

namespace {

// RGB rows, 8 bits per channel.
std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t> &rgb) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return out;
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp back to this setjmp. The partial output is then dropped and
    // an empty vector returned, which callers treat as failure.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // The write callback appends every chunk to out through the io pointer, so the whole file
    // builds up in memory and no flush function is needed.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto *v = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Paints a w by h grey rectangle at (x0,y0) in an image that is width pixels wide. Nothing is
// clipped, so the rectangle must lie inside the buffer.
void Fill(std::vector<uint8_t> &rgb, int width, int x0, int y0, int w, int h, uint8_t grey) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = p[1] = p[2] = grey;
        }
}

uint64_t Fnv1a(const std::string &text) {
    uint64_t h = 14695981039346656037ull;
    // This is 64-bit FNV-1a: each byte is xored in, then the hash is multiplied by the prime,
    // wrapping modulo 2^64.
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

std::vector<uint8_t> QrPng(const std::string &text) {
    if (text.empty()) return {};
    QRcode *qr = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()),
                                   0, QR_ECLEVEL_M);
    if (!qr) return {};
    // Example: a version 1 code is 21 modules wide, or 29 with the quiet zone on both sides; 384 /
    // 29 = 13, so the image is 377 pixels square.
    const int modules = qr->width + 2 * kQuietZone;
    // A code at least kImageSize modules wide still gets one pixel per module, so the image can
    // exceed kImageSize.
    const int scale = modules >= kImageSize ? 1 : kImageSize / modules;
    const int size = modules * scale;
    std::vector<uint8_t> rgb(static_cast<size_t>(size) * size * 3, 0xFF);
    for (int y = 0; y < qr->width; ++y)
        for (int x = 0; x < qr->width; ++x)
            if (qr->data[y * qr->width + x] & 1)
                Fill(rgb, size, (x + kQuietZone) * scale, (y + kQuietZone) * scale, scale, scale, 0x00);
    QRcode_free(qr);
    return EncodePng(size, size, rgb);
}

std::vector<uint8_t> MessagePng(const std::string &text) {
    std::vector<uint8_t> rgb(static_cast<size_t>(kImageSize) * kImageSize * 3, 0xE0);
    // An 8 x 8 grid of cells; the text's hash picks which are marked.
    const uint64_t bits = Fnv1a(text);
    // cell is 48 and inset is 8, so each marked cell is a 32-pixel square centred in its 48-pixel
    // cell.
    const int cell = kImageSize / 8, inset = cell / 6;
    // Bit i maps to column i % 8 and row i / 8, so bit 10 is column 2, row 1.
    for (int i = 0; i < 64; ++i)
        if ((bits >> i) & 1)
            Fill(rgb, kImageSize, (i % 8) * cell + inset, (i / 8) * cell + inset, cell - 2 * inset, cell - 2 * inset,
                 0xA0);
    return EncodePng(kImageSize, kImageSize, rgb);
}

std::string Base64(const std::vector<uint8_t> &bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form a 24-bit value, which is split into four 6-bit indexes, high bits
        // first.
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // One or two bytes may be left over. Two bytes give three characters and one '=', and one byte
    // gives two characters and '=='. Example: 5 bytes yield 4 + 4 = 8 characters, the last being
    // '='.
    if (size_t left = bytes.size() - i) {
        uint32_t v = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace qr_renderer
