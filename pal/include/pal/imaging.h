// The imaging component (wincodec): a factory served by pal itself (CoCreateInstance with
// CLSID_WICImagingFactory or CLSID_WICImagingFactory2, in process, through IWICImagingFactory), decoders,
// a scaler, a format converter, memory streams and a PNG encoder.
//
// What pal covers:
//   - Decoders for PNG (libpng), JPEG (libjpeg-turbo), GIF (giflib, every frame at its own size), BMP
//     (BITMAPCOREHEADER to BITMAPV5HEADER, 1/4/8/16/24/32 bpp, no RLE) and ICO (every entry a frame, PNG or
//     DIB with its mask; 32bppBGRA). The format is recognised from the
//     data; anything else is WINCODEC_ERR_COMPONENTNOTFOUND, as for an HTML page. Data that starts like an
//     image but cannot be read is WINCODEC_ERR_BADHEADER (header) or WINCODEC_ERR_BADIMAGE (pixels).
//     Sides above 16384 pixels, or more than 64 M pixels, are WINCODEC_ERR_IMAGESIZEOUTOFRANGE.
//   - As on Windows, creating a decoder reads the headers only: a frame's size and pixel format cost no
//     decoding, so a caller can refuse a size before paying for it. A frame's pixels are decoded the first
//     time they are read (CopyPixels, or a converter, scaler or encoder reading the frame) and kept; broken
//     pixel data fails there (WINCODEC_ERR_BADIMAGE), every time it is asked for.
//   - Frame pixel formats: 32bppBGRA for images with alpha (PNG alpha or tRNS, GIF, BMP with an alpha mask),
//     32bppBGR for other 32-bpp BMPs, 8bppGray for grey PNG and JPEG, else 24bppBGR. Windows gives indexed
//     formats for palette images; pal expands them, so callers that want one format must convert, as they
//     must on Windows. Resolution is always 96 dpi; frames have no palette, metadata, colour contexts or
//     thumbnails (WINCODEC_ERR_PALETTEUNAVAILABLE, WINCODEC_ERR_UNSUPPORTEDOPERATION, 0 contexts,
//     WINCODEC_ERR_CODECNOTHUMBNAIL).
//   - The format converter and CopyPixels handle 32bppBGRA, 32bppPBGRA, 32bppBGR, 32bppRGBA, 24bppBGR,
//     24bppRGB and 8bppGray, from and to each other; other targets are WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT.
//     Dithering, palettes and the alpha threshold are accepted and have nothing to act on.
//   - The scaler: nearest neighbour, or area averaging (Fant) when shrinking and linear interpolation when
//     enlarging for the other modes; colours are weighted by alpha. Pixels are not Windows' pixels; sizes and
//     formats are.
//   - The PNG encoder writes 32bppBGRA, 24bppBGR and 8bppGray; SetPixelFormat changes any other asked
//     format to the nearest of these (32bppBGR to 24bppBGR, grey stays grey, the rest to 32bppBGRA). One
//     frame per encoder; the file goes to the stream when the frame is committed.
//   - IWICStream over memory (InitializeFromMemory: the caller's buffer, never grown) or over another IStream.
//
// Protocols (as on Windows):
//   - CopyPixels(prc, stride, size, buffer): prc NULL is the whole image; a rectangle outside the image, a
//     NULL buffer or a stride below the row's bytes is E_INVALIDARG; a buffer smaller than
//     stride * (rows - 1) + row bytes is WINCODEC_ERR_INSUFFICIENTBUFFER. Nothing is written on failure.
//   - Objects that need Initialize answer WINCODEC_ERR_NOTINITIALIZED before it and WINCODEC_ERR_WRONGSTATE
//     to a second Initialize. Out pointers are set to NULL on failure.
// Not here: CreateDecoderFromFilename/FileHandle, component information and enumeration, metadata, colour
// management, clippers, flip-rotators, IWICBitmap and palettes (E_NOTIMPL).
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/com.h"
#include "pal/gdi.h"  // IStream, HBITMAP
#include "pal/ole.h"  // CLIPFORMAT

// ---- basic types ----
typedef GUID WICPixelFormatGUID;
typedef const GUID &REFWICPixelFormatGUID;
typedef UINT32 WICColor;
typedef BYTE *WICInProcPointer;

typedef struct WICRect {
    INT X;
    INT Y;
    INT Width;
    INT Height;
} WICRect;

typedef enum WICDecodeOptions {
    WICDecodeMetadataCacheOnDemand = 0,
    WICDecodeMetadataCacheOnLoad = 1,
} WICDecodeOptions;

typedef enum WICBitmapEncoderCacheOption {
    WICBitmapEncoderCacheInMemory = 0,
    WICBitmapEncoderCacheTempFile = 1,
    WICBitmapEncoderNoCache = 2,
} WICBitmapEncoderCacheOption;

typedef enum WICBitmapInterpolationMode {
    WICBitmapInterpolationModeNearestNeighbor = 0,
    WICBitmapInterpolationModeLinear = 1,
    WICBitmapInterpolationModeCubic = 2,
    WICBitmapInterpolationModeFant = 3,
    WICBitmapInterpolationModeHighQualityCubic = 4,
} WICBitmapInterpolationMode;

typedef enum WICBitmapDitherType {
    WICBitmapDitherTypeNone = 0,
    WICBitmapDitherTypeSolid = 0,
    WICBitmapDitherTypeOrdered4x4 = 1,
    WICBitmapDitherTypeOrdered8x8 = 2,
    WICBitmapDitherTypeOrdered16x16 = 3,
    WICBitmapDitherTypeSpiral4x4 = 4,
    WICBitmapDitherTypeSpiral8x8 = 5,
    WICBitmapDitherTypeDualSpiral4x4 = 6,
    WICBitmapDitherTypeDualSpiral8x8 = 7,
    WICBitmapDitherTypeErrorDiffusion = 8,
} WICBitmapDitherType;

typedef enum WICBitmapPaletteType {
    WICBitmapPaletteTypeCustom = 0,
    WICBitmapPaletteTypeMedianCut = 1,
    WICBitmapPaletteTypeFixedBW = 2,
    WICBitmapPaletteTypeFixedHalftone8 = 3,
    WICBitmapPaletteTypeFixedHalftone27 = 4,
    WICBitmapPaletteTypeFixedHalftone64 = 5,
    WICBitmapPaletteTypeFixedHalftone125 = 6,
    WICBitmapPaletteTypeFixedHalftone216 = 7,
    WICBitmapPaletteTypeFixedWebPalette = 7,
    WICBitmapPaletteTypeFixedHalftone252 = 8,
    WICBitmapPaletteTypeFixedHalftone256 = 9,
    WICBitmapPaletteTypeFixedGray4 = 10,
    WICBitmapPaletteTypeFixedGray16 = 11,
    WICBitmapPaletteTypeFixedGray256 = 12,
} WICBitmapPaletteType;

typedef enum WICBitmapCreateCacheOption {
    WICBitmapNoCache = 0,
    WICBitmapCacheOnDemand = 1,
    WICBitmapCacheOnLoad = 2,
} WICBitmapCreateCacheOption;

typedef enum WICBitmapAlphaChannelOption {
    WICBitmapUseAlpha = 0,
    WICBitmapUsePremultipliedAlpha = 1,
    WICBitmapIgnoreAlpha = 2,
} WICBitmapAlphaChannelOption;

typedef enum WICDecoderCapabilities {
    WICBitmapDecoderCapabilitySameEncoder = 0x1,
    WICBitmapDecoderCapabilityCanDecodeAllImages = 0x2,
    WICBitmapDecoderCapabilityCanDecodeSomeImages = 0x4,
    WICBitmapDecoderCapabilityCanEnumerateMetadata = 0x8,
    WICBitmapDecoderCapabilityCanDecodeThumbnail = 0x10,
} WICDecoderCapabilities;

// ---- classes, containers, pixel formats ----
DEFINE_GUID(CLSID_WICImagingFactory, 0xcacaf262, 0x9370, 0x4615, 0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a);
#define CLSID_WICImagingFactory1 CLSID_WICImagingFactory
DEFINE_GUID(CLSID_WICImagingFactory2, 0x317d06e8, 0x5f24, 0x433d, 0xbd, 0xf7, 0x79, 0xce, 0x68, 0xd8, 0xab, 0xc2);

DEFINE_GUID(GUID_ContainerFormatBmp, 0x0af1d87e, 0xfcfe, 0x4188, 0xbd, 0xeb, 0xa7, 0x90, 0x64, 0x71, 0xcb, 0xe3);
DEFINE_GUID(GUID_ContainerFormatPng, 0x1b7cfaf4, 0x713f, 0x473c, 0xbb, 0xcd, 0x61, 0x37, 0x42, 0x5f, 0xae, 0xaf);
DEFINE_GUID(GUID_ContainerFormatIco, 0xa3a860c4, 0x338f, 0x4c17, 0x91, 0x9a, 0xfb, 0xa4, 0xb5, 0x62, 0x8f, 0x21);
DEFINE_GUID(GUID_ContainerFormatJpeg, 0x19e4a5aa, 0x5662, 0x4fc5, 0xa0, 0xc0, 0x17, 0x58, 0x02, 0x8e, 0x10, 0x57);
DEFINE_GUID(GUID_ContainerFormatTiff, 0x163bcc30, 0xe2e9, 0x4f0b, 0x96, 0x1d, 0xa3, 0xe9, 0xfd, 0xb7, 0x88, 0xa3);
DEFINE_GUID(GUID_ContainerFormatGif, 0x1f8a5601, 0x7d4d, 0x4cbd, 0x9c, 0x82, 0x1b, 0xc8, 0xd4, 0xee, 0xb9, 0xa5);

#define PAL_WIC_PIXEL_FORMAT(name, last) \
    DEFINE_GUID(name, 0x6fddc324, 0x4e03, 0x4bfe, 0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, last)
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormatDontCare, 0x00);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat1bppIndexed, 0x01);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat2bppIndexed, 0x02);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat4bppIndexed, 0x03);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat8bppIndexed, 0x04);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormatBlackWhite, 0x05);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat2bppGray, 0x06);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat4bppGray, 0x07);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat8bppGray, 0x08);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat16bppGray, 0x0b);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat24bppBGR, 0x0c);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat24bppRGB, 0x0d);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat32bppBGR, 0x0e);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat32bppBGRA, 0x0f);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat32bppPBGRA, 0x10);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat48bppRGB, 0x15);
PAL_WIC_PIXEL_FORMAT(GUID_WICPixelFormat64bppRGBA, 0x16);
DEFINE_GUID(GUID_WICPixelFormat32bppRGBA, 0xf5c7ad2d, 0x6a8d, 0x43dd, 0xa7, 0xa8, 0xa2, 0x99, 0x35, 0x26, 0x1a, 0xe9);
#define GUID_WICPixelFormat32bppBGR101010 GUID_WICPixelFormatDontCare

// ---- interfaces ----
struct IWICPalette;
struct IWICBitmapDecoderInfo;
struct IWICBitmapEncoderInfo;
struct IWICMetadataQueryReader;
struct IWICMetadataQueryWriter;
struct IWICColorContext;
struct IWICColorTransform;
struct IWICComponentInfo;
struct IWICBitmap;
struct IWICBitmapClipper;
struct IWICBitmapFlipRotator;
struct IWICFastMetadataEncoder;
struct IEnumUnknown;
struct IErrorLog;

DEFINE_GUID(IID_IPropertyBag2, 0x22f55882, 0x280b, 0x11d0, 0xa8, 0xa9, 0x00, 0xa0, 0xc9, 0x0c, 0x20, 0x04);
DEFINE_GUID(IID_IWICBitmapSource, 0x00000120, 0xa8f2, 0x4877, 0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94);
DEFINE_GUID(IID_IWICFormatConverter, 0x00000301, 0xa8f2, 0x4877, 0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94);
DEFINE_GUID(IID_IWICBitmapScaler, 0x00000302, 0xa8f2, 0x4877, 0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94);
DEFINE_GUID(IID_IWICBitmapFrameDecode, 0x3b16811b, 0x6a43, 0x4ec9, 0xa8, 0x13, 0x3d, 0x93, 0x0c, 0x13, 0xb9, 0x40);
DEFINE_GUID(IID_IWICBitmapDecoder, 0x9edde9e7, 0x8dee, 0x47ea, 0x99, 0xdf, 0xe6, 0xfa, 0xf2, 0xed, 0x44, 0xbf);
DEFINE_GUID(IID_IWICBitmapEncoder, 0x00000103, 0xa8f2, 0x4877, 0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94);
DEFINE_GUID(IID_IWICBitmapFrameEncode, 0x00000105, 0xa8f2, 0x4877, 0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94);
DEFINE_GUID(IID_IWICStream, 0x135ff860, 0x22b7, 0x4ddf, 0xb0, 0xf6, 0x21, 0x8f, 0x4f, 0x29, 0x9a, 0x43);
DEFINE_GUID(IID_IWICImagingFactory, 0xec5ec8a9, 0xc395, 0x4314, 0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70);

typedef struct tagPROPBAG2 {
    DWORD dwType;
    VARTYPE vt;
    CLIPFORMAT cfType;
    DWORD dwHint;
    LPOLESTR pstrName;
    CLSID clsid;
} PROPBAG2;

MIDL_INTERFACE("22f55882-280b-11d0-a8a9-00a0c90c2004")
IPropertyBag2 : public IUnknown {
public:
    STDMETHOD(Read)(ULONG cProperties, PROPBAG2 *pPropBag, IErrorLog *pErrLog, VARIANT *pvarValue,
                    HRESULT *phrError) PURE;
    STDMETHOD(Write)(ULONG cProperties, PROPBAG2 *pPropBag, VARIANT *pvarValue) PURE;
    STDMETHOD(CountProperties)(ULONG *pcProperties) PURE;
    STDMETHOD(GetPropertyInfo)(ULONG iProperty, ULONG cProperties, PROPBAG2 *pPropBag, ULONG *pcProperties) PURE;
    STDMETHOD(LoadObject)(LPCOLESTR pstrName, DWORD dwHint, IUnknown *pUnkObject, IErrorLog *pErrLog) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IPropertyBag2, IID_IPropertyBag2);

MIDL_INTERFACE("00000120-a8f2-4877-ba0a-fd2b6645fb94")
IWICBitmapSource : public IUnknown {
public:
    STDMETHOD(GetSize)(UINT *puiWidth, UINT *puiHeight) PURE;
    STDMETHOD(GetPixelFormat)(WICPixelFormatGUID *pPixelFormat) PURE;
    STDMETHOD(GetResolution)(double *pDpiX, double *pDpiY) PURE;
    STDMETHOD(CopyPalette)(IWICPalette *pIPalette) PURE;
    STDMETHOD(CopyPixels)(const WICRect *prc, UINT cbStride, UINT cbBufferSize, BYTE *pbBuffer) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IWICBitmapSource, IID_IWICBitmapSource);

MIDL_INTERFACE("00000301-a8f2-4877-ba0a-fd2b6645fb94")
IWICFormatConverter : public IWICBitmapSource {
public:
    STDMETHOD(Initialize)(IWICBitmapSource *pISource, REFWICPixelFormatGUID dstFormat, WICBitmapDitherType dither,
                          IWICPalette *pIPalette, double alphaThresholdPercent,
                          WICBitmapPaletteType paletteTranslate) PURE;
    STDMETHOD(CanConvert)(REFWICPixelFormatGUID srcPixelFormat, REFWICPixelFormatGUID dstPixelFormat,
                          BOOL *pfCanConvert) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IWICFormatConverter, IID_IWICFormatConverter);

MIDL_INTERFACE("00000302-a8f2-4877-ba0a-fd2b6645fb94")
IWICBitmapScaler : public IWICBitmapSource {
public:
    STDMETHOD(Initialize)(IWICBitmapSource *pISource, UINT uiWidth, UINT uiHeight,
                          WICBitmapInterpolationMode mode) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IWICBitmapScaler, IID_IWICBitmapScaler);

MIDL_INTERFACE("3b16811b-6a43-4ec9-a813-3d930c13b940")
IWICBitmapFrameDecode : public IWICBitmapSource {
public:
    STDMETHOD(GetMetadataQueryReader)(IWICMetadataQueryReader **ppIMetadataQueryReader) PURE;
    STDMETHOD(GetColorContexts)(UINT cCount, IWICColorContext **ppIColorContexts, UINT *pcActualCount) PURE;
    STDMETHOD(GetThumbnail)(IWICBitmapSource **ppIThumbnail) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IWICBitmapFrameDecode, IID_IWICBitmapFrameDecode);

MIDL_INTERFACE("9edde9e7-8dee-47ea-99df-e6faf2ed44bf")
IWICBitmapDecoder : public IUnknown {
public:
    STDMETHOD(QueryCapability)(IStream *pIStream, DWORD *pdwCapability) PURE;
    STDMETHOD(Initialize)(IStream *pIStream, WICDecodeOptions cacheOptions) PURE;
    STDMETHOD(GetContainerFormat)(GUID *pguidContainerFormat) PURE;
    STDMETHOD(GetDecoderInfo)(IWICBitmapDecoderInfo **ppIDecoderInfo) PURE;
    STDMETHOD(CopyPalette)(IWICPalette *pIPalette) PURE;
    STDMETHOD(GetMetadataQueryReader)(IWICMetadataQueryReader **ppIMetadataQueryReader) PURE;
    STDMETHOD(GetPreview)(IWICBitmapSource **ppIBitmapSource) PURE;
    STDMETHOD(GetColorContexts)(UINT cCount, IWICColorContext **ppIColorContexts, UINT *pcActualCount) PURE;
    STDMETHOD(GetThumbnail)(IWICBitmapSource **ppIThumbnail) PURE;
    STDMETHOD(GetFrameCount)(UINT *pCount) PURE;
    STDMETHOD(GetFrame)(UINT index, IWICBitmapFrameDecode **ppIBitmapFrame) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IWICBitmapDecoder, IID_IWICBitmapDecoder);

MIDL_INTERFACE("00000105-a8f2-4877-ba0a-fd2b6645fb94")
IWICBitmapFrameEncode : public IUnknown {
public:
    STDMETHOD(Initialize)(IPropertyBag2 *pIEncoderOptions) PURE;
    STDMETHOD(SetSize)(UINT uiWidth, UINT uiHeight) PURE;
    STDMETHOD(SetResolution)(double dpiX, double dpiY) PURE;
    STDMETHOD(SetPixelFormat)(WICPixelFormatGUID *pPixelFormat) PURE;
    STDMETHOD(SetColorContexts)(UINT cCount, IWICColorContext **ppIColorContext) PURE;
    STDMETHOD(SetPalette)(IWICPalette *pIPalette) PURE;
    STDMETHOD(SetThumbnail)(IWICBitmapSource *pIThumbnail) PURE;
    STDMETHOD(WritePixels)(UINT lineCount, UINT cbStride, UINT cbBufferSize, BYTE *pbPixels) PURE;
    STDMETHOD(WriteSource)(IWICBitmapSource *pIBitmapSource, WICRect *prc) PURE;
    STDMETHOD(Commit)(void) PURE;
    STDMETHOD(GetMetadataQueryWriter)(IWICMetadataQueryWriter **ppIMetadataQueryWriter) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IWICBitmapFrameEncode, IID_IWICBitmapFrameEncode);

MIDL_INTERFACE("00000103-a8f2-4877-ba0a-fd2b6645fb94")
IWICBitmapEncoder : public IUnknown {
public:
    STDMETHOD(Initialize)(IStream *pIStream, WICBitmapEncoderCacheOption cacheOption) PURE;
    STDMETHOD(GetContainerFormat)(GUID *pguidContainerFormat) PURE;
    STDMETHOD(GetEncoderInfo)(IWICBitmapEncoderInfo **ppIEncoderInfo) PURE;
    STDMETHOD(SetColorContexts)(UINT cCount, IWICColorContext **ppIColorContext) PURE;
    STDMETHOD(SetPalette)(IWICPalette *pIPalette) PURE;
    STDMETHOD(SetThumbnail)(IWICBitmapSource *pIThumbnail) PURE;
    STDMETHOD(SetPreview)(IWICBitmapSource *pIPreview) PURE;
    STDMETHOD(CreateNewFrame)(IWICBitmapFrameEncode **ppIFrameEncode, IPropertyBag2 **ppIEncoderOptions) PURE;
    STDMETHOD(Commit)(void) PURE;
    STDMETHOD(GetMetadataQueryWriter)(IWICMetadataQueryWriter **ppIMetadataQueryWriter) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IWICBitmapEncoder, IID_IWICBitmapEncoder);

MIDL_INTERFACE("135ff860-22b7-4ddf-b0f6-218f4f299a43")
IWICStream : public IStream {
public:
    STDMETHOD(InitializeFromIStream)(IStream *pIStream) PURE;
    STDMETHOD(InitializeFromFilename)(LPCWSTR wzFileName, DWORD dwDesiredAccess) PURE;
    STDMETHOD(InitializeFromMemory)(WICInProcPointer pbBuffer, DWORD cbBufferSize) PURE;
    STDMETHOD(InitializeFromIStreamRegion)(IStream *pIStream, ULARGE_INTEGER ulOffset, ULARGE_INTEGER ulMaxSize) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IWICStream, IID_IWICStream);

MIDL_INTERFACE("ec5ec8a9-c395-4314-9c77-54d7a935ff70")
IWICImagingFactory : public IUnknown {
public:
    STDMETHOD(CreateDecoderFromFilename)(LPCWSTR wzFilename, const GUID *pguidVendor, DWORD dwDesiredAccess,
                                         WICDecodeOptions metadataOptions, IWICBitmapDecoder **ppIDecoder) PURE;
    STDMETHOD(CreateDecoderFromStream)(IStream *pIStream, const GUID *pguidVendor, WICDecodeOptions metadataOptions,
                                       IWICBitmapDecoder **ppIDecoder) PURE;
    STDMETHOD(CreateDecoderFromFileHandle)(ULONG_PTR hFile, const GUID *pguidVendor, WICDecodeOptions metadataOptions,
                                           IWICBitmapDecoder **ppIDecoder) PURE;
    STDMETHOD(CreateComponentInfo)(REFCLSID clsidComponent, IWICComponentInfo **ppIInfo) PURE;
    STDMETHOD(CreateDecoder)(REFGUID guidContainerFormat, const GUID *pguidVendor, IWICBitmapDecoder **ppIDecoder) PURE;
    STDMETHOD(CreateEncoder)(REFGUID guidContainerFormat, const GUID *pguidVendor, IWICBitmapEncoder **ppIEncoder) PURE;
    STDMETHOD(CreatePalette)(IWICPalette **ppIPalette) PURE;
    STDMETHOD(CreateFormatConverter)(IWICFormatConverter **ppIFormatConverter) PURE;
    STDMETHOD(CreateBitmapScaler)(IWICBitmapScaler **ppIBitmapScaler) PURE;
    STDMETHOD(CreateBitmapClipper)(IWICBitmapClipper **ppIBitmapClipper) PURE;
    STDMETHOD(CreateBitmapFlipRotator)(IWICBitmapFlipRotator **ppIBitmapFlipRotator) PURE;
    STDMETHOD(CreateStream)(IWICStream **ppIWICStream) PURE;
    STDMETHOD(CreateColorContext)(IWICColorContext **ppIWICColorContext) PURE;
    STDMETHOD(CreateColorTransformer)(IWICColorTransform **ppIWICColorTransform) PURE;
    STDMETHOD(CreateBitmap)(UINT uiWidth, UINT uiHeight, REFWICPixelFormatGUID pixelFormat,
                            WICBitmapCreateCacheOption option, IWICBitmap **ppIBitmap) PURE;
    STDMETHOD(CreateBitmapFromSource)(IWICBitmapSource *pIBitmapSource, WICBitmapCreateCacheOption option,
                                      IWICBitmap **ppIBitmap) PURE;
    STDMETHOD(CreateBitmapFromSourceRect)(IWICBitmapSource *pIBitmapSource, UINT x, UINT y, UINT width, UINT height,
                                          IWICBitmap **ppIBitmap) PURE;
    STDMETHOD(CreateBitmapFromMemory)(UINT uiWidth, UINT uiHeight, REFWICPixelFormatGUID pixelFormat, UINT cbStride,
                                      UINT cbBufferSize, BYTE *pbBuffer, IWICBitmap **ppIBitmap) PURE;
    STDMETHOD(CreateBitmapFromHBITMAP)(HBITMAP hBitmap, HPALETTE hPalette, WICBitmapAlphaChannelOption options,
                                       IWICBitmap **ppIBitmap) PURE;
    STDMETHOD(CreateBitmapFromHICON)(HICON hIcon, IWICBitmap **ppIBitmap) PURE;
    STDMETHOD(CreateComponentEnumerator)(DWORD componentTypes, DWORD options, IEnumUnknown **ppIEnumUnknown) PURE;
    STDMETHOD(CreateFastMetadataEncoderFromDecoder)(IWICBitmapDecoder *pIDecoder,
                                                    IWICFastMetadataEncoder **ppIFastEncoder) PURE;
    STDMETHOD(CreateFastMetadataEncoderFromFrameDecode)(IWICBitmapFrameDecode *pIFrameDecoder,
                                                        IWICFastMetadataEncoder **ppIFastEncoder) PURE;
    STDMETHOD(CreateQueryWriter)(REFGUID guidMetadataFormat, const GUID *pguidVendor,
                                 IWICMetadataQueryWriter **ppIQueryWriter) PURE;
    STDMETHOD(CreateQueryWriterFromReader)(IWICMetadataQueryReader *pIQueryReader, const GUID *pguidVendor,
                                           IWICMetadataQueryWriter **ppIQueryWriter) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IWICImagingFactory, IID_IWICImagingFactory);

// ---- pal only ----
// Images the imaging component has decoded in this process so far (frames whose pixels were read).
PALAPI DWORD PalImagingDecodeCount(void);
