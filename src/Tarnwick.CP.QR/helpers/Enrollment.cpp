// The enrolment export the operation service calls under the enrolment account.
#include <windows.h>
#include <objbase.h>

#include "CertificateEnrollment.h"
#include "Exports.h"
#include "trace_log.h"

HRESULT enroll_user_certificate(LPCWSTR userName) {
    SetLogName("KELVARO_ID_OPR");
    HRESULT init = CoInitialize(nullptr);
    if (FAILED(init)) LogMessage(W("enroll_user_certificate: CoInitialize failed hr=0x%08X"), DWORD(init));
    LPCWSTR user = userName ? userName : W("");
    LogMessage(W("enroll_user_certificate: starting enrollment for user '%s'"), user);
    // EnrollUser's CoUninitialize balances the CoInitialize above.
    HRESULT hr = EnrollUser(userName);
    LogMessage(W("enroll_user_certificate: EnrollUser finished for user '%s' hr=0x%08X"), user, DWORD(hr));
    return hr;
}
