// Names: CertGetNameString, CertNameToStr and CertStrToName. The counted-text protocol of the first two is one
// helper (give_text) for both character widths; the A forms convert through UTF-8 (pal's ANSI code page).
#include <string.h>

#include <algorithm>
#include <optional>

#include "certs/cert.h"
#include "certs/codec.h"
#include "internal/text.h"
#include "internal/utf.h"

namespace pal::certs {

namespace {

// The X.500 keys, the first of each identifier being the one written.
struct Key {
    const char *key;
    const char *oid;
};
// Order matters: key_of returns the first entry for an OID, so the entries above the "Also read"
// group are the ones written, while oid_for_key compares ignoring case against every entry, so
// "email=" and "E=" both give szOID_RSA_emailAddr.
constexpr Key kKeys[] = {
    {"CN", szOID_COMMON_NAME},
    {"L", szOID_LOCALITY_NAME},
    {"O", szOID_ORGANIZATION_NAME},
    {"OU", szOID_ORGANIZATIONAL_UNIT_NAME},
    {"E", szOID_RSA_emailAddr},
    {"C", szOID_COUNTRY_NAME},
    {"S", szOID_STATE_OR_PROVINCE_NAME},
    {"STREET", szOID_STREET_ADDRESS},
    {"T", szOID_TITLE},
    {"G", szOID_GIVEN_NAME},
    {"I", szOID_INITIALS},
    {"SN", szOID_SUR_NAME},
    {"DC", szOID_DOMAIN_COMPONENT},
    {"SERIALNUMBER", szOID_DEVICE_SERIAL_NUMBER},
    {"PostalCode", szOID_POSTAL_CODE},
    {"Description", szOID_DESCRIPTION},
    // Also read:
    {"Email", szOID_RSA_emailAddr},
    {"ST", szOID_STATE_OR_PROVINCE_NAME},
    {"Title", szOID_TITLE},
    {"GivenName", szOID_GIVEN_NAME},
    {"Initials", szOID_INITIALS},
};

// Linear search by dotted OID; null means the OID has no key, and name_to_str then writes "OID."
// followed by the dotted form.
const char *key_of(const std::string &oid) {
    for (const Key &k : kKeys)
        if (oid == k.oid) return k.key;
    return nullptr;
}

// The counted-text protocol: no buffer (or no room) gives the count needed with the terminator; otherwise as much as
// fits, terminated, and the count written with the terminator.
template <class Char, class Text> DWORD give_text(const Text &text, Char *buf, DWORD cch) {
    // A null buffer or a zero count only asks for the size, e.g. 4 for "abc".
    if (!buf || cch == 0) return static_cast<DWORD>(text.size() + 1);
    // A short buffer truncates rather than failing: "abc" with cch 2 writes "a" and a terminator
    // and returns 2.
    size_t n = std::min<size_t>(text.size(), cch - 1);
    // Each code unit is cast to Char; callers pass text already in Char's encoding (UTF-16 for W,
    // UTF-8 for A), so the A forms count bytes.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<Char>(text[i]);
    buf[n] = 0;
    return static_cast<DWORD>(n + 1);
}

// Decodes the value when its tag is a string type; otherwise, or if decoding throws, the value is
// '#' and the uppercase hex of the attribute's whole encoding.
WString value_text(const NameAttr &a) {
    if (der::rdn_type_of(a.tag)) {
        try {
            return der::text_of(a.tag, a.content);
        } catch (const der::Error &) {
        }
    }
    // Example: whole bytes 0x01 0xAB give "#01AB".
    static const char hex[] = "0123456789ABCDEF";
    WString out = u"#";
    for (char b : a.whole) {
        out += static_cast<WCHAR>(hex[static_cast<BYTE>(b) >> 4]);
        out += static_cast<WCHAR>(hex[static_cast<BYTE>(b) & 15]);
    }
    return out;
}

// True for a leading or trailing space or any character that would otherwise read as a separator,
// key delimiter or quote; an empty value is never quoted.
bool needs_quotes(const WString &v) {
    if (v.empty()) return false;
    if (v.front() == u' ' || v.back() == u' ') return true;
    for (WCHAR c : v)
        if (c == u',' || c == u'+' || c == u'=' || c == u'"' || c == u'\r' || c == u'\n' || c == u'<' || c == u'>' ||
            c == u'#' || c == u';')
            return true;
    return false;
}

// Returns an empty string when the name does not decode, so give_text then reports a count of 1.
WString name_to_str(std::string_view der_name, DWORD type) {
    std::vector<NameAttr> attrs;
    try {
        attrs = decode_name(der_name);
    } catch (const der::Error &) {
        return WString();
    }
    // The low 16 bits pick the form (simple, OID or X.500 keys); the high bits carry the
    // separator, reverse and quoting flags.
    DWORD form = type & 0xFFFF;
    // Semicolon wins over CRLF when both are set; comma and space is the default.
    WStringView rdn_sep = (type & CERT_NAME_STR_SEMICOLON_FLAG) ? WStringView(u"; ")
                          : (type & CERT_NAME_STR_CRLF_FLAG)    ? WStringView(u"\r\n")
                                                                : WStringView(u", ");
    WStringView attr_sep = (type & CERT_NAME_STR_NO_PLUS_FLAG) ? WStringView(u" ") : WStringView(u" + ");
    // RDNs in encoded order, or reversed; attributes inside an RDN keep their order.
    std::vector<std::vector<const NameAttr *>> rdns;
    // a.rdn is the index of the RDN the attribute came from; the groups hold pointers into attrs,
    // which stays unchanged until return.
    for (const NameAttr &a : attrs) {
        if (rdns.size() <= a.rdn) rdns.resize(a.rdn + 1);
        rdns[a.rdn].push_back(&a);
    }
    if (type & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
    WString out;
    bool first_rdn = true;
    for (const auto &rdn : rdns) {
        if (!first_rdn) out += rdn_sep;
        first_rdn = false;
        bool first_attr = true;
        for (const NameAttr *a : rdn) {
            if (!first_attr) out += attr_sep;
            first_attr = false;
            // The OID form writes the dotted OID with no "OID." prefix; the X.500 form uses the
            // first key in kKeys or "OID." plus the dotted OID; the simple form writes values
            // only.
            if (form == CERT_OID_NAME_STR) {
                out += utf8_to_utf16(a->oid) + u"=";
            } else if (form != CERT_SIMPLE_NAME_STR) {
                const char *k = key_of(a->oid);
                out += utf8_to_utf16(k ? std::string(k) : "OID." + a->oid) + u"=";
            }
            WString v = value_text(*a);
            // Quoting wraps the value and doubles inner quotes: a"b, becomes "a""b,". The simple
            // form is never quoted.
            if (!(type & CERT_NAME_STR_NO_QUOTING_FLAG) && form != CERT_SIMPLE_NAME_STR && needs_quotes(v)) {
                WString q = u"\"";
                for (WCHAR c : v) {
                    q += c;
                    if (c == u'"') q += c;
                }
                v = q + u"\"";
            }
            out += v;
        }
    }
    return out;
}

// ---- CertStrToName ----

struct ParseError {
    size_t at;
};

// Only space and tab; CR and LF count as blanks only where str_to_name's skip_blanks allows them.
bool is_blank(WCHAR c) { return c == u' ' || c == u'\t'; }

// Known keys match ignoring case; otherwise an optional "OID." prefix is dropped and the rest must
// pass der::oid, else the empty string signals an unknown key.
std::string oid_for_key(WStringView key) {
    std::string k = utf16_to_utf8(key);
    for (const Key &e : kKeys)
        if (strcasecmp(k.c_str(), e.key) == 0) return e.oid;
    if (k.size() > 4 && strncasecmp(k.c_str(), "OID.", 4) == 0) k = k.substr(4);
    try {
        der::oid(k);
    } catch (const der::Error &) {
        return std::string();
    }
    return k;
}

// Tag choice, in order: email and domain component always IA5, country and device serial always
// Printable; then the force-UTF-8 flag; then Printable if the text fits; then UTF-8 if enabled;
// else BMP.
std::string encode_value(const std::string &oid, const WString &v, DWORD flags) {
    BYTE tag;
    if (oid == szOID_RSA_emailAddr || oid == szOID_DOMAIN_COMPONENT) tag = der::kIa5;
    else if (oid == szOID_COUNTRY_NAME || oid == szOID_DEVICE_SERIAL_NUMBER) tag = der::kPrintable;
    else if (flags & CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG) tag = der::kUtf8;
    else if (der::printable(v)) tag = der::kPrintable;
    else if (flags & CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG) tag = der::kUtf8;
    else tag = der::kBmp;
    // text_content may throw for text the tag cannot hold; str_to_name turns that into a parse
    // error at the value.
    return der::tlv(tag, der::text_content(tag, v));
}

std::string str_to_name(WStringView s, DWORD type) {
    // With any separator flag set, only the flagged characters split RDNs and CR/LF stop being
    // blanks; with none set, both ',' and ';' split.
    bool only = type & (CERT_NAME_STR_SEMICOLON_FLAG | CERT_NAME_STR_COMMA_FLAG | CERT_NAME_STR_CRLF_FLAG);
    auto rdn_sep = [&](WCHAR c) {
        if (!only) return c == u',' || c == u';';
        return ((type & CERT_NAME_STR_SEMICOLON_FLAG) && c == u';') || ((type & CERT_NAME_STR_COMMA_FLAG) && c == u',') ||
               ((type & CERT_NAME_STR_CRLF_FLAG) && (c == u'\r' || c == u'\n'));
    };
    // With the no-plus flag a '+' is an ordinary value character, so every RDN holds one
    // attribute.
    auto attr_sep = [&](WCHAR c) { return c == u'+' && !(type & CERT_NAME_STR_NO_PLUS_FLAG); };
    std::vector<std::string> rdns;
    std::string rdn;
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < s.size() && (is_blank(s[i]) || (!only && (s[i] == u'\r' || s[i] == u'\n')))) ++i;
    };
    skip_blanks();
    // Blank input encodes as an empty SEQUENCE, a name with no RDNs.
    if (i == s.size()) return der::tlv(der::kSeq, "");
    while (true) {
        skip_blanks();
        size_t key_at = i;
        while (i < s.size() && s[i] != u'=' && !rdn_sep(s[i]) && !attr_sep(s[i])) ++i;
        if (i == s.size() || s[i] != u'=') throw ParseError{key_at};
        size_t key_end = i;
        while (key_end > key_at && is_blank(s[key_end - 1])) --key_end;
        std::string oid = oid_for_key(s.substr(key_at, key_end - key_at));
        if (oid.empty()) throw ParseError{key_at};
        ++i;
        while (i < s.size() && is_blank(s[i])) ++i;
        size_t value_at = i;
        WString value;
        // Inside quotes a doubled quote stands for one quote and separators are literal; an
        // unclosed quote is an error at the opening quote.
        if (i < s.size() && s[i] == u'"') {
            ++i;
            while (true) {
                if (i == s.size()) throw ParseError{value_at};
                if (s[i] == u'"') {
                    if (i + 1 < s.size() && s[i + 1] == u'"') {
                        value += u'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += s[i++];
            }
            while (i < s.size() && is_blank(s[i])) ++i;
            // After the closing quote only blanks may come before the next separator, so "CN="a"b"
            // fails at b.
            if (i < s.size() && !rdn_sep(s[i]) && !attr_sep(s[i])) throw ParseError{i};
        } else {
            while (i < s.size() && !rdn_sep(s[i]) && !attr_sep(s[i])) value += s[i++];
            while (!value.empty() && is_blank(value.back())) value.pop_back();
        }
        // Each attribute becomes SEQUENCE {OID, value} appended to the current RDN; an encoding
        // failure is reported at the value's start.
        try {
            rdn += der::tlv(der::kSeq, der::oid(oid) + encode_value(oid, value, type));
        } catch (const der::Error &) {
            throw ParseError{value_at};
        }
        // A '+' keeps collecting into the same RDN; a '+' at the very end fails on the next pass
        // because no key follows.
        if (i < s.size() && attr_sep(s[i])) {
            ++i;
            continue;
        }
        // Anything else closes the RDN as a SET. Example: "CN=a + O=b, C=US" gives two SETs, the
        // first holding CN and O.
        rdns.push_back(der::tlv(der::kSet, rdn));
        rdn.clear();
        if (i == s.size()) break;
        ++i;  // an RDN separator
        skip_blanks();
        if (i == s.size()) break;  // a trailing separator
    }
    // Reversal moves whole RDNs, so attributes inside a multi-valued RDN keep their order, as in
    // name_to_str.
    if (type & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
    std::string all;
    for (const std::string &r : rdns) all += r;
    return der::tlv(der::kSeq, all);
}

template <class Char> BOOL str_to_name_common(DWORD encoding, WStringView text, const Char *original, DWORD type,
                                              BYTE *out, DWORD *pcb, const Char **error_at) {
    // error_at is cleared first so it is null on every path but a parse error.
    if (error_at) *error_at = nullptr;
    DWORD form = type & 0xFFFF;
    // Only the X.500 and OID forms are accepted; both parse the same syntax, since str_to_name
    // reads only the flag bits of type.
    if (!(encoding & X509_ASN_ENCODING) || !original || !pcb || (form != CERT_X500_NAME_STR && form != CERT_OID_NAME_STR)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::string der_name;
    try {
        der_name = str_to_name(text, type);
    } catch (const ParseError &e) {
        // Example: with the error at UTF-16 index 2 and the first two characters "é" and "x", the
        // UTF-8 prefix is 3 bytes, so error_at is original + 3.
        if (error_at) {
            // The offending character in the caller's text (for narrow text, the byte where that character starts).
            if constexpr (sizeof(Char) == sizeof(WCHAR)) {
                *error_at = original + e.at;
            } else {
                *error_at = original + utf16_to_utf8(text.substr(0, e.at)).size();
            }
        }
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING));
        return FALSE;
    }
    return give_bytes(Out{out, pcb}, der_name);
}

// ---- CertGetNameString ----

std::vector<AltName> alt_names(const CERT_INFO &info, bool issuer) {
    // Only the first extension with the *_ALT_NAME2 OID is read; an undecodable one gives no
    // alternative names rather than an error.
    const char *oid = issuer ? szOID_ISSUER_ALT_NAME2 : szOID_SUBJECT_ALT_NAME2;
    for (DWORD i = 0; i < info.cExtension; ++i) {
        const CERT_EXTENSION &e = info.rgExtension[i];
        if (strcmp(e.pszObjId, oid) != 0) continue;
        try {
            return decode_alt_names(std::string_view(reinterpret_cast<const char *>(e.Value.pbData), e.Value.cbData));
        } catch (const der::Error &) {
            return {};
        }
    }
    return {};
}

// The first match in encoded order wins.
std::optional<WString> first_attr(const std::vector<NameAttr> &attrs, const char *oid) {
    for (const NameAttr &a : attrs)
        if (a.oid == oid) return value_text(a);
    return std::nullopt;
}

std::optional<WString> first_alt(const std::vector<AltName> &names, DWORD choice) {
    for (const AltName &a : names)
        if (a.choice == choice) return a.text;
    return std::nullopt;
}

// Falls back through CN, OU, O and the email attribute, then the first RFC 822 alternative name;
// empty if none.
WString simple_display(const std::vector<NameAttr> &attrs, const std::vector<AltName> &alts) {
    for (const char *oid : {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME, szOID_ORGANIZATION_NAME,
                            szOID_RSA_emailAddr})
        if (auto v = first_attr(attrs, oid)) return *v;
    return first_alt(alts, CERT_ALT_NAME_RFC822_NAME).value_or(WString());
}

WString name_string(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, void *para) {
    // A missing context yields an empty string, which the API forms return as a count of 1.
    if (!ctx || !ctx->pCertInfo) return WString();
    const CERT_INFO &info = *ctx->pCertInfo;
    bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
    const CERT_NAME_BLOB &name = issuer ? info.Issuer : info.Subject;
    std::string_view name_der(reinterpret_cast<const char *>(name.pbData), name.cbData);
    std::vector<NameAttr> attrs;
    // A name that does not decode leaves attrs empty, so attribute lookups find nothing while
    // alternative names still apply.
    try {
        attrs = decode_name(name_der);
    } catch (const der::Error &) {
    }
    switch (type) {
    case CERT_NAME_SIMPLE_DISPLAY_TYPE: return simple_display(attrs, alt_names(info, issuer));
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
        // The friendly-name property is consulted only for the subject; the issuer goes straight
        // to the simple display name.
        if (!issuer) {
            // The property probe can set the last error when the property is absent, so the
            // caller's value is saved and restored on both paths.
            DWORD cb = 0, saved = GetLastError();
            if (CertGetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb) && cb >= sizeof(WCHAR)) {
                WString v(cb / sizeof(WCHAR), u'\0');
                CertGetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, v.data(), &cb);
                SetLastError(saved);
                // The stored value carries its terminator; trimming at the first null leaves the
                // text, and an empty one falls through.
                v.resize(wview(v.c_str()).size());
                if (!v.empty()) return v;
            }
            SetLastError(saved);
        }
        return simple_display(attrs, alt_names(info, issuer));
    }
    case CERT_NAME_EMAIL_TYPE:
        if (auto v = first_alt(alt_names(info, issuer), CERT_ALT_NAME_RFC822_NAME)) return *v;
        return first_attr(attrs, szOID_RSA_emailAddr).value_or(WString());
    case CERT_NAME_UPN_TYPE:
        // The UPN is the first other-name whose type OID is the NT principal name and whose value
        // decodes as a string; undecodable ones are skipped.
        for (const AltName &a : alt_names(info, issuer)) {
            if (a.choice != CERT_ALT_NAME_OTHER_NAME || a.oid != szOID_NT_PRINCIPAL_NAME) continue;
            try {
                return decode_any_string(a.value).text;
            } catch (const der::Error &) {
            }
        }
        return WString();
    case CERT_NAME_DNS_TYPE:
        if (auto v = first_alt(alt_names(info, issuer), CERT_ALT_NAME_DNS_NAME)) return *v;
        return first_attr(attrs, szOID_COMMON_NAME).value_or(WString());
    case CERT_NAME_URL_TYPE: return first_alt(alt_names(info, issuer), CERT_ALT_NAME_URL).value_or(WString());
    // para, when given, points to a CertNameToStr type DWORD; without it the simple form is used.
    case CERT_NAME_RDN_TYPE: return name_to_str(name_der, para ? *static_cast<DWORD *>(para) : CERT_SIMPLE_NAME_STR);
    case CERT_NAME_ATTR_TYPE:
        // para is a dotted OID string naming the attribute.
        if (!para) return WString();
        return first_attr(attrs, static_cast<const char *>(para)).value_or(WString());
    default: return WString();
    }
}

// A null blob or data pointer reads as an empty encoding.
std::string_view blob_view(const CERT_NAME_BLOB *b) {
    if (!b || !b->pbData) return {};
    return std::string_view(reinterpret_cast<const char *>(b->pbData), b->cbData);
}

}  // namespace

}  // namespace pal::certs

using namespace pal::certs;

PALAPI DWORD CertGetNameStringW(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, void *para, LPWSTR out, DWORD cch) {
    // The count is in WCHARs including the terminator.
    return give_text(name_string(ctx, type, flags, para), out, cch);
}

PALAPI DWORD CertGetNameStringA(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, void *para, LPSTR out, DWORD cch) {
    // Converted to UTF-8 first, so the count and any truncation are in bytes.
    return give_text(pal::utf16_to_utf8(name_string(ctx, type, flags, para)), out, cch);
}

// The encoding-type argument is not used.
PALAPI DWORD CertNameToStrW(DWORD, PCERT_NAME_BLOB name, DWORD type, LPWSTR out, DWORD cch) {
    return give_text(name_to_str(blob_view(name), type), out, cch);
}

PALAPI DWORD CertNameToStrA(DWORD, PCERT_NAME_BLOB name, DWORD type, LPSTR out, DWORD cch) {
    return give_text(pal::utf16_to_utf8(name_to_str(blob_view(name), type)), out, cch);
}

PALAPI BOOL CertStrToNameW(DWORD encoding, LPCWSTR text, DWORD type, void *, BYTE *out, DWORD *pcb, LPCWSTR *error_at) {
    return str_to_name_common<WCHAR>(encoding, pal::wview(text), text, type, out, pcb, error_at);
}

PALAPI BOOL CertStrToNameA(DWORD encoding, LPCSTR text, DWORD type, void *, BYTE *out, DWORD *pcb, LPCSTR *error_at) {
    // Narrow text is widened for parsing; the narrow original is kept so error_at can point into
    // the caller's buffer.
    WString wide = pal::wide_text(text);
    return str_to_name_common<char>(encoding, wide, text, type, out, pcb, error_at);
}
