// Trace log: the one diagnostic channel of every deliverable, plus the small system helpers the library shares.
#pragma once

#include <windows.h>

#include <string>

#include "trace_writer.h"
#include "wide_string.h"

// Appends "[YYYY-MM-DD HH:MM:SS] message" to <LogDirectory>\<LogName>_YYYY_MM_DD.log while DebugMode is "1".
// Windows wide-printf convention: %s is a wide string, %S a narrow one. The caller's last error is kept.
// S_OK when written or logging is off; the settings read's HRESULT when a setting cannot be read; E_FAIL
// when the file cannot be opened (or its path does not fit).
HRESULT LogMessage(LPCWSTR format, ...);

// The file-name prefix of this module's daily file; "GENERAL" when none is set before the first line.
void SetLogName(const std::string &name);

// Non-zero: every logged message is also written to the console.
void SetConsoleEcho(int flag);

// Creates LogDirectory and gives it the protected DACL SYSTEM + Administrators full, Users read.
void HardenLogDirectory();

// Dotted IPv4 address of the host name's first address; "127.0.0.1" when none is found.
std::string GetLocalIpv4Address();

// "Windows" or "Windows Server" and a version such as "11", "10", "2025", "2022", "8.1"; see the table in
// the implementation. Both outputs start empty.
void GetWindowsProductVersion(std::string &name, std::string &version);

// A new GUID as 36 lower-case characters without braces; empty when none could be made.
std::string NewGuidString();

// The converters Utf8ToWide and WideToUtf8 and RestoreLastError come with the writer (trace_writer.h).
