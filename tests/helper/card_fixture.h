// A fresh machine with the trace log on and a TPM virtual smart card recorded in the security ini file, and the
// helpers that seed the card with key containers and certificates as enrolment leaves them.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <gtest/gtest.h>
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

class CardMachineTest : public LoggingMachineTest {
protected:
    CardMachineTest() : LoggingMachineTest("TARNWICK_CP_QR") {}

    void SetUp() override {
        LoggingMachineTest::SetUp();
        ASSERT_TRUE(twca::IssueCertificate(RootSpec(), nullptr, &root_, &error_)) << error_;
    }

public:
    // A card with the built-in PIN, recorded as the machine's virtual smart card unless record is false.
    WString CreateCard(bool record = true) {
        PAL_VIRTUAL_SMART_CARD c{};
        c.Pin = reinterpret_cast<const BYTE *>(kCardPin);
        c.cbPin = 8;
        c.Present = TRUE;
        WCHAR id[64] = {};
        EXPECT_EQ(PalCreateVirtualSmartCard(&c, id, 64), 0u);
        if (record) RecordCard(id);
        return id;
    }
    void RecordCard(const WString &instance) {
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

}  // namespace tw::testing
