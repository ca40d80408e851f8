// The MFA provider as LogonUI sees it: one MFA tile per named Windows password tile, the remote desktop
// hand-over as the one default tile, the scenarios it refuses, and what it releases.
#include <windows.h>
#include <credentialprovider.h>
#include <shlguid.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

#include "Provider.h"
#include "com_module.h"
#include "mfa_fixture.h"

namespace {

using mfatest::Event;
using mfatest::MfaTest;
using mfatest::RemoteLogon;
using tw::testing::Wide;

// Adds only a helper for the local Windows tile that most tests below start from.
class MfaProviderTest : public MfaTest {
protected:
    // The qualified name carries the machine's own name, so the username field the MFA tile shows
    // is compared against computer_ + "\\alice" rather than a literal.
    password_provider::Tile Alice() const { return {"alice", computer_ + "\\alice"}; }
};

// Three Windows tiles go in, but the "Other user" tile has an empty qualified name and gets no MFA
// tile, so LogonUI is told of two tiles, no default (reported as -1) and no auto-logon.
TEST_F(MfaProviderTest, OneTileForEveryNamedWindowsTileAndTheUnnamedOneIsReleased) {
    JoinContoso();
    WindowsTiles({Alice(), {"Bob", "CONTOSO\\bob"}, {"Other user", ""}});
    logonui::Host &host = Start();
    Event count = Wait("credentials");
    EXPECT_EQ(count["count"], 2);
    EXPECT_EQ(count["default"], -1);
    EXPECT_EQ(count["autologon"], false);
    ASSERT_EQ(host.Tiles().size(), 2u);
    EXPECT_EQ(Text(SFI_USERNAME, 0), computer_ + "\\alice");
    EXPECT_EQ(Text(SFI_USERNAME, 1), "CONTOSO\\bob");
    // While the host runs, exactly one Windows password provider is alive behind the MFA provider.
    EXPECT_EQ(password_provider::ReadCounts().providers, 1);
    // Every reference to a Windows tile went back: the unnamed one's at once, the others' with their MFA tiles.
    host.Stop();
    // After Stop both live counters must be back at zero, which shows no Windows provider or
    // credential reference was kept by the MFA side.
    PasswordProviderCounts live = password_provider::ReadCounts();
    EXPECT_EQ(live.providers, 0);
    EXPECT_EQ(live.credentials, 0);
}

// The Windows provider's auto-logon never makes a tile without a password submit.
TEST_F(MfaProviderTest, TheWindowsProvidersAutoLogonSubmitsNothing) {
    // The Windows tiles are set up to ask for auto-logon; the MFA provider must still report none.
    WindowsTiles({Alice()}, /*autologon=*/true);
    logonui::Host &host = Start();
    Event count = Wait("credentials");
    EXPECT_EQ(count["autologon"], false);
    EXPECT_EQ(count["default"], -1);
    // Selecting the same tile twice checks that the second selection does not turn the Windows
    // auto-logon into a submit either.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(host.SelectTile(0), S_OK);
        Event selected = Wait("selected");
        EXPECT_EQ(selected["autologon"], false);
    }
    EXPECT_FALSE(Seen("get_serialization"));
    EXPECT_FALSE(Logged("LogonUser"));
}

// A remote desktop client's logon, re-addressed to the MFA tile: exactly one tile, the default, submitted at
// once when a password came with it (the second factor is switched off here, so Windows takes the logon).
TEST_F(MfaProviderTest, TheRemoteHandOverIsTheOneDefaultTile) {
    JoinContoso();
    WindowsTiles({Alice(), {"Bob", "CONTOSO\\bob"}});
    // The value is written with an empty SID; per the test's comment this switches the second
    // factor off, so the LSA logon is the only check here.
    SetTileValue("", "DisableMFA", "true");
    struct Case {
        const char *what;
        std::string domain, user, password;
        bool autologon;
        std::string shown;
    } cases[] = {
        {"domain user with a password", "CONTOSO", "bob", mfatest::kBobPassword, true, "CONTOSO\\bob"},
        {"local user with a password", ".", "alice", mfatest::kAlicePassword, true, computer_ + "\\alice"},
        {"no password", "CONTOSO", "bob", "", false, "CONTOSO\\bob"},
    };
    // Each case starts its own host, so the remote serialization is the only one the provider
    // sees.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        // In the local case the domain "." must come out as the computer's name in the username
        // field.
        logonui::Host &host = Start(CPUS_LOGON, RemoteLogon(c.domain, c.user, c.password), /*remote=*/true);
        Event set = Wait("set_serialization");
        EXPECT_EQ(set["status"], "0x00000000");
        Event count = Wait("credentials");
        EXPECT_EQ(count["count"], 1);
        EXPECT_EQ(count["default"], 0);
        EXPECT_EQ(count["autologon"], c.autologon);
        EXPECT_EQ(Text(SFI_USERNAME), c.shown);
        // Only a remote credential with a non-empty password makes the tile submit at once.
        if (c.autologon) {
            Event lsa = Wait("lsa");
            EXPECT_EQ(lsa["status"], "0x00000000");
            EXPECT_TRUE(host.Result().logged_on);
        } else {
            EXPECT_FALSE(Seen("get_serialization"));
        }
        // Resetting the host releases the provider; zero live Windows credentials afterwards
        // proves nothing carries into the next case.
        host_.reset();
        EXPECT_EQ(password_provider::ReadCounts().credentials, 0);
    }
}

// The remote names are copied into 260-unit buffers: 259 characters fit, 260 do not, and then the Windows
// tiles are offered instead.
TEST_F(MfaProviderTest, RemoteNamesOf259CharactersFitAnd260DoNot) {
    WindowsTiles({Alice()});
    struct Case {
        const char *what;
        size_t user, password;
        bool remoteTile;
    } cases[] = {
        {"user of 259", 259, 8, true},
        {"user of 260", 260, 8, false},
        {"password of 259", 5, 259, true},
        {"password of 260", 5, 260, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // For 259 units plus the terminating null, the 260-unit buffer is full; at 260 the copy is
        // refused.
        const std::string user(c.user, 'u');
        Start(CPUS_LOGON, RemoteLogon("CONTOSO", user, std::string(c.password, 'p')), /*remote=*/true);
        Event count = Wait("credentials");
        EXPECT_EQ(count["count"], 1);
        // When the remote names do not fit, the one tile is the Windows tile for alice, so the
        // count stays 1 while the default falls to -1.
        EXPECT_EQ(count["default"], c.remoteTile ? 0 : -1);
        EXPECT_EQ(Text(SFI_USERNAME), c.remoteTile ? "CONTOSO\\" + user : computer_ + "\\alice");
        // No password field shows it: the auto-logon pass would have started; only the tile counts here.
        host_.reset();
    }
}

// Through the provider's own exports: what it refuses and what it ignores.
class MfaProviderCallsTest : public MfaProviderTest {
protected:
    // These tests load the module straight into an apartment-threaded COM thread and call the
    // provider without the LogonUI host.
    void SetUp() override {
        MfaProviderTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        module_ = std::make_unique<tw::testing::ComModule>("Tarnwick.CP.MFA.so");
        ASSERT_TRUE(module_->Loaded());
    }
    void TearDown() override {
        module_.reset();
        CoUninitialize();
        MfaProviderTest::TearDown();
    }
    // The returned pointer holds one reference that each test gives back with Release.
    ICredentialProvider *NewProvider() { return module_->Create<ICredentialProvider>(CLSID_MfaProvider); }
    // The serialization struct only points into s.bytes, so s must outlive the call; the
    // const_cast is needed because the struct's field is not const.
    static HRESULT SetSerialization(ICredentialProvider *p, const logonui::Serialization &s) {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {s.package, s.clsid, ULONG(s.bytes.size()),
                                                             const_cast<BYTE *>(s.bytes.data())};
        return p->SetSerialization(&cpcs);
    }
    std::unique_ptr<tw::testing::ComModule> module_;
};

// Scenario values 6 and -1 lie outside the usage scenario enum and get E_INVALIDARG, while the
// known but unsupported ones get E_NOTIMPL.
TEST_F(MfaProviderCallsTest, UsageScenariosOutsideLogonUnlockAndPromptAreRefused) {
    WindowsTiles({Alice()});
    struct Case {
        int scenario;
        HRESULT want;
    } cases[] = {{0, E_NOTIMPL}, {CPUS_CHANGE_PASSWORD, E_NOTIMPL}, {CPUS_PLAP, E_NOTIMPL}, {6, E_INVALIDARG},
                 {-1, E_INVALIDARG}, {CPUS_LOGON, S_OK}, {CPUS_UNLOCK_WORKSTATION, S_OK}, {CPUS_CREDUI, S_OK}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        ICredentialProvider *p = NewProvider();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO(c.scenario), 0), c.want);
        // Only an accepted scenario creates the Windows provider.
        EXPECT_EQ(password_provider::ReadCounts().providers, c.want == S_OK ? 1 : 0);
        // The outputs are seeded with 7 and TRUE so the checks show they are overwritten even when
        // the call fails: a count of 0, no default and no auto-logon.
        DWORD count = 7, def = 7;
        BOOL autologon = TRUE;
        EXPECT_EQ(p->GetCredentialCount(&count, &def, &autologon), c.want == S_OK ? S_OK : E_FAIL);
        EXPECT_EQ(count, c.want == S_OK ? 1u : 0u);
        EXPECT_EQ(def, CREDENTIAL_PROVIDER_NO_DEFAULT);
        EXPECT_FALSE(autologon);
        p->Release();
    }
    // Once every provider is released, no Windows provider remains and the module agrees to
    // unload.
    EXPECT_EQ(password_provider::ReadCounts().providers, 0);
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);
}

TEST_F(MfaProviderCallsTest, SerializationsForOthersAreRefusedAndOtherLogonsIgnored) {
    WindowsTiles({Alice()});
    // The package number is read at run time, so adding one gives a package that is surely not the
    // one the provider expects.
    ULONG negotiate = 0;
    ASSERT_TRUE(logon_records::NegotiatePackage(&negotiate));
    logonui::Serialization kerberosPackage = RemoteLogon("CONTOSO", "bob", "pw");
    kerberosPackage.package = negotiate + 1;
    logonui::Serialization empty = RemoteLogon("CONTOSO", "bob", "pw");
    empty.bytes.clear();
    logonui::Serialization tiny = RemoteLogon("CONTOSO", "bob", "pw");
    tiny.bytes.resize(2);
    logonui::Serialization outside = RemoteLogon("CONTOSO", "bob", "pw");
    outside.bytes.resize(40);  // a header cut short: its strings lie outside the block
    // A provider CLSID other than the MFA provider's, used to check that the provider refuses it
    // with E_INVALIDARG.
    const GUID legacy = {0x60B78E88, 0xEAD8, 0x445C, {0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6, 0xCD}};
    struct Case {
        const char *what;
        logonui::Serialization s;
        HRESULT want;
    } cases[] = {
        {"another provider's", RemoteLogon("CONTOSO", "bob", "pw", legacy), E_INVALIDARG},
        {"another package", kerberosPackage, S_OK},
        {"message type 13", RemoteLogon("CONTOSO", "bob", "pw", CLSID_MfaProvider, 13), S_OK},
        {"no bytes", empty, S_OK},
        {"two bytes", tiny, S_OK},
        {"strings outside the block", outside, S_OK},
    };
    // Every accepted but unusable serialization is ignored: the only tile is alice's Windows one,
    // with no default and no auto-logon.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ICredentialProvider *p = NewProvider();
        ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        EXPECT_EQ(SetSerialization(p, c.s), c.want);
        DWORD count = 0, def = 0;
        BOOL autologon = TRUE;
        EXPECT_EQ(p->GetCredentialCount(&count, &def, &autologon), S_OK);
        EXPECT_EQ(count, 1u);  // the Windows tile's
        EXPECT_EQ(def, CREDENTIAL_PROVIDER_NO_DEFAULT);
        EXPECT_FALSE(autologon);
        p->Release();
    }
}

TEST_F(MfaProviderCallsTest, IndexesPastTheEndAndRepeatedCallsLeakNothing) {
    // Two Windows tiles with the same qualified name still give two MFA tiles, so duplicates are
    // not merged.
    WindowsTiles({Alice(), {"alice2", computer_ + "\\alice"}});
    ICredentialProvider *p = NewProvider();
    // A repeated scenario replaces the Windows provider and lets the earlier one go.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    // Three calls still leave exactly one live Windows provider.
    EXPECT_EQ(password_provider::ReadCounts().providers, 1);

    DWORD fields = 0;
    EXPECT_EQ(p->GetFieldDescriptorCount(&fields), S_OK);
    EXPECT_EQ(fields, 9u);
    // A non-null sentinel shows the out pointer is cleared to null on a refused index.
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *d = reinterpret_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *>(1);
    // There are nine fields, so index 9 is the first one past the end.
    EXPECT_EQ(p->GetFieldDescriptorAt(9, &d), E_INVALIDARG);
    EXPECT_EQ(d, nullptr);
    ASSERT_EQ(p->GetFieldDescriptorAt(SFI_TILE_IMAGE, &d), S_OK);
    EXPECT_EQ(logonui::Utf8(d->pszLabel), "Kelvaro");
    EXPECT_TRUE(IsEqualGUID(d->guidFieldType, CPFG_CREDENTIAL_PROVIDER_LOGO));
    // The caller owns the descriptor and its label and frees both with CoTaskMemFree.
    CoTaskMemFree(d->pszLabel);
    CoTaskMemFree(d);

    DWORD count = 0, def = 0;
    BOOL autologon = FALSE;
    ASSERT_EQ(p->GetCredentialCount(&count, &def, &autologon), S_OK);
    EXPECT_EQ(count, 2u);
    // The second count call must not ask the Windows provider again; its call counter stays where
    // the first call left it.
    const long asked = password_provider::ReadCounts().get_credential_count_calls;
    ASSERT_EQ(p->GetCredentialCount(&count, &def, &autologon), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(password_provider::ReadCounts().get_credential_count_calls, asked);  // the tiles of the first call

    ICredentialProviderCredential *tile = reinterpret_cast<ICredentialProviderCredential *>(1);
    EXPECT_EQ(p->GetCredentialAt(2, &tile), E_INVALIDARG);
    EXPECT_EQ(tile, nullptr);
    // A null out pointer is refused even for a valid index.
    EXPECT_EQ(p->GetCredentialAt(0, nullptr), E_INVALIDARG);
    ASSERT_EQ(p->GetCredentialAt(1, &tile), S_OK);
    ICredentialProvider *notThat = nullptr;
    // The provider does not answer for the filter interface, even though the same product ships a
    // filter.
    EXPECT_EQ(p->QueryInterface(IID_ICredentialProviderFilter, reinterpret_cast<void **>(&notThat)), E_NOINTERFACE);
    EXPECT_EQ(p->Advise(nullptr, 0), E_NOTIMPL);
    // Release returning 0 means this was the provider's last reference.
    EXPECT_EQ(p->Release(), 0u);
    // The caller's tile outlives the provider, and with it its Windows tile.
    EXPECT_EQ(password_provider::ReadCounts().credentials, 1);
    // The tile still held from GetCredentialAt keeps the module in use.
    EXPECT_EQ(module_->CanUnloadNow(), S_FALSE);
    // Dropping the tile releases its Windows credential and the last Windows provider, after which
    // the module may unload.
    tile->Release();
    PasswordProviderCounts live = password_provider::ReadCounts();
    EXPECT_EQ(live.providers, 0);
    EXPECT_EQ(live.credentials, 0);
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);
}

// A second remote credential replaces the first one's tile at the same place.
TEST_F(MfaProviderCallsTest, ASecondRemoteCredentialReplacesTheRemoteTile) {
    ICredentialProvider *p = NewProvider();
    ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    ASSERT_EQ(SetSerialization(p, RemoteLogon("CONTOSO", "bob", "first")), S_OK);
    DWORD count = 0, def = 0;
    BOOL autologon = FALSE;
    ASSERT_EQ(p->GetCredentialCount(&count, &def, &autologon), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(def, 0u);
    EXPECT_TRUE(autologon);
    // The second serialization has an empty password, so auto-logon turns off while the count and
    // default stay 1 and 0.
    ASSERT_EQ(SetSerialization(p, RemoteLogon("FABRIKAM", "carol", "")), S_OK);
    ASSERT_EQ(p->GetCredentialCount(&count, &def, &autologon), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(def, 0u);
    EXPECT_FALSE(autologon);
    ICredentialProviderCredential *tile = nullptr;
    ASSERT_EQ(p->GetCredentialAt(0, &tile), S_OK);
    PWSTR text = nullptr;
    // The tile at index 0 now shows the second credential's names, so the first tile was replaced
    // in place rather than added to.
    ASSERT_EQ(tile->GetStringValue(SFI_USERNAME, &text), S_OK);
    EXPECT_EQ(logonui::Utf8(text), "FABRIKAM\\carol");
    CoTaskMemFree(text);
    tile->Release();
    p->Release();
    // With the tile and the provider both released, nothing keeps the module loaded.
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);
}

}  // namespace
