// The external browser client through the library's export: installed under Program Files, started with the
// page on its command line, answering through the hand-shake value; the answers the library tells apart, the
// value gone after every call, unsafe addresses refused, quoting, a hung client and a client that answers at
// once.
#include "browser_fixture.h"

#include "machine.h"
#include "phone/phone.h"
#include "tarnwick_client.h"

namespace {

using namespace browsertest;

constexpr WCHAR kBrowserKey[] = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\")
    W("{5E17A0C4-9D2B-4F63-8A51-0000000003EA}\\Browser");
const std::string kClientPath = "C:\\Program Files\\Kelvaro\\Sentrel\\cef\\tarnwick-client.exe";
const std::vector<std::string> kFixedArguments = {"--incognito", "--disable-application-cache",
                                                  "--disable-session-crashed-bubble", "--single-process",
                                                  "--always-on-top"};

class BrowserClientTest : public BrowserTest {
protected:
    void SetUp() override {
        BrowserTest::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(twmachine::InstallProgram(kClientPath, tw::testing::BinPath("tarnwick-client"), &error)) << error;
    }
    void TearDown() override {
        EXPECT_TRUE(ResponseValues().empty()) << "a hand-shake value was left behind";
        BrowserTest::TearDown();
    }

    static void ClientMode(const WString &mode, const WString &answer = W(""), DWORD exitCode = 0) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, TARNWICK_CLIENT_SETTINGS_KEY);
        SetText(W("Mode"), mode, TARNWICK_CLIENT_SETTINGS_KEY);
        SetText(W("Answer"), answer, TARNWICK_CLIENT_SETTINGS_KEY);
        SetDword(TARNWICK_CLIENT_SETTINGS_KEY, W("ExitCode"), exitCode);
    }

    // The hand-shake values in the Browser key.
    static std::vector<std::string> ResponseValues() {
        std::vector<std::string> names;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBrowserKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD cch = 256;
            if (RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            names.push_back(tw::testing::Narrow(WString(name, cch)));
        }
        RegCloseKey(key);
        return names;
    }

    std::vector<tarnwick_client::Run> Runs() { return tarnwick_client::ReadRuns(root()); }
    size_t Launches() {
        std::ifstream in(host("processes/launches.jsonl"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += !line.empty();
        return n;
    }
};

TEST_F(BrowserClientTest, TheClientsAnswerDecidesTheResult) {
    struct Case {
        const char *what;
        const char16_t *mode;
        const char16_t *answer;
        DWORD exit_code;
        MfaWindowResult want;
    } cases[] = {
        {"success", u"answer", u"success", 0, 0},
        {"success with a failing exit code", u"answer", u"success", 7, 0},
        {"Success in capitals", u"answer", u"Success", 0, 1},
        {"left at started", u"untouched", u"", 0, 1},
        {"deleted", u"delete", u"", 0, E_ABORT},
        {"empty", u"answer", u"", 0, E_ABORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClientMode(c.mode, c.answer, c.exit_code);
        const size_t runs = Runs().size();
        EXPECT_EQ(Show(W("https://id.example.test/mfa/page/1")), c.want);
        std::vector<tarnwick_client::Run> all = Runs();
        ASSERT_EQ(all.size(), runs + 1);
        // The value said "started" before the client ran: an answer given at once is never overwritten.
        EXPECT_EQ(all.back().seen, "started");
        EXPECT_TRUE(ResponseValues().empty());
        EXPECT_EQ(PalLiveWindowCount(), 1u);  // no window of the library's own
    }
    std::string log = Log();
    EXPECT_NE(log.find("] CEF Chrome path exists. Launching the Browser.\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Browser Process exited with code: 7\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Response is Success\r\n"), std::string::npos) << log;
}

TEST_F(BrowserClientTest, UnsafeAddressesStartNothing) {
    ClientMode(W("answer"), W("success"));
    for (const char16_t *address : {u"HTTPS://id.example.test/page", u"ftp://id.example.test/page",
                                    u"https://id.example.test/a b", u"https://id.example.test/a\"b",
                                    u"https://id.example.test/a\tb", u"javascript:alert(1)", u"http:/x", u"",
                                    u"file:///C:/Windows/System32/calc.exe"}) {
        SCOPED_TRACE(tw::testing::Narrow(address));
        EXPECT_EQ(Show(address), 1);
    }
    EXPECT_TRUE(Runs().empty());
    EXPECT_EQ(Launches(), 0u);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBrowserKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(Log().find("LaunchBrowser: refusing an unsafe redirect URL (not plain http(s) or contains quote/space)."),
              std::string::npos);
}

TEST_F(BrowserClientTest, AddressAndTitleReachTheClientAsOneArgumentEach) {
    ClientMode(W("answer"), W("success"));
    EXPECT_EQ(Show(W("https://id.example.test/mfa/page/1?x=\\"), {}, W("Kelvaro \"Sign in\" C:\\Users\\")), 0);
    std::vector<tarnwick_client::Run> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    const tarnwick_client::Run &run = runs[0];
    std::vector<std::string> want = {kClientPath, "--url=https://id.example.test/mfa/page/1?x=\\",
                                     "--window-title=Kelvaro Sign in C:\\Users\\"};
    want.insert(want.end(), kFixedArguments.begin(), kFixedArguments.end());
    EXPECT_EQ(run.argv, want);
    EXPECT_EQ(run.command_line,
              "\"" + kClientPath +
                  "\" --url=\"https://id.example.test/mfa/page/1?x=\\\\\" --window-title=\"Kelvaro Sign in "
                  "C:\\Users\\\\\" --incognito --disable-application-cache --disable-session-crashed-bubble "
                  "--single-process --always-on-top");
}

TEST_F(BrowserClientTest, AHungClientIsEndedAfterTheBoundAndItsValueDecides) {
    SetText(W("BrowserClientTimeout"), W("1"));
    ClientMode(W("hang"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Show(W("https://id.example.test/mfa/page/1")), 1);  // the value still says "started"
    // Ended after its own bound, long before the ten-minute default. (The client may not even have recorded its
    // run by then on a busy machine: the process id comes from the tile's log.)
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::minutes(5));
    const std::string log = Log();
    EXPECT_NE(log.find("] Browser Process did not finish within 1 seconds. Ending it.\r\n"), std::string::npos);
    const std::string created = "] Browser Process is created with ";
    const size_t at = log.find(created);
    ASSERT_NE(at, std::string::npos) << log;
    const DWORD pid = static_cast<DWORD>(std::stoul(log.substr(at + created.size())));
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    EXPECT_EQ(process, nullptr);  // gone
    if (process) CloseHandle(process);

    // A bound that is no number, or longer than ten minutes, is the ten minutes: the client ends first.
    for (const char16_t *bound : {u"abc", u"601", u"0", u"-5"}) {
        SCOPED_TRACE(tw::testing::Narrow(bound));
        SetText(W("BrowserClientTimeout"), bound);
        ClientMode(W("answer"), W("success"));
        EXPECT_EQ(Show(W("https://id.example.test/mfa/page/1")), 0);
    }
}

TEST_F(BrowserClientTest, TheClientFollowsTheSecondFactorPageToItsEnd) {
    StartServer();
    phone::Phone phone(*server_);
    ClientMode(W("browse"));
    const std::string approved = StartSecondFactor("carol");
    EXPECT_EQ(Show(Wide(approved).c_str(),
                   [&] {
                       ASSERT_TRUE(WaitFor([&] {
                           for (const auto &l : server_->Requests())
                               if (l.path.rfind("/mfa/page/", 0) == 0) return true;
                           return false;
                       }));
                       EXPECT_TRUE(phone.ApproveMfa({"carol"}).ok());
                   }),
              0);
    // Declined: the page has no way on, and the client, closed, leaves no answer.
    const std::string declined = StartSecondFactor("dave");
    EXPECT_TRUE(phone.DeclineMfa("dave").ok());
    EXPECT_EQ(Show(Wide(declined).c_str()), E_ABORT);
}

TEST_F(BrowserClientTest, WithoutARunnableClientTheFailureIsOne) {
    // A file that is no program at the client's path: it cannot be started.
    std::string path = host("drive_c/Program Files/Kelvaro/Sentrel/cef/tarnwick-client.exe");
    std::filesystem::remove(path);
    std::ofstream(path) << "not a program";
    EXPECT_EQ(Show(W("https://id.example.test/mfa/page/1")), 1);
    EXPECT_NE(Log().find("Unable to create a process for Browser. Error code is:"), std::string::npos);
    EXPECT_TRUE(Runs().empty());
}

TEST_F(BrowserClientTest, AFolderAtTheClientsPathIsNoClient) {
    std::string path = host("drive_c/Program Files/Kelvaro/Sentrel/cef/tarnwick-client.exe");
    std::filesystem::remove(path);
    std::filesystem::create_directories(path);
    // The embedded window is shown instead (its control is not installed here, so it fails to embed).
    EXPECT_EQ(Show(W("https://id.example.test/mfa/page/1")), 1);
    EXPECT_NE(Log().find("CEF Chrome path does not exist."), std::string::npos);
    EXPECT_TRUE(Runs().empty());
}

}  // namespace
