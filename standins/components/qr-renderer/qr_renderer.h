// The product's managed component (ITarnWickCPManaged): the QR renderer the QR tile calls and the sessions window
// the MFA tile opens at a session limit. Its class and interface, as the component serves them.
//
// How a test drives it: register it (winmachine register qr-renderer, RegisterOptions::qr_renderer); every call
// is recorded (qr_renderer_record.h: "image", "expand", "sessions" with the text passed, e.g. the server's user
// id for "sessions"); the REG_DWORD switches below make calls fail.
#pragma once

#include <windows.h>

#include "wide_string.h"

// {5E17A0C4-9D2B-4F63-8A51-0000000003F7}
DEFINE_GUID(CLSID_QrRendererComponent, 0x5E17A0C4, 0x9D2B, 0x4F63, 0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF7);
// {5E17A0C4-9D2B-4F63-8A51-0000000003F5}
DEFINE_GUID(IID_IQrRendererComponent, 0x5E17A0C4, 0x9D2B, 0x4F63, 0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF5);

// A dual interface: slots 3-6 IDispatch, 7 ToString, 8 GenerateImage, 9 ShowExpanded, 10 ShowSessions.
MIDL_INTERFACE("5E17A0C4-9D2B-4F63-8A51-0000000003F5")
IQrRendererComponent : public IDispatch {
public:
    STDMETHOD(ToString)(BSTR *text) PURE;
    // A QR code of text (or, for "message::..." text, a message image) as base64 PNG, possibly behind a
    // "data:image/png;base64," header.
    STDMETHOD(GenerateImage)(BSTR text, BSTR *image) PURE;
    // Shows the code enlarged in the component's window.
    STDMETHOD(ShowExpanded)(BSTR text) PURE;
    // Shows the user's server sessions (the user id the server gave) so the user can end some.
    STDMETHOD(ShowSessions)(BSTR user_id) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IQrRendererComponent, IID_IQrRendererComponent);

// Fault switches, REG_DWORD values read on every call.
#define QR_RENDERER_SETTINGS_KEY W("SOFTWARE\\Tarnwick Standins\\QrRenderer")
// "Fail"=1: GenerateImage and ShowExpanded return E_FAIL.
// "DataUrlPrefix"=1: the image text starts with "data:image/png;base64,".
// "SessionsFail"=1: ShowSessions returns E_FAIL (recorded with ok false).
