// winmachine's service and session commands, run as the program people use, on a real service program.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "machine_fixture.h"
#include "services_cli.h"

namespace {

using tw::testing::BinPath;
using tw::testing::ChildResult;
using tw::testing::RunChild;

// The path is quoted because it holds spaces; InstallAndRun appends the service name after --name.
const char kImage[] = "\"C:\\Program Files\\TestService\\testservice.exe\" --name ";

class WinmachineServices : public tw::testing::MachineTest {
protected:
    // Runs the winmachine binary as a child with PAL_ROOT set to this fixture's root, so every
    // command acts on the test's own machine.
    ChildResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), BinPath("winmachine"));
        return RunChild(args, {{"PAL_ROOT", root()}});
    }
    // EXPECT, not ASSERT: a failed command is reported and the test goes on, and stdout is
    // returned either way.
    std::string Ok(std::vector<std::string> args) {
        ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    // Arguments after "--" go to the service when it starts; the test fails here if the service
    // does not reach RUNNING.
    void InstallAndRun(const std::string &name, std::vector<std::string> args = {}) {
        Ok({"service", "install", name, "--image", kImage + name, "--program", BinPath("pal_testservice")});
        std::vector<std::string> start{"service", "start", name, "--"};
        start.insert(start.end(), args.begin(), args.end());
        Ok(start);
        ASSERT_TRUE(WaitForState(name, "RUNNING"));
    }
    // Polls every 5 ms for up to 30 s; a failed query counts as not there yet rather than as an
    // error.
    bool WaitForState(const std::string &name, const std::string &state) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        twmachine::ServiceState s;
        std::string error;
        while (!twmachine::QueryMachineService(name, &s, &error) || s.state != state) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Keeps the lines of the service's log on the machine's C: drive that start with prefix (rfind
    // at 0 tests only the start); a missing log gives an empty list.
    std::vector<std::string> Lines(const std::string &name, const std::string &prefix) {
        std::vector<std::string> out;
        std::ifstream in(host("drive_c/testservice/" + name + ".log"));
        for (std::string l; std::getline(in, l);)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    // The session notices the service handled: "event:session" each.
    std::vector<std::string> Notices(const std::string &name) {
        std::vector<std::string> out;
        for (const std::string &l : Lines(name, "control 14 ")) {
            // 7 and 9 are the lengths of " event " and " session ", so "control 14 event 5 session
            // 1 thread 9" gives "5:1".
            size_t e = l.find(" event "), s = l.find(" session "), t = l.find(" thread ");
            out.push_back(l.substr(e + 7, s - e - 7) + ":" + l.substr(s + 9, t - s - 9));
        }
        return out;
    }
};

TEST_F(WinmachineServices, InstallStartStatusStop) {
    // The service logs its name first, then each start argument, joined by |, and "second arg"
    // stays one argument.
    InstallAndRun("Svc", {"first", "second arg"});
    EXPECT_EQ(Lines("Svc", "args "), std::vector<std::string>{"args Svc|first|second arg"});
    std::string status = Ok({"service", "status", "Svc"});
    // The pid differs from run to run, so the start of the line is matched here and the rest is
    // found by search.
    EXPECT_EQ(status.rfind("Svc\tRUNNING\tpid=", 0), 0u) << status;
    EXPECT_NE(status.find("\taccepts=0x81\texit=0\tcheckpoint=0\twaithint=0\taccount=LocalSystem\n"),
              std::string::npos)
        << status;
    Ok({"service", "stop", "Svc"});
    EXPECT_EQ(Ok({"service", "status", "Svc"}),
              "Svc\tSTOPPED\tpid=0\taccepts=0x0\texit=0\tcheckpoint=0\twaithint=0\taccount=LocalSystem\n");
    Ok({"service", "stop", "Svc"});  // stopping a stopped service is no error

    // A service that ignores stop: the command waits as long as it was told, then says so.
    InstallAndRun("Stubborn", {"--ignore-stop"});
    // --ignore-stop keeps the service in STOP_PENDING, so the 200 ms wait runs out and the command
    // exits 1.
    ChildResult r = Run({"service", "stop", "Stubborn", "--timeout", "200"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "winmachine: Stubborn is still STOP_PENDING after 200 ms\n");

    struct Case {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"service", "start", "Nope"}, "winmachine: service Nope: no such service (1060)\n"},
        {{"service", "start", "Svc", "--bogus"},
         "winmachine: unknown option --bogus (winmachine --help lists the commands and options)\n"},
        {{"service", "install", "Svc", "--image", "C:\\x.exe"}, "winmachine: cannot install Svc: a service of that name exists (1073)\n"},
        {{"service", "install", "Other", "--image", "C:\\x.exe", "--start", "sometimes"},
         "winmachine: --start must be auto, demand or disabled\n"},
        {{"service", "install", "Other", "--image", "C:\\x.exe", "--account", "nobody", "--password", "x"},
         "winmachine: cannot install Other: no such account (1057)\n"},
        {{"service", "frob", "Svc"}, "winmachine: unknown service command 'frob'\n"},
    };
    for (const Case &c : cases) {
        ChildResult e = Run(c.args);
        EXPECT_EQ(e.exit_code, 1);
        EXPECT_EQ(e.err, c.error);
    }
    Ok({"service", "delete", "Svc"});
    EXPECT_EQ(Run({"service", "status", "Svc"}).err, "winmachine: service Svc: no such service (1060)\n");
}

TEST_F(WinmachineServices, SessionCommandsChangeTheTableAndNotifyServices) {
    Ok({"account", "add", "alice", "--password", "Pw-alice1"});
    // Listener's 0x81 is the set that status showed for Svc, which started without --accept;
    // Deaf's 0x1 lacks the 0x80 bit, and Deaf must log no session notices.
    InstallAndRun("Listener", {"--accept", "0x81"});
    InstallAndRun("Deaf", {"--accept", "0x1"});
    EXPECT_EQ(Ok({"session", "logon", "alice"}), "1\n");
    Ok({"session", "lock", "alice"});
    // The columns are id, name, state, user and lock; session 0 stays Disconnected with no user.
    EXPECT_EQ(Ok({"session", "list"}), "0\tServices\tDisconnected\t-\t-\n1\tConsole\tActive\tTARNWICK-PC\\alice\tlocked\n");
    // Unlocking as ALICE works, so the user name is matched without regard to case.
    Ok({"session", "unlock", "ALICE"});
    EXPECT_EQ(Ok({"session", "logon", "alice", "--remote"}), "2\n");
    Ok({"session", "logoff", "alice", "--session", "2"});
    Ok({"session", "logoff", "alice"});
    // Console session 1 outlives the logoffs, Connected and empty; the notices follow the order of
    // the commands: logon 5:1, lock 7:1, unlock 8:1, remote logon 3:2 and 5:2, then the logoffs
    // 6:2 and 6:1.
    EXPECT_EQ(Ok({"session", "list"}), "0\tServices\tDisconnected\t-\t-\n1\tConsole\tConnected\t-\t-\n");
    // Each command returned after the handlers ran: the notices are all there, in order.
    EXPECT_EQ(Notices("Listener"), (std::vector<std::string>{"5:1", "7:1", "8:1", "3:2", "5:2", "6:2", "6:1"}));
    EXPECT_TRUE(Notices("Deaf").empty());
    // By default a logoff is told after the table changed.
    std::vector<std::string> told = Lines("Listener", "session-user 1");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "session-user 1 (nobody)");

    struct Case {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"session", "logon", "mallory"}, "winmachine: no user account mallory\n"},
        {{"session", "lock", "alice"}, "winmachine: alice is not signed in\n"},
        {{"session", "logon", "Administrators"}, "winmachine: no user account Administrators\n"},
        {{"session", "unlock", "alice", "--session", "x"}, "winmachine: bad --session 'x'\n"},
        {{"session", "wave", "alice"}, "winmachine: unknown session command 'wave'\n"},
    };
    // Administrators is refused like an unknown name, and lock finds alice not signed in because
    // each of her sessions was logged off above.
    for (const Case &c : cases) {
        ChildResult e = Run(c.args);
        EXPECT_EQ(e.exit_code, 1);
        EXPECT_EQ(e.err, c.error);
    }
    Ok({"session", "logon", "alice"});
    // A second console logon of the same user is refused while session 1 still has her.
    ChildResult twice = Run({"session", "logon", "alice"});
    EXPECT_EQ(twice.err, "winmachine: session 1 has TARNWICK-PC\\alice signed in (log them off, or use --remote)\n");
}

TEST_F(WinmachineServices, LogoffCanBeToldWhileTheSessionIsListed) {
    // The session code is called in-process here, so its options can be set field by field.
    ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-alice1", nullptr, nullptr, 0), 0u);
    InstallAndRun("Listener");
    twmachine::SessionOptions options;
    unsigned long id = 0;
    std::string error;
    ASSERT_TRUE(twmachine::ChangeSession(twmachine::SessionChange::Logon, "alice", options, &id, &error)) << error;
    // notify_first sends the logoff notice before the table changes, so the service still sees
    // alice, unlike the default "(nobody)".
    options.notify_first = true;
    ASSERT_TRUE(twmachine::ChangeSession(twmachine::SessionChange::Logoff, "alice", options, &id, &error)) << error;
    EXPECT_EQ(Lines("Listener", "session-user "),
              (std::vector<std::string>{"session-user 1 alice", "session-user 1 alice"}));
    // Disconnect and connect of a remote session.
    options = twmachine::SessionOptions();
    options.remote = true;
    ASSERT_TRUE(twmachine::ChangeSession(twmachine::SessionChange::Logon, "alice", options, &id, &error)) << error;
    EXPECT_EQ(id, 2u);
    options.remote = false;
    // Session 2 is now alice's only session, and the notices show both calls acting on it.
    ASSERT_TRUE(twmachine::ChangeSession(twmachine::SessionChange::Disconnect, "alice", options, &id, &error));
    ASSERT_TRUE(twmachine::ChangeSession(twmachine::SessionChange::Connect, "alice", options, &id, &error));
    // Logon and logoff on 1, the remote logon's pair on 2, then one notice each for the disconnect
    // and the connect.
    EXPECT_EQ(Notices("Listener"), (std::vector<std::string>{"5:1", "6:1", "3:2", "5:2", "4:2", "3:2"}));
}

}  // namespace
