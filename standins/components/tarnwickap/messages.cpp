// The TARNWICKAP stand-in's reading of a stored-credential message. See messages.h.
#include "messages.h"

#include <stdint.h>
#include <string.h>

namespace tarnwickap {

namespace {

// The offset of an address inside [buffer, buffer + length), or false.
bool offset_of(const BYTE *buffer, ULONG length, size_t field, uint64_t *offset) {
    // Reads the 8-byte address stored at offset field and accepts it only if it points inside the
    // buffer. With the buffer at 0x1000 and length 100, address 0x1050 gives offset 80, while
    // 0x1064 or anything below 0x1000 fails. memcpy avoids an unaligned read.
    uint64_t address;
    memcpy(&address, buffer + field, sizeof address);
    uint64_t base = reinterpret_cast<uintptr_t>(buffer);
    if (address < base || address - base >= length) return false;
    *offset = address - base;
    return true;
}

}  // namespace

bool CertificateOf(const BYTE *buffer, ULONG length, const BYTE **cert, size_t *cert_len) {
    uint64_t off;
    WORD len;
    memcpy(&len, buffer + 40, sizeof len);
    // The length must be non-zero and must fit between the offset and the buffer end; offset 80 in
    // a 100-byte buffer allows at most 20 bytes.
    if (!len || !offset_of(buffer, length, 32, &off) || len > length - off) return false;
    *cert = buffer + off;
    *cert_len = len;
    return true;
}

bool PasswordOf(const BYTE *buffer, ULONG length, std::vector<WCHAR> *password) {
    uint64_t off;
    if (!offset_of(buffer, length, 16, &off)) return false;
    // Walks whole WCHARs up to the buffer end. If no NUL lies inside, the call fails, but the
    // characters already copied stay in *password, and create wipes them.
    for (uint64_t at = off; length - at >= sizeof(WCHAR); at += sizeof(WCHAR)) {
        WCHAR c;
        memcpy(&c, buffer + at, sizeof c);
        if (!c) {
            password->push_back(0);
            return true;
        }
        password->push_back(c);
    }
    return false;
}

}  // namespace tarnwickap
