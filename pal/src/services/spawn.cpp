// Starting a service's program through the process facility: ImagePath as the service manager reads it, run as
// the service's account in session 0, in System32, with the start's channel, its output in the service's log.
#include <string.h>

#include "internal/accounts.h"
#include "internal/paths.h"
#include "internal/process.h"
#include "internal/utf.h"
#include "pal/files.h"
#include "services/internal.h"

namespace pal::svc {

namespace {

bool is_space(WCHAR c) { return c == u' ' || c == u'\t'; }

// The program of an image path: quoted, or the whole path when it names a file, or up to the first blank (never a
// guess among the blanks of an unquoted path); a program without a drive is System32's, never one found on a
// search path. *rest is what follows it: the arguments.
WString program_of(WStringView line, WStringView *rest) {
    size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    WString program;
    if (i < line.size() && line[i] == u'"') {
        size_t close = line.find(u'"', i + 1);
        size_t end = close == WStringView::npos ? line.size() : close;
        *rest = close == WStringView::npos ? WStringView() : line.substr(close + 1);
        program = WString(line.substr(i + 1, end - i - 1));
    } else if (GetFileAttributesW(WString(line.substr(i)).c_str()) != INVALID_FILE_ATTRIBUTES) {
        *rest = WStringView();
        program = WString(line.substr(i));
    } else {
        size_t end = i;
        while (end < line.size() && !is_space(line[end])) ++end;
        *rest = line.substr(end);
        program = WString(line.substr(i, end - i));
    }
    if (!program.empty() && !(program.size() > 2 && program[1] == u':' && (program[2] == u'\\' || program[2] == u'/')))
        program = u"C:\\Windows\\System32\\" + program;
    return program;
}

// The service's log, appended to: C:\Windows\Logs\Services\<name>.log, inheritable for the child's output.
HANDLE open_log(WStringView name) {
    CreateDirectoryW(u"C:\\Windows\\Logs", nullptr);
    CreateDirectoryW(u"C:\\Windows\\Logs\\Services", nullptr);
    WString path = u"C:\\Windows\\Logs\\Services\\" + WString(name) + u".log";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

DWORD spawn_service(WStringView name, WStringView image_path, WStringView account, uint64_t instance,
                    HANDLE *process) {
    DWORD saved = GetLastError();
    WStringView rest;
    WString program = program_of(image_path, &rest);
    process::StartRequest r;
    r.via = "StartServiceW";
    r.application = program;
    r.host = host_path(program);
    if (r.host.empty()) return ERROR_FILE_NOT_FOUND;
    r.command_line = process::quote_argument(program) + WString(rest);
    r.directory = u"C:\\Windows\\System32";
    r.host_directory = host_path(r.directory);
    r.account = WString(account);
    r.session = 0;
    r.flags = CREATE_NO_WINDOW;
    char id[24];
    snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(instance));
    r.pal_settings.push_back("PAL_SERVICE_CONTROL=" + std::string(id) + ":" + utf16_to_utf8(name));
    std::string sid = account_sid(account);
    if (!sid.empty() && r.account != process_account()) r.pal_settings.push_back("PAL_ACCOUNT_SID=" + sid);
    HANDLE log = open_log(name);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (log != INVALID_HANDLE_VALUE) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = log;
        r.inherit_handles = TRUE;
        r.startup = &si;
    }
    PROCESS_INFORMATION pi{};
    BOOL ok = process::start(r, &pi);
    DWORD e = ok ? ERROR_SUCCESS : GetLastError();
    if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
    SetLastError(saved);
    if (!ok) return e;
    CloseHandle(pi.hThread);
    *process = pi.hProcess;
    return ERROR_SUCCESS;
}

}  // namespace pal::svc
