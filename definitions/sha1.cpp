/*
 * Hashes a byte string with SHA-1. ComputeSha1 pads a copy of the input to whole 64-byte blocks
 * and passes each block to ProcessBlock, which expands it into an 80-word schedule and folds it
 * into the five-word state. The state is then written out big-endian as the 20-byte digest. Each
 * buffer holding data derived from the message is wiped before returning.
 */
#include "sha1.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "bytes.h"

namespace {

// The callers pass 1, 5 or 30, so neither shift is ever by 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void ProcessBlock(uint32_t state[5], const unsigned char *block) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32_t(block[4 * t]) << 24) | (uint32_t(block[4 * t + 1]) << 16) |
               (uint32_t(block[4 * t + 2]) << 8) | uint32_t(block[4 * t + 3]);
    // Words 16 to 79 come from earlier words, rotated left by 1.
    for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        // The four groups of 20 rounds differ only in f and k. The five working words then shift
        // down by one place.
        const uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    // The block's result is added to the state, which carries it into the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    // The schedule is derived from the message (often a key): do not leave it on the stack.
    SecureWipe(w, sizeof(w));
}

}  // namespace

std::string ComputeSha1(std::string_view bytes) {
    std::string bstr(bytes);
    const uint64_t bitLength = static_cast<uint64_t>(bytes.size()) * 8;
    bstr.push_back(static_cast<char>(0x80));
    while (bstr.size() % 64 != 56) bstr.push_back('\0');
    // The length is in bits, not bytes.
    bstr += Uint64ToBigEndianBytes(bitLength);
    assert(bstr.size() % (512 / 8) == 0);

    uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    unsigned char block[64];
    for (size_t off = 0; off < bstr.size(); off += 64) {
        std::memcpy(block, bstr.data() + off, 64);
        ProcessBlock(state, block);
    }
    SecureWipe(block, sizeof(block));
    SecureWipe(bstr);

    std::string digest;
    digest.reserve(20);
    for (uint32_t word : state) digest += Uint32ToBigEndianBytes(word);
    SecureWipe(state, sizeof(state));
    return digest;
}
