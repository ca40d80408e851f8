// The TPM virtual smart card manager as the card creation binds it: through the elevation moniker, only for an
// elevated process; its argument checks, card limit and the machine without a TPM.
#include <windows.h>
#include <tpmvscmgr.h>
#include <winscard.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>

#include "machine_fixture.h"
#include "test_util.h"

namespace {

using tw::testing::Narrow;
using tw::testing::ScopedEnv;

// Eight ASCII digits with no terminator; the calls pass their lengths explicitly.
const BYTE kPin[] = {'3', '0', '5', '7', '1', '9', '4', '8'};
const BYTE kPuk[] = {'7', '2', '9', '3', '5', '0', '6', '7'};
// The moniker Bind uses. The same class without "new:" is the syntax-error case below.
const WCHAR kMoniker[] = u"Elevation:Administrator!new:{16A18E86-7F6E-4C20-AD89-4FFC0DB7A96A}";

// Counts indexes from 0 until the enumeration fails, so it relies on cards being numbered without
// gaps.
DWORD CardCount() {
    PAL_SMART_CARD_INFO info;
    DWORD n = 0;
    while (PalEnumVirtualSmartCards(n, &info) == ERROR_SUCCESS) ++n;
    return n;
}

// Values stay set under the simulation key for the rest of the test.
void SetTpm(const WCHAR *name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PalSimulation\\Tpm", name, REG_DWORD, &value,
                              sizeof value),
              ERROR_SUCCESS);
}

class TpmManagerTest : public tw::testing::MachineTest {
protected:
    // Each test gets its own apartment. admin_ is 24 bytes, the digits "72935067" followed by 16
    // zeros.
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_OK);
        for (int i = 0; i < 24; ++i) admin_[i] = i < 8 ? BYTE("72935067"[i]) : 0;
    }
    void TearDown() override {
        // The manager is released before CoUninitialize, while COM can still release it.
        if (manager_) manager_->Release();
        CoUninitialize();
        MachineTest::TearDown();
    }

    // The card creation's binding: the moniker with version-3 bind options, local server, no window.
    HRESULT Bind() {
        BIND_OPTS3 opts{};
        opts.cbStruct = sizeof opts;
        opts.dwClassContext = CLSCTX_LOCAL_SERVER;
        return CoGetObject(kMoniker, reinterpret_cast<BIND_OPTS *>(&opts), IID_ITpmVirtualSmartCardManager,
                           reinterpret_cast<void **>(&manager_));
    }

    // The defaults form a request the manager accepts. Each refusal case changes one field through
    // a designated initializer.
    struct Args {
        const WCHAR *name = u"KELVARO-TPM";
        BYTE alg = TPMVSC_DEFAULT_ADMIN_ALGORITHM_ID;
        DWORD admin = 24, puk = 8, pin = 8, kcv = 0;
        const BYTE *pin_bytes = kPin;
        bool out = true;
    };
    // The PIN is a.pin bytes of '5', replaced by kPin only when the length is exactly 8. The PUK
    // is '7's, or null when its length is 0. The admin key is cut or padded to a.admin, so 16
    // keeps the first 16 bytes. reboot starts TRUE, so expecting FALSE shows the manager cleared
    // it.
    HRESULT Create(const Args &a, WString *instance = nullptr) {
        std::string pin(a.pin, '5');
        if (a.pin_bytes && a.pin == 8) pin.assign(reinterpret_cast<const char *>(a.pin_bytes), 8);
        std::string puk(a.puk, '7');
        std::string admin(reinterpret_cast<const char *>(admin_), 24);
        admin.resize(a.admin, '\0');
        LPWSTR id = nullptr;
        BOOL reboot = TRUE;
        HRESULT hr = manager_->CreateVirtualSmartCard(
            a.name, a.alg, reinterpret_cast<const BYTE *>(admin.data()), a.admin, nullptr, a.kcv,
            a.puk ? reinterpret_cast<const BYTE *>(puk.data()) : nullptr, a.puk,
            reinterpret_cast<const BYTE *>(pin.data()), a.pin, TRUE, nullptr, a.out ? &id : nullptr, &reboot);
        if (SUCCEEDED(hr)) {
            EXPECT_FALSE(reboot);
        }
        if (id && instance) *instance = id;
        // The instance id is allocated by the manager; freeing a null id does nothing.
        CoTaskMemFree(id);
        return hr;
    }

    BYTE admin_[24];
    ITpmVirtualSmartCardManager *manager_ = nullptr;
};

TEST_F(TpmManagerTest, OnlyAnElevatedProcessGetsTheManager) {
    {
        ScopedEnv notElevated("PAL_ELEVATED", "0");
        // Without elevation, both the moniker and direct creation fail and leave the output
        // pointer null.
        EXPECT_EQ(Bind(), HRESULT_FROM_WIN32(ERROR_CANCELLED));  // no one accepts the consent prompt
        EXPECT_EQ(manager_, nullptr);
        void *direct = reinterpret_cast<void *>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_TpmVirtualSmartCardManager, nullptr, CLSCTX_LOCAL_SERVER,
                                   IID_ITpmVirtualSmartCardManager, &direct),
                  E_ACCESSDENIED);
        EXPECT_EQ(direct, nullptr);
    }
    {
        ScopedEnv user("PAL_ACCOUNT", "alice");  // an account other than LocalSystem is not elevated by itself
        EXPECT_EQ(Bind(), HRESULT_FROM_WIN32(ERROR_CANCELLED));
    }
    ASSERT_EQ(Bind(), S_OK);  // LocalSystem is
    ScopedEnv elevated("PAL_ELEVATED", "1");
    ITpmVirtualSmartCardManager *again = nullptr;
    // With PAL_ELEVATED set, even null bind options succeed.
    ASSERT_EQ(CoGetObject(kMoniker, nullptr, IID_ITpmVirtualSmartCardManager, reinterpret_cast<void **>(&again)), S_OK);
    again->Release();

    void *other = nullptr;
    EXPECT_EQ(CoGetObject(u"Elevation:Administrator!new:{DCB00C01-570F-4A9B-8D69-199FDBA5723B}", nullptr, IID_IUnknown,
                          &other),
              CO_E_ELEVATION_DISABLED);  // the Network List Manager is not a class for elevation
    EXPECT_EQ(CoGetObject(u"Elevation:Administrator!{16A18E86-7F6E-4C20-AD89-4FFC0DB7A96A}", nullptr, IID_IUnknown,
                          &other),
              MK_E_SYNTAX);
}

TEST_F(TpmManagerTest, CreatesTheCardAsTheCardCreationAsksAndDestroysIt) {
    ASSERT_EQ(Bind(), S_OK);
    WString instance;
    ASSERT_EQ(Create({}, &instance), S_OK);
    // The first card gets instance 0000, and its reader is addressed below as virtual smart card
    // 0.
    EXPECT_EQ(Narrow(instance), "ROOT\\SMARTCARDREADER\\0000");
    PAL_SMART_CARD_INFO info;
    ASSERT_EQ(PalEnumVirtualSmartCards(0, &info), 0u);
    EXPECT_EQ(Narrow(info.FriendlyName), "KELVARO-TPM");
    EXPECT_TRUE(info.Present);
    // The card takes the PIN it was made with.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, u"\\\\.\\Microsoft Virtual Smart Card 0\\", MS_SCARD_PROV_W, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    // A std::string supplies the zero terminator that CryptSetProvParam reads the PIN up to.
    std::string pin(reinterpret_cast<const char *>(kPin), 8);
    EXPECT_TRUE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(pin.c_str()), 0));
    CryptReleaseContext(prov, 0);

    BOOL reboot = TRUE;
    // An instance that was never created is not found and changes nothing.
    EXPECT_EQ(manager_->DestroyVirtualSmartCard(u"ROOT\\SMARTCARDREADER\\0007", nullptr, &reboot),
              HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_EQ(manager_->DestroyVirtualSmartCard(instance.c_str(), nullptr, &reboot), S_OK);
    EXPECT_FALSE(reboot);
    EXPECT_EQ(CardCount(), 0u);
}

// Each case must be refused, and no card may exist afterwards. A PUK of length 0 alone is
// accepted.
TEST_F(TpmManagerTest, RefusesBadArgumentsWithoutMakingACard) {
    ASSERT_EQ(Bind(), S_OK);
    struct Case {
        const char *what;
        Args args;
        HRESULT want;
    } cases[] = {
        {"PIN of 7 bytes", {.pin = 7}, E_INVALIDARG},
        {"PIN of 128 bytes", {.pin = 128}, E_INVALIDARG},
        {"PUK of 7 bytes", {.puk = 7}, E_INVALIDARG},
        {"admin key of 16 bytes", {.admin = 16}, E_INVALIDARG},
        {"another admin algorithm", {.alg = 0x8C}, E_INVALIDARG},
        {"a check value without its bytes", {.kcv = 3}, E_INVALIDARG},
        {"a name of 64 characters", {.name = u"0123456789012345678901234567890123456789012345678901234567890123"},
         E_INVALIDARG},
        {"no place for the instance id", {.out = false}, E_POINTER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Create(c.args), c.want);
    }
    EXPECT_EQ(CardCount(), 0u);
    EXPECT_EQ(Create({.puk = 0}), S_OK);  // the PUK may be left out
    EXPECT_EQ(manager_->DestroyVirtualSmartCard(nullptr, nullptr, nullptr), E_INVALIDARG);
}

// With a limit of 2, the third create fails. Once the TPM is marked absent, both create and
// destroy fail even under a limit of 10, and the two existing cards remain.
TEST_F(TpmManagerTest, CardLimitAndAMachineWithoutTpm) {
    ASSERT_EQ(Bind(), S_OK);
    SetTpm(u"MaxVirtualSmartCards", 2);
    EXPECT_EQ(Create({}), S_OK);
    EXPECT_EQ(Create({}), S_OK);
    EXPECT_EQ(Create({}), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA));
    EXPECT_EQ(CardCount(), 2u);

    SetTpm(u"Present", 0);
    SetTpm(u"MaxVirtualSmartCards", 10);
    EXPECT_EQ(Create({}), TBS_E_TPM_NOT_FOUND);
    EXPECT_EQ(manager_->DestroyVirtualSmartCard(u"ROOT\\SMARTCARDREADER\\0000", nullptr, nullptr), TBS_E_TPM_NOT_FOUND);
    EXPECT_EQ(CardCount(), 2u);
}

}  // namespace
