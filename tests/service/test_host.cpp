// The service's start-up pieces: the base URL table, the settings read at start with the display language, the
// stack-trace text, the default tile and the tiles' registration repair.
#include <windows.h>

#include <thread>

#include "default_tile.h"
#include "identity_constants.h"
#include "server_calls.h"
#include "service_fixture.h"
#include "service_host.h"
#include "settings_store.h"
#include "test_util.h"
#include "tile_repair.h"
#include "trace_log.h"

namespace {

using namespace svctest;
using tw::testing::Narrow;
using tw::testing::Wide;

// Each row pairs a configured base URL with what NormalizeServiceBaseUrl must return, and an empty
// result means the input is rejected. Per the rows, bare hosts and http or HTTP schemes become
// https. One trailing slash is dropped before "/api" is appended, unless the path already ends in
// exactly "/api" (so "/API" and "/apiary" are not matched). A query, a space, an empty host or
// another scheme yields "".
TEST(ServiceBaseUrl, NormalisesAsTheOneTableSays) {
    struct Case {
        const char *configured, *used;
    } cases[] = {
        {"id.example.com", "https://id.example.com/api"},
        {"id.example.com:8443", "https://id.example.com:8443/api"},
        {"https://id.example.com/", "https://id.example.com/api"},
        {"https://id.example.com/api/", "https://id.example.com/api"},
        {"https://id.example.com/API", "https://id.example.com/API"},
        {"https://id.example.com//", "https://id.example.com//api"},  // one "/" goes, "/api" follows the other
        {"http://id.example.com", "https://id.example.com/api"},
        {"HTTP://id.example.com/tenant", "https://id.example.com/tenant/api"},
        {"https://api.example.com", "https://api.example.com/api"},  // a host named api... still gets the path
        {"https://id.example.com/apiary", "https://id.example.com/apiary/api"},
        {"", ""},
        {"ftp://id.example.com", ""},   // another scheme: no server calls at all
        {"https://", ""},
        {"https://id example.com", ""},
        {"https://id.example.com/?q=1", ""},
    };
    // The configured text is streamed on failure because every row shares this one assertion, so
    // the failing row would otherwise be unnamed.
    for (const Case &c : cases) EXPECT_EQ(NormalizeServiceBaseUrl(c.configured), c.used) << c.configured;
}

// HostTest adds nothing to ServiceTest; it only groups these cases under one name.
class HostTest : public ServiceTest {};

// The four service values are set once before the loop, so every initSettings call reads the same
// credentials and only the install-language value changes between rows.
TEST_F(HostTest, StartUpReadsTheSettingsAndWritesTheDisplayLanguage) {
    SetSettingValue(kValueKey, "app-7");
    SetSettingValue(kValueSecret, "secret-7");
    SetSettingValue(kValueTenantId, "tenant-7");
    SetSettingValue(kValueBaseURL, "id.example.com/");
    struct Case {
        // Null writes nothing; only the first row uses it, before any row has written a language
        // value, and it expects en-US.
        const char *installLanguage;  // HKLM\SYSTEM\CurrentControlSet\Control\Nls\Language InstallLanguage
        const char *language;
        const char *line;
    } cases[] = {
        {nullptr, "en-US", "Language written to registry: en-US"},
        {"041F", "tr-TR", "Language written to registry: tr-TR"},
        {"0407", "de-DE", "Language written to registry: de-DE"},
        {"0c0a", "es-ES", "Language written to registry: es-ES"},
        {"0476", "1142", "Language (LANGID) written to registry: 1142"},  // no locale name for it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        HKEY key = nullptr;
        // The key is created or opened on each pass so the row's InstallLanguage is in place
        // before initSettings reads it.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (c.installLanguage)
            RegSetValueExA(key, "InstallLanguage", 0, REG_SZ, reinterpret_cast<const BYTE *>(c.installLanguage),
                           static_cast<DWORD>(strlen(c.installLanguage) + 1));
        RegCloseKey(key);
        ClearLog();
        // initSettings runs again for each row and must re-derive the language every time,
        // replacing the value the previous row left behind.
        initSettings();
        EXPECT_EQ(GetSettingValue(kValueLanguage), c.language);
        // The whole log is printed on failure so the actual language line can be compared with the
        // expected one.
        EXPECT_TRUE(Logged(c.line)) << Log();
        EXPECT_TRUE(Logged("Settings are initialized."));
    }
    const ServiceValues &v = GetServiceValues();
    EXPECT_EQ(v.appId, "app-7");
    EXPECT_EQ(v.appKey, "secret-7");
    EXPECT_EQ(v.tenantId, "tenant-7");
    EXPECT_EQ(v.baseUrl, "https://id.example.com/api");
    // The secret must reach appKey but must never appear in the start-up log.
    EXPECT_FALSE(Logged("secret-7"));
}

// FormatStackTrace is called three times to show that symbol handling keeps working after the
// first call, not just once.
TEST_F(HostTest, StackTraceLinesNameTheirFramesAndWorkEveryTime) {
    std::string first;
    for (int i = 0; i < 3; ++i) {
        const std::string trace = Narrow(FormatStackTrace());
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.find("Failed to initialize symbol handler"), std::string::npos) << "call " << i;
        EXPECT_EQ(trace.back(), '\n');
        size_t lines = 0;
        // Each line is cut at the next newline; since the trace ends in '\n' (checked above), find
        // never returns npos here and at lands exactly on size() after the last line.
        for (size_t at = 0; at < trace.size();) {
            size_t end = trace.find('\n', at);
            const std::string line = trace.substr(at, end - at);
            at = end + 1;
            ++lines;
            SCOPED_TRACE(line);
            // rfind starting at 0 can only match at position 0, so this is a prefix test for
            // "Frame ".
            ASSERT_EQ(line.rfind("Frame ", 0), 0u);
            const size_t colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos);
            // Index 6 is just past "Frame ", so everything up to the colon must be digits, e.g.
            // "Frame 12: name - 0x7ff6a1" passes.
            for (size_t k = 6; k < colon; ++k) EXPECT_TRUE(isdigit(static_cast<unsigned char>(line[k])));
            // rfind takes the last " - 0x", so a frame name containing that text still leaves the
            // address as the final field.
            const size_t address = line.rfind(" - 0x");
            ASSERT_NE(address, std::string::npos);
            // At least one character must sit between ": " and " - 0x", so every frame carries a
            // name.
            EXPECT_GT(address, colon + 2);  // a name
            const std::string hex = line.substr(address + 5);
            ASSERT_FALSE(hex.empty());
            // Only digits and lower-case a to f are accepted, so upper-case hex fails.
            for (char ch : hex) EXPECT_TRUE(isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'f')) << hex;
        }
        EXPECT_GE(lines, 1u);
        if (i == 0) first = trace;
    }
    // From several threads at once too.
    std::vector<std::thread> threads;
    // Atomic because all four threads may increment it at the same time.
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The lambda captures good by reference; every thread is joined before good is read,
            // so the reference stays valid.
            if (Narrow(FormatStackTrace()).rfind("Frame ", 0) == 0) ++good;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(good.load(), 4);
}

// LogonUI's values under HKLM.
std::string LogonUIValue(const char *subkey, const char *name) {
    // An empty subkey reads the LogonUI key itself; otherwise the subkey is appended after a
    // backslash.
    std::string path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";
    if (*subkey) path += std::string("\\") + subkey;
    char data[512] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    // Any failure, including data larger than the 512-byte buffer, returns "(missing)" so
    // comparisons fail with a readable value.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS)
        return "(missing)";
    // DWORDs are rendered as "dword N" so the Count marker can be told apart from string values;
    // any other type is returned as the text in the buffer.
    if (type == REG_DWORD) return "dword " + std::to_string(*reinterpret_cast<DWORD *>(data));
    return data;
}

// Writes one UserTile value: a wide REG_SZ holding text, or, when text is null, the REG_DWORD 7
// used as a non-string marker.
void SetUserTile(const char *name, const char *text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI\\UserTile",
                              0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (text) {
        const WString w = Wide(text);
        // The size counts the terminating wide null, so it is (length + 1) * sizeof(WCHAR) bytes.
        RegSetValueExW(key, Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(w.c_str()),
                       static_cast<DWORD>((w.size() + 1) * sizeof(WCHAR)));
    } else {
        DWORD seven = 7;
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&seven), sizeof seven);
    }
    RegCloseKey(key);
}

// Each row sets the default-provider setting and checks whether ApplyDefaultProvider rewrites
// LastLoggedOnProvider and every UserTile string. Matching ignores letter case but not surrounding
// spaces, and unknown, empty or unset values change nothing.
TEST_F(HostTest, DefaultTileOverwritesLogonUIsLastProviders) {
    const std::string qr = kQrTileClsid, push = kPushTileClsid, other = "{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}";
    struct Case {
        const char *setting;  // null: not set
        std::string expected; // "" : nothing written
    } cases[] = {
        {"qr", qr}, {"QR", qr}, {"Push", push}, {"PUSH", push}, {"push", push},
        {" qr", ""}, {"qr ", ""}, {"mfa", ""}, {"", ""}, {nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        // Every row restarts from the same state: two user tiles and LastLoggedOnProvider all
        // pointing at the other CLSID, plus a DWORD Count.
        SetUserTile("S-1-5-21-1-2-3-1001", other.c_str());
        SetUserTile("S-1-5-21-1-2-3-1002", other.c_str());
        SetUserTile("Count", nullptr);
        HKEY key = nullptr;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI", 0,
                        nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
        RegSetValueExA(key, "LastLoggedOnProvider", 0, REG_SZ, reinterpret_cast<const BYTE *>(other.c_str()),
                       static_cast<DWORD>(other.size() + 1));
        RegCloseKey(key);
        // Unset is modelled by deleting the setting value rather than writing an empty string,
        // which has its own row.
        if (c.setting) SetSettingValue(kValueDefaultProvider, c.setting);
        else RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaro\\Sentrel", kValueDefaultProvider);
        ClearLog();
        ApplyDefaultProvider();
        // An empty expectation means the seeded other CLSID must survive untouched everywhere.
        const std::string want = c.expected.empty() ? other : c.expected;
        EXPECT_EQ(LogonUIValue("", "LastLoggedOnProvider"), want);
        EXPECT_EQ(LogonUIValue("UserTile", "S-1-5-21-1-2-3-1001"), want);
        EXPECT_EQ(LogonUIValue("UserTile", "S-1-5-21-1-2-3-1002"), want);
        EXPECT_EQ(LogonUIValue("UserTile", "Count"), "dword 7");  // only REG_SZ values change
        // The change line must appear exactly when a CLSID was written, so the search result is
        // compared with a bool.
        EXPECT_EQ(Logged("Changing Last CP to"), !c.expected.empty()) << Log();
    }
}

// Even with no UserTile values to rewrite, ApplyDefaultProvider still writes LastLoggedOnProvider,
// and the UserTile key must exist afterwards with no values in it.
TEST_F(HostTest, DefaultTileMakesLogonUIsKeysWhenMissing) {
    SetSettingValue(kValueDefaultProvider, "qr");
    ApplyDefaultProvider();
    EXPECT_EQ(LogonUIValue("", "LastLoggedOnProvider"), kQrTileClsid);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI\\UserTile",
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    // Seeded with 99 so that a query that fails to fill it cannot pass as zero values.
    DWORD values = 99;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(values, 0u);
    RegCloseKey(key);
}

// Each row puts the QR tile's InprocServer32 into some state and runs RepairProviderRegistrations
// twice. It then checks the resulting value and the log, and checks that the Push tile, seeded
// correctly each pass, is never reported.
TEST_F(HostTest, TileRegistrationRepair) {
    const std::string qrKey = std::string("CLSID\\") + kQrTileClsid + "\\InprocServer32";
    auto set = [](const std::string &classId, const char *value) {
        HKEY key = nullptr;
        // RegCreateKeyA creates any missing parent keys, so set also works after remove has
        // deleted the whole CLSID tree.
        ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, ("CLSID\\" + classId + "\\InprocServer32").c_str(), &key), ERROR_SUCCESS);
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(value), static_cast<DWORD>(strlen(value) + 1));
        RegCloseKey(key);
    };
    auto remove = [](const std::string &classId) { RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + classId).c_str()); };
    const std::string dir = kInstallDir;
    struct Case {
        const char *what;
        // The expected DLL path is this directory, a backslash and the DLL name, with no trimming,
        // so a trailing backslash yields a doubled one.
        std::string baseDirectory;
        std::function<void()> before;
        std::string qrAfter;  // the QR tile's value after one pass
        // These are substrings the log must contain; the missing-key row expects an empty old
        // value, so its line ends with CRLF right after the colon.
        std::vector<std::string> lines;
        std::vector<std::string> notLines;
    } cases[] = {
        {"kept", dir, [&] { set(kQrTileClsid, (dir + "\\Tarnwick.CP.QR.dll").c_str()); },
         dir + "\\Tarnwick.CP.QR.dll", {}, {"Found CLSID " + std::string(kQrTileClsid)}},
        {"letter case", dir, [&] { set(kQrTileClsid, "c:\\program files\\kelvaro\\sentrel\\tarnwick.cp.qr.dll"); },
         dir + "\\Tarnwick.CP.QR.dll",
         {"Found CLSID " + std::string(kQrTileClsid) + " to be fixed: c:\\program files\\kelvaro\\sentrel\\tarnwick.cp.qr.dll",
          "Setting CLSID " + std::string(kQrTileClsid) + " to " + dir + "\\Tarnwick.CP.QR.dll"},
         {"did not stick"}},
        {"missing key", dir, [&] { remove(kQrTileClsid); }, dir + "\\Tarnwick.CP.QR.dll",
         {"Found CLSID " + std::string(kQrTileClsid) + " to be fixed: \r\n"}, {}},
        {"trailing backslash", dir + "\\", [&] { set(kQrTileClsid, (dir + "\\Tarnwick.CP.QR.dll").c_str()); },
         dir + "\\\\Tarnwick.CP.QR.dll", {"Setting CLSID " + std::string(kQrTileClsid) + " to " + dir + "\\\\Tarnwick.CP.QR.dll"}, {}},
        {"wrapper", dir, [&] { set(kQrTileClsid, "C:\\Program Files\\Cisco\\AcNamPwdCredProvider.dll"); },
         dir + "\\Tarnwick.CP.QR.dll",
         {"CLSID " + std::string(kQrTileClsid) + " is wrapped by Cisco NAM (C:\\Program Files\\Cisco\\AcNamPwdCredProvider.dll); restoring it removes NAM's pre-logon network wrapper for this tile. uptime_s="},
         {}},
        {"no base directory", "", [&] { set(kQrTileClsid, "C:\\elsewhere.dll"); }, "C:\\elsewhere.dll",
         {"BaseDirectory is not set in the registry. Please check your installation."}, {"Found CLSID"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // In the row with an empty base directory nothing is rewritten and no CLSID is reported,
        // so the QR value stays C:\elsewhere.dll.
        SetSettingValue(kValueBaseDirectory, c.baseDirectory);
        set(kPushTileClsid, (c.baseDirectory + "\\Tarnwick.CP.Push.dll").c_str());
        c.before();
        ClearLog();
        RepairProviderRegistrations();
        EXPECT_EQ(ReadInprocServer32(kQrTileClsid), c.qrAfter);
        const std::string log = Log();
        for (const std::string &l : c.lines) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
        for (const std::string &l : c.notLines) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
        EXPECT_EQ(log.find("Found CLSID " + std::string(kPushTileClsid)), std::string::npos) << log;
        // A second pass finds nothing more to do (unless the setting is missing, which is logged every pass).
        ClearLog();
        // After the first pass the QR value already matches, so a second pass must report no
        // CLSID, including in the row with the missing base directory.
        RepairProviderRegistrations();
        EXPECT_EQ(Logged("Found CLSID"), false) << Log();
    }
}

}  // namespace
