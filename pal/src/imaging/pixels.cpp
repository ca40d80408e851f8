// Pixel formats, the CopyPixels protocol, reading any bitmap source, and scaling.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "image.h"
#include "internal/com_object.h"

namespace pal::imaging {

namespace {

// One row of the format table: the pal format, its WIC pixel-format GUID, how many bytes each
// pixel takes in a caller's buffer, and whether that layout carries an alpha channel.
struct FormatInfo {
    Format format;
    const GUID *guid;
    UINT bpp;  // bytes per pixel
    bool alpha;
};

// info() indexes this array by the enum's integer value, so the rows must stay in the same order
// as the Format values, and a new format needs a row at its matching position.
const FormatInfo kFormats[] = {
    {Format::BGRA, &GUID_WICPixelFormat32bppBGRA, 4, true},
    {Format::PBGRA, &GUID_WICPixelFormat32bppPBGRA, 4, true},
    {Format::BGR32, &GUID_WICPixelFormat32bppBGR, 4, false},
    {Format::RGBA, &GUID_WICPixelFormat32bppRGBA, 4, true},
    {Format::BGR24, &GUID_WICPixelFormat24bppBGR, 3, false},
    {Format::RGB24, &GUID_WICPixelFormat24bppRGB, 3, false},
    {Format::Gray8, &GUID_WICPixelFormat8bppGray, 1, false},
};

const FormatInfo &info(Format f) { return kFormats[static_cast<int>(f)]; }

// Integer luma from a BGRA pixel: the weights 29, 150 and 77 add up to 256, so the shift by 8
// divides by 256, and the added 128 rounds to nearest. For example, pure red gives (255*77+128)>>8
// = 77, and white gives 255.
BYTE luminance(const BYTE *bgra) { return BYTE((bgra[0] * 29u + bgra[1] * 150u + bgra[2] * 77u + 128u) >> 8); }

// Process-wide count of decodes, bumped by count_decode and read by PalImagingDecodeCount; relaxed
// ordering suffices because only the total is ever read.
std::atomic<DWORD> g_decodes{0};

}  // namespace

// Linear search for the first row with this GUID. When no row matches, *out is left unchanged and
// the caller gets false.
bool format_of(const GUID &guid, Format *out) {
    for (const FormatInfo &f : kFormats) {
        if (*f.guid == guid) {
            *out = f.format;
            return true;
        }
    }
    return false;
}

const GUID &guid_of(Format f) { return *info(f).guid; }
UINT bytes_per_pixel(Format f) { return info(f).bpp; }
bool has_alpha(Format f) { return info(f).alpha; }

// The product is taken in 64 bits, so two 32-bit sides cannot overflow before being compared with
// kMaxPixels; a zero side is rejected as well.
HRESULT check_size(uint64_t width, uint64_t height) {
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
        return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    return S_OK;
}

void count_decode() { g_decodes.fetch_add(1, std::memory_order_relaxed); }

// Pixels stay as 4-byte BGRA whatever the tag; only the format field changes. The data is
// rewritten only when the target is Gray8 and the source is not, or when the target drops an alpha
// channel the source has.
ImageRef as_format(const ImageRef &src, Format f) {
    bool gray = f == Format::Gray8 && src->format != Format::Gray8;
    bool opaque = !has_alpha(f) && has_alpha(src->format);
    // When no pixel has to change, the same image is shared if the format already matches;
    // otherwise only a retagged copy is made.
    if (!gray && !opaque) {
        if (src->format == f) return src;
        auto same = std::make_shared<Image>(*src);
        same->format = f;
        return same;
    }
    auto out = std::make_shared<Image>(*src);
    out->format = f;
    BYTE *p = out->bgra.data();
    // Every pixel gets alpha 255, even on a gray-only conversion, because Gray8 itself has no
    // alpha.
    for (size_t i = 0, n = size_t(out->width) * out->height; i < n; ++i, p += 4) {
        if (gray) p[0] = p[1] = p[2] = luminance(p);
        p[3] = 255;
    }
    return out;
}

// Converts the BGRA store on the fly into format f for the rectangle prc, or the whole image when
// prc is null, writing rows stride bytes apart.
HRESULT copy_pixels(const Image &img, Format f, const WICRect *prc, UINT stride, UINT size, BYTE *buffer) {
    WICRect r = {0, 0, INT(img.width), INT(img.height)};
    if (prc) {
        r = *prc;
        if (r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 || uint64_t(r.X) + uint64_t(r.Width) > img.width ||
            uint64_t(r.Y) + uint64_t(r.Height) > img.height)
            return E_INVALIDARG;
    }
    if (!buffer) return E_INVALIDARG;
    const uint64_t row = uint64_t(r.Width) * bytes_per_pixel(f);
    if (stride < row) return E_INVALIDARG;
    // The last row needs no padding, so the minimum size is stride*(height-1)+row. For example, 3
    // rows of 10 Gray8 pixels at stride 12 need 34 bytes.
    if (uint64_t(size) < uint64_t(stride) * uint64_t(r.Height - 1) + row) return WINCODEC_ERR_INSUFFICIENTBUFFER;
    for (INT y = 0; y < r.Height; ++y) {
        const BYTE *in = &img.bgra[(size_t(r.Y + y) * img.width + size_t(r.X)) * 4];
        BYTE *out = buffer + size_t(stride) * size_t(y);
        for (INT x = 0; x < r.Width; ++x, in += 4) {
            switch (f) {
            case Format::BGRA: memcpy(out, in, 4); out += 4; break;
            case Format::PBGRA:
                // Premultiplies each colour by alpha/255 with rounding; B=200 at A=128 gives
                // (25600+127)/255 = 100.
                for (int c = 0; c < 3; ++c) *out++ = BYTE((in[c] * in[3] + 127) / 255);
                *out++ = in[3];
                break;
            case Format::BGR32: *out++ = in[0]; *out++ = in[1]; *out++ = in[2]; *out++ = 255; break;
            case Format::RGBA: *out++ = in[2]; *out++ = in[1]; *out++ = in[0]; *out++ = in[3]; break;
            case Format::BGR24: *out++ = in[0]; *out++ = in[1]; *out++ = in[2]; break;
            case Format::RGB24: *out++ = in[2]; *out++ = in[1]; *out++ = in[0]; break;
            case Format::Gray8: *out++ = luminance(in); break;
            }
        }
    }
    return S_OK;
}

// Appends to out rather than replacing it (the reserve allows for bytes already there), reading
// rows stride bytes apart in format f and widening each pixel to BGRA.
void rows_to_bgra(const BYTE *rows, UINT stride, UINT width, UINT height, Format f, std::vector<BYTE> &out) {
    out.reserve(out.size() + size_t(width) * height * 4);
    for (UINT y = 0; y < height; ++y) {
        const BYTE *in = rows + size_t(stride) * y;
        for (UINT x = 0; x < width; ++x) {
            BYTE b, g, r, a = 255;
            switch (f) {
            case Format::BGRA: b = in[0]; g = in[1]; r = in[2]; a = in[3]; in += 4; break;
            case Format::PBGRA: {
                a = in[3];
                // Undoes premultiplication with rounding and clamps the result at 255; a fully
                // transparent pixel becomes black. For example, v=100 at a=128 gives
                // (25500+64)/128 = 199.
                auto un = [a](BYTE v) { return a ? BYTE(std::min(255u, (v * 255u + a / 2u) / a)) : BYTE(0); };
                b = un(in[0]); g = un(in[1]); r = un(in[2]);
                in += 4;
                break;
            }
            case Format::BGR32: b = in[0]; g = in[1]; r = in[2]; in += 4; break;
            case Format::RGBA: r = in[0]; g = in[1]; b = in[2]; a = in[3]; in += 4; break;
            case Format::BGR24: b = in[0]; g = in[1]; r = in[2]; in += 3; break;
            case Format::RGB24: r = in[0]; g = in[1]; b = in[2]; in += 3; break;
            // Only Gray8 reaches this branch, and its one byte is copied into all three colour
            // channels.
            default: b = g = r = in[0]; in += 1; break;
            }
            out.push_back(b);
            out.push_back(g);
            out.push_back(r);
            out.push_back(a);
        }
    }
}

HRESULT source_image(IWICBitmapSource *source, ImageRef *out) {
    out->reset();
    if (!source) return E_INVALIDARG;
    // When the source is one of pal's own image providers, its image is taken directly, with no
    // copy through CopyPixels.
    if (ImageProvider *provider = com::impl_of<ImageProvider>(source)) {
        HRESULT hr = provider->provide(out);
        source->Release();  // the reference impl_of added
        return hr;
    }
    UINT w = 0, h = 0;
    GUID guid = GUID_NULL;
    HRESULT hr = source->GetSize(&w, &h);
    if (SUCCEEDED(hr)) hr = source->GetPixelFormat(&guid);
    if (FAILED(hr)) return hr;
    Format f;
    if (!format_of(guid, &f)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    hr = check_size(w, h);
    if (FAILED(hr)) return hr;
    try {
        // Rows are requested tightly packed, and the size has already passed check_size.
        const UINT stride = w * bytes_per_pixel(f);
        std::vector<BYTE> rows(size_t(stride) * h);
        hr = source->CopyPixels(nullptr, stride, UINT(rows.size()), rows.data());
        if (FAILED(hr)) return hr;
        auto img = std::make_shared<Image>();
        img->width = w;
        img->height = h;
        img->format = f;
        rows_to_bgra(rows.data(), stride, w, h, f, img->bgra);
        *out = as_format(img, f);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

namespace {

// One output sample of an axis: the input samples from `first` on, with their weights (summing to 1).
struct Taps {
    UINT first = 0;
    std::vector<float> weights;
};

// For each output sample, lists which input samples feed it and with what weight.
// Nearest-neighbour mode takes one sample; any other mode area-averages when shrinking and
// interpolates linearly otherwise.
std::vector<Taps> axis_taps(UINT in, UINT out, WICBitmapInterpolationMode mode) {
    std::vector<Taps> taps(out);
    const double ratio = double(in) / double(out);
    for (UINT i = 0; i < out; ++i) {
        Taps &t = taps[i];
        if (mode == WICBitmapInterpolationModeNearestNeighbor) {
            // Samples at the output pixel's centre. For example, going from 4 inputs to 2 outputs
            // (ratio 2) picks inputs 1 and 3.
            t.first = std::min(in - 1, UINT((i + 0.5) * ratio));
            t.weights = {1.0f};
        } else if (out < in) {
            // Area averaging: each input sample counts by how much of it the output sample covers.
            const double lo = i * ratio, hi = (i + 1) * ratio;
            t.first = UINT(lo);
            // Covers the span [lo, hi). For 3 inputs to 2 outputs (ratio 1.5), output 0 takes
            // inputs 0 and 1 with weights 0.667 and 0.333, and output 1 takes inputs 1 and 2 with
            // weights 0.333 and 0.667.
            const UINT last = std::min(in - 1, UINT(std::ceil(hi)) - 1);
            for (UINT k = t.first; k <= last; ++k)
                t.weights.push_back(float((std::min(hi, double(k + 1)) - std::max(lo, double(k))) / ratio));
        } else {
            // Maps centres to centres and clamps at the edges. For 2 inputs to 4 outputs, output 1
            // lands at 0.25 and gets weights 0.75 and 0.25, while outputs 0 and 3 clamp to a
            // single input. Equal sizes give the identity.
            const double c = std::clamp((i + 0.5) * ratio - 0.5, 0.0, double(in - 1));
            t.first = UINT(c);
            const double frac = c - t.first;
            if (t.first + 1 < in && frac > 0) t.weights = {float(1 - frac), float(frac)};
            else t.weights = {1.0f};
        }
    }
    return taps;
}

}  // namespace

// Scales in two separable passes. The target size is checked, but src is used as it is.
HRESULT scale(const Image &src, UINT width, UINT height, WICBitmapInterpolationMode mode, Image *out) {
    HRESULT hr = check_size(width, height);
    if (FAILED(hr)) return hr;
    try {
        const std::vector<Taps> tx = axis_taps(src.width, width, mode), ty = axis_taps(src.height, height, mode);
        // Horizontal pass into premultiplied floats (width x source height), then the vertical one.
        std::vector<float> mid(size_t(width) * src.height * 4);
        // The mid vector starts zeroed, which these += accumulations depend on.
        for (UINT y = 0; y < src.height; ++y) {
            const BYTE *row = &src.bgra[size_t(y) * src.width * 4];
            float *o = &mid[size_t(y) * width * 4];
            for (UINT x = 0; x < width; ++x, o += 4) {
                const Taps &t = tx[x];
                for (size_t k = 0; k < t.weights.size(); ++k) {
                    const BYTE *p = row + size_t(t.first + k) * 4;
                    // Colour is weighted by alpha, so transparent pixels add no colour to their
                    // neighbours.
                    const float w = t.weights[k], a = p[3] / 255.0f;
                    o[0] += w * p[0] * a;
                    o[1] += w * p[1] * a;
                    o[2] += w * p[2] * a;
                    o[3] += w * p[3];
                }
            }
        }
        out->width = width;
        out->height = height;
        out->format = src.format;
        // The output takes the source's format tag unchanged.
        out->bgra.assign(size_t(width) * height * 4, 0);
        for (UINT y = 0; y < height; ++y) {
            const Taps &t = ty[y];
            BYTE *o = &out->bgra[size_t(y) * width * 4];
            for (UINT x = 0; x < width; ++x, o += 4) {
                float acc[4] = {0, 0, 0, 0};
                for (size_t k = 0; k < t.weights.size(); ++k) {
                    const float *p = &mid[(size_t(t.first + k) * width + x) * 4];
                    for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
                }
                const float a = std::clamp(acc[3], 0.0f, 255.0f);
                o[3] = BYTE(std::lround(a));
                // Divides the premultiplied colour back by alpha. Averaging opaque red with a
                // transparent pixel at 0.5 each gives alpha 127.5, which rounds to 128, and red
                // 127.5*255/127.5 = 255, so the colour is not darkened.
                for (int c = 0; c < 3; ++c)
                    o[c] = a > 0 ? BYTE(std::lround(std::clamp(acc[c] * 255.0f / a, 0.0f, 255.0f))) : 0;
            }
        }
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace pal::imaging

// Exported C entry point that reads the decode counter.
PALAPI DWORD PalImagingDecodeCount(void) { return pal::imaging::g_decodes.load(std::memory_order_relaxed); }
