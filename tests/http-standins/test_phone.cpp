// The sign-in, push and unlock routes of the identity server stand-in, driven over HTTPS as the tiles call them,
// with the phone approving in-process and as a program against the identity-server program. Approvals are
// checked with the system's own message id check and TOTP validation.
#include <windows.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "http_test_util.h"
#include "identity_server/devices.h"
#include "identity_server/mfa.h"
#include "identity_server/sessions.h"
#include "identity_server/signin.h"
#include "message_id.h"
#include "offline_vault.h"
#include "otp.h"
#include "phone/phone.h"
#include "settings_store.h"
#include "trace_log.h"

// The test's own environment, passed to posix_spawn so the child sees the same variables.
extern char **environ;

namespace {

using namespace httptest;
using json = nlohmann::json;

// The user name written into the settings and sent by the phone, with the SID the tile reads for
// it.
constexpr char kUser[] = "alice";
constexpr char kSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

// The third argument turns off exceptions, so text that is not JSON gives a discarded value
// instead of throwing.
json Body(const cpr::Response &r) { return json::parse(r.text, nullptr, false); }

// The system's check, with an exception (a value that does not open under the key) counted as a refusal as
// its callers do.
bool SystemAccepts(const cpr::Header &headers, const std::string &nonce, bool app_secret) {
    // app_secret picks the key: true opens under the application "Secret" setting, false under the
    // device secret in the vault, as the unlock test shows. An id that was already accepted is
    // refused on a second call.
    try {
        return isAllowedToProceed(headers, nonce, kUser, app_secret);
    } catch (const std::exception &) {
        return false;
    }
}

class PhoneTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        identity_server::AddDeviceRoutes(*server_);
        identity_server::AddPhoneRoutes(*server_);
        identity_server::AddMfaRoutes(*server_);
        // What the tile reads for the message id check: the application secret and the user's SID.
        SetSettingValue("Secret", kSecret);
        SetSettingValue(kUser, kSid, "Cache\\SID");
    }

    // Posts with the application headers, no proxy and a 5 s timeout, as the tile's calls do.
    cpr::Response Post(const std::string &path, const std::string &body) {
        return cpr::Post(cpr::Url{server_->BaseUrl() + path}, AppHeaders(), NoProxy(), cpr::Body{body},
                         cpr::Timeout{5000});
    }
    // A new QR sign-in as the tile creates it; its id.
    std::string CreateSignin(const std::string &nonce) {
        // Type 90 is the QR sign-in; an empty string comes back when the answer has no AuthToken.
        cpr::Response r = Post("/api/v1.3/signin?nonce=" + nonce, R"({"data":{"DeviceId":"machine-1"},"type":90})");
        EXPECT_EQ(r.status_code, 200) << r.text;
        return Body(r)["Data"].value("AuthToken", "");
    }
    std::string Payload(const std::string &id) {
        // The QR payload the phone parses: the sign-in id in the path, the tenant in t and the
        // server base in url.
        return "tarnwick://passwordless/" + id + "?t=tenant-1&url=" + server_->BaseUrl();
    }
    // Registers a device as the tiles do; the registration's data.
    json Register(const std::string &user_id, const std::string &session_id) {
        // deviceId and deviceKey are the same value here.
        json body{{"userId", user_id}, {"deviceId", "machine-1"}, {"deviceKey", "machine-1"},
                  {"sessionId", session_id}, {"name", "PC1"}};
        cpr::Response r = Post(identity_server::kUserDevicesPath, body.dump());
        EXPECT_EQ(r.status_code, 200) << r.text;
        return Body(r)["Data"];
    }
};

TEST_F(PhoneTest, QrSignInIsPendingUntilApprovedAndTheApprovalPassesTheSystemsCheckForItsNonceOnly) {
    const std::string nonce = "5d0c6c2e-0c1b-4b0e-9a51-4f7c1b2d3e4f";
    const std::string id = CreateSignin(nonce);
    ASSERT_FALSE(id.empty());
    // A snapshot of the server's state for this sign-in, as the create call stored it.
    json record = server_->State()["signins"][id];
    EXPECT_EQ(record["nonce"], nonce);
    EXPECT_EQ(record["deviceId"], "machine-1");

    cpr::Response pending = Get("/api/v1.3/signin/" + id);
    // Pending is a failure answer: 400 with integer Code 3 and no message-id header, so a pending
    // poll can never pass the id check.
    EXPECT_EQ(pending.status_code, 400);
    EXPECT_TRUE(Body(pending)["Code"].is_number_integer());
    EXPECT_EQ(Body(pending)["Code"], 3);
    EXPECT_EQ(Body(pending)["Success"], false);
    EXPECT_FALSE(pending.header.count("TarnWick-Message-Id"));

    phone::Phone phone(*server_);
    // The user tuple is {name, user id, session id}; these come back in the poll's Data.
    ASSERT_TRUE(phone.ApproveQr(Payload(id), {kUser, "user-7", "session-9"}).ok());
    cpr::Response approved = Get("/api/v1.3/signin/" + id);
    ASSERT_EQ(approved.status_code, 200) << approved.text;
    json data = Body(approved)["Data"];
    EXPECT_EQ(data["UserName"], kUser);
    EXPECT_EQ(data["UserId"], "user-7");
    EXPECT_EQ(data["Session"]["SessionId"], "session-9");
    EXPECT_TRUE(SystemAccepts(approved.header, nonce, true));
    // The same headers a second time are refused, because the id inside was already used.
    EXPECT_FALSE(SystemAccepts(approved.header, nonce, true)) << "the same answer twice";

    // Every poll of an approved sign-in carries a fresh id, bound to the sign-in's nonce and nothing else.
    cpr::Response again = Get("/api/v1.3/signin/" + id);
    // A new poll carries a new id, but it is bound to this sign-in's nonce, so another nonce is
    // refused.
    EXPECT_FALSE(SystemAccepts(again.header, "another-nonce", true));
    EXPECT_TRUE(SystemAccepts(Get("/api/v1.3/signin/" + id).header, nonce, true));
}

TEST_F(PhoneTest, QrSignInAnswersFollowTheSwitchesAndThePhone) {
    phone::Phone phone(*server_);
    struct Case {
        const char *name;
        std::function<void(const std::string &id)> arrange;
        long status;
        // Kept as json so 3 and 3.0 can be told apart by the type check below.
        json code;  // the envelope's Code
    } cases[] = {
        {"pending as 404 for one sign-in",
         [&](const std::string &id) { server_->UpdateState([&](json &s) { s["signins"][id]["pending_status"] = 404; }); },
         404, 3},
        {"pending with a floating-point code",
         [&](const std::string &) { server_->UpdateState([](json &s) { s["signin"]["pending_code_float"] = true; }); },
         400, 3.0},
        {"declined on the phone", [&](const std::string &id) { ASSERT_TRUE(phone.DeclineSignin(id, 4).ok()); }, 200, 4},
        {"gone", [&](const std::string &id) { server_->UpdateState([&](json &s) { s["signins"][id]["gone"] = true; }); },
         409, 409},
        {"gone for all", [&](const std::string &) { server_->UpdateState([](json &s) { s["signin"]["gone"] = true; }); },
         409, 409},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the global "signin" overrides ("gone for all", pending_code_float) so an earlier
        // case cannot leak into the next.
        server_->UpdateState([](json &s) { s.erase("signin"); });
        std::string id = CreateSignin("n-1");
        c.arrange(id);
        cpr::Response r = Get("/api/v1.3/signin/" + id);
        EXPECT_EQ(r.status_code, c.status);
        json body = Body(r);
        EXPECT_EQ(body["Success"], false);
        EXPECT_EQ(body["Code"], c.code);
        // nlohmann's json compares 3 and 3.0 as equal, so the number type is checked on its own.
        EXPECT_EQ(body["Code"].is_number_float(), c.code.is_number_float());
    }
    server_->UpdateState([](json &s) { s.erase("signin"); });

    // Unknown ids: the tile starts a new session; the phone has nothing to approve.
    EXPECT_EQ(Get("/api/v1.3/signin/no-such-id").status_code, 409);
    EXPECT_EQ(phone.ApproveSignin("no-such-id", {kUser}).status, 404);
    // A URL that is not a sign-in payload is a bad request.
    EXPECT_EQ(phone.ApproveQr("https://example.test/not-a-sign-in", {kUser}).status, 400);

    // Path segments arrive percent-encoded.
    std::string id = CreateSignin("n-2");
    ASSERT_TRUE(phone.ApproveSignin(id, {kUser}).ok());
    std::string encoded = id;
    // Relies on the id holding a '-'; otherwise find returns npos and replace throws. The server
    // must decode %2D back to '-' to find the sign-in.
    encoded.replace(encoded.find('-'), 1, "%2D");
    EXPECT_EQ(Get("/api/v1.3/signin/" + encoded).status_code, 200);

    // A sign-in needs its nonce and the tile's type.
    EXPECT_EQ(Post("/api/v1.3/signin", R"({"type":90})").status_code, 400);
    // Any type other than 90 is a 400.
    EXPECT_EQ(Post("/api/v1.3/signin?nonce=x", R"({"type":91})").status_code, 400);
    EXPECT_EQ(Post("/api/v1.3/signin?nonce=x", R"({"type":90})").status_code, 200);
}

// A completed sign-in stays as it was completed: a second approval (or a late decline) is a bad request, and the
// tile's next poll still gets the first answer.
TEST_F(PhoneTest, CompletedSignInRefusesASecondApprovalOrDecline) {
    phone::Phone phone(*server_);
    struct Case {
        const char *name;
        bool first_approves;
        bool second_approves;
        const char *message;
    } cases[] = {
        {"approved twice", true, true, "is already approved."},
        {"declined after the approval", true, false, "is already approved."},
        {"approved after the decline", false, true, "is already declined."},
        {"declined twice", false, false, "is already declined."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = CreateSignin("n-1");
        // The first action completes the sign-in as approved or as declined with code 4.
        ASSERT_TRUE((c.first_approves ? phone.ApproveSignin(id, {kUser, "user-7", "session-9"})
                                      : phone.DeclineSignin(id, 4))
                        .ok());
        // The stored record after the first action; the second action must leave it byte for byte
        // the same.
        const json before = server_->State()["signins"][id];

        // The second action uses another user ("mallory") so a wrongly accepted approval would
        // show in the state.
        phone::Result again = c.second_approves ? phone.ApproveQr(Payload(id), {"mallory", "user-8", "session-10"})
                                                : phone.DeclineSignin(id, 5);
        EXPECT_EQ(again.status, 400);
        EXPECT_EQ(again.body["Success"], false);
        EXPECT_EQ(again.body["Data"], nullptr);
        EXPECT_NE(again.error.find(c.message), std::string::npos) << again.error;
        EXPECT_EQ(server_->State()["signins"][id], before);
        // A refused approval must not create its user either.
        EXPECT_FALSE(server_->State()["users"].contains("mallory"));

        // The tile's next poll still reports the first outcome.
        json polled = Body(Get("/api/v1.3/signin/" + id));
        if (c.first_approves) {
            EXPECT_EQ(polled["Data"]["UserName"], kUser);
            EXPECT_EQ(polled["Data"]["Session"]["SessionId"], "session-9");
        } else {
            EXPECT_EQ(polled["Code"], 4);
        }
    }
}

// The MFA tile's calls: the start answer as the test scripts it, the validation once the phone approved, and the
// session expiry it sends first.
TEST_F(PhoneTest, MfaStartAnswersFollowTheScriptedStateAndValidationFollowsThePhone) {
    const std::string start_body =
        R"({"callbackUrl":"localhost_success","deviceId":"m-1","deviceKey":"m-1","userName":"alice"})";
    // Replaces the whole state["mfa"] before each start, so every case sees only its own script.
    auto start = [&](const json &mfa) {
        server_->UpdateState([&](json &state) { state["mfa"] = mfa; });
        return Post(identity_server::kMfaStartPath, start_body);
    };
    const std::string alice_id = "user-alice-1";
    // The user id the server answers with for alice, as in the session-limit Data and the
    // validation below.
    server_->UpdateState([&](json &state) { state["users"]["alice"] = {{"UserId", alice_id}}; });

    struct Case {
        const char *what;
        json mfa;
        int status;
        // Merge-patching got with want leaves got unchanged only if every member of want already
        // holds that value. Example: got Code 30 with want Code 30 passes, while got Code 31
        // becomes 30 after the merge and the comparison fails.
        json want;  // members of the answer that must equal these (a merge patch of what must be there)
        std::vector<std::string> absent;  // members of Data
        bool no_data = false;             // Data is null
    } cases[] = {
        {"user not found", {{"user_not_found", true}}, 200,
         {{"Success", false}, {"Code", 30}, {"Message", "User not found."}}, {}},
        {"user not found without the full stop", {{"user_not_found", "User not found"}}, 200,
         {{"Success", false}, {"Code", 30}, {"Message", "User not found"}}, {}},
        {"session limit with the user id", {{"session_limit", true}}, 200,
         {{"Success", false}, {"Code", identity_server::kSessionLimitCode}, {"Data", {{"UserId", alice_id}}}}, {}},
        {"session limit without it", {{"session_limit", {{"user_id", false}, {"message", "ERROR_SESSION_LIMIT and more"}}}},
         200, {{"Success", false}, {"Message", "ERROR_SESSION_LIMIT and more"}}, {}, true},
        {"session limit with another id", {{"session_limit", {{"user_id", "u-9"}, {"status", 403}}}}, 403,
         {{"Data", {{"UserId", "u-9"}}}}, {}},
        {"Message of the wrong type", {{"start_patch", {{"Message", 5}}}}, 200, {{"Success", true}, {"Message", 5}}, {}},
        {"no redirect address", {{"start_patch", {{"Data", {{"RedirectUrl", nullptr}}}}}}, 200, {{"Success", true}},
         {"RedirectUrl"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cpr::Response r = start(c.mfa);
        EXPECT_EQ(r.status_code, c.status);
        json got = Body(r);
        json merged = got;
        merged.merge_patch(c.want);
        EXPECT_EQ(got, merged) << got.dump();
        // Members that must not be in Data, such as RedirectUrl after the start patch set it to
        // null (a merge patch null removes it).
        for (const std::string &name : c.absent) EXPECT_FALSE(got["Data"].contains(name)) << name;
        if (c.no_data) {
            EXPECT_TRUE(got["Data"].is_null());
        }
    }

    // A real start: its page address and request id; the validation is pending until the phone approves.
    json started = Body(start(json::object()));
    ASSERT_EQ(started["Success"], true) << started.dump();
    const std::string id = started["Data"].value("UserAuthRequestId", "");
    EXPECT_EQ(started["Data"]["RedirectUrl"], server_->BaseUrl() + "/mfa/page/" + id);
    // The MFA validation polls the sign-in route with the request id, and it is a failure until
    // the phone approves.
    EXPECT_EQ(Body(Get("/api/v1.3/signin/" + id))["Success"], false);
    phone::Phone p(*server_);
    // No user id is given, so the validation takes alice's stored UserId.
    ASSERT_TRUE(p.ApproveMfa({"alice", std::nullopt, std::string("session-7")}).ok());
    json valid = Body(Get("/api/v1.3/signin/" + id));
    EXPECT_EQ(valid["Data"]["UserId"], alice_id);
    EXPECT_EQ(valid["Data"]["Session"]["SessionId"], "session-7");
    // The validation patch can put a wrong-typed member, here a number SessionId, into the answer.
    server_->UpdateState([&](json &state) { state["mfa"]["validation_patch"] = {{"Data", {{"Session", {{"SessionId", 12}}}}}}; });
    EXPECT_EQ(Body(Get("/api/v1.3/signin/" + id))["Data"]["Session"]["SessionId"], 12);

    // The expiry the tile sends before a new second factor.
    cpr::Response expired = Post("/api/v1.4/sessions/old-session/expire", "");
    EXPECT_EQ(expired.status_code, 200);
    EXPECT_EQ(Body(expired)["Success"], true);
    json session = server_->State()["sessions"]["old-session"];
    EXPECT_EQ(session["expired"], true);
    EXPECT_EQ(session["expired_by"], "POST");

    // The registration's answer as scripted: a short secret, an offline limit that is no integer.
    server_->UpdateState([&](json &state) {
        // The answer patch overrides only these two members; the other members the server fills
        // in, such as UserDeviceId, stay.
        state["registration"] = {{"answer_patch", {{"Data", {{"OfflineSecret", "ABCDEFGHIJKLMNO"}, {"OfflineLimit", 2.5}}}}}};
    });
    json registered = Register(alice_id, "session-7");
    EXPECT_EQ(registered["OfflineSecret"], "ABCDEFGHIJKLMNO");
    EXPECT_EQ(registered["OfflineLimit"], 2.5);
    EXPECT_TRUE(registered["UserDeviceId"].is_string());
}

TEST_F(PhoneTest, PushIsPendingWithItsUsageIdUntilThePhoneApprovesOrDeclines) {
    // The name arrives capitalised and with a source query; one Mobile authenticator is listed.
    cpr::Response options = Get("/api/v1.3/mfa/options/by-username/Alice?source=corp.example");
    ASSERT_EQ(options.status_code, 200) << options.text;
    json list = Body(options)["Data"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["Name"], "Mobile");
    const std::string authenticator = list[0]["Id"];
    // The same user (names without case) keeps the same authenticator.
    EXPECT_EQ(Body(Get("/api/v1.3/mfa/options/by-username/alice"))["Data"], list);

    const std::string device_body =
        R"({"deviceId":"m-1","deviceKey":"m-1","deviceName":"PC1","deviceType":"Computer","isPasswordless":true,"userIp":"10.0.0.5"})";
    // Starts a push; pending is Success false with Code 499, and the UsageId in Data names this
    // push.
    auto start_push = [&] {
        json answer = Body(Post("/api/v1.3/mfa/request/" + authenticator, device_body));
        EXPECT_EQ(answer["Success"], false);
        EXPECT_EQ(answer["Code"], 499);
        return answer["Data"].value("UsageId", "");
    };
    const std::string usage = start_push();
    ASSERT_FALSE(usage.empty());
    const std::string poll = "/api/v1.3/mfa/request/" + authenticator + "/" + usage;
    // Polling the same usage stays pending; a usage id the server never issued is no success.
    EXPECT_EQ(Body(Post(poll, device_body))["Code"], 499);
    EXPECT_EQ(Body(Post("/api/v1.3/mfa/request/" + authenticator + "/other-usage", device_body))["Success"], false);
    // The device body sent with the push is stored under its usage id.
    EXPECT_EQ(server_->State()["pushes"][usage]["device"]["deviceName"], "PC1");

    phone::Phone phone(*server_);
    // "ALICE" finds the push started for "Alice", so user names match without case.
    ASSERT_TRUE(phone.ApprovePush({"ALICE"}).ok());
    json approved = Body(Post(poll, device_body));
    EXPECT_EQ(approved["Success"], true);
    // The user record is keyed "Alice", as the options call first stored the name.
    EXPECT_EQ(approved["Data"]["UserId"], server_->State()["users"]["Alice"]["UserId"]);
    EXPECT_FALSE(approved["Data"].value("SessionId", "").empty());
    // Nothing is pending any more.
    EXPECT_EQ(phone.ApprovePush({kUser}, std::chrono::milliseconds(0)).status, 404);

    // A later push declined with a chosen code; one with an answer too large for the tile.
    const std::string second = start_push();
    // The decline code chosen on the phone comes back as the poll's Code.
    ASSERT_TRUE(phone.DeclinePush(kUser, 4).ok());
    json declined = Body(Post("/api/v1.3/mfa/request/" + authenticator + "/" + second, device_body));
    EXPECT_EQ(declined["Success"], false);
    EXPECT_EQ(declined["Code"], 4);
    // One byte more than 0x500000. The fault applies once to the poll path and pads the answer to
    // this size.
    const size_t too_large = 0x500000 + 1;
    server_->AddFault(identity_server::Fault::FromJson(
        {{"path", identity_server::kMfaPollPath}, {"oversize_bytes", too_large}, {"times", 1}}));
    cpr::Response big = Post(poll, device_body);
    EXPECT_EQ(big.text.size(), too_large);

    // An approval may be given without a session, as a faulty server would.
    const std::string third = start_push();
    // An empty session id is passed as a value, not left out, and comes back as "".
    ASSERT_TRUE(phone.ApprovePush({kUser, std::nullopt, ""}).ok());
    json no_session = Body(Post("/api/v1.3/mfa/request/" + authenticator + "/" + third, device_body));
    EXPECT_EQ(no_session["Success"], true);
    EXPECT_EQ(no_session["Data"]["SessionId"], "");
}

TEST_F(PhoneTest, UnlockStatusIsEmptyUntilApprovedAndTheApprovalOpensOnlyUnderTheDeviceSecret) {
    // The session id is registered in lowercase; the status call sends it uppercased.
    json reg = Register("user-7", "ab-cd");
    const std::string device = reg["UserDeviceId"];
    // The tile keeps the device secret in the vault and sends its stored ids upper-cased.
    ASSERT_TRUE(SetVaultValue(kSid, "DeviceSecret", reg["DeviceSecret"].get<std::string>()));
    // Asks for the unlock status as the tile does: the device id uppercased in the path and the
    // session in a header, "AB-CD" by default.
    auto status = [&](const std::string &nonce, const std::string &session = "AB-CD") {
        cpr::Header h = AppHeaders();
        h["TarnWick-SessionId"] = session;
        std::string id = device;
        for (char &c : id) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return cpr::Get(cpr::Url{server_->BaseUrl() + "/api/v1.4/user-devices/" + id + "/unlock-status?nonce=" + nonce},
                        h, NoProxy(), cpr::Timeout{5000});
    };
    cpr::Response nothing = status("n-0");
    // Nothing pending is 204 with no body and no Content-Type.
    EXPECT_EQ(nothing.status_code, 204);
    EXPECT_TRUE(nothing.text.empty());
    EXPECT_FALSE(nothing.header.count("Content-Type"));
    // A session other than the registered one is refused with 401.
    EXPECT_EQ(status("n-0", "OTHER-SESSION").status_code, 401);

    phone::Phone phone(*server_);
    std::string lower = device;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Approves with a lowercase id, so the id match is case-insensitive, and with 2, the number of
    // approved answers.
    ASSERT_TRUE(phone.ApproveUnlock(lower, 2).ok());
    cpr::Response first = status("n-1");
    ASSERT_EQ(first.status_code, 200) << first.text;
    EXPECT_EQ(Body(first)["Success"], true);
    // An approved unlock answer is signed under the device secret, so the check with the
    // application secret fails.
    EXPECT_FALSE(SystemAccepts(first.header, "n-1", true)) << "not under the application secret";
    cpr::Response second = status("n-2");
    EXPECT_TRUE(SystemAccepts(second.header, "n-2", false));
    // Both approved answers are used, so the status is empty again.
    EXPECT_EQ(status("n-3").status_code, 204) << "two answers were approved";

    // A decline gives one failure answer, then the status is back to 204.
    ASSERT_TRUE(phone.DeclineUnlock(device).ok());
    json declined = Body(status("n-4"));
    EXPECT_EQ(declined["Success"], false);
    EXPECT_EQ(status("n-5").status_code, 204);
    // An unknown device is 404 both to the phone and to the status route.
    EXPECT_EQ(phone.ApproveUnlock("no-such-device").status, 404);
    EXPECT_EQ(Get("/api/v1.4/user-devices/no-such-device/unlock-status?nonce=n").status_code, 404);
}

TEST(PhoneTotp, MatchesTheRfcValues) {
    // These are the RFC 6238 SHA-1 test values. The 6-digit codes are the last six digits of the
    // 8-digit ones.
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
    struct Case {
        int64_t time;
        int digits;
        const char *code;
    } cases[] = {
        {59, 8, "94287082"},         {1111111109, 8, "07081804"}, {1234567890, 8, "89005924"},
        {2000000000, 8, "69279037"}, {59, 6, "287082"},           {1111111109, 6, "081804"},
    };
    for (const auto &c : cases) EXPECT_EQ(phone::TotpCode(secret, c.time, c.digits), c.code) << c.time;
    // Lowercase letters, hyphens and spaces in the secret are accepted.
    EXPECT_EQ(phone::TotpCode("gezd-gnbv gy3t-qojq gezd-gnbv gy3t-qojq", 59, 8), "94287082");
    // A character outside base32 gives an empty code, as does the 9 digits below.
    EXPECT_EQ(phone::TotpCode("NOT*BASE32", 59), "");
    EXPECT_EQ(phone::TotpCode(secret, 59, 9), "");
}

TEST_F(PhoneTest, OfflineCodeIsAcceptedByTheSystemsValidationForTheRegisteredSecret) {
    // The user id the phone approved with is the one the tile registers with.
    std::string id = CreateSignin("n-1");
    phone::Phone phone(*server_);
    ASSERT_TRUE(phone.ApproveSignin(id, {kUser}).ok());
    // The UserId the approval produced, so the registration and the offline code belong to the
    // same user.
    const std::string user_id = Body(Get("/api/v1.3/signin/" + id))["Data"]["UserId"];
    json reg = Register(user_id, "s-1");
    const std::string secret = reg["OfflineSecret"];

    // The phone on the machine reads the machine's clock, as the validation does.
    PalSetClockOffsetMs(24LL * 3600 * 1000);
    // 6 digits with a 30 s period and 8 digits with a 60 s period.
    for (const auto &[digits, period] : {std::pair{6, 30}, std::pair{8, 60}}) {
        phone::OfflineQuery q;
        // Uppercase, so the registered user is found without case.
        q.user = "ALICE";
        q.digits = digits;
        q.period = period;
        phone::Result r = phone.OfflineCode(q);
        ASSERT_TRUE(r.ok()) << r.error;
        std::string code = r.data()["Code"];
        EXPECT_EQ(code.size(), static_cast<size_t>(digits));
        EXPECT_EQ(r.data()["UserDeviceId"], reg["UserDeviceId"]);
        // The validation returns the number compared with the phone's Step, so the code and the
        // phone's step must agree.
        EXPECT_EQ(ValidateTotpCodeQuiet(Utf8ToWide(secret).c_str(), Utf8ToWide(code).c_str(), digits, period, 1),
                  r.data()["Step"].get<int64_t>());
    }
    // Puts the clock back so later tests are not shifted.
    PalSetClockOffsetMs(0);
    phone::OfflineQuery nobody;
    nobody.user = "bob";
    // A user with no registered device gets 404.
    EXPECT_EQ(phone.OfflineCode(nobody).status, 404);
}

// ---- The phone program against the identity-server program ----

// Starts argv with stdout on a pipe; the pid, and the first line it prints (within timeout_ms).
pid_t SpawnForFirstLine(const std::vector<std::string> &argv, std::string *line, int timeout_ms) {
    // The child writes its stdout to p[1] and never holds the read end. The parent closes p[1]
    // below, so a read returns 0 once the child closes its stdout.
    int p[2];
    if (pipe(p) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Without this close the parent itself would hold the write end, and read could never see end
    // of file.
    close(p[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Reads until a newline arrives, the pipe closes or the deadline passes. The pid is returned
    // even when no full line came, so the caller checks the line.
    while (pid > 0 && line->find('\n') == std::string::npos) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd pfd{p[0], POLLIN, 0};
        // Each poll waits only for the time left until the deadline.
        if (left <= 0 || poll(&pfd, 1, left) <= 0) break;
        char buf[256];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        line->append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    return pid;
}

TEST_F(PhoneTest, PhoneProgramApprovesWhatTheRendererShowedOnARunningServer) {
    using tw::testing::RunChild;
    std::string line;
    pid_t pid = SpawnForFirstLine({tw::testing::BinPath("identity-server"), "--app-id", kAppId, "--app-secret", kSecret},
                                  &line, 20000);
    ASSERT_GT(pid, 0);
    // The server's first stdout line is JSON with its HTTPS port and its control port.
    json ports = json::parse(line, nullptr, false);
    ASSERT_TRUE(ports.is_object()) << line;
    const std::string base = "https://127.0.0.1:" + std::to_string(ports["port"].get<int>());
    // The server also publishes its control address in this file and removes it on exit, as
    // checked at the end.
    const std::string ports_file = host("standins/identity-server/ports.json");
    std::ifstream published(ports_file);
    EXPECT_EQ(json::parse(published, nullptr, false).value("control_url", ""),
              "http://127.0.0.1:" + std::to_string(ports["control_port"].get<int>()));

    // A sign-in whose QR code the renderer drew after a placeholder message.
    cpr::Response created = cpr::Post(cpr::Url{base + "/api/v1.3/signin?nonce=n-1"}, AppHeaders(), NoProxy(),
                                      cpr::Body{R"({"type":90})"}, cpr::Timeout{5000});
    const std::string id = Body(created)["Data"].value("AuthToken", "");
    ASSERT_FALSE(id.empty()) << created.text;
    // Three records in order: an older QR code, this sign-in's QR code, then a message. The test
    // expects the phone to approve this sign-in, the last QR record.
    std::filesystem::create_directories(host("standins/qr-renderer"));
    std::ofstream(host("standins/qr-renderer/rendered.jsonl"))
        << json{{"call", "image"}, {"text", "tarnwick://passwordless/old?t=t&url=" + base}, {"kind", "qr"}}.dump() << "\n"
        << json{{"call", "image"}, {"text", "tarnwick://passwordless/" + id + "?t=t&url=" + base}, {"kind", "qr"}}.dump()
        << "\n"
        << json{{"call", "image"}, {"text", "message::Offline"}, {"kind", "message"}}.dump() << "\n";

    const std::string bin = tw::testing::BinPath("phone");
    // RunChild returns the exit code and the child's stdout and stderr.
    auto r = RunChild({bin, "approve-qr", "--from-renderer", "--user", "bob", "--user-id", "u-bob"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json answer = Body(cpr::Get(cpr::Url{base + "/api/v1.3/signin/" + id}, AppHeaders(), NoProxy(), cpr::Timeout{5000}));
    EXPECT_EQ(answer["Data"]["UserName"], "bob");
    EXPECT_EQ(answer["Data"]["UserId"], "u-bob");
    // Scanning the same code again: the server refuses, and the phone says so.
    r = RunChild({bin, "approve-qr", "--from-renderer", "--user", "mallory"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("refused (400): The sign-in " + id + " is already approved."), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    answer = Body(cpr::Get(cpr::Url{base + "/api/v1.3/signin/" + id}, AppHeaders(), NoProxy(), cpr::Timeout{5000}));
    EXPECT_EQ(answer["Data"]["UserName"], "bob");

    // The offline code for the device the tile then registers, at a given time.
    json reg = Body(cpr::Post(cpr::Url{base + identity_server::kUserDevicesPath}, AppHeaders(), NoProxy(),
                              cpr::Body{json{{"userId", "u-bob"}, {"deviceId", "m"}, {"deviceKey", "m"}, {"sessionId", "s"},
                                             {"name", "PC"}}
                                            .dump()},
                              cpr::Timeout{5000}))["Data"];
    // The phone program prints the code for the registered offline secret at the given time,
    // followed by a newline.
    r = RunChild({bin, "totp", "--user", "bob", "--time", "1234567890"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, phone::TotpCode(reg["OfflineSecret"], 1234567890) + "\n");

    // In these cases, 1 is a refusal or nothing found, 2 is a bad command line or payload, and 3
    // is an unreachable control address.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{"approve-push", "--user", "bob", "--wait-ms", "0"}, 1},
        {{"approve-unlock", "--device", "no-such-device"}, 1},
        {{"approve-qr", "--payload", "not-a-qr-code", "--user", "bob"}, 2},
        {{"approve-qr", "--from-renderer"}, 2},
        {{"beam-me-up"}, 2},
        {{"approve-push", "--user", "bob", "--control", "http://127.0.0.1:1"}, 3},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(RunChild(argv).exit_code, c.exit_code) << c.args[0];
    }

    // On SIGTERM the server must exit with 0 and remove its ports file.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(tw::testing::WaitChild(pid, 20000), 0);
    EXPECT_FALSE(std::filesystem::exists(ports_file));
}

}  // namespace
