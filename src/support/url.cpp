// Server URLs. Every deliverable builds its server address here, so that "https" is enforced the same way
// everywhere and the application key never travels in clear text.
#include "url.h"

#include "trace_log.h"
#include "wide_string.h"

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// Bytes that never belong in the configured address: they would split or extend the request line, or
// turn the paths we append into a query or fragment.
bool HasForbiddenByte(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F || c == '?' || c == '#') return true;
    return false;
}

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

std::string PercentEncode(std::string_view text, bool encodeDots) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (IsUnreserved(c) && !(encodeDots && c == '.')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string ToUtf8(WStringView text) { return WideToUtf8(WString(text)); }

// The base URL's scheme and the rest after "://", trailing "/" dropped; false for what is no base URL.
bool SplitServerUrl(std::string_view baseUrl, bool *plainHttp, std::string_view *rest) {
    if (baseUrl.empty() || HasForbiddenByte(baseUrl)) return false;
    *plainHttp = false;
    *rest = baseUrl;
    size_t schemeEnd = rest->find("://");
    if (schemeEnd != std::string_view::npos) {
        std::string_view scheme = rest->substr(0, schemeEnd);
        if (!EqualsNoCase(scheme, "https") && !EqualsNoCase(scheme, "http")) return false;
        *plainHttp = EqualsNoCase(scheme, "http");
        rest->remove_prefix(schemeEnd + 3);
    }
    if (!rest->empty() && rest->back() == '/') rest->remove_suffix(1);
    // A host is required: "https://" or "https:///x" name none.
    return !rest->empty() && rest->front() != '/';
}

// The path of a normalised URL ("" when it names only a host).
std::string_view UrlPath(std::string_view url) {
    size_t hostStart = url.find("://");
    size_t pathStart = url.find('/', hostStart == std::string_view::npos ? 0 : hostStart + 3);
    return pathStart == std::string_view::npos ? std::string_view() : url.substr(pathStart);
}

}  // namespace

std::string NormalizeServerUrl(std::string_view baseUrl) {
    bool plainHttp = false;
    std::string_view rest;
    if (!SplitServerUrl(baseUrl, &plainHttp, &rest)) return {};
    return "https://" + std::string(rest);
}

std::string NormalizeProbeBaseUrl(std::string_view baseUrl) {
    bool plainHttp = false;
    std::string_view rest;
    if (!SplitServerUrl(baseUrl, &plainHttp, &rest)) return {};
    std::string url = (plainHttp ? "http://" : "https://") + std::string(rest);
    if (EndsWithNoCase(UrlPath(url), "/api")) url.resize(url.size() - 4);
    return url;
}

std::string NormalizeApiBaseUrl(std::string_view baseUrl) {
    std::string url = NormalizeServerUrl(baseUrl);
    if (url.empty()) return {};
    // Only the path may end in "/api": the host of "https://api" is a host, not the API path.
    if (!EndsWithNoCase(UrlPath(url), "/api")) url += "/api";
    return url;
}

std::string UrlEncodePathSegment(std::string_view text) {
    bool onlyDots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
    return PercentEncode(text, onlyDots);
}

std::string UrlEncodePathSegment(WStringView text) { return UrlEncodePathSegment(std::string_view(ToUtf8(text))); }

std::string UrlEncodeQueryValue(std::string_view text) { return PercentEncode(text, false); }

std::string UrlEncodeQueryValue(WStringView text) { return UrlEncodeQueryValue(std::string_view(ToUtf8(text))); }
