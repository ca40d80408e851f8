// The authenticator app's side of offline sign-in: TOTP codes from the Base32 secret issued at registration.
#include <windows.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "phone/phone.h"

namespace phone {

// Accepts either case and skips spaces, dashes, padding and line feeds. Any other character makes
// the whole text invalid. Five bits are shifted in per character, and a byte is emitted once eight
// are held. Leftover bits under eight at the end are dropped, so "MY" (10 bits) yields one byte.
std::optional<std::string> DecodeBase32(const std::string &text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else if (c == ' ' || c == '-' || c == '=' || c == '\n') continue;
        else return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

std::string TotpCode(const std::string &base32_secret, int64_t unix_seconds, int digits, int period) {
    std::optional<std::string> key = DecodeBase32(base32_secret);
    // An empty key, digits outside 6 to 8, a period below one or a negative time all give the
    // empty string.
    if (!key || key->empty() || digits < 6 || digits > 8 || period < 1 || unix_seconds < 0) return {};
    // With period 30, time 59 gives counter 1, and time 60 gives counter 2.
    uint64_t counter = static_cast<uint64_t>(unix_seconds) / static_cast<uint64_t>(period);
    unsigned char msg[8];
    // The counter is written big-endian, so counter 1 becomes seven zero bytes followed by 0x01.
    for (int i = 7; i >= 0; --i) {
        msg[i] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg, sizeof msg, md, &n) || n != 20) return {};
    // The low four bits of the last byte choose the offset, at most 15. The four bytes read
    // therefore end at index 18, inside the 20-byte SHA-1 digest. The top bit is masked off so the
    // value is at most 2^31-1.
    const int offset = md[19] & 0x0f;
    const uint32_t binary = (static_cast<uint32_t>(md[offset] & 0x7f) << 24) | (static_cast<uint32_t>(md[offset + 1]) << 16) |
                            (static_cast<uint32_t>(md[offset + 2]) << 8) | md[offset + 3];
    uint32_t modulus = 1;
    // 10^8 is the largest modulus and fits in uint32_t.
    for (int i = 0; i < digits; ++i) modulus *= 10;
    char buf[16];
    // Pads with leading zeros to exactly digits places, so 123 with 6 digits becomes "000123".
    snprintf(buf, sizeof buf, "%0*u", digits, binary % modulus);
    return buf;
}

int64_t MachineNowSeconds() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr uint64_t kEpochDifference = 116444736000000000ULL;  // 1601-01-01 to 1970-01-01 in 100 ns
    // Ticks are 100 ns units, so dividing by 10^7 gives whole seconds, truncated.
    return static_cast<int64_t>((ticks - kEpochDifference) / 10000000ULL);
}

}  // namespace phone
