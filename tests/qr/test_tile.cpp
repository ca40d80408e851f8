// The QR provider and its credential in process: scenarios, descriptors, default tile, fields, layouts,
// links and images, with a recorder in place of LogonUI's event sinks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <shlguid.h>
#include <winuser.h>
#include <nlohmann/json.hpp>

#include "Credential.h"
#include "Package.h"
#include "Provider.h"
#include "QrRenderer.h"
#include "Signin.h"
#include "Workers.h"
#include "bytes.h"
#include "com_server.h"
#include "child_process.h"
#include "language_cache.h"
#include "logon_packing.h"
#include "machine.h"
#include "solid_png.h"
#include "tile_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::EventsRecorder;

// A small RGBA PNG of one colour, as base64.
std::string PngBase64(int w, int h, uint32_t rgba) { return EncodeBase64(tw::testing::SolidPng(w, h, rgba)); }

// Opens or creates the key for writing, then stores the value as a REG_SZ. The size is in bytes
// and counts the terminating null, so "alice" takes (5 + 1) * 2 = 12 bytes. ASSERT_EQ in a void
// function only returns from this helper, so a failed create skips the write and the test itself
// carries on.
void WriteReg(HKEY root, const WString &path, LPCWSTR name, const WString &value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

// Sets a DWORD switch under the renderer's HKLM key. The images test sets "Fail" to 1 so that
// rendering a QR code comes back without an image.
void SetRendererSwitch(LPCWSTR name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Tarnwick Standins\\QrRenderer"), 0, nullptr, 0, KEY_WRITE, nullptr,
                    &key, nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
    RegCloseKey(key);
}

// Each test gets a logging machine test base, a recorder in place of LogonUI's credential and
// provider event sinks, and a list of every provider it created, so that TearDown can release them
// all.
class TileTest : public tw::testing::LoggingMachineTest {
protected:
    TileTest() : LoggingMachineTest("TARNWICK_CP_QR") {}

    // COM is initialised as a single-threaded apartment for each test. DllModuleHandle points at
    // the test executable, so resource lookups for the built-in tile image resolve in this
    // program.
    void SetUp() override {
        LoggingMachineTest::SetUp();
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // The built-in tile image is a resource of this program here, as it is of the DLL in LogonUI.
        DllModuleHandle = GetModuleHandleW(nullptr);
    }
    // Providers are unadvised and released first, then the workers get up to 10000 ms to go idle.
    // After that the process-wide flags bAutoLogonPending and bTileSelected are reset so that no
    // test inherits them. COM is uninitialised only once every COM object is gone.
    void TearDown() override {
        for (ICredentialProvider *p : providers_) {
            p->UnAdvise();
            p->Release();
        }
        providers_.clear();
        WaitForWorkersIdle(10000);
        bAutoLogonPending = 0;
        bTileSelected = 0;
        CoUninitialize();
        LoggingMachineTest::TearDown();
    }

    // Writes the default value of the renderer CLSID's InprocServer32 key as the path of the
    // QrRenderer.so library. The wide string is built by widening each char of the path. Tests
    // that need real QR images or the expand call must call this before creating the tile.
    void RegisterRenderer() {
        WString key = W("CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003F7}\\InprocServer32");
        std::string lib = tw::testing::LibPath("QrRenderer.so");
        WriteReg(HKEY_CLASSES_ROOT, key, nullptr, WString(lib.begin(), lib.end()));
    }

    // Every provider is recorded in providers_, so TearDown unadvises and releases it. A test that
    // releases one itself must also erase it from the list. EXPECT_EQ lets the test go on even if
    // creation fails.
    ICredentialProvider *NewProvider() {
        ICredentialProvider *p = nullptr;
        EXPECT_EQ(CreateProviderInstance(IID_ICredentialProvider, reinterpret_cast<void **>(&p)), S_OK);
        providers_.push_back(p);
        return p;
    }

    // A provider at the scenario with its credential advised to the recorder.
    CWinCredential *Tile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON, bool advise = true) {
        ICredentialProvider *p = NewProvider();
        EXPECT_EQ(p->SetUsageScenario(cpus, 0), S_OK);
        // The recorder becomes the provider's events sink, with 7 as the advise context.
        p->Advise(&recorder_, 7);
        ICredentialProviderCredential *c = nullptr;
        EXPECT_EQ(p->GetCredentialAt(0, &c), S_OK);
        // With advise false the credential has no events sink, so nothing it shows reaches the
        // recorder.
        if (advise) c->Advise(&recorder_);
        // The cast relies on GetCredentialAt handing out the CWinCredential object itself.
        // credential_ stays valid after the Release below only because the provider still holds a
        // reference.
        credential_ = static_cast<CWinCredential *>(c);
        c->Release();  // the provider keeps it
        return credential_;
    }

    // Returns only the display state. The interactive state is fetched because GetFieldState
    // requires both outputs, and is then discarded.
    CREDENTIAL_PROVIDER_FIELD_STATE State(DWORD id) {
        CREDENTIAL_PROVIDER_FIELD_STATE s{};
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE i{};
        EXPECT_EQ(credential_->GetFieldState(id, &s, &i), S_OK);
        return s;
    }

    // Collects what the credential pushes: field states, strings, bitmap counts and images,
    // guarded by its own mutex, plus an optional onRelease hook.
    EventsRecorder recorder_;
    std::vector<ICredentialProvider *> providers_;
    // Not owned: it points into the provider most recently made by Tile and lives as long as that
    // provider.
    CWinCredential *credential_ = nullptr;
};

// Each case uses a fresh provider. count starts at 9 and autoLogon at TRUE so the test notices
// when GetCredentialCount fails to overwrite them. A refused scenario still answers
// GetCredentialCount with S_OK and a count of 0, and then GetCredentialAt(0) fails with
// E_INVALIDARG. The value 77 lies outside the enumeration and is refused like CPUS_INVALID and
// CPUS_PLAP.
TEST_F(TileTest, ScenariosAcceptedAndRefused) {
    struct Case {
        int scenario;
        HRESULT hr;
        DWORD count;
    } cases[] = {{CPUS_LOGON, S_OK, 1},        {CPUS_UNLOCK_WORKSTATION, S_OK, 1}, {CPUS_CREDUI, S_OK, 1},
                 {CPUS_CHANGE_PASSWORD, E_NOTIMPL, 0}, {CPUS_INVALID, E_INVALIDARG, 0}, {CPUS_PLAP, E_INVALIDARG, 0},
                 {77, E_INVALIDARG, 0}};
    for (const Case &c : cases) {
        ICredentialProvider *p = NewProvider();
        EXPECT_EQ(p->SetUsageScenario(static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(c.scenario), 0), c.hr) << c.scenario;
        DWORD count = 9, def = 0;
        BOOL autoLogon = TRUE;
        EXPECT_EQ(p->GetCredentialCount(&count, &def, &autoLogon), S_OK);
        EXPECT_EQ(count, c.count) << c.scenario;
        ICredentialProviderCredential *cred = nullptr;
        EXPECT_EQ(p->GetCredentialAt(0, &cred), c.count ? S_OK : E_INVALIDARG);
        if (cred) cred->Release();
    }
    // Expects the host line logged for the scenario value 3, along with the process.
    EXPECT_TRUE(Logged("ProviderHost: QR cpus=3 process="));
    // No renderer is registered in this test, so reading its InprocServer32 value fails with error
    // 2 (ERROR_FILE_NOT_FOUND).
    EXPECT_TRUE(Logged("InprocServer32='(read failed: 2)' wrapped=no nam_module=not loaded"));
}

// Both providers live in one process. The second, set to a different scenario, must still report
// its one credential while the first is alive.
TEST_F(TileTest, SecondProviderInOneProcessStillShowsItsTile) {
    ICredentialProvider *first = NewProvider();
    ASSERT_EQ(first->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    ICredentialProvider *second = NewProvider();
    ASSERT_EQ(second->SetUsageScenario(CPUS_UNLOCK_WORKSTATION, 0), S_OK);
    DWORD count = 0, def = 0;
    BOOL autoLogon = FALSE;
    ASSERT_EQ(second->GetCredentialCount(&count, &def, &autoLogon), S_OK);
    EXPECT_EQ(count, 1u);
    // The process-wide pointer follows the live provider.
    first->Release();
    // The first provider is erased from providers_ so that TearDown does not release it a second
    // time.
    providers_.erase(providers_.begin());
    // AcquireMainProvider returns a counted reference, which ComRef releases when the test ends.
    ComRef<CWinProvider> main(AcquireMainProvider());
    EXPECT_EQ(static_cast<ICredentialProvider *>(main.get()), second);
}

// Descriptors come from the provider before any usage scenario is set. The ten field IDs equal
// their indexes, and only the tile image carries the logo GUID. Each label and each descriptor is
// CoTaskMem memory that the caller frees.
TEST_F(TileTest, TenDescriptorsWithLanguageLabels) {
    ICredentialProvider *p = NewProvider();
    DWORD count = 0;
    ASSERT_EQ(p->GetFieldDescriptorCount(&count), S_OK);
    ASSERT_EQ(count, 10u);
    const CREDENTIAL_PROVIDER_FIELD_TYPE types[] = {CPFT_TILE_IMAGE,    CPFT_LARGE_TEXT,   CPFT_SMALL_TEXT,
                                                    CPFT_EDIT_TEXT,     CPFT_PASSWORD_TEXT, CPFT_SUBMIT_BUTTON,
                                                    CPFT_COMMAND_LINK,  CPFT_COMMAND_LINK, CPFT_COMMAND_LINK,
                                                    CPFT_SMALL_TEXT};
    for (DWORD i = 0; i < 10; ++i) {
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *d = nullptr;
        ASSERT_EQ(p->GetFieldDescriptorAt(i, &d), S_OK);
        EXPECT_EQ(d->dwFieldID, i);
        EXPECT_EQ(d->cpft, types[i]);
        // Each label is the localized text of that field's labelKey in TileFieldTable.
        EXPECT_EQ(WString(d->pszLabel), GetLocalizedText(TileFieldTable[i].labelKey)) << i;
        EXPECT_TRUE(IsEqualGUID(d->guidFieldType, i == 0 ? CPFG_CREDENTIAL_PROVIDER_LOGO : GUID_NULL));
        CoTaskMemFree(d->pszLabel);
        CoTaskMemFree(d);
    }
    // The password label key must resolve to a non-empty text.
    EXPECT_FALSE(GetLocalizedText("Sentrel.Qr.Label.Password").empty());
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *d = nullptr;
    // One past the last index, and a null output pointer, are both refused.
    EXPECT_EQ(p->GetFieldDescriptorAt(10, &d), E_INVALIDARG);
    EXPECT_EQ(p->GetFieldDescriptorAt(0, nullptr), E_INVALIDARG);
}

// All cases run on the same provider and the same registry value. The missing-value case comes
// first, before anything is written. A match ignores case but needs the braces. A different GUID,
// or the right GUID without braces, gives no default. None of the cases reports auto-logon.
TEST_F(TileTest, DefaultTileFromLastLoggedOnProviderAndOneAutoLogon) {
    ICredentialProvider *p = NewProvider();
    ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    const WString logonUi = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI");
    struct Case {
        const WCHAR *last;  // null: value missing
        DWORD expected;
    } cases[] = {{nullptr, CREDENTIAL_PROVIDER_NO_DEFAULT},
                 {W("{5E17A0C4-9D2B-4F63-8A51-0000000003F0}"), 0},
                 {W("{5e17a0c4-9d2b-4f63-8a51-0000000003f0}"), 0},
                 {W("{5E17A0C4-9D2B-4F63-8A51-0000000003F1}"), CREDENTIAL_PROVIDER_NO_DEFAULT},
                 {W("5E17A0C4-9D2B-4F63-8A51-0000000003F0"), CREDENTIAL_PROVIDER_NO_DEFAULT}};
    for (const Case &c : cases) {
        if (c.last) WriteReg(HKEY_LOCAL_MACHINE, logonUi, W("LastLoggedOnProvider"), c.last);
        DWORD count = 0, def = 5;
        BOOL autoLogon = TRUE;
        ASSERT_EQ(p->GetCredentialCount(&count, &def, &autoLogon), S_OK);
        EXPECT_EQ(def, c.expected);
        EXPECT_FALSE(autoLogon);
    }
    // A finished remote approval is reported as auto-logon exactly once.
    bAutoLogonPending = 1;
    DWORD count = 0, def = 5;
    BOOL autoLogon = FALSE;
    p->GetCredentialCount(&count, &def, &autoLogon);
    EXPECT_EQ(def, 0u);
    EXPECT_TRUE(autoLogon);
    p->GetCredentialCount(&count, &def, &autoLogon);
    EXPECT_FALSE(autoLogon);
}

// Field IDs run from 0 to 9. ID 10 and a null state output are refused.
TEST_F(TileTest, FieldAccessRules) {
    Tile();
    CREDENTIAL_PROVIDER_FIELD_STATE s;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE i;
    EXPECT_EQ(credential_->GetFieldState(10, &s, &i), E_INVALIDARG);
    EXPECT_EQ(credential_->GetFieldState(1, nullptr, &i), E_INVALIDARG);
    DWORD adjacent = 0;
    // Field 5, the submit button, is placed next to field 4, the password. Asking for any field
    // other than the submit button fails.
    EXPECT_EQ(credential_->GetSubmitButtonValue(5, &adjacent), S_OK);
    EXPECT_EQ(adjacent, 4u);
    EXPECT_EQ(credential_->GetSubmitButtonValue(4, &adjacent), E_INVALIDARG);
    struct Case {
        DWORD id;
        HRESULT hr;
    } sets[] = {{1, E_INVALIDARG}, {5, E_INVALIDARG}, {6, E_INVALIDARG}, {3, S_OK}, {4, S_OK}, {10, E_INVALIDARG}};
    // Only fields 3 and 4, the edit and password boxes, accept typed text. Labels, links and
    // out-of-range IDs are refused.
    for (const Case &c : sets) EXPECT_EQ(credential_->SetStringValue(c.id, W("typed")), c.hr) << c.id;
    EXPECT_EQ(credential_->FieldText(3), W("typed"));
    LPWSTR text = nullptr;
    // The tile image (0) and the last small text (9) give no string, and the output stays null on
    // failure.
    EXPECT_TRUE(FAILED(credential_->GetStringValue(0, &text)));
    EXPECT_EQ(text, nullptr);
    EXPECT_TRUE(FAILED(credential_->GetStringValue(9, &text)));
    ASSERT_EQ(credential_->GetStringValue(1, &text), S_OK);
    EXPECT_EQ(WString(text), GetLocalizedText("Sentrel.PasswordlessLogin"));
    CoTaskMemFree(text);
    // No field is a checkbox, so each of these IDs answers E_NOTIMPL even with null outputs.
    for (DWORD id : {0u, 5u, 9u})
        EXPECT_EQ(credential_->GetCheckboxValue(id, nullptr, nullptr), E_NOTIMPL);
}

// What links 6, 7 and 8 show in each layout.
TEST_F(TileTest, LinksPerLayoutAndScenario) {
    // The link cycle runs through online, expanded options, push sent, cancel, then offline
    // reached by link 8, with each step's states and texts checked.
    const auto shown = CPFS_DISPLAY_IN_SELECTED_TILE;
    const auto hidden = CPFS_HIDDEN;
    Tile(CPUS_LOGON);
    credential_->ShowOnlineLayout();
    EXPECT_EQ(State(6), shown);
    EXPECT_EQ(State(7), shown);
    EXPECT_EQ(State(8), hidden);
    EXPECT_EQ(credential_->FieldText(6), W("Refresh"));
    EXPECT_EQ(credential_->FieldText(7), GetProviderText("Sentrel.Qr.Link.SignInOptions", W("Sign-in options")));

    // Clicking link 7 expands the options even though it returns E_NOTIMPL.
    EXPECT_EQ(credential_->CommandLinkClicked(7), E_NOTIMPL);  // expands the options
    EXPECT_EQ(State(7), shown);
    EXPECT_EQ(State(8), shown);
    EXPECT_EQ(credential_->FieldText(7), GetProviderText("Sentrel.Qr.Link.SendPush", W("Send Push Notification")));
    EXPECT_EQ(credential_->FieldText(8), GetLocalizedText("Sentrel.Qr.Link.OfflineMode"));

    credential_->ShowPushSentLayout();
    EXPECT_EQ(State(6), hidden);
    EXPECT_EQ(credential_->FieldText(7), GetProviderText("Sentrel.Qr.Link.ResendPush", W("Resend Push Notification")));
    EXPECT_EQ(credential_->FieldText(8), GetProviderText("Sentrel.Qr.Link.GoBack", W("Go back")));
    // Link 8 cancels the pending push: online layout with the options collapsed.
    credential_->CommandLinkClicked(8);
    EXPECT_TRUE(Logged("Go back (cancel pending push) clicked."));
    EXPECT_EQ(State(6), shown);
    EXPECT_EQ(State(8), hidden);
    EXPECT_EQ(credential_->FieldText(7), GetProviderText("Sentrel.Qr.Link.SignInOptions", W("Sign-in options")));

    // Expanded again, link 8 chooses the Device PIN: offline layout with a way back.
    credential_->CommandLinkClicked(7);
    credential_->CommandLinkClicked(8);
    EXPECT_TRUE(Logged("Device PIN Login link clicked."));
    EXPECT_TRUE(credential_->IsOffline());
    EXPECT_EQ(State(6), hidden);
    EXPECT_EQ(State(7), shown);
    EXPECT_EQ(State(8), hidden);
    EXPECT_EQ(State(3), shown);
    EXPECT_EQ(State(4), shown);
    EXPECT_EQ(State(5), shown);
    EXPECT_EQ(credential_->FieldText(7), GetProviderText("Sentrel.Qr.Link.GoBack", W("Go back")));
    // While offline, GetFieldState hides 6 and 8 whatever is stored.
    credential_->ChangeFieldState(6, shown);
    EXPECT_EQ(State(6), hidden);
}

// Offline entered directly through ShowOfflineLayout hides all three links, unlike offline reached
// through link 8, where link 7 stays as Go back.
TEST_F(TileTest, OfflineWithoutNetworkShowsNoLinks) {
    Tile(CPUS_LOGON);
    credential_->ShowOfflineLayout();
    EXPECT_EQ(State(6), CPFS_HIDDEN);
    EXPECT_EQ(State(7), CPFS_HIDDEN);
    EXPECT_EQ(State(8), CPFS_HIDDEN);
    EXPECT_EQ(credential_->FieldText(2), GetProviderText("Sentrel.Qr.Offline.Help.OfflineNetwork",
                                                         W("You are offline. Enter your Device PIN or Recovery Code.")));
    // A status message is not shown while offline and nothing becomes pending.
    credential_->ShowStatusMessage("not shown");
    EXPECT_NE(credential_->FieldText(2), W("not shown"));
    // An approval fills the tile and ends the offline layout for serialization.
    credential_->SetAutoLogonCredentials(W("alice"), W(""));
    EXPECT_FALSE(credential_->IsOffline());
    EXPECT_EQ(credential_->FieldText(1), W("alice"));
}

// The renderer must be registered because link 8 in the credential prompt hands the enlarged QR
// code to it.
TEST_F(TileTest, CredentialPromptKeepsExpandLinkAndNoSignInOptions) {
    RegisterRenderer();
    Tile(CPUS_CREDUI);
    credential_->ShowOnlineLayout();
    EXPECT_EQ(State(6), CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(State(7), CPFS_HIDDEN);
    EXPECT_EQ(credential_->FieldText(8), GetLocalizedText("Sentrel.Qr.Link.ExpandQr"));
    // In this scenario link 7 stays hidden even after a click.
    credential_->CommandLinkClicked(7);
    EXPECT_EQ(State(7), CPFS_HIDDEN);
    credential_->CommandLinkClicked(8);  // the enlarged QR code, drawn by the renderer
    // The renderer writes one JSON record per call to a host file, and the expand call must appear
    // among them.
    std::string record = tw::testing::ReadHostFile(host("standins/qr-renderer/rendered.jsonl"));
    EXPECT_NE(record.find("\"call\":\"expand\""), std::string::npos) << record;
}

// The package lives in a Languages folder under the BaseDirectory setting and is named by the
// Language setting. For each text the file is rewritten with that text as the value of the offline
// help key. The texts are the key itself, the package's own path, a text naming the file, and a
// drive path. Each one leaves the built-in English help text in place.
TEST_F(TileTest, OfflineHelpTextFallsBackForBrokenPackages) {
    std::filesystem::create_directories(host("drive_c/Program Files/Kelvaro/Languages"));
    SetSettingValue("BaseDirectory", "C:\\Program Files\\Kelvaro");
    SetSettingValue("Language", "en");
    const char *broken[] = {"Sentrel.Qr.Offline.Help.OfflineNetwork", "C:\\Program Files\\Kelvaro\\Languages\\en.json",
                            "see en.json", "D:/x"};
    Tile(CPUS_LOGON);
    for (const char *text : broken) {
        std::ofstream(host("drive_c/Program Files/Kelvaro/Languages/en.json"), std::ios::trunc)
            << nlohmann::json{{"Sentrel.Qr.Offline.Help.OfflineNetwork", text}}.dump();
        // Moving the clock 6000 ms forward each round makes the package reload the rewritten file.
        // The offset is reset to 0 at the end so later tests see real time.
        PalSetClockOffsetMs(PalGetClockOffsetMs() + 6000);  // past the package's reload check
        credential_->ShowOfflineLayout();
        EXPECT_EQ(credential_->FieldText(2), W("You are offline. Enter your Device PIN or Recovery Code.")) << text;
    }
    PalSetClockOffsetMs(0);
}

// Images reach LogonUI only through the events sink, and each push is counted by the recorder.
// images[0] is read as the most recent image.
TEST_F(TileTest, ImagesFromRendererThumbnailAndBuiltIn) {
    RegisterRenderer();
    Tile(CPUS_LOGON);
    // Before Advise nothing is pushed.
    ICredentialProviderCredential *c = credential_;
    // Without a sink SetBitmapValue only logs, and bitmapCount stays 0.
    c->UnAdvise();
    credential_->SetBitmapValue("");
    EXPECT_TRUE(Logged("SetBitmapValue: _pCredProvCredentialEvents is NULL"));
    EXPECT_EQ(recorder_.bitmapCount, 0);
    c->Advise(&recorder_);

    // No thumbnail: the built-in 384 x 384 image.
    credential_->SetBitmapValue("");
    ASSERT_EQ(recorder_.bitmapCount, 1);
    EXPECT_EQ(recorder_.images[0].width, 384);
    EXPECT_EQ(recorder_.images[0].height, 384);

    // A QR code from the renderer, and the same image behind a data-URL header.
    credential_->RenderAndShowQr("tarnwick://passwordless/abc?t=T&url=https://id.example");
    ASSERT_EQ(recorder_.bitmapCount, 2);
    auto qr = recorder_.images[0];
    EXPECT_GT(qr.width, 100);
    // The data-URL header is removed before decoding, so the same base64 gives the same pixels.
    // This is the third push.
    credential_->SetBitmapValue("data:image/png;base64," + credential_->QrImageText());
    EXPECT_EQ(recorder_.images[0].pixels, qr.pixels);
    // Undecodable text changes nothing.
    credential_->SetBitmapValue("not an image");
    EXPECT_EQ(recorder_.bitmapCount, 3);

    // Renderer failing or missing: empty image text and the tile image.
    SetRendererSwitch(W("Fail"), 1);
    credential_->RenderAndShowQr("tarnwick://passwordless/x");
    EXPECT_EQ(credential_->QrImageText(), "");
    EXPECT_EQ(recorder_.images[0].width, 384);
    // Deleting the CLSID tree makes creating the renderer fail, and the result is logged and
    // answered with the tile image.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, W("CLSID\\{5E17A0C4-9D2B-4F63-8A51-0000000003F7}"));
    credential_->RenderAndShowQr("tarnwick://passwordless/y");
    EXPECT_TRUE(Logged("Failed to create DotNetCOMPtr"));
    EXPECT_EQ(recorder_.images[0].width, 384);
}

// The thumbnail is a base64 PNG of 20 by 10 stored as QRThumbnail under the provider's key. The
// decode counter and the GDI live-object counter are sampled before the calls so that only their
// growth is measured.
TEST_F(TileTest, BrandingThumbnailDecodedOnceAndKeptWhenBroken) {
    Tile(CPUS_LOGON);
    const WString cpKey = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
                            "{5E17A0C4-9D2B-4F63-8A51-0000000003F0}");
    std::string red = PngBase64(20, 10, 0xFF0000FF);
    WriteReg(HKEY_LOCAL_MACHINE, cpKey, W("QRThumbnail"), WString(red.begin(), red.end()));
    LONG decodes = PalGdiplusDecodeCount();
    LONG live = PalGdiLiveObjectCount();
    HBITMAP a = nullptr, b = nullptr;
    // Two calls give two distinct handles, each owned by the caller and deleted below, yet only
    // one decode happens because the decoded bitmap is cached.
    ASSERT_EQ(credential_->GetBitmapValue(0, &a), S_OK);
    ASSERT_EQ(credential_->GetBitmapValue(0, &b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(PalGdiplusDecodeCount() - decodes, 1);
    BITMAP bm = {};
    ASSERT_TRUE(GetObjectW(a, sizeof(bm), &bm));
    EXPECT_EQ(bm.bmWidth, 20);
    DeleteObject(a);
    DeleteObject(b);
    // After the caller's handles are deleted, at most one GDI object more than before may remain:
    // the cached bitmap.
    EXPECT_LE(PalGdiLiveObjectCount(), live + 1);  // only the cached one stays

    // Broken text keeps the last good thumbnail; it is decoded again on each call.
    WriteReg(HKEY_LOCAL_MACHINE, cpKey, W("QRThumbnail"), W("AAAA"));
    HBITMAP c = LoadTileBitmap();
    ASSERT_TRUE(GetObjectW(c, sizeof(bm), &bm));
    EXPECT_EQ(bm.bmWidth, 20);
    DeleteObject(c);

    // A picture wider than outside pictures may be is refused by its size, before decoding: the last good one stays.
    // One at the limit is shown.
    for (int width : {4097, 4096}) {
        SCOPED_TRACE(width);
        std::string wide = PngBase64(width, 1, 0x00FF00FF);
        WriteReg(HKEY_LOCAL_MACHINE, cpKey, W("QRThumbnail"), WString(wide.begin(), wide.end()));
        decodes = PalGdiplusDecodeCount();
        HBITMAP d = LoadTileBitmap();
        ASSERT_TRUE(GetObjectW(d, sizeof(bm), &bm));
        EXPECT_EQ(bm.bmWidth, width == 4097 ? 20 : 4096);
        EXPECT_EQ(PalGdiplusDecodeCount() - decodes, width == 4097 ? 0 : 1);
        DeleteObject(d);
    }
}

// Dispatches this thread's messages (the cleanup timer's) until the predicate holds or ms passed.
template <class P> bool PumpUntil(P done, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
    }
}

// Deselecting schedules the end of the sign-in 3 s later; selecting again in time keeps the session.
TEST_F(TileTest, ReselectWithinThreeSecondsKeepsTheSessionAndLaterItIsAbandoned) {
    Tile(CPUS_LOGON);
    ComRef<CWinProvider> provider(AcquireMainProvider());
    // signinId is read under SessionMutex, the same lock the code that ends the session must take.
    auto session = [&] {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        return provider->signinId;
    };
    {
        // A session is planted, with its start time set to now.
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        provider->signinId = "kept-session";
        SigninStartTime = CurrentUnixTime();
    }
    BOOL autoLogon = TRUE;
    credential_->SetDeselected();
    // Selecting again within the grace period cancels the scheduled end and does not request
    // auto-logon.
    credential_->SetSelected(&autoLogon);
    EXPECT_FALSE(autoLogon);
    // Waiting 3500 ms, past the 3 s grace period, must not clear the session.
    EXPECT_FALSE(PumpUntil([&] { return session().empty(); }, 3500));
    EXPECT_EQ(session(), "kept-session");
    credential_->SetDeselected();
    // A second deselect with no reselect lets the grace period run out. The session is then
    // cleared within 10 s and the expiry is logged.
    EXPECT_TRUE(PumpUntil([&] { return session().empty(); }, 10000));
    EXPECT_TRUE(Logged("Passwordless session grace period expired; abandoning sign-in session."));
}

// A thread timer of the tile is killed only while the tile is not selected (KillTimer then no longer knows it).
TEST_F(TileTest, TimerKilledOnlyWhileTheTileIsDeselected) {
    struct Case {
        const char *what;
        LONG selected;
        bool killed;
    } cases[] = {
        {"deselected", 0, true},
        {"selected", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bTileSelected = c.selected;
        UINT_PTR id = SetTimer(nullptr, 0, 60000, [](HWND, UINT, UINT_PTR, DWORD) {});
        ASSERT_NE(id, 0u);
        KillTimerIfDeselected(id);
        EXPECT_EQ(KillTimer(nullptr, id), c.killed ? FALSE : TRUE);
    }
}

// LogonUI reads every output of GetSerialization that it passed, also when the tile has nothing to hand over
// and when a required output is missing.
TEST_F(TileTest, GetSerializationSetsEveryOutputWhenNotReady) {
    Tile(CPUS_LOGON);
    struct Case {
        const char *what;
        bool response, serialization, text, icon;
        HRESULT want;
    } cases[] = {
        {"all given", true, true, true, true, S_OK},
        {"no response", false, true, true, true, E_INVALIDARG},
        {"no serialization", true, false, true, true, E_INVALIDARG},
        {"only the status outputs", false, false, true, true, E_INVALIDARG},
        {"no status outputs", true, true, false, false, S_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_RETURN_CREDENTIAL_FINISHED;
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs;
        memset(&cpcs, 0xAB, sizeof(cpcs));
        LPWSTR text = reinterpret_cast<LPWSTR>(0x1);
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_SUCCESS;
        EXPECT_EQ(credential_->GetSerialization(c.response ? &response : nullptr, c.serialization ? &cpcs : nullptr,
                                                c.text ? &text : nullptr, c.icon ? &icon : nullptr),
                  c.want);
        if (c.response) {
            EXPECT_EQ(response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        }
        if (c.serialization) {
            EXPECT_EQ(cpcs.rgbSerialization, nullptr);
            EXPECT_EQ(cpcs.cbSerialization, 0u);
        }
        if (c.text) {
            EXPECT_EQ(text, nullptr);
        }
        if (c.icon) {
            EXPECT_EQ(icon, CPSI_NONE);
        }
    }
}

// While the local account's password prompt is shown, first or after a wrong password, nothing the
// provider's threads do changes the tile: mode switches, a new QR image, status and help texts, another
// approval. What was typed stays, and the submit signs in.
TEST_F(TileTest, PasswordPromptIsLeftAloneByTheProvidersThreads) {
    // Adds a local account alice with a known password, for the final submit to sign in with.
    ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Al1ce-Passw0rd"), nullptr, nullptr, 0), static_cast<DWORD>(ERROR_SUCCESS));
    Tile(CPUS_LOGON);
    ComRef<CWinProvider> provider(AcquireMainProvider());
    ASSERT_TRUE(provider);
    // Frees whatever text and serialization buffer each call returns, and yields only the
    // response.
    auto serialize = [&] {
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {};
        LPWSTR text = nullptr;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
        EXPECT_EQ(credential_->GetSerialization(&response, &cpcs, &text, &icon), S_OK);
        CoTaskMemFree(text);
        CoTaskMemFree(cpcs.rgbSerialization);
        return response;
    };
    // Each change is one thing the provider's threads can do. The functions that return a result
    // must report false here, because the prompt refuses them.
    struct Change {
        const char *what;
        std::function<void()> run;
    } changes[] = {
        {"offline switch", [] { EXPECT_FALSE(ChangeStatusToOffline()); }},
        {"online switch", [] { EXPECT_FALSE(ChangeStatusToOnline()); }},
        {"new QR image", [&] { EXPECT_FALSE(UpdateQrImage(provider.get(), "tarnwick://passwordless/next")); }},
        {"status message", [&] { credential_->ShowStatusMessage("Device is not registered. Please try again."); }},
        {"help text", [&] { credential_->ShowHelpText("Push notification has been sent to your mobile phone."); }},
        {"another approval", [&] { EXPECT_FALSE(credential_->SetAutoLogonCredentials(W("bob"), W(""))); }},
    };
    // Copies the recorder's states, strings and bitmap count under its mutex. It then runs every
    // change and compares again under the mutex, so a change that pushes anything fails the test.
    // Last it checks that the name, the typed password and online mode are all kept.
    auto expectLeftAlone = [&](const WString &typed) {
        std::map<DWORD, CREDENTIAL_PROVIDER_FIELD_STATE> states;
        std::map<DWORD, WString> strings;
        int bitmaps = 0;
        {
            std::lock_guard<std::mutex> lock(recorder_.mu);
            states = recorder_.states;
            strings = recorder_.strings;
            bitmaps = recorder_.bitmapCount;
        }
        for (const Change &c : changes) {
            SCOPED_TRACE(c.what);
            c.run();
            std::lock_guard<std::mutex> lock(recorder_.mu);
            EXPECT_EQ(recorder_.states, states);
            EXPECT_EQ(recorder_.strings, strings);
            EXPECT_EQ(recorder_.bitmapCount, bitmaps);
        }
        EXPECT_EQ(credential_->FieldText(QFI_LARGE_TEXT), W("alice"));
        EXPECT_EQ(credential_->FieldText(QFI_PASSWORD), typed);
        EXPECT_EQ(provider->offlineMode.load(), 0);
    };

    // An approval for alice; she has no stored password yet, so the tile asks for it.
    ASSERT_TRUE(credential_->SetAutoLogonCredentials(W("alice"), W("")));
    EXPECT_EQ(serialize(), CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    ASSERT_TRUE(credential_->IsPasswordPromptShown());
    EXPECT_EQ(State(QFI_PASSWORD), CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(State(QFI_LINK_6), CPFS_HIDDEN);
    credential_->SetStringValue(QFI_PASSWORD, W("wrong-passw0rd"));
    {
        SCOPED_TRACE("first prompt");
        expectLeftAlone(W("wrong-passw0rd"));
    }
    // Submitting the typed password hands a credential over and closes the prompt, even though the
    // password is wrong.
    EXPECT_EQ(serialize(), CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_FALSE(credential_->IsPasswordPromptShown());

    // Windows refused the password: the next selection asks again.
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    // 0xC000006D is the NTSTATUS of a failed logon. Reporting it makes the next selection reopen
    // the prompt with the incorrect-password help text.
    credential_->ReportResult(static_cast<NTSTATUS>(0xC000006D), 0, &text, &icon);
    CoTaskMemFree(text);
    BOOL autoLogon = TRUE;
    credential_->SetSelected(&autoLogon);
    ASSERT_TRUE(credential_->IsPasswordPromptShown());
    EXPECT_EQ(credential_->FieldText(QFI_HELP_TEXT),
              GetProviderText("Sentrel.LocalUser.Error.IncorrectPassword",
                              W("Incorrect password. Please enter your current Windows password.")));
    EXPECT_EQ(State(QFI_PASSWORD), CPFS_DISPLAY_IN_SELECTED_TILE);
    credential_->SetStringValue(QFI_PASSWORD, W("Al1ce-Passw0rd"));
    {
        SCOPED_TRACE("retry prompt");
        expectLeftAlone(W("Al1ce-Passw0rd"));
    }
    EXPECT_EQ(serialize(), CPGSR_RETURN_CREDENTIAL_FINISHED);
}

// An online switch that one of the provider's threads completes after the user sent a push keeps the
// push's layout; cancelling the push brings the online layout back.
TEST_F(TileTest, OnlineSwitchFromAThreadKeepsThePendingPushShown) {
    Tile(CPUS_LOGON);
    SetSettingValue("BaseURL", "127.0.0.1:9");
    ComRef<CWinProvider> provider(AcquireMainProvider());
    {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        provider->signinId = "kept-session";
        SigninStartTime = CurrentUnixTime();
    }
    credential_->ShowOnlineLayout();
    credential_->CommandLinkClicked(QFI_LINK_7);  // the options
    credential_->ShowPushSentLayout();            // as the push thread shows it
    const WString resend = GetProviderText("Sentrel.Qr.Link.ResendPush", W("Resend Push Notification"));
    // The online switch restores the session's QR code but keeps the push-sent layout: link 6
    // stays hidden and links 7 and 8 read Resend and Go back.
    EXPECT_TRUE(ChangeStatusToOnline());  // restores the session: its QR code, not its layout
    EXPECT_TRUE(Logged("QR Code restored from active session."));
    EXPECT_EQ(State(QFI_LINK_6), CPFS_HIDDEN);
    EXPECT_EQ(credential_->FieldText(QFI_LINK_7), resend);
    EXPECT_EQ(credential_->FieldText(QFI_LINK_8), GetProviderText("Sentrel.Qr.Link.GoBack", W("Go back")));

    // Cancelling the push brings back the online layout, and a further online switch leaves it
    // that way with the options collapsed.
    credential_->CommandLinkClicked(QFI_LINK_8);  // cancels the push
    EXPECT_EQ(State(QFI_LINK_6), CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_TRUE(ChangeStatusToOnline());
    EXPECT_EQ(State(QFI_LINK_6), CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(credential_->FieldText(QFI_LINK_7), GetProviderText("Sentrel.Qr.Link.SignInOptions", W("Sign-in options")));
}

// A provider whose count reached zero is being destroyed, though it leaves the list of live providers only
// at the end of that: the threads' lookup never hands it out. The credential lets LogonUI's sink go inside
// the destruction, which is where the lookup is made here.
TEST_F(TileTest, ADyingProviderIsNeverHandedOut) {
    // The provider is made directly and not kept in providers_, because the test itself drops the
    // last reference below.
    ICredentialProvider *p = nullptr;
    ASSERT_EQ(CreateProviderInstance(IID_ICredentialProvider, reinterpret_cast<void **>(&p)), S_OK);
    ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    ICredentialProviderCredential *c = nullptr;
    ASSERT_EQ(p->GetCredentialAt(0, &c), S_OK);
    // The credential releases this sink while the provider is being destroyed, and the recorder's
    // onRelease hook runs at that moment.
    c->Advise(&recorder_);
    c->Release();  // the provider keeps it
    {
        // While the provider is alive, the lookup hands out this very provider. The reference is
        // dropped at the end of the block, before the final Release.
        ComRef<CWinProvider> main(AcquireMainProvider());
        ASSERT_EQ(static_cast<ICredentialProvider *>(main.get()), p);
    }
    bool looked = false, listed = true;
    CWinProvider *handedOut = nullptr;
    recorder_.onRelease = [&] {
        handedOut = AcquireMainProvider();  // not released: it would be the provider being destroyed
        listed = HasMainProvider();
        looked = true;
    };
    // This is the last reference, so the provider destroys itself and the hook runs inside that
    // destruction. There the lookup must return null and the provider must no longer count as
    // listed.
    p->Release();
    recorder_.onRelease = nullptr;
    EXPECT_TRUE(looked);
    EXPECT_EQ(handedOut, nullptr);
    EXPECT_FALSE(listed);
}


// LogonUI hands in a serialization it got from somewhere else: a block whose texts do not lie inside it is
// refused and the one kept before stays.
TEST_F(TileTest, SetSerializationRefusesMalformedBlocksAndKeepsTheLastGoodOne) {
    // The QR tile is registered, with the tile and renderer options turned off, so that the
    // authentication package lookup below succeeds.
    twmachine::RegisterOptions options;
    options.lib_dir = std::filesystem::path(tw::testing::LibPath("tarnwickap.so")).parent_path().string();
    options.qr_tile = options.qr_renderer = false;
    std::string error;
    ASSERT_TRUE(twmachine::RegisterQrTile(options, &error)) << error;
    ULONG package = 0;
    ASSERT_EQ(RetrieveSerializationAuthPackage(&package), S_OK);

    KERB_INTERACTIVE_UNLOCK_LOGON kiul{};
    // A valid packed unlock logon for alice. Packing turns each string's Buffer into an offset
    // from the start of the block, which is why the cases below store offsets in those pointers.
    ASSERT_EQ(KerbInteractiveUnlockLogonInit(W("WS01"), W("alice"), W("Pw-1"), CPUS_LOGON, &kiul), S_OK);
    BYTE *packed = nullptr;
    DWORD size = 0;
    ASSERT_EQ(KerbInteractiveUnlockLogonPack(kiul, &packed, &size), S_OK);
    const std::vector<BYTE> good(packed, packed + size);
    CoTaskMemFree(packed);

    ICredentialProvider *p = NewProvider();
    // Each call sends the block as a serialization of this provider, with the package found above.
    auto set = [&](std::vector<BYTE> bytes) {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs{};
        cpcs.clsidCredentialProvider = CLSID_QrProvider;
        cpcs.ulAuthenticationPackage = package;
        cpcs.cbSerialization = DWORD(bytes.size());
        cpcs.rgbSerialization = bytes.data();
        return p->SetSerialization(&cpcs);
    };
    // Clears the log and enumerates again. The enumeration message appears only when a stored
    // serialization exists.
    auto kept = [&] {
        ClearLog();
        DWORD count = 0, def = 0;
        BOOL autoLogon = FALSE;
        p->GetCredentialCount(&count, &def, &autoLogon);
        return Logged("Enumerating Set Serialization");
    };
    using Logon = KERB_INTERACTIVE_LOGON;
    struct Case {
        const char *what;
        void (*spoil)(Logon &, std::vector<BYTE> &);
    } cases[] = {
        {"shorter than the header", [](Logon &, std::vector<BYTE> &b) { b.resize(63); }},
        {"user past the end",
         [](Logon &l, std::vector<BYTE> &b) { l.UserName.Buffer = reinterpret_cast<PWSTR>(uintptr_t(b.size() - 2)); }},
        {"password offset wraps", [](Logon &l, std::vector<BYTE> &) { l.Password.Buffer = reinterpret_cast<PWSTR>(~uintptr_t(1)); }},
        {"odd domain offset", [](Logon &l, std::vector<BYTE> &) { l.LogonDomainName.Buffer = reinterpret_cast<PWSTR>(uintptr_t(65)); }},
        {"length above its maximum", [](Logon &l, std::vector<BYTE> &) { l.UserName.Length = l.UserName.MaximumLength + 2; }},
        {"characters at offset 0", [](Logon &l, std::vector<BYTE> &) { l.Password.Buffer = nullptr; }},
    };
    // With nothing stored yet, every malformed block is refused and nothing gets stored.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> bad = good;
        c.spoil(reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(bad.data())->Logon, bad);
        EXPECT_EQ(set(bad), E_INVALIDARG);
    }
    EXPECT_FALSE(kept());

    // Once the good block is stored, the same malformed blocks are refused again. The log shows
    // the refusal, no cleanup, and an enumeration that still finds the good block.
    ASSERT_EQ(set(good), S_OK);
    ClearLog();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> bad = good;
        c.spoil(reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(bad.data())->Logon, bad);
        EXPECT_EQ(set(bad), E_INVALIDARG);
    }
    EXPECT_TRUE(Logged("Set Serialization refused: the logon block is malformed."));
    EXPECT_FALSE(Logged("Cleanup Serialization"));  // the good block was neither replaced nor freed
    EXPECT_TRUE(kept());
}

}  // namespace
