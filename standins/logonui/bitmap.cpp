// Reading the pixels of the bitmaps tiles show: the tile keeps (and later deletes) what it hands over with
// SetFieldBitmap, so the screen model keeps a copy.
#include "internal.h"

#include <wingdi.h>

namespace logonui {

std::optional<Bitmap> CopyBitmap(HBITMAP bitmap) {
    if (!bitmap) return std::nullopt;
    DIBSECTION ds = {};
    int got = GetObjectW(bitmap, sizeof(DIBSECTION), &ds);
    if (got < int(sizeof(BITMAP))) return std::nullopt;
    const BITMAP &bm = ds.dsBm;
    if (bm.bmWidth <= 0 || bm.bmHeight <= 0 || bm.bmWidth > 16384 || bm.bmHeight > 16384) return std::nullopt;
    if (!bm.bmBits || (bm.bmBitsPixel != 24 && bm.bmBitsPixel != 32)) {
        // A device bitmap: ask for its rows as top-down 32-bit pixels.
        BITMAPINFO bi = {};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = bm.bmWidth;
        bi.bmiHeader.biHeight = -bm.bmHeight;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        Bitmap out;
        out.width = bm.bmWidth;
        out.height = bm.bmHeight;
        out.argb.resize(size_t(out.width) * size_t(out.height));
        if (GetDIBits(nullptr, bitmap, 0, UINT(bm.bmHeight), out.argb.data(), &bi, DIB_RGB_COLORS) != bm.bmHeight)
            return std::nullopt;
        for (uint32_t &p : out.argb) p |= 0xFF000000u;
        return out;
    }
    // A DIB section is bottom-up unless its header says otherwise.
    bool top_down = got >= int(sizeof(DIBSECTION)) && ds.dsBmih.biHeight < 0;
    Bitmap out;
    out.width = bm.bmWidth;
    out.height = bm.bmHeight;
    out.argb.resize(size_t(out.width) * size_t(out.height));
    const BYTE *bits = static_cast<const BYTE *>(bm.bmBits);
    size_t stride = bm.bmWidthBytes > 0 ? size_t(bm.bmWidthBytes) : ((size_t(bm.bmWidth) * bm.bmBitsPixel + 31) / 32) * 4;
    size_t bytes_pp = bm.bmBitsPixel / 8;
    for (int y = 0; y < out.height; ++y) {
        const BYTE *row = bits + stride * size_t(top_down ? y : out.height - 1 - y);
        for (int x = 0; x < out.width; ++x) {
            const BYTE *p = row + size_t(x) * bytes_pp;
            uint32_t a = bytes_pp == 4 ? p[3] : 0xFF;
            out.argb[size_t(y) * size_t(out.width) + size_t(x)] = (a << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        }
    }
    return out;
}

void DeleteBitmap(HBITMAP bitmap) {
    if (bitmap) DeleteObject(bitmap);
}


}  // namespace logonui
