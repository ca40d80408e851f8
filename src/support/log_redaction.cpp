// What may reach the trace log.
#include "log_redaction.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using ordered_json = nlohmann::ordered_json;

std::string AsciiLower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The secrets the server hands out: the enrolment account's password, the device and offline secrets, the
// recovery codes.
bool NamesASecret(const std::string &member) {
    const std::string name = AsciiLower(member);
    return name.find("secret") != std::string::npos || name.find("password") != std::string::npos ||
           name.find("recoverycode") != std::string::npos;
}

bool Redact(ordered_json &value) {
    bool changed = false;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (NamesASecret(it.key())) {
                it.value() = kRedactedValue;
                changed = true;
            } else {
                changed = Redact(it.value()) || changed;
            }
        }
    } else if (value.is_array()) {
        for (ordered_json &item : value) changed = Redact(item) || changed;
    }
    return changed;
}

}  // namespace

std::string LoggableUrl(const std::string &url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t start = scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + kRedactedValue + "@" + url.substr(at + 1);
}

std::string LoggableAnswerBody(const std::string &body) {
    ordered_json parsed = ordered_json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !Redact(parsed)) return body;
    return parsed.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
