// CryptGetProvParam / CryptSetProvParam: enumerations (containers, algorithms), names, the card PIN and the
// recorded key-set security descriptor (protocols in pal/csp.h).
#include <string.h>

#include "csp/csp_internal.h"
#include "internal/accounts.h"
#include "internal/utf.h"
#include "pal/security.h"

namespace pal::csp {

namespace {

// One algorithm row: its default, minimum and maximum bit lengths and the names reported by the
// algorithm enumerations.
struct Alg {
    ALG_ID id;
    DWORD def, min, max;
    const char *name, *long_name;
};

// The RSA rows are last, and rsa_lengths reads the final row of each table.
const Alg kSoftwareAlgs[] = {
    {CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"},
    {CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
    {CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)"},
    {CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)"},
    {CALG_RSA_SIGN, 1024, 384, 16384, "RSA_SIGN", "RSA Signature"},
    {CALG_RSA_KEYX, 1024, 384, 16384, "RSA_KEYX", "RSA Key Exchange"},
};
// This table differs from the software one only in its RSA lengths: 1024 to 2048 bits, default
// 2048.
const Alg kCardAlgs[] = {
    {CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"},
    {CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
    {CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)"},
    {CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)"},
    {CALG_RSA_SIGN, 2048, 1024, 2048, "RSA_SIGN", "RSA Signature"},
    {CALG_RSA_KEYX, 2048, 1024, 2048, "RSA_KEYX", "RSA Key Exchange"},
};

template <size_t N> void copy_text(CHAR (&to)[N], const char *from, DWORD *len) {
    size_t n = strlen(from);
    // Text is truncated to fit the fixed array and is always NUL-terminated; the reported length
    // counts the terminator. For example, "SHA-256" gives 8.
    if (n >= N) n = N - 1;
    memcpy(to, from, n);
    to[n] = 0;
    *len = static_cast<DWORD>(n + 1);
}

// The reported size counts the terminating NUL.
BOOL give_text(const std::string &text, BYTE *buf, DWORD *len) { return give_bytes(text.c_str(), text.size() + 1, buf, len); }

// One record of an enumeration per call: CRYPT_FIRST starts over; the position moves only when a record was given.
template <class Record, class Make>
BOOL enumerate(bool &started, size_t &pos, size_t count, DWORD flags, Make &&make, BYTE *buf, DWORD *len) {
    // The first call on a context, or any call with CRYPT_FIRST, restarts at record 0.
    if ((flags & CRYPT_FIRST) || !started) {
        started = true;
        pos = 0;
    }
    if (pos >= count) return fail(ERROR_NO_MORE_ITEMS);
    Record r;
    memset(&r, 0, sizeof r);
    make(pos, &r);
    // give_bytes answers size queries and too-small buffers; when it fails, the position does not
    // move.
    if (!give_bytes(&r, sizeof r, buf, len)) return FALSE;
    // A size query with a null buffer does not advance, so the same record can be fetched next.
    if (buf) ++pos;
    return TRUE;
}

BOOL enum_algs(Context &ctx, DWORD param, BYTE *buf, DWORD *len, DWORD flags) {
    const Alg *algs = ctx.kind == Kind::Card ? kCardAlgs : kSoftwareAlgs;
    size_t count = ctx.kind == Kind::Card ? std::size(kCardAlgs) : std::size(kSoftwareAlgs);
    // The lock guards the enumeration position stored in the context.
    std::lock_guard<std::mutex> g(ctx.mu);
    if (param == PP_ENUMALGS_EX) {
        // Both algorithm enumerations share one position, so switching between them mid-way
        // continues from wherever the other stopped.
        return enumerate<PROV_ENUMALGS_EX>(
            ctx.alg_started, ctx.alg_pos, count, flags,
            [&](size_t i, PROV_ENUMALGS_EX *r) {
                r->aiAlgid = algs[i].id;
                r->dwDefaultLen = algs[i].def;
                r->dwMinLen = algs[i].min;
                r->dwMaxLen = algs[i].max;
                copy_text(r->szName, algs[i].name, &r->dwNameLen);
                copy_text(r->szLongName, algs[i].long_name, &r->dwLongNameLen);
            },
            buf, len);
    }
    return enumerate<PROV_ENUMALGS>(
        ctx.alg_started, ctx.alg_pos, count, flags,
        [&](size_t i, PROV_ENUMALGS *r) {
            r->aiAlgid = algs[i].id;
            r->dwBitLen = algs[i].def;
            copy_text(r->szName, algs[i].name, &r->dwNameLen);
        },
        buf, len);
}

BOOL enum_containers(Context &ctx, BYTE *buf, DWORD *len, DWORD flags) {
    // An empty location means the context has no card or key-set location.
    if (ctx.location.empty()) return fail(static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
    if (ctx.kind == Kind::Card) {
        keystore::Card card;
        if (DWORD e = current_card(ctx, &card)) return fail(e);
    }
    std::lock_guard<std::mutex> g(ctx.mu);
    // Names are snapshotted on the first call or on CRYPT_FIRST. Containers created later appear
    // only after a restart.
    if ((flags & CRYPT_FIRST) || !ctx.enum_started) {
        std::vector<keystore::Container> list;
        if (DWORD e = keystore::list_containers(ctx.location, &list)) return fail(e);
        ctx.enum_names.clear();
        for (auto &c : list) ctx.enum_names.push_back(utf16_to_utf8(c.name));
        ctx.enum_started = true;
        ctx.enum_pos = 0;
    }
    if (!buf) {
        // The size of the longest name, so one buffer serves the whole enumeration.
        size_t longest = 0;
        for (auto &n : ctx.enum_names) longest = std::max(longest, n.size() + 1);
        *len = static_cast<DWORD>(longest);
        return succeed();
    }
    // Running past the last name gives ERROR_NO_MORE_ITEMS.
    if (ctx.enum_pos >= ctx.enum_names.size()) return fail(ERROR_NO_MORE_ITEMS);
    // If the buffer is too small, the position stays, so the same name can be retried.
    if (!give_text(ctx.enum_names[ctx.enum_pos], buf, len)) return FALSE;
    ++ctx.enum_pos;
    return TRUE;
}

// ---- the key-set security descriptor, kept as SDDL ----

constexpr SECURITY_INFORMATION kParts[] = {OWNER_SECURITY_INFORMATION, GROUP_SECURITY_INFORMATION,
                                           DACL_SECURITY_INFORMATION, SACL_SECURITY_INFORMATION};

// The SDDL of the parts of sd named by which ("" for none, or when sd has none of them).
std::string sddl_of(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION which) {
    LPWSTR text = nullptr;
    // A conversion failure gives an empty string.
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, which, &text, nullptr)) return {};
    std::string s = utf16_to_utf8(wview(text));
    LocalFree(text);
    return s;
}

// A descriptor for SDDL (LocalFree), or null.
PSECURITY_DESCRIPTOR sd_of(const std::string &sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(utf8_to_utf16(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
        return nullptr;
    return sd;
}

// What a key set carries before anyone sets its descriptor: full control for SYSTEM and its owner (the
// administrators for the machine's key sets).
std::string default_sddl(const Context &ctx) {
    // An account location "user:S-…" uses the SID text after its five-character prefix as owner;
    // all others use the BA alias.
    std::string owner = ctx.location.rfind("user:S-", 0) == 0 ? ctx.location.substr(5) : std::string("BA");
    return "O:" + owner + "D:(A;;GA;;;SY)(A;;GA;;;" + owner + ")";
}

BOOL get_security(Context &ctx, BYTE *buf, DWORD *len, DWORD which) {
    if (ctx.kind == Kind::Card) return fail(static_cast<DWORD>(NTE_BAD_TYPE));
    if (DWORD e = check_container(ctx)) return fail(e);
    keystore::Container c;
    if (DWORD e = keystore::find_container(ctx.location, ctx.container, &c)) return fail(e);
    // The stored SDDL, or the default when none is recorded, is parsed, reduced to the requested
    // parts, then parsed again. The descriptor returned holds only those parts.
    PSECURITY_DESCRIPTOR full = sd_of(c.sddl.empty() ? default_sddl(ctx) : c.sddl);
    if (!full) return fail(ERROR_INVALID_DATA);
    std::string parts = sddl_of(full, which);
    LocalFree(full);
    PSECURITY_DESCRIPTOR sd = sd_of(parts);
    if (!sd) return fail(ERROR_INVALID_DATA);
    // The self-relative descriptor is returned whole, with its length from
    // GetSecurityDescriptorLength.
    BOOL ok = give_bytes(sd, GetSecurityDescriptorLength(sd), buf, len);
    LocalFree(sd);
    return ok;
}

BOOL set_security(Context &ctx, const BYTE *data, DWORD which) {
    if (ctx.kind == Kind::Card) return fail(static_cast<DWORD>(NTE_BAD_TYPE));
    // The caller's descriptor must be valid before anything else is read.
    if (!data || !IsValidSecurityDescriptor(const_cast<BYTE *>(data))) return fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = check_container(ctx)) return fail(e);
    keystore::Container c;
    if (DWORD e = keystore::find_container(ctx.location, ctx.container, &c)) return fail(e);
    PSECURITY_DESCRIPTOR old = sd_of(c.sddl.empty() ? default_sddl(ctx) : c.sddl);
    // Each part comes from the new descriptor when it is named, else stays as it was.
    std::string merged;
    for (SECURITY_INFORMATION part : kParts)
        merged += sddl_of((which & part) ? const_cast<BYTE *>(data) : old, part);
    if (old) LocalFree(old);
    // The merged text is recorded as it is and is parsed again only when it is read.
    if (DWORD e = keystore::set_container_sddl(ctx.location, ctx.container, merged)) return fail(e);
    return succeed();
}

}  // namespace

void rsa_lengths(Kind kind, DWORD *def, DWORD *min, DWORD *max) {
    // Both RSA rows share lengths, so the last row serves for either key spec.
    const Alg &a = kind == Kind::Card ? kCardAlgs[std::size(kCardAlgs) - 1] : kSoftwareAlgs[std::size(kSoftwareAlgs) - 1];
    *def = a.def;
    *min = a.min;
    *max = a.max;
}

}  // namespace pal::csp

using namespace pal::csp;

PALAPI BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags) {
    auto ctx = get_context(hProv);
    if (!ctx) return fail(static_cast<DWORD>(NTE_BAD_UID));
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    switch (dwParam) {
    case PP_ENUMCONTAINERS: return enum_containers(*ctx, pbData, pdwDataLen, dwFlags);
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: return enum_algs(*ctx, dwParam, pbData, pdwDataLen, dwFlags);
    case PP_NAME: return give_text(pal::utf16_to_utf8(ctx->provider), pbData, pdwDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        // Both names require an opened container and return the same container name.
        if (!ctx->has_container) return fail(static_cast<DWORD>(NTE_BAD_KEYSET));
        return give_text(pal::utf16_to_utf8(ctx->container), pbData, pdwDataLen);
    case PP_SMARTCARD_READER:
        if (ctx->kind != Kind::Card) return fail(static_cast<DWORD>(NTE_BAD_TYPE));
        // A card context fails here unless a card is present.
        if (!ctx->on_card()) return fail(static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
        return give_text(pal::utf16_to_utf8(ctx->reader), pbData, pdwDataLen);
    case PP_PROVTYPE: return give_dword(PROV_RSA_FULL, pbData, pdwDataLen);
    case PP_IMPTYPE:
        return give_dword(ctx->kind == Kind::Card ? CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE : CRYPT_IMPL_SOFTWARE,
                          pbData, pdwDataLen);
    case PP_VERSION: return give_dword(0x200, pbData, pdwDataLen);
    // Both key specs are reported as supported.
    case PP_KEYSPEC: return give_dword(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pdwDataLen);
    // For this parameter, dwFlags carries the SECURITY_INFORMATION bits that select which parts
    // are returned.
    case PP_KEYSET_SEC_DESCR: return get_security(*ctx, pbData, pdwDataLen, dwFlags);
    default: return fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

PALAPI BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
    auto ctx = get_context(hProv);
    if (!ctx) return fail(static_cast<DWORD>(NTE_BAD_UID));
    switch (dwParam) {
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN: {
        if (ctx->kind != Kind::Card) return fail(static_cast<DWORD>(NTE_BAD_TYPE));
        if (!pbData) return fail(ERROR_INVALID_PARAMETER);
        if (!ctx->on_card()) return fail(static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
        // Both PIN parameters pass the data to present_pin as a NUL-terminated string and return
        // its error as is.
        if (DWORD e = present_pin(*ctx, reinterpret_cast<const char *>(pbData))) return fail(e);
        return succeed();
    }
    // dwFlags names the parts taken from the new descriptor.
    case PP_KEYSET_SEC_DESCR: return set_security(*ctx, pbData, dwFlags);
    case PP_CLIENT_HWND:
    // Window and prompt settings are accepted and have no effect.
    case PP_UI_PROMPT: return succeed();
    default: return fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}
