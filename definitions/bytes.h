// Byte helpers: Base32 (TOTP secrets), hexadecimal, Base64, big-endian integers and wiping of secrets.
// A byte string is a std::string used as a container of arbitrary bytes (embedded zeros allowed).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wide_string.h"

// ---- Base32 (RFC 4648 alphabet, '=' padding) ----
// The decoders throw std::invalid_argument with the texts quoted in bytes.cpp.

// 8 characters -> 1 to 5 bytes.
std::string DecodeBase32Chunk(std::string_view chunk);
// 1 to 5 bytes -> 8 characters (padded with '=').
std::string EncodeBase32Chunk(std::string_view bytes);
// Text whose length is a multiple of 8; padding may end any chunk.
std::string DecodeBase32(std::string_view text);
// Appends '=' up to a multiple of 8, then decodes.
std::string PadAndDecodeBase32(std::string_view text);
// Empty input gives empty text.
std::string EncodeBase32(std::string_view bytes);

// ---- Hexadecimal ----

// Keeps only 0-9, A-F, a-f (everything else is dropped); an odd count of digits throws
// std::invalid_argument.
std::string DecodeHex(std::string_view text);
// Two lower-case digits per byte.
std::string EncodeHex(std::string_view bytes);

// ---- Big-endian integers ----

std::string Uint32ToBigEndianBytes(uint32_t value);
std::string Uint64ToBigEndianBytes(uint64_t value);

// ---- Wiping ----

// Zeroes the content through volatile writes; the length is unchanged.
void SecureWipe(std::string &bytes);
void SecureWipe(WString &text);
void SecureWipe(void *data, size_t size);
// Wipes the destination, copies the source into it, then wipes the source.
void SecureAssign(std::string &destination, std::string &source);

// ---- Base64 (RFC 4648 standard alphabet) ----

// With padding, no line breaks.
std::string EncodeBase64(std::string_view bytes);
// Lenient: empty unless the length is a non-zero multiple of 4; characters outside the alphabet are not
// rejected (they count as 64), '=' counts as 0. Never throws.
std::string DecodeBase64(std::string_view text);

// ---- Typed secrets ----

// Drops line feeds, blanks and '-', raises a-z to upper case; other bytes are copied unchanged.
std::string NormalizeBase32Secret(std::string_view text);
