// The MFA tile's fields: the names and domains it shows for the Windows tiles it wraps and for typed names, the
// tile image with its fallback, and what ReportResult makes of Windows' answer.
#include <windows.h>
#include <credentialprovider.h>
#include <ntstatus.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "com_module.h"
#include "mfa_fixture.h"
#include "pal/imaging.h"
#include "pal/time.h"
#include "solid_png.h"

namespace {

using mfatest::Event;
using mfatest::MfaTest;

// Two different thumbnails, so that switching from the first to the second must cost a fresh
// decode; the case table below gives the size each one decodes to.
constexpr char kRedPng[] = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEElEQVR4nGP4z8AARAwoFABE0AX7pM/egAAAAABJRU5ErkJggg==";
constexpr char kBluePng[] = "iVBORw0KGgoAAAANSUhEUgAAAAUAAAAECAIAAADJUWIXAAAAEElEQVR4nGNgYPiPikjjAwBp8hPt6aJV6AAAAABJRU5ErkJggg==";

// An input the image fuzz target keeps or starts from.
std::string Kept(const char *path) { return tw::testing::ReadHostFile(std::string(TW_FUZZ_DIR "/") + path); }

TEST_F(MfaTest, NamesAndDomainsOfTheWrappedTiles) {
    struct Case {
        const char *what;
        bool joined;
        std::string windowsName;
        std::string shown;  // "%c" stands for the computer name
    } cases[] = {
        {"domain user", true, "CONTOSO\\bob", "CONTOSO\\bob"},
        {"principal name, joined", true, "bob@contoso.com", "CONTOSO\\bob"},
        {"principal name, not joined", false, "alice@contoso.com", "contoso.com\\alice"},
        {"dot domain", false, ".\\alice", "%c\\alice"},
        {"bare name", false, "alice", "%c\\alice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The join is made only when bob's SID is not yet known, so the two joined cases share one
        // join; each case that is not joined leaves the domain again.
        if (c.joined && mfatest::SidOf(W("CONTOSO"), W("bob")).empty()) JoinContoso();
        if (!c.joined) PalLeaveDomain();
        WindowsTiles({{"someone", c.windowsName}});
        Start();
        std::string want = c.shown;
        // Only a leading "%c" is replaced: on a computer named PC1, "%c\\alice" becomes
        // "PC1\\alice".
        if (want.rfind("%c", 0) == 0) want = computer_ + want.substr(2);
        EXPECT_EQ(Text(SFI_USERNAME), want);
        // Selecting a wrapped tile shows only the password, focused, with the submit button beside
        // it; the name field, the code field and the back link stay hidden.
        ASSERT_EQ(host_->SelectTile(0), S_OK);
        EXPECT_FALSE(Shown(SFI_LOGIN_NAME));
        EXPECT_TRUE(Shown(SFI_PASSWORD));
        EXPECT_EQ(Field(SFI_PASSWORD)->interactive, CPFIS_FOCUSED);
        EXPECT_FALSE(Shown(SFI_TOTP_CODE));
        EXPECT_FALSE(Shown(SFI_GO_BACK_LINK));
        EXPECT_EQ(Field(SFI_SUBMIT_BUTTON)->submit_adjacent, DWORD(SFI_PASSWORD));
        // The host is dropped so that the next case's Start builds a new one over that case's
        // Windows tiles.
        host_.reset();
    }
}

// A typed name on the tile of LogonUI's "Other user" sets the domain line as the user types.
TEST_F(MfaTest, TypingANameSetsTheDomainLine) {
    // The bare-name row of the table below depends on the join state, so the typed names are tried
    // both ways.
    for (bool joined : {true, false}) {
        SCOPED_TRACE(joined ? "joined" : "not joined");
        if (joined) JoinContoso();
        else PalLeaveDomain();
        // A remote logon without a user name stands for the unnamed tile.
        Start(CPUS_LOGON, mfatest::RemoteLogon("", "", ""), /*remote=*/true);
        ASSERT_EQ(host_->SelectTile(0), S_OK);
        EXPECT_TRUE(Shown(SFI_LOGIN_NAME));
        EXPECT_EQ(Text(SFI_USERNAME), "Other User");
        // An explicit domain is used as typed, and ".\\" gives "Local:" with the computer name. A
        // bare name takes the joined domain, or leaves "Domain: " empty when the machine is not
        // joined.
        struct Typed {
            std::string text, line;
        } typed[] = {{"FABRIKAM\\carol", "Domain: FABRIKAM"},
                     {".\\carol", "Local: " + computer_},
                     {"carol", joined ? "Domain: CONTOSO" : "Domain: "}};
        for (const Typed &t : typed) {
            ASSERT_EQ(host_->SetText(SFI_LOGIN_NAME, t.text), S_OK);
            EXPECT_EQ(Text(SFI_DOMAIN), t.line) << t.text;
        }
        host_.reset();
    }
}

// The decoded thumbnail is kept while the module stays loaded; the built-in image is bitmap resource 101,
// 384 x 384.
TEST_F(MfaTest, TheTileImageIsTheBrandingThumbnailElseTheBuiltInOne) {
    WindowsTiles({{"alice", computer_ + "\\alice"}});
    // The provider is loaded through COM in an inner block, so the module and its objects are gone
    // before CoUninitialize.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
        tw::testing::ComModule module("Tarnwick.CP.MFA.so");
        ICredentialProvider *provider = module.Create<ICredentialProvider>(CLSID_MfaProvider);
        ASSERT_NE(provider, nullptr);
        ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        DWORD count = 0, def = 0;
        BOOL autologon = FALSE;
        ASSERT_EQ(provider->GetCredentialCount(&count, &def, &autologon), S_OK);
        ICredentialProviderCredential *tile = nullptr;
        ASSERT_EQ(provider->GetCredentialAt(0, &tile), S_OK);
        // The bitmap from GetBitmapValue belongs to the caller and is deleted after measuring. A
        // negative height marks a top-down bitmap, so its magnitude is taken.
        auto size = [&](LONG *width, LONG *height) {
            HBITMAP bitmap = nullptr;
            ASSERT_EQ(tile->GetBitmapValue(SFI_TILE_IMAGE, &bitmap), S_OK);
            BITMAP info = {};
            ASSERT_GT(GetObjectW(bitmap, sizeof info, &info), 0);
            *width = info.bmWidth;
            *height = info.bmHeight < 0 ? -info.bmHeight : info.bmHeight;
            DeleteObject(bitmap);
        };
        LONG builtInWidth = 0, builtInHeight = 0;
        size(&builtInWidth, &builtInHeight);
        EXPECT_EQ(builtInWidth, 384);
        EXPECT_EQ(builtInHeight, 384);
        {
            // LogonUI gets a device bitmap; the resource itself is stored at 24 bits per pixel.
            HMODULE self = LoadLibraryW(tw::testing::Wide(tw::testing::LibPath("Tarnwick.CP.MFA.so")).c_str());
            ASSERT_NE(self, nullptr);
            HRSRC res = FindResourceW(self, MAKEINTRESOURCEW(101), RT_BITMAP);
            ASSERT_NE(res, nullptr);
            // An RT_BITMAP resource starts with its BITMAPINFOHEADER, which is read directly from
            // the locked resource.
            const auto *header = static_cast<const BITMAPINFOHEADER *>(LockResource(LoadResource(self, res)));
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(header->biWidth, 384);
            EXPECT_EQ(header->biHeight < 0 ? -header->biHeight : header->biHeight, 384);
            EXPECT_EQ(header->biBitCount, 24);
            // This balances the LoadLibraryW above; the provider stays loaded through the
            // ComModule.
            FreeLibrary(self);
        }
        // decodes is the rise in PalImagingDecodeCount caused by one GetBitmapValue. Resending the
        // same thumbnail costs none, and a refused picture costs none and keeps the last good 5 x
        // 4 image.
        struct Case {
            const char *what;
            std::string thumbnail;
            LONG width, height;  // 0: the built-in image
            DWORD decodes;
        } cases[] = {
            {"a thumbnail", kRedPng, 2, 3, 1},
            {"the same again", kRedPng, 2, 3, 0},
            {"a changed one", kBluePng, 5, 4, 1},
            {"wider than outside pictures may be: refused by its size, the last good one stays",
             EncodeBase64(tw::testing::SolidPng(4097, 1, 0x00FF00FF)), 5, 4, 0},
            {"taller than that", EncodeBase64(tw::testing::SolidPng(1, 4097, 0x00FF00FF)), 5, 4, 0},
            {"a JPEG of 4096 x 4096 pixels in 1000 scans: refused by its layout before decoding, the last good one stays",
             EncodeBase64(Kept("regressions/image_decode/progressive-jpeg-4096-1000-scans")), 5, 4, 0},
            {"not an image: the last good one stays", "bm90IGFuIGltYWdl", 5, 4, 0},
            {"a real progressive JPEG of ten scans", EncodeBase64(Kept("corpus/image_decode/progressive.jpg")), 16, 8, 1},
            {"none", "", 0, 0, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // The thumbnail is changed before the tile is asked for its image, so each
            // GetBitmapValue sees that case's value.
            SetTileValue("", "TileThumbnail", c.thumbnail);
            const DWORD before = PalImagingDecodeCount();
            LONG width = 0, height = 0;
            size(&width, &height);
            // A zero in the table expects the built-in 384 x 384 image, as in the "none" case.
            EXPECT_EQ(width, c.width ? c.width : builtInWidth);
            EXPECT_EQ(height, c.height ? c.height : builtInHeight);
            EXPECT_EQ(PalImagingDecodeCount() - before, c.decodes);
        }
        HBITMAP none = nullptr;
        // The image query is refused for a field that is not the tile image.
        EXPECT_EQ(tile->GetBitmapValue(SFI_USERNAME, &none), E_INVALIDARG);
        tile->Release();
        provider->Release();
    }
    CoUninitialize();
}

// The labels LogonUI reads come from the language package when it has the key, else from the built-in texts; a
// changed package counts from the language cache's next reload check.
TEST_F(MfaTest, ALanguagePackageRelabelsTheCodeField) {
    // The package file is found from BaseDirectory, then "Languages", then the Language setting
    // plus ".json".
    SetSettingValue("BaseDirectory", "C:\\Program Files\\Kelvaro");
    SetSettingValue("Language", "en");
    const std::filesystem::path package = host("drive_c/Program Files/Kelvaro/Languages/en.json");
    std::filesystem::create_directories(package.parent_path());
    // The file is truncated each time, so a later package replaces the earlier one whole rather
    // than adding keys to it.
    auto write = [&](const nlohmann::json &texts) { std::ofstream(package, std::ios::trunc) << texts.dump(); };
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
        tw::testing::ComModule module("Tarnwick.CP.MFA.so");
        ICredentialProvider *provider = module.Create<ICredentialProvider>(CLSID_MfaProvider);
        ASSERT_NE(provider, nullptr);
        ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        // The caller owns the descriptor and its label, so both are freed with CoTaskMemFree after
        // the label is copied to UTF-8.
        auto label = [&](DWORD field) {
            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *d = nullptr;
            EXPECT_EQ(provider->GetFieldDescriptorAt(field, &d), S_OK);
            if (d == nullptr) return std::string("<none>");
            std::string text = d->pszLabel ? logonui::Utf8(d->pszLabel) : std::string("<null>");
            CoTaskMemFree(d->pszLabel);
            CoTaskMemFree(d);
            return text;
        };
        // The fake clock is moved 6000 ms forward, past the cache's next reload check, so the
        // rewritten file is read on the next label query.
        auto pastReloadCheck = [] { PalSetClockOffsetMs(PalGetClockOffsetMs() + 6000); };

        EXPECT_EQ(label(SFI_TOTP_CODE), "Type your OTP Code");
        write({{"Sentrel.Mfa.Label.Totp", "Einmalcode eingeben"}, {"Sentrel.Mfa.Tile.Title", ""}});
        pastReloadCheck();
        EXPECT_EQ(label(SFI_TOTP_CODE), "Einmalcode eingeben");
        EXPECT_EQ(label(SFI_PASSWORD), "Password");    // keys the package lacks keep the built-in text
        EXPECT_EQ(label(SFI_TILE_IMAGE), "Kelvaro");   // an empty text in the package counts as none

        // This package lacks the Totp key, so that label returns to the built-in text.
        write({{"Sentrel.Mfa.Label.Password", "Kennwort"}});
        pastReloadCheck();
        EXPECT_EQ(label(SFI_TOTP_CODE), "Type your OTP Code");
        EXPECT_EQ(label(SFI_PASSWORD), "Kennwort");
        provider->Release();
    }
    CoUninitialize();
    // The clock offset is put back so that later tests run on unshifted time.
    PalSetClockOffsetMs(0);
}

// ReportResult through the tile's own exports, with LogonUI's events recorded.
TEST_F(MfaTest, ReportResultTextsAndThePasswordCleared) {
    WindowsTiles({{"alice", computer_ + "\\alice"}});
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
        tw::testing::ComModule module("Tarnwick.CP.MFA.so");
        ICredentialProvider *provider = module.Create<ICredentialProvider>(CLSID_MfaProvider);
        ASSERT_NE(provider, nullptr);
        ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        DWORD count = 0, def = 0;
        BOOL autologon = FALSE;
        ASSERT_EQ(provider->GetCredentialCount(&count, &def, &autologon), S_OK);
        ICredentialProviderCredential *tile = nullptr;
        ASSERT_EQ(provider->GetCredentialAt(0, &tile), S_OK);
        // cleared says whether the password field is empty after ReportResult.
        struct Case {
            NTSTATUS status, substatus;
            std::string text;
            CREDENTIAL_PROVIDER_STATUS_ICON icon;
            bool cleared;
        } cases[] = {
            {STATUS_LOGON_FAILURE, 0, "[KI] Incorrect password or username.", CPSI_ERROR, true},
            {STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD, "", CPSI_NONE, true},
            {STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED, "[KI] The account is disabled.", CPSI_WARNING, true},
            {STATUS_ACCOUNT_RESTRICTION, STATUS_PASSWORD_EXPIRED, "", CPSI_NONE, true},
            {STATUS_LOGON_FAILURE, NTSTATUS(0xC0000380), "", CPSI_NONE, true},  // a smart-card sub-status: logged only
            {NTSTATUS(0x80000005), 0, "", CPSI_NONE, true},                    // a warning counts as a failure
            {0, 0, "", CPSI_NONE, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.status);
            // The password is typed again before each case, so every case shows its own clearing.
            ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, W("typed secret")), S_OK);
            // Both outputs start from values ReportResult would not leave: 1 for the text and
            // CPSI_SUCCESS for the icon. Each must be overwritten to match the expected result.
            LPWSTR text = reinterpret_cast<LPWSTR>(1);
            CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_SUCCESS;
            EXPECT_EQ(tile->ReportResult(c.status, c.substatus, &text, &icon), S_OK);
            // A null text is compared as the empty string.
            EXPECT_EQ(text ? logonui::Utf8(text) : std::string(), c.text);
            EXPECT_EQ(icon, c.icon);
            CoTaskMemFree(text);
            PWSTR password = nullptr;
            ASSERT_EQ(tile->GetStringValue(SFI_PASSWORD, &password), S_OK);
            EXPECT_EQ(logonui::Utf8(password), c.cleared ? "" : "typed secret");
            CoTaskMemFree(password);
        }
        // The smart-card sub-status case gives no text but must be logged by name; the status is
        // logged in hex.
        EXPECT_TRUE(Logged("ntsSubstatus is STATUS_SMARTCARD_WRONG_PIN"));
        EXPECT_TRUE(Logged("ntsStatus: c000006d"));
        tile->Release();
        provider->Release();
        // The module can unload only once the tile and provider above have been released.
        EXPECT_EQ(module.CanUnloadNow(), S_OK);
    }
    CoUninitialize();
}

}  // namespace
