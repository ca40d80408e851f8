// The push tile's parts in process: Initialize over qualified names and computer names, the texts and their
// precedence with and without a language package, the request-state registry helpers, the offline field
// states, the password wipe and the result-report table.
#include <gtest/gtest.h>

#include <shlwapi.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../helper/card_fixture.h"
#include "CContainer.h"
#include "CContainerHolderFactory.h"
#include "Credential.h"
#include "Package.h"
#include "Provider.h"
#include "Texts.h"
#include "log_fixture.h"
#include "push_host_fixture.h"
#include "logonui/host.h"
#include "machine.h"
#include "settings_store.h"
#include "wide_string.h"

namespace {

using pushtest::DataMember;



// A user of LogonUI's user array with a qualified name and a SID; a qualified name may be missing.
class FakeUser : public ICredentialProviderUser {
public:
    // A null qualified name is stored as an empty string with has_ false, so GetStringValue can
    // answer E_NOTIMPL instead of an empty name. The object starts with one reference, which
    // belongs to its creator.
    FakeUser(const WCHAR *qualified, const WCHAR *sid) : qualified_(qualified ? qualified : W("")), has_(qualified != nullptr), sid_(sid) {}
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        // QISearch answers IUnknown and ICredentialProviderUser from this table and refuses every
        // other interface.
        static const QITAB qit[] = {QITABENT(FakeUser, ICredentialProviderUser), {}};
        return QISearch(this, qit, riid, ppv);
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // The count is atomic and the object deletes itself when it reaches zero. The returned value
    // is the count after the decrement, so the caller must not touch the object once 0 comes back.
    IFACEMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    // SHStrDupW allocates the copy with CoTaskMemAlloc, so callers free the SID with
    // CoTaskMemFree, as the tests do.
    IFACEMETHODIMP GetSid(LPWSTR *sid) override { return SHStrDupW(sid_.c_str(), sid); }
    IFACEMETHODIMP GetProviderID(GUID *provider) override {
        *provider = GUID_NULL;
        return S_OK;
    }
    // The property key is ignored, so every key yields the same qualified name. The output is
    // nulled first so the E_NOTIMPL path never leaves a stale pointer behind.
    IFACEMETHODIMP GetStringValue(REFPROPERTYKEY, LPWSTR *value) override {
        *value = nullptr;
        return has_ ? SHStrDupW(qualified_.c_str(), value) : E_NOTIMPL;
    }
    IFACEMETHODIMP GetValue(REFPROPERTYKEY, PROPVARIANT *) override { return E_NOTIMPL; }

private:
    // The destructor is private, so the only way to destroy the object is through Release.
    virtual ~FakeUser() = default;
    WString qualified_;
    bool has_;
    WString sid_;
    std::atomic<ULONG> refs_{1};
};

// Each test gets a machine with logging under the push provider's tag. tile_ belongs to the
// fixture, so a tile still alive at the end is released in TearDown before the machine goes away.
class PushTileTest : public tw::testing::LoggingMachineTest {
protected:
    PushTileTest() : LoggingMachineTest("TARNWICK_CP_PUSH") {}
    void TearDown() override {
        if (tile_) tile_->Release();
        tile_ = nullptr;
        LoggingMachineTest::TearDown();
    }
    // The value's byte size includes the terminating null: "PC01" is (4 + 1) * 2 = 10 bytes. The
    // key is created if absent, so the first call on a fresh machine works.
    void SetComputerName(const WCHAR *name) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, W("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName"), 0,
                                  nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, W("ComputerName"), 0, REG_SZ, reinterpret_cast<const BYTE *>(name),
                       static_cast<DWORD>((wcslen(name) + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
    }
    // Any earlier tile is released, so every call starts from a fresh Initialize under CPUS_LOGON.
    // The caller's only reference to the user is dropped right after Initialize, so the FakeUser
    // lives on only through references the tile took.
    CWinCredential *MakeTile(FakeUser *user) {
        if (tile_) tile_->Release();
        tile_ = new CWinCredential();
        EXPECT_EQ(tile_->Initialize(CPUS_LOGON, PushFieldTable, user), S_OK);
        if (user) user->Release();
        return tile_;
    }
    // BaseDirectory is the Windows path of the host folder written here, so the package finds
    // en.json there. trunc replaces the previous texts completely. The clock offset is added to,
    // not set, so repeated calls keep moving past the reload check; tests reset it to 0 when done.
    void WriteLanguage(const nlohmann::json &texts) {
        std::filesystem::create_directories(host("drive_c/Program Files/Kelvaro/Languages"));
        SetSettingValue("BaseDirectory", "C:\\Program Files\\Kelvaro");
        SetSettingValue("Language", "en");
        std::ofstream(host("drive_c/Program Files/Kelvaro/Languages/en.json"), std::ios::trunc) << texts.dump();
        PalSetClockOffsetMs(PalGetClockOffsetMs() + 6000);  // past the package's reload check
    }
    // Every file in drive_c/Logs whose name contains "audit" is concatenated. The error_code
    // overload makes a missing Logs folder yield an empty string instead of throwing.
    std::string AuditQueue() const {
        std::string queue;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs"), ec))
            if (e.path().filename().string().find("audit") != std::string::npos) queue += tw::testing::ReadHostFile(e.path());
        return queue;
    }
    CWinCredential *tile_ = nullptr;
};

// The local-versus-domain decision follows the registry's ComputerName written just before each
// tile is made, so each case sets it first.
TEST_F(PushTileTest, InitializeSplitsTheQualifiedNameAndTellsLocalFromDomainByTheExactComputerName) {
    struct Case {
        const WCHAR *computer;
        const WCHAR *qualified;  // null: the user gives no qualified name
        const WCHAR *user;
        const WCHAR *domain;
    } cases[] = {
        {W("PC01"), W("PC01\\anna"), W("anna"), W("")},              // a local account
        {W("pc01"), W("PC01\\anna"), W("anna"), W("PC01")},          // the comparison minds letter case
        {W("PC01"), W("CONTOSO\\bob"), W("bob"), W("CONTOSO")},
        {W("PC01"), W("CONTOSO\\bob\\x"), W("bob\\x"), W("CONTOSO")},  // split at the first backslash
        {W("PC01"), W("carol"), W("carol"), W("carol")},             // no backslash: the whole name both ways
        {W("PC01"), W("PC01"), W("PC01"), W("")},
        {W("PC01"), nullptr, W(""), W("")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(logonui::Utf8(c.qualified ? c.qualified : W("(none)")) + " on " + logonui::Utf8(c.computer));
        SetComputerName(c.computer);
        // A fresh tile per case keeps the earlier case's user name and domain from carrying over.
        CWinCredential *tile = MakeTile(new FakeUser(c.qualified, W("S-1-5-21-1-2-3-1001")));
        EXPECT_EQ(tile->UserName(), WString(c.user));
        EXPECT_EQ(tile->Domain(), WString(c.domain));
        LPWSTR sid = nullptr;
        EXPECT_EQ(tile->GetUserSid(&sid), S_OK);
        // sid stays null if GetUserSid failed. The guard turns that into an empty-string mismatch
        // instead of a crash.
        EXPECT_EQ(WString(sid ? sid : W("")), W("S-1-5-21-1-2-3-1001"));
        CoTaskMemFree(sid);
        EXPECT_EQ(tile->FieldText(3), WString(W("")));  // field 3 took the name before the user was read
    }
    // A qualified name longer than 255 characters is cut there.
    SetComputerName(W("PC01"));
    // That is 8 characters of "CONTOSO\" plus 300 letters, 308 in all. After the cut to 255, the
    // split at the backslash leaves 255 - 8 = 247 for the user name.
    WString longName = W("CONTOSO\\") + WString(300, W('z'));
    CWinCredential *tile = MakeTile(new FakeUser(longName.c_str(), W("S-1-5-21-1")));
    EXPECT_EQ(tile->UserName().size(), 255u - 8u);
}

TEST_F(PushTileTest, TileWithoutUserHasNoSidAndTheInitialTexts) {
    CWinCredential *tile = MakeTile(nullptr);
    // Starting from a non-null value proves that GetUserSid writes null on E_UNEXPECTED rather
    // than leaving the output untouched.
    LPWSTR sid = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(tile->GetUserSid(&sid), E_UNEXPECTED);
    EXPECT_EQ(sid, nullptr);
    EXPECT_EQ(tile->UserName(), WString());
    EXPECT_EQ(tile->FieldText(2), W("Click 'Send Push' below to receive a notification on your phone."));
    LPWSTR text = nullptr;
    EXPECT_EQ(tile->GetStringValue(0, &text), E_INVALIDARG);  // the image field has no text
    // Field 10 lies past the field table, so it is refused like the image field.
    EXPECT_EQ(tile->GetStringValue(10, &text), E_INVALIDARG);
    DWORD adjacent = 0;
    // The submit button in field 5 sits next to field 4, the password field that the reveal option
    // below belongs to.
    EXPECT_EQ(tile->GetSubmitButtonValue(5, &adjacent), S_OK);
    EXPECT_EQ(adjacent, 4u);
    CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options = CPCFO_NONE;
    // The return values are not checked. The options variable is reused, so each expectation
    // relies on the call having written it.
    tile->GetFieldOptions(4, &options);
    EXPECT_EQ(options, CPCFO_ENABLE_PASSWORD_REVEAL);
    tile->GetFieldOptions(0, &options);
    EXPECT_EQ(options, CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE);
    tile->GetFieldOptions(7, &options);
    EXPECT_EQ(options, CPCFO_NONE);
    // The submit button and the out-of-range field 10 both refuse text.
    EXPECT_EQ(tile->SetStringValue(5, W("x")), E_INVALIDARG);
    EXPECT_EQ(tile->SetStringValue(10, W("x")), E_INVALIDARG);
}

TEST_F(PushTileTest, OfflineHidesTheLinksWhateverTheirStoredStateAndTheHelpRejectsPathsAndKeys) {
    CWinCredential *tile = MakeTile(nullptr);
    // The stored state of field 7 is set to visible before going offline, to show that offline
    // mode overrides it.
    tile->ChangeFieldState(7, CPFS_DISPLAY_IN_SELECTED_TILE);
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
    tile->SetOffLineMode();
    for (DWORD id = 6; id <= 9; ++id) {
        ASSERT_EQ(tile->GetFieldState(id, &state, &interactive), S_OK);
        EXPECT_EQ(state, CPFS_HIDDEN) << id;
    }
    // Offline leaves field 4 shown and focused, so the PIN or recovery code can be typed right
    // away.
    tile->GetFieldState(4, &state, &interactive);
    EXPECT_EQ(state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(interactive, CPFIS_FOCUSED);
    // A state change made while offline is kept but not shown. ShowOnlineLayout(FALSE) then brings
    // back the stored state, not the hidden one.
    tile->ChangeFieldState(7, CPFS_DISPLAY_IN_SELECTED_TILE);
    tile->GetFieldState(7, &state, &interactive);
    EXPECT_EQ(state, CPFS_HIDDEN);
    tile->ShowOnlineLayout(FALSE);
    tile->GetFieldState(7, &state, &interactive);
    EXPECT_EQ(state, CPFS_DISPLAY_IN_SELECTED_TILE);  // the stored state again

    // Each text looks like a drive path, a backslash path, a .json file name or another text key.
    // Every one is refused in favour of the built-in offline help.
    const char *broken[] = {"C:\\x", "D:/help", "see \\Languages\\en", "a.json", "Sentrel.Push.Offline.Other"};
    for (const char *text : broken) {
        // Each WriteLanguage moves the clock a further 6000 ms, so every rewrite is reloaded
        // before SetOffLineMode reads the help text.
        WriteLanguage({{"Sentrel.Push.Offline.Help.OfflineNetwork", text}});
        tile->SetOffLineMode();
        EXPECT_EQ(tile->FieldText(2), W("You are offline. Enter your Device PIN or Recovery Code.")) << text;
    }
    // An ordinary sentence with non-ASCII letters is accepted and turned from UTF-8 into the wide
    // text.
    WriteLanguage({{"Sentrel.Push.Offline.Help.OfflineNetwork", "Çevrimdışısınız: kodu girin."}});
    tile->SetOffLineMode();
    EXPECT_EQ(tile->FieldText(2), Utf8ToWide("Çevrimdışısınız: kodu girin."));
    // This resets the clock offset that WriteLanguage built up, so later tests do not inherit it.
    PalSetClockOffsetMs(0);
}

TEST_F(PushTileTest, TextsPreferThePackageUnlessItAnswersTheKeyItself) {
    // No package: the shared fallback table first, the tile's own table for what only it knows.
    EXPECT_EQ(GetPushText("Sentrel.Push.Help.ClickToSend"), W("Click 'Send Push' below to receive a notification on your phone."));
    EXPECT_EQ(GetPushText("Sentrel.Push.Label.Password"), W("Enter Device PIN / Recovery Code"));
    // An unknown key gives an empty string, and GetPushTextOr turns that into the default.
    EXPECT_EQ(GetPushText("Sentrel.Push.Nothing.Here"), W(""));
    EXPECT_EQ(GetPushTextOr("Sentrel.Push.Nothing.Here", W("default")), W("default"));
    EXPECT_EQ(GetPushText("sentrel.push.tile.title"), W(""));  // keys are exact
    // Two values simply repeat their keys, which the lookup treats as no answer. The title is a
    // real translation.
    WriteLanguage({{"Sentrel.Push.Label.Password", "Sentrel.Push.Label.Password"},
                   {"Sentrel.Push.Only.Here", "Sentrel.Push.Only.Here"},
                   {"Sentrel.Push.Tile.Title", "Anmeldung"}});
    // With the package loaded, an echoed key falls back to "Recovery Code", not to the text the
    // same key gave without a package.
    EXPECT_EQ(GetPushText("Sentrel.Push.Label.Password"), W("Recovery Code"));
    // No fallback knows this key, so GetPushText hands back the package's echo. GetPushTextOr
    // still treats the echo as missing and returns the default.
    EXPECT_EQ(GetPushText("Sentrel.Push.Only.Here"), W("Sentrel.Push.Only.Here"));
    EXPECT_EQ(GetPushTextOr("Sentrel.Push.Only.Here", W("default")), W("default"));
    EXPECT_EQ(GetPushText("Sentrel.Push.Tile.Title"), W("Anmeldung"));
    // Labels: the package's text unless it is the key, even when empty.
    EXPECT_EQ(GetPushFieldLabel("Sentrel.Push.Label.Password"), W("Recovery Code"));
    EXPECT_EQ(GetPushFieldLabel("Sentrel.Push.Tile.Title"), W("Anmeldung"));
    // This resets the clock offset WriteLanguage added.
    PalSetClockOffsetMs(0);
}

TEST_F(PushTileTest, RequestStateHelpersNeverCreateTheKeyAndReadNamesWithoutCase) {
    // The push key does not exist yet. The setter returns 1 and, as the RegOpenKeyExA check below
    // shows, creates nothing.
    EXPECT_EQ(SetPushProviderRegistryValue("john_authRequestState", "active"), 1);
    EXPECT_EQ(GetPushProviderRegistryValue("john_authRequestState"), "");
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, pushtest::kPushKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, pushtest::kPushKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
    // The name is lowercased before the suffix is added: "John" becomes "john_authRequestState".
    // An empty user leaves only the suffix.
    EXPECT_EQ(SetPushProviderRegistryValue(PushRequestStateName(W("John")), "waiting"), 1);
    EXPECT_EQ(GetPushProviderRegistryValue("john_authRequestState"), "waiting");
    EXPECT_EQ(PushRequestStateName(W("")), "_authRequestState");
    // A value of exactly 1024 bytes without a zero comes back whole; a longer one not at all.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, pushtest::kPushKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    // The values are REG_BINARY with no terminating zero, so only their length decides: 1024 bytes
    // is read back whole, 1025 is not read at all.
    std::string full(1024, 'a'), longer(1025, 'b');
    RegSetValueExA(key, "full", 0, REG_BINARY, reinterpret_cast<const BYTE *>(full.data()), 1024);
    RegSetValueExA(key, "longer", 0, REG_BINARY, reinterpret_cast<const BYTE *>(longer.data()), 1025);
    RegCloseKey(key);
    EXPECT_EQ(GetPushProviderRegistryValue("full"), full);
    EXPECT_EQ(GetPushProviderRegistryValue("longer"), "");
}

TEST_F(PushTileTest, PasswordTextIsWipedOnEveryReplace) {
    CWinCredential *tile = MakeTile(nullptr);
    // Each road that replaces field 4 overwrites the old text in place before freeing it; the copy LogonUI
    // got earlier is its own.
    const std::function<void()> replacers[] = {
        [&] { tile->SetStringValue(4, W("next")); },
        [&] { tile->ChangeFieldString(4, W("next")); },
        [&] { tile->SetOffLineMode(); },
        [&] { tile->SetAutoLogonCredentials(W("u"), W("")); },
        [&] {
            LPWSTR text = nullptr;
            CREDENTIAL_PROVIDER_STATUS_ICON icon;
            // 0xC000006D is a failure status, which, as ReportResultTable shows, clears field 4.
            tile->ReportResult(static_cast<NTSTATUS>(0xC000006D), 0, &text, &icon);
            CoTaskMemFree(text);
        },
    };
    for (size_t i = 0; i < std::size(replacers); ++i) {
        SCOPED_TRACE(i);
        // Each pass puts the secret back first, so every replacer faces the same text.
        tile->SetStringValue(4, W("Secret-Passw0rd"));
        LPWSTR seen = nullptr;
        // This is the copy LogonUI would hold; it is freed before the replace, so only the tile's
        // own buffer is checked afterward.
        ASSERT_EQ(tile->GetStringValue(4, &seen), S_OK);
        CoTaskMemFree(seen);
        replacers[i]();
        EXPECT_EQ(tile->FieldText(4).find(W("Secret")), WString::npos);
    }
}

// GetSerialization sets every output before any return; a status the push thread left while the tile was not
// advised is reported once, then the next call goes on.
TEST_F(PushTileTest, SerializationSetsAllOutputsAndReportsAPendingStatusOnce) {
    // The user is in the domain CONTOSO with a SID, but no logon has been asked for, so nothing
    // may be serialized.
    CWinCredential *tile = MakeTile(new FakeUser(W("CONTOSO\\bob"), W("S-1-5-21-9")));
    auto serialize = [&](HRESULT want, const char *text, CREDENTIAL_PROVIDER_STATUS_ICON icon) {
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_RETURN_CREDENTIAL_FINISHED;
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs;
        // Filling the structure with 0xCC and presetting status to 1 proves GetSerialization
        // writes every output, even when it returns early.
        memset(&cs, 0xCC, sizeof cs);
        LPWSTR status = reinterpret_cast<LPWSTR>(1);
        CREDENTIAL_PROVIDER_STATUS_ICON shown = CPSI_SUCCESS;
        EXPECT_EQ(tile->GetSerialization(&response, &cs, &status, &shown), want);
        EXPECT_EQ(response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        EXPECT_EQ(cs.rgbSerialization, nullptr);
        EXPECT_EQ(cs.cbSerialization, 0u);
        EXPECT_EQ(logonui::Utf8(status ? status : W("")), text);
        EXPECT_EQ(shown, icon);
        CoTaskMemFree(status);
    };
    serialize(S_OK, "", CPSI_NONE);  // nothing asked for a logon yet
    // A status left by ShowPushStatus is reported on the next serialization with S_FALSE and the
    // error icon, and is then cleared. The third call therefore sees nothing.
    tile->ShowPushStatus("Ça ne marche pas.", TRUE, TRUE, TRUE, TRUE);
    serialize(S_FALSE, "Ça ne marche pas.", CPSI_ERROR);
    serialize(S_FALSE, "", CPSI_NONE);  // field 1 is empty: no logon, no text
}

// The size of CSP information block that cannot be allocated; 0: every allocation goes through.
std::atomic<SIZE_T> RefusedBlockSize{0};
// Only a request of exactly RefusedBlockSize bytes gets null; every other size goes to malloc.
PVOID RefusingAlloc(SIZE_T size) { return size == RefusedBlockSize.load() ? nullptr : malloc(size); }

// A container that gives no CSP information (the block cannot be allocated) after an approval: the logon stops
// with the text that sends the user to the QR tile and a re-enrolment audit, never as a success without a logon.
TEST_F(PushTileTest, ContainerWithoutCspInformationStopsTheLogonVisibly) {
    tw::testing::LogonCard card;
    card.TrustCa();
    card.Create();
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example"), W("DC1"), nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(PalAddAccount(W("CORP"), W("anna"), W("Anna-Passw0rd"), W("anna@corp.example"), nullptr, 0),
              static_cast<DWORD>(ERROR_SUCCESS));
    // The card is seeded for anna with an expiry a year ahead, so the container is found as
    // usable.
    card.Seed("anna", "anna@corp.example", tw::testing::UnixNow() + 365 * 86400);
    CContainer *container = GetContainer(W("anna@corp.example"), PushContainerSearch);
    ASSERT_NE(container, nullptr);
    // The container's real CSP block is read once to learn its length, then freed, so the refusal
    // can target only that size.
    PKERB_SMARTCARD_CSP_INFO probe = container->GetCSPInfo();
    ASSERT_NE(probe, nullptr);
    RefusedBlockSize = probe->dwCspInfoLen;
    CContainer::FreeCSPInfo(probe);

    CWinCredential *tile = MakeTile(new FakeUser(W("CORP\\anna"), W("S-1-5-21-9")));
    tile->SetAutoLogonCredentials(W("CORP\\anna"), W(""));
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_RETURN_CREDENTIAL_FINISHED;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs;
    memset(&cs, 0xCC, sizeof cs);
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    // The hook is active only around GetSerialization and is removed straight after, so the checks
    // and TearDown allocate normally.
    SetAllocHook(RefusingAlloc);
    HRESULT hr = tile->GetSerialization(&response, &cs, &text, &icon);
    SetAllocHook(nullptr);
    RefusedBlockSize = 0;
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(cs.rgbSerialization, nullptr);
    EXPECT_EQ(logonui::Utf8(text ? text : W("")), WideToUtf8(GetPushText("Sentrel.Push.Error.UseQrFirst")));
    EXPECT_EQ(icon, CPSI_ERROR);
    CoTaskMemFree(text);
    // The trace shows the missing CSP block was the reason the logon stopped.
    EXPECT_TRUE(Logged("pCspInfo NULL"));
    const std::string queue = AuditQueue();
    // The audit has to name re-enrolment and the online mode, so the failure is recorded and not
    // passed off as a success.
    EXPECT_NE(queue.find(DataMember("reason", "reenroll_required")), std::string::npos) << queue;
    EXPECT_NE(queue.find(DataMember("mode", "online")), std::string::npos) << queue;
}

TEST_F(PushTileTest, ReportResultTable) {
    SetComputerName(W("PC01"));
    struct Case {
        NTSTATUS status, substatus;
        const char *text;  // "" for none
        CREDENTIAL_PROVIDER_STATUS_ICON icon;
        const char *type;
        const char *reason;
    } cases[] = {
        {(NTSTATUS)0xC000006D, 0, "Incorrect credentials. Please get in touch with TarnWick support.", CPSI_ERROR,
         "USER_LOGIN_ERROR", "windows_logon_failed"},
        {(NTSTATUS)0xC000006D, (NTSTATUS)0xC0000380,
         "Smart card logon failed due to a certificate (PKI) problem. Please contact your system administrator. "
         "[STATUS_SMARTCARD_WRONG_PIN]",
         CPSI_ERROR, "USER_LOGIN_ERROR", "smartcard_wrong_pin"},
        {(NTSTATUS)0xC000006E, (NTSTATUS)0xC0000072, "The account is disabled.", CPSI_WARNING, "USER_LOGIN_ERROR",
         "windows_account_disabled"},
        {(NTSTATUS)0xC0000071, 0, "The password of this user has been expired.", CPSI_ERROR, "USER_LOGIN_ERROR",
         "windows_password_expired"},
        {(NTSTATUS)0xC0000380, 0, "", CPSI_NONE, "USER_LOGIN_ERROR", "smartcard_wrong_pin"},
        {(NTSTATUS)0xC0000001, 0, "", CPSI_NONE, "USER_LOGIN_ERROR", "windows_logon_failed"},
        {0, 0, "", CPSI_NONE, "USER_LOGIN_SUCCESS", "windows_logon_success"},
    };
    for (const Case &c : cases) {
        // Statuses are traced in hex, so a failing row reads as in the table, for example
        // c000006d/0.
        SCOPED_TRACE(testing::Message() << std::hex << c.status << "/" << c.substatus);
        // The Logs folder is cleared before each row, so AuditQueue sees only that row's audit.
        std::filesystem::remove_all(host("drive_c/Logs"));
        CWinCredential *tile = MakeTile(new FakeUser(W("CONTOSO\\bob"), W("S-1-5-21-9")));
        // Field 4 holds "pw" before the report, so its clearing can be checked.
        tile->SetAutoLogonCredentials(W("bob"), W("pw"));
        LPWSTR text = nullptr;
        // The icon starts as CPSI_WARNING, so rows expecting CPSI_NONE prove ReportResult writes
        // it.
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_WARNING;
        EXPECT_EQ(tile->ReportResult(c.status, c.substatus, &text, &icon), S_OK);
        EXPECT_EQ(logonui::Utf8(text ? text : W("")), c.text);
        EXPECT_EQ(icon, c.icon);
        CoTaskMemFree(text);
        std::string queue = AuditQueue();
        EXPECT_NE(queue.find(std::string("\"auditTypeName\":\"") + c.type + "\""), std::string::npos) << queue;
        EXPECT_NE(queue.find(DataMember("reason", c.reason)), std::string::npos) << queue;
        EXPECT_NE(queue.find(DataMember("provider", "Push")), std::string::npos) << queue;
        // Field 4 is cleared after a failure only.
        EXPECT_EQ(tile->FieldText(4), c.status >= 0 ? WString(W("pw")) : WString());
    }
}

}  // namespace
