// ETW providers on the simulated machine. The .enabled file is the session's state, so a session enabled
// by another process is seen by the next write; enable callbacks reach only this process's registrations.
#include "pal/etw.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/paths.h"
#include "internal/time.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

// Holds one registration per REGHANDLE: the provider GUID, plus an optional enable callback and
// its context. It stays in g_regs until EventUnregister erases it.
struct Registration {
    GUID provider;
    PENABLECALLBACK callback;
    PVOID context;
};

// Holds the filter parsed from a provider's .enabled file. A zero level or zero keyword mask means
// no filtering on that axis, as passes applies it.
struct Session {
    UCHAR level;
    ULONGLONG keywords;
};

// Guards g_regs and g_next. Enable callbacks are run only after it is released, through the copies
// callbacks_for returns, so a callback may itself register or unregister without self-deadlock on
// this non-recursive mutex.
std::mutex g_mutex;
std::map<REGHANDLE, Registration> g_regs;
// Handles begin at 0x1000 and go up by one per registration, so a handle passed to EventUnregister
// is not handed out again in this process.
REGHANDLE g_next = 0x1000;

// Produces the braced, upper-case form that names both the .enabled and .log files of a provider.
// Its 38 characters plus the terminator fit in buf[40].
std::string guid_text(const GUID &g) {
    char buf[40];
    snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// An empty result means there is no machine root, and every caller treats that as failure.
std::string etw_dir() {
    std::string root = pal::machine_root();
    return root.empty() ? std::string() : root + "/etw";
}

std::string provider_path(const GUID &g, const char *ext) {
    std::string dir = etw_dir();
    return dir.empty() ? std::string() : dir + "/" + guid_text(g) + ext;
}

// A missing or unreadable file, or one with no leading number, means the provider is disabled. For
// example "5 0x00000000000000FF" gives level 5 and keywords 0xFF, while "300" alone gives level
// 255 (clamped) and keywords 0.
std::optional<Session> read_session(const GUID &g) {
    std::string path = provider_path(g, ".enabled");
    if (path.empty()) return std::nullopt;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return std::nullopt;
    unsigned level = 0;
    unsigned long long keywords = 0;
    int n = fscanf(f, "%u %llx", &level, &keywords);
    fclose(f);
    if (n < 1) return std::nullopt;
    return Session{static_cast<UCHAR>(level > 255 ? 255 : level), n == 2 ? keywords : 0};
}

// Level 0 on either side means "all levels"; keyword 0 on either side means "all keywords".
bool passes(const Session &s, UCHAR level, ULONGLONG keyword) {
    // For example, session level 4 rejects an event of level 5, but an event of level 0 always
    // passes this test.
    if (level != 0 && s.level != 0 && level > s.level) return false;
    // For example, event keyword 0x2 against session mask 0x5 shares no bits, so the event is
    // rejected.
    if (keyword != 0 && s.keywords != 0 && (keyword & s.keywords) == 0) return false;
    return true;
}

// Copies the GUID out under the lock, so the caller keeps a usable value even if the handle is
// unregistered right after.
bool lookup(REGHANDLE h, GUID *provider) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_regs.find(h);
    if (it == g_regs.end()) return false;
    *provider = it->second.provider;
    return true;
}

// Converts FILETIME (100 ns ticks since 1601) to Unix time, clamping anything before 1970 to 0.
// For example, unix100 12345678901 gives sec 1234 and ms 567.
std::string timestamp() {
    ULONGLONG ft = pal::now_filetime();
    ULONGLONG unix100 = ft > pal::kUnixEpochFiletime ? ft - pal::kUnixEpochFiletime : 0;
    time_t sec = static_cast<time_t>(unix100 / 10000000ULL);
    unsigned ms = static_cast<unsigned>((unix100 % 10000000ULL) / 10000ULL);
    struct tm tm;
    gmtime_r(&sec, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

// One event = one line, written with a single append so lines of concurrent writers never interleave.
ULONG append_event(const GUID &g, char kind, UCHAR level, ULONGLONG keyword, const std::string &body) {
    // The line header holds pid, kernel thread id, kind ('S' for string, 'E' for descriptor
    // event), level and the keyword as 16 hex digits.
    char head[96];
    snprintf(head, sizeof head, " %d %ld %c %u 0x%016" PRIX64 " ", static_cast<int>(getpid()),
             static_cast<long>(syscall(SYS_gettid)), kind, static_cast<unsigned>(level),
             static_cast<uint64_t>(keyword));
    std::string line = timestamp() + head + body + "\n";
    std::string dir = etw_dir();
    if (dir.empty()) return ERROR_NOT_ENOUGH_MEMORY;  // event lost: no machine
    // The mkdir result is ignored, because an existing directory is normal; any real problem shows
    // up as open failing.
    mkdir(dir.c_str(), 0777);
    // O_APPEND puts each write at the current end of file, even with several processes appending
    // to the same log.
    int fd = open(provider_path(g, ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    return n == static_cast<ssize_t>(line.size()) ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

struct PendingCall {
    PENABLECALLBACK callback;
    PVOID context;
};

// Snapshots the matching callbacks under the lock, so the callers can invoke them with g_mutex
// released.
std::vector<PendingCall> callbacks_for(const GUID &g) {
    std::vector<PendingCall> out;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto &[h, r] : g_regs)
        if (r.provider == g && r.callback) out.push_back({r.callback, r.context});
    return out;
}

}  // namespace

PALAPI ULONG EventRegister(LPCGUID ProviderId, PENABLECALLBACK EnableCallback, PVOID CallbackContext,
                           PREGHANDLE RegHandle) {
    if (!ProviderId || !RegHandle) return ERROR_INVALID_PARAMETER;
    REGHANDLE h;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        h = g_next++;
        // The registration is published before the enable callback below runs, so the callback can
        // already use the handle.
        g_regs[h] = Registration{*ProviderId, EnableCallback, CallbackContext};
    }
    *RegHandle = h;
    // A session already listening enables the provider before registration returns.
    if (EnableCallback) {
        // The session file is read after the lock is dropped. The callback receives the level and
        // keywords exactly as stored.
        if (auto s = read_session(*ProviderId))
            EnableCallback(ProviderId, EVENT_CONTROL_CODE_ENABLE_PROVIDER, s->level, s->keywords, 0, nullptr,
                           CallbackContext);
    }
    return ERROR_SUCCESS;
}

PALAPI ULONG EventUnregister(REGHANDLE RegHandle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // erase returns the number of entries removed. Zero means the handle is unknown or was already
    // unregistered.
    return g_regs.erase(RegHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

PALAPI BOOLEAN EventProviderEnabled(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword) {
    GUID g;
    if (!lookup(RegHandle, &g)) return FALSE;
    auto s = read_session(g);
    return s && passes(*s, Level, Keyword) ? TRUE : FALSE;
}

PALAPI BOOLEAN EventEnabled(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor) {
    if (!EventDescriptor) return FALSE;
    return EventProviderEnabled(RegHandle, EventDescriptor->Level, EventDescriptor->Keyword);
}

PALAPI ULONG EventWriteString(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword, PCWSTR String) {
    GUID g;
    if (!lookup(RegHandle, &g)) return ERROR_INVALID_HANDLE;
    if (!String) return ERROR_INVALID_PARAMETER;
    auto s = read_session(g);
    if (!s || !passes(*s, Level, Keyword)) return ERROR_SUCCESS;  // nobody listens: dropped, as on Windows
    // Newlines inside the string become spaces, so the UTF-8 text cannot split the log's
    // one-line-per-event format.
    std::string text = pal::utf16_to_utf8(WStringView(String));
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';  // keep one line per event
    return append_event(g, 'S', Level, Keyword, text);
}

PALAPI ULONG EventWrite(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, ULONG UserDataCount,
                        PEVENT_DATA_DESCRIPTOR UserData) {
    GUID g;
    if (!lookup(RegHandle, &g)) return ERROR_INVALID_HANDLE;
    if (!EventDescriptor || (UserDataCount && !UserData)) return ERROR_INVALID_PARAMETER;
    auto s = read_session(g);
    if (!s || !passes(*s, EventDescriptor->Level, EventDescriptor->Keyword)) return ERROR_SUCCESS;
    // Only the event id, version and total payload size are logged, never the payload bytes. The
    // sum uses 64 bits so many large ULONG sizes cannot wrap.
    unsigned long long bytes = 0;
    for (ULONG i = 0; i < UserDataCount; ++i) bytes += UserData[i].Size;
    char body[96];
    snprintf(body, sizeof body, "id=%u version=%u bytes=%llu", static_cast<unsigned>(EventDescriptor->Id),
             static_cast<unsigned>(EventDescriptor->Version), bytes);
    return append_event(g, 'E', EventDescriptor->Level, EventDescriptor->Keyword, body);
}

PALAPI ULONG PalEtwEnableProvider(LPCGUID ProviderId, UCHAR Level, ULONGLONG Keywords) {
    if (!ProviderId) return ERROR_INVALID_PARAMETER;
    std::string dir = etw_dir();
    if (dir.empty()) return ERROR_PATH_NOT_FOUND;
    mkdir(dir.c_str(), 0777);
    std::string path = provider_path(*ProviderId, ".enabled");
    // The temporary name is made per process, and it lives in the same directory so rename can
    // replace the target in one step.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    {
        FILE *f = fopen(tmp.c_str(), "w");
        if (!f) return ERROR_ACCESS_DENIED;
        // Written as "level 0x%016X", the shape read_session parses with %u %llx.
        fprintf(f, "%u 0x%016" PRIX64 "\n", static_cast<unsigned>(Level), static_cast<uint64_t>(Keywords));
        if (fclose(f) != 0) {
            unlink(tmp.c_str());
            return ERROR_WRITE_FAULT;
        }
    }
    // Readers see either the old or the new session, never a half-written file.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return ERROR_ACCESS_DENIED;
    }
    // Only this process's registrations are called back. Other processes pick up the new session
    // on their next read of the file.
    for (const auto &c : callbacks_for(*ProviderId))
        c.callback(ProviderId, EVENT_CONTROL_CODE_ENABLE_PROVIDER, Level, Keywords, 0, nullptr, c.context);
    return ERROR_SUCCESS;
}

PALAPI ULONG PalEtwDisableProvider(LPCGUID ProviderId) {
    if (!ProviderId) return ERROR_INVALID_PARAMETER;
    std::string path = provider_path(*ProviderId, ".enabled");
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    // An already-absent file counts as success, but then no disable callbacks are fired.
    if (unlink(path.c_str()) != 0) return errno == ENOENT ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    for (const auto &c : callbacks_for(*ProviderId))
        c.callback(ProviderId, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, nullptr, c.context);
    return ERROR_SUCCESS;
}
