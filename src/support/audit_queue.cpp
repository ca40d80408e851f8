// Audit queue writer.
#include "audit_queue.h"

#include <stdio.h>

#include <exception>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "identity_constants.h"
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

std::string UtcTimestamp() {
    SYSTEMTIME st{};
    GetSystemTime(&st);
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond);
    return text;
}

// Size of a queue file; a missing file is empty. False when the size cannot be learned.
bool QueueFileSize(const std::string &path, ULONGLONG *size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        *size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        return true;
    }
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        *size = 0;
        return true;
    }
    return false;
}

bool HasRoom(const std::string &path) {
    ULONGLONG size = 0;
    return QueueFileSize(path, &size) && size < kAuditQueueFileLimitBytes;
}

// Appends line (which ends in a line feed) to the file. A file whose last byte is not a line feed (a writer
// died mid-record) gets one first, so the new record starts its own line. False when it cannot be opened.
bool AppendLine(const std::string &path, const std::string &line, bool *written) {
    *written = false;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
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
    *written = WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &done, nullptr) && done == out.size();
    CloseHandle(file);
    return true;
}

}  // namespace

std::string GetLogDirectory() { return GetSettingValue(kValueLogDirectory); }

std::string SelectAuditQueueFile(const std::string &directory) {
    std::string main = directory + "\\" + kAuditQueueFileName;
    if (HasRoom(main)) return main;
    for (int slot = 1; slot <= kAuditQueueSlotCount; ++slot) {
        char name[kQueuePathBytes];
        int length = snprintf(name, sizeof name, "%s\\~tarnwick-audit-%d.jsonl", directory.c_str(), slot);
        // A name that does not fit is not a slot: a cut name would be some other file.
        if (length < 0 || static_cast<size_t>(length) >= sizeof name) continue;
        if (HasRoom(name)) return name;
    }
    LogMessage(W("[AuditQueue] All queue file slots full \u2014 dropping event."));
    return {};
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
        const std::string path = SelectAuditQueueFile(directory);
        if (!path.empty()) {
            // Strict UTF-8: a record with invalid text throws here and is not written.
            std::string line = record.dump(-1, ' ', false, json::error_handler_t::strict);
            line.push_back('\n');
            bool written = false;
            if (!AppendLine(path, line, &written))
                LogMessage(W("[AuditQueue] Failed to open queue file for append."));
            else if (!written)
                LogMessage(W("[AuditQueue] Exception while writing audit event."));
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
