// Tokens and per-thread impersonation. A token stands for one account (a process's, a session user's, a logon's);
// its session is the session user's session, else the process's (env PAL_SESSION_ID). Impersonating sets the thread's effective account
// (internal/accounts.h), which every per-account facility follows.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "internal/accounts.h"
#include "internal/accounts_store.h"
#include "internal/object.h"
#include "internal/pipes_process.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

// One handle-table object per token. Every field except enabled is fixed at creation, and enabled
// is changed only under mu, by AdjustTokenPrivileges.
class Token final : public pal::Object {
public:
    Token(WString account, DWORD access, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level, DWORD session)
        : account(std::move(account)), access(access), type(type), level(level), session(session) {}
    const char *type_name() const override { return "Token"; }
    const WString account;
    const DWORD access;
    const TOKEN_TYPE type;
    const SECURITY_IMPERSONATION_LEVEL level;  // meaningful for impersonation tokens
    const DWORD session;                        // kProcessSession: the session of the process that asks
    std::mutex mu;
    std::set<DWORD> enabled;  // privileges (LUID low parts) switched on for this token
};

// Session sentinel: session_id() resolves it each time TokenSessionId is queried.
constexpr DWORD kProcessSession = 0xFFFFFFFFu;

// The MAXIMUM_ALLOWED access bit; a request that includes it gets TOKEN_ALL_ACCESS.
constexpr DWORD kMaximumAllowed = 0x02000000u;

// Decimal parse of PAL_SESSION_ID; unset or empty gives session 0.
DWORD session_id() {
    const char *s = getenv("PAL_SESSION_ID");
    return s && *s ? static_cast<DWORD>(strtoul(s, nullptr, 10)) : 0;
}

BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

// Copies a DWORD answer of GetTokenInformation with its size protocol.
BOOL give_dword(DWORD value, LPVOID info, DWORD length, PDWORD returned) {
    *returned = sizeof(DWORD);
    // *returned is set before the check, so a caller with a small or null buffer learns the size
    // needed.
    if (!info || length < sizeof(DWORD)) return fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(info, &value, sizeof value);
    return TRUE;
}

// SYSTEM, the service accounts and administrators hold the right to impersonate other accounts.
bool may_impersonate_others(const WString &account) {
    // S-1-5-18, -19 and -20 are SYSTEM, LOCAL SERVICE and NETWORK SERVICE. Other accounts qualify
    // through direct or nested membership of Administrators. An unresolved account or a store
    // error gives false.
    std::string sid = pal::account_sid(account);
    if (sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20") return true;
    if (sid.empty()) return false;
    std::vector<pal::acct::GroupRow> groups;
    if (pal::acct::groups_of(sid, true, &groups) != ERROR_SUCCESS) return false;
    for (const auto &g : groups)
        if (g.sid == "S-1-5-32-544") return true;
    return false;
}

bool same_account(const WString &a, const WString &b) {
    // SIDs decide when either account resolves, so one resolving and the other not means different
    // accounts. Only when neither resolves are the names compared without case.
    std::string sa = pal::account_sid(a), sb = pal::account_sid(b);
    if (!sa.empty() || !sb.empty()) return sa == sb;
    return pal::acct::same_name(a, b);
}

}  // namespace

namespace pal {
// From the pipes facility; weak so that a build without it links.
__attribute__((weak)) bool process_handle_account(HANDLE process, WString *account);

HANDLE token_open(WString account, DWORD access) {
    if (access & kMaximumAllowed) access = TOKEN_ALL_ACCESS;
    // New tokens are primary, at SecurityImpersonation, with the session left to whichever process
    // queries it.
    return handle_insert(new Token(std::move(account), access, TokenPrimary, SecurityImpersonation, kProcessSession));
}

HANDLE token_open_in_session(WString account, DWORD access, DWORD session) {
    if (access & kMaximumAllowed) access = TOKEN_ALL_ACCESS;
    // Same as token_open, but pinned to the given session.
    return handle_insert(new Token(std::move(account), access, TokenPrimary, SecurityImpersonation, session));
}

bool token_account(HANDLE token, WString *account) {
    Ref<Token> t = handle_get<Token>(token);
    if (!t) return false;
    *account = t->account;
    return true;
}
}  // namespace pal

PALAPI BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    if (!token) return fail(ERROR_INVALID_PARAMETER);
    *token = nullptr;
    WString account;
    // Compares with GetCurrentProcess's handle value. Other handles need the pipes facility:
    // without it the error is ERROR_INVALID_HANDLE, and with it the error is whatever the facility
    // left.
    if (process == GetCurrentProcess()) {
        account = pal::process_account();
    } else if (!pal::process_handle_account || !pal::process_handle_account(process, &account)) {
        if (!pal::process_handle_account) SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *token = pal::token_open(std::move(account), access);
    return TRUE;
}

PALAPI BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD length,
                                PDWORD returned) {
    pal::Ref<Token> t = pal::handle_get<Token>(handle);
    if (!t) return FALSE;
    if (!returned) return fail(ERROR_INVALID_PARAMETER);
    // Every query class needs TOKEN_QUERY.
    if (!(t->access & TOKEN_QUERY)) return fail(ERROR_ACCESS_DENIED);
    switch (cls) {
    case TokenUser: {
        std::string sid_text = pal::account_sid(t->account);
        std::string sid;
        // The SID text is converted to its binary form, which is then written right after the
        // TOKEN_USER header.
        if (sid_text.empty() || !pal::sid_parse(pal::utf8_to_utf16(sid_text), &sid)) return fail(ERROR_NO_SUCH_USER);
        DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
        *returned = need;
        if (!info || length < need) return fail(ERROR_INSUFFICIENT_BUFFER);
        auto *tu = static_cast<TOKEN_USER *>(info);
        // User.Sid points into the caller's own buffer, so the result needs no separate allocation
        // and is valid as long as that buffer.
        BYTE *sid_at = static_cast<BYTE *>(info) + sizeof(TOKEN_USER);
        memcpy(sid_at, sid.data(), sid.size());
        tu->User.Sid = sid_at;
        tu->User.Attributes = 0;
        return TRUE;
    }
    case TokenSessionId:
        // The process-session sentinel is resolved at query time from PAL_SESSION_ID.
        return give_dword(t->session == kProcessSession ? session_id() : t->session, info, length, returned);
    case TokenType: return give_dword(static_cast<DWORD>(t->type), info, length, returned);
    case TokenImpersonationLevel:
        // Only impersonation tokens have a level to report.
        if (t->type != TokenImpersonation) return fail(ERROR_INVALID_PARAMETER);
        return give_dword(static_cast<DWORD>(t->level), info, length, returned);
    default: return fail(ERROR_NOT_SUPPORTED);
    }
}

PALAPI BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES, SECURITY_IMPERSONATION_LEVEL level,
                             TOKEN_TYPE type, PHANDLE out) {
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    *out = nullptr;
    if (type != TokenPrimary && type != TokenImpersonation) return fail(ERROR_INVALID_PARAMETER);
    if (level < SecurityAnonymous || level > SecurityDelegation) return fail(ERROR_INVALID_PARAMETER);
    pal::Ref<Token> t = pal::handle_get<Token>(existing);
    if (!t) return FALSE;
    if (!(t->access & TOKEN_DUPLICATE)) return fail(ERROR_ACCESS_DENIED);
    // An impersonation token gives no more than its own level; a primary token needs a level that can act.
    if (t->type == TokenImpersonation && level > t->level) return fail(ERROR_BAD_IMPERSONATION_LEVEL);
    if (type == TokenPrimary && level < SecurityImpersonation) return fail(ERROR_BAD_IMPERSONATION_LEVEL);
    // Access 0 copies the source token's access; the account and session carry over unchanged.
    if (access == 0) access = t->access;
    if (access & kMaximumAllowed) access = TOKEN_ALL_ACCESS;
    *out = pal::handle_insert(new Token(t->account, access, type, level, t->session));
    return TRUE;
}

PALAPI BOOL ImpersonateLoggedOnUser(HANDLE token) {
    pal::Ref<Token> t = pal::handle_get<Token>(token);
    if (!t) return FALSE;
    // A primary token needs TOKEN_DUPLICATE and an impersonation token needs TOKEN_IMPERSONATE,
    // each together with TOKEN_QUERY.
    DWORD need = TOKEN_QUERY | (t->type == TokenPrimary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
    if ((t->access & need) != need) return fail(ERROR_ACCESS_DENIED);
    if (t->type == TokenImpersonation && t->level < SecurityImpersonation) return fail(ERROR_BAD_IMPERSONATION_LEVEL);
    WString caller = pal::effective_account();
    // The check uses the thread's current effective account, so an already impersonating thread is
    // judged as the impersonated account.
    if (!same_account(caller, t->account) && !may_impersonate_others(caller)) return fail(ERROR_PRIVILEGE_NOT_HELD);
    pal::set_thread_impersonation(t->account);
    return TRUE;
}

PALAPI BOOL RevertToSelf(void) {
    // An empty account ends the thread's impersonation.
    pal::set_thread_impersonation(WString());
    return TRUE;
}

// ---- privileges ----

namespace {

struct Privilege {
    const char16_t *name;
    DWORD luid;
};

// Windows' local ids of the privileges.
const Privilege kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},           {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},            {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeMachineAccountPrivilege", 6},        {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},              {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},           {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},           {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14}, {u"SeCreatePagefilePrivilege", 15},
    {u"SeCreatePermanentPrivilege", 16},      {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},              {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},                {u"SeAuditPrivilege", 21},
    {u"SeSystemEnvironmentPrivilege", 22},    {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},       {u"SeUndockPrivilege", 25},
    {u"SeSyncAgentPrivilege", 26},            {u"SeEnableDelegationPrivilege", 27},
    {u"SeManageVolumePrivilege", 28},         {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},         {u"SeTrustedCredManAccessPrivilege", 31},
    {u"SeRelabelPrivilege", 32},              {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},             {u"SeCreateSymbolicLinkPrivilege", 35},
    {u"SeDelegateSessionUserImpersonatePrivilege", 36},
};
// From the table above: the shutdown, change-notify, undock, increase-working-set and time-zone
// privileges.
constexpr DWORD kUserPrivileges[] = {19, 23, 25, 33, 34};
// The create-token, assign-primary-token and Tcb privileges, which holds() withholds from
// administrators.
constexpr DWORD kAdminWithout[] = {2, 3, 7};

// Service accounts hold every privilege, administrators all but kAdminWithout, and others only
// kUserPrivileges. The LUID is not checked against kPrivileges, so unlisted values follow the same
// rule.
bool holds(const WString &account, DWORD luid) {
    std::string sid = pal::account_sid(account);
    if (sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20") return true;
    if (may_impersonate_others(account))  // an administrator
        return std::find(std::begin(kAdminWithout), std::end(kAdminWithout), luid) == std::end(kAdminWithout);
    return std::find(std::begin(kUserPrivileges), std::end(kUserPrivileges), luid) != std::end(kUserPrivileges);
}

}  // namespace

PALAPI BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid) {
    if (!name || !luid) return fail(ERROR_INVALID_PARAMETER);
    // Only the local system is served; any non-empty system name fails.
    if (system && *system) return fail(RPC_S_SERVER_UNAVAILABLE);
    for (const Privilege &p : kPrivileges) {
        // Names match without case, and HighPart is always 0 for these.
        if (pal::acct::same_name(WStringView(p.name), pal::wview(name))) {
            luid->LowPart = p.luid;
            luid->HighPart = 0;
            return TRUE;
        }
    }
    return fail(ERROR_NO_SUCH_PRIVILEGE);
}

PALAPI BOOL AdjustTokenPrivileges(HANDLE handle, BOOL disable_all, PTOKEN_PRIVILEGES state, DWORD length,
                                  PTOKEN_PRIVILEGES previous, PDWORD returned) {
    pal::Ref<Token> t = pal::handle_get<Token>(handle);
    if (!t) return FALSE;
    if (!(t->access & TOKEN_ADJUST_PRIVILEGES)) return fail(ERROR_ACCESS_DENIED);
    if (!disable_all && !state) return fail(ERROR_INVALID_PARAMETER);
    // The lock is held across both passes, so the reported previous state and the change see the
    // same set.
    std::lock_guard<std::mutex> lock(t->mu);
    std::vector<LUID_AND_ATTRIBUTES> before;
    bool all_assigned = true;
    if (disable_all) {
        for (DWORD luid : t->enabled) before.push_back({{luid, 0}, SE_PRIVILEGE_ENABLED});
    } else {
        for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES &p = state->Privileges[i];
            // Entries with a nonzero HighPart, or with a privilege the account does not hold, are
            // skipped. They make the call report ERROR_NOT_ALL_ASSIGNED while it still returns
            // TRUE.
            if (p.Luid.HighPart != 0 || !holds(t->account, p.Luid.LowPart)) {
                all_assigned = false;
                continue;
            }
            before.push_back({p.Luid, t->enabled.count(p.Luid.LowPart) ? SE_PRIVILEGE_ENABLED : 0u});
        }
    }
    if (previous) {
        // TOKEN_PRIVILEGES already holds one entry, so each extra entry adds a
        // LUID_AND_ATTRIBUTES. For three entries the need is sizeof(TOKEN_PRIVILEGES) plus two
        // entries.
        DWORD need = static_cast<DWORD>(sizeof(TOKEN_PRIVILEGES) +
                                        (before.empty() ? 0 : (before.size() - 1) * sizeof(LUID_AND_ATTRIBUTES)));
        if (returned) *returned = need;
        // Fails before any change is applied, so a too-small buffer leaves the token unchanged;
        // returned is filled only when non-null.
        if (length < need) return fail(ERROR_INSUFFICIENT_BUFFER);
        previous->PrivilegeCount = static_cast<DWORD>(before.size());
        for (size_t i = 0; i < before.size(); ++i) previous->Privileges[i] = before[i];
    }
    if (disable_all) {
        t->enabled.clear();
    } else {
        // The second pass repeats the first pass's filter, so only the entries reported in
        // previous are changed.
        for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES &p = state->Privileges[i];
            if (p.Luid.HighPart != 0 || !holds(t->account, p.Luid.LowPart)) continue;
            if (p.Attributes & SE_PRIVILEGE_ENABLED) t->enabled.insert(p.Luid.LowPart);
            else t->enabled.erase(p.Luid.LowPart);
        }
    }
    // Success sets ERROR_SUCCESS explicitly, so callers must check GetLastError to see
    // ERROR_NOT_ALL_ASSIGNED.
    SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}
