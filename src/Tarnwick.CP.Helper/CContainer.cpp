// A key container on the smart card, its CSP information block and the certificate-logon record built from it.
#include "CContainer.h"

#include <strsafe.h>
#include <wtsapi32.h>

#include <cstring>
#include <new>

#include "CspContainers.h"
#include "Package.h"
#include "Tracing.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Compared with strcmp against pszObjId, so it must match the dotted form exactly.
const char kUpnOid[] = "1.3.6.1.4.1.311.20.2.3";

// A null source stays null. A copy that cannot be allocated is also null, and Clone refuses such a
// container.
LPWSTR CopyString(LPCWSTR source) {
    if (!source) return nullptr;
    size_t chars = wcslen(source) + 1;
    auto copy = static_cast<LPWSTR>(TARNWICK_ALLOC(chars * sizeof(WCHAR)));
    if (copy) memcpy(copy, source, chars * sizeof(WCHAR));
    return copy;
}

size_t Length(LPCWSTR s) { return s ? wcslen(s) : 0; }

// Writes one name and its terminator at the character offset from bBuffer.
void PutName(BYTE *block, size_t offset, LPCWSTR name, size_t chars) {
    // The offset counts characters from bBuffer, after the header. The terminator is written even
    // for zero characters, so a null name becomes an empty one.
    BYTE *at = block + CSP_INFO_HEADER_BYTES + offset * sizeof(WCHAR);
    if (chars) memcpy(at, name, chars * sizeof(WCHAR));
    memset(at + chars * sizeof(WCHAR), 0, sizeof(WCHAR));
}

}  // namespace

CContainer::CContainer(LPCWSTR szReaderName, LPCWSTR szCardName, LPCWSTR szProviderName, LPCWSTR szContainerName,
                       DWORD dwKeySpec, USHORT ActivityCount, PCCERT_CONTEXT pCertContext)
    : _szReaderName(CopyString(szReaderName)),
      _szCardName(CopyString(szCardName)),
      _szProviderName(CopyString(szProviderName)),
      _szContainerName(CopyString(szContainerName)),
      _KeySpec(dwKeySpec),
      _ActivityCount(ActivityCount),
      _CertContext(pCertContext) {}

// The user name is freed too, as GetUserNameW sets it later. The certificate context is owned
// since construction.
CContainer::~CContainer() {
    for (LPWSTR s : {_szReaderName, _szCardName, _szProviderName, _szContainerName, _szUserName})
        if (s) TARNWICK_FREE(s);
    if (_CertContext) CertFreeCertificateContext(_CertContext);
}

CContainer *CContainer::Clone() {
    // A container with a missing name or certificate is not cloned. The RID and user name are not
    // copied; the clone reads them again on first use.
    if (!_szReaderName || !_szCardName || !_szProviderName || !_szContainerName || !_CertContext) return nullptr;
    PCCERT_CONTEXT copy = CertDuplicateCertificateContext(_CertContext);
    if (!copy) return nullptr;
    CContainer *clone = new (std::nothrow)
        CContainer(_szReaderName, _szCardName, _szProviderName, _szContainerName, _KeySpec, _ActivityCount, copy);
    if (!clone) {
        // The duplicate is released here because the constructor never took it over.
        CertFreeCertificateContext(copy);
        return nullptr;
    }
    memcpy(clone->_szUPN, _szUPN, sizeof _szUPN);
    return clone;
}

PKERB_SMARTCARD_CSP_INFO CContainer::GetCSPInfo() {
    size_t card = Length(_szCardName), reader = Length(_szReaderName), container = Length(_szContainerName),
           provider = Length(_szProviderName);
    // Four zero characters, four names and four terminators. Card 2, reader 3, container 4 and
    // provider 5 characters give 40 + 2 × (4 + 14 + 4) = 84 bytes.
    size_t size =
        CSP_INFO_HEADER_BYTES + sizeof(WCHAR) * (CSP_INFO_FIRST_NAME_OFFSET + card + reader + container + provider + 4);
    LogMessage(W("GetCSPInfo: container='%s' provider='%s' reader='%s' keySpec=%lu"),
               _szContainerName ? _szContainerName : W(""), _szProviderName ? _szProviderName : W(""),
               _szReaderName ? _szReaderName : W(""), _KeySpec);
    // dwCspInfoLen is a DWORD, so a larger block could not describe itself.
    if (size > 0xFFFFFFFFu) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return nullptr;
    }
    auto block = static_cast<BYTE *>(TARNWICK_ALLOC(size));
    if (!block) return nullptr;
    memset(block, 0, size);
    auto info = reinterpret_cast<PKERB_SMARTCARD_CSP_INFO>(block);
    info->dwCspInfoLen = static_cast<DWORD>(size);
    info->MessageType = 1;
    info->KeySpec = _KeySpec;
    info->nCardNameOffset = CSP_INFO_FIRST_NAME_OFFSET;
    // Each offset is the previous offset, plus that name, plus its terminator. With the lengths
    // above, the card is at 4, the reader at 7, the container at 11 and the provider at 16.
    info->nReaderNameOffset = static_cast<ULONG>(card + 5);
    info->nContainerNameOffset = static_cast<ULONG>(card + reader + 6);
    info->nCSPNameOffset = static_cast<ULONG>(card + reader + container + 7);
    PutName(block, info->nCardNameOffset, _szCardName, card);
    PutName(block, info->nReaderNameOffset, _szReaderName, reader);
    PutName(block, info->nContainerNameOffset, _szContainerName, container);
    PutName(block, info->nCSPNameOffset, _szProviderName, provider);
    return info;
}

void CContainer::FreeCSPInfo(PKERB_SMARTCARD_CSP_INFO pCspInfo) {
    if (pCspInfo) TARNWICK_FREE(pCspInfo);
}

PKERB_CERTIFICATE_LOGON CContainer::AllocateLogonStruct(LPCWSTR szPin, PDWORD pdwSize) {
    const char *fn = "CContainer::AllocateLogonStruct";
    size_t pin = Length(szPin);
    // UNICODE_STRING lengths are USHORT bytes, so a PIN of 32768 characters or more is refused.
    if (pin * sizeof(WCHAR) >= 0x10000) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_ERROR, W("Input string is too long"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The RID picks the local account whose name goes into the record.
    DWORD rid = GetRid();
    if (rid == 0) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_ERROR, W("dwRid = 0"));
        return nullptr;
    }
    LPWSTR user = GetUsernameFromRid(rid);
    if (!user) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_ERROR, W("szUserName not found"));
        return nullptr;
    }
    // On failure the domain name is left empty rather than failing the logon.
    WCHAR computer[16] = {};
    DWORD computerChars = ARRAYSIZE(computer);
    if (!GetComputerNameW(computer, &computerChars)) computer[0] = 0;

    PKERB_SMARTCARD_CSP_INFO csp = GetCSPInfo();
    size_t userChars = Length(user), computerLen = Length(computer);
    PKERB_CERTIFICATE_LOGON logon = nullptr;
    // A failed CSP block or an over-long user name leaves the result null. The CSP block and the
    // user name are still freed below.
    if (csp && userChars * sizeof(WCHAR) < 0x10000) {
        size_t size =
            sizeof(KERB_CERTIFICATE_LOGON) + sizeof(WCHAR) * (pin + userChars + computerLen) + csp->dwCspInfoLen;
        auto block = size <= 0xFFFFFFFFu ? static_cast<BYTE *>(TARNWICK_ALLOC(size)) : nullptr;
        if (!block) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_ERROR, W("Out of memory"));
        } else {
            memset(block, 0, size);
            logon = reinterpret_cast<PKERB_CERTIFICATE_LOGON>(block);
            logon->MessageType = KerbCertificateLogon;
            size_t at = sizeof(KERB_CERTIFICATE_LOGON);
            // Buffer holds the byte offset from the start of the record, not an address. With a
            // 4-character PIN, Pin is 8 bytes at offset sizeof(KERB_CERTIFICATE_LOGON), and the
            // user name follows 8 bytes later.
            auto describe = [&](UNICODE_STRING &s, LPCWSTR text, size_t chars) {
                s.Length = s.MaximumLength = static_cast<USHORT>(chars * sizeof(WCHAR));
                s.Buffer = reinterpret_cast<PWSTR>(static_cast<ULONG_PTR>(at));
                if (chars) memcpy(block + at, text, chars * sizeof(WCHAR));
                at += chars * sizeof(WCHAR);
            };
            describe(logon->Pin, szPin, pin);
            describe(logon->UserName, user, userChars);
            describe(logon->DomainName, computer, computerLen);
            logon->Flags = 0;
            logon->CspDataLength = csp->dwCspInfoLen;
            logon->CspData = reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(at));
            memcpy(block + at, csp, csp->dwCspInfoLen);
            if (pdwSize) *pdwSize = static_cast<DWORD>(size);
        }
    }
    FreeCSPInfo(csp);
    TARNWICK_FREE(user);
    return logon;
}

LPCWSTR CContainer::GetUPN() {
    // A duplicate is worked on, so the stored context is left alone. If it cannot be made, the
    // last UPN read is returned.
    PCCERT_CONTEXT cert = CertDuplicateCertificateContext(_CertContext);
    if (!cert) return _szUPN;
    if (PCERT_ALT_NAME_INFO names = DecodeSubjectAltName(cert)) {
        // Only the principal-name other-name: another kind listed first (a GUID, a directory name) is no UPN.
        for (DWORD i = 0; i < names->cAltEntry; ++i) {
            const CERT_ALT_NAME_ENTRY &entry = names->rgAltEntry[i];
            if (entry.dwAltNameChoice != CERT_ALT_NAME_OTHER_NAME || !entry.pOtherName || !entry.pOtherName->pszObjId ||
                strcmp(entry.pOtherName->pszObjId, kUpnOid) != 0)
                continue;
            WString text;
            // The first principal-name entry ends the search, even when its text cannot be read.
            // An unreadable entry keeps the earlier text.
            if (ReadOtherNameText(*entry.pOtherName, text)) {
                size_t n = 0;
                // Stops at 259 characters or at an embedded NUL.
                for (; n < text.size() && n < CCONTAINER_UPN_CHARS - 1 && text[n]; ++n) _szUPN[n] = text[n];
                _szUPN[n] = 0;
            }
            break;
        }
        LocalFree(names);
    }
    CertFreeCertificateContext(cert);
    return _szUPN;
}

LPCWSTR CContainer::GetUserNameW() {
    const char *fn = "CContainer::GetUserNameW";
    // Read only while no name is cached, so a failed read is tried again on the next call.
    if (!_szUserName && _CertContext) {
        // With no buffer the call returns the size needed, terminator included.
        DWORD chars = CertGetNameStringW(_CertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
        if (chars == 0) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CertGetNameString error = %d"),
                              static_cast<int>(GetLastError()));
        } else {
            auto name = static_cast<LPWSTR>(TARNWICK_ALLOC(size_t(chars) * sizeof(WCHAR)));
            if (!name) {
                TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("TARNWICKAlloc error = %d"),
                                  static_cast<int>(GetLastError()));
            } else if (CertGetNameStringW(_CertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, chars) == 0) {
                TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CertGetNameString error = %d"),
                                  static_cast<int>(GetLastError()));
                TARNWICK_FREE(name);
            } else {
                // The last character is always terminated, whatever the second call wrote.
                name[chars - 1] = 0;
                _szUserName = name;
            }
        }
    }
    TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_INFO, W("GetUserNameFromCertificate = %s"),
                      _szUserName ? _szUserName : W("(null)"));
    return _szUserName;
}

DWORD CContainer::GetRid() {
    // 0 means not known yet, so the LSA is asked on every call until it maps the certificate.
    if (_dwRid == 0) {
        _dwRid = LsaTARNWICKGetRIDFromStoredCredential(_CertContext);
        TARNWICK_TRACE_AS("CContainer::GetRid", TARNWICK_LEVEL_INFO, W("_dwRid set to 0x%x"), _dwRid);
    } else {
        // A cached RID clears the last error, so callers reading it see success.
        SetLastError(ERROR_SUCCESS);
    }
    return _dwRid;
}

PCCERT_CONTEXT CContainer::GetCertificate() {
    return _CertContext ? CertDuplicateCertificateContext(_CertContext) : nullptr;
}

BOOL CContainer::IsOnReader(LPCWSTR szReaderName) const {
    return _szReaderName && szReaderName && wcscmp(_szReaderName, szReaderName) == 0;
}

BOOL CContainer::DeleteKeySet() {
    HCRYPTPROV prov = 0;
    return CryptAcquireContextW(&prov, _szContainerName, _szProviderName, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

BOOL CContainer::TriggerRemovePolicy() {
    const char *fn = "CContainer::TriggerRemovePolicy";
    TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_INFO, W("Enter"));
    // A zero activity count is not published, and the last error is left unchanged.
    if (_ActivityCount == 0) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Activity Count = 0"));
        return FALSE;
    }
    DWORD session = 0;
    // Answers for the calling process, so the value is written for its own session.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("ProcessIdToSessionId 0x%08x"), GetLastError());
        return FALSE;
    }
    HKEY key = nullptr;
    LSTATUS status =
        RegOpenKeyW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Removal Policy"), &key);
    // A missing key is created; any other open failure is returned as the last error.
    if (status == ERROR_FILE_NOT_FOUND) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_VERBOSE, W("REMOVALPOLICYKEY not found. Creating ..."));
        status = RegCreateKeyW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Removal Policy"),
                               &key);
        if (status != ERROR_SUCCESS) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("RegCreateKey 0x%08x"), static_cast<DWORD>(status));
            SetLastError(static_cast<DWORD>(status));
            return FALSE;
        }
    } else if (status != ERROR_SUCCESS) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("RegOpenKey 0x%08x (service not running ?)"),
                          static_cast<DWORD>(status));
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    // The reader name and its terminator, a zero word, then the activity count.
    size_t readerChars = Length(_szReaderName);
    // For reader "R1": bytes 0–3 are the name, 4–5 the terminator, 6–7 the zero word and 8–9 the
    // count, 10 bytes in all.
    DWORD size = static_cast<DWORD>(readerChars * sizeof(WCHAR) + 6);
    auto data = static_cast<BYTE *>(TARNWICK_ALLOC(size));
    if (!data) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("TARNWICKAlloc 0x%08x"), GetLastError());
        RegCloseKey(key);
        return FALSE;
    }
    memset(data, 0, size);
    if (readerChars) memcpy(data, _szReaderName, readerChars * sizeof(WCHAR));
    memcpy(data + readerChars * sizeof(WCHAR) + 4, &_ActivityCount, sizeof _ActivityCount);
    WCHAR valueName[11];  // any 32-bit session id
    // The value name is the session id in decimal.
    StringCchPrintfW(valueName, ARRAYSIZE(valueName), W("%d"), static_cast<int>(session));
    status = RegSetValueExW(key, valueName, 0, REG_BINARY, data, size);
    BOOL ok = status == ERROR_SUCCESS;
    if (ok)
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_VERBOSE, W("RegSetValue %s %d %d"), _szReaderName ? _szReaderName : W(""),
                          static_cast<int>(_ActivityCount), static_cast<int>(session));
    else
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("RegSetValue 0x%08x (not enough privilege ?)"),
                          static_cast<DWORD>(status));
    TARNWICK_FREE(data);
    RegCloseKey(key);
    // The last error is success or the registry status, so callers can read it after the allocated
    // data and key are released.
    SetLastError(ok ? ERROR_SUCCESS : static_cast<DWORD>(status));
    return ok;
}
