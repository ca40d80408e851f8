// Data protection (DPAPI): CryptProtectData / CryptUnprotectData.
//
// A blob is sealed with AES-256-GCM under a master key of the calling account ($PAL_ROOT/machine/dpapi/<SID>.key,
// mode 0600), or of the machine with CRYPTPROTECT_LOCAL_MACHINE. The description, the key's owner and the optional
// entropy are bound into the seal: a blob opens only for the same account (or, machine-wide, for any account of the
// machine) with the same entropy. A blob begins as Windows' do (version 1, the provider GUID), then carries the key's
// owner and the description.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/security.h"  // LocalAlloc / LocalFree

#ifndef PAL_CRYPTOAPI_BLOB_DEFINED
#define PAL_CRYPTOAPI_BLOB_DEFINED
typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE *pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB, CRYPT_OBJID_BLOB,
    *PCRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB, CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB, CERT_BLOB,
    *PCERT_BLOB, CRL_BLOB, *PCRL_BLOB, DATA_BLOB, *PDATA_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CRYPT_HASH_BLOB,
    *PCRYPT_HASH_BLOB, CRYPT_DIGEST_BLOB, *PCRYPT_DIGEST_BLOB, CRYPT_DER_BLOB, *PCRYPT_DER_BLOB, CRYPT_ATTR_BLOB,
    *PCRYPT_ATTR_BLOB;
#endif

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    HWND hwndApp;
    LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

#define CRYPTPROTECT_PROMPT_ON_UNPROTECT 0x1
#define CRYPTPROTECT_PROMPT_ON_PROTECT 0x2
#define CRYPTPROTECT_PROMPT_RESERVED 0x04
#define CRYPTPROTECT_PROMPT_STRONG 0x08
#define CRYPTPROTECT_PROMPT_REQUIRE_STRONG 0x10

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4
#define CRYPTPROTECT_CRED_SYNC 0x8
#define CRYPTPROTECT_AUDIT 0x10
#define CRYPTPROTECT_NO_RECOVERY 0x20
#define CRYPTPROTECT_VERIFY_PROTECTION 0x40
#define CRYPTPROTECT_CRED_REGENERATE 0x80

#define CRYPTPROTECT_LAST_RESERVED_FLAGVAL 0x0FFFFFFF
#define CRYPTPROTECT_FIRST_RESERVED_FLAGVAL 0x0FFFFFFF

// pDataOut->pbData is LocalAlloc'd (LocalFree). Prompts are never shown (there is no desktop to show them on).
PALAPI BOOL CryptProtectData(DATA_BLOB *pDataIn, LPCWSTR szDataDescr, DATA_BLOB *pOptionalEntropy, PVOID pvReserved,
                             CRYPTPROTECT_PROMPTSTRUCT *pPromptStruct, DWORD dwFlags, DATA_BLOB *pDataOut);
// *ppszDataDescr (when asked) and pDataOut->pbData are LocalAlloc'd. A blob that is damaged, sealed for another
// account, or given other entropy gives FALSE with ERROR_INVALID_DATA.
PALAPI BOOL CryptUnprotectData(DATA_BLOB *pDataIn, LPWSTR *ppszDataDescr, DATA_BLOB *pOptionalEntropy,
                               PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT *pPromptStruct, DWORD dwFlags,
                               DATA_BLOB *pDataOut);

// Zeroing the compiler may not remove (winnt.h's SecureZeroMemory).
#ifndef SecureZeroMemory
inline PVOID RtlSecureZeroMemory(PVOID ptr, SIZE_T cnt) {
    volatile char *p = static_cast<volatile char *>(ptr);
    while (cnt--) *p++ = 0;
    return ptr;
}
#define SecureZeroMemory RtlSecureZeroMemory
#endif
