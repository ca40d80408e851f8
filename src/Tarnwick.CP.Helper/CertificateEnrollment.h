// Enrolment of a user's smart-card logon certificate on the TPM virtual smart card through CertEnroll: a PKCS#10
// request for the user's card key wrapped in a CMC request from the logon template, signed on the user's behalf with
// the enrolment-agent certificate of the account that runs the code (enrolled first from the agent template when
// that account has none). Also the shorter request of the installer's road and the CertEnroll helpers both use.
#pragma once

#include <windows.h>
#include <certenroll.h>
#include <wincrypt.h>

#define ENROLLMENT_AGENT_EKU "1.3.6.1.4.1.311.20.2.1"
#define DEFAULT_CLIENT_TEMPLATE W("KelvaroSentrel")
#define DEFAULT_ENROLLMENT_TEMPLATE W("KelvaroIdentityEnrollment")

// The user's enrolment (the calling thread has initialised COM; ends with one CoUninitialize, except on the two
// early returns: no primary domain, requester name too long). The result is Enroll's: a request the CA keeps
// pending counts as success, but only an issued certificate on the card lets the user's other containers go.
HRESULT EnrollUser(LPCWSTR szUserName);
// A CMC request for a new card key with the bare user name as requester (installer road); ends with one
// CoUninitialize. The signer it adds is never initialised, so the CA side does not issue from it; the new key of a
// request that fails is removed from the card again.
HRESULT SetPromptForUser(LPCWSTR szUserName);

// Enrols a certificate for the current account from a template; success only for an issued certificate.
HRESULT enrollCertByTemplate(LPCWSTR szTemplate);
// The first certificate of the current account's My store that is time-valid, chains, and carries the usage (or has
// no usage list and is good for all uses). The caller frees it. CRYPT_E_NOT_FOUND when none.
HRESULT findCertByEKU(LPCSTR szEku, PCCERT_CONTEXT *ppCert);
// Chain check of a certificate for one usage (none when null); 0 when accepted, else the policy's or the call's error.
DWORD verifyCertContext(PCCERT_CONTEXT pCert, LPCSTR szUsage);
// 0 only for an issued certificate; E_FAIL for a pending request; the enrolment's error otherwise.
HRESULT checkEnrollStatus(IX509Enrollment *pEnroll);
// The first time-valid certificate of the current account's My store issued from the template. The caller frees it.
HRESULT findCertByTemplate(LPCWSTR szTemplate, PCCERT_CONTEXT *ppCert);
// The template's object identifier as ANSI text (LocalFree).
HRESULT findOIDFromTemplateName(LPCWSTR szTemplate, LPSTR *ppszOid);
// Traces the CA's answer to an enrolment (nothing for a null object).
void LogCaDisposition(LPCWSTR szTag, IX509Enrollment *pEnroll);
// Traces "Error in <api>: 0x<code> <text>".
void PrintComError(LPCSTR szApi, HRESULT hr);
// Wide text to a new LocalAlloc ANSI string (system code page); cch -1 for the whole text. FALSE with the last error.
BOOL convertWszToSz(LPSTR *ppsz, LPCWSTR pwsz, LONG cch);
// A BSTR of cb bytes of the text (-1: the whole text) replacing *pbstr. FALSE with the last error.
BOOL convertWszToBstr(BSTR *pbstr, LPCWSTR pwsz, LONG cb);
