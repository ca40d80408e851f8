// Certificate stores (wincrypt.h): memory stores and the machine's system stores.
//
// System stores are directories of the simulated machine, one file per certificate:
//   $PAL_ROOT/certstores/LocalMachine/<Store>/<SHA1 THUMBPRINT>.cer      the DER certificate
//   $PAL_ROOT/certstores/LocalMachine/<Store>/<SHA1 THUMBPRINT>.props    its properties (key provider information,
//                                                                        friendly name, ...), when it has any
//   $PAL_ROOT/certstores/Users/<SID>/<Store>/...                          the current user's stores, per account SID
//                                                                        of the calling thread's effective account
// Store names compare without case ("MY" is "My"); a store that exists nowhere is made with the canonical spelling
// of the well-known names (Root, CA, My, TrustedPeople, Trust, Disallowed) or as given. Names are 1 to 64
// letters, digits, blanks, '-', '_' and '.' (E_INVALIDARG otherwise). Other programs may drop DER files named
// *.cer into a store directory; they are read like the others.
// The current user's Root and CA stores also show the machine's Root and CA certificates (as Windows' physical
// ".LocalMachine" store does); those are read-only through the user's store (E_ACCESSDENIED on delete).
//
// A store handle reads its directory when it is opened and then keeps its own list, as Windows caches a system
// store: changes made through it are written at once (each file replaced whole, under a lock file in the
// directory, so adds from several processes lose nothing); changes made by others show in stores opened later.
// Contexts taken from a store keep it alive after CertCloseStore until they are freed; a property set on such a
// context is written to the store.
//
// Last error: set on failure only (CertOpenStore with CERT_STORE_DELETE_FLAG: 0 on success, see below).
#pragma once

#include "pal/certs.h"

// Store providers.
#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)9)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
#define sz_CERT_STORE_PROV_MEMORY "Memory"
#define sz_CERT_STORE_PROV_SYSTEM "System"  // pvPara is a wide name
#define sz_CERT_STORE_PROV_SYSTEM_W sz_CERT_STORE_PROV_SYSTEM

// Open flags.
#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001
#define CERT_STORE_SET_LOCALIZED_NAME_FLAG 0x00000002
#define CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG 0x00000004
#define CERT_STORE_DELETE_FLAG 0x00000010
#define CERT_STORE_SHARE_CONTEXT_FLAG 0x00000080
#define CERT_STORE_MANIFOLD_FLAG 0x00000100
#define CERT_STORE_ENUM_ARCHIVED_FLAG 0x00000200
#define CERT_STORE_UPDATE_KEYID_FLAG 0x00000400
#define CERT_STORE_BACKUP_RESTORE_FLAG 0x00000800
#define CERT_STORE_MAXIMUM_ALLOWED_FLAG 0x00001000
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000
#define CERT_STORE_READONLY_FLAG 0x00008000

// System store locations (the high word of the flags).
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000
#define CERT_SYSTEM_STORE_LOCATION_SHIFT 16
#define CERT_SYSTEM_STORE_CURRENT_USER_ID 1
#define CERT_SYSTEM_STORE_LOCAL_MACHINE_ID 2
#define CERT_SYSTEM_STORE_CURRENT_USER (CERT_SYSTEM_STORE_CURRENT_USER_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)
#define CERT_SYSTEM_STORE_LOCAL_MACHINE (CERT_SYSTEM_STORE_LOCAL_MACHINE_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)

// Opens a store.
//   CERT_STORE_PROV_MEMORY: a new empty store in memory.
//   CERT_STORE_PROV_SYSTEM(_W/_A): the system store named by pvPara (wide, or narrow for _A) at the location in
//   dwFlags (CERT_SYSTEM_STORE_LOCAL_MACHINE or CERT_SYSTEM_STORE_CURRENT_USER; others E_INVALIDARG).
//   CERT_STORE_OPEN_EXISTING_FLAG: a store that does not exist fails with ERROR_FILE_NOT_FOUND (without it, it is
//   made; with CERT_STORE_READONLY_FLAG alone a missing store opens empty and is not made).
//   CERT_STORE_CREATE_NEW_FLAG: a store that exists fails with ERROR_FILE_EXISTS.
//   CERT_STORE_READONLY_FLAG: every change through the handle fails with E_ACCESSDENIED.
//   CERT_STORE_DELETE_FLAG: deletes the store with its certificates and returns NULL, with last error 0 on success.
// Another provider: ERROR_FILE_NOT_FOUND. A current user whose account the machine does not know:
// ERROR_NO_SUCH_USER.
PALAPI HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV hCryptProv, DWORD dwFlags,
                                const void *pvPara);
// The current user's system store of that name (CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_CURRENT_USER).
PALAPI HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV hProv, LPCWSTR szSubsystemProtocol);
PALAPI HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV hProv, LPCSTR szSubsystemProtocol);
// One more handle to the same store.
PALAPI HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);

#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002
// Closes a handle (NULL: TRUE). The store lives on while contexts from it are held; with
// CERT_CLOSE_STORE_CHECK_FLAG that case returns FALSE with CRYPT_E_PENDING_CLOSE (the handle is closed all the same).
// E_INVALIDARG for a handle that is not one.
PALAPI BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// Add dispositions. "Matching" means the same certificate (the same SHA-1 of the encoding).
#define CERT_STORE_ADD_NEW 1                // a match fails with CRYPT_E_EXISTS
#define CERT_STORE_ADD_USE_EXISTING 2       // a match is kept, the new one's properties set on it, and returned
#define CERT_STORE_ADD_REPLACE_EXISTING 3   // a match is replaced (its properties go with it)
#define CERT_STORE_ADD_ALWAYS 4             // no check: a memory store may hold the same certificate twice; a
                                            // system store keeps one file per certificate, which it replaces
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5  // replaced; the new one keeps the match's properties
                                                              // that it does not set itself
#define CERT_STORE_ADD_NEWER 6              // as NEW (a matching certificate is never older)
#define CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES 7

// Adds a copy of the context (with its properties, but not its key context) to the store. ppStoreContext, when
// given, gets the context in the store (free it), or NULL on failure. E_INVALIDARG for a bad handle, context or
// disposition; E_ACCESSDENIED for a read-only store; a failed write: its Win32 error.
PALAPI BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                             DWORD dwAddDisposition, PCCERT_CONTEXT *ppStoreContext);
// The same from DER bytes (CertCreateCertificateContext's errors for bytes that are not a certificate).
PALAPI BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                             const BYTE *pbCertEncoded, DWORD cbCertEncoded, DWORD dwAddDisposition,
                                             PCCERT_CONTEXT *ppCertContext);

// The store's certificates in the order they were added (a system store: file-name order at opening, then adds).
// pPrevCertContext (a context of this store, freed by the call, even on failure) says where to go on; NULL starts.
// The end, or a previous context of another store: NULL with CRYPT_E_NOT_FOUND. A context deleted meanwhile still
// leads on to the one after it.
PALAPI PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);

// Find types.
#define CERT_COMPARE_SHIFT 16
#define CERT_COMPARE_ANY 0
#define CERT_COMPARE_SHA1_HASH 1
#define CERT_COMPARE_NAME 2
#define CERT_COMPARE_PROPERTY 5
#define CERT_COMPARE_NAME_STR_A 7
#define CERT_COMPARE_NAME_STR_W 8
#define CERT_COMPARE_EXISTING 13
#define CERT_INFO_ISSUER_FLAG 4
#define CERT_INFO_SUBJECT_FLAG 7
#define CERT_FIND_ANY (CERT_COMPARE_ANY << CERT_COMPARE_SHIFT)
#define CERT_FIND_SHA1_HASH (CERT_COMPARE_SHA1_HASH << CERT_COMPARE_SHIFT)
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_PROPERTY (CERT_COMPARE_PROPERTY << CERT_COMPARE_SHIFT)
#define CERT_FIND_SUBJECT_NAME (CERT_COMPARE_NAME << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_ISSUER_NAME (CERT_COMPARE_NAME << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_SUBJECT_STR_A (CERT_COMPARE_NAME_STR_A << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_SUBJECT_STR_W (CERT_COMPARE_NAME_STR_W << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_SUBJECT_STR CERT_FIND_SUBJECT_STR_W
#define CERT_FIND_ISSUER_STR_A (CERT_COMPARE_NAME_STR_A << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_ISSUER_STR_W (CERT_COMPARE_NAME_STR_W << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_ISSUER_STR CERT_FIND_ISSUER_STR_W
#define CERT_FIND_EXISTING (CERT_COMPARE_EXISTING << CERT_COMPARE_SHIFT)

// The next certificate (after pPrevCertContext, which is freed as in CertEnumCertificatesInStore) that matches:
//   CERT_FIND_ANY: every one;
//   CERT_FIND_SHA1_HASH / CERT_FIND_HASH: pvFindPara is a CRYPT_HASH_BLOB with the SHA-1 of the encoding;
//   CERT_FIND_EXISTING: pvFindPara is a context; the same certificate (same encoding);
//   CERT_FIND_SUBJECT_STR(_A/_W), CERT_FIND_ISSUER_STR(_A/_W): the text occurs, ignoring case, in the name as
//     CertNameToStr(CERT_SIMPLE_NAME_STR) writes it;
//   CERT_FIND_SUBJECT_NAME, CERT_FIND_ISSUER_NAME: pvFindPara is a CERT_NAME_BLOB, the same encoded name;
//   CERT_FIND_PROPERTY: pvFindPara is a DWORD property id the certificate has.
// No (more) match: NULL with CRYPT_E_NOT_FOUND. Another find type: E_INVALIDARG (not built).
PALAPI PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                                 DWORD dwFindType, const void *pvFindPara,
                                                 PCCERT_CONTEXT pPrevCertContext);

// Deletes the certificate from its store (and its files from a system store), and frees pCertContext, also on
// failure. E_INVALIDARG for a context in no store; E_ACCESSDENIED for a read-only store or a machine certificate
// seen through a user's store.
PALAPI BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

#define CertOpenSystemStore CertOpenSystemStoreW
