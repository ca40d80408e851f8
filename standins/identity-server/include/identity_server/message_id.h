// Protected message ids as the identity server sends them in "TarnWick-Message-Id":
// plain "<id>|<nonce>|<expiry>", AES-256-CBC with PKCS#7 padding under the secret text cut or blank-padded
// to 32 bytes, random 16-byte IV, written "Base64(IV):Base64(ciphertext)".
#pragma once

#include <chrono>
#include <string>

namespace identity_server {

// The 32-byte AES key from a secret text: its bytes, cut to 32 or padded with blanks (0x20).
std::string KeyFromSecret(const std::string &secret);

// "Base64(IV):Base64(AES-256-CBC(plain))" with a fresh random IV.
std::string EncryptForClient(const std::string &secret, const std::string &plain);

// The header value for id, nonce and expiry text (sent as given).
std::string MakeProtectedMessageId(const std::string &secret, const std::string &id, const std::string &nonce,
                                   const std::string &expiry);

// "%Y-%m-%dT%H:%M:%S" in UTC, with ".fffZ" when fraction_and_z.
std::string FormatUtc(std::chrono::system_clock::time_point t, bool fraction_and_z = true);

// A new id of the shape the client accepts as a registry key name: a lower-case UUID.
std::string NewMessageId();

// Base64 (standard alphabet, padded).
std::string Base64(const std::string &bytes);

}  // namespace identity_server
