// ETW trace sessions on the simulated machine: one record file per session under $PAL_ROOT/etw/sessions,
// changed under an exclusive lock so that processes see each other's sessions.
#include "pal/tracesession.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/io.h"
#include "internal/paths.h"
#include "internal/time.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

// StartTraceW rejects session names longer than this many UTF-16 units, as well as empty names.
constexpr size_t kMaxNameChars = 1024;

// One provider enabled on a session, kept as one "provider" line of the session's record. The
// offset is a byte position in the provider's shared event log, EtwDir()/{GUID}.log. Flush reads
// from it and moves it forward by whole lines only.
struct Provider {
    GUID guid{};
    unsigned level = 0;
    ULONGLONG any = 0, all = 0;
    unsigned long long offset = 0;  // bytes of the provider's event log already taken
};

// Persisted as key/value lines by WriteRecord and parsed back by ReadRecord; the handle also names
// the record file. opened records that the log file has already been created, so a later
// OpenLogFile neither truncates it nor writes the header again. lost counts event lines dropped
// because of the size limit.
struct Session {
    ULONG64 handle = 0;
    std::string name;      // UTF-8
    std::string logFile;   // the Windows path, UTF-8; empty: none
    std::string hostFile;  // its host path
    ULONG mode = 0, maxMb = 0, clock = 0, lost = 0;
    GUID guid{};
    bool opened = false;
    std::vector<Provider> providers;
};

// Braced, upper-case hex text. It is used both in record lines and in provider log file names, so
// it must stay in the form ParseGuid reads. The 40-byte buffer holds the 38 characters plus the
// NUL.
std::string GuidText(const GUID &g) {
    char buf[40];
    snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Needs all 11 hex fields of the braced form. On fewer, it returns false and leaves g unchanged.
// sscanf's %x also accepts lower-case digits.
bool ParseGuid(const std::string &s, GUID *g) {
    unsigned d1, d2, d3, b[8];
    if (sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
               &b[5], &b[6], &b[7]) != 11)
        return false;
    g->Data1 = d1;
    g->Data2 = static_cast<WORD>(d2);
    g->Data3 = static_cast<WORD>(d3);
    for (int i = 0; i < 8; ++i) g->Data4[i] = static_cast<BYTE>(b[i]);
    return true;
}

// Empty when there is no machine root. Callers treat that as failure: TableLock is not held and
// ReadAll returns nothing.
std::string EtwDir() {
    std::string root = pal::machine_root();
    return root.empty() ? std::string() : root + "/etw";
}
std::string SessionsDir() {
    std::string etw = EtwDir();
    return etw.empty() ? std::string() : etw + "/sessions";
}

// ASCII-only lower-casing of the UTF-8 bytes, so session names match case-insensitively for A–Z
// only. Other bytes compare exactly.
std::string FoldCase(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The machine-wide lock of the session table; its holder reads and rewrites session records.
class TableLock {
public:
    // Creates the directories, ignoring mkdir errors such as an existing directory, then blocks in
    // flock until the lock is exclusive. If the open or the flock fails, held() is false. The lock
    // lasts until the destructor closes the descriptor. Each instance opens its own descriptor, so
    // a second TableLock taken in a thread that already holds one would wait forever.
    TableLock() {
        std::string dir = SessionsDir();
        if (dir.empty()) return;
        ::mkdir(EtwDir().c_str(), 0777);
        ::mkdir(dir.c_str(), 0777);
        fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TableLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;

private:
    int fd_ = -1;
};

// For example, handle 32 gives SessionsDir()/32.session.
std::string RecordPath(ULONG64 handle) { return SessionsDir() + "/" + std::to_string(handle) + ".session"; }

// Each line is split at its first space, so a value may itself hold spaces (names and paths).
// Unknown keys are ignored, and a malformed provider line is dropped. Providers are appended, so s
// must start empty. A record without a nonzero handle yields false, and ReadAll skips it.
bool ReadRecord(const std::string &path, Session *s) {
    std::ifstream in(path);
    if (!in) return false;
    std::string key;
    for (std::string line; std::getline(in, line);) {
        size_t sp = line.find(' ');
        key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
        if (key == "handle") s->handle = strtoull(value.c_str(), nullptr, 10);
        else if (key == "name") s->name = value;
        else if (key == "file") s->logFile = value;
        else if (key == "host") s->hostFile = value;
        else if (key == "mode") s->mode = static_cast<ULONG>(strtoul(value.c_str(), nullptr, 10));
        else if (key == "maxmb") s->maxMb = static_cast<ULONG>(strtoul(value.c_str(), nullptr, 10));
        else if (key == "clock") s->clock = static_cast<ULONG>(strtoul(value.c_str(), nullptr, 10));
        else if (key == "lost") s->lost = static_cast<ULONG>(strtoul(value.c_str(), nullptr, 10));
        else if (key == "opened") s->opened = value == "1";
        else if (key == "guid") ParseGuid(value, &s->guid);
        else if (key == "provider") {
            // The layout is "{GUID} level any all offset": any and all in hex, offset in decimal,
            // the form WriteRecord produces.
            Provider p;
            char guid[64] = {};
            unsigned long long any = 0, all = 0;
            if (sscanf(value.c_str(), "%63s %u %llx %llx %llu", guid, &p.level, &any, &all, &p.offset) == 5 &&
                ParseGuid(guid, &p.guid)) {
                p.any = any;
                p.all = all;
                s->providers.push_back(p);
            }
        }
    }
    return s->handle != 0;
}

// Writes a .tmp file and renames it over the record, so a reader sees either the old or the new
// record whole. The .tmp name is fixed per handle, so calls must hold TableLock. Line-based fields
// rely on names having no newline, which StartTraceW enforces for the session name.
bool WriteRecord(const Session &s) {
    std::ostringstream out;
    out << "handle " << s.handle << "\nname " << s.name << "\nfile " << s.logFile << "\nhost " << s.hostFile
        << "\nmode " << s.mode << "\nmaxmb " << s.maxMb << "\nclock " << s.clock << "\nlost " << s.lost
        << "\nopened " << (s.opened ? 1 : 0) << "\nguid " << GuidText(s.guid) << "\n";
    for (const auto &p : s.providers) {
        char line[160];
        snprintf(line, sizeof line, "provider %s %u %" PRIx64 " %" PRIx64 " %llu\n", GuidText(p.guid).c_str(), p.level,
                 static_cast<uint64_t>(p.any), static_cast<uint64_t>(p.all), p.offset);
        out << line;
    }
    std::string path = RecordPath(s.handle), tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << out.str();
        // On a failed write, nothing is renamed and the old record stays in place.
        if (!f.flush()) return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// Keeps only entries ending in ".session" with at least one character before the suffix. This
// skips .lock, .next and .tmp files. Records come in readdir order, which is unspecified.
std::vector<Session> ReadAll() {
    std::vector<Session> all;
    std::string dir = SessionsDir();
    DIR *d = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (!d) return all;
    while (dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.size() < 9 || n.compare(n.size() - 8, 8, ".session") != 0) continue;
        Session s;
        if (ReadRecord(dir + "/" + n, &s)) all.push_back(std::move(s));
    }
    ::closedir(d);
    return all;
}

// A nonzero handle matches by handle alone and ignores the name. Otherwise the name is compared
// after FoldCase on both sides.
bool Find(ULONG64 handle, LPCWSTR name, Session *out) {
    std::string folded = name ? FoldCase(pal::utf16_to_utf8(pal::wview(name))) : std::string();
    for (auto &s : ReadAll())
        if (handle ? s.handle == handle : FoldCase(s.name) == folded) {
            *out = std::move(s);
            return true;
        }
    return false;
}

// The counter lives in the .next file. It starts at 0x20 (32), and a missing file, unreadable text
// or a lower value falls back to 32. Example: the file holds 40, so the call returns 40 and writes
// 41. The read-modify-write is only race-free under TableLock.
ULONG64 NextHandle() {
    std::string path = SessionsDir() + "/.next";
    ULONG64 next = 0x20;
    if (FILE *f = fopen(path.c_str(), "r")) {
        unsigned long long v = 0;
        if (fscanf(f, "%llu", &v) == 1 && v >= next) next = v;
        fclose(f);
    }
    if (FILE *f = fopen(path.c_str(), "w")) {
        fprintf(f, "%llu\n", static_cast<unsigned long long>(next + 1));
        fclose(f);
    }
    return next;
}

// Creates (or, in append mode, opens) the session's log file; a Win32 error on failure.
ULONG OpenLogFile(Session *s) {
    // Returning here without touching a file means it is created or truncated once per session,
    // and not at all for sessions without a log file.
    if (s->hostFile.empty() || s->opened) return ERROR_SUCCESS;
    // Append mode keeps the file's existing contents; any other mode truncates it.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | ((s->mode & EVENT_TRACE_FILE_MODE_APPEND) ? O_APPEND : O_TRUNC);
    int fd = ::open(s->hostFile.c_str(), flags, 0666);
    if (fd < 0) return pal::win32_error_from_errno(errno, s->hostFile);
    if (s->mode & EVENT_TRACE_ADD_HEADER_MODE) {
        std::string head = "# ETW session " + s->name + " clock " + std::to_string(s->clock) + " started " +
                           pal::utc_stamp() + "\n";
        ssize_t n = ::write(fd, head.data(), head.size());
        (void)n;
    }
    ::close(fd);
    // This changes only the caller's copy; it lasts only if the caller writes the record
    // afterwards.
    s->opened = true;
    return ERROR_SUCCESS;
}

// Moves the events written since the last flush into the session's log file, whole lines only, up to the
// maximum file size (the rest is counted as lost).
void Flush(Session *s) {
    // If a delayed log file cannot be opened, no offsets move, so the same events are read again
    // on the next flush.
    if (!s->hostFile.empty() && OpenLogFile(s) != ERROR_SUCCESS) return;
    for (auto &p : s->providers) {
        std::string path = EtwDir() + "/" + GuidText(p.guid) + ".log";
        int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) continue;
        struct stat st;
        if (::fstat(in, &st) != 0) {
            ::close(in);
            continue;
        }
        unsigned long long size = static_cast<unsigned long long>(st.st_size);
        // A log shorter than the stored offset is read again from its start.
        if (p.offset > size) p.offset = 0;  // the provider log was replaced
        std::string chunk(size - p.offset, '\0');
        ssize_t got = chunk.empty() ? 0 : ::pread(in, chunk.data(), chunk.size(), static_cast<off_t>(p.offset));
        ::close(in);
        if (got <= 0) continue;
        chunk.resize(static_cast<size_t>(got));
        // Only whole lines are taken. Example: 25 new bytes whose last newline is at index 19
        // gives 20 bytes taken and the offset moved 20. The 5-byte partial line waits for the next
        // flush.
        size_t whole = chunk.rfind('\n');
        if (whole == std::string::npos) continue;
        chunk.resize(whole + 1);
        // The offset moves before any write, so lines that are then cut by the size limit or fail
        // to open are not read again.
        p.offset += chunk.size();
        if (s->hostFile.empty()) continue;  // real-time only: nobody keeps the events
        int out = ::open(s->hostFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (out < 0) continue;
        std::string keep = chunk;
        // A zero maxMb means no limit. Example: limit 1048576 bytes, file at 1048500, room 76.
        // keep is cut after the last newline at index 75 or earlier, and each line after the cut
        // adds one to lost.
        if (s->maxMb) {
            struct stat os;
            unsigned long long have = ::fstat(out, &os) == 0 ? static_cast<unsigned long long>(os.st_size) : 0;
            unsigned long long limit = static_cast<unsigned long long>(s->maxMb) * 1024 * 1024;
            unsigned long long room = have < limit ? limit - have : 0;
            if (keep.size() > room) {
                // With no room left, or no newline within the room, nothing is written.
                size_t cut = room ? keep.rfind('\n', static_cast<size_t>(room) - 1) : std::string::npos;
                keep.resize(cut == std::string::npos ? 0 : cut + 1);
                size_t dropped = 0;
                // Counting the newlines in the discarded tail counts whole dropped lines, since
                // the chunk ends on a newline.
                for (size_t i = keep.size(); i < chunk.size(); ++i) dropped += chunk[i] == '\n';
                s->lost += static_cast<ULONG>(dropped);
            }
        }
        ssize_t n = keep.empty() ? 0 : ::write(out, keep.data(), keep.size());
        (void)n;
        ::close(out);
    }
}

struct ProviderState {
    bool enabled = false;
    UCHAR level = 0;
    ULONGLONG keywords = 0;
};

// What the running sessions together ask of a provider: the highest level (0 is every level) and the union
// of the keyword masks (0 is every keyword).
ProviderState Combined(const GUID &g) {
    ProviderState st;
    bool allLevels = false, allKeywords = false;
    for (const auto &s : ReadAll())
        for (const auto &p : s.providers) {
            if (p.guid != g) continue;
            st.enabled = true;
            if (p.level == 0) allLevels = true;
            if (p.level > st.level) st.level = static_cast<UCHAR>(p.level > 255 ? 255 : p.level);
            if (p.any == 0) allKeywords = true;
            st.keywords |= p.any;
        }
    if (allLevels) st.level = 0;
    if (allKeywords) st.keywords = 0;
    return st;
}

// Applied outside the table lock: enable callbacks run in this process and may call back into this API.
void Apply(const GUID &g, const ProviderState &st) {
    if (st.enabled)
        PalEtwEnableProvider(&g, st.level, st.keywords);
    else
        PalEtwDisableProvider(&g);
}

// memcpy allows offsets that are not aligned, since they come from the caller's block.
template <typename T>
T ReadAt(const void *base, size_t offset) {
    T v;
    memcpy(&v, static_cast<const BYTE *>(base) + offset, sizeof v);
    return v;
}

// The NUL-terminated name at an offset of the block, bounded by the block's size.
bool NameAt(PEVENT_TRACE_PROPERTIES p, ULONG offset, WString *out) {
    ULONG size = p->Wnode.BufferSize;
    if (offset < sizeof(EVENT_TRACE_PROPERTIES) || offset >= size) return false;
    out->clear();
    for (size_t at = offset; at + 2 <= size; at += 2) {
        char16_t c = ReadAt<char16_t>(p, at);
        if (!c) return true;
        out->push_back(c);
    }
    return false;
}

// Needs room for the name plus its NUL: a 5-unit name needs 12 bytes. The offset <= size test
// comes first, so size - offset cannot wrap.
bool CopyNameTo(PEVENT_TRACE_PROPERTIES p, ULONG offset, const WString &name) {
    ULONG size = p->Wnode.BufferSize;
    size_t bytes = (name.size() + 1) * sizeof(WCHAR);
    if (offset < sizeof(EVENT_TRACE_PROPERTIES) || offset > size || size - offset < bytes) return false;
    memcpy(reinterpret_cast<BYTE *>(p) + offset, name.c_str(), bytes);
    return true;
}

// Fills the caller's block from the stored session. A name is copied only when its offset is set
// and the block has room for it, and a name that does not fit is skipped without an error.
void Report(const Session &s, PEVENT_TRACE_PROPERTIES p) {
    p->Wnode.HistoricalContext = s.handle;
    p->Wnode.Guid = s.guid;
    p->Wnode.ClientContext = s.clock;
    p->Wnode.Flags |= WNODE_FLAG_TRACED_GUID;
    p->LogFileMode = s.mode;
    p->MaximumFileSize = s.maxMb;
    p->EventsLost = s.lost;
    if (p->LoggerNameOffset) CopyNameTo(p, p->LoggerNameOffset, pal::utf8_to_utf16(s.name));
    if (p->LogFileNameOffset) CopyNameTo(p, p->LogFileNameOffset, pal::utf8_to_utf16(s.logFile));
}

}  // namespace

// TraceHandle is zeroed before the remaining checks, so every later failure leaves it 0.
PALAPI ULONG StartTraceW(PTRACEHANDLE TraceHandle, LPCWSTR InstanceName, PEVENT_TRACE_PROPERTIES Properties) {
    if (!TraceHandle || !InstanceName || !Properties) return ERROR_INVALID_PARAMETER;
    *TraceHandle = 0;
    WStringView name = pal::wview(InstanceName);
    if (name.empty() || name.size() > kMaxNameChars) return ERROR_INVALID_PARAMETER;
    // Control characters are refused, which also keeps the name from breaking a record line.
    for (char16_t c : name)
        if (c < 0x20) return ERROR_INVALID_PARAMETER;
    if (Properties->Wnode.BufferSize < sizeof(EVENT_TRACE_PROPERTIES)) return ERROR_BAD_LENGTH;
    // ClientContext is the clock type and must be 0 to 3.
    if (!(Properties->Wnode.Flags & WNODE_FLAG_TRACED_GUID) || Properties->Wnode.ClientContext > 3)
        return ERROR_INVALID_PARAMETER;

    WString logFile;
    if (Properties->LogFileNameOffset && !NameAt(Properties, Properties->LogFileNameOffset, &logFile))
        return ERROR_BAD_LENGTH;
    // The logger name's room is checked here, so the copy made once the session exists cannot
    // fail.
    if (Properties->LoggerNameOffset) {
        size_t bytes = (name.size() + 1) * sizeof(WCHAR);
        ULONG off = Properties->LoggerNameOffset, size = Properties->Wnode.BufferSize;
        if (off < sizeof(EVENT_TRACE_PROPERTIES) || off > size || size - off < bytes) return ERROR_BAD_LENGTH;
    }
    ULONG mode = Properties->LogFileMode;
    // A session with no log file must be real-time or buffering.
    if (logFile.empty() && !(mode & (EVENT_TRACE_REAL_TIME_MODE | EVENT_TRACE_BUFFERING_MODE)))
        return ERROR_INVALID_PARAMETER;

    Session s;
    s.name = pal::utf16_to_utf8(name);
    s.mode = mode;
    s.maxMb = Properties->MaximumFileSize;
    s.clock = Properties->Wnode.ClientContext;
    s.guid = Properties->Wnode.Guid;
    if (!logFile.empty()) {
        s.logFile = pal::utf16_to_utf8(logFile);
        s.hostFile = pal::host_path(logFile);
        if (s.hostFile.empty()) return ERROR_BAD_PATHNAME;
    }

    // The name check, handle allocation and record write all happen under one lock, so two
    // processes starting the same name cannot both succeed.
    TableLock lock;
    if (!lock.held()) return ERROR_PATH_NOT_FOUND;
    Session existing;
    if (Find(0, InstanceName, &existing)) return ERROR_ALREADY_EXISTS;
    // In delay-open mode the file is first created by a later Flush.
    if (!(mode & EVENT_TRACE_DELAY_OPEN_FILE_MODE)) {
        ULONG err = OpenLogFile(&s);
        if (err != ERROR_SUCCESS) return err;
    }
    s.handle = NextHandle();
    if (!WriteRecord(s)) return ERROR_ACCESS_DENIED;
    // A LoggerNameOffset of 0 fails CopyNameTo's bounds check, so nothing is copied then.
    CopyNameTo(Properties, Properties->LoggerNameOffset, WString(name));
    Properties->Wnode.HistoricalContext = s.handle;
    *TraceHandle = s.handle;
    return ERROR_SUCCESS;
}

PALAPI ULONG ControlTraceW(TRACEHANDLE TraceHandle, LPCWSTR InstanceName, PEVENT_TRACE_PROPERTIES Properties,
                           ULONG ControlCode) {
    // The session is named either by a handle or by a name; the handle wins when both are given.
    if (!Properties || (!TraceHandle && !InstanceName)) return ERROR_INVALID_PARAMETER;
    if (Properties->Wnode.BufferSize < sizeof(EVENT_TRACE_PROPERTIES)) return ERROR_BAD_LENGTH;
    // Codes up to FLUSH are accepted. Codes other than stop and flush change nothing and only
    // report the session.
    if (ControlCode > EVENT_TRACE_CONTROL_FLUSH) return ERROR_INVALID_PARAMETER;
    std::vector<std::pair<GUID, ProviderState>> apply;
    {
        TableLock lock;
        if (!lock.held()) return ERROR_WMI_INSTANCE_NOT_FOUND;
        Session s;
        if (!Find(TraceHandle, InstanceName, &s)) return ERROR_WMI_INSTANCE_NOT_FOUND;
        // Stopping flushes first, so events still pending in the provider logs reach the file.
        if (ControlCode == EVENT_TRACE_CONTROL_FLUSH || ControlCode == EVENT_TRACE_CONTROL_STOP) Flush(&s);
        // The record is removed before Combined runs, so the stopped session no longer counts
        // toward any provider's state.
        if (ControlCode == EVENT_TRACE_CONTROL_STOP) {
            ::unlink(RecordPath(s.handle).c_str());
            for (const auto &p : s.providers) apply.emplace_back(p.guid, Combined(p.guid));
        } else if (ControlCode == EVENT_TRACE_CONTROL_FLUSH) {
            // Writing the record keeps the moved offsets and the lost count for the next flush.
            WriteRecord(s);
        }
        Report(s, Properties);
    }
    // Providers are applied after the block ends, when the table lock has been released.
    for (const auto &[g, st] : apply) Apply(g, st);
    return ERROR_SUCCESS;
}

PALAPI ULONG EnableTraceEx2(TRACEHANDLE TraceHandle, LPCGUID ProviderId, ULONG ControlCode, UCHAR Level,
                            ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword, ULONG Timeout,
                            PENABLE_TRACE_PARAMETERS EnableParameters) {
    // Capture-state passes these checks and then returns success without changing anything.
    if (!TraceHandle || !ProviderId) return ERROR_INVALID_PARAMETER;
    if (ControlCode > EVENT_CONTROL_CODE_CAPTURE_STATE) return ERROR_INVALID_PARAMETER;
    ProviderState st;
    {
        TableLock lock;
        if (!lock.held()) return ERROR_WMI_INSTANCE_NOT_FOUND;
        Session s;
        if (!Find(TraceHandle, nullptr, &s)) return ERROR_WMI_INSTANCE_NOT_FOUND;
        if (ControlCode == EVENT_CONTROL_CODE_CAPTURE_STATE) return ERROR_SUCCESS;
        auto it = s.providers.begin();
        while (it != s.providers.end() && it->guid != *ProviderId) ++it;
        // A newly added provider starts at the log's current size, so only events written after
        // enabling reach this session. Enabling it again updates the level and masks and keeps the
        // offset.
        if (ControlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
            if (it == s.providers.end()) {
                Provider p;
                p.guid = *ProviderId;
                struct stat ps;
                std::string log = EtwDir() + "/" + GuidText(*ProviderId) + ".log";
                p.offset = ::stat(log.c_str(), &ps) == 0 ? static_cast<unsigned long long>(ps.st_size) : 0;
                s.providers.push_back(p);
                it = s.providers.end() - 1;
            }
            it->level = Level;
            it->any = MatchAnyKeyword;
            it->all = MatchAllKeyword;
        } else {
            // Disabling a provider that is not on the session succeeds and changes nothing.
            if (it == s.providers.end()) return ERROR_SUCCESS;
            Flush(&s);  // what the provider wrote while enabled here still belongs to this session
            // The provider is known to be in the list, so this search stops on it.
            it = s.providers.begin();
            while (it->guid != *ProviderId) ++it;
            s.providers.erase(it);
        }
        // The record is written before Combined reads the table back, so the new settings or the
        // removal are counted.
        if (!WriteRecord(s)) return ERROR_ACCESS_DENIED;
        st = Combined(*ProviderId);
    }
    Apply(*ProviderId, st);
    return ERROR_SUCCESS;
}

PALAPI ULONG EnableTraceEx(LPCGUID ProviderId, LPCGUID SourceId, TRACEHANDLE TraceHandle, ULONG IsEnabled,
                           UCHAR Level, ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword, ULONG EnableProperty,
                           PEVENT_FILTER_DESCRIPTOR EnableFilterDesc) {
    // IsEnabled is passed straight through as the control code. SourceId, EnableProperty and the
    // filter are not used.
    return EnableTraceEx2(TraceHandle, ProviderId, IsEnabled, Level, MatchAnyKeyword, MatchAllKeyword, 0, nullptr);
}
