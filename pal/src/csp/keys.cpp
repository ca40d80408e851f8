// CSP keys: RSA key pairs in containers (sealed at rest), their handles, parameters, certificates and blobs
// (protocols in pal/csp.h).
#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "csp/csp_internal.h"
#include "internal/accounts.h"
#include "internal/accounts_store.h"
#include "pal/dpapi.h"

namespace pal::csp {

namespace {

// RSAPUBKEY magic values: kRsa1 is written for public blobs and kRsa2 for private ones.
// rsa_from_blob accepts only the value that matches the blob type.
constexpr DWORD kRsa1 = 0x31415352, kRsa2 = 0x32415352;
// The largest bitlen accepted from an imported blob; it equals the software RSA maximum in the
// algorithm table.
constexpr DWORD kMaxBlobBits = 16384;

// Bytes wiped when dropped.
struct Secret {
    std::string bytes;
    // Wipes on destruction, so the plaintext DER held in load_key and store_key is cleared on
    // every return path, including early error returns.
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Acts as an account for the scope (the DPAPI key of a per-account key set is its owner's).
class ActAs {
public:
    // Saves the current effective account, then impersonates the given one on this thread until
    // the scope ends.
    explicit ActAs(const WString &account) : prev_(effective_account()) { set_thread_impersonation(account); }
    // If the saved account was the process's own, impersonation is cleared with an empty name
    // instead of impersonating that account explicitly.
    ~ActAs() { set_thread_impersonation(prev_ == process_account() ? WString() : prev_); }

private:
    WString prev_;
};

// Locations starting with "user:" belong to an account. Every other location (machine key sets,
// cards) is sealed under the machine key.
bool per_account(const Context &ctx) { return ctx.location.rfind("user:", 0) == 0; }

std::string key_entropy(const Context &ctx, DWORD spec) {
    // DPAPI entropy binds a sealed key to its location, its folded container name and its key
    // spec. A sealed blob copied to another container or spec does not unseal with that entry's
    // entropy.
    return "pal key\n" + ctx.location + "\n" + acct::fold(ctx.container) + "\n" + std::to_string(spec);
}

// Seals a private key (DER) for its container: under the machine's DPAPI key for cards and machine key sets,
// under the owner's key for an account's key sets.
DWORD seal(const Context &ctx, DWORD spec, const std::string &der, std::string *out) {
    std::string entropy = key_entropy(ctx, spec);
    DATA_BLOB in{static_cast<DWORD>(der.size()), reinterpret_cast<BYTE *>(const_cast<char *>(der.data()))};
    DATA_BLOB ent{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE *>(entropy.data())};
    DATA_BLOB res{};
    // Per-account key sets use their owner's DPAPI key, which is why sealing runs inside ActAs.
    // All others add CRYPTPROTECT_LOCAL_MACHINE.
    DWORD flags = CRYPTPROTECT_UI_FORBIDDEN | (per_account(ctx) ? 0 : CRYPTPROTECT_LOCAL_MACHINE);
    BOOL ok;
    if (per_account(ctx)) {
        // ActAs restores the previous account as soon as this block ends, right after the DPAPI
        // call.
        ActAs as(ctx.account);
        ok = CryptProtectData(&in, u"", &ent, nullptr, nullptr, flags, &res);
    } else {
        ok = CryptProtectData(&in, u"", &ent, nullptr, nullptr, flags, &res);
    }
    // DPAPI's own error code is passed through to the caller unchanged.
    if (!ok) return GetLastError();
    out->assign(reinterpret_cast<char *>(res.pbData), res.cbData);
    // The DPAPI output buffer is copied into *out and then released with LocalFree.
    LocalFree(res.pbData);
    return ERROR_SUCCESS;
}

DWORD unseal(const Context &ctx, DWORD spec, const std::string &sealed, Secret *der) {
    std::string entropy = key_entropy(ctx, spec);
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE *>(const_cast<char *>(sealed.data()))};
    DATA_BLOB ent{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE *>(entropy.data())};
    DATA_BLOB res{};
    BOOL ok;
    if (per_account(ctx)) {
        // Unsealing impersonates the same owner that sealed, because a per-account blob opens only
        // under that account's key.
        ActAs as(ctx.account);
        ok = CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &res);
    } else {
        ok = CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &res);
    }
    // Every unprotect failure, such as a wrong account, altered bytes or different entropy, is
    // reported as a bad key-set entry.
    if (!ok) return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
    der->bytes.assign(reinterpret_cast<char *>(res.pbData), res.cbData);
    // The plaintext in DPAPI's buffer is wiped before it is freed, leaving the Secret as the only
    // copy.
    OPENSSL_cleanse(res.pbData, res.cbData);
    LocalFree(res.pbData);
    return ERROR_SUCCESS;
}

// Accepts either a key spec or the matching RSA algorithm id. Anything else gives 0, which
// CryptGenKey rejects as NTE_BAD_ALGID.
DWORD spec_of_alg(ALG_ID alg) {
    if (alg == AT_KEYEXCHANGE || alg == CALG_RSA_KEYX) return AT_KEYEXCHANGE;
    if (alg == AT_SIGNATURE || alg == CALG_RSA_SIGN) return AT_SIGNATURE;
    return 0;
}

// Any spec other than AT_SIGNATURE maps to key exchange.
ALG_ID alg_of_spec(DWORD spec) { return spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX; }

// ---- RSA numbers ----

BIGNUM *bn_param(EVP_PKEY *pkey, const char *name) {
    // Leaves null when the key lacks the parameter, for example D on a public key. The caller
    // frees the returned number.
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    return bn;
}

// Appends exactly len little-endian bytes. A missing number, or one too wide for len, still
// appends len zero bytes so later offsets stay aligned, but it clears *ok; nothing sets *ok back
// to true.
void put_le(std::string *out, EVP_PKEY *pkey, const char *name, size_t len, bool *ok) {
    BIGNUM *bn = bn_param(pkey, name);
    std::string b(len, '\0');
    if (!bn || BN_bn2lebinpad(bn, reinterpret_cast<unsigned char *>(b.data()), static_cast<int>(len)) < 0) *ok = false;
    BN_clear_free(bn);
    out->append(b);
    // The local copy may hold private numbers, so it is wiped after being appended.
    OPENSSL_cleanse(b.data(), b.size());
}

// Reads the little-endian numbers of a blob in order.
struct BlobReader {
    const BYTE *p;
    size_t left;
    BIGNUM *take(size_t n) {
        // Returns null when fewer than n bytes remain, which stops the caller's loop. Otherwise it
        // consumes exactly n bytes.
        if (n > left) return nullptr;
        BIGNUM *bn = BN_lebin2bn(p, static_cast<int>(n), nullptr);
        p += n;
        left -= n;
        return bn;
    }
};

DWORD check_pair(EVP_PKEY *pkey) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    // The pairwise check confirms that the private numbers belong to the public modulus. A
    // mismatch, or a context that cannot be made, gives NTE_BAD_DATA.
    bool ok = c && EVP_PKEY_pairwise_check(c) == 1;
    EVP_PKEY_CTX_free(c);
    return ok ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_DATA);
}

// The DER length of the certificate at p (its outer SEQUENCE), or 0 when it does not start like one.
size_t der_length(const BYTE *p) {
    if (p[0] != 0x30) return 0;
    // Short form: a length byte below 0x80 is the content length itself. For example, 30 7F gives
    // 2 + 127 = 129 bytes.
    if (p[1] < 0x80) return 2 + p[1];
    size_t n = p[1] & 0x7F;
    if (n == 0 || n > 3) return 0;  // certificates are shorter than 16 MB
    size_t len = 0;
    // Long form: for 30 82 04 A1, n = 2 and len = 0x04A1 = 1185, so the whole certificate is 2 + 2
    // + 1185 = 1189 bytes.
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    return 2 + n + len;
}

DWORD key_lengths_ok(const Context &ctx, DWORD bits) {
    DWORD def, min, max;
    // Bounds come from the RSA row of the provider kind's algorithm table: 384 to 16384 for
    // software, 1024 to 2048 for cards.
    rsa_lengths(ctx.kind, &def, &min, &max);
    // Lengths travel in the high half of the flags, so an out-of-range length is reported as
    // NTE_BAD_FLAGS.
    if (bits < min || bits > max) return static_cast<DWORD>(NTE_BAD_FLAGS);
    // A card takes the two lengths a TPM virtual smart card knows; software keys go in bytes.
    if (ctx.kind == Kind::Card ? bits % 1024 != 0 : bits % 8 != 0) return static_cast<DWORD>(NTE_BAD_FLAGS);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD rsa_bits(EVP_PKEY *pkey) { return static_cast<DWORD>(EVP_PKEY_get_bits(pkey)); }

DWORD generate_rsa(DWORD bits, EVP_PKEY **out) {
    *out = EVP_RSA_gen(bits);
    // A null key from EVP_RSA_gen means generation failed and is reported as NTE_FAIL.
    return *out ? ERROR_SUCCESS : static_cast<DWORD>(NTE_FAIL);
}

bool rsa_to_blob(EVP_PKEY *pkey, BYTE type, ALG_ID alg, std::string *out) {
    DWORD bits = rsa_bits(pkey);
    // For a 2048-bit key, n8 = 256 and n16 = 128. A private blob then carries 256 + 5·128 + 256 =
    // 1152 bytes after the two headers.
    size_t n8 = (bits + 7) / 8, n16 = (bits + 15) / 16;
    BLOBHEADER h{type, CUR_BLOB_VERSION, 0, alg};
    BIGNUM *e = bn_param(pkey, OSSL_PKEY_PARAM_RSA_E);
    // The public exponent is stored as a single word; a key whose exponent cannot be read writes
    // 0.
    RSAPUBKEY rsa{type == PRIVATEKEYBLOB ? kRsa2 : kRsa1, bits, e ? static_cast<DWORD>(BN_get_word(e)) : 0};
    BN_free(e);
    out->assign(reinterpret_cast<const char *>(&h), sizeof h);
    out->append(reinterpret_cast<const char *>(&rsa), sizeof rsa);
    bool ok = true;
    // The field order is modulus, then for private blobs the two primes, the two CRT exponents,
    // the coefficient and D. rsa_from_blob reads them in the same order.
    put_le(out, pkey, OSSL_PKEY_PARAM_RSA_N, n8, &ok);
    if (type == PRIVATEKEYBLOB) {
        put_le(out, pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, n16, &ok);
        put_le(out, pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, n16, &ok);
        put_le(out, pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, n16, &ok);
        put_le(out, pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, n16, &ok);
        put_le(out, pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, n16, &ok);
        put_le(out, pkey, OSSL_PKEY_PARAM_RSA_D, n8, &ok);
    }
    // On any failed field, the whole partly written blob is wiped, so no private numbers remain in
    // *out when false is returned.
    if (!ok) OPENSSL_cleanse(out->data(), out->size());
    return ok;
}

DWORD rsa_from_blob(const BYTE *data, DWORD len, EVP_PKEY **out, BYTE *type, ALG_ID *alg) {
    *out = nullptr;
    // Both headers must fit before they are read. memcpy copies them out, so the data pointer
    // needs no alignment.
    if (!data || len < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) return static_cast<DWORD>(NTE_BAD_DATA);
    BLOBHEADER h;
    RSAPUBKEY rsa;
    memcpy(&h, data, sizeof h);
    memcpy(&rsa, data + sizeof h, sizeof rsa);
    if (h.bType != PUBLICKEYBLOB && h.bType != PRIVATEKEYBLOB) return static_cast<DWORD>(NTE_BAD_TYPE);
    if (h.bVersion != CUR_BLOB_VERSION) return static_cast<DWORD>(NTE_BAD_VER);
    if (h.aiKeyAlg != CALG_RSA_KEYX && h.aiKeyAlg != CALG_RSA_SIGN) return static_cast<DWORD>(NTE_BAD_ALGID);
    bool priv = h.bType == PRIVATEKEYBLOB;
    // bitlen must be a nonzero multiple of 8 no larger than 16384. For example, 2047 is refused,
    // which keeps n8 = bitlen / 8 exact.
    if (rsa.magic != (priv ? kRsa2 : kRsa1) || rsa.bitlen == 0 || rsa.bitlen > kMaxBlobBits || rsa.bitlen % 8 ||
        rsa.pubexp == 0)
        return static_cast<DWORD>(NTE_BAD_DATA);
    size_t n8 = rsa.bitlen / 8, n16 = (rsa.bitlen + 15) / 16;
    // The reader starts right after both headers; any bytes after the last field it needs are
    // never looked at.
    BlobReader r{data + sizeof h + sizeof rsa, len - sizeof h - sizeof rsa};
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                           OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                           OSSL_PKEY_PARAM_RSA_D};
    // Sizes mirror rsa_to_blob: the modulus and D take n8 bytes, and the five CRT fields take n16
    // bytes each.
    size_t sizes[] = {n8, n16, n16, n16, n16, n16, n8};
    // A public blob yields only the modulus; the exponent comes from the header.
    size_t count = priv ? 7 : 1;
    BIGNUM *bns[7] = {};
    BIGNUM *e = BN_new();
    bool ok = e && BN_set_word(e, rsa.pubexp);
    for (size_t i = 0; i < count && ok; ++i) ok = (bns[i] = r.take(sizes[i])) != nullptr;
    OSSL_PARAM_BLD *bld = ok ? OSSL_PARAM_BLD_new() : nullptr;
    OSSL_PARAM *params = nullptr;
    if (bld) {
        ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bns[0]) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        // Pushing starts at index 1 because the modulus was pushed together with E.
        for (size_t i = 1; i < count && ok; ++i) ok = OSSL_PARAM_BLD_push_BN(bld, names[i], bns[i]);
        if (ok) params = OSSL_PARAM_BLD_to_param(bld);
    }
    EVP_PKEY_CTX *pctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    EVP_PKEY *pkey = nullptr;
    // A private blob builds a full key pair, a public blob a public key only. If anything failed
    // earlier, pkey stays null.
    if (pctx && EVP_PKEY_fromdata_init(pctx) == 1)
        EVP_PKEY_fromdata(pctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    // All seven slots are cleared and freed, including slots never filled, which are still null.
    for (BIGNUM *b : bns) BN_clear_free(b);
    if (!pkey) return static_cast<DWORD>(NTE_BAD_DATA);
    if (priv) {
        // Private blobs must also pass the pairwise check. The outputs are written only after
        // every check succeeds.
        if (DWORD err = check_pair(pkey)) {
            EVP_PKEY_free(pkey);
            return err;
        }
    }
    *out = pkey;
    *type = h.bType;
    *alg = h.aiKeyAlg;
    return ERROR_SUCCESS;
}

DWORD load_key(Context &ctx, DWORD spec, EVP_PKEY **out, keystore::Key *row) {
    *out = nullptr;
    // For card contexts, current_card must succeed first, so a missing or changed card fails
    // before the store is read.
    if (ctx.kind == Kind::Card) {
        keystore::Card card;
        if (DWORD e = current_card(ctx, &card)) return e;
    }
    if (!ctx.has_container) return static_cast<DWORD>(NTE_NO_KEY);
    keystore::Key k;
    // The stored row supplies the sealed DER; a missing row's error is passed through.
    if (DWORD e = keystore::get_key(ctx.location, ctx.container, spec, &k)) return e;
    Secret der;
    if (DWORD e = unseal(ctx, spec, k.sealed, &der)) return e;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.bytes.data());
    *out = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.bytes.size()));
    if (!*out) return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
    // The row is optional and is moved out only on success.
    if (row) *row = std::move(k);
    return ERROR_SUCCESS;
}

DWORD store_key(Context &ctx, DWORD spec, EVP_PKEY *pkey, bool exportable) {
    Secret der;
    // Two passes: the first call sizes the DER, and the second writes into a buffer of exactly
    // that size.
    int n = i2d_PrivateKey(pkey, nullptr);
    if (n <= 0) return static_cast<DWORD>(NTE_BAD_KEY);
    der.bytes.assign(static_cast<size_t>(n), '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.bytes.data());
    if (i2d_PrivateKey(pkey, &p) != n) return static_cast<DWORD>(NTE_BAD_KEY);
    keystore::Key k;
    k.spec = spec;
    k.bits = rsa_bits(pkey);
    // Only software key sets record a key as exportable, whatever the caller asked for.
    k.exportable = exportable && ctx.kind == Kind::Software;
    if (DWORD e = seal(ctx, spec, der.bytes, &k.sealed)) return e;
    // Only the sealed form reaches the store; the plaintext DER is wiped by the Secret on every
    // path.
    return keystore::put_key(ctx.location, ctx.container, k);
}

DWORD key_pkey(Key &key, bool need_private, EVP_PKEY **out) {
    *out = nullptr;
    // Keys that are not stored carry their pkey in the handle. An extra reference is returned, so
    // callers free *out the same way in both cases.
    if (!key.stored) {
        // Keys imported from a public blob cannot serve operations that need the private key.
        if (need_private && key.public_only) return static_cast<DWORD>(NTE_BAD_KEY_STATE);
        EVP_PKEY_up_ref(key.pkey);
        *out = key.pkey;
        return ERROR_SUCCESS;
    }
    // A card asks for authentication before private use only; stored keys are reloaded from the
    // container on each call.
    if (need_private && key.ctx->kind == Kind::Card)
        if (DWORD e = authenticate(*key.ctx)) return e;
    return load_key(*key.ctx, key.spec, out);
}

}  // namespace pal::csp

using namespace pal::csp;

namespace {

// The only flags CryptGenKey accepts in the low 16 bits of dwFlags.
constexpr DWORD kGenKeyFlags = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_CREATE_SALT | CRYPT_NO_SALT |
                               CRYPT_ARCHIVABLE;

// A new handle for a key; TRUE.
BOOL hand_out(std::shared_ptr<Key> key, HCRYPTKEY *out) {
    *out = insert_key(std::move(key));
    return succeed();
}

// The stored row of a key handle's key (the card and container as they are now).
DWORD key_row(const Key &key, pal::keystore::Key *row) {
    // The row is reread on each call, so a replaced card or a deleted key shows up as an error on
    // an existing handle.
    if (key.ctx->kind == Kind::Card) {
        pal::keystore::Card card;
        if (DWORD e = current_card(*key.ctx, &card)) return e;
    }
    return pal::keystore::get_key(key.ctx->location, key.ctx->container, key.spec, row);
}

}  // namespace

PALAPI BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey) {
    if (!phKey) return fail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    auto ctx = get_context(hProv);
    if (!ctx) return fail(static_cast<DWORD>(NTE_BAD_UID));
    DWORD spec = spec_of_alg(Algid);
    if (!spec) return fail(static_cast<DWORD>(NTE_BAD_ALGID));
    // The low 16 bits carry flags, and any flag outside kGenKeyFlags is refused.
    if ((dwFlags & 0xFFFF) & ~kGenKeyFlags) return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // The high 16 bits carry the key length; for example, dwFlags 0x08000001 asks for a 2048-bit
    // exportable key.
    DWORD bits = dwFlags >> 16;
    // Zero selects the table default: 1024 bits for software, 2048 for a card.
    if (bits == 0) {
        DWORD min, max;
        rsa_lengths(ctx->kind, &bits, &min, &max);
    }
    if (DWORD e = key_lengths_ok(*ctx, bits)) return fail(e);
    bool exportable = (dwFlags & CRYPT_EXPORTABLE) && ctx->kind == Kind::Software;
    auto key = std::make_shared<Key>();
    key->ctx = ctx;
    key->spec = spec;
    key->exportable = exportable;
    if (!ctx->has_container) {
        // Without a container, only a verify-only context may create a key; anything else fails
        // with NTE_BAD_KEYSET.
        if (!(ctx->flags & CRYPT_VERIFYCONTEXT)) return fail(static_cast<DWORD>(NTE_BAD_KEYSET));
        // A verify-only context keeps the key with the handle.
        key->stored = false;
        if (DWORD e = generate_rsa(bits, &key->pkey)) return fail(e);
        return hand_out(std::move(key), phKey);
    }
    // The container must exist, and a card is authenticated before any key is generated.
    if (DWORD e = check_container(*ctx)) return fail(e);
    if (DWORD e = authenticate(*ctx)) return fail(e);
    EVP_PKEY *pkey = nullptr;
    if (DWORD e = generate_rsa(bits, &pkey)) return fail(e);
    // The handle keeps no key material; key_pkey reloads it from the store whenever it is used.
    DWORD e = store_key(*ctx, spec, pkey, exportable);
    EVP_PKEY_free(pkey);
    if (e) return fail(e);
    return hand_out(std::move(key), phKey);
}

PALAPI BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey) {
    if (!phUserKey) return fail(ERROR_INVALID_PARAMETER);
    *phUserKey = 0;
    auto ctx = get_context(hProv);
    if (!ctx) return fail(static_cast<DWORD>(NTE_BAD_UID));
    // Any other key spec is reported as NTE_NO_KEY.
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return fail(static_cast<DWORD>(NTE_NO_KEY));
    if (ctx->kind == Kind::Card) {
        pal::keystore::Card card;
        if (DWORD e = current_card(*ctx, &card)) return fail(e);
    }
    if (!ctx->has_container) return fail(static_cast<DWORD>(NTE_NO_KEY));
    pal::keystore::Key row;
    // Only the row's existence and its exportable flag are used; the key itself is not unsealed
    // here.
    if (DWORD e = pal::keystore::get_key(ctx->location, ctx->container, dwKeySpec, &row)) return fail(e);
    auto key = std::make_shared<Key>();
    key->ctx = ctx;
    key->spec = dwKeySpec;
    key->exportable = row.exportable;
    return hand_out(std::move(key), phUserKey);
}

PALAPI BOOL CryptDestroyKey(HCRYPTKEY hKey) {
    if (!remove_key(hKey)) return fail(static_cast<DWORD>(NTE_BAD_KEY));
    return succeed();
}

PALAPI BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD) {
    auto key = get_key(hKey);
    if (!key) return fail(static_cast<DWORD>(NTE_BAD_KEY));
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    pal::keystore::Key row;
    // Stored keys read their row on each call; for in-memory keys only the bit length is known.
    if (key->stored) {
        if (DWORD e = key_row(*key, &row)) return fail(e);
    } else {
        row.bits = rsa_bits(key->pkey);
    }
    switch (dwParam) {
    case KP_CERTIFICATE:
        if (key->ctx->kind != Kind::Card) return fail(static_cast<DWORD>(NTE_BAD_TYPE));
        // Certificates exist only on card rows; an empty one gives SCARD_E_NO_SUCH_CERTIFICATE.
        if (row.cert.empty()) return fail(static_cast<DWORD>(SCARD_E_NO_SUCH_CERTIFICATE));
        return give_bytes(row.cert.data(), row.cert.size(), pbData, pdwDataLen);
    case KP_ALGID: return give_dword(alg_of_spec(key->spec), pbData, pdwDataLen);
    case KP_KEYLEN:
    // The block length is reported as the key length in bits.
    case KP_BLOCKLEN: return give_dword(row.bits, pbData, pdwDataLen);
    case KP_PERMISSIONS:
        // CRYPT_EXPORT is included only when the handle's key is exportable.
        return give_dword(CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC |
                              (key->exportable ? CRYPT_EXPORT : 0),
                          pbData, pdwDataLen);
    default: return fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

PALAPI BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD) {
    auto key = get_key(hKey);
    if (!key) return fail(static_cast<DWORD>(NTE_BAD_KEY));
    if (dwParam != KP_CERTIFICATE || key->ctx->kind != Kind::Card) return fail(static_cast<DWORD>(NTE_BAD_TYPE));
    if (!pbData) return fail(ERROR_INVALID_PARAMETER);
    // Only stored keys have a row to attach a certificate to.
    if (!key->stored) return fail(static_cast<DWORD>(NTE_BAD_KEY));
    // The certificate carries its own length.
    size_t n = der_length(pbData);
    const unsigned char *p = pbData;
    X509 *x = n ? d2i_X509(nullptr, &p, static_cast<long>(n)) : nullptr;
    bool whole = x && static_cast<size_t>(p - pbData) == n;
    X509_free(x);
    if (!whole) return fail(static_cast<DWORD>(NTE_BAD_DATA));
    pal::keystore::Key row;
    if (DWORD e = key_row(*key, &row)) return fail(e);
    // The row is checked first, so a missing key fails before any PIN is needed; authentication
    // comes before the write.
    if (DWORD e = authenticate(*key->ctx)) return fail(e);
    // Exactly n bytes from pbData are stored, as given.
    if (DWORD e = pal::keystore::set_cert(key->ctx->location, key->ctx->container, key->spec,
                                          std::string(reinterpret_cast<const char *>(pbData), n)))
        return fail(e);
    return succeed();
}

PALAPI BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE *pbData,
                           DWORD *pdwDataLen) {
    auto key = get_key(hKey);
    if (!key) return fail(static_cast<DWORD>(NTE_BAD_KEY));
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    // Wrapping keys and flags are refused, so only plaintext blobs are exported.
    if (hExpKey) return fail(static_cast<DWORD>(NTE_BAD_KEY));
    if (dwFlags) return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (dwBlobType != PUBLICKEYBLOB && dwBlobType != PRIVATEKEYBLOB) return fail(static_cast<DWORD>(NTE_BAD_TYPE));
    bool priv = dwBlobType == PRIVATEKEYBLOB;
    // Private export needs private numbers and an exportable key. Card keys are never exportable,
    // because exportable is set only for software key sets.
    if (priv && (key->public_only || !key->exportable)) return fail(static_cast<DWORD>(NTE_BAD_KEY_STATE));
    EVP_PKEY *pkey = nullptr;
    // A private export of a stored card key authenticates inside key_pkey. The reference it
    // returns is freed just below.
    if (DWORD e = key_pkey(*key, priv, &pkey)) return fail(e);
    std::string blob;
    bool ok = rsa_to_blob(pkey, static_cast<BYTE>(dwBlobType), alg_of_spec(key->spec), &blob);
    EVP_PKEY_free(pkey);
    if (!ok) return fail(static_cast<DWORD>(NTE_BAD_KEY));
    BOOL r = give_bytes(blob.data(), blob.size(), pbData, pdwDataLen);
    // The local blob is wiped after it is copied out, whether the call was a size query or a full
    // read.
    OPENSSL_cleanse(blob.data(), blob.size());
    return r;
}

PALAPI BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                           HCRYPTKEY *phKey) {
    if (!phKey) return fail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    auto ctx = get_context(hProv);
    if (!ctx) return fail(static_cast<DWORD>(NTE_BAD_UID));
    if (hPubKey) return fail(static_cast<DWORD>(NTE_BAD_KEY));
    // Only these three flags are accepted on import.
    if (dwFlags & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_NO_SALT)) return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    EVP_PKEY *pkey = nullptr;
    BYTE type = 0;
    ALG_ID alg = 0;
    // Validates the blob's structure and, for private blobs, the key pair.
    if (DWORD e = rsa_from_blob(pbData, dwDataLen, &pkey, &type, &alg)) return fail(e);
    auto key = std::make_shared<Key>();
    key->ctx = ctx;
    // The key spec follows the algorithm recorded in the blob, key exchange or signature.
    key->spec = spec_of_alg(alg);
    key->exportable = (dwFlags & CRYPT_EXPORTABLE) && ctx->kind == Kind::Software;
    // Public blobs, and any blob imported without a container, stay in the handle. A private blob
    // without a container is allowed only in a verify-only context.
    if (type == PUBLICKEYBLOB || !ctx->has_container) {
        if (type == PRIVATEKEYBLOB && !(ctx->flags & CRYPT_VERIFYCONTEXT)) {
            EVP_PKEY_free(pkey);
            return fail(static_cast<DWORD>(NTE_BAD_KEYSET));
        }
        key->stored = false;
        key->public_only = type == PUBLICKEYBLOB;
        key->pkey = pkey;
        return hand_out(std::move(key), phKey);
    }
    DWORD e = ERROR_SUCCESS;
    // Cards take RSA keys of 1024 to 2048 bits; the length is checked before the container and the
    // PIN.
    if (ctx->kind == Kind::Card && (rsa_bits(pkey) < 1024 || rsa_bits(pkey) > 2048)) e = static_cast<DWORD>(NTE_BAD_LEN);
    if (!e) e = check_container(*ctx);
    if (!e) e = authenticate(*ctx);
    if (!e) e = store_key(*ctx, key->spec, pkey, key->exportable);
    // The imported key is freed on every path here; the stored handle reloads it from the
    // container when used.
    EVP_PKEY_free(pkey);
    if (e) return fail(e);
    return hand_out(std::move(key), phKey);
}
