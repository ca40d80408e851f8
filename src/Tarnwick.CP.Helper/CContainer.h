// One key container on a smart card (here the TPM virtual smart card): its reader, card, provider and container
// names, the key spec and the certificate read from it, and what is derived from that certificate. It supplies the
// CSP information of a certificate logon.
#pragma once

#include <windows.h>
#include <ntsecapi.h>
#include <wincrypt.h>

// KERB_SMARTCARD_CSP_INFO as GetCSPInfo writes it: a 40-byte header, then bBuffer whose first four characters are
// zero, then the card, reader, container and provider names, each NUL-terminated; offsets count characters from
// bBuffer (byte 40).
#define CSP_INFO_HEADER_BYTES 40
#define CSP_INFO_FIRST_NAME_OFFSET 4

// UPN buffer: 259 characters and the terminator.
#define CCONTAINER_UPN_CHARS 260

class CContainer {
public:
    // Copies the four names (a copy that cannot be allocated stays null) and takes the certificate context over.
    CContainer(LPCWSTR szReaderName, LPCWSTR szCardName, LPCWSTR szProviderName, LPCWSTR szContainerName,
               DWORD dwKeySpec, USHORT ActivityCount, PCCERT_CONTEXT pCertContext);
    virtual ~CContainer();
    CContainer(const CContainer &) = delete;
    CContainer &operator=(const CContainer &) = delete;

    // A new container with copies of the names, key spec, activity count, UPN text and a duplicate of the
    // certificate; null when a name or the certificate is missing or a copy fails. The caller owns it.
    CContainer *Clone();

    // A new CSP information block (TARNWICKAlloc), freed with FreeCSPInfo; null when it cannot be allocated.
    PKERB_SMARTCARD_CSP_INFO GetCSPInfo();
    static void FreeCSPInfo(PKERB_SMARTCARD_CSP_INFO pCspInfo);

    // A packed certificate-logon record (offsets in place of addresses) for the account the certificate is mapped
    // to and this computer, freed with TARNWICKFree; null on failure.
    PKERB_CERTIFICATE_LOGON AllocateLogonStruct(LPCWSTR szPin, PDWORD pdwSize);

    // The user principal name from the certificate's subject alternative name (the other-name
    // 1.3.6.1.4.1.311.20.2.3), at most 259 characters; never null, empty when there is none.
    LPCWSTR GetUPN();
    // The certificate's simple display name, read once; null when it cannot be read.
    LPCWSTR GetUserNameW();
    // The RID of the local account the LSA package maps the certificate to; asked again while it is 0.
    DWORD GetRid();
    // A duplicate of the certificate context (the caller frees it), or null.
    PCCERT_CONTEXT GetCertificate();

    LPCWSTR GetReaderName() const { return _szReaderName; }
    LPCWSTR GetCardName() const { return _szCardName; }
    LPCWSTR GetContainerName() const { return _szContainerName; }
    LPCWSTR GetProviderName() const { return _szProviderName; }
    DWORD GetKeySpec() const { return _KeySpec; }
    // Exact, case-sensitive comparison with the reader name.
    BOOL IsOnReader(LPCWSTR szReaderName) const;

    // Shows the certificate in the system's certificate dialog, checked for smart-card logon unless the policy
    // allows certificates without usages; the dialog's result.
    BOOL ViewCertificate(HWND hWnd);

    // Deletes the key container from its card (the CSP may ask for the card PIN).
    BOOL DeleteKeySet();
    // Publishes the container's reader and activity count for the Windows smart-card removal policy.
    BOOL TriggerRemovePolicy();

private:
    LPWSTR _szReaderName = nullptr;
    LPWSTR _szCardName = nullptr;
    LPWSTR _szProviderName = nullptr;
    LPWSTR _szContainerName = nullptr;
    LPWSTR _szUserName = nullptr;
    WCHAR _szUPN[CCONTAINER_UPN_CHARS] = {};
    DWORD _KeySpec = 0;
    USHORT _ActivityCount = 0;
    PCCERT_CONTEXT _CertContext = nullptr;
    DWORD _dwRid = 0;
};
