// Enrolment through the operation service: the tile (LocalSystem) has the logon certificate requested by the
// enrolment account, by running the operation service KelvaroIdentityOperation under that account for one
// request over the loop-back socket, and returning the service to LocalSystem afterwards.
#pragma once

#include <windows.h>

#include "wide_string.h"

inline constexpr WCHAR kOperationServiceName[] = W("KelvaroIdentityOperation");
inline constexpr unsigned short kOperationServicePort = 44055;
inline constexpr char kEnrollmentUserPath[] = "/v1.4/user-certificates/enrollment-user";

// The service's stop waits and the bound on its reply, in milliseconds of the machine's clock.
inline constexpr ULONGLONG kFirstStopWaitMs = 30000;
inline constexpr ULONGLONG kFinalStopWaitMs = 10000;
inline constexpr ULONGLONG kServiceStartWaitMs = 30000;
inline constexpr ULONGLONG kEnrollmentReplyWaitMs = 300000;

// Fetches the enrolment account for the server session sessionId, runs the operation service under it with a
// one-time token and the user (ANSI) and asks it to enrol the user. 0 when the service answered with success and
// the card then holds a container of the user with a certificate it did not hold before; 1 when the server call,
// its answer, the socket or the exchange failed, or the service is not running after its start; the Win32 error
// of a failing service-manager call before the account change or of a refused start (also the error a service
// stopped with before it listened, such as a taken port: nothing is sent then); HRESULT_FROM_WIN32 of a refused
// account change; E_ACCESSDENIED when the logon right cannot be granted; E_FAIL when no token could be made.
// Every exit after the account change leaves the service stopped (or ended) and configured for LocalSystem.
int enroll_user_certificate_socks(const char *user, const char *sessionId);

// 32 random bytes as 64 lower-case hexadecimal characters; empty when the generator fails.
WString GenerateEnrollmentToken();

// Gives or takes "Log on as a service" (SeServiceLogonRight) for an account. TRUE on success.
BOOL GrantServiceLogonRight(LPCWSTR account);
BOOL RevokeServiceLogonRight(LPCWSTR account);

// Merges an inheritable allow entry (generic read, write and execute) for the account into a directory's
// access list, or revokes the account's entries. TRUE on success.
BOOL GrantDirectoryAccess(LPCWSTR account, LPCWSTR directory);
BOOL RevokeDirectoryAccess(LPCWSTR account, LPCWSTR directory);

// The cached service account when it equals the candidate, else the candidate when the domain knows it (and it
// is cached then), else empty.
WString GetServiceAccountName(const WString &candidate);
