// The tile image's decoder: Base64 PNG through the imaging component into a top-down 32-bit DIB section.
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <wincodec.h>

#include <cstring>

#include "Credential.h"
#include "bytes.h"
#include "outside_image.h"

namespace {

// Releases the interface only when one is held and then nulls the pointer, so the shared cleanup
// at the end can run on every pointer whatever step failed.
template <class T> void SafeRelease(T *&p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

// Returns a bitmap the caller owns, or nullptr on any failure, including any C++ exception. After
// the stream exists, each step runs only while hr still succeeds, so the first failing call skips
// the rest and falls through to the common cleanup.
HBITMAP Base64PngToWicBitmap(const std::string &base64Text) {
    try {
        std::string bytes = DecodeBase64(base64Text);
        if (bytes.empty()) return nullptr;
        // A layout that asks more work than outside pictures may is refused before the decoder sees the bytes.
        if (CheckOutsideImageLayout(bytes.data(), bytes.size()) != OutsideImageLayout::kAllowed) return nullptr;
        // CreateStreamOnHGlobal wraps an HGLOBAL, so the decoded bytes are first copied into a
        // movable global block.
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        if (block == nullptr) return nullptr;
        void *data = GlobalLock(block);
        if (data == nullptr) {
            GlobalFree(block);
            return nullptr;
        }
        memcpy(data, bytes.data(), bytes.size());
        GlobalUnlock(block);
        IStream *stream = nullptr;
        // With TRUE the stream takes ownership of the block, so the block is freed here only when
        // no stream was made; releasing the stream frees it later.
        if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream)) || stream == nullptr) {
            GlobalFree(block);
            return nullptr;
        }

        IWICImagingFactory *factory = nullptr;
        IWICBitmapFrameDecode *frame = nullptr;
        IWICFormatConverter *converter = nullptr;
        HBITMAP bitmap = nullptr;
        UINT width = 0, height = 0;
        HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      reinterpret_cast<void **>(&factory));
        // A picture larger than outside pictures may be is refused by its declared size, before decoding.
        if (SUCCEEDED(hr))
            hr = OpenOutsideImageFrame(factory, stream, WICDecodeMetadataCacheOnLoad, &frame, &width, &height);
        // A zero dimension counts as failure, since the DIB and the CopyPixels sizes below would
        // be empty.
        if (SUCCEEDED(hr) && (width == 0 || height == 0)) hr = E_FAIL;
        if (SUCCEEDED(hr)) hr = factory->CreateFormatConverter(&converter);
        // 32bpp BGRA is the byte order of a 32-bit BI_RGB DIB, so the converter can copy straight
        // into the section's bits.
        if (SUCCEEDED(hr))
            hr = converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                       WICBitmapPaletteTypeCustom);
        void *bits = nullptr;
        if (SUCCEEDED(hr)) {
            BITMAPINFO info = {};
            info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            info.bmiHeader.biWidth = static_cast<LONG>(width);
            // A negative height makes the DIB top-down, so memory row 0 is the picture's top row,
            // the order CopyPixels writes.
            info.bmiHeader.biHeight = -static_cast<LONG>(height);
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
            if (bitmap == nullptr || bits == nullptr) hr = E_FAIL;
        }
        // Stride is 4 bytes per pixel and the buffer is stride times height: a 48x48 picture gives
        // stride 192 and 9216 bytes.
        if (SUCCEEDED(hr)) hr = converter->CopyPixels(nullptr, width * 4, width * height * 4, static_cast<BYTE *>(bits));
        // A section that was created but not filled is deleted, so the caller never receives a
        // half-copied bitmap.
        if (FAILED(hr) && bitmap) {
            DeleteObject(bitmap);
            bitmap = nullptr;
        }
        SafeRelease(converter);
        SafeRelease(frame);
        SafeRelease(factory);
        SafeRelease(stream);
        return bitmap;
    } catch (...) {
        return nullptr;
    }
}
