// The browser window library's own trace log: the product key name, the settings reader and LogMessage.
// The operation service and the TPM tool carry the same build. Lines have the format of every other trace
// log of the product (trace_writer.h, which also gives Utf8ToWide, WideToUtf8 and RestoreLastError).
#pragma once

#include <windows.h>

#include <string>

#include "trace_writer.h"
#include "wide_string.h"

// Sets the product key name to "Sentrel"; runs once when the program or library is loaded.
void InitProductKeyName();
// The product key name as wide text; empty when it is empty or does not convert.
WString ProductKeyNameToWide();

// The file-name prefix of this program's daily file; "GENERAL" when none is set before the first line.
void SetLogName(const std::string &name);
// Non-zero: every logged message is also written to the console.
void SetConsoleEcho(int flag);

// The REG_SZ value under HKLM\SOFTWARE\Kelvaro\<product key name>, as a new[] array the caller frees with
// delete[]; see ReadProductSettingW.
HRESULT GetSettingValueW(LPCWSTR valueName, LPWSTR *value);

// Appends "[YYYY-MM-DD HH:MM:SS] message" to <LogDirectory>\<LogName>_YYYY_MM_DD.log while DebugMode is
// exactly "1". Windows wide-printf convention: %s is a wide string, %S a narrow one. The caller's last
// error is kept. S_OK when written or logging is off; the settings read's HRESULT when a setting cannot be
// read; E_FAIL when the file cannot be opened (or its path does not fit).
HRESULT LogMessage(LPCWSTR format, ...);
