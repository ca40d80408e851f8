/*
 * Checks typed one-time codes against a Base32 secret. The secret is narrowed from wide text,
 * validated, normalised and decoded into key bytes, and the typed code is parsed into a number.
 * ComputeTotp, built on ComputeHotp and the SHA-1 HMAC, is then compared with that number for the
 * current step and for each step of the window. ValidateTotpCode traces its inputs and every
 * window step, while ValidateTotpCodeQuiet returns the number of the step that matched. Each
 * intermediate copy of key material is wiped before it is dropped.
 */
#include "otp.h"

#include <strsafe.h>
#include <time.h>

#include <stdexcept>

#include "bytes.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

constexpr size_t kHmacBlockSize = 64;

// The first call measures the length including the terminator, so 1 or less means empty or failed,
// and the final resize drops that terminator. The conversion uses the thread's ANSI code page.
std::string NarrowSecret(LPCWSTR secret) {
    if (!secret) return std::string();
    const int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, secret, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 1) return std::string();
    std::string out(static_cast<size_t>(needed), '\0');
    const int written = WideCharToMultiByte(CP_THREAD_ACP, 0, secret, -1, out.data(), needed, nullptr, nullptr);
    if (written <= 0) {
        SecureWipe(out);
        return std::string();
    }
    out.resize(static_cast<size_t>(written) - 1);
    return out;
}

bool IsCSpace(WCHAR c) { return c == W(' ') || (c >= W('\t') && c <= W('\r')); }

// The typed code must be exactly `digits` decimal digits once blanks and '-' are dropped and the
// surrounding white space is ignored: "" or "123456xyz" must never read as a number.
bool ParseTypedCode(LPCWSTR code, int digits, uint32_t *value) {
    *value = 0;
    // Digits are limited to 9 so the number, at most 999999999, fits uint32_t; ++count stops
    // before a tenth digit is added.
    if (!code || digits < 1 || digits > 9) return false;
    int count = 0;
    uint32_t number = 0;
    for (LPCWSTR p = code; *p; ++p) {
        const WCHAR c = *p;
        // Blanks and '-' are skipped anywhere in the text. With 6 digits, "123 456" and "123-456"
        // give 123456, while "12345" and "1234567" fail.
        if (c == W('-') || IsCSpace(c)) continue;
        if (c < W('0') || c > W('9') || ++count > digits) return false;
        number = number * 10 + static_cast<uint32_t>(c - W('0'));
    }
    if (count != digits) return false;
    *value = number;
    return true;
}

// The normalised, decoded secret; false when it is not valid Base32 secret text.
bool DecodeSecret(LPCWSTR secret, std::string *key, bool *conversionFailed) {
    *conversionFailed = false;
    std::string narrow = NarrowSecret(secret);
    bool ok = IsValidBase32Secret(narrow);
    if (ok) {
        std::string normalized = NormalizeBase32Secret(narrow);
        try {
            *key = PadAndDecodeBase32(normalized);
        } catch (const std::invalid_argument &) {
            *conversionFailed = true;
            // PadAndDecodeBase32 signals bad text by throwing std::invalid_argument, and that case
            // is reported apart from text that IsValidBase32Secret refused.
            ok = false;
        }
        SecureWipe(normalized);
    }
    SecureWipe(narrow);
    return ok;
}

uint64_t NowSeconds() { return static_cast<uint64_t>(_time64(nullptr)); }

// "%Y-%m-%d %H:%M:%S" of the local time, for the trace.
WString LocalTimeText(uint64_t now) {
    const __time64_t t = static_cast<__time64_t>(now);
    struct tm local = {};
    if (_localtime64_s(&local, &t) != 0) return WString();
    WCHAR text[32] = {};
    if (FAILED(StringCchPrintfW(text, ARRAYSIZE(text), W("%04d-%02d-%02d %02d:%02d:%02d"), local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec)))
        return WString();
    return text;
}

// The offset i x period of window step i, as T0 in unsigned arithmetic (a negative i wraps, so the
// step (now - T0) / period is the one after the current step).
uint64_t WindowT0(int64_t i, uint64_t period) { return static_cast<uint64_t>(i) * period; }

}  // namespace

std::string ComputeHmac(const std::string &key, const std::string &message, size_t blockSize) {
    std::string k(key);
    // A key longer than the block is replaced by its SHA-1 digest, and every key is then
    // zero-padded to exactly blockSize bytes.
    if (k.size() > blockSize) {
        std::string digest = ComputeSha1(k);
        SecureWipe(k);
        k = digest;
        SecureWipe(digest);
    }
    if (k.size() < blockSize) k.append(blockSize - k.size(), '\0');

    std::string innerPad(k), outerPad(k);
    // The pads are the key XORed with 0x36 and 0x5C, and the MAC is SHA1(outer pad + SHA1(inner
    // pad + message)).
    for (size_t i = 0; i < k.size(); ++i) {
        innerPad[i] = static_cast<char>(innerPad[i] ^ 0x36);
        outerPad[i] = static_cast<char>(outerPad[i] ^ 0x5C);
    }
    std::string innerInput = innerPad + message;
    std::string inner = ComputeSha1(innerInput);
    std::string outerInput = outerPad + inner;
    std::string result = ComputeSha1(outerInput);

    SecureWipe(k);
    SecureWipe(innerPad);
    SecureWipe(outerPad);
    SecureWipe(innerInput);
    SecureWipe(inner);
    SecureWipe(outerInput);
    return result;
}

std::string HmacSha1(const std::string &key, const std::string &message) {
    return ComputeHmac(key, message, kHmacBlockSize);
}

uint32_t ComputeHotp(const std::string &key, uint64_t counter, int digits, HmacCallback hmac) {
    // 10^digits must fit the 32-bit modulus.
    if (digits < 1 || digits > 9) throw std::invalid_argument("HOTP digits must be 1 to 9");
    std::string counterBytes = Uint64ToBigEndianBytes(counter);
    std::string digest = hmac(key, counterBytes);
    // The offset is at most 15, so the four bytes read reach index 18 at most; a digest shorter
    // than 20 bytes is refused before substr.
    if (digest.size() < 20) {
        SecureWipe(counterBytes);
        SecureWipe(digest);
        throw std::invalid_argument("HMAC result shorter than 20 bytes");
    }
    const size_t offset = static_cast<unsigned char>(digest.back()) & 0x0F;
    std::string slice = digest.substr(offset, 4);
    // Masking the top bit keeps a 31-bit value. With 6 digits, 1234567890 gives 1234567890 %
    // 1000000 = 567890.
    const uint32_t binary = ((static_cast<uint32_t>(static_cast<unsigned char>(slice[0])) & 0x7F) << 24) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(slice[1])) << 16) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(slice[2])) << 8) |
                            static_cast<uint32_t>(static_cast<unsigned char>(slice[3]));
    uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i) modulus *= 10;
    SecureWipe(counterBytes);
    SecureWipe(digest);
    SecureWipe(slice);
    return binary % modulus;
}

uint32_t ComputeTotp(const std::string &key, uint64_t time, uint64_t t0, uint64_t period, int digits,
                     HmacCallback hmac) {
    if (period == 0) throw std::invalid_argument("TOTP period must not be 0");
    // With t0 0, time 1000 and period 30, the counter is 33.
    return ComputeHotp(key, (time - t0) / period, digits, hmac);
}

bool IsValidBase32Secret(const std::string &secret) {
    std::string normalized = NormalizeBase32Secret(secret);
    // The text must be 16 to 103 characters after normalisation, and any character left outside
    // A-Z and 2-7 fails.
    bool ok = normalized.size() >= 16 && normalized.size() <= 103;
    for (size_t i = 0; ok && i < normalized.size(); ++i) {
        const char c = normalized[i];
        ok = (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    }
    SecureWipe(normalized);
    return ok;
}

bool ValidateTotpCode(LPCWSTR secret, LPCWSTR code, INT digits, UINT64 period, INT window) {
    const TotpParameters p{secret, code, digits, period, window};
    LogMessage(W("Validating TOTP"));

    std::string key;
    bool conversionFailed = false;
    // The secret is decoded before digits and period are checked, so a refused parameter still has
    // key bytes to wipe.
    if (!DecodeSecret(p.secret, &key, &conversionFailed)) {
        LogMessage(conversionFailed ? W("TOTP secret invalid - Bytes conversion failed")
                                    : W("TOTP secret is empty or invalid"));
        return false;
    }
    if (p.period == 0 || p.digits < 1 || p.digits > 9) {
        SecureWipe(key);
        return false;
    }
    const uint64_t now = NowSeconds();
    const WString localTime = LocalTimeText(now);
    // A negative window becomes 1, and a window of 0 leaves only offset 0.
    const int effectiveWindow = p.window < 0 ? 1 : p.window;

    uint32_t typed = 0;
    // A code that does not parse still reaches the trace lines below; only the comparisons are
    // skipped.
    const bool codeOk = ParseTypedCode(p.code, p.digits, &typed);

    // Only the secret's length in characters is traced, never its text.
    LogMessage(W("OTP Secret length: %zu"), p.secret ? WStringView(p.secret).size() : size_t(0));
    LogMessage(W("OTP Digits: [%d]"), p.digits);
    LogMessage(W("OTP Period: [%d]"), static_cast<int>(p.period));
    LogMessage(W("OTP Time Window: [%d]"), effectiveWindow);
    LogMessage(W("OTP Current Time: [%s]"), localTime.c_str());

    bool valid = false;
    if (codeOk) {
        if (ComputeTotp(key, now, 0, p.period, p.digits, HmacSha1) == typed) {
            LogMessage(W("Offline: Valid TOTP, No time issue."));
            valid = true;
        }
        // Offsets run from -window to +window and stop at the first match. WindowT0 wraps negative
        // offsets, so with now 1000, period 30 and window 1 the steps tried are 34, 33 and 32.
        for (int64_t i = -static_cast<int64_t>(effectiveWindow); !valid && i <= effectiveWindow; ++i) {
            LogMessage(W("OTP check window [%d] - Period offset: %d"), static_cast<int>(i),
                       static_cast<int>(i * static_cast<int64_t>(p.period)));
            if (ComputeTotp(key, now, WindowT0(i, p.period), p.period, p.digits, HmacSha1) == typed) {
                LogMessage(W("Offline: Valid TOTP, With time issue."));
                valid = true;
            }
        }
    }
    if (!valid) LogMessage(W("Offline: Invalid TOTP. Login not allowed."));
    SecureWipe(key);
    typed = 0;
    return valid;
}

INT64 ValidateTotpCodeQuiet(LPCWSTR secret, LPCWSTR code, INT digits, UINT64 period, INT window) {
    const TotpParameters p{secret, code, digits, period, window};
    // Here the parameters are checked before decoding, and a code that does not parse returns -1
    // without computing any HMAC.
    if (p.period == 0 || p.digits < 1 || p.digits > 9) return -1;
    std::string key;
    bool conversionFailed = false;
    if (!DecodeSecret(p.secret, &key, &conversionFailed)) return -1;
    uint32_t typed = 0;
    if (!ParseTypedCode(p.code, p.digits, &typed)) {
        SecureWipe(key);
        return -1;
    }
    const uint64_t now = NowSeconds();
    const int effectiveWindow = p.window < 0 ? 1 : p.window;
    INT64 step = -1;
    for (int64_t i = -static_cast<int64_t>(effectiveWindow); i <= effectiveWindow; ++i) {
        const uint64_t t0 = WindowT0(i, p.period);
        if (ComputeTotp(key, now, t0, p.period, p.digits, HmacSha1) == typed) {
            // The result is the matched step itself. For example, offset -1 at now 1000 and period
            // 30 gives 34, because now - t0 wraps back to 1030.
            step = static_cast<INT64>((now - t0) / p.period);
            break;
        }
    }
    SecureWipe(key);
    return step;
}
