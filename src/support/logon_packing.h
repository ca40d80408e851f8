// Logon packing: turns a domain, user name and secret into the self-contained logon blocks a credential hands to
// LogonUI (offsets instead of pointers, Windows x64 layout), and such a block back into usable form.
#pragma once

#include <windows.h>
#include <ntsecapi.h>
#include <credentialprovider.h>

// Three UNICODE_STRINGs over the caller's texts (not copied; they must outlive the record). Message type:
// CPUS_LOGON and CPUS_CREDUI 2, CPUS_UNLOCK_WORKSTATION 7; any other usage E_FAIL. *pkiul is written only on S_OK.
HRESULT KerbInteractiveUnlockLogonInit(PCWSTR pwzDomain, PCWSTR pwzUsername, PCWSTR pwzPassword,
                                       CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, KERB_INTERACTIVE_UNLOCK_LOGON *pkiul);
// One CoTaskMem block: the 64-byte header, then domain, user and password; Buffer fields hold offsets.
HRESULT KerbInteractiveUnlockLogonPack(const KERB_INTERACTIVE_UNLOCK_LOGON &rkiulIn, BYTE **prgb, DWORD *pcb);

// As above over domain, user and PIN; message type 15 for CPUS_UNLOCK_WORKSTATION, else 13.
HRESULT TARNWICKUnlockLogonInit(PCWSTR pwzDomain, PCWSTR pwzUsername, PCWSTR pwzPin,
                                CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, KERB_CERTIFICATE_UNLOCK_LOGON *pkiul);
// What packing a certificate unlock logon came to, for the caller's own trace lines.
struct CertificatePackOutcome {
    enum Result { Packed, NullInput, BadCspInfo, OutOfMemory } result = Packed;
    DWORD blockBytes = 0;  // the block's size, also when it could not be allocated
    DWORD cspBytes = 0;    // the CSP information's length within it
};
// One CoTaskMem block: the 80-byte header, domain, user, PIN, then the CSP information block (its first word,
// dwCspInfoLen, bytes). cbCspInfo is the size of the caller's CSP block: a dwCspInfoLen beyond it is refused
// (E_INVALIDARG), as are null arguments; a failed allocation gives E_OUTOFMEMORY. Writes no trace line: each
// deliverable traces the outcome in its own words.
HRESULT PackCertificateUnlockLogon(const KERB_CERTIFICATE_UNLOCK_LOGON &rkiulIn, const KERB_SMARTCARD_CSP_INFO *pCspInfo,
                                   DWORD cbCspInfo, BYTE **prgb, DWORD *pcb, CertificatePackOutcome *outcome);
// The QR tile's build of the packing: as above, tracing each step.
HRESULT TARNWICKUnlockLogonPackEx(const KERB_CERTIFICATE_UNLOCK_LOGON &rkiulIn, const KERB_SMARTCARD_CSP_INFO *pCspInfo,
                                  DWORD cbCspInfo, BYTE **prgb, DWORD *pcb);

// A CoTaskMem copy of the password, protected with CredProtectW unless it already is or the usage is CPUS_CREDUI.
// NULL or empty gives a copy of "". *ppwzProtectedPassword is NULL on failure.
HRESULT ProtectIfNecessaryAndCopyPassword(PCWSTR pwzPassword, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                          PWSTR *ppwzProtectedPassword);

// Overwrites a CoTaskMem text (a password or PIN, protected or not) with zeros and frees it; null is fine.
void WipeAndCoTaskMemFree(PWSTR text);

// The LSA id of the "Negotiate" package.
HRESULT RetrieveNegotiateAuthPackage(ULONG *pulAuthPackage);

// Where a counted string of a packed block (its Buffer holding an offset from the block's start) stands against
// a block of cb bytes, checked without overflow and in this order: offset + MaximumLength past the end; offset +
// Length past the end; malformed (an odd offset or length, Length above MaximumLength, or characters at offset 0,
// which would become a NULL buffer).
enum class PackedStringFit { Fits, MaximumPastEnd, LengthPastEnd, Malformed };
PackedStringFit CheckPackedString(const UNICODE_STRING &s, DWORD cb);

// Turns the offsets of a packed interactive-unlock block into pointers into it (offset 0: NULL). A block under
// 64 bytes, or a string that does not fit it (CheckPackedString), is left unchanged and false is returned.
bool UnpackUnlockLogonInPlace(KERB_INTERACTIVE_UNLOCK_LOGON *pkiul, DWORD cb);

// Repacks a buffer from a 32-bit credential prompt into the native layout: a LocalAlloc block (LocalFree).
HRESULT RepackWowLogonBuffer(const BYTE *rgbWow, DWORD cbWow, BYTE **prgbRepacked, DWORD *pcbRepacked);

// "domain\user" on the process heap (HeapFree); NULL on failure.
HRESULT FormatDomainUser(PCWSTR pwszDomain, PCWSTR pwszUsername, PWSTR *ppwszDomainUser);

// A CoTaskMem descriptor with its own CoTaskMem label; NULL on failure.
HRESULT DuplicateFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR &rcpfd,
                                 CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR **ppcpfd);
// The same copy into the caller's descriptor, untouched on failure.
HRESULT CopyFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR &rcpfdSrc,
                            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *pcpfdDest);

// Length = MaximumLength = 2 x characters, Buffer = the text. NULL: E_INVALIDARG; 32,768 characters or more:
// HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW).
HRESULT InitUnicodeStringFromWide(PCWSTR pwz, UNICODE_STRING *pus);
