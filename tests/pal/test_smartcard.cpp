// WinSCard over the machine's TPM virtual smart cards: contexts, the reader and card lists with their size
// protocol, card types and their providers, connections, and the Pal functions that make and change cards.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include "machine_fixture.h"
#include "wide_string.h"
#include "test_util.h"

namespace {

using tw::testing::MachineTest;
using tw::testing::Narrow;

// The PIN that MakeCard gives every card it creates. It is also the PIN that the container test
// hands to the crypto provider. Only its 8 characters are used, never its terminator.
const char kPin[] = "30571948";

// Creates a card with kPin and the given presence and problem code, checks that creation returned
// 0, and returns the card's device instance id. A present card with no problem is the default.
WString MakeCard(BOOL present = TRUE, DWORD problem = 0) {
    PAL_VIRTUAL_SMART_CARD c{};
    c.Pin = reinterpret_cast<const BYTE *>(kPin);
    c.cbPin = 8;
    c.Present = present;
    c.ProblemCode = problem;
    WCHAR id[64];
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. A failure here is recorded and the test goes on.
    EXPECT_EQ(PalCreateVirtualSmartCard(&c, id, 64), 0u);
    return id;
}

// The items of a multi-string of n characters (every terminator counted).
std::vector<std::string> Items(const WCHAR *m, DWORD n) {
    std::vector<std::string> out;
    // n must be at least 1 and must end on a terminator, so m[n - 1] is in range and the walk
    // below always stops.
    EXPECT_GE(n, 1u);
    EXPECT_EQ(m[n - 1], 0);
    // Each step skips one item and its terminator, and the empty item (the final terminator) ends
    // the loop. For example, "ab\0c\0\0" with n = 6 gives {"ab", "c"}, and a lone "\0" with n = 1
    // gives an empty list.
    for (const WCHAR *p = m; *p; p += WString(p).size() + 1) out.push_back(Narrow(p));
    return out;
}

// Each test gets a user-scope context opened after the machine is set up. It is released before
// the machine is torn down, the reverse of that order.
class SmartCard : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
    }
    void TearDown() override {
        SCardReleaseContext(ctx_);
        MachineTest::TearDown();
    }
    SCARDCONTEXT ctx_ = 0;
};

TEST_F(SmartCard, ContextsOpenInTheirScopesWhileTheServiceRuns) {
    // 0x99 marks the output as untouched, so a failing call can be checked for having cleared it.
    SCARDCONTEXT out = 0x99;
    struct Case {
        const char *what;
        std::function<LONG()> call;
        LONG want;
    } cases[] = {
        {"system scope", [&] { return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &out); }, SCARD_S_SUCCESS},
        {"terminal scope", [&] { return SCardEstablishContext(SCARD_SCOPE_TERMINAL, nullptr, nullptr, &out); },
         SCARD_E_INVALID_VALUE},
        {"no output", [&] { return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, nullptr); },
         SCARD_E_INVALID_PARAMETER},
        {"service stopped",
         [&] {
             // The service is started again before the lambda returns, so the later cases still
             // find it running.
             EXPECT_EQ(PalSetSmartCardService(FALSE), 0u);
             LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &out);
             EXPECT_EQ(PalSetSmartCardService(TRUE), 0u);
             return r;
         },
         SCARD_E_NO_SERVICE},
        {"release an unknown context", [&] { return SCardReleaseContext(0x1234); }, SCARD_E_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SetLastError(4242);  // the SCard functions answer through their result only
        out = 0x99;
        EXPECT_EQ(c.call(), c.want) << c.what;
        EXPECT_EQ(GetLastError(), 4242u) << c.what;
        // On success the context is valid, releases once, and is then unknown. This shows that a
        // release ends the handle.
        if (c.want == SCARD_S_SUCCESS) {
            EXPECT_EQ(SCardIsValidContext(out), SCARD_S_SUCCESS);
            EXPECT_EQ(SCardReleaseContext(out), SCARD_S_SUCCESS);
            EXPECT_EQ(SCardReleaseContext(out), SCARD_E_INVALID_HANDLE);
        } else if (std::string(c.what) != "release an unknown context" && std::string(c.what) != "no output") {
            EXPECT_EQ(out, 0u) << c.what;
        }
    }
}

TEST_F(SmartCard, ReadersOfPresentCardsWithTheSizeProtocol) {
    DWORD n = 0;
    // No card has been made yet, so there are no readers.
    EXPECT_EQ(SCardListReadersW(ctx_, nullptr, nullptr, &n), SCARD_E_NO_READERS_AVAILABLE);
    // Ids are numbered in creation order (0000, 0001, 0002). c1 is not present, so it has no
    // reader, and only readers 0 and 2 are listed.
    WString c0 = MakeCard(), c1 = MakeCard(FALSE), c2 = MakeCard();
    EXPECT_EQ(Narrow(c1), "ROOT\\SMARTCARDREADER\\0001");

    // No buffer: the size, every terminator counted.
    const std::string r0 = "Microsoft Virtual Smart Card 0", r2 = "Microsoft Virtual Smart Card 2";
    // Each reader name is 30 characters, so the size is 31 + 31 + 1 = 63.
    const DWORD need = DWORD(r0.size() + 1 + r2.size() + 1 + 1);
    n = 0;
    SetLastError(4242);
    ASSERT_EQ(SCardListReadersW(ctx_, nullptr, nullptr, &n), SCARD_S_SUCCESS);
    EXPECT_EQ(n, need);
    // Too small: the size, nothing written.
    WCHAR buf[128];
    // The 0xCC fill makes every unwritten WCHAR read as 0xCCCC.
    memset(buf, 0xCC, sizeof buf);
    n = 10;
    EXPECT_EQ(SCardListReadersW(ctx_, nullptr, buf, &n), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(n, need);
    EXPECT_EQ(buf[0], 0xCCCC);
    // Exactly enough: written, nothing past it.
    n = need;
    ASSERT_EQ(SCardListReadersW(ctx_, nullptr, buf, &n), SCARD_S_SUCCESS);
    EXPECT_EQ(Items(buf, n), (std::vector<std::string>{r0, r2}));
    // buf[63] lies just past the last terminator, so it must still hold the fill.
    EXPECT_EQ(buf[need], 0xCCCC);
    // Allocated by the resource manager.
    LPWSTR mem = nullptr;
    // With SCARD_AUTOALLOCATE the buffer argument receives the address of memory that the resource
    // manager allocates. That memory goes back through SCardFreeMemory.
    n = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersW(ctx_, nullptr, reinterpret_cast<LPWSTR>(&mem), &n), SCARD_S_SUCCESS);
    EXPECT_EQ(Items(mem, n), (std::vector<std::string>{r0, r2}));
    EXPECT_EQ(SCardFreeMemory(ctx_, mem), SCARD_S_SUCCESS);
    // None of the calls above changed the thread's last error.
    EXPECT_EQ(GetLastError(), 4242u);
    EXPECT_EQ(SCardListReadersW(0x1234, nullptr, nullptr, &n), SCARD_E_INVALID_HANDLE);

    // A card's reader by its device instance id (any case); none for a card not present or unknown.
    mem = nullptr;
    n = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersWithDeviceInstanceIdW(ctx_, u"root\\smartcardreader\\0002", reinterpret_cast<LPWSTR>(&mem), &n),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Items(mem, n), std::vector<std::string>{r2});
    SCardFreeMemory(ctx_, mem);
    n = SCARD_AUTOALLOCATE;
    // c1's card exists but is not present, so it is treated like an unknown id.
    EXPECT_EQ(SCardListReadersWithDeviceInstanceIdW(ctx_, c1.c_str(), reinterpret_cast<LPWSTR>(&mem), &n),
              SCARD_E_NO_READERS_AVAILABLE);
    n = SCARD_AUTOALLOCATE;
    EXPECT_EQ(SCardListReadersWithDeviceInstanceIdW(ctx_, u"ROOT\\SMARTCARDREADER\\0042", reinterpret_cast<LPWSTR>(&mem), &n),
              SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(SmartCard, CardTypesNameTheirProviders) {
    MakeCard();
    const WCHAR kType[] = u"Identity Device (Microsoft Generic Profile)";
    struct Case {
        const WCHAR *card;
        DWORD provider;
        LONG want;
        const char *name;
    } cases[] = {
        {kType, SCARD_PROVIDER_CSP, SCARD_S_SUCCESS, "Microsoft Base Smart Card Crypto Provider"},
        {u"identity device (microsoft generic profile)", SCARD_PROVIDER_CSP, SCARD_S_SUCCESS,
         "Microsoft Base Smart Card Crypto Provider"},
        {kType, SCARD_PROVIDER_KSP, SCARD_S_SUCCESS, "Microsoft Smart Card Key Storage Provider"},
        {kType, SCARD_PROVIDER_PRIMARY, SCARD_E_INVALID_PARAMETER, ""},
        {u"Identity Device(Microsoft Generic Profile)", SCARD_PROVIDER_CSP, SCARD_E_UNKNOWN_CARD, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Narrow(c.card));
        WCHAR buf[128];
        memset(buf, 0xCC, sizeof buf);
        DWORD n = 128;
        ASSERT_EQ(SCardGetCardTypeProviderNameW(ctx_, c.card, c.provider, buf, &n), c.want);
        // A failing case has no output to check.
        if (c.want) continue;
        EXPECT_EQ(Narrow(buf), c.name);
        // n counts the terminator. "Microsoft Base Smart Card Crypto Provider" has 41 characters,
        // so n is 42, the size that the 4-character buffer below is told it needs.
        EXPECT_EQ(n, strlen(c.name) + 1);
        // The slot right after the terminator must be untouched.
        EXPECT_EQ(buf[n], 0xCCCC);
    }
    WCHAR small[4];
    DWORD n = 4;
    EXPECT_EQ(SCardGetCardTypeProviderNameW(ctx_, kType, SCARD_PROVIDER_CSP, small, &n), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(n, 42u);

    // The card types, all of them or those of an ATR.
    LPWSTR mem = nullptr;
    n = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListCardsW(ctx_, nullptr, nullptr, 0, reinterpret_cast<LPWSTR>(&mem), &n), SCARD_S_SUCCESS);
    // Only one card type is registered.
    EXPECT_EQ(Items(mem, n), std::vector<std::string>{Narrow(kType)});
    SCardFreeMemory(ctx_, mem);
    // This ATR shares only its first byte with a real card, so it matches no type and yields a
    // list of just its terminator.
    const BYTE other[17] = {0x3B};
    n = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListCardsW(ctx_, other, nullptr, 0, reinterpret_cast<LPWSTR>(&mem), &n), SCARD_S_SUCCESS);
    EXPECT_TRUE(Items(mem, n).empty());
    SCardFreeMemory(ctx_, mem);
}

TEST_F(SmartCard, ConnectionsSeeTheCardUntilItGoes) {
    WString card = MakeCard();
    const WCHAR kReader[] = u"Microsoft Virtual Smart Card 0";
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    // SCARD_PROTOCOL_Tx offers T0 and T1, and the card settles on T1. Offering only RAW fails, as
    // the call before shows.
    EXPECT_EQ(SCardConnectW(ctx_, u"No Such Reader", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &h, &protocol),
              SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(SCardConnectW(ctx_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_RAW, &h, &protocol), SCARD_E_PROTO_MISMATCH);
    ASSERT_EQ(SCardConnectW(ctx_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &h, &protocol), SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, (DWORD)SCARD_PROTOCOL_T1);

    WCHAR names[64];
    // cch counts characters and cbAtr counts bytes.
    DWORD cch = 64, state = 0, proto = 0, cbAtr = SCARD_ATR_LENGTH;
    BYTE atr[SCARD_ATR_LENGTH];
    ASSERT_EQ(SCardStatusW(h, names, &cch, &state, &proto, atr, &cbAtr), SCARD_S_SUCCESS);
    EXPECT_EQ(Items(names, cch), std::vector<std::string>{Narrow(kReader)});
    EXPECT_EQ(state, (DWORD)SCARD_SPECIFIC);
    EXPECT_EQ(proto, (DWORD)SCARD_PROTOCOL_T1);
    EXPECT_EQ(cbAtr, 17u);
    EXPECT_EQ(atr[0], 0x3B);
    // The ATR names the card type.
    WCHAR cards[128];
    DWORD n = 128;
    // The ATR that the card reports, used as the filter, selects its one card type. An
    // all-but-first-byte-zero ATR selects none.
    ASSERT_EQ(SCardListCardsW(ctx_, atr, nullptr, 0, cards, &n), SCARD_S_SUCCESS);
    EXPECT_EQ(Items(cards, n), std::vector<std::string>{"Identity Device (Microsoft Generic Profile)"});
    // 4 bytes is short of the 17-byte ATR, so the call fails and reports 17. Passing null for the
    // other outputs is allowed.
    cbAtr = 4;
    EXPECT_EQ(SCardStatusW(h, nullptr, nullptr, nullptr, nullptr, atr, &cbAtr), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cbAtr, 17u);

    PAL_VIRTUAL_SMART_CARD_CHANGE ch{};
    ch.Fields = PAL_CARD_SET_PRESENT;
    ch.Present = FALSE;
    // Marking the card not present makes an open handle report it removed. The handle can still be
    // disconnected once, after which it is unknown.
    ASSERT_EQ(PalSetVirtualSmartCard(card.c_str(), &ch), 0u);
    cch = 64;
    EXPECT_EQ(SCardStatusW(h, names, &cch, &state, &proto, nullptr, nullptr), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST_F(SmartCard, CardsAreMadeNumberedChangedAndRemoved) {
    // The string literals are 9 bytes with their terminator, but only 8 are passed.
    const BYTE pin[] = "12345678", puk[] = "87654321";
    BYTE admin[24] = {1, 2, 3};
    PAL_VIRTUAL_SMART_CARD good{};
    good.FriendlyName = u"KELVARO-TPM";
    good.Pin = pin;
    good.cbPin = 8;
    good.Puk = puk;
    good.cbPuk = 8;
    good.AdminKey = admin;
    good.cbAdminKey = 24;
    good.Present = TRUE;
    struct Case {
        const char *what;
        std::function<void(PAL_VIRTUAL_SMART_CARD &)> change;
    } refused[] = {
        {"a PIN of 3", [](PAL_VIRTUAL_SMART_CARD &c) { c.cbPin = 3; }},
        {"no PIN", [](PAL_VIRTUAL_SMART_CARD &c) { c.Pin = nullptr; }},
        {"a PUK of 5", [](PAL_VIRTUAL_SMART_CARD &c) { c.cbPuk = 5; }},
        {"an admin key of 23", [](PAL_VIRTUAL_SMART_CARD &c) { c.cbAdminKey = 23; }},
        {"256 retries", [](PAL_VIRTUAL_SMART_CARD &c) { c.PinRetries = 256; }},
    };
    WCHAR id[64] = u"untouched";
    // Each refused case copies good and changes one field, so that field alone causes the refusal.
    for (const Case &c : refused) {
        PAL_VIRTUAL_SMART_CARD bad = good;
        c.change(bad);
        EXPECT_EQ(PalCreateVirtualSmartCard(&bad, id, 64), (DWORD)ERROR_INVALID_PARAMETER) << c.what;
    }
    // A refused creation writes no id.
    EXPECT_EQ(WString(id), u"untouched");
    PAL_SMART_CARD_INFO info{};
    // Refused creations left no card behind.
    EXPECT_EQ(PalEnumVirtualSmartCards(0, &info), (DWORD)ERROR_NO_MORE_ITEMS);

    // Numbers go to the lowest free one; a short buffer still makes the card.
    ASSERT_EQ(PalCreateVirtualSmartCard(&good, id, 64), 0u);
    EXPECT_EQ(WString(id), u"ROOT\\SMARTCARDREADER\\0000");
    WCHAR tiny[4];
    // 4 characters cannot hold the 25-character id and its terminator, yet the card is still made
    // and takes 0001. That is why the next card gets 0002.
    EXPECT_EQ(PalCreateVirtualSmartCard(&good, tiny, 4), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(PalCreateVirtualSmartCard(&good, id, 64), 0u);
    EXPECT_EQ(WString(id), u"ROOT\\SMARTCARDREADER\\0002");
    // Removal matches the id in any case. A second removal finds nothing.
    EXPECT_EQ(PalRemoveVirtualSmartCard(u"root\\smartcardreader\\0001"), 0u);
    EXPECT_EQ(PalRemoveVirtualSmartCard(u"ROOT\\SMARTCARDREADER\\0001"), (DWORD)ERROR_NOT_FOUND);
    // The freed 0001 is now the lowest free number, so it is reused.
    ASSERT_EQ(PalCreateVirtualSmartCard(&good, id, 64), 0u);
    EXPECT_EQ(WString(id), u"ROOT\\SMARTCARDREADER\\0001");

    // There are three cards, so indices 0 to 2 exist, and index 1 is card 0001.
    ASSERT_EQ(PalEnumVirtualSmartCards(1, &info), 0u);
    EXPECT_EQ(Narrow(info.InstanceId), "ROOT\\SMARTCARDREADER\\0001");
    EXPECT_EQ(Narrow(info.ReaderName), "Microsoft Virtual Smart Card 1");
    EXPECT_EQ(Narrow(info.CardName), "Identity Device (Microsoft Generic Profile)");
    EXPECT_EQ(Narrow(info.FriendlyName), "KELVARO-TPM");
    EXPECT_TRUE(info.Present);
    // good leaves PinRetries at zero, and the card reports 5.
    EXPECT_EQ(info.PinRetries, 5u);
    EXPECT_EQ(info.PinRetriesLeft, 5u);
    EXPECT_EQ(PalEnumVirtualSmartCards(3, &info), (DWORD)ERROR_NO_MORE_ITEMS);

    // Changes: presence, problem code, retries; an unknown card or bad values are refused.
    PAL_VIRTUAL_SMART_CARD_CHANGE ch{};
    // Fields selects which members of the change are applied.
    ch.Fields = PAL_CARD_SET_PRESENT | PAL_CARD_SET_PROBLEM | PAL_CARD_SET_RETRIES;
    ch.Present = FALSE;
    ch.ProblemCode = 22;
    ch.PinRetries = 9;
    ASSERT_EQ(PalSetVirtualSmartCard(id, &ch), 0u);
    ASSERT_EQ(PalEnumVirtualSmartCards(1, &info), 0u);
    EXPECT_FALSE(info.Present);
    EXPECT_EQ(info.ProblemCode, 22u);
    EXPECT_EQ(info.PinRetries, 9u);
    EXPECT_EQ(PalSetVirtualSmartCard(u"ROOT\\SMARTCARDREADER\\0042", &ch), (DWORD)ERROR_NOT_FOUND);
    ch.Fields = PAL_CARD_SET_RETRIES;
    ch.PinRetries = 0;
    // Zero retries is refused, and so is any bit in Fields outside the known flags (0x100).
    EXPECT_EQ(PalSetVirtualSmartCard(id, &ch), (DWORD)ERROR_INVALID_PARAMETER);
    ch.Fields = 0x100;
    EXPECT_EQ(PalSetVirtualSmartCard(id, &ch), (DWORD)ERROR_INVALID_PARAMETER);

    // Secrets are kept only as hashes.
    std::ifstream db(host("keystore.db"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
    std::ifstream wal(host("keystore.db-wal"), std::ios::binary);
    bytes.append((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("12345678"), std::string::npos);
    EXPECT_EQ(bytes.find("87654321"), std::string::npos);
}

TEST_F(SmartCard, ARemovedCardTakesItsContainersWithIt) {
    WString card = MakeCard();
    HCRYPTPROV h = 0;
    // A name with the reader and a trailing backslash opens the card itself, where the PIN is
    // given. Creating a new container needs that PIN.
    ASSERT_TRUE(CryptAcquireContextW(&h, u"\\\\.\\Microsoft Virtual Smart Card 0\\", MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT));
    ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(kPin), 0));
    HCRYPTPROV made = 0;
    // CRYPT_NEWKEYSET makes the container "tp-first" on card 0.
    ASSERT_TRUE(CryptAcquireContextW(&made, u"\\\\.\\Microsoft Virtual Smart Card 0\\tp-first", MS_SCARD_PROV_W,
                                     PROV_RSA_FULL, CRYPT_SILENT | CRYPT_NEWKEYSET));
    CryptReleaseContext(made, 0);
    CryptReleaseContext(h, 0);
    WCHAR name[40];
    ASSERT_EQ(PalEnumSmartCardContainers(card.c_str(), 0, name, 40), 0u);
    EXPECT_EQ(WString(name), u"tp-first");
    // 8 characters cannot hold "tp-first" and its terminator.
    EXPECT_EQ(PalEnumSmartCardContainers(card.c_str(), 0, name, 8), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(PalEnumSmartCardContainers(card.c_str(), 1, name, 40), (DWORD)ERROR_NO_MORE_ITEMS);
    DWORD size = 0;
    // The new container holds no certificate.
    EXPECT_EQ(PalGetSmartCardCertificate(card.c_str(), u"tp-first", AT_KEYEXCHANGE, nullptr, &size), (DWORD)ERROR_NOT_FOUND);

    ASSERT_EQ(PalRemoveVirtualSmartCard(card.c_str()), 0u);
    // Once the card is gone the lookup fails with ERROR_NOT_FOUND rather than running out of
    // items.
    EXPECT_EQ(PalEnumSmartCardContainers(card.c_str(), 0, name, 40), (DWORD)ERROR_NOT_FOUND);
    WString again = MakeCard();  // the same instance id, a new card
    EXPECT_EQ(again, card);
    // The new card at the same id starts with no containers, so the old container was not kept.
    EXPECT_EQ(PalEnumSmartCardContainers(card.c_str(), 0, name, 40), (DWORD)ERROR_NO_MORE_ITEMS);
}

}  // namespace
