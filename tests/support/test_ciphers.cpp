// AES-256-CBC opening of the server's texts, AES-256-CFB sealing, and the passphrase-based format of the
// older stored device secrets.
#include <gtest/gtest.h>

#include <windows.h>

#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.h"
#include "ciphers.h"
#include "machine_fixture.h"
#include "wide_string.h"

namespace {

const std::string kDefaultPassphrase = "[#!~+=~$QUILLFEN$~=+~!#]";

// OpenSSL's own Base64, so that the test does not lean on the decoder under test.
std::string OpenSslBase64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Cipher(const EVP_CIPHER *cipher, bool encrypt, const std::string &key, const std::string &iv,
                   const std::string &input) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::string out(input.size() + 32, '\0');
    int n = 0, f = 0;
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    const auto *v = reinterpret_cast<const unsigned char *>(iv.data());
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    const auto *in = reinterpret_cast<const unsigned char *>(input.data());
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, k, v, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, o, &n, in, static_cast<int>(input.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, o + n, &f) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("test cipher failed");
    out.resize(static_cast<size_t>(n + f));
    return out;
}

// The server's form: Base64(IV) ":" Base64(AES-256-CBC with PKCS#7), key = the key text cut or padded with
// blanks to 32 bytes.
std::string ServerEncrypt(const std::string &keyText, const std::string &plain, const std::string &iv) {
    std::string key = keyText.substr(0, 32);
    key.append(32 - key.size(), ' ');
    return OpenSslBase64(iv) + ":" + OpenSslBase64(Cipher(EVP_aes_256_cbc(), true, key, iv, plain));
}

const std::string kIv = "0123456789abcdef";

// The exception's type and text, or "ok".
std::string Failure(const std::string &key, const std::string &text) {
    try {
        AesCbcDecrypt(key, text);
    } catch (const std::invalid_argument &e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error &e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "ok";
}

TEST(AesCbcDecrypt, OpensTheServersForm) {
    struct Case {
        std::string key, plain;
    };
    const Case cases[] = {
        {"0123456789", "msg-1|nonce-1|1700000000"},                              // 10 characters: 22 blanks
        {"0123456789abcdef0123456789abcdef", std::string(16, 'x')},             // exact key, full padding block
        {"0123456789abcdef0123456789abcdefEXTRA!!!", "device secret text"},       // 40 characters: first 32
        {"k", ""},
        {"utf8 key \xc3\xa7", std::string("bin\0ary \xc3\xbc", 11)},
        {"long", std::string(1000, 'q')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(AesCbcDecrypt(c.key, ServerEncrypt(c.key, c.plain, kIv)), c.plain);
    }
    // A 40-character key uses only its first 32: any other tail opens the same text.
    const std::string text = ServerEncrypt("0123456789abcdef0123456789abcdefEXTRA!!!", "same", kIv);
    EXPECT_EQ(AesCbcDecrypt("0123456789abcdef0123456789abcdef", text), "same");
    EXPECT_EQ(AesCbcDecrypt("0123456789abcdef0123456789abcdefOTHER", text), "same");
    // A short key is padded with blanks, so the explicitly blank-padded key is the same key.
    EXPECT_EQ(AesCbcDecrypt("abc" + std::string(29, ' '), ServerEncrypt("abc", "padded", kIv)), "padded");
}

TEST(AesCbcDecrypt, FailuresInStepOrder) {
    const std::string key = "application-secret";
    const std::string good = ServerEncrypt(key, "id|nonce|1700000000", kIv);
    const std::string goodCipher = good.substr(good.find(':') + 1);
    const std::string iv12 = OpenSslBase64("0123456789ab");
    const std::string kFormat = "invalid_argument: Invalid format AES";
    const std::string kIvSize = "runtime_error: Invalid IV size";
    const std::string kFinal = "runtime_error: Unable to complete decrypt with AES";
    struct Case {
        std::string name, key, text, expected;
    };
    const Case cases[] = {
        {"empty", key, "", kFormat},
        {"no colon", key, OpenSslBase64(kIv) + goodCipher, kFormat},
        {"no colon and bad IV", key, "%%%", kFormat},
        {"IV of 12 bytes", key, iv12 + ":" + goodCipher, kIvSize},
        {"IV not Base64 length", key, "MDEy:" + goodCipher, kIvSize},
        {"empty IV", key, ":" + goodCipher, kIvSize},
        {"bad IV before bad ciphertext", key, iv12 + ":%%", kIvSize},
        {"wrong key", "another-secret", good, kFinal},
        {"empty ciphertext", key, OpenSslBase64(kIv) + ":", kFinal},
        {"ciphertext of bad Base64 length", key, OpenSslBase64(kIv) + ":" + goodCipher + "A", kFinal},
        {"ciphertext not whole blocks", key, OpenSslBase64(kIv) + ":" + OpenSslBase64(std::string(20, 'c')), kFinal},
        // Split at the first ':': the rest, second ':' included, is the ciphertext part, which then
        // decodes to a length that is not whole blocks (a split at the last ':' would give a bad IV).
        {"second colon", key, good + ":AAA", kFinal},
        {"good", key, good, "ok"},
    };
    for (const auto &c : cases) EXPECT_EQ(Failure(c.key, c.text), c.expected) << c.name;
}

TEST(AesCfbEncrypt, IvThenCiphertextUnderTheZeroPaddedKey) {
    const std::string keyText = "short key";
    std::string zeroKey = keyText;
    zeroKey.append(32 - zeroKey.size(), '\0');
    std::string blankKey = keyText;
    blankKey.append(32 - blankKey.size(), ' ');

    const std::string plain = "plain text of some length, not a block multiple";
    const std::string sealed = AesCfbEncrypt(plain, keyText);
    ASSERT_EQ(sealed.size(), 16 + plain.size());
    const std::string iv = sealed.substr(0, 16);
    EXPECT_EQ(Cipher(EVP_aes_256_cfb128(), false, zeroKey, iv, sealed.substr(16)), plain);
    EXPECT_NE(Cipher(EVP_aes_256_cfb128(), false, blankKey, iv, sealed.substr(16)), plain);

    EXPECT_EQ(AesCfbEncrypt("", keyText).size(), 16u);
    EXPECT_NE(AesCfbEncrypt(plain, keyText).substr(0, 16), iv);  // a fresh IV each time

    const std::string longKey(40, 'L');
    const std::string sealedLong = AesCfbEncrypt(plain, longKey);
    const std::string ivLong = sealedLong.substr(0, 16);
    EXPECT_EQ(Cipher(EVP_aes_256_cfb128(), false, longKey.substr(0, 32), ivLong, sealedLong.substr(16)), plain);
}

// ---- Passphrase format: the passphrase is a machine setting, so these run on a fresh machine ----

class Passphrase : public tw::testing::MachineTest {
protected:
    static void SetPassphraseSetting(const WString &value) { SetSetting(kLegacyPassphraseValueName, value); }
    static void SetSetting(const WString &name, const WString &value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Kelvaro\\Sentrel"), 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE *>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Crypto++ directly, as another deliverable that shares the passphrase would open the text.
    static std::string OpenWith(const std::string &passphrase, const std::string &hex) {
        std::string plain;
        auto *decryptor = new CryptoPP::DefaultDecryptorWithMAC(passphrase.c_str(), new CryptoPP::StringSink(plain));
        CryptoPP::StringSource source(hex, true, new CryptoPP::HexDecoder(decryptor));
        return plain;
    }
    static std::string SealWith(const std::string &passphrase, const std::string &plain) {
        std::string hex;
        auto *encoder = new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex));
        auto *encryptor = new CryptoPP::DefaultEncryptorWithMAC(passphrase.c_str(), encoder);
        CryptoPP::StringSource source(plain, true, encryptor);
        return hex;
    }
};

TEST_F(Passphrase, RoundTripsUnderTheDefault) {
    for (const std::string &plain : {std::string(""), std::string("device-secret-0123456789"),
                                    std::string("t\xc3\xbcrk\xc3\xa7" "e metin"), std::string(500, 'z')}) {
        const std::string hex = EncryptWithPassphrase(plain.c_str());
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);  // upper case, no separators
        EXPECT_EQ(DecryptWithPassphrase(hex.c_str()), plain);
        EXPECT_EQ(OpenWith(kDefaultPassphrase, hex), plain);  // Crypto++'s default format and passphrase
    }
    // A value written elsewhere with the default passphrase, in lower-case hex, opens as well.
    std::string lower = SealWith(kDefaultPassphrase, "stored secret");
    for (auto &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(DecryptWithPassphrase(lower.c_str()), "stored secret");
}

TEST_F(Passphrase, TamperingIsRefused) {
    const std::string hex = EncryptWithPassphrase("device-secret");
    // Salt, key check, body and MAC: one changed hex digit anywhere makes it throw.
    for (size_t pos : {size_t(0), size_t(17), size_t(40), hex.size() / 2, hex.size() - 1}) {
        std::string tampered = hex;
        tampered[pos] = tampered[pos] == '0' ? '1' : '0';
        EXPECT_THROW(DecryptWithPassphrase(tampered.c_str()), CryptoPP::Exception) << pos;
    }
    EXPECT_THROW(DecryptWithPassphrase(hex.substr(0, hex.size() - 2).c_str()), CryptoPP::Exception);
    EXPECT_THROW(DecryptWithPassphrase(""), CryptoPP::Exception);
    EXPECT_THROW(DecryptWithPassphrase(SealWith("another passphrase", "x").c_str()), CryptoPP::Exception);
}

TEST_F(Passphrase, SettingOverridesTheDefault) {
    const std::string underDefault = EncryptWithPassphrase("secret");
    const std::string configured = "0123456789abcdefghijklmn";
    SetPassphraseSetting(WString(configured.begin(), configured.end()));

    const std::string underSetting = EncryptWithPassphrase("secret");
    EXPECT_EQ(OpenWith(configured, underSetting), "secret");
    EXPECT_THROW(OpenWith(kDefaultPassphrase, underSetting), CryptoPP::Exception);
    EXPECT_EQ(DecryptWithPassphrase(SealWith(configured, "other").c_str()), "other");
    EXPECT_THROW(DecryptWithPassphrase(underDefault.c_str()), CryptoPP::Exception);

    // An empty setting falls back to the default.
    SetPassphraseSetting(W(""));
    EXPECT_EQ(DecryptWithPassphrase(underDefault.c_str()), "secret");
}

// With logging on: one line per failure with the exception's text, a line for success, and never the
// passphrase or a plain text.
TEST_F(Passphrase, TraceLines) {
    SetSetting(W("DebugMode"), W("1"));
    SetSetting(W("LogDirectory"), W("C:\\logs"));
    const std::string key = "device secret";
    const std::string good = ServerEncrypt(key, "PLAIN-MARKER", kIv);
    EXPECT_EQ(AesCbcDecrypt(key, good), "PLAIN-MARKER");
    EXPECT_EQ(Failure(key, "nocolon"), "invalid_argument: Invalid format AES");
    EXPECT_EQ(Failure(key, "QUJD:" + good.substr(good.find(':') + 1)), "runtime_error: Invalid IV size");
    EXPECT_EQ(Failure("wrong", good), "runtime_error: Unable to complete decrypt with AES");
    EXPECT_EQ(DecryptWithPassphrase(EncryptWithPassphrase("PLAIN-MARKER").c_str()), "PLAIN-MARKER");

    std::string log;
    const std::filesystem::path dir = host("drive_c/logs");
    ASSERT_TRUE(std::filesystem::exists(dir));
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        log += text.str();
    }
    const std::string lines[] = {"Decryption is successful", "Invalid format AES", "Invalid IV size",
                                 "Unable to complete decrypt with AES"};
    size_t pos = 0;
    for (const auto &line : lines) {
        pos = log.find("] " + line + "\r\n", pos);
        ASSERT_NE(pos, std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find(line, pos + line.size() + 2), std::string::npos) << "logged twice: " << line;
    }
    EXPECT_EQ(log.find("QUILLFEN"), std::string::npos);
    EXPECT_EQ(log.find("PLAIN-MARKER"), std::string::npos);
}

}  // namespace
