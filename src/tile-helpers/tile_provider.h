// What the tiles' provider objects do alike: the interlocked COM count (with the "still alive" reference a
// process-wide lookup takes), the field descriptors from the tile's field table, LogonUI's provider event
// sink for tiles whose threads raise CredentialsChanged, and the handed-over logon that SetSerialization keeps.
#pragma once

#include <windows.h>
#include <credentialprovider.h>
#include <ntsecapi.h>

#include <atomic>
#include <mutex>

#include "com_ref.h"
#include "com_server.h"
#include "tile_credential.h"

// LogonUI's provider event sink. Worker threads raise CredentialsChanged through it from any thread, so the
// sink is taken under a lock and called with a reference of its own.
class ProviderEventSink {
public:
    ProviderEventSink() = default;
    ProviderEventSink(const ProviderEventSink &) = delete;
    ProviderEventSink &operator=(const ProviderEventSink &) = delete;
    ~ProviderEventSink() { UnAdvise(); }

    void Advise(ICredentialProviderEvents *pcpe, UINT_PTR context);
    // Drops the sink: nothing reaches it once this returns. False when none was held.
    bool UnAdvise();
    // Raises CredentialsChanged when a sink is held; false without one.
    bool NotifyCredentialsChanged();
    bool IsAdvised();

private:
    std::mutex lock_;
    ICredentialProviderEvents *events_ = nullptr;
    UINT_PTR context_ = 0;
};

// A handed-over interactive logon (SetSerialization) copied to the process heap and unpacked in place. It may
// hold a password, so it is wiped whenever it is replaced or dropped.
class KeptLogon {
public:
    enum Result { Kept, NotInteractive, Malformed, OutOfMemory };

    KeptLogon() = default;
    KeptLogon(const KeptLogon &) = delete;
    KeptLogon &operator=(const KeptLogon &) = delete;
    // Takes over other's block; the one held before is wiped.
    KeptLogon &operator=(KeptLogon &&other);
    ~KeptLogon() { Clear(); }

    // Copies the block when it is an interactive logon (at least its message type, KerbInteractiveLogon) and
    // unpacks the copy; a block whose texts do not lie inside it is wiped again and Malformed. Nothing is
    // held afterwards unless the result is Kept.
    Result Take(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION &cpcs);
    // False when nothing was held.
    bool Clear();
    bool IsHeld() const { return block_ != nullptr; }
    const KERB_INTERACTIVE_LOGON &Logon() const { return reinterpret_cast<const KERB_INTERACTIVE_UNLOCK_LOGON *>(block_)->Logon; }

private:
    BYTE *block_ = nullptr;
    DWORD size_ = 0;
};

// The longest user name, password or domain taken from a handed-over logon: 259 characters and the terminator.
inline constexpr size_t kLogonTextChars = 260;

// Copies a counted string of a kept logon into buffer (zeroed), stopping at a NUL. False when it does not fit;
// with cut, it is cut to fit instead.
bool CopyLogonText(const UNICODE_STRING &s, WCHAR (&buffer)[kLogonTextChars], bool cut = false);

// What a tile that signs in at logon, unlock and the credential prompt answers SetUsageScenario: S_OK for
// those, E_NOTIMPL for a password change and E_INVALIDARG for anything else.
HRESULT SignInScenarioResult(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus);

template <class... Interfaces>
class TileProvider : public Interfaces... {
public:
    // IUnknown. Worker threads hold references too, so the count is interlocked.
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++_referenceCount; }
    IFACEMETHODIMP_(ULONG) Release() override {
        ULONG count = --_referenceCount;
        if (count == 0) delete this;
        return count;
    }
    // A reference for a process-wide lookup: none once the count has reached zero, because the provider is
    // then being destroyed even while it is still listed.
    bool AddRefIfAlive() {
        ULONG count = _referenceCount.load();
        while (count != 0)
            if (_referenceCount.compare_exchange_weak(count, count + 1)) return true;
        return false;
    }
    bool IsAlive() const { return _referenceCount.load() != 0; }

    // ICredentialProvider: the descriptors come from the tile's field table, labelled in the tile's language.
    IFACEMETHODIMP GetFieldDescriptorCount(DWORD *pdwCount) override {
        if (pdwCount == nullptr) return E_INVALIDARG;
        *pdwCount = _fieldCount;
        return S_OK;
    }
    IFACEMETHODIMP GetFieldDescriptorAt(DWORD dwIndex, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR **ppcpfd) override {
        if (ppcpfd) *ppcpfd = nullptr;
        if (dwIndex >= _fieldCount) return E_INVALIDARG;
        return DuplicateFieldRow(_fieldTable[dwIndex], _labelText, ppcpfd);
    }

protected:
    TileProvider(const TileFieldRow *fieldTable, DWORD fieldCount, TileTextLookup labelText)
        : _fieldTable(fieldTable), _fieldCount(fieldCount), _labelText(labelText) {
        AddDllReference();
    }
    virtual ~TileProvider() { ReleaseDllReference(); }

private:
    std::atomic<ULONG> _referenceCount{1};
    const TileFieldRow *const _fieldTable;
    const DWORD _fieldCount;
    const TileTextLookup _labelText;
};
