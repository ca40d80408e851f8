#include "local_credentials.h"

#include <wincred.h>
#include <ntsecapi.h>

#include <vector>

#include "trace_log.h"
#include "wide_string.h"

namespace {

constexpr WCHAR kTargetPrefix[] = W("TarnwickCP_Local_");

WString ThisComputerName() {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    return name;
}

}  // namespace

void SecureWipeText(WString &text) {
    if (!text.empty()) SecureZeroMemory(text.data(), text.size() * sizeof(WCHAR));
    text.clear();
}

WString GetLocalCredentialTargetName(LPCWSTR user) {
    WString target = kTargetPrefix;
    if (user) target += user;
    return target;
}

bool SaveLocalUserCredential(LPCWSTR user, LPCWSTR password) {
    if (!user || !password) {
        LogMessage(W("SaveLocalUserCredential: Invalid parameters"));
        return false;
    }
    WString target = GetLocalCredentialTargetName(user);
    CREDENTIALW cred = {};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.Flags = 0;
    cred.CredentialBlobSize = static_cast<DWORD>(wcslen(password) * sizeof(WCHAR));
    // The blob is only read; the API takes it non-const.
    cred.CredentialBlob = cred.CredentialBlobSize ? reinterpret_cast<LPBYTE>(const_cast<LPWSTR>(password)) : nullptr;
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.UserName = const_cast<LPWSTR>(user);
    if (!CredWriteW(&cred, 0)) {
        DWORD err = GetLastError();
        LogMessage(W("SaveLocalUserCredential: CredWriteW failed. Error: %d"), err);
        SetLastError(err);
        return false;
    }
    LogMessage(W("SaveLocalUserCredential: Credential saved for user %s"), user);
    return true;
}

bool GetLocalUserCredential(LPCWSTR user, WString &password) {
    if (!user) {
        LogMessage(W("GetLocalUserCredential: Invalid parameters"));
        return false;
    }
    WString target = GetLocalCredentialTargetName(user);
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
        DWORD err = GetLastError();
        LogMessage(W("GetLocalUserCredential: CredReadW failed. Error: %d"), err);
        SetLastError(err);
        return false;
    }
    SecureWipeText(password);
    if (cred->CredentialBlob && cred->CredentialBlobSize >= sizeof(WCHAR)) {
        size_t chars = cred->CredentialBlobSize / sizeof(WCHAR);
        password.resize(chars);
        memcpy(password.data(), cred->CredentialBlob, chars * sizeof(WCHAR));
    }
    // The blob is the password in clear: wipe it before it goes back to the allocator.
    if (cred->CredentialBlob && cred->CredentialBlobSize)
        SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    CredFree(cred);
    LogMessage(W("GetLocalUserCredential: Credential retrieved for user %s"), user);
    return true;
}

bool DeleteLocalUserCredential(LPCWSTR user) {
    if (!user) {
        LogMessage(W("DeleteLocalUserCredential: Invalid parameters"));
        return false;
    }
    WString target = GetLocalCredentialTargetName(user);
    if (CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
        LogMessage(W("DeleteLocalUserCredential: Credential deleted for user %s"), user);
        return true;
    }
    DWORD err = GetLastError();
    if (err == ERROR_NOT_FOUND) {
        LogMessage(W("DeleteLocalUserCredential: No credential found for user %s"), user);
        return true;
    }
    LogMessage(W("DeleteLocalUserCredential: CredDeleteW failed. Error: %d"), err);
    SetLastError(err);
    return false;
}

bool IsLocalUserAccount(LPCWSTR account, LPCWSTR systemDomain) {
    if (!account) return false;
    if (account[0] == W('.') && account[1] == W('\\')) {
        LogMessage(W("IsLocalUserAccount: Detected .\\user format -> local user"));
        return true;
    }
    WString machine = ThisComputerName();
    if (const WCHAR *slash = wcschr(account, W('\\'))) {
        WString prefix(account, static_cast<size_t>(slash - account));
        if (_wcsicmp(prefix.c_str(), machine.c_str()) != 0) {
            LogMessage(W("IsLocalUserAccount: Domain prefix '%s' does not match machine '%s' -> domain user"),
                       prefix.c_str(), machine.c_str());
            return false;
        }
        LogMessage(W("IsLocalUserAccount: Domain prefix matches machine name -> local user"));
        return true;
    }
    if (!systemDomain || !systemDomain[0]) {
        LogMessage(W("IsLocalUserAccount: No domain configured, no domain prefix -> local user"));
        return true;
    }

    DWORD cbSid = 0, cchDomain = 0;
    SID_NAME_USE use = SidTypeUnknown;
    bool local = false;
    LookupAccountNameW(nullptr, account, nullptr, &cbSid, nullptr, &cchDomain, &use);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && cbSid && cchDomain) {
        std::vector<BYTE> sid(cbSid);
        std::vector<WCHAR> domain(cchDomain + 1);
        if (LookupAccountNameW(nullptr, account, sid.data(), &cbSid, domain.data(), &cchDomain, &use)) {
            domain.back() = 0;
            local = use == SidTypeUser && _wcsicmp(domain.data(), machine.c_str()) == 0;
        }
    }
    if (local) {
        LogMessage(W("IsLocalUserAccount: User '%s' found as local account on machine '%s' -> local user"), account,
                   machine.c_str());
        return true;
    }
    LogMessage(
        W("IsLocalUserAccount: System domain is '%s', no prefix in username, not a local account -> domain user"),
        systemDomain);
    return false;
}

bool PreValidateLocalCredential(LPCWSTR domain, LPCWSTR user, LPCWSTR password) {
    if (!user || !password) {
        LogMessage(W("PreValidateLocalCredential: Invalid parameters"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    LPCWSTR logonDomain = (domain && domain[0]) ? domain : W(".");
    HANDLE token = nullptr;
    BOOL ok = LogonUserW(user, logonDomain, password, LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    if (token) CloseHandle(token);
    // Policy that denies network logons to local accounts is checked after the password: the password is right.
    if (ok || err == ERROR_LOGON_TYPE_NOT_GRANTED) {
        if (!ok)
            LogMessage(W("PreValidateLocalCredential: Network logon not granted for user %s; password accepted"), user);
        LogMessage(W("PreValidateLocalCredential: Credential is valid for user %s"), user);
        SetLastError(ERROR_SUCCESS);
        return true;
    }
    LogMessage(W("PreValidateLocalCredential: Credential is invalid for user %s. Error: %d"), user, err);
    SetLastError(err);
    return false;
}
