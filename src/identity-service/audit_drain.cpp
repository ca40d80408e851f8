// Audit queue drain.
#include "audit_drain.h"

#include <stdio.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account_lookup.h"
#include "audit_queue.h"
#include "plain_file.h"
#include "identity_constants.h"
#include "server_calls.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using json = nlohmann::json;

constexpr DWORD kAuditCallTimeoutMs = 15000;
constexpr int kMaxSkipCycles = 64;
constexpr size_t kReasonBytes = 300;

constexpr DWORD kReadChunkBytes = 65536;

// A file whose head the drainer blanked: its bytes [0, offset) are line feeds written by the drainer. A big file
// cannot give up its head without moving all that follows, so the taken lines are blanked in place until the rest
// is small enough to move to the front. Trusted only for the same file (creation time) at least that long.
struct BlankedHead {
    FILETIME created{};
    ULONGLONG offset = 0;
    bool inLongLine = false;  // the bytes from offset to the next LF are the rest of a line dropped as too long
};

struct DrainState {
    std::unordered_map<std::string, std::string> auditTypes;  // name -> id
    bool typesLoaded = false;
    int loadFailures = 0;
    int cyclesToSkip = 0;
    std::string lastRejectedBatch;  // the first line of the batch last rejected
    int rejectionsInARow = 0;
    std::unordered_map<std::string, std::string> userIds;
    std::unordered_map<std::string, BlankedHead> blanked;  // queue file path -> its blanked head
};

DrainState &State() {
    static DrainState state;
    return state;
}

// Holds the queue mutex for its scope; Held() is false when it could not be opened or taken in time.
class QueueLock {
public:
    QueueLock() {
        mutex_ = CreateMutexW(nullptr, FALSE, kAuditQueueMutexNameW);
        if (!mutex_) return;
        const DWORD wait = WaitForSingleObject(mutex_, kNamedMutexWaitMs);
        held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~QueueLock() {
        if (held_) ReleaseMutex(mutex_);
        if (mutex_) CloseHandle(mutex_);
    }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    bool Held() const { return held_; }

private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};

// One queue file open for reading and writing at offsets; never a directory or a link in a slot's place.
class QueueFile {
public:
    explicit QueueFile(const std::string &path) {
        // Only a numbered file is ever deleted.
        const DWORD access = GENERIC_READ | GENERIC_WRITE | (GetAuditQueueFileIndex(path) != 0 ? DELETE : 0);
        handle_ = OpenAuditQueueFile(path, access, OPEN_EXISTING, &notAFile_);
        if (handle_ == INVALID_HANDLE_VALUE && !notAFile_) {
            const DWORD error = GetLastError();
            missing_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        }
    }
    ~QueueFile() { Close(); }
    QueueFile(const QueueFile &) = delete;
    QueueFile &operator=(const QueueFile &) = delete;

    bool Open() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool Missing() const { return missing_; }
    bool NotAFile() const { return notAFile_; }
    void Close() {
        if (Open()) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    // Deletes the file this handle is open on (not whatever its name holds by then) and closes it.
    bool Delete() {
        FILE_DISPOSITION_INFO info{TRUE};
        if (!SetFileInformationByHandle(handle_, FileDispositionInfo, &info, sizeof info)) return false;
        Close();
        return true;
    }
    bool Size(ULONGLONG *size) const {
        LARGE_INTEGER value{};
        if (!GetFileSizeEx(handle_, &value)) return false;
        *size = static_cast<ULONGLONG>(value.QuadPart);
        return true;
    }
    bool Created(FILETIME *created) const { return GetFileTime(handle_, created, nullptr, nullptr); }
    // Appends up to count bytes from offset to *bytes (fewer at the end of the file).
    bool ReadAt(ULONGLONG offset, DWORD count, std::string *bytes) const {
        if (!Seek(offset)) return false;
        const size_t had = bytes->size();
        bytes->resize(had + count);
        DWORD got = 0;
        const bool ok = ReadFile(handle_, bytes->data() + had, count, &got, nullptr);
        bytes->resize(had + (ok ? got : 0));
        return ok;
    }
    bool WriteAt(ULONGLONG offset, const char *data, size_t count) const {
        if (!Seek(offset)) return false;
        if (count == 0) return true;
        DWORD done = 0;
        return WriteFile(handle_, data, static_cast<DWORD>(count), &done, nullptr) && done == count;
    }
    bool Truncate(ULONGLONG size) const { return Seek(size) && SetEndOfFile(handle_); }

private:
    bool Seek(ULONGLONG offset) const {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(offset);
        return SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN);
    }
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool missing_ = false;
    bool notAFile_ = false;
};

// Buffers kept from cycle to cycle (the drainer runs on one thread): a window's worth of fresh memory on every cycle
// costs more than reading the window.
struct DrainBuffers {
    std::string window;  // the head read by the cycle; what it takes stays here until it is removed
    std::string other;   // what follows, or the head as it is now
};
DrainBuffers &Buffers() {
    static DrainBuffers buffers;
    return buffers;
}

bool SameTime(const FILETIME &a, const FILETIME &b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// What one cycle takes from the head of a queue file: a batch of lines, or the bytes of a line too long to take.
struct QueueHead {
    std::string path;
    FILETIME created{};
    ULONGLONG from = 0;              // where the read began: the end of the blanked head
    size_t taken = 0;                // the bytes [from, from + taken) leave the file once the cycle is done; as read,
                                     // they are the start of Buffers().window
    std::vector<std::string> batch;  // the non-empty lines among them, without LF or a CR before it
    bool longLineStarts = false;     // taken begins a line longer than the window
    bool inLongLine = false;         // after taken, the file is still inside such a line
};

// Cuts the lines out of a file's head as it is read, in chunks: up to a batch of non-empty lines, or, when the read
// began inside a dropped long line, up to that line's end. Each byte is searched once.
class HeadCutter {
public:
    HeadCutter(const std::string &bytes, bool inLongLine) : bytes_(bytes), inLongLine_(inLongLine) {}

    // Takes the complete lines among the bytes read so far.
    void Feed() {
        while (!Enough()) {
            const size_t lf = bytes_.find('\n', std::max(lineStart_, searched_));
            if (lf == std::string::npos) {
                searched_ = bytes_.size();
                return;
            }
            if (inLongLine_) {
                inLongLine_ = false;
                longLineEnded_ = true;
            } else {
                const std::string_view line = Line(lineStart_, lf);
                if (!line.empty()) lines_.emplace_back(line);
            }
            lineStart_ = lf + 1;
        }
    }
    bool Enough() const { return longLineEnded_ || lines_.size() >= static_cast<size_t>(kAuditBatchLines); }

    // Once reading stopped (enough lines, the end of the file, or a full window): fills head's taken, batch and
    // long-line flags.
    void Finish(bool atEof, QueueHead *head) {
        size_t end = lineStart_;
        if (inLongLine_) {
            // No LF in the whole window: all of it belongs to the dropped line, which at the file's end ends there.
            end = bytes_.size();
            head->inLongLine = !atEof;
        } else if (!longLineEnded_) {
            // Blank lines right after the batch go with it.
            for (size_t lf; (lf = bytes_.find('\n', end)) != std::string::npos && Line(end, lf).empty();) end = lf + 1;
            if (lines_.size() < static_cast<size_t>(kAuditBatchLines) && end == lineStart_ && atEof &&
                end < bytes_.size()) {
                // A last line that a writer never finished is taken as it stands.
                const std::string_view line = Line(end, bytes_.size());
                if (!line.empty()) lines_.emplace_back(line);
                end = bytes_.size();
            } else if (lines_.empty() && end == 0 && !atEof) {
                // A full window without a line feed: a line longer than the window, dropped a window at a time.
                end = bytes_.size();
                head->longLineStarts = true;
                head->inLongLine = true;
            } else if (lines_.empty() && atEof) {
                end = 0;  // holds no line: left as it is
            }
        }
        head->taken = end;
        head->batch = std::move(lines_);
    }

private:
    // [from, lf) without a CR before the LF.
    std::string_view Line(size_t from, size_t lf) const {
        size_t stop = lf;
        if (stop > from && bytes_[stop - 1] == '\r') --stop;
        return std::string_view(bytes_).substr(from, stop - from);
    }

    const std::string &bytes_;
    bool inLongLine_;
    bool longLineEnded_ = false;
    size_t lineStart_ = 0;  // the start of the first line not taken yet
    size_t searched_ = 0;   // searched for an LF up to here
    std::vector<std::string> lines_;
};

// The queue files of the directory, lowest slot first.
std::vector<std::string> ListQueueFiles(const std::string &directory) {
    std::vector<std::string> files;
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((directory + "\\~tarnwick-audit*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return files;
    do {
        const std::string name = found.cFileName;
        const size_t dot = name.rfind('.');
        if (name.rfind("~tarnwick-audit", 0) != 0 || dot == std::string::npos || name.substr(dot) != ".jsonl") continue;
        const std::string path = directory + "\\" + name;
        if (!IsPlainFileAttributes(found.dwFileAttributes)) {
            NoteAuditQueueSlotNotAFile(path, found.dwFileAttributes, found.ftCreationTime);
            continue;
        }
        files.push_back(path);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    std::stable_sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
        return GetAuditQueueFileIndex(a) < GetAuditQueueFileIndex(b);
    });
    return files;
}

// Where the file's unread part begins: after the head the drainer blanked, while that still holds.
BlankedHead KnownHead(const QueueFile &file, const std::string &path, const FILETIME &created, ULONGLONG size) {
    DrainState &state = State();
    auto known = state.blanked.find(path);
    if (known == state.blanked.end()) return BlankedHead{created, 0, false};
    const BlankedHead head = known->second;
    std::string before;
    if (SameTime(head.created, created) && size >= head.offset &&
        (head.offset == 0 || (file.ReadAt(head.offset - 1, 1, &before) && before == "\n")))
        return head;
    state.blanked.erase(known);  // another file now, or changed by someone else: read it from its start
    return BlankedHead{created, 0, false};
}

// Reads at most one window of the file's unread head and cuts what this cycle takes from it. False on an error.
bool ReadHead(const QueueFile &file, const std::string &path, QueueHead *head) {
    ULONGLONG size = 0;
    FILETIME created{};
    if (!file.Size(&size) || !file.Created(&created)) return false;
    const BlankedHead known = KnownHead(file, path, created, size);
    head->path = path;
    head->created = created;
    head->from = known.offset;
    const DWORD window = static_cast<DWORD>(std::min<ULONGLONG>(size - known.offset, kAuditDrainWindowBytes));
    std::string &bytes = Buffers().window;
    bytes.clear();
    HeadCutter cutter(bytes, known.inLongLine);
    bool ended = false;
    while (!ended && bytes.size() < window && !cutter.Enough()) {
        const size_t had = bytes.size();
        const DWORD chunk = std::min<DWORD>(kReadChunkBytes, window - static_cast<DWORD>(had));
        if (!file.ReadAt(known.offset + had, chunk, &bytes)) return false;
        ended = bytes.size() == had;  // shorter than it said
        cutter.Feed();
    }
    cutter.Finish(ended || known.offset + bytes.size() >= size, head);
    return true;
}

// Writes count line feeds at offset.
bool BlankOut(const QueueFile &file, ULONGLONG offset, size_t count) {
    static const std::string lineFeeds(kReadChunkBytes, '\n');
    for (size_t done = 0; done < count;) {
        const size_t part = std::min<size_t>(lineFeeds.size(), count - done);
        if (!file.WriteAt(offset + done, lineFeeds.data(), part)) return false;
        done += part;
    }
    return true;
}

// Takes what head read out of the open file (the mutex held): the whole file when nothing follows (an emptied
// numbered file is deleted, the main file kept empty); otherwise, when what follows fits in a window, it moves to
// the front as it stands; otherwise the taken bytes become blank lines in place. At most a window read and written.
void TakeOut(QueueFile &file, const QueueHead &head) {
    DrainState &state = State();
    ULONGLONG size = 0;
    if (!file.Size(&size)) return;
    const ULONGLONG end = head.from + head.taken;
    if (end >= size) {
        state.blanked.erase(head.path);
        // A numbered file that cannot be deleted is emptied instead, so its lines are not sent again.
        if (GetAuditQueueFileIndex(head.path) == 0 || !file.Delete()) file.Truncate(0);
        return;
    }
    if (size - end <= kAuditDrainWindowBytes) {
        std::string &rest = Buffers().other;
        rest.clear();
        if (!file.ReadAt(end, static_cast<DWORD>(size - end), &rest) || rest.size() != size - end) return;
        state.blanked.erase(head.path);
        if (file.WriteAt(0, rest.data(), rest.size()) && file.Truncate(rest.size()) && head.inLongLine)
            state.blanked[head.path] = BlankedHead{head.created, 0, true};
        return;
    }
    if (BlankOut(file, head.from, head.taken))
        state.blanked[head.path] = BlankedHead{head.created, end, head.inLongLine};
    else
        state.blanked.erase(head.path);
}

// The first file in slot order that holds a line gives the batch, each file read under its own hold of the mutex.
// A dropped long line or a run of blank lines leaves its file at once and ends the cycle without a batch. False
// when there is nothing to send.
bool TakeBatch(const std::vector<std::string> &files, QueueHead *head) {
    for (const std::string &path : files) {
        QueueLock lock;
        if (!lock.Held()) return false;
        QueueFile file(path);
        if (!file.Open()) {
            if (file.Missing() || file.NotAFile()) continue;
            return false;
        }
        QueueHead found;
        if (!ReadHead(file, path, &found)) return false;
        if (found.taken == 0) continue;  // holds no line
        if (found.longLineStarts)
            LogMessage(W("[AuditQueue] Dropping a queue line longer than %u bytes in %S."),
                       static_cast<UINT>(kAuditDrainWindowBytes), path.c_str());
        if (found.batch.empty()) {
            TakeOut(file, found);
            return false;
        }
        *head = std::move(found);
        return true;
    }
    return false;
}

// Takes a delivered (or dropped) batch out of its file, keeping every line appended since it was read. Only the
// drainer removes lines, so the batch is still where it was read; should the file have been changed otherwise, it
// is left alone.
void RemoveBatch(const QueueHead &head) {
    QueueLock lock;
    if (!lock.Held()) {
        LogMessage(W("[AuditQueue] Could not take the queue mutex to remove %zu sent event(s)."), head.batch.size());
        return;
    }
    QueueFile file(head.path);
    if (!file.Open()) return;
    FILETIME created{};
    std::string &now = Buffers().other;
    now.clear();
    if (!file.Created(&created) || !SameTime(created, head.created) ||
        !file.ReadAt(head.from, static_cast<DWORD>(head.taken), &now) ||
        now.compare(0, std::string::npos, Buffers().window, 0, head.taken) != 0) {
        LogMessage(W("[AuditQueue] %S changed while its batch was sent; the batch's lines stay."), head.path.c_str());
        State().blanked.erase(head.path);
        return;
    }
    TakeOut(file, head);
}

// The record's string member; a missing one is empty, another type throws.
std::string Field(const json &record, const char *name) {
    auto it = record.find(name);
    if (it == record.end()) return {};
    return it->get<std::string>();
}

// Says why a queued line is dropped as bad.
void LogBadLine(const std::string &line, const std::string &path) {
    if (!line.empty() && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()),
                                             nullptr, 0) == 0)
        LogMessage(W("[AuditQueue] Dropping a queue line that is not valid UTF-8 in %S."), path.c_str());
    else
        LogMessage(W("[AuditQueue] Dropping a queue line that is not an audit record in %S."), path.c_str());
}

void CountLoadFailure(DrainState &state) {
    state.cyclesToSkip = state.loadFailures >= 6 ? kMaxSkipCycles : 1 << state.loadFailures;
    ++state.loadFailures;
}

}  // namespace

void ResetAuditDrainState() { State() = DrainState(); }

int GetAuditQueueFileIndex(const std::string &path) {
    const size_t slash = path.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name == kAuditQueueFileName) return 0;
    int slot = 0;
    char rest[8] = {};
    // The whole name must fit: a number, then exactly ".jsonl".
    if (sscanf(name.c_str(), "~tarnwick-audit-%d%7s", &slot, rest) == 2 && std::string(rest) == ".jsonl") return slot;
    return 0;
}

std::string GetServerUserId(const std::string &userName) {
    DrainState &state = State();
    auto cached = state.userIds.find(userName);
    if (cached != state.userIds.end()) return cached->second;
    const WString sid = GetUserSid(Utf8ToWide(userName), GetDnsDomainName());
    if (!sid.empty()) {
        LPWSTR value = nullptr;
        std::string id;
        if (SUCCEEDED(GetUserValue(WideToUtf8(sid), kValueUserIdW, &value)) && value) id = WideToUtf8(value);
        CoTaskMemFree(value);
        if (!id.empty()) {
            state.userIds[userName] = id;
            return id;
        }
    }
    return kUnknownServerUserId;
}

void LoadAuditTypes() {
    DrainState &state = State();
    try {
        ServerRequest request;
        request.path = "/v1.4/audit-types";
        request.timeoutMs = kAuditCallTimeoutMs;
        const ServerAnswer answer = CallServer(request);
        if (answer.status != 200) {
            CountLoadFailure(state);
            LogMessage(W("[AuditQueue] Failed to load audit types (status=%d). Retry after %d drain cycle(s)."),
                       static_cast<int>(answer.status), state.cyclesToSkip);
            return;
        }
        const json body = json::parse(answer.body);
        if (!body.is_object()) throw std::runtime_error("not an object");
        auto success = body.find("Success");
        if (success == body.end() || !success->get<bool>()) {
            CountLoadFailure(state);
            LogMessage(W("[AuditQueue] Audit types response Success=false. Retry after %d drain cycle(s)."),
                       state.cyclesToSkip);
            return;
        }
        std::unordered_map<std::string, std::string> types;
        auto data = body.find("Data");
        if (data != body.end() && (data->is_array() || data->is_object())) {
            for (const json &entry : *data) {
                if (!entry.is_object()) continue;
                auto name = entry.find("Name");
                auto id = entry.find("AuditTypeId");
                if (name == entry.end() || id == entry.end() || !name->is_string() || !id->is_string()) continue;
                if (name->get<std::string>().empty() || id->get<std::string>().empty()) continue;
                types[name->get<std::string>()] = id->get<std::string>();
            }
        }
        state.auditTypes = std::move(types);
        state.typesLoaded = true;
        state.loadFailures = 0;
        state.cyclesToSkip = 0;
        LogMessage(W("[AuditQueue] Loaded %zu audit type(s) into cache."), state.auditTypes.size());
    } catch (...) {
        CountLoadFailure(state);
        LogMessage(W("[AuditQueue] Exception while loading audit types. Retry after %d drain cycle(s)."),
                   state.cyclesToSkip);
    }
}

void DrainAuditQueue() {
    DrainState &state = State();
    const std::string directory = GetLogDirectory();
    if (directory.empty()) return;
    const std::vector<std::string> files = ListQueueFiles(directory);
    if (files.empty()) return;
    if (!state.typesLoaded) {
        if (state.cyclesToSkip >= 1) {
            --state.cyclesToSkip;
            return;
        }
        LoadAuditTypes();
        if (!state.typesLoaded) return;
    }

    QueueHead head;
    if (!TakeBatch(files, &head)) return;
    const std::vector<std::string> &batch = head.batch;
    LogMessage(W("[AuditQueue] Draining %zu pending event(s)."), batch.size());

    try {
        json items = json::array();
        std::unordered_map<std::string, std::string> batchUserIds;
        for (const std::string &line : batch) {
            json item;
            std::string typeName;
            try {
                const json record = json::parse(line);
                if (!record.is_object()) {
                    LogBadLine(line, head.path);
                    continue;
                }
                typeName = Field(record, "auditTypeName");
                auto type = state.auditTypes.find(typeName);
                if (type == state.auditTypes.end()) {
                    LogMessage(W("[AuditQueue] Unknown audit type: %S \u2014 dropping event."), typeName.c_str());
                    continue;
                }
                // Once per user and batch: an unknown user is looked up again next cycle, not on every line.
                const std::string userName = Field(record, "userName");
                auto known = batchUserIds.find(userName);
                if (known == batchUserIds.end()) known = batchUserIds.emplace(userName, GetServerUserId(userName)).first;
                const std::string &userId = known->second;
                item = json{{"AuditId", Field(record, "auditId")},
                            {"AuditTypeId", type->second},
                            {"UserId", userId},
                            {"ActorUserId", userId},
                            {"Description", Field(record, "description")},
                            {"Data", Field(record, "data")},
                            {"CreatedDate", Field(record, "createdDate")}};
            } catch (const json::exception &) {
                LogBadLine(line, head.path);  // not a record: dropped
                continue;
            }
            items.push_back(std::move(item));
        }
        if (items.empty()) {
            RemoveBatch(head);
            return;
        }

        ServerRequest request;
        request.method = "POST";
        request.path = "/v1.4/audit/bulk";
        request.timeoutMs = kAuditCallTimeoutMs;
        request.body = items.dump(-1, ' ', false, json::error_handler_t::replace);
        const ServerAnswer answer = CallServer(request);
        if (answer.status != 200) {
            LogMessage(W("[AuditQueue] Bulk send failed (status=%d). Re-queuing events."), static_cast<int>(answer.status));
            return;  // the batch never left its file
        }
        const json reply = json::parse(answer.body, nullptr, false);
        const bool rejected = reply.is_object() && reply.contains("Success") && reply["Success"].is_boolean() &&
                              !reply["Success"].get<bool>();
        if (!rejected) {
            state.lastRejectedBatch.clear();
            state.rejectionsInARow = 0;
            RemoveBatch(head);
            LogMessage(W("[AuditQueue] Bulk sent: %zu event(s)."), items.size());
            return;
        }
        const std::string reason = answer.body.substr(0, kReasonBytes);
        state.rejectionsInARow = batch.front() == state.lastRejectedBatch ? state.rejectionsInARow + 1 : 1;
        state.lastRejectedBatch = batch.front();
        if (state.rejectionsInARow >= kAuditRejectionLimit) {
            LogMessage(W("[AuditQueue] Bulk rejected %d times in a row (%S); dropping %zu event(s)."),
                       state.rejectionsInARow, reason.c_str(), batch.size());
            state.lastRejectedBatch.clear();
            state.rejectionsInARow = 0;
            RemoveBatch(head);
            return;
        }
        LogMessage(W("[AuditQueue] Bulk rejected by the server (%S). Re-queuing events (attempt %d of %d)."),
                   reason.c_str(), state.rejectionsInARow, kAuditRejectionLimit);
    } catch (...) {
        LogMessage(W("[AuditQueue] Exception during bulk send. Re-queuing events."));
    }
}

void RemoveLegacyOfflineAuditFiles() {
    char programData[MAX_PATH + 1] = {};
    const DWORD length = GetEnvironmentVariableA("ProgramData", programData, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    const std::string kelvaro = std::string(programData) + "\\Kelvaro";
    const std::string identity = kelvaro + "\\Identity";
    for (const char *name : {"offline_audit_pending.csv", "audit_types_cache.json"}) {
        const std::string path = identity + "\\" + name;
        if (DeleteFileA(path.c_str())) LogMessage(W("Removed legacy offline-audit file %S."), path.c_str());
    }
    // RemoveDirectory removes only an empty directory.
    RemoveDirectoryA(identity.c_str());
    RemoveDirectoryA(kelvaro.c_str());
}
