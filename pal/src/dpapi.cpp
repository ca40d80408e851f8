// DPAPI: blobs sealed with AES-256-GCM under the calling account's master key (or the machine's).
//
// Blob layout (little-endian):
//   DWORD version (1) | provider GUID {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}    -- as Windows' blobs begin
//   DWORD format (kFormat) | DWORD flags | WORD key id length | key id (UTF-8: a SID, or "machine")
//   DWORD description bytes | description (UTF-16LE, no terminator)
//   12-byte nonce | DWORD sealed length | sealed data | 16-byte tag
// The AAD is everything before the nonce followed by the entropy, so the owner, the description and the entropy
// must all match for the tag to verify.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "internal/accounts.h"
#include "internal/paths.h"
#include "internal/utf.h"
#include "pal/dpapi.h"
#include "wide_string.h"

namespace {

constexpr BYTE kProvider[16] = {0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15, 0xd1, 0x11,
                                0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
constexpr DWORD kFormat = 0x314C4150;  // "PAL1"
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
constexpr char kMachineKeyId[] = "machine";

// Secret bytes wiped when dropped.
struct Secret {
    std::string bytes;
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void put32(std::string &s, DWORD v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string &s, WORD v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}

// Reads fields off a blob; any read past the end makes it bad.
struct Reader {
    const BYTE *p;
    size_t left;
    bool ok = true;
    const BYTE *take(size_t n) {
        if (!ok || n > left) {
            ok = false;
            return nullptr;
        }
        const BYTE *at = p;
        p += n;
        left -= n;
        return at;
    }
    DWORD u32() {
        const BYTE *b = take(4);
        return b ? b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<DWORD>(b[3]) << 24) : 0;
    }
    WORD u16() {
        const BYTE *b = take(2);
        return b ? static_cast<WORD>(b[0] | (b[1] << 8)) : 0;
    }
};

// The owner of the caller's master key: the account's SID, or for an account the machine does not know, a stable
// name made from the account name (so such processes still get a key of their own).
std::string account_key_id() {
    std::string sid = pal::effective_account_sid();
    if (!sid.empty()) return sid;
    WString name = pal::effective_account();
    std::string id = "account-";
    static const char hex[] = "0123456789abcdef";
    for (WCHAR c : name) {
        WCHAR f = (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c;
        for (int shift = 12; shift >= 0; shift -= 4) id += hex[(f >> shift) & 15];
    }
    return id;
}

bool read_key(const std::string &path, Secret *key) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    key->bytes.assign(kKeySize, '\0');
    ssize_t n = read(fd, key->bytes.data(), kKeySize);
    close(fd);
    return n == static_cast<ssize_t>(kKeySize);
}

// The master key of an owner; made on first use when create is set. Two processes making it at once agree on
// one: each writes its own file and links it into place, the loser reads the winner's.
DWORD master_key(const std::string &owner, bool create, Secret *key) {
    std::string root = pal::machine_root();
    if (root.empty()) return ERROR_PATH_NOT_FOUND;
    std::string dir = root + "/machine/dpapi";
    std::string path = dir + "/" + owner + ".key";
    if (read_key(path, key)) return ERROR_SUCCESS;
    if (!create) return ERROR_INVALID_DATA;
    if (!pal::make_machine_dirs(dir, 0700)) return ERROR_PATH_NOT_FOUND;
    Secret fresh;
    fresh.bytes.assign(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(fresh.bytes.data()), kKeySize) != 1) return NTE_FAIL;
    static std::atomic<unsigned> serial{0};
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(serial++) + "-" +
                      std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    bool written = write(fd, fresh.bytes.data(), kKeySize) == static_cast<ssize_t>(kKeySize);
    close(fd);
    if (written && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) written = false;
    unlink(tmp.c_str());
    if (!written) return ERROR_ACCESS_DENIED;
    return read_key(path, key) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// A required blob missing, or any blob whose bytes are missing.
bool bad_blob(const DATA_BLOB *b) { return !b || (b->cbData && !b->pbData); }
bool bad_optional(const DATA_BLOB *b) { return b && b->cbData && !b->pbData; }

std::string blob_bytes(const DATA_BLOB *b) {
    return b && b->cbData ? std::string(reinterpret_cast<const char *>(b->pbData), b->cbData) : std::string();
}

// AES-256-GCM; false when the tag does not verify.
bool gcm(bool seal, const std::string &key, const std::string &nonce, const std::string &aad, const std::string &in,
         std::string *out, std::string *tag) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                                reinterpret_cast<const unsigned char *>(nonce.data()), -1) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(aad.data()),
                               static_cast<int>(aad.size())) == 1;
    out->assign(in.size(), '\0');
    if (ok && !in.empty())
        ok = EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out->data()), &len,
                              reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size())) == 1;
    if (ok && !seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<char *>(tag->data())) == 1;
    unsigned char tail[16];
    if (ok) ok = EVP_CipherFinal_ex(ctx, tail, &len) == 1;
    if (ok && seal) {
        tag->assign(kTagSize, '\0');
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag->data()) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) OPENSSL_cleanse(out->data(), out->size());
    return ok;
}

BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

BYTE *local_copy(const std::string &s) {
    BYTE *mem = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, s.size() ? s.size() : 1));
    if (mem && !s.empty()) memcpy(mem, s.data(), s.size());
    return mem;
}

}  // namespace

PALAPI BOOL CryptProtectData(DATA_BLOB *in, LPCWSTR description, DATA_BLOB *entropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT *,
                             DWORD flags, DATA_BLOB *out) {
    if (out) *out = DATA_BLOB{0, nullptr};
    if (bad_blob(in) || bad_optional(entropy) || !out) return fail(ERROR_INVALID_PARAMETER);
    std::string owner = (flags & CRYPTPROTECT_LOCAL_MACHINE) ? kMachineKeyId : account_key_id();
    Secret key;
    DWORD err = master_key(owner, true, &key);
    if (err) return fail(err);

    std::string header;
    put32(header, 1);
    header.append(reinterpret_cast<const char *>(kProvider), sizeof kProvider);
    put32(header, kFormat);
    put32(header, flags & CRYPTPROTECT_LOCAL_MACHINE);
    put16(header, static_cast<WORD>(owner.size()));
    header += owner;
    WStringView desc = pal::wview(description);
    put32(header, static_cast<DWORD>(desc.size() * sizeof(WCHAR)));
    for (WCHAR c : desc) put16(header, c);

    std::string nonce(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), kNonceSize) != 1) return fail(NTE_FAIL);
    Secret plain;
    plain.bytes = blob_bytes(in);
    std::string sealed, tag;
    if (!gcm(true, key.bytes, nonce, header + blob_bytes(entropy), plain.bytes, &sealed, &tag))
        return fail(NTE_FAIL);
    std::string blob = header + nonce;
    put32(blob, static_cast<DWORD>(sealed.size()));
    blob += sealed + tag;
    BYTE *mem = local_copy(blob);
    if (!mem) return FALSE;
    *out = DATA_BLOB{static_cast<DWORD>(blob.size()), mem};
    return TRUE;
}

PALAPI BOOL CryptUnprotectData(DATA_BLOB *in, LPWSTR *description, DATA_BLOB *entropy, PVOID,
                               CRYPTPROTECT_PROMPTSTRUCT *, DWORD, DATA_BLOB *out) {
    if (description) *description = nullptr;
    if (out) *out = DATA_BLOB{0, nullptr};
    if (bad_blob(in) || bad_optional(entropy) || !out) return fail(ERROR_INVALID_PARAMETER);

    Reader r{in->pbData, in->cbData};
    DWORD version = r.u32();
    const BYTE *provider = r.take(sizeof kProvider);
    DWORD format = r.u32();
    DWORD blob_flags = r.u32();
    WORD owner_len = r.u16();
    const BYTE *owner_at = r.take(owner_len);
    DWORD desc_len = r.u32();
    const BYTE *desc_at = r.take(desc_len);
    size_t header_len = in->cbData - r.left;
    const BYTE *nonce = r.take(kNonceSize);
    DWORD sealed_len = r.u32();
    const BYTE *sealed = r.take(sealed_len);
    const BYTE *tag = r.take(kTagSize);
    if (!r.ok || r.left || version != 1 || memcmp(provider, kProvider, sizeof kProvider) || format != kFormat ||
        (desc_len % 2) || (blob_flags & ~static_cast<DWORD>(CRYPTPROTECT_LOCAL_MACHINE)))
        return fail(ERROR_INVALID_DATA);

    std::string owner(reinterpret_cast<const char *>(owner_at), owner_len);
    bool machine = (blob_flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
    if (machine ? owner != kMachineKeyId : owner != account_key_id()) return fail(ERROR_INVALID_DATA);
    Secret key;
    if (master_key(owner, false, &key) != ERROR_SUCCESS) return fail(ERROR_INVALID_DATA);

    std::string aad(reinterpret_cast<const char *>(in->pbData), header_len);
    aad += blob_bytes(entropy);
    std::string tag_s(reinterpret_cast<const char *>(tag), kTagSize);
    Secret plain;
    if (!gcm(false, key.bytes, std::string(reinterpret_cast<const char *>(nonce), kNonceSize), aad,
             std::string(reinterpret_cast<const char *>(sealed), sealed_len), &plain.bytes, &tag_s))
        return fail(ERROR_INVALID_DATA);

    LPWSTR desc = nullptr;
    if (description) {
        desc = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, desc_len + sizeof(WCHAR)));
        if (!desc) return FALSE;
        for (DWORD i = 0; i < desc_len / 2; ++i)
            desc[i] = static_cast<WCHAR>(desc_at[2 * i] | (desc_at[2 * i + 1] << 8));
        desc[desc_len / 2] = 0;
    }
    BYTE *mem = local_copy(plain.bytes);
    if (!mem) {
        LocalFree(desc);
        return FALSE;
    }
    *out = DATA_BLOB{static_cast<DWORD>(plain.bytes.size()), mem};
    if (description) *description = desc;
    return TRUE;
}
