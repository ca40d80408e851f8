// Page loading over the cpr stand-in (libcurl, the machine's Root store, no automatic redirects).
#include "page_fetch.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <cpr/cpr.h>

namespace web_browser {
namespace {

// Lower-cases byte by byte without changing the length, so an index found in the lower-cased copy
// is also valid in the original text, which Attribute and FindMetaRefresh rely on.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips spaces, tabs, CR and LF from both ends; an empty or all-blank string gives an empty
// result.
std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The value of attribute name in one tag's text (quoted with " or ', or bare), lower-case name match.
std::optional<std::string> Attribute(const std::string &tag, const std::string &name) {
    const std::string lower = Lower(tag);
    // Each occurrence of name is tried in turn; name must already be lower-case, since only the
    // tag is lowered.
    for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
        // An occurrence counts only at the start of the text or after whitespace, so searching
        // "content" does not match inside "data-content".
        if (at > 0 && !std::isspace(static_cast<unsigned char>(lower[at - 1]))) continue;
        size_t p = at + name.size();
        while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
        // A name followed by something other than '=' is no match and the search goes on, so
        // "contents=" is skipped when looking for "content".
        if (p >= tag.size() || tag[p] != '=') continue;
        ++p;
        while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
        // "name=" at the very end of the text yields an empty value rather than none.
        if (p >= tag.size()) return std::string();
        if (tag[p] == '"' || tag[p] == '\'') {
            // An unclosed quote takes everything after it: for the tag text `<meta content="5` the
            // value is "5".
            size_t end = tag.find(tag[p], p + 1);
            return tag.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
        }
        // A bare value runs to whitespace or '>'; its case is kept because it is cut from tag, not
        // from the lowered copy.
        size_t end = p;
        while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end])) && tag[end] != '>') ++end;
        return tag.substr(p, end - p);
    }
    return std::nullopt;
}

bool Contains(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

}  // namespace

std::string ResolveUrl(const std::string &base, const std::string &ref_in) {
    // The fragment is cut first, so a ref of only "#top" becomes empty and resolves to the base
    // without its fragment.
    std::string ref = ref_in.substr(0, ref_in.find('#'));
    size_t colon = ref.find(':');
    size_t first_special = ref.find_first_of("/?#");
    // A colon before any '/', '?' or '#' marks a scheme: "mailto:x" comes back unchanged, while
    // "a/b:c" and ":x" are treated as relative.
    if (colon != std::string::npos && colon > 0 && (first_special == std::string::npos || colon < first_special))
        return ref;  // has a scheme
    size_t scheme_end = base.find("://");
    // A base without "://" gives nothing to resolve against, so ref is returned as it is.
    if (scheme_end == std::string::npos) return ref;
    const std::string scheme = base.substr(0, scheme_end);
    size_t host_end = base.find_first_of("/?#", scheme_end + 3);
    const std::string origin = base.substr(0, host_end);
    std::string path = host_end == std::string::npos ? "/" : base.substr(host_end);
    path = path.substr(0, path.find_first_of("?#"));
    if (ref.rfind("//", 0) == 0) return scheme + ":" + ref;
    if (ref.empty()) return base.substr(0, base.find('#'));
    if (ref[0] == '/') return origin + ref;
    if (ref[0] == '?') return origin + path + ref;
    return origin + path.substr(0, path.rfind('/') + 1) + ref;
}

HeaderList ParseHeaderLines(const std::string &text) {
    HeaderList out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line needs no trailing newline; a CR before the LF is removed by the Trim of
        // name and value.
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        size_t colon = line.find(':');
        // A status line such as "HTTP/1.1 200 OK" and blank lines have no colon and are dropped.
        if (colon == std::string::npos) continue;
        std::string name = Trim(line.substr(0, colon));
        if (name.empty()) continue;
        // Only the first colon splits, so "Host: h:8080" gives the value "h:8080"; duplicate names
        // are all kept, in order.
        out.emplace_back(name, Trim(line.substr(colon + 1)));
    }
    return out;
}

std::optional<Refresh> FindMetaRefresh(const std::string &html, const std::string &base) {
    const std::string lower = Lower(html);
    for (size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
        // Without a closing '>' after this tag none can follow, so the search ends.
        size_t end = html.find('>', at);
        if (end == std::string::npos) break;
        const std::string tag = html.substr(at, end - at);
        auto equiv = Attribute(tag, "http-equiv");
        // Metas that are not refreshes, or whose content does not parse, are skipped so that a
        // later meta can still supply the refresh.
        if (!equiv || Lower(Trim(*equiv)) != "refresh") continue;
        auto content = Attribute(tag, "content");
        if (!content) continue;
        Refresh r;
        const std::string c = Trim(*content);
        size_t digits = 0;
        while (digits < c.size() && std::isdigit(static_cast<unsigned char>(c[digits]))) ++digits;
        // More than six digits is rejected so that std::stoi cannot overflow an int.
        if (digits == 0 || digits > 6) continue;
        r.seconds = std::stoi(c.substr(0, digits));
        std::string rest = Trim(c.substr(digits));
        // For content "5; URL='/next'": seconds is 5, rest is "URL='/next'"; the "url" and '=' are
        // stripped, the matching quotes removed, and "/next" is resolved against base.
        if (!rest.empty() && (rest[0] == ';' || rest[0] == ',')) rest = Trim(rest.substr(1));
        if (Lower(rest).rfind("url", 0) == 0) {
            rest = Trim(rest.substr(3));
            if (!rest.empty() && rest[0] == '=') rest = Trim(rest.substr(1));
            if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '"') && rest.back() == rest.front())
                rest = rest.substr(1, rest.size() - 2);
        } else if (!rest.empty()) {
            // Text after the delay that does not start with "url" is ignored, so "5; foo"
            // refreshes the page itself.
            rest.clear();
        }
        r.url = rest.empty() ? base : ResolveUrl(base, rest);
        return r;
    }
    return std::nullopt;
}

Page FetchDocument(const std::string &url, const HeaderList &headers, const FetchLimits &limits) {
    cpr::Header header;
    // cpr::Header orders names case-insensitively, so of two entries that differ only in case the
    // later value wins.
    for (const auto &[name, value] : headers) header[name] = value;
    Page page;
    page.url = url;
    for (int hop = 0;; ++hop) {
        // Checked on every hop, so a redirect to another scheme also ends with status 0 and an
        // error.
        if (page.url.rfind("http://", 0) != 0 && page.url.rfind("https://", 0) != 0) {
            page.status = 0;
            page.error = "unsupported address " + page.url;
            return page;
        }
        // Loopback pages only in this world: no proxy, whatever the environment names.
        cpr::Response r = cpr::Get(cpr::Url{page.url}, header, cpr::Timeout{limits.timeout},
                                   cpr::Proxies{{"http", ""}, {"https", ""}});
        // A transport error reports status 0 even when libcurl recorded a code, so Page::ok() is
        // false.
        page.status = r.error ? 0 : r.status_code;
        page.body = r.text;
        page.error = r.error ? r.error.message : std::string();
        // Anything outside 300–399 is final, errors included; the body of an error page is kept.
        if (page.status < 300 || page.status >= 400) return page;
        auto location = r.header.find("Location");
        if (location == r.header.end() || location->second.empty()) return page;  // a 3xx without a way on
        // hop counts the redirects already followed: with max_redirects 10, ten are followed and
        // an eleventh 3xx fails.
        if (hop >= limits.max_redirects) {
            page.status = 0;
            page.error = "too many redirects";
            return page;
        }
        // A relative Location is resolved against the address just fetched, not the first one.
        page.url = ResolveUrl(page.url, location->second);
    }
}

void LoadWithRefreshes(const std::string &url, const HeaderList &headers, const FetchLimits &limits,
                       const std::function<bool()> &stopped, const std::function<void(const Outcome &)> &loaded) {
    std::string next = url;
    for (int refreshes = 0;; ++refreshes) {
        if (stopped()) return;
        // The caller's headers go only with the first request; refreshed pages load without them.
        Page page = FetchDocument(next, refreshes == 0 ? headers : HeaderList(), limits);
        // A stop that comes while the fetch runs discards its result, and loaded is not called for
        // it.
        if (stopped()) return;
        Outcome o;
        o.url = page.url;
        o.status = page.status;
        if (page.ok()) {
            o.kind = Outcome::Complete;
        } else if (Contains(page.url, "localhost_success")) {
            o.kind = Outcome::Complete;  // the success address need not exist
        } else {
            o.kind = Outcome::Error;
        }
        loaded(o);
        // A page completed only through "localhost_success" is reported but never searched for a
        // refresh. Because refreshes starts at 0, max_refreshes 600 allows 600 refreshes after the
        // first load.
        if (o.kind != Outcome::Complete || !page.ok() || refreshes >= limits.max_refreshes) return;
        auto refresh = FindMetaRefresh(page.body, page.url);
        if (!refresh) return;
        auto delay = std::min<std::chrono::milliseconds>(std::chrono::seconds(refresh->seconds), limits.max_refresh_delay);
        // Waiting in 20 ms steps lets stopped() end the wait quickly; the wait rounds up to whole
        // steps, so 30 ms sleeps 40, and a delay of 0 does not wait.
        for (auto waited = std::chrono::milliseconds(0); waited < delay; waited += std::chrono::milliseconds(20)) {
            if (stopped()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        next = refresh->url;
    }
}

}  // namespace web_browser
