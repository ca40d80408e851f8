// The enrolment operation service KelvaroIdentityOperation: started with a one-time token and a user name, it
// listens on 127.0.0.1:44055 and enrols the user for the one request that carries the token.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <winsvc.h>

#include <string>

#include "wide_string.h"

inline constexpr WCHAR kServiceName[] = W("KelvaroIdentityOperation");
inline constexpr unsigned short kEnrollmentPort = 44055;
// A connection whose request is not whole this long after it was accepted is ended (closed when it sent nothing,
// else answered for what it sent): the client sends its command as soon as it is connected, and slow or silent
// connections must not hold the descriptors that others need.
inline constexpr DWORD kWholeRequestMs = 2000;
// A failing accept for a passing cause is tried again after this wait, doubled on each failure up to the last one.
inline constexpr DWORD kFirstAcceptBackoffMs = 100;
inline constexpr DWORD kLastAcceptBackoffMs = 5000;
// How long a stop waits for an enrolment in progress (the client's bound on the reply), reporting stop pending
// with a new checkpoint every kStopCheckpointMs.
inline constexpr DWORD kEnrollmentStopWaitMs = 300000;
inline constexpr DWORD kStopCheckpointMs = 1000;

VOID WINAPI ServiceMain(DWORD argc, LPWSTR *argv);
DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
// The listening thread: 0 after a stop, else the error that ended it (its socket could not listen or went away).
DWORD WINAPI RunEnrollmentListener(LPVOID parameter);
// A whole request ("ENROLL2," ... ";", line ends as they came) on a thread of its own: checks the token, enrols on a
// match, answers and closes the connection. The request is wiped.
void HandleEnrollmentClient(SOCKET client, int clientNumber, std::string &request);
