// winmachine: creates a simulated machine and reads and writes its registry, the way an installer and
// reg.exe would on Windows. Run with --help for the commands.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <windows.h>

#include "accounts_cli.h"
#include "cards_cli.h"
#include "enterprise_ca.h"
#include "services_cli.h"
#include "twca.h"
#include "identity_service.h"
#include "machine.h"
#include "wide_string.h"

namespace {

// Printed by --help, followed by the usage texts of the accounts, cards and services command
// groups. Its options must match the ones Parse knows, because Parse rejects any other option.
const char kUsage[] =
    "usage: winmachine [--root DIR] COMMAND ...\n"
    "\n"
    "  create DIR [--computer-name NAME] [--build N] [--server]\n"
    "      Make a machine in DIR and print 'export PAL_ROOT=DIR'. Defaults: TARNWICK-PC, Windows 10 Pro\n"
    "      build 19045; --server makes Windows Server (build 20348 unless --build is given). DIR (new or\n"
    "      not) gets mode 0700: the machine's stores of password hashes and keys are the host user's alone.\n"
    "  reg set KEY NAME VALUE... [--type TYPE] [--view 32|64]\n"
    "      TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_DWORD, REG_QWORD (decimal or 0x hex), REG_BINARY\n"
    "      (hex bytes, e.g. 0a1bff; spaces, ':' and ',' between bytes are ignored) or REG_MULTI_SZ (each\n"
    "      VALUE argument is one item; none gives an empty list). Creates the key if needed.\n"
    "  reg get KEY NAME [--view 32|64]\n"
    "      Print the value: text, decimal for REG_DWORD/REG_QWORD, hex for binary, one line per\n"
    "      REG_MULTI_SZ item.\n"
    "  reg del KEY [NAME] [--view 32|64]\n"
    "      Delete the value NAME, or without NAME the key with all its subkeys.\n"
    "  ca create [--lib-dir DIR]\n"
    "      Make the machine's certificate authority, place it in the machine's Root store and issue a TLS\n"
    "      certificate for 127.0.0.1 and localhost (kept under machine/ca/ of the machine directory); and the\n"
    "      enterprise CA that certificate enrolment reaches (machine/enterprise-ca/; its root in the Root and\n"
    "      NTAuth stores; its module EnterpriseCA from DIR, default the lib folder next to this program's bin).\n"
    "  ca set [--reachable | --unreachable] [--template NAME [--issue | --pending | --deny]\n"
    "         [--validity SECONDS]]\n"
    "      The enterprise CA's switches: up or down; what a template's requests get (issued, taken under\n"
    "      submission, or denied) and how long what it issues is valid. Templates: KelvaroIdentityEnrollment\n"
    "      (enrolment agent) and KelvaroSentrel (smart-card logon, on behalf of FLAT\\user).\n"
    "  register [--lib-dir DIR] [--bin-dir DIR] [--server-url URL] [--app-id ID] [--app-secret SECRET]\n"
    "           [--tenant ID] [--debug-mode 0|1] [--check-interval MS] [qr-tile] [push-tile] [qr-renderer]\n"
    "           [tarnwickap] [filter] [ssp-tile] [mfa-tile] [web-browser] [windows-password] [tpmvscmgr]\n"
    "           [settings] [operation-service] [tpm-tool]\n"
    "           [identity-service] [all]\n"
    "      Install what the product's installer does (default: all): link the built libraries from DIR\n"
    "      (default: the lib folder next to this program's bin folder) into the machine's Program Files\n"
    "      and System32 and register them: the QR and push tiles as credential providers, the QR renderer\n"
    "      component, the TARNWICKAP authentication package, the credential provider filter (its\n"
    "      settings Enabled, ConsoleBypass, RunAs and RdpOnly under its Credential Provider Filters key\n"
    "      are left to the administrator: without them it hides only the MFA and self-service tiles\n"
    "      outside logon and unlock), the self-service tile with the browser window library and the MFA\n"
    "      tile (DisableMFA and OfflineOnly \"false\" under its Credential Providers key unless set). A missing\n"
    "      library is an error.\n"
    "      web-browser (only when named): the web-browser control that Windows has, as\n"
    "      C:\\Windows\\System32\\ieframe.dll; the browser window embeds it.\n"
    "      windows-password (only when named): Windows' password provider as C:\\Windows\\System32\\credprovs.dll\n"
    "      (its tiles: the machine's local accounts, or what HKLM\\SOFTWARE\\Tarnwick Standins\\PasswordProvider\n"
    "      says); the MFA tile wraps it.\n"
    "      tpmvscmgr: install Windows' TPM virtual smart card tool (the built stand-in from this program's\n"
    "      folder) as C:\\Windows\\System32\\tpmvscmgr.exe.\n"
    "      settings: write the installer's settings under HKLM\\SOFTWARE\\Kelvaro\\Sentrel and make its\n"
    "      folders. The installer's properties --server-url (BaseURL: host[:port] or an https URL of the\n"
    "      identity server), --app-id (Key), --app-secret (Secret; the identity service moves it into its\n"
    "      protected vault) and --tenant (TenantId) are written when given and kept otherwise. Always\n"
    "      written: BaseDirectory C:\\Program Files\\Kelvaro\\Sentrel, LogDirectory\n"
    "      C:\\ProgramData\\Kelvaro\\Sentrel\\Logs (made, with the identity service's access list),\n"
    "      DebugMode (--debug-mode, default 1: the trace log is written) and Version; CheckInterval\n"
    "      (the tiles' polling interval in ms) only with --check-interval.\n"
    "      operation-service: link the built kelvaro-identity-operation (from the bin folder next to DIR)\n"
    "      as C:\\Program Files\\Kelvaro\\Sentrel\\kelvaro-identity-operation.exe and register the\n"
    "      service KelvaroIdentityOperation (started on demand, as LocalSystem); an existing one is kept.\n"
    "      tpm-tool: link the built kelvaro-tpm-service (from the bin folder next to DIR) as\n"
    "      C:\\Program Files\\Kelvaro\\Sentrel\\kelvaro-tpm-service.exe, the TPM virtual smart card tool.\n"
    "      identity-service: install kelvaro-identity-service, kelvaro-notify and the rundll32 stand-in\n"
    "      from the --bin-dir folder (default: this program's own) and register the service KelvaroIdentity\n"
    "      (automatic start, LocalSystem); start it with 'service start KelvaroIdentity'.\n"
    "  install-program WINDOWS_PATH PROGRAM\n"
    "      Install the host program PROGRAM (a built stand-in) at WINDOWS_PATH of the machine, e.g.\n"
    "      C:\\Windows\\System32\\tpmvscmgr.exe, as a link that follows rebuilds; pal starts it from there.\n"
    "  cert import --store LOCATION\\NAME [--user ACCOUNT] FILE...\n"
    "      Add the certificates of each FILE (DER, or PEM with one or more certificates) to a certificate\n"
    "      store: LocalMachine\\Root, LocalMachine\\CA, LocalMachine\\My, LocalMachine\\TrustedPeople,\n"
    "      CurrentUser\\My, CurrentUser\\Root (or another store name; '/' may stand for '\\'). CurrentUser is\n"
    "      the account this program runs as (PAL_ACCOUNT), or ACCOUNT with --user. A certificate already in\n"
    "      the store is kept. Prints one line per file: the number of certificates and the file.\n"
    "  reg list KEY [--view 32|64]\n"
    "      Print the subkeys ('Name\\') and then the values ('Name<TAB>TYPE<TAB>data'; REG_MULTI_SZ items\n"
    "      joined by the two characters \\0).\n"
    "\n"
    "KEY is written like HKLM\\SOFTWARE\\Kelvaro\\Sentrel (HKLM, HKEY_LOCAL_MACHINE, HKCR, HKEY_CLASSES_ROOT,\n"
    "HKU, HKEY_USERS, HKCU, HKEY_CURRENT_USER). NAME \"\" or \"(default)\" is the key's default value.\n"
    "--view 32 uses the 32-bit registry view (WOW6432Node). The machine is $PAL_ROOT or --root DIR.\n"
    "Exit status 0 on success, 1 with a one-line message on error.\n";

using twmachine::Utf16;
using twmachine::Utf8;

// Formats a number in decimal. to_string yields only ASCII digits, so widening each char one to
// one is a correct UTF-16 conversion. Used for registry numbers, type codes and error statuses.
WString Number(ULONGLONG v) {
    std::string s = std::to_string(v);
    return WString(s.begin(), s.end());
}

// Writes one line to stdout as UTF-8 with a trailing newline. All command output goes through
// here.
void Out(const WString &line) {
    std::string s = Utf8(line);
    s += '\n';
    fwrite(s.data(), 1, s.size(), stdout);
}

// Prints the error and gives the exit status.
int Fail(const WString &message) {
    // Every message gets the prefix "winmachine: " and goes to stderr. Commands pass the returned
    // 1 straight on as the exit status.
    std::string s = "winmachine: " + Utf8(message) + "\n";
    fwrite(s.data(), 1, s.size(), stderr);
    return 1;
}

// The parsed command line. positional holds the command words in order, so positional[0] is the
// command. Each option's value sits in its field, and the matching have flag tells an option that
// was not given apart from one given an empty value. Parse sets error at the first bad option and
// parses nothing after it.
struct Args {
    std::vector<WString> positional;
    WString root, type, view, computerName, build, libDir, binDir, store, user;
    bool haveBinDir = false;
    bool haveRoot = false, haveLibDir = false, haveType = false, haveView = false, haveBuild = false, server = false, help = false;
    bool haveStore = false, haveUser = false;
    WString templateName, validity;
    bool haveTemplate = false, haveValidity = false, reachable = false, unreachable = false, issue = false,
         pending = false, deny = false;
    // The installer's properties and settings (register); the flag says the option was given.
    struct Setting {
        // value holds the text as given. given is set even when that text is empty, and Register
        // then refuses the empty value.
        WString value;
        bool given = false;
    } serverAddress, appId, appSecret, tenant, debugMode, checkInterval;
    WString error;
};

// Walks argv once from index 1. A word that does not start with '-', or is a lone "-", is
// positional, and after "--" every word is. Value-less flags are checked first, then options that
// take the next argument. An option given twice keeps its last value. Parse returns at the first
// unknown option, or at an option with nothing after it, with error set and the fields parsed so
// far.
Args Parse(int argc, WCHAR **argv) {
    Args a;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        WString arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != u'-') {
            a.positional.push_back(arg);
            continue;
        }
        if (arg == u"--") {
            optionsEnded = true;
            continue;
        }
        if (arg == u"--help" || arg == u"-h") {
            a.help = true;
            continue;
        }
        if (arg == u"--server") {
            a.server = true;
            continue;
        }
        // The on/off switches of "ca set". Each one sets its bool. Several may be given together,
        // and CaSet decides which combinations are allowed.
        struct Switch {
            const WCHAR *name;
            bool *on;
        } switches[] = {{u"--reachable", &a.reachable}, {u"--unreachable", &a.unreachable}, {u"--issue", &a.issue},
                        {u"--pending", &a.pending},     {u"--deny", &a.deny}};
        bool isSwitch = false;
        for (auto &sw : switches)
            if (arg == sw.name) *sw.on = isSwitch = true;
        if (isSwitch) continue;
        // Options that consume the next argument. seen is null for --computer-name because Create
        // tests its value for emptiness instead.
        struct Opt {
            const WCHAR *name;
            WString *value;
            bool *seen;
        } opts[] = {{u"--root", &a.root, &a.haveRoot},       {u"--type", &a.type, &a.haveType},
                    {u"--view", &a.view, &a.haveView},       {u"--build", &a.build, &a.haveBuild},
                    {u"--computer-name", &a.computerName, nullptr}, {u"--lib-dir", &a.libDir, &a.haveLibDir},
                    {u"--bin-dir", &a.binDir, &a.haveBinDir},
                    {u"--server-url", &a.serverAddress.value, &a.serverAddress.given},
                    {u"--app-id", &a.appId.value, &a.appId.given},
                    {u"--app-secret", &a.appSecret.value, &a.appSecret.given},
                    {u"--tenant", &a.tenant.value, &a.tenant.given},
                    {u"--debug-mode", &a.debugMode.value, &a.debugMode.given},
                    {u"--check-interval", &a.checkInterval.value, &a.checkInterval.given},
                    {u"--store", &a.store, &a.haveStore},
                    {u"--user", &a.user, &a.haveUser},
                    {u"--template", &a.templateName, &a.haveTemplate},
                    {u"--validity", &a.validity, &a.haveValidity}};
        bool known = false;
        for (auto &o : opts) {
            if (arg != o.name) continue;
            known = true;
            // "--root" as the last argument is an error rather than an empty root.
            if (i + 1 >= argc) {
                a.error = arg + u" needs a value";
                return a;
            }
            *o.value = argv[++i];
            if (o.seen) *o.seen = true;
        }
        if (!known) {
            a.error = u"unknown option " + arg + u" (winmachine --help lists the commands and options)";
            return a;
        }
    }
    return a;
}

// Parses decimal, or hex after "0x" or "0X". It takes no sign, no blanks and no empty string, and
// returns false when the value would exceed max. Example: "0x1F" with max 0xFF gives 31. "0x"
// alone has size 2, so it stays decimal and fails at 'x'.
bool ParseUnsigned(const WString &s, ULONGLONG max, ULONGLONG *out) {
    size_t i = 0;
    int base = 10;
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
        base = 16;
        i = 2;
    }
    if (i >= s.size()) return false;
    ULONGLONG v = 0;
    for (; i < s.size(); ++i) {
        WCHAR c = s[i];
        unsigned d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else return false;
        // Tests for overflow before multiplying. v*base+d <= max holds exactly when v <=
        // (max-d)/base with integer division, so the product never wraps, even for max ~0ull.
        // Example with max 0xFF and "256": v is 25 when d is 6, and (255-6)/10 = 24 < 25, so the
        // value is rejected.
        if (v > (max - d) / base) return false;
        v = v * base + d;
    }
    *out = v;
    return true;
}

// Turns text like "0a:1b,ff" into the bytes 0x0a 0x1b 0xff. Blanks, ':', ',' and '-' are skipped
// anywhere, even inside a byte, so "0 a1b" also gives 0x0a 0x1b. Any other character, or an odd
// digit count, fails. An empty or all-separator string succeeds with zero bytes.
bool ParseHex(const WString &s, std::vector<BYTE> *out) {
    WString digits;
    for (WCHAR c : s) {
        if (c == u' ' || c == u':' || c == u',' || c == u'-') continue;
        bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex) return false;
        digits += c;
    }
    if (digits.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        ULONGLONG b = 0;
        // Each pair goes through ParseUnsigned with a "0x" prefix. Two hex digits never exceed the
        // 0xFF limit.
        if (!ParseUnsigned(u"0x" + digits.substr(i, 2), 0xFF, &b)) return false;
        out->push_back((BYTE)b);
    }
    return true;
}

// Lowercase hex, two characters per byte with no separators. The bytes 0x0a 0xff give "0aff", and
// n of 0 gives an empty string.
WString Hex(const BYTE *p, DWORD n) {
    static const char digits[] = "0123456789abcdef";
    WString s;
    for (DWORD i = 0; i < n; ++i) {
        s += (WCHAR)digits[p[i] >> 4];
        s += (WCHAR)digits[p[i] & 0xF];
    }
    return s;
}

struct TypeName {
    DWORD type;
    const WCHAR *name;
};
// Names used both for printing and for --type. RegSet accepts only six of them, so REG_NONE,
// REG_LINK and REG_DWORD_BIG_ENDIAN can be printed but not set.
const TypeName kTypes[] = {{REG_NONE, u"REG_NONE"},       {REG_SZ, u"REG_SZ"},
                           {REG_EXPAND_SZ, u"REG_EXPAND_SZ"}, {REG_BINARY, u"REG_BINARY"},
                           {REG_DWORD, u"REG_DWORD"},     {REG_DWORD_BIG_ENDIAN, u"REG_DWORD_BIG_ENDIAN"},
                           {REG_LINK, u"REG_LINK"},       {REG_MULTI_SZ, u"REG_MULTI_SZ"},
                           {REG_QWORD, u"REG_QWORD"}};

// A code not in kTypes prints as REG_TYPE_ followed by the decimal code: type 42 gives
// "REG_TYPE_42".
WString TypeText(DWORD type) {
    for (auto &t : kTypes)
        if (t.type == type) return t.name;
    return u"REG_TYPE_" + Number(type);
}

// The wide strings of a REG_SZ / REG_MULTI_SZ payload (which may lack its terminators).
std::vector<WString> Strings(const std::vector<BYTE> &data) {
    // The byte payload read as UTF-16. An odd trailing byte is dropped by the division, so 5 bytes
    // give 2 characters.
    WString all(data.size() / sizeof(WCHAR), u'\0');
    if (!all.empty()) memcpy(all.data(), data.data(), all.size() * sizeof(WCHAR));
    std::vector<WString> items;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(u'\0', start);
        // A payload without a terminator still yields its last item, running to the end of the
        // data.
        if (end == WString::npos) end = all.size();
        // An empty item ends the scan, so a payload with an empty string in the middle yields only
        // the items before it. For this reason RegSet refuses empty REG_MULTI_SZ items. A payload
        // that is just one terminator yields no items.
        if (end == start) break;  // the list's final terminator
        items.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// The printed forms of a value: one line per REG_MULTI_SZ item, one line otherwise.
std::vector<WString> ValueLines(DWORD type, const std::vector<BYTE> &data) {
    // The string types print their first item only. REG_DWORD and REG_QWORD print in decimal only
    // at exactly 4 and 8 bytes. Any other size, and every other type, falls through to the hex of
    // the raw bytes.
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK: {
        auto s = Strings(data);
        // No items still gives one empty line, so reading an empty string prints a bare newline.
        return {s.empty() ? WString() : s.front()};
    }
    case REG_MULTI_SZ: return Strings(data);
    case REG_DWORD:
        if (data.size() == 4) {
            DWORD v;
            // memcpy avoids an unaligned read. The bytes are read in host order, the same order
            // RegSet writes them.
            memcpy(&v, data.data(), 4);
            return {Number(v)};
        }
        break;
    case REG_QWORD:
        if (data.size() == 8) {
            ULONGLONG v;
            memcpy(&v, data.data(), 8);
            return {Number(v)};
        }
        break;
    default: break;
    }
    return {Hex(data.data(), (DWORD)data.size())};
}

// A predefined root handle and the path below it, with no trailing backslash. An empty subkey
// means the root itself.
struct Key {
    HKEY root = nullptr;
    WString subkey;
};

// Splits at the first backslash and matches the root's short or long name case-insensitively.
// "hklm\\SOFTWARE\\A\\" gives HKEY_LOCAL_MACHINE and "SOFTWARE\\A". "HKCU" alone gives an empty
// subkey. "HKXX\\A" returns false and leaves key untouched.
bool ParseKey(const WString &text, Key *key) {
    size_t slash = text.find(u'\\');
    WString root = text.substr(0, slash);
    struct Root {
        const WCHAR *names[2];
        HKEY key;
    } roots[] = {{{u"HKLM", u"HKEY_LOCAL_MACHINE"}, HKEY_LOCAL_MACHINE},
                 {{u"HKCR", u"HKEY_CLASSES_ROOT"}, HKEY_CLASSES_ROOT},
                 {{u"HKU", u"HKEY_USERS"}, HKEY_USERS},
                 {{u"HKCU", u"HKEY_CURRENT_USER"}, HKEY_CURRENT_USER}};
    for (auto &r : roots) {
        if (_wcsicmp(root.c_str(), r.names[0]) == 0 || _wcsicmp(root.c_str(), r.names[1]) == 0) {
            key->root = r.key;
            key->subkey = slash == WString::npos ? WString() : text.substr(slash + 1);
            while (!key->subkey.empty() && key->subkey.back() == u'\\') key->subkey.pop_back();
            return true;
        }
    }
    return false;
}

// "(default)" in any case names the key's default value, which the API addresses with an empty
// name. ShownName maps the empty name back for messages.
WString ValueName(const WString &name) { return _wcsicmp(name.c_str(), u"(default)") == 0 ? WString() : name; }
WString ShownName(const WString &name) { return name.empty() ? WString(u"(default)") : name; }
// The LSTATUS in decimal, so a status of 5 prints as "error 5".
WString ErrorText(LSTATUS s) { return u"error " + Number((DWORD)s); }

// The words must be exactly "create DIR". An empty --computer-name leaves MachineOptions' default
// in place, and --build must lie between 1 and 0xFFFFFFFF. After CreateMachine, the process's
// PAL_ROOT is read and printed as a shell export line.
int Create(const Args &a) {
    if (a.positional.size() != 2) return Fail(u"create needs exactly one directory");
    twmachine::MachineOptions options;
    if (!a.computerName.empty()) options.computer_name = Utf8(a.computerName);
    if (a.haveBuild) {
        ULONGLONG b = 0;
        if (!ParseUnsigned(a.build, 0xFFFFFFFF, &b) || b == 0) return Fail(u"bad build number '" + a.build + u"'");
        options.build = (unsigned)b;
    }
    options.server = a.server;
    std::string error;
    if (!twmachine::CreateMachine(Utf8(a.positional[1]), options, &error)) return Fail(Utf16(error));
    WCHAR root[4096];
    DWORD n = GetEnvironmentVariableW(u"PAL_ROOT", root, ARRAYSIZE(root));
    // n of 0 means the variable is unset or empty. n at or above the buffer size means the buffer
    // was too small, because GetEnvironmentVariableW then returns the size it needs. Both count as
    // failure.
    if (n == 0 || n >= ARRAYSIZE(root)) return Fail(u"PAL_ROOT was not set");
    WString r(root, n);
    // A root made only of letters, digits and /_.,+-:@% is printed bare. Anything else goes in
    // single quotes, with each ' written as '\'' so a shell reads the path back unchanged.
    // Example: /tmp/my pc becomes '/tmp/my pc'.
    bool plain = true;
    for (WCHAR c : r) {
        bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                  WString(u"/_.,+-:@%").find(c) != WString::npos;
        if (!ok) plain = false;
    }
    if (!plain) {
        WString quoted = u"'";
        for (WCHAR c : r) quoted += c == u'\'' ? WString(u"'\\''") : WString(1, c);
        r = quoted + u"'";
    }
    Out(u"export PAL_ROOT=" + r);
    return 0;
}

// The words are "reg set KEY NAME VALUE...", with the values from positional[4] on. The type name
// matches case-insensitively. The data is built and checked before the key is opened, so a bad
// value never creates the key.
int RegSet(const Args &a, const Key &key, REGSAM view) {
    if (a.positional.size() < 4) return Fail(u"reg set needs KEY NAME VALUE");
    WString typeName = a.haveType ? a.type : WString(u"REG_SZ");
    DWORD type = REG_NONE;
    bool known = false;
    for (auto &t : kTypes) {
        if (_wcsicmp(typeName.c_str(), t.name) == 0 &&
            (t.type == REG_SZ || t.type == REG_EXPAND_SZ || t.type == REG_DWORD || t.type == REG_QWORD ||
             t.type == REG_BINARY || t.type == REG_MULTI_SZ)) {
            type = t.type;
            known = true;
        }
    }
    if (!known) return Fail(u"unknown value type '" + typeName + u"'");
    std::vector<WString> values(a.positional.begin() + 4, a.positional.end());
    // REG_MULTI_SZ takes zero or more values. Zero values write only the list's final terminator,
    // two zero bytes, which Strings reads back as an empty list.
    if (type != REG_MULTI_SZ && values.size() != 1) return Fail(u"reg set needs exactly one VALUE for " + typeName);
    std::vector<BYTE> data;
    // Appends the string's UTF-16 code units and its terminator, so "ab" adds 6 bytes.
    auto appendText = [&](const WString &s) {
        const BYTE *p = reinterpret_cast<const BYTE *>(s.c_str());
        data.insert(data.end(), p, p + (s.size() + 1) * sizeof(WCHAR));
    };
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: appendText(values[0]); break;
    case REG_DWORD:
    case REG_QWORD: {
        ULONGLONG v = 0;
        // A DWORD is limited to 32 bits before the narrowing cast, so 0x100000000 is refused
        // rather than truncated. A QWORD takes the full 64-bit range.
        if (!ParseUnsigned(values[0], type == REG_DWORD ? 0xFFFFFFFFull : ~0ull, &v))
            return Fail(u"bad number '" + values[0] + u"' for " + typeName);
        data.resize(type == REG_DWORD ? 4 : 8);
        if (type == REG_DWORD) {
            DWORD d = (DWORD)v;
            memcpy(data.data(), &d, 4);
        } else {
            memcpy(data.data(), &v, 8);
        }
        break;
    }
    case REG_BINARY:
        if (!ParseHex(values[0], &data)) return Fail(u"bad hex bytes '" + values[0] + u"'");
        break;
    // Each item is written with its terminator, then an extra terminator ends the list. Items "a"
    // and "b" give a\0b\0\0, which is 12 bytes.
    case REG_MULTI_SZ:
        for (auto &v : values) {
            if (v.empty()) return Fail(u"a REG_MULTI_SZ item cannot be empty");
            appendText(v);
        }
        appendText(WString());
        break;
    }
    HKEY h = nullptr;
    // view is ORed into the access mask to pick the 32- or 64-bit registry view. A key that
    // already exists is opened.
    LSTATUS s = RegCreateKeyExW(key.root, key.subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE | view, nullptr, &h, nullptr);
    if (s != ERROR_SUCCESS) return Fail(u"cannot create key " + a.positional[2] + u": " + ErrorText(s));
    WString name = ValueName(a.positional[3]);
    s = RegSetValueExW(h, name.c_str(), 0, type, data.data(), (DWORD)data.size());
    // The handle is closed before the status is checked, so both the success and the failure path
    // release it.
    RegCloseKey(h);
    if (s != ERROR_SUCCESS) return Fail(u"cannot set " + ShownName(name) + u": " + ErrorText(s));
    return 0;
}

// Opens the key or prints why not.
bool OpenKey(const Args &a, const Key &key, REGSAM access, HKEY *h, int *status) {
    // On failure *status receives Fail's 1. The message names the key as typed (positional[2]) and
    // says separately when the key does not exist.
    LSTATUS s = RegOpenKeyExW(key.root, key.subkey.c_str(), 0, access, h);
    if (s == ERROR_SUCCESS) return true;
    *status = Fail(s == ERROR_FILE_NOT_FOUND ? u"key not found: " + a.positional[2]
                                             : u"cannot open key " + a.positional[2] + u": " + ErrorText(s));
    return false;
}

// Two-call pattern. The first call asks for the size with a null buffer, and the second reads into
// a buffer of that size. If the value grew in between, the read reports ERROR_MORE_DATA and the
// loop starts over. The final cb can be smaller than the buffer, so data is trimmed to it. On
// failure, status holds the API's code.
bool QueryValue(HKEY h, const WString &name, DWORD *type, std::vector<BYTE> *data, LSTATUS *status) {
    for (;;) {
        DWORD cb = 0;
        *status = RegQueryValueExW(h, name.c_str(), nullptr, type, nullptr, &cb);
        if (*status != ERROR_SUCCESS) return false;
        data->assign(cb, 0);
        *status = RegQueryValueExW(h, name.c_str(), nullptr, type, data->data(), &cb);
        if (*status == ERROR_MORE_DATA) continue;
        if (*status != ERROR_SUCCESS) return false;
        data->resize(cb);
        return true;
    }
}

int RegGet(const Args &a, const Key &key, REGSAM view) {
    // Exactly "reg get KEY NAME". The key is opened for value queries only and closed before
    // anything is printed.
    if (a.positional.size() != 4) return Fail(u"reg get needs KEY NAME");
    HKEY h = nullptr;
    int status = 0;
    if (!OpenKey(a, key, KEY_QUERY_VALUE | view, &h, &status)) return status;
    WString name = ValueName(a.positional[3]);
    DWORD type = 0;
    std::vector<BYTE> data;
    LSTATUS s;
    bool ok = QueryValue(h, name, &type, &data, &s);
    RegCloseKey(h);
    if (!ok) {
        return Fail(s == ERROR_FILE_NOT_FOUND ? u"value not found: " + ShownName(name) + u" in " + a.positional[2]
                                              : u"cannot read " + ShownName(name) + u": " + ErrorText(s));
    }
    for (auto &line : ValueLines(type, data)) Out(line);
    return 0;
}

int RegDel(const Args &a, const Key &key, REGSAM view) {
    // With NAME, only that value is deleted. Without NAME, the key and everything under it are
    // deleted.
    if (a.positional.size() != 3 && a.positional.size() != 4) return Fail(u"reg del needs KEY [NAME]");
    HKEY h = nullptr;
    int status = 0;
    if (a.positional.size() == 4) {
        if (!OpenKey(a, key, KEY_SET_VALUE | view, &h, &status)) return status;
        WString name = ValueName(a.positional[3]);
        LSTATUS s = RegDeleteValueW(h, name.c_str());
        RegCloseKey(h);
        if (s == ERROR_FILE_NOT_FOUND) return Fail(u"value not found: " + ShownName(name) + u" in " + a.positional[2]);
        if (s != ERROR_SUCCESS) return Fail(u"cannot delete " + ShownName(name) + u": " + ErrorText(s));
        return 0;
    }
    // An empty subkey means KEY was a bare root such as HKLM.
    if (key.subkey.empty()) return Fail(u"refusing to delete a root key");
    if (!OpenKey(a, key, KEY_ALL_ACCESS | view, &h, &status)) return status;
    // RegDeleteTreeW with a null subkey empties the open key of its subkeys and values but leaves
    // the key itself. RegDeleteKeyExW then removes the now-empty key by path, with the same view,
    // because it cannot delete a key that still has subkeys.
    LSTATUS s = RegDeleteTreeW(h, nullptr);
    RegCloseKey(h);
    if (s == ERROR_SUCCESS) s = RegDeleteKeyExW(key.root, key.subkey.c_str(), view, 0);
    if (s != ERROR_SUCCESS) return Fail(u"cannot delete key " + a.positional[2] + u": " + ErrorText(s));
    return 0;
}

// All lines are collected first and printed only when both enumerations end with
// ERROR_NO_MORE_ITEMS. A failure partway through prints just the error, never a partial listing.
int RegList(const Args &a, const Key &key, REGSAM view) {
    if (a.positional.size() != 3) return Fail(u"reg list needs KEY");
    HKEY h = nullptr;
    int status = 0;
    if (!OpenKey(a, key, KEY_READ | view, &h, &status)) return status;
    std::vector<WString> lines;
    LSTATUS s = ERROR_SUCCESS;
    for (DWORD i = 0;; ++i) {
        // 256 characters hold the longest key name the registry allows, 255 plus the terminator.
        WCHAR name[256];
        DWORD cch = ARRAYSIZE(name);
        s = RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (s != ERROR_SUCCESS) break;
        lines.push_back(WString(name, cch) + u"\\");
    }
    // Values are listed only if the subkey enumeration ended normally. Otherwise s carries the
    // failing status on to the check below.
    if (s == ERROR_NO_MORE_ITEMS) {
        for (DWORD i = 0;; ++i) {
            // 16384 characters hold the longest value name plus its terminator. Data starts at
            // 4096 bytes and grows when needed.
            std::vector<WCHAR> name(16384);
            std::vector<BYTE> data(4096);
            DWORD cch = (DWORD)name.size(), cb = (DWORD)data.size(), type = 0;
            s = RegEnumValueW(h, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
            // ERROR_MORE_DATA leaves the needed size in cb, so the buffer grows to it and the same
            // index is read again. cch is reset because the failed call may have changed it.
            if (s == ERROR_MORE_DATA) {
                data.resize(cb);
                cch = (DWORD)name.size();
                s = RegEnumValueW(h, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
            }
            if (s != ERROR_SUCCESS) break;
            data.resize(cb);
            std::vector<WString> shown = ValueLines(type, data);
            WString joined;
            // REG_MULTI_SZ items are joined by the two characters backslash and 0, so items a and
            // b print as "a\0b". Other types have a single shown line.
            for (size_t k = 0; k < shown.size(); ++k) joined += (k ? u"\\0" : u"") + shown[k];
            lines.push_back(ShownName(WString(name.data(), cch)) + u"\t" + TypeText(type) + u"\t" + joined);
        }
    }
    RegCloseKey(h);
    if (s != ERROR_NO_MORE_ITEMS) return Fail(u"cannot list " + a.positional[2] + u": " + ErrorText(s));
    for (auto &l : lines) Out(l);
    return 0;
}

// Checks in this order: enough words, a valid --view, a KEY that parses, then the machine. --root
// replaces PAL_ROOT for this process, and PalResetProcessState is called before any registry call.
// A directory counts as a machine only if it has a drive_c entry. Only then does the code dispatch
// on positional[1].
int Reg(const Args &a) {
    if (a.positional.size() < 3) return Fail(u"reg needs a command (set, get, del, list) and a KEY");
    // 0 adds no view flag to the access masks.
    REGSAM view = 0;
    if (a.haveView) {
        if (a.view == u"32") view = KEY_WOW64_32KEY;
        else if (a.view == u"64") view = KEY_WOW64_64KEY;
        else return Fail(u"--view must be 32 or 64");
    }
    Key key;
    if (!ParseKey(a.positional[2], &key)) return Fail(u"bad key '" + a.positional[2] + u"' (start with HKLM\\, HKCR\\, HKU\\ or HKCU\\)");
    if (a.haveRoot) {
        SetEnvironmentVariableW(u"PAL_ROOT", a.root.c_str());
        PalResetProcessState();
    }
    WCHAR root[4096];
    DWORD n = GetEnvironmentVariableW(u"PAL_ROOT", root, ARRAYSIZE(root));
    if (n == 0 || n >= ARRAYSIZE(root)) return Fail(u"no machine: set PAL_ROOT or pass --root DIR");
    struct stat st;
    if (stat((Utf8(WStringView(root, n)) + "/drive_c").c_str(), &st) != 0)
        return Fail(u"not a machine: " + WString(root, n) + u" (make it with winmachine create)");
    const WString &cmd = a.positional[1];
    if (cmd == u"set") return RegSet(a, key, view);
    if (cmd == u"get") return RegGet(a, key, view);
    if (cmd == u"del") return RegDel(a, key, view);
    if (cmd == u"list") return RegList(a, key, view);
    return Fail(u"unknown reg command '" + cmd + u"'");
}

// <build>/lib for the program <build>/bin/winmachine.
std::string DefaultLibDir();

// Checks the switch combinations before changing anything. Reachability is set first, so if the
// template step fails afterwards, reachability stays changed. Example: "--template X --validity
// 3600" keeps X's disposition and makes what X issues valid for 3600 seconds.
int CaSet(const Args &a, const std::string &root) {
    if (a.reachable && a.unreachable) return Fail(u"--reachable or --unreachable, not both");
    if ((int)a.issue + (int)a.pending + (int)a.deny > 1) return Fail(u"one of --issue, --pending and --deny");
    bool templateSwitch = a.issue || a.pending || a.deny || a.haveValidity;
    if (templateSwitch && !a.haveTemplate) return Fail(u"--issue, --pending, --deny and --validity need --template");
    if (!a.reachable && !a.unreachable && !a.haveTemplate) return Fail(u"ca set needs something to set");
    std::string error;
    if ((a.reachable || a.unreachable) && !twca::enterprise::SetReachable(root, a.reachable, &error))
        return Fail(Utf16(error));
    if (a.haveTemplate) {
        ULONGLONG seconds = 0;
        // The validity must be 1 to 0x7FFFFFFF seconds. Without --validity, seconds stays 0 and
        // that 0 is passed to SetTemplate.
        if (a.haveValidity && (!ParseUnsigned(a.validity, 0x7FFFFFFF, &seconds) || seconds == 0))
            return Fail(u"bad validity '" + a.validity + u"' (seconds)");
        twca::enterprise::Settings settings;
        if (!twca::enterprise::ReadSettings(root, &settings, &error)) return Fail(Utf16(error));
        const twca::enterprise::Template *t = settings.find(Utf8(a.templateName));
        if (!t) return Fail(u"the enterprise CA has no template '" + a.templateName + u"'");
        // A template given only with --validity keeps the disposition it already has.
        std::string disposition = a.issue ? "issue" : a.pending ? "pending" : a.deny ? "deny" : t->disposition;
        if (!twca::enterprise::SetTemplate(root, t->name, disposition, (int64_t)seconds, &error))
            return Fail(Utf16(error));
    }
    return 0;
}

// Only "ca create" and "ca set" are accepted. Here the root is set with setenv and read with
// getenv, and there is no drive_c check. create makes the machine CA first, then the enterprise CA
// with EnterpriseCA.so from the lib folder, and prints where the server certificate and key are.
int Ca(const Args &a) {
    if (a.positional.size() != 2 || (a.positional[1] != u"create" && a.positional[1] != u"set"))
        return Fail(u"ca needs the command 'create' or 'set'");
    if (a.haveRoot) {
        setenv("PAL_ROOT", Utf8(a.root).c_str(), 1);
        PalResetProcessState();
    }
    std::string root = getenv("PAL_ROOT") ? getenv("PAL_ROOT") : "";
    if (root.empty()) return Fail(u"no machine: set PAL_ROOT or give --root DIR");
    if (a.positional[1] == u"set") return CaSet(a, root);
    std::string error;
    if (!twca::CreateMachineCa(root, &error)) return Fail(Utf16(error));
    std::string module = (a.haveLibDir ? Utf8(a.libDir) : DefaultLibDir()) + "/EnterpriseCA.so";
    if (!twca::enterprise::CreateEnterpriseCa(root, module, &error)) return Fail(Utf16(error));
    twca::CertPaths paths = twca::ServerCertPaths(root);
    Out(Utf16("server certificate: " + paths.cert));
    Out(Utf16("server key: " + paths.key));
    return 0;
}

int Cert(const Args &a) {
    // The words are "cert import FILE...", with --store required and --user optional. The machine
    // is checked for drive_c like in reg.
    if (a.positional.size() < 2 || a.positional[1] != u"import") return Fail(u"cert needs the command 'import'");
    if (!a.haveStore) return Fail(u"cert import needs --store LOCATION\\NAME");
    if (a.positional.size() < 3) return Fail(u"cert import needs a FILE");
    if (a.haveRoot) {
        setenv("PAL_ROOT", Utf8(a.root).c_str(), 1);
        PalResetProcessState();
    }
    const char *root = getenv("PAL_ROOT");
    struct stat st;
    if (!root || !*root) return Fail(u"no machine: set PAL_ROOT or give --root DIR");
    if (stat((std::string(root) + "/drive_c").c_str(), &st) != 0)
        return Fail(u"not a machine: " + Utf16(root) + u" (make it with winmachine create)");
    if (a.haveUser) {
        if (a.user.empty()) return Fail(u"--user cannot be empty");
        // PAL_ACCOUNT changes only in this process's environment, and before any import, so every
        // file goes to that account's CurrentUser stores.
        setenv("PAL_ACCOUNT", Utf8(a.user).c_str(), 1);
    }
    // Files are imported in order. The first failing file stops the command with its error, and
    // files before it stay imported. Each line prints the count ImportCertificates returns, then
    // the file.
    for (size_t i = 2; i < a.positional.size(); ++i) {
        std::string file = Utf8(a.positional[i]), error;
        int n = twmachine::ImportCertificates(Utf8(a.store), file, &error);
        if (n < 0) return Fail(Utf16(error));
        Out(Utf16(std::to_string(n) + " " + file));
    }
    return 0;
}

// <build>/bin: the folder of this program.
std::string OwnDir() {
    // Resolves the running executable through /proc/self/exe. readlink does not add a terminator,
    // so the returned length is used. A failed read gives an empty string, and a path with no
    // slash gives ".".
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    std::string exe(self, (size_t)n);
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

// <build>/lib for the program <build>/bin/winmachine.
std::string DefaultLibDir() {
    // Appends /lib to the parent of OwnDir, so /opt/b/bin becomes /opt/b/lib. When OwnDir fails,
    // the result is empty.
    std::string bin = OwnDir();
    if (bin.empty()) return std::string();
    size_t slash = bin.rfind('/');
    return (slash == std::string::npos ? std::string(".") : bin.substr(0, slash)) + "/lib";
}

// The parts of `register`, from the one table the build also reads.
struct RegisterPart {
    const char16_t *name;
    bool inAll;
    // A pointer to the RegisterOptions bool this part switches on. name is the word given on the
    // command line.
    bool twmachine::RegisterOptions::*flag;
};
// Built by expanding TW_PART once per entry of register_parts.def. The concatenation u"" name
// turns the narrow literal into a char16_t literal, and targets is not used here.
constexpr RegisterPart kRegisterParts[] = {
#define TW_PART(name, all, flag, targets) {u"" name, all != 0, &twmachine::RegisterOptions::flag},
#include "register_parts.def"
#undef TW_PART
};

// Each part starts off, and each named part is switched on. With no part named, or with "all",
// every part whose inAll is set is added, so a part with inAll false is installed only when named.
// Then the settings are copied, the lib and bin folders chosen, the machine selected, and at most
// two installers run.
int Register(const Args &a) {
    twmachine::RegisterOptions options;
    // Clearing every flag first means only the parts chosen below are on, whatever RegisterOptions
    // starts with.
    for (const RegisterPart &p : kRegisterParts) options.*p.flag = false;
    bool named = false, all = false;
    for (size_t i = 1; i < a.positional.size(); ++i) {
        const WString &what = a.positional[i];
        named = true;
        const RegisterPart *part = nullptr;
        // A repeated name just sets the same flag again.
        for (const RegisterPart &p : kRegisterParts)
            if (what == p.name) part = &p;
        if (part) {
            options.*part->flag = true;
        } else if (what == u"all") {
            all = true;
        } else {
            WString known;
            // The error lists every part name from the table.
            for (const RegisterPart &p : kRegisterParts) known += WString(p.name) + u", ";
            return Fail(u"unknown part '" + what + u"' (" + known + u"or all)");
        }
    }
    if (!named || all)
        for (const RegisterPart &p : kRegisterParts)
            if (p.inAll) options.*p.flag = true;

    struct SettingOption {
        const WCHAR *name;
        const Args::Setting &option;
        std::string *target;
    } settings[] = {{u"--server-url", a.serverAddress, &options.installer.server},
                    {u"--app-id", a.appId, &options.installer.app_id},
                    {u"--app-secret", a.appSecret, &options.installer.app_secret},
                    {u"--tenant", a.tenant, &options.installer.tenant},
                    {u"--debug-mode", a.debugMode, &options.installer.debug_mode},
                    {u"--check-interval", a.checkInterval, &options.installer.check_interval}};
    // Runs after the parts are decided, so it can require the settings part. Options that were not
    // given leave RegisterOptions' values as they are.
    for (const SettingOption &s : settings) {
        if (!s.option.given) continue;
        // A setting that would not be written is a mistake in the command, not something to pass over.
        if (!options.settings) return Fail(WString(s.name) + u" is a setting: add the part 'settings'");
        if (s.option.value.empty()) return Fail(WString(s.name) + u" cannot be empty");
        *s.target = Utf8(s.option.value);
    }
    // lib_dir is filled only for parts that link built files from it. Otherwise it stays empty.
    if (options.qr_tile || options.push_tile || options.qr_renderer || options.tarnwickap || options.web_browser ||
        options.filter || options.ssp_tile || options.operation_service || options.tpm_tool || options.mfa_tile ||
        options.windows_password)
        options.lib_dir = a.haveLibDir ? Utf8(a.libDir) : DefaultLibDir();
    if (a.haveBinDir) options.bin_dir = Utf8(a.binDir);
    else if (options.tpmvscmgr) options.bin_dir = OwnDir();
    // The root is set in both the wide and the POSIX environment, so the lookups below see the new
    // machine through either.
    if (a.haveRoot) {
        SetEnvironmentVariableW(u"PAL_ROOT", a.root.c_str());
        setenv("PAL_ROOT", Utf8(a.root).c_str(), 1);
        PalResetProcessState();
    }
    std::string error;
    // RegisterQrTile runs for every part in this list, not only the QR tile. identity-service is
    // handled separately afterwards by RegisterIdentityService, with its own bin folder.
    const bool libraries = options.qr_tile || options.push_tile || options.qr_renderer || options.tarnwickap ||
                           options.web_browser || options.filter || options.ssp_tile || options.mfa_tile ||
                           options.windows_password || options.tpmvscmgr ||
                           options.settings || options.operation_service || options.tpm_tool;
    if (libraries && !twmachine::RegisterQrTile(options, &error)) return Fail(Utf16(error));
    if (options.identity_service &&
        !twmachine::RegisterIdentityService(a.haveBinDir ? Utf8(a.binDir) : OwnDir(), &error))
        return Fail(Utf16(error));
    return 0;
}

int InstallProgram(const Args &a) {
    // The words are "install-program WINDOWS_PATH PROGRAM". There is no drive_c check here.
    if (a.positional.size() != 3) return Fail(u"install-program needs WINDOWS_PATH and PROGRAM");
    if (a.haveRoot) {
        setenv("PAL_ROOT", Utf8(a.root).c_str(), 1);
        PalResetProcessState();
    }
    std::string error;
    if (!twmachine::InstallProgram(Utf8(a.positional[1]), Utf8(a.positional[2]), &error))
        return Fail(Utf16(error));
    return 0;
}

int wmain(int argc, WCHAR **argv) {
    // --help wins over parse errors and commands and prints every usage text. After that, the
    // first command word picks the handler.
    Args a = Parse(argc, argv);
    if (a.help) {
        fputs(kUsage, stdout);
        fputs(twmachine::kAccountsUsage, stdout);
        fputs(twmachine::kCardsUsage, stdout);
        fputs(twmachine::kServicesUsage, stdout);
        return 0;
    }
    if (!a.error.empty()) return Fail(a.error);
    if (a.positional.empty()) return Fail(u"no command (see winmachine --help)");
    if (a.positional[0] == u"create") return Create(a);
    if (a.positional[0] == u"reg") return Reg(a);
    if (a.positional[0] == u"ca") return Ca(a);
    if (a.positional[0] == u"register") return Register(a);
    if (a.positional[0] == u"install-program") return InstallProgram(a);
    if (a.positional[0] == u"cert") return Cert(a);
    return Fail(u"unknown command '" + a.positional[0] + u"' (see winmachine --help)");
}

}  // namespace

int main(int argc, char **argv) {
    // The command groups of the other files see the narrow argv first and report whether they
    // handled it. Only if none did is argv converted to UTF-16 for wmain.
    int rc = 0;
    if (twmachine::TryRunAccountsCommand(argc, argv, &rc)) return rc;
    if (twmachine::TryRunCardCommand(argc, argv, &rc)) return rc;
    if (twmachine::TryRunServicesCommand(argc, argv, &rc)) return rc;
    std::vector<WString> args;
    for (int i = 0; i < argc; ++i) args.push_back(Utf16(argv[i]));
    // ptrs points into strings owned by args, which stays alive and unchanged until wmain returns.
    // The null at the end mirrors argv[argc].
    std::vector<WCHAR *> ptrs;
    for (auto &s : args) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return wmain(argc, ptrs.data());
}
