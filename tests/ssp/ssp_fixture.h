// The self-service tile on a fresh machine: the built Tarnwick.CP.SSP, either called through its own exports
// (with a recording event sink in LogonUI's place) or loaded by the LogonUI host with the filter, the
// web-browser control and, when a test wants the portal, the identity-server stand-in's pages.
#pragma once

#include <windows.h>
#include <credentialprovider.h>
#include <ntsecapi.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Credential.h"
#include "Provider.h"
#include "child_process.h"
#include "com_module.h"
#include "identity_server/mfa.h"
#include "identity_server_fixture.h"
#include "log_fixture.h"
#include "logonui/host.h"
#include "machine.h"
#include "test_util.h"
#include "web_browser.h"

namespace ssptest {

using tw::testing::Wide;

// Class ID of the filter component. ServesOnlyItsClassAndUnloadsWhenNothingLives asks the tile
// module's GetClassObject for it and expects CLASS_E_CLASSNOTAVAILABLE, which shows the module
// serves the provider class alone.
inline constexpr GUID kFilter = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE9}};
inline constexpr char kWindowClass[] = "Quor_MFAWnd";
// Upper bound in milliseconds, 20 seconds, for waiting on host events and on the portal window to
// appear.
inline constexpr int kWaitMs = 20000;

// What LogonUI would be told by the tile, and the owner window it lends.
class RecordingEvents final : public ICredentialProviderCredentialEvents {
public:
    // One SetFieldString call as the tile made it: the field ID and the text, narrowed, with a
    // null text stored as an empty string. Tests can then check both which field was rewritten and
    // to what.
    struct Change {
        DWORD field;
        std::string text;
    };
    // Hands out this same object for IUnknown and the events interface, taking a reference each
    // time; any other IID gets a null pointer and E_NOINTERFACE.
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == __uuidof(ICredentialProviderCredentialEvents)) {
            *ppv = static_cast<ICredentialProviderCredentialEvents *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release only count and never delete. A test can compare refs with its starting
    // value after UnAdvise to see that the tile gave back every reference it took.
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    IFACEMETHODIMP_(ULONG) Release() override { return --refs; }  // lives on the test's stack
    // State changes are accepted and dropped; only string changes and owner-window requests are
    // recorded.
    IFACEMETHODIMP SetFieldState(ICredentialProviderCredential *, DWORD, CREDENTIAL_PROVIDER_FIELD_STATE) override {
        return S_OK;
    }
    IFACEMETHODIMP SetFieldInteractiveState(ICredentialProviderCredential *, DWORD,
                                            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
        return S_OK;
    }
    // Clearing the password field on deselect or after a failed result arrives here, so tests
    // count these entries; leaving a handed-over tile yields exactly one entry, field 2 with "".
    IFACEMETHODIMP SetFieldString(ICredentialProviderCredential *, DWORD field, LPCWSTR text) override {
        changes.push_back({field, tw::testing::Narrow(text ? text : W(""))});
        return S_OK;
    }
    IFACEMETHODIMP SetFieldCheckbox(ICredentialProviderCredential *, DWORD, BOOL, LPCWSTR) override { return S_OK; }
    IFACEMETHODIMP SetFieldBitmap(ICredentialProviderCredential *, DWORD, HBITMAP) override { return S_OK; }
    IFACEMETHODIMP SetFieldComboBoxSelectedItem(ICredentialProviderCredential *, DWORD, DWORD) override { return S_OK; }
    IFACEMETHODIMP DeleteFieldComboBoxItem(ICredentialProviderCredential *, DWORD, DWORD) override { return S_OK; }
    IFACEMETHODIMP AppendFieldComboBoxItem(ICredentialProviderCredential *, DWORD, LPCWSTR) override { return S_OK; }
    IFACEMETHODIMP SetFieldSubmitButton(ICredentialProviderCredential *, DWORD, DWORD) override { return S_OK; }
    // Counts each request for an owner window and lends none by writing null; tests that expect no
    // portal window check that the count stays 0.
    IFACEMETHODIMP OnCreatingWindow(HWND *owner) override {
        ++windowsAsked;
        if (owner) *owner = nullptr;
        return S_OK;
    }

    // Starts at 1 for the test's own reference, so a balanced Advise and UnAdvise leaves it at 1.
    std::atomic<ULONG> refs{1};
    std::vector<Change> changes;
    int windowsAsked = 0;
};

// Each test gets a fresh logging machine under the tile's log name and COM in a single-threaded
// apartment. The module, identity server and host are made lazily and released in TearDown.
class SspTest : public tw::testing::LoggingMachineTest {
protected:
    SspTest() : LoggingMachineTest("TARNWICK_CP_SSP") {}

    void SetUp() override {
        LoggingMachineTest::SetUp();
        // Requiring S_OK rather than S_FALSE fails the test if COM was already initialised on this
        // thread.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override {
        // Host and module go before CoUninitialize so the COM objects they hold are released while
        // COM is still up; the server stops after them, and the environment variable is removed so
        // it does not reach the next test.
        host_.reset();
        module_.reset();
        CoUninitialize();
        if (server_) server_->Stop();
        unsetenv("PAL_REMOTE_SESSION");
        LoggingMachineTest::TearDown();
    }

    // ---- the module through its exports ----

    void LoadModule() {
        // The module loads once per test and later calls reuse it. Every provider made in one test
        // therefore comes from the same module, and CanUnloadNow counts all of their objects.
        if (!module_) module_ = std::make_unique<tw::testing::ComModule>("Tarnwick.CP.SSP.so");
        ASSERT_TRUE(module_->Loaded());
    }
    // A failed ASSERT inside LoadModule only leaves LoadModule, so Loaded is checked again here
    // and null is returned; callers assert the result is non-null and own the reference.
    ICredentialProvider *NewProvider() {
        LoadModule();
        return module_->Loaded() ? module_->Create<ICredentialProvider>(CLSID_SspProvider) : nullptr;
    }
    // The provider's tile at index after the scenario was set.
    static ICredentialProviderCredential *Tile(ICredentialProvider *provider, DWORD index = 0) {
        // GetCredentialCount is called before GetCredentialAt and its counts are discarded.
        // Failures are only EXPECTed, so a null tile can come back; callers assert on it and
        // Release what they get.
        DWORD count = 0, def = 0;
        BOOL autologon = FALSE;
        EXPECT_EQ(provider->GetCredentialCount(&count, &def, &autologon), S_OK);
        ICredentialProviderCredential *tile = nullptr;
        EXPECT_EQ(provider->GetCredentialAt(index, &tile), S_OK);
        return tile;
    }
    static std::string Text(ICredentialProviderCredential *tile, DWORD field) {
        PWSTR text = nullptr;
        if (FAILED(tile->GetStringValue(field, &text))) return "<none>";
        std::string out = tw::testing::Narrow(text);
        CoTaskMemFree(text);
        return out;
    }

    // ---- the machine ----

    static void Register(bool filter, bool webBrowser = true) {
        // Only the self-service tile is registered, with the other components switched off and the
        // filter and web-browser control as asked; lib_dir is the folder of the built module.
        twmachine::RegisterOptions options;
        options.qr_tile = options.qr_renderer = options.tarnwickap = false;
        options.ssp_tile = true;
        options.filter = filter;
        options.web_browser = webBrowser;
        options.lib_dir = std::filesystem::path(tw::testing::LibPath("Tarnwick.CP.SSP.so")).parent_path().string();
        std::string error;
        ASSERT_TRUE(twmachine::RegisterQrTile(options, &error)) << error;
    }
    static void SetMachineText(LPCWSTR key, LPCWSTR name, const WString &value) {
        // The byte size counts the terminating null: "kiosk", 5 characters, is written as 12
        // bytes.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
    }
    void StartServer() {
        std::string error;
        server_ = tw::testing::StartMachineIdentityServer(root(), "app-ssp", "secret-of-the-ssp-app", &error);
        ASSERT_TRUE(server_) << error;
        identity_server::AddMfaRoutes(*server_);
        SetSettingValue("BaseURL", "127.0.0.1:" + std::to_string(server_->port()));
    }
    // Reads the server's port, so StartServer must have run first.
    std::string PortalUrl() const { return "https://127.0.0.1:" + std::to_string(server_->port()) + "/boarding?source=wcp"; }

    logonui::Host &StartHost(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                             std::optional<logonui::Serialization> serialization = std::nullopt) {
        // Replaces any earlier host. A failed Start is only EXPECTed, so the host is returned
        // either way.
        host_ = std::make_unique<logonui::Host>();
        logonui::Options options;
        options.scenario = scenario;
        options.serialization_in = std::move(serialization);
        EXPECT_EQ(host_->Start(options), S_OK);
        return *host_;
    }
    // The browser control's navigations, read back from the records it leaves under the machine
    // root.
    std::vector<web_browser::NavigationRecord> Navigations() { return web_browser::ReadNavigationRecords(root()); }

    std::unique_ptr<tw::testing::ComModule> module_;
    std::unique_ptr<identity_server::Server> server_;
    std::unique_ptr<logonui::Host> host_;
};

}  // namespace ssptest
