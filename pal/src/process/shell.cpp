// The shell's way to start a program (ShellExecuteExW) and a user's environment block (CreateEnvironmentBlock).
#include <cstring>
#include <map>
#include <string>

#include "internal/accounts.h"
#include "internal/files_internal.h"
#include "internal/process.h"
#include "internal/utf.h"
#include "pal/process.h"
#include "pal/security.h"
#include "pal/sysinfo.h"

namespace {

using namespace pal::process;

// Only ASCII A-Z is folded, so "OPEN" equals "open", but any other letters must match exactly;
// strings of different length never match.
bool equal_nocase(WStringView a, WStringView b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        WCHAR x = a[i] >= u'A' && a[i] <= u'Z' ? WCHAR(a[i] + 32) : a[i];
        WCHAR y = b[i] >= u'A' && b[i] <= u'Z' ? WCHAR(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

bool ends_with_nocase(WStringView s, WStringView tail) {
    // "App.EXE" ends with ".exe", and a string shorter than tail never matches.
    return s.size() >= tail.size() && equal_nocase(s.substr(s.size() - tail.size()), tail);
}

// Turns a Windows error into the small code the shell reports in hInstApp; any error not listed
// here reports access denied.
HINSTANCE shell_code(DWORD error) {
    INT_PTR code;
    switch (error) {
    case ERROR_FILE_NOT_FOUND: code = SE_ERR_FNF; break;
    case ERROR_PATH_NOT_FOUND: code = SE_ERR_PNF; break;
    case ERROR_NOT_ENOUGH_MEMORY: code = SE_ERR_OOM; break;
    case ERROR_BAD_EXE_FORMAT: code = 11; break;  // ERROR_BAD_FORMAT
    case ERROR_NO_ASSOCIATION: code = SE_ERR_NOASSOC; break;
    default: code = SE_ERR_ACCESSDENIED; break;
    }
    return reinterpret_cast<HINSTANCE>(code);
}

// Records the failure in two places: hInstApp gets the shell code and the last error keeps the
// full error. It always returns FALSE, so callers can return its result directly.
BOOL shell_fail(SHELLEXECUTEINFOW *info, DWORD error) {
    info->hInstApp = shell_code(error);
    SetLastError(error);
    return FALSE;
}

}  // namespace

PALAPI BOOL ShellExecuteExW(SHELLEXECUTEINFOW *info) {
    // cbSize must match exactly; on a mismatch nothing in info is written.
    if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // hProcess is cleared first, so every later failure leaves no stale handle behind.
    info->hProcess = nullptr;
    if (!info->lpFile) return shell_fail(info, ERROR_INVALID_PARAMETER);
    WStringView verb = pal::wview(info->lpVerb);
    // Only a null or empty verb and "open", in any case, are accepted; any other verb reports no
    // association.
    if (!verb.empty() && !equal_nocase(verb, u"open")) return shell_fail(info, ERROR_NO_ASSOCIATION);

    StartRequest r;
    r.via = "ShellExecuteExW";
    // locate_for_shell resolves lpFile into the application path and r.host; a nonzero result is a
    // Windows error and is reported unchanged.
    DWORD e = locate_for_shell(pal::wview(info->lpFile), &r.application, &r.host);
    if (e) return shell_fail(info, e);
    if (!ends_with_nocase(r.application, u".exe") && !ends_with_nocase(r.application, u".com"))
        return shell_fail(info, ERROR_NO_ASSOCIATION);  // a document: there are no associations here
    // The application is always quoted and the parameters follow after one space, unchanged: C:\a
    // b\x.exe with -v gives "C:\a b\x.exe" -v.
    r.command_line = u"\"" + r.application + u"\"";
    WStringView params = pal::wview(info->lpParameters);
    if (!params.empty()) {
        r.command_line += u' ';
        r.command_line += params;
    }
    // An empty directory string is treated the same as none.
    e = prepare_directory(info->lpDirectory && *info->lpDirectory ? info->lpDirectory : nullptr, &r);
    if (e) return shell_fail(info, e);
    own_identity(&r);
    PROCESS_INFORMATION pi;
    if (!start(r, &pi)) return shell_fail(info, GetLastError());
    // The thread handle is never given back, so it is closed at once. The process handle is kept
    // only under SEE_MASK_NOCLOSEPROCESS, and the caller must then close it.
    CloseHandle(pi.hThread);
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
        info->hProcess = pi.hProcess;
    else
        CloseHandle(pi.hProcess);
    // A fixed value that is none of the codes shell_code produces.
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// Names compare without case; the block is sorted by them.
struct Variables {
    // The key is the name in UTF-8 with ASCII letters upper-cased, and the map's order becomes the
    // block's order. The pair holds the name as it was last spelled, together with its value.
    std::map<std::string, std::pair<WString, WString>> by_key;
    void put(const WString &name, const WString &value) {
        std::string key = pal::utf16_to_utf8(name);
        for (char &c : key)
            if (c >= 'a' && c <= 'z') c = char(c - 32);
        // A later put of the same name, in any case, replaces both the spelling and the value: an
        // inherited "path" is replaced by the machine's "Path", stored under "PATH".
        by_key[key] = {name, value};
    }
};

WString computer_name() {
    WCHAR buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    // On success n is the name's length without its NUL; on failure a fixed name is used instead.
    return GetComputerNameW(buf, &n) ? WString(buf, n) : WString(u"TARNWICK-PC");
}

void machine_variables(Variables &v) {
    WCHAR buf[MAX_PATH];
    UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
    // A fixed folder is used when the call fails or the path would not fit in the buffer.
    WString windows = n && n < MAX_PATH ? WString(buf, n) : WString(u"C:\\Windows");
    // The first two characters, "C:" from "C:\Windows", are the drive that every other machine
    // folder below is built on.
    WString drive = windows.substr(0, 2);
    v.put(u"SystemRoot", windows);
    v.put(u"windir", windows);
    v.put(u"SystemDrive", drive);
    v.put(u"ProgramData", drive + u"\\ProgramData");
    v.put(u"ALLUSERSPROFILE", drive + u"\\ProgramData");
    v.put(u"ProgramFiles", drive + u"\\Program Files");
    v.put(u"ProgramFiles(x86)", drive + u"\\Program Files (x86)");
    v.put(u"ProgramW6432", drive + u"\\Program Files");
    v.put(u"CommonProgramFiles", drive + u"\\Program Files\\Common Files");
    v.put(u"CommonProgramFiles(x86)", drive + u"\\Program Files (x86)\\Common Files");
    v.put(u"CommonProgramW6432", drive + u"\\Program Files\\Common Files");
    v.put(u"PUBLIC", drive + u"\\Users\\Public");
    v.put(u"OS", u"Windows_NT");
    v.put(u"PROCESSOR_ARCHITECTURE", u"AMD64");
    v.put(u"COMPUTERNAME", computer_name());
    v.put(u"ComSpec", windows + u"\\system32\\cmd.exe");
    v.put(u"PATHEXT", u".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
    v.put(u"Path", windows + u"\\system32;" + windows + u";" + windows + u"\\System32\\Wbem");
    v.put(u"TEMP", windows + u"\\TEMP");
    v.put(u"TMP", windows + u"\\TEMP");
}

// The three well-known service SIDs get fixed profile folders; any other account's profile is
// built from its name.
void user_variables(Variables &v, const TokenIdentity &user) {
    WString profile;
    if (user.sid == "S-1-5-18")
        profile = u"C:\\Windows\\system32\\config\\systemprofile";
    else if (user.sid == "S-1-5-19")
        profile = u"C:\\Windows\\ServiceProfiles\\LocalService";
    else if (user.sid == "S-1-5-20")
        profile = u"C:\\Windows\\ServiceProfiles\\NetworkService";
    else
        profile = u"C:\\Users\\" + user.name;
    v.put(u"USERNAME", user.name);
    v.put(u"USERDOMAIN", user.domain);
    v.put(u"USERPROFILE", profile);
    // The profile is split after its drive: "C:\Users\name" gives HOMEDRIVE "C:" and HOMEPATH
    // "\Users\name".
    v.put(u"HOMEDRIVE", profile.substr(0, 2));
    v.put(u"HOMEPATH", profile.substr(2));
    v.put(u"APPDATA", profile + u"\\AppData\\Roaming");
    v.put(u"LOCALAPPDATA", profile + u"\\AppData\\Local");
    if (user.sid != "S-1-5-18") {  // SYSTEM keeps the machine's temporary folder
        v.put(u"TEMP", profile + u"\\AppData\\Local\\Temp");
        v.put(u"TMP", profile + u"\\AppData\\Local\\Temp");
    }
}

}  // namespace

PALAPI BOOL CreateEnvironmentBlock(LPVOID *block, HANDLE token, BOOL inherit) {
    if (!block) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *block = nullptr;
    TokenIdentity user;
    // A token whose identity cannot be read fails with the error token_identity left; a null token
    // adds no user variables.
    if (token && !token_identity(token, &user)) return FALSE;
    Variables v;
    // The order of these steps sets precedence: inherited values first, then machine values, then
    // user values, each replacing earlier ones of the same name.
    if (inherit) {
        for (const std::string &e : pal::files::env_snapshot()) {
            size_t eq = e.find('=');
            // Entries with no '=' and entries whose name would be empty, such as "=X=y", are
            // skipped.
            if (eq == std::string::npos || eq == 0) continue;
            v.put(pal::utf8_to_utf16(std::string_view(e).substr(0, eq)), pal::utf8_to_utf16(std::string_view(e).substr(eq + 1)));
        }
    }
    machine_variables(v);
    if (token) user_variables(v, user);
    // Size of the block: each "name=value" with its NUL, plus one closing NUL. A single A=1 needs
    // 4 + 1 = 5 characters, and with no variables only the closing NUL is written.
    size_t chars = 1;
    for (auto &kv : v.by_key) chars += kv.second.first.size() + 1 + kv.second.second.size() + 1;
    auto *out = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, chars * sizeof(WCHAR)));
    if (!out) return FALSE;
    WCHAR *p = out;
    for (auto &kv : v.by_key) {
        WString entry = kv.second.first + u"=" + kv.second.second;
        memcpy(p, entry.c_str(), (entry.size() + 1) * sizeof(WCHAR));
        p += entry.size() + 1;
    }
    *p = 0;
    *block = out;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Frees a block made by CreateEnvironmentBlock, which got it from LocalAlloc.
PALAPI BOOL DestroyEnvironmentBlock(LPVOID block) {
    if (!block) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LocalFree(block);
    return TRUE;
}
