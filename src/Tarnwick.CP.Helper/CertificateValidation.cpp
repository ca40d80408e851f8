// Certificate trust: the smart-card-logon usage, chains to trusted roots, the base chain policy and validity, and
// the machine stores that make a chain trusted.
#include "CertificateValidation.h"

#include <memory>

#include "CertificateDiagnostics.h"
#include "CspContainers.h"
#include "GPO.h"
#include "Package.h"
#include "Tracing.h"
#include "wide_string.h"

namespace {

// Kept at namespace scope because ChainParameters stores a pointer to this array in the structure
// it returns by value, so the array has to outlive every call.
LPSTR kSmartCardLogonUsage[] = {const_cast<LPSTR>(SMARTCARD_LOGON_EKU)};

// Chain parameters that ask for the smart-card-logon usage, or for nothing when the policy allows any usage.
CERT_CHAIN_PARA ChainParameters(bool requireSmartCardLogon) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    if (requireSmartCardLogon) {
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = kSmartCardLogonUsage;
    }
    return para;
}

// Frees the chain on every return path of the functions that hold one.
struct ChainDeleter {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using ChainHolder = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

// Closes with flags 0, so the store is closed without forcing the release of contexts still
// referenced elsewhere.
struct StoreCloser {
    void operator()(void *store) const { CertCloseStore(store, 0); }
};
using StoreHolder = std::unique_ptr<void, StoreCloser>;

// Opens a named system store of the local machine; callers may add flags such as open-existing and
// read-only.
HCERTSTORE OpenMachineStore(LPCWSTR name, DWORD flags = 0) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | flags, name);
}

}  // namespace

// Builds the certificate's chain with the current user's engine and copies the certificate or its
// issuers into local machine stores, so the local machine engine later trusts them. A one-element
// chain goes to TrustedPeople; longer chains put the top element in Root and the others, except
// the certificate itself, in CA. FALSE with last error ERROR_SUCCESS means a certificate was
// skipped for time validity, not that an API call failed.
BOOL MakeTrustedCertifcate(PCCERT_CONTEXT pCertContext) {
    const char *fn = "MakeTrustedCertifcate";
    // The usage is requested only when the policy does not allow certificates without the
    // smart-card-logon usage.
    CERT_CHAIN_PARA para = ChainParameters(GetPolicyValue(AllowCertificatesWithNoEKU) == 0);
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    if (!CertGetCertificateChain(HCCE_CURRENT_USER, pCertContext, nullptr, nullptr, &para, CERT_CHAIN_ENABLE_PEER_TRUST,
                                 nullptr, &raw)) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by CertGetCertificateChain"),
                          GetLastError());
        return FALSE;
    }
    ChainHolder chain(raw);
    // Only the last simple chain is used; an empty or missing one is reported as
    // CRYPT_E_NOT_FOUND.
    if (chain->cChain == 0 || !chain->rgpChain[chain->cChain - 1]) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[chain->cChain - 1];

    // One element means the certificate chains only to itself, so there is no issuer to trust and
    // the certificate itself goes to TrustedPeople.
    if (simple->cElement <= 1) {
        // With zero elements the caller's certificate is used directly.
        PCCERT_CONTEXT self = simple->cElement ? simple->rgpElement[0]->pCertContext : pCertContext;
        // CertVerifyTimeValidity with a null time checks against the current time: 0 inside the
        // validity period, negative before it, positive after it.
        if (CertVerifyTimeValidity(nullptr, self->pCertInfo) != 0) {
            TARNWICK_TRACE_AS(
                fn, TARNWICK_LEVEL_WARNING,
                W("Self-signed certificate has expired or is not yet valid, skipping addition to TrustedPeople store"));
            SetLastError(ERROR_SUCCESS);
            return FALSE;
        }
        StoreHolder people(OpenMachineStore(W("TrustedPeople")));
        if (!people) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by CertOpenStore"), GetLastError());
            return FALSE;
        }
        // CERT_STORE_ADD_USE_EXISTING keeps a copy already present, so a repeated call succeeds
        // without creating a duplicate.
        BOOL added = CertAddCertificateContextToStore(people.get(), self, CERT_STORE_ADD_USE_EXISTING, nullptr);
        if (added) SetLastError(ERROR_SUCCESS);
        return added;
    }

    StoreHolder root(OpenMachineStore(W("Root")));
    if (!root) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by CertOpenStore"), GetLastError());
        return FALSE;
    }
    StoreHolder ca(OpenMachineStore(W("CA")));
    if (!ca) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by CertOpenStore"), GetLastError());
        return FALSE;
    }
    // Walks from the top element down to index 1, leaving index 0 (the certificate itself) out.
    // For a chain of three elements, i = 2 adds the root to Root, i = 1 adds the intermediate to
    // CA, and the loop ends.
    for (DWORD i = simple->cElement - 1; i >= 1; --i) {
        PCCERT_CONTEXT element = simple->rgpElement[i]->pCertContext;
        bool top = i == simple->cElement - 1;
        // The root is added before the intermediates are checked, so a later time failure returns
        // FALSE with the root already in Root.
        if (CertVerifyTimeValidity(nullptr, element->pCertInfo) != 0) {
            if (top)
                TARNWICK_TRACE_AS(
                    fn, TARNWICK_LEVEL_WARNING,
                    W("Root CA certificate has expired or is not yet valid, skipping addition to Root store"));
            else
                TARNWICK_TRACE_AS(
                    fn, TARNWICK_LEVEL_WARNING,
                    W("Intermediate CA certificate at chain index %d has expired or is not yet valid, aborting "
                      "trust chain addition"),
                    static_cast<int>(i));
            SetLastError(ERROR_SUCCESS);
            return FALSE;
        }
        if (!CertAddCertificateContextToStore(top ? root.get() : ca.get(), element, CERT_STORE_ADD_USE_EXISTING,
                                              nullptr)) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                              W("Error 0x%08x returned by CertAddCertificateContextToStore"), GetLastError());
            return FALSE;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Looks for an exact copy of the certificate in the local machine's TrustedPeople store, opened
// read-only and only if it already exists. A store that cannot be opened counts as not found.
BOOL IsCertificateInComputerTrustedPeopleStore(PCCERT_CONTEXT pCertContext) {
    const char *fn = "IsCertificateInComputerTrustedPeopleStore";
    TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_VERBOSE, W("Testing trusted certificate"));
    StoreHolder store(OpenMachineStore(W("TrustedPeople"), CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG));
    if (!store) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("unable to open store 0x%08x"), GetLastError());
        return FALSE;
    }
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, pCertContext, nullptr);
    if (!found) return FALSE;
    CertFreeCertificateContext(found);
    TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Certificate found in trusted people store"));
    return TRUE;
}

// TRUE when the policy allows certificates without the smart-card-logon usage, or when the
// certificate's usages include that usage. On FALSE, the last error holds the failing call's code
// or CERT_TRUST_IS_NOT_VALID_FOR_USAGE.
BOOL HasCertificateRightEKU(PCCERT_CONTEXT pCertContext) {
    const char *fn = "HasCertificateRightEKU";
    if (GetPolicyValue(AllowCertificatesWithNoEKU)) return TRUE;
    DWORD cb = 0;
    // The first call, with a null buffer, only asks for the size in cb.
    if (!CertGetEnhancedKeyUsage(pCertContext, 0, nullptr, &cb)) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by CertGetEnhancedKeyUsage"),
                          GetLastError());
        LogCertificateDiagnostic(W("HasCertificateRightEKU"), W("cannot read EKU of"), pCertContext);
        return FALSE;
    }
    // Ensures the block can always hold the structure header that the second call fills in.
    if (cb < sizeof(CERT_ENHKEY_USAGE)) cb = sizeof(CERT_ENHKEY_USAGE);
    auto usage = static_cast<PCERT_ENHKEY_USAGE>(TARNWICK_ALLOC(cb));
    if (!usage) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by TARNWICKAlloc"), GetLastError());
        return FALSE;
    }
    BOOL right = FALSE;
    if (!CertGetEnhancedKeyUsage(pCertContext, 0, usage, &cb)) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by CertGetEnhancedKeyUsage"),
                          GetLastError());
        LogCertificateDiagnostic(W("HasCertificateRightEKU"), W("cannot read EKU of"), pCertContext);
    } else {
        // Stops at the first usage identifier that equals the smart-card-logon usage; null
        // identifiers are skipped.
        for (DWORD i = 0; i < usage->cUsageIdentifier && !right; ++i)
            right = usage->rgpszUsageIdentifier[i] && strcmp(usage->rgpszUsageIdentifier[i], SMARTCARD_LOGON_EKU) == 0;
        if (!right) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("No EKU found in end certificate"));
            LogCertificateDiagnostic(
                W("HasCertificateRightEKU"),
                W("rejected: Smart Card Logon EKU (1.3.6.1.4.1.311.20.2.2) missing and AllowCertificatesWithNoEKU=0;"),
                pCertContext);
            SetLastError(CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
        }
    }
    // The error is saved before the free, which may overwrite the last error, and is restored only
    // when the check failed.
    DWORD error = GetLastError();
    TARNWICK_FREE(usage);
    SetLastError(right ? ERROR_SUCCESS : error);
    return right;
}

// Checks, in order: the usage (unless policy allows any), then chain trust and the base chain
// policy, then the time validity (unless policy allows time-invalid certificates). A certificate
// found in the machine TrustedPeople store skips the chain and policy checks but not the usage or
// time checks. TRUE leaves ERROR_SUCCESS; FALSE leaves the failing step's code.
BOOL IsTrustedCertificate(PCCERT_CONTEXT pCertContext, DWORD dwFlags) {
    const char *fn = "IsTrustedCertificate";
    bool requireUsage = GetPolicyValue(AllowCertificatesWithNoEKU) == 0;
    if (requireUsage && !HasCertificateRightEKU(pCertContext)) {
        DWORD error = GetLastError();
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by HasCertificateRightEKU"), error);
        SetLastError(error);
        return FALSE;
    }
    ChainHolder chain;
    if (!IsCertificateInComputerTrustedPeopleStore(pCertContext)) {
        CERT_CHAIN_PARA para = ChainParameters(requireUsage);
        // The engine is the local machine's unless the caller passes
        // TRUSTED_CERTIFICATE_CURRENT_USER_ENGINE.
        HCERTCHAINENGINE engine =
            (dwFlags & TRUSTED_CERTIFICATE_CURRENT_USER_ENGINE) ? HCCE_CURRENT_USER : HCCE_LOCAL_MACHINE;
        PCCERT_CHAIN_CONTEXT raw = nullptr;
        if (!CertGetCertificateChain(engine, pCertContext, nullptr, nullptr, &para, CERT_CHAIN_ENABLE_PEER_TRUST,
                                     nullptr, &raw)) {
            DWORD error = GetLastError();
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Error 0x%08x returned by CertGetCertificateChain"), error);
            LogCertificateDiagnostic(W("IsTrustedCertificate"), W("chain could not be built for"), pCertContext);
            SetLastError(error);
            return FALSE;
        }
        chain.reset(raw);
        DWORD status = chain->TrustStatus.dwErrorStatus;
        // Any nonzero chain error bit rejects the certificate, and the raw bitmask becomes the
        // last error.
        if (status != 0) {
            LPCWSTR name = GetTrustStatusName(status);
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                              W("Error %s (0x%08x) returned by CertGetCertificateChain (chain trust status)"),
                              name ? name : W("(null)"), status);
            LogCertificateDiagnostic(W("IsTrustedCertificate"), W("untrusted chain for"), pCertContext);
            LogCertificateChain(W("IsTrustedCertificate"), chain.get());
            SetLastError(status);
            return FALSE;
        }
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = 16;
        CERT_CHAIN_POLICY_STATUS result{};
        result.cbSize = 24;
        result.lChainIndex = -1;
        result.lElementIndex = -1;
        // The return value only reports whether the policy check could run; the verdict itself is
        // in result.dwError, checked next.
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.get(), &policy, &result)) {
            DWORD error = GetLastError();
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                              W("Error 0x%08x returned by CertVerifyCertificateChainPolicy"), error);
            SetLastError(error);
            return FALSE;
        }
        if (result.dwError != 0) {
            LPCWSTR name = GetTrustStatusName(result.dwError);
            TARNWICK_TRACE_AS(
                fn, TARNWICK_LEVEL_WARNING,
                W("Error %s 0x%08x returned by CertVerifyCertificateChainPolicy chainIndex=%ld elementIndex=%ld"),
                name ? name : W("(null)"), result.dwError, result.lChainIndex, result.lElementIndex);
            LogTrustPolicyFailure(result.dwError);
            LogCertificateDiagnostic(W("IsTrustedCertificate"), W("policy rejected"), pCertContext);
            LogCertificateChain(W("IsTrustedCertificate"), chain.get());
            SetLastError(result.dwError);
            return FALSE;
        }
    }
    TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_INFO, W("Chain OK"));
    // With this policy set, the time check is skipped and the certificate counts as trusted once
    // its chain passed.
    if (GetPolicyValue(AllowTimeInvalidCertificates)) {
        LogCertificateDiagnostic(W("IsTrustedCertificate"), W("trusted:"), pCertContext);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_INFO, W("Timecheck"));
    LONG when = CertVerifyTimeValidity(nullptr, pCertContext->pCertInfo);
    // Both expired and not-yet-valid certificates report CERT_E_EXPIRED; only the trace and the
    // diagnostic tell the two apart.
    if (when != 0) {
        bool early = when < 0;
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Timecheck invalid: certificate %s"),
                          early ? W("is not yet valid") : W("has expired"));
        LogCertificateDiagnostic(W("IsTrustedCertificate"), early ? W("not yet valid:") : W("expired:"), pCertContext);
        SetLastError(static_cast<DWORD>(CERT_E_EXPIRED));
        return FALSE;
    }
    LogCertificateDiagnostic(W("IsTrustedCertificate"), W("trusted:"), pCertContext);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Exact-value lookup. A combination of trust bits such as 0x21 (not time valid plus untrusted
// root) matches no entry and yields null, which callers print as "(null)".
LPCWSTR GetTrustStatusName(DWORD dwStatus) {
    struct Name {
        DWORD value;
        LPCWSTR name;
    };
    static const Name kNames[] = {
        {0x0, W("CERT_TRUST_NO_ERROR")},
        {0x1, W("CERT_TRUST_IS_NOT_TIME_VALID")},
        {0x2, W("CERT_TRUST_IS_NOT_TIME_NESTED")},
        {0x4, W("CERT_TRUST_IS_REVOKED")},
        {0x8, W("CERT_TRUST_IS_NOT_SIGNATURE_VALID")},
        {0x10, W("CERT_TRUST_IS_NOT_VALID_FOR_USAGE")},
        {0x20, W("CERT_TRUST_IS_UNTRUSTED_ROOT")},
        {0x40, W("CERT_TRUST_REVOCATION_STATUS_UNKNOWN")},
        {0x80, W("CERT_TRUST_IS_CYCLIC")},
        {0x10000, W("CERT_TRUST_IS_PARTIAL_CHAIN")},
        {0x20000, W("CERT_TRUST_CTL_IS_NOT_TIME_VALID")},
        {0x40000, W("CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID")},
        {0x80000, W("CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE")},
        {0x800B0101, W("CERT_E_EXPIRED")},
        {0x800B0102, W("CERT_E_VALIDITYPERIODNESTING")},
        {0x800B0103, W("CERT_E_ROLE")},
        {0x800B0104, W("CERT_E_PATHLENCONST")},
        {0x800B0105, W("CERT_E_CRITICAL")},
        {0x800B0106, W("CERT_E_PURPOSE")},
        {0x800B0107, W("CERT_E_ISSUERCHAINING")},
        {0x800B0108, W("CERT_E_MALFORMED")},
        {0x800B0109, W("CERT_E_UNTRUSTEDROOT")},
        {0x800B010A, W("CERT_E_CHAINING")},
        {0x800B010B, W("TRUST_E_FAIL")},
        {0x800B010C, W("CERT_E_REVOKED")},
        {0x800B010D, W("CERT_E_UNTRUSTEDTESTROOT")},
        {0x800B010E, W("CERT_E_REVOCATION_FAILURE")},
        {0x800B010F, W("CERT_E_CN_NO_MATCH")},
        {0x800B0110, W("CERT_E_WRONG_USAGE")},
    };
    for (const Name &n : kNames)
        if (n.value == dwStatus) return n.name;
    return nullptr;
}

// Builds a certificate context from the certificate stored with the key in a CSP container, under
// impersonation, with the key's provider information and an open provider handle attached as
// properties. Returns null on failure; when the policy denies a signature-only key, it returns
// null with last error ERROR_SUCCESS.
PCCERT_CONTEXT GetCertificateFromCspInfo(PKERB_SMARTCARD_CSP_INFO pCspInfo) {
    const char *fn = "GetCertificateFromCspInfo";
    TARNWICKImpersonate();
    TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_INFO, W("GetCertificateFromCspInfo"));
    LPCWSTR container = nullptr, provider = nullptr;
    DWORD keySpec = 0;
    // A null pCspInfo passes a length of 0, and the unpacked container and provider are then
    // checked for null just below.
    UnpackCspInfo(pCspInfo, pCspInfo ? pCspInfo->dwCspInfoLen : 0, &provider, &container, &keySpec);
    PCCERT_CONTEXT result = nullptr;
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    DWORD error = ERROR_SUCCESS;
    do {
        if (!container || !provider) {
            error = ERROR_INVALID_PARAMETER;
            break;
        }
        if (GetPolicyValue(AllowSignatureOnlyKeys) == 0 && keySpec == AT_SIGNATURE) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                              W("Policy denies AT_SIGNATURE Key (AllowSignatureOnlyKeys=0) container='%s'"), container);
            break;
        }
        // If the named container cannot be opened, the provider's default container is tried
        // instead (the PIV fallback named in the trace).
        if (!CryptAcquireContextW(&prov, container, provider, PROV_RSA_FULL, CRYPT_SILENT)) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                              W("CryptAcquireContext : 0x%08x container='%s' provider='%s'"), GetLastError(), container,
                              provider);
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_VERBOSE, W("PIV fallback"));
            if (!CryptAcquireContextW(&prov, nullptr, provider, PROV_RSA_FULL, CRYPT_SILENT)) {
                error = GetLastError();
                TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CryptAcquireContext : 0x%08x"), error);
                prov = 0;
                break;
            }
        }
        if (!CryptGetUserKey(prov, keySpec, &key)) {
            error = GetLastError();
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CryptGetUserKey : 0x%08x container='%s' keySpec=%d"),
                              error, container, static_cast<int>(keySpec));
            key = 0;
            break;
        }
        // The certificate is read into a fixed 4096-byte buffer; a larger certificate makes
        // CryptGetKeyParam fail and the function return null.
        BYTE der[4096];
        DWORD cb = sizeof der;
        if (!CryptGetKeyParam(key, KP_CERTIFICATE, der, &cb, 0)) {
            error = GetLastError();
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                              W("CryptGetKeyParam(KP_CERTIFICATE) : 0x%08x container='%s' keySpec=%d"), error,
                              container, static_cast<int>(keySpec));
            break;
        }
        result = CertCreateCertificateContext(X509_ASN_ENCODING, der, cb);
        if (!result) {
            error = GetLastError();
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CertCreateCertificateContext : 0x%08x"), error);
            break;
        }
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<LPWSTR>(container);
        info.pwszProvName = const_cast<LPWSTR>(provider);
        info.dwProvType = PROV_RSA_FULL;
        // CERT_SET_KEY_CONTEXT_PROP_ID asks CryptoAPI to set the key context property whenever it
        // later acquires this key through the certificate.
        info.dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID;
        info.dwKeySpec = keySpec;
        if (!CertSetCertificateContextProperty(result, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            error = GetLastError();
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                              W("CertSetCertificateContextProperty CERT_KEY_PROV_INFO_PROP_ID 0x%08x"), error);
            break;
        }
        // Attaches the open provider handle to the certificate so later private-key operations
        // reuse this handle instead of opening the container again.
        CERT_KEY_CONTEXT keyContext{};
        keyContext.cbSize = sizeof keyContext;
        keyContext.hCryptProv = prov;
        keyContext.dwKeySpec = keySpec;
        if (!CertSetCertificateContextProperty(result, CERT_KEY_CONTEXT_PROP_ID, 0, &keyContext)) {
            error = GetLastError();
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                              W("CertSetCertificateContextProperty CERT_KEY_CONTEXT_PROP_ID 0x%08x"), error);
            break;
        }
        // The added reference belongs to the key context property, so the CryptReleaseContext at
        // the end releases only this function's own reference and the handle stays open for the
        // certificate.
        if (!CryptContextAddRef(prov, nullptr, 0)) {
            error = GetLastError();
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CryptContextAddRef 0x%08x"), error);
            // The key context property holds the handle without a reference of its own: take it back.
            CertSetCertificateContextProperty(result, CERT_KEY_CONTEXT_PROP_ID, 0, nullptr);
            prov = 0;
            break;
        }
        LogCertificateDiagnostic(W("GetCertificateFromCspInfo"), W("certificate loaded from key container"), result);
    } while (false);
    // On any failure after the context was created, the context is freed, along with the
    // properties attached to it, so the caller gets null.
    if (error != ERROR_SUCCESS && result) {
        CertFreeCertificateContext(result);
        result = nullptr;
    }
    if (key) CryptDestroyKey(key);
    if (prov) CryptReleaseContext(prov, 0);
    // Reverting happens after the key and provider are released, so those calls still run under
    // the impersonated identity.
    TARNWICKRevertToSelf();
    SetLastError(error);
    return result;
}
