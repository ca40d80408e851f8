// The enterprise CA module that pal's CertEnroll loads (pal/certsrv.h): template lookups and the CA's decision on
// each request, as enterprise_ca.h describes them.
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include <windows.h>
#include "pal/certsrv.h"

#include "enterprise_ca.h"
#include "standin_text.h"
#include "twca.h"
#include "wide_string.h"

namespace {

using namespace twca::enterprise;

// The template name and template extension identifiers, matched as dotted text against what
// OidText and OBJ_obj2txt produce from requests, and written into issued certificates.
constexpr char kTemplateNameOid[] = "1.3.6.1.4.1.311.20.2";
constexpr char kTemplateOid[] = "1.3.6.1.4.1.311.21.7";
// AddExtensions is the CMC control attribute whose extensions name the template, read by ReadCmc.
constexpr char kAddExtensionsOid[] = "1.3.6.1.5.5.7.7.8";
// The name-value pair attribute that RequesterOf searches a signer's signed attributes for.
constexpr char kNameValuePairOid[] = "1.3.6.1.4.1.311.13.2.1";
// ValidAgent requires this EKU on every CMC signer, and Decide puts it on agent-template
// certificates.
constexpr char kAgentEku[] = "1.3.6.1.4.1.311.20.2.1";
// Decide gives logon-template certificates these two EKUs in place of the agent EKU.
constexpr char kSmartCardLogonEku[] = "1.3.6.1.4.1.311.20.2.2";
constexpr char kClientAuthEku[] = "1.3.6.1.5.5.7.3.2";

using standin_text::Utf16;
using standin_text::Utf8;

// Case-insensitive comparison, used for template names, domain and account names, and SID text.
bool Same(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Every path below this module's entry points is rooted here; the result is empty when PAL_ROOT is
// unset, and PalCaSubmitRequest then reports the CA as unavailable.
std::string Root() {
    const char *r = getenv("PAL_ROOT");
    return r ? r : "";
}

// ---- DER: a reader of TLVs and the few builders the template extensions need ----

struct Der {
    // A non-owning view into bytes that someone else keeps alive, such as a request string or an
    // OpenSSL ASN.1 string.
    const unsigned char *p = nullptr;
    size_t n = 0;
    std::string bytes() const { return std::string(reinterpret_cast<const char *>(p), n); }
};

// The next TLV of in: its tag, its content and (when asked) the whole TLV.
bool Next(Der *in, unsigned char *tag, Der *content, Der *whole = nullptr) {
    // At least a tag byte and a first length byte are needed. Only single-byte tags are read.
    if (in->n < 2) return false;
    const unsigned char *start = in->p;
    size_t i = 1, len = in->p[i++];
    // Long-form length: the low bits count the length bytes that follow. Indefinite length (count
    // 0) and counts above 4 are refused. Example: 30 82 01 2C gives k = 2, len = 0x012C = 300 and
    // a content start at i = 4.
    if (len & 0x80) {
        size_t k = len & 0x7F;
        if (k == 0 || k > 4 || i + k > in->n) return false;
        len = 0;
        while (k--) len = (len << 8) | in->p[i++];
    }
    // Rejects a length that runs past the remaining input; comparing against n - i avoids overflow
    // on a huge declared length.
    if (len > in->n - i) return false;
    *tag = start[0];
    *content = Der{start + i, len};
    // The whole TLV is needed where OpenSSL must parse an element including its own header, as
    // OidText does.
    if (whole) *whole = Der{start, i + len};
    // Consumes the TLV so that repeated calls walk sibling elements in order.
    in->p += i + len;
    in->n -= i + len;
    return true;
}

// Builds one DER TLV with a minimal length. Example: 300 bytes of content give the header tag, 82,
// 01, 2C; 5 bytes give tag, 05.
std::string Tlv(unsigned char tag, const std::string &content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        // Big-endian length bytes with no leading zeros, built by prepending the low byte each
        // round.
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + content;
}

// Encodes dotted text as a complete OBJECT IDENTIFIER TLV; unparsable text yields an empty string,
// which leaves the enclosing template extension without its identifier.
std::string OidDer(const std::string &dotted) {
    ASN1_OBJECT *o = OBJ_txt2obj(dotted.c_str(), 1);
    unsigned char *p = nullptr;
    int n = o ? i2d_ASN1_OBJECT(o, &p) : 0;
    std::string out = n > 0 ? std::string(reinterpret_cast<char *>(p), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(p);
    ASN1_OBJECT_free(o);
    return out;
}

// Takes a whole OID TLV, header included, and returns dotted text, or an empty string when it does
// not parse.
std::string OidText(const Der &tlv) {
    const unsigned char *p = tlv.p;
    ASN1_OBJECT *o = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(tlv.n));
    char text[128] = {};
    if (o) OBJ_obj2txt(text, sizeof text, o, 1);
    ASN1_OBJECT_free(o);
    return text;
}

// Minimal DER INTEGER. Examples: 100 gives 02 01 64; 128 gives 02 02 00 80, because the zero byte
// keeps a set high bit from reading as negative; 0 gives 02 01 00, since the do-while always emits
// one byte.
std::string IntDer(unsigned v) {
    std::string bytes;
    do {
        bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
        v >>= 8;
    } while (v);
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
    return Tlv(0x02, bytes);
}

// BMPString (tag 0x1E): each UTF-16 code unit written high byte first.
std::string Bmp(const std::string &utf8) {
    std::string bytes;
    for (WCHAR c : Utf16(utf8.c_str())) {  // the text ends at a NUL
        bytes += static_cast<char>(c >> 8);
        bytes += static_cast<char>(c & 0xFF);
    }
    return Tlv(0x1E, bytes);
}

// Reverse of Bmp: pairs of bytes read high byte first. An odd trailing byte is dropped.
std::string FromBmp(const Der &content) {
    WString w;
    for (size_t i = 0; i + 1 < content.n; i += 2) w += static_cast<WCHAR>((content.p[i] << 8) | content.p[i + 1]);
    return Utf8(w);
}

// What a request says of its template: a name (1.3.6.1.4.1.311.20.2) or an identifier (1.3.6.1.4.1.311.21.7).
struct Named {
    // Either field may stay empty; lookup in PalCaSubmitRequest matches on whichever is present.
    std::string name, oid;
};

// Only the two template extensions are understood. The name is a bare BMPString; the template
// extension is a SEQUENCE whose first element is the template OID. Other OIDs leave out untouched.
void ReadTemplateExtension(const std::string &oid, const Der &value, Named *out) {
    Der in = value, content;
    unsigned char tag;
    if (oid == kTemplateNameOid && Next(&in, &tag, &content) && tag == 0x1E) out->name = FromBmp(content);
    if (oid == kTemplateOid && Next(&in, &tag, &content) && tag == 0x30) {
        Der id;
        if (Next(&content, &tag, &id, &id) && tag == 0x06) out->oid = OidText(id);
    }
}

// Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
void ReadExtensions(Der list, Named *out) {
    // Malformed extensions are skipped rather than failing the request; a later well-formed one
    // still fills out.
    Der ext, part, whole;
    unsigned char tag;
    while (Next(&list, &tag, &ext)) {
        if (tag != 0x30 || !Next(&ext, &tag, &part, &whole) || tag != 0x06) continue;
        std::string oid = OidText(whole);
        // Walks past the optional critical flag to the OCTET STRING that wraps the value.
        while (Next(&ext, &tag, &part))
            if (tag == 0x04) ReadTemplateExtension(oid, part, out);
    }
}

// ---- the request ----

struct Request {
    // Set from the submitted request type before parsing, so it is recorded even when parsing
    // fails.
    std::string type;  // "pkcs10" or "cmc"
    // For a CMC request this holds the PKCS#10 request nested inside it, whose public key the
    // issued certificate gets.
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> pkcs10{nullptr, X509_REQ_free};
    Named named;
    std::string requester;
    // The count of SignerInfos in a CMC request; the signers vector may be shorter, since only
    // signers whose certificates the CMS carries are collected.
    int signatures = 0;
    bool signatures_valid = false;
    // Each pointer carries its own reference taken in ReadCmc and released by the destructor.
    std::vector<X509 *> signers;  // owned
    ~Request() {
        for (X509 *x : signers) X509_free(x);
    }
};

// Parses a PKCS#10 request, checks its self-signature with its own public key, then reads the
// template from its extensions. A parse failure gives CRYPT_E_ASN1_BADTAG and a bad signature
// gives NTE_BAD_SIGNATURE.
HRESULT ReadPkcs10(const std::string &der, Request *r) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    r->pkcs10.reset(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (!r->pkcs10) return CRYPT_E_ASN1_BADTAG;
    EVP_PKEY *key = X509_REQ_get0_pubkey(r->pkcs10.get());
    if (!key || X509_REQ_verify(r->pkcs10.get(), key) != 1) return NTE_BAD_SIGNATURE;
    // Returns a new stack, so it is freed with its elements below.
    STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(r->pkcs10.get());
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION *e = sk_X509_EXTENSION_value(exts, i);
        char oid[128] = {};
        OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(e), 1);
        ASN1_OCTET_STRING *v = X509_EXTENSION_get_data(e);
        ReadTemplateExtension(oid, Der{ASN1_STRING_get0_data(v), static_cast<size_t>(ASN1_STRING_length(v))},
                              &r->named);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return S_OK;
}

// The requester name of a signature: the name-value pair "RequesterName" among its signed attributes.
std::string RequesterOf(CMS_SignerInfo *si) {
    // Looks at each name-value pair attribute in turn and stops at the first whose name is
    // "RequesterName"; the value is a SEQUENCE of two BMPStrings, name then value.
    ASN1_OBJECT *oid = OBJ_txt2obj(kNameValuePairOid, 1);
    std::string found;
    for (int i = CMS_signed_get_attr_by_OBJ(si, oid, -1); i >= 0 && found.empty();
         i = CMS_signed_get_attr_by_OBJ(si, oid, i)) {
        ASN1_TYPE *t = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, i), 0);
        if (!t || t->type != V_ASN1_SEQUENCE) continue;
        Der in{ASN1_STRING_get0_data(t->value.sequence), static_cast<size_t>(ASN1_STRING_length(t->value.sequence))};
        Der seq, name, value;
        unsigned char tag, t1, t2;
        if (Next(&in, &tag, &seq) && tag == 0x30 && Next(&seq, &t1, &name) && Next(&seq, &t2, &value) &&
            t1 == 0x1E && t2 == 0x1E && FromBmp(name) == "RequesterName")
            found = FromBmp(value);
    }
    ASN1_OBJECT_free(oid);
    return found;
}

// Reads a CMC request: a CMS SignedData whose content is a PKIData. Template extensions come from
// the AddExtensions controls, the certificate request from the first TaggedRequest, and the
// requester and signer certificates from the signatures.
HRESULT ReadCmc(const std::string &der, Request *r) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
    // Only SignedData with embedded content is accepted; anything else is CRYPT_E_ASN1_BADTAG.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return CRYPT_E_ASN1_BADTAG;
    ASN1_OCTET_STRING **content = CMS_get0_content(cms.get());
    if (!content || !*content) return CRYPT_E_ASN1_BADTAG;
    // PKIData ::= SEQUENCE { controlSequence, reqSequence, cmsSequence, otherMsgSequence }
    Der in{ASN1_STRING_get0_data(*content), static_cast<size_t>(ASN1_STRING_length(*content))};
    Der pki, controls, requests, item, part, whole;
    unsigned char tag;
    if (!Next(&in, &tag, &pki) || tag != 0x30 || !Next(&pki, &tag, &controls) || tag != 0x30 ||
        !Next(&pki, &tag, &requests) || tag != 0x30)
        return CRYPT_E_ASN1_BADTAG;
    // TaggedAttribute ::= SEQUENCE { bodyPartID, attrType, attrValues SET }; AddExtensions ::= SEQUENCE {
    // pkiDataReference, certReferences, extensions }
    while (Next(&controls, &tag, &item)) {
        Der id, values, add, skip, exts;
        // Controls that are not AddExtensions or that do not parse are skipped. The two skips
        // inside AddExtensions pass over pkiDataReference and certReferences to reach the
        // extensions.
        if (tag != 0x30 || !Next(&item, &tag, &skip) || !Next(&item, &tag, &part, &id) ||
            OidText(id) != kAddExtensionsOid || !Next(&item, &tag, &values) || !Next(&values, &tag, &add) ||
            !Next(&add, &tag, &skip) || !Next(&add, &tag, &skip) || !Next(&add, &tag, &exts))
            continue;
        ReadExtensions(exts, &r->named);
    }
    // TaggedRequest: tcr [0] { bodyPartID, certificationRequest }
    std::string inner;
    // Only the first TaggedRequest is read, and only the tcr [0] form (tag 0xA0). When it is
    // absent, inner stays empty and ReadPkcs10 fails with CRYPT_E_ASN1_BADTAG.
    if (Next(&requests, &tag, &item) && tag == 0xA0 && Next(&item, &tag, &part) && Next(&item, &tag, &part, &whole))
        inner = whole.bytes();
    // The template found in the CMC controls is kept aside because ReadPkcs10 fills named from the
    // inner request's extensions. The CMC template then wins whenever it named anything; otherwise
    // the inner request's template stands.
    Named from_cmc = r->named;
    r->named = Named();
    if (HRESULT hr = ReadPkcs10(inner, r); FAILED(hr)) return hr;
    if (!from_cmc.name.empty() || !from_cmc.oid.empty()) r->named = from_cmc;

    STACK_OF(CMS_SignerInfo) *infos = CMS_get0_SignerInfos(cms.get());
    r->signatures = sk_CMS_SignerInfo_num(infos);
    if (r->signatures > 0) {
        // This checks the signatures only. Whether each signer is a valid agent of this CA is
        // judged later by ValidAgent in Decide.
        r->signatures_valid = CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr,
                                         CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
        STACK_OF(X509) *certs = CMS_get0_signers(cms.get());
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509 *x = sk_X509_value(certs, i);
            // CMS_get0_signers does not hand over ownership of the certificates, so a reference is
            // taken for the Request to own.
            X509_up_ref(x);
            r->signers.push_back(x);
        }
        sk_X509_free(certs);
        // The requester is read from the first signature only.
        r->requester = RequesterOf(sk_CMS_SignerInfo_value(infos, 0));
    }
    return S_OK;
}

// ---- the directory ----

struct Account {
    std::string domain, name, upn;
};

// A user of the joined domain by SID text or by flat domain and name; false when there is none.
bool FindDomainUser(const std::string &sid, const std::string &domain, const std::string &name, Account *out) {
    // Only accounts of the joined domain match: local accounts are skipped, and the account's
    // domain must equal the domain's flat name. Without a UPN, the UPN is name@dns-name.
    PAL_DOMAIN_INFO d;
    if (PalGetDomainInfo(&d) != ERROR_SUCCESS) return false;
    PAL_ACCOUNT_INFO a;
    for (DWORD i = 0; PalEnumAccounts(i, &a) == ERROR_SUCCESS; ++i) {
        if (a.Local) continue;
        // A non-empty sid selects lookup by SID and ignores domain and name.
        bool match = sid.empty() ? Same(Utf8(a.Domain), domain) && Same(Utf8(a.Name), name) : Same(Utf8(a.Sid), sid);
        if (!match || !Same(Utf8(a.Domain), Utf8(d.FlatName))) continue;
        out->domain = Utf8(a.Domain);
        out->name = Utf8(a.Name);
        out->upn = a.Upn[0] ? Utf8(a.Upn) : out->name + "@" + Utf8(d.DnsName);
        return true;
    }
    return false;
}

int64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100-nanosecond ticks, so dividing by 10,000,000 yields whole seconds;
    // ValidAgent uses the result as a time_t and Decide uses it for the certificate's validity.
    return static_cast<int64_t>((t - 116444736000000000ull) / 10000000ull);
}

bool HasEku(X509 *cert, const char *eku) {
    auto *usages = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    bool found = false;
    for (int i = 0; usages && i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
        char text[128] = {};
        OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usages, i), 1);
        found = strcmp(text, eku) == 0;
    }
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
    return found;
}

// An agent's signature counts when the certificate is this CA's, valid now and an enrolment agent's.
bool ValidAgent(X509 *cert, X509 *ca) {
    EVP_PKEY *ca_key = X509_get0_pubkey(ca);
    time_t now = static_cast<time_t>(Now());
    // The agent certificate must be issued by this CA (name and key chaining, then its signature
    // checked with the CA key), be strictly within its validity period, and carry the agent EKU.
    return X509_check_issued(ca, cert) == X509_V_OK && ca_key && X509_verify(cert, ca_key) == 1 &&
           X509_cmp_time(X509_get0_notBefore(cert), &now) < 0 && X509_cmp_time(X509_get0_notAfter(cert), &now) > 0 &&
           HasEku(cert, kAgentEku);
}

struct Decision {
    // Denied unless a path below sets otherwise.
    DWORD disposition = CR_DISP_DENIED;
    HRESULT status = S_OK;
    std::string message, certificate;
};

Decision Deny(HRESULT hr) { return Decision{CR_DISP_DENIED, hr, "Denied by Policy Module", {}}; }

// Checks run in a fixed order, and the first failure gives the denial status: template, template
// disposition "deny", caller, CA files, then for logon the signatures, requester and user. A
// "pending" template is reported only after those checks pass, and only then is a certificate
// issued.
Decision Decide(const Request &r, Template *t, const Account &caller, bool caller_known, const std::string &root,
                std::string *requester_out) {
    // No template named at all is CERTSRV_E_NO_CERT_TYPE; a name or OID that matched no template
    // is CERTSRV_E_UNSUPPORTED_CERT_TYPE.
    if (!t) return Deny(r.named.name.empty() && r.named.oid.empty() ? CERTSRV_E_NO_CERT_TYPE
                                                                     : CERTSRV_E_UNSUPPORTED_CERT_TYPE);
    if (t->disposition == "deny") return Deny(CERTSRV_E_TEMPLATE_DENIED);
    if (!caller_known) return Deny(E_ACCESSDENIED);
    std::string ca_der, ca_key;
    if (!ReadCa(root, &ca_der, &ca_key, nullptr)) return Deny(CERTSRV_E_TEMPLATE_DENIED);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ca_der.data());
    std::unique_ptr<X509, decltype(&X509_free)> ca(d2i_X509(nullptr, &p, static_cast<long>(ca_der.size())), X509_free);

    // For the agent template the certificate goes to the calling account; the logon template
    // replaces the subject with the named user.
    Account subject = caller;
    std::vector<std::string> ekus = {kAgentEku};
    if (t->kind == "logon") {
        if (r.type != "cmc" || r.signatures == 0) return Deny(CERTSRV_E_SIGNATURE_COUNT);
        // Every signer collected must pass ValidAgent; no collected signer, or a CA certificate
        // that did not parse, rejects the request.
        bool valid = r.signatures_valid && ca && !r.signers.empty();
        for (X509 *x : r.signers) valid = valid && ValidAgent(x, ca.get());
        if (!valid) return Deny(CERTSRV_E_SIGNATURE_REJECTED);
        if (r.requester.empty()) return Deny(CERTSRV_E_BAD_REQUESTSUBJECT);
        *requester_out = r.requester;
        size_t slash = r.requester.find('\\');
        if (slash == std::string::npos ||
            !FindDomainUser("", r.requester.substr(0, slash), r.requester.substr(slash + 1), &subject))
            return Deny(HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER));
        ekus = {kSmartCardLogonEku, kClientAuthEku};
    } else if (t->kind != "agent") {
        return Deny(CERTSRV_E_UNSUPPORTED_CERT_TYPE);
    }
    if (t->disposition == "pending") return Decision{CR_DISP_UNDER_SUBMISSION, S_OK, "Taken Under Submission", {}};

    twca::CertSpec spec;
    spec.common_name = subject.name;
    spec.organization.clear();
    spec.ekus = ekus;
    spec.upn = subject.upn;
    spec.rsa = true;
    const int64_t now = Now();  // once: the validity is exactly the template's
    spec.not_before = now - 300;
    spec.not_after = now + t->validity_seconds;
    unsigned char *spki = nullptr;
    // The issued certificate carries the public key of the PKCS#10 request; for CMC that is the
    // nested request.
    int n = i2d_PUBKEY(X509_REQ_get0_pubkey(r.pkcs10.get()), &spki);
    spec.public_key_der = n > 0 ? std::string(reinterpret_cast<char *>(spki), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(spki);
    // The template extension value is SEQUENCE { OID, major, minor }. Example: major 100, minor 0
    // encode as 02 01 64 and 02 01 00.
    spec.extensions = {{kTemplateNameOid, false, Bmp(t->name)},
                       {kTemplateOid, false, Tlv(0x30, OidDer(t->oid) + IntDer(t->major) + IntDer(t->minor))}};
    twca::Issued issuer{ca_der, ca_key}, issued;
    std::string error;
    if (!twca::IssueCertificate(spec, &issuer, &issued, &error)) return Deny(NTE_FAIL);
    return Decision{CR_DISP_ISSUED, S_OK, "Issued", issued.der};
}

// Copies UTF-16 text into a fixed buffer, truncating and always NUL-terminating; cch must be at
// least 1. Example: cch 4 with "Issued" leaves "Iss".
void Copy(const std::string &text, WCHAR *out, size_t cch) {
    WString w = Utf16(text);
    size_t n = w.size() < cch - 1 ? w.size() : cch - 1;
    memcpy(out, w.data(), n * sizeof(WCHAR));
    out[n] = 0;
}

}  // namespace

// Looks up a template by name without case in the settings read afresh on each call; unreadable
// settings and an unknown name both give CERTSRV_E_UNSUPPORTED_CERT_TYPE.
extern "C" __attribute__((visibility("default"))) HRESULT PalCaGetTemplate(LPCWSTR name, PAL_CA_TEMPLATE *out) {
    if (!name || !out) return E_INVALIDARG;
    Settings s;
    Template *t = ReadSettings(Root(), &s, nullptr) ? s.find(Utf8(name)) : nullptr;
    if (!t) return CERTSRV_E_UNSUPPORTED_CERT_TYPE;
    memset(out, 0, sizeof *out);
    Copy(t->oid, out->ObjectId, ARRAYSIZE(out->ObjectId));
    out->MajorVersion = t->major;
    out->MinorVersion = t->minor;
    return S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT PalCaSubmitRequest(const PAL_CA_REQUEST *request,
                                                                           PAL_CA_RESPONSE *response) {
    // A null request buffer is accepted only with a zero length.
    if (!request || !response || (!request->pbRequest && request->cbRequest)) return E_INVALIDARG;
    // The response is zeroed before any return, so on error the caller never sees a stale
    // certificate pointer.
    memset(response, 0, sizeof *response);
    const std::string root = Root();
    Settings settings;
    std::string ca_der, ca_key;
    // Missing settings, the "reachable" switch off, and a missing CA all look alike to the caller,
    // and the request is then not recorded.
    if (root.empty() || !ReadSettings(root, &settings, nullptr) || !settings.reachable ||
        !ReadCa(root, &ca_der, &ca_key, nullptr))
        return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

    std::string der(reinterpret_cast<const char *>(request->pbRequest), request->cbRequest);
    Request r;
    r.type = request->Type == PAL_CA_REQUEST_CMC ? "cmc" : "pkcs10";
    // An unknown request type gives E_INVALIDARG, which is recorded as a denial like any parse
    // failure.
    HRESULT parsed = request->Type == PAL_CA_REQUEST_CMC      ? ReadCmc(der, &r)
                     : request->Type == PAL_CA_REQUEST_PKCS10 ? ReadPkcs10(der, &r)
                                                              : E_INVALIDARG;
    const std::string caller_sid = request->CallerSid ? Utf8(request->CallerSid) : std::string();
    Account caller;
    // Passing "-" instead of an empty string keeps the lookup in SID mode, so a request without a
    // caller SID matches no account instead of being looked up by empty domain and name.
    bool caller_known = FindDomainUser(caller_sid.empty() ? "-" : caller_sid, "", "", &caller);

    Template *t = nullptr;
    // When several templates match by name or OID, the last in the table wins.
    for (Template &x : settings.templates)
        if ((!r.named.name.empty() && Same(x.name, r.named.name)) || (!r.named.oid.empty() && x.oid == r.named.oid))
            t = &x;
    RequestRecord record;
    Decision d = FAILED(parsed) ? Deny(parsed) : Decide(r, t, caller, caller_known, root, &record.requester);

    // The record keeps the template's configured name when one matched; otherwise it keeps
    // whatever the request named, preferring the name over the OID.
    record.template_name = t ? t->name : r.named.name.empty() ? r.named.oid : r.named.name;
    record.type = r.type;
    record.caller = caller_known ? caller.domain + "\\" + caller.name : caller_sid;
    record.disposition = d.disposition == CR_DISP_ISSUED           ? "issued"
                         : d.disposition == CR_DISP_UNDER_SUBMISSION ? "pending"
                                                                     : "denied";
    char status[16];
    // Example: S_OK gives "0x00000000".
    snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(d.status));
    record.status = status;
    record.request = der;
    record.certificate = d.certificate;
    // A decision that cannot be recorded is not returned; the caller gets the unavailable error
    // instead, with no request id.
    if (!RecordRequest(root, &record)) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

    response->Disposition = d.disposition;
    response->Status = d.status;
    response->RequestId = record.id;
    Copy(d.message, response->Message, ARRAYSIZE(response->Message));
    if (!d.certificate.empty()) {
        // The certificate is handed to the caller in a CoTaskMemAlloc buffer; denied and pending
        // answers leave it null with a zero length.
        response->pbCertificate = static_cast<BYTE *>(CoTaskMemAlloc(d.certificate.size()));
        if (!response->pbCertificate) return E_OUTOFMEMORY;
        memcpy(response->pbCertificate, d.certificate.data(), d.certificate.size());
        response->cbCertificate = static_cast<DWORD>(d.certificate.size());
    }
    return S_OK;
}
