// Tracing of the smart-card logon library and its diagnostic helpers.
#include "Tracing.h"

#include <evntrace.h>
#include <strsafe.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <vector>

#include "identity_constants.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// The formatted message is cut to 1,023 characters; the line adds the function name and line
// number around it.
constexpr size_t kMessageChars = 1024;
constexpr size_t kLineChars = 1200;
constexpr WCHAR kSessionName[] = W("TARNWICKCredentialProvider");
constexpr WCHAR kSessionFile[] = W("c:\\Windows\\system32\\LogFiles\\WMI\\TARNWICKCredentialProvider.etl");
// Bytes per hex-dump row; each byte takes at most four characters (" 255"), hence the row buffer
// of 4 × 10 + 1.
constexpr DWORD kRowBytes = 10;

// Module globals. Registration and the enabled flag are touched from any thread.
std::once_flag FirstUse;
// Serialises registration and unregistration; TARNWICKDebugPrint reads the atomic handle without
// taking it.
std::mutex RegistrationLock;
std::atomic<REGHANDLE> RegistrationHandle{0};
// Set by the ETW enable callback; the exception handler writes a minidump only while a session has
// the provider enabled.
std::atomic<bool> ProviderEnabled{false};
std::atomic<unsigned> DumpSequence{0};

// The session properties followed by room for the log file name and the session name.
struct SessionProperties {
    EVENT_TRACE_PROPERTIES props;
    WCHAR logFile[MAX_PATH];
    // Sized to kSessionName with its terminator; StartTraceW and ControlTraceW fill the name in at
    // LoggerNameOffset.
    WCHAR sessionName[ARRAYSIZE(kSessionName)];
};

void InitSessionProperties(SessionProperties *sp) {
    ZeroMemory(sp, sizeof *sp);
    // BufferSize covers the whole struct, so ETW knows the two name buffers behind the properties
    // belong to it.
    sp->props.Wnode.BufferSize = sizeof *sp;
    sp->props.LogFileNameOffset = offsetof(SessionProperties, logFile);
    sp->props.LoggerNameOffset = offsetof(SessionProperties, sessionName);
}

// A new dump file in the log directory with a name no other dump has: process id, UTC time and a sequence.
// CREATE_NEW never follows or replaces what is already there.
HANDLE CreateDumpFile(WCHAR (&path)[MAX_PATH]) {
    LPWSTR directory = nullptr;
    // The directory comes back allocated and is released with delete[] at the end of the function.
    HRESULT hr = GetSettingValueW(kValueLogDirectoryW, &directory);
    if (FAILED(hr) || !directory) {
        // A failed lookup passes its Win32 code on; a success without a directory, whose code is
        // 0, becomes ERROR_PATH_NOT_FOUND.
        SetLastError(HRESULT_CODE(hr) ? HRESULT_CODE(hr) : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The result is ignored; a directory that already exists is the usual case.
    CreateDirectoryW(directory, nullptr);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    HANDLE file = INVALID_HANDLE_VALUE;
    // At most eight names are tried, each with the next sequence number; only ERROR_FILE_EXISTS
    // leads to another attempt.
    for (int attempt = 0; attempt < 8 && file == INVALID_HANDLE_VALUE; ++attempt) {
        HRESULT fits = StringCchPrintfW(path, MAX_PATH, W("%s\\TARNWICKAuthenticateDump_%lu_%04u%02u%02u_%02u%02u%02u_%u.dmp"),
                                        directory, GetCurrentProcessId(), now.wYear, now.wMonth, now.wDay, now.wHour,
                                        now.wMinute, now.wSecond, DumpSequence.fetch_add(1));
        if (FAILED(fits)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            break;
        }
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Trying to create dump file %s"), path);
        file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    delete[] directory;
    return file;
}

}  // namespace

void WINAPI TraceEnableCallback(LPCGUID SourceId, ULONG IsEnabled, UCHAR Level, ULONGLONG MatchAnyKeyword,
                                ULONGLONG MatchAllKeyword, PEVENT_FILTER_DESCRIPTOR FilterData,
                                PVOID CallbackContext) {
    // True only for the enable code; disabling and any other control code leave the flag false.
    ProviderEnabled = IsEnabled == EVENT_CONTROL_CODE_ENABLE_PROVIDER;
}

void RegisterTraceProvider() {
    std::lock_guard<std::mutex> lock(RegistrationLock);
    // Returns without a second registration, so repeated calls keep the first handle.
    if (RegistrationHandle != 0) return;
    REGHANDLE handle = 0;
    if (EventRegister(&TARNWICK_TRACE_PROVIDER, TraceEnableCallback, nullptr, &handle) == ERROR_SUCCESS)
        RegistrationHandle = handle;
}

void UnregisterTraceProvider() {
    std::lock_guard<std::mutex> lock(RegistrationLock);
    // Clears the handle before unregistering, so a concurrent TARNWICKDebugPrint sees 0 and skips
    // the ETW write; call_once does not register again afterwards.
    REGHANDLE handle = RegistrationHandle.exchange(0);
    if (handle != 0) EventUnregister(handle);
    ProviderEnabled = false;
}

void TARNWICKDebugPrint(LPCSTR szFile, DWORD dwLine, LPCSTR szFunction, UCHAR dwLevel, LPCWSTR szFormat, ...) {
    // Saved and restored at the end so a trace call never changes the caller's GetLastError.
    DWORD savedError = GetLastError();
    std::call_once(FirstUse, RegisterTraceProvider);

    WCHAR message[kMessageChars] = {};
    if (szFormat) {
        va_list args;
        va_start(args, szFormat);
        _vsnwprintf_s(message, kMessageChars, _TRUNCATE, szFormat, args);
        va_end(args);
    }
    WCHAR line[kLineChars] = {};
    // %S prints the narrow function name inside the wide line, for example "Connect(42) :
    // message".
    _snwprintf_s(line, kLineChars, _TRUNCATE, W("%S(%d) : %s"), szFunction ? szFunction : "", static_cast<int>(dwLine),
                 message);

    // The line is an argument, never the format: it carries names and server text that may hold '%'.
    LogMessage(W("%s"), line);
    if (REGHANDLE handle = RegistrationHandle) EventWriteString(handle, dwLevel, 0, line);
    SetLastError(savedError);
}

BOOL StartLogging() {
    // Each session starts with a new log file rather than appending to the previous one.
    DeleteFileW(kSessionFile);
    SessionProperties sp;
    InitSessionProperties(&sp);
    sp.props.Wnode.Guid = TARNWICK_TRACE_PROVIDER;
    sp.props.Wnode.ClientContext = 1;  // query performance counter
    sp.props.Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    // In megabytes, as ETW counts MaximumFileSize.
    sp.props.MaximumFileSize = 8;
    sp.props.LogFileMode = EVENT_TRACE_REAL_TIME_MODE | EVENT_TRACE_DELAY_OPEN_FILE_MODE | EVENT_TRACE_ADD_HEADER_MODE;
    StringCchCopyW(sp.logFile, ARRAYSIZE(sp.logFile), kSessionFile);

    TRACEHANDLE session = 0;
    ULONG status = StartTraceW(&session, kSessionName, &sp.props);
    if (status != ERROR_SUCCESS) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("StartTrace 0x%08x"), status);
        return FALSE;
    }
    status = EnableTraceEx2(session, &TARNWICK_TRACE_PROVIDER, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                            TRACE_LEVEL_VERBOSE, 0, 0, 0, nullptr);
    if (status != ERROR_SUCCESS) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("EnableTraceEx 0x%08x"), status);
        return FALSE;
    }
    return TRUE;
}

BOOL StopLogging() {
    SessionProperties sp;
    InitSessionProperties(&sp);
    // Stops by session name, so no handle from StartLogging is needed; a session that is not
    // running is not traced.
    ULONG status = ControlTraceW(0, kSessionName, &sp.props, EVENT_TRACE_CONTROL_STOP);
    if (status != ERROR_SUCCESS && status != ERROR_WMI_INSTANCE_NOT_FOUND)
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("ControlTrace 0x%08x"), status);
    // Always TRUE; the caller learns the stop's status only from the last error.
    SetLastError(status);
    return TRUE;
}

void MessageBoxWin32Ex2(DWORD dwErrorId, HWND hWnd, LPCSTR szFile, DWORD dwLine) {
    WCHAR caption[1024] = {};
    WCHAR text[1024] = {};
    StringCchPrintfW(caption, ARRAYSIZE(caption), W("%hs(%d)"), szFile ? szFile : "", static_cast<int>(dwLine));

    LPWSTR message = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    // Codes 12000–12193 are WinHTTP's, whose texts come from winhttp.dll's message table and not
    // from the system's.
    if (dwErrorId >= 12000 && dwErrorId <= 12193)
        FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(W("winhttp.dll")), dwErrorId, 0,
                       reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    else
        FormatMessageW(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, dwErrorId, 0, reinterpret_cast<LPWSTR>(&message),
                       0, nullptr);
    StringCchPrintfW(text, ARRAYSIZE(text), W("0x%08X - %s"), dwErrorId, message ? message : W(""));

    TARNWICKDebugPrint(szFile, dwLine, "MessageBoxWin32Ex2", TARNWICK_LEVEL_INFO, W("%s"), text);
    MessageBoxW(hWnd, text, caption, MB_ICONINFORMATION);
    // FORMAT_MESSAGE_ALLOCATE_BUFFER made FormatMessageW allocate the text with LocalAlloc; it is
    // freed only after the box closes.
    if (message) LocalFree(message);
}

void TraceHexDump(LPCSTR szFile, DWORD dwLine, LPCSTR szFunction, const BYTE *pbData, DWORD cbData) {
    if (!pbData || cbData == 0) return;
    // Pass 0 writes each row as decimal byte values, pass 1 the same row as characters; 25 bytes
    // give rows of 10, 10 and 5, six lines in all.
    for (int pass = 0; pass < 2; ++pass) {
        for (DWORD row = 0; row < cbData; row += kRowBytes) {
            DWORD count = cbData - row < kRowBytes ? cbData - row : kRowBytes;
            WCHAR text[kRowBytes * 4 + 1] = {};
            size_t used = 0;
            for (DWORD i = 0; i < count; ++i) {
                BYTE b = pbData[row + i];
                int n = pass == 0 ? _snwprintf_s(text + used, ARRAYSIZE(text) - used, _TRUNCATE,
                                                 i ? W(" %3d") : W("%3d"), b)
                                  : _snwprintf_s(text + used, ARRAYSIZE(text) - used, _TRUNCATE,
                                                 i ? W(" %c") : W("%c"), b < 30 ? W(' ') : static_cast<WCHAR>(b));
                if (n < 0) break;
                used += static_cast<size_t>(n);
            }
            TARNWICKDebugPrint(szFile, dwLine, szFunction, TARNWICK_LEVEL_VERBOSE, W("%s"), text);
        }
    }
}

LONG WINAPI TARNWICKExceptionHandlerDebug(PEXCEPTION_POINTERS pExceptionInfo) {
    TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("New Exception"));
    // Without an enabled session only the warning is traced; every path returns
    // EXCEPTION_EXECUTE_HANDLER.
    if (!ProviderEnabled) return EXCEPTION_EXECUTE_HANDLER;

    WCHAR path[MAX_PATH] = {};
    HANDLE file = CreateDumpFile(path);
    if (file == INVALID_HANDLE_VALUE) {
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Unable to create minidump file 0x%08X"), GetLastError());
        return EXCEPTION_EXECUTE_HANDLER;
    }

    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = GetCurrentThreadId();
    exception.ExceptionPointers = pExceptionInfo;
    // FALSE because the exception pointers belong to this process.
    exception.ClientPointers = FALSE;
    // Without memory: LogonUI's memory holds passwords and PINs.
    BOOL written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                                     pExceptionInfo ? &exception : nullptr, nullptr, nullptr);
    if (written)
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("minidump successfully created"));
    else
        TARNWICK_TRACE(TARNWICK_LEVEL_WARNING, W("Unable to write minidump file 0x%08X"), GetLastError());
    CloseHandle(file);
    return EXCEPTION_EXECUTE_HANDLER;
}

BOOL GetErrorText(LPWSTR pszBuffer, DWORD cchBuffer, DWORD dwErrorCode) {
    if (!pszBuffer || cchBuffer == 0) return 0;
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwErrorCode, 0, pszBuffer,
                       cchBuffer, nullptr))
        return 1;
    // TRUE only when the system had a text; otherwise a number goes in and the result is 0, for
    // example 5 gives "Error number: 5" and 0x80070005 gives "Error number: 0x80070005".
    if (dwErrorCode <= 14999)
        StringCchPrintfW(pszBuffer, cchBuffer, W("Error number: %d"), static_cast<int>(dwErrorCode));
    else
        StringCchPrintfW(pszBuffer, cchBuffer, W("Error number: 0x%08X"), dwErrorCode);
    return 0;
}
