// Bitmaps as GDI objects: a process-wide table from HBITMAP values to pixel buffers, the DIB and device
// bitmap forms, reading pixels out (GetObject, GetDIBits), copies and bitmap resources.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pal/gdi.h"

namespace {

// Beyond this many bytes of pixels an allocation is refused rather than attempted.
const uint64_t kMaxPixelBytes = 0x7FFFFFFFull;

// Each bitmap is held through a shared_ptr, so a caller that got it from the table keeps its
// pixels alive even if DeleteObject removes the handle meanwhile; copying is deleted because the
// destructor frees bits.
struct Bitmap {
    LONG width = 0;
    LONG height = 0;  // always positive; top_down gives the row order
    WORD bpp = 32;    // 24 or 32
    bool top_down = true;
    bool dib = false;  // DIB section (bits visible through GetObject) or device bitmap
    // Bytes from one row to the next in bits, padded to 4 bytes for DIB sections and 2 bytes for
    // device bitmaps.
    LONG stride = 0;
    BITMAPINFOHEADER header = {};  // DIB sections: the header they were made from
    BYTE *bits = nullptr;

    Bitmap() = default;
    Bitmap(const Bitmap &) = delete;
    Bitmap &operator=(const Bitmap &) = delete;
    ~Bitmap() { free(bits); }

    // Row y counted from the top of the picture.
    BYTE *row(LONG y) const { return bits + size_t(top_down ? y : height - 1 - y) * size_t(stride); }

    // Row y as BGRA; a 24-bpp source gives 0 in the fourth byte.
    void read_row(LONG y, BYTE *out) const {
        // For a bottom-up bitmap, row maps y 0 to the last row in memory, height - 1, so callers
        // always work from the top of the picture down.
        const BYTE *p = row(y);
        if (bpp == 32) {
            memcpy(out, p, size_t(width) * 4);
            return;
        }
        // 24-bpp pixels are 3 bytes apart in the source but 4 in the output, so both pointers step
        // by different amounts.
        for (LONG x = 0; x < width; ++x, p += 3, out += 4) {
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
            out[3] = 0;
        }
    }
    void write_row(LONG y, const BYTE *in) {
        BYTE *p = row(y);
        if (bpp == 32) {
            memcpy(p, in, size_t(width) * 4);
            return;
        }
        // For 24 bpp the fourth input byte is dropped.
        for (LONG x = 0; x < width; ++x, p += 3, in += 4) {
            p[0] = in[0];
            p[1] = in[1];
            p[2] = in[2];
        }
    }
};
using BitmapPtr = std::shared_ptr<Bitmap>;

// Rows are rounded up to whole 32-bit words: 3 pixels at 24 bpp is 72 bits, (72 + 31) / 32 = 3
// words, 12 bytes; 64-bit arithmetic keeps width * bpp from overflowing.
LONG dib_stride(LONG width, WORD bpp) { return LONG(((uint64_t(width) * bpp + 31) / 32) * 4); }
// Device rows round to 16 bits instead: the same 3 pixels give (72 + 15) / 16 = 5 units, 10 bytes.
LONG device_stride(LONG width, WORD bpp) { return LONG(((uint64_t(width) * bpp + 15) / 16) * 2); }

// A zeroed bitmap, or null with the last error set.
BitmapPtr make_bitmap(LONG width, LONG height, WORD bpp, bool top_down, bool dib) {
    // Only 24 and 32 bpp are stored, so any other depth from any caller is refused here.
    if (width <= 0 || height <= 0 || (bpp != 24 && bpp != 32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t stride = dib ? uint64_t(dib_stride(width, bpp)) : uint64_t(device_stride(width, bpp));
    // Comparing stride with the limit divided by height tests whether stride * height exceeds it
    // without computing a product that could overflow.
    if (stride > kMaxPixelBytes / uint64_t(height)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto b = std::make_shared<Bitmap>();
    // calloc gives the zeroed pixels promised, which bitmap_from_dib relies on for palette indices
    // it skips.
    b->bits = static_cast<BYTE *>(calloc(1, size_t(stride * uint64_t(height))));
    if (!b->bits) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->width = width;
    b->height = height;
    b->bpp = bpp;
    b->top_down = top_down;
    b->dib = dib;
    b->stride = LONG(stride);
    if (dib) {
        BITMAPINFOHEADER &h = b->header;
        h.biSize = sizeof(BITMAPINFOHEADER);
        h.biWidth = width;
        // The stored header keeps the DIB convention that a negative biHeight means top-down, and
        // GetDIBits reports it back.
        h.biHeight = top_down ? -height : height;
        h.biPlanes = 1;
        h.biBitCount = bpp;
        h.biCompression = BI_RGB;
        h.biSizeImage = DWORD(stride * uint64_t(height));
    }
    return b;
}

// GDI handle values live far above the kernel handle table's small numbers, and are never reused, so a
// deleted or made-up value is always recognised.
class Table {
public:
    // Handles rise by 4 from next_ and are never handed out twice, so a stale handle finds no
    // entry rather than another bitmap.
    HBITMAP insert(BitmapPtr b) {
        std::lock_guard<std::mutex> g(m_);
        uintptr_t v = next_;
        next_ += 4;
        objects_.emplace(v, std::move(b));
        return reinterpret_cast<HBITMAP>(v);
    }
    BitmapPtr get(HANDLE h) {
        std::lock_guard<std::mutex> g(m_);
        auto it = objects_.find(reinterpret_cast<uintptr_t>(h));
        return it == objects_.end() ? nullptr : it->second;
    }
    bool erase(HANDLE h) {
        // Declared before the lock guard, so it is destroyed after the guard unlocks; the pixel
        // buffer is freed without m_ held and other callers do not wait on free.
        BitmapPtr gone;  // freed outside the lock
        std::lock_guard<std::mutex> g(m_);
        auto it = objects_.find(reinterpret_cast<uintptr_t>(h));
        if (it == objects_.end()) return false;
        gone = std::move(it->second);
        objects_.erase(it);
        return true;
    }
    DWORD size() {
        std::lock_guard<std::mutex> g(m_);
        return DWORD(objects_.size());
    }

private:
    std::mutex m_;
    std::unordered_map<uintptr_t, BitmapPtr> objects_;
    uintptr_t next_ = 0x50000000;
};

Table &table() {
    static Table *t = new Table();  // outlives static destructors that may still delete objects
    return *t;
}

BitmapPtr bitmap_of(HANDLE h) {
    // A null handle fails without locking the table; null and unknown handles both report
    // ERROR_INVALID_HANDLE.
    BitmapPtr b = h ? table().get(h) : nullptr;
    if (!b) SetLastError(ERROR_INVALID_HANDLE);
    return b;
}

// A copy of src scaled nearest-neighbour to width x height in the given form.
BitmapPtr copy_scaled(const Bitmap &src, LONG width, LONG height, WORD bpp, bool top_down, bool dib) {
    BitmapPtr out = make_bitmap(width, height, bpp, top_down, dib);
    if (!out) return nullptr;
    // Both rows are BGRA at 4 bytes a pixel whatever the source and target depths, so read_row and
    // write_row do all the format conversion.
    std::vector<BYTE> in_row(size_t(src.width) * 4), out_row(size_t(width) * 4);
    LONG loaded = -1;
    for (LONG y = 0; y < height; ++y) {
        // Nearest source row by integer scaling: stretching 2 rows to 4 gives sy 0, 0, 1, 1;
        // int64_t keeps y * src.height from overflowing.
        LONG sy = LONG(int64_t(y) * src.height / height);
        // Consecutive output rows often share a source row, so the last one read is reused instead
        // of being converted again.
        if (sy != loaded) {
            src.read_row(sy, in_row.data());
            loaded = sy;
        }
        // With the same width no column mapping is needed and the source row is written unchanged.
        if (width == src.width) {
            out->write_row(y, in_row.data());
            continue;
        }
        for (LONG x = 0; x < width; ++x) {
            LONG sx = LONG(int64_t(x) * src.width / width);
            memcpy(&out_row[size_t(x) * 4], &in_row[size_t(sx) * 4], 4);
        }
        out->write_row(y, out_row.data());
    }
    return out;
}

// A packed DIB as a bitmap resource holds it: BITMAPINFOHEADER (or a later, longer header), masks for
// BI_BITFIELDS, the colour table, then rows padded to 4 bytes. Becomes a 32-bpp device bitmap.
BitmapPtr bitmap_from_dib(const BYTE *p, size_t n) {
    BITMAPINFOHEADER h;
    if (n < sizeof(h)) return nullptr;
    memcpy(&h, p, sizeof(h));
    // A biHeight of INT_MIN is refused because negating it for the height would overflow; a biSize
    // beyond n means the header claims more than the data holds.
    if (h.biSize < sizeof(h) || h.biSize > n || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT_MIN ||
        h.biPlanes != 1)
        return nullptr;
    WORD bpp = h.biBitCount;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return nullptr;
    // The colour table follows the whole header, however long biSize says it is.
    size_t table_at = h.biSize;
    if (h.biCompression == BI_BITFIELDS) {
        // Only the plain 8-8-8 layout that BI_RGB also means.
        DWORD masks[3];
        if (bpp != 32 || n < sizeof(h) + sizeof(masks)) return nullptr;
        memcpy(masks, p + sizeof(h), sizeof(masks));
        if (masks[0] != 0x00FF0000 || masks[1] != 0x0000FF00 || masks[2] != 0x000000FF) return nullptr;
        // Only a 40-byte header is followed by the masks; longer headers carry them inside
        // themselves, so the table stays at biSize.
        if (h.biSize == sizeof(h)) table_at += sizeof(masks);
    } else if (h.biCompression != BI_RGB) {
        return nullptr;
    }
    uint64_t colors = h.biClrUsed;
    if (bpp <= 8) {
        // Zero means a full table, for example 16 entries, 64 bytes, at 4 bpp; more entries than
        // the depth can index are refused. At 24 and 32 bpp any biClrUsed entries are still
        // skipped.
        if (colors == 0) colors = 1u << bpp;
        if (colors > (1u << bpp)) return nullptr;
    }
    uint64_t bits_at = table_at + colors * sizeof(RGBQUAD);
    LONG height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    uint64_t stride = uint64_t(dib_stride(h.biWidth, bpp));
    // The stride test checks stride * height against the bytes left by division, avoiding
    // overflow, so every row read below lies inside the data.
    if (bits_at > n || stride > (n - bits_at) / uint64_t(height)) return nullptr;

    // Resources always become 32-bpp top-down device bitmaps, whatever depth they were stored at.
    BitmapPtr out = make_bitmap(h.biWidth, height, 32, true, false);
    if (!out) return nullptr;
    const BYTE *palette = p + table_at;
    for (LONG y = 0; y < height; ++y) {
        // A positive biHeight stores the bottom row first, so picture row y is stored row height -
        // 1 - y.
        const BYTE *in = p + bits_at + stride * uint64_t(h.biHeight < 0 ? y : height - 1 - y);
        BYTE *o = out->row(y);
        for (LONG x = 0; x < h.biWidth; ++x, o += 4) {
            if (bpp == 24 || bpp == 32) {
                const BYTE *px = in + size_t(x) * (bpp / 8);
                o[0] = px[0];
                o[1] = px[1];
                o[2] = px[2];
                o[3] = bpp == 32 ? px[3] : 0;
                continue;
            }
            size_t bit = size_t(x) * bpp;
            // Pixels are packed from the high bit down: at 4 bpp, x = 3 starts at bit 12, in byte
            // 1, shifted by 8 - 4 - 4 = 0, giving the low nibble; at 1 bpp, x = 0 shifts by 7.
            unsigned index = (in[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
            // Only blue, green and red come from the RGBQUAD; an index past the table leaves the
            // pixel all zero, and the fourth byte stays 0 for palette images.
            if (index < colors) memcpy(o, palette + size_t(index) * 4, 3);
        }
    }
    return out;
}

}  // namespace

PALAPI BOOL DeleteObject(HGDIOBJ ho) {
    // Only bitmaps live in this table, so a handle to any other kind of GDI object fails here.
    if (!ho || !table().erase(ho)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

PALAPI int GetObjectW(HANDLE h, int c, LPVOID pv) {
    BitmapPtr b = bitmap_of(h);
    if (!b) return 0;
    // With no buffer the size needed is returned: a DIBSECTION for DIB sections, a BITMAP
    // otherwise.
    if (!pv) return b->dib ? int(sizeof(DIBSECTION)) : int(sizeof(BITMAP));
    if (c < int(sizeof(BITMAP))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAP bm = {};
    bm.bmWidth = b->width;
    bm.bmHeight = b->height;
    bm.bmWidthBytes = b->stride;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = b->bpp;
    // Pixel memory is exposed only for DIB sections; device bitmaps report null.
    bm.bmBits = b->dib ? b->bits : nullptr;
    // A buffer big enough for a BITMAP but not a DIBSECTION gets only the BITMAP, even for a DIB
    // section.
    if (b->dib && c >= int(sizeof(DIBSECTION))) {
        DIBSECTION ds = {};
        ds.dsBm = bm;
        ds.dsBmih = b->header;
        memcpy(pv, &ds, sizeof(ds));
        return int(sizeof(ds));
    }
    memcpy(pv, &bm, sizeof(bm));
    return int(sizeof(bm));
}

PALAPI int GetObjectA(HANDLE h, int c, LPVOID pv) { return GetObjectW(h, c, pv); }

PALAPI HBITMAP CreateDIBSection(HDC, const BITMAPINFO *pbmi, UINT usage, VOID **ppvBits, HANDLE hSection,
                                DWORD) {
    // Cleared first so every failure path leaves the caller's pointer null.
    if (ppvBits) *ppvBits = nullptr;
    if (!pbmi || hSection || (usage != DIB_RGB_COLORS && usage != DIB_PAL_COLORS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BITMAPINFOHEADER &h = pbmi->bmiHeader;
    bool plain = h.biCompression == BI_RGB;
    if (h.biCompression == BI_BITFIELDS && h.biBitCount == 32) {
        // The three DWORD masks are read from where the colour table starts, just after the
        // header.
        const DWORD *masks = reinterpret_cast<const DWORD *>(pbmi->bmiColors);
        plain = masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 && masks[2] == 0x000000FF;
    }
    if (h.biSize < sizeof(BITMAPINFOHEADER) || !plain || h.biPlanes != 1 || h.biHeight == INT_MIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // make_bitmap checks the depth and size; a negative biHeight gives a top-down bitmap of height
    // -biHeight.
    BitmapPtr b = make_bitmap(h.biWidth, h.biHeight < 0 ? -h.biHeight : h.biHeight, h.biBitCount, h.biHeight < 0,
                              true);
    if (!b) return nullptr;
    b->header.biXPelsPerMeter = h.biXPelsPerMeter;
    b->header.biYPelsPerMeter = h.biYPelsPerMeter;
    // Taken before the move, since b is empty once it is in the table.
    void *bits = b->bits;
    HBITMAP hb = table().insert(std::move(b));
    if (ppvBits) *ppvBits = bits;
    return hb;
}

PALAPI HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const VOID *lpBits) {
    if (nPlanes != 1 || nBitCount > 32) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Bitmaps made here are top-down device bitmaps with rows padded to 2 bytes, and lpBits is
    // copied as stride * height bytes in that layout, unconverted.
    BitmapPtr b = make_bitmap(nWidth, nHeight, WORD(nBitCount), true, false);
    if (!b) return nullptr;
    if (lpBits) memcpy(b->bits, lpBits, size_t(b->stride) * size_t(b->height));
    return table().insert(std::move(b));
}

PALAPI int GetDIBits(HDC, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi, UINT usage) {
    BitmapPtr b = bitmap_of(hbm);
    if (!b) return 0;
    if (!lpbmi || lpbmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) ||
        (usage != DIB_RGB_COLORS && usage != DIB_PAL_COLORS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAPINFOHEADER &h = lpbmi->bmiHeader;
    // With no buffer and biBitCount 0 the call only describes the bitmap: a DIB keeps the signed
    // height it was made with, and a device bitmap reports a positive one.
    if (!lpvBits && h.biBitCount == 0) {
        h.biWidth = b->width;
        h.biHeight = b->dib ? b->header.biHeight : b->height;
        h.biPlanes = 1;
        h.biBitCount = b->bpp;
        h.biCompression = BI_RGB;
        // The size uses DIB row padding even for a device bitmap, as that is the layout GetDIBits
        // writes.
        h.biSizeImage = DWORD(dib_stride(b->width, b->bpp)) * DWORD(b->height);
        h.biClrUsed = 0;
        h.biClrImportant = 0;
        return b->height;
    }
    // Pixels are given out only as 24- or 32-bit BI_RGB at the bitmap's own width, with no
    // stretching or palette.
    if ((h.biBitCount != 24 && h.biBitCount != 32) || h.biCompression != BI_RGB || h.biWidth != b->width ||
        h.biHeight == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LONG out_stride = dib_stride(b->width, h.biBitCount);
    if (!lpvBits) {
        // With a format but no buffer, only the image size for that bit count is filled in.
        h.biSizeImage = DWORD(out_stride) * DWORD(b->height);
        return b->height;
    }
    if (start >= UINT(b->height)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Lines are clamped to what remains: height 10, start 8, cLines 5 gives 2.
    UINT lines = cLines < UINT(b->height) - start ? cLines : UINT(b->height) - start;
    bool top_down = h.biHeight < 0;
    std::vector<BYTE> bgra(size_t(b->width) * 4);
    for (UINT r = 0; r < lines; ++r) {
        UINT scan = start + r;
        // Scan lines count from the top for a top-down request and from the bottom otherwise,
        // matching where each lands in the caller's buffer.
        b->read_row(LONG(top_down ? scan : UINT(b->height) - 1 - scan), bgra.data());
        // Output rows are out_stride bytes apart; padding bytes past the pixels keep whatever the
        // caller's buffer held.
        BYTE *out = static_cast<BYTE *>(lpvBits) + size_t(r) * size_t(out_stride);
        if (h.biBitCount == 32) {
            memcpy(out, bgra.data(), bgra.size());
            continue;
        }
        for (LONG x = 0; x < b->width; ++x) memcpy(out + size_t(x) * 3, &bgra[size_t(x) * 4], 3);
    }
    return int(lines);
}

PALAPI HANDLE CopyImage(HANDLE h, UINT type, int cx, int cy, UINT flags) {
    if (type != IMAGE_BITMAP || cx < 0 || cy < 0 || (flags & LR_MONOCHROME)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    BitmapPtr src = bitmap_of(h);
    if (!src) return nullptr;
    // A cx or cy of zero keeps that source dimension.
    LONG width = cx ? cx : src->width, height = cy ? cy : src->height;
    bool dib = (flags & LR_CREATEDIBSECTION) != 0;
    // With LR_COPYRETURNORG the original handle comes back when a copy would match it in size and
    // form.
    if ((flags & LR_COPYRETURNORG) && width == src->width && height == src->height && dib == src->dib) return h;
    // Device copies are always 32 bpp and top-down; DIB copies keep the source depth and are
    // bottom-up unless the source is a top-down DIB.
    WORD bpp = dib ? src->bpp : 32;
    bool top_down = dib ? (src->dib && src->top_down) : true;
    BitmapPtr copy = copy_scaled(*src, width, height, bpp, top_down, dib);
    if (!copy) return nullptr;
    HBITMAP out = table().insert(std::move(copy));
    // The original is erased only after the copy is in the table, so a failed copy leaves it in
    // place.
    if (flags & LR_COPYDELETEORG) table().erase(h);
    return out;
}

PALAPI HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName) {
    if (!hInstance) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    HRSRC res = FindResourceW(hInstance, lpBitmapName, RT_BITMAP);
    if (!res) return nullptr;
    HGLOBAL loaded = LoadResource(hInstance, res);
    const BYTE *data = loaded ? static_cast<const BYTE *>(LockResource(loaded)) : nullptr;
    if (!data) return nullptr;
    // SizeofResource gives the bound that every read bitmap_from_dib makes is checked against.
    BitmapPtr b = bitmap_from_dib(data, SizeofResource(hInstance, res));
    if (!b) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return table().insert(std::move(b));
}

// Counts the bitmaps created and not yet deleted.
PALAPI DWORD PalGdiLiveObjectCount(void) { return table().size(); }
