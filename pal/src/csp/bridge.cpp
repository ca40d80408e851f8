// The CSPs as other pal facilities use them (internal/csp.h): the same contexts and rules as the public calls.
#include "csp/csp_internal.h"
#include "internal/cert_keys.h"
#include "internal/csp.h"
#include "internal/utf.h"
#include "pal/rpc.h"
#include "pal/text.h"

namespace pal::csp {

namespace {

// The context behind a handle, or null with NTE_BAD_UID set.
std::shared_ptr<Context> context(HCRYPTPROV prov) {
    // Every public bridge call starts here, so a stale or zero handle fails uniformly before
    // anything else runs.
    auto ctx = get_context(prov);
    if (!ctx) SetLastError(static_cast<DWORD>(NTE_BAD_UID));
    return ctx;
}

// This sets the last error even on success, so a stale error from an earlier call never survives a
// call that worked.
bool result(DWORD e) {
    SetLastError(e);
    return e == ERROR_SUCCESS;
}

// Returns null with the last error set on any failure. A private key first goes through the card
// PIN rule, which may prompt.
EVP_PKEY *key_of(HCRYPTPROV prov, DWORD key_spec, bool need_private) {
    auto ctx = context(prov);
    if (!ctx) return nullptr;
    if (need_private)
        if (DWORD e = authenticate(*ctx)) return result(e), nullptr;
    EVP_PKEY *pkey = nullptr;
    // Whatever load_key wrote into pkey is returned; it stays null when load_key wrote nothing,
    // and load_key's code becomes the last error either way.
    result(load_key(*ctx, key_spec, &pkey));
    return pkey;
}

}  // namespace

// PROV_RSA_FULL is the only type acquire accepts. On failure this returns 0 and leaves
// CryptAcquireContextW's error in place.
HCRYPTPROV open_container(const WCHAR *provider, const WCHAR *container, DWORD flags) {
    HCRYPTPROV h = 0;
    return CryptAcquireContextW(&h, container, provider, PROV_RSA_FULL, flags) ? h : 0;
}

// An empty name for a software provider is replaced with a fresh GUID, so creation never falls
// onto the account's default key set. For the card provider it stays empty, and open_card
// generates its own name.
HCRYPTPROV create_container(const WCHAR *provider, const WCHAR *container, DWORD flags) {
    WString name(wview(container));
    if (name.empty() && (!provider || lstrcmpiW(provider, kSmartCardProvider) != 0)) {
        UUID id;
        RPC_WSTR text = nullptr;
        // Either RPC failure is reported as NTE_NO_MEMORY.
        if (UuidCreate(&id) != RPC_S_OK || UuidToStringW(&id, &text) != RPC_S_OK) return result(NTE_NO_MEMORY), 0;
        name = wview(text);
        RpcStringFreeW(&text);
    }
    // An empty name is passed as null.
    return open_container(provider, name.empty() ? nullptr : name.c_str(), flags | CRYPT_NEWKEYSET);
}

EVP_PKEY *public_key(HCRYPTPROV prov, DWORD key_spec) { return key_of(prov, key_spec, false); }
EVP_PKEY *private_key(HCRYPTPROV prov, DWORD key_spec) { return key_of(prov, key_spec, true); }

// Checks run in this order: handle, key spec, RSA type, card size limit, container presence, then
// the PIN. A bad argument therefore never triggers a PIN prompt.
bool import_key(HCRYPTPROV prov, DWORD key_spec, EVP_PKEY *key, bool exportable) {
    auto ctx = context(prov);
    if (!ctx) return false;
    if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) return result(static_cast<DWORD>(NTE_BAD_ALGID));
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return result(static_cast<DWORD>(NTE_BAD_KEY));
    DWORD bits = rsa_bits(key);
    // A card takes 1024 to 2048 bits, so a 4096-bit key is refused here while a software container
    // accepts it.
    if (ctx->kind == Kind::Card && (bits < 1024 || bits > 2048)) return result(static_cast<DWORD>(NTE_BAD_LEN));
    if (DWORD e = check_container(*ctx)) return result(e);
    if (DWORD e = authenticate(*ctx)) return result(e);
    return result(store_key(*ctx, key_spec, key, exportable));
}

// der is cleared first, so it is empty after every failure. Only card contexts keep certificates
// with their keys.
bool get_certificate(HCRYPTPROV prov, DWORD key_spec, std::string *der) {
    der->clear();
    auto ctx = context(prov);
    if (!ctx) return false;
    if (ctx->kind != Kind::Card) return result(static_cast<DWORD>(NTE_BAD_TYPE));
    if (DWORD e = check_container(*ctx)) return result(e);
    keystore::Key k;
    if (DWORD e = keystore::get_key(ctx->location, ctx->container, key_spec, &k)) return result(e);
    if (k.cert.empty()) return result(static_cast<DWORD>(SCARD_E_NO_SUCH_CERTIFICATE));
    *der = std::move(k.cert);
    return result(ERROR_SUCCESS);
}

// This goes through the public key calls so the handle rules there apply. The error is captured
// before CryptDestroyKey, so destroying the key cannot overwrite it.
bool set_certificate(HCRYPTPROV prov, DWORD key_spec, const std::string &der) {
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, key_spec, &key)) return false;
    BOOL ok = CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(der.data()), 0);
    DWORD e = ok ? ERROR_SUCCESS : GetLastError();
    CryptDestroyKey(key);
    return result(e);
}

// This needs a card context that is bound to a card. A verify context opened with no card present
// fails with SCARD_E_NO_SMARTCARD.
bool present_pin(HCRYPTPROV prov, std::string_view pin) {
    auto ctx = context(prov);
    if (!ctx) return false;
    if (ctx->kind != Kind::Card) return result(static_cast<DWORD>(NTE_BAD_TYPE));
    if (!ctx->on_card()) return result(static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
    return result(present_pin(*ctx, pin));
}

bool context_info(HCRYPTPROV prov, ContextInfo *out) {
    auto ctx = context(prov);
    if (!ctx) return false;
    out->provider = ctx->provider;
    out->smart_card = ctx->kind == Kind::Card;
    out->reader = ctx->reader;
    out->has_container = ctx->has_container;
    out->container = ctx->container;
    out->flags = ctx->flags;
    out->account = ctx->account;
    return result(ERROR_SUCCESS);
}

// The first present card whose reader matches case-insensitively is checked. No match gives
// SCARD_E_UNKNOWN_READER, and so does ERROR_NOT_FOUND from check_pin when the card goes away in
// between. Nothing here records the PIN in a context or in the process PIN cache.
DWORD verify_card_pin(WStringView reader, std::string_view pin) {
    std::vector<keystore::Card> cards;
    if (DWORD e = keystore::list_cards(&cards)) return e;
    for (const keystore::Card &c : cards) {
        if (!c.present || lstrcmpiW(c.reader.c_str(), WString(reader).c_str()) != 0) continue;
        DWORD e = keystore::check_pin(c.serial, pin, nullptr);
        return e == ERROR_NOT_FOUND ? static_cast<DWORD>(SCARD_E_UNKNOWN_READER) : e;
    }
    return static_cast<DWORD>(SCARD_E_UNKNOWN_READER);
}

}  // namespace pal::csp

namespace pal {

// A certificate context gives back the provider handle its key context held.
void csp_release_provider(HCRYPTPROV prov) {
    // Releasing may set an error, and the caller's error is restored around the release.
    DWORD saved = GetLastError();
    CryptReleaseContext(prov, 0);
    SetLastError(saved);
}

}  // namespace pal
