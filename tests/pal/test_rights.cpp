// LSA account rights: granting, removing and listing privileges and logon rights per SID.
#include <windows.h>
#include <ntsecapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine_fixture.h"
#include "wide_string.h"
#include "test_util.h"

namespace {

using tw::testing::Narrow;

// Fixture that creates the local account "enrol", keeps its SID in sid_ and opens a policy handle
// with full access, so Add, Remove and Held all act on that one SID.
class RightsTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(PalAddAccount(nullptr, u"enrol", u"Pw-enrol1", nullptr, nullptr, 0), 0u);
        sid_ = tw::testing::AccountSid(u"enrol");
        ASSERT_FALSE(sid_.empty());
        LSA_OBJECT_ATTRIBUTES attrs{};
        // The zeroed attributes are passed as-is; POLICY_ALL_ACCESS covers adding, removing and
        // enumerating rights.
        ASSERT_EQ(LsaOpenPolicy(nullptr, &attrs, POLICY_ALL_ACCESS, &policy_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // policy_ stays null if SetUp stopped before the policy opened, so it is closed only when
        // it was opened.
        if (policy_) LsaClose(policy_);
        MachineTest::TearDown();
    }

    // LSA strings over the texts (which must outlive them).
    static std::vector<LSA_UNICODE_STRING> Strings(std::vector<WString> &texts) {
        std::vector<LSA_UNICODE_STRING> out;
        for (WString &t : texts)
            out.push_back({(USHORT)(t.size() * sizeof(WCHAR)), (USHORT)(t.size() * sizeof(WCHAR)), t.data()});
        return out;
    }
    NTSTATUS Add(std::vector<WString> rights) {
        // rights is a by-value copy that lives until this method returns, so the string pointers
        // in s stay valid for the LSA call.
        auto s = Strings(rights);
        return LsaAddAccountRights(policy_, sid_.data(), s.data(), (ULONG)s.size());
    }
    NTSTATUS Remove(std::vector<WString> rights, BOOLEAN all = FALSE) {
        auto s = Strings(rights);
        // With all set to TRUE every right of the SID is dropped whatever the list holds; the test
        // passes an empty list.
        return LsaRemoveAccountRights(policy_, sid_.data(), all, s.data(), (ULONG)s.size());
    }
    // The rights held, as "a,b,c"; the status when the call fails.
    std::string Held() {
        // The outputs start at non-zero values so the failure path can check that the call reset
        // them to null and 0.
        PLSA_UNICODE_STRING rights = reinterpret_cast<PLSA_UNICODE_STRING>(1);
        ULONG count = 99;
        NTSTATUS st = LsaEnumerateAccountRights(policy_, sid_.data(), &rights, &count);
        if (st != STATUS_SUCCESS) {
            EXPECT_EQ(rights, nullptr);
            EXPECT_EQ(count, 0u);
            return "status " + std::to_string((unsigned)st);
        }
        std::string out;
        for (ULONG i = 0; i < count; ++i)
            out += (i ? "," : "") + Narrow(WStringView(rights[i].Buffer, rights[i].Length / sizeof(WCHAR)));
        // The array is freed only on success, because on failure it is expected to be null.
        LsaFreeMemory(rights);
        return out;
    }

    std::string sid_;
    LSA_HANDLE policy_ = nullptr;
};

// What Held returns for a SID that holds no rights: enumeration fails instead of listing nothing.
const std::string kNone = "status " + std::to_string((unsigned)STATUS_OBJECT_NAME_NOT_FOUND);

TEST_F(RightsTest, AddRemoveAndEnumerate) {
    EXPECT_EQ(Held(), kNone);
    ASSERT_EQ(Add({u"SeServiceLogonRight"}), STATUS_SUCCESS);
    // Names without case, kept in Windows' spelling; a right held already changes nothing.
    ASSERT_EQ(Add({u"sebatchlogonright", u"SeServiceLogonRight", u"SeDebugPrivilege"}), STATUS_SUCCESS);
    EXPECT_EQ(Held(), "SeServiceLogonRight,SeBatchLogonRight,SeDebugPrivilege");
    // An unknown name refuses the whole call.
    EXPECT_EQ(Add({u"SeNetworkLogonRight", u"SeMadeUpRight"}), STATUS_NO_SUCH_PRIVILEGE);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_NO_SUCH_PRIVILEGE), (ULONG)ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_EQ(Held(), "SeServiceLogonRight,SeBatchLogonRight,SeDebugPrivilege");
    // Rights not held are passed over.
    ASSERT_EQ(Remove({u"SeBatchLogonRight", u"SeShutdownPrivilege"}), STATUS_SUCCESS);
    EXPECT_EQ(Held(), "SeServiceLogonRight,SeDebugPrivilege");
    ASSERT_EQ(Remove({}, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Held(), kNone);
    // Once the SID holds nothing, removing a named right fails instead of being passed over.
    EXPECT_EQ(Remove({u"SeServiceLogonRight"}), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_OBJECT_NAME_NOT_FOUND), (ULONG)ERROR_FILE_NOT_FOUND);
}

TEST_F(RightsTest, RightsAreKeptPerSidOnTheMachine) {
    ASSERT_EQ(Add({u"SeServiceLogonRight"}), STATUS_SUCCESS);
    // Another SID holds nothing; a new policy handle (another process's) sees the same.
    ASSERT_EQ(PalAddAccount(nullptr, u"other", u"Pw-other1", nullptr, nullptr, 0), 0u);
    std::string other = tw::testing::AccountSid(u"other");
    LSA_HANDLE second = nullptr;
    LSA_OBJECT_ATTRIBUTES attrs{};
    // This handle has only POLICY_LOOKUP_NAMES, and the enumerations below still succeed with it.
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attrs, POLICY_LOOKUP_NAMES, &second), STATUS_SUCCESS);
    PLSA_UNICODE_STRING rights = nullptr;
    ULONG count = 0;
    // The second account never got a right, so it reads as not found.
    EXPECT_EQ(LsaEnumerateAccountRights(second, other.data(), &rights, &count), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(LsaEnumerateAccountRights(second, sid_.data(), &rights, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(WString(rights[0].Buffer, rights[0].Length / 2), u"SeServiceLogonRight");
    // MaximumLength is two bytes larger than Length, leaving room for the terminating null.
    EXPECT_EQ(rights[0].MaximumLength, rights[0].Length + 2);  // terminated
    LsaFreeMemory(rights);
    LsaClose(second);
}

TEST_F(RightsTest, RefusalsChangeNothing) {
    LSA_HANDLE weak = nullptr;
    LSA_OBJECT_ATTRIBUTES attrs{};
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attrs, POLICY_VIEW_LOCAL_INFORMATION, &weak), STATUS_SUCCESS);
    WCHAR name[] = u"SeServiceLogonRight";
    // 38 bytes is the 19 characters; 40 adds the terminator.
    LSA_UNICODE_STRING right{38, 40, name};
    BYTE bad_sid[8] = {9, 0, 0, 0, 0, 0, 0, 5};
    // A length of 3 bytes is not a whole number of characters.
    LSA_UNICODE_STRING odd{3, 40, name};
    PLSA_UNICODE_STRING rights = nullptr;
    ULONG count = 0;
    // Each call runs while the array is initialized, in order, before any result is checked in the
    // loop.
    struct Case {
        const char *what;
        NTSTATUS got, want;
    } cases[] = {
        {"policy without lookup access", LsaAddAccountRights(weak, sid_.data(), &right, 1), STATUS_ACCESS_DENIED},
        {"closed handle", LsaAddAccountRights(reinterpret_cast<LSA_HANDLE>(&right), sid_.data(), &right, 1),
         STATUS_INVALID_HANDLE},
        {"bad SID", LsaAddAccountRights(policy_, bad_sid, &right, 1), STATUS_INVALID_SID},
        {"no SID", LsaAddAccountRights(policy_, nullptr, &right, 1), STATUS_INVALID_PARAMETER},
        {"no rights array", LsaAddAccountRights(policy_, sid_.data(), nullptr, 1), STATUS_INVALID_PARAMETER},
        {"odd length", LsaAddAccountRights(policy_, sid_.data(), &odd, 1), STATUS_INVALID_PARAMETER},
        {"enumerate without outputs", LsaEnumerateAccountRights(policy_, sid_.data(), nullptr, &count),
         STATUS_INVALID_PARAMETER},
        {"enumerate weak", LsaEnumerateAccountRights(weak, sid_.data(), &rights, &count), STATUS_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        // Names the case in any failure message from the check below.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
    // No refused call left a right behind, so the SID still holds nothing.
    EXPECT_EQ(Held(), kNone);
    LsaClose(weak);
}

}  // namespace
