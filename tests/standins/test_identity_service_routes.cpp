// The identity-server stand-in's routes for the identity service: audit types and the bulk upload, branding,
// files at any path, language packages, trace uploads and the announced-update headers, over HTTPS as the
// service reaches them and through the control API as the phone and tests drive them.
#include <gtest/gtest.h>

#include <cpr/cpr.h>

#include <string>

#include "identity_server/announce.h"
#include "identity_server/audit.h"
#include "identity_server/content.h"
#include "identity_server/server.h"
#include "machine_fixture.h"
#include "twca.h"

namespace {

using json = nlohmann::json;
namespace is = identity_server;

// The server is configured with this pair and App sends it in the two application headers, so
// requests carrying App pass the application check.
const std::string kAppId = "app-5e17";
const std::string kSecret = "secret-of-the-service";

class ServiceRoutes : public tw::testing::MachineTest {
protected:
    // The machine CA is created first because the server's certificate and key paths come from it;
    // all three route groups are added before Start.
    void SetUp() override {
        MachineTest::SetUp();
        std::string err;
        ASSERT_TRUE(twca::CreateMachineCa(root(), &err)) << err;
        const twca::CertPaths paths = twca::ServerCertPaths(root());
        is::Config config;
        config.cert_file = paths.cert;
        config.key_file = paths.key;
        config.app_id = kAppId;
        config.app_secret = kSecret;
        server_ = std::make_unique<is::Server>(config);
        is::AddAuditRoutes(*server_);
        is::AddContentRoutes(*server_);
        is::AddAnnounceRoutes(*server_);
        ASSERT_TRUE(server_->Start(&err)) << err;
    }
    // The server is destroyed before the base teardown runs, so it is gone before the machine is
    // taken down.
    void TearDown() override {
        server_.reset();
        MachineTest::TearDown();
    }

    static cpr::Header App() {
        return cpr::Header{{"Tarnwick-AppId", kAppId}, {"Tarnwick-AppKey", kSecret}, {"Content-Type", "application/json"}};
    }
    // Empty proxy strings tell libcurl to use no proxy, so loopback requests do not go through a
    // proxy set in the environment.
    static cpr::Proxies NoProxy() { return cpr::Proxies{{"http", ""}, {"https", ""}}; }

    // Passing cpr::Header{} instead of the default sends no application headers, which is how the
    // open and refused paths are tested.
    cpr::Response Get(const std::string &path, const cpr::Header &h = App()) {
        return cpr::Get(cpr::Url{server_->BaseUrl() + path}, h, NoProxy(), cpr::Timeout{5000});
    }
    // Any method other than PATCH is sent as POST.
    cpr::Response Send(const std::string &method, const std::string &path, const std::string &body) {
        cpr::Url url{server_->BaseUrl() + path};
        if (method == "PATCH") return cpr::Patch(url, App(), cpr::Body{body}, NoProxy(), cpr::Timeout{5000});
        return cpr::Post(url, App(), cpr::Body{body}, NoProxy(), cpr::Timeout{5000});
    }
    // Control requests carry only a content type and no application headers; any method other than
    // GET or DELETE is sent as POST with the body.
    cpr::Response Control(const std::string &method, const std::string &path, const std::string &body = "") {
        cpr::Url url{server_->ControlUrl() + path};
        cpr::Header h{{"Content-Type", "application/json"}};
        if (method == "GET") return cpr::Get(url, h, NoProxy(), cpr::Timeout{5000});
        if (method == "DELETE") return cpr::Delete(url, h, NoProxy(), cpr::Timeout{5000});
        return cpr::Post(url, h, cpr::Body{body}, NoProxy(), cpr::Timeout{5000});
    }
    // With exceptions off, a body that is not JSON parses to a discarded value instead of
    // throwing.
    static json Body(const cpr::Response &r) { return json::parse(r.text, nullptr, false); }

    std::unique_ptr<is::Server> server_;
};

// Builds one valid audit item; the type defaults to the first default type's id and every other
// field is fixed, so items differ only in id and type.
json Item(const std::string &id, const std::string &type = is::kDefaultAuditTypes[0].second) {
    return {{"AuditId", id},          {"AuditTypeId", type}, {"UserId", "00000000-0000-0000-0000-000000000000"},
            {"ActorUserId", "00000000-0000-0000-0000-000000000000"},  {"Description", "Signed in."},
            {"Data", "{\"provider\":\"QR\"}"}, {"CreatedDate", "2026-03-05T22:30:00.000Z"}};
}

// Collects the AuditId of each item the server kept, in the order AcceptedAuditItems gives them,
// with "" for an item that has none.
std::vector<std::string> AcceptedIds(const is::Server &server) {
    std::vector<std::string> ids;
    for (const json &item : is::AcceptedAuditItems(server)) ids.push_back(item.value("AuditId", ""));
    return ids;
}

TEST_F(ServiceRoutes, AuditTypesDefaultToTheTilesTypesAndCanBeReplaced) {
    json data = Body(Get(is::kAuditTypesPath))["Data"];
    ASSERT_TRUE(data.is_array());
    ASSERT_EQ(data.size(), is::kDefaultAuditTypes.size());
    EXPECT_EQ(data[0]["Name"], "USER_LOGIN_SUCCESS");
    EXPECT_EQ(data[0]["AuditTypeId"], is::kDefaultAuditTypes[0].second);
    // Without the application headers the same path answers 401.
    EXPECT_EQ(Get(is::kAuditTypesPath, cpr::Header{}).status_code, 401);  // the application check applies

    // Posting a types list replaces the served list entirely: afterwards only x-1 is served.
    ASSERT_EQ(Control("POST", "/control/audit/types", R"({"types":[{"Name":"X","AuditTypeId":"x-1"}]})").status_code, 200);
    data = Body(Get(is::kAuditTypesPath))["Data"];
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["AuditTypeId"], "x-1");
    // Items of a type no longer served are refused.
    EXPECT_EQ(Send("POST", is::kAuditBulkPath, json::array({Item("a")}).dump()).status_code, 400);
    EXPECT_EQ(Send("POST", is::kAuditBulkPath, json::array({Item("b", "x-1")}).dump()).status_code, 200);
}

TEST_F(ServiceRoutes, BulkUploadKeepsEveryAcceptedItemInOrder) {
    // Three items in one batch are counted in Data.Accepted; the next batch's item is appended
    // after them.
    cpr::Response r = Send("POST", is::kAuditBulkPath, json::array({Item("1"), Item("2"), Item("3")}).dump());
    ASSERT_EQ(r.status_code, 200) << r.text;
    EXPECT_EQ(Body(r)["Success"], true);
    EXPECT_EQ(Body(r)["Data"]["Accepted"], 3);
    r = Send("POST", is::kAuditBulkPath, json::array({Item("4")}).dump());
    ASSERT_EQ(r.status_code, 200);
    EXPECT_EQ(AcceptedIds(*server_), (std::vector<std::string>{"1", "2", "3", "4"}));

    // Each bad body below breaks one rule: not JSON, an object instead of an array, a missing
    // CreatedDate beside a valid item, a number for UserId, or an unknown type.
    json missing = Item("5");
    missing.erase("CreatedDate");
    json number = Item("6");
    number["UserId"] = 7;
    struct Case {
        const char *what;
        std::string body;
    } bad[] = {
        {"not JSON", "<html>"},
        {"an object", Item("5").dump()},
        {"an item without CreatedDate", json::array({Item("5"), missing}).dump()},
        {"a number for UserId", json::array({number}).dump()},
        {"an unknown type", json::array({Item("5", "no-such-type")}).dump()},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.what);
        r = Send("POST", is::kAuditBulkPath, c.body);
        EXPECT_EQ(r.status_code, 400);
        EXPECT_EQ(Body(r)["Success"], false);
    }
    EXPECT_EQ(AcceptedIds(*server_).size(), 4u);  // nothing of a refused batch was kept

    // The control API reports the same four items, and DELETE empties the server's list.
    ASSERT_EQ(Control("GET", "/control/audit/accepted").status_code, 200);
    EXPECT_EQ(Body(Control("GET", "/control/audit/accepted"))["accepted"].size(), 4u);
    ASSERT_EQ(Control("DELETE", "/control/audit/accepted").status_code, 200);
    EXPECT_TRUE(AcceptedIds(*server_).empty());
}

TEST_F(ServiceRoutes, BatchesCanBeRejectedOrFailACountedNumberOfTimes) {
    // For the next two batches a rejection still answers 200, but with Success false and the given
    // message.
    is::RejectAuditBatches(*server_, 2, "Tenant is read-only.");
    for (int i = 0; i < 2; ++i) {
        cpr::Response r = Send("POST", is::kAuditBulkPath, json::array({Item("r")}).dump());
        ASSERT_EQ(r.status_code, 200);
        EXPECT_EQ(Body(r)["Success"], false);
        EXPECT_EQ(Body(r)["Message"], "Tenant is read-only.");
    }
    // A failed batch answers with the given HTTP status instead, once, and keeps nothing.
    ASSERT_EQ(Control("POST", "/control/audit/fail", R"({"times":1,"status":503})").status_code, 200);
    EXPECT_EQ(Send("POST", is::kAuditBulkPath, json::array({Item("f")}).dump()).status_code, 503);
    EXPECT_TRUE(AcceptedIds(*server_).empty());
    // Once the counted rejections and failure are used up, batches are accepted again.
    EXPECT_EQ(Body(Send("POST", is::kAuditBulkPath, json::array({Item("ok")}).dump()))["Success"], true);
    EXPECT_EQ(AcceptedIds(*server_), std::vector<std::string>{"ok"});

    // times 0: every batch until changed.
    ASSERT_EQ(Control("POST", "/control/audit/reject", R"({"times":0})").status_code, 200);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Body(Send("POST", is::kAuditBulkPath, json::array({Item("x")}).dump()))["Success"], false);
    // Setting one rejection replaces the unlimited one: one more batch is refused and the next is
    // accepted.
    is::RejectAuditBatches(*server_, 1);
    EXPECT_EQ(Body(Send("POST", is::kAuditBulkPath, json::array({Item("y")}).dump()))["Success"], false);
    EXPECT_EQ(Body(Send("POST", is::kAuditBulkPath, json::array({Item("z")}).dump()))["Success"], true);
}

TEST_F(ServiceRoutes, BrandingAndFilesAtAnyPathWithoutApplicationHeaders) {
    // Branding starts with an empty watermark URL, which the control API then sets.
    EXPECT_EQ(Body(Get(is::kBrandingPath))["Data"]["QrCodeWatermarkUrl"], "");
    ASSERT_EQ(Control("POST", "/control/branding", R"({"QrCodeWatermarkUrl":"images/logo.png"})").status_code, 200);
    EXPECT_EQ(Body(Get(is::kBrandingPath))["Data"]["QrCodeWatermarkUrl"], "images/logo.png");

    // Built with an explicit length so the embedded NUL and the byte after it are kept: ten bytes,
    // not just the eight before the NUL.
    const std::string png("\x89PNG\r\n\x1a\n\0\x01", 10);
    // Served files answer without application headers, with the given content type and the body
    // byte for byte.
    is::ServeFile(*server_, "/images/logo.png", png, "image/png");
    // A file may be served under /api too, which opens that one path.
    is::ServeFile(*server_, "/api/images/logo.png", "<html>not here</html>", "text/html");
    cpr::Response r = Get("/images/logo.png", cpr::Header{});
    ASSERT_EQ(r.status_code, 200);
    EXPECT_EQ(r.text, png);
    EXPECT_EQ(r.header["Content-Type"], "image/png");
    r = Get("/api/images/logo.png", cpr::Header{});
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.text, "<html>not here</html>");
    // Only the served path is open: its neighbours under /api keep the application check.
    EXPECT_EQ(Get("/api/images/other.png", cpr::Header{}).status_code, 401);
    // Outside /api an unserved path is simply 404.
    EXPECT_EQ(Get("/images/other.png", cpr::Header{}).status_code, 404);

    // A file added through the control API is given base64-encoded and served decoded.
    ASSERT_EQ(Control("POST", "/control/files", R"({"path":"/logo.gif","content_type":"image/gif","base64":"R0lGODlhAQ=="})").status_code, 200);
    r = Get("/logo.gif", cpr::Header{});
    EXPECT_EQ(r.text, std::string("GIF89a\x01", 7));
    // A path that does not start with '/', or base64 that does not decode, is refused with 400.
    EXPECT_EQ(Control("POST", "/control/files", R"({"path":"relative","text":"x"})").status_code, 400);
    EXPECT_EQ(Control("POST", "/control/files", R"({"path":"/x","base64":"!!"})").status_code, 400);
}

TEST_F(ServiceRoutes, LanguagePackagesByCodeAndPrefix) {
    ASSERT_EQ(Control("POST", "/control/languages/tr",
                      R"({"Sentrel.Qr.Tile.Title":"QR ile giriş","Sentrel.Push.Title":"Bildirim","Other.Key":"x"})")
                  .status_code,
              200);
    // Only keys beginning with the prefix are returned, so Other.Key is left out of the two
    // values.
    cpr::Response r = Get(std::string(is::kLanguagesPath) + "?name=tr&prefix=Sentrel");
    ASSERT_EQ(r.status_code, 200);
    json data = Body(r)["Data"];
    ASSERT_TRUE(data.is_array());
    ASSERT_EQ(data.size(), 1u);
    const json values = data[0]["Values"];
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0]["Key"], "Sentrel.Push.Title");  // in key order
    EXPECT_EQ(values[1]["Key"], "Sentrel.Qr.Tile.Title");
    EXPECT_EQ(values[1]["Value"], "QR ile giriş");
    // A language without texts has an empty Data; a request without a name is refused.
    EXPECT_EQ(Body(Get(std::string(is::kLanguagesPath) + "?name=en&prefix=Sentrel"))["Data"], json::array());
    EXPECT_EQ(Get(std::string(is::kLanguagesPath) + "?prefix=Sentrel").status_code, 400);
}

TEST_F(ServiceRoutes, TraceUploadsAndTheEndReportAreRecorded) {
    // A log upload for trace t-1; the body's traceId must match the trace in the path and its type
    // must be present.
    const json log = {{"traceId", "t-1"}, {"log", "line 1\n"}, {"appName", "Kelvaro.Identity.Windows"},
                      {"hostname", "PC1"}, {"name", "SystemInformation.log"}, {"type", 20}};
    cpr::Response r = Send("POST", "/api/v1.5/trace/t-1/logs", log.dump());
    ASSERT_EQ(r.status_code, 200);
    EXPECT_EQ(Body(r)["success"], true);  // lower case, as the service reads it
    json other = log;
    other["traceId"] = "t-2";
    json no_type = log;
    no_type.erase("type");
    // Same path, but the body names t-2, so the mismatch is refused; the next upload lacks type.
    EXPECT_EQ(Send("POST", "/api/v1.5/trace/t-1/logs", other.dump()).status_code, 400);
    EXPECT_EQ(Send("POST", "/api/v1.5/trace/t-1/logs", no_type.dump()).status_code, 400);
    // Uploading a log does not set the tracing state, so it is null before the PATCH.
    EXPECT_TRUE(is::TraceRecord(*server_, "t-1")["tracingState"].is_null());

    // The end report sets tracingState, which must be a number: the string "20" is refused.
    r = Send("PATCH", "/api/v1.5/trace/t-1", json{{"traceId", "t-1"}, {"tracingState", 20}}.dump());
    ASSERT_EQ(r.status_code, 200);
    EXPECT_EQ(Send("PATCH", "/api/v1.5/trace/t-1", json{{"traceId", "t-1"}, {"tracingState", "20"}}.dump()).status_code, 400);
    // The record holds the one accepted log, none from the two refused uploads, and the state from
    // the PATCH.
    const json record = is::TraceRecord(*server_, "t-1");
    ASSERT_EQ(record["logs"].size(), 1u);
    EXPECT_EQ(record["logs"][0]["name"], "SystemInformation.log");
    EXPECT_EQ(record["tracingState"], 20);
    EXPECT_EQ(Body(Control("GET", "/control/traces/t-1"))["tracingState"], 20);
    // An unknown trace gives 404 through the control API and null through TraceRecord.
    EXPECT_EQ(Control("GET", "/control/traces/none").status_code, 404);
    EXPECT_TRUE(is::TraceRecord(*server_, "none").is_null());
}

TEST_F(ServiceRoutes, AnnouncedHeadersAreSetWithdrawnAndMerged) {
    is::AnnounceLanguageVersion(*server_, "7");
    is::AnnounceBrandingVersion(*server_, "b-2");
    is::AnnounceDevicePolicy(*server_, "pol-1", "3");
    is::AnnounceTrace(*server_, {"trace-9", "2026-03-05T22:30:00", "2026-03-06T01:00:00", "2026-03-06T02:00:00", ""});
    is::Headers h = is::AnnouncedHeaders(server_->State());
    // Eight headers: language and branding versions, the policy id and version, and four from the
    // trace, whose empty fifth field sends nothing.
    EXPECT_EQ(h.size(), 8u);
    // value gives "-" for an absent header; it captures h by reference, so after h is reassigned
    // below it reads the new set.
    auto value = [&h](const char *name) { auto it = h.find(name); return it == h.end() ? std::string("-") : it->second; };
    EXPECT_EQ(value("tarnwick-language-version"), "7");  // names without case, as the service looks them up
    EXPECT_EQ(value(is::kBrandingVersionHeader), "b-2");
    EXPECT_EQ(value(is::kDevicePolicyIdHeader), "pol-1");
    EXPECT_EQ(value(is::kDevicePolicyVersionHeader), "3");
    EXPECT_EQ(value(is::kTraceIdHeader), "trace-9");
    EXPECT_EQ(value(is::kTraceStartHeader), "2026-03-05T22:30:00");
    EXPECT_EQ(value(is::kTraceServerTimeLocalHeader), "-");  // left empty: not sent

    // An empty trace and an empty language version withdraw their headers, leaving branding and
    // the two policy headers.
    is::AnnounceTrace(*server_, {});
    is::AnnounceLanguageVersion(*server_, "");
    h = is::AnnouncedHeaders(server_->State());
    EXPECT_EQ(h.size(), 3u);
    EXPECT_EQ(value(is::kLanguageVersionHeader), "-");

    // Through the control API null withdraws a header and a string sets it; the same header as a
    // number is refused with 400 and leaves the earlier value.
    ASSERT_EQ(Control("POST", "/control/announce", R"({"Tarnwick-Branding-Version":null,"Tarnwick-Language-Version":"8"})").status_code, 200);
    EXPECT_EQ(Control("POST", "/control/announce", R"({"Tarnwick-Language-Version":8})").status_code, 400);
    h = is::AnnouncedHeaders(server_->State());
    EXPECT_EQ(value(is::kLanguageVersionHeader), "8");
    EXPECT_EQ(value(is::kBrandingVersionHeader), "-");
    // Withdrawing everything leaves no announced headers.
    is::WithdrawAnnouncements(*server_);
    EXPECT_TRUE(is::AnnouncedHeaders(server_->State()).empty());
}

}  // namespace
