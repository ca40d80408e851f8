// The TARNWICKAP package stand-in: what a machine, a test or a scenario needs to know about it.
//
// Loading: the module "tarnwickap" (tarnwickap.so, found through PAL_MODULE_PATH or C:\Windows\System32) listed
// in the REG_MULTI_SZ HKLM\SYSTEM\CurrentControlSet\Control\Lsa "Authentication Packages"; pal's LSA loads it on
// the first lookup of a name it does not know and calls its PalAuthPackageInitialize, which registers
// "TARNWICKAP".
//
// Stored-credential messages (LsaCallAuthenticationPackage, submit buffer only; 72-byte little-endian header):
//   0 MessageType u32 | 4 Status u32 (written back) | 8 Rid u32 (written back for type 5) | 16 Password address
//   | 32 Certificate address | 40 CertificateLength u16 | 64 Option u32 | 72 payload.
// Addresses are absolute in the caller's buffer and must lie inside it; the password must end with a NUL inside
// it and the certificate must fit in it. Types and the Status they write:
//   0 create   the RID must be a local account's (else ERROR_NO_SUCH_USER) and the password that account's
//              (else ERROR_LOGON_FAILURE, or ERROR_ACCOUNT_LOCKED_OUT when locked); replaces the account's
//              credential. The password is kept sealed with DPAPI (bound to the RID), never in clear.
//   2 remove   the RID's credential; ERROR_NOT_FOUND when there is none.
//   3 has      0 when the RID has a credential, else ERROR_NOT_FOUND.
//   4 remove all  every credential of the RID; 0 also when there was none.
//   5 RID from certificate  Rid = the account whose credential holds exactly these certificate bytes;
//              ERROR_NOT_FOUND (Rid 0) when none.
//   A bad address or length: ERROR_INVALID_PARAMETER; an unknown type: ERROR_NOT_SUPPORTED. A buffer shorter
//   than the header is refused by the call itself (STATUS_INVALID_PARAMETER) with nothing written.
// Logons (LsaLogonUser with this package): interactive and unlock password records go to pal's interactive
// check; certificate logons are STATUS_NOT_SUPPORTED for now.
//
// Files under $PAL_ROOT/lsa/tarnwickap/ (directories 0700, files 0600): credentials/<rid>.json, and
// requests.jsonl with one line per request: {"op":"call","type":T,"rid":R,"status":S} or
// {"op":"logon","messageType":M,"status":S} (never a password).
#pragma once

namespace tarnwickap {

inline constexpr char kPackageName[] = "TARNWICKAP";
inline constexpr char16_t kModuleName[] = u"tarnwickap";
inline constexpr unsigned kHeaderSize = 72;

enum MessageType : unsigned { kCreate = 0, kRemove = 2, kHas = 3, kRemoveAll = 4, kRidFromCertificate = 5 };

}  // namespace tarnwickap
