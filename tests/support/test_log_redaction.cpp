// What reaches the trace log of URLs and answer bodies: credentials and secrets give way to "(value redacted)",
// everything else is logged as it came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_redaction.h"

namespace {

// One redaction row: a label for the trace, the input, and the exact expected output.
struct Row {
    const char *what;
    std::string in;
    std::string want;
};

TEST(LogRedaction, AnswerBodies) {
    // Values under secret-named keys (DeviceSecret, offlineSecret, appSecret, Password,
    // RecoveryCodes) are replaced whole, even an object or an array, by the quoted marker. Keys
    // such as UserDeviceId and Code keep their values, and key order is unchanged. A body with
    // nothing to hide comes back byte for byte, spacing included.
    const std::vector<Row> rows = {
        {"no secret: the body as it came, spacing and all", R"js({ "Success": true, "Data": [ {"Name":"Mobile"} ] })js",
         R"js({ "Success": true, "Data": [ {"Name":"Mobile"} ] })js"},
        {"not JSON", "<html>gateway</html>", "<html>gateway</html>"},
        {"empty", "", ""},
        {"secrets at any depth, any letter case, any type; order kept",
         R"js({"Data":{"UserDeviceId":"d-1","DeviceSecret":"ds","offlineSecret":{"v":1},"RecoveryCodes":["a","b"]},)js"
         R"js("Items":[{"Password":"pw"}],"Code":0})js",
         R"js({"Data":{"UserDeviceId":"d-1","DeviceSecret":"(value redacted)","offlineSecret":"(value redacted)",)js"
         R"js("RecoveryCodes":"(value redacted)"},"Items":[{"Password":"(value redacted)"}],"Code":0})js"},
        {"a top-level list", R"js([{"appSecret":"x"}])js", R"js([{"appSecret":"(value redacted)"}])js"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(LoggableAnswerBody(r.in), r.want);
    }
}

TEST(LogRedaction, Urls) {
    // Only user information before an "@" in the authority is replaced, and the port stays. An "@"
    // after the first slash of the path is left alone.
    const std::vector<Row> rows = {
        {"no credentials", "https://id.example/api", "https://id.example/api"},
        {"user and password", "https://u:p@id.example:8443/api", "https://(value redacted)@id.example:8443/api"},
        {"an @ in the path is no credential", "https://id.example/api/a@b", "https://id.example/api/a@b"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(LoggableUrl(r.in), r.want);
    }
}

}  // namespace
