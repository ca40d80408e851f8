// Tools for the TPM virtual smart card and for certificates: finding the card's reader from the security ini file,
// creating a key and a certificate for it, importing a PFX file onto a card, clearing a card, finding a certificate by
// its hash or the computer's root certificate, and the certificate dialogs.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <wincrypt.h>

#include "SmartCardApi.h"
#include "wide_string.h"

// The card name AskForCard reports.
#define TPM_CARD_NAME W("Identity Device(Microsoft Generic Profile)")

#define UI_CERTIFICATE_INFO_SAVEON_USERSTORE 0
#define UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE 1
#define UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE_MY 2
#define UI_CERTIFICATE_INFO_SAVEON_FILE 3
#define UI_CERTIFICATE_INFO_SAVEON_SMARTCARD 4

// What CreateCertificate makes and where it goes.
typedef struct _UI_CERTIFICATE_INFO {
    LPWSTR Subject;                   // X.500 text, e.g. CN=name
    PCCERT_CONTEXT pRootCertificate;  // the issuer when not self-signed; its private key signs
    DWORD dwSaveon;                   // UI_CERTIFICATE_INFO_SAVEON_*
    LPWSTR szCard;                    // card of the smart-card target (carried, not read)
    LPWSTR szReader;                  // reader of the smart-card target
    DWORD dwKeyType;                  // AT_KEYEXCHANGE or AT_SIGNATURE
    DWORD dwKeySizeInBits;            // 0: the provider's default
    BOOL bIsSelfSigned;
    BOOL bHasSmartCardAuthentication;  // usage 1.3.6.1.4.1.311.20.2.2
    BOOL bHasServerAuthentication;     // usage 1.3.6.1.5.5.7.3.1
    BOOL bHasClientAuthentication;     // usage 1.3.6.1.5.5.7.3.2
    BOOL bHasEFSEncryption;            // usage 1.3.6.1.4.1.311.10.3.4
    BOOL bIsCA;                        // basic constraints of a certificate that is not self-signed
    SYSTEMTIME StartTime;              // UTC
    SYSTEMTIME EndTime;                // UTC
    BOOL fReturnCerticateContext;
    PCCERT_CONTEXT pNewCertificate;  // out: a duplicate of the new certificate when asked for (caller frees)
} UI_CERTIFICATE_INFO, *PUI_CERTIFICATE_INFO;

// The reader of the card recorded as sdinstance in the security ini file (its first reader name, at most
// dwReaderSize characters with the terminator), and the card name TPM_CARD_NAME (43 characters with the terminator).
// FALSE with last error 0 when no sdinstance is recorded, ERROR_INSUFFICIENT_BUFFER when the reader name does not
// fit (nothing written), or the smart-card subsystem's code.
BOOL AskForCard(LPWSTR szReader, DWORD dwReaderSize, LPWSTR szCard);
// Traces the host process, its session, and the library's path and build time.
void LogAskForCardDiagnosticContext(LPCWSTR tag);

// Creates a key set and a certificate for it as described; TRUE on success, else FALSE with the failing step's
// error, the new key set removed again.
BOOL CreateCertificate(PUI_CERTIFICATE_INFO pCertificateInfo);
// CryptEncodeObject into a new TARNWICKAlloc block; null on failure.
BYTE *AllocateAndEncodeObject(LPVOID pvStruct, LPCSTR lpszStructType, DWORD *pdwSize);
// A new UUID as text (free with RpcStringFreeW), or null.
RPC_WSTR GetUniqueIDString();

// The CSP of a card type.
BOOL SchGetProviderNameFromCardName(LPCWSTR szCardName, LPWSTR szProviderName, PDWORD pdwProviderNameLen);
// TRUE when the private-key blob's length lies within the provider's limits for its algorithm.
BOOL CheckRSAKeyLength(LPCWSTR szContainerName, LPCWSTR szProviderName, const BYTE *pbPrivateKeyBlob);
// Deletes every container of the card in the reader.
BOOL ClearCard(LPCWSTR szReaderName, LPCWSTR szCardName);
// Imports the first certificate with a private key of a PFX file into a new container on the card.
BOOL ImportFileToSmartCard(LPCWSTR szFileName, LPCWSTR szPassword, LPCWSTR szReaderName, LPCWSTR szCardname);

// A certificate by its SHA-1 hash: the current user's My store, then every card.
PCCERT_CONTEXT FindCertificateFromHash(PCRYPT_DATA_BLOB pCertInfo);
PCCERT_CONTEXT FindCertificateFromHashInReader(PCRYPT_DATA_BLOB pCertInfo, SCARDCONTEXT hSCardContext,
                                               LPCWSTR szReaderName);
PCCERT_CONTEXT FindCertificateFromHashOnCard(PCRYPT_DATA_BLOB pCertInfo, LPCWSTR szReaderName, LPCWSTR szProviderName);

// The current user's Root certificate with a private key named after this computer, else the last such one.
PCCERT_CONTEXT FindComputerRootCertificate();
// Lets the user choose one of the current user's Root certificates that have a private key (the caller frees it);
// without any, a warning box. NULL when there is none (CRYPT_E_NOT_FOUND) or the user cancels.
PCCERT_CONTEXT SelectTrustedRootCertificate(HWND hWnd);
