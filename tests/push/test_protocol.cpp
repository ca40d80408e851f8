// The push protocol as a user meets it: the tile in the LogonUI host, the identity-server stand-in answering
// the options call and the push requests (scripted per request through its faults), and the phone.
#include "push_host_fixture.h"

#include <chrono>
#include <optional>

#include "Texts.h"
#include "language_cache.h"
#include "local_credentials.h"
#include "settings_store.h"
#include "wide_string.h"

namespace {

using namespace pushtest;
using identity_server::Fault;

constexpr char kJohnPassword[] = "J0hn-Passw0rd";
constexpr char kOptionsPrefix[] = "/api/v1.3/mfa/options/by-username/";
constexpr char kRequestPrefix[] = "/api/v1.3/mfa/request/";

// A status text: the language cache's, else the default.
struct Status {
    const char *key;
    const WCHAR *fallback;
};
std::string TextOf(const Status &s) { return WideToUtf8(GetProviderText(s.key, s.fallback)); }

constexpr Status kPushSent = {"Sentrel.Push.Info.PushSent",
                              W("Push notification has been sent to your mobile phone. Please approve it to login.")};
constexpr Status kWaiting = {"Sentrel.Push.Error.TimeoutWaitingApproval",
                             W("Waited a little while for your approval but didn't get any answer. Do you want to try again?")};
constexpr Status kTooLarge = {"Sentrel.Push.Error.ResponseTooLarge", W("Received an error from the server. Response too large.")};
constexpr Status kServerError = {"Sentrel.Push.Error.ConnectionOrServer",
                                 W("Received an error from the server. Please check your internet connection and try again.")};
constexpr Status kNotSetUp = {"Sentrel.Push.Error.PushNotSetUp",
                              W("Push notification is not set up for your account. Please use another sign-in method or "
                                "contact your administrator.")};
constexpr Status kDeclined = {"Sentrel.Push.Error.AuthenticationDeclinedRetry",
                              W("Your Authentication Request is Declined. You can click and retry your request.")};
constexpr Status kNotRegistered = {"Sentrel.Push.Error.DeviceNotRegistered", W("Device is not registered. Please try again.")};
constexpr Status kSilent = {nullptr, nullptr};

// Links after a status: offline (9), retry (7), send push (8), already approved (6); true = shown.
struct LinkSet {
    bool offline, retry, send, approved;
};

class PushProtocolTest : public PushHostTest {
protected:
    void SetUp() override {
        PushHostTest::SetUp();
        // The tile's module may stay loaded from one test to the next, and with it the audit de-duplication of
        // the last minute: each test starts a minute after the one before.
        static LONGLONG shift = 0;
        shift += 61000;
        PalSetClockOffsetMs(shift);
        StartServer();
        ASSERT_EQ(PalAddAccount(nullptr, W("john"), logonui::Wide(kJohnPassword).c_str(), nullptr, nullptr, 0),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(PalAddAccount(nullptr, W("mary"), W("M4ry-Passw0rd"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
        john_ = SidOf(nullptr, W("john"));
    }

    void StartTiles() {
        Start([this](logonui::Options &o) {
            o.users = std::vector<logonui::ListedUser>{{"TARNWICK-PC\\John", john_}, {"TARNWICK-PC\\mary", SidOf(nullptr, W("mary"))}};
        });
    }
    // Selects john's tile, waits for the online face and clicks a push link.
    void SelectAndClick(DWORD link = kSendLink) {
        ASSERT_EQ(host_->SelectTile(0), S_OK);
        ASSERT_TRUE(WaitLayout({{kSendLink, true}, {kOfflineLink, true}}));
        ASSERT_TRUE(WaitLogged("Online mode activated."));
        host_->ClickLink(link);
    }
    bool WaitHelp(const std::string &text) { return host_->WaitForFieldText(kPushTile, kHelp, text, kWaitMs); }
    // A status's field states follow its text: waits for the links to settle as wanted.
    void ExpectLinks(const LinkSet &want) {
        EXPECT_TRUE(WaitLayout({{kOfflineLink, want.offline}, {kRetryLink, want.retry}, {kSendLink, want.send},
                                {kApprovedLink, want.approved}}))
            << "offline " << Shown(kOfflineLink) << " retry " << Shown(kRetryLink) << " send " << Shown(kSendLink)
            << " approved " << Shown(kApprovedLink);
    }
    std::string State() { return PushValue("john_authRequestState"); }
    // The texts field 2 showed, in order.
    std::vector<std::string> HelpTexts() {
        std::vector<std::string> texts;
        for (const auto &e : host_->Events())
            if (e.value("event", "") == "field" && e.value("field", -1) == int(kHelp) && e.contains("text"))
                texts.push_back(e["text"].get<std::string>());
        return texts;
    }
    // The options answer given; the user then declines the push at once (which is not audited).
    void AnswerOptionsThenDecline(const std::string &options) {
        Fault answer;
        answer.method = "GET";
        answer.path = kOptionsPrefix;
        answer.body = options;
        server_->AddFault(answer);
        Fault declined;
        declined.method = "POST";
        declined.path = kRequestPrefix;
        declined.body = R"({"Success":false,"Code":10118})";
        server_->AddFault(declined);
    }
    // Clicks a push link until the tile takes it. A push thread that traced its exit may not have returned yet,
    // and until it has, a click is ignored as a double click is. Each click is answered with exactly one of the
    // two traces, so this waits on the tile, not on how soon the thread ends.
    bool ClickTaken(DWORD link) {
        constexpr char kStarted[] = "ProcessPoolServiceThread Started";
        constexpr char kIgnored[] = "CommandLinkClicked: Push already in flight, ignoring duplicate click.";
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < until) {
            const size_t started = Count(kStarted), ignored = Count(kIgnored);
            host_->ClickLink(link);
            if (!WaitFor([&] { return Count(kStarted) > started || Count(kIgnored) > ignored; })) return false;
            if (Count(kStarted) > started) return true;
        }
        return false;
    }

    std::string john_;
};

// click → 499 → 499 → approval → device registered → the tile logs on by itself.
TEST_F(PushProtocolTest, WholeRoadFromClickThroughPendingToAutomaticLogon) {
    ASSERT_TRUE(SaveLocalUserCredential(W("john"), logonui::Wide(kJohnPassword).c_str()));
    StartTiles();
    SelectAndClick();
    // The first request sends the push; every later one carries its usage id.
    std::string usage;
    ASSERT_TRUE(WaitFor([&] {
        auto polls = RequestsTo(kRequestPrefix);
        return polls.size() >= 3;
    }));
    ASSERT_TRUE(WaitHelp(TextOf(kWaiting)));
    EXPECT_EQ(State(), "waiting");
    ASSERT_EQ(identity_server::ApprovePush(*server_, identity_server::Approver{"john", std::nullopt, std::nullopt}).status, 200);
    long lsa = host_->WaitForEvent("lsa", kWaitMs);
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000");
    EXPECT_TRUE(host_->Result().logged_on);
    EXPECT_EQ(State(), "initial");

    auto options = RequestsTo(kOptionsPrefix);
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].path, std::string(kOptionsPrefix) + "john?source=");
    EXPECT_EQ(options[0].Header("TarnWick-AppId"), "app-push");
    EXPECT_FALSE(options[0].HasHeader("TarnWick-SessionId"));
    auto requests = RequestsTo(kRequestPrefix);
    ASSERT_GE(requests.size(), 3u);
    const std::string first = requests[0].path;
    EXPECT_EQ(std::count(first.begin(), first.end(), '/'), 5) << first;  // /api/v1.3/mfa/request/<id>
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].path.rfind(first + "/", 0), 0u) << requests[i].path;
    nlohmann::json body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["deviceType"], "Computer");
    EXPECT_EQ(body["isPasswordless"], true);
    EXPECT_EQ(requests[0].body.find("{\"deviceId\":"), 0u);  // members in ascending order

    std::vector<std::string> texts = HelpTexts();
    auto sent = std::find(texts.begin(), texts.end(), TextOf(kPushSent));
    ASSERT_NE(sent, texts.end());
    EXPECT_NE(std::find(sent, texts.end(), TextOf(kWaiting)), texts.end());
    // The device was registered for john, unlocked.
    EXPECT_FALSE(RequestsTo("/api/v1.4/user-devices").empty());
    LPWSTR deviceId = nullptr;
    ASSERT_EQ(GetUserValue(john_, W("UserDeviceId"), &deviceId), S_OK);
    EXPECT_NE(WString(deviceId), WString());
    CoTaskMemFree(deviceId);
}

// Deselecting ends the thread before its next request; the already-approved link then continues the request
// with its usage id, and retry starts a new one.
TEST_F(PushProtocolTest, DeselectionStopsPollingAndTheLinksContinueOrRestartTheRequest) {
    Fault pending;
    pending.method = "POST";
    pending.path = kRequestPrefix;
    pending.body = R"({"Success":false,"Code":499,"Message":"pending","Data":{"UsageId":"U-77"}})";
    server_->AddFault(pending);
    StartTiles();
    SelectAndClick();
    ASSERT_TRUE(WaitHelp(TextOf(kWaiting)));
    ExpectLinks({false, true, false, true});
    ASSERT_EQ(host_->SelectTile(1), S_OK);  // john's tile is deselected
    ASSERT_TRUE(WaitLogged("The tile was deselected. Exiting MFA polling thread."));
    const size_t sent = RequestsTo(kRequestPrefix).size();
    Sleep(1000);  // three poll intervals: nothing more goes out
    EXPECT_EQ(RequestsTo(kRequestPrefix).size(), sent);
    EXPECT_EQ(State(), "waiting");

    ASSERT_EQ(host_->SelectTile(0), S_OK);
    EXPECT_TRUE(WaitFor([&] { return State() == "initial"; }));
    server_->ClearRequests();
    ASSERT_TRUE(ClickTaken(kApprovedLink));
    ASSERT_TRUE(WaitFor([&] { return !RequestsTo(kRequestPrefix).empty(); }));
    EXPECT_NE(RequestsTo(kRequestPrefix)[0].path.find("/U-77"), std::string::npos) << RequestsTo(kRequestPrefix)[0].path;
    ASSERT_EQ(host_->SelectTile(1), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Count("The tile was deselected. Exiting MFA polling thread.") == 2; }));

    ASSERT_EQ(host_->SelectTile(0), S_OK);
    server_->ClearRequests();
    ASSERT_TRUE(ClickTaken(kRetryLink));
    ASSERT_TRUE(WaitFor([&] { return !RequestsTo(kRequestPrefix).empty(); }));
    EXPECT_EQ(RequestsTo(kRequestPrefix)[0].path.find("/U-77"), std::string::npos) << RequestsTo(kRequestPrefix)[0].path;
}

// Entries without a string Name (an unnamed authenticator, a number for a name, no object at all) are passed
// over: the push goes to the Mobile authenticator after them.
TEST_F(PushProtocolTest, AuthenticatorsWithoutANameArePassedOver) {
    AnswerOptionsThenDecline(R"({"Success":true,"Data":[{"Id":"X-1"},{"Name":7,"Id":"X-2"},"junk",{"Name":"Mobile","Id":"M-1"}]})");
    StartTiles();
    SelectAndClick();
    ASSERT_TRUE(WaitLogged("Found Push Notification Method UserAuthenticatorId: M-1"));
    ASSERT_TRUE(WaitLogged("Exiting MFA polling with failure. Code: 10118"));
    auto requests = RequestsTo(kRequestPrefix);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, std::string(kRequestPrefix) + "M-1");
    EXPECT_EQ(AuditQueue().find("invalid_response"), std::string::npos) << AuditQueue();
}

// The base URL and the options answer are traced; credentials written into BaseURL and secrets in the answer
// are not.
TEST_F(PushProtocolTest, TheBaseUrlAndTheOptionsAnswerAreTracedWithoutSecrets) {
    const std::string port = std::to_string(server_->port());
    SetSettingValue("BaseURL", "https://probe:pa55word@127.0.0.1:" + port);
    AnswerOptionsThenDecline(R"({"Success":true,"Data":[{"Name":"Mobile","Id":"M-1","DeviceSecret":"s3cr3t-value",)"
                             R"("Codes":{"RecoveryCodes":["111-222"]}}],"Message":"ok"})");
    StartTiles();
    SelectAndClick();
    ASSERT_TRUE(WaitLogged("Exiting MFA polling with failure. Code: 10118"));
    EXPECT_TRUE(Logged("Base Url: https://(value redacted)@127.0.0.1:" + port + "/api\r\n")) << Log();
    EXPECT_TRUE(Logged(R"js(Response : {"Success":true,"Data":[{"Name":"Mobile","Id":"M-1","DeviceSecret":"(value redacted)",)js"
                       R"js("Codes":{"RecoveryCodes":"(value redacted)"}}],"Message":"ok"})js"))
        << Log();
    for (const char *secret : {"pa55word", "s3cr3t-value", "111-222"}) EXPECT_FALSE(Logged(secret)) << secret;
}

// A thread ANSI code page other than UTF-8 (Windows-1252 here): the push thread finds the request state the tile
// wrote for a user whose name lies outside ASCII, sends the push with the name in UTF-8, and the approval signs
// the user in.
TEST_F(PushProtocolTest, AUserOutsideAsciiGetsThePushUnderAnotherThreadCodePage) {
    struct ThreadCodePage {
        ThreadCodePage() { EXPECT_EQ(PalSetThreadAnsiCodePage(1252), static_cast<DWORD>(ERROR_SUCCESS)); }
        ~ThreadCodePage() { PalSetThreadAnsiCodePage(0); }
    } windows1252;
    ASSERT_EQ(PalAddAccount(nullptr, W("Jörg"), W("J0rg-Passw0rd"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(SaveLocalUserCredential(W("Jörg"), W("J0rg-Passw0rd")));
    Start([&](logonui::Options &o) {
        o.users = std::vector<logonui::ListedUser>{{"TARNWICK-PC\\Jörg", SidOf(nullptr, W("Jörg"))}};
    });
    SelectAndClick();
    ASSERT_TRUE(WaitHelp(TextOf(kWaiting))) << Log();
    auto options = RequestsTo(kOptionsPrefix);
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].path, std::string(kOptionsPrefix) + "j%C3%B6rg?source=");
    ASSERT_EQ(identity_server::ApprovePush(*server_, identity_server::Approver{"jörg", std::nullopt, std::nullopt}).status, 200);
    ASSERT_TRUE(WaitLogged("MFA polling completed successfully."));
    long lsa = host_->WaitForEvent("lsa", kWaitMs);
    ASSERT_GE(lsa, 0);
    EXPECT_EQ(host_->Events()[lsa]["status"], "0x00000000") << Log();
}

struct AnswerCase {
    const char *what;
    std::function<void(identity_server::Server &)> script;
    Status shown;                      // field 2 afterwards; kSilent: left as the click put it
    std::optional<LinkSet> links;
    std::string endLine;               // the trace line that ends the thread
    std::string state;                 // the stored request state afterwards
    std::string audit;                 // the audit reason; empty: none
    bool queued = false;               // written straight to the queue (no reason member, "reason" in data text)
};

Fault OptionsFault() {
    Fault f;
    f.method = "GET";
    f.path = kOptionsPrefix;
    return f;
}
// A script that answers the options call with body.
std::function<void(identity_server::Server &)> OptionsAnswer(std::string body) {
    return [body](identity_server::Server &s) {
        Fault f = OptionsFault();
        f.body = body;
        s.AddFault(f);
    };
}
Fault RequestFault(const std::string &body, int times = 0) {
    Fault f;
    f.method = "POST";
    f.path = kRequestPrefix;
    f.body = body;
    f.times = times;
    return f;
}

class PushAnswerTest : public PushProtocolTest, public testing::WithParamInterface<AnswerCase> {};

// An answer of the whole 5 MiB the tile takes is read, parsed and traced before the thread ends: seconds, and under
// ThreadSanitizer on a busy machine half a minute and more.
constexpr int kLargeAnswerWaitMs = 120000;

TEST_P(PushAnswerTest, ShowsStoresAndAuditsAsTheAnswerSays) {
    const AnswerCase &c = GetParam();
    c.script(*server_);
    StartTiles();
    SelectAndClick();
    ASSERT_TRUE(WaitLogged(c.endLine, kLargeAnswerWaitMs)) << c.what;
    if (c.shown.key) {
        ASSERT_TRUE(WaitHelp(TextOf(c.shown)));
        if (c.links) ExpectLinks(*c.links);
    } else {
        // The face the click put up stays. The thread's trace line can come before LogonUI reports the click's
        // field change, so wait for the change rather than read the field at once.
        EXPECT_TRUE(WaitHelp(WideToUtf8(GetPushText("Sentrel.Push.Help.Online")))) << Field(kHelp)->text;
    }
    EXPECT_EQ(State(), c.state);
    // Some ends trace their line before they queue the audit.
    if (!c.audit.empty()) WaitFor([&] { return AuditQueue().find(DataMember("reason", c.audit)) != std::string::npos; });
    std::string queue = AuditQueue();
    if (c.audit.empty()) {
        EXPECT_EQ(queue.find("USER_LOGIN_ERROR_WITH_MFA"), std::string::npos) << queue;
    } else {
        EXPECT_NE(queue.find(DataMember("reason", c.audit)), std::string::npos) << queue;
        EXPECT_NE(queue.find(DataMember("provider", "Push")), std::string::npos) << queue;
    }
}

const AnswerCase kOptionsAnswers[] = {
    {"options transport error",
     [](identity_server::Server &s) {
         Fault f = OptionsFault();
         f.drop = true;
         s.AddFault(f);
     },
     kSilent, std::nullopt, "Error in pooling request", "active", "server_unreachable"},
    {"options exactly 5,242,880 bytes is read (no authenticator in it)",
     [](identity_server::Server &s) {
         Fault f = OptionsFault();
         f.oversize_bytes = 5242880;
         s.AddFault(f);
     },
     kNotSetUp, LinkSet{true, true, false, false}, "type Authenticator definition not found", "active", "push_not_configured"},
    {"options one byte more is too large",
     [](identity_server::Server &s) {
         Fault f = OptionsFault();
         f.oversize_bytes = 5242881;
         s.AddFault(f);
     },
     kTooLarge, LinkSet{true, true, false, false}, "Response size exceeds maximum limit", "active", ""},
    {"options not JSON",
     OptionsAnswer("<html>gateway</html>"),
     kServerError, LinkSet{true, true, false, false}, "Error in parsing response as JSON", "active", "invalid_response"},
    {"options Success false",
     OptionsAnswer(R"({"Success":false,"Message":"no such user","Code":30})"),
     kSilent, std::nullopt, "Error in response", "active", "mfa_options_rejected"},
    {"a refusal is judged before its Data",
     OptionsAnswer(R"({"Success":false,"Message":"no such user","Data":[{"Id":"X-1"}]})"),
     kSilent, std::nullopt, "Error in response", "active", "mfa_options_rejected"},
    {"a refusal whose Data is no list",
     OptionsAnswer(R"({"Success":false,"Data":"Mobile"})"),
     kSilent, std::nullopt, "Error in response", "active", "mfa_options_rejected"},
    {"options Data not a list",
     OptionsAnswer(R"({"Success":true,"Data":"Mobile"})"),
     kServerError, LinkSet{true, true, false, false}, "Error in parsing response as JSON", "active", "invalid_response"},
    {"only a Service authenticator and nothing configured",
     OptionsAnswer(R"({"Success":true,"Data":[{"Name":"Service","Id":"S-1"}]})"),
     kNotSetUp, LinkSet{true, true, false, false}, "User's Mobile type Authenticator definition not found", "active",
     "push_not_configured"},
};
INSTANTIATE_TEST_SUITE_P(Options, PushAnswerTest, testing::ValuesIn(kOptionsAnswers));

const AnswerCase kRequestAnswers[] = {
    {"request transport error",
     [](identity_server::Server &s) {
         Fault f = RequestFault("");
         f.body.reset();
         f.drop = true;
         s.AddFault(f);
     },
     kSilent, std::nullopt, "Error in Request", "active", "server_unreachable"},
    {"request exactly 5,242,880 bytes is read (an approval without ids)",
     [](identity_server::Server &s) {
         Fault f = RequestFault("");
         f.body.reset();
         f.oversize_bytes = 5242880;
         s.AddFault(f);
     },
     kServerError, LinkSet{true, true, false, false}, "MFA approval response has no UserId/SessionId", "initial", "invalid_response",
     true},
    {"request one byte more is too large",
     [](identity_server::Server &s) {
         Fault f = RequestFault("");
         f.body.reset();
         f.oversize_bytes = 5242881;
         s.AddFault(f);
     },
     kTooLarge, LinkSet{true, true, false, false}, "Response size exceeds maximum limit", "active", ""},
    {"no boolean Success",
     [](identity_server::Server &s) { s.AddFault(RequestFault(R"({"Success":"false","Code":499})")); },
     kServerError, LinkSet{true, true, false, false}, "MFA response has no boolean Success field", "initial", "invalid_response", true},
    {"declined by the user (10118) is not audited",
     [](identity_server::Server &s) { s.AddFault(RequestFault(R"({"Success":false,"Code":10118,"Message":"declined"})")); },
     kDeclined, LinkSet{false, true, false, false}, "Exiting MFA polling with failure. Code: 10118", "declined", ""},
    {"499 as a string is a refusal",
     [](identity_server::Server &s) {
         s.AddFault(RequestFault(R"({"Success":false,"Code":"499","Data":{"UsageId":"U-1"}})"));
     },
     kDeclined, LinkSet{false, true, false, false}, "Exiting MFA polling with failure. Code: 0", "declined", "mfa_request_failed"},
    {"another code is a refusal",
     [](identity_server::Server &s) { s.AddFault(RequestFault(R"({"Success":false,"Code":77,"Message":"policy"})")); },
     kDeclined, LinkSet{false, true, false, false}, "Exiting MFA polling with failure. Code: 77", "declined", "mfa_request_failed"},
    {"499 without a usage id is retried, then declined",
     [](identity_server::Server &s) {
         s.AddFault(RequestFault(R"({"Success":false,"Code":499,"Data":{}})", 2));
         s.AddFault(RequestFault(R"({"Success":false,"Code":10118})"));
     },
     kDeclined, LinkSet{false, true, false, false}, "Exiting MFA polling with failure. Code: 10118", "declined", ""},
    {"not JSON is retried, then 499 with a usage id and a refusal",
     [](identity_server::Server &s) {
         s.AddFault(RequestFault("<html>", 1));
         s.AddFault(RequestFault(R"({"Success":false,"Code":499,"Data":{"UsageId":"U-2"}})", 1));
         s.AddFault(RequestFault(R"({"Success":false,"Code":5,"Message":"expired"})"));
     },
     kDeclined, LinkSet{false, true, false, false}, "Exiting MFA polling with failure. Code: 5", "declined", "mfa_request_failed"},
    {"approval without ids",
     [](identity_server::Server &s) { s.AddFault(RequestFault(R"({"Success":true,"Data":{"UserId":"u-1"}})")); },
     kServerError, LinkSet{true, true, false, false}, "MFA approval response has no UserId/SessionId", "initial", "invalid_response",
     true},
    {"registration failure",
     [](identity_server::Server &s) {
         s.AddFault(RequestFault(R"({"Success":true,"Data":{"UserId":"u-1","SessionId":"s-1"}})"));
         Fault f;
         f.method = "POST";
         f.path = "/api/v1.4/user-devices";
         f.status = 500;
         f.body = R"({"Success":false,"Message":"down"})";
         s.AddFault(f);
     },
     kNotRegistered, LinkSet{false, true, false, false}, "Device is not registered. Please try again.", "active",
     "device_not_registered", true},
};
INSTANTIATE_TEST_SUITE_P(Requests, PushAnswerTest, testing::ValuesIn(kRequestAnswers));

}  // namespace
