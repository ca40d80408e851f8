// Language cache: package selection, parsing, the built-in table and the reload rules, against real
// settings and real package files on a fresh machine; time moves only through the settable clock.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "language_cache.h"
#include "machine_fixture.h"
#include "settings_store.h"
#include "wide_string.h"

namespace fs = std::filesystem;

namespace {

// Base directory as the machine sees it. The SetUp host folder is its Languages subfolder, so the
// cache is expected to read packages from <BaseDirectory>\Languages.
constexpr char kBase[] = "C:\\Program Files\\Kelvaro";
// The key most cases look up. Its built-in text is the one-word title that every fallback case
// below expects.
constexpr char kTitleKey[] = "Sentrel.Qr.Tile.Title";

// Each test starts on a fresh machine from MachineTest. SetUp creates the Languages folder so that
// a test only has to write package files into it.
class LanguageCacheTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The host-side path of the Languages folder under the base directory. WritePackage and
        // Package build their file paths on it.
        languages_ = host("drive_c/Program Files/Kelvaro/Languages");
        fs::create_directories(languages_);
    }
    void TearDown() override {
        // The offset is reset before the base teardown so that no later test starts with a shifted
        // clock.
        PalSetClockOffsetMs(0);
        MachineTest::TearDown();
    }

    fs::path Package(const std::string &name) const { return fs::path(languages_) / name; }
    // Binary mode keeps every byte as given, such as a byte-order mark or a truncated object.
    // Truncation lets a rewrite of the same size replace the old content.
    void WritePackage(const std::string &name, const std::string &bytes) const {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the cache looks at the file.
        std::ofstream(Package(name), std::ios::binary | std::ios::trunc) << bytes;
    }
    // Moves "now" forward (or back) for every pal time function.
    void AdvanceClock(LONGLONG ms) {
        // PalSetClockOffsetMs is given the running total, not the step, so the offset is kept here
        // and added to. Two steps of 2500 leave it at 5000.
        offset_ += ms;
        PalSetClockOffsetMs(offset_);
    }

    std::string languages_;
    // Total clock shift in milliseconds applied so far in this test.
    LONGLONG offset_ = 0;
};

// One row: the two settings, at most one package file, and one lookup with its expected wide text.
struct SelectionCase {
    const char *base;      // BaseDirectory, null: not set
    const char *language;  // Language, null: not set
    const char *file;      // package written, null: none
    // Bytes written into the package. They are ignored when file is null.
    std::string content;
    const char *key;
    const WCHAR *expected;
};

// Besides the title, the English package holds a second key that the built-in table lacks. Rows
// use it to show that package-only keys still resolve.
const std::string kEnglish = R"({"Sentrel.Qr.Tile.Title":"Package title","Sentrel.Qr.Info.PushSent":"Sent"})";
// The title is given as escaped UTF-8 bytes, so the row passes only if the cache decodes UTF-8
// into the wide expected text.
const std::string kTurkish = "{\"Sentrel.Qr.Tile.Title\":\"Giri\xC5\x9F\"}";
// UTF-8 byte-order mark, prepended to a package or written alone.
const std::string kBom = "\xEF\xBB\xBF";

TEST_F(LanguageCacheTest, PicksThePackageOfTheLanguageAndFallsBackPerKey) {
    // Rows in order: "en", an unset language and an unsupported "fr-FR" all read en.json, and a
    // trailing backslash on the base directory is accepted. "tr-TR" and "TR" read tr.json. A
    // Turkish language with only en.json present falls to the built-in text, not to the English
    // package. "t" does not count as Turkish. Without a base directory no package is read.
    const SelectionCase cases[] = {
        {kBase, "en", "en.json", kEnglish, kTitleKey, W("Package title")},
        {kBase, nullptr, "en.json", kEnglish, kTitleKey, W("Package title")},
        {kBase, "fr-FR", "en.json", kEnglish, kTitleKey, W("Package title")},
        {"C:\\Program Files\\Kelvaro\\", "en", "en.json", kEnglish, kTitleKey, W("Package title")},
        {kBase, "tr-TR", "tr.json", kTurkish, kTitleKey, W("Giriş")},
        {kBase, "TR", "tr.json", kTurkish, kTitleKey, W("Giriş")},
        {kBase, "tr-TR", "en.json", kEnglish, kTitleKey, W("Kelvaro")},
        {kBase, "t", "tr.json", kTurkish, kTitleKey, W("Kelvaro")},
        {nullptr, "en", "en.json", kEnglish, kTitleKey, W("Kelvaro")},
        // A byte-order mark is dropped; a mark alone is an empty package.
        {kBase, "en", "en.json", kBom + kEnglish, kTitleKey, W("Package title")},
        {kBase, "en", "en.json", kBom, kTitleKey, W("Kelvaro")},
        {kBase, "en", "en.json", "", kTitleKey, W("Kelvaro")},
        {kBase, "en", "en.json", R"({"Sentrel.Qr.Tile.Title":"Package title")", kTitleKey, W("Kelvaro")},
        {kBase, "en", "en.json", R"(["Sentrel.Qr.Tile.Title"])", kTitleKey, W("Kelvaro")},
        {kBase, "en", "en.json", R"("Package title")", kTitleKey, W("Kelvaro")},
        // Only non-empty strings are texts: an empty one does not hide the built-in text.
        {kBase, "en", "en.json", R"({"Sentrel.Qr.Help.Online":""})", "Sentrel.Qr.Help.Online",
         W("Scan QR-code with Kelvaro Identity app for Passwordless login.")},
        {kBase, "en", "en.json", R"({"Sentrel.Qr.Tile.Title":7})", kTitleKey, W("Kelvaro")},
        {kBase, "en", "en.json", R"({"Sentrel.Qr.Tile.Title":{"a":"b"}})", kTitleKey, W("Kelvaro")},
        // Keys the built-in table lacks: the package's text, else empty.
        {kBase, "en", "en.json", kEnglish, "Sentrel.Qr.Info.PushSent", W("Sent")},
        {kBase, "en", nullptr, "", "Sentrel.Qr.Info.PushSent", W("")},
        {kBase, "en", nullptr, "", "Sentrel.Default.Label.Message", W("")},
    };
    // The trace names the row's base, language, file, content and key, so a failing row can be
    // told apart in the output.
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(std::string(c.base ? c.base : "(no base)") + " | " + (c.language ? c.language : "(none)") +
                     " | " + (c.file ? c.file : "(no file)") + " | " + c.content + " | " + c.key);
        // Both packages are removed and both settings are rewritten for every row, so nothing from
        // an earlier row decides a later one.
        fs::remove(Package("en.json"));
        fs::remove(Package("tr.json"));
        // A null field in the row writes an empty setting value.
        SetSettingValue("BaseDirectory", c.base ? c.base : "");
        SetSettingValue("Language", c.language ? c.language : "");
        if (c.file) WritePackage(c.file, c.content);

        // A new cache for each row, built only after settings and files are in place, so its first
        // lookup sees exactly this row's state.
        LanguageCache cache;
        // The true argument allows the lookup to run its reload check. Here the first lookup loads
        // the package in any case.
        EXPECT_EQ(cache.GetText(c.key, true), WString(c.expected));
    }
}

TEST_F(LanguageCacheTest, LanguageChangeTakesEffectAtTheNextCheckOnly) {
    SetSettingValue("BaseDirectory", kBase);
    SetSettingValue("Language", "en");
    WritePackage("en.json", R"({"Sentrel.Qr.Tile.Title":"English"})");
    WritePackage("tr.json", R"({"Sentrel.Qr.Tile.Title":"Turkish"})");

    LanguageCache cache;
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("English"));
    // The new language is only in the settings. The cache reads it at its next timed check, not on
    // every lookup.
    SetSettingValue("Language", "tr-TR");
    // The clock runs on in real time too, so "not yet" is asserted well before the interval ends.
    AdvanceClock(2500);
    // 2500 ms after the first load is still inside the interval, so the English text stays.
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("English"));
    AdvanceClock(2500);
    // 5000 ms have now passed. This lookup has the flag cleared, so the cache runs no check and
    // keeps the old package.
    EXPECT_EQ(cache.GetText(kTitleKey, false), W("English"));  // no check without the reload flag
    // With the flag set, the check finds the interval over, reads the new language and loads
    // tr.json. The interval therefore lies between 2500 and 5000 ms.
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("Turkish"));

    // A clock set back does not hold the next check off.
    SetSettingValue("Language", "en");
    // The total offset becomes 5000 - 3600000 = -3595000 ms, so "now" is earlier than the last
    // check. The lookup must still reload and switch back to English.
    AdvanceClock(-3600 * 1000);
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("English"));
}

TEST_F(LanguageCacheTest, FileChangesReloadByWriteTimeAndSize) {
    SetSettingValue("BaseDirectory", kBase);
    SetSettingValue("Language", "en");
    WritePackage("en.json", R"({"Sentrel.Qr.Tile.Title":"AAAA"})");
    // The first write time is kept so that later rewrites can be given it back, leaving only the
    // content changed.
    const fs::file_time_type written = fs::last_write_time(Package("en.json"));

    LanguageCache cache;
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("AAAA"));

    // Same size and write time: the file counts as unchanged and is not read again.
    WritePackage("en.json", R"({"Sentrel.Qr.Tile.Title":"BBBB"})");
    // The rewrite has the same length and its old write time is restored. The cache compares only
    // size and time, so it keeps "AAAA" from memory.
    fs::last_write_time(Package("en.json"), written);
    // 5000 ms is past the check interval, so a check happens but finds nothing to reload.
    AdvanceClock(5000);
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("AAAA"));

    // A new write time with the same size reloads.
    fs::last_write_time(Package("en.json"), written + std::chrono::seconds(10));
    AdvanceClock(5000);
    // Ten seconds later on the file alone is enough to make the check read the file again.
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("BBBB"));

    // A deleted package leaves the built-in texts; its return is noticed too.
    fs::remove(Package("en.json"));
    AdvanceClock(5000);
    // With the file gone the package texts are dropped, not kept, and the built-in title is
    // returned.
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("Kelvaro"));
    WritePackage("en.json", R"({"Sentrel.Qr.Tile.Title":"CCCC"})");
    AdvanceClock(5000);
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("CCCC"));
}

TEST_F(LanguageCacheTest, BrokenPackageIsReadAgainAtEveryCheck) {
    SetSettingValue("BaseDirectory", kBase);
    SetSettingValue("Language", "en");
    // Broken and valid forms of the same size, given the same write time: only the missing statistics
    // of the broken load make the cache read it again.
    const std::string broken = R"({"Sentrel.Qr.Tile.Title":"New" )";
    const std::string valid = R"({"Sentrel.Qr.Tile.Title":"New"})";
    // Both forms must be the same length, or a size change alone would trigger the reload and
    // prove nothing about the missing statistics.
    ASSERT_EQ(broken.size(), valid.size());
    WritePackage("en.json", broken);
    const fs::file_time_type written = fs::last_write_time(Package("en.json"));

    LanguageCache cache;
    // The unterminated object fails to parse, so the lookup gives the built-in title.
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("Kelvaro"));
    AdvanceClock(5000);
    // The check after the broken load reads the file again and still fails to parse it.
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("Kelvaro"));
    WritePackage("en.json", valid);
    // The valid form now has the same size and the same write time as the broken one. It is still
    // read, because the broken load kept no statistics to compare with.
    fs::last_write_time(Package("en.json"), written);
    AdvanceClock(5000);
    EXPECT_EQ(cache.GetText(kTitleKey, true), W("New"));
}

TEST_F(LanguageCacheTest, UnknownKeyIsLoggedAtEveryLookup) {
    // Debug mode with a log directory makes the cache write trace files under C:\Logs on the
    // machine.
    SetSettingValue("DebugMode", "1");
    SetSettingValue("LogDirectory", "C:\\Logs");
    LanguageCache cache;
    // This key is in neither a package nor the built-in table. The lookup gives an empty text and
    // writes one log line each time.
    EXPECT_EQ(cache.GetText("Sentrel.Qr.Error.PushNotSetUp", true), W(""));
    EXPECT_EQ(cache.GetText("Sentrel.Qr.Error.PushNotSetUp", true), W(""));
    // This key is in the built-in table with an empty text, so it must not produce a "not found"
    // line.
    EXPECT_EQ(cache.GetText("Sentrel.Default.Label.Message", true), W(""));

    std::string logs;
    // Every file in the log directory is appended, so the count does not depend on the name of the
    // log file.
    for (const auto &entry : fs::directory_iterator(host("drive_c/Logs"))) {
        std::ifstream in(entry.path(), std::ios::binary);
        logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string line = "[LanguageCache] Key not found in JSON or fallback map: ";
    size_t count = 0;
    // Each search starts one byte after the previous hit, so overlapping or repeated lines are
    // each counted once.
    for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) {
        ++count;
        // 29 is the length of the expected key, so the check compares exactly the key that follows
        // each log line.
        EXPECT_EQ(logs.compare(at + line.size(), 29, "Sentrel.Qr.Error.PushNotSetUp"), 0);
    }
    // Two lines from the two lookups of the unknown key, and none from the key that has a built-in
    // entry.
    EXPECT_EQ(count, 2u);
}

TEST_F(LanguageCacheTest, ProcessCacheAnswersProviderTextsWithTheCallersDefault) {
    SetSettingValue("BaseDirectory", kBase);
    WritePackage("en.json", R"({"Sentrel.Qr.Tile.Title":"Package title"})");

    // The process-wide lookup loads from the same settings and package as a LanguageCache would.
    EXPECT_EQ(GetLocalizedText(kTitleKey), W("Package title"));
    // A package text wins over the default the caller passes.
    EXPECT_EQ(GetProviderText(kTitleKey, W("Default")), W("Package title"));
    // A key absent from the package but with a non-empty built-in text returns that text, not the
    // default.
    EXPECT_EQ(GetProviderText("Sentrel.Qr.Link.GoBack", W("Default")), W("Go back"));
    // A built-in entry with an empty text counts as no text, so the caller's default is returned.
    EXPECT_EQ(GetProviderText("Sentrel.Default.Label.Message", W("Default")), W("Default"));
    // A key found nowhere returns the caller's default.
    EXPECT_EQ(GetProviderText("Sentrel.Qr.Error.DeviceNotRegistered", W("Not registered")), W("Not registered"));
}

TEST(LanguageFallbackTable, HoldsTheBuiltInEnglishTexts) {
    const auto &table = GetFallbackTextTable();
    // An exact count, so adding or removing any built-in entry makes this test fail.
    EXPECT_EQ(table.size(), 90u);
    // rfind with position 0 returns 0 only when the key starts with the prefix, so every key must
    // carry the common prefix.
    for (const auto &[key, text] : table) EXPECT_EQ(key.rfind("Sentrel.", 0), 0u) << key;

    // The samples include entries whose text is empty. Their presence in the table is checked as
    // well as their text.
    const std::pair<const char *, const WCHAR *> samples[] = {
        {"Sentrel.Push.Button.AlreadyApproved", W("I have already approved")},
        {"Sentrel.Push.Error.TimeoutAfterWaiting",
         W("Waited a little while for your approval but didn't get any answer. Do you want to try again?")},
        {"Sentrel.Qr.Error.UserEnrollmentRequired",
         W("User Enrollment Required. Please connect your corparate network and try it again. If you are not in "
           "the corparate network area, you may need to connect to the VPN.")},
        {"Sentrel.Qr.Offline.Help.OfflineNetwork",
         W("Your computer is not connected to the network or internet. To login retrieve OTP Code from Kelvaro "
           "Identity app for your device.")},
        {"Sentrel.Qr.Tile.Title", W("Kelvaro")},
        {"Sentrel.Push.Tile.Title", W("Kelvaro Identity")},
        {"Sentrel.Default.Label.Message", W("")},
        {"Sentrel.Mfa.Label.Message", W("")},
        {"Sentrel.Ssp.Tile.Title", W("")},
        {"Sentrel.LocalUser.Label.Password", W("Password")},
    };
    // ASSERT_NE stops the loop before a missing key's end iterator could be dereferenced.
    for (const auto &[key, text] : samples) {
        auto found = table.find(key);
        ASSERT_NE(found, table.end()) << key;
        EXPECT_EQ(found->second, WString(text)) << key;
    }
}

TEST(LanguageCode, NormalisesToTurkishOrEnglish) {
    // Only a leading "tr" decides Turkish, in any letter case and with any suffix ("Tr_x"). "t" is
    // too short, "xtr" does not start with it, and everything else, the empty code included, gives
    // "en".
    const std::pair<const char *, const char *> cases[] = {
        {"tr", "tr"}, {"TR", "tr"}, {"tr-TR", "tr"}, {"Tr_x", "tr"}, {"t", "en"},
        {"", "en"},   {"en", "en"}, {"en-US", "en"}, {"xtr", "en"},  {"de", "en"},
    };
    for (const auto &[code, expected] : cases) EXPECT_EQ(NormalizeLanguageCode(code), expected) << code;
}

}  // namespace
