// The password check behind logons: which account a user and domain name, its password, and what its flags and
// rights let a logon of a given type do. The codes and their order are those Windows logons give. While the
// domain controller does not answer, the machine's cached logons answer interactive logons of domain accounts.
#include "internal/accounts_store.h"
#include "internal/utf.h"
#include "pal/registry.h"
#include "wide_string.h"

using namespace pal::acct;

namespace {

// LOGON32_LOGON_* (and RemoteInteractive / CachedInteractive from SECURITY_LOGON_TYPE).
constexpr DWORD kInteractive = 2, kNetwork = 3, kBatch = 4, kService = 5, kUnlock = 7, kNetworkCleartext = 8,
                kNewCredentials = 9, kRemoteInteractive = 10, kCachedInteractive = 11;

DWORD denied_flag(DWORD logon_type) {
    switch (logon_type) {
    case kInteractive:
    case kUnlock:
    case kRemoteInteractive:
    case kCachedInteractive: return PAL_ACCOUNT_DENY_INTERACTIVE;
    case kNetwork:
    case kNetworkCleartext: return PAL_ACCOUNT_DENY_NETWORK;
    case kBatch: return PAL_ACCOUNT_DENY_BATCH;
    case kService: return PAL_ACCOUNT_DENY_SERVICE;
    default: return 0;
    }
}

bool interactive_logon(DWORD logon_type) { return denied_flag(logon_type) == PAL_ACCOUNT_DENY_INTERACTIVE; }

// Finds the account a logon names; 0 or the logon's error. *in_domain: the name is the joined domain's, which
// only its controller answers for (the machine may not know the account at all).
DWORD find_logon_account(WStringView domain, WStringView user, const Membership &m, AccountRow *a, bool *in_domain) {
    *in_domain = false;
    size_t slash = user.find(u'\\');
    if (slash != WStringView::npos && domain.empty()) {
        domain = user.substr(0, slash);
        user = user.substr(slash + 1);
    }
    if (user.empty()) return ERROR_LOGON_FAILURE;
    if (domain.empty() && user.find(u'@') != WStringView::npos) {
        if (!m.joined) return ERROR_LOGON_FAILURE;
        *in_domain = true;
        return find_account_by_upn(m.domain, user, a) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
    }
    bool local = domain == u"." || same_name(domain, computer_name());
    bool domain_name = m.joined && (same_name(domain, m.domain.flat) || same_name(domain, m.domain.dns));
    if (domain.empty()) {
        if (find_account(u"", user, a) == ERROR_SUCCESS) return ERROR_SUCCESS;
        domain_name = m.joined;
    } else if (!local && !domain_name) {
        // A workgroup computer checks any domain's user against its own accounts.
        if (m.joined) return ERROR_NO_SUCH_DOMAIN;
        local = true;
    }
    if (local) return find_account(u"", user, a) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
    if (!domain_name) return ERROR_LOGON_FAILURE;
    *in_domain = true;
    return find_account(m.domain.flat, user, a) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
}

constexpr DWORD kDefaultCachedLogons = 10;

// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon, CachedLogonsCount: a REG_SZ number of domain logons
// the machine keeps; the default when it is missing or is not a number.
DWORD cached_logons_count() {
    WCHAR text[32] = {};
    DWORD cb = sizeof text - sizeof(WCHAR);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                     u"CachedLogonsCount", RRF_RT_REG_SZ, nullptr, text, &cb) != ERROR_SUCCESS)
        return kDefaultCachedLogons;
    WStringView v(text);
    while (!v.empty() && v.front() == u' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == u' ') v.remove_suffix(1);
    if (v.empty() || v.size() > 9) return kDefaultCachedLogons;
    DWORD n = 0;
    for (WCHAR c : v) {
        if (c < u'0' || c > u'9') return kDefaultCachedLogons;
        n = n * 10 + DWORD(c - u'0');
    }
    return n;
}

}  // namespace

namespace pal {

namespace {

DWORD check_logon(WStringView domain, WStringView user, const WStringView *password, DWORD logon_type,
                  LogonAccount *out) {
    Membership m;
    if (membership(&m) != ERROR_SUCCESS) m = Membership();
    AccountRow a;
    bool in_domain = false;
    DWORD err = find_logon_account(domain, user, m, &a, &in_domain);
    bool cached = false;
    CachedLogon c;
    if (in_domain && !m.reachable) {
        // Without its controller a domain account has only what this machine kept of it: the cached logon of an
        // earlier interactive sign-in answers an interactive logon; anything else fails as the controller does.
        if (!password || !interactive_logon(logon_type)) return m.logon_error;
        if (err || find_cached_logon(a.sid, cached_logons_count(), &c) != ERROR_SUCCESS) return ERROR_NO_LOGON_SERVERS;
        cached = true;
    } else if (err) {
        return err;
    }
    if (out) {
        out->domain = a.local ? computer_name() : a.domain;
        out->name = a.name;
        out->sid = a.sid;
        out->upn = a.upn;
        out->local = a.local;
        out->cached = cached;
    }
    // New credentials are only kept for outbound use; nothing is checked now.
    if (logon_type == kNewCredentials) return ERROR_SUCCESS;
    // A locked-out account refuses before the password is looked at.
    if (a.flags & PAL_ACCOUNT_LOCKED_OUT) return ERROR_ACCOUNT_LOCKED_OUT;
    if (password && !(cached ? verifier_matches(*password, c.salt, c.verifier) : password_matches(*password, a)))
        return ERROR_LOGON_FAILURE;
    if (a.flags & PAL_ACCOUNT_DISABLED) return ERROR_ACCOUNT_DISABLED;
    if (a.flags & PAL_ACCOUNT_EXPIRED) return ERROR_ACCOUNT_EXPIRED;
    if (a.flags & PAL_ACCOUNT_LOGON_HOURS) return ERROR_INVALID_LOGON_HOURS;
    if (a.flags & PAL_ACCOUNT_WORKSTATION) return ERROR_INVALID_WORKSTATION;
    if (a.flags & PAL_ACCOUNT_PASSWORD_EXPIRED) return ERROR_PASSWORD_EXPIRED;
    if (a.flags & PAL_ACCOUNT_MUST_CHANGE) return ERROR_PASSWORD_MUST_CHANGE;
    // Local accounts with a blank password may sign in at the console only.
    if (password && a.local && password->empty() && logon_type != kInteractive && logon_type != kUnlock)
        return ERROR_ACCOUNT_RESTRICTION;
    if (a.flags & denied_flag(logon_type)) return ERROR_LOGON_TYPE_NOT_GRANTED;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD check_password(WStringView domain, WStringView user, WStringView password, DWORD logon_type,
                     LogonAccount *out) {
    return check_logon(domain, user, &password, logon_type, out);
}

DWORD check_account(WStringView domain, WStringView user, DWORD logon_type, LogonAccount *out) {
    return check_logon(domain, user, nullptr, logon_type, out);
}

void remember_logon(const LogonAccount &who, WStringView password, DWORD logon_type) {
    if (who.local || who.cached || who.sid.empty() || !interactive_logon(logon_type)) return;
    // The logon stands whether or not the machine could keep it.
    acct::put_cached_logon(who.sid, password, cached_logons_count());
}

}  // namespace pal

PALAPI DWORD PalCheckPassword(LPCWSTR domain, LPCWSTR user, LPCWSTR password, DWORD logon_type) {
    if (!user || !password) return ERROR_INVALID_PARAMETER;
    return pal::check_password(pal::wview(domain), pal::wview(user), pal::wview(password), logon_type);
}
