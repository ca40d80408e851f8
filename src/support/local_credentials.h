// Local-account password store: a local account cannot sign in with a certificate, so its Windows password is
// kept as a generic credential in the Credential Manager of the calling account and used for later sign-ins.
#pragma once

#include <windows.h>

#include "wide_string.h"

// "TarnwickCP_Local_" + user.
WString GetLocalCredentialTargetName(LPCWSTR user);

// Creates or replaces the user's credential (blob: the UTF-16 password without terminator).
bool SaveLocalUserCredential(LPCWSTR user, LPCWSTR password);
// The stored password (empty for an empty blob). The caller wipes it (SecureWipeText) when done.
bool GetLocalUserCredential(LPCWSTR user, WString &password);
// A missing credential counts as deleted.
bool DeleteLocalUserCredential(LPCWSTR user);

// ".\user" and "<this computer>\user" are local, any other prefix is a domain; a bare name is local when no domain
// is configured, else when this computer's own accounts hold it as a user.
bool IsLocalUserAccount(LPCWSTR account, LPCWSTR systemDomain);

// A network logon of the local account (domain "." when empty). A logon that only lacks the network-logon right
// (ERROR_LOGON_TYPE_NOT_GRANTED) has verified the password and counts as valid. On false the thread's last
// error is the logon's error; only ShouldDeleteStoredLocalCredential() of it means the password is wrong.
bool PreValidateLocalCredential(LPCWSTR domain, LPCWSTR user, LPCWSTR password);

// True only for ERROR_LOGON_FAILURE: restrictions, expiry, lock-out and the like do not make a password wrong.
inline bool ShouldDeleteStoredLocalCredential(DWORD logonError) { return logonError == ERROR_LOGON_FAILURE; }

// Overwrites the characters of a text that held a secret, then empties it.
void SecureWipeText(WString &text);
