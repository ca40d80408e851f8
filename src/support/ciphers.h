// Symmetric ciphers on text: AES-256 (OpenSSL) for the server's encrypted texts, and the passphrase-based
// authenticated format (Crypto++) of the older stored device secrets.
#pragma once

#include <windows.h>

#include <string>

#include "wide_string.h"

// Opens "<Base64 IV>:<Base64 AES-256-CBC ciphertext, PKCS#7>" with the key text cut or blank-padded to 32
// bytes. Every failure logs one line and throws: std::invalid_argument "Invalid format AES", then
// std::runtime_error "Invalid IV size", "Unable to create AES Decryptor", "Unable to start decrypt with
// AES", "Unsuccessful decrypt with AES", "Unable to complete decrypt with AES".
std::string AesCbcDecrypt(const std::string &keyText, const std::string &encryptedText);

// The 16-byte random IV followed by the AES-256-CFB128 ciphertext of the plain bytes, with the key text cut
// or zero-padded to 32 bytes. std::runtime_error "IV generation failed" when no IV could be drawn.
std::string AesCfbEncrypt(const std::string &plainBytes, const std::string &keyText);

// The machine setting that replaces the built-in legacy passphrase (under the settings key).
inline constexpr WCHAR kLegacyPassphraseValueName[] = W("LegacyPassphrase");

// Opens upper- or lower-case hex text of Crypto++'s default authenticated format (DefaultDecryptorWithMAC)
// under the configured passphrase. A wrong passphrase, a MAC mismatch or bad input throws the library's
// exception (CryptoPP::Exception).
std::string DecryptWithPassphrase(const char *hexText);
// The reverse: upper-case hex without separators.
std::string EncryptWithPassphrase(const char *plainText);
