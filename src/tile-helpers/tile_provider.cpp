// The tile provider helpers that are not templates: the provider event sink and the kept logon.
#include "tile_provider.h"

#include <cstring>

#include "logon_packing.h"

// Replaces any held sink under the lock: the old one is released and the new one gets its own
// reference, so NotifyCredentialsChanged never reads a sink paired with another sink's context. A
// null pcpe leaves no sink held.
void ProviderEventSink::Advise(ICredentialProviderEvents *pcpe, UINT_PTR context) {
    std::lock_guard<std::mutex> lock(lock_);
    if (events_) events_->Release();
    events_ = pcpe;
    if (events_) events_->AddRef();
    context_ = context;
}

// The sink is detached under the lock but released after the lock is dropped, so its Release runs
// without lock_ held.
bool ProviderEventSink::UnAdvise() {
    ICredentialProviderEvents *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        old = events_;
        events_ = nullptr;
    }
    if (old == nullptr) return false;
    old->Release();
    return true;
}

// Takes its own reference under the lock and calls the sink only after dropping it. An UnAdvise
// racing with this call then drops only its own reference, and the sink stays alive until
// CredentialsChanged returns.
bool ProviderEventSink::NotifyCredentialsChanged() {
    ICredentialProviderEvents *sink = nullptr;
    UINT_PTR context = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        sink = events_;
        context = context_;
        if (sink) sink->AddRef();
    }
    if (sink == nullptr) return false;
    sink->CredentialsChanged(context);
    sink->Release();
    return true;
}

bool ProviderEventSink::IsAdvised() {
    std::lock_guard<std::mutex> lock(lock_);
    return events_ != nullptr;
}

// Wipes and frees the held block before taking other's, and leaves other empty so the same block
// is never freed twice.
KeptLogon &KeptLogon::operator=(KeptLogon &&other) {
    if (this != &other) {
        Clear();
        block_ = other.block_;
        size_ = other.size_;
        other.block_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

KeptLogon::Result KeptLogon::Take(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION &cpcs) {
    Clear();
    // The first DWORD of the block is its message type, so a block shorter than that cannot be
    // classified.
    if (cpcs.cbSerialization < sizeof(DWORD) || cpcs.rgbSerialization == nullptr) return NotInteractive;
    DWORD messageType = 0;
    // memcpy reads the type without needing the caller's buffer to be DWORD-aligned.
    memcpy(&messageType, cpcs.rgbSerialization, sizeof(messageType));
    if (messageType != KerbInteractiveLogon) return NotInteractive;
    BYTE *copy = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), 0, cpcs.cbSerialization));
    if (copy == nullptr) return OutOfMemory;
    memcpy(copy, cpcs.rgbSerialization, cpcs.cbSerialization);
    // Unpacking rewrites the copy's string pointers in place and leaves the caller's buffer
    // untouched. On failure the copy may hold a password, so it is wiped before it is freed.
    if (!UnpackUnlockLogonInPlace(reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(copy), cpcs.cbSerialization)) {
        SecureZeroMemory(copy, cpcs.cbSerialization);
        HeapFree(GetProcessHeap(), 0, copy);
        return Malformed;
    }
    block_ = copy;
    size_ = cpcs.cbSerialization;
    return Kept;
}

bool KeptLogon::Clear() {
    if (block_ == nullptr) return false;
    SecureZeroMemory(block_, size_);
    HeapFree(GetProcessHeap(), 0, block_);
    block_ = nullptr;
    size_ = 0;
    return true;
}

// Example: Length 10 bytes is 5 characters, which fit. A 300-character text with cut keeps 259
// characters, and buffer[259] stays zero from the ZeroMemory, so the result is always terminated.
// A NUL inside the counted length ends the copy early.
bool CopyLogonText(const UNICODE_STRING &s, WCHAR (&buffer)[kLogonTextChars], bool cut) {
    ZeroMemory(buffer, sizeof(buffer));
    size_t chars = s.Buffer ? s.Length / sizeof(WCHAR) : 0;
    size_t used = 0;
    while (used < chars && s.Buffer[used] != 0) ++used;
    if (used >= kLogonTextChars) {
        if (!cut) return false;
        used = kLogonTextChars - 1;
    }
    if (used) memcpy(buffer, s.Buffer, used * sizeof(WCHAR));
    return true;
}

HRESULT SignInScenarioResult(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus) {
    switch (cpus) {
    case CPUS_LOGON:
    case CPUS_UNLOCK_WORKSTATION:
    case CPUS_CREDUI:
        return S_OK;
    case CPUS_CHANGE_PASSWORD:
        return E_NOTIMPL;
    default:
        return E_INVALIDARG;
    }
}
