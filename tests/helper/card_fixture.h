// A fresh machine with the trace log on and a TPM virtual smart card recorded in the security ini file, and the
// helpers that seed the card with key containers and certificates as enrolment leaves them.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sqlite3.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "account_lookup.h"
#include "log_fixture.h"
#include "test_util.h"
#include "twca.h"
#include "wide_string.h"

namespace tw::testing {

inline constexpr char kCardPin[] = "30571948";
inline constexpr WCHAR kReader0[] = W("Microsoft Virtual Smart Card 0");

// Seconds since 1970 on the real clock (twca takes Unix times).
inline int64_t UnixNow() { return static_cast<int64_t>(::time(nullptr)); }

// A self-signed certificate (P-256) for the common name, valid between the two Unix times, with one extension (an
// OpenSSL NID and its value in OpenSSL's text form; none when the value is empty).
inline std::string SelfSigned(const char *cn, int64_t notBefore, int64_t notAfter, int nid = NID_undef,
                              const std::string &value = "") {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(notBefore));
    ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(notAfter));
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    if (!value.empty()) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        EXPECT_NE(ext, nullptr) << value;
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// A self-signed certificate (P-256) with the given subject alternative name in OpenSSL's text form, entries in that
// order (none when empty), valid from a day ago until notAfter (Unix seconds).
inline std::string SelfSignedWithSan(const std::string &san, int64_t notAfter, const char *cn = "Alice Example") {
    return SelfSigned(cn, UnixNow() - 86400, notAfter, NID_subject_alt_name, san);
}

class CardMachineTest : public LoggingMachineTest {
protected:
    CardMachineTest() : LoggingMachineTest("TARNWICK_CP_QR") {}

    void SetUp() override {
        LoggingMachineTest::SetUp();
        ASSERT_TRUE(twca::IssueCertificate(RootSpec(), nullptr, &root_, &error_)) << error_;
    }

public:
    // A card with the built-in PIN, recorded as the machine's virtual smart card unless record is false.
    static WString CreateCard(bool record = true) {
        PAL_VIRTUAL_SMART_CARD c{};
        c.Pin = reinterpret_cast<const BYTE *>(kCardPin);
        c.cbPin = 8;
        c.Present = TRUE;
        WCHAR id[64] = {};
        EXPECT_EQ(PalCreateVirtualSmartCard(&c, id, 64), 0u);
        if (record) RecordCard(id);
        return id;
    }
    static void RecordCard(const WString &instance) {
        WString ini = GetSecurityIniPath();
        EXPECT_TRUE(WritePrivateProfileStringW(W("Settings"), W("sdinitialized"), W("true"), ini.c_str()));
        EXPECT_TRUE(WritePrivateProfileStringW(W("Settings"), W("sdinstance"), instance.c_str(), ini.c_str()));
    }
    static void SetCardPresent(const WString &instance, bool present) {
        PAL_VIRTUAL_SMART_CARD_CHANGE ch{};
        ch.Fields = PAL_CARD_SET_PRESENT;
        ch.Present = present;
        ASSERT_EQ(PalSetVirtualSmartCard(instance.c_str(), &ch), 0u);
    }
    // Presents the PIN for this process and account (as enrolment does before it writes to the card).
    static void Authenticate(const WCHAR *reader = kReader0) {
        HCRYPTPROV h = 0;
        ASSERT_TRUE(CryptAcquireContextW(&h, (W("\\\\.\\") + WString(reader) + W("\\")).c_str(), MS_SCARD_PROV_W,
                                         PROV_RSA_FULL, CRYPT_SILENT))
            << std::hex << GetLastError();
        ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(kCardPin), 0));
        CryptReleaseContext(h, 0);
    }
    // Forgets every PIN this process presented, as a new process would start.
    static void ForgetPins() { PalResetProcessState(); }

    // A new "tp-" container on the card with a key per entry and, when the DER is not empty, its certificate.
    struct Key {
        DWORD spec;
        std::string der;
    };
    static WString AddContainer(const std::vector<Key> &keys, const WCHAR *reader = kReader0) {
        Authenticate(reader);
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextW(&h, (W("\\\\.\\") + WString(reader) + W("\\")).c_str(), MS_SCARD_PROV_W,
                                         PROV_RSA_FULL, CRYPT_SILENT | CRYPT_NEWKEYSET))
            << std::hex << GetLastError();
        char name[64] = {};
        DWORD cb = sizeof name;
        EXPECT_TRUE(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE *>(name), &cb, 0));
        for (const Key &k : keys) {
            HCRYPTKEY key = 0;
            EXPECT_TRUE(CryptGenKey(h, k.spec, 1024u << 16, &key)) << std::hex << GetLastError();
            if (!k.der.empty()) {
                EXPECT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(k.der.data()), 0))
                    << std::hex << GetLastError();
            }
            CryptDestroyKey(key);
        }
        CryptReleaseContext(h, 0);
        return Wide(name);
    }
    // The containers on the card, in the order they were made.
    static std::vector<WString> Containers(const WString &instance) {
        std::vector<WString> names;
        WCHAR name[64];
        for (DWORD i = 0; PalEnumSmartCardContainers(instance.c_str(), i, name, 64) == 0; ++i) names.push_back(name);
        return names;
    }
    // Replaces a container key's certificate bytes behind the CSP's back, as a damaged card would hold them.
    void CorruptCertificate(const WString &container, DWORD spec, const std::string &bytes) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(host("keystore.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "UPDATE keys SET cert = ?1 WHERE spec = ?2 AND container = "
                                     "(SELECT id FROM containers WHERE name = ?3)",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        std::string name = Narrow(container);
        sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, static_cast<int>(spec));
        sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    // Certificates issued by the fixture's root.
    static twca::CertSpec RootSpec() {
        twca::CertSpec s;
        s.common_name = "Tarnwick Test Root";
        s.ca = true;
        s.days = 3650;
        return s;
    }
    // A logon certificate: subject CN, UPN other-name, valid from an hour ago until notAfter (Unix seconds).
    std::string UserCertificate(const std::string &cn, const std::string &upn, int64_t notAfter,
                                const std::vector<std::string> &ekus = {"1.3.6.1.4.1.311.20.2.2", "clientAuth"}) {
        twca::CertSpec s;
        s.common_name = cn;
        s.upn = upn;
        s.ekus = ekus;
        s.not_before = UnixNow() - 30 * 86400;
        s.not_after = notAfter;
        twca::Issued out;
        EXPECT_TRUE(twca::IssueCertificate(s, &root_, &out, &error_)) << error_;
        return out.der;
    }
    PCCERT_CONTEXT Context(const std::string &der) const {
        return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                            static_cast<DWORD>(der.size()));
    }

    // Lines of the trace log holding the text.
    int CountLogged(const std::string &text) const {
        std::string log = Log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
        return n;
    }

    twca::Issued root_;
    std::string error_;
};

// What a certificate sign-in needs on the machine: a CA the domain trusts for logons (in the machine's Root and NTAuth
// stores), and the machine's virtual smart card, recorded in the security ini file and seeded as enrolment leaves it.
class LogonCard {
public:
    // Makes the CA and trusts it for logons.
    void TrustCa() {
        twca::CertSpec root;
        root.common_name = "Corp Enterprise Root";
        root.ca = true;
        root.days = 3650;
        ASSERT_TRUE(twca::IssueCertificate(root, nullptr, &root_, &error_)) << error_;
        for (const WCHAR *store : {W("Root"), W("NTAuth")}) {
            HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store);
            ASSERT_NE(h, nullptr);
            ASSERT_TRUE(CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING,
                                                         reinterpret_cast<const BYTE *>(root_.der.data()),
                                                         DWORD(root_.der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
            CertCloseStore(h, 0);
        }
    }
    // The machine's card with the built-in PIN, recorded in the security ini file.
    void Create() { card_ = CardMachineTest::CreateCard(); }
    // A logon certificate from the CA (subject CN, UPN, usages) on a new container of the card, valid from a day ago
    // until notAfter (Unix seconds); the PIN is forgotten afterwards, so that the logon presents it itself. The
    // container's name.
    WString Seed(const std::string &cn, const std::string &upn, int64_t notAfter,
                 std::vector<std::string> ekus = {"1.3.6.1.4.1.311.20.2.2", "clientAuth"}) {
        twca::CertSpec s;
        s.common_name = cn;
        s.upn = upn;
        s.ekus = std::move(ekus);
        s.not_before = UnixNow() - 86400;
        s.not_after = notAfter;
        twca::Issued out;
        EXPECT_TRUE(twca::IssueCertificate(s, &root_, &out, &error_)) << error_;
        WString name = CardMachineTest::AddContainer({{AT_KEYEXCHANGE, out.der}});
        CardMachineTest::ForgetPins();
        return name;
    }
    const WString &instance() const { return card_; }

private:
    twca::Issued root_;
    std::string error_;
    WString card_;
};

}  // namespace tw::testing
