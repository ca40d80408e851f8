// The stand-in programs (logonui, identity-server, phone) run as processes on bad input: each refuses it with
// one line on stderr and exit code 2, having run nothing and printed nothing on stdout; --help prints the
// usage with every option and exits 0. Every program in the build's bin folder answers --help and a wrong
// argument.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "machine_fixture.h"

namespace {

using tw::testing::BinPath;
using tw::testing::ChildResult;
using tw::testing::RunChild;

// Each test gets its own machine from MachineTest; every program runs as a separate process, and
// its exit code, stdout and stderr come back in a ChildResult.
class BadInput : public tw::testing::MachineTest {
protected:
    // Writes a file under the machine root and returns its host path.
    std::string File(const std::string &name, const std::string &content) {
        // host maps a name under the machine root to a path on this host, so the file lands inside
        // the test's machine and the same path can be given on a command line.
        std::string path = host(name);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any program reads it; a failed write is not checked.
        std::ofstream(path) << content;
        return path;
    }
    // Runs a built program; names in unset are removed from its environment.
    ChildResult Run(const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &unset = {}) {
        // argv[0] is either env or the program itself, depending on whether any variable must be
        // removed.
        std::vector<std::string> argv;
        if (!unset.empty()) {
            // Removal goes through /usr/bin/env: each -u NAME pair drops one variable before env
            // runs the program, e.g. unset {"PAL_ROOT"} gives env -u PAL_ROOT <bin>/logonui ...
            argv.push_back("/usr/bin/env");
            for (const std::string &name : unset) argv.insert(argv.end(), {"-u", name});
        }
        argv.push_back(BinPath(program));
        argv.insert(argv.end(), args.begin(), args.end());
        // The empty list adds no environment entries; 60000 is passed as RunChild's time limit for
        // the child.
        return RunChild(argv, {}, 60000);
    }
};

// Every case must end with exit code 2, an empty stdout and exactly one stderr line that starts
// with the program name and contains the case's fragment.
TEST_F(BadInput, EachProgramRefusesWithOneLineAndExitCodeTwo) {
    // A directory stands where a file is expected, which gives the "is a directory" messages.
    std::filesystem::create_directories(host("a-directory"));
    const std::string dir = host("a-directory");
    // Never created, so it gives the "no such file" messages.
    const std::string missing = host("no-such-file");
    // A JSON array cut off after a trailing comma, so the file cannot be parsed at all.
    const std::string not_json = File("not.json", "[{\"select\": 0},");
    const std::string noroot = "PAL_ROOT";
    // Port 1 on loopback: a phone command that got as far as a request would fail there, so seeing
    // the expected message shows the argument was refused before any request.
    const std::string control = "--control", nowhere = "http://127.0.0.1:1";  // validation comes first

    // unset defaults to empty, so most cases run with the full environment and only the PAL_ROOT
    // and control-address cases drop a variable.
    struct Case {
        const char *program;
        std::vector<std::string> args;
        std::string message;  // a fragment of the one line
        std::vector<std::string> unset = {};
    };
    std::vector<Case> cases;
    // Each script case gets its own file.
    auto add_script = [&](const std::string &steps, const std::string &message) {
        // Naming by the current case count keeps file names distinct: twelve logonui cases come
        // first, so the first script is script-12.json and the next script-13.json.
        std::string path = File("script-" + std::to_string(cases.size()) + ".json", steps);
        // Script cases pass --root so the machine check passes and the refusal can only come from
        // the script's content.
        cases.push_back({"logonui", {"--root", root(), "--script", path}, message});
    };

    // logonui: options, the machine, the script file and its steps.
    cases.push_back({"logonui", {"--bogus"}, "unknown option --bogus"});
    cases.push_back({"logonui", {"tile"}, "unexpected argument tile"});
    cases.push_back({"logonui", {"--script"}, "--script needs a value"});
    // Letters after the digits make the whole value invalid, not just its tail.
    cases.push_back({"logonui", {"--flags", "12abc"}, "--flags 12abc is not a 32-bit number"});
    // 0x100000000 is 2^32, one past the largest 32-bit value, so the range is checked at its top
    // edge.
    cases.push_back({"logonui", {"--flags", "0x100000000"}, "--flags 0x100000000 is not a 32-bit number"});
    cases.push_back({"logonui", {"--scenario", "7"}, "--scenario 7 is not"});
    cases.push_back({"logonui", {"--scenario", "sleep"}, "--scenario sleep is not"});
    cases.push_back({"logonui", {"--script", dir}, "cannot read the script " + dir + ": is a directory"});
    cases.push_back({"logonui", {"--script", missing}, "cannot read the script " + missing + ": no such file"});
    cases.push_back({"logonui", {"--script", not_json}, "is not JSON"});
    cases.push_back({"logonui", {}, "PAL_ROOT is not set", {noroot}});
    cases.push_back({"logonui", {"--root", dir}, "not a machine: " + dir});
    add_script("{\"steps\": 3}", "is not a list of steps");
    // Step indexes count from 0: the second element, 5, is step 1.
    add_script("[{\"stop\": true}, 5]", "step 1 is not an object");
    add_script("[{\"select\": 0}, {\"submit\": true}, {\"flags\": \"x\"}]", "step 2: \"flags\" is not a number");
    add_script("[{\"remote\": 1}]", "step 0: \"remote\" is not true or false");
    add_script("[{\"scenario\": 9}]", "step 0: \"scenario\" is not");
    add_script("[{\"only\": \"{5E1A0C01-7D2B-4A10-8C11-00000000F001}\"}]", "step 0: \"only\" is not a list");
    add_script("[{\"serialization\": {\"hex\": \"0g\"}}]", "step 0: \"serialization\" member \"hex\"");
    add_script("[{\"select\": -1}]", "step 0: \"select\" is not a tile number");
    add_script("[{\"select\": {\"credential\": 1}}]", "step 0: \"select\" has no \"clsid\"");
    add_script("[{\"type\": {\"field\": \"two\", \"text\": \"x\"}}]",
               "step 0: \"type\" member \"field\" is not a number");
    add_script("[{\"type\": \"alice\"}]", "step 0: \"type\" is not an object");
    add_script("[{\"click\": 1.5}]", "step 0: \"click\" is not a number");
    // 86400000 is above the 600000 ceiling the message states.
    add_script("[{\"sleep_ms\": 86400000}]", "step 0: \"sleep_ms\" is not a number from 0 to 600000");
    add_script("[{\"wait\": {\"event\": \"lsa\", \"timeout_ms\": -5}}]", "step 0: \"wait\" member \"timeout_ms\"");
    add_script("[{\"wait\": {\"text\": \"x\"}}]", "step 0: \"wait\" has no \"field\"");
    add_script("[{\"wait\": {\"event\": \"lsa\", \"colour\": 1}}]", "step 0: \"wait\" has an unknown member \"colour\"");
    add_script("[{\"select\": 0}, {\"teleport\": true}]", "step 1: unknown step \"teleport\"");

    // identity-server: options and the files they name.
    cases.push_back({"identity-server", {"--bogus", "1"}, "unknown option --bogus"});
    cases.push_back({"identity-server", {"serve"}, "unexpected argument serve"});
    cases.push_back({"identity-server", {"--port"}, "--port needs a value"});
    // 70000 is above 65535, the largest TCP port.
    cases.push_back({"identity-server", {"--port", "70000"}, "--port 70000 is not a port number"});
    cases.push_back({"identity-server", {"--control-port", "-1"}, "--control-port -1 is not a port number"});
    // The value keeps its leading space and the message echoes it, hence the two spaces after
    // --port.
    cases.push_back({"identity-server", {"--port", " 80"}, "--port  80 is not a port number"});
    // One of a pair without the other is refused before either file is read.
    cases.push_back({"identity-server", {"--cert", dir}, "--cert and --key go together"});
    cases.push_back({"identity-server", {"--app-id", "app"}, "--app-id and --app-secret go together"});
    cases.push_back({"identity-server", {"--cert", dir, "--key", dir}, "cannot read " + dir + ": is a directory"});
    cases.push_back({"identity-server", {"--cert", missing, "--key", missing}, missing + ": no such file"});
    cases.push_back({"identity-server", {"--state", dir}, "cannot read the state " + dir + ": is a directory"});
    cases.push_back({"identity-server", {"--state", File("state.json", "[1, 2]")}, "is not a JSON object"});
    cases.push_back({"identity-server", {"--ports-file", ""}, "--ports-file needs a file name"});
    // With neither a certificate pair nor PAL_ROOT the server has no source for its certificate.
    cases.push_back({"identity-server", {}, "no --cert/--key, and no PAL_ROOT", {noroot}});

    // phone: commands, their options, numbers and the control address.
    cases.push_back({"phone", {}, "no command"});
    cases.push_back({"phone", {"beam-me-up"}, "unknown command beam-me-up"});
    cases.push_back({"phone", {"totp", "extra"}, "unexpected argument extra"});
    // An option no command knows points at phone --help, while one another command knows (next
    // case) names the command it is wrong for.
    cases.push_back({"phone", {"approve-qr", "--colour", "red"}, "unknown option --colour (phone --help lists"});
    cases.push_back({"phone", {"approve-qr", "--times", "2"}, "unknown option --times for approve-qr"});
    cases.push_back({"phone", {"approve-push", "--user"}, "--user needs a value"});
    cases.push_back({"phone", {"approve-push", "--user", "bob", "--wait-ms", "-1", control, nowhere}, "--wait-ms -1"});
    // 99999999999 is above 2^32 - 1.
    cases.push_back({"phone", {"decline-push", "--user", "bob", "--code", "99999999999", control, nowhere},
                     "--code 99999999999 is not a 32-bit number"});
    cases.push_back({"phone", {"approve-unlock", "--device", "d", "--times", "many", control, nowhere},
                     "--times many is not a count"});
    cases.push_back({"phone", {"totp", "--user", "bob", "--digits", "9", control, nowhere}, "--digits is 6, 7 or 8"});
    cases.push_back({"phone", {"totp", "--user", "bob", "--period", "0", control, nowhere}, "--period 0 is not"});
    cases.push_back({"phone", {"totp", "--user", "bob", "--time", "-1", control, nowhere}, "--time -1 is not"});
    cases.push_back({"phone", {"totp", control, nowhere}, "totp needs --user, --user-id or --device"});
    cases.push_back({"phone", {"approve-push", "--user", "bob", control, "ftp://127.0.0.1:1"}, "is not an http://"});
    // With no --control and TW_IDENTITY_CONTROL removed there is no address to reach.
    cases.push_back({"phone", {"approve-push", "--user", "bob"}, "no control API", {"TW_IDENTITY_CONTROL"}});
    cases.push_back(
        {"phone", {"approve-qr", "--user", "bob", control, nowhere}, "give --payload TEXT or --from-renderer"});
    // The payload holds a newline, yet stderr must still be one line; the expected fragment is the
    // text after that newline.
    cases.push_back({"phone", {"approve-qr", "--payload", "not\na code", "--user", "bob", control, nowhere},
                     "not a sign-in QR code: not a code"});
    cases.push_back({"phone", {"approve-qr", "--from-renderer", "--user", "bob", control, nowhere},
                     "--from-renderer needs PAL_ROOT", {noroot}});
    cases.push_back({"phone", {"approve-push", control, nowhere}, "approve-push needs --user"});
    cases.push_back({"phone", {"decline-unlock", control, nowhere}, "decline-unlock needs --device"});

    for (const Case &c : cases) {
        // shown rebuilds the command line for SCOPED_TRACE so a failure names its case, e.g.
        // "logonui --flags 12abc".
        std::string shown = c.program;
        for (const std::string &a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        ChildResult r = Run(c.program, c.args, c.unset);
        // On a wrong code the signal and stderr are printed, which tells a crash from a wrong
        // status.
        EXPECT_EQ(r.exit_code, 2) << "signal " << r.signal << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        // This must be fatal: for an empty stderr both find('\n') and size() - 1 give npos, so the
        // next check would pass on its own.
        ASSERT_FALSE(r.err.empty());
        // The first newline must be the last character: "logonui: x\n" has size 11 and its only
        // newline at index 10.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        // rfind starting at 0 can only match at position 0, so this is a starts-with test for
        // "<program>: ".
        EXPECT_EQ(r.err.rfind(std::string(c.program) + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Both spellings of help must exit 0 with nothing on stderr and a stdout starting with "usage: "
// that holds each listed word, "exit codes" included.
TEST_F(BadInput, HelpPrintsEveryOption) {
    struct Case {
        const char *program;
        std::vector<std::string> words;
    } cases[] = {
        {"logonui", {"--root DIR", "--script FILE", "--scenario S", "--flags N", "--remote", "--help", "exit codes"}},
        {"identity-server",
         {"--cert FILE", "--key FILE", "--port N", "--control-port N", "--app-id ID", "--app-secret S", "--state FILE",
          "--ports-file FILE", "--help", "exit codes"}},
        {"phone",
         {"approve-qr", "decline-qr", "approve-push", "decline-push", "approve-unlock", "decline-unlock", "totp",
          "--control URL", "--payload TEXT", "--from-renderer", "--user NAME", "--user-id ID", "--session-id ID",
          "--wait-ms N", "--code N", "--device ID", "--times N", "--time UNIX", "--digits N", "--period S", "--help",
          "exit codes"}},
    };
    for (const Case &c : cases) {
        for (const char *help : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(c.program) + " " + help);
            ChildResult r = Run(c.program, {help});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
            for (const std::string &word : c.words) EXPECT_NE(r.out.find(word), std::string::npos) << word;
        }
    }
}

// Every program a person may run from the build's bin folder (the product's, the stand-ins', the fuzz targets'
// replayers; a new one is covered as soon as it is built): --help prints its usage and exits 0, writing nothing
// into the machine, with or without one; a wrong argument gets a line on stderr that leads to the usage and a
// non-zero status.
TEST_F(BadInput, EveryProgramAnswersHelpAndAWrongArgument) {
    // Test programs and the tests' own doubles: their command lines belong to the tests that run them.
    const std::set<std::string> doubles = {"legacy_client_double", "offline-pipe-peer", "operation_fake_service",
                                           "pal_testchild", "pal_testservice"};
    // The bin folder is found from where BinPath puts winmachine, so every built program beside it
    // is checked.
    const std::filesystem::path bin = std::filesystem::path(BinPath("winmachine")).parent_path();
    std::vector<std::string> programs;
    for (const auto &entry : std::filesystem::directory_iterator(bin)) {
        const std::string name = entry.path().filename().string();
        // The size test guards compare, which would throw for a name shorter than five characters;
        // a name of exactly "_test" is not treated as a test.
        const bool test = name.size() > 5 && name.compare(name.size() - 5, 5, "_test") == 0;
        // Only regular files this process may execute are run; directories, files without the
        // execute bit and the doubles above are left out.
        if (entry.is_regular_file() && access(entry.path().c_str(), X_OK) == 0 && !test && !doubles.count(name))
            programs.push_back(name);
    }
    ASSERT_GE(programs.size(), 11u);  // at least the product's three and the stand-ins' eight

    // What the machine holds: every file with its size and time.
    auto snapshot = [&] {
        // Keyed by full path, each value pairs size with last write time, so any new, removed,
        // grown or rewritten file makes two snapshots differ.
        std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> files;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root()))
            if (e.is_regular_file()) files[e.path().string()] = {e.file_size(), e.last_write_time()};
        return files;
    };
    auto lower = [](std::string text) {
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (const std::string &program : programs) {
        SCOPED_TRACE(program);
        // Each program is asked for help twice, on the machine and with PAL_ROOT removed, and must
        // succeed both times.
        for (bool machine : {true, false}) {
            SCOPED_TRACE(machine ? "on a machine" : "without PAL_ROOT");
            // Taken before each run, so a write during either run is caught.
            const auto before = snapshot();
            const std::vector<std::string> unset = machine ? std::vector<std::string>{} : std::vector<std::string>{"PAL_ROOT"};
            ChildResult help = Run(program, {"--help"}, unset);
            EXPECT_EQ(help.exit_code, 0) << help.err;
            // Lower-casing accepts "Usage", "USAGE" or "usage" anywhere in stdout.
            EXPECT_NE(lower(help.out).find("usage"), std::string::npos) << help.out;
            EXPECT_EQ(snapshot(), before) << "--help wrote into the machine";
        }
        // The wrong argument runs once, with the full environment.
        ChildResult wrong = Run(program, {"--no-such-option"});
        EXPECT_NE(wrong.exit_code, 0) << wrong.out;
        EXPECT_FALSE(wrong.timed_out);
        const std::string err = lower(wrong.err);
        // The stderr line need not be the usage itself; naming "usage" or "--help" is enough to
        // lead there.
        EXPECT_TRUE(err.find("usage") != std::string::npos || err.find("--help") != std::string::npos) << wrong.err;
    }
}

}  // namespace
