// LogonUserW over the accounts facility's password check, and the untrusted LSA connection with its package table:
// LsaLogonUser with the packed interactive records, package calls, and packages loaded from the machine's list.
#include <stddef.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/accounts.h"
#include "internal/logon.h"
#include "internal/object.h"
#include "internal/utf.h"
#include "pal/credentials.h"
#include "pal/dpapi.h"  // SecureZeroMemory
#include "pal/module.h"
#include "pal/registry.h"
#include "pal/security.h"
#include "pal/sysinfo.h"
#include "pal/time.h"
#include "wide_string.h"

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
    std::vector<pal::AuthPackage> list{{NEGOSSP_NAME_A, 0, nullptr, {}, true},
                                       {MICROSOFT_KERBEROS_NAME_A, 1, nullptr, {}, true},
                                       {MSV1_0_PACKAGE_NAME, 2, nullptr, {}, true}};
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

// Finds a package by name under the table's lock.
bool find_package(std::string_view want, ULONG *id) {
    Packages &p = packages();
    std::lock_guard<std::mutex> g(p.mu);
    for (const pal::AuthPackage &a : p.list)
        if (same_ascii(a.name, want)) {
            *id = a.id;
            return true;
        }
    return false;
}

// ---- packages the machine lists (lsass loads them at start; we load them on the first unknown name) ----

struct Loader {
    std::mutex mu;
    bool loaded = false;
};

Loader &loader() {
    static Loader l;
    return l;
}

[[maybe_unused]] const bool g_reset_registered = (pal::on_reset([] {
                                                      Loader &l = loader();
                                                      std::lock_guard<std::mutex> g(l.mu);
                                                      l.loaded = false;
                                                  }),
                                                  true);

thread_local bool t_loading = false;  // a package's initialisation may look packages up itself

std::vector<WString> listed_packages() {
    std::vector<WString> names;
    DWORD cb = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, PAL_LSA_KEY, PAL_LSA_PACKAGES_VALUE, RRF_RT_REG_MULTI_SZ, nullptr, nullptr,
                     &cb) != ERROR_SUCCESS ||
        cb < sizeof(WCHAR))
        return names;
    std::vector<WCHAR> data(cb / sizeof(WCHAR) + 2, 0);
    DWORD got = cb;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, PAL_LSA_KEY, PAL_LSA_PACKAGES_VALUE, RRF_RT_REG_MULTI_SZ, nullptr,
                     data.data(), &got) != ERROR_SUCCESS)
        return names;
    size_t n = got / sizeof(WCHAR), at = 0;
    while (at < n) {
        size_t end = at;
        while (end < n && data[end]) ++end;
        if (end > at) names.emplace_back(data.data() + at, end - at);
        at = end + 1;
    }
    return names;
}

bool is_builtin_module(WStringView name) {
    std::string n = pal::utf16_to_utf8(name);
    return same_ascii(n, "msv1_0") || same_ascii(n, "msv1_0.dll") || same_ascii(n, "kerberos") ||
           same_ascii(n, "kerberos.dll") || same_ascii(n, "negoexts") || same_ascii(n, "negoexts.dll");
}

void load_listed_packages() {
    if (t_loading) return;
    Loader &l = loader();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.loaded) return;
    l.loaded = true;
    DWORD saved = GetLastError();
    t_loading = true;
    for (const WString &name : listed_packages()) {
        if (is_builtin_module(name)) continue;
        HMODULE module = LoadLibraryW(name.c_str());
        if (!module) continue;
        auto init = reinterpret_cast<PPAL_AUTH_PACKAGE_INITIALIZE>(GetProcAddress(module, PAL_AUTH_PACKAGE_INITIALIZE));
        if (!init) {
            FreeLibrary(module);
            continue;
        }
        // The module stays loaded: the package's functions now sit in the table.
        init();
    }
    t_loading = false;
    SetLastError(saved);
}

// ---- logon records ----

// Text that held a password: wiped before its memory goes.
struct SecretText {
    WString text;
    SecretText() = default;
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    ~SecretText() {
        if (!text.empty()) SecureZeroMemory(text.data(), text.size() * sizeof(WCHAR));
    }
};

uint64_t get_le(const BYTE *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// One UNICODE_STRING of a packed record at field offset `at`: its Buffer is an offset from the record's start
// (or an address inside the record). The text must lie behind the header and inside the record.
bool read_packed_string(const BYTE *rec, ULONG cb, size_t header, size_t at, WString *out) {
    uint64_t len = get_le(rec + at, 2), max = get_le(rec + at + 2, 2), ptr = get_le(rec + at + 8, 8);
    out->clear();
    if (len % 2 || len > max) return false;
    if (!len) return true;
    uint64_t base = reinterpret_cast<uintptr_t>(rec), off = ptr;
    if (ptr >= base && ptr - base < cb) off = ptr - base;
    if (off < header || off > cb || len > cb - off) return false;
    out->resize(len / sizeof(WCHAR));
    memcpy(out->data(), rec + off, len);
    return true;
}

// LsaLogonUser's logon type as LogonUser's (the password check's), or 0 for one we do not take.
DWORD logon32_type(SECURITY_LOGON_TYPE type) {
    switch (type) {
    case Interactive:
    case CachedInteractive: return LOGON32_LOGON_INTERACTIVE;
    case Network: return LOGON32_LOGON_NETWORK;
    case Batch: return LOGON32_LOGON_BATCH;
    case Service: return LOGON32_LOGON_SERVICE;
    case Unlock:
    case CachedUnlock: return LOGON32_LOGON_UNLOCK;
    case NetworkCleartext: return LOGON32_LOGON_NETWORK_CLEARTEXT;
    case NewCredentials: return LOGON32_LOGON_NEW_CREDENTIALS;
    case RemoteInteractive:
    case CachedRemoteInteractive: return 10;  // remote interactive
    default: return 0;
    }
}

// The password check's Win32 errors as a logon's status and sub-status.
struct LogonFailure {
    DWORD error;
    NTSTATUS status, sub;
};
constexpr LogonFailure kLogonFailures[] = {
    {ERROR_LOGON_FAILURE, STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD},  // sub for a known account
    {ERROR_ACCOUNT_DISABLED, STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED},
    {ERROR_INVALID_LOGON_HOURS, STATUS_ACCOUNT_RESTRICTION, STATUS_INVALID_LOGON_HOURS},
    {ERROR_INVALID_WORKSTATION, STATUS_ACCOUNT_RESTRICTION, STATUS_INVALID_WORKSTATION},
    {ERROR_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_RESTRICTION, STATUS_SUCCESS},
    {ERROR_ACCOUNT_LOCKED_OUT, STATUS_ACCOUNT_LOCKED_OUT, STATUS_SUCCESS},
    {ERROR_PASSWORD_EXPIRED, STATUS_PASSWORD_EXPIRED, STATUS_SUCCESS},
    {ERROR_PASSWORD_MUST_CHANGE, STATUS_PASSWORD_MUST_CHANGE, STATUS_SUCCESS},
    {ERROR_ACCOUNT_EXPIRED, STATUS_ACCOUNT_EXPIRED, STATUS_SUCCESS},
    {ERROR_LOGON_TYPE_NOT_GRANTED, STATUS_LOGON_TYPE_NOT_GRANTED, STATUS_SUCCESS},
    {ERROR_NO_LOGON_SERVERS, STATUS_NO_LOGON_SERVERS, STATUS_SUCCESS},
    {ERROR_NO_SUCH_DOMAIN, STATUS_NO_SUCH_DOMAIN, STATUS_SUCCESS},
};

NTSTATUS logon_status(DWORD error, bool account_known, NTSTATUS *sub) {
    *sub = STATUS_SUCCESS;
    for (const LogonFailure &f : kLogonFailures)
        if (f.error == error) {
            *sub = f.sub;
            if (error == ERROR_LOGON_FAILURE && !account_known) *sub = STATUS_NO_SUCH_USER;
            return f.status;
        }
    return STATUS_LOGON_FAILURE;
}

// A password in CredProtectW's form, opened; other text as it is. False when protected text does not open.
bool open_password(SecretText *password) {
    if (password->text.empty()) return true;
    CRED_PROTECTION_TYPE kind = CredUnprotected;
    if (!CredIsProtectedW(password->text.data(), &kind) || kind == CredUnprotected) return true;
    SecretText plain;
    DWORD cch = 0;
    DWORD len = static_cast<DWORD>(password->text.size() + 1);
    CredUnprotectW(FALSE, password->text.data(), len, nullptr, &cch);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || !cch) return false;
    plain.text.assign(cch, u'\0');
    if (!CredUnprotectW(FALSE, password->text.data(), len, plain.text.data(), &cch)) return false;
    plain.text.resize(cch ? cch - 1 : 0);
    password->text.swap(plain.text);
    return true;
}

std::atomic<uint64_t> g_next_luid{(uint64_t(getpid() & 0xFFFFF) << 24) | 0x10000};

LUID new_luid() {
    uint64_t v = g_next_luid.fetch_add(1);
    return LUID{static_cast<DWORD>(v), static_cast<LONG>(v >> 32)};
}

// A KERB_INTERACTIVE_PROFILE with its logon server's name, in one LocalAlloc'd block.
void *make_profile(ULONG *size) {
    WCHAR server[64] = {};
    DWORD cch = 64;
    if (!GetComputerNameW(server, &cch)) cch = 0;
    size_t bytes = sizeof(KERB_INTERACTIVE_PROFILE) + (cch + 1) * sizeof(WCHAR);
    auto *p = static_cast<KERB_INTERACTIVE_PROFILE *>(LocalAlloc(LMEM_ZEROINIT, bytes));
    if (!p) return nullptr;
    p->MessageType = KerbInteractiveProfile;
    p->LogonCount = 1;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    p->LogonTime.QuadPart = LONGLONG((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    p->LogoffTime.QuadPart = p->KickOffTime.QuadPart = p->PasswordMustChange.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
    auto *text = reinterpret_cast<WCHAR *>(p + 1);
    memcpy(text, server, cch * sizeof(WCHAR));
    p->LogonServer = UNICODE_STRING{USHORT(cch * sizeof(WCHAR)), USHORT((cch + 1) * sizeof(WCHAR)), text};
    *size = static_cast<ULONG>(bytes);
    return p;
}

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
    if (find_package(want, id)) return STATUS_SUCCESS;
    load_listed_packages();
    return find_package(want, id) ? STATUS_SUCCESS : STATUS_NO_SUCH_PACKAGE;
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

PALAPI NTSTATUS PalRegisterAuthenticationPackageEx(LPCSTR name, const PAL_AUTH_PACKAGE_FUNCTIONS *functions,
                                                   PVOID context, PULONG id) {
    if (!name || !*name || !id) return STATUS_INVALID_PARAMETER;
    std::string_view n(name);
    if (n.size() > kMaxPackageName) return STATUS_NAME_TOO_LONG;
    PAL_AUTH_PACKAGE_FUNCTIONS fns = functions ? *functions : PAL_AUTH_PACKAGE_FUNCTIONS{};
    Packages &p = packages();
    std::lock_guard<std::mutex> g(p.mu);
    for (pal::AuthPackage &a : p.list) {
        if (!same_ascii(a.name, n)) continue;
        if (a.builtin) return STATUS_OBJECT_NAME_COLLISION;
        a.context = context;
        a.functions = fns;
        *id = a.id;
        return STATUS_SUCCESS;
    }
    ULONG next = p.list.back().id + 1;
    p.list.push_back({std::string(n), next, context, fns, false});
    *id = next;
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS PalRegisterAuthenticationPackage(LPCSTR name, PVOID context, PULONG id) {
    return PalRegisterAuthenticationPackageEx(name, nullptr, context, id);
}

PALAPI NTSTATUS PalLsaInteractiveLogon(SECURITY_LOGON_TYPE logon_type, PVOID info, ULONG cb, PHANDLE token,
                                       PNTSTATUS sub) {
    if (token) *token = nullptr;
    if (sub) *sub = STATUS_SUCCESS;
    if (!token || !sub || !info || cb < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    DWORD type32 = logon32_type(logon_type);
    if (!type32) return STATUS_INVALID_PARAMETER;
    const BYTE *rec = static_cast<const BYTE *>(info);
    size_t header;
    switch (get_le(rec, 4)) {
    case KerbInteractiveLogon: header = sizeof(KERB_INTERACTIVE_LOGON); break;
    case KerbWorkstationUnlockLogon: header = sizeof(KERB_INTERACTIVE_UNLOCK_LOGON); break;
    // Card logons belong to packages that know the card (a registered package's LogonUser).
    case KerbSmartCardLogon:
    case KerbSmartCardUnlockLogon:
    case KerbCertificateLogon:
    case KerbCertificateUnlockLogon: return STATUS_NOT_SUPPORTED;
    default: return STATUS_INVALID_PARAMETER;
    }
    if (cb < header) return STATUS_INVALID_PARAMETER;
    WString domain, user;
    SecretText password;
    if (!read_packed_string(rec, cb, header, offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName), &domain) ||
        !read_packed_string(rec, cb, header, offsetof(KERB_INTERACTIVE_LOGON, UserName), &user) ||
        !read_packed_string(rec, cb, header, offsetof(KERB_INTERACTIVE_LOGON, Password), &password.text))
        return STATUS_INVALID_PARAMETER;
    if (!open_password(&password)) {
        *sub = STATUS_WRONG_PASSWORD;
        return STATUS_LOGON_FAILURE;
    }
    pal::LogonAccount who;
    DWORD err = pal::check_password(domain, user, password.text, type32, &who);
    if (err) return logon_status(err, !who.name.empty(), sub);
    *token = pal::token_open(who.domain + u"\\" + who.name, TOKEN_ALL_ACCESS);
    return *token ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

PALAPI NTSTATUS LsaLogonUser(HANDLE handle, PLSA_STRING origin, SECURITY_LOGON_TYPE logon_type, ULONG package,
                             PVOID info, ULONG cb, PTOKEN_GROUPS, PTOKEN_SOURCE, PVOID *profile,
                             PULONG profile_size, PLUID logon_id, PHANDLE token, PQUOTA_LIMITS quotas,
                             PNTSTATUS sub) {
    if (profile) *profile = nullptr;
    if (profile_size) *profile_size = 0;
    if (logon_id) *logon_id = LUID{0, 0};
    if (token) *token = nullptr;
    if (quotas) memset(quotas, 0, sizeof *quotas);
    if (sub) *sub = STATUS_SUCCESS;
    if (!pal::handle_get<LsaConnection>(handle)) return STATUS_INVALID_HANDLE;
    if (!profile || !profile_size || !logon_id || !token || !quotas || !sub) return STATUS_INVALID_PARAMETER;
    if (!origin || (origin->Length && !origin->Buffer) || origin->Length > origin->MaximumLength)
        return STATUS_INVALID_PARAMETER;
    if (!info || !cb) return STATUS_INVALID_PARAMETER;
    pal::AuthPackage pkg;
    if (!pal::auth_package(package, &pkg)) return STATUS_NO_SUCH_PACKAGE;

    HANDLE user = nullptr;
    NTSTATUS why = STATUS_SUCCESS, status;
    if (pkg.builtin)
        status = PalLsaInteractiveLogon(logon_type, info, cb, &user, &why);
    else if (pkg.functions.LogonUser)
        status = pkg.functions.LogonUser(pkg.context, logon_type, info, cb, &user, &why);
    else
        status = STATUS_NOT_SUPPORTED;
    if (status == STATUS_SUCCESS && !user) status = STATUS_INTERNAL_ERROR;
    if (status != STATUS_SUCCESS) {
        if (user) CloseHandle(user);
        *sub = why;
        return status;
    }
    ULONG size = 0;
    void *block = make_profile(&size);
    if (!block) {
        CloseHandle(user);
        return STATUS_NO_MEMORY;
    }
    *profile = block;
    *profile_size = size;
    *logon_id = new_luid();
    *token = user;
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS LsaCallAuthenticationPackage(HANDLE handle, ULONG package, PVOID submit, ULONG submit_length,
                                             PVOID *reply, PULONG reply_length, PNTSTATUS protocol_status) {
    if (reply) *reply = nullptr;
    if (reply_length) *reply_length = 0;
    if (protocol_status) *protocol_status = STATUS_SUCCESS;
    if (!pal::handle_get<LsaConnection>(handle)) return STATUS_INVALID_HANDLE;
    pal::AuthPackage pkg;
    if (!pal::auth_package(package, &pkg)) return STATUS_NO_SUCH_PACKAGE;
    if (submit_length && !submit) return STATUS_INVALID_PARAMETER;
    if (pkg.builtin || !pkg.functions.CallPackage) return STATUS_NOT_SUPPORTED;
    PVOID out = nullptr;
    ULONG out_length = 0;
    NTSTATUS answer = STATUS_SUCCESS;
    NTSTATUS status =
        pkg.functions.CallPackage(pkg.context, submit, submit, submit_length, &out, &out_length, &answer);
    if (status != STATUS_SUCCESS || !reply) {
        if (out) LocalFree(out);
        out = nullptr;
        out_length = 0;
    }
    if (reply) *reply = out;
    if (reply_length) *reply_length = out_length;
    if (protocol_status) *protocol_status = answer;
    return status;
}
