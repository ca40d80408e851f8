// Trace log: when lines are written, their file and bytes, the caller's last error, module-own log names,
// and the helpers that live with it.
#include <windows.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "captured_output.h"
#include "child_process.h"
#include "log_fixture.h"
#include "machine_fixture.h"
#include "pal/security.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Registry key under HKEY_LOCAL_MACHINE whose DebugMode and LogDirectory values the tests write to
// steer the trace log.
constexpr WCHAR kSettingsKey[] = W("SOFTWARE\\Kelvaro\\Sentrel");

// Writes a REG_SZ value whose byte count includes the terminating NUL, so a 7-character value such
// as C:\Logs is stored as 16 bytes. A failed ASSERT here returns only from this helper, so the
// calling test keeps running with the value unset.
void SetRaw(LPCWSTR key, LPCWSTR name, const WString &value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
}
// Writes a REG_DWORD value of exactly four bytes. As in SetRaw, a failure ends only this helper.
void SetDword(LPCWSTR key, LPCWSTR name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}
void SetSetting(LPCWSTR name, const WString &value) { SetRaw(kSettingsKey, name, value); }
// The result is ignored, so deleting a value that is already absent is not a failure; tests use
// this to make the "missing" cases.
void DeleteSetting(LPCWSTR name) { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, name); }

// "[YYYY-MM-DD HH:MM:SS] ": the stamp and its blank.
bool IsStamp(const std::string &s) {
    // Template of the 22-character stamp. Each 'd' must be a decimal digit and every other
    // character must match exactly; digit values are not range-checked, so month 99 would pass.
    const char *shape = "[dddd-dd-dd dd:dd:dd] ";
    // Any other length is rejected at once, which is why callers pass exactly the first 22
    // characters of a line.
    if (s.size() != strlen(shape)) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // The cast to unsigned char keeps isdigit defined for bytes above 0x7F, such as UTF-8 lead
        // bytes.
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    }
    return true;
}

using tw::testing::IsGuidShape;
std::string ReadFile(const std::string &path) { return tw::testing::ReadHostFile(path); }

// Each test starts on a fixture machine with the trace log switched on, writing to C:\Logs under
// the default log name, with the clock pinned to local noon.
class TraceLogTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The clock is pinned before any write, so the date in file names stays equal to Date()
        // for the whole test.
        ClockToNoon(0);
        // An empty name makes LogMessage write to the GENERAL file, as GeneralUntilANameIsSet
        // checks.
        SetLogName("");
        SetConsoleEcho(0);
        SetSetting(W("DebugMode"), W("1"));
        // C:\Logs maps to drive_c/Logs under host(), which is the default directory of LogPath.
        SetSetting(W("LogDirectory"), W("C:\\Logs"));
    }
    void TearDown() override {
        // The name, the echo and the clock offset are process-wide, so they are reset here to keep
        // one test's values out of the next.
        SetLogName("");
        SetConsoleEcho(0);
        PalSetClockOffsetMs(0);
        MachineTest::TearDown();
    }

    // Local date spelled as the log file names spell it, with underscores and zero padding: month
    // 3, day 9 give "03" and "09".
    static std::string Date() {
        SYSTEMTIME st{};
        GetLocalTime(&st);
        char buf[32];
        snprintf(buf, sizeof buf, "%04d_%02d_%02d", st.wYear, st.wMonth, st.wDay);
        return buf;
    }
    // Builds the expected host-side path from a drive_c-relative directory: name FORMAT gives
    // drive_c/Logs/FORMAT_<date>.log.
    std::string LogPath(const std::string &name, const std::string &dir = "drive_c/Logs") {
        return host(dir + "/" + name + "_" + Date() + ".log");
    }
    std::string LogText(const std::string &name) { return ReadFile(LogPath(name)); }
    bool LogExists(const std::string &name) { return std::filesystem::exists(LogPath(name)); }

    // Holds the clock at local noon, days ahead, so that a test cannot straddle midnight: the day of a file it reads
    // back is the day it was written. Noon is found through UTC, since the zone's offset then may differ from today's.
    static void ClockToNoon(int days) {
        // The offset is cleared first, so GetLocalTime and GetSystemTime below read the unshifted
        // machine time.
        PalSetClockOffsetMs(0);
        PalHoldClock(TRUE);
        SYSTEMTIME today{}, now{}, noon{}, target{};
        GetLocalTime(&today);
        GetSystemTime(&now);
        // Today's local date at midnight. The fields are year, month, day of week, day, hour,
        // minute, second and millisecond, and SystemTimeToFileTime ignores the day of week.
        SYSTEMTIME date{today.wYear, today.wMonth, 0, today.wDay, 0, 0, 0, 0};
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&date, &ft));
        ULARGE_INTEGER v{};
        v.LowPart = ft.dwLowDateTime;
        v.HighPart = ft.dwHighDateTime;
        // FILETIME counts 100-nanosecond ticks, so one day is 86400 * 10000000 ticks and days =
        // 400 adds 345,600,000,000,000 ticks. The product is formed in ULONGLONG because an int
        // would overflow.
        v.QuadPart += static_cast<ULONGLONG>(days) * 86400 * 10000000;
        ft.dwLowDateTime = v.LowPart;
        ft.dwHighDateTime = v.HighPart;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &noon));
        // The hour is set after the date arithmetic, so the result is local noon on the target day
        // rather than today's noon shifted by whole days.
        noon.wHour = 12;
        // Converts that local noon to UTC with the current zone's rules as they apply on the
        // target date, so a daylight-saving change between today and then is accounted for.
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &noon, &target));
        // The offset is the gap in milliseconds between that UTC moment and the real UTC now.
        // Added to the machine clock, it makes local time read noon on the target day.
        PalSetClockOffsetMs(Ms(target) - Ms(now));
    }
    // Milliseconds since the FILETIME epoch: the 64-bit tick count divided by 10000 ticks per
    // millisecond. A failed conversion leaves ft zero and gives 0.
    static LONGLONG Ms(const SYSTEMTIME &st) {
        FILETIME ft{};
        SystemTimeToFileTime(&st, &ft);
        return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;
    }
};

// Line bytes: "[YYYY-MM-DD HH:MM:SS] " + UTF-8 message + CR LF.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    // Splits on CR LF only, so a lone LF stays inside a line; an empty text gives no lines.
    size_t start = 0;
    for (size_t i; (i = text.find("\r\n", start)) != std::string::npos; start = i + 2)
        out.push_back(text.substr(start, i - start));
    // start ends just after the last CR LF. Trailing bytes without CR LF are left out of the
    // result and fail this check.
    EXPECT_EQ(start, text.size()) << "text does not end in CR LF";
    return out;
}

// Only the exact text "1" enables writing; padded, zero-prefixed, word and empty values do not.
TEST_F(TraceLogTest, WritesOnlyWhenDebugModeIsExactlyOne) {
    struct Case {
        const char16_t *value;  // null: missing
        bool written;
        HRESULT result;
    } cases[] = {
        {u"1", true, S_OK},
        {u"1 ", false, S_OK},
        {u" 1", false, S_OK},
        {u"01", false, S_OK},
        {u"true", false, S_OK},
        {u"0", false, S_OK},
        {u"", false, S_OK},
        {nullptr, false, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    // Echo is switched on so that stdout also shows whether a line was written, apart from the
    // file.
    SetConsoleEcho(1);
    int n = 0;
    for (const Case &c : cases) {
        // A fresh log name per case means a file left by an earlier case cannot make a later one
        // look written.
        std::string name = "CASE" + std::to_string(n++);
        SCOPED_TRACE(name);
        if (c.value) SetSetting(W("DebugMode"), c.value); else DeleteSetting(W("DebugMode"));
        SetLogName(name);
        // Capture starts before the call and Take() ends it after, so only this one LogMessage's
        // output is compared.
        tw::testing::CapturedOutput captured(STDOUT_FILENO);
        HRESULT hr = LogMessage(W("probe %d"), 7);
        std::string echoed = captured.Take();
        // A missing DebugMode is reported as ERROR_FILE_NOT_FOUND, while any present value other
        // than "1" turns logging off and still returns S_OK.
        EXPECT_EQ(hr, c.result);
        EXPECT_EQ(LogExists(name), c.written);
        EXPECT_EQ(echoed.find("probe 7") != std::string::npos, c.written) << echoed;
    }
}

TEST_F(TraceLogTest, LineBytesFormatAndConversions) {
    SetLogName("FORMAT");
    // In this log's conversions %s and %ls take wide strings and %S and %hs take narrow ones. The
    // unsigned 4000000000 must print without wrapping to a negative number.
    ASSERT_EQ(LogMessage(W("%s|%S|%d|%lu|%ls|%hs"), W("wide"), "narrow", -5, 4000000000u, W("w2"), "n2"), S_OK);
    // An embedded line feed becomes a CR LF break, so these five calls produce six lines.
    ASSERT_EQ(LogMessage(W("first\nsecond")), S_OK);
    // Non-ASCII characters are written as UTF-8; the expected bytes are in bodies[3].
    ASSERT_EQ(LogMessage(W("%s"), W("\u00fc\u20ac \u00e2\u20ac\u201d dash")), S_OK);
    // An empty message still yields a stamped line with an empty body.
    ASSERT_EQ(LogMessage(W("%s"), W("")), S_OK);
    ASSERT_EQ(LogMessage(W("100%% %s"), W("%d %s")), S_OK);  // text in an argument is not a format

    std::vector<std::string> lines = Lines(LogText("FORMAT"));
    ASSERT_EQ(lines.size(), 6u);
    const std::string bodies[] = {"wide|narrow|-5|4000000000|w2|n2", "first", "second",
                                  "\xC3\xBC\xE2\x82\xAC \xE2\x80\x94 dash", "", "100% %d %s"};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        if (i == 2) {  // the inner line feed: CR LF, no stamp of its own
            EXPECT_EQ(lines[i], bodies[i]);
            continue;
        }
        // Every other line must hold at least the 22-character stamp before its body is compared.
        ASSERT_GE(lines[i].size(), 22u);
        EXPECT_TRUE(IsStamp(lines[i].substr(0, 22)));
        EXPECT_EQ(lines[i].substr(22), bodies[i]);
    }
}

TEST_F(TraceLogTest, GeneralUntilANameIsSet) {
    ASSERT_EQ(LogMessage(W("one")), S_OK);
    ASSERT_EQ(LogMessage(W("two")), S_OK);
    SetLogName("TARNWICK_CP_QR");
    ASSERT_EQ(LogMessage(W("three")), S_OK);
    // The two lines written before the name was set went to GENERAL, and the third went only to
    // the named file.
    EXPECT_EQ(Lines(LogText("GENERAL")).size(), 2u);
    EXPECT_EQ(Lines(LogText("TARNWICK_CP_QR")).size(), 1u);
}

TEST_F(TraceLogTest, ThreadsAppendWholeLines) {
    constexpr int kThreads = 4, kLines = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each line's middle ("thread t line i") is unique, and its 200-character tail is long
            // enough to expose writes split or interleaved between threads.
            for (int i = 0; i < kLines; ++i) LogMessage(W("thread %d line %d %s"), t, i, WString(200, W('z')).c_str());
        });
    }
    for (auto &th : threads) th.join();
    std::vector<std::string> lines = Lines(LogText("GENERAL"));
    // 4 threads * 50 lines = 200 lines; a lost or merged line changes this count.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const std::string &line : lines) {
        ASSERT_TRUE(IsStamp(line.substr(0, 22))) << line;
        // The last 201 bytes must be one space and 200 'z'; a line that is cut or mixed with
        // another fails here.
        ASSERT_EQ(line.substr(line.size() - 201), " " + std::string(200, 'z'));
        // Between the stamp and the tail lies "thread t line i". Two hundred distinct values prove
        // that no line was duplicated in place of another.
        seen.insert(line.substr(22, line.size() - 22 - 201));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(TraceLogTest, FileDateAndStampFollowTheMachineClock) {
    // Moving 400 days ahead puts the file date far from the real date, so a name built from the
    // real clock would not match.
    ClockToNoon(400);
    SYSTEMTIME st{};
    // Read after ClockToNoon, so st holds the shifted local date.
    GetLocalTime(&st);
    SetLogName("CLOCK");
    ASSERT_EQ(LogMessage(W("later")), S_OK);
    char name[64], stamp[32];
    snprintf(name, sizeof name, "CLOCK_%04d_%02d_%02d.log", st.wYear, st.wMonth, st.wDay);
    // The clock is held near noon, so the stamp must begin with hour 12 and a minute from 00 to
    // 09. rfind at position 0 tests only whether the text starts with it.
    snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d 12:0", st.wYear, st.wMonth, st.wDay);
    std::string text = ReadFile(host(std::string("drive_c/Logs/") + name));
    EXPECT_EQ(text.rfind(stamp, 0), 0u) << text;
}

TEST_F(TraceLogTest, LongMessageIsCutTo4095Characters) {
    SetLogName("LONG");
    WString big(5000, W('x'));
    ASSERT_EQ(LogMessage(W("%s"), big.c_str()), S_OK);
    std::vector<std::string> lines = Lines(LogText("LONG"));
    ASSERT_EQ(lines.size(), 1u);
    // The 5000-character argument is cut, not split: one line holding the first 4095 characters.
    EXPECT_EQ(lines[0].substr(22), std::string(4095, 'x'));
}

TEST_F(TraceLogTest, EveryPathKeepsTheCallersLastErrorAndGivesItsResult) {
    // "C:\" plus 300 characters makes 303 characters, over the 260-character MAX_PATH.
    const WString longDir = W("C:\\") + WString(300, W('d'));
    struct Case {
        const char *what;
        const char16_t *debugMode;  // null: missing
        WString logDirectory;       // empty: missing
        HRESULT result;
    } cases[] = {
        {"written", u"1", W("C:\\Logs"), S_OK},
        {"off", u"0", W("C:\\Logs"), S_OK},
        {"DebugMode missing", nullptr, W("C:\\Logs"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"LogDirectory missing", u"1", WString(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"parent missing", u"1", W("C:\\NoParent\\Logs"), E_FAIL},
        {"path too long", u"1", longDir, E_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.debugMode) SetSetting(W("DebugMode"), c.debugMode); else DeleteSetting(W("DebugMode"));
        if (!c.logDirectory.empty()) SetSetting(W("LogDirectory"), c.logDirectory); else DeleteSetting(W("LogDirectory"));
        // An arbitrary value set before each call; LogMessage must leave it unchanged on every
        // path, success or failure.
        SetLastError(0xDEAD);
        // S_OK when the line is written or logging is off, ERROR_FILE_NOT_FOUND when a setting is
        // missing, E_FAIL when the file cannot be made.
        EXPECT_EQ(LogMessage(W("keep %s"), W("error")), c.result);
        EXPECT_EQ(GetLastError(), 0xDEADu);
    }
    // The parent-missing case must fail without creating C:\NoParent, because the log directory is
    // created only one level deep.
    EXPECT_FALSE(std::filesystem::exists(host("drive_c/NoParent")));
}

TEST_F(TraceLogTest, PathOverTheBufferIsDroppedNotCut) {
    // C:\ + 230 characters + \ + name + _YYYY_MM_DD.log: 259 bytes with a 10-character name, 260 with 11.
    const std::string dir(230, 'p');
    // Directory "C:\" plus 230 'p' characters, which maps on the host to drive_c/ followed by
    // those 230 characters.
    SetSetting(W("LogDirectory"), W("C:\\") + WString(dir.begin(), dir.end()));
    SetLogName("ABCDEFGHIJ");
    EXPECT_EQ(LogMessage(W("fits")), S_OK);
    // The 259-character path fits, so the file is created in the long directory.
    EXPECT_TRUE(std::filesystem::exists(LogPath("ABCDEFGHIJ", "drive_c/" + dir)));
    SetLogName("ABCDEFGHIJK");
    // The 260-character path is rejected with E_FAIL rather than shortened to fit.
    EXPECT_EQ(LogMessage(W("too long")), E_FAIL);
    int files = 0;
    // Exactly one regular file is expected: the 10-character name's. No shortened file for the
    // 11-character name may exist.
    for (const auto &e : std::filesystem::directory_iterator(host("drive_c/" + dir))) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(TraceLogTest, EachModuleKeepsItsOwnLogName) {
    // The first module's symbols go into the global scope: had it exported the library's functions, the
    // second module would bind to them and share the first one's log name.
    void *a = dlopen(tw::testing::LibPath("tracelog_module_a.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    // Module b is loaded with RTLD_LOCAL, so its symbols are not offered to modules loaded later.
    void *b = dlopen(tw::testing::LibPath("tracelog_module_b.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(a, nullptr) << dlerror();
    ASSERT_NE(b, nullptr) << dlerror();
    using SetName = void (*)(const char *);
    using Log = HRESULT (*)(const char *);
    // Both modules export the same names, so each setter and logger is looked up through its own
    // handle.
    auto setA = reinterpret_cast<SetName>(dlsym(a, "TraceModuleSetLogName"));
    auto setB = reinterpret_cast<SetName>(dlsym(b, "TraceModuleSetLogName"));
    auto logA = reinterpret_cast<Log>(dlsym(a, "TraceModuleLog"));
    auto logB = reinterpret_cast<Log>(dlsym(b, "TraceModuleLog"));
    ASSERT_TRUE(setA && setB && logA && logB);

    // Each module sets a different name; if the two shared state, the second call would also
    // redirect the first module's line.
    setA("KELVARO_TPM");
    setB("KELVARO_ID_OPR");
    EXPECT_EQ(logA("from a"), S_OK);
    EXPECT_EQ(logB("from b"), S_OK);
    // SetUp cleared the program's own log name, so this line must go to GENERAL, untouched by the
    // modules' names.
    EXPECT_EQ(LogMessage(W("from the program")), S_OK);
    // The support library's symbols stay inside each module.
    EXPECT_EQ(dlsym(a, "_Z10LogMessagePKDsz"), nullptr);

    // An ASSERT inside the lambda returns from the lambda only, so the remaining checks still run.
    auto only = [this](const std::string &name, const std::string &text) {
        std::vector<std::string> lines = Lines(LogText(name));
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_EQ(lines[0].substr(22), text);
    };
    only("KELVARO_TPM", "from a");
    only("KELVARO_ID_OPR", "from b");
    only("GENERAL", "from the program");
    dlclose(a);
    dlclose(b);
}

TEST_F(TraceLogTest, HardenLogDirectorySetsTheProtectedDaclAndSaysSo) {
    // Only the parent is created; HardenLogDirectory must create the final Logs level itself.
    std::filesystem::create_directories(host("drive_c/ProgramData/Kelvaro"));  // the log directory is made, one level
    SetSetting(W("LogDirectory"), W("C:\\ProgramData\\Kelvaro\\Logs"));
    SetLogName("KELVARO_ID_SVC");
    HardenLogDirectory();
    WCHAR sddl[256] = {};
    // Reads the directory's security descriptor as SDDL text into a 256-character buffer; a zero
    // return means it could not be read.
    ASSERT_GT(PalGetPathSddl(W("C:\\ProgramData\\Kelvaro\\Logs"), sddl, ARRAYSIZE(sddl)), 0u);
    EXPECT_EQ(WString(sddl), WString(W("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)")));
    std::vector<std::string> lines = Lines(ReadFile(LogPath("KELVARO_ID_SVC", "drive_c/ProgramData/Kelvaro/Logs")));
    ASSERT_EQ(lines.size(), 1u);
    // The confirmation line is written under the set name into the hardened directory itself.
    EXPECT_EQ(lines[0].substr(22), "Log directory DACL set: SYSTEM + Administrators Full, Users Read.");

    // Without a log directory there is nothing to harden and nothing to say.
    DeleteSetting(W("LogDirectory"));
    // With LogDirectory deleted this call must return without writing; nothing further is checked,
    // so only a crash or hang here would fail the test.
    HardenLogDirectory();
}

TEST_F(TraceLogTest, WindowsProductVersionFromTheMachine) {
    // The loop writes the four values each case depends on into these two keys.
    const LPCWSTR cv = W("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    const LPCWSTR po = W("SYSTEM\\CurrentControlSet\\Control\\ProductOptions");
    struct Case {
        DWORD major, minor;
        const char16_t *build, *type;
        const char *name, *version;
    } cases[] = {
        {10, 0, u"22631", u"WinNT", "Windows", "11"},
        {10, 0, u"22000", u"WinNT", "Windows", "11"},
        {10, 0, u"19045", u"WinNT", "Windows", "10"},
        {10, 0, u"26100", u"ServerNT", "Windows Server", "2025"},
        {10, 0, u"26099", u"ServerNT", "Windows Server", "2022"},
        {10, 0, u"20348", u"ServerNT", "Windows Server", "2022"},
        {10, 0, u"17763", u"ServerNT", "Windows Server", "2019"},
        {10, 0, u"17762", u"ServerNT", "Windows Server", "2016"},
        {10, 0, u"14393", u"LanmanNT", "Windows Server", "2016"},
        {10, 1, u"30000", u"WinNT", "Windows", ""},
        {6, 3, u"9600", u"WinNT", "Windows", "8.1"},
        {6, 3, u"9600", u"ServerNT", "Windows Server", "2012 R2"},
        {6, 2, u"9200", u"WinNT", "Windows", "8"},
        {6, 2, u"9200", u"ServerNT", "Windows Server", "2012"},
        {6, 1, u"7601", u"WinNT", "Windows", "7"},
        {6, 1, u"7601", u"ServerNT", "Windows Server", "2008 R2"},
        {6, 0, u"6002", u"WinNT", "Windows", "Vista"},
        {6, 0, u"6002", u"ServerNT", "Windows Server", "2008"},
        {6, 4, u"9841", u"WinNT", "Windows", ""},
        {5, 1, u"2600", u"WinNT", "Windows", ""},
    };
    for (const Case &c : cases) {
        // Copies char16_t to char element by element; build numbers are ASCII digits, so the trace
        // text reads correctly.
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                     std::string(c.build, c.build + std::char_traits<char16_t>::length(c.build)));
        // The cases pin these thresholds: on 10.0, a workstation build of 22000 or more is 11;
        // server 26100 is 2025 while 26099 is 2022; 17763 is 2019 while 17762 is 2016; LanmanNT
        // counts as a server; 10.1, 6.4 and 5.1 give an empty version.
        SetDword(cv, W("CurrentMajorVersionNumber"), c.major);
        SetDword(cv, W("CurrentMinorVersionNumber"), c.minor);
        SetRaw(cv, W("CurrentBuildNumber"), c.build);
        SetRaw(po, W("ProductType"), c.type);
        // Both outputs start as "stale", so a case expecting an empty version proves the function
        // clears it rather than leaving it.
        std::string name = "stale", version = "stale";
        GetWindowsProductVersion(name, version);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(version, c.version);
    }
}

TEST_F(TraceLogTest, LocalIpv4AddressOfTheMachinesHostName) {
    std::filesystem::create_directories(host("drive_c/Windows/System32/drivers/etc"));
    // Two entries for the same name, in lower case; only the first address is expected.
    std::ofstream(host("drive_c/Windows/System32/drivers/etc/hosts")) << "10.20.30.40 twhost\n10.20.30.41 twhost\n";
    const LPCWSTR tcpip = W("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters");
    // The name is written in upper case, so matching it against the hosts entry must ignore case.
    SetRaw(tcpip, W("Hostname"), W("TWHOST"));
    EXPECT_EQ(GetLocalIpv4Address(), "10.20.30.40");
    SetRaw(tcpip, W("Hostname"), W("unresolvable.invalid"));
    // A name that resolves nowhere falls back to the loopback address.
    EXPECT_EQ(GetLocalIpv4Address(), "127.0.0.1");
}

TEST(TraceLogHelpers, NewGuidStringShape) {
    std::string a = NewGuidString(), b = NewGuidString();
    EXPECT_TRUE(IsGuidShape(a)) << a;
    EXPECT_TRUE(IsGuidShape(b)) << b;
    // Two calls in a row must give different values.
    EXPECT_NE(a, b);
}

TEST(TraceLogHelpers, ConvertersKeepLengthsAndReplaceBadInput) {
    struct Case {
        std::string utf8;
        WString wide;
    } both[] = {
        {"", WString()},
        {"plain", W("plain")},
        {std::string("a\0b", 3), WString(W("a\0b"), 3)},
        {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", W("\u00fc\u20ac\U0001F600")},
    };
    // Each pair must convert both ways: the embedded NUL survives because lengths come from the
    // string objects, and the character above U+FFFF takes a surrogate pair in UTF-16.
    for (const Case &c : both) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    }
    // An invalid UTF-8 byte becomes U+FFFD, and the characters around it are kept.
    EXPECT_EQ(Utf8ToWide("a\xFF" "b"), WString(W("a\uFFFDb")));
    // A lone high surrogate becomes the three UTF-8 bytes of U+FFFD.
    EXPECT_EQ(WideToUtf8(WString(1, static_cast<WCHAR>(0xD800))), "\xEF\xBF\xBD");
}

TEST(TraceLogHelpers, RestoreLastErrorSetsTheValue) {
    SetLastError(5);
    // The earlier value 5 is overwritten with exactly the given code.
    RestoreLastError(0x12345);
    EXPECT_EQ(GetLastError(), 0x12345u);
}

}  // namespace
