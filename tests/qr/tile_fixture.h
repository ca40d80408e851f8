// A fresh machine with the QR tile's log on, and a recorder standing in for LogonUI's event sinks.
#pragma once

#include <windows.h>
#include <credentialprovider.h>
#include <wingdi.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Credential.h"
#include "Provider.h"
#include "log_fixture.h"
#include "wide_string.h"

namespace tw::testing {

// What LogonUI would have drawn: the last state, text and image size per field, and the change count.
class EventsRecorder final : public ICredentialProviderCredentialEvents, public ICredentialProviderEvents {
public:
    // Copied out of the bitmap at the time of the call, so a test can still inspect it after the
    // tile deletes the HBITMAP. Width and height stay 0 when GetObjectW fails, and pixels stay
    // empty unless the bitmap is a DIB section.
    struct Image {
        LONG width = 0, height = 0;
        std::vector<BYTE> pixels;  // 32-bit rows, top-down
    };

    // Both IUnknown and the credential-events interface resolve to the same base pointer, so
    // pointer identity holds for either query. Each successful query adds one reference, as COM
    // requires.
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProviderCredentialEvents)) {
            *ppv = static_cast<ICredentialProviderCredentialEvents *>(this);
        } else if (IsEqualIID(riid, IID_ICredentialProviderEvents)) {
            *ppv = static_cast<ICredentialProviderEvents *>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // Release never deletes the object, because the test owns it. The count is kept only so that
    // onRelease can observe releases.
    IFACEMETHODIMP_(ULONG) Release() override {  // lives in the test
        ULONG count = --refs_;
        if (onRelease) onRelease();
        return count;
    }

    // Each setter writes through Update, so a thread blocked in WaitFor wakes and re-checks its
    // predicate.
    IFACEMETHODIMP SetFieldState(ICredentialProviderCredential *, DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE s) override {
        Update([&] { states[id] = s; });
        return S_OK;
    }
    IFACEMETHODIMP SetFieldInteractiveState(ICredentialProviderCredential *, DWORD id,
                                            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE s) override {
        Update([&] { interactive[id] = s; });
        return S_OK;
    }
    IFACEMETHODIMP SetFieldString(ICredentialProviderCredential *, DWORD id, LPCWSTR text) override {
        // The text is copied before the lock is taken. A null pointer is recorded as an empty
        // string, so a test cannot tell null apart from "".
        WString t = text ? WString(text) : WString();
        Update([&] { strings[id] = t; });
        return S_OK;
    }
    // Checkbox, combo-box and submit-button calls return S_OK and record nothing.
    IFACEMETHODIMP SetFieldCheckbox(ICredentialProviderCredential *, DWORD, BOOL, LPCWSTR) override { return S_OK; }
    IFACEMETHODIMP SetFieldBitmap(ICredentialProviderCredential *, DWORD id, HBITMAP bmp) override {
        Image image;
        DIBSECTION ds = {};
        // GetObjectW fills a whole DIBSECTION only for DIB sections. The copy is one row stride
        // times the row count: a 100x100 image at 32 bits has 400-byte rows, so 40000 bytes are
        // copied.
        if (GetObjectW(bmp, sizeof(ds), &ds) == sizeof(ds) && ds.dsBm.bmBits) {
            image.width = ds.dsBm.bmWidth;
            image.height = ds.dsBm.bmHeight < 0 ? -ds.dsBm.bmHeight : ds.dsBm.bmHeight;
            const BYTE *bits = static_cast<const BYTE *>(ds.dsBm.bmBits);
            image.pixels.assign(bits, bits + static_cast<size_t>(ds.dsBm.bmWidthBytes) * image.height);
        } else {
            // For a device-dependent bitmap only the size is known, so pixels stays empty.
            BITMAP bm = {};
            if (GetObjectW(bmp, sizeof(bm), &bm)) {
                image.width = bm.bmWidth;
                image.height = bm.bmHeight;
            }
        }
        Update([&] {
            images[id] = image;
            // The count rises on every call, even a repeat for the same field, so a test can
            // detect a redraw.
            ++bitmapCount;
        });
        return S_OK;
    }
    IFACEMETHODIMP SetFieldComboBoxSelectedItem(ICredentialProviderCredential *, DWORD, DWORD) override { return S_OK; }
    IFACEMETHODIMP DeleteFieldComboBoxItem(ICredentialProviderCredential *, DWORD, DWORD) override { return S_OK; }
    IFACEMETHODIMP AppendFieldComboBoxItem(ICredentialProviderCredential *, DWORD, LPCWSTR) override { return S_OK; }
    IFACEMETHODIMP SetFieldSubmitButton(ICredentialProviderCredential *, DWORD, DWORD) override { return S_OK; }
    IFACEMETHODIMP OnCreatingWindow(HWND *phwnd) override {
        if (phwnd) *phwnd = nullptr;
        return S_OK;
    }
    IFACEMETHODIMP CredentialsChanged(UINT_PTR) override {
        Update([&] { ++credentialsChanged; });
        return S_OK;
    }

    // Waits up to ms for the predicate over the recorded state.
    template <class P> bool WaitFor(P pred, int ms = 10000) {
        // The predicate runs with mu held, so it may read the maps directly. It must not call
        // Update, because std::mutex is not recursive. The method returns false if the predicate
        // is still false when the time runs out.
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(); });
    }
    template <class F> void Update(F f) {
        {
            std::lock_guard<std::mutex> lock(mu);
            f();
        }
        // Notifying after the lock is released lets woken waiters take mu at once.
        cv.notify_all();
    }

    // Guards every map and counter below; reads outside WaitFor or Update need this lock.
    std::mutex mu;
    std::condition_variable cv;
    std::map<DWORD, CREDENTIAL_PROVIDER_FIELD_STATE> states;
    std::map<DWORD, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE> interactive;
    std::map<DWORD, WString> strings;
    std::map<DWORD, Image> images;
    int bitmapCount = 0;
    int credentialsChanged = 0;
    // Runs on every Release, on the releasing thread (set it only while nothing else releases).
    std::function<void()> onRelease;

private:
    // Starts at 1 for the test's own reference; reaching 0 frees nothing.
    std::atomic<ULONG> refs_{1};
};

}  // namespace tw::testing
