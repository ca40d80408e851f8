// The user array LogonUI gives providers through ICredentialProviderSetUserArray: the enabled local accounts.
#include <shlwapi.h>

#include <atomic>
#include <vector>

#include "internal.h"
#include "wide_string.h"

namespace logonui {
namespace {

// Identity property keys the users answer; others give E_NOTIMPL.
constexpr PROPERTYKEY kUserName = {pal::guid_from_text("C4322503-78CA-49C6-9ACC-A68E2AFD7B6B"), 100};
constexpr PROPERTYKEY kQualifiedUserName = {pal::guid_from_text("DA520E51-F4E9-4739-AC82-02E0A95C9030"), 100};
constexpr PROPERTYKEY kDisplayName = {pal::guid_from_text("7D683FC9-D155-45A8-BB1F-89D19BCB792F"), 100};
constexpr PROPERTYKEY kPrimarySid = {pal::guid_from_text("2B1B801E-C0C1-4987-9EC5-72FA89814787"), 100};

// Both the format GUID and the property id must match, so a key with the right GUID but another
// pid is not recognised.
bool SameKey(REFPROPERTYKEY a, const PROPERTYKEY &b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

// Answers from its own copy of one enumerated account record. Each string is handed out as a fresh
// SHStrDupW allocation, which the caller frees with CoTaskMemFree.
class User : public RefCounted<ICredentialProviderUser> {
public:
    explicit User(const PAL_ACCOUNT_INFO &info) : info_(info) {}

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {QITABENT(User, ICredentialProviderUser), {}};
        return QISearch(this, qit, riid, ppv);
    }
    IFACEMETHODIMP GetSid(LPWSTR *sid) override {
        if (!sid) return E_POINTER;
        return SHStrDupW(info_.Sid, sid);
    }
    IFACEMETHODIMP GetProviderID(GUID *provider) override {
        if (!provider) return E_POINTER;
        *provider = GUID_NULL;
        return S_OK;
    }
    IFACEMETHODIMP GetStringValue(REFPROPERTYKEY key, LPWSTR *value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        // The user name and the display name are the same text, the account's Name.
        if (SameKey(key, kUserName) || SameKey(key, kDisplayName)) return SHStrDupW(info_.Name, value);
        if (SameKey(key, kPrimarySid)) return SHStrDupW(info_.Sid, value);
        if (SameKey(key, kQualifiedUserName)) {
            WString q = WString(info_.Domain) + W("\\") + info_.Name;
            return SHStrDupW(q.c_str(), value);
        }
        return E_NOTIMPL;
    }
    IFACEMETHODIMP GetValue(REFPROPERTYKEY, PROPVARIANT *) override { return E_NOTIMPL; }

private:
    ~User() override = default;
    PAL_ACCOUNT_INFO info_;
};

// A listed user: the qualified name and SID the test gives.
class ListedUserObject : public RefCounted<ICredentialProviderUser> {
public:
    explicit ListedUserObject(const ListedUser &user) : user_(user) {}

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {QITABENT(ListedUserObject, ICredentialProviderUser), {}};
        return QISearch(this, qit, riid, ppv);
    }
    IFACEMETHODIMP GetSid(LPWSTR *sid) override {
        if (!sid) return E_POINTER;
        return SHStrDupW(Wide(user_.sid).c_str(), sid);
    }
    IFACEMETHODIMP GetProviderID(GUID *provider) override {
        if (!provider) return E_POINTER;
        *provider = GUID_NULL;
        return S_OK;
    }
    IFACEMETHODIMP GetStringValue(REFPROPERTYKEY key, LPWSTR *value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        WString qualified = Wide(user_.qualified_name);
        size_t slash = qualified.find(u'\\');
        WString name = slash == WString::npos ? qualified : qualified.substr(slash + 1);
        if (SameKey(key, kUserName) || SameKey(key, kDisplayName)) return SHStrDupW(name.c_str(), value);
        if (SameKey(key, kPrimarySid)) return SHStrDupW(Wide(user_.sid).c_str(), value);
        if (SameKey(key, kQualifiedUserName)) return SHStrDupW(qualified.c_str(), value);
        return E_NOTIMPL;
    }
    IFACEMETHODIMP GetValue(REFPROPERTYKEY, PROPVARIANT *) override { return E_NOTIMPL; }

private:
    ~ListedUserObject() override = default;
    ListedUser user_;
};

// Serves one of two lists, chosen by the constructor: the enabled local accounts, read once, or a
// given list. useListed_ decides which one GetCount and GetAt read, and the other stays empty.
class UserArray : public RefCounted<ICredentialProviderUserArray> {
public:
    UserArray() {
        PAL_ACCOUNT_INFO info;
        // Enumeration stops at the first result other than ERROR_SUCCESS. It keeps only local
        // accounts without the disabled flag, and later account changes do not reach an array
        // already built.
        for (DWORD i = 0; PalEnumAccounts(i, &info) == ERROR_SUCCESS; ++i)
            if (info.Local && !(info.Flags & PAL_ACCOUNT_DISABLED)) users_.push_back(info);
    }
    explicit UserArray(const std::vector<ListedUser> &listed) : listed_(listed), useListed_(true) {}

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {QITABENT(UserArray, ICredentialProviderUserArray), {}};
        return QISearch(this, qit, riid, ppv);
    }
    // The filter is ignored, so every provider is shown the same users.
    IFACEMETHODIMP SetProviderFilter(REFGUID) override { return S_OK; }
    IFACEMETHODIMP GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS *options) override {
        if (!options) return E_POINTER;
        *options = CPAO_NONE;
        return S_OK;
    }
    IFACEMETHODIMP GetCount(DWORD *count) override {
        if (!count) return E_POINTER;
        *count = DWORD(useListed_ ? listed_.size() : users_.size());
        return S_OK;
    }
    // *user is cleared before any check. An index past the end gives E_INVALIDARG, and a listed
    // user marked unreadable gives E_ACCESSDENIED, so a caller walking 0..count-1 can meet a
    // failing entry in the middle of the list. Each successful call makes a new user object.
    IFACEMETHODIMP GetAt(DWORD index, ICredentialProviderUser **user) override {
        if (!user) return E_POINTER;
        *user = nullptr;
        if (useListed_) {
            if (index >= listed_.size()) return E_INVALIDARG;
            if (listed_[index].unreadable) return E_ACCESSDENIED;
            *user = new ListedUserObject(listed_[index]);
            return S_OK;
        }
        if (index >= users_.size()) return E_INVALIDARG;
        *user = new User(users_[index]);
        return S_OK;
    }

private:
    ~UserArray() override = default;
    std::vector<PAL_ACCOUNT_INFO> users_;
    std::vector<ListedUser> listed_;
    bool useListed_ = false;
};

}  // namespace

ICredentialProviderUserArray *CreateLocalUserArray() { return new UserArray(); }

ICredentialProviderUserArray *CreateListedUserArray(const std::vector<ListedUser> &users) { return new UserArray(users); }

}  // namespace logonui
