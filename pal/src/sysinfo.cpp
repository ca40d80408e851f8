// The machine's identity, read from its registry where Windows keeps it, with a fresh Windows 10
// workstation's values when a value is missing.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/accounts.h"
#include "internal/utf.h"
#include "pal/registry.h"
#include "pal/sysinfo.h"
#include "intrin.h"
#include "wide_string.h"

// Bound when the registry facility is built; without it every read falls back to the defaults.
#pragma weak RegOpenKeyExW
#pragma weak RegQueryValueExW
#pragma weak RegCloseKey

namespace {

// All keys are opened under HKEY_LOCAL_MACHINE in the 64-bit registry view.
constexpr WCHAR kComputerNameKey[] = u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr WCHAR kTcpipKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr WCHAR kCurrentVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr WCHAR kProductOptionsKey[] = u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";

// Returned when the registry has no non-empty computer name.
constexpr WCHAR kDefaultComputerName[] = u"TARNWICK-PC";
// Used for any version field whose registry value is missing or unparsable.
constexpr DWORD kDefaultMajor = 10, kDefaultMinor = 0, kDefaultBuild = 19045;

bool read_value(const WCHAR *subkey, const WCHAR *name, DWORD *type, std::vector<BYTE> *data) {
    // The weak symbols are null when the registry facility is not linked in, and every read then
    // fails.
    if (!RegOpenKeyExW || !RegQueryValueExW || !RegCloseKey) return false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    bool ok = false;
    // The value can grow between the size query and the read. ERROR_MORE_DATA asks for the size
    // again, up to four attempts.
    for (int tries = 0; tries < 4; ++tries) {
        DWORD cb = 0;
        if (RegQueryValueExW(key, name, nullptr, type, nullptr, &cb) != ERROR_SUCCESS) break;
        // The extra WCHAR is zero, so string data without its own terminator still ends.
        data->assign(cb + sizeof(WCHAR), 0);  // room for a terminator the value may lack
        LSTATUS s = RegQueryValueExW(key, name, nullptr, type, data->data(), &cb);
        if (s == ERROR_MORE_DATA) continue;
        if (s == ERROR_SUCCESS) {
            // Trimmed to the byte count the read actually returned.
            data->resize(cb);
            ok = true;
        }
        break;
    }
    // The key is closed on every path once it has been opened.
    RegCloseKey(key);
    return ok;
}

bool read_string(const WCHAR *subkey, const WCHAR *name, WString *out) {
    DWORD type = 0;
    std::vector<BYTE> d;
    if (!read_value(subkey, name, &type, &d) || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // Counted in whole WCHARs; an odd trailing byte is dropped.
    WString s(d.size() / sizeof(WCHAR), u'\0');
    std::memcpy(s.data(), d.data(), s.size() * sizeof(WCHAR));
    // Cut at the first NUL: 6 bytes of "AB" plus a terminator give 3 characters, trimmed to 2.
    s.resize(pal::wview(s.c_str()).size());
    *out = s;
    return true;
}

bool read_dword(const WCHAR *subkey, const WCHAR *name, DWORD *out) {
    DWORD type = 0;
    std::vector<BYTE> d;
    // The value must be REG_DWORD and exactly 4 bytes long.
    if (!read_value(subkey, name, &type, &d) || type != REG_DWORD || d.size() != sizeof(DWORD)) return false;
    std::memcpy(out, d.data(), sizeof(DWORD));
    return true;
}

// Accepts only plain decimal digits: "19045" gives 19045, while "", "+5", " 5" and "4294967296"
// fail.
bool parse_number(const WString &s, DWORD *out) {
    if (s.empty()) return false;
    ULONGLONG v = 0;
    for (WCHAR c : s) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
        if (v > 0xFFFFFFFFull) return false;
    }
    *out = (DWORD)v;
    return true;
}

WString netbios_name() {
    WString n;
    // An empty registry value also falls back to the default name.
    if (read_string(kComputerNameKey, u"ComputerName", &n) && !n.empty()) return n;
    return kDefaultComputerName;
}

WString dns_host_name() {
    WString n;
    if (read_string(kTcpipKey, u"Hostname", &n) && !n.empty()) return n;
    // Without a non-empty Hostname, the NetBIOS name serves as the DNS host name.
    return netbios_name();
}

WString dns_domain() {
    WString d;
    // Stays empty when the value is missing, so no domain is reported.
    read_string(kTcpipKey, u"Domain", &d);
    return d;
}

struct Version {
    DWORD major = kDefaultMajor, minor = kDefaultMinor, build = kDefaultBuild;
    WORD sp_major = 0, sp_minor = 0, suite = VER_SUITE_SINGLEUSERTS;
    BYTE product_type = VER_NT_WORKSTATION;
    WString csd;
};

Version machine_version() {
    Version v;
    DWORD d = 0;
    // Each field is read on its own, so a missing major number does not discard a minor number
    // that is present.
    if (read_dword(kCurrentVersionKey, u"CurrentMajorVersionNumber", &d)) v.major = d;
    if (read_dword(kCurrentVersionKey, u"CurrentMinorVersionNumber", &d)) v.minor = d;
    WString s;
    // CurrentBuildNumber is tried first, then CurrentBuild; a value that is not a decimal number
    // falls through to the next.
    if ((read_string(kCurrentVersionKey, u"CurrentBuildNumber", &s) && parse_number(s, &d)) ||
        (read_string(kCurrentVersionKey, u"CurrentBuild", &s) && parse_number(s, &d)))
        v.build = d;
    if (read_string(kCurrentVersionKey, u"CSDVersion", &s)) {
        v.csd = s;
        // "Service Pack N"
        size_t sp = s.rfind(u' ');
        if (sp != WString::npos && parse_number(s.substr(sp + 1), &d)) v.sp_major = (WORD)d;
    }
    WString type;
    if (read_string(kProductOptionsKey, u"ProductType", &type)) {
        // Compares case-insensitively for ASCII letters only, so "servernt" matches "ServerNT".
        auto is = [&](const char16_t *t) {
            WStringView a(type), b(t);
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i) {
                WCHAR x = a[i], y = b[i];
                if (x >= u'A' && x <= u'Z') x += 32;
                if (y >= u'A' && y <= u'Z') y += 32;
                if (x != y) return false;
            }
            return true;
        };
        // Any other product type stays VER_NT_WORKSTATION.
        if (is(u"ServerNT")) v.product_type = VER_NT_SERVER;
        else if (is(u"LanmanNT")) v.product_type = VER_NT_DOMAIN_CONTROLLER;
    }
    // Server and domain-controller types also report the terminal suite.
    if (v.product_type != VER_NT_WORKSTATION) v.suite = VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS;
    return v;
}

// The name buffer protocol of GetComputerName(Ex) and GetUserName, for either character width: a missing or short
// buffer gets the size with the terminator and small_error (which differs by API); on success the size is the
// length, with the terminator only for GetUserName.
template <class C>
BOOL give_name(const std::basic_string<C> &name, C *buf, LPDWORD size, DWORD small_error, bool count_terminator) {
    // A null size pointer fails before anything is written.
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null buffer is treated as too small, so callers learn the needed size. Example: the name
    // "PC" with *size 2 fails and sets *size to 3.
    if (!buf || *size < name.size() + 1) {
        *size = (DWORD)name.size() + 1;
        SetLastError(small_error);
        return FALSE;
    }
    // The terminator is copied as well, so the buffer always holds a terminated name.
    std::memcpy(buf, name.c_str(), (name.size() + 1) * sizeof(C));
    *size = (DWORD)name.size() + (count_terminator ? 1 : 0);
    return TRUE;
}

// The physical formats return the same names as their plain counterparts.
bool name_of(COMPUTER_NAME_FORMAT type, WString *out) {
    switch (type) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS: *out = netbios_name(); return true;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname: *out = dns_host_name(); return true;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain: *out = dns_domain(); return true;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified: {
        WString d = dns_domain();
        *out = dns_host_name();
        // The host name alone when there is no domain, otherwise host.domain.
        if (!d.empty()) *out += u"." + d;
        return true;
    }
    default: return false;
    }
}

// The name of the account the calling thread acts as (the user it impersonates, else the process's).
WString account_name() {
    WString s = pal::effective_account();
    auto slash = s.rfind(u'\\');
    if (slash != WString::npos) s.erase(0, slash + 1);
    return s;
}

void fill_version(const Version &v, LPOSVERSIONINFOW info, bool ex) {
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    // At most 127 characters are copied, so the zeroed 128th element always ends the string.
    std::memcpy(info->szCSDVersion, v.csd.c_str(), std::min<size_t>(v.csd.size(), 127) * sizeof(WCHAR));
    if (ex) {
        // The extended fields are written only when the caller's size names the EX structure.
        auto *x = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
        x->wServicePackMajor = v.sp_major;
        x->wServicePackMinor = v.sp_minor;
        x->wSuiteMask = v.suite;
        x->wProductType = v.product_type;
        x->wReserved = 0;
    }
}

BYTE condition_of(ULONGLONG mask, DWORD type_bit) {
    // Each type bit owns a 3-bit field of the mask at the bit's index times 3; type bit 0x4 uses
    // bits 6 to 8. type_bit must be a single nonzero bit.
    int index = __builtin_ctz(type_bit);
    return (BYTE)((mask >> (index * 3)) & 7);
}

bool compare(ULONGLONG have, ULONGLONG want, BYTE cond) {
    switch (cond) {
    case VER_EQUAL: return have == want;
    case VER_GREATER: return have > want;
    case VER_GREATER_EQUAL: return have >= want;
    case VER_LESS: return have < want;
    case VER_LESS_EQUAL: return have <= want;
    // Any other condition value, including 0, fails the comparison.
    default: return false;
    }
}

}  // namespace

PALAPI BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
    // The ANSI form below measures its buffer in UTF-8 bytes of the same name.
    return give_name(netbios_name(), lpBuffer, nSize, ERROR_BUFFER_OVERFLOW, false);
}

PALAPI BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize) {
    return give_name(pal::utf16_to_utf8(netbios_name()), lpBuffer, nSize, ERROR_BUFFER_OVERFLOW, false);
}

PALAPI BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT type, LPWSTR lpBuffer, LPDWORD nSize) {
    WString n;
    // An unsupported name format fails without touching the buffer or size.
    if (!name_of(type, &n)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return give_name(n, lpBuffer, nSize, ERROR_MORE_DATA, false);
}

PALAPI BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT type, LPSTR lpBuffer, LPDWORD nSize) {
    WString n;
    if (!name_of(type, &n)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return give_name(pal::utf16_to_utf8(n), lpBuffer, nSize, ERROR_MORE_DATA, false);
}

PALAPI BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
    return give_name(account_name(), lpBuffer, pcbBuffer, ERROR_INSUFFICIENT_BUFFER, true);
}

PALAPI BOOL GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer) {
    return give_name(pal::utf16_to_utf8(account_name()), lpBuffer, pcbBuffer, ERROR_INSUFFICIENT_BUFFER, true);
}

PALAPI BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size field chooses between the plain and EX structures; any other size is rejected.
    bool ex = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW);
    if (!ex && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    fill_version(machine_version(), info, ex);
    return TRUE;
}

PALAPI BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool ex = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA);
    if (!ex && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // A wide EX structure is filled and then converted field by field, so both forms report the
    // same values.
    OSVERSIONINFOEXW w{};
    fill_version(machine_version(), reinterpret_cast<LPOSVERSIONINFOW>(&w), true);
    info->dwMajorVersion = w.dwMajorVersion;
    info->dwMinorVersion = w.dwMinorVersion;
    info->dwBuildNumber = w.dwBuildNumber;
    info->dwPlatformId = w.dwPlatformId;
    std::string csd = pal::utf16_to_utf8(pal::wview(w.szCSDVersion));
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    // At most 127 bytes, leaving the last byte of the zeroed buffer as terminator.
    std::memcpy(info->szCSDVersion, csd.c_str(), std::min<size_t>(csd.size(), 127));
    if (ex) {
        auto *x = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
        x->wServicePackMajor = w.wServicePackMajor;
        x->wServicePackMinor = w.wServicePackMinor;
        x->wSuiteMask = w.wSuiteMask;
        x->wProductType = w.wProductType;
        x->wReserved = 0;
    }
    return TRUE;
}

PALAPI DWORD GetVersion(void) {
    Version v = machine_version();
    // Packs major into the low byte, minor into the next byte and 15 bits of build into the high
    // word: 10.0.19045 gives 0x4A65000A.
    return (v.major & 0xFF) | ((v.minor & 0xFF) << 8) | ((v.build & 0x7FFF) << 16);
}

PALAPI NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    if (!info) return STATUS_INVALID_PARAMETER;
    // Reports NTSTATUS values and leaves the last error unchanged.
    bool ex = info->dwOSVersionInfoSize == sizeof(RTL_OSVERSIONINFOEXW);
    if (!ex && info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW)) return STATUS_INVALID_PARAMETER;
    fill_version(machine_version(), info, ex);
    return STATUS_SUCCESS;
}

PALAPI ULONGLONG VerSetConditionMask(ULONGLONG mask, DWORD type, BYTE condition) {
    // A zero type or zero condition returns the mask unchanged.
    if (!type || !condition) return mask;
    condition &= 7;
    // Each set type bit among the low eight gets the condition in its 3-bit field; type 0x3 with
    // condition 3 ORs in 0x1B. ORing means a second call for the same bit merges bits rather than
    // replacing them.
    for (int i = 0; i < 8; ++i)
        if (type & (1u << i)) mask |= (ULONGLONG)condition << (i * 3);
    return mask;
}

PALAPI BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW want, DWORD type, DWORDLONG mask) {
    // All three arguments must be nonzero.
    if (!want || !type || !mask) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    // Every requested type bit needs a condition in the mask.
    for (int i = 0; i < 8; ++i) {
        if ((type & (1u << i)) && !condition_of(mask, 1u << i)) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return FALSE;
        }
    }
    Version v = machine_version();
    bool ok = true;
    // Major, minor and service pack compare as one version: the first level that differs decides, under
    // its own condition (so 10.0 >= 6.1 holds).
    struct Level {
        DWORD bit;
        ULONGLONG have, want;
    } levels[] = {
        {VER_MAJORVERSION, v.major, want->dwMajorVersion},
        {VER_MINORVERSION, v.minor, want->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, v.sp_major, want->wServicePackMajor},
        {VER_SERVICEPACKMINOR, v.sp_minor, want->wServicePackMinor},
    };
    // The condition of the last requested level, used when no requested level differs.
    BYTE last_cond = 0;
    bool decided = false;
    for (auto &l : levels) {
        if (!(type & l.bit)) continue;
        last_cond = condition_of(mask, l.bit);
        // The first requested level that differs decides: 10.0 against a wanted 6.1 under
        // GREATER_EQUAL is settled at the major level as 10 >= 6.
        if (l.have != l.want) {
            ok = compare(l.have, l.want, last_cond);
            decided = true;
            break;
        }
    }
    // All requested levels were equal, so the last one's condition applied to equal values
    // decides: equal, greater-or-equal and less-or-equal pass, while greater and less fail. With
    // no level requested, ok stays true.
    if (!decided && last_cond) ok = compare(0, 0, last_cond);
    // The build number is compared on its own, and only when the version levels passed.
    if (ok && (type & VER_BUILDNUMBER)) ok = compare(v.build, want->dwBuildNumber, condition_of(mask, VER_BUILDNUMBER));
    if (ok && (type & VER_PLATFORMID))
        ok = compare(VER_PLATFORM_WIN32_NT, want->dwPlatformId, condition_of(mask, VER_PLATFORMID));
    if (ok && (type & VER_PRODUCT_TYPE))
        ok = compare(v.product_type, want->wProductType, condition_of(mask, VER_PRODUCT_TYPE));
    if (ok && (type & VER_SUITENAME)) {
        BYTE c = condition_of(mask, VER_SUITENAME);
        // AND needs every wanted suite bit present; OR needs at least one.
        if (c == VER_AND) ok = (v.suite & want->wSuiteMask) == want->wSuiteMask;
        else if (c == VER_OR) ok = (v.suite & want->wSuiteMask) != 0;
        else ok = compare(v.suite, want->wSuiteMask, c);
    }
    if (!ok) {
        // Every failed comparison is reported as ERROR_OLD_WIN_VERSION.
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

PALAPI BOOL VerifyVersionInfoA(LPOSVERSIONINFOEXA want, DWORD type, DWORDLONG mask) {
    if (!want) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    // Only the compared fields are copied; the CSD text plays no part in the check.
    OSVERSIONINFOEXW w{};
    w.dwOSVersionInfoSize = sizeof w;
    w.dwMajorVersion = want->dwMajorVersion;
    w.dwMinorVersion = want->dwMinorVersion;
    w.dwBuildNumber = want->dwBuildNumber;
    w.dwPlatformId = want->dwPlatformId;
    w.wServicePackMajor = want->wServicePackMajor;
    w.wServicePackMinor = want->wServicePackMinor;
    w.wSuiteMask = want->wSuiteMask;
    w.wProductType = want->wProductType;
    return VerifyVersionInfoW(&w, type, mask);
}

PALAPI void __cpuid(int info[4], int function_id) {
    unsigned a = 0, b = 0, c = 0, d = 0;
#if defined(__x86_64__) || defined(__i386__)
    // Subleaf 0 is passed in ECX. On other architectures all four registers stay 0.
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(function_id), "c"(0));
#endif
    if (function_id == 1) {
        const char *h = getenv("PAL_HYPERVISOR");
        // Bit 31 of ECX for leaf 1 is the hypervisor-present bit; it is reported only when
        // PAL_HYPERVISOR is exactly "1" and cleared otherwise.
        c = (h && std::strcmp(h, "1") == 0) ? (c | 0x80000000u) : (c & 0x7FFFFFFFu);
    }
    info[0] = static_cast<int>(a);
    info[1] = static_cast<int>(b);
    info[2] = static_cast<int>(c);
    info[3] = static_cast<int>(d);
}

PALAPI int GetSystemMetrics(int index) {
    // Fixed values; any index not listed returns 0.
    switch (index) {
    case SM_CXSCREEN:
    case SM_CXVIRTUALSCREEN: return 1920;
    case SM_CYSCREEN:
    case SM_CYVIRTUALSCREEN: return 1080;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 17;
    case SM_CYCAPTION: return 23;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CMONITORS:
    case SM_MOUSEPRESENT: return 1;
    case SM_NETWORK: return 1;
    case SM_REMOTESESSION: {
        const char *r = getenv("PAL_REMOTE_SESSION");
        // Only the exact value "1" reports a remote session.
        return (r && std::strcmp(r, "1") == 0) ? 1 : 0;
    }
    default: return 0;
    }
}

PALAPI void GetNativeSystemInfo(LPSYSTEM_INFO si) {
    if (!si) return;
    // Zeroed first, so fields not set below read as 0.
    std::memset(si, 0, sizeof *si);
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    si->dwPageSize = 4096;
    si->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    si->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // Clamped to the range 1 to 64: a failed sysconf gives 1, and 12 online CPUs give 12.
    DWORD cpus = n > 0 ? (DWORD)std::min<long>(n, 64) : 1;
    si->dwNumberOfProcessors = cpus;
    // 12 CPUs give the mask 0xFFF. At 64 every bit is set directly, because a shift by 64 is not
    // defined.
    si->dwActiveProcessorMask = cpus >= 64 ? ~(DWORD_PTR)0 : (((DWORD_PTR)1 << cpus) - 1);
    si->dwProcessorType = PROCESSOR_AMD_X8664;
    si->dwAllocationGranularity = 65536;
    si->wProcessorLevel = 6;
    si->wProcessorRevision = 0;
}

// Reports the same values as GetNativeSystemInfo.
PALAPI void GetSystemInfo(LPSYSTEM_INFO si) { GetNativeSystemInfo(si); }

PALAPI BOOL IsWow64Process(HANDLE, PBOOL wow64) {
    if (!wow64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *wow64 = FALSE;
    return TRUE;
}

PALAPI BOOL IsWow64Process2(HANDLE, USHORT *process_machine, USHORT *native_machine) {
    if (!process_machine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *process_machine = IMAGE_FILE_MACHINE_UNKNOWN;
    if (native_machine) *native_machine = IMAGE_FILE_MACHINE_AMD64;
    return TRUE;
}

// ---- the display language ----

namespace {

constexpr WCHAR kNlsLanguageKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
constexpr LANGID kDefaultUILanguage = 0x0409;

struct LocaleName {
    LCID id;
    const char16_t *name;
};

// Searched linearly by LCIDToLocaleName; only ids listed here have names.
const LocaleName kLocales[] = {
    {0x0401, u"ar-SA"}, {0x0402, u"bg-BG"}, {0x0404, u"zh-TW"}, {0x0405, u"cs-CZ"}, {0x0406, u"da-DK"},
    {0x0407, u"de-DE"}, {0x0408, u"el-GR"}, {0x0409, u"en-US"}, {0x040B, u"fi-FI"}, {0x040C, u"fr-FR"},
    {0x040D, u"he-IL"}, {0x040E, u"hu-HU"}, {0x0410, u"it-IT"}, {0x0411, u"ja-JP"}, {0x0412, u"ko-KR"},
    {0x0413, u"nl-NL"}, {0x0414, u"nb-NO"}, {0x0415, u"pl-PL"}, {0x0416, u"pt-BR"}, {0x0418, u"ro-RO"},
    {0x0419, u"ru-RU"}, {0x041A, u"hr-HR"}, {0x041B, u"sk-SK"}, {0x041D, u"sv-SE"}, {0x041E, u"th-TH"},
    {0x041F, u"tr-TR"}, {0x0421, u"id-ID"}, {0x0422, u"uk-UA"}, {0x0424, u"sl-SI"}, {0x0425, u"et-EE"},
    {0x0426, u"lv-LV"}, {0x0427, u"lt-LT"}, {0x042A, u"vi-VN"}, {0x0439, u"hi-IN"}, {0x0804, u"zh-CN"},
    {0x0807, u"de-CH"}, {0x0809, u"en-GB"}, {0x080A, u"es-MX"}, {0x0813, u"nl-BE"}, {0x0816, u"pt-PT"},
    {0x0C07, u"de-AT"}, {0x0C09, u"en-AU"}, {0x0C0A, u"es-ES"}, {0x0C0C, u"fr-CA"}, {0x1009, u"en-CA"},
};

}  // namespace

PALAPI LANGID GetSystemDefaultUILanguage(void) {
    WString text;
    // The value must be 1 to 4 hex digits; a missing, empty or longer value gives the default.
    if (!read_string(kNlsLanguageKey, u"InstallLanguage", &text) || text.empty() || text.size() > 4)
        return kDefaultUILanguage;
    LANGID id = 0;
    for (WCHAR c : text) {
        // Parsed as hex in either case: "1a2B" gives 0x1A2B, and any other character gives the
        // default.
        int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                      : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
        if (digit < 0) return kDefaultUILanguage;
        id = static_cast<LANGID>(id * 16 + digit);
    }
    // A value of 0 also gives the default.
    return id ? id : kDefaultUILanguage;
}

PALAPI int LCIDToLocaleName(LCID Locale, LPWSTR lpName, int cchName, DWORD) {
    // Both default locale ids resolve through the system UI language.
    if (Locale == LOCALE_USER_DEFAULT || Locale == LOCALE_SYSTEM_DEFAULT) Locale = GetSystemDefaultUILanguage();
    const char16_t *name = nullptr;
    for (const LocaleName &l : kLocales)
        if (l.id == Locale) name = l.name;
    // Fails for a locale without a name, a negative size, or a nonzero size with a null buffer.
    if (!name || cchName < 0 || (cchName > 0 && !lpName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int need = static_cast<int>(std::char_traits<char16_t>::length(name)) + 1;
    // A size of 0 is a size query: a 5-character name returns 6, counting the terminator.
    if (cchName == 0) return need;
    if (cchName < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator is copied, and the same count including it is returned.
    std::memcpy(lpName, name, need * sizeof(WCHAR));
    return need;
}
