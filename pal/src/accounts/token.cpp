// Tokens and per-thread impersonation. A token stands for one account (a process's, a session user's, a logon's);
// its session is the process's (env PAL_SESSION_ID). Impersonating sets the thread's effective account
// (internal/accounts.h), which every per-account facility follows.
#include <stdlib.h>
#include <string.h>

#include "internal/accounts.h"
#include "internal/accounts_store.h"
#include "internal/object.h"
#include "internal/pipes_process.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

class Token final : public pal::Object {
public:
    Token(WString account, DWORD access, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level)
        : account(std::move(account)), access(access), type(type), level(level) {}
    const char *type_name() const override { return "Token"; }
    const WString account;
    const DWORD access;
    const TOKEN_TYPE type;
    const SECURITY_IMPERSONATION_LEVEL level;  // meaningful for impersonation tokens
};

constexpr DWORD kMaximumAllowed = 0x02000000u;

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
    if (!info || length < sizeof(DWORD)) return fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(info, &value, sizeof value);
    return TRUE;
}

// SYSTEM, the service accounts and administrators hold the right to impersonate other accounts.
bool may_impersonate_others(const WString &account) {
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
    return handle_insert(new Token(std::move(account), access, TokenPrimary, SecurityImpersonation));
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
    if (!(t->access & TOKEN_QUERY)) return fail(ERROR_ACCESS_DENIED);
    switch (cls) {
    case TokenUser: {
        std::string sid_text = pal::account_sid(t->account);
        std::string sid;
        if (sid_text.empty() || !pal::sid_parse(pal::utf8_to_utf16(sid_text), &sid)) return fail(ERROR_NO_SUCH_USER);
        DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
        *returned = need;
        if (!info || length < need) return fail(ERROR_INSUFFICIENT_BUFFER);
        auto *tu = static_cast<TOKEN_USER *>(info);
        BYTE *sid_at = static_cast<BYTE *>(info) + sizeof(TOKEN_USER);
        memcpy(sid_at, sid.data(), sid.size());
        tu->User.Sid = sid_at;
        tu->User.Attributes = 0;
        return TRUE;
    }
    case TokenSessionId: return give_dword(session_id(), info, length, returned);
    case TokenType: return give_dword(static_cast<DWORD>(t->type), info, length, returned);
    case TokenImpersonationLevel:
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
    if (access == 0) access = t->access;
    if (access & kMaximumAllowed) access = TOKEN_ALL_ACCESS;
    *out = pal::handle_insert(new Token(t->account, access, type, level));
    return TRUE;
}

PALAPI BOOL ImpersonateLoggedOnUser(HANDLE token) {
    pal::Ref<Token> t = pal::handle_get<Token>(token);
    if (!t) return FALSE;
    DWORD need = TOKEN_QUERY | (t->type == TokenPrimary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
    if ((t->access & need) != need) return fail(ERROR_ACCESS_DENIED);
    if (t->type == TokenImpersonation && t->level < SecurityImpersonation) return fail(ERROR_BAD_IMPERSONATION_LEVEL);
    WString caller = pal::effective_account();
    if (!same_account(caller, t->account) && !may_impersonate_others(caller)) return fail(ERROR_PRIVILEGE_NOT_HELD);
    pal::set_thread_impersonation(t->account);
    return TRUE;
}

PALAPI BOOL RevertToSelf(void) {
    pal::set_thread_impersonation(WString());
    return TRUE;
}
