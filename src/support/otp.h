// One-time passwords: HMAC over SHA-1, HOTP (RFC 4226), TOTP (RFC 6238) and the checks of typed codes
// against a Base32 secret.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "sha1.h"

// The hash callback the OTP functions receive: (key, message) -> MAC.
using HmacCallback = std::string (*)(const std::string &key, const std::string &message);

// RFC 2104 HMAC-SHA-1 with the given block size; keys longer than the block are hashed first.
std::string ComputeHmac(const std::string &key, const std::string &message, size_t blockSize);
// ComputeHmac with block size 64.
std::string HmacSha1(const std::string &key, const std::string &message);

// RFC 4226 dynamic truncation, modulo 10^digits. Digits must be 1 to 9 (std::invalid_argument otherwise).
uint32_t ComputeHotp(const std::string &key, uint64_t counter, int digits, HmacCallback hmac);
// ComputeHotp of (time - t0) / period in unsigned 64-bit arithmetic. A period of 0 throws
// std::invalid_argument.
uint32_t ComputeTotp(const std::string &key, uint64_t time, uint64_t t0, uint64_t period, int digits,
                     HmacCallback hmac);

// After NormalizeBase32Secret: 16 to 103 characters, each A-Z or 2-7 (no padding).
bool IsValidBase32Secret(const std::string &secret);

// The inputs of a validation. T0 is 0 and the hash HMAC-SHA-1.
struct TotpParameters {
    LPCWSTR secret;   // Base32 text as typed or stored
    LPCWSTR code;     // the typed code
    INT digits;       // 1 to 9 (callers use 6 to 8)
    UINT64 period;    // seconds; 0 is refused
    INT window;       // steps on either side; negative means 1
};

// A typed code is accepted only as exactly `digits` decimal digits (blanks and '-' dropped, surrounding
// white space ignored). The current step first, then the window from the newest step; traces each step.
bool ValidateTotpCode(LPCWSTR secret, LPCWSTR code, INT digits, UINT64 period, INT window);
// The same without trace lines and without the separate current-step check: the time step that matched
// (from the newest step of the window to the oldest), or -1.
INT64 ValidateTotpCodeQuiet(LPCWSTR secret, LPCWSTR code, INT digits, UINT64 period, INT window);
