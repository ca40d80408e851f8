// The MFA tile's device registration against the identity-server stand-in: what it stores for the user, the
// offline secret's three cases with the audit line of a changed secret, and the limit only when an integer.
#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "mfa_fixture.h"
#include "offline_vault.h"

namespace {

using json = nlohmann::json;
using mfatest::MfaTest;

// Both values are only compared with what the vault holds afterwards; kSecond differs from kFirst,
// so registering it after kFirst counts as a changed secret.
constexpr char kFirst[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
constexpr char kSecond[] = "KRSXG5CTMVRXEZLUKRSXG5CTMVRXEZLU";

// Every test registers the same local user, whose SID is taken after the server starts. The
// helpers turn vault lookups into strings, with "(none)" for an absent value, so one EXPECT_EQ
// covers both stored and missing.
class MfaRegistrationTest : public MfaTest {
protected:
    void SetUp() override {
        MfaTest::SetUp();
        StartServer();
        sid_ = mfatest::SidOf(nullptr, W("alice"));
    }
    // Registers with the server's answer replaced by body.
    HRESULT Register(const json &data, int status = 200) {
        // Clearing first keeps exactly one answer in force, so each call replaces the previous
        // case's answer instead of stacking with it.
        server_->ClearFaults();
        identity_server::Fault f;
        f.method = "POST";
        f.path = "/api/v1.4/user-devices";
        f.status = status;
        // The body always wraps data in a Success envelope, and the status is set apart from it.
        // That is how the first test pairs a 500 with a successful body and still expects S_OK.
        f.body = json{{"Success", true}, {"Data", data}}.dump();
        server_->AddFault(f);
        // The null domain is what the first test expects to come back as an empty UserDomain.
        PCWSTR userId = W("user-1"), sessionId = W("session-1"), user = W("alice"), domain = nullptr;
        return RegisterDevice(&userId, &sessionId, logonui::Wide(sid_), &user, &domain);
    }
    std::string StoredSecret() {
        std::string secret;
        return GetVaultValue(sid_, "OfflineSecret", secret) ? secret : "(none)";
    }
    std::string StoredLimit() {
        std::string limit;
        // The limit is read raw, as its stored text, so the cases compare "4" or "7" directly.
        return ReadVaultRawValue(sid_, "OfflineLimit", limit) ? limit : "(none)";
    }
    // This counts over the whole audit queue, which no case clears, so the expected counts in the
    // table are running totals.
    size_t ChangedLines() { return CountOf(AuditQueue(), "CP_OFFLINE_SECRET_CHANGED"); }
    std::string sid_;
};

TEST_F(MfaRegistrationTest, WhatTheServerHandsOutIsStoredForTheUser) {
    ASSERT_EQ(Register({{"UserDeviceId", "UD-1"}, {"OfflineSecret", kFirst}, {"OfflineLimit", 5}}, 500), S_OK);
    EXPECT_EQ(TileValue(sid_, "UserId"), "user-1");
    EXPECT_EQ(TileValue(sid_, "SessionId"), "session-1");
    EXPECT_EQ(TileValue(sid_, "UserDeviceId"), "UD-1");
    EXPECT_EQ(TileValue(sid_, "DeviceId"), GetSettingValue("DeviceId"));
    EXPECT_EQ(TileValue(sid_, "UserName"), "alice");
    EXPECT_EQ(TileValue(sid_, "UserDomain"), "");
    EXPECT_EQ(StoredSecret(), kFirst);
    EXPECT_EQ(StoredLimit(), "5");
    // Exactly one registration request must have gone out, carrying the session in a header and
    // the same value as deviceId and deviceKey.
    auto sent = RequestsTo("/api/v1.4/user-devices");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("TarnWick-SessionId"), "session-1");
    json body = json::parse(sent[0].body);
    EXPECT_EQ(body["userId"], "user-1");
    EXPECT_EQ(body["deviceId"], body["deviceKey"]);
    EXPECT_EQ(body["offlineSecretVersion"], 2);
    EXPECT_FALSE(Logged(kFirst));  // the answer carries the secret: never logged
}

TEST_F(MfaRegistrationTest, OnlyAChangedSecretQueuesTheAuditLine) {
    struct Case {
        const char *what;
        json secret;  // discarded: absent
        json limit;
        std::string storedSecret, storedLimit;
        size_t changedLines;
    } cases[] = {
        {"the first registration", kFirst, 4, kFirst, "4", 0},
        {"the same secret again", kFirst, json(), kFirst, "4", 0},
        {"a changed secret", kSecond, 2.5, kSecond, "4", 1},
        {"a secret of 15 characters", "ABCDEFGHIJKLMNO", "5", kSecond, "4", 1},
        {"no secret", json(json::value_t::discarded), 7, kSecond, "7", 1},
        {"a null secret", nullptr, json(), "(none)", "7", 1},
    };
    // The cases run in order against one user and build on each other. A limit of 2.5 and a string
    // "5" both leave the stored "4", and the 15-character secret is not stored and queues nothing.
    // An absent secret keeps kSecond while 7 replaces the limit. A null secret removes the stored
    // one without a second audit line.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        json data = {{"UserDeviceId", "UD-1"}};
        // A discarded secret or a null limit leaves the member out, while a null secret is sent as
        // JSON null; that is the difference between the last two cases.
        if (!c.secret.is_discarded()) data["OfflineSecret"] = c.secret;
        if (!c.limit.is_null()) data["OfflineLimit"] = c.limit;
        ASSERT_EQ(Register(data), S_OK);
        EXPECT_EQ(StoredSecret(), c.storedSecret);
        EXPECT_EQ(StoredLimit(), c.storedLimit);
        EXPECT_EQ(ChangedLines(), c.changedLines);
    }
    // The last case removed the secret, so offline sign-in is no longer available.
    EXPECT_FALSE(IsOfflineAvailable(sid_));
    const std::string queue = AuditQueue();
    EXPECT_NE(queue.find("Offline sign-in secret changed for user: alice. The device was re-registered on the server, or "
                         "the response was altered."),
              std::string::npos)
        << queue;
}

TEST_F(MfaRegistrationTest, RefusedOrMalformedAnswersFail) {
    // Unlike the helper's, this fault sets no method, and it answers 200 with Success false: a
    // refusal must fail and store no UserId.
    server_->ClearFaults();
    identity_server::Fault refused;
    refused.path = "/api/v1.4/user-devices";
    refused.status = 200;
    refused.body = R"({"Success":false,"Message":"no"})";
    server_->AddFault(refused);
    PCWSTR userId = W("user-1"), sessionId = W("session-1"), user = W("alice"), domain = W("");
    EXPECT_EQ(RegisterDevice(&userId, &sessionId, logonui::Wide(sid_), &user, &domain), E_FAIL);
    EXPECT_TRUE(Logged("Device Registration failed (body redacted - carries OfflineSecret)."));
    EXPECT_EQ(TileValue(sid_, "UserId"), "(missing)");

    // Without UserDeviceId the registration fails through its exception path and stores no secret.
    EXPECT_EQ(Register({{"OfflineSecret", kFirst}}), E_FAIL);  // no UserDeviceId
    EXPECT_TRUE(Logged("Unexpected Exception while registering device"));
    EXPECT_EQ(StoredSecret(), "(none)");

    // With an empty base URL the call returns E_INVALIDARG rather than the E_FAIL of a bad answer.
    SetSettingValue("BaseURL", "");
    EXPECT_EQ(RegisterDevice(&userId, &sessionId, logonui::Wide(sid_), &user, &domain), E_INVALIDARG);
}

}  // namespace
