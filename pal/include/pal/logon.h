// LogonUserW, the untrusted LSA connection and authentication package lookup, and the Kerberos / MSV1_0 logon
// records that credential serializations carry (Windows x64 layouts: UNICODE_STRING 16 bytes,
// KERB_INTERACTIVE_LOGON 56, KERB_INTERACTIVE_UNLOCK_LOGON 64, KERB_CERTIFICATE_LOGON 72,
// KERB_CERTIFICATE_UNLOCK_LOGON 80, KERB_SMARTCARD_CSP_INFO 48).
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/accounts.h"  // UNICODE_STRING, LSA_STRING, PSID
#include "pal/certs.h"     // CERT_CONTEXT, which certificate logons and packages take

#ifndef PAL_LUID_DEFINED
#define PAL_LUID_DEFINED
typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;
#endif


// ---- LogonUser (winbase.h) ----
#define LOGON32_LOGON_INTERACTIVE 2
#define LOGON32_LOGON_NETWORK 3
#define LOGON32_LOGON_BATCH 4
#define LOGON32_LOGON_SERVICE 5
#define LOGON32_LOGON_UNLOCK 7
#define LOGON32_LOGON_NETWORK_CLEARTEXT 8
#define LOGON32_LOGON_NEW_CREDENTIALS 9

#define LOGON32_PROVIDER_DEFAULT 0
#define LOGON32_PROVIDER_WINNT35 1
#define LOGON32_PROVIDER_WINNT40 2
#define LOGON32_PROVIDER_WINNT50 3
#define LOGON32_PROVIDER_VIRTUAL 4

// lpszDomain NULL or "." (or this computer's name) for a local account; a UPN "user@dns" with a NULL domain.
// The password is checked against the machine's accounts; the errors are the logon's: ERROR_LOGON_FAILURE,
// ERROR_ACCOUNT_RESTRICTION, ERROR_PASSWORD_EXPIRED, ERROR_ACCOUNT_DISABLED, ERROR_LOGON_TYPE_NOT_GRANTED,
// ERROR_PASSWORD_MUST_CHANGE, ERROR_ACCOUNT_LOCKED_OUT, ERROR_ACCOUNT_EXPIRED, ERROR_NO_LOGON_SERVERS (domain
// controller unreachable), ... On success *phToken is a token of the user, closed with CloseHandle.
// Cached logons, as Windows keeps them: a successful LOGON32_LOGON_INTERACTIVE (or UNLOCK) logon of a domain account
// that its controller answered leaves the machine a verifier of the password (a salted hash, never the password),
// at most CachedLogonsCount of them (REG_SZ under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon;
// 10 when missing or not a number), the newest kept. While the controller does not answer, an
// interactive logon of that account is checked against it (ERROR_LOGON_FAILURE for another password; an account
// without one gets ERROR_NO_LOGON_SERVERS); network and other logons get the controller's failure.
PALAPI BOOL LogonUserW(LPCWSTR lpszUsername, LPCWSTR lpszDomain, LPCWSTR lpszPassword, DWORD dwLogonType,
                       DWORD dwLogonProvider, PHANDLE phToken);
#define LogonUser LogonUserW

// ---- LSA authentication packages (ntsecapi.h) ----
#define MSV1_0_PACKAGE_NAME "MICROSOFT_AUTHENTICATION_PACKAGE_V1_0"
#define MICROSOFT_KERBEROS_NAME_A "Kerberos"
#define NEGOSSP_NAME_A "Negotiate"

typedef enum _SECURITY_LOGON_TYPE {
    UndefinedLogonType = 0,
    Interactive = 2,
    Network,
    Batch,
    Service,
    Proxy,
    Unlock,
    NetworkCleartext,
    NewCredentials,
    RemoteInteractive,
    CachedInteractive,
    CachedRemoteInteractive,
    CachedUnlock
} SECURITY_LOGON_TYPE, *PSECURITY_LOGON_TYPE;

// A connection handle (LsaDeregisterLogonProcess closes it).
PALAPI NTSTATUS LsaConnectUntrusted(PHANDLE LsaHandle);
// "Negotiate", "Kerberos", MSV1_0_PACKAGE_NAME and the packages registered with PalRegisterAuthenticationPackage,
// without case; others give STATUS_NO_SUCH_PACKAGE, names over 127 characters STATUS_NAME_TOO_LONG.
PALAPI NTSTATUS LsaLookupAuthenticationPackage(HANDLE LsaHandle, PLSA_STRING PackageName,
                                               PULONG AuthenticationPackage);
PALAPI NTSTATUS LsaDeregisterLogonProcess(HANDLE LsaHandle);
// Frees what an LSA call returned (LocalAlloc'd); null is fine.
PALAPI NTSTATUS LsaFreeReturnBuffer(PVOID Buffer);

// pal: makes a package known to this process's LSA under Name (its id goes to *Id). Context is kept for the
// package's implementation. Registering a known name again keeps its id and replaces the context;
// STATUS_OBJECT_NAME_COLLISION for a built-in name. A package registered this way implements no call
// (LsaLogonUser and LsaCallAuthenticationPackage give STATUS_NOT_SUPPORTED); see the Ex form below.
PALAPI NTSTATUS PalRegisterAuthenticationPackage(LPCSTR Name, PVOID Context, PULONG Id);

// ---- LsaLogonUser / LsaCallAuthenticationPackage (ntsecapi.h) ----
#ifndef PAL_TOKEN_GROUPS_DEFINED
#define PAL_TOKEN_GROUPS_DEFINED
typedef struct _TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
} TOKEN_GROUPS, *PTOKEN_GROUPS;
#endif
#ifndef PAL_TOKEN_SOURCE_DEFINED
#define PAL_TOKEN_SOURCE_DEFINED
#define TOKEN_SOURCE_LENGTH 8
typedef struct _TOKEN_SOURCE {
    CHAR SourceName[TOKEN_SOURCE_LENGTH];
    LUID SourceIdentifier;
} TOKEN_SOURCE, *PTOKEN_SOURCE;
#endif
#ifndef PAL_QUOTA_LIMITS_DEFINED
#define PAL_QUOTA_LIMITS_DEFINED
typedef struct _QUOTA_LIMITS {
    SIZE_T PagedPoolLimit;
    SIZE_T NonPagedPoolLimit;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    SIZE_T PagefileLimit;
    LARGE_INTEGER TimeLimit;
} QUOTA_LIMITS, *PQUOTA_LIMITS;
#endif

// The profile a successful interactive logon returns (freed with LsaFreeReturnBuffer); its strings point into
// the same block.
typedef enum _KERB_PROFILE_BUFFER_TYPE {
    KerbInteractiveProfile = 2,
    KerbSmartCardProfile = 4,
    KerbTicketProfile = 6
} KERB_PROFILE_BUFFER_TYPE, *PKERB_PROFILE_BUFFER_TYPE;

typedef struct _KERB_INTERACTIVE_PROFILE {
    KERB_PROFILE_BUFFER_TYPE MessageType;
    USHORT LogonCount;
    USHORT BadPasswordCount;
    LARGE_INTEGER LogonTime;
    LARGE_INTEGER LogoffTime;
    LARGE_INTEGER KickOffTime;
    LARGE_INTEGER PasswordLastSet;
    LARGE_INTEGER PasswordCanChange;
    LARGE_INTEGER PasswordMustChange;
    UNICODE_STRING LogonScript;
    UNICODE_STRING HomeDirectory;
    UNICODE_STRING FullName;
    UNICODE_STRING ProfilePath;
    UNICODE_STRING HomeDirectoryDrive;
    UNICODE_STRING LogonServer;
    ULONG UserFlags;
} KERB_INTERACTIVE_PROFILE, *PKERB_INTERACTIVE_PROFILE;

// Logs a user on with a package's logon record, as LogonUI does with a credential provider's serialization.
// The built-in packages (Negotiate, Kerberos, MSV1_0) take packed KERB_INTERACTIVE_LOGON /
// KERB_INTERACTIVE_UNLOCK_LOGON records (KerbInteractiveLogon, KerbWorkstationUnlockLogon; MSV1_0 the same
// layouts): the UNICODE_STRING buffers hold offsets from the start of AuthenticationInformation (addresses
// inside the block are accepted too), each checked against AuthenticationInformationLength; a password in
// CredProtectW's form is opened first. The account is checked as LogonUserW checks it, and an Interactive, Unlock or
// RemoteInteractive logon of a domain account leaves and uses cached logons as LogonUserW's do. Success: a token of the
// user (CloseHandle), a new LogonId, a KERB_INTERACTIVE_PROFILE, zeroed Quotas and *SubStatus 0. Failures:
//   wrong password / unknown user  STATUS_LOGON_FAILURE, sub STATUS_WRONG_PASSWORD / STATUS_NO_SUCH_USER
//   disabled                       STATUS_ACCOUNT_RESTRICTION, sub STATUS_ACCOUNT_DISABLED
//   logon hours / workstation      STATUS_ACCOUNT_RESTRICTION, sub STATUS_INVALID_LOGON_HOURS / ..._WORKSTATION
//   blank password off the console STATUS_ACCOUNT_RESTRICTION, sub 0
//   locked out, password expired, must change, account expired, logon type not granted, no domain controller:
//   STATUS_ACCOUNT_LOCKED_OUT, STATUS_PASSWORD_EXPIRED, STATUS_PASSWORD_MUST_CHANGE, STATUS_ACCOUNT_EXPIRED,
//   STATUS_LOGON_TYPE_NOT_GRANTED, STATUS_NO_LOGON_SERVERS (sub 0)
//   a record that leaves its buffer, an unknown message type: STATUS_INVALID_PARAMETER
//   certificate and smart-card logons on a built-in package: STATUS_NOT_SUPPORTED
//   unknown package id: STATUS_NO_SUCH_PACKAGE; a bad connection handle: STATUS_INVALID_HANDLE.
// Every out parameter is null / 0 after a failure. A registered package with a LogonUser function gets the
// record instead (see PAL_AUTH_PACKAGE_FUNCTIONS).
PALAPI NTSTATUS LsaLogonUser(HANDLE LsaHandle, PLSA_STRING OriginName, SECURITY_LOGON_TYPE LogonType,
                             ULONG AuthenticationPackage, PVOID AuthenticationInformation,
                             ULONG AuthenticationInformationLength, PTOKEN_GROUPS LocalGroups,
                             PTOKEN_SOURCE SourceContext, PVOID *ProfileBuffer, PULONG ProfileBufferLength,
                             PLUID LogonId, PHANDLE Token, PQUOTA_LIMITS Quotas, PNTSTATUS SubStatus);

// Sends a package-specific message. The package sees the caller's buffer itself (it may read addresses inside
// it and write results back into it). ProtocolReturnBuffer, ReturnBufferLength and ProtocolStatus may be null;
// a return buffer is freed with LsaFreeReturnBuffer. The built-in packages answer STATUS_NOT_SUPPORTED.
PALAPI NTSTATUS LsaCallAuthenticationPackage(HANDLE LsaHandle, ULONG AuthenticationPackage,
                                             PVOID ProtocolSubmitBuffer, ULONG SubmitBufferLength,
                                             PVOID *ProtocolReturnBuffer, PULONG ReturnBufferLength,
                                             PNTSTATUS ProtocolStatus);

// ---- pal: authentication package implementations ----
// A package's LogonUser: on success a token (pal::LogonUser-style handle, e.g. from PalLsaInteractiveLogon) in
// *Token; *SubStatus as LsaLogonUser reports it. The LSA adds the logon id, profile and quotas.
typedef NTSTATUS (*PPAL_AP_LOGON_USER)(PVOID Context, SECURITY_LOGON_TYPE LogonType,
                                       PVOID AuthenticationInformation, ULONG AuthenticationInformationLength,
                                       PHANDLE Token, PNTSTATUS SubStatus);
// A package's CallPackage: ProtocolSubmitBuffer is the client's own buffer and ClientBufferBase its address, so
// addresses inside the message are valid as they are. A return buffer must be LocalAlloc'd.
typedef NTSTATUS (*PPAL_AP_CALL_PACKAGE)(PVOID Context, PVOID ProtocolSubmitBuffer, PVOID ClientBufferBase,
                                         ULONG SubmitBufferLength, PVOID *ProtocolReturnBuffer,
                                         PULONG ReturnBufferLength, PNTSTATUS ProtocolStatus);

typedef struct _PAL_AUTH_PACKAGE_FUNCTIONS {
    PPAL_AP_LOGON_USER LogonUser;      // null: STATUS_NOT_SUPPORTED
    PPAL_AP_CALL_PACKAGE CallPackage;  // null: STATUS_NOT_SUPPORTED
} PAL_AUTH_PACKAGE_FUNCTIONS, *PPAL_AUTH_PACKAGE_FUNCTIONS;

// Registers (or re-registers: same id, new functions and context) a package that implements the calls. The
// functions are copied; Functions may be null.
PALAPI NTSTATUS PalRegisterAuthenticationPackageEx(LPCSTR Name, const PAL_AUTH_PACKAGE_FUNCTIONS *Functions,
                                                   PVOID Context, PULONG Id);

// The built-in interactive logon, for packages that accept password logons: the record as LsaLogonUser's
// built-in packages take it, the same statuses; *Token is the user's token on success, null otherwise.
PALAPI NTSTATUS PalLsaInteractiveLogon(SECURITY_LOGON_TYPE LogonType, PVOID AuthenticationInformation,
                                       ULONG AuthenticationInformationLength, PHANDLE Token, PNTSTATUS SubStatus);

// The card half of a certificate logon (KerbCertificateLogon or KerbCertificateUnlockLogon, offsets or
// addresses in the record): checks the CSP block inside the record, opens the named container of the named
// provider with the PIN (CredProtect'ed or plain) and reads the key's certificate. On success *Certificate is
// its encoding (LocalFree) and *Domain / *User the record's names (LocalFree). Statuses:
//   a record or CSP block that leaves the buffer or is malformed: STATUS_INVALID_PARAMETER
//   no such container or key: STATUS_SMARTCARD_NO_KEY_CONTAINER; no certificate on the key:
//   STATUS_SMARTCARD_NO_CERTIFICATE; no card: STATUS_SMARTCARD_NO_CARD
//   a wrong PIN (the card counts its retries down): STATUS_SMARTCARD_WRONG_PIN; a blocked card:
//   STATUS_SMARTCARD_CARD_BLOCKED
PALAPI NTSTATUS PalLsaReadCertificateLogon(PVOID AuthenticationInformation, ULONG AuthenticationInformationLength,
                                           PBYTE *Certificate, PDWORD CertificateLength, PWSTR *Domain, PWSTR *User,
                                           PNTSTATUS SubStatus);

// A logon without a password for an account a package has mapped a certificate to: the account's own state
// decides (STATUS_ACCOUNT_RESTRICTION with the sub-status, STATUS_ACCOUNT_LOCKED_OUT, ... as for passwords;
// an unknown account STATUS_LOGON_FAILURE with STATUS_NO_SUCH_USER).
PALAPI NTSTATUS PalLsaAccountLogon(SECURITY_LOGON_TYPE LogonType, LPCWSTR Domain, LPCWSTR User, PHANDLE Token,
                                   PNTSTATUS SubStatus);

// Packages a process does not register itself come from the machine, as lsass loads them: the REG_MULTI_SZ
// "Authentication Packages" under HKLM\SYSTEM\CurrentControlSet\Control\Lsa lists module names ("msv1_0" is
// built in and skipped). When LsaLookupAuthenticationPackage meets an unknown name it loads the listed modules
// (once per process, again after PalResetProcessState) with LoadLibraryW and calls their export
// PAL_AUTH_PACKAGE_INITIALIZE, which registers the package with PalRegisterAuthenticationPackageEx.
#define PAL_LSA_KEY u"SYSTEM\\CurrentControlSet\\Control\\Lsa"
#define PAL_LSA_PACKAGES_VALUE u"Authentication Packages"
#define PAL_AUTH_PACKAGE_INITIALIZE "PalAuthPackageInitialize"
typedef NTSTATUS (*PPAL_AUTH_PACKAGE_INITIALIZE)(void);

// ---- Kerberos logon records (ntsecapi.h) ----
typedef enum _KERB_LOGON_SUBMIT_TYPE {
    KerbInteractiveLogon = 2,
    KerbSmartCardLogon = 6,
    KerbWorkstationUnlockLogon = 7,
    KerbSmartCardUnlockLogon = 8,
    KerbProxyLogon = 9,
    KerbTicketLogon = 10,
    KerbTicketUnlockLogon = 11,
    KerbS4ULogon = 12,
    KerbCertificateLogon = 13,
    KerbCertificateS4ULogon = 14,
    KerbCertificateUnlockLogon = 15,
    KerbNoElevationLogon = 83,
    KerbLuidLogon = 84
} KERB_LOGON_SUBMIT_TYPE, *PKERB_LOGON_SUBMIT_TYPE;

typedef struct _KERB_INTERACTIVE_LOGON {
    KERB_LOGON_SUBMIT_TYPE MessageType;
    UNICODE_STRING LogonDomainName;
    UNICODE_STRING UserName;
    UNICODE_STRING Password;
} KERB_INTERACTIVE_LOGON, *PKERB_INTERACTIVE_LOGON;

typedef struct _KERB_INTERACTIVE_UNLOCK_LOGON {
    KERB_INTERACTIVE_LOGON Logon;
    LUID LogonId;
} KERB_INTERACTIVE_UNLOCK_LOGON, *PKERB_INTERACTIVE_UNLOCK_LOGON;

#define KERB_CERTIFICATE_LOGON_FLAG_CHECK_DUPLICATES 0x1
#define KERB_CERTIFICATE_LOGON_FLAG_USE_CERTIFICATE_INFO 0x2

typedef struct _KERB_CERTIFICATE_LOGON {
    KERB_LOGON_SUBMIT_TYPE MessageType;
    UNICODE_STRING DomainName;
    UNICODE_STRING UserName;
    UNICODE_STRING Pin;
    ULONG Flags;
    ULONG CspDataLength;
    PUCHAR CspData;
} KERB_CERTIFICATE_LOGON, *PKERB_CERTIFICATE_LOGON;

typedef struct _KERB_CERTIFICATE_UNLOCK_LOGON {
    KERB_CERTIFICATE_LOGON Logon;
    LUID LogonId;
} KERB_CERTIFICATE_UNLOCK_LOGON, *PKERB_CERTIFICATE_UNLOCK_LOGON;

// The CSP information of a smart-card certificate logon; the name offsets count WCHARs from bBuffer.
typedef struct _KERB_SMARTCARD_CSP_INFO {
    DWORD dwCspInfoLen;
    DWORD MessageType;
    union {
        PVOID ContextInformation;
        ULONG64 SpaceHolderForWow64;
    };
    DWORD flags;
    DWORD KeySpec;
    ULONG nCardNameOffset;
    ULONG nReaderNameOffset;
    ULONG nContainerNameOffset;
    ULONG nCSPNameOffset;
    WCHAR bBuffer[sizeof(DWORD)];
} KERB_SMARTCARD_CSP_INFO, *PKERB_SMARTCARD_CSP_INFO;

// ---- MSV1_0 (NTLM) interactive logon ----
typedef enum _MSV1_0_LOGON_SUBMIT_TYPE {
    MsV1_0InteractiveLogon = 2,
    MsV1_0Lm20Logon,
    MsV1_0NetworkLogon,
    MsV1_0SubAuthLogon,
    MsV1_0WorkstationUnlockLogon = 7,
    MsV1_0S4ULogon = 12,
    MsV1_0VirtualLogon = 82,
    MsV1_0NoElevationLogon = 83,
    MsV1_0LuidLogon = 84
} MSV1_0_LOGON_SUBMIT_TYPE, *PMSV1_0_LOGON_SUBMIT_TYPE;

typedef struct _MSV1_0_INTERACTIVE_LOGON {
    MSV1_0_LOGON_SUBMIT_TYPE MessageType;
    UNICODE_STRING LogonDomainName;
    UNICODE_STRING UserName;
    UNICODE_STRING Password;
} MSV1_0_INTERACTIVE_LOGON, *PMSV1_0_INTERACTIVE_LOGON;
