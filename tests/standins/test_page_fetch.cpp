// The stand-in browsers' page loading: addresses resolved against a page, meta refreshes found, header lines
// read — what makes a redirect or a refresh lead where a browser would go.
#include <gtest/gtest.h>

#include "page_fetch.h"

namespace {

using web_browser::FindMetaRefresh;
using web_browser::ParseHeaderLines;
using web_browser::ResolveUrl;

TEST(PageFetch, ResolvesAddressesAsABrowserDoes) {
    // The base has a port, a query and a fragment. A scheme-relative ref takes https, and a
    // relative ref replaces the last segment. A query alone keeps the path but drops the old
    // query, and the base's fragment is dropped in every case, even for an empty ref.
    const std::string base = "https://127.0.0.1:8443/mfa/page/abc?x=1#top";
    struct Case {
        const char *ref, *want;
    } cases[] = {
        {"https://other.example/a", "https://other.example/a"},
        {"http://127.0.0.1:1/localhost_success", "http://127.0.0.1:1/localhost_success"},
        {"//cdn.example/x", "https://cdn.example/x"},
        {"/mfa/localhost_success?id=abc", "https://127.0.0.1:8443/mfa/localhost_success?id=abc"},
        {"next", "https://127.0.0.1:8443/mfa/page/next"},
        {"?y=2", "https://127.0.0.1:8443/mfa/page/abc?y=2"},
        {"done#frag", "https://127.0.0.1:8443/mfa/page/done"},
        {"", "https://127.0.0.1:8443/mfa/page/abc?x=1"},
        {"localhost_success", "https://127.0.0.1:8443/mfa/page/localhost_success"},
    };
    for (const Case &c : cases) EXPECT_EQ(ResolveUrl(base, c.ref), c.want) << c.ref;
    // A base with no path still resolves a relative ref under the root slash.
    EXPECT_EQ(ResolveUrl("https://host", "a"), "https://host/a");
}

TEST(PageFetch, FindsTheMetaRefresh) {
    const std::string base = "https://h/p/page";
    // Attribute order, case and quoting vary. With no url the refresh points back at the base,
    // either ; or , may separate the parts, and content that is not a number means no refresh.
    struct Case {
        const char *html;
        bool found;
        int seconds;
        const char *url;
    } cases[] = {
        {"<meta http-equiv=\"refresh\" content=\"1\">", true, 1, "https://h/p/page"},
        {"<META HTTP-EQUIV='Refresh' CONTENT='0; URL=/done'>", true, 0, "https://h/done"},
        {"<meta content=\"5;url='next?a=1'\" http-equiv=refresh>", true, 5, "https://h/p/next?a=1"},
        {"<meta http-equiv=\"refresh\" content=\"2, url=https://x/y\">", true, 2, "https://x/y"},
        {"<meta charset=utf-8><meta http-equiv=\"content-type\" content=\"text/html\">", false, 0, ""},
        {"<meta http-equiv=\"refresh\" content=\"soon\">", false, 0, ""},
        {"<p>no meta</p>", false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.html);
        auto r = FindMetaRefresh(c.html, base);
        ASSERT_EQ(r.has_value(), c.found);
        if (!r) continue;
        EXPECT_EQ(r->seconds, c.seconds);
        EXPECT_EQ(r->url, c.url);
    }
}

TEST(PageFetch, ReadsHeaderLines) {
    // Lines may end in CRLF or LF. The line with no colon is dropped, names and values are trimmed
    // and an empty value is kept, so three of the four lines remain.
    auto h = ParseHeaderLines("TarnWick-AppId: app\r\nX-Empty:\r\nno colon line\r\n  Spaced :  v a l  \n");
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"TarnWick-AppId", "app"}));
    EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-Empty", ""}));
    EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"Spaced", "v a l"}));
    EXPECT_TRUE(ParseHeaderLines("").empty());
}

}  // namespace
