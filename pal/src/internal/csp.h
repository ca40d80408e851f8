// What other pal facilities take from the CSPs (pal/csp.h): the certificate functions that need keys
// (CertCreateSelfSignCertificate, CryptSignAndEncodeCertificate, CryptAcquireCertificatePrivateKey,
// CryptExportPublicKeyInfo, PFXImportCertStore), CertEnroll's private-key object and the LSA's certificate logon.
//
// Every function works as the calling thread's effective account, exactly as the public calls do, follows the
// card PIN rule of pal/csp.h where it touches a card's private key or writes a card, and reports failure through
// its result with the Win32, NTE_ or SCARD_ code as the thread's last error (0 on success). Contexts (HCRYPTPROV)
// are the public handles: release them with CryptReleaseContext.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "pal/csp.h"
#include "wide_string.h"

namespace pal::csp {

// Opens a key container as CryptAcquireContextW(container, provider, PROV_RSA_FULL, flags) does (NULL provider:
// the software provider); 0 on failure.
HCRYPTPROV open_container(const WCHAR *provider, const WCHAR *container, DWORD flags);

// Makes a new container and opens it (CRYPT_NEWKEYSET is added to flags). container NULL or empty: a new name,
// "tp-" and a lower-case GUID on a card (the first present card, or the reader's with "\\.\<reader>\"), a
// lower-case GUID for a software key set. On a card this needs the PIN. 0 on failure.
HCRYPTPROV create_container(const WCHAR *provider, const WCHAR *container, DWORD flags);

// The public key of a context's key (AT_KEYEXCHANGE or AT_SIGNATURE), one reference (EVP_PKEY_free); null on
// failure (NTE_NO_KEY, NTE_BAD_KEYSET, SCARD_W_REMOVED_CARD, ...). Needs no PIN.
EVP_PKEY *public_key(HCRYPTPROV prov, DWORD key_spec);
// The key pair, to sign or decrypt with: a card key needs the card authenticated (NTE_SILENT_CONTEXT for a silent
// context without a PIN, SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED, SCARD_W_CANCELLED_BY_USER).
EVP_PKEY *private_key(HCRYPTPROV prov, DWORD key_spec);

// Stores an RSA key pair as the context's key of key_spec (it replaces one there, and on a card its certificate);
// exportable counts for software key sets only. A card takes 1024 to 2048 bits (NTE_BAD_LEN) and needs the PIN.
bool import_key(HCRYPTPROV prov, DWORD key_spec, EVP_PKEY *key, bool exportable);

// KP_CERTIFICATE of a card context's key: the DER certificate (SCARD_E_NO_SUCH_CERTIFICATE when none), and
// writing it (needs the PIN). NTE_BAD_TYPE for a software context.
bool get_certificate(HCRYPTPROV prov, DWORD key_spec, std::string *der);
bool set_certificate(HCRYPTPROV prov, DWORD key_spec, const std::string &der);

// Presents a card PIN on a context, as CryptSetProvParam(PP_KEYEXCHANGE_PIN) does: checked at once (counting the
// card's retries), then it serves this context and the process's PIN cache for the card and account.
bool present_pin(HCRYPTPROV prov, std::string_view pin);

// What a context was opened on.
struct ContextInfo {
    WString provider;
    bool smart_card = false;
    WString reader;     // the card's reader (smart card)
    bool has_container = false;
    WString container;  // its container's name
    DWORD flags = 0;    // CRYPT_SILENT, CRYPT_VERIFYCONTEXT, CRYPT_MACHINE_KEYSET as opened
    WString account;    // the account that opened it
};
bool context_info(HCRYPTPROV prov, ContextInfo *out);

// For a certificate logon: checks the PIN of the card in a reader and counts as the card does. Returns 0,
// SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED or SCARD_E_UNKNOWN_READER (no present card in that reader); the
// thread's last error is left alone.
DWORD verify_card_pin(WStringView reader, std::string_view pin);

}  // namespace pal::csp
