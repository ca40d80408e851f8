// Processes: programs of the simulated machine started with CreateProcessW, CreateProcessAsUserW and
// ShellExecuteExW (a test child installed at Windows paths reports what it got), command-line splitting and
// quoting, anonymous pipes as a child's output, suspended starts, waits, exit codes and termination, the launch
// log, and the errors Windows gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <windows.h>
#include <shellapi.h>
#include <userenv.h>
#include "pal/accounts.h"
#include "pal/logon.h"

#include "child_process.h"
#include "machine.h"
#include "machine_fixture.h"
#include "test_util.h"
#include "wide_string.h"

namespace {

using tw::testing::MachineTest;
using nlohmann::json;

const WCHAR kChild[] = u"C:\\Windows\\System32\\palchild.exe";
const DWORD kWaitMs = 20000;  // bound for a child that should end quickly

using tw::testing::Narrow;
using tw::testing::ScopedEnv;
using tw::testing::Wide;

// The quoting a caller uses so that a child's CommandLineToArgvW gives the argument back.
WString Quote(const WString &arg) {
    // An argument with no blank, tab, newline, vertical tab or quote passes unchanged, so kChild
    // itself comes back bare. An empty argument falls through and becomes "", which is needed
    // because an empty unquoted argument would vanish from the split.
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == WString::npos) return arg;
    WString out = u"\"";
    size_t i = 0;
    for (;;) {
        size_t k = 0;
        while (i < arg.size() && arg[i] == u'\\') ++i, ++k;
        // At the end of the argument the run is doubled, so the closing quote added below stays a
        // quote. For example, "no space\" becomes "no space\\" inside quotes, and the child reads
        // back a single trailing backslash.
        if (i == arg.size()) {
            out.append(2 * k, u'\\');
            break;
        }
        // Before a literal quote the run becomes 2k+1 backslashes: k doubled pairs give back the k
        // backslashes and one more escapes the quote. For example, a\"b has k=1 and becomes
        // a\\\"b. Before any other character the run is copied as it is.
        out.append(arg[i] == u'"' ? 2 * k + 1 : k, u'\\');
        out += arg[i++];
    }
    return out + u"\"";
}

// Splits a line with the platform's CommandLineToArgvW and narrows each piece, so cases compare
// against plain strings.
std::vector<std::string> Split(const WString &line) {
    int n = -1;
    LPWSTR *argv = CommandLineToArgvW(line.c_str(), &n);
    EXPECT_NE(argv, nullptr) << GetLastError();
    std::vector<std::string> out;
    // The argv guard makes a failed split give an empty vector after the expectation above has
    // already reported the error.
    for (int i = 0; argv && i < n; ++i) out.push_back(Narrow(argv[i]));
    // CommandLineToArgvW returns the pointer array and its strings in one allocation, released
    // with a single LocalFree.
    LocalFree(argv);
    return out;
}

// Reads a handle until it fails (the writers closed); collects what came.
std::string Drain(HANDLE h, DWORD *last_error) {
    std::string out;
    char buf[512];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr)) out.append(buf, n);
    *last_error = GetLastError();
    return out;
}

struct Outcome {
    // Stays all ones when Run returns before the child starts, so a failed start never looks like
    // exit code 0.
    DWORD exit_code = 0xFFFFFFFF;
    std::string out, err;
    DWORD pid = 0;
};

// Each test gets a fresh machine from MachineTest, with the test child installed at kChild before
// the body runs.
class Processes : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Every test that starts kChild or the bare name palchild relies on this install.
        Install(Narrow(kChild));
    }

    // Places the built pal_testchild binary at a Windows path of the machine. An ASSERT in this
    // void helper leaves only the helper, so the calling test goes on after a failed install.
    void Install(const std::string &windows_path) {
        std::string error;
        ASSERT_TRUE(twmachine::InstallProgram(windows_path, tw::testing::BinPath("pal_testchild"), &error)) << error;
    }

    // Starts the test child with this command line, sharing this process's standard handles.
    PROCESS_INFORMATION Start(const WString &line, DWORD flags = 0) {
        // No handles are inherited and no standard handles are set. The caller must close both
        // handles in the result, and they stay null when the start fails because pi starts zeroed.
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        // CreateProcessW may write into its command-line buffer, so it gets a private copy and
        // never the caller's string.
        WString copy = line;
        EXPECT_TRUE(CreateProcessW(kChild, copy.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
            << GetLastError();
        return pi;
    }

    // Starts a program with its standard output and error in two anonymous pipes (write ends closed after the
    // start), reads both to their end and waits for it; a child that does not end in time is terminated.
    ::testing::AssertionResult Run(LPCWSTR application, const WString &command_line, Outcome *o, DWORD flags = 0,
                                   LPVOID environment = nullptr, LPCWSTR directory = nullptr,
                                   HANDLE token = nullptr) {
        // Both pipes are made inheritable so that their write ends can pass to the child.
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE out_r, out_w, err_r, err_w;
        if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0))
            return ::testing::AssertionFailure() << "CreatePipe " << GetLastError();
        // Only the write ends should reach the child, so the read ends lose their inherit flag
        // before the start.
        SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        // STARTF_USESTDHANDLES makes the child take hStdOutput and hStdError from here. hStdInput
        // stays null.
        si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
        si.hStdOutput = out_w;
        si.hStdError = err_w;
        PROCESS_INFORMATION pi = {};
        WString line = command_line;
        // A token selects CreateProcessAsUserW, and without one the call is CreateProcessW. Both
        // pass TRUE for inheritance, which the pipe write ends need, and always add
        // CREATE_NO_WINDOW to the caller's flags.
        BOOL ok = token ? CreateProcessAsUserW(token, application, line.data(), nullptr, nullptr, TRUE,
                                               flags | CREATE_NO_WINDOW, environment, directory, &si, &pi)
                        : CreateProcessW(application, line.data(), nullptr, nullptr, TRUE, flags | CREATE_NO_WINDOW,
                                         environment, directory, &si, &pi);
        // Saved before the CloseHandle calls, which may overwrite the last error.
        DWORD start_error = GetLastError();
        // This process drops its own write ends whether or not the start worked. Afterwards only
        // the child holds them, so the drains end when the child closes them; otherwise Drain
        // would wait for ever.
        CloseHandle(out_w);
        CloseHandle(err_w);
        if (!ok) {
            CloseHandle(out_r);
            CloseHandle(err_r);
            return ::testing::AssertionFailure() << "start failed with " << start_error;
        }
        DWORD out_error = 0, err_error = 0;
        // Both pipes are read at the same time. If one were read to its end first, a child blocked
        // on writing to the full other pipe would never let it end.
        std::thread reader([&] { o->out = Drain(out_r, &out_error); });
        o->err = Drain(err_r, &err_error);
        // The wait comes after stderr is drained. A child that keeps running is then given kWaitMs
        // to end.
        DWORD waited = WaitForSingleObject(pi.hProcess, kWaitMs);
        // Terminating a hung child with 99 closes its write ends, which lets the stdout reader
        // finish and the join below return.
        if (waited == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 99);
        reader.join();
        // Read after a possible termination, so a hung child reports 99 here.
        GetExitCodeProcess(pi.hProcess, &o->exit_code);
        o->pid = pi.dwProcessId;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        CloseHandle(out_r);
        CloseHandle(err_r);
        // A timeout is a failure even though o was filled, which lets callers still print what the
        // child wrote.
        if (waited != WAIT_OBJECT_0) return ::testing::AssertionFailure() << "the child did not end";
        // Any other end of a read, on either pipe, means the output may be cut short.
        if (out_error != ERROR_BROKEN_PIPE || err_error != ERROR_BROKEN_PIPE)
            return ::testing::AssertionFailure() << "pipe reads ended with " << out_error << "/" << err_error;
        return ::testing::AssertionSuccess();
    }

    // The echo mode's report.
    json Echo(LPCWSTR application, const WString &command_line, DWORD flags = 0, LPVOID environment = nullptr,
              LPCWSTR directory = nullptr, HANDLE token = nullptr) {
        Outcome o;
        EXPECT_TRUE(Run(application, command_line, &o, flags, environment, directory, token));
        EXPECT_EQ(o.exit_code, 0u) << o.err;
        json j = json::parse(o.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << o.out;
        return j;
    }

    // Reads the machine's launch log, one JSON object per line, as the host file
    // processes/launches.jsonl. A missing file gives an empty vector, which the error tests rely
    // on, while a malformed line makes json::parse throw.
    std::vector<json> LaunchLog() {
        std::vector<json> lines;
        std::ifstream in(host("processes/launches.jsonl"));
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        return lines;
    }
};

// ---- command lines

TEST(CommandLines, SplittingFollowsWindows) {
    // Each case pairs a raw line with the pieces CommandLineToArgvW must give, program name first.
    struct Case {
        const WCHAR *line;
        std::vector<std::string> want;
    } cases[] = {
        {u"prog a b", {"prog", "a", "b"}},
        {u"prog  \t a\t\tb  ", {"prog", "a", "b"}},
        {u"\"C:\\Program Files\\x.exe\" arg", {"C:\\Program Files\\x.exe", "arg"}},
        // The program name knows no escapes: a backslash before its closing quote is kept.
        {u"\"C:\\dir\\\" next", {"C:\\dir\\", "next"}},
        {u"C:\\a\\b.exe\\\"x y", {"C:\\a\\b.exe\\\"x", "y"}},
        // Its closing quote ends it even without a blank.
        {u"\"a b\"c d", {"a b", "c", "d"}},
        // A line starting with a blank has an empty program name.
        {u" --action=approval --session-id=1", {"", "--action=approval", "--session-id=1"}},
        {u"p \"a b c\" d e", {"p", "a b c", "d", "e"}},
        {u"p \"ab\\\"c\" \"\\\\\" d", {"p", "ab\"c", "\\", "d"}},
        {u"p a\\\\\\b d\"e f\"g h", {"p", "a\\\\\\b", "de fg", "h"}},
        {u"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
        {u"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
        // A quote right after a closing quote is literal and ends the quoted part.
        {u"p a\"b\"\" c d", {"p", "ab\"", "c", "d"}},
        {u"p \"\"\"x\"\"\"", {"p", "\"x\""}},
        {u"p \"\" \"\"", {"p", "", ""}},
        {u"p \"unterminated arg", {"p", "unterminated arg"}},
        {u"p trailing\\\\", {"p", "trailing\\\\"}},
        {u"p \"Grüße 😀\"", {"p", "Grüße 😀"}},
    };
    for (const Case &c : cases) {
        // The trace names the failing line, because the loop continues past a failed case.
        SCOPED_TRACE(Narrow(c.line));
        EXPECT_EQ(Split(c.line), c.want);
    }
}

TEST(CommandLines, EdgesOfTheCall) {
    int n = 7;
    // Seeding a value that no call sets shows that the error checked next was set by the call, not
    // left over. Many tests below repeat this.
    SetLastError(4242);
    EXPECT_EQ(CommandLineToArgvW(nullptr, &n), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // An empty command line names this program.
    WCHAR image[MAX_PATH];
    // The result is the path length without its terminator, used to build the expected single
    // argument.
    DWORD len = GetModuleFileNameW(nullptr, image, MAX_PATH);
    EXPECT_EQ(Split(u""), std::vector<std::string>{Narrow(WString(image, len))});
    // This process was not started by pal: its command line is its host arguments, quoted.
    std::vector<std::string> host;
    // /proc/self/cmdline holds the host arguments, each ended by a NUL, so getline with '\0'
    // splits them.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(in, arg, '\0');) host.push_back(arg);
    // The command line built from the host arguments must split back into exactly those arguments.
    EXPECT_EQ(Split(GetCommandLineW()), host);
    // The ANSI command line must be the narrowed form of the wide one.
    EXPECT_STREQ(GetCommandLineA(), Narrow(GetCommandLineW()).c_str());
}

TEST_F(Processes, BuiltCommandLinesReachTheChildExactly) {
    // The rows cover empty arguments, embedded quotes, trailing backslashes, tabs, newlines and
    // non-ASCII text, which are the inputs where Quote's escaping matters.
    const std::vector<std::vector<std::string>> cases = {
        {"plain", "two words", ""},
        {"quote\"inside", "\"quoted\"", "\\\"", "a\\\\\"b"},
        {"C:\\ends in backslash\\", "C:\\trailing\\\\", "\\", "no space\\"},
        {"--url=\"https://x/a b\\\"", "tab\there", "new\nline"},
        {"", "", "x"},
        {"Grüße", "😀 emoji", "ä\\\""},
    };
    for (const auto &args : cases) {
        // kChild has no blank, so Quote returns it bare and the line starts
        // C:\Windows\System32\palchild.exe echo.
        WString line = Quote(kChild) + u" echo";
        for (const std::string &a : args) line += u" " + Quote(Wide(a));
        SCOPED_TRACE(Narrow(line));
        json j = Echo(kChild, line);
        // The child must see the exact line sent, with nothing requoted.
        EXPECT_EQ(j["command_line"], Narrow(line));
        // The expected split is the program path, then the mode "echo", then the arguments in
        // order.
        std::vector<std::string> want = {Narrow(kChild), "echo"};
        want.insert(want.end(), args.begin(), args.end());
        EXPECT_EQ(j["split"], want);
        EXPECT_EQ(j["argv"], want);  // the host argv is the same split
    }
}

// ---- what the child gets

TEST_F(Processes, ChildSeesItsWindowsIdentity) {
    // The directory exists under this case, but the start passes it lower-case. The child is
    // expected to report the spelling it was given.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Work", nullptr));
    // The notifier's form: an application name and a command line that starts with a blank.
    WString line = u" echo --session-id=7";
    json j = Echo(kChild, line, 0, nullptr, u"c:\\work");
    EXPECT_EQ(j["command_line"], Narrow(line));
    EXPECT_EQ(j["split"], (std::vector<std::string>{"", "echo", "--session-id=7"}));
    EXPECT_EQ(j["image"], Narrow(kChild));
    EXPECT_EQ(j["directory"], "c:\\work");
    // Starts from the fixture run as SYSTEM in session 0, and the child gets the machine root in
    // PAL_ROOT.
    EXPECT_EQ(j["account"], "SYSTEM");
    EXPECT_EQ(j["session"], 0);
    EXPECT_EQ(j["env"]["PAL_ROOT"], root());
    EXPECT_NE(j["pid"], GetCurrentProcessId());
    // Without a directory the child starts in this process's.
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Windows"));
    EXPECT_EQ(Echo(kChild, u"x echo")["directory"], "C:\\Windows");
}

TEST_F(Processes, ProgramIsFoundAsWindowsFindsIt) {
    // Adds a second program under a folder with blanks, for the quoted and unquoted path cases.
    Install("C:\\Program Files\\Pal Test\\child two.exe");
    struct Case {
        const char *what;
        const WCHAR *line;
        const char *image;
    } cases[] = {
        {"bare name, .exe added, found in System32", u"palchild echo", "C:\\Windows\\System32\\palchild.exe"},
        {"quoted path", u"\"C:\\Program Files\\Pal Test\\child two.exe\" echo",
         "C:\\Program Files\\Pal Test\\child two.exe"},
        {"unquoted path with blanks, tried prefix by prefix", u"C:\\Program Files\\Pal Test\\child two.exe echo",
         "C:\\Program Files\\Pal Test\\child two.exe"},
        {"names without case", u"C:\\WINDOWS\\system32\\PALCHILD echo", "C:\\WINDOWS\\system32\\PALCHILD.exe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o;
        // With no application name the program comes from the command line's first token.
        ASSERT_TRUE(Run(nullptr, c.line, &o));
        // back() is the newest entry. The logged image shows the search result, with .exe added
        // and the caller's case kept.
        EXPECT_EQ(LaunchLog().back()["application"], c.image);
        EXPECT_EQ(LaunchLog().back()["command_line"], Narrow(c.line));
        // Here the search still starts the right program, but the child's own split gives
        // C:\Program as the program name and Files\Pal as the mode, so it ends with 100.
        if (std::string(c.what) == "unquoted path with blanks, tried prefix by prefix") {
            // The child splits its line as Windows does: the unquoted path falls apart.
            EXPECT_EQ(o.exit_code, 100u);
            EXPECT_NE(o.err.find("unknown mode 'Files\\Pal'"), std::string::npos) << o.err;
        } else {
            EXPECT_EQ(o.exit_code, 0u) << o.err;
            EXPECT_EQ(json::parse(o.out)["image"], c.image);
        }
    }
    // A relative application name is taken from the current directory.
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Windows"));
    // A relative application name is resolved against the current directory: C:\Windows plus
    // System32\palchild.exe gives kChild.
    EXPECT_EQ(Echo(u"System32\\palchild.exe", u"x echo")["image"], Narrow(kChild));
}

TEST_F(Processes, EnvironmentBlocksAndTheUsersEnvironment) {
    // An ANSI block replaces the environment, except pal's own settings.
    const char ansi[] = "ONE=1\0Two=zwei\0PAL_ROOT=/elsewhere\0PAL_ACCOUNT=mallory\0";
    // Without CREATE_UNICODE_ENVIRONMENT the block is read as ANSI text.
    json j = Echo(kChild, u"x echo", 0, (LPVOID)ansi);
    EXPECT_EQ(j["env"]["ONE"], "1");
    EXPECT_EQ(j["env"]["Two"], "zwei");
    // The block's PAL_ROOT and PAL_ACCOUNT lose to pal's settings, so the child still has the
    // fixture's root and runs as SYSTEM.
    EXPECT_EQ(j["env"]["PAL_ROOT"], root());
    EXPECT_EQ(j["account"], "SYSTEM");
    // A replaced environment carries no host variables such as HOME.
    EXPECT_FALSE(j["env"].contains("HOME"));

    LPVOID block = nullptr;
    // With no token and no inheritance the block holds only the machine's system variables, so no
    // USERNAME.
    ASSERT_TRUE(CreateEnvironmentBlock(&block, nullptr, FALSE)) << GetLastError();
    json m = Echo(kChild, u"x echo", CREATE_UNICODE_ENVIRONMENT, block);
    ASSERT_TRUE(DestroyEnvironmentBlock(block));
    EXPECT_EQ(m["env"]["SystemRoot"], "C:\\Windows");
    EXPECT_EQ(m["env"]["COMPUTERNAME"], "TARNWICK-PC");
    EXPECT_FALSE(m["env"].contains("USERNAME"));
    EXPECT_FALSE(m["env"].contains("HOME"));

    ScopedEnv inherited("PAL_TEST_MARK", nullptr);
    // Set in this process so the inheriting block below must carry it.
    ScopedEnv host_var("PROCESS_TEST_HOST_VAR", "kept");
    // With inheritance TRUE the block copies this process's environment and adds the system
    // variables.
    ASSERT_TRUE(CreateEnvironmentBlock(&block, nullptr, TRUE));
    json i = Echo(kChild, u"x echo", CREATE_UNICODE_ENVIRONMENT, block);
    DestroyEnvironmentBlock(block);
    EXPECT_EQ(i["env"]["PROCESS_TEST_HOST_VAR"], "kept");
    EXPECT_EQ(i["env"]["windir"], "C:\\Windows");

    SetLastError(4242);
    // 0x7777 is not an open handle, so the token is refused.
    EXPECT_FALSE(CreateEnvironmentBlock(&block, (HANDLE)0x7777, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // The out pointer is cleared on failure, not left as the earlier block.
    EXPECT_EQ(block, nullptr);
}

// ---- standard handles and anonymous pipes

TEST_F(Processes, OutputAndErrorThroughAnonymousPipes) {
    Outcome o;
    // In print mode the arguments come in pairs of stream and text. Quoting keeps the blank in
    // "first ", and the pieces are joined with no separator, giving "first second".
    ASSERT_TRUE(Run(kChild, u"palchild print out \"first \" err oops out second", &o));
    EXPECT_EQ(o.out, "first second");
    EXPECT_EQ(o.err, "oops");
    EXPECT_EQ(o.exit_code, 0u);
}

TEST_F(Processes, OnlyInheritableStandardHandlesPass) {
    // A write end that is not inheritable, or a start without inheritance, leaves the child without it.
    for (bool inherit_flag : {false, true}) {
        SCOPED_TRACE(inherit_flag ? "handles not inherited" : "write end not inheritable");
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inherit_flag};
        HANDLE r, w;
        ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = w;
        PROCESS_INFORMATION pi;
        WString line = u"palchild print out lost";
        // Inheritance for the start is the opposite of the pipe's flag, so both pairings are
        // covered.
        ASSERT_TRUE(CreateProcessW(kChild, line.data(), nullptr, nullptr, inherit_flag ? FALSE : TRUE, 0, nullptr,
                                   nullptr, &si, &pi));
        // With this process's write end closed and the child holding none, the pipe has no writer.
        // Drain ends at once, empty, with a broken pipe.
        CloseHandle(w);
        DWORD e = 0;
        EXPECT_EQ(Drain(r, &e), "");
        EXPECT_EQ(e, (DWORD)ERROR_BROKEN_PIPE);
        // The child still ends normally when it writes to an output it never got.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, kWaitMs), WAIT_OBJECT_0);
        CloseHandle(r);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
}

TEST(AnonymousPipes, ReadWriteEndsAndHandleFlags) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(r, &flags));
    // An inheritable security attribute gives the new handles HANDLE_FLAG_INHERIT.
    EXPECT_EQ(flags, (DWORD)HANDLE_FLAG_INHERIT);
    ASSERT_TRUE(SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0));
    ASSERT_TRUE(GetHandleInformation(r, &flags));
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(GetFileType(r), (DWORD)FILE_TYPE_PIPE);

    DWORD n = 0;
    ASSERT_TRUE(WriteFile(w, "hello", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    char buf[16];
    SetLastError(4242);
    EXPECT_FALSE(ReadFile(w, buf, sizeof buf, &n, nullptr));  // the write end does not read
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    ASSERT_TRUE(ReadFile(r, buf, 3, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "hel");
    // Asks for 16 bytes but gets only the 2 left, without waiting for more.
    ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));  // what is there, without waiting for more
    EXPECT_EQ(std::string(buf, n), "lo");
    ASSERT_TRUE(CloseHandle(w));
    // With the only writer closed and the pipe empty, the read fails and reports zero bytes.
    EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
    EXPECT_EQ(n, 0u);
    CloseHandle(r);

    // Writing after the reader went fails; it does not end this process with SIGPIPE.
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    ASSERT_TRUE(GetHandleInformation(w, &flags));
    EXPECT_EQ(flags, 0u);
    CloseHandle(r);
    SetLastError(4242);
    // With the read end closed, a write fails with ERROR_NO_DATA.
    EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
    sigset_t pending;
    // A SIGPIPE raised while blocked would show as pending. The check confirms none is left
    // waiting.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    CloseHandle(w);

    EXPECT_FALSE(SetHandleInformation((HANDLE)0x7777, HANDLE_FLAG_INHERIT, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // A null out pointer for the read end is refused before any pipe is made.
    EXPECT_FALSE(CreatePipe(nullptr, &w, nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// ---- exit codes, waits, termination

TEST_F(Processes, ExitCodesKeepAllTheirBits) {
    // The codes include 0xC000013A and 300, which do not fit an 8-bit POSIX exit status, so all 32
    // bits must come through. In abort mode the child is expected to end with 3.
    struct Case {
        const WCHAR *line;
        DWORD want;
    } cases[] = {
        {u"c exit 0", 0},
        {u"c exit 7", 7},
        {u"c exit 0xC000013A", 0xC000013Au},
        {u"c exit 259", STILL_ACTIVE},  // a real exit code that reads like "still running"
        {u"c return 300", 300},
        {u"c abort", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Narrow(c.line));
        Outcome o;
        // Run reports a hung or broken child, so only the code needs checking here.
        ASSERT_TRUE(Run(kChild, c.line, &o));
        EXPECT_EQ(o.exit_code, c.want);
    }
}

TEST_F(Processes, WaitTimesOutThenTerminateGivesItsCode) {
    // One child never ends and the other ends after a short sleep, which makes the any-versus-all
    // waits tell a difference.
    PROCESS_INFORMATION hung = Start(u"c hang"), quick = Start(u"c sleep 50");
    ASSERT_TRUE(hung.hProcess && quick.hProcess);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(hung.hProcess, &code));
    // A running process reports STILL_ACTIVE as its exit code.
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(hung.hProcess, 30), (DWORD)WAIT_TIMEOUT);
    HANDLE both[2] = {hung.hProcess, quick.hProcess};
    // Wait-any returns WAIT_OBJECT_0 plus the index of the signalled handle, and the quick child
    // is index 1.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kWaitMs), WAIT_OBJECT_0 + 1);
    // Wait-all cannot finish while the hung child runs, so it times out.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 30), (DWORD)WAIT_TIMEOUT);

    // The termination code becomes the exit code of both the process and its thread.
    ASSERT_TRUE(TerminateProcess(hung.hProcess, 0xDEAD));
    EXPECT_EQ(WaitForSingleObject(hung.hProcess, kWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hung.hThread, kWaitMs), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(hung.hProcess, &code));
    EXPECT_EQ(code, 0xDEADu);
    ASSERT_TRUE(GetExitCodeThread(hung.hThread, &code));
    EXPECT_EQ(code, 0xDEADu);
    SetLastError(4242);
    EXPECT_FALSE(TerminateProcess(hung.hProcess, 1));  // it has already ended
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // Reaped: no zombie remains once the handle is signalled.
    EXPECT_NE(::kill((pid_t)hung.dwProcessId, 0), 0);
    for (HANDLE h : {hung.hProcess, hung.hThread, quick.hProcess, quick.hThread}) CloseHandle(h);
}

TEST_F(Processes, ClosingTheHandlesLeavesTheChildRunning) {
    // A suspended start leaves the thread's suspend count at 1.
    PROCESS_INFORMATION pi = Start(u"c exit 5", CREATE_SUSPENDED);
    ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    EXPECT_EQ(GetThreadId(pi.hThread), pi.dwThreadId);
    // Opens a second handle by pid, which keeps the process observable after pi's handles are
    // closed.
    HANDLE again = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId);
    ASSERT_NE(again, nullptr);
    // ResumeThread returns the count before the call: 1 when the suspended thread resumes, then 0
    // because it is already running.
    EXPECT_EQ(ResumeThread(pi.hThread), 1u);
    EXPECT_EQ(ResumeThread(pi.hThread), 0u);
    // Closing the creator's handles must not end or lose the child, which still exits with 5.
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // The handle from OpenProcess is the same process: it sees the end and the exit code.
    EXPECT_EQ(WaitForSingleObject(again, kWaitMs), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(again, &code));
    EXPECT_EQ(code, 5u);
    WCHAR account[64];
    // Returns the length of the account name, 6 for SYSTEM, and fills the buffer.
    EXPECT_EQ(PalGetProcessAccountW(again, account, 64), 6u);
    EXPECT_EQ(WString(account), u"SYSTEM");
    CloseHandle(again);
}

// Ended, waited for and all its handles closed, a child is gone: OpenProcess fails at once, however late the
// reaper lets go of it. While one handle remains, the ended process still opens and tells its exit code.
TEST_F(Processes, AnEndedChildOpensOnlyWhileAHandleRemains) {
    // Repeats the cycle 40 times to catch timing with the reaper. Every fourth round (0, 4, …, 36)
    // keeps an extra handle open across the end.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        PROCESS_INFORMATION pi = Start(u"c hang");
        ASSERT_NE(pi.hProcess, nullptr);
        HANDLE kept = nullptr;
        if (round % 4 == 0) {
            kept = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId);
            ASSERT_NE(kept, nullptr);
        }
        // ERROR_TIMEOUT is only used as the exit code value, which the kept-handle rounds read
        // back.
        ASSERT_TRUE(TerminateProcess(pi.hProcess, ERROR_TIMEOUT));
        ASSERT_EQ(WaitForSingleObject(pi.hProcess, kWaitMs), WAIT_OBJECT_0);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        if (kept) {
            // The kept handle keeps the ended process openable by pid, with its exit code.
            HANDLE again = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId);
            ASSERT_NE(again, nullptr);
            DWORD code = 0;
            ASSERT_TRUE(GetExitCodeProcess(again, &code));
            EXPECT_EQ(code, (DWORD)ERROR_TIMEOUT);
            CloseHandle(again);
            // The kept handle closes last, and after it the pid must no longer open.
            CloseHandle(kept);
        }
        SetLastError(4242);
        HANDLE gone = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId);
        EXPECT_EQ(gone, nullptr);
        // An unexpected handle is still closed, so later rounds do not inherit a live reference.
        if (gone) {
            CloseHandle(gone);
        } else {
            // An unknown pid is reported as ERROR_INVALID_PARAMETER.
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        }
    }
}

// ---- suspended starts

TEST_F(Processes, SuspendedChildRunsOnlyAfterResume) {
    PROCESS_INFORMATION pi = Start(u"c handshake", CREATE_SUSPENDED);
    ASSERT_NE(pi.hProcess, nullptr);
    // Not running: it would end at once (with 1, finding no value).
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 100), (DWORD)WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(pi.hThread, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    // The caller's hand-shake, keyed by the new pid, is written before the program runs.
    HKEY key;
    // The registry value goes in while the child is suspended, so it exists before the handshake
    // mode can look for it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PalProcessTest", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The value name carries the new pid; pid 4321, for example, gives ready_4321.
    WString name = u"ready_" + Wide(std::to_string(pi.dwProcessId));
    // Three WCHARs cover g, o and the terminating NUL.
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, (const BYTE *)u"go", 3 * sizeof(WCHAR)), ERROR_SUCCESS);
    RegCloseKey(key);
    // The previous count of 1 shows the thread was suspended up to here.
    EXPECT_EQ(ResumeThread(pi.hThread), 1u);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kWaitMs), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Exactly one start was logged, and it is marked suspended.
    ASSERT_EQ(LaunchLog().size(), 1u);
    EXPECT_EQ(LaunchLog()[0]["suspended"], true);
}

TEST_F(Processes, TerminatingASuspendedChildNeverRunsIt) {
    PROCESS_INFORMATION pi = Start(u"c marker C:\\ran.txt", CREATE_SUSPENDED);
    ASSERT_NE(pi.hProcess, nullptr);
    // Terminated while suspended, the child never runs, so its marker file must stay absent.
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 42));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kWaitMs), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 42u);
    // Resuming the thread of the ended process returns 0 and does nothing.
    EXPECT_EQ(ResumeThread(pi.hThread), 0u);
    EXPECT_EQ(GetFileAttributesW(u"C:\\ran.txt"), INVALID_FILE_ATTRIBUTES);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

// ---- other accounts, the shell, the launch log

TEST_F(Processes, AsAnotherUserInTheTokensSession) {
    // PalAddAccount returns 0 on success.
    ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-1", nullptr, nullptr, 0), 0u);
    // With PAL_SESSION_ID set to 2, the logon token and the child are both expected to be in
    // session 2.
    ScopedEnv session("PAL_SESSION_ID", "2");
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserW(u"alice", u".", u"Pw-1", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token))
        << GetLastError();
    LPVOID block = nullptr;
    // Builds alice's environment from the token. The child must see her USERNAME and USERPROFILE,
    // while PAL_ROOT still comes from pal.
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE)) << GetLastError();
    json j = Echo(u"C:\\Windows\\System32\\palchild.exe", u"palchild echo", CREATE_UNICODE_ENVIRONMENT, block,
                  nullptr, token);
    DestroyEnvironmentBlock(block);
    EXPECT_EQ(j["account"], "TARNWICK-PC\\alice");
    EXPECT_EQ(j["session"], 2);
    EXPECT_EQ(j["env"]["USERNAME"], "alice");
    EXPECT_EQ(j["env"]["USERPROFILE"], "C:\\Users\\alice");
    EXPECT_EQ(j["env"]["PAL_ROOT"], root());

    std::vector<json> log = LaunchLog();
    ASSERT_EQ(log.size(), 1u);
    // The log records the API used, the starting account, and the account and session of the new
    // process.
    EXPECT_EQ(log[0]["via"], "CreateProcessAsUserW");
    EXPECT_EQ(log[0]["creator"], "SYSTEM");
    EXPECT_EQ(log[0]["account"], "TARNWICK-PC\\alice");
    EXPECT_EQ(log[0]["session"], 2);
    EXPECT_EQ(log[0]["application"], "C:\\Windows\\System32\\palchild.exe");
    EXPECT_EQ(log[0]["command_line"], "palchild echo");
    EXPECT_EQ(log[0]["pid"], j["pid"]);
    EXPECT_EQ(log[0]["suspended"], false);
    // Only the length of the time text is checked, not its value.
    EXPECT_EQ(log[0]["time"].get<std::string>().size(), 24u);

    // Only a service account may start a program as someone else.
    {
        // From here this process acts as bob, an ordinary account, until the scope ends.
        ScopedEnv bob("PAL_ACCOUNT", "bob");
        ASSERT_EQ(PalAddAccount(nullptr, u"bob", u"Pw-2", nullptr, nullptr, 0), 0u);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        WString line = u"palchild exit 0";
        SetLastError(4242);
        // A start as another user is refused for a non-service creator.
        EXPECT_FALSE(CreateProcessAsUserW(token, kChild, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                          &si, &pi));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
        // A null token is refused as an invalid handle.
        EXPECT_FALSE(CreateProcessAsUserW(nullptr, kChild, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                          &si, &pi));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    }
    CloseHandle(token);
    // Neither refused start reached the log.
    EXPECT_EQ(LaunchLog().size(), 1u);
}

TEST_F(Processes, ShellStartsABareNameFromSystem32) {
    SHELLEXECUTEINFOW sei = {};
    sei.cbSize = sizeof sei;
    // Without SEE_MASK_NOCLOSEPROCESS the shell gives back no process handle to wait on.
    sei.fMask = SEE_MASK_NOCLOSEPROCESS;
    sei.lpFile = u"palchild";
    sei.lpParameters = u"exit 9";
    sei.nShow = SW_SHOWMINIMIZED;
    ASSERT_TRUE(ShellExecuteExW(&sei)) << GetLastError();
    // ShellExecuteEx reports success with an hInstApp value above 32.
    EXPECT_GT((INT_PTR)sei.hInstApp, 32);
    ASSERT_NE(sei.hProcess, nullptr);
    ASSERT_EQ(WaitForSingleObject(sei.hProcess, kWaitMs), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(sei.hProcess, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(sei.hProcess);
    std::vector<json> log = LaunchLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["via"], "ShellExecuteExW");
    EXPECT_EQ(log[0]["application"], "C:\\Windows\\System32\\palchild.exe");
    // The shell builds the command line from the quoted full path followed by the parameters.
    EXPECT_EQ(log[0]["command_line"], "\"C:\\Windows\\System32\\palchild.exe\" exit 9");

    struct Refusal {
        const char *what;
        const WCHAR *file;
        const WCHAR *verb;
        DWORD error;
        INT_PTR inst;
    } refusals[] = {
        {"no such program", u"nosuchtool", nullptr, ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
        {"no such folder", u"C:\\Nowhere\\tool.exe", nullptr, ERROR_PATH_NOT_FOUND, SE_ERR_PNF},
        {"a document", u"C:\\Windows\\System32\\notes.txt", nullptr, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
        {"another verb", u"palchild", u"print", ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
    };
    // Creates an existing file with no program association through the host path, for the document
    // case.
    std::ofstream(host("drive_c/Windows/System32/notes.txt")) << "text";
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        SHELLEXECUTEINFOW s = {};
        s.cbSize = sizeof s;
        s.fMask = SEE_MASK_NOCLOSEPROCESS;
        s.lpFile = r.file;
        s.lpVerb = r.verb;
        // Preset so the check below proves a refusal clears hProcess.
        s.hProcess = (HANDLE)0x1234;
        SetLastError(4242);
        EXPECT_FALSE(ShellExecuteExW(&s));
        EXPECT_EQ(GetLastError(), r.error);
        EXPECT_EQ((INT_PTR)s.hInstApp, r.inst);
        EXPECT_EQ(s.hProcess, nullptr);
    }
    SHELLEXECUTEINFOW small = {};
    // A structure size one byte short is refused.
    small.cbSize = sizeof small - 1;
    small.lpFile = u"palchild";
    EXPECT_FALSE(ShellExecuteExW(&small));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Only the first, successful start is logged.
    EXPECT_EQ(LaunchLog().size(), 1u);
}

// ---- errors

TEST_F(Processes, ErrorsAsWindowsGivesThem) {
    namespace fs = std::filesystem;
    // A file marked executable that is not a program.
    std::ofstream(host("drive_c/Windows/System32/text.exe")) << "MZ but not really a program";
    fs::permissions(host("drive_c/Windows/System32/text.exe"), fs::perms::owner_all);
    fs::copy_file(tw::testing::BinPath("pal_testchild"), host("drive_c/Windows/System32/noexec.exe"));
    // A real copy of the child without the execute permission.
    fs::permissions(host("drive_c/Windows/System32/noexec.exe"), fs::perms::owner_read | fs::perms::owner_write);
    // A folder whose name looks like a program.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Folder.exe", nullptr));
    // 9 characters plus 32767 exceeds the 32767-character limit of a command line.
    WString long_line = u"palchild " + WString(32767, u'a');

    struct Case {
        const char *what;
        const WCHAR *application;
        const WCHAR *line;
        DWORD flags;
        const WCHAR *directory;
        DWORD error;
    } cases[] = {
        {"missing program", u"C:\\Windows\\System32\\missing.exe", u"x", 0, nullptr, ERROR_FILE_NOT_FOUND},
        {"missing folder", u"C:\\Missing\\tool.exe", u"x", 0, nullptr, ERROR_PATH_NOT_FOUND},
        {"missing bare name", nullptr, u"missingtool arg", 0, nullptr, ERROR_FILE_NOT_FOUND},
        {"not a program", u"C:\\Windows\\System32\\text.exe", u"x", 0, nullptr, ERROR_BAD_EXE_FORMAT},
        {"not executable", u"C:\\Windows\\System32\\noexec.exe", u"x", 0, nullptr, ERROR_ACCESS_DENIED},
        {"a folder", u"C:\\Folder.exe", u"x", 0, nullptr, ERROR_ACCESS_DENIED},
        {"no program at all", nullptr, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
        {"current directory missing", kChild, u"x", 0, u"C:\\Nowhere", ERROR_DIRECTORY},
        {"command line too long", kChild, long_line.c_str(), 0, nullptr, ERROR_FILENAME_EXCED_RANGE},
        {"debugging", kChild, u"x", DEBUG_PROCESS, nullptr, ERROR_NOT_SUPPORTED},
        {"unknown flags", kChild, u"x", 0x40000000, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        // Filling pi with 0xCC shows that a failed call zeroes the process handle and pid.
        memset(&pi, 0xCC, sizeof pi);
        // A null line in a case is passed as a null pointer, not as an empty buffer.
        WString line = c.line ? WString(c.line) : WString();
        SetLastError(4242);
        EXPECT_FALSE(CreateProcessW(c.application, c.line ? line.data() : nullptr, nullptr, nullptr, FALSE, c.flags,
                                    nullptr, c.directory, &si, &pi));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(pi.hProcess, nullptr);
        EXPECT_EQ(pi.dwProcessId, 0u);
    }
    WString line = u"x";
    PROCESS_INFORMATION pi;
    // A null STARTUPINFO is refused.
    EXPECT_FALSE(CreateProcessW(kChild, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // No failed start reaches the log.
    EXPECT_TRUE(LaunchLog().empty());
}

TEST_F(Processes, InstallProgramRefusesWhatIsNoProgramPath) {
    std::string error;
    // The program path must be absolute.
    EXPECT_FALSE(twmachine::InstallProgram("relative\\tool.exe", tw::testing::BinPath("pal_testchild"), &error));
    // A path containing .. is refused.
    EXPECT_FALSE(twmachine::InstallProgram("C:\\Tools\\..\\tool.exe", tw::testing::BinPath("pal_testchild"), &error));
    // The source binary must exist on the host.
    EXPECT_FALSE(twmachine::InstallProgram("C:\\Tools\\tool.exe", host("no-such-program"), &error));
    // Installing again replaces the program, whatever the case of the name.
    ASSERT_TRUE(twmachine::InstallProgram("C:\\Windows\\SYSTEM32\\PalChild.EXE", tw::testing::BinPath("pal_testchild"),
                                          &error))
        << error;
    // After the reinstall under another case, the bare name still reports kChild's spelling.
    EXPECT_EQ(Echo(nullptr, u"palchild echo")["image"], Narrow(kChild));
}

}  // namespace
