// The SQLite stores behind the registry, accounts and Credential Manager, through their public functions: each
// follows the process from machine to machine, processes changing one at once lose nothing, and one killed in
// the middle of a change holds up nobody.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wincred.h>
#include <windows.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "pal/accounts.h"
#include "wide_string.h"

namespace {

class Stores : public tw::testing::MachineTest {};

// A credential without a secret: the store alone, no sealing.
BOOL WriteCred(const WString &target) {
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<LPWSTR>(target.c_str());
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&c, 0);
}

// The relative id of a local account, or 0 when the name does not resolve.
DWORD LocalRid(const WString &name) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    WCHAR domain[64];
    DWORD cb = sizeof sid, cch = 64;
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, name.c_str(), sid, &cb, domain, &cch, &use)) return 0;
    return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
}

// One row per store: something to leave on the machine, whether it is there, and how the store fails with no
// machine at all.
struct StoreCase {
    const char *what;
    std::function<DWORD()> put;
    std::function<bool()> there;
    DWORD no_machine;
};

std::vector<StoreCase> Cases() {
    return {
        {"registry",
         [] {
             HKEY k = nullptr;
             LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwStoreMark", 0, nullptr, 0, KEY_READ,
                                         nullptr, &k, nullptr);
             if (r == ERROR_SUCCESS) RegCloseKey(k);
             return static_cast<DWORD>(r);
         },
         [] {
             HKEY k = nullptr;
             if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwStoreMark", 0, KEY_READ, &k) != ERROR_SUCCESS)
                 return false;
             RegCloseKey(k);
             return true;
         },
         ERROR_REGISTRY_IO_FAILED},
        {"accounts", [] { return PalAddAccount(nullptr, u"storemark", u"Pw-123456", nullptr, nullptr, 0); },
         [] { return LocalRid(u"storemark") != 0; }, ERROR_PATH_NOT_FOUND},
        {"credentials", [] { return WriteCred(u"TwStoreMark") ? DWORD(ERROR_SUCCESS) : GetLastError(); },
         [] {
             PCREDENTIALW c = nullptr;
             if (!CredReadW(u"TwStoreMark", CRED_TYPE_GENERIC, 0, &c)) return false;
             CredFree(c);
             return true;
         },
         ERROR_PATH_NOT_FOUND},
    };
}

TEST_F(Stores, FollowTheMachineAcrossResets) {
    std::string first = root();
    for (const StoreCase &c : Cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.put(), 0u);
        EXPECT_TRUE(c.there());
    }

    std::string second = tw::testing::MakeFreshMachine();
    for (const StoreCase &c : Cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.there()) << "seen on the other machine";
    }

    unsetenv("PAL_ROOT");
    PalResetProcessState();
    std::string cwd = std::filesystem::current_path().string();
    for (const StoreCase &c : Cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.put(), c.no_machine);
        EXPECT_FALSE(c.there());
    }
    for (const char *file : {"registry.db", "accounts.db", "credentials.db"})
        EXPECT_FALSE(std::filesystem::exists(cwd + "/" + file)) << file;

    setenv("PAL_ROOT", first.c_str(), 1);
    PalResetProcessState();
    tw::testing::RemoveMachine(second);
    setenv("PAL_ROOT", first.c_str(), 1);
    PalResetProcessState();
    for (const StoreCase &c : Cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.there()) << "lost on the way back";
    }
    for (const char *file : {"registry.db", "accounts.db", "credentials.db"})
        EXPECT_TRUE(std::filesystem::exists(first + "/" + file)) << file;
}

constexpr int kProcesses = 4, kPerProcess = 15;

// Each new local account takes the machine's next RID (a read and a write in one transaction): processes adding
// accounts at once must never hand out the same RID, and none of their credentials may go missing.
TEST_F(Stores, ProcessesChangingAtOnceLoseNothing) {
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcesses; ++i)
        kids.push_back(tw::testing::SpawnChild(tw::testing::SelfAsChild("StoreChild.AddsAccountsAndCredentials"),
                                               {{"TW_CHILD_ROLE", "adder"}, {"TW_ADDER_INDEX", std::to_string(i)}}));
    std::ofstream(host("store-go")).put('1');
    for (pid_t pid : kids) {
        ASSERT_GT(pid, 0);
        EXPECT_EQ(tw::testing::WaitChild(pid, 120000), 0);
    }
    std::set<DWORD> rids;
    for (int i = 0; i < kProcesses; ++i) {
        for (int n = 0; n < kPerProcess; ++n) {
            WString name = u"p" + WString(1, u'0' + i) + u"u" + WString(1, u'a' + n);
            DWORD rid = LocalRid(name);
            EXPECT_NE(rid, 0u) << std::string(name.begin(), name.end());
            rids.insert(rid);
        }
    }
    EXPECT_EQ(rids.size(), static_cast<size_t>(kProcesses * kPerProcess)) << "two accounts share a RID";
    EXPECT_EQ(*rids.rbegin() - *rids.begin() + 1, static_cast<DWORD>(kProcesses * kPerProcess)) << "RIDs skipped";

    DWORD count = 0;
    PCREDENTIALW *creds = nullptr;
    ASSERT_TRUE(CredEnumerateW(u"TwStore/*", 0, &count, &creds)) << GetLastError();
    EXPECT_EQ(count, static_cast<DWORD>(kProcesses * kPerProcess));
    CredFree(creds);
}

// Writers take turns at each store; one killed while it holds its turn or waits for it must leave its place to
// the next writer at once (not after the wait for a turn runs out, which would fail the change).
TEST_F(Stores, AWriterKilledMidChangeHoldsNoOneUp) {
    constexpr int kChangers = 3;
    HANDLE changed = CreateSemaphoreW(nullptr, 0, kChangers, u"TwStoreChangers");
    ASSERT_NE(changed, nullptr) << GetLastError();
    struct Changers {
        std::vector<pid_t> pids;
        void kill_all() {
            for (pid_t pid : pids) {
                kill(pid, SIGKILL);
                EXPECT_EQ(tw::testing::WaitChild(pid, 30000), -1);
            }
            pids.clear();
        }
        ~Changers() { kill_all(); }
    } changers;
    for (int i = 0; i < kChangers; ++i) {
        pid_t pid = tw::testing::SpawnChild(tw::testing::SelfAsChild("StoreChild.KeepsChanging"),
                                            {{"TW_CHILD_ROLE", "changer"}, {"TW_CHANGER_INDEX", std::to_string(i)}});
        ASSERT_GT(pid, 0);
        changers.pids.push_back(pid);
    }
    for (int i = 0; i < kChangers; ++i) ASSERT_EQ(WaitForSingleObject(changed, 60000), WAIT_OBJECT_0);
    CloseHandle(changed);
    // Each is now changing one of the stores or queued for it. This process's changes queue behind theirs
    // and are waiting (or about to) when they are killed.
    std::vector<StoreCase> cases = Cases();
    std::vector<DWORD> put;
    std::thread writer([&] {
        for (const StoreCase &c : cases) put.push_back(c.put());
    });
    changers.kill_all();
    writer.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(put[i], 0u);
        EXPECT_TRUE(cases[i].there());
    }
}

TEST(StoreChild, KeepsChanging) {
    TW_CHILD_ROLE_ONLY("changer");
    WString me = u"k" + WString(1, u'0' + atoi(getenv("TW_CHANGER_INDEX")));
    HANDLE changed = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, u"TwStoreChangers");
    ASSERT_NE(changed, nullptr) << GetLastError();
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwStoreChangers", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    // Until killed; the bound only keeps an orphan from running on.
    for (int n = 0; n < 5000; ++n) {
        std::string number = std::to_string(n);
        WString name = me + u"n" + WString(number.begin(), number.end());
        DWORD v = n;
        ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v), 0);
        ASSERT_EQ(PalAddAccount(nullptr, name.c_str(), u"Pw-123456", nullptr, nullptr, 0), 0u);
        ASSERT_TRUE(WriteCred(u"TwChanger/" + name)) << GetLastError();
        if (n == 0) ReleaseSemaphore(changed, 1, nullptr);
    }
}

TEST(StoreChild, AddsAccountsAndCredentials) {
    TW_CHILD_ROLE_ONLY("adder");
    int index = atoi(getenv("TW_ADDER_INDEX"));
    // Start together: wait (bounded) for the parent's signal.
    std::string go = std::string(getenv("PAL_ROOT")) + "/store-go";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(go)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no start signal";
        std::this_thread::yield();
    }
    for (int n = 0; n < kPerProcess; ++n) {
        WString name = u"p" + WString(1, u'0' + index) + u"u" + WString(1, u'a' + n);
        ASSERT_EQ(PalAddAccount(nullptr, name.c_str(), u"Pw-123456", nullptr, nullptr, 0), 0u);
        ASSERT_TRUE(WriteCred(u"TwStore/" + name)) << GetLastError();
    }
}

}  // namespace
