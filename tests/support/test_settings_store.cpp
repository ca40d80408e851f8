// Settings store: registry views, buffer limits, what each operation answers for a missing value, the
// device id across processes, and the TLS switch.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "identity_constants.h"
#include "log_fixture.h"
#include "machine_fixture.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// The settings key under HKEY_LOCAL_MACHINE that SetUp selects with SetProductKeyName("Sentrel");
// the log lines the tests look for name this same path.
constexpr WCHAR kSettings[] = W("SOFTWARE\\Kelvaro\\Sentrel");
// Tile values live in a subkey of this key named by a braced CLSID, as tileKey below shows.
constexpr WCHAR kCredentialProviders[] = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers");

// Writes a value straight into the registry, in a chosen view, with an exact byte size when given.
void PutRaw(LPCWSTR key, LPCWSTR name, const WString &text, REGSAM view = 0, DWORD type = REG_SZ, int bytes = -1) {
    HKEY k = nullptr;
    // RegCreateKeyExW creates the key when it is absent, so a test can write below a subkey that
    // does not exist yet; `view` is ORed into the access mask to pick the 32-bit or 64-bit view,
    // and 0 keeps the default one.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE | view, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // By default the size counts the terminator: "abc" gives (3 + 1) * 2 = 8 bytes. Passing 6
    // stores "abc" without its NUL, and passing 0 stores no bytes at all.
    DWORD size = bytes >= 0 ? static_cast<DWORD>(bytes) : static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE *>(text.c_str()), size), ERROR_SUCCESS);
    RegCloseKey(k);
}

// Reads only REG_SZ values; any failure, whether the value is missing or has another type, comes
// back as the text "(missing)", which tests compare against.
WString ReadRaw(LPCWSTR key, LPCWSTR name, REGSAM view = 0) {
    WCHAR buf[2048] = {};
    // One WCHAR of the zeroed buffer is kept out of the size, so the text handed back is always
    // terminated.
    DWORD size = sizeof buf - sizeof(WCHAR);
    // Any view other than KEY_WOW64_32KEY, including 0, reads the 64-bit view.
    DWORD flags = RRF_RT_REG_SZ | (view == KEY_WOW64_32KEY ? RRF_SUBKEY_WOW6432KEY : RRF_SUBKEY_WOW6464KEY);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, flags, nullptr, buf, &size) != ERROR_SUCCESS) return W("(missing)");
    return buf;
}

WString Wide(const std::string &s) { return Utf8ToWide(s); }

using tw::testing::IsGuidShape;
std::string ReadFile(const std::string &path) { return tw::testing::ReadHostFile(path); }

class SettingsStoreTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        SetProductKeyName("Sentrel");
        SetLogName("SETTINGS");
        // These two values are written before every test; LogText later reads the store's log from
        // the Logs directory named here, through its host path drive_c/Logs.
        PutRaw(kSettings, W("DebugMode"), W("1"));
        PutRaw(kSettings, W("LogDirectory"), W("C:\\Logs"));
    }
    void TearDown() override {
        SetLogName("");
        MachineTest::TearDown();
    }
    // The file name carries the local date, zero padded, so it only finds lines written on the
    // same local day as the read.
    std::string LogText() {
        SYSTEMTIME st{};
        GetLocalTime(&st);
        char name[64];
        snprintf(name, sizeof name, "drive_c/Logs/SETTINGS_%04d_%02d_%02d.log", st.wYear, st.wMonth, st.wDay);
        return ReadFile(host(name));
    }
};

TEST_F(SettingsStoreTest, ViewsEachReadLooksIn) {
    const WString key = kSettings;
    PutRaw(key.c_str(), W("Only32"), W("from-32"), KEY_WOW64_32KEY);
    PutRaw(key.c_str(), W("Both"), W("from-64"), KEY_WOW64_64KEY);
    PutRaw(key.c_str(), W("Both"), W("from-32"), KEY_WOW64_32KEY);

    EXPECT_EQ(GetSettingValue("Only32"), "from-32");
    // The narrow read falls back to the 32-bit view only when the 64-bit view has no value: Only32
    // is found there, while Both gives the 64-bit text.
    EXPECT_EQ(GetSettingValue("Both"), "from-64");
    // Seeding the out pointer with 1 shows that a failed wide read sets it to nullptr instead of
    // leaving it untouched; the wide read does not look in the 32-bit view.
    LPWSTR wide = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(GetSettingValueW(W("Only32"), &wide), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(wide, nullptr);

    // The device id is read from the 32-bit view too, and then not created again.
    PutRaw(key.c_str(), W("DeviceId"), W("0f0e0d0c-0b0a-0908-0706-050403020100"), KEY_WOW64_32KEY);
    EXPECT_EQ(GetMachineDeviceId(), "0f0e0d0c-0b0a-0908-0706-050403020100");
    // The id found in the 32-bit view is returned as it is and is not copied into the 64-bit view.
    EXPECT_EQ(ReadRaw(key.c_str(), W("DeviceId"), KEY_WOW64_64KEY), WString(W("(missing)")));

    // Other reads use the default view: nothing of the 32-bit view.
    PutRaw((key + W("\\Users\\S-1-5-21-9")).c_str(), W("UPN"), W("x@y"), KEY_WOW64_32KEY);
    LPWSTR upn = reinterpret_cast<LPWSTR>(1);
    // User values are read from the default view only, and a miss gives E_FAIL rather than the
    // file-not-found code of the settings read.
    EXPECT_EQ(GetUserValue("S-1-5-21-9", W("UPN"), &upn), E_FAIL);
    EXPECT_EQ(upn, nullptr);
}

// Narrow reads go through a fixed buffer: values up to 1023 UTF-8 bytes come back whole, while
// longer ones come back empty rather than cut. The limit counts UTF-8 bytes, not characters: 511
// two-byte ü plus 'a' is 1023 bytes and fits, but 512 ü is 1024 bytes and does not, though that is
// only 512 wide characters.
TEST_F(SettingsStoreTest, FixedBufferReadsStopAt1023Bytes) {
    struct Case {
        std::string value;
        bool fits;
    } cases[] = {
        {std::string(1023, 'a'), true},
        {std::string(1024, 'a'), false},
        {std::string(3000, 'a'), false},
        {[] { std::string s; for (int i = 0; i < 511; ++i) s += "\xC3\xBC"; return s + "a"; }(), true},  // 1023 bytes
        {[] { std::string s; for (int i = 0; i < 512; ++i) s += "\xC3\xBC"; return s; }(), false},       // 1024 bytes
    };
    // This CLSID must name the same subkey as kQrTileClsid, since the reads below go through that
    // constant.
    const WString tileKey = WString(kCredentialProviders) + W("\\{5E17A0C4-9D2B-4F63-8A51-0000000003F0}");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.size());
        PutRaw(kSettings, W("Long"), Wide(c.value));
        PutRaw(tileKey.c_str(), W("Long"), Wide(c.value));
        const std::string expected = c.fits ? c.value : std::string();
        EXPECT_EQ(GetSettingValue("Long"), expected);
        EXPECT_EQ(GetCredentialProviderValue(kQrTileClsid, "Long"), expected);
        EXPECT_EQ(GetCredentialProviderValueLarge(kQrTileClsid, "Long"), c.value);  // any length
    }
}

TEST_F(SettingsStoreTest, WhatEachReadGivesForAMissingValue) {
    EXPECT_EQ(GetSettingValue("Missing"), "");
    // The second argument names a subkey, not a fallback value, so a missing value reads as empty
    // either way.
    EXPECT_EQ(GetSettingValue("Missing", "Default"), "");
    EXPECT_EQ(GetCredentialProviderValue(kQrTileClsid, "Missing"), "");
    EXPECT_EQ(GetCredentialProviderValueLarge(kQrTileClsid, "Missing"), "");
    EXPECT_FALSE(CredentialProviderKeyExists(kQrTileClsid));
    // With no TlsVerification value at all, verification stays on.
    EXPECT_TRUE(IsTlsVerificationEnabled());

    LPWSTR out = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(GetSettingValueW(W("Missing"), &out), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(GetUserValue("S-1-5-21-1", W("UPN"), &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(GetProtectionValue("msg-1", W("EOP"), &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(GetTracingValue("trace-1", W("State"), &out), E_FAIL);
    EXPECT_EQ(out, nullptr);

    std::vector<LPWSTR> sids{reinterpret_cast<LPWSTR>(1)};
    sids.clear();
    // An empty Users key enumerates as S_OK with no entries, while a null vector is refused with
    // E_INVALIDARG.
    EXPECT_EQ(EnumerateUserSids(&sids), S_OK);
    EXPECT_TRUE(sids.empty());
    EXPECT_EQ(EnumerateUserSids(nullptr), E_INVALIDARG);

    // Misses of protection and tracing values are logged with the full key path, the value name
    // and Win32 error 2, each line ending in CRLF.
    const std::string log = LogText();
    EXPECT_NE(log.find("] Protection value not found. RegPath='SOFTWARE\\Kelvaro\\Sentrel\\Protection\\msg-1' "
                       "Value='EOP' Win32=2\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] Tracing value not found. RegPath='SOFTWARE\\Kelvaro\\Sentrel\\Tracing\\trace-1' "
                       "Value='State' Win32=2\r\n"),
              std::string::npos);
}

TEST_F(SettingsStoreTest, WideReadsOfOddlyStoredValuesAreTerminated) {
    // Stored without a terminator (6 bytes), stored with zero bytes, stored with a NUL inside.
    PutRaw(kSettings, W("NoNul"), W("abc"), 0, REG_SZ, 6);
    PutRaw(kSettings, W("Zero"), W(""), 0, REG_SZ, 0);
    PutRaw(kSettings, W("Empty"), W(""));
    // A DWORD whose 4 bytes happen to spell text is still refused by the wide read with
    // ERROR_UNSUPPORTED_TYPE.
    PutRaw(kSettings, W("Dword"), W("ab"), 0, REG_DWORD, 4);
    LPWSTR v = nullptr;
    ASSERT_EQ(GetSettingValueW(W("NoNul"), &v), S_OK);
    EXPECT_EQ(WString(v), WString(W("abc")));
    // GetSettingValueW's result is freed with delete[], whereas GetUserValue and
    // GetProtectionValue results are freed with CoTaskMemFree; each read has its own way of
    // allocating.
    delete[] v;
    // The registry terminates what it hands back, so a zero-byte value reads like an empty one.
    for (LPCWSTR name : {W("Zero"), W("Empty")}) {
        ASSERT_EQ(GetSettingValueW(name, &v), S_OK);
        EXPECT_EQ(WString(v), WString());
        delete[] v;
    }
    // 3000 WCHARs: unlike the narrow read, the wide read has no 1023-byte limit.
    const WString big(3000, W('b'));
    PutRaw(kSettings, W("Big"), big);
    ASSERT_EQ(GetSettingValueW(W("Big"), &v), S_OK);
    EXPECT_EQ(WString(v), big);
    delete[] v;
    v = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(GetSettingValueW(W("Dword"), &v), HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE));
    EXPECT_EQ(v, nullptr);

    const WString users = WString(kSettings) + W("\\Users\\S-1-5-21-7");
    PutRaw(users.c_str(), W("NoNul"), W("xyz"), 0, REG_SZ, 6);
    PutRaw(users.c_str(), W("Zero"), W(""), 0, REG_SZ, 0);
    ASSERT_EQ(GetUserValue("S-1-5-21-7", W("NoNul"), &v), S_OK);
    EXPECT_EQ(WString(v), WString(W("xyz")));
    CoTaskMemFree(v);
    // A zero-size value gives an empty text, never S_OK with no text.
    ASSERT_EQ(GetUserValue("S-1-5-21-7", W("Zero"), &v), S_OK);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(WString(v), WString());
    CoTaskMemFree(v);
    const WString protection = WString(kSettings) + W("\\Protection\\m1");
    PutRaw(protection.c_str(), W("EOP"), W(""), 0, REG_SZ, 0);
    ASSERT_EQ(GetProtectionValue("m1", W("EOP"), &v), S_OK);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(WString(v), WString());
    CoTaskMemFree(v);
}

TEST_F(SettingsStoreTest, WritesAndReadsBack) {
    SetSettingValue("BaseURL", "https://id.example");
    // The third argument is a subkey. The non-ASCII account name given in UTF-8 is stored under
    // its wide form, which the raw read below checks.
    SetSettingValue("tr\xC3\xBC" "st\xC3\xBC", "S-1-5-21-1-2-3-1001", "Cache\\SID");  // account with non-ASCII
    SetSettingValue("OfflineLimit", "7", "Default");
    EXPECT_EQ(GetSettingValue("BaseURL"), "https://id.example");
    EXPECT_EQ(GetSettingValue("tr\xC3\xBC" "st\xC3\xBC", "Cache\\SID"), "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(ReadRaw((WString(kSettings) + W("\\Cache\\SID")).c_str(), W("tr\u00fcst\u00fc")),
              WString(W("S-1-5-21-1-2-3-1001")));
    EXPECT_EQ(GetSettingValue("OfflineLimit", "Default"), "7");

    SetUserValue("S-1-5-21-1", "UserName", "\xC3\xB6zg\xC3\xBCr");
    SetUserDeviceId("S-1-5-21-1", "dev-1");
    SetUserValue("S-1-5-21-2", "DeviceState", "LOCKED");
    LPWSTR v = nullptr;
    ASSERT_EQ(GetUserValue("S-1-5-21-1", W("UserName"), &v), S_OK);
    EXPECT_EQ(WString(v), WString(W("\u00f6zg\u00fcr")));
    CoTaskMemFree(v);
    // SetUserDeviceId stores into the UserDeviceId value of the user's key.
    ASSERT_EQ(GetUserValue("S-1-5-21-1", W("UserDeviceId"), &v), S_OK);
    EXPECT_EQ(WString(v), WString(W("dev-1")));
    CoTaskMemFree(v);

    // Each SID comes back allocated with new[] and must be freed with delete[]; the order is not
    // fixed, so the names are sorted before being compared.
    std::vector<LPWSTR> sids;
    ASSERT_EQ(EnumerateUserSids(&sids), S_OK);
    std::vector<WString> names;
    for (LPWSTR s : sids) {
        names.push_back(s);
        delete[] s;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<WString>{W("S-1-5-21-1"), W("S-1-5-21-2")}));

    SetProtectionValue("msg-2", "EOP", "1700000000");
    ASSERT_EQ(GetProtectionValue("msg-2", W("EOP"), &v), S_OK);
    EXPECT_EQ(WString(v), WString(W("1700000000")));
    CoTaskMemFree(v);
    // The whole msg-2 key is removed, and deleting a key that was never there reports no failure,
    // as the log check at the end confirms.
    DeleteProtectionKey("msg-2");
    EXPECT_EQ(ReadRaw((WString(kSettings) + W("\\Protection\\msg-2")).c_str(), W("EOP")), WString(W("(missing)")));
    DeleteProtectionKey("never-there");  // silent

    SetTracingValue("trace-9", "State", "running");
    ASSERT_EQ(GetTracingValue("trace-9", W("State"), &v), S_OK);
    EXPECT_EQ(WString(v), WString(W("running")));
    CoTaskMemFree(v);

    const std::string mfaUser = std::string(kMfaTileClsid) + "\\S-1-5-21-1";
    EXPECT_TRUE(SetCredentialProviderValue(mfaUser, "SessionId", "ABC"));
    // Writing a value below the CLSID creates that subkey, and its CLSID parent is then found as
    // well.
    EXPECT_TRUE(CredentialProviderKeyExists(mfaUser));
    EXPECT_TRUE(CredentialProviderKeyExists(kMfaTileClsid));
    EXPECT_EQ(GetCredentialProviderValue(mfaUser, "SessionId"), "ABC");

    // Successful writes log nothing.
    EXPECT_EQ(LogText().find("failed"), std::string::npos);
}

// Key names that come from data must be non-empty and must hold no backslash. Writes with "" or
// "S-1\x" leave nothing in Users or Protection themselves, and the delete with "" does not remove
// the Protection key, so outer survives.
TEST_F(SettingsStoreTest, KeyNamesFromDataMustNameOneKey) {
    SetProtectionValue("outer", "EOP", "1");
    SetUserValue("", "UserName", "nobody");
    SetUserValue("S-1\\x", "UserName", "nobody");
    SetProtectionValue("", "EOP", "2");
    DeleteProtectionKey("");
    LPWSTR v = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(GetUserValue("", W("UserName"), &v), E_FAIL);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(GetProtectionValue("a\\b", W("EOP"), &v), E_INVALIDARG);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(ReadRaw((WString(kSettings) + W("\\Users")).c_str(), W("UserName")), WString(W("(missing)")));
    EXPECT_EQ(ReadRaw((WString(kSettings) + W("\\Protection")).c_str(), W("EOP")), WString(W("(missing)")));
    EXPECT_EQ(ReadRaw((WString(kSettings) + W("\\Protection\\outer")).c_str(), W("EOP")), WString(W("1")));
}

// Verification is off only when a REG_SZ holds exactly "0", with or without a terminator. Other
// types whose bytes read as "0" byte-wise, such as DWORD 48, binary 0x30, multi-string "0" or
// expandable "0", keep it on, and so do texts like "00", " 0" or "false".
TEST_F(SettingsStoreTest, TlsVerificationIsOffOnlyForTheTextZero) {
    // Raw bytes of non-text values: a DWORD 48 and a byte 0x30 are "0" when read byte-wise.
    const DWORD dword48 = 48;
    const BYTE byte30[] = {0x30};
    const BYTE byte30Nul[] = {0x30, 0x00};
    // sizeof counts the literal's own NUL too: '0', NUL, NUL is 3 WCHARs, or 6 bytes.
    const WCHAR multiZero[] = W("0\0");  // "0", then the list's closing NUL
    struct Case {
        const char *what;
        DWORD type;      // REG_NONE: missing
        const void *data;
        DWORD bytes;
        bool enabled;
    } cases[] = {
        {"missing", REG_NONE, nullptr, 0, true},
        {"REG_SZ empty", REG_SZ, W(""), sizeof(WCHAR), true},
        {"REG_SZ 1", REG_SZ, W("1"), 2 * sizeof(WCHAR), true},
        {"REG_SZ 0", REG_SZ, W("0"), 2 * sizeof(WCHAR), false},
        {"REG_SZ 0 without terminator", REG_SZ, W("0"), sizeof(WCHAR), false},
        {"REG_SZ 00", REG_SZ, W("00"), 3 * sizeof(WCHAR), true},
        {"REG_SZ blank 0", REG_SZ, W(" 0"), 3 * sizeof(WCHAR), true},
        {"REG_SZ 0 blank", REG_SZ, W("0 "), 3 * sizeof(WCHAR), true},
        {"REG_SZ false", REG_SZ, W("false"), 6 * sizeof(WCHAR), true},
        {"REG_SZ true", REG_SZ, W("true"), 5 * sizeof(WCHAR), true},
        {"REG_SZ 01", REG_SZ, W("01"), 3 * sizeof(WCHAR), true},
        {"REG_DWORD 48", REG_DWORD, &dword48, sizeof dword48, true},
        {"REG_BINARY 30", REG_BINARY, byte30, sizeof byte30, true},
        {"REG_BINARY 30 00", REG_BINARY, byte30Nul, sizeof byte30Nul, true},
        {"REG_MULTI_SZ 0", REG_MULTI_SZ, multiZero, sizeof multiZero, true},
        {"REG_EXPAND_SZ 0", REG_EXPAND_SZ, W("0"), 2 * sizeof(WCHAR), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a missing value; for REG_NONE nothing is written back.
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSettings, W("TlsVerification"));
        if (c.type != REG_NONE) {
            HKEY k = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettings, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
                      ERROR_SUCCESS);
            ASSERT_EQ(RegSetValueExW(k, W("TlsVerification"), 0, c.type, static_cast<const BYTE *>(c.data), c.bytes),
                      ERROR_SUCCESS);
            RegCloseKey(k);
        }
        EXPECT_EQ(IsTlsVerificationEnabled(), c.enabled);
    }
    // The 64-bit view decides before the 32-bit one: a DWORD there is not hidden by a text "0" behind it.
    PutRaw(kSettings, W("TlsVerification"), W("0"), KEY_WOW64_64KEY, REG_DWORD, 4);  // u"0" is DWORD 48
    PutRaw(kSettings, W("TlsVerification"), W("0"), KEY_WOW64_32KEY);
    EXPECT_TRUE(IsTlsVerificationEnabled());
    // The delete, in the default view, removes the DWORD; the text "0" left in the 32-bit view
    // then turns verification off, so the 32-bit view is read when the 64-bit one has no value.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSettings, W("TlsVerification"));
    EXPECT_FALSE(IsTlsVerificationEnabled());
}

TEST_F(SettingsStoreTest, ProductKeyNameMovesOnlyTheWideRead) {
    PutRaw(W("SOFTWARE\\Kelvaro\\Other"), W("Version"), W("9.9"));
    PutRaw(kSettings, W("Version"), W("1.0"));
    // After this, only GetSettingValueW reads from the Other key, while GetSettingValue keeps
    // reading the Sentrel key.
    SetProductKeyName("Other");
    LPWSTR v = nullptr;
    ASSERT_EQ(GetSettingValueW(W("Version"), &v), S_OK);
    EXPECT_EQ(WString(v), WString(W("9.9")));
    delete[] v;
    EXPECT_EQ(GetSettingValue("Version"), "1.0");
    SetProductKeyName("Sentrel");
}

// ---- device id ----

TEST_F(SettingsStoreTest, DeviceIdIsCreatedOnceAndStored) {
    std::string id = GetMachineDeviceId();
    EXPECT_TRUE(IsGuidShape(id)) << id;
    // The new id is stored in the 64-bit view, and the second call returns it instead of making
    // another.
    EXPECT_EQ(ReadRaw(kSettings, W("DeviceId"), KEY_WOW64_64KEY), Wide(id));
    EXPECT_EQ(GetMachineDeviceId(), id);

    // A stored empty text is replaced.
    PutRaw(kSettings, W("DeviceId"), W(""));
    std::string replaced = GetMachineDeviceId();
    EXPECT_TRUE(IsGuidShape(replaced)) << replaced;
    EXPECT_NE(replaced, id);
    EXPECT_EQ(ReadRaw(kSettings, W("DeviceId")), Wide(replaced));
    const std::string log = LogText();
    EXPECT_NE(log.find("] Machine Device ID is not found. Creating new one.\r\n"), std::string::npos);
    EXPECT_NE(log.find("] Machine Device ID Created and Saved as " + replaced + "\r\n"), std::string::npos);
}

TEST(SettingsStoreChild, DeviceIdRacer) {
    TW_CHILD_ROLE_ONLY("device-id-racer");
    const std::string index = getenv("TW_RACER_INDEX");
    // The parent creates these Global events beforehand: one ready event per racer index, plus a
    // single go event that every racer waits on.
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide("Global\\TwDeviceIdRacerReady" + index).c_str());
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, W("Global\\TwDeviceIdRacersGo"));
    ASSERT_TRUE(ready && go);
    // Warm up the registry and the log so that every racer reaches the device id at the same pace.
    GetSettingValue("BaseURL");
    LogMessage(W("racer %S ready"), index.c_str());
    SetEvent(ready);
    ASSERT_EQ(WaitForSingleObject(go, 20000), WAIT_OBJECT_0);
    // The parent looks for this exact line in the child's output to compare ids.
    printf("DEVICE-ID=%s\n", GetMachineDeviceId().c_str());
}

TEST_F(SettingsStoreTest, ProcessesRacingForANewDeviceIdEndWithOne) {
    constexpr int kRacers = 4;
    // The go event is manual-reset, so one SetEvent releases all four waiting racers at once.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, W("Global\\TwDeviceIdRacersGo"));
    ASSERT_NE(go, nullptr);
    HANDLE ready[kRacers];
    for (int i = 0; i < kRacers; ++i) {
        ready[i] = CreateEventW(nullptr, TRUE, FALSE, Wide("Global\\TwDeviceIdRacerReady" + std::to_string(i)).c_str());
        ASSERT_NE(ready[i], nullptr);
    }
    tw::testing::ChildResult results[kRacers];
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
        // RunChild returns only when its child has ended, so each racer runs on its own thread;
        // otherwise the parent could not set go while the children wait for it.
        threads.emplace_back([&results, i] {
            results[i] = tw::testing::RunChild(tw::testing::SelfAsChild("SettingsStoreChild.DeviceIdRacer"),
                                               {{"TW_CHILD_ROLE", "device-id-racer"},
                                                {"TW_RACER_INDEX", std::to_string(i)}},
                                               60000);
        });
    }
    bool allReady = true;
    // The parent waits up to 30 s for each racer to be ready; the go event is set in any case, so
    // that no racer is left waiting out its 20 s.
    for (int i = 0; i < kRacers; ++i) allReady = allReady && WaitForSingleObject(ready[i], 30000) == WAIT_OBJECT_0;
    SetEvent(go);
    for (auto &t : threads) t.join();
    // The threads are joined before the assert can return, so no std::thread is destroyed while
    // still joinable.
    ASSERT_TRUE(allReady);

    std::string stored = WideToUtf8(ReadRaw(kSettings, W("DeviceId")));
    // Every racer must have printed this one stored id: exactly one id was created, whichever
    // process came first.
    ASSERT_EQ(stored.size(), 36u);
    for (int i = 0; i < kRacers; ++i) {
        SCOPED_TRACE(results[i].out + results[i].err);
        EXPECT_EQ(results[i].exit_code, 0);
        EXPECT_NE(results[i].out.find("DEVICE-ID=" + stored + "\n"), std::string::npos);
    }
    for (HANDLE h : ready) CloseHandle(h);
    CloseHandle(go);
}

TEST(SettingsStoreChild, HoldDeviceIdMutexAndExit) {
    TW_CHILD_ROLE_ONLY("hold-device-id-mutex");
    HANDLE m = CreateMutexW(nullptr, FALSE, kDeviceIdMutexNameW);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
    printf("HELD\n");
    // _exit does not flush stdio buffers, so the output is flushed first, or the parent would
    // never see HELD.
    fflush(stdout);
    _exit(0);  // ends owning the mutex: it is abandoned
}

TEST(SettingsStoreChild, ProbeDeviceIdMutex) {
    TW_CHILD_ROLE_ONLY("probe-device-id-mutex");
    HANDLE m = CreateMutexW(nullptr, FALSE, kDeviceIdMutexNameW);
    ASSERT_NE(m, nullptr);
    // A zero timeout only tests the mutex; WAIT=0 means WAIT_OBJECT_0, so the mutex was free, and
    // it is released again if taken.
    DWORD wait = WaitForSingleObject(m, 0);
    printf("WAIT=%lu\n", static_cast<unsigned long>(wait));
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(m);
}

TEST_F(SettingsStoreTest, AnAbandonedDeviceIdMutexIsTakenAndReleased) {
    // A handle of our own keeps the named mutex alive between the processes.
    HANDLE keep = CreateMutexW(nullptr, FALSE, kDeviceIdMutexNameW);
    ASSERT_NE(keep, nullptr);
    auto held = tw::testing::RunChild(tw::testing::SelfAsChild("SettingsStoreChild.HoldDeviceIdMutexAndExit"),
                                      {{"TW_CHILD_ROLE", "hold-device-id-mutex"}});
    ASSERT_NE(held.out.find("HELD"), std::string::npos) << held.err;

    // GetMachineDeviceId has to get past the WAIT_ABANDONED wait and still return a full
    // 36-character id.
    std::string id = GetMachineDeviceId();
    EXPECT_EQ(id.size(), 36u);

    // Another process finds the mutex free: this one did not keep it after the abandoned wait.
    auto probe = tw::testing::RunChild(tw::testing::SelfAsChild("SettingsStoreChild.ProbeDeviceIdMutex"),
                                       {{"TW_CHILD_ROLE", "probe-device-id-mutex"}});
    EXPECT_NE(probe.out.find("WAIT=0\n"), std::string::npos) << probe.out << probe.err;
    CloseHandle(keep);
}

}  // namespace
