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
// slot below it; empty (and a log line) when all are full.
std::string SelectAuditQueueFile(const std::string &directory);

// The LogDirectory setting; empty when missing.
std::string GetLogDirectory();
