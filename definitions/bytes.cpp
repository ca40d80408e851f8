/*
 * Implements the byte helpers declared in bytes.h: Base32, hexadecimal and Base64 codecs,
 * big-endian integer packing, and wiping through volatile writes. Base32 works in groups of 8
 * characters or 5 bytes, held in the low 40 bits of a 64-bit integer. The whole-text Base32
 * functions only split the input into groups and join the results. The Base32 and hex decoders
 * wipe their temporaries with SecureWipe, and DecodeBase32 also wipes its partial output when it
 * throws. DecodeBase64 never throws and returns empty text for a bad length.
 */
#include "bytes.h"

#include <stdexcept>

#include "wide_string.h"

namespace {

// The index of each character is its 5-bit value. Base32Value is the inverse for upper case only,
// so lower-case input has to be raised first, as NormalizeBase32Secret does.
const char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int Base32Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// Returns -1 for anything that is not a digit, which DecodeHex uses to drop such characters
// instead of rejecting them.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Base64 decoding table: the 64 alphabet characters give 0 to 63, every other byte 64.
constexpr unsigned char kB64Invalid = 64;
// Built at compile time, with all 256 byte values filled in, so any char cast to unsigned char can
// index it.
struct Base64Table {
    unsigned char value[256];
    constexpr Base64Table() : value() {
        for (int i = 0; i < 256; ++i) value[i] = kB64Invalid;
        for (int i = 0; i < 26; ++i) {
            value['A' + i] = static_cast<unsigned char>(i);
            value['a' + i] = static_cast<unsigned char>(26 + i);
        }
        for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<unsigned char>(52 + i);
        value[static_cast<unsigned char>('+')] = 62;
        value[static_cast<unsigned char>('/')] = 63;
    }
};
constexpr Base64Table kBase64Table;

}  // namespace

// Character j fills bits 39-5j down to 35-5j of group, so the first character is highest and each
// '=' adds zero bits. Six '=' leave 2 characters (10 bits), which is 1 whole byte. One, three and
// four '=' give 4, 3 and 2 bytes. Counts of 2, 5, 7 or 8 match no whole byte count and throw.
std::string DecodeBase32Chunk(std::string_view chunk) {
    if (chunk.size() != 8) throw std::invalid_argument("incorrect length of base32 chunk");
    uint64_t group = 0;
    int padding = 0;
    for (size_t j = 0; j < 8; ++j) {
        const char c = chunk[j];
        uint64_t bits = 0;
        if (c == '=') {
            ++padding;
        } else {
            // A character after '=' throws, so padding can only end a chunk, never sit inside it.
            if (padding > 0) throw std::invalid_argument("padding character followed by non-padding character");
            const int v = Base32Value(c);
            if (v < 0) throw std::invalid_argument(std::string("not a base32 character: ") + c);
            bits = static_cast<uint64_t>(v);
        }
        group |= bits << (35 - 5 * j);
    }
    size_t count;
    switch (padding) {
        case 0: count = 5; break;
        case 1: count = 4; break;
        case 3: count = 3; break;
        case 4: count = 2; break;
        case 6: count = 1; break;
        default: throw std::invalid_argument("invalid number of padding characters");
    }
    std::string out(count, '\0');
    // Byte k takes bits 39-8k down to 32-8k, so bits below the last whole byte are dropped without
    // being checked.
    for (size_t k = 0; k < count; ++k) out[k] = static_cast<char>((group >> (32 - 8 * k)) & 0xFF);
    return out;
}

std::string EncodeBase32Chunk(std::string_view bytes) {
    // kChars[n] is the number of characters that carry n bytes, which is 8n/5 rounded up: 1 gives
    // 2, 3 gives 5 (24 bits), 4 gives 7. Index 0 is never used because empty input throws.
    static const size_t kChars[] = {0, 2, 4, 5, 7, 8};
    if (bytes.empty() || bytes.size() > 5)
        throw std::invalid_argument("need a chunk of at least 1 and at most 5 bytes");
    uint64_t group = 0;
    for (size_t k = 0; k < bytes.size(); ++k)
        group |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[k])) << (32 - 8 * k);
    std::string out(8, '=');
    for (size_t j = 0; j < kChars[bytes.size()]; ++j) out[j] = kBase32Alphabet[(group >> (35 - 5 * j)) & 0x1F];
    return out;
}

std::string DecodeBase32(std::string_view text) {
    // Each chunk is decoded on its own, so a padded chunk in the middle is accepted and adds a
    // short group to the output.
    if (text.size() % 8 != 0) throw std::invalid_argument("base32 string length not divisible by 8");
    std::string out;
    out.reserve(text.size() / 8 * 5);
    try {
        for (size_t i = 0; i < text.size(); i += 8) {
            std::string part = DecodeBase32Chunk(text.substr(i, 8));
            out += part;
            SecureWipe(part);
        }
    } catch (...) {
        // The bytes decoded so far are part of a secret.
        SecureWipe(out);
        throw;
    }
    return out;
}

std::string PadAndDecodeBase32(std::string_view text) {
    std::string padded(text);
    // The count is (8 - size % 8) % 8: 13 characters get 3 '=' and 16 characters get none.
    padded.append((8 - padded.size() % 8) % 8, '=');
    try {
        std::string out = DecodeBase32(padded);
        SecureWipe(padded);
        return out;
    } catch (...) {
        SecureWipe(padded);
        throw;
    }
}

std::string EncodeBase32(std::string_view bytes) {
    std::string out;
    // For example, 6 bytes reserve 16 characters, and the last chunk passed on holds 1 byte.
    out.reserve((bytes.size() + 4) / 5 * 8);
    for (size_t i = 0; i < bytes.size(); i += 5) out += EncodeBase32Chunk(bytes.substr(i, 5));
    return out;
}

std::string DecodeHex(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (HexValue(c) >= 0) digits.push_back(c);
    // Non-digits are dropped first, so "a b c" leaves 3 digits and throws.
    if (digits.size() % 2 != 0) {
        SecureWipe(digits);
        throw std::invalid_argument("hex string (unknown characters ignored) length not divisible by 2");
    }
    std::string out(digits.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>((HexValue(digits[2 * i]) << 4) | HexValue(digits[2 * i + 1]));
    SecureWipe(digits);
    return out;
}

std::string EncodeHex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::string Uint32ToBigEndianBytes(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return out;
}

std::string Uint64ToBigEndianBytes(uint64_t value) {
    // High word first, so the 8 bytes are in big-endian order.
    return Uint32ToBigEndianBytes(static_cast<uint32_t>(value >> 32)) +
           Uint32ToBigEndianBytes(static_cast<uint32_t>(value & 0xFFFFFFFFu));
}

void SecureWipe(void *data, size_t size) {
    // Volatile stores cannot be removed as dead writes, even when the buffer is freed right after.
    volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

void SecureWipe(std::string &bytes) { SecureWipe(bytes.data(), bytes.size()); }

// The length is given in bytes: characters times sizeof(WCHAR).
void SecureWipe(WString &text) { SecureWipe(text.data(), text.size() * sizeof(WCHAR)); }

void SecureAssign(std::string &destination, std::string &source) {
    // Without this check, wiping the destination would erase the source before the copy.
    if (&destination == &source) return;
    SecureWipe(destination);
    destination.assign(source);
    SecureWipe(source);
}

std::string EncodeBase64(std::string_view bytes) {
    // Built once; the initialisation of a function-local static is thread-safe.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each full group of 3 bytes forms 24 bits, read as four 6-bit indices.
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t g = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(g >> 18) & 0x3F]);
        out.push_back(alphabet[(g >> 12) & 0x3F]);
        out.push_back(alphabet[(g >> 6) & 0x3F]);
        out.push_back(alphabet[g & 0x3F]);
    }
    // A remainder of 1 byte gives 2 characters and "==". A remainder of 2 gives 3 characters and
    // "=". So 4 bytes encode to 8 characters.
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t g = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) g |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(alphabet[(g >> 18) & 0x3F]);
        out.push_back(alphabet[(g >> 12) & 0x3F]);
        out.push_back(rest == 2 ? alphabet[(g >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::string DecodeBase64(std::string_view text) {
    const size_t n = text.size();
    if (n == 0 || n % 4 != 0) return std::string();
    size_t size = n / 4 * 3;
    // Each trailing '=' removes one byte: a 4-character text ending in "==" sizes to 3 - 2 = 1
    // byte.
    if (text[n - 1] == '=') --size;
    if (text[n - 2] == '=') --size;
    std::string out(size, '\0');
    size_t pos = 0;
    for (size_t i = 0; i < n; i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const uint32_t v = c == '=' ? 0 : kBase64Table.value[static_cast<unsigned char>(c)];
            group += v << (18 - 6 * k);
        }
        // pos < size stops the final group at the length trimmed for padding.
        for (int k = 0; k < 3 && pos < size; ++k) out[pos++] = static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
    }
    return out;
}

std::string NormalizeBase32Secret(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Only these three are dropped; tabs and carriage returns are copied through.
        if (c == '\n' || c == ' ' || c == '-') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out.push_back(c);
    }
    return out;
}
