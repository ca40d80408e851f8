// The sign-in tiles' shared helpers.
#include "tile_helpers.h"

#include <netlistmgr.h>
#include <objidl.h>
#include <gdiplus.h>
#include <shlwapi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bytes.h"
#include "com_server.h"
#include "logon_packing.h"
#include "outside_image.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// The size check comes first, so the offset never starts before the text; an empty suffix always
// matches.
bool EndsWithIgnoreCase(const WString &text, const WString &suffix) {
    return text.size() >= suffix.size() &&
           _wcsicmp(text.c_str() + (text.size() - suffix.size()), suffix.c_str()) == 0;
}

// The last decoded thumbnail. It goes with the module: LogonUI may unload the DLL and load it again.
struct ThumbnailCache {
    // Guards text and bitmap; LoadBrandingTileBitmap holds it across the decode and the copy.
    std::mutex lock;
    // The registry text that bitmap was decoded from, compared on each load to skip a repeated
    // decode.
    std::string text;
    HBITMAP bitmap = nullptr;
    ~ThumbnailCache() {
        if (bitmap) DeleteObject(bitmap);
    }
};

// A function-local static, built on first use with thread-safe initialisation and destroyed when
// the module unloads, which frees the cached bitmap.
ThumbnailCache &Cache() {
    static ThumbnailCache cache;
    return cache;
}

// Loads a fresh bitmap on every call; the caller owns it and may delete it.
HBITMAP BuiltInTileBitmap() { return LoadBitmapW(DllModuleHandle, MAKEINTRESOURCEW(101)); }

// GDI+ is started at most once per load of the module, on the first decode; concurrent first calls
// wait until it is done.
void EnsureGdiplus() {
    static std::once_flag once;
    std::call_once(once, [] {
        Gdiplus::GdiplusStartupInput input;
        ULONG_PTR token = 0;
        Gdiplus::GdiplusStartup(&token, &input, nullptr);
    });
}

}  // namespace

// A missing value gives 3000 ms. Examples: "200" gives 500, the floor; "1500ms" gives 1500, since
// strtoll stops at the first non-digit and only text with no leading number is refused; "abc" or
// "99999999999" are logged and give 3000.
int GetCheckInterval() {
    std::string text = GetSettingValue("CheckInterval");
    int interval = 3000;
    if (!text.empty()) {
        const char *p = text.c_str();
        char *end = nullptr;
        // errno is cleared so that ERANGE can only come from this strtoll.
        errno = 0;
        long long value = strtoll(p, &end, 10);
        if (end == p || errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
            LogMessage(W("Error in getting CheckInterval from Registry"));
            interval = 3000;
        } else {
            interval = value < 500 ? 500 : static_cast<int>(value);
        }
    }
    LogMessage(W("Check Interval is set as %d"), interval);
    return interval;
}

// Upper-casing lets callers compare the result with upper-case text however the value was stored;
// any failure gives an empty string.
std::string GetLastLoggedOnProvider() {
    char buffer[256] = {};
    // One byte less than the zeroed buffer, so a value that fills the read still ends in zero; a
    // longer value fails the query.
    DWORD size = 255;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    LSTATUS status = RegQueryValueExA(key, "LastLoggedOnProvider", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::string();
    // size counts the terminator the registry stored; strnlen drops it and anything after an
    // embedded zero.
    std::string value(buffer, strnlen(buffer, size < sizeof(buffer) ? size : sizeof(buffer) - 1));
    for (char &c : value) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return value;
}

// Logs the host process, its uptime and the DLL that the CLSID's InprocServer32 names. The last
// error is saved and restored and every exception is swallowed, so this logging never changes what
// the caller sees.
void ProviderHost(const char *tag, LPCWSTR clsidText, int usageScenario) {
    DWORD saved = GetLastError();
    try {
        WCHAR image[MAX_PATH + 1] = {};
        WString process = GetModuleFileNameW(nullptr, image, MAX_PATH) ? WString(image) : WString(W("(unknown)"));
        ULONGLONG uptime = GetTickCount64() / 1000;

        WString inproc;
        WString keyPath = WString(W("CLSID\\")) + clsidText + W("\\InprocServer32");
        // The WCHAR past the 2048 bytes read stays zero, so the data ends in a terminator even
        // when the stored value has none.
        BYTE data[2048 + sizeof(WCHAR)] = {};
        DWORD size = 2048;
        DWORD type = 0;
        HKEY key = nullptr;
        LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key);
        if (status == ERROR_SUCCESS) {
            status = RegQueryValueExW(key, nullptr, nullptr, &type, data, &size);
            RegCloseKey(key);
        }
        if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // size is in bytes; trailing zeros the registry counted are stripped so the suffix
            // test sees the real end of the path.
            inproc.assign(reinterpret_cast<const WCHAR *>(data), size / sizeof(WCHAR));
            while (!inproc.empty() && inproc.back() == 0) inproc.pop_back();
        } else {
            // On a failed open or read, or a value of another type, the logged path is replaced by
            // a note carrying the LSTATUS code.
            char text[48];
            snprintf(text, sizeof(text), "(read failed: %d)", static_cast<int>(status));
            inproc = Utf8ToWide(text);
        }
        const WString namModuleName = W("acnampwdcredprovider.dll");
        // wrapped is yes when the registered DLL path ends in this module name, compared
        // case-insensitively; nam_module gives a file path only when that module is loaded in this
        // process.
        bool wrapped = EndsWithIgnoreCase(inproc, namModuleName);
        WString namModule = W("not loaded");
        HMODULE nam = GetModuleHandleW(namModuleName.c_str());
        WCHAR namPath[MAX_PATH + 1] = {};
        if (nam && GetModuleFileNameW(nam, namPath, MAX_PATH)) namModule = namPath;

        LogMessage(W("ProviderHost: %S cpus=%d process='%s' pid=%lu uptime_s=%llu InprocServer32='%s' wrapped=%s nam_module=%s"),
                   tag, usageScenario, process.c_str(), static_cast<DWORD>(GetCurrentProcessId()), uptime,
                   inproc.c_str(), wrapped ? W("yes") : W("no"), namModule.c_str());
    } catch (...) {
    }
    SetLastError(saved);
}

// Logs the connectivity that the Network List Manager reports, saving the last error and
// swallowing exceptions as ProviderHost does.
void NetworkState(const char *tag) {
    DWORD saved = GetLastError();
    try {
        // S_OK or S_FALSE is balanced by the CoUninitialize at the end; a failure, such as a
        // thread already in another apartment mode, leaves the thread's COM state alone.
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        INetworkListManager *manager = nullptr;
        NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
        HRESULT hr = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                      reinterpret_cast<void **>(&manager));
        if (SUCCEEDED(hr)) hr = manager->GetConnectivity(&connectivity);
        ULONGLONG uptime = GetTickCount64() / 1000;
        if (FAILED(hr)) {
            LogMessage(W("NetworkState: %S: Network List Manager unavailable (hr=0x%08X) uptime_s=%llu"), tag,
                       static_cast<unsigned>(hr), uptime);
        } else {
            static const struct {
                DWORD flag;
                const char *name;
            } names[] = {{0x1, "IPV4_NOTRAFFIC"}, {0x10, "IPV4_SUBNET"},    {0x20, "IPV4_LOCALNETWORK"},
                         {0x40, "IPV4_INTERNET"}, {0x2, "IPV6_NOTRAFFIC"},  {0x100, "IPV6_SUBNET"},
                         {0x200, "IPV6_LOCALNETWORK"}, {0x400, "IPV6_INTERNET"}};
            DWORD value = static_cast<DWORD>(connectivity);
            std::string text;
            // Example: 0x41 logs "IPV4_NOTRAFFIC|IPV4_INTERNET"; 0 logs "DISCONNECTED"; bits that
            // none of the names cover log "NONE".
            for (const auto &n : names) {
                if (!(value & n.flag)) continue;
                if (!text.empty()) text += '|';
                text += n.name;
            }
            if (value == 0) text = "DISCONNECTED";
            else if (text.empty()) text = "NONE";
            bool namLoaded = GetModuleHandleW(W("acnampwdcredprovider.dll")) != nullptr;
            LogMessage(W("NetworkState: %S: connectivity=%S (0x%X) uptime_s=%llu nam_module=%S"), tag, text.c_str(),
                       value, uptime, namLoaded ? "loaded" : "not loaded");
        }
        if (manager) manager->Release();
        if (SUCCEEDED(init)) CoUninitialize();
    } catch (...) {
    }
    SetLastError(saved);
}

// Frees the old label first, so the label is null if the copy fails; a null text gives an empty
// label.
void SetFieldDescriptorLabel(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *descriptor, PCWSTR text) {
    if (descriptor == nullptr) return;
    CoTaskMemFree(descriptor->pszLabel);
    descriptor->pszLabel = nullptr;
    SHStrDupW(text ? text : W(""), &descriptor->pszLabel);
}

// Returns a bitmap the caller owns, or null when the text decodes to nothing, the layout or size
// is refused, or GDI+ fails.
HBITMAP Base64PngToBitmap(const std::string &base64Text) {
    std::string bytes = DecodeBase64(base64Text);
    if (bytes.empty()) return nullptr;
    // A layout that asks more work than outside pictures may is refused before the decoder sees the bytes.
    if (CheckOutsideImageLayout(bytes.data(), bytes.size()) != OutsideImageLayout::kAllowed) return nullptr;
    EnsureGdiplus();
    HBITMAP result = nullptr;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (block == nullptr) return nullptr;
    void *data = GlobalLock(block);
    if (data != nullptr) {
        memcpy(data, bytes.data(), bytes.size());
        GlobalUnlock(block);
        IStream *stream = nullptr;
        // FALSE keeps the block with this function: the stream is released first, and GlobalFree
        // then runs on every path past the allocation.
        if (SUCCEEDED(CreateStreamOnHGlobal(block, FALSE, &stream)) && stream) {
            Gdiplus::Bitmap *bitmap = Gdiplus::Bitmap::FromStream(stream);
            // Loading reads the size; a picture larger than outside pictures may be is refused before decoding.
            if (bitmap && bitmap->GetLastStatus() == Gdiplus::Ok &&
                IsOutsideImageSizeAllowed(bitmap->GetWidth(), bitmap->GetHeight())) {
                HBITMAP h = nullptr;
                // Transparent black is the background for any alpha in the picture.
                if (bitmap->GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &h) == Gdiplus::Ok) result = h;
            }
            // The GDI+ bitmap is deleted before the stream it reads from is released; the HBITMAP
            // made from it depends on neither.
            delete bitmap;
            stream->Release();
        }
    }
    GlobalFree(block);
    return result;
}

// The cached bitmap is never handed out: each caller gets its own copy to delete.
HBITMAP LoadBrandingTileBitmap(const std::string &providerKey, const char *valueName, Base64ImageDecoder decode) {
    std::string thumbnail = GetCredentialProviderValueLarge(providerKey, valueName);
    if (thumbnail.empty()) return BuiltInTileBitmap();
    HBITMAP copy = nullptr;
    {
        ThumbnailCache &cache = Cache();
        std::lock_guard<std::mutex> lock(cache.lock);
        // Decodes only when the registry text changed or nothing is cached yet; an unchanged text
        // reuses the cached bitmap.
        if (thumbnail != cache.text || cache.bitmap == nullptr) {
            // A text that does not decode keeps the last good image; it is tried again next time.
            HBITMAP decoded = decode(thumbnail);
            if (decoded) {
                if (cache.bitmap) DeleteObject(cache.bitmap);
                cache.bitmap = decoded;
                cache.text = thumbnail;
            }
        }
        // Copied under the lock so that no other thread can replace and delete the cached bitmap
        // mid-copy; after a failed decode this is still the last good image.
        if (cache.bitmap) copy = static_cast<HBITMAP>(CopyImage(cache.bitmap, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    }
    if (copy) return copy;
    // Reached when nothing has ever decoded or the copy failed.
    LogMessage(W("Failed to decode/copy branding tile thumbnail from registry, falling back to default tile image."));
    return BuiltInTileBitmap();
}

// Sixteen characters hold the longest NetBIOS name plus its terminator; on success size is the
// length without it. A failure leaves name untouched.
HRESULT GetNetbiosComputerName(WString &name) {
    WCHAR buffer[16] = {};
    DWORD size = 16;
    if (!GetComputerNameW(buffer, &size)) return HRESULT_FROM_WIN32(GetLastError());
    name.assign(buffer, size);
    return S_OK;
}

// pcpgsr and pcpcs must not be null, and pcpgsr is set only on success. Each step runs only when
// the one before succeeded; on a failure after the pack the serialization is zeroed and freed, so
// the caller never gets a half-filled one.
HRESULT PackInteractiveLogon(const WString &domain, const WString &user, const WString &password,
                             CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, REFCLSID provider,
                             CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) {
    PWSTR protectedPassword = nullptr;
    HRESULT hr = ProtectIfNecessaryAndCopyPassword(password.c_str(), cpus, &protectedPassword);
    KERB_INTERACTIVE_UNLOCK_LOGON logon = {};
    if (SUCCEEDED(hr)) hr = KerbInteractiveUnlockLogonInit(domain.c_str(), user.c_str(), protectedPassword, cpus, &logon);
    if (SUCCEEDED(hr)) hr = KerbInteractiveUnlockLogonPack(logon, &pcpcs->rgbSerialization, &pcpcs->cbSerialization);
    ULONG package = 0;
    if (SUCCEEDED(hr)) hr = RetrieveNegotiateAuthPackage(&package);
    if (SUCCEEDED(hr)) {
        pcpcs->ulAuthenticationPackage = package;
        pcpcs->clsidCredentialProvider = provider;
        *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
    } else if (pcpcs->rgbSerialization) {
        SecureZeroMemory(pcpcs->rgbSerialization, pcpcs->cbSerialization);
        CoTaskMemFree(pcpcs->rgbSerialization);
        pcpcs->rgbSerialization = nullptr;
        pcpcs->cbSerialization = 0;
    }
    // The protected password copy is wiped and freed on every path, success or failure.
    WipeAndCoTaskMemFree(protectedPassword);
    return hr;
}
