// CryptoAPI cryptographic service providers (wincrypt.h): provider contexts, key containers, RSA keys, hashes.
//
// Two providers, both PROV_RSA_FULL:
//   "Microsoft Base Smart Card Crypto Provider" (MS_SCARD_PROV): containers live on the machine's smart cards
//       (pal/smartcard.h). A card that is not present makes its containers unreachable.
//   "Microsoft Enhanced Cryptographic Provider v1.0" (MS_ENHANCED_PROV; the Base and Strong software providers
//       and a NULL provider name are the same provider): key sets per account (the calling thread's effective
//       account: its impersonated user, else the process's) or, with CRYPT_MACHINE_KEYSET, per machine.
// A container holds up to two RSA key pairs, AT_KEYEXCHANGE and AT_SIGNATURE; on a card each may carry a
// certificate (KP_CERTIFICATE). Private keys are kept sealed with DPAPI (card and machine keys under the machine's
// key, per-account keys under the account's key).
//
// Container names (pszContainer) of the smart-card provider:
//   NULL                  the default container (the first made) of the first present card, or the card itself
//                         when it holds none; no present card: SCARD_E_NO_SMARTCARD
//   "name"                that container on whichever present card holds it (CRYPT_NEWKEYSET: on the first
//                         present card)
//   "\\.\<reader>\"       the card in that reader (its default container); with CRYPT_NEWKEYSET a new container
//                         named "tp-" and a lower-case GUID, as a TPM virtual smart card names them
//   "\\.\<reader>\name"   that container on that reader's card
// An unknown or absent reader gives SCARD_E_UNKNOWN_READER. Card container names are at most 39 characters
// (NTE_BAD_KEYSET_PARAM). Names compare without case everywhere.
//
// Flags: CRYPT_NEWKEYSET (NTE_EXISTS when it exists), CRYPT_DELETEKEYSET (NTE_BAD_KEYSET when it does not; *phProv
// is set to 0), CRYPT_MACHINE_KEYSET (software key sets only), CRYPT_VERIFYCONTEXT (no container; with a
// container name NTE_BAD_FLAGS, except a reader name of the smart-card provider), CRYPT_SILENT. A missing
// container gives NTE_BAD_KEYSET; an unknown provider NTE_KEYSET_NOT_DEF; a type other than PROV_RSA_FULL
// NTE_PROV_TYPE_NO_MATCH; other flag bits or NEWKEYSET with DELETEKEYSET NTE_BAD_FLAGS.
//
// The card PIN: creating or deleting a card container, generating or importing a key on a card, writing
// KP_CERTIFICATE and using a card's private key need the card authenticated. A PIN given with
// CryptSetProvParam(PP_KEYEXCHANGE_PIN or PP_SIGNATURE_PIN) is checked at once and then serves that context and,
// as Windows' PIN cache does, every later context of the same card, account and process. Without one a
// CRYPT_SILENT context fails with NTE_SILENT_CONTEXT (it never prompts); any other context shows the PIN prompt,
// which the machine answers as PalSetSmartCardPinPrompt set it (unset: the user cancels,
// SCARD_W_CANCELLED_BY_USER). A wrong PIN gives SCARD_W_WRONG_CHV and counts the card's retries down; at zero the
// card is blocked (SCARD_W_CHV_BLOCKED, also for the right PIN). A right PIN refills the retries.
// Operations on a context whose card went away give SCARD_W_REMOVED_CARD.
//
// Last error: every function sets it on failure (the NTE_, SCARD_ or Win32 code above) and sets 0 on success.
// Handles are checked: a bad HCRYPTPROV gives NTE_BAD_UID, a bad key NTE_BAD_KEY, a bad hash NTE_BAD_HASH.
// Every CryptAcquireContext call and every PIN prompt is appended, with the effective account, to
// $PAL_ROOT/machine/crypto-calls.log: "account<TAB>call<TAB>provider<TAB>container<TAB>flags<TAB>result".
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/dpapi.h"  // the CryptoAPI blobs

typedef unsigned int ALG_ID;

#define PROV_RSA_FULL 1
#define PROV_RSA_AES 24

#define MS_DEF_PROV_W u"Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_W u"Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_W u"Microsoft Strong Cryptographic Provider"
#define MS_SCARD_PROV_W u"Microsoft Base Smart Card Crypto Provider"
#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_A "Microsoft Strong Cryptographic Provider"
#define MS_SCARD_PROV_A "Microsoft Base Smart Card Crypto Provider"
#define MS_DEF_PROV MS_DEF_PROV_W
#define MS_ENHANCED_PROV MS_ENHANCED_PROV_W
#define MS_STRONG_PROV MS_STRONG_PROV_W
#define MS_SCARD_PROV MS_SCARD_PROV_W

#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

// CryptAcquireContext flags
#define CRYPT_VERIFYCONTEXT 0xF0000000
#define CRYPT_NEWKEYSET 0x00000008
#define CRYPT_DELETEKEYSET 0x00000010
#define CRYPT_MACHINE_KEYSET 0x00000020
#define CRYPT_SILENT 0x00000040
#define CRYPT_DEFAULT_CONTAINER_OPTIONAL 0x00000080

// CryptGenKey / CryptImportKey flags (the key length in bits goes in the upper 16 bits)
#define CRYPT_EXPORTABLE 0x00000001
#define CRYPT_USER_PROTECTED 0x00000002
#define CRYPT_CREATE_SALT 0x00000004
#define CRYPT_UPDATE_KEY 0x00000008
#define CRYPT_NO_SALT 0x00000010
#define CRYPT_USER_KEYSET 0x00001000
#define CRYPT_ARCHIVABLE 0x00004000

// CryptGetProvParam enumeration flags
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2
#define CRYPT_SGC_ENUM 4

// Provider parameters
#define PP_CLIENT_HWND 1
#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_KEYSET_SEC_DESCR 8
#define PP_PROVTYPE 16
#define PP_UI_PROMPT 21
#define PP_ENUMALGS_EX 22
#define PP_KEYEXCHANGE_PIN 32
#define PP_SIGNATURE_PIN 33
#define PP_UNIQUE_CONTAINER 36
#define PP_KEYSPEC 39
#define PP_SMARTCARD_READER 43

#define CRYPT_IMPL_HARDWARE 1
#define CRYPT_IMPL_SOFTWARE 2
#define CRYPT_IMPL_MIXED 3
#define CRYPT_IMPL_UNKNOWN 4
#define CRYPT_IMPL_REMOVABLE 8

// Key parameters
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define KP_CERTIFICATE 26

// KP_PERMISSIONS bits
#define CRYPT_ENCRYPT 0x0001
#define CRYPT_DECRYPT 0x0002
#define CRYPT_EXPORT 0x0004
#define CRYPT_READ 0x0008
#define CRYPT_WRITE 0x0010
#define CRYPT_MAC 0x0020

// Hash parameters
#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004

// Algorithm identifiers
#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)
#define ALG_TYPE_ANY 0
#define ALG_TYPE_RSA (2 << 9)
#define ALG_SID_MD5 3
#define ALG_SID_SHA1 4
#define ALG_SID_SHA_256 12
#define ALG_SID_SHA_384 13
#define ALG_SID_SHA_512 14
#define ALG_SID_RSA_ANY 0
#define CALG_MD5 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_MD5)
#define CALG_SHA1 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA1)
#define CALG_SHA CALG_SHA1
#define CALG_SHA_256 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA_256)
#define CALG_SHA_384 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA_384)
#define CALG_SHA_512 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA_512)
#define CALG_RSA_SIGN (ALG_CLASS_SIGNATURE | ALG_TYPE_RSA | ALG_SID_RSA_ANY)
#define CALG_RSA_KEYX (ALG_CLASS_KEY_EXCHANGE | ALG_TYPE_RSA | ALG_SID_RSA_ANY)
#define GET_ALG_CLASS(x) ((x) & (7 << 13))

// Key blobs
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define CUR_BLOB_VERSION 2

typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

typedef struct _RSAPUBKEY {
    DWORD magic;  // "RSA1" (0x31415352) public, "RSA2" (0x32415352) private
    DWORD bitlen;
    DWORD pubexp;
} RSAPUBKEY;

typedef struct _PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    CHAR szName[20];
} PROV_ENUMALGS;

typedef struct _PROV_ENUMALGS_EX {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    CHAR szName[20];
    DWORD dwLongNameLen;
    CHAR szLongName[40];
} PROV_ENUMALGS_EX;

// ---- contexts ----

// *phProv is 0 on failure (and after CRYPT_DELETEKEYSET). The A form takes its names in the ANSI code page.
PALAPI BOOL CryptAcquireContextW(HCRYPTPROV *phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                                 DWORD dwFlags);
PALAPI BOOL CryptAcquireContextA(HCRYPTPROV *phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                                 DWORD dwFlags);
// One more reference to the context; pdwReserved must be NULL (ERROR_INVALID_PARAMETER), dwFlags 0 (NTE_BAD_FLAGS).
PALAPI BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD *pdwReserved, DWORD dwFlags);
// Drops one reference; the last one closes the handle. dwFlags must be 0 (NTE_BAD_FLAGS, the reference is still
// dropped, as Windows does).
PALAPI BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

// ---- provider parameters ----
// Size protocol: pbData NULL gives the size in *pdwDataLen; a buffer too small gives ERROR_MORE_DATA with the size
// and writes nothing (an enumeration then stays where it is). Parameters:
//   PP_ENUMCONTAINERS  the context's card or key-set scope, one ANSI name per call: CRYPT_FIRST starts over
//                      (a snapshot of the names), CRYPT_NEXT (or 0) goes on, ERROR_NO_MORE_ITEMS at the end. With
//                      pbData NULL the size is that of the longest name. Names fit a 1024-byte buffer.
//   PP_ENUMALGS_EX     PROV_ENUMALGS_EX records the same way; PP_ENUMALGS the short records
//   PP_NAME, PP_CONTAINER, PP_UNIQUE_CONTAINER, PP_SMARTCARD_READER  ANSI text (NTE_BAD_KEYSET without a container,
//                      NTE_BAD_TYPE for the reader of a software context)
//   PP_PROVTYPE, PP_IMPTYPE, PP_VERSION, PP_KEYSPEC  a DWORD
//   PP_KEYSET_SEC_DESCR the security descriptor recorded with CryptSetProvParam (self-relative), dwFlags naming the
//                      parts; NTE_BAD_KEYSET without a container, ERROR_NOT_FOUND when none was recorded
// Others: NTE_BAD_TYPE. pdwDataLen NULL: ERROR_INVALID_PARAMETER.
PALAPI BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
//   PP_KEYEXCHANGE_PIN, PP_SIGNATURE_PIN  pbData a NUL-terminated ANSI PIN for the context's card (see the header);
//                      NTE_BAD_TYPE for a software context
//   PP_KEYSET_SEC_DESCR records the parts named by dwFlags of a descriptor in either layout (as SDDL; not enforced)
//   PP_CLIENT_HWND, PP_UI_PROMPT accepted and ignored
PALAPI BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);

// ---- keys ----
// Algid AT_KEYEXCHANGE / CALG_RSA_KEYX or AT_SIGNATURE / CALG_RSA_SIGN (else NTE_BAD_ALGID). Key length from the
// upper 16 bits of dwFlags: the software provider takes 384..16384 in steps of 8 (default 1024), a card 1024 or
// 2048 (default 2048); others NTE_BAD_FLAGS. A new key replaces the container's key of that kind (and, on a card,
// its certificate). A CRYPT_VERIFYCONTEXT context makes a key that is not kept. Keys on cards never export.
PALAPI BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey);
// NTE_NO_KEY when the container has no key of that kind (or the context has no container).
PALAPI BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey);
// Closes the handle; the key itself stays in its container.
PALAPI BOOL CryptDestroyKey(HCRYPTKEY hKey);
// KP_CERTIFICATE (card keys only: the DER certificate, SCARD_E_NO_SUCH_CERTIFICATE when none; NTE_BAD_TYPE for a
// software key), KP_ALGID, KP_KEYLEN, KP_BLOCKLEN, KP_PERMISSIONS (a DWORD each). Same size protocol as above.
PALAPI BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
// KP_CERTIFICATE: writes a DER certificate beside a card key (needs the PIN; NTE_BAD_DATA when it is no
// certificate). Others NTE_BAD_TYPE.
PALAPI BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
// PUBLICKEYBLOB always; PRIVATEKEYBLOB only for a key made or imported with CRYPT_EXPORTABLE (else
// NTE_BAD_KEY_STATE). hExpKey must be 0 (NTE_BAD_KEY). Same size protocol as above.
PALAPI BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE *pbData,
                           DWORD *pdwDataLen);
// PRIVATEKEYBLOB: stored in the context's container as the blob's kind (CALG_RSA_KEYX or CALG_RSA_SIGN), with
// CRYPT_EXPORTABLE when given; on a card it needs the PIN and 1024..2048 bits (NTE_BAD_LEN). PUBLICKEYBLOB: a key
// handle that is not kept. A malformed blob gives NTE_BAD_DATA, another blob type NTE_BAD_TYPE.
PALAPI BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                           HCRYPTKEY *phKey);

// ---- hashes and random ----
// CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512 (else NTE_BAD_ALGID); hKey and dwFlags must be 0.
PALAPI BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash);
// NTE_BAD_HASH_STATE once the value was read.
PALAPI BOOL CryptHashData(HCRYPTHASH hHash, const BYTE *pbData, DWORD dwDataLen, DWORD dwFlags);
// HP_ALGID, HP_HASHSIZE (DWORD), HP_HASHVAL (the digest; reading it ends the hash). Same size protocol as above.
PALAPI BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
PALAPI BOOL CryptDestroyHash(HCRYPTHASH hHash);
PALAPI BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE *pbBuffer);

#define CryptAcquireContext CryptAcquireContextW
