// Calls of the outside renderer component. Nothing is cached: each use creates the component anew.
#include "QrRenderer.h"

#include <ole2.h>

#include "trace_log.h"
#include "wide_string.h"

namespace {

// Created, running and asked for the renderer interface; null (logged) when any step fails.
IQrImageRenderer *CreateRenderer() {
    // COM is entered apartment-threaded on the calling thread every time, and its result is
    // ignored. Whether a renderer comes back depends only on the creation steps that follow.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IUnknown *unknown = nullptr;
    IQrImageRenderer *renderer = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_QrImageRenderer, nullptr, CLSCTX_ALL, IID_IUnknown,
                                  reinterpret_cast<void **>(&unknown));
    // Each step runs only while the previous one succeeded, so hr ends up holding the first
    // failure. OleRun puts the object into the running state before the renderer interface is
    // requested.
    if (SUCCEEDED(hr)) hr = OleRun(unknown);
    if (SUCCEEDED(hr)) hr = unknown->QueryInterface(IID_IQrImageRenderer, reinterpret_cast<void **>(&renderer));
    // The IUnknown reference is dropped on every path. On success the caller owns only the
    // renderer reference and must Release it.
    if (unknown) unknown->Release();
    if (FAILED(hr) || renderer == nullptr) {
        LogMessage(W("Failed to create DotNetCOMPtr"));
        return nullptr;
    }
    return renderer;
}

BSTR ToBstr(const std::string &text) {
    // This first call only measures. n is the UTF-16 length, or 0 for empty text or a failed
    // conversion, and in that case an empty BSTR is allocated instead of none.
    int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n > 0 ? n : 0));
    if (b && n > 0) MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), b, n);
    return b;
}

std::string FromBstr(BSTR b) {
    if (b == nullptr) return std::string();
    int len = static_cast<int>(SysStringLen(b));
    int n = WideCharToMultiByte(CP_ACP, 0, b, len, nullptr, 0, nullptr, nullptr);
    // n counts bytes in the ANSI code page, so it can exceed the BSTR's character count. No
    // terminator is counted because the length is passed explicitly.
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, b, len, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

std::string RenderQrImage(const std::string &text) {
    IQrImageRenderer *renderer = CreateRenderer();
    if (renderer == nullptr) return std::string();
    BSTR in = ToBstr(text);
    BSTR out = nullptr;
    std::string image;
    // If the input BSTR could not be allocated, the call is skipped and the result is an empty
    // image, the same as a component failure.
    if (in && SUCCEEDED(renderer->GenerateImage(in, &out))) image = FromBstr(out);
    SysFreeString(in);
    SysFreeString(out);
    renderer->Release();
    return image;
}

void ShowExpandedQr(const std::string &imageText) {
    IQrImageRenderer *renderer = CreateRenderer();
    if (renderer == nullptr) return;
    BSTR in = ToBstr(imageText);
    if (in) renderer->ShowExpanded(in);
    SysFreeString(in);
    renderer->Release();
}
