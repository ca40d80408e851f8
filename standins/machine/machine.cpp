#include "machine.h"

#include <stdlib.h>

#include <filesystem>
#include <vector>

#include <windows.h>

// Every test program links this library; a developer's build of a few pal facilities may lack the
// registry, and then the machine simply has no identity values.
#pragma weak RegCreateKeyExW
#pragma weak RegSetValueExW
#pragma weak RegCloseKey

namespace twmachine {

namespace {

WString widen(const std::string &s) { return WString(s.begin(), s.end()); }  // ASCII only (checked)

bool valid_computer_name(const std::string &n) {
    if (n.empty() || n.size() > 63 || n.front() == '-') return false;
    for (char c : n)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

class Writer {
public:
    // Writes name=value under HKLM\subkey in the given view; remembers the first failure.
    void sz(const WCHAR *subkey, const WCHAR *name, const WString &value, REGSAM view = KEY_WOW64_64KEY) {
        put(subkey, name, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
            (DWORD)((value.size() + 1) * sizeof(WCHAR)), view);
    }
    void dword(const WCHAR *subkey, const WCHAR *name, DWORD value, REGSAM view = KEY_WOW64_64KEY) {
        put(subkey, name, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value, view);
    }
    LSTATUS status() const { return status_; }

private:
    void put(const WCHAR *subkey, const WCHAR *name, DWORD type, const BYTE *data, DWORD cb, REGSAM view) {
        if (status_ != ERROR_SUCCESS) return;
        HKEY key = nullptr;
        status_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | view,
                                  nullptr, &key, nullptr);
        if (status_ != ERROR_SUCCESS) return;
        status_ = RegSetValueExW(key, name, 0, type, data, cb);
        RegCloseKey(key);
    }
    LSTATUS status_ = ERROR_SUCCESS;
};

WString display_version(unsigned build) {
    struct Row {
        unsigned build;
        const WCHAR *name;
    } rows[] = {{17763, u"1809"}, {19041, u"2004"}, {19042, u"20H2"}, {19043, u"21H1"}, {19044, u"21H2"},
                {19045, u"22H2"}, {20348, u"21H2"}, {22000, u"21H2"}, {22621, u"22H2"}, {22631, u"23H2"},
                {26100, u"24H2"}};
    for (auto &r : rows)
        if (r.build == build) return r.name;
    return u"22H2";
}

WString server_product_name(unsigned build) {
    if (build >= 26100) return u"Windows Server 2025 Standard";
    if (build >= 20348) return u"Windows Server 2022 Standard";
    if (build >= 17763) return u"Windows Server 2019 Standard";
    return u"Windows Server 2016 Standard";
}

LSTATUS write_identity(const MachineOptions &o, unsigned build) {
    Writer w;
    std::string upper = o.computer_name.substr(0, MAX_COMPUTERNAME_LENGTH);
    for (auto &c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    WString netbios = widen(upper), host = widen(o.computer_name);
    w.sz(u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName", netbios);
    w.sz(u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", u"ComputerName", netbios);
    const WCHAR *tcpip = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    w.sz(tcpip, u"Hostname", host);
    w.sz(tcpip, u"NV Hostname", host);
    w.sz(tcpip, u"Domain", WString());
    w.sz(tcpip, u"NV Domain", WString());
    w.sz(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", u"ProductType", o.server ? u"ServerNT" : u"WinNT");

    // Windows keeps CurrentVersion in both registry views.
    WString b = widen(std::to_string(build));
    for (REGSAM view : {(REGSAM)KEY_WOW64_64KEY, (REGSAM)KEY_WOW64_32KEY}) {
        const WCHAR *cv = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        w.dword(cv, u"CurrentMajorVersionNumber", 10, view);
        w.dword(cv, u"CurrentMinorVersionNumber", 0, view);
        w.sz(cv, u"CurrentVersion", u"6.3", view);
        w.sz(cv, u"CurrentBuildNumber", b, view);
        w.sz(cv, u"CurrentBuild", b, view);
        w.dword(cv, u"UBR", 1, view);
        w.sz(cv, u"DisplayVersion", display_version(build), view);
        w.sz(cv, u"ProductName", o.server ? server_product_name(build) : WString(u"Windows 10 Pro"), view);
        w.sz(cv, u"EditionID", o.server ? u"ServerStandard" : u"Professional", view);
        w.sz(cv, u"InstallationType", o.server ? u"Server" : u"Client", view);
        w.sz(cv, u"SystemRoot", u"C:\\Windows", view);
        w.sz(cv, u"PathName", u"C:\\Windows", view);
        w.sz(cv, u"RegisteredOwner", u"Tarnwick", view);
    }
    const WCHAR *wcv = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    w.sz(wcv, u"ProgramFilesDir", u"C:\\Program Files");
    w.sz(wcv, u"ProgramFilesDir (x86)", u"C:\\Program Files (x86)");
    w.sz(wcv, u"ProgramW6432Dir", u"C:\\Program Files");
    w.sz(wcv, u"CommonFilesDir", u"C:\\Program Files\\Common Files");
    w.sz(wcv, u"ProgramFilesDir", u"C:\\Program Files (x86)", KEY_WOW64_32KEY);
    return w.status();
}

}  // namespace

bool CreateMachine(const std::string &dir, std::string *error) { return CreateMachine(dir, MachineOptions(), error); }

bool CreateMachine(const std::string &dir, const MachineOptions &options, std::string *error) {
    auto fail = [&](const std::string &m) {
        if (error) *error = m;
        return false;
    };
    if (dir.empty()) return fail("no machine directory given");
    if (!valid_computer_name(options.computer_name))
        return fail("bad computer name '" + options.computer_name + "' (letters, digits and '-', at most 63)");
    unsigned build = options.build ? options.build : (options.server ? 20348u : 19045u);

    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(dir, ec);
    if (ec) return fail(dir + ": " + ec.message());
    root = root.lexically_normal();
    std::string root_str = root.string();
    while (root_str.size() > 1 && root_str.back() == '/') root_str.pop_back();
    for (const char *sub : {"drive_c/Windows/System32", "drive_c/Windows/SysWOW64", "drive_c/Windows/Temp",
                            "drive_c/Program Files/Common Files", "drive_c/Program Files (x86)", "drive_c/ProgramData",
                            "drive_c/Users/Public"}) {
        std::filesystem::create_directories(root / sub, ec);
        if (ec) return fail((root / sub).string() + ": " + ec.message());
    }
    setenv("PAL_ROOT", root_str.c_str(), 1);
    PalResetProcessState();

    if (RegCreateKeyExW && RegSetValueExW && RegCloseKey) {
        LSTATUS s = write_identity(options, build);
        if (s != ERROR_SUCCESS) return fail("cannot write the machine's registry (error " + std::to_string(s) + ")");
    }
    return true;
}

}  // namespace twmachine
