// CryptEncodeObject(Ex) and CryptDecodeObject(Ex): one encoder and one decoder per structure type, in a table; the
// entry points only check arguments, find the type and run the output protocol (flat.h).
#include "certs/codec.h"

#include <cstring>
#include <functional>
#include <optional>

#include "internal/utf.h"

namespace pal::certs {

using der::Reader;
using der::Tlv;

namespace {

// ---- pieces shared by several structures ----

std::string bytes_of(const CRYPT_DATA_BLOB &b) {
    // A nonzero length with a null pointer is refused with E_INVALIDARG. A zero length gives an
    // empty string whatever the pointer holds, so callers cannot tell an empty blob from an unset
    // one.
    if (b.cbData && !b.pbData) der::fail(E_INVALIDARG);
    return b.cbData ? std::string(reinterpret_cast<const char *>(b.pbData), b.cbData) : std::string();
}

std::string need_oid_text(LPCSTR s) {
    // A null object identifier is refused with E_INVALIDARG, so no encoder ever writes an
    // identifier from a null pointer.
    if (!s) der::fail(E_INVALIDARG);
    return s;
}

// Wraps already-encoded content in a SEQUENCE tag and length. An empty string gives an empty
// SEQUENCE.
std::string seq(std::string_view content) { return der::tlv(der::kSeq, content); }

// One complete element (a Name, a parameter, an other-name value); anything else cannot be written as one.
std::string one_element(std::string_view s) {
    // any() must read exactly one TLV and end() must then find nothing left. Two elements back to
    // back fail at end(). Every reader error here is reported as CRYPT_E_ASN1_ERROR, not as the
    // reader's own code.
    Reader r(s);
    try {
        r.any();
        r.end();
    } catch (const der::Error &) {
        der::fail(CRYPT_E_ASN1_ERROR);
    }
    return std::string(s);
}

// oid holds dotted text. params holds the whole parameter element, tag and length included, and
// stays empty when the parameters are absent.
struct AlgId {
    std::string oid, params;
};

// Reads the inside of an AlgorithmIdentifier SEQUENCE. Parameters are optional, but at most one
// element may follow the identifier: end() rejects a second one.
AlgId read_alg(std::string_view content) {
    Reader r(content);
    AlgId a;
    a.oid = der::oid_text(r.take(der::kOid));
    if (!r.empty()) a.params = std::string(r.any().whole);
    r.end();
    return a;
}

std::string write_alg(const CRYPT_ALGORITHM_IDENTIFIER &a) {
    // Both inputs are checked before anything is written, so a null identifier or a bad blob fails
    // the whole encode.
    std::string oid = need_oid_text(a.pszObjId);
    std::string params = bytes_of(a.Parameters);
    if (params.empty()) {
        // RSA algorithms carry an explicit NULL; the others (ECDSA among them) none.
        if (oid.rfind("1.2.840.113549.1.1.", 0) == 0 || oid == szOID_OIWSEC_sha1RSASign)
            params = der::tlv(der::kNull, "");
    } else {
        // Caller-supplied parameters are copied only after checking that they form exactly one
        // complete element. Any other bytes are refused and are not embedded as they stand.
        params = one_element(params);
    }
    return seq(der::oid(oid) + params);
}

// Fills the output's identifier and parameter fields through the Flat writer, which supplies their
// storage. Empty params give an empty Parameters blob.
void lay_alg(Flat &f, CRYPT_ALGORITHM_IDENTIFIER *out, const AlgId &a) {
    out->pszObjId = f.str(a.oid);
    f.blob(&out->Parameters, a.params);
}

// Bytes are the bit string's data without the leading unused-bits count byte; the count travels
// separately in cUnusedBits.
void lay_bits(Flat &f, CRYPT_BIT_BLOB *out, const der::Bits &b) {
    out->cbData = static_cast<DWORD>(b.bytes.size());
    out->pbData = f.bytes(b.bytes);
    out->cUnusedBits = b.unused;
}

der::Bits bits_in(const CRYPT_BIT_BLOB &b) {
    if (b.cbData && !b.pbData) der::fail(E_INVALIDARG);
    der::Bits out;
    // der::bits builds BIT STRING content, whose first byte is the unused-bit count. substr(1)
    // drops that byte so bytes keeps only the data, the same shape bits_of gives on decode.
    // Example: cbData 2 gives 3 content bytes, and 2 are kept.
    out.bytes = std::string(der::bits(b.pbData, b.cbData, b.cUnusedBits)).substr(1);
    out.unused = b.cUnusedBits;
    return out;
}

// A named bit list without its trailing zero bits (DER for key usage).
der::Bits without_trailing_zeroes(der::Bits b) {
    // Clears the bits below the declared unused count in the last byte. With unused 3 the mask is
    // 0xFF<<3, which keeps 0xF8 of that byte, so junk in the padding cannot survive the trim.
    if (!b.bytes.empty()) b.bytes.back() = static_cast<char>(static_cast<BYTE>(b.bytes.back()) & (0xFF << b.unused));
    while (!b.bytes.empty() && b.bytes.back() == 0) b.bytes.pop_back();
    b.unused = 0;
    if (!b.bytes.empty()) {
        BYTE last = static_cast<BYTE>(b.bytes.back());
        // This terminates because the last byte is nonzero after the pop loop.
        while (!(last & 1)) {
            last >>= 1;
            ++b.unused;
        }
    }
    return b;
}

// The inverse of bits_in: der::bits puts the unused-count byte back in front, and the result is
// tagged as a BIT STRING.
std::string write_bits(const der::Bits &b) {
    return der::tlv(der::kBits, der::bits(reinterpret_cast<const BYTE *>(b.bytes.data()),
                                          static_cast<DWORD>(b.bytes.size()), b.unused));
}

// ---- public key info ----

struct KeyInfo {
    // alg holds the algorithm identifier that read_alg gives; key is the public key as a decoded
    // bit string.
    AlgId alg;
    der::Bits key;
};

// Reads the inside of a SubjectPublicKeyInfo: an AlgorithmIdentifier SEQUENCE, then a BIT STRING,
// and nothing after it.
KeyInfo read_key_info(std::string_view content) {
    Reader r(content);
    KeyInfo k;
    k.alg = read_alg(r.take(der::kSeq));
    k.key = der::bits_of(r.take(der::kBits));
    r.end();
    return k;
}

std::string write_key_info(const CERT_PUBLIC_KEY_INFO &k) {
    return seq(write_alg(k.Algorithm) + write_bits(bits_in(k.PublicKey)));
}

void lay_key_info(Flat &f, CERT_PUBLIC_KEY_INFO *out, const KeyInfo &k) {
    lay_alg(f, &out->Algorithm, k.alg);
    lay_bits(f, &out->PublicKey, k.key);
}

// ---- extensions ----

struct Ext {
    // oid holds dotted text. critical is false when the BOOLEAN is absent. value holds the content
    // bytes of the OCTET STRING, without its tag.
    std::string oid;
    bool critical = false;
    std::string value;
};

// Reads the inside of the Extensions SEQUENCE; empty content gives an empty vector. Each extension
// is an identifier, an optional BOOLEAN and an OCTET STRING. e.end() rejects any further field.
std::vector<Ext> read_extensions(std::string_view content) {
    std::vector<Ext> out;
    Reader list(content);
    while (!list.empty()) {
        Reader e(list.take(der::kSeq));
        Ext x;
        x.oid = der::oid_text(e.take(der::kOid));
        std::string_view b;
        if (e.take_if(der::kBool, &b)) x.critical = der::boolean_of(b);
        x.value = std::string(e.take(der::kOctets));
        e.end();
        out.push_back(std::move(x));
    }
    return out;
}

std::string write_extensions(DWORD n, const CERT_EXTENSION *exts) {
    // A nonzero count with a null array is refused before any element is read.
    if (n && !exts) der::fail(E_INVALIDARG);
    std::string list;
    for (DWORD i = 0; i < n; ++i) {
        std::string e = der::oid(need_oid_text(exts[i].pszObjId));
        // The critical flag is written only when set, because FALSE is the default and DER omits
        // defaults. A decode of the result therefore gives critical false in that case.
        if (exts[i].fCritical) e += der::boolean(true);
        e += der::tlv(der::kOctets, bytes_of(exts[i].Value));
        list += seq(e);
    }
    // With n zero this still returns an empty SEQUENCE. write_cert_info avoids calling it then,
    // but the encoder for the CERT_EXTENSIONS structure does not.
    return seq(list);
}

void lay_extensions(Flat &f, DWORD *count, PCERT_EXTENSION *array, const std::vector<Ext> &exts) {
    *count = static_cast<DWORD>(exts.size());
    // The output array is null when there are no extensions. Otherwise every entry is taken from f
    // before any entry's identifier or value is laid out.
    CERT_EXTENSION *a = exts.empty() ? nullptr : f.take<CERT_EXTENSION>(exts.size());
    *array = a;
    for (size_t i = 0; i < exts.size(); ++i) {
        a[i].pszObjId = f.str(exts[i].oid);
        a[i].fCritical = exts[i].critical ? TRUE : FALSE;
        f.blob(&a[i].Value, exts[i].value);
    }
}

// ---- the certificate ----

struct CertInfo {
    DWORD version = CERT_V1;
    // serial_le is the serial number in the little-endian order that CERT_INFO.SerialNumber uses,
    // converted from the big-endian INTEGER.
    std::string serial_le;
    AlgId sig;
    // issuer and subject are whole encoded Name elements, tag included, as CERT_INFO's name blobs
    // hold them.
    std::string issuer, subject;
    FILETIME not_before{}, not_after{};
    KeyInfo key;
    // The unique IDs are empty when absent.
    der::Bits issuer_uid, subject_uid;
    std::vector<Ext> exts;
};

CertInfo read_cert_info(std::string_view tbs_content) {
    Reader r(tbs_content);
    CertInfo c;
    std::string_view v;
    // The version sits inside an explicit [0] wrapper around an INTEGER. When it is absent,
    // CertInfo keeps CERT_V1. The wrapper must hold only that INTEGER.
    if (r.take_if(der::context_constructed(0), &v)) {
        Reader vr(v);
        c.version = der::small_uint(vr.take(der::kInt));
        vr.end();
    }
    c.serial_le = der::integer_to_le(r.take(der::kInt));
    c.sig = read_alg(r.take(der::kSeq));
    // The issuer is only checked to be a SEQUENCE and is kept whole. Its inner structure is not
    // parsed here; decode_name reads it on demand.
    Tlv issuer = r.any();
    if (issuer.tag != der::kSeq) der::fail(CRYPT_E_ASN1_BADTAG);
    c.issuer = std::string(issuer.whole);
    Reader validity(r.take(der::kSeq));
    // Validity is exactly two time elements. der::time_of decides which time tags it accepts.
    c.not_before = der::time_of(validity.any());
    c.not_after = der::time_of(validity.any());
    validity.end();
    Tlv subject = r.any();
    if (subject.tag != der::kSeq) der::fail(CRYPT_E_ASN1_BADTAG);
    c.subject = std::string(subject.whole);
    c.key = read_key_info(r.take(der::kSeq));
    // The unique IDs are implicitly tagged [1] and [2], so the tagged content is read directly as
    // bit string content.
    if (r.take_if(der::context(1), &v)) c.issuer_uid = der::bits_of(v);
    if (r.take_if(der::context(2), &v)) c.subject_uid = der::bits_of(v);
    // Extensions sit inside an explicit [3] wrapper holding exactly one SEQUENCE.
    if (r.take_if(der::context_constructed(3), &v)) {
        Reader er(v);
        c.exts = read_extensions(er.take(der::kSeq));
        er.end();
    }
    // Any field after the extensions makes the decode fail.
    r.end();
    return c;
}

void lay_cert_info_rep(Flat &f, const CertInfo &c) {
    // The CERT_INFO is taken from f before any of its strings or blobs. Fields are filled in the
    // same order the DER fields were read.
    CERT_INFO *i = f.take<CERT_INFO>();
    i->dwVersion = c.version;
    f.blob(&i->SerialNumber, c.serial_le);
    lay_alg(f, &i->SignatureAlgorithm, c.sig);
    f.blob(&i->Issuer, c.issuer);
    i->NotBefore = c.not_before;
    i->NotAfter = c.not_after;
    f.blob(&i->Subject, c.subject);
    lay_key_info(f, &i->SubjectPublicKeyInfo, c.key);
    lay_bits(f, &i->IssuerUniqueId, c.issuer_uid);
    lay_bits(f, &i->SubjectUniqueId, c.subject_uid);
    lay_extensions(f, &i->cExtension, &i->rgExtension, c.exts);
}

// An empty name blob is encoded as an empty SEQUENCE, which is an empty Name. Anything else must
// be exactly one element.
std::string name_or_empty(const CERT_NAME_BLOB &b) {
    std::string s = bytes_of(b);
    return s.empty() ? seq("") : one_element(s);
}

std::string write_cert_info(const CERT_INFO &i) {
    std::string t;
    // Version 1 is the DER default and is left out; any other value is written inside an explicit
    // [0] wrapper.
    if (i.dwVersion != CERT_V1) t += der::tlv(der::context_constructed(0), der::integer(i.dwVersion));
    if (i.SerialNumber.cbData && !i.SerialNumber.pbData) der::fail(E_INVALIDARG);
    // integer_le turns the little-endian serial bytes into a DER INTEGER. The pointer check comes
    // first because integer_le reads the bytes directly.
    t += der::integer_le(i.SerialNumber.pbData, i.SerialNumber.cbData);
    t += write_alg(i.SignatureAlgorithm);
    t += name_or_empty(i.Issuer);
    t += seq(der::time(i.NotBefore) + der::time(i.NotAfter));
    t += name_or_empty(i.Subject);
    t += write_key_info(i.SubjectPublicKeyInfo);
    // Both unique-ID blobs are checked before either is written.
    if (i.IssuerUniqueId.cbData && !i.IssuerUniqueId.pbData) der::fail(E_INVALIDARG);
    if (i.SubjectUniqueId.cbData && !i.SubjectUniqueId.pbData) der::fail(E_INVALIDARG);
    // A zero-length unique ID is left out entirely instead of being written as an empty bit
    // string, matching the decoder, which gives empty IDs when the fields are absent.
    if (i.IssuerUniqueId.cbData)
        t += der::tlv(der::context(1),
                      der::bits(i.IssuerUniqueId.pbData, i.IssuerUniqueId.cbData, i.IssuerUniqueId.cUnusedBits));
    if (i.SubjectUniqueId.cbData)
        t += der::tlv(der::context(2),
                      der::bits(i.SubjectUniqueId.pbData, i.SubjectUniqueId.cbData, i.SubjectUniqueId.cUnusedBits));
    // The [3] wrapper appears only when there is at least one extension, so a version 3
    // certificate with none has no extensions field.
    if (i.cExtension) t += der::tlv(der::context_constructed(3), write_extensions(i.cExtension, i.rgExtension));
    return seq(t);
}

struct Signed {
    std::string tbs;
    AlgId alg;
    der::Bits sig;
};

// The whole input must be one SEQUENCE with nothing after it. Inside it come the to-be-signed
// SEQUENCE, kept whole with its tag, the signature algorithm and the signature BIT STRING.
Signed read_signed(std::string_view der_bytes) {
    Reader outer(der_bytes);
    Reader r(outer.take(der::kSeq));
    outer.end();
    Signed s;
    Tlv tbs = r.any();
    if (tbs.tag != der::kSeq) der::fail(CRYPT_E_ASN1_BADTAG);
    s.tbs = std::string(tbs.whole);
    s.alg = read_alg(r.take(der::kSeq));
    s.sig = der::bits_of(r.take(der::kBits));
    r.end();
    return s;
}

// ---- alternative names ----

std::vector<AltName> read_alt_names(std::string_view der_bytes) {
    // The input must be exactly one SEQUENCE of GeneralName elements. The context tag of each
    // element picks its choice.
    Reader outer(der_bytes);
    Reader r(outer.take(der::kSeq));
    outer.end();
    std::vector<AltName> out;
    while (!r.empty()) {
        Tlv t = r.any();
        AltName a;
        switch (t.tag) {
        case der::context_constructed(0): {
            a.choice = CERT_ALT_NAME_OTHER_NAME;
            Reader o(t.content);
            a.oid = der::oid_text(o.take(der::kOid));
            // otherName is an identifier followed by an explicit [0]. The value kept is the
            // content of that [0], meaning the inner element, which is what write_alt_names wraps
            // again.
            a.value = std::string(o.take(der::context_constructed(0)));
            o.end();
            break;
        }
        case der::context(1):
        case der::context(2):
        case der::context(6):
            // The email, DNS and URL choices are all IA5 text under implicit tags [1], [2] and
            // [6]. text_of checks and converts the characters.
            a.choice = t.tag == der::context(1)   ? CERT_ALT_NAME_RFC822_NAME
                       : t.tag == der::context(2) ? CERT_ALT_NAME_DNS_NAME
                                                  : CERT_ALT_NAME_URL;
            a.text = der::text_of(der::kIa5, t.content);
            break;
        case der::context_constructed(4):
            a.choice = CERT_ALT_NAME_DIRECTORY_NAME;
            // directoryName is an explicit [4] whose content must be exactly one Name element.
            // That element is kept whole.
            a.value = one_element(t.content);
            break;
        case der::context(7):
            a.choice = CERT_ALT_NAME_IP_ADDRESS;
            // The IP address is kept as raw octets; no length is checked here.
            a.value = std::string(t.content);
            break;
        case der::context(8):
            a.choice = CERT_ALT_NAME_REGISTERED_ID;
            // registeredID is an implicit [8], so its content is the bare identifier body.
            a.oid = der::oid_text(t.content);
            break;
        case der::context_constructed(3):
        // x400Address and ediPartyName are known choices but unsupported, so they report
        // CRYPT_E_ASN1_CHOICE. Any other tag is CRYPT_E_ASN1_BADTAG.
        case der::context_constructed(5): der::fail(CRYPT_E_ASN1_CHOICE);
        default: der::fail(CRYPT_E_ASN1_BADTAG);
        }
        out.push_back(std::move(a));
    }
    return out;
}

void lay_alt_names(Flat &f, const std::vector<AltName> &names) {
    CERT_ALT_NAME_INFO *info = f.take<CERT_ALT_NAME_INFO>();
    info->cAltEntry = static_cast<DWORD>(names.size());
    // The entry array is null for an empty list. Otherwise it is taken whole before the per-entry
    // data.
    CERT_ALT_NAME_ENTRY *e = names.empty() ? nullptr : f.take<CERT_ALT_NAME_ENTRY>(names.size());
    info->rgAltEntry = e;
    for (size_t i = 0; i < names.size(); ++i) {
        const AltName &a = names[i];
        // Each entry sets only the union member for its choice: pOtherName, pwszURL (shared by the
        // three text choices), DirectoryName, IPAddress or pszRegisteredID.
        e[i].dwAltNameChoice = a.choice;
        switch (a.choice) {
        case CERT_ALT_NAME_OTHER_NAME: {
            CERT_OTHER_NAME *o = f.take<CERT_OTHER_NAME>();
            o->pszObjId = f.str(a.oid);
            f.blob(&o->Value, a.value);
            e[i].pOtherName = o;
            break;
        }
        case CERT_ALT_NAME_RFC822_NAME:
        case CERT_ALT_NAME_DNS_NAME:
        case CERT_ALT_NAME_URL: e[i].pwszURL = f.wstr(a.text); break;
        case CERT_ALT_NAME_DIRECTORY_NAME: f.blob(&e[i].DirectoryName, a.value); break;
        case CERT_ALT_NAME_IP_ADDRESS: f.blob(&e[i].IPAddress, a.value); break;
        case CERT_ALT_NAME_REGISTERED_ID: e[i].pszRegisteredID = f.str(a.oid); break;
        }
    }
}

std::string write_alt_names(const CERT_ALT_NAME_INFO &info) {
    if (info.cAltEntry && !info.rgAltEntry) der::fail(E_INVALIDARG);
    std::string list;
    for (DWORD i = 0; i < info.cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY &e = info.rgAltEntry[i];
        try {
            switch (e.dwAltNameChoice) {
            case CERT_ALT_NAME_OTHER_NAME:
                if (!e.pOtherName) der::fail(E_INVALIDARG);
                // otherName: the value blob must be exactly one element. It is wrapped in an
                // explicit [0], and that goes with the identifier into the outer constructed [0].
                list += der::tlv(der::context_constructed(0),
                                 der::oid(need_oid_text(e.pOtherName->pszObjId)) +
                                     der::tlv(der::context_constructed(0), one_element(bytes_of(e.pOtherName->Value))));
                break;
            case CERT_ALT_NAME_RFC822_NAME:
            case CERT_ALT_NAME_DNS_NAME:
            case CERT_ALT_NAME_URL: {
                BYTE tag = e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME ? der::context(1)
                           : e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME  ? der::context(2)
                                                                          : der::context(6);
                // pwszURL is read up to its terminating null. text_content refuses characters that
                // are not IA5, with an index that the catch below rewrites.
                list += der::tlv(tag, der::text_content(der::kIa5, wview(e.pwszURL)));
                break;
            }
            case CERT_ALT_NAME_DIRECTORY_NAME:
                list += der::tlv(der::context_constructed(4), one_element(bytes_of(e.DirectoryName)));
                break;
            case CERT_ALT_NAME_IP_ADDRESS: list += der::tlv(der::context(7), bytes_of(e.IPAddress)); break;
            case CERT_ALT_NAME_REGISTERED_ID:
                // der::oid returns a full TLV. substr(2) drops its tag and one length byte so the
                // identifier body can be retagged as implicit [8].
                list += der::tlv(der::context(8), der::oid(need_oid_text(e.pszRegisteredID)).substr(2));
                break;
            case CERT_ALT_NAME_X400_ADDRESS:
            case CERT_ALT_NAME_EDI_PARTY_NAME: der::fail(CRYPT_E_ASN1_CHOICE);
            default: der::fail(E_INVALIDARG);
            }
        } catch (const der::Error &err) {
            // Which entry, and which character of it, was refused.
            if (err.code == CRYPT_E_INVALID_IA5_STRING) der::fail(err.code, (i << 16) | (err.index & 0xFFFF));
            // Errors other than an invalid IA5 character pass on unchanged.
            throw;
        }
    }
    return seq(list);
}

// ---- strings, usages, small structures ----

NameValue read_any_string(std::string_view der_bytes) {
    // The input must be exactly one element. Its tag alone decides the value type.
    Reader r(der_bytes);
    Tlv t = r.any();
    r.end();
    NameValue v;
    v.type = der::rdn_type_of(t.tag);
    // rdn_type_of gives zero for a tag that is not a character string type, and that is refused.
    if (!v.type) der::fail(CRYPT_E_NOT_CHAR_STRING);
    v.text = der::text_of(t.tag, t.content);
    return v;
}

void lay_name_value(Flat &f, const NameValue &v) {
    CERT_NAME_VALUE *out = f.take<CERT_NAME_VALUE>();
    out->dwValueType = v.type;
    // Value holds wide text laid out by f. cbData counts bytes without any terminator: 4
    // characters give 8.
    out->Value.pbData = reinterpret_cast<BYTE *>(f.wstr(v.text));
    out->Value.cbData = static_cast<DWORD>(v.text.size() * sizeof(WCHAR));
}

std::string write_any_string(const CERT_NAME_VALUE &v) {
    BYTE tag = der::tag_of_rdn_type(v.dwValueType);
    if (!tag) der::fail(CRYPT_E_NOT_CHAR_STRING);
    const WCHAR *p = reinterpret_cast<const WCHAR *>(v.Value.pbData);
    // A zero cbData means the text runs to a null terminator at pbData. Otherwise
    // cbData/sizeof(WCHAR) characters are taken, so an odd byte is dropped: 7 gives 3.
    WStringView text = v.Value.cbData ? WStringView(p, v.Value.cbData / sizeof(WCHAR)) : wview(p);
    if (v.Value.cbData && !p) der::fail(E_INVALIDARG);
    return der::tlv(tag, der::text_content(tag, text));
}

// The input must be one SEQUENCE holding only object identifiers; an empty SEQUENCE gives an empty
// list.
std::vector<std::string> read_usages(std::string_view der_bytes) {
    Reader outer(der_bytes);
    Reader r(outer.take(der::kSeq));
    outer.end();
    std::vector<std::string> out;
    while (!r.empty()) out.push_back(der::oid_text(r.take(der::kOid)));
    return out;
}

std::string write_usages(const CERT_ENHKEY_USAGE &u) {
    if (u.cUsageIdentifier && !u.rgpszUsageIdentifier) der::fail(E_INVALIDARG);
    std::string list;
    // A null entry in the identifier array is refused through need_oid_text.
    for (DWORD i = 0; i < u.cUsageIdentifier; ++i) list += der::oid(need_oid_text(u.rgpszUsageIdentifier[i]));
    return seq(list);
}

// ---- the table ----

// A decoder reads the bytes (throwing on bad input) and gives what lays the result out.
using Lay = std::function<void(Flat &)>;
// A type is looked up by number. An entry with a null encode only maps its identifier to a number
// and is never picked by find_codec.
struct Codec {
    DWORD number;       // the X509_* structure type
    const char *oid;    // an extension identifier that names the same type (or null)
    std::string (*encode)(const void *in, DWORD flags);
    Lay (*decode)(std::string_view in, DWORD flags);
};

// The whole input must be one BIT STRING with nothing after it.
der::Bits read_bits(std::string_view der_bytes) {
    Reader r(der_bytes);
    der::Bits b = der::bits_of(r.take(der::kBits));
    r.end();
    return b;
}

// This decoder serves every bit-string type. None of them trims trailing zeroes on decode, so key
// usage is trimmed only when it is written.
Lay bits_decoder(std::string_view in, DWORD) {
    der::Bits b = read_bits(in);
    return [b](Flat &f) { lay_bits(f, f.take<CRYPT_BIT_BLOB>(), b); };
}

// The caller's signature bytes are in the opposite order to the encoding. Example: 01 02 03
// becomes 03 02 01.
std::string reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

// Two entries share number 12. The second has no functions and exists so that struct_type_number
// maps the issuer alternative name identifier to 12, which then finds the first entry.
const Codec kCodecs[] = {
    {1, nullptr,
     [](const void *in, DWORD flags) {
         const auto &s = *static_cast<const CERT_SIGNED_CONTENT_INFO *>(in);
         // bits_in validates the signature blob before any reversal.
         der::Bits sig = bits_in(s.Signature);
         if (!(flags & CRYPT_ENCODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG)) sig.bytes = reversed(sig.bytes);
         // ToBeSigned must already be exactly one encoded element. It is copied into the output,
         // not rebuilt.
         return seq(one_element(bytes_of(s.ToBeSigned)) + write_alg(s.SignatureAlgorithm) + write_bits(sig));
     },
     [](std::string_view in, DWORD flags) -> Lay {
         Signed s = read_signed(in);
         // Reversal happens once, here, so the laid-out signature is in the caller's byte order
         // unless the flag asks for the encoded order.
         if (!(flags & CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG)) s.sig.bytes = reversed(s.sig.bytes);
         return [s](Flat &f) {
             auto *out = f.take<CERT_SIGNED_CONTENT_INFO>();
             f.blob(&out->ToBeSigned, s.tbs);
             lay_alg(f, &out->SignatureAlgorithm, s.alg);
             lay_bits(f, &out->Signature, s.sig);
         };
     }},
    {2, nullptr, [](const void *in, DWORD) { return write_cert_info(*static_cast<const CERT_INFO *>(in)); },
     [](std::string_view in, DWORD flags) -> Lay {
         // With CRYPT_DECODE_TO_BE_SIGNED_FLAG the input is already the to-be-signed SEQUENCE.
         // Otherwise the signed wrapper is read first and only its first element is kept.
         std::string tbs = (flags & CRYPT_DECODE_TO_BE_SIGNED_FLAG) ? std::string(in) : read_signed(in).tbs;
         Reader r(tbs);
         CertInfo c = read_cert_info(r.take(der::kSeq));
         // Rejects bytes after the to-be-signed SEQUENCE when the flag supplies it directly.
         r.end();
         return [c](Flat &f) { lay_cert_info_rep(f, c); };
     }},
    {5, nullptr,
     [](const void *in, DWORD) {
         const auto &e = *static_cast<const CERT_EXTENSIONS *>(in);
         return write_extensions(e.cExtension, e.rgExtension);
     },
     [](std::string_view in, DWORD) -> Lay {
         Reader r(in);
         std::vector<Ext> exts = read_extensions(r.take(der::kSeq));
         r.end();
         return [exts](Flat &f) {
             auto *out = f.take<CERT_EXTENSIONS>();
             lay_extensions(f, &out->cExtension, &out->rgExtension, exts);
         };
     }},
    {8, nullptr, [](const void *in, DWORD) { return write_key_info(*static_cast<const CERT_PUBLIC_KEY_INFO *>(in)); },
     [](std::string_view in, DWORD) -> Lay {
         Reader r(in);
         KeyInfo k = read_key_info(r.take(der::kSeq));
         r.end();
         return [k](Flat &f) { lay_key_info(f, f.take<CERT_PUBLIC_KEY_INFO>(), k); };
     }},
    {12, szOID_SUBJECT_ALT_NAME2,
     [](const void *in, DWORD) { return write_alt_names(*static_cast<const CERT_ALT_NAME_INFO *>(in)); },
     [](std::string_view in, DWORD) -> Lay {
         std::vector<AltName> names = read_alt_names(in);
         return [names](Flat &f) { lay_alt_names(f, names); };
     }},
    {12, szOID_ISSUER_ALT_NAME2, nullptr, nullptr},
    {14, szOID_KEY_USAGE,
     [](const void *in, DWORD) {
         // Key usage is trimmed so that trailing zero bits never reach the encoding.
         return write_bits(without_trailing_zeroes(bits_in(*static_cast<const CRYPT_BIT_BLOB *>(in))));
     },
     bits_decoder},
    {15, szOID_BASIC_CONSTRAINTS2,
     [](const void *in, DWORD) {
         const auto &b = *static_cast<const CERT_BASIC_CONSTRAINTS2_INFO *>(in);
         std::string c;
         // Both fields are optional and written only when set. An all-false structure encodes as
         // an empty SEQUENCE.
         if (b.fCA) c += der::boolean(true);
         if (b.fPathLenConstraint) c += der::integer(b.dwPathLenConstraint);
         return seq(c);
     },
     [](std::string_view in, DWORD) -> Lay {
         Reader outer(in);
         Reader r(outer.take(der::kSeq));
         outer.end();
         CERT_BASIC_CONSTRAINTS2_INFO b{};
         std::string_view v;
         // The fields are read in order and each may be absent. Whatever is missing stays zero
         // from the value initialization of b.
         if (r.take_if(der::kBool, &v)) b.fCA = der::boolean_of(v) ? TRUE : FALSE;
         if (r.take_if(der::kInt, &v)) {
             b.fPathLenConstraint = TRUE;
             // small_uint decides which INTEGER values fit in a DWORD.
             b.dwPathLenConstraint = der::small_uint(v);
         }
         r.end();
         return [b](Flat &f) { *f.take<CERT_BASIC_CONSTRAINTS2_INFO>() = b; };
     }},
    {24, szOID_ENROLL_CERTTYPE_EXTENSION,
     [](const void *in, DWORD) { return write_any_string(*static_cast<const CERT_NAME_VALUE *>(in)); },
     [](std::string_view in, DWORD) -> Lay {
         NameValue v = read_any_string(in);
         return [v](Flat &f) { lay_name_value(f, v); };
     }},
    {25, szOID_SUBJECT_KEY_IDENTIFIER,
     [](const void *in, DWORD) { return der::tlv(der::kOctets, bytes_of(*static_cast<const CRYPT_DATA_BLOB *>(in))); },
     [](std::string_view in, DWORD) -> Lay {
         Reader r(in);
         std::string v(r.take(der::kOctets));
         r.end();
         return [v](Flat &f) { f.blob(f.take<CRYPT_DATA_BLOB>(), v); };
     }},
    {26, nullptr, [](const void *in, DWORD) { return write_bits(bits_in(*static_cast<const CRYPT_BIT_BLOB *>(in))); },
     bits_decoder},
    {36, szOID_ENHANCED_KEY_USAGE,
     [](const void *in, DWORD) { return write_usages(*static_cast<const CERT_ENHKEY_USAGE *>(in)); },
     [](std::string_view in, DWORD) -> Lay {
         std::vector<std::string> u = read_usages(in);
         return [u](Flat &f) { lay_usages(f, u); };
     }},
    {51, nullptr,
     [](const void *in, DWORD) {
         // Trimmed like key usage, so trailing zero bits are never written.
         return write_bits(without_trailing_zeroes(bits_in(*static_cast<const CRYPT_BIT_BLOB *>(in))));
     },
     bits_decoder},
    {64, szOID_CERTIFICATE_TEMPLATE,
     [](const void *in, DWORD) {
         const auto &t = *static_cast<const CERT_TEMPLATE_EXT *>(in);
         std::string c = der::oid(need_oid_text(t.pszObjId)) + der::integer(t.dwMajorVersion);
         // The minor version is written only when fMinorVersion is set. The decoder sets that flag
         // only when a second INTEGER is present.
         if (t.fMinorVersion) c += der::integer(t.dwMinorVersion);
         return seq(c);
     },
     [](std::string_view in, DWORD) -> Lay {
         Reader outer(in);
         Reader r(outer.take(der::kSeq));
         outer.end();
         std::string oid = der::oid_text(r.take(der::kOid));
         DWORD major = der::small_uint(r.take(der::kInt)), minor = 0;
         std::string_view v;
         bool has_minor = r.take_if(der::kInt, &v);
         if (has_minor) minor = der::small_uint(v);
         r.end();
         return [oid, major, has_minor, minor](Flat &f) {
             auto *t = f.take<CERT_TEMPLATE_EXT>();
             t->pszObjId = f.str(oid);
             t->dwMajorVersion = major;
             t->fMinorVersion = has_minor ? TRUE : FALSE;
             t->dwMinorVersion = minor;
         };
     }},
};

// Resolves a name or a number to its type number, then returns the first entry with that number
// and an encoder. Unknown types give null, which the entry points report as ERROR_FILE_NOT_FOUND.
const Codec *find_codec(LPCSTR type) {
    DWORD n = struct_type_number(type);
    if (!n) return nullptr;
    for (const Codec &c : kCodecs)
        if (c.number == n && c.encode) return &c;
    return nullptr;
}

// A value below 0x10000 is a type number passed in place of a string pointer and must never be
// dereferenced.
bool is_number(LPCSTR type) { return reinterpret_cast<uintptr_t>(type) < 0x10000; }

}  // namespace

// A number is returned as it is, even when no entry has it; find_codec filters it later. A string
// is matched against the identifiers in the table, and no match gives 0.
DWORD struct_type_number(LPCSTR type) {
    if (!type) return 0;
    if (is_number(type)) return static_cast<DWORD>(reinterpret_cast<uintptr_t>(type));
    for (const Codec &c : kCodecs)
        if (c.oid && std::strcmp(c.oid, type) == 0) return c.number;
    return 0;
}

// These wrappers give callers the parsed form without going through the table or the output
// protocol.
std::vector<AltName> decode_alt_names(std::string_view der_bytes) { return read_alt_names(der_bytes); }
std::vector<std::string> decode_usages(std::string_view der_bytes) { return read_usages(der_bytes); }
NameValue decode_any_string(std::string_view der_bytes) { return read_any_string(der_bytes); }

void lay_usages(Flat &f, const std::vector<std::string> &usages) {
    CERT_ENHKEY_USAGE *u = f.take<CERT_ENHKEY_USAGE>();
    u->cUsageIdentifier = static_cast<DWORD>(usages.size());
    // The identifier array is null for an empty list. Otherwise it is taken before the identifier
    // strings are laid out.
    LPSTR *ids = usages.empty() ? nullptr : f.take<LPSTR>(usages.size());
    u->rgpszUsageIdentifier = ids;
    for (size_t i = 0; i < usages.size(); ++i) ids[i] = f.str(usages[i]);
}

void lay_cert_info(Flat &f, std::string_view signed_cert_der) {
    // The input must be a whole signed certificate; read_signed enforces its outer shape.
    std::string tbs = read_signed(signed_cert_der).tbs;
    Reader r(tbs);
    lay_cert_info_rep(f, read_cert_info(r.take(der::kSeq)));
}

// Flattens a Name into its attributes in order, each tagged with the position of the RDN it
// belongs to. Example: two RDNs, the second with two attributes, give rdn values 0, 1, 1.
std::vector<NameAttr> decode_name(std::string_view der_bytes) {
    Reader outer(der_bytes);
    Reader rdns(outer.take(der::kSeq));
    outer.end();
    std::vector<NameAttr> out;
    size_t index = 0;
    while (!rdns.empty()) {
        Reader set(rdns.take(der::kSet));
        // An empty RDN SET is refused as corrupt.
        if (set.empty()) der::fail(CRYPT_E_ASN1_CORRUPT);
        while (!set.empty()) {
            Reader atv(set.take(der::kSeq));
            NameAttr a;
            a.rdn = index;
            a.oid = der::oid_text(atv.take(der::kOid));
            Tlv v = atv.any();
            // The value is kept as its tag, content and whole element, so a caller can use
            // whichever form it needs.
            a.tag = v.tag;
            a.content = std::string(v.content);
            a.whole = std::string(v.whole);
            atv.end();
            out.push_back(std::move(a));
        }
        ++index;
    }
    return out;
}

}  // namespace pal::certs

using namespace pal::certs;

namespace {

// Any encoding with the X509_ASN_ENCODING bit set is accepted, whatever other bits are set.
bool x509(DWORD encoding) { return (encoding & X509_ASN_ENCODING) != 0; }

}  // namespace

PALAPI BOOL CryptEncodeObjectEx(DWORD encoding, LPCSTR type, const void *info, DWORD flags, PCRYPT_ENCODE_PARA para,
                                void *out, DWORD *pcb) {
    bool alloc = (flags & CRYPT_ENCODE_ALLOC_FLAG) != 0;
    // In allocating mode out points to a pointer, which is cleared first so that a failure leaves
    // it null.
    if (alloc && out) *static_cast<void **>(out) = nullptr;
    // The type is looked up before the arguments are checked, so an unknown type reports
    // ERROR_FILE_NOT_FOUND even when info or pcb is null.
    const Codec *codec = x509(encoding) ? find_codec(type) : nullptr;
    if (!codec) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (!info || !pcb) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::string bytes;
    try {
        bytes = codec->encode(info, flags);
    } catch (const pal::der::Error &e) {
        // For these three string errors *pcb receives the failing index instead of a size, and the
        // call still returns FALSE.
        if (e.code == CRYPT_E_INVALID_NUMERIC_STRING || e.code == CRYPT_E_INVALID_PRINTABLE_STRING ||
            e.code == CRYPT_E_INVALID_IA5_STRING)
            *pcb = e.index;  // which character (and for alternative names, which entry)
        SetLastError(static_cast<DWORD>(e.code));
        return FALSE;
    }
    // A caller's allocator is used only in allocating mode and only when para is large enough to
    // contain pfnAlloc. Otherwise Out carries null.
    Out o{out, pcb, alloc, alloc && para && para->cbSize >= sizeof(CRYPT_ENCODE_PARA) ? para->pfnAlloc : nullptr};
    return give_bytes(o, bytes);
}

PALAPI BOOL CryptEncodeObject(DWORD encoding, LPCSTR type, const void *info, BYTE *out, DWORD *pcb) {
    // With no flags the signature bytes are reversed and the caller supplies the buffer.
    return CryptEncodeObjectEx(encoding, type, info, 0, nullptr, out, pcb);
}

PALAPI BOOL CryptDecodeObjectEx(DWORD encoding, LPCSTR type, const BYTE *in, DWORD cb, DWORD flags,
                                PCRYPT_DECODE_PARA para, void *out, DWORD *pcb) {
    bool alloc = (flags & CRYPT_DECODE_ALLOC_FLAG) != 0;
    if (alloc && out) *static_cast<void **>(out) = nullptr;
    const Codec *codec = x509(encoding) ? find_codec(type) : nullptr;
    if (!codec) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // A null input is allowed only with a zero length, which then decodes as empty bytes.
    if ((!in && cb) || !pcb) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    Lay lay;
    try {
        // The length is forced to zero when in is null, so no view is made over a null pointer
        // with a length.
        lay = codec->decode(std::string_view(reinterpret_cast<const char *>(in), in ? cb : 0), flags);
    } catch (const pal::der::Error &e) {
        SetLastError(static_cast<DWORD>(e.code));
        return FALSE;
    }
    // The same allocator rule as encoding applies, checked against the size of CRYPT_DECODE_PARA.
    Out o{out, pcb, alloc, alloc && para && para->cbSize >= sizeof(CRYPT_DECODE_PARA) ? para->pfnAlloc : nullptr};
    return give(o, lay);
}

PALAPI BOOL CryptDecodeObject(DWORD encoding, LPCSTR type, const BYTE *in, DWORD cb, DWORD flags, void *out,
                              DWORD *pcb) {
    // Only these three flags pass through. The allocation flag and any other flag are dropped, so
    // out is always the caller's own buffer.
    flags &= CRYPT_DECODE_NOCOPY_FLAG | CRYPT_DECODE_TO_BE_SIGNED_FLAG | CRYPT_DECODE_SHARE_OID_STRING_FLAG;
    return CryptDecodeObjectEx(encoding, type, in, cb, flags, nullptr, out, pcb);
}
