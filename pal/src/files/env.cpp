// The process environment with Windows rules: names without case, and the variables every Windows process
// has (SystemRoot, ProgramData, TEMP, ...) supplied when the host environment lacks them.
#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "internal/files_internal.h"
#include "internal/object.h"
#include "pal/sysinfo.h"
#include "wide_string.h"

// Bound when the sysinfo facility is built.
#pragma weak GetComputerNameW

extern char **environ;

namespace {

// Allocated on the heap and never freed, so it outlives static destruction. It guards this file's
// reads and writes of environ and removed_defaults.
std::mutex &env_mu() {
    static auto *m = new std::mutex();
    return *m;
}
// Names of defaults this process removed with SetEnvironmentVariable(name, NULL); guarded by env_mu.
std::set<std::string> &removed_defaults() {
    static auto *s = new std::set<std::string>();
    return *s;
}

// Registers a pal::on_reset hook that forgets removed defaults, so after a reset the built-in
// defaults are visible again.
const bool registered = [] {
    pal::on_reset([] {
        std::lock_guard<std::mutex> g(env_mu());
        removed_defaults().clear();
    });
    return true;
}();

// Upper-cases ASCII letters only. Bytes of other UTF-8 characters are left as they are.
std::string upper(std::string s) {
    for (auto &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}

// GetComputerNameW is a weak symbol and is null when not linked. The first call only learns the
// size. The caller's last error is saved and restored so looking up COMPUTERNAME does not change
// it.
WString computer_name() {
    if (GetComputerNameW) {
        DWORD saved = GetLastError();
        DWORD n = 0;
        GetComputerNameW(nullptr, &n);
        WString buf(n + 1, u'\0');
        n = (DWORD)buf.size();
        bool ok = GetComputerNameW(buf.data(), &n);
        SetLastError(saved);
        if (ok) return WString(buf.data(), n);
    }
    return u"TARNWICK-PC";
}

// The name must already be upper-case. A null value marks COMPUTERNAME, which is computed at
// lookup time.
bool default_value(const std::string &upper_name, WString *out) {
    struct Row {
        const char *name;
        const WCHAR *value;
    };
    static const Row rows[] = {
        {"SYSTEMROOT", u"C:\\Windows"},
        {"WINDIR", u"C:\\Windows"},
        {"SYSTEMDRIVE", u"C:"},
        {"PROGRAMDATA", u"C:\\ProgramData"},
        {"ALLUSERSPROFILE", u"C:\\ProgramData"},
        {"PROGRAMFILES", u"C:\\Program Files"},
        {"PROGRAMW6432", u"C:\\Program Files"},
        {"PROGRAMFILES(X86)", u"C:\\Program Files (x86)"},
        {"COMMONPROGRAMFILES", u"C:\\Program Files\\Common Files"},
        {"PUBLIC", u"C:\\Users\\Public"},
        {"TEMP", u"C:\\Windows\\Temp"},
        {"TMP", u"C:\\Windows\\Temp"},
        {"OS", u"Windows_NT"},
        {"PROCESSOR_ARCHITECTURE", u"AMD64"},
        {"COMPUTERNAME", nullptr},
    };
    for (auto &r : rows) {
        if (upper_name != r.name) continue;
        *out = r.value ? WString(r.value) : computer_name();
        return true;
    }
    return false;
}

// Host variable names equal to name without case (the exact spelling first). Caller holds env_mu.
std::vector<std::string> matching_names(const std::string &name) {
    std::vector<std::string> out;
    std::string want = upper(name);
    // Entries with no '=' or an empty name are skipped. For example, with "Path=..." and
    // "PATH=..." present, asking for "PATH" gives {"PATH", "Path"}.
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (!eq || eq == *e) continue;
        std::string k(*e, eq - *e);
        if (upper(k) != want) continue;
        if (k == name) out.insert(out.begin(), k);
        else out.push_back(k);
    }
    return out;
}

bool valid_name(WStringView name) { return !name.empty() && name.find(u'=') == WStringView::npos; }

// A null value unsets every case variant and records a built-in default as removed, so env_get
// stops falling back to it. For example, deleting "temp" unsets TEMP and Temp and records "TEMP".
bool set_variable(WStringView name, const WCHAR *value) {
    if (!valid_name(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string n = pal::utf16_to_utf8(name);
    std::lock_guard<std::mutex> g(env_mu());
    std::vector<std::string> existing = matching_names(n);
    WString dummy;
    if (!value) {
        for (auto &k : existing) unsetenv(k.c_str());
        if (default_value(upper(n), &dummy)) removed_defaults().insert(upper(n));
        return true;
    }
    // An existing variable keeps the spelling of its name.
    std::string key = existing.empty() ? n : existing.front();
    for (size_t i = 1; i < existing.size(); ++i) unsetenv(existing[i].c_str());
    if (setenv(key.c_str(), pal::utf16_to_utf8(pal::wview(value)).c_str(), 1) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // Setting a value re-enables the default should the variable later be unset by other means.
    removed_defaults().erase(upper(n));
    return true;
}


}  // namespace

namespace pal::files {

// A host variable wins, then a recorded removal hides the default, and otherwise the built-in
// default applies. The default is looked up after env_mu is released.
bool env_get(WStringView name, WString *value) {
    if (!valid_name(name)) return false;
    std::string n = utf16_to_utf8(name);
    {
        std::lock_guard<std::mutex> g(env_mu());
        std::vector<std::string> keys = matching_names(n);
        if (!keys.empty()) {
            const char *v = getenv(keys.front().c_str());
            *value = utf8_to_utf16(v ? v : "");
            return true;
        }
        if (removed_defaults().count(upper(n))) return false;
    }
    return default_value(upper(n), value);
}

// For example, "%TEMP%\x" expands to "C:\Windows\Temp\x" when the host has no TEMP. "%%" and
// "%NOPE%" stay as written, and an unmatched trailing "%abc" is copied unchanged.
WString env_expand(WStringView src) {
    WString out;
    size_t i = 0;
    while (i < src.size()) {
        if (src[i] != u'%') {
            out += src[i++];
            continue;
        }
        size_t end = src.find(u'%', i + 1);
        if (end == WStringView::npos) {
            out.append(src.substr(i));
            break;
        }
        WString value;
        WStringView name = src.substr(i + 1, end - i - 1);
        if (!name.empty() && env_get(name, &value)) {
            out += value;
            i = end + 1;
        } else {
            out.append(src.substr(i, end - i + 1));  // unknown: "%NAME%" stays as written
            i = end + 1;
        }
    }
    return out;
}

// Returns the raw "NAME=value" host entries, without the built-in defaults.
std::vector<std::string> env_snapshot() {
    std::lock_guard<std::mutex> g(env_mu());
    std::vector<std::string> out;
    for (char **e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace pal::files

namespace {

// Shared by the W and A entry points. An empty value returns 0 with ERROR_SUCCESS, which callers
// can tell apart from ERROR_ENVVAR_NOT_FOUND.
template <class C>
DWORD get_environment_variable(const C *name, C *buf, DWORD size) {
    WString v;
    if (!name || !pal::files::env_get(pal::wide_text(name), &v)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    if (v.empty()) {
        if (buf && size) buf[0] = 0;
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    return pal::files::copy_out(v, buf, size);
}

}  // namespace

PALAPI DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    return get_environment_variable(lpName, lpBuffer, nSize);
}

PALAPI DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
    return get_environment_variable(lpName, lpBuffer, nSize);
}

PALAPI BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return set_variable(pal::wview(lpName), lpValue) ? TRUE : FALSE;
}

PALAPI BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WString n = pal::wide_text(lpName), v = pal::wide_text(lpValue);
    return set_variable(n, lpValue ? v.c_str() : nullptr) ? TRUE : FALSE;
}

PALAPI DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WString out = pal::files::env_expand(pal::wview(lpSrc));
    DWORD need = (DWORD)out.size() + 1;
    // The count includes the terminator. For example, an expansion of "abc" needs 4: with nSize 3
    // the buffer gets an empty string and 4 is returned.
    if (lpDst && nSize >= need) {
        std::memcpy(lpDst, out.c_str(), need * sizeof(WCHAR));
    } else if (lpDst && nSize) {
        lpDst[0] = 0;
    }
    return need;
}

PALAPI DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string out = pal::utf16_to_utf8(pal::files::env_expand(pal::wide_text(lpSrc)));
    // Here need counts UTF-8 bytes, so a non-ASCII character can need several.
    DWORD need = (DWORD)out.size() + 1;
    if (lpDst && nSize >= need) {
        std::memcpy(lpDst, out.c_str(), need);
    } else if (lpDst && nSize) {
        lpDst[0] = 0;
    }
    return need;
}
