// Inside the imaging component: decoded images as straight BGRA rows with the pixel format they present,
// the conversions between that and the formats callers ask for, and the pieces each object file shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pal/imaging.h"

namespace pal::imaging {

// Formats pal reads and writes. An image keeps its pixels as straight BGRA whatever it presents; the alpha
// of a format without alpha is 255 and a grey image has equal colours, so pixels and format always agree.
enum class Format { BGRA, PBGRA, BGR32, RGBA, BGR24, RGB24, Gray8 };

bool format_of(const GUID &guid, Format *out);
const GUID &guid_of(Format f);
UINT bytes_per_pixel(Format f);
bool has_alpha(Format f);

const UINT kMaxSide = 16384;
const uint64_t kMaxPixels = uint64_t(64) << 20;
// Encoded images larger than this are refused before they are read whole.
const uint64_t kMaxEncoded = uint64_t(256) << 20;

struct Image {
    UINT width = 0;
    UINT height = 0;
    Format format = Format::BGRA;
    std::vector<BYTE> bgra;  // width * height * 4, top-down
};
using ImageRef = std::shared_ptr<const Image>;

// S_OK when a width x height image may be made; WINCODEC_ERR_IMAGESIZEOUTOFRANGE otherwise.
HRESULT check_size(uint64_t width, uint64_t height);

// The copy of src presented as f: alpha dropped for formats without it, colours made grey for grey.
// Returns src itself when nothing changes.
ImageRef as_format(const ImageRef &src, Format f);

// The CopyPixels protocol (pal/imaging.h): checks the arguments and writes the rectangle in format f.
HRESULT copy_pixels(const Image &img, Format f, const WICRect *prc, UINT stride, UINT size, BYTE *buffer);

// Rows of format f (stride bytes apart) to straight BGRA appended to out.
void rows_to_bgra(const BYTE *rows, UINT stride, UINT width, UINT height, Format f, std::vector<BYTE> &out);

// The pixels of any bitmap source: pal's own objects hand over their image, others are read with
// CopyPixels in their format (which must be one of Format).
HRESULT source_image(IWICBitmapSource *source, ImageRef *out);

// ---- decoding (decode.cpp) ----
// What a frame is before its pixels are read.
struct FrameHeader {
    UINT width = 0;
    UINT height = 0;
    Format format = Format::BGRA;
};
struct Headers {
    GUID container = GUID_NULL;
    std::vector<FrameHeader> frames;
};
// WINCODEC_ERR_COMPONENTNOTFOUND when no decoder knows the data.
HRESULT sniff(const std::string &bytes, GUID *container);
// The container and every frame's header, with the checks a header allows (sizes among them); no pixels are
// decoded, so a header that declares a huge image costs no more than a small one.
HRESULT read_headers(const std::string &bytes, Headers *out);
// The pixels of one frame of data whose headers were read.
HRESULT decode_frame(const std::string &bytes, const GUID &container, UINT index, ImageRef *out);
// Reads the stream from its position to its end.
HRESULT read_stream(IStream *stream, std::string *out);

// ---- scaling (transform.cpp) ----
HRESULT scale(const Image &src, UINT width, UINT height, WICBitmapInterpolationMode mode, Image *out);

// ---- encoding (encode.cpp) ----
// A PNG of rows in format f (BGRA, BGR24 or Gray8).
HRESULT encode_png(const BYTE *rows, UINT stride, UINT width, UINT height, Format f, std::string *out);

// A mixin of pal's bitmap sources: their image, without a copy. Reached through com::impl_of, which adds a
// reference to the object (released through the source).
struct ImageProvider {
    virtual HRESULT provide(ImageRef *out) = 0;

protected:
    ~ImageProvider() = default;
};

// Holds one reference; releases it at the end of its scope.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T *p) : p_(p) {}  // adopts
    ComPtr(const ComPtr &o) : p_(o.p_) { if (p_) p_->AddRef(); }
    ComPtr &operator=(ComPtr o) { std::swap(p_, o.p_); return *this; }
    ~ComPtr() { if (p_) p_->Release(); }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    T **put() { reset(); return &p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { if (p_) p_->Release(); p_ = nullptr; }
    T *detach() { T *p = p_; p_ = nullptr; return p; }
    static ComPtr share(T *p) { if (p) p->AddRef(); return ComPtr(p); }

private:
    T *p_ = nullptr;
};

// Counts a frame whose pixels were decoded (PalImagingDecodeCount).
void count_decode();

// Factories of the component's objects (objects.cpp), each with one reference for the caller.
HRESULT new_decoder(const GUID *container, IWICBitmapDecoder **out);
HRESULT new_converter(IWICFormatConverter **out);
HRESULT new_scaler(IWICBitmapScaler **out);
HRESULT new_stream(IWICStream **out);
HRESULT new_png_encoder(IWICBitmapEncoder **out);

}  // namespace pal::imaging
