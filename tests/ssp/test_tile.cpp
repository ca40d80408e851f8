// The self-service tile through its own exports: texts and fields, scenarios, the logon it hands to LogonUI,
// a handed-over logon, what it makes of results, its packing, and its COM server.
#include <windows.h>
#include <credentialprovider.h>
#include <ntsecapi.h>
#include <ntstatus.h>
#include <wincred.h>
#include <wingdi.h>
#include <winuser.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logon_packing.h"
#include "ssp_fixture.h"

namespace {

using ssptest::RecordingEvents;
using ssptest::SspTest;
using tw::testing::Narrow;
using tw::testing::Wide;

struct Logon {
    // The default 0xFFFFFFFF marks a block that did not unpack, so it can never match the expected
    // message types 2 or 7.
    ULONG messageType = 0xFFFFFFFF;
    std::string domain, user;
    WString password;
};

// The packed record LogonUI would get, read back.
Logon Read(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION &cpcs) {
    Logon out;
    // Unpacking rewrites the offsets stored in the block into pointers in place. A copy is
    // therefore unpacked, and the serialization stays as the tile produced it.
    std::vector<BYTE> bytes(cpcs.rgbSerialization, cpcs.rgbSerialization + cpcs.cbSerialization);
    auto *kiul = reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(bytes.data());
    if (!UnpackUnlockLogonInPlace(kiul, static_cast<DWORD>(bytes.size()))) return out;
    // Length counts bytes, so it is halved to get characters; a null buffer reads as empty.
    auto text = [](const UNICODE_STRING &s) { return WString(s.Buffer ? s.Buffer : W(""), s.Length / sizeof(WCHAR)); };
    out.messageType = kiul->Logon.MessageType;
    out.domain = Narrow(text(kiul->Logon.LogonDomainName));
    out.user = Narrow(text(kiul->Logon.UserName));
    out.password = text(kiul->Logon.Password);
    return out;
}

// A packed interactive logon as a remote client or the credential prompt hands it over.
std::vector<BYTE> Packed(const WString &user, const WString &password, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON) {
    KERB_INTERACTIVE_UNLOCK_LOGON kiul;
    // Init then Pack builds the block with offsets. The CoTaskMem buffer that Pack allocates is
    // copied and freed here.
    EXPECT_EQ(KerbInteractiveUnlockLogonInit(W("TARNWICK-PC"), user.c_str(), password.c_str(), cpus, &kiul), S_OK);
    BYTE *bytes = nullptr;
    DWORD size = 0;
    EXPECT_EQ(KerbInteractiveUnlockLogonPack(kiul, &bytes, &size), S_OK);
    std::vector<BYTE> out(bytes, bytes + size);
    CoTaskMemFree(bytes);
    return out;
}

// GetSerialization with every output poisoned first, as LogonUI's memory might hold anything.
struct Submitted {
    HRESULT hr;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs;
    PWSTR status;
    CREDENTIAL_PROVIDER_STATUS_ICON icon;
};
Submitted Serialize(ICredentialProviderCredential *tile) {
    // Every output starts with a value the tile would not leave as its answer: a
    // finished-without-credential response, 0xCD in each byte of the serialization, a status
    // pointer of 1 and the error icon. A test that later sees null, CPSI_NONE or a cleared block
    // knows the tile wrote that output itself.
    Submitted out;
    out.response = CPGSR_NO_CREDENTIAL_FINISHED;
    memset(&out.cpcs, 0xCD, sizeof out.cpcs);
    out.status = reinterpret_cast<PWSTR>(1);
    out.icon = CPSI_ERROR;
    out.hr = tile->GetSerialization(&out.response, &out.cpcs, &out.status, &out.icon);
    return out;
}

std::string ComputerName() {
    // The tile's logon names this computer as its domain, and
    // HandsLogonUiTheTileTextAsALogonThatFails compares against it.
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = ARRAYSIZE(name);
    EXPECT_TRUE(GetComputerNameW(name, &n));
    return Narrow(name);
}

TEST_F(SspTest, ShowsItsTextsAndFields) {
    // The provider offers five fields, each with an ID equal to its index: image, tile text, a
    // hidden password, the submit button and a fixed caption. None of them is interactive.
    ICredentialProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    DWORD count = 0;
    ASSERT_EQ(provider->GetFieldDescriptorCount(&count), S_OK);
    ASSERT_EQ(count, 5u);
    struct Row {
        CREDENTIAL_PROVIDER_FIELD_TYPE type;
        const char *label;
        CREDENTIAL_PROVIDER_FIELD_STATE state;
        const char *text;  // "<none>": the field holds no string
    } rows[] = {
        {CPFT_TILE_IMAGE, "", CPFS_DISPLAY_IN_BOTH, "<none>"},
        {CPFT_LARGE_TEXT, "Username", CPFS_DISPLAY_IN_BOTH, "Password Reset / Unlock Account"},
        {CPFT_PASSWORD_TEXT, "Password", CPFS_HIDDEN, ""},
        {CPFT_SUBMIT_BUTTON, "Submit", CPFS_DISPLAY_IN_SELECTED_TILE, "Submit"},
        {CPFT_LARGE_TEXT, "Kelvaro", CPFS_DISPLAY_IN_BOTH, "<none>"},
    };
    ICredentialProviderCredential *tile = Tile(provider);
    ASSERT_NE(tile, nullptr);
    for (DWORD i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *d = nullptr;
        ASSERT_EQ(provider->GetFieldDescriptorAt(i, &d), S_OK);
        EXPECT_EQ(d->dwFieldID, i);
        EXPECT_EQ(d->cpft, rows[i].type);
        EXPECT_EQ(d->guidFieldType, GUID_NULL);
        EXPECT_EQ(Narrow(d->pszLabel), rows[i].label);
        // The descriptor and its label both belong to the caller, so each is freed with
        // CoTaskMemFree.
        CoTaskMemFree(d->pszLabel);
        CoTaskMemFree(d);
        CREDENTIAL_PROVIDER_FIELD_STATE state;
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
        ASSERT_EQ(tile->GetFieldState(i, &state, &interactive), S_OK);
        EXPECT_EQ(state, rows[i].state);
        EXPECT_EQ(interactive, CPFIS_NONE);
        EXPECT_EQ(Text(tile, i), rows[i].text);
    }
    // d starts as a poison pointer; only the E_INVALIDARG for index 5, one past the last field, is
    // checked.
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *d = reinterpret_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *>(1);
    EXPECT_EQ(provider->GetFieldDescriptorAt(5, &d), E_INVALIDARG);
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
    EXPECT_EQ(tile->GetFieldState(5, &state, &interactive), E_INVALIDARG);
    DWORD adjacent = 0;
    // Only field 3, the submit button, has an adjacent field, and that field is the tile text at
    // 1.
    EXPECT_EQ(tile->GetSubmitButtonValue(3, &adjacent), S_OK);
    EXPECT_EQ(adjacent, 1u);
    EXPECT_EQ(tile->GetSubmitButtonValue(1, &adjacent), E_INVALIDARG);
    // Typing into the text field is refused, and the text stays as it was.
    EXPECT_EQ(tile->SetStringValue(1, W("someone else")), E_INVALIDARG);  // the tile text is not typed into
    EXPECT_EQ(Text(tile, 1), "Password Reset / Unlock Account");

    HBITMAP bitmap = nullptr;
    // The bitmap belongs to the caller and is deleted after its 128 by 128 size is checked.
    ASSERT_EQ(tile->GetBitmapValue(0, &bitmap), S_OK);
    BITMAP bm = {};
    ASSERT_NE(GetObjectW(bitmap, sizeof bm, &bm), 0);
    EXPECT_EQ(bm.bmWidth, 128);
    EXPECT_EQ(bm.bmHeight, 128);
    DeleteObject(bitmap);
    EXPECT_EQ(tile->GetBitmapValue(1, &bitmap), E_INVALIDARG);
    // Starting from TRUE makes the FALSE a value the tile wrote: selecting the plain tile does not
    // log on by itself.
    BOOL autologon = TRUE;
    EXPECT_EQ(tile->SetSelected(&autologon), S_OK);
    EXPECT_FALSE(autologon);
    tile->Release();
    provider->Release();
}

// The tile text is the default value of the provider's key, read safely whatever its shape.
TEST_F(SspTest, TakesItsTextFromTheProviderKey) {
    // noTerminator is four characters with no trailing null, 8 bytes, and read as REG_SZ it still
    // yields "Help". With REG_BINARY and 7 bytes only whole characters count, 7 / 2 = 3, which
    // gives "Hel". An empty text falls back to the built-in one.
    const WCHAR noTerminator[] = {u'H', u'e', u'l', u'p'};
    struct Case {
        const char *what;
        DWORD type;
        const void *bytes;
        DWORD size;
        const char *want;
    } cases[] = {
        {"a text", REG_SZ, W("Forgot my password"), sizeof(W("Forgot my password")), "Forgot my password"},
        {"no terminator", REG_SZ, noTerminator, sizeof noTerminator, "Help"},
        {"odd size", REG_BINARY, noTerminator, 7, "Hel"},
        {"empty", REG_SZ, W(""), sizeof(W("")), "Password Reset / Unlock Account"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The key's default value (null name) is rewritten before each provider is made, so each
        // case reads only its own value.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSspProviderKey, nullptr, c.type, c.bytes, c.size), ERROR_SUCCESS);
        ICredentialProvider *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        ASSERT_EQ(provider->SetUsageScenario(CPUS_UNLOCK_WORKSTATION, 0), S_OK);
        ICredentialProviderCredential *tile = Tile(provider);
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(Text(tile, 1), c.want);
        tile->Release();
        provider->Release();
    }
}

// Labels come from the language package where it has them, from the built-in texts otherwise.
TEST_F(SspTest, LabelsFollowTheLanguagePackage) {
    // The language folder sits under BaseDirectory on the machine's C drive; tr.json holds only
    // the username label and en.json only the submit label.
    SetSettingValue("BaseDirectory", "C:\\Sentrel");
    std::filesystem::create_directories(host("drive_c/Sentrel/Languages"));
    std::ofstream(host("drive_c/Sentrel/Languages/tr.json")) << R"({"Sentrel.Ssp.Label.Username": "Kullanıcı adı"})";
    std::ofstream(host("drive_c/Sentrel/Languages/en.json")) << R"({"Sentrel.Ssp.Button.Submit": "Open the portal"})";
    struct Case {
        const char *language;
        const char *username, *submit;
    } cases[] = {{"TR-tr", "Kullanıcı adı", "Submit"}, {"de", "Username", "Open the portal"}};
    // "TR-tr" picks tr.json despite its case and region, and its missing submit label falls back
    // to the built-in "Submit", not to en.json. "de" has no file, so en.json supplies the submit
    // label and the username label is built in.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        SetSettingValue("Language", c.language);
        ICredentialProvider *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        auto label = [&](DWORD i) {
            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *d = nullptr;
            EXPECT_EQ(provider->GetFieldDescriptorAt(i, &d), S_OK);
            std::string text = d ? tw::testing::Narrow(d->pszLabel) : "";
            if (d) CoTaskMemFree(d->pszLabel);
            CoTaskMemFree(d);
            return text;
        };
        // The language is looked at again at most every few seconds: move the clock past that.
        PalSetClockOffsetMs(PalGetClockOffsetMs() + 6000);
        EXPECT_EQ(label(1), c.username);
        EXPECT_EQ(label(3), c.submit);
        EXPECT_EQ(label(4), "Kelvaro");  // in neither file
        provider->Release();
    }
}

TEST_F(SspTest, TakesTheFourScenariosAndEachProviderHasItsTile) {
    // Values outside the four scenarios the tile takes are refused. The provider then has no tile,
    // and GetCredentialCount fails while still overwriting the 9s and TRUE with zero, no default
    // and no autologon.
    for (int bad : {0, 5, 6}) {
        ICredentialProvider *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(provider->SetUsageScenario(static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(bad), 0), E_INVALIDARG);
        DWORD count = 9, def = 9;
        BOOL autologon = TRUE;
        EXPECT_EQ(provider->GetCredentialCount(&count, &def, &autologon), E_FAIL);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(def, CREDENTIAL_PROVIDER_NO_DEFAULT);
        EXPECT_FALSE(autologon);
        provider->Release();
    }
    // Two provider objects alive in one process (a credential prompt shown twice): both show the tile.
    std::vector<ICredentialProvider *> providers;
    for (CREDENTIAL_PROVIDER_USAGE_SCENARIO s : {CPUS_LOGON, CPUS_UNLOCK_WORKSTATION, CPUS_CHANGE_PASSWORD, CPUS_CREDUI}) {
        ICredentialProvider *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(provider->SetUsageScenario(s, 0), S_OK);
        EXPECT_EQ(provider->SetUsageScenario(s, 0), S_OK);  // again: still one tile
        DWORD count = 0, def = 0;
        BOOL autologon = TRUE;
        EXPECT_EQ(provider->GetCredentialCount(&count, &def, &autologon), S_OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(def, CREDENTIAL_PROVIDER_NO_DEFAULT);
        EXPECT_FALSE(autologon);
        providers.push_back(provider);
    }
    for (ICredentialProvider *p : providers) p->Release();
    // With every provider released the module reports it can unload, so no tile or provider
    // outlived its last reference.
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);
}

// Submit: a Negotiate interactive logon of the tile text on this computer with an empty password.
TEST_F(SspTest, HandsLogonUiTheTileTextAsALogonThatFails) {
    // Logon and the credential prompt get message type 2 and unlock gets 7. Each is a Negotiate
    // logon of the tile text on this computer with an empty password.
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        ULONG messageType;
    } cases[] = {{CPUS_LOGON, 2}, {CPUS_UNLOCK_WORKSTATION, 7}, {CPUS_CREDUI, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cpus);
        ICredentialProvider *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        ASSERT_EQ(provider->SetUsageScenario(c.cpus, 0), S_OK);
        ICredentialProviderCredential *tile = Tile(provider);
        ASSERT_NE(tile, nullptr);
        Submitted got = Serialize(tile);
        ASSERT_EQ(got.hr, S_OK);
        EXPECT_EQ(got.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        // Null status and CPSI_NONE replace the poison set in Serialize, so the tile set them
        // rather than leaving them untouched.
        EXPECT_EQ(got.status, nullptr);
        EXPECT_EQ(got.icon, CPSI_NONE);
        EXPECT_EQ(got.cpcs.clsidCredentialProvider, CLSID_SspProvider);
        EXPECT_EQ(got.cpcs.ulAuthenticationPackage, 0u);  // Negotiate
        Logon logon = Read(got.cpcs);
        EXPECT_EQ(logon.messageType, c.messageType);
        EXPECT_EQ(logon.user, "Password Reset / Unlock Account");
        EXPECT_EQ(logon.domain, ComputerName());
        EXPECT_TRUE(logon.password.empty());
        // The serialization buffer is handed to the caller, who frees it.
        CoTaskMemFree(got.cpcs.rgbSerialization);
        tile->Release();
        provider->Release();
    }
    // Change password has no logon to give: nothing is handed over.
    ICredentialProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(provider->SetUsageScenario(CPUS_CHANGE_PASSWORD, 0), S_OK);
    ICredentialProviderCredential *tile = Tile(provider);
    Submitted got = Serialize(tile);
    // In change-password the tile returns E_FAIL, reports not finished, and still clears the
    // block, status and icon over the poison.
    EXPECT_EQ(got.hr, E_FAIL);
    EXPECT_EQ(got.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(got.cpcs.rgbSerialization, nullptr);
    EXPECT_EQ(got.cpcs.cbSerialization, 0u);
    EXPECT_EQ(got.status, nullptr);
    EXPECT_EQ(got.icon, CPSI_NONE);
    tile->Release();
    provider->Release();
}

// The logon that opens the portal carries the tile text only when no account can be named so (a name like
// "kiosk", or "Forgot my password" with its blanks, could be one); the tile shows its own text all the same.
TEST_F(SspTest, SubmitsTheTileTextOnlyWhenItCannotNameAnAccount) {
    // Plain words, dots and digits could name an account, so the built-in text is submitted in
    // their place.
    struct Case {
        WString text;
        bool asItStands;
    } cases[] = {{W("kiosk"), false}, {W("Forgot my password"), false}, {W("..."), false}, {W("Help desk 24x7"), false}};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Each of these 16 characters placed between "Reset" and "Unlock", as in "Reset@Unlock", makes
    // a text that is submitted as it stands.
    for (WCHAR c : WString(W("\"/\\[]:;|=,+*?<>@"))) all.push_back({WString(W("Reset")) + c + W("Unlock"), true});
    for (const Case &c : all) {
        SCOPED_TRACE(Narrow(c.text));
        // The byte size includes the terminating null.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSspProviderKey, nullptr, REG_SZ, c.text.c_str(),
                                  DWORD((c.text.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        ICredentialProvider *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        ICredentialProviderCredential *tile = Tile(provider);
        ASSERT_NE(tile, nullptr);
        Submitted got = Serialize(tile);
        ASSERT_EQ(got.hr, S_OK);
        Logon logon = Read(got.cpcs);
        EXPECT_EQ(logon.user, c.asItStands ? Narrow(c.text) : "Password Reset / Unlock Account");
        EXPECT_TRUE(logon.password.empty());
        // The tile shows the key's text in every case; only the submitted name differs.
        EXPECT_EQ(Text(tile, 1), Narrow(c.text));
        CoTaskMemFree(got.cpcs.rgbSerialization);
        tile->Release();
        provider->Release();
    }
}

// A logon handed over (a remote client's, the credential prompt's) becomes a tile of its own.
TEST_F(SspTest, MakesATileOfAHandedOverLogon) {
    ICredentialProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    std::vector<BYTE> alice = Packed(W("alice"), W("Al1ce-pw"));
    // The first 63 bytes, one short of the 64-byte header.
    std::vector<BYTE> shortBlock(alice.begin(), alice.begin() + 63);
    std::vector<BYTE> outside = alice;
    // Growing MaximumLength by 2 makes the password reach 2 bytes past the block's end.
    reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(outside.data())->Logon.Password.MaximumLength += 2;
    std::vector<BYTE> unlock = Packed(W("alice"), W("x"), CPUS_UNLOCK_WORKSTATION);
    std::vector<BYTE> typeOne = alice;
    // The message type is the block's first field, so setting byte 0 to 1 turns type 2 into type
    // 1.
    typeOne[0] = 1;
    const GUID other = {1, 2, 3, {4}};
    struct Case {
        const char *what;
        GUID clsid;
        ULONG package;
        std::vector<BYTE> *bytes;
        HRESULT want;
    } refused[] = {
        {"another provider's", other, 0, &alice, E_INVALIDARG},
        {"another package", CLSID_SspProvider, 2, &alice, S_OK},
        {"message type 1", CLSID_SspProvider, 0, &typeOne, S_OK},
        {"an unlock logon", CLSID_SspProvider, 0, &unlock, S_OK},
        {"63 bytes", CLSID_SspProvider, 0, &shortBlock, E_INVALIDARG},
        {"a password past the end", CLSID_SspProvider, 0, &outside, E_INVALIDARG},
    };
    // A block for another provider, or one that does not fit its stated size, gets E_INVALIDARG.
    // Another package, message type 1 or an unlock logon is accepted with S_OK yet ignored. In
    // every case only the plain tile remains, with no default and no autologon.
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {c.package, c.clsid, ULONG(c.bytes->size()), c.bytes->data()};
        EXPECT_EQ(provider->SetSerialization(&cpcs), c.want);
        DWORD count = 0, def = 0;
        BOOL autologon = TRUE;
        EXPECT_EQ(provider->GetCredentialCount(&count, &def, &autologon), S_OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(def, CREDENTIAL_PROVIDER_NO_DEFAULT);
        EXPECT_FALSE(autologon);
    }
    struct Given {
        WString user, password;
        const char *text;
        BOOL autologon;
    } given[] = {{W("alice"), W("Al1ce-pw"), "alice", TRUE}, {W("bob"), W(""), "bob", FALSE}};
    // A handed-over logon adds a second tile at index 1 that becomes the default. It logs on by
    // itself only when a password came with it, as alice's does and bob's empty one does not.
    for (const Given &g : given) {
        SCOPED_TRACE(g.text);
        std::vector<BYTE> bytes = Packed(g.user, g.password);
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {0, CLSID_SspProvider, ULONG(bytes.size()), bytes.data()};
        ASSERT_EQ(provider->SetSerialization(&cpcs), S_OK);
        DWORD count = 0, def = 0;
        BOOL autologon = FALSE;
        ASSERT_EQ(provider->GetCredentialCount(&count, &def, &autologon), S_OK);
        EXPECT_EQ(count, 2u);  // the new block's tile replaces the previous one
        EXPECT_EQ(def, 1u);
        EXPECT_EQ(autologon, g.autologon);
        ICredentialProviderCredential *tile = Tile(provider, 1);
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(Text(tile, 1), g.text);
        tile->Release();
    }
    // A user name of 260 characters does not fit: no tile is made from it.
    std::vector<BYTE> longName = Packed(WString(260, u'u'), W("pw"));
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {0, CLSID_SspProvider, ULONG(longName.size()), longName.data()};
    ASSERT_EQ(provider->SetSerialization(&cpcs), S_OK);
    DWORD count = 0, def = 0;
    BOOL autologon = TRUE;
    ASSERT_EQ(provider->GetCredentialCount(&count, &def, &autologon), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(def, CREDENTIAL_PROVIDER_NO_DEFAULT);
    EXPECT_FALSE(autologon);
    provider->Release();
    // Both handed-over tiles and the provider are gone once the provider is released.
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);
}

// The handed-over password goes to LogonUI protected, except to the credential prompt, which gets it plain.
TEST_F(SspTest, ProtectsAHandedOverPasswordExceptForTheCredentialPrompt) {
    // For LogonUI the password is sealed with credential protection; for the credential prompt it
    // stays plain and equals what was handed over.
    for (CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus : {CPUS_LOGON, CPUS_CREDUI}) {
        SCOPED_TRACE(cpus);
        ICredentialProvider *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        ASSERT_EQ(provider->SetUsageScenario(cpus, 0), S_OK);
        std::vector<BYTE> bytes = Packed(W("alice"), W("Al1ce-pw"));
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in = {0, CLSID_SspProvider, ULONG(bytes.size()), bytes.data()};
        ASSERT_EQ(provider->SetSerialization(&in), S_OK);
        ICredentialProviderCredential *tile = Tile(provider, 1);
        ASSERT_NE(tile, nullptr);
        Submitted got = Serialize(tile);
        ASSERT_EQ(got.hr, S_OK);
        Logon logon = Read(got.cpcs);
        EXPECT_EQ(logon.messageType, 2u);
        EXPECT_EQ(logon.user, "alice");
        CRED_PROTECTION_TYPE kind = CredUnprotected;
        // CredIsProtectedW takes a writable buffer, so the check runs on a copy of the password.
        WString password = logon.password;
        // The call succeeds in both cases, and kind tells whether the text is protected.
        ASSERT_TRUE(CredIsProtectedW(password.data(), &kind));
        if (cpus == CPUS_CREDUI) {
            EXPECT_EQ(kind, CredUnprotected);
            EXPECT_EQ(Narrow(password), "Al1ce-pw");
        } else {
            EXPECT_NE(kind, CredUnprotected);
        }
        CoTaskMemFree(got.cpcs.rgbSerialization);
        // Leaving the tile wipes the password and tells LogonUI.
        RecordingEvents events;
        ASSERT_EQ(tile->Advise(&events), S_OK);
        EXPECT_EQ(tile->SetDeselected(), S_OK);
        ASSERT_EQ(events.changes.size(), 1u);
        EXPECT_EQ(events.changes[0].field, 2u);
        EXPECT_EQ(events.changes[0].text, "");
        EXPECT_EQ(Text(tile, 2), "");
        ASSERT_EQ(tile->UnAdvise(), S_OK);
        EXPECT_EQ(events.refs, 1u);
        tile->Release();
        provider->Release();
    }
}

// Results other than a refused logon: the one the tile explains, smart-card failures in the log, and the
// password field emptied on screen for every failure.
TEST_F(SspTest, ExplainsOtherResults) {
    // One tile serves every case below, with a fresh events object advised for each result.
    ICredentialProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    ICredentialProviderCredential *tile = Tile(provider);
    ASSERT_NE(tile, nullptr);
    struct Case {
        NTSTATUS status, substatus;
        const char *text;  // null: none
        CREDENTIAL_PROVIDER_STATUS_ICON icon;
        bool cleared;
        const char *line;
    } cases[] = {
        {STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED, "The account is disabled.", CPSI_WARNING, true,
         "] ReportResult: ntsStatus=0xC000006E ntsSubstatus=0xC0000072\r\n"},
        {STATUS_ACCOUNT_RESTRICTION, STATUS_INVALID_LOGON_HOURS, nullptr, CPSI_NONE, true,
         "] ReportResult: ntsStatus=0xC000006E ntsSubstatus=0xC000006F\r\n"},
        {static_cast<NTSTATUS>(0xC000015B), static_cast<NTSTATUS>(0xC0000380), nullptr, CPSI_NONE, true,
         "] ReportResult: PKINIT/smart card failure STATUS_SMARTCARD_WRONG_PIN - "},
        {STATUS_SUCCESS, STATUS_SUCCESS, nullptr, CPSI_NONE, false, "] ReportResult: ntsStatus=0x00000000"},
    };
    // For every failure the tile clears the password field on screen with one SetFieldString and
    // asks for no window. Only the disabled account gets a text, with a warning icon; the
    // smart-card pair is logged by its substatus name, and success clears nothing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        RecordingEvents events;
        ASSERT_EQ(tile->Advise(&events), S_OK);
        // text starts at 1, so a null result shows the tile wrote null itself.
        PWSTR text = reinterpret_cast<PWSTR>(1);
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_ERROR;
        EXPECT_EQ(tile->ReportResult(c.status, c.substatus, &text, &icon), S_OK);
        EXPECT_EQ(text ? Narrow(text) : std::string("(none)"), c.text ? c.text : "(none)");
        CoTaskMemFree(text);
        EXPECT_EQ(icon, c.icon);
        EXPECT_EQ(events.changes.size(), c.cleared ? 1u : 0u);
        EXPECT_EQ(events.windowsAsked, 0);
        EXPECT_TRUE(Logged(c.line)) << Log();
        // Unadvised before the events object leaves scope at the end of the iteration.
        tile->UnAdvise();
    }
    tile->Release();
    provider->Release();
    // The tile's own daily file.
    bool ownFile = false;
    // rfind at position 0 is a starts-with test: some file in the log folder must begin with the
    // tile's log name and an underscore.
    for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs")))
        ownFile = ownFile || e.path().filename().string().rfind("TARNWICK_CP_SSP_", 0) == 0;
    EXPECT_TRUE(ownFile);
}

// Without BaseURL the refused logon cannot lead anywhere: the user is told, with a warning, and no window opens.
TEST_F(SspTest, WithoutABaseUrlSaysThePortalIsNotConfigured) {
    // The missing case comes first because nothing removes BaseURL between cases. The second case
    // sets it to an empty string, and both must lead to the same warning.
    for (const char *base : {"(missing)", ""}) {
        SCOPED_TRACE(base);
        if (std::string(base) != "(missing)") SetSettingValue("BaseURL", base);
        ICredentialProvider *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        ICredentialProviderCredential *tile = Tile(provider);
        ASSERT_NE(tile, nullptr);
        RecordingEvents events;
        ASSERT_EQ(tile->Advise(&events), S_OK);
        PWSTR text = nullptr;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
        // A refused logon for no such user, as the tile's own submit yields. With no address the
        // tile shows the warning and logs the status, but never logs a redirect.
        EXPECT_EQ(tile->ReportResult(STATUS_LOGON_FAILURE, STATUS_NO_SUCH_USER, &text, &icon), S_OK);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(Narrow(text), "Self-Service Portal is not configured. Please contact your administrator.");
        CoTaskMemFree(text);
        EXPECT_EQ(icon, CPSI_WARNING);
        EXPECT_EQ(events.windowsAsked, 0);
        // No window of the portal's class exists, and none was asked for.
        EXPECT_EQ(PalFindWindowByClass(W("Quor_MFAWnd"), nullptr), nullptr);
        EXPECT_TRUE(Logged("] ReportResult: ntsStatus=0xC000006D ntsSubstatus=0xC0000064\r\n"));
        EXPECT_FALSE(Logged("Redirecting to"));
        tile->UnAdvise();
        tile->Release();
        provider->Release();
    }
}

TEST_F(SspTest, ComposesThePortalAddress) {
    struct Case {
        const WCHAR *base;
        const char *want;
    } cases[] = {
        {W("id.example.test"), "https://id.example.test/boarding?source=wcp"},
        {W("https://id.example.test"), "https://id.example.test/boarding?source=wcp"},
        {W("HTTPS://id.example.test"), "HTTPS://id.example.test/boarding?source=wcp"},
        {W("Http://id.example.test"), "Http://id.example.test/boarding?source=wcp"},
        {W("https://id.example.test/"), "https://id.example.test//boarding?source=wcp"},
        {W("id.example.test:8443/tenant"), "https://id.example.test:8443/tenant/boarding?source=wcp"},
    };
    for (const Case &c : cases) {
        PWSTR url = ComposePortalUrl(c.base);
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(Narrow(url), c.want);
        CoTaskMemFree(url);
    }
    EXPECT_EQ(ComposePortalUrl(W("")), nullptr);
    EXPECT_EQ(ComposePortalUrl(nullptr), nullptr);
}

// The 64-byte header, then domain, user and password without terminators, at offsets from the block's start.
TEST_F(SspTest, PacksTheLogonByteForByte) {
    // With an empty domain and password and "abc" as the user, the block is the 64-byte header
    // plus 6 bytes of name, 70 in all. The name's Buffer field holds its offset, 64.
    KERB_INTERACTIVE_UNLOCK_LOGON kiul;
    ASSERT_EQ(KerbInteractiveUnlockLogonInit(W(""), W("abc"), W(""), CPUS_LOGON, &kiul), S_OK);
    BYTE *bytes = nullptr;
    DWORD size = 0;
    ASSERT_EQ(KerbInteractiveUnlockLogonPack(kiul, &bytes, &size), S_OK);
    ASSERT_EQ(size, 70u);
    auto *packed = reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(packed->Logon.UserName.Buffer), 64u);
    EXPECT_EQ(packed->Logon.UserName.Length, 6u);
    EXPECT_EQ(memcmp(bytes + 64, W("abc"), 6), 0);
    // 63 bytes, or a password that reaches past the end: left as it is.
    std::vector<BYTE> copy(bytes, bytes + size);
    // Too short, or reaching past the end, the unpack fails and leaves every byte as it was, which
    // the copies confirm.
    EXPECT_FALSE(UnpackUnlockLogonInPlace(packed, 63));
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + size), copy);
    // Offset 70 is the block's end, so a 2-byte password would reach to 72, past the 70-byte size.
    packed->Logon.Password.MaximumLength = 2;
    packed->Logon.Password.Buffer = reinterpret_cast<PWSTR>(uintptr_t(70));
    copy.assign(bytes, bytes + size);
    EXPECT_FALSE(UnpackUnlockLogonInPlace(packed, size));
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + size), copy);
    CoTaskMemFree(bytes);
    // Change password has no interactive logon; longer names than the counted strings hold are refused.
    EXPECT_EQ(KerbInteractiveUnlockLogonInit(W(""), W("abc"), W(""), CPUS_CHANGE_PASSWORD, &kiul), E_FAIL);
    // 0x8000 characters are 65536 bytes, one more than a counted string's 16-bit length can hold,
    // so Init reports an arithmetic overflow.
    WString tooLong(0x8000, u'a');
    EXPECT_EQ(KerbInteractiveUnlockLogonInit(W(""), tooLong.c_str(), W(""), CPUS_LOGON, &kiul),
              HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW));
}

TEST_F(SspTest, ServesOnlyItsClassAndUnloadsWhenNothingLives) {
    // A class factory alone does not keep the module loaded; LockServer does until it is undone,
    // and a refused CreateInstance leaves nothing behind.
    LoadModule();
    void *object = reinterpret_cast<void *>(1);
    // The poison pointer is nulled even though the call is refused.
    EXPECT_EQ(module_->GetClassObject(ssptest::kFilter, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    IClassFactory *factory = nullptr;
    ASSERT_EQ(module_->GetClassObject(CLSID_SspProvider, IID_PPV_ARGS(&factory)), S_OK);
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(module_->CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);
    int outer = 0;
    object = reinterpret_cast<void *>(1);
    // Any outer object is refused because the provider cannot be aggregated, and object is nulled.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown *>(&outer), IID_ICredentialProvider, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void *>(1);
    // The provider class does not give the filter interface.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProviderFilter, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);

    ICredentialProvider *provider = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&provider)), S_OK);
    factory->Release();
    ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    ICredentialProviderCredential *tile = Tile(provider);
    provider->Release();
    // The tile keeps the module loaded on its own, after the provider that made it has been
    // released.
    EXPECT_EQ(module_->CanUnloadNow(), S_FALSE);  // the tile still lives
    tile->Release();
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);
}

}  // namespace
