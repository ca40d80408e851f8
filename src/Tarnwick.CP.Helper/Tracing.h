// Tracing of the smart-card logon library: every line goes to the trace log and, as an event string, to the
// library's ETW provider, so that a trace session can follow LogonUI without DebugMode.
#pragma once

#include <windows.h>
#include <evntprov.h>
#include <evntrace.h>
#include <dbghelp.h>

// {C2F95B13-64E7-4A0D-B8C2-7E3D51A9F086}
inline constexpr GUID TARNWICK_TRACE_PROVIDER = {0xC2F95B13, 0x64E7, 0x4A0D,
                                                 {0xB8, 0xC2, 0x7E, 0x3D, 0x51, 0xA9, 0xF0, 0x86}};

// Trace levels the library uses: 2 errors, 3 failures and warnings, 4 progress, 5 details.
#define TARNWICK_LEVEL_ERROR TRACE_LEVEL_ERROR
#define TARNWICK_LEVEL_WARNING TRACE_LEVEL_WARNING
#define TARNWICK_LEVEL_INFO TRACE_LEVEL_INFORMATION
#define TARNWICK_LEVEL_VERBOSE TRACE_LEVEL_VERBOSE

// One trace line "<function>(<line>) : <message>" (message at most 1023 characters, line at most 1199) to
// the trace log and to the provider at the given level with keyword 0. Wide printf convention: %s is wide,
// %S narrow. szFile is accepted and not used. The caller's last error is kept.
void TARNWICKDebugPrint(LPCSTR szFile, DWORD dwLine, LPCSTR szFunction, UCHAR dwLevel, LPCWSTR szFormat, ...);

#define TARNWICK_TRACE(level, fmt, ...) \
    TARNWICKDebugPrint(__FILE__, __LINE__, __func__, level, fmt, ##__VA_ARGS__)
// The same under a given name: a member function's ("CContainer::GetRid") or the operation a helper works for.
#define TARNWICK_TRACE_AS(function, level, fmt, ...) \
    TARNWICKDebugPrint(__FILE__, __LINE__, function, level, fmt, ##__VA_ARGS__)

// A trace session "TARNWICKCredentialProvider" writing the provider at level 5 to
// c:\Windows\system32\LogFiles\WMI\TARNWICKCredentialProvider.etl.
BOOL StartLogging();
// Stops that session; always TRUE, the last error carries the result (4201 when none was running).
BOOL StopLogging();

// Traces and shows "0x%08X - <message text>" for a Win32 or WinHTTP error, captioned "<file>(<line>)".
void MessageBoxWin32Ex2(DWORD dwErrorId, HWND hWnd, LPCSTR szFile, DWORD dwLine);

// Traces the bytes in rows of ten at level 5: first as decimals, then as characters (below 30 as blanks).
void TraceHexDump(LPCSTR szFile, DWORD dwLine, LPCSTR szFunction, const BYTE *pbData, DWORD cbData);

// Exception filter: traces "New Exception" and, while a session has the provider enabled, writes a small
// dump (no process memory) with a unique name into the log directory. Always 1 (run the handler).
LONG WINAPI TARNWICKExceptionHandlerDebug(PEXCEPTION_POINTERS pExceptionInfo);

// Provider registration; the first trace call registers once per process.
void RegisterTraceProvider();
void UnregisterTraceProvider();
// The provider's enable callback: enabled while the control code is EVENT_CONTROL_CODE_ENABLE_PROVIDER.
void WINAPI TraceEnableCallback(LPCGUID SourceId, ULONG IsEnabled, UCHAR Level, ULONGLONG MatchAnyKeyword,
                                ULONGLONG MatchAllKeyword, PEVENT_FILTER_DESCRIPTOR FilterData,
                                PVOID CallbackContext);

// The system's message text for the code: 1. Otherwise "Error number: %d" (codes up to 14999) or
// "Error number: 0x%08X" (from 15000), cut to the buffer: 0.
BOOL GetErrorText(LPWSTR pszBuffer, DWORD cchBuffer, DWORD dwErrorCode);
