// Certificates and the keys in CSP containers: self-signed certificates from a card container and from software key
// sets (checked with OpenSSL and chained through pal's engine), a certificate signed by a card key under the PIN rule,
// the private key behind a certificate, public-key information, PKCS#12 import, the Base64 and hex text forms, and an
// absolute security descriptor given to a key set.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>
#include <aclapi.h>
#include <sddl.h>
#include <winscard.h>

#include "machine_fixture.h"
#include "wide_string.h"
#include "test_util.h"

namespace {

using tw::testing::MachineTest;
using tw::testing::Narrow;
using tw::testing::Wide;

// Windows' 64-bit layouts.
static_assert(sizeof(CERT_PUBLIC_KEY_INFO) == 48 && sizeof(CERT_KEY_CONTEXT) == 24);
// Both asserts fix the 64-bit Windows sizes because the tests read raw buffers as these
// structures, for example a CERT_KEY_CONTEXT property that must be exactly 24 bytes. On any other
// layout the build stops here, rather than a test misreading bytes.
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40 && sizeof(EXPLICIT_ACCESS_W) == 48 && sizeof(TRUSTEE_W) == 32);

// The one PIN used throughout: it is set on each card, presented to the CSP and given as the
// prompt's answer.
const char kPin[] = "30571948";
// The reader that every card test works in; NewCardContainer builds its reader path from this
// name.
const WCHAR kReader0[] = u"Microsoft Virtual Smart Card 0";

// GetLastError returns a DWORD, while NTE_, E_ and SCARD_ codes are HRESULTs. The cast lets each
// EXPECT_EQ compare the same bits: a negative HRESULT becomes its unsigned value, at or above
// 0x80000000.
DWORD Hr(HRESULT h) { return static_cast<DWORD>(h); }

// ---- cards and key sets ----

WString MakeCard() {
    // Zero-initialised, so every field not set below keeps its zero default.
    PAL_VIRTUAL_SMART_CARD c{};
    c.FriendlyName = u"KELVARO-TPM";
    // The PIN goes in as raw bytes with an explicit length; strlen leaves the terminator out, so
    // cbPin counts only the PIN's characters.
    c.Pin = reinterpret_cast<const BYTE *>(kPin);
    c.cbPin = static_cast<DWORD>(strlen(kPin));
    c.PinRetries = 3;
    c.Present = TRUE;
    WCHAR id[64];
    // The new card's id comes back in id, whose capacity is passed as 64 characters; ForgetPin and
    // the other card calls take that id.
    EXPECT_EQ(PalCreateVirtualSmartCard(&c, id, 64), 0u);
    return id;
}

// Setting the PIN again (to the same value) ends every cached authentication of the card.
void ForgetPin(const WString &card) {
    PAL_VIRTUAL_SMART_CARD_CHANGE ch{};
    // Only the PIN field is flagged for change, so the rest of the card stays as MakeCard left it.
    ch.Fields = PAL_CARD_SET_PIN;
    ch.Pin = reinterpret_cast<const BYTE *>(kPin);
    ch.cbPin = static_cast<DWORD>(strlen(kPin));
    // An ASSERT inside a void helper returns from the helper only; the calling test keeps running.
    ASSERT_EQ(PalSetVirtualSmartCard(card.c_str(), &ch), 0u);
}

HCRYPTPROV Acquire(const WCHAR *container, const WCHAR *provider, DWORD flags) {
    HCRYPTPROV h = 0;
    // h starts at 0 and a failure is only an EXPECT, so the caller carries on; the hex last error
    // identifies the CSP's error code.
    EXPECT_TRUE(CryptAcquireContextW(&h, container, provider, PROV_RSA_FULL, flags)) << std::hex << GetLastError();
    return h;
}

// A new container with a key of spec on the card in reader 0; the PIN is presented first. Its name.
WString NewCardContainer(DWORD spec) {
    WString reader = u"\\\\.\\" + WString(kReader0) + u"\\";
    HCRYPTPROV h = Acquire(reader.c_str(), MS_SCARD_PROV_W, CRYPT_SILENT);
    // The PIN is presented on this context before it is released. The silent CRYPT_NEWKEYSET
    // acquisition and CryptGenKey that follow cannot prompt, so they depend on that authentication
    // still being in force.
    EXPECT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(kPin), 0));
    CryptReleaseContext(h, 0);
    // With no container name after the reader, the CSP makes the container and chooses its name;
    // PP_CONTAINER reads that name back below.
    h = Acquire(reader.c_str(), MS_SCARD_PROV_W, CRYPT_SILENT | CRYPT_NEWKEYSET);
    char name[256];
    DWORD n = sizeof name;
    EXPECT_TRUE(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE *>(name), &n, 0));
    HCRYPTKEY k = 0;
    // The high 16 bits of the flags give the key length: 1024u << 16 is 0x04000000, which asks for
    // a 1024-bit RSA key.
    EXPECT_TRUE(CryptGenKey(h, spec, 1024u << 16, &k)) << std::hex << GetLastError();
    // Only the key handle is destroyed; the key stays in the container after the context is
    // released.
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    // PP_CONTAINER yields narrow text, which is widened for the wide CSP calls the tests make with
    // it.
    return Wide(name);
}

// A new software key set with a key of spec.
HCRYPTPROV NewKeySet(const WCHAR *name, DWORD flags, DWORD spec, DWORD gen_flags = 1024u << 16) {
    // The caller's flags, such as CRYPT_MACHINE_KEYSET, are added to CRYPT_NEWKEYSET, so the name
    // must not already exist in that store. The returned context stays open and belongs to the
    // caller.
    HCRYPTPROV h = Acquire(name, MS_ENHANCED_PROV_W, CRYPT_NEWKEYSET | flags);
    HCRYPTKEY k = 0;
    // gen_flags defaults to the same 1024-bit length that card containers get.
    EXPECT_TRUE(CryptGenKey(h, spec, gen_flags, &k)) << std::hex << GetLastError();
    CryptDestroyKey(k);
    return h;
}

std::vector<WString> KeySets(DWORD flags) {
    // A verify context needs no container. flags chooses whose key sets are listed: 0 for the
    // user's, CRYPT_MACHINE_KEYSET for the machine's.
    HCRYPTPROV h = Acquire(nullptr, MS_ENHANCED_PROV_W, CRYPT_VERIFYCONTEXT | flags);
    std::vector<WString> out;
    char name[1024];
    // CRYPT_FIRST restarts the enumeration and CRYPT_NEXT continues it. The first failing call
    // ends the loop, whatever its error, so the tests compare counts taken before and after an
    // operation.
    for (DWORD f = CRYPT_FIRST;; f = CRYPT_NEXT) {
        // n is reset each round because each call overwrites it with the length of the name it
        // returned.
        DWORD n = sizeof name;
        if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name), &n, f)) break;
        out.push_back(Wide(name));
    }
    CryptReleaseContext(h, 0);
    return out;
}

// ---- names, extensions, certificates ----

std::string Name(const WCHAR *x500) {
    DWORD n = 0;
    // Two calls: the first has no buffer and reports the encoded size in n; the second encodes
    // into a string of that size.
    EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, x500, CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr));
    std::string out(n, '\0');
    EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, x500, CERT_X500_NAME_STR, nullptr,
                               reinterpret_cast<BYTE *>(out.data()), &n, nullptr));
    // The second call sets n to the bytes actually written. Cutting the string to n lets it
    // compare exactly with a certificate's name bytes.
    out.resize(n);
    return out;
}

// The blob borrows s's bytes, so s must outlive it and must not be resized, or pbData dangles.
// This is why every test keeps the std::string alive next to its blob.
CERT_NAME_BLOB Blob(std::string &s) { return {static_cast<DWORD>(s.size()), reinterpret_cast<BYTE *>(s.data())}; }

// The same size-then-encode protocol as Name, for any CryptEncodeObject structure type; the result
// is raw DER held in a std::string.
std::string Encode(LPCSTR type, const void *info) {
    DWORD n = 0;
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, nullptr, &n));
    std::string out(n, '\0');
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, reinterpret_cast<BYTE *>(out.data()), &n));
    return out;
}

// Key usage and basic constraints, as the enrolment code gives a certificate authority (and a leaf).
struct Extensions {
    // The encoded extension values live in these strings, and the blobs in list point into them.
    std::string usage, constraints;
    CERT_EXTENSION list[2]{};
    // all points at list, and list points at usage and constraints. An Extensions object must stay
    // where it is, because a copy's pointers would still lead to the original's storage.
    CERT_EXTENSIONS all{2, list};
    explicit Extensions(bool ca) {
        // One byte of key-usage bits, chosen by ca.
        BYTE bits = ca ? 0xC6 : 0xB8;
        // One byte with 0 unused bits.
        CRYPT_BIT_BLOB ku{1, &bits, 0};
        usage = Encode(X509_KEY_USAGE, &ku);
        // The fields are fCA, fPathLenConstraint and the path length. A CA gets a path length of
        // 1; for a leaf both flags are false, so the 1 has no effect.
        CERT_BASIC_CONSTRAINTS2_INFO bc{ca, ca, 1};
        constraints = Encode(X509_BASIC_CONSTRAINTS2, &bc);
        // Both extensions are non-critical and are placed in the order ExpectSelfSigned checks:
        // key usage first, basic constraints second.
        list[0] = {const_cast<LPSTR>(szOID_KEY_USAGE), FALSE, Blob(usage)};
        list[1] = {const_cast<LPSTR>(szOID_BASIC_CONSTRAINTS2), FALSE, Blob(constraints)};
    }
};

// Deleter that lets X509Ptr free an OpenSSL certificate with X509_free when it goes out of scope.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ToX509(const BYTE *der, DWORD n) {
    // d2i_X509 advances the pointer it is given, so it gets a copy and der stays as it was. Bad
    // DER gives an empty X509Ptr, which callers ASSERT on.
    const unsigned char *p = der;
    return X509Ptr(d2i_X509(nullptr, &p, n));
}
// Parses a CryptoAPI certificate's own DER, so OpenSSL checks exactly what the Windows call
// encoded.
X509Ptr ToX509(PCCERT_CONTEXT c) { return ToX509(c->pbCertEncoded, c->cbCertEncoded); }

std::vector<BYTE> Property(PCCERT_CONTEXT c, DWORD id) {
    DWORD n = 0;
    // A failed size query means the property is absent and yields an empty vector; tests use that
    // to show a property is not set.
    if (!CertGetCertificateContextProperty(c, id, nullptr, &n)) return {};
    std::vector<BYTE> out(n);
    // The bytes are the property as stored; a structured property holds the structure followed by
    // the data it points to.
    EXPECT_TRUE(CertGetCertificateContextProperty(c, id, out.data(), &n));
    return out;
}

void ExpectKeyProvInfo(PCCERT_CONTEXT c, WStringView container, const WCHAR *provider, DWORD flags, DWORD spec) {
    std::vector<BYTE> buf = Property(c, CERT_KEY_PROV_INFO_PROP_ID);
    // This ASSERT ends only the helper; the test goes on to its next check.
    ASSERT_FALSE(buf.empty()) << "no key provider information";
    // The buffer starts with the CRYPT_KEY_PROV_INFO, and its string pointers lead into the same
    // buffer, so buf must stay alive while info is read.
    auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(buf.data());
    // Names are compared as narrow strings so that a mismatch prints readably.
    EXPECT_EQ(Narrow(info->pwszContainerName), Narrow(container));
    EXPECT_EQ(Narrow(info->pwszProvName), Narrow(provider));
    EXPECT_EQ(info->dwProvType, DWORD(PROV_RSA_FULL));
    // dwFlags separates the two stores: CRYPT_MACHINE_KEYSET for the machine's key sets, 0 for the
    // user's.
    EXPECT_EQ(info->dwFlags, flags);
    EXPECT_EQ(info->dwKeySpec, spec);
}

// The certificate's private key in a context opened for the caller, who releases it; 0 on failure.
HCRYPTPROV AcquireOwnKey(PCCERT_CONTEXT c, DWORD flags, DWORD want_spec) {
    HCRYPTPROV h = 0;
    DWORD spec = 0;
    BOOL free_it = FALSE;
    // No reserved parameter is passed; spec and free_it are outputs. If the call fails before
    // writing h, the caller gets back the 0 it started with.
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(c, flags, nullptr, &h, &spec, &free_it)) << std::hex << GetLastError();
    EXPECT_EQ(spec, want_spec);
    // A context the call opens itself, rather than one cached on the certificate, must be released
    // by the caller, and every caller of this helper does so.
    EXPECT_TRUE(free_it) << "a context opened for the call is the caller's";
    return h;
}

void AddToMachineRoot(PCCERT_CONTEXT c) {
    // The local machine's Root store, since ChainErrors uses the machine's chain engine. The
    // ASSERT returns from this helper if the store cannot be opened.
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root");
    ASSERT_NE(root, nullptr);
    // ADD_ALWAYS adds the certificate even if the store already holds it.
    EXPECT_TRUE(CertAddCertificateContextToStore(root, c, CERT_STORE_ADD_ALWAYS, nullptr));
    CertCloseStore(root, 0);
}

DWORD ChainErrors(PCCERT_CONTEXT c) {
    CERT_CHAIN_PARA para{};
    // Only cbSize is set, so no usage is required of the chain.
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // HCCE_LOCAL_MACHINE picks the machine's chain engine, which sees what AddToMachineRoot
    // stored. The call passes no time (meaning now), no extra store and no flags.
    EXPECT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, c, nullptr, nullptr, &para, 0, nullptr, &chain));
    // When no chain is built every bit is set, so the result never equals CERT_TRUST_NO_ERROR and
    // a test that expects success fails.
    if (!chain) return ~0u;
    // Only the whole chain's error bits are kept; 0 means the chain ends in a trusted root with no
    // problem found.
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    return errors;
}

SYSTEMTIME Utc(WORD year, WORD month, WORD day) {
    // Hours, minutes, seconds and milliseconds stay 0, giving midnight UTC of the given day;
    // wDayOfWeek also stays 0, and SystemTimeToFileTime ignores it.
    SYSTEMTIME st{};
    st.wYear = year;
    st.wMonth = month;
    st.wDay = day;
    return st;
}

int64_t Seconds(const FILETIME &ft) {
    // A FILETIME counts 100-nanosecond ticks. Dividing the 64-bit count by 10,000,000 gives whole
    // seconds, so times that differ only below a second compare equal: 25,000,000 ticks become 2.
    return static_cast<int64_t>(((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000000);
}

// ---- self-signed certificates ----

class CertKeysTest : public MachineTest {};

// What every self-signed certificate is: version 3, issuer = subject, a positive 16-byte serial, the extensions in
// order, a signature of its own key under the algorithm asked for.
void ExpectSelfSigned(PCCERT_CONTEXT c, const std::string &subject, const char *sig_oid, int sig_nid) {
    // This ASSERT, like the others here, ends only this helper.
    ASSERT_NE(c, nullptr);
    const CERT_INFO *i = c->pCertInfo;
    EXPECT_EQ(i->dwVersion, DWORD(CERT_V3));
    // Names are compared byte for byte with the DER from Name, so both issuer and subject must be
    // exactly the encoding that was asked for.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(i->Subject.pbData), i->Subject.cbData), subject);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(i->Issuer.pbData), i->Issuer.cbData), subject);
    EXPECT_STREQ(i->SignatureAlgorithm.pszObjId, sig_oid);
    // The serial must be exactly 16 bytes; pbData[15] is its most significant byte.
    ASSERT_EQ(i->SerialNumber.cbData, 16u);
    EXPECT_LT(i->SerialNumber.pbData[15], 0x80);  // little-endian: the sign byte is last
    ASSERT_EQ(i->cExtension, 2u);
    EXPECT_STREQ(i->rgExtension[0].pszObjId, szOID_KEY_USAGE);
    EXPECT_STREQ(i->rgExtension[1].pszObjId, szOID_BASIC_CONSTRAINTS2);
    // OpenSSL's view of the same DER. Verifying with the certificate's own public key proves it is
    // self-signed, and the signature NID shows which hash was used.
    X509Ptr x = ToX509(c);
    ASSERT_TRUE(x);
    EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1) << "the signature is not the key's own";
    EXPECT_EQ(X509_get_signature_nid(x.get()), sig_nid);
}

TEST_F(CertKeysTest, SelfSignedFromSoftwareKeySetsChainsOnceItsRootIsTrusted) {
    // The subject DER; blob points into subject, so subject lives for the whole test.
    std::string subject = Name(u"CN=MACHINE-01, O=Tarnwick");
    CERT_NAME_BLOB blob = Blob(subject);
    // CA extensions shared by both certificates; ext must outlive every call that reads ext.all.
    Extensions ext(true);
    // A leap day as the start: 2020-02-29 must come through encoding and decoding as the same
    // second.
    SYSTEMTIME start = Utc(2020, 2, 29), end = Utc(2040, 3, 1);

    // The user's key set with the default algorithm, and the machine's with SHA-256.
    HCRYPTPROV user = NewKeySet(u"root-user", 0, AT_SIGNATURE);
    // A sentinel value: if a successful call changed the last error, 4242 would be gone.
    SetLastError(4242);
    // Given a context, no provider information, no algorithm (so the default), explicit times and
    // the extensions.
    PCCERT_CONTEXT c = CertCreateSelfSignCertificate(user, &blob, 0, nullptr, nullptr, &start, &end, &ext.all);
    EXPECT_EQ(GetLastError(), 4242u) << "success leaves the last error alone";
    // The default algorithm comes out as SHA-1 with RSA.
    ExpectSelfSigned(c, subject, szOID_RSA_SHA1RSA, NID_sha1WithRSAEncryption);
    ExpectKeyProvInfo(c, u"root-user", MS_ENHANCED_PROV_W, 0, AT_SIGNATURE);
    FILETIME ft;
    // start and end are converted the same way, and both sides are compared in whole seconds.
    SystemTimeToFileTime(&start, &ft);
    EXPECT_EQ(Seconds(c->pCertInfo->NotBefore), Seconds(ft));
    SystemTimeToFileTime(&end, &ft);
    EXPECT_EQ(Seconds(c->pCertInfo->NotAfter), Seconds(ft));

    HCRYPTPROV machine = NewKeySet(u"root-machine", CRYPT_MACHINE_KEYSET, AT_SIGNATURE);
    CRYPT_ALGORITHM_IDENTIFIER sha256{const_cast<LPSTR>(szOID_RSA_SHA256RSA), {}};
    // The algorithm is given and both times are nullptr; the default validity is checked below.
    PCCERT_CONTEXT m = CertCreateSelfSignCertificate(machine, &blob, 0, nullptr, &sha256, nullptr, nullptr, &ext.all);
    ExpectSelfSigned(m, subject, szOID_RSA_SHA256RSA, NID_sha256WithRSAEncryption);
    ExpectKeyProvInfo(m, u"root-machine", MS_ENHANCED_PROV_W, CRYPT_MACHINE_KEYSET, AT_SIGNATURE);
    // No times: from now to a year later.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Allowing a minute around now covers the time taken by key generation and signing.
    EXPECT_LE(std::llabs(Seconds(m->pCertInfo->NotBefore) - Seconds(now)), 60);
    // Whole days between the two times: 365, or 366 when the following year contains a 29
    // February. For example, 2024-01-01 to 2025-01-01 is 366 days.
    int64_t days = (Seconds(m->pCertInfo->NotAfter) - Seconds(m->pCertInfo->NotBefore)) / 86400;
    EXPECT_TRUE(days == 365 || days == 366) << days;

    // Untrusted until the machine's Root holds it.
    EXPECT_NE(ChainErrors(m) & CERT_TRUST_IS_UNTRUSTED_ROOT, 0u);
    AddToMachineRoot(m);
    // Once the certificate is in the machine Root store, the single-certificate chain has no error
    // bits at all.
    EXPECT_EQ(ChainErrors(m), DWORD(CERT_TRUST_NO_ERROR));

    // The key provider information leads back to the key.
    HCRYPTPROV back = AcquireOwnKey(m, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, AT_SIGNATURE);
    EXPECT_NE(back, 0u);
    CryptReleaseContext(back, 0);
    // ... and not to another: the user's certificate named with the machine's key set.
    CRYPT_KEY_PROV_INFO other{const_cast<LPWSTR>(u"root-machine"), const_cast<LPWSTR>(MS_ENHANCED_PROV_W),
                              PROV_RSA_FULL, CRYPT_MACHINE_KEYSET, 0, nullptr, AT_SIGNATURE};
    // The property on c is replaced in place, so c now names the machine key set, which holds a
    // different key.
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &other));
    // A nonzero sentinel, so the check below shows that the failing call wrote 0.
    back = 0xDEAD;
    // spec and free_it may be nullptr when the caller does not want them.
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &back, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), Hr(NTE_BAD_PUBLIC_KEY));
    EXPECT_EQ(back, 0u);
    // Both certificates and both contexts are released.
    CertFreeCertificateContext(c);
    CertFreeCertificateContext(m);
    CryptReleaseContext(user, 0);
    CryptReleaseContext(machine, 0);
}

TEST_F(CertKeysTest, SelfSignedKeyFromProviderInformationOrANewKeySet) {
    std::string subject = Name(u"CN=fallback");
    CERT_NAME_BLOB blob = Blob(subject);
    Extensions ext(true);

    // Neither a context nor provider information: a new key set of its own.
    std::vector<WString> before = KeySets(0);
    // With no context and no provider information the call must make a key set and key itself; the
    // spec it uses is AT_SIGNATURE, as the acquisition below checks.
    PCCERT_CONTEXT fresh = CertCreateSelfSignCertificate(0, &blob, 0, nullptr, nullptr, nullptr, nullptr, &ext.all);
    ExpectSelfSigned(fresh, subject, szOID_RSA_SHA1RSA, NID_sha1WithRSAEncryption);
    EXPECT_EQ(KeySets(0).size(), before.size() + 1);

    // Provider information naming a container that does not exist yet: made, with a key of its spec.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(u"from-info");
    info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
    info.dwProvType = PROV_RSA_FULL;
    info.dwFlags = CRYPT_MACHINE_KEYSET;
    info.dwKeySpec = AT_KEYEXCHANGE;
    // Only provider information is given. The container it names is made in the machine store with
    // a key-exchange key, because its dwFlags and dwKeySpec say so.
    PCCERT_CONTEXT named = CertCreateSelfSignCertificate(0, &blob, 0, &info, nullptr, nullptr, nullptr, &ext.all);
    ExpectSelfSigned(named, subject, szOID_RSA_SHA1RSA, NID_sha1WithRSAEncryption);
    ExpectKeyProvInfo(named, u"from-info", MS_ENHANCED_PROV_W, CRYPT_MACHINE_KEYSET, AT_KEYEXCHANGE);

    // Compare-key acquisitions: each certificate's public key must match the key its provider
    // information names. The returned contexts are released at once.
    CryptReleaseContext(AcquireOwnKey(fresh, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, AT_SIGNATURE), 0);
    CryptReleaseContext(AcquireOwnKey(named, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, AT_KEYEXCHANGE), 0);

    // NO_KEY_INFO leaves the property off; NO_SIGN and unknown flags are refused; so is an unknown algorithm, and a
    // key set made for a failed call is gone again.
    PCCERT_CONTEXT bare = CertCreateSelfSignCertificate(0, &blob, CERT_CREATE_SELFSIGN_NO_KEY_INFO, &info, nullptr,
                                                        nullptr, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_TRUE(Property(bare, CERT_KEY_PROV_INFO_PROP_ID).empty());
    // Each refused case gives its flags, an optional algorithm OID, the subject blob or nullptr,
    // and the last error expected.
    struct {
        const char *what;
        DWORD flags;
        const char *alg;
        CERT_NAME_BLOB *subject;
        DWORD error;
    } refused[] = {
        {"no sign", CERT_CREATE_SELFSIGN_NO_SIGN, nullptr, &blob, Hr(E_INVALIDARG)},
        {"unknown flag", 0x100, nullptr, &blob, Hr(E_INVALIDARG)},
        {"no subject", 0, nullptr, nullptr, Hr(E_INVALIDARG)},
        {"unknown algorithm", 0, "1.2.840.10045.4.3.2", &blob, Hr(NTE_BAD_ALGID)},
    };
    // Counted again here, so only the refused calls below are measured.
    before = KeySets(0);
    for (auto &r : refused) {
        SCOPED_TRACE(r.what);
        // alg is built for every case but is passed only when r.alg is set; otherwise the call
        // gets nullptr.
        CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(r.alg), {}};
        // Cleared, so the error checked next is the one this call set.
        SetLastError(0);
        // Every case passes no context and no provider information, so any call that got far
        // enough would make a key set of its own; the count after the loop shows none is left.
        EXPECT_EQ(CertCreateSelfSignCertificate(0, r.subject, r.flags, nullptr, r.alg ? &alg : nullptr, nullptr,
                                                nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), r.error);
    }
    EXPECT_EQ(KeySets(0).size(), before.size()) << "a key set made for a failed call stays behind";
    // Frees the three certificates made above.
    for (PCCERT_CONTEXT c : {fresh, named, bare}) CertFreeCertificateContext(c);
}

TEST_F(CertKeysTest, SelfSignedFromCardContainerUsesItsKeyUnderThePinRule) {
    // The card is made first. NewCardContainer then presents the PIN and makes a container with a
    // key-exchange key, and ForgetPin ends that authentication, so the checks below start
    // unauthenticated.
    WString card = MakeCard();
    WString name = NewCardContainer(AT_KEYEXCHANGE);
    ForgetPin(card);
    std::string subject = Name(u"CN=alice");
    CERT_NAME_BLOB blob = Blob(subject);
    // Leaf extensions this time.
    Extensions ext(false);

    // A silent context without the PIN cannot sign.
    HCRYPTPROV silent = Acquire(name.c_str(), MS_SCARD_PROV_W, CRYPT_SILENT);
    EXPECT_EQ(CertCreateSelfSignCertificate(silent, &blob, 0, nullptr, nullptr, nullptr, nullptr, &ext.all), nullptr);
    EXPECT_EQ(GetLastError(), Hr(NTE_SILENT_CONTEXT));
    CryptReleaseContext(silent, 0);

    // A context that may prompt gets the PIN from the user; the container has only a key-exchange key.
    ASSERT_EQ(PalSetSmartCardPinPrompt(card.c_str(), kPin), 0u);
    // Flags 0: this context is allowed to prompt.
    HCRYPTPROV h = Acquire(name.c_str(), MS_SCARD_PROV_W, 0);
    // No key spec is passed. The certificate is signed with the only key the container has, and
    // its provider information must name AT_KEYEXCHANGE.
    PCCERT_CONTEXT c = CertCreateSelfSignCertificate(h, &blob, 0, nullptr, nullptr, nullptr, nullptr, &ext.all);
    ExpectSelfSigned(c, subject, szOID_RSA_SHA1RSA, NID_sha1WithRSAEncryption);
    ExpectKeyProvInfo(c, name, MS_SCARD_PROV_W, 0, AT_KEYEXCHANGE);

    // Written to the card, it is what the container's key certificate reads.
    HCRYPTKEY k = 0;
    // A handle to the key-exchange key, so the certificate can be stored with that key.
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
    // KP_CERTIFICATE takes only a pointer, so the length comes from the DER itself.
    EXPECT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, c->pbCertEncoded, 0)) << std::hex << GetLastError();
    // 4096 bytes is room for this certificate; n goes in as the capacity and comes back as the
    // length read.
    std::vector<BYTE> der(4096);
    DWORD n = static_cast<DWORD>(der.size());
    EXPECT_EQ(PalGetSmartCardCertificate(card.c_str(), name.c_str(), AT_KEYEXCHANGE, der.data(), &n), 0u);
    // Must equal, byte for byte, the encoding the self-sign call produced.
    EXPECT_EQ(std::vector<BYTE>(der.begin(), der.begin() + n),
              std::vector<BYTE>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
    CryptDestroyKey(k);
    CertFreeCertificateContext(c);
    CryptReleaseContext(h, 0);
}

// ---- a certificate signed by another's key ----

TEST_F(CertKeysTest, CertificateSignedByAnIssuerKeyOnACard) {
    // The silent context below relies on the PIN that NewCardContainer presented still being in
    // force; ForgetPin ends it once the root exists.
    WString card = MakeCard();
    WString issuer_container = NewCardContainer(AT_SIGNATURE);
    std::string root_name = Name(u"CN=MACHINE-01");
    CERT_NAME_BLOB root_blob = Blob(root_name);
    Extensions ca(true);
    HCRYPTPROV issuer_prov = Acquire(issuer_container.c_str(), MS_SCARD_PROV_W, CRYPT_SILENT);
    PCCERT_CONTEXT root =
        CertCreateSelfSignCertificate(issuer_prov, &root_blob, 0, nullptr, nullptr, nullptr, nullptr, &ca.all);
    ASSERT_NE(root, nullptr) << std::hex << GetLastError();
    // Once the root exists its context is released. Later signing reaches the card key through the
    // root's provider information.
    CryptReleaseContext(issuer_prov, 0);
    // From here, signing with the card key needs the PIN again.
    ForgetPin(card);

    // The subject's key in a software key set; its public-key information goes into the certificate.
    HCRYPTPROV subject_prov = NewKeySet(u"user-key", 0, AT_KEYEXCHANGE);
    DWORD n = 0;
    // A size query, then an export into a buffer of that size; the structure and the bytes it
    // points to both live in pki.
    ASSERT_TRUE(CryptExportPublicKeyInfo(subject_prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &n));
    std::vector<BYTE> pki(n);
    ASSERT_TRUE(CryptExportPublicKeyInfo(subject_prov, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                         reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(pki.data()), &n));
    BYTE serial[8];
    // CryptoAPI holds serials little-endian, so serial[7] is the most significant byte.
    ASSERT_TRUE(CryptGenRandom(subject_prov, sizeof serial, serial));
    // Little-endian: a positive serial whose top byte is not 0 keeps all 8 bytes in DER (a random one did not
    // once in 128 runs).
    serial[7] = static_cast<BYTE>((serial[7] & 0x7F) | 0x40);
    std::string subject = Name(u"CN=alice");
    Extensions leaf(false);
    // Every pointer in info borrows storage, so serial, root, subject, pki and leaf must outlive
    // the signing calls.
    CERT_INFO info{};
    info.dwVersion = CERT_V3;
    info.SerialNumber = {sizeof serial, serial};
    // This is the algorithm inside the to-be-signed data; alg below is the one used for signing,
    // and the two are kept equal.
    info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(szOID_OIWSEC_sha1RSASign);
    // The issuer name and unique id are the root's subject values, so a chain engine can link the
    // two certificates; the validity is copied from the root.
    info.Issuer = root->pCertInfo->Subject;
    info.IssuerUniqueId = root->pCertInfo->SubjectUniqueId;
    info.NotBefore = root->pCertInfo->NotBefore;
    info.NotAfter = root->pCertInfo->NotAfter;
    info.Subject = Blob(subject);
    // A shallow copy: the copied OID and key blob still point into pki.
    info.SubjectPublicKeyInfo = *reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(pki.data());
    info.cExtension = leaf.all.cExtension;
    info.rgExtension = leaf.all.rgExtension;
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(szOID_OIWSEC_sha1RSASign), {}};

    // A silent acquisition: the size needs no PIN, the signature does.
    HCRYPTPROV key = AcquireOwnKey(root, CRYPT_ACQUIRE_SILENT_FLAG, AT_SIGNATURE);
    DWORD size = 0;
    // A size query with nullptr output: the test expects it to pass without the PIN.
    ASSERT_TRUE(CryptSignAndEncodeCertificate(key, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info, &alg,
                                              nullptr, nullptr, &size))
        << std::hex << GetLastError();
    // Eight spare bytes of 0xCC after size, so any write past the reported size would show in
    // cert[size].
    std::vector<BYTE> cert(size + 8, 0xCC);
    DWORD got = size;
    // An actual signature on the silent context fails, because it would have to ask for the PIN.
    EXPECT_FALSE(CryptSignAndEncodeCertificate(key, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info,
                                               &alg, nullptr, cert.data(), &got));
    EXPECT_EQ(GetLastError(), Hr(NTE_SILENT_CONTEXT));
    CryptReleaseContext(key, 0);

    // Short buffers say how much they need and get nothing.
    key = AcquireOwnKey(root, 0, AT_SIGNATURE);
    // One byte short of the size the query gave.
    got = size - 1;
    EXPECT_FALSE(CryptSignAndEncodeCertificate(key, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info,
                                               &alg, nullptr, cert.data(), &got));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(got, size);
    EXPECT_EQ(cert[0], 0xCC);
    // A context that may prompt: the user cancels, then types the PIN.
    got = size;
    // The buffer now fits exactly, so this failure comes from the prompt, not the size.
    EXPECT_FALSE(CryptSignAndEncodeCertificate(key, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info,
                                               &alg, nullptr, cert.data(), &got));
    EXPECT_EQ(GetLastError(), Hr(SCARD_W_CANCELLED_BY_USER));
    ASSERT_EQ(PalSetSmartCardPinPrompt(card.c_str(), kPin), 0u);
    // The whole buffer is offered; the signed size must still equal the query's.
    got = static_cast<DWORD>(cert.size());
    ASSERT_TRUE(CryptSignAndEncodeCertificate(key, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info,
                                              &alg, nullptr, cert.data(), &got))
        << std::hex << GetLastError();
    EXPECT_EQ(got, size);
    // The canary right after the certificate is untouched.
    EXPECT_EQ(cert[size], 0xCC);
    CryptReleaseContext(key, 0);

    // OpenSSL: signed by the issuer's key with SHA-1 and RSA; pal's engine chains it to the trusted root.
    X509Ptr x = ToX509(cert.data(), got), issuer = ToX509(root);
    ASSERT_TRUE(x && issuer);
    EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(issuer.get())), 1);
    // NID_sha1WithRSA corresponds to the OIW SHA-1-with-RSA OID used above, not to
    // NID_sha1WithRSAEncryption.
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha1WithRSA);
    PCCERT_CONTEXT signed_cert = CertCreateCertificateContext(X509_ASN_ENCODING, cert.data(), got);
    ASSERT_NE(signed_cert, nullptr);
    // CryptoAPI decodes the DER serial back to exactly 8 bytes, as the top-byte adjustment above
    // ensures.
    EXPECT_EQ(signed_cert->pCertInfo->SerialNumber.cbData, 8u);
    // With the root trusted, the two-certificate chain has no errors.
    AddToMachineRoot(root);
    EXPECT_EQ(ChainErrors(signed_cert), DWORD(CERT_TRUST_NO_ERROR));

    // The other algorithms; an unknown one, another structure type and a missing algorithm are refused.
    for (const char *oid : {szOID_RSA_SHA1RSA, szOID_RSA_SHA256RSA}) {
        CRYPT_ALGORITHM_IDENTIFIER a{const_cast<LPSTR>(oid), {}};
        info.SignatureAlgorithm = a;
        // Acquired directly, so spec and free_it are not checked here.
        ASSERT_TRUE(CryptAcquireCertificatePrivateKey(root, 0, nullptr, &key, nullptr, nullptr));
        got = static_cast<DWORD>(cert.size());
        EXPECT_TRUE(CryptSignAndEncodeCertificate(key, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info,
                                                  &a, nullptr, cert.data(), &got))
            << oid;
        // x takes the new certificate, which frees the previous one.
        x = ToX509(cert.data(), got);
        EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(issuer.get())), 1) << oid;
        CryptReleaseContext(key, 0);
    }
    // Each refused case is a size query with a nullptr buffer, plus its structure type, optional
    // OID and expected error.
    struct {
        const char *what;
        LPCSTR type;
        const char *oid;
        DWORD error;
    } refused[] = {
        {"unknown algorithm", X509_CERT_TO_BE_SIGNED, "1.2.840.10045.4.3.2", Hr(NTE_BAD_ALGID)},
        {"another structure", X509_CERT, szOID_RSA_SHA1RSA, DWORD(ERROR_FILE_NOT_FOUND)},
        {"no algorithm", X509_CERT_TO_BE_SIGNED, nullptr, Hr(E_INVALIDARG)},
    };
    // One context serves all refused cases and is released after the loop.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(root, 0, nullptr, &key, nullptr, nullptr));
    for (auto &r : refused) {
        SCOPED_TRACE(r.what);
        CRYPT_ALGORITHM_IDENTIFIER a{const_cast<LPSTR>(r.oid), {}};
        got = 0;
        EXPECT_FALSE(CryptSignAndEncodeCertificate(key, AT_SIGNATURE, X509_ASN_ENCODING, r.type, &info,
                                                   r.oid ? &a : nullptr, nullptr, nullptr, &got));
        EXPECT_EQ(GetLastError(), r.error);
    }
    CryptReleaseContext(key, 0);
    CertFreeCertificateContext(signed_cert);
    CertFreeCertificateContext(root);
    CryptReleaseContext(subject_prov, 0);
}

// ---- the private key of a certificate ----

TEST_F(CertKeysTest, AcquiredKeyIsCachedOnTheCertificateAndReleasedWithIt) {
    // A user key set with a signature key. The certificate is made from it and the context
    // released, so only the property leads back to the key.
    HCRYPTPROV h = NewKeySet(u"cached", 0, AT_SIGNATURE);
    std::string subject = Name(u"CN=cached");
    CERT_NAME_BLOB blob = Blob(subject);
    // No extensions here; only the key matters.
    PCCERT_CONTEXT c = CertCreateSelfSignCertificate(h, &blob, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    CryptReleaseContext(h, 0);

    HCRYPTPROV first = 0, second = 0;
    DWORD spec = 0;
    // Starts at TRUE, so a FALSE afterwards shows that the call wrote it.
    BOOL free_it = TRUE;
    // CRYPT_ACQUIRE_CACHE_FLAG keeps the opened context on the certificate, which then owns it.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &first, &spec, &free_it));
    EXPECT_FALSE(free_it) << "a cached key stays the certificate's";
    free_it = TRUE;
    // Without the flag, the cached context is handed out again instead of a new one being opened.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &second, &spec, &free_it));
    EXPECT_EQ(second, first);
    EXPECT_FALSE(free_it);
    // The cache is the CERT_KEY_CONTEXT property, which must be exactly one structure holding the
    // same handle.
    std::vector<BYTE> kc = Property(c, CERT_KEY_CONTEXT_PROP_ID);
    ASSERT_EQ(kc.size(), sizeof(CERT_KEY_CONTEXT));
    EXPECT_EQ(reinterpret_cast<CERT_KEY_CONTEXT *>(kc.data())->hCryptProv, first);

    // Freeing the certificate gives the provider handle back.
    CertFreeCertificateContext(c);
    EXPECT_FALSE(CryptReleaseContext(first, 0));
    // NTE_BAD_UID: the handle no longer names a context.
    EXPECT_EQ(GetLastError(), Hr(NTE_BAD_UID));

    // Without provider information there is no key to find.
    PCCERT_CONTEXT bare = CertCreateSelfSignCertificate(0, &blob, CERT_CREATE_SELFSIGN_NO_KEY_INFO, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    // Sentinel values, so the checks show that the failed call cleared the handle and reported
    // nothing to free.
    HCRYPTPROV none = 0xDEAD;
    free_it = TRUE;
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(bare, 0, nullptr, &none, &spec, &free_it));
    EXPECT_EQ(GetLastError(), Hr(CRYPT_E_NO_KEY_PROPERTY));
    EXPECT_EQ(none, 0u);
    EXPECT_FALSE(free_it);
    CertFreeCertificateContext(bare);
}

// ---- public-key information ----

TEST_F(CertKeysTest, ExportPublicKeyInfoSizeProtocolAndLayout) {
    // A 1024-bit key-exchange key, so the RSA key parsed below must be 1024 bits.
    HCRYPTPROV h = NewKeySet(u"pki", 0, AT_KEYEXCHANGE);
    DWORD need = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &need));
    // Sixteen canary bytes after need.
    std::vector<BYTE> buf(need + 16, 0xCC);
    // One byte short of the size.
    DWORD n = need - 1;
    SetLastError(0);
    EXPECT_FALSE(CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                          reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buf.data()), &n));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(n, need);
    EXPECT_EQ(buf[0], 0xCC) << "a short buffer is left alone";
    // A buffer larger than needed; n must come back as need, not as the buffer size.
    n = static_cast<DWORD>(buf.size());
    SetLastError(4242);
    ASSERT_TRUE(CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                         reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buf.data()), &n));
    EXPECT_EQ(GetLastError(), 4242u);
    EXPECT_EQ(n, need);
    // The byte right after the structure's data is untouched.
    EXPECT_EQ(buf[need], 0xCC);

    // Everything it points to lies inside the buffer, after the structure.
    auto *info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buf.data());
    // True when [p, p+len) lies after the CERT_PUBLIC_KEY_INFO header and ends within need bytes.
    // With every pointer inside, the blob is self-contained in buf.
    auto inside = [&](const void *p, size_t len) {
        auto *b = static_cast<const BYTE *>(p);
        return b >= buf.data() + sizeof(CERT_PUBLIC_KEY_INFO) && b + len <= buf.data() + need;
    };
    EXPECT_STREQ(info->Algorithm.pszObjId, szOID_RSA_RSA);
    EXPECT_TRUE(inside(info->Algorithm.pszObjId, strlen(szOID_RSA_RSA) + 1));
    // The parameters are an encoded ASN.1 NULL: two bytes, starting with tag 0x05.
    ASSERT_EQ(info->Algorithm.Parameters.cbData, 2u);
    EXPECT_TRUE(inside(info->Algorithm.Parameters.pbData, 2));
    EXPECT_EQ(info->Algorithm.Parameters.pbData[0], 0x05);
    // Whole bytes: the key bit string has no unused bits.
    EXPECT_EQ(info->PublicKey.cUnusedBits, 0u);
    EXPECT_TRUE(inside(info->PublicKey.pbData, info->PublicKey.cbData));
    // The bits are the key's RSAPublicKey, as the public key blob gives it.
    const unsigned char *p = info->PublicKey.pbData;
    EVP_PKEY *k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, info->PublicKey.cbData);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(k), 1024);
    EVP_PKEY_free(k);

    // The Ex form with the RSA identifier gives the same; errors as the CSP and encoders give them.
    std::vector<BYTE> ex(need);
    n = need;
    // The Ex form with the RSA identifier, no flags and no auxiliary info.
    ASSERT_TRUE(CryptExportPublicKeyInfoEx(h, AT_KEYEXCHANGE, X509_ASN_ENCODING, const_cast<LPSTR>(szOID_RSA_RSA), 0,
                                           nullptr, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(ex.data()), &n));
    EXPECT_EQ(reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(ex.data())->PublicKey.cbData, info->PublicKey.cbData);
    // Each refused export gives a provider, a key spec, an encoding, the size pointer and the
    // expected error.
    struct {
        const char *what;
        HCRYPTPROV prov;
        DWORD spec, encoding;
        DWORD *pcb;
        DWORD error;
    } refused[] = {
        {"bad handle", 0xBAD0, AT_KEYEXCHANGE, X509_ASN_ENCODING, &n, Hr(NTE_BAD_UID)},
        {"no such key", h, AT_SIGNATURE, X509_ASN_ENCODING, &n, Hr(NTE_NO_KEY)},
        {"no X.509 encoding", h, AT_KEYEXCHANGE, PKCS_7_ASN_ENCODING, &n, DWORD(ERROR_FILE_NOT_FOUND)},
        {"no size", h, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, Hr(E_INVALIDARG)},
    };
    for (auto &r : refused) {
        SCOPED_TRACE(r.what);
        // n is reset before each case; three cases pass its address and one passes nullptr.
        n = 0;
        EXPECT_FALSE(CryptExportPublicKeyInfo(r.prov, r.spec, r.encoding, nullptr, r.pcb));
        EXPECT_EQ(GetLastError(), r.error);
    }
    CryptReleaseContext(h, 0);
}

// ---- PKCS#12 ----

struct Pfx {
    // der is the PKCS#12 DER. key is the subject's private key, owned here and freed by the
    // destructor, and kept so tests can verify signatures with it.
    std::string der;
    EVP_PKEY *key = nullptr;
    ~Pfx() { EVP_PKEY_free(key); }
};

X509 *OpenSslCert(EVP_PKEY *key, EVP_PKEY *signer, const char *cn, const char *issuer_cn) {
    X509 *x = X509_new();
    // Version field 2 means X.509 v3, because OpenSSL counts versions from 0.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 11);
    // Valid from an hour ago to a day ahead, so the certificate is current when it is imported.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    // Length -1 marks a NUL-terminated value; loc -1 appends the entry and set 0 starts a new RDN.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(issuer_cn), -1, -1, 0);
    X509_set_pubkey(x, key);
    // Signed by signer's key with SHA-256; for the self-signed issuer, signer is the same key.
    X509_sign(x, signer, EVP_sha256());
    // The caller owns x and frees it.
    return x;
}

// A PKCS#12 made with OpenSSL: a key and its certificate ("alice", friendly name "Alice's logon") and the issuer.
void MakePfx(const char *password, Pfx *out) {
    // A 2048-bit subject key stored in out, and a 1024-bit issuer key freed at the end.
    out->key = EVP_RSA_gen(2048);
    EVP_PKEY *ca_key = EVP_RSA_gen(1024);
    X509 *ca = OpenSslCert(ca_key, ca_key, "Issuer", "Issuer");
    X509 *cert = OpenSslCert(out->key, ca_key, "alice", "Issuer");
    // The stack owns ca and frees it with sk_X509_pop_free.
    STACK_OF(X509) *chain = sk_X509_new_null();
    sk_X509_push(chain, ca);
    // The zeros ask OpenSSL for its default algorithms, iteration counts and key type.
    PKCS12 *p12 = PKCS12_create(password, "Alice's logon", out->key, cert, chain, 0, 0, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    // The first i2d call only sizes the DER; the second writes it and advances p.
    int n = i2d_PKCS12(p12, nullptr);
    out->der.assign(n, '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(out->der.data());
    i2d_PKCS12(p12, &p);
    PKCS12_free(p12);
    sk_X509_pop_free(chain, X509_free);
    X509_free(cert);
    EVP_PKEY_free(ca_key);
}

std::vector<PCCERT_CONTEXT> Certificates(HCERTSTORE store) {
    std::vector<PCCERT_CONTEXT> out;
    // CertEnumCertificatesInStore frees the context passed back to it, so each one kept is
    // duplicated; the caller frees the duplicates, which come in the store's enumeration order.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        out.push_back(CertDuplicateCertificateContext(c));
    return out;
}

TEST_F(CertKeysTest, PfxImportPutsTheKeyInANewKeySetThatItsCertificateNames) {
    Pfx pfx;
    // The narrow password is the UTF-8 form of the wide one passed to PFXImportCertStore, so the
    // non-ASCII character must convert the same way on both sides.
    MakePfx("s3cret-\xC3\xA9", &pfx);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.der.size()), reinterpret_cast<BYTE *>(pfx.der.data())};
    EXPECT_TRUE(PFXIsPFXBlob(&blob));

    // Imported once into the user store and once into the machine store.
    for (DWORD keyset : {DWORD(CRYPT_USER_KEYSET), DWORD(CRYPT_MACHINE_KEYSET)}) {
        SCOPED_TRACE(keyset);
        // keyset & CRYPT_MACHINE_KEYSET is 0 on the user pass and CRYPT_MACHINE_KEYSET on the
        // machine pass, which is what KeySets and the provider information expect.
        std::vector<WString> before = KeySets(keyset & CRYPT_MACHINE_KEYSET);
        SetLastError(4242);
        HCERTSTORE store = PFXImportCertStore(&blob, u"s3cret-\u00E9", CRYPT_EXPORTABLE | keyset);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        EXPECT_EQ(GetLastError(), 4242u);
        std::vector<PCCERT_CONTEXT> certs = Certificates(store);
        // The subject and the issuer; the checks rely on alice being enumerated first.
        ASSERT_EQ(certs.size(), 2u);
        WCHAR cn[64];
        CertGetNameStringW(certs[0], CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, cn, 64);
        EXPECT_EQ(Narrow(cn), "alice");
        EXPECT_TRUE(Property(certs[1], CERT_KEY_PROV_INFO_PROP_ID).empty()) << "the issuer has no key here";
        std::vector<BYTE> friendly = Property(certs[0], CERT_FRIENDLY_NAME_PROP_ID);
        // The friendly-name property is a NUL-terminated wide string.
        EXPECT_EQ(Narrow(reinterpret_cast<const WCHAR *>(friendly.data())), "Alice's logon");

        // One new key set, which the certificate names.
        std::vector<WString> after = KeySets(keyset & CRYPT_MACHINE_KEYSET);
        ASSERT_EQ(after.size(), before.size() + 1);
        WString made;
        // The name that is in after but not in before is the one key set the import made.
        for (const WString &s : after)
            if (std::find(before.begin(), before.end(), s) == before.end()) made = s;
        ExpectKeyProvInfo(certs[0], made, MS_ENHANCED_PROV_W, keyset & CRYPT_MACHINE_KEYSET, AT_KEYEXCHANGE);

        // The key is the PFX's, usable and exportable: as the card import reads it.
        HCRYPTPROV h = AcquireOwnKey(certs[0], CRYPT_ACQUIRE_COMPARE_KEY_FLAG, AT_KEYEXCHANGE);
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
        DWORD n = 0;
        // A size query for the private key blob; it succeeds only because the import was given
        // CRYPT_EXPORTABLE.
        EXPECT_TRUE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &n)) << std::hex << GetLastError();
        CryptDestroyKey(k);
        std::string subject = Name(u"CN=signed by the imported key");
        CERT_NAME_BLOB sb = Blob(subject);
        // Provider information naming the imported key set, so the new certificate's property
        // points at that same key.
        CRYPT_KEY_PROV_INFO info{made.data(), const_cast<LPWSTR>(MS_ENHANCED_PROV_W), PROV_RSA_FULL,
                                 keyset & CRYPT_MACHINE_KEYSET, 0, nullptr, AT_KEYEXCHANGE};
        // The certificate is signed with the imported key, and OpenSSL verifies it with pfx.key,
        // which shows the key set holds the PFX's private key.
        PCCERT_CONTEXT own = CertCreateSelfSignCertificate(h, &sb, 0, &info, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(own, nullptr);
        X509Ptr x = ToX509(own);
        EXPECT_EQ(X509_verify(x.get(), pfx.key), 1);
        CertFreeCertificateContext(own);
        CryptReleaseContext(h, 0);
        for (PCCERT_CONTEXT c : certs) CertFreeCertificateContext(c);
        CertCloseStore(store, 0);
    }

    // Without CRYPT_EXPORTABLE the key stays in.
    HCERTSTORE store = PFXImportCertStore(&blob, u"s3cret-\u00E9", 0);
    ASSERT_NE(store, nullptr);
    std::vector<PCCERT_CONTEXT> certs = Certificates(store);
    HCRYPTPROV h = AcquireOwnKey(certs[0], 0, AT_KEYEXCHANGE);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
    DWORD n = 0;
    EXPECT_FALSE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    // A non-exportable key refuses even the size query.
    EXPECT_EQ(GetLastError(), Hr(NTE_BAD_KEY_STATE));
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    for (PCCERT_CONTEXT c : certs) CertFreeCertificateContext(c);
    CertCloseStore(store, 0);
}

TEST_F(CertKeysTest, PfxImportRefusals) {
    Pfx pfx, open;
    MakePfx("right", &pfx);
    // A PKCS#12 made with a nullptr password.
    MakePfx(nullptr, &open);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.der.size()), reinterpret_cast<BYTE *>(pfx.der.data())};
    CRYPT_DATA_BLOB no_password{static_cast<DWORD>(open.der.size()), reinterpret_cast<BYTE *>(open.der.data())};
    // Bytes that PFXIsPFXBlob rejects, used for the not-a-PFX case.
    BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    CRYPT_DATA_BLOB garbage{sizeof junk, junk};
    EXPECT_FALSE(PFXIsPFXBlob(&garbage));

    // A PFX made without a password opens with NULL and with "".
    for (const WCHAR *pw : {static_cast<const WCHAR *>(nullptr), u""}) {
        HCERTSTORE s = PFXImportCertStore(&no_password, pw, 0);
        EXPECT_NE(s, nullptr) << std::hex << GetLastError();
        CertCloseStore(s, 0);
    }
    // Counted before the refused imports, to show that none of them leaves a key set behind.
    std::vector<WString> before = KeySets(0);
    struct {
        const char *what;
        CRYPT_DATA_BLOB *blob;
        const WCHAR *password;
        DWORD flags, error;
    } refused[] = {
        {"wrong password", &blob, u"wrong", 0, DWORD(ERROR_INVALID_PASSWORD)},
        {"no password", &blob, nullptr, 0, DWORD(ERROR_INVALID_PASSWORD)},
        {"not a PFX", &garbage, u"right", 0, Hr(CRYPT_E_BAD_ENCODE)},
        {"no blob", nullptr, u"right", 0, Hr(E_INVALIDARG)},
        {"both key sets", &blob, u"right", CRYPT_USER_KEYSET | CRYPT_MACHINE_KEYSET, Hr(E_INVALIDARG)},
        {"keys not kept", &blob, u"right", PKCS12_NO_PERSIST_KEY, Hr(E_INVALIDARG)},
    };
    // Each call is expected to return nullptr with the given last error, which is cleared first.
    for (auto &r : refused) {
        SCOPED_TRACE(r.what);
        SetLastError(0);
        EXPECT_EQ(PFXImportCertStore(r.blob, r.password, r.flags), nullptr);
        EXPECT_EQ(GetLastError(), r.error);
    }
    EXPECT_EQ(KeySets(0).size(), before.size()) << "a refused import leaves no key set";
}

// ---- text forms ----

std::string Bytes(int n) {
    // Byte values 0 to n-1: Bytes(3) is 00 01 02, which Base64 writes as AAEC.
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

TEST(CryptStringTest, BinaryToStringForms) {
    struct {
        const char *what;
        std::string bytes;
        DWORD flags;
        std::string text;
    } cases[] = {
        {"base64", Bytes(20), CRYPT_STRING_BASE64, "AAECAwQFBgcICQoLDA0ODxAREhM=\r\n"},
        {"base64 wraps at 64", Bytes(49), CRYPT_STRING_BASE64,
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\nMA==\r\n"},
        {"base64 without line breaks", Bytes(49), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMA=="},
        {"base64 with LF", "\xfb\xff", CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR, "+/8=\n"},
        {"certificate", Bytes(3), CRYPT_STRING_BASE64HEADER,
         "-----BEGIN CERTIFICATE-----\r\nAAEC\r\n-----END CERTIFICATE-----\r\n"},
        {"request", Bytes(3), CRYPT_STRING_BASE64REQUESTHEADER,
         "-----BEGIN NEW CERTIFICATE REQUEST-----\r\nAAEC\r\n-----END NEW CERTIFICATE REQUEST-----\r\n"},
        {"hex", Bytes(20), CRYPT_STRING_HEX,
         "00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f\r\n10 11 12 13\r\n"},
        {"hex raw", "\xab\x01", CRYPT_STRING_HEXRAW, "ab01\r\n"},
        {"empty", "", CRYPT_STRING_BASE64, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const BYTE *data = reinterpret_cast<const BYTE *>(c.bytes.data());
        DWORD len = static_cast<DWORD>(c.bytes.size());
        DWORD need = 0;
        // The size counts the terminating NUL. For Bytes(20), 28 Base64 characters plus CRLF make
        // 30, so need is 31.
        ASSERT_TRUE(CryptBinaryToStringA(data, len, c.flags, nullptr, &need));
        EXPECT_EQ(need, c.text.size() + 1) << "the size counts the terminator";
        // Four '#' canaries after need.
        std::string buf(need + 4, '#');
        // One short: the call must fail, report need and write nothing.
        DWORD n = need - 1;
        SetLastError(0);
        EXPECT_FALSE(CryptBinaryToStringA(data, len, c.flags, buf.data(), &n));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
        EXPECT_EQ(n, need);
        EXPECT_EQ(buf[0], '#');
        // Exactly need: now the text and its terminator fit.
        n = need;
        ASSERT_TRUE(CryptBinaryToStringA(data, len, c.flags, buf.data(), &n));
        EXPECT_EQ(n, c.text.size()) << "the count written leaves the terminator out";
        EXPECT_EQ(std::string(buf.c_str()), c.text);
        // Nothing is written past the terminator.
        EXPECT_EQ(buf[need], '#');

        // Wide output of need characters; n comes back as the characters written without the
        // terminator.
        WString wide(need, u'#');
        n = need;
        ASSERT_TRUE(CryptBinaryToStringW(data, len, c.flags, wide.data(), &n));
        EXPECT_EQ(Narrow(WStringView(wide.data(), n)), c.text);

        // And back, with the same form.
        std::string back(len + 1, '\0');
        DWORD got = len + 1;
        // c.flags & 0xFFFF keeps the form and drops the output-only high bits, CRYPT_STRING_NOCRLF
        // and CRYPT_STRING_NOCR. Length 0 means the text is read up to its NUL.
        ASSERT_TRUE(CryptStringToBinaryA(c.text.c_str(), 0, c.flags & 0xFFFF, reinterpret_cast<BYTE *>(back.data()),
                                         &got, nullptr, nullptr));
        EXPECT_EQ(back.substr(0, got), c.bytes);
    }
    // Raw bytes go out as they are, counted without a terminator; only the narrow form takes them.
    BYTE raw[] = {0, 1, 2};
    char out[3];
    DWORD n = 3;
    // Three bytes out and three counted; out needs no room for a terminator.
    EXPECT_TRUE(CryptBinaryToStringA(raw, 3, CRYPT_STRING_BINARY, out, &n));
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(CryptBinaryToStringW(raw, 3, CRYPT_STRING_BINARY, nullptr, &n));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // CRYPT_STRING_HEXASCIIADDR is refused here as an invalid parameter.
    EXPECT_FALSE(CryptBinaryToStringA(raw, 3, CRYPT_STRING_HEXASCIIADDR, nullptr, &n));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(CryptStringTest, StringToBinaryReadsWhatWindowsWrites) {
    // Six characters, "junk" and CRLF, come before the header, which the skip count must report;
    // AAEC and AwQF decode to bytes 0 to 5.
    const std::string pem = "junk\r\n-----BEGIN CERTIFICATE-----\r\nAAEC\r\nAwQF\r\n-----END CERTIFICATE-----\r\n";
    struct {
        const char *what;
        std::string text;
        DWORD flags;
        DWORD error;  // 0: decodes
        std::string bytes;
        DWORD skip, used;
    } cases[] = {
        {"header with text before it", pem, CRYPT_STRING_BASE64HEADER, 0, Bytes(6), 6, CRYPT_STRING_BASE64HEADER},
        {"header found by any", pem, CRYPT_STRING_BASE64_ANY, 0, Bytes(6), 6, CRYPT_STRING_BASE64HEADER},
        {"plain found by any", " AAEC\tAwQF\n", CRYPT_STRING_ANY, 0, Bytes(6), 0, CRYPT_STRING_BASE64},
        {"raw bytes found by any", "not base64!", CRYPT_STRING_ANY, 0, "not base64!", 0, CRYPT_STRING_BINARY},
        {"plain base64 with padding", "+/8=", CRYPT_STRING_BASE64, 0, "\xfb\xff", 0, CRYPT_STRING_BASE64},
        {"hex over lines", "00 01\r\n0a FF", CRYPT_STRING_HEX, 0, std::string("\x00\x01\x0a\xff", 4), 0,
         CRYPT_STRING_HEX},
        {"header missing", "AAEC", CRYPT_STRING_BASE64HEADER, DWORD(ERROR_INVALID_DATA), "", 0, 0},
        {"not base64", "AA*C", CRYPT_STRING_BASE64, DWORD(ERROR_INVALID_DATA), "", 0, 0},
        {"text after padding", "AA==AA", CRYPT_STRING_BASE64, DWORD(ERROR_INVALID_DATA), "", 0, 0},
        {"lone character", "AAECA", CRYPT_STRING_BASE64, DWORD(ERROR_INVALID_DATA), "", 0, 0},
        {"split hex byte", "0 1", CRYPT_STRING_HEX, DWORD(ERROR_INVALID_DATA), "", 0, 0},
        {"odd hex", "012", CRYPT_STRING_HEX, DWORD(ERROR_INVALID_DATA), "", 0, 0},
        {"no end line", "-----BEGIN CERTIFICATE-----\r\nAAEC\r\n", CRYPT_STRING_BASE64HEADER,
         DWORD(ERROR_INVALID_DATA), "", 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The 99 sentinels show that the call wrote skip and used.
        DWORD need = 0, skip = 99, used = 99;
        SetLastError(0);
        // A size query with an explicit length, which also reports skip and the form it found.
        BOOL ok = CryptStringToBinaryA(c.text.c_str(), static_cast<DWORD>(c.text.size()), c.flags, nullptr, &need,
                                       &skip, &used);
        // An error case ends once the failure and its last error are checked.
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_TRUE(ok) << GetLastError();
        EXPECT_EQ(need, c.bytes.size());
        EXPECT_EQ(skip, c.skip);
        EXPECT_EQ(used, c.used);
        std::string out(need + 2, '#');
        // need - 1 is used only when need is nonzero, so a zero size cannot wrap around to a huge
        // DWORD.
        DWORD n = need ? need - 1 : 0;
        if (need) {
            EXPECT_FALSE(CryptStringToBinaryA(c.text.c_str(), static_cast<DWORD>(c.text.size()), c.flags,
                                              reinterpret_cast<BYTE *>(out.data()), &n, nullptr, nullptr));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
            EXPECT_EQ(n, need);
            EXPECT_EQ(out[0], '#');
        }
        // Exactly need bytes, with two '#' canaries after them.
        n = need;
        ASSERT_TRUE(CryptStringToBinaryA(c.text.c_str(), static_cast<DWORD>(c.text.size()), c.flags,
                                         reinterpret_cast<BYTE *>(out.data()), &n, nullptr, nullptr));
        EXPECT_EQ(out.substr(0, n), c.bytes);
        EXPECT_EQ(out[need], '#');

        // The wide form reads the same text the same way (raw bytes would be its UTF-16 bytes).
        if (c.used == CRYPT_STRING_BINARY) continue;
        WString wide = Wide(c.text);
        n = need;
        skip = used = 99;
        // Length 0: the wide text is read up to its NUL, and skip and used must match the narrow
        // call.
        ASSERT_TRUE(CryptStringToBinaryW(wide.c_str(), 0, c.flags, reinterpret_cast<BYTE *>(out.data()), &n, &skip,
                                         &used));
        EXPECT_EQ(out.substr(0, n), c.bytes);
        EXPECT_EQ(skip, c.skip);
        EXPECT_EQ(used, c.used);
    }
}

// ---- an absolute security descriptor for a key set ----

TEST_F(CertKeysTest, KeySetTakesAnAbsoluteDescriptorBuiltFromExplicitEntries) {
    // Under the NT authority: SYSTEM, with one sub-authority, and the built-in Administrators
    // alias, with two.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr, admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                         0, &admins));
    // Two entries granting GENERIC_ALL: entry 0 to SYSTEM as a user and entry 1 to Administrators
    // as a group. SET_ACCESS replaces any rights they held.
    EXPLICIT_ACCESS_W ea[2]{};
    for (int i = 0; i < 2; ++i) {
        ea[i].grfAccessPermissions = GENERIC_ALL;
        ea[i].grfAccessMode = SET_ACCESS;
        ea[i].grfInheritance = NO_INHERITANCE;
        ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        ea[i].Trustee.TrusteeType = i ? TRUSTEE_IS_GROUP : TRUSTEE_IS_USER;
        // With TRUSTEE_IS_SID, ptstrName carries the SID pointer itself.
        ea[i].Trustee.ptstrName = static_cast<LPWSTR>(i ? admins : system);
    }
    PACL acl = nullptr;
    // With no old ACL, the call allocates a new one from the two entries; it is freed with
    // LocalFree.
    ASSERT_EQ(SetEntriesInAclW(2, ea, nullptr, &acl), 0u);
    // An absolute descriptor holds only pointers to the ACL and SIDs, so acl and admins must
    // outlive sd; the 8-byte alignment suits those pointers.
    alignas(8) BYTE sd_buf[SECURITY_DESCRIPTOR_MIN_LENGTH];
    PSECURITY_DESCRIPTOR sd = sd_buf;
    ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
    // DACL present and not defaulted.
    ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorOwner(sd, admins, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorGroup(sd, admins, FALSE));
    EXPECT_TRUE(IsValidSecurityDescriptor(sd));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr));
    // Owner and group are BA (Administrators), and the DACL allows GA to SY and then to BA.
    EXPECT_EQ(Narrow(text), "O:BAG:BAD:(A;;GA;;;SY)(A;;GA;;;BA)");
    LocalFree(text);
    BOOL present = FALSE, defaulted = TRUE;
    PACL got = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &got, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(got, acl) << "an absolute descriptor gives its own ACL";
    EXPECT_FALSE(defaulted);

    // The machine key set records it; reading it back gives the same DACL.
    HCRYPTPROV h = NewKeySet(u"machine-root", CRYPT_MACHINE_KEYSET, AT_SIGNATURE);
    ASSERT_TRUE(CryptSetProvParam(h, PP_KEYSET_SEC_DESCR, static_cast<const BYTE *>(sd), DACL_SECURITY_INFORMATION))
        << std::hex << GetLastError();
    DWORD n = 0;
    // A size query, then the read; the bytes come back as a self-relative descriptor, as the
    // refused owner change below shows.
    ASSERT_TRUE(CryptGetProvParam(h, PP_KEYSET_SEC_DESCR, nullptr, &n, DACL_SECURITY_INFORMATION));
    std::vector<BYTE> back(n);
    ASSERT_TRUE(CryptGetProvParam(h, PP_KEYSET_SEC_DESCR, back.data(), &n, DACL_SECURITY_INFORMATION));
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(back.data(), SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    // Only the DACL was asked for, so the text has no O: or G: part.
    EXPECT_EQ(Narrow(text), "D:(A;;GA;;;SY)(A;;GA;;;BA)");
    LocalFree(text);
    CryptReleaseContext(h, 0);

    // Only an absolute descriptor is changed in place; entries merge as Windows merges them.
    EXPECT_FALSE(SetSecurityDescriptorOwner(back.data(), admins, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SECURITY_DESCR));
    // Revision 2 is refused as unknown.
    EXPECT_FALSE(InitializeSecurityDescriptor(sd, 2));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_UNKNOWN_REVISION));
    // Copies in swapped order: more[0] is Administrators, more[1] is SYSTEM.
    EXPLICIT_ACCESS_W more[2] = {ea[1], ea[0]};
    more[0].grfAccessMode = GRANT_ACCESS;
    more[0].grfAccessPermissions = GENERIC_READ;
    more[1].grfAccessMode = DENY_ACCESS;
    more[1].grfAccessPermissions = GENERIC_WRITE;
    PACL merged = nullptr;
    // Merged into acl: the deny entry goes first, SYSTEM keeps its GA, and Administrators' GA
    // combines with the granted GR into one mask, 0x90000000 = GENERIC_ALL 0x10000000 |
    // GENERIC_READ 0x80000000.
    ASSERT_EQ(SetEntriesInAclW(2, more, acl, &merged), 0u);
    // sd now points at merged; acl stays allocated until it is freed below.
    ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, merged, FALSE));
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
    EXPECT_EQ(Narrow(text), "D:(D;;GW;;;SY)(A;;GA;;;SY)(A;;0x90000000;;;BA)");
    LocalFree(text);
    // Both ACLs came from SetEntriesInAclW and are freed with LocalFree, the SIDs with FreeSid; sd
    // itself lives on the stack.
    LocalFree(merged);
    LocalFree(acl);
    FreeSid(system);
    FreeSid(admins);
}

}  // namespace
