// The process token: its user is the account the process runs as (env PAL_ACCOUNT), its session PAL_SESSION_ID.
#include <stdlib.h>
#include <string.h>

#include "internal/accounts.h"
#include "internal/object.h"
#include "internal/pipes_process.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

class Token final : public pal::Object {
public:
    Token(WString account, DWORD access) : account(std::move(account)), access(access) {}
    const char *type_name() const override { return "Token"; }
    const WString account;
    const DWORD access;
};

DWORD session_id() {
    const char *s = getenv("PAL_SESSION_ID");
    return s && *s ? static_cast<DWORD>(strtoul(s, nullptr, 10)) : 0;
}

}  // namespace

namespace pal {
// From the pipes facility; weak so that a build without it links.
__attribute__((weak)) bool process_handle_account(HANDLE process, WString *account);

HANDLE token_open(WString account, DWORD access) {
    if (access & 0x02000000u)  // MAXIMUM_ALLOWED
        access = TOKEN_ALL_ACCESS;
    return handle_insert(new Token(std::move(account), access));
}
}  // namespace pal

PALAPI BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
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
    if (!returned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!(t->access & TOKEN_QUERY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    switch (cls) {
    case TokenUser: {
        std::string sid_text = pal::account_sid(t->account);
        std::string sid;
        if (sid_text.empty() || !pal::sid_parse(pal::utf8_to_utf16(sid_text), &sid)) {
            SetLastError(ERROR_NO_SUCH_USER);
            return FALSE;
        }
        DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
        *returned = need;
        if (!info || length < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto *tu = static_cast<TOKEN_USER *>(info);
        BYTE *sid_at = static_cast<BYTE *>(info) + sizeof(TOKEN_USER);
        memcpy(sid_at, sid.data(), sid.size());
        tu->User.Sid = sid_at;
        tu->User.Attributes = 0;
        return TRUE;
    }
    case TokenSessionId: {
        *returned = sizeof(DWORD);
        if (!info || length < sizeof(DWORD)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        DWORD id = session_id();
        memcpy(info, &id, sizeof id);
        return TRUE;
    }
    default: SetLastError(ERROR_NOT_SUPPORTED); return FALSE;
    }
}
