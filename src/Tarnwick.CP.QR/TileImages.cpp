// Field 0: the branding thumbnail (with the built-in bitmap as fallback) and the QR and message images that
// the renderer component draws as base64 PNG text.
#include <windows.h>

#include "Credential.h"
#include "QrRenderer.h"
#include "com_server.h"
#include "identity_constants.h"
#include "settings_store.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Everything up to and including the first comma is a header (a data URL's, for one).
std::string WithoutPrefix(const std::string &text) {
    // For "data:image/png;base64,AAAA" the result is "AAAA". A text without a comma is returned
    // unchanged.
    size_t comma = text.find(',');
    return comma == std::string::npos ? text : text.substr(comma + 1);
}

}  // namespace

// The branding bitmap is looked up by the QR tile's CLSID and the "QRThumbnail" name.
HBITMAP LoadTileBitmap() { return LoadBrandingTileBitmap(WideToUtf8(kQrTileClsidW), "QRThumbnail"); }

// The field id is ignored, so any field asked for gets the tile bitmap. A null output pointer
// fails with E_INVALIDARG.
IFACEMETHODIMP CWinCredential::GetBitmapValue(DWORD, HBITMAP *phbmp) {
    if (phbmp == nullptr) return E_INVALIDARG;
    *phbmp = LoadTileBitmap();
    return S_OK;
}

// All of this runs under _fieldLock. Without an events sink nothing changes, not even the stored
// handle.
void CWinCredential::SetBitmapValue(const std::string &imageText) {
    std::lock_guard<std::recursive_mutex> lock(_fieldLock);
    if (_events == nullptr) {
        LogMessage(W("SetBitmapValue: _pCredProvCredentialEvents is NULL"));
        return;
    }
    if (!imageText.empty()) {
        LogMessage(W("Changing QR Code Image..."));
        HBITMAP bitmap = Base64PngToBitmap(WithoutPrefix(imageText));
        // If decoding fails, the current image stays on the tile.
        if (bitmap) {
            LogMessage(W("QR Code changed."));
            _events->SetFieldBitmap(this, QFI_TILEIMAGE, bitmap);
            // The old handle is deleted only after the new one has been handed to SetFieldBitmap,
            // so _hTileBitmap always holds the bitmap set last.
            if (_hTileBitmap) DeleteObject(_hTileBitmap);
            _hTileBitmap = bitmap;
        }
        return;
    }
    LogMessage(W("Clearing the QR Code Image"));
    // Empty text puts the branding bitmap back in place of the QR code.
    HBITMAP bitmap = LoadTileBitmap();
    if (bitmap) {
        _events->SetFieldBitmap(this, QFI_TILEIMAGE, bitmap);
        LogMessage(W("QR Code Image is cleared."));
        if (_hTileBitmap) DeleteObject(_hTileBitmap);
        _hTileBitmap = bitmap;
    }
}

void CWinCredential::SetQrImageText(const std::string &imageText, bool apply) {
    std::string copy;
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        // The text is stored even when apply is false, so a later SetBitmapValue of the stored
        // text can show it.
        _qrImageText = imageText;
        copy = _qrImageText;
    }
    if (apply) SetBitmapValue(copy);
}

void CWinCredential::RenderAndShowQr(const std::string &text) {
    // Rendering runs outside _fieldLock. The lock guards only the store.
    std::string image = RenderQrImage(text);
    {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _qrImageText = image;
    }
    SetBitmapValue(image);
}
