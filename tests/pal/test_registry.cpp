/*
 * Checks the registry functions against Windows behaviour. It covers 32- and 64-bit views and
 * where HKCR and HKCU lead, the size rules of RegQueryValueEx and RegGetValue, type checks and
 * environment expansion, exact error codes, caseless names, enumeration order, ANSI and wide calls
 * on one store, tree deletion, key security and SDDL, switching the machine root, and concurrent
 * writers in threads and processes. Small helpers wrap common calls and report failures with
 * EXPECT, so a test keeps going and shows every mismatch. The process test reruns this binary as
 * RegistryChild.WritesValues for each writer and checks the merged result after every child exits.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "test_util.h"
#include "wide_string.h"

namespace {

using tw::testing::MachineTest;

class Registry : public MachineTest {};

// Creates or opens path below root with the given access. A failure is recorded by EXPECT and
// leaves the returned handle null. disp, when given, gets whether the key was created or opened.
HKEY Create(HKEY root, const WCHAR *path, REGSAM sam = KEY_ALL_ACCESS, DWORD *disp = nullptr) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &h, disp), ERROR_SUCCESS);
    return h;
}

// Reports whether path opens, closing any handle at once. Only success and ERROR_FILE_NOT_FOUND
// are accepted outcomes; any other code is flagged and counts as absent.
bool Exists(HKEY root, const WCHAR *path, REGSAM sam = KEY_READ) {
    HKEY h = nullptr;
    LSTATUS r = RegOpenKeyExW(root, path, 0, sam, &h);
    if (r == ERROR_SUCCESS) RegCloseKey(h);
    EXPECT_TRUE(r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) << r;
    return r == ERROR_SUCCESS;
}

// The bytes of a wide string, optionally with its terminator.
std::vector<BYTE> Bytes(WStringView s, bool terminated = true) {
    // Two bytes per unit. The terminator's two bytes stay zero from construction, since only the
    // characters are copied: "hello" gives 12 bytes, or 10 unterminated.
    std::vector<BYTE> b((s.size() + (terminated ? 1 : 0)) * 2, 0);
    std::memcpy(b.data(), s.data(), s.size() * 2);
    return b;
}

// Data and size come straight from the vector, so an empty vector stores zero bytes.
LSTATUS Set(HKEY h, const WCHAR *name, DWORD type, const std::vector<BYTE> &data) {
    return RegSetValueExW(h, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

LSTATUS SetDword(HKEY h, const WCHAR *name, DWORD v) {
    return RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
}

// Two calls: a null buffer asks for the size, then the data is read. The vector is cut to the size
// the second call reports.
std::vector<BYTE> Query(HKEY h, const WCHAR *name, DWORD *type = nullptr) {
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(h, name, nullptr, type, nullptr, &size), ERROR_SUCCESS);
    std::vector<BYTE> out(size);
    EXPECT_EQ(RegQueryValueExW(h, name, nullptr, type, out.data(), &size), ERROR_SUCCESS);
    out.resize(size);
    return out;
}

// n goes in as the buffer's capacity in characters and comes back as the name's length without the
// terminator.
WString EnumKey(HKEY h, DWORD i) {
    WCHAR name[256];
    DWORD n = 256;
    EXPECT_EQ(RegEnumKeyExW(h, i, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    return WString(name, n);
}

WString EnumValueName(HKEY h, DWORD i) {
    WCHAR name[256];
    DWORD n = 256;
    EXPECT_EQ(RegEnumValueW(h, i, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    return WString(name, n);
}

// Decimal digits, widened one by one.
WString Wide(int v) {
    std::string s = std::to_string(v);
    return WString(s.begin(), s.end());
}

using tw::testing::ScopedEnv;

TEST_F(Registry, ViewsRedirectSoftwareOnlyAndClassesRootIsMachineClasses) {
    // Each row creates path under root in view and closes it. It then probes probe below
    // probe_root in probe_view; found says whether that open must succeed.
    struct Row {
        HKEY root;
        REGSAM view;
        const WCHAR *path;
        HKEY probe_root;
        REGSAM probe_view;
        const WCHAR *probe;
        bool found;
    } rows[] = {
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, u"SOFTWARE\\Tw32\\A", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY,
         u"SOFTWARE\\WOW6432Node\\Tw32\\A", true},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, u"SOFTWARE\\Tw32\\A", HKEY_LOCAL_MACHINE, 0, u"SOFTWARE\\Tw32", false},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, u"SOFTWARE\\Tw32\\A", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY,
         u"software\\tw32\\a", true},
        // A 64-bit process sees the 64-bit view by default.
        {HKEY_LOCAL_MACHINE, 0, u"SOFTWARE\\Tw64", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, u"SOFTWARE\\Tw64", true},
        {HKEY_LOCAL_MACHINE, 0, u"SOFTWARE\\Tw64", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, u"SOFTWARE\\Tw64", false},
        {HKEY_LOCAL_MACHINE, 0, u"SOFTWARE\\WOW6432Node\\Old", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, u"SOFTWARE\\Old",
         true},
        // Classes is shared by both views, and HKCR is HKLM\SOFTWARE\Classes.
        {HKEY_CLASSES_ROOT, 0, u"CLSID\\{1}", HKEY_LOCAL_MACHINE, 0, u"SOFTWARE\\Classes\\CLSID\\{1}", true},
        {HKEY_CLASSES_ROOT, KEY_WOW64_32KEY, u"CLSID\\{2}", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY,
         u"SOFTWARE\\Classes\\CLSID\\{2}", true},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, u"SOFTWARE\\Classes\\X", HKEY_CLASSES_ROOT, 0, u"X", true},
        // Nothing outside HKLM\SOFTWARE is redirected.
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, u"SYSTEM\\Tw", HKEY_LOCAL_MACHINE, 0, u"SYSTEM\\Tw", true},
        {HKEY_CURRENT_USER, KEY_WOW64_32KEY, u"Software\\Tw", HKEY_CURRENT_USER, KEY_WOW64_64KEY, u"Software\\Tw",
         true},
        // SYSTEM's HKCU is HKU\S-1-5-18.
        {HKEY_CURRENT_USER, 0, u"Software\\Mine", HKEY_USERS, 0, u"S-1-5-18\\Software\\Mine", true},
    };
    for (const Row &r : rows) {
        // Row index in failure messages, from the pointer difference.
        SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
        RegCloseKey(Create(r.root, r.path, KEY_ALL_ACCESS | r.view));
        // In row 0, a key created through the 32-bit view is found under WOW6432Node in the 64-bit
        // view; row 2 finds it again without case.
        EXPECT_EQ(Exists(r.probe_root, r.probe, KEY_READ | r.probe_view), r.found);
    }

    // A handle opened in the 32-bit view keeps it for what is opened and created below it.
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &software),
              ERROR_SUCCESS);
    // The new key takes the parent handle's 32-bit view even though Create asks for no view, so it
    // lands under WOW6432Node.
    RegCloseKey(Create(software, u"Kept"));
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Kept", KEY_READ | KEY_WOW64_64KEY));
    // A relative path through the same handle also resolves in the 32-bit view and finds the key
    // from row 0.
    EXPECT_TRUE(Exists(software, u"Tw32\\A"));
    RegCloseKey(software);

    // RegGetValue and RegDeleteKeyEx take the view too.
    DWORD one = 1, got = 0, size = sizeof got;
    // Writes the value straight into the redirected location through the default view.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Tw32", u"v", REG_DWORD, &one, 4),
              ERROR_SUCCESS);
    // RRF_SUBKEY_WOW6432KEY sends the lookup through the 32-bit view, so SOFTWARE\Tw32 resolves to
    // the key just written.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tw32", u"v", RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY,
                           nullptr, &got, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(got, 1u);
    // Without the flag, the 64-bit SOFTWARE\Tw32 is looked up, which row 1 showed does not exist.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tw32", u"v", RRF_RT_REG_DWORD, nullptr, &got, &size),
              ERROR_FILE_NOT_FOUND);
    // Deleting with KEY_WOW64_32KEY removes the redirected key, so its WOW6432Node path is gone.
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tw32\\A", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Tw32\\A"));
}

TEST_F(Registry, CurrentUserFollowsTheProcessAccount) {
    ScopedEnv account("PAL_ACCOUNT", "alice");
    {
        // With a SID set, HKCU leads to that SID's key under HKEY_USERS.
        ScopedEnv sid("PAL_ACCOUNT_SID", "S-1-5-21-1-2-3-1001");
        RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\A"));
        EXPECT_TRUE(Exists(HKEY_USERS, u"S-1-5-21-1-2-3-1001\\Software\\A"));
    }
    // Outside the inner block only the account name is set. HKCU then leads to .DEFAULT, not to
    // S-1-5-18, which is used when no account is set.
    RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\B"));
    EXPECT_TRUE(Exists(HKEY_USERS, u".DEFAULT\\Software\\B"));
    EXPECT_FALSE(Exists(HKEY_USERS, u"S-1-5-18\\Software\\B"));
}

// A read is the first use of an account's HKEY_CURRENT_USER: the read lays out the account's key, in the middle of
// the lookup, and answers as for any missing value or key.
TEST_F(Registry, AReadIsTheFirstUseOfAnAccountsCurrentUser) {
    ScopedEnv account("PAL_ACCOUNT", "bob");
    DWORD got = 0, size = sizeof got;
    {
        ScopedEnv sid("PAL_ACCOUNT_SID", "S-1-5-21-1-2-3-1002");
        // The read finds nothing and answers ERROR_FILE_NOT_FOUND, yet the account's key under
        // HKEY_USERS now exists.
        EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Tw", u"v", RRF_RT_REG_DWORD, nullptr, &got, &size),
                  ERROR_FILE_NOT_FOUND);
        EXPECT_TRUE(Exists(HKEY_USERS, u"S-1-5-21-1-2-3-1002"));
    }
    ScopedEnv sid("PAL_ACCOUNT_SID", "S-1-5-21-1-2-3-1003");
    // A fresh account's key is laid out empty. Its Software subkey is not found, while the probe
    // itself brings the account key into being.
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software"));
    EXPECT_TRUE(Exists(HKEY_USERS, u"S-1-5-21-1-2-3-1003"));
}

TEST_F(Registry, BufferSizesFollowTheWindowsProtocol) {
    HKEY h = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwSizes");
    // "hello" is stored with its terminator (12 bytes), and "bare" without one (6 bytes).
    ASSERT_EQ(Set(h, u"hello", REG_SZ, Bytes(u"hello")), ERROR_SUCCESS);
    ASSERT_EQ(Set(h, u"bare", REG_SZ, Bytes(u"abc", false)), ERROR_SUCCESS);

    // A null buffer asks for the size; a short one gets ERROR_MORE_DATA, the size, and no data.
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(h, u"hello", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    // 12 bytes: five characters and the terminator, two bytes each.
    EXPECT_EQ(size, 12u);
    BYTE buf[32];
    std::memset(buf, 0xCC, sizeof buf);
    size = 4;
    // 4 bytes is too short. The call returns ERROR_MORE_DATA and sets size to the 12 needed, and
    // the 0xCC fill shows nothing was copied.
    EXPECT_EQ(RegQueryValueExW(h, u"hello", nullptr, nullptr, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(buf[0], 0xCC);
    // A data buffer without a size pointer is refused.
    EXPECT_EQ(RegQueryValueExW(h, u"hello", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);

    // A string stored without its terminator: raw through RegQueryValueEx, terminated through RegGetValue.
    EXPECT_EQ(Query(h, u"bare"), Bytes(u"abc", false));
    size = 0;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"bare", RRF_RT_REG_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
    // RegGetValue counts the terminator it adds: 6 stored bytes plus 2 gives 8.
    EXPECT_EQ(size, 8u);
    // 6 would hold the stored bytes but not the added terminator, so it is too short too.
    size = 6;
    std::memset(buf, 0xCC, sizeof buf);
    EXPECT_EQ(RegGetValueW(h, nullptr, u"bare", RRF_RT_REG_SZ, nullptr, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(buf[0], 0xCC);
    WCHAR text[8];
    size = sizeof text;
    // The subkey-path form opens SOFTWARE\TwSizes itself and returns the same 8 terminated bytes.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwSizes", u"bare", RRF_RT_REG_SZ, &type, text, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(WString(text), u"abc");

    // A multi-string missing its final terminator gets it.
    ASSERT_EQ(Set(h, u"multi", REG_MULTI_SZ, Bytes(WStringView(u"a\0b", 3))), ERROR_SUCCESS);
    size = sizeof text;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"multi", RRF_RT_REG_MULTI_SZ, nullptr, text, &size), ERROR_SUCCESS);
    // RegGetValue appends the missing NUL: 10 bytes, five characters.
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(WString(text, 5), WString(u"a\0b\0\0", 5));
    RegCloseKey(h);
}

TEST_F(Registry, GetValueChecksTypesAndExpandsEnvironmentStrings) {
    HKEY h = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwTypes");
    DWORD d = 7;
    ULONGLONG q = 0x1122334455667788ull;
    ASSERT_EQ(RegSetValueExW(h, u"dword", 0, REG_DWORD, reinterpret_cast<BYTE *>(&d), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(h, u"qword", 0, REG_QWORD, reinterpret_cast<BYTE *>(&q), 8), ERROR_SUCCESS);
    ASSERT_EQ(Set(h, u"bin4", REG_BINARY, {1, 2, 3, 4}), ERROR_SUCCESS);
    ASSERT_EQ(Set(h, u"bin3", REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
    ASSERT_EQ(Set(h, u"none", REG_NONE, {}), ERROR_SUCCESS);
    ASSERT_EQ(Set(h, u"sz", REG_SZ, Bytes(u"x")), ERROR_SUCCESS);
    // TW_REG_DIR is set through ScopedEnv and TW_REG_SET through the Windows call; both must
    // expand.
    ScopedEnv dir("TW_REG_DIR", "/x/y");
    // The same environment as ExpandEnvironmentStrings: the variables every Windows process has, and those the
    // process set itself.
    ASSERT_TRUE(SetEnvironmentVariableW(u"TW_REG_SET", u"set"));
    // Names expand without case. An unknown name and a lone trailing % stay as written, and
    // %SystemRoot% is one of the variables every process has.
    const WCHAR exp[] = u"%TW_REG_DIR%\\a;%tw_reg_dir%;%NO_SUCH_TW_VAR%;%SystemRoot%;%TW_REG_SET%;100%";
    const WCHAR expanded[] = u"/x/y\\a;/x/y;%NO_SUCH_TW_VAR%;C:\\Windows;set;100%";
    ASSERT_EQ(Set(h, u"exp", REG_EXPAND_SZ, Bytes(exp)), ERROR_SUCCESS);

    // Each row reads value with flags and expects rc. Sizes are in bytes with any terminator, so
    // "x" is 4.
    struct Row {
        const WCHAR *value;
        DWORD flags;
        LSTATUS rc;
        DWORD type, size;
    } rows[] = {
        {u"dword", RRF_RT_REG_DWORD, ERROR_SUCCESS, REG_DWORD, 4},
        {u"dword", RRF_RT_DWORD, ERROR_SUCCESS, REG_DWORD, 4},
        {u"dword", RRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE, 0, 0},
        {u"qword", RRF_RT_QWORD, ERROR_SUCCESS, REG_QWORD, 8},
        {u"qword", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, 0, 0},
        {u"bin4", RRF_RT_DWORD, ERROR_SUCCESS, REG_BINARY, 4},
        {u"bin3", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, 0},
        {u"bin3", RRF_RT_REG_BINARY, ERROR_SUCCESS, REG_BINARY, 3},
        {u"none", RRF_RT_REG_NONE, ERROR_SUCCESS, REG_NONE, 0},
        {u"sz", RRF_RT_ANY, ERROR_SUCCESS, REG_SZ, 4},
        {u"sz", RRF_RT_REG_MULTI_SZ, ERROR_UNSUPPORTED_TYPE, 0, 0},
        {u"missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, 0},
        {u"sz", 0, ERROR_INVALID_PARAMETER, 0, 0},
        // Expanded text is REG_SZ; REG_EXPAND_SZ alone is only valid without expansion.
        {u"exp", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, 0},
        {u"exp", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ, sizeof exp},
        {u"exp", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, sizeof expanded},
    };
    // RRF_RT_DWORD also accepts a 4-byte REG_BINARY, but a 3-byte one gives
    // ERROR_DATATYPE_MISMATCH rather than ERROR_UNSUPPORTED_TYPE. Flags with no type bit are
    // invalid.
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
        BYTE buf[256];
        // 256 bytes is enough for every value here, so a success is never cut short.
        DWORD type = 0, size = sizeof buf;
        EXPECT_EQ(RegGetValueW(h, nullptr, r.value, r.flags, &type, buf, &size), r.rc);
        // Type and size are checked only on success, since the failing rows leave them
        // unspecified.
        if (r.rc == ERROR_SUCCESS) {
            EXPECT_EQ(type, r.type);
            EXPECT_EQ(size, r.size);
        }
    }

    WCHAR text[64];
    DWORD size = sizeof text;
    ASSERT_EQ(RegGetValueW(h, nullptr, u"exp", RRF_RT_REG_SZ, nullptr, text, &size), ERROR_SUCCESS);
    EXPECT_EQ(WString(text), expanded);
    // Removes the variable so it does not reach later tests in this process.
    SetEnvironmentVariableW(u"TW_REG_SET", nullptr);

    // RRF_ZEROONFAILURE clears the caller's buffer on any failure.
    BYTE buf[8];
    std::memset(buf, 0xCC, sizeof buf);
    size = sizeof buf;
    // A type mismatch zeroes all 8 bytes that size allowed.
    EXPECT_EQ(RegGetValueW(h, nullptr, u"dword", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr, buf, &size),
              ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 8), std::vector<BYTE>(8, 0));
    std::memset(buf, 0xCC, sizeof buf);
    // Size 2 for an 8-byte QWORD gives ERROR_MORE_DATA and sets size to 8. Only the first 2 bytes
    // are zeroed, so buf[2] keeps its fill.
    size = 2;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"qword", RRF_RT_QWORD | RRF_ZEROONFAILURE, nullptr, buf, &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[2], 0xCC);
    RegCloseKey(h);
}

TEST_F(Registry, ErrorCodesMatchWindows) {
    // rw gets subkeys Sub, Closed and Doomed and a single value v. The past-the-end cases rely on
    // this: three key indexes and one value index.
    HKEY rw = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwErr");
    RegCloseKey(Create(rw, u"Sub\\Deeper"));
    ASSERT_EQ(SetDword(rw, u"v", 1), ERROR_SUCCESS);
    HKEY ro = nullptr, wo = nullptr, closed = Create(rw, u"Closed"), doomed = Create(rw, u"Doomed");
    // A null subkey and an empty one both reopen rw itself, here read-only and write-only.
    ASSERT_EQ(RegOpenKeyExW(rw, nullptr, 0, KEY_READ, &ro), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(rw, u"", 0, KEY_SET_VALUE, &wo), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    // The key is deleted by a differently cased name while doomed stays open. The key created next
    // is a new key, so doomed still refers to the deleted one.
    ASSERT_EQ(RegDeleteKeyW(rw, u"doomed"), ERROR_SUCCESS);
    RegCloseKey(Create(rw, u"Doomed"));  // a new key of the same name is another key

    DWORD v = 0, size = sizeof v, type = 0;
    WCHAR name[64];
    DWORD n = 64;
    // Sentinel 1 shows whether a failing open wrote to out.
    HKEY out = reinterpret_cast<HKEY>(1);
    struct Case {
        const char *what;
        std::function<LSTATUS()> call;
        LSTATUS want;
    } cases[] = {
        {"open a missing key", [&] { return RegOpenKeyExW(rw, u"Nope", 0, KEY_READ, &out); }, ERROR_FILE_NOT_FOUND},
        {"open with a leading backslash", [&] { return RegOpenKeyExW(rw, u"\\Sub", 0, KEY_READ, &out); },
         ERROR_BAD_PATHNAME},
        {"query a missing value", [&] { return RegQueryValueExW(rw, u"nope", nullptr, &type, nullptr, &size); },
         ERROR_FILE_NOT_FOUND},
        {"delete a missing value", [&] { return RegDeleteValueW(rw, u"nope"); }, ERROR_FILE_NOT_FOUND},
        {"delete a missing key", [&] { return RegDeleteKeyW(rw, u"Nope"); }, ERROR_FILE_NOT_FOUND},
        {"use a closed handle", [&] { return RegQueryValueExW(closed, u"v", nullptr, &type, nullptr, &size); },
         ERROR_INVALID_HANDLE},
        {"close a closed handle", [&] { return RegCloseKey(closed); }, ERROR_INVALID_HANDLE},
        {"use a garbage handle",
         [&] { return RegSetValueExW((HKEY)(uintptr_t)0x12345, u"v", 0, REG_DWORD, (BYTE *)&v, 4); },
         ERROR_INVALID_HANDLE},
        {"use a null handle", [&] { return RegOpenKeyExW(nullptr, u"x", 0, KEY_READ, &out); }, ERROR_INVALID_HANDLE},
        {"write through a read handle", [&] { return SetDword(ro, u"v", 2); }, ERROR_ACCESS_DENIED},
        {"delete a value through a read handle", [&] { return RegDeleteValueW(ro, u"v"); }, ERROR_ACCESS_DENIED},
        {"create a subkey through a read handle",
         [&] { return RegCreateKeyExW(ro, u"New", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr); },
         ERROR_ACCESS_DENIED},
        {"read through a write-only handle", [&] { return RegQueryValueExW(wo, u"v", nullptr, &type, nullptr, &size); },
         ERROR_ACCESS_DENIED},
        {"enumerate keys through a write-only handle",
         [&] { n = 64; return RegEnumKeyExW(wo, 0, name, &n, nullptr, nullptr, nullptr, nullptr); },
         ERROR_ACCESS_DENIED},
        {"enumerate keys past the end",
         [&] { n = 64; return RegEnumKeyExW(rw, 3, name, &n, nullptr, nullptr, nullptr, nullptr); },
         ERROR_NO_MORE_ITEMS},
        {"enumerate values past the end",
         [&] { n = 64; return RegEnumValueW(rw, 1, name, &n, nullptr, nullptr, nullptr, nullptr); },
         ERROR_NO_MORE_ITEMS},
        {"name buffer too small",
         [&] { n = 3; return RegEnumKeyExW(rw, 0, name, &n, nullptr, nullptr, nullptr, nullptr); },
         ERROR_MORE_DATA},
        {"delete a key that has subkeys", [&] { return RegDeleteKeyW(rw, u"Sub"); }, ERROR_ACCESS_DENIED},
        {"delete a hive root", [&] { return RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE"); }, ERROR_ACCESS_DENIED},
        {"read a deleted key", [&] { return RegQueryValueExW(doomed, u"v", nullptr, &type, nullptr, &size); },
         ERROR_KEY_DELETED},
        {"write a deleted key", [&] { return SetDword(doomed, u"v", 1); }, ERROR_KEY_DELETED},
        {"create below a deleted key",
         [&] { return RegCreateKeyExW(doomed, u"x", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr); },
         ERROR_KEY_DELETED},
        {"enumerate a deleted key",
         [&] { n = 64; return RegEnumKeyExW(doomed, 0, name, &n, nullptr, nullptr, nullptr, nullptr); },
         ERROR_KEY_DELETED},
        {"reserved must be null", [&] { return RegQueryValueExW(rw, u"v", &v, &type, nullptr, &size); },
         ERROR_INVALID_PARAMETER},
        // An existing key opens through a read handle: creating needs the right, opening does not.
        {"create an existing key through a read handle",
         [&] {
             // On an existing key, creating through a read handle just opens it. The handle is
             // closed so the case leaves nothing open.
             LSTATUS r = RegCreateKeyExW(ro, u"Sub", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr);
             if (r == ERROR_SUCCESS) RegCloseKey(out);
             return r;
         },
         ERROR_SUCCESS},
    };
    for (const Case &c : cases) {
        // The sentinel catches any call that writes the last error.
        SetLastError(4242);  // registry functions report through their result only
        out = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(c.call(), c.want) << c.what;
        EXPECT_EQ(GetLastError(), 4242u) << c.what;
        // Only rows that start with "open" and expect ERROR_FILE_NOT_FOUND check that the failed
        // open set out to null; here that is only "open a missing key".
        if (c.want == ERROR_FILE_NOT_FOUND && std::string(c.what).rfind("open", 0) == 0) {
            EXPECT_EQ(out, nullptr);
        }
    }
    // The refused deletion of Sub left its subtree whole.
    EXPECT_TRUE(Exists(rw, u"Sub\\Deeper"));
    // Each handle still open is closed once; closed was already closed above.
    for (HKEY h : {rw, ro, wo, doomed}) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    // Closing a predefined root succeeds.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepIt) {
    HKEY root = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwNames");
    DWORD disp = 0;
    RegCloseKey(Create(root, u"MixedCase", KEY_ALL_ACCESS, &disp));
    EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
    // The same name in another case reports REG_OPENED_EXISTING_KEY.
    RegCloseKey(Create(root, u"MIXEDcase", KEY_ALL_ACCESS, &disp));
    EXPECT_EQ(disp, (DWORD)REG_OPENED_EXISTING_KEY);
    // Each pair names one key in two cases. The first part is created and the part after '|' must
    // open it, so case folding reaches beyond ASCII.
    for (const WCHAR *pair : {u"Ärger|äRGER", u"Ключ|кЛЮЧ", u"Ωmega|ωMEGA", u"Łódź|łÓDŹ"}) {
        WString p(pair);
        WString a = p.substr(0, p.find(u'|')), b = p.substr(p.find(u'|') + 1);
        RegCloseKey(Create(root, a.c_str()));
        EXPECT_TRUE(Exists(root, b.c_str()));
    }
    // Folding covers case only, so the unaccented spelling is another name.
    EXPECT_FALSE(Exists(root, u"Arger"));

    // Enumeration gives names as created, sorted without case.
    RegCloseKey(Create(root, u"b"));
    RegCloseKey(Create(root, u"A"));
    std::vector<WString> keys;
    // Seven keys: A, b, MixedCase and the four from the pairs, each with the spelling it was
    // created with.
    for (DWORD i = 0; i < 7; ++i) keys.push_back(EnumKey(root, i));
    EXPECT_EQ(keys, (std::vector<WString>{u"A", u"b", u"MixedCase", u"Ärger", u"Łódź", u"Ωmega", u"Ключ"}));

    // A value rewritten under another case keeps its first name.
    ASSERT_EQ(SetDword(root, u"ValueName", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(root, u"valuename", 2), ERROR_SUCCESS);
    // Rewriting under another case changes the data, not the stored name.
    EXPECT_EQ(EnumValueName(root, 0), u"ValueName");
    DWORD v = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(root, u"VALUENAME", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
    // The default value is the empty name; null and "" are the same value.
    ASSERT_EQ(Set(root, nullptr, REG_SZ, Bytes(u"dflt")), ERROR_SUCCESS);
    EXPECT_EQ(Query(root, u""), Bytes(u"dflt"));
    // Values enumerate in creation order, not sorted: the default value, made second, comes at
    // index 1.
    EXPECT_EQ(EnumValueName(root, 1), u"");
    RegCloseKey(root);
}

TEST_F(Registry, EnumerationOrderIsStableWhileValuesAreRewritten) {
    HKEY h = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwOrder");
    // v0 to v5 in order. The changes that follow must not reorder the survivors.
    for (const WCHAR *n : {u"v0", u"v1", u"v2", u"v3", u"v4", u"v5"}) ASSERT_EQ(SetDword(h, n, 0), ERROR_SUCCESS);
    // Changing v2's type keeps its place.
    ASSERT_EQ(Set(h, u"v2", REG_SZ, Bytes(u"now a string")), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(h, u"v4"), ERROR_SUCCESS);
    // Deleting v4 closes its gap, and the new v6 goes last.
    ASSERT_EQ(SetDword(h, u"v6", 6), ERROR_SUCCESS);
    // Rewriting as V0 keeps v0's place and spelling.
    ASSERT_EQ(SetDword(h, u"V0", 9), ERROR_SUCCESS);
    std::vector<WString> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[16];
        DWORD n = 16, type = 0;
        BYTE data[64];
        DWORD size = sizeof data;
        LSTATUS r = RegEnumValueW(h, i, name, &n, nullptr, &type, data, &size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        names.push_back(WString(name, n));
        if (names.back() == u"v2") {
            EXPECT_EQ(type, (DWORD)REG_SZ);
        }
    }
    EXPECT_EQ(names, (std::vector<WString>{u"v0", u"v1", u"v2", u"v3", u"v5", u"v6"}));

    // Short buffers during enumeration: the name, then the data.
    WCHAR name[2];
    // A 2-character buffer cannot take "v0" and its terminator.
    DWORD n = 2, size = 1;
    BYTE data[1];
    EXPECT_EQ(RegEnumValueW(h, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    n = 3;
    WCHAR name3[3];
    // The name "v2" fits in 3 characters, but "now a string" needs 13 characters, 26 bytes,
    // against a 1-byte buffer; size reports 26.
    EXPECT_EQ(RegEnumValueW(h, 2, name3, &n, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 26u);

    // Counts and longest names and data.
    RegCloseKey(Create(h, u"LongerSubkeyName"));
    RegCloseKey(Create(h, u"S"));
    DWORD subkeys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0, sd = 0;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &values, &max_name,
                               &max_data, &sd, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 2u);
    // "LongerSubkeyName" is 16 characters. Lengths leave out the terminator, as max_name's 2 for
    // two-character value names also shows.
    EXPECT_EQ(max_sub, 16u);
    EXPECT_EQ(values, 6u);
    EXPECT_EQ(max_name, 2u);
    // 26 is the longest data, v2's string.
    EXPECT_EQ(max_data, 26u);
    // sd is the size of the key's security descriptor, more than a bare 20-byte header. A nonzero
    // written shows the write time was set.
    EXPECT_GT(sd, 20u);
    EXPECT_NE(written.dwHighDateTime, 0u);
    RegCloseKey(h);
}

TEST_F(Registry, AnsiAndWideFunctionsShareTheStore) {
    HKEY h = nullptr;
    // Narrow names and data are taken in the source's encoding, and the wide calls below must see
    // the same characters.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TwAnsi\\Ünïcode", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &h, nullptr),
              ERROR_SUCCESS);
    const char hello[] = "héllo";  // 6 bytes and the terminator
    ASSERT_EQ(RegSetValueExA(h, "Grüße", 0, REG_SZ, reinterpret_cast<const BYTE *>(hello), sizeof hello),
              ERROR_SUCCESS);
    DWORD type = 0;
    // The wide read finds the value under another non-ASCII case and returns the data converted to
    // wide with its terminator.
    EXPECT_EQ(Query(h, u"GRÜßE", &type), Bytes(u"héllo"));
    EXPECT_EQ(type, (DWORD)REG_SZ);

    ASSERT_EQ(Set(h, u"multi", REG_MULTI_SZ, Bytes(WStringView(u"a\0bé\0", 5))), ERROR_SUCCESS);
    ASSERT_EQ(Set(h, u"bare", REG_SZ, Bytes(u"abc", false)), ERROR_SUCCESS);
    struct Row {
        const char *name;
        bool get;  // RegGetValueA, else RegQueryValueExA
        std::string want;
    } rows[] = {
        {"grüße", false, std::string("héllo", sizeof hello)},
        {"multi", false, std::string("a\0bé\0\0", 7)},
        {"bare", false, "abc"},
        {"bare", true, std::string("abc", 4)},
    };
    // Each row asks for the size with a null buffer, then reads into 32 bytes; both sizes must
    // match the expected narrow bytes. "a\0bé\0" comes back as 7 bytes, with é taking two. "bare"
    // stays 3 raw bytes but gains a terminator, making 4, through RegGetValueA.
    for (const Row &r : rows) {
        char buf[32];
        DWORD size = 0;
        LSTATUS rc = r.get ? RegGetValueA(h, nullptr, r.name, RRF_RT_ANY, nullptr, nullptr, &size)
                           : RegQueryValueExA(h, r.name, nullptr, nullptr, nullptr, &size);
        ASSERT_EQ(rc, ERROR_SUCCESS) << r.name;
        EXPECT_EQ(size, r.want.size()) << r.name;
        size = sizeof buf;
        rc = r.get ? RegGetValueA(h, nullptr, r.name, RRF_RT_ANY, nullptr, buf, &size)
                   : RegQueryValueExA(h, r.name, nullptr, nullptr, (BYTE *)buf, &size);
        ASSERT_EQ(rc, ERROR_SUCCESS) << r.name;
        EXPECT_EQ(std::string(buf, size), r.want) << r.name;
    }

    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwAnsi", 0, KEY_READ, &parent), ERROR_SUCCESS);
    // Key names come back in the same encoding, wide from the wide call and narrow bytes from the
    // narrow call.
    EXPECT_EQ(EnumKey(parent, 0), u"Ünïcode");
    char aname[32];
    DWORD n = sizeof aname;
    ASSERT_EQ(RegEnumKeyExA(parent, 0, aname, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(aname, n), "Ünïcode");
    RegCloseKey(parent);
    RegCloseKey(h);
}

TEST_F(Registry, DeleteTreeTakesEverythingBelow) {
    HKEY a = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwTree\\a");
    HKEY c = Create(a, u"b\\c");
    ASSERT_EQ(SetDword(a, u"va", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(c, u"vc", 1), ERROR_SUCCESS);
    RegCloseKey(Create(a, u"b\\d\\e"));

    // "B" names b without case. The whole subtree b, c, d, e goes, with c's value.
    EXPECT_EQ(RegDeleteTreeW(a, u"B"), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(a, u"b"));
    // The handle to the removed c now gets ERROR_KEY_DELETED.
    EXPECT_EQ(SetDword(c, u"vc", 2), ERROR_KEY_DELETED);
    // Nothing is left to delete.
    EXPECT_EQ(RegDeleteTreeW(a, u"b"), ERROR_FILE_NOT_FOUND);

    // Without a subkey the key stays and loses its contents, which needs the rights to do that.
    RegCloseKey(Create(a, u"x\\y"));
    HKEY ro = nullptr;
    ASSERT_EQ(RegOpenKeyExW(a, nullptr, 0, KEY_READ, &ro), ERROR_SUCCESS);
    // Clearing needs write access, so a read handle is refused.
    EXPECT_EQ(RegDeleteTreeW(ro, nullptr), ERROR_ACCESS_DENIED);
    // A null subkey empties a: x\y and the value va go, and a stays.
    EXPECT_EQ(RegDeleteTreeW(a, nullptr), ERROR_SUCCESS);
    // Seeded with 9, so a count of 0 proves the call wrote both.
    DWORD subkeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(a, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 0u);
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwTree\\a"));
    for (HKEY h : {a, c, ro}) RegCloseKey(h);
}

// A self-relative descriptor laid out as the store keeps it: header, DACL, owner, group.
std::vector<BYTE> Descriptor() {
    // Writes a DWORD at a byte offset in native order.
    auto put32 = [](std::vector<BYTE> &b, size_t at, DWORD v) { std::memcpy(&b[at], &v, 4); };
    std::vector<BYTE> owner = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xF4, 1, 0, 0};
    std::vector<BYTE> group = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    std::vector<BYTE> ace = {0, 0, 20, 0, 0x3F, 0, 0x0F, 0};  // allow KEY_ALL_ACCESS to SYSTEM
    ace.insert(ace.end(), group.begin(), group.end());
    std::vector<BYTE> dacl = {2, 0, 28, 0, 1, 0, 0, 0};
    dacl.insert(dacl.end(), ace.begin(), ace.end());
    // A 20-byte header. The offsets written at 16, 4 and 8 point at the DACL, owner and group
    // appended after it.
    std::vector<BYTE> sd(20, 0);
    sd.reserve(20 + dacl.size() + owner.size() + group.size());
    sd[0] = 1;
    sd[2] = 0x04;  // DACL present
    sd[3] = 0x80;  // self-relative
    // The DACL vector is 8 + 20 = 28 bytes and starts at 20. The owner then starts at 48 and is 28
    // bytes, and the group starts at 76, for 88 bytes in all.
    put32(sd, 16, 20);
    sd.insert(sd.end(), dacl.begin(), dacl.end());
    put32(sd, 4, static_cast<DWORD>(sd.size()));
    sd.insert(sd.end(), owner.begin(), owner.end());
    put32(sd, 8, static_cast<DWORD>(sd.size()));
    sd.insert(sd.end(), group.begin(), group.end());
    return sd;
}

TEST_F(Registry, KeySecurityIsStoredAndReadBack) {
    HKEY h = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwSec");
    const SECURITY_INFORMATION all =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    std::vector<BYTE> sd = Descriptor();
    // All three parts come from the hand-built descriptor.
    ASSERT_EQ(RegSetKeySecurity(h, all, sd.data()), ERROR_SUCCESS);

    DWORD size = 0;
    // A null buffer reports the needed size, the full 88 bytes.
    EXPECT_EQ(RegGetKeySecurity(h, all, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, sd.size());
    std::vector<BYTE> back(size);
    ASSERT_EQ(RegGetKeySecurity(h, all, back.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(back, sd);

    // Only the parts asked for: the owner alone.
    size = static_cast<DWORD>(back.size());
    // With the owner alone, the result is 48 bytes: the header and the 28-byte owner right after
    // it. The offset words at 4..19 hold 20 for the owner and zero for group, SACL and DACL.
    ASSERT_EQ(RegGetKeySecurity(h, OWNER_SECURITY_INFORMATION, back.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 20u + 28u);
    DWORD off[4];
    std::memcpy(off, &back[4], sizeof off);
    EXPECT_EQ(off[0], 20u);
    EXPECT_EQ(off[1] | off[2] | off[3], 0u);
    // The owner bytes equal those at 48..76 of the original.
    EXPECT_EQ(std::vector<BYTE>(back.begin() + 20, back.begin() + 48),
              std::vector<BYTE>(sd.begin() + 48, sd.begin() + 76));

    // Setting one part keeps the others.
    HKEY other = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwSec2");
    std::vector<BYTE> dflt(256);
    size = 256;
    // Reads the owner a freshly created key gets and puts it on h in place of the hand-built one.
    ASSERT_EQ(RegGetKeySecurity(other, OWNER_SECURITY_INFORMATION, dflt.data(), &size), ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeySecurity(h, OWNER_SECURITY_INFORMATION, dflt.data()), ERROR_SUCCESS);
    size = static_cast<DWORD>(back.size());
    // The DACL alone sits at 20..48 and still matches the original's bytes there.
    ASSERT_EQ(RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, back.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(back.begin() + 20, back.begin() + 48),
              std::vector<BYTE>(sd.begin() + 20, sd.begin() + 48));

    HKEY ro = nullptr;
    ASSERT_EQ(RegOpenKeyExW(h, nullptr, 0, KEY_READ, &ro), ERROR_SUCCESS);
    // Changing security through a read handle is refused, through the SDDL call too.
    EXPECT_EQ(RegSetKeySecurity(ro, DACL_SECURITY_INFORMATION, sd.data()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(PalRegSetKeySddl(ro, u"D:"), ERROR_ACCESS_DENIED);
    BYTE bad[20] = {7};
    // A 20-byte block with an unknown first byte is rejected as a descriptor.
    EXPECT_EQ(RegSetKeySecurity(h, all, bad), ERROR_INVALID_SECURITY_DESCR);

    // A descriptor given at creation is the key's.
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd.data(), FALSE};
    HKEY made = nullptr;
    ASSERT_EQ(RegCreateKeyExW(h, u"Made", 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &made, nullptr), ERROR_SUCCESS);
    size = static_cast<DWORD>(back.size());
    ASSERT_EQ(RegGetKeySecurity(made, all, back.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(back.begin(), back.begin() + size), sd);

    // SDDL text is kept beside it.
    const WCHAR sddl[] = u"O:BAG:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BU)";
    WCHAR text[64];
    DWORD n = 64;
    // No SDDL is stored yet.
    EXPECT_EQ(PalRegGetKeySddl(h, text, &n), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(PalRegSetKeySddl(h, sddl), ERROR_SUCCESS);
    n = 0;
    // With a null buffer, n becomes the length in characters including the terminator.
    EXPECT_EQ(PalRegGetKeySddl(h, nullptr, &n), ERROR_SUCCESS);
    EXPECT_EQ(n, ARRAYSIZE(sddl));
    n = 5;
    // 5 is too short: the call returns ERROR_MORE_DATA and the needed length.
    EXPECT_EQ(PalRegGetKeySddl(h, text, &n), ERROR_MORE_DATA);
    EXPECT_EQ(n, ARRAYSIZE(sddl));
    // The SDDL can be read through the read handle.
    ASSERT_EQ(PalRegGetKeySddl(ro, text, &n), ERROR_SUCCESS);
    EXPECT_EQ(WString(text), sddl);
    for (HKEY k : {h, other, ro, made}) RegCloseKey(k);
}

TEST_F(Registry, FollowsPalRootAndFailsCleanlyWithoutIt) {
    HKEY h = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwFirst");
    // root() is the machine this test started on. After MakeFreshMachine, HKLM no longer shows
    // TwFirst.
    std::string first = root();
    std::string second = tw::testing::MakeFreshMachine();
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwFirst"));
    EXPECT_EQ(SetDword(h, u"v", 1), ERROR_INVALID_HANDLE);  // a handle into the other machine
    {
        // With PAL_ROOT unset and the state reset, registry access fails with
        // ERROR_REGISTRY_IO_FAILED.
        ScopedEnv none("PAL_ROOT", nullptr);
        PalResetProcessState();  // the machine root is read once per reset, as every facility reads it
        HKEY out = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &out), ERROR_REGISTRY_IO_FAILED);
    }
    // Back to the first root. After the reset, h, which was opened there, works again below.
    setenv("PAL_ROOT", first.c_str(), 1);
    PalResetProcessState();
    tw::testing::RemoveMachine(second);
    setenv("PAL_ROOT", first.c_str(), 1);
    EXPECT_EQ(SetDword(h, u"v", 1), ERROR_SUCCESS);  // same machine again: the handle still works
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST_F(Registry, ThreadsWritingAtOnceLoseNothing) {
    // This handle is used by all eight threads.
    HKEY shared = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwThreads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each of 8 threads opens its own handle to the same key and writes 50 values named
        // t<thread>_<i>; for example, t3_7 holds 3007.
        threads.emplace_back([t, shared] {
            HKEY own = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwThreads", 0, KEY_ALL_ACCESS, &own),
                      ERROR_SUCCESS);
            for (DWORD i = 0; i < 50; ++i) {
                WString name = WString(u"t").append(Wide(t)).append(u"_").append(Wide(i));
                DWORD v = t * 1000 + i, got = 0, size = 4;
                HKEY via = i % 2 ? own : shared;  // both handles, one key
                ASSERT_EQ(RegSetValueExW(via, name.c_str(), 0, REG_DWORD, (BYTE *)&v, 4), ERROR_SUCCESS);
                // Each value is read back at once through the thread's own handle, whichever
                // handle wrote it.
                ASSERT_EQ(RegQueryValueExW(own, name.c_str(), nullptr, nullptr, (BYTE *)&got, &size), ERROR_SUCCESS);
                ASSERT_EQ(got, v);
            }
            RegCloseKey(own);
        });
    }
    for (auto &t : threads) t.join();
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(shared, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // 8 × 50 = 400 distinct names, so any lost write lowers the count.
    EXPECT_EQ(values, 400u);
    RegCloseKey(shared);
}

constexpr int kWriters = 4, kPerWriter = 200;

TEST_F(Registry, ProcessesWritingAtOnceLoseNothing) {
    // Created before the children start, since they only open it.
    HKEY h = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TwProcs");
    std::vector<pid_t> kids;
    for (int i = 0; i < kWriters; ++i)
        kids.push_back(tw::testing::SpawnChild(tw::testing::SelfAsChild("RegistryChild.WritesValues"),
                                               {{"TW_CHILD_ROLE", "writer"}, {"TW_WRITER_INDEX", std::to_string(i)}}));
    for (pid_t pid : kids) {
        ASSERT_GT(pid, 0);
        EXPECT_EQ(tw::testing::WaitChild(pid, 120000), 0);
    }
    // Every p<i>_<n> must hold i * 10000 + n; for example, p2_15 holds 20015.
    for (int i = 0; i < kWriters; ++i) {
        for (int n = 0; n < kPerWriter; ++n) {
            std::string name = std::string("p").append(std::to_string(i)).append("_").append(std::to_string(n));
            DWORD v = 0, size = 4;
            ASSERT_EQ(RegQueryValueExA(h, name.c_str(), nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS) << name;
            EXPECT_EQ(v, static_cast<DWORD>(i * 10000 + n));
        }
    }
    DWORD values = 0, last = 0, size = 4;
    ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // 800 values plus "shared". The Ready check-ins live in a subkey and are not counted.
    EXPECT_EQ(values, static_cast<DWORD>(kWriters * kPerWriter + 1));  // and "shared"
    ASSERT_EQ(RegQueryValueExW(h, u"shared", nullptr, nullptr, (BYTE *)&last, &size), ERROR_SUCCESS);
    // Each writer's last write to "shared" is at n = 199, so whichever came last leaves 199 modulo
    // 10000.
    EXPECT_EQ(last % 10000, static_cast<DWORD>(kPerWriter - 1));  // some writer's last write
    DWORD made = 0, leaves = 0;
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(h, u"Made", 0, KEY_READ, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &made, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // k0 through k9: every writer made the same ten keys, and none may appear twice.
    EXPECT_EQ(made, 10u);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExW(h, u"Made\\k9", 0, KEY_READ, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &leaves, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // k9 collects leaf n for n % 10 == 9, 20 of the 200. All four writers make each one, but each
    // must be there once.
    EXPECT_EQ(leaves, static_cast<DWORD>(kPerWriter / 10));
    RegCloseKey(k);
    RegCloseKey(h);
}

TEST(RegistryChild, WritesValues) {
    TW_CHILD_ROLE_ONLY("writer");
    int index = atoi(getenv("TW_WRITER_INDEX"));
    HKEY h = nullptr;
    // Opened for setting values only; the Made keys are created from HKEY_LOCAL_MACHINE by full
    // path.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TwProcs", 0, KEY_SET_VALUE, &h), ERROR_SUCCESS);
    // Start together: each writer checks in, then waits (bounded) for the others.
    HKEY ready = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TwProcs\\Ready", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &ready, nullptr),
              ERROR_SUCCESS);
    // An empty REG_NONE value named by the writer index marks its arrival.
    ASSERT_EQ(RegSetValueExA(ready, std::to_string(index).c_str(), 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls Ready's value count until all 4 writers have checked in, failing after 30 seconds.
    for (DWORD count = 0; count < kWriters;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the other writers did not start";
        ASSERT_EQ(RegQueryInfoKeyW(ready, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                                   nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        std::this_thread::yield();
    }
    RegCloseKey(ready);
    for (int n = 0; n < kPerWriter; ++n) {
        std::string name = "p" + std::to_string(index) + "_" + std::to_string(n);
        // For example, writer 3 with n = 42 writes p3_42 = 30042.
        DWORD v = index * 10000 + n;
        ASSERT_EQ(RegSetValueExA(h, name.c_str(), 0, REG_DWORD, (BYTE *)&v, 4), ERROR_SUCCESS);
        // Every writer also makes the same new keys: lookups and inserts must not interleave.
        std::string made = "SOFTWARE\\TwProcs\\Made\\k" + std::to_string(n % 10) + "\\leaf" + std::to_string(n);
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, made.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(k);
        // Every 20th write also sets "shared", at n = 19, 39, … 199, with the same value as
        // p<i>_<n> at that n.
        if (n % 20 == 19) {
            ASSERT_EQ(RegSetValueExW(h, u"shared", 0, REG_DWORD, (BYTE *)&v, 4), ERROR_SUCCESS);
        }
    }
    RegCloseKey(h);
}

}  // namespace
