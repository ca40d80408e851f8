// FormatMessage (system table, module table, strings, inserts, buffers), MessageBoxW and MiniDumpWriteDump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include <dbghelp.h>
#include <windows.h>

#include "machine_fixture.h"
#include "wide_string.h"

namespace {

// Returns the whole file as bytes, or an empty string if the file cannot be opened.
std::string ReadAll(const std::string &path) {
    std::string out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        fclose(f);
    }
    return out;
}

// Builds a real va_list from its own variadic arguments and passes its address without
// FORMAT_MESSAGE_ARGUMENT_ARRAY. Inserts are then read in the order their types ask for, not as an
// array of DWORD_PTR values.
DWORD FormatWithList(DWORD flags, LPCWSTR text, WCHAR *buffer, DWORD size, ...) {
    va_list args;
    va_start(args, size);
    DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_STRING, text, 0, 0, buffer, size, &args);
    va_end(args);
    return n;
}

// A null source with FORMAT_MESSAGE_FROM_HMODULE reads the message table of the running module.
// Adding FORMAT_MESSAGE_FROM_SYSTEM makes the system table the fallback, as with id 2. 0x80070005
// is the HRESULT form of error 5 and yields the same text. The width mask turns the trailing CR LF
// into one space. Language 0x0407 is refused with ERROR_RESOURCE_LANG_NOT_FOUND. The module entry
// 0x300 is stored narrow and comes back widened.
TEST(FormatMessage, SystemAndModuleTables) {
    const DWORD sys = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const DWORD mod = FORMAT_MESSAGE_FROM_HMODULE;
    struct Case {
        DWORD flags, id, language;
        const char16_t *text;  // null: fails with error
        DWORD error;
    } cases[] = {
        {sys, 5, 0, u"Access is denied.\r\n", 0},
        {sys, 0x80070005u, 0, u"Access is denied.\r\n", 0},  // HRESULT_FROM_WIN32
        {sys, 0x80004005u, 0, u"Unspecified error\r\n", 0},
        {sys, 5, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), u"Access is denied.\r\n", 0},
        {sys, 20000, 0, nullptr, ERROR_MR_MID_NOT_FOUND},
        {sys, 5, 0x0407, nullptr, ERROR_RESOURCE_LANG_NOT_FOUND},
        {sys | FORMAT_MESSAGE_MAX_WIDTH_MASK, 5, 0, u"Access is denied. ", 0},
        {mod, 100, 0, u"First message of the table.\r\n", 0},
        {mod | FORMAT_MESSAGE_IGNORE_INSERTS, 101, 0, u"Insert %1 and %2!d! here.\r\n", 0},
        {mod, 0x300, 0, u"Narrow entry \u00e9.\r\n", 0},
        {mod, 102, 0, nullptr, ERROR_MR_MID_NOT_FOUND},
        {mod | FORMAT_MESSAGE_FROM_SYSTEM, 2, 0, u"The system cannot find the file specified.\r\n", 0},
        {0, 5, 0, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        WCHAR buffer[128] = {};
        SetLastError(0);
        // The size is in WCHARs, and the returned count excludes the terminating zero. For
        // example, "Access is denied.\r\n" gives 19.
        DWORD n = FormatMessageW(c.flags, nullptr, c.id, c.language, buffer, 128, nullptr);
        if (c.text) {
            EXPECT_EQ(WString(buffer), WString(c.text)) << c.id;
            EXPECT_EQ(n, WString(c.text).size()) << c.id;
        } else {
            EXPECT_EQ(n, 0u) << c.id;
            EXPECT_EQ(GetLastError(), c.error) << c.id;
        }
    }
}

// The 19 characters plus the terminator need exactly 20 WCHARs. A buffer of 19 fails with
// ERROR_INSUFFICIENT_BUFFER, and a null buffer fails with ERROR_INVALID_PARAMETER.
TEST(FormatMessage, BufferProtocol) {
    const DWORD sys = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const WString text = u"Access is denied.\r\n";
    WCHAR exact[20];
    EXPECT_EQ(FormatMessageW(sys, nullptr, 5, 0, exact, 20, nullptr), 19u);
    EXPECT_EQ(WString(exact), text);
    WCHAR small[19];
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(sys, nullptr, 5, 0, small, 19, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageW(sys, nullptr, 5, 0, nullptr, 19, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, the buffer argument is the address of a pointer that
    // receives a LocalAlloc block. The pointer starts at 1, so the failing call below must be seen
    // writing null to it.
    LPWSTR allocated = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(FormatMessageW(sys | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 0,
                             reinterpret_cast<LPWSTR>(&allocated), 0, nullptr), 19u);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(WString(allocated), text);
    LocalFree(allocated);
    allocated = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(FormatMessageW(sys | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 20000, 0,
                             reinterpret_cast<LPWSTR>(&allocated), 0, nullptr), 0u);
    EXPECT_EQ(allocated, nullptr);  // null on failure

    char narrow[64];
    // The narrow form returns the same count in bytes.
    EXPECT_EQ(FormatMessageA(sys, nullptr, 5, 0, narrow, sizeof narrow, nullptr), 19u);
    EXPECT_STREQ(narrow, "Access is denied.\r\n");
}

// In array mode, %1 takes the string and %2!d! gives 42. %3!04X! turns 0xAB into "00AB". %n gives
// CR LF, %% gives one percent sign, and %1 can repeat. %t is a tab, and %0 ends the output. With
// width 10, "one two" (7 characters) cannot take " three" (13), but "three four" fits in exactly
// 10. The rejected forms are a "*" width, an unclosed "!s", and inserts with no arguments.
TEST(FormatMessage, InsertsEscapesAndWidth) {
    const DWORD str = FORMAT_MESSAGE_FROM_STRING;
    const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"card"), 42, 0xAB};
    struct Case {
        DWORD flags;
        const char16_t *source;
        const char16_t *text;  // null: ERROR_INVALID_PARAMETER
    } cases[] = {
        {str | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1 is %2!d! %3!04X!%n100%% %1", u"card is 42 00AB\r\n100% card"},
        {str | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"tab%tend%0 never", u"tab\tend"},
        {str | FORMAT_MESSAGE_IGNORE_INSERTS, u"%1 and %2!d!", u"%1 and %2!d!"},
        {str | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK, u"a\r\nb\nc%nd", u"a b c\r\nd"},
        {str | FORMAT_MESSAGE_ARGUMENT_ARRAY | 10, u"one two three four five", u"one two\r\nthree four\r\nfive"},
        {str | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1!*d!", nullptr},
        {str | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1!s", nullptr},
        {str, u"%1", nullptr},  // inserts without arguments
    };
    for (const Case &c : cases) {
        WCHAR buffer[128] = {};
        SetLastError(0);
        // In array mode, the Arguments pointer is reinterpreted as the DWORD_PTR array itself.
        DWORD n = FormatMessageW(c.flags, c.source, 0, 0, buffer, 128,
                                 (c.flags & FORMAT_MESSAGE_ARGUMENT_ARRAY)
                                     ? reinterpret_cast<va_list *>(const_cast<DWORD_PTR *>(args))
                                     : nullptr);
        if (c.text) {
            EXPECT_EQ(WString(buffer), WString(c.text));
            EXPECT_EQ(n, WString(c.text).size());
        } else {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        }
    }
    WCHAR buffer[64];
    // %2 is consumed before %1, which shows that numbering, not position, picks the argument.
    EXPECT_GT(FormatWithList(0, u"%2!u! of %1", buffer, 64, u"x", 7u), 0u);
    EXPECT_EQ(WString(buffer), WString(u"7 of x"));
    char narrow[64];
    // The narrow insert's bytes come back unchanged between the angle brackets.
    const DWORD_PTR narrowArgs[] = {reinterpret_cast<DWORD_PTR>("n\xC3\xA9")};
    EXPECT_GT(FormatMessageA(str | FORMAT_MESSAGE_ARGUMENT_ARRAY, "<%1>", 0, 0, narrow, sizeof narrow,
                             reinterpret_cast<va_list *>(const_cast<DWORD_PTR *>(narrowArgs))),
              0u);
    EXPECT_STREQ(narrow, "<n\xC3\xA9>");
}

class MessageBoxTest : public tw::testing::MachineTest {};

// Each valid box is answered with its default button. When the default button number is past the
// last button, the first button answers. A style of 0x7 or MB_DEFBUTTON4 returns 0 with
// ERROR_INVALID_MSGBOX_STYLE. Only the five valid boxes add a line to the log.
TEST_F(MessageBoxTest, RecordedAndAnsweredWithTheDefaultButton) {
    struct Case {
        UINT type;
        int answer;
    } cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_ICONINFORMATION, IDOK},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
        {MB_OK | MB_DEFBUTTON3, IDOK},  // past the last button: the first
        {0x7, 0},
        {MB_OK | MB_DEFBUTTON4, 0},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(MessageBoxW(nullptr, u"line\r\nnext\t\\", u"Caption", c.type), c.answer) << c.type;
        if (!c.answer) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_MSGBOX_STYLE);
        }
    }
    std::string log = ReadAll(host("ui/messagebox.log"));
    size_t lines = 0;
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(lines, 5u);
    // 0x41 is MB_OKCANCEL | MB_ICONINFORMATION, followed by the null owner window as 16 hex
    // digits. The text's CR, LF, tab and backslash are written as escapes, so each box stays on
    // one log line.
    EXPECT_NE(log.find(" 0x00000041 0x0000000000000000 Caption\tline\\r\\nnext\\t\\\\\n"), std::string::npos) << log;
}

// A set answer is returned only when the box has a button with that id. Otherwise, including for
// text that is not a number or for an empty answer, the box falls back to its default button. A
// null answer removes any answer that is set.
TEST_F(MessageBoxTest, TheMachinesAnswerWhenTheBoxHasThatButton) {
    struct Case {
        const char16_t *answer;  // null: none set
        UINT type;
        int want;
    } cases[] = {
        {u"2", MB_OKCANCEL, IDCANCEL},
        {u"7", MB_YESNO, IDNO},
        {u"2", MB_YESNO, IDYES},                   // no Cancel button: the default
        {u"2", MB_OK, IDOK},
        {u"cancel", MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},  // not a button id: the default
        {u"", MB_OKCANCEL, IDOK},
        {nullptr, MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type);
        ASSERT_EQ(PalSetDialogAnswer("MessageBox", c.answer), 0u);
        EXPECT_EQ(MessageBoxW(nullptr, u"text", u"Caption", c.type), c.want);
    }
    // The answer is kept with the machine (kinds without case) and stays until it is removed.
    ASSERT_EQ(PalSetDialogAnswer("messagebox", u"6"), 0u);
    // The kind is stored in lower case as a file in the machine's UI answers directory, and it
    // holds exactly the answer text.
    EXPECT_EQ(ReadAll(host("ui/answers/messagebox.txt")), "6");
    EXPECT_EQ(MessageBoxW(nullptr, u"a", u"b", MB_YESNO | MB_DEFBUTTON2), IDYES);
    EXPECT_EQ(MessageBoxW(nullptr, u"a", u"b", MB_YESNO | MB_DEFBUTTON2), IDYES);
    ASSERT_EQ(PalSetDialogAnswer("MessageBox", nullptr), 0u);
    EXPECT_EQ(MessageBoxW(nullptr, u"a", u"b", MB_YESNO | MB_DEFBUTTON2), IDNO);
    EXPECT_EQ(PalSetDialogAnswer("MessageBox", nullptr), 0u);  // removing what is not there

    // One character longer than 256.
    std::u16string longAnswer(257, u'1');
    struct Refused {
        const char *dialog;
        const char16_t *answer;
    } refused[] = {{"", u"1"}, {nullptr, u"1"}, {"Message Box", u"1"}, {"Box2", u"1"},
                   {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg", u"1"}, {"MessageBox", u"1\n2"},
                   {"MessageBox", longAnswer.c_str()}};
    // Each refusal returns ERROR_INVALID_PARAMETER and stores nothing, so the last box still gets
    // its default.
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.dialog ? r.dialog : "(null)");
        EXPECT_EQ(PalSetDialogAnswer(r.dialog, r.answer), DWORD(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(MessageBoxW(nullptr, u"a", u"b", MB_YESNO | MB_DEFBUTTON2), IDNO);
}

class MiniDumpTest : public tw::testing::MachineTest {};

// Dumps that ask for memory contents return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), and a process
// id other than the current one returns E_INVALIDARG. In both cases the last error holds the
// HRESULT value.
TEST_F(MiniDumpTest, SmallDumpWithoutMemory) {
    CreateDirectoryW(u"C:\\Dumps", nullptr);
    HANDLE file = CreateFileW(u"C:\\Dumps\\a.dmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xC0000005;
    record.NumberParameters = 2;
    record.ExceptionInformation[1] = 0x1234;
    EXCEPTION_POINTERS pointers{&record, nullptr};
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), &pointers, FALSE};

    struct Case {
        DWORD pid;
        MINIDUMP_TYPE type;
        DWORD error;
    } refused[] = {
        {GetCurrentProcessId(), MiniDumpWithFullMemory, (DWORD)HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
        {GetCurrentProcessId(), MiniDumpWithPrivateReadWriteMemory, (DWORD)HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
        {GetCurrentProcessId() + 1, MiniDumpNormal, (DWORD)E_INVALIDARG},
    };
    for (const Case &c : refused) {
        EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), c.pid, file, c.type, &info, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    ASSERT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info, nullptr,
                                  nullptr));
    CloseHandle(file);

    // The guest path C:\Dumps maps to drive_c/Dumps under the machine's host directory.
    std::string dump = ReadAll(host("drive_c/Dumps/a.dmp"));
    ASSERT_GE(dump.size(), 32u);
    auto dword = [&](size_t at) {
        DWORD v;
        memcpy(&v, dump.data() + at, 4);
        return v;
    };
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    // The 32-byte MINIDUMP_HEADER keeps the stream count at offset 8. The test expects the stream
    // directory right after the header, with one 12-byte entry per stream: type, size, then RVA.
    ASSERT_EQ(dword(8), 2u);  // misc info and exception streams
    // The second entry starts at 32 + 12, so its type is at 44 and its RVA at 52. Type 6 is
    // ExceptionStream.
    DWORD exceptionType = dword(32 + 12), exceptionRva = dword(32 + 20);
    EXPECT_EQ(exceptionType, 6u);
    // 168 bytes is MINIDUMP_EXCEPTION_STREAM: ThreadId and alignment (8), MINIDUMP_EXCEPTION
    // (152), and the context location (8).
    ASSERT_LE(exceptionRva + 168, dump.size());
    EXPECT_EQ(dword(exceptionRva), GetCurrentThreadId());
    EXPECT_EQ(dword(exceptionRva + 8), 0xC0000005u);
    // ExceptionInformation starts 32 bytes into MINIDUMP_EXCEPTION and holds 8-byte entries, so
    // index 1 sits another 8 bytes on.
    EXPECT_EQ(dword(exceptionRva + 8 + 32 + 8), 0x1234u);
    // The first entry's RVA points to the misc info stream, where ProcessId follows SizeOfInfo and
    // Flags1.
    EXPECT_EQ(dword(dword(32 + 8) + 8), GetCurrentProcessId());
}

}  // namespace

// No debugger listens: the text goes to standard error as one "[debug]" line, and the last error stays.
TEST(OutputDebugString, OneLineOnStandardErrorAndTheLastErrorKept) {
    // Standard error is pointed at a temporary file while the calls run. Flushing first keeps
    // earlier buffered output out of that file. The saved descriptor restores the real standard
    // error afterwards.
    char path[] = "/tmp/pal-debug-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    fflush(stderr);
    int saved = dup(2);
    dup2(file, 2);
    SetLastError(4242);
    OutputDebugStringW(u"TarnWickService: ServiceMain: Exit");
    OutputDebugStringA("narrow text\r\n");
    // A null string writes nothing. The narrow text's own CR LF is replaced by the single newline
    // that each line ends with.
    OutputDebugStringW(nullptr);
    EXPECT_EQ(GetLastError(), 4242u);
    dup2(saved, 2);
    close(saved);
    char buf[256] = {};
    // pread reads from offset 0 regardless of where the writes left the file position.
    ssize_t n = pread(file, buf, sizeof buf - 1, 0);
    close(file);
    unlink(path);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "[debug] TarnWickService: ServiceMain: Exit\n[debug] narrow text\n");
}
