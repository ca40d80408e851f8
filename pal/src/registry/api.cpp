// The registry functions: argument checks and buffer protocols here, the database work in store.cpp.
// The A functions take and give UTF-8 (the ANSI code page) and convert string data as Windows does.
#include <string.h>

#include <type_traits>

#include "internal/files_internal.h"
#include "internal/registry_store.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

using namespace pal::reg;
using pal::wview;

// Implements the Windows registry API on top of the store's Key, resolve and read/run calls. Each
// exported function converts its names to UTF-16 (A names through wide_text) and passes them to
// one of the *_common helpers. Each helper resolves the handle and does its store work inside a
// lambda given to read or run. Out-parameters are filled only after that lambda returns. A
// functions turn stored UTF-16 string data into UTF-8 on output and into UTF-16 on input. Sizes
// follow two protocols: give for value data and give_name for names.
bool is_string_type(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// Predefined keys are the six values 0x80000000..0x80000005 in the low 32 bits; the high half may
// be zero or all ones, because a sign-extended LONG constant cast to a pointer fills it with ones
// on 64-bit.
bool is_predefined(HKEY h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    uint32_t hi = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32), lo = static_cast<uint32_t>(v);
    return (hi == 0 || hi == 0xFFFFFFFFu) && lo >= 0x80000000u && lo <= 0x80000005u;
}

// Reinterprets raw bytes as UTF-16 units, two bytes each; 5 bytes give 2 units and the fifth byte
// is lost.
WString units_of(const std::string &bytes) {
    WString w(bytes.size() / 2, u'\0');
    if (!w.empty()) memcpy(w.data(), bytes.data(), w.size() * sizeof(WCHAR));
    return w;
}
std::string bytes_of(WStringView w) { return std::string(reinterpret_cast<const char *>(w.data()), w.size() * 2); }

// String data stored as UTF-16LE given as ANSI; a trailing odd byte has no character and is dropped.
std::string to_ansi_data(const std::string &raw) { return pal::utf16_to_utf8(units_of(raw)); }

// The buffer protocol of value data: size only for a null buffer, ERROR_MORE_DATA (nothing copied) with the
// needed size for a short one.
LSTATUS give(const std::string &data, LPBYTE out, LPDWORD size) {
    DWORD need = static_cast<DWORD>(data.size());
    if (out) {
        if (*size < need) {
            *size = need;
            return ERROR_MORE_DATA;
        }
        memcpy(out, data.data(), need);
    }
    if (size) *size = need;
    return ERROR_SUCCESS;
}

// The buffer protocol of names: the size counts the terminator on the way in and not on the way out.
template <class C> LSTATUS give_name(const std::basic_string<C> &name, C *out, LPDWORD count) {
    // Example: for "abc" a count of 3 fails and is left unchanged; a count of 4 copies four units
    // including the NUL and sets the count to 3.
    if (name.size() + 1 > *count) return ERROR_MORE_DATA;
    memcpy(out, name.c_str(), (name.size() + 1) * sizeof(C));
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Clears *out before any work, so every failure past the null check leaves the caller with a null
// handle.
LSTATUS open_common(HKEY hKey, WStringView sub, REGSAM sam, PHKEY out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    return read([&]() -> LSTATUS {
        Key base, k;
        LSTATUS r = resolve(hKey, base);
        if (r == ERROR_SUCCESS) r = open_key(base, sub, sam, k);
        if (r == ERROR_SUCCESS) *out = new_handle(k);
        return r;
    });
}

// Converts the security descriptor to self-relative bytes before touching the store, so a bad
// descriptor fails with ERROR_INVALID_SECURITY_DESCR and nothing is created; the disposition is
// written only on success.
LSTATUS create_common(HKEY hKey, WStringView sub, const std::string &cls, REGSAM sam,
                      const SECURITY_ATTRIBUTES *sa, PHKEY out, LPDWORD disposition) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    CreateInfo ci;
    ci.cls = cls;
    if (sa && sa->lpSecurityDescriptor && !sd_to_self_relative(sa->lpSecurityDescriptor, ci.security))
        return ERROR_INVALID_SECURITY_DESCR;
    return run([&]() -> LSTATUS {
        Key base, k;
        DWORD disp = 0;
        LSTATUS r = resolve(hKey, base);
        if (r == ERROR_SUCCESS) r = create_key(base, sub, sam, ci, k, disp);
        if (r != ERROR_SUCCESS) return r;
        *out = new_handle(k);
        if (disposition) *disposition = disp;
        return r;
    });
}

// RegOpenKey and RegCreateKey give back the handle they were given for an empty subkey.
LSTATUS same_handle(HKEY hKey, PHKEY out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    LSTATUS r = read([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        return r == ERROR_SUCCESS ? key_exists(k) : r;
    });
    *out = r == ERROR_SUCCESS ? hKey : nullptr;
    return r;
}

// The data is converted to ANSI before give measures it, so the reported size is in ANSI bytes.
// The type is written before give, so a caller also gets it on ERROR_MORE_DATA.
LSTATUS query_common(HKEY hKey, WStringView name, LPDWORD reserved, LPDWORD type_out, LPBYTE data_out,
                     LPDWORD size, bool ansi) {
    if (reserved || (data_out && !size)) return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    std::string data;
    LSTATUS r = read([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        return r == ERROR_SUCCESS ? query_value(k, name, type, data) : r;
    });
    if (r != ERROR_SUCCESS) return r;
    if (ansi && is_string_type(type)) data = to_ansi_data(data);
    if (type_out) *type_out = type;
    return give(data, data_out, size);
}

// Types without an RRF_RT bit map to 0, so only RRF_RT_ANY accepts them.
DWORD rt_bit(DWORD type) {
    switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
    }
}

// Looks at the last 2*units bytes; for REG_MULTI_SZ that is the last four bytes, which must all be
// zero.
bool ends_with_nul(const std::string &d, size_t units) {
    if (d.size() < 2 * units) return false;
    for (size_t i = d.size() - 2 * units; i < d.size(); ++i)
        if (d[i]) return false;
    return true;
}

// RegGetValue hands strings back terminated: one NUL for REG_SZ/REG_EXPAND_SZ, two for REG_MULTI_SZ.
void terminate(std::string &d, DWORD type) {
    if (d.size() & 1) d.push_back('\0');
    size_t units = type == REG_MULTI_SZ ? 2 : 1;
    while (!ends_with_nul(d, units)) d.append(2, '\0');
}

LSTATUS get_common(HKEY hkey, WStringView sub, WStringView value, DWORD flags, LPDWORD pdwType, PVOID pvData,
                   LPDWORD pcbData, bool ansi) {
    // Only the RRF_RT bits select types; the remaining flag bits are tested one by one below.
    DWORD rt = flags & RRF_RT_ANY;
    if ((pvData && !pcbData) || !rt || (flags & RRF_WOW64_MASK) == RRF_WOW64_MASK) return ERROR_INVALID_PARAMETER;
    // Expanded text is REG_SZ, so asking only for REG_EXPAND_SZ makes sense only without expansion.
    if (rt == RRF_RT_REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) return ERROR_INVALID_PARAMETER;
    // The caller's buffer size is kept before anything writes *pcbData, so fail zeroes exactly the
    // buffer the caller owns even after need has been stored.
    DWORD avail = pcbData ? *pcbData : 0;
    auto fail = [&](LSTATUS r) {
        if ((flags & RRF_ZEROONFAILURE) && pvData && avail) memset(pvData, 0, avail);
        return r;
    };
    REGSAM sam = KEY_QUERY_VALUE;
    // Both WOW64 flags together were rejected above, so at most one view bit is added.
    if (flags & RRF_SUBKEY_WOW6464KEY) sam |= KEY_WOW64_64KEY;
    if (flags & RRF_SUBKEY_WOW6432KEY) sam |= KEY_WOW64_32KEY;
    DWORD type = 0;
    std::string data;
    LSTATUS r = read([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hkey, k);
        // With an empty subkey the value is read from hkey's key itself.
        if (r == ERROR_SUCCESS && !sub.empty()) r = open_key(k, sub, sam, k);
        return r == ERROR_SUCCESS ? query_value(k, value, type, data) : r;
    });
    if (r != ERROR_SUCCESS) return fail(r);

    bool expand = type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND);
    // An expanded REG_EXPAND_SZ becomes REG_SZ, so it passes when only RRF_RT_REG_SZ is asked; for
    // example flags RRF_RT_REG_SZ on a REG_EXPAND_SZ value are allowed unless RRF_NOEXPAND is set.
    bool allowed = rt == RRF_RT_ANY || (rt & rt_bit(type)) || (expand && (rt & RRF_RT_REG_SZ));
    if (!allowed) return fail(ERROR_UNSUPPORTED_TYPE);
    if (rt != RRF_RT_ANY) {
        size_t n = data.size();
        // A REG_BINARY value counts as a DWORD or QWORD only when rt is exactly the combined
        // RRF_RT_DWORD or RRF_RT_QWORD mask, and then its length must be 4 or 8 bytes.
        bool dword = type == REG_DWORD || (type == REG_BINARY && rt == RRF_RT_DWORD);
        bool qword = type == REG_QWORD || (type == REG_BINARY && rt == RRF_RT_QWORD);
        if ((dword && n != 4) || (qword && n != 8)) return fail(ERROR_DATATYPE_MISMATCH);
    }
    // The result is text up to the first NUL, expanded, with one NUL added, and it is reported as
    // REG_SZ.
    if (expand) {
        WString text = units_of(data);
        text.resize(WStringView(text.c_str()).size());  // up to the first NUL
        // As ExpandEnvironmentStrings does it: the process's variables and the ones every Windows process has.
        WString e = pal::files::env_expand(text);
        e.push_back(u'\0');
        data = bytes_of(e);
        type = REG_SZ;
    } else if (is_string_type(type)) {
        terminate(data, type);
    }
    if (ansi && is_string_type(type)) data = to_ansi_data(data);

    if (pdwType) *pdwType = type;
    DWORD need = static_cast<DWORD>(data.size());
    // A null buffer is a size query and never triggers RRF_ZEROONFAILURE.
    if (!pvData) {
        if (pcbData) *pcbData = need;
        return ERROR_SUCCESS;
    }
    if (avail < need) {
        *pcbData = need;
        return fail(ERROR_MORE_DATA);
    }
    memcpy(pvData, data.data(), need);
    *pcbData = need;
    return ERROR_SUCCESS;
}

LSTATUS set_common(HKEY hKey, WStringView sub, bool has_sub, WStringView name, DWORD type, const void *data,
                   DWORD size) {
    // Null data with a nonzero size fails before the store is touched; null data with size 0
    // stores an empty value.
    if (!data && size) return ERROR_NOACCESS;
    return run([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        // Only RegSetKeyValue passes has_sub; it creates the subkey when missing, and the
        // disposition is not used.
        if (r == ERROR_SUCCESS && has_sub && !sub.empty()) {
            DWORD disp;
            r = create_key(k, sub, KEY_SET_VALUE, CreateInfo(), k, disp);
        }
        return r == ERROR_SUCCESS ? set_value(k, name, type, data, size) : r;
    });
}

// RegSetValueExA stores string data as Windows does: converted to UTF-16, exactly the bytes given.
std::string wide_data(DWORD type, const BYTE *data, DWORD size) {
    // Non-string types, and null data, pass through as raw bytes. String data is converted byte
    // for byte, so a given trailing NUL byte becomes a two-byte NUL: "ab" plus NUL (3 bytes) is
    // stored as 6 bytes.
    if (!is_string_type(type) || !data) return std::string(reinterpret_cast<const char *>(data), data ? size : 0);
    return bytes_of(pal::utf8_to_utf16(std::string_view(reinterpret_cast<const char *>(data), size)));
}

LSTATUS delete_value_common(HKEY hKey, WStringView sub, WStringView name) {
    return run([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        // An empty subkey deletes the value from hKey's key itself.
        if (r == ERROR_SUCCESS && !sub.empty()) r = open_key(k, sub, KEY_SET_VALUE, k);
        return r == ERROR_SUCCESS ? delete_value(k, name) : r;
    });
}

LSTATUS delete_key_common(HKEY hKey, const WString *sub, REGSAM sam, bool tree) {
    return run([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        if (r != ERROR_SUCCESS) return r;
        // A null subkey is allowed only for a tree delete, which empties hKey's key without
        // removing it.
        if (!sub) return tree ? delete_contents(k) : ERROR_INVALID_PARAMETER;
        return delete_key(k, *sub, sam, tree);
    });
}

LSTATUS enum_key_common(HKEY hKey, DWORD index, std::string &name, std::string &cls, FILETIME &ft) {
    return run([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        return r == ERROR_SUCCESS ? enum_key(k, index, name, cls, ft) : r;
    });
}

LSTATUS enum_value_common(HKEY hKey, DWORD index, std::string &name, DWORD &type, std::string &data) {
    return run([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        return r == ERROR_SUCCESS ? enum_value(k, index, name, type, data) : r;
    });
}

LSTATUS info_common(HKEY hKey, KeyInfo &info) {
    return run([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        return r == ERROR_SUCCESS ? query_info(k, info) : r;
    });
}

// RegQueryInfoKey in either width: the class and the longest names and data are counted in the caller's units.
template <class C>
LSTATUS query_info_common(HKEY hKey, C *lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                          LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                          LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                          PFILETIME lpftLastWriteTime) {
    if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    KeyInfo info;
    LSTATUS r = info_common(hKey, info);
    if (r != ERROR_SUCCESS) return r;
    constexpr bool ansi = std::is_same_v<C, char>;
    std::basic_string<C> cls;
    if constexpr (ansi)
        cls = info.cls;
    else
        cls = pal::utf8_to_utf16(info.cls);
    // On a short buffer the count becomes the class length without the terminator; give_name
    // cannot fail after this check, so its result is ignored.
    if (lpClass) {
        if (cls.size() + 1 > *lpcchClass) {
            *lpcchClass = static_cast<DWORD>(cls.size());
            return ERROR_MORE_DATA;
        }
        give_name(cls, lpClass, lpcchClass);
    } else if (lpcchClass) {
        *lpcchClass = static_cast<DWORD>(cls.size());
    }
    if (lpcSubKeys) *lpcSubKeys = info.subkeys;
    // The longest name and data sizes are chosen per width; the longest class length is the same
    // for both.
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = ansi ? info.max_subkey_a : info.max_subkey_w;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = info.max_class;
    if (lpcValues) *lpcValues = info.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = ansi ? info.max_value_name_a : info.max_value_name_w;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = ansi ? info.max_data_a : info.max_data;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = info.security_size;
    if (lpftLastWriteTime) *lpftLastWriteTime = info.written;
    return ERROR_SUCCESS;
}

}  // namespace

// ---- opening, creating, closing ----

PALAPI LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return open_common(hKey, wview(lpSubKey), samDesired, phkResult);
}

PALAPI LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    // The reserved options argument is unnamed and ignored, as in the W form.
    return open_common(hKey, pal::wide_text(lpSubKey), samDesired, phkResult);
}

PALAPI LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    // A null or empty subkey returns hKey itself instead of opening a new handle.
    if (!lpSubKey || !*lpSubKey) return same_handle(hKey, phkResult);
    return open_common(hKey, wview(lpSubKey), MAXIMUM_ALLOWED, phkResult);
}

PALAPI LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    if (!lpSubKey || !*lpSubKey) return same_handle(hKey, phkResult);
    return open_common(hKey, pal::wide_text(lpSubKey), MAXIMUM_ALLOWED, phkResult);
}

PALAPI LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES *lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    // The class is converted to UTF-8 for the store, while the A form passes its bytes through
    // unchanged.
    std::string cls = lpClass ? pal::utf16_to_utf8(wview(lpClass)) : std::string();
    return create_common(hKey, wview(lpSubKey), cls, samDesired, lpSecurityAttributes, phkResult, lpdwDisposition);
}

PALAPI LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR lpClass, DWORD, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES *lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    return create_common(hKey, pal::wide_text(lpSubKey), lpClass ? lpClass : "", samDesired, lpSecurityAttributes,
                         phkResult, lpdwDisposition);
}

PALAPI LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    if (!lpSubKey || !*lpSubKey) return same_handle(hKey, phkResult);
    return create_common(hKey, wview(lpSubKey), std::string(), MAXIMUM_ALLOWED, nullptr, phkResult, nullptr);
}

PALAPI LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    if (!lpSubKey || !*lpSubKey) return same_handle(hKey, phkResult);
    return create_common(hKey, pal::wide_text(lpSubKey), std::string(), MAXIMUM_ALLOWED, nullptr, phkResult, nullptr);
}

PALAPI LSTATUS RegCloseKey(HKEY hKey) {
    // Predefined handles are never closed and report success.
    if (is_predefined(hKey)) return ERROR_SUCCESS;
    // The last error is saved and restored so that a failing handle lookup or CloseHandle leaves
    // no trace; the result is reported only as the return value.
    DWORD saved = GetLastError();
    LSTATUS r = ERROR_INVALID_HANDLE;
    // Only a handle that refers to a KeyObject is closed; any other handle gets
    // ERROR_INVALID_HANDLE and stays open.
    if (pal::handle_get<KeyObject>(reinterpret_cast<HANDLE>(hKey)) && CloseHandle(reinterpret_cast<HANDLE>(hKey)))
        r = ERROR_SUCCESS;
    SetLastError(saved);
    return r;
}

PALAPI LSTATUS RegFlushKey(HKEY hKey) {
    // Every change is committed when its call returns.
    return run([&]() -> LSTATUS {
        // The only work is checking that the key still exists.
        Key k;
        LSTATUS r = resolve(hKey, k);
        return r == ERROR_SUCCESS ? key_exists(k) : r;
    });
}

// ---- values ----

PALAPI LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    return query_common(hKey, wview(lpValueName), lpReserved, lpType, lpData, lpcbData, false);
}

PALAPI LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    return query_common(hKey, pal::wide_text(lpValueName), lpReserved, lpType, lpData, lpcbData, true);
}

PALAPI LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData) {
    return get_common(hkey, wview(lpSubKey), wview(lpValue), dwFlags, pdwType, pvData, pcbData, false);
}

PALAPI LSTATUS RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData) {
    return get_common(hkey, pal::wide_text(lpSubKey), pal::wide_text(lpValue), dwFlags, pdwType, pvData, pcbData, true);
}

PALAPI LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE *lpData,
                              DWORD cbData) {
    return set_common(hKey, WStringView(), false, wview(lpValueName), dwType, lpData, cbData);
}

PALAPI LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE *lpData,
                              DWORD cbData) {
    // Checked here as well, because wide_data turns null data into an empty string and set_common
    // would then no longer see the null pointer.
    if (!lpData && cbData) return ERROR_NOACCESS;
    std::string data = wide_data(dwType, lpData, cbData);
    return set_common(hKey, WStringView(), false, pal::wide_text(lpValueName), dwType, data.data(),
                      static_cast<DWORD>(data.size()));
}

PALAPI LSTATUS RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData,
                               DWORD cbData) {
    return set_common(hKey, wview(lpSubKey), true, wview(lpValueName), dwType, lpData, cbData);
}

PALAPI LSTATUS RegSetKeyValueA(HKEY hKey, LPCSTR lpSubKey, LPCSTR lpValueName, DWORD dwType, LPCVOID lpData,
                               DWORD cbData) {
    if (!lpData && cbData) return ERROR_NOACCESS;
    std::string data = wide_data(dwType, static_cast<const BYTE *>(lpData), cbData);
    return set_common(hKey, pal::wide_text(lpSubKey), true, pal::wide_text(lpValueName), dwType, data.data(),
                      static_cast<DWORD>(data.size()));
}

PALAPI LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return delete_value_common(hKey, WStringView(), wview(lpValueName));
}

PALAPI LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return delete_value_common(hKey, WStringView(), pal::wide_text(lpValueName));
}

PALAPI LSTATUS RegDeleteKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName) {
    return delete_value_common(hKey, wview(lpSubKey), wview(lpValueName));
}

PALAPI LSTATUS RegDeleteKeyValueA(HKEY hKey, LPCSTR lpSubKey, LPCSTR lpValueName) {
    return delete_value_common(hKey, pal::wide_text(lpSubKey), pal::wide_text(lpValueName));
}

// ---- enumeration and information ----

PALAPI LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                             LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    std::string name, cls;
    FILETIME ft{};
    LSTATUS r = enum_key_common(hKey, dwIndex, name, cls, ft);
    // The name is written before the class, so when only the class buffer is too short the call
    // returns ERROR_MORE_DATA with the name already copied.
    if (r == ERROR_SUCCESS) r = give_name(pal::utf8_to_utf16(name), lpName, lpcchName);
    if (r == ERROR_SUCCESS && lpClass) r = give_name(pal::utf8_to_utf16(cls), lpClass, lpcchClass);
    if (r == ERROR_SUCCESS && lpftLastWriteTime) *lpftLastWriteTime = ft;
    return r;
}

PALAPI LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                             LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    std::string name, cls;
    FILETIME ft{};
    LSTATUS r = enum_key_common(hKey, dwIndex, name, cls, ft);
    if (r == ERROR_SUCCESS) r = give_name(name, lpName, lpcchName);
    if (r == ERROR_SUCCESS && lpClass) r = give_name(cls, lpClass, lpcchClass);
    if (r == ERROR_SUCCESS && lpftLastWriteTime) *lpftLastWriteTime = ft;
    return r;
}

PALAPI LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // A null data buffer with a size is a size query through give.
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::string name, data;
    DWORD type = 0;
    LSTATUS r = enum_value_common(hKey, dwIndex, name, type, data);
    if (r == ERROR_SUCCESS) r = give_name(pal::utf8_to_utf16(name), lpValueName, lpcchValueName);
    if (r != ERROR_SUCCESS) return r;
    if (lpType) *lpType = type;
    return give(data, lpData, lpcbData);
}

PALAPI LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::string name, data;
    DWORD type = 0;
    LSTATUS r = enum_value_common(hKey, dwIndex, name, type, data);
    if (r == ERROR_SUCCESS) r = give_name(name, lpValueName, lpcchValueName);
    if (r != ERROR_SUCCESS) return r;
    if (lpType) *lpType = type;
    // The data size reported is in ANSI bytes, after conversion.
    if (is_string_type(type)) data = to_ansi_data(data);
    return give(data, lpData, lpcbData);
}

PALAPI LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    return query_info_common(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                             lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
}

PALAPI LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    return query_info_common(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                             lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
}

// ---- deleting keys ----

PALAPI LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    WString sub(wview(lpSubKey));
    // A sam of 0 passes no WOW64 view bits.
    return delete_key_common(hKey, &sub, 0, false);
}

PALAPI LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    WString sub = pal::wide_text(lpSubKey);
    return delete_key_common(hKey, &sub, 0, false);
}

PALAPI LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    WString sub(wview(lpSubKey));
    // Only the WOW64 view bits of samDesired reach the store.
    return delete_key_common(hKey, &sub, samDesired & KEY_WOW64_RES, false);
}

PALAPI LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    WString sub = pal::wide_text(lpSubKey);
    return delete_key_common(hKey, &sub, samDesired & KEY_WOW64_RES, false);
}

PALAPI LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    // A null subkey empties hKey's key itself, keeping the key and deleting its subkeys and
    // values.
    if (!lpSubKey) return delete_key_common(hKey, nullptr, 0, true);
    WString sub(wview(lpSubKey));
    return delete_key_common(hKey, &sub, 0, true);
}

PALAPI LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey) return delete_key_common(hKey, nullptr, 0, true);
    WString sub = pal::wide_text(lpSubKey);
    return delete_key_common(hKey, &sub, 0, true);
}
