// GetContainer on a seeded TPM virtual smart card: which container wins, which expired containers go, the thread's
// result slot, the user the enumeration runs as, and a card that breaks under it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wtsapi32.h>

#include "CContainerHolderFactory.h"
#include "Package.h"
#include "card_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::CardMachineTest;
using tw::testing::kReader0;
using tw::testing::Narrow;
using tw::testing::ReadHostFile;
using tw::testing::UnixNow;

// The library's frees, recorded, so a test can tell when a returned container's strings went.
std::mutex FreedLock;
std::set<const void *> Freed;
VOID RecordingFree(PVOID p) {
    {
        std::lock_guard<std::mutex> g(FreedLock);
        Freed.insert(p);
    }
    free(p);
}
bool WasFreed(const void *p) {
    std::lock_guard<std::mutex> g(FreedLock);
    return Freed.count(p) != 0;
}

class GetContainerTest : public CardMachineTest {
protected:
    void SetUp() override {
        CardMachineTest::SetUp();
        card_ = CreateCard();
        ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Pw-alice1"), nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(nullptr, W("bob"), W("Pw-bob1"), nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalSetSession(2, W("alice"), WTSActive, 0), 0u);
        {
            std::lock_guard<std::mutex> g(FreedLock);
            Freed.clear();
        }
        SetFreeHook(RecordingFree);
    }
    void TearDown() override {
        SetAllocHook(nullptr);
        SetFreeHook(nullptr);
        CardMachineTest::TearDown();
    }
    std::string Cert(const char *cn, int64_t days) {
        return UserCertificate(cn, std::string(cn) + "@corp.example", UnixNow() + days * 86400);
    }
    bool OnCard(const WString &name) {
        auto all = Containers(card_);
        return std::find(all.begin(), all.end(), name) != all.end();
    }
    // The accounts that opened containers on the card since the last call.
    std::set<std::string> CspAccounts() {
        std::istringstream in(ReadHostFile(host("machine/crypto-calls.log")).substr(seen_));
        seen_ = ReadHostFile(host("machine/crypto-calls.log")).size();
        std::set<std::string> accounts;
        for (std::string line; std::getline(in, line);)
            if (line.find("Smart Card") != std::string::npos) accounts.insert(line.substr(0, line.find('\t')));
        return accounts;
    }
    WString card_;
    size_t seen_ = 0;
};

TEST_F(GetContainerTest, NewestValidWinsAndOnlyTheUsersExpiredContainersGo) {
    int64_t now = UnixNow();
    std::string tied = UserCertificate("alice", "alice@corp.example", now + 20 * 86400);
    WString older = AddContainer({{AT_KEYEXCHANGE, Cert("alice", 10)}});
    WString newest = AddContainer({{AT_SIGNATURE, tied}});
    WString expired1 = AddContainer({{AT_KEYEXCHANGE, Cert("alice", -1)}});
    WString expired2 = AddContainer({{AT_SIGNATURE, Cert("alice", -2)}});
    WString bobs = AddContainer({{AT_KEYEXCHANGE, Cert("bob", 30)}});
    WString bobsExpired = AddContainer({{AT_KEYEXCHANGE, Cert("bob", -1)}});
    // One key set with an expired certificate under one key spec and a valid one under the other.
    WString mixed = AddContainer({{AT_KEYEXCHANGE, Cert("alice", -3)}, {AT_SIGNATURE, Cert("alice", 5)}});
    WString tie = AddContainer({{AT_KEYEXCHANGE, tied}});  // the same NotAfter as the winner, found later
    WString bare = AddContainer({{AT_SIGNATURE, ""}});
    ForgetPins();  // LogonUI's process has never presented the PIN

    CContainer *c = GetContainer(W("Alice"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(WString(c->GetContainerName()), newest);
    EXPECT_EQ(c->GetKeySpec(), DWORD(AT_SIGNATURE));
    EXPECT_EQ(WString(c->GetProviderName()), MS_SCARD_PROV_W);

    EXPECT_FALSE(OnCard(expired1));
    EXPECT_FALSE(OnCard(expired2));
    for (const WString &kept : {older, newest, bobs, bobsExpired, mixed, tie, bare})
        EXPECT_TRUE(OnCard(kept)) << Narrow(kept);
    EXPECT_EQ(CountLogged("GetContainer: Cleanup removed expired container for Alice."), 2);
    EXPECT_EQ(CountLogged("GetContainer: Cleanup failed"), 0);
    EXPECT_TRUE(
        Logged("GetContainer: Selected newest non-expired container for Alice. Provider=Microsoft Base Smart Card "
               "Crypto Provider Container=" +
               Narrow(newest) + " KeySpec=2"));
    EXPECT_TRUE(Logged("Found 9 Containers"));  // mixed counts twice, the bare one not at all
    EXPECT_TRUE(Logged("Comparing bob with Alice"));

    // The winner is the caller's to use: its CSP information names it.
    KERB_SMARTCARD_CSP_INFO *info = c->GetCSPInfo();
    ASSERT_NE(info, nullptr);
    CContainer::FreeCSPInfo(info);
}

TEST_F(GetContainerTest, OnlyExpiredContainersGiveTheNewestAndNothingIsDeleted) {
    WString old1 = AddContainer({{AT_SIGNATURE, Cert("alice", -5)}});
    WString newer = AddContainer({{AT_KEYEXCHANGE, Cert("alice", -1)}});
    WString old2 = AddContainer({{AT_SIGNATURE, Cert("alice", -3)}});
    CContainer *c = GetContainer(W("alice"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(WString(c->GetContainerName()), newer);
    EXPECT_EQ(Containers(card_), (std::vector<WString>{old1, newer, old2}));
    EXPECT_TRUE(
        Logged("GetContainer: Only expired containers found for alice. Returning newest expired container for "
               "renewal."));
    EXPECT_EQ(CountLogged("Cleanup"), 0);
}

TEST_F(GetContainerTest, NoMatchGivesNothingAndTouchesNothing) {
    WString bobs = AddContainer({{AT_SIGNATURE, Cert("bob", 3)}});
    EXPECT_EQ(GetContainer(W("alice")), nullptr);
    EXPECT_TRUE(Logged("GetContainer: No matching container found for alice"));
    EXPECT_EQ(Containers(card_), std::vector<WString>{bobs});
}

TEST_F(GetContainerTest, OnAJoinedComputerTheUpnDecides) {
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example.com"), nullptr, nullptr), 0u);
    ASSERT_EQ(PalAddAccount(W("CORP"), W("dana"), W("Pw-dana1"), W("dana@corp.example"), nullptr, 0), 0u);
    ASSERT_EQ(PalSetSession(3, W("CORP\\dana"), WTSActive, 0), 0u);
    WString noUpn = AddContainer({{AT_SIGNATURE, UserCertificate("dana", "", UnixNow() + 86400)}});
    WString hers =
        AddContainer({{AT_SIGNATURE, UserCertificate("Someone Else", "Dana@Corp.Example", UnixNow() + 86400)}});
    CspAccounts();  // what seeding did
    CContainer *c = GetContainer(W("DANA@corp.example"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(WString(c->GetContainerName()), hers);
    EXPECT_TRUE(Logged("GetContainer: container '" + Narrow(noUpn) +
                       "' certificate has no UPN in its subject alternative name - not matched"));
    // The enumeration ran as dana, found by her SID.
    EXPECT_EQ(CspAccounts(), std::set<std::string>{"CORP\\dana"});
    EXPECT_TRUE(Logged("UserSID value")) << Log();
    EXPECT_FALSE(Logged("no session token"));
}

TEST_F(GetContainerTest, EnumerationRunsAsTheUser) {
    AddContainer({{AT_SIGNATURE, Cert("alice", 3)}});
    CspAccounts();  // what seeding did
    ASSERT_NE(GetContainer(W("alice")), nullptr);
    EXPECT_EQ(CspAccounts(), std::set<std::string>{"TARNWICK-PC\\alice"});

    // A user without a session is looked for as the process account, and that is said.
    AddContainer({{AT_SIGNATURE, Cert("bob", 3)}});
    CspAccounts();
    ASSERT_NE(GetContainer(W("bob")), nullptr);
    EXPECT_EQ(CspAccounts(), std::set<std::string>{"SYSTEM"});
    EXPECT_TRUE(Logged("CspUserImpersonationScope: no session token for UserSid=S-1-5-21-"));
}

TEST_F(GetContainerTest, TheThreadsSlotHoldsOneResult) {
    AddContainer({{AT_SIGNATURE, Cert("alice", 3)}});
    CContainer *first = GetContainer(W("alice"));
    ASSERT_NE(first, nullptr);
    const void *firstName = first->GetContainerName();
    CContainer *second = GetContainer(W("alice"));
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(WasFreed(firstName));  // the second call let the first result go
    const void *secondName = second->GetContainerName();

    // No card, or a card with nothing usable: the slot keeps its result.
    SetCardPresent(card_, false);
    EXPECT_EQ(GetContainer(W("alice")), nullptr);
    EXPECT_TRUE(Logged("AskForCard failed - no virtual smart card reader: 0x8010002E"));
    EXPECT_TRUE(Logged("VirtualSmartCard: GetContainer: sdinitialized=true"));
    EXPECT_FALSE(WasFreed(secondName));
    EXPECT_EQ(WString(second->GetContainerName()), WString(static_cast<const WCHAR *>(secondName)));

    // No match: the slot is emptied.
    SetCardPresent(card_, true);
    EXPECT_EQ(GetContainer(W("nobody")), nullptr);
    EXPECT_TRUE(WasFreed(secondName));

    // A thread's result goes with the thread.
    const void *threadName = nullptr;
    std::thread([&] {
        CContainer *mine = GetContainer(W("alice"));
        if (mine) threadName = mine->GetContainerName();
    }).join();
    ASSERT_NE(threadName, nullptr);
    EXPECT_TRUE(WasFreed(threadName));
}

TEST_F(GetContainerTest, ACardWithoutUsableContainersKeepsTheSlot) {
    WString c1 = AddContainer({{AT_SIGNATURE, Cert("alice", 3)}});
    CContainer *held = GetContainer(W("alice"));
    ASSERT_NE(held, nullptr);
    const void *heldName = held->GetContainerName();
    Authenticate();
    HCRYPTPROV gone = 0;
    ASSERT_TRUE(CryptAcquireContextW(&gone, (W("\\\\.\\") + WString(kReader0) + W("\\") + c1).c_str(), MS_SCARD_PROV_W,
                                     PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET));
    AddContainer({{AT_SIGNATURE, ""}});
    EXPECT_EQ(GetContainer(W("alice")), nullptr);
    EXPECT_TRUE(
        Logged("GetContainer: no usable certificate container on reader 'Microsoft Virtual Smart Card 0' for alice"));
    EXPECT_FALSE(WasFreed(heldName));
}

TEST_F(GetContainerTest, ACorruptCertificateIsSkipped) {
    WString broken = AddContainer({{AT_SIGNATURE, Cert("alice", 9)}});
    WString good = AddContainer({{AT_SIGNATURE, Cert("alice", 3)}});
    CorruptCertificate(broken, AT_SIGNATURE, std::string("\x30\x06\x02\x01\x05\x04\x01\x00", 8));
    CContainer *c = GetContainer(W("alice"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(WString(c->GetContainerName()), good);
    EXPECT_TRUE(Logged("CContainerHolderFactory::CreateItemFromCertificateBlob(") &&
                Logged("CertCreateCertificateContext 0x"));
    EXPECT_TRUE(OnCard(broken));
}

// The card goes away after the first container was read: every later open fails and nothing is returned.
std::atomic<bool> RemoveOnFirstAlloc{false};
WString RemovedCard;
PVOID RemovingAlloc(SIZE_T size) {
    if (RemoveOnFirstAlloc.exchange(false)) {
        PAL_VIRTUAL_SMART_CARD_CHANGE ch{};
        ch.Fields = PAL_CARD_SET_PRESENT;
        ch.Present = FALSE;
        PalSetVirtualSmartCard(RemovedCard.c_str(), &ch);
    }
    return malloc(size);
}

TEST_F(GetContainerTest, ACardRemovedDuringTheEnumerationGivesNothing) {
    AddContainer({{AT_SIGNATURE, Cert("alice", 3)}});
    AddContainer({{AT_SIGNATURE, Cert("alice", 4)}});
    RemovedCard = card_;
    RemoveOnFirstAlloc = true;
    SetAllocHook(RemovingAlloc);
    EXPECT_EQ(GetContainer(W("alice")), nullptr);
    SetAllocHook(nullptr);
    EXPECT_FALSE(RemoveOnFirstAlloc);
    EXPECT_TRUE(Logged("GetContainer: Skipping unusable candidate."));
    EXPECT_TRUE(Logged("AcquireErr=0x"));
    EXPECT_TRUE(Logged("GetContainer: No matching container found for alice"));
}

// The push tile's search on a domain member: only the UPN itself, in any letter case, matches; a UPN that merely
// contains it, or names it with a prefix or in a list, does not, though each of them lives longer and would win.
TEST_F(GetContainerTest, ThePushSearchTakesOnlyTheExactUpn) {
    ASSERT_EQ(PalJoinDomain(W("CORP"), W("corp.example.com"), nullptr, nullptr), 0u);
    ASSERT_EQ(PalAddAccount(W("CORP"), W("dana"), W("Pw-dana1"), W("dana@corp.example"), nullptr, 0), 0u);
    WString hers = AddContainer({{AT_SIGNATURE, UserCertificate("dana", "Dana@Corp.Example", UnixNow() + 86400)}});
    struct Other {
        const char *upn;
        bool samePrincipal;  // what the QR tile's comparison says
    } others[] = {{"xdana@corp.example", false},
                  {"dana@corp.example.org", false},
                  {"upn:dana@corp.example", true},
                  {"dana@corp.example;other@corp.example", true},
                  {"", false}};
    int days = 2;
    for (const Other &o : others)
        AddContainer({{AT_SIGNATURE, UserCertificate("dana", o.upn, UnixNow() + ++days * 86400)}});

    CContainer *c = GetContainer(W("DANA@corp.example"), PushContainerSearch);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(WString(c->GetContainerName()), hers);
    EXPECT_TRUE(Logged("GetContainer: 6 usable containers on reader 'Microsoft Virtual Smart Card 0' for "
                       "'DANA@corp.example'"))
        << Log();
    EXPECT_TRUE(Logged("GetContainer: selected newest non-expired container '" + Narrow(hers) +
                       "' for 'DANA@corp.example'"));
    // One line per outcome: nothing per container or comparison.
    EXPECT_FALSE(Logged("Comparing"));
    EXPECT_FALSE(Logged("has no UPN"));
    EXPECT_FALSE(Logged("Candidate accepted"));
    EXPECT_EQ(Containers(card_).size(), 6u);

    // The QR tile's principal comparison takes one of the longer-lived ones.
    c = GetContainer(W("DANA@corp.example"));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(WString(c->GetContainerName()), hers);

    ClearLog();
    EXPECT_EQ(GetContainer(W("ana@corp.example"), PushContainerSearch), nullptr);
    EXPECT_TRUE(Logged("GetContainer: none of the 6 containers matches 'ana@corp.example' (certificate subject "
                       "alternative name match)"));
}

// The push search's lines for a machine without the card, a card with nothing usable, and no match by name outside
// a domain.
TEST_F(GetContainerTest, ThePushSearchTracesOneLinePerOutcome) {
    AddContainer({{AT_SIGNATURE, ""}});
    EXPECT_EQ(GetContainer(W("alice"), PushContainerSearch), nullptr);
    EXPECT_TRUE(Logged("GetContainer: no usable certificate container on reader 'Microsoft Virtual Smart Card 0' (skip "
                       "reasons are logged above)"));
    AddContainer({{AT_SIGNATURE, Cert("bob", 3)}});
    EXPECT_EQ(GetContainer(W("alice"), PushContainerSearch), nullptr);
    EXPECT_TRUE(Logged("GetContainer: none of the 1 containers matches 'alice' (local user name match)"));
    SetCardPresent(card_, false);
    EXPECT_EQ(GetContainer(W("alice"), PushContainerSearch), nullptr);
    EXPECT_TRUE(Logged("GetContainer: AskForCard found no virtual smart card reader for 'alice': 0x8010002E"));
    EXPECT_TRUE(Logged("VirtualSmartCard: GetContainer: sdinitialized=true"));
    EXPECT_FALSE(Logged("Asking Smart Card"));
}

// The push search does not open a candidate's key first: with the card gone under the enumeration the container
// read before is still chosen (its key's failure would show in the logon), where the QR search skips it.
TEST_F(GetContainerTest, ThePushSearchRanksWithoutOpeningTheKey) {
    for (const ContainerSearch *search : {&QrContainerSearch, &PushContainerSearch}) {
        SCOPED_TRACE(search == &PushContainerSearch ? "push" : "qr");
        SetCardPresent(card_, true);
        for (const WString &name : Containers(card_)) {
            Authenticate();
            HCRYPTPROV gone = 0;
            CryptAcquireContextW(&gone, (W("\\\\.\\") + WString(kReader0) + W("\\") + name).c_str(), MS_SCARD_PROV_W,
                                 PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET);
        }
        AddContainer({{AT_SIGNATURE, Cert("alice", 3)}});
        AddContainer({{AT_SIGNATURE, Cert("alice", 4)}});
        RemovedCard = card_;
        RemoveOnFirstAlloc = true;
        SetAllocHook(RemovingAlloc);
        CContainer *c = GetContainer(W("alice"), *search);
        SetAllocHook(nullptr);
        EXPECT_FALSE(RemoveOnFirstAlloc);
        EXPECT_EQ(c != nullptr, search == &PushContainerSearch);
    }
}

TEST(GetUserNameWithoutDomain, Table) {
    struct Case {
        const WCHAR *in;
        const WCHAR *want;
    } cases[] = {
        {W("CORP\\alice"), W("alice")},
        {W("corp.example/alice"), W("alice")},
        {W("alice@corp.example"), W("alice")},
        {W("CORP\\alice@x"), W("alice")},
        {W("alice"), W("alice")},
        {W(""), W("")},
        {nullptr, W("")},
        {W("CORP\\"), W("")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GetUserNameWithoutDomain(c.in), WString(c.want)) << (c.in ? Narrow(c.in) : "null");
}

TEST(IsSamePrincipal, Table) {
    struct Case {
        const WCHAR *principal, *user;
        bool same;
    } cases[] = {
        {W("alice@corp.example"), W("upn:Alice@Corp.Example"), true},
        {W("x@y; alice@corp.example"), W("alice@corp.example"), true},
        {W("x@y|z@w"), W("alice@corp.example"), false},
        {W("email:alice@corp.example"), W("ALICE@corp.example"), true},
        {W("alice@corp.example"), W("  "), false},
        {W(""), W("alice"), false},
    };
    for (const Case &c : cases) EXPECT_EQ(IsSamePrincipal(c.principal, c.user), c.same) << Narrow(c.principal);
}

}  // namespace
