#include "logon_packing.h"

#include <heapapi.h>
#define SECURITY_WIN32
#include <security.h>
#include <shlwapi.h>
#include <strsafe.h>
#include <wincred.h>

#include <cstddef>
#include <cstdint>

#include "trace_log.h"
#include "wide_string.h"

static_assert(sizeof(UNICODE_STRING) == 16, "x64 UNICODE_STRING");
static_assert(sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) == 64, "x64 KERB_INTERACTIVE_UNLOCK_LOGON");
static_assert(sizeof(KERB_CERTIFICATE_UNLOCK_LOGON) == 80, "x64 KERB_CERTIFICATE_UNLOCK_LOGON");
static_assert(offsetof(KERB_CERTIFICATE_UNLOCK_LOGON, Logon.CspData) == 64, "x64 CspData offset");

namespace {

constexpr HRESULT kArithmeticOverflow = HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);  // 0x80070216

// A counted string over the caller's text: no terminator within 65,535 characters is refused, and the byte
// count must fit the 16-bit fields.
HRESULT InitUnicodeStringChecked(PCWSTR text, UNICODE_STRING *out) {
    if (!text) return E_INVALIDARG;
    size_t chars = wcsnlen(text, 65535);
    if (chars >= 65535) return E_INVALIDARG;
    if (chars >= 32768) return kArithmeticOverflow;
    out->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    out->MaximumLength = out->Length;
    out->Buffer = const_cast<PWSTR>(text);
    return S_OK;
}

HRESULT InitThreeStrings(PCWSTR a, PCWSTR b, PCWSTR c, UNICODE_STRING *ua, UNICODE_STRING *ub, UNICODE_STRING *uc) {
    HRESULT hr = InitUnicodeStringChecked(a, ua);
    if (SUCCEEDED(hr)) hr = InitUnicodeStringChecked(b, ub);
    if (SUCCEEDED(hr)) hr = InitUnicodeStringChecked(c, uc);
    return hr;
}

// Copies the string's characters to block + offset and points the packed field at that offset.
void PackString(const UNICODE_STRING &src, BYTE *block, DWORD &offset, UNICODE_STRING *dst) {
    dst->Length = src.Length;
    dst->MaximumLength = src.Length;
    dst->Buffer = reinterpret_cast<PWSTR>(static_cast<uintptr_t>(offset));
    if (src.Length && src.Buffer) memcpy(block + offset, src.Buffer, src.Length);
    offset += src.Length;
}


}  // namespace

void WipeAndCoTaskMemFree(PWSTR text) {
    if (!text) return;
    SecureZeroMemory(text, wcslen(text) * sizeof(WCHAR));
    CoTaskMemFree(text);
}

HRESULT KerbInteractiveUnlockLogonInit(PCWSTR pwzDomain, PCWSTR pwzUsername, PCWSTR pwzPassword,
                                       CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, KERB_INTERACTIVE_UNLOCK_LOGON *pkiul) {
    KERB_INTERACTIVE_UNLOCK_LOGON kiul = {};
    KERB_INTERACTIVE_LOGON *pkil = &kiul.Logon;
    HRESULT hr =
        InitThreeStrings(pwzDomain, pwzUsername, pwzPassword, &pkil->LogonDomainName, &pkil->UserName, &pkil->Password);
    if (FAILED(hr)) return hr;
    switch (cpus) {
        case CPUS_UNLOCK_WORKSTATION: pkil->MessageType = KerbWorkstationUnlockLogon; break;
        // The credential prompt's logon is an interactive one too; 0 is no logon type at all.
        case CPUS_LOGON:
        case CPUS_CREDUI: pkil->MessageType = KerbInteractiveLogon; break;
        default: return E_FAIL;
    }
    if (!pkiul) return E_INVALIDARG;
    *pkiul = kiul;
    return S_OK;
}

HRESULT KerbInteractiveUnlockLogonPack(const KERB_INTERACTIVE_UNLOCK_LOGON &rkiulIn, BYTE **prgb, DWORD *pcb) {
    if (!prgb || !pcb) return E_INVALIDARG;
    *prgb = nullptr;
    *pcb = 0;
    const KERB_INTERACTIVE_LOGON *pkilIn = &rkiulIn.Logon;
    // Three 16-bit lengths on a 64-byte header: cannot wrap 32 bits.
    DWORD cb = sizeof(rkiulIn) + pkilIn->LogonDomainName.Length + pkilIn->UserName.Length + pkilIn->Password.Length;
    BYTE *block = static_cast<BYTE *>(CoTaskMemAlloc(cb));
    if (!block) return E_OUTOFMEMORY;
    memset(block, 0, sizeof(rkiulIn));
    auto *pkiulOut = reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(block);
    KERB_INTERACTIVE_LOGON *pkilOut = &pkiulOut->Logon;
    pkilOut->MessageType = pkilIn->MessageType;
    DWORD offset = sizeof(rkiulIn);
    PackString(pkilIn->LogonDomainName, block, offset, &pkilOut->LogonDomainName);
    PackString(pkilIn->UserName, block, offset, &pkilOut->UserName);
    PackString(pkilIn->Password, block, offset, &pkilOut->Password);
    *prgb = block;
    *pcb = cb;
    return S_OK;
}

HRESULT TARNWICKUnlockLogonInit(PCWSTR pwzDomain, PCWSTR pwzUsername, PCWSTR pwzPin,
                                CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, KERB_CERTIFICATE_UNLOCK_LOGON *pkiul) {
    KERB_CERTIFICATE_UNLOCK_LOGON kcul = {};
    KERB_CERTIFICATE_LOGON *pkcl = &kcul.Logon;
    HRESULT hr = InitThreeStrings(pwzDomain, pwzUsername, pwzPin, &pkcl->DomainName, &pkcl->UserName, &pkcl->Pin);
    if (FAILED(hr)) return hr;
    pkcl->MessageType = cpus == CPUS_UNLOCK_WORKSTATION ? KerbCertificateUnlockLogon : KerbCertificateLogon;
    if (!pkiul) return E_INVALIDARG;
    *pkiul = kcul;
    return S_OK;
}

HRESULT PackCertificateUnlockLogon(const KERB_CERTIFICATE_UNLOCK_LOGON &rkiulIn, const KERB_SMARTCARD_CSP_INFO *pCspInfo,
                                   DWORD cbCspInfo, BYTE **prgb, DWORD *pcb, CertificatePackOutcome *outcome) {
    CertificatePackOutcome ignored;
    CertificatePackOutcome &out = outcome ? *outcome : ignored;
    out = CertificatePackOutcome{};
    if (prgb) *prgb = nullptr;
    if (pcb) *pcb = 0;
    if (!pCspInfo || !prgb || !pcb) {
        out.result = CertificatePackOutcome::NullInput;
        return E_INVALIDARG;
    }
    // The block's own length word is copied from: it must lie within what the caller has.
    DWORD cspLen = cbCspInfo >= sizeof(DWORD) ? pCspInfo->dwCspInfoLen : 0;
    const KERB_CERTIFICATE_LOGON *pkclIn = &rkiulIn.Logon;
    uint64_t total = static_cast<uint64_t>(sizeof(rkiulIn)) + pkclIn->DomainName.Length + pkclIn->UserName.Length +
                     pkclIn->Pin.Length + cspLen;
    if (cspLen == 0 || cspLen > cbCspInfo || total > 0xFFFFFFFFull) {
        out.result = CertificatePackOutcome::BadCspInfo;
        return E_INVALIDARG;
    }
    DWORD cb = static_cast<DWORD>(total);
    out.blockBytes = cb;
    out.cspBytes = cspLen;
    BYTE *block = static_cast<BYTE *>(CoTaskMemAlloc(cb));
    if (!block) {
        out.result = CertificatePackOutcome::OutOfMemory;
        return E_OUTOFMEMORY;
    }
    memset(block, 0, sizeof(rkiulIn));
    auto *pkiulOut = reinterpret_cast<KERB_CERTIFICATE_UNLOCK_LOGON *>(block);
    KERB_CERTIFICATE_LOGON *pkclOut = &pkiulOut->Logon;
    pkclOut->MessageType = pkclIn->MessageType;
    pkclOut->Flags = pkclIn->Flags;
    DWORD offset = sizeof(rkiulIn);
    PackString(pkclIn->DomainName, block, offset, &pkclOut->DomainName);
    PackString(pkclIn->UserName, block, offset, &pkclOut->UserName);
    PackString(pkclIn->Pin, block, offset, &pkclOut->Pin);
    pkclOut->CspDataLength = cspLen;
    pkclOut->CspData = reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(offset));
    memcpy(block + offset, pCspInfo, cspLen);
    *prgb = block;
    *pcb = cb;
    return S_OK;
}

HRESULT TARNWICKUnlockLogonPackEx(const KERB_CERTIFICATE_UNLOCK_LOGON &rkiulIn, const KERB_SMARTCARD_CSP_INFO *pCspInfo,
                                  DWORD cbCspInfo, BYTE **prgb, DWORD *pcb) {
    CertificatePackOutcome outcome;
    const HRESULT hr = PackCertificateUnlockLogon(rkiulIn, pCspInfo, cbCspInfo, prgb, pcb, &outcome);
    switch (outcome.result) {
    case CertificatePackOutcome::NullInput:
        LogMessage(W("TARNWICKUnlockLogonPackEx failed: E_INVALIDARG (null input)"));
        break;
    case CertificatePackOutcome::BadCspInfo:
        LogMessage(W("TARNWICKUnlockLogonPackEx failed: E_INVALIDARG"));
        break;
    case CertificatePackOutcome::OutOfMemory:
        LogMessage(W("TARNWICKUnlockLogonPackEx failed"));
        break;
    case CertificatePackOutcome::Packed:
        LogMessage(W("TARNWICKUnlockLogonPackEx CoTaskMemAlloc success"));
        LogMessage(W("TARNWICKUnlockLogonPackEx success"));
        break;
    }
    return hr;
}

HRESULT ProtectIfNecessaryAndCopyPassword(PCWSTR pwzPassword, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                          PWSTR *ppwzProtectedPassword) {
    if (!ppwzProtectedPassword) return E_INVALIDARG;
    *ppwzProtectedPassword = nullptr;
    if (!pwzPassword || !pwzPassword[0]) return SHStrDupW(W(""), ppwzProtectedPassword);

    // A writable working copy: the credential functions take non-const text.
    PWSTR copy = nullptr;
    HRESULT hr = SHStrDupW(pwzPassword, &copy);
    if (FAILED(hr)) return hr;

    CRED_PROTECTION_TYPE protection = CredUnprotected;
    bool alreadyProtected = CredIsProtectedW(copy, &protection) && protection != CredUnprotected;
    // CredUI hands the text to its caller, which protects it as it needs.
    if (alreadyProtected || cpus == CPUS_CREDUI) {
        *ppwzProtectedPassword = copy;
        return S_OK;
    }

    DWORD cchWithNul = static_cast<DWORD>(wcslen(copy) + 1);
    DWORD cchProtected = 0;
    if (CredProtectW(FALSE, copy, cchWithNul, nullptr, &cchProtected, nullptr)) {
        hr = E_UNEXPECTED;  // a size query cannot succeed
    } else {
        DWORD err = GetLastError();
        if (err == ERROR_INSUFFICIENT_BUFFER && cchProtected) {
            auto *protectedText = static_cast<PWSTR>(CoTaskMemAlloc(static_cast<SIZE_T>(cchProtected) * sizeof(WCHAR)));
            if (!protectedText) {
                hr = E_OUTOFMEMORY;
            } else if (CredProtectW(FALSE, copy, cchWithNul, protectedText, &cchProtected, nullptr)) {
                *ppwzProtectedPassword = protectedText;
                hr = S_OK;
            } else {
                hr = HRESULT_FROM_WIN32(GetLastError());
                if (SUCCEEDED(hr)) hr = E_FAIL;
                CoTaskMemFree(protectedText);
            }
        } else {
            hr = HRESULT_FROM_WIN32(err);
            if (SUCCEEDED(hr)) hr = E_FAIL;
        }
    }
    WipeAndCoTaskMemFree(copy);
    return hr;
}

HRESULT RetrieveNegotiateAuthPackage(ULONG *pulAuthPackage) {
    if (!pulAuthPackage) return E_INVALIDARG;
    HANDLE hLsa = nullptr;
    NTSTATUS status = LsaConnectUntrusted(&hLsa);
    if (status < 0) return HRESULT_FROM_NT(static_cast<ULONG>(status));
    char name[] = NEGOSSP_NAME_A;
    LSA_STRING lsaName;
    lsaName.Buffer = name;
    lsaName.Length = static_cast<USHORT>(sizeof(name) - 1);
    lsaName.MaximumLength = static_cast<USHORT>(sizeof(name));
    ULONG package = 0;
    status = LsaLookupAuthenticationPackage(hLsa, &lsaName, &package);
    HRESULT hr = status >= 0 ? S_OK : HRESULT_FROM_NT(static_cast<ULONG>(status));
    if (SUCCEEDED(hr)) *pulAuthPackage = package;
    LsaDeregisterLogonProcess(hLsa);
    return hr;
}

PackedStringFit CheckPackedString(const UNICODE_STRING &s, DWORD cb) {
    uintptr_t offset = reinterpret_cast<uintptr_t>(s.Buffer);
    if (offset > cb || s.MaximumLength > cb - offset) return PackedStringFit::MaximumPastEnd;
    if (s.Length > cb - offset) return PackedStringFit::LengthPastEnd;
    if ((offset & 1) || (s.Length & 1) || s.Length > s.MaximumLength)
        return PackedStringFit::Malformed;
    if (offset == 0 && s.Length != 0) return PackedStringFit::Malformed;
    return PackedStringFit::Fits;
}

bool UnpackUnlockLogonInPlace(KERB_INTERACTIVE_UNLOCK_LOGON *pkiul, DWORD cb) {
    if (!pkiul || cb < sizeof(*pkiul)) return false;
    KERB_INTERACTIVE_LOGON *pkil = &pkiul->Logon;
    for (const UNICODE_STRING *s : {&pkil->LogonDomainName, &pkil->UserName, &pkil->Password})
        if (CheckPackedString(*s, cb) != PackedStringFit::Fits) return false;
    BYTE *base = reinterpret_cast<BYTE *>(pkiul);
    for (UNICODE_STRING *s : {&pkil->LogonDomainName, &pkil->UserName, &pkil->Password}) {
        uintptr_t offset = reinterpret_cast<uintptr_t>(s->Buffer);
        s->Buffer = offset ? reinterpret_cast<PWSTR>(base + offset) : nullptr;
    }
    return true;
}

HRESULT RepackWowLogonBuffer(const BYTE *rgbWow, DWORD cbWow, BYTE **prgbRepacked, DWORD *pcbRepacked) {
    if (!prgbRepacked || !pcbRepacked) return E_INVALIDARG;
    *prgbRepacked = nullptr;
    *pcbRepacked = 0;
    PVOID wow = const_cast<BYTE *>(rgbWow);
    DWORD cchUser = 0, cchPassword = 0;
    if (CredUnPackAuthenticationBufferW(CRED_PACK_WOW_BUFFER, wow, cbWow, nullptr, &cchUser, nullptr, nullptr, nullptr,
                                        &cchPassword) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return E_OUTOFMEMORY;

    auto *user = static_cast<PWSTR>(LocalAlloc(LPTR, static_cast<SIZE_T>(cchUser) * sizeof(WCHAR)));
    auto *password = static_cast<PWSTR>(LocalAlloc(LPTR, static_cast<SIZE_T>(cchPassword) * sizeof(WCHAR)));
    HRESULT hr = S_OK;
    if (!user || !password) {
        hr = E_OUTOFMEMORY;
    } else if (!CredUnPackAuthenticationBufferW(CRED_PACK_WOW_BUFFER, wow, cbWow, user, &cchUser, nullptr, nullptr,
                                                password, &cchPassword)) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        if (SUCCEEDED(hr)) hr = E_FAIL;
    } else {
        DWORD cb = 0;
        if (CredPackAuthenticationBufferW(0, user, password, nullptr, &cb) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            hr = E_OUTOFMEMORY;
        } else {
            auto *packed = static_cast<BYTE *>(LocalAlloc(LPTR, cb));
            if (!packed) {
                hr = E_OUTOFMEMORY;
            } else if (!CredPackAuthenticationBufferW(0, user, password, packed, &cb)) {
                SecureZeroMemory(packed, cb);
                LocalFree(packed);
                hr = E_OUTOFMEMORY;
            } else {
                *prgbRepacked = packed;
                *pcbRepacked = cb;
            }
        }
    }
    if (password) {
        SecureZeroMemory(password, static_cast<SIZE_T>(cchPassword) * sizeof(WCHAR));
        LocalFree(password);
    }
    if (user) LocalFree(user);
    return hr;
}

HRESULT FormatDomainUser(PCWSTR pwszDomain, PCWSTR pwszUsername, PWSTR *ppwszDomainUser) {
    if (!ppwszDomainUser) return E_INVALIDARG;
    *ppwszDomainUser = nullptr;
    if (!pwszDomain || !pwszUsername) return E_INVALIDARG;
    // Room for domain, the backslash, user and the terminator.
    size_t cb = (wcslen(pwszDomain) + wcslen(pwszUsername)) * sizeof(WCHAR) + 2 * sizeof(WCHAR);
    auto *text = static_cast<PWSTR>(HeapAlloc(GetProcessHeap(), 0, cb));
    if (!text) return E_OUTOFMEMORY;
    HRESULT hr = StringCbPrintfW(text, cb, W("%s\\%s"), pwszDomain, pwszUsername);
    if (FAILED(hr)) {
        HeapFree(GetProcessHeap(), 0, text);
        return hr;
    }
    *ppwszDomainUser = text;
    return S_OK;
}

HRESULT CopyFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR &rcpfdSrc,
                            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *pcpfdDest) {
    if (!pcpfdDest) return E_INVALIDARG;
    PWSTR label = nullptr;
    if (rcpfdSrc.pszLabel) {
        HRESULT hr = SHStrDupW(rcpfdSrc.pszLabel, &label);
        if (FAILED(hr)) return hr;
    }
    pcpfdDest->dwFieldID = rcpfdSrc.dwFieldID;
    pcpfdDest->cpft = rcpfdSrc.cpft;
    pcpfdDest->guidFieldType = rcpfdSrc.guidFieldType;
    pcpfdDest->pszLabel = label;
    return S_OK;
}

HRESULT DuplicateFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR &rcpfd,
                                 CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR **ppcpfd) {
    if (!ppcpfd) return E_INVALIDARG;
    *ppcpfd = nullptr;
    auto *copy = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *>(CoTaskMemAlloc(sizeof(rcpfd)));
    if (!copy) return E_OUTOFMEMORY;
    HRESULT hr = CopyFieldDescriptor(rcpfd, copy);
    if (FAILED(hr)) {
        CoTaskMemFree(copy);
        return hr;
    }
    *ppcpfd = copy;
    return S_OK;
}

HRESULT InitUnicodeStringFromWide(PCWSTR pwz, UNICODE_STRING *pus) {
    if (!pwz || !pus) return E_INVALIDARG;
    size_t chars = wcsnlen(pwz, 32768);
    if (chars >= 32768) return kArithmeticOverflow;
    pus->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    pus->MaximumLength = pus->Length;
    pus->Buffer = const_cast<PWSTR>(pwz);
    return S_OK;
}
