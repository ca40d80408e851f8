// Session queries: the process's own session from its environment, the recorded sessions, and the buffer and
// error protocol of WTSQuerySessionInformation.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <windows.h>
#include <wtsapi32.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "wide_string.h"

namespace {

// Each UTF-16 unit is narrowed to one char, which suits the ASCII names these tests compare.
std::string Narrow(const WString &w) { return std::string(w.begin(), w.end()); }

class Sessions : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The machine gets a local account alice, joins the CORP domain with its DNS name, and
        // gets the domain account bob, for the session cases below.
        ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-alice1", nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalJoinDomain(u"CORP", u"corp.example.com", nullptr, nullptr), 0u);
        ASSERT_EQ(PalAddAccount(u"CORP", u"bob", u"Pw-bob1", nullptr, nullptr, 0), 0u);
    }
    void TearDown() override {
        // The session variables set by the tests are removed so they cannot carry into the next
        // test in this process.
        for (const char *v : {"PAL_ACCOUNT", "PAL_SESSION_ID", "PAL_REMOTE_SESSION"}) unsetenv(v);
        MachineTest::TearDown();
    }
};

struct Info {
    // error holds the error of the last class that failed, and stays 0 when every class succeeded.
    DWORD error = 0;
    WString user, domain, station;
    DWORD id = 0, state = 0;
    USHORT protocol = 0;
};

// Each class's answer for one session, checking the byte counts on the way.
Info Query(DWORD session) {
    Info r;
    auto text = [&](WTS_INFO_CLASS cls, WString *out) {
        LPWSTR buf = nullptr;
        DWORD bytes = 0;
        if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, cls, &buf, &bytes)) {
            r.error = GetLastError();
            EXPECT_EQ(buf, nullptr);
            return;
        }
        *out = buf;
        // The byte count includes the terminator: for "alice", 6 WCHARs give 12 bytes.
        EXPECT_EQ(bytes, (out->size() + 1) * sizeof(WCHAR));
        WTSFreeMemory(buf);
    };
    auto value = [&](WTS_INFO_CLASS cls, void *out, DWORD size) {
        LPWSTR buf = nullptr;
        DWORD bytes = 0;
        if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, cls, &buf, &bytes)) {
            r.error = GetLastError();
            return;
        }
        // Value classes must report exactly the size of their type: 4 bytes for the id and state,
        // and 2 bytes for the protocol.
        EXPECT_EQ(bytes, size);
        memcpy(out, buf, size);
        WTSFreeMemory(buf);
    };
    text(WTSUserName, &r.user);
    text(WTSDomainName, &r.domain);
    text(WTSWinStationName, &r.station);
    value(WTSSessionId, &r.id, sizeof r.id);
    value(WTSConnectState, &r.state, sizeof r.state);
    value(WTSClientProtocolType, &r.protocol, sizeof r.protocol);
    return r;
}

TEST_F(Sessions, OwnSessionFollowsTheEnvironment) {
    struct Case {
        const char *account, *session, *remote;
        WString user, domain, station;
        DWORD id, state;
        USHORT protocol;
    } cases[] = {
        {nullptr, nullptr, nullptr, u"", u"", u"Services", 0, WTSDisconnected, 0},
        {"alice", "0", nullptr, u"", u"", u"Services", 0, WTSDisconnected, 0},  // nobody signs in to session 0
        {"ALICE", "1", nullptr, u"alice", u"TARNWICK-PC", u"Console", 1, WTSActive, 0},
        {"CORP\\bob", "2", "1", u"bob", u"CORP", u"RDP-Tcp#2", 2, WTSActive, WTS_PROTOCOL_TYPE_RDP},
        {"bob@corp.example.com", "3", nullptr, u"bob", u"CORP", u"Console", 3, WTSActive, 0},
        {"SYSTEM", "1", nullptr, u"", u"", u"Console", 1, WTSConnected, 0},  // the sign-in screen
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.account ? c.account : "(default)") + " in " + (c.session ? c.session : "-"));
        // Each case sets or clears all three variables, so a value from the previous case cannot
        // carry over.
        c.account ? setenv("PAL_ACCOUNT", c.account, 1) : unsetenv("PAL_ACCOUNT");
        c.session ? setenv("PAL_SESSION_ID", c.session, 1) : unsetenv("PAL_SESSION_ID");
        c.remote ? setenv("PAL_REMOTE_SESSION", c.remote, 1) : unsetenv("PAL_REMOTE_SESSION");
        Info r = Query(WTS_CURRENT_SESSION);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(Narrow(r.user), Narrow(c.user));
        EXPECT_EQ(Narrow(r.domain), Narrow(c.domain));
        EXPECT_EQ(Narrow(r.station), Narrow(c.station));
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.protocol, c.protocol);
        // The same session asked for by its id.
        EXPECT_EQ(Narrow(Query(c.id).user), Narrow(c.user));
    }
}

TEST_F(Sessions, RecordedSessionsAndEnumeration) {
    // A service in session 0 asks about the others.
    ASSERT_EQ(PalSetSession(1, u"CORP\\bob", WTSActive, 0), 0u);
    ASSERT_EQ(PalSetSession(4, u"alice", WTSDisconnected, PAL_SESSION_REMOTE), 0u);
    Info one = Query(1);
    EXPECT_EQ(Narrow(one.user), "bob");
    EXPECT_EQ(Narrow(one.domain), "CORP");
    EXPECT_EQ(one.state, static_cast<DWORD>(WTSActive));
    Info four = Query(4);
    EXPECT_EQ(Narrow(four.user), "alice");
    // The recorded remote session has no station name, unlike the console's "Console".
    EXPECT_EQ(Narrow(four.station), "");
    EXPECT_EQ(four.state, static_cast<DWORD>(WTSDisconnected));
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);

    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    // The reserved argument must be 0 and the version 1, as WTSEnumerateSessionsW requires.
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    std::vector<std::string> seen;
    for (DWORD i = 0; i < count; ++i)
        seen.push_back(std::to_string(list[i].SessionId) + ":" + Narrow(list[i].pWinStationName) + ":" +
                       std::to_string(list[i].State));
    WTSFreeMemory(list);
    // The states are numeric: WTSActive is 0 and WTSDisconnected is 4; session 0 appears without
    // being recorded, and the sessions are listed by id.
    EXPECT_EQ(seen, (std::vector<std::string>{"0:Services:4", "1:Console:0", "4::4"}));

    // A recorded session outranks the process's own view of it.
    setenv("PAL_ACCOUNT", "alice", 1);
    setenv("PAL_SESSION_ID", "1", 1);
    // The environment says alice in session 1, but the session recorded for 1 answers with bob.
    EXPECT_EQ(Narrow(Query(WTS_CURRENT_SESSION).user), "bob");
    ASSERT_EQ(PalRemoveSession(1), 0u);
    EXPECT_EQ(Narrow(Query(WTS_CURRENT_SESSION).user), "alice");
    // Removing a session that is already gone reports ERROR_NOT_FOUND.
    EXPECT_EQ(PalRemoveSession(1), static_cast<DWORD>(ERROR_NOT_FOUND));
    ASSERT_EQ(PalRemoveSession(4), 0u);
    EXPECT_EQ(Query(4).error, static_cast<DWORD>(ERROR_CTX_WINSTATION_NOT_FOUND));
}

TEST_F(Sessions, RefusalsSetTheLastError) {
    // The output pointer and byte count are preset to non-zero values, so each refusal must be
    // seen to reset the pointer to null.
    LPWSTR buf = reinterpret_cast<LPWSTR>(1);
    DWORD bytes = 9;
    struct Case {
        const char *what;
        HANDLE server;
        DWORD session;
        int cls;
        bool null_out;
        DWORD error;
    } cases[] = {
        {"unknown session", WTS_CURRENT_SERVER_HANDLE, 9, WTSUserName, false, ERROR_CTX_WINSTATION_NOT_FOUND},
        {"other server", reinterpret_cast<HANDLE>(0x40), WTS_CURRENT_SESSION, WTSUserName, false,
         ERROR_INVALID_HANDLE},
        {"unknown class", WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, 200, false, ERROR_INVALID_PARAMETER},
        {"class not kept", WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientAddress, false,
         ERROR_NOT_SUPPORTED},
        {"no out pointer", WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSUserName, true,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_FALSE(WTSQuerySessionInformationW(c.server, c.session, static_cast<WTS_INFO_CLASS>(c.cls),
                                                 c.null_out ? nullptr : &buf, &bytes))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        // With a null output pointer there is nothing to reset, so that case skips the pointer
        // check.
        if (!c.null_out) {
            EXPECT_EQ(buf, nullptr) << c.what;
        }
    }
    // WTS_CURRENT_SESSION stands for a session rather than naming one, so it cannot be used as the
    // id of a recorded session.
    EXPECT_EQ(PalSetSession(WTS_CURRENT_SESSION, u"alice", WTSActive, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The narrow form counts bytes of UTF-8.
    setenv("PAL_ACCOUNT", "alice", 1);
    setenv("PAL_SESSION_ID", "1", 1);
    LPSTR narrow = nullptr;
    ASSERT_TRUE(WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSUserName, &narrow,
                                            &bytes));
    EXPECT_STREQ(narrow, "alice");
    // "alice" is 5 UTF-8 bytes plus the terminator, giving 6.
    EXPECT_EQ(bytes, 6u);
    WTSFreeMemory(narrow);
}

TEST_F(Sessions, LogoffEndsARemoteSessionAndEmptiesTheConsole) {
    ASSERT_EQ(PalSetSession(1, u"alice", WTSActive, PAL_SESSION_LOCKED), 0u);
    ASSERT_EQ(PalSetSession(5, u"CORP\\bob", WTSActive, PAL_SESSION_REMOTE), 0u);
    DWORD flags = 0;
    ASSERT_EQ(PalGetSessionFlags(1, &flags), 0u);
    EXPECT_EQ(flags, (DWORD)PAL_SESSION_LOCKED);
    ASSERT_EQ(PalGetSessionFlags(5, &flags), 0u);
    EXPECT_EQ(flags, (DWORD)PAL_SESSION_REMOTE);
    EXPECT_EQ(PalGetSessionFlags(8, &flags), (DWORD)ERROR_CTX_WINSTATION_NOT_FOUND);

    // Logging off the remote session removes it altogether, so a later query finds no such
    // session.
    ASSERT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 5, TRUE));
    EXPECT_EQ(Query(5).error, (DWORD)ERROR_CTX_WINSTATION_NOT_FOUND);
    // Logging off the console keeps session 1 but leaves it without a user, in the connected
    // state, with its locked flag cleared.
    ASSERT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 1, FALSE));
    Info console = Query(1);
    EXPECT_EQ(console.error, 0u);
    EXPECT_EQ(Narrow(console.user), "");
    EXPECT_EQ(console.state, (DWORD)WTSConnected);
    ASSERT_EQ(PalGetSessionFlags(1, &flags), 0u);
    EXPECT_EQ(flags, 0u);  // not locked any more
    EXPECT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 1, FALSE));  // nobody left: nothing to do

    SetLastError(0);
    // Session 5 was removed by the first logoff, so a second one fails and sets the last error.
    EXPECT_FALSE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 5, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CTX_WINSTATION_NOT_FOUND);
    EXPECT_FALSE(WTSLogoffSession(reinterpret_cast<HANDLE>(0x40), 1, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // A flags value of 0x100 is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(PalSetSession(2, u"alice", WTSActive, 0x100), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Sessions, ProcessIdToSessionIdReadsTheProcesssSession) {
    setenv("PAL_SESSION_ID", "3", 1);
    DWORD id = 99;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &id));
    EXPECT_EQ(id, 3u);
    // Another process: from its environment.
    pid_t child = tw::testing::SpawnChild({"/bin/sleep", "5"}, {{"PAL_SESSION_ID", "7"}});
    // The child reports the parent's environment until it has exec'd, so the poll runs up to 500
    // times with a 2 ms pause, about one second.
    for (int i = 0; i < 500 && id != 7; ++i) {  // until the child has exec'd with its environment
        ASSERT_TRUE(ProcessIdToSessionId((DWORD)child, &id));
        if (id != 7) usleep(2000);
    }
    EXPECT_EQ(id, 7u);
    kill(child, SIGKILL);
    tw::testing::WaitChild(child, 5000);
    SetLastError(0);
    // Once the killed child has been waited for, its process id no longer exists, so the lookup
    // fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(ProcessIdToSessionId((DWORD)child, &id));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ProcessIdToSessionId(GetCurrentProcessId(), nullptr));
}

}  // namespace
