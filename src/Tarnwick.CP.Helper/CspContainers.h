// The key containers of the TPM virtual smart card around a certificate logon and an enrolment: reading and
// checking a CSP information block, finding the containers a user's enrolment may reuse or must remove, and running
// CSP calls as the user whose containers they touch.
#pragma once

#include <windows.h>
#include <ntsecapi.h>
#include <wincrypt.h>

#include <vector>

#include "wide_string.h"

class CContainer;

// The card CSP every container of the TPM virtual smart card lives in.
#define SMARTCARD_PROVIDER_NAME W("Microsoft Base Smart Card Crypto Provider")

// ---- names and certificates on the card ----

// "\\.\<reader>\<container>", or "\\.\<reader>\" without a container: names that reach that card only.
WString ReaderQualifiedName(LPCWSTR reader, LPCWSTR container);
// The next name of a PP_ENUMCONTAINERS enumeration (converted from the ANSI code page); false at the end (last error
// ERROR_NO_MORE_ITEMS) or on an error. A name that does not convert comes back empty.
bool NextContainerName(HCRYPTPROV prov, bool first, WString &name);
// The subject alternative name extension, decoded (free with LocalFree); null when absent or unreadable.
PCERT_ALT_NAME_INFO DecodeSubjectAltName(PCCERT_CONTEXT pCertContext);
// The text of an other-name value (any string type); false when it is not text.
bool ReadOtherNameText(const CERT_OTHER_NAME &name, WString &text);

// ---- CSP information blocks ----
// cbCspInfo is the size of the caller's buffer: a block whose dwCspInfoLen exceeds it, an offset outside the block,
// or a name without its terminator inside the block yields no name.

// Clears every out parameter given, then points provider and container into the block's names and copies the key
// spec (when the header fits cbCspInfo).
void UnpackCspInfo(const KERB_SMARTCARD_CSP_INFO *pCspInfo, DWORD cbCspInfo, LPCWSTR *ppszProvider,
                   LPCWSTR *ppszContainer, DWORD *pdwKeySpec);

// TRUE when the block names the Base Smart Card provider and a "tp-" container that is not the SessionId value and,
// with a selected container, that container. Each refusal is logged.
bool ValidateCspInfo(const KERB_SMARTCARD_CSP_INFO *pCspInfo, DWORD cbCspInfo, CContainer *pSelected,
                     LPCWSTR szSessionId);

// ---- principals ----

// Leading and trailing white space removed.
WString TrimWideWhitespace(const WString &text);
// Trimmed, lower-cased, without one "upn:", "email:" or "rfc822:" prefix and without a "upn=", "email=" or "rfc822="
// key, trimmed again.
WString StripPrincipalPrefix(const WString &text);
// The principal itself, the UPN the account lookup finds for it, and "<DNS domain>\<principal>" when joined.
std::vector<WString> BuildPrincipalCandidates(const WString &principal);
// The subject alternative name's other-names that read as text and its e-mail names, joined by ';'.
WString GetCertificateSanNames(PCCERT_CONTEXT pCertContext);
// TRUE when the name is not empty after normalising and equals a normalised candidate.
bool SanMatchesPrincipalCandidates(const std::vector<WString> &candidates, const WString &name);

// ---- enrolment containers ----

struct EnrollmentContainerEntry {
    WString provider;   // always SMARTCARD_PROVIDER_NAME
    WString container;  // "tp-..."
    FILETIME notAfter;  // of the container's certificate (UTC)
    bool expired;       // notAfter not later than the start of the search
    WString reader;     // the card's reader, for calls that must reach that card only
    std::vector<BYTE> certificate;  // the container's certificate (DER)
};

// The user's containers on the card (AT_SIGNATURE certificates whose subject alternative name names the principal),
// latest NotAfter first. TRUE when there is one.
bool FindUserContainersForEnrollment(const WString &principal, std::vector<EnrollmentContainerEntry> &entries);
// The first of that list, expired or not.
bool FindNewestUserContainerForEnrollment(const WString &principal, WString &provider, WString &container);
// Deletes every container of the user except the one to keep (compared without case), after presenting the card PIN.
void CleanupUserEnrollmentContainers(const WString &user, const WString &keep);

// ---- acting as the user ----

// A duplicated impersonation token of the session user with that SID (Active, Connected or Disconnected sessions);
// without a usable SID, of the session user with that name and, when given, that domain (both without case).
// Null when there is none; the caller closes it.
HANDLE FindUserSessionToken(LPCWSTR szUserSid, LPCWSTR szUserName, LPCWSTR szUserDomain);

// Impersonates the user for the scope's life on the calling thread; CSP calls run as the process account when no
// session token is found.
class CspUserImpersonationScope {
public:
    CspUserImpersonationScope(LPCWSTR szUserSid, LPCWSTR szUserName, LPCWSTR szUserDomain = nullptr);
    ~CspUserImpersonationScope();
    CspUserImpersonationScope(const CspUserImpersonationScope &) = delete;
    CspUserImpersonationScope &operator=(const CspUserImpersonationScope &) = delete;
    bool IsImpersonating() const { return impersonating_; }

private:
    bool impersonating_ = false;
    HANDLE token_ = nullptr;
};
