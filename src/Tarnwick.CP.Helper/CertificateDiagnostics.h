// Texts that make certificate and trust failures readable in the trace log. Every helper keeps the caller's
// Win32 last error, so a caller can log between a failing call and its own GetLastError.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include "wide_string.h"

// Saves the thread's last error and puts it back when the scope ends, on every path.
class LastErrorGuard {
public:
    LastErrorGuard() : saved_(GetLastError()) {}
    ~LastErrorGuard() { SetLastError(saved_); }
    LastErrorGuard(const LastErrorGuard &) = delete;
    LastErrorGuard &operator=(const LastErrorGuard &) = delete;

private:
    DWORD saved_;
};

// "0x%08X", then a blank and the system's message for the code without its trailing line breaks, blanks and
// full stops; the hexadecimal part alone when the system has no message.
WString FormatErrorCodeText(DWORD code);

// "YYYY-MM-DD hh:mm:ssZ", or "?" when the time does not convert.
WString FormatFileTimeUtc(const FILETIME &time);

// Two upper-case hexadecimal digits a byte, no separators; reverse takes the bytes from the last to the first.
WString BytesToHexText(const BYTE *bytes, DWORD count, bool reverse);

// The simple display name of the subject (flags 0) or the issuer (CERT_NAME_ISSUER_FLAG); "?" when empty.
WString GetCertificateDisplayName(PCCERT_CONTEXT certificate, DWORD flags);

// "subject='..' issuer='..' serial=.. thumbprint=.. notBefore=.. notAfter=..", or "<no certificate>".
WString DescribeCertificate(PCCERT_CONTEXT certificate);

// The enhanced key usage identifiers joined by ","; "any (no EKU extension)" when the certificate is good for
// every usage, "none" when it is good for none, "? (<error>)" when they cannot be read.
WString DescribeCertificateEku(PCCERT_CONTEXT certificate);

// "NO_ERROR" for 0; otherwise the names of the known chain error bits joined by "|", then unknown bits as
// "0x%08X".
WString DescribeChainTrustStatus(DWORD errorStatus);

// "<tag>: <text> <certificate> eku=<usages>".
void LogCertificateDiagnostic(LPCWSTR tag, LPCWSTR text, PCCERT_CONTEXT certificate);

// The chain's status, then every element that carries an error.
void LogCertificateChain(LPCWSTR tag, PCCERT_CHAIN_CONTEXT chain);

// "IsTrustedCertificate: base chain policy failed: <error>".
void LogTrustPolicyFailure(DWORD code);
