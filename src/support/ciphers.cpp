/*
 * AES-256 decryption of Base64 "IV:ciphertext" text in CBC mode, AES-256 CFB encryption returning
 * the IV followed by the ciphertext as raw bytes, and hex text encrypted or decrypted with a
 * passphrase through Crypto++'s MAC-checked default encryptor. AES keys are made from text by
 * cutting or padding to 32 bytes: spaces for CBC decryption, NULs for CFB encryption. Key copies,
 * the passphrase and intermediate plaintext are wiped whether the function returns or throws.
 * Failures throw; the CBC path logs each message first.
 */
#include "ciphers.h"

#include <windows.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bytes.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

constexpr size_t kAesKeySize = 32;
constexpr size_t kAesIvSize = 16;

// Keeps the first 32 bytes and pads shorter text with pad: a 10-byte key with ' ' gains 22
// trailing spaces. Longer text is cut.
std::string MakeAesKey(const std::string &keyText, char pad) {
    std::string key = keyText.substr(0, kAesKeySize);
    key.append(kAesKeySize - key.size(), pad);
    return key;
}

// Lets unique_ptr free the OpenSSL context on every return and on every throw.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Logs the text and throws it as the given error type.
template <typename Error>
[[noreturn]] void Fail(const char *text) {
    LogMessage(W("%S"), text);
    throw Error(text);
}

// The legacy passphrase: the machine setting when present and not empty, else the built-in default.
// Never logged.
std::string LegacyPassphrase() {
    LPWSTR value = nullptr;
    std::string passphrase;
    // The returned buffer is this code's to free with delete[]; it and the wide copy are wiped
    // first, so the passphrase is not left in freed memory.
    if (SUCCEEDED(GetSettingValueW(kLegacyPassphraseValueName, &value)) && value) {
        WString wide(value);
        passphrase = WideToUtf8(wide);
        SecureWipe(wide);
        SecureWipe(value, wide.size() * sizeof(WCHAR));
        delete[] value;
    }
    if (passphrase.empty()) passphrase = "[#!~+=~$QUILLFEN$~=+~!#]";
    return passphrase;
}

}  // namespace

std::string AesCbcDecrypt(const std::string &keyText, const std::string &encryptedText) {
    std::string key = MakeAesKey(keyText, ' ');
    // Scope guard: the padded key is wiped when the function leaves, including through Fail's
    // throw.
    struct KeyWipe {
        std::string &k;
        ~KeyWipe() { SecureWipe(k); }
    } keyWipe{key};

    // Splits at the first colon; empty text or text without a colon is a format error.
    const size_t colon = encryptedText.find(':');
    if (encryptedText.empty() || colon == std::string::npos) Fail<std::invalid_argument>("Invalid format AES");

    const std::string iv = DecodeBase64(std::string_view(encryptedText).substr(0, colon));
    // The IV must decode to exactly 16 bytes, one AES block.
    if (iv.size() != kAesIvSize) Fail<std::runtime_error>("Invalid IV size");

    const std::string cipherText = DecodeBase64(std::string_view(encryptedText).substr(colon + 1));

    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Fail<std::runtime_error>("Unable to create AES Decryptor");

    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                           reinterpret_cast<const unsigned char *>(iv.data())) != 1)
        Fail<std::runtime_error>("Unable to start decrypt with AES");

    // 32 spare bytes cover what CBC update and final can write beyond the ciphertext length.
    std::vector<unsigned char> plain(cipherText.size() + 32);
    struct PlainWipe {
        std::vector<unsigned char> &p;
        ~PlainWipe() { SecureWipe(p.data(), p.size()); }
    } plainWipe{plain};

    // OpenSSL counts in int: a ciphertext that does not fit cannot be decrypted in one update.
    int updateLength = 0;
    if (cipherText.size() > static_cast<size_t>(INT_MAX - 32) ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &updateLength,
                          reinterpret_cast<const unsigned char *>(cipherText.data()),
                          static_cast<int>(cipherText.size())) != 1)
        Fail<std::runtime_error>("Unsuccessful decrypt with AES");

    int finalLength = 0;
    // Final removes the block padding and fails when it does not check out.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + updateLength, &finalLength) != 1)
        Fail<std::runtime_error>("Unable to complete decrypt with AES");

    ctx.reset();
    LogMessage(W("Decryption is successful"));
    // Length is update plus final bytes; PlainWipe clears the whole buffer after this copy is
    // made.
    return std::string(reinterpret_cast<const char *>(plain.data()), static_cast<size_t>(updateLength + finalLength));
}

// Each call draws a fresh random IV. CFB needs no padding, so 5 plaintext bytes give 21 output
// bytes. Note the argument order differs from AesCbcDecrypt.
std::string AesCfbEncrypt(const std::string &plainBytes, const std::string &keyText) {
    std::string key = MakeAesKey(keyText, '\0');
    struct KeyWipe {
        std::string &k;
        ~KeyWipe() { SecureWipe(k); }
    } keyWipe{key};

    unsigned char iv[kAesIvSize];
    if (RAND_bytes(iv, sizeof(iv)) != 1) throw std::runtime_error("IV generation failed");

    // Checked before the int cast in EncryptUpdate.
    if (plainBytes.size() > static_cast<size_t>(INT_MAX)) throw std::runtime_error("Unable to encrypt with AES");
    std::string out(reinterpret_cast<const char *>(iv), sizeof(iv));
    out.resize(sizeof(iv) + plainBytes.size());

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0, finalLength = 0;
    unsigned char *target = reinterpret_cast<unsigned char *>(out.data()) + sizeof(iv);
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr,
                           reinterpret_cast<const unsigned char *>(key.data()), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), target, &length, reinterpret_cast<const unsigned char *>(plainBytes.data()),
                          static_cast<int>(plainBytes.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), target + length, &finalLength) != 1)
        throw std::runtime_error("Unable to encrypt with AES");
    out.resize(sizeof(iv) + static_cast<size_t>(length + finalLength));
    return out;
}

// Null hexText reads as empty. On a throw, both the passphrase and any partly written plaintext
// are wiped before rethrowing; on success, only the passphrase.
std::string DecryptWithPassphrase(const char *hexText) {
    std::string passphrase = LegacyPassphrase();
    std::string plain;
    try {
        // The filters own what they are given; exceptions on, so a bad MAC or passphrase throws.
        auto *decryptor = new CryptoPP::DefaultDecryptorWithMAC(
            reinterpret_cast<const CryptoPP::byte *>(passphrase.data()), passphrase.size(),
            new CryptoPP::StringSink(plain), true);
        // With pumpAll set, the whole chain runs inside this constructor. The source owns the
        // decoder, which owns the decryptor and its sink.
        CryptoPP::StringSource source(hexText ? hexText : "", true, new CryptoPP::HexDecoder(decryptor));
    } catch (...) {
        SecureWipe(passphrase);
        SecureWipe(plain);
        throw;
    }
    SecureWipe(passphrase);
    return plain;
}

std::string EncryptWithPassphrase(const char *plainText) {
    std::string passphrase = LegacyPassphrase();
    std::string hex;
    try {
        // The hex output is upper-case. The chain runs fully when the source at the next line is
        // built.
        auto *encryptor = new CryptoPP::DefaultEncryptorWithMAC(
            reinterpret_cast<const CryptoPP::byte *>(passphrase.data()), passphrase.size(),
            new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true));
        CryptoPP::StringSource source(plainText ? plainText : "", true, encryptor);
    } catch (...) {
        // Only the passphrase needs wiping here, since hex holds ciphertext alone.
        SecureWipe(passphrase);
        throw;
    }
    SecureWipe(passphrase);
    return hex;
}
