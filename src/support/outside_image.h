// Pictures from outside (the tenant's branding image as the server hands it, the thumbnails the tiles show): the
// largest picture the system decodes at all, checked on the declared size before any pixel is decoded, and the most
// work its layout may ask of a decoder, checked on the bytes before any decoder sees them.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <wincodec.h>

#include <stddef.h>

inline constexpr UINT kOutsideImageMaxSide = 4096;
inline constexpr ULONGLONG kOutsideImageMaxDecodedBytes = 64ull << 20;  // as 32-bit pixels

// A JPEG costs a decoder a pass over the picture for every component each of its scans names (a real progressive
// one makes about 14, a CMYK one about 24; arithmetic coding costs several times Huffman's: such a pass counts as
// kOutsideImageJpegArithmeticPass), and an icon's decoder reads every entry of its directory (real ones carry a few
// sizes and depths). Past these a picture is refused.
inline constexpr UINT kOutsideImageMaxJpegPasses = 32;
inline constexpr UINT kOutsideImageJpegArithmeticPass = 5;
inline constexpr UINT kOutsideImageMaxIconEntries = 64;

// True when neither side exceeds kOutsideImageMaxSide and the picture as 32-bit pixels takes at most
// kOutsideImageMaxDecodedBytes.
bool IsOutsideImageSizeAllowed(UINT width, UINT height);

enum class OutsideImageLayout {
    kAllowed,
    kTooManyScans,    // a JPEG whose scans make more than kOutsideImageMaxJpegPasses passes
    kTooManyEntries,  // an icon (or cursor) whose directory has more than kOutsideImageMaxIconEntries entries
};

// The layout read from the bytes themselves, before any decoder is handed them: a JPEG's passes counted from its
// scan markers wherever they stand, an icon's entries from its header. Bytes of any other kind, or too short to
// tell, are kAllowed and left to the decoder. *count, when given, is the passes (counting stops once past the
// bound) or entries counted.
OutsideImageLayout CheckOutsideImageLayout(const void *bytes, size_t size, UINT *count = nullptr);

// Frame 0 of a picture through the imaging component, whose decoders read only headers until pixels are asked
// for: a new decoder on the stream, its first frame and the frame's declared size. A size that is not allowed gives
// WINCODEC_ERR_IMAGESIZEOUTOFRANGE and no frame, with *width and *height still set to the declared size; other
// failures are the component's, with no frame and a size of 0 x 0. Callers check the bytes' layout before they make
// the stream.
HRESULT OpenOutsideImageFrame(IWICImagingFactory *factory, IStream *stream, WICDecodeOptions options,
                              IWICBitmapFrameDecode **frame, UINT *width, UINT *height);
