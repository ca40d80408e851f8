// Small diagnostic helpers of the QR tile: error texts, the security context, UNIX time, GUID text and a
// structural check of a smart-card CSP information block.
#pragma once

#include <windows.h>

#include <ntsecapi.h>

#include "wide_string.h"

// The system's message text of the calling thread's last error (trailing line break included), or
// "Unknown error". The last error is kept.
WString GetLastErrorText();

// The text of an NTSTATUS from ntdll.dll's message table, or "Unknown error".
WString GetNtStatusText(NTSTATUS status);

// "user='<name>' sid='<string SID>'" for the process token; "(unknown-user)" for a name that cannot be read,
// "(unknown)" when the token, its user or the SID text cannot be had.
WString DescribeSecurityContext();

// Seconds since 1970-01-01 00:00:00 UTC from the system clock; negative before then.
LONGLONG GetUnixTimeUtc();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case, 38 characters.
WString GuidToString(const GUID &guid);

// A new[] wide copy of narrow text in the current code page, terminator included; the caller frees it with
// delete[]. Null for null text or text that does not convert.
WCHAR *DuplicateAsWide(const char *text);

// S_OK for a well-formed KERB_SMARTCARD_CSP_INFO of availableBytes bytes, else E_INVALIDARG with a log line:
// the length, the name offsets (in characters after the header), the message type, the four names (each
// NUL-terminated inside the block, without control characters) and the key spec are checked in that order.
HRESULT ValidateCspInfoStructure(const KERB_SMARTCARD_CSP_INFO *info, DWORD availableBytes);
