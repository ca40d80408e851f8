/*
 * Builds the values this identity server puts in its answers: random message ids in UUID form, UTC
 * timestamps and protected message ids. A protected message id is the text id|nonce|expiry,
 * encrypted with AES-256-CBC under a key cut from a secret, then written as the base64 IV and the
 * base64 ciphertext joined by a colon. MakeProtectedMessageId goes through EncryptForClient, which
 * relies on KeyFromSecret and Base64.
 */
#include "identity_server/message_id.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace identity_server {

// Always exactly 32 bytes for AES-256: a longer secret is cut and a shorter one is padded with
// spaces, so "abc" becomes "abc" followed by 29 spaces.
std::string KeyFromSecret(const std::string &secret) {
    std::string key = secret.substr(0, 32);
    key.resize(32, ' ');
    return key;
}

std::string Base64(const std::string &bytes) {
    // EVP_EncodeBlock writes 4 characters for every 3 input bytes plus a closing NUL, so 16 bytes
    // need 4*6+1 = 25; the resize to the returned 24 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string EncryptForClient(const std::string &secret, const std::string &plain) {
    std::string key = KeyFromSecret(secret);
    unsigned char iv[16];
    if (RAND_bytes(iv, sizeof iv) != 1) throw std::runtime_error("RAND_bytes failed");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // CBC with the default padding adds at most one 16-byte block, so 32 spare bytes are enough;
    // 10 plain bytes come out as 16.
    std::string out(plain.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                           iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n1,
                          reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n1, &n2) != 1)
        throw std::runtime_error("AES-256-CBC encryption failed");
    out.resize(static_cast<size_t>(n1 + n2));
    return Base64(std::string(reinterpret_cast<char *>(iv), sizeof iv)) + ":" + Base64(out);
}

std::string MakeProtectedMessageId(const std::string &secret, const std::string &id, const std::string &nonce,
                                   const std::string &expiry) {
    return EncryptForClient(secret, id + "|" + nonce + "|" + expiry);
}

std::string FormatUtc(std::chrono::system_clock::time_point t, bool fraction_and_z) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    // time_point_cast truncates toward zero, so before the epoch it can round up; stepping back
    // one second keeps the fraction from going negative, e.g. 0.3 s before the epoch prints as the
    // previous second with .700Z.
    if (secs > t) secs -= seconds(1);
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string s = buf;
    if (fraction_and_z) {
        auto ms = duration_cast<milliseconds>(t - secs).count();
        char frac[8];
        snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms));
        s += frac;
    }
    return s;
}

std::string NewMessageId() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
    // Sets the version and variant bits of a random UUID; the loop then prints the bytes as
    // 8-4-4-4-12 lowercase hex.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 15];
    }
    return s;
}

}  // namespace identity_server
