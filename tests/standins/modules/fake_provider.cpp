// A small credential provider and filter for the LogonUI host's tests. Two provider classes share one
// implementation; each reads what it should do from HKLM\SOFTWARE\Tarnwick Test\Fake Provider\{CLSID}:
//   Scenarios     DWORD  bit (1 << scenario) for each usage scenario it accepts (default: all)
//   AutoUser, AutoPassword  REG_SZ  the account the "approve" link logs on (from a worker thread)
//   Tiles         DWORD  how many credentials it enumerates (default 1)
//   Changes       DWORD  how often the approval worker calls CredentialsChanged (default 1)
//   UnAdviseMs    DWORD  how long a credential's UnAdvise takes, as a tile that stops its worker there
// The filter hides the provider named by HKLM\SOFTWARE\Tarnwick Test\Fake Filter "Hide" (REG_SZ).
//
// Fields: 0 tile image, 1 title, 2 user name, 3 password, 4 submit, 5 "Approve" link, 6 status line.
#include <windows.h>
#include <wingdi.h>
#include <shlwapi.h>
#include <credentialprovider.h>
#include <shlguid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "logon_packing.h"
#include "wide_string.h"

// These are the only three class ids DllGetClassObject accepts; Factory builds a FakeFilter for
// the third and a Provider for either of the first two.
DEFINE_GUID(CLSID_FakeProvider, 0x5e1a0c01, 0x7d2b, 0x4a10, 0x8c, 0x11, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x01);
DEFINE_GUID(CLSID_FakeProvider2, 0x5e1a0c01, 0x7d2b, 0x4a10, 0x8c, 0x11, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x02);
DEFINE_GUID(CLSID_FakeFilter, 0x5e1a0c01, 0x7d2b, 0x4a10, 0x8c, 0x11, 0x00, 0x00, 0x00, 0x00, 0xf0, 0xf1);

namespace {

// Counts live RefCounted objects: it goes up in the constructor and down in the destructor.
// DllCanUnloadNow reports S_OK only when this and g_locks are both zero. Factory instances are not
// counted here.
std::atomic<LONG> g_objects{0};
// Net count of LockServer calls: TRUE adds one and FALSE takes one away.
std::atomic<LONG> g_locks{0};

// Field ids, which also index kFields and Credential::values_; kFieldCount (7) sizes both arrays
// and bounds every id check below.
enum : DWORD { kImage, kTitle, kUser, kPassword, kSubmit, kApprove, kStatus, kFieldCount };

// One row of the field table. Type, label and GUID go into the descriptor built by
// GetFieldDescriptorAt, and state is what GetFieldState reports for every credential.
struct FieldDef {
    CREDENTIAL_PROVIDER_FIELD_TYPE type;
    const WCHAR *label;
    GUID guid;
    CREDENTIAL_PROVIDER_FIELD_STATE state;
};
// Rows are in field-id order. The user name and password rows carry the standard logon field
// GUIDs, so LogonUI can recognise those two fields.
const FieldDef kFields[kFieldCount] = {
    {CPFT_TILE_IMAGE, W("Image"), GUID_NULL, CPFS_DISPLAY_IN_BOTH},
    {CPFT_LARGE_TEXT, W("Title"), GUID_NULL, CPFS_DISPLAY_IN_BOTH},
    {CPFT_EDIT_TEXT, W("User name"), CPFG_LOGON_USERNAME, CPFS_DISPLAY_IN_SELECTED_TILE},
    {CPFT_PASSWORD_TEXT, W("Password"), CPFG_LOGON_PASSWORD, CPFS_DISPLAY_IN_SELECTED_TILE},
    {CPFT_SUBMIT_BUTTON, W("Submit"), GUID_NULL, CPFS_DISPLAY_IN_SELECTED_TILE},
    {CPFT_COMMAND_LINK, W("Approve"), GUID_NULL, CPFS_DISPLAY_IN_SELECTED_TILE},
    {CPFT_SMALL_TEXT, W("Status"), GUID_NULL, CPFS_DISPLAY_IN_SELECTED_TILE},
};

// Key passed to ICredentialProviderUser::GetStringValue in SetUserArray to read each user's name.
constexpr PROPERTYKEY kUserNameKey = {pal::guid_from_text("C4322503-78CA-49C6-9ACC-A68E2AFD7B6B"), 100};

// Formats a class id in braced registry form. The 38 characters plus terminator fit in 40.
WString ClassText(const GUID &clsid) {
    WCHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return text;
}

// Any failure yields an empty string, so callers treat empty as "not set". That includes a missing
// value, a wrong type, or text longer than the 256-character buffer.
WString ReadString(const WString &key, const WCHAR *value) {
    WCHAR buf[256] = {};
    DWORD cb = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buf, &cb) != ERROR_SUCCESS)
        return {};
    return buf;
}

// Any failure returns fallback, which is how unset values get their defaults.
DWORD ReadDword(const WString &key, const WCHAR *value, DWORD fallback) {
    DWORD v = 0, cb = sizeof v;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &v, &cb) != ERROR_SUCCESS)
        return fallback;
    return v;
}

// A code-like picture: 25 x 25 modules of 3 pixels (a 2-module quiet zone, three finder patterns and one
// marker module at column 12, row 3), as a bottom-up 24-bit DIB section.
HBITMAP MakeCodeBitmap() {
    // 25 modules of 3 pixels give a 75-pixel square.
    constexpr int kModules = 25, kScale = 3, kSize = kModules * kScale;
    // Reports whether module (c, r) is dark. The marker is checked first; each finder then covers
    // a 7x7 block from its corner, with its border ring and 3x3 centre dark. For example, (3,3) is
    // x=1,y=1 in the (2,2) finder and is light, while (4,4) is x=2,y=2 and is dark.
    auto dark = [](int c, int r) {
        if (c == 12 && r == 3) return true;
        // The three blocks span columns and rows 2..8 or 16..22, so they never overlap and at most
        // one can match.
        for (auto [fc, fr] : {std::pair{2, 2}, std::pair{16, 2}, std::pair{2, 16}}) {
            int x = c - fc, y = r - fr;
            if (x < 0 || y < 0 || x > 6 || y > 6) continue;
            bool ring = x == 0 || y == 0 || x == 6 || y == 6;
            bool centre = x >= 2 && x <= 4 && y >= 2 && y <= 4;
            return ring || centre;
        }
        return false;
    };
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = kSize;
    // A positive height makes the DIB bottom-up, which the row loop below accounts for.
    bi.bmiHeader.biHeight = kSize;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    bi.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    // On failure the caller gets nullptr; GetBitmapValue then answers E_NOTIMPL.
    if (!bmp) return nullptr;
    // Rows are padded to a multiple of four bytes: 75 * 3 = 225 rounds up to 228.
    size_t stride = (size_t(kSize) * 3 + 3) & ~size_t(3);
    for (int y = 0; y < kSize; ++y) {
        // Picture row y is stored at memory row kSize-1-y, so picture row 0 appears at the top.
        BYTE *row = static_cast<BYTE *>(bits) + stride * size_t(kSize - 1 - y);
        // All three BGR bytes of a pixel are 0x00 or 0xFF. x / kScale picks the module; for
        // example, pixel 37 falls in module 12.
        for (int x = 0; x < kSize; ++x) memset(row + x * 3, dark(x / kScale, y / kScale) ? 0x00 : 0xFF, 3);
    }
    return bmp;
}

// The digits are ASCII, so widening each char gives the exact wide text.
WString Num(DWORD n) {
    std::string s = std::to_string(n);
    return WString(s.begin(), s.end());
}

WString SettingsKey(const GUID &clsid) { return W("SOFTWARE\\Tarnwick Test\\Fake Provider\\") + ClassText(clsid); }

// This is an intrusive reference count that starts at one for the creator. Drop deletes through
// the virtual destructor when the count reaches zero.
template <class Self> class RefCounted {
public:
    RefCounted() { ++g_objects; }
    virtual ~RefCounted() { --g_objects; }
    ULONG Add() { return ++refs_; }
    ULONG Drop() {
        ULONG left = --refs_;
        if (!left) delete this;
        return left;
    }

private:
    // The initial one is the creator's reference. CreateInstance hands it off through
    // QueryInterface then Release, while GetCredentialCount keeps it in creds_.
    std::atomic<ULONG> refs_{1};
};

class Provider;

// A single tile. Field strings are held by id, only the user name and password are editable, and
// updates flow back to LogonUI through the events pointer kept from Advise.
class Credential : public ICredentialProviderCredential, RefCounted<Credential> {
public:
    // user and password are filled only for approved tiles. status is the provider's status line
    // at creation time, and approved decides whether the image field returns the code bitmap.
    Credential(Provider *owner, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, WString user, WString password, WString status,
               bool approved)
        : owner_(owner), cpus_(cpus), approved_(approved) {
        values_[kTitle] = W("Fake tile");
        values_[kUser] = std::move(user);
        values_[kPassword] = std::move(password);
        values_[kApprove] = W("Approve");
        values_[kStatus] = std::move(status);
    }
    ~Credential() override {
        // The password characters are wiped before the string frees its buffer.
        SecureZeroMemory(values_[kPassword].data(), values_[kPassword].size() * sizeof(WCHAR));
        if (events_) events_->Release();
    }

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {QITABENT(Credential, ICredentialProviderCredential), {}};
        return QISearch(this, qit, riid, ppv);
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return Add(); }
    IFACEMETHODIMP_(ULONG) Release() override { return Drop(); }

    // Asks at once for the window to own what the tile would show, as a tile with a window of its own does.
    IFACEMETHODIMP Advise(ICredentialProviderCredentialEvents *events) override {
        // The old events pointer is released before the new one is taken. The AddRef keeps the new
        // pointer valid until UnAdvise or destruction.
        if (events_) events_->Release();
        events_ = events;
        if (events_) events_->AddRef();
        HWND owner = nullptr;
        if (events_) events_->OnCreatingWindow(&owner);
        return S_OK;
    }
    IFACEMETHODIMP UnAdvise() override {
        // The optional UnAdviseMs delay blocks the calling thread for that long before the events
        // pointer is dropped.
        if (unadvise_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(unadvise_ms_));
        if (events_) events_->Release();
        events_ = nullptr;
        return S_OK;
    }
    void SetUnAdviseTime(DWORD ms) { unadvise_ms_ = ms; }
    // Selection never asks for auto-logon; an approved tile gets it through GetCredentialCount
    // instead.
    IFACEMETHODIMP SetSelected(BOOL *autologon) override {
        *autologon = FALSE;
        return S_OK;
    }
    IFACEMETHODIMP SetDeselected() override { return S_OK; }
    IFACEMETHODIMP GetFieldState(DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE *s,
                                 CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *is) override {
        // Only the user name field is given focus.
        if (id >= kFieldCount || !s || !is) return E_INVALIDARG;
        *s = kFields[id].state;
        *is = id == kUser ? CPFIS_FOCUSED : CPFIS_NONE;
        return S_OK;
    }
    IFACEMETHODIMP GetStringValue(DWORD id, LPWSTR *psz) override {
        if (id >= kFieldCount || !psz) return E_INVALIDARG;
        // Ids that were never assigned, such as image and submit, return an empty string. The
        // caller frees the copy with CoTaskMemFree.
        return SHStrDupW(values_[id].c_str(), psz);
    }
    // An approved tile shows the code; the caller owns the bitmap.
    IFACEMETHODIMP GetBitmapValue(DWORD id, HBITMAP *bmp) override {
        // Any other field, an unapproved tile, or a failed bitmap gives E_NOTIMPL and a null
        // handle.
        if (!bmp) return E_POINTER;
        *bmp = id == kImage && approved_ ? MakeCodeBitmap() : nullptr;
        return *bmp ? S_OK : E_NOTIMPL;
    }
    IFACEMETHODIMP GetCheckboxValue(DWORD, BOOL *, LPWSTR *) override { return E_NOTIMPL; }
    IFACEMETHODIMP GetSubmitButtonValue(DWORD id, DWORD *adjacent) override {
        if (id != kSubmit || !adjacent) return E_INVALIDARG;
        *adjacent = kPassword;
        return S_OK;
    }
    IFACEMETHODIMP GetComboBoxValueCount(DWORD, DWORD *, DWORD *) override { return E_NOTIMPL; }
    IFACEMETHODIMP GetComboBoxValueAt(DWORD, DWORD, LPWSTR *) override { return E_NOTIMPL; }
    IFACEMETHODIMP SetStringValue(DWORD id, LPCWSTR psz) override {
        // Only the two edit fields accept text, so values_ tracks what the user types there and
        // GetSerialization packs exactly that.
        if ((id != kUser && id != kPassword) || !psz) return E_INVALIDARG;
        values_[id] = psz;
        return S_OK;
    }
    IFACEMETHODIMP SetCheckboxValue(DWORD, BOOL) override { return E_NOTIMPL; }
    IFACEMETHODIMP SetComboBoxSelectedValue(DWORD, DWORD) override { return E_NOTIMPL; }
    IFACEMETHODIMP CommandLinkClicked(DWORD id) override;
    IFACEMETHODIMP GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *response,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *cpcs, LPWSTR *status,
                                    CREDENTIAL_PROVIDER_STATUS_ICON *icon) override;
    IFACEMETHODIMP ReportResult(NTSTATUS status, NTSTATUS substatus, LPWSTR *text,
                                CREDENTIAL_PROVIDER_STATUS_ICON *icon) override {
        *text = nullptr;
        *icon = CPSI_NONE;
        // Zero is STATUS_SUCCESS, which needs no message. Any failure instead gets a hex message,
        // the error icon, and a cleared password both in memory and on screen.
        if (status == 0) return S_OK;
        WCHAR msg[64];
        // 64 characters holds the fixed text plus two 8-digit hex numbers.
        swprintf_s(msg, 64, W("Logon failed 0x%08X/0x%08X"), (unsigned)status, (unsigned)substatus);
        SHStrDupW(msg, text);
        *icon = CPSI_ERROR;
        SecureZeroMemory(values_[kPassword].data(), values_[kPassword].size() * sizeof(WCHAR));
        values_[kPassword].clear();
        if (events_) events_->SetFieldString(this, kPassword, W(""));
        return S_OK;
    }

    ICredentialProviderCredentialEvents *events() const { return events_; }

private:
    Provider *owner_;  // outlives its credentials: LogonUI releases them first
    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus_;
    // This is fixed for the object's lifetime. A change in approval replaces the whole set of
    // credentials in GetCredentialCount.
    bool approved_;
    WString values_[kFieldCount];
    ICredentialProviderCredentialEvents *events_ = nullptr;
    DWORD unadvise_ms_ = 0;
};

// One instance exists per class id. SetUsageScenario gates use, and SetUserArray and
// SetSerialization set the status text. GetCredentialCount builds the tiles. The Approve link
// starts a worker that updates the tile, sets approved_ and calls CredentialsChanged, so LogonUI
// enumerates again and gets approved tiles with the stored account and auto-logon.
class Provider : public ICredentialProvider, public ICredentialProviderSetUserArray, RefCounted<Provider> {
public:
    explicit Provider(const GUID &clsid) : clsid_(clsid) {}
    ~Provider() override {
        // The worker uses this object and holds a credential reference, so it must finish before
        // the credentials and events are released.
        Join();
        DropCredentials();
        if (events_) events_->Release();
    }

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {QITABENT(Provider, ICredentialProvider),
                                    QITABENT(Provider, ICredentialProviderSetUserArray), {}};
        return QISearch(this, qit, riid, ppv);
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return Add(); }
    IFACEMETHODIMP_(ULONG) Release() override { return Drop(); }

    // The status line names the users LogonUI handed over and the SID of the last one.
    IFACEMETHODIMP SetUserArray(ICredentialProviderUserArray *users) override {
        // If GetCount fails, n stays 0 and the loop is skipped.
        DWORD n = 0;
        users->GetCount(&n);
        // The status is rebuilt on each call. Two users "a" and "b" give "users: a b; last sid: "
        // followed by b's SID. It only reaches credentials created afterwards.
        status_ = W("users:");
        WString sid_text;
        for (DWORD i = 0; i < n; ++i) {
            ICredentialProviderUser *user = nullptr;
            // A user whose GetAt fails is skipped; its name and SID are simply absent.
            if (FAILED(users->GetAt(i, &user))) continue;
            LPWSTR name = nullptr, sid = nullptr;
            if (SUCCEEDED(user->GetStringValue(kUserNameKey, &name))) status_ += WString(W(" ")) + name;
            if (SUCCEEDED(user->GetSid(&sid))) sid_text = sid;
            // CoTaskMemFree ignores null, so a failed name or SID lookup needs no special case.
            CoTaskMemFree(name);
            CoTaskMemFree(sid);
            user->Release();
        }
        status_ += W("; last sid: ") + sid_text;
        return S_OK;
    }

    IFACEMETHODIMP SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD) override {
        // Re-read on every call, defaulting to all bits. For example, 0x6 sets bits 1 and 2, so
        // only CPUS_LOGON and CPUS_UNLOCK_WORKSTATION are accepted.
        DWORD accepted = ReadDword(SettingsKey(clsid_), W("Scenarios"), 0xFFFFFFFF);
        // The range check keeps the shift inside 32 bits. Every other scenario gets E_NOTIMPL.
        if (cpus < 0 || cpus > 31 || !(accepted & (1u << cpus))) return E_NOTIMPL;
        cpus_ = cpus;
        return S_OK;
    }
    IFACEMETHODIMP SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *cpcs) override {
        if (!cpcs) return E_INVALIDARG;
        // Only the size of the incoming serialization is recorded, and it shows on tiles built
        // afterwards.
        status_ = W("in: ") + Num(cpcs->cbSerialization) + W(" bytes");
        return S_OK;
    }
    IFACEMETHODIMP Advise(ICredentialProviderEvents *events, UINT_PTR context) override {
        if (events_) events_->Release();
        events_ = events;
        events_->AddRef();
        // context_ is handed back in each CredentialsChanged call from the worker.
        context_ = context;
        return S_OK;
    }
    IFACEMETHODIMP UnAdvise() override {
        Join();  // the approval worker talks to the events until it ends
        // The worker has already been joined at this point, so clearing events_ cannot race with
        // its notification loop.
        if (events_) events_->Release();
        events_ = nullptr;
        return S_OK;
    }
    IFACEMETHODIMP GetFieldDescriptorCount(DWORD *count) override {
        *count = kFieldCount;
        return S_OK;
    }
    IFACEMETHODIMP GetFieldDescriptorAt(DWORD i, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR **out) override {
        if (i >= kFieldCount || !out) return E_INVALIDARG;
        // The descriptor points at the static label, which the descriptor type declares non-const.
        // out receives what DuplicateFieldDescriptor makes of it.
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR d = {i, kFields[i].type, const_cast<LPWSTR>(kFields[i].label),
                                                  kFields[i].guid};
        return DuplicateFieldDescriptor(d, out);
    }
    IFACEMETHODIMP GetCredentialCount(DWORD *count, DWORD *def, BOOL *autologon) override {
        // The flag is read once, so the rebuild and the returned values agree even if the worker
        // sets it during the call.
        bool approved = approved_.load();
        // Credentials are rebuilt only on the first call or after approval changed. Otherwise the
        // same objects are returned and the tiles persist.
        if (creds_.empty() || approved != cred_approved_) {
            DropCredentials();
            const WString key = SettingsKey(clsid_);
            WString user = approved ? ReadString(key, W("AutoUser")) : WString();
            WString password = approved ? ReadString(key, W("AutoPassword")) : WString();
            // The tile count is clamped to 1..64, so 0 gives 1 and 100 gives 64.
            DWORD tiles = std::clamp<DWORD>(ReadDword(key, W("Tiles"), 1), 1, 64);
            for (DWORD i = 0; i < tiles; ++i) {
                // Each new credential's initial reference belongs to creds_. Every tile gets the
                // same account, status and approval.
                creds_.push_back(new Credential(this, cpus_, user, password, status_, approved));
                creds_.back()->SetUnAdviseTime(ReadDword(key, W("UnAdviseMs"), 0));
            }
            cred_approved_ = approved;
            // The local password copy is wiped; each credential keeps its own copy.
            SecureZeroMemory(password.data(), password.size() * sizeof(WCHAR));
        }
        *count = DWORD(creds_.size());
        *def = approved ? 0 : CREDENTIAL_PROVIDER_NO_DEFAULT;
        *autologon = approved;
        return S_OK;
    }
    IFACEMETHODIMP GetCredentialAt(DWORD i, ICredentialProviderCredential **out) override {
        if (i >= creds_.size() || !out) return E_INVALIDARG;
        // QueryInterface adds the reference that the caller then owns.
        return creds_[i]->QueryInterface(IID_PPV_ARGS(out));
    }

    // The approval arrives on a worker, as a tile's server poll would: it updates the tile and asks
    // LogonUI to enumerate again.
    void StartApproval(Credential *cred) {
        // While a previous worker's thread object is still joinable, further clicks are ignored.
        if (worker_.joinable()) return;
        ICredentialProviderCredentialEvents *events = cred->events();
        if (events) events->AddRef();
        // References to the events and the credential are taken before the thread starts. This
        // keeps both alive even if LogonUI releases them meanwhile, and the thread drops them.
        cred->AddRef();
        worker_ = std::thread([this, cred, events] {
            if (events) {
                ICredentialProviderCredentialEvents2 *events2 = nullptr;
                // ICredentialProviderCredentialEvents2 is optional. When present, the three
                // updates are grouped between BeginFieldUpdates and EndFieldUpdates.
                events->QueryInterface(IID_PPV_ARGS(&events2));
                if (events2) events2->BeginFieldUpdates();
                events->SetFieldString(cred, kStatus, W("approved"));
                HBITMAP code = MakeCodeBitmap();
                events->SetFieldBitmap(cred, kImage, code);
                DeleteObject(code);  // LogonUI keeps its own copy
                // Hiding the password leaves the approved tile with no password box to fill.
                events->SetFieldState(cred, kPassword, CPFS_HIDDEN);
                if (events2) {
                    events2->EndFieldUpdates();
                    events2->Release();
                }
                events->Release();
            }
            cred->Release();
            // The flag is set after the tile updates, so the enumeration triggered next sees the
            // approval and rebuilds the tiles.
            approved_ = true;
            DWORD changes = ReadDword(SettingsKey(clsid_), W("Changes"), 1);
            // Changes=0 sends nothing and Changes=3 sends three notifications. The loop also stops
            // once events_ is null.
            for (DWORD i = 0; i < changes && events_; ++i) events_->CredentialsChanged(context_);
        });
    }

    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario() const { return cpus_; }
    const GUID &clsid() const { return clsid_; }

private:
    void Join() {
        // Joining the calling thread itself would throw std::system_error, so the worker never
        // waits on itself.
        if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    }
    void DropCredentials() {
        // Only the references creds_ holds are dropped. A credential LogonUI still references
        // stays alive.
        for (Credential *c : creds_) c->Release();
        creds_.clear();
    }

    GUID clsid_;
    // This stays CPUS_INVALID until SetUsageScenario accepts a scenario, and new credentials copy
    // it.
    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus_ = CPUS_INVALID;
    ICredentialProviderEvents *events_ = nullptr;
    UINT_PTR context_ = 0;
    WString status_;
    // Each pointer owns one reference, released in DropCredentials.
    std::vector<Credential *> creds_;
    // Records the approval state the current creds_ were built with, to compare against approved_.
    bool cred_approved_ = false;
    // Atomic because the worker writes it while LogonUI's thread reads it in GetCredentialCount.
    std::atomic<bool> approved_{false};
    std::thread worker_;
};

HRESULT Credential::CommandLinkClicked(DWORD id) {
    // Only the Approve link does anything: it hands this credential to its provider's worker.
    if (id != kApprove) return E_INVALIDARG;
    owner_->StartApproval(this);
    return S_OK;
}

HRESULT Credential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *response,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *cpcs, LPWSTR *status,
                                     CREDENTIAL_PROVIDER_STATUS_ICON *icon) {
    *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    *cpcs = {};
    *status = nullptr;
    *icon = CPSI_NONE;
    // An empty user name gets a warning and no serialization, and the tile stays up.
    if (values_[kUser].empty()) {
        *icon = CPSI_WARNING;
        return SHStrDupW(W("Enter a user name"), status);
    }
    WCHAR computer[64];
    DWORD cch = 64;
    GetComputerNameW(computer, &cch);
    KERB_INTERACTIVE_UNLOCK_LOGON kiul;
    // cpus_ is the scenario the provider had when this credential was created.
    HRESULT hr = KerbInteractiveUnlockLogonInit(computer, values_[kUser].c_str(), values_[kPassword].c_str(),
                                                cpus_, &kiul);
    // Each step runs only if the previous one succeeded, and hr carries the first failure.
    if (SUCCEEDED(hr)) hr = KerbInteractiveUnlockLogonPack(kiul, &cpcs->rgbSerialization, &cpcs->cbSerialization);
    if (SUCCEEDED(hr)) hr = RetrieveNegotiateAuthPackage(&cpcs->ulAuthenticationPackage);
    if (FAILED(hr)) {
        // On failure any packed buffer is wiped and freed, and the cleared output hands nothing
        // back.
        if (cpcs->rgbSerialization) {
            SecureZeroMemory(cpcs->rgbSerialization, cpcs->cbSerialization);
            CoTaskMemFree(cpcs->rgbSerialization);
        }
        *cpcs = {};
        return hr;
    }
    // The result is tagged with the owning provider's class id, so it names which of the two
    // provider classes produced it.
    cpcs->clsidCredentialProvider = owner_->clsid();
    *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
    return S_OK;
}

// Hides one configured provider and redirects remote logons to the first fake provider.
class FakeFilter : public ICredentialProviderFilter, RefCounted<FakeFilter> {
public:
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {QITABENT(FakeFilter, ICredentialProviderFilter), {}};
        return QISearch(this, qit, riid, ppv);
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return Add(); }
    IFACEMETHODIMP_(ULONG) Release() override { return Drop(); }
    IFACEMETHODIMP Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO, DWORD, GUID *clsids, BOOL *allow, DWORD n) override {
        // The setting is read on each call, so changes apply to the next enumeration. An empty or
        // unparsable value hides nothing.
        WString hide = ReadString(W("SOFTWARE\\Tarnwick Test\\Fake Filter"), W("Hide"));
        GUID hidden;
        if (hide.empty() || FAILED(CLSIDFromString(hide.c_str(), &hidden))) return S_OK;
        // Matching entries are set to FALSE, duplicates included, and no entry is ever turned back
        // on.
        for (DWORD i = 0; i < n; ++i)
            if (clsids[i] == hidden) allow[i] = FALSE;
        return S_OK;
    }
    // A remote client's logon goes to the first fake provider, as a product filter sends it to its own tile.
    IFACEMETHODIMP UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *in,
                                          CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *out) override {
        if (!in || !out) return E_INVALIDARG;
        *out = {};
        // At least one byte is allocated, so a zero-length input still yields a buffer; null
        // therefore means only out of memory.
        out->rgbSerialization = static_cast<byte *>(CoTaskMemAlloc(in->cbSerialization ? in->cbSerialization : 1));
        if (!out->rgbSerialization) return E_OUTOFMEMORY;
        if (in->cbSerialization) memcpy(out->rgbSerialization, in->rgbSerialization, in->cbSerialization);
        out->cbSerialization = in->cbSerialization;
        out->ulAuthenticationPackage = in->ulAuthenticationPackage;
        // The incoming provider id is always replaced, whatever the input named.
        out->clsidCredentialProvider = CLSID_FakeProvider;
        return S_OK;
    }
};

// Factory objects are not counted by g_objects and never keep the module loaded.
class Factory : public IClassFactory {
public:
    explicit Factory(const GUID &clsid) : clsid_(clsid) {}
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {QITABENT(Factory, IClassFactory), {}};
        return QISearch(this, qit, riid, ppv);
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    IFACEMETHODIMP_(ULONG) Release() override {
        ULONG left = --refs_;
        if (!left) delete this;
        return left;
    }
    IFACEMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // Casting through one interface picks a single IUnknown base, since Provider reaches
        // IUnknown through two interfaces. The filter id gets a FakeFilter; either provider id
        // gets a Provider keyed by that id.
        IUnknown *obj = clsid_ == CLSID_FakeFilter ? static_cast<IUnknown *>(static_cast<ICredentialProviderFilter *>(new FakeFilter()))
                                                   : static_cast<IUnknown *>(static_cast<ICredentialProvider *>(new Provider(clsid_)));
        // QueryInterface adds the caller's reference and Release drops the creation one, so the
        // object is deleted if QueryInterface fails.
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    IFACEMETHODIMP LockServer(BOOL lock) override {
        lock ? ++g_locks : --g_locks;
        return S_OK;
    }

private:
    // The destructor is private, so only Release can delete a factory.
    virtual ~Factory() = default;
    std::atomic<ULONG> refs_{1};
    GUID clsid_;
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void **ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Unknown ids are rejected before any factory is built; the accepted id is stored for
    // CreateInstance.
    if (rclsid != CLSID_FakeProvider && rclsid != CLSID_FakeProvider2 && rclsid != CLSID_FakeFilter)
        return CLASS_E_CLASSNOTAVAILABLE;
    auto *factory = new Factory(rclsid);
    // Same hand-off as CreateInstance: the caller keeps the only reference, or the factory is
    // freed on failure.
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

STDAPI DllCanUnloadNow(void) { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }
