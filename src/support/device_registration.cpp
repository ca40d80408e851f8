// Device registration (POST /v1.4/user-devices) and the stores it feeds.
#include "device_registration.h"

#include <cpr/cpr.h>

#include <algorithm>
#include <string>
#include <cstring>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_lookup.h"
#include "api_client.h"
#include "audit_queue.h"
#include "identity_constants.h"
#include "offline_vault.h"
#include "otp.h"
#include "settings_store.h"
#include "trace_log.h"
#include "url.h"
#include "wide_string.h"

namespace {

// The bytes are zeroed before clear(), because clear() keeps the buffer and its old content.
void WipeText(std::string &text) {
    if (!text.empty()) SecureZeroMemory(text.data(), text.size());
    text.clear();
}

// The answer carries the user's offline material: its strings are wiped before the document goes. A worklist
// rather than recursion, since the server chooses how deep the document nests.
void WipeJson(nlohmann::json &document) {
    std::vector<nlohmann::json *> pending{&document};
    while (!pending.empty()) {
        nlohmann::json *value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            WipeText(value->get_ref<std::string &>());
        } else if (value->is_structured()) {
            // The pointers stay valid because no element is added or removed during the walk;
            // strings are only emptied in place.
            for (auto &element : *value) pending.push_back(&element);
        }
    }
}

// Wipes every registered text when the call ends, on every path.
class SecretWiper {
public:
    // This runs when the owning scope ends, by return or by exception. Every registered object
    // must still exist then, which is why the wiper is declared after the objects it wipes.
    ~SecretWiper() {
        for (std::string *text : texts_) WipeText(*text);
        for (nlohmann::json *json : documents_) WipeJson(*json);
    }
    void Add(std::string &text) { texts_.push_back(&text); }
    void Add(nlohmann::json &json) { documents_.push_back(&json); }

private:
    std::vector<std::string *> texts_;
    std::vector<nlohmann::json *> documents_;
};

std::string ComputerName(DWORD bufferBytes) {
    std::vector<char> buffer(bufferBytes + 1, '\0');  // one more, so the text always ends
    DWORD size = bufferBytes;
    // GetComputerNameA counts size in characters. On failure the result is an empty name, not an
    // error.
    if (!GetComputerNameA(buffer.data(), &size)) return {};
    // strnlen keeps the length within bufferBytes, even if the text has no terminator inside that
    // range.
    return std::string(buffer.data(), strnlen(buffer.data(), bufferBytes));
}

// Only ASCII letters change; bytes of multi-byte UTF-8 sequences are left as they are.
void UpperAsciiInPlace(std::string &text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

bool HasControlCharacters(const std::string &text) {
    // The cast to unsigned char keeps bytes from 0x80 up, which are negative as char, out of the <
    // 0x20 test.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Only 200 through 299 count as success; 1xx and redirects are failures.
bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }

using OfflineSecretAnswer = DeviceRegistrationAnswer::Offline;

// False (with a log line) for a member of the wrong type.
bool ReadAnswer(const nlohmann::json &data, DeviceRegistrationAnswer &answer) {
    // A missing UserDeviceId leaves the field empty, and the caller then rejects it through
    // IsValidServerId.
    auto member = data.find("UserDeviceId");
    if (member != data.end()) {
        if (!member->is_string()) {
            LogMessage(W("RegisterDevice: Response member UserDeviceId is not a string."));
            return false;
        }
        answer.userDeviceId = member->get<std::string>();
    }

    LogMessage(W("Starting to read RecoveryCodes"));
    member = data.find("RecoveryCodes");
    if (member != data.end()) {
        LogMessage(W("Recovery codes are read."));
        // A null RecoveryCodes counts as having no codes, not as an error.
        if (!member->is_null()) {
            if (!member->is_array()) {
                LogMessage(W("RegisterDevice: Response member RecoveryCodes is not an array."));
                return false;
            }
            LogMessage(W("User has Recovery Codes."));
            for (const auto &code : *member) {
                if (!code.is_string()) {
                    LogMessage(W("RegisterDevice: Response member RecoveryCodes holds a value that is not a string."));
                    return false;
                }
                // Each code gets a trailing comma, so ["A","B"] gives "A,B,". An empty array
                // leaves the text empty, and RegisterDevice then deletes the stored codes.
                answer.recoveryCodes += code.get_ref<const std::string &>();
                answer.recoveryCodes += ",";
            }
        }
    }

    member = data.find("DeviceSecret");
    // A DeviceSecret of the wrong type is treated as absent, not as an error.
    if (member != data.end() && member->is_string()) answer.deviceSecret = member->get<std::string>();

    member = data.find("OfflineSecret");
    if (member != data.end() && member->is_string()) answer.offlineSecret = member->get<std::string>();
    // This sets StoreOfflineSecret's branch. A valid Base32 text wins, and an explicit JSON null
    // clears the stored secret. Anything else keeps the stored secret: a number, for instance,
    // leaves offlineSecret empty and gives MissingOrEmpty.
    if (IsValidBase32Secret(answer.offlineSecret)) {
        answer.offline = OfflineSecretAnswer::Valid;
    } else if (member != data.end() && member->is_null()) {
        answer.offline = OfflineSecretAnswer::Null;
    } else {
        answer.offline = answer.offlineSecret.empty() ? OfflineSecretAnswer::MissingOrEmpty : OfflineSecretAnswer::NotBase32;
    }
    return true;
}

void WriteSecurityIni(const WString &path, LPCWSTR key, const std::string &value) {
    // Every key goes to the Settings section of the ini, converted from UTF-8 to UTF-16.
    WritePrivateProfileStringW(W("Settings"), key, Utf8ToWide(value).c_str(), path.c_str());
}

void StoreOfflineSecret(const std::string &sid, const std::string &userName, DeviceRegistrationAnswer &answer) {
    switch (answer.offline) {
    case OfflineSecretAnswer::Valid: {
        std::string stored;
        // The change is audited only when an earlier non-empty vault value differs, so a first
        // registration stores the secret without a record.
        if (GetVaultValue(sid, "OfflineSecret", stored) && !stored.empty() && stored != answer.offlineSecret) {
            LogMessage(W("RegisterDevice: offline secret changed for SID %S (device re-registered on the server?)."),
                       sid.c_str());
            // The audit payload is compact JSON with the machine name and the provider label.
            const nlohmann::json data = {{"machine", ComputerName(MAX_COMPUTERNAME_LENGTH + 1)}, {"provider", "QR/Push"}};
            AppendAuditRecord("CP_OFFLINE_SECRET_CHANGED", userName,
                              "Offline sign-in secret changed for user: " + userName +
                                  ". The device was re-registered on the server, or the response was altered.",
                              data.dump());
        }
        // The old value is wiped before the new secret is written.
        WipeText(stored);
        SetVaultValue(sid, "OfflineSecret", answer.offlineSecret);
        // Any plain copy in the user key is removed once the vault holds the secret. The offline
        // limit is then reset to the configured default.
        DeleteUserValue(sid, "OfflineSecret");
        WriteVaultRawValue(sid, "OfflineLimit", GetDefaultOfflineLimit());
        LogMessage(W("Offline secret stored in the protected vault."));
        break;
    }
    case OfflineSecretAnswer::Null:
        DeleteVaultValue(sid, "OfflineSecret");
        DeleteUserValue(sid, "OfflineSecret");
        LogMessage(W("RegisterDevice: server sent no OfflineSecret (offline sign-in off). Cleared the stored one."));
        break;
    case OfflineSecretAnswer::MissingOrEmpty:
    case OfflineSecretAnswer::NotBase32:
        LogMessage(W("RegisterDevice: response has no valid OfflineSecret (%S). Keeping the stored one."),
                   answer.offline == OfflineSecretAnswer::MissingOrEmpty ? "missing/empty" : "not Base32");
        break;
    }
}

}  // namespace

std::string GetDefaultOfflineLimit() {
    // An empty setting falls back to kDefaultOfflineLimit, written as decimal text.
    std::string limit = GetSettingValue("OfflineLimit", kSubkeyDefault);
    return limit.empty() ? std::to_string(kDefaultOfflineLimit) : limit;
}

void ApplyDefaultOfflineLimit(const std::string &sid) {
    // An empty SID would name no user key, so nothing is written.
    if (sid.empty()) return;
    SetUserValue(sid, "OfflineLimit", GetDefaultOfflineLimit());
}

bool IsValidServerId(const std::string &id) {
    // The id must be 1 to 64 ASCII letters, digits or '-'. "ab-12" passes; "ab_12" and "" fail, so
    // no path separator can get into registry paths or URLs.
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::string BuildDeviceRegistrationBody(const std::string &appVersion, const std::string &deviceId,
                                        const std::string &computerName, const std::string &osName,
                                        const std::string &osVersion, const std::string &sessionId,
                                        const std::string &userId, const std::string &userIp) {
    // nlohmann's object keeps its members sorted by name and dump() writes compact UTF-8.
    const nlohmann::json body = {{"allowOfflineMode", true},
                                 {"appName", "Kelvaro Identity for Windows"},
                                 {"appPackageName", "Kelvaro.Identity.Windows"},
                                 {"appVersion", appVersion},
                                 {"brand", "Microsoft"},
                                 {"deviceId", deviceId},
                                 {"deviceKey", deviceId},
                                 {"model", "Windows"},
                                 {"name", computerName},
                                 {"offlineSecretVersion", 2},
                                 {"osName", osName},
                                 {"osVersion", osVersion},
                                 {"sessionId", sessionId},
                                 {"type", "Computer"},
                                 {"userId", userId},
                                 {"userIp", userIp}};
    // The sorted keys make the body identical for identical inputs.
    return body.dump();
}

bool ParseDeviceRegistrationAnswer(int status, const std::string &body, const std::string &url,
                                   DeviceRegistrationAnswer &answer) {
    nlohmann::json root;
    SecretWiper wiper;
    // The document is registered before parsing, so every string in the answer is wiped on every
    // return.
    wiper.Add(root);
    // With exceptions turned off, bad JSON gives a discarded value instead of throwing.
    root = nlohmann::json::parse(body, nullptr, false);
    if (root.is_discarded()) {
        LogMessage(W("RegisterDevice: Response is not valid JSON (proxy/WAF page?). URL: %S"), url.c_str());
        return false;
    }
    // Acceptance needs both a boolean true Success and a 2xx status. A 200 with Success false
    // fails, and so does a 500 with Success true.
    auto success = root.is_object() ? root.find("Success") : root.end();
    const bool accepted = root.is_object() && success != root.end() && success->is_boolean() &&
                          success->get<bool>() && IsSuccessStatus(status);
    if (!accepted) {
        LogMessage(W("Error in Register Device Response. It is not success."));
        LogMessage(W("Device Register failed (status %d, body redacted - carries OfflineSecret/RecoveryCodes/SessionId)."),
                   static_cast<int>(status));
        return false;
    }
    LogMessage(W("User Device Register is Success"));
    auto data = root.find("Data");
    if (data == root.end() || !data->is_object()) {
        LogMessage(W("RegisterDevice: Response has no Data object."));
        return false;
    }
    if (!ReadAnswer(*data, answer)) return false;
    if (!IsValidServerId(answer.userDeviceId)) {
        // Becomes part of registry paths and URLs later; an empty one would un-register the device.
        LogMessage(W("RegisterDevice: Response has no usable UserDeviceId. Nothing stored."));
        return false;
    }
    return true;
}

bool RegisterDevice(std::string userName, std::string domainName, std::string userId, std::string sessionId,
                    bool unlocked) {
    // This is checked before any secret is read or any request is sent.
    const std::string baseUrl = GetSettingValue(kValueBaseURL);
    if (baseUrl.empty()) {
        LogMessage(W("RegisterDevice: BaseURL not configured"));
        return false;
    }

    std::string appSecret;
    cpr::Response response;
    DeviceRegistrationAnswer answer;
    SecretWiper wiper;  // declared after what it wipes, so it runs before they go
    wiper.Add(appSecret);
    // response.text holds the raw answer with its secrets, so it is wiped as well.
    wiper.Add(response.text);
    wiper.Add(answer.recoveryCodes);
    wiper.Add(answer.deviceSecret);
    wiper.Add(answer.offlineSecret);

    // Any exception below, from settings, the network library or JSON, is logged and gives false;
    // the wiper still runs.
    try {
        // The API path is appended to what this returns, and an empty result means the address
        // cannot be used.
        const std::string apiBase = NormalizeApiBaseUrl(baseUrl);
        if (apiBase.empty()) {
            LogMessage(W("RegisterDevice: BaseURL is not a usable server address."));
            return false;
        }
        const std::string appId = GetSettingValue(kValueKey);
        // The secret is read into the registered string, so it is wiped on every exit.
        appSecret = GetAppSecret();
        const std::string userIp = GetLocalIpv4Address();
        const std::string deviceId = GetMachineDeviceId();
        if (deviceId.empty()) {
            // Without a stored machine id every registration would name another device.
            LogMessage(W("RegisterDevice: the machine device id could not be read or stored."));
            return false;
        }
        LogMessage(W("Machine Device ID is %S"), deviceId.c_str());
        // The session id is sent as an HTTP header value and stored in several places, and a CR or
        // LF would end the header line.
        if (HasControlCharacters(sessionId)) {
            LogMessage(W("RegisterDevice: refused a session id with control characters."));
            return false;
        }
        // 256 gives a 257-byte buffer. A failed lookup sends an empty name.
        const std::string computerName = ComputerName(256);
        const std::string appVersion = GetSettingValue("Version");
        std::string osName, osVersion;
        GetWindowsProductVersion(osName, osVersion);

        const std::string body = BuildDeviceRegistrationBody(appVersion, deviceId, computerName, osName, osVersion,
                                                             sessionId, userId, userIp);
        const std::string url = apiBase + kUserDevicesApiPath;
        LogMessage(W("Registering the device."));
        {
            cpr::Session session;
            session.SetUrl(cpr::Url{url});
            // The secret goes straight into the map (an initializer-list pair would be a copy freed unwiped).
            cpr::Header headers{{"TarnWick-AppId", appId},
                                {"TarnWick-SessionId", sessionId},
                                {"Content-Type", "application/json"}};
            headers["TarnWick-AppKey"] = appSecret;
            session.SetHeader(headers);
            // SetHeader has taken its own copy, so the map's copy of the secret is wiped here. The
            // map itself is freed at the end of the block.
            WipeText(headers["TarnWick-AppKey"]);
            session.SetBody(cpr::Body{body});
            session.SetTimeout(cpr::Timeout{kRegistrationTimeoutMs});
            session.SetVerifySsl(cpr::VerifySsl{IsTlsVerificationEnabled()});
            session.SetMaxResponseSize(cpr::MaxResponseSize{kRegistrationMaxResponseBytes});
            response = session.Post();
        }

        // The size check comes first, so an oversized answer gets its own log line.
        if (IsResponseTooLarge(response, kRegistrationMaxResponseBytes)) {
            // The transfer stopped past the limit; the announced length says how big the answer was.
            LogMessage(W("Response size exceeds maximum limit: %zu bytes (max: %d bytes). URL: %S"),
                       RefusedResponseSize(response, kRegistrationMaxResponseBytes),
                       static_cast<int>(kRegistrationMaxResponseBytes), url.c_str());
            return false;
        }
        if (response.error) {
            LogMessage(W("Error in Register Device Request"));
            return false;
        }

        // On false, answer may be partly filled, and the wiper clears its secrets anyway.
        if (!ParseDeviceRegistrationAnswer(static_cast<int>(response.status_code), response.text, url, answer))
            return false;

        // Upper-casing happens after parsing and before any write, so the ini, the registry and
        // the SID lookup see the same case. The device id is already known to be ASCII.
        UpperAsciiInPlace(userName);
        UpperAsciiInPlace(sessionId);
        UpperAsciiInPlace(answer.userDeviceId);

        // The SID names the user key and the vault scope: without a sound one nothing is stored, the ini included.
        const WString sidW = GetUserSid(Utf8ToWide(userName), GetDnsDomainName());
        // IsValidSidString rejects a lookup that returned text that is not a SID. Without a SID
        // nothing is written anywhere.
        if (sidW.empty() || !IsValidSidString(sidW)) {
            LogMessage(W("RegisterDevice: no SID for user %S. Nothing stored."), userName.c_str());
            return false;
        }
        const std::string sid = WideToUtf8(sidW);

        LogMessage(W("Writing information to the user registry"));
        const WString iniPath = GetSecurityIniPath();
        // A missing ini path only skips the ini; the registry writes below still happen.
        if (!iniPath.empty()) {
            WriteSecurityIni(iniPath, W("userName"), userName);
            WriteSecurityIni(iniPath, W("sessionId"), sessionId);
            WriteSecurityIni(iniPath, W("userDeviceId"), answer.userDeviceId);
            // deviceState is written only when unlocked, and an earlier value is never removed
            // here.
            if (unlocked) WriteSecurityIni(iniPath, W("deviceState"), "unlocked");
        }
        LogMessage(W("Informations are stored in registry."));

        LogMessage(W("Writing information to the identity registry"));
        SetUserDeviceId(sid, answer.userDeviceId);
        SetUserValue(sid, "SID", sid);
        SetUserValue(sid, "UserDeviceId", answer.userDeviceId);
        SetUserValue(sid, "UserName", userName);
        SetUserValue(sid, "DomainName", domainName);
        SetUserValue(sid, "UserId", userId);
        SetUserValue(sid, "SessionId", sessionId);
        if (unlocked) SetUserValue(sid, "DeviceState", "unlocked");

        // Empty codes remove the vault copy, so a revoked set does not survive. The plain copy in
        // the user key is removed in both cases.
        if (!answer.recoveryCodes.empty()) {
            SetVaultValue(sid, "RecoveryCodes", answer.recoveryCodes);
        } else {
            DeleteVaultValue(sid, "RecoveryCodes");
        }
        DeleteUserValue(sid, "RecoveryCodes");
        LogMessage(W("Informations are stored in identity registry."));

        // The key path is the MFA tile's class id and the SID joined by a backslash.
        SetCredentialProviderValue(std::string(kMfaTileClsid) + "\\" + sid, "SessionId", sessionId);
        LogMessage(W("Session Id written to CP registry for SID: %S"), sid.c_str());

        // A failed vault write is only logged: the function still returns true and the old secret
        // stays.
        if (!answer.deviceSecret.empty()) {
            if (!SetVaultValueReplacingPlainCopy(sid, kVaultDeviceSecret, answer.deviceSecret))
                LogMessage(W("RegisterDevice: the device secret could not be stored in the protected vault. ")
                               W("Keeping the stored one."));
        } else {
            LogMessage(W("RegisterDevice: response has no DeviceSecret. Keeping the stored one."));
        }

        // This runs last, and its outcome does not change the result.
        StoreOfflineSecret(sid, userName, answer);
        return true;
    } catch (const std::exception &e) {
        LogMessage(W("RegisterDevice: Unexpected exception: %S"), e.what());
    } catch (...) {
        LogMessage(W("RegisterDevice: Unknown exception."));
    }
    return false;
}
