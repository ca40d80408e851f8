// Certificate contexts: what CERT_INFO shows of a certificate, the refusals of bytes that are not one, and the
// property protocol (the key's provider information, the computed hash, plain blobs).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

#include "twca.h"
#include "wide_string.h"

namespace {

// Output of MakeCertificate: the whole certificate in DER and, on its own, the DER of its subject
// name, which the tests compare against CERT_INFO's Subject and Issuer blobs.
struct Made {
    std::vector<BYTE> der, subject;
};

// A self-signed EC certificate: serial 0x00A1B2C3 (a leading zero byte keeps it positive), 2030-01-01 to
// 2031-01-01, with a basic-constraints extension marked critical.
Made MakeCertificate() {
    Made m;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    // X.509 versions count from zero, so 2 gives the v3 certificate that the first test reads back
    // as CERT_V3.
    X509_set_version(x, 2);
    BIGNUM *bn = BN_new();
    BN_set_word(bn, 0xA1B2C3);
    // The DER content of this serial is 00 A1 B2 C3, because the top bit of 0xA1 is set. CERT_INFO
    // holds serials least significant byte first, so the test expects C3 B2 A1 00.
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "20300101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "20310101000000Z");
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Card User"), -1,
                               -1, 0);
    // Using the subject as the issuer makes the certificate self-signed, so both blobs in
    // CERT_INFO must equal m.subject.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    // An EC key with SHA-256 yields an ECDSA-with-SHA-256 signature, which is the algorithm
    // identifier the first test checks for.
    X509_sign(x, key, EVP_sha256());
    unsigned char *p = nullptr;
    // With p null, i2d_X509 allocates the output buffer itself. The bytes are copied into the
    // vector and the buffer is released with OPENSSL_free.
    int n = i2d_X509(x, &p);
    m.der.assign(p, p + n);
    OPENSSL_free(p);
    // p has to be null again so that i2d_X509_NAME also allocates, rather than writing into the
    // buffer just freed.
    p = nullptr;
    n = i2d_X509_NAME(name, &p);
    m.subject.assign(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
    EVP_PKEY_free(key);
    return m;
}

// Joins the two halves of a FILETIME into one count of 100-ns ticks, so times can be compared and
// subtracted as plain integers.
uint64_t Ticks(const FILETIME &f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

// Copies a blob's bytes into a vector so that gtest can compare the contents instead of the
// pointers.
std::vector<BYTE> Blob(const CRYPT_DATA_BLOB &b) { return std::vector<BYTE>(b.pbData, b.pbData + b.cbData); }

// Converts a wide string to UTF-8 for trace messages. The first call sizes the output, including
// the terminator, and the string is made one character shorter.
std::string pal_narrow(const WCHAR *s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    // Passing n lets the n-th byte, the terminator, land on the string's own null slot. An empty
    // input gives n == 1 and needs no second call.
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

TEST(CertContext, InfoShowsTheCertificate) {
    Made m = MakeCertificate();
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, m.der.data(),
                                                    DWORD(m.der.size()));
    // On failure, the last error is printed in hex so that HRESULT-style codes are readable.
    ASSERT_NE(c, nullptr) << std::hex << GetLastError();
    // The context must own a copy of the encoding, not point into the caller's vector.
    EXPECT_NE(c->pbCertEncoded, m.der.data());  // a copy
    EXPECT_EQ(std::vector<BYTE>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), m.der);
    const CERT_INFO &i = *c->pCertInfo;
    EXPECT_EQ(i.dwVersion, DWORD(CERT_V3));
    EXPECT_EQ(Blob(i.SerialNumber), (std::vector<BYTE>{0xC3, 0xB2, 0xA1, 0x00}));
    EXPECT_STREQ(i.SignatureAlgorithm.pszObjId, "1.2.840.10045.4.3.2");
    EXPECT_EQ(Blob(i.Subject), m.subject);
    EXPECT_EQ(Blob(i.Issuer), m.subject);
    // 2030-01-01 is 13,537,929,600 s after 1601-01-01.
    EXPECT_EQ(Ticks(i.NotBefore), 135379296000000000ull);
    // 2030 is not a leap year, so the span is 365 days: 365 × 86400 × 10^7 ticks.
    EXPECT_EQ(Ticks(i.NotAfter) - Ticks(i.NotBefore), 365ull * 86400 * 10000000);
    EXPECT_STREQ(i.SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.10045.2.1");
    // 65 bytes: one format byte followed by the two 32-byte P-256 coordinates.
    EXPECT_EQ(i.SubjectPublicKeyInfo.PublicKey.cbData, 65u);  // uncompressed P-256 point
    ASSERT_EQ(i.cExtension, 1u);
    EXPECT_STREQ(i.rgExtension[0].pszObjId, "2.5.29.19");
    EXPECT_TRUE(i.rgExtension[0].fCritical);
    EXPECT_EQ(Blob(i.rgExtension[0].Value), (std::vector<BYTE>{0x30, 0x00}));

    // The computed hash.
    BYTE hash[20], want[20];
    DWORD cb = sizeof hash;
    // No SHA-1 hash was ever set on the context. The property is computed on demand, and it must
    // match OpenSSL's SHA-1 of the same DER.
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &cb));
    SHA1(m.der.data(), m.der.size(), want);
    EXPECT_EQ(std::vector<BYTE>(hash, hash + 20), std::vector<BYTE>(want, want + 20));
    EXPECT_TRUE(CertFreeCertificateContext(c));
}

TEST(CertContext, RefusesWhatIsNotOneCertificate) {
    Made m = MakeCertificate();
    // Three damaged inputs: the DER followed by one extra byte, the DER cut 10 bytes short, and
    // five bytes that are not a certificate.
    std::vector<BYTE> trailing = m.der;
    trailing.push_back(0);
    std::vector<BYTE> cut(m.der.begin(), m.der.end() - 10);
    std::vector<BYTE> junk = {0x04, 0x03, 1, 2, 3};
    struct Case {
        const char *what;
        DWORD type;
        const std::vector<BYTE> *bytes;
        DWORD error;
    } cases[] = {
        {"trailing byte", X509_ASN_ENCODING, &trailing, DWORD(CRYPT_E_ASN1_BADTAG)},
        {"cut short", X509_ASN_ENCODING, &cut, DWORD(CRYPT_E_ASN1_BADTAG)},
        {"not a certificate", X509_ASN_ENCODING, &junk, DWORD(CRYPT_E_ASN1_BADTAG)},
        {"no X.509 encoding", PKCS_7_ASN_ENCODING, &m.der, DWORD(E_INVALIDARG)},
    };
    // The last error is cleared first, so any matching code must come from the failed create call.
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(CertCreateCertificateContext(c.type, c.bytes->data(), DWORD(c.bytes->size())), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // A null buffer of length zero is refused without crashing. Freeing a null context still
    // reports success.
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, nullptr, 0), nullptr);
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

TEST(CertContext, KeyProviderInfoProperty) {
    Made m = MakeCertificate();
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, m.der.data(), DWORD(m.der.size()));
    ASSERT_NE(c, nullptr);
    DWORD cb = 0;
    // A new context has no key provider information. The size query itself fails with
    // CRYPT_E_NOT_FOUND.
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));

    // The PIN's terminating zero is part of the data: five bytes are stored and compared, as
    // std::string("1234", 5) shows.
    BYTE pin[] = {'1', '2', '3', '4', 0};
    CRYPT_KEY_PROV_PARAM param{0x20, pin, sizeof pin, 0};
    WCHAR container[] = u"card-container", provider[] = u"Microsoft Base Smart Card Crypto Provider";
    CRYPT_KEY_PROV_INFO set{container, provider, PROV_RSA_FULL, CRYPT_SILENT, 1, &param, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &set));
    // The caller's copies may go away: the property holds its own.
    container[0] = u'X';
    pin[0] = '9';

    // Duplicating returns the same pointer with one more reference, so freeing c leaves the
    // context usable through dup.
    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(c);
    EXPECT_EQ(dup, c);
    CertFreeCertificateContext(c);  // dup keeps it alive

    ASSERT_TRUE(CertGetCertificateContextProperty(dup, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    // The returned block is larger than the structure alone, because the strings and parameter
    // data it points to follow it in the same buffer.
    ASSERT_GT(cb, sizeof(CRYPT_KEY_PROV_INFO));
    // 16 extra bytes filled with 0xEE act as a guard, so any write past the reported size shows
    // up.
    std::vector<BYTE> buf(cb + 16, 0xEE);
    // One byte short: the call must fail with ERROR_MORE_DATA and put the full size back into
    // small.
    DWORD small = cb - 1;
    EXPECT_FALSE(CertGetCertificateContextProperty(dup, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &small));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(small, cb);
    DWORD big = DWORD(buf.size());
    ASSERT_TRUE(CertGetCertificateContextProperty(dup, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &big));
    EXPECT_EQ(big, cb);
    EXPECT_EQ(buf[cb], 0xEE);  // nothing written past the size
    auto *got = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(buf.data());
    EXPECT_EQ(WString(got->pwszContainerName), u"card-container");
    EXPECT_EQ(WString(got->pwszProvName), u"Microsoft Base Smart Card Crypto Provider");
    EXPECT_EQ(got->dwProvType, DWORD(PROV_RSA_FULL));
    EXPECT_EQ(got->dwFlags, DWORD(CRYPT_SILENT));
    EXPECT_EQ(got->dwKeySpec, DWORD(AT_KEYEXCHANGE));
    ASSERT_EQ(got->cProvParam, 1u);
    EXPECT_EQ(got->rgProvParam[0].dwParam, 0x20u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got->rgProvParam[0].pbData), got->rgProvParam[0].cbData),
              std::string("1234", 5));
    // Every pointer in the returned structure must point inside the caller's buffer, so the copy
    // depends on nothing else staying alive.
    const void *inside[] = {got->pwszContainerName, got->pwszProvName, got->rgProvParam[0].pbData};
    for (const void *p : inside) EXPECT_TRUE(p >= buf.data() && p < buf.data() + cb);

    // Plain properties take a blob; NULL deletes.
    BYTE name[] = {'n', 0, 0, 0};
    CRYPT_DATA_BLOB friendly{sizeof name, name};
    ASSERT_TRUE(CertSetCertificateContextProperty(dup, CERT_FRIENDLY_NAME_PROP_ID, 0, &friendly));
    BYTE out[8];
    cb = sizeof out;
    ASSERT_TRUE(CertGetCertificateContextProperty(dup, CERT_FRIENDLY_NAME_PROP_ID, out, &cb));
    EXPECT_EQ(cb, sizeof name);
    // A null value deletes the property, so a later read finds nothing.
    ASSERT_TRUE(CertSetCertificateContextProperty(dup, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    EXPECT_FALSE(CertGetCertificateContextProperty(dup, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
    // The SHA-1 hash is computed from the encoding and cannot be set, so a blob for it is refused
    // with E_INVALIDARG.
    EXPECT_FALSE(CertSetCertificateContextProperty(dup, CERT_SHA1_HASH_PROP_ID, 0, &friendly));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    CertFreeCertificateContext(dup);

    // A context built by hand has no properties and is never written to.
    CERT_CONTEXT hand{X509_ASN_ENCODING, m.der.data(), DWORD(m.der.size()), nullptr, nullptr};
    EXPECT_FALSE(CertGetCertificateContextProperty(&hand, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
    EXPECT_FALSE(CertSetCertificateContextProperty(&hand, CERT_KEY_PROV_INFO_PROP_ID, 0, &set));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
}

// ---- names ----

PCCERT_CONTEXT Issue(const twca::CertSpec &spec, const twca::Issued *issuer = nullptr, twca::Issued *out = nullptr) {
    // Uses EXPECT rather than ASSERT because the helper returns a value. A failed issue still
    // reaches context creation, and the caller's null check catches it.
    twca::Issued cert;
    std::string error;
    EXPECT_TRUE(twca::IssueCertificate(spec, issuer, &cert, &error)) << error;
    // The caller gets a copy of the issued certificate so that it can act as the issuer of the
    // next one.
    if (out) *out = cert;
    return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(cert.der.data()),
                                        DWORD(cert.der.size()));
}

// Runs the two-call protocol. The first call returns the length including the terminator, and the
// second must fill exactly that many characters ending in a null, which is then dropped.
WString Name(PCCERT_CONTEXT c, DWORD type, DWORD flags = 0, void *para = nullptr) {
    DWORD n = CertGetNameStringW(c, type, flags, para, nullptr, 0);
    EXPECT_GE(n, 1u);
    WString s(n, u'\0');
    EXPECT_EQ(CertGetNameStringW(c, type, flags, para, s.data(), n), n);
    EXPECT_EQ(s.back(), u'\0');
    s.pop_back();
    return s;
}

TEST(CertNames, EachNameTypeOfSubjectAndIssuer) {
    twca::CertSpec ca_spec;
    ca_spec.common_name = "Corp Issuing CA";
    ca_spec.organization = "Corp";
    ca_spec.ca = true;
    twca::Issued ca;
    PCCERT_CONTEXT ca_ctx = Issue(ca_spec, nullptr, &ca);
    ASSERT_NE(ca_ctx, nullptr);
    twca::CertSpec spec;
    spec.common_name = "Alice Example";
    spec.organization = "Corp";
    spec.email = "alice.mail@corp.test";
    spec.upn = "alice@corp.test";
    spec.dns = {"alice-pc.corp.test"};
    // The user certificate is signed by the CA issued above, so issuer-flag queries report the
    // CA's names.
    PCCERT_CONTEXT c = Issue(spec, &ca);
    ASSERT_NE(c, nullptr);

    // The RDN type reads its string format through the pointer in para, so the value needs an
    // address.
    DWORD x500 = CERT_X500_NAME_STR;
    struct Case {
        DWORD type, flags;
        void *para;
        const WCHAR *want;
    } cases[] = {
        {CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, u"Alice Example"},
        {CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, u"Corp Issuing CA"},
        {CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, u"Alice Example"},
        {CERT_NAME_EMAIL_TYPE, 0, nullptr, u"alice.mail@corp.test"},
        {CERT_NAME_EMAIL_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, u""},
        {CERT_NAME_UPN_TYPE, 0, nullptr, u"alice@corp.test"},
        {CERT_NAME_DNS_TYPE, 0, nullptr, u"alice-pc.corp.test"},
        {CERT_NAME_DNS_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, u"Corp Issuing CA"},  // no DNS name: the CN
        {CERT_NAME_URL_TYPE, 0, nullptr, u""},
        {CERT_NAME_RDN_TYPE, 0, &x500, u"O=Corp, CN=Alice Example"},
        {CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_ORGANIZATION_NAME), u"Corp"},
        {CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_TITLE), u""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << k.type << " flags " << k.flags);
        // A sentinel value that none of the calls may change.
        SetLastError(4242);
        EXPECT_EQ(Name(c, k.type, k.flags, k.para), k.want);
        EXPECT_EQ(GetLastError(), 4242u);  // names report through their count only
    }

    // The friendly name, once set, is what FRIENDLY_DISPLAY shows.
    WCHAR friendly[] = u"Alice's logon";
    // The size includes the terminator: 13 characters plus the null, as 14 WCHARs or 28 bytes.
    CRYPT_DATA_BLOB blob{sizeof friendly, reinterpret_cast<BYTE *>(friendly)};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    EXPECT_EQ(Name(c, CERT_NAME_FRIENDLY_DISPLAY_TYPE), u"Alice's logon");

    // Counted text: a short buffer gets what fits, terminated, and the count written.
    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    // Six characters hold "Alice" and its terminator, and 6 is returned. buf[6] must keep its '#',
    // so the call writes nothing past the count.
    EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 6), 6u);
    EXPECT_EQ(WString(buf), u"Alice");
    EXPECT_EQ(buf[6], u'#');
    // With a count of zero, the call returns the full length: 13 characters of "Alice Example"
    // plus the terminator, so 14.
    EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 0), 14u);
    EXPECT_EQ(buf[0], u'A');  // a count of 0 writes nothing
    char narrow[32];
    // The narrow form counts the same way: 15 characters of the UPN plus the terminator make 16.
    EXPECT_EQ(CertGetNameStringA(c, CERT_NAME_UPN_TYPE, 0, nullptr, narrow, sizeof narrow), 16u);
    EXPECT_STREQ(narrow, "alice@corp.test");
    // A null context still yields an empty, terminated string and returns 1 for the terminator
    // alone.
    EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 8), 1u);
    EXPECT_EQ(buf[0], u'\0');

    // Without a CN the display name falls back to OU, O, the e-mail attribute, then the alternative name's e-mail.
    twca::CertSpec bare;
    // With CN and O empty and no OU, the fallback ends at the e-mail.
    bare.common_name = "";
    bare.organization = "";
    bare.email = "only@mail.test";
    PCCERT_CONTEXT b = Issue(bare);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Name(b, CERT_NAME_SIMPLE_DISPLAY_TYPE), u"only@mail.test");
    for (PCCERT_CONTEXT x : {ca_ctx, c, b}) CertFreeCertificateContext(x);
}

std::vector<BYTE> StrToName(const WCHAR *text, DWORD type, DWORD *error_offset = nullptr) {
    DWORD cb = 0;
    // The position pointer starts as a non-null sentinel. A successful call must reset it to null,
    // which is checked below.
    LPCWSTR at = reinterpret_cast<LPCWSTR>(1);
    if (!CertStrToNameW(X509_ASN_ENCODING, text, type, nullptr, nullptr, &cb, &at)) {
        // On failure, the position is turned into a character offset into text. A failure that
        // leaves it null is reported as 0xFFFFFFFF.
        if (error_offset) *error_offset = at ? DWORD(at - text) : 0xFFFFFFFF;
        return {};
    }
    EXPECT_EQ(at, nullptr);
    std::vector<BYTE> der(cb);
    // The second call gets cb bytes, the exact size the first call returned.
    EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, text, type, nullptr, der.data(), &cb, nullptr));
    return der;
}

// The same two-call protocol: n counts the terminator, which is dropped at the end.
WString NameToStr(std::vector<BYTE> &der, DWORD type) {
    CERT_NAME_BLOB blob{DWORD(der.size()), der.data()};
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &blob, type, nullptr, 0);
    WString s(n, u'\0');
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, type, s.data(), n), n);
    s.pop_back();
    return s;
}

TEST(CertNames, StrToNameAndBack) {
    // Printable values are PrintableStrings, in the order written.
    std::vector<BYTE> der = StrToName(u"CN=Jo, O=Co", CERT_X500_NAME_STR);
    // The attributes must appear in the order written in the text. The string tag of the first
    // value is at index 11, which the Unicode checks below also read.
    std::vector<BYTE> want = {0x30, 0x1A, 0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x02, 'J',
                              'o',  0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x13, 0x02, 'C', 'o'};
    EXPECT_EQ(der, want);
    struct Case {
        const WCHAR *text;
        DWORD str_type;
        DWORD out_type;
        const WCHAR *want;
    } cases[] = {
        {u"CN=Jo, O=Co", CERT_X500_NAME_STR, CERT_X500_NAME_STR, u"CN=Jo, O=Co"},
        {u"CN=Jo, O=Co", CERT_X500_NAME_STR, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, u"O=Co, CN=Jo"},
        {u"CN=Jo, O=Co", CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, CERT_X500_NAME_STR, u"O=Co, CN=Jo"},
        {u"CN=Jo; O=Co", CERT_X500_NAME_STR, CERT_SIMPLE_NAME_STR, u"Jo, Co"},
        {u"CN=Jo, O=Co", CERT_X500_NAME_STR, CERT_OID_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG, u"2.5.4.3=Jo; 2.5.4.10=Co"},
        {u"  cn = Jo  ,E=jo@x.test", CERT_X500_NAME_STR, CERT_X500_NAME_STR, u"CN=Jo, E=jo@x.test"},
        {u"CN=\"Doe, Jo\", OU=\"a\"\"b\"", CERT_X500_NAME_STR, CERT_X500_NAME_STR, u"CN=\"Doe, Jo\", OU=\"a\"\"b\""},
        {u"CN=\"Doe, Jo\"", CERT_X500_NAME_STR, CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG, u"CN=Doe, Jo"},
        {u"CN=a+OU=b, C=TR", CERT_X500_NAME_STR, CERT_X500_NAME_STR, u"CN=a + OU=b, C=TR"},
        {u"OID.1.2.3.4=x, 2.5.4.3=Jo", CERT_X500_NAME_STR, CERT_X500_NAME_STR, u"OID.1.2.3.4=x, CN=Jo"},
        {u"CN=J\u00f6rg", CERT_X500_NAME_STR, CERT_X500_NAME_STR, u"CN=J\u00f6rg"},  // a BMPString
        {u"", CERT_X500_NAME_STR, CERT_X500_NAME_STR, u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << pal_narrow(c.text));
        std::vector<BYTE> d = StrToName(c.text, c.str_type);
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(NameToStr(d, c.out_type), c.want);
    }
    // Unicode: BMPString by default, UTF8String when asked.
    std::vector<BYTE> bmp = StrToName(u"CN=\u00e9", CERT_X500_NAME_STR);
    // Index 11 holds the value's string tag, as in the table above: 0x1E for a BMPString by
    // default.
    EXPECT_EQ(bmp[11], 0x1E);
    std::vector<BYTE> utf8 = StrToName(u"CN=\u00e9", CERT_X500_NAME_STR | CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG);
    // With the UTF-8 flag set, the same position holds 0x0C for a UTF8String.
    EXPECT_EQ(utf8[11], 0x0C);

    // Bad text: CRYPT_E_INVALID_X500_STRING and where.
    struct Bad {
        const WCHAR *text;
        DWORD at;
    } bad[] = {{u"CN", 0}, {u"CN=a, XX=b", 6}, {u"CN=\"open", 3}, {u"CN=\"a\" b", 7}, {u"C=\u00e9", 2}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(pal_narrow(b.text));
        DWORD at = 0;
        SetLastError(0);
        EXPECT_TRUE(StrToName(b.text, CERT_X500_NAME_STR, &at).empty());
        EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_INVALID_X500_STRING));
        EXPECT_EQ(at, b.at);
    }
    DWORD cb = 0;
    // Only the X.500 form is parsed. The simple form cannot be turned back into a name, so it is
    // refused with E_INVALIDARG.
    EXPECT_FALSE(CertStrToNameW(X509_ASN_ENCODING, u"CN=x", CERT_SIMPLE_NAME_STR, nullptr, nullptr, &cb, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    LPCSTR narrow_at = nullptr;
    // The narrow form reports its position as a pointer into the caller's own text.
    EXPECT_FALSE(CertStrToNameA(X509_ASN_ENCODING, "CN=ok, XX=x", CERT_X500_NAME_STR, nullptr, nullptr, &cb, &narrow_at));
    EXPECT_STREQ(narrow_at, "XX=x");
}

// ---- usage, time, extensions ----

TEST(CertUsage, EnhancedKeyUsageAndTheAllUsesRule) {
    twca::CertSpec with;
    with.common_name = "With";
    with.ekus = {szOID_KP_SMARTCARD_LOGON, szOID_PKIX_KP_CLIENT_AUTH};
    twca::CertSpec without;
    without.common_name = "Without";
    PCCERT_CONTEXT w = Issue(with), n = Issue(without);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(n, nullptr);

    // Reads a certificate's usages through the size call and then the fill call. It also reports
    // the last error after the fill, which starts as the 4242 sentinel, so callers can tell "no
    // restriction" apart from "no uses".
    auto usages = [](PCCERT_CONTEXT c, DWORD flags, DWORD *last_error) {
        std::vector<std::string> out;
        DWORD cb = 0;
        SetLastError(4242);
        EXPECT_TRUE(CertGetEnhancedKeyUsage(c, flags, nullptr, &cb));
        // The 8 spare bytes filled with 0xCC act as a guard against writes past the reported size.
        std::vector<BYTE> buf(cb + 8, 0xCC);
        DWORD got = cb;
        EXPECT_TRUE(CertGetEnhancedKeyUsage(c, flags, reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data()), &got));
        *last_error = GetLastError();
        EXPECT_EQ(got, cb);
        EXPECT_EQ(buf[cb], 0xCC);
        auto *u = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
        for (DWORD i = 0; i < u->cUsageIdentifier; ++i) out.push_back(u->rgpszUsageIdentifier[i]);
        return out;
    };
    DWORD err = 0;
    EXPECT_EQ(usages(w, 0, &err), (std::vector<std::string>{szOID_KP_SMARTCARD_LOGON, szOID_PKIX_KP_CLIENT_AUTH}));
    // When usages are found, the last error is left untouched.
    EXPECT_EQ(err, 4242u);
    // No extension and no property: no identifiers, CRYPT_E_NOT_FOUND (good for every use).
    EXPECT_TRUE(usages(n, 0, &err).empty());
    EXPECT_EQ(err, DWORD(CRYPT_E_NOT_FOUND));

    // A property narrows the extension (intersection); the flags pick one source.
    LPSTR client[] = {const_cast<LPSTR>(szOID_PKIX_KP_CLIENT_AUTH)};
    CERT_ENHKEY_USAGE prop{1, client};
    DWORD cb = 0;
    // The property holds the DER form of the usage list, so the list is encoded first: once to
    // size it and once to fill it.
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &prop, nullptr, &cb));
    std::vector<BYTE> enc(cb);
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &prop, enc.data(), &cb));
    CRYPT_DATA_BLOB blob{cb, enc.data()};
    ASSERT_TRUE(CertSetCertificateContextProperty(w, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob));
    ASSERT_TRUE(CertSetCertificateContextProperty(n, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob));
    EXPECT_EQ(usages(w, 0, &err), (std::vector<std::string>{szOID_PKIX_KP_CLIENT_AUTH}));
    // The extension-only flag ignores the property and returns the extension's two identifiers.
    EXPECT_EQ(usages(w, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, &err).size(), 2u);
    EXPECT_EQ(usages(n, 0, &err), (std::vector<std::string>{szOID_PKIX_KP_CLIENT_AUTH}));
    // The certificate without an extension has nothing from that source, which again means no
    // identifiers and CRYPT_E_NOT_FOUND.
    EXPECT_TRUE(usages(n, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, &err).empty());
    EXPECT_EQ(err, DWORD(CRYPT_E_NOT_FOUND));
    // A property that leaves nothing of the extension: no use at all (last error 0).
    LPSTR efs[] = {const_cast<LPSTR>(szOID_KP_EFS)};
    prop = {1, efs};
    // One call with 8 spare bytes for the longer identifier. The encoder writes the actual length
    // back into cb, which the blob then uses.
    cb = DWORD(enc.size() + 8);
    enc.resize(cb);
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &prop, enc.data(), &cb));
    blob = {cb, enc.data()};
    ASSERT_TRUE(CertSetCertificateContextProperty(w, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob));
    EXPECT_TRUE(usages(w, 0, &err).empty());
    // An empty intersection is not "any use". The last error is set to 0, unlike the
    // CRYPT_E_NOT_FOUND above.
    EXPECT_EQ(err, 0u);

    // The size protocol.
    BYTE small[4];
    std::memset(small, 0xCC, sizeof small);
    cb = sizeof small;
    // A 4-byte buffer is too small even for an empty list. The call reports the needed size and
    // writes nothing into the buffer.
    EXPECT_FALSE(CertGetEnhancedKeyUsage(n, 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(small), &cb));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_GT(cb, sizeof small);
    EXPECT_EQ(small[0], 0xCC);
    CertFreeCertificateContext(w);
    CertFreeCertificateContext(n);
}

TEST(CertUsage, TimeValidityCountsBothEndsAsValid) {
    Made m = MakeCertificate();  // 2030-01-01 to 2031-01-01
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, m.der.data(), DWORD(m.der.size()));
    ASSERT_NE(c, nullptr);
    FILETIME nb = c->pCertInfo->NotBefore, na = c->pCertInfo->NotAfter;
    // Moves a time by a signed number of ticks. The negative value wraps in unsigned arithmetic
    // and still gives the right sum.
    auto shift = [](FILETIME f, int64_t ticks) {
        uint64_t v = Ticks(f) + uint64_t(ticks);
        return FILETIME{DWORD(v), DWORD(v >> 32)};
    };
    FILETIME before = shift(nb, -1), after = shift(na, 1);
    // Both ends count as valid: one tick before NotBefore gives -1, one tick after NotAfter gives
    // 1, and the two ends themselves give 0.
    EXPECT_EQ(CertVerifyTimeValidity(&before, c->pCertInfo), -1);
    EXPECT_EQ(CertVerifyTimeValidity(&nb, c->pCertInfo), 0);
    EXPECT_EQ(CertVerifyTimeValidity(&na, c->pCertInfo), 0);
    EXPECT_EQ(CertVerifyTimeValidity(&after, c->pCertInfo), 1);
    // Now comes from pal's clock: move it into the validity and past it.
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, c->pCertInfo), -1);
    FILETIME real;
    GetSystemTimeAsFileTime(&real);
    // One tick is 100 ns, so dividing by 10000 gives milliseconds. The extra 1000 ms puts the
    // clock one second after NotBefore.
    PalSetClockOffsetMs(LONGLONG((Ticks(nb) - Ticks(real)) / 10000) + 1000);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, c->pCertInfo), 0);
    // The same sum from NotAfter puts the clock one second past the end.
    PalSetClockOffsetMs(LONGLONG((Ticks(na) - Ticks(real)) / 10000) + 1000);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, c->pCertInfo), 1);
    // The offset is reset so later tests see the real clock again.
    PalSetClockOffsetMs(0);

    // Extensions by identifier.
    CERT_INFO *i = c->pCertInfo;
    PCERT_EXTENSION bc = CertFindExtension(szOID_BASIC_CONSTRAINTS2, i->cExtension, i->rgExtension);
    ASSERT_NE(bc, nullptr);
    // The result points into the certificate's own extension array, not to a copy.
    EXPECT_EQ(bc, &i->rgExtension[0]);
    SetLastError(0);
    EXPECT_EQ(CertFindExtension(szOID_SUBJECT_ALT_NAME2, i->cExtension, i->rgExtension), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
    CertFreeCertificateContext(c);
}

TEST(CertContext, KeyContextProperty) {
    Made m = MakeCertificate();
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, m.der.data(), DWORD(m.der.size()));
    ASSERT_NE(c, nullptr);
    // 24 bytes: a 4-byte cbSize padded to 8, an 8-byte handle, then a 4-byte key spec padded to 8.
    static_assert(sizeof(CERT_KEY_CONTEXT) == 24, "Windows' 64-bit layout");
    CERT_KEY_CONTEXT k{sizeof k, {0}, AT_SIGNATURE};
    k.hCryptProv = 0;  // a handle no provider knows: only recorded
    CERT_KEY_CONTEXT bad = k;
    // A structure whose size field does not match 24 is refused with E_INVALIDARG.
    bad.cbSize = 16;
    EXPECT_FALSE(CertSetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, 0, &bad));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, 0, &k));
    CERT_KEY_CONTEXT got{};
    DWORD cb = sizeof got;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, &got, &cb));
    EXPECT_EQ(cb, 24u);
    EXPECT_EQ(got.cbSize, 24u);
    EXPECT_EQ(got.dwKeySpec, DWORD(AT_SIGNATURE));
    // Starting at 1 means that reading 0 proves the handle property was written from the recorded
    // key context.
    HCRYPTPROV prov = 1;
    cb = sizeof prov;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_HANDLE_PROP_ID, &prov, &cb));
    EXPECT_EQ(prov, 0u);
    // Deleting the key context also removes what the key context read returns.
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, 0, nullptr));
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
    CertFreeCertificateContext(c);
}

}  // namespace
