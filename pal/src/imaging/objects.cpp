// The component's objects: decoder and frames, format converter, scaler and IWICStream.
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "image.h"
#include "internal/com_object.h"

namespace pal::imaging {

namespace {

// A bitmap source whose pixels come from provide(); Itf is the source interface it presents (besides
// IWICBitmapSource). source_image finds its ImageProvider through com::impl_of.
template <class Itf> class Source : public com::Object<Itf, IWICBitmapSource>, public ImageProvider {
public:
    // Needs the pixels, so for a converted or scaled source this computes the whole image; Frame,
    // Converter and Scaler override it to answer without doing so.
    HRESULT STDMETHODCALLTYPE GetSize(UINT *w, UINT *h) override {
        if (!w || !h) return E_INVALIDARG;
        ImageRef img;
        HRESULT hr = provide_checked(&img);
        if (FAILED(hr)) return hr;
        *w = img->width;
        *h = img->height;
        return S_OK;
    }
    // Goes through presented_format, which subclasses override so the answer needs no decoding or
    // conversion.
    HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID *pf) override {
        if (!pf) return E_INVALIDARG;
        Format f;
        HRESULT hr = presented_format(&f);
        if (FAILED(hr)) return hr;
        *pf = guid_of(f);
        return S_OK;
    }
    // A fixed 96 dpi whatever the data records.
    HRESULT STDMETHODCALLTYPE GetResolution(double *x, double *y) override {
        if (!x || !y) return E_INVALIDARG;
        *x = *y = 96.0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette *) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect *prc, UINT stride, UINT size, BYTE *buffer) override {
        ImageRef img;
        HRESULT hr = provide_checked(&img);
        if (FAILED(hr)) return hr;
        // Copies in the image's own format; copy_pixels checks the rectangle, stride and buffer
        // size.
        return copy_pixels(*img, img->format, prc, stride, size, buffer);
    }

protected:
    // The format without computing pixels where that is possible.
    virtual HRESULT presented_format(Format *f) {
        ImageRef img;
        HRESULT hr = provide_checked(&img);
        if (SUCCEEDED(hr)) *f = img->format;
        return hr;
    }

private:
    HRESULT provide_checked(ImageRef *img) {
        HRESULT hr = provide(img);
        // A provider that succeeds without an image counts as uninitialised, so every caller may
        // dereference img after SUCCEEDED.
        if (SUCCEEDED(hr) && !*img) hr = WINCODEC_ERR_NOTINITIALIZED;
        return hr;
    }
};

// ---- decoder and frames ----

// What the decoder and its frames answer alike: no metadata, no color contexts, no thumbnail.
template <class Base> class WithoutExtras : public Base {
public:
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader **pp) override {
        if (pp) *pp = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    // Reports zero contexts whatever count and array are passed; the array is left untouched.
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext **, UINT *actual) override {
        if (!actual) return E_INVALIDARG;
        *actual = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource **pp) override {
        if (pp) *pp = nullptr;
        return WINCODEC_ERR_CODECNOTHUMBNAIL;
    }
};

// One frame of a decoder's data: its size and format come from the headers; its pixels are decoded the first time
// anything asks for them and kept (a failure too), for every frame object GetFrame hands out for it.
class LazyFrame {
public:
    // Shares the encoded bytes with the decoder, so a frame can still decode after the decoder
    // itself is released.
    LazyFrame(std::shared_ptr<const std::string> bytes, const GUID &container, UINT index, const FrameHeader &header)
        : bytes_(std::move(bytes)), container_(container), index_(index), header_(header) {}
    const FrameHeader &header() const { return header_; }
    HRESULT pixels(ImageRef *out) {
        // Held through decode_frame, so two threads asking at once decode the frame once and both
        // get the same image.
        std::lock_guard<std::mutex> g(m_);
        // A failure is kept in failure_ and returned from then on without decoding again;
        // count_decode runs once for each LazyFrame whose decode succeeds.
        if (!img_ && SUCCEEDED(failure_)) {
            HRESULT hr = decode_frame(*bytes_, container_, index_, &img_);
            if (FAILED(hr)) failure_ = hr;
            else count_decode();
        }
        if (FAILED(failure_)) return failure_;
        *out = img_;
        return S_OK;
    }

private:
    std::mutex m_;
    const std::shared_ptr<const std::string> bytes_;
    const GUID container_;
    const UINT index_;
    const FrameHeader header_;
    ImageRef img_;
    HRESULT failure_ = S_OK;
};

class Frame final : public WithoutExtras<Source<IWICBitmapFrameDecode>> {
public:
    explicit Frame(std::shared_ptr<LazyFrame> frame) : frame_(std::move(frame)) {}
    // Answers from the header, so asking a frame's size never decodes its pixels.
    HRESULT STDMETHODCALLTYPE GetSize(UINT *w, UINT *h) override {
        if (!w || !h) return E_INVALIDARG;
        *w = frame_->header().width;
        *h = frame_->header().height;
        return S_OK;
    }
    HRESULT provide(ImageRef *out) override { return frame_->pixels(out); }

protected:
    // The header's format, known before decoding.
    HRESULT presented_format(Format *f) override {
        *f = frame_->header().format;
        return S_OK;
    }

private:
    std::shared_ptr<LazyFrame> frame_;
};

class Decoder final : public WithoutExtras<com::Object<IWICBitmapDecoder>> {
public:
    // A null container leaves container_ at GUID_NULL, so the decoder accepts any format the data
    // sniffs as.
    explicit Decoder(const GUID *container) {
        if (container) container_ = *container;
    }

    // Reads the rest of the stream into memory just to sniff it; data of an unknown or other
    // format gives S_OK with *caps 0, and CanDecodeAllImages is the only capability ever granted.
    HRESULT STDMETHODCALLTYPE QueryCapability(IStream *stream, DWORD *caps) override {
        if (!stream || !caps) return E_INVALIDARG;
        *caps = 0;
        std::string bytes;
        HRESULT hr = read_stream(stream, &bytes);
        if (FAILED(hr)) return hr;
        GUID found;
        if (SUCCEEDED(sniff(bytes, &found)) && (container_ == GUID_NULL || found == container_))
            *caps = WICBitmapDecoderCapabilityCanDecodeAllImages;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialize(IStream *stream, WICDecodeOptions) override {
        if (!stream) return E_INVALIDARG;
        // The lock stays held through the whole read, so of two concurrent Initialize calls at
        // most one can succeed; a call after a success gets WINCODEC_ERR_WRONGSTATE.
        std::lock_guard<std::mutex> g(m_);
        if (initialized_) return WINCODEC_ERR_WRONGSTATE;
        std::string bytes;
        HRESULT hr = read_stream(stream, &bytes);
        // Every failure returns before initialized_ is set, leaving the decoder free for another
        // Initialize.
        if (FAILED(hr)) return hr;
        GUID found;
        hr = sniff(bytes, &found);
        // Unknown data keeps sniff's own error only for a decoder with no container; a pinned
        // decoder reports WINCODEC_ERR_BADHEADER for it, as for a mismatch.
        if (FAILED(hr)) return container_ == GUID_NULL ? hr : WINCODEC_ERR_BADHEADER;
        if (container_ != GUID_NULL && found != container_) return WINCODEC_ERR_BADHEADER;
        Headers headers;
        hr = read_headers(bytes, &headers);
        if (FAILED(hr)) return hr;
        // The bytes move into a shared string that every LazyFrame points at, so frames read them
        // without a copy.
        bytes_ = std::make_shared<const std::string>(std::move(bytes));
        headers_ = std::move(headers.frames);
        found_ = headers.container;
        initialized_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID *out) override {
        if (!out) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(m_);
        // A pinned decoder knows its format before Initialize; afterwards the answer is the
        // container the headers found.
        if (container_ == GUID_NULL && !initialized_) return WINCODEC_ERR_NOTINITIALIZED;
        *out = initialized_ ? found_ : container_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo **pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette *) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
    HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource **pp) override {
        if (pp) *pp = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetFrameCount(UINT *count) override {
        if (!count) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(m_);
        if (!initialized_) return WINCODEC_ERR_NOTINITIALIZED;
        *count = UINT(headers_.size());
        return S_OK;
    }
    // Each call makes a new Frame object, but all Frames of one index share one LazyFrame, so a
    // frame's pixels are decoded at most once.
    HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode **pp) override {
        if (!pp) return E_INVALIDARG;
        *pp = nullptr;
        std::lock_guard<std::mutex> g(m_);
        if (!initialized_) return WINCODEC_ERR_NOTINITIALIZED;
        // Indices run from 0 to the frame count minus one; a map entry is created only after this
        // check.
        if (index >= headers_.size()) return WINCODEC_ERR_FRAMEMISSING;
        // Map insertion, make_shared and new Frame can throw std::bad_alloc, which must not cross
        // the COM boundary.
        try {
            std::shared_ptr<LazyFrame> &frame = frames_[index];
            if (!frame) frame = std::make_shared<LazyFrame>(bytes_, found_, index, headers_[index]);
            *pp = new Frame(frame);
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    std::mutex m_;
    GUID container_ = GUID_NULL;  // asked for by CreateDecoder; GUID_NULL: whatever the data is
    bool initialized_ = false;
    GUID found_ = GUID_NULL;  // what the data is
    std::shared_ptr<const std::string> bytes_;
    std::vector<FrameHeader> headers_;
    // A frame of many (a GIF may hold a million) is made when it is first asked for, and shared from then on.
    std::map<UINT, std::shared_ptr<LazyFrame>> frames_;
};

// ---- converter and scaler: computed once, on first use ----

// A source whose image is derived from another source's the first time it is asked for.
template <class Itf> class Derived : public Source<Itf> {
public:
    // Computes result_ once under m_, so concurrent callers wait for the same derivation; a
    // failure is not kept, and the next call tries again.
    HRESULT provide(ImageRef *out) override {
        std::lock_guard<std::mutex> g(m_);
        if (!source_) return WINCODEC_ERR_NOTINITIALIZED;
        if (!result_) {
            ImageRef src;
            HRESULT hr = source_image(source_.get(), &src);
            if (FAILED(hr)) return hr;
            // derive leaves result_ null on failure, which is what makes the retry happen.
            hr = derive(src, &result_);
            if (FAILED(hr)) return hr;
        }
        *out = result_;
        return S_OK;
    }

protected:
    // Makes the image from the source's (m_ held); *out is left alone on failure.
    virtual HRESULT derive(const ImageRef &src, ImageRef *out) = 0;

    std::mutex m_;
    ComPtr<IWICBitmapSource> source_;  // set once by Initialize

private:
    ImageRef result_;
};

class Converter final : public Derived<IWICFormatConverter> {
public:
    // Both formats are checked before the lock is taken; dither type, palette and palette type are
    // ignored and alpha_threshold is only range-checked. The source's format must be one of
    // Format, as source_image reads no other.
    HRESULT STDMETHODCALLTYPE Initialize(IWICBitmapSource *source, REFWICPixelFormatGUID dst, WICBitmapDitherType,
                                         IWICPalette *, double alpha_threshold, WICBitmapPaletteType) override {
        if (!source || alpha_threshold < 0 || alpha_threshold > 100) return E_INVALIDARG;
        Format f;
        if (!format_of(dst, &f)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        GUID src_guid;
        HRESULT hr = source->GetPixelFormat(&src_guid);
        if (FAILED(hr)) return hr;
        Format sf;
        if (!format_of(src_guid, &sf)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        std::lock_guard<std::mutex> g(m_);
        // A converter is initialised once; a second call gets WINCODEC_ERR_WRONGSTATE and keeps
        // the first source.
        if (source_) return WINCODEC_ERR_WRONGSTATE;
        // Adds a reference, released when the converter is destroyed.
        source_ = ComPtr<IWICBitmapSource>::share(source);
        format_ = f;
        return S_OK;
    }
    // The source's size, without computing pixels.
    HRESULT STDMETHODCALLTYPE GetSize(UINT *w, UINT *h) override {
        if (!w || !h) return E_INVALIDARG;
        // Copies the reference under the lock and calls the source outside it, so the source never
        // runs with m_ held.
        ComPtr<IWICBitmapSource> src;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!source_) return WINCODEC_ERR_NOTINITIALIZED;
            src = source_;
        }
        return src->GetSize(w, h);
    }
    // Straight from the source's pixels, converted as they are copied: the same bytes as from a converted copy
    // (copy_pixels drops alpha and makes grey for such formats itself), without making one of a whole picture.
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect *prc, UINT stride, UINT size, BYTE *buffer) override {
        ComPtr<IWICBitmapSource> src;
        Format f;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!source_) return WINCODEC_ERR_NOTINITIALIZED;
            src = source_;
            f = format_;
        }
        // Each call fetches the source's image afresh instead of using result_; for a source that
        // is not pal's own that means reading all its pixels again.
        ImageRef img;
        HRESULT hr = source_image(src.get(), &img);
        if (FAILED(hr)) return hr;
        return copy_pixels(*img, f, prc, stride, size, buffer);
    }
    // True whenever both GUIDs are among Format, whatever the pair: BGR24 to Gray8 and Gray8 to
    // BGRA are both accepted.
    HRESULT STDMETHODCALLTYPE CanConvert(REFWICPixelFormatGUID src, REFWICPixelFormatGUID dst, BOOL *can) override {
        if (!can) return E_INVALIDARG;
        Format a, b;
        *can = format_of(src, &a) && format_of(dst, &b);
        return S_OK;
    }

protected:
    // as_format may return src itself when nothing changes, so result_ can share the source's
    // image; std::bad_alloc becomes E_OUTOFMEMORY and leaves *out alone.
    HRESULT derive(const ImageRef &src, ImageRef *out) override {
        try {
            *out = as_format(src, format_);
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    // The target format, known without converting any pixel.
    HRESULT presented_format(Format *f) override {
        std::lock_guard<std::mutex> g(m_);
        if (!source_) return WINCODEC_ERR_NOTINITIALIZED;
        *f = format_;
        return S_OK;
    }

private:
    Format format_ = Format::BGRA;
};

class Scaler final : public Derived<IWICBitmapScaler> {
public:
    HRESULT STDMETHODCALLTYPE Initialize(IWICBitmapSource *source, UINT w, UINT h,
                                         WICBitmapInterpolationMode mode) override {
        // The mode must lie in the enumeration's range from nearest-neighbour to high-quality
        // cubic; a zero side is refused here and an oversized target by check_size, before any
        // pixels exist.
        if (!source || w == 0 || h == 0 || mode < WICBitmapInterpolationModeNearestNeighbor ||
            mode > WICBitmapInterpolationModeHighQualityCubic)
            return E_INVALIDARG;
        HRESULT hr = check_size(w, h);
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> g(m_);
        if (source_) return WINCODEC_ERR_WRONGSTATE;
        source_ = ComPtr<IWICBitmapSource>::share(source);
        width_ = w;
        height_ = h;
        mode_ = mode;
        return S_OK;
    }
    // The target size, answered without scaling.
    HRESULT STDMETHODCALLTYPE GetSize(UINT *w, UINT *h) override {
        if (!w || !h) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(m_);
        if (!source_) return WINCODEC_ERR_NOTINITIALIZED;
        *w = width_;
        *h = height_;
        return S_OK;
    }

protected:
    // The scaled image is built in a fresh Image and published only on success, keeping derive's
    // rule that *out is untouched on failure.
    HRESULT derive(const ImageRef &src, ImageRef *out) override {
        auto img = std::make_shared<Image>();
        HRESULT hr = scale(*src, width_, height_, mode_, img.get());
        if (FAILED(hr)) return hr;
        *out = img;
        return S_OK;
    }
    // Scaling keeps the source's format, asked of the source each time outside the lock; a format
    // outside Format is refused here.
    HRESULT presented_format(Format *f) override {
        ComPtr<IWICBitmapSource> src;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!source_) return WINCODEC_ERR_NOTINITIALIZED;
            src = source_;
        }
        GUID guid;
        HRESULT hr = src->GetPixelFormat(&guid);
        if (FAILED(hr)) return hr;
        return format_of(guid, f) ? S_OK : WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    }

private:
    UINT width_ = 0, height_ = 0;
    WICBitmapInterpolationMode mode_ = WICBitmapInterpolationModeFant;
};

// ---- IWICStream ----

class Stream final : public com::Object<IWICStream, IStream, ISequentialStream> {
public:
    // A stream is backed once, by another stream or by memory; a second initialisation of either
    // kind gets WINCODEC_ERR_WRONGSTATE.
    HRESULT STDMETHODCALLTYPE InitializeFromIStream(IStream *inner) override {
        if (!inner) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(m_);
        if (inner_ || memory_) return WINCODEC_ERR_WRONGSTATE;
        inner_ = ComPtr<IStream>::share(inner);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InitializeFromFilename(LPCWSTR, DWORD) override { return E_NOTIMPL; }
    // The caller's buffer is used in place, not copied, and Read and Write go straight to it; size
    // may be zero.
    HRESULT STDMETHODCALLTYPE InitializeFromMemory(WICInProcPointer buffer, DWORD size) override {
        if (!buffer) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(m_);
        if (inner_ || memory_) return WINCODEC_ERR_WRONGSTATE;
        memory_ = buffer;
        size_ = size;
        pos_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InitializeFromIStreamRegion(IStream *, ULARGE_INTEGER, ULARGE_INTEGER) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE Read(void *pv, ULONG cb, ULONG *read) override {
        // A wrapped stream takes every call unchanged; inner() releases the lock before returning,
        // so the wrapped stream is never called with m_ held.
        if (IStream *s = inner()) return s->Read(pv, cb, read);
        std::lock_guard<std::mutex> g(m_);
        if (!memory_) return WINCODEC_ERR_NOTINITIALIZED;
        if (!pv) return STG_E_INVALIDPOINTER;
        // Reads are clamped to what remains: with size_ 10 and pos_ 8, a Read of 5 copies 2 bytes
        // and leaves pos_ at 10; the next Read gives 0 bytes and S_OK.
        ULONG n = pos_ >= size_ ? 0 : ULONG(std::min<uint64_t>(cb, size_ - pos_));
        memcpy(pv, memory_ + pos_, n);
        pos_ += n;
        if (read) *read = n;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void *pv, ULONG cb, ULONG *written) override {
        if (IStream *s = inner()) return s->Write(pv, cb, written);
        std::lock_guard<std::mutex> g(m_);
        // *written is zeroed first so every failure reports nothing written.
        if (written) *written = 0;
        if (!memory_) return WINCODEC_ERR_NOTINITIALIZED;
        if (!pv) return STG_E_INVALIDPOINTER;
        // All or nothing: with size_ 10 and pos_ 8, a Write of 3 bytes is refused whole and
        // nothing is copied.
        if (pos_ > size_ || cb > size_ - pos_) return STG_E_MEDIUMFULL;  // the caller's buffer never grows
        memcpy(memory_ + pos_, pv, cb);
        pos_ += cb;
        if (written) *written = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *newpos) override {
        if (IStream *s = inner()) return s->Seek(move, origin, newpos);
        std::lock_guard<std::mutex> g(m_);
        if (!memory_) return WINCODEC_ERR_NOTINITIALIZED;
        int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? int64_t(pos_) : int64_t(size_);
        // Origins past STREAM_SEEK_END are refused.
        if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        int64_t to = base + move.QuadPart;
        // The target must lie within 0 to size_, so seeking past the end is refused: with size_ 10
        // and pos_ 4, a move of -5 from STREAM_SEEK_CUR gives -1 and E_INVALIDARG.
        if (to < 0 || uint64_t(to) > size_) return E_INVALIDARG;
        pos_ = uint64_t(to);
        if (newpos) newpos->QuadPart = pos_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER n) override {
        if (IStream *s = inner()) return s->SetSize(n);
        // A memory stream cannot resize the caller's buffer.
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *to, ULARGE_INTEGER cb, ULARGE_INTEGER *read,
                                     ULARGE_INTEGER *written) override {
        if (IStream *s = inner()) return s->CopyTo(to, cb, read, written);
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override {
        if (IStream *s = inner()) return s->Commit(flags);
        // Writes reach the caller's buffer directly, so a memory stream has nothing to commit.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Revert() override {
        if (IStream *s = inner()) return s->Revert();
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *st, DWORD flags) override {
        if (IStream *s = inner()) return s->Stat(st, flags);
        if (!st) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(m_);
        if (!memory_) return WINCODEC_ERR_NOTINITIALIZED;
        // Only the type and size are filled; every other field, the name among them, is zero.
        memset(st, 0, sizeof(*st));
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = size_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream **pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }

private:
    // The wrapped stream; its pointer stays valid while this object lives, as it is never replaced.
    IStream *inner() {
        // Null for a memory-backed or uninitialised stream, which sends each method to its memory
        // path.
        std::lock_guard<std::mutex> g(m_);
        return inner_.get();
    }

    std::mutex m_;
    ComPtr<IStream> inner_;
    BYTE *memory_ = nullptr;
    uint64_t size_ = 0, pos_ = 0;
};

// std::nothrow turns an allocation failure into E_OUTOFMEMORY rather than an exception.
template <class T, class Itf> HRESULT make(Itf **out) {
    if (!out) return E_INVALIDARG;
    *out = new (std::nothrow) T();
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Separate from make because Decoder takes the container; a null container makes a decoder for any
// format.
HRESULT new_decoder(const GUID *container, IWICBitmapDecoder **out) {
    if (!out) return E_INVALIDARG;
    *out = new (std::nothrow) Decoder(container);
    return *out ? S_OK : E_OUTOFMEMORY;
}
HRESULT new_converter(IWICFormatConverter **out) { return make<Converter>(out); }
HRESULT new_scaler(IWICBitmapScaler **out) { return make<Scaler>(out); }
HRESULT new_stream(IWICStream **out) { return make<Stream>(out); }

}  // namespace pal::imaging
