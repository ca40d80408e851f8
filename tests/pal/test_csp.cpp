// The CryptoAPI CSPs: the smart-card provider's containers on the machine's cards and the software provider's
// key sets, with the name forms, flags, enumeration, PIN, key, blob and hash protocols of pal/csp.h.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <wincrypt.h>
#include <ntsecapi.h>
#include <winscard.h>

#include "machine_fixture.h"
#include "wide_string.h"
#include "test_util.h"

namespace {

using tw::testing::MachineTest;
using tw::testing::Narrow;
using tw::testing::Wide;

// The PIN every card from MakeCard gets unless another is passed; Authenticate presents it.
const char kPin[] = "30571948";
const WCHAR kReader0[] = u"Microsoft Virtual Smart Card 0";
const WCHAR kReader1[] = u"Microsoft Virtual Smart Card 1";
// Written into handle out-parameters before a call, so a test can tell whether the call wrote
// them. Failed acquires are expected to leave 0; only the null-pointer case leaves this value.
const HCRYPTPROV kPoison = 0xDEAD;

// Adds a virtual card with the given PIN, retry count and presence, and returns the id the machine
// gives it. SetPresent, PalSetVirtualSmartCard and PalGetSmartCardCertificate take that id. The
// fixture's card sits in reader 0 and the next one made in reader 1, as the name-form test relies
// on. The id must fit in 64 WCHARs.
WString MakeCard(const char *pin = kPin, DWORD retries = 3, BOOL present = TRUE) {
    PAL_VIRTUAL_SMART_CARD c{};
    c.FriendlyName = u"KELVARO-TPM";
    c.Pin = reinterpret_cast<const BYTE *>(pin);
    c.cbPin = static_cast<DWORD>(strlen(pin));
    c.PinRetries = retries;
    c.Present = present;
    WCHAR id[64];
    EXPECT_EQ(PalCreateVirtualSmartCard(&c, id, 64), 0u);
    return id;
}

// Fields selects which members of the change apply, so only presence changes; the PIN and retries
// stay as they are.
void SetPresent(const WString &card, bool present) {
    PAL_VIRTUAL_SMART_CARD_CHANGE ch{};
    ch.Fields = PAL_CARD_SET_PRESENT;
    ch.Present = present;
    ASSERT_EQ(PalSetVirtualSmartCard(card.c_str(), &ch), 0u);
}

// index is the position in the machine's card enumeration. The only caller runs with one card, so
// 0 is the fixture's card.
PAL_SMART_CARD_INFO CardInfo(DWORD index = 0) {
    PAL_SMART_CARD_INFO info{};
    EXPECT_EQ(PalEnumVirtualSmartCards(index, &info), 0u);
    return info;
}

WString ReaderName(const WCHAR *reader, const WString &container = WString()) {
    return u"\\\\.\\" + WString(reader) + u"\\" + container;
}

// An open context, or 0 (with the error kept in *error).
HCRYPTPROV Open(const WString *container, const WCHAR *provider, DWORD flags, DWORD *error = nullptr) {
    // h starts as kPoison, and the result is 0 on failure whatever the call left in h. The last
    // error is taken at once, before any other call can replace it.
    HCRYPTPROV h = kPoison;
    BOOL ok = CryptAcquireContextW(&h, container ? container->c_str() : nullptr, provider, PROV_RSA_FULL, flags);
    if (error) *error = ok ? 0 : GetLastError();
    return ok ? h : 0;
}

// CRYPT_SILENT by default, so a context opened here never brings up a PIN prompt; it fails with
// NTE_SILENT_CONTEXT where a prompt would be needed.
HCRYPTPROV OpenCard(const WString &container, DWORD flags = CRYPT_SILENT, DWORD *error = nullptr) {
    return Open(&container, MS_SCARD_PROV_W, flags, error);
}

// Reads a string parameter into 1024 bytes and takes it up to its terminator. On failure it
// returns the error in decimal between angle brackets, so a mismatch shows up in the comparing
// EXPECT.
std::string ProvText(HCRYPTPROV h, DWORD param) {
    char buf[1024];
    DWORD n = sizeof buf;
    if (!CryptGetProvParam(h, param, reinterpret_cast<BYTE *>(buf), &n, 0)) return "<" + std::to_string(GetLastError()) + ">";
    return std::string(buf);
}

// PP_KEYEXCHANGE_PIN takes the PIN as a terminated string with no length. The result is true only
// if the card accepted it.
bool PresentPin(HCRYPTPROV h, const char *pin) {
    return CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(pin), 0) != FALSE;
}

// Authenticates this process to the card in reader (as a user typing the PIN would once).
void Authenticate(const WCHAR *reader = kReader0, const char *pin = kPin) {
    HCRYPTPROV h = OpenCard(ReaderName(reader));
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(PresentPin(h, pin)) << std::hex << GetLastError();
    CryptReleaseContext(h, 0);
}

// A new container on the card in reader with a key of key_spec (1024 bits); its name.
WString NewCardContainer(const WCHAR *reader = kReader0, DWORD key_spec = AT_KEYEXCHANGE) {
    HCRYPTPROV h = OpenCard(ReaderName(reader), CRYPT_SILENT | CRYPT_NEWKEYSET);
    EXPECT_NE(h, 0u) << std::hex << GetLastError();
    if (!h) return WString();
    std::string name = ProvText(h, PP_CONTAINER);
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptGenKey(h, key_spec, 1024u << 16, &k)) << std::hex << GetLastError();
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    return Wide(name);
}

// Only ASCII a to z change, which covers tp- names and GUID hex digits.
WString Upper(WString s) {
    for (WCHAR &c : s)
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - 32);
    return s;
}

// Returns an empty string when the file cannot be opened, so a missing file simply adds nothing
// when concatenated.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A self-signed certificate (DER) for a key made here.
std::string MakeCertificate() {
    EVP_PKEY *key = EVP_RSA_gen(1024);
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME *n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("alice"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    int len = i2d_X509(x, nullptr);
    std::string der(len, '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(x, &p);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

class Csp : public MachineTest {
protected:
    // Every test starts with one card: present, holding kPin, with three retries.
    void SetUp() override {
        MachineTest::SetUp();
        card_ = MakeCard();
    }
    // The machine's record of crypto calls, read anew on each call.
    std::string Log() { return ReadFile(host("machine/crypto-calls.log")); }
    WString card_;
};

TEST_F(Csp, NameFormsReachTheRightCardAndContainer) {
    // The second card is made after the fixture's, so it sits in reader 1. Both cards need the PIN
    // before containers can be made on them.
    WString card1 = MakeCard();
    Authenticate(kReader0);
    Authenticate(kReader1);
    WString first = NewCardContainer(kReader0);
    WString second = NewCardContainer(kReader0);
    WString other = NewCardContainer(kReader1);
    ASSERT_FALSE(first.empty());

    // want is the acquire error, 0 for success. container and reader are what PP_CONTAINER and
    // PP_SMARTCARD_READER must then report. The default container is first, the first one made on
    // the card. A reader-0 name asked for on reader 1 is not searched for elsewhere and fails as
    // NTE_BAD_KEYSET.
    struct Row {
        const char *what;
        WString name;
        DWORD want;  // 0: opens
        std::string container, reader;
    } rows[] = {
        {"the reader: its default (first) container", ReaderName(kReader0), 0, Narrow(first), Narrow(kReader0)},
        {"reader and name", ReaderName(kReader0, second), 0, Narrow(second), Narrow(kReader0)},
        {"a name in any case", ReaderName(kReader0, Upper(second)), 0, Narrow(second), Narrow(kReader0)},
        {"a bare name finds the card that holds it", other, 0, Narrow(other), Narrow(kReader1)},
        {"a bare name nobody holds", u"tp-nobody", static_cast<DWORD>(NTE_BAD_KEYSET), "", ""},
        {"a name on another reader", ReaderName(kReader1, first), static_cast<DWORD>(NTE_BAD_KEYSET), "", ""},
        {"an unknown reader", ReaderName(u"No Such Reader"), static_cast<DWORD>(SCARD_E_UNKNOWN_READER), "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SetLastError(4242);
        DWORD e = 0;
        HCRYPTPROV h = OpenCard(r.name, CRYPT_SILENT, &e);
        EXPECT_EQ(e, r.want) << std::hex << e;
        if (r.want) continue;
        // A successful acquire sets the last error to 0, replacing the 4242 put there before.
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_EQ(ProvText(h, PP_CONTAINER), r.container);
        EXPECT_EQ(ProvText(h, PP_SMARTCARD_READER), r.reader);
        EXPECT_EQ(ProvText(h, PP_NAME), "Microsoft Base Smart Card Crypto Provider");
        CryptReleaseContext(h, 0);
    }

    // NULL is the first present card's default container; with no card present there is none to open.
    HCRYPTPROV h = Open(nullptr, MS_SCARD_PROV_W, CRYPT_SILENT);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ProvText(h, PP_CONTAINER), Narrow(first));
    CryptReleaseContext(h, 0);
    SetPresent(card_, false);
    SetPresent(card1, false);
    DWORD e = 0;
    // Both cards are now absent, so a null container has no card to default to.
    EXPECT_EQ(Open(nullptr, MS_SCARD_PROV_W, CRYPT_SILENT, &e), 0u);
    EXPECT_EQ(e, static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
    // A verify-only context needs no card for hashing.
    h = Open(nullptr, MS_SCARD_PROV_W, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_NE(h, 0u);
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
    CryptDestroyHash(hash);
    CryptReleaseContext(h, 0);
}

TEST_F(Csp, ContainersACardMakesAreNamedTpAndALowerCaseGuid) {
    Authenticate();
    for (int i = 0; i < 3; ++i) {
        WString name = NewCardContainer();
        SCOPED_TRACE(Narrow(name));
        // 39 characters: tp- plus a 36-character GUID. The GUID's dashes at offsets 8, 13, 18 and
        // 23 become 11, 16, 21 and 26 after the three-character prefix. name[17] is GUID offset
        // 14, the version digit.
        ASSERT_EQ(name.size(), 39u);
        EXPECT_EQ(name.substr(0, 3), u"tp-");
        for (size_t k = 3; k < name.size(); ++k) {
            WCHAR c = name[k];
            bool dash = k == 11 || k == 16 || k == 21 || k == 26;
            EXPECT_TRUE(dash ? c == u'-' : ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) << k;
        }
        EXPECT_EQ(name[17], u'4');  // a random (version 4) GUID
    }
}

TEST_F(Csp, FlagsAndTheirErrors) {
    Authenticate();
    WString existing = NewCardContainer();
    // Makes the default software key set now, so the second case below finds it already there.
    HCRYPTPROV sw = Open(nullptr, MS_ENHANCED_PROV_W, CRYPT_NEWKEYSET);
    ASSERT_NE(sw, 0u);
    CryptReleaseContext(sw, 0);
    // 40 characters is one past the 39 that card-made names have.
    const WString longName(40, u'x'), missing(u"tp-missing"), keyset(u"kset");
    HCRYPTPROV out = kPoison;
    // fills_handle says the call must write 0 to out when it fails. Only the case with no handle
    // pointer leaves kPoison in place.
    struct Case {
        const char *what;
        std::function<BOOL()> call;
        DWORD want;
        bool fills_handle = true;
    } cases[] = {
        {"new key set that exists",
         [&] { return CryptAcquireContextW(&out, existing.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_NEWKEYSET); },
         static_cast<DWORD>(NTE_EXISTS)},
        {"default software key set made twice",
         [&] { return CryptAcquireContextW(&out, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET); },
         static_cast<DWORD>(NTE_EXISTS)},
        {"delete a missing container",
         [&] { return CryptAcquireContextW(&out, missing.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET); },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"open a missing software key set",
         [&] { return CryptAcquireContextW(&out, keyset.c_str(), nullptr, PROV_RSA_FULL, 0); },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"new and delete together",
         [&] { return CryptAcquireContextW(&out, keyset.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET); },
         static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"verify-only with a software container",
         [&] { return CryptAcquireContextW(&out, keyset.c_str(), nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT); },
         static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"verify-only with a card container",
         [&] { return CryptAcquireContextW(&out, existing.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT); },
         static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"verify-only and new",
         [&] { return CryptAcquireContextW(&out, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET); },
         static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"an unknown flag", [&] { return CryptAcquireContextW(&out, nullptr, nullptr, PROV_RSA_FULL, 0x100); },
         static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"an unknown provider",
         [&] { return CryptAcquireContextW(&out, nullptr, u"Contoso Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT); },
         static_cast<DWORD>(NTE_KEYSET_NOT_DEF)},
        {"another provider type",
         [&] { return CryptAcquireContextW(&out, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT); },
         static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH)},
        {"a card container name past 39 characters",
         [&] { return CryptAcquireContextW(&out, ReaderName(kReader0, longName).c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_NEWKEYSET); },
         static_cast<DWORD>(NTE_BAD_KEYSET_PARAM)},
        {"no handle to fill", [&] { return CryptAcquireContextW(nullptr, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT); },
         static_cast<DWORD>(ERROR_INVALID_PARAMETER), false},
        {"the smart-card service stopped",
         [&] {
             // The service is restarted before returning so later cases run normally. The last
             // error is checked after that restart, so the restart must leave the acquire's error
             // in place.
             PalSetSmartCardService(FALSE);
             BOOL ok = CryptAcquireContextW(&out, existing.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT);
             PalSetSmartCardService(TRUE);
             return ok;
         },
         static_cast<DWORD>(SCARD_E_NO_SERVICE)},
    };
    for (const Case &c : cases) {
        SetLastError(4242);
        // out goes back to kPoison each round, so a 0 seen afterwards was written by this call.
        out = kPoison;
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.want) << c.what << std::hex << " got 0x" << GetLastError();
        EXPECT_EQ(out, c.fills_handle ? 0u : kPoison) << c.what;
    }

    // A deletion succeeds with the handle set to 0, and the container is gone.
    out = kPoison;
    SetLastError(4242);
    // Deleting reports success without giving back a context: out is set to 0 and the last error
    // cleared.
    EXPECT_TRUE(CryptAcquireContextW(&out, existing.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(out, 0u);
    DWORD e = 0;
    EXPECT_EQ(OpenCard(existing, CRYPT_SILENT, &e), 0u);
    EXPECT_EQ(e, static_cast<DWORD>(NTE_BAD_KEYSET));
}

TEST_F(Csp, EnumerationGivesOneNamePerCallWithTheSizeProtocol) {
    Authenticate();
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) made.push_back(Narrow(NewCardContainer()));
    HCRYPTPROV h = OpenCard(ReaderName(kReader0));
    ASSERT_NE(h, 0u);

    // No buffer: the size of the longest name with its terminator, and the enumeration does not move.
    DWORD n = 0;
    SetLastError(4242);
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, nullptr, &n, CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), 0u);
    // Three names of 39 characters each, so the longest with its terminator is 40 bytes.
    EXPECT_EQ(n, 40u);

    // Too small: ERROR_MORE_DATA with the size, nothing written, still on the same name.
    BYTE buf[1024];
    memset(buf, 0xCC, sizeof buf);
    n = 10;
    // 10 bytes is below the 40 needed. The size is still reported, and the loop below starts over
    // with CRYPT_FIRST in any case.
    EXPECT_FALSE(CryptGetProvParam(h, PP_ENUMCONTAINERS, buf, &n, CRYPT_NEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(n, 40u);
    EXPECT_EQ(buf[0], 0xCC);

    // The 1024-byte buffer every caller uses takes each name; nothing past the terminator is touched.
    std::vector<std::string> seen;
    // Each round refills buf with 0xCC, so buf[n], the byte just after the terminator, shows
    // whether anything was written past it. The failing round ends the loop and must fail only
    // with ERROR_NO_MORE_ITEMS.
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        memset(buf, 0xCC, sizeof buf);
        n = sizeof buf;
        SetLastError(4242);
        if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, buf, &n, flags)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        seen.push_back(reinterpret_cast<char *>(buf));
        EXPECT_EQ(n, seen.back().size() + 1);
        EXPECT_EQ(buf[n], 0xCC);
        // After the first name, the third container is deleted, yet seen must still equal made,
        // the deleted name included and in creation order.
        if (seen.size() == 1) {
            // Deleting while enumerating does not disturb the enumeration.
            WString doomed = Wide(made[2]);
            HCRYPTPROV gone = kPoison;
            EXPECT_TRUE(CryptAcquireContextW(&gone, doomed.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL,
                                             CRYPT_SILENT | CRYPT_DELETEKEYSET));
        }
    }
    EXPECT_EQ(seen, made);
    // CRYPT_FIRST starts again, from what is on the card now.
    n = sizeof buf;
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, buf, &n, CRYPT_FIRST));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), made[0]);
    n = sizeof buf;
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, buf, &n, CRYPT_NEXT));
    // Only two names remain, so this third step reports ERROR_NO_MORE_ITEMS.
    n = sizeof buf;
    EXPECT_FALSE(CryptGetProvParam(h, PP_ENUMCONTAINERS, buf, &n, CRYPT_NEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    CryptReleaseContext(h, 0);
}

TEST_F(Csp, ARemovedCardTakesItsContainersAway) {
    Authenticate();
    WString name = NewCardContainer();
    HCRYPTPROV reader = OpenCard(ReaderName(kReader0));
    HCRYPTPROV open = OpenCard(name);
    ASSERT_NE(reader, 0u);
    ASSERT_NE(open, 0u);
    BYTE buf[1024];
    DWORD n = sizeof buf;
    // Starts an enumeration on a reader context and opens a second context on the container by its
    // bare name, both while the card is present.
    ASSERT_TRUE(CryptGetProvParam(reader, PP_ENUMCONTAINERS, buf, &n, CRYPT_FIRST));

    SetPresent(card_, false);
    n = sizeof buf;
    SetLastError(4242);
    // With the card gone, the next enumeration step and a key lookup both fail with
    // SCARD_W_REMOVED_CARD. The key out-parameter, preset to 0x77, is set to 0.
    EXPECT_FALSE(CryptGetProvParam(reader, PP_ENUMCONTAINERS, buf, &n, CRYPT_NEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    HCRYPTKEY key = 0x77;
    EXPECT_FALSE(CryptGetUserKey(open, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(key, 0u);
    DWORD e = 0;
    // With no card in it, reader 0 is not found at all.
    EXPECT_EQ(OpenCard(ReaderName(kReader0, name), CRYPT_SILENT, &e), 0u);
    EXPECT_EQ(e, static_cast<DWORD>(SCARD_E_UNKNOWN_READER));
    // With another card present, the name is simply not found.
    MakeCard();
    EXPECT_EQ(OpenCard(name, CRYPT_SILENT, &e), 0u);
    EXPECT_EQ(e, static_cast<DWORD>(NTE_BAD_KEYSET));

    // Back in, the open context works again.
    SetPresent(card_, true);
    EXPECT_TRUE(CryptGetUserKey(open, AT_KEYEXCHANGE, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(open, 0);
    CryptReleaseContext(reader, 0);
}

TEST_F(Csp, SilentContextsNeverPromptAndWrongPinsBlockTheCard) {
    // No PIN has been presented in this test, so a silent context can open the reader only to
    // read.
    HCRYPTPROV h = OpenCard(ReaderName(kReader0));
    ASSERT_NE(h, 0u);
    HCRYPTPROV made = kPoison;
    // Creating needs the PIN; a silent context without one fails and shows nothing.
    SetLastError(4242);
    EXPECT_FALSE(CryptAcquireContextW(&made, ReaderName(kReader0).c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL,
                                      CRYPT_SILENT | CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_SILENT_CONTEXT));
    EXPECT_EQ(Log().find("PinPrompt"), std::string::npos);

    // Without CRYPT_SILENT the prompt comes up; nobody answers it (the user cancels).
    EXPECT_FALSE(CryptAcquireContextW(&made, ReaderName(kReader0).c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    EXPECT_NE(Log().find("PinPrompt\tMicrosoft Base Smart Card Crypto Provider\tMicrosoft Virtual Smart Card 0"),
              std::string::npos);
    // A cancelled prompt costs no retry.
    EXPECT_EQ(CardInfo().PinRetriesLeft, 3u);

    // A wrong PIN counts down; the right one refills; three wrong ones block the card, even for the right PIN.
    struct Step {
        const char *pin;
        DWORD want, left;
    } steps[] = {
        {"11111111", static_cast<DWORD>(SCARD_W_WRONG_CHV), 2}, {kPin, 0, 3},
        {"11111111", static_cast<DWORD>(SCARD_W_WRONG_CHV), 2}, {"22222222", static_cast<DWORD>(SCARD_W_WRONG_CHV), 1},
        {"33333333", static_cast<DWORD>(SCARD_W_WRONG_CHV), 0}, {kPin, static_cast<DWORD>(SCARD_W_CHV_BLOCKED), 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.pin);
        SetLastError(4242);
        EXPECT_EQ(PresentPin(h, s.pin), s.want == 0);
        EXPECT_EQ(GetLastError(), s.want);
        EXPECT_EQ(CardInfo().PinRetriesLeft, s.left);
    }
    // Blocked, the PIN verified earlier in this process no longer serves.
    EXPECT_FALSE(CryptAcquireContextW(&made, ReaderName(kReader0).c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL,
                                      CRYPT_SILENT | CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));

    // The administrator unblocks it; the machine's prompt answer then serves a context that may prompt.
    PAL_VIRTUAL_SMART_CARD_CHANGE ch{};
    // Only the retry count is reset, to 3; the PIN stays kPin.
    ch.Fields = PAL_CARD_SET_RETRIES;
    ch.PinRetries = 3;
    ASSERT_EQ(PalSetVirtualSmartCard(card_.c_str(), &ch), 0u);
    // The prompt answer serves contexts acquired without CRYPT_SILENT. A wrong answer counts down
    // like a typed wrong PIN, from 3 to 2, and the right one lets the new container be made.
    ASSERT_EQ(PalSetSmartCardPinPrompt(card_.c_str(), "99999999"), 0u);
    EXPECT_FALSE(CryptAcquireContextW(&made, ReaderName(kReader0).c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(CardInfo().PinRetriesLeft, 2u);
    ASSERT_EQ(PalSetSmartCardPinPrompt(card_.c_str(), kPin), 0u);
    EXPECT_TRUE(CryptAcquireContextW(&made, ReaderName(kReader0).c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(made, 0);
    CryptReleaseContext(h, 0);
}

TEST_F(Csp, APinServesLaterContextsOfTheSameAccountOnly) {
    ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-alice1", nullptr, nullptr, 0), 0u);
    Authenticate();
    WString name = NewCardContainer();  // a silent context, served by the cached PIN
    ASSERT_FALSE(name.empty());

    // Another account of the same process has not given the PIN: its silent deletion fails, the container stays.
    std::thread([&] {
        HANDLE token = nullptr;
        ASSERT_TRUE(LogonUserW(u"alice", nullptr, u"Pw-alice1", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
        ASSERT_TRUE(ImpersonateLoggedOnUser(token));
        HCRYPTPROV h = kPoison;
        EXPECT_FALSE(CryptAcquireContextW(&h, name.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_SILENT_CONTEXT));
        // Reading needs no PIN.
        HCRYPTPROV r = OpenCard(name);
        EXPECT_NE(r, 0u);
        HCRYPTKEY k = 0;
        EXPECT_TRUE(CryptGetUserKey(r, AT_KEYEXCHANGE, &k));
        CryptDestroyKey(k);
        CryptReleaseContext(r, 0);
        RevertToSelf();
        CloseHandle(token);
    }).join();
    // The container survived alice's attempt.
    HCRYPTPROV h = OpenCard(name);
    EXPECT_NE(h, 0u);
    CryptReleaseContext(h, 0);

    // A new PIN set on the card ends what the process had cached.
    PAL_VIRTUAL_SMART_CARD_CHANGE ch{};
    // Fields selects only the PIN, so the retries stay. cbPin counts the eight characters without
    // a terminator.
    ch.Fields = PAL_CARD_SET_PIN;
    ch.Pin = reinterpret_cast<const BYTE *>("24681357");
    ch.cbPin = 8;
    ASSERT_EQ(PalSetVirtualSmartCard(card_.c_str(), &ch), 0u);
    HCRYPTPROV gone = kPoison;
    EXPECT_FALSE(CryptAcquireContextW(&gone, name.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_SILENT_CONTEXT));
    Authenticate(kReader0, "24681357");
    // Once the new PIN is presented, the silent deletion goes through. A deletion sets the handle
    // to 0, so there is nothing to release.
    EXPECT_TRUE(CryptAcquireContextW(&gone, name.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET));
}

TEST_F(Csp, CardKeysCarryACertificateEach) {
    Authenticate();
    WString name = NewCardContainer(kReader0, AT_KEYEXCHANGE);
    HCRYPTPROV h = OpenCard(name);
    ASSERT_NE(h, 0u);
    HCRYPTKEY sig = 0x99;
    SetLastError(4242);
    // The container holds only the exchange key made by NewCardContainer, so the signature slot is
    // empty. sig, preset to 0x99, is set to 0.
    EXPECT_FALSE(CryptGetUserKey(h, AT_SIGNATURE, &sig));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    EXPECT_EQ(sig, 0u);
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 1024u << 16, &sig));

    HCRYPTKEY kx = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &kx));
    // Each key reports the algorithm of its slot; the exchange key also reports its 1024 bits and
    // the permissions listed.
    struct {
        HCRYPTKEY key;
        DWORD param, want;
    } dwords[] = {{kx, KP_ALGID, CALG_RSA_KEYX}, {sig, KP_ALGID, CALG_RSA_SIGN}, {kx, KP_KEYLEN, 1024},
                  {kx, KP_PERMISSIONS, CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC}};
    for (auto &d : dwords) {
        DWORD v = 0, n = sizeof v;
        EXPECT_TRUE(CryptGetKeyParam(d.key, d.param, reinterpret_cast<BYTE *>(&v), &n, 0));
        EXPECT_EQ(v, d.want) << d.param;
    }

    // No certificate yet; then one per key, with the size protocol.
    BYTE buf[4096];
    DWORD n = sizeof buf;
    EXPECT_FALSE(CryptGetKeyParam(kx, KP_CERTIFICATE, buf, &n, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_E_NO_SUCH_CERTIFICATE));
    std::string cert = MakeCertificate(), cert2 = MakeCertificate();
    // No length is passed with KP_CERTIFICATE; the DER's own outer length bounds what is read.
    ASSERT_TRUE(CryptSetKeyParam(kx, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(cert.data()), 0));
    ASSERT_TRUE(CryptSetKeyParam(sig, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(cert2.data()), 0));
    // With n = 0 and no buffer, the call only reports the size. Then n = 10 is too short, so
    // ERROR_MORE_DATA returns the size and buf[0] stays 0xCC.
    n = 0;
    ASSERT_TRUE(CryptGetKeyParam(kx, KP_CERTIFICATE, nullptr, &n, 0));
    EXPECT_EQ(n, cert.size());
    memset(buf, 0xCC, sizeof buf);
    n = 10;
    EXPECT_FALSE(CryptGetKeyParam(kx, KP_CERTIFICATE, buf, &n, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(n, cert.size());
    EXPECT_EQ(buf[0], 0xCC);
    n = sizeof buf;
    ASSERT_TRUE(CryptGetKeyParam(kx, KP_CERTIFICATE, buf, &n, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), cert);
    EXPECT_EQ(buf[n], 0xCC);
    n = sizeof buf;
    ASSERT_TRUE(CryptGetKeyParam(sig, KP_CERTIFICATE, buf, &n, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), cert2);

    // Not a certificate: refused. A new key drops the old key's certificate.
    const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    // These bytes are not a certificate, so the set is refused with NTE_BAD_DATA.
    EXPECT_FALSE(CryptSetKeyParam(kx, KP_CERTIFICATE, junk, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    HCRYPTKEY fresh = 0;
    // A new exchange key takes the exchange slot. Asked through kx, the slot now has no
    // certificate, while the signature key's certificate remains, as the size
    // PalGetSmartCardCertificate reports shows.
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 1024u << 16, &fresh));
    n = sizeof buf;
    EXPECT_FALSE(CryptGetKeyParam(kx, KP_CERTIFICATE, buf, &n, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_E_NO_SUCH_CERTIFICATE));
    DWORD size = 0;
    EXPECT_EQ(PalGetSmartCardCertificate(card_.c_str(), name.c_str(), AT_SIGNATURE, nullptr, &size), 0u);
    EXPECT_EQ(size, cert2.size());

    // Card keys have two lengths and never leave the card.
    HCRYPTKEY odd = 0;
    // A 1536-bit length in the upper half of the flags is refused with NTE_BAD_FLAGS.
    EXPECT_FALSE(CryptGenKey(h, AT_SIGNATURE, 1536u << 16, &odd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    n = sizeof buf;
    // The private part cannot be exported even though the key was generated here; the public part
    // can.
    EXPECT_FALSE(CryptExportKey(fresh, 0, PRIVATEKEYBLOB, 0, buf, &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    n = sizeof buf;
    EXPECT_TRUE(CryptExportKey(fresh, 0, PUBLICKEYBLOB, 0, buf, &n));
    // Each handle destroys once; destroying kx a second time fails with NTE_BAD_KEY.
    for (HCRYPTKEY k : {kx, sig, fresh}) EXPECT_TRUE(CryptDestroyKey(k));
    EXPECT_FALSE(CryptDestroyKey(kx));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY));
    CryptReleaseContext(h, 0);
}

TEST_F(Csp, PrivateKeyBlobsMoveKeysBetweenKeySetsAndOntoCards) {
    // The machine's default software key set. Its exchange key is made exportable; its signature
    // key is not.
    HCRYPTPROV src = Open(nullptr, MS_ENHANCED_PROV_W, CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET);
    ASSERT_NE(src, 0u);
    HCRYPTKEY key = 0, locked = 0;
    ASSERT_TRUE(CryptGenKey(src, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key));
    ASSERT_TRUE(CryptGenKey(src, AT_SIGNATURE, 1024u << 16, &locked));
    DWORD n = 0;
    ASSERT_TRUE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    // 8 bytes of blob header, then 12 of RSA key header, then the 128-byte modulus. Five 64-byte
    // half-length numbers follow (two primes, two exponents, coefficient), then the 128-byte
    // private exponent. That makes 596 bytes for a 1024-bit key.
    EXPECT_EQ(n, 8u + 12u + 128u * 2 + 64u * 5);
    // 16 spare bytes of 0xCC catch any write past the n bytes the size query gave.
    std::vector<BYTE> blob(n + 16, 0xCC);
    ASSERT_TRUE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &n));
    EXPECT_EQ(blob[n], 0xCC);
    blob.resize(n);
    // The blob type and version are at bytes 0 and 1, the algorithm at 4 to 7, the magic at 8 to
    // 11, and the RSA header's bit-length field at 12 to 15. The bad-blob cases below change these
    // bytes one at a time.
    const BYTE head[] = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '2', 0, 4, 0, 0};
    EXPECT_EQ(std::vector<BYTE>(blob.begin(), blob.begin() + 16), std::vector<BYTE>(head, head + 16));
    n = 0;
    // A key made without CRYPT_EXPORTABLE refuses even the size query.
    EXPECT_FALSE(CryptExportKey(locked, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));

    auto publicBlob = [](HCRYPTKEY k) {
        std::vector<BYTE> b(2048);
        DWORD len = (DWORD)b.size();
        EXPECT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, b.data(), &len));
        b.resize(len);
        return b;
    };

    // Into a card container: the same key pair.
    Authenticate();
    HCRYPTPROV card = OpenCard(ReaderName(kReader0), CRYPT_SILENT | CRYPT_NEWKEYSET);
    ASSERT_NE(card, 0u);
    HCRYPTKEY imported = 0;
    // CRYPT_EXPORTABLE is asked for, yet the imported key still cannot leave the card.
    ASSERT_TRUE(CryptImportKey(card, blob.data(), (DWORD)blob.size(), 0, CRYPT_EXPORTABLE, &imported));
    EXPECT_EQ(publicBlob(imported), publicBlob(key));
    n = 0;
    EXPECT_FALSE(CryptExportKey(imported, 0, PRIVATEKEYBLOB, 0, nullptr, &n));  // never off a card
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));

    // Each case spoils a fresh copy of the good blob and gives the import error; k, preset to
    // 0x55, must come back 0. Byte 200 lies in the first prime (bytes 148 to 211). That blob keeps
    // its shape, but its numbers no longer fit together.
    struct Bad {
        const char *what;
        std::function<void(std::vector<BYTE> &)> spoil;
        DWORD want;
    } bad[] = {
        {"a truncated blob", [](std::vector<BYTE> &b) { b.resize(100); }, static_cast<DWORD>(NTE_BAD_DATA)},
        {"another blob type", [](std::vector<BYTE> &b) { b[0] = 1; }, static_cast<DWORD>(NTE_BAD_TYPE)},
        {"another version", [](std::vector<BYTE> &b) { b[1] = 3; }, static_cast<DWORD>(NTE_BAD_VER)},
        {"another algorithm", [](std::vector<BYTE> &b) { b[5] = 0x66; }, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"a public magic", [](std::vector<BYTE> &b) { b[11] = '1'; }, static_cast<DWORD>(NTE_BAD_DATA)},
        {"numbers that do not belong together", [](std::vector<BYTE> &b) { b[200] ^= 0x55; },
         static_cast<DWORD>(NTE_BAD_DATA)},
    };
    for (const Bad &b : bad) {
        std::vector<BYTE> spoilt = blob;
        b.spoil(spoilt);
        HCRYPTKEY k = 0x55;
        SetLastError(4242);
        EXPECT_FALSE(CryptImportKey(card, spoilt.data(), (DWORD)spoilt.size(), 0, 0, &k)) << b.what;
        EXPECT_EQ(GetLastError(), b.want) << b.what << std::hex << " 0x" << GetLastError();
        EXPECT_EQ(k, 0u) << b.what;
    }

    // Too short a key for a card.
    HCRYPTPROV verify = Open(nullptr, nullptr, CRYPT_VERIFYCONTEXT);
    HCRYPTKEY small = 0;
    // A 512-bit exportable key from a verify-only context, whose private blob is then offered to
    // the card.
    ASSERT_TRUE(CryptGenKey(verify, AT_KEYEXCHANGE, (512u << 16) | CRYPT_EXPORTABLE, &small));
    n = sizeof(BYTE) * 1024;
    std::vector<BYTE> sb(1024);
    ASSERT_TRUE(CryptExportKey(small, 0, PRIVATEKEYBLOB, 0, sb.data(), &n));
    EXPECT_FALSE(CryptImportKey(card, sb.data(), n, 0, 0, &imported));
    // The key is too short for a card, so the import fails with NTE_BAD_LEN.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_LEN));
    for (HCRYPTKEY k : {key, locked, small}) CryptDestroyKey(k);
    for (HCRYPTPROV p : {src, card, verify}) CryptReleaseContext(p, 0);
}

TEST_F(Csp, ContextsAreReferenceCounted) {
    HCRYPTPROV h = Open(nullptr, nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(h, 0u);
    DWORD reserved = 0;
    // The cases run in order on one handle. The added reference makes two, so the first release
    // leaves the handle open. The flagged release drops the last reference though it reports
    // NTE_BAD_FLAGS, and after that every use gives NTE_BAD_UID. want 0 also means the call sets
    // the last error to 0.
    struct Case {
        const char *what;
        std::function<BOOL()> call;
        DWORD want;  // 0: succeeds
    } cases[] = {
        {"add a reference", [&] { return CryptContextAddRef(h, nullptr, 0); }, 0},
        {"a reserved pointer", [&] { return CryptContextAddRef(h, &reserved, 0); }, ERROR_INVALID_PARAMETER},
        {"flags on add", [&] { return CryptContextAddRef(h, nullptr, 1); }, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"first release", [&] { return CryptReleaseContext(h, 0); }, 0},
        {"still open", [&] { return CryptGenRandom(h, 4, reinterpret_cast<BYTE *>(&reserved)); }, 0},
        {"flags on the last release (the reference goes all the same)", [&] { return CryptReleaseContext(h, 1); },
         static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"released too often", [&] { return CryptReleaseContext(h, 0); }, static_cast<DWORD>(NTE_BAD_UID)},
        {"closed", [&] { return CryptGenRandom(h, 4, reinterpret_cast<BYTE *>(&reserved)); },
         static_cast<DWORD>(NTE_BAD_UID)},
        {"add to a closed one", [&] { return CryptContextAddRef(h, nullptr, 0); }, static_cast<DWORD>(NTE_BAD_UID)},
    };
    for (const Case &c : cases) {
        SetLastError(4242);
        EXPECT_EQ(c.call(), c.want == 0) << c.what;
        EXPECT_EQ(GetLastError(), c.want) << c.what;
    }
}

TEST_F(Csp, SoftwareKeySetsBelongToTheirAccountOrTheMachine) {
    ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-alice1", nullptr, nullptr, 0), 0u);
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserW(u"alice", nullptr, u"Pw-alice1", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
    // Filled with alice's signature public key while impersonating, then compared with the same
    // key read back later.
    std::vector<BYTE> alicePublic(1024);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    {
        HCRYPTPROV h = Open(nullptr, nullptr, CRYPT_NEWKEYSET);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(ProvText(h, PP_CONTAINER), "alice");  // the default key set is named after the user
        EXPECT_EQ(ProvText(h, PP_NAME), "Microsoft Enhanced Cryptographic Provider v1.0");
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 1024u << 16, &k));
        DWORD n = (DWORD)alicePublic.size();
        ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, alicePublic.data(), &n));
        alicePublic.resize(n);
        CryptDestroyKey(k);
        // Certificates live on cards only.
        HCRYPTKEY kk = 0;
        ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &kk));
        n = 0;
        EXPECT_FALSE(CryptGetKeyParam(kk, KP_CERTIFICATE, nullptr, &n, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));
        CryptDestroyKey(kk);
        CryptReleaseContext(h, 0);
        // The machine default key set is made while alice is impersonated. Below, SYSTEM opens it
        // under the name alice with CRYPT_MACHINE_KEYSET.
        HCRYPTPROV m = Open(nullptr, nullptr, CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET);
        ASSERT_NE(m, 0u);
        CryptReleaseContext(m, 0);
    }
    ASSERT_TRUE(RevertToSelf());

    // SYSTEM has no key set named alice; the machine's key set is the same for both.
    WString alice(u"alice");
    DWORD e = 0;
    // Without CRYPT_MACHINE_KEYSET the name is looked up among SYSTEM's own key sets, where it
    // does not exist.
    EXPECT_EQ(Open(&alice, nullptr, 0, &e), 0u);
    EXPECT_EQ(e, static_cast<DWORD>(NTE_BAD_KEYSET));
    HCRYPTPROV m = Open(&alice, nullptr, CRYPT_MACHINE_KEYSET);
    EXPECT_NE(m, 0u);
    CryptReleaseContext(m, 0);

    // Enumerating a verify-only context lists the account's key sets.
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    HCRYPTPROV v = Open(nullptr, nullptr, CRYPT_VERIFYCONTEXT);
    BYTE buf[1024];
    DWORD n = sizeof buf;
    // Only alice's own key set is listed; the machine key set of the same name is not.
    ASSERT_TRUE(CryptGetProvParam(v, PP_ENUMCONTAINERS, buf, &n, CRYPT_FIRST));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), "alice");
    n = sizeof buf;
    EXPECT_FALSE(CryptGetProvParam(v, PP_ENUMCONTAINERS, buf, &n, CRYPT_NEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    CryptReleaseContext(v, 0);
    HCRYPTPROV again = Open(nullptr, nullptr, 0);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGetUserKey(again, AT_SIGNATURE, &k));
    std::vector<BYTE> b(1024);
    n = (DWORD)b.size();
    ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, b.data(), &n));
    b.resize(n);
    // The default key set kept alice's key across contexts: the public blob matches the one
    // exported at creation byte for byte.
    EXPECT_EQ(b, alicePublic);
    CryptDestroyKey(k);
    CryptReleaseContext(again, 0);
    RevertToSelf();
    CloseHandle(token);
}

TEST_F(Csp, KeySetSecurityDescriptorsAreRecorded) {
    HCRYPTPROV h = Open(nullptr, nullptr, CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET);
    ASSERT_NE(h, 0u);
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The descriptor carries owner, group and DACL, but only the DACL is set and read back, so the
    // string form holds just the D: part.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:BAG:BAD:(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                                     &sd, nullptr));
    ASSERT_TRUE(CryptSetProvParam(h, PP_KEYSET_SEC_DESCR, static_cast<BYTE *>(sd), DACL_SECURITY_INFORMATION));
    LocalFree(sd);
    DWORD n = 0;
    // A size query first, then a read into a buffer with 8 spare bytes of 0xCC to catch an
    // overrun.
    ASSERT_TRUE(CryptGetProvParam(h, PP_KEYSET_SEC_DESCR, nullptr, &n, DACL_SECURITY_INFORMATION));
    std::vector<BYTE> got(n + 8, 0xCC);
    ASSERT_TRUE(CryptGetProvParam(h, PP_KEYSET_SEC_DESCR, got.data(), &n, DACL_SECURITY_INFORMATION));
    EXPECT_EQ(got[n], 0xCC);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(got.data(), SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_EQ(WString(text), u"D:(A;;GA;;;SY)(A;;GA;;;BA)");
    LocalFree(text);
    CryptReleaseContext(h, 0);
    // A card container keeps no descriptor.
    Authenticate();
    HCRYPTPROV c = OpenCard(NewCardContainer());
    n = 0;
    EXPECT_FALSE(CryptGetProvParam(c, PP_KEYSET_SEC_DESCR, nullptr, &n, DACL_SECURITY_INFORMATION));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));
    CryptReleaseContext(c, 0);
}

TEST_F(Csp, AlgorithmsAndProviderFacts) {
    Authenticate();
    HCRYPTPROV h = OpenCard(ReaderName(kReader0));
    ASSERT_NE(h, 0u);
    std::vector<PROV_ENUMALGS_EX> algs;
    // Walks the algorithm list with CRYPT_FIRST, then CRYPT_NEXT, until ERROR_NO_MORE_ITEMS. Each
    // entry must fill the whole structure.
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        PROV_ENUMALGS_EX a;
        DWORD n = sizeof a;
        if (!CryptGetProvParam(h, PP_ENUMALGS_EX, reinterpret_cast<BYTE *>(&a), &n, flags)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        EXPECT_EQ(n, sizeof a);
        algs.push_back(a);
    }
    bool sha1 = false, rsa = false;
    for (auto &a : algs) {
        // dwNameLen counts the terminator: SHA-1 is five characters, six with it. The RSA exchange
        // entry must allow 1024 to 2048 bits and default to 2048.
        if (a.aiAlgid == CALG_SHA1) sha1 = a.dwDefaultLen == 160 && std::string(a.szName) == "SHA-1" && a.dwNameLen == 6;
        if (a.aiAlgid == CALG_RSA_KEYX) rsa = a.dwMinLen == 1024 && a.dwMaxLen == 2048 && a.dwDefaultLen == 2048;
    }
    EXPECT_TRUE(sha1);
    EXPECT_TRUE(rsa);
    PROV_ENUMALGS_EX a;
    // A 4-byte buffer is too short for the structure, so the call gives ERROR_MORE_DATA with the
    // full size.
    DWORD n = 4;
    EXPECT_FALSE(CryptGetProvParam(h, PP_ENUMALGS_EX, reinterpret_cast<BYTE *>(&a), &n, CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(n, sizeof a);

    struct {
        DWORD param, want;
    } dwords[] = {{PP_PROVTYPE, PROV_RSA_FULL}, {PP_IMPTYPE, CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE},
                  {PP_KEYSPEC, AT_KEYEXCHANGE | AT_SIGNATURE}};
    for (auto &d : dwords) {
        DWORD v = 0;
        n = sizeof v;
        EXPECT_TRUE(CryptGetProvParam(h, d.param, reinterpret_cast<BYTE *>(&v), &n, 0));
        EXPECT_EQ(v, d.want) << d.param;
    }
    n = 4;
    // An unknown parameter id gives NTE_BAD_TYPE. A value this process never got as a context
    // gives NTE_BAD_UID. A null PIN gives ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(CryptGetProvParam(h, 9999, nullptr, &n, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_FALSE(CryptGetProvParam(0x1234, PP_NAME, nullptr, &n, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
    EXPECT_FALSE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CryptReleaseContext(h, 0);
}

TEST_F(Csp, HashesFollowTheSizeProtocolAndEndWhenRead) {
    HCRYPTPROV h = Open(nullptr, nullptr, CRYPT_VERIFYCONTEXT);
    HCRYPTHASH hash = 0x44;
    SetLastError(4242);
    // An RSA signature algorithm is not a hash, so creation fails and the out handle is set to 0.
    EXPECT_FALSE(CryptCreateHash(h, CALG_RSA_SIGN, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    EXPECT_EQ(hash, 0u);
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
    // The data goes in as two pieces; the value read below must equal the table for the whole.
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>("ab"), 2, 0));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>("c"), 1, 0));
    DWORD v = 0, n = sizeof v;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE *>(&v), &n, 0));
    EXPECT_EQ(v, 20u);
    n = sizeof v;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_ALGID, reinterpret_cast<BYTE *>(&v), &n, 0));
    EXPECT_EQ(v, (DWORD)CALG_SHA1);
    BYTE out[32];
    memset(out, 0xCC, sizeof out);
    // 19 is one byte short of the 20-byte value, so the call gives ERROR_MORE_DATA with the size
    // and writes nothing.
    n = 19;
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, out, &n, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(out[0], 0xCC);
    EXPECT_TRUE(CryptHashData(hash, nullptr, 0, 0));  // a short buffer does not end the hash
    n = sizeof out;
    // A full read finishes the hash. After it, more data is refused with NTE_BAD_HASH_STATE, while
    // reading again returns the same value. out[20] stays 0xCC.
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, out, &n, 0));
    EXPECT_EQ(n, 20u);
    const BYTE abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                          0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(memcmp(out, abc, 20), 0);
    EXPECT_EQ(out[20], 0xCC);
    EXPECT_FALSE(CryptHashData(hash, reinterpret_cast<const BYTE *>("d"), 1, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE));
    n = sizeof out;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, out, &n, 0));  // read again: the same value
    EXPECT_EQ(memcmp(out, abc, 20), 0);
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));

    BYTE r1[16] = {}, r2[16] = {};
    EXPECT_TRUE(CryptGenRandom(h, sizeof r1, r1));
    EXPECT_TRUE(CryptGenRandom(h, sizeof r2, r2));
    // Two 16-byte draws from the same context must differ.
    EXPECT_NE(memcmp(r1, r2, sizeof r1), 0);
    CryptReleaseContext(h, 0);
}

TEST_F(Csp, EveryAcquireIsLoggedWithTheAccountItRanAs) {
    ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-alice1", nullptr, nullptr, 0), 0u);
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserW(u"alice", nullptr, u"Pw-alice1", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
    // Impersonation is per thread: the other thread stays SYSTEM meanwhile.
    std::thread user([&] {
        ASSERT_TRUE(ImpersonateLoggedOnUser(token));
        HCRYPTPROV h = OpenCard(ReaderName(kReader0));
        EXPECT_NE(h, 0u);
        CryptReleaseContext(h, 0);
    });
    user.join();
    // A name on reader 0 that no container has, acquired as SYSTEM on this thread, so the acquire
    // fails.
    HCRYPTPROV h = OpenCard(ReaderName(kReader0, u"tp-none"));
    EXPECT_EQ(h, 0u);
    CloseHandle(token);
    std::string log = Log();
    // Each record is the account, function, provider, container name as passed, flags in hex and
    // result, separated by tabs. Here the flags are CRYPT_SILENT, shown as 0x00000040. The result
    // is 0 for alice's success and the failing code for tp-none. A name with no container ends in
    // a backslash just before the tab.
    EXPECT_NE(log.find("alice\tCryptAcquireContext\tMicrosoft Base Smart Card Crypto Provider\t"
                       "\\\\.\\Microsoft Virtual Smart Card 0\\\t0x00000040\t0x00000000\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SYSTEM\tCryptAcquireContext\tMicrosoft Base Smart Card Crypto Provider\t"
                       "\\\\.\\Microsoft Virtual Smart Card 0\\tp-none\t0x00000040\t0x80090016\n"),
              std::string::npos)
        << log;
}

TEST_F(Csp, ThreadsShareTheCardAndTheCachedPin) {
    Authenticate();
    std::vector<std::thread> threads;
    // One vector per thread, so each thread pushes only into its own.
    std::vector<std::vector<WString>> made(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // All four threads make containers on the same card, served by the PIN presented once
            // on the main thread.
            for (int i = 0; i < 3; ++i) made[t].push_back(NewCardContainer());
            // Enumerating while the others write sees whole names only.
            HCRYPTPROV h = OpenCard(ReaderName(kReader0));
            BYTE buf[1024];
            for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
                DWORD n = sizeof buf;
                if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, buf, &n, flags)) break;
                // Every name, whichever thread made it, is 39 characters plus terminator, so a
                // partly written name would show a different size.
                EXPECT_EQ(n, 40u);
            }
            CryptReleaseContext(h, 0);
        });
    }
    for (auto &t : threads) t.join();
    WCHAR name[64];
    DWORD count = 0;
    while (PalEnumSmartCardContainers(card_.c_str(), count, name, 64) == ERROR_SUCCESS) ++count;
    EXPECT_EQ(count, 12u);
    for (auto &names : made)
        for (auto &n : names) {
            // Each name opens by its bare name and holds its exchange key.
            HCRYPTPROV h = OpenCard(n);
            EXPECT_NE(h, 0u) << Narrow(n);
            HCRYPTKEY k = 0;
            EXPECT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
            CryptDestroyKey(k);
            CryptReleaseContext(h, 0);
        }
}

TEST_F(Csp, PrivateKeysAreNeverKeptInClear) {
    HCRYPTPROV h = Open(nullptr, nullptr, CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &k));
    std::vector<BYTE> blob(1024);
    DWORD n = (DWORD)blob.size();
    ASSERT_TRUE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, blob.data(), &n));
    // The private exponent (the blob's last 128 bytes, little-endian), in either byte order.
    std::string d(reinterpret_cast<char *>(blob.data()) + n - 128, 128), d_be(d.rbegin(), d.rend());
    // The key store file and its write-ahead log are searched for the first 32 bytes of the
    // exponent, in both byte orders. A missing log file adds an empty string.
    std::string stored = ReadFile(host("keystore.db")) + ReadFile(host("keystore.db-wal"));
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(d.substr(0, 32)), std::string::npos);
    EXPECT_EQ(stored.find(d_be.substr(0, 32)), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(host("keystore.db").c_str(), &st), 0);
    // Only the owner may read or write the store.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
}

}  // namespace
