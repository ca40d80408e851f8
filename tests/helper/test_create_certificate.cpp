// Certificate creation: self-signed into the certificate stores, signed by a root onto the card, the extensions as
// OpenSSL reads them back, and the key set removed again when creation fails.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sddl.h>

#include <string>
#include <vector>

#include "CertificateUtilities.h"
#include "card_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::CardMachineTest;
using tw::testing::kCardPin;
using tw::testing::kReader0;
using tw::testing::Narrow;

// Frees parsed certificates with X509_free when the holder leaves scope.
struct X509Deleter {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Decodes the context's DER with OpenSSL. d2i_X509 advances a copy of the pointer, and a failed
// decode gives an empty holder that the tests assert on.
X509Ptr Parse(PCCERT_CONTEXT c) {
    const unsigned char *p = c->pbCertEncoded;
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded)));
}

// The extensions' short names in their order, with "!" before a critical one.
std::vector<std::string> ExtensionNames(X509 *x) {
    std::vector<std::string> names;
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        X509_EXTENSION *e = X509_get_ext(x, i);
        std::string name = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(e)));
        names.push_back(X509_EXTENSION_get_critical(e) ? "!" + name : name);
    }
    return names;
}

// Returns the extended key usages as dotted identifiers, because OBJ_obj2txt with 1 gives numbers
// rather than names, in the certificate's order. Without the extension the list is empty.
std::vector<std::string> Usages(X509 *x) {
    std::vector<std::string> out;
    auto eku = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); ++i) {
        char text[64];
        OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(eku, i), 1);
        out.push_back(text);
    }
    if (eku) EXTENDED_KEY_USAGE_free(eku);
    return out;
}

// The basic constraints as "CA" or "EE", and the path length or -1.
std::pair<std::string, long> Constraints(X509 *x) {
    // Missing constraints give "none" and -1, and a missing path length also gives -1.
    auto bc = static_cast<BASIC_CONSTRAINTS *>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
    if (!bc) return {"none", -1};
    std::pair<std::string, long> out{bc->ca ? "CA" : "EE", bc->pathlen ? ASN1_INTEGER_get(bc->pathlen) : -1};
    BASIC_CONSTRAINTS_free(bc);
    return out;
}

// X509_NAME_oneline gives the slash form, as in "/CN=Alice Root/O=Tarnwick", and cuts longer
// subjects at 255 characters.
std::string Subject(X509 *x) {
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(x), text, sizeof text);
    return text;
}

// Midnight at the start of the given day; every other field stays zero.
SYSTEMTIME Utc(WORD year, WORD month, WORD day) {
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    return t;
}

class CreateCertificateTest : public CardMachineTest {
protected:
    // The subject is kept in subject_ because info.Subject points into it. A description is
    // therefore usable only while the fixture lives, and a later Describe replaces the text an
    // earlier one points to. Every description asks for a 2048-bit key, the ten-year validity
    // below and the new context back.
    UI_CERTIFICATE_INFO Describe(const WCHAR *subject, DWORD target, DWORD keySpec) {
        subject_ = subject;
        UI_CERTIFICATE_INFO info{};
        info.Subject = subject_.data();
        info.dwSaveon = target;
        info.dwKeyType = keySpec;
        info.dwKeySizeInBits = 2048;
        info.StartTime = Utc(2026, 1, 1);
        info.EndTime = Utc(2036, 1, 1);
        info.fReturnCerticateContext = TRUE;
        return info;
    }
    // The key-provider information a certificate carries.
    static std::vector<BYTE> KeyInfo(PCCERT_CONTEXT c) {
        // Queries the size first, then fetches. An empty vector means the certificate carries no
        // key-provider property.
        DWORD cb = 0;
        if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) return {};
        std::vector<BYTE> out(cb);
        CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, out.data(), &cb);
        return out;
    }
    // The software key sets of this account (or of the machine).
    static std::vector<std::string> KeySets(DWORD flags) {
        std::vector<std::string> names;
        // A verify context is enough to enumerate containers, and flags adds CRYPT_MACHINE_KEYSET
        // for the machine's sets. If the acquire fails, the list is empty.
        HCRYPTPROV h = 0;
        if (!CryptAcquireContextW(&h, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | flags))
            return names;
        char name[256];
        // CRYPT_FIRST starts the enumeration and CRYPT_NEXT continues it. The loop ends at the
        // first failure, and cb is reset each pass because the call overwrites it.
        for (DWORD f = CRYPT_FIRST;; f = CRYPT_NEXT) {
            DWORD cb = sizeof name;
            if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name), &cb, f)) break;
            names.emplace_back(name);
        }
        CryptReleaseContext(h, 0);
        return names;
    }
    // CERT_FIND_EXISTING matches this very certificate, not merely one with the same subject. A
    // store that cannot be opened counts as not holding it.
    static bool InStore(DWORD location, const WCHAR *name, PCCERT_CONTEXT c) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, name);
        if (!store) return false;
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, c, nullptr);
        if (found) CertFreeCertificateContext(found);
        CertCloseStore(store, 0);
        return found != nullptr;
    }

    // Holds the subject text of the latest description.
    WString subject_;
};

TEST_F(CreateCertificateTest, SelfSignedIntoTheUsersStore) {
    UI_CERTIFICATE_INFO info = Describe(W("CN=Alice Root,O=Tarnwick"), UI_CERTIFICATE_INFO_SAVEON_USERSTORE,
                                        AT_SIGNATURE);
    info.bIsSelfSigned = TRUE;
    info.bIsCA = FALSE;  // a self-signed certificate is a CA all the same
    info.pNewCertificate = reinterpret_cast<PCCERT_CONTEXT>(&info);  // cleared first
    // Appending Log() makes a failure show the creator's log.
    ASSERT_TRUE(CreateCertificate(&info)) << std::hex << GetLastError() << Log();
    // Success also leaves the last error at 0.
    EXPECT_EQ(GetLastError(), 0u);
    ASSERT_NE(info.pNewCertificate, nullptr);
    X509Ptr x = Parse(info.pNewCertificate);
    ASSERT_TRUE(x);
    // The subject keeps the order given in the string.
    EXPECT_EQ(Subject(x.get()), "/CN=Alice Root/O=Tarnwick");
    EXPECT_EQ(ExtensionNames(x.get()), (std::vector<std::string>{"keyUsage", "basicConstraints"}));
    // 0xC6: digital signature, non-repudiation, certificate signing, CRL signing.
    EXPECT_EQ(X509_get_key_usage(x.get()),
              uint32_t(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_EQ(Constraints(x.get()), (std::pair<std::string, long>{"CA", 1}));
    // Verifying with its own public key proves the certificate is self-signed, and the key has the
    // requested 2048 bits.
    EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), 2048);
    // notBefore must equal the StartTime from Describe, at midnight UTC.
    ASN1_TIME *start = ASN1_TIME_new();
    ASN1_TIME_set_string(start, "20260101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x.get()), start), 0);
    ASN1_TIME_free(start);

    // The user-store target puts the certificate into the current user's My store, linked to a
    // software key set of the enhanced provider. dwFlags 0 marks a user key set rather than a
    // machine one.
    EXPECT_TRUE(InStore(CERT_SYSTEM_STORE_CURRENT_USER, W("My"), info.pNewCertificate));
    std::vector<BYTE> raw = KeyInfo(info.pNewCertificate);
    ASSERT_FALSE(raw.empty());
    auto key = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(raw.data());
    EXPECT_EQ(WString(key->pwszProvName), MS_ENHANCED_PROV_W);
    EXPECT_EQ(WString(key->pwszContainerName).size(), 36u);  // a GUID
    EXPECT_EQ(key->dwFlags, 0u);
    EXPECT_EQ(key->dwKeySpec, DWORD(AT_SIGNATURE));
    // The key set stays, and its key may be exported for a backup.
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, key->pwszContainerName, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &k));
    DWORD cb = 0;
    // A null buffer makes CryptExportKey report the blob size only. Success here is taken as the
    // key being exportable.
    EXPECT_TRUE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &cb)) << std::hex << GetLastError();
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    // The log names the generated container, the same name the property holds.
    EXPECT_TRUE(Logged("szContainerName = " + Narrow(key->pwszContainerName)));
    EXPECT_TRUE(Logged("UI_CERTIFICATE_INFO_SAVEON_USERSTORE") && Logged("Success"));
    CertFreeCertificateContext(info.pNewCertificate);
}

TEST_F(CreateCertificateTest, RootIntoTheMachineStoreThenALogonCertificateOnTheCard) {
    // The card starts with one key-exchange container, so the new one can be told apart from it.
    WString card = CreateCard();
    WString before = AddContainer({{AT_KEYEXCHANGE, ""}});

    // The system-store target writes a self-signed root into the machine's Root store, backed by a
    // machine key set.
    UI_CERTIFICATE_INFO root = Describe(W("CN=TARNWICK-PC"), UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE, AT_SIGNATURE);
    root.bIsSelfSigned = TRUE;
    root.bHasSmartCardAuthentication = TRUE;
    root.bHasClientAuthentication = TRUE;
    ASSERT_TRUE(CreateCertificate(&root)) << std::hex << GetLastError() << Log();
    ASSERT_NE(root.pNewCertificate, nullptr);
    X509Ptr rx = Parse(root.pNewCertificate);
    EXPECT_EQ(ExtensionNames(rx.get()), (std::vector<std::string>{"keyUsage", "basicConstraints", "extendedKeyUsage"}));
    // The well-known identifiers for client authentication and smart card logon, in that order.
    EXPECT_EQ(Usages(rx.get()), (std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2.2"}));
    EXPECT_TRUE(InStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("Root"), root.pNewCertificate));
    std::vector<BYTE> raw = KeyInfo(root.pNewCertificate);
    ASSERT_FALSE(raw.empty());
    auto rootKey = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(raw.data());
    EXPECT_EQ(rootKey->dwFlags, DWORD(CRYPT_MACHINE_KEYSET));
    // The machine key set is for Local System and the administrators only.
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, rootKey->pwszContainerName, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                     CRYPT_MACHINE_KEYSET));
    BYTE sd[512];
    DWORD cb = sizeof sd;
    // Reads the key set's access list. The descriptor must fit in the 512-byte buffer, and its
    // DACL is checked as SDDL.
    ASSERT_TRUE(CryptGetProvParam(h, PP_KEYSET_SEC_DESCR, sd, &cb, DACL_SECURITY_INFORMATION)) << std::hex
                                                                                                 << GetLastError();
    LPWSTR sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &sddl, nullptr));
    EXPECT_EQ(Narrow(sddl), "D:(A;;GA;;;SY)(A;;GA;;;BA)");
    LocalFree(sddl);
    CryptReleaseContext(h, 0);

    // Signed by that root onto the card: the card asks for its PIN, which the user gives.
    ASSERT_EQ(PalSetSmartCardPinPrompt(card.c_str(), kCardPin), 0u);
    // ForgetPins clears any remembered PIN, so making the card key goes through the prompt set
    // just above.
    ForgetPins();
    // The smart-card target needs the reader and card name, and the root's key signs the result.
    UI_CERTIFICATE_INFO user = Describe(W("CN=alice"), UI_CERTIFICATE_INFO_SAVEON_SMARTCARD, AT_KEYEXCHANGE);
    user.pRootCertificate = root.pNewCertificate;
    user.szReader = const_cast<LPWSTR>(kReader0);
    user.szCard = const_cast<LPWSTR>(TPM_CARD_NAME);
    user.bHasSmartCardAuthentication = TRUE;
    user.bIsCA = FALSE;
    ASSERT_TRUE(CreateCertificate(&user)) << std::hex << GetLastError() << Log();
    ASSERT_NE(user.pNewCertificate, nullptr);
    EXPECT_TRUE(KeyInfo(user.pNewCertificate).empty());  // the card's container holds it
    X509Ptr ux = Parse(user.pNewCertificate);
    ASSERT_TRUE(ux);
    EXPECT_EQ(ExtensionNames(ux.get()),
              (std::vector<std::string>{"keyUsage", "basicConstraints", "extendedKeyUsage", "subjectKeyIdentifier"}));
    // 0xB8: digital signature, key encipherment, data encipherment, key agreement.
    EXPECT_EQ(X509_get_key_usage(ux.get()),
              uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT));
    EXPECT_EQ(Constraints(ux.get()), (std::pair<std::string, long>{"EE", -1}));
    EXPECT_EQ(Usages(ux.get()), (std::vector<std::string>{"1.3.6.1.4.1.311.20.2.2"}));
    // The subject key identifier must equal the SHA-1 of the public key's bit string, the usual
    // derivation.
    const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(ux.get());
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bits->data, bits->length, digest);
    const ASN1_OCTET_STRING *ski = X509_get0_subject_key_id(ux.get());
    ASSERT_NE(ski, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ski->data), ski->length),
              std::string(reinterpret_cast<const char *>(digest), sizeof digest));
    // The issuer is the root's subject, and the SHA-1 with RSA signature verifies against the
    // root's key.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(ux.get()), X509_get_subject_name(rx.get())), 0);
    EXPECT_EQ(X509_get_signature_nid(ux.get()), NID_sha1WithRSA);
    EXPECT_EQ(X509_verify(ux.get(), X509_get0_pubkey(rx.get())), 1);
    // The serial fits in 8 bytes and is not negative.
    const ASN1_INTEGER *serial = X509_get0_serialNumber(ux.get());
    EXPECT_LE(serial->length, 8);
    EXPECT_FALSE(serial->type & V_ASN1_NEG);

    // A new container beside the one the card had, holding the certificate with its key.
    std::vector<WString> containers = Containers(card);
    ASSERT_EQ(containers.size(), 2u);
    EXPECT_EQ(containers[0], before);
    EXPECT_EQ(containers[1].rfind(W("tp-"), 0), 0u);
    // "\\.\reader\container" names the container on that reader, and CRYPT_SILENT forbids any
    // prompt. The key's KP_CERTIFICATE must match the returned certificate byte for byte.
    ASSERT_TRUE(CryptAcquireContextW(&h, (W("\\\\.\\") + WString(kReader0) + W("\\") + containers[1]).c_str(),
                                     MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
    std::vector<BYTE> der(4096);
    cb = static_cast<DWORD>(der.size());
    ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, der.data(), &cb, 0));
    EXPECT_EQ(cb, user.pNewCertificate->cbCertEncoded);
    EXPECT_EQ(memcmp(der.data(), user.pNewCertificate->pbCertEncoded, cb), 0);
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    EXPECT_TRUE(Logged("UI_CERTIFICATE_INFO_SAVEON_SMARTCARD"));
    // Both returned contexts are the caller's to free.
    CertFreeCertificateContext(user.pNewCertificate);
    CertFreeCertificateContext(root.pNewCertificate);
}

TEST_F(CreateCertificateTest, AFailureRemovesTheNewKeySetOnly) {
    WString card = CreateCard();
    WString kept = AddContainer({{AT_KEYEXCHANGE, ""}});
    ASSERT_EQ(PalSetSmartCardPinPrompt(card.c_str(), kCardPin), 0u);
    // Snapshots of the user and machine key sets, compared after each failure so that any set left
    // behind shows.
    const std::vector<std::string> userSets = KeySets(0), machineSets = KeySets(CRYPT_MACHINE_KEYSET);

    // Serves as an issuer whose private key cannot be acquired, as the CRYPT_E_NO_KEY_PROPERTY
    // cases expect.
    PCCERT_CONTEXT keyless = Context(UserCertificate("No Key", "", tw::testing::UnixNow() + 86400));
    struct Case {
        const char *what;
        DWORD target;
        const WCHAR *subject;
        bool selfSigned;
        DWORD error;
        const char *logged;
        // endMonth defaults to 1, so only the case with month 13 fails on the date. That case
        // expects the date error even with the keyless issuer, so the date is converted before the
        // issuer's key is sought.
        WORD endMonth = 1;
    } cases[] = {
        {"a subject that is no name, user store", UI_CERTIFICATE_INFO_SAVEON_USERSTORE, W("no name here"), true,
         DWORD(CRYPT_E_INVALID_X500_STRING), "CertStrToName 0x80092023"},
        {"a subject that is no name, machine store", UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE, W("CN"), true,
         DWORD(CRYPT_E_INVALID_X500_STRING), "CertStrToName 0x80092023"},
        {"a subject that is no name, on the card", UI_CERTIFICATE_INFO_SAVEON_SMARTCARD, W("no name"), true,
         DWORD(CRYPT_E_INVALID_X500_STRING), "CertStrToName 0x80092023"},
        {"an issuer without a private key", UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE_MY, W("CN=x"), false,
         DWORD(CRYPT_E_NO_KEY_PROPERTY), "CryptAcquireCertificatePrivateKey 0x8009200B"},
        {"an issuer without a private key, on the card", UI_CERTIFICATE_INFO_SAVEON_SMARTCARD, W("CN=x"), false,
         DWORD(CRYPT_E_NO_KEY_PROPERTY), "CryptAcquireCertificatePrivateKey 0x8009200B"},
        {"an end that is no date", UI_CERTIFICATE_INFO_SAVEON_USERSTORE, W("CN=x"), false,
         DWORD(ERROR_INVALID_PARAMETER), "SystemTimeToFileTime 0x00000057", 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the log keeps each case's log checks to that case.
        ClearLog();
        UI_CERTIFICATE_INFO info = Describe(c.subject, c.target, AT_SIGNATURE);
        info.bIsSelfSigned = c.selfSigned;
        info.EndTime.wMonth = c.endMonth;
        // Self-signed cases get no issuer; the others get the keyless certificate.
        info.pRootCertificate = c.selfSigned ? nullptr : keyless;
        info.szReader = const_cast<LPWSTR>(kReader0);
        EXPECT_FALSE(CreateCertificate(&info));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(info.pNewCertificate, nullptr);
        EXPECT_TRUE(Logged(c.logged)) << Log();
        EXPECT_TRUE(Logged("Leaving with error"));
        // After every failure the key sets and the card's containers match the snapshots: whatever
        // was created is removed, and the kept container stays.
        EXPECT_EQ(KeySets(0), userSets);
        EXPECT_EQ(KeySets(CRYPT_MACHINE_KEYSET), machineSets);
        EXPECT_EQ(Containers(card), std::vector<WString>{kept});
    }

    // Descriptions that cannot be made are refused before anything is created.
    struct Bad {
        const char *what;
        void (*change)(UI_CERTIFICATE_INFO &);
    } bad[] = {
        {"another key spec", [](UI_CERTIFICATE_INFO &i) { i.dwKeyType = 3; }},
        {"an unknown target", [](UI_CERTIFICATE_INFO &i) { i.dwSaveon = 5; }},
        {"signed without an issuer", [](UI_CERTIFICATE_INFO &i) { i.bIsSelfSigned = FALSE; }},
        {"the card without a reader",
         [](UI_CERTIFICATE_INFO &i) {
             i.dwSaveon = UI_CERTIFICATE_INFO_SAVEON_SMARTCARD;
             i.szReader = nullptr;
         }},
    };
    // Each case starts from a valid self-signed user-store description and breaks one field. The
    // call must fail with ERROR_INVALID_PARAMETER and leave no new key set or container.
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        UI_CERTIFICATE_INFO info = Describe(W("CN=x"), UI_CERTIFICATE_INFO_SAVEON_USERSTORE, AT_SIGNATURE);
        info.bIsSelfSigned = TRUE;
        b.change(info);
        EXPECT_FALSE(CreateCertificate(&info));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(KeySets(0), userSets);
        EXPECT_EQ(Containers(card), std::vector<WString>{kept});
    }
    // A null description is refused with the same error and logged.
    EXPECT_FALSE(CreateCertificate(nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(Logged("pCertificateInfo NULL"));
    CertFreeCertificateContext(keyless);
}

TEST_F(CreateCertificateTest, TheFileTargetKeepsNoKeySet) {
    // The file target must leave the user's key sets as they were and put nothing into My; the
    // caller gets only the returned context.
    const std::vector<std::string> before = KeySets(0);
    UI_CERTIFICATE_INFO info = Describe(W("CN=For A File"), UI_CERTIFICATE_INFO_SAVEON_FILE, AT_KEYEXCHANGE);
    info.bIsSelfSigned = TRUE;
    info.bHasEFSEncryption = TRUE;
    info.bHasServerAuthentication = TRUE;
    ASSERT_TRUE(CreateCertificate(&info)) << std::hex << GetLastError();
    ASSERT_NE(info.pNewCertificate, nullptr);
    X509Ptr x = Parse(info.pNewCertificate);
    // Server authentication and the EFS usage, in that order.
    EXPECT_EQ(Usages(x.get()), (std::vector<std::string>{"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.4"}));
    EXPECT_EQ(KeySets(0), before);
    EXPECT_FALSE(InStore(CERT_SYSTEM_STORE_CURRENT_USER, W("My"), info.pNewCertificate));
    CertFreeCertificateContext(info.pNewCertificate);
}

}  // namespace
