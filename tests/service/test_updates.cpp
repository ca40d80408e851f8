// What the service downloads and sends up on the server's word: language packages (the file's bytes, an unchanged
// package, the size limit, each refusal), the follow-ups of announced versions and device policies, and remote
// traces (the collection window, the state sequence, each upload outcome, redaction, refused ids).
#include <windows.h>

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "identity_constants.h"
#include "identity_server_fixture.h"
#include "language_cache.h"
#include "identity_server/content.h"
#include "language_package.h"
#include "remote_trace.h"
#include "service_fixture.h"
#include "settings_store.h"
#include "solid_bmp.h"
#include "test_util.h"
#include "trace_log.h"
#include "worker_hooks.h"

namespace {

using namespace svctest;
using identity_server::Fault;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Opens in binary mode so the byte comparisons below see line feeds exactly as written, with no
// newline translation.
std::string ReadAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fixture for the download and upload tests. It starts the identity server with its content routes
// and records the host folders where language packages and service logs land; the log folder is
// created up front so the trace tests can write into it.
class UpdatesTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The server must be running before the content routes can be added to it.
        StartServer();
        identity_server::AddContentRoutes(*server_);
        languages_ = host("drive_c/Program Files/Kelvaro/Sentrel/Languages");
        logs_ = host("drive_c/Logs");
        fs::create_directories(logs_);
    }
    void TearDown() override {
        // Advance shifts the clock, so the offset is reset here; otherwise the next test would
        // start with a shifted clock.
        PalSetClockOffsetMs(0);
        ServiceTest::TearDown();
    }
    // The answer is a one-shot fault ("times" 1), so only the next language request sees it and
    // later fetches fall back to the normal route.
    void AnswerLanguages(int status, const std::string &body) {
        server_->AddFault(Fault::FromJson(json{{"path", identity_server::kLanguagesPath}, {"status", status},
                                               {"body", body}, {"times", 1}}));
    }
    // Reads one per-trace value. Returns "(missing)" when the lookup fails or yields no string, so
    // a test can tell an absent key from an empty one; the buffer is freed either way.
    std::string Tracing(const std::string &id, const char *name) const {
        LPWSTR value = nullptr;
        std::string text = "(missing)";
        if (SUCCEEDED(GetTracingValue(id, tw::testing::Wide(name).c_str(), &value)) && value)
            text = tw::testing::Narrow(value);
        CoTaskMemFree(value);
        return text;
    }
    std::string languages_, logs_;
};

// ---- Language packages ----

TEST_F(UpdatesTest, APackageIsStoredSortedIndentedWithoutFinalLineFeedAndAnUnchangedOneKeepsItsTime) {
    // The mixed-case region form still selects the package "tr": only the primary language part,
    // in lower case, names the file.
    SetSettingValue(kValueLanguage, "TR-tr");
    // Of these three keys, the one with another prefix is left out of the stored file. The key
    // with an empty value is kept.
    identity_server::SetLanguageTexts(*server_, "tr",
                                      json{{"Sentrel.Qr.Tile.Title", "Kare kod"}, {"Sentrel.A", ""}, {"Other.X", "no"}});
    ASSERT_TRUE(FetchLanguagePackage());
    const fs::path file = fs::path(languages_) / "tr.json";
    // Expected layout: keys sorted, two-space indent, and no line feed after the closing brace.
    EXPECT_EQ(ReadAll(file), "{\n  \"Sentrel.A\": \"\",\n  \"Sentrel.Qr.Tile.Title\": \"Kare kod\"\n}");
    // The package is written through a temporary file, which must not be left behind.
    EXPECT_FALSE(fs::exists(fs::path(languages_) / "tr.json.tmp"));
    const auto written = fs::last_write_time(file);
    // Back-dating the file by one hour makes any rewrite visible: an unchanged package must leave
    // this older time in place.
    fs::last_write_time(file, written - std::chrono::hours(1));
    ASSERT_TRUE(FetchLanguagePackage());
    EXPECT_TRUE(Logged("Language package unchanged: "));
    EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));
    // The tiles' reader takes the new text.
    EXPECT_EQ(tw::testing::Narrow(GetLocalizedText("Sentrel.Qr.Tile.Title").c_str()), "Kare kod");

    // A second language without its own texts here ("de"), a one-letter setting and an empty one
    // each end with the English package.
    for (const char *setting : {"de", "t", ""}) {
        SetSettingValue(kValueLanguage, setting);
        identity_server::SetLanguageTexts(*server_, "en", json{{"Sentrel.Key", "English"}});
        ASSERT_TRUE(FetchLanguagePackage()) << setting;
        EXPECT_TRUE(fs::exists(fs::path(languages_) / "en.json")) << setting;
    }
}

TEST_F(UpdatesTest, TheSizeLimitAndEachRefusal) {
    // Builds a response of exactly `size` bytes by filling the first value with 'x'. The duplicate
    // key at the end checks which value wins. Example: size 5242881 is 5 MiB plus one byte, filler
    // = 5242881 - head.size() - tail.size().
    auto padded = [](size_t size) {
        const std::string head = R"({"Success":true,"Data":[{"Values":[{"Key":"Sentrel.K","Value":")";
        const std::string tail = R"("},{"Key":"Sentrel.K","Value":"later"}]}]})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    // One byte over 5 MiB is refused before parsing.
    AnswerLanguages(200, padded(5242881));
    EXPECT_FALSE(FetchLanguagePackage());
    EXPECT_TRUE(Logged("Language response size exceeds maximum limit: "));
    // Exactly 5 MiB (5242880 bytes) is accepted, so the limit is inclusive.
    AnswerLanguages(200, padded(5242880));
    EXPECT_TRUE(FetchLanguagePackage());
    EXPECT_EQ(ReadAll(fs::path(languages_) / "en.json"), "{\n  \"Sentrel.K\": \"later\"\n}");  // the later duplicate

    // Each refusal with its status, body, the log text it must produce and the fetch result. The
    // last case parses fine, but its only key is empty and gets dropped. The fetch still reports
    // success, yet nothing is written.
    const struct {
        int status;
        std::string body, log;
        bool result;
    } cases[] = {
        {404, "{}", "Language endpoint returned status 404", false},
        {200, "{broken", "Failed to parse language response JSON: ", false},
        {200, R"({"Success":false})", "Language response Success flag is false.", false},
        {200, R"({"Success":true})", "Language response does not contain Data array.", false},
        {200, R"({"Success":true,"Data":[]})", "Language response does not contain Data array.", false},
        {200, R"({"Success":true,"Data":[{}]})", "Language response Data[0] does not contain Values array.", false},
        {200, R"({"Success":"yes"})", "Exception while fetching language package: ", false},
        {200, R"({"Success":true,"Data":[{"Values":[{"Key":"","Value":"v"}]}]})",
         "Language map is empty after processing response.", true},
    };
    // Snapshot of the package written above; no case may change it, whether or not it succeeds.
    const std::string before = ReadAll(fs::path(languages_) / "en.json");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // Clearing the log keeps an earlier case's message from satisfying this case's check.
        ClearLog();
        AnswerLanguages(c.status, c.body);
        EXPECT_EQ(FetchLanguagePackage(), c.result);
        EXPECT_TRUE(Logged(c.log)) << Log();
        EXPECT_EQ(ReadAll(fs::path(languages_) / "en.json"), before);
    }
}

// ---- Announced updates ----

class AnnouncedTest : public UpdatesTest {
protected:
    void SetUp() override {
        UpdatesTest::SetUp();
        PalHoldClock(TRUE);  // the ten-minute marks fall where the test moves the clock, however long a step takes
        user_.sid = "S-1-5-21-1-2-3-1001";
        // Replaces the real language and branding fetches with counters that return the result the
        // test chose. The tests can then count fetches and steer success and failure without the
        // network.
        GetWorkerHooks().fetchLanguagePackage = [this] {
            ++languageFetches_;
            return languageResult_;
        };
        GetWorkerHooks().fetchBrandingWatermark = [this] {
            ++brandingFetches_;
            return brandingResult_;
        };
        // A fixed seed makes the scheduled refresh times the same on every run.
        state_.random.seed(7);
    }
    // Builds a server answer carrying only the given headers and runs one pass of the
    // announced-update logic on it.
    bool Follow(const std::map<std::string, std::string> &headers) {
        ServerAnswer answer;
        for (const auto &[name, value] : headers) answer.headers[name] = value;
        return FollowAnnouncedUpdates(state_, answer, user_);
    }
    // The offset accumulates. Each call moves the clock forward by `ms` from where the previous
    // call left it, not from the real time.
    void Advance(LONGLONG ms) { PalSetClockOffsetMs(offset_ += ms); }
    AnnouncedUpdateState state_;
    PolledUser user_;
    int languageFetches_ = 0, brandingFetches_ = 0;
    bool languageResult_ = true;
    int brandingResult_ = 0;
    LONGLONG offset_ = 0;
};

TEST_F(AnnouncedTest, LanguageVersionsAfterAStartUpFetchPendingReplacementsAndRetries) {
    // With a refresh just recorded, the first announced version is taken as already loaded: it is
    // marked applied and stored for the user without a fetch.
    state_.lastLanguageRefresh = GetTickCount64();  // the start-up fetch succeeded
    Follow({{"Tarnwick-Language-Version", "v1"}});
    EXPECT_EQ(state_.appliedLanguage, "v1");
    EXPECT_EQ(languageFetches_, 0);
    EXPECT_EQ(UserValue(user_.sid, "LanguageVersion"), "v1");

    Advance(60000);
    // One minute after the last refresh, a new version only becomes pending. Its time is at least
    // last refresh + 600000 ms; a random part from the seeded generator may add more.
    Follow({{"Tarnwick-Language-Version", "v2"}});  // scheduled no sooner than 10 minutes after the last refresh
    EXPECT_EQ(state_.pendingLanguage, "v2");
    const ULONGLONG scheduled = state_.nextLanguageRefresh;
    EXPECT_GE(scheduled, state_.lastLanguageRefresh + 600000);
    // A newer announcement replaces the pending version, but the pending time stays the same.
    Follow({{"Tarnwick-Language-Version", "v3"}});  // replaces the pending one, keeps its time
    EXPECT_EQ(state_.pendingLanguage, "v3");
    EXPECT_EQ(state_.nextLanguageRefresh, scheduled);
    EXPECT_EQ(languageFetches_, 0);

    languageResult_ = false;
    // Jumps exactly to the scheduled moment, so the fetch is due on this pass.
    Advance(static_cast<LONGLONG>(scheduled - GetTickCount64()));
    Follow({{"Tarnwick-Language-Version", "v3"}});
    EXPECT_EQ(languageFetches_, 1);
    EXPECT_TRUE(Logged("Language refresh for version v3 failed; retrying in 10 minutes."));
    // 599000 ms after the failure is one second short of the ten-minute retry, so nothing is
    // fetched.
    Advance(599000);
    Follow({{"Tarnwick-Language-Version", "v3"}});
    EXPECT_EQ(languageFetches_, 1);
    languageResult_ = true;
    // One more second reaches 600000 ms. The retry fetches, succeeds, applies v3 and clears the
    // pending version.
    Advance(1000);
    Follow({{"Tarnwick-Language-Version", "v3"}});
    EXPECT_EQ(languageFetches_, 2);
    EXPECT_EQ(state_.appliedLanguage, "v3");
    EXPECT_TRUE(state_.pendingLanguage.empty());
}

TEST_F(AnnouncedTest, ARetriedBrandingVersionIsBlockedForTenMinutesAnotherIsTriedAtOnce) {
    // Result 2 is a failure to retry later. Result 1 (below) is a permanent one, after which the
    // version counts as applied and is not fetched again.
    brandingResult_ = 2;
    Follow({{"Tarnwick-Branding-Version", "b1"}});
    // The same version again within ten minutes is blocked, so the count stays at 1.
    Follow({{"Tarnwick-Branding-Version", "b1"}});
    EXPECT_EQ(brandingFetches_, 1);
    // A different version is not held back by the earlier version's block.
    Follow({{"Tarnwick-Branding-Version", "b2"}});
    EXPECT_EQ(brandingFetches_, 2);
    brandingResult_ = 1;
    // After ten minutes b2 may be tried again. This time it fails permanently, and the following
    // pass leaves it alone.
    Advance(600000);
    Follow({{"Tarnwick-Branding-Version", "b2"}});
    Follow({{"Tarnwick-Branding-Version", "b2"}});  // a permanent problem is not retried
    EXPECT_EQ(brandingFetches_, 3);
    EXPECT_EQ(state_.appliedBranding, "b2");
}

TEST_F(AnnouncedTest, ADevicePolicyWritesItsSwitchesOncePerIdAndVersion) {
    // Each case gives a policy's device options and the expected stored switches. "(unchanged)"
    // means the sentinel written before the case must survive. A string "true" is not taken as a
    // boolean. In the last case, a false TLS switch with no debug switch writes neither value.
    const struct {
        json options;
        std::string debug, tls;
    } cases[] = {
        {json{{"DebugModeEnabled", false}, {"TlsVerificationEnabled", true}}, "0", "1"},
        {json{{"DebugModeEnabled", true}, {"TlsVerificationEnabled", "true"}}, "1", "(unchanged)"},
        {json{{"TlsVerificationEnabled", false}}, "(unchanged)", "(unchanged)"},
    };
    int version = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.dump());
        // Sentinel values, so a switch the policy does not write shows up as unchanged.
        SetSettingValue(kValueDebugMode, "x");
        SetSettingValue(kValueTlsVerification, "y");
        // The policy id "pol 1" is fetched with its space percent-encoded in the path. The
        // one-shot answer is used by this case only.
        server_->AddFault(Fault::FromJson(json{{"path", "/api/v1.4/policies/pol%201"}, {"status", 200}, {"times", 1},
            {"body", json{{"Success", true}, {"Data", {{"Settings", {{"DeviceOptions", c.options}}}}}}.dump()}}));
        // Each case uses a new version, so the id-and-version check never skips it; the last case
        // uses "3".
        const std::string v = std::to_string(++version);
        EXPECT_TRUE(Follow({{"Tarnwick-Device-Policy-Id", "pol 1"}, {"Tarnwick-Device-Policy-Version", v}}));
        EXPECT_EQ(GetSettingValue(kValueDebugMode), c.debug == "(unchanged)" ? "x" : c.debug);
        EXPECT_EQ(GetSettingValue(kValueTlsVerification), c.tls == "(unchanged)" ? "y" : c.tls);
        EXPECT_EQ(UserValue(user_.sid, "DevicePolicyVersion"), v);
    }
    // Clears the recorded requests, so the check below sees only what this call asked for.
    server_->ClearRequests();
    Follow({{"Tarnwick-Device-Policy-Id", "pol 1"}, {"Tarnwick-Device-Policy-Version", "3"}});
    EXPECT_TRUE(Requests("GET", "/api/v1.4/policies/").empty());  // the same id and version: nothing fetched
}

// Both runs apply a policy that enables debug mode and turns TLS verification off. That
// combination triggers a probe of the server, whose result is logged.
TEST_F(AnnouncedTest, TheTlsProbeOfADisabledVerification) {
    // The stand-in's certificate is trusted by the machine: the probe passes.
    server_->AddFault(Fault::FromJson(json{{"path", "/api/v1.4/policies/p"}, {"status", 200}, {"times", 1},
        {"body", R"({"Success":true,"Data":{"Settings":{"DeviceOptions":{"DebugModeEnabled":true,"TlsVerificationEnabled":false}}}})"}}));
    Follow({{"Tarnwick-Device-Policy-Id", "p"}, {"Tarnwick-Device-Policy-Version", "1"}});
    EXPECT_TRUE(Logged("TLS verification probe OK (status 200)")) << Log();
    // Pointed at a listener whose certificate the machine does not trust, with verification off for calls.
    std::string error;
    // A second server with its own certificate, kept in its own host folder.
    fs::create_directories(host("other-machine"));
    auto untrusted = tw::testing::StartMachineIdentityServer(host("other-machine"), kAppId, kAppSecret, &error);
    ASSERT_TRUE(untrusted) << error;
    untrusted->AddFault(Fault::FromJson(json{{"path", "/api/v1.4/policies/p"}, {"status", 200},
        {"body", R"({"Success":true,"Data":{"Settings":{"DeviceOptions":{"DebugModeEnabled":true,"TlsVerificationEnabled":false}}}})"}}));
    // The base URL is swapped for the second server and restored afterwards. Later steps and the
    // teardown then talk to the usual server again.
    const std::string keep = GetServiceValues().baseUrl;
    GetServiceValues().baseUrl = untrusted->BaseUrl() + "/api";
    server_->ClearRequests();
    // A new version, so the policy is fetched from the second server rather than skipped as
    // already seen.
    Follow({{"Tarnwick-Device-Policy-Id", "p"}, {"Tarnwick-Device-Policy-Version", "2"}});
    EXPECT_TRUE(Logged("TLS verification probe FAILED (curl error ")) << Log();
    GetServiceValues().baseUrl = keep;
    untrusted->Stop();
}

// ---- Remote trace ----

class TraceTest : public UpdatesTest {
protected:
    void SetUp() override {
        UpdatesTest::SetUp();
        // A POSIX zone string for local time three hours ahead of UTC (UTC+3). The window checks
        // below depend on this shift.
        setenv("TZ", "<+03>-3", 1);
        tzset();
        user_.sid = "S-1-5-21-1-2-3-1001";
        user_.userName = u"alice";
    }
    // Drops the zone override before the base teardown, so other tests keep the machine's zone.
    void TearDown() override {
        unsetenv("TZ");
        tzset();
        UpdatesTest::TearDown();
    }
    void WriteLog(const std::string &name, const std::string &text) const {
        std::ofstream(fs::path(logs_) / name, std::ios::binary) << text;
    }
    // An empty start or end leaves that header out, which means no window at all. The server time
    // is fixed, so the runs do not depend on the real clock.
    ServerAnswer Window(const std::string &start, const std::string &end) const {
        ServerAnswer answer;
        if (!start.empty()) answer.headers["Tarnwick-Trace-CollectionStartTimeUTC"] = start;
        if (!end.empty()) answer.headers["Tarnwick-Trace-CollectionEndTimeUTC"] = end;
        answer.headers["Tarnwick-Trace-ServerTimeUTC"] = "2026-03-06T00:00:00";
        return answer;
    }
    // Maps each uploaded file name to its text, as the server recorded it for the trace id. The
    // map is empty when the server has no record.
    std::map<std::string, std::string> Uploaded(const std::string &id) const {
        std::map<std::string, std::string> out;
        const json record = identity_server::TraceRecord(*server_, id);
        if (record.is_object())
            for (const json &body : record["logs"]) out[body["name"]] = body["log"];
        return out;
    }
    PolledUser user_;
};

TEST_F(TraceTest, TheWindowAtUtcPlusThreeSelectsFilesAndLinesAndTheStatesRunOnce) {
    // The window 2026-03-05T22:30Z to 2026-03-06T01:00Z is 01:30 to 04:00 local on 2026-03-06. The
    // previous day's file falls outside it by its name's date.
    WriteLog("KELVARO_ID_SVC_2026_03_05.log", "[2026-03-05 23:59:00] old\n");
    WriteLog("KELVARO_ID_SVC_2026_03_06.log",
             "[2026-03-06 01:29:59] before\n[2026-03-06 01:30:00] first\nno stamp\n[2026-03-06 04:00:00] last\n"
             "[2026-03-06 04:00:01] after\n");
    // Its name carries no date, and it is not uploaded.
    WriteLog("notes.txt", "not a log\n");
    RunRemoteTrace(Window("2026-03-05T22:30:00", "2026-03-06T01:00:00"), "trace-1", user_);
    const auto files = Uploaded("trace-1");
    ASSERT_TRUE(files.count("KELVARO_ID_SVC_2026_03_06.log")) << Log();
    EXPECT_EQ(files.at("KELVARO_ID_SVC_2026_03_06.log"),
              "[2026-03-06 01:30:00] first\nno stamp\n[2026-03-06 04:00:00] last\n");
    EXPECT_FALSE(files.count("KELVARO_ID_SVC_2026_03_05.log"));
    EXPECT_FALSE(files.count("notes.txt"));
    ASSERT_TRUE(files.count("SystemInformation.log"));
    EXPECT_NE(files.at("SystemInformation.log").find("Trace Id: trace-1\n"), std::string::npos);
    EXPECT_TRUE(Logged("Skipping log file (out of date range): KELVARO_ID_SVC_2026_03_05.log"));
    EXPECT_EQ(Tracing("trace-1", "State"), "Completed");
    EXPECT_EQ(Tracing("trace-1", "KELVARO_ID_SVC_2026_03_06.log"), "Sent");
    // The server records the trace's final state as the number 20; the local state reads
    // "Completed".
    EXPECT_EQ(identity_server::TraceRecord(*server_, "trace-1")["tracingState"], 20);
    // After the trace run, the debug mode setting reads "1".
    EXPECT_EQ(GetSettingValue(kValueDebugMode), "1");

    // Counts the trace POSTs so far. A second run with the same id must add none and only log that
    // the id is already known.
    const size_t requests = Requests("POST", "/api/v1.5/trace/").size();
    RunRemoteTrace(Window("", ""), "trace-1", user_);
    EXPECT_EQ(Requests("POST", "/api/v1.5/trace/").size(), requests);
    EXPECT_TRUE(Logged("Trace is already running for Id: trace-1"));
}

TEST_F(TraceTest, EachUploadOutcomeWithoutAWindowEverythingWholeAndSecretsRedacted) {
    // With no window, a file of any date is uploaded whole. The app secret inside it is replaced
    // by "(value redacted)".
    WriteLog("A_2020_01_01.log", std::string("old day ") + kAppSecret + " end\n");
    RunRemoteTrace(Window("", ""), "trace-2", user_);
    const auto files = Uploaded("trace-2");
    ASSERT_TRUE(files.count("A_2020_01_01.log"));
    EXPECT_EQ(files.at("A_2020_01_01.log"), "old day (value redacted) end\n");

    // Each server failure on the upload and the per-file outcome it must record. The trace still
    // ends "Completed".
    const struct {
        json fault;
        std::string outcome;
    } cases[] = {
        {json{{"drop", true}}, "HttpError"},
        {json{{"status", 200}, {"body", ""}}, "EmptyResponse"},
        {json{{"status", 500}, {"body", "<html>"}}, "JsonError"},
        {json{{"status", 200}, {"body", R"({"Success":true})"}}, "ResultError"},
    };
    // Ids continue from "trace-2", so the cases use trace-3 to trace-6. Each fault path names only
    // its own trace's upload.
    int n = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.outcome);
        const std::string id = "trace-" + std::to_string(++n);
        json fault = c.fault;
        fault["path"] = "/api/v1.5/trace/" + id + "/logs";
        server_->AddFault(Fault::FromJson(fault));
        RunRemoteTrace(Window("", ""), id, user_);
        EXPECT_EQ(Tracing(id, "A_2020_01_01.log"), c.outcome);
        EXPECT_EQ(Tracing(id, "State"), "Completed");
    }
}

// The offline values come from the user's key and from the settings' Default subkey; a user key named "Default"
// holds decoys that must not show.
TEST_F(TraceTest, TheSystemInformationCarriesTheUsersAndTheMachinesDefaultOfflineValues) {
    // The user's own values go under that user's SID key. The machine's defaults go under the
    // settings' Default subkey.
    SetUserValue(user_.sid, kValueOfflineTimeWindow, "600");
    SetUserValue(user_.sid, "OfflineLimit", "3");
    SetSettingValue(kValueOfflineTimeWindow, "300", kSubkeyDefault);
    SetSettingValue(kVaultOfflineLimit, "7", kSubkeyDefault);
    // Decoys under a user key literally named "Default". Reading them would put "decoy" into the
    // system information.
    SetUserValue("Default", kValueOfflineTimeWindow, "decoy-window");
    SetUserValue("Default", "OfflineLimit", "decoy-limit");
    RunRemoteTrace(Window("", ""), "trace-sys", user_);
    const auto files = Uploaded("trace-sys");
    ASSERT_TRUE(files.count("SystemInformation.log")) << Log();
    const std::string &info = files.at("SystemInformation.log");
    for (const char *line : {"\nOffline Time Window (User): 600\nOffline Limit (User): 3\n",
                             "\nOffline Time Window (Default): 300\nOffline Limit (Default): 7\n"})
        EXPECT_NE(info.find(line), std::string::npos) << line << "\nin:\n" << info;
    EXPECT_EQ(info.find("decoy"), std::string::npos) << info;
}

// Others may write to the log folder: a link put there (symbolic or hard) is neither read for an upload nor written
// through, by the trace log or by the system information; the plain logs still go.
TEST_F(TraceTest, LinksInTheLogFolderAreNeitherUploadedNorWrittenThrough) {
    const fs::path outside = host("drive_c/outside");
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret contents\n";
    std::ofstream(outside / "victim.txt") << "victim contents\n";
    WriteLog("PLAIN_2026_03_06.log", "plain\n");
    // Three links that point outside the log folder. Two of them (symbolic and hard) have
    // log-shaped dated names, and one sits at the system information's own file name.
    fs::create_symlink(outside / "secret.txt", fs::path(logs_) / "SYMBOLIC_2026_03_06.log");
    fs::create_hard_link(outside / "secret.txt", fs::path(logs_) / "HARD_2026_03_06.log");
    fs::create_symlink(outside / "victim.txt", fs::path(logs_) / "SystemInformation.log");
    // The service's own trace log, then a link in its place.
    LogMessage(W("the trace log before the link"));
    // Finds the service's trace log by the text just written, skipping links. The test does not
    // depend on the log's file name.
    fs::path traceLog;
    for (const auto &e : fs::directory_iterator(logs_))
        if (!e.is_symlink() &&
            tw::testing::ReadHostFile(e.path().string()).find("the trace log before the link") != std::string::npos)
            traceLog = e.path();
    ASSERT_FALSE(traceLog.empty());
    // Replaces the trace log with a link to the outside file. The next message must not reach that
    // file through it.
    fs::remove(traceLog);
    fs::create_symlink(outside / "victim.txt", traceLog);
    LogMessage(W("the trace log after the link"));

    RunRemoteTrace(Window("", ""), "trace-links", user_);
    const auto files = Uploaded("trace-links");
    EXPECT_TRUE(files.count("PLAIN_2026_03_06.log"));
    EXPECT_FALSE(files.count("SYMBOLIC_2026_03_06.log"));
    EXPECT_FALSE(files.count("HARD_2026_03_06.log"));
    EXPECT_FALSE(files.count(traceLog.filename().string()));
    // No uploaded text may contain either outside file's contents.
    for (const auto &[name, text] : files) EXPECT_EQ(text.find("contents"), std::string::npos) << name;
    // Both outside files keep their original text, so nothing was written through a link.
    EXPECT_EQ(tw::testing::ReadHostFile((outside / "victim.txt").string()), "victim contents\n");
    EXPECT_EQ(tw::testing::ReadHostFile((outside / "secret.txt").string()), "secret contents\n");
    // The trace log's link stays in place: it is skipped, not replaced, unlike the system
    // information's link.
    EXPECT_TRUE(fs::is_symlink(traceLog));
    // The system information's link was replaced by a file of its own.
    EXPECT_FALSE(fs::is_symlink(fs::path(logs_) / "SystemInformation.log"));
    ASSERT_TRUE(files.count("SystemInformation.log"));
    EXPECT_NE(files.at("SystemInformation.log").find("Trace Id: trace-links\n"), std::string::npos);
}

TEST_F(TraceTest, AnIdThatIsNoPlainNameIsRefusedBeforeItNamesAKey) {
    // Each id is refused: a path climb with backslashes, a slash, a space, a non-ASCII character
    // and 65 characters. None may create a per-trace value or start an upload.
    for (const std::string &id : std::vector<std::string>{"..\\Users", "a/b", "x y", "\xC3\xA9", std::string(65, 'a')}) {
        SCOPED_TRACE(id);
        RunRemoteTrace(Window("", ""), id, user_);
        EXPECT_EQ(Tracing(id, "State"), "(missing)");
    }
    EXPECT_TRUE(Requests("POST", "/api/v1.5/trace/").empty());
    // The date is the name's dated suffix. A name without one gives an empty string, which is how
    // undated files are told apart.
    EXPECT_EQ(ExtractLogFileDate("KELVARO_ID_SVC_2026_03_06.log"), "2026_03_06");
    EXPECT_EQ(ExtractLogFileDate("SystemInformation.log"), "");
}

}  // namespace

namespace {

// ---- Branding ----

// A one-colour image for the conversion and download tests.
std::string Bmp(int width, int height) { return tw::testing::SolidBmp(width, height, 0xC00000); }

// Width and height of a PNG from its header; 0, 0 when it is none.
std::pair<UINT, UINT> PngSize(const std::string &png) {
    // Needs the 24 bytes up to the end of the height field. Bytes 1 to 3 of the PNG signature
    // spell "PNG".
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    // Reads four bytes as a big-endian unsigned value, which is how PNG stores its numbers.
    auto be = [&](size_t at) {
        return (static_cast<UINT>(static_cast<unsigned char>(png[at])) << 24) |
               (static_cast<UINT>(static_cast<unsigned char>(png[at + 1])) << 16) |
               (static_cast<UINT>(static_cast<unsigned char>(png[at + 2])) << 8) |
               static_cast<UINT>(static_cast<unsigned char>(png[at + 3]));
    };
    // In a PNG, width sits at byte 16 and height at byte 20: 8 signature bytes, then the first
    // chunk's 4-byte length and 4-byte type.
    return {be(16), be(20)};
}

class BrandingTest : public UpdatesTest {
protected:
    void SetUp() override {
        UpdatesTest::SetUp();
        // Only the QR and MFA tile keys are created. A thumbnail write must therefore not create
        // the push tile's key.
        for (const char *clsid : {kQrTileClsid, kMfaTileClsid}) {  // the push tile is not installed
            HKEY key = nullptr;
            const std::string path = std::string(kCredentialProvidersKey) + clsid;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
    }
    // Returns "(no key)" when the tile's key is absent, so a missing key is not confused with an
    // empty thumbnail value.
    static std::string Thumb(const char *clsid, const char *name) {
        return CredentialProviderKeyExists(clsid) ? GetCredentialProviderValue(clsid, name) : "(no key)";
    }
};

TEST_F(BrandingTest, TheScalingTable) {
    const struct {
        int w, h;
        UINT ow, oh;
    } cases[] = {{1024, 512, 256, 128}, {100, 400, 64, 256}, {120, 80, 120, 80}, {3000, 5, 256, 1}, {300, 300, 256, 256}};
    for (const auto &c : cases) {
        std::string png;
        UINT w = 0, h = 0;
        ASSERT_TRUE(TranscodeImageToPng(Bmp(c.w, c.h), 256, &png, &w, &h)) << c.w << "x" << c.h;
        EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
        EXPECT_EQ(PngSize(png), std::make_pair(c.ow, c.oh));
    }
    std::string png;
    UINT w = 0, h = 0;
    // Text that is no picture fails, and the output stays empty.
    EXPECT_FALSE(TranscodeImageToPng("<html></html>", 256, &png, &w, &h));
    EXPECT_TRUE(png.empty());
}

TEST_F(BrandingTest, CandidateUrlsOfRelativeAndAbsolutePaths) {
    using V = std::vector<std::string>;
    // A relative path is tried at the host root first, then under the base. A trailing slash on
    // the base does not double the slash.
    EXPECT_EQ(BrandingImageCandidates("images/logo.png", "https://h/api/"), (V{"https://h/images/logo.png", "https://h/api/images/logo.png"}));
    EXPECT_EQ(BrandingImageCandidates("/x.png", "https://h/API"), (V{"https://h/x.png", "https://h/API/x.png"}));
    // With a base of "/base" instead of "/api" or "/API", only the base-joined URL is produced.
    EXPECT_EQ(BrandingImageCandidates("x.png", "https://h/base"), (V{"https://h/base/x.png"}));
    // An absolute URL is used as it stands.
    EXPECT_EQ(BrandingImageCandidates("https://cdn/x.png", "https://h/api"), (V{"https://cdn/x.png"}));
}

TEST_F(BrandingTest, ResultCodesAndThumbnailsOnlyInInstalledTiles) {
    const std::string host = server_->BaseUrl();
    // HTML at the host, an image under the API base: the image is stored.
    identity_server::SetBranding(*server_, json{{"QrCodeWatermarkUrl", "images/logo.bmp"}});
    // The first candidate answers with HTML and is passed over. The second, under /api, gives the
    // picture.
    identity_server::ServeFile(*server_, "/images/logo.bmp", "<html>not here</html>", "text/html");
    identity_server::ServeFile(*server_, "/api/images/logo.bmp", Bmp(1024, 512), "image/bmp");
    EXPECT_EQ(FetchBrandingWatermark(), 0) << Log();
    const std::string stored = Thumb(kQrTileClsid, "QRThumbnail");
    EXPECT_FALSE(stored.empty());
    // Both installed tiles receive the same thumbnail value.
    EXPECT_EQ(Thumb(kMfaTileClsid, "TileThumbnail"), stored);
    EXPECT_EQ(Thumb(kPushTileClsid, "TileThumbnail"), "(no key)");  // never created
    EXPECT_TRUE(Logged("(256x128 PNG, "));

    identity_server::ServeFile(*server_, "/images/logo.bmp", "<html>a</html>", "text/html");
    identity_server::ServeFile(*server_, "/api/images/logo.bmp", "<html>b</html>", "text/html");
    // Result 1 when no candidate gives a picture. The stored thumbnail is then cleared to empty.
    EXPECT_EQ(FetchBrandingWatermark(), 1);  // HTML at both
    EXPECT_EQ(Thumb(kQrTileClsid, "QRThumbnail"), "");

    // The pictures at the limit go out gzip-compressed: the service still takes in 16 MiB, but only a few KiB
    // cross the connection, so that a busy machine does not run out the download's time bound with them.
    std::string big = Bmp(1024, 512);
    // Pads the picture with zero bytes to exactly 16777216 bytes (16 MiB). The size is then at the
    // limit while the picture itself stays decodable.
    const std::string at16m = big + std::string(16777216 - big.size(), '\0');
    identity_server::SetBranding(*server_, json{{"QrCodeWatermarkUrl", host + "/big.bmp"}});
    // Clears earlier faults first, so this gzip answer is the only one for /big.bmp.
    const auto serveGzipped = [&](const std::string &bytes) {
        server_->ClearFaults();
        Fault f;
        f.method = "GET";
        f.path = "/big.bmp";
        f.body = bytes;
        f.gzip = true;
        server_->AddFault(f);
    };
    serveGzipped(at16m);
    EXPECT_EQ(FetchBrandingWatermark(), 0) << Log();
    // One byte over 16 MiB is refused with result 1, and the thumbnail is cleared.
    serveGzipped(at16m + "x");
    EXPECT_EQ(FetchBrandingWatermark(), 1);
    EXPECT_TRUE(Logged("Branding watermark image exceeds maximum size limit: "));
    EXPECT_EQ(Thumb(kQrTileClsid, "QRThumbnail"), "");

    server_->ClearFaults();
    // Puts a value in place, so the check below shows that an empty URL really clears it.
    SetCredentialProviderValue(kQrTileClsid, "QRThumbnail", "old");
    identity_server::SetBranding(*server_, json{{"QrCodeWatermarkUrl", ""}});
    EXPECT_EQ(FetchBrandingWatermark(), 0);  // an empty URL clears
    EXPECT_EQ(Thumb(kQrTileClsid, "QRThumbnail"), "");
}

// A picture that declares more pixels than the service decodes (more than 4096 on a side) is refused by its declared
// size before decoding, as a failed download: the thumbnails already cached stay and the result asks to try again
// later; a later candidate can still give the picture. The first is the 280-byte progressive JPEG the image fuzz
// target found, which declares 16360 x 1295 pixels and took seconds and hundreds of megabytes to decode.
// A download that ends before its announced length (here the server closes the connection; a time bound that
// runs out does the same) is a failed download, even though its first bytes make a whole picture.
TEST_F(BrandingTest, APictureCutOffIsAFailedDownloadAndKeepsTheCache) {
    identity_server::SetBranding(*server_, json{{"QrCodeWatermarkUrl", "images/logo"}});
    // A first successful fetch builds the cache that the failed download must leave alone.
    identity_server::ServeFile(*server_, "/images/logo", Bmp(300, 100), "image/bmp");
    ASSERT_EQ(FetchBrandingWatermark(), 0) << Log();
    const std::string cached = Thumb(kQrTileClsid, "QRThumbnail");
    ASSERT_FALSE(cached.empty());

    const std::string whole = Bmp(1024, 512);
    Fault f;
    f.method = "GET";
    f.path = "/images/logo";
    // The server announces the length of the picture plus 4096 zero bytes, then closes after the
    // picture's own bytes.
    f.body = whole + std::string(4096, '\0');
    f.cut_after = whole.size();
    server_->AddFault(f);
    // Result 2: a failed download, which asks to try again later, unlike the permanent result 1.
    EXPECT_EQ(FetchBrandingWatermark(), 2) << Log();
    EXPECT_TRUE(Logged("Failed to download branding watermark image. Status: 200, URL: " + server_->BaseUrl() +
                       "/images/logo"))
        << Log();
    EXPECT_FALSE(Logged("(256x128 PNG, ")) << Log();
    EXPECT_EQ(Thumb(kQrTileClsid, "QRThumbnail"), cached);
    EXPECT_EQ(Thumb(kMfaTileClsid, "TileThumbnail"), cached);
}

TEST_F(BrandingTest, APictureDeclaringTooManyPixelsIsAFailedDownloadAndKeepsTheCache) {
    std::ifstream in(TW_FUZZ_REGRESSIONS "/image_decode/progressive-jpeg-declares-16360x1295", std::ios::binary);
    std::stringstream jpeg;
    jpeg << in.rdbuf();
    // Checks the regression file's size, so a missing or altered file stops the test here.
    ASSERT_EQ(jpeg.str().size(), 280u);
    identity_server::SetBranding(*server_, json{{"QrCodeWatermarkUrl", "images/logo"}});
    identity_server::ServeFile(*server_, "/images/logo", Bmp(300, 100), "image/bmp");
    ASSERT_EQ(FetchBrandingWatermark(), 0) << Log();
    const std::string cached = Thumb(kQrTileClsid, "QRThumbnail");
    ASSERT_FALSE(cached.empty());

    // Each oversize picture and the text its refusal must log. A BMP one pixel over 4096 on either
    // side is enough.
    struct Case {
        const char *what;
        std::string picture;
        const char *logged;
    } cases[] = {
        {"the JPEG that declares 16360 x 1295", jpeg.str(), "declares 16360x1295 pixels, beyond 4096 on a side"},
        {"a BMP 4097 pixels wide", Bmp(4097, 1), "declares 4097x1 pixels"},
        {"a BMP 4097 pixels tall", Bmp(1, 4097), "declares 1x4097 pixels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        identity_server::ServeFile(*server_, "/images/logo", c.picture, "image/jpeg");
        // The second candidate only gives HTML, so the result comes from the refusal at the first.
        identity_server::ServeFile(*server_, "/api/images/logo", "<html>not here</html>", "text/html");
        EXPECT_EQ(FetchBrandingWatermark(), 2) << Log();
        EXPECT_TRUE(Logged(c.logged)) << Log();
        EXPECT_TRUE(Logged("refused as a failed download."));
        EXPECT_EQ(Thumb(kQrTileClsid, "QRThumbnail"), cached);
        EXPECT_EQ(Thumb(kMfaTileClsid, "TileThumbnail"), cached);
    }

    // Refused at the first candidate, a picture at the second is cached; one at the limit is taken.
    identity_server::ServeFile(*server_, "/images/logo", jpeg.str(), "image/jpeg");
    // 4096 on a side is within the bound and gets taken. Scaled by 256/4096, the height of 2
    // becomes 0.125, logged as 1.
    identity_server::ServeFile(*server_, "/api/images/logo", Bmp(4096, 2), "image/bmp");
    EXPECT_EQ(FetchBrandingWatermark(), 0) << Log();
    EXPECT_TRUE(Logged("(256x1 PNG, "));
    EXPECT_NE(Thumb(kQrTileClsid, "QRThumbnail"), cached);
}


// The path is resolved from the folder above the regression folder, so both corpus and regression
// files can be named.
std::string ReadKept(const char *path) { return tw::testing::ReadHostFile(std::string(TW_FUZZ_REGRESSIONS "/../") + path); }

// An icon with one entry per side: a one-colour 24-bit DIB of that size (rows, then an all-opaque mask), as icon
// editors write them.
std::string Icon(const std::vector<int> &sides) {
    // Appends `v` as `bytes` little-endian bytes, the byte order of the icon header and its
    // entries.
    auto put = [](std::string &s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::vector<std::string> dibs;
    for (int side : sides) {
        // Drops the BMP's 14-byte file header, leaving the info header and the pixel rows.
        std::string dib = Bmp(side, side).substr(14);
        const uint32_t twice = static_cast<uint32_t>(2 * side);
        // Byte 8 of the info header is the height. In an icon it counts both the colour rows and
        // the mask rows, hence twice the side.
        for (int i = 0; i < 4; ++i) dib[8 + i] = static_cast<char>((twice >> (8 * i)) & 0xFF);
        // The mask uses one bit per pixel and each row is padded to 4 bytes. Example: side 16
        // gives (16 + 31) / 32 * 4 = 4 bytes per row, 64 bytes in all. Zero bits keep every pixel
        // opaque.
        dib.append(static_cast<size_t>((side + 31) / 32 * 4 * side), '\0');
        dibs.push_back(dib);
    }
    std::string icon;
    // Icon header: reserved 0, type 1 (icon), entry count.
    put(icon, 0, 2);
    put(icon, 1, 2);
    put(icon, static_cast<uint32_t>(sides.size()), 2);
    // The first image follows the 6-byte header and one 16-byte entry per image.
    size_t at = 6 + 16 * sides.size();
    for (size_t i = 0; i < sides.size(); ++i) {
        // Width and height each take one byte. 256 & 0xFF is 0, which an icon entry uses to mean
        // 256.
        put(icon, static_cast<uint32_t>(sides[i] & 0xFF), 1);
        put(icon, static_cast<uint32_t>(sides[i] & 0xFF), 1);
        // The colour count and the reserved byte are both zero. Next come 1 plane, 24 bits per
        // pixel, the image's byte size and its offset from the start of the icon.
        put(icon, 0, 2);
        put(icon, 1, 2);
        put(icon, 24, 2);
        put(icon, static_cast<uint32_t>(dibs[i].size()), 4);
        put(icon, static_cast<uint32_t>(at), 4);
        at += dibs[i].size();
    }
    for (const std::string &dib : dibs) icon += dib;
    return icon;
}

// A picture within the size limits whose layout asks more work than real pictures do is refused before any decoder
// sees it, as a failed download that keeps what is cached: a progressive JPEG of 4096 x 4096 pixels in 1000 scans
// (each a few bytes, seconds of decoding each hundred), one whose 1400 scans hide behind a reserved code that a
// walk of the markers would skip by a length, an icon whose 4000 entries all name one 1 MiB image, and one
// of a single entry past the bound. A real progressive JPEG (ten scans) and real icons (four sizes; as many entries
// as the bound) are still taken; an icon gives its first entry.
TEST_F(BrandingTest, APictureAskingMoreWorkThanRealOnesIsAFailedDownloadAndKeepsTheCache) {
    const std::string scans = ReadKept("regressions/image_decode/progressive-jpeg-4096-1000-scans");
    const std::string hidden = ReadKept("regressions/image_decode/progressive-jpeg-hidden-scans-reserved-marker");
    const std::string entries = ReadKept("regressions/image_decode/icon-4000-entries-one-image");
    const std::string real = ReadKept("corpus/image_decode/progressive.jpg");
    // Fixed sizes check that the kept regression files are the expected ones.
    ASSERT_EQ(scans.size(), 35110u);
    ASSERT_EQ(hidden.size(), 49137u);
    ASSERT_EQ(entries.size(), 1145390u);
    ASSERT_FALSE(real.empty());
    identity_server::SetBranding(*server_, json{{"QrCodeWatermarkUrl", "images/logo"}});
    identity_server::ServeFile(*server_, "/images/logo", Bmp(300, 100), "image/bmp");
    ASSERT_EQ(FetchBrandingWatermark(), 0) << Log();
    const std::string cached = Thumb(kQrTileClsid, "QRThumbnail");
    ASSERT_FALSE(cached.empty());

    // 65 entries of 16x16, one more than the bound of 64.
    const std::vector<int> sixtyFive(65, 16);
    struct Refused {
        const char *what;
        std::string picture;
        const char *logged;
    } refused[] = {
        {"the JPEG of 1000 scans", scans,
         "images/logo is a JPEG whose scans make more than 32 passes over the picture; refused as a failed download."},
        {"the JPEG of scans behind a reserved code", hidden, "images/logo is a JPEG whose scans make more than 32 passes"},
        {"the icon of 4000 entries", entries, "images/logo is an icon of 4000 entries, more than 64; refused as a failed download."},
        {"an icon of 65 entries", Icon(sixtyFive), "images/logo is an icon of 65 entries, more than 64; refused"},
    };
    // Each picture is served at the first candidate with HTML behind it. Any thumbnail change
    // would therefore come from the refused picture.
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.what);
        identity_server::ServeFile(*server_, "/images/logo", c.picture, "image/jpeg");
        identity_server::ServeFile(*server_, "/api/images/logo", "<html>not here</html>", "text/html");
        EXPECT_EQ(FetchBrandingWatermark(), 2) << Log();
        EXPECT_TRUE(Logged(c.logged)) << Log();
        EXPECT_EQ(Thumb(kQrTileClsid, "QRThumbnail"), cached);
        EXPECT_EQ(Thumb(kMfaTileClsid, "TileThumbnail"), cached);
    }

    const std::vector<int> sixtyFour(64, 16);
    std::vector<int> steps = sixtyFour;
    // 64 entries, the bound itself, with the first entry 40 pixels wide. The logged 40x40
    // therefore shows the first entry is the one decoded.
    steps[0] = 40;
    struct Taken {
        const char *what;
        std::string picture;
        const char *logged;
    } taken[] = {
        {"a real progressive JPEG", real, "(16x8 PNG, "},
        {"a real icon of four sizes", Icon({48, 32, 16, 256}), "(48x48 PNG, "},
        {"an icon of as many entries as the bound", Icon(steps), "(40x40 PNG, "},
    };
    for (const Taken &c : taken) {
        SCOPED_TRACE(c.what);
        // The first candidate now gives a picture, so the /api HTML left from the loop above is
        // not reached.
        identity_server::ServeFile(*server_, "/images/logo", c.picture, "image/jpeg");
        EXPECT_EQ(FetchBrandingWatermark(), 0) << Log();
        EXPECT_TRUE(Logged(c.logged)) << Log();
        EXPECT_NE(Thumb(kQrTileClsid, "QRThumbnail"), cached);
    }
}

}  // namespace
