// What this program imports from the QR provider library Tarnwick.CP.QR (linked at load time).
#pragma once

#include <windows.h>

#ifdef _WIN32
#define QR_IMPORT __declspec(dllimport)
#else
#define QR_IMPORT
#endif

// Enrols the user's smart-card logon certificate under the account this process runs as; traces under this
// program's log name. An HRESULT.
extern "C" QR_IMPORT HRESULT enroll_user_certificate(LPCWSTR userName);
