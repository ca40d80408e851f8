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
#include "identity_constants.h"
#include "server_calls.h"
#include "service_files.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using json = nlohmann::json;

constexpr DWORD kAuditCallTimeoutMs = 15000;
constexpr int kMaxSkipCycles = 64;
constexpr size_t kReasonBytes = 300;

struct DrainState {
    std::unordered_map<std::string, std::string> auditTypes;  // name -> id
    bool typesLoaded = false;
    int loadFailures = 0;
    int cyclesToSkip = 0;
    std::string lastRejectedBatch;  // the first line of the batch last rejected
    int rejectionsInARow = 0;
    std::unordered_map<std::string, std::string> userIds;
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

// The line that starts at *at, without its LF and a CR before it; *at moves past the LF. False at the end.
bool TakeLine(std::string_view text, size_t *at, std::string_view *line) {
    if (*at >= text.size()) return false;
    size_t end = text.find('\n', *at);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (stop > *at && text[stop - 1] == '\r') --stop;
    *line = text.substr(*at, stop - *at);
    *at = end + 1;
    return true;
}

// The text's first non-empty lines, at most maxLines of them.
void SplitQueueLines(const std::string &text, size_t maxLines, std::vector<std::string> *lines) {
    lines->clear();
    size_t at = 0;
    std::string_view line;
    while (lines->size() < maxLines && TakeLine(text, &at, &line))
        if (!line.empty()) lines->emplace_back(line);
}

// The file's first non-empty lines, at most maxLines of them (a CR before the LF is dropped); only as much of
// the file is read as they take. False when it cannot be read; a missing file reads as no lines.
bool ReadQueueLines(const std::string &path, std::vector<std::string> *lines, size_t maxLines = SIZE_MAX) {
    lines->clear();
    std::string text;
    bool missing = false;
    // Enough once maxLines complete lines are in: a line is complete when its LF has been read.
    auto enough = [maxLines](const std::string &head) {
        const size_t complete = head.rfind('\n');
        if (complete == std::string::npos) return false;
        const std::string_view whole = std::string_view(head).substr(0, complete + 1);
        size_t at = 0, count = 0;
        std::string_view line;
        while (count < maxLines && TakeLine(whole, &at, &line)) count += !line.empty();
        return count >= maxLines;
    };
    if (!ReadFileHead(path, maxLines == SIZE_MAX ? nullptr : std::function<bool(const std::string &)>(enough), &text,
                      &missing))
        return missing;
    SplitQueueLines(text, maxLines, lines);
    return true;
}

// Truncates the file and writes the lines, each with one LF.
bool RewriteQueueFile(const std::string &path, const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line;
        text.push_back('\n');
    }
    return WriteFileBytes(path, text);
}

bool IsMainQueueFile(const std::string &path) { return GetAuditQueueFileIndex(path) == 0; }

// The queue files of the directory, lowest slot first.
std::vector<std::string> ListQueueFiles(const std::string &directory) {
    std::vector<std::string> files;
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((directory + "\\~tarnwick-audit*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return files;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::string name = found.cFileName;
        const size_t dot = name.rfind('.');
        if (name.rfind("~tarnwick-audit", 0) != 0 || dot == std::string::npos || name.substr(dot) != ".jsonl") continue;
        files.push_back(directory + "\\" + name);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    std::stable_sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
        return GetAuditQueueFileIndex(a) < GetAuditQueueFileIndex(b);
    });
    return files;
}

// The first file holding a line and its first lines (read under the mutex, left in the file). False when the
// mutex could not be taken.
bool PeekBatch(const std::vector<std::string> &files, std::string *path, std::vector<std::string> *batch) {
    QueueLock lock;
    if (!lock.Held()) return false;
    for (const std::string &file : files) {
        std::vector<std::string> lines;
        if (!ReadQueueLines(file, &lines, kAuditBatchLines)) break;
        if (lines.empty()) continue;
        *path = file;
        *batch = std::move(lines);
        break;
    }
    return true;
}

// Takes a delivered (or dropped) batch out of its file, keeping every line appended since it was read. Only the
// drainer removes lines, so the batch is still the file's head and the rest is written back as it stands; should
// it not be, each batch line is removed once wherever it stands.
void RemoveBatch(const std::string &path, const std::vector<std::string> &batch) {
    QueueLock lock;
    if (!lock.Held()) {
        LogMessage(W("[AuditQueue] Could not take the queue mutex to remove %zu sent event(s)."), batch.size());
        return;
    }
    std::string text;
    if (!ReadFileBytes(path, &text)) return;
    // Past the batch and the blank lines around it, when it is the file's head.
    size_t at = 0;
    std::string_view line;
    bool atHead = true;
    for (const std::string &want : batch) {
        bool taken = false;
        while (!taken && TakeLine(text, &at, &line)) taken = !line.empty();
        if (!taken || line != want) {
            atHead = false;
            break;
        }
    }
    if (atHead) {
        for (size_t next = at; TakeLine(text, &next, &line) && line.empty();) at = next;
        at = std::min(at, text.size());
        if (at == text.size() && !IsMainQueueFile(path)) {
            DeleteFileA(path.c_str());
            return;
        }
        WriteFileBytes(path, text.substr(at));
        return;
    }
    std::vector<std::string> lines;
    SplitQueueLines(text, SIZE_MAX, &lines);
    for (const std::string &gone : batch) {
        auto it = std::find(lines.begin(), lines.end(), gone);
        if (it != lines.end()) lines.erase(it);
    }
    if (lines.empty() && !IsMainQueueFile(path)) {
        DeleteFileA(path.c_str());
        return;
    }
    RewriteQueueFile(path, lines);
}

// The record's string member; a missing one is empty, another type throws.
std::string Field(const json &record, const char *name) {
    auto it = record.find(name);
    if (it == record.end()) return {};
    return it->get<std::string>();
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

    std::string path;
    std::vector<std::string> batch;
    if (!PeekBatch(files, &path, &batch) || batch.empty()) return;
    LogMessage(W("[AuditQueue] Draining %zu pending event(s)."), batch.size());

    try {
        json items = json::array();
        std::unordered_map<std::string, std::string> batchUserIds;
        for (const std::string &line : batch) {
            json item;
            std::string typeName;
            try {
                const json record = json::parse(line);
                if (!record.is_object()) continue;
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
                continue;  // not a record: dropped
            }
            items.push_back(std::move(item));
        }
        if (items.empty()) {
            RemoveBatch(path, batch);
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
            RemoveBatch(path, batch);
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
            RemoveBatch(path, batch);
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
