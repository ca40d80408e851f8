// The smart-card logon library's side of the product's LSA package "TARNWICKAP": stored credentials (an
// account's RID, password and the certificate that stands for it), the choice of the authentication package for
// a serialization, RID and account-name lookups, the library's replaceable allocator and impersonation hooks, and
// the checked builders of counted strings.
#pragma once

#include <windows.h>
#include <ntsecapi.h>
#include <wincrypt.h>

// ---- stored-credential messages (LsaCallAuthenticationPackage submit buffer, 64-bit little-endian) ----
#define TARNWICK_MSG_CREATE 0
#define TARNWICK_MSG_REMOVE 2
#define TARNWICK_MSG_HAS 3
#define TARNWICK_MSG_REMOVE_ALL 4
#define TARNWICK_MSG_RID_FROM_CERTIFICATE 5

#define TARNWICK_MSG_OFFSET_TYPE 0
#define TARNWICK_MSG_OFFSET_STATUS 4
#define TARNWICK_MSG_OFFSET_RID 8
#define TARNWICK_MSG_OFFSET_PASSWORD 16
#define TARNWICK_MSG_OFFSET_PASSWORD_WORD 24
#define TARNWICK_MSG_OFFSET_CERTIFICATE 32
#define TARNWICK_MSG_OFFSET_CERTIFICATE_LENGTH 40
#define TARNWICK_MSG_OFFSET_OPTION 64
#define TARNWICK_MSG_HEADER_SIZE 72

#define TARNWICK_PACKAGE_NAME "TARNWICKAP"

// Each creates, queries or removes the stored credential of an account (user name NULL: the account of the
// calling process) in the package. BOOL results; the Win32 last error is set on every return and carries the
// package's own status unchanged when it refuses.
BOOL LsaTARNWICKCreateStoredCredential(LPCWSTR szUsername, LPCWSTR szPassword, PCCERT_CONTEXT pContext, DWORD dwOption);
BOOL LsaTARNWICKRemoveStoredCredential(LPCWSTR szUsername);
BOOL LsaTARNWICKHasStoredCredential(LPCWSTR szUsername);
BOOL LsaTARNWICKRemoveAllStoredCredential();
// The RID of the account the certificate is stored for; 0 when none (last error says why).
DWORD LsaTARNWICKGetRIDFromStoredCredential(PCCERT_CONTEXT pContext);

// ---- accounts ----
// The last sub-authority of the account's SID; 0 on failure.
DWORD GetRidFromUsername(LPCWSTR szUsername);
// The RID of the user of the calling process's token; 0 on failure.
DWORD GetCurrentRid();
// A TARNWICKAlloc copy of the name of the local account whose user id is dwRid (free with TARNWICKFree); NULL
// when there is none (last error 0) or the enumeration failed.
LPWSTR GetUsernameFromRid(DWORD dwRid);
// Whether the user belongs (directly or not) to the local group named as the built-in Administrators group.
BOOL IsAdmin(LPCWSTR szUsername);
// Whether the user name of the current session is exactly szUsername.
BOOL IsCurrentUser(LPCWSTR szUsername);

// The package id for a serialization: "Negotiate" in the Remote Desktop client (image name ending with
// "mstsc.exe", without case), else "TARNWICKAP". A failed connection or lookup comes back as HRESULT_FROM_NT.
HRESULT RetrieveSerializationAuthPackage(ULONG *pulAuthPackage);

// ---- the library's allocator and impersonation, replaceable by an embedding process ----
typedef PVOID (*PTARNWICK_ALLOC_HOOK)(SIZE_T cbSize);
typedef VOID (*PTARNWICK_FREE_HOOK)(PVOID pv);
typedef BOOL (*PTARNWICK_IMPERSONATION_HOOK)(VOID);

// Sizes of 4 GiB or more are refused (NULL, ERROR_NOT_ENOUGH_MEMORY) rather than cut to 32 bits.
PVOID TARNWICKAlloc(LPCSTR szFile, DWORD dwLine, LPCSTR szFunction, SIZE_T cbSize);
VOID TARNWICKFree(LPCSTR szFile, DWORD dwLine, LPCSTR szFunction, PVOID pv);
// With an impersonation hook installed: calls it (TRUE otherwise).
BOOL TARNWICKImpersonate();
// With an impersonation hook installed: the thread returns to its own token (TRUE otherwise).
BOOL TARNWICKRevertToSelf();
VOID SetAllocHook(PTARNWICK_ALLOC_HOOK pHook);
VOID SetFreeHook(PTARNWICK_FREE_HOOK pHook);
VOID SetImpersonationHook(PTARNWICK_IMPERSONATION_HOOK pHook);

#define TARNWICK_ALLOC(cb) TARNWICKAlloc(__FILE__, __LINE__, __func__, (cb))
#define TARNWICK_FREE(pv) TARNWICKFree(__FILE__, __LINE__, __func__, (pv))

// ---- counted strings ----
// Length = characters, MaximumLength = characters + 1, Buffer = the text (not copied). E_INVALIDARG for NULL
// or a text without a terminator within 65,535 characters.
HRESULT InitLsaString(PLSA_STRING pszDestinationString, PCSTR pszSourceString);
// Length = MaximumLength = 2 x characters, Buffer = the text. E_INVALIDARG for NULL or no terminator within
// 65,535 characters; 32,768 characters or more: HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW) with Length 0xFFFF
// (MaximumLength 0, Buffer NULL).
HRESULT InitUnicodeStringChecked(PCWSTR pwzSource, PUNICODE_STRING pus);
// Characters before the terminator, bounded by 65,535; E_INVALIDARG and 0 when none is found within the bound.
// The second argument is not used.
HRESULT GetWideStringLength(PCWSTR pwz, DWORD dwUnused, SIZE_T *pcch);
HRESULT GetAnsiStringLength(PCSTR psz, DWORD dwUnused, SIZE_T *pcch);

// ---- operations for the package side and diagnostics ----
// TRUE when "TARNWICKAP" is known to the LSA.
BOOL IsTarnwickPackageInstalled();
// Sends the user's RID as a bare 4-byte message and returns the package's reply (LsaFreeReturnBuffer). An account
// query failure gives its code | 0x800C0000, otherwise HRESULT_FROM_NT of the last LSA status.
HRESULT CallPackageWithRid(LPCWSTR szUsername, PVOID *ppReturnBuffer, PULONG pcbReturnBuffer);
// Traces a certificate-unlock logon with absolute pointers (the PIN's length only, never its text).
VOID TARNWICKDebugPrintTARNWICKUnlockLogonStruct(UCHAR dwLevel, PKERB_CERTIFICATE_UNLOCK_LOGON pLogon);
// Turns the offsets in a packed certificate logon (message type 13 or 15) of SubmitBufferLength bytes into
// addresses inside it. STATUS_INVALID_PARAMETER for NULL. STATUS_INVALID_PARAMETER_3 (0xC00000F1) for a buffer
// shorter than the 80-byte header (nothing read or written), another message type, a text that does not fit
// (CheckPackedString) or CSP data outside the buffer, at an odd offset or with a length at offset 0; then the
// three texts and the CSP data are cleared (NULL, no length), so no offset passes for an address. Else 0.
NTSTATUS RemapPointer(PKERB_CERTIFICATE_UNLOCK_LOGON pUnlockLogon, PVOID ClientBufferBase, ULONG SubmitBufferLength);
// A packed certificate-unlock logon (CoTaskMem): domain, user name, PIN and the CSP information behind the
// 80-byte header, Buffer fields as offsets.
HRESULT PackCertificateUnlockLogon(const KERB_CERTIFICATE_UNLOCK_LOGON *pkiulIn,
                                   const KERB_SMARTCARD_CSP_INFO *pCspInfo, BYTE **prgb, DWORD *pcb);
// Copies the source's bytes to pbDest and describes them in *pDest.
VOID CopyPackedUnicodeString(const UNICODE_STRING *pSource, BYTE *pbDest, PUNICODE_STRING pDest);
