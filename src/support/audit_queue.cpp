// Audit queue writer.
#include "audit_queue.h"

#include <stdio.h>

#include <exception>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "identity_constants.h"
#include "plain_file.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using json = nlohmann::json;

constexpr DWORD kQueuePathBytes = 260;

// Repeats of an event within the window, per process. Never held across file access.
struct AuditDedupMap {
    SRWLOCK lock = SRWLOCK_INIT;
    std::unordered_map<std::string, ULONGLONG> accepted;  // key -> GetTickCount64 of the accepted event

    // True when the event is new (and is now recorded); false for a repeat inside the window.
    bool Accept(const std::string &key, ULONGLONG now) {
        AcquireSRWLockExclusive(&lock);
        for (auto it = accepted.begin(); it != accepted.end();) {
            // A time ahead of now (the clock was set back) counts as expired rather than blocking for long.
            if (it->second > now || now - it->second >= kAuditDedupWindowMs)
                it = accepted.erase(it);
            else
                ++it;
        }
        bool fresh = accepted.emplace(key, now).second;
        ReleaseSRWLockExclusive(&lock);
        return fresh;
    }
};

AuditDedupMap &DedupMap() {
    static AuditDedupMap map;
    return map;
}

// Slots already said to be no file, per process, with what was in them: each is said once, not on every append or
// drain cycle, and again only when something else has taken its place.
struct NotAFileSlots {
    struct Seen {
        DWORD attributes;
        FILETIME created;
    };
    SRWLOCK lock = SRWLOCK_INIT;
    std::unordered_map<std::string, Seen> slots;

    // True when the slot was not noted yet or held something else.
    bool Note(const std::string &path, DWORD attributes, const FILETIME &created) {
        AcquireSRWLockExclusive(&lock);
        auto [it, fresh] = slots.try_emplace(path, Seen{attributes, created});
        const bool changed = !fresh && (it->second.attributes != attributes ||
                                        it->second.created.dwLowDateTime != created.dwLowDateTime ||
                                        it->second.created.dwHighDateTime != created.dwHighDateTime);
        if (changed) it->second = Seen{attributes, created};
        ReleaseSRWLockExclusive(&lock);
        return fresh || changed;
    }
    void Forget(const std::string &path) {
        AcquireSRWLockExclusive(&lock);
        slots.erase(path);
        ReleaseSRWLockExclusive(&lock);
    }
};

NotAFileSlots &NotAFile() {
    static NotAFileSlots slots;
    return slots;
}

std::string UtcTimestamp() {
    SYSTEMTIME st{};
    GetSystemTime(&st);
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond);
    return text;
}

// Whether a slot takes a record, by its name: a plain file below the limit, or no file yet. A slot that is not a
// file is said and passed over; its size (a directory's reads as 0) says nothing.
bool HasRoom(const std::string &path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if (!IsPlainFileAttributes(data.dwFileAttributes)) {
        NoteAuditQueueSlotNotAFile(path, data.dwFileAttributes, data.ftCreationTime);
        return false;
    }
    return ((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) < kAuditQueueFileLimitBytes;
}

// The path of a slot (0 the main file); empty when the name does not fit its buffer: a cut name would be some
// other file.
std::string SlotPath(const std::string &directory, int slot) {
    if (slot == 0) return directory + "\\" + kAuditQueueFileName;
    char name[kQueuePathBytes];
    int length = snprintf(name, sizeof name, "%s\\~tarnwick-audit-%d.jsonl", directory.c_str(), slot);
    if (length < 0 || static_cast<size_t>(length) >= sizeof name) return {};
    return name;
}

// The first slot from *slot on that takes a record, with *slot set to it; empty (and a log line) when none is left.
std::string SelectSlotFrom(const std::string &directory, int *slot) {
    for (; *slot <= kAuditQueueSlotCount; ++*slot) {
        const std::string path = SlotPath(directory, *slot);
        if (!path.empty() && HasRoom(path)) return path;
    }
    LogMessage(W("[AuditQueue] All queue file slots full \u2014 dropping event."));
    return {};
}

// Appends line (which ends in a line feed) to the open file. A file whose last byte is not a line feed (a writer
// died mid-record) gets one first, so the new record starts its own line.
bool AppendLine(HANDLE file, const std::string &line) {
    std::string out;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
        LARGE_INTEGER last{};
        last.QuadPart = -1;
        char tail = '\n';
        DWORD read = 0;
        if (SetFilePointerEx(file, last, nullptr, FILE_END) && ReadFile(file, &tail, 1, &read, nullptr) && read == 1 &&
            tail != '\n')
            out.push_back('\n');
    }
    out += line;
    DWORD done = 0;
    return WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &done, nullptr) && done == out.size();
}

}  // namespace

std::string GetLogDirectory() { return GetSettingValue(kValueLogDirectory); }

void NoteAuditQueueSlotNotAFile(const std::string &path, DWORD attributes, const FILETIME &created) {
    if (NotAFile().Note(path, attributes, created))
        LogMessage(W("[AuditQueue] Queue slot %S is not a plain file (a directory or a link); passing it over."),
                   path.c_str());
}

HANDLE OpenAuditQueueFile(const std::string &path, DWORD access, DWORD disposition, bool *notAFile) {
    NotAPlainFile held;
    HANDLE file = OpenPlainFile(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, notAFile, &held);
    if (*notAFile) NoteAuditQueueSlotNotAFile(path, held.attributes, held.created);
    if (file != INVALID_HANDLE_VALUE) NotAFile().Forget(path);
    return file;
}

std::string SelectAuditQueueFile(const std::string &directory) {
    int slot = 0;
    return SelectSlotFrom(directory, &slot);
}

void AppendAuditRecord(const std::string &auditTypeName, const std::string &userName, const std::string &description,
                       const std::string &dataText) {
    HANDLE mutex = nullptr;
    bool owned = false;
    try {
        const std::string directory = GetLogDirectory();
        if (directory.empty()) {
            LogMessage(W("[AuditQueue] LogDirectory not set \u2014 cannot enqueue audit event."));
            return;
        }
        json record = json::object();
        record["auditId"] = NewGuidString();
        record["auditTypeName"] = auditTypeName;
        record["createdDate"] = UtcTimestamp();
        if (!dataText.empty()) record["data"] = dataText;
        record["description"] = description;
        record["userName"] = userName;

        mutex = CreateMutexW(nullptr, FALSE, kAuditQueueMutexNameW);
        if (!mutex) {
            LogMessage(W("[AuditQueue] Failed to create/open named mutex."));
            return;
        }
        DWORD wait = WaitForSingleObject(mutex, kNamedMutexWaitMs);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
            LogMessage(W("[AuditQueue] Timed out waiting for queue mutex."));
            CloseHandle(mutex);
            return;
        }
        owned = true;

        CreateDirectoryA(directory.c_str(), nullptr);
        std::string line;
        // A slot found not to be a file when opened passes the record on to the next one.
        for (int slot = 0;; ++slot) {
            const std::string path = SelectSlotFrom(directory, &slot);
            if (path.empty()) break;
            if (line.empty()) {
                // Strict UTF-8: a record with invalid text throws here and is not written.
                line = record.dump(-1, ' ', false, json::error_handler_t::strict);
                line.push_back('\n');
            }
            bool notAFile = false;
            HANDLE file = OpenAuditQueueFile(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS, &notAFile);
            if (file == INVALID_HANDLE_VALUE) {
                if (notAFile) continue;
                LogMessage(W("[AuditQueue] Failed to open queue file for append."));
                break;
            }
            if (!AppendLine(file, line)) LogMessage(W("[AuditQueue] Exception while writing audit event."));
            CloseHandle(file);
            break;
        }
    } catch (...) {
        LogMessage(W("[AuditQueue] Exception while writing audit event."));
    }
    if (mutex) {
        if (owned) ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
}

void ReportAuditEvent(const std::string &auditTypeName, const std::string &userName, const std::string &provider,
                      const std::string &mode, const std::string &reason, const std::string &description,
                      const std::string &extraJson, bool deduplicate) {
    std::string dataText;
    try {
        const std::string key = auditTypeName + "|" + userName + "|" + provider + "|" + reason;
        const ULONGLONG now = GetTickCount64();
        if (deduplicate && !DedupMap().Accept(key, now)) return;

        json data = json::object();
        if (!extraJson.empty()) {
            json extra = json::parse(extraJson, nullptr, false);
            if (extra.is_object()) data = std::move(extra);
        }
        char machine[16] = {};
        DWORD size = sizeof machine;
        if (!GetComputerNameA(machine, &size)) machine[0] = 0;
        data["provider"] = provider;
        data["mode"] = mode;
        data["reason"] = reason;
        data["machine"] = std::string(machine);
        dataText = data.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return;  // out of memory building the data text: the event is lost, as any other failure
    }
    AppendAuditRecord(auditTypeName, userName, description, dataText);
}
