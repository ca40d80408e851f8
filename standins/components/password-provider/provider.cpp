// Windows' password provider stand-in: an in-process COM server with the two password provider classes. Its tiles
// come from the settings a test wrote (password_provider.h) or from the machine's local accounts; every live
// object is counted so tests can see that what a caller took was given back.
#include <windows.h>
#include <shlwapi.h>
#include <credentialprovider.h>
#include <shlguid.h>

#include <atomic>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "logon_records/logon_records.h"
#include "password_provider.h"
#include "served_object.h"
#include "standin_text.h"
#include "static_class_factory.h"
#include "wide_string.h"

namespace {

// PasswordProviderStandinCounts reports these. The two live counts rise in constructors and fall
// in destructors; the _created counts only ever rise.
std::atomic<long> g_providers{0}, g_credentials{0}, g_providers_created{0}, g_credentials_created{0};
std::atomic<long> g_set_usage_calls{0}, g_count_calls{0};
// Lock count shared by both class factories; DllCanUnloadNow needs it at zero along with both live
// counts.
std::atomic<LONG> g_locks{0};

using standin_text::Utf16;

WString ComputerName() {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD cch = MAX_COMPUTERNAME_LENGTH + 1;
    // Uses the length GetComputerNameW reports; on failure the result is empty, and so is any
    // domain derived from it.
    return GetComputerNameW(name, &cch) ? WString(name, cch) : WString();
}

// Keeps a reference to what a caller advised (null: none), giving back the one held before.
template <class T> void Hold(T **held, std::type_identity_t<T> *object) {
    // AddRef comes before Release, so advising the object already held does not drop its last
    // reference.
    if (object) object->AddRef();
    if (*held) (*held)->Release();
    *held = object;
}

void WipeString(WString *s) {
    // The characters are zeroed before clear, so password text does not linger in the string's
    // buffer.
    if (!s->empty()) SecureZeroMemory(s->data(), s->size() * sizeof(WCHAR));
    s->clear();
}

struct FieldDef {
    CREDENTIAL_PROVIDER_FIELD_TYPE type;
    const WCHAR *label;
    GUID guid;
};
// Indexed by PasswordProviderField; the two CPFG GUIDs mark the user name and password fields for
// the caller.
const FieldDef kFields[PPF_COUNT] = {
    {CPFT_LARGE_TEXT, W("Display name"), GUID_NULL},
    {CPFT_EDIT_TEXT, W("User name"), CPFG_LOGON_USERNAME},
    {CPFT_PASSWORD_TEXT, W("Password"), CPFG_LOGON_PASSWORD},
    {CPFT_SUBMIT_BUTTON, W("Submit"), GUID_NULL},
};

// The tiles without settings: one per enabled local account.
std::vector<password_provider::Tile> AccountTiles() {
    std::vector<password_provider::Tile> tiles;
    PAL_ACCOUNT_INFO info;
    // Reads accounts by index until PalEnumAccounts stops returning ERROR_SUCCESS; each tile's
    // user name is Domain\Name.
    for (DWORD i = 0; PalEnumAccounts(i, &info) == ERROR_SUCCESS; ++i) {
        if (!info.Local || (info.Flags & PAL_ACCOUNT_DISABLED)) continue;
        const std::string name = standin_text::Utf8(info.Name), domain = standin_text::Utf8(info.Domain);
        tiles.push_back({name, domain + "\\" + name});
    }
    return tiles;
}

class Credential final
    : public standins::ServedObject<ICredentialProviderCredential, IID_ICredentialProviderCredential> {
public:
    Credential(const GUID &clsid, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const password_provider::Tile &tile)
        : clsid_(clsid), scenario_(scenario) {
        ++g_credentials;
        ++g_credentials_created;
        values_[PPF_DISPLAY_NAME] = Utf16(tile.display_name);
        values_[PPF_USER_NAME] = Utf16(tile.user_name);
        // A tile is named when it has a user name; named_ decides which field is shown, focused
        // and editable.
        named_ = !tile.user_name.empty();
        values_[PPF_SUBMIT] = W("Submit");
    }
    ~Credential() {
        WipeString(&values_[PPF_PASSWORD]);
        if (events_) events_->Release();
        --g_credentials;
    }

    IFACEMETHODIMP Advise(ICredentialProviderCredentialEvents *events) override {
        Hold(&events_, events);
        return S_OK;
    }
    IFACEMETHODIMP UnAdvise() override {
        Hold(&events_, nullptr);
        return S_OK;
    }
    IFACEMETHODIMP SetSelected(BOOL *autologon) override {
        if (!autologon) return E_POINTER;
        *autologon = FALSE;
        return S_OK;
    }
    IFACEMETHODIMP SetDeselected() override {
        ClearPassword();
        return S_OK;
    }
    IFACEMETHODIMP GetFieldState(DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE *state,
                                 CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *interactive) override {
        if (id >= PPF_COUNT || !state || !interactive) return E_INVALIDARG;
        *state = id == PPF_DISPLAY_NAME ? CPFS_DISPLAY_IN_BOTH
                 : id == PPF_USER_NAME && named_ ? CPFS_HIDDEN
                                                 : CPFS_DISPLAY_IN_SELECTED_TILE;
        *interactive = (id == PPF_PASSWORD && named_) || (id == PPF_USER_NAME && !named_) ? CPFIS_FOCUSED : CPFIS_NONE;
        return S_OK;
    }
    IFACEMETHODIMP GetStringValue(DWORD id, LPWSTR *text) override {
        if (!text) return E_INVALIDARG;
        *text = nullptr;
        if (id >= PPF_COUNT) return E_INVALIDARG;
        // Every call returns a new copy, which the caller frees; *text is nulled first so a
        // failure returns no stale pointer.
        return SHStrDupW(values_[id].c_str(), text);
    }
    IFACEMETHODIMP GetBitmapValue(DWORD, HBITMAP *bitmap) override {
        if (bitmap) *bitmap = nullptr;
        return E_INVALIDARG;
    }
    IFACEMETHODIMP GetCheckboxValue(DWORD, BOOL *, LPWSTR *) override { return E_INVALIDARG; }
    IFACEMETHODIMP GetSubmitButtonValue(DWORD id, DWORD *adjacent) override {
        if (id != PPF_SUBMIT || !adjacent) return E_INVALIDARG;
        *adjacent = PPF_PASSWORD;
        return S_OK;
    }
    IFACEMETHODIMP GetComboBoxValueCount(DWORD, DWORD *, DWORD *) override { return E_INVALIDARG; }
    IFACEMETHODIMP GetComboBoxValueAt(DWORD, DWORD, LPWSTR *) override { return E_INVALIDARG; }
    IFACEMETHODIMP SetStringValue(DWORD id, LPCWSTR text) override {
        // Only the password can be set, plus the user name on an "Other user" tile; a named tile's
        // user name stays fixed.
        if ((id != PPF_PASSWORD && (id != PPF_USER_NAME || named_)) || !text) return E_INVALIDARG;
        if (id == PPF_PASSWORD) WipeString(&values_[id]);
        values_[id] = text;
        return S_OK;
    }
    IFACEMETHODIMP SetCheckboxValue(DWORD, BOOL) override { return E_INVALIDARG; }
    IFACEMETHODIMP SetComboBoxSelectedValue(DWORD, DWORD) override { return E_INVALIDARG; }
    IFACEMETHODIMP CommandLinkClicked(DWORD) override { return E_INVALIDARG; }

    IFACEMETHODIMP GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *response,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *cpcs, LPWSTR *status_text,
                                    CREDENTIAL_PROVIDER_STATUS_ICON *status_icon) override {
        if (!response || !cpcs) return E_INVALIDARG;
        *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        *cpcs = {};
        if (status_text) *status_text = nullptr;
        if (status_icon) *status_icon = CPSI_NONE;
        // DOMAIN\user, .\user (this computer), user@dns (no domain), or a bare name on this computer.
        const WString &typed = values_[PPF_USER_NAME];
        WString domain, user = typed;
        size_t slash = typed.find(u'\\');
        if (slash != WString::npos) {
            domain = typed.substr(0, slash);
            user = typed.substr(slash + 1);
            if (domain == W(".")) domain = ComputerName();
        } else if (typed.find(u'@') == WString::npos) {
            domain = ComputerName();
        }
        ULONG package = 0;
        if (!logon_records::NegotiatePackage(&package)) return E_FAIL;
        std::vector<BYTE> packed = logon_records::PackPasswordLogon(logon_records::MessageTypeFor(scenario_), domain,
                                                                    user, values_[PPF_PASSWORD]);
        // The buffer is task memory that the caller owns on success. The local copy of the packed
        // logon is wiped on both paths.
        cpcs->rgbSerialization = static_cast<byte *>(CoTaskMemAlloc(packed.size()));
        if (!cpcs->rgbSerialization) {
            logon_records::Wipe(&packed);
            return E_OUTOFMEMORY;
        }
        memcpy(cpcs->rgbSerialization, packed.data(), packed.size());
        cpcs->cbSerialization = static_cast<ULONG>(packed.size());
        logon_records::Wipe(&packed);
        cpcs->ulAuthenticationPackage = package;
        // clsid_ is whichever of the two classes this provider was created under.
        cpcs->clsidCredentialProvider = clsid_;
        *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
        return S_OK;
    }

    IFACEMETHODIMP ReportResult(NTSTATUS status, NTSTATUS, LPWSTR *status_text,
                                CREDENTIAL_PROVIDER_STATUS_ICON *status_icon) override {
        if (status_text) *status_text = nullptr;
        if (status_icon) *status_icon = CPSI_NONE;
        // A negative NTSTATUS clears the password; a success leaves it in place.
        if (status < 0) ClearPassword();
        return S_OK;
    }

private:
    void ClearPassword() {
        WipeString(&values_[PPF_PASSWORD]);
        // When events are advised, the field on screen is blanked too.
        if (events_) events_->SetFieldString(this, PPF_PASSWORD, W(""));
    }

    GUID clsid_;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario_;
    bool named_ = false;
    WString values_[PPF_COUNT];
    ICredentialProviderCredentialEvents *events_ = nullptr;
};

class Provider final : public standins::ServedObject<ICredentialProvider, IID_ICredentialProvider> {
public:
    explicit Provider(const GUID &clsid) : clsid_(clsid) {
        ++g_providers;
        ++g_providers_created;
    }
    ~Provider() {
        // Drops only the provider's own references; a credential that a caller still holds lives
        // until that caller releases it.
        ReleaseCredentials();
        if (events_) events_->Release();
        --g_providers;
    }

    IFACEMETHODIMP SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD) override {
        ++g_set_usage_calls;
        // CPUS_INVALID and CPUS_PLAP are unsupported, and values beyond CPUS_PLAP are rejected.
        if (scenario == CPUS_INVALID || scenario == CPUS_PLAP) return E_NOTIMPL;
        if (static_cast<DWORD>(scenario) > CPUS_PLAP) return E_INVALIDARG;
        // Settings are reread on every call, so Configure takes effect for each new scenario. A
        // configured failure returns before scenario_ is stored; on a first call,
        // GetCredentialCount then answers E_UNEXPECTED.
        settings_ = password_provider::Read();
        if (FAILED(settings_.set_usage_scenario_result)) return settings_.set_usage_scenario_result;
        scenario_ = scenario;
        // Old credentials are dropped so the next GetCredentialCount builds new ones for this
        // scenario.
        ReleaseCredentials();
        return S_OK;
    }
    IFACEMETHODIMP SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *) override { return E_NOTIMPL; }
    IFACEMETHODIMP Advise(ICredentialProviderEvents *events, UINT_PTR) override {
        Hold(&events_, events);
        return S_OK;
    }
    IFACEMETHODIMP UnAdvise() override {
        Hold(&events_, nullptr);
        return S_OK;
    }
    IFACEMETHODIMP GetFieldDescriptorCount(DWORD *count) override {
        if (!count) return E_INVALIDARG;
        *count = PPF_COUNT;
        return S_OK;
    }
    IFACEMETHODIMP GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR **out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (index >= PPF_COUNT) return E_INVALIDARG;
        // Both the descriptor and its label are task memory for the caller to free; if copying the
        // label fails, the descriptor is freed here.
        auto *d = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *>(CoTaskMemAlloc(sizeof **out));
        if (!d) return E_OUTOFMEMORY;
        *d = {index, kFields[index].type, nullptr, kFields[index].guid};
        HRESULT hr = SHStrDupW(kFields[index].label, &d->pszLabel);
        if (FAILED(hr)) {
            CoTaskMemFree(d);
            return hr;
        }
        *out = d;
        return S_OK;
    }
    IFACEMETHODIMP GetCredentialCount(DWORD *count, DWORD *default_tile, BOOL *autologon) override {
        ++g_count_calls;
        if (!count || !default_tile || !autologon) return E_INVALIDARG;
        *count = 0;
        *default_tile = CREDENTIAL_PROVIDER_NO_DEFAULT;
        *autologon = FALSE;
        if (scenario_ == CPUS_INVALID) return E_UNEXPECTED;
        if (FAILED(settings_.get_credential_count_result)) return settings_.get_credential_count_result;
        // Credentials are built once per scenario; later calls count the same objects.
        if (!enumerated_) {
            enumerated_ = true;
            std::vector<password_provider::Tile> tiles = settings_.tiles.empty() ? AccountTiles() : settings_.tiles;
            for (const password_provider::Tile &t : tiles) {
                Credential *c = new (std::nothrow) Credential(clsid_, scenario_, t);
                if (!c) return E_OUTOFMEMORY;
                credentials_.push_back(c);
            }
        }
        *count = static_cast<DWORD>(credentials_.size());
        // An out-of-range default is ignored; for example, default_tile 3 with two tiles gives
        // CREDENTIAL_PROVIDER_NO_DEFAULT.
        if (settings_.default_tile >= 0 && static_cast<size_t>(settings_.default_tile) < credentials_.size())
            *default_tile = static_cast<DWORD>(settings_.default_tile);
        *autologon = settings_.autologon ? TRUE : FALSE;
        return S_OK;
    }
    IFACEMETHODIMP GetCredentialAt(DWORD index, ICredentialProviderCredential **out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (index >= credentials_.size()) return E_INVALIDARG;
        // Test hook for the configured failure; the default of -1 matches no index in range.
        if (static_cast<long>(index) == settings_.fail_credential_at) return E_OUTOFMEMORY;
        // QueryInterface adds the caller's reference, and the provider keeps its own.
        return credentials_[index]->QueryInterface(IID_PPV_ARGS(out));
    }

private:
    void ReleaseCredentials() {
        for (Credential *c : credentials_) c->Release();
        credentials_.clear();
        // Resetting enumerated_ lets the next GetCredentialCount build the list again.
        enumerated_ = false;
    }

    GUID clsid_;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario_ = CPUS_INVALID;
    password_provider::Settings settings_;
    bool enumerated_ = false;
    std::vector<Credential *> credentials_;
    ICredentialProviderEvents *events_ = nullptr;
};

HRESULT CreateProvider(const GUID &clsid, REFIID riid, void **ppv) {
    // Both factories use this creator; the clsid passed in decides which class the provider names
    // in its serializations.
    return standins::CreateAndQuery<Provider>(riid, ppv, clsid);
}

standins::StaticClassFactory g_factory(CLSID_WindowsPasswordProvider, CreateProvider, &g_locks);
standins::StaticClassFactory g_legacy_factory(CLSID_WindowsPasswordProviderLegacy, CreateProvider, &g_locks);

}  // namespace

// Exported under the name PASSWORD_PROVIDER_COUNTS_EXPORT; each counter is loaded on its own, so
// the six values are not read as one snapshot.
extern "C" __attribute__((visibility("default"))) void PasswordProviderStandinCounts(PasswordProviderCounts *out) {
    if (!out) return;
    out->providers = g_providers;
    out->credentials = g_credentials;
    out->providers_created = g_providers_created;
    out->credentials_created = g_credentials_created;
    out->set_usage_scenario_calls = g_set_usage_calls;
    out->get_credential_count_calls = g_count_calls;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid == CLSID_WindowsPasswordProvider) return g_factory.QueryInterface(riid, ppv);
    if (rclsid == CLSID_WindowsPasswordProviderLegacy) return g_legacy_factory.QueryInterface(riid, ppv);
    // Any other class ID is refused without touching either factory.
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow(void) {
    // The module may unload only when no provider or credential is alive and no factory lock is
    // held.
    return g_providers.load() == 0 && g_credentials.load() == 0 && g_locks.load() == 0 ? S_OK : S_FALSE;
}
