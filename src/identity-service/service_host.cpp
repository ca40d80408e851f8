// Start-up, the service main routine and its status reports.
#include "service_host.h"

#include <dbghelp.h>
#include <winnls.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "identity_constants.h"
#include "offline_broker.h"
#include "default_tile.h"
#include "offline_vault.h"
#include "server_calls.h"
#include "session_events.h"
#include "settings_store.h"
#include "trace_log.h"
#include "worker.h"

namespace {

// Guards g_status and g_statusHandle. ReportServiceStatus is called both from ServiceMain and from
// the control handler, so each update of the record and its SetServiceStatus call happen under
// this lock.
std::mutex g_statusMutex;
// Starts as SERVICE_STOPPED, so CurrentServiceState reads stopped before the first report and the
// control handler's stop branch does nothing until RUNNING has been reported.
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
// Set by ServiceMain once the event exists and cleared again before the handle is closed;
// ServiceStopEvent hands it to the control handler and the worker.
HANDLE g_stopEvent = nullptr;

// DbgHelp may be set up once per process and is not safe for concurrent callers.
std::mutex g_symbolMutex;
// True once SymInitialize has succeeded; later calls to FormatStackTrace skip the initialization.
bool g_symbolsReady = false;

// Set when ServiceMain returns (manual reset; made once, on first use).
HANDLE ServiceMainEndedEvent() {
    // A function-local static, so it is created once even with concurrent first callers. Manual
    // reset means that once it is set, every later wait returns at once. If creation fails it
    // stays null for the life of the process and WaitForServiceMainEnd returns false.
    static HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return ended;
}

// Sends the debugger's exit line and marks ServiceMain as ended: the last thing it does on every way out.
void EndServiceMain() {
    OutputDebugStringW(kServiceExitDebugText);
    if (HANDLE ended = ServiceMainEndedEvent()) SetEvent(ended);
}

// Writes the locale name of the system default UI language, such as "en-US". When LCIDToLocaleName
// fails or yields an empty name, the numeric LANGID goes in instead, e.g. 1033 is written as
// "1033".
void WriteLanguageSetting() {
    const LANGID language = GetSystemDefaultUILanguage();
    WCHAR name[LOCALE_NAME_MAX_LENGTH] = {};
    if (LCIDToLocaleName(language, name, LOCALE_NAME_MAX_LENGTH, 0) > 0 && name[0] != 0) {
        const std::string text = WideToUtf8(name);
        SetSettingValue(kValueLanguage, text);
        LogMessage(W("Language written to registry: %S"), text.c_str());
        return;
    }
    const std::string text = std::to_string(static_cast<unsigned>(language));
    SetSettingValue(kValueLanguage, text);
    LogMessage(W("Language (LANGID) written to registry: %S"), text.c_str());
}

}  // namespace

void initSettings() {
    // The values are filled in order, so an exception in any step skips the rest, including the
    // language write, and is only logged.
    try {
        ServiceValues &values = GetServiceValues();
        values.appId = GetSettingValue(kValueKey);
        values.appKey = GetAppSecret();
        values.tenantId = GetSettingValue(kValueTenantId);
        values.baseUrl = NormalizeServiceBaseUrl(GetSettingValue(kValueBaseURL));
        WriteLanguageSetting();
        LogMessage(W("Settings are initialized."));
    } catch (const std::exception &e) {
        LogMessage(W("Exception in initSettings: %S"), e.what());
    } catch (...) {
        LogMessage(W("Unknown exception in initSettings"));
    }
}

DWORD CurrentServiceState() {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    return g_status.dwCurrentState;
}

// Every field is rewritten on each call, so an exit code or checkpoint from an earlier report
// never carries over. SetServiceStatus is not called until ServiceMain has stored the handle.
bool ReportServiceStatus(DWORD state, DWORD acceptedControls, DWORD exitCode, DWORD checkpoint) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = acceptedControls;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwCheckPoint = checkpoint;
    g_status.dwWaitHint = 0;
    return g_statusHandle && SetServiceStatus(g_statusHandle, &g_status);
}

HANDLE ServiceStopEvent() { return g_stopEvent; }

VOID WINAPI ServiceMain(DWORD, LPWSTR *) {
    ServiceMainEndedEvent();  // made before anyone waits on it
    SetLogName(kServiceLogName);
    LogMessage(W("ServiceMain: Entry"));
    // These run before the control handler is registered, so no stop or session control can arrive
    // while they do.
    HardenLogDirectory();
    StartOfflineAuthBroker();
    MigrateAppSecret();
    ApplyDefaultProvider();

    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceCtrlHandler, nullptr);
    if (!handle) {
        LogMessage(W("ServiceMain: RegisterServiceCtrlHandler returned error"));
        EndServiceMain();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        // Stored under the lock, so a concurrent ReportServiceStatus sees either null, and reports
        // nothing, or the registered handle.
        g_statusHandle = handle;
    }
    if (!ReportServiceStatus(SERVICE_START_PENDING, kServiceAcceptedControls, 0, 0))
        LogMessage(W("ServiceMain: SetServiceStatus returned error"));

    // Manual reset and unsignaled: the control handler sets it on SERVICE_CONTROL_STOP and it
    // stays set for every waiter.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop) {
        // Without a stop event the service could not be stopped on request, so it reports
        // SERVICE_STOPPED with the creation error as exit code and returns.
        if (!ReportServiceStatus(SERVICE_STOPPED, 0, GetLastError(), 1))
            LogMessage(W("ServiceMain: SetServiceStatus returned error"));
        EndServiceMain();
        return;
    }
    g_stopEvent = stop;

    LogMessage(W("ServiceMain: Starting Service Worker Thread"));
    // RUNNING is reported before the worker starts; the handler's stop branch acts only in that
    // state.
    if (!ReportServiceStatus(SERVICE_RUNNING, kServiceAcceptedControls, 0, 0))
        LogMessage(W("ServiceMain: SetServiceStatus returned error"));

    LogMessage(W("Creating Worker Thread - Started"));
    HANDLE worker = CreateThread(nullptr, 0, RemoteLockThread, nullptr, 0, nullptr);
    LogMessage(W("Creating Worker Thread - Completed"));
    if (worker) {
        // ServiceMain blocks until the worker thread returns. When CreateThread failed it goes
        // straight on to stopping.
        WaitForSingleObject(worker, INFINITE);
        CloseHandle(worker);
    }

    LogMessage(W("Worker Thread Stop Event signaled"));
    // Cleared before CloseHandle, so ServiceStopEvent no longer hands out the handle being closed.
    g_stopEvent = nullptr;
    CloseHandle(stop);
    LogMessage(W("Service Worker Thread stopped"));

    if (!ReportServiceStatus(SERVICE_STOPPED, 0, 0, 3))
        LogMessage(W("TarnWickService: ServiceMain: SetServiceStatus returned error"));
    LogMessage(W("ServiceMain: Exit"));
    EndServiceMain();
}

// Also false when the ended event could not be created.
bool WaitForServiceMainEnd(DWORD ms) {
    HANDLE ended = ServiceMainEndedEvent();
    return ended && WaitForSingleObject(ended, ms) == WAIT_OBJECT_0;
}

WString FormatStackTrace() {
    try {
        // The lock is held for the whole capture and lookup, and DbgHelp is initialized on the
        // first call and then kept.
        std::lock_guard<std::mutex> lock(g_symbolMutex);
        if (!g_symbolsReady) {
            if (!SymInitialize(GetCurrentProcess(), nullptr, TRUE)) return W("Failed to initialize symbol handler");
            g_symbolsReady = true;
        }
        PVOID frames[62];
        // The skip count is 0, so frame 0 is FormatStackTrace itself; at most 62 frames are taken.
        const WORD count = RtlCaptureStackBackTrace(0, 62, frames, nullptr);
        constexpr ULONG kMaxName = 255;
        // SYMBOL_INFO is followed by room for a 255-character name and its terminator, and
        // MaxNameLen counts that whole name area.
        char *storage = new (std::nothrow) char[sizeof(SYMBOL_INFO) + kMaxName + 1];
        if (!storage) return W("Failed to allocate memory for symbol");
        auto *symbol = reinterpret_cast<SYMBOL_INFO *>(storage);
        std::string text;
        for (WORD i = 0; i < count; ++i) {
            memset(storage, 0, sizeof(SYMBOL_INFO) + kMaxName + 1);
            symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
            symbol->MaxNameLen = kMaxName + 1;
            DWORD64 displacement = 0;
            // Frames whose symbol cannot be resolved are skipped, so the numbers in the text can
            // have gaps, e.g. Frame 0 followed by Frame 2.
            if (!SymFromAddr(GetCurrentProcess(), reinterpret_cast<DWORD64>(frames[i]), &displacement, symbol)) continue;
            char address[32];
            // This is the start address of the symbol, not the frame's own address; the
            // displacement is not printed.
            snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(symbol->Address));
            text += "Frame " + std::to_string(i) + ": " + symbol->Name + " - 0x" + address + "\n";
        }
        delete[] storage;
        return Utf8ToWide(text);
    } catch (...) {
        return W("Exception occurred while generating stack trace");
    }
}
