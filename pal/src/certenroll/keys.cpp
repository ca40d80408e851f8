// CX509PrivateKey: a key pair in a CSP container, made (Create) or opened (Open) through pal's CSPs.
#include "certenroll/certenroll_internal.h"
#include <openssl/crypto.h>

#include "internal/csp.h"
#include "internal/utf.h"

namespace pal::certenroll {

namespace {

// Writes a bool as VARIANT_TRUE or VARIANT_FALSE.
HRESULT put_flag(VARIANT_BOOL *out, bool value) {
    if (!out) return E_POINTER;
    *out = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

}  // namespace

PrivateKey::~PrivateKey() {
    // The PIN is overwritten before the object goes away.
    wipe(&pin_);
    if (prov_) CryptReleaseContext(prov_, 0);
}

// A non-null prov_ is the "made or opened" state. From then on every setter refuses with
// ERROR_ALREADY_INITIALIZED.
HRESULT PrivateKey::settable() { return prov_ ? HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED) : S_OK; }

// Card mode comes only from the provider name matching the smart card provider,
// case-insensitively; an empty provider is never a card.
bool PrivateKey::card() const { return lstrcmpiW(provider_.c_str(), MS_SCARD_PROV_W) == 0; }

// For a card with a reader, reader "R1" and container "c" give "\\.\R1\c", and an empty container
// gives "\\.\R1\". Otherwise the container is used as is.
WString PrivateKey::path(const WString &container) const {
    if (!card() || reader_.empty()) return container;
    return W("\\\\.\\") + reader_ + W("\\") + container;
}

// CertEnroll hands the PIN to the card before it touches the container; pal's PIN cache then serves the
// container's own context and later ones of this process.
HRESULT PrivateKey::present_pin(HCRYPTPROV prov) {
    // Nothing to present unless this is a card key and put_Pin was called.
    if (!card() || !has_pin_) return S_OK;
    return pal::csp::present_pin(prov, pin_) ? S_OK : last_error_hr();
}

HRESULT PrivateKey::Create() {
    std::lock_guard<std::mutex> g(mu_);
    if (HRESULT hr = settable(); FAILED(hr)) return hr;
    const WCHAR *provider = provider_.empty() ? nullptr : provider_.c_str();
    const DWORD flags = silent_ ? CRYPT_SILENT : 0;
    // With a PIN, a verify-only context on the reader alone receives the PIN before the container
    // is created, and is released right after.
    if (card() && has_pin_) {
        WString reader = path(WString());
        HCRYPTPROV card_ctx =
            pal::csp::open_container(provider, reader.empty() ? nullptr : reader.c_str(), CRYPT_VERIFYCONTEXT | flags);
        if (!card_ctx) return last_error_hr();
        HRESULT hr = present_pin(card_ctx);
        CryptReleaseContext(card_ctx, 0);
        if (FAILED(hr)) return hr;
    }
    WString where = path(container_);
    // An empty name becomes null; the name actually used is read back into info below.
    HCRYPTPROV prov = pal::csp::create_container(provider, where.empty() ? nullptr : where.c_str(), flags);
    if (!prov) return last_error_hr();
    pal::csp::ContextInfo info;
    // Read before key generation, so a failed generation still knows which container to delete.
    pal::csp::context_info(prov, &info);
    HCRYPTKEY key = 0;
    // The key length rides in the upper 16 bits of the flags, e.g. 2048 becomes 0x08000000.
    if (!CryptGenKey(prov, key_spec_, static_cast<DWORD>(length_) << 16, &key)) {
        HRESULT hr = last_error_hr();
        CryptReleaseContext(prov, 0);
        // No half-made container stays behind.
        WString made = path(info.container);
        HCRYPTPROV gone = 0;
        // Deletes the made container with the same provider and flags. Its result is ignored; the
        // generation error is what is returned.
        CryptAcquireContextW(&gone, made.c_str(), provider, PROV_RSA_FULL, CRYPT_DELETEKEYSET | flags);
        return hr;
    }
    // Only the key handle is dropped; the key stays in the container, and prov stays open as
    // prov_.
    CryptDestroyKey(key);
    prov_ = prov;
    container_ = info.container;
    return S_OK;
}

HRESULT PrivateKey::Open() {
    std::lock_guard<std::mutex> g(mu_);
    if (HRESULT hr = settable(); FAILED(hr)) return hr;
    const WCHAR *provider = provider_.empty() ? nullptr : provider_.c_str();
    WString where = path(container_);
    HCRYPTPROV prov =
        pal::csp::open_container(provider, where.empty() ? nullptr : where.c_str(), silent_ ? CRYPT_SILENT : 0);
    if (!prov) return last_error_hr();
    // The PIN is presented before the key is looked up. The container must already hold a key of
    // key_spec_, or Open fails and releases the context.
    HRESULT hr = present_pin(prov);
    HCRYPTKEY key = 0;
    if (SUCCEEDED(hr) && !CryptGetUserKey(prov, key_spec_, &key)) hr = last_error_hr();
    if (key) CryptDestroyKey(key);
    if (FAILED(hr)) {
        CryptReleaseContext(prov, 0);
        return hr;
    }
    pal::csp::ContextInfo info;
    // container_ takes the container's actual name only when context_info succeeds.
    if (pal::csp::context_info(prov, &info)) container_ = info.container;
    prov_ = prov;
    return S_OK;
}

HRESULT PrivateKey::ensure() {
    {
        // The lock is released before Create, which takes mu_ itself; std::mutex is not recursive.
        // If another thread makes the key in between, Create returns ERROR_ALREADY_INITIALIZED.
        std::lock_guard<std::mutex> g(mu_);
        if (prov_) return S_OK;
    }
    return Create();
}

HRESULT PrivateKey::public_key(EVP_PKEY **out) {
    std::lock_guard<std::mutex> g(mu_);
    *out = prov_ ? pal::csp::public_key(prov_, key_spec_) : nullptr;
    // Without a context the answer is NTE_BAD_KEYSET. With one, a null key reports the thread's
    // last error.
    return *out ? S_OK : prov_ ? last_error_hr() : NTE_BAD_KEYSET;
}

HRESULT PrivateKey::private_key(EVP_PKEY **out) {
    std::lock_guard<std::mutex> g(mu_);
    *out = prov_ ? pal::csp::private_key(prov_, key_spec_) : nullptr;
    return *out ? S_OK : prov_ ? last_error_hr() : NTE_BAD_KEYSET;
}

PrivateKey::Where PrivateKey::where() {
    std::lock_guard<std::mutex> g(mu_);
    pal::csp::ContextInfo info;
    Where w;
    // Unset provider reads as MS_ENHANCED_PROV_W. An open context's own provider name replaces it.
    w.provider = provider_.empty() ? WString(MS_ENHANCED_PROV_W) : provider_;
    if (prov_ && pal::csp::context_info(prov_, &info)) w.provider = info.provider;
    w.container = container_;
    w.key_spec = key_spec_;
    w.card = card();
    w.prov = prov_;
    return w;
}

HRESULT PrivateKey::get_ContainerName(BSTR *out) {
    std::lock_guard<std::mutex> g(mu_);
    return give_text(container_, out);
}
HRESULT PrivateKey::put_ContainerName(BSTR value) { return set_setting(container_, text_of(value)); }
HRESULT PrivateKey::get_ReaderName(BSTR *out) {
    std::lock_guard<std::mutex> g(mu_);
    return give_text(reader_, out);
}
HRESULT PrivateKey::put_ReaderName(BSTR value) { return set_setting(reader_, text_of(value)); }
HRESULT PrivateKey::get_ProviderName(BSTR *out) {
    std::lock_guard<std::mutex> g(mu_);
    return give_text(provider_.empty() ? WString(MS_ENHANCED_PROV_W) : provider_, out);
}
HRESULT PrivateKey::put_ProviderName(BSTR value) { return set_setting(provider_, text_of(value)); }
HRESULT PrivateKey::get_LegacyCsp(VARIANT_BOOL *out) {
    std::lock_guard<std::mutex> g(mu_);
    return put_flag(out, legacy_);
}
// pal's providers are the legacy CSPs either way; the flag is kept for what reads it back.
HRESULT PrivateKey::put_LegacyCsp(VARIANT_BOOL value) { return set_setting(legacy_, value != VARIANT_FALSE); }
HRESULT PrivateKey::get_KeySpec(X509KeySpec *out) {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> g(mu_);
    *out = static_cast<X509KeySpec>(key_spec_);
    return S_OK;
}
HRESULT PrivateKey::put_KeySpec(X509KeySpec value) {
    // Only the two key specs are valid. settable is checked first, so a made key reports
    // ERROR_ALREADY_INITIALIZED rather than E_INVALIDARG.
    return set_setting(key_spec_, static_cast<DWORD>(value), value == XCN_AT_KEYEXCHANGE || value == XCN_AT_SIGNATURE);
}
HRESULT PrivateKey::get_Length(LONG *out) {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> g(mu_);
    *out = length_;
    return S_OK;
}
// Accepted lengths are 384 through 16384 bits inclusive.
HRESULT PrivateKey::put_Length(LONG value) { return set_setting(length_, value, value >= 384 && value <= 16384); }
HRESULT PrivateKey::get_Silent(VARIANT_BOOL *out) {
    std::lock_guard<std::mutex> g(mu_);
    return put_flag(out, silent_);
}
HRESULT PrivateKey::put_Silent(VARIANT_BOOL value) { return set_setting(silent_, value != VARIANT_FALSE); }
// Unlike the other setters, this is not blocked once the key is made or opened. A null BSTR clears
// has_pin_, while an empty non-null one sets it with an empty PIN.
HRESULT PrivateKey::put_Pin(BSTR value) {
    std::lock_guard<std::mutex> g(mu_);
    wipe(&pin_);
    WString text = text_of(value);
    pin_ = pal::utf16_to_utf8(text);
    // The UTF-16 copy of the PIN is overwritten too.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(WCHAR));
    has_pin_ = value != nullptr;
    return S_OK;
}

}  // namespace pal::certenroll
