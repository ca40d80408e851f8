// Branding image download and the tiles' thumbnails.
#include "branding.h"

#include <objbase.h>
#include <wincodec.h>

#include <nlohmann/json.hpp>

#include <exception>

#include "bytes.h"
#include "identity_constants.h"
#include "server_calls.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using json = nlohmann::json;

constexpr DWORD kBrandingTimeoutMs = 15000;

// Releases a COM pointer at the end of its scope.
template <typename T>
struct Ref {
    T *p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
    T **operator&() { return &p; }
    T *operator->() const { return p; }
};

bool Transcode(const std::string &image, UINT maxSide, std::string *png, UINT *outWidth, UINT *outHeight) {
    Ref<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void **>(&factory))))
        return false;
    Ref<IWICStream> input;
    if (FAILED(factory->CreateStream(&input)) ||
        FAILED(input->InitializeFromMemory(reinterpret_cast<BYTE *>(const_cast<char *>(image.data())),
                                           static_cast<DWORD>(image.size()))))
        return false;
    Ref<IWICBitmapDecoder> decoder;
    Ref<IWICBitmapFrameDecode> frame;
    if (FAILED(factory->CreateDecoderFromStream(input.p, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) ||
        FAILED(decoder->GetFrame(0, &frame)))
        return false;
    UINT width = 0, height = 0;
    if (FAILED(frame->GetSize(&width, &height)) || width == 0 || height == 0) return false;
    UINT targetWidth = width, targetHeight = height;
    if (width > maxSide || height > maxSide) {
        if (width < height) {
            targetHeight = maxSide;
            targetWidth = static_cast<UINT>(static_cast<ULONGLONG>(maxSide) * width / height);
        } else {
            targetWidth = maxSide;
            targetHeight = static_cast<UINT>(static_cast<ULONGLONG>(maxSide) * height / width);
        }
        if (targetWidth == 0) targetWidth = 1;
        if (targetHeight == 0) targetHeight = 1;
    }
    Ref<IWICBitmapScaler> scaler;
    Ref<IWICFormatConverter> converter;
    if (FAILED(factory->CreateBitmapScaler(&scaler)) ||
        FAILED(scaler->Initialize(frame.p, targetWidth, targetHeight, WICBitmapInterpolationModeFant)) ||
        FAILED(factory->CreateFormatConverter(&converter)) ||
        FAILED(converter->Initialize(scaler.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)))
        return false;
    Ref<IStream> output;
    Ref<IWICBitmapEncoder> encoder;
    Ref<IWICBitmapFrameEncode> target;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &output)) ||
        FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) ||
        FAILED(encoder->Initialize(output.p, WICBitmapEncoderNoCache)) || FAILED(encoder->CreateNewFrame(&target, nullptr)) ||
        FAILED(target->Initialize(nullptr)) || FAILED(target->SetSize(targetWidth, targetHeight)))
        return false;
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    if (FAILED(target->SetPixelFormat(&format)) || !IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA) ||
        FAILED(target->WriteSource(converter.p, nullptr)) || FAILED(target->Commit()) || FAILED(encoder->Commit()))
        return false;
    STATSTG stat{};
    if (FAILED(output->Stat(&stat, STATFLAG_NONAME))) return false;
    LARGE_INTEGER start{};
    if (FAILED(output->Seek(start, STREAM_SEEK_SET, nullptr))) return false;
    std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
    ULONG read = 0;
    if (!bytes.empty() && (FAILED(output->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read)) ||
                           read != bytes.size()))
        return false;
    *png = std::move(bytes);
    *outWidth = targetWidth;
    *outHeight = targetHeight;
    return !png->empty();
}

int Fetch() {
    if (GetSettingValue(kValueBaseDirectory).empty()) {
        LogMessage(W("BaseDirectory is not set in the registry. Skipping branding watermark fetch."));
        return 2;
    }
    const std::string base = GetServiceValues().baseUrl;
    if (base.empty()) {
        LogMessage(W("BaseURL is not initialized. Skipping branding watermark fetch."));
        return 2;
    }
    ServerRequest request;
    request.path = "/v1.4/branding";
    request.timeoutMs = kBrandingTimeoutMs;
    request.maxBytes = kBrandingAnswerMaxBytes;
    LogMessage(W("Fetching branding info from %S"), (base + request.path).c_str());
    const ServerAnswer answer = CallServer(request);
    if (answer.status != 200) {
        LogMessage(W("Branding endpoint returned status %d"), static_cast<int>(answer.status));
        return 2;
    }
    if (answer.tooLarge) {
        LogMessage(W("Branding response size exceeds maximum limit: %zu bytes (max: %d bytes). URL: %S"),
                   answer.refusedBytes, static_cast<int>(kBrandingAnswerMaxBytes), answer.url.c_str());
        return 1;
    }
    json body;
    try {
        body = json::parse(answer.body);
    } catch (const json::parse_error &e) {
        LogMessage(W("Failed to parse branding response JSON: %S"), e.what());
        return 1;
    }
    if (!body.is_object()) throw std::runtime_error("branding response is not a JSON object");
    auto success = body.find("Success");
    if (success == body.end() || !success->get<bool>()) {
        LogMessage(W("Branding response Success flag is false."));
        return 2;
    }
    auto data = body.find("Data");
    if (data == body.end() || !data->is_object()) {
        LogMessage(W("Branding response does not contain Data object."));
        return 1;
    }
    auto member = data->find("QrCodeWatermarkUrl");
    const std::string watermark = member == data->end() ? std::string() : member->get<std::string>();
    if (watermark.empty()) {
        LogMessage(W("Branding response has no QrCodeWatermarkUrl. Clearing cached watermark."));
        ClearTileThumbnails();
        return 0;
    }

    const std::vector<std::string> candidates = BrandingImageCandidates(watermark, base);
    bool firstUnreadable = false;
    std::string png, used;
    size_t sourceBytes = 0;
    UINT width = 0, height = 0;
    for (size_t i = 0; i < candidates.size() && png.empty(); ++i) {
        const std::string &url = candidates[i];
        LogMessage(W("Downloading branding watermark image from %S"), url.c_str());
        ServerRequest image;
        image.url = url;
        image.timeoutMs = kBrandingTimeoutMs;
        image.maxBytes = kBrandingImageMaxBytes;
        const ServerAnswer got = CallServer(image);
        if (got.tooLarge) {
            LogMessage(W("Branding watermark image exceeds maximum size limit: %zu bytes (max: %zu bytes). URL: %S"),
                       got.refusedBytes, kBrandingImageMaxBytes, url.c_str());
            ClearTileThumbnails();
            return 1;
        }
        if (got.status != 200 || got.body.empty()) {
            LogMessage(W("Failed to download branding watermark image. Status: %d, URL: %S"), static_cast<int>(got.status),
                       url.c_str());
            continue;
        }
        if (!TranscodeImageToPng(got.body, kThumbnailMaxSide, &png, &width, &height)) {
            LogMessage(W("Branding watermark at %S is not a readable image (%zu bytes); not caching it."), url.c_str(),
                       got.body.size());
            if (i == 0) firstUnreadable = true;
            png.clear();
            continue;
        }
        used = url;
        sourceBytes = got.body.size();
    }
    if (png.empty()) {
        if (firstUnreadable) {
            ClearTileThumbnails();
            return 1;
        }
        return 2;
    }
    const std::string text = EncodeBase64(png);
    const bool qr = WriteTileThumbnail(kQrTileClsid, "QRThumbnail", text);
    const bool push = WriteTileThumbnail(kPushTileClsid, "TileThumbnail", text);
    const bool mfa = WriteTileThumbnail(kMfaTileClsid, "TileThumbnail", text);
    if (!(qr && push && mfa)) return 2;
    LogMessage(W("Branding watermark cached to QR/Push/MFA tile registry values (%ux%u PNG, %zu bytes, from %zu bytes source at %S)."),
               width, height, png.size(), sourceBytes, used.c_str());
    return 0;
}

}  // namespace

std::vector<std::string> BrandingImageCandidates(const std::string &watermarkUrl, const std::string &apiBase) {
    if (watermarkUrl.rfind("http://", 0) == 0 || watermarkUrl.rfind("https://", 0) == 0) return {watermarkUrl};
    const std::string path = watermarkUrl[0] == '/' ? watermarkUrl : "/" + watermarkUrl;
    std::string api = apiBase;
    if (!api.empty() && api.back() == '/') api.pop_back();
    std::string host = api;
    if (api.size() > 3 && _stricmp(api.c_str() + api.size() - 4, "/api") == 0) host = api.substr(0, api.size() - 4);
    std::vector<std::string> candidates{host + path};
    if (host != api) candidates.push_back(api + path);
    return candidates;
}

bool WriteTileThumbnail(const std::string &clsid, const std::string &valueName, const std::string &base64) {
    if (!CredentialProviderKeyExists(clsid)) return true;
    if (SetCredentialProviderValue(clsid, valueName, base64)) return true;
    LogMessage(W("Failed to write %S to registry for %S"), valueName.c_str(), clsid.c_str());
    return false;
}

void ClearTileThumbnails() {
    WriteTileThumbnail(kQrTileClsid, "QRThumbnail", "");
    WriteTileThumbnail(kPushTileClsid, "TileThumbnail", "");
    WriteTileThumbnail(kMfaTileClsid, "TileThumbnail", "");
}

bool TranscodeImageToPng(const std::string &image, UINT maxSide, std::string *png, UINT *width, UINT *height) {
    png->clear();
    *width = *height = 0;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return false;
    bool ok = false;
    try {
        ok = Transcode(image, maxSide, png, width, height);
    } catch (...) {
        ok = false;
    }
    if (SUCCEEDED(init)) CoUninitialize();
    if (!ok) png->clear();
    return ok;
}

int FetchBrandingWatermark() {
    try {
        return Fetch();
    } catch (const std::exception &e) {
        LogMessage(W("Exception while fetching branding watermark: %S"), e.what());
    } catch (...) {
        LogMessage(W("Unknown exception while fetching branding watermark"));
    }
    return 2;
}
