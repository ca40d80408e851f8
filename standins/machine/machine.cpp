/*
 * Builds and fills a simulated Windows machine whose files live in a host folder named by
 * PAL_ROOT, with its drive_c subfolder standing for C:\. CreateMachine makes the folder tree and
 * writes the computer's identity into pal's registry. RegisterQrTile and InstallProgram link host
 * libraries and programs into drive_c under their Windows names, then record them in the registry
 * and the service manager. OpenMachine points the process at an existing machine for the
 * command-line tools, which share ParseCommandLine, PrintLine and CommandError. Each change of
 * PAL_ROOT is followed by PalResetProcessState, so later pal calls see the new machine. Registry,
 * security and service functions are weak symbols and are tested for null before use.
 */
#include "machine.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include <windows.h>
#include <winsvc.h>

#include "wide_string.h"

// Every test program links this library; a developer's build of a few pal facilities may lack the
// registry, and then the machine simply has no identity values.
#pragma weak RegCreateKeyExW
#pragma weak RegSetValueExW
#pragma weak RegQueryValueExW
#pragma weak RegCloseKey
#pragma weak ConvertStringSecurityDescriptorToSecurityDescriptorW
#pragma weak GetSecurityDescriptorDacl
#pragma weak SetNamedSecurityInfoW
#pragma weak OpenSCManagerW
#pragma weak CreateServiceW
#pragma weak CloseServiceHandle

namespace twmachine {

namespace {

// Copies each byte into one WCHAR, which is right only for ASCII input.
WString widen(const std::string &s) { return WString(s.begin(), s.end()); }  // ASCII only (checked)
std::string narrow(const WString &s) {  // for comparing with ASCII names
    std::string out;
    // Non-ASCII characters become '?'. The result is only compared with ASCII names.
    for (WCHAR c : s) out += c < 0x80 ? (char)c : '?';
    return out;
}

// A valid name has 1 to 63 ASCII letters, digits and hyphens, and does not start with a hyphen:
// 'PC-01' passes, while '-PC' and 'PC_01' fail. Keeping it ASCII is what lets widen and the
// uppercasing in write_identity work byte by byte.
bool valid_computer_name(const std::string &n) {
    if (n.empty() || n.size() > 63 || n.front() == '-') return false;
    for (char c : n)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// A registry writer with a sticky status. After the first failure every later call does nothing,
// so a long run of writes needs one check of status() at the end, and that check gives the first
// error code.
class Writer {
public:
    // Writes name=value under HKLM\subkey in the given view; remembers the first failure.
    void sz(const WCHAR *subkey, const WCHAR *name, const WString &value, REGSAM view = KEY_WOW64_64KEY) {
        // The size counts the terminating null: "ab" is 3 WCHARs, which is 6 bytes.
        put(subkey, name, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
            (DWORD)((value.size() + 1) * sizeof(WCHAR)), view);
    }
    void dword(const WCHAR *subkey, const WCHAR *name, DWORD value, REGSAM view = KEY_WOW64_64KEY) {
        put(subkey, name, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value, view);
    }
    // Each item ends in a null, and one more null ends the list. {A, B} becomes A, null, B, null,
    // null: 5 WCHARs, or 10 bytes. The value always goes into the 64-bit view.
    void multi_sz(const WCHAR *subkey, const WCHAR *name, const std::vector<WString> &items) {
        WString data;
        for (const WString &item : items) data += item + WString(1, u'\0');
        data += u'\0';
        put(subkey, name, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(data.data()),
            (DWORD)(data.size() * sizeof(WCHAR)), KEY_WOW64_64KEY);
    }
    // Makes the key (no value).
    void key(const WCHAR *subkey, REGSAM view = KEY_WOW64_64KEY) {
        if (status_ != ERROR_SUCCESS) return;
        HKEY key = nullptr;
        status_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | view,
                                  nullptr, &key, nullptr);
        if (status_ == ERROR_SUCCESS) RegCloseKey(key);
    }
    LSTATUS status() const { return status_; }

private:
    // On every call, creates the key when it is missing (RegCreateKeyExW also opens an existing
    // one), writes the value, and closes the key again.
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

// Only exact build numbers match. A build not in the table gets the fallback at the end, not the
// nearest row.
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
    // The thresholds are checked newest first. Any build from 20348 up to 26099 gives the 2022
    // name, so an unlisted build between known ones takes the release below it.
    if (build >= 26100) return u"Windows Server 2025 Standard";
    if (build >= 20348) return u"Windows Server 2022 Standard";
    if (build >= 17763) return u"Windows Server 2019 Standard";
    return u"Windows Server 2016 Standard";
}

// The NetBIOS name is the computer name cut to MAX_COMPUTERNAME_LENGTH characters and uppercased.
// The host name keeps the full name and its case. The domain values are written empty.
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
    // Each value below is written once per view. A failure in the first view also stops the
    // second, through the writer's sticky status.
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
    // Written last and only in the 32-bit view. There, ProgramFilesDir names the x86 folder
    // instead of the one written above.
    w.sz(wcv, u"ProgramFilesDir", u"C:\\Program Files (x86)", KEY_WOW64_32KEY);
    return w.status();
}

bool same_ascii_nocase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
}

// The entry of dir named name without regard to case (Windows names), or empty.
std::string find_nocase(const std::filesystem::path &dir, const std::string &name) {
    std::error_code ec;
    // The exact spelling is tried first. Otherwise the first entry, in iteration order, that
    // matches without regard to case wins. A folder that cannot be read gives an empty result, as
    // does no match.
    if (std::filesystem::exists(dir / name, ec)) return name;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (same_ascii_nocase(it->path().filename().string(), name)) return it->path().filename().string();
    return std::string();
}

// The host folder of a Windows folder under C:\ ("Program Files/Kelvaro/Sentrel"), made where missing; an
// existing folder is used whatever the case of its name, as Windows would.
bool host_folder(const std::filesystem::path &root, const std::vector<std::string> &parts, std::filesystem::path *out,
                 std::string *error) {
    // Each part is resolved against what exists so far. Once a part is missing, later parts cannot
    // match anything and keep their given spelling, and create_directories makes the rest.
    // Example: with 'program files' already present, the parts {Program Files, Vendor} give
    // drive_c/program files/Vendor.
    std::filesystem::path dir = root / "drive_c";
    for (const std::string &part : parts) {
        std::string found = find_nocase(dir, part);
        dir /= found.empty() ? part : found;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = dir.string() + ": " + ec.message();
        return false;
    }
    *out = dir;
    return true;
}

// The folders of a path under C:\ ("C:\Program Files\Kelvaro" -> {"Program Files", "Kelvaro"}).
std::vector<std::string> windows_folders(const std::string &path) {
    // Splits at every backslash after the drive: 'C:\A\B.dll' gives {A, B.dll}. A path without a
    // backslash gives no parts. Doubled or trailing backslashes give empty parts, which
    // InstallProgram refuses.
    std::vector<std::string> parts;
    size_t start = path.find('\\');
    while (start != std::string::npos) {
        size_t end = path.find('\\', start + 1);
        parts.push_back(path.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
        start = end;
    }
    return parts;
}

// Points dir/name at target, replacing what was there under that name in any case.
bool link_into(const std::filesystem::path &target, const std::filesystem::path &dir, const std::string &name,
               std::string *error) {
    // An entry whose name differs only in case is replaced under its existing spelling, so no
    // second file appears that differs only in case.
    std::string existing = find_nocase(dir, name);
    std::filesystem::path link = dir / (existing.empty() ? name : existing);
    // The temporary name carries the process id, so two processes linking into the same folder do
    // not clash. A leftover from an earlier run is removed first, because create_symlink fails on
    // an existing name.
    std::filesystem::path temp = dir / ("." + name + ".link-" + std::to_string(getpid()));
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    std::filesystem::create_symlink(target, temp, ec);
    if (!ec) std::filesystem::rename(temp, link, ec);  // atomic: a loader never sees the name missing
    if (ec) {
        std::filesystem::remove(temp, ec);
        *error = "cannot link " + link.string() + " to " + target.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// One library to install. kind selects the registration done after linking, and source stays empty
// until the lookup in RegisterQrTile fills it.
struct Install {
    enum Kind { Tile, PushTile, Renderer, Package, Browser, Filter, SspTile, MfaTile, WindowsPassword, Library } kind;
    const char *library;            // file name in the lib directory (found without regard to case)
    const char *target;             // the build target that makes it
    std::vector<std::string> folder;  // the Windows folder under C:\ it is linked into
    const char *windows_name;       // its file name there
    std::filesystem::path source;   // found library
};

// Fixed class ids, used as key names under CLSID and under the Authentication keys below.
const WCHAR kQrTileClsid[] = u"{5E17A0C4-9D2B-4F63-8A51-0000000003F0}";
const WCHAR kPushTileClsid[] = u"{5E17A0C4-9D2B-4F63-8A51-0000000003F1}";
const WCHAR kQrRendererClsid[] = u"{5E17A0C4-9D2B-4F63-8A51-0000000003F7}";
const WCHAR kWebBrowserClsid[] = u"{8856F961-340A-11D0-A96B-00C04FD705A2}";
const WCHAR kFilterClsid[] = u"{5E17A0C4-9D2B-4F63-8A51-0000000003E9}";
const WCHAR kSspTileClsid[] = u"{5E17A0C4-9D2B-4F63-8A51-0000000003ED}";
const WCHAR kMfaTileClsid[] = u"{5E17A0C4-9D2B-4F63-8A51-0000000003EA}";
const WCHAR kPasswordProviderClsid[] = u"{6F45DC1E-5384-457A-BC13-2CD81B0D28ED}";
const WCHAR kLegacyPasswordProviderClsid[] = u"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}";
const WCHAR kAuthenticationKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\";

// Writes the class's name as the default value of its CLSID key. Under InprocServer32 it writes
// the library path and the threading model. All of it goes into the 64-bit view.
void register_class(Writer &w, const WCHAR *clsid, const WCHAR *name, const WString &path, const WCHAR *threading) {
    WString key = WString(u"SOFTWARE\\Classes\\CLSID\\") + clsid;
    w.sz(key.c_str(), u"", name);
    key += u"\\InprocServer32";
    w.sz(key.c_str(), u"", path);
    w.sz(key.c_str(), u"ThreadingModel", threading);
}

// The items of a REG_MULTI_SZ value of HKLM\subkey; empty when absent.
std::vector<WString> read_multi_sz(const WCHAR *subkey, const WCHAR *name) {
    std::vector<WString> items;
    HKEY key = nullptr;
    // RegCreateKeyExW opens the key, creating it when it is missing. If that fails, the result has
    // no items.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return items;
    DWORD type = 0, cb = 0;
    std::vector<WCHAR> data;
    // The first call asks for the size. A value of any other type is treated as absent.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &cb) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        // One WCHAR beyond the stored size keeps the data null-terminated, even when the stored
        // value lacks its final nulls.
        data.assign(cb / sizeof(WCHAR) + 1, u'\0');
        cb = (DWORD)(data.size() * sizeof(WCHAR));
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &cb) != ERROR_SUCCESS)
            data.clear();
    }
    RegCloseKey(key);
    // Splits the data at nulls and drops empty items: A, null, null, B, null gives {A, B}.
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != u'\0') continue;
        if (i > start) items.emplace_back(data.data() + start, i - start);
        start = i + 1;
    }
    return items;
}

// True when the value exists under HKLM\subkey in the 64-bit view. The key is created when it is
// missing.
bool value_exists(const WCHAR *subkey, const WCHAR *name) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool exists = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return exists;
}

// Why a setting is not well-formed, or empty when it is.
std::string check_settings(const InstallerSettings &s) {
    struct Text {
        const char *what;
        const std::string &value;
        bool blanks;
    } texts[] = {{"server address", s.server, false}, {"application id", s.app_id, true},
                 {"application secret", s.app_secret, true}, {"tenant", s.tenant, true}};
    // Control characters (below 0x20, and DEL) are refused in all four texts. A blank is refused
    // only in the server address.
    for (const Text &t : texts)
        for (unsigned char c : t.value)
            if (c < 0x20 || c == 0x7F || (c == ' ' && !t.blanks))
                return std::string("the ") + t.what + (t.blanks ? " holds a control character" : " holds a blank or a control character");
    // The debug mode must be exactly '0' or '1', so an empty debug mode is refused too.
    if (s.debug_mode != "0" && s.debug_mode != "1") return "the debug mode is 0 or 1, not '" + s.debug_mode + "'";
    // The check interval is optional. When given, it must be 1 to 9 decimal digits: '30000'
    // passes, while '1234567890' and '30s' fail. Nine digits stay below 2^31, so the value fits a
    // signed 32-bit number.
    if (!s.check_interval.empty() &&
        (s.check_interval.size() > 9 ||
         s.check_interval.find_first_not_of("0123456789") != std::string::npos))
        return "the check interval is a number of milliseconds, not '" + s.check_interval + "'";
    return std::string();
}

// The log folder's access list, as the identity service sets it when it starts: it exists from installation
// on, before any tile writes into it. pal records it; a build without the security facility skips it.
bool protect_log_folder(std::string *error) {
    // When any of the three security functions is null in this build, the folder is left as it is
    // and the call counts as success.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW || !GetSecurityDescriptorDacl || !SetNamedSecurityInfoW)
        return true;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &descriptor, nullptr)) {
        *error = "cannot build the log folder's access list (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // The status stays an error when the descriptor yields no DACL, so that case fails rather than
    // silently setting nothing.
    DWORD status = ERROR_INVALID_SECURITY_DESCR;
    WString folder = widen(kLogDirectory);
    if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present && dacl)
        status = SetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
    // The descriptor from the conversion is freed with LocalFree on both paths.
    LocalFree(descriptor);
    if (status != ERROR_SUCCESS) {
        *error = std::string("cannot set the access list of ") + kLogDirectory + " (error " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

// Optional settings are written only when non-empty, so an empty one leaves any value from an
// earlier run in place. The two directories, the debug mode and the version are written every
// time.
void write_settings(Writer &w, const InstallerSettings &s) {
    const WString key = widen(kSettingsKey);
    auto put = [&](const WCHAR *name, const std::string &value) { w.sz(key.c_str(), name, Utf16(value)); };
    if (!s.server.empty()) put(u"BaseURL", s.server);
    if (!s.app_id.empty()) put(u"Key", s.app_id);
    // The installer leaves the application secret plain: the identity service moves it into the protected vault
    // at its first start and deletes this value. Until then the tiles read it from here.
    if (!s.app_secret.empty()) put(u"Secret", s.app_secret);
    if (!s.tenant.empty()) put(u"TenantId", s.tenant);
    put(u"BaseDirectory", kInstallDirectory);
    put(u"LogDirectory", kLogDirectory);
    put(u"DebugMode", s.debug_mode);
    put(u"Version", kProductVersion);
    if (!s.check_interval.empty()) put(u"CheckInterval", s.check_interval);
}

// The operation service as the installer registers it; an existing one is kept as it is.
bool register_operation_service(std::string *error) {
    // When the service functions are null, this fails instead of skipping, unlike
    // protect_log_folder.
    if (!OpenSCManagerW || !CreateServiceW || !CloseServiceHandle) {
        *error = "this build has no service manager";
        return false;
    }
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT);
    if (!scm) {
        *error = "cannot open the service manager (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    WString image = u"\"";
    image += widen(kOperationServiceProgram);
    image += u"\"";
    // The service starts on demand, and its image path is quoted.
    SC_HANDLE service = CreateServiceW(scm, widen(kOperationServiceName).c_str(), u"Kelvaro Identity Operation",
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    DWORD e = service ? ERROR_SUCCESS : GetLastError();
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    // ERROR_SERVICE_EXISTS counts as success and leaves the existing entry untouched.
    if (e != ERROR_SUCCESS && e != ERROR_SERVICE_EXISTS) {
        *error = std::string("cannot create the service ") + kOperationServiceName + " (error " + std::to_string(e) + ")";
        return false;
    }
    return true;
}

}  // namespace

// Runs in two halves. First come all the checks: machine, registry, directories, settings, and
// that every library and program is present. Only then does anything change: libraries are linked
// and registered, then tpmvscmgr, the settings, the registry status check and the two programs
// follow. A failure in the second half leaves the earlier links and writes in place.
bool RegisterQrTile(const RegisterOptions &options, std::string *error) {
    std::string message;
    auto fail = [&](const std::string &m) {
        if (error) *error = m;
        return false;
    };
    // Only reads PAL_ROOT; unlike CreateMachine and OpenMachine, it never sets it.
    const char *env = getenv("PAL_ROOT");
    std::error_code ec;
    if (!env || !*env || !std::filesystem::is_directory(std::filesystem::path(env) / "drive_c", ec))
        return fail("no machine: PAL_ROOT does not name a machine made by winmachine create");
    // Unlike CreateMachine, which skips its registry writes, this fails when the registry
    // functions are null, since nothing could be registered.
    if (!RegCreateKeyExW || !RegSetValueExW || !RegQueryValueExW || !RegCloseKey)
        return fail("this build has no registry");
    // True when any option needs a library from lib_dir.
    const bool libraries = options.qr_tile || options.push_tile || options.qr_renderer || options.tarnwickap ||
                           options.web_browser || options.filter || options.ssp_tile || options.mfa_tile ||
                           options.windows_password;
    if (libraries && options.lib_dir.empty()) return fail("no library directory given");
    if ((options.operation_service || options.tpm_tool) && options.lib_dir.empty() && options.bin_dir.empty())
        return fail("no program directory given");
    if (options.settings) {
        std::string bad = check_settings(options.installer);
        if (!bad.empty()) return fail(bad);
    }
    const std::filesystem::path root(env);
    // Made absolute and normalised so that the links made later carry an absolute target. A
    // relative target would be read relative to the link's own folder.
    const std::filesystem::path lib_dir =
        libraries ? std::filesystem::absolute(options.lib_dir, ec).lexically_normal() : std::filesystem::path();

    const std::vector<std::string> install_folder = windows_folders(kInstallDirectory);
    std::vector<Install> installs;
    if (options.qr_tile)
        installs.push_back({Install::Tile, "Tarnwick.CP.QR.so", "Tarnwick.CP.QR", install_folder, "Tarnwick.CP.QR.dll", {}});
    if (options.push_tile)
        installs.push_back(
            {Install::PushTile, "Tarnwick.CP.Push.so", "Tarnwick.CP.Push", install_folder, "Tarnwick.CP.Push.dll", {}});
    if (options.qr_renderer)
        installs.push_back({Install::Renderer, "QrRenderer.so", "QrRenderer", install_folder, "QrRenderer.dll", {}});
    if (options.tarnwickap)
        installs.push_back({Install::Package, "TARNWICKAP.so", "tarnwickap", {"Windows", "System32"}, "TARNWICKAP.dll", {}});
    if (options.web_browser)
        installs.push_back({Install::Browser, "WebBrowser.so", "WebBrowser", {"Windows", "System32"}, "ieframe.dll", {}});
    if (options.filter)
        installs.push_back({Install::Filter, "Tarnwick.CF.MFA.so", "Tarnwick.CF.MFA", install_folder, "Tarnwick.CF.MFA.dll", {}});
    // The shared library is added once when either tile is wanted, before the tiles themselves.
    if (options.ssp_tile || options.mfa_tile)
        installs.push_back({Install::Library, "Kelvaro.Browser.so", "Kelvaro.Browser", install_folder, "Kelvaro.Browser.dll", {}});
    if (options.ssp_tile)
        installs.push_back({Install::SspTile, "Tarnwick.CP.SSP.so", "Tarnwick.CP.SSP", install_folder, "Tarnwick.CP.SSP.dll", {}});
    if (options.mfa_tile)
        installs.push_back({Install::MfaTile, "Tarnwick.CP.MFA.so", "Tarnwick.CP.MFA", install_folder, "Tarnwick.CP.MFA.dll", {}});
    if (options.windows_password)
        installs.push_back(
            {Install::WindowsPassword, "PasswordProvider.so", "PasswordProvider", {"Windows", "System32"}, "credprovs.dll", {}});
    // All present before anything changes.
    for (Install &i : installs) {
        // A missing lib_dir gives no match, which is reported as a missing library. The spelling
        // found on disk is kept, so the link points at the real file.
        std::string found = std::filesystem::is_directory(lib_dir, ec) ? find_nocase(lib_dir, i.library) : "";
        if (found.empty() || !std::filesystem::is_regular_file(lib_dir / found, ec))
            return fail("missing library " + (lib_dir / i.library).string() + " (build the target " + i.target +
                        ", or pass --lib-dir)");
        i.source = lib_dir / found;
    }
    // The product's programs, from the build's bin folder.
    const std::filesystem::path program_dir = !options.bin_dir.empty() ? std::filesystem::path(options.bin_dir)
                                              : !options.lib_dir.empty() ? std::filesystem::path(options.lib_dir) / ".." / "bin"
                                                                         : std::filesystem::path();
    // Looks name up in program_dir. That folder is bin_dir when given, else lib_dir/../bin:
    // 'build/lib' gives 'build/lib/../bin', which normalises to 'build/bin'. On failure the lambda
    // leaves the reason in message for the caller's fail. An empty program_dir always fails.
    auto built_program = [&](const char *name, std::filesystem::path *out) {
        *out = std::filesystem::absolute(program_dir / name, ec).lexically_normal();
        if (!program_dir.empty() && std::filesystem::is_regular_file(*out, ec)) return true;
        message = "missing program " + out->string() + " (build the target " + name + ", or pass --lib-dir)";
        return false;
    };
    std::filesystem::path operation_program, tpm_tool_program;
    if (options.operation_service && !built_program("kelvaro-identity-operation", &operation_program))
        return fail(message);
    if (options.tpm_tool && !built_program("kelvaro-tpm-service", &tpm_tool_program)) return fail(message);

    // tpmvscmgr comes from bin_dir only, never from the lib_dir fallback.
    const std::filesystem::path program = std::filesystem::path(options.bin_dir) / "tpmvscmgr";
    if (options.tpmvscmgr && (options.bin_dir.empty() || !std::filesystem::is_regular_file(program, ec)))
        return fail("missing program " + program.string() + " (build the target tpmvscmgr)");

    // One writer serves all the registrations and the settings. Its status is checked once, after
    // the settings have been written.
    Writer w;
    for (const Install &i : installs) {
        std::filesystem::path dir;
        if (!host_folder(root, i.folder, &dir, &message) || !link_into(i.source, dir, i.windows_name, &message))
            return fail(message);
        // Builds the Windows path of the linked file: the folder {Windows, System32} and the name
        // credprovs.dll give C:\Windows\System32\credprovs.dll.
        std::string win = "C:";
        for (const std::string &part : i.folder) win += "\\" + part;
        WString path = widen(win + "\\" + i.windows_name);
        if (i.kind == Install::Tile) {
            register_class(w, kQrTileClsid, u"Tarnwick.CP.QR", path, u"Apartment");
            WString provider = WString(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\"
                                       u"Credential Providers\\") + kQrTileClsid;
            w.sz(provider.c_str(), u"", u"Tarnwick.CP.QR");
        } else if (i.kind == Install::PushTile) {
            register_class(w, kPushTileClsid, u"Tarnwick.CP.Push", path, u"Apartment");
            WString provider = WString(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\"
                                       u"Credential Providers\\") + kPushTileClsid;
            w.sz(provider.c_str(), u"", u"Tarnwick.CP.Push");
        } else if (i.kind == Install::Renderer) {
            // The renderer and the browser class get only their CLSID entries, with no provider
            // key.
            register_class(w, kQrRendererClsid, u"QrRenderer", path, u"Both");
        } else if (i.kind == Install::Browser) {
            register_class(w, kWebBrowserClsid, u"Microsoft Web Browser", path, u"Apartment");
        } else if (i.kind == Install::Filter) {
            register_class(w, kFilterClsid, u"Tarnwick.CF.MFA", path, u"Apartment");
            WString filter = WString(kAuthenticationKey) + u"Credential Provider Filters\\" + kFilterClsid;
            w.sz(filter.c_str(), u"", u"Tarnwick.CF.MFA");
        } else if (i.kind == Install::SspTile) {
            register_class(w, kSspTileClsid, u"Tarnwick.CP.SSP", path, u"Apartment");
            WString provider = WString(kAuthenticationKey) + u"Credential Providers\\" + kSspTileClsid;
            // This tile's provider key is made with no default value, unlike the other tiles.
            w.key(provider.c_str());
        } else if (i.kind == Install::MfaTile) {
            register_class(w, kMfaTileClsid, u"Tarnwick.CP.MFA", path, u"Apartment");
            WString provider = WString(kAuthenticationKey) + u"Credential Providers\\" + kMfaTileClsid;
            w.sz(provider.c_str(), u"", u"Tarnwick.CP.MFA");
            // The administrator's choice stays when the installer runs again.
            for (const WCHAR *name : {u"DisableMFA", u"OfflineOnly"})
                if (!value_exists(provider.c_str(), name)) w.sz(provider.c_str(), name, u"false");
        } else if (i.kind == Install::WindowsPassword) {
            register_class(w, kPasswordProviderClsid, u"Microsoft Password Provider", path, u"Apartment");
            register_class(w, kLegacyPasswordProviderClsid, u"PasswordProvider", path, u"Apartment");
            WString provider = WString(kAuthenticationKey) + u"Credential Providers\\" + kPasswordProviderClsid;
            w.sz(provider.c_str(), u"", u"PasswordProvider");
        } else if (i.kind == Install::Library) {
            // Loaded by the modules that link it, from their own folder.
        } else {
            // Only the Package kind reaches this branch. The package name is appended to the LSA
            // list when it is not already there in any case. The whole list is then written back
            // with the other entries kept, so a rerun adds no duplicate.
            const WCHAR *lsa = u"SYSTEM\\CurrentControlSet\\Control\\Lsa";
            std::vector<WString> packages = read_multi_sz(lsa, u"Authentication Packages");
            bool listed = false;
            for (const WString &p : packages) listed = listed || same_ascii_nocase(narrow(p), "TARNWICKAP");
            if (!listed) packages.push_back(u"TARNWICKAP");
            w.multi_sz(lsa, u"Authentication Packages", packages);
        }
    }
    if (options.tpmvscmgr) {
        // Linked at its Windows path through InstallProgram, which also checks that the program is
        // executable.
        if (!InstallProgram("C:\\Windows\\System32\\tpmvscmgr.exe", program.string(), &message)) return fail(message);
    }
    if (options.settings) {
        // The folders first, so that no setting ever names a folder that is not there.
        std::filesystem::path dir;
        // Both the install folder and the log folder are made before protect_log_folder, which
        // needs the log folder to exist.
        if (!host_folder(root, install_folder, &dir, &message) ||
            !host_folder(root, windows_folders(kLogDirectory), &dir, &message) || !protect_log_folder(&message))
            return fail(message);
        write_settings(w, options.installer);
    }
    // The first failed registry write of any registration or setting surfaces here. The links made
    // above stay in place.
    if (w.status() != ERROR_SUCCESS)
        return fail("cannot write the machine's registry (error " + std::to_string(w.status()) + ")");
    // The services come after the registry check, so no service entry is made when the registry
    // writes failed.
    if (options.operation_service) {
        std::filesystem::path dir;
        if (!host_folder(root, install_folder, &dir, &message) ||
            !link_into(operation_program, dir, "kelvaro-identity-operation.exe", &message) ||
            !register_operation_service(&message))
            return fail(message);
    }
    if (options.tpm_tool) {
        std::filesystem::path dir;
        if (!host_folder(root, install_folder, &dir, &message) ||
            !link_into(tpm_tool_program, dir, "kelvaro-tpm-service.exe", &message))
            return fail(message);
    }
    return true;
}

bool InstallProgram(const std::string &windows_path, const std::string &host_program, std::string *error) {
    auto fail = [&](const std::string &m) {
        if (error) *error = m;
        return false;
    };
    const char *root = getenv("PAL_ROOT");
    if (!root || !*root) return fail("no machine (PAL_ROOT is not set)");
    // Accepts only 'C:\' (the drive letter in either case) followed by something, with no forward
    // slashes. 'c:\Tools\x.exe' passes; 'C:\' alone, 'D:\x' and 'C:\a/b' fail.
    if (windows_path.size() < 4 || !same_ascii_nocase(windows_path.substr(0, 3), "C:\\") ||
        windows_path.find('/') != std::string::npos)
        return fail("'" + windows_path + "' is not an absolute path on C:");
    std::vector<std::string> parts = windows_folders(windows_path);
    // Every part must be a plain name. 'C:\a\..\b' and a path with an empty part are refused, so
    // no part climbs out of its folder.
    for (const std::string &p : parts)
        if (p.empty() || p == "." || p == "..") return fail("'" + windows_path + "' is not a plain path");
    // The last part is the file name and the rest are the folders:
    // 'C:\Windows\System32\tpmvscmgr.exe' gives the folders {Windows, System32} and the name
    // tpmvscmgr.exe.
    std::string name = parts.back();
    parts.pop_back();
    std::error_code ec;
    std::filesystem::path source = std::filesystem::absolute(host_program, ec);
    // The host program must be an executable regular file, and its absolute path becomes the link
    // target.
    if (ec || !std::filesystem::is_regular_file(source, ec) || access(source.c_str(), X_OK) != 0)
        return fail(host_program + " is not an executable file");
    std::filesystem::path dir;
    std::string message;
    if (!host_folder(root, parts, &dir, &message) || !link_into(source, dir, name, &message)) return fail(message);
    return true;
}

// Uses a default-constructed MachineOptions.
bool CreateMachine(const std::string &dir, std::string *error) { return CreateMachine(dir, MachineOptions(), error); }

bool CreateMachine(const std::string &dir, const MachineOptions &options, std::string *error) {
    auto fail = [&](const std::string &m) {
        if (error) *error = m;
        return false;
    };
    if (dir.empty()) return fail("no machine directory given");
    if (!valid_computer_name(options.computer_name))
        return fail("bad computer name '" + options.computer_name + "' (letters, digits and '-', at most 63)");
    // A build of 0 means the default: 20348 for a server, 19045 otherwise.
    unsigned build = options.build ? options.build : (options.server ? 20348u : 19045u);

    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(dir, ec);
    if (ec) return fail(dir + ": " + ec.message());
    root = root.lexically_normal();
    // lexically_normal keeps a trailing separator ('/m/' stays '/m/'). It is trimmed below so that
    // mkdir, stat, chmod and PAL_ROOT name the folder itself.
    std::string root_str = root.string();
    while (root_str.size() > 1 && root_str.back() == '/') root_str.pop_back();
    // The machine's stores hold password hashes, keys and protected settings: its folder is the host user's alone,
    // whatever the umask and also when the folder was there before.
    std::filesystem::create_directories(std::filesystem::path(root_str).parent_path(), ec);
    // An existing entry is accepted here. stat then checks that it is a folder, since EEXIST also
    // comes from a file of that name.
    if (mkdir(root_str.c_str(), 0700) != 0 && errno != EEXIST) return fail(root_str + ": " + strerror(errno));
    struct stat st;
    if (stat(root_str.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(root_str + " is not a folder");
    if (chmod(root_str.c_str(), 0700) != 0) return fail(root_str + ": " + strerror(errno));
    // The fixed skeleton of C: and the machine's certificate stores. Existing folders are kept.
    for (const char *sub : {"drive_c/Windows/System32", "drive_c/Windows/SysWOW64", "drive_c/Windows/Temp",
                            "drive_c/Program Files/Common Files", "drive_c/Program Files (x86)", "drive_c/ProgramData",
                            "drive_c/Users/Public", "certstores/LocalMachine/Root", "certstores/LocalMachine/CA",
                            "certstores/LocalMachine/My", "certstores/LocalMachine/TrustedPeople"}) {
        std::filesystem::create_directories(root / sub, ec);
        if (ec) return fail((root / sub).string() + ": " + ec.message());
    }
    // Points this process at the new machine and resets pal's state, so the registry writes below
    // land in it. Later pal calls in the same process keep using it.
    setenv("PAL_ROOT", root_str.c_str(), 1);
    PalResetProcessState();

    // When the registry functions are null in this build, the machine is made without identity
    // values and still counts as made.
    if (RegCreateKeyExW && RegSetValueExW && RegCloseKey) {
        LSTATUS s = write_identity(options, build);
        if (s != ERROR_SUCCESS) return fail("cannot write the machine's registry (error " + std::to_string(s) + ")");
    }
    return true;
}

// Always adds a newline, unlike Out in the card commands.
void PrintLine(const std::string &line) {
    std::string s = line + "\n";
    fwrite(s.data(), 1, s.size(), stdout);
}

// Has the same form as the card commands' errors, and returns 1 so a caller can return it as the
// exit code.
int CommandError(const std::string &message) {
    std::string s = "winmachine: " + message + "\n";
    fwrite(s.data(), 1, s.size(), stderr);
    return 1;
}

// Walks argv from index 1. After '--' everything is a word, and so is a bare prefix or any
// argument not starting with the prefix. other gets the first say over an option; then switches
// and options are matched by exact name. An option takes the next argument as its value even when
// it starts with the prefix, and a repeated option keeps its last value. Example: {x, set, --pin,
// -1, --, --absent} gives pin '-1' and the words {set, --absent}.
std::string ParseCommandLine(int argc, char **argv, const char *option_prefix, std::vector<CommandOption> options,
                             std::vector<CommandSwitch> switches, std::vector<std::string> *words,
                             const std::function<bool(const std::string &)> &other) {
    const std::string prefix = option_prefix;
    bool ended = false;
    for (int i = 1; i < argc; ++i) {
        // A null entry counts as an empty argument, which becomes a word.
        std::string arg = argv[i] ? argv[i] : "";
        if (!ended && arg == "--") {
            ended = true;
            continue;
        }
        if (ended || arg.size() <= prefix.size() || arg.compare(0, prefix.size(), prefix) != 0) {
            words->push_back(arg);
            continue;
        }
        // An argument that other accepts is consumed and not checked against the lists.
        if (other && other(arg)) continue;
        bool known = false;
        for (const CommandSwitch &s : switches)
            if (arg == s.name) *s.on = known = true;
        for (const CommandOption &o : options) {
            if (arg != o.name) continue;
            known = true;
            if (i + 1 >= argc) return arg + " needs a value";
            *o.value = argv[++i];
            if (o.seen) *o.seen = true;
        }
        // The first unknown option stops parsing with an error. The words collected before it stay
        // in *words.
        if (!known) return "unknown option " + arg + " (winmachine --help lists the commands and options)";
    }
    return std::string();
}

// A given root replaces PAL_ROOT for this process, with pal's state reset to match; otherwise the
// existing PAL_ROOT is used. Either way, the folder must contain drive_c to count as a machine.
bool OpenMachine(const std::string *root, std::string *error) {
    if (root) {
        setenv("PAL_ROOT", root->c_str(), 1);
        PalResetProcessState();
    }
    const char *dir = getenv("PAL_ROOT");
    if (!dir || !*dir) {
        *error = "no machine: set PAL_ROOT or pass --root DIR";
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(std::string(dir) + "/drive_c", ec)) {
        *error = std::string("not a machine: ") + dir + " (make it with winmachine create)";
        return false;
    }
    return true;
}


}  // namespace twmachine
