// A cpr Session wipes what may carry a secret (header values, the body) before the memory that held it is
// freed: when they are replaced, when the request's header lines go, and when the session goes. The
// program's operator delete (FreedMemoryWatch) and libcurl's free of the header lines it copied look for a
// marker in each block they free. libcurl's own copy of the request text, which it frees unwiped, lies
// outside what the stand-in can reach and is not counted.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "freed_memory_watch.h"
#include "http_test_util.h"

namespace {

using namespace httptest;
using tw::testing::BlockHolds;

const std::string kMarker = "TWSECRET-7c1f9a0e4b55";  // longer than a short string keeps inline

// libcurl's copies of the header lines: strdup'ed by curl_slist_append, later freed.
std::mutex g_curlMu;
std::set<void *> g_headerLines;
int g_headerLinesFreed = 0;
int g_headerLinesLeft = 0;

void *CurlMalloc(size_t n) { return malloc(n); }
void *CurlRealloc(void *p, size_t n) { return realloc(p, n); }
void *CurlCalloc(size_t n, size_t size) { return calloc(n, size); }
char *CurlStrdup(const char *s) {
    char *copy = strdup(s);
    if (copy && BlockHolds(copy, strlen(copy), kMarker)) {
        std::lock_guard lock(g_curlMu);
        g_headerLines.insert(copy);
    }
    return copy;
}
void CurlFree(void *p) {
    if (p) {
        std::lock_guard lock(g_curlMu);
        if (g_headerLines.erase(p)) {
            ++g_headerLinesFreed;
            if (BlockHolds(p, malloc_usable_size(p), kMarker)) ++g_headerLinesLeft;
        }
    }
    free(p);
}

// Before the stand-in's own curl_global_init, which then finds libcurl set up with these.
const bool g_hooks = [] {
    return curl_global_init_mem(CURL_GLOBAL_DEFAULT, CurlMalloc, CurlFree, CurlRealloc, CurlStrdup, CurlCalloc) ==
           CURLE_OK;
}();

class CprWipe : public ServerTest {};

TEST_F(CprWipe, ASessionLeavesNoCopyOfASecretInFreedMemory) {
    ASSERT_TRUE(g_hooks);
    const std::string secret = kMarker + "-application-key";
    cpr::Header withMarker{{"TarnWick-AppId", kAppId}, {"Content-Type", "application/json"}};
    withMarker["TarnWick-AppKey"] = secret;
    const cpr::Body body{secret + "-body"};

    tw::testing::FreedMemoryWatch watch(kMarker);
    {
        cpr::Session session;
        session.SetUrl(cpr::Url{server_->BaseUrl() + "/ping"});
        session.SetProxies(NoProxy());
        session.SetTimeout(cpr::Timeout{5000});
        session.SetHeader(withMarker);
        session.SetBody(body);
        EXPECT_EQ(session.Get().status_code, 200);
        session.SetHeader(withMarker);                                     // replaced by the same
        session.UpdateHeader(cpr::Header{{"TarnWick-AppKey", kSecret}});  // one value replaced
        session.SetBody(cpr::Body{"{}"});
        session.SetHeader(withMarker);
        EXPECT_EQ(session.Get().status_code, 200);
    }
    EXPECT_EQ(watch.Stop(), 0);

    std::lock_guard lock(g_curlMu);
    EXPECT_EQ(g_headerLinesFreed, 2);  // one header line with the key per request
    EXPECT_EQ(g_headerLinesLeft, 0);
}

}  // namespace
