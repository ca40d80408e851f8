// Branding image download and the tiles' thumbnails.
#include "branding.h"

#include <objbase.h>
#include <wincodec.h>

#include <nlohmann/json.hpp>

#include <exception>

#include "bytes.h"
#include "com_ref.h"
#include "identity_constants.h"
#include "outside_image.h"
#include "server_calls.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using json = nlohmann::json;

// Every branding call, the JSON answer and each image download alike, waits at most this long.
constexpr DWORD kBrandingTimeoutMs = 15000;

// A conversion's outcome: S_OK with the PNG; WINCODEC_ERR_IMAGESIZEOUTOFRANGE when the picture declares more than
// the system decodes (width and height are the declared ones); a layout other than kAllowed (with the scans or
// entries counted) when it asks more work than the system gives a picture; any other failure when it cannot be read.
struct Transcoded {
    HRESULT hr = E_FAIL;
    std::string png;
    UINT width = 0, height = 0;
    // Set first in Transcode, before anything else can fail, so Fetch can test it ahead of hr and
    // tell a refused layout from an unreadable picture.
    OutsideImageLayout layout = OutsideImageLayout::kAllowed;
    // Filled by CheckOutsideImageLayout with the number of scans or icon entries it counted; the
    // too-many-entries log reports it.
    UINT counted = 0;
};

// Fills out in stages: the layout, then the declared size, then on success the PNG and the scaled
// size; the returned HRESULT is what the caller stores in out->hr.
HRESULT Transcode(const std::string &image, UINT maxSide, Transcoded *out) {
    // The layout decides before any decoder sees the bytes.
    out->layout = CheckOutsideImageLayout(image.data(), image.size(), &out->counted);
    // A refused layout returns before the imaging factory is even created, so no WIC decoder ever
    // parses such bytes.
    if (out->layout != OutsideImageLayout::kAllowed) return WINCODEC_ERR_BADIMAGE;
    ComRef<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  factory.put_void());
    if (FAILED(hr)) return hr;
    ComRef<IWICStream> input;
    // The stream wraps the string's own bytes, so image has to stay alive while the decoder uses
    // them; the const_cast only satisfies the non-const parameter.
    if (FAILED(hr = factory->CreateStream(input.put())) ||
        FAILED(hr = input->InitializeFromMemory(reinterpret_cast<BYTE *>(const_cast<char *>(image.data())),
                                                static_cast<DWORD>(image.size()))))
        return hr;
    // The declared size decides before any pixel is decoded.
    ComRef<IWICBitmapFrameDecode> frame;
    UINT width = 0, height = 0;
    hr = OpenOutsideImageFrame(factory.get(), input.get(), WICDecodeMetadataCacheOnDemand, frame.put(), &width, &height);
    // The declared size is stored before the failure check, so a WINCODEC_ERR_IMAGESIZEOUTOFRANGE
    // still carries the numbers Fetch logs; both stay 0 when the call did not set them.
    out->width = width;
    out->height = height;
    if (FAILED(hr)) return hr;
    if (width == 0 || height == 0) return E_FAIL;
    UINT targetWidth = width, targetHeight = height;
    // Only shrinks, and keeps the aspect ratio by fitting the longer side: 1000x500 at maxSide 256
    // gives 256x128, 300x1200 gives 64x256; a picture within maxSide keeps its size.
    if (width > maxSide || height > maxSide) {
        if (width < height) {
            targetHeight = maxSide;
            // The 64-bit product keeps maxSide * width from wrapping before the division.
            targetWidth = static_cast<UINT>(static_cast<ULONGLONG>(maxSide) * width / height);
        } else {
            targetWidth = maxSide;
            targetHeight = static_cast<UINT>(static_cast<ULONGLONG>(maxSide) * height / width);
        }
        // Integer division can reach 0 at extreme ratios, e.g. 100000x1 at 256 gives 256*1/100000
        // = 0, so each side is raised to at least 1.
        if (targetWidth == 0) targetWidth = 1;
        if (targetHeight == 0) targetHeight = 1;
    }
    ComRef<IWICBitmapScaler> scaler;
    ComRef<IWICFormatConverter> converter;
    // The frame is resized with Fant interpolation, then converted to 32bpp BGRA so the PNG
    // encoder always receives one fixed format.
    if (FAILED(hr = factory->CreateBitmapScaler(scaler.put())) ||
        FAILED(hr = scaler->Initialize(frame.get(), targetWidth, targetHeight, WICBitmapInterpolationModeFant)) ||
        FAILED(hr = factory->CreateFormatConverter(converter.put())) ||
        FAILED(hr = converter->Initialize(scaler.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr,
                                          0.0, WICBitmapPaletteTypeCustom)))
        return hr;
    ComRef<IStream> output;
    ComRef<IWICBitmapEncoder> encoder;
    ComRef<IWICBitmapFrameEncode> target;
    // The HGLOBAL stream grows as the encoder writes, and with TRUE it frees its memory when
    // released.
    if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, output.put())) ||
        FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put())) ||
        FAILED(hr = encoder->Initialize(output.get(), WICBitmapEncoderNoCache)) ||
        FAILED(hr = encoder->CreateNewFrame(target.put(), nullptr)) || FAILED(hr = target->Initialize(nullptr)) ||
        FAILED(hr = target->SetSize(targetWidth, targetHeight)))
        return hr;
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    if (FAILED(hr = target->SetPixelFormat(&format))) return hr;
    // SetPixelFormat may replace the requested format with the nearest one the encoder supports;
    // anything but BGRA is refused rather than written in another layout.
    if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    if (FAILED(hr = target->WriteSource(converter.get(), nullptr)) || FAILED(hr = target->Commit()) ||
        FAILED(hr = encoder->Commit()))
        return hr;
    // After the commits the stream's position is at its end, so its size comes from Stat and
    // reading restarts at offset 0.
    STATSTG stat{};
    if (FAILED(hr = output->Stat(&stat, STATFLAG_NONAME))) return hr;
    LARGE_INTEGER start{};
    if (FAILED(hr = output->Seek(start, STREAM_SEEK_SET, nullptr))) return hr;
    std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
    ULONG read = 0;
    // A short read counts as failure (E_FAIL when the call itself succeeded), so a partial PNG is
    // never returned.
    if (!bytes.empty() &&
        (FAILED(hr = output->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read)) || read != bytes.size()))
        return FAILED(hr) ? hr : E_FAIL;
    if (bytes.empty()) return E_FAIL;
    out->png = std::move(bytes);
    // On success the declared size stored earlier is replaced by the scaled size.
    out->width = targetWidth;
    out->height = targetHeight;
    return S_OK;
}

// Transcode with COM initialised for the thread as long as it needs it.
Transcoded TranscodeOnThread(const std::string &image, UINT maxSide) {
    Transcoded out;
    // RPC_E_CHANGED_MODE means the thread already runs COM in another mode, which still lets WIC
    // be used, so the transcode goes ahead.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
        out.hr = init;
        return out;
    }
    // Any exception becomes E_FAIL so the CoUninitialize below still runs, balancing a successful
    // CoInitializeEx.
    try {
        out.hr = Transcode(image, maxSide, &out);
    } catch (...) {
        out.hr = E_FAIL;
    }
    // Only a succeeded init (S_OK or S_FALSE) is balanced; RPC_E_CHANGED_MODE took no reference to
    // release.
    if (SUCCEEDED(init)) CoUninitialize();
    // Partial output is dropped, so callers can treat an empty png as failure.
    if (FAILED(out.hr)) out.png.clear();
    return out;
}

// 2 for missing settings, a non-200 answer, Success false, no usable candidate or a failed
// registry write; 1 for an oversize or unparsable answer, no Data object, an oversize image or an
// unreadable first candidate; 0 once stored or cleared.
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
    // Throws instead of returning, like get<bool> on a non-boolean Success, so the wrapper logs it
    // and answers 2.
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
    // A missing or empty QrCodeWatermarkUrl means the tenant has no watermark: cached thumbnails
    // are cleared and the fetch counts as done.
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
    // Candidates are tried in order until one transcodes; png stays empty while none has.
    for (size_t i = 0; i < candidates.size() && png.empty(); ++i) {
        const std::string &url = candidates[i];
        LogMessage(W("Downloading branding watermark image from %S"), url.c_str());
        ServerRequest image;
        image.url = url;
        image.timeoutMs = kBrandingTimeoutMs;
        image.maxBytes = kBrandingImageMaxBytes;
        const ServerAnswer got = CallServer(image);
        // An oversize image ends the whole fetch with 1 and a cleared cache, without trying the
        // remaining candidates.
        if (got.tooLarge) {
            LogMessage(W("Branding watermark image exceeds maximum size limit: %zu bytes (max: %zu bytes). URL: %S"),
                       got.refusedBytes, kBrandingImageMaxBytes, url.c_str());
            ClearTileThumbnails();
            return 1;
        }
        // A failed or empty download is skipped with nothing cleared, so the next candidate still
        // gets its chance.
        if (got.status != 200 || got.body.empty()) {
            LogMessage(W("Failed to download branding watermark image. Status: %d, URL: %S"), static_cast<int>(got.status),
                       url.c_str());
            continue;
        }
        Transcoded converted = TranscodeOnThread(got.body, kThumbnailMaxSide);
        // Refused by its layout before decoding: a failed download too.
        if (converted.layout == OutsideImageLayout::kTooManyScans) {
            LogMessage(W("Branding watermark at %S is a JPEG whose scans make more than %u passes over the picture; "
                         "refused as a failed download."),
                       url.c_str(), kOutsideImageMaxJpegPasses);
            continue;
        }
        if (converted.layout == OutsideImageLayout::kTooManyEntries) {
            LogMessage(W("Branding watermark at %S is an icon of %u entries, more than %u; refused as a failed download."),
                       url.c_str(), converted.counted, kOutsideImageMaxIconEntries);
            continue;
        }
        if (converted.hr == WINCODEC_ERR_IMAGESIZEOUTOFRANGE) {
            // Refused by its declared size before decoding: a failed download, which replaces nothing cached. (A
            // decoder that refuses the size itself leaves it unknown.)
            if (converted.width && converted.height)
                LogMessage(W("Branding watermark at %S declares %ux%u pixels, beyond %u on a side or %llu bytes decoded; refused as a failed download."),
                           url.c_str(), converted.width, converted.height, kOutsideImageMaxSide,
                           kOutsideImageMaxDecodedBytes);
            else
                LogMessage(W("Branding watermark at %S declares a size the decoder refuses; refused as a failed download."),
                           url.c_str());
            continue;
        }
        if (FAILED(converted.hr)) {
            LogMessage(W("Branding watermark at %S is not a readable image (%zu bytes); not caching it."), url.c_str(),
                       got.body.size());
            // Only an unreadable first candidate marks the branding unusable; an unreadable later
            // one leads to 2 when nothing else works.
            if (i == 0) firstUnreadable = true;
            continue;
        }
        png = std::move(converted.png);
        width = converted.width;
        height = converted.height;
        used = url;
        sourceBytes = got.body.size();
    }
    // Example: first candidate unreadable and second answering 404 gives 1 and cleared thumbnails;
    // first 404 and second unreadable gives 2 with the cache kept.
    if (png.empty()) {
        if (firstUnreadable) {
            ClearTileThumbnails();
            return 1;
        }
        return 2;
    }
    // The same Base64 text goes to all three tiles.
    const std::string text = EncodeBase64(png);
    const bool qr = WriteTileThumbnail(kQrTileClsid, "QRThumbnail", text);
    const bool push = WriteTileThumbnail(kPushTileClsid, "TileThumbnail", text);
    const bool mfa = WriteTileThumbnail(kMfaTileClsid, "TileThumbnail", text);
    // All three writes run before the check, so one failing leaves the others' new values in place
    // and the result is 2, try again.
    if (!(qr && push && mfa)) return 2;
    LogMessage(W("Branding watermark cached to QR/Push/MFA tile registry values (%ux%u PNG, %zu bytes, from %zu bytes source at %S)."),
               width, height, png.size(), sourceBytes, used.c_str());
    return 0;
}

}  // namespace

// Example: watermark "img/w.png" with apiBase "X/api/" gives "X/img/w.png" then "X/api/img/w.png";
// with apiBase "X" only "X/img/w.png".
std::vector<std::string> BrandingImageCandidates(const std::string &watermarkUrl, const std::string &apiBase) {
    // rfind at position 0 tests for a prefix; the scheme match is case-sensitive.
    if (watermarkUrl.rfind("http://", 0) == 0 || watermarkUrl.rfind("https://", 0) == 0) return {watermarkUrl};
    const std::string path = watermarkUrl[0] == '/' ? watermarkUrl : "/" + watermarkUrl;
    std::string api = apiBase;
    if (!api.empty() && api.back() == '/') api.pop_back();
    std::string host = api;
    // size() > 3 keeps the four-character suffix pointer inside the string; _stricmp lets "/API"
    // match as well.
    if (api.size() > 3 && _stricmp(api.c_str() + api.size() - 4, "/api") == 0) host = api.substr(0, api.size() - 4);
    std::vector<std::string> candidates{host + path};
    if (host != api) candidates.push_back(api + path);
    return candidates;
}

bool WriteTileThumbnail(const std::string &clsid, const std::string &valueName, const std::string &base64) {
    // An absent tile key counts as success, so a tile that is not installed never forces a retry.
    if (!CredentialProviderKeyExists(clsid)) return true;
    if (SetCredentialProviderValue(clsid, valueName, base64)) return true;
    LogMessage(W("Failed to write %S to registry for %S"), valueName.c_str(), clsid.c_str());
    return false;
}

void ClearTileThumbnails() {
    // Results are ignored; WriteTileThumbnail has already logged any failure.
    WriteTileThumbnail(kQrTileClsid, "QRThumbnail", "");
    WriteTileThumbnail(kPushTileClsid, "TileThumbnail", "");
    WriteTileThumbnail(kMfaTileClsid, "TileThumbnail", "");
}

bool TranscodeImageToPng(const std::string &image, UINT maxSide, std::string *png, UINT *width, UINT *height) {
    Transcoded out = TranscodeOnThread(image, maxSide);
    // Width and height are zeroed on failure, and png then arrives empty because TranscodeOnThread
    // cleared it.
    const bool ok = SUCCEEDED(out.hr);
    *png = std::move(out.png);
    *width = ok ? out.width : 0;
    *height = ok ? out.height : 0;
    return ok;
}

int FetchBrandingWatermark() {
    // Fetch throws on JSON of the wrong shape; every exception here becomes 2, try again later.
    try {
        return Fetch();
    } catch (const std::exception &e) {
        LogMessage(W("Exception while fetching branding watermark: %S"), e.what());
    } catch (...) {
        LogMessage(W("Unknown exception while fetching branding watermark"));
    }
    return 2;
}
