// The web-browser control stand-in (registered under CLSID_WebBrowser as C:\Windows\System32\ieframe.dll):
// what tests read of it and the switches they set.
//
// Navigate records the address, flags and headers and completes on a worker thread: the page is fetched with
// libcurl (trusting the machine's Root store), HTTP redirects and meta refreshes are followed within bounds,
// and the events reach the container inside its own message loop, posted to the control's window:
// NavigateComplete2 then DocumentComplete for every document that loads (the first page and every refresh),
// NavigateError when a page cannot be fetched. "about:blank" completes without the network; an address that
// contains "localhost_success" completes even when nothing answers there.
#pragma once

#include <string>
#include <vector>

// DWORD switches under HKLM (read when a control is created); 1 turns one on.
//   FailCreate           the class factory refuses to make a control (E_OUTOFMEMORY)
//   FailDoVerb           in-place activation fails (E_FAIL)
//   FailConnectionPoint  FindConnectionPoint finds no DWebBrowserEvents2 (CONNECT_E_NOCONNECTION)
//   UrlAsNull            events carry the URL as VT_NULL, which no sink can read as text
#define WEB_BROWSER_SETTINGS_KEY W("SOFTWARE\\Tarnwick Standins\\WebBrowser")

// Live objects and the references the controls hold, in the process that loaded the control. All 0 once
// every control is gone and every reference it took was given back.
struct WebBrowserCounts {
    long controls;       // controls alive
    long client_sites;   // IOleClientSite references held (SetClientSite)
    long inplace_sites;  // IOleInPlaceSite references held (in-place activation)
    long sinks;          // event sinks held (Advise)
    long workers;        // navigation threads running
};
// The control module exports this function by this name.
#define WEB_BROWSER_COUNTS_EXPORT "WebBrowserStandinCounts"
typedef void (*WebBrowserCountsFn)(WebBrowserCounts *out);

namespace web_browser {

// One line of $PAL_ROOT/standins/web-browser/navigations.jsonl.
struct NavigationRecord {
    std::string event;       // "navigate" (a Navigate call), "complete", "error"
    std::string url;         // UTF-8
    int flags_vt = 0;        // navigate: the variant types and values the caller passed
    long long flags = 0;
    int headers_vt = 0;
    std::string headers;
    int status = 0;          // error: the HTTP status (0: no answer)
    int pid = 0;
};

std::string NavigationRecordPath(const std::string &pal_root);
std::vector<NavigationRecord> ReadNavigationRecords(const std::string &pal_root);
bool AppendNavigationRecord(const std::string &pal_root, const NavigationRecord &record);

}  // namespace web_browser
