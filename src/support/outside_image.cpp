// Pictures from outside: the size check, the layout check and the first frame read through them.
#include "outside_image.h"

#include <string.h>

#include "com_ref.h"

namespace {

// Whether the frame a decoder reads is Huffman-coded: the first frame header on its walk through the segments before
// the first scan, which passes over fill and stray bytes, stuffed zeros and parameterless codes and reads every other
// segment by its length (a decoder reads each exactly so, or fails there and decodes nothing). An arithmetic-coded
// frame, or none before a scan, counts as arithmetic, the costlier.
bool IsHuffmanCoded(const BYTE *b, size_t n) {
    size_t i = 2;  // past the start marker
    while (i < n) {
        const void *ff = memchr(b + i, 0xFF, n - i);
        if (ff == nullptr) return false;
        i = static_cast<size_t>(static_cast<const BYTE *>(ff) - b);
        while (i < n && b[i] == 0xFF) ++i;
        if (i == n) return false;
        const BYTE code = b[i++];
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // no length follows
        if (code >= 0xD8 && code <= 0xDA) return false;  // a second start, the end or a scan: no frame to decode
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xCC) return code <= 0xC2;
        if (n - i < 2) return false;
        const size_t length = (static_cast<size_t>(b[i]) << 8) | b[i + 1];
        i += length < 2 ? 2 : length;  // a length below 2 covers only itself, for a decoder too
    }
    return false;
}

// The passes a decoder can make over a JPEG's picture; counting stops once past `limit`. A decoder starts a scan on
// nothing but a 0xDA read right after a 0xFF, reads the bytes once, from the start, and takes the scan's header from
// the bytes after that code, so every 0xFF 0xDA pair counts, wherever it stands: in a segment, behind a reserved
// code a decoder passes over bare while it looks for a restart, or past the end marker. No walk of the markers can
// then be led past a scan that a decoder reads. A pair counts the components its header names (1 to 4; any other
// number, on which a decoder fails, counts as one), each once or, in an arithmetic-coded picture, as
// kOutsideImageJpegArithmeticPass.
// Coded data stuffs a data 0xFF as 0xFF 0x00: a real picture's pairs are its scans and its thumbnail's, and seldom
// one inside its metadata.
UINT CountJpegPasses(const BYTE *b, size_t n, UINT limit) {
    const UINT weight = IsHuffmanCoded(b, n) ? 1 : kOutsideImageJpegArithmeticPass;
    UINT passes = 0;
    for (size_t i = 0; i + 1 < n && passes <= limit; ++i) {
        const void *ff = memchr(b + i, 0xFF, n - 1 - i);
        if (ff == nullptr) break;
        i = static_cast<size_t>(static_cast<const BYTE *>(ff) - b);
        if (b[i + 1] != 0xDA) continue;
        const BYTE named = i + 4 < n ? b[i + 4] : 0;  // past the code and the header's length
        passes += (named >= 1 && named <= 4 ? named : 1) * weight;
    }
    return passes;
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
        const UINT passes = CountJpegPasses(b, size, kOutsideImageMaxJpegPasses);
        if (count) *count = passes;
        return passes > kOutsideImageMaxJpegPasses ? OutsideImageLayout::kTooManyScans : OutsideImageLayout::kAllowed;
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
