// The container holder, GetContainer and the holder's test helpers.
#include "CContainerHolderFactory.h"

#include <lm.h>
#include <ntstatus.h>
#include <stdio.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "CardSecrets.h"
#include "CertificateDiagnostics.h"
#include "CertificateUtilities.h"
#include "CertificateValidation.h"
#include "CspContainers.h"
#include "GPO.h"
#include "Package.h"
#include "Tracing.h"
#include "VirtualSmartCardStatus.h"
#include "account_lookup.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

const char kConnect[] = "CContainerHolderFactory::ConnectNotificationGeneric";
const char kCreateItem[] = "CContainerHolderFactory::CreateItemFromCertificateBlob";

// Substitutes "(null)" for a missing name, so trace calls with a %s argument never receive a null
// reader, card or container name.
const WCHAR *OrNull(const WCHAR *s) { return s ? s : W("(null)"); }

// The GetContainer result of each thread, deleted when the thread ends or stores the next one.
thread_local std::unique_ptr<CContainer> ThreadContainer;

}  // namespace

// ---- the holder ----

template <typename T>
CContainerHolderFactory<T>::CContainerHolderFactory() {
    // Lock and Unlock in AddContainer use this critical section, so it must be initialised before
    // any item is added. The destructor deletes it only after CleanList has emptied the list.
    InitializeCriticalSection(&_cs);
}

template <typename T>
CContainerHolderFactory<T>::~CContainerHolderFactory() {
    CleanList();
    DeleteCriticalSection(&_cs);
}

// Opens the card on szReaderName and walks its containers, passing each certificate it can read
// under the allowed key specs to CreateItemFromCertificateBlob, which filters it and adds an item.
// Returns FALSE only when no reader-level context can be acquired at all. Otherwise it returns
// TRUE even if nothing was added, so callers check WasItemAdded.
template <typename T>
BOOL CContainerHolderFactory<T>::ConnectNotificationGeneric(LPCWSTR szReaderName, LPCWSTR szCardName,
                                                            USHORT ActivityCount) {
    TARNWICK_TRACE_AS(kConnect, TARNWICK_LEVEL_WARNING, W("Connect Reader %s CardName %s"), OrNull(szReaderName),
                      OrNull(szCardName));
    LPCWSTR provider = SMARTCARD_PROVIDER_NAME;
    WString card = ReaderQualifiedName(szReaderName, nullptr);
    if (card.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        TARNWICK_TRACE_AS(kConnect, TARNWICK_LEVEL_WARNING, W("szMainContainerName %d"),
                          static_cast<int>(GetLastError()));
        return FALSE;
    }
    DWORD keySpecs[2] = {AT_KEYEXCHANGE, AT_SIGNATURE};
    // The policy value or usage scenario 0 gives specCount 2, which reads both AT_KEYEXCHANGE and
    // AT_SIGNATURE. Otherwise specCount is 1, and only keySpecs[0], AT_KEYEXCHANGE, is tried.
    DWORD specCount = (GetPolicyValue(AllowSignatureOnlyKeys) || _dwUsageScenario == 0) ? 2 : 1;

    HCRYPTPROV reader = 0;
    // The first attempt uses the name ReaderQualifiedName builds from the reader alone. If that
    // fails, a null container name asks the provider for its default container before giving up.
    if (!CryptAcquireContextW(&reader, card.c_str(), provider, PROV_RSA_FULL, CRYPT_SILENT)) {
        TARNWICK_TRACE_AS(kConnect, TARNWICK_LEVEL_WARNING,
                          W("CryptAcquireContext 1 0x%08x container='%s' provider='%s'"), GetLastError(), card.c_str(),
                          provider);
        if (!CryptAcquireContextW(&reader, nullptr, provider, PROV_RSA_FULL, CRYPT_SILENT)) {
            TARNWICK_TRACE_AS(
                kConnect, TARNWICK_LEVEL_WARNING,
                W("CryptAcquireContext 2 0x%08x provider='%s' reader='%s' - no container on this card can be read"),
                GetLastError(), provider, szReaderName);
            return FALSE;
        }
    }

    // Reads the certificate of each allowed key spec of an open container into items; true when one was read.
    auto readKeys = [&](HCRYPTPROV prov, LPCWSTR name) {
        bool any = false;
        for (DWORD s = 0; s < specCount; ++s) {
            HCRYPTKEY key = 0;
            if (!CryptGetUserKey(prov, keySpecs[s], &key)) {
                // NTE_NO_KEY just means the container has no key of this spec, which is routine,
                // so only other failures are traced.
                if (GetLastError() != static_cast<DWORD>(NTE_NO_KEY))
                    TARNWICK_TRACE_AS(kConnect, TARNWICK_LEVEL_WARNING,
                                      W("CryptGetUserKey 0x%08x container='%s' keySpec=%d"), GetLastError(), name,
                                      static_cast<int>(keySpecs[s]));
                continue;
            }
            // A certificate larger than 4096 bytes makes CryptGetKeyParam fail; that spec is then
            // traced and skipped.
            BYTE der[4096];
            DWORD cb = sizeof der;
            if (!CryptGetKeyParam(key, KP_CERTIFICATE, der, &cb, 0)) {
                TARNWICK_TRACE_AS(kConnect, TARNWICK_LEVEL_WARNING,
                                  W("CryptGetKeyParam(KP_CERTIFICATE) 0x%08x container='%s' keySpec=%d"),
                                  GetLastError(), name, static_cast<int>(keySpecs[s]));
            } else {
                // any is set once the certificate bytes are read, whether or not
                // CreateItemFromCertificateBlob later accepts them. The "no certificate" trace
                // below therefore only reports containers whose read failed.
                any = true;
                CreateItemFromCertificateBlob(prov, szReaderName, szCardName, provider, name, keySpecs[s],
                                              ActivityCount, der, cb);
            }
            CryptDestroyKey(key);
        }
        return any;
    };

    DWORD counted = 0;
    WString name;
    bool first = true;
    // first becomes false only when the loop continues, so it is still true after the break
    // exactly when the very first NextContainerName call failed.
    for (;; first = false) {
        if (!NextContainerName(reader, first, name)) break;
        // Empty names are neither counted nor opened.
        if (name.empty()) continue;
        ++counted;
        HCRYPTPROV container = 0;
        if (!CryptAcquireContextW(&container, ReaderQualifiedName(szReaderName, name.c_str()).c_str(), provider,
                                  PROV_RSA_FULL, CRYPT_SILENT)) {
            TARNWICK_TRACE_AS(kConnect, TARNWICK_LEVEL_WARNING,
                              W("CryptAcquireContext 0x%08x container='%s' provider='%s' - skipped"), GetLastError(),
                              name.c_str(), provider);
            continue;
        }
        if (!readKeys(container, name.c_str()))
            TARNWICK_TRACE_AS(
                kConnect, TARNWICK_LEVEL_WARNING,
                W("Container '%s' has no certificate for the allowed key specs (%lu checked, AllowSignatureOnlyKeys "
                  "decides AT_SIGNATURE) - skipped"),
                name.c_str(), specCount);
        // Releasing this handle does not invalidate items built from it, because
        // CreateItemFromCertificateBlob takes its own reference with CryptContextAddRef for each
        // accepted certificate.
        CryptReleaseContext(container, 0);
    }
    // Read immediately after the loop so it still holds the error that ended the enumeration,
    // before any trace call can change it.
    DWORD stop = GetLastError();
    if (first) {
        TARNWICK_TRACE_AS(kConnect, TARNWICK_LEVEL_WARNING,
                          W("CryptGetProvParam 0x%08x - creating containers manually"), stop);
        // Enumeration produced nothing, so keys are read straight from the reader-level context,
        // with the card name standing in as the container name.
        readKeys(reader, card.c_str());
    } else {
        TARNWICK_TRACE_AS(kConnect, TARNWICK_LEVEL_INFO, W("Enumerated %lu containers on reader '%s'"), counted,
                          szReaderName);
        // ERROR_NO_MORE_ITEMS is the normal end of enumeration; any other code means some
        // containers were never looked at.
        if (stop != ERROR_NO_MORE_ITEMS)
            TARNWICK_TRACE_AS(
                kConnect, TARNWICK_LEVEL_WARNING,
                W("CryptGetProvParam(PP_ENUMCONTAINERS) stopped with 0x%08x - containers after the first %lu were not "
                  "checked"),
                stop, counted);
    }
    CryptReleaseContext(reader, 0);
    return TRUE;
}

// Parses the DER blob and attaches provider info and a key context to the certificate. It then
// filters the certificate by usage scenario and hands it to AddContainer. Returns TRUE only when
// an item was added; the last error always holds the outcome, ERROR_SUCCESS included.
template <typename T>
BOOL CContainerHolderFactory<T>::CreateItemFromCertificateBlob(HCRYPTPROV hProv, LPCWSTR szReaderName,
                                                               LPCWSTR szCardName, LPCWSTR szProviderName,
                                                               LPCWSTR szWideContainerName, DWORD KeySpec,
                                                               USHORT ActivityCount, const BYTE *pbData, DWORD cbData) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, pbData, cbData);
    if (!cert) {
        DWORD error = GetLastError();
        TARNWICK_TRACE_AS(kCreateItem, TARNWICK_LEVEL_WARNING, W("CertCreateCertificateContext 0x%08x"), error);
        // Restored because the trace call may overwrite the last error.
        SetLastError(error);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    LPWSTR account = nullptr;
    // The do/while(false) lets each failed step break to the single cleanup after the loop, which
    // frees whatever the certificate and account pointers still hold.
    do {
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<LPWSTR>(szWideContainerName);
        info.pwszProvName = const_cast<LPWSTR>(szProviderName);
        info.dwProvType = PROV_RSA_FULL;
        // CERT_SET_KEY_CONTEXT_PROP_ID is the provider-info flag that also asks for a key context
        // property to be set on the certificate.
        info.dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID;
        info.dwKeySpec = KeySpec;
        if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            error = GetLastError();
            TARNWICK_TRACE_AS(kCreateItem, TARNWICK_LEVEL_WARNING,
                              W("CertSetCertificateContextProperty CERT_KEY_PROV_INFO_PROP_ID 0x%08x"), error);
            break;
        }
        // The context keeps its own reference to the provider, released with its last free.
        if (!CryptContextAddRef(hProv, nullptr, 0)) {
            error = GetLastError();
            TARNWICK_TRACE_AS(kCreateItem, TARNWICK_LEVEL_WARNING, W("CryptContextAddRef 0x%08x"), error);
            break;
        }
        CERT_KEY_CONTEXT keyContext{};
        keyContext.cbSize = sizeof keyContext;
        keyContext.hCryptProv = hProv;
        keyContext.dwKeySpec = KeySpec;
        if (!CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, 0, &keyContext)) {
            error = GetLastError();
            TARNWICK_TRACE_AS(kCreateItem, TARNWICK_LEVEL_WARNING,
                              W("CertSetCertificateContextProperty CERT_KEY_CONTEXT_PROP_ID 0x%08x"), error);
            // No context property took ownership of the reference just added, so it is dropped
            // here to balance CryptContextAddRef.
            CryptReleaseContext(hProv, 0);
            break;
        }

        // The CredUI scenario checks only the EKU. HOLDER_SCENARIO_NONE checks nothing. Every
        // other scenario requires a trusted chain, and logon and unlock additionally require a
        // local account mapping.
        if (_dwUsageScenario == HOLDER_SCENARIO_CREDUI) {
            if (!HasCertificateRightEKU(cert)) {
                error = GetLastError();
                TARNWICK_TRACE_AS(kCreateItem, TARNWICK_LEVEL_WARNING,
                                  W("Untrusted certificate HasCertificateRightEKU 0x%08x container='%s' - skipped"),
                                  error, szWideContainerName);
                break;
            }
        } else if (_dwUsageScenario != HOLDER_SCENARIO_NONE) {
            if (!IsTrustedCertificate(cert, 0)) {
                error = GetLastError();
                TARNWICK_TRACE_AS(
                    kCreateItem, TARNWICK_LEVEL_WARNING,
                    W("Untrusted certificate IsTrustedCertificate 0x%08x container='%s' - skipped (reason logged by "
                      "IsTrustedCertificate above)"),
                    error, szWideContainerName);
                break;
            }
            if (_dwUsageScenario == HOLDER_SCENARIO_LOGON || _dwUsageScenario == HOLDER_SCENARIO_UNLOCK) {
                // A RID of 0 means the certificate maps to no local account.
                DWORD rid = LsaTARNWICKGetRIDFromStoredCredential(cert);
                if (!rid) {
                    error = GetLastError();
                    TARNWICK_TRACE_AS(
                        kCreateItem, TARNWICK_LEVEL_WARNING,
                        W("HasAccountOnCurrentComputer 0x%08x container='%s' - certificate is not mapped to a local "
                          "account, skipped"),
                        error, szWideContainerName);
                    LogCertificateDiagnostic(W("CreateItemFromCertificateBlob"), W("no local account (RID) for"), cert);
                    // The lookup may fail without setting a last error. Forcing ERROR_NO_SUCH_USER
                    // keeps the function's final rule, success exactly when error is
                    // ERROR_SUCCESS, from reporting this rejection as success.
                    if (error == ERROR_SUCCESS) error = ERROR_NO_SUCH_USER;
                    break;
                }
                // The name returned here is freed with TARNWICK_FREE in the cleanup after the
                // loop, on every path.
                account = GetUsernameFromRid(rid);
                if (!account) {
                    error = GetLastError();
                    TARNWICK_TRACE_AS(kCreateItem, TARNWICK_LEVEL_WARNING,
                                      W("GetUsernameFromRid 0x%08x rid=%lu container='%s'"), error, rid,
                                      szWideContainerName);
                    if (error == ERROR_SUCCESS) error = ERROR_NO_SUCH_USER;
                    break;
                }
                // Unlock always requires the certificate's account to be the current user. Other
                // logon scenarios require it only when the CredUI flags ask for current-user
                // enumeration.
                if ((_dwUsageScenario == HOLDER_SCENARIO_UNLOCK ||
                     (_dwCredUIFlags & HOLDER_CREDUI_ENUMERATE_CURRENT_USER)) &&
                    !IsCurrentUser(account)) {
                    TARNWICK_TRACE_AS(
                        kCreateItem, TARNWICK_LEVEL_WARNING,
                        W("IsCurrentUser: certificate user '%s' is not the current user, container='%s' skipped"),
                        account, szWideContainerName);
                    error = ERROR_ACCESS_DENIED;
                    break;
                }
                if ((_dwCredUIFlags & HOLDER_CREDUI_ENUMERATE_ADMINS) && !IsAdmin(account)) {
                    TARNWICK_TRACE_AS(
                        kCreateItem, TARNWICK_LEVEL_WARNING,
                        W("IsAdmin: certificate user '%s' is not an administrator (0x%08x), container='%s' skipped"),
                        account, GetLastError(), szWideContainerName);
                    error = ERROR_ACCESS_DENIED;
                    break;
                }
            }
        }
        TARNWICK_TRACE_AS(kCreateItem, TARNWICK_LEVEL_VERBOSE, W("Creating container szReaderName='%s'"),
                          OrNull(szReaderName));
        TARNWICK_TRACE_AS(kCreateItem, TARNWICK_LEVEL_VERBOSE, W("Creating container szCardName='%s'"),
                          OrNull(szCardName));
        TARNWICK_TRACE_AS(kCreateItem, TARNWICK_LEVEL_VERBOSE, W("Creating container szProviderName='%s'"),
                          OrNull(szProviderName));
        TARNWICK_TRACE_AS(kCreateItem, TARNWICK_LEVEL_VERBOSE,
                          W("Creating container szWideContainerName='%s' KeySpec=%d ActivityCount=%d"),
                          OrNull(szWideContainerName), static_cast<int>(KeySpec), static_cast<int>(ActivityCount));
        // Ownership passes to AddContainer, which frees the certificate itself if it cannot
        // allocate. Clearing cert first keeps the cleanup below from freeing it a second time.
        PCCERT_CONTEXT handed = cert;
        cert = nullptr;
        // AddContainer fails only on allocation, hence ERROR_NOT_ENOUGH_MEMORY.
        if (!AddContainer(szReaderName, szCardName, szProviderName, szWideContainerName, KeySpec, ActivityCount,
                          handed))
            error = ERROR_NOT_ENOUGH_MEMORY;
    } while (false);
    if (cert) CertFreeCertificateContext(cert);
    if (account) TARNWICK_FREE(account);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

// Wraps the certificate in a CContainer, wraps that in a T, and appends the T to _items under the
// lock. If the CContainer allocation fails, the certificate is freed here. If the T allocation
// fails, the already built container is deleted. _fItemAdded is set to TRUE here and reset nowhere
// in this code.
template <typename T>
BOOL CContainerHolderFactory<T>::AddContainer(LPCWSTR szReaderName, LPCWSTR szCardName, LPCWSTR szProviderName,
                                              LPCWSTR szContainerName, DWORD KeySpec, USHORT ActivityCount,
                                              PCCERT_CONTEXT pCertContext) {
    CContainer *container = new (std::nothrow)
        CContainer(szReaderName, szCardName, szProviderName, szContainerName, KeySpec, ActivityCount, pCertContext);
    if (!container) {
        CertFreeCertificateContext(pCertContext);
        return FALSE;
    }
    T *item = new (std::nothrow) T(container);
    if (!item) {
        delete container;
        return FALSE;
    }
    Lock();
    _items.push_back(item);
    // _dwContainerCount is kept equal to the number of entries in _items; GetItemAt relies on it
    // as its bound.
    ++_dwContainerCount;
    _fItemAdded = TRUE;
    Unlock();
    return TRUE;
}

// Deletes every item whose container reports IsOnReader for szReaderName and decrements the count
// once per removal. Items with a null container stay. erase returns the following element, so the
// iterator advances only when nothing was removed and no entry is skipped.
template <typename T>
BOOL CContainerHolderFactory<T>::DisconnectNotification(LPCWSTR szReaderName) {
    for (auto it = _items.begin(); it != _items.end();) {
        CContainer *c = (*it)->GetContainer();
        if (c && c->IsOnReader(szReaderName)) {
            delete *it;
            it = _items.erase(it);
            --_dwContainerCount;
        } else {
            ++it;
        }
    }
    return TRUE;
}

// Deletes every item and zeroes the count, but leaves _fItemAdded as it was.
template <typename T>
BOOL CContainerHolderFactory<T>::CleanList() {
    for (T *item : _items) delete item;
    _items.clear();
    _dwContainerCount = 0;
    return TRUE;
}

// Returns nullptr for an index at or past the count. Otherwise it walks from the front; index 2,
// for example, advances the iterator twice. A loop calling this for every index therefore costs
// time growing with the square of the count.
template <typename T>
T *CContainerHolderFactory<T>::GetItemAt(ULONG64 index) {
    if (index >= _dwContainerCount) return nullptr;
    auto it = _items.begin();
    for (ULONG64 i = 0; i < index; ++i) ++it;
    return *it;
}

// The template's bodies live in this .cpp, so only this explicitly instantiated T has code emitted
// for it.
template class CContainerHolderFactory<CContainerHolderTest>;

// ---- GetContainer ----

WString GetUserNameWithoutDomain(LPCWSTR szName) {
    // A null or empty input yields an empty name.
    if (!szName || !*szName) return WString();
    WString name = szName;
    size_t slash = name.find_last_of(W("\\/"));
    // Keeps only what follows the last backslash or forward slash; for example, "CORP\\alice"
    // becomes "alice".
    if (slash != WString::npos) name.erase(0, slash + 1);
    size_t at = name.find(WCHAR(64));
    // Everything from the first WCHAR(64) onward is also dropped.
    if (at != WString::npos) name.erase(at);
    return name;
}

bool IsSamePrincipal(const WString &principal, const WString &user) {
    // An empty stripped user never matches, so an empty or prefix-only name cannot select a
    // container.
    WString wanted = StripPrincipalPrefix(user);
    if (wanted.empty()) return false;
    WString name;
    auto matches = [&](const WString &one) { return StripPrincipalPrefix(one) == wanted; };
    // Splits the principal at commas, semicolons, bars and whitespace, then compares each
    // non-empty token after StripPrincipalPrefix. For example, "a@x; b@y" yields the tokens "a@x"
    // and "b@y", because the empty token between ';' and ' ' is skipped. The comparison is exact,
    // not case-insensitive.
    for (WCHAR c : principal) {
        if (c == W(',') || c == W(';') || c == W('|') || iswspace(c)) {
            if (!name.empty() && matches(name)) return true;
            name.clear();
        } else {
            name += c;
        }
    }
    if (!name.empty() && matches(name)) return true;
    // As a last resort the unsplit principal is compared as a whole.
    return matches(principal);
}

namespace {

// The domain a session of the user must show when the user is found by name: the domain the name carries, the
// joined domain's flat name, or this computer for a local account.
WString ExpectedLogonDomain(LPCWSTR user, bool joined) {
    WString given = user ? WString(user) : WString();
    size_t slash = given.find_last_of(W("\\/"));
    // Requires a non-empty prefix other than "."; for example, "CORP\\alice" gives "CORP", while
    // ".\\alice" and "\\alice" fall through.
    if (slash != WString::npos && slash > 0 && given.substr(0, slash) != W(".")) return given.substr(0, slash);
    if (joined) {
        LPWSTR flat = nullptr;
        NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
        WString domain;
        // Only NetSetupDomainName is accepted, so a workgroup name is never used. The buffer is
        // freed whether or not it was used.
        if (NetGetJoinInformation(nullptr, &flat, &status) == NERR_Success && status == NetSetupDomainName && flat)
            domain = flat;
        if (flat) NetApiBufferFree(flat);
        if (!domain.empty()) return domain;
    }
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = ARRAYSIZE(computer);
    // Yields an empty domain if the computer name cannot be read.
    return GetComputerNameW(computer, &chars) ? WString(computer) : WString();
}

// Best candidate so far within one group. found separates "nothing yet" from a zero notAfter.
struct Candidate {
    CContainer *container = nullptr;
    FILETIME notAfter{};
    bool found = false;
};

// Owning copies of the names needed later to delete an expired container.
struct ExpiredPair {
    WString provider, container, reader;
};

// now is read once, so every candidate in one search is judged against the same instant.
struct Ranking {
    FILETIME now{};
    Candidate valid, expired;
    std::vector<ExpiredPair> expiredPairs;
    std::vector<WString> validContainers;  // every unexpired candidate's container, winner or not
};

// True when the container's key opens silently; traced when it does not and the search is detailed.
bool CandidateKeyOpens(CContainer *c, LPCWSTR provider, LPCWSTR container, bool detailed) {
    // Opens the container with CRYPT_SILENT, so the probe never shows provider UI. It records the
    // acquire and key errors separately; at most one is non-zero, since the key is tried only
    // after a successful acquire.
    DWORD keySpec = c->GetKeySpec();
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    DWORD acquireError = 0, keyError = 0;
    if (!CryptAcquireContextW(&prov, ReaderQualifiedName(c->GetReaderName(), container).c_str(), provider,
                              PROV_RSA_FULL, CRYPT_SILENT)) {
        acquireError = GetLastError();
        prov = 0;
    } else if (!CryptGetUserKey(prov, keySpec, &key)) {
        keyError = GetLastError();
        key = 0;
    }
    if (key) CryptDestroyKey(key);
    if (prov) CryptReleaseContext(prov, 0);
    if (!acquireError && !keyError) return true;
    if (detailed)
        LogMessage(
            W("GetContainer: Skipping unusable candidate. Provider=%s Container=%s KeySpec=%lu AcquireErr=0x%08X "
              "KeyErr=0x%08X"),
            provider, container, keySpec, acquireError, keyError);
    return false;
}

// Drops candidates with a null provider or container name, a key that fails to open (when probeKey
// is set), or no certificate info. Each remaining candidate goes into the valid or expired group
// by NotAfter, and the latest NotAfter in each group is kept.
void RankContainerCandidate(CContainer *c, Ranking &r, const ContainerSearch &search) {
    const bool detailed = !search.summaryTraces;
    LPCWSTR provider = c->GetProviderName(), container = c->GetContainerName();
    if (!provider || !container) {
        if (detailed) LogMessage(W("GetContainer: Candidate skipped, provider/container is null."));
        return;
    }
    if (search.probeKey && !CandidateKeyOpens(c, provider, container, detailed)) return;
    DWORD keySpec = c->GetKeySpec();
    PCCERT_CONTEXT cert = c->GetCertificate();
    if (!cert || !cert->pCertInfo) {
        if (cert) CertFreeCertificateContext(cert);
        if (detailed)
            LogMessage(W("GetContainer: Candidate has no certificate context. Provider=%s Container=%s KeySpec=%lu"),
                       provider, container, keySpec);
        return;
    }
    FILETIME notAfter = cert->pCertInfo->NotAfter;
    CertFreeCertificateContext(cert);
    // A result below 1 means NotAfter is at or before now, so a certificate expiring at this exact
    // instant already counts as expired.
    bool isExpired = CompareFileTime(&notAfter, &r.now) < 1;
    if (detailed)
        LogMessage(W("GetContainer: Candidate accepted for ranking. Provider=%s Container=%s KeySpec=%lu Expired=%d"),
                   provider, container, keySpec, isExpired ? 1 : 0);
    Candidate &best = isExpired ? r.expired : r.valid;
    // Strictly later wins, so of two candidates with equal NotAfter the first one seen stays.
    if (!best.found || CompareFileTime(&notAfter, &best.notAfter) > 0) {
        best.container = c;
        best.notAfter = notAfter;
        best.found = true;
    }
    // Every accepted candidate is recorded, not only group winners, so the cleanup can see all
    // expired containers and every container that still holds a valid certificate.
    if (isExpired)
        r.expiredPairs.push_back({provider, container, c->GetReaderName() ? c->GetReaderName() : W("")});
    else
        r.validContainers.push_back(container);
}

// Both texts equal once every character is lower-cased.
bool SameIgnoringCase(const WString &a, const WString &b) {
    // Different lengths return early; each character is then compared after towlower.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (towlower(a[i]) != towlower(b[i])) return false;
    return true;
}

// Deletes the user's expired containers once an unexpired one has won. A container that also holds an unexpired
// certificate (the winner's under its other key spec, say) is the user's good key set and stays.
void RemoveExpiredContainers(const WString &user, const Ranking &r) {
    std::vector<const ExpiredPair *> doomed;
    for (const ExpiredPair &p : r.expiredPairs) {
        if (p.provider.empty() || p.container.empty()) continue;
        bool keep = false;
        // Matched case-insensitively. For example, a container holding an expired AT_SIGNATURE
        // certificate and a valid AT_KEYEXCHANGE certificate appears in both lists, so it is kept.
        for (const WString &valid : r.validContainers) keep = keep || _wcsicmp(valid.c_str(), p.container.c_str()) == 0;
        // The same container can appear once per key spec; this drops repeats so each is deleted
        // only once.
        for (const ExpiredPair *d : doomed) keep = keep || _wcsicmp(d->container.c_str(), p.container.c_str()) == 0;
        if (!keep) doomed.push_back(&p);
    }
    if (doomed.empty()) return;
    // Deleting a container needs the card authenticated; a silent context never asks for the PIN itself.
    if (!PresentCardPin(doomed.front()->reader.c_str()))
        LogMessage(W("GetContainer: the card did not accept its PIN for the cleanup. Error=0x%08X"), GetLastError());
    for (const ExpiredPair *p : doomed) {
        HCRYPTPROV gone = 0;
        // With CRYPT_DELETEKEYSET the call removes the container instead of opening it, so no
        // handle comes back to release.
        if (CryptAcquireContextW(&gone, ReaderQualifiedName(p->reader.c_str(), p->container.c_str()).c_str(),
                                 p->provider.c_str(), PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET))
            LogMessage(W("GetContainer: Cleanup removed expired container for %s. Provider=%s Container=%s"),
                       user.c_str(), p->provider.c_str(), p->container.c_str());
        else
            LogMessage(W("GetContainer: Cleanup failed for expired container. User=%s Provider=%s Container=%s "
                         "Error=0x%08X"),
                       user.c_str(), p->provider.c_str(), p->container.c_str(), GetLastError());
    }
}

// Finds a card, loads its containers into a holder, matches them to the user and ranks them, then
// returns a clone of the winner or nullptr. *keepSlot is set when no card, reader or item could be
// found, so GetContainer leaves the thread's previous result untouched. A search that simply
// matches nothing leaves it false, and the slot is cleared.
CContainer *ChooseContainer(LPCWSTR szUserName, const ContainerSearch &search, bool *keepSlot) {
    const bool detailed = !search.summaryTraces;
    WString user = szUserName ? szUserName : W("");
    if (detailed) LogMessage(W("Asking Smart Card for %s"), user.c_str());
    WCHAR reader[256] = {}, card[256] = {};
    BOOL found = FALSE;
    // An exception from AskForCard ends only this search and is treated like "no card".
    try {
        found = AskForCard(reader, ARRAYSIZE(reader), card);
    } catch (...) {
        if (detailed) LogMessage(W("AskForCard failed and throwed an exception."));
        *keepSlot = true;
        return nullptr;
    }
    if (!found) {
        WString error = FormatErrorCodeText(GetLastError());
        if (detailed)
            LogMessage(W("AskForCard failed - no virtual smart card reader: %s"), error.c_str());
        else
            LogMessage(W("GetContainer: AskForCard found no virtual smart card reader for '%s': %s"), user.c_str(),
                       error.c_str());
        LogVirtualSmartCardStatus(W("GetContainer"));
        *keepSlot = true;
        return nullptr;
    }
    if (detailed) LogMessage(W("Smart Card found %s"), card);
    WString domain = GetDnsDomainName();
    // The domain is capped at 260 characters.
    if (domain.size() > 260) domain.resize(260);
    // A non-empty DNS domain switches matching to the certificate's UPN; otherwise the local user
    // name is compared.
    bool joined = !domain.empty();

    WString account = GetUserNameWithoutDomain(user.c_str());
    WString sid = GetUserSid(account, domain);
    WString logonDomain = ExpectedLogonDomain(user.c_str(), joined);
    // As a local, this scope lasts until return, so enumeration, ranking and cleanup all run while
    // it exists.
    CspUserImpersonationScope scope(sid.c_str(), account.c_str(), logonDomain.c_str());

    CContainerHolder holder;
    holder.ConnectNotificationGeneric(reader, card, 0);
    if (!holder.WasItemAdded()) {
        if (detailed)
            LogMessage(W("GetContainer: no usable certificate container on reader '%s' for %s"), reader, user.c_str());
        else
            LogMessage(W("GetContainer: no usable certificate container on reader '%s' (skip reasons are logged above)"),
                       reader);
        holder.DisconnectNotification(reader);
        *keepSlot = true;
        return nullptr;
    }
    if (detailed)
        LogMessage(W("Found %d Containers"), static_cast<int>(holder.GetCount()));
    else
        LogMessage(W("GetContainer: %lu usable containers on reader '%s' for '%s'"),
                   static_cast<ULONG>(holder.GetCount()), reader, user.c_str());
    Ranking ranking;
    GetSystemTimeAsFileTime(&ranking.now);
    // GetCount is re-read on every pass, and GetItemAt walks from the front each time.
    for (ULONG64 i = 0; i < holder.GetCount(); ++i) {
        CContainer *c = holder.GetItemAt(i)->GetContainer();
        if (!c) continue;
        bool matches = false;
        if (joined) {
            WString principal = c->GetUPN();
            if (principal.empty()) {
                if (detailed)
                    LogMessage(W("GetContainer: container '%s' certificate has no UPN in its subject alternative name - "
                                 "not matched"),
                               OrNull(c->GetContainerName()));
                continue;
            }
            if (detailed) LogMessage(W("Comparing %s with %s"), principal.c_str(), user.c_str());
            // exactUpn demands the whole UPN equal the full user text, ignoring case. Otherwise
            // IsSamePrincipal compares separator-split tokens after prefix stripping.
            matches = search.exactUpn ? SameIgnoringCase(principal, user) : IsSamePrincipal(principal, user);
        } else {
            LPCWSTR name = c->GetUserNameW();
            if (!name) continue;
            if (detailed) LogMessage(W("Comparing %s with %s"), name, user.c_str());
            // In local mode the full szUserName, including any domain prefix, must equal the
            // container's user name, ignoring case.
            matches = SameIgnoringCase(name, user);
        }
        if (matches) RankContainerCandidate(c, ranking, search);
    }

    // An unexpired winner always beats an expired one; the newest expired certificate is used only
    // when no unexpired match exists.
    const Candidate &winner = ranking.valid.found ? ranking.valid : ranking.expired;
    CContainer *result = nullptr;
    if (!winner.found) {
        if (detailed)
            LogMessage(W("GetContainer: No matching container found for %s"), user.c_str());
        else
            LogMessage(W("GetContainer: none of the %lu containers matches '%s' (%s match)"),
                       static_cast<ULONG>(holder.GetCount()), user.c_str(),
                       joined ? W("certificate subject alternative name") : W("local user name"));
    } else {
        if (!detailed) {
            LogMessage(W("GetContainer: selected %s container '%s' for '%s'"),
                       ranking.valid.found ? W("newest non-expired") : W("newest EXPIRED"),
                       OrNull(winner.container->GetContainerName()), user.c_str());
        } else if (ranking.valid.found) {
            LogMessage(
                W("GetContainer: Selected newest non-expired container for %s. Provider=%s Container=%s KeySpec=%lu"),
                user.c_str(), winner.container->GetProviderName(), winner.container->GetContainerName(),
                winner.container->GetKeySpec());
        } else {
            LogMessage(W("GetContainer: Only expired containers found for %s. Returning newest expired container for "
                         "renewal."),
                       user.c_str());
            LogMessage(W("GetContainer: Selected expired container for %s. Provider=%s Container=%s KeySpec=%lu"),
                       user.c_str(), winner.container->GetProviderName(), winner.container->GetContainerName(),
                       winner.container->GetKeySpec());
        }
        // Cloned because DisconnectNotification below deletes the holder's items, which own the
        // containers ranked here.
        result = winner.container->Clone();
        if (!result) LogMessage(W("GetContainer: Failed to clone selected container for %s"), user.c_str());
        // Cleanup runs only after an unexpired winner. When only expired containers match, they
        // are all kept.
        if (ranking.valid.found) RemoveExpiredContainers(user, ranking);
    }
    holder.DisconnectNotification(reader);
    return result;
}

}  // namespace

// The two presets differ in every one of ContainerSearch's three flags.
const ContainerSearch QrContainerSearch = {false, true, false};
const ContainerSearch PushContainerSearch = {true, false, true};

// The one-argument form always searches with QrContainerSearch.
CContainer *GetContainer(LPCWSTR szUserName) { return GetContainer(szUserName, QrContainerSearch); }

// The returned container is owned by this thread's ThreadContainer slot; the caller must not
// delete it. It stays valid until this thread stores another result or ends.
CContainer *GetContainer(LPCWSTR szUserName, const ContainerSearch &search) {
    bool keepSlot = false;
    CContainer *chosen = nullptr;
    try {
        chosen = ChooseContainer(szUserName, search, &keepSlot);
    } catch (...) {
        // Out of memory: nothing is returned and the thread's previous result stays as it was.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The search ended before matching, so the previous result is neither replaced nor deleted.
    if (keepSlot) return nullptr;
    // Deletes any container returned earlier on this thread, including when chosen is nullptr
    // after an unmatched search.
    ThreadContainer.reset(chosen);
    return chosen;
}

// ---- test helpers ----

CContainer *GetFirstContainerOnCard() {
    // Returns nullptr when no card is found or the card yields no items.
    WCHAR reader[256] = {}, card[256] = {};
    if (!AskForCard(reader, ARRAYSIZE(reader), card)) return nullptr;
    CContainerHolder holder;
    holder.ConnectNotificationGeneric(reader, card, 0);
    CContainer *first = nullptr;
    // GetItemAt(0) is nullptr on an empty holder. DetachContainer runs before
    // DisconnectNotification deletes the items.
    if (CContainerHolderTest *item = holder.GetItemAt(0)) first = item->DetachContainer();
    holder.DisconnectNotification(reader);
    return first;
}

void ShowCardUserTestMessage() {
    WCHAR reader[256] = {}, card[256] = {};
    if (!AskForCard(reader, ARRAYSIZE(reader), card)) return;
    CContainerHolder holder;
    holder.ConnectNotificationGeneric(reader, card, 0);
    // With no item there is a single "No Credential" box; otherwise there is one box per item,
    // empty when the name is null.
    if (!holder.WasItemAdded()) {
        MessageBoxW(nullptr, W("No Credential"), W("test"), MB_OK);
    } else {
        for (ULONG64 i = 0; i < holder.GetCount(); ++i) {
            CContainer *c = holder.GetItemAt(i)->GetContainer();
            LPCWSTR name = c ? c->GetUserNameW() : nullptr;
            MessageBoxW(nullptr, name ? name : W(""), W("test"), MB_OK);
        }
    }
    holder.DisconnectNotification(reader);
}

std::string GetQrProviderRegistryValue(LPCSTR szValueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential "
                      "Providers\\{5E17A0C4-9D2B-4F63-8A51-0000000003F0}",
                      0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    // One byte larger than the size passed in, so a terminator always fits after a full 1024-byte
    // value.
    char value[1025] = {};
    DWORD cb = 1024, type = 0;
    LSTATUS status = RegQueryValueExA(key, szValueName, nullptr, &type, reinterpret_cast<BYTE *>(value), &cb);
    RegCloseKey(key);
    // A value larger than 1024 bytes makes the query fail, which also yields the empty string.
    if (status != ERROR_SUCCESS) return std::string();
    // cb now holds the bytes actually written; the terminator goes right after them, capped at
    // index 1024.
    value[cb < 1024 ? cb : 1024] = 0;
    return std::string(value);
}

BOOL TestLsaLogon(ULONG ulAuthPackage, PVOID pLogonBuffer, ULONG cbLogonBuffer) {
    HANDLE lsa = nullptr;
    NTSTATUS status = LsaConnectUntrusted(&lsa);
    if (status != STATUS_SUCCESS) {
        SetLastError(LsaNtStatusToWinError(status));
        return FALSE;
    }
    char originText[] = "KELVARO";
    LSA_STRING origin;
    // Length counts the 7 characters without the terminator; MaximumLength includes it.
    origin.Length = 7;
    origin.MaximumLength = 8;
    origin.Buffer = originText;
    TOKEN_SOURCE source{};
    // SourceName holds 8 characters; 7 are copied and the last stays zero from
    // value-initialisation.
    memcpy(source.SourceName, "Kelvaro", 7);
    source.SourceIdentifier.LowPart = 0;
    source.SourceIdentifier.HighPart = 101;
    PVOID profile = nullptr;
    ULONG profileLength = 0;
    LUID logonId{};
    HANDLE token = nullptr;
    QUOTA_LIMITS quotas{};
    NTSTATUS subStatus = 0;
    status = LsaLogonUser(lsa, &origin, Interactive, ulAuthPackage, pLogonBuffer, cbLogonBuffer, nullptr, &source,
                          &profile, &profileLength, &logonId, &token, &quotas, &subStatus);
    // The LSA connection is only needed for the LsaLogonUser call. The profile buffer and token
    // returned by it are released separately.
    LsaDeregisterLogonProcess(lsa);
    if (status != STATUS_SUCCESS) {
        // Both statuses are converted to Win32 codes, then printed to the console and logged; the
        // main status becomes the last error.
        ULONG error = LsaNtStatusToWinError(status), sub = LsaNtStatusToWinError(subStatus);
        printf("LsaLogonUser failed with error 0x%.8X. SubStatus = 0x%.8X\n", static_cast<unsigned>(error),
               static_cast<unsigned>(sub));
        LogMessage(W("LsaLogonUser failed with error 0x%.8X. SubStatus = 0x%.8X\n"), error, sub);
        SetLastError(error);
        return FALSE;
    }
    // On success the profile buffer is freed and the token closed, so a success only shows that
    // LsaLogonUser accepted the logon buffer.
    if (profile) LsaFreeReturnBuffer(profile);
    if (token) CloseHandle(token);
    LogMessage(W("Everthing is fine to move on."));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
