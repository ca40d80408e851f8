// Modules: LoadLibrary/FreeLibrary reference counts with DllMain, search, handles and names, resources.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "test_module_api.h"
#include "test_sink.h"
#include "wide_string.h"

namespace {

namespace fs = std::filesystem;

// Each WCHAR is cut to its low eight bits. That fits the ASCII test names it turns into gtest
// failure messages.
std::string Narrow(WStringView w) {
    std::string s;
    for (WCHAR c : w) s += static_cast<char>(c);
    return s;
}
// Each byte is widened through unsigned char, so bytes 0x80–0xFF map to U+0080–U+00FF instead of
// sign-extending. It is used to compare POSIX paths with what GetModuleFileNameW reports.
WString Wide(const std::string &s) {
    WString w;
    for (unsigned char c : s) w += static_cast<WCHAR>(c);
    return w;
}

// Asks for the path of a dummy library "x" and keeps everything before the last slash, giving the
// directory that holds the built test libraries. For example, "/b/lib/x" becomes "/b/lib".
std::string LibDir() {
    std::string p = tw::testing::LibPath("x");
    return p.substr(0, p.rfind('/'));
}

// Whether the dynamic loader still has the file mapped.
bool Mapped(const std::string &host) {
    // RTLD_NOLOAD makes dlopen return a handle only if the file is already mapped, without loading
    // it. The dlclose drops the reference that a successful probe added, so checking does not
    // itself keep the library mapped.
    void *h = dlopen(host.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// Goes through void* to turn GetProcAddress's result into the wanted function-pointer type. A
// missing export comes back as a null pointer of that type.
template <class F> F Proc(HMODULE h, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(h, name)));
}

// Builds the string from the returned count, so a failing call (count 0) yields an empty string
// rather than reading the buffer. Paths longer than MAX_PATH come back truncated.
WString FileName(HMODULE h) {
    WCHAR buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(h, buf, MAX_PATH);
    return WString(buf, n);
}

// Each test gets a fresh machine root from MachineTest, and the per-process loader settings are
// reset around it.
class ModuleTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The search path starts with a missing directory, so the loader must skip a nonexistent
        // entry before reaching the build directory.
        setenv("PAL_MODULE_PATH", ("/nonexistent:" + LibDir()).c_str(), 1);
        // The image-name override is cleared both from the environment and from the explicit
        // setting, so every test starts from the default image name. TearDown repeats this so a
        // test that changed them does not leak into the next.
        unsetenv("PAL_IMAGE_NAME");
        PalSetProcessImageName(nullptr);
        // DllMain counts are cumulative across loads within a test, so they must start at zero
        // here.
        tw_sink_reset();
    }
    void TearDown() override {
        unsetenv("PAL_IMAGE_NAME");
        PalSetProcessImageName(nullptr);
        MachineTest::TearDown();
    }
    // Puts a link to a built library at a path under the machine's C: drive.
    void Install(const std::string &library, const std::string &under_c) {
        // Paths are placed under root()/drive_c, which the machine maps to C:. fs::create_symlink
        // throws if the target already exists, so a given path can be installed only once per
        // test.
        fs::path target = fs::path(root()) / "drive_c" / under_c;
        fs::create_directories(target.parent_path());
        fs::create_symlink(tw::testing::LibPath(library), target);
    }
};

// Three successful loads of one module raise its count to 3. Only the first load attaches, and
// only the third FreeLibrary detaches and unmaps it.
TEST_F(ModuleTest, LoadLibraryCountsReferencesAndRunsDllMainOnFirstLoadAndLastFree) {
    const std::string host = tw::testing::LibPath("pal_testmod_a.so");
    ASSERT_FALSE(Mapped(host));
    HMODULE h1 = LoadLibraryW(W("pal_testmod_a.dll"));
    ASSERT_NE(h1, nullptr) << GetLastError();
    EXPECT_EQ(tw_sink_count("a", DLL_PROCESS_ATTACH), 1);
    EXPECT_EQ(tw_sink_instance("a"), h1);

    // Loaded again by bare name (already loaded: reused), and by host path: one module, one attach.
    EXPECT_EQ(LoadLibraryW(W("PAL_TESTMOD_A")), h1);
    // The host .so path names the same file as the .dll name, so it resolves to the existing
    // module rather than loading a second copy.
    EXPECT_EQ(LoadLibraryA(host.c_str()), h1);
    EXPECT_EQ(tw_sink_count("a", DLL_PROCESS_ATTACH), 1);

    // The count goes 3 → 2 → 1. No detach runs yet, the file stays mapped, and the name still
    // resolves to h1.
    EXPECT_TRUE(FreeLibrary(h1));
    EXPECT_TRUE(FreeLibrary(h1));
    EXPECT_EQ(tw_sink_count("a", DLL_PROCESS_DETACH), 0);
    EXPECT_TRUE(Mapped(host));
    EXPECT_EQ(GetModuleHandleW(W("pal_testmod_a")), h1);

    // The last reference drops the count to 0. DllMain gets PROCESS_DETACH, the file is unmapped,
    // and no THREAD_ATTACH was ever delivered.
    EXPECT_TRUE(FreeLibrary(h1));
    EXPECT_EQ(tw_sink_count("a", DLL_PROCESS_DETACH), 1);
    EXPECT_EQ(tw_sink_count("a", DLL_THREAD_ATTACH), 0);
    EXPECT_FALSE(Mapped(host));
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(W("pal_testmod_a")), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    // The handle is stale after the final free, so a further free is refused with
    // ERROR_MOD_NOT_FOUND.
    EXPECT_FALSE(FreeLibrary(h1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);

    // A new load attaches again.
    HMODULE again = LoadLibraryW(W("pal_testmod_a"));
    ASSERT_NE(again, nullptr);
    // The sink was not reset, so the second attach brings the running total to 2.
    EXPECT_EQ(tw_sink_count("a", DLL_PROCESS_ATTACH), 2);
    EXPECT_TRUE(FreeLibrary(again));
}

// When DllMain returns FALSE for PROCESS_ATTACH, the loader still delivers PROCESS_DETACH (one of
// each). It then unmaps the file, leaves no handle behind, and reports ERROR_DLL_INIT_FAILED.
TEST_F(ModuleTest, DllMainReturningFalseFailsTheLoadAndUnloads) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(W("pal_testmod_fail.dll")), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(tw_sink_count("fail", DLL_PROCESS_ATTACH), 1);
    EXPECT_EQ(tw_sink_count("fail", DLL_PROCESS_DETACH), 1);
    EXPECT_FALSE(Mapped(tw::testing::LibPath("pal_testmod_fail.so")));
    EXPECT_EQ(GetModuleHandleW(W("pal_testmod_fail")), nullptr);
}

// A datafile load maps the module for resources without calling DllMain. A later normal load
// returns the same handle and runs the attach at that point. The two frees together produce a
// single detach.
TEST_F(ModuleTest, DataFileLoadSkipsDllMainUntilANormalLoad) {
    HMODULE data = LoadLibraryExW(W("pal_testmod_a.dll"), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(tw_sink_count("a", DLL_PROCESS_ATTACH), 0);
    EXPECT_NE(FindResourceW(data, MAKEINTRESOURCEW(TEST_RCDATA_ID), RT_RCDATA), nullptr);
    HMODULE code = LoadLibraryW(W("pal_testmod_a.dll"));
    EXPECT_EQ(code, data);
    EXPECT_EQ(tw_sink_count("a", DLL_PROCESS_ATTACH), 1);
    FreeLibrary(code);
    FreeLibrary(data);
    EXPECT_EQ(tw_sink_count("a", DLL_PROCESS_DETACH), 1);
}

TEST_F(ModuleTest, ModulesThatCannotBeLoaded) {
    fs::path notelf = fs::path(root()) / "drive_c/Windows/System32/notelf.dll";
    // The file exists and starts with "MZ" but is not ELF, so it must fail with
    // ERROR_BAD_EXE_FORMAT rather than ERROR_MOD_NOT_FOUND. This separates "found but unloadable"
    // from "absent".
    std::ofstream(notelf) << "MZ this is not an ELF file";
    struct Case {
        const WCHAR *name;
        DWORD error;
    } cases[] = {
        {W("no_such_module.dll"), ERROR_MOD_NOT_FOUND},
        {W("no_such_module"), ERROR_MOD_NOT_FOUND},
        {W("C:\\Windows\\System32\\missing.dll"), ERROR_MOD_NOT_FOUND},
        {W("C:\\No\\Such\\Dir\\x.dll"), ERROR_MOD_NOT_FOUND},
        {W("/nonexistent/pal_testmod_a.so"), ERROR_MOD_NOT_FOUND},
        {W(""), ERROR_MOD_NOT_FOUND},
        {W("notelf.dll"), ERROR_BAD_EXE_FORMAT},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.name), nullptr) << Narrow(c.name);
        EXPECT_EQ(GetLastError(), c.error) << Narrow(c.name);
    }
    SetLastError(0);
    // A null name is a parameter error, unlike the empty string in the table, which is treated as
    // not found.
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(ModuleTest, BareNamesSearchImageDirectoryThenSystem32ThenModulePath) {
    Install("pal_testmod_a.so", "Program Files/Tarnwick/TwAppDir.dll");
    Install("pal_testmod_b.so", "Windows/System32/TwSystem.dll");
    // The image directory is the first place a bare name is searched, so setting the image path
    // makes the Program Files install reachable.
    PalSetProcessImageName(W("C:\\Program Files\\Tarnwick\\Host.exe"));

    HMODULE app = LoadLibraryW(W("twappdir"));
    ASSERT_NE(app, nullptr) << GetLastError();
    // The lookup ignores case, but the reported path keeps the caller's spelling with ".dll"
    // appended. So "twappdir" becomes "...\Tarnwick\twappdir.dll".
    EXPECT_EQ(FileName(app), WString(W("C:\\Program Files\\Tarnwick\\twappdir.dll")));
    HMODULE sys = LoadLibraryW(W("TwSystem.DLL"));
    ASSERT_NE(sys, nullptr) << GetLastError();
    // An explicit ".DLL" extension is kept as written in the reported path.
    EXPECT_EQ(FileName(sys), WString(W("C:\\Windows\\System32\\TwSystem.DLL")));
    EXPECT_NE(app, sys);

    // Not on the machine: found in PAL_MODULE_PATH as the built "name.so".
    HMODULE built = LoadLibraryW(W("pal_testserver.dll"));
    ASSERT_NE(built, nullptr) << GetLastError();
    // A module found through PAL_MODULE_PATH reports its real host path, widened, not a C: path.
    EXPECT_EQ(FileName(built), Wide(tw::testing::LibPath("pal_testserver.so")));

    unsetenv("PAL_MODULE_PATH");
    EXPECT_EQ(LoadLibraryW(W("pal_testmod_fail.dll")), nullptr);
    for (HMODULE h : {app, sys, built}) EXPECT_TRUE(FreeLibrary(h));
}

// Only symbols the module itself exports are returned. Symbols visible through libraries it links,
// ordinals and null names all fail with ERROR_PROC_NOT_FOUND. An unknown handle fails with
// ERROR_MOD_NOT_FOUND instead.
TEST_F(ModuleTest, GetProcAddressFindsOnlyTheModulesOwnExports) {
    HMODULE h = LoadLibraryW(W("pal_testmod_a.dll"));
    ASSERT_NE(h, nullptr);
    EXPECT_NE(GetProcAddress(h, "TestModuleSelf"), nullptr);
    EXPECT_NE(GetProcAddress(h, "DllMain"), nullptr);
    struct Case {
        HMODULE module;
        LPCSTR name;
        DWORD error;
    } cases[] = {
        {h, "NoSuchExport", ERROR_PROC_NOT_FOUND},
        {h, "GetLastError", ERROR_PROC_NOT_FOUND},    // libpal's, which the module links
        {h, "tw_sink_count", ERROR_PROC_NOT_FOUND},   // the sink's
        {h, MAKEINTRESOURCEA(1), ERROR_PROC_NOT_FOUND},  // ordinals
        {h, nullptr, ERROR_PROC_NOT_FOUND},
        {reinterpret_cast<HMODULE>(0x1234), "TestModuleSelf", ERROR_MOD_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(c.module, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(ModuleTest, ModuleFindsItsOwnHandleFromAnAddress) {
    HMODULE h = LoadLibraryW(W("pal_testmod_a.dll"));
    ASSERT_NE(h, nullptr);
    auto self = Proc<TestModuleHandleFn>(h, "TestModuleSelf");
    auto from_dll_main = Proc<TestModuleHandleFn>(h, "TestModuleDllMainHandle");
    ASSERT_TRUE(self && from_dll_main);
    // Both the address-based lookup inside the module and the hinstance DllMain received must
    // equal the handle LoadLibraryW returned.
    EXPECT_EQ(self(), h);
    EXPECT_EQ(from_dll_main(), h);

    // An address in this program is the process image.
    HMODULE image = nullptr;
    const DWORD by_address = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    // FileName is code in this test program, so looking up its address must yield the process
    // image handle. UNCHANGED_REFCOUNT means no reference is taken here.
    ASSERT_TRUE(GetModuleHandleExW(by_address, reinterpret_cast<LPCWSTR>(&FileName), &image));
    EXPECT_EQ(image, GetModuleHandleW(nullptr));

    // Without UNCHANGED_REFCOUNT the caller owns a reference.
    HMODULE counted = nullptr;
    // Without UNCHANGED_REFCOUNT the count goes 1 → 2. Freeing h brings it to 1 with no detach,
    // and freeing counted then detaches.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(self), &counted));
    EXPECT_EQ(counted, h);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(tw_sink_count("a", DLL_PROCESS_DETACH), 0);
    EXPECT_TRUE(FreeLibrary(counted));
    EXPECT_EQ(tw_sink_count("a", DLL_PROCESS_DETACH), 1);

    // Out is preset to a nonzero value so the test can see that a failed lookup writes null into
    // it.
    HMODULE out = reinterpret_cast<HMODULE>(0x1);
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(0x10), &out));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    // PIN together with UNCHANGED_REFCOUNT is rejected as an invalid combination, as is a null
    // output pointer.
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    nullptr, &out));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetModuleHandleExW(0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// Matching ignores case and accepts either slash style. It treats a missing extension as ".dll"
// only. A shorter dotted prefix, a different extension or a different directory does not match.
TEST_F(ModuleTest, GetModuleHandleMatchesFileNamesWithoutCaseWithOrWithoutDll) {
    Install("pal_testmod_a.so", "Program Files/Tarnwick/Tarnwick.CP.Test.dll");
    HMODULE h = LoadLibraryW(W("C:\\Program Files\\Tarnwick\\Tarnwick.CP.Test.dll"));
    ASSERT_NE(h, nullptr) << GetLastError();
    struct Case {
        const WCHAR *name;
        bool found;
    } cases[] = {
        {W("Tarnwick.CP.Test.dll"), true},
        {W("tarnwick.cp.test.DLL"), true},
        {W("Tarnwick.CP.Test"), true},
        {W("c:\\program files\\tarnwick\\tarnwick.cp.test.dll"), true},
        {W("C:/Program Files/Tarnwick/Tarnwick.CP.Test.dll"), true},
        {W("Tarnwick.CP"), false},
        {W("Tarnwick.CP.Test.exe"), false},
        {W("C:\\Other\\Tarnwick.CP.Test.dll"), false},
    };
    for (const Case &c : cases) EXPECT_EQ(GetModuleHandleW(c.name), c.found ? h : nullptr) << Narrow(c.name);
    EXPECT_EQ(GetModuleHandleA("TARNWICK.CP.TEST"), h);
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
    // The image handle is never null and is distinct from any loaded library's handle.
    EXPECT_NE(GetModuleHandleW(nullptr), h);
    EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(ModuleTest, GetModuleFileNameReportsTheLoadPathAndTheImageName) {
    Install("pal_testmod_b.so", "Program Files/Tarnwick/Tarnwick.CP.QR.dll");
    const WString path = W("C:\\Program Files\\Tarnwick\\Tarnwick.CP.QR.dll");
    HMODULE h = LoadLibraryW(path.c_str());
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(FileName(h), path);

    // Buffer protocol: truncated and terminated, returns nSize, ERROR_INSUFFICIENT_BUFFER.
    WCHAR small[8];
    SetLastError(0);
    // With nSize 8, seven characters plus a terminator are copied, and the return is nSize itself
    // with ERROR_INSUFFICIENT_BUFFER. nSize equal to the path length also fails, since there is no
    // room for the terminator. Length + 1 succeeds and returns the length without the terminator.
    EXPECT_EQ(GetModuleFileNameW(h, small, 8), 8u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WString(small), path.substr(0, 7));
    WCHAR exact[64];
    EXPECT_EQ(GetModuleFileNameW(h, exact, (DWORD)path.size()), path.size());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetModuleFileNameW(h, exact, (DWORD)path.size() + 1), path.size());
    EXPECT_EQ(WString(exact), path);
    char narrow[64];
    EXPECT_EQ(GetModuleFileNameA(h, narrow, sizeof narrow), path.size());
    EXPECT_STREQ(narrow, "C:\\Program Files\\Tarnwick\\Tarnwick.CP.QR.dll");
    EXPECT_TRUE(FreeLibrary(h));
    SetLastError(0);
    // After the only reference is freed, the handle is stale and the call returns 0.
    EXPECT_EQ(GetModuleFileNameW(h, exact, 64), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);

    // The process image: default, then env, then the explicit setting over the env.
    std::string self = tw::testing::SelfExe();
    std::string base = self.substr(self.rfind('/') + 1);
    // The default image name is System32 plus the test executable's base name plus ".exe". For
    // example, "/t/pal_tests" gives "C:\Windows\System32\pal_tests.exe".
    EXPECT_EQ(FileName(nullptr), W("C:\\Windows\\System32\\") + Wide(base) + W(".exe"));
    setenv("PAL_IMAGE_NAME", "C:\\Windows\\System32\\LogonUI.exe", 1);
    EXPECT_EQ(FileName(nullptr), WString(W("C:\\Windows\\System32\\LogonUI.exe")));
    // The image is also found by its base file name, case-insensitively.
    EXPECT_EQ(GetModuleHandleW(W("logonui.exe")), GetModuleHandleW(nullptr));
    // The explicit setting wins even though PAL_IMAGE_NAME is still set in the environment.
    PalSetProcessImageName(W("C:\\Windows\\System32\\mstsc.exe"));
    EXPECT_EQ(FileName(nullptr), WString(W("C:\\Windows\\System32\\mstsc.exe")));
    EXPECT_EQ(FileName(GetModuleHandleW(nullptr)), WString(W("C:\\Windows\\System32\\mstsc.exe")));
}

// Finds a resource from outside a module and returns its bytes.
std::string ResourceBytes(HMODULE h, LPCWSTR name, LPCWSTR type) {
    HRSRC res = FindResourceW(h, name, type);
    // A failed lookup becomes text carrying the error code, so it shows in the mismatch message
    // instead of dereferencing null. Later steps are not checked.
    if (!res) return "<error " + std::to_string(GetLastError()) + ">";
    const char *p = static_cast<const char *>(LockResource(LoadResource(h, res)));
    return std::string(p, SizeofResource(h, res));
}

TEST_F(ModuleTest, EachModuleFindsItsOwnResourcesThroughItsDllMainHandle) {
    HMODULE a = LoadLibraryW(W("pal_testmod_a.dll"));
    HMODULE b = LoadLibraryW(W("pal_testmod_b.dll"));
    ASSERT_TRUE(a && b);
    for (auto [h, want] : {std::pair{a, std::string("alpha resource")}, {b, std::string("bravo resource, longer")}}) {
        // Each module reads its resource through the hinstance its DllMain received. The two
        // payloads differ in content and length, so reading from the wrong module would show as a
        // mismatch.
        auto read = Proc<TestModuleReadResourceFn>(h, "TestModuleReadResource");
        ASSERT_NE(read, nullptr);
        BYTE buf[64] = {};
        DWORD n = read(TEST_RCDATA_ID, buf, sizeof buf);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), want);
        EXPECT_EQ(ResourceBytes(h, MAKEINTRESOURCEW(TEST_RCDATA_ID), RT_RCDATA), want);
    }
    // The process image has its own.
    EXPECT_EQ(ResourceBytes(nullptr, MAKEINTRESOURCEW(7), RT_RCDATA), "image resource");
    // A null module and GetModuleHandleW(nullptr) both mean the image. The string "#7" names the
    // same resource as integer id 7.
    EXPECT_EQ(ResourceBytes(GetModuleHandleW(nullptr), W("#7"), RT_RCDATA), "image resource");
    FreeLibrary(a);
    FreeLibrary(b);
}

TEST_F(ModuleTest, FindResourceForms) {
    HMODULE a = LoadLibraryW(W("pal_testmod_a.dll"));
    HMODULE server = LoadLibraryW(W("pal_testserver.dll"));  // has no resources
    ASSERT_TRUE(a && server);
    // Names and types match without regard to case, and "#N" in either position equals integer id
    // N.
    EXPECT_EQ(ResourceBytes(a, W("logo"), W("png")), "alpha resource");
    EXPECT_EQ(ResourceBytes(a, W("LOGO"), W("Png")), "alpha resource");
    EXPECT_EQ(ResourceBytes(a, W("#5"), MAKEINTRESOURCEW(10)), "alpha resource");
    EXPECT_EQ(ResourceBytes(a, MAKEINTRESOURCEW(5), W("#10")), "alpha resource");

    // A .bmp is stored without its 14-byte file header: the bytes start with the BITMAPINFOHEADER.
    std::string bmp = ResourceBytes(a, MAKEINTRESOURCEW(101), RT_BITMAP);
    // The source file is 62 bytes and the 14-byte file header is dropped, leaving 48 bytes. The
    // first DWORD is the info-header size, 40.
    ASSERT_EQ(bmp.size(), 62u - 14u);
    DWORD header_size;
    memcpy(&header_size, bmp.data(), 4);
    EXPECT_EQ(header_size, 40u);

    struct Case {
        HMODULE module;
        LPCWSTR name, type;
        DWORD error;
    } cases[] = {
        {a, MAKEINTRESOURCEW(6), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {a, MAKEINTRESOURCEW(5), RT_ICON, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {a, W("LOGO"), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {a, W("5"), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},  // a name, not an id
        {a, MAKEINTRESOURCEW(5), W("JPG"), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {server, MAKEINTRESOURCEW(5), RT_RCDATA, ERROR_RESOURCE_DATA_NOT_FOUND},
        {reinterpret_cast<HMODULE>(0x1234), MAKEINTRESOURCEW(5), RT_RCDATA, ERROR_MOD_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }

    // An HRSRC belongs to its module; made-up ones are refused.
    HRSRC res = FindResourceW(a, MAKEINTRESOURCEW(5), RT_RCDATA);
    ASSERT_NE(res, nullptr);
    // A valid HRSRC from a is refused when paired with another module, and invented or null HRSRCs
    // are refused too.
    EXPECT_EQ(LoadResource(server, res), nullptr);
    EXPECT_EQ(SizeofResource(a, reinterpret_cast<HRSRC>(0x5678)), 0u);
    EXPECT_EQ(LoadResource(a, nullptr), nullptr);
    FreeLibrary(a);
    FreeLibrary(server);
}

TEST_F(ModuleTest, LoadStringReadsTheStringTable) {
    HMODULE a = LoadLibraryW(W("pal_testmod_a.dll"));
    ASSERT_NE(a, nullptr);
    WCHAR buf[64];
    EXPECT_EQ(LoadStringW(a, 100, buf, 64), 8);
    EXPECT_EQ(WString(buf), WString(W("Module A")));
    EXPECT_EQ(LoadStringW(a, 131, buf, 64), 13);
    EXPECT_EQ(WString(buf), WString(W("Another block")));

    // Truncated to the buffer, terminated.
    EXPECT_EQ(LoadStringW(a, 101, buf, 7), 6);
    EXPECT_EQ(WString(buf), WString(W("Second")));

    // nBufferMax 0: a read-only pointer to the (unterminated) text.
    const WCHAR *text = nullptr;
    // With nBufferMax 0, the buffer argument receives a pointer into the resource. The return is
    // the full length (18), and the text is not terminated.
    EXPECT_EQ(LoadStringW(a, 101, reinterpret_cast<LPWSTR>(&text), 0), 18);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(WString(text, 18), WString(W("Second string of A")));

    // RT_STRING blocks as Windows lays them out: block 100/16+1, counted strings.
    HRSRC block = FindResourceW(a, MAKEINTRESOURCEW(100 / 16 + 1), RT_STRING);
    ASSERT_NE(block, nullptr);
    const WCHAR *w = static_cast<const WCHAR *>(LockResource(LoadResource(a, block)));
    for (int slot = 0; slot < 100 % 16; ++slot) w += 1 + *w;
    EXPECT_EQ(WString(w + 1, *w), WString(W("Module A")));

    SetLastError(0);
    // A zero-length slot inside an existing block also returns 0. Only the missing-block call is
    // checked for ERROR_RESOURCE_NAME_NOT_FOUND and for an emptied buffer.
    EXPECT_EQ(LoadStringW(a, 102, buf, 64), 0);  // empty slot of an existing block
    EXPECT_EQ(LoadStringW(a, 5000, buf, 64), 0);  // no such block
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(buf[0], 0);

    char narrow[6];
    // Six bytes hold five characters plus the terminator, giving "Modul" and a return of 5.
    EXPECT_EQ(LoadStringA(a, 100, narrow, sizeof narrow), 5);
    EXPECT_STREQ(narrow, "Modul");
    // A null module reads the string table of the process image.
    EXPECT_EQ(LoadStringW(nullptr, 7, buf, 64), 14);
    EXPECT_EQ(WString(buf), WString(W("from the image")));
    FreeLibrary(a);
}

}  // namespace
