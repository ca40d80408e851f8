// The service program's host: start-up settings, the service main routine with its status reports, the stop
// signal between the control handler and the worker, and the stack-trace text of the worker's error lines.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include "wide_string.h"

inline constexpr WCHAR kServiceName[] = W("KelvaroIdentity");
inline constexpr char kServiceLogName[] = "KELVARO_ID_SVC";
inline constexpr WCHAR kServiceExitDebugText[] = W("TarnWickService: ServiceMain: Exit");
// Stop, shutdown, power events and session changes.
inline constexpr DWORD kServiceAcceptedControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;

// Fills the process-wide values (GetServiceValues) from the settings and writes the display language to
// Language. Never throws.
void initSettings();

// The service main routine that the dispatcher runs; the arguments are not used.
VOID WINAPI ServiceMain(DWORD argc, LPWSTR *argv);

// The state last reported (SERVICE_STOPPED before the first report).
DWORD CurrentServiceState();
// Reports the state with the service type SERVICE_WIN32_OWN_PROCESS and a wait hint of 0; false when the
// report failed (or no handler is registered).
bool ReportServiceStatus(DWORD state, DWORD acceptedControls, DWORD exitCode, DWORD checkpoint);
// The stop event the worker waits on (null before ServiceMain creates it).
HANDLE ServiceStopEvent();
// The dispatcher returns as soon as SERVICE_STOPPED is reported, while ServiceMain still writes its last lines:
// main waits up to ms for ServiceMain to have returned, so the process does not end under them. False on time-out.
bool WaitForServiceMainEnd(DWORD ms);

// The calling thread's call stack, one line a frame: "Frame N: name - 0x<address>".
WString FormatStackTrace();
