// SDDL conversion, DACL access and the per-path DACL record.
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "machine_fixture.h"
#include "wide_string.h"
#include "test_util.h"

namespace {

// The hardened descriptor the tests apply: a protected DACL ("P") with three allow entries
// carrying object and container inheritance (OICI). Recorded and effective SDDL are compared
// against this exact text, so it must stay in the canonical form the converter writes back; it is
// 57 characters long.
constexpr WCHAR kHardened[] = W("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");

// One row of the conversion table: the SDDL text, whether conversion must succeed, and for valid
// rows whether a DACL is present and how many ACEs it holds; invalid rows leave the last two
// fields unused.
struct SddlCase {
    const char16_t *sddl;
    bool valid;
    bool dacl_present;
    WORD ace_count;
};

// Fixture for the security calls; SetUp creates the Logs directory on the host side so the C:
// paths used below exist before any DACL is applied.
class SecurityTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Without this directory SetNamedSecurityInfoW on the Logs path would fail with
        // ERROR_FILE_NOT_FOUND, as SetNamedSecurityInfoErrors shows for a missing leaf.
        std::filesystem::create_directories(host("drive_c/ProgramData/Kelvaro/Logs"));
    }

    // PalGetPathSddl returns the count of characters written, without the terminator, or 0 when
    // nothing is recorded; 0 maps to an empty string so tests can compare against WString(). The
    // 512-character buffer is far larger than any SDDL recorded here.
    static WString RecordedSddl(LPCWSTR path) {
        WCHAR buf[512] = {};
        DWORD n = PalGetPathSddl(path, buf, ARRAYSIZE(buf));
        return n ? WString(buf, n) : WString();
    }

    // Applies the hardened DACL to path the way Windows code does and returns SetNamedSecurityInfoW's result.
    static DWORD Apply(LPCWSTR path, SECURITY_INFORMATION info) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        // kHardened is parsed on every call so each test gets its own descriptor; the DACL pointer
        // taken from it points into sd, so sd is freed only after SetNamedSecurityInfoW has used
        // the DACL.
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kHardened, SDDL_REVISION_1, &sd, nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        // Only the DACL is passed; info decides whether it is stored protected, as
        // RecordsTheDaclOfADirectoryPerPath checks.
        DWORD rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(path), SE_FILE_OBJECT, info, nullptr, nullptr, dacl,
                                         nullptr);
        LocalFree(sd);
        return rc;
    }
};

// Each valid row must yield a well-formed self-relative descriptor with the expected DACL presence
// and ACE count; each invalid row must fail with ERROR_INVALID_PARAMETER and a null output. "O:SY"
// has no D: component and so no DACL, while "D:" is a present but empty DACL.
TEST_F(SecurityTest, ConvertsValidAndRefusesBadSddl) {
    const SddlCase cases[] = {
        {kHardened, true, true, 3},
        {u"O:BAG:SYD:(A;;GA;;;WD)", true, true, 1},
        {u"D:PAI(A;OICIID;FA;;;S-1-5-32-544)(D;;FW;;;AN)", true, true, 2},
        {u"O:SY", true, false, 0},
        {u"D:", true, true, 0},
        {u"D:(A;;FA;;SY)", false, false, 0},         // five fields
        {u"D:(Q;;FA;;;SY)", false, false, 0},        // unknown ACE type
        {u"D:(A;;FA;;;ZZ)", false, false, 0},        // unknown SID alias
        {u"D:(A;;FA;;;S-1-)", false, false, 0},      // cut SID
        {u"D:(A;;FA;;;DA)", false, false, 0},        // domain-relative alias
        {u"D:(OA;;FA;;;SY)", false, false, 0},       // object ACEs are not kept
        {u"D:(A;;0x12G;;;SY)", false, false, 0},     // bad hex rights
        {u"D:(A;;FA;;;SY", false, false, 0},         // no closing parenthesis
        {u"X:(A;;FA;;;SY)", false, false, 0},        // unknown component
        {u"D:(A;;FA;;;SY)D:(A;;FA;;;BA)", false, false, 0},  // twice
    };
    for (size_t i = 0; i < ARRAYSIZE(cases); ++i) {
        const SddlCase &c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        // Starts as a non-null junk pointer so the invalid rows prove the call writes nullptr on
        // failure instead of leaving the output alone.
        PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
        ULONG size = 0;
        // Clearing the last error first means the ERROR_INVALID_PARAMETER check can only pass if
        // the failing call set it.
        SetLastError(0);
        BOOL ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, &size);
        ASSERT_EQ(ok != FALSE, c.valid);
        if (!c.valid) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            EXPECT_EQ(sd, nullptr);
            continue;
        }
        EXPECT_TRUE(IsValidSecurityDescriptor(sd));
        // The size output must equal the descriptor's own length so a caller can copy exactly size
        // bytes.
        EXPECT_EQ(GetSecurityDescriptorLength(sd), size);
        // defaulted starts TRUE so the EXPECT_FALSE below proves the call cleared it.
        BOOL present = FALSE, defaulted = TRUE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        EXPECT_EQ(present != FALSE, c.dacl_present);
        EXPECT_FALSE(defaulted);
        if (c.dacl_present) {
            ASSERT_NE(dacl, nullptr);
            EXPECT_EQ(dacl->AceCount, c.ace_count);
        } else {
            // An absent DACL comes back as a null pointer together with present == FALSE.
            EXPECT_EQ(dacl, nullptr);
        }
        // LocalFree returns NULL on success, so the descriptor must be freeable with LocalFree as
        // on Windows.
        EXPECT_EQ(LocalFree(sd), nullptr);
    }
}

// Checks the exact self-relative byte layout of a parsed descriptor, then that converting it back
// reproduces the input text character for character.
TEST_F(SecurityTest, BinaryLayoutRoundTripsToTheSameSddl) {
    const char16_t *text = u"O:BAG:SYD:PAI(A;OICIID;FA;;;BA)(D;;0x1200a9;;;S-1-5-21-1-2-3-1001)S:(AU;SAFA;FA;;;WD)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, &size));
    // Windows layout: header, SACL, DACL, owner, group.
    auto *h = static_cast<SECURITY_DESCRIPTOR_RELATIVE *>(sd);
    // "P" sets SE_DACL_PROTECTED and "AI" sets SE_DACL_AUTO_INHERITED; the S: component adds
    // SE_SACL_PRESENT.
    EXPECT_EQ(h->Control, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_SACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
    // SECURITY_DESCRIPTOR_RELATIVE is 20 bytes (revision, padding, 16-bit control, four 32-bit
    // offsets), so a SACL placed right after the header starts at offset 20.
    EXPECT_EQ(h->Sacl, 20u);
    // Offsets in a self-relative descriptor count from its first byte, hence adding them to sd.
    const BYTE *owner = static_cast<BYTE *>(sd) + h->Owner;
    const BYTE ba[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};  // S-1-5-32-544
    EXPECT_EQ(memcmp(owner, ba, sizeof ba), 0);
    const BYTE *dacl = static_cast<BYTE *>(sd) + h->Dacl;
    EXPECT_EQ(dacl[0], ACL_REVISION);
    // An ACL header is 8 bytes (revision, padding, 16-bit size, 16-bit count, padding), so the
    // first ACE starts at offset 8.
    const BYTE *ace = dacl + 8;
    EXPECT_EQ(ace[0], ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace[1], OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE);
    DWORD mask = 0;
    // The ACE header is 4 bytes (type, flags, 16-bit size), so the mask starts at byte 4; memcpy
    // avoids an unaligned DWORD read.
    memcpy(&mask, ace + 4, 4);
    // FA is stored expanded as FILE_ALL_ACCESS, 0x1F01FF, not as a generic right.
    EXPECT_EQ(mask, 0x1F01FFu);

    LPWSTR back = nullptr;
    ULONG length = 0;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION,
        &back, &length));
    EXPECT_EQ(WString(back), WString(text));
    // The returned length counts the terminating null, so it is one more than the text's size.
    EXPECT_EQ(length, WString(text).size() + 1);
    LocalFree(back);
    // Asking for the DACL alone drops the O:, G: and S: components but keeps the DACL's P and AI
    // flags.
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &back, nullptr));
    EXPECT_EQ(WString(back), WString(W("D:PAI(A;OICIID;FA;;;BA)(D;;0x1200a9;;;S-1-5-21-1-2-3-1001)")));
    LocalFree(back);
    LocalFree(sd);
}

TEST_F(SecurityTest, ConversionArgumentErrors) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Only SDDL_REVISION_1 is accepted; revision 2 fails with ERROR_UNKNOWN_REVISION.
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kHardened, 2, &sd, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kHardened, SDDL_REVISION_1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    BOOL present, defaulted;
    PACL dacl;
    // 64 zero bytes carry revision 0, which is no valid descriptor revision, so
    // GetSecurityDescriptorDacl refuses them with ERROR_INVALID_SECURITY_DESCR.
    char junk[64] = {};
    EXPECT_FALSE(GetSecurityDescriptorDacl(junk, &present, &dacl, &defaulted));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
}

// Checks the per-path record: empty before any write, found under any spelling of the same
// directory, replaced by each later write, and kept apart from other paths.
TEST_F(SecurityTest, RecordsTheDaclOfADirectoryPerPath) {
    // The directory exists, yet with no record PalGetPathSddl returns 0 and sets
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RecordedSddl(W("C:\\ProgramData\\Kelvaro\\Logs")), WString());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    ASSERT_EQ(Apply(W("C:\\ProgramData\\Kelvaro\\Logs"),
                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Same directory under another spelling.
    EXPECT_EQ(RecordedSddl(W("c:/programdata/KELVARO/logs")), WString(kHardened));

    // Without the protection flag the DACL is recorded unprotected; the record is replaced, not added.
    ASSERT_EQ(Apply(W("C:\\ProgramData\\Kelvaro\\Logs"), DACL_SECURITY_INFORMATION), static_cast<DWORD>(ERROR_SUCCESS));
    // The same three ACEs but no P after "D:": a write without the protection flag keeps the
    // entries and clears the protection, and a single record remains.
    EXPECT_EQ(RecordedSddl(W("C:\\ProgramData\\Kelvaro\\Logs")),
              WString(W("D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)")));
    // Another directory has its own record.
    EXPECT_EQ(RecordedSddl(W("C:\\ProgramData\\Kelvaro")), WString());
}

TEST_F(SecurityTest, SetNamedSecurityInfoErrors) {
    // A missing leaf in an existing directory gives ERROR_FILE_NOT_FOUND, while a missing parent
    // gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(Apply(W("C:\\ProgramData\\Kelvaro\\Missing"), DACL_SECURITY_INFORMATION),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Apply(W("C:\\NoSuchParent\\Missing"), DACL_SECURITY_INFORMATION), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A null name is refused with ERROR_INVALID_PARAMETER before any DACL is needed, which is why
    // the DACL argument can be null here.
    EXPECT_EQ(SetNamedSecurityInfoW(nullptr, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Kept as a writable array because SetNamedSecurityInfoW takes an LPWSTR name.
    WCHAR key[] = W("MACHINE\\SOFTWARE\\Kelvaro");
    EXPECT_EQ(SetNamedSecurityInfoW(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(SecurityTest, SetFileSecurityTakesProtectionFromTheDescriptor) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kHardened, SDDL_REVISION_1, &sd, nullptr));
    // Only DACL_SECURITY_INFORMATION is passed, yet the record keeps the P flag, because
    // SetFileSecurityW reads protection from the SE_DACL_PROTECTED bit that "D:P" set in sd.
    EXPECT_TRUE(SetFileSecurityW(W("C:\\ProgramData\\Kelvaro\\Logs"), DACL_SECURITY_INFORMATION, sd));
    EXPECT_EQ(RecordedSddl(W("C:\\ProgramData\\Kelvaro\\Logs")), WString(kHardened));
    // SetFileSecurityW reports failure as FALSE plus the last error, unlike SetNamedSecurityInfoW,
    // which returns the code.
    EXPECT_FALSE(SetFileSecurityW(W("C:\\ProgramData\\Kelvaro\\Missing"), DACL_SECURITY_INFORMATION, sd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    LocalFree(sd);
}

TEST_F(SecurityTest, PathSddlBufferProtocol) {
    ASSERT_EQ(Apply(W("C:\\ProgramData\\Kelvaro\\Logs"), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION),
              static_cast<DWORD>(ERROR_SUCCESS));
    // kHardened has 57 characters, so a full read needs 58 WCHARs including the terminator.
    const DWORD length = static_cast<DWORD>(WString(kHardened).size());
    WCHAR small[8] = {};
    // With 8 WCHARs the call returns the needed size, 58 (length plus terminator), and sets
    // ERROR_INSUFFICIENT_BUFFER; a null buffer with size 0 is the same size query.
    EXPECT_EQ(PalGetPathSddl(W("C:\\ProgramData\\Kelvaro\\Logs"), small, ARRAYSIZE(small)), length + 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(PalGetPathSddl(W("C:\\ProgramData\\Kelvaro\\Logs"), nullptr, 0), length + 1);
    std::vector<WCHAR> exact(length + 1);
    // With exactly 58 WCHARs it succeeds and returns 57, the count without the terminator, and
    // leaves the text null-terminated.
    EXPECT_EQ(PalGetPathSddl(W("C:\\ProgramData\\Kelvaro\\Logs"), exact.data(), length + 1), length);
    EXPECT_EQ(WString(exact.data()), WString(kHardened));
}

// ---- the effective DACL of a path and explicit entries

// The DACL GetNamedSecurityInfoW gives for a path, as SDDL.
WString EffectiveSddl(LPCWSTR path) {
    PACL dacl = reinterpret_cast<PACL>(1);
    PSECURITY_DESCRIPTOR sd = nullptr;
    // GetNamedSecurityInfoW allocates sd and points dacl into it, so only sd is freed.
    DWORD rc = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &sd);
    // On failure the result holds the last decimal digit of the code, e.g. ERROR_PATH_NOT_FOUND
    // (3) becomes "error 3", so a failing path shows up as a readable mismatch in the comparisons.
    if (rc != ERROR_SUCCESS) return u"error " + WString(1, (WCHAR)(u'0' + rc % 10));
    EXPECT_NE(dacl, nullptr);
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
    // A failed conversion leaves text null; the empty string then makes the caller's comparison
    // fail instead of dereferencing null.
    WString out = text ? text : u"";
    LocalFree(text);
    LocalFree(sd);
    return out;
}

// Builds one EXPLICIT_ACCESS_W with a SID trustee for SetEntriesInAclW; ptstrName carries the SID
// pointer itself, so sid must stay alive until the entry is used. Every entry built here has
// TrusteeType TRUSTEE_IS_USER.
EXPLICIT_ACCESS_W Entry(ACCESS_MODE mode, DWORD rights, DWORD inheritance, PSID sid) {
    EXPLICIT_ACCESS_W e{};
    e.grfAccessPermissions = rights;
    e.grfAccessMode = mode;
    e.grfInheritance = inheritance;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.TrusteeType = TRUSTEE_IS_USER;
    e.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    return e;
}

// What the enrolment does to the log directory: read its DACL, merge one entry for the account, write it back.
DWORD ChangeDirectory(LPCWSTR dir, ACCESS_MODE mode, PSID sid) {
    // old points into sd, so sd is freed last, after the merge and the write have used it; merged
    // is a separate allocation made by SetEntriesInAclW.
    PACL old = nullptr, merged = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(dir, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                                     &sd);
    // A failed read is returned unchanged and nothing is merged or written.
    if (rc) return rc;
    // GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE is 0xE0000000, the mask the grant test looks
    // for; SUB_CONTAINERS_AND_OBJECTS_INHERIT lets subdirectories and files inherit it.
    EXPLICIT_ACCESS_W e =
        Entry(mode, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE, SUB_CONTAINERS_AND_OBJECTS_INHERIT, sid);
    rc = SetEntriesInAclW(1, &e, old, &merged);
    // The write runs only when the merge returned 0, so rc is the code of whichever step failed
    // first.
    if (!rc) rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(dir), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, merged, nullptr);
    LocalFree(merged);
    LocalFree(sd);
    return rc;
}

// Adds an account named enrol and a file inside Logs, so the DACL tests have a real SID to grant
// and a child object to inherit entries.
class AclTest : public SecurityTest {
protected:
    void SetUp() override {
        SecurityTest::SetUp();
        ASSERT_EQ(PalAddAccount(nullptr, u"enrol", u"Pw-enrol1", nullptr, nullptr, 0), 0u);
        std::string sid = tw::testing::AccountSid(u"enrol");
        ASSERT_FALSE(sid.empty());
        // sid_ is SECURITY_MAX_SID_SIZE bytes, the most any SID takes, and holds the binary SID
        // that Entry points at.
        memcpy(sid_, sid.data(), sid.size());
        LPWSTR text = nullptr;
        // The string form is what the expected SDDL texts embed for this account.
        ASSERT_TRUE(ConvertSidToStringSidW(sid_, &text));
        sid_text_ = text;
        LocalFree(text);
        // The file gives the inheritance checks a non-container child of Logs.
        std::ofstream(host("drive_c/ProgramData/Kelvaro/Logs/today.log")) << "x";
    }
    BYTE sid_[SECURITY_MAX_SID_SIZE];
    WString sid_text_;
};

TEST_F(AclTest, UnrecordedPathsInheritFromTheDriveRoot) {
    // The drive root holds its entries explicitly (no ID) with AI set; a directory below inherits
    // all three as OICIID, while a file gets them with ID alone, since OI and CI mean nothing on a
    // non-container.
    EXPECT_EQ(EffectiveSddl(u"C:\\"), u"D:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    EXPECT_EQ(EffectiveSddl(u"C:\\ProgramData\\Kelvaro"),
              u"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)");
    EXPECT_EQ(EffectiveSddl(u"C:\\ProgramData\\Kelvaro\\Logs\\today.log"),
              u"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)");
    // Owner and group on request; the outputs need the descriptor.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Asking for the owner alone still needs the descriptor output; owner points into sd, so it is
    // converted before sd is freed.
    ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\ProgramData", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                    nullptr, nullptr, &sd),
              (DWORD)ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(owner, &text));
    // ProgramData is owned by BUILTIN\Administrators.
    EXPECT_EQ(WString(text), u"S-1-5-32-544");
    LocalFree(text);
    LocalFree(sd);
    PACL dacl = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(u"C:\\ProgramData", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, nullptr),
              (DWORD)ERROR_INVALID_PARAMETER);
    // A missing parent folder reads as ERROR_PATH_NOT_FOUND here as well.
    EXPECT_EQ(GetNamedSecurityInfoW(u"C:\\Missing\\x", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
              (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetNamedSecurityInfoW(u"MACHINE\\SOFTWARE", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
              (DWORD)ERROR_NOT_SUPPORTED);
}

TEST_F(AclTest, GrantAndRevokeOnAHardenedDirectoryRoundTrip) {
    const WCHAR *logs = u"C:\\ProgramData\\Kelvaro\\Logs";
    // The protected start keeps entries inherited from the drive root out of the merge.
    ASSERT_EQ(Apply(logs, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(EffectiveSddl(logs), WString(kHardened));

    ASSERT_EQ(ChangeDirectory(logs, SET_ACCESS, sid_), (DWORD)ERROR_SUCCESS);
    // The three generic bits stay generic in the SDDL instead of being mapped to file rights.
    WString granted = u"(A;OICI;0xe0000000;;;" + sid_text_ + u")";  // generic read, write and execute
    WString now = EffectiveSddl(logs);
    EXPECT_NE(now.find(granted), WString::npos) << tw::testing::Narrow(now);
    // The existing SYSTEM entry survives the merge.
    EXPECT_NE(now.find(u"(A;OICI;FA;;;SY)"), WString::npos);
    // Files in it inherit the entry.
    WString file = EffectiveSddl(u"C:\\ProgramData\\Kelvaro\\Logs\\today.log");
    // The file inherits the entry with ID and without OICI.
    EXPECT_NE(file.find(u"(A;ID;0xe0000000;;;" + sid_text_ + u")"), WString::npos) << tw::testing::Narrow(file);

    // Revoking removes the account from the directory and from what the file inherits.
    ASSERT_EQ(ChangeDirectory(logs, REVOKE_ACCESS, sid_), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(EffectiveSddl(logs).find(sid_text_), WString::npos);
    EXPECT_EQ(EffectiveSddl(u"C:\\ProgramData\\Kelvaro\\Logs\\today.log").find(sid_text_), WString::npos);
}

TEST_F(AclTest, SetEntriesInAclMergesAsWindowsDoes) {
    PSECURITY_DESCRIPTOR base = nullptr;
    // Two explicit entries of the account, one of another, and an inherited one.
    WString text = u"D:(A;OICI;FR;;;" + sid_text_ + u")(D;;FW;;;" + sid_text_ + u")(A;;FA;;;SY)(A;ID;FA;;;BA)";
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &base, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL old = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(base, &present, &old, &defaulted));
    // Each row merges one entry into the same old ACL and gives the exact expected SDDL;
    // inheritance 3 is OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE (OICI). In every result explicit
    // denies come first, then explicit allows, then inherited entries, so the account's deny moves
    // ahead of its allow.
    struct Case {
        const char *what;
        ACCESS_MODE mode;
        DWORD rights, inheritance;
        const char16_t *want;  // "%" is the account's SID
    } cases[] = {
        {"grant adds to the entry with the same inheritance", GRANT_ACCESS, 0x40000000, 3,
         u"D:(D;;FW;;;%)(A;OICI;0x40120089;;;%)(A;;FA;;;SY)(A;ID;FA;;;BA)"},
        {"grant with other inheritance adds an entry", GRANT_ACCESS, 0x40000000, 0,
         u"D:(D;;FW;;;%)(A;OICI;FR;;;%)(A;;FA;;;SY)(A;;GW;;;%)(A;ID;FA;;;BA)"},
        {"set replaces allow and deny", SET_ACCESS, 0x80000000, 3, u"D:(A;;FA;;;SY)(A;OICI;GR;;;%)(A;ID;FA;;;BA)"},
        {"deny adds to the deny entry, first", DENY_ACCESS, 0x00010000, 0,
         u"D:(D;;0x130116;;;%)(A;OICI;FR;;;%)(A;;FA;;;SY)(A;ID;FA;;;BA)"},
        {"deny with inheritance is an entry of its own", DENY_ACCESS, 0x00010000, 3,
         u"D:(D;;FW;;;%)(D;OICI;0x10000;;;%)(A;OICI;FR;;;%)(A;;FA;;;SY)(A;ID;FA;;;BA)"},
        {"revoke drops allow entries only", REVOKE_ACCESS, 0, 0, u"D:(D;;FW;;;%)(A;;FA;;;SY)(A;ID;FA;;;BA)"},
        {"not used changes nothing", NOT_USED_ACCESS, 0, 0,
         u"D:(D;;FW;;;%)(A;OICI;FR;;;%)(A;;FA;;;SY)(A;ID;FA;;;BA)"},
    };
    // Worked masks: FR is 0x120089, so granting GENERIC_WRITE (0x40000000) to the OICI allow gives
    // 0x40120089; FW is 0x120116, so denying DELETE (0x10000) on the non-inherited deny gives
    // 0x130116. A different inheritance yields a separate entry instead of a merged mask.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from the same old ACL; merged is a fresh allocation freed at the end of
        // the row.
        EXPLICIT_ACCESS_W e = Entry(c.mode, c.rights, c.inheritance, sid_);
        PACL merged = nullptr;
        ASSERT_EQ(SetEntriesInAclW(1, &e, old, &merged), (DWORD)ERROR_SUCCESS);
        // Wrap the ACL in a descriptor to read it as SDDL.
        SECURITY_DESCRIPTOR_RELATIVE h{};
        std::string sd(sizeof h, '\0');
        h.Revision = SECURITY_DESCRIPTOR_REVISION;
        h.Control = SE_SELF_RELATIVE | SE_DACL_PRESENT;
        h.Dacl = sizeof h;
        memcpy(sd.data(), &h, sizeof h);
        sd.append(reinterpret_cast<const char *>(merged), merged->AclSize);
        LPWSTR out = nullptr;
        ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1,
                                                                         DACL_SECURITY_INFORMATION, &out, nullptr));
        WString want = c.want;
        // Replaces each % with the account's SID string; the loop ends when no % remains.
        for (size_t at; (at = want.find(u'%')) != WString::npos;) want.replace(at, 1, sid_text_);
        EXPECT_EQ(WString(out), want);
        LocalFree(out);
        LocalFree(merged);
    }
    // By name, and refusals.
    EXPLICIT_ACCESS_W byname = Entry(GRANT_ACCESS, GENERIC_READ, 0, nullptr);
    byname.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    WCHAR account[] = u"enrol", nobody[] = u"nobody";
    byname.Trustee.ptstrName = account;
    // merged starts as junk to show that success overwrites it and that failure writes nullptr.
    PACL merged = reinterpret_cast<PACL>(1);
    // With no old ACL the result holds only the one new ACE.
    ASSERT_EQ(SetEntriesInAclW(1, &byname, nullptr, &merged), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(merged->AceCount, 1);
    LocalFree(merged);
    byname.Trustee.ptstrName = nobody;
    merged = reinterpret_cast<PACL>(1);
    // An unknown name fails with ERROR_NONE_MAPPED.
    EXPECT_EQ(SetEntriesInAclW(1, &byname, old, &merged), (DWORD)ERROR_NONE_MAPPED);
    EXPECT_EQ(merged, nullptr);
    // Audit modes belong in a SACL, so SetEntriesInAclW refuses them for a DACL.
    EXPLICIT_ACCESS_W audit = Entry(SET_AUDIT_SUCCESS, GENERIC_READ, 0, sid_);
    EXPECT_EQ(SetEntriesInAclW(1, &audit, old, &merged), (DWORD)ERROR_INVALID_PARAMETER);
    // A null entry list with a count of 1 and a null output pointer are both
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(SetEntriesInAclW(1, nullptr, old, &merged), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetEntriesInAclW(0, nullptr, old, nullptr), (DWORD)ERROR_INVALID_PARAMETER);
    LocalFree(base);
}

}  // namespace
