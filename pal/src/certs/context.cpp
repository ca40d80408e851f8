// Certificate contexts and their properties. The bytes must be exactly one certificate; the CERT_INFO view is laid
// out by the same code as CryptDecodeObjectEx(X509_CERT_TO_BE_SIGNED), which also checks that. OpenSSL reads the
// certificate only when a chain needs it (cert_x509). Properties live in the record behind the
// context, found through a table keyed by the context's address, so a context the caller built by hand is refused
// instead of read past.
#include <string.h>

#include <openssl/sha.h>

#include "certs/cert.h"
#include "certs/codec.h"
#include "certs/store.h"
#include "internal/cert_keys.h"
#include "internal/utf.h"

namespace pal::certs {

namespace {

// The mutex is allocated once and never deleted, so calls made while other statics are being
// destroyed still find it. It guards the table below and each record's reference count as it
// reaches zero.
std::mutex &table_mu() {
    static std::mutex *m = new std::mutex;
    return *m;
}
// Maps the address of each live context to the record that holds it. cert_new adds an entry and
// cert_release removes it when the last reference goes. cert_acquire looks addresses up here, so a
// pointer that no cert_new returned finds nothing and is never read through.
std::map<const CERT_CONTEXT *, Cert *> &table() {
    static auto *t = new std::map<const CERT_CONTEXT *, Cert *>;
    return *t;
}

void release_key_context(CERT_KEY_CONTEXT &k) {
    // A provider is released only when a key context is set (cbSize nonzero), it holds a handle
    // and the release hook exists. The structure is then zeroed, so a second call on the same one
    // does nothing.
    if (k.cbSize && k.hCryptProv && pal::csp_release_provider) pal::csp_release_provider(k.hCryptProv);
    k = CERT_KEY_CONTEXT{};
}

// ---- the byte form of properties: records of (id, length, bytes), little-endian ----

void put32(std::string &s, DWORD v) {
    // Least significant byte first: 0x01020304 appends 04 03 02 01, which Cursor::u32 reads back
    // in the same order.
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_bytes(std::string &s, std::string_view b) {
    // Each value is a 4-byte length followed by exactly that many bytes; Cursor::bytes reads this
    // form.
    put32(s, static_cast<DWORD>(b.size()));
    s.append(b);
}
void put_wide(std::string &s, const WString &w) {
    // The UTF-16 code units are stored raw with no terminator, and the length counts bytes. This
    // is why Cursor::wide requires an even length.
    put_bytes(s, std::string_view(reinterpret_cast<const char *>(w.data()), w.size() * sizeof(WCHAR)));
}

// Reads from the front of in. ok becomes false at the first short read and stays false, and later
// reads return 0 or empty, so a caller can check ok once after a whole run of reads.
struct Cursor {
    std::string_view in;
    bool ok = true;
    DWORD u32() {
        if (in.size() < 4) {
            ok = false;
            return 0;
        }
        DWORD v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(static_cast<BYTE>(in[i])) << (8 * i);
        in.remove_prefix(4);
        return v;
    }
    std::string bytes() {
        DWORD n = u32();
        // The length is checked against what is left, so a record claiming more bytes than remain
        // fails instead of reading past the input.
        if (!ok || in.size() < n) {
            ok = false;
            return std::string();
        }
        std::string b(in.substr(0, n));
        in.remove_prefix(n);
        return b;
    }
    WString wide() {
        std::string b = bytes();
        // An odd byte count marks the cursor failed. The whole code units are still returned, and
        // the caller sees the failure through ok.
        if (b.size() % sizeof(WCHAR)) ok = false;
        return WString(reinterpret_cast<const WCHAR *>(b.data()), b.size() / sizeof(WCHAR));
    }
};

// props_serialize writes this prefix first and props_parse refuses any bytes that do not start
// with it.
constexpr char kPropsMagic[] = "PALCERTPROPS1\n";

// Rounds n up to a multiple of a: align_up(13, 8) is 16 and align_up(16, 8) stays 16.
size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// The flat CRYPT_KEY_PROV_INFO: its size, and with out set, the structure written there (pointers into out).
size_t flatten(const KeyProvInfo &k, BYTE *out) {
    // The layout is the structure, then the parameter array at its alignment, then each
    // parameter's data, then two terminated UTF-16 strings aligned to WCHAR. For example, with no
    // parameters and container "ab", the container takes 3 WCHARs and the empty provider 1.
    size_t at = sizeof(CRYPT_KEY_PROV_INFO);
    size_t params_at = at = align_up(at, alignof(CRYPT_KEY_PROV_PARAM));
    at += k.params.size() * sizeof(CRYPT_KEY_PROV_PARAM);
    std::vector<size_t> data_at;
    for (const auto &p : k.params) {
        data_at.push_back(at);
        at += p.data.size();
    }
    at = align_up(at, sizeof(WCHAR));
    size_t container_at = at;
    at += (k.container.size() + 1) * sizeof(WCHAR);
    size_t provider_at = at;
    at += (k.provider.size() + 1) * sizeof(WCHAR);
    // The measuring call and the writing call compute the same offsets, so the size from the first
    // pass fits the second exactly.
    if (!out) return at;
    // Padding between the parts is zeroed, so every byte handed to the caller is determined.
    memset(out, 0, at);
    auto *info = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(out);
    info->pwszContainerName = reinterpret_cast<LPWSTR>(out + container_at);
    info->pwszProvName = reinterpret_cast<LPWSTR>(out + provider_at);
    memcpy(out + container_at, k.container.c_str(), (k.container.size() + 1) * sizeof(WCHAR));
    memcpy(out + provider_at, k.provider.c_str(), (k.provider.size() + 1) * sizeof(WCHAR));
    info->dwProvType = k.prov_type;
    info->dwFlags = k.flags;
    info->dwKeySpec = k.key_spec;
    info->cProvParam = static_cast<DWORD>(k.params.size());
    auto *params = reinterpret_cast<CRYPT_KEY_PROV_PARAM *>(out + params_at);
    // With no parameters the array pointer is null rather than pointing at the empty space after
    // the structure.
    info->rgProvParam = k.params.empty() ? nullptr : params;
    for (size_t i = 0; i < k.params.size(); ++i) {
        params[i].dwParam = k.params[i].param;
        params[i].dwFlags = k.params[i].flags;
        params[i].cbData = static_cast<DWORD>(k.params[i].data.size());
        params[i].pbData = k.params[i].data.empty() ? nullptr : out + data_at[i];
        if (!k.params[i].data.empty()) memcpy(out + data_at[i], k.params[i].data.data(), k.params[i].data.size());
    }
    return at;
}

std::string bytes_of(const BYTE *p, DWORD n) {
    // A null pointer or a zero length both give an empty string, so a zero-length value never
    // needs a valid pointer.
    return p && n ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

// A CRYPT_KEY_PROV_INFO as the record keeps it; null when malformed.
std::shared_ptr<const KeyProvInfo> key_prov_of(const CRYPT_KEY_PROV_INFO *in) {
    // A count with no array, or any parameter with a length but no data, makes the whole value
    // malformed. Otherwise every field and byte is copied, so the record keeps nothing that points
    // into caller memory.
    if (in->cProvParam && !in->rgProvParam) return nullptr;
    auto k = std::make_shared<KeyProvInfo>();
    k->container = WString(pal::wview(in->pwszContainerName));
    k->provider = WString(pal::wview(in->pwszProvName));
    k->prov_type = in->dwProvType;
    k->flags = in->dwFlags;
    k->key_spec = in->dwKeySpec;
    for (DWORD i = 0; i < in->cProvParam; ++i) {
        const CRYPT_KEY_PROV_PARAM &p = in->rgProvParam[i];
        if (p.cbData && !p.pbData) return nullptr;
        k->params.push_back({p.dwParam, p.dwFlags, bytes_of(p.pbData, p.cbData)});
    }
    return k;
}

// Properties that are about the open key, not the certificate, and so never stored.
bool stays_in_memory(DWORD id) { return id == CERT_KEY_CONTEXT_PROP_ID || id == CERT_KEY_PROV_HANDLE_PROP_ID; }

}  // namespace

Cert::~Cert() {
    // Releases any provider the key context holds. X509_free accepts null, which covers a
    // certificate that OpenSSL never parsed.
    release_key_context(key_context);
    X509_free(x509);
}

std::string props_serialize(const Props &p) {
    // Output is the magic, then each blob as (id, length-prefixed bytes) in map order, then the
    // key provider info as one record whose value nests its own fields. The key context is not
    // written because it lives outside Props.
    std::string s = kPropsMagic;
    for (const auto &[id, bytes] : p.blobs) {
        put32(s, id);
        put_bytes(s, bytes);
    }
    if (p.key_prov) {
        const KeyProvInfo &k = *p.key_prov;
        std::string r;
        put_wide(r, k.container);
        put_wide(r, k.provider);
        put32(r, k.prov_type);
        put32(r, k.flags);
        put32(r, k.key_spec);
        // The parameter count comes before the parameters so props_parse knows how many to read.
        put32(r, static_cast<DWORD>(k.params.size()));
        for (const auto &param : k.params) {
            put32(r, param.param);
            put32(r, param.flags);
            put_bytes(r, param.data);
        }
        put32(s, CERT_KEY_PROV_INFO_PROP_ID);
        put_bytes(s, r);
    }
    return s;
}

// On any failure *p is left untouched; the result is built in out and moved only at the end. If an
// id appears twice, the later record replaces the earlier one.
bool props_parse(std::string_view bytes, Props *p) {
    std::string_view magic(kPropsMagic);
    if (bytes.substr(0, magic.size()) != magic) return false;
    Cursor c{bytes.substr(magic.size())};
    Props out;
    while (c.ok && !c.in.empty()) {
        DWORD id = c.u32();
        std::string value = c.bytes();
        // A truncated id or length leaves c.ok false, so the check after the loop returns false.
        if (!c.ok) break;
        if (id != CERT_KEY_PROV_INFO_PROP_ID) {
            out.blobs[id] = std::move(value);
            continue;
        }
        Cursor r{value};
        auto k = std::make_shared<KeyProvInfo>();
        k->container = r.wide();
        k->provider = r.wide();
        k->prov_type = r.u32();
        k->flags = r.u32();
        k->key_spec = r.u32();
        DWORD n = r.u32();
        // Stops at the first failed read, so a corrupt large count ends quickly instead of pushing
        // empty parameters.
        for (DWORD i = 0; r.ok && i < n; ++i) {
            KeyProvInfo::Param param;
            param.param = r.u32();
            param.flags = r.u32();
            param.data = r.bytes();
            k->params.push_back(std::move(param));
        }
        // The nested record must be used up exactly; leftover bytes fail the whole parse.
        if (!r.ok || !r.in.empty()) return false;
        out.key_prov = std::move(k);
    }
    if (!c.ok) return false;
    *p = std::move(out);
    return true;
}

Cert *cert_new(const BYTE *der, DWORD len, DWORD encoding) {
    // Rejects encodings without X509_ASN_ENCODING and a null pointer with a nonzero length. A null
    // pointer with length 0 passes here but fails below as a bad tag.
    if (!(encoding & X509_ASN_ENCODING) || (!der && len)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    auto c = std::make_unique<Cert>();
    bool ok = der != nullptr;
    if (ok) {
        c->der.assign(reinterpret_cast<const char *>(der), len);
        try {  // exactly one certificate: the whole of the bytes, read as CryptDecodeObjectEx reads one
            Flat measure;
            lay_cert_info(measure, c->der);
            size_t n = measure.size();
            // Rounded up to whole max_align_t units so any structure in the layout is aligned: n =
            // 100 with 16-byte units gives 7 units, or 112 bytes. The trailing () zero-fills them.
            c->info.reset(new std::max_align_t[(n + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]());
            Flat write(reinterpret_cast<BYTE *>(c->info.get()));
            // The same bytes are laid out again, now into the buffer the first pass sized.
            lay_cert_info(write, c->der);
        } catch (const der::Error &) {
            ok = false;
        }
    }
    if (!ok) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    c->ctx.dwCertEncodingType = encoding;
    // The context points at the record's own copy of the bytes, not the caller's buffer.
    c->ctx.pbCertEncoded = reinterpret_cast<BYTE *>(c->der.data());
    c->ctx.cbCertEncoded = len;
    c->ctx.pCertInfo = reinterpret_cast<CERT_INFO *>(c->info.get());
    c->ctx.hCertStore = nullptr;
    // The record is registered only once it is fully built, so cert_acquire never finds one
    // half-made.
    Cert *raw = c.release();
    std::lock_guard<std::mutex> g(table_mu());
    table()[&raw->ctx] = raw;
    return raw;
}

Cert *cert_acquire(PCCERT_CONTEXT ctx) {
    if (!ctx) return nullptr;
    std::lock_guard<std::mutex> g(table_mu());
    // The lookup and the increment happen under the table lock, so they cannot interleave with
    // cert_release erasing the same record.
    auto it = table().find(ctx);
    if (it == table().end()) return nullptr;
    it->second->refs.fetch_add(1);
    return it->second;
}

void cert_release(Cert *c) {
    {
        std::lock_guard<std::mutex> g(table_mu());
        // fetch_sub returns the count before the decrement, so 1 means this was the last
        // reference. The erase happens under the same lock, so no acquire can find a record that
        // is about to be deleted; the delete itself runs after the lock is dropped.
        if (c->refs.fetch_sub(1) != 1) return;
        table().erase(&c->ctx);
    }
    delete c;
}

X509 *cert_x509(Cert *c) {
    // OpenSSL parses once, on first use, and concurrent callers share that parse. A failure is
    // cached as null too. Bytes left over after the certificate also count as failure.
    std::call_once(c->x509_once, [c] {
        const auto *begin = reinterpret_cast<const unsigned char *>(c->der.data()), *p = begin;
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(c->der.size()));
        if (x && p != begin + c->der.size()) {
            X509_free(x);
            x = nullptr;
        }
        c->x509 = x;
    });
    return c->x509;
}

std::string cert_sha1(const Cert *c) {
    unsigned char md[SHA_DIGEST_LENGTH];
    // The hash covers the whole encoded certificate and is returned as 20 raw bytes.
    SHA1(reinterpret_cast<const unsigned char *>(c->der.data()), c->der.size(), md);
    return std::string(reinterpret_cast<char *>(md), sizeof md);
}

std::string cert_thumbprint(const Cert *c) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char b : cert_sha1(c)) {
        // Uppercase hex, high nibble first: byte 0xA5 becomes "A5", and the whole thumbprint is 40
        // characters.
        out += hex[static_cast<BYTE>(b) >> 4];
        out += hex[static_cast<BYTE>(b) & 15];
    }
    return out;
}

Props cert_props(Cert *c) {
    std::lock_guard<std::mutex> g(c->mu);
    // Returns a copy taken under the record's lock, so the caller reads it without holding the
    // lock.
    return c->props;
}

void cert_set_props(Cert *c, Props p) {
    std::lock_guard<std::mutex> g(c->mu);
    c->props = std::move(p);
}

}  // namespace pal::certs

using namespace pal::certs;

PALAPI PCCERT_CONTEXT CertCreateCertificateContext(DWORD type, const BYTE *der, DWORD len) {
    Cert *c = cert_new(der, len, type);
    // The returned context is the ctx member inside the record, which is how cert_acquire finds
    // the record again.
    return c ? &c->ctx : nullptr;
}

PALAPI PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    Cert *c = cert_acquire(context);  // the reference taken is the duplicate's
    return c ? context : nullptr;
}

PALAPI BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    // acquire adds a temporary reference. The first release drops it and the second drops the
    // caller's. A null or unknown context changes nothing, and TRUE is still returned.
    if (Cert *c = cert_acquire(context)) {
        cert_release(c);
        cert_release(c);
    }
    return TRUE;
}

PALAPI BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD id, void *data, DWORD *size) {
    if (!context || !size) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    Cert *c = cert_acquire(context);
    if (!c) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }
    // A copy of the value, taken under the record's lock; laid out below.
    std::string flat;
    std::shared_ptr<const KeyProvInfo> key_prov;
    bool found = true;
    {
        std::lock_guard<std::mutex> g(c->mu);
        if (id == CERT_KEY_PROV_INFO_PROP_ID) {
            key_prov = c->props.key_prov;
            found = key_prov != nullptr;
        } else if (id == CERT_SHA1_HASH_PROP_ID) {
            // Always computed from the encoded bytes, never read from the stored blobs.
            flat = cert_sha1(c);
        } else if (id == CERT_KEY_CONTEXT_PROP_ID || id == CERT_KEY_PROV_HANDLE_PROP_ID) {
            // Both key-context properties exist only while a key context is set (cbSize nonzero).
            found = c->key_context.cbSize != 0;
            if (found && id == CERT_KEY_CONTEXT_PROP_ID)
                flat.assign(reinterpret_cast<const char *>(&c->key_context), sizeof(CERT_KEY_CONTEXT));
            if (found && id == CERT_KEY_PROV_HANDLE_PROP_ID)
                flat.assign(reinterpret_cast<const char *>(&c->key_context.hCryptProv), sizeof(HCRYPTPROV));
        } else {
            auto it = c->props.blobs.find(id);
            found = it != c->props.blobs.end();
            if (found) flat = it->second;
        }
    }
    // The reference is dropped before copying out; flat and the shared key_prov keep the value
    // alive.
    cert_release(c);
    if (!found) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }
    Out o{data, size};
    if (key_prov) {
        return give(o, [&](Flat &f) {
            // Measured with a null target, then written into the space just taken for it.
            BYTE *at = f.take<BYTE>(flatten(*key_prov, nullptr));
            flatten(*key_prov, at);
        });
    }
    return give_bytes(o, flat);
}

PALAPI BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD id, DWORD flags, const void *data) {
    Cert *c = cert_acquire(context);
    // Id 0 and the SHA-1 hash, which is always derived from the bytes, cannot be set.
    if (!c || id == 0 || id == CERT_SHA1_HASH_PROP_ID) {
        if (c) cert_release(c);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // Only properties about the certificate reach a persisting store. For those, a read-only store
    // refuses the change before anything in memory is touched.
    bool stored = !stays_in_memory(id) && store_persists(c);
    if (stored && store_read_only(c)) {
        cert_release(c);
        SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
        return FALSE;
    }
    bool ok = true;
    CERT_KEY_CONTEXT old{};
    {
        std::lock_guard<std::mutex> g(c->mu);
        if (id == CERT_KEY_PROV_INFO_PROP_ID) {
            // Null data clears the key provider info; malformed data leaves the old value and
            // fails.
            auto k = data ? key_prov_of(static_cast<const CRYPT_KEY_PROV_INFO *>(data)) : nullptr;
            if (data && !k) ok = false;
            else c->props.key_prov = std::move(k);
        } else if (id == CERT_KEY_CONTEXT_PROP_ID || id == CERT_KEY_PROV_HANDLE_PROP_ID) {
            // Stays zeroed when data is null, which clears the key context.
            CERT_KEY_CONTEXT next{};
            if (data && id == CERT_KEY_CONTEXT_PROP_ID) {
                next = *static_cast<const CERT_KEY_CONTEXT *>(data);
                ok = next.cbSize == sizeof(CERT_KEY_CONTEXT);
            } else if (data) {
                next.cbSize = sizeof(CERT_KEY_CONTEXT);
                next.hCryptProv = *static_cast<const HCRYPTPROV *>(data);
                // A bare handle keeps the key spec of the current key context, or else takes it
                // from the key provider info, or else uses 0.
                next.dwKeySpec = c->key_context.cbSize   ? c->key_context.dwKeySpec
                                 : c->props.key_prov ? c->props.key_prov->key_spec
                                                     : 0;
            }
            if (ok) {
                // The same handle again is no new reference.
                if (!(next.cbSize && c->key_context.cbSize && next.hCryptProv == c->key_context.hCryptProv))
                    old = c->key_context;
                // old keeps the replaced context unless it held the same handle. It is released
                // after the lock is dropped.
                c->key_context = next;
            }
        } else {
            const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(data);
            // Null data deletes the property. A length with no pointer is invalid; otherwise the
            // bytes are copied.
            if (!blob) c->props.blobs.erase(id);
            else if (blob->cbData && !blob->pbData) ok = false;
            else c->props.blobs[id] = bytes_of(blob->pbData, blob->cbData);
        }
    }
    release_key_context(old);
    DWORD error = ok ? ERROR_SUCCESS : static_cast<DWORD>(E_INVALIDARG);
    if (ok && stored) {
        // The change in memory stays even when the store write fails. The ignore flag only hides
        // that failure from the caller.
        error = store_write_props(c);
        if (flags & CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG) error = ERROR_SUCCESS;
    }
    cert_release(c);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
