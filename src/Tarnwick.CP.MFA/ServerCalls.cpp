// The MFA tile's server calls and the values under its Credential Providers key.
#include "ServerCalls.h"

#include <objbase.h>
#include <ole2.h>
#include <oleauto.h>
#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "api_client.h"
#include "bytes.h"
#include "offline_vault.h"
#include "settings_store.h"
#include "trace_log.h"
#include "url.h"

namespace {

using json = nlohmann::json;

// Talks to the MFA server and keeps per-user values in the registry. GetMfaRedirectUrl first
// expires a session the identity service marked WAITING_EXPIRE, then posts the sign-in request and
// returns the redirect URL and the auth request id. ValidateAuthRequest later fetches the result
// for that id and returns the user and session ids that RegisterDevice stores. Requests are built
// by ConfigureMfaSession, and their answers must be JSON objects with a boolean Success. Per-user
// values live in a SID-named subkey of the tile key, read through ReadTileValue and written by
// SetMfaUserValue. ShowSessionsWindow opens a COM-hosted window when the server reports a session
// limit.
constexpr WCHAR kTileKey[] =
    W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\{5E17A0C4-9D2B-4F63-8A51-0000000003EA}");
// Handed back to the caller in message when the server answers with a 5xx status.
constexpr char kServerErrorText[] =
    "Server responsded an error message. Please check your internet connection or contact to your system Administrator.";
constexpr char kInternalError[] = "Internal Process Error.";

// Reads a REG_SZ of any length: size first, then one character more than that, terminated.
HRESULT ReadTileValue(const WString &keyPath, LPCWSTR valueName, LPWSTR *value) {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key);
    DWORD type = 0, size = 0;
    // The first query, with a null buffer, only learns the value's size in bytes.
    if (status == ERROR_SUCCESS) status = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) {
        if (key) RegCloseKey(key);
        if (status == ERROR_FILE_NOT_FOUND)
            LogMessage(W("Registry value not found. RegPath='%s' Value='%s'"), keyPath.c_str(), valueName);
        else
            LogMessage(W("Registry value read failed. RegPath='%s' Value='%s' Win32=%d"), keyPath.c_str(), valueName,
                       static_cast<int>(status));
        return E_FAIL;
    }
    // An empty value succeeds with *value left null, so callers must test the pointer as well as
    // the result.
    if (size == 0) {
        RegCloseKey(key);
        return S_OK;
    }
    // For example 10 bytes give 6 chars, and 7 zeroed WCHARs are allocated while at most 12 bytes
    // may be read. The text is therefore terminated even when the stored value lacks its own
    // terminator. The caller frees it with CoTaskMemFree.
    const DWORD chars = size / sizeof(WCHAR) + 1;
    PWSTR text = static_cast<PWSTR>(CoTaskMemAlloc((chars + 1) * sizeof(WCHAR)));
    if (text == nullptr) {
        RegCloseKey(key);
        return E_FAIL;
    }
    ZeroMemory(text, (chars + 1) * sizeof(WCHAR));
    DWORD read = chars * sizeof(WCHAR);
    status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(text), &read);
    RegCloseKey(key);
    // A value of any type other than REG_SZ or REG_EXPAND_SZ is read but rejected.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        CoTaskMemFree(text);
        return E_FAIL;
    }
    *value = text;
    return S_OK;
}

WString UserKey(const std::string &sid) { return WString(kTileKey) + W("\\") + Utf8ToWide(sid); }

// The SID subkey's value, as the identity service leaves it there.
std::string SessionValue(const std::string &sid, const char *name) {
    return GetCredentialProviderValue(std::string(kMfaProviderClsidNarrow) + "\\" + sid, name);
}

// A missing or null field gives empty text; a field of any other non-string type throws
// runtime_error out to the caller.
std::string OptionalText(const json &object, const char *name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string()) throw std::runtime_error(std::string(name) + " is not a text");
    return it->get<std::string>();
}

// The common request frame: the tile's URL, its headers, the certificate check, no proxy, 10 s.
void ConfigureMfaSession(cpr::Session &session, const std::string &path) {
    // The session argument is passed as empty text for these calls, while RegisterDevice passes
    // its own session id.
    ConfigureApiSession(session, path, "");
    session.SetTimeout(cpr::Timeout(kMfaRequestTimeoutMs));
    session.SetMaxResponseSize(cpr::MaxResponseSize(kMfaMaxResponseBytes));
}

// Returns true only for an answer over kMfaMaxResponseBytes, after logging its size and URL.
bool RefusedAsTooLarge(const cpr::Response &answer, const std::string &url) {
    if (!IsResponseTooLarge(answer, kMfaMaxResponseBytes)) return false;
    LogMessage(W("Response size exceeds maximum limit: %zu bytes (max: %d bytes). URL: %S"),
               RefusedResponseSize(answer, kMfaMaxResponseBytes), static_cast<int>(kMfaMaxResponseBytes), url.c_str());
    return true;
}

// StrDupW allocates with LocalAlloc, so the caller frees the result with LocalFree; it returns
// null when allocation fails.
PWSTR DupWide(const std::string &utf8) { return StrDupW(Utf8ToWide(utf8).c_str()); }

// The buffer holds 30 characters. A longer computer name makes GetComputerNameW fail, and then the
// name is sent as empty text.
std::string ComputerNameWide30() {
    WCHAR name[30] = {};
    DWORD size = 30;
    if (!GetComputerNameW(name, &size)) return std::string();
    return WideToUtf8(WString(name, size));
}

}  // namespace

std::string MfaApiUrl(const std::string &path) {
    // Empty when BaseURL normalises to nothing, and callers test for that.
    std::string base = NormalizeApiBaseUrl(GetSettingValue("BaseURL"));
    return base.empty() ? std::string() : base + path;
}

HRESULT GetMfaProviderValue(LPCWSTR valueName, LPWSTR *value) { return ReadTileValue(kTileKey, valueName, value); }

HRESULT GetMfaUserValue(const std::string &sid, LPCWSTR valueName, LPWSTR *value) {
    // Cleared first, so every failure leaves null.
    if (value) *value = nullptr;
    // Without a SID there is no user subkey: the tile key's own values are never read in its place.
    if (sid.empty() || sid.find('\\') != std::string::npos) return E_FAIL;
    return ReadTileValue(UserKey(sid), valueName, value);
}

void SetMfaUserValue(const std::string &sid, const std::string &valueName, const std::string &value) {
    // The same SID rule as for reading applies. Create and set failures are not reported, so a
    // write can be lost without notice.
    if (sid.empty() || sid.find('\\') != std::string::npos) {
        LogMessage(W("SID is empty for %S. Cannot set value for User Registry."), valueName.c_str());
        return;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, UserKey(sid).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    const WString name = Utf8ToWide(valueName);
    const WString text = Utf8ToWide(value);
    // The size counts the terminator, as REG_SZ expects.
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

bool IsMfaProviderSwitchOn(LPCWSTR valueName) {
    PWSTR text = nullptr;
    // Only the exact lowercase text "true" turns a switch on; a missing value, "True" or "1" all
    // count as off.
    bool on = SUCCEEDED(GetMfaProviderValue(valueName, &text)) && text && wcscmp(text, W("true")) == 0;
    CoTaskMemFree(text);
    return on;
}

bool IsMfaUserSwitchOn(const std::string &sid, LPCWSTR valueName) {
    PWSTR text = nullptr;
    bool on = SUCCEEDED(GetMfaUserValue(sid, valueName, &text)) && text && wcscmp(text, W("true")) == 0;
    CoTaskMemFree(text);
    return on;
}

HRESULT GetMfaRedirectUrl(PCWSTR domain, PCWSTR user, WString sid, PWSTR *redirectUrl, PWSTR *authRequestId,
                          std::string &message, std::string &internalMessage) {
    LogMessage(W("Starting to get MFA Redirect URL"));
    // All outputs are reset first, so every early return leaves them empty or null.
    message.clear();
    internalMessage.clear();
    if (redirectUrl) *redirectUrl = nullptr;
    if (authRequestId) *authRequestId = nullptr;
    LogMessage(W("Default values are set."));

    const std::string baseSetting = GetSettingValue("BaseURL");
    if (baseSetting.empty()) {
        LogMessage(W("Invalid parameter: pwszBaseUrl is null"));
        return E_INVALIDARG;
    }
    if (GetSettingValue("Key").empty()) {
        LogMessage(W("The application id (Key) cannot be read; no server call is made."));
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    LogMessage(W("Read Base URL as: %S"), baseSetting.c_str());
    LogMessage(W("Finding User SID for %s\\%s"), domain ? domain : W(""), user ? user : W(""));
    const std::string sidText = WideToUtf8(sid);

    // A session the identity service marked for expiry goes first.
    if (!sidText.empty() && SessionValue(sidText, "SessionStatus") == "WAITING_EXPIRE") {
        LogMessage(W("Found WAITING_EXPIRE status for old session."));
        const std::string oldSession = SessionValue(sidText, "SessionId");
        const std::string statusKey = std::string(kMfaProviderClsidNarrow) + "\\" + sidText;
        // A WAITING_EXPIRE status without a session id is cleared, and this call fails without
        // sending the sign-in request.
        if (oldSession.empty()) {
            LogMessage(W("SessionId is empty for WAITING_EXPIRE status. Clearing value."));
            SetCredentialProviderValue(statusKey, "SessionStatus", "");
            return E_FAIL;
        }
        const std::string path = "/v1.4/sessions/" + UrlEncodePathSegment(oldSession) + "/expire";
        try {
            cpr::Session session;
            ConfigureMfaSession(session, path);
            session.SetBody(cpr::Body(""));
            cpr::Response answer = session.Post();
            // Here the size check only logs; the status code and parse below still decide.
            RefusedAsTooLarge(answer, MfaApiUrl(path));
            // A non-200 answer leaves the status set, so the expiry is tried again on the next
            // sign-in.
            if (answer.status_code != 200) {
                LogMessage(W("Unable to expire previous session."));
            } else {
                json parsed = json::parse(answer.text);  // an answer that is not JSON reaches the flow
                if (!parsed.is_object()) throw std::runtime_error("expiry answer is not an object");
                auto success = parsed.find("Success");
                if (success != parsed.end() && success->is_boolean() && success->get<bool>()) {
                    LogMessage(W("Previous session expired successfully."));
                    // The status is cleared only when the server reports Success true.
                    SetCredentialProviderValue(statusKey, "SessionStatus", "");
                } else {
                    LogMessage(W("Failed to expire previous session. %S"), answer.text.c_str());
                }
            }
        } catch (const json::exception &) {
            throw;
        } catch (const std::runtime_error &) {
            throw;
        } catch (const std::exception &) {
            LogMessage(W("Unable to expire previous session."));
        }
    }

    const std::string path = "/v1.3/mfa";
    const std::string url = MfaApiUrl(path);
    LogMessage(W("API URL: %S"), url.c_str());
    const std::string computer = ComputerNameWide30();
    LogMessage(W("Domain Name: %s"), domain ? domain : W("internal"));

    json body = {{"callbackUrl", "localhost_success"},
                 {"preValidate", true},
                 {"deviceName", computer},
                 {"source", domain ? WideToUtf8(domain) : std::string("internal")},
                 {"userIp", GetLocalIpv4Address()},
                 {"userName", WideToUtf8(user ? user : W(""))}};
    const std::string deviceId = GetMachineDeviceId();
    // The same machine id is sent as both deviceId and deviceKey.
    body["deviceId"] = deviceId;
    body["deviceKey"] = deviceId;
    PWSTR stored = nullptr;
    // SessionId and UserDeviceId from an earlier RegisterDevice are sent when stored and
    // non-empty; a first sign-in sends neither.
    if (SUCCEEDED(GetMfaUserValue(sidText, W("SessionId"), &stored)) && stored && *stored)
        body["sessionId"] = WideToUtf8(stored);
    CoTaskMemFree(stored);
    stored = nullptr;
    if (SUCCEEDED(GetMfaUserValue(sidText, W("UserDeviceId"), &stored)) && stored && *stored)
        body["userDeviceId"] = WideToUtf8(stored);
    CoTaskMemFree(stored);
    const std::string bodyText = body.dump();

    if (url.empty() || url.find('\0') != std::string::npos) {
        LogMessage(W("Invalid URL detected, cannot proceed with HTTP request"));
        message = "Invalid URL configuration";
        return E_FAIL;
    }

    cpr::Response answer;
    try {
        cpr::Session session;
        ConfigureMfaSession(session, path);
        session.SetBody(cpr::Body(bodyText));
        answer = session.Post();
    } catch (const std::exception &) {
        LogMessage(W("Unable to send the response."));
        return E_FAIL;
    }
    if (RefusedAsTooLarge(answer, url)) return E_FAIL;
    LogMessage(W("Status Code: %d"), static_cast<int>(answer.status_code));
    // A 5xx status gives the fixed server-error text without reading the body.
    if (answer.status_code >= 500) {
        message = kServerErrorText;
        LogMessage(W("Failed to get MFA Redirect URL"));
        return E_FAIL;
    }
    // Other non-200 statuses are only logged; the envelope still decides the outcome.
    if (answer.status_code != 200) {
        LogMessage(W("Request: %S"), bodyText.c_str());
        LogMessage(W("Response: %S"), answer.text.c_str());
    }

    // This parse does not throw: text that is not JSON comes back discarded and fails here.
    json parsed = json::parse(answer.text, nullptr, false);
    if (parsed.is_discarded()) {
        LogMessage(W("Unable to parse response body."));
        return E_FAIL;
    }
    LogMessage(W("JSON parsed successfully"));
    LogMessage(W("Reading Message and Internal Message"));
    if (parsed.is_object()) {
        message = OptionalText(parsed, "Message");
        internalMessage = OptionalText(parsed, "InternalMessage");
    }
    LogMessage(W("Message: %S"), message.c_str());
    LogMessage(W("Internal Message: %S"), internalMessage.c_str());

    auto success = parsed.is_object() ? parsed.find("Success") : parsed.end();
    if (!parsed.is_object() || success == parsed.end() || !success->is_boolean()) {
        LogMessage(W("MFA redirect response has no boolean Success field. Treating it as a failure."));
        message = kInternalError;
        return E_FAIL;
    }
    if (!success->get<bool>()) {
        auto code = parsed.find("Code");
        // A failure envelope must carry an integer Code, otherwise a runtime_error leaves this
        // function.
        if (code == parsed.end() || !code->is_number_integer()) throw std::runtime_error("Code is missing or not an integer");
        // Code 30 with exactly this message returns S_OK with both outputs still null, so success
        // here does not mean a redirect URL was returned.
        if (code->get<long long>() == 30 && message == "User not found.") {
            LogMessage(W("User not found on Tarnwick, returning success"));
            return S_OK;
        }
        // A session-limit failure opens the sessions window only when Data carries a UserId, and
        // still returns E_FAIL. A failing window throws out of this function.
        if (message.find("ERROR_SESSION_LIMIT") != std::string::npos) {
            LogMessage(W("Session limitation exceeded. Showing Sessions Window."));
            auto data = parsed.find("Data");
            if (data == parsed.end() || !data->is_object()) throw std::runtime_error("Data is missing");
            auto userId = data->find("UserId");
            if (userId == data->end()) {
                LogMessage(W("User Id is not found in the response."));
            } else {
                if (!userId->is_string()) throw std::runtime_error("UserId is not a text");
                LogMessage(W("User Id: %S"), userId->get<std::string>().c_str());
                ShowSessionsWindow(userId->get<std::string>());
            }
        }
        return E_FAIL;
    }
    auto data = parsed.find("Data");
    // Both fields must be present as strings, otherwise the call fails with the internal-error
    // text.
    if (data == parsed.end() || !data->is_object() || !data->contains("RedirectUrl") || !(*data)["RedirectUrl"].is_string() ||
        !data->contains("UserAuthRequestId") || !(*data)["UserAuthRequestId"].is_string()) {
        LogMessage(W("MFA redirect response has no RedirectUrl/UserAuthRequestId. Treating it as a failure."));
        message = kInternalError;
        return E_FAIL;
    }
    const std::string redirect = (*data)["RedirectUrl"].get<std::string>();
    const std::string requestId = (*data)["UserAuthRequestId"].get<std::string>();
    LogMessage(W("REDIRECT URL: %S"), redirect.c_str());
    LogMessage(W("AUTH REQUEST ID: %S"), requestId.c_str());
    // Both outputs are LocalAlloc copies for the caller to free with LocalFree.
    if (redirectUrl) *redirectUrl = DupWide(redirect);
    if (authRequestId) *authRequestId = DupWide(requestId);
    return S_OK;
}

HRESULT ValidateAuthRequest(PCWSTR *authRequestId, PWSTR *userId, PWSTR *sessionId, std::string &message,
                            std::string &internalMessage) {
    LogMessage(W("Starting to validate Auth Request"));
    message.clear();
    internalMessage.clear();
    // The outputs are nulled first; an empty or null auth request id is refused before any
    // request.
    if (userId) *userId = nullptr;
    if (sessionId) *sessionId = nullptr;
    if (GetSettingValue("BaseURL").empty() || authRequestId == nullptr || *authRequestId == nullptr || **authRequestId == 0) {
        LogMessage(W("Invalid parameters: pwszBaseUrl or authRequestId is null"));
        return E_INVALIDARG;
    }
    if (GetSettingValue("Key").empty()) {
        LogMessage(W("The application id (Key) cannot be read; no server call is made."));
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    // The id is percent-encoded as one path segment, so any slashes in it cannot change the route.
    const std::string path = "/v1.3/signin/" + UrlEncodePathSegment(WStringView(*authRequestId));
    const std::string url = MfaApiUrl(path);
    LogMessage(W("API URL: %S"), url.c_str());
    if (url.empty()) {
        message = "Invalid URL configuration";
        return E_FAIL;
    }

    cpr::Session session;
    ConfigureMfaSession(session, path);
    cpr::Response answer = session.Get();
    LogMessage(W("Status Code: %d"), static_cast<int>(answer.status_code));
    if (RefusedAsTooLarge(answer, url)) return E_FAIL;
    // A non-200 answer is only logged; the envelope decides the outcome.
    if (answer.status_code != 200) LogMessage(W("Response: %S"), answer.text.c_str());

    json parsed = json::parse(answer.text, nullptr, false);
    if (parsed.is_discarded()) {
        LogMessage(W("Unable to parse response body."));
        message = kInternalError;
        return E_FAIL;
    }
    LogMessage(W("JSON parsed successfully"));
    if (parsed.is_object()) {
        message = OptionalText(parsed, "Message");
        internalMessage = OptionalText(parsed, "InternalMessage");
    }
    LogMessage(W("Message: %S"), message.c_str());
    LogMessage(W("Internal Message: %S"), internalMessage.c_str());
    auto success = parsed.is_object() ? parsed.find("Success") : parsed.end();
    if (!parsed.is_object() || success == parsed.end() || !success->is_boolean()) {
        LogMessage(W("MFA validation response has no boolean Success field. Treating it as a failure."));
        message = kInternalError;
        return E_FAIL;
    }
    // A Success of false fails with the server's Message left in message for the caller.
    if (!success->get<bool>()) return E_FAIL;

    std::string user, session_;
    try {
        const json &data = parsed.at("Data");
        if (!data.is_object() || !data.contains("UserId")) {
            LogMessage(W("Missing UserId in response"));
            return E_FAIL;
        }
        if (!data.contains("Session") || !data["Session"].is_object() || !data["Session"].contains("SessionId")) {
            LogMessage(W("Missing SessionId in response"));
            return E_FAIL;
        }
        // get<std::string> throws json::exception when either id is not a string, and that is
        // caught below as a failure.
        user = data["UserId"].get<std::string>();
        session_ = data["Session"]["SessionId"].get<std::string>();
    } catch (const json::exception &e) {
        LogMessage(W("JSON parsing error: %S"), e.what());
        return E_FAIL;
    }
    // LocalAlloc copies for the caller to free with LocalFree.
    if (userId) *userId = DupWide(user);
    if (sessionId) *sessionId = DupWide(session_);
    LogMessage(W("Auth Request is validated, UserId: %S SessionId: %S"), user.c_str(), session_.c_str());
    return S_OK;
}

void ShowSessionsWindow(std::string userId) {
    // Balanced: a thread that already runs COM keeps its own initialisation.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IUnknown *unknown = nullptr;
    IUnknown *managed = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_TarnWickCPManaged, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void **>(&unknown));
    // OleRun puts the object into the running state before its interface is asked for.
    if (SUCCEEDED(hr)) hr = OleRun(unknown);
    if (SUCCEEDED(hr)) hr = unknown->QueryInterface(IID_ITarnWickCPManaged, reinterpret_cast<void **>(&managed));
    if (unknown) unknown->Release();
    if (FAILED(hr) || managed == nullptr) {
        LogMessage(W("Failed to create ITarnWickCPManaged_InterfacePtr"));
        if (SUCCEEDED(init)) CoUninitialize();
        return;
    }
    // The fourth method of the interface, after IUnknown's three and IDispatch's four.
    using ShowSessions = HRESULT(STDMETHODCALLTYPE *)(IUnknown *, BSTR);
    // Slot 10 is read directly from the interface's vtable and called with the object as its first
    // argument.
    ShowSessions show = reinterpret_cast<ShowSessions>((*reinterpret_cast<void ***>(managed))[10]);
    BSTR text = SysAllocString(Utf8ToWide(userId).c_str());
    // When the BSTR cannot be allocated, the method is not called and the result is E_OUTOFMEMORY.
    hr = text ? show(managed, text) : E_OUTOFMEMORY;
    SysFreeString(text);
    managed->Release();
    if (SUCCEEDED(init)) CoUninitialize();
    // A failed call throws after COM is cleaned up, so the exception reaches GetMfaRedirectUrl's
    // caller.
    if (FAILED(hr)) throw std::runtime_error("the sessions window failed");
}
