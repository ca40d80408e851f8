// The card tools: AskForCard against the security ini file and the machine's readers, provider names, key-length
// checks, importing a PFX file onto a card, clearing a card, finding certificates by hash, and the certificate dialogs
// as the machine records and answers them.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "CContainer.h"
#include "CertificateDiagnostics.h"
#include "CertificateUtilities.h"
#include "CspContainers.h"
#include "GPO.h"
#include "Package.h"
#include "card_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::CardMachineTest;
using tw::testing::CertThumbprint;
using tw::testing::kReader0;
using tw::testing::Narrow;
using tw::testing::UnixNow;

// This is the card type name as registered. AskForCard reports a spelling with no space before the
// parenthesis, which differs from this name.
const WCHAR kCardType[] = W("Identity Device (Microsoft Generic Profile)");

class UtilitiesTest : public CardMachineTest {};

// Each case rebuilds the machine, makes its cards and checks the result, the last error, a log
// line and what landed in the buffers. The preset 4242 shows that success and the no-ini failure
// both leave the last error at 0.
TEST_F(UtilitiesTest, AskForCardFindsTheRecordedCardsReader) {
    struct Case {
        const char *what;
        std::function<void(UtilitiesTest &)> setup;
        DWORD size;
        BOOL found;
        DWORD error;
        const char *logged;
    } cases[] = {
        {"no ini file", [](UtilitiesTest &) {}, 256, FALSE, 0,
         "AskForCard: sdinstance is empty in 'C:\\Windows\\System32\\kelvaro-identity-security.ini'. Cannot look up "
         "reader."},
        {"the recorded card", [](UtilitiesTest &t) { t.CreateCard(); }, 256, TRUE, 0,
         "AskForCard: reader found 'Microsoft Virtual Smart Card 0'"},
        {"the second card recorded",
         [](UtilitiesTest &t) {
             // Two cards are made, and the expected reader is the second one's ("Card 1"). So the
             // first card, made with false, is not the recorded one.
             t.CreateCard(false);
             t.CreateCard();
         },
         256, TRUE, 0, "AskForCard: reader found 'Microsoft Virtual Smart Card 1'"},
        {"the recorded card removed", [](UtilitiesTest &t) { SetCardPresent(t.CreateCard(), false); }, 256, FALSE,
         DWORD(SCARD_E_NO_READERS_AVAILABLE),
         "AskForCard: SCardListReadersWithDeviceInstanceId failed 0x8010002E for "
         "sdinstance='ROOT\\SMARTCARDREADER\\0000'"},
        {"the smart-card service stopped",
         [](UtilitiesTest &t) {
             t.CreateCard();
             // With the service stopped, the context cannot be created. The service is turned back
             // on at the end of each pass.
             PalSetSmartCardService(FALSE);
         },
         256, FALSE, DWORD(SCARD_E_NO_SERVICE), "AskForCard: SCardEstablishContext failed 0x8010001D"},
        {"a reader buffer too small for the name", [](UtilitiesTest &t) { t.CreateCard(); }, 30, FALSE,
         DWORD(ERROR_INSUFFICIENT_BUFFER),
         "AskForCard: reader 'Microsoft Virtual Smart Card 0' does not fit 30 characters"},
        {"a reader buffer just big enough", [](UtilitiesTest &t) { t.CreateCard(); }, 31, TRUE, 0,
         "AskForCard: reader found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // TearDown then SetUp give each case a fresh machine, so cards, the ini file and the log
        // do not carry over.
        TearDown();
        SetUp();
        c.setup(*this);
        WCHAR reader[256], card[256];
        // Filling both buffers with '#' shows exactly which characters the call wrote.
        wmemset(reader, W('#'), 256);
        wmemset(card, W('#'), 256);
        SetLastError(4242);
        EXPECT_EQ(AskForCard(reader, c.size, card), c.found);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_TRUE(Logged(c.logged)) << Log();
        EXPECT_TRUE(Logged("AskForCard[enter]: process='")) << Log();
        if (c.found) {
            EXPECT_EQ(WString(reader).substr(0, 29), W("Microsoft Virtual Smart Card "));
            EXPECT_EQ(WString(card), W("Identity Device(Microsoft Generic Profile)"));
            EXPECT_EQ(card[43], W('#'));  // 42 characters and the terminator
        } else {
            // On every failure neither buffer is touched, not even set to an empty string.
            EXPECT_EQ(reader[0], W('#'));  // nothing written
            EXPECT_EQ(card[0], W('#'));
        }
        // The service is restored so the next case and the final TearDown start with it running.
        PalSetSmartCardService(TRUE);
    }
}

TEST_F(UtilitiesTest, SmallTools) {
    CreateCard();
    // The id is a UUID in its 36-character string form. The string is allocated by RPC and must be
    // freed with RpcStringFreeW.
    RPC_WSTR id = GetUniqueIDString();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(WString(reinterpret_cast<WCHAR *>(id)).size(), 36u);
    RpcStringFreeW(&id);

    CERT_BASIC_CONSTRAINTS2_INFO bc = {TRUE, TRUE, 1};
    DWORD cb = 0;
    // The encoder allocates the result and sets cb to its length. The buffer is released with the
    // project's free call, which takes the source file, line and a label.
    BYTE *encoded = AllocateAndEncodeObject(&bc, X509_BASIC_CONSTRAINTS2, &cb);
    ASSERT_NE(encoded, nullptr);
    const BYTE want[] = {0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x01};
    ASSERT_EQ(cb, sizeof want);
    EXPECT_EQ(memcmp(encoded, want, cb), 0);
    TARNWICKFree(__FILE__, __LINE__, "test", encoded);

    WCHAR provider[256];
    DWORD chars = 256;
    // The registered card type maps to the base smart-card provider. chars is in and out, so it is
    // reset before the next call.
    ASSERT_TRUE(SchGetProviderNameFromCardName(kCardType, provider, &chars));
    EXPECT_EQ(WString(provider), MS_SCARD_PROV_W);
    chars = 256;
    // An unknown card type fails with the SCard error as the last error and logs it in lower-case
    // hex.
    EXPECT_FALSE(SchGetProviderNameFromCardName(W("No Such Card"), provider, &chars));
    EXPECT_EQ(GetLastError(), DWORD(SCARD_E_UNKNOWN_CARD));
    EXPECT_TRUE(Logged("SCardGetCardTypeProviderName 0x8010000d"));

    // Key lengths: a blob that is no private key is refused before the provider is asked.
    BYTE blob[20] = {};
    // The check reads the blob type at offset 0 and refuses anything but a private key blob before
    // the provider is involved.
    blob[0] = PUBLICKEYBLOB;
    EXPECT_FALSE(CheckRSAKeyLength(W("c"), MS_SCARD_PROV_W, blob));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // A private blob is a BLOBHEADER followed by an RSAPUBKEY whose bitlen the check compares with
    // the provider's bounds. The log shows 1024 and 2048: 512 is below them and gives NTE_BAD_LEN,
    // while 2048 is accepted.
    BLOBHEADER header = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
    RSAPUBKEY rsa = {0x32415352, 512, 65537};
    memcpy(blob, &header, sizeof header);
    memcpy(blob + sizeof header, &rsa, sizeof rsa);
    EXPECT_FALSE(CheckRSAKeyLength(W("c"), MS_SCARD_PROV_W, blob));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_LEN));
    EXPECT_TRUE(Logged("Invalid bitlen should be 1024 < 512 < 2048"));
    rsa.bitlen = 2048;
    memcpy(blob + sizeof header, &rsa, sizeof rsa);
    EXPECT_TRUE(CheckRSAKeyLength(W("c"), MS_SCARD_PROV_W, blob));
}

// The first container holds Bob in the exchange slot. The second has an empty exchange entry and
// Alice under the signature key, so the search must look past empty slots and check both key
// specs.
TEST_F(UtilitiesTest, ClearCardAndFindByHash) {
    WString id = CreateCard();
    std::string der = UserCertificate("Alice", "alice@corp.example", UnixNow() + 86400);
    WString first = AddContainer({{AT_KEYEXCHANGE, UserCertificate("Bob", "bob@corp.example", UnixNow() + 86400)}});
    WString second = AddContainer({{AT_KEYEXCHANGE, ""}, {AT_SIGNATURE, der}});

    PCCERT_CONTEXT wanted = Context(der);
    BYTE hash[20];
    DWORD cb = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(wanted, CERT_SHA1_HASH_PROP_ID, hash, &cb));
    CRYPT_DATA_BLOB blob = {sizeof hash, hash};
    // The search compares SHA-1 hashes of the card's certificates. The returned context carries
    // key provider info pointing back to the container and key spec it came from, and the caller
    // frees it.
    PCCERT_CONTEXT found = FindCertificateFromHash(&blob);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->cbCertEncoded, der.size());
    // CRYPT_KEY_PROV_INFO is stored with its strings after the structure, so the buffer is larger
    // than the structure itself.
    BYTE info[1024];
    cb = sizeof info;
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, info, &cb));
    auto prov = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(info);
    EXPECT_EQ(WString(prov->pwszContainerName), second);
    EXPECT_EQ(prov->dwKeySpec, DWORD(AT_SIGNATURE));
    CertFreeCertificateContext(found);
    // A hash that matches no certificate returns null and logs the lookup with "Not Found".
    BYTE other[20] = {1};
    CRYPT_DATA_BLOB none = {sizeof other, other};
    EXPECT_EQ(FindCertificateFromHash(&none), nullptr);
    EXPECT_TRUE(Logged("FindCertificateFromHash(") && Logged("Not Found"));

    // Clearing asks for the PIN as a CSP that may prompt does; the machine answers it.
    ForgetPins();
    // With cached PINs forgotten, the provider has to ask for the PIN. The machine is set to
    // answer that prompt with the card's PIN.
    ASSERT_EQ(PalSetSmartCardPinPrompt(id.c_str(), tw::testing::kCardPin), 0u);
    // Clearing deletes every container and logs each deletion with the provider's name.
    EXPECT_TRUE(ClearCard(kReader0, kCardType)) << std::hex << GetLastError();
    EXPECT_TRUE(Containers(id).empty());
    EXPECT_TRUE(Logged("Deleting " + Narrow(first) + " with Microsoft Base Smart Card Crypto Provider"));
    CertFreeCertificateContext(wanted);
}

TEST_F(UtilitiesTest, ComputerRootIsTheOneNamedAfterTheComputer) {
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, W("Root"));
    ASSERT_NE(root, nullptr);
    // Before any root is added, the search returns null.
    EXPECT_EQ(FindComputerRootCertificate(), nullptr);
    // Each certificate is a self-issued CA. withKey attaches key provider info naming a container,
    // and only the property is set; no key is created.
    auto add = [&](const char *cn, bool withKey) {
        twca::CertSpec s;
        s.common_name = cn;
        s.ca = true;
        twca::Issued out;
        EXPECT_TRUE(twca::IssueCertificate(s, nullptr, &out, &error_)) << error_;
        PCCERT_CONTEXT c = Context(out.der);
        if (withKey) {
            CRYPT_KEY_PROV_INFO info{};
            info.pwszContainerName = const_cast<LPWSTR>(W("key"));
            info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
            info.dwProvType = PROV_RSA_FULL;
            info.dwKeySpec = AT_SIGNATURE;
            EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        }
        EXPECT_TRUE(CertAddCertificateContextToStore(root, c, CERT_STORE_ADD_ALWAYS, nullptr));
        CertFreeCertificateContext(c);
    };
    add("Somebody", true);
    PCCERT_CONTEXT any = FindComputerRootCertificate();
    ASSERT_NE(any, nullptr);  // without one named after the computer: the last with a key
    EXPECT_EQ(Narrow(GetCertificateDisplayName(any, 0)), "Somebody");
    CertFreeCertificateContext(any);
    // Once a root named after the computer exists, it is chosen over a later root with a key and
    // over a root with no key.
    add("TARNWICK-PC", true);
    add("Later", true);
    add("NoKey", false);
    PCCERT_CONTEXT mine = FindComputerRootCertificate();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(Narrow(GetCertificateDisplayName(mine, 0)), "TARNWICK-PC");
    CertFreeCertificateContext(mine);
    CertCloseStore(root, 0);
}

// A PFX file of an RSA key of the given length and its self-signed certificate, written into the machine; its path.
WString WritePfx(const char *password, int bits, std::string *certificate) {
    // The certificate is built with OpenSSL: version value 2 (X.509 v3), serial 5, valid from an
    // hour ago to a day ahead, subject CN alice, self-signed with SHA-256. Its DER goes to
    // *certificate so the card's copy can be compared later.
    EVP_PKEY *key = EVP_RSA_gen(bits);
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 5);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("alice"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    // A failed encoding (n <= 0) leaves the certificate empty instead of using a negative length.
    certificate->assign(reinterpret_cast<char *>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    // The zero cipher, iteration and MAC arguments select OpenSSL's defaults. "alice" is the
    // friendly name.
    PKCS12 *p12 = PKCS12_create(password, "alice", key, x, nullptr, 0, 0, 0, 0, 0);
    // The first i2d call with a null output returns the size. The second writes into the string
    // and advances out.
    std::string pfx(i2d_PKCS12(p12, nullptr), '\0');
    auto out = reinterpret_cast<unsigned char *>(pfx.data());
    i2d_PKCS12(p12, &out);
    PKCS12_free(p12);
    X509_free(x);
    EVP_PKEY_free(key);

    WCHAR dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // The bit length goes into the file name so the two PFX files differ. CREATE_ALWAYS overwrites
    // any file left from before.
    WString path = WString(dir) + W("alice-") + tw::testing::Wide(std::to_string(bits)) + W(".pfx");
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, pfx.data(), static_cast<DWORD>(pfx.size()), &written, nullptr));
    CloseHandle(file);
    return path;
}

// This reads the provider default that allows importing a private exchange key. The value starts
// at 0xFFFF, so a value the read does not fill stays distinct from 0 and 1.
DWORD ImportAllowance() {
    DWORD value = 0xFFFF, cb = sizeof value;
    RegGetValueW(HKEY_LOCAL_MACHINE,
                 W("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Microsoft Base Smart Card Crypto Provider"),
                 W("AllowPrivateExchangeKeyImport"), RRF_RT_REG_DWORD, nullptr, &value, &cb);
    return value;
}

TEST_F(UtilitiesTest, ImportFileToSmartCardCopiesTheKeyAndCertificate) {
    WString id = CreateCard();
    ASSERT_EQ(PalSetSmartCardPinPrompt(id.c_str(), tw::testing::kCardPin), 0u);
    std::string der, small;
    WString pfx = WritePfx("pfx-pass", 2048, &der);
    // The 512-bit key is below the minimum that CheckRSAKeyLength enforces.
    WString weak = WritePfx("pfx-pass", 512, &small);

    // Refusals leave the card as it was.
    struct Case {
        const char *what;
        WString path;
        const WCHAR *password;
        DWORD error;
        const char *logged;
    } cases[] = {
        {"no such file", W("C:\\nowhere\\none.pfx"), W("pfx-pass"), DWORD(ERROR_PATH_NOT_FOUND), "CreateFile 0x"},
        {"a wrong password", pfx, W("wrong"), DWORD(ERROR_INVALID_PASSWORD), "PFXImportCertStore 0x00000056"},
        {"a key the card cannot hold", weak, W("pfx-pass"), DWORD(NTE_BAD_LEN), "CheckRSAKeyLength 0x80090004"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        EXPECT_FALSE(ImportFileToSmartCard(c.path.c_str(), c.password, kReader0, kCardType));
        // A missing directory may surface as either path-not-found or file-not-found, so both are
        // accepted.
        if (c.error == DWORD(ERROR_PATH_NOT_FOUND))
            EXPECT_TRUE(GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_FILE_NOT_FOUND);
        else
            EXPECT_EQ(GetLastError(), c.error);
        EXPECT_TRUE(Logged(c.logged)) << Log();
        // After each refusal the card still has no container, and the import allowance is not left
        // at 1.
        EXPECT_TRUE(Containers(id).empty());
        EXPECT_NE(ImportAllowance(), 1u);  // never left on
    }

    ClearLog();
    ASSERT_TRUE(ImportFileToSmartCard(pfx.c_str(), W("pfx-pass"), kReader0, kCardType)) << std::hex << GetLastError()
                                                                                         << Log();
    EXPECT_TRUE(Logged("Importing " + Narrow(pfx)) && Logged("OK"));
    // After a successful import the allowance reads 0, which is neither absent nor 1.
    EXPECT_EQ(ImportAllowance(), 0u);  // turned on for the import only
    std::vector<WString> names = Containers(id);
    ASSERT_EQ(names.size(), 1u);
    HCRYPTPROV h = 0;
    // The container is opened as \\.\reader\container. CRYPT_SILENT forbids any prompt, so this
    // open needs no PIN.
    ASSERT_TRUE(CryptAcquireContextW(&h, (W("\\\\.\\") + WString(kReader0) + W("\\") + names[0]).c_str(),
                                     MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
    std::string onCard(4096, '\0');
    DWORD cb = static_cast<DWORD>(onCard.size());
    // KP_CERTIFICATE returns the certificate stored with the exchange key. Cut to cb, it must
    // equal the PFX certificate's DER byte for byte.
    ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<BYTE *>(onCard.data()), &cb, 0));
    onCard.resize(cb);
    EXPECT_EQ(onCard, der);
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);

    // An import default that was already on stays on.
    DWORD one = 1;
    // The allowance is set to 1 before importing. The import must leave it at 1, and it adds a
    // second container rather than replacing the first.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                              W("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Microsoft Base Smart Card Crypto Provider"),
                              W("AllowPrivateExchangeKeyImport"), REG_DWORD, &one, sizeof one),
              0);
    EXPECT_TRUE(ImportFileToSmartCard(pfx.c_str(), W("pfx-pass"), kReader0, kCardType));
    EXPECT_EQ(ImportAllowance(), 1u);
    EXPECT_EQ(Containers(id).size(), 2u);
}

// The lines of a dialog log under the machine, without their time stamp and process id.
std::vector<std::string> DialogLines(const std::string &path) {
    // Each line drops everything up to its second space, which is where the time stamp and process
    // id end. A line with fewer than two spaces is kept whole, and a last line without '\n' is not
    // returned.
    std::vector<std::string> out;
    std::string all = tw::testing::ReadHostFile(path);
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = all.substr(at, end - at);
        size_t pid = line.find(' ', line.find(' ') + 1);
        out.push_back(pid == std::string::npos ? line : line.substr(pid + 1));
    }
    return out;
}

// This is a made-up owner handle. Dialogs are only recorded, and it shows in the log as
// 0x0000000000005150.
const HWND kOwner = reinterpret_cast<HWND>(0x5150);

TEST_F(UtilitiesTest, ViewCertificateChecksForSmartCardLogonUnlessThePolicyAllowsNoUsage) {
    PCCERT_CONTEXT cert = Context(UserCertificate("Alice", "alice@corp.example", UnixNow() + 86400));
    std::string thumbprint = CertThumbprint(cert);
    // The container object ties the reader, card name, provider, container name and signature key
    // spec to the certificate context shown by ViewCertificate.
    CContainer container(kReader0, W("Identity Device(Microsoft Generic Profile)"), MS_SCARD_PROV_W, W("tp-alice"),
                         AT_SIGNATURE, 0, cert);
    struct Case {
        const char *what;
        int policy;              // -1: not set
        const char16_t *answer;  // the user's answer to the dialog; null: none set
        BOOL want;
        const char *purposes;
    } cases[] = {
        {"no policy value", -1, nullptr, TRUE, "1.3.6.1.4.1.311.20.2.2"},
        {"certificates without usages not allowed", 0, u"cancel", FALSE, "1.3.6.1.4.1.311.20.2.2"},
        {"certificates without usages allowed", 1, nullptr, TRUE, ""},
    };
    // Cases run in order and policy values persist, so the first case needs the value absent and
    // later cases set it explicitly.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        if (c.policy >= 0) {
            ASSERT_EQ(SetPolicyValue(AllowCertificatesWithNoEKU, DWORD(c.policy)), 0u);
        }
        // A null answer leaves no answer set for the dialog. The answer "cancel" makes
        // ViewCertificate return FALSE.
        ASSERT_EQ(PalSetDialogAnswer("ViewCertificate", c.answer), 0u);
        EXPECT_EQ(container.ViewCertificate(kOwner), c.want);
        // The log line appears exactly when the dialog is limited to the smart-card logon purpose.
        EXPECT_EQ(Logged("AllowCertificatesWithNoEKU is false"), *c.purposes != 0) << Log();
        std::vector<std::string> shown = DialogLines(host("ui/certificate-view.log"));
        ASSERT_FALSE(shown.empty());
        // The last recorded dialog gives a hex field, the owner handle, the kind, then the
        // thumbprint and purposes separated by tabs. The purposes column is empty when
        // certificates without usages are allowed.
        EXPECT_EQ(shown.back(), "0x00012014 0x0000000000005150 Info\t" + thumbprint + "\t" + c.purposes);
    }
}

TEST_F(UtilitiesTest, SelectTrustedRootCertificateOffersOnlyRootsWithAKey) {
    // The user's Root store holds roots, but none with a key: a warning and nothing to choose from.
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, W("Root"));
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE *>(root_.der.data()),
                                                 DWORD(root_.der.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_EQ(PalSetDialogAnswer("MessageBox", W("2")), 0u);  // a Cancel the box does not have
    SetLastError(0);
    // With no root that has a key, the result is null with CRYPT_E_NOT_FOUND. Only the warning box
    // is shown, and no selection dialog.
    EXPECT_EQ(SelectTrustedRootCertificate(kOwner), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
    EXPECT_EQ(DialogLines(host("ui/messagebox.log")),
              std::vector<std::string>{"0x00000000 0x0000000000005150 Warning\tNo Trusted certificate found"});
    EXPECT_TRUE(DialogLines(host("ui/certificate-select.log")).empty());

    // Roots made with their key set, as the installer makes them in the machine's Root store, are offered.
    auto makeRoot = [](const WCHAR *subject) {
        WString name = subject;
        UI_CERTIFICATE_INFO info{};
        info.Subject = name.data();
        info.dwSaveon = UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE;
        info.dwKeyType = AT_SIGNATURE;
        info.dwKeySizeInBits = 1024;
        info.bIsSelfSigned = TRUE;
        GetSystemTime(&info.StartTime);
        info.EndTime = info.StartTime;
        info.EndTime.wYear += 5;
        info.fReturnCerticateContext = TRUE;
        EXPECT_TRUE(CreateCertificate(&info)) << std::hex << GetLastError();
        return info.pNewCertificate;
    };
    PCCERT_CONTEXT mine = makeRoot(W("CN=TARNWICK-PC")), other = makeRoot(W("CN=Other Root"));
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(other, nullptr);
    std::vector<std::string> offered = {CertThumbprint(mine), CertThumbprint(other)};
    std::sort(offered.begin(), offered.end());  // the store's order

    // The answer names mine's thumbprint, so that root is returned.
    ASSERT_EQ(PalSetDialogAnswer("SelectCertificate", tw::testing::Wide(CertThumbprint(mine)).c_str()), 0u);
    PCCERT_CONTEXT chosen = SelectTrustedRootCertificate(kOwner);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(CertThumbprint(chosen), CertThumbprint(mine));
    DWORD cb = 0;
    // A sizing call with a null buffer succeeds only if the property exists, so the chosen root
    // still carries its key provider info.
    EXPECT_TRUE(CertGetCertificateContextProperty(chosen, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    CertFreeCertificateContext(chosen);

    // Cancelling returns null with ERROR_CANCELLED.
    ASSERT_EQ(PalSetDialogAnswer("SelectCertificate", W("cancel")), 0u);
    SetLastError(0);
    EXPECT_EQ(SelectTrustedRootCertificate(kOwner), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANCELLED));

    // No title or text, the location column hidden, the roots with a key and nothing else.
    std::string shown = "0x00000000 0x0000000000005150 0x00000010 \t\t" + offered[0] + "," + offered[1] + "\t";
    EXPECT_EQ(DialogLines(host("ui/certificate-select.log")),
              (std::vector<std::string>{shown + CertThumbprint(mine), shown + "cancel"}));
    // The warning box from the first call was not shown again.
    EXPECT_EQ(DialogLines(host("ui/messagebox.log")).size(), 1u);
    CertFreeCertificateContext(mine);
    CertFreeCertificateContext(other);
    CertCloseStore(root, 0);
}

}  // namespace
