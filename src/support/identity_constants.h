// Names shared with the identity service and the installer: pipe, mutexes, keys, value names, files.
// The service writes several of these values and the tiles read them, so both sides use these constants.
#pragma once

#include <windows.h>

#include "wide_string.h"

// ---- Registry keys (under HKEY_LOCAL_MACHINE) ----
inline constexpr char kProductRootKey[] = "SOFTWARE\\Kelvaro\\";                 // + product key name
// Appended to kProductRootKey this gives the same path as kSettingsKey and kSettingsKeyW, so the
// four must stay in step.
inline constexpr char kDefaultProductKeyName[] = "Sentrel";
// Same text as kSettingsKeyW. In this header every narrow/wide pair must spell the same name,
// because one side writes with the narrow form and the other reads with the wide one.
inline constexpr char kSettingsKey[] = "SOFTWARE\\Kelvaro\\Sentrel";
inline constexpr WCHAR kSettingsKeyW[] = W("SOFTWARE\\Kelvaro\\Sentrel");
// The trailing backslash lets a class id from below be appended directly to form that provider's
// key.
inline constexpr char kCredentialProvidersKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\";
inline constexpr WCHAR kLogonUIKeyW[] = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI");
inline constexpr WCHAR kLogonUIUserTileSubkeyW[] = W("UserTile");

// Subkeys of the settings key.
inline constexpr char kSubkeyDefault[] = "Default";
// Holds one subkey per user, named by the SID (Users\<SID>).
inline constexpr char kSubkeyUsers[] = "Users";
// Contains a backslash, so this is a two-level path below the settings key, not a single subkey
// name.
inline constexpr char kSubkeySidCache[] = "Cache\\SID";
// Holds the replay records, one subkey per message id.
inline constexpr char kSubkeyProtection[] = "Protection";
inline constexpr char kSubkeyTracing[] = "Tracing";
// Holds the offline-vault scopes, one subkey per scope name such as kVaultScopeMachine.
inline constexpr char kSubkeyProtected[] = "Protected";

// ---- Class ids of the tiles and the filter (registry text form) ----
inline constexpr char kFilterClsid[] = "{5E17A0C4-9D2B-4F63-8A51-0000000003E9}";
// The class ids differ only in their last digits. The wide copies of the QR and Push ids must
// match their narrow text character for character.
inline constexpr char kMfaTileClsid[] = "{5E17A0C4-9D2B-4F63-8A51-0000000003EA}";
inline constexpr char kSspTileClsid[] = "{5E17A0C4-9D2B-4F63-8A51-0000000003ED}";
inline constexpr char kQrTileClsid[] = "{5E17A0C4-9D2B-4F63-8A51-0000000003F0}";
inline constexpr char kPushTileClsid[] = "{5E17A0C4-9D2B-4F63-8A51-0000000003F1}";
inline constexpr WCHAR kQrTileClsidW[] = W("{5E17A0C4-9D2B-4F63-8A51-0000000003F0}");
inline constexpr WCHAR kPushTileClsidW[] = W("{5E17A0C4-9D2B-4F63-8A51-0000000003F1}");

// ---- Machine settings (settings key) ----
inline constexpr char kValueBaseURL[] = "BaseURL";
inline constexpr char kValueKey[] = "Key";
inline constexpr char kValueTenantId[] = "TenantId";
inline constexpr char kValueLogDirectory[] = "LogDirectory";
inline constexpr WCHAR kValueLogDirectoryW[] = W("LogDirectory");
inline constexpr char kValueDebugMode[] = "DebugMode";
inline constexpr WCHAR kValueDebugModeW[] = W("DebugMode");
inline constexpr char kValueTlsVerification[] = "TlsVerification";
inline constexpr char kValueDeviceId[] = "DeviceId";
inline constexpr WCHAR kValueVersionW[] = W("Version");
// GetLanguageFilePath builds the package path from this value; when it is empty, no package is
// loaded.
inline constexpr char kValueBaseDirectory[] = "BaseDirectory";
// Only its first two letters count: GetLanguageFilePath passes it through NormalizeLanguageCode.
inline constexpr char kValueLanguage[] = "Language";
inline constexpr char kValueCheckInterval[] = "CheckInterval";
inline constexpr char kValueDefaultAuthenticator[] = "DefaultAuthenticator";
inline constexpr char kValueDefaultProvider[] = "DefaultProvider";
inline constexpr char kValueCertificateTemplateClient[] = "CertificateTemplateClient";
inline constexpr char kValueCertificateTemplateEnrollment[] = "CertificateTemplateEnrollment";
inline constexpr char kValueSecret[] = "Secret";                                 // installer's plain copy

// ---- User record Users\<SID> (narrow names for writes, wide for reads) ----
inline constexpr char kValueSid[] = "SID";
inline constexpr char kValueUserDeviceId[] = "UserDeviceId";
inline constexpr WCHAR kValueUserDeviceIdW[] = W("UserDeviceId");
inline constexpr char kValueUserName[] = "UserName";
inline constexpr char kValueDomainName[] = "DomainName";
inline constexpr char kValueUserId[] = "UserId";
inline constexpr WCHAR kValueUserIdW[] = W("UserId");
inline constexpr char kValueSessionId[] = "SessionId";
inline constexpr WCHAR kValueSessionIdW[] = W("SessionId");
inline constexpr char kValueDeviceState[] = "DeviceState";
inline constexpr WCHAR kValueDeviceStateW[] = W("DeviceState");
inline constexpr char kValueUpn[] = "UPN";
inline constexpr WCHAR kValueUpnW[] = W("UPN");
inline constexpr char kValueLastCertExpiryCheckUtc[] = "LastCertExpiryCheckUtc";
inline constexpr WCHAR kValueLastCertExpiryCheckUtcW[] = W("LastCertExpiryCheckUtc");
inline constexpr char kValueLastCertRenewalAttemptUtc[] = "LastCertRenewalAttemptUtc";
inline constexpr WCHAR kValueLastCertRenewalAttemptUtcW[] = W("LastCertRenewalAttemptUtc");
inline constexpr char kValueSessionExpiredId[] = "SessionExpiredId";
// Compared against kSessionStatusExpired.
inline constexpr char kValueSessionStatus[] = "SessionStatus";
inline constexpr char kValueSessionStatusDetail[] = "SessionStatusDetail";
inline constexpr char kValueOfflineAvailable[] = "OfflineAvailable";
inline constexpr char kValueOfflineDigits[] = "OfflineDigits";
inline constexpr char kValueOfflinePeriod[] = "OfflinePeriod";
inline constexpr char kValueOfflineTimeWindow[] = "OfflineTimeWindow";
// Same name as kVaultDeviceSecret, but this one is read from the user record, not from the vault.
inline constexpr WCHAR kValueDeviceSecretW[] = W("DeviceSecret");               // older plain copy

// DeviceState texts: the service writes upper case, device registration "unlocked"; readers test "LOCKED".
inline constexpr char kDeviceStateUnlocked[] = "UNLOCKED";
inline constexpr char kDeviceStateLocked[] = "LOCKED";
inline constexpr char kDeviceStateLogoff[] = "LOGOFF";
// Same letters as kDeviceStateUnlocked but lower case. A reader that compares case-sensitively
// with kDeviceStateUnlocked will not match it, while a test against kDeviceStateLocked still finds
// it not locked.
inline constexpr char kDeviceStateRegistered[] = "unlocked";
inline constexpr char kSessionStatusExpired[] = "EXPIRED";

// ---- Offline vault scope values (Protected\<scope>) ----
inline constexpr char kVaultScopeMachine[] = "Machine";
// Read from the Default subkey as the fallback limit for each user's vault.
inline constexpr char kVaultOfflineLimit[] = "OfflineLimit";                     // also under Default
inline constexpr char kVaultTotpUsedStep[] = "TotpUsedStep";
inline constexpr char kVaultRecoveryCodes[] = "RecoveryCodes";
inline constexpr char kVaultOfflineSecret[] = "OfflineSecret";
inline constexpr char kVaultDeviceSecret[] = "DeviceSecret";
inline constexpr char kVaultAppSecret[] = "AppSecret";
// The same number as the "10" that GetDefaultOfflineLimit returns when Default's OfflineLimit is
// empty, so a change here must be matched there.
inline constexpr int kDefaultOfflineLimit = 10;

// ---- Replay records Protection\<message id> ----
inline constexpr char kValueEop[] = "EOP";
inline constexpr WCHAR kValueEopW[] = W("EOP");
inline constexpr char kValueEom[] = "EOM";
inline constexpr char kValueNonce[] = "Nonce";

// ---- Tile keys and LogonUI ----
inline constexpr char kValueQRThumbnail[] = "QRThumbnail";
inline constexpr char kValueTileThumbnail[] = "TileThumbnail";
inline constexpr WCHAR kValueLastLoggedOnProviderW[] = W("LastLoggedOnProvider");

// ---- Named objects ----
inline constexpr WCHAR kDeviceIdMutexNameW[] = W("Global\\KelvaroSentrelDeviceIdMutex");
inline constexpr WCHAR kAuditQueueMutexNameW[] = W("Global\\KelvaroAuditQueueMutex");
// Held around the read, purge and write of the replay records under Protection.
inline constexpr WCHAR kReplayGuardMutexNameW[] = W("Global\\KelvaroSentrelReplayGuardMutex");
// Timeout in milliseconds when waiting for one of the named mutexes above.
inline constexpr DWORD kNamedMutexWaitMs = 5000;
inline constexpr WCHAR kOfflineAuthPipeNameW[] = W("\\\\.\\pipe\\KelvaroIdentityOfflineAuth");

// ---- Offline-code request and reply ----
inline constexpr char kOfflineAuthFieldSeparator = '\x1F';
inline constexpr char kOfflineAuthVerb[] = "VALIDATE";
// Upper limit in bytes of one reply read from the offline-code pipe.
inline constexpr DWORD kOfflineAuthReplyMaxBytes = 255;
// The numbers are given explicitly because both ends of the pipe compare them. Renumbering or
// reordering must be done on both sides at once.
enum OfflineAuthResult : int {
    OfflineAuthAccepted = 0,
    OfflineAuthWrongCode = 1,
    OfflineAuthLimitReached = 2,
    OfflineAuthNotSetUp = 3,
    OfflineAuthUnavailable = 4,
};

// ---- Files ----
inline constexpr char kAuditQueueFileName[] = "~tarnwick-audit.jsonl";
// A printf-style format; the %d takes the queue file number.
inline constexpr char kAuditQueueNumberedFormat[] = "~tarnwick-audit-%d.jsonl";
// The section below is the [Settings] that device registration writes into this file.
inline constexpr char kSecurityIniFileName[] = "kelvaro-identity-security.ini";  // in System32
inline constexpr char kSecurityIniSettingsSection[] = "Settings";
inline constexpr char kSystemInformationLogName[] = "SystemInformation.log";
inline constexpr char kLanguagesDirectory[] = "Languages";

// ---- Services ----
inline constexpr WCHAR kIdentityServiceNameW[] = W("KelvaroIdentity");
inline constexpr WCHAR kOperationServiceNameW[] = W("KelvaroIdentityOperation");

// ---- Log names of the deliverables ----
inline constexpr char kLogNameGeneral[] = "GENERAL";
inline constexpr char kLogNameIdentityService[] = "KELVARO_ID_SVC";
inline constexpr char kLogNameQrTile[] = "TARNWICK_CP_QR";
inline constexpr char kLogNamePushTile[] = "TARNWICK_CP_PUSH";
inline constexpr char kLogNameMfaTile[] = "TARNWICK_CP_MFA";
inline constexpr char kLogNameFilter[] = "TARNWICK_CF_MFA";
inline constexpr char kLogNameSspTile[] = "TARNWICK_CP_SSP";
inline constexpr char kLogNameBrowser[] = "KELVARO_BROWSER";
inline constexpr char kLogNameOperation[] = "KELVARO_ID_OPR";
inline constexpr char kLogNameTpm[] = "KELVARO_TPM";
