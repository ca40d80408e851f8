// The MFA tile's sign-in in the LogonUI host: the Windows password, then the second factor through the server's
// page (embedded window or external client) and the phone, the device registration and a Negotiate logon that
// pal's LSA accepts; the server's answers that stop it; the first factor's own messages (a domain password
// without its controller checked against the machine's cached logon); the switches; the credential prompt.
#include <windows.h>
#include <credentialprovider.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>

#include "account_lookup.h"
#include "logon_packing.h"
#include "mfa_fixture.h"
#include "offline_vault.h"
#include "qr_renderer_record.h"
#include "tarnwick_client.h"

namespace {

using json = nlohmann::json;
using mfatest::Event;
using mfatest::MfaTest;
using tw::testing::Wide;

// Installing a program at this path is what makes the tile show the server's page through the
// external client instead of its embedded window.
constexpr char kClientPath[] = "C:\\Program Files\\Kelvaro\\Sentrel\\cef\\tarnwick-client.exe";

// Each test starts with one Windows tile for the local user, with the computer as its domain, and
// keeps that user's SID, which keys every tile and vault value the tests read or set.
class MfaSigninTest : public MfaTest {
protected:
    void SetUp() override {
        MfaTest::SetUp();
        WindowsTiles({{"alice", computer_ + "\\alice"}});
        sid_ = mfatest::SidOf(nullptr, W("alice"));
        ASSERT_FALSE(sid_.empty());
    }
    // This adds to the server's faults without clearing them; callers clear first when a pass must
    // see only its own.
    void Fault(const std::string &method, const std::string &path, int status, const std::string &body) {
        identity_server::Fault f;
        f.method = method;
        f.path = path;
        f.status = status;
        f.body = body;
        server_->AddFault(f);
    }
    // The tile's pass failed on its error layout.
    void ExpectErrorLayout(const std::string &message) {
        // E_UNEXPECTED with NOT_FINISHED is how a stopped second factor ends the pass, unlike the
        // status of 1 that a failed first factor gives.
        Event pass = Wait("get_serialization");
        EXPECT_EQ(pass["status"], "0x8000FFFF");  // E_UNEXPECTED
        EXPECT_EQ(pass["response"], int(CPGSR_NO_CREDENTIAL_NOT_FINISHED));
        EXPECT_EQ(pass["out_size"], 0);  // the packed logon with the password is not left behind
        EXPECT_EQ(Text(SFI_MESSAGE), message) << Log();  // the tile's log tells which road it took
        EXPECT_TRUE(Shown(SFI_MESSAGE));
        EXPECT_TRUE(Shown(SFI_GO_BACK_LINK));
        // With the password field hidden and no lsa event, the logon never reached LSA.
        EXPECT_FALSE(Shown(SFI_PASSWORD));
        EXPECT_FALSE(Seen("lsa"));
    }
    std::string sid_;
};

TEST_F(MfaSigninTest, TheEmbeddedPageAndThePhonesApprovalSignIn) {
    StartServer();
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        ULONG messageType;
    } cases[] = {{CPUS_LOGON, 2}, {CPUS_UNLOCK_WORKSTATION, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        // Requests from the previous scenario are dropped, so each count below is for this pass
        // only.
        server_->ClearRequests();
        // Marking the old session for expiry makes the tile post its expiry before it starts the
        // second factor.
        SetTileValue(sid_, "SessionStatus", "WAITING_EXPIRE");
        SetTileValue(sid_, "SessionId", "old-session-1");
        Start(c.scenario);
        // The phone thread approves once the server is asked, so it starts before the password is
        // submitted and is joined before any event is read.
        std::thread phone = ApproveWhenAsked("alice", "user-id-alice");
        SubmitPassword(mfatest::kAlicePassword);
        phone.join();

        Event lsa = Wait("lsa");
        EXPECT_EQ(lsa["status"], "0x00000000") << Transcript();
        EXPECT_TRUE(host_->Result().logged_on);
        Event packed = Wait("serialization");
        EXPECT_EQ(packed["clsid"], mfatest::kMfa);
        EXPECT_EQ(mfatest::MessageTypeOf(packed), c.messageType);
        EXPECT_GE(host_->WaitForEvent("creating_window", 0, 0), -1);

        // The old session was expired first, then the second factor asked for with the tile's body and headers.
        auto expiry = RequestsTo("/api/v1.4/sessions/old-session-1/expire");
        ASSERT_EQ(expiry.size(), 1u);
        EXPECT_EQ(expiry[0].method, "POST");
        // A successful expiry clears the mark; the failed-expiry test shows it stays otherwise.
        EXPECT_EQ(TileValue(sid_, "SessionStatus"), "");
        auto start = RequestsTo("/api/v1.3/mfa");
        ASSERT_EQ(start.size(), 1u);
        const std::string deviceId = GetSettingValue("DeviceId");
        EXPECT_FALSE(deviceId.empty());
        // The expected body lists every member the tile sends. The local user has an empty source,
        // and sessionId is still the old id, because the expiry does not replace it before the
        // start.
        json want = {{"callbackUrl", "localhost_success"}, {"deviceId", deviceId},   {"deviceKey", deviceId},
                     {"deviceName", computer_},            {"preValidate", true},     {"sessionId", "old-session-1"},
                     {"source", ""},                       {"userIp", GetLocalIpv4Address()}, {"userName", "alice"}};
        // Only the unlock start carries userDeviceId; the logon case runs first, so a registration
        // has stored one by then.
        if (c.scenario == CPUS_UNLOCK_WORKSTATION) want["userDeviceId"] = TileValue(sid_, "UserDeviceId");
        EXPECT_EQ(start[0].body, want.dump());  // compact, members in name order
        EXPECT_EQ(start[0].Header("TarnWick-AppId"), "app-mfa");
        EXPECT_EQ(start[0].Header("TarnWick-AppKey"), "secret-of-the-mfa-app");
        EXPECT_EQ(start[0].Header("Content-Type"), "application/json");
        ASSERT_EQ(RequestsTo("/api/v1.3/signin/").size(), 1u);
        auto registration = RequestsTo("/api/v1.4/user-devices");
        ASSERT_EQ(registration.size(), 1u);

        // What the registration stored for the user.
        EXPECT_EQ(TileValue(sid_, "UserId"), "user-id-alice");
        // The registration goes out under the new session from the validation, which replaces the
        // old id in the tile.
        EXPECT_EQ(registration[0].Header("TarnWick-SessionId"), TileValue(sid_, "SessionId"));
        EXPECT_NE(TileValue(sid_, "SessionId"), "old-session-1");
        EXPECT_NE(TileValue(sid_, "UserDeviceId"), "(missing)");
        EXPECT_EQ(TileValue(sid_, "DeviceId"), deviceId);
        EXPECT_EQ(TileValue(sid_, "UserName"), "alice");
        EXPECT_EQ(TileValue(sid_, "UserDomain"), computer_);
        EXPECT_EQ(TileValue(sid_, "Connection"), "ONLINE");
        std::string secret;
        EXPECT_TRUE(GetVaultValue(sid_, "OfflineSecret", secret));
        EXPECT_TRUE(IsOfflineAvailable(sid_));
        // Resetting the host ends this LogonUI instance, so the next scenario's Start gets a fresh
        // one.
        host_.reset();
    }
}

TEST_F(MfaSigninTest, TheExternalClientShowsThePageWhenItIsInstalled) {
    StartServer();
    std::string error;
    ASSERT_TRUE(twmachine::InstallProgram(kClientPath, tw::testing::BinPath("tarnwick-client"), &error)) << error;
    Start();
    std::thread phone = ApproveWhenAsked("alice");
    SubmitPassword(mfatest::kAlicePassword);
    phone.join();
    Event lsa = Wait("lsa");
    EXPECT_EQ(lsa["status"], "0x00000000") << Transcript();
    std::vector<tarnwick_client::Run> runs = tarnwick_client::ReadRuns(root());
    ASSERT_EQ(runs.size(), 1u);
    // rfind at position 0 is a prefix check: the URL must begin with the server's page path.
    EXPECT_EQ(runs[0].url.rfind(ServerBase() + "/mfa/page/", 0), 0u) << runs[0].url;
    EXPECT_EQ(runs[0].title, "Kelvaro Identity - alice");
    EXPECT_EQ(runs[0].answer, "success");
    EXPECT_EQ(TileValue(sid_, "Connection"), "ONLINE");
}

// What the server answers decides where the second factor stops; none of these signs in.
TEST_F(MfaSigninTest, ServerAnswersThatStopTheSecondFactor) {
    StartServer();
    const std::string kServerError =
        "Server responsded an error message. Please check your internet connection or contact to your system Administrator.";
    struct Case {
        const char *what;
        std::string method, path;
        int status;
        std::string body;
        bool approve, close;
        std::string message;
        std::string sessionsFor;  // the sessions window's user id, when it opens
    } cases[] = {
        {"the user closes the window", "", "", 0, "", false, true, "Process canceled before complete.", ""},
        {"session limit with the user id", "POST", "/api/v1.3/mfa", 200,
         R"({"Success":false,"Code":77,"Message":"ERROR_SESSION_LIMIT: 3 sessions","Data":{"UserId":"user-77"}})", false,
         false, "ERROR_SESSION_LIMIT: 3 sessions", "user-77"},
        {"session limit without the user id", "POST", "/api/v1.3/mfa", 200,
         R"({"Success":false,"Code":77,"Message":"ERROR_SESSION_LIMIT","Data":{}})", false, false, "ERROR_SESSION_LIMIT", ""},
        {"status 500", "POST", "/api/v1.3/mfa", 500, R"({"Success":true})", false, false, kServerError, ""},
        {"an answer that is not JSON", "POST", "/api/v1.3/mfa", 200, "<html>gateway</html>", false, false, "", ""},
        {"no boolean Success", "POST", "/api/v1.3/mfa", 200, R"({"Success":"true","Message":"x"})", false, false,
         "Internal Process Error.", ""},
        {"a Message that is a number", "POST", "/api/v1.3/mfa", 200, R"({"Success":true,"Message":5})", false, false,
         "Internal Process Error.", ""},
        {"a refusal without Code", "POST", "/api/v1.3/mfa", 200, R"({"Success":false,"Message":"no"})", false, false,
         "Internal Process Error.", ""},
        {"Success without the page", "POST", "/api/v1.3/mfa", 200, R"({"Success":true,"Data":{"RedirectUrl":"x"}})",
         false, false, "Internal Process Error.", ""},
        {"user not found", "POST", "/api/v1.3/mfa", 200, R"({"Success":false,"Code":30,"Message":"User not found."})",
         false, false, "User not found.", ""},
        {"user not found without the full stop", "POST", "/api/v1.3/mfa", 200,
         R"({"Success":false,"Code":30,"Message":"User not found","InternalMessage":"no such user"})", false, false,
         "User not found: no such user", ""},
        {"a refusal with the server's texts", "POST", "/api/v1.3/mfa", 403,
         R"({"Success":false,"Code":12,"Message":"Device blocked","InternalMessage":"policy 4"})", false, false,
         "Device blocked: policy 4", ""},
        {"validation: SessionId a number", "GET", "/api/v1.3/signin/", 200,
         R"({"Success":true,"Data":{"UserId":"u","Session":{"SessionId":5}}})", true, false, "Unable to get Auth Request Id.", ""},
        {"validation: no UserId", "GET", "/api/v1.3/signin/", 200, R"({"Success":true,"Data":{"Session":{"SessionId":"s"}}})",
         true, false, "Unable to get Auth Request Id.", ""},
        {"validation: refused", "GET", "/api/v1.3/signin/", 200, R"({"Success":false,"Message":"declined"})", true, false,
         "Unable to get Auth Request Id.", ""},
        {"registration refused", "POST", "/api/v1.4/user-devices", 200, R"({"Success":false,"Message":"no"})", true, false,
         "Unable to register device.", ""},
        {"registration without UserDeviceId", "POST", "/api/v1.4/user-devices", 500, R"({"Success":true,"Data":{}})", true,
         false, "Unable to register device.", ""},
    };
    // Worked examples from the table: Code 30 with "User not found" and no full stop joins Message
    // and InternalMessage as "User not found: no such user". "Device blocked: policy 4" is the
    // same join under status 403. A 500 shows the fixed server-error text even with Success true,
    // and an answer that is not JSON leaves the message empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        server_->ClearFaults();
        server_->ClearRequests();
        std::filesystem::remove_all(host("standins/qr-renderer"));
        // The cancel case has no path and so adds no fault; it needs only the user closing the
        // window.
        if (!c.path.empty()) Fault(c.method, c.path, c.status, c.body);
        Start();
        std::thread user;
        // Validation and registration happen after the phone approves, so those cases need the
        // approval to reach their fault. The start's faults stop the pass before anyone is asked.
        if (c.approve) user = ApproveWhenAsked("alice");
        if (c.close) user = CloseWhenShown();
        SubmitPassword(mfatest::kAlicePassword);
        if (user.joinable()) user.join();
        ExpectErrorLayout(c.message);
        std::vector<qr_renderer::RenderRecord> shown = qr_renderer::ReadRenderRecords(root());
        // The sessions window opens only for a session limit whose Data carries a UserId, and it
        // shows that id.
        if (c.sessionsFor.empty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].call, "sessions");
            EXPECT_EQ(shown[0].text, c.sessionsFor);
        }
        // None of these passes writes a Connection value for the user.
        EXPECT_EQ(TileValue(sid_, "Connection"), "(missing)");
        // The link leads back to the login layout.
        ASSERT_EQ(host_->ClickLink(SFI_GO_BACK_LINK), E_NOTIMPL);
        EXPECT_TRUE(Shown(SFI_PASSWORD));
        EXPECT_FALSE(Shown(SFI_MESSAGE));
        host_.reset();
    }
}

// Only the size of a status decides for these calls: a 404 that carries the server's success still signs in.
TEST_F(MfaSigninTest, ANotFoundStatusWithASuccessfulBodyStillSignsIn) {
    StartServer();
    struct Case {
        const char *what;
        std::string method, path;
    } cases[] = {
        {"the second factor's start", "POST", "/api/v1.3/mfa"},
        {"the validation", "GET", "/api/v1.3/signin/"},
        {"the registration", "POST", "/api/v1.4/user-devices"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearFaults();
        server_->ClearRequests();
        // The secret and the connection are cleared each pass, so the checks below prove this
        // pass's registration stored them again.
        DeleteVaultValue(sid_, "OfflineSecret");
        SetTileValue(sid_, "Connection", "");
        // The route answers as usual; only its status becomes 404.
        server_->AddFault(identity_server::Fault::FromJson({{"method", c.method}, {"path", c.path}, {"status", 404}}));
        Start();
        std::thread phone = ApproveWhenAsked("alice");
        SubmitPassword(mfatest::kAlicePassword);
        phone.join();
        EXPECT_EQ(Wait("lsa")["status"], "0x00000000") << Transcript();
        auto faulted = RequestsTo(c.path);
        ASSERT_EQ(faulted.size(), 1u);
        // The request log keeps the status actually sent, confirming the 404 went out on this
        // route.
        EXPECT_EQ(faulted[0].status, 404);
        EXPECT_EQ(TileValue(sid_, "Connection"), "ONLINE");
        EXPECT_TRUE(IsOfflineAvailable(sid_));
        host_.reset();
    }
}

// The expiry of the old session is tried; when it fails the second factor starts all the same and the old
// session stays marked, except for an answer the tile cannot read at all.
TEST_F(MfaSigninTest, AFailedSessionExpiryDoesNotStopTheSecondFactor) {
    StartServer();
    const std::string kExpiry = "/api/v1.4/sessions/old-session-2/expire";
    struct Case {
        const char *what;
        nlohmann::json fault;
        const char *logged;
        bool signsIn;
    } cases[] = {
        {"status 500", {{"status", 500}}, "Unable to expire previous session.", true},
        {"status 404 with the server's success", {{"status", 404}}, "Unable to expire previous session.", true},
        {"refused", {{"body", R"({"Success":false,"Message":"no such session"})"}}, "Failed to expire previous session.",
         true},
        {"no boolean Success", {{"body", R"({"Success":"true"})"}}, "Failed to expire previous session.", true},
        {"the connection dropped", {{"drop", true}}, "Unable to expire previous session.", true},
        // No answer within the call's 10 s time-out: the tile gives up on it and goes on.
        {"no answer in time", {{"delay_ms", kMfaRequestTimeoutMs + 5000}}, "Unable to expire previous session.", true},
        {"status 200 that is not JSON", {{"body", "<html>gateway</html>"}}, nullptr, false},
    };
    // Each case is taken by reference because the loop adds the method and path to its fault
    // before handing it to the server.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        server_->ClearFaults();
        server_->ClearRequests();
        SetTileValue(sid_, "SessionStatus", "WAITING_EXPIRE");
        SetTileValue(sid_, "SessionId", "old-session-2");
        SetTileValue(sid_, "Connection", "");
        c.fault["method"] = "POST";
        c.fault["path"] = kExpiry;
        server_->AddFault(identity_server::Fault::FromJson(c.fault));
        Start();
        std::thread phone;
        // Only cases that go on to the second factor need the phone; the unreadable answer ends
        // the pass before the page.
        if (c.signsIn) phone = ApproveWhenAsked("alice");
        SubmitPassword(mfatest::kAlicePassword);
        if (phone.joinable()) phone.join();
        EXPECT_FALSE(RequestsTo(kExpiry).empty());  // (the transport may send a dropped request again)
        if (c.signsIn) {
            EXPECT_EQ(Wait("lsa")["status"], "0x00000000") << Transcript();
            // Transport and status failures log "Unable to expire…", while answers that parse but
            // refuse or lack a boolean Success log "Failed to expire…".
            EXPECT_TRUE(Logged(c.logged));
            auto start = RequestsTo("/api/v1.3/mfa");
            ASSERT_EQ(start.size(), 1u);
            // The start still carries the old id and the mark stays, so a later pass still sees
            // that session as waiting to expire.
            EXPECT_EQ(json::parse(start[0].body).value("sessionId", ""), "old-session-2");
            EXPECT_EQ(TileValue(sid_, "Connection"), "ONLINE");
            EXPECT_EQ(TileValue(sid_, "SessionStatus"), "WAITING_EXPIRE");
        } else {
            // A 200 whose body is not JSON is the one expiry answer that ends the pass, before any
            // start request.
            ExpectErrorLayout("Internal Process Error.");
            EXPECT_TRUE(RequestsTo("/api/v1.3/mfa").empty());
        }
        host_.reset();
    }
}

// Answers too large to read are refused during the transfer.
TEST_F(MfaSigninTest, OversizedAnswersAreRefused) {
    StartServer();
    struct Case {
        const char *what;
        std::string method, path;
        bool approve;
        std::string message;
    } cases[] = {
        {"the second factor's start", "POST", "/api/v1.3/mfa", false, ""},
        {"the validation", "GET", "/api/v1.3/signin/", true, "Unable to get Auth Request Id."},
        {"the registration", "POST", "/api/v1.4/user-devices", true, "Unable to register device."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        server_->ClearFaults();
        identity_server::Fault f;
        f.method = c.method;
        f.path = c.path;
        f.oversize_bytes = 5242881;
        server_->AddFault(f);
        Start();
        std::thread phone;
        if (c.approve) phone = ApproveWhenAsked("alice");
        SubmitPassword(mfatest::kAlicePassword);
        if (phone.joinable()) phone.join();
        ExpectErrorLayout(c.message);
        // Only the start of the line is checked; the size that follows is not.
        EXPECT_TRUE(Logged("Response size exceeds maximum limit: "));
        host_.reset();
    }
}

// A failed first factor tells the account's state apart from a wrong password, and asks the server nothing.
TEST_F(MfaSigninTest, TheFirstFactorsFailuresEachGetTheirMessage) {
    StartServer();
    struct Case {
        const char *what;
        DWORD flags;
        const char *password;
        std::string status;
    } cases[] = {
        {"wrong password", 0, "not-her-password", "Your password is incorrect. Please try again."},
        {"locked out", PAL_ACCOUNT_LOCKED_OUT, mfatest::kAlicePassword,
         "This account is locked out. Please contact your administrator."},
        {"disabled", PAL_ACCOUNT_DISABLED, mfatest::kAlicePassword, "This account is disabled."},
        {"password expired", PAL_ACCOUNT_PASSWORD_EXPIRED, mfatest::kAlicePassword,
         "Your password has expired. Please change it through another method."},
        {"must change", PAL_ACCOUNT_MUST_CHANGE, mfatest::kAlicePassword,
         "Your password has expired. Please change it through another method."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets its own flags, the wrong password with 0, so no account state carries
        // over from an earlier case.
        ASSERT_EQ(PalSetAccount(nullptr, W("alice"), nullptr, c.flags), ERROR_SUCCESS);
        server_->ClearRequests();
        Start();
        SubmitPassword(c.password);
        Event pass = Wait("get_serialization");
        // A status of 1 with NOT_FINISHED and nothing packed marks a failed first factor, as
        // opposed to the E_UNEXPECTED of the error layout.
        EXPECT_EQ(pass["status"], "0x00000001");
        EXPECT_EQ(pass["response"], int(CPGSR_NO_CREDENTIAL_NOT_FINISHED));
        EXPECT_EQ(pass["out_size"], 0);
        Event status = Wait("status");
        // Password expired and must change share one text.
        EXPECT_EQ(status["text"], c.status);
        EXPECT_EQ(status["icon"], int(CPSI_ERROR));
        // Neither the server nor LSA hears anything after a failed first factor.
        EXPECT_TRUE(RequestsTo("/api/v1.3/mfa").empty());
        EXPECT_FALSE(Seen("lsa"));
        host_.reset();
    }
}

// The administrator's switches count only when they are exactly "true".
TEST_F(MfaSigninTest, SwitchesThatSkipOrRouteTheSecondFactor) {
    StartServer();
    struct Case {
        const char *what;
        std::string disableMfa, userDisabled, offlineOnly;
        bool offlineSecret;
        // Each case names one of three endings, which decides whether the window is closed and
        // which checks run.
        enum { LogsOn, SecondFactorOnline, TotpLayout } outcome;
    } cases[] = {
        {"DisableMFA true", "true", "", "", false, Case::LogsOn},
        {"DisableMFA True", "True", "", "", false, Case::SecondFactorOnline},
        {"the user's Disabled true", "", "true", "", false, Case::LogsOn},
        {"the user's Disabled yes", "", "yes", "", false, Case::SecondFactorOnline},
        {"OfflineOnly true with an offline secret", "", "", "true", true, Case::TotpLayout},
        {"OfflineOnly true without one", "", "", "true", false, Case::SecondFactorOnline},
        {"OfflineOnly TRUE with an offline secret", "", "", "TRUE", true, Case::SecondFactorOnline},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All three switches are written every pass, empty where unused, so a switch from an
        // earlier case never stays on. DisableMFA and OfflineOnly are written under an empty SID,
        // while Disabled is the user's own.
        SetTileValue("", "DisableMFA", c.disableMfa);
        SetTileValue(sid_, "Disabled", c.userDisabled);
        SetTileValue("", "OfflineOnly", c.offlineOnly);
        // OfflineOnly leads to the code layout only when the user has an offline secret, so each
        // case sets or removes it.
        if (c.offlineSecret) ASSERT_TRUE(SetVaultValue(sid_, "OfflineSecret", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"));
        else DeleteVaultValue(sid_, "OfflineSecret");
        server_->ClearRequests();
        Start();
        std::thread user;
        // Where the second factor goes online, the window is closed, so the pass ends on the
        // cancel message instead of waiting for approval. This is why "True", "yes" and "TRUE"
        // each expect exactly one start request.
        if (c.outcome == Case::SecondFactorOnline) user = CloseWhenShown();
        SubmitPassword(mfatest::kAlicePassword);
        if (user.joinable()) user.join();
        switch (c.outcome) {
        case Case::LogsOn:
            EXPECT_EQ(Wait("lsa")["status"], "0x00000000");
            EXPECT_TRUE(RequestsTo("/api/v1.3/mfa").empty());
            break;
        case Case::SecondFactorOnline:
            ExpectErrorLayout("Process canceled before complete.");
            EXPECT_EQ(RequestsTo("/api/v1.3/mfa").size(), 1u);
            break;
        // OfflineOnly with a secret shows the code field and the offline message without asking
        // the server.
        case Case::TotpLayout:
            EXPECT_EQ(Wait("get_serialization")["status"], "0x00000001");
            EXPECT_TRUE(Shown(SFI_TOTP_CODE));
            EXPECT_FALSE(Shown(SFI_PASSWORD));
            EXPECT_EQ(Text(SFI_MESSAGE), "You are offline. Please connect to the network.");
            EXPECT_TRUE(RequestsTo("/api/v1.3/mfa").empty());
            break;
        }
        host_.reset();
    }
}

// Every form of the base URL reaches the same address, "/api" once, over https; the network probe pings "/ping"
// beside the API for each, afresh.
TEST_F(MfaSigninTest, TheBaseUrlGoesThroughTheOneNormaliser) {
    StartServer();
    const std::string hostPort = "127.0.0.1:" + std::to_string(server_->port());
    // ("http://" is left out: the network probe keeps its own rule and pings such a server over plain http.)
    for (const std::string &base : {"HTTPS://" + hostPort + "/api/", "https://" + hostPort + "/api", hostPort, hostPort + "/"}) {
        SCOPED_TRACE(base);
        SetSettingValue("BaseURL", base);
        server_->ClearRequests();
        server_->ClearFaults();
        // A 500 on the start ends the pass without a phone, which is enough to see where the start
        // request went.
        Fault("POST", "/api/v1.3/mfa", 500, "{}");
        // Moving past the probe's reuse makes each base send a fresh ping instead of reusing the
        // previous base's result.
        PastProbeReuse();
        Start();
        SubmitPassword(mfatest::kAlicePassword);
        Wait("get_serialization");
        auto pings = RequestsTo("ping");
        ASSERT_FALSE(pings.empty());
        // Every ping must reach /ping at the root, not a path under /api.
        for (const auto &ping : pings) EXPECT_EQ(ping.path, "/ping");
        auto start = RequestsTo("/v1.3/mfa");
        ASSERT_EQ(start.size(), 1u) << Log();
        // Whatever the form, the start's exact path holds "/api" once.
        EXPECT_EQ(start[0].path, "/api/v1.3/mfa");
        host_.reset();
    }
}

// The account signed in at this computer's console while its domain controller answered: the machine keeps its
// cached logon.
void SignInAtTheConsole(const WCHAR *domain, const WCHAR *user, const char *password) {
    // The token is not needed; it is closed as soon as the logon succeeds.
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserW(user, domain, Wide(password).c_str(), LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT,
                           &token))
        << GetLastError();
    CloseHandle(token);
}

// ERROR_NO_LOGON_SERVERS is 1311, so its line reads "(0x0000051F)"; 128 bytes hold the fixed text
// and the eight hex digits.
std::string ConnectivityLine(DWORD error) {
    char line[128];
    snprintf(line, sizeof line,
             "Domain connectivity issue detected (0x%08X), proceeding with cached credential validation", unsigned(error));
    return line;
}

// Each error here stands for an unreachable controller, and the domain test runs both passwords
// under every one.
const DWORD kControllerFailures[] = {ERROR_NO_LOGON_SERVERS, ERROR_NO_SUCH_DOMAIN, RPC_S_SERVER_UNAVAILABLE,
                                     RPC_S_CALL_FAILED, ERROR_DOMAIN_CONTROLLER_NOT_FOUND};

// While the domain controller does not answer, the machine's cached logon checks a domain password: the right one
// goes on to the second factor, any other stops at the first factor before the server hears of the user.
TEST_F(MfaSigninTest, ADomainSigninWithoutItsControllerGoesOnOnlyWithTheCachedPassword) {
    JoinContoso();
    WindowsTiles({{"Bob", "bob@contoso.com"}});
    StartServer();
    // The console sign-in happens while the controller is still reachable, leaving the cached
    // logon; the next line then cuts the controller off.
    SignInAtTheConsole(W("CONTOSO"), W("bob"), mfatest::kBobPassword);
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), ERROR_SUCCESS);
    for (DWORD error : kControllerFailures) {
        SCOPED_TRACE(error);
        // This sets the error the domain logon fails with for this pass.
        ASSERT_EQ(PalSetDomainLogonError(error), ERROR_SUCCESS);

        ClearLog();
        server_->ClearRequests();
        // Moving past the probe's reuse means a probe would be sent if the tile got that far, so
        // the empty request list below proves it did not.
        PastProbeReuse();
        Start();
        SubmitPassword("not-his-password");
        Event pass = Wait("get_serialization");
        EXPECT_EQ(pass["status"], "0x00000001");
        EXPECT_EQ(pass["response"], int(CPGSR_NO_CREDENTIAL_NOT_FINISHED));
        EXPECT_EQ(pass["out_size"], 0);
        Event status = Wait("status");
        EXPECT_EQ(status["text"], "Your password is incorrect. Please try again.");
        EXPECT_EQ(status["icon"], int(CPSI_ERROR));
        EXPECT_TRUE(server_->Requests().empty()) << "not even the network probe";
        EXPECT_TRUE(Shown(SFI_PASSWORD));
        EXPECT_FALSE(Seen("lsa"));
        host_.reset();

        ClearLog();
        server_->ClearRequests();
        PastProbeReuse();
        Start();
        std::thread user = CloseWhenShown();
        SubmitPassword(mfatest::kBobPassword);
        user.join();
        ExpectErrorLayout("Process canceled before complete.");
        // The right password passes the cached check, logs this pass's error in the connectivity
        // line, then starts the second factor.
        EXPECT_TRUE(Logged(ConnectivityLine(error)));
        auto start = RequestsTo("/api/v1.3/mfa");
        ASSERT_EQ(start.size(), 1u);
        // The start names the domain as its source and the user without the domain.
        EXPECT_EQ(json::parse(start[0].body)["source"], "CONTOSO");
        EXPECT_EQ(json::parse(start[0].body)["userName"], "bob");
        host_.reset();
    }
}

// With the controller away and the server too, a password that nothing verified never reaches a domain user's
// code layout, so it can spend none of the user's offline attempts; the right one does.
TEST_F(MfaSigninTest, WithoutItsControllerAnUnverifiedDomainPasswordSpendsNoOfflineAttempt) {
    constexpr char kCarolPassword[] = "Carol-pa55word";
    JoinContoso();
    // This user exists in the domain but has never signed in here, so the machine has no cached
    // logon to check her password against.
    ASSERT_EQ(PalAddAccount(W("CONTOSO"), W("carol"), Wide(kCarolPassword).c_str(), nullptr, nullptr, 0), ERROR_SUCCESS);
    // Tile 0 is the cached user, tile 1 the never-cached user, and tile 2 a domain the computer
    // does not know; SubmitPassword picks a tile by this index.
    WindowsTiles({{"Bob", "bob@contoso.com"}, {"Carol", "CONTOSO\\carol"}, {"bob", "NOSUCH\\bob"}});
    StartServer();
    // A 503 on /ping makes the server look unreachable, leaving only the offline path.
    server_->AddFault(identity_server::Fault::FromJson({{"method", "GET"}, {"path", "/ping"}, {"status", 503}}));
    // Bob signed in here before, online: his cached logon, his SID as the tile found it then, his offline secret
    // and the attempts he has left.
    SignInAtTheConsole(W("CONTOSO"), W("bob"), mfatest::kBobPassword);
    const std::string bob = mfatest::SidOf(W("CONTOSO"), W("bob"));
    // The SID must match what GetUserSid finds, since the secret and the limit below are keyed by
    // it.
    ASSERT_EQ(tw::testing::Narrow(GetUserSid(W("bob"), W("CONTOSO"))), bob);
    ASSERT_TRUE(SetVaultValue(bob, "OfflineSecret", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"));
    // Every case checks afterwards that the limit is still 3.
    SetTileValue(bob, "OfflineLimit", "3");
    ASSERT_EQ(PalSetDomainReachable(FALSE, 0), ERROR_SUCCESS);

    struct Case {
        const char *what;
        size_t tile;
        const char *password;
    } cases[] = {
        {"Bob, a wrong password", 0, "not-his-password"},
        {"Carol, who never signed in here, her own password", 1, kCarolPassword},
        {"a domain the computer does not know, Bob's password", 2, mfatest::kBobPassword},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        server_->ClearRequests();
        Start();
        // Three tries are made per tile in the same host, and from marks the event count so each
        // Wait sees only this try's events.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            SCOPED_TRACE(attempt);
            PastProbeReuse();
            const size_t from = host_->EventCount();
            SubmitPassword(c.password, c.tile);
            EXPECT_EQ(Wait("get_serialization", from)["status"], "0x00000001");
            EXPECT_EQ(Wait("status", from)["text"], "Your password is incorrect. Please try again.");
            EXPECT_FALSE(Shown(SFI_TOTP_CODE, c.tile));
            EXPECT_TRUE(Shown(SFI_PASSWORD, c.tile));
        }
        // Not one request, not even the probe, was sent across all three tries.
        EXPECT_TRUE(server_->Requests().empty());
        EXPECT_EQ(TileValue(bob, "OfflineLimit"), "3");
        EXPECT_FALSE(Logged("Validating offline code via broker"));
        host_.reset();
    }

    // The right cached password on tile 0 reaches the code layout with the no-network message, and
    // the limit stays 3.
    server_->ClearRequests();
    PastProbeReuse();
    Start();
    SubmitPassword(mfatest::kBobPassword, 0);
    EXPECT_EQ(Wait("get_serialization")["status"], "0x00000001");
    EXPECT_TRUE(Shown(SFI_TOTP_CODE));
    EXPECT_EQ(Text(SFI_MESSAGE), "No network connection available.");
    EXPECT_TRUE(Logged(ConnectivityLine(ERROR_NO_LOGON_SERVERS)));
    EXPECT_EQ(RequestsTo("/ping").size(), 1u);  // asked only once the password was verified
    EXPECT_EQ(TileValue(bob, "OfflineLimit"), "3");
}

// At the credential prompt the caller logs on with what it is handed: the tile makes no Windows logon of its
// own, runs the second factor and hands back an interactive logon with the password as typed, not protected.
TEST_F(MfaSigninTest, AtTheCredentialPromptThePlainPasswordGoesBackAfterTheSecondFactor) {
    StartServer();
    ULONG negotiate = 0;
    // The serialization handed back must name the Negotiate package, which is looked up here for
    // the comparison.
    ASSERT_TRUE(logon_records::NegotiatePackage(&negotiate));
    // The wrong password also completes the pass: the tile makes no Windows logon here, so the
    // caller's own logon decides.
    for (const char *password : {mfatest::kAlicePassword, "not-her-password"}) {
        SCOPED_TRACE(password);
        ClearLog();
        server_->ClearRequests();
        PastProbeReuse();
        Start(CPUS_CREDUI);
        std::thread phone = ApproveWhenAsked("alice");
        SubmitPassword(password);
        phone.join();
        EXPECT_EQ(Wait("finished")["reason"], "credui") << Transcript();
        EXPECT_FALSE(Seen("lsa"));
        EXPECT_TRUE(Logged("Skipping LogonUser validation for CPUS_CREDUI scenario"));
        EXPECT_FALSE(Logged("LOGON FAIL"));
        EXPECT_EQ(RequestsTo("/api/v1.3/mfa").size(), 1u);

        ASSERT_TRUE(host_->Result().credui.has_value());
        logonui::Serialization out = *host_->Result().credui;
        EXPECT_EQ(out.clsid, CLSID_MfaProvider);
        EXPECT_EQ(out.package, negotiate);
        auto *logon = reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(out.bytes.data());
        // The bytes are unpacked in place before their strings are read; a failed unpack stops the
        // pass.
        ASSERT_TRUE(UnpackUnlockLogonInPlace(logon, DWORD(out.bytes.size())));
        // UNICODE_STRING lengths count bytes, hence the division; a null buffer reads as empty.
        auto text = [](const UNICODE_STRING &u) { return WString(u.Buffer ? u.Buffer : W(""), u.Length / sizeof(WCHAR)); };
        EXPECT_EQ(logon->Logon.MessageType, KerbInteractiveLogon);
        EXPECT_EQ(tw::testing::Narrow(text(logon->Logon.LogonDomainName)), computer_);
        EXPECT_EQ(tw::testing::Narrow(text(logon->Logon.UserName)), "alice");
        WString typed = text(logon->Logon.Password);
        EXPECT_EQ(tw::testing::Narrow(typed), password);
        CRED_PROTECTION_TYPE kind = CredUserProtection;
        // CredIsProtectedW reports the kind of protection; CredUnprotected confirms the password
        // comes back as typed.
        ASSERT_TRUE(CredIsProtectedW(typed.data(), &kind));
        EXPECT_EQ(kind, CredUnprotected);
        // The copy holding the plain password is wiped before the host is reset.
        logon_records::Wipe(&out.bytes);
        host_.reset();
    }
}

// A session marked for expiry without its id: this pass clears the mark and ends without asking the server;
// the next one goes straight to the second factor.
TEST_F(MfaSigninTest, AnExpiryMarkWithoutASessionIdIsClearedAndTheNextPassGoesOn) {
    StartServer();
    // The mark is tested both with an empty SessionId and with none at all.
    for (bool emptyValue : {true, false}) {
        SCOPED_TRACE(emptyValue ? "an empty SessionId" : "no SessionId");
        ClearLog();
        server_->ClearRequests();
        SetTileValue(sid_, "SessionStatus", "WAITING_EXPIRE");
        if (emptyValue) SetTileValue(sid_, "SessionId", "");
        else DeleteTileValue(sid_, "SessionId");
        PastProbeReuse();
        Start();
        SubmitPassword(mfatest::kAlicePassword);
        // The first pass ends on the error layout with an empty message, clearing the mark without
        // asking for the second factor.
        ExpectErrorLayout("");
        EXPECT_TRUE(Logged("SessionId is empty for WAITING_EXPIRE status. Clearing value."));
        EXPECT_EQ(TileValue(sid_, "SessionStatus"), "");
        EXPECT_TRUE(RequestsTo("/api/v1.3/mfa").empty());

        // The go-back link returns to the login layout in the same host, so the next submit is the
        // following pass.
        ASSERT_EQ(host_->ClickLink(SFI_GO_BACK_LINK), E_NOTIMPL);
        PastProbeReuse();
        std::thread phone = ApproveWhenAsked("alice");
        SubmitPassword(mfatest::kAlicePassword);
        phone.join();
        EXPECT_EQ(Wait("lsa")["status"], "0x00000000") << Transcript();
        EXPECT_EQ(RequestsTo("/api/v1.3/mfa").size(), 1u);
        // With the mark gone no expiry is posted; the second factor starts straight away.
        EXPECT_TRUE(RequestsTo("/expire").empty());
        host_.reset();
    }
}

}  // namespace
