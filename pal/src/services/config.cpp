// Service configuration in the registry, where Windows keeps it: HKLM\SYSTEM\CurrentControlSet\Services\<name>.
#include <cstring>

#include "internal/accounts_store.h"
#include "internal/utf.h"
#include "pal/registry.h"
#include "services/internal.h"

namespace pal::svc {

namespace {

// Joined with a backslash, which is why valid_name forbids backslashes in a name.
WString key_path(WStringView name) { return WString(kServicesKey) + u"\\" + WString(name); }

// The exact spelling of the service's key, or empty when there is none.
WString key_name(WStringView name) {
    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) return WString();
    WString found;
    // Scans the subkeys until same_name matches or enumeration fails, which also ends the scan at
    // the last key.
    for (DWORD i = 0; found.empty(); ++i) {
        WCHAR buf[260];
        DWORD cch = 260;
        if (RegEnumKeyExW(services, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (acct::same_name(WStringView(buf, cch), name)) found.assign(buf, cch);
    }
    RegCloseKey(services);
    return found;
}

// Reads a value in two calls, size then data, and trims the buffer to the byte count the second
// call returns.
bool read_value(HKEY k, const WCHAR *value, DWORD *type, std::string *data) {
    DWORD cb = 0;
    if (RegQueryValueExW(k, value, nullptr, type, nullptr, &cb) != ERROR_SUCCESS) return false;
    data->assign(cb, '\0');
    if (RegQueryValueExW(k, value, nullptr, type, reinterpret_cast<BYTE *>(data->data()), &cb) != ERROR_SUCCESS)
        return false;
    data->resize(cb);
    return true;
}

WString text_value(HKEY k, const WCHAR *value) {
    DWORD type = 0;
    std::string data;
    // Only REG_SZ and REG_EXPAND_SZ are read; anything else or a missing value gives an empty
    // string.
    if (!read_value(k, value, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ)) return WString();
    WString s(reinterpret_cast<const WCHAR *>(data.data()), data.size() / sizeof(WCHAR));
    size_t nul = s.find(u'\0');
    // Cut at the first NUL, and a trailing odd byte is dropped by the division. Example: 6 bytes
    // "ab\0" give "ab".
    return nul == WString::npos ? s : s.substr(0, nul);
}

bool dword_value(HKEY k, const WCHAR *value, DWORD *out) {
    DWORD type = 0;
    std::string data;
    // Only a REG_DWORD of exactly 4 bytes counts; on failure *out is left untouched, so
    // read_config keeps the Config defaults.
    if (!read_value(k, value, &type, &data) || type != REG_DWORD || data.size() != sizeof(DWORD)) return false;
    memcpy(out, data.data(), sizeof(DWORD));
    return true;
}

std::vector<WString> multi_value(HKEY k, const WCHAR *value) {
    DWORD type = 0;
    std::string data;
    std::vector<WString> out;
    if (!read_value(k, value, &type, &data) || type != REG_MULTI_SZ) return out;
    WString all(reinterpret_cast<const WCHAR *>(data.data()), data.size() / sizeof(WCHAR));
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(u'\0', at);
        if (end == WString::npos) end = all.size();
        // An empty string marks the end of the list; a last string without its terminator is still
        // taken.
        if (end == at) break;
        out.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

LSTATUS set_text(HKEY k, const WCHAR *value, DWORD type, const WString &s) {
    // The size includes the terminating NUL.
    return RegSetValueExW(k, value, 0, type, reinterpret_cast<const BYTE *>(s.c_str()),
                          static_cast<DWORD>((s.size() + 1) * sizeof(WCHAR)));
}

LSTATUS set_dword(HKEY k, const WCHAR *value, DWORD v) {
    return RegSetValueExW(k, value, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
}

}  // namespace

DWORD read_config(WStringView name, Config *out) {
    // The exact key spelling is found first, so the name returned is the stored one whatever case
    // the caller used.
    WString exact = key_name(name);
    if (exact.empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path(exact).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    *out = Config();
    out->name = exact;
    dword_value(k, u"Type", &out->type);
    dword_value(k, u"Start", &out->start);
    dword_value(k, u"ErrorControl", &out->error_control);
    out->image_path = text_value(k, u"ImagePath");
    out->group = text_value(k, u"Group");
    out->display_name = text_value(k, u"DisplayName");
    out->account = text_value(k, u"ObjectName");
    out->dependencies = multi_value(k, u"DependOnService");
    DWORD flag = 0;
    // The flag counts only when the value is present and nonzero.
    out->delete_flag = dword_value(k, u"DeleteFlag", &flag) && flag != 0;
    RegCloseKey(k);
    return ERROR_SUCCESS;
}

DWORD write_config(const Config &c) {
    HKEY k = nullptr;
    LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path(c.name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (s != ERROR_SUCCESS) return static_cast<DWORD>(s);
    WString deps;
    // Dependencies are stored double-NUL-terminated as REG_MULTI_SZ; an empty list deletes the
    // value.
    for (const WString &d : c.dependencies) deps += d + WString(1, u'\0');
    deps += WString(1, u'\0');
    // Every value is written even if an earlier one fails; the first failure in this order is
    // returned.
    LSTATUS results[] = {
        set_dword(k, u"Type", c.type),
        set_dword(k, u"Start", c.start),
        set_dword(k, u"ErrorControl", c.error_control),
        set_text(k, u"ImagePath", REG_EXPAND_SZ, c.image_path),
        set_text(k, u"DisplayName", REG_SZ, c.display_name),
        set_text(k, u"ObjectName", REG_SZ, c.account),
        c.group.empty() ? RegDeleteValueW(k, u"Group") : set_text(k, u"Group", REG_SZ, c.group),
        c.dependencies.empty()
            ? RegDeleteValueW(k, u"DependOnService")
            : RegSetValueExW(k, u"DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(deps.data()),
                             static_cast<DWORD>(deps.size() * sizeof(WCHAR))),
        c.delete_flag ? set_dword(k, u"DeleteFlag", 1) : RegDeleteValueW(k, u"DeleteFlag"),
    };
    RegCloseKey(k);
    for (LSTATUS r : results)
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(r);
    return ERROR_SUCCESS;
}

DWORD delete_config(WStringView name) {
    WString exact = key_name(name);
    if (exact.empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
    HKEY k = nullptr;
    LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path(exact).c_str(), 0, KEY_ALL_ACCESS, &k);
    if (s == ERROR_SUCCESS) {
        // The subtree is deleted before the key itself.
        RegDeleteTreeW(k, nullptr);
        RegCloseKey(k);
        s = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_path(exact).c_str());
    }
    return static_cast<DWORD>(s);
}

// Removes a service only when it is marked for deletion and stopped, then forget drops its other
// stored state.
void settle_deletion(WStringView name) {
    Config c;
    if (read_config(name, &c) != ERROR_SUCCESS || !c.delete_flag) return;
    Status s;
    if (status_of(name, &s) != ERROR_SUCCESS || s.status.dwCurrentState != SERVICE_STOPPED) return;
    if (delete_config(c.name) == ERROR_SUCCESS) forget(c.name);
}

DWORD pipe_timeout_ms() {
    DWORD v = 0, cb = sizeof v;
    // Uses ServicesPipeTimeout when it is a positive DWORD; otherwise 30000 ms.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", u"ServicesPipeTimeout", RRF_RT_REG_DWORD,
                     nullptr, &v, &cb) == ERROR_SUCCESS &&
        v > 0)
        return v;
    return 30000;
}

AccountKind account_kind(WStringView account) {
    auto is = [&](const char16_t *a) { return acct::same_name(account, a); };
    // An empty account means LocalSystem; the aliases of the three built-in accounts are matched
    // first.
    if (account.empty() || is(u"LocalSystem") || is(u".\\LocalSystem") || is(u"NT AUTHORITY\\SYSTEM"))
        return AccountKind::System;
    if (is(u"NT AUTHORITY\\LocalService") || is(u"NT AUTHORITY\\LOCAL SERVICE")) return AccountKind::LocalService;
    if (is(u"NT AUTHORITY\\NetworkService") || is(u"NT AUTHORITY\\NETWORK SERVICE")) return AccountKind::NetworkService;
    acct::Resolved r;
    WString name(account);
    // ".\name" is rewritten with the computer name. Example: ".\svcuser" becomes "HOST\svcuser" on
    // a machine named HOST.
    if (name.size() > 2 && name[0] == u'.' && name[1] == u'\\') name = acct::computer_name() + name.substr(1);
    // Only a resolved local user account counts as User; anything else is Invalid.
    if (acct::resolve_name(name, acct::Where::Local, false, false, &r) == STATUS_SUCCESS && r.use == SidTypeUser &&
        r.is_account)
        return AccountKind::User;
    return AccountKind::Invalid;
}

}  // namespace pal::svc
