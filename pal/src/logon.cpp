// LogonUserW over the accounts facility's password check, and the untrusted LSA connection with its package table.
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "internal/accounts.h"
#include "internal/logon.h"
#include "internal/object.h"
#include "internal/utf.h"
#include "pal/security.h"

namespace {

class LsaConnection final : public pal::Object {
public:
    const char *type_name() const override { return "LsaConnection"; }
};

BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

bool valid_logon_type(DWORD t) {
    switch (t) {
    case LOGON32_LOGON_INTERACTIVE:
    case LOGON32_LOGON_NETWORK:
    case LOGON32_LOGON_BATCH:
    case LOGON32_LOGON_SERVICE:
    case LOGON32_LOGON_UNLOCK:
    case LOGON32_LOGON_NETWORK_CLEARTEXT:
    case LOGON32_LOGON_NEW_CREDENTIALS: return true;
    default: return false;
    }
}

// The package table: the built-in packages first, then the registered ones.
struct Packages {
    std::mutex mu;
    std::vector<pal::AuthPackage> list{{NEGOSSP_NAME_A, 0, nullptr},
                                       {MICROSOFT_KERBEROS_NAME_A, 1, nullptr},
                                       {MSV1_0_PACKAGE_NAME, 2, nullptr}};
    static constexpr size_t kBuiltIn = 3;
};

Packages &packages() {
    static Packages p;
    return p;
}

bool same_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

constexpr size_t kMaxPackageName = 127;

}  // namespace

namespace pal {

bool auth_package(ULONG id, AuthPackage *out) {
    Packages &p = packages();
    std::lock_guard<std::mutex> g(p.mu);
    for (const AuthPackage &a : p.list)
        if (a.id == id) {
            if (out) *out = a;
            return true;
        }
    return false;
}

}  // namespace pal

PALAPI BOOL LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD type, DWORD provider, PHANDLE token) {
    if (!token) return fail(ERROR_INVALID_PARAMETER);
    *token = nullptr;
    if (!user || !valid_logon_type(type) || provider > LOGON32_PROVIDER_VIRTUAL) return fail(ERROR_INVALID_PARAMETER);
    pal::LogonAccount who;
    DWORD err = pal::check_password(pal::wview(domain), pal::wview(user), pal::wview(password), type, &who);
    if (err) return fail(err);
    WString account = who.domain + u"\\" + who.name;
    *token = pal::token_open(std::move(account), TOKEN_ALL_ACCESS);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

PALAPI NTSTATUS LsaConnectUntrusted(PHANDLE handle) {
    if (!handle) return STATUS_INVALID_PARAMETER;
    *handle = pal::handle_insert(new LsaConnection());
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS LsaLookupAuthenticationPackage(HANDLE handle, PLSA_STRING name, PULONG id) {
    if (!pal::handle_get<LsaConnection>(handle)) return STATUS_INVALID_HANDLE;
    if (!name || !id || (name->Length && !name->Buffer) || name->Length > name->MaximumLength)
        return STATUS_INVALID_PARAMETER;
    if (name->Length > kMaxPackageName) return STATUS_NAME_TOO_LONG;
    std::string_view want(name->Buffer ? name->Buffer : "", name->Length);
    Packages &p = packages();
    std::lock_guard<std::mutex> g(p.mu);
    for (const pal::AuthPackage &a : p.list)
        if (same_ascii(a.name, want)) {
            *id = a.id;
            return STATUS_SUCCESS;
        }
    return STATUS_NO_SUCH_PACKAGE;
}

PALAPI NTSTATUS LsaDeregisterLogonProcess(HANDLE handle) {
    if (!pal::handle_get<LsaConnection>(handle)) return STATUS_INVALID_HANDLE;
    CloseHandle(handle);
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS LsaFreeReturnBuffer(PVOID buffer) {
    if (buffer) LocalFree(buffer);
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS PalRegisterAuthenticationPackage(LPCSTR name, PVOID context, PULONG id) {
    if (!name || !*name || !id) return STATUS_INVALID_PARAMETER;
    std::string_view n(name);
    if (n.size() > kMaxPackageName) return STATUS_NAME_TOO_LONG;
    Packages &p = packages();
    std::lock_guard<std::mutex> g(p.mu);
    for (size_t i = 0; i < p.list.size(); ++i) {
        if (!same_ascii(p.list[i].name, n)) continue;
        if (i < Packages::kBuiltIn) return STATUS_OBJECT_NAME_COLLISION;
        p.list[i].context = context;
        *id = p.list[i].id;
        return STATUS_SUCCESS;
    }
    ULONG next = p.list.back().id + 1;
    p.list.push_back({std::string(n), next, context});
    *id = next;
    return STATUS_SUCCESS;
}
