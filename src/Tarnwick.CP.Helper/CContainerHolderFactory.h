// The container holder reads the key containers of one smart-card reader into CContainer objects; GetContainer
// uses it to choose the user's certificate container on the TPM virtual smart card for a certificate logon.
#pragma once

#include <windows.h>
#include <ntsecapi.h>
#include <wincrypt.h>

#include <list>

#include "CContainer.h"
#include "wide_string.h"

// Usage scenarios of the credential provider framework that select the holder's certificate filters.
#define HOLDER_SCENARIO_NONE 0
#define HOLDER_SCENARIO_LOGON 1
#define HOLDER_SCENARIO_UNLOCK 2
#define HOLDER_SCENARIO_CREDUI 4
// CredUI window flags that add filters.
#define HOLDER_CREDUI_ENUMERATE_ADMINS 0x100
#define HOLDER_CREDUI_ENUMERATE_CURRENT_USER 0x200

// One item of the holder: owns exactly one container.
class CContainerHolderTest {
public:
    explicit CContainerHolderTest(CContainer *pContainer) : _pContainer(pContainer) {}
    virtual ~CContainerHolderTest() { delete _pContainer; }
    CContainerHolderTest(const CContainerHolderTest &) = delete;
    CContainerHolderTest &operator=(const CContainerHolderTest &) = delete;

    CContainer *GetContainer() const { return _pContainer; }
    // Hands the container over to the caller; the item then owns nothing.
    CContainer *DetachContainer() {
        CContainer *c = _pContainer;
        _pContainer = nullptr;
        return c;
    }

private:
    CContainer *_pContainer;
};

template <typename T>
class CContainerHolderFactory {
public:
    CContainerHolderFactory();
    virtual ~CContainerHolderFactory();
    CContainerHolderFactory(const CContainerHolderFactory &) = delete;
    CContainerHolderFactory &operator=(const CContainerHolderFactory &) = delete;

    // The filters applied to each certificate (HOLDER_SCENARIO_*, HOLDER_CREDUI_*); none by default.
    void SetUsageScenario(DWORD scenario, DWORD credUIFlags) {
        _dwUsageScenario = scenario;
        _dwCredUIFlags = credUIFlags;
    }

    // Reads every container of the reader's card into items, one per key spec that carries a certificate.
    BOOL ConnectNotificationGeneric(LPCWSTR szReaderName, LPCWSTR szCardName, USHORT ActivityCount);
    // A certificate read from a container becomes an item when it passes the filters; the certificate context
    // holds a reference to hProv.
    BOOL CreateItemFromCertificateBlob(HCRYPTPROV hProv, LPCWSTR szReaderName, LPCWSTR szCardName,
                                       LPCWSTR szProviderName, LPCWSTR szWideContainerName, DWORD KeySpec,
                                       USHORT ActivityCount, const BYTE *pbData, DWORD cbData);
    // Appends a new item (always TRUE); the container takes the certificate context over.
    BOOL AddContainer(LPCWSTR szReaderName, LPCWSTR szCardName, LPCWSTR szProviderName, LPCWSTR szContainerName,
                      DWORD KeySpec, USHORT ActivityCount, PCCERT_CONTEXT pCertContext);
    // Removes and destroys every item whose container is on the reader.
    BOOL DisconnectNotification(LPCWSTR szReaderName);

    void Lock() { EnterCriticalSection(&_cs); }
    void Unlock() { LeaveCriticalSection(&_cs); }
    BOOL CleanList();
    ULONG64 GetCount() const { return _dwContainerCount; }
    T *GetItemAt(ULONG64 index);
    BOOL WasItemAdded() const { return _fItemAdded; }

private:
    DWORD _dwUsageScenario = 0;
    DWORD _dwCredUIFlags = 0;
    std::list<T *> _items;
    ULONG64 _dwContainerCount = 0;
    CRITICAL_SECTION _cs;
    BOOL _fItemAdded = FALSE;
};

typedef CContainerHolderFactory<CContainerHolderTest> CContainerHolder;

// What differs between the deliverables' GetContainer.
struct ContainerSearch {
    // On a domain member: true keeps a container whose certificate UPN is the argument itself in any letter case;
    // false compares them with IsSamePrincipal.
    bool exactUpn;
    // A matching container's key must open (silently) before the container is ranked.
    bool probeKey;
    // One trace line per outcome instead of the detailed lines (per candidate and per comparison).
    bool summaryTraces;
};
// The QR tile's: principal comparison, key probe, detailed traces.
extern const ContainerSearch QrContainerSearch;
// The push tile's: the exact UPN, no key probe (an unusable key shows when the logon fails), summary traces.
extern const ContainerSearch PushContainerSearch;

// The user's certificate container on the TPM virtual smart card: the newest one whose certificate has not expired,
// else the newest expired one; the user's expired containers are removed when an unexpired one wins. The result
// belongs to the calling thread: valid until its next GetContainer or its end; never freed by the caller.
CContainer *GetContainer(LPCWSTR szUserName, const ContainerSearch &search);
// The QR tile's search.
CContainer *GetContainer(LPCWSTR szUserName);

// The account name without "DOMAIN\" (or "/"), and without "@suffix".
WString GetUserNameWithoutDomain(LPCWSTR szName);
// True when one name of the principal text (cut at ',', ';', '|', white space), or the whole text, equals the user
// once both are normalised by StripPrincipalPrefix.
bool IsSamePrincipal(const WString &principal, const WString &user);

// Test helpers.
// The first container on the card, detached (the caller deletes it); null when there is none.
CContainer *GetFirstContainerOnCard();
// A message box per container with its user name, or "No Credential".
void ShowCardUserTestMessage();
// A narrow value under the QR tile's Credential Providers key; empty when missing.
std::string GetQrProviderRegistryValue(LPCSTR szValueName);
// An interactive LsaLogonUser with the given package and logon buffer.
BOOL TestLsaLogon(ULONG ulAuthPackage, PVOID pLogonBuffer, ULONG cbLogonBuffer);
