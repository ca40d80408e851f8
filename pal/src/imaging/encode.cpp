// The PNG encoder: IWICBitmapEncoder, its one IWICBitmapFrameEncode and the frame's options bag. The frame
// gathers its rows in its pixel format; committing it writes the PNG (libpng's simplified interface) to the
// encoder's stream.
#include <png.h>

#include <cstring>
#include <mutex>
#include <new>

#include "image.h"
#include "internal/com_object.h"
#include "pal/text.h"
#include "wide_string.h"

namespace pal::imaging {

// Encodes in two passes: a first call with no buffer only reports how many bytes the PNG may need,
// the string is sized to that, and a second call writes into it. Any format other than BGRA or
// BGR24 is written as gray, and a positive stride means the rows run top-down.
HRESULT encode_png(const BYTE *rows, UINT stride, UINT width, UINT height, Format f, std::string *out) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = f == Format::BGRA ? PNG_FORMAT_BGRA : f == Format::BGR24 ? PNG_FORMAT_BGR : PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    // This libpng macro takes image and size by name rather than by address and fills size with
    // the bytes needed, writing nothing.
    if (!png_image_write_get_memory_size(image, size, 0, rows, png_int_32(stride), nullptr)) {
        png_image_free(&image);
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    try {
        // The reported size is an upper bound, so the second write fits in the string without
        // reallocation.
        out->assign(size, '\0');
    } catch (const std::bad_alloc &) {
        png_image_free(&image);
        return E_OUTOFMEMORY;
    }
    if (!png_image_write_to_memory(&image, out->data(), &size, 0, rows, png_int_32(stride), nullptr)) {
        png_image_free(&image);
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    // Trims the string to the bytes the second write actually produced, which may be fewer than
    // the bound.
    out->resize(size);
    png_image_free(&image);
    return S_OK;
}

namespace {

// The PNG encoder's options: "InterlaceOption" (VT_BOOL) and "FilterOption" (VT_UI1). Kept, not used.
class Options final : public com::Object<IPropertyBag2> {
public:
    // Every requested name is looked up, even after a failure. An unknown name gets E_FAIL in
    // errors[i] and in the returned result, and its value slot is left untouched.
    HRESULT STDMETHODCALLTYPE Read(ULONG count, PROPBAG2 *bag, IErrorLog *, VARIANT *values, HRESULT *errors) override {
        if (!bag || !values) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(m_);
        HRESULT result = S_OK;
        for (ULONG i = 0; i < count; ++i) {
            int k = index(bag[i].pstrName);
            HRESULT hr = k < 0 ? E_FAIL : S_OK;
            if (k >= 0) values[i] = values_[k];
            if (errors) errors[i] = hr;
            if (FAILED(hr)) result = hr;
        }
        return result;
    }
    // Stops at the first unknown name or wrongly typed value. Entries earlier in the same call
    // stay written.
    HRESULT STDMETHODCALLTYPE Write(ULONG count, PROPBAG2 *bag, VARIANT *values) override {
        if (!bag || !values) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(m_);
        for (ULONG i = 0; i < count; ++i) {
            int k = index(bag[i].pstrName);
            if (k < 0) return WINCODEC_ERR_PROPERTYNOTSUPPORTED;
            if (values[i].vt != kTypes[k]) return E_INVALIDARG;
            values_[k] = values[i];
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CountProperties(ULONG *count) override {
        if (!count) return E_INVALIDARG;
        *count = 2;
        return S_OK;
    }
    // Fills up to count entries starting at first, with *got counting them. For example, first = 1
    // and count = 5 yields only FilterOption and *got = 1. The names are duplicated with
    // SHStrDupW; if a duplicate fails, the entries already filled stay counted in *got.
    HRESULT STDMETHODCALLTYPE GetPropertyInfo(ULONG first, ULONG count, PROPBAG2 *bag, ULONG *got) override {
        if (!bag || !got) return E_INVALIDARG;
        *got = 0;
        if (first >= 2) return E_INVALIDARG;
        for (ULONG i = first; i < 2 && *got < count; ++i, ++*got) {
            PROPBAG2 &p = bag[*got];
            memset(&p, 0, sizeof(p));
            p.vt = kTypes[i];
            if (FAILED(SHStrDupW(kNames[i], &p.pstrName))) return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LoadObject(LPCOLESTR, DWORD, IUnknown *, IErrorLog *) override { return E_NOTIMPL; }

private:
    static constexpr LPCWSTR kNames[2] = {W("InterlaceOption"), W("FilterOption")};
    static constexpr VARTYPE kTypes[2] = {VT_BOOL, VT_UI1};

    // Returns the position in kNames, or -1 for a null or unmatched name. lstrcmpW compares
    // case-sensitively.
    static int index(LPCOLESTR name) {
        if (!name) return -1;
        for (int i = 0; i < 2; ++i)
            if (lstrcmpW(name, kNames[i]) == 0) return i;
        return -1;
    }

    std::mutex m_;
    // Zero-initialised, so a Read before any Write returns VT_EMPTY values.
    VARIANT values_[2] = {};
};

class Encoder;

// Goes from kNew through Initialize to kReady, and from there through Commit to kCommitted. Size
// and format must be set before rows are written, either by SetSize and SetPixelFormat or by the
// first WriteSource.
class FrameEncode final : public com::Object<IWICBitmapFrameEncode> {
public:
    explicit FrameEncode(Encoder *encoder);
    ~FrameEncode() override;

    HRESULT STDMETHODCALLTYPE Initialize(IPropertyBag2 *) override {
        std::lock_guard<std::mutex> g(m_);
        if (state_ != kNew) return WINCODEC_ERR_WRONGSTATE;
        state_ = kReady;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(UINT w, UINT h) override {
        std::lock_guard<std::mutex> g(m_);
        // Size and format are frozen once rows exist, because rows_ is packed at width_ times the
        // format's bytes per pixel.
        if (state_ != kReady || lines_ > 0) return WINCODEC_ERR_WRONGSTATE;
        if (w == 0 || h == 0) return E_INVALIDARG;
        HRESULT hr = check_size(w, h);
        if (FAILED(hr)) return hr;
        width_ = w;
        height_ = h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetResolution(double x, double y) override {
        std::lock_guard<std::mutex> g(m_);
        if (state_ != kReady) return WINCODEC_ERR_WRONGSTATE;
        return x > 0 && y > 0 ? S_OK : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE SetPixelFormat(WICPixelFormatGUID *pf) override {
        if (!pf) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(m_);
        if (state_ != kReady || lines_ > 0) return WINCODEC_ERR_WRONGSTATE;
        // Rewrites the caller's GUID to the format the PNG will really be written in.
        format_ = nearest(*pf);
        format_set_ = true;
        *pf = guid_of(format_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetColorContexts(UINT, IWICColorContext **) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    HRESULT STDMETHODCALLTYPE SetPalette(IWICPalette *) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    HRESULT STDMETHODCALLTYPE SetThumbnail(IWICBitmapSource *) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }

    // Appends count rows to rows_, copying only row bytes from each stride and dropping any
    // padding. The last row need not span a full stride. For example, width 10 in BGRA gives row =
    // 40; with stride 48 and count 3, size must be at least 48 * 2 + 40 = 136.
    HRESULT STDMETHODCALLTYPE WritePixels(UINT count, UINT stride, UINT size, BYTE *pixels) override {
        std::lock_guard<std::mutex> g(m_);
        if (state_ != kReady || !width_ || !format_set_) return WINCODEC_ERR_WRONGSTATE;
        if (!pixels || count == 0) return E_INVALIDARG;
        const uint64_t row = uint64_t(width_) * bytes_per_pixel(format_);
        if (stride < row) return E_INVALIDARG;
        if (uint64_t(size) < uint64_t(stride) * (count - 1) + row) return WINCODEC_ERR_INSUFFICIENTBUFFER;
        // Rows may arrive over several calls, but their total may never pass the height.
        if (uint64_t(lines_) + count > height_) return WINCODEC_ERR_CODECTOOMANYSCANLINES;
        try {
            for (UINT y = 0; y < count; ++y)
                rows_.insert(rows_.end(), pixels + size_t(stride) * y, pixels + size_t(stride) * y + row);
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
        lines_ += count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteSource(IWICBitmapSource *source, WICRect *prc) override {
        if (!source) return E_INVALIDARG;
        ImageRef img;
        HRESULT hr = source_image(source, &img);
        if (FAILED(hr)) return hr;
        // With no rectangle, the whole source image is written.
        WICRect r = prc ? *prc : WICRect{0, 0, INT(img->width), INT(img->height)};
        {
            std::lock_guard<std::mutex> g(m_);
            if (state_ != kReady) return WINCODEC_ERR_WRONGSTATE;
            // The first WriteSource on a frame with no size takes the rectangle's size. Later
            // calls must match its width, and their heights add to lines_.
            if (!width_) {
                if (r.Width <= 0 || r.Height <= 0) return E_INVALIDARG;
                width_ = UINT(r.Width);
                height_ = UINT(r.Height);
            }
            if (!format_set_) {
                format_ = nearest(guid_of(img->format));
                format_set_ = true;
            }
            if (r.Width != INT(width_)) return E_INVALIDARG;
        }
        // The rows in the frame's format, through the CopyPixels protocol (which checks the rectangle).
        std::vector<BYTE> rows;
        Format f;
        {
            std::lock_guard<std::mutex> g(m_);
            f = format_;
        }
        const UINT stride = UINT(r.Width) * bytes_per_pixel(f);
        try {
            // A non-positive height sizes the buffer to zero rather than wrapping.
            rows.resize(size_t(stride) * size_t(r.Height > 0 ? r.Height : 0));
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
        hr = copy_pixels(*img, f, &r, stride, UINT(rows.size()), rows.data());
        if (FAILED(hr)) return hr;
        // Called outside both lock scopes because WritePixels takes m_ itself, and locking a
        // std::mutex twice from one thread is undefined. WritePixels also rejects a zero-height
        // rectangle as E_INVALIDARG.
        return WritePixels(UINT(r.Height), stride, UINT(rows.size()), rows.data());
    }
    HRESULT STDMETHODCALLTYPE Commit() override;
    HRESULT STDMETHODCALLTYPE GetMetadataQueryWriter(IWICMetadataQueryWriter **pp) override {
        if (pp) *pp = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }

private:
    // What the PNG encoder writes in place of an asked format.
    static Format nearest(const GUID &asked) {
        // Unknown GUIDs become BGRA and Gray8 stays Gray8. Every other format becomes BGRA if it
        // has alpha, otherwise BGR24.
        Format f;
        if (!format_of(asked, &f)) return Format::BGRA;
        if (f == Format::Gray8) return Format::Gray8;
        return has_alpha(f) ? Format::BGRA : Format::BGR24;
    }

    enum { kNew, kReady, kCommitted } state_ = kNew;
    std::mutex m_;
    // Taken in the constructor and released in the destructor, so the encoder outlives every frame
    // it made.
    Encoder *encoder_;  // holds a reference
    UINT width_ = 0, height_ = 0, lines_ = 0;
    Format format_ = Format::BGRA;
    bool format_set_ = false;
    // Packed rows in the order they were written, each exactly width_ times bytes-per-pixel long.
    std::vector<BYTE> rows_;
};

// The calls must come in order: Initialize binds the stream once, CreateNewFrame makes the single
// frame, the frame's Commit writes the file through write_frame, and Commit here succeeds only
// after that.
class Encoder final : public com::Object<IWICBitmapEncoder> {
public:
    HRESULT STDMETHODCALLTYPE Initialize(IStream *stream, WICBitmapEncoderCacheOption option) override {
        // Rejects cache options outside the enumeration's range.
        if (!stream || option < WICBitmapEncoderCacheInMemory || option > WICBitmapEncoderNoCache) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(m_);
        if (stream_) return WINCODEC_ERR_WRONGSTATE;
        stream_ = ComPtr<IStream>::share(stream);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID *out) override {
        if (!out) return E_INVALIDARG;
        *out = GUID_ContainerFormatPng;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetEncoderInfo(IWICBitmapEncoderInfo **pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetColorContexts(UINT, IWICColorContext **) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    HRESULT STDMETHODCALLTYPE SetPalette(IWICPalette *) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    HRESULT STDMETHODCALLTYPE SetThumbnail(IWICBitmapSource *) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    HRESULT STDMETHODCALLTYPE SetPreview(IWICBitmapSource *) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    HRESULT STDMETHODCALLTYPE CreateNewFrame(IWICBitmapFrameEncode **frame, IPropertyBag2 **options) override {
        if (!frame) return E_INVALIDARG;
        *frame = nullptr;
        if (options) *options = nullptr;
        std::lock_guard<std::mutex> g(m_);
        if (!stream_) return WINCODEC_ERR_NOTINITIALIZED;
        if (frame_made_ || committed_) return WINCODEC_ERR_WRONGSTATE;  // PNG holds one frame
        // If the options bag cannot be allocated, the new frame is released again; its destructor
        // drops the reference it took on this encoder.
        FrameEncode *f = new (std::nothrow) FrameEncode(this);
        Options *o = options ? new (std::nothrow) Options() : nullptr;
        if (!f || (options && !o)) {
            if (f) f->Release();
            return E_OUTOFMEMORY;
        }
        frame_made_ = true;
        *frame = f;
        if (options) *options = o;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Commit() override {
        std::lock_guard<std::mutex> g(m_);
        if (!stream_) return WINCODEC_ERR_NOTINITIALIZED;
        if (committed_) return WINCODEC_ERR_WRONGSTATE;
        if (!frame_committed_) return WINCODEC_ERR_FRAMEMISSING;
        committed_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryWriter(IWICMetadataQueryWriter **pp) override {
        if (pp) *pp = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }

    // Called by the frame's Commit with the finished file.
    HRESULT write_frame(const std::string &png) {
        // Writes in pieces of at most 2^30 bytes because the stream's count is a ULONG. A call
        // that writes nothing ends the loop as a failure instead of spinning. On failure, bytes
        // already written stay in the stream.
        std::lock_guard<std::mutex> g(m_);
        if (committed_ || frame_committed_) return WINCODEC_ERR_WRONGSTATE;
        size_t done = 0;
        while (done < png.size()) {
            ULONG chunk = ULONG(std::min<size_t>(png.size() - done, 1u << 30)), written = 0;
            HRESULT hr = stream_->Write(png.data() + done, chunk, &written);
            if (FAILED(hr) || written == 0) return WINCODEC_ERR_STREAMWRITE;
            done += written;
        }
        // Set only after the whole file has gone out. A failed write leaves both flags unchanged,
        // and the frame stays kReady, so its Commit can be called again.
        frame_committed_ = true;
        return S_OK;
    }

private:
    std::mutex m_;
    ComPtr<IStream> stream_;
    bool frame_made_ = false, frame_committed_ = false, committed_ = false;
};

FrameEncode::FrameEncode(Encoder *encoder) : encoder_(encoder) {
    encoder_->AddRef();
}
FrameEncode::~FrameEncode() { encoder_->Release(); }

// Encodes while holding only the frame's lock, then writes with the encoder's lock, so the two
// locks are never held together. The frame becomes kCommitted and frees its rows only once the
// write succeeds.
HRESULT STDMETHODCALLTYPE FrameEncode::Commit() {
    std::string png;
    {
        std::lock_guard<std::mutex> g(m_);
        if (state_ != kReady) return WINCODEC_ERR_WRONGSTATE;
        // Every row of the frame must have been written. For example, a height of 100 with 99
        // lines written is refused.
        if (!width_ || !format_set_ || lines_ != height_) return WINCODEC_ERR_WRONGSTATE;
        const UINT stride = width_ * bytes_per_pixel(format_);
        HRESULT hr = encode_png(rows_.data(), stride, width_, height_, format_, &png);
        if (FAILED(hr)) return hr;
    }
    HRESULT hr = encoder_->write_frame(png);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> g(m_);
    state_ = kCommitted;
    rows_.clear();
    // clear keeps the capacity; shrink_to_fit is what returns the row memory.
    rows_.shrink_to_fit();
    return S_OK;
}

}  // namespace

HRESULT new_png_encoder(IWICBitmapEncoder **out) {
    // A null out is refused. On allocation failure, *out is left null and E_OUTOFMEMORY is
    // returned.
    if (!out) return E_INVALIDARG;
    *out = new (std::nothrow) Encoder();
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace pal::imaging
