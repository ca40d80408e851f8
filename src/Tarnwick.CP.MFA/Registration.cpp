// The MFA tile's device registration: what the server hands out after an approved second factor goes into
// the tile key's per-user values and the offline vault that the identity service's broker reads.
#include <windows.h>

#include <nlohmann/json.hpp>

#include <exception>

#include "ServerCalls.h"
#include "api_client.h"
#include "audit_queue.h"
#include "bytes.h"
#include "device_registration.h"
#include "offline_vault.h"
#include "otp.h"
#include "settings_store.h"
#include "trace_log.h"

namespace {

using json = nlohmann::json;

// Registers this machine for a user after a second factor is approved. RegisterDevice posts
// device, OS and session details to the user-devices API. On a Success envelope it writes UserId,
// SessionId, UserDeviceId, DeviceId, UserName and UserDomain under the user's SID subkey through
// SetMfaUserValue. The answer's OfflineSecret goes into the offline vault, is removed from it when
// the server sends null, or is left as stored when it is missing or invalid. A changed secret is
// written to the audit queue. ComputerNameA256 supplies the machine name for the request body and
// the audit detail.
std::string ComputerNameA256() {
    char name[256] = {};
    DWORD size = sizeof(name);
    if (!GetComputerNameA(name, &size)) return std::string();
    return std::string(name, size);
}

}  // namespace

// userId, sessionId and userName, and what they point at, must be non-null; domainName is optional
// and becomes empty text. Both the BaseURL and the Key settings must be present before any request
// is sent.
HRESULT RegisterDevice(PCWSTR *userId, PCWSTR *sessionId, const WString &sid, PCWSTR *userName, PCWSTR *domainName) {
    if (userId == nullptr || *userId == nullptr || sessionId == nullptr || *sessionId == nullptr || userName == nullptr ||
        *userName == nullptr)
        return E_INVALIDARG;
    const std::string user = WideToUtf8(*userId);
    const std::string session = WideToUtf8(*sessionId);
    const std::string sidText = WideToUtf8(sid);
    const std::string name = WideToUtf8(*userName);
    const std::string domain = domainName && *domainName ? WideToUtf8(*domainName) : std::string();
    LogMessage(W("Registering Device for User: %S and SID: %S"), user.c_str(), sidText.c_str());

    const std::string baseSetting = GetSettingValue("BaseURL");
    LogMessage(W("Read Base URL as: %S"), baseSetting.empty() ? "(null)" : baseSetting.c_str());
    if (baseSetting.empty()) {
        LogMessage(W("Invalid parameter: pwszBaseUrl is null"));
        return E_INVALIDARG;
    }
    if (GetSettingValue("Key").empty()) {
        LogMessage(W("The application id (Key) cannot be read; no server call is made."));
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    LogMessage(W("Using session %S to user %S for Registering the Device."), session.c_str(), user.c_str());

    std::string osName, osVersion;
    GetWindowsProductVersion(osName, osVersion);
    const std::string deviceId = GetMachineDeviceId();
    const std::string computer = ComputerNameA256();
    const std::string body = BuildDeviceRegistrationBody(GetSettingValue("Version"), deviceId, computer, osName, osVersion,
                                                         session, user, GetLocalIpv4Address());
    const std::string url = MfaApiUrl(kUserDevicesApiPath);
    // Anything that throws inside, from the request, the JSON parse or a missing field read with
    // at(), lands in the catch and gives E_FAIL.
    try {
        cpr::Session request;
        ConfigureApiSession(request, kUserDevicesApiPath, session);
        request.SetTimeout(cpr::Timeout(kMfaRequestTimeoutMs));
        request.SetMaxResponseSize(cpr::MaxResponseSize(kMfaMaxResponseBytes));
        request.SetBody(cpr::Body(body));
        cpr::Response answer = request.Post();
        // An oversized answer is refused before it is parsed.
        if (IsResponseTooLarge(answer, kMfaMaxResponseBytes)) {
            LogMessage(W("Response size exceeds maximum limit: %zu bytes (max: %d bytes). URL: %S"),
                       RefusedResponseSize(answer, kMfaMaxResponseBytes), static_cast<int>(kMfaMaxResponseBytes), url.c_str());
            return E_FAIL;
        }
        // The status is not looked at: the envelope decides.
        json parsed = json::parse(answer.text);
        // The raw text is wiped as soon as it is parsed, because it carries the offline secret.
        SecureWipe(answer.text);
        if (!parsed.is_object()) throw std::runtime_error("the answer is not an object");
        auto success = parsed.find("Success");
        // Success must be present, boolean and true; a missing, non-boolean or false value all
        // fail without writing anything.
        if (success == parsed.end() || !success->is_boolean() || !success->get<bool>()) {
            LogMessage(W("Device Registration Failed"));
            LogMessage(W("Device Registration failed (body redacted - carries OfflineSecret)."));
            return E_FAIL;
        }
        LogMessage(W("Device Registered Successfully"));
        // at() throws when Data or UserDeviceId is missing, and this happens before any registry
        // write, so a partial answer stores nothing.
        json &data = parsed.at("Data");
        const std::string userDeviceId = data.at("UserDeviceId").get<std::string>();
        auto secretIt = data.find("OfflineSecret");
        std::string secret;
        // The secret is copied out only when it is a string, and it counts as valid only if
        // IsValidBase32Secret accepts it.
        const bool validSecret = secretIt != data.end() && secretIt->is_string() &&
                                 IsValidBase32Secret(secret = secretIt->get<std::string>());
        const bool nullSecret = secretIt != data.end() && secretIt->is_null();
        auto limitIt = data.find("OfflineLimit");
        const bool integerLimit = limitIt != data.end() && limitIt->is_number_integer();

        SetMfaUserValue(sidText, "UserId", user);
        SetMfaUserValue(sidText, "SessionId", session);
        SetMfaUserValue(sidText, "UserDeviceId", userDeviceId);
        SetMfaUserValue(sidText, "DeviceId", deviceId);

        if (validSecret) {
            std::string stored;
            // An audit record is written only when the vault already held a secret and it differs;
            // a first registration writes none.
            if (GetVaultValue(sidText, "OfflineSecret", stored) && stored != secret) {
                LogMessage(W("RegisterDevice: offline secret changed for SID %S (device re-registered on the server?)."),
                           sidText.c_str());
                const json detail = {{"provider", "MFA"}, {"machine", computer}};
                AppendAuditRecord("CP_OFFLINE_SECRET_CHANGED", name,
                                  "Offline sign-in secret changed for user: " + name +
                                      ". The device was re-registered on the server, or the response was altered.",
                                  detail.dump());
            }
            SecureWipe(stored);
            SetVaultValue(sidText, "OfflineSecret", secret);
            // The plain registry copy under the user subkey is removed, so the secret is kept only
            // in the vault.
            DeleteUserValue(sidText, "OfflineSecret");
        } else if (nullSecret) {
            // A null secret means offline sign-in is off, so both stored copies are removed.
            DeleteVaultValue(sidText, "OfflineSecret");
            DeleteUserValue(sidText, "OfflineSecret");
            LogMessage(W("RegisterDevice: server sent no OfflineSecret (offline sign-in off). Cleared the stored one."));
        } else {
            LogMessage(W("RegisterDevice: response has no valid OfflineSecret. Keeping the stored one."));
        }
        SecureWipe(secret);
        // The copy still held inside the parsed JSON is wiped as well.
        if (secretIt != data.end() && secretIt->is_string()) SecureWipe(secretIt->get_ref<std::string &>());
        // The limit is stored as decimal text, for example 5 as "5". A missing or non-integer
        // limit leaves the stored one unchanged.
        if (integerLimit) WriteVaultRawValue(sidText, "OfflineLimit", std::to_string(limitIt->get<long long>()));

        SetMfaUserValue(sidText, "UserName", name);
        SetMfaUserValue(sidText, "UserDomain", domain);
        return S_OK;
    } catch (const std::exception &) {
        LogMessage(W("Unexpected Exception while registering device"));
        return E_FAIL;
    }
}
