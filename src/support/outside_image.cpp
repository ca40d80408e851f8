// Pictures from outside: the size check and the first frame read through it.
#include "outside_image.h"

#include "com_ref.h"

bool IsOutsideImageSizeAllowed(UINT width, UINT height) {
    return width <= kOutsideImageMaxSide && height <= kOutsideImageMaxSide &&
           static_cast<ULONGLONG>(width) * height * 4 <= kOutsideImageMaxDecodedBytes;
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
