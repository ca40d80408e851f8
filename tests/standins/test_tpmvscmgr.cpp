// tpmvscmgr as the TPM removal runs it: installed in System32 by winmachine register, started by its absolute path
// with CreateProcessW, its output and errors read from anonymous pipes, a bounded wait and its exit code.
#include <windows.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "machine_fixture.h"
#include "test_util.h"

namespace {

using tw::testing::ScopedEnv;

struct Ran {
    // Starts at 0xFFFFFFFF so that a process which never started does not look like a success.
    DWORD exit_code = 0xFFFFFFFF;
    std::string out, err;
};

// Reads until ReadFile fails or returns 0 bytes, which happens once every write end of the pipe is
// closed.
std::string Drain(HANDLE read) {
    std::string text;
    char buf[512];
    DWORD n = 0;
    while (ReadFile(read, buf, sizeof buf, &n, nullptr) && n) text.append(buf, n);
    return text;
}

class Tpmvscmgr : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Runs winmachine register for tpmvscmgr, so the executable is installed in System32 under
        // this root before any test starts it.
        tw::testing::ChildResult r =
            tw::testing::RunChild({tw::testing::BinPath("winmachine"), "register", "tpmvscmgr"}, {{"PAL_ROOT", root()}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    WString NewCard() {
        const BYTE pin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
        PAL_VIRTUAL_SMART_CARD card{};
        card.Pin = pin;
        card.cbPin = 8;
        card.Present = TRUE;
        WCHAR id[64] = {};
        // id receives the new card's instance id, at most 64 WCHARs.
        EXPECT_EQ(PalCreateVirtualSmartCard(&card, id, 64), 0u);
        return id;
    }

    Ran Start(const WString &arguments) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE out_r, out_w, err_r, err_w;
        Ran r;
        if (!CreatePipe(&out_r, &out_w, &inherit, 0) || !CreatePipe(&err_r, &err_w, &inherit, 0)) return r;
        // Only the write ends are inherited; the read ends stay with the test.
        SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out_w;
        si.hStdError = err_w;
        PROCESS_INFORMATION pi{};
        // The command line repeats the program name as its first token, which becomes the child's
        // argv[0].
        WString command = u"tpmvscmgr.exe " + arguments;
        BOOL started = CreateProcessW(u"C:\\Windows\\System32\\tpmvscmgr.exe", command.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
        // The parent's write ends must close right after CreateProcessW. Otherwise Drain never
        // sees the end of the pipe and blocks.
        CloseHandle(out_w);
        CloseHandle(err_w);
        if (started) {
            // Waits at most 60 s for the child before reading both pipes.
            EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
            r.out = Drain(out_r);
            r.err = Drain(err_r);
            // The exit code is read only for a process that started. Otherwise it keeps
            // 0xFFFFFFFF.
            GetExitCodeProcess(pi.hProcess, &r.exit_code);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        CloseHandle(out_r);
        CloseHandle(err_r);
        return r;
    }

    // Counts cards by enumerating indexes from 0 until the first failure.
    DWORD Cards() {
        PAL_SMART_CARD_INFO info;
        DWORD n = 0;
        while (PalEnumVirtualSmartCards(n, &info) == ERROR_SUCCESS) ++n;
        return n;
    }
};

TEST_F(Tpmvscmgr, DestroysTheCardByItsInstanceId) {
    WString id = NewCard();
    Ran r = Start(u"destroy /instance " + id);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_NE(r.out.find("destroyed successfully"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Cards(), 0u);
    // The launch log is in JSON lines, so the backslashes of the instance id appear doubled in it.
    std::ifstream log(host("processes/launches.jsonl"));
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("tpmvscmgr.exe destroy /instance ROOT\\\\SMARTCARDREADER\\\\0000"), std::string::npos)
        << text.str();
}

TEST_F(Tpmvscmgr, FailuresExitWithTheirCodeAndSayWhyOnStandardError) {
    NewCard();
    struct Case {
        const char *what;
        const WCHAR *arguments;
        HRESULT want;
        const char *says;
    } cases[] = {
        {"unknown instance", u"destroy /instance ROOT\\SMARTCARDREADER\\0009", HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
         "ROOT\\SMARTCARDREADER\\0009"},
        {"no instance", u"destroy", E_INVALIDARG, "Usage:"},
        {"instance without its id", u"destroy /instance", E_INVALIDARG, "Usage:"},
        {"other command", u"create /name x", E_INVALIDARG, "unknown command 'create'"},
        {"nothing", u"", E_INVALIDARG, "no command"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ran r = Start(c.arguments);
        // The expected HRESULT is the process's exit code, compared as a DWORD.
        EXPECT_EQ(r.exit_code, DWORD(c.want));
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // With PAL_ELEVATED set to 0 for the rest of the test, destroying the existing card is denied,
    // and the card stays.
    ScopedEnv notElevated("PAL_ELEVATED", "0");
    Ran r = Start(u"destroy /instance ROOT\\SMARTCARDREADER\\0000");
    EXPECT_EQ(r.exit_code, DWORD(E_ACCESSDENIED));
    EXPECT_NE(r.err.find("Access is denied"), std::string::npos) << r.err;
    EXPECT_EQ(Cards(), 1u);
}

}  // namespace
