// The outside component that draws QR codes and message images as base64 PNG text.
#pragma once

#include <windows.h>

#include <string>

// {5E17A0C4-9D2B-4F63-8A51-0000000003F7}
inline constexpr CLSID CLSID_QrImageRenderer = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF7}};
// {5E17A0C4-9D2B-4F63-8A51-0000000003F5}
inline constexpr IID IID_IQrImageRenderer = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF5}};

// The component's interface as the tile calls it: a dual interface whose first own slots the tile does not use.
struct IQrImageRenderer : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;
    virtual HRESULT STDMETHODCALLTYPE GenerateImage(BSTR text, BSTR *imageText) = 0;  // slot 8
    virtual HRESULT STDMETHODCALLTYPE ShowExpanded(BSTR text) = 0;                   // slot 9
};

// The image text for a payload or "message::..." text; empty when the component is missing or fails.
std::string RenderQrImage(const std::string &text);
// Shows the QR code enlarged in the component's window; nothing when the component is unavailable.
void ShowExpandedQr(const std::string &imageText);
