// The trace log's writer and its small helpers, shared by every build of the trace log (the support
// library's and the browser window library's): one file format, one set of rules. Each build keeps its own
// log name, console echo flag and product key name, so each deliverable writes under its own name.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "wide_string.h"

// The two converters. Lengths come from the string objects (embedded NULs pass); empty input or a failed
// conversion gives empty text; invalid input becomes the replacement character.
WString Utf8ToWide(const std::string &text);
std::string WideToUtf8(const WString &text);

// Sets the thread's last error back to a saved value (the trace log's guard).
void RestoreLastError(DWORD saved);

// The REG_SZ value under HKLM\SOFTWARE\Kelvaro\<productKeyName>, as a new[] array the caller frees with
// delete[]. HRESULT_FROM_WIN32 of a registry error (a missing value: ERROR_FILE_NOT_FOUND, another type:
// ERROR_UNSUPPORTED_TYPE); E_FAIL for a reported size of zero; E_OUTOFMEMORY. *value is null on every failure.
HRESULT ReadProductSettingW(const std::string &productKeyName, LPCWSTR valueName, LPWSTR *value);

namespace trace_writer {

// Keeps the caller's last error across a scope, whichever way it is left.
class LastErrorGuard {
public:
    LastErrorGuard() : saved_(GetLastError()) {}
    ~LastErrorGuard() { RestoreLastError(saved_); }
    LastErrorGuard(const LastErrorGuard &) = delete;
    LastErrorGuard &operator=(const LastErrorGuard &) = delete;

private:
    DWORD saved_;
};

// A build's log name: the file-name prefix, "GENERAL" from the first line written without one. Threads may
// log while it is first defaulted, so it is read and set under a lock.
class LogName {
public:
    void Set(const std::string &name);
    std::string CurrentOrGeneral();

private:
    std::mutex lock_;
    std::string name_;
};

using SettingReader = HRESULT (*)(LPCWSTR valueName, LPWSTR *value);

// Appends "[YYYY-MM-DD HH:MM:SS] message" and CR LF to <LogDirectory>\<log name>_YYYY_MM_DD.log while the
// setting DebugMode is exactly "1", both settings read through readSetting. The message is formatted with the
// Windows wide-printf rules and cut at 4095 characters; with consoleEcho it is also printed. S_OK when
// written or logging is off; the settings read's HRESULT when a setting cannot be read; E_FAIL when the file
// cannot be opened or its path does not fit. The caller's last error is the same afterwards.
HRESULT WriteMessage(LogName &logName, int consoleEcho, SettingReader readSetting, LPCWSTR format, va_list args);

}  // namespace trace_writer
