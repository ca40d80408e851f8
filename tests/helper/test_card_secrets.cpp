// The card secrets read from the machine settings, and the card PIN presented before a silent change of the card.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CardSecrets.h"
#include "card_fixture.h"
#include "settings_store.h"
#include "wide_string.h"

namespace {

using tw::testing::CardMachineTest;
using tw::testing::kReader0;

// The fixture adds nothing to CardMachineTest.
class CardSecretsTest : public CardMachineTest {};

// Each case resets the machine, stores some settings and reads all three secrets. A CardPin value
// that is not exactly eight decimal digits, or is not stored as text, falls back to the built-in
// values and logs one line naming the setting.
TEST_F(CardSecretsTest, SettingsOfEightDigitsElseTheBuiltInValues) {
    struct Case {
        const char *what;
        std::function<void()> set;
        const char *pin, *puk, *admin;
        bool complaint;  // a line names the setting that was not used
    } cases[] = {
        {"nothing configured", [] {}, "30571948", "72935067", "72935067", false},
        {"all three configured",
         [] {
             SetSettingValue("CardPin", "11223344");
             SetSettingValue("CardPuk", "55667788");
             SetSettingValue("CardAdminValue", "99001122");
         },
         "11223344", "55667788", "99001122", false},
        {"seven digits", [] { SetSettingValue("CardPin", "1234567"); }, "30571948", "72935067", "72935067", true},
        {"nine digits", [] { SetSettingValue("CardPin", "123456789"); }, "30571948", "72935067", "72935067", true},
        {"letters", [] { SetSettingValue("CardPin", "1234abcd"); }, "30571948", "72935067", "72935067", true},
        {"a number, not text",
         [] {
             // Writes CardPin straight to the settings key as a REG_DWORD: its number has eight
             // digits, but a value that is not text must still be refused.
             DWORD v = 12345678;
             RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Kelvaro\\Sentrel"), W("CardPin"), REG_DWORD, &v,
                             sizeof v);
         },
         "30571948", "72935067", "72935067", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.set();
        EXPECT_STREQ(CardSecret(CardSecretKind::Pin).Text(), c.pin);
        EXPECT_STREQ(CardSecret(CardSecretKind::Puk).Text(), c.puk);
        EXPECT_STREQ(CardSecret(CardSecretKind::AdminValue).Text(), c.admin);
        // The PIN is always eight characters long, whether it came from the setting or from the
        // built-in value.
        EXPECT_EQ(CardSecret(CardSecretKind::Pin).Length(), 8u);
        EXPECT_EQ(Logged("Card secret setting CardPin is not 8 digits; the built-in value is used."), c.complaint);
        // No secret, rejected value or fragment of one may reach the log, in any case.
        for (const char *secret : {"1234567", "3057", "7293", "1122", "5566", "9900"})
            EXPECT_FALSE(Logged(secret)) << secret;
    }
}

TEST_F(CardSecretsTest, PinPresentedToTheRecordedCard) {
    // The card gets one signature container. ForgetPins runs before the first silent delete, which
    // must then fail, because no PIN has been presented yet.
    WString id = CreateCard();
    WString container = AddContainer({{AT_SIGNATURE, ""}});
    ForgetPins();
    // Deletes the container through the smart-card provider with CRYPT_SILENT, addressed as
    // \\.\reader\container, so it can succeed only once the card has accepted a PIN.
    auto deleteSilently = [&] {
        HCRYPTPROV gone = 0;
        return CryptAcquireContextW(&gone, (W("\\\\.\\") + WString(kReader0) + W("\\") + container).c_str(),
                                    MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET);
    };
    EXPECT_FALSE(deleteSilently());
    EXPECT_EQ(GetLastError(), DWORD(NTE_SILENT_CONTEXT));

    // A PIN setting that is not the card's is refused by the card (and counts against it).
    SetSettingValue("CardPin", "00000000");
    // The card refuses a PIN setting that is not its own and reports the wrong-CHV error.
    EXPECT_FALSE(PresentCardPin(kReader0));
    EXPECT_EQ(GetLastError(), DWORD(SCARD_W_WRONG_CHV));
    PAL_SMART_CARD_INFO info{};
    ASSERT_EQ(PalEnumVirtualSmartCards(0, &info), 0u);
    // A refused PIN uses up exactly one retry on the card.
    EXPECT_EQ(info.PinRetriesLeft, info.PinRetries - 1);

    // With the correct PIN stored, presenting succeeds and clears the error, and the following
    // silent delete succeeds, so the presented PIN still counts for later calls.
    SetSettingValue("CardPin", "30571948");
    ASSERT_TRUE(PresentCardPin(kReader0)) << std::hex << GetLastError();
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(deleteSilently()) << std::hex << GetLastError();

    // An unknown reader name gives the smart-card unknown-reader error, and an empty name gives
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(PresentCardPin(W("No Such Reader")));
    EXPECT_EQ(GetLastError(), DWORD(SCARD_E_UNKNOWN_READER));
    EXPECT_FALSE(PresentCardPin(W("")));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
