// Server API client.
#include "api_client.h"

#include "bytes.h"
#include "identity_constants.h"
#include "offline_vault.h"
#include "settings_store.h"
#include "url.h"

namespace {

// The API URL, or empty when BaseURL cannot be made into an https URL.
std::string ApiUrl(const std::string &path) {
    std::string base = NormalizeApiBaseUrl(GetSettingValue(kValueBaseURL));
    return base.empty() ? std::string() : base + path;
}

ApiResponse Run(const std::string &path, const std::string &sessionId, const std::string *body) {
    if (ApiUrl(path).empty()) {
        ApiResponse refused;
        refused.error = cpr::Error(cpr::ErrorCode::INVALID_URL_FORMAT, "BaseURL is missing or not an https URL");
        return refused;
    }
    cpr::Session session;
    ConfigureApiSession(session, path, sessionId);
    if (body) {
        session.SetBody(cpr::Body(*body));
        return session.Post();
    }
    return session.Get();
}

}  // namespace

void ConfigureApiSession(cpr::Session &session, const std::string &path, const std::string &sessionId) {
    std::string appId = GetSettingValue(kValueKey);
    std::string appSecret = GetAppSecret();

    session.SetUrl(cpr::Url(ApiUrl(path)));
    session.SetVerifySsl(cpr::VerifySsl(IsTlsVerificationEnabled()));
    session.SetTimeout(cpr::Timeout(static_cast<std::int32_t>(kApiRequestTimeoutMs)));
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

ApiResponse ApiGet(const std::string &path, const std::string &sessionId) { return Run(path, sessionId, nullptr); }

ApiResponse ApiPost(const std::string &path, const std::string &sessionId, const std::string &body) {
    return Run(path, sessionId, &body);
}
