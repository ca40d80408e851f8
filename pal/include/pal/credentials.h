// Credential Manager (CredWriteW / CredReadW / CredDeleteW / CredEnumerateW), credential text protection
// (CredProtectW / CredUnprotectW / CredIsProtectedW) and authentication buffer packing (CredPack* / CredUnPack*).
//
// Credentials belong to the account the process runs as (env PAL_ACCOUNT) and live in $PAL_ROOT/credentials.db,
// keyed by that account's SID, the type and the target name without case. Blobs are sealed with the account's
// DPAPI key, bound to the account, type and target; they are never stored in the clear. Attributes are not kept.
//
// Protected text is "@@D" followed by the base64url form of a DPAPI blob; only pal opens it.
// A packed authentication buffer is a KERB_INTERACTIVE_LOGON as Windows x64 lays it out (32-bit with
// CRED_PACK_WOW_BUFFER), string Buffer fields holding offsets from the start of the buffer.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

#define CRED_TYPE_GENERIC 1
#define CRED_TYPE_DOMAIN_PASSWORD 2
#define CRED_TYPE_DOMAIN_CERTIFICATE 3
#define CRED_TYPE_DOMAIN_VISIBLE_PASSWORD 4
#define CRED_TYPE_GENERIC_CERTIFICATE 5
#define CRED_TYPE_DOMAIN_EXTENDED 6
#define CRED_TYPE_MAXIMUM 7

#define CRED_PERSIST_NONE 0
#define CRED_PERSIST_SESSION 1
#define CRED_PERSIST_LOCAL_MACHINE 2
#define CRED_PERSIST_ENTERPRISE 3

#define CRED_FLAGS_PASSWORD_FOR_CERT 0x0001
#define CRED_FLAGS_PROMPT_NOW 0x0002
#define CRED_FLAGS_USERNAME_TARGET 0x0004
#define CRED_FLAGS_OWF_CRED_BLOB 0x0008
#define CRED_FLAGS_REQUIRE_CONFIRMATION 0x0010
#define CRED_FLAGS_WILDCARD_MATCH 0x0020
#define CRED_FLAGS_VALID_FLAGS 0xF03F

// CredWriteW flags.
#define CRED_PRESERVE_CREDENTIAL_BLOB 0x1
// CredEnumerateW flags.
#define CRED_ENUMERATE_ALL_CREDENTIALS 0x1

#define CRED_MAX_STRING_LENGTH 256
#define CRED_MAX_USERNAME_LENGTH (256 + 1 + 256)
#define CRED_MAX_GENERIC_TARGET_NAME_LENGTH 32767
#define CRED_MAX_DOMAIN_TARGET_NAME_LENGTH (256 + 1 + 80)
#define CRED_MAX_TARGETNAME_NAMESPACE_LENGTH 256
#define CRED_MAX_TARGETNAME_ATTRIBUTE_LENGTH 256
#define CRED_MAX_VALUE_SIZE 256
#define CRED_MAX_ATTRIBUTES 64
#define CRED_MAX_CREDENTIAL_BLOB_SIZE (5 * 512)

typedef struct _CREDENTIAL_ATTRIBUTEW {
    LPWSTR Keyword;
    DWORD Flags;
    DWORD ValueSize;
    LPBYTE Value;
} CREDENTIAL_ATTRIBUTEW, *PCREDENTIAL_ATTRIBUTEW;

typedef struct _CREDENTIALW {
    DWORD Flags;
    DWORD Type;
    LPWSTR TargetName;
    LPWSTR Comment;
    FILETIME LastWritten;
    DWORD CredentialBlobSize;
    LPBYTE CredentialBlob;
    DWORD Persist;
    DWORD AttributeCount;
    PCREDENTIAL_ATTRIBUTEW Attributes;
    LPWSTR TargetAlias;
    LPWSTR UserName;
} CREDENTIALW, *PCREDENTIALW;

// Flags: 0 or CRED_PRESERVE_CREDENTIAL_BLOB (keeps the stored blob). Creates or replaces the credential.
// ERROR_INVALID_PARAMETER for a missing target, a bad type or persistence, a blob over
// CRED_MAX_CREDENTIAL_BLOB_SIZE or over-long texts; ERROR_NOT_SUPPORTED for attributes; ERROR_NOT_FOUND when a
// blob is to be preserved but there is no credential.
PALAPI BOOL CredWriteW(PCREDENTIALW Credential, DWORD Flags);
// *Credential is one block freed with CredFree (null on failure). ERROR_NOT_FOUND when there is none.
PALAPI BOOL CredReadW(LPCWSTR TargetName, DWORD Type, DWORD Flags, PCREDENTIALW *Credential);
// ERROR_NOT_FOUND when there is none.
PALAPI BOOL CredDeleteW(LPCWSTR TargetName, DWORD Type, DWORD Flags);
// Filter: NULL (all) or a target name, optionally ending in "*" (prefix match). *Credential is an array of
// *Count pointers in one block freed with CredFree. ERROR_NOT_FOUND when nothing matches.
PALAPI BOOL CredEnumerateW(LPCWSTR Filter, DWORD Flags, DWORD *Count, PCREDENTIALW **Credential);
PALAPI VOID CredFree(PVOID Buffer);

typedef enum _CRED_PROTECTION_TYPE {
    CredUnprotected,
    CredUserProtection,
    CredTrustedProtection,
    CredForSystemProtection
} CRED_PROTECTION_TYPE, *PCRED_PROTECTION_TYPE;

// Protects cchCredentials characters of pszCredentials (up to a NUL among them). Size protocol: a null output or
// a *pcchMaxChars below the need gives FALSE, ERROR_INSUFFICIENT_BUFFER, *pcchMaxChars = characters needed with
// the NUL. fAsSelf TRUE seals for this account only; FALSE for this machine (as the LSA reads such text).
// Already protected text is protected again.
PALAPI BOOL CredProtectW(BOOL fAsSelf, LPWSTR pszCredentials, DWORD cchCredentials, LPWSTR pszProtectedCredentials,
                         DWORD *pcchMaxChars, CRED_PROTECTION_TYPE *ProtectionType);
// The same size protocol. Text that is not in protected form is returned unchanged; protected text that does not
// open here (damaged, another account's) gives ERROR_NOT_CAPABLE.
PALAPI BOOL CredUnprotectW(BOOL fAsSelf, LPWSTR pszProtectedCredentials, DWORD cchProtectedCredentials,
                           LPWSTR pszCredentials, DWORD *pcchMaxChars);
// CredUserProtection for text in pal's protected form, else CredUnprotected.
PALAPI BOOL CredIsProtectedW(LPWSTR pszProtectedCredentials, CRED_PROTECTION_TYPE *pProtectionType);

#define CRED_PACK_PROTECTED_CREDENTIALS 0x1
#define CRED_PACK_WOW_BUFFER 0x2
#define CRED_PACK_GENERIC_CREDENTIALS 0x4
#define CRED_PACK_ID_PROVIDER_CREDENTIALS 0x8

// Packs "DOMAIN\user" (domain and user split), "user@upn" or "user" with the password into a KERB_INTERACTIVE_LOGON
// (KerbInteractiveLogon). CRED_PACK_PROTECTED_CREDENTIALS protects the password first (unless it already is);
// CRED_PACK_GENERIC_CREDENTIALS keeps the user name whole. Size protocol: a null buffer or a small *pcb gives
// FALSE, ERROR_INSUFFICIENT_BUFFER and the bytes needed.
PALAPI BOOL CredPackAuthenticationBufferW(DWORD dwFlags, LPWSTR pszUserName, LPWSTR pszPassword,
                                          PBYTE pPackedCredentials, DWORD *pcbPackedCredentials);
// Reads a packed KERB_INTERACTIVE_LOGON or KERB_INTERACTIVE_UNLOCK_LOGON. Without a domain buffer the user name
// comes out as "DOMAIN\user". CRED_PACK_PROTECTED_CREDENTIALS opens a protected password. Counts are characters
// with the NUL; when any buffer is missing or small, every count is set to its need and the result is FALSE with
// ERROR_INSUFFICIENT_BUFFER. A record whose offsets or lengths leave the buffer gives ERROR_INVALID_PARAMETER;
// certificate logons ERROR_NOT_SUPPORTED.
PALAPI BOOL CredUnPackAuthenticationBufferW(DWORD dwFlags, PVOID pAuthBuffer, DWORD cbAuthBuffer, LPWSTR pszUserName,
                                            DWORD *pcchMaxUserName, LPWSTR pszDomainName, DWORD *pcchMaxDomainName,
                                            LPWSTR pszPassword, DWORD *pcchMaxPassword);

// CredUIPromptForWindowsCredentials flags, which a credential provider gets as SetUsageScenario's dwFlags at
// CPUS_CREDUI.
#define CREDUIWIN_GENERIC 0x00000001
#define CREDUIWIN_CHECKBOX 0x00000002
#define CREDUIWIN_AUTHPACKAGE_ONLY 0x00000010
#define CREDUIWIN_IN_CRED_ONLY 0x00000020
#define CREDUIWIN_ENUMERATE_ADMINS 0x00000100
#define CREDUIWIN_ENUMERATE_CURRENT_USER 0x00000200
#define CREDUIWIN_SECURE_PROMPT 0x00001000
#define CREDUIWIN_PACK_32_WOW 0x10000000

// Generic names (UNICODE build).
#define CREDENTIAL CREDENTIALW
#define PCREDENTIAL PCREDENTIALW
#define CREDENTIAL_ATTRIBUTE CREDENTIAL_ATTRIBUTEW
#define PCREDENTIAL_ATTRIBUTE PCREDENTIAL_ATTRIBUTEW
#define CredWrite CredWriteW
#define CredRead CredReadW
#define CredDelete CredDeleteW
#define CredEnumerate CredEnumerateW
#define CredProtect CredProtectW
#define CredUnprotect CredUnprotectW
#define CredIsProtected CredIsProtectedW
#define CredPackAuthenticationBuffer CredPackAuthenticationBufferW
#define CredUnPackAuthenticationBuffer CredUnPackAuthenticationBufferW
