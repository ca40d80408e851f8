// Certificate contexts: what CERT_INFO shows of a certificate, the refusals of bytes that are not one, and the
// property protocol (the key's provider information, the computed hash, plain blobs).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

#include "wide_string.h"

namespace {

struct Made {
    std::vector<BYTE> der, subject;
};

// A self-signed EC certificate: serial 0x00A1B2C3 (a leading zero byte keeps it positive), 2030-01-01 to
// 2031-01-01, with a basic-constraints extension marked critical.
Made MakeCertificate() {
    Made m;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    BIGNUM *bn = BN_new();
    BN_set_word(bn, 0xA1B2C3);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "20300101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "20310101000000Z");
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Card User"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, key, EVP_sha256());
    unsigned char *p = nullptr;
    int n = i2d_X509(x, &p);
    m.der.assign(p, p + n);
    OPENSSL_free(p);
    p = nullptr;
    n = i2d_X509_NAME(name, &p);
    m.subject.assign(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
    EVP_PKEY_free(key);
    return m;
}

uint64_t Ticks(const FILETIME &f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

std::vector<BYTE> Blob(const CRYPT_DATA_BLOB &b) { return std::vector<BYTE>(b.pbData, b.pbData + b.cbData); }

TEST(CertContext, InfoShowsTheCertificate) {
    Made m = MakeCertificate();
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, m.der.data(),
                                                    DWORD(m.der.size()));
    ASSERT_NE(c, nullptr) << std::hex << GetLastError();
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
    EXPECT_EQ(Ticks(i.NotAfter) - Ticks(i.NotBefore), 365ull * 86400 * 10000000);
    EXPECT_STREQ(i.SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.10045.2.1");
    EXPECT_EQ(i.SubjectPublicKeyInfo.PublicKey.cbData, 65u);  // uncompressed P-256 point
    ASSERT_EQ(i.cExtension, 1u);
    EXPECT_STREQ(i.rgExtension[0].pszObjId, "2.5.29.19");
    EXPECT_TRUE(i.rgExtension[0].fCritical);
    EXPECT_EQ(Blob(i.rgExtension[0].Value), (std::vector<BYTE>{0x30, 0x00}));

    // The computed hash.
    BYTE hash[20], want[20];
    DWORD cb = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &cb));
    SHA1(m.der.data(), m.der.size(), want);
    EXPECT_EQ(std::vector<BYTE>(hash, hash + 20), std::vector<BYTE>(want, want + 20));
    EXPECT_TRUE(CertFreeCertificateContext(c));
}

TEST(CertContext, RefusesWhatIsNotOneCertificate) {
    Made m = MakeCertificate();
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
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(CertCreateCertificateContext(c.type, c.bytes->data(), DWORD(c.bytes->size())), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, nullptr, 0), nullptr);
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

TEST(CertContext, KeyProviderInfoProperty) {
    Made m = MakeCertificate();
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, m.der.data(), DWORD(m.der.size()));
    ASSERT_NE(c, nullptr);
    DWORD cb = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));

    BYTE pin[] = {'1', '2', '3', '4', 0};
    CRYPT_KEY_PROV_PARAM param{0x20, pin, sizeof pin, 0};
    WCHAR container[] = u"card-container", provider[] = u"Microsoft Base Smart Card Crypto Provider";
    CRYPT_KEY_PROV_INFO set{container, provider, PROV_RSA_FULL, CRYPT_SILENT, 1, &param, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &set));
    // The caller's copies may go away: the property holds its own.
    container[0] = u'X';
    pin[0] = '9';

    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(c);
    EXPECT_EQ(dup, c);
    CertFreeCertificateContext(c);  // dup keeps it alive

    ASSERT_TRUE(CertGetCertificateContextProperty(dup, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    ASSERT_GT(cb, sizeof(CRYPT_KEY_PROV_INFO));
    std::vector<BYTE> buf(cb + 16, 0xEE);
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
    ASSERT_TRUE(CertSetCertificateContextProperty(dup, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    EXPECT_FALSE(CertGetCertificateContextProperty(dup, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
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

}  // namespace
