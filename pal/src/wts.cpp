// Session queries: the machine's sessions as Remote Desktop Services reports them. Recorded sessions live in the
// accounts database; the process's own session comes from its environment.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "internal/accounts.h"
#include "internal/accounts_store.h"
#include "internal/sessions.h"
#include "internal/utf.h"
#include "pal/services.h"
#include "pal/wts.h"
#include "wide_string.h"

using namespace pal::acct;

namespace {

// One session as the queries report it. find fills it from a recorded row or makes it up for
// session 0, the console (1) and the process's own session. Defaults describe nobody, disconnected
// and local.
struct Session {
    DWORD id = 0;
    WString account;  // as recorded or as the process runs ("" for nobody)
    WString user, domain;
    WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
    bool remote = false;
};

// The decimal value of PAL_SESSION_ID. Unset, empty or non-numeric text gives 0, the services
// session; for example "3" gives 3.
DWORD own_session_id() {
    const char *s = getenv("PAL_SESSION_ID");
    return s && *s ? static_cast<DWORD>(strtoul(s, nullptr, 10)) : 0;
}

// Only the exact text "1" marks the session remote; "true" or "01" do not.
bool own_session_remote() {
    const char *r = getenv("PAL_REMOTE_SESSION");
    return r && strcmp(r, "1") == 0;
}

// The user and domain names of a signed-in account; nobody for the service accounts.
void sign_in(WStringView account, Session *s) {
    // Cleared first, so an empty or non-user account leaves the session with no one signed in.
    s->user.clear();
    s->domain.clear();
    if (account.empty()) return;
    Resolved r;
    // The local lookup is tried first. A resolved account that is not a user (a well-known service
    // account, a group) keeps both names empty.
    if (resolve_name(account, Where::Local, false, false, &r) == STATUS_SUCCESS) {
        if (r.use != SidTypeUser) return;  // SYSTEM and the like run sessions nobody signed in to
        s->user = r.name;
        s->domain = r.domain;
        return;
    }
    // An account that does not resolve is split at its first backslash. "CORP\ann" gives user
    // "ann" and domain "CORP"; a bare "ann" gives user "ann" and this computer's name as the
    // domain.
    size_t slash = account.find(u'\\');
    s->user = WString(slash == WStringView::npos ? account : account.substr(slash + 1));
    s->domain = slash == WStringView::npos ? computer_name() : WString(account.substr(0, slash));
}

// Copies a recorded row into a Session and derives the user and domain from its account; always
// succeeds.
bool from_row(const SessionRow &row, Session *s) {
    s->id = row.id;
    s->account = row.account;
    s->state = static_cast<WTS_CONNECTSTATE_CLASS>(row.state);
    s->remote = (row.flags & PAL_SESSION_REMOTE) != 0;
    sign_in(row.account, s);
    return true;
}

// The session with this id, or false.
bool find(DWORD id, Session *s) {
    *s = Session();
    // The session is reset and the requested id set before anything else, so each fallback below
    // reports the id asked for. A recorded row takes precedence over every made-up session,
    // including 0, 1 and the own session.
    s->id = id;
    SessionRow row;
    if (find_session(id, &row) == ERROR_SUCCESS) return from_row(row, s);
    if (id == 0) return true;  // services: nobody, disconnected
    // The own session is signed in as the account the process runs as. The account is kept only
    // when it resolves to a user, and the state follows from that.
    if (id == own_session_id()) {
        s->remote = own_session_remote();
        sign_in(pal::process_account(), s);
        if (!s->user.empty()) s->account = pal::process_account();
        // Without a user the session shows the sign-in screen.
        s->state = s->user.empty() ? WTSConnected : WTSActive;
        return true;
    }
    // The console always exists; unrecorded, nobody is signed in to it.
    if (id == 1) {  // the console, at the sign-in screen
        s->state = WTSConnected;
        return true;
    }
    // Any other id exists only when it is recorded.
    return false;
}

// The window-station name. Session 0 is tested first so it is always "Services", even though it is
// disconnected. Other disconnected sessions get an empty name, remote ones "RDP-Tcp#" plus the id
// (session 5 gives "RDP-Tcp#5"), and the rest "Console".
WString station(const Session &s) {
    if (s.id == 0) return u"Services";
    if (s.state == WTSDisconnected) return WString();
    if (s.remote) return u"RDP-Tcp#" + pal::utf8_to_utf16(std::to_string(s.id));
    return u"Console";
}

std::vector<Session> all_sessions() {
    // Sessions 0 and 1 and the own session are always listed, since find always succeeds for them.
    // Recorded ids are added without duplicates and the list is sorted. With own id 3 and rows for
    // 1 and 5, the ids are 0, 1, 3 and 5.
    std::vector<DWORD> ids{0, 1};
    DWORD own = own_session_id();
    if (own != 0 && own != 1) ids.push_back(own);
    std::vector<SessionRow> rows;
    list_sessions(&rows);
    for (const SessionRow &r : rows)
        if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    std::vector<Session> out;
    for (DWORD id : ids) {
        Session s;
        if (find(id, &s)) out.push_back(s);
    }
    return out;
}

// The raw answer of a class (bytes), or the error.
DWORD query(HANDLE server, DWORD id, WTS_INFO_CLASS cls, bool wide, std::string *out) {
    // Only the local-server pseudo-handle is accepted.
    if (server != WTS_CURRENT_SERVER_HANDLE) return ERROR_INVALID_HANDLE;
    // Classes past WTSIsRemoteSession are invalid. Classes in range that the switch below does not
    // handle give ERROR_NOT_SUPPORTED.
    if (static_cast<DWORD>(cls) > static_cast<DWORD>(WTSIsRemoteSession)) return ERROR_INVALID_PARAMETER;
    if (id == WTS_CURRENT_SESSION) id = own_session_id();
    Session s;
    if (!find(id, &s)) return ERROR_CTX_WINSTATION_NOT_FOUND;
    // Text is returned with its terminator: "ann" is 8 bytes as UTF-16, or 4 bytes as UTF-8.
    auto text = [&](const WString &t) {
        if (wide)
            out->assign(reinterpret_cast<const char *>(t.c_str()), (t.size() + 1) * sizeof(WCHAR));
        else
            out->assign(pal::utf16_to_utf8(t).append(1, '\0'));
    };
    // Numbers are returned as their raw bytes, in the size of the type passed.
    auto value = [&](const void *p, size_t n) { out->assign(static_cast<const char *>(p), n); };
    switch (cls) {
    case WTSSessionId: value(&s.id, sizeof s.id); return ERROR_SUCCESS;
    case WTSUserName: text(s.user); return ERROR_SUCCESS;
    case WTSDomainName: text(s.domain); return ERROR_SUCCESS;
    case WTSWinStationName: text(station(s)); return ERROR_SUCCESS;
    case WTSConnectState: {
        // Widened to a DWORD so the caller always reads four bytes, whatever the enum's size.
        DWORD state = s.state;
        value(&state, sizeof state);
        return ERROR_SUCCESS;
    }
    case WTSClientProtocolType: {
        USHORT protocol = s.remote ? WTS_PROTOCOL_TYPE_RDP : WTS_PROTOCOL_TYPE_CONSOLE;
        value(&protocol, sizeof protocol);
        return ERROR_SUCCESS;
    }
    default: return ERROR_NOT_SUPPORTED;
    }
}

// Shared by the wide and narrow queries; the character size picks the text encoding. The outputs
// are cleared before the query, so any failure leaves a null buffer and 0 bytes. On success the
// buffer comes from malloc and is released with WTSFreeMemory.
template <class Char> BOOL give(HANDLE server, DWORD id, WTS_INFO_CLASS cls, Char **buffer, DWORD *bytes) {
    if (!buffer || !bytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *buffer = nullptr;
    *bytes = 0;
    std::string data;
    if (DWORD e = query(server, id, cls, sizeof(Char) == sizeof(WCHAR), &data)) {
        SetLastError(e);
        return FALSE;
    }
    void *mem = malloc(data.size());
    if (!mem) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    memcpy(mem, data.data(), data.size());
    *buffer = static_cast<Char *>(mem);
    *bytes = static_cast<DWORD>(data.size());
    return TRUE;
}

}  // namespace

PALAPI BOOL WTSQuerySessionInformationW(HANDLE server, DWORD id, WTS_INFO_CLASS cls, LPWSTR *buffer, DWORD *bytes) {
    return give<WCHAR>(server, id, cls, buffer, bytes);
}

PALAPI BOOL WTSQuerySessionInformationA(HANDLE server, DWORD id, WTS_INFO_CLASS cls, LPSTR *buffer, DWORD *bytes) {
    return give<char>(server, id, cls, buffer, bytes);
}

PALAPI BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW *info,
                                  DWORD *count) {
    // The arguments are checked before the outputs are cleared, so a null output pointer is never
    // written.
    if (!info || !count || reserved != 0 || version != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *info = nullptr;
    *count = 0;
    if (server != WTS_CURRENT_SERVER_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::vector<Session> sessions = all_sessions();
    std::vector<WString> names;
    // One block holds the array followed by every station name. pWinStationName points into that
    // block, so a single WTSFreeMemory releases it all. For "Services" and "" the block is the two
    // structs plus 20 bytes.
    size_t size = sessions.size() * sizeof(WTS_SESSION_INFOW);
    for (const Session &s : sessions) {
        names.push_back(station(s));
        size += (names.back().size() + 1) * sizeof(WCHAR);
    }
    BYTE *mem = static_cast<BYTE *>(calloc(1, size + 1));
    if (!mem) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto *out = reinterpret_cast<PWTS_SESSION_INFOW>(mem);
    auto *text = reinterpret_cast<WCHAR *>(mem + sessions.size() * sizeof(WTS_SESSION_INFOW));
    for (size_t i = 0; i < sessions.size(); ++i) {
        out[i].SessionId = sessions[i].id;
        out[i].State = sessions[i].state;
        out[i].pWinStationName = text;
        memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(WCHAR));
        text += names[i].size() + 1;
    }
    *info = out;
    *count = static_cast<DWORD>(sessions.size());
    return TRUE;
}

PALAPI VOID WTSFreeMemory(PVOID memory) { free(memory); }

PALAPI BOOL WTSQueryUserToken(ULONG id, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    // Only the system account may take another session's token (SE_TCB_NAME).
    if (pal::effective_account_sid() != "S-1-5-18") {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    // The current-session pseudo-id becomes the id from the environment before the lookup.
    if (id == WTS_CURRENT_SESSION) id = own_session_id();
    Session s;
    if (!find(id, &s)) {
        SetLastError(ERROR_CTX_WINSTATION_NOT_FOUND);
        return FALSE;
    }
    // Sessions without a user have no token, including session 0 and a console at the sign-in
    // screen.
    if (s.user.empty()) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *token = pal::token_open_in_session(s.domain + u"\\" + s.user, TOKEN_ALL_ACCESS, id);
    return TRUE;
}

PALAPI DWORD WTSGetActiveConsoleSessionId(void) {
    std::vector<SessionRow> rows;
    list_sessions(&rows);
    // The first recorded row in list order that is not session 0, not remote and not disconnected
    // wins. For rows 2 (remote, active) and 4 (local, connected), the answer is 4.
    for (const SessionRow &r : rows)
        if (r.id != 0 && !(r.flags & PAL_SESSION_REMOTE) && r.state != WTSDisconnected) return r.id;
    // With no such row, the own session is used when it is local and not 0; otherwise the console.
    DWORD own = own_session_id();
    if (own != 0 && !own_session_remote()) return own;
    return 1;
}

PALAPI DWORD PalSetSession(DWORD id, LPCWSTR account, WTS_CONNECTSTATE_CLASS state, DWORD flags) {
    // The pseudo-ids cannot be recorded. States above WTSInit and flags other than remote and
    // locked are rejected.
    if (id == WTS_CURRENT_SESSION || id == WTS_ANY_SESSION || static_cast<DWORD>(state) > WTSInit ||
        (flags & ~DWORD(PAL_SESSION_REMOTE | PAL_SESSION_LOCKED)))
        return ERROR_INVALID_PARAMETER;
    SessionRow row;
    row.id = id;
    row.account = WString(pal::wview(account));
    row.state = state;
    row.flags = flags;
    return set_session(row);
}

// Once the row is removed, sessions 0 and 1 and the own session fall back to their made-up forms;
// other ids stop existing.
PALAPI DWORD PalRemoveSession(DWORD id) { return delete_session(id); }

PALAPI DWORD PalGetSessionFlags(DWORD id, DWORD *flags) {
    if (!flags) return ERROR_INVALID_PARAMETER;
    *flags = 0;
    Session s;
    if (!find(id, &s)) return ERROR_CTX_WINSTATION_NOT_FOUND;
    SessionRow row;
    // Recorded flags win. An unrecorded remote own session reports only the remote flag, so the
    // locked flag can only come from a row.
    if (find_session(id, &row) == ERROR_SUCCESS) *flags = row.flags;
    else if (s.remote) *flags = PAL_SESSION_REMOTE;
    return ERROR_SUCCESS;
}

PALAPI BOOL WTSLogoffSession(HANDLE server, DWORD id, BOOL) {
    if (server != WTS_CURRENT_SERVER_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (id == WTS_CURRENT_SESSION) id = own_session_id();
    Session s;
    if (id == WTS_ANY_SESSION || !find(id, &s)) {
        SetLastError(ERROR_CTX_WINSTATION_NOT_FOUND);
        return FALSE;
    }
    // Logging off a session with no user succeeds without a change or a notification.
    if (s.user.empty()) return TRUE;
    SessionRow row;
    bool recorded = find_session(id, &row) == ERROR_SUCCESS;
    // The console and unrecorded sessions are recorded as connected with no account. A row for the
    // own session overrides the process-account fallback in find, so it stays signed out. Other
    // recorded sessions are deleted.
    DWORD e = id == 1 || !recorded ? set_session(SessionRow{id, WString(), WTSConnected, 0}) : delete_session(id);
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return FALSE;
    }
    PalNotifySessionChange(WTS_SESSION_LOGOFF, id, FALSE);
    return TRUE;
}

PALAPI BOOL LockWorkStation(void) {
    // Only the caller's own session can be locked, and only while someone is signed in to it.
    const DWORD id = own_session_id();
    Session s;
    if (!find(id, &s) || s.user.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    SessionRow row;
    const bool recorded = find_session(id, &row) == ERROR_SUCCESS;
    // Already locked: succeeds without a second notification.
    if (recorded && (row.flags & PAL_SESSION_LOCKED)) return TRUE;
    // An unrecorded session is recorded from its made-up form, so its account, state and remote
    // flag persist along with the lock.
    if (!recorded) row = SessionRow{id, s.account, s.state, s.remote ? DWORD(PAL_SESSION_REMOTE) : 0};
    row.flags |= PAL_SESSION_LOCKED;
    if (DWORD e = set_session(row)) {
        SetLastError(e);
        return FALSE;
    }
    PalNotifySessionChange(WTS_SESSION_LOCK, id, FALSE);
    return TRUE;
}

PALAPI BOOL ProcessIdToSessionId(DWORD pid, DWORD *session) {
    if (!session) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // For this process the answer comes straight from its environment.
    if (pid == static_cast<DWORD>(getpid())) {
        *session = own_session_id();
        return TRUE;
    }
    // pid 0 and ids that do not fit in a positive int are not looked up. An environment that
    // cannot be opened (no such process, no permission) is reported as an invalid parameter.
    int fd = pid == 0 || static_cast<int>(pid) < 0
                 ? -1
                 : ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string env;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<size_t>(n));
    ::close(fd);
    DWORD id = 0;
    static const std::string key = "PAL_SESSION_ID=";
    // The environment is NUL-separated KEY=VALUE entries. The last PAL_SESSION_ID entry wins, and
    // none gives 0: "A=1\0PAL_SESSION_ID=4\0" gives 4.
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, key.size(), key) == 0) id = static_cast<DWORD>(strtoul(env.c_str() + at + key.size(), nullptr, 10));
        at = end + 1;
    }
    *session = id;
    return TRUE;
}

namespace pal {

// The recorded or process account when find has one. Otherwise domain and user are joined, for
// example "CORP\ann". Sessions without a user give ERROR_NO_TOKEN.
DWORD session_account(DWORD id, WString *account) {
    Session s;
    if (!find(id, &s)) return ERROR_CTX_WINSTATION_NOT_FOUND;
    if (s.user.empty()) return ERROR_NO_TOKEN;
    *account = s.account.empty() ? s.domain + u"\\" + s.user : s.account;
    return ERROR_SUCCESS;
}

}  // namespace pal
