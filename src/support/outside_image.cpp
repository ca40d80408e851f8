// Pictures from outside: the size check, the layout check and the first frame read through them.
#include "outside_image.h"

#include <string.h>

#include "com_ref.h"

namespace {

// The scans of a JPEG, counted from its markers as a decoder finds them, up to one past `limit`. In coded data and
// between segments alike a marker is 0xFF, any number of fill 0xFF, then a code: 0x00 is a stuffed data byte and
// a restart carries nothing, so the search goes on past both. A segment is skipped by its length; the walk ends at
// the end marker or the end of the bytes, whatever lies between.
UINT CountJpegScans(const BYTE *b, size_t n, UINT limit) {
    UINT scans = 0;
    size_t i = 2;  // past the start marker
    while (i < n && scans <= limit) {
        const void *ff = memchr(b + i, 0xFF, n - i);
        if (ff == nullptr) break;
        i = static_cast<size_t>(static_cast<const BYTE *>(ff) - b);
        while (i < n && b[i] == 0xFF) ++i;
        if (i == n) break;
        const BYTE code = b[i++];
        if (code == 0xD9) break;                                                   // end of image
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;  // no length follows
        if (n - i < 2) break;
        const size_t length = (static_cast<size_t>(b[i]) << 8) | b[i + 1];
        if (code == 0xDA) ++scans;
        // A length below 2 covers only itself: the decoder reads on from there, and so does the walk.
        i += length < 2 ? 2 : length;
    }
    return scans;
}

}  // namespace

bool IsOutsideImageSizeAllowed(UINT width, UINT height) {
    return width <= kOutsideImageMaxSide && height <= kOutsideImageMaxSide &&
           static_cast<ULONGLONG>(width) * height * 4 <= kOutsideImageMaxDecodedBytes;
}

OutsideImageLayout CheckOutsideImageLayout(const void *bytes, size_t size, UINT *count) {
    const BYTE *b = static_cast<const BYTE *>(bytes);
    if (count) *count = 0;
    if (b == nullptr) return OutsideImageLayout::kAllowed;
    if (size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
        const UINT scans = CountJpegScans(b, size, kOutsideImageMaxJpegScans);
        if (count) *count = scans;
        return scans > kOutsideImageMaxJpegScans ? OutsideImageLayout::kTooManyScans : OutsideImageLayout::kAllowed;
    }
    // An icon or a cursor: reserved 0, type 1 or 2, then the number of entries.
    if (size >= 6 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || b[2] == 2) && b[3] == 0) {
        const UINT entries = b[4] | (static_cast<UINT>(b[5]) << 8);
        if (count) *count = entries;
        return entries > kOutsideImageMaxIconEntries ? OutsideImageLayout::kTooManyEntries
                                                     : OutsideImageLayout::kAllowed;
    }
    return OutsideImageLayout::kAllowed;
}

HRESULT OpenOutsideImageFrame(IWICImagingFactory *factory, IStream *stream, WICDecodeOptions options,
                              IWICBitmapFrameDecode **frame, UINT *width, UINT *height) {
    *frame = nullptr;
    *width = *height = 0;
    ComRef<IWICBitmapDecoder> decoder;
    ComRef<IWICBitmapFrameDecode> first;
    UINT w = 0, h = 0;
    HRESULT hr = factory->CreateDecoderFromStream(stream, nullptr, options, decoder.put());
    if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, first.put());
    if (SUCCEEDED(hr)) hr = first->GetSize(&w, &h);
    if (FAILED(hr)) return hr;
    *width = w;
    *height = h;
    if (!IsOutsideImageSizeAllowed(w, h)) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    first->AddRef();
    *frame = first.get();
    return S_OK;
}
