// Initialization files: reading, writing and deleting with Windows' rules, buffer truncation, encodings, and
// writers in several processes at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "pal/profile.h"
#include "wide_string.h"

namespace {

// Path of the test file as the code under test sees it. kHostFile is where the test expects to
// find that same file through the fixture's host(), so WriteRaw and ReadRaw can seed it and
// inspect its exact bytes.
constexpr WCHAR kFile[] = u"C:\\ProgramData\\test.ini";
constexpr char kHostFile[] = "drive_c/ProgramData/test.ini";

// Adds raw byte access to the test file, so a test can seed hand-written content and check written
// output byte for byte, with line endings and any byte-order mark.
class Profile : public tw::testing::MachineTest {
protected:
    // Binary mode keeps CR LF and any byte-order mark as given. The temporary stream is flushed
    // and closed at the end of the statement, before the next call reads the file.
    void WriteRaw(const std::string &bytes, const char *rel = kHostFile) {
        std::ofstream(host(rel), std::ios::binary) << bytes;
    }
    // Reads the whole file unchanged. A missing file gives an empty string.
    std::string ReadRaw(const char *rel = kHostFile) {
        std::ifstream f(host(rel), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

// Calls GetPrivateProfileStringW with a buffer of size + 1 characters prefilled with '#'. It
// returns only the n characters the call reports, so the result never includes the terminator. The
// extra element keeps data() usable when size is 0, and ret, when given, gets the raw count.
WString Get(const WCHAR *app, const WCHAR *key, const WCHAR *def = u"", DWORD size = 260, DWORD *ret = nullptr,
            const WCHAR *file = kFile) {
    std::vector<WCHAR> buf(size + 1, u'#');
    DWORD n = GetPrivateProfileStringW(app, key, def, buf.data(), size, file);
    if (ret) *ret = n;
    return WString(buf.data(), n);
}

// Makes a byte string for failure messages by keeping the low byte of each unit. A null pointer
// gives an empty string.
std::string Narrow(const WCHAR *w) {
    std::string s;
    for (; w && *w; ++w) s.push_back(static_cast<char>(*w));
    return s;
}

// A list of NUL-terminated strings and its final NUL: a literal ending in "\0" with its own terminator.
template <size_t N> WString List(const char16_t (&text)[N]) { return WString(text, N); }

// Hand-written content for the reader's rules: a comment line, blanks around a name and a value,
// double and single quotes, an unclosed quote, an empty value, numbers in several forms, a
// commented-out key, an '=' inside a value, a blank line, and a section name padded with spaces.
const char kContent[] =
    "; settings written by hand\r\n"
    "[Settings]\r\n"
    "  Name = Value  \r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Single='x'\r\n"
    "Half=\"open\r\n"
    "Empty=\r\n"
    "num=42\r\n"
    "neg=-7\r\n"
    "hex=0x1F\r\n"
    "lead=12abc\r\n"
    "bad=abc\r\n"
    "; Commented=1\r\n"
    "Equals=a=b\r\n"
    "\r\n"
    "[ other ]\r\n"
    "k=v\r\n";

TEST_F(Profile, ReadsValuesAsWindows) {
    WriteRaw(kContent);
    // Each row reads app/key with the given default and expects this exact text. The loop also
    // checks that the returned count equals its length.
    struct Case {
        const WCHAR *app, *key, *def, *expect;
    } cases[] = {
        {u"Settings", u"Name", u"", u"Value"},
        {u"SETTINGS", u"name", u"", u"Value"},  // names match without case
        {u"Settings", u"Quoted", u"", u"  spaced  "},
        {u"Settings", u"Single", u"", u"x"},
        {u"Settings", u"Half", u"", u"\"open"},
        {u"Settings", u"Empty", u"d", u""},
        {u"Settings", u"Equals", u"", u"a=b"},
        {u"other", u"k", u"", u"v"},
        {u"Settings", u"Missing", u"fallback  ", u"fallback"},  // the default loses trailing blanks
        {u"Settings", u"Commented", u"d", u"d"},
        {u"Nope", u"Name", u"d", u"d"},
        {u"Settings", u"Missing", nullptr, u""},
    };
    for (const Case &c : cases) {
        DWORD n = 0;
        WString got = Get(c.app, c.key, c.def, 260, &n);
        EXPECT_EQ(got, c.expect) << Narrow(c.app) << "/" << Narrow(c.key);
        // The count excludes the terminator. The trimmed default "fallback" gives 8, not 10, and
        // an empty value gives 0.
        EXPECT_EQ(n, WString(c.expect).size());
    }
    // A missing file gives the default and ERROR_FILE_NOT_FOUND.
    SetLastError(0);
    EXPECT_EQ(Get(u"Settings", u"Name", u"d", 260, nullptr, u"C:\\ProgramData\\none.ini"), u"d");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Integer reads. A leading minus wraps through UINT, and a 0x prefix is read as hex (0x1F
    // gives 31). Digits stop at the first non-digit (12abc gives 12), and text without digits
    // gives 0. An empty value gives 0 rather than the default; only a missing key gives the
    // default 5.
    struct IntCase {
        const WCHAR *key;
        INT def;
        UINT expect;
    } ints[] = {{u"num", 5, 42u}, {u"neg", 5, static_cast<UINT>(-7)}, {u"hex", 5, 31u}, {u"lead", 5, 12u},
                {u"bad", 5, 0u},  {u"Missing", 5, 5u},                {u"Empty", 5, 0u}};
    for (const IntCase &c : ints)
        EXPECT_EQ(GetPrivateProfileIntW(u"Settings", c.key, c.def, kFile), c.expect) << Narrow(c.key);
}

TEST_F(Profile, TruncationAndLists) {
    WriteRaw(kContent);
    DWORD n = 0;
    // A buffer of 3 holds two characters and the terminator: "Value" becomes "Va" and the count is
    // 2.
    EXPECT_EQ(Get(u"Settings", u"Name", u"", 3, &n), u"Va");
    EXPECT_EQ(n, 2u);  // nSize - 1
    // A default is cut the same way: a buffer of 4 leaves "def".
    EXPECT_EQ(Get(u"Settings", u"Missing", u"default", 4, &n), u"def");
    EXPECT_EQ(n, 3u);
    // With size 0, nothing is copied and the count is 0.
    EXPECT_EQ(Get(u"Settings", u"Name", u"", 0, &n), u"");
    EXPECT_EQ(n, 0u);

    // Section names: each terminated, then one more NUL; the count leaves out the last.
    WCHAR buf[64];
    n = GetPrivateProfileSectionNamesW(buf, 64, kFile);
    // "Settings" (8 characters) and "other" (5), each with its NUL, give 9 + 6 = 15. The padded "[
    // other ]" is listed without its spaces.
    EXPECT_EQ(n, 15u);
    EXPECT_EQ(WString(buf, 16), List(u"Settings\0other\0"));
    // A null section name returns the same list as GetPrivateProfileSectionNamesW.
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, nullptr, buf, 64, kFile), 15u);
    // Cut: nSize - 2 characters, then two NULs.
    std::fill(std::begin(buf), std::end(buf), u'#');
    // With nSize 12, ten characters fit, "Settings\0o", then two NULs fill the last two slots, and
    // the count is 10.
    n = GetPrivateProfileSectionNamesW(buf, 12, kFile);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(WString(buf, 12), List(u"Settings\0o\0"));

    // A null key lists the section's key names in file order, leaving out the commented key and
    // the comment line. n excludes the final NUL, so n + 1 includes it.
    n = GetPrivateProfileStringW(u"settings", nullptr, u"", buf, 64, kFile);
    EXPECT_EQ(WString(buf, n + 1), List(u"Name\0Quoted\0Single\0Half\0Empty\0num\0neg\0hex\0lead\0bad\0Equals\0"));
    // The section is found without case and returned as whole key=value lines.
    n = GetPrivateProfileSectionW(u"OTHER", buf, 64, kFile);
    EXPECT_EQ(WString(buf, n + 1), List(u"k=v\0"));
    // A missing section gives count 0 and a lone NUL.
    n = GetPrivateProfileSectionW(u"nope", buf, 64, kFile);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buf[0], 0);

    char narrow[8];
    // The narrow call truncates the same way: a buffer of 4 gives "Val" and a count of 3.
    EXPECT_EQ(GetPrivateProfileStringA("Settings", "Name", "", narrow, 4, "C:\\ProgramData\\test.ini"), 3u);
    EXPECT_STREQ(narrow, "Val");
}

TEST_F(Profile, WritesAsWindows) {
    // A new file: ANSI lines ending in CR LF.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Settings", u"userName", u"alice", kFile));
    ASSERT_TRUE(WritePrivateProfileStringW(u"alice", u"UPN", u"alice@corp.example.com", kFile));
    ASSERT_TRUE(WritePrivateProfileStringW(u"SETTINGS", u"second", u"2", kFile));
    // New keys go at the end of their section, and new sections at the end of the file. "SETTINGS"
    // finds the existing section, whose header keeps its first spelling.
    EXPECT_EQ(ReadRaw(), "[Settings]\r\nuserName=alice\r\nsecond=2\r\n[alice]\r\nUPN=alice@corp.example.com\r\n");
    // Replacing keeps the key as the file spells it; a NULL value deletes the key, a NULL key the section.
    ASSERT_TRUE(WritePrivateProfileStringW(u"settings", u"USERNAME", u"bob", kFile));
    EXPECT_EQ(Get(u"Settings", u"username"), u"bob");
    ASSERT_TRUE(WritePrivateProfileStringW(u"Settings", u"second", nullptr, kFile));
    ASSERT_TRUE(WritePrivateProfileStringW(u"ALICE", nullptr, nullptr, kFile));
    // The deleted key and section leave no lines behind, and userName keeps the file's spelling
    // with the new value.
    EXPECT_EQ(ReadRaw(), "[Settings]\r\nuserName=bob\r\n");
    // Deleting what is not there changes nothing and creates nothing.
    ASSERT_TRUE(WritePrivateProfileStringW(u"x", u"y", nullptr, u"C:\\ProgramData\\absent.ini"));
    // INVALID_FILE_ATTRIBUTES shows the file was never created.
    EXPECT_EQ(GetFileAttributesW(u"C:\\ProgramData\\absent.ini"), INVALID_FILE_ATTRIBUTES);

    // Lines of a file written by hand stay as they are.
    WriteRaw(kContent);
    // Only the new line is added, after the last line of its section, which here is the file's
    // last line. Comments, quotes and the blank line stay byte for byte.
    ASSERT_TRUE(WritePrivateProfileStringW(u"other", u"new", u"n", kFile));
    std::string expect = kContent;
    expect += "new=n\r\n";
    EXPECT_EQ(ReadRaw(), expect);
    // Writing a whole section replaces its keys: the NUL-separated list "a=1\0b=2\0" takes the
    // place of k=v, so k falls back to the default.
    ASSERT_TRUE(WritePrivateProfileSectionW(u"other", u"a=1\0b=2\0", kFile));
    EXPECT_EQ(Get(u"other", u"b"), u"2");
    EXPECT_EQ(Get(u"other", u"k", u"gone"), u"gone");

    // A bare file name is in the Windows directory; a missing directory is an error.
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "\xc3\xa9t\xc3\xa9", "bare.ini"));
    EXPECT_EQ(ReadRaw("drive_c/Windows/bare.ini"), "[s]\r\nk=\xc3\xa9t\xc3\xa9\r\n");
    EXPECT_EQ(Get(u"s", u"k", u"", 260, nullptr, u"C:\\Windows\\bare.ini"), u"\u00e9t\u00e9");
    SetLastError(0);
    // A file in a directory that does not exist fails with ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(WritePrivateProfileStringW(u"s", u"k", u"v", u"C:\\NoSuchDir\\x.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A null section name is refused.
    EXPECT_FALSE(WritePrivateProfileStringW(nullptr, u"k", u"v", kFile));
}

TEST_F(Profile, KeepsUtf16Files) {
    // Builds little-endian UTF-16: the FF FE mark, then each unit with its low byte first.
    std::u16string text = u"[S]\r\nk=\u20ac1\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    WriteRaw(bytes);
    // Names match without case in a UTF-16 file too.
    EXPECT_EQ(Get(u"s", u"K"), u"\u20ac1");
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"j", u"2", kFile));
    std::string back = ReadRaw();
    ASSERT_GE(back.size(), 2u);
    // The rewrite keeps the byte-order mark, so the file stays UTF-16 and both the old and the new
    // key read back.
    EXPECT_EQ(back.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(Get(u"S", u"j"), u"2");
    EXPECT_EQ(Get(u"S", u"k"), u"\u20ac1");
}

// Three processes, each with two threads writing 40 keys, for 240 keys in all.
constexpr int kWriters = 3, kKeysPerWriter = 40;

// Writers in several processes (and two threads in each) change one file at once; no write is lost.
TEST_F(Profile, ProcessesWritingAtOnceLoseNothing) {
    // Written before any child starts, so the children's check-in count includes "start".
    ASSERT_TRUE(WritePrivateProfileStringW(u"Ready", u"start", u"0", kFile));
    std::vector<pid_t> kids;
    // Each child reruns this binary as ProfileChild.WritesKeys, with its index in TW_WRITER.
    for (int i = 0; i < kWriters; ++i)
        kids.push_back(tw::testing::SpawnChild(tw::testing::SelfAsChild("ProfileChild.WritesKeys"),
                                               {{"TW_CHILD_ROLE", "ini-writer"}, {"TW_WRITER", std::to_string(i)}}));
    for (pid_t pid : kids) {
        ASSERT_GT(pid, 0);
        // Every child must exit with 0 within the wait before the keys are checked.
        EXPECT_EQ(tw::testing::WaitChild(pid, 120000), 0);
    }
    for (int i = 0; i < kWriters; ++i)
        for (int t = 0; t < 2; ++t)
            for (int k = 0; k < kKeysPerWriter; ++k) {
                // Key names match the child's: writer digit, thread digit, and k as two letters (k
                // = 27 gives "kBb"). The default -1, 0xFFFFFFFF as UINT, matches no k, so a lost
                // key fails.
                WString key = {u'w', static_cast<WCHAR>(u'0' + i), u't', static_cast<WCHAR>(u'0' + t), u'k',
                               static_cast<WCHAR>(u'A' + k / 26), static_cast<WCHAR>(u'a' + k % 26)};
                EXPECT_EQ(GetPrivateProfileIntW(t ? u"Odd" : u"Even", key.c_str(), -1, kFile), static_cast<UINT>(k))
                    << std::string(key.begin(), key.end());
            }
}

TEST(ProfileChild, WritesKeys) {
    TW_CHILD_ROLE_ONLY("ini-writer");
    // Writer index from the parent's environment. Names use one digit for it, so fewer than ten
    // writers fit.
    int writer = atoi(getenv("TW_WRITER"));
    // Start together: check in, then wait (bounded) for the others.
    WString me = WString(1, u'0' + writer);
    ASSERT_TRUE(WritePrivateProfileStringW(u"Ready", me.c_str(), u"1", kFile));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    WCHAR buf[256];
    // "start" and one key per writer.
    while (GetPrivateProfileStringW(u"Ready", nullptr, u"", buf, 256, kFile) < 6 + 2 * kWriters) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the other writers did not start";
        std::this_thread::yield();
    }
    auto write = [&](int t) {
        for (int k = 0; k < kKeysPerWriter; ++k) {
            WString key = u"w" + me + u"t" + WString(1, u'0' + t) + u"k" + WString(1, u'A' + k / 26) +
                          WString(1, u'a' + k % 26);
            // Two decimal digits (k = 7 gives "07"), which the parent reads back as 7.
            WString value = WString(1, u'0' + k / 10) + WString(1, u'0' + k % 10);
            EXPECT_TRUE(WritePrivateProfileStringW(t ? u"Odd" : u"Even", key.c_str(), value.c_str(), kFile));
        }
    };
    // One extra thread plus this one gives two writers per process: thread 1 fills Odd, thread 0
    // fills Even.
    std::thread other(write, 1);
    write(0);
    other.join();
}

}  // namespace
