// Server API calls with a cap on the answer's size.
#include "api_client_capped.h"

#include <algorithm>
#include <exception>

#include "identity_constants.h"
#include "settings_store.h"
#include "url.h"

namespace {

// What the request layer reports when the cap stopped a transfer.
constexpr char kTooLargeMessage[] = "response too large";

// Checks the BaseURL before any session is built, so a bad setting costs no network traffic.
// ConfigureApiSession applies the default cap, and a non-zero maxBytes then replaces it, so 0
// keeps kApiMaxResponseBytes.
ApiResponse Run(const std::string &path, const std::string &sessionId, const std::string *body, size_t maxBytes) {
    if (NormalizeApiBaseUrl(GetSettingValue(kValueBaseURL)).empty()) {
        ApiResponse refused;
        refused.error = cpr::Error(cpr::ErrorCode::INVALID_URL_FORMAT, "BaseURL is missing or not an https URL");
        return refused;
    }
    cpr::Session session;
    ConfigureApiSession(session, path, sessionId);
    if (maxBytes) session.SetMaxResponseSize(cpr::MaxResponseSize(maxBytes));
    // A body pointer selects POST with that body; null selects GET.
    if (body) {
        session.SetBody(cpr::Body(*body));
        return session.Post();
    }
    return session.Get();
}

}  // namespace

ApiResponse ApiGetCapped(const std::string &path, const std::string &sessionId, size_t maxBytes) {
    return Run(path, sessionId, nullptr, maxBytes);
}

ApiResponse ApiPostCapped(const std::string &path, const std::string &sessionId, const std::string &body,
                          size_t maxBytes) {
    return Run(path, sessionId, &body, maxBytes);
}

// A transfer stopped by the cap shows as the receive-error code with exactly this message.
// Otherwise only a text longer than a non-zero maxBytes counts: with maxBytes 100, a 101-byte body
// gives true.
bool IsResponseTooLarge(const ApiResponse &answer, size_t maxBytes) {
    if (answer.error.code == cpr::ErrorCode::NETWORK_RECEIVE_ERROR && answer.error.message == kTooLargeMessage)
        return true;
    return maxBytes != 0 && answer.text.size() > maxBytes;
}

// Takes the largest of the body length, the bytes downloaded and a parsable Content-Length; a
// malformed or overflowing header is ignored.
size_t RefusedResponseSize(const ApiResponse &answer, size_t maxBytes) {
    size_t size = std::max(answer.text.size(), static_cast<size_t>(answer.downloaded_bytes));
    auto length = answer.header.find("Content-Length");
    if (length != answer.header.end()) {
        try {
            size = std::max(size, static_cast<size_t>(std::stoull(length->second)));
        } catch (const std::exception &) {
        }
    }
    // The floor keeps a refusal above the cap: with cap 1000 and nothing known, 1001 is reported.
    return std::max(size, maxBytes + 1);
}
