// The certificate dialogs (cryptuiapi.h): viewing a certificate and choosing one from a store. The machine has no
// desktop, so, as MessageBoxW does (pal/diagnostics.h), each dialog records what it would show as one line of a log
// under $PAL_ROOT/ui and answers as the machine's answer for its kind says (PalSetDialogAnswer). Fields in the lines
// are tab-separated, with CR, LF, tab and backslash written as \r \n \t \\; a thumbprint is the certificate's SHA-1
// in upper-case hex.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/certstore.h"

struct _CRYPT_PROVIDER_DATA;
struct _PROPSHEETPAGEW;
typedef const struct _PROPSHEETPAGEW *LPCPROPSHEETPAGEW;

// What the view dialog offers (dwFlags of CRYPTUI_VIEWCERTIFICATE_STRUCTW).
#define CRYPTUI_HIDE_HIERARCHYPAGE 0x00000001
#define CRYPTUI_HIDE_DETAILPAGE 0x00000002
#define CRYPTUI_DISABLE_EDITPROPERTIES 0x00000004
#define CRYPTUI_ENABLE_EDITPROPERTIES 0x00000008
#define CRYPTUI_DISABLE_ADDTOSTORE 0x00000010
#define CRYPTUI_ENABLE_ADDTOSTORE 0x00000020
#define CRYPTUI_ACCEPT_DECLINE_STYLE 0x00000040
#define CRYPTUI_IGNORE_UNTRUSTED_ROOT 0x00000080
#define CRYPTUI_DONT_OPEN_STORES 0x00000100
#define CRYPTUI_ONLY_OPEN_ROOT_STORE 0x00000200
#define CRYPTUI_WARN_UNTRUSTED_ROOT 0x00000400
#define CRYPTUI_ENABLE_REVOCATION_CHECKING 0x00000800
#define CRYPTUI_WARN_REMOTE_TRUST 0x00001000
#define CRYPTUI_DISABLE_EXPORT 0x00002000
#define CRYPTUI_ENABLE_REVOCATION_CHECK_END_CERT 0x00004000
#define CRYPTUI_ENABLE_REVOCATION_CHECK_CHAIN 0x00008000
#define CRYPTUI_ENABLE_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT CRYPTUI_ENABLE_REVOCATION_CHECKING
#define CRYPTUI_DISABLE_HTMLLINK 0x00010000
#define CRYPTUI_DISABLE_ISSUERSTATEMENT 0x00020000
#define CRYPTUI_CACHE_ONLY_URL_RETRIEVAL 0x00040000

typedef struct tagCRYPTUI_VIEWCERTIFICATE_STRUCTW {
    DWORD dwSize;
    HWND hwndParent;
    DWORD dwFlags;
    LPCWSTR szTitle;
    PCCERT_CONTEXT pCertContext;
    LPCSTR *rgszPurposes;  // the usages the dialog checks the certificate for (none: any)
    DWORD cPurposes;
    union {
        const struct _CRYPT_PROVIDER_DATA *pCryptProviderData;
        HANDLE hWVTStateData;
    };
    BOOL fpCryptProviderDataTrustedUsage;
    DWORD idxSigner;
    DWORD idxCert;
    BOOL fCounterSigner;
    DWORD idxCounterSigner;
    DWORD cStores;
    HCERTSTORE *rghStores;
    DWORD cPropSheetPages;
    LPCPROPSHEETPAGEW rgPropSheetPages;
    DWORD nStartPage;
} CRYPTUI_VIEWCERTIFICATE_STRUCTW, *PCRYPTUI_VIEWCERTIFICATE_STRUCTW;
typedef const CRYPTUI_VIEWCERTIFICATE_STRUCTW *PCCRYPTUI_VIEWCERTIFICATE_STRUCTW;

// Records "<UTC time> <pid> 0x<flags> 0x<owner> <title>\t<thumbprint>\t<purposes, comma-separated>" in
// $PAL_ROOT/ui/certificate-view.log and answers: TRUE (the user closed it) unless the machine's answer for
// "ViewCertificate" is "cancel" (without case): then FALSE with ERROR_CANCELLED. *pfPropertiesChanged (optional) is
// FALSE: the dialog changes nothing. No structure, a dwSize smaller than the fields up to cPurposes, or no
// certificate: FALSE with E_INVALIDARG, nothing recorded.
PALAPI BOOL CryptUIDlgViewCertificateW(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW pCertViewInfo, BOOL *pfPropertiesChanged);
#define CryptUIDlgViewCertificate CryptUIDlgViewCertificateW

// Columns the choice dialog can leave out (dwDontUseColumn).
#define CRYPTUI_SELECT_ISSUEDTO_COLUMN 0x00000001
#define CRYPTUI_SELECT_ISSUEDBY_COLUMN 0x00000002
#define CRYPTUI_SELECT_INTENDEDUSE_COLUMN 0x00000004
#define CRYPTUI_SELECT_FRIENDLYNAME_COLUMN 0x00000008
#define CRYPTUI_SELECT_LOCATION_COLUMN 0x00000010
#define CRYPTUI_SELECT_EXPIRATION_COLUMN 0x00000020

// Records "<UTC time> <pid> 0x<flags> 0x<owner> 0x<hidden columns> <title>\t<text>\t<thumbprints offered,
// comma-separated, in store order>\t<the answer: a thumbprint or cancel>" in $PAL_ROOT/ui/certificate-select.log
// and answers with the store's certificate whose thumbprint the machine's answer for "SelectCertificate" gives
// (without case; the caller frees the context). "cancel", no answer, or a thumbprint of no certificate the store
// offers: the user cancelled, NULL with ERROR_CANCELLED. No store: NULL with E_INVALIDARG, nothing recorded.
PALAPI PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND hwnd, LPCWSTR pwszTitle,
                                                          LPCWSTR pwszDisplayString, DWORD dwDontUseColumn,
                                                          DWORD dwFlags, void *pvReserved);
