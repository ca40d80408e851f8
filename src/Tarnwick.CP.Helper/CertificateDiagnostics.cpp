// Certificate and trust texts for the trace log; each helper keeps the caller's last error.
#include "CertificateDiagnostics.h"

#include <strsafe.h>

#include <vector>

#include "trace_log.h"
#include "wide_string.h"

namespace {

// "0x" and eight upper-case hexadecimal digits; 16 characters hold those 10 and the terminator.
WString HexCode(DWORD code) {
    WCHAR text[16];
    StringCchPrintfW(text, ARRAYSIZE(text), W("0x%08X"), static_cast<unsigned>(code));
    return text;
}

// One chain error bit and the name it prints as in DescribeChainTrustStatus.
struct TrustBit {
    DWORD bit;
    const WCHAR *name;
};

// The chain error bits in the order their names are joined.
const TrustBit kTrustBits[] = {
    {0x1, W("IS_NOT_TIME_VALID")},
    {0x2, W("IS_NOT_TIME_NESTED")},
    {0x4, W("IS_REVOKED")},
    {0x8, W("IS_NOT_SIGNATURE_VALID")},
    {0x10, W("IS_NOT_VALID_FOR_USAGE")},
    {0x20, W("IS_UNTRUSTED_ROOT")},
    {0x40, W("REVOCATION_STATUS_UNKNOWN")},
    {0x80, W("IS_CYCLIC")},
    {0x100, W("INVALID_EXTENSION")},
    {0x200, W("INVALID_POLICY_CONSTRAINTS")},
    {0x400, W("INVALID_BASIC_CONSTRAINTS")},
    {0x800, W("INVALID_NAME_CONSTRAINTS")},
    {0x1000, W("HAS_NOT_SUPPORTED_NAME_CONSTRAINT")},
    {0x2000, W("HAS_NOT_DEFINED_NAME_CONSTRAINT")},
    {0x4000, W("HAS_NOT_PERMITTED_NAME_CONSTRAINT")},
    {0x8000, W("HAS_EXCLUDED_NAME_CONSTRAINT")},
    {0x1000000, W("IS_OFFLINE_REVOCATION")},
    {0x2000000, W("NO_ISSUANCE_CHAIN_POLICY")},
    {0x4000000, W("IS_EXPLICIT_DISTRUST")},
    {0x8000000, W("HAS_NOT_SUPPORTED_CRITICAL_EXT")},
    {0x100000, W("HAS_WEAK_SIGNATURE")},
    {0x10000, W("IS_PARTIAL_CHAIN")},
    {0x20000, W("CTL_IS_NOT_TIME_VALID")},
    {0x40000, W("CTL_IS_NOT_SIGNATURE_VALID")},
    {0x80000, W("CTL_IS_NOT_VALID_FOR_USAGE")},
};

}  // namespace

WString FormatErrorCodeText(DWORD code) {
    // The guard hides the FormatMessageW and LocalFree calls from the caller's GetLastError.
    LastErrorGuard guard;
    WString text = HexCode(code);
    LPWSTR message = nullptr;
    // FormatMessageW allocates the message with LocalAlloc; n is its length in characters without
    // the terminator, and 0 means the system has no text for the code.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    if (n && message) {
        WString body(message, n);
        // System messages end in a full stop and a line break; trimming them leaves, for example,
        // "0x00000005 Access is denied".
        while (!body.empty() &&
               (body.back() == W('\r') || body.back() == W('\n') || body.back() == W(' ') || body.back() == W('.')))
            body.pop_back();
        if (!body.empty()) text += W(" ") + body;
    }
    if (message) LocalFree(message);
    return text;
}

WString FormatFileTimeUtc(const FILETIME &time) {
    LastErrorGuard guard;
    SYSTEMTIME st;
    // A FILETIME beyond what SYSTEMTIME can express fails the conversion and prints as "?".
    if (!FileTimeToSystemTime(&time, &st)) return W("?");
    WCHAR text[32];
    StringCchPrintfW(text, ARRAYSIZE(text), W("%04u-%02u-%02u %02u:%02u:%02uZ"), st.wYear, st.wMonth, st.wDay, st.wHour,
                     st.wMinute, st.wSecond);
    return text;
}

WString BytesToHexText(const BYTE *bytes, DWORD count, bool reverse) {
    LastErrorGuard guard;
    static const WCHAR kDigits[] = W("0123456789ABCDEF");
    WString text;
    if (!bytes) return text;
    // Two characters per byte; a count of 0 leaves the text empty, as a null pointer does.
    text.reserve(size_t(count) * 2);
    for (DWORD i = 0; i < count; ++i) {
        // With reverse set, the last byte comes first, which turns the little-endian SerialNumber
        // blob of CERT_INFO into the usual big-endian reading; bytes 01 A0 print as "A001".
        BYTE b = bytes[reverse ? count - 1 - i : i];
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

WString GetCertificateDisplayName(PCCERT_CONTEXT certificate, DWORD flags) {
    LastErrorGuard guard;
    WCHAR name[256] = {};
    if (certificate)
        CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name, ARRAYSIZE(name));
    // No certificate or an empty name both print as "?".
    return name[0] ? WString(name) : WString(W("?"));
}

WString DescribeCertificate(PCCERT_CONTEXT certificate) {
    LastErrorGuard guard;
    if (!certificate || !certificate->pCertInfo) return W("<no certificate>");
    const CERT_INFO *info = certificate->pCertInfo;
    // The CERT_HASH_PROP_ID property is the 20-byte SHA-1 hash; a failure or a different size
    // prints "?".
    BYTE hash[20];
    DWORD cb = sizeof hash;
    WString thumbprint =
        CertGetCertificateContextProperty(certificate, CERT_HASH_PROP_ID, hash, &cb) && cb == sizeof hash
            ? BytesToHexText(hash, cb, false)
            : WString(W("?"));
    return W("subject='") + GetCertificateDisplayName(certificate, 0) + W("' issuer='") +
           GetCertificateDisplayName(certificate, CERT_NAME_ISSUER_FLAG) + W("' serial=") +
           BytesToHexText(info->SerialNumber.pbData, info->SerialNumber.cbData, true) + W(" thumbprint=") + thumbprint +
           W(" notBefore=") + FormatFileTimeUtc(info->NotBefore) + W(" notAfter=") + FormatFileTimeUtc(info->NotAfter);
}

WString DescribeCertificateEku(PCCERT_CONTEXT certificate) {
    LastErrorGuard guard;
    if (!certificate) return W("?");
    // CRYPT_E_NOT_FOUND means the certificate has neither an EKU extension nor an EKU property,
    // which counts as good for every usage.
    auto unreadable = [](DWORD error) {
        return error == static_cast<DWORD>(CRYPT_E_NOT_FOUND) ? WString(W("any (no EKU extension)"))
                                                              : W("? (") + FormatErrorCodeText(error) + W(")");
    };
    DWORD cb = 0;
    if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &cb)) return unreadable(GetLastError());
    std::vector<BYTE> buffer;
    try {
        // The sizing call may report 0; the buffer still holds at least the structure, so
        // cUsageIdentifier can be read after the second call.
        buffer.resize(cb ? cb : sizeof(CERT_ENHKEY_USAGE));
    } catch (...) {
        return W("?");
    }
    auto usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
    cb = static_cast<DWORD>(buffer.size());
    // Cleared so that the check below sees only what the second call sets.
    SetLastError(ERROR_SUCCESS);
    if (!CertGetEnhancedKeyUsage(certificate, 0, usage, &cb)) return unreadable(GetLastError());
    // With no identifiers, CRYPT_E_NOT_FOUND as last error means good for every usage, while no
    // error means the certificate is limited to no usage at all.
    if (usage->cUsageIdentifier == 0)
        return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND) ? WString(W("any (no EKU extension)"))
                                                                       : WString(W("none"));
    WString text;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        if (i) text += W(",");
        // Object identifiers are ASCII, so each byte widens directly into one wide character.
        for (const char *p = usage->rgpszUsageIdentifier[i]; p && *p; ++p) text += static_cast<WCHAR>(*p);
    }
    return text;
}

WString DescribeChainTrustStatus(DWORD errorStatus) {
    LastErrorGuard guard;
    if (errorStatus == 0) return W("NO_ERROR");
    WString text;
    // unknown starts as the whole status and loses each known bit, so only bits missing from the
    // table remain; 0x10000021 gives "IS_NOT_TIME_VALID|IS_UNTRUSTED_ROOT|0x10000000".
    DWORD unknown = errorStatus;
    for (const TrustBit &t : kTrustBits) {
        if (!(errorStatus & t.bit)) continue;
        if (!text.empty()) text += W("|");
        text += t.name;
        unknown &= ~t.bit;
    }
    if (unknown) {
        if (!text.empty()) text += W("|");
        text += HexCode(unknown);
    }
    return text;
}

void LogCertificateDiagnostic(LPCWSTR tag, LPCWSTR text, PCCERT_CONTEXT certificate) {
    LastErrorGuard guard;
    // A null tag or text prints as empty; a null certificate prints as "<no certificate>" with eku
    // "?".
    LogMessage(W("%s: %s %s eku=%s"), tag ? tag : W(""), text ? text : W(""), DescribeCertificate(certificate).c_str(),
               DescribeCertificateEku(certificate).c_str());
}

void LogCertificateChain(LPCWSTR tag, PCCERT_CHAIN_CONTEXT chain) {
    LastErrorGuard guard;
    if (!tag) tag = W("");
    if (!chain) {
        LogMessage(W("%s: no chain context"), tag);
        return;
    }
    // The first line gives the combined status of the whole chain context; the loop then logs each
    // element whose own status is nonzero.
    LogMessage(W("%s: chain errorStatus=0x%08X (%s) infoStatus=0x%08X chains=%lu"), tag,
               chain->TrustStatus.dwErrorStatus, DescribeChainTrustStatus(chain->TrustStatus.dwErrorStatus).c_str(),
               chain->TrustStatus.dwInfoStatus, chain->cChain);
    for (DWORD c = 0; c < chain->cChain; ++c) {
        const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[c];
        if (!simple) continue;
        for (DWORD e = 0; e < simple->cElement; ++e) {
            const CERT_CHAIN_ELEMENT *element = simple->rgpElement[e];
            // Elements with a zero error status are left out of the log, as are null entries.
            if (!element || element->TrustStatus.dwErrorStatus == 0) continue;
            LogMessage(W("%s: chain[%lu] element[%lu] errorStatus=0x%08X (%s) %s"), tag, c, e,
                       element->TrustStatus.dwErrorStatus,
                       DescribeChainTrustStatus(element->TrustStatus.dwErrorStatus).c_str(),
                       DescribeCertificate(element->pCertContext).c_str());
        }
    }
}

void LogTrustPolicyFailure(DWORD code) {
    LastErrorGuard guard;
    // Both names are fixed, so the line always reads "IsTrustedCertificate: base chain policy
    // failed: " followed by the code's text.
    LogMessage(W("%s: %s failed: %s"), W("IsTrustedCertificate"), W("base chain policy"),
               FormatErrorCodeText(code).c_str());
}
