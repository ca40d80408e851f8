// Audit queue writer: the tiles' audit events as one JSON line each in ~tarnwick-audit.jsonl (numbered
// siblings once it is full) in LogDirectory, under the named mutex the identity service's reader takes too.
#pragma once

#include <windows.h>

#include <string>

inline constexpr ULONGLONG kAuditQueueFileLimitBytes = 52428800;  // a file at or above this is full
inline constexpr int kAuditQueueSlotCount = 99;                   // ~tarnwick-audit-1.jsonl .. -99
inline constexpr ULONGLONG kAuditDedupWindowMs = 60000;

// Appends {"auditId","auditTypeName","createdDate","data"?,"description","userName"} and a line feed.
// All texts UTF-8; an empty dataText leaves "data" out. Failures are logged, never reported.
void AppendAuditRecord(const std::string &auditTypeName, const std::string &userName, const std::string &description,
                       const std::string &dataText);

// Builds the data object from the members of extraJson (when it is an object) plus provider, mode, reason and
// machine, which win; with deduplicate set, drops a repeat of type|user|provider|reason within a minute of
// the first accepted one. Then AppendAuditRecord.
void ReportAuditEvent(const std::string &auditTypeName, const std::string &userName, const std::string &provider,
                      const std::string &mode, const std::string &reason, const std::string &description,
                      const std::string &extraJson, bool deduplicate);

// The queue file that takes the next record: the main file while it is below the limit, else the first
// slot below it, passing over slots that are not files; empty (and a log line) when none is left.
std::string SelectAuditQueueFile(const std::string &directory);

// The LogDirectory setting; empty when missing.
std::string GetLogDirectory();

// ---- slots that are not files ----
// Anyone who may write in the log folder can put a directory, a link or another reparse point under a queue file's
// name. Such a slot is never opened through, written, read, truncated or deleted: writers take the next slot and the
// reader passes it over, and each process says once per slot that it is not a file.

// Opens the queue file as OpenPlainFile does (shared for reading and writing), saying a slot that holds
// something else than a plain file (*notAFile set); otherwise the open's error is the last error.
HANDLE OpenAuditQueueFile(const std::string &path, DWORD access, DWORD disposition, bool *notAFile);

// Says that a slot is not a plain file: once for what it holds (told apart by its attributes and creation time), not
// again until something else takes the slot.
void NoteAuditQueueSlotNotAFile(const std::string &path, DWORD attributes, const FILETIME &created);
