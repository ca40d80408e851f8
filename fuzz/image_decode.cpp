// The imaging component's decoders over outside bytes (a downloaded branding picture, a stored tile thumbnail), behind
// the system's own check of the bytes' layout (a JPEG's scans, an icon's entries), which walks them first: what it
// refuses no decoder sees, as in the service and the tiles. The rest is decoded from a stream over exactly its
// bytes, every frame whose declared size outside pictures may have is read as 32bppBGRA (the others are refused
// unread, as the service and the tiles refuse them; those over a million pixels are left unread here), and frame 0
// is scaled to fit 64 pixels and written as a PNG, as the service does with a branding picture.
#include <windows.h>
#include <objidl.h>
#include <wincodec.h>

#include <vector>

#include "fuzz_support.h"
#include "outside_image.h"

namespace {

// The decoders' code paths are the same for a large picture as for a small one; a large one only costs time (a
// 4096 x 4096 progressive JPEG takes seconds here), which the fuzzer would spend on few inputs or report as a hang.
constexpr ULONGLONG kFuzzMaxPixels = 1024 * 1024;

IWICImagingFactory *Factory() {
    static IWICImagingFactory *factory = [] {
        twfuzz::DetachFromMachine();
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) abort();
        IWICImagingFactory *f = nullptr;
        if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&f)))) abort();
        return f;
    }();
    return factory;
}

// The source as 32bppBGRA; false when a step refuses.
bool ReadBgra(IWICImagingFactory *factory, IWICBitmapSource *source, UINT *w, UINT *h) {
    IWICFormatConverter *c = nullptr;
    if (FAILED(factory->CreateFormatConverter(&c))) abort();
    bool ok = SUCCEEDED(c->Initialize(source, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                      WICBitmapPaletteTypeCustom)) &&
              SUCCEEDED(c->GetSize(w, h));
    if (ok) {
        std::vector<BYTE> px(size_t(*w) * *h * 4);
        ok = SUCCEEDED(c->CopyPixels(nullptr, *w * 4, UINT(px.size()), px.data()));
        if (ok) twfuzz::Touch(px.data(), px.size());
    }
    c->Release();
    return ok;
}

void Thumbnail(IWICImagingFactory *factory, IWICBitmapFrameDecode *frame, UINT w, UINT h) {
    const UINT tw = w >= h ? 64 : (64 * w / h ? 64 * w / h : 1), th = w >= h ? (64 * h / w ? 64 * h / w : 1) : 64;
    IWICBitmapScaler *s = nullptr;
    IWICFormatConverter *c = nullptr;
    IStream *out = nullptr;
    IWICBitmapEncoder *e = nullptr;
    IWICBitmapFrameEncode *fe = nullptr;
    if (FAILED(factory->CreateBitmapScaler(&s)) || FAILED(factory->CreateFormatConverter(&c)) ||
        FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &out)) ||
        FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &e)))
        abort();
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    // Every step worked for the whole image already, so each must work here too.
    if (FAILED(s->Initialize(frame, tw, th, WICBitmapInterpolationModeFant)) ||
        FAILED(c->Initialize(s, format, WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeCustom)) ||
        FAILED(e->Initialize(out, WICBitmapEncoderNoCache)) || FAILED(e->CreateNewFrame(&fe, nullptr)) ||
        FAILED(fe->Initialize(nullptr)) || FAILED(fe->SetSize(tw, th)) || FAILED(fe->SetPixelFormat(&format)) ||
        FAILED(fe->WriteSource(c, nullptr)) || FAILED(fe->Commit()) || FAILED(e->Commit()))
        abort();
    STATSTG st;
    if (FAILED(out->Stat(&st, STATFLAG_NONAME)) || st.cbSize.QuadPart < 8) abort();
    fe->Release();
    e->Release();
    out->Release();
    c->Release();
    s->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    IWICImagingFactory *factory = Factory();
    std::unique_ptr<BYTE[]> copy = twfuzz::ExactCopy(data, size);
    if (CheckOutsideImageLayout(copy.get(), size) != OutsideImageLayout::kAllowed) return 0;
    IWICStream *stream = nullptr;
    if (FAILED(factory->CreateStream(&stream)) || FAILED(stream->InitializeFromMemory(copy.get(), DWORD(size))))
        abort();
    IWICBitmapDecoder *decoder = nullptr;
    if (SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder))) {
        UINT count = 0;
        if (FAILED(decoder->GetFrameCount(&count)) || count == 0) abort();
        for (UINT i = 0; i < count && i < 8; ++i) {
            IWICBitmapFrameDecode *frame = nullptr;
            if (FAILED(decoder->GetFrame(i, &frame))) abort();
            UINT w = 0, h = 0;
            if (FAILED(frame->GetSize(&w, &h)) || w == 0 || h == 0) abort();
            if (IsOutsideImageSizeAllowed(w, h) && static_cast<ULONGLONG>(w) * h <= kFuzzMaxPixels &&
                ReadBgra(factory, frame, &w, &h) && i == 0)
                Thumbnail(factory, frame, w, h);
            frame->Release();
        }
        decoder->Release();
    }
    stream->Release();
    return 0;
}
