// Windows' password provider stand-in, created as the MFA tile creates it after the machine tool registered it:
// the tiles it offers (configured or the machine's accounts), the logon its tiles submit, its switches, and the
// counts that show a caller gave back everything it took.
#include <gtest/gtest.h>
#include <objbase.h>
#include <ntsecapi.h>
#include <windows.h>
#include <credentialprovider.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "machine.h"
#include "machine_fixture.h"
#include "password_provider.h"
#include "test_util.h"
#include "wide_string.h"

namespace {

using tw::testing::Narrow;

class PasswordProviderTest : public tw::testing::MachineTest {
protected:
    // Registers only the Windows password provider, with lib_dir set to the folder of the built
    // PasswordProvider.so so that registration finds it, then joins COM in a single-threaded
    // apartment; TearDown leaves COM before the machine is torn down.
    void SetUp() override {
        MachineTest::SetUp();
        twmachine::RegisterOptions options;
        options.qr_tile = options.qr_renderer = options.tarnwickap = false;
        options.windows_password = true;
        options.lib_dir = std::filesystem::path(tw::testing::LibPath("PasswordProvider.so")).parent_path().string();
        std::string error;
        ASSERT_TRUE(twmachine::RegisterQrTile(options, &error)) << error;
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        MachineTest::TearDown();
    }

    // Goes through IUnknown, then QueryInterface, and releases the IUnknown, leaving the caller
    // the QueryInterface reference to release. EXPECT is used because gtest's ASSERT macros only
    // work in functions that return void.
    static ICredentialProvider *Create(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, HRESULT want = S_OK,
                                       REFCLSID clsid = CLSID_WindowsPasswordProvider) {
        IUnknown *unknown = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void **>(&unknown)), S_OK);
        if (!unknown) return nullptr;
        ICredentialProvider *p = nullptr;
        EXPECT_EQ(unknown->QueryInterface(IID_PPV_ARGS(&p)), S_OK);
        unknown->Release();
        // The provider is returned even when SetUsageScenario gives the expected failure, so a
        // test can still call it.
        if (p) {
            EXPECT_EQ(p->SetUsageScenario(scenario, 0), want);
        }
        return p;
    }
    // "(none)" marks a failed or null read, kept apart from an empty string; the caller owns the
    // returned string and frees it with CoTaskMemFree.
    static std::string Text(ICredentialProviderCredential *c, DWORD field) {
        LPWSTR s = nullptr;
        if (FAILED(c->GetStringValue(field, &s)) || !s) return "(none)";
        std::string out = Narrow(s);
        CoTaskMemFree(s);
        return out;
    }
};

TEST_F(PasswordProviderTest, OffersTheConfiguredTilesAndGivesEveryReferenceBack) {
    password_provider::Settings s;
    s.tiles = {{"Alice Smith", "CONTOSO\\alice"}, {"Other user", ""}, {"Bob", "bob@contoso.com"}};
    s.autologon = true;
    // default_tile is an index into tiles, so 2 makes Bob the default.
    s.default_tile = 2;
    ASSERT_TRUE(password_provider::Configure(s));

    ICredentialProvider *p = Create(CPUS_LOGON);
    ASSERT_NE(p, nullptr);
    DWORD count = 0, def = 0;
    BOOL autologon = FALSE;
    ASSERT_EQ(p->GetCredentialCount(&count, &def, &autologon), S_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(def, 2u);
    EXPECT_TRUE(autologon);

    struct Want {
        const char *display, *user;
        CREDENTIAL_PROVIDER_FIELD_STATE user_state;
    } want[] = {{"Alice Smith", "CONTOSO\\alice", CPFS_HIDDEN},
                {"Other user", "", CPFS_DISPLAY_IN_SELECTED_TILE},
                {"Bob", "bob@contoso.com", CPFS_HIDDEN}};
    std::vector<ICredentialProviderCredential *> tiles;
    for (DWORD i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ICredentialProviderCredential *c = nullptr;
        ASSERT_EQ(p->GetCredentialAt(i, &c), S_OK);
        EXPECT_EQ(Text(c, PPF_DISPLAY_NAME), want[i].display);
        EXPECT_EQ(Text(c, PPF_USER_NAME), want[i].user);
        CREDENTIAL_PROVIDER_FIELD_STATE state;
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
        ASSERT_EQ(c->GetFieldState(PPF_USER_NAME, &state, &interactive), S_OK);
        EXPECT_EQ(state, want[i].user_state);
        tiles.push_back(c);
    }
    // The pointer is preset to a non-null value to prove that a failed call clears it.
    ICredentialProviderCredential *none = reinterpret_cast<ICredentialProviderCredential *>(1);
    EXPECT_EQ(p->GetCredentialAt(3, &none), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);

    // The counts track live objects in the provider library: one provider, plus one credential per
    // tile handed out.
    PasswordProviderCounts c = password_provider::ReadCounts();
    EXPECT_EQ(c.providers, 1);
    EXPECT_EQ(c.credentials, 3);
    // A credential the caller still holds outlives the provider; the last release frees it.
    p->Release();
    c = password_provider::ReadCounts();
    EXPECT_EQ(c.providers, 0);
    EXPECT_EQ(c.credentials, 3);
    // Releases may come in any order: after two of the three, 1 credential is left, and after the
    // third, 0.
    tiles[0]->Release();
    tiles[2]->Release();
    EXPECT_EQ(password_provider::ReadCounts().credentials, 1);
    tiles[1]->Release();
    c = password_provider::ReadCounts();
    EXPECT_EQ(c.credentials, 0);
}

TEST_F(PasswordProviderTest, WithoutSettingsItOffersTheEnabledLocalAccounts) {
    // With no settings configured, the tiles come from the machine's accounts, enabled ones only,
    // so disabled carol must be absent.
    ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Correct#1"), nullptr, nullptr, 0), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(PalAddAccount(nullptr, W("carol"), W("Correct#1"), nullptr, nullptr, PAL_ACCOUNT_DISABLED),
              DWORD(ERROR_SUCCESS));
    ASSERT_EQ(PalAddAccount(nullptr, W("j\u00F6rg"), W("Correct#1"), nullptr, nullptr, 0), DWORD(ERROR_SUCCESS));
    ICredentialProvider *p = Create(CPUS_LOGON);
    ASSERT_NE(p, nullptr);
    DWORD count = 0, def = 0;
    // autologon starts as TRUE so the check below shows that the call set it to FALSE.
    BOOL autologon = TRUE;
    ASSERT_EQ(p->GetCredentialCount(&count, &def, &autologon), S_OK);
    EXPECT_EQ(def, CREDENTIAL_PROVIDER_NO_DEFAULT);
    EXPECT_FALSE(autologon);
    std::vector<std::string> users;
    for (DWORD i = 0; i < count; ++i) {
        ICredentialProviderCredential *c = nullptr;
        ASSERT_EQ(p->GetCredentialAt(i, &c), S_OK);
        users.push_back(Text(c, PPF_USER_NAME));
        c->Release();
    }
    // Names come back qualified with the machine name, and the non-ASCII one comes back as UTF-8
    // after Narrow.
    EXPECT_NE(std::find(users.begin(), users.end(), "TARNWICK-PC\\alice"), users.end());
    EXPECT_EQ(std::find(users.begin(), users.end(), "TARNWICK-PC\\carol"), users.end());
    EXPECT_NE(std::find(users.begin(), users.end(), "TARNWICK-PC\\j\xC3\xB6rg"), users.end());
    p->Release();
}

// The tile packs what Windows' password tile submits; pal's LSA takes it as the user's logon.
TEST_F(PasswordProviderTest, TheTilePacksANegotiatePasswordLogonLsaAccepts) {
    ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Correct#1"), nullptr, nullptr, 0), DWORD(ERROR_SUCCESS));
    // Each scenario uses its own form of the user name and expects its own submit type in the
    // first ULONG of the serialization: 7 for unlock, 2 otherwise.
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        const char *user;
        ULONG message_type;
    } cases[] = {{CPUS_LOGON, ".\\alice", 2}, {CPUS_UNLOCK_WORKSTATION, "TARNWICK-PC\\alice", 7}, {CPUS_CREDUI, "alice", 2}};
    ULONG negotiate = 0;
    {
        HANDLE lsa = nullptr;
        ASSERT_EQ(LsaConnectUntrusted(&lsa), 0);
        char name[] = "Negotiate";
        // Length 9 counts the characters of "Negotiate" without the terminator; MaximumLength 10
        // includes it.
        LSA_STRING s = {9, 10, name};
        // The package number is looked up once, so the serialization's package can be compared
        // with the one LSA reports.
        ASSERT_EQ(LsaLookupAuthenticationPackage(lsa, &s, &negotiate), 0);
        LsaDeregisterLogonProcess(lsa);
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.user);
        password_provider::Settings s;
        s.tiles = {{"Alice", k.user}};
        ASSERT_TRUE(password_provider::Configure(s));
        // The legacy CLSID is the one the serialization must name back.
        ICredentialProvider *p = Create(k.scenario, S_OK, CLSID_WindowsPasswordProviderLegacy);
        ASSERT_NE(p, nullptr);
        DWORD count = 0, def = 0;
        BOOL autologon = FALSE;
        ASSERT_EQ(p->GetCredentialCount(&count, &def, &autologon), S_OK);
        ICredentialProviderCredential *c = nullptr;
        ASSERT_EQ(p->GetCredentialAt(0, &c), S_OK);
        ASSERT_EQ(c->SetStringValue(PPF_PASSWORD, W("Correct#1")), S_OK);
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {};
        LPWSTR status = nullptr;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_ERROR;
        ASSERT_EQ(c->GetSerialization(&response, &cpcs, &status, &icon), S_OK);
        EXPECT_EQ(response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        EXPECT_EQ(cpcs.clsidCredentialProvider, CLSID_WindowsPasswordProviderLegacy);
        EXPECT_EQ(cpcs.ulAuthenticationPackage, negotiate);
        // The buffer must hold at least a KERB_INTERACTIVE_UNLOCK_LOGON before its first ULONG is
        // read as the submit type.
        ASSERT_GE(cpcs.cbSerialization, sizeof(KERB_INTERACTIVE_UNLOCK_LOGON));
        EXPECT_EQ(*reinterpret_cast<ULONG *>(cpcs.rgbSerialization), k.message_type);
        HANDLE token = nullptr;
        NTSTATUS sub = 0;
        // pal's LSA must accept the packed buffer as a logon, as an unlock for the unlock
        // scenario; 0 is success.
        EXPECT_EQ(PalLsaInteractiveLogon(k.scenario == CPUS_UNLOCK_WORKSTATION ? Unlock : Interactive,
                                         cpcs.rgbSerialization, cpcs.cbSerialization, &token, &sub),
                  0);
        if (token) CloseHandle(token);
        // The serialization buffer belongs to the caller, which frees it with CoTaskMemFree.
        CoTaskMemFree(cpcs.rgbSerialization);
        c->Release();
        p->Release();
    }
    // Every credential handed out in the loop has been released.
    EXPECT_EQ(password_provider::ReadCounts().credentials, 0);
}

TEST_F(PasswordProviderTest, SwitchesMakeItFailWhereTheTestSays) {
    password_provider::Settings s;
    s.tiles = {{"Alice", "alice"}, {"Bob", "bob"}};
    // fail_credential_at makes index 1 fail with E_OUTOFMEMORY and a null out pointer.
    s.fail_credential_at = 1;
    ASSERT_TRUE(password_provider::Configure(s));
    ICredentialProvider *p = Create(CPUS_LOGON);
    ASSERT_NE(p, nullptr);
    // One is subtracted for the provider just made, so the final difference counts all three
    // providers created in this test.
    const long created_before = password_provider::ReadCounts().providers_created - 1;
    DWORD count = 0, def = 0;
    BOOL autologon = FALSE;
    ASSERT_EQ(p->GetCredentialCount(&count, &def, &autologon), S_OK);
    ICredentialProviderCredential *c = nullptr;
    EXPECT_EQ(p->GetCredentialAt(1, &c), E_OUTOFMEMORY);
    EXPECT_EQ(c, nullptr);
    p->Release();

    // Settings add up: this Configure keeps the tiles and the failing index, and also makes
    // GetCredentialCount fail and zero count, which is preset to 7.
    s.get_credential_count_result = E_ACCESSDENIED;
    ASSERT_TRUE(password_provider::Configure(s));
    p = Create(CPUS_UNLOCK_WORKSTATION);
    ASSERT_NE(p, nullptr);
    count = 7;
    EXPECT_EQ(p->GetCredentialCount(&count, &def, &autologon), E_ACCESSDENIED);
    EXPECT_EQ(count, 0u);
    p->Release();

    s.set_usage_scenario_result = E_FAIL;
    ASSERT_TRUE(password_provider::Configure(s));
    // SetUsageScenario fails as configured, but Create still returns the object to probe.
    p = Create(CPUS_CREDUI, E_FAIL);
    ASSERT_NE(p, nullptr);
    // PLAP and a raw value outside the named scenarios get their own errors, not the configured
    // E_FAIL.
    EXPECT_EQ(p->SetUsageScenario(CPUS_PLAP, 0), E_NOTIMPL);
    EXPECT_EQ(p->SetUsageScenario(static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(6), 0), E_INVALIDARG);
    p->Release();
    PasswordProviderCounts counts = password_provider::ReadCounts();
    EXPECT_EQ(counts.providers, 0);
    EXPECT_EQ(counts.credentials, 0);
    EXPECT_EQ(counts.providers_created - created_before, 3);
}

}  // namespace
