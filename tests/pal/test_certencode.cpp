// CryptEncodeObject(Ex) / CryptDecodeObject(Ex): the exact DER of the structures the system writes (key usage,
// basic constraints, enhanced key usage, alternative names with a principal name, template, strings), round trips
// of whole certificates, and the output protocol (size query, short buffer, allocation, errors).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

#include "twca.h"
#include "wide_string.h"

namespace {

using Bytes = std::vector<BYTE>;

// Reads two hex digits at a time and skips single spaces. For example, "03 02" becomes {0x03,
// 0x02}. Every byte must be written as two digits.
Bytes Hex(const char *hex) {
    Bytes out;
    for (const char *p = hex; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        unsigned v = 0;
        sscanf(p, "%2x", &v);
        out.push_back(BYTE(v));
        p += 2;
    }
    return out;
}

// Copies each char of the string into one byte.
Bytes Of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Encodes through the size query and a buffer of exactly that size.
Bytes Encode(LPCSTR type, const void *info) {
    // The size query comes first. The buffer then gets 8 extra bytes of 0xCC past that size, so
    // any write beyond the reported length is caught.
    DWORD cb = 0;
    SetLastError(4242);
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, nullptr, &cb)) << std::hex << GetLastError();
    Bytes out(cb + 8, 0xCC);
    DWORD got = cb;
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, out.data(), &got)) << std::hex << GetLastError();
    EXPECT_EQ(got, cb);
    EXPECT_EQ(GetLastError(), 4242u);  // success leaves the last error alone
    for (size_t i = cb; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCC) << "written past the size at " << i;
    out.resize(cb);
    return out;
}

// Decodes into a LocalAlloc'd buffer (the caller frees it).
template <class T> T *Decode(LPCSTR type, const Bytes &der, DWORD flags = 0) {
    // Starts as 1, so a failed decode is seen to null the output itself.
    T *p = reinterpret_cast<T *>(0x1);
    DWORD cb = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, der.data(), DWORD(der.size()), flags | CRYPT_DECODE_ALLOC_FLAG,
                             nullptr, &p, &cb)) {
        EXPECT_EQ(p, nullptr);
        return nullptr;
    }
    // The reported size covers at least the structure, since the decoder places the structure at
    // the start of the buffer and its data after it.
    EXPECT_GE(cb, sizeof(T));
    return p;
}

// ---- the structures the system encodes, byte for byte ----

TEST(CertEncode, KeyUsageIsOneByteWithoutTrailingZeroBits) {
    struct Case {
        BYTE usage;
        const char *der;
        DWORD unused;
    } cases[] = {
        {0xC6, "03 02 01 C6", 1},  // signature key: digital signature, non-repudiation, cert and CRL signing
        {0xB8, "03 02 03 B8", 3},  // exchange key: digital signature, key and data encipherment, key agreement
        {0x80, "03 02 07 80", 7},
        {0x00, "03 01 00", 0},
    };
    // Each row is encoded by both the type constant and the extension identifier, then decoded by
    // the identifier. A zero usage decodes to no bytes.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.der);
        BYTE b = c.usage;
        CRYPT_BIT_BLOB blob{1, &b, 0};
        EXPECT_EQ(Encode(X509_KEY_USAGE, &blob), Hex(c.der));
        EXPECT_EQ(Encode(szOID_KEY_USAGE, &blob), Hex(c.der));  // the extension's identifier names the same type
        CRYPT_BIT_BLOB *back = Decode<CRYPT_BIT_BLOB>(szOID_KEY_USAGE, Hex(c.der));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->cbData, c.usage ? 1u : 0u);
        if (c.usage) {
            EXPECT_EQ(back->pbData[0], c.usage);
        }
        // The unused-bit count is the number of trailing zero bits in the usage byte. For example,
        // 0xC6 ends in one zero bit and 0x80 in seven.
        EXPECT_EQ(back->cUnusedBits, c.unused);
        LocalFree(back);
    }
    // X509_BITS keeps what it is given.
    BYTE b = 0xC6;
    CRYPT_BIT_BLOB blob{1, &b, 0};
    // The same byte with no unused bits: X509_BITS does not trim.
    EXPECT_EQ(Encode(X509_BITS, &blob), Hex("03 02 00 C6"));
}

TEST(CertEncode, BasicConstraintsWithAndWithoutPathLength) {
    struct Case {
        CERT_BASIC_CONSTRAINTS2_INFO info;
        const char *der;
    } cases[] = {
        {{TRUE, TRUE, 1}, "30 06 01 01 FF 02 01 01"},  // a self-signed root: CA, path length 1
        {{TRUE, FALSE, 0}, "30 03 01 01 FF"},
        {{FALSE, FALSE, 0}, "30 00"},  // not a CA: the default is left out
        {{FALSE, TRUE, 200}, "30 04 02 02 00 C8"},
    };
    // Encoded by identifier and decoded by type constant. The path length is compared only when
    // its flag is set, since it means nothing otherwise.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.der);
        EXPECT_EQ(Encode(szOID_BASIC_CONSTRAINTS2, &c.info), Hex(c.der));
        auto *back = Decode<CERT_BASIC_CONSTRAINTS2_INFO>(X509_BASIC_CONSTRAINTS2, Hex(c.der));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->fCA, c.info.fCA);
        EXPECT_EQ(back->fPathLenConstraint, c.info.fPathLenConstraint);
        if (c.info.fPathLenConstraint) {
            EXPECT_EQ(back->dwPathLenConstraint, c.info.dwPathLenConstraint);
        }
        LocalFree(back);
    }
}

// The four identifiers are client, server, smart-card logon and EFS. Decoding must return them in
// that same order.
TEST(CertEncode, EnhancedKeyUsageInTheGivenOrder) {
    LPSTR ids[] = {const_cast<LPSTR>(szOID_PKIX_KP_CLIENT_AUTH), const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH),
                   const_cast<LPSTR>(szOID_KP_SMARTCARD_LOGON), const_cast<LPSTR>(szOID_KP_EFS)};
    CERT_ENHKEY_USAGE usage{4, ids};
    Bytes want = Hex("30 2C 06 08 2B 06 01 05 05 07 03 02 06 08 2B 06 01 05 05 07 03 01"
                     " 06 0A 2B 06 01 04 01 82 37 14 02 02 06 0A 2B 06 01 04 01 82 37 0A 03 04");
    EXPECT_EQ(Encode(szOID_ENHANCED_KEY_USAGE, &usage), want);
    auto *back = Decode<CERT_ENHKEY_USAGE>(X509_ENHANCED_KEY_USAGE, want);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->cUsageIdentifier, 4u);
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(back->rgpszUsageIdentifier[i], ids[i]);
    LocalFree(back);
}

TEST(CertEncode, AlternativeNameWithAPrincipalNameAsWindowsWritesIt) {
    // A UPN other-name holds a UTF8String inside [0]; the e-mail entry is an IA5String under [1].
    Bytes upn_value = Hex("0C 0F 61 6C 69 63 65 40 63 6F 72 70 2E 74 65 73 74");  // "alice@corp.tes"
    // The other-name's value is the already encoded UTF8String. The encoder wraps it as it is.
    CERT_OTHER_NAME other{const_cast<LPSTR>(szOID_NT_PRINCIPAL_NAME), {DWORD(upn_value.size()), upn_value.data()}};
    WCHAR mail[] = u"a@b.c";
    CERT_ALT_NAME_ENTRY entries[2]{};
    entries[0].dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
    entries[0].pwszRfc822Name = mail;
    entries[1].dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
    entries[1].pOtherName = &other;
    // The mail entry is listed first and the principal name second. The expected bytes and the
    // decoded indexes follow this order.
    CERT_ALT_NAME_INFO info{2, entries};
    Bytes want = Hex("30 28 81 05 61 40 62 2E 63"
                     " A0 1F 06 0A 2B 06 01 04 01 82 37 14 02 03 A0 11 0C 0F"
                     " 61 6C 69 63 65 40 63 6F 72 70 2E 74 65 73 74");
    EXPECT_EQ(Encode(szOID_SUBJECT_ALT_NAME2, &info), want);

    // Read back the way the key container reads its principal name: the other-name's value as a Unicode string.
    auto *back = Decode<CERT_ALT_NAME_INFO>(szOID_SUBJECT_ALT_NAME2, want);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->cAltEntry, 2u);
    EXPECT_EQ(WString(back->rgAltEntry[0].pwszRfc822Name), u"a@b.c");
    ASSERT_EQ(back->rgAltEntry[1].dwAltNameChoice, DWORD(CERT_ALT_NAME_OTHER_NAME));
    const CERT_OTHER_NAME *o = back->rgAltEntry[1].pOtherName;
    EXPECT_STREQ(o->pszObjId, szOID_NT_PRINCIPAL_NAME);
    ASSERT_EQ(Bytes(o->Value.pbData, o->Value.pbData + o->Value.cbData), upn_value);
    // Two calls: a size query with no buffer, then a decode into a vector of exactly that size.
    DWORD cb = 0;
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_UNICODE_ANY_STRING, o->Value.pbData, o->Value.cbData, 0,
                                  nullptr, &cb));
    std::vector<BYTE> buf(cb);
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_UNICODE_ANY_STRING, o->Value.pbData, o->Value.cbData, 0,
                                  buf.data(), &cb));
    auto *nv = reinterpret_cast<CERT_NAME_VALUE *>(buf.data());
    EXPECT_EQ(nv->dwValueType, DWORD(CERT_RDN_UTF8_STRING));
    EXPECT_EQ(nv->Value.cbData, 30u);  // bytes, without the terminator
    // Fifteen UTF-16 units at two bytes each give the 30 bytes above. The terminator after them
    // lets WString read the text.
    EXPECT_EQ(WString(reinterpret_cast<WCHAR *>(nv->Value.pbData)), u"alice@corp.test");
    LocalFree(back);

    // Each choice the decoder knows survives a round trip.
    BYTE ip[] = {127, 0, 0, 1};
    WCHAR dns[] = u"host.corp.test", url[] = u"https://x/";
    Bytes dir = Hex("30 00");
    CERT_ALT_NAME_ENTRY all[5]{};
    all[0].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    all[0].pwszDNSName = dns;
    all[1].dwAltNameChoice = CERT_ALT_NAME_URL;
    all[1].pwszURL = url;
    all[2].dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
    all[2].IPAddress = {4, ip};
    all[3].dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
    all[3].DirectoryName = {DWORD(dir.size()), dir.data()};
    all[4].dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
    all[4].pszRegisteredID = const_cast<LPSTR>("1.2.3.4");
    CERT_ALT_NAME_INFO many{5, all};
    Bytes enc = Encode(X509_ALTERNATE_NAME, &many);
    back = Decode<CERT_ALT_NAME_INFO>(X509_ALTERNATE_NAME, enc);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->cAltEntry, 5u);
    EXPECT_EQ(WString(back->rgAltEntry[0].pwszDNSName), dns);
    EXPECT_EQ(WString(back->rgAltEntry[1].pwszURL), url);
    EXPECT_EQ(Bytes(back->rgAltEntry[2].IPAddress.pbData, back->rgAltEntry[2].IPAddress.pbData + 4), Bytes(ip, ip + 4));
    // The directory name's bytes come back unchanged, with the same length as given.
    EXPECT_EQ(back->rgAltEntry[3].DirectoryName.cbData, 2u);
    EXPECT_STREQ(back->rgAltEntry[4].pszRegisteredID, "1.2.3.4");
    LocalFree(back);

    // A character outside IA5 names the entry and the character.
    WCHAR bad[] = u"ab\u00e9";
    // The URL of entry 1 now holds é at index 2.
    all[1].pwszURL = bad;
    DWORD where = 0;
    SetLastError(0);
    // On this failure the size argument receives the packed entry and character indexes instead of
    // a length, and the two macros unpack them.
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, &many, nullptr, &where));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_INVALID_IA5_STRING));
    EXPECT_EQ(GET_CERT_ALT_NAME_ENTRY_ERR_INDEX(where), 1u);
    EXPECT_EQ(GET_CERT_ALT_NAME_VALUE_ERR_INDEX(where), 2u);
}

TEST(CertEncode, UnicodeAnyStringInEachStringType) {
    struct Case {
        DWORD type;
        const WCHAR *text;
        const char *der;
    } cases[] = {
        {CERT_RDN_UTF8_STRING, u"\u00e9t\u00e9", "0C 05 C3 A9 74 C3 A9"},
        {CERT_RDN_BMP_STRING, u"Ab", "1E 04 00 41 00 62"},
        {CERT_RDN_PRINTABLE_STRING, u"User 1", "13 06 55 73 65 72 20 31"},
        {CERT_RDN_IA5_STRING, u"a@b", "16 03 61 40 62"},
        {CERT_RDN_UNIVERSAL_STRING, u"A", "1C 04 00 00 00 41"},
        {CERT_RDN_UTF8_STRING, u"", "0C 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.der);
        CERT_NAME_VALUE v{c.type, {0, reinterpret_cast<BYTE *>(const_cast<WCHAR *>(c.text))}};  // 0: terminated
        EXPECT_EQ(Encode(X509_UNICODE_ANY_STRING, &v), Hex(c.der));
        auto *back = Decode<CERT_NAME_VALUE>(X509_UNICODE_ANY_STRING, Hex(c.der));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->dwValueType, c.type);
        EXPECT_EQ(WString(reinterpret_cast<WCHAR *>(back->Value.pbData)), c.text);
        // The decoded byte count is the UTF-16 text without its terminator. For example, "été"
        // gives 6, and the universal string "A" gives 2 although its DER uses four bytes per
        // character.
        EXPECT_EQ(back->Value.cbData, WString(c.text).size() * 2);
        LocalFree(back);
    }
    // The template name extension is read as one.
    auto *t = Decode<CERT_NAME_VALUE>(szOID_ENROLL_CERTTYPE_EXTENSION, Hex("1E 04 00 55 00 73"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WString(reinterpret_cast<WCHAR *>(t->Value.pbData)), u"Us");
    LocalFree(t);

    // A character the type cannot hold: its index comes back in the size.
    WCHAR text[] = u"abc_d";
    CERT_NAME_VALUE v{CERT_RDN_PRINTABLE_STRING, {0, reinterpret_cast<BYTE *>(text)}};
    DWORD cb = 0;
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_UNICODE_ANY_STRING, &v, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_INVALID_PRINTABLE_STRING));
    EXPECT_EQ(cb, 3u);
    // An octet string is no character type for encoding. Decoding an octet-string tag is refused
    // with the same error.
    v.dwValueType = CERT_RDN_OCTET_STRING;
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_UNICODE_ANY_STRING, &v, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_CHAR_STRING));
    SetLastError(0);
    EXPECT_EQ(Decode<CERT_NAME_VALUE>(X509_UNICODE_ANY_STRING, Hex("04 01 00")), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_CHAR_STRING));
}

TEST(CertEncode, OctetStringAndCertificateTemplate) {
    BYTE id[] = {1, 2, 3};
    CRYPT_DATA_BLOB ski{3, id};
    // The subject key identifier's identifier and X509_OCTET_STRING produce the same bytes.
    EXPECT_EQ(Encode(szOID_SUBJECT_KEY_IDENTIFIER, &ski), Hex("04 03 01 02 03"));
    EXPECT_EQ(Encode(X509_OCTET_STRING, &ski), Hex("04 03 01 02 03"));
    auto *o = Decode<CRYPT_DATA_BLOB>(X509_OCTET_STRING, Hex("04 03 01 02 03"));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(Bytes(o->pbData, o->pbData + o->cbData), Bytes(id, id + 3));
    LocalFree(o);

    CERT_TEMPLATE_EXT t{const_cast<LPSTR>("1.3.6.1.4.1.311.21.8.1.2"), 100, TRUE, 4};
    Bytes want = Hex("30 13 06 0B 2B 06 01 04 01 82 37 15 08 01 02 02 01 64 02 01 04");
    EXPECT_EQ(Encode(szOID_CERTIFICATE_TEMPLATE, &t), want);
    auto *back = Decode<CERT_TEMPLATE_EXT>(X509_CERTIFICATE_TEMPLATE, want);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->pszObjId, "1.3.6.1.4.1.311.21.8.1.2");
    EXPECT_EQ(back->dwMajorVersion, 100u);
    EXPECT_TRUE(back->fMinorVersion);
    EXPECT_EQ(back->dwMinorVersion, 4u);
    LocalFree(back);
    t.fMinorVersion = FALSE;
    // With fMinorVersion false, the encoding ends after the major version, and the minor value 4
    // is ignored.
    EXPECT_EQ(Encode(X509_CERTIFICATE_TEMPLATE, &t), Hex("30 10 06 0B 2B 06 01 04 01 82 37 15 08 01 02 02 01 64"));
}

// ---- whole certificates ----

TEST(CertEncode, CertificatePartsRoundTripToTheSameBytes) {
    // Each pass issues a self-signed certificate, first with an EC key and then with an RSA key.
    for (bool rsa : {false, true}) {
        SCOPED_TRACE(rsa ? "RSA" : "EC");
        twca::CertSpec spec;
        spec.common_name = "Round Trip";
        spec.rsa = rsa;
        spec.upn = "rt@corp.test";
        spec.ekus = {szOID_KP_SMARTCARD_LOGON};
        twca::Issued cert;
        std::string error;
        ASSERT_TRUE(twca::IssueCertificate(spec, nullptr, &cert, &error)) << error;
        Bytes der = Of(cert.der);

        // The signed certificate: decoded and encoded again, byte for byte (the signature reversed both ways).
        auto *signed_info = Decode<CERT_SIGNED_CONTENT_INFO>(X509_CERT, der);
        ASSERT_NE(signed_info, nullptr);
        EXPECT_EQ(Encode(X509_CERT, signed_info), der);
        Bytes tbs(signed_info->ToBeSigned.pbData, signed_info->ToBeSigned.pbData + signed_info->ToBeSigned.cbData);

        // The to-be-signed part from the whole certificate, or from itself with the flag.
        auto *info = Decode<CERT_INFO>(X509_CERT_TO_BE_SIGNED, der);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->dwVersion, DWORD(CERT_V3));
        EXPECT_EQ(Encode(X509_CERT_TO_BE_SIGNED, info), tbs);
        auto *again = Decode<CERT_INFO>(X509_CERT_TO_BE_SIGNED, tbs, CRYPT_DECODE_TO_BE_SIGNED_FLAG);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->cExtension, info->cExtension);
        LocalFree(again);

        // The public key information alone, and the context's view of the same certificate.
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size()));
        ASSERT_NE(ctx, nullptr);
        Bytes spki = Encode(X509_PUBLIC_KEY_INFO, &ctx->pCertInfo->SubjectPublicKeyInfo);
        auto *key = Decode<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, spki);
        ASSERT_NE(key, nullptr);
        EXPECT_STREQ(key->Algorithm.pszObjId, rsa ? szOID_RSA_RSA : szOID_ECC_PUBLIC_KEY);
        if (rsa) {
            EXPECT_EQ(Bytes(key->Algorithm.Parameters.pbData, key->Algorithm.Parameters.pbData + 2), Hex("05 00"));
        }
        EXPECT_EQ(key->PublicKey.cbData, ctx->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData);
        // The context's own CERT_INFO re-encodes to the same to-be-signed bytes as the decoded
        // one.
        EXPECT_EQ(Encode(X509_CERT_TO_BE_SIGNED, ctx->pCertInfo), tbs);
        LocalFree(key);
        CertFreeCertificateContext(ctx);

        // An RSA signature algorithm without parameters is written with NULL parameters.
        CERT_INFO copy = *info;
        copy.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_SHA256RSA);
        copy.SignatureAlgorithm.Parameters = {0, nullptr};
        Bytes with_null = Encode(X509_CERT_TO_BE_SIGNED, &copy);
        auto *read = Decode<CERT_INFO>(X509_CERT_TO_BE_SIGNED, with_null, CRYPT_DECODE_TO_BE_SIGNED_FLAG);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(Bytes(read->SignatureAlgorithm.Parameters.pbData, read->SignatureAlgorithm.Parameters.pbData +
                                                                        read->SignatureAlgorithm.Parameters.cbData),
                  Hex("05 00"));
        LocalFree(read);
        LocalFree(info);
        LocalFree(signed_info);
    }
}

// Only the validity dates are replaced, and the other fields keep the issued values.
TEST(CertEncode, ValidityAfter2049IsGeneralizedTime) {
    twca::CertSpec spec;
    spec.common_name = "Far";
    twca::Issued cert;
    std::string error;
    ASSERT_TRUE(twca::IssueCertificate(spec, nullptr, &cert, &error)) << error;
    auto *info = Decode<CERT_INFO>(X509_CERT_TO_BE_SIGNED, Of(cert.der));
    ASSERT_NE(info, nullptr);
    // 2050-01-01 00:00:00 and 1949-12-31 23:59:59 UTC.
    ULONGLONG t2050 = (2524608000ULL + 11644473600ULL) * 10000000ULL;
    ULONGLONG t1949 = (static_cast<ULONGLONG>(-631152001LL + 11644473600LL)) * 10000000ULL;
    info->NotBefore = FILETIME{DWORD(t1949), DWORD(t1949 >> 32)};
    info->NotAfter = FILETIME{DWORD(t2050), DWORD(t2050 >> 32)};
    Bytes tbs = Encode(X509_CERT_TO_BE_SIGNED, info);
    std::string s(tbs.begin(), tbs.end());
    // Dates before 1950 and from 2050 on must be written as GeneralizedTime (tag 0x18, 15
    // characters) rather than UTCTime.
    EXPECT_NE(s.find("\x18\x0f" "19491231235959Z"), std::string::npos);
    EXPECT_NE(s.find("\x18\x0f" "20500101000000Z"), std::string::npos);
    auto *back = Decode<CERT_INFO>(X509_CERT_TO_BE_SIGNED, tbs, CRYPT_DECODE_TO_BE_SIGNED_FLAG);
    ASSERT_NE(back, nullptr);
    // Checks the 2050 low half and the 1949 high half.
    EXPECT_EQ(back->NotAfter.dwLowDateTime, DWORD(t2050));
    EXPECT_EQ(back->NotBefore.dwHighDateTime, DWORD(t1949 >> 32));
    LocalFree(back);
    LocalFree(info);
}

// ---- the protocol ----

TEST(CertEncode, OutputProtocolAndErrors) {
    BYTE b = 0xC6;
    CRYPT_BIT_BLOB blob{1, &b, 0};
    // A short buffer: ERROR_MORE_DATA, the size needed, nothing written.
    BYTE buf[8];
    std::memset(buf, 0xCC, sizeof buf);
    // Two bytes offered where four are needed. The call must report 4 and leave all eight bytes as
    // 0xCC.
    DWORD cb = 2;
    SetLastError(4242);
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_KEY_USAGE, &blob, buf, &cb));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(cb, 4u);
    for (BYTE x : buf) EXPECT_EQ(x, 0xCC);

    // Allocation: LocalAlloc by default, the caller's allocator when given.
    BYTE *p = reinterpret_cast<BYTE *>(0x1);
    cb = 0;
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_KEY_USAGE, &blob, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &p, &cb));
    EXPECT_EQ(Bytes(p, p + cb), Hex("03 02 01 C6"));
    // LocalFree returns null when it succeeds, which shows the buffer came from LocalAlloc.
    EXPECT_EQ(LocalFree(p), nullptr);
    // Static, because the allocator lambdas must capture nothing in order to convert to the
    // function pointers CRYPT_ENCODE_PARA holds. The result is then released with free to match
    // malloc.
    static int allocations = 0;
    CRYPT_ENCODE_PARA para{sizeof para, [](size_t n) -> LPVOID {
                               ++allocations;
                               return malloc(n);
                           },
                           [](LPVOID v) { free(v); }};
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_KEY_USAGE, &blob, CRYPT_ENCODE_ALLOC_FLAG, &para, &p, &cb));
    EXPECT_EQ(allocations, 1);
    free(p);

    // A decode into a short buffer says how much it needs; the layout is the same at any buffer.
    Bytes der = Hex("30 06 01 01 FF 02 01 01");
    DWORD need = 0;
    // A size query with no output gives exactly the structure's size, since basic constraints
    // carry no trailing data.
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, der.data(), DWORD(der.size()), 0,
                                    nullptr, nullptr, &need));
    EXPECT_EQ(need, sizeof(CERT_BASIC_CONSTRAINTS2_INFO));
    std::vector<BYTE> out(need + 4, 0xCC);
    // One byte short: the call fails with ERROR_MORE_DATA, sets the size needed and leaves the
    // first byte untouched.
    cb = need - 1;
    EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, der.data(), DWORD(der.size()), 0,
                                     nullptr, out.data(), &cb));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(cb, need);
    EXPECT_EQ(out[0], 0xCC);

    struct Case {
        const char *what;
        LPCSTR type;
        Bytes der;
        DWORD error;
    } cases[] = {
        {"cut short", X509_BASIC_CONSTRAINTS2, Hex("30 06 01 01 FF 02"), DWORD(CRYPT_E_ASN1_EOD)},
        {"another element", X509_BASIC_CONSTRAINTS2, Hex("31 00"), DWORD(CRYPT_E_ASN1_BADTAG)},
        {"bytes left over", X509_OCTET_STRING, Hex("04 01 00 00"), DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"indefinite length", X509_ENHANCED_KEY_USAGE, Hex("30 80 00 00"), DWORD(CRYPT_E_ASN1_CORRUPT)},
        {"path length too large", X509_BASIC_CONSTRAINTS2, Hex("30 07 02 05 01 00 00 00 00"),
         DWORD(CRYPT_E_ASN1_LARGE)},
        {"an X.400 address", X509_ALTERNATE_NAME, Hex("30 02 A3 00"), DWORD(CRYPT_E_ASN1_CHOICE)},
        {"a type nobody encodes", reinterpret_cast<LPCSTR>(7), Hex("30 00"), DWORD(ERROR_FILE_NOT_FOUND)},
        {"an identifier that names no type", "1.2.3.4", Hex("30 00"), DWORD(ERROR_FILE_NOT_FOUND)},
    };
    // Every malformed or unknown input must fail through the alloc path, set its error in place of
    // 4242 and null the output pointer.
    for (const Case &c : cases) {
        SetLastError(4242);
        BYTE *q = reinterpret_cast<BYTE *>(0x1);
        cb = 0;
        EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, c.type, c.der.data(), DWORD(c.der.size()),
                                         CRYPT_DECODE_ALLOC_FLAG, nullptr, &q, &cb))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(q, nullptr) << c.what;
    }

    // Bad arguments.
    SetLastError(0);
    // No structure to encode gives E_INVALIDARG.
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_KEY_USAGE, nullptr, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    // PKCS_7 encoding without the X509 type has no encoder and reports ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(CryptEncodeObject(PKCS_7_ASN_ENCODING, X509_KEY_USAGE, &blob, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // "1.x" is not a dotted number string, so encoding it is an ASN.1 error.
    LPSTR bad_oid[] = {const_cast<LPSTR>("1.x")};
    CERT_ENHKEY_USAGE bad{1, bad_oid};
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &bad, nullptr, &cb));
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_ASN1_ERROR));
    // A decode with no size pointer is refused with E_INVALIDARG.
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, X509_KEY_USAGE, der.data(), DWORD(der.size()), 0, nullptr,
                                   nullptr));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
}

}  // namespace
