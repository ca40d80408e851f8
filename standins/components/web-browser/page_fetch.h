// Loading a page as a browser does: follow HTTP redirects and meta refreshes, within bounds. Shared by the
// web-browser control stand-in and the external browser client stand-in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace web_browser {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchLimits {
    int max_redirects = 10;                           // HTTP redirects within one document
    int max_refreshes = 600;                          // meta refreshes after one navigation
    std::chrono::milliseconds max_refresh_delay{10000};  // a longer refresh delay is cut to this
    std::chrono::milliseconds timeout{15000};         // each request
};

// A document as it loaded: the URL it ended at after redirects, its status and body. status 0 and error
// set when nothing answered (or a redirect could not be followed).
struct Page {
    std::string url;
    long status = 0;
    std::string body;
    std::string error;
    bool ok() const { return status >= 200 && status < 300; }
};

struct Refresh {
    int seconds = 0;
    std::string url;  // absolute
};

// One GET of url with the headers, following up to limits.max_redirects redirects (3xx with a Location).
Page FetchDocument(const std::string &url, const HeaderList &headers, const FetchLimits &limits);
// The first <meta http-equiv="refresh" content="N[; url=...]"> of the page; the URL resolved against base
// (the page itself when the content names none).
std::optional<Refresh> FindMetaRefresh(const std::string &html, const std::string &base);
// ref resolved against base (absolute, scheme-relative, host-relative, query-only or path-relative);
// a fragment is dropped.
std::string ResolveUrl(const std::string &base, const std::string &ref);
// "Name: value" lines (CR LF or LF separated) as pairs; lines without a colon are skipped.
HeaderList ParseHeaderLines(const std::string &text);

// What a navigation ended in.
struct Outcome {
    enum Kind { Complete, Error } kind = Error;
    std::string url;
    long status = 0;
};

// Loads url and every page its meta refreshes lead to, calling loaded for each document that completes (or
// fails) in order. Stops at a page without a refresh, at a failure, past the bounds, or when stopped()
// turns true (checked between requests and while a refresh waits). An address containing
// "localhost_success" completes even when nothing answers there.
void LoadWithRefreshes(const std::string &url, const HeaderList &headers, const FetchLimits &limits,
                       const std::function<bool()> &stopped, const std::function<void(const Outcome &)> &loaded);

}  // namespace web_browser
