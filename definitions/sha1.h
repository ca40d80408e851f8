// SHA-1 (FIPS 180), our own implementation for the HMAC-based one-time passwords.
#pragma once

#include <string>
#include <string_view>

// 20-byte digest of a byte string. The padded copy and the block copies are wiped.
std::string ComputeSha1(std::string_view bytes);
