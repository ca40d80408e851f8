// The browser window library's own trace log: the line it writes, its own settings reader and log name, and
// the caller's last error.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TraceLog.h"
#include "machine_fixture.h"
#include "wide_string.h"

namespace {

constexpr WCHAR kSettingsKey[] = W("SOFTWARE\\Kelvaro\\Sentrel");

void SetText(LPCWSTR name, const WString &value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
}

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

LONGLONG Ms(const SYSTEMTIME &st) {
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;
}

class BrowserTraceTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        PalSetClockOffsetMs(0);
        PalHoldClock(TRUE);  // a line's stamp and its day's file are what the test reads back, however slow it runs
        SetLogName("");
        SetText(W("DebugMode"), W("1"));
        SetText(W("LogDirectory"), W("C:\\Logs"));
    }
    void TearDown() override {
        SetLogName("");
        PalSetClockOffsetMs(0);
        MachineTest::TearDown();
    }
    // Moves the machine's local clock to the given moment (to the millisecond 0), through UTC: the zone's offset
    // at that moment may differ from today's.
    static void LocalClockTo(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
        PalSetClockOffsetMs(0);
        SYSTEMTIME now{}, local{}, target{};
        GetSystemTime(&now);
        local.wYear = year;
        local.wMonth = month;
        local.wDay = day;
        local.wHour = hour;
        local.wMinute = minute;
        local.wSecond = second;
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &target));
        PalSetClockOffsetMs(Ms(target) - Ms(now));
    }
    std::string Today(const std::string &name) {
        SYSTEMTIME st{};
        GetLocalTime(&st);
        char file[96];
        snprintf(file, sizeof file, "drive_c/Logs/%s_%04d_%02d_%02d.log", name.c_str(), st.wYear, st.wMonth, st.wDay);
        return ReadAll(host(file));
    }
};

TEST_F(BrowserTraceTest, WritesTheLineOfTheProductsTraceLogs) {
    LocalClockTo(2026, 3, 5, 14, 7, 9);
    SetLogName("KELVARO_BROWSER");
    ASSERT_EQ(LogMessage(W("Redirect url is %s"), W("null")), S_OK);
    EXPECT_EQ(ReadAll(host("drive_c/Logs/KELVARO_BROWSER_2026_03_05.log")), "[2026-03-05 14:07:09] Redirect url is null\r\n");

    // Non-ASCII text is UTF-8; a long message is cut to 4095 characters.
    PalSetClockOffsetMs(0);
    SetLogName("CUT");
    ASSERT_EQ(LogMessage(W("%s"), (WString(4094, W('x')) + W("\u00e9\u00e9")).c_str()), S_OK);
    std::string text = Today("CUT");
    ASSERT_GE(text.size(), 22u);
    EXPECT_EQ(text.substr(22), std::string(4094, 'x') + "\xC3\xA9\r\n");
}

TEST_F(BrowserTraceTest, OnlyDebugModeOneAsTextWrites) {
    struct Case {
        const char *what;
        const char16_t *text;  // null: a REG_DWORD 1; "(missing)": no value
        HRESULT result;
        bool written;
    } cases[] = {
        {"one", u"1", S_OK, true},
        {"zero one", u"01", S_OK, false},
        {"one blank", u"1 ", S_OK, false},
        {"true", u"true", S_OK, false},
        {"empty", u"", S_OK, false},
        {"dword", nullptr, HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE), false},
        {"missing", u"(missing)", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, W("DebugMode"));
        if (!c.text) {
            DWORD one = 1;
            ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, W("DebugMode"), REG_DWORD, &one, sizeof one),
                      ERROR_SUCCESS);
        } else if (WString(c.text) != W("(missing)")) {
            SetText(W("DebugMode"), c.text);
        }
        std::string name = "CASE" + std::to_string(n++);
        SetLogName(name);
        SetLastError(0x1234);
        EXPECT_EQ(LogMessage(W("probe")), c.result);
        EXPECT_EQ(GetLastError(), 0x1234u);
        EXPECT_EQ(!Today(name).empty(), c.written);
    }
}

TEST_F(BrowserTraceTest, OwnSettingsReaderAndLogName) {
    EXPECT_EQ(ProductKeyNameToWide(), W("Sentrel"));
    LPWSTR value = reinterpret_cast<LPWSTR>(0x1);
    EXPECT_EQ(GetSettingValueW(W("NoSuchValue"), &value), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(value, nullptr);
    ASSERT_EQ(GetSettingValueW(W("LogDirectory"), &value), S_OK);
    EXPECT_EQ(WString(value), W("C:\\Logs"));
    delete[] value;

    // Until a name is set the file is GENERAL's, and the name stays.
    ASSERT_EQ(LogMessage(W("first")), S_OK);
    ASSERT_EQ(LogMessage(W("second")), S_OK);
    std::string general = Today("GENERAL");
    EXPECT_NE(general.find("] first\r\n"), std::string::npos);
    EXPECT_NE(general.find("] second\r\n"), std::string::npos);

    // A file that cannot be opened: E_FAIL, the last error untouched, nothing written.
    SetText(W("LogDirectory"), W("C:\\Missing\\Parent"));
    SetLastError(0xBEEF);
    EXPECT_EQ(LogMessage(W("lost")), E_FAIL);
    EXPECT_EQ(GetLastError(), 0xBEEFu);
    EXPECT_FALSE(std::filesystem::exists(host("drive_c/Missing")));
}

}  // namespace
