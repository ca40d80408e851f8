// What the CSP's files share: contexts, key and hash objects behind the handles, the card PIN rule, key sealing
// and the RSA blob forms. Functions returning DWORD give 0 or the error to set.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/keystore.h"
#include "pal/csp.h"
#include "wide_string.h"

namespace pal::csp {

enum class Kind { Software, Card };

// One provider context (an HCRYPTPROV). What it was opened on never changes; the PIN state and the
// enumerations are guarded by mu.
struct Context {
    Kind kind = Kind::Software;
    WString provider;     // the provider's name (PP_NAME)
    DWORD flags = 0;      // the CRYPT_SILENT, CRYPT_VERIFYCONTEXT and CRYPT_MACHINE_KEYSET it was opened with
    WString account;      // the effective account that opened it: its key sets, DPAPI keys and cached PINs
    std::string location; // the card's or key-set scope's location; empty for a card context without a card
    // A card context
    std::string serial;
    WString reader;
    // The container ("" with has_container false: the card or scope itself)
    bool has_container = false;
    WString container;

    std::atomic<int> refs{1};
    std::mutex mu;
    bool pin_ok = false;
    int64_t pin_epoch = -1;
    std::vector<std::string> enum_names;  // PP_ENUMCONTAINERS snapshot
    size_t enum_pos = 0;
    bool enum_started = false;
    size_t alg_pos = 0;  // PP_ENUMALGS / PP_ENUMALGS_EX position
    bool alg_started = false;

    bool silent() const { return (flags & CRYPT_SILENT) != 0; }
    bool on_card() const { return kind == Kind::Card && !serial.empty(); }
};

struct Key {
    std::shared_ptr<Context> ctx;
    DWORD spec = 0;           // AT_KEYEXCHANGE or AT_SIGNATURE
    bool stored = true;       // in the context's container; else pkey holds it
    EVP_PKEY *pkey = nullptr; // a key that is not kept (owned)
    bool exportable = false;
    bool public_only = false;
    ~Key() { EVP_PKEY_free(pkey); }
};

struct Hash {
    std::shared_ptr<Context> ctx;
    ALG_ID alg = 0;
    EVP_MD_CTX *md = nullptr;
    bool done = false;
    std::string value;
    ~Hash() { EVP_MD_CTX_free(md); }
};

// ---- handles (context.cpp) ----
HCRYPTPROV insert_context(std::shared_ptr<Context> ctx);
std::shared_ptr<Context> get_context(HCRYPTPROV h);  // null: bad handle
// Drops one reference; true when the handle was open.
bool release_context(HCRYPTPROV h);
bool add_context_ref(HCRYPTPROV h);
HCRYPTKEY insert_key(std::shared_ptr<Key> key);
std::shared_ptr<Key> get_key(HCRYPTKEY h);
bool remove_key(HCRYPTKEY h);
HCRYPTHASH insert_hash(std::shared_ptr<Hash> hash);
std::shared_ptr<Hash> get_hash(HCRYPTHASH h);
bool remove_hash(HCRYPTHASH h);

// ---- contexts (context.cpp) ----
// Opens, creates or deletes as CryptAcquireContextW does; *out gets the context (null after a deletion).
DWORD acquire(const WCHAR *container, const WCHAR *provider, DWORD type, DWORD flags, std::shared_ptr<Context> *out);
// The card of a card context as it is now: SCARD_W_REMOVED_CARD when it is gone or not present.
DWORD current_card(const Context &ctx, keystore::Card *card);
// The container must exist now: NTE_BAD_KEYSET without one (or once it was deleted), SCARD_W_REMOVED_CARD for a
// card that went away.
DWORD check_container(const Context &ctx);
// The card PIN rule (pal/csp.h): 0 when the context's card is authenticated, after prompting when the context
// may. Software contexts need nothing.
DWORD authenticate(Context &ctx);
// Checks a PIN for the context's card; on success it serves the context and the process's PIN cache.
DWORD present_pin(Context &ctx, std::string_view pin);
// Appends a line to the machine's crypto call log (see pal/csp.h).
void log_call(const WString &account, const char *call, WStringView provider, WStringView container, DWORD flags,
              DWORD result);

// ---- keys (keys.cpp) ----
// The key pair of a container's key spec, unsealed (EVP_PKEY_free); NTE_NO_KEY / NTE_BAD_KEYSET / card errors.
DWORD load_key(Context &ctx, DWORD spec, EVP_PKEY **out, keystore::Key *row = nullptr);
// Seals and stores a key pair as the container's key of that spec (its certificate dropped).
DWORD store_key(Context &ctx, DWORD spec, EVP_PKEY *pkey, bool exportable);
// The key pair behind a key handle (a new reference): a stored key is loaded, with the PIN rule when
// need_private and the key is on a card.
DWORD key_pkey(Key &key, bool need_private, EVP_PKEY **out);
DWORD rsa_bits(EVP_PKEY *pkey);
// RSA key blobs (PUBLICKEYBLOB / PRIVATEKEYBLOB) both ways.
bool rsa_to_blob(EVP_PKEY *pkey, BYTE type, ALG_ID alg, std::string *out);
DWORD rsa_from_blob(const BYTE *data, DWORD len, EVP_PKEY **out, BYTE *type, ALG_ID *alg);
DWORD generate_rsa(DWORD bits, EVP_PKEY **out);

// The RSA key lengths a provider takes, as PP_ENUMALGS_EX reports them (provparam.cpp).
void rsa_lengths(Kind kind, DWORD *def, DWORD *min, DWORD *max);

// ---- the size protocol of the Get*Param functions ----
BOOL give_bytes(const void *data, size_t n, BYTE *buf, DWORD *len);
BOOL give_dword(DWORD v, BYTE *buf, DWORD *len);
BOOL fail(DWORD e);
BOOL succeed();

// The providers' names.
extern const WCHAR kSmartCardProvider[];
extern const WCHAR kEnhancedProvider[];

}  // namespace pal::csp
