// SHA-1, HMAC-SHA-1, HOTP, TOTP and the checks of typed codes, against the published vectors and the
// settable clock.
#include <gtest/gtest.h>

#include <windows.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bytes.h"
#include "machine_fixture.h"
#include "otp.h"
#include "sha1.h"
#include "wide_string.h"

namespace {

// The published vectors are lower-case hex, so digests are compared in the form EncodeHex gives.
std::string Hex(const std::string &bytes) { return EncodeHex(bytes); }

// ---- SHA-1 ----

TEST(Sha1, FipsVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // On failure only the message length is streamed, which keeps the million-byte case out of the
    // output.
    for (const auto &[message, digest] : cases) EXPECT_EQ(Hex(ComputeSha1(message)), digest) << message.size();
}

TEST(Sha1, EveryPaddingBoundaryMatchesOpenSsl) {
    // Lengths around 55/56/64 bytes decide whether the length field needs a block of its own.
    std::string message;
    // Lengths 0 to 200 cross several 64-byte blocks, including each 55/56/64 boundary more than
    // once.
    for (size_t n = 0; n <= 200; ++n) {
        unsigned char expected[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char *>(message.data()), message.size(), expected);
        ASSERT_EQ(ComputeSha1(message), std::string(reinterpret_cast<char *>(expected), sizeof(expected))) << n;
        // The byte is appended after the check, so pass n tests a message of exactly n bytes; the
        // value (n*37+11) is truncated to a char, so bytes vary across the whole range.
        message.push_back(static_cast<char>(n * 37 + 11));
    }
}

// ---- HMAC-SHA-1, RFC 2202 ----

TEST(Hmac, Rfc2202Vectors) {
    std::string key4;
    // Key bytes 0x01 through 0x19, 25 bytes in all.
    for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
    struct Case {
        std::string key, data, mac;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Hex(HmacSha1(c.key, c.data)), c.mac) << c.data;
        // The generic HMAC with a 64-byte block must agree with the SHA-1 form on every vector.
        EXPECT_EQ(ComputeHmac(c.key, c.data, 64), HmacSha1(c.key, c.data));
    }
}

TEST(Hmac, LongKeyEqualsItsDigestAndExactBlockKeyIsKept) {
    const std::string longKey(65, 'k');
    // 65 bytes is one more than the block, so the key must be replaced by its SHA-1 digest first.
    EXPECT_EQ(HmacSha1(longKey, "message"), HmacSha1(ComputeSha1(longKey), "message"));
    // A key of exactly the block size is used as it is, not hashed.
    const std::string blockKey(64, 'k');
    EXPECT_NE(HmacSha1(blockKey, "message"), HmacSha1(ComputeSha1(blockKey), "message"));
    // A key shorter than the block is padded with zeros.
    EXPECT_EQ(HmacSha1("key", "m"), HmacSha1(std::string("key") + std::string(61, '\0'), "m"));
}

// ---- HOTP, RFC 4226 Appendix D ----

const std::string kRfcSecret = "12345678901234567890";
// Base32 of kRfcSecret.
const WCHAR *const kRfcSecretBase32 = W("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

TEST(Hotp, Rfc4226Vectors) {
    const uint32_t expected[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
    for (uint64_t counter = 0; counter < 10; ++counter)
        EXPECT_EQ(ComputeHotp(kRfcSecret, counter, 6, HmacSha1), expected[counter]) << counter;
}

TEST(Hotp, DigitsOutsideTheDesignAreRefused) {
    // Only 1 to 9 digits are allowed; 0 and 10 throw.
    EXPECT_THROW(ComputeHotp(kRfcSecret, 0, 0, HmacSha1), std::invalid_argument);
    EXPECT_THROW(ComputeHotp(kRfcSecret, 0, 10, HmacSha1), std::invalid_argument);
    // With 9 digits the full truncated value is reduced modulo 10^9: 1284755224 becomes 284755224,
    // whose last six digits match the 6-digit code 755224.
    EXPECT_EQ(ComputeHotp(kRfcSecret, 0, 9, HmacSha1), 1284755224u % 1000000000u);
    // A period of 0 throws instead of dividing by zero.
    EXPECT_THROW(ComputeTotp(kRfcSecret, 59, 0, 0, 8, HmacSha1), std::invalid_argument);
}

// ---- TOTP, RFC 6238 Appendix B (SHA-1, 8 digits, T0 = 0, period 30) ----

struct TotpVector {
    uint64_t time;
    const WCHAR *code;
    uint32_t value;
};
// Each step is time / 30; for example 59 seconds falls in step 1 and 1111111109 in step 37037036.
const TotpVector kRfc6238[] = {
    {59, W("94287082"), 94287082},
    {1111111109, W("07081804"), 7081804},
    {1111111111, W("14050471"), 14050471},
    {1234567890, W("89005924"), 89005924},
    {2000000000, W("69279037"), 69279037},
    {20000000000ull, W("65353130"), 65353130},
};

TEST(Totp, Rfc6238Vectors) {
    // Arguments are secret, time, start time 0, period 30 and 8 digits, matching the appendix.
    for (const auto &v : kRfc6238) EXPECT_EQ(ComputeTotp(kRfcSecret, v.time, 0, 30, 8, HmacSha1), v.value) << v.time;
}

// ---- Secrets ----

TEST(Base32Secret, Validity) {
    const std::string b16 = "ABCDEFGHIJKLMNOP";
    struct Case {
        std::string secret;
        bool valid;
    };
    // Valid text is 16 to 103 characters once spaces, dashes and newlines are removed and case is
    // ignored; '=', '1', '8' and tab are not accepted.
    const Case cases[] = {
        {std::string(15, 'A'), false},
        {std::string(16, 'A'), true},
        {std::string(103, '7'), true},
        {std::string(104, 'A'), false},
        {b16 + "====", false},
        {"abcd efgh-ijkl\nmnop", true},  // typed in lower case with separators
        {"ABCD EFGH IJKL MNO", false},    // 15 characters once normalised
        {b16 + "1", false},
        {b16 + "8", false},
        {b16 + "\t", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(IsValidBase32Secret(c.secret), c.valid) << c.secret;
}

// ---- Validation under the settable clock ----

class TotpClock : public tw::testing::MachineTest {
protected:
    void TearDown() override {
        PalSetClockOffsetMs(0);
        MachineTest::TearDown();
    }
    // Moves "now" to the given second since 1970.
    static void SetNow(uint64_t seconds) {
        PalSetClockOffsetMs(0);
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        // FILETIME counts 100 ns units since 1601; subtracting the 1601 to 1970 gap in those units
        // and dividing by 10000 gives milliseconds since 1970.
        const int64_t realMs =
            static_cast<int64_t>(((uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000ull) /
                                 10000);
        // The new offset is target minus real, so real plus offset lands on the given second.
        PalSetClockOffsetMs(static_cast<int64_t>(seconds) * 1000 - realMs);
    }
    static WString Code(uint64_t step, int digits, const std::string &key = kRfcSecret) {
        const uint32_t value = ComputeHotp(key, step, digits, HmacSha1);
        std::string text = std::to_string(value);
        // Left-pads with zeros to the digit count; for example 7081804 with 8 digits becomes
        // "07081804".
        text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
        return WString(text.begin(), text.end());
    }
};

TEST_F(TotpClock, Rfc6238VectorsThroughTheQuietCheck) {
    for (const auto &v : kRfc6238) {
        SetNow(v.time);
        // Window 1 so that a clock tick across a step boundary cannot change the answer.
        EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, v.code, 8, 30, 1), static_cast<INT64>(v.time / 30))
            << v.time;
        EXPECT_TRUE(ValidateTotpCode(kRfcSecretBase32, v.code, 8, 30, 1)) << v.time;
    }
}

TEST_F(TotpClock, WindowsAndReturnedSteps) {
    const uint64_t step = 56789012;
    // Twelve seconds into a 30-second step leaves margin on both sides while the test runs.
    SetNow(step * 30 + 12);  // well inside the step
    struct Case {
        int window;
        int64_t offset;  // step typed, relative to the current one
        bool matches;
    };
    // A window of w accepts steps from w before to w after the current one, and 0 accepts only the
    // current step.
    const Case cases[] = {
        {0, 0, true}, {0, -1, false}, {0, 1, false},
        {1, -1, true}, {1, 0, true}, {1, 1, true}, {1, 2, false}, {1, -2, false},
        {-5, 1, true}, {-5, -1, true}, {-5, 2, false},  // a negative window counts as 1
        {3, 3, true}, {3, -3, true}, {3, 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.window << " offset " << c.offset);
        const WString code = Code(step + c.offset, 6);
        EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, code.c_str(), 6, 30, c.window),
                  c.matches ? static_cast<INT64>(step + c.offset) : -1);
        EXPECT_EQ(ValidateTotpCode(kRfcSecretBase32, code.c_str(), 6, 30, c.window), c.matches);
    }
}

TEST_F(TotpClock, PeriodAndDigitsAreHonoured) {
    const uint64_t now = 1700000000 + 17;
    SetNow(now);
    // With now = 1700000017, period 15 gives step 113333334 and period 60 gives step 28333333.
    for (uint64_t period : {15ull, 30ull, 60ull, 3600ull}) {
        const WString code = Code(now / period, 7);
        EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, code.c_str(), 7, period, 0), static_cast<INT64>(now / period))
            << period;
    }
    const WString code = Code(now / 30, 6);
    // The validator returns -1 for a period of 0, where ComputeTotp throws.
    EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, code.c_str(), 6, 0, 1), -1);  // period 0
    EXPECT_FALSE(ValidateTotpCode(kRfcSecretBase32, code.c_str(), 6, 0, 1));
    // Digit counts of 0 and 10 are refused the same way.
    EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, code.c_str(), 0, 30, 1), -1);
    EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, code.c_str(), 10, 30, 1), -1);
}

TEST_F(TotpClock, TypedCodeMustBeExactlyTheDigits) {
    // Find a step whose 6-digit code starts with a zero, and make it the current one.
    uint64_t step = 60000000;
    while (ComputeHotp(kRfcSecret, step, 6, HmacSha1) >= 100000) ++step;
    SetNow(step * 30 + 10);
    const WString code = Code(step, 6);
    ASSERT_EQ(code[0], W('0'));
    const WString spaced = code.substr(0, 3) + W(" ") + code.substr(3);
    const WString dashed = code.substr(0, 3) + W("-") + code.substr(3);
    const WString noZero = code.substr(1);

    struct Case {
        WString typed;
        bool accepted;
    };
    // Surrounding whitespace and a single space or dash inside the code are ignored; anything
    // else, or a digit count other than 6, is refused.
    const Case cases[] = {
        {code, true},
        {W("  ") + code + W("\r\n"), true},
        {spaced, true},
        {dashed, true},
        {noZero, false},  // exactly the configured number of digits
        {code + W("x"), false},
        {code + W("0"), false},
        {W("+") + code, false},
        {W(""), false},
        {W("   "), false},
        {W("x") + code, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.typed.begin(), c.typed.end()));
        EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, c.typed.c_str(), 6, 30, 0), c.accepted ? INT64(step) : -1);
        EXPECT_EQ(ValidateTotpCode(kRfcSecretBase32, c.typed.c_str(), 6, 30, 0), c.accepted);
    }
    // A null code is refused rather than read.
    EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, nullptr, 6, 30, 0), -1);
}

TEST_F(TotpClock, EmptyOrNonNumericCodeNeverMatchesACodeOfZero) {
    // A secret whose current code is 000000 must not accept an empty or non-numeric code.
    const std::string key = kRfcSecret;
    uint64_t step = 0;
    while (ComputeHotp(key, step, 1, HmacSha1) != 0) ++step;  // a one-digit code of 0
    SetNow(step * 30 + 5);
    // The real "0" still matches, so the refusals below come from parsing and not from the code
    // being wrong.
    EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, W("0"), 1, 30, 0), INT64(step));
    for (const WCHAR *typed : {W(""), W("x"), W(" "), W("-")})
        EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, typed, 1, 30, 0), -1);
}

TEST_F(TotpClock, SecretForms) {
    const uint64_t step = 45678901;
    SetNow(step * 30 + 3);
    const WString code = Code(step, 6);
    struct Case {
        const WCHAR *secret;
        bool accepted;
    };
    // Secrets take the same normalisation as IsValidBase32Secret, and must then also decode into
    // whole bytes.
    const Case cases[] = {
        {kRfcSecretBase32, true},
        {W("gezd gnbv-gy3t qojq\ngezd gnbv-gy3t qojq"), true},  // lower case with separators
        {W("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ===="), false},     // padding is not allowed in the text
        {W("GEZDGNBVGY3TQOJ"), false},                         // 15 characters
        {nullptr, false},
        // Valid text whose last group holds 1, 3 or 6 characters cannot be decoded.
        {W("GEZDGNBVGY3TQOJQG"), false},
        {W("GEZDGNBVGY3TQOJQGEZ"), false},
        {W("GEZDGNBVGY3TQOJQGEZDGN"), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ValidateTotpCodeQuiet(c.secret, code.c_str(), 6, 30, 0), c.accepted ? INT64(step) : -1);
        EXPECT_EQ(ValidateTotpCode(c.secret, code.c_str(), 6, 30, 0), c.accepted);
    }
}

// ---- Trace lines of the verbose check ----

class TotpTrace : public TotpClock {
protected:
    // Debug mode and a log directory are set so the verbose check writes its trace lines where
    // TakeLog reads them.
    void SetUp() override {
        TotpClock::SetUp();
        SetSetting(W("DebugMode"), W("1"));
        SetSetting(W("LogDirectory"), W("C:\\logs"));
    }
    static void SetSetting(const WString &name, const WString &value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Kelvaro\\Sentrel"), 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Everything logged since the last call (the files are removed after reading).
    std::string TakeLog() {
        std::string all;
        // The host-side path of the C:\logs directory that the LogDirectory setting points at.
        const std::filesystem::path dir = host("drive_c/logs");
        if (!std::filesystem::exists(dir)) return all;
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
            in.close();
            // Removing each file after reading means the next call sees only lines written after
            // this one.
            std::filesystem::remove(entry.path());
        }
        return all;
    }
    // True when the lines appear in this order.
    static bool InOrder(const std::string &log, std::initializer_list<std::string> lines) {
        size_t pos = 0;
        for (const auto &line : lines) {
            // Each search starts after the end of the previous match, so repeated or reordered
            // lines do not count.
            pos = log.find(line, pos);
            if (pos == std::string::npos) return false;
            pos += line.size();
        }
        return true;
    }
};

TEST_F(TotpTrace, SecretFailures) {
    const WString code = W("123456");
    // Fifteen characters fail the text check, and since "OTP Digits" is not logged, the failure
    // happens before the parameters are traced.
    EXPECT_FALSE(ValidateTotpCode(W("GEZDGNBVGY3TQOJ"), code.c_str(), 6, 30, 1));
    std::string log = TakeLog();
    EXPECT_TRUE(InOrder(log, {"Validating TOTP", "TOTP secret is empty or invalid"})) << log;
    EXPECT_EQ(log.find("OTP Digits"), std::string::npos);

    // Seventeen characters pass the text check but fail when converted to bytes, which gives a
    // separate trace line.
    EXPECT_FALSE(ValidateTotpCode(W("GEZDGNBVGY3TQOJQG"), code.c_str(), 6, 30, 1));
    log = TakeLog();
    EXPECT_TRUE(InOrder(log, {"Validating TOTP", "TOTP secret invalid - Bytes conversion failed"})) << log;
    EXPECT_EQ(log.find("OTP Digits"), std::string::npos);
}

TEST_F(TotpTrace, CurrentStepThenWindowFromTheNewestStep) {
    const uint64_t step = 57000000;
    SetNow(step * 30 + 14);

    // A window of -4 is traced as 1, and a match on the current step ends with "No time issue" and
    // no window lines.
    EXPECT_TRUE(ValidateTotpCode(kRfcSecretBase32, Code(step, 6).c_str(), 6, 30, -4));
    std::string log = TakeLog();
    EXPECT_TRUE(InOrder(log, {"Validating TOTP", "OTP Secret length: 32", "OTP Digits: [6]", "OTP Period: [30]",
                              "OTP Time Window: [1]", "OTP Current Time: [", "Offline: Valid TOTP, No time issue."}))
        << log;
    // "OTP Current Time: [YYYY-MM-DD HH:MM:SS]"
    const size_t at = log.find("OTP Current Time: [");
    ASSERT_NE(at, std::string::npos);
    // 19 is the length of "OTP Current Time: [", and the 20 characters taken are the 19-character
    // timestamp plus the closing ']'.
    const std::string stamp = log.substr(at + 19, 20);
    const std::string shape = "dddd-dd-dd dd:dd:dd]";
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == shape[i]) << stamp;
    EXPECT_EQ(log.find("OTP check window"), std::string::npos);

    // The previous step matches only inside the window, so each offset from -1 to 1 is traced
    // before the "With time issue" verdict.
    EXPECT_TRUE(ValidateTotpCode(kRfcSecretBase32, Code(step - 1, 6).c_str(), 6, 30, 1));
    log = TakeLog();
    EXPECT_TRUE(InOrder(log, {"OTP check window [-1] - Period offset: -30", "OTP check window [0] - Period offset: 0",
                              "OTP check window [1] - Period offset: 30", "Offline: Valid TOTP, With time issue."}))
        << log;

    // A code for step+5 of a 30-second period is checked under a 60-second period, so it matches
    // no step, and the offsets are traced in multiples of 60.
    EXPECT_FALSE(ValidateTotpCode(kRfcSecretBase32, Code(step + 5, 6).c_str(), 6, 60, 1));
    log = TakeLog();
    EXPECT_TRUE(InOrder(log, {"OTP Period: [60]", "OTP check window [-1] - Period offset: -60",
                              "OTP check window [1] - Period offset: 60", "Offline: Invalid TOTP. Login not allowed."}))
        << log;
    EXPECT_EQ(log.find("Valid TOTP,"), std::string::npos);

    // The quiet check writes nothing.
    EXPECT_EQ(ValidateTotpCodeQuiet(kRfcSecretBase32, Code(step, 6).c_str(), 6, 30, 1), INT64(step));
    EXPECT_EQ(TakeLog(), "");
}

}  // namespace
