// Pieces of the host shared between its sources.
#pragma once

#include "logonui/host.h"

#include <atomic>

namespace logonui {

// The interlocked reference count of the host's own COM objects (event sinks, the user array): tiles call the
// sinks from their own threads. The object goes with its last reference.
template <class Interface> class RefCounted : public Interface {
public:
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    IFACEMETHODIMP_(ULONG) Release() override {
        ULONG left = --refs_;
        if (!left) delete this;
        return left;
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// The machine's local accounts as LogonUI hands them to providers (one reference to the caller).
ICredentialProviderUserArray *CreateLocalUserArray();
// The given users, for tests that need domain users or a user that cannot be read.
ICredentialProviderUserArray *CreateListedUserArray(const std::vector<ListedUser> &users);

// A copy of a bitmap's pixels (DIB sections of 24 or 32 bits per pixel); nullopt when unreadable.
std::optional<Bitmap> CopyBitmap(HBITMAP bitmap);
// Frees a bitmap handed over by a provider (GetBitmapValue gives the caller ownership).
void DeleteBitmap(HBITMAP bitmap);

}  // namespace logonui
