// CSP hashes and random bytes (protocols in pal/csp.h).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "csp/csp_internal.h"

using namespace pal::csp;

namespace {

// Maps a CryptoAPI hash algorithm id to its OpenSSL digest. Any other id gives null, which
// CryptCreateHash reports as NTE_BAD_ALGID.
const EVP_MD *digest_of(ALG_ID alg) {
    switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    default: return nullptr;
    }
}

// Ends the hash once; the value stays.
bool finish(Hash &h) {
    // A second call returns true without touching the context. Repeated HP_HASHVAL reads therefore
    // return the same stored value instead of finalizing twice.
    if (h.done) return true;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(h.md, out, &n) != 1) return false;
    h.value.assign(reinterpret_cast<char *>(out), n);
    h.done = true;
    return true;
}

}  // namespace

PALAPI BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash) {
    if (!phHash) return fail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    // The provider handle is checked and kept so that later calls on the hash can lock that
    // context's mutex.
    auto ctx = get_context(hProv);
    if (!ctx) return fail(static_cast<DWORD>(NTE_BAD_UID));
    const EVP_MD *md = digest_of(Algid);
    if (!md) return fail(static_cast<DWORD>(NTE_BAD_ALGID));
    // Keyed hashes and any flag are refused, so only plain digests of the five listed algorithms
    // are created.
    if (hKey) return fail(static_cast<DWORD>(NTE_BAD_KEY));
    if (dwFlags) return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    auto h = std::make_shared<Hash>();
    h->ctx = ctx;
    h->alg = Algid;
    h->md = EVP_MD_CTX_new();
    // When allocation or init fails, the Hash is dropped and no handle is issued; *phHash stays 0.
    if (!h->md || EVP_DigestInit_ex(h->md, md, nullptr) != 1) return fail(static_cast<DWORD>(NTE_NO_MEMORY));
    *phHash = insert_hash(std::move(h));
    return succeed();
}

PALAPI BOOL CryptHashData(HCRYPTHASH hHash, const BYTE *pbData, DWORD dwDataLen, DWORD dwFlags) {
    auto h = get_hash(hHash);
    if (!h) return fail(static_cast<DWORD>(NTE_BAD_HASH));
    if (dwFlags) return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (!pbData && dwDataLen) return fail(ERROR_INVALID_PARAMETER);
    // Updates lock the owning context's mutex, which serializes them with parameter reads on
    // hashes of the same context.
    std::lock_guard<std::mutex> g(h->ctx->mu);
    // Once the value has been read, finish has set done, and any further data is refused.
    if (h->done) return fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    if (dwDataLen && EVP_DigestUpdate(h->md, pbData, dwDataLen) != 1) return fail(static_cast<DWORD>(NTE_FAIL));
    return succeed();
}

PALAPI BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags) {
    auto h = get_hash(hHash);
    if (!h) return fail(static_cast<DWORD>(NTE_BAD_HASH));
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags) return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    std::lock_guard<std::mutex> g(h->ctx->mu);
    // The digest length, for example 32 for SHA-256. It answers HP_HASHSIZE and is the minimum
    // buffer for HP_HASHVAL.
    DWORD size = static_cast<DWORD>(EVP_MD_CTX_get_size(h->md));
    switch (dwParam) {
    case HP_ALGID: return give_dword(h->alg, pbData, pdwDataLen);
    case HP_HASHSIZE: return give_dword(size, pbData, pdwDataLen);
    case HP_HASHVAL:
        // Asking for the size leaves the hash open; reading the value ends it.
        if (!pbData || *pdwDataLen < size) {
            *pdwDataLen = size;
            // A null buffer is a size query and succeeds. A buffer that is too small fails with
            // ERROR_MORE_DATA; for example, 20 bytes for SHA-256 gets *pdwDataLen = 32.
            return pbData ? fail(ERROR_MORE_DATA) : succeed();
        }
        if (!finish(*h)) return fail(static_cast<DWORD>(NTE_FAIL));
        return give_bytes(h->value.data(), h->value.size(), pbData, pdwDataLen);
    default: return fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

PALAPI BOOL CryptDestroyHash(HCRYPTHASH hHash) {
    // Any handle that remove_hash does not know, including one already destroyed, fails with
    // NTE_BAD_HASH.
    if (!remove_hash(hHash)) return fail(static_cast<DWORD>(NTE_BAD_HASH));
    return succeed();
}

PALAPI BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE *pbBuffer) {
    if (!get_context(hProv)) return fail(static_cast<DWORD>(NTE_BAD_UID));
    if (!pbBuffer && dwLen) return fail(ERROR_INVALID_PARAMETER);
    // A zero length skips RAND_bytes entirely, so a null buffer with zero length succeeds. The
    // length is narrowed to int for OpenSSL.
    if (dwLen && RAND_bytes(pbBuffer, static_cast<int>(dwLen)) != 1) return fail(static_cast<DWORD>(NTE_FAIL));
    return succeed();
}
