// Account and identity lookups.
#include "account_lookup.h"

#include <activeds.h>
#include <winbase.h>
#include <dsgetdc.h>
#include <lm.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <strsafe.h>

#include <vector>

#include "identity_constants.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

#ifndef S_ADS_NOMORE_ROWS
// GetNextRow's success code for 'no more rows'; because SUCCEEDED accepts it, the row loop tests
// for it explicitly.
#define S_ADS_NOMORE_ROWS ((HRESULT)0x00005012L)
#endif

namespace {

// Character size of the ini read buffers; section names must be shorter.
constexpr size_t kIniBufferChars = 260;
constexpr DWORD kDnsDomainChars = 255;
constexpr size_t kLdapPathChars = 512;
// Bytes read from the LastLoggedOnUser value: 256 characters.
constexpr DWORD kLastLoggedOnUserBytes = 512;
constexpr WCHAR kLastLoggedOnUserValue[] = W("LastLoggedOnUser");
constexpr WCHAR kUpnKey[] = W("UPN");
constexpr WCHAR kUserNameKey[] = W("userName");
constexpr WCHAR kUpnAttribute[] = W("userPrincipalName");

// Lower-cases a copy in place with CharLowerBuffW; an empty text is returned untouched.
WString LowerCase(const WString &text) {
    WString lower = text;
    if (!lower.empty()) CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    return lower;
}

// Control characters, among them CR and LF, and DEL count.
bool HasControlCharacter(const WString &text) {
    for (WCHAR c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// The lower-cased account as a section of the security ini file, or empty (with a log line) when the
// account cannot name a section.
WString IniSectionFor(const WString &account) {
    WString section = LowerCase(account);
    if (IsValidIniSectionName(section)) return section;
    LogMessage(W("Refused account name as a security ini section: '%s'"), section.c_str());
    return {};
}

// A null SID or failed conversion gives empty text; the LocalAlloc'd buffer is freed after
// copying.
WString SidToString(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text) || !text) return {};
    WString result = text;
    LocalFree(text);
    return result;
}

// LookupAccountNameW's two calls on a system (null: this computer): the size query, then the lookup.
// Empty on failure. On a domain controller every failure is traced; in the local fallback only the second.
WString LookupSidOfName(LPCWSTR systemName, const WString &account, bool fallback) {
    DWORD sidBytes = 0;
    DWORD domainChars = 0;
    SID_NAME_USE use = SidTypeUnknown;
    BOOL sized = LookupAccountNameW(systemName, account.c_str(), nullptr, &sidBytes, nullptr, &domainChars, &use);
    DWORD error = sized ? ERROR_SUCCESS : GetLastError();
    // The size query is meant to fail with ERROR_INSUFFICIENT_BUFFER and fill both sizes; any
    // other error, or a zero SID size, means there is no SID to fetch.
    if ((!sized && error != ERROR_INSUFFICIENT_BUFFER) || sidBytes == 0) {
        if (!fallback) LogMessage(W("LookupAccountNameW failed. Error: %d"), static_cast<int>(error));
        return {};
    }
    std::vector<BYTE> sid(sidBytes);
    // One character beyond the reported domain size, zero-filled.
    std::vector<WCHAR> domain(domainChars + 1, 0);
    if (!LookupAccountNameW(systemName, account.c_str(), sid.data(), &sidBytes, domain.data(), &domainChars, &use)) {
        LogMessage(fallback ? W("Fallback lookup failed with error: %d") : W("LookupAccountNameW failed. Error: %d"),
                   static_cast<int>(GetLastError()));
        return {};
    }
    return SidToString(sid.data());
}

// LsaLookupNames2 on this computer, falling back to LookupAccountNameW when the domain cannot be reached; *code receives the Win32 form of the
// lookup's status (ERROR_SUCCESS when a SID was found).
WString LookupSidOnThisComputer(const WString &account, DWORD *code) {
    *code = ERROR_INVALID_PARAMETER;
    // LSA_UNICODE_STRING lengths are USHORT bytes: 32766 characters are 65532 bytes, and with 2
    // for the terminator MaximumLength is 65534, within 65535.
    if (account.empty() || account.size() > 32766) return {};

    LSA_OBJECT_ATTRIBUTES attributes;
    ZeroMemory(&attributes, sizeof attributes);
    LSA_HANDLE policy = nullptr;
    // A null system name opens this computer's policy; the object attributes must be zeroed.
    NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, &policy);
    if (status != 0) {
        *code = LsaNtStatusToWinError(status);
        LogMessage(W("LsaOpenPolicy failed with error: 0x%lx"), static_cast<ULONG>(*code));
        return {};
    }

    // A copy, because LSA_UNICODE_STRING takes a writable buffer.
    WString name = account;
    LSA_UNICODE_STRING lsaName;
    lsaName.Buffer = name.data();
    lsaName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    lsaName.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR) + sizeof(WCHAR));
    PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
    PLSA_TRANSLATED_SID2 sids = nullptr;
    status = LsaLookupNames2(policy, 0, 1, &lsaName, &domains, &sids);

    WString result;
    // A successful status with no SID still counts as ERROR_NONE_MAPPED, which GetUserSid uses to
    // try the computer's own account.
    if (status >= 0) {
        result = SidToString(sids ? sids[0].Sid : nullptr);
        *code = result.empty() ? ERROR_NONE_MAPPED : ERROR_SUCCESS;
    } else {
        *code = LsaNtStatusToWinError(status);
        LogMessage(W("LsaLookupNames2 failed with error: 0x%lx"), static_cast<ULONG>(*code));
        // Only these three 'domain unreachable' codes retry through LookupAccountNameW on this
        // computer; a fallback success resets the code to ERROR_SUCCESS.
        if (*code == ERROR_NO_SUCH_DOMAIN || *code == ERROR_TRUSTED_RELATIONSHIP_FAILURE ||
            *code == ERROR_DOMAIN_CONTROLLER_NOT_FOUND) {
            LogMessage(W("Falling back to local-only account lookup method"));
            result = LookupSidOfName(nullptr, account, true);
            if (!result.empty()) *code = ERROR_SUCCESS;
        }
    }
    // Both LSA buffers and the policy handle are released on every path once the open succeeded.
    if (sids) LsaFreeMemory(sids);
    if (domains) LsaFreeMemory(domains);
    LsaClose(policy);
    return result;
}

// The domain controller's answer for the account (bare name: a domain controller resolves its own domain).
WString LookupSidOnDomainController(const WString &account, const WString &domain) {
    PDOMAIN_CONTROLLER_INFOW dc = nullptr;
    // Callers pass the DNS domain name; asking for it as a flat name would never find its controller.
    ULONG form = domain.find(W('.')) == WString::npos ? DS_IS_FLAT_NAME : DS_IS_DNS_NAME;
    DWORD rc = DsGetDcNameW(nullptr, domain.c_str(), nullptr, nullptr, form, &dc);
    if (rc != ERROR_SUCCESS) LogMessage(W("Failed to find domain controller. Error: %d"), static_cast<int>(rc));
    if (rc != ERROR_SUCCESS || !dc) return {};

    LogMessage(W("First attempt: Try to lookup the account name"));
    WString sid = LookupSidOfName(dc->DomainControllerName, account, false);
    // The controller info is freed only after its name has served the lookup.
    NetApiBufferFree(dc);
    return sid;
}

void CacheSid(const WString &fullName, const WString &sid) {
    // A failed lookup leaves the cache untouched, so the next call asks again.
    if (sid.empty()) return;
    SetSettingValue(WideToUtf8(fullName), WideToUtf8(sid), kSubkeySidCache);
}

}  // namespace

// Writes NUL, '(', ')', '*' and '\' as a backslash and two hex digits: "a*b(c" becomes
// "a\2ab\28c". Everything else passes unchanged.
WString EscapeLdapFilterValue(const WString &value) {
    WString out;
    out.reserve(value.size());
    for (WCHAR c : value) {
        switch (c) {
        case 0: out += W("\\00"); break;
        case W('('): out += W("\\28"); break;
        case W(')'): out += W("\\29"); break;
        case W('*'): out += W("\\2a"); break;
        case W('\\'): out += W("\\5c"); break;
        default: out += c; break;
        }
    }
    return out;
}

bool IsValidSidString(const WString &sid) {
    // An embedded NUL is refused first, since c_str() would hand the conversion only the part
    // before it.
    if (sid.empty() || sid.find(W('\0')) != WString::npos) return false;
    PSID binary = nullptr;
    if (!ConvertStringSidToSidW(sid.c_str(), &binary) || !binary) return false;
    WString back = SidToString(binary);
    LocalFree(binary);
    // The round trip accepts only text already in the form ConvertSidToStringSidW writes.
    return back == sid;
}

bool IsValidIniSectionName(const WString &name) {
    // Length 1 to 259, no control characters and no brackets, which would open or close a section
    // header.
    if (name.empty() || name.size() >= kIniBufferChars) return false;
    if (HasControlCharacter(name)) return false;
    return name.find_first_of(W("[]")) == WString::npos;
}

WString GetSecurityIniPath() {
    WCHAR windows[MAX_PATH] = {};
    UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    // Empty whenever the Windows directory does not fit MAX_PATH or the formatted path overflows.
    if (length == 0 || length >= MAX_PATH) return {};
    WCHAR path[MAX_PATH] = {};
    if (FAILED(StringCchPrintfW(path, MAX_PATH, W("%s\\System32\\kelvaro-identity-security.ini"), windows))) return {};
    return path;
}

WString GetDnsDomainName() {
    WCHAR buffer[kDnsDomainChars] = {};
    DWORD size = kDnsDomainChars;
    // Empty when the call fails, for example when the name needs more than the buffer; the last
    // slot is forced to NUL.
    if (!GetComputerNameExW(ComputerNameDnsDomain, buffer, &size)) return {};
    buffer[kDnsDomainChars - 1] = 0;
    return buffer;
}

WString GetLastLoggedOnUsername() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLogonUIKeyW, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    // One character more than the read may fill, so the text always ends.
    WCHAR buffer[kLastLoggedOnUserBytes / sizeof(WCHAR) + 1] = {};
    DWORD bytes = kLastLoggedOnUserBytes;
    DWORD type = REG_NONE;
    LSTATUS rc = RegQueryValueExW(key, kLastLoggedOnUserValue, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return {};
    // Length comes from the bytes actually read and stops at the first NUL, so a value stored with
    // or without its terminator gives the same text.
    size_t chars = bytes / sizeof(WCHAR);
    size_t length = 0;
    while (length < chars && buffer[length]) ++length;
    return WString(buffer, length);
}

WString GetSecurityIniUserName(const WString &name) {
    WString path = GetSecurityIniPath();
    WString section = IniSectionFor(name);
    if (path.empty() || section.empty()) return {};
    WCHAR user[kIniBufferChars] = {};
    GetPrivateProfileStringW(section.c_str(), kUserNameKey, W(""), user, kIniBufferChars, path.c_str());
    // Values shorter than two characters, including the empty default, count as not found.
    if (wcslen(user) < 2) return {};
    LogMessage(W("user found from security cache is %s"), user);
    return user;
}

WString GetUserPrincipalName(const WString &account) {
    WString path = GetSecurityIniPath();
    WString section = IniSectionFor(account);
    if (path.empty() || section.empty()) return {};

    WCHAR cached[kIniBufferChars] = {};
    GetPrivateProfileStringW(section.c_str(), kUpnKey, W(""), cached, kIniBufferChars, path.c_str());
    // The ini cache answers first; LDAP is asked only when it holds no value of two or more
    // characters.
    if (wcslen(cached) >= 2) {
        LogMessage(W("User UPN found from cache file is %s"), cached);
        return cached;
    }

    LogMessage(W("Fetching UPN from LDAP"));
    // CoInitialize may return S_FALSE when COM is already set up; both successes are balanced by
    // CoUninitialize at the end, a failure is not.
    HRESULT init = CoInitialize(nullptr);
    WString domain = GetDnsDomainName();
    WCHAR ldapPath[kLdapPathChars] = {};
    StringCchPrintfW(ldapPath, kLdapPathChars, W("LDAP://%s"), domain.c_str());
    LogMessage(W("Found Domain Name %s"), domain.c_str());

    WString upn;
    IDirectorySearch *search = nullptr;
    // Null user and password bind with the caller's own security context.
    HRESULT hr = ADsOpenObject(ldapPath, nullptr, nullptr, ADS_READONLY_SERVER, IID_IDirectorySearch,
                               reinterpret_cast<void **>(&search));
    if (FAILED(hr) || !search) {
        LogMessage(W("Unable to Connect Active Directory Server %s. ADsOpenObject failed with error: %d"), ldapPath,
                   static_cast<int>(hr));
    } else {
        // The account is escaped so characters such as '*' cannot widen the filter.
        WString filter = W("(&(objectclass=user)(objectclass=person)(samaccountname=") + EscapeLdapFilterValue(account) + W("))");
        LPWSTR attributes[] = {const_cast<LPWSTR>(kUpnAttribute)};
        ADS_SEARCH_HANDLE handle = nullptr;
        LogMessage(W("Executing Search on LDAP %s"), ldapPath);
        hr = search->ExecuteSearch(filter.data(), attributes, 1, &handle);
        LogMessage(W("Search Executed. Checking the status."));
        if (FAILED(hr)) {
            WString text;
#ifdef FORMAT_MESSAGE_FROM_SYSTEM
            LPWSTR message = nullptr;
            if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr) &&
                message) {
                text = message;
                LocalFree(message);
            }
#endif
            // Without system message text the HRESULT is logged in hex.
            if (text.empty()) {
                WCHAR code[16] = {};
                StringCchPrintfW(code, ARRAYSIZE(code), W("0x%08X"), static_cast<unsigned>(hr));
                text = code;
            }
            LogMessage(W("Active directory user upn search failed error %s"), text.c_str());
        } else {
            LogMessage(W("Search Executed successfully"));
            WCHAR result[kIniBufferChars] = {};
            // The last matching row wins; a failing row ends the walk.
            for (hr = search->GetNextRow(handle); SUCCEEDED(hr) && hr != S_ADS_NOMORE_ROWS;
                 hr = search->GetNextRow(handle)) {
                ADS_SEARCH_COLUMN column;
                ZeroMemory(&column, sizeof column);
                HRESULT got = search->GetColumn(handle, const_cast<LPWSTR>(kUpnAttribute), &column);
                // A row without a readable column is skipped and the walk goes on.
                if (FAILED(got)) {
                    LogMessage(W("GetColumn failed with error: %d"), static_cast<int>(got));
                    continue;
                }
                // Only a case-ignore string value is copied, truncated to the buffer when longer.
                if (column.dwADsType == ADSTYPE_CASE_IGNORE_STRING && column.dwNumValues > 0 && column.pADsValues &&
                    column.pADsValues[0].CaseIgnoreString)
                    StringCchCopyW(result, kIniBufferChars, column.pADsValues[0].CaseIgnoreString);
                search->FreeColumn(&column);
            }
            LogMessage(W("Search Completed"));
            // Empty when no row carried a string value.
            upn = result;
            search->CloseSearchHandle(handle);
        }
        search->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();

    // An empty result is neither cached nor returned as a UPN.
    if (upn.empty()) {
        LogMessage(W("No UPN Found against sAMAccountName %s"), account.c_str());
        return {};
    }
    LogMessage(W("UPN found %s against claim %s"), upn.c_str(), account.c_str());
    // A line break in the value would add lines of its own to the ini file.
    if (!HasControlCharacter(upn)) WritePrivateProfileStringW(section.c_str(), kUpnKey, upn.c_str(), path.c_str());
    // The UPN is returned even when control characters kept it out of the cache.
    return upn;
}

// The same LSA lookup as GetUserSid, without its cache, domain fallbacks or status code.
WString LookupUserSidLocal(const WString &account) {
    DWORD code = ERROR_SUCCESS;
    return LookupSidOnThisComputer(account, &code);
}

WString GetUserSid(const WString &account, const WString &domain) {
    if (account.empty()) return {};
    WString fullName = domain.empty() ? account : domain + W("\\") + account;
    LogMessage(W("First try registry cache using full name %s"), fullName.c_str());
    WString cached = Utf8ToWide(GetSettingValue(WideToUtf8(fullName), kSubkeySidCache));
    // The SID names registry keys later; a cache entry that is not a SID is not used.
    if (!cached.empty() && IsValidSidString(cached)) {
        LogMessage(W("User SID found in registry cache: %s"), cached.c_str());
        return cached;
    }

    // With a domain, the bare name could resolve to a local account of the same name: ask for the
    // domain's account, and only when the domain has none, for this computer's own.
    DWORD code = ERROR_SUCCESS;
    WString sid = LookupSidOnThisComputer(fullName, &code);
    // Only a 'none mapped' answer for the domain name leads to COMPUTER\account; a lookup error
    // does not.
    if (sid.empty() && !domain.empty() && code == ERROR_NONE_MAPPED) {
        WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD size = ARRAYSIZE(computer);
        if (GetComputerNameW(computer, &size)) sid = LookupSidOnThisComputer(WString(computer) + W("\\") + account, &code);
    }
    LogMessage(W("UserSID value from Local is: %s"), sid.c_str());
    if (!sid.empty()) {
        LogMessage(W("UserSID value found with Local is: %s"), sid.c_str());
        // A SID from either local lookup is cached under the full name, not the computer-qualified
        // one.
        CacheSid(fullName, sid);
        return sid;
    }

    LogMessage(W("If domain is provided, we need to find a domain controller"));
    // Without a domain there is no controller to ask, and nothing is cached.
    if (domain.empty()) return {};
    // The controller is asked for the bare account name.
    sid = LookupSidOnDomainController(account, domain);
    LogMessage(W("UserSID value is: %s"), sid.c_str());
    CacheSid(fullName, sid);
    return sid;
}
