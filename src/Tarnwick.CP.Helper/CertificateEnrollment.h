// Enrolment of a user's smart-card logon certificate on the TPM virtual smart card through CertEnroll: a PKCS#10
// request for the user's card key wrapped in a CMC request from the logon template, signed on the user's behalf with
// the enrolment-agent certificate of the account that runs the code (enrolled first from the agent template when
// that account has none). Also the shorter request of the installer's road, the CertEnroll helpers both use, and the
// toolkit beside them: certificate searches, Base64 files and code-page converters.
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
// The first time-valid certificate of the current account's My store whose key usage has every bit of the mask (the
// first key-usage byte). Certificates without a key-usage extension are passed over. The caller frees it.
// CRYPT_E_NOT_FOUND when none.
HRESULT findCertByKeyUsage(BYTE bKeyUsage, PCCERT_CONTEXT *ppCert);
// The same over the local machine's Root store; a matching certificate that is not valid now is passed over.
HRESULT findRootCert(BYTE bKeyUsage, PCCERT_CONTEXT *ppCert);

// Flags of WriteBase64File beside the CryptBinaryToString ones.
#define BASE64_FILE_OVERWRITE 0x100  // an existing file is replaced
#define BASE64_FILE_UNICODE 0x200    // UTF-16 text with a byte-order mark
// Reads a whole disk file and decodes it with CryptStringToBinaryA and the flags (CRYPT_STRING_BINARY: the bytes as
// read); UTF-16 text is taken as ANSI first (decConvertUnicode). The result is freed with LocalFree. An empty file
// gives HRESULT_FROM_WIN32(ERROR_INVALID_DATA), a short read STRSAFE_E_END_OF_FILE.
HRESULT ReadBase64File(LPCWSTR pwszFileName, BYTE **ppbOut, DWORD *pcbOut, DWORD dwFlags);
// Encodes the bytes (CryptBinaryToStringA, or W with BASE64_FILE_UNICODE) and writes them to a new disk file;
// CRYPT_STRING_BINARY takes no other flag (E_INVALIDARG). A failed or short write (STRSAFE_E_END_OF_FILE) removes
// the file it made.
HRESULT WriteBase64File(LPCWSTR pwszFileName, const BYTE *pbData, DWORD cbData, DWORD dwFlags);

// ANSI (system code page) to a new BSTR replacing *pbstr; cch -1 for the whole text. FALSE with the last error.
BOOL convertSzToBstr(BSTR *pbstr, LPCSTR psz, LONG cch);
// ANSI to a new LocalAlloc wide string; cch -1 for the whole text. FALSE with the last error.
BOOL convertSzToWsz(LPWSTR *ppwsz, LPCSTR psz, LONG cch);
// Wide text to a new LocalAlloc ANSI string (system code page); cch -1 for the whole text. FALSE with the last error.
BOOL convertWszToSz(LPSTR *ppsz, LPCWSTR pwsz, LONG cch);
// A BSTR of cb bytes of the text (-1: the whole text) replacing *pbstr. FALSE with the last error.
BOOL convertWszToBstr(BSTR *pbstr, LPCWSTR pwsz, LONG cb);
// UTF-16 file content (a byte-order mark of either order, or only tabs, line breaks and printable ASCII, in at least
// four bytes of even length) becomes ANSI text in a new LocalAlloc buffer with its length, the old buffer freed;
// other content stays as it is. E_OUTOFMEMORY when the conversion fails.
HRESULT decConvertUnicode(BYTE **ppb, DWORD *pcb);
