// winmachine account / domain: local and domain users and the domain membership of a simulated machine.
#include "accounts_cli.h"

#include "machine.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <windows.h>

#include "pal/accounts.h"
#include "pal/dpapi.h"  // SecureZeroMemory
#include "wide_string.h"

namespace twmachine {

const char kAccountsUsage[] =
    "  account add NAME --password P [--domain FLAT] [--upn UPN] [--sid SID] [FLAGS]\n"
    "      Add a local user, or with --domain a user of the joined domain FLAT. FLAGS: --disabled, --locked,\n"
    "      --expired (password expired), --must-change, --account-expired, --logon-hours (outside its hours),\n"
    "      --workstation (not allowed here), --deny-interactive, --deny-network, --deny-batch, --deny-service.\n"
    "      Prints 'DOMAIN\\NAME<TAB>SID'.\n"
    "  account set NAME [--domain FLAT] [--password P] [FLAGS | --clear-flags]\n"
    "      Change the password; FLAGS (or --clear-flags) replace the account's flags.\n"
    "  account del NAME [--domain FLAT]\n"
    "  account list\n"
    "      'DOMAIN\\NAME<TAB>SID<TAB>UPN<TAB>flags' per account, local accounts first.\n"
    "  domain join FLAT DNS [--dc HOST] [--sid SID]\n"
    "      Join the domain (flat name FLAT, DNS name DNS, controller HOST, default DC01.<DNS>).\n"
    "  domain leave\n"
    "  domain unreachable on|off [--status NTSTATUS] [--logon-error N]\n"
    "      Make the domain controller unreachable (lookups then fail with NTSTATUS, default 0xC000018D) or\n"
    "      reachable again. --logon-error: the Win32 error domain logons get while it is unreachable (default\n"
    "      1311; e.g. 1355, 1722, 1726, 1908), kept until changed.\n"
    "  domain show\n"
    "      'FLAT<TAB>DNS<TAB>DC<TAB>SID<TAB>reachable|unreachable', or 'WORKGROUP' when not joined.\n";

namespace {

// One row ties a command-line option to the name account list prints and to the bit kept in the
// account flags.
struct Flag {
    const char *option;
    const char *name;
    DWORD bit;
};
// The order here is the order FlagNames prints the names in. Several options combine by OR, and
// repeating one changes nothing.
constexpr Flag kFlags[] = {
    {"--disabled", "disabled", PAL_ACCOUNT_DISABLED},
    {"--locked", "locked", PAL_ACCOUNT_LOCKED_OUT},
    {"--expired", "expired", PAL_ACCOUNT_PASSWORD_EXPIRED},
    {"--must-change", "must-change", PAL_ACCOUNT_MUST_CHANGE},
    {"--account-expired", "account-expired", PAL_ACCOUNT_EXPIRED},
    {"--logon-hours", "logon-hours", PAL_ACCOUNT_LOGON_HOURS},
    {"--workstation", "workstation", PAL_ACCOUNT_WORKSTATION},
    {"--deny-interactive", "deny-interactive", PAL_ACCOUNT_DENY_INTERACTIVE},
    {"--deny-network", "deny-network", PAL_ACCOUNT_DENY_NETWORK},
    {"--deny-batch", "deny-batch", PAL_ACCOUNT_DENY_BATCH},
    {"--deny-service", "deny-service", PAL_ACCOUNT_DENY_SERVICE},
};

int Fail(const std::string &message) { return CommandError(message); }
void Out(const std::string &line) { PrintLine(line); }

// Holds the options of both command families. Each have_ boolean separates an option given empty
// from one left out, so --password "" sets have_password with an empty password.
struct Args {
    std::vector<std::string> positional;
    std::string root, password, domain, upn, sid, dc, status, logon_error;
    bool have_root = false, have_password = false, have_domain = false, have_upn = false, have_sid = false,
         have_dc = false, have_status = false, have_logon_error = false, clear_flags = false;
    DWORD flags = 0;
    bool any_flag = false;
    std::string error;
};

Args Parse(int argc, char **argv) {
    Args a;
    a.error = ParseCommandLine(
        argc, argv, "-",
        {{"--root", &a.root, &a.have_root},
         {"--password", &a.password, &a.have_password},
         {"--domain", &a.domain, &a.have_domain},
         {"--upn", &a.upn, &a.have_upn},
         {"--sid", &a.sid, &a.have_sid},
         {"--dc", &a.dc, &a.have_dc},
         {"--status", &a.status, &a.have_status},
         {"--logon-error", &a.logon_error, &a.have_logon_error}},
        {{"--clear-flags", &a.clear_flags}}, &a.positional, [&a](const std::string &arg) {
            // The callback reports whether an argument was one of the flag options, adding its bit
            // and marking any_flag. any_flag is what lets account set tell "no flags given" from
            // "flags given".
            bool flag = false;
            for (const Flag &f : kFlags)
                if (arg == f.option) {
                    a.flags |= f.bit;
                    a.any_flag = flag = true;
                }
            return flag;
        });
    return a;
}

// For example, the disabled and locked bits give "disabled,locked", and no bits give an empty
// string.
std::string FlagNames(DWORD flags) {
    std::string s;
    for (const Flag &f : kFlags) {
        if (!(flags & f.bit)) continue;
        if (!s.empty()) s += ',';
        s += f.name;
    }
    return s;
}

std::string AccountText(const Args &a, const std::string &name) {
    return (a.have_domain ? a.domain + "\\" : std::string()) + name;
}

// A message for the errors the account functions give.
std::string Explain(DWORD err, const Args &a, const std::string &name) {
    switch (err) {
    case ERROR_USER_EXISTS: return "account " + AccountText(a, name) + " already exists (or its SID or UPN is taken)";
    case ERROR_NO_SUCH_USER: return "no account " + AccountText(a, name);
    case ERROR_NO_SUCH_DOMAIN:
        return "domain " + a.domain + " is not joined (winmachine domain join " + a.domain + " DNS first)";
    case ERROR_INVALID_ACCOUNT_NAME:
        return "bad account name '" + name + "' (1-20 characters, none of \"/\\[]:;|=,+*?<>@)";
    case ERROR_INVALID_SID: return "bad SID '" + a.sid + "'";
    case ERROR_INVALID_PARAMETER:
        // ERROR_INVALID_PARAMETER is blamed on --upn when it came without --domain; in every other
        // case the message names the usual suspects.
        return a.have_upn && !a.have_domain ? "--upn needs --domain" : "bad value (UPN, password or domain name)";
    default: return "failed with error " + std::to_string(err);
    }
}

int AccountAdd(const Args &a) {
    // positional[0] is "add" itself, so exactly two positionals means exactly one NAME.
    if (a.positional.size() != 2) return Fail("account add needs one NAME");
    if (!a.have_password) return Fail("account add needs --password (use --password \"\" for none)");
    if (a.clear_flags) return Fail("--clear-flags is for account set");
    const std::string &name = a.positional[1];
    // All fields are converted even when their option is absent; the absent ones are passed as
    // nullptr below.
    WString n = Utf16(name), p = Utf16(a.password), d = Utf16(a.domain), u = Utf16(a.upn), s = Utf16(a.sid);
    DWORD err = PalAddAccount(a.have_domain ? d.c_str() : nullptr, n.c_str(), p.c_str(),
                              a.have_upn ? u.c_str() : nullptr, a.have_sid ? s.c_str() : nullptr, a.flags);
    // The UTF-16 password copy is wiped right after the call, whether the call succeeded or
    // failed.
    SecureZeroMemory(p.data(), p.size() * sizeof(WCHAR));
    if (err) return Fail("cannot add " + AccountText(a, name) + ": " + Explain(err, a, name));
    // Report the account as the machine now names it.
    WString qualified = a.have_domain ? d + u"\\" + n : n;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD cb = sizeof sid;
    WCHAR dom[256];
    DWORD cch = 256;
    SID_NAME_USE use;
    LPWSTR text = nullptr;
    // The lookup runs on the local machine, and the domain it reports is the one printed. If the
    // lookup or the SID conversion fails, the account was still added: only the name is printed
    // and the exit code stays 0.
    if (LookupAccountNameW(nullptr, qualified.c_str(), sid, &cb, dom, &cch, &use) &&
        ConvertSidToStringSidW(sid, &text)) {
        // The name is printed as typed; only the domain part comes from the lookup. The SID text
        // from ConvertSidToStringSidW must be freed with LocalFree.
        Out(Utf8(dom) + "\\" + name + "\t" + Utf8(text));
        LocalFree(text);
    } else {
        Out(AccountText(a, name));
    }
    return 0;
}

int AccountSet(const Args &a) {
    if (a.positional.size() != 2) return Fail("account set needs one NAME");
    if (a.have_upn || a.have_sid) return Fail("account set changes only the password and the flags");
    if (!a.have_password && !a.any_flag && !a.clear_flags) return Fail("account set needs --password or flags");
    const std::string &name = a.positional[1];
    WString n = Utf16(name), p = Utf16(a.password), d = Utf16(a.domain);
    // Given flags replace the old ones. --clear-flags with no flag options passes 0 and so clears
    // them all. With neither, PAL_ACCOUNT_KEEP_FLAGS asks for the flags to stay, so a
    // password-only change keeps them.
    DWORD flags = a.any_flag || a.clear_flags ? a.flags : PAL_ACCOUNT_KEEP_FLAGS;
    // Without --password, nullptr is passed, so the password stays as it was.
    DWORD err = PalSetAccount(a.have_domain ? d.c_str() : nullptr, n.c_str(), a.have_password ? p.c_str() : nullptr,
                              flags);
    SecureZeroMemory(p.data(), p.size() * sizeof(WCHAR));
    if (err) return Fail("cannot change " + AccountText(a, name) + ": " + Explain(err, a, name));
    return 0;
}

int AccountDel(const Args &a) {
    if (a.positional.size() != 2) return Fail("account del needs one NAME");
    const std::string &name = a.positional[1];
    WString n = Utf16(name), d = Utf16(a.domain);
    DWORD err = PalDeleteAccount(a.have_domain ? d.c_str() : nullptr, n.c_str());
    if (err) return Fail("cannot delete " + AccountText(a, name) + ": " + Explain(err, a, name));
    return 0;
}

int AccountList(const Args &a) {
    if (a.positional.size() != 1) return Fail("account list takes no arguments");
    PAL_ACCOUNT_INFO info;
    DWORD err = 0;
    // ERROR_NO_MORE_ITEMS is the normal end of the loop. Any other result fails the command, but
    // the lines printed before it stay printed.
    for (DWORD i = 0; (err = PalEnumAccounts(i, &info)) == ERROR_SUCCESS; ++i)
        Out(Utf8(info.Domain) + "\\" + Utf8(info.Name) + "\t" + Utf8(info.Sid) + "\t" + Utf8(info.Upn) +
            "\t" + FlagNames(info.Flags));
    if (err != ERROR_NO_MORE_ITEMS) return Fail("cannot list the accounts: error " + std::to_string(err));
    return 0;
}

// Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. Trailing characters, overflow,
// values above 32 bits and zero are rejected; "-1" wraps past 0xFFFFFFFF and is rejected too.
// "0xC00000DF" is stored as that bit pattern.
bool ParseStatus(const std::string &s, NTSTATUS *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (*end || errno || v > 0xFFFFFFFFull || v == 0) return false;
    *out = static_cast<NTSTATUS>(static_cast<DWORD>(v));
    return true;
}

int DomainJoin(const Args &a) {
    // positional holds "join", FLAT and DNS, hence three.
    if (a.positional.size() != 3) return Fail("domain join needs FLAT and DNS");
    WString flat = Utf16(a.positional[1]), dns = Utf16(a.positional[2]), dc = Utf16(a.dc), sid = Utf16(a.sid);
    DWORD err = PalJoinDomain(flat.c_str(), dns.c_str(), a.have_dc ? dc.c_str() : nullptr,
                              a.have_sid ? sid.c_str() : nullptr);
    if (err == ERROR_INVALID_PARAMETER)
        return Fail("bad domain names (FLAT: 1-15 letters, digits, '-', '_'; DNS and --dc: host names like "
                    "corp.example.com)");
    if (err == ERROR_INVALID_SID) return Fail("bad SID '" + a.sid + "'");
    if (err) return Fail("cannot join " + a.positional[1] + ": error " + std::to_string(err));
    return 0;
}

int DomainShow() {
    PAL_DOMAIN_INFO info;
    DWORD err = PalGetDomainInfo(&info);
    // Not being joined is not an error: it prints WORKGROUP and exits 0.
    if (err == NERR_SetupNotJoined) {
        Out("WORKGROUP");
        return 0;
    }
    if (err) return Fail("cannot read the domain: error " + std::to_string(err));
    char status[16];
    // The failure status is formatted as eight hex digits but printed only after "unreachable".
    snprintf(status, sizeof status, "0x%08X", static_cast<DWORD>(info.FailureStatus));
    Out(Utf8(info.FlatName) + "\t" + Utf8(info.DnsName) + "\t" + Utf8(info.DcName) + "\t" + Utf8(info.Sid) +
        "\t" + (info.Reachable ? "reachable" : std::string("unreachable ") + status));
    return 0;
}

}  // namespace

int RunAccountCommand(int argc, char **argv) {
    Args a = Parse(argc, argv);
    if (!a.error.empty()) return Fail(a.error);
    if (a.positional.empty()) return Fail("account needs a command (add, set, del, list)");
    std::string error;
    // The machine is opened before the subcommand name is checked, so an unknown subcommand still
    // needs an openable machine to get its error.
    if (!OpenMachine(a.have_root ? &a.root : nullptr, &error)) return Fail(error);
    const std::string &cmd = a.positional[0];
    if (cmd == "add") return AccountAdd(a);
    if (cmd == "set") return AccountSet(a);
    if (cmd == "del") return AccountDel(a);
    if (cmd == "list") return AccountList(a);
    return Fail("unknown account command '" + cmd + "'");
}

int RunDomainCommand(int argc, char **argv) {
    Args a = Parse(argc, argv);
    if (!a.error.empty()) return Fail(a.error);
    if (a.positional.empty()) return Fail("domain needs a command (join, leave, unreachable, show)");
    // Only options that belong to account commands are rejected. --sid, --dc, --status and
    // --logon-error pass with every domain subcommand, even those that ignore them.
    if (a.any_flag || a.clear_flags || a.have_password || a.have_upn || a.have_domain)
        return Fail("that option is for the account commands");
    std::string error;
    if (!OpenMachine(a.have_root ? &a.root : nullptr, &error)) return Fail(error);
    const std::string &cmd = a.positional[0];
    if (cmd == "join") return DomainJoin(a);
    if (cmd == "leave") {
        if (a.positional.size() != 1) return Fail("domain leave takes no arguments");
        DWORD err = PalLeaveDomain();
        return err ? Fail("cannot leave the domain: error " + std::to_string(err)) : 0;
    }
    if (cmd == "unreachable") {
        if (a.positional.size() != 2 || (a.positional[1] != "on" && a.positional[1] != "off"))
            return Fail("domain unreachable needs on or off");
        NTSTATUS status = 0;
        if (a.have_status && !ParseStatus(a.status, &status))
            return Fail("bad --status '" + a.status + "' (an NTSTATUS such as 0xC00000DF)");
        DWORD logon_error = 0;
        if (a.have_logon_error) {
            char *end = nullptr;
            unsigned long v = strtoul(a.logon_error.c_str(), &end, 0);
            // An empty string, trailing characters, zero and values above 0xFFFF are refused, so
            // "1355" is accepted and "70000" is not.
            if (a.logon_error.empty() || *end || v == 0 || v > 0xFFFF)
                return Fail("bad --logon-error '" + a.logon_error + "' (a Win32 error such as 1355)");
            logon_error = static_cast<DWORD>(v);
        }
        // The first argument is true for "off", so "unreachable off" makes the controller
        // reachable again. Without --status, a status of 0 is passed.
        DWORD err = PalSetDomainReachable(a.positional[1] == "off", status);
        // The logon error is set only after the reachability change succeeded. Without
        // --logon-error, the previous value is left as it was.
        if (!err && a.have_logon_error) err = PalSetDomainLogonError(logon_error);
        return err ? Fail("cannot change the domain controller: error " + std::to_string(err)) : 0;
    }
    if (cmd == "show") return a.positional.size() == 1 ? DomainShow() : Fail("domain show takes no arguments");
    return Fail("unknown domain command '" + cmd + "'");
}

// Leading "--root DIR" pairs are skipped, and only the last one is kept. A trailing --root with no
// value stops the scan, and the word after the options must be account or domain, or false is
// returned with *exit_code untouched.
bool TryRunAccountsCommand(int argc, char **argv, int *exit_code) {
    std::vector<char *> args;
    std::vector<char *> root;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = {argv[i], argv[i + 1]};
            ++i;
            continue;
        }
        break;
    }
    if (i >= argc || (strcmp(argv[i], "account") != 0 && strcmp(argv[i], "domain") != 0)) return false;
    for (int k = i; k < argc; ++k) args.push_back(argv[k]);
    // The root pair moves to the end and the family word takes argv[0]'s place, so positional[0]
    // is the subcommand. For example, "--root /m account list" becomes {"account", "list",
    // "--root", "/m"} with n = 4. The trailing nullptr ends the array the way argv is ended.
    args.insert(args.end(), root.begin(), root.end());
    args.push_back(nullptr);
    int n = static_cast<int>(args.size() - 1);
    *exit_code = strcmp(argv[i], "account") == 0 ? RunAccountCommand(n, args.data()) : RunDomainCommand(n, args.data());
    return true;
}

}  // namespace twmachine
