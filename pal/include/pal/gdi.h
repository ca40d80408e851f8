// Bitmaps as GDI objects, bitmap resources, and COM streams over global memory.
//
// HBITMAP values are GDI objects, not kernel handles: DeleteObject frees them, CloseHandle refuses them.
// Two kinds exist, as on Windows:
//   - DIB sections (CreateDIBSection, CopyImage with LR_CREATEDIBSECTION, GDI+ GetHBITMAP): 24 or 32 bpp,
//     bottom-up or top-down as their header says; GetObjectW gives DIBSECTION with bmBits.
//   - device bitmaps (CreateBitmap, LoadBitmapW, CopyImage without LR_CREATEDIBSECTION): GetObjectW gives
//     BITMAP with bmBits NULL. The display is 32 bpp, so LoadBitmapW and CopyImage make 32-bpp ones.
// GetDIBits reads the pixels of either kind; bmBits only exists for DIB sections.
// Objects are process-wide and may be created, read and deleted from any thread.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/com.h"
#include "pal/module.h"
#include "pal/accounts.h"  // GlobalAlloc, GlobalLock, GlobalUnlock, GlobalFree

// ---- bitmap structures ----
typedef DWORD COLORREF;
#ifndef RGB
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) ((BYTE)(rgb))
#define GetGValue(rgb) ((BYTE)(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) ((BYTE)((rgb) >> 16))
#endif

typedef struct tagBITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
} BITMAP, *PBITMAP, *LPBITMAP;

typedef struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD, *LPRGBQUAD;

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // negative: rows run top-down
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO, *PBITMAPINFO, *LPBITMAPINFO;

#pragma pack(push, 2)
typedef struct tagBITMAPFILEHEADER {
    WORD bfType;  // "BM"
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
} BITMAPFILEHEADER, *PBITMAPFILEHEADER, *LPBITMAPFILEHEADER;
#pragma pack(pop)

typedef struct tagDIBSECTION {
    BITMAP dsBm;  // bmHeight is positive; dsBmih.biHeight keeps the orientation
    BITMAPINFOHEADER dsBmih;
    DWORD dsBitfields[3];
    HANDLE dshSection;
    DWORD dsOffset;
} DIBSECTION, *PDIBSECTION, *LPDIBSECTION;

static_assert(sizeof(BITMAP) == 32 && sizeof(BITMAPINFOHEADER) == 40 && sizeof(BITMAPFILEHEADER) == 14 &&
                  sizeof(DIBSECTION) == 104,
              "bitmap structures have their Windows x64 sizes");

#define BI_RGB 0L
#define BI_RLE8 1L
#define BI_RLE4 2L
#define BI_BITFIELDS 3L
#define DIB_RGB_COLORS 0
#define DIB_PAL_COLORS 1

// ---- GDI objects ----
// TRUE for a live object; FALSE (ERROR_INVALID_HANDLE) for NULL, unknown or already deleted ones.
PALAPI BOOL DeleteObject(HGDIOBJ ho);
// Bitmaps only. pv NULL: the size the object's information needs (sizeof(DIBSECTION) for a DIB section,
// sizeof(BITMAP) otherwise). c >= sizeof(DIBSECTION) on a DIB section fills a DIBSECTION; c >= sizeof(BITMAP)
// fills a BITMAP; returns the bytes written, 0 on failure (smaller buffer: ERROR_INVALID_PARAMETER, not a
// bitmap: ERROR_INVALID_HANDLE).
PALAPI int GetObjectW(HANDLE h, int c, LPVOID pv);
PALAPI int GetObjectA(HANDLE h, int c, LPVOID pv);
#define GetObject GetObjectW

// hdc may be NULL. BI_RGB with 24 or 32 bits per pixel (BI_BITFIELDS 32 bpp with the 8-8-8 masks also);
// biHeight < 0 makes it top-down. The bits are zeroed. hSection must be NULL. Failure:
// ERROR_INVALID_PARAMETER, or ERROR_NOT_ENOUGH_MEMORY for more than 2 GB of pixels; *ppvBits NULL.
PALAPI HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO *pbmi, UINT usage, VOID **ppvBits, HANDLE hSection,
                                DWORD offset);
// A device bitmap of 24 or 32 bpp (planes 1); lpBits (may be NULL) holds top-down rows padded to 2 bytes.
// Other depths and a zero width or height (Windows' stock 1x1 bitmap) give ERROR_INVALID_PARAMETER.
PALAPI HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const VOID *lpBits);
// hdc may be NULL. lpvBits NULL: with biBitCount 0 fills the header with the bitmap's width, height, bit
// count and image size; otherwise only biSizeImage for the asked format. With lpvBits: copies cLines scan
// lines from start (counted in the asked orientation: from the bottom for biHeight > 0) converted to the
// asked BI_RGB 24 or 32 bpp format (the 4th byte of a 24-bpp source reads 0), and returns the lines copied.
PALAPI int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi,
                     UINT usage);

// ---- images (winuser) ----
#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define IMAGE_CURSOR 2
#define LR_DEFAULTCOLOR 0x00000000
#define LR_MONOCHROME 0x00000001
#define LR_COPYRETURNORG 0x00000004
#define LR_COPYDELETEORG 0x00000008
#define LR_LOADFROMFILE 0x00000010
#define LR_LOADTRANSPARENT 0x00000020
#define LR_DEFAULTSIZE 0x00000040
#define LR_VGACOLOR 0x00000080
#define LR_LOADMAP3DCOLORS 0x00001000
#define LR_CREATEDIBSECTION 0x00002000
#define LR_COPYFROMRESOURCE 0x00004000
#define LR_SHARED 0x00008000

// IMAGE_BITMAP only. cx/cy 0 keep the size; other sizes scale nearest-neighbour. The copy is a new object:
// with LR_CREATEDIBSECTION a DIB section of the source's depth (a DIB source keeps its orientation, a
// device bitmap becomes bottom-up), otherwise a 32-bpp device bitmap. LR_COPYRETURNORG returns the source
// itself when it already has that size and kind; LR_COPYDELETEORG deletes the source after a copy.
// NULL with ERROR_INVALID_HANDLE for a bad bitmap, ERROR_INVALID_PARAMETER for other image types and for
// LR_MONOCHROME.
PALAPI HANDLE CopyImage(HANDLE h, UINT type, int cx, int cy, UINT flags);
// The module's RT_BITMAP resource (a DIB: header, colour table, padded rows) of 1, 4, 8, 24 or 32 bpp as a
// 32-bpp device bitmap (a 32-bpp resource keeps its fourth byte). A missing resource gives FindResourceW's error (ERROR_RESOURCE_NAME_NOT_FOUND,
// ERROR_RESOURCE_TYPE_NOT_FOUND, ...); a malformed one ERROR_INVALID_DATA. hInstance NULL asks for the
// system's predefined bitmaps, which do not exist here: ERROR_RESOURCE_NAME_NOT_FOUND.
PALAPI HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName);
#define LoadBitmap LoadBitmapW

// ---- global memory: the pieces streams need ----
#ifndef GMEM_MODIFY
#define GMEM_MODIFY 0x0080
#endif
// Blocks are fixed (the handle is the pointer). GlobalSize is the usable size, at least what was asked.
PALAPI SIZE_T GlobalSize(HGLOBAL hMem);
// May move the block: the returned handle replaces hMem. GMEM_ZEROINIT zeroes the added bytes.
PALAPI HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);

// ---- streams (objidl) ----
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2
#define STGTY_STORAGE 1
#define STGTY_STREAM 2
#define STGTY_LOCKBYTES 3
#define STGTY_PROPERTY 4
#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1
#define STATFLAG_NOOPEN 2
#define LOCK_WRITE 1
#define LOCK_EXCLUSIVE 2
#define LOCK_ONLYONCE 4
#define STGC_DEFAULT 0
#ifndef STGM_READ
#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L
#define STGM_SHARE_EXCLUSIVE 0x00000010L
#define STGM_SHARE_DENY_WRITE 0x00000020L
#define STGM_SHARE_DENY_NONE 0x00000040L
#define STGM_CREATE 0x00001000L
#endif

typedef struct tagSTATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
} STATSTG;

DEFINE_GUID(IID_ISequentialStream, 0x0c733a30, 0x2a1c, 0x11ce, 0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d);
DEFINE_GUID(IID_IStream, 0x0000000c, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

MIDL_INTERFACE("0c733a30-2a1c-11ce-ade5-00aa0044773d")
ISequentialStream : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Read(void *pv, ULONG cb, ULONG *pcbRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(const void *pv, ULONG cb, ULONG *pcbWritten) = 0;
};
PAL_DECLARE_UUIDOF_GUID(ISequentialStream, IID_ISequentialStream);

MIDL_INTERFACE("0000000c-0000-0000-C000-000000000046")
IStream : public ISequentialStream {
public:
    virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                           ULARGE_INTEGER *plibNewPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyTo(IStream *pstm, ULARGE_INTEGER cb, ULARGE_INTEGER *pcbRead,
                                             ULARGE_INTEGER *pcbWritten) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Revert(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                                   DWORD dwLockType) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stat(STATSTG *pstatstg, DWORD grfStatFlag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IStream **ppstm) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IStream, IID_IStream);
typedef IStream *LPSTREAM;

// A stream over hGlobal (NULL: a new empty block). Its size starts as GlobalSize(hGlobal); writing past
// the end grows the block, which may move it (GetHGlobalFromStream gives the current handle). Clones share
// the block with their own seek position; with fDeleteOnRelease the block is freed with the last of them.
PALAPI HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM *ppstm);
// E_INVALIDARG for a stream CreateStreamOnHGlobal did not make.
PALAPI HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL *phglobal);

// ---- pal only ----
// GDI objects alive in this process (bitmaps), for leak checks.
PALAPI DWORD PalGdiLiveObjectCount(void);
// Images GDI+ has decoded successfully in this process so far.
PALAPI DWORD PalGdiplusDecodeCount(void);
