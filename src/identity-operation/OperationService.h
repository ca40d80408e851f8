// The enrolment operation service KelvaroIdentityOperation: started with a one-time token and a user name, it
// listens on 127.0.0.1:44055 and enrols the user for the one request that carries the token.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <winsvc.h>

#include "wide_string.h"

inline constexpr WCHAR kServiceName[] = W("KelvaroIdentityOperation");
inline constexpr unsigned short kEnrollmentPort = 44055;
// A connection that sends nothing is given up after this long.
inline constexpr DWORD kClientReceiveTimeoutMs = 30000;

VOID WINAPI ServiceMain(DWORD argc, LPWSTR *argv);
DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
DWORD WINAPI RunEnrollmentListener(LPVOID parameter);
void HandleEnrollmentClient(SOCKET client, int clientNumber);
