// Account lookups: names and SIDs resolved the way Windows' LSA does (well-known names, BUILTIN, this computer's
// accounts, the joined domain), LookupAccountName/Sid and the LSA policy lookups.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/accounts_store.h"
#include "internal/utf.h"
#include "pal/sysinfo.h"
#include "wide_string.h"

namespace pal::acct {

namespace {

// A name with a fixed SID that is answered from the table before any store is read; an empty
// domain means the name belongs to no domain (Everyone, LOCAL, CREATOR OWNER, CREATOR GROUP).
struct WellKnown {
    const char16_t *name;
    const char16_t *domain;
    const char *sid;
    SID_NAME_USE use;
};
// The last entry lets a bare "BUILTIN" and the SID S-1-5-32 resolve to the domain itself;
// qualified name lookups skip it, so "BUILTIN\BUILTIN" maps to nothing.
constexpr WellKnown kWellKnown[] = {
    {u"Everyone", u"", "S-1-1-0", SidTypeWellKnownGroup},
    {u"LOCAL", u"", "S-1-2-0", SidTypeWellKnownGroup},
    {u"CREATOR OWNER", u"", "S-1-3-0", SidTypeWellKnownGroup},
    {u"CREATOR GROUP", u"", "S-1-3-1", SidTypeWellKnownGroup},
    {u"NETWORK", u"NT AUTHORITY", "S-1-5-2", SidTypeWellKnownGroup},
    {u"BATCH", u"NT AUTHORITY", "S-1-5-3", SidTypeWellKnownGroup},
    {u"INTERACTIVE", u"NT AUTHORITY", "S-1-5-4", SidTypeWellKnownGroup},
    {u"SERVICE", u"NT AUTHORITY", "S-1-5-6", SidTypeWellKnownGroup},
    {u"ANONYMOUS LOGON", u"NT AUTHORITY", "S-1-5-7", SidTypeWellKnownGroup},
    {u"Authenticated Users", u"NT AUTHORITY", "S-1-5-11", SidTypeWellKnownGroup},
    {u"SYSTEM", u"NT AUTHORITY", "S-1-5-18", SidTypeWellKnownGroup},
    {u"LOCAL SERVICE", u"NT AUTHORITY", "S-1-5-19", SidTypeWellKnownGroup},
    {u"NETWORK SERVICE", u"NT AUTHORITY", "S-1-5-20", SidTypeWellKnownGroup},
    {u"Administrators", u"BUILTIN", "S-1-5-32-544", SidTypeAlias},
    {u"Users", u"BUILTIN", "S-1-5-32-545", SidTypeAlias},
    {u"Guests", u"BUILTIN", "S-1-5-32-546", SidTypeAlias},
    {u"Power Users", u"BUILTIN", "S-1-5-32-547", SidTypeAlias},
    {u"Remote Desktop Users", u"BUILTIN", "S-1-5-32-555", SidTypeAlias},
    {u"BUILTIN", u"BUILTIN", "S-1-5-32", SidTypeDomain},
};

// The SID of the domain a well-known entry belongs to.
std::string well_known_domain_sid(const WellKnown &w) {
    // Entries with an empty domain get an empty domain SID, which DomainList::index turns into a
    // DomainIndex of -1, e.g. "Everyone".
    if (WStringView(w.domain) == u"NT AUTHORITY") return "S-1-5";
    if (WStringView(w.domain) == u"BUILTIN") return "S-1-5-32";
    return std::string();
}

// Each from_* helper first resets *out, so fields a caller set earlier (is_account, account) never
// leak into the new result.
void from_well_known(const WellKnown &w, Resolved *out) {
    *out = Resolved();
    out->use = w.use;
    out->sid = w.sid;
    out->name = w.name;
    out->domain = w.domain;
    out->domain_sid = well_known_domain_sid(w);
}

// A domain resolves to itself: its name is both name and domain, and its SID is also its domain
// SID.
void from_domain(WStringView name, const std::string &sid, Resolved *out) {
    *out = Resolved();
    out->use = SidTypeDomain;
    out->sid = sid;
    out->name = WString(name);
    out->domain = WString(name);
    out->domain_sid = sid;
}

// An account or group row; its domain SID is its own without the RID (an account added with a SID of its own may
// sit under another prefix than its domain's).
void from_row(SID_NAME_USE use, const std::string &sid, const WString &name, const WString &domain, Resolved *out) {
    *out = Resolved();
    out->use = use;
    out->sid = sid;
    out->name = name;
    out->domain = domain;
    // Drops the last dash and what follows, e.g. "S-1-5-21-10-20-30-1001" gives
    // "S-1-5-21-10-20-30".
    out->domain_sid = sid.substr(0, sid.rfind('-'));
}

// Keeps the whole row so callers can tell a local account from a domain one through account.local,
// as NetLocalGroupAdd does.
void from_account(const AccountRow &a, const WString &domain, Resolved *out) {
    from_row(SidTypeUser, a.sid, a.name, domain, out);
    out->is_account = true;
    out->account = a;
}

// A group made on this computer (the built-in ones are answered as well-known names).
void from_group(const GroupRow &g, const WString &machine, Resolved *out) {
    from_row(SidTypeAlias, g.sid, g.name, machine, out);
}

// The DNS host name in a 256-character buffer, or empty when the query fails, which which_system
// then treats as no match; the thread's last error is saved and restored so the query never
// changes what the caller sees.
WString dns_host_name() {
    WCHAR buf[256];
    DWORD n = 256;
    DWORD saved = GetLastError();
    WString s = GetComputerNameExW(ComputerNameDnsHostname, buf, &n) ? WString(buf, n) : WString();
    SetLastError(saved);
    return s;
}

// The status membership recorded for the controller if it has one, else a general
// trusted-relationship failure.
NTSTATUS unreachable(const Membership &m) {
    return m.failure ? m.failure : STATUS_TRUSTED_RELATIONSHIP_FAILURE;
}

}  // namespace

// The NetBIOS name of this computer, empty on failure, with the last error preserved as in
// dns_host_name.
WString computer_name() {
    WCHAR buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    DWORD saved = GetLastError();
    WString s = GetComputerNameW(buf, &n) ? WString(buf, n) : WString();
    SetLastError(saved);
    return s;
}

// Maps a server name to this computer or the joined domain's controller. Leading backslashes are
// stripped, so "\\HOST" and "HOST" match alike. A known but unreachable controller and an unknown
// name both give RPC_S_SERVER_UNAVAILABLE, and *where is then left as Local.
DWORD which_system(WStringView sys, Where *where) {
    while (!sys.empty() && sys.front() == u'\\') sys.remove_prefix(1);
    *where = Where::Local;
    // An empty name, or one of only backslashes, means this computer.
    if (sys.empty() || same_name(sys, computer_name())) return ERROR_SUCCESS;
    WString host = dns_host_name();
    if (!host.empty() && same_name(sys, host)) return ERROR_SUCCESS;
    Membership m;
    // A failed membership query is handled as not joined, so only this computer's names can match.
    if (membership(&m) == ERROR_SUCCESS && m.joined) {
        WStringView dc = m.domain.dc;
        // The controller's short form is the text before its first dot, e.g. "dc1.corp.example"
        // also matches "dc1"; with no dot find gives npos and the whole name is kept.
        WStringView dc_flat = dc.substr(0, dc.find(u'.'));
        if (same_name(sys, dc) || same_name(sys, dc_flat)) {
            if (!m.reachable) return RPC_S_SERVER_UNAVAILABLE;
            *where = Where::Dc;
            return ERROR_SUCCESS;
        }
    }
    return RPC_S_SERVER_UNAVAILABLE;
}

// Resolves a name in a fixed order: well-known names, then NAME qualified by this computer or the
// joined domain, then a UPN (anything with '@'), then a bare name. need_dc makes a local lookup
// fail with the membership's failure status when the controller is unreachable instead of
// answering "none mapped". isolated_local stops UPNs and bare names from falling through to the
// domain's accounts.
NTSTATUS resolve_name(WStringView input, Where where, bool need_dc, bool isolated_local, Resolved *out) {
    if (input.empty()) return STATUS_NONE_MAPPED;
    const size_t slash = input.find(u'\\');
    // Well-known names first: they need neither the computer's name nor its domain, and a process token's
    // account (SYSTEM) is one of them.
    if (slash != WStringView::npos) {
        WStringView dom = input.substr(0, slash), user = input.substr(slash + 1);
        if (dom.empty() || user.empty() || user.find(u'\\') != WStringView::npos) return STATUS_NONE_MAPPED;
        // Names under these two authorities are answered only from the table; anything else under
        // them maps to nothing and never reaches the account store.
        if (same_name(dom, u"NT AUTHORITY") || same_name(dom, u"BUILTIN")) {
            for (const WellKnown &w : kWellKnown)
                if (same_name(dom, w.domain) && same_name(user, w.name) && w.use != SidTypeDomain) {
                    from_well_known(w, out);
                    return STATUS_SUCCESS;
                }
            return STATUS_NONE_MAPPED;
        }
    } else if (input.find(u'@') == WStringView::npos) {
        // A bare name without '@' is compared with every table entry whatever its domain, so
        // "SYSTEM", "Administrators" and "BUILTIN" resolve without a prefix.
        for (const WellKnown &w : kWellKnown)
            if (same_name(input, w.name)) {
                from_well_known(w, out);
                return STATUS_SUCCESS;
            }
    }

    Membership m;
    // On failure the membership is reset to a default-constructed one, the same one resolve_sid
    // falls back to.
    if (membership(&m) != ERROR_SUCCESS) m = Membership();
    // Only local lookups that asked for the controller report it as down; on the controller itself
    // (Where::Dc) the domain's accounts are read directly.
    bool dc_down = where == Where::Local && need_dc && m.joined && !m.reachable;
    WString machine = computer_name();
    AccountRow a;

    if (slash != WStringView::npos) {
        WStringView dom = input.substr(0, slash), user = input.substr(slash + 1);
        // "." stands for this computer. Groups are tried before users, so a local group and a user
        // of the same name resolve to the group; built-in groups are skipped here and answered
        // only under BUILTIN.
        if (where == Where::Local && (dom == u"." || same_name(dom, machine))) {
            GroupRow g;
            if (find_group(user, &g) == ERROR_SUCCESS && !g.builtin) {
                from_group(g, machine, out);
                return STATUS_SUCCESS;
            }
            // An empty domain selects this computer's accounts, the same as NetUserEnum passes for
            // a local listing.
            if (find_account(u"", user, &a) != ERROR_SUCCESS) return STATUS_NONE_MAPPED;
            from_account(a, machine, out);
            return STATUS_SUCCESS;
        }
        if (!m.joined) return STATUS_NONE_MAPPED;
        if (dc_down) return unreachable(m);
        // Only the joined domain is known, by its flat or DNS name; either way the result carries
        // the flat name as its domain.
        if (!same_name(dom, m.domain.flat) && !same_name(dom, m.domain.dns)) return STATUS_NONE_MAPPED;
        if (find_account(m.domain.flat, user, &a) != ERROR_SUCCESS) return STATUS_NONE_MAPPED;
        from_account(a, m.domain.flat, out);
        return STATUS_SUCCESS;
    }

    if (input.find(u'@') != WStringView::npos) {
        // A UPN needs the domain, and isolated lookups never consult it.
        if (!m.joined || isolated_local) return STATUS_NONE_MAPPED;
        if (dc_down) return unreachable(m);
        if (find_account_by_upn(m.domain, input, &a) != ERROR_SUCCESS) return STATUS_NONE_MAPPED;
        from_account(a, m.domain.flat, out);
        return STATUS_SUCCESS;
    }

    // A bare name that is not well known: the domains by name, then the accounts of this computer and of the
    // domain.
    if (where == Where::Local) {
        std::string msid;
        // A bare computer name resolves to this computer's own domain entry, only when the lookup
        // runs locally and its SID is known.
        if (same_name(input, machine) && machine_sid(&msid) == ERROR_SUCCESS) {
            from_domain(machine, msid, out);
            return STATUS_SUCCESS;
        }
    }
    // The joined domain by its flat name only; its DNS name alone does not resolve as a bare name.
    if (m.joined && same_name(input, m.domain.flat)) {
        from_domain(m.domain.flat, m.domain.sid, out);
        return STATUS_SUCCESS;
    }
    if (where == Where::Local) {
        GroupRow g;
        // Local groups first, then local users, as for the qualified form.
        if (find_group(input, &g) == ERROR_SUCCESS && !g.builtin) {
            from_group(g, machine, out);
            return STATUS_SUCCESS;
        }
        if (find_account(u"", input, &a) == ERROR_SUCCESS) {
            from_account(a, machine, out);
            return STATUS_SUCCESS;
        }
        // A bare name unknown on this computer reaches the domain only when joined, not isolated,
        // and the controller is reachable or not needed.
        if (!m.joined || isolated_local) return STATUS_NONE_MAPPED;
        if (dc_down) return unreachable(m);
    }
    // Lookups on the controller arrive here directly, so there a bare name means only a domain
    // account.
    if (!m.joined || find_account(m.domain.flat, input, &a) != ERROR_SUCCESS) return STATUS_NONE_MAPPED;
    from_account(a, m.domain.flat, out);
    return STATUS_SUCCESS;
}

// Resolves a SID in the same order as names: the table, this computer's SID, the joined domain's
// SID, local groups, then accounts. Local accounts and groups answer only when the lookup runs on
// this computer.
NTSTATUS resolve_sid(const std::string &sid, Where where, bool need_dc, Resolved *out) {
    for (const WellKnown &w : kWellKnown)
        if (sid == w.sid) {
            from_well_known(w, out);
            return STATUS_SUCCESS;
        }
    Membership m;
    if (membership(&m) != ERROR_SUCCESS) m = Membership();
    std::string msid;
    machine_sid(&msid);
    if (where == Where::Local && sid == msid) {
        from_domain(computer_name(), msid, out);
        return STATUS_SUCCESS;
    }
    if (m.joined && sid == m.domain.sid) {
        from_domain(m.domain.flat, m.domain.sid, out);
        return STATUS_SUCCESS;
    }
    GroupRow g;
    // Built-in groups are skipped because their SIDs were already matched against the table.
    if (where == Where::Local && find_group_by_sid(sid, &g) == ERROR_SUCCESS && !g.builtin) {
        from_group(g, computer_name(), out);
        return STATUS_SUCCESS;
    }
    AccountRow a;
    if (find_account_by_sid(sid, &a) != ERROR_SUCCESS) {
        // A SID under the joined domain that the machine does not know needs the controller to say so.
        bool domain_sid = m.joined && sid.compare(0, m.domain.sid.size() + 1, m.domain.sid + "-") == 0;
        // The dash appended above keeps a longer sibling prefix from matching, e.g.
        // "S-1-5-21-1-2-30" does not start "S-1-5-21-1-2-3-".
        if (domain_sid && where == Where::Local && need_dc && !m.reachable) return unreachable(m);
        return STATUS_NONE_MAPPED;
    }
    // A local account exists only on this computer, so a lookup on the controller maps nothing.
    if (a.local) {
        if (where != Where::Local) return STATUS_NONE_MAPPED;
        from_account(a, computer_name(), out);
        return STATUS_SUCCESS;
    }
    // Domain accounts must belong to the joined domain by flat name, and a local lookup that needs
    // the controller fails when it is unreachable even though the account is known.
    if (!m.joined || !same_name(a.domain, m.domain.flat)) return STATUS_NONE_MAPPED;
    if (where == Where::Local && need_dc && !m.reachable) return unreachable(m);
    from_account(a, m.domain.flat, out);
    return STATUS_SUCCESS;
}

}  // namespace pal::acct

// ---- pal-internal ----

namespace pal {

// The text SID of a name, resolved locally without requiring the controller, or an empty string
// when it does not map.
std::string account_sid(WStringView account) {
    acct::Resolved r;
    if (acct::resolve_name(account, acct::Where::Local, false, false, &r) != STATUS_SUCCESS) return std::string();
    return r.sid;
}

// The process's account comes from PAL_ACCOUNT in UTF-8; unset or empty gives "SYSTEM".
WString process_account() {
    const char *a = getenv("PAL_ACCOUNT");
    return utf8_to_utf16(a && *a ? a : "SYSTEM");
}

std::string process_account_sid() { return account_sid(process_account()); }

// A non-empty PAL_ELEVATED decides alone: exactly "1" is elevated, any other value such as "0",
// "10" or "true" is not. Without it only an account resolving to S-1-5-18 (SYSTEM) counts.
bool process_elevated() {
    const char *e = getenv("PAL_ELEVATED");
    if (e && *e) return e[0] == '1' && !e[1];
    return process_account_sid() == "S-1-5-18";
}

namespace {
// Per thread; empty means the thread is not impersonating and the process account applies.
thread_local WString t_impersonated;
}  // namespace

WString effective_account() { return t_impersonated.empty() ? process_account() : t_impersonated; }

std::string effective_account_sid() { return account_sid(effective_account()); }

// Passing an empty name ends the thread's impersonation.
void set_thread_impersonation(WString account) { t_impersonated = std::move(account); }

}  // namespace pal

// ---- LookupAccountName / LookupAccountSid ----

using namespace pal::acct;

namespace {

// Resolves (a name or a SID) on the system named, as LookupAccountName/Sid do; false with the last error set.
template <class Resolve>
bool lookup(WStringView system, Resolve resolve, Resolved *r) {
    Where where;
    // Picks the system first, so an unknown server fails before any name or SID is looked at.
    DWORD err = which_system(system, &where);
    if (err) {
        SetLastError(err);
        return false;
    }
    NTSTATUS st = resolve(where, r);
    if (st != STATUS_SUCCESS) {
        // The status is turned into a Win32 error, e.g. STATUS_NONE_MAPPED becomes
        // ERROR_NONE_MAPPED.
        SetLastError(LsaNtStatusToWinError(st));
        return false;
    }
    return true;
}

// The two-buffer protocol: both sizes when either buffer is missing or short (the domain with its terminator),
// else both filled and the domain's length without it.
template <class Char>
BOOL give_sid(const std::string &bin, const std::basic_string<Char> &dom, SID_NAME_USE u, PSID sid, LPDWORD cb_sid,
              Char *domain, LPDWORD cch_domain, PSID_NAME_USE use) {
    // Worked example: domain "BUILTIN" needs 8 characters; on success *cch_domain becomes 7, on a
    // short buffer it is set to 8.
    DWORD need_sid = static_cast<DWORD>(bin.size()), need_dom = static_cast<DWORD>(dom.size() + 1);
    // On any missing or short buffer both required sizes are written and neither buffer is
    // touched, so a caller can size both from one failed call.
    if (!sid || *cb_sid < need_sid || !domain || *cch_domain < need_dom) {
        *cb_sid = need_sid;
        *cch_domain = need_dom;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(sid, bin.data(), need_sid);
    memcpy(domain, dom.c_str(), need_dom * sizeof(Char));
    *cb_sid = need_sid;
    *cch_domain = need_dom - 1;
    // The use output is optional.
    if (use) *use = u;
    return TRUE;
}

template <class Char>
BOOL lookup_account_name(const Char *system, const Char *name, PSID sid, LPDWORD cb_sid, Char *domain,
                         LPDWORD cch_domain, PSID_NAME_USE use) {
    // The name and both size pointers are required; the SID and domain buffers may be null to
    // query sizes.
    if (!name || !cb_sid || !cch_domain) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const WString n = pal::wide_text(name);
    Resolved r;
    // need_dc is true: a local lookup of a domain name fails when the controller is unreachable
    // rather than answering from the store.
    if (!lookup(pal::wide_text(system), [&](Where w, Resolved *out) { return resolve_name(n, w, true, false, out); },
                &r))
        return FALSE;
    std::string bin;
    // The resolver works on text SIDs; the caller gets the binary form.
    pal::sid_parse(pal::utf8_to_utf16(r.sid), &bin);
    return give_sid<Char>(bin, pal::text_as<Char>(r.domain), r.use, sid, cb_sid, domain, cch_domain, use);
}

}  // namespace

PALAPI BOOL LookupAccountNameW(LPCWSTR system, LPCWSTR name, PSID sid, LPDWORD cb_sid, LPWSTR domain,
                               LPDWORD cch_domain, PSID_NAME_USE use) {
    return lookup_account_name(system, name, sid, cb_sid, domain, cch_domain, use);
}

PALAPI BOOL LookupAccountNameA(LPCSTR system, LPCSTR name, PSID sid, LPDWORD cb_sid, LPSTR domain,
                               LPDWORD cch_domain, PSID_NAME_USE use) {
    return lookup_account_name(system, name, sid, cb_sid, domain, cch_domain, use);
}

namespace {

// Same two-buffer protocol as give_sid: both counts include the terminator on failure and exclude
// it on success.
template <class Char>
BOOL give_names(const std::basic_string<Char> &name, const std::basic_string<Char> &domain, Char *name_buf,
                LPDWORD cch_name, Char *domain_buf, LPDWORD cch_domain, SID_NAME_USE use, PSID_NAME_USE use_out) {
    DWORD need_name = static_cast<DWORD>(name.size() + 1), need_domain = static_cast<DWORD>(domain.size() + 1);
    if (!name_buf || *cch_name < need_name || !domain_buf || *cch_domain < need_domain) {
        *cch_name = need_name;
        *cch_domain = need_domain;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(name_buf, name.c_str(), need_name * sizeof(Char));
    memcpy(domain_buf, domain.c_str(), need_domain * sizeof(Char));
    *cch_name = need_name - 1;
    *cch_domain = need_domain - 1;
    if (use_out) *use_out = use;
    return TRUE;
}

template <class Char>
BOOL lookup_account_sid(const Char *system, PSID sid, Char *name, LPDWORD cch_name, Char *domain, LPDWORD cch_domain,
                        PSID_NAME_USE use) {
    // The size pointers are checked before the SID, so a bad SID with a null count pointer reports
    // ERROR_INVALID_PARAMETER.
    if (!cch_name || !cch_domain) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!pal::sid_length(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // resolve_sid compares text forms, so the binary SID is converted once here.
    const std::string text = pal::sid_text(sid);
    Resolved r;
    if (!lookup(pal::wide_text(system), [&](Where w, Resolved *out) { return resolve_sid(text, w, true, out); }, &r))
        return FALSE;
    return give_names<Char>(pal::text_as<Char>(r.name), pal::text_as<Char>(r.domain), name, cch_name, domain,
                            cch_domain, r.use, use);
}

}  // namespace

PALAPI BOOL LookupAccountSidW(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD cch_name, LPWSTR domain,
                              LPDWORD cch_domain, PSID_NAME_USE use) {
    return lookup_account_sid(system, sid, name, cch_name, domain, cch_domain, use);
}

PALAPI BOOL LookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, LPDWORD cch_name, LPSTR domain,
                              LPDWORD cch_domain, PSID_NAME_USE use) {
    return lookup_account_sid(system, sid, name, cch_name, domain, cch_domain, use);
}

// ---- LSA policy ----

namespace {

// A policy handle is a pointer to one of these; the system it targets is fixed when it is opened.
struct Policy {
    Where where;
    ACCESS_MASK access;
};

// Allocated once and never destroyed, so it stays usable for calls made while static objects are
// being torn down.
std::mutex &policy_mu() {
    static std::mutex *m = new std::mutex;
    return *m;
}
// The set of live handles; a handle is only used after it is found here, so closed or foreign
// handles are refused instead of dereferenced.
std::set<Policy *> &policies() {
    static std::set<Policy *> *s = new std::set<Policy *>;
    return *s;
}

// The policy behind a handle, copied out, or false.
bool get_policy(LSA_HANDLE h, Policy *out) {
    std::lock_guard<std::mutex> g(policy_mu());
    auto it = policies().find(static_cast<Policy *>(h));
    if (it == policies().end()) return false;
    *out = **it;
    return true;
}

bool valid_string(const LSA_UNICODE_STRING &s) {
    // Lengths are in bytes: odd lengths are not whole WCHARs, and a null buffer is allowed only
    // with zero length.
    return (s.Length % 2) == 0 && s.Length <= s.MaximumLength && (s.Buffer || s.Length == 0);
}

// The referenced domains of a lookup, in the order first met.
struct DomainList {
    std::vector<std::pair<WString, std::string>> entries;
    // Domains are matched by SID in order of first use, e.g. two users of one domain both get
    // index 0; -1 means the result has no domain (Everyone and the like).
    LONG index(const Resolved &r) {
        if (r.domain_sid.empty()) return -1;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].second == r.domain_sid) return static_cast<LONG>(i);
        entries.emplace_back(r.domain, r.domain_sid);
        return static_cast<LONG>(entries.size() - 1);
    }
};

// Rounds up to a multiple of 8, e.g. 13 gives 16 and 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// Copies a name with its terminator to at and points s at it.
void put_name(const WString &name, BYTE *at, LSA_UNICODE_STRING *s) {
    // Length excludes the terminator and MaximumLength includes it, e.g. "BUILTIN" gives 14 and
    // 16.
    memcpy(at, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    s->Buffer = reinterpret_cast<WCHAR *>(at);
    s->Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    s->MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR));
}

// One block: the list, its entries, then the SIDs and names.
PLSA_REFERENCED_DOMAIN_LIST build_domains(const DomainList &d) {
    // The size is summed with the same alignment steps the copy loop below uses, so the two must
    // change together or the offsets will not match.
    size_t size = align8(sizeof(LSA_REFERENCED_DOMAIN_LIST)) + d.entries.size() * sizeof(LSA_TRUST_INFORMATION);
    std::vector<std::string> sids;
    for (auto &[name, sid] : d.entries) {
        std::string bin;
        pal::sid_parse(pal::utf8_to_utf16(sid), &bin);
        sids.push_back(bin);
        size = align8(size) + bin.size();
        size = align8(size) + (name.size() + 1) * sizeof(WCHAR);
    }
    // One zeroed block holds everything, so LsaFreeMemory's single free releases the list, its
    // entries and all their data.
    BYTE *mem = static_cast<BYTE *>(calloc(1, size ? size : 1));
    if (!mem) return nullptr;
    auto *list = reinterpret_cast<PLSA_REFERENCED_DOMAIN_LIST>(mem);
    auto *info = reinterpret_cast<PLSA_TRUST_INFORMATION>(mem + align8(sizeof(LSA_REFERENCED_DOMAIN_LIST)));
    list->Entries = static_cast<ULONG>(d.entries.size());
    // An empty list has a null Domains pointer rather than one to zero entries.
    list->Domains = d.entries.empty() ? nullptr : info;
    size_t at = align8(sizeof(LSA_REFERENCED_DOMAIN_LIST)) + d.entries.size() * sizeof(LSA_TRUST_INFORMATION);
    for (size_t i = 0; i < d.entries.size(); ++i) {
        at = align8(at);
        memcpy(mem + at, sids[i].data(), sids[i].size());
        info[i].Sid = mem + at;
        at += sids[i].size();
        at = align8(at);
        const WString &name = d.entries[i].first;
        put_name(name, mem + at, &info[i].Name);
        at += (name.size() + 1) * sizeof(WCHAR);
    }
    return list;
}

// The checks both batch lookups start with, in Windows' order: the handle, its right to look up, the arguments.
NTSTATUS begin_lookup(LSA_HANDLE h, ULONG count, bool args_given, Policy *p) {
    // The handle is checked first, then its lookup right, then the arguments; a bad handle wins
    // over bad arguments.
    if (!get_policy(h, p)) return STATUS_INVALID_HANDLE;
    if (!(p->access & POLICY_LOOKUP_NAMES)) return STATUS_ACCESS_DENIED;
    // A zero count is rejected here, before any output is allocated.
    if (!count || !args_given) return STATUS_INVALID_PARAMETER;
    if (count > 20000) return STATUS_TOO_MANY_NAMES;
    return STATUS_SUCCESS;
}

// A batch lookup's results: which entries mapped and, when none did, the failure to report (the last one that
// was more than "none mapped").
struct Batch {
    std::vector<Resolved> found;
    std::vector<bool> mapped;
    ULONG n_mapped = 0;
    NTSTATUS failure = STATUS_SUCCESS;

    template <class Resolve>
    Batch(ULONG count, Resolve resolve) : found(count), mapped(count, false) {
        for (ULONG i = 0; i < count; ++i) {
            NTSTATUS st = resolve(i, &found[i]);
            if (st == STATUS_SUCCESS) {
                mapped[i] = true;
                ++n_mapped;
            } else if (st != STATUS_NONE_MAPPED) {
                failure = st;
            }
        }
    }
    // Reported only when nothing mapped: the remembered failure, or "none mapped" if every entry
    // simply failed to map.
    NTSTATUS none_mapped() const { return failure != STATUS_SUCCESS ? failure : STATUS_NONE_MAPPED; }
};

// Hands out a batch lookup's array (from one calloc) with its referenced domains; both are the caller's to free
// with LsaFreeMemory.
template <class T>
NTSTATUS hand_out(const Batch &b, const DomainList &dl, T *array, T **array_out,
                  PLSA_REFERENCED_DOMAIN_LIST *domains_out) {
    // If the domain list cannot be built, the array is freed too and the outputs stay null as the
    // callers set them.
    PLSA_REFERENCED_DOMAIN_LIST list = build_domains(dl);
    if (!list) {
        free(array);
        return STATUS_NO_MEMORY;
    }
    *array_out = array;
    *domains_out = list;
    // A partial result still hands out both buffers, with STATUS_SOME_NOT_MAPPED.
    return b.n_mapped == b.found.size() ? STATUS_SUCCESS : STATUS_SOME_NOT_MAPPED;
}

}  // namespace

namespace pal::acct {
// The access and target of an open policy handle; false for an unknown handle.
bool policy_handle(LSA_HANDLE h, ACCESS_MASK *access, Where *where) {
    Policy p;
    if (!get_policy(h, &p)) return false;
    *access = p.access;
    *where = p.where;
    return true;
}
}  // namespace pal::acct

// Object attributes are ignored and the access asked for is granted as given; only the lookups
// check it.
PALAPI NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING system, PLSA_OBJECT_ATTRIBUTES, ACCESS_MASK access,
                              PLSA_HANDLE handle) {
    if (!handle) return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    WString name;
    if (system) {
        if (!valid_string(*system)) return STATUS_INVALID_PARAMETER;
        // Length is in bytes, so it is halved to count characters; the string need not be
        // terminated.
        name.assign(system->Buffer ? system->Buffer : u"", system->Length / sizeof(WCHAR));
    }
    Where where;
    // Any failure to place the system, unknown name or unreachable controller, becomes
    // RPC_NT_SERVER_UNAVAILABLE.
    if (which_system(name, &where) != ERROR_SUCCESS) return RPC_NT_SERVER_UNAVAILABLE;
    auto *p = new Policy{where, access};
    std::lock_guard<std::mutex> g(policy_mu());
    policies().insert(p);
    *handle = p;
    return STATUS_SUCCESS;
}

// Unknown handles fail without touching memory; a closed handle is removed, so a second close
// reports STATUS_INVALID_HANDLE.
PALAPI NTSTATUS LsaClose(LSA_HANDLE h) {
    std::lock_guard<std::mutex> g(policy_mu());
    auto it = policies().find(static_cast<Policy *>(h));
    if (it == policies().end()) return STATUS_INVALID_HANDLE;
    delete *it;
    policies().erase(it);
    return STATUS_SUCCESS;
}

// Every block handed out here comes from calloc, so free releases it.
PALAPI NTSTATUS LsaFreeMemory(PVOID buffer) {
    free(buffer);
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS LsaLookupNames2(LSA_HANDLE h, ULONG flags, ULONG count, PLSA_UNICODE_STRING names,
                                PLSA_REFERENCED_DOMAIN_LIST *domains_out, PLSA_TRANSLATED_SID2 *sids_out) {
    // Outputs are cleared first so they are null after every failure.
    if (domains_out) *domains_out = nullptr;
    if (sids_out) *sids_out = nullptr;
    Policy p;
    if (NTSTATUS st = begin_lookup(h, count, names && domains_out && sids_out, &p); st != STATUS_SUCCESS) return st;
    // All names are checked before any is resolved, so one malformed string fails the whole batch.
    for (ULONG i = 0; i < count; ++i)
        if (!valid_string(names[i])) return STATUS_INVALID_PARAMETER;

    // Only LSA_LOOKUP_ISOLATED_AS_LOCAL among the flags changes the lookup.
    const bool isolated = (flags & LSA_LOOKUP_ISOLATED_AS_LOCAL) != 0;
    const Batch b(count, [&](ULONG i, Resolved *r) {
        WStringView name(names[i].Buffer ? names[i].Buffer : u"", names[i].Length / sizeof(WCHAR));
        return resolve_name(name, p.where, true, isolated, r);
    });
    // When nothing mapped no buffers are allocated and both outputs stay null.
    if (b.n_mapped == 0) return b.none_mapped();

    DomainList dl;
    std::vector<std::string> bins(count);
    // The array comes first, then each mapped entry's binary SID on an 8-byte boundary.
    size_t size = align8(count * sizeof(LSA_TRANSLATED_SID2));
    for (ULONG i = 0; i < count; ++i) {
        if (!b.mapped[i]) continue;
        pal::sid_parse(pal::utf8_to_utf16(b.found[i].sid), &bins[i]);
        size += align8(bins[i].size());
    }
    BYTE *mem = static_cast<BYTE *>(calloc(1, size));
    if (!mem) return STATUS_NO_MEMORY;
    auto *out = reinterpret_cast<PLSA_TRANSLATED_SID2>(mem);
    size_t at = align8(count * sizeof(LSA_TRANSLATED_SID2));
    for (ULONG i = 0; i < count; ++i) {
        // An unmapped entry has an unknown use, no SID and no domain.
        if (!b.mapped[i]) {
            out[i].Use = SidTypeUnknown;
            out[i].Sid = nullptr;
            out[i].DomainIndex = -1;
            continue;
        }
        memcpy(mem + at, bins[i].data(), bins[i].size());
        out[i].Use = b.found[i].use;
        out[i].Sid = mem + at;
        // DomainIndex is assigned in array order, so the referenced domains appear in the order
        // the entries first name them.
        out[i].DomainIndex = dl.index(b.found[i]);
        out[i].Flags = 0;
        at += align8(bins[i].size());
    }
    return hand_out(b, dl, out, sids_out, domains_out);
}

PALAPI NTSTATUS LsaLookupSids(LSA_HANDLE h, ULONG count, PSID *sids, PLSA_REFERENCED_DOMAIN_LIST *domains_out,
                              PLSA_TRANSLATED_NAME *names_out) {
    if (domains_out) *domains_out = nullptr;
    if (names_out) *names_out = nullptr;
    Policy p;
    if (NTSTATUS st = begin_lookup(h, count, sids && domains_out && names_out, &p); st != STATUS_SUCCESS) return st;
    for (ULONG i = 0; i < count; ++i)
        if (!pal::sid_length(sids[i])) return STATUS_INVALID_SID;

    const Batch b(count, [&](ULONG i, Resolved *r) { return resolve_sid(pal::sid_text(sids[i]), p.where, true, r); });
    if (b.n_mapped == 0) return b.none_mapped();
    // The array, then each mapped name with its terminator, each padded to 8 bytes.
    size_t size = align8(count * sizeof(LSA_TRANSLATED_NAME));
    for (ULONG i = 0; i < count; ++i)
        if (b.mapped[i]) size += align8((b.found[i].name.size() + 1) * sizeof(WCHAR));
    DomainList dl;
    BYTE *mem = static_cast<BYTE *>(calloc(1, size));
    if (!mem) return STATUS_NO_MEMORY;
    auto *out = reinterpret_cast<PLSA_TRANSLATED_NAME>(mem);
    size_t at = align8(count * sizeof(LSA_TRANSLATED_NAME));
    for (ULONG i = 0; i < count; ++i) {
        // The Name of an unmapped entry stays as calloc left it: zero length with a null buffer.
        if (!b.mapped[i]) {
            out[i].Use = SidTypeUnknown;
            out[i].DomainIndex = -1;
            continue;
        }
        const WString &name = b.found[i].name;
        put_name(name, mem + at, &out[i].Name);
        out[i].Use = b.found[i].use;
        out[i].DomainIndex = dl.index(b.found[i]);
        at += align8((name.size() + 1) * sizeof(WCHAR));
    }
    return hand_out(b, dl, out, names_out, domains_out);
}

// Looked up linearly in the table; a status missing from it gives ERROR_MR_MID_NOT_FOUND.
PALAPI ULONG LsaNtStatusToWinError(NTSTATUS status) {
    struct Map {
        NTSTATUS status;
        ULONG error;
    };
    static const Map kMap[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_SOME_NOT_MAPPED, ERROR_SOME_NOT_MAPPED},
        {STATUS_NONE_MAPPED, ERROR_NONE_MAPPED},
        {STATUS_NO_SUCH_DOMAIN, ERROR_NO_SUCH_DOMAIN},
        {STATUS_TRUSTED_RELATIONSHIP_FAILURE, ERROR_TRUSTED_RELATIONSHIP_FAILURE},
        {STATUS_TRUSTED_DOMAIN_FAILURE, 1788},  // ERROR_TRUSTED_DOMAIN_FAILURE
        {STATUS_DOMAIN_CONTROLLER_NOT_FOUND, ERROR_DOMAIN_CONTROLLER_NOT_FOUND},
        {STATUS_NO_LOGON_SERVERS, ERROR_NO_LOGON_SERVERS},
        {STATUS_NO_TRUST_SAM_ACCOUNT, ERROR_NO_TRUST_SAM_ACCOUNT},
        {STATUS_NETLOGON_NOT_STARTED, ERROR_NETLOGON_NOT_STARTED},
        {RPC_NT_SERVER_UNAVAILABLE, RPC_S_SERVER_UNAVAILABLE},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_SID, ERROR_INVALID_SID},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_TOO_MANY_NAMES, 68},  // ERROR_TOO_MANY_NAMES
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
        {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
        {STATUS_NO_SUCH_PRIVILEGE, ERROR_NO_SUCH_PRIVILEGE},
        {STATUS_NO_SUCH_PACKAGE, ERROR_NO_SUCH_PACKAGE},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_LOGON_FAILURE, ERROR_LOGON_FAILURE},
        {STATUS_WRONG_PASSWORD, ERROR_INVALID_PASSWORD},
        {STATUS_NO_SUCH_USER, ERROR_NO_SUCH_USER},
        {STATUS_PASSWORD_RESTRICTION, ERROR_PASSWORD_RESTRICTION},
        {STATUS_ACCOUNT_RESTRICTION, ERROR_ACCOUNT_RESTRICTION},
        {STATUS_INVALID_LOGON_HOURS, ERROR_INVALID_LOGON_HOURS},
        {STATUS_INVALID_WORKSTATION, ERROR_INVALID_WORKSTATION},
        {STATUS_PASSWORD_EXPIRED, ERROR_PASSWORD_EXPIRED},
        {STATUS_ACCOUNT_DISABLED, ERROR_ACCOUNT_DISABLED},
        {STATUS_LOGON_TYPE_NOT_GRANTED, ERROR_LOGON_TYPE_NOT_GRANTED},
        {STATUS_ACCOUNT_EXPIRED, ERROR_ACCOUNT_EXPIRED},
        {STATUS_PASSWORD_MUST_CHANGE, ERROR_PASSWORD_MUST_CHANGE},
        {STATUS_ACCOUNT_LOCKED_OUT, ERROR_ACCOUNT_LOCKED_OUT},
        {STATUS_TIME_DIFFERENCE_AT_DC, ERROR_TIME_SKEW},
    };
    for (const Map &m : kMap)
        if (m.status == status) return m.error;
    return ERROR_MR_MID_NOT_FOUND;
}
