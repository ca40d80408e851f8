// The enterprise CA that CertEnroll's Enroll reaches (pal/certenroll.h). The CA is not pal's: the machine names a
// module, HKLM\SOFTWARE\PalSimulation\EnterpriseCA "Module" (REG_SZ: a Windows path or an absolute host path), that
// pal loads into the enrolling process and calls through the two exports below. The CA decides everything: which
// templates exist, whether a request is issued, left pending or denied, and what it issues. A machine without the
// value has no enterprise CA: template names are unknown (CERTSRV_E_UNSUPPORTED_CERT_TYPE) and Enroll gives
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE).
#pragma once

#include "pal/types.h"
#include "winerror.h"

// A certificate template as the directory holds it.
typedef struct _PAL_CA_TEMPLATE {
    WCHAR ObjectId[128];  // dotted
    DWORD MajorVersion;
    DWORD MinorVersion;
} PAL_CA_TEMPLATE;

// "PalCaGetTemplate": S_OK with the template of that name (without case), CERTSRV_E_UNSUPPORTED_CERT_TYPE when the
// CA knows none.
typedef HRESULT (*PFN_PAL_CA_GET_TEMPLATE)(LPCWSTR Name, PAL_CA_TEMPLATE *Template);
#define PAL_CA_GET_TEMPLATE_EXPORT "PalCaGetTemplate"

#define PAL_CA_REQUEST_PKCS10 1  // a DER PKCS#10 request
#define PAL_CA_REQUEST_CMC 3     // a DER CMS signed-data CMC request (id-cct-PKIData)

typedef struct _PAL_CA_REQUEST {
    DWORD Type;
    const BYTE *pbRequest;
    DWORD cbRequest;
    LPCWSTR CallerSid;  // the account that sends the request: the enrolling thread's effective account
} PAL_CA_REQUEST;

// Dispositions (the values of certcli's CR_DISP_*).
#define CR_DISP_DENIED 2
#define CR_DISP_ISSUED 3
#define CR_DISP_UNDER_SUBMISSION 5

typedef struct _PAL_CA_RESPONSE {
    DWORD Disposition;     // CR_DISP_*
    HRESULT Status;        // denied: why (e.g. CERTSRV_E_TEMPLATE_DENIED); S_OK otherwise
    LONG RequestId;        // the CA's id of the request
    BYTE *pbCertificate;   // issued: the DER certificate, CoTaskMemAlloc'd (pal frees it)
    DWORD cbCertificate;
    WCHAR Message[256];    // the disposition message ("Issued", "Taken Under Submission", ...)
} PAL_CA_RESPONSE;

// "PalCaSubmitRequest": S_OK with the response filled in; a failure when the CA cannot be reached
// (HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)), and then nothing was recorded.
typedef HRESULT (*PFN_PAL_CA_SUBMIT_REQUEST)(const PAL_CA_REQUEST *Request, PAL_CA_RESPONSE *Response);
#define PAL_CA_SUBMIT_REQUEST_EXPORT "PalCaSubmitRequest"
