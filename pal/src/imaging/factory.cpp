// The imaging factory, served by pal for CLSID_WICImagingFactory(2).
#include "image.h"
#include "internal/com_object.h"

namespace pal::imaging {

namespace {

// Answers every factory method pal does not provide: E_NOTIMPL, with the out pointer cleared when
// one is given so a caller never reads an uninitialised pointer.
template <class T> HRESULT refuse(T **out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}

// Each method either hands off to a factory function of objects.cpp or refuses through refuse; a
// refused method looks at no argument but its out pointer.
class Factory final : public com::Object<IWICImagingFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateDecoderFromFilename(LPCWSTR, const GUID *, DWORD, WICDecodeOptions,
                                                        IWICBitmapDecoder **pp) override {
        return refuse(pp);
    }
    HRESULT STDMETHODCALLTYPE CreateDecoderFromStream(IStream *stream, const GUID *, WICDecodeOptions options,
                                                      IWICBitmapDecoder **pp) override {
        // The out pointer is cleared before the stream is checked, so a null stream still leaves
        // *pp null.
        if (!pp) return E_INVALIDARG;
        *pp = nullptr;
        if (!stream) return E_INVALIDARG;
        IWICBitmapDecoder *d = nullptr;
        // A null container makes a decoder that accepts whatever format the data sniffs as; the
        // vendor GUID is ignored.
        HRESULT hr = new_decoder(nullptr, &d);
        if (FAILED(hr)) return hr;
        // Initialize reads the stream from its current position to its end and checks the headers,
        // decoding no pixels yet; the decoder does not use options.
        hr = d->Initialize(stream, options);
        if (FAILED(hr)) {
            // Drops the one reference new_decoder gave, so a decoder that failed to initialise is
            // never handed out.
            d->Release();
            return hr;
        }
        *pp = d;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateDecoderFromFileHandle(ULONG_PTR, const GUID *, WICDecodeOptions,
                                                          IWICBitmapDecoder **pp) override {
        return refuse(pp);
    }
    HRESULT STDMETHODCALLTYPE CreateComponentInfo(REFCLSID, IWICComponentInfo **pp) override { return refuse(pp); }
    HRESULT STDMETHODCALLTYPE CreateDecoder(REFGUID container, const GUID *, IWICBitmapDecoder **pp) override {
        if (!pp) return E_INVALIDARG;
        *pp = nullptr;
        // Only these five containers have decoders; any other GUID fails here before an object is
        // made.
        if (container != GUID_ContainerFormatPng && container != GUID_ContainerFormatJpeg &&
            container != GUID_ContainerFormatGif && container != GUID_ContainerFormatBmp &&
            container != GUID_ContainerFormatIco)
            return WINCODEC_ERR_COMPONENTNOTFOUND;
        // Passing the container pins the decoder: its later Initialize returns
        // WINCODEC_ERR_BADHEADER for data of another format, and GetContainerFormat answers even
        // before Initialize.
        return new_decoder(&container, pp);
    }
    HRESULT STDMETHODCALLTYPE CreateEncoder(REFGUID container, const GUID *, IWICBitmapEncoder **pp) override {
        if (!pp) return E_INVALIDARG;
        *pp = nullptr;
        // PNG is the only format encoded.
        if (container != GUID_ContainerFormatPng) return WINCODEC_ERR_COMPONENTNOTFOUND;
        return new_png_encoder(pp);
    }
    HRESULT STDMETHODCALLTYPE CreatePalette(IWICPalette **pp) override { return refuse(pp); }
    // The converter and scaler come back uninitialised, and their size, format and pixel methods
    // return WINCODEC_ERR_NOTINITIALIZED until Initialize is given a source; a null pp gets
    // E_INVALIDARG from make.
    HRESULT STDMETHODCALLTYPE CreateFormatConverter(IWICFormatConverter **pp) override { return new_converter(pp); }
    HRESULT STDMETHODCALLTYPE CreateBitmapScaler(IWICBitmapScaler **pp) override { return new_scaler(pp); }
    HRESULT STDMETHODCALLTYPE CreateBitmapClipper(IWICBitmapClipper **pp) override { return refuse(pp); }
    HRESULT STDMETHODCALLTYPE CreateBitmapFlipRotator(IWICBitmapFlipRotator **pp) override { return refuse(pp); }
    // The stream has no backing until InitializeFromIStream or InitializeFromMemory is called.
    HRESULT STDMETHODCALLTYPE CreateStream(IWICStream **pp) override { return new_stream(pp); }
    HRESULT STDMETHODCALLTYPE CreateColorContext(IWICColorContext **pp) override { return refuse(pp); }
    HRESULT STDMETHODCALLTYPE CreateColorTransformer(IWICColorTransform **pp) override { return refuse(pp); }
    HRESULT STDMETHODCALLTYPE CreateBitmap(UINT, UINT, REFWICPixelFormatGUID, WICBitmapCreateCacheOption,
                                           IWICBitmap **pp) override {
        return refuse(pp);
    }
    HRESULT STDMETHODCALLTYPE CreateBitmapFromSource(IWICBitmapSource *, WICBitmapCreateCacheOption,
                                                     IWICBitmap **pp) override {
        return refuse(pp);
    }
    HRESULT STDMETHODCALLTYPE CreateBitmapFromSourceRect(IWICBitmapSource *, UINT, UINT, UINT, UINT,
                                                         IWICBitmap **pp) override {
        return refuse(pp);
    }
    HRESULT STDMETHODCALLTYPE CreateBitmapFromMemory(UINT, UINT, REFWICPixelFormatGUID, UINT, UINT, BYTE *,
                                                     IWICBitmap **pp) override {
        return refuse(pp);
    }
    HRESULT STDMETHODCALLTYPE CreateBitmapFromHBITMAP(HBITMAP, HPALETTE, WICBitmapAlphaChannelOption,
                                                      IWICBitmap **pp) override {
        return refuse(pp);
    }
    HRESULT STDMETHODCALLTYPE CreateBitmapFromHICON(HICON, IWICBitmap **pp) override { return refuse(pp); }
    HRESULT STDMETHODCALLTYPE CreateComponentEnumerator(DWORD, DWORD, IEnumUnknown **pp) override { return refuse(pp); }
    HRESULT STDMETHODCALLTYPE CreateFastMetadataEncoderFromDecoder(IWICBitmapDecoder *,
                                                                   IWICFastMetadataEncoder **pp) override {
        return refuse(pp);
    }
    HRESULT STDMETHODCALLTYPE CreateFastMetadataEncoderFromFrameDecode(IWICBitmapFrameDecode *,
                                                                       IWICFastMetadataEncoder **pp) override {
        return refuse(pp);
    }
    HRESULT STDMETHODCALLTYPE CreateQueryWriter(REFGUID, const GUID *, IWICMetadataQueryWriter **pp) override {
        return refuse(pp);
    }
    HRESULT STDMETHODCALLTYPE CreateQueryWriterFromReader(IWICMetadataQueryReader *, const GUID *,
                                                          IWICMetadataQueryWriter **pp) override {
        return refuse(pp);
    }
};

// Both class IDs share this creator, so a request for either gets a Factory.
HRESULT make_factory(REFIID riid, void **ppv) { return com::create<Factory>(riid, ppv); }

// Runs during static initialisation of this file; because of the &&, the second class ID is
// registered only if the first registration reports success.
const bool registered = com::register_builtin({CLSID_WICImagingFactory, make_factory, nullptr, false}) &&
                        com::register_builtin({CLSID_WICImagingFactory2, make_factory, nullptr, false});

}  // namespace

}  // namespace pal::imaging
