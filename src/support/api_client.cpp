// Server API client.
#include "api_client.h"

#include <algorithm>
#include <exception>

#include "api_client_capped.h"
#include "bytes.h"
#include "identity_constants.h"
#include "offline_vault.h"
#include "settings_store.h"
#include "trace_log.h"
#include "url.h"

namespace {

// What the request layer reports when a cap stopped a transfer.
constexpr char kTooLargeMessage[] = "response too large";

// The API URL, or empty when BaseURL cannot be made into an https URL.
std::string ApiUrl(const std::string &path) {
    std::string base = NormalizeApiBaseUrl(GetSettingValue(kValueBaseURL));
    return base.empty() ? std::string() : base + path;
}

ApiResponse Run(const std::string &path, const std::string &sessionId, const std::string *body, size_t maxBytes) {
    if (ApiUrl(path).empty()) {
        ApiResponse refused;
        refused.error = cpr::Error(cpr::ErrorCode::INVALID_URL_FORMAT, "BaseURL is missing or not an https URL");
        return refused;
    }
    cpr::Session session;
    ConfigureApiSession(session, path, sessionId);
    if (maxBytes) session.SetMaxResponseSize(cpr::MaxResponseSize(maxBytes));
    if (body) {
        session.SetBody(cpr::Body(*body));
        return session.Post();
    }
    return session.Get();
}

// The default cap's refusal, logged with the path (without its query, which may carry a nonce).
ApiResponse RunLogged(const std::string &path, const std::string &sessionId, const std::string *body) {
    ApiResponse answer = Run(path, sessionId, body, kApiMaxResponseBytes);
    if (IsResponseTooLarge(answer, kApiMaxResponseBytes))
        LogMessage(W("Response size exceeds maximum limit: %zu bytes (max: %d bytes). Path: %S"),
                   RefusedResponseSize(answer, kApiMaxResponseBytes), static_cast<int>(kApiMaxResponseBytes),
                   path.substr(0, path.find('?')).c_str());
    return answer;
}

}  // namespace

void ConfigureApiSession(cpr::Session &session, const std::string &path, const std::string &sessionId) {
    std::string appId = GetSettingValue(kValueKey);
    std::string appSecret = GetAppSecret();

    session.SetUrl(cpr::Url(ApiUrl(path)));
    session.SetVerifySsl(cpr::VerifySsl(IsTlsVerificationEnabled()));
    session.SetTimeout(cpr::Timeout(static_cast<std::int32_t>(kApiRequestTimeoutMs)));
    session.SetMaxResponseSize(cpr::MaxResponseSize(kApiMaxResponseBytes));
    // Empty proxies: never a proxy, whatever http_proxy/https_proxy say.
    session.SetProxies(cpr::Proxies{{"http", ""}, {"https", ""}});

    // The secret goes straight into the map: a pair in an initializer list would be one more copy, freed unwiped.
    cpr::Header header{{kHeaderAppId, appId}, {"Content-Type", "application/json"}};
    header[kHeaderAppKey] = appSecret;
    if (!sessionId.empty()) header[kHeaderSessionId] = sessionId;
    session.SetHeader(header);

    // The session keeps its own copy (and wipes it when it goes); ours and the map's are not left behind.
    SecureWipe(header[kHeaderAppKey]);
    SecureWipe(appSecret);
}

ApiResponse ApiGet(const std::string &path, const std::string &sessionId) {
    return RunLogged(path, sessionId, nullptr);
}

ApiResponse ApiPost(const std::string &path, const std::string &sessionId, const std::string &body) {
    return RunLogged(path, sessionId, &body);
}

ApiResponse ApiGetCapped(const std::string &path, const std::string &sessionId, size_t maxBytes) {
    return Run(path, sessionId, nullptr, maxBytes);
}

ApiResponse ApiPostCapped(const std::string &path, const std::string &sessionId, const std::string &body,
                          size_t maxBytes) {
    return Run(path, sessionId, &body, maxBytes);
}

bool IsResponseTooLarge(const ApiResponse &answer, size_t maxBytes) {
    if (answer.error.code == cpr::ErrorCode::NETWORK_RECEIVE_ERROR && answer.error.message == kTooLargeMessage)
        return true;
    return maxBytes != 0 && answer.text.size() > maxBytes;
}

size_t RefusedResponseSize(const ApiResponse &answer, size_t maxBytes) {
    size_t size = std::max(answer.text.size(), static_cast<size_t>(answer.downloaded_bytes));
    auto length = answer.header.find("Content-Length");
    if (length != answer.header.end()) {
        try {
            size = std::max(size, static_cast<size_t>(std::stoull(length->second)));
        } catch (const std::exception &) {
        }
    }
    return std::max(size, maxBytes + 1);
}
