// Pictures from outside (the tenant's branding image as the server hands it, the thumbnails the tiles show): the
// largest picture the system decodes at all, checked on the declared size before any pixel is decoded.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <wincodec.h>

inline constexpr UINT kOutsideImageMaxSide = 4096;
inline constexpr ULONGLONG kOutsideImageMaxDecodedBytes = 64ull << 20;  // as 32-bit pixels

// True when neither side exceeds kOutsideImageMaxSide and the picture as 32-bit pixels takes at most
// kOutsideImageMaxDecodedBytes.
bool IsOutsideImageSizeAllowed(UINT width, UINT height);

// Frame 0 of a picture through the imaging component, whose decoders read only headers until pixels are asked
// for: a new decoder on the stream, its first frame and the frame's declared size. A size that is not allowed gives
// WINCODEC_ERR_IMAGESIZEOUTOFRANGE and no frame, with *width and *height still set to the declared size; other
// failures are the component's, with no frame and a size of 0 x 0.
HRESULT OpenOutsideImageFrame(IWICImagingFactory *factory, IStream *stream, WICDecodeOptions options,
                              IWICBitmapFrameDecode **frame, UINT *width, UINT *height);
