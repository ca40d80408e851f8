// CSP information blocks, the enrolment-container search and clean-up, and impersonation of the card's user.
#include "CspContainers.h"

#include <sddl.h>
#include <wtsapi32.h>

#include <algorithm>

#include "CContainer.h"
#include "CardSecrets.h"
#include "CertificateDiagnostics.h"
#include "CertificateUtilities.h"
#include "Package.h"
#include "VirtualSmartCardStatus.h"
#include "account_lookup.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Gives log lines a visible "(null)" in place of a missing string, so the format never receives a
// null pointer.
const WCHAR *OrNull(const WCHAR *s) { return s ? s : W("(null)"); }

// Case-insensitive match on the "tp-" prefix; the name must be longer than three characters, so
// "tp-" alone or a null name is refused.
bool IsTpContainerName(LPCWSTR name) { return name && wcslen(name) > 3 && _wcsnicmp(name, W("tp-"), 3) == 0; }

bool IsSeparator(WCHAR c) { return c == W(',') || c == W(';') || c == W('|') || iswspace(c); }

// The names of a subject alternative name text, cut at ',', ';', '|' and white space.
std::vector<WString> SplitNames(const WString &text) {
    // Runs of separators yield no empty names: "a, b;;c" gives "a", "b", "c", and an all-separator
    // text gives an empty list.
    std::vector<WString> names;
    WString current;
    for (WCHAR c : text) {
        if (IsSeparator(c)) {
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) names.push_back(current);
    return names;
}

WString Join(const std::vector<WString> &parts, const WCHAR *separator) {
    WString text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) text += separator;
        text += parts[i];
    }
    return text;
}

// The name at a character offset of the block's bBuffer: inside dwCspInfoLen and ended by a NUL before its end.
LPCWSTR NameAt(const KERB_SMARTCARD_CSP_INFO *info, DWORD chars, ULONG offset) {
    // Offsets are in characters past the fixed header, not bytes. With chars 10 and offset 4, a
    // NUL at index 7 returns names+4; with no NUL before index 10, or an offset of 10 or more, the
    // result is null, so no name runs past dwCspInfoLen.
    if (offset >= chars) return nullptr;
    auto names = reinterpret_cast<const WCHAR *>(reinterpret_cast<const BYTE *>(info) + CSP_INFO_HEADER_BYTES);
    for (DWORD i = offset; i < chars; ++i)
        if (names[i] == 0) return names + offset;
    return nullptr;
}

}  // namespace

// ---- names and certificates on the card ----

WString ReaderQualifiedName(LPCWSTR reader, LPCWSTR container) {
    // Builds "\\.\reader\container"; with a null container it stays "\\.\reader\", which names the
    // reader's card with no container. An empty or null reader gives an empty string.
    if (!reader || !*reader) return WString();
    WString name = W("\\\\.\\");
    name += reader;
    name += W("\\");
    if (container) name += container;
    return name;
}

// PP_ENUMCONTAINERS yields ANSI names, so each is converted with the ANSI code page. The first
// call must pass first=true (CRYPT_FIRST) and later calls false. A failing call leaves its error
// for the caller, which reads ERROR_NO_MORE_ITEMS as the normal end. A name that fails conversion
// still returns true with an empty name, which callers skip.
bool NextContainerName(HCRYPTPROV prov, bool first, WString &name) {
    char narrow[1024];
    DWORD cb = sizeof narrow;
    name.clear();
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(narrow), &cb,
                           first ? CRYPT_FIRST : CRYPT_NEXT))
        return false;
    // Forces a terminator even if the provider filled the whole buffer.
    narrow[std::min<DWORD>(cb, sizeof narrow - 1)] = 0;
    WCHAR wide[1024];
    if (MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide, ARRAYSIZE(wide))) name = wide;
    return true;
}

PCERT_ALT_NAME_INFO DecodeSubjectAltName(PCCERT_CONTEXT pCertContext) {
    if (!pCertContext || !pCertContext->pCertInfo) return nullptr;
    PCERT_EXTENSION ext =
        CertFindExtension("2.5.29.17", pCertContext->pCertInfo->cExtension, pCertContext->pCertInfo->rgExtension);
    PCERT_ALT_NAME_INFO names = nullptr;
    DWORD cb = 0;
    if (!ext || !CryptDecodeObjectEx(X509_ASN_ENCODING, "2.5.29.17", ext->Value.pbData, ext->Value.cbData,
                                     CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &cb))
        return nullptr;
    return names;
}

// Two-call decode: first for the size, then into a buffer of that size. A size smaller than
// CERT_NAME_VALUE is refused. The text length is cbData / 2 characters, so it is not taken from a
// terminator. The result can be true with empty text when the value has no data.
bool ReadOtherNameText(const CERT_OTHER_NAME &name, WString &text) {
    text.clear();
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_ANY_STRING, name.Value.pbData, name.Value.cbData, 0,
                             nullptr, nullptr, &size) ||
        size < sizeof(CERT_NAME_VALUE))
        return false;
    auto value = static_cast<PCERT_NAME_VALUE>(TARNWICK_ALLOC(size));
    if (!value) return false;
    bool ok = CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_ANY_STRING, name.Value.pbData, name.Value.cbData, 0,
                                  nullptr, value, &size) != FALSE;
    if (ok && value->Value.pbData)
        text.assign(reinterpret_cast<const WCHAR *>(value->Value.pbData), value->Value.cbData / sizeof(WCHAR));
    TARNWICK_FREE(value);
    return ok;
}

// ---- CSP information blocks ----

void UnpackCspInfo(const KERB_SMARTCARD_CSP_INFO *pCspInfo, DWORD cbCspInfo, LPCWSTR *ppszProvider,
                   LPCWSTR *ppszContainer, DWORD *pdwKeySpec) {
    // Outputs are cleared first, so every early return leaves null names and key spec 0.
    if (ppszProvider) *ppszProvider = nullptr;
    if (ppszContainer) *ppszContainer = nullptr;
    if (pdwKeySpec) *pdwKeySpec = 0;
    if (!pCspInfo || cbCspInfo < CSP_INFO_HEADER_BYTES) return;
    // KeySpec is reported once the header fits, even when the names cannot be used.
    if (pdwKeySpec) *pdwKeySpec = pCspInfo->KeySpec;
    DWORD length = pCspInfo->dwCspInfoLen;
    // The block's own length must exceed the header and fit in the caller's buffer. For example, a
    // length of header+20 bytes gives chars = 10.
    if (length <= CSP_INFO_HEADER_BYTES || length > cbCspInfo) return;
    DWORD chars = (length - CSP_INFO_HEADER_BYTES) / sizeof(WCHAR);
    if (ppszProvider) *ppszProvider = NameAt(pCspInfo, chars, pCspInfo->nCSPNameOffset);
    if (ppszContainer) *ppszContainer = NameAt(pCspInfo, chars, pCspInfo->nContainerNameOffset);
}

// Checks run in order and stop at the first failure: the provider must be exactly
// SMARTCARD_PROVIDER_NAME (any case), the container must carry the tp- prefix, it must differ from
// szSessionId, and, when pSelected is given, provider and container must both equal its names.
bool ValidateCspInfo(const KERB_SMARTCARD_CSP_INFO *pCspInfo, DWORD cbCspInfo, CContainer *pSelected,
                     LPCWSTR szSessionId) {
    if (!pCspInfo) return false;
    LPCWSTR provider = nullptr, container = nullptr;
    UnpackCspInfo(pCspInfo, cbCspInfo, &provider, &container, nullptr);
    if (!provider || !*provider || wcschr(provider, W('\\')) || _wcsicmp(provider, SMARTCARD_PROVIDER_NAME) != 0) {
        LogMessage(W("ValidateCspInfo: rejected provider '%s'"), OrNull(provider));
        return false;
    }
    if (!IsTpContainerName(container)) {
        LogMessage(W("ValidateCspInfo: rejected container '%s' (expected tp- prefix)"), OrNull(container));
        return false;
    }
    // An empty or null szSessionId skips this check.
    if (szSessionId && *szSessionId && _wcsicmp(szSessionId, container) == 0) {
        LogMessage(W("ValidateCspInfo: rejected container '%s' because it matches SessionId registry value"),
                   container);
        return false;
    }
    // Without a selected container, the name checks alone decide.
    if (!pSelected) return true;
    LPCWSTR selectedProvider = pSelected->GetProviderName(), selectedContainer = pSelected->GetContainerName();
    if (selectedProvider && selectedContainer && _wcsicmp(provider, selectedProvider) == 0 &&
        _wcsicmp(container, selectedContainer) == 0)
        return true;
    LogMessage(W("ValidateCspInfo: pCspInfo pack does not match selected container. PackContainer='%s' "
                 "PackProvider='%s' SelectedContainer='%s' SelectedProvider='%s'"),
               container, provider, OrNull(selectedContainer), OrNull(selectedProvider));
    return false;
}

// ---- principals ----

WString TrimWideWhitespace(const WString &text) {
    // White space is judged by iswspace at both ends; an all-blank text becomes empty.
    size_t begin = 0, end = text.size();
    while (begin < end && iswspace(text[begin])) ++begin;
    while (end > begin && iswspace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Normalises a principal for comparison: trimmed, lower-cased, with one "upn:", "email:" or
// "rfc822:" prefix removed, then one "upn=", "email=" or "rfc822=" key. For example " UPN:A@B "
// becomes "a@b", and "upn:email=x" becomes "x".
WString StripPrincipalPrefix(const WString &text) {
    WString s = TrimWideWhitespace(text);
    for (WCHAR &c : s) c = towlower(c);
    for (const WCHAR *prefix : {W("upn:"), W("email:"), W("rfc822:")}) {
        size_t n = WStringView(prefix).size();
        if (s.compare(0, n, prefix) == 0) {
            s.erase(0, n);
            break;
        }
    }
    size_t equals = s.find(W('='));
    if (equals != WString::npos) {
        WString key = s.substr(0, equals);
        if (key == W("upn") || key == W("email") || key == W("rfc822")) s.erase(0, equals + 1);
    }
    return TrimWideWhitespace(s);
}

// Candidates in order: the principal as given, its GetUserPrincipalName result, and
// GetDnsDomainName + "\" + principal. The last two are added only when non-empty. An empty
// principal gives no candidates.
std::vector<WString> BuildPrincipalCandidates(const WString &principal) {
    std::vector<WString> candidates;
    if (principal.empty()) return candidates;
    candidates.push_back(principal);
    WString upn = GetUserPrincipalName(principal);
    if (!upn.empty()) candidates.push_back(upn);
    WString domain = GetDnsDomainName();
    if (!domain.empty()) candidates.push_back(domain + W("\\") + principal);
    return candidates;
}

// Only other-name entries that decode to text and RFC822 entries are kept; other alternative name
// kinds are ignored. Entries are joined with ';', and the result is empty when there is no
// extension or no usable entry.
WString GetCertificateSanNames(PCCERT_CONTEXT pCertContext) {
    PCERT_ALT_NAME_INFO names = DecodeSubjectAltName(pCertContext);
    if (!names) return WString();
    std::vector<WString> found;
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY &entry = names->rgAltEntry[i];
        WString text;
        if (entry.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME && entry.pOtherName &&
            ReadOtherNameText(*entry.pOtherName, text) && !text.empty())
            found.push_back(text.c_str());
        else if (entry.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME && entry.pwszRfc822Name)
            found.push_back(entry.pwszRfc822Name);
    }
    LocalFree(names);
    return Join(found, W(";"));
}

// Both sides are normalised by StripPrincipalPrefix, so case and principal prefixes don't matter;
// a name that normalises to empty never matches.
bool SanMatchesPrincipalCandidates(const std::vector<WString> &candidates, const WString &name) {
    WString wanted = StripPrincipalPrefix(name);
    if (wanted.empty()) return false;
    for (const WString &candidate : candidates)
        if (StripPrincipalPrefix(candidate) == wanted) return true;
    return false;
}

// ---- enrolment containers ----

bool FindUserContainersForEnrollment(const WString &principal, std::vector<EnrollmentContainerEntry> &entries) {
    // Asks for a card, opens its reader without a container to enumerate, then checks each tp-
    // container. A container is kept when the certificate on its signature key has a SAN name
    // matching a candidate. Entries come back sorted newest NotAfter first, and the result is true
    // only when one matched.
    entries.clear();
    if (principal.empty()) return false;
    std::vector<WString> candidates = BuildPrincipalCandidates(principal);
    if (candidates.empty()) {
        LogMessage(W("FindUserContainersForEnrollment: no principal candidates for '%s'"), principal.c_str());
        return false;
    }
    LogMessage(W("FindUserContainersForEnrollment: matching certificate SAN against: %s"),
               Join(candidates, W(", ")).c_str());

    WCHAR reader[256] = {}, card[256] = {};
    if (!AskForCard(reader, ARRAYSIZE(reader), card)) {
        LogMessage(W("FindUserContainersForEnrollment: AskForCard failed."));
        LogVirtualSmartCardStatus(W("FindUserContainersForEnrollment"));
        return false;
    }
    // The card in that reader, not whichever card the provider would pick for a bare name.
    HCRYPTPROV prov = 0;
    // A null container name here gives a context used only to enumerate the card's containers.
    if (!CryptAcquireContextW(&prov, ReaderQualifiedName(reader, nullptr).c_str(), SMARTCARD_PROVIDER_NAME,
                              PROV_RSA_FULL, CRYPT_SILENT)) {
        LogMessage(W("FindUserContainersForEnrollment: CryptAcquireContext(provider '%s') failed: %s"),
                   SMARTCARD_PROVIDER_NAME, FormatErrorCodeText(GetLastError()).c_str());
        return false;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);

    WString name;
    for (bool first = true; NextContainerName(prov, first, name); first = false) {
        // Containers without the tp- prefix are never considered for reuse.
        if (name.empty() || !IsTpContainerName(name.c_str())) continue;
        HCRYPTPROV container = 0;
        if (!CryptAcquireContextW(&container, ReaderQualifiedName(reader, name.c_str()).c_str(),
                                  SMARTCARD_PROVIDER_NAME, PROV_RSA_FULL, CRYPT_SILENT)) {
            LogMessage(W("FindUserContainersForEnrollment: cannot open container '%s': %s"), name.c_str(),
                       FormatErrorCodeText(GetLastError()).c_str());
            continue;
        }
        HCRYPTKEY key = 0;
        PCCERT_CONTEXT cert = nullptr;
        // Only the AT_SIGNATURE key's certificate is read; a container with only an exchange key
        // yields no certificate and is skipped.
        if (!CryptGetUserKey(container, AT_SIGNATURE, &key)) {
            LogMessage(W("FindUserContainersForEnrollment: container '%s' has no AT_SIGNATURE key: %s"), name.c_str(),
                       FormatErrorCodeText(GetLastError()).c_str());
        } else {
            // A certificate larger than 4096 bytes fails this read, so its container is skipped.
            BYTE der[4096];
            DWORD cb = sizeof der;
            if (!CryptGetKeyParam(key, KP_CERTIFICATE, der, &cb, 0)) {
                LogMessage(W("FindUserContainersForEnrollment: container '%s' has no readable certificate: %s"),
                           name.c_str(), FormatErrorCodeText(GetLastError()).c_str());
            } else if (!(cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, cb))) {
                LogMessage(W("FindUserContainersForEnrollment: container '%s' certificate cannot be parsed: %s"),
                           name.c_str(), FormatErrorCodeText(GetLastError()).c_str());
            }
            CryptDestroyKey(key);
        }
        // The container context is released before matching; the parsed certificate context stays
        // valid on its own.
        CryptReleaseContext(container, 0);
        if (!cert) continue;

        WString san = GetCertificateSanNames(cert);
        bool match = false;
        // Each split name is tried first. The whole text is then tried too, which catches a single
        // SAN entry that itself contained a separator and so was cut apart.
        if (!san.empty()) {
            for (const WString &one : SplitNames(san))
                if ((match = SanMatchesPrincipalCandidates(candidates, one))) break;
            if (!match) match = SanMatchesPrincipalCandidates(candidates, san);
        }
        if (match) {
            EnrollmentContainerEntry entry;
            entry.provider = SMARTCARD_PROVIDER_NAME;
            entry.container = name;
            entry.notAfter = cert->pCertInfo->NotAfter;
            // A NotAfter equal to the current time already counts as expired.
            entry.expired = CompareFileTime(&entry.notAfter, &now) <= 0;
            entry.reader = reader;
            // The DER bytes are copied because the certificate context is freed below.
            entry.certificate.assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
            entries.push_back(entry);
            LogMessage(W("FindUserContainersForEnrollment: container '%s' matches (expired=%d) %s"), name.c_str(),
                       entry.expired ? 1 : 0, DescribeCertificate(cert).c_str());
        } else {
            LogMessage(
                W("FindUserContainersForEnrollment: container '%s' belongs to another principal (SAN='%s') - not "
                  "reused"),
                name.c_str(), san.empty() ? W("(none)") : san.c_str());
        }
        CertFreeCertificateContext(cert);
    }
    // The loop ends only when NextContainerName fails, so this is that call's error.
    DWORD stop = GetLastError();
    if (stop != ERROR_NO_MORE_ITEMS)
        LogMessage(W("FindUserContainersForEnrollment: container enumeration stopped early: %s"),
                   FormatErrorCodeText(stop).c_str());
    CryptReleaseContext(prov, 0);
    LogMessage(W("FindUserContainersForEnrollment: %u reusable container(s) for '%s'"),
               static_cast<unsigned>(entries.size()), principal.c_str());
    // Newest NotAfter first. Because the sort is stable, equal dates keep card enumeration order,
    // which makes the front entry well defined.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const EnrollmentContainerEntry &a, const EnrollmentContainerEntry &b) {
                         return CompareFileTime(&a.notAfter, &b.notAfter) > 0;
                     });
    return !entries.empty();
}

// Picks the front entry, meaning the latest expiry even if it has already expired; the outputs are
// left empty when nothing matches.
bool FindNewestUserContainerForEnrollment(const WString &principal, WString &provider, WString &container) {
    provider.clear();
    container.clear();
    std::vector<EnrollmentContainerEntry> entries;
    if (!FindUserContainersForEnrollment(principal, entries)) return false;
    provider = entries.front().provider;
    container = entries.front().container;
    LogMessage(W("FindNewestUserContainerForEnrollment: selected %s (expired=%d)"), container.c_str(),
               entries.front().expired ? 1 : 0);
    return true;
}

void CleanupUserEnrollmentContainers(const WString &user, const WString &keep) {
    // With an empty keep there is nothing to exclude, so the call deletes nothing rather than
    // everything.
    if (user.empty() || keep.empty()) return;
    std::vector<EnrollmentContainerEntry> entries;
    // The search's result is ignored; an empty list simply deletes nothing.
    FindUserContainersForEnrollment(user, entries);
    WString authenticated;  // the reader whose card took the PIN
    for (const EnrollmentContainerEntry &e : entries) {
        if (e.provider.empty() || e.container.empty() || _wcsicmp(e.container.c_str(), keep.c_str()) == 0) continue;
        // Deleting a container needs the card authenticated; a silent context never asks for the PIN itself.
        if (authenticated != e.reader && PresentCardPin(e.reader.c_str())) authenticated = e.reader;
        HCRYPTPROV gone = 0;
        // CRYPT_DELETEKEYSET removes the container; no usable handle is returned, so nothing is
        // released.
        if (CryptAcquireContextW(&gone, ReaderQualifiedName(e.reader.c_str(), e.container.c_str()).c_str(),
                                 e.provider.c_str(), PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET))
            LogMessage(W("Enrollment cleanup: removed container. Provider=%s Container=%s"), e.provider.c_str(),
                       e.container.c_str());
        else
            LogMessage(W("Enrollment cleanup: failed to remove container. Provider=%s Container=%s Error=0x%08X"),
                       e.provider.c_str(), e.container.c_str(), GetLastError());
    }
}

// ---- acting as the user ----

namespace {

// Owns the WTS session array; a failed enumeration leaves an empty list, so loops over it do
// nothing. Copying is disabled so the array is freed once.
struct SessionList {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    SessionList() {
        if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
            sessions = nullptr;
            count = 0;
        }
    }
    ~SessionList() {
        if (sessions) WTSFreeMemory(sessions);
    }
    SessionList(const SessionList &) = delete;
    SessionList &operator=(const SessionList &) = delete;
};

// Disconnected sessions count as well, since their user still has a token.
bool IsUserSessionState(WTS_CONNECTSTATE_CLASS state) {
    return state == WTSActive || state == WTSConnected || state == WTSDisconnected;
}

// Empty when the query fails; the WTS buffer is freed in both cases.
WString SessionText(DWORD session, WTS_INFO_CLASS what) {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    WString value;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &text, &bytes) && text) value = text;
    if (text) WTSFreeMemory(text);
    return value;
}

// Returns an impersonation-level impersonation token the caller must close, or null. The source
// token stays with the caller.
HANDLE DuplicateForImpersonation(HANDLE token) {
    HANDLE dup = nullptr;
    if (!DuplicateTokenEx(token, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, nullptr, SecurityImpersonation,
                          TokenImpersonation, &dup))
        return nullptr;
    return dup;
}

// The first call only asks for the size; a size of zero means the query failed.
bool TokenHasUser(HANDLE token, PSID sid) {
    DWORD cb = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &cb);
    if (cb == 0) return false;
    std::vector<BYTE> buffer(cb);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), cb, &cb)) return false;
    return EqualSid(reinterpret_cast<PTOKEN_USER>(buffer.data())->User.Sid, sid) != FALSE;
}

}  // namespace

// Looks for the user's session token by SID first, taking the first session whose token user
// matches. If there is no SID, no match, or duplication failed, it falls back to the user name
// (and domain when given) over the sessions. The caller must close the returned handle.
HANDLE FindUserSessionToken(LPCWSTR szUserSid, LPCWSTR szUserName, LPCWSTR szUserDomain) {
    PSID sid = nullptr;
    if (szUserSid && *szUserSid && ConvertStringSidToSidW(szUserSid, &sid)) {
        HANDLE found = nullptr;
        bool matched = false;
        SessionList list;
        for (DWORD i = 0; i < list.count && !matched; ++i) {
            if (!IsUserSessionState(list.sessions[i].State)) continue;
            HANDLE token = nullptr;
            if (!WTSQueryUserToken(list.sessions[i].SessionId, &token)) continue;
            if (TokenHasUser(token, sid)) {
                matched = true;
                found = DuplicateForImpersonation(token);
            }
            CloseHandle(token);
        }
        LocalFree(sid);
        // A SID match whose duplication failed still falls through to the name search.
        if (matched && found) return found;
    }
    if (!szUserName || !*szUserName) return nullptr;
    // By name only with the domain as well when one is known: a same-named account of another domain (or this
    // computer) is someone else.
    SessionList list;
    for (DWORD i = 0; i < list.count; ++i) {
        DWORD session = list.sessions[i].SessionId;
        if (!IsUserSessionState(list.sessions[i].State)) continue;
        if (_wcsicmp(SessionText(session, WTSUserName).c_str(), szUserName) != 0) continue;
        // With no domain given, any domain with that user name matches.
        if (szUserDomain && *szUserDomain && _wcsicmp(SessionText(session, WTSDomainName).c_str(), szUserDomain) != 0)
            continue;
        HANDLE token = nullptr;
        if (!WTSQueryUserToken(session, &token)) continue;
        HANDLE dup = DuplicateForImpersonation(token);
        CloseHandle(token);
        // The first name match is returned even when duplication failed, giving null.
        return dup;
    }
    return nullptr;
}

// Impersonates the user's session token for the scope's lifetime. On failure the token is closed
// and the thread keeps its own identity. The "runs as the process account" note is logged only
// when some identity was asked for.
CspUserImpersonationScope::CspUserImpersonationScope(LPCWSTR szUserSid, LPCWSTR szUserName, LPCWSTR szUserDomain) {
    token_ = FindUserSessionToken(szUserSid, szUserName, szUserDomain);
    if (token_) {
        if (ImpersonateLoggedOnUser(token_)) {
            impersonating_ = true;
            return;
        }
        LogMessage(W("CspUserImpersonationScope: ImpersonateLoggedOnUser failed. UserSid=%s UserName=%s Error=0x%08X"),
                   OrNull(szUserSid), OrNull(szUserName), GetLastError());
        CloseHandle(token_);
        token_ = nullptr;
    } else if ((szUserSid && *szUserSid) || (szUserName && *szUserName)) {
        LogMessage(W("CspUserImpersonationScope: no session token for UserSid=%s UserName=%s; CSP access runs as the "
                     "process account."),
                   OrNull(szUserSid), OrNull(szUserName));
    }
}

// Reverts only when impersonation started. The last error is saved around RevertToSelf and
// CloseHandle, so an error set inside the scope survives its end.
CspUserImpersonationScope::~CspUserImpersonationScope() {
    if (!impersonating_) return;
    DWORD error = GetLastError();
    RevertToSelf();
    CloseHandle(token_);
    SetLastError(error);
}
