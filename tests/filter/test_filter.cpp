// The filter's decision, its log lines, its settings and the remote credential hand-over, through the built
// library's class factory.
#include <windows.h>
#include <credentialprovider.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "filter_fixture.h"

namespace {

using filtertest::FilterTest;
using filtertest::Where;

// The list LogonUI hands over: a Windows provider, then the four own tiles.
const GUID kProviders[] = {CLSID_WindowsV1PasswordProvider, CLSID_MfaTile, CLSID_SspTile, CLSID_QrTile,
                           CLSID_PushTile};
// Five entries, so every "want" string below has exactly five letters, in the order of kProviders.
constexpr DWORD kCount = ARRAYSIZE(kProviders);

// "T"/"F" per entry of kProviders: Windows, MFA, self-service, QR, push.
std::string Answer(ICredentialProviderFilter *filter, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags = 0) {
    // The filter gets a copy, so nothing it does to the list can reach kProviders and change what
    // later calls are given.
    GUID list[kCount];
    memcpy(list, kProviders, sizeof list);
    BOOL allow[kCount] = {7, 7, 7, 7, 7};
    // EXPECT, not ASSERT, because gtest's fatal assertions can only be used in functions returning
    // void, and this one returns the answer string.
    EXPECT_EQ(filter->Filter(cpus, flags, list, allow, kCount), S_OK);
    std::string out;
    for (BOOL a : allow) out += a == TRUE ? "T" : a == FALSE ? "F" : "?";
    return out;
}

// Short names keep each row of the case table on one line; CHANGE is the scenario the decision log
// prints as 3.
const auto CREDUI = CPUS_CREDUI;
const auto LOGON = CPUS_LOGON;
const auto UNLOCK = CPUS_UNLOCK_WORKSTATION;
const auto CHANGE = CPUS_CHANGE_PASSWORD;

// Only the exact lowercase "true" switches a setting on: "True", "true " and "1" leave Enabled
// off, so the Windows tile stays. Credential prompts, password changes, PLAP and an unnamed
// scenario 7 all give TFFTT unless RunAs brings the MFA tile back on a credential prompt. QR and
// push are hidden only in the remote-only console rows.
TEST_F(FilterTest, DecidesEveryProviderPerScenarioSettingsAndSession) {
    struct Case {
        const char *what;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        // Every row writes all four values, deleting the null ones, so no setting from an earlier
        // row carries over.
        const WCHAR *enabled, *bypass, *runAs, *rdpOnly;  // stored text; null: missing
        Where where;
        // One letter per kProviders entry: T allowed, F hidden.
        const char *want;  // Windows, MFA, self-service, QR, push
    } cases[] = {
        {"nothing set, logon", LOGON, nullptr, nullptr, nullptr, nullptr, Where::Console, "TTTTT"},
        {"nothing set, unlock", UNLOCK, nullptr, nullptr, nullptr, nullptr, Where::Console, "TTTTT"},
        {"nothing set, credential prompt", CREDUI, nullptr, nullptr, nullptr, nullptr, Where::Console, "TFFTT"},
        {"nothing set, change password", CHANGE, nullptr, nullptr, nullptr, nullptr, Where::Console, "TFFTT"},
        {"Enabled with a capital", LOGON, W("True"), nullptr, nullptr, nullptr, Where::Console, "TTTTT"},
        {"Enabled with a trailing blank", LOGON, W("true "), nullptr, nullptr, nullptr, Where::Console, "TTTTT"},
        {"Enabled as 1", LOGON, W("1"), nullptr, nullptr, nullptr, Where::Console, "TTTTT"},
        {"Enabled, physical console", LOGON, W("true"), nullptr, nullptr, nullptr, Where::Console, "FTTTT"},
        {"Enabled, unlock under a hypervisor", UNLOCK, W("true"), nullptr, nullptr, nullptr, Where::HypervisorConsole,
         "FTTTT"},
        {"Enabled, remote logon", LOGON, W("true"), nullptr, nullptr, nullptr, Where::Remote, "FTTTT"},
        // Remote-only keeps the console usable: the Windows tiles stay where the own tiles go.
        {"remote-only, console logon", LOGON, W("true"), nullptr, nullptr, W("true"), Where::Console, "TFFFF"},
        {"remote-only, console unlock", UNLOCK, W("true"), nullptr, nullptr, W("true"), Where::HypervisorConsole,
         "TFFFF"},
        {"remote-only, remote logon", LOGON, W("true"), nullptr, nullptr, W("true"), Where::Remote, "FTTTT"},
        {"remote-only in capitals is off", LOGON, W("true"), nullptr, nullptr, W("TRUE"), Where::Console, "FTTTT"},
        {"remote-only without Enabled", LOGON, nullptr, nullptr, nullptr, W("true"), Where::Console, "TTTTT"},
        {"bypass under a hypervisor", LOGON, W("true"), W("true"), nullptr, nullptr, Where::HypervisorConsole, "TTTTT"},
        {"bypass on a physical console", LOGON, W("true"), W("true"), nullptr, nullptr, Where::Console, "FTTTT"},
        {"bypass in a remote session", UNLOCK, W("true"), W("true"), nullptr, nullptr, Where::Remote, "FTTTT"},
        {"bypass, other protocol", LOGON, W("true"), W("true"), nullptr, nullptr, Where::OtherProtocol, "FTTTT"},
        {"bypass, credential prompt", CREDUI, W("true"), W("true"), nullptr, nullptr, Where::HypervisorConsole,
         "TFFTT"},
        {"bypass and RunAs, credential prompt", CREDUI, W("true"), W("true"), W("true"), nullptr,
         Where::HypervisorConsole, "TTFTT"},
        {"RunAs, credential prompt", CREDUI, W("true"), nullptr, W("true"), nullptr, Where::Console, "FTFTT"},
        {"RunAs without Enabled, credential prompt", CREDUI, nullptr, nullptr, W("true"), nullptr, Where::Console,
         "TTFTT"},
        {"RunAs, remote-only, remote prompt", CREDUI, W("true"), nullptr, W("true"), W("true"), Where::Remote, "FTFTT"},
        {"RunAs, remote-only, console prompt", CREDUI, W("true"), nullptr, W("true"), W("true"), Where::Console,
         "TFFFF"},
        {"RunAs, change password", CHANGE, W("true"), nullptr, W("true"), nullptr, Where::Console, "TFFTT"},
        {"Enabled, credential prompt without RunAs", CREDUI, W("true"), nullptr, nullptr, nullptr, Where::Console,
         "TFFTT"},
        {"Enabled, remote-only, change password", CHANGE, W("true"), nullptr, nullptr, W("true"), Where::Remote,
         "TFFTT"},
        {"Enabled, PLAP", CPUS_PLAP, W("true"), nullptr, W("true"), nullptr, Where::Console, "TFFTT"},
        {"Enabled, scenario 7", static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(7), W("true"), nullptr, nullptr,
         nullptr, Where::Console, "TFFTT"},
    };
    // SCOPED_TRACE adds the row's description to any failure inside the loop, so a wrong answer
    // names its case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Setting(W("Enabled"), c.enabled);
        Setting(W("ConsoleBypass"), c.bypass);
        Setting(W("RunAs"), c.runAs);
        Setting(W("RdpOnly"), c.rdpOnly);
        // RunIn first clears all three environment variables and resets the session id to 1, so no
        // remote or hypervisor state carries over from the previous row.
        RunIn(c.where);
        // The filter is created only after the row's settings and session are in place, so
        // whatever it reads comes from this row.
        ICredentialProviderFilter *filter = NewFilter();
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(Answer(filter, c.cpus), c.want);
        // Releasing each filter leaves no object alive between rows.
        filter->Release();
    }
}

// The session the filter sees, from pal's session and processor answers.
TEST_F(FilterTest, TellsSessionTypes) {
    // Each Where maps to exactly one session type; OtherProtocol is session 3, set up by RunIn as
    // an active RDP session under a hypervisor.
    struct Case {
        Where where;
        int want;
    } cases[] = {{Where::Console, SessionConsole},
                 {Where::HypervisorConsole, SessionConsoleHypervisor},
                 {Where::Remote, SessionRemote},
                 {Where::OtherProtocol, SessionOther}};
    for (const Case &c : cases) {
        RunIn(c.where);
        // The case's number is added to the failure message, since the loop has no SCOPED_TRACE.
        EXPECT_EQ(GetSessionType(), c.want) << static_cast<int>(c.where);
    }
}

// Remote change-password run: Enabled, RunAs and an explicit RdpOnly of "false", with the log read
// afterwards.
TEST_F(FilterTest, LogsItsDecision) {
    Setting(W("Enabled"), W("true"));
    Setting(W("RunAs"), W("true"));
    Setting(W("RdpOnly"), W("false"));
    RunIn(Where::Remote);
    ICredentialProviderFilter *filter = NewFilter();
    ASSERT_NE(filter, nullptr);
    // The flags value 12 is passed only so that it can be found again as "FLAGS: 12" in the log.
    EXPECT_EQ(Answer(filter, CPUS_CHANGE_PASSWORD, 12), "TFFTT");
    // The lines must appear in this order, though other lines may sit between them. The hide line
    // is listed twice, so the log must hold it at least twice, as many times as tiles are later
    // reported DISABLED.
    const char *lines[] = {
        "] ----------------------------------------------\r\n",
        "] CREDENTIAL_PROVIDER_USAGE_SCENARIO: 3\r\n",
        "] FLAGS: 12\r\n",
        "] Console MFA bypass (ConsoleBypass): FALSE\r\n",
        "] Filter Others : TRUE\r\n",
        "] CPUS is CPUS_LOGON or CPUS_UNLOCK_WORKSTATION: FALSE\r\n",
        "] CPUS is CPUS_CHANGE_PASSWORD\r\n",
        "] Session Type: 1\r\n",
        "] Remote Session Id is 1\r\n",
        "] RDP-ONLY: FALSE\r\n",
        "] IS-CONNECTION-RDP: YES\r\n",
        "] HIDE-TARNWICK-ON CPUS_CHANGE_PASSWORD [3]\r\n",
        "] HIDE-TARNWICK-ON CPUS_CHANGE_PASSWORD [3]\r\n",
        "] [0] ENABLED ({6F45DC1E-5384-457A-BC13-2CD81B0D28ED})\r\n",
        "] [1] DISABLED ({5E17A0C4-9D2B-4F63-8A51-0000000003EA})\r\n",
        "] [2] DISABLED ({5E17A0C4-9D2B-4F63-8A51-0000000003ED})\r\n",
        "] [3] ENABLED ({5E17A0C4-9D2B-4F63-8A51-0000000003F0})\r\n",
        "] [4] ENABLED ({5E17A0C4-9D2B-4F63-8A51-0000000003F1})\r\n",
    };
    std::string log = Log();
    // at moves just past the start of each match, so a line listed twice has to occur twice and an
    // earlier line cannot satisfy a later entry.
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << log;
        at = found + 1;
    }
    // The filter's own daily file.
    bool ownFile = false;
    // A name starting with the prefix given to LoggingMachineTest plus an underscore is the
    // filter's own file; rfind with position 0 tests only the start of the name.
    for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs")))
        ownFile = ownFile || e.path().filename().string().rfind("TARNWICK_CF_MFA_", 0) == 0;
    EXPECT_TRUE(ownFile);
    // The remote-only lines only when the value exists; a scenario past PLAP has no name.
    Setting(W("RdpOnly"), nullptr);
    RunIn(Where::Console);
    // The log is cleared so the searches below see only this second call.
    ClearLog();
    // With a count of 0 no provider is listed, so the log must contain no "[0]" line.
    GUID none[1] = {};
    BOOL allow[1] = {};
    // Scenario 9 has no name, so its log line reads "CPUS is " followed directly by the line end.
    EXPECT_EQ(filter->Filter(static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(9), 0, none, allow, 0), S_OK);
    log = Log();
    EXPECT_NE(log.find("] CPUS is \r\n"), std::string::npos) << log;
    // On the console the id reads 0, against 1 in the remote run above.
    EXPECT_NE(log.find("] Remote Session Id is 0\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("RDP-ONLY"), std::string::npos) << log;
    EXPECT_EQ(log.find("IS-CONNECTION-RDP"), std::string::npos) << log;
    EXPECT_EQ(log.find("] [0]"), std::string::npos) << log;
    filter->Release();
}

// A remote-only console says why the Windows tiles stay.
TEST_F(FilterTest, RemoteOnlyOnTheConsoleSaysWhy) {
    Setting(W("Enabled"), W("true"));
    Setting(W("RdpOnly"), W("true"));
    // No RunIn here: SetUp already placed the process on the console in session 1.
    ICredentialProviderFilter *filter = NewFilter();
    ASSERT_NE(filter, nullptr);
    // Remote-only on the console hides all four own tiles and keeps Windows, as in the table's
    // remote-only console rows.
    EXPECT_EQ(Answer(filter, CPUS_LOGON), "TFFFF");
    EXPECT_TRUE(Logged("] IS-CONNECTION-RDP: FALSE\r\n"));
    EXPECT_TRUE(Logged("] RDP-ONLY: not a remote session, the other providers stay shown\r\n"));
    filter->Release();
}

// Only the exact text counts, whatever the value's type or size; nothing is read past the stored bytes.
TEST_F(FilterTest, ReadsSettingsOfAnyShapeSafely) {
    // Four single bytes make two wide characters, not "true", so Enabled stays off.
    const char narrowTrue[] = {'t', 'r', 'u', 'e'};
    const WCHAR wideTrue[] = {u't', u'r', u'u', u'e'};  // no terminator
    // Nine bytes: the four wide characters of "true" and a stray ninth byte, of which only 9 / 2 =
    // 4 whole characters can be read.
    BYTE oddTrue[9];
    memcpy(oddTrue, wideTrue, 8);
    oddTrue[8] = 'x';
    const DWORD one = 1;
    struct Case {
        const char *what;
        DWORD type;
        const void *bytes;
        DWORD size;
        bool on;
    } cases[] = {
        {"REG_SZ without its terminator", REG_SZ, wideTrue, sizeof wideTrue, true},
        {"binary text", REG_BINARY, wideTrue, sizeof wideTrue, true},
        // The odd last byte is half a character: it is dropped, never read past.
        {"odd size", REG_SZ, oddTrue, sizeof oddTrue, true},
        {"narrow bytes", REG_SZ, narrowTrue, sizeof narrowTrue, false},
        {"a number", REG_DWORD, &one, sizeof one, false},
        {"empty", REG_SZ, wideTrue, 0, false},
        {"one byte", REG_BINARY, wideTrue, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawSetting(W("Enabled"), c.type, c.bytes, c.size);
        // The parsed settings and the raw text are both checked against the same stored bytes.
        EXPECT_EQ(ReadFilterSettings().enabled, c.on);
        // A non-null junk pointer, so the call has to write the text itself; below, a missing
        // value must overwrite it with null.
        LPWSTR text = reinterpret_cast<LPWSTR>(1);
        ASSERT_EQ(ReadFilterSetting(W("Enabled"), &text), S_OK);
        ASSERT_NE(text, nullptr);
        // The returned string ends within the stored characters: at most 4 for the nine-byte
        // value, 2 for the number and 0 for the empty and one-byte values, so nothing comes from
        // past the stored bytes.
        EXPECT_LE(wcslen(text), c.size / sizeof(WCHAR));
        CoTaskMemFree(text);
    }
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(ReadFilterSetting(W("Missing"), &text), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(text, nullptr);
    // With the whole key gone, any failure code is accepted, but the output must still be null.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFilterKey);
    EXPECT_TRUE(FAILED(ReadFilterSetting(W("Enabled"), &text)));
    EXPECT_EQ(text, nullptr);
}

// Every byte, padding included, is set to 0xCD, so any write to any field shows up in Untouched.
CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION Poisoned() {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out;
    memset(&out, 0xCD, sizeof out);
    return out;
}

// A byte-for-byte comparison with a fresh poisoned value, so even a write of the same value to a
// field would not pass unnoticed unless it equals the poison.
bool Untouched(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION &out) {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION poison = Poisoned();
    return memcmp(&out, &poison, sizeof out) == 0;
}

// Both Windows password provider CLSIDs are accepted and handed on to the MFA tile with the same
// bytes.
TEST_F(FilterTest, HandsARemotePasswordCredentialToTheMfaTile) {
    ICredentialProviderFilter *filter = NewFilter();
    ASSERT_NE(filter, nullptr);
    for (const GUID &windows : {CLSID_WindowsV1PasswordProvider, CLSID_WindowsPasswordProvider}) {
        std::vector<BYTE> bytes(300);
        // i * 7 + 3, cut to a byte, runs through all 256 values before repeating (i = 40 gives
        // 283, stored as 27), so a shifted or partial copy fails the comparison.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7 + 3);
        const std::vector<BYTE> original = bytes;
        // Fields in order: authentication package, provider CLSID, byte count and byte pointer.
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in = {0, windows, 300, bytes.data()};
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out = Poisoned();
        ASSERT_EQ(filter->UpdateRemoteCredential(&in, &out), S_OK);
        EXPECT_EQ(out.ulAuthenticationPackage, 0u);
        EXPECT_EQ(out.clsidCredentialProvider, CLSID_MfaTile);
        ASSERT_EQ(out.cbSerialization, 300u);
        ASSERT_NE(out.rgbSerialization, nullptr);
        // A different pointer shows the output holds its own copy; that copy is freed with
        // CoTaskMemFree while the input stays in the vector.
        EXPECT_NE(out.rgbSerialization, bytes.data());
        EXPECT_EQ(memcmp(out.rgbSerialization, original.data(), 300), 0);
        EXPECT_EQ(bytes, original);
        // The input's CLSID is checked too, so the hand-over must not rewrite the caller's input.
        EXPECT_EQ(in.clsidCredentialProvider, windows);
        CoTaskMemFree(out.rgbSerialization);
    }
    EXPECT_TRUE(Logged("] UpdateRemoteCredential::START\r\n"));
    EXPECT_TRUE(Logged("] UpdateRemoteCredential::TARNWICK::S-OK\r\n"));
    filter->Release();
}

// Refusals leave the caller's output exactly as it was.
TEST_F(FilterTest, RefusesOtherCredentialsAndLeavesTheOutputAlone) {
    // Any provider other than the two Windows password providers, refused like the tool's own
    // tiles.
    const GUID smartCard = {0x8FD7E19C, 0x3BF7, 0x489B, {0xA7, 0x2C, 0x84, 0x6A, 0xB3, 0x67, 0x8C, 0x96}};
    // Only the first byte is non-zero; the content only needs to exist, since these cases turn on
    // the CLSID and the size.
    BYTE bytes[64] = {2};
    struct Case {
        const char *what;
        GUID clsid;
        ULONG size;
        BYTE *data;
        HRESULT want;
        const char *line;
    } cases[] = {
        {"the MFA tile's own", CLSID_MfaTile, sizeof bytes, bytes, E_UNEXPECTED, "UpdateRemoteCredential::UNEXPECTED"},
        {"a smart-card provider's", smartCard, sizeof bytes, bytes, E_UNEXPECTED, "UpdateRemoteCredential::UNEXPECTED"},
        {"the QR tile's", CLSID_QrTile, sizeof bytes, bytes, E_UNEXPECTED, "UpdateRemoteCredential::UNEXPECTED"},
        {"no bytes counted", CLSID_WindowsV1PasswordProvider, 0, bytes, E_NOTIMPL, "UpdateRemoteCredential::NOTIMP"},
        {"no bytes given", CLSID_WindowsV1PasswordProvider, sizeof bytes, nullptr, E_NOTIMPL,
         "UpdateRemoteCredential::NOTIMP"},
    };
    ICredentialProviderFilter *filter = NewFilter();
    ASSERT_NE(filter, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The log is cleared per case, so each expected line must come from this call.
        ClearLog();
        // Package 9 is never copied out, since every case here is refused.
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in = {9, c.clsid, c.size, c.data};
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out = Poisoned();
        EXPECT_EQ(filter->UpdateRemoteCredential(&in, &out), c.want);
        EXPECT_TRUE(Untouched(out));
        EXPECT_TRUE(Logged(c.line));
    }
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out = Poisoned();
    // A null input is refused with E_NOTIMPL, like a credential without bytes, and also leaves the
    // output alone.
    EXPECT_EQ(filter->UpdateRemoteCredential(nullptr, &out), E_NOTIMPL);
    EXPECT_TRUE(Untouched(out));
    filter->Release();
}

// The module's class factory serves only the filter's CLSID, and the module stays loaded while a
// filter object exists or while the server is locked.
TEST_F(FilterTest, ServesOnlyTheFilterAndUnloadsWhenNothingLives) {
    // Preset to a non-null value, so the nulling on refusal can be seen.
    void *object = reinterpret_cast<void *>(1);
    const CLSID ssp = CLSID_SspTile;
    // The self-service tile's CLSID is refused here, even though the filter knows it as one of the
    // tiles it decides on.
    EXPECT_EQ(module_->GetClassObject(ssp, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);

    EXPECT_EQ(module_->CanUnloadNow(), S_OK);
    IClassFactory *factory = nullptr;
    ASSERT_EQ(module_->GetClassObject(CLSID_TarnWickCredentialFilter, IID_PPV_ARGS(&factory)), S_OK);
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);  // a class factory does not count

    int outer = 0;  // any object: aggregation is refused before it is used
    object = reinterpret_cast<void *>(1);
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown *>(&outer), IID_ICredentialProviderFilter, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void *>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProvider, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);

    // A filter that exists keeps the module loaded, unlike the factory.
    ICredentialProviderFilter *filter = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&filter)), S_OK);
    EXPECT_EQ(module_->CanUnloadNow(), S_FALSE);
    // The count goes from 1 to 2 and back to 1, so CreateInstance handed out exactly one
    // reference.
    EXPECT_EQ(filter->AddRef(), 2u);
    EXPECT_EQ(filter->Release(), 1u);
    // The lock keeps the module loaded after the last filter reference goes to zero, until
    // LockServer(FALSE) drops it.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(filter->Release(), 0u);
    EXPECT_EQ(module_->CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(module_->CanUnloadNow(), S_OK);
    // The factory is released last; CanUnloadNow was already S_OK while it was held.
    factory->Release();
}

}  // namespace
