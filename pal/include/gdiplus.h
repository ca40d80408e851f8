// GDI+ as far as the system uses it: startup and shutdown, decoding a PNG from a stream into a bitmap, its
// size and pixels, and turning it into an HBITMAP. The classes are thin inline wrappers over the flat
// functions in Gdiplus::DllExports, which libpal exports.
//
// Decoding needs a prior GdiplusStartup, as on Windows: without one it fails with GdiplusNotInitialized.
// Only PNG is decoded; other bytes give InvalidParameter, images wider or taller than 16384 pixels
// OutOfMemory. The stream is read to its end when the bitmap is made and is not kept. Making the bitmap reads
// the header (its size); the pixels are decoded when first needed (GetPixel, GetHBITMAP), where broken image
// data then fails with InvalidParameter.
#pragma once

#include <windows.h>

#include "pal/gdi.h"

namespace Gdiplus {

enum Status {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    Aborted = 9,
    FileNotFound = 10,
    ValueOverflow = 11,
    AccessDenied = 12,
    UnknownImageFormat = 13,
    FontFamilyNotFound = 14,
    FontStyleNotFound = 15,
    NotTrueTypeFont = 16,
    UnsupportedGdiplusVersion = 17,
    GdiplusNotInitialized = 18,
    PropertyNotFound = 19,
    PropertyNotSupported = 20,
    ProfileNotFound = 21,
};
typedef Status GpStatus;
typedef DWORD ARGB;

enum DebugEventLevel { DebugEventLevelFatal, DebugEventLevelWarning };
typedef VOID(WINAPI *DebugEventProc)(DebugEventLevel level, CHAR *message);
typedef Status(WINAPI *NotificationHookProc)(ULONG_PTR *token);
typedef VOID(WINAPI *NotificationUnhookProc)(ULONG_PTR token);

struct GdiplusStartupInput {
    UINT32 GdiplusVersion;  // 1, 2 or 3
    DebugEventProc DebugEventCallback;
    BOOL SuppressBackgroundThread;  // then GdiplusStartupOutput is required
    BOOL SuppressExternalCodecs;
    GdiplusStartupInput(DebugEventProc debugEventCallback = nullptr, BOOL suppressBackgroundThread = FALSE,
                        BOOL suppressExternalCodecs = FALSE)
        : GdiplusVersion(1), DebugEventCallback(debugEventCallback),
          SuppressBackgroundThread(suppressBackgroundThread), SuppressExternalCodecs(suppressExternalCodecs) {}
};

struct GdiplusStartupOutput {
    NotificationHookProc NotificationHook;
    NotificationUnhookProc NotificationUnhook;
};

class Color {
public:
    Color() : Argb(MakeARGB(255, 0, 0, 0)) {}
    Color(BYTE r, BYTE g, BYTE b) : Argb(MakeARGB(255, r, g, b)) {}
    Color(BYTE a, BYTE r, BYTE g, BYTE b) : Argb(MakeARGB(a, r, g, b)) {}
    Color(ARGB argb) : Argb(argb) {}

    BYTE GetAlpha() const { return BYTE(Argb >> AlphaShift); }
    BYTE GetA() const { return GetAlpha(); }
    BYTE GetRed() const { return BYTE(Argb >> RedShift); }
    BYTE GetR() const { return GetRed(); }
    BYTE GetGreen() const { return BYTE(Argb >> GreenShift); }
    BYTE GetG() const { return GetGreen(); }
    BYTE GetBlue() const { return BYTE(Argb >> BlueShift); }
    BYTE GetB() const { return GetBlue(); }
    ARGB GetValue() const { return Argb; }
    VOID SetValue(ARGB argb) { Argb = argb; }

    static ARGB MakeARGB(BYTE a, BYTE r, BYTE g, BYTE b) {
        return (ARGB(a) << AlphaShift) | (ARGB(r) << RedShift) | (ARGB(g) << GreenShift) | (ARGB(b) << BlueShift);
    }

    enum { AlphaShift = 24, RedShift = 16, GreenShift = 8, BlueShift = 0 };
    enum : ARGB { Black = 0xFF000000, White = 0xFFFFFFFF, Transparent = 0x00FFFFFF };

protected:
    ARGB Argb;
};

// Opaque handles of the flat interface.
class GpImage {};
class GpBitmap : public GpImage {};

// A token for each successful startup; the last shutdown ends the session. Unknown tokens are ignored.
extern "C" __attribute__((visibility("default"))) Status WINAPI
GdiplusStartup(ULONG_PTR *token, const GdiplusStartupInput *input, GdiplusStartupOutput *output);
extern "C" __attribute__((visibility("default"))) VOID WINAPI GdiplusShutdown(ULONG_PTR token);

#ifndef WINGDIPAPI
#define WINGDIPAPI
#endif
namespace DllExports {
#define PAL_GDIPLUS_API extern "C" __attribute__((visibility("default"))) GpStatus WINGDIPAPI
PAL_GDIPLUS_API GdipCreateBitmapFromStream(IStream *stream, GpBitmap **bitmap);
PAL_GDIPLUS_API GdipLoadImageFromStream(IStream *stream, GpImage **image);
PAL_GDIPLUS_API GdipDisposeImage(GpImage *image);
PAL_GDIPLUS_API GdipGetImageWidth(GpImage *image, UINT *width);
PAL_GDIPLUS_API GdipGetImageHeight(GpImage *image, UINT *height);
// Straight (not premultiplied) ARGB.
PAL_GDIPLUS_API GdipBitmapGetPixel(GpBitmap *bitmap, INT x, INT y, ARGB *color);
// A 32-bpp top-down DIB section (BI_RGB, biHeight = -height) of BGRA pixels composited over the
// background: each channel is src * a + background * background alpha * (1 - a), alpha a + background
// alpha * (1 - a). Over Color(0, 0, 0, 0) the result is premultiplied BGRA; over an opaque colour, opaque.
PAL_GDIPLUS_API GdipCreateHBITMAPFromBitmap(GpBitmap *bitmap, HBITMAP *hbmReturn, ARGB background);
#undef PAL_GDIPLUS_API
}  // namespace DllExports

class Image {
public:
    Image(IStream *stream, BOOL /*useEmbeddedColorManagement*/ = FALSE) {
        lastResult = DllExports::GdipLoadImageFromStream(stream, &nativeImage);
    }
    virtual ~Image() {
        if (nativeImage) DllExports::GdipDisposeImage(nativeImage);
    }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // Never null: a failed decode is an object whose GetLastStatus() tells why.
    static Image *FromStream(IStream *stream, BOOL useEmbeddedColorManagement = FALSE) {
        return new Image(stream, useEmbeddedColorManagement);
    }

    UINT GetWidth() {
        UINT w = 0;
        SetStatus(DllExports::GdipGetImageWidth(nativeImage, &w));
        return w;
    }
    UINT GetHeight() {
        UINT h = 0;
        SetStatus(DllExports::GdipGetImageHeight(nativeImage, &h));
        return h;
    }
    // The last failure since the previous call (which it resets to Ok).
    Status GetLastStatus() const {
        Status s = lastResult;
        lastResult = Ok;
        return s;
    }

protected:
    Image() = default;
    Status SetStatus(Status s) const {
        if (s != Ok) lastResult = s;
        return s;
    }

    GpImage *nativeImage = nullptr;
    mutable Status lastResult = Ok;
};

class Bitmap : public Image {
public:
    Bitmap(IStream *stream, BOOL /*useEmbeddedColorManagement*/ = FALSE) {
        GpBitmap *b = nullptr;
        lastResult = DllExports::GdipCreateBitmapFromStream(stream, &b);
        nativeImage = b;
    }
    static Bitmap *FromStream(IStream *stream, BOOL useEmbeddedColorManagement = FALSE) {
        return new Bitmap(stream, useEmbeddedColorManagement);
    }

    Status GetHBITMAP(const Color &colorBackground, HBITMAP *hbmReturn) {
        return SetStatus(
            DllExports::GdipCreateHBITMAPFromBitmap(native(), hbmReturn, colorBackground.GetValue()));
    }
    Status GetPixel(INT x, INT y, Color *color) {
        if (!color) return SetStatus(InvalidParameter);
        ARGB argb = 0;
        Status s = SetStatus(DllExports::GdipBitmapGetPixel(native(), x, y, &argb));
        if (s == Ok) color->SetValue(argb);
        return s;
    }

private:
    GpBitmap *native() const { return static_cast<GpBitmap *>(nativeImage); }
};

}  // namespace Gdiplus
