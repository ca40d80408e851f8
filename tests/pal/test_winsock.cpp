// Winsock start-up and the machine's host name and host lookup.
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "machine_fixture.h"
#include "wide_string.h"

namespace {

class WinsockTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        WSADATA data{};
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
        EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
    }
    void TearDown() override {
        WSACleanup();
        MachineTest::TearDown();
    }

    void SetHostName(const char16_t *name) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, W("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"),
                                  W("Hostname"), REG_SZ, name,
                                  static_cast<DWORD>((std::char_traits<char16_t>::length(name) + 1) * 2)),
                  ERROR_SUCCESS);
    }
    void WriteHosts(const std::string &text) {
        std::string dir = host("drive_c/Windows/System32/drivers/etc");
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/hosts") << text;
    }
    static std::string First(hostent *h) {
        if (!h || !h->h_addr_list || !h->h_addr_list[0]) return "(none)";
        in_addr a{};
        memcpy(&a, h->h_addr_list[0], sizeof a);
        return inet_ntoa(a);
    }
};

TEST_F(WinsockTest, HostNameComesFromTheMachine) {
    SetHostName(W("TWHOST"));
    char name[255] = {};
    ASSERT_EQ(gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, "TWHOST");

    char tiny[4] = {};
    EXPECT_EQ(gethostname(tiny, sizeof tiny), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(WinsockTest, LookupUsesTheHostsFileThenTheResolver) {
    WriteHosts("# machine hosts\n10.20.30.40   twhost  twhost.corp.example  # comment\n10.20.30.41 TWHOST\n"
               "not-an-address other\n");
    struct Case {
        const char *name;
        const char *first;  // null: not found
    } cases[] = {
        {"TWHOST", "10.20.30.40"},         // hosts file, without case
        {"twhost.corp.example", "10.20.30.40"},
        {"192.168.1.7", "192.168.1.7"},    // a literal address is its own answer
        {"localhost", "127.0.0.1"},        // the host resolver
        {"no-such-host.invalid", nullptr},
        {"other", nullptr},                // a line without a valid address is skipped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        hostent *h = gethostbyname(c.name);
        if (!c.first) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->h_addrtype, AF_INET);
        EXPECT_EQ(h->h_length, 4);
        EXPECT_EQ(First(h), c.first);
    }
    hostent *both = gethostbyname("twhost");
    ASSERT_NE(both, nullptr);
    ASSERT_NE(both->h_addr_list[1], nullptr);
    EXPECT_EQ(both->h_addr_list[2], nullptr);
}

TEST_F(WinsockTest, NothingWorksBeforeStartupAndCleanupCounts) {
    ASSERT_EQ(WSACleanup(), 0);  // the fixture's start-up
    char name[64];
    EXPECT_EQ(gethostname(name, sizeof name), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(gethostbyname("localhost"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    WSADATA data{};
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(gethostname(name, sizeof name), 0);  // one start-up left, for the fixture's clean-up
}

}  // namespace
