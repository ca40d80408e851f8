// The identity-server program: starts on ephemeral ports, serves HTTPS and the control API, stops on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "child_process.h"
#include "http_test_util.h"

// environ is handed to posix_spawn so the server inherits this test's environment unchanged.
extern char **environ;

namespace {

using namespace httptest;
using json = nlohmann::json;

// Starts argv with stdout on a pipe; returns the pid and the read end.
pid_t SpawnReading(const std::vector<std::string> &argv, int *out_fd) {
    int p[2];
    // If pipe fails, *out_fd is never written, so the caller's -1 stays and only the returned -1
    // signals the failure.
    if (pipe(p) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    // The child closes its copy of the read end; only the test process reads from it.
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is taken as a path and not searched on PATH, since this is posix_spawn and not
    // posix_spawnp.
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write end so that read sees end of file once the child closes stdout,
    // instead of waiting for a writer that never goes away.
    close(p[1]);
    *out_fd = p[0];
    return pid;
}

// One line from fd, waiting at most timeout_ms in all.
std::string ReadLine(int fd, int timeout_ms) {
    std::string line;
    // One deadline covers all polls: with 20000 ms and 150 ms spent on a partial first read, the
    // next poll waits at most 19850 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.find('\n') == std::string::npos) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd pfd{fd, POLLIN, 0};
        // A timeout, a poll error or no time left ends the loop with whatever partial text has
        // arrived.
        if (left <= 0 || poll(&pfd, 1, left) <= 0) break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    // Bytes after the first newline are dropped; with no newline, find gives npos and the whole
    // buffer is returned.
    return line.substr(0, line.find('\n'));
}

class Program : public tw::testing::MachineTest {};

TEST_F(Program, ServesApiAndControlAndStopsOnSigterm) {
    std::string err;
    // The CA is created first so that the files ServerCertPaths names exist when the server loads
    // them.
    ASSERT_TRUE(twca::CreateMachineCa(root(), &err)) << err;
    std::string state_file = host("state.json");
    std::ofstream(state_file) << R"({"users":{"alice":{"UserId":"u-1"}}})";
    twca::CertPaths cert = twca::ServerCertPaths(root());

    int fd = -1;
    // Port 0 lets the server choose free ports, which it reports as one JSON line on stdout.
    pid_t pid = SpawnReading({tw::testing::BinPath("identity-server"), "--cert", cert.cert, "--key", cert.key, "--port",
                              "0", "--app-id", kAppId, "--app-secret", kSecret, "--state", state_file},
                             &fd);
    ASSERT_GT(pid, 0);
    // Parsing without exceptions turns a missing or partial line into a non-object, which the next
    // assertion reports.
    json ports = json::parse(ReadLine(fd, 20000), nullptr, false);
    close(fd);
    ASSERT_TRUE(ports.is_object()) << "no port line";
    std::string base = "https://127.0.0.1:" + std::to_string(ports["port"].get<int>());
    std::string control = "http://127.0.0.1:" + std::to_string(ports["control_port"].get<int>());

    cpr::Response ping = cpr::Get(cpr::Url{base + "/ping"}, NoProxy(), cpr::Timeout{5000});
    EXPECT_EQ(ping.status_code, 200) << ping.error.message;
    EXPECT_EQ(cpr::Get(cpr::Url{base + "/api/v0/none"}, NoProxy(), cpr::Timeout{5000}).status_code, 401);
    EXPECT_EQ(cpr::Get(cpr::Url{base + "/api/v0/none"}, AppHeaders(), NoProxy(), cpr::Timeout{5000}).status_code, 404);

    json log = json::parse(cpr::Get(cpr::Url{control + "/control/requests"}, NoProxy()).text, nullptr, false);
    ASSERT_TRUE(log.is_array());
    // The log holds the three calls above in order, so log[2] is the one that carried AppHeaders.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["path"], "/ping");
    EXPECT_EQ(log[2]["headers"]["TarnWick-AppId"], kAppId);
    json state = json::parse(cpr::Get(cpr::Url{control + "/control/state"}, NoProxy()).text, nullptr, false);
    EXPECT_EQ(state["users"]["alice"]["UserId"], "u-1");

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(tw::testing::WaitChild(pid, 20000), 0);
}

TEST_F(Program, DefaultsToTheMachineCertificateAndRefusesBadArguments) {
    using tw::testing::RunChild;
    std::string bin = tw::testing::BinPath("identity-server");
    EXPECT_EQ(RunChild({bin, "--port", "x"}).exit_code, 2);
    // A --cert naming a missing file is an argument error (2), unlike the missing default
    // certificate below (1).
    EXPECT_EQ(RunChild({bin, "--cert", host("none.pem")}).exit_code, 2);
    EXPECT_EQ(RunChild({bin, "--bogus", "1"}).exit_code, 2);
    // No CA yet under PAL_ROOT: the default certificate cannot be loaded.
    auto r = RunChild({bin, "--control-port", "0"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
}

}  // namespace
