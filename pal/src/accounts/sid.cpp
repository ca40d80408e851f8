// SIDs: the binary layout, text forms, well-known SIDs; and the global memory functions.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "internal/accounts.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace pal {

namespace {

// The upper bound on sub-authorities, used both when parsing and when checking a SID's count byte.
constexpr size_t kMaxSubs = SID_MAX_SUB_AUTHORITIES;

// Reads a little-endian 32-bit value. p[3] is widened before the shift so that its high bit does
// not land in int's sign bit. Bytes 0x20 0x02 0x00 0x00 give 544.
DWORD get32(const BYTE *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }

// The SDDL aliases of the SIDs that do not depend on a domain.
struct Alias {
    const char16_t *name;
    const char *sid;
};
// The SID texts are in the form sid_text produces, so alias_of_sid can compare strings directly.
// The names are uppercase, which sid_of_alias relies on when it folds case.
constexpr Alias kAliases[] = {
    {u"WD", "S-1-1-0"},      {u"CO", "S-1-3-0"},      {u"CG", "S-1-3-1"},      {u"NU", "S-1-5-2"},
    {u"IU", "S-1-5-4"},      {u"SU", "S-1-5-6"},      {u"AN", "S-1-5-7"},      {u"ED", "S-1-5-9"},
    {u"PS", "S-1-5-10"},     {u"AU", "S-1-5-11"},     {u"RC", "S-1-5-12"},     {u"SY", "S-1-5-18"},
    {u"LS", "S-1-5-19"},     {u"NS", "S-1-5-20"},     {u"BA", "S-1-5-32-544"}, {u"BU", "S-1-5-32-545"},
    {u"BG", "S-1-5-32-546"}, {u"PU", "S-1-5-32-547"}, {u"AO", "S-1-5-32-548"}, {u"SO", "S-1-5-32-549"},
    {u"PO", "S-1-5-32-550"}, {u"BO", "S-1-5-32-551"}, {u"RE", "S-1-5-32-552"}, {u"RU", "S-1-5-32-554"},
    {u"RD", "S-1-5-32-555"}, {u"NO", "S-1-5-32-556"}, {u"IS", "S-1-5-32-568"}, {u"CY", "S-1-5-32-569"},
    {u"ER", "S-1-5-32-573"}, {u"LW", "S-1-16-4096"},  {u"ME", "S-1-16-8192"},  {u"HI", "S-1-16-12288"},
    {u"SI", "S-1-16-16384"},
};

// Parses digits starting at s[i] and leaves i just past them, where the caller expects a '-' or
// the end. With allow_hex, a leading 0x or 0X switches to hex. It fails on no digits or on a value
// above max. The check after each digit keeps v small enough never to overflow 64 bits.
bool parse_number(WStringView s, size_t &i, uint64_t max, bool allow_hex, uint64_t *out) {
    uint64_t v = 0;
    if (allow_hex && i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
        i += 2;
        size_t start = i;
        while (i < s.size()) {
            WCHAR c = s[i];
            int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
            if (d < 0) break;
            v = v * 16 + static_cast<uint64_t>(d);
            if (v > max) return false;
            ++i;
        }
        // A 0x followed by no hex digit fails.
        if (i == start) return false;
        *out = v;
        return true;
    }
    size_t start = i;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
        v = v * 10 + static_cast<uint64_t>(s[i] - u'0');
        if (v > max) return false;
        ++i;
    }
    if (i == start) return false;
    *out = v;
    return true;
}

}  // namespace

// Binary layout: byte 0 is the revision, byte 1 the sub-authority count, bytes 2 to 7 the
// authority with the most significant byte first, then each sub-authority as four little-endian
// bytes. Authority 5 with subs 32 and 544 gives 16 bytes.
std::string sid_make(uint64_t authority, std::initializer_list<DWORD> subs) {
    std::string s(8, '\0');
    s[0] = SID_REVISION;
    s[1] = static_cast<char>(subs.size());
    for (int b = 0; b < 6; ++b) s[2 + b] = static_cast<char>(authority >> (8 * (5 - b)));
    for (DWORD v : subs)
        for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>(v >> (8 * k)));
    return s;
}

bool sid_parse(WStringView s, std::string *bin) {
    // Only the S may be lowercase; the rest of the prefix must be exactly -1-. The size test keeps
    // substr inside the text.
    if (s.size() < 4 || (s[0] != u'S' && s[0] != u's') || s.substr(1, 3) != WStringView(u"-1-")) return false;
    size_t i = 4;
    uint64_t authority = 0;
    // The authority is at most 48 bits and may be written in hex. Sub-authorities are decimal
    // only, at most 32 bits each.
    if (!parse_number(s, i, 0xFFFFFFFFFFFFull, true, &authority)) return false;
    std::string out(8, '\0');
    out[0] = SID_REVISION;
    for (int b = 0; b < 6; ++b) out[2 + b] = static_cast<char>(authority >> (8 * (5 - b)));
    size_t subs = 0;
    while (i < s.size()) {
        // A trailing '-' fails because parse_number then finds no digit.
        if (s[i] != u'-') return false;
        ++i;
        uint64_t v = 0;
        if (!parse_number(s, i, 0xFFFFFFFFull, false, &v)) return false;
        if (++subs > kMaxSubs) return false;
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
    }
    // The count is written last, once all sub-authorities are known: S-1-5-32-544 ends with count
    // 2 and 16 bytes.
    out[1] = static_cast<char>(subs);
    *bin = std::move(out);
    return true;
}

size_t sid_length(const void *p) {
    const BYTE *b = static_cast<const BYTE *>(p);
    // Zero means invalid: a null pointer, a wrong revision, or more than kMaxSubs sub-authorities.
    if (!b || b[0] != SID_REVISION || b[1] > kMaxSubs) return 0;
    return 8 + 4 * static_cast<size_t>(b[1]);
}

// p must already have passed sid_length, since the count byte is used as is.
std::string sid_text(const void *p) {
    const BYTE *b = static_cast<const BYTE *>(p);
    std::string s = "S-1-";
    // When either of the top two authority bytes is set, the authority is 2^32 or more, and all
    // six bytes print as twelve hex digits. Smaller authorities print in decimal, so authority 5
    // gives S-1-5.
    if (b[2] || b[3]) {
        static const char hex[] = "0123456789abcdef";
        s += "0x";
        for (int k = 2; k < 8; ++k) {
            s += hex[b[k] >> 4];
            s += hex[b[k] & 15];
        }
    } else {
        uint64_t authority = 0;
        for (int k = 2; k < 8; ++k) authority = (authority << 8) | b[k];
        s += std::to_string(authority);
    }
    for (int k = 0; k < b[1]; ++k) {
        s += '-';
        s += std::to_string(get32(b + 8 + 4 * k));
    }
    return s;
}

// Only two-character names are looked up. Clearing bit 0x20 turns ASCII lowercase letters into
// uppercase, so "ba" finds BA.
const char *sid_of_alias(WStringView alias, bool ignore_case) {
    if (alias.size() != 2) return nullptr;
    WCHAR a = alias[0], b = alias[1];
    if (ignore_case) {
        a &= ~0x20;
        b &= ~0x20;
    }
    for (const Alias &x : kAliases)
        if (a == x.name[0] && b == x.name[1]) return x.sid;
    return nullptr;
}

// Matches only the exact text, so the SID must be in sid_text's form, such as the output of
// sid_canonical.
const char16_t *alias_of_sid(std::string_view sid) {
    for (const Alias &x : kAliases)
        if (sid == x.sid) return x.name;
    return nullptr;
}

// Normalizes SID text by parsing it and printing it again: "s-1-0x5-032" becomes "S-1-5-32". The
// result is empty when the text does not parse.
std::string sid_canonical(WStringView text) {
    std::string bin;
    if (!sid_parse(text, &bin)) return std::string();
    return sid_text(bin.data());
}

}  // namespace pal

using pal::sid_length;

PALAPI BOOL IsValidSid(PSID pSid) { return sid_length(pSid) ? TRUE : FALSE; }

// The length comes from the count byte alone, with no revision check; null gives 0.
PALAPI DWORD GetLengthSid(PSID pSid) {
    if (!pSid) return 0;
    return 8 + 4 * static_cast<DWORD>(static_cast<const BYTE *>(pSid)[1]);
}

// For n = 2 this is 16 bytes.
PALAPI DWORD GetSidLengthRequired(UCHAR n) { return 8 + 4 * static_cast<DWORD>(n); }

PALAPI BOOL EqualSid(PSID a, PSID b) {
    size_t na = sid_length(a), nb = sid_length(b);
    if (!na || !nb) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // On the comparison path the last error is cleared whether or not the SIDs match, so FALSE
    // with ERROR_SUCCESS means unequal.
    SetLastError(ERROR_SUCCESS);
    // Equal lengths are checked first, so memcmp never reads past the shorter SID.
    return na == nb && memcmp(a, b, na) == 0;
}

PALAPI BOOL EqualPrefixSid(PSID a, PSID b) {
    size_t na = sid_length(a), nb = sid_length(b);
    if (!na || !nb) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    const BYTE *pa = static_cast<const BYTE *>(a), *pb = static_cast<const BYTE *>(b);
    SetLastError(ERROR_SUCCESS);
    // Everything but the last sub-authority.
    if (pa[1] != pb[1]) return FALSE;
    // A SID with no sub-authorities compares only its 8-byte header; with four, 8 + 12 = 20 bytes
    // are compared.
    size_t prefix = 8 + 4 * static_cast<size_t>(pa[1] ? pa[1] - 1 : 0);
    return memcmp(pa, pb, prefix) == 0;
}

PALAPI BOOL CopySid(DWORD n, PSID dest, PSID src) {
    size_t need = sid_length(src);
    if (!need) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // A null destination is treated like a buffer that is too small.
    if (!dest || n < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // memmove allows the source and destination to overlap.
    memmove(dest, src, need);
    return TRUE;
}

PALAPI BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count) {
    if (!sid || !authority || count > SID_MAX_SUB_AUTHORITIES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE *b = static_cast<BYTE *>(sid);
    b[0] = SID_REVISION;
    b[1] = count;
    // Only the revision, count and authority are written. The sub-authorities are left as they
    // are, for the caller to set through GetSidSubAuthority.
    memcpy(b + 2, authority->Value, 6);
    return TRUE;
}

PALAPI PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) {
    SetLastError(ERROR_SUCCESS);
    return sid ? reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<BYTE *>(sid) + 2) : nullptr;
}

PALAPI PDWORD GetSidSubAuthority(PSID sid, DWORD n) {
    SetLastError(ERROR_SUCCESS);
    // This is the address of the nth 4-byte slot after the 8-byte header. The SID's count is not
    // read, so n must be below it.
    return sid ? reinterpret_cast<PDWORD>(static_cast<BYTE *>(sid) + 8 + 4 * static_cast<size_t>(n)) : nullptr;
}

PALAPI PUCHAR GetSidSubAuthorityCount(PSID sid) {
    SetLastError(ERROR_SUCCESS);
    return sid ? static_cast<PUCHAR>(sid) + 1 : nullptr;
}

PALAPI BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                                     DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID *out) {
    if (out) *out = nullptr;
    // Only eight sub-authority values are passed in. The first count of them are copied and the
    // rest are ignored.
    if (!authority || !out || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The block comes from calloc, which matches the free in FreeSid.
    BYTE *b = static_cast<BYTE *>(calloc(1, 8 + 4 * static_cast<size_t>(count)));
    if (!b) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    b[0] = SID_REVISION;
    b[1] = count;
    memcpy(b + 2, authority->Value, 6);
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    memcpy(b + 8, subs, 4 * static_cast<size_t>(count));
    *out = b;
    return TRUE;
}

// Returns null, the value that reports success.
PALAPI PVOID FreeSid(PSID sid) {
    free(sid);
    return nullptr;
}

namespace {

// The SID of a well-known type; empty when the type is not supported, or needs a domain SID that is missing.
std::string well_known(WELL_KNOWN_SID_TYPE type, PSID domain) {
    switch (type) {
    case WinNullSid: return pal::sid_make(0, {0});
    case WinWorldSid: return pal::sid_make(1, {0});
    case WinLocalSid: return pal::sid_make(2, {0});
    case WinCreatorOwnerSid: return pal::sid_make(3, {0});
    case WinCreatorGroupSid: return pal::sid_make(3, {1});
    case WinNtAuthoritySid: return pal::sid_make(5, {});
    case WinDialupSid: return pal::sid_make(5, {1});
    case WinNetworkSid: return pal::sid_make(5, {2});
    case WinBatchSid: return pal::sid_make(5, {3});
    case WinInteractiveSid: return pal::sid_make(5, {4});
    case WinServiceSid: return pal::sid_make(5, {6});
    case WinAnonymousSid: return pal::sid_make(5, {7});
    case WinSelfSid: return pal::sid_make(5, {10});
    case WinAuthenticatedUserSid: return pal::sid_make(5, {11});
    case WinRestrictedCodeSid: return pal::sid_make(5, {12});
    case WinTerminalServerSid: return pal::sid_make(5, {13});
    case WinLocalSystemSid: return pal::sid_make(5, {18});
    case WinLocalServiceSid: return pal::sid_make(5, {19});
    case WinNetworkServiceSid: return pal::sid_make(5, {20});
    case WinBuiltinDomainSid: return pal::sid_make(5, {32});
    case WinBuiltinAdministratorsSid: return pal::sid_make(5, {32, 544});
    case WinBuiltinUsersSid: return pal::sid_make(5, {32, 545});
    case WinBuiltinGuestsSid: return pal::sid_make(5, {32, 546});
    case WinBuiltinPowerUsersSid: return pal::sid_make(5, {32, 547});
    case WinAccountAdministratorSid:
    case WinAccountGuestSid:
    case WinAccountDomainAdminsSid:
    case WinAccountDomainUsersSid: {
        // The domain's SID followed by the account's RID.
        size_t n = sid_length(domain);
        const BYTE *d = static_cast<const BYTE *>(domain);
        // A domain already at the maximum has no room for one more sub-authority.
        if (!n || d[1] >= SID_MAX_SUB_AUTHORITIES) return std::string();
        DWORD rid = type == WinAccountAdministratorSid ? DOMAIN_USER_RID_ADMIN
                    : type == WinAccountGuestSid       ? DOMAIN_USER_RID_GUEST
                    : type == WinAccountDomainAdminsSid ? DOMAIN_GROUP_RID_ADMINS
                                                        : DOMAIN_GROUP_RID_USERS;
        // The domain SID is copied, its count is raised by one and the RID is appended. A domain
        // with four sub-authorities (24 bytes) yields 28 bytes with count 5.
        std::string s(reinterpret_cast<const char *>(d), n);
        s[1] = static_cast<char>(d[1] + 1);
        for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>(rid >> (8 * k)));
        return s;
    }
    default: return std::string();
    }
}

// Must list the same four types that well_known builds from a domain. Callers then check or derive
// a domain exactly when well_known will read one.
bool needs_domain(WELL_KNOWN_SID_TYPE type) {
    return type == WinAccountAdministratorSid || type == WinAccountGuestSid || type == WinAccountDomainAdminsSid ||
           type == WinAccountDomainUsersSid;
}

// Serves both string forms. The text is ASCII, so each char is widened by a plain cast, and the
// loop runs to i == size to write the terminator. The string comes from LocalAlloc.
template <class Char> BOOL sid_to_string(PSID sid, Char **out) {
    if (!out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *out = nullptr;
    if (!sid_length(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    std::string text = pal::sid_text(sid);
    Char *mem = static_cast<Char *>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(Char)));
    if (!mem) return FALSE;
    for (size_t i = 0; i <= text.size(); ++i) mem[i] = static_cast<Char>(i < text.size() ? text[i] : 0);
    *out = mem;
    return TRUE;
}

// present tells a null input pointer apart from empty text, since the view alone cannot.
BOOL string_to_sid(WStringView text, bool present, PSID *out) {
    if (!out || !present) {
        if (out) *out = nullptr;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *out = nullptr;
    std::string bin;
    // Text of exactly two characters is read only as an alias, ignoring case; text of any other
    // length must be in S-1- form.
    if (text.size() == 2) {
        if (const char *sid = pal::sid_of_alias(text, true)) pal::sid_parse(pal::utf8_to_utf16(sid), &bin);
    } else {
        pal::sid_parse(text, &bin);
    }
    // A successful parse always yields at least the 8-byte header, so an empty bin means an
    // unknown alias or a failed parse.
    if (bin.empty()) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    void *mem = LocalAlloc(LMEM_FIXED, bin.size());
    if (!mem) return FALSE;
    memcpy(mem, bin.data(), bin.size());
    *out = mem;
    return TRUE;
}

}  // namespace

PALAPI BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD *cb) {
    if (!cb) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A domain type with an invalid or missing domain fails before anything is built.
    if (needs_domain(type) && !sid_length(domain)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string s = well_known(type, domain);
    if (s.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null buffer or a short *cb is a size query: the needed size goes back in *cb with
    // ERROR_INSUFFICIENT_BUFFER. WinBuiltinAdministratorsSid, for example, needs 16 bytes.
    if (!sid || *cb < s.size()) {
        *cb = static_cast<DWORD>(s.size());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(sid, s.data(), s.size());
    *cb = static_cast<DWORD>(s.size());
    return TRUE;
}

PALAPI BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    size_t n = sid_length(sid);
    if (!n) return FALSE;
    std::string s;
    if (needs_domain(type)) {
        // The account RID under whatever domain the SID names.
        const BYTE *b = static_cast<const BYTE *>(sid);
        // The last sub-authority is taken as the RID and the rest as the domain, which needs at
        // least one sub-authority of its own.
        if (b[1] < 2) return FALSE;
        // n - 4 drops the RID, and the copy's count is lowered to match. well_known then appends
        // the type's RID, and the result must equal the whole SID.
        std::string domain(reinterpret_cast<const char *>(b), n - 4);
        domain[1] = static_cast<char>(b[1] - 1);
        s = well_known(type, domain.data());
    } else {
        s = well_known(type, nullptr);
    }
    // Unsupported types build an empty string and so never match.
    return !s.empty() && s.size() == n && memcmp(s.data(), sid, n) == 0;
}

PALAPI BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR *StringSid) { return sid_to_string(Sid, StringSid); }
PALAPI BOOL ConvertSidToStringSidA(PSID Sid, LPSTR *StringSid) { return sid_to_string(Sid, StringSid); }

PALAPI BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID *Sid) {
    return string_to_sid(pal::wview(StringSid), StringSid != nullptr, Sid);
}

PALAPI BOOL ConvertStringSidToSidA(LPCSTR StringSid, PSID *Sid) {
    // The narrow text is widened first. present comes from the original pointer, because a null
    // input may widen to empty text.
    WString w = pal::wide_text(StringSid);
    return string_to_sid(w, StringSid != nullptr, Sid);
}

// ---- global memory ----

PALAPI HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    // A zero-byte request still gets one byte, so a non-null block comes back. The returned
    // pointer is itself the handle.
    void *p = (flags & GMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Returns null, the value that reports success.
PALAPI HGLOBAL GlobalFree(HGLOBAL mem) {
    free(mem);
    return nullptr;
}

// The handle is the block's address, so locking just returns it; null sets ERROR_INVALID_HANDLE.
PALAPI LPVOID GlobalLock(HGLOBAL mem) {
    if (!mem) SetLastError(ERROR_INVALID_HANDLE);
    return mem;
}

PALAPI BOOL GlobalUnlock(HGLOBAL mem) {
    // Fixed blocks are never locked: FALSE with no error, as for Windows' fixed memory.
    (void)mem;
    SetLastError(ERROR_SUCCESS);
    return FALSE;
}
