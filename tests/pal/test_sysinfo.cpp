/*
 * Exercises the platform layer's system-information calls against the fixed values of a simulated
 * machine: computer names, OS version queries and VerifyVersionInfoW, system metrics, the user
 * name, processor details and the CPUID hypervisor bit. Two tests write values under
 * HKEY_LOCAL_MACHINE through SetSz and SetDword and then expect the query functions to report
 * them, so each write must come before the calls that read it. Other cases are driven by
 * environment variables that the test sets and removes itself. Narrow turns the wide results into
 * std::string so they can be compared with plain literals.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include <windows.h>
#include <intrin.h>

#include "machine_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::MachineTest;

// Truncates each unit to its low byte; a null pointer yields an empty string because the loop
// tests s before dereferencing it.
std::string Narrow(const WCHAR *s) {
    std::string out;
    for (; s && *s; ++s) out += (char)*s;  // test text is ASCII
    return out;
}

// The byte count includes the terminating NUL, e.g. a 9-character value gives (9 + 1) * 2 = 20
// bytes. A failing ASSERT_EQ returns only from this helper, so the calling test keeps running.
void SetSz(const WCHAR *subkey, const WCHAR *name, const WCHAR *value) {
    DWORD cb = (DWORD)((wcslen(value) + 1) * sizeof(WCHAR));
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, subkey, name, REG_SZ, value, cb), ERROR_SUCCESS);
}

// Same as SetSz for a 4-byte REG_DWORD value.
void SetDword(const WCHAR *subkey, const WCHAR *name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, subkey, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

const WCHAR kCurrentVersion[] = W("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
const WCHAR kTcpip[] = W("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters");

class SysInfo : public MachineTest {};

TEST_F(SysInfo, ComputerNameFollowsTheBufferProtocols) {
    WCHAR buf[64];
    DWORD n = 0;
    SetLastError(0);
    // With no buffer and a size of 0 the call fails and writes the needed size, terminator
    // included, back into n.
    EXPECT_FALSE(GetComputerNameW(nullptr, &n));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(n, 12u);  // "TARNWICK-PC" and its terminator
    // Eleven units still leave no room for the terminator, so the call fails again and n becomes
    // 12.
    n = 11;
    EXPECT_FALSE(GetComputerNameW(buf, &n));
    EXPECT_EQ(n, 12u);
    // Relies on the failed call above having set n to 12; on success n holds the length without
    // the terminator.
    ASSERT_TRUE(GetComputerNameW(buf, &n));
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(Narrow(buf), "TARNWICK-PC");
    char a[64];
    DWORD an = sizeof a;
    ASSERT_TRUE(GetComputerNameA(a, &an));
    EXPECT_STREQ(a, "TARNWICK-PC");

    // Three units are too few; the Ex form signals this with ERROR_MORE_DATA instead of
    // ERROR_BUFFER_OVERFLOW but reports the same needed size.
    n = 3;
    SetLastError(0);
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, buf, &n));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(n, 12u);
    n = 64;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsDomain, buf, &n));  // not joined: empty
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Narrow(buf), "");
    n = 64;
    SetLastError(0);
    // ComputerNameMax marks the end of the enum rather than a name format, so it is rejected.
    EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, buf, &n));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(SysInfo, RegistryChangesShowUp) {
    // The NetBIOS name, DNS host name and DNS domain are written separately so each format below
    // can be traced to its source; the fully qualified forms join host name and domain with a dot.
    SetSz(W("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName"), W("ComputerName"), W("KELV-WS01"));
    SetSz(kTcpip, W("Hostname"), W("kelv-ws01"));
    SetSz(kTcpip, W("Domain"), W("corp.example.com"));
    struct Row {
        COMPUTER_NAME_FORMAT type;
        const char *want;
    } rows[] = {
        {ComputerNameNetBIOS, "KELV-WS01"},
        {ComputerNamePhysicalNetBIOS, "KELV-WS01"},
        {ComputerNameDnsHostname, "kelv-ws01"},
        {ComputerNameDnsDomain, "corp.example.com"},
        {ComputerNameDnsFullyQualified, "kelv-ws01.corp.example.com"},
        {ComputerNamePhysicalDnsFullyQualified, "kelv-ws01.corp.example.com"},
    };
    for (auto &r : rows) {
        WCHAR buf[64];
        DWORD n = 64;
        ASSERT_TRUE(GetComputerNameExW(r.type, buf, &n)) << r.type;
        EXPECT_EQ(Narrow(buf), r.want) << r.type;
        // On success n excludes the terminator, hence the comparison with strlen.
        EXPECT_EQ(n, strlen(r.want));
    }
    // Even with the variable removed, %COMPUTERNAME% is expected to expand to the NetBIOS name
    // written above.
    unsetenv("COMPUTERNAME");
    WCHAR expanded[64];
    ExpandEnvironmentStringsW(W("%COMPUTERNAME%"), expanded, 64);
    EXPECT_EQ(Narrow(expanded), "KELV-WS01");

    // Read before any version value is written, so these are the machine's defaults: 10.0 build
    // 19045, workstation.
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v)));
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
    EXPECT_EQ(v.dwBuildNumber, 19045u);
    EXPECT_EQ(v.dwPlatformId, (DWORD)VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION);

    struct Server {
        const WCHAR *product_type;
        BYTE want;
    } servers[] = {{W("ServerNT"), VER_NT_SERVER}, {W("LanmanNT"), VER_NT_DOMAIN_CONTROLLER}, {W("WinNT"), VER_NT_WORKSTATION}};
    // These three values stay in place for every pass of the loop below; only ProductType changes.
    SetSz(kCurrentVersion, W("CurrentBuildNumber"), W("26100"));
    SetDword(kCurrentVersion, W("CurrentMinorVersionNumber"), 3);
    SetSz(kCurrentVersion, W("CSDVersion"), W("Service Pack 2"));
    for (auto &s : servers) {
        SetSz(W("SYSTEM\\CurrentControlSet\\Control\\ProductOptions"), W("ProductType"), s.product_type);
        OSVERSIONINFOEXW x = {};
        x.dwOSVersionInfoSize = sizeof x;
        ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&x)));
        EXPECT_EQ(x.dwBuildNumber, 26100u);
        EXPECT_EQ(x.dwMinorVersion, 3u);
        EXPECT_EQ(x.wProductType, s.want) << Narrow(s.product_type);
        // Only the CSDVersion text is written, yet the major service-pack number is expected to be
        // 2 as well.
        EXPECT_EQ(x.wServicePackMajor, 2);
        EXPECT_EQ(Narrow(x.szCSDVersion), "Service Pack 2");
    }
    RTL_OSVERSIONINFOW rtl = {};
    rtl.dwOSVersionInfoSize = sizeof rtl;
    // RtlGetVersion sees the same registry state, so it also reports build 26100.
    EXPECT_EQ(RtlGetVersion(&rtl), STATUS_SUCCESS);
    EXPECT_EQ(rtl.dwBuildNumber, 26100u);
    OSVERSIONINFOW bad = {};
    // 12 bytes is smaller than OSVERSIONINFOW, so the call rejects the structure instead of
    // filling it.
    bad.dwOSVersionInfoSize = 12;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(&bad));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(SysInfo, VerifyVersionInfoComparesLikeWindows) {
    // The machine is Windows 10.0 build 19045, workstation, no service pack.
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), 0x18ull);
    // Each condition takes three bits at three times the bit position of its type:
    // VER_MAJORVERSION (0x2, bit 1) with VER_GREATER_EQUAL (3) gives 3 << 3 = 0x18;
    // VER_MINORVERSION (bit 0) adds 0x3 and VER_SERVICEPACKMAJOR (0x20, bit 5) adds 3 << 15 =
    // 0x18000, for 0x1801B in all.
    EXPECT_EQ(VerSetConditionMask(VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL),
                                                      VER_MINORVERSION, VER_GREATER_EQUAL),
                                  VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL),
              0x1801Bull);
    // Each row is compared with the 10.0 build 19045 workstation defaults; e.g. 10.1 with
    // VER_GREATER_EQUAL fails because the majors tie and the machine's minor 0 is below 1.
    struct Row {
        DWORD major, minor, build;
        WORD sp;
        BYTE product;
        DWORD type;
        BYTE cond;  // for every type in the mask
        bool want;
    } rows[] = {
        {6, 1, 0, 0, 0, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL, true},
        {10, 0, 0, 0, 0, VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL, true},
        {10, 1, 0, 0, 0, VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL, false},
        {10, 0, 0, 0, 0, VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER, false},
        {11, 0, 0, 0, 0, VER_MAJORVERSION, VER_LESS, true},
        {10, 0, 0, 0, 0, VER_MAJORVERSION, VER_EQUAL, true},
        {6, 0, 0, 0, 0, VER_MAJORVERSION, VER_EQUAL, false},
        {0, 0, 19045, 0, 0, VER_BUILDNUMBER, VER_GREATER_EQUAL, true},
        {0, 0, 19046, 0, 0, VER_BUILDNUMBER, VER_GREATER_EQUAL, false},
        {0, 0, 19045, 0, 0, VER_BUILDNUMBER, VER_LESS_EQUAL, true},
        {0, 0, 22000, 0, 0, VER_BUILDNUMBER, VER_LESS, true},
        {0, 0, 0, 1, 0, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL, false},
        {0, 0, 0, 0, 0, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL, true},
        {0, 0, 0, 0, VER_NT_WORKSTATION, VER_PRODUCT_TYPE, VER_EQUAL, true},
        {0, 0, 0, 0, VER_NT_SERVER, VER_PRODUCT_TYPE, VER_EQUAL, false},
        {10, 0, 19045, 0, VER_NT_WORKSTATION, VER_MAJORVERSION | VER_BUILDNUMBER | VER_PRODUCT_TYPE, VER_EQUAL, true},
    };
    for (auto &r : rows) {
        OSVERSIONINFOEXW v = {};
        v.dwOSVersionInfoSize = sizeof v;
        v.dwMajorVersion = r.major;
        v.dwMinorVersion = r.minor;
        v.dwBuildNumber = r.build;
        v.wServicePackMajor = r.sp;
        v.wProductType = r.product;
        DWORDLONG mask = 0;
        // Walks every type bit from VER_MINORVERSION (1) up to VER_PRODUCT_TYPE (0x80) and applies
        // the row's one condition to each bit present in r.type.
        for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1)
            if (r.type & bit) VER_SET_CONDITION(mask, bit, r.cond);
        SetLastError(0);
        BOOL ok = VerifyVersionInfoW(&v, r.type, mask);
        EXPECT_EQ(ok != FALSE, r.want) << r.major << "." << r.minor << " build " << r.build << " type " << r.type
                                       << " cond " << (int)r.cond;
        // A comparison that does not hold is reported as FALSE with ERROR_OLD_WIN_VERSION, which
        // keeps it apart from the argument error checked below.
        if (!ok) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_OLD_WIN_VERSION);
        }
    }
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    SetLastError(0);
    // A type bit with an all-zero condition mask is an argument error rather than a failed
    // comparison.
    EXPECT_FALSE(VerifyVersionInfoW(&v, VER_MAJORVERSION, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_ARGUMENTS);

    // The comparison follows the registry.
    SetSz(kCurrentVersion, W("CurrentBuildNumber"), W("20348"));
    // Switching to server build 20348 shows the check compares against the registry, not the
    // defaults; with the defaults this row would fail on both product type and build.
    SetSz(W("SYSTEM\\CurrentControlSet\\Control\\ProductOptions"), W("ProductType"), W("ServerNT"));
    v.dwBuildNumber = 20348;
    v.wProductType = VER_NT_SERVER;
    DWORDLONG mask = 0;
    VER_SET_CONDITION(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
    VER_SET_CONDITION(mask, VER_PRODUCT_TYPE, VER_EQUAL);
    EXPECT_TRUE(VerifyVersionInfoW(&v, VER_BUILDNUMBER | VER_PRODUCT_TYPE, mask));
}

TEST_F(SysInfo, MetricsUserAndProcessor) {
    // SM_REMOTESESSION is 1 only when PAL_REMOTE_SESSION is exactly "1"; unset, "0" and "yes" all
    // give 0.
    struct Row {
        const char *env;  // null: unset
        int want;
    } rows[] = {{nullptr, 0}, {"0", 0}, {"1", 1}, {"yes", 0}};
    for (auto &r : rows) {
        if (r.env) setenv("PAL_REMOTE_SESSION", r.env, 1);
        else unsetenv("PAL_REMOTE_SESSION");
        EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), r.want) << (r.env ? r.env : "(unset)");
    }
    unsetenv("PAL_REMOTE_SESSION");
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);

    unsetenv("PAL_ACCOUNT");
    WCHAR name[UNLEN + 1];
    // Three units are too few; n comes back as 7, the six letters of SYSTEM plus the terminator,
    // and that size then suffices, unlike GetComputerNameW whose success count drops the
    // terminator.
    DWORD n = 3;
    SetLastError(0);
    EXPECT_FALSE(GetUserNameW(name, &n));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(n, 7u);
    ASSERT_TRUE(GetUserNameW(name, &n));
    EXPECT_EQ(n, 7u);  // counts the terminator
    EXPECT_EQ(Narrow(name), "SYSTEM");
    // For a domain-qualified account only the part after the backslash is returned.
    setenv("PAL_ACCOUNT", "CORP\\alice", 1);
    n = UNLEN + 1;
    ASSERT_TRUE(GetUserNameW(name, &n));
    EXPECT_EQ(Narrow(name), "alice");
    unsetenv("PAL_ACCOUNT");

    // The native view is expected to report a 64-bit x86 processor with 4096-byte pages, and the
    // process is not running under WOW64.
    SYSTEM_INFO si;
    GetNativeSystemInfo(&si);
    EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_GE(si.dwNumberOfProcessors, 1u);
    EXPECT_EQ(si.dwPageSize, 4096u);
    // wow starts TRUE so the check proves the call actually wrote FALSE.
    BOOL wow = TRUE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_FALSE(wow);
}

}  // namespace

// The hypervisor bit is the simulated machine's; the rest of the answer is the processor's.
TEST_F(SysInfo, CpuidHypervisorBitFollowsTheMachine) {
    // PAL_HYPERVISOR follows the same rule as PAL_REMOTE_SESSION: only "1" sets the bit.
    struct Row {
        const char *env;  // null: unset
        bool want;
    } rows[] = {{nullptr, false}, {"0", false}, {"1", true}, {"yes", false}};
    for (auto &r : rows) {
        if (r.env) setenv("PAL_HYPERVISOR", r.env, 1);
        else unsetenv("PAL_HYPERVISOR");
        // Filled with -1 so a register left unwritten would show all bits set.
        int info[4] = {-1, -1, -1, -1};
        __cpuid(info, 1);
        // Bit 31 of ECX from leaf 1 is the hypervisor-present bit; the cast to unsigned makes the
        // shift logical.
        EXPECT_EQ((static_cast<unsigned>(info[2]) >> 31) != 0, r.want) << (r.env ? r.env : "(unset)");
    }
    unsetenv("PAL_HYPERVISOR");
    int vendor[4] = {};
    // Leaf 0 returns the highest supported standard leaf in EAX, which lands in vendor[0].
    __cpuid(vendor, 0);
    EXPECT_GE(vendor[0], 1);  // the highest leaf: at least leaf 1 exists
}
