/*
 * Tests the Windows file, path, environment and folder APIs that pal provides on a host file
 * system. Each test runs on a MachineTest, whose host() turns a path relative to the machine root
 * into its host location. Tests set up state directly on the host with WriteHost or
 * std::filesystem, call the Windows APIs, and check return values, last-error codes and the
 * resulting host files, read back with ReadHost. Most tests are tables of rows pairing an input
 * with its expected result, and each check carries the narrowed input so a failing row names
 * itself. Many calls clear or seed the last error first, so an error the call fails to set is
 * caught.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <shlobj.h>
#include <windows.h>

#include "machine_fixture.h"
#include "test_util.h"
#include "wide_string.h"

namespace {

using tw::testing::MachineTest;

// Reads a host file whole in binary mode, so CR LF pairs and embedded NULs come back exactly as
// stored; a file that cannot be opened yields an empty string.
std::string ReadHost(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Creates any missing parent folders first, so one call can place a file deep under the machine
// root. The temporary ofstream replaces any previous content and is closed at the end of the
// statement, before the test goes on.
void WriteHost(const std::string &path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Truncates each wide code unit to a char, which is only faithful for ASCII; a null pointer gives
// an empty string.
std::string Narrow(const WCHAR *s) {
    std::string out;
    for (; s && *s; ++s) out += (char)*s;  // test text is ASCII
    return out;
}

// Every test below runs on MachineTest and uses its host() to reach the machine's files.
class Files : public MachineTest {};

TEST_F(Files, WindowsPathsMapToTheMachine) {
    // A mixed-case file on the host lets the rows check that lookups in any casing resolve to the
    // stored spelling.
    WriteHost(host("drive_c/Data/MixedCase/File.TXT"), "x");
    struct Row {
        const WCHAR *windows;
        const char *host;  // relative to the machine root
    } rows[] = {
        {W("C:\\Windows\\System32"), "drive_c/Windows/System32"},
        {W("c:/windows/SYSTEM32/new.txt"), "drive_c/Windows/System32/new.txt"},
        {W("C:\\data\\mixedcase\\file.txt"), "drive_c/Data/MixedCase/File.TXT"},
        {W("C:\\DATA\\Missing\\Sub"), "drive_c/Data/Missing/Sub"},
        {W("C:\\Data\\MixedCase\\..\\.\\MIXEDCASE\\\\file.txt"), "drive_c/Data/MixedCase/File.TXT"},
        {W("C:\\..\\..\\Windows"), "drive_c/Windows"},
        {W("C:\\Data\\file.txt. "), "drive_c/Data/file.txt"},
        {W("d:\\Stuff\\x"), "drive_d/Stuff/x"},
        {W("\\\\?\\C:\\data\\y"), "drive_c/Data/y"},
        {W("relative.txt"), "drive_c/Windows/System32/relative.txt"},
        {W("..\\Temp"), "drive_c/Windows/Temp"},
        {W("\\Data"), "drive_c/Data"},
        {W("C:"), "drive_c/Windows/System32"},
    };
    // Only existing components take their stored case; the rest keep the case given. For example,
    // C:\Data\MixedCase\..\.\MIXEDCASE\\file.txt drops '.', collapses the doubled separator, pops
    // MixedCase for '..', then matches MIXEDCASE and file.txt without case, giving
    // drive_c/Data/MixedCase/File.TXT. Relative names resolve against C:\Windows\System32, '..' at
    // a drive root stays at the root, and trailing dots and spaces are removed.
    for (auto &r : rows) EXPECT_EQ(PalHostPath(r.windows), host(r.host)) << Narrow(r.windows);

    // The new current directory keeps the spelling it was given, while relative paths from now on
    // resolve under drive_c/Data.
    ASSERT_TRUE(SetCurrentDirectoryW(W("c:\\DATA")));
    WCHAR cwd[MAX_PATH];
    // 7 is the length of c:\DATA without the terminator.
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, cwd), 7u);
    EXPECT_EQ(Narrow(cwd), "c:\\DATA");
    EXPECT_EQ(PalHostPath(W("mixedcase\\FILE.txt")), host("drive_c/Data/MixedCase/File.TXT"));
    EXPECT_EQ(PalHostPath(W("..\\windows")), host("drive_c/Windows"));
    // The narrow entry point accepts forward slashes, and the unknown last component keeps its
    // case.
    EXPECT_EQ(PalHostPathA("mixedcase/new"), host("drive_c/Data/MixedCase/new"));

    struct Refused {
        const WCHAR *windows;
        DWORD error;
    } refused[] = {
        {W("\\\\server\\share\\x"), ERROR_BAD_NETPATH},
        {W("//server/share"), ERROR_BAD_NETPATH},
        {W("\\\\.\\pipe\\x"), ERROR_PATH_NOT_FOUND},
        {W("C:\\a<b"), ERROR_INVALID_NAME},
        {W("C:\\a\\b*"), ERROR_INVALID_NAME},
        {W(""), ERROR_PATH_NOT_FOUND},
    };
    // Refused paths give an empty host path and a specific last error. UNC names and device names
    // are not mapped, '<' and '*' make a name invalid, and an empty path is not found.
    for (auto &r : refused) {
        SetLastError(0);
        EXPECT_EQ(PalHostPath(r.windows), "") << Narrow(r.windows);
        EXPECT_EQ(GetLastError(), r.error) << Narrow(r.windows);
    }
    SetLastError(0);
    // Only the last component is missing here, and the expected error is ERROR_FILE_NOT_FOUND
    // rather than ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(SetCurrentDirectoryW(W("C:\\NoSuchDir")));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

// GetFullPathNameW only rewrites the string. It turns slashes into backslashes, resolves '.' and
// '..', and places relative and rooted names on C:\Windows\System32 and C:. It also keeps UNC
// prefixes, which PalHostPath refuses.
TEST_F(Files, GetFullPathNameNormalisesAndFollowsTheBufferProtocol) {
    struct Row {
        const WCHAR *in;
        const char *full;
        const char *file_part;  // null: none
    } rows[] = {
        {W("C:\\a\\b\\..\\c.txt"), "C:\\a\\c.txt", "c.txt"},
        {W("c:/a//b/"), "c:\\a\\b\\", nullptr},
        {W("x\\y"), "C:\\Windows\\System32\\x\\y", "y"},
        {W("\\top"), "C:\\top", "top"},
        {W("\\\\srv\\share\\d\\..\\e"), "\\\\srv\\share\\e", "e"},
        {W("C:\\"), "C:\\", nullptr},
    };
    for (auto &r : rows) {
        WCHAR buf[MAX_PATH];
        LPWSTR part = nullptr;
        // When the result fits, the return is the length written without the terminator, which is
        // checked against strlen of the expected text.
        DWORD n = GetFullPathNameW(r.in, MAX_PATH, buf, &part);
        EXPECT_EQ(Narrow(buf), r.full) << Narrow(r.in);
        EXPECT_EQ(n, strlen(r.full));
        EXPECT_EQ(part ? Narrow(part) : std::string("(none)"), r.file_part ? r.file_part : "(none)") << Narrow(r.in);
    }
    WCHAR small[4];
    // Too small a buffer makes the call return the size needed, terminator included: C:\abcdef is
    // 9 characters, so 10.
    EXPECT_EQ(GetFullPathNameW(W("C:\\abcdef"), 4, small, nullptr), 10u);  // needed, with the terminator
    SetLastError(0);
    // An empty input fails with 0 and ERROR_INVALID_NAME, a different error from the
    // ERROR_PATH_NOT_FOUND that PalHostPath gives for it.
    EXPECT_EQ(GetFullPathNameW(W(""), MAX_PATH, small, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
}

TEST_F(Files, CreateFileDispositionsSetTheirErrors) {
    const WCHAR *path = W("C:\\Data\\f.txt");
    struct Row {
        DWORD disposition;
        bool exists;
        bool ok;
        DWORD error;
        // The host size expected afterwards: 5 is the length of "hello" left untouched, and 0
        // means the file was created empty or truncated.
        size_t size_after;
    } rows[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, 0},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 5},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, 0},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, 5},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, 0},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 5},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, 0},
    };
    std::filesystem::create_directories(host("drive_c/Data"));
    for (auto &r : rows) {
        // Each row starts clean: the file is removed, then rewritten with 5 bytes only when the
        // row says it exists.
        std::filesystem::remove(host("drive_c/Data/f.txt"));
        if (r.exists) WriteHost(host("drive_c/Data/f.txt"), "hello");
        // Seeding a nonzero last error shows that successful opens set ERROR_SUCCESS themselves
        // rather than leaving the old value.
        SetLastError(0xDEAD);
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, r.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD err = GetLastError();
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, r.ok) << r.disposition << " exists=" << r.exists;
        EXPECT_EQ(err, r.error) << r.disposition << " exists=" << r.exists;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        bool there = std::filesystem::exists(host("drive_c/Data/f.txt"));
        // The file is on the host afterwards exactly when the open succeeded or the file was
        // already there. A failed CREATE_NEW leaves the old file at 5 bytes.
        EXPECT_EQ(there, r.ok || r.exists);
        if (there) {
            EXPECT_EQ(std::filesystem::file_size(host("drive_c/Data/f.txt")), r.size_after);
        }
    }

    SetLastError(0);
    // A missing parent folder gives ERROR_PATH_NOT_FOUND even for CREATE_ALWAYS.
    EXPECT_EQ(CreateFileW(W("C:\\NoDir\\f.txt"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    SetLastError(0);
    // A folder cannot be opened as a file without FILE_FLAG_BACKUP_SEMANTICS; the same open with
    // the flag succeeds.
    EXPECT_EQ(CreateFileW(W("C:\\Data"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    HANDLE dir = CreateFileW(W("C:\\Data"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(dir, INVALID_HANDLE_VALUE);
    CloseHandle(dir);

    // A read-only file refuses writers; CREATE_ALWAYS can set the attribute.
    HANDLE ro = CreateFileW(W("C:\\Data\\ro.txt"), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    CloseHandle(ro);
    SetLastError(0);
    // CREATE_NEW stored the read-only attribute. An open for writing, here in another casing, then
    // fails with access denied, and so does DeleteFileW, while a read-only open still works.
    EXPECT_EQ(CreateFileW(W("C:\\Data\\RO.TXT"), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_FALSE(DeleteFileW(W("C:\\Data\\ro.txt")));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    HANDLE rd = CreateFileW(W("C:\\Data\\ro.txt"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(rd, INVALID_HANDLE_VALUE);
    CloseHandle(rd);
}

TEST_F(Files, ReadWriteSeekAndAppend) {
    // One handle is taken through writes, seeks, truncation and growth; after each close the host
    // bytes are compared.
    HANDLE h = CreateFileW(W("C:\\Data.bin"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_DISK);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    // SetFilePointer returns the new position. 6 skips "hello ", so the next read gives "world".
    EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    char buf[32] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    // The second read starts at the end of the file.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success, nothing read
    EXPECT_EQ(n, 0u);

    LARGE_INTEGER dist, pos;
    // Five back from the end of the 11-byte file is position 6, so SetEndOfFile cuts the file
    // there, leaving "hello ".
    dist.QuadPart = -5;
    ASSERT_TRUE(SetFilePointerEx(h, dist, &pos, FILE_END));
    EXPECT_EQ(pos.QuadPart, 6);
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 6);
    // high is seeded with 1 so the check proves GetFileSize writes the upper size word.
    DWORD high = 1;
    EXPECT_EQ(GetFileSize(h, &high), 6u);
    EXPECT_EQ(high, 0u);
    // From position 6, moving back 7 would land at -1, which the call must refuse with
    // ERROR_NEGATIVE_SEEK.
    dist.QuadPart = -7;
    SetLastError(0);
    EXPECT_FALSE(SetFilePointerEx(h, dist, nullptr, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
    // A position past the end extends the file when written.
    EXPECT_EQ(SetFilePointer(h, 8, nullptr, FILE_BEGIN), 8u);
    // Writing at 8 in a 6-byte file fills bytes 6 and 7 with zeros, giving the 9 bytes "hello
    // \0\0!".
    ASSERT_TRUE(WriteFile(h, "!", 1, &n, nullptr));
    ASSERT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);
    // The explicit length is needed because the expected string holds NULs.
    EXPECT_EQ(ReadHost(host("drive_c/Data.bin")), std::string("hello \0\0!", 9));

    // An append-only handle writes at the end wherever its pointer is.
    HANDLE a = CreateFileW(W("C:\\data.BIN"), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // The pointer is moved to the start, yet the append lands after the 9 existing bytes, making
    // 12.
    SetFilePointer(a, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(a, "end", 3, &n, nullptr));
    SetLastError(0);
    // FILE_APPEND_DATA grants no read access, so ReadFile fails with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(ReadFile(a, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(a);
    EXPECT_EQ(ReadHost(host("drive_c/Data.bin")), std::string("hello \0\0!end", 12));

    // Positional I/O through an OVERLAPPED on a synchronous handle.
    HANDLE r = CreateFileW(W("C:\\Data.bin"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    OVERLAPPED ov = {};
    // On a handle opened without FILE_FLAG_OVERLAPPED, the offset in the OVERLAPPED picks the read
    // position; 9 is where "end" starts.
    ov.Offset = 9;
    ASSERT_TRUE(ReadFile(r, buf, 3, &n, &ov));
    EXPECT_EQ(std::string(buf, n), "end");
    // Offset 12 equals the file size. A positional read there fails with ERROR_HANDLE_EOF, unlike
    // the plain read at the end above, which succeeded with 0 bytes.
    ov.Offset = 12;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(r, buf, 3, &n, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
    CloseHandle(r);

    SetLastError(0);
    // h was closed above, so it is no longer a valid handle.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));  // closed
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileType(INVALID_HANDLE_VALUE), (DWORD)FILE_TYPE_UNKNOWN);
}

// While the FileSizeLimit object is alive, a 10-byte write that does not fit stores the first 4
// bytes, reports 4 written and still returns FALSE with ERROR_FILE_TOO_LARGE.
TEST_F(Files, AWriteThatDoesNotFitFailsWithWhatItWrote) {
    HANDLE h = CreateFileW(W("C:\\Big.bin"), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // n starts at 99 to show the count is written even when the call fails.
    DWORD n = 99;
    BOOL ok;
    DWORD error;
    {
        // The result and last error are captured inside the block because the limit ends at the
        // closing brace, before the checks.
        tw::testing::FileSizeLimit limit(4);
        SetLastError(0);
        ok = WriteFile(h, "0123456789", 10, &n, nullptr);
        error = GetLastError();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, (DWORD)ERROR_FILE_TOO_LARGE);
    EXPECT_EQ(n, 4u);
    CloseHandle(h);
    EXPECT_EQ(ReadHost(host("drive_c/Big.bin")), "0123");
}

TEST_F(Files, MoveFileExReplacesAtomicallyOnlyWhenAsked) {
    WriteHost(host("drive_c/Data/new.txt"), "new");
    WriteHost(host("drive_c/Data/old.txt"), "old");
    SetLastError(0);
    // The existing target is found without case as OLD.txt. Without MOVEFILE_REPLACE_EXISTING, the
    // move fails with ERROR_ALREADY_EXISTS and the target keeps its content.
    EXPECT_FALSE(MoveFileExW(W("C:\\Data\\new.txt"), W("C:\\Data\\OLD.txt"), 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadHost(host("drive_c/Data/old.txt")), "old");
    // With the flag, the move replaces the content under the target's existing host spelling and
    // removes the source.
    ASSERT_TRUE(MoveFileExW(W("C:\\Data\\new.txt"), W("C:\\Data\\OLD.txt"), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(ReadHost(host("drive_c/Data/old.txt")), "new");
    EXPECT_FALSE(std::filesystem::exists(host("drive_c/Data/new.txt")));
    SetLastError(0);
    // The source was moved away, so a second move finds nothing to move.
    EXPECT_FALSE(MoveFileExW(W("C:\\Data\\new.txt"), W("C:\\Data\\x.txt"), 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(MoveFileW(W("C:\\Data\\old.txt"), W("C:\\Data\\moved.txt")));
    EXPECT_EQ(ReadHost(host("drive_c/Data/moved.txt")), "new");

    // Readers never see the target missing or partly written while it is replaced again and again.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // The reader shares delete access, so its open handle does not block the replacing rename. A
    // failed open, or content that is neither "new" nor starts with "version ", counts as bad.
    std::thread reader([&] {
        while (!stop) {
            HANDLE h = CreateFileW(W("C:\\Data\\moved.txt"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                ++bad;
                continue;
            }
            char buf[64];
            DWORD n = 0;
            ReadFile(h, buf, sizeof buf, &n, nullptr);
            CloseHandle(h);
            std::string s(buf, n);
            if (s != "new" && s.rfind("version ", 0) != 0) ++bad;
        }
    });
    // Each round writes a complete temp file, closes it, then renames it over the target. The
    // reader could only see the target missing or holding other text if the replace were not done
    // in one step.
    for (int i = 0; i < 200; ++i) {
        std::string content = "version " + std::to_string(i);
        HANDLE t = CreateFileW(W("C:\\Data\\tmp.txt"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        WriteFile(t, content.data(), (DWORD)content.size(), &n, nullptr);
        CloseHandle(t);
        ASSERT_TRUE(MoveFileExW(W("C:\\Data\\tmp.txt"), W("C:\\Data\\moved.txt"), MOVEFILE_REPLACE_EXISTING));
    }
    // stop is set only after all 200 replacements, and join waits for the reader's last pass
    // before bad is read.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);

    SetLastError(0);
    WriteHost(host("drive_c/Data/c.txt"), "c");
    // With bFailIfExists TRUE, an existing target is refused with ERROR_FILE_EXISTS; with FALSE it
    // is overwritten.
    EXPECT_FALSE(CopyFileW(W("C:\\Data\\c.txt"), W("C:\\Data\\moved.txt"), TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
    EXPECT_TRUE(CopyFileW(W("C:\\Data\\c.txt"), W("C:\\Data\\moved.txt"), FALSE));
    EXPECT_EQ(ReadHost(host("drive_c/Data/moved.txt")), "c");
}

// Collects every name a search returns, in order, and reports one error. That is FindFirstFileW's
// own error when nothing matches; otherwise it is the error left when FindNextFileW stops, which a
// complete listing leaves as ERROR_NO_MORE_FILES. The handle is closed only when a search was
// opened.
std::vector<std::string> FindAll(const WCHAR *pattern, DWORD *error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    SetLastError(0);
    HANDLE h = FindFirstFileW(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return names;
    }
    // The loop starts with a push because FindFirstFileW already filled fd with the first entry.
    do names.push_back(Narrow(fd.cFileName));
    while (FindNextFileW(h, &fd));
    *error = GetLastError();
    EXPECT_TRUE(FindClose(h));
    return names;
}

TEST_F(Files, FindFirstFileMatchesPatternsWithoutCase) {
    // Each file holds 5 bytes, which the size check on a.txt relies on.
    for (const char *f : {"a.txt", "B.TXT", "c.log", "noext"}) WriteHost(host(std::string("drive_c/Find/") + f), "12345");
    std::filesystem::create_directories(host("drive_c/Find/Sub"));
    using V = std::vector<std::string>;
    struct Row {
        const WCHAR *pattern;
        V names;
        DWORD error;  // after the last entry, or of FindFirstFile
    } rows[] = {
        {W("C:\\find\\*"), {".", "..", "a.txt", "B.TXT", "c.log", "noext", "Sub"}, ERROR_NO_MORE_FILES},
        {W("C:\\Find\\*.*"), {".", "..", "a.txt", "B.TXT", "c.log", "noext", "Sub"}, ERROR_NO_MORE_FILES},
        {W("c:/FIND/*.txt"), {"a.txt", "B.TXT"}, ERROR_NO_MORE_FILES},
        {W("C:\\Find\\?.LOG"), {"c.log"}, ERROR_NO_MORE_FILES},
        {W("C:\\Find\\*t"), {"a.txt", "B.TXT", "noext"}, ERROR_NO_MORE_FILES},
        {W("C:\\Find\\NOEXT"), {"noext"}, ERROR_NO_MORE_FILES},
        {W("C:\\Find\\sub"), {"Sub"}, ERROR_NO_MORE_FILES},
        {W("C:\\Find\\*.xyz"), {}, ERROR_FILE_NOT_FOUND},
        {W("C:\\Missing\\*"), {}, ERROR_PATH_NOT_FOUND},
    };
    // The expected lists show '.' and '..' first and the remaining names in an order that ignores
    // case (B.TXT after a.txt, Sub last). Names keep their stored case while patterns match
    // without case. '*.*' also lists names with no dot, and '*t' matches noext as well as both
    // .txt files. No match gives ERROR_FILE_NOT_FOUND; a missing folder gives
    // ERROR_PATH_NOT_FOUND.
    for (auto &r : rows) {
        DWORD err = 0;
        EXPECT_EQ(FindAll(r.pattern, &err), r.names) << Narrow(r.pattern);
        EXPECT_EQ(err, r.error) << Narrow(r.pattern);
    }
    DWORD err = 0;
    V root = FindAll(W("C:\\*"), &err);
    EXPECT_TRUE(std::find(root.begin(), root.end(), ".") == root.end());  // a drive root has no "." entry
    EXPECT_TRUE(std::find(root.begin(), root.end(), "Find") != root.end());

    WIN32_FIND_DATAW fd;
    // s* matches only Sub here, so the first entry must carry the directory attribute.
    HANDLE h = FindFirstFileW(W("C:\\Find\\s*"), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
    h = FindFirstFileW(W("C:\\Find\\a.txt"), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.nFileSizeLow, 5u);
    // A plain file written on the host reports exactly FILE_ATTRIBUTE_ARCHIVE.
    EXPECT_EQ(fd.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    FindClose(h);
    SetLastError(0);
    // h is already closed, so a second FindClose fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(FindClose(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// Links as Windows has them: by name a link is a reparse point of its own; CreateFile follows it unless asked to
// open the link itself, and then nothing done through the handle reaches the target.
TEST_F(Files, LinksAreReparsePointsThatOpenThemselvesOnlyWhenAsked) {
    namespace fs = std::filesystem;
    WriteHost(host("drive_c/Outside/target.txt"), "outside\n");
    WriteHost(host("drive_c/Outside/Dir/inner.txt"), "inner");
    WriteHost(host("drive_c/Data/plain.txt"), "plain");
    // Host symlinks play the Windows links: one to a file, one to a folder, and one whose target
    // does not exist.
    fs::create_symlink(host("drive_c/Outside/target.txt"), host("drive_c/Data/file.lnk"));
    fs::create_symlink(host("drive_c/Outside/Dir"), host("drive_c/Data/dir.lnk"));
    fs::create_symlink(host("drive_c/Outside/missing.txt"), host("drive_c/Data/dangling.lnk"));
    // A link itself reports reparse point plus archive when it points to a file, and reparse point
    // plus directory when it points to a folder.
    const DWORD kFileLink = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
    const DWORD kDirLink = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;

    // By name: the link's own attributes, no size, and the symbolic-link tag in the find record.
    struct Named {
        const WCHAR *path;
        DWORD attributes;
        DWORD size;
    } named[] = {
        {W("C:\\Data\\file.lnk"), kFileLink, 0},
        {W("C:\\Data\\DIR.lnk"), kDirLink, 0},
        {W("C:\\Data\\dangling.lnk"), kFileLink, 0},
        {W("C:\\Data\\plain.txt"), FILE_ATTRIBUTE_ARCHIVE, 5},
    };
    for (const Named &n : named) {
        SCOPED_TRACE(Narrow(n.path));
        EXPECT_EQ(GetFileAttributesW(n.path), n.attributes);
        WIN32_FILE_ATTRIBUTE_DATA data;
        // Filling the outputs with 0xCD bytes makes any field the call fails to write show up as a
        // mismatch.
        memset(&data, 0xCD, sizeof data);
        ASSERT_TRUE(GetFileAttributesExW(n.path, GetFileExInfoStandard, &data));
        EXPECT_EQ(data.dwFileAttributes, n.attributes);
        EXPECT_EQ(data.nFileSizeHigh, 0u);
        EXPECT_EQ(data.nFileSizeLow, n.size);
        WIN32_FIND_DATAW found;
        memset(&found, 0xCD, sizeof found);
        HANDLE find = FindFirstFileW(n.path, &found);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        FindClose(find);
        EXPECT_EQ(found.dwFileAttributes, n.attributes);
        EXPECT_EQ(found.nFileSizeLow, n.size);
        if (n.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A find record carries the reparse tag in dwReserved0.
            EXPECT_EQ(found.dwReserved0, (DWORD)IO_REPARSE_TAG_SYMLINK);
        }
    }

    // Opening: FILE_FLAG_OPEN_REPARSE_POINT opens a link itself (one to a directory like a directory); a name that
    // is no link opens as without it; without it a link is followed.
    const DWORD kLinkItself = FILE_FLAG_OPEN_REPARSE_POINT;
    struct Open {
        const WCHAR *path;
        DWORD access, disposition, flags;
        DWORD error;       // the last error after the call (ERROR_SUCCESS or ERROR_ALREADY_EXISTS when it opens)
        DWORD attributes;  // by the handle; 0: the open fails
    } opens[] = {
        {W("C:\\Data\\file.lnk"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, kLinkItself, ERROR_SUCCESS, kFileLink},
        {W("C:\\Data\\file.lnk"), GENERIC_READ, OPEN_ALWAYS, kLinkItself, ERROR_ALREADY_EXISTS, kFileLink},
        {W("C:\\Data\\dangling.lnk"), GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS, kLinkItself, ERROR_ALREADY_EXISTS,
         kFileLink},
        {W("C:\\Data\\dangling.lnk"), GENERIC_READ, OPEN_EXISTING, kLinkItself, ERROR_SUCCESS, kFileLink},
        {W("C:\\Data\\dir.lnk"), GENERIC_READ, OPEN_EXISTING, kLinkItself | FILE_FLAG_BACKUP_SEMANTICS, ERROR_SUCCESS,
         kDirLink},
        {W("C:\\Data\\dir.lnk"), GENERIC_READ, OPEN_EXISTING, kLinkItself, ERROR_ACCESS_DENIED, 0},
        {W("C:\\Data\\file.lnk"), GENERIC_WRITE, CREATE_NEW, kLinkItself, ERROR_FILE_EXISTS, 0},
        {W("C:\\Data\\file.lnk"), GENERIC_WRITE, CREATE_ALWAYS, kLinkItself, ERROR_ACCESS_DENIED, 0},
        {W("C:\\Data\\file.lnk"), GENERIC_WRITE, TRUNCATE_EXISTING, kLinkItself, ERROR_ACCESS_DENIED, 0},
        {W("C:\\Data\\plain.txt"), GENERIC_READ, OPEN_EXISTING, kLinkItself, ERROR_SUCCESS, FILE_ATTRIBUTE_ARCHIVE},
        {W("C:\\Data\\new.txt"), GENERIC_WRITE, OPEN_ALWAYS, kLinkItself, ERROR_SUCCESS, FILE_ATTRIBUTE_ARCHIVE},
        {W("C:\\Data\\file.lnk"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_SUCCESS, FILE_ATTRIBUTE_ARCHIVE},
        {W("C:\\Data\\dir.lnk"), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_SUCCESS,
         FILE_ATTRIBUTE_DIRECTORY},
    };
    // Notable rows: opening the link itself with CREATE_NEW fails because the name exists, while
    // CREATE_ALWAYS and TRUNCATE_EXISTING are refused with access denied rather than touching
    // either file. A dangling link opens itself even with OPEN_ALWAYS, without creating the
    // target. A folder link needs FILE_FLAG_BACKUP_SEMANTICS just as a folder does.
    for (const Open &o : opens) {
        SCOPED_TRACE(Narrow(o.path) + " disposition " + std::to_string(o.disposition) + " flags " +
                     std::to_string(o.flags));
        // The seeded last error shows that even successful opens set it.
        SetLastError(0xDEADBEEF);
        HANDLE h = CreateFileW(o.path, o.access, FILE_SHARE_READ, nullptr, o.disposition, o.flags, nullptr);
        EXPECT_EQ(GetLastError(), o.error);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, o.attributes != 0);
        if (h == INVALID_HANDLE_VALUE) continue;
        BY_HANDLE_FILE_INFORMATION info;
        memset(&info, 0xCD, sizeof info);
        EXPECT_TRUE(GetFileInformationByHandle(h, &info));
        EXPECT_EQ(info.dwFileAttributes, o.attributes);
        if (o.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link's own handle reports size 0, never the target's size.
            EXPECT_EQ(info.nFileSizeLow, 0u);
        }
        CloseHandle(h);
    }

    // Through a link's own handle: nothing to read, and no write or truncation reaches the target.
    HANDLE link = CreateFileW(W("C:\\Data\\file.lnk"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              kLinkItself, nullptr);
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    char buf[16];
    DWORD n = 99;
    // A link's own handle reads as an empty file: success with 0 bytes, where n was seeded with 99
    // to show it is written.
    EXPECT_TRUE(ReadFile(link, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    n = 99;
    SetLastError(0xDEADBEEF);
    EXPECT_FALSE(WriteFile(link, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    SetLastError(0xDEADBEEF);
    EXPECT_FALSE(SetEndOfFile(link));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    LARGE_INTEGER size;
    size.QuadPart = -1;
    // size starts at -1, so a result of 0 proves it was written.
    EXPECT_TRUE(GetFileSizeEx(link, &size));
    EXPECT_EQ(size.QuadPart, 0);
    CloseHandle(link);

    // Without the flag the link is followed, as on Windows.
    HANDLE through = CreateFileW(W("C:\\Data\\file.lnk"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(through, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ReadFile(through, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "outside\n");
    CloseHandle(through);

    // After all the opens above, including those with write access and OPEN_ALWAYS, the target
    // keeps its content, the dangling target was not created (symlink_status catches even a link),
    // and all three links remain links.
    EXPECT_EQ(ReadHost(host("drive_c/Outside/target.txt")), "outside\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(host("drive_c/Outside/missing.txt"))));
    for (const char *name : {"file.lnk", "dir.lnk", "dangling.lnk"})
        EXPECT_TRUE(fs::is_symlink(host(std::string("drive_c/Data/") + name))) << name;
    EXPECT_EQ(ReadHost(host("drive_c/Outside/Dir/inner.txt")), "inner");
}

// GetFileInformationByHandle identifies the file a handle is open on; FileDispositionInfo deletes that file (or
// link) at its last close, and only it.
TEST_F(Files, HandlesTellWhatTheyAreOpenOnAndDeleteOnlyThat) {
    namespace fs = std::filesystem;
    WriteHost(host("drive_c/Data/a.txt"), "12345");
    HANDLE a = CreateFileW(W("C:\\Data\\a.txt"), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The same file opened in another casing must report the same identity: the volume serial and
    // file index match between the two handles.
    HANDLE again = CreateFileW(W("c:\\DATA\\A.TXT"), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info, other;
    memset(&info, 0xCD, sizeof info);
    memset(&other, 0xCD, sizeof other);
    ASSERT_TRUE(GetFileInformationByHandle(a, &info));
    ASSERT_TRUE(GetFileInformationByHandle(again, &other));
    EXPECT_EQ(info.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(info.nFileSizeHigh, 0u);
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    // The creation time must have been written, so its high word no longer holds the fill pattern.
    EXPECT_NE(info.ftCreationTime.dwHighDateTime, 0xCDCDCDCDu);
    EXPECT_EQ(info.ftLastWriteTime.dwLowDateTime, other.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(info.dwVolumeSerialNumber, other.dwVolumeSerialNumber);
    EXPECT_EQ(info.nFileIndexHigh, other.nFileIndexHigh);
    EXPECT_EQ(info.nFileIndexLow, other.nFileIndexLow);
    // After a hard link is made on the host, a new query through the handle opened earlier sees 2
    // links, so the count reflects the file as it is now.
    fs::create_hard_link(host("drive_c/Data/a.txt"), host("drive_c/Data/b.txt"));
    ASSERT_TRUE(GetFileInformationByHandle(a, &info));
    EXPECT_EQ(info.nNumberOfLinks, 2u);
    CloseHandle(again);

    WriteHost(host("drive_c/Data/ro.txt"), "ro");
    // ro.txt is made read-only and opened with DELETE access only; del opens b.txt, the second
    // name of a.txt's file, with DELETE access.
    ASSERT_TRUE(SetFileAttributesW(W("C:\\Data\\ro.txt"), FILE_ATTRIBUTE_READONLY));
    HANDLE ro = CreateFileW(W("C:\\Data\\ro.txt"), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE del = CreateFileW(W("C:\\Data\\b.txt"), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    ASSERT_NE(del, INVALID_HANDLE_VALUE);
    // One disposition record with DeleteFile set to TRUE serves every call below.
    FILE_DISPOSITION_INFO yes{TRUE};
    // Each refusal is held as a closure so one table can pair calls on different handles and sizes
    // with their expected error.
    struct Refused {
        const char *what;
        std::function<BOOL()> call;
        DWORD error;
    } refused[] = {
        {"information of no handle", [&] { return GetFileInformationByHandle(INVALID_HANDLE_VALUE, &info); },
         ERROR_INVALID_HANDLE},
        {"delete without DELETE access",
         [&] { return SetFileInformationByHandle(a, FileDispositionInfo, &yes, sizeof yes); }, ERROR_ACCESS_DENIED},
        {"delete a read-only file",
         [&] { return SetFileInformationByHandle(ro, FileDispositionInfo, &yes, sizeof yes); }, ERROR_ACCESS_DENIED},
        {"a class pal does not take",
         [&] { return SetFileInformationByHandle(del, FileBasicInfo, &yes, sizeof yes); }, ERROR_INVALID_PARAMETER},
        {"a short buffer", [&] { return SetFileInformationByHandle(del, FileDispositionInfo, &yes, 0); },
         ERROR_BAD_LENGTH},
    };
    // Refused: a query on no handle, marking through a handle without DELETE access, marking a
    // read-only file, an information class other than FileDispositionInfo, and a zero size. Each
    // fails with its own error, and ro.txt still exists after its handle closes.
    for (const Refused &r : refused) {
        SetLastError(0xDEADBEEF);
        EXPECT_FALSE(r.call()) << r.what;
        EXPECT_EQ(GetLastError(), r.error) << r.what;
    }
    CloseHandle(a);
    CloseHandle(ro);
    EXPECT_TRUE(fs::exists(host("drive_c/Data/ro.txt")));

    // Marked, the name stays until the last close; a mark taken back deletes nothing.
    ASSERT_TRUE(SetFileInformationByHandle(del, FileDispositionInfo, &yes, sizeof yes));
    EXPECT_TRUE(fs::exists(host("drive_c/Data/b.txt")));
    CloseHandle(del);
    EXPECT_FALSE(fs::exists(host("drive_c/Data/b.txt")));
    EXPECT_EQ(ReadHost(host("drive_c/Data/a.txt")), "12345");
    HANDLE kept = CreateFileW(W("C:\\Data\\a.txt"), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FILE_DISPOSITION_INFO no{FALSE};
    // Setting the mark and then clearing it with the FALSE record leaves a.txt in place at close.
    ASSERT_TRUE(SetFileInformationByHandle(kept, FileDispositionInfo, &yes, sizeof yes));
    ASSERT_TRUE(SetFileInformationByHandle(kept, FileDispositionInfo, &no, sizeof no));
    CloseHandle(kept);
    EXPECT_TRUE(fs::exists(host("drive_c/Data/a.txt")));

    // A link opened itself is deleted itself; its target stays.
    WriteHost(host("drive_c/Outside/target.txt"), "outside");
    fs::create_symlink(host("drive_c/Outside/target.txt"), host("drive_c/Data/file.lnk"));
    // Opened with FILE_FLAG_OPEN_REPARSE_POINT, the handle is on the link, so the mark removes the
    // link and leaves target.txt.
    HANDLE link = CreateFileW(W("C:\\Data\\file.lnk"), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileInformationByHandle(link, FileDispositionInfo, &yes, sizeof yes));
    CloseHandle(link);
    EXPECT_FALSE(fs::exists(fs::symlink_status(host("drive_c/Data/file.lnk"))));
    EXPECT_EQ(ReadHost(host("drive_c/Outside/target.txt")), "outside");

    // Something put under the name after the mark is not what the handle is open on: it stays.
    WriteHost(host("drive_c/Data/c.txt"), "old");
    HANDLE swapped = CreateFileW(W("C:\\Data\\c.txt"), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_TRUE(SetFileInformationByHandle(swapped, FileDispositionInfo, &yes, sizeof yes));
    // Before the close, the marked file is renamed away and a symlink is put under its old name.
    // The close must leave that symlink and its target alone.
    fs::rename(host("drive_c/Data/c.txt"), host("drive_c/Data/c.old"));
    fs::create_symlink(host("drive_c/Outside/target.txt"), host("drive_c/Data/c.txt"));
    CloseHandle(swapped);
    EXPECT_TRUE(fs::is_symlink(host("drive_c/Data/c.txt")));
    EXPECT_EQ(ReadHost(host("drive_c/Outside/target.txt")), "outside");
}

TEST_F(Files, AttributesAndTimes) {
    WriteHost(host("drive_c/Data/f.txt"), "12345");
    WIN32_FILE_ATTRIBUTE_DATA d;
    ASSERT_TRUE(GetFileAttributesExW(W("c:\\data\\F.TXT"), GetFileExInfoStandard, &d));
    EXPECT_EQ(d.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(d.nFileSizeLow, 5u);
    EXPECT_EQ(d.nFileSizeHigh, 0u);
    // The FILETIME counts 100-nanosecond ticks since 1601. Dividing by 10,000,000 gives seconds,
    // and subtracting the 11644473600 seconds from 1601 to 1970 gives Unix time. That must lie
    // within a minute of now, since the file was just written.
    ULONGLONG ft = ((ULONGLONG)d.ftLastWriteTime.dwHighDateTime << 32) | d.ftLastWriteTime.dwLowDateTime;
    LONGLONG unix_seconds = (LONGLONG)(ft / 10000000ULL) - 11644473600LL;
    LONGLONG now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::llabs(now - unix_seconds), 60);
    EXPECT_NE(d.ftCreationTime.dwHighDateTime, 0u);

    EXPECT_EQ(GetFileAttributesW(W("C:\\Data")), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    // The attributes set replace the whole set and read back as given. FILE_ATTRIBUTE_NORMAL then
    // clears the read-only bit, which lets DeleteFileW succeed.
    ASSERT_TRUE(SetFileAttributesW(W("C:\\Data\\f.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA("C:\\Data\\f.txt"), (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW(W("C:\\Data\\f.txt"), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(W("C:\\Data\\f.txt")), (DWORD)FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(W("C:\\Data\\f.txt")));
    EXPECT_FALSE(PathFileExistsW(W("C:\\Data\\f.txt")));

    struct Missing {
        const WCHAR *path;
        DWORD error;
    } missing[] = {{W("C:\\Data\\gone.txt"), ERROR_FILE_NOT_FOUND}, {W("C:\\Gone\\gone.txt"), ERROR_PATH_NOT_FOUND}};
    // For both the query and the delete, a missing name in an existing folder gives
    // ERROR_FILE_NOT_FOUND, and a missing folder along the way gives ERROR_PATH_NOT_FOUND.
    for (auto &m : missing) {
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(m.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), m.error);
        SetLastError(0);
        EXPECT_FALSE(DeleteFileW(m.path));
        EXPECT_EQ(GetLastError(), m.error);
    }
}

TEST_F(Files, Directories) {
    EXPECT_TRUE(CreateDirectoryW(W("C:\\Dir"), nullptr));
    SetLastError(0);
    // The existing folder is found without case, so the new name counts as taken.
    EXPECT_FALSE(CreateDirectoryW(W("C:\\DIR"), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    SetLastError(0);
    EXPECT_FALSE(CreateDirectoryW(W("C:\\NoParent\\Child"), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);

    // SHCreateDirectoryExW returns an error code rather than a BOOL. It creates every missing
    // level in the case given, and the host check shows A/B/C under the existing Dir. Repeating
    // with other case finds all of them and gives ERROR_ALREADY_EXISTS; a relative path gives
    // ERROR_BAD_PATHNAME.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, W("C:\\dir\\A\\B\\C"), nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::is_directory(host("drive_c/Dir/A/B/C")));
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, W("C:\\Dir\\a\\b\\c"), nullptr), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, W("relative\\dir"), nullptr), ERROR_BAD_PATHNAME);

    SetLastError(0);
    // A folder with contents cannot be removed; the deepest, empty one can.
    EXPECT_FALSE(RemoveDirectoryW(W("C:\\Dir\\A")));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(RemoveDirectoryW(W("C:\\Dir\\A\\B\\C")));
    EXPECT_FALSE(std::filesystem::exists(host("drive_c/Dir/A/B/C")));
}

TEST_F(Files, SystemFoldersFollowTheBufferSizeProtocol) {
    // TMP and TEMP are removed before PalResetProcessState, so the rows below expect the defaults,
    // with no temp variable set.
    unsetenv("TMP");
    unsetenv("TEMP");
    PalResetProcessState();
    struct Row {
        const char *name;
        // A common signature lets one table hold all five calls; the lambdas swap the argument
        // order for the two that take the size first.
        UINT (*call)(LPWSTR, UINT);
        const char *want;
    } rows[] = {
        {"GetWindowsDirectoryW", GetWindowsDirectoryW, "C:\\Windows"},
        {"GetSystemWindowsDirectoryW", GetSystemWindowsDirectoryW, "C:\\Windows"},
        {"GetSystemDirectoryW", GetSystemDirectoryW, "C:\\Windows\\System32"},
        {"GetTempPathW", [](LPWSTR b, UINT n) { return (UINT)GetTempPathW(n, b); }, "C:\\Windows\\Temp\\"},
        {"GetCurrentDirectoryW", [](LPWSTR b, UINT n) { return (UINT)GetCurrentDirectoryW(n, b); }, "C:\\Windows\\System32"},
    };
    for (auto &r : rows) {
        UINT len = (UINT)strlen(r.want);
        // With no buffer, or one exactly the string length, the return is the size needed
        // including the terminator. With room for the terminator, it is the length written without
        // it. For C:\Windows that gives 11, 11, then 10.
        EXPECT_EQ(r.call(nullptr, 0), len + 1) << r.name;
        WCHAR buf[64];
        buf[0] = u'#';
        EXPECT_EQ(r.call(buf, len), len + 1) << r.name;  // no room for the terminator
        EXPECT_EQ(r.call(buf, len + 1), len) << r.name;
        EXPECT_EQ(Narrow(buf), r.want) << r.name;
    }
    char a[8];
    // The narrow versions follow the same rule: 11 for C:\Windows into 8 chars, and 20 for
    // C:\Windows\System32 with no buffer.
    EXPECT_EQ(GetWindowsDirectoryA(a, sizeof a), 11u);
    EXPECT_EQ(GetSystemDirectoryA(nullptr, 0), 20u);

    // The temporary folder exists on the machine, and GetTempFileName makes unique files in it.
    WCHAR temp[MAX_PATH], f1[MAX_PATH], f2[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // A uUnique of 0 asks for a generated name and creates the file, as the attribute check on f1
    // shows; two calls must give different names.
    UINT u1 = GetTempFileNameW(temp, W("twx"), 0, f1);
    UINT u2 = GetTempFileNameW(temp, W("twx"), 0, f2);
    ASSERT_NE(u1, 0u);
    ASSERT_NE(u2, 0u);
    EXPECT_NE(Narrow(f1), Narrow(f2));
    EXPECT_EQ(Narrow(f1).rfind("C:\\Windows\\Temp\\twx", 0), 0u);
    EXPECT_NE(GetFileAttributesW(f1), INVALID_FILE_ATTRIBUTES);
    // A nonzero uUnique is returned as given and written in hex, and only the first three prefix
    // characters are kept: abcd and 0x1A2B give abc1A2B.tmp.
    EXPECT_EQ(GetTempFileNameW(temp, W("abcd"), 0x1A2B, f1), 0x1A2Bu);
    EXPECT_EQ(Narrow(f1), "C:\\Windows\\Temp\\abc1A2B.tmp");
    SetLastError(0);
    // A folder that does not exist fails with 0 and ERROR_DIRECTORY.
    EXPECT_EQ(GetTempFileNameW(W("C:\\NoSuchDir"), W("x"), 0, f1), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
}

TEST_F(Files, EnvironmentHasWindowsDefaultsAndExpands) {
    // Both spellings are removed on the host and the process state reset, so the Windows defaults
    // are the only source. The test variable is then set afresh in mixed case.
    for (const char *n : {"SystemRoot", "SYSTEMROOT", "windir", "ProgramData", "TEMP", "TMP", "TW_TEST_VAR"}) unsetenv(n);
    PalResetProcessState();
    ASSERT_TRUE(SetEnvironmentVariableW(W("Tw_Test_Var"), W("value")));
    struct Row {
        const WCHAR *in;
        const char *out;
    } rows[] = {
        {W("%SystemRoot%\\System32"), "C:\\Windows\\System32"},
        {W("%WINDIR%"), "C:\\Windows"},
        {W("%programdata%\\Kelvaro"), "C:\\ProgramData\\Kelvaro"},
        {W("%ProgramFiles%|%SystemDrive%"), "C:\\Program Files|C:"},
        {W("%TEMP%"), "C:\\Windows\\Temp"},
        {W("%TW_TEST_VAR%!"), "value!"},
        {W("%NoSuchVariable%\\x"), "%NoSuchVariable%\\x"},
        {W("100% sure"), "100% sure"},
        {W("%%"), "%%"},
        {W(""), ""},
    };
    // Names match without case. Unknown names and lone or doubled percent signs are left as
    // written. The return counts the terminator: "value!" gives 7, and a null buffer of size 0
    // returns the same count.
    for (auto &r : rows) {
        WCHAR buf[128];
        DWORD n = ExpandEnvironmentStringsW(r.in, buf, 128);
        EXPECT_EQ(Narrow(buf), r.out) << Narrow(r.in);
        EXPECT_EQ(n, strlen(r.out) + 1) << Narrow(r.in);
        EXPECT_EQ(ExpandEnvironmentStringsW(r.in, nullptr, 0), n);
    }
    WCHAR small[4];
    // Too small a buffer returns the size needed: C:\Windows plus the terminator is 11.
    EXPECT_EQ(ExpandEnvironmentStringsW(W("%windir%"), small, 4), 11u);
    char a[64];
    // C:\Windows\x is 12 characters, so 13 with the terminator.
    EXPECT_EQ(ExpandEnvironmentStringsA("%windir%\\x", a, sizeof a), 13u);
    EXPECT_STREQ(a, "C:\\Windows\\x");

    WCHAR v[16];
    // The lookup ignores case, and when the value fits the return is its length without the
    // terminator: 5 for "value".
    EXPECT_EQ(GetEnvironmentVariableW(W("tw_test_var"), v, 16), 5u);
    EXPECT_EQ(Narrow(v), "value");
    EXPECT_EQ(GetEnvironmentVariableW(W("TW_TEST_VAR"), v, 5), 6u);  // needs the terminator too
    ASSERT_TRUE(SetEnvironmentVariableW(W("TW_TEST_VAR"), W("other")));
    EXPECT_STREQ(getenv("Tw_Test_Var"), "other");  // the existing spelling is kept
    // A null value removes the variable under any spelling, after which lookups return 0 with
    // ERROR_ENVVAR_NOT_FOUND.
    ASSERT_TRUE(SetEnvironmentVariableW(W("tw_test_var"), nullptr));
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(W("TW_TEST_VAR"), v, 16), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
    // A removed default stays removed.
    ASSERT_TRUE(SetEnvironmentVariableW(W("ProgramData"), nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(W("ProgramData"), v, 16), 0u);
}

TEST_F(Files, KnownFolders) {
    struct Row {
        const KNOWNFOLDERID *id;
        const char *path;
    } rows[] = {
        {&FOLDERID_ProgramFiles, "C:\\Program Files"}, {&FOLDERID_ProgramFilesX64, "C:\\Program Files"},
        {&FOLDERID_ProgramData, "C:\\ProgramData"},    {&FOLDERID_Windows, "C:\\Windows"},
        {&FOLDERID_System, "C:\\Windows\\System32"},
    };
    for (auto &r : rows) {
        PWSTR p = nullptr;
        // Each path comes back allocated and must be freed with CoTaskMemFree; PathFileExistsW
        // checks that the folder exists on the machine.
        ASSERT_EQ(SHGetKnownFolderPath(*r.id, 0, nullptr, &p), S_OK) << r.path;
        EXPECT_EQ(Narrow(p), r.path);
        EXPECT_TRUE(PathFileExistsW(p)) << r.path;
        CoTaskMemFree(p);
    }
    // p is seeded non-null to show that an unknown folder id sets it to null and returns
    // E_INVALIDARG.
    PWSTR p = reinterpret_cast<PWSTR>(1);
    const GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(SHGetKnownFolderPath(unknown, 0, nullptr, &p), E_INVALIDARG);
    EXPECT_EQ(p, nullptr);

    WCHAR buf[MAX_PATH];
    struct Csidl {
        int csidl;
        const char *path;
    } csidls[] = {{CSIDL_PROGRAM_FILES, "C:\\Program Files"}, {CSIDL_COMMON_APPDATA, "C:\\ProgramData"},
                  {CSIDL_WINDOWS, "C:\\Windows"}, {CSIDL_SYSTEM, "C:\\Windows\\System32"}};
    for (auto &c : csidls) {
        ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, buf), S_OK);
        EXPECT_EQ(Narrow(buf), c.path);
    }
    // A CSIDL that is not handled is expected to give E_INVALIDARG.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7f, nullptr, 0, buf), E_INVALIDARG);
}

TEST_F(Files, CrtStreamsTranslateLineEndsInTextMode) {
    FILE *f = _wfopen(W("C:\\Data\\text.txt"), W("w"));
    // Before C:\Data exists, opening a file in it for writing fails with errno ENOENT.
    ASSERT_EQ(f, nullptr);  // no such folder yet
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(CreateDirectoryW(W("C:\\Data"), nullptr));

    f = _wfopen(W("c:\\data\\text.txt"), W("w"));
    ASSERT_NE(f, nullptr);
    // Text mode stores each LF as CR LF on the host, and reading back in rt mode turns the pairs
    // back into LF.
    fputs("a\nb\n", f);
    fclose(f);
    EXPECT_EQ(ReadHost(host("drive_c/Data/text.txt")), "a\r\nb\r\n");
    ASSERT_EQ(_wfopen_s(&f, W("C:\\Data\\TEXT.txt"), W("rt")), 0);
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "a\nb\n");

    // Binary mode stores LF as is. Reading the text file in rb mode then shows its raw CR LF
    // pairs.
    ASSERT_EQ(fopen_s(&f, "C:\\Data\\bin.dat", "wb"), 0);
    fprintf(f, "%s", "a\nb\n");
    fclose(f);
    EXPECT_EQ(ReadHost(host("drive_c/Data/bin.dat")), "a\nb\n");
    f = _fsopen("C:\\Data\\text.txt", "rb", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "a\r\nb\r\n");

    // Appending in text mode with an encoding, and a CR LF split across the read-ahead.
    f = _wfsopen(W("C:\\Data\\text.txt"), W("a, ccs=UTF-8"), _SH_DENYWR);
    ASSERT_NE(f, nullptr);
    fwrite("c\n", 1, 2, f);
    fclose(f);
    EXPECT_EQ(ReadHost(host("drive_c/Data/text.txt")), "a\r\nb\r\nc\r\n");
    // 8191 x's put the CR at offset 8191 and its LF at 8192, the split the comment above names.
    // The pair must still read as one LF, and the lone CR at the very end is kept.
    std::string big(8191, 'x');
    WriteHost(host("drive_c/Data/big.txt"), big + "\r\ny\r");
    f = _wfopen(W("C:\\Data\\big.txt"), W("r"));
    ASSERT_NE(f, nullptr);
    std::string got;
    int c;
    while ((c = fgetc(f)) != EOF) got += (char)c;
    fclose(f);
    EXPECT_EQ(got, big + "\ny\r");

    // An unknown mode character fails with errno EINVAL, a null FILE** makes fopen_s return
    // EINVAL, and a failed _wfopen_s sets its output to null, shown by seeding it with a non-null
    // pointer.
    EXPECT_EQ(_wfopen(W("C:\\Data\\x.txt"), W("q")), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fopen_s(nullptr, "C:\\Data\\x.txt", "r"), EINVAL);
    FILE *none = reinterpret_cast<FILE *>(1);
    EXPECT_EQ(_wfopen_s(&none, W("C:\\Data\\missing.txt"), W("r")), ENOENT);
    EXPECT_EQ(none, nullptr);

    // Mode 6 asks for read and write access, and mode 0 only asks whether the name exists.
    EXPECT_EQ(_waccess(W("C:\\Data\\text.txt"), 6), 0);
    EXPECT_EQ(_waccess(W("C:\\Data\\nope.txt"), 0), -1);
    EXPECT_EQ(_wrename(W("C:\\Data\\text.txt"), W("C:\\Data\\bin.dat")), -1);  // the CRT does not overwrite
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(_wrename(W("C:\\Data\\text.txt"), W("C:\\Data\\renamed.txt")), 0);
    EXPECT_EQ(_wremove(W("C:\\Data\\renamed.txt")), 0);
    // After _wremove, the name no longer exists and errno is ENOENT.
    EXPECT_EQ(_access("C:\\Data\\renamed.txt", 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
