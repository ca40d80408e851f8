// The installer's exports, called in the built QR provider library: on a machine outside a domain the machine's
// root certificate, the user's certificate on the TPM virtual smart card signed by it and the stored credential in
// the TARNWICKAP stand-in; the Settings values with the two secrets protected; the password check.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Package.h"
#include "card_fixture.h"
#include "card_record.h"
#include "child_process.h"
#include "offline_vault.h"

namespace {

using namespace tw::testing;

using SaveUserDetails = int (*)(LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR, LPCSTR);
using SaveLocalUserDetails = int (*)(LPCSTR, LPCSTR, LPCSTR, LPCSTR);
using ValidatePassword = int (*)(LPCSTR, LPCSTR);

class InstallerExportsTest : public CardMachineTest {
protected:
    void SetUp() override {
        CardMachineTest::SetUp();
        // The library folder from TW_LIB_DIR is passed on as PAL_MODULE_PATH, and it is set to an
        // empty string when TW_LIB_DIR is unset, so the variable always exists for the code loaded
        // below.
        const char *lib = getenv("TW_LIB_DIR");
        setenv("PAL_MODULE_PATH", lib ? lib : "", 1);
        // The local account alice with password Pw-alice1 is what Save and the password checks
        // below rely on; the password here must match the one Save passes.
        ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Pw-alice1"), nullptr, nullptr, 0), 0u);
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, PAL_LSA_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        // The embedded \0 plus the literal's own terminator give the double null that ends a
        // REG_MULTI_SZ, and sizeof counts both, so the list holds exactly msv1_0 and tarnwickap.
        const WCHAR listed[] = W("msv1_0\0tarnwickap\0");
        ASSERT_EQ(RegSetValueExW(key, PAL_LSA_PACKAGES_VALUE, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(listed),
                                 sizeof listed),
                  0);
        RegCloseKey(key);
        module_ = LoadLibraryW(Wide(LibPath("Tarnwick.CP.QR.so")).c_str());
        ASSERT_NE(module_, nullptr);
        // GetProcAddress returns a FARPROC, so each export is cast through void * into its typed
        // pointer; the three names must match the library's exported symbols exactly.
        save_ = reinterpret_cast<SaveUserDetails>(reinterpret_cast<void *>(GetProcAddress(module_, "save_user_details")));
        saveLocal_ = reinterpret_cast<SaveLocalUserDetails>(
            reinterpret_cast<void *>(GetProcAddress(module_, "save_local_user_details")));
        validate_ =
            reinterpret_cast<ValidatePassword>(reinterpret_cast<void *>(GetProcAddress(module_, "validatepassword")));
        // Any missing export fails SetUp here, so no test body ever calls through a null pointer.
        ASSERT_TRUE(save_ && saveLocal_ && validate_);
    }
    void TearDown() override {
        // module_ stays null when SetUp stopped before LoadLibraryW succeeded, so it is freed only
        // when it was loaded.
        if (module_) FreeLibrary(module_);
        CardMachineTest::TearDown();
    }

    // The ten arguments go in the export's order: the third is passed as "ignored", the password
    // matches the account made in SetUp, and the two secrets end in "plain" so the tests can
    // search the files for them in clear.
    int Save(const char *email = "alice@example.com") {
        return save_("alice", email, "ignored", "app-1", "https://tenant.example", "Pw-alice1", "sec-key-plain",
                     "client-1", "client-secret-plain", "push");
    }
    // Reads one value from the security ini file; the default "(none)" lets a test tell an absent
    // key from an empty one.
    std::string Ini(const char *section, const char *key) {
        WCHAR value[1024] = {};
        GetPrivateProfileStringW(Wide(section).c_str(), Wide(key).c_str(), W("(none)"), value, 1024,
                                 GetSecurityIniPath().c_str());
        return Narrow(value);
    }
    // The machine's root certificates with this subject.
    std::vector<std::string> Roots(const std::string &subject) {
        std::vector<std::string> found;
        // This is the local machine's Root system store, where the installer's machine root is
        // expected.
        HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, W("Root"));
        // Passing the previous context back to CertEnumCertificatesInStore frees it, and the loop
        // ends when the enumeration returns null.
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(root, c)) != nullptr;) {
            WCHAR name[256] = {};
            CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
            // Matches on the simple display name and keeps a copy of the DER bytes, so the result
            // outlives the store closed below.
            if (Narrow(name) == subject) found.emplace_back(reinterpret_cast<char *>(c->pbCertEncoded), c->cbCertEncoded);
        }
        CertCloseStore(root, 0);
        return found;
    }
    static std::string ComputerName() {
        WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
        // size goes in as the buffer's capacity in characters and comes back as the name's length.
        GetComputerNameW(name, &size);
        return Narrow(name);
    }
    // The machine's virtual smart cards (instance ids).
    static std::vector<WString> Cards() {
        std::vector<WString> ids;
        for (const PAL_SMART_CARD_INFO &card : VirtualSmartCards()) ids.push_back(card.InstanceId);
        return ids;
    }
    std::string CardCertificate(const WString &card, const WString &container) {
        DWORD cb = 0;
        // This is a two-call pattern: the first call with a null buffer only reports the size in
        // cb, and a failure yields an empty string, which callers read as "no certificate in this
        // container".
        if (PalGetSmartCardCertificate(card.c_str(), container.c_str(), AT_KEYEXCHANGE, nullptr, &cb) != ERROR_SUCCESS)
            return std::string();
        std::string der(cb, '\0');
        PalGetSmartCardCertificate(card.c_str(), container.c_str(), AT_KEYEXCHANGE,
                                   reinterpret_cast<BYTE *>(der.data()), &cb);
        return der;
    }

    HMODULE module_ = nullptr;
    SaveUserDetails save_ = nullptr;
    SaveLocalUserDetails saveLocal_ = nullptr;
    ValidatePassword validate_ = nullptr;
};

TEST_F(InstallerExportsTest, OutsideADomainTheUserGetsACardCertificateUnderANewMachineRoot) {
    // The card exists before Save, so the installer finds a card to enroll on.
    WString card = CreateCard();
    ASSERT_EQ(Save(), 1);

    // The new root's subject is the computer name, so exactly one root is expected after the first
    // call.
    std::vector<std::string> roots = Roots(ComputerName());
    ASSERT_EQ(roots.size(), 1u) << Log();
    PCCERT_CONTEXT root = CertCreateCertificateContext(X509_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE *>(roots[0].data()), DWORD(roots[0].size()));
    ASSERT_NE(root, nullptr);

    // The user's certificate is in a card container of its own, signed by that root.
    std::string der;
    // The first container that yields a certificate is kept; later containers are skipped once der
    // is filled.
    for (const WString &c : Containers(card))
        if (der.empty()) der = CardCertificate(card, c);
    ASSERT_FALSE(der.empty()) << Log();
    PCCERT_CONTEXT user = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                       DWORD(der.size()));
    ASSERT_NE(user, nullptr);
    WCHAR name[256] = {};
    CertGetNameStringW(user, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    EXPECT_EQ(Narrow(name), "alice");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(roots[0].data());
    // d2i_X509 advances p past the parsed bytes, which is why p is pointed at the user's DER again
    // before the second parse.
    X509 *issuer = d2i_X509(nullptr, &p, long(roots[0].size()));
    p = reinterpret_cast<const unsigned char *>(der.data());
    X509 *subject = d2i_X509(nullptr, &p, long(der.size()));
    ASSERT_TRUE(issuer && subject);
    // X509_verify returns 1 only when the user certificate's signature checks against the root's
    // public key, which proves the root signed it.
    EXPECT_EQ(X509_verify(subject, X509_get0_pubkey(issuer)), 1);
    X509_free(subject);
    X509_free(issuer);
    CertFreeCertificateContext(user);
    CertFreeCertificateContext(root);

    EXPECT_TRUE(LsaTARNWICKHasStoredCredential(W("alice")));
    EXPECT_TRUE(Logged("CreateRootCertificate(")) << Log();
    EXPECT_TRUE(Logged("CreateSmartCardCertificate(")) << Log();
    // The short request's signer is never initialised: the request is refused, which the installer road ignores,
    // and its key leaves the card again.
    EXPECT_TRUE(Logged("Error in Enroll: 0x80094004")) << Log();
    // Exactly one container is left, holding the user's certificate, after the refused request's
    // key was taken off the card again.
    EXPECT_EQ(Containers(card).size(), 1u);
    EXPECT_FALSE(Logged("SetPromptForUser: could not remove key container"));
    // The account password must never reach the log.
    EXPECT_FALSE(Logged("Pw-alice1"));

    // The per-user section is named by the e-mail and maps it to the account name.
    EXPECT_EQ(Ini("alice@example.com", "userName"), "alice");
    for (auto [key, value] : std::vector<std::pair<const char *, const char *>>{{"username", "alice"},
                                                                                  {"email", "alice@example.com"},
                                                                                  {"appid", "app-1"},
                                                                                  {"active", "true"},
                                                                                  {"tenantURL", "https://tenant.example"},
                                                                                  {"clientID", "client-1"},
                                                                                  {"authMode", "push"},
                                                                                  {"debugMode", "true"}})
        EXPECT_EQ(Ini("Settings", key), value) << key;
    // The two secrets are stored protected, never in clear.
    for (auto [key, plain] : std::vector<std::pair<const char *, const char *>>{{"secKey", "sec-key-plain"},
                                                                                  {"clientSecret", "client-secret-plain"}}) {
        std::string stored = Ini("Settings", key), opened;
        // rfind with position 0 tests for a prefix: it returns 0 only when the stored value starts
        // with "dpapi1:".
        EXPECT_EQ(stored.rfind("dpapi1:", 0), 0u) << stored;
        EXPECT_EQ(stored.find(plain), std::string::npos);
        // Opening the stored value with the Machine scope must give back the exact plaintext, so
        // the value is protected rather than merely replaced.
        EXPECT_TRUE(UnprotectVaultValue("Machine", key, stored, opened));
        EXPECT_EQ(opened, plain);
    }
    // "secret-plain" is a substring of "client-secret-plain", so this checks that the client
    // secret is not in clear in this second ini file.
    EXPECT_EQ(ReadHostFile(host("drive_c/Windows/System32/kelvaro-identity-security.ini")).find("secret-plain"),
              std::string::npos);

    // Every call makes a new root.
    ASSERT_EQ(save_("alice", "alice@example.com", nullptr, nullptr, nullptr, "Pw-alice1", nullptr, nullptr, nullptr,
                    nullptr),
              1);
    // The second call adds a root of the same subject instead of reusing the first, so there are
    // now two.
    EXPECT_EQ(Roots(ComputerName()).size(), 2u);
    EXPECT_EQ(Ini("Settings", "appid"), "(none)");  // an absent value removes its key
}

TEST_F(InstallerExportsTest, ADomainMemberGetsItsSettingsOnly) {
    // For a domain member, Save still returns 1 and writes Settings with secKey protected, but
    // makes no root, puts no container on the card and writes no per-user section.
    WString card = CreateCard();
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example.com"), nullptr, nullptr), 0u);
    ASSERT_EQ(Save(), 1);
    EXPECT_TRUE(Roots(ComputerName()).empty());
    EXPECT_TRUE(Containers(card).empty());
    EXPECT_EQ(Ini("alice@example.com", "userName"), "(none)");
    EXPECT_EQ(Ini("Settings", "authMode"), "push");
    EXPECT_EQ(Ini("Settings", "secKey").rfind("dpapi1:", 0), 0u);
}

// The installation makes the machine's virtual smart card once, before it looks at the domain: a refused creation
// leaves the ini file unmarked so that the next call tries again; a made card is recorded and, outside a domain,
// carries the user's certificate; a recorded card is not made again.
TEST_F(InstallerExportsTest, TheFirstCallMakesTheVirtualSmartCardOnce) {
    // Present set to 0 under the simulation key makes virtual smart card creation fail, as the
    // logged error below confirms.
    DWORD noTpm = 0;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\PalSimulation\\Tpm"), W("Present"), REG_DWORD, &noTpm,
                              sizeof noTpm),
              ERROR_SUCCESS);
    ASSERT_EQ(Save(), 1);
    EXPECT_TRUE(Cards().empty());
    // sdinitialized stays absent after the failure, which is what makes the next call try again.
    EXPECT_EQ(Ini("Settings", "sdinitialized"), "(none)");
    EXPECT_TRUE(Logged("CreateVirtualSmartCard failed with error")) << Log();
    EXPECT_EQ(Ini("Settings", "username"), "alice");  // the rest of the installation goes on

    // Removing the value lets the next creation succeed, as the assertions that follow show.
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\PalSimulation\\Tpm"), W("Present")), ERROR_SUCCESS);
    ASSERT_EQ(Save(), 1);
    std::vector<WString> cards = Cards();
    ASSERT_EQ(cards.size(), 1u) << Log();
    EXPECT_EQ(Ini("Settings", "sdinitialized"), "true");
    // sdinstance records the new card's instance id, and the third call checks it is still the
    // same id.
    EXPECT_EQ(Ini("Settings", "sdinstance"), Narrow(cards[0]));
    EXPECT_EQ(Containers(cards[0]).size(), 1u) << Log();  // the user's certificate went onto the new card
    EXPECT_TRUE(LsaTARNWICKHasStoredCredential(W("alice")));

    // With sdinitialized already true, this call makes no second card.
    ASSERT_EQ(Save(), 1);
    EXPECT_EQ(Cards().size(), 1u);
    EXPECT_EQ(Ini("Settings", "sdinstance"), Narrow(cards[0]));
}

TEST_F(InstallerExportsTest, ADomainMemberAlsoGetsItsVirtualSmartCard) {
    // Joining the domain first shows that card creation does not depend on domain membership,
    // while the certificate steps do.
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example.com"), nullptr, nullptr), 0u);
    ASSERT_EQ(Save(), 1);
    std::vector<WString> cards = Cards();
    ASSERT_EQ(cards.size(), 1u) << Log();
    EXPECT_EQ(Ini("Settings", "sdinitialized"), "true");
    EXPECT_EQ(Ini("Settings", "sdinstance"), Narrow(cards[0]));
    // Being a domain member, the card gets no containers and the machine gets no root.
    EXPECT_TRUE(Containers(cards[0]).empty());
    EXPECT_TRUE(Roots(ComputerName()).empty());
}

TEST_F(InstallerExportsTest, WithoutACardTheLocalUserIsStillRecorded) {
    // The local variant takes only the user, e-mail, an ignored value and the password: it writes
    // the per-user section but makes no root and stores no credential.
    ASSERT_EQ(saveLocal_("alice", "alice@example.com", "ignored", "Pw-alice1"), 1);
    EXPECT_TRUE(Roots(ComputerName()).empty());
    EXPECT_FALSE(LsaTARNWICKHasStoredCredential(W("alice")));
    EXPECT_EQ(Ini("alice@example.com", "userName"), "alice");
    // An e-mail that cannot name a section writes nothing.
    ASSERT_EQ(saveLocal_("alice", "x]y", "ignored", "Pw-alice1"), 1);
    EXPECT_TRUE(Logged("The e-mail cannot name a section of the security ini file"));
}

TEST_F(InstallerExportsTest, ValidatePasswordChecksTheLocalAccount) {
    // A nonzero result means the password matched; a wrong password and an unknown account both
    // give 0.
    EXPECT_NE(validate_("alice", "Pw-alice1"), 0);
    EXPECT_EQ(validate_("alice", "wrong"), 0);
    EXPECT_EQ(validate_("nobody", "Pw-alice1"), 0);
}

}  // namespace
