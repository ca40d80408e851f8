// Account and identity lookups: SIDs (registry cache, LSA, domain controller), user principal names
// (security ini cache, directory search), the DNS domain, LogonUI's last user, and the security ini file.
// Nothing here throws; every failure gives empty text.
#pragma once

#include <windows.h>

#include <string>

#include "wide_string.h"

// RFC 4515 escaping for an LDAP filter value: NUL, '(', ')', '*', '\' become "\00", "\28", "\29", "\2a",
// "\5c"; every character of the string (embedded NULs included) is processed.
WString EscapeLdapFilterValue(const WString &value);

// <Windows directory>\System32\kelvaro-identity-security.ini; empty when the path does not fit.
WString GetSecurityIniPath();

// A name usable as a section of the security ini file: not empty, shorter than 260 characters, without
// control characters, '[' or ']'.
bool IsValidIniSectionName(const WString &name);

// UPN of a sAMAccountName: the security ini cache (section = lower-cased account, key UPN; two characters
// at least), else the directory (LDAP://<DNS domain>), whose answer is then cached.
WString GetUserPrincipalName(const WString &account);

// The computer's DNS domain name; empty when not joined or on failure.
WString GetDnsDomainName();

// LogonUI's LastLoggedOnUser as stored (e.g. "DOMAIN\user" or ".\user"); empty when missing.
WString GetLastLoggedOnUsername();

// userName of the security ini section named by the lower-cased name; empty when shorter than 2 characters.
WString GetSecurityIniUserName(const WString &name);

// SID string of an account. Order: the registry cache (Cache\SID, value name = "domain\account" or the bare
// account), then with a domain the domain-qualified account (then this computer's own account of that name
// when the domain has none), without a domain the bare account; when the domain cannot be reached, its
// domain controller. A found SID is cached under the full name; an empty result never is.
WString GetUserSid(const WString &account, const WString &domain);

// LSA lookup of a name on this computer (LsaLookupNames2), falling back to LookupAccountNameW when the
// domain cannot be reached (1355, 1789, 1908); empty on failure.
WString LookupUserSidLocal(const WString &account);

// A SID string that converts to a SID and back to the same text.
bool IsValidSidString(const WString &sid);
