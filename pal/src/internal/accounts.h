// What other pal facilities use from the accounts facility: SID text, the SID of an account name, the process's
// account, and the password check behind logons.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "pal/accounts.h"
#include "wide_string.h"

namespace pal {

// "S-1-..." (or "s-1-"; decimal or 0x hex authority, 0..15 sub-authorities) to the binary SID; false when malformed.
bool sid_parse(WStringView text, std::string *bin);
// Bytes of a valid SID at p, or 0 (null, bad revision, too many sub-authorities).
size_t sid_length(const void *p);
// Canonical text of a valid SID ("S-1-5-18"; authorities of 2^32 and more in 0x hex).
std::string sid_text(const void *p);
// A SID from its authority and sub-authorities.
std::string sid_make(uint64_t authority, std::initializer_list<DWORD> subs);
// Canonical form of a SID text, or empty when it is not one.
std::string sid_canonical(WStringView text);
// The SID (text) of an SDDL alias ("BA", "SY", ...), or null; ConvertStringSidToSid takes them in either case.
const char *sid_of_alias(WStringView alias, bool ignore_case);
// The SDDL alias of a SID (canonical text), or null.
const char16_t *alias_of_sid(std::string_view sid);

// The SID (text) of an account name as this machine resolves it ("DOMAIN\user", "user", "user@upn", the
// well-known names); empty when it names no account. Accounts of the joined domain resolve even while its
// controller is unreachable (the machine knows the users that signed in). For HKCU mapping and per-account stores.
std::string account_sid(WStringView account);

// The account this process runs as (env PAL_ACCOUNT, default SYSTEM) and its SID (empty when unknown).
WString process_account();
// A new primary token handle for an account (a logon or another process); its user is that account.
HANDLE token_open(WString account, DWORD access);
// A token of the user signed in to a session: its TokenSessionId is that session, not the process's.
HANDLE token_open_in_session(WString account, DWORD access, DWORD session);
// The account of a token handle; false (last error ERROR_INVALID_HANDLE) when it is no token.
bool token_account(HANDLE token, WString *account);
std::string process_account_sid();
// Whether this process runs elevated (an administrator's full token): env PAL_ELEVATED "1" yes, "0" no; otherwise a
// process that runs as LocalSystem is and any other is not. Children started by pal keep the setting while they run
// as the same account.
bool process_elevated();
// The account the calling thread acts as: the account of the token it impersonates, else the process's. Per-account
// state (DPAPI keys, Credential Manager, key sets, the current user's certificate stores) follows it.
WString effective_account();
std::string effective_account_sid();
// Starts (an account) or ends (empty) the calling thread's impersonation.
void set_thread_impersonation(WString account);

// Whether the SID, or a local group that holds it, was granted the right (LsaAddAccountRights).
bool has_account_right(const std::string &sid, WStringView right);

// What a logon found: the account's names and SID.
struct LogonAccount {
    WString domain;  // this computer's name or the domain's flat name
    WString name;
    std::string sid;
    WString upn;
    bool local = true;
    bool cached = false;  // answered by the machine's cached logon: the domain controller did not
};

// The Win32 error a logon with this password gets, 0 when it succeeds: 1326 unknown user or wrong password,
// 1909 locked out (checked first), 1331 disabled, 1793 account expired, 1328 logon hours, 1329 workstation,
// 1330 password expired, 1907 must change, 1327 blank password off the console, 1385 logon type not granted,
// 1355 a domain the joined machine does not know. While the domain controller is unreachable, a domain account's
// interactive logon (interactive, unlock, remote interactive) is checked against its cached logon (1311 when it
// has none); its other logons get the machine's logon error (1311 by default).
DWORD check_password(WStringView domain, WStringView user, WStringView password, DWORD logon_type,
                     LogonAccount *out = nullptr);
// The same for a logon whose credential was checked elsewhere (a certificate): everything but the password.
DWORD check_account(WStringView domain, WStringView user, DWORD logon_type, LogonAccount *out = nullptr);
// After a successful logon with a password: an interactive logon of a domain account that its controller answered
// leaves the machine a cached logon of it, a salted hash of the password (never the password itself). The machine
// keeps CachedLogonsCount of them (HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon, REG_SZ, 10 when
// missing or not a number), the newest; a logon of the same account again makes its entry the newest.
void remember_logon(const LogonAccount &who, WStringView password, DWORD logon_type);

}  // namespace pal
