// The password check behind logons: which account a user and domain name, its password, and what its flags and
// rights let a logon of a given type do. The codes and their order are those Windows logons give.
#include "internal/accounts_store.h"
#include "internal/utf.h"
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

// Finds the account a logon names; 0 or the logon's error.
DWORD find_logon_account(WStringView domain, WStringView user, AccountRow *a) {
    size_t slash = user.find(u'\\');
    if (slash != WStringView::npos && domain.empty()) {
        domain = user.substr(0, slash);
        user = user.substr(slash + 1);
    }
    if (user.empty()) return ERROR_LOGON_FAILURE;
    Membership m;
    if (membership(&m) != ERROR_SUCCESS) m = Membership();
    if (domain.empty() && user.find(u'@') != WStringView::npos) {
        if (!m.joined) return ERROR_LOGON_FAILURE;
        if (!m.reachable) return m.logon_error;
        return find_account_by_upn(m.domain, user, a) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
    }
    bool local = domain == u"." || same_name(domain, computer_name());
    bool in_domain = m.joined && (same_name(domain, m.domain.flat) || same_name(domain, m.domain.dns));
    if (domain.empty()) {
        if (find_account(u"", user, a) == ERROR_SUCCESS) return ERROR_SUCCESS;
        in_domain = m.joined;
    } else if (!local && !in_domain) {
        // A workgroup computer checks any domain's user against its own accounts.
        if (m.joined) return ERROR_NO_SUCH_DOMAIN;
        local = true;
    }
    if (local) return find_account(u"", user, a) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
    if (!in_domain) return ERROR_LOGON_FAILURE;
    if (!m.reachable) return m.logon_error;
    return find_account(m.domain.flat, user, a) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
}

}  // namespace

namespace pal {

DWORD check_password(WStringView domain, WStringView user, WStringView password, DWORD logon_type,
                     LogonAccount *out) {
    AccountRow a;
    DWORD err = find_logon_account(domain, user, &a);
    if (err) return err;
    if (out) {
        out->domain = a.local ? computer_name() : a.domain;
        out->name = a.name;
        out->sid = a.sid;
        out->upn = a.upn;
        out->local = a.local;
    }
    // New credentials are only kept for outbound use; nothing is checked now.
    if (logon_type == kNewCredentials) return ERROR_SUCCESS;
    // A locked-out account refuses before the password is looked at.
    if (a.flags & PAL_ACCOUNT_LOCKED_OUT) return ERROR_ACCOUNT_LOCKED_OUT;
    if (!acct::password_matches(password, a)) return ERROR_LOGON_FAILURE;
    if (a.flags & PAL_ACCOUNT_DISABLED) return ERROR_ACCOUNT_DISABLED;
    if (a.flags & PAL_ACCOUNT_EXPIRED) return ERROR_ACCOUNT_EXPIRED;
    if (a.flags & PAL_ACCOUNT_LOGON_HOURS) return ERROR_INVALID_LOGON_HOURS;
    if (a.flags & PAL_ACCOUNT_WORKSTATION) return ERROR_INVALID_WORKSTATION;
    if (a.flags & PAL_ACCOUNT_PASSWORD_EXPIRED) return ERROR_PASSWORD_EXPIRED;
    if (a.flags & PAL_ACCOUNT_MUST_CHANGE) return ERROR_PASSWORD_MUST_CHANGE;
    // Local accounts with a blank password may sign in at the console only.
    if (a.local && password.empty() && logon_type != kInteractive && logon_type != kUnlock)
        return ERROR_ACCOUNT_RESTRICTION;
    if (a.flags & denied_flag(logon_type)) return ERROR_LOGON_TYPE_NOT_GRANTED;
    return ERROR_SUCCESS;
}

}  // namespace pal

PALAPI DWORD PalCheckPassword(LPCWSTR domain, LPCWSTR user, LPCWSTR password, DWORD logon_type) {
    if (!user || !password) return ERROR_INVALID_PARAMETER;
    return pal::check_password(pal::wview(domain), pal::wview(user), pal::wview(password), logon_type);
}
