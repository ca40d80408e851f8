// Certificate checks of the QR tile's certificate logon. Every CSP context on the card opens as the user whose
// container it is; the impersonation ends with the opening, the key and certificate calls run as LogonUI.
#include "CertificateChecks.h"

#include <windows.h>
#include <wincrypt.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "CContainer.h"
#include "CContainerHolderFactory.h"
#include "CspContainers.h"
#include "Diagnostics.h"
#include "EnrollmentSocket.h"
#include "audit_queue.h"
#include "settings_store.h"
#include "trace_log.h"

namespace {

// Gives the number of 100-ns FILETIME ticks in one day: 86,400 s times 10,000,000 ticks per
// second.
constexpr ULONGLONG kTicksPerDay = 864000000000ULL;

// Keeps the %s arguments of the log messages from receiving null.
LPCWSTR OrNull(LPCWSTR text) { return text ? text : W("(null)"); }

// Joins the two halves of a FILETIME into one 64-bit tick count so that times can be compared and
// subtracted.
ULONGLONG FileTimeValue(const FILETIME &ft) { return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// Holds the names unpacked from a KERB_SMARTCARD_CSP_INFO block; each field keeps its null or 0
// default when UnpackCspInfo sets nothing.
struct CspNames {
    LPCWSTR provider = nullptr;
    LPCWSTR container = nullptr;
    DWORD keySpec = 0;
};

// Unpacks the block using the length it records in dwCspInfoLen.
CspNames Unpack(const KERB_SMARTCARD_CSP_INFO *info) {
    CspNames n;
    UnpackCspInfo(info, CspInfoSize(info), &n.provider, &n.container, &n.keySpec);
    return n;
}

// The certificate of the block's container, read from the card; null after a logged failure. `tag` names the
// check in the messages.
PCCERT_CONTEXT ReadCertificateFromCard(const KERB_SMARTCARD_CSP_INFO *info, LPCWSTR sid, LPCWSTR userName, LPCWSTR tag) {
    CspNames n = Unpack(info);
    HCRYPTPROV prov = 0;
    // On failure nothing was acquired, so there is nothing to release before returning.
    if (!AcquireUserCspContext(n.container, n.provider, &prov, sid, userName)) {
        DWORD err = GetLastError();
        WString text = GetLastErrorText();
        WString who = DescribeSecurityContext();
        LogMessage(W("%s: Failed to acquire CSP context. Op='CryptAcquireContext' Provider='%s' Container='%s' KeySpec=%u ")
                       W("Error=0x%08X (%s) Context=%s"),
                   tag, OrNull(n.provider), OrNull(n.container), n.keySpec, err, text.c_str(), who.c_str());
        return nullptr;
    }
    PCCERT_CONTEXT cert = nullptr;
    HCRYPTKEY key = 0;
    // Logs a failed step, reading the error code first, before GetLastErrorText or the logging can
    // change it.
    auto fail = [&](LPCWSTR what) {
        DWORD err = GetLastError();
        WString text = GetLastErrorText();
        LogMessage(W("%s: %s. Provider='%s' Container='%s' KeySpec=%u Error=0x%08X (%s)"), tag, what, OrNull(n.provider),
                   OrNull(n.container), n.keySpec, err, text.c_str());
    };
    // CryptGetUserKey takes the KeySpec field stored in the block itself.
    DWORD keySpec = info->KeySpec;
    if (!CryptGetUserKey(prov, keySpec, &key)) {
        fail(W("Failed to get user key"));
    } else {
        DWORD cb = 0;
        // The first call passes a null buffer and only asks for the certificate length in `cb`.
        if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &cb, 0)) {
            fail(W("Failed to get certificate length"));
        } else {
            // Allocates at least one byte so data() is never null for the second call, which
            // writes the encoded certificate and its real length.
            std::vector<BYTE> buffer(cb ? cb : 1);
            if (!CryptGetKeyParam(key, KP_CERTIFICATE, buffer.data(), &cb, 0)) {
                fail(W("Failed to get certificate"));
            } else {
                // The caller owns the result and frees it with CertFreeCertificateContext, as
                // IsCertificateValid does.
                cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, buffer.data(), cb);
                if (!cert) fail(W("Failed to create certificate context"));
            }
        }
        // The key handle is destroyed before its provider context is released.
        CryptDestroyKey(key);
    }
    // The context is released on every path past acquisition, success or not.
    CryptReleaseContext(prov, 0);
    return cert;
}

// Checks only the NotBefore/NotAfter window against the current UTC time; chain and revocation are
// not examined here. Subject, issuer and alternative names are logged only for a certificate
// inside the window.
bool CheckValidity(PCCERT_CONTEXT cert) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (CompareFileTime(&now, &cert->pCertInfo->NotBefore) < 0) {
        LogMessage(W("Certificate is not yet valid"));
        return false;
    }
    if (CompareFileTime(&now, &cert->pCertInfo->NotAfter) > 0) {
        LogMessage(W("Certificate has expired"));
        return false;
    }
    // CertGetNameStringW counts the terminator, so a result above 1 means a non-empty name; longer
    // names are cut to 255 characters.
    WCHAR name[256];
    if (CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256) > 1 && name[0])
        LogMessage(W("Certificate subject: %s"), name);
    if (CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, name, 256) > 1 && name[0])
        LogMessage(W("Certificate issuer: %s"), name);
    LogCertificateSubjectAltNames(cert);
    return true;
}

// The leading decimal number of a clock value; false when there is none or it is out of range.
bool ReadClock(const std::string &sid, LPCWSTR valueName, LONGLONG *seconds) {
    // strtoll skips leading whitespace and stops at the first non-digit, so "120abc" reads as 120,
    // while "abc" or an empty value is not a clock.
    LPWSTR value = nullptr;
    if (FAILED(GetUserValue(sid, valueName, &value)) || !value) return false;
    std::string text = WideToUtf8(value);
    CoTaskMemFree(value);
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    // ERANGE means the digits overflowed a long long, so the clamped value is rejected.
    if (end == text.c_str() || errno == ERANGE) return false;
    *seconds = parsed;
    return true;
}

// Returns true when the check is due: no readable clock, a time in the future, or at least `hours`
// hours since the stored time. With hours 24 and a stored time 3,600 s ago, elapsed 3600 is below
// 86,400, so the skip message is logged with 3600 and false is returned.
bool ClockDue(const std::string &sid, LPCWSTR valueName, int hours, LPCWSTR skipMessage) {
    LONGLONG last = 0;
    if (!ReadClock(sid, valueName, &last)) return true;
    LONGLONG elapsed = GetUnixTimeUtc() - last;
    // A time in the future (a clock set back, or a written junk value) must not hold the check back for good.
    if (elapsed >= 0 && elapsed < LONGLONG(hours) * 3600) {
        LogMessage(skipMessage, elapsed);
        return false;
    }
    return true;
}

// Stores the current Unix time in seconds as decimal text, the form ReadClock parses back.
void RecordClock(const std::string &sid, const char *valueName) {
    SetUserValue(sid, valueName, std::to_string(GetUnixTimeUtc()));
}

// Converts to the thread's ANSI code page; an empty input or a failed size query gives an empty
// string.
std::string WideToAnsi(const WString &text) {
    if (text.empty()) return {};
    // With length -1 the count includes the terminator: "abc" gives n = 4, and the resize below
    // drops the terminator to leave 3 characters.
    int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

}  // namespace

// Returns the length recorded in the block, or 0 for a null block; this is the size UnpackCspInfo
// and ValidateCspInfo receive.
DWORD CspInfoSize(const KERB_SMARTCARD_CSP_INFO *info) { return info ? info->dwCspInfoLen : 0; }

// Opens the named container as the user, falling back to the provider's default container when the
// name is empty or the named open fails. On failure *phProv is 0 and GetLastError holds the
// fallback's error.
bool AcquireUserCspContext(LPCWSTR container, LPCWSTR provider, HCRYPTPROV *phProv, LPCWSTR sid, LPCWSTR userName) {
    *phProv = 0;
    if (!provider || !*provider) {
        LogMessage(W("AcquireUserCspContext: no provider name in CSP info for container '%s'"), OrNull(container));
        return false;
    }
    // The impersonation lasts until this scope ends at return, so only the CryptAcquireContextW
    // calls run as the user.
    CspUserImpersonationScope scope(sid, userName);
    // An empty or null container name goes straight to the default container, but the skipped
    // named open is still logged as a failure.
    if (container && *container && CryptAcquireContextW(phProv, container, provider, PROV_RSA_FULL, 0)) return true;
    {
        DWORD err = GetLastError();
        WString text = GetLastErrorText();
        LogMessage(W("AcquireUserCspContext: container acquire failed. Provider='%s' Container='%s' Error=0x%08X (%s)"), provider,
                   OrNull(container), err, text.c_str());
    }
    // Cards that expose only a default container.
    if (CryptAcquireContextW(phProv, nullptr, provider, PROV_RSA_FULL, 0)) {
        LogMessage(W("AcquireUserCspContext: PIV fallback used - opened the default container of provider '%s' instead of '%s'"),
                   provider, OrNull(container));
        return true;
    }
    DWORD err = GetLastError();
    WString text = GetLastErrorText();
    LogMessage(W("AcquireUserCspContext: PIV fallback failed. Provider='%s' Error=0x%08X (%s)"), provider, err, text.c_str());
    // The logging above can change the thread's last error, so the fallback's code is restored for
    // callers that read GetLastError.
    SetLastError(err);
    *phProv = 0;
    return false;
}

// Checks that the key pair can be reached: opens the context and fetches the user key for the
// block's KeySpec, then releases both. No signing takes place.
bool CanOpenCspUserKey(const KERB_SMARTCARD_CSP_INFO *info, LPCWSTR sid, LPCWSTR userName) {
    if (!info) return false;
    CspNames n = Unpack(info);
    HCRYPTPROV prov = 0;
    if (!AcquireUserCspContext(n.container, n.provider, &prov, sid, userName)) {
        DWORD err = GetLastError();
        WString text = GetLastErrorText();
        WString who = DescribeSecurityContext();
        LogMessage(W("CanOpenCspUserKey: CryptAcquireContext failed. Op='CryptAcquireContext' Provider='%s' Container='%s' ")
                       W("KeySpec=%u Error=0x%08X (%s) Context=%s"),
                   OrNull(n.provider), OrNull(n.container), n.keySpec, err, text.c_str(), who.c_str());
        return false;
    }
    HCRYPTKEY key = 0;
    bool ok = CryptGetUserKey(prov, info->KeySpec, &key) != FALSE;
    if (!ok) {
        DWORD err = GetLastError();
        WString text = GetLastErrorText();
        LogMessage(W("CanOpenCspUserKey: CryptGetUserKey failed. Provider='%s' Container='%s' KeySpec=%u Error=0x%08X (%s)"),
                   OrNull(n.provider), OrNull(n.container), n.keySpec, err, text.c_str());
    } else {
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    return ok;
}

// Reads the certificate from the card and checks its validity window; any exception becomes a
// logged false.
bool IsCertificateValid(const KERB_SMARTCARD_CSP_INFO *info, LPCWSTR sid, LPCWSTR userName) {
    LogMessage(W("Starting certificate validation"));
    if (!info) {
        LogMessage(W("CSP Info is NULL"));
        return false;
    }
    try {
        PCCERT_CONTEXT cert = ReadCertificateFromCard(info, sid, userName, W("IsCertificateValid"));
        if (!cert) return false;
        bool valid = CheckValidity(cert);
        CertFreeCertificateContext(cert);
        if (valid) LogMessage(W("Certificate validation successful"));
        return valid;
    } catch (...) {
        LogMessage(W("Unexpected exception during certificate validation"));
        return false;
    }
}

// Runs the same window check on the certificate the container already holds, without reading the
// card.
bool IsCertificateValidFromContainer(CContainer *container) {
    if (!container) return false;
    PCCERT_CONTEXT cert = container->GetCertificate();
    if (!cert) {
        LogMessage(W("IsCertificateValidFromContainer: no cached certificate on container"));
        return false;
    }
    bool valid = CheckValidity(cert);
    CertFreeCertificateContext(cert);
    if (valid) LogMessage(W("Certificate validation successful (container cache)"));
    return valid;
}

// Returns true when the certificate has expired or at most `days` days remain; with days 30 and
// 10.5 days left it returns true. A negative `days` catches only an expired certificate, and a
// null context or info gives false.
bool IsCertificateContextCloseToExpiration(PCCERT_CONTEXT cert, int days) {
    if (!cert || !cert->pCertInfo) return false;
    FILETIME nowFt;
    GetSystemTimeAsFileTime(&nowFt);
    ULONGLONG now = FileTimeValue(nowFt), notAfter = FileTimeValue(cert->pCertInfo->NotAfter);
    if (now >= notAfter) {
        LogMessage(W("IsCertificateCloseToExpiration: Certificate already expired."));
        return true;
    }
    ULONGLONG remaining = notAfter - now;
    LogMessage(W("IsCertificateCloseToExpiration: Remaining validity: %.2f days"), double(remaining) / double(kTicksPerDay));
    if (days >= 0 && remaining <= ULONGLONG(days) * kTicksPerDay) {
        LogMessage(W("IsCertificateCloseToExpiration: Certificate is within threshold (%d days) of expiration."), days);
        return true;
    }
    return false;
}

// A missing container or cached certificate counts as not close to expiry.
bool IsContainerCertificateCloseToExpiration(CContainer *container, int days) {
    if (!container) return false;
    PCCERT_CONTEXT cert = container->GetCertificate();
    if (!cert) return false;
    bool close = IsCertificateContextCloseToExpiration(cert, days);
    CertFreeCertificateContext(cert);
    return close;
}

// Reads the certificate from the card; a read failure or an exception also counts as not close.
bool IsCertificateCloseToExpiration(const KERB_SMARTCARD_CSP_INFO *info, int days, LPCWSTR sid, LPCWSTR userName) {
    if (!info) return false;
    try {
        PCCERT_CONTEXT cert = ReadCertificateFromCard(info, sid, userName, W("IsCertificateCloseToExpiration"));
        if (!cert) return false;
        bool close = IsCertificateContextCloseToExpiration(cert, days);
        CertFreeCertificateContext(cert);
        return close;
    } catch (...) {
        LogMessage(W("IsCertificateCloseToExpiration: Unexpected exception during certificate inspection."));
        return false;
    }
}

// Logs the UPN, e-mail and DNS entries of the subject alternative names; all other entry kinds are
// skipped without a message.
void LogCertificateSubjectAltNames(PCCERT_CONTEXT cert) {
    if (!cert || !cert->pCertInfo) {
        LogMessage(W("Invalid certificate context for SAN logging"));
        return;
    }
    PCERT_EXTENSION ext =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (!ext) {
        LogMessage(W("No Subject Alternative Name extension found"));
        return;
    }
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD cb = 0;
    // Two-call decode: the first call only sizes the buffer, the second fills it with the
    // CERT_ALT_NAME_INFO that the loop reads.
    if (!CryptDecodeObject(encoding, szOID_SUBJECT_ALT_NAME2, ext->Value.pbData, ext->Value.cbData, 0, nullptr, &cb)) {
        LogMessage(W("Failed to get SAN decode size. Error: 0x%08X"), GetLastError());
        return;
    }
    std::vector<BYTE> buffer(cb);
    if (!CryptDecodeObject(encoding, szOID_SUBJECT_ALT_NAME2, ext->Value.pbData, ext->Value.cbData, 0, buffer.data(), &cb)) {
        LogMessage(W("Failed to decode SAN. Error: 0x%08X"), GetLastError());
        return;
    }
    auto *names = reinterpret_cast<PCERT_ALT_NAME_INFO>(buffer.data());
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY &entry = names->rgAltEntry[i];
        switch (entry.dwAltNameChoice) {
        case CERT_ALT_NAME_OTHER_NAME: {
            // Only the other-name entry with this object id is decoded and logged as the UPN; any
            // other object id is ignored.
            if (!entry.pOtherName || !entry.pOtherName->pszObjId ||
                strcmp(entry.pOtherName->pszObjId, "1.3.6.1.4.1.311.20.2.3") != 0)
                break;
            const CRYPT_OBJID_BLOB &value = entry.pOtherName->Value;
            DWORD cbValue = 0;
            if (!CryptDecodeObject(encoding, X509_UNICODE_ANY_STRING, value.pbData, value.cbData, 0, nullptr, &cbValue)) break;
            std::vector<BYTE> decoded(cbValue);
            if (!CryptDecodeObject(encoding, X509_UNICODE_ANY_STRING, value.pbData, value.cbData, 0, decoded.data(), &cbValue))
                break;
            auto *text = reinterpret_cast<PCERT_NAME_VALUE>(decoded.data());
            // The length in WCHARs comes from cbData and is passed to %.*s, so the print does not
            // depend on a terminator.
            LogMessage(W("SAN UPN: %.*s"), int(text->Value.cbData / sizeof(WCHAR)), reinterpret_cast<LPCWSTR>(text->Value.pbData));
            break;
        }
        case CERT_ALT_NAME_RFC822_NAME: LogMessage(W("SAN Email: %s"), OrNull(entry.pwszRfc822Name)); break;
        case CERT_ALT_NAME_DNS_NAME: LogMessage(W("SAN DNS: %s"), OrNull(entry.pwszDNSName)); break;
        default: break;
        }
    }
}

// Returns true when the expiry check has not run within `hours` hours for this SID. Pair it with
// RecordCertificateExpiryCheck so the next call sees the new time.
bool ShouldCheckCertificateExpiry(const std::string &sid, int hours) {
    return ClockDue(sid, W("LastCertExpiryCheckUtc"), hours,
                    W("Skipping certificate expiry check due to throttling (last check was %lld seconds ago)."));
}

// Applies the same throttle to renewal attempts but uses its own value, so a recent expiry check
// does not hold back a renewal.
bool ShouldAttemptCertificateRenewal(const std::string &sid, int hours) {
    return ClockDue(sid, W("LastCertRenewalAttemptUtc"), hours,
                    W("Skipping certificate renewal attempt due to throttling (last attempt was %lld seconds ago)."));
}

void RecordCertificateExpiryCheck(const std::string &sid) { RecordClock(sid, "LastCertExpiryCheckUtc"); }

void RecordCertificateRenewalAttempt(const std::string &sid) { RecordClock(sid, "LastCertRenewalAttemptUtc"); }

// Passes both strings to the enrollment call in the thread's ANSI code page and returns its code
// unchanged; TryRecoveryEnrollment treats 0 as success.
int EnrollThroughOperationService(const WString &userName, const WString &sessionId) {
    std::string user = WideToAnsi(userName), session = WideToAnsi(sessionId);
    return enroll_user_certificate_socks(user.c_str(), session.c_str());
}

// An empty session id is passed as null rather than as an empty string.
bool IsCspInfoValid(const CertLogonState &state) {
    return ValidateCspInfo(state.cspInfo, CspInfoSize(state.cspInfo), state.container,
                           state.sessionId.empty() ? nullptr : state.sessionId.c_str());
}

// Runs at most once per CertLogonState: the flag is set before anything else, so a failed attempt
// is never retried for the same state.
bool TryRecoveryEnrollment(CertLogonState &state) {
    if (state.recoveryAttempted) {
        LogMessage(W("Recovery enrollment already attempted for this serialization; skipping."));
        return false;
    }
    state.recoveryAttempted = true;
    // The old block is freed and cleared first, so after any failure below state.cspInfo is either
    // null or the new container's block, never the freed one.
    CContainer::FreeCSPInfo(state.cspInfo);
    state.cspInfo = nullptr;
    if (state.sessionId.empty()) {
        LogMessage(W("SessionId is empty. Recovery enrollment cannot be attempted."));
        return false;
    }
    std::string user = WideToUtf8(state.userName);
    // The same audit payload goes with both the failure and the completion record.
    const std::string data = R"({"provider":"QR","reason":"recovery"})";
    int code = EnrollThroughOperationService(state.userName, state.sessionId);
    if (code != 0) {
        LogMessage(W("Recovery enrollment failed. enroll_user_certificate_socks returned %d for '%s'. The enrollment failure ")
                       W("reason is in the Operation service log (KELVARO_ID_OPR_*.log)."),
                   code, state.userName.c_str());
        AppendAuditRecord("CP_ENROLLMENT_FAILED", user, "Smart card enrollment failed for " + user + ". Reason: recovery", data);
        return false;
    }
    LogMessage(W("Recovery enrollment succeeded. Re-querying container."));
    AppendAuditRecord("CP_ENROLLMENT_COMPLETED", user, "Smart card enrollment completed for " + user + ". Reason: recovery", data);
    // The container is looked up again by UPN after the enrollment succeeded.
    state.container = GetContainer(state.upn.c_str());
    if (!state.container) {
        LogMessage(W("Recovery enrollment succeeded but no container found."));
        return false;
    }
    state.cspInfo = state.container->GetCSPInfo();
    if (!IsCspInfoValid(state)) {
        LogMessage(W("Recovery enrollment produced an invalid CSP pack."));
        return false;
    }
    // The container's cached certificate is tried first; the card is read only when that
    // certificate is missing or outside its window.
    bool certValid = IsCertificateValidFromContainer(state.container) ||
                     (state.cspInfo && IsCertificateValid(state.cspInfo, state.sid.c_str(), state.accountName.c_str()));
    // The key-open check runs only once a certificate has passed. Only then are the user's
    // enrollment containers cleaned up, given the new container's name.
    if (state.cspInfo && certValid && CanOpenCspUserKey(state.cspInfo, state.sid.c_str(), state.accountName.c_str())) {
        CspNames n = Unpack(state.cspInfo);
        if (n.container && *n.container) CleanupUserEnrollmentContainers(state.accountName, n.container);
        return true;
    }
    // keyOpen reads "no" when both the CSP info and the certificate were fine, since the key open
    // is then the check that failed.
    LogMessage(W("Recovery enrollment produced an unusable container: cspInfo=%s certificateValid=%s keyOpen=%s"),
               state.cspInfo ? W("present") : W("missing"), certValid ? W("yes") : W("no"),
               state.cspInfo && certValid ? W("no") : W("not checked"));
    return false;
}

// Returns an empty string when the CSP info passes both checks, otherwise the reason. Recovery
// runs at most once, so if structural recovery already ran, a later key-open failure returns the
// second reason at once.
WString FinalCspChecks(CertLogonState &state) {
    if (!IsCspInfoValid(state)) {
        LogMessage(W("CSP pack failed final structural validation. Trying recovery enrollment."));
        if (!TryRecoveryEnrollment(state))
            return W("CSP pack failed final structural validation and recovery enrollment did not help");
    }
    // Runs on the recovered block when recovery happened above, so a recovered container has its
    // key opened a second time here.
    if (!CanOpenCspUserKey(state.cspInfo, state.sid.c_str(), state.accountName.c_str())) {
        LogMessage(W("Preflight key-open failed right before serialization. Trying recovery enrollment."));
        if (!TryRecoveryEnrollment(state))
            return W("private key could not be opened right before serialization and recovery enrollment did not help");
    }
    return WString();
}

// Treats every unit from 32 up as printable except 127, so non-ASCII characters pass.
bool IsPrintableChar(WCHAR unit) { return unit >= 32 && unit != 127; }

// Returns true only when a terminator lies within the buffer and every unit before it is
// printable. An odd byte count rounds down: 7 bytes give 3 units.
bool IsPrintableTerminatedString(const WCHAR *buffer, size_t bytes) {
    if (!buffer) return false;
    for (size_t i = 0; i < bytes / sizeof(WCHAR); ++i) {
        if (buffer[i] == 0) return true;
        if (!IsPrintableChar(buffer[i])) return false;
    }
    return false;
}
