// Accounts of the simulated machine: SIDs, account lookups, LSA name lookups, the process token's user, the
// domain membership and domain controller location.
//
// The machine keeps its accounts in $PAL_ROOT/accounts.db: local users (S-1-5-21-<machine>-<rid>), users of the
// domain the machine has joined (S-1-5-21-<domain>-<rid>, with a UPN), and answers for the well-known SIDs. The
// machine tool (winmachine account / domain) fills it through the Pal* functions at the end of this header.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/registry.h"  // ACCESS_MASK
#include "pal/security.h"

// ---- SIDs ----
#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SID_RECOMMENDED_SUB_AUTHORITIES 1
#define SECURITY_MAX_SID_SIZE 68
#define SECURITY_MAX_SID_STRING_CHARACTERS 187

typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[SID_RECOMMENDED_SUB_AUTHORITIES];
} SID, *PISID;

#define SECURITY_NULL_SID_AUTHORITY {0, 0, 0, 0, 0, 0}
#define SECURITY_WORLD_SID_AUTHORITY {0, 0, 0, 0, 0, 1}
#define SECURITY_LOCAL_SID_AUTHORITY {0, 0, 0, 0, 0, 2}
#define SECURITY_CREATOR_SID_AUTHORITY {0, 0, 0, 0, 0, 3}
#define SECURITY_NT_AUTHORITY {0, 0, 0, 0, 0, 5}
#define SECURITY_MANDATORY_LABEL_AUTHORITY {0, 0, 0, 0, 0, 16}

#define SECURITY_NULL_RID 0x00000000L
#define SECURITY_WORLD_RID 0x00000000L
#define SECURITY_LOCAL_RID 0x00000000L
#define SECURITY_CREATOR_OWNER_RID 0x00000000L
#define SECURITY_CREATOR_GROUP_RID 0x00000001L
#define SECURITY_DIALUP_RID 0x00000001L
#define SECURITY_NETWORK_RID 0x00000002L
#define SECURITY_BATCH_RID 0x00000003L
#define SECURITY_INTERACTIVE_RID 0x00000004L
#define SECURITY_LOGON_IDS_RID 0x00000005L
#define SECURITY_SERVICE_RID 0x00000006L
#define SECURITY_ANONYMOUS_LOGON_RID 0x00000007L
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000BL
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_LOCAL_SERVICE_RID 0x00000013L
#define SECURITY_NETWORK_SERVICE_RID 0x00000014L
#define SECURITY_NT_NON_UNIQUE 0x00000015L
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define DOMAIN_USER_RID_ADMIN 0x000001F4L
#define DOMAIN_USER_RID_GUEST 0x000001F5L
#define DOMAIN_GROUP_RID_ADMINS 0x00000200L
#define DOMAIN_GROUP_RID_USERS 0x00000201L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L
#define DOMAIN_ALIAS_RID_GUESTS 0x00000222L

typedef enum _SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
    SidTypeLogonSession
} SID_NAME_USE, *PSID_NAME_USE;

typedef enum _WELL_KNOWN_SID_TYPE {
    WinNullSid = 0,
    WinWorldSid = 1,
    WinLocalSid = 2,
    WinCreatorOwnerSid = 3,
    WinCreatorGroupSid = 4,
    WinCreatorOwnerServerSid = 5,
    WinCreatorGroupServerSid = 6,
    WinNtAuthoritySid = 7,
    WinDialupSid = 8,
    WinNetworkSid = 9,
    WinBatchSid = 10,
    WinInteractiveSid = 11,
    WinServiceSid = 12,
    WinAnonymousSid = 13,
    WinProxySid = 14,
    WinEnterpriseControllersSid = 15,
    WinSelfSid = 16,
    WinAuthenticatedUserSid = 17,
    WinRestrictedCodeSid = 18,
    WinTerminalServerSid = 19,
    WinRemoteLogonIdSid = 20,
    WinLogonIdsSid = 21,
    WinLocalSystemSid = 22,
    WinLocalServiceSid = 23,
    WinNetworkServiceSid = 24,
    WinBuiltinDomainSid = 25,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinBuiltinGuestsSid = 28,
    WinBuiltinPowerUsersSid = 29,
    WinAccountAdministratorSid = 38,
    WinAccountGuestSid = 39,
    WinAccountDomainAdminsSid = 41,
    WinAccountDomainUsersSid = 42,
} WELL_KNOWN_SID_TYPE;

PALAPI BOOL IsValidSid(PSID pSid);
// Bytes of a SID (8 + 4 per sub-authority); the SID is not checked.
PALAPI DWORD GetLengthSid(PSID pSid);
PALAPI DWORD GetSidLengthRequired(UCHAR nSubAuthorityCount);
PALAPI BOOL EqualSid(PSID pSid1, PSID pSid2);
PALAPI BOOL EqualPrefixSid(PSID pSid1, PSID pSid2);
// FALSE with ERROR_INSUFFICIENT_BUFFER when nDestinationSidLength is too small.
PALAPI BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);
PALAPI BOOL InitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount);
PALAPI PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID pSid);
PALAPI PDWORD GetSidSubAuthority(PSID pSid, DWORD nSubAuthority);
PALAPI PUCHAR GetSidSubAuthorityCount(PSID pSid);
// At most 8 sub-authorities; the SID is freed with FreeSid.
PALAPI BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID *pSid);
PALAPI PVOID FreeSid(PSID pSid);
// The types in WELL_KNOWN_SID_TYPE above; the account types need DomainSid. *cbSid: buffer size in, SID size out
// (ERROR_INSUFFICIENT_BUFFER with the size needed).
PALAPI BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID DomainSid, PSID pSid, DWORD *cbSid);
PALAPI BOOL IsWellKnownSid(PSID pSid, WELL_KNOWN_SID_TYPE WellKnownSidType);

// "S-1-5-21-..." in a LocalAlloc'd string (LocalFree). An invalid SID gives ERROR_INVALID_SID.
PALAPI BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR *StringSid);
PALAPI BOOL ConvertSidToStringSidA(PSID Sid, LPSTR *StringSid);
// "S-1-..." (decimal or 0x hex authority) or an SDDL alias ("SY", "BA", ...); the SID is LocalAlloc'd. Malformed
// text gives ERROR_INVALID_SID.
PALAPI BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID *Sid);
PALAPI BOOL ConvertStringSidToSidA(LPCSTR StringSid, PSID *Sid);

// ---- account lookups ----
// lpSystemName: NULL or this computer for the local lookup, or the domain controller ("\\DC01.corp.example.com",
// "DC01") for a lookup as the domain sees it. Names: "DOMAIN\user", "user" (well-known, then this computer's
// accounts, then the joined domain), "user@upn". The size call: FALSE with ERROR_INSUFFICIENT_BUFFER, *cbSid and
// *cchReferencedDomainName set to the sizes needed (the name with its terminator). On success
// *cchReferencedDomainName is the length without the terminator. A name that maps to nothing gives
// ERROR_NONE_MAPPED; a domain name while the domain controller is unreachable gives the Win32 form of the
// machine's unreachable status (ERROR_TRUSTED_RELATIONSHIP_FAILURE by default); an unknown or unreachable system
// gives RPC_S_SERVER_UNAVAILABLE.
PALAPI BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                               LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);
PALAPI BOOL LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                               LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);
// The same size protocol for both names (characters).
PALAPI BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, LPDWORD cchName,
                              LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);
PALAPI BOOL LookupAccountSidA(LPCSTR lpSystemName, PSID Sid, LPSTR Name, LPDWORD cchName, LPSTR ReferencedDomainName,
                              LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);

// ---- the process token (its user is the account in env PAL_ACCOUNT) ----
#ifndef TOKEN_QUERY
#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_QUERY_SOURCE 0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS 0x0040
#define TOKEN_ADJUST_DEFAULT 0x0080
#define TOKEN_ADJUST_SESSIONID 0x0100
#define TOKEN_READ 0x00020008
#define TOKEN_ALL_ACCESS 0x000F01FF
#endif

typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

typedef enum _TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
    TokenPrimaryGroup,
    TokenDefaultDacl,
    TokenSource,
    TokenType,
    TokenImpersonationLevel,
    TokenStatistics,
    TokenRestrictedSids,
    TokenSessionId,
    TokenGroupsAndPrivileges,
    TokenSessionReference,
    TokenSandBoxInert,
    TokenAuditPolicy,
    TokenOrigin,
    TokenElevationType,
    TokenLinkedToken,
    TokenElevation,
} TOKEN_INFORMATION_CLASS, *PTOKEN_INFORMATION_CLASS;

typedef enum _SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL, *PSECURITY_IMPERSONATION_LEVEL;

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation } TOKEN_TYPE, *PTOKEN_TYPE;

// A token stands for one account: the process's, a session user's (WTSQueryUserToken), a logon's (LogonUserW).
// Tokens are closed with CloseHandle. Last error: set on failure, left alone on success.
// The current process (GetCurrentProcess()) or a process handle of pal's process functions.
PALAPI BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// TokenUser (the SID of the token's account; ERROR_NO_SUCH_USER when it names no account of the machine),
// TokenSessionId, TokenType and TokenImpersonationLevel (a DWORD each; the level only for an impersonation token,
// else ERROR_INVALID_PARAMETER). Needs TOKEN_QUERY (ERROR_ACCESS_DENIED). The size protocol: FALSE with
// ERROR_INSUFFICIENT_BUFFER and *ReturnLength.
PALAPI BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength);
// A new token of the same account with the access asked for (0: the same access as the source), the given type
// and level. Needs TOKEN_DUPLICATE on the source (ERROR_ACCESS_DENIED); an impersonation token cannot become a
// primary token of a higher level than it carries, and an anonymous or identification level cannot be made
// primary (ERROR_BAD_IMPERSONATION_LEVEL); phNewToken NULL or a type out of range: ERROR_INVALID_PARAMETER.
PALAPI BOOL DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess, LPSECURITY_ATTRIBUTES lpTokenAttributes,
                             SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType,
                             PHANDLE phNewToken);

// ---- privileges of a token ----
#ifndef PAL_LUID_DEFINED
#define PAL_LUID_DEFINED
typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;
#endif
typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;
typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;
#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u
#define SE_ASSIGNPRIMARYTOKEN_NAME W("SeAssignPrimaryTokenPrivilege")
#define SE_INCREASE_QUOTA_NAME W("SeIncreaseQuotaPrivilege")
#define SE_TCB_NAME W("SeTcbPrivilege")
#define SE_SHUTDOWN_NAME W("SeShutdownPrivilege")
#define SE_DEBUG_NAME W("SeDebugPrivilege")
#define SE_CHANGE_NOTIFY_NAME W("SeChangeNotifyPrivilege")
#define SE_IMPERSONATE_NAME W("SeImpersonatePrivilege")
// The privilege's local id by its name ("SeShutdownPrivilege", without case), with Windows' values; only this
// computer (lpSystemName NULL or ""; else RPC_S_SERVER_UNAVAILABLE). ERROR_NO_SUCH_PRIVILEGE for another name.
PALAPI BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
// Which privileges a token holds follows its account: SYSTEM and the service accounts hold them all, members of
// Administrators all but SeTcbPrivilege, SeAssignPrimaryTokenPrivilege and SeCreateTokenPrivilege, other users
// SeChangeNotifyPrivilege (enabled), SeShutdownPrivilege, SeUndockPrivilege, SeIncreaseWorkingSetPrivilege and
// SeTimeZonePrivilege. Enabling is per token. Needs TOKEN_ADJUST_PRIVILEGES (ERROR_ACCESS_DENIED). As on Windows the
// call succeeds also when the token lacks a privilege it names; the last error then reads ERROR_NOT_ALL_ASSIGNED,
// else ERROR_SUCCESS. PreviousState is filled when given (the earlier state of the privileges changed).
PALAPI BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
#define LookupPrivilegeValue LookupPrivilegeValueW

// ---- impersonation: per thread ----
// The calling thread acts as the token's account until RevertToSelf or the thread ends: GetUserName, DPAPI keys,
// Credential Manager, key sets and the current user's certificate stores follow it (HKEY_CURRENT_USER stays the
// process's, as on Windows). A primary token needs
// TOKEN_QUERY | TOKEN_DUPLICATE, an impersonation token TOKEN_QUERY | TOKEN_IMPERSONATE (ERROR_ACCESS_DENIED);
// an impersonation token below SecurityImpersonation gives ERROR_BAD_IMPERSONATION_LEVEL. A caller that is not
// SYSTEM, a service account or an administrator may impersonate only its own account, else the call fails with
// ERROR_PRIVILEGE_NOT_HELD (Windows would grant a useless identification level instead).
PALAPI BOOL ImpersonateLoggedOnUser(HANDLE hToken);
// Ends the calling thread's impersonation (TRUE also when there was none).
PALAPI BOOL RevertToSelf(void);

// ---- global memory (fixed blocks: the handle is the pointer) ----
#ifndef GMEM_FIXED
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#endif
PALAPI HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
PALAPI HGLOBAL GlobalFree(HGLOBAL hMem);
PALAPI LPVOID GlobalLock(HGLOBAL hMem);
PALAPI BOOL GlobalUnlock(HGLOBAL hMem);

// ---- LSA policy and name lookups (ntsecapi.h) ----
#ifndef PAL_UNICODE_STRING_DEFINED
#define PAL_UNICODE_STRING_DEFINED
// Length and MaximumLength count bytes; the text need not be terminated.
typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;
typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING;
#endif
typedef UNICODE_STRING LSA_UNICODE_STRING, *PLSA_UNICODE_STRING;
typedef STRING LSA_STRING, *PLSA_STRING;

typedef struct _LSA_OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} LSA_OBJECT_ATTRIBUTES, *PLSA_OBJECT_ATTRIBUTES;

typedef PVOID LSA_HANDLE, *PLSA_HANDLE;

#define POLICY_VIEW_LOCAL_INFORMATION 0x00000001L
#define POLICY_VIEW_AUDIT_INFORMATION 0x00000002L
#define POLICY_GET_PRIVATE_INFORMATION 0x00000004L
#define POLICY_TRUST_ADMIN 0x00000008L
#define POLICY_CREATE_ACCOUNT 0x00000010L
#define POLICY_CREATE_SECRET 0x00000020L
#define POLICY_CREATE_PRIVILEGE 0x00000040L
#define POLICY_SET_DEFAULT_QUOTA_LIMITS 0x00000080L
#define POLICY_SET_AUDIT_REQUIREMENTS 0x00000100L
#define POLICY_AUDIT_LOG_ADMIN 0x00000200L
#define POLICY_SERVER_ADMIN 0x00000400L
#define POLICY_LOOKUP_NAMES 0x00000800L
#define POLICY_NOTIFICATION 0x00001000L
#define POLICY_ALL_ACCESS 0x000F0FFFL
#define POLICY_READ 0x00020006L
#define POLICY_WRITE 0x000207F8L
#define POLICY_EXECUTE 0x00020801L

// LsaLookupNames2 flags.
#define LSA_LOOKUP_ISOLATED_AS_LOCAL 0x80000000L

typedef struct _LSA_TRUST_INFORMATION {
    LSA_UNICODE_STRING Name;
    PSID Sid;
} LSA_TRUST_INFORMATION, *PLSA_TRUST_INFORMATION;

typedef struct _LSA_REFERENCED_DOMAIN_LIST {
    ULONG Entries;
    PLSA_TRUST_INFORMATION Domains;
} LSA_REFERENCED_DOMAIN_LIST, *PLSA_REFERENCED_DOMAIN_LIST;

typedef struct _LSA_TRANSLATED_SID2 {
    SID_NAME_USE Use;
    PSID Sid;
    LONG DomainIndex;
    ULONG Flags;
} LSA_TRANSLATED_SID2, *PLSA_TRANSLATED_SID2;

typedef struct _LSA_TRANSLATED_NAME {
    SID_NAME_USE Use;
    LSA_UNICODE_STRING Name;
    LONG DomainIndex;
} LSA_TRANSLATED_NAME, *PLSA_TRANSLATED_NAME;

// SystemName: NULL (or this computer) or the domain controller. The handle is closed with LsaClose.
PALAPI NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES ObjectAttributes,
                              ACCESS_MASK DesiredAccess, PLSA_HANDLE PolicyHandle);
PALAPI NTSTATUS LsaClose(LSA_HANDLE ObjectHandle);
PALAPI NTSTATUS LsaFreeMemory(PVOID Buffer);
// Needs POLICY_LOOKUP_NAMES. STATUS_SUCCESS, STATUS_SOME_NOT_MAPPED (unmapped entries: SidTypeUnknown, no SID,
// DomainIndex -1) or STATUS_NONE_MAPPED; both outputs are LsaFreeMemory'd blocks on the first two and null
// otherwise. A name that needs the joined domain while its controller is unreachable gives the machine's
// unreachable status when nothing else mapped (STATUS_TRUSTED_RELATIONSHIP_FAILURE by default).
PALAPI NTSTATUS LsaLookupNames2(LSA_HANDLE PolicyHandle, ULONG Flags, ULONG Count, PLSA_UNICODE_STRING Names,
                                PLSA_REFERENCED_DOMAIN_LIST *ReferencedDomains, PLSA_TRANSLATED_SID2 *Sids);
PALAPI NTSTATUS LsaLookupSids(LSA_HANDLE PolicyHandle, ULONG Count, PSID *Sids,
                              PLSA_REFERENCED_DOMAIN_LIST *ReferencedDomains, PLSA_TRANSLATED_NAME *Names);
// Account rights of this computer's policy: privileges ("SeDebugPrivilege") and logon rights ("SeServiceLogonRight",
// "SeDenyServiceLogonRight", ...), names compared without case. Each needs a local policy handle with
// POLICY_LOOKUP_NAMES (else STATUS_ACCESS_DENIED; a domain controller's policy gives STATUS_NOT_SUPPORTED). Any SID
// may hold rights; a malformed one gives STATUS_INVALID_SID, a name Windows does not know
// STATUS_NO_SUCH_PRIVILEGE (and nothing changes). Adding a held right changes nothing.
PALAPI NTSTATUS LsaAddAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, PLSA_UNICODE_STRING UserRights,
                                    ULONG CountOfRights);
// AllRights TRUE removes every right (UserRights is ignored). Rights not held are passed over;
// STATUS_OBJECT_NAME_NOT_FOUND when the SID holds no rights at all.
PALAPI NTSTATUS LsaRemoveAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, BOOLEAN AllRights,
                                       PLSA_UNICODE_STRING UserRights, ULONG CountOfRights);
// The rights in the order granted, in one block freed with LsaFreeMemory; STATUS_OBJECT_NAME_NOT_FOUND (and
// NULL, 0) when there are none.
PALAPI NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, PLSA_UNICODE_STRING *UserRights,
                                          PULONG CountOfRights);
#define SE_SERVICE_LOGON_NAME W("SeServiceLogonRight")
#define SE_DENY_SERVICE_LOGON_NAME W("SeDenyServiceLogonRight")
#define SE_INTERACTIVE_LOGON_NAME W("SeInteractiveLogonRight")
#define SE_BATCH_LOGON_NAME W("SeBatchLogonRight")
#define SE_NETWORK_LOGON_NAME W("SeNetworkLogonRight")

// The Win32 error of a status; ERROR_MR_MID_NOT_FOUND for a status it does not know.
PALAPI ULONG LsaNtStatusToWinError(NTSTATUS Status);

// ---- domain controller location (dsgetdc.h) and the join state (lm.h) ----
#define DS_FORCE_REDISCOVERY 0x00000001
#define DS_DIRECTORY_SERVICE_REQUIRED 0x00000010
#define DS_DIRECTORY_SERVICE_PREFERRED 0x00000020
#define DS_GC_SERVER_REQUIRED 0x00000040
#define DS_PDC_REQUIRED 0x00000080
#define DS_BACKGROUND_ONLY 0x00000100
#define DS_IP_REQUIRED 0x00000200
#define DS_KDC_REQUIRED 0x00000400
#define DS_TIMESERV_REQUIRED 0x00000800
#define DS_WRITABLE_REQUIRED 0x00001000
#define DS_GOOD_TIMESERV_PREFERRED 0x00002000
#define DS_AVOID_SELF 0x00004000
#define DS_ONLY_LDAP_NEEDED 0x00008000
#define DS_IS_FLAT_NAME 0x00010000
#define DS_IS_DNS_NAME 0x00020000
#define DS_TRY_NEXTCLOSEST_SITE 0x00040000
#define DS_DIRECTORY_SERVICE_6_REQUIRED 0x00080000
#define DS_WEB_SERVICE_REQUIRED 0x00100000
#define DS_RETURN_DNS_NAME 0x40000000
#define DS_RETURN_FLAT_NAME 0x80000000

#define DS_PDC_FLAG 0x00000001
#define DS_GC_FLAG 0x00000004
#define DS_LDAP_FLAG 0x00000008
#define DS_DS_FLAG 0x00000010
#define DS_KDC_FLAG 0x00000020
#define DS_TIMESERV_FLAG 0x00000040
#define DS_CLOSEST_FLAG 0x00000080
#define DS_WRITABLE_FLAG 0x00000100
#define DS_GOOD_TIMESERV_FLAG 0x00000200
#define DS_DNS_CONTROLLER_FLAG 0x20000000
#define DS_DNS_DOMAIN_FLAG 0x40000000
#define DS_DNS_FOREST_FLAG 0x80000000

#define DS_INET_ADDRESS 1
#define DS_NETBIOS_ADDRESS 2

typedef struct _DOMAIN_CONTROLLER_INFOW {
    LPWSTR DomainControllerName;
    LPWSTR DomainControllerAddress;
    ULONG DomainControllerAddressType;
    GUID DomainGuid;
    LPWSTR DomainName;
    LPWSTR DnsForestName;
    ULONG Flags;
    LPWSTR DcSiteName;
    LPWSTR ClientSiteName;
} DOMAIN_CONTROLLER_INFOW, *PDOMAIN_CONTROLLER_INFOW;

typedef struct _DOMAIN_CONTROLLER_INFOA {
    LPSTR DomainControllerName;
    LPSTR DomainControllerAddress;
    ULONG DomainControllerAddressType;
    GUID DomainGuid;
    LPSTR DomainName;
    LPSTR DnsForestName;
    ULONG Flags;
    LPSTR DcSiteName;
    LPSTR ClientSiteName;
} DOMAIN_CONTROLLER_INFOA, *PDOMAIN_CONTROLLER_INFOA;

// Returns a Win32 error. DomainName NULL: the joined domain. ERROR_NO_SUCH_DOMAIN when the machine has not joined
// it, when the name is neither its flat nor its DNS name (as DS_IS_FLAT_NAME / DS_IS_DNS_NAME ask), and while the
// domain controller is unreachable. The record ("\\DC01.corp.example.com", or "\\DC01" with DS_RETURN_FLAT_NAME)
// is freed with NetApiBufferFree.
PALAPI DWORD DsGetDcNameW(LPCWSTR ComputerName, LPCWSTR DomainName, GUID *DomainGuid, LPCWSTR SiteName, ULONG Flags,
                          PDOMAIN_CONTROLLER_INFOW *DomainControllerInfo);
PALAPI DWORD DsGetDcNameA(LPCSTR ComputerName, LPCSTR DomainName, GUID *DomainGuid, LPCSTR SiteName, ULONG Flags,
                          PDOMAIN_CONTROLLER_INFOA *DomainControllerInfo);

typedef DWORD NET_API_STATUS;
#define NET_API_FUNCTION
PALAPI NET_API_STATUS NetApiBufferFree(LPVOID Buffer);

typedef enum _NETSETUP_JOIN_STATUS {
    NetSetupUnknownStatus = 0,
    NetSetupUnjoined,
    NetSetupWorkgroupName,
    NetSetupDomainName
} NETSETUP_JOIN_STATUS, *PNETSETUP_JOIN_STATUS;
// The flat domain name (or "WORKGROUP"), freed with NetApiBufferFree.
PALAPI NET_API_STATUS NetGetJoinInformation(LPCWSTR lpServer, LPWSTR *lpNameBuffer, PNETSETUP_JOIN_STATUS BufferType);

// ---- the machine's role and domain (dsrole.h) ----
typedef enum _DSROLE_MACHINE_ROLE {
    DsRole_RoleStandaloneWorkstation,
    DsRole_RoleMemberWorkstation,
    DsRole_RoleStandaloneServer,
    DsRole_RoleMemberServer,
    DsRole_RoleBackupDomainController,
    DsRole_RolePrimaryDomainController
} DSROLE_MACHINE_ROLE;

typedef enum _DSROLE_PRIMARY_DOMAIN_INFO_LEVEL {
    DsRolePrimaryDomainInfoBasic = 1,
    DsRoleUpgradeStatus,
    DsRoleOperationState
} DSROLE_PRIMARY_DOMAIN_INFO_LEVEL;

#define DSROLE_PRIMARY_DS_RUNNING 0x00000001
#define DSROLE_PRIMARY_DS_MIXED_MODE 0x00000002
#define DSROLE_UPGRADE_IN_PROGRESS 0x00000004
#define DSROLE_PRIMARY_DS_READONLY 0x00000008
#define DSROLE_PRIMARY_DOMAIN_GUID_PRESENT 0x01000000

typedef struct _DSROLE_PRIMARY_DOMAIN_INFO_BASIC {
    DSROLE_MACHINE_ROLE MachineRole;
    ULONG Flags;
    LPWSTR DomainNameFlat;
    LPWSTR DomainNameDns;
    LPWSTR DomainForestName;
    GUID DomainGuid;
} DSROLE_PRIMARY_DOMAIN_INFO_BASIC, *PDSROLE_PRIMARY_DOMAIN_INFO_BASIC;

// The machine's role and its primary domain, from this machine's join state (no domain controller is asked):
// joined, a member workstation or server with the domain's flat and DNS names (the forest is the DNS domain),
// DSROLE_PRIMARY_DOMAIN_GUID_PRESENT and the domain's GUID (the one DsGetDcName gives); not joined, a standalone
// workstation or server in "WORKGROUP" with no DNS or forest name. Only DsRolePrimaryDomainInfoBasic
// (ERROR_INVALID_PARAMETER otherwise); lpServer NULL or this computer. Returns a Win32 error; *Buffer is one block
// that DsRoleFreeMemory frees (NULL on failure).
PALAPI DWORD DsRoleGetPrimaryDomainInformation(LPCWSTR lpServer, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL InfoLevel,
                                               PBYTE *Buffer);
PALAPI VOID DsRoleFreeMemory(PVOID Buffer);

// ---- pal: the machine's accounts and domain (used by the machine tool and tests) ----
// Account flags: what a logon of the account runs into.
#define PAL_ACCOUNT_DISABLED 0x0001          // ERROR_ACCOUNT_DISABLED
#define PAL_ACCOUNT_LOCKED_OUT 0x0002        // ERROR_ACCOUNT_LOCKED_OUT (whatever the password)
#define PAL_ACCOUNT_PASSWORD_EXPIRED 0x0004  // ERROR_PASSWORD_EXPIRED
#define PAL_ACCOUNT_MUST_CHANGE 0x0008       // ERROR_PASSWORD_MUST_CHANGE
#define PAL_ACCOUNT_EXPIRED 0x0010           // ERROR_ACCOUNT_EXPIRED
#define PAL_ACCOUNT_LOGON_HOURS 0x0020       // ERROR_INVALID_LOGON_HOURS (now is outside its hours)
#define PAL_ACCOUNT_WORKSTATION 0x0040       // ERROR_INVALID_WORKSTATION (not allowed on this computer)
#define PAL_ACCOUNT_DENY_INTERACTIVE 0x0100  // ERROR_LOGON_TYPE_NOT_GRANTED for interactive, unlock, remote
#define PAL_ACCOUNT_DENY_NETWORK 0x0200      // ... for network and network-cleartext logons
#define PAL_ACCOUNT_DENY_BATCH 0x0400        // ... for batch logons
#define PAL_ACCOUNT_DENY_SERVICE 0x0800      // ... for service logons
#define PAL_ACCOUNT_ALL_FLAGS 0x0F7F
#define PAL_ACCOUNT_KEEP_FLAGS 0xFFFFFFFFu

// Domain: NULL or empty for a local account, else the flat name of the joined domain. Names follow Windows'
// account name rules (at most 20 characters, none of "/\[]:;|=,+*?<>@). Upn only for domain accounts (NULL: none;
// name@dns still resolves). Sid NULL: the next RID of the machine or domain. Returns a Win32 error:
// ERROR_INVALID_ACCOUNT_NAME, ERROR_USER_EXISTS, ERROR_ALIAS_EXISTS (a local group's name), ERROR_NO_SUCH_DOMAIN,
// ERROR_INVALID_SID, ERROR_INVALID_PARAMETER. A new local account joins the Users group, as on Windows.
PALAPI DWORD PalAddAccount(LPCWSTR Domain, LPCWSTR Name, LPCWSTR Password, LPCWSTR Upn, LPCWSTR Sid, DWORD Flags);
// Password NULL keeps it; Flags PAL_ACCOUNT_KEEP_FLAGS keeps them. ERROR_NO_SUCH_USER when absent.
PALAPI DWORD PalSetAccount(LPCWSTR Domain, LPCWSTR Name, LPCWSTR Password, DWORD Flags);
PALAPI DWORD PalDeleteAccount(LPCWSTR Domain, LPCWSTR Name);

typedef struct _PAL_ACCOUNT_INFO {
    WCHAR Domain[64];  // this computer's name for a local account, else the domain's flat name
    WCHAR Name[64];
    WCHAR Sid[SECURITY_MAX_SID_STRING_CHARACTERS];
    WCHAR Upn[260];
    DWORD Flags;
    BOOL Local;
} PAL_ACCOUNT_INFO, *PPAL_ACCOUNT_INFO;
// Accounts in the order they were added (local first); ERROR_NO_MORE_ITEMS past the last.
PALAPI DWORD PalEnumAccounts(DWORD Index, PPAL_ACCOUNT_INFO Info);

// Joins (or re-joins) a domain: records it, writes the DNS domain where GetComputerNameEx reads it. DcName NULL:
// "DC01.<dns>". DomainSid NULL: the SID the domain had before, or a new one.
PALAPI DWORD PalJoinDomain(LPCWSTR FlatName, LPCWSTR DnsName, LPCWSTR DcName, LPCWSTR DomainSid);
PALAPI DWORD PalLeaveDomain(void);
// While unreachable, lookups that need the domain controller fail with FailureStatus (0:
// STATUS_TRUSTED_RELATIONSHIP_FAILURE), DsGetDcName with ERROR_NO_SUCH_DOMAIN and domain logons with
// ERROR_NO_LOGON_SERVERS, except interactive logons that the machine's cached logons answer (LogonUserW).
PALAPI DWORD PalSetDomainReachable(BOOL Reachable, NTSTATUS FailureStatus);
// The Win32 error a logon of a domain account gets while the domain controller is unreachable (0: the default
// ERROR_NO_LOGON_SERVERS), as Windows reports the ways a controller can fail to answer: ERROR_NO_LOGON_SERVERS,
// RPC_S_SERVER_UNAVAILABLE, RPC_S_CALL_FAILED, ERROR_DOMAIN_CONTROLLER_NOT_FOUND, ERROR_NO_SUCH_DOMAIN, ...
// It stays set until changed (also across PalSetDomainReachable). Interactive logons do not get it: the cached
// logons answer them, and an account without one gets ERROR_NO_LOGON_SERVERS.
PALAPI DWORD PalSetDomainLogonError(DWORD Error);

typedef struct _PAL_DOMAIN_INFO {
    WCHAR FlatName[64];
    WCHAR DnsName[256];
    WCHAR DcName[256];
    WCHAR Sid[SECURITY_MAX_SID_STRING_CHARACTERS];
    BOOL Reachable;
    NTSTATUS FailureStatus;
} PAL_DOMAIN_INFO, *PPAL_DOMAIN_INFO;
// NERR_SetupNotJoined when the machine is in a workgroup.
PALAPI DWORD PalGetDomainInfo(PPAL_DOMAIN_INFO Info);

// The Win32 error a logon of this account with this password gets (0 when it would succeed); LogonType as
// LogonUser's (2 interactive, 3 network, ...). Domain NULL/empty with a UPN or bare name, "." or this computer
// for local accounts.
PALAPI DWORD PalCheckPassword(LPCWSTR Domain, LPCWSTR User, LPCWSTR Password, DWORD LogonType);

// ---- local users and groups (lmaccess.h) ----
// Buffers are single blocks freed with NetApiBufferFree. Server names: NULL, "" or this computer (with or
// without "\\") for the local accounts; the joined domain's controller lists the domain's users
// (NetUserEnum, NetUserGetInfo); any other name gives ERROR_BAD_NETPATH, the controller while unreachable
// RPC_S_SERVER_UNAVAILABLE.
#ifndef MAX_PREFERRED_LENGTH
#define MAX_PREFERRED_LENGTH ((DWORD)-1)
#endif
#ifndef GNLEN
#define GNLEN 256
#endif
#ifndef MAXCOMMENTSZ
#define MAXCOMMENTSZ 256
#endif

#define FILTER_TEMP_DUPLICATE_ACCOUNT 0x0001
#define FILTER_NORMAL_ACCOUNT 0x0002
#define FILTER_INTERDOMAIN_TRUST_ACCOUNT 0x0008
#define FILTER_WORKSTATION_TRUST_ACCOUNT 0x0010
#define FILTER_SERVER_TRUST_ACCOUNT 0x0020

#define LG_INCLUDE_INDIRECT 0x0001

#define UF_SCRIPT 0x0001
#define UF_ACCOUNTDISABLE 0x0002
#define UF_HOMEDIR_REQUIRED 0x0008
#define UF_LOCKOUT 0x0010
#define UF_PASSWD_NOTREQD 0x0020
#define UF_PASSWD_CANT_CHANGE 0x0040
#define UF_ENCRYPTED_TEXT_PASSWORD_ALLOWED 0x0080
#define UF_TEMP_DUPLICATE_ACCOUNT 0x0100
#define UF_NORMAL_ACCOUNT 0x0200
#define UF_INTERDOMAIN_TRUST_ACCOUNT 0x0800
#define UF_WORKSTATION_TRUST_ACCOUNT 0x1000
#define UF_SERVER_TRUST_ACCOUNT 0x2000
#define UF_DONT_EXPIRE_PASSWD 0x10000
#define UF_SMARTCARD_REQUIRED 0x40000
#define UF_PASSWORD_EXPIRED 0x800000

#define USER_PRIV_GUEST 0
#define USER_PRIV_USER 1
#define USER_PRIV_ADMIN 2

#define TIMEQ_FOREVER ((DWORD)-1)
#define USER_MAXSTORAGE_UNLIMITED ((DWORD)-1)
#define UNITS_PER_WEEK 168
#define LOCALGROUP_NAME_PARMNUM 1
#define LOCALGROUP_COMMENT_PARMNUM 2

typedef struct _USER_INFO_0 {
    LPWSTR usri0_name;
} USER_INFO_0, *PUSER_INFO_0, *LPUSER_INFO_0;

typedef struct _USER_INFO_1 {
    LPWSTR usri1_name;
    LPWSTR usri1_password;
    DWORD usri1_password_age;
    DWORD usri1_priv;
    LPWSTR usri1_home_dir;
    LPWSTR usri1_comment;
    DWORD usri1_flags;
    LPWSTR usri1_script_path;
} USER_INFO_1, *PUSER_INFO_1, *LPUSER_INFO_1;

typedef struct _USER_INFO_3 {
    LPWSTR usri3_name;
    LPWSTR usri3_password;
    DWORD usri3_password_age;
    DWORD usri3_priv;
    LPWSTR usri3_home_dir;
    LPWSTR usri3_comment;
    DWORD usri3_flags;
    LPWSTR usri3_script_path;
    DWORD usri3_auth_flags;
    LPWSTR usri3_full_name;
    LPWSTR usri3_usr_comment;
    LPWSTR usri3_parms;
    LPWSTR usri3_workstations;
    DWORD usri3_last_logon;
    DWORD usri3_last_logoff;
    DWORD usri3_acct_expires;
    DWORD usri3_max_storage;
    DWORD usri3_units_per_week;
    PBYTE usri3_logon_hours;
    DWORD usri3_bad_pw_count;
    DWORD usri3_num_logons;
    LPWSTR usri3_logon_server;
    DWORD usri3_country_code;
    DWORD usri3_code_page;
    DWORD usri3_user_id;
    DWORD usri3_primary_group_id;
    LPWSTR usri3_profile;
    LPWSTR usri3_home_dir_drive;
    DWORD usri3_password_expired;
} USER_INFO_3, *PUSER_INFO_3, *LPUSER_INFO_3;

typedef struct _USER_INFO_10 {
    LPWSTR usri10_name;
    LPWSTR usri10_comment;
    LPWSTR usri10_usr_comment;
    LPWSTR usri10_full_name;
} USER_INFO_10, *PUSER_INFO_10, *LPUSER_INFO_10;

typedef struct _USER_INFO_20 {
    LPWSTR usri20_name;
    LPWSTR usri20_full_name;
    LPWSTR usri20_comment;
    DWORD usri20_flags;
    DWORD usri20_user_id;
} USER_INFO_20, *PUSER_INFO_20, *LPUSER_INFO_20;

typedef struct _USER_INFO_23 {
    LPWSTR usri23_name;
    LPWSTR usri23_full_name;
    LPWSTR usri23_comment;
    DWORD usri23_flags;
    PSID usri23_user_sid;
} USER_INFO_23, *PUSER_INFO_23, *LPUSER_INFO_23;

typedef struct _LOCALGROUP_INFO_0 {
    LPWSTR lgrpi0_name;
} LOCALGROUP_INFO_0, *PLOCALGROUP_INFO_0, *LPLOCALGROUP_INFO_0;

typedef struct _LOCALGROUP_INFO_1 {
    LPWSTR lgrpi1_name;
    LPWSTR lgrpi1_comment;
} LOCALGROUP_INFO_1, *PLOCALGROUP_INFO_1, *LPLOCALGROUP_INFO_1;

typedef struct _LOCALGROUP_USERS_INFO_0 {
    LPWSTR lgrui0_name;
} LOCALGROUP_USERS_INFO_0, *PLOCALGROUP_USERS_INFO_0, *LPLOCALGROUP_USERS_INFO_0;

typedef struct _LOCALGROUP_MEMBERS_INFO_0 {
    PSID lgrmi0_sid;
} LOCALGROUP_MEMBERS_INFO_0, *PLOCALGROUP_MEMBERS_INFO_0, *LPLOCALGROUP_MEMBERS_INFO_0;

typedef struct _LOCALGROUP_MEMBERS_INFO_3 {
    LPWSTR lgrmi3_domainandname;
} LOCALGROUP_MEMBERS_INFO_3, *PLOCALGROUP_MEMBERS_INFO_3, *LPLOCALGROUP_MEMBERS_INFO_3;

// Levels 0, 1, 3, 10, 20 (others ERROR_INVALID_LEVEL). filter 0 or FILTER_NORMAL_ACCOUNT lists the users (all
// of them are normal accounts); other filters list none. MAX_PREFERRED_LENGTH gives every user at once; a
// smaller prefmaxlen gives at least one and ERROR_MORE_DATA while more remain, *resume_handle marking where the
// next call goes on (0 after the last). *totalentries counts the users from the resume point on. User ids are
// the RIDs; fields the machine does not keep are empty strings or zero.
PALAPI NET_API_STATUS NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, LPBYTE *bufptr, DWORD prefmaxlen,
                                  LPDWORD entriesread, LPDWORD totalentries, PDWORD resume_handle);
// Levels 0, 1, 3, 10, 20, 23 (USER_INFO_23 carries the SID). username is the bare account name;
// NERR_UserNotFound when there is none.
PALAPI NET_API_STATUS NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE *bufptr);
// Level 0: the local groups the user ("name" or "DOMAIN\name", local or domain) belongs to; LG_INCLUDE_INDIRECT
// adds the groups that hold one of those groups, transitively. NERR_UserNotFound for a name that is no user.
PALAPI NET_API_STATUS NetUserGetLocalGroups(LPCWSTR servername, LPCWSTR username, DWORD level, DWORD flags,
                                            LPBYTE *bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                                            LPDWORD totalentries);
// Levels 0 and 1. The name must be free among this computer's users and groups (NERR_UserExists,
// ERROR_ALIAS_EXISTS); a bad name gives ERROR_INVALID_PARAMETER with *parm_err LOCALGROUP_NAME_PARMNUM.
PALAPI NET_API_STATUS NetLocalGroupAdd(LPCWSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err);
// Levels 0 (SIDs) and 3 ("DOMAIN\name"). Members are users, well-known groups and (as domain groups are on
// Windows) other local groups, which makes their members indirect members; a group never holds itself, directly
// or not (ERROR_INVALID_MEMBER). NERR_GroupNotFound, ERROR_NO_SUCH_MEMBER for a name or SID that maps to
// nothing, ERROR_MEMBER_IN_ALIAS when one is already a member; on any error no member is added.
PALAPI NET_API_STATUS NetLocalGroupAddMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                              DWORD totalentries);
// The reverse; ERROR_MEMBER_NOT_IN_ALIAS when one is not a member, and then none is removed.
PALAPI NET_API_STATUS NetLocalGroupDelMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                              DWORD totalentries);

// Generic names (UNICODE build).
#define LookupAccountName LookupAccountNameW
#define LookupAccountSid LookupAccountSidW
#define ConvertSidToStringSid ConvertSidToStringSidW
#define ConvertStringSidToSid ConvertStringSidToSidW
#define DsGetDcName DsGetDcNameW
#define DOMAIN_CONTROLLER_INFO DOMAIN_CONTROLLER_INFOW
#define PDOMAIN_CONTROLLER_INFO PDOMAIN_CONTROLLER_INFOW
