// The smart-card logon library's client of the product's LSA package, its account lookups, hooks and counted
// strings.
#include "Package.h"

#include <lm.h>
#include <ntstatus.h>
#define SECURITY_WIN32
#include <security.h>
#include <strsafe.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "Tracing.h"
#include "logon_packing.h"
#include "wide_string.h"

#ifndef STATUS_INVALID_PARAMETER_3
// Defined here only when the included headers lack it; RemapPointer returns it when the submitted
// buffer is too short or its contents do not fit.
#define STATUS_INVALID_PARAMETER_3 ((NTSTATUS)0xC00000F1L)
#endif
#ifndef MAXDWORD
#define MAXDWORD 0xffffffffu
#endif

namespace {

// Installed by SetAllocHook, SetFreeHook and SetImpersonationHook. Null means the default
// malloc/free path and no impersonation. They are atomic, so a hook stored on one thread is seen
// by calls on another.
std::atomic<PTARNWICK_ALLOC_HOOK> AllocHook{nullptr};
std::atomic<PTARNWICK_FREE_HOOK> FreeHook{nullptr};
std::atomic<PTARNWICK_IMPERSONATION_HOOK> ImpersonationHook{nullptr};

// Upper bound for the bounded length scans. A text with no terminator within this many characters
// is refused with E_INVALIDARG.
constexpr SIZE_T kMaxCountedChars = 0xFFFF;

// Writes through memcpy at a byte offset, so message fields need no alignment and the buffer is
// never accessed through a struct type.
void PutU16(BYTE *p, size_t at, WORD v) { memcpy(p + at, &v, sizeof v); }
void PutU32(BYTE *p, size_t at, DWORD v) { memcpy(p + at, &v, sizeof v); }
void PutU64(BYTE *p, size_t at, uint64_t v) { memcpy(p + at, &v, sizeof v); }
// Reads a 32-bit field at any byte offset. It is used for the Status and RID values the package
// writes back into the message.
DWORD GetU32(const BYTE *p, size_t at) {
    DWORD v;
    memcpy(&v, p + at, sizeof v);
    return v;
}

// Characters before the terminator if one lies within max characters.
template <class C>
bool BoundedLength(const C *s, SIZE_T max, SIZE_T *n) {
    // Reads at most max elements, so an unterminated source is never read past max. For example,
    // with max 3, "ab\0" gives n = 2, while "abc" with no terminator returns false.
    for (SIZE_T i = 0; i < max; ++i)
        if (!s[i]) {
            *n = i;
            return true;
        }
    return false;
}

// The RID is the SID's last subauthority, so S-1-5-21-a-b-c-1001 gives 1001. A null or invalid
// SID, or one with no subauthorities, gives 0, which every caller treats as failure.
DWORD LastSubAuthority(PSID sid) {
    if (!sid || !IsValidSid(sid)) return 0;
    UCHAR count = *GetSidSubAuthorityCount(sid);
    return count ? *GetSidSubAuthority(sid, count - 1) : 0;
}

// One stored-credential request: owns the message (wiped before release when it holds a password) and the LSA
// connection, released on every exit.
class Request {
public:
    // secret marks a message that carries a password, so the destructor wipes it before freeing
    // it.
    Request(LPCSTR function, bool secret) : function_(function), secret_(secret) {}
    // Runs on every return path of the callers, so an early return after Allocate still releases
    // the connection and frees the message. The wipe covers size_ bytes, the whole allocation.
    ~Request() {
        if (lsa_) LsaDeregisterLogonProcess(lsa_);
        if (msg_) {
            if (secret_) SecureZeroMemory(msg_, size_);
            TARNWICKFree(__FILE__, __LINE__, function_, msg_);
        }
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Zero-filling means every field the callers do not write reaches the package as zero.
    BYTE *Allocate(SIZE_T size) {
        msg_ = static_cast<BYTE *>(TARNWICKAlloc(__FILE__, __LINE__, function_, size));
        if (msg_) {
            size_ = size;
            ZeroMemory(msg_, size);
        }
        return msg_;
    }

    // Steps shared by every type once the message is filled: connect, look the package up, send, read Status.
    BOOL Send() {
        // On failure lsa_ is reset so the destructor does not deregister a handle that was never
        // opened.
        NTSTATUS status = LsaConnectUntrusted(&lsa_);
        if (status != STATUS_SUCCESS) {
            lsa_ = nullptr;
            TARNWICK_TRACE_AS(function_, TARNWICK_LEVEL_WARNING, W("LsaConnectUntrusted 0x%08x"), status);
            SetLastError(LsaNtStatusToWinError(status));
            return FALSE;
        }
        LSA_STRING name;
        InitLsaString(&name, TARNWICK_PACKAGE_NAME);
        ULONG package = 0;
        status = LsaLookupAuthenticationPackage(lsa_, &name, &package);
        if (status != STATUS_SUCCESS) {
            TARNWICK_TRACE_AS(function_, TARNWICK_LEVEL_WARNING, W("LsaLookupAuthenticationPackage 0x%08x"), status);
            SetLastError(LsaNtStatusToWinError(status));
            return FALSE;
        }
        status =
            LsaCallAuthenticationPackage(lsa_, package, msg_, static_cast<ULONG>(size_), nullptr, nullptr, nullptr);
        if (status != STATUS_SUCCESS) {
            TARNWICK_TRACE_AS(function_, TARNWICK_LEVEL_WARNING, W("LsaCallAuthenticationPackage 0x%08x"), status);
            SetLastError(LsaNtStatusToWinError(status));
            return FALSE;
        }
        // The package reports its own result in the message's Status field, separate from the
        // NTSTATUS of the LSA call. A nonzero value becomes the last error and the result is
        // FALSE.
        DWORD answer = GetU32(msg_, TARNWICK_MSG_OFFSET_STATUS);
        if (answer) {
            TARNWICK_TRACE_AS(function_, TARNWICK_LEVEL_VERBOSE, W("Error = 0x%08x"), answer);
            SetLastError(answer);
            return FALSE;
        }
        // After TRUE, callers can rely on the last error being ERROR_SUCCESS.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }

    BYTE *Message() const { return msg_; }

private:
    // Name of the calling function, used in traces and passed to TARNWICKAlloc/TARNWICKFree.
    LPCSTR function_;
    bool secret_;
    BYTE *msg_ = nullptr;
    // Bytes allocated. Both the length given to LsaCallAuthenticationPackage and the wipe use this
    // value.
    SIZE_T size_ = 0;
    HANDLE lsa_ = nullptr;
};

// Types 2, 3 and 4: a bare header with the type and the RID.
BOOL SendRidMessage(LPCSTR function, DWORD type, LPCWSTR szUsername) {
    // Not secret: these messages carry no password, so nothing is wiped.
    Request request(function, false);
    BYTE *msg = request.Allocate(TARNWICK_MSG_HEADER_SIZE);
    if (!msg) {
        // Only the trace text differs by type. The last error is ERROR_OUTOFMEMORY either way.
        if (type == TARNWICK_MSG_HAS)
            TARNWICK_TRACE_AS(function, TARNWICK_LEVEL_WARNING, W("pBuffer null"));
        else
            TARNWICK_TRACE_AS(function, TARNWICK_LEVEL_WARNING, W("pBuffer null 0x%08X"), ERROR_OUTOFMEMORY);
        SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
    // RemoveAll always targets the current process's user. For the other types a given name is
    // looked up, and a null name also falls back to the current user.
    DWORD rid = (szUsername && type != TARNWICK_MSG_REMOVE_ALL) ? GetRidFromUsername(szUsername) : GetCurrentRid();
    PutU32(msg, TARNWICK_MSG_OFFSET_TYPE, type);
    PutU32(msg, TARNWICK_MSG_OFFSET_RID, rid);
    // A RID of 0 means the lookup failed. Only Remove passes the lookup's own error on; Has and
    // RemoveAll report ERROR_OUTOFMEMORY instead.
    if (!rid) {
        DWORD lookup_error = GetLastError();
        TARNWICK_TRACE_AS(function, TARNWICK_LEVEL_WARNING, W("dwRid = 0"));
        SetLastError(type == TARNWICK_MSG_REMOVE ? lookup_error : DWORD(ERROR_OUTOFMEMORY));
        return FALSE;
    }
    return request.Send();
}

// Copies up to 999 characters of a counted or terminated text into a trace buffer.
void TraceText(WCHAR (&buffer)[1000], const WCHAR *text, SIZE_T chars) {
    // Capping at 999 keeps the terminator at buffer[n] within the 1000 WCHARs.
    SIZE_T n = chars < 999 ? chars : 999;
    if (n) memcpy(buffer, text, n * sizeof(WCHAR));
    buffer[n] = 0;
}

}  // namespace

// ---- hooks ----

PVOID TARNWICKAlloc(LPCSTR, DWORD, LPCSTR, SIZE_T cbSize) {
    // An installed allocation hook replaces the default path completely, including the size check
    // below.
    if (PTARNWICK_ALLOC_HOOK hook = AllocHook.load()) return hook(cbSize);
    // malloc is given a DWORD, so a size above 32 bits is refused here instead of being cut short
    // by the cast.
    if (cbSize > MAXDWORD) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    PVOID p = malloc(static_cast<DWORD>(cbSize));
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

VOID TARNWICKFree(LPCSTR, DWORD, LPCSTR, PVOID pv) {
    // A block must be freed by the same path that allocated it. Changing hooks between an
    // allocation and its free would pair a hook's block with free, or the reverse.
    if (PTARNWICK_FREE_HOOK hook = FreeHook.load()) {
        hook(pv);
        return;
    }
    free(pv);
}

BOOL TARNWICKImpersonate() {
    PTARNWICK_IMPERSONATION_HOOK hook = ImpersonationHook.load();
    // With no hook installed, impersonation counts as done: TRUE is returned and the thread token
    // is left unchanged.
    if (!hook) return TRUE;
    TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("Impersonating"));
    return hook();
}

BOOL TARNWICKRevertToSelf() {
    // Reverts only when an impersonation hook is installed, mirroring TARNWICKImpersonate. The
    // revert calls RevertToSelf directly, not through a hook.
    if (!ImpersonationHook.load()) return TRUE;
    TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("RevertToSelf"));
    return RevertToSelf();
}

VOID SetAllocHook(PTARNWICK_ALLOC_HOOK pHook) { AllocHook.store(pHook); }
VOID SetFreeHook(PTARNWICK_FREE_HOOK pHook) { FreeHook.store(pHook); }
VOID SetImpersonationHook(PTARNWICK_IMPERSONATION_HOOK pHook) { ImpersonationHook.store(pHook); }

// ---- counted strings ----

HRESULT InitLsaString(PLSA_STRING pszDestinationString, PCSTR pszSourceString) {
    SIZE_T n = 0;
    // Length excludes the terminator and MaximumLength includes it. Because the scan stops below
    // 0xFFFF, n + 1 still fits a USHORT. The Buffer points at the source, which must outlive the
    // LSA_STRING.
    if (!pszDestinationString || !pszSourceString || !BoundedLength(pszSourceString, kMaxCountedChars, &n))
        return E_INVALIDARG;
    pszDestinationString->Length = static_cast<USHORT>(n);
    pszDestinationString->MaximumLength = static_cast<USHORT>(n + 1);
    pszDestinationString->Buffer = const_cast<PCHAR>(pszSourceString);
    return S_OK;
}

HRESULT InitUnicodeStringChecked(PCWSTR pwzSource, PUNICODE_STRING pus) {
    SIZE_T n = 0;
    if (!pus || !pwzSource || !BoundedLength(pwzSource, kMaxCountedChars, &n)) return E_INVALIDARG;
    // Length is counted in bytes, so a text that passes the character scan can still overflow. For
    // example, 40000 characters give 80000 bytes, more than a USHORT can hold.
    SIZE_T bytes = n * sizeof(WCHAR);
    if (bytes > kMaxCountedChars) {
        // On overflow the string is marked unusable: Length 0xFFFF, MaximumLength 0 and no buffer.
        pus->Length = 0xFFFF;
        pus->MaximumLength = 0;
        pus->Buffer = nullptr;
        return HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
    }
    // MaximumLength equals Length, so the terminator is not counted as part of the buffer.
    pus->Length = pus->MaximumLength = static_cast<USHORT>(bytes);
    pus->Buffer = const_cast<PWSTR>(pwzSource);
    return S_OK;
}

// The DWORD argument is ignored; the bound is always kMaxCountedChars. *pcch is zeroed first, so a
// null or unterminated text reports 0.
HRESULT GetWideStringLength(PCWSTR pwz, DWORD, SIZE_T *pcch) {
    if (!pcch) return E_INVALIDARG;
    *pcch = 0;
    return pwz && BoundedLength(pwz, kMaxCountedChars, pcch) ? S_OK : E_INVALIDARG;
}

HRESULT GetAnsiStringLength(PCSTR psz, DWORD, SIZE_T *pcch) {
    if (!pcch) return E_INVALIDARG;
    *pcch = 0;
    return psz && BoundedLength(psz, kMaxCountedChars, pcch) ? S_OK : E_INVALIDARG;
}

// ---- accounts ----

DWORD GetRidFromUsername(LPCWSTR szUsername) {
    DWORD cbSid = 0, cchDomain = 0;
    SID_NAME_USE use;
    // First call of a two-call pattern: with no buffers it only learns the SID size, so
    // ERROR_INSUFFICIENT_BUFFER is its expected failure.
    if (!LookupAccountNameW(nullptr, szUsername, nullptr, &cbSid, nullptr, &cchDomain, &use) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by LookupAccountName"), GetLastError());
        return 0;
    }
    // At least one byte is requested, so a zero size from the first call still gives a non-null
    // block.
    PSID sid = TARNWICK_ALLOC(cbSid ? cbSid : 1);
    if (!sid) return 0;
    WCHAR domain[17];
    // The domain buffer has a fixed size. A domain name that does not fit makes the second lookup
    // fail, which is traced, and the RID stays 0.
    cchDomain = ARRAYSIZE(domain);
    DWORD rid = 0;
    if (!LookupAccountNameW(nullptr, szUsername, sid, &cbSid, domain, &cchDomain, &use))
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by LookupAccountName"), GetLastError());
    else
        rid = LastSubAuthority(sid);
    // The error is saved across the free so callers still see the lookup's error; SendRidMessage
    // passes it on for Remove.
    DWORD err = GetLastError();
    TARNWICK_FREE(sid);
    SetLastError(err);
    return rid;
}

// Returns the RID of the account the current process runs as, read from its token's user SID.
// Returns 0 on any failure.
DWORD GetCurrentRid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by OpenProcessToken"), GetLastError());
        return 0;
    }
    DWORD size = 0, rid = 0;
    // Size probe: this call is expected to fail and only fills in size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    PTOKEN_USER user = static_cast<PTOKEN_USER>(TARNWICK_ALLOC(size ? size : 1));
    if (!user) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by TARNWICKAlloc"), GetLastError());
    } else if (!GetTokenInformation(token, TokenUser, user, size, &size)) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by GetTokenInformation"), GetLastError());
    } else {
        rid = LastSubAuthority(user->User.Sid);
    }
    // The failing step's error survives the free and CloseHandle, the same way as in
    // GetRidFromUsername.
    DWORD err = GetLastError();
    if (user) TARNWICK_FREE(user);
    CloseHandle(token);
    SetLastError(err);
    return rid;
}

// Returns a copy allocated through TARNWICKAlloc, which the caller frees with TARNWICKFree.
// Returns null with the last error set on failure.
LPWSTR GetUsernameFromRid(DWORD dwRid) {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    // Level 3 entries carry usri3_user_id, the RID compared below. ERROR_MORE_DATA is accepted, so
    // only the entries this single call returned are searched.
    NET_API_STATUS status = NetUserEnum(nullptr, 3, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr);
    if (status != NERR_Success && status != ERROR_MORE_DATA) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("NetUserEnum 0x%08x"), status);
        if (buffer) NetApiBufferFree(buffer);
        SetLastError(status);
        return nullptr;
    }
    LPWSTR copy = nullptr;
    DWORD err = ERROR_SUCCESS;
    const USER_INFO_3 *users = reinterpret_cast<const USER_INFO_3 *>(buffer);
    DWORD i = 0;
    while (i < read && users[i].usri3_user_id != dwRid) ++i;
    // A RID that is not found leaves err at ERROR_SUCCESS, so null with a last error of 0 means
    // not found.
    if (i == read) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Rid not found %x"), dwRid);
    } else {
        SIZE_T chars = wcslen(users[i].usri3_name);
        // One extra WCHAR holds the terminator, which the memcpy below copies along with the name.
        copy = static_cast<LPWSTR>(TARNWICK_ALLOC(chars * sizeof(WCHAR) + sizeof(WCHAR)));
        if (!copy) {
            err = GetLastError();
            TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("TARNWICKAlloc 0x%08x"), err);
        } else {
            memcpy(copy, users[i].usri3_name, (chars + 1) * sizeof(WCHAR));
        }
    }
    NetApiBufferFree(buffer);
    SetLastError(err);
    return copy;
}

// Compares the user's local groups, direct and indirect, with the name the builtin Administrators
// SID S-1-5-32-544 resolves to on this machine, so the test does not depend on the system
// language.
BOOL IsAdmin(LPCWSTR szUsername) {
    LPBYTE groups = nullptr;
    DWORD read = 0, total = 0;
    if (NetUserGetLocalGroups(nullptr, szUsername, 0, LG_INCLUDE_INDIRECT, &groups, MAX_PREFERRED_LENGTH, &read,
                              &total) != NERR_Success) {
        if (groups) NetApiBufferFree(groups);
        return FALSE;
    }
    BOOL admin = FALSE;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    WCHAR name[256], domain[256];
    DWORD cchName = ARRAYSIZE(name), cchDomain = ARRAYSIZE(domain);
    SID_NAME_USE use;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &sid) &&
        LookupAccountSidW(nullptr, sid, name, &cchName, domain, &cchDomain, &use)) {
        const LOCALGROUP_USERS_INFO_0 *list = reinterpret_cast<const LOCALGROUP_USERS_INFO_0 *>(groups);
        // Stops at the first exact match. Any failure above leaves the result FALSE.
        for (DWORD i = 0; i < read && !admin; ++i) admin = wcscmp(list[i].lgrui0_name, name) == 0;
        TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("CurrentUsername = '%s'"), szUsername);
    }
    if (sid) FreeSid(sid);
    NetApiBufferFree(groups);
    return admin;
}

BOOL IsCurrentUser(LPCWSTR szUsername) {
    LPWSTR current = nullptr;
    DWORD bytes = 0;
    // Asks for the user name of the session this process runs in.
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSUserName, &current, &bytes)) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("WTSQuerySessionInformationW 0x%08X"), GetLastError());
        return FALSE;
    }
    // A null name never matches, and wcscmp is case-sensitive, so names that differ only in case
    // do not match.
    BOOL same = szUsername && wcscmp(current, szUsername) == 0;
    TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("CurrentUsername = '%s' match with '%s'"), current,
                   szUsername ? szUsername : W(""));
    WTSFreeMemory(current);
    return same;
}

// ---- stored credentials ----

BOOL LsaTARNWICKCreateStoredCredential(LPCWSTR szUsername, LPCWSTR szPassword, PCCERT_CONTEXT pContext,
                                       DWORD dwOption) {
    // The password is required. A null user name instead means the current process's user.
    if (!szPassword) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("szPassword null"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A certificate that has a length but no bytes is refused before anything is allocated.
    if (!pContext || (pContext->cbCertEncoded && !pContext->pbCertEncoded)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD cbInfo = 0;
    // The key provider info is read only for the trace. A certificate without this property is not
    // an error.
    if (CertGetCertificateContextProperty(pContext, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cbInfo)) {
        auto *info = static_cast<PCRYPT_KEY_PROV_INFO>(TARNWICK_ALLOC(cbInfo));
        if (!info) {
            TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("pBuffer null"));
            SetLastError(ERROR_OUTOFMEMORY);
            return FALSE;
        }
        if (CertGetCertificateContextProperty(pContext, CERT_KEY_PROV_INFO_PROP_ID, info, &cbInfo))
            TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("Keyspec %S container %s provider %s"),
                           info->dwKeySpec == AT_SIGNATURE ? "AT_SIGNATURE" : "AT_KEYEXCHANGE",
                           info->pwszContainerName ? info->pwszContainerName : W(""),
                           info->pwszProvName ? info->pwszProvName : W(""));
        TARNWICK_FREE(info);
    }
    // The byte count includes the terminator: "abc" gives 4 WCHARs, so 8 bytes.
    SIZE_T chars = wcslen(szPassword);
    SIZE_T passwordBytes = chars * sizeof(WCHAR) + sizeof(WCHAR);
    // 64-bit sum: TARNWICKAlloc refuses what does not fit a 32-bit message length.
    uint64_t size = uint64_t(TARNWICK_MSG_HEADER_SIZE) + passwordBytes + pContext->cbCertEncoded;
    // The message is laid out as header, password with terminator, then certificate. With header
    // size H and password "abc", the password sits at H and the certificate at H+8.
    Request request(__func__, true);
    BYTE *msg = size <= MAXDWORD ? request.Allocate(static_cast<SIZE_T>(size)) : nullptr;
    if (!msg) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("pBuffer null"));
        SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
    if (szUsername)
        TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("szUsername = %s"), szUsername);
    else
        TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("szUsername null"));
    DWORD rid = szUsername ? GetRidFromUsername(szUsername) : GetCurrentRid();
    PutU32(msg, TARNWICK_MSG_OFFSET_TYPE, TARNWICK_MSG_CREATE);
    PutU32(msg, TARNWICK_MSG_OFFSET_RID, rid);
    BYTE *password = msg + TARNWICK_MSG_HEADER_SIZE;
    memcpy(password, szPassword, passwordBytes);
    // The pointer fields hold addresses in this process, widened to 64 bits, and both point into
    // this same block.
    PutU64(msg, TARNWICK_MSG_OFFSET_PASSWORD, reinterpret_cast<uintptr_t>(password));
    // The certificate length field is 16 bits wide, so larger certificates are refused. The
    // Request destructor still wipes the password already copied in.
    if (pContext->cbCertEncoded > 0xFFFF) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("pContext->cbCertEncoded > 0xFFFF (0x%08X)"), pContext->cbCertEncoded);
        SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
    BYTE *cert = password + passwordBytes;
    PutU16(msg, TARNWICK_MSG_OFFSET_CERTIFICATE_LENGTH, static_cast<WORD>(pContext->cbCertEncoded));
    PutU32(msg, TARNWICK_MSG_OFFSET_OPTION, dwOption);
    PutU64(msg, TARNWICK_MSG_OFFSET_CERTIFICATE, reinterpret_cast<uintptr_t>(cert));
    if (pContext->cbCertEncoded) memcpy(cert, pContext->pbCertEncoded, pContext->cbCertEncoded);
    // Checked only after the message is filled. The destructor wipes the message on this return as
    // well.
    if (!rid) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("dwRid = 0"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return request.Send();
}

BOOL LsaTARNWICKRemoveStoredCredential(LPCWSTR szUsername) {
    return SendRidMessage(__func__, TARNWICK_MSG_REMOVE, szUsername);
}

BOOL LsaTARNWICKHasStoredCredential(LPCWSTR szUsername) {
    return SendRidMessage(__func__, TARNWICK_MSG_HAS, szUsername);
}

// With no name and type RemoveAll, SendRidMessage always sends the current user's RID.
BOOL LsaTARNWICKRemoveAllStoredCredential() { return SendRidMessage(__func__, TARNWICK_MSG_REMOVE_ALL, nullptr); }

// Asks the package which RID a certificate is stored for. Returns 0 with the last error set on any
// failure.
DWORD LsaTARNWICKGetRIDFromStoredCredential(PCCERT_CONTEXT pContext) {
    if (!pContext || (pContext->cbCertEncoded && !pContext->pbCertEncoded)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Checked before allocation, so the 16-bit length field written below can never be cut short.
    if (pContext->cbCertEncoded > 0xFFFF) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("pContext->cbCertEncoded > 0xFFFF (0x%08X)"), pContext->cbCertEncoded);
        SetLastError(ERROR_OUTOFMEMORY);
        return 0;
    }
    Request request(__func__, false);
    BYTE *msg = request.Allocate(TARNWICK_MSG_HEADER_SIZE + SIZE_T(pContext->cbCertEncoded));
    if (!msg) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("pBuffer null"));
        SetLastError(ERROR_OUTOFMEMORY);
        return 0;
    }
    BYTE *cert = msg + TARNWICK_MSG_HEADER_SIZE;
    PutU32(msg, TARNWICK_MSG_OFFSET_TYPE, TARNWICK_MSG_RID_FROM_CERTIFICATE);
    // These fields are already zero from Allocate. The RID field is where the package writes its
    // answer.
    PutU32(msg, TARNWICK_MSG_OFFSET_RID, 0);
    PutU64(msg, TARNWICK_MSG_OFFSET_PASSWORD, 0);
    PutU16(msg, TARNWICK_MSG_OFFSET_PASSWORD_WORD, 0);
    PutU16(msg, TARNWICK_MSG_OFFSET_CERTIFICATE_LENGTH, static_cast<WORD>(pContext->cbCertEncoded));
    PutU64(msg, TARNWICK_MSG_OFFSET_CERTIFICATE, reinterpret_cast<uintptr_t>(cert));
    if (pContext->cbCertEncoded) memcpy(cert, pContext->pbCertEncoded, pContext->cbCertEncoded);
    if (!request.Send()) return 0;
    // The package writes its answer into the RID field of the same buffer, which the Request owns
    // until this function returns.
    DWORD rid = GetU32(msg, TARNWICK_MSG_OFFSET_RID);
    TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Rid = 0x%x"), rid);
    SetLastError(ERROR_SUCCESS);
    return rid;
}

// ---- the serialization's package ----

HRESULT RetrieveSerializationAuthPackage(ULONG *pulAuthPackage) {
    // Picks the LSA package a serialized credential is sent to. On failure *pulAuthPackage is left
    // unchanged.
    if (!pulAuthPackage) return E_INVALIDARG;
    HANDLE lsa = nullptr;
    NTSTATUS status = LsaConnectUntrusted(&lsa);
    if (status != STATUS_SUCCESS) return HRESULT_FROM_NT(status);
    WCHAR image[256] = {};
    GetModuleFileNameW(nullptr, image, ARRAYSIZE(image));
    // GetModuleFileNameW may truncate a long path, so a terminator is forced to keep wcslen inside
    // the buffer.
    image[ARRAYSIZE(image) - 1] = 0;
    // The Remote Desktop client hands its credentials to Negotiate; everything else logs on through ours.
    SIZE_T length = wcslen(image);
    // Compares the last 9 characters without regard to case, so a path ending in "\MSTSC.EXE"
    // matches. "mstsc.exe" is exactly 9 characters.
    bool mstsc = length >= 9 && _wcsicmp(image + length - 9, W("mstsc.exe")) == 0;
    LSA_STRING name;
    InitLsaString(&name, mstsc ? NEGOSSP_NAME_A : TARNWICK_PACKAGE_NAME);
    ULONG package = 0;
    status = LsaLookupAuthenticationPackage(lsa, &name, &package);
    // The connection is needed only for the lookup, so it is released before the result is
    // checked.
    LsaDeregisterLogonProcess(lsa);
    if (status != STATUS_SUCCESS) return HRESULT_FROM_NT(status);
    *pulAuthPackage = package;
    return S_OK;
}

// ---- package side and diagnostics ----

BOOL IsTarnwickPackageInstalled() {
    // The package counts as installed when the LSA can look its name up. The last error is set on
    // both outcomes, to ERROR_SUCCESS when the package is found.
    HANDLE lsa = nullptr;
    NTSTATUS status = LsaConnectUntrusted(&lsa);
    if (status != STATUS_SUCCESS) {
        SetLastError(LsaNtStatusToWinError(status));
        return FALSE;
    }
    LSA_STRING name;
    InitLsaString(&name, TARNWICK_PACKAGE_NAME);
    ULONG package = 0;
    status = LsaLookupAuthenticationPackage(lsa, &name, &package);
    LsaDeregisterLogonProcess(lsa);
    SetLastError(LsaNtStatusToWinError(status));
    return status == STATUS_SUCCESS;
}

HRESULT CallPackageWithRid(LPCWSTR szUsername, PVOID *ppReturnBuffer, PULONG pcbReturnBuffer) {
    // Outputs are cleared first, so every failing return leaves them empty. On success the caller
    // owns the LSA return buffer.
    if (ppReturnBuffer) *ppReturnBuffer = nullptr;
    if (pcbReturnBuffer) *pcbReturnBuffer = 0;
    DWORD rid = 0;
    LPBYTE info = nullptr;
    // Level 23 supplies the user's SID. The message sent to the package is that bare 4-byte RID
    // and nothing else.
    NET_API_STATUS query = NetUserGetInfo(nullptr, szUsername, 23, &info);
    // A NetUserGetInfo failure is returned as its status OR-ed with a fixed failure prefix, not
    // through HRESULT_FROM_WIN32.
    if (query != NERR_Success) return HRESULT(query | 0x800C0000u);
    rid = LastSubAuthority(reinterpret_cast<const USER_INFO_23 *>(info)->usri23_user_sid);
    NetApiBufferFree(info);
    HANDLE lsa = nullptr;
    NTSTATUS status = LsaConnectUntrusted(&lsa);
    if (status != STATUS_SUCCESS) return HRESULT_FROM_NT(status);
    LSA_STRING name;
    InitLsaString(&name, TARNWICK_PACKAGE_NAME);
    ULONG package = 0;
    status = LsaLookupAuthenticationPackage(lsa, &name, &package);
    if (status == STATUS_SUCCESS) {
        // The package's protocol status is not returned; only the status of the call itself
        // becomes the HRESULT.
        NTSTATUS protocol = STATUS_SUCCESS;
        status =
            LsaCallAuthenticationPackage(lsa, package, &rid, sizeof rid, ppReturnBuffer, pcbReturnBuffer, &protocol);
    }
    LsaDeregisterLogonProcess(lsa);
    return HRESULT_FROM_NT(status);
}

// Buffer and CspData must already be addresses, as after RemapPointer, because they are
// dereferenced. The PIN is traced only by length, never by its text.
VOID TARNWICKDebugPrintTARNWICKUnlockLogonStruct(UCHAR dwLevel, PKERB_CERTIFICATE_UNLOCK_LOGON pLogon) {
    if (!pLogon) return;
    WCHAR text[1000];
    const KERB_CERTIFICATE_LOGON &logon = pLogon->Logon;
    TARNWICK_TRACE(dwLevel, W("LogonId %d %d"), pLogon->LogonId.LowPart, pLogon->LogonId.HighPart);
    if (logon.UserName.Buffer) {
        TARNWICK_TRACE(dwLevel, W("Username %d"), logon.UserName.Length);
        // Length is in bytes, so 10 bytes copy 5 characters.
        TraceText(text, logon.UserName.Buffer, logon.UserName.Length / sizeof(WCHAR));
        TARNWICK_TRACE(dwLevel, W("Username '%s'"), text);
    } else {
        TARNWICK_TRACE(dwLevel, W("No Username"));
    }
    if (logon.DomainName.Buffer) {
        TARNWICK_TRACE(dwLevel, W("LogonDomainName %d"), logon.DomainName.Length);
        TraceText(text, logon.DomainName.Buffer, logon.DomainName.Length / sizeof(WCHAR));
        TARNWICK_TRACE(dwLevel, W("LogonDomainName '%s'"), text);
    } else {
        TARNWICK_TRACE(dwLevel, W("No DomainName"));
    }
    if (logon.Pin.Buffer)
        TARNWICK_TRACE(dwLevel, W("Pin %d"), logon.Pin.Length);
    else
        TARNWICK_TRACE(dwLevel, W("No Pin"));
    TARNWICK_TRACE(dwLevel, W("Flags %d"), logon.Flags);
    TARNWICK_TRACE(dwLevel, W("MessageType %d"), logon.MessageType);
    TARNWICK_TRACE(dwLevel, W("CspDataLength %d"), logon.CspDataLength);
    constexpr SIZE_T kCspHeader = offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer);
    // Stops when the CSP data is absent or shorter than the fixed part that comes before bBuffer.
    if (!logon.CspData || logon.CspDataLength < kCspHeader) return;
    // Packed behind the texts, the CSP data is WCHAR-aligned only: its header is copied out, not read in place.
    KERB_SMARTCARD_CSP_INFO csp;
    memcpy(&csp, logon.CspData, kCspHeader);
    TARNWICK_TRACE(dwLevel, W("MessageType %d"), csp.MessageType);
    TARNWICK_TRACE(dwLevel, W("KeySpec %d"), csp.KeySpec);
    // Names are read only inside the CSP data the record declares.
    const WCHAR *names = reinterpret_cast<const WCHAR *>(logon.CspData + kCspHeader);
    // Name offsets count WCHARs from bBuffer. chars is how many fit in the declared data; for
    // example, 20 bytes after the header give 10.
    SIZE_T chars = (logon.CspDataLength - kCspHeader) / sizeof(WCHAR);
    struct Name {
        ULONG offset;
        const WCHAR *format;
    } list[] = {{csp.nCardNameOffset, W("CardName '%s'")},
                {csp.nReaderNameOffset, W("ReaderName '%s'")},
                {csp.nContainerNameOffset, W("ContainerName '%s'")},
                {csp.nCSPNameOffset, W("CSPName '%s'")}};
    for (const Name &n : list) {
        // Offset 0 and any offset at or past the data's end are skipped.
        if (!n.offset || n.offset >= chars) continue;
        SIZE_T len = 0;
        while (n.offset + len < chars && names[n.offset + len]) ++len;
        TraceText(text, names + n.offset, len);
        TARNWICK_TRACE(dwLevel, n.format, text);
    }
}

namespace {

// One text of a packed logon and the trace lines that name it.
struct PackedText {
    // The counted string in the logon header, followed by the trace formats for its three failure
    // kinds and its two remap lines.
    UNICODE_STRING *text;
    const WCHAR *overflow1, *overflow2, *malformed, *from, *to;
};

// The text must lie inside the block (CheckPackedString); traces why it does not.
bool PackedTextFits(const PackedText &t, ULONG length) {
    // Maps each refusal kind from CheckPackedString to its own trace line; only Fits lets the
    // record go on.
    switch (CheckPackedString(*t.text, length)) {
    case PackedStringFit::Fits: return true;
    case PackedStringFit::MaximumPastEnd: TARNWICK_TRACE_AS("RemapPointer", TARNWICK_LEVEL_WARNING, t.overflow1); break;
    case PackedStringFit::LengthPastEnd: TARNWICK_TRACE_AS("RemapPointer", TARNWICK_LEVEL_WARNING, t.overflow2); break;
    case PackedStringFit::Malformed: TARNWICK_TRACE_AS("RemapPointer", TARNWICK_LEVEL_WARNING, t.malformed); break;
    }
    return false;
}

void RemapText(const PackedText &t, BYTE *logon) {
    // Before remapping, Buffer holds a byte offset from the block start. An offset of 0 means no
    // text, and the Buffer stays null.
    uintptr_t offset = reinterpret_cast<uintptr_t>(t.text->Buffer);
    if (!offset) return;
    TARNWICK_TRACE_AS("RemapPointer", TARNWICK_LEVEL_VERBOSE, t.from, static_cast<LONG>(offset));
    t.text->Buffer = reinterpret_cast<PWSTR>(logon + offset);
    TARNWICK_TRACE_AS("RemapPointer", TARNWICK_LEVEL_VERBOSE, t.to,
                      static_cast<LONG>(reinterpret_cast<uintptr_t>(t.text->Buffer)));
}

// The CSP data lies inside the block at an even offset (its names are WCHARs); no length without data.
bool PackedCspDataFits(const KERB_CERTIFICATE_LOGON &logon, ULONG length) {
    // Compared in 64 bits, and csp > length is tested first so length - csp cannot wrap. For
    // example, length 100, csp 90 and CspDataLength 20 are refused because 20 > 10.
    uint64_t csp = reinterpret_cast<uintptr_t>(logon.CspData);
    if (csp > length || logon.CspDataLength > length - csp) {
        TARNWICK_TRACE_AS("RemapPointer", TARNWICK_LEVEL_WARNING, W("CspData Overflow"));
        return false;
    }
    // An odd offset would misalign the WCHAR names, and offset 0 with a nonzero length would point
    // into the header.
    if ((csp & 1) || (!csp && logon.CspDataLength)) {
        TARNWICK_TRACE_AS("RemapPointer", TARNWICK_LEVEL_WARNING, W("CspData Malformed"));
        return false;
    }
    return true;
}

}  // namespace

// Turns a packed logon, whose Buffer and CspData fields hold offsets from its own start, into one
// whose fields hold addresses inside the submitted buffer. This reverses the offsets
// PackCertificateUnlockLogon writes. ClientBufferBase is only traced.
NTSTATUS RemapPointer(PKERB_CERTIFICATE_UNLOCK_LOGON pUnlockLogon, PVOID ClientBufferBase, ULONG SubmitBufferLength) {
    TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("Diff %d %d"),
                   static_cast<LONG>(reinterpret_cast<uintptr_t>(pUnlockLogon)),
                   static_cast<LONG>(reinterpret_cast<uintptr_t>(ClientBufferBase)));
    if (!pUnlockLogon) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("pUnlockLogon NULL"));
        return STATUS_INVALID_PARAMETER;
    }
    // Not even the header may be read from a shorter buffer, and nothing is written to it.
    if (SubmitBufferLength < sizeof(KERB_CERTIFICATE_UNLOCK_LOGON)) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("SubmitBufferLength too small %d"),
                       static_cast<LONG>(SubmitBufferLength));
        return STATUS_INVALID_PARAMETER_3;
    }
    BYTE *base = reinterpret_cast<BYTE *>(pUnlockLogon);
    KERB_CERTIFICATE_LOGON &logon = pUnlockLogon->Logon;
    const PackedText texts[] = {
        {&logon.UserName, W("UserName Overflow1"), W("UserName Overflow2"), W("UserName Malformed"),
         W("Remap Logon from %d"), W("Remap Logon to %d")},
        {&logon.DomainName, W("LogonDomainName Overflow1"), W("LogonDomainName Overflow2"),
         W("LogonDomainName Malformed"), W("Remap LogonDomainName from %d"), W("Remap LogonDomainName to %d")},
        {&logon.Pin, W("Pin Overflow1"), W("Pin Overflow2"), W("Pin Malformed"), W("Remap Pin from %d"),
         W("Remap Pin to %d")},
    };
    // Everything is checked before anything is remapped; a refused record keeps no offsets that could pass
    // for addresses.
    // The type is read as the bytes hold it: a value outside the enumeration is not a valid enum value.
    DWORD messageType = 0;
    // Copied into a DWORD so the comparison below works on any stored value.
    memcpy(&messageType, &logon.MessageType, sizeof messageType);
    bool fits = messageType == KerbCertificateLogon || messageType == KerbCertificateUnlockLogon;
    if (!fits) TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Unknown MessageType %d"), static_cast<int>(messageType));
    // Because && short-circuits, checking stops at the first failing text, and only that text is
    // traced.
    for (const PackedText &t : texts) fits = fits && PackedTextFits(t, SubmitBufferLength);
    fits = fits && PackedCspDataFits(logon, SubmitBufferLength);
    if (!fits) {
        // On refusal, all three texts and both CSP fields are cleared, leaving a record with
        // nothing to follow.
        for (const PackedText &t : texts) *t.text = UNICODE_STRING{};
        logon.CspData = nullptr;
        logon.CspDataLength = 0;
        return STATUS_INVALID_PARAMETER_3;
    }
    // Runs only after every check has passed, so a record is either fully remapped or not remapped
    // at all.
    for (const PackedText &t : texts) RemapText(t, base);
    uintptr_t csp = reinterpret_cast<uintptr_t>(logon.CspData);
    if (csp) {
        TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("Remap CSPData from %d"), static_cast<LONG>(csp));
        logon.CspData = base + csp;
        TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("Remap CSPData to %d"),
                       static_cast<LONG>(reinterpret_cast<uintptr_t>(logon.CspData)));
    }
    TARNWICK_TRACE(TARNWICK_LEVEL_VERBOSE, W("Leave"));
    return STATUS_SUCCESS;
}

// Copies Length bytes with no terminator, and MaximumLength is set equal to Length. Buffer is set
// to pbDest even when nothing is copied.
VOID CopyPackedUnicodeString(const UNICODE_STRING *pSource, BYTE *pbDest, PUNICODE_STRING pDest) {
    if (!pSource || !pDest) return;
    if (pSource->Length && pbDest && pSource->Buffer) memcpy(pbDest, pSource->Buffer, pSource->Length);
    pDest->Length = pDest->MaximumLength = pSource->Length;
    pDest->Buffer = reinterpret_cast<PWSTR>(pbDest);
}

// Builds one CoTaskMemAlloc block, which the caller frees with CoTaskMemFree. It holds the header,
// then domain, user name, PIN and CSP info back to back, with pointer fields holding offsets from
// the block start.
HRESULT PackCertificateUnlockLogon(const KERB_CERTIFICATE_UNLOCK_LOGON *pkiulIn,
                                   const KERB_SMARTCARD_CSP_INFO *pCspInfo, BYTE **prgb, DWORD *pcb) {
    if (prgb) *prgb = nullptr;
    if (pcb) *pcb = 0;
    if (!pkiulIn || !pCspInfo || !prgb || !pcb) return E_INVALIDARG;
    const KERB_CERTIFICATE_LOGON &in = pkiulIn->Logon;
    DWORD cspLength = pCspInfo->dwCspInfoLen;
    // Summed in 64 bits. For example, header S, domain 8, user 10, PIN 8 and CSP 40 bytes give
    // S+66.
    uint64_t size = uint64_t(sizeof(KERB_CERTIFICATE_UNLOCK_LOGON)) + in.DomainName.Length + in.UserName.Length +
                    in.Pin.Length + cspLength;
    if (size > MAXDWORD) return HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
    BYTE *block = static_cast<BYTE *>(CoTaskMemAlloc(static_cast<SIZE_T>(size)));
    if (!block) return E_OUTOFMEMORY;
    // Only the header is zeroed; the copies below fill every byte after it, so fields not set,
    // such as LogonId, stay zero.
    ZeroMemory(block, sizeof(KERB_CERTIFICATE_UNLOCK_LOGON));
    auto *out = reinterpret_cast<KERB_CERTIFICATE_UNLOCK_LOGON *>(block);
    out->Logon.MessageType = in.MessageType;
    out->Logon.Flags = in.Flags;
    BYTE *at = block + sizeof(KERB_CERTIFICATE_UNLOCK_LOGON);
    const UNICODE_STRING *sources[] = {&in.DomainName, &in.UserName, &in.Pin};
    UNICODE_STRING *targets[] = {&out->Logon.DomainName, &out->Logon.UserName, &out->Logon.Pin};
    for (int i = 0; i < 3; ++i) {
        CopyPackedUnicodeString(sources[i], at, targets[i]);
        // Replaces the address CopyPackedUnicodeString stored with the offset. With header size S,
        // the domain sits at S, the user name at S+8 and the PIN at S+18.
        targets[i]->Buffer = reinterpret_cast<PWSTR>(static_cast<uintptr_t>(at - block));
        at += sources[i]->Length;
    }
    // The CSP info goes last: dwCspInfoLen bytes copied from the start of the structure.
    memcpy(at, pCspInfo, cspLength);
    out->Logon.CspDataLength = cspLength;
    out->Logon.CspData = reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(at - block));
    *prgb = block;
    *pcb = static_cast<DWORD>(size);
    return S_OK;
}
