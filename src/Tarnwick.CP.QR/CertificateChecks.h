// Checks of the logon certificate before the QR tile hands a certificate logon to Windows: validity, nearness to
// expiry, whether the card key opens for the user, the per-user clocks that hold the expiry check and the renewal
// back to once a day, and the one recovery enrolment a serialization may make.
#pragma once

#include <windows.h>
#include <ntsecapi.h>
#include <wincrypt.h>

#include <string>

#include "wide_string.h"

class CContainer;

// The working state of one certificate serialization; the recovery enrolment and the CSP refresh change it.
struct CertLogonState {
    WString userName;     // field 1 of the tile
    WString accountName;  // its user part, lower-cased
    WString sid;
    WString upn;
    WString sessionId;    // empty: no session
    CContainer *container = nullptr;  // the GetContainer slot's; never deleted here
    PKERB_SMARTCARD_CSP_INFO cspInfo = nullptr;  // freed with CContainer::FreeCSPInfo
    bool recoveryAttempted = false;
};

// The CSP information block's own length (0 for none), the size every unpack and validation is given.
DWORD CspInfoSize(const KERB_SMARTCARD_CSP_INFO *info);

bool AcquireUserCspContext(LPCWSTR container, LPCWSTR provider, HCRYPTPROV *phProv, LPCWSTR sid, LPCWSTR userName);
bool CanOpenCspUserKey(const KERB_SMARTCARD_CSP_INFO *info, LPCWSTR sid, LPCWSTR userName);
bool IsCertificateValid(const KERB_SMARTCARD_CSP_INFO *info, LPCWSTR sid, LPCWSTR userName);
bool IsCertificateValidFromContainer(CContainer *container);
bool IsCertificateCloseToExpiration(const KERB_SMARTCARD_CSP_INFO *info, int days, LPCWSTR sid, LPCWSTR userName);
bool IsContainerCertificateCloseToExpiration(CContainer *container, int days);
bool IsCertificateContextCloseToExpiration(PCCERT_CONTEXT cert, int days);
void LogCertificateSubjectAltNames(PCCERT_CONTEXT cert);

// The clocks: a missing, empty or unparsable value means due.
bool ShouldCheckCertificateExpiry(const std::string &sid, int hours);
bool ShouldAttemptCertificateRenewal(const std::string &sid, int hours);
void RecordCertificateExpiryCheck(const std::string &sid);
void RecordCertificateRenewalAttempt(const std::string &sid);

// The state's CSP information passes the structural check against its container and session.
bool IsCspInfoValid(const CertLogonState &state);

// Enrols once per serialization and replaces the state's container and CSP information; true when the new
// container's certificate is valid and its key opens.
bool TryRecoveryEnrollment(CertLogonState &state);

// The last checks before the logon is packed, on CSP information that is there: its structure, then whether its
// key opens; a failure of either is answered with the serialization's one recovery enrolment. Empty when the
// logon goes on (with the state's CSP information, new after a recovery); otherwise why it stops.
WString FinalCspChecks(CertLogonState &state);

// The enrolment through the operation service with the names in the thread's ANSI code page; 0 is success.
int EnrollThroughOperationService(const WString &userName, const WString &sessionId);

bool IsPrintableChar(WCHAR unit);
bool IsPrintableTerminatedString(const WCHAR *buffer, size_t bytes);
