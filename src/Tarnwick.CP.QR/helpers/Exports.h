// The library's plain exports beside its COM entry points: the enrolment the operation service calls and the
// installer's functions.
#pragma once

#include <windows.h>

#ifdef _WIN32
#define QR_EXPORT extern "C" __declspec(dllexport)
#else
#define QR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Enrols the user's smart-card logon certificate under the account this process runs as (trace log
// "KELVARO_ID_OPR"). EnrollUser's HRESULT.
QR_EXPORT HRESULT enroll_user_certificate(LPCWSTR userName);

// The installer's configuration and the certificates of a machine outside a domain; 1, or 0 when interrupted.
QR_EXPORT int save_user_details(LPCSTR userName, LPCSTR email, LPCSTR unused, LPCSTR appId, LPCSTR tenantUrl,
                                LPCSTR password, LPCSTR secKey, LPCSTR clientId, LPCSTR clientSecret, LPCSTR authMode);
// The certificates for a local account and its [e-mail] userName; 1, or 0 when interrupted.
QR_EXPORT int save_local_user_details(LPCSTR userName, LPCSTR email, LPCSTR unused, LPCSTR password);
// Nonzero when the local account's password is right.
QR_EXPORT int validatepassword(LPCSTR userName, LPCSTR password);

// The installers' certificates: a new root of the machine and the user's certificate on the TPM virtual smart card
// signed by it, handed with the password to the authentication package. Always 0; the last error tells the outcome.
DWORD CreateUserCertificates(LPCWSTR szUserName, LPCWSTR szPassword);
