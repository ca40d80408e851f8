// Protected message ids as the stand-in server builds them, opened the way the client opens them.
#include <gtest/gtest.h>

#include <ctime>

#include "http_test_util.h"

namespace {

using namespace httptest;
using json = nlohmann::json;

// The three parts of an opened message id: the id, the nonce and the expiry text.
struct Plain {
    std::string id, nonce, expiry;
};

// The client's split: id before the first '|', nonce up to the last '|', expiry after it.
Plain Split(const std::string &text) {
    // Example: "id-1|n|with|bars|2030-01-02T03:04:05.123Z" gives first = 4 and last just before
    // the expiry. The id is "id-1", the nonce keeps its inner bars as "n|with|bars", and the
    // expiry is the timestamp. With a single '|', last - first - 1 wraps to the largest size_t, so
    // the nonce and the expiry both become the text after the bar.
    size_t first = text.find('|'), last = text.rfind('|');
    // With no '|' at all, the whole text counts as the id, and the nonce and expiry are empty.
    if (first == std::string::npos) return {text, "", ""};
    return {text.substr(0, first), text.substr(first + 1, last - first - 1), text.substr(last + 1)};
}

// Seconds since 1970 of "%Y-%m-%dT%H:%M:%S" (UTC); -1 when unreadable.
long long ExpirySeconds(const std::string &text) {
    // Zero-initialised, so any field strptime does not set (day of week, DST flag) has a known
    // value before timegm reads it.
    std::tm tm{};
    // strptime stops after the seconds and returns a pointer to the rest, so a trailing ".123Z" is
    // accepted and ignored. timegm then reads the fields as UTC, not local time.
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return end ? static_cast<long long>(timegm(&tm)) : -1;
}

// The three secrets cover a key shorter than 32 bytes (10), exactly 32 bytes, and longer (40).
TEST(MessageId, OpensWithTheSecretCutOrBlankPaddedTo32Bytes) {
    const std::string secrets[] = {
        "ten-chars!",                                   // padded with 22 blanks
        "exactly-thirty-two-bytes-of-key!",             // used as is
        "forty-characters-of-secret-text-12345678",     // first 32 used
    };
    for (const auto &secret : secrets) {
        SCOPED_TRACE(secret);
        // The nonce holds '|' on purpose, so the check below shows the client's first/last split
        // keeps it whole.
        std::string v = identity_server::MakeProtectedMessageId(secret, "id-1", "n|with|bars", "2030-01-02T03:04:05.123Z");
        size_t colon = v.find(':');
        ASSERT_NE(colon, std::string::npos);
        // The part before ':' is the base64 IV, and a well-formed one decodes to 16 bytes.
        EXPECT_EQ(DecodeBase64(v.substr(0, colon)).size(), 16u);
        EXPECT_EQ(ClientDecrypt(secret, v), "id-1|n|with|bars|2030-01-02T03:04:05.123Z");
        Plain p = Split(*ClientDecrypt(secret, v));
        EXPECT_EQ(p.nonce, "n|with|bars");
        // A fresh IV each time.
        EXPECT_NE(identity_server::MakeProtectedMessageId(secret, "id-1", "n", "x"),
                  identity_server::MakeProtectedMessageId(secret, "id-1", "n", "x"));
    }
    // The key of a 40-character secret is its first 32 bytes.
    std::string long_secret = "forty-characters-of-secret-text-12345678";
    std::string v = identity_server::MakeProtectedMessageId(long_secret, "a", "b", "c");
    // Bytes past the 32nd do not change the key on either side, so this opens only if both sides
    // cut to 32.
    EXPECT_EQ(ClientDecrypt(long_secret.substr(0, 32) + "anything", v), "a|b|c");
    // Padding is blanks, not zero bytes.
    std::string short_secret = "ten-chars!";
    // Only the first 10 bytes of zero_padded are used below; with the '\x01' appended they make an
    // 11-byte secret.
    std::string zero_padded = short_secret + std::string(22, '\0');
    v = identity_server::MakeProtectedMessageId(short_secret, "a", "b", "c");
    EXPECT_EQ(ClientDecrypt(short_secret + std::string(22, ' '), v), "a|b|c");
    // The 11-byte secret is padded to a different 32-byte key, so it must not yield the plaintext.
    // A nullopt result also satisfies EXPECT_NE.
    auto wrong = ClientDecrypt(zero_padded.substr(0, 10) + std::string(1, '\x01'), v);
    EXPECT_NE(wrong, std::optional<std::string>("a|b|c"));
}

TEST(MessageId, FormatUtcIsReadableByTheClientsFormat) {
    // The 7 ms must show as ".007": three zero-padded digits followed by 'Z'.
    auto t = std::chrono::system_clock::from_time_t(1893553445) + std::chrono::milliseconds(7);  // 2030-01-02T03:04:05
    EXPECT_EQ(identity_server::FormatUtc(t), "2030-01-02T03:04:05.007Z");
    // With false, the fraction and the 'Z' are left off.
    EXPECT_EQ(identity_server::FormatUtc(t, false), "2030-01-02T03:04:05");
    // Round trip through the client's parser, which drops ".007Z" and gets the whole seconds back.
    EXPECT_EQ(ExpirySeconds(identity_server::FormatUtc(t)), 1893553445);
    std::string id = identity_server::NewMessageId();
    // 36 characters of lowercase hex and hyphens: 32 hex digits plus four hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

class MessageIdSwitches : public ServerTest {};

TEST_F(MessageIdSwitches, EachSwitchChangesWhatItNames) {
    // What one signed answer carries. A header that is absent stays nullopt, so absence can be
    // told apart from an empty value.
    struct Answer {
        std::optional<std::string> id_header, signature;
        std::string data_id;
    };
    // Fetches the signed test route for a nonce and returns its message-id header, its signature
    // header and the Data.MessageId from the body.
    auto ask = [&](const std::string &nonce) {
        cpr::Response r = Get("/api/test/signed?nonce=" + nonce);
        EXPECT_EQ(r.status_code, 200) << r.text;
        Answer a;
        // cpr's header map compares names without case, so the count and the lowercase lookup find
        // the same entry.
        if (r.header.count("TarnWick-Message-Id")) a.id_header = r.header["tarnwick-message-id"];
        if (r.header.count("TarnWick-Message-Signature")) a.signature = r.header["TarnWick-Message-Signature"];
        // The id the server put in the body, compared below with the id inside the opened header.
        a.data_id = json::parse(r.text)["Data"]["MessageId"];
        return a;
    };
    // Each case turns on one switch alone; "none" is the baseline where every check expects the
    // normal answer.
    struct Case {
        const char *name;
        json switches;
    } cases[] = {
        {"none", json::object()},
        {"wrong_nonce", {{"wrong_nonce", true}}},
        {"past_expiry", {{"past_expiry", true}}},
        {"reused_id", {{"reused_id", true}}},
        {"wrong_key", {{"wrong_key", true}}},
        {"no_signature", {{"no_signature", true}}},
        {"no_message_id", {{"no_message_id", true}}},
        {"bad_iv", {{"bad_iv", true}}},
        {"no_colon", {{"no_colon", true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The test relies on each post replacing the previous case's switches; the reset to {}
        // after the loop checks this for wrong_key.
        ASSERT_EQ(ControlSend("POST", "/control/message-id", c.switches.dump()).status_code, 200);
        // Two requests per case: the first gives a data id, so reused_id can be seen as the second
        // answer repeating it.
        Answer previous = ask("nonce-0");
        Answer a = ask("nonce-1");
        const json &sw = c.switches;
        // Taken after both requests, so a correct expiry is already later than now.
        long long now = static_cast<long long>(std::time(nullptr));

        // value(key, false) treats a switch missing from the object as off.
        EXPECT_EQ(a.signature.has_value(), !sw.value("no_signature", false));
        if (a.signature) {
            EXPECT_FALSE(a.signature->empty());
        }
        // ASSERT because everything below reads the header; without one, the case ends here.
        ASSERT_EQ(a.id_header.has_value(), !sw.value("no_message_id", false));
        if (!a.id_header) continue;
        const std::string &v = *a.id_header;
        // Without the ':' separator the value cannot be split into IV and ciphertext, so the case
        // only checks that it is missing.
        if (sw.value("no_colon", false)) {
            EXPECT_EQ(v.find(':'), std::string::npos);
            continue;
        }
        if (sw.value("bad_iv", false)) {
            // A 12-byte IV instead of the 16 bytes checked in the first test.
            EXPECT_EQ(DecodeBase64(v.substr(0, v.find(':'))).size(), 12u);
            continue;
        }
        std::optional<std::string> plain = ClientDecrypt(kSecret, v);
        if (sw.value("wrong_key", false)) {
            // Under another key it does not open (or, rarely, opens to noise).
            EXPECT_TRUE(!plain || plain->find("nonce-1") == std::string::npos);
            continue;
        }
        ASSERT_TRUE(plain);
        Plain p = Split(*plain);
        EXPECT_EQ(p.id, a.data_id);
        // The nonce matches exactly when wrong_nonce is off.
        EXPECT_EQ(p.nonce == "nonce-1", !sw.value("wrong_nonce", false)) << p.nonce;
        // The id equals the previous answer's only under reused_id; otherwise every answer carries
        // a new id.
        EXPECT_EQ(p.id == previous.data_id, sw.value("reused_id", false));
        long long expiry = ExpirySeconds(p.expiry);
        // ExpirySeconds returns -1 when the text is unreadable, so a value above 0 means it
        // parsed.
        ASSERT_GT(expiry, 0) << p.expiry;
        if (sw.value("past_expiry", false)) {
            EXPECT_LT(expiry, now);
        } else {
            // Without past_expiry, the expiry lies more than a minute ahead.
            EXPECT_GT(expiry, now + 60);
        }
    }
    // Clears every switch, so later tests get normal answers.
    ASSERT_EQ(ControlSend("POST", "/control/message-id", "{}").status_code, 200);
    // The reset is read straight from the server object, not over HTTP.
    EXPECT_FALSE(server_->GetMessageIdSwitches().wrong_key);

    // The lifetime is a setting (for clients whose clock a test has moved).
    ASSERT_EQ(ControlSend("POST", "/control/config", R"({"message_id_lifetime_s":7200})").status_code, 200);
    // With a 7200 s lifetime, the expiry is about now + 7200, well past the now + 3600 checked
    // below.
    std::optional<std::string> plain = ClientDecrypt(kSecret, *ask("n").id_header);
    ASSERT_TRUE(plain);
    EXPECT_GT(ExpirySeconds(Split(*plain).expiry), static_cast<long long>(std::time(nullptr)) + 3600);
}

}  // namespace
