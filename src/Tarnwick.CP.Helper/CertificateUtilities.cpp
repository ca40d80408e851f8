// Card and certificate tools: the card's reader, provider names, clearing a card and finding certificates by hash.
#include "CertificateUtilities.h"

#include <rpc.h>
#include <strsafe.h>
#include <wtsapi32.h>

#include "CertificateDiagnostics.h"
#include "CspContainers.h"
#include "Package.h"
#include "SmartCardApi.h"
#include "Tracing.h"
#include "account_lookup.h"

namespace {

// "\\.\<reader>\<container>" into a buffer; false when the reader is empty or the name does not fit.
bool ReaderContainerName(LPCWSTR reader, LPCWSTR container, WCHAR *out, size_t chars) {
    WString name = ReaderQualifiedName(reader, container);
    return !name.empty() && SUCCEEDED(StringCchCopyW(out, chars, name.c_str()));
}

}  // namespace

void LogAskForCardDiagnosticContext(LPCWSTR tag) {
    LastErrorGuard guard;
    WCHAR process[MAX_PATH] = W("(unknown)"), module[MAX_PATH] = W("(unknown)");
    if (!GetModuleFileNameW(nullptr, process, ARRAYSIZE(process)))
        StringCchCopyW(process, ARRAYSIZE(process), W("(unknown)"));
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&AskForCard), &self) ||
        !GetModuleFileNameW(self, module, ARRAYSIZE(module)))
        StringCchCopyW(module, ARRAYSIZE(module), W("(unknown)"));
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
    TARNWICK_TRACE_AS("AskForCard", TARNWICK_LEVEL_WARNING,
                      W("AskForCard[%s]: process='%s' pid=%lu sessionId=%lu module='%s' moduleBuilt=%S %S"),
                      tag ? tag : W(""), process, GetCurrentProcessId(), session, module, __DATE__, __TIME__);
}

BOOL AskForCard(LPWSTR szReader, DWORD dwReaderSize, LPWSTR szCard) {
    const char *fn = "AskForCard";
    LogAskForCardDiagnosticContext(W("enter"));
    SCARDCONTEXT context = 0;
    LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (r != SCARD_S_SUCCESS) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("AskForCard: SCardEstablishContext failed 0x%08X"),
                          static_cast<DWORD>(r));
        SetLastError(static_cast<DWORD>(r));
        return FALSE;
    }
    WString ini = GetSecurityIniPath();
    WCHAR instance[260] = {};
    GetPrivateProfileStringW(W("Settings"), W("sdinstance"), W(""), instance, ARRAYSIZE(instance), ini.c_str());
    TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("AskForCard: ini='%s' sdinstance='%s'"), ini.c_str(), instance);
    DWORD error = ERROR_SUCCESS;
    BOOL found = FALSE;
    LPWSTR readers = nullptr;
    if (!instance[0]) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                          W("AskForCard: sdinstance is empty in '%s'. Cannot look up reader."), ini.c_str());
    } else {
        DWORD chars = SCARD_AUTOALLOCATE;
        r = SCardListReadersWithDeviceInstanceIdW(context, instance, reinterpret_cast<LPWSTR>(&readers), &chars);
        if (r != SCARD_S_SUCCESS || !readers) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                              W("AskForCard: SCardListReadersWithDeviceInstanceId failed 0x%08X for sdinstance='%s'"),
                              static_cast<DWORD>(r), instance);
            error = r != SCARD_S_SUCCESS ? static_cast<DWORD>(r) : static_cast<DWORD>(SCARD_E_NO_READERS_AVAILABLE);
        } else if (!szReader || !szCard || wcslen(readers) >= dwReaderSize) {
            // The caller's buffer is the limit: a name that does not fit is refused, not cut.
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("AskForCard: reader '%s' does not fit %lu characters"),
                              readers, dwReaderSize);
            error = ERROR_INSUFFICIENT_BUFFER;
        } else {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("AskForCard: reader found '%s'"), readers);
            StringCchCopyW(szReader, dwReaderSize, readers);
            memcpy(szCard, TPM_CARD_NAME, sizeof(TPM_CARD_NAME));
            found = TRUE;
        }
    }
    if (readers) SCardFreeMemory(context, readers);
    SCardReleaseContext(context);
    SetLastError(error);
    return found;
}

BYTE *AllocateAndEncodeObject(LPVOID pvStruct, LPCSTR lpszStructType, DWORD *pdwSize) {
    DWORD cb = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING, lpszStructType, pvStruct, nullptr, &cb)) return nullptr;
    auto block = static_cast<BYTE *>(TARNWICK_ALLOC(cb));
    if (!block) return nullptr;
    if (!CryptEncodeObject(X509_ASN_ENCODING, lpszStructType, pvStruct, block, &cb)) {
        DWORD error = GetLastError();
        TARNWICK_FREE(block);
        SetLastError(error);
        return nullptr;
    }
    if (pdwSize) *pdwSize = cb;
    return block;
}

RPC_WSTR GetUniqueIDString() {
    const char *fn = "GetUniqueIDString";
    UUID uuid;
    RPC_STATUS status = UuidCreate(&uuid);
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("UuidCreate 0x%08x"), static_cast<DWORD>(status));
        SetLastError(static_cast<DWORD>(status));
        return nullptr;
    }
    RPC_WSTR text = nullptr;
    status = UuidToStringW(&uuid, &text);
    if (status != RPC_S_OK) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("UuidToString 0x%08x"), static_cast<DWORD>(status));
        SetLastError(static_cast<DWORD>(status));
        return nullptr;
    }
    return text;
}

BOOL SchGetProviderNameFromCardName(LPCWSTR szCardName, LPWSTR szProviderName, PDWORD pdwProviderNameLen) {
    const char *fn = "SchGetProviderNameFromCardName";
    SCARDCONTEXT context = 0;
    LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (r != SCARD_S_SUCCESS) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("SCardEstablishContext 0x%08x"), static_cast<DWORD>(r));
        SetLastError(static_cast<DWORD>(r));
        return FALSE;
    }
    r = SCardGetCardTypeProviderNameW(context, szCardName, SCARD_PROVIDER_CSP, szProviderName, pdwProviderNameLen);
    SCardReleaseContext(context);
    if (r != SCARD_S_SUCCESS) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("SCardGetCardTypeProviderName 0x%08x"), static_cast<DWORD>(r));
        SetLastError(static_cast<DWORD>(r));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CheckRSAKeyLength(LPCWSTR szContainerName, LPCWSTR szProviderName, const BYTE *pbPrivateKeyBlob) {
    const char *fn = "CheckRSAKeyLength";
    if (!pbPrivateKeyBlob || pbPrivateKeyBlob[0] != PRIVATEKEYBLOB) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("ERROR_INVALID_PARAMETER"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BLOBHEADER header;
    RSAPUBKEY rsa;
    memcpy(&header, pbPrivateKeyBlob, sizeof header);
    memcpy(&rsa, pbPrivateKeyBlob + sizeof header, sizeof rsa);
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, szProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CryptAcquireContext 0x%08x"), GetLastError());
        return FALSE;
    }
    BOOL ok = TRUE;
    DWORD error = ERROR_SUCCESS;
    PROV_ENUMALGS_EX alg;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD cb = sizeof alg;
        if (!CryptGetProvParam(prov, PP_ENUMALGS_EX, reinterpret_cast<BYTE *>(&alg), &cb, flags)) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_VERBOSE, W("no alg data found"));
            break;
        }
        flags = CRYPT_NEXT;
        if (alg.aiAlgid != header.aiKeyAlg) continue;
        if (rsa.bitlen < alg.dwMinLen || rsa.bitlen > alg.dwMaxLen) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Invalid bitlen should be %d < %d < %d"),
                              static_cast<int>(alg.dwMinLen), static_cast<int>(rsa.bitlen),
                              static_cast<int>(alg.dwMaxLen));
            ok = FALSE;
            error = static_cast<DWORD>(NTE_BAD_LEN);
        }
        break;
    }
    (void)szContainerName;
    CryptReleaseContext(prov, 0);
    SetLastError(error);
    return ok;
}

BOOL ClearCard(LPCWSTR szReaderName, LPCWSTR szCardName) {
    const char *fn = "ClearCard";
    WCHAR provider[1024];
    DWORD chars = ARRAYSIZE(provider);
    if (!SchGetProviderNameFromCardName(szCardName, provider, &chars)) return FALSE;
    WCHAR card[MAX_PATH];
    if (!ReaderContainerName(szReaderName, nullptr, card, ARRAYSIZE(card))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, card, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CryptAcquireContext 0x%08x"), GetLastError());
        return FALSE;
    }
    BOOL ok = TRUE;
    DWORD error = ERROR_SUCCESS;
    WString name;
    for (bool first = true; NextContainerName(prov, first, name); first = false) {
        WCHAR target[MAX_PATH];
        if (name.empty() || !ReaderContainerName(szReaderName, name.c_str(), target, ARRAYSIZE(target))) continue;
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_VERBOSE, W("Deleting %s with %s"), name.c_str(), provider);
        HCRYPTPROV gone = 0;
        if (!CryptAcquireContextW(&gone, target, provider, PROV_RSA_FULL, CRYPT_DELETEKEYSET)) {
            error = GetLastError();
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CRYPT_DELETEKEYSET 0x%08x"), error);
            ok = FALSE;
            break;
        }
    }
    CryptReleaseContext(prov, 0);
    SetLastError(error);
    return ok;
}

PCCERT_CONTEXT FindCertificateFromHashOnCard(PCRYPT_DATA_BLOB pCertInfo, LPCWSTR szReaderName, LPCWSTR szProviderName) {
    const char *fn = "FindCertificateFromHashOnCard";
    if (!pCertInfo || !pCertInfo->pbData || pCertInfo->cbData != 20) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WCHAR card[MAX_PATH];
    HCRYPTPROV prov = 0;
    if (!ReaderContainerName(szReaderName, nullptr, card, ARRAYSIZE(card)) ||
        !CryptAcquireContextW(&prov, card, szProviderName, PROV_RSA_FULL, CRYPT_SILENT)) {
        if (!CryptAcquireContextW(&prov, nullptr, szProviderName, PROV_RSA_FULL, CRYPT_SILENT)) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CryptAcquireContext 0x%08x"), GetLastError());
            return nullptr;
        }
    }
    PCCERT_CONTEXT found = nullptr;
    WString name;
    for (bool first = true; !found && NextContainerName(prov, first, name); first = false) {
        WCHAR target[MAX_PATH];
        HCRYPTPROV container = 0;
        if (name.empty() || !ReaderContainerName(szReaderName, name.c_str(), target, ARRAYSIZE(target)) ||
            !CryptAcquireContextW(&container, target, szProviderName, PROV_RSA_FULL, CRYPT_SILENT))
            continue;
        for (DWORD keySpec : {DWORD(AT_KEYEXCHANGE), DWORD(AT_SIGNATURE)}) {
            HCRYPTKEY key = 0;
            if (!CryptGetUserKey(container, keySpec, &key)) continue;
            BYTE der[4096];
            DWORD cb = sizeof der;
            BOOL read = CryptGetKeyParam(key, KP_CERTIFICATE, der, &cb, 0);
            CryptDestroyKey(key);
            if (!read) continue;
            PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, cb);
            if (!cert) continue;
            BYTE hash[20];
            DWORD cbHash = sizeof hash;
            if (CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &cbHash) &&
                cbHash == sizeof hash && memcmp(hash, pCertInfo->pbData, sizeof hash) == 0) {
                CRYPT_KEY_PROV_INFO info{};
                info.pwszContainerName = const_cast<LPWSTR>(name.c_str());
                info.pwszProvName = const_cast<LPWSTR>(szProviderName);
                info.dwProvType = PROV_RSA_FULL;
                info.dwKeySpec = keySpec;
                if (CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
                    found = cert;
                    break;
                }
            }
            CertFreeCertificateContext(cert);
        }
        CryptReleaseContext(container, 0);
    }
    CryptReleaseContext(prov, 0);
    SetLastError(found ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return found;
}

PCCERT_CONTEXT FindCertificateFromHashInReader(PCRYPT_DATA_BLOB pCertInfo, SCARDCONTEXT hSCardContext,
                                               LPCWSTR szReaderName) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnectW(hSCardContext, szReaderName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                      &protocol) != SCARD_S_SUCCESS)
        return nullptr;
    BYTE atr[SCARD_ATR_LENGTH];
    DWORD cbAtr = sizeof atr, state = 0, readerChars = 0;
    LONG r = SCardStatusW(card, nullptr, &readerChars, &state, &protocol, atr, &cbAtr);
    WCHAR cards[1024] = {}, provider[1024] = {};
    DWORD cardChars = ARRAYSIZE(cards), providerChars = ARRAYSIZE(provider);
    bool named = r == SCARD_S_SUCCESS &&
                 SCardListCardsW(hSCardContext, atr, nullptr, 0, cards, &cardChars) == SCARD_S_SUCCESS && cards[0] &&
                 SCardGetCardTypeProviderNameW(hSCardContext, cards, SCARD_PROVIDER_CSP, provider, &providerChars) ==
                     SCARD_S_SUCCESS;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return named ? FindCertificateFromHashOnCard(pCertInfo, szReaderName, provider) : nullptr;
}

PCCERT_CONTEXT FindCertificateFromHash(PCRYPT_DATA_BLOB pCertInfo) {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, W("MY"));
    if (my) {
        PCCERT_CONTEXT cert =
            CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, pCertInfo, nullptr);
        CertCloseStore(my, 0);
        if (cert) return cert;
    }
    PCCERT_CONTEXT found = nullptr;
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
        LPWSTR readers = nullptr;
        DWORD chars = SCARD_AUTOALLOCATE;
        if (SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(&readers), &chars) == SCARD_S_SUCCESS &&
            readers)
            for (LPCWSTR r = readers; *r && !found; r += wcslen(r) + 1)
                found = FindCertificateFromHashInReader(pCertInfo, context, r);
        if (readers) SCardFreeMemory(context, readers);
        SCardReleaseContext(context);
    }
    if (!found) {
        TARNWICK_TRACE_AS("FindCertificateFromHash", TARNWICK_LEVEL_WARNING, W("Not Found"));
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    }
    return found;
}

PCCERT_CONTEXT FindComputerRootCertificate() {
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = ARRAYSIZE(computer);
    if (!GetComputerNameW(computer, &chars)) computer[0] = 0;
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, W("Root"));
    if (!root) return nullptr;
    PCCERT_CONTEXT chosen = nullptr;
    for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(root, cert)) != nullptr;) {
        DWORD cb = 0;
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) continue;
        if (chosen) CertFreeCertificateContext(chosen);
        chosen = CertDuplicateCertificateContext(cert);
        WCHAR name[256] = {};
        CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, ARRAYSIZE(name));
        if (computer[0] && wcscmp(name, computer) == 0) {
            CertFreeCertificateContext(cert);
            break;
        }
    }
    CertCloseStore(root, 0);
    return chosen;
}
