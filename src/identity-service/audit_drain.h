// The audit queue's reader: on every tenth worker pass one batch of up to 100 queued events goes to the server
// in a bulk upload. A batch leaves its file only once the server took it (or it is dropped for good), under the
// queue mutex the tiles' writers take too, so neither a failed upload nor a concurrent append loses a line. A cycle
// reads no more than a window of a file's head, whatever the file's size or content, so it never holds the mutex
// long enough for a writer to give up. A slot that holds no plain file (a directory or a link in a queue file's place)
// is passed over, never read, rewritten or deleted; a line dropped as bad is logged.
#pragma once

#include <windows.h>

#include <string>

inline constexpr int kAuditBatchLines = 100;
// The most of a queue file one cycle reads, and so the longest line it can take: a longer line is dropped, a
// window at a time. Every hold of the queue mutex is bounded by this much reading and writing.
inline constexpr DWORD kAuditDrainWindowBytes = 1048576;
inline constexpr int kAuditRejectionLimit = 5;
inline constexpr char kUnknownServerUserId[] = "00000000-0000-0000-0000-000000000000";

// One drain cycle.
void DrainAuditQueue();
// Fills the audit-type cache; on failure sets the cycles to skip.
void LoadAuditTypes();
// 0 for the main file, n for "~tarnwick-audit-n.jsonl", 0 for a name of another form.
int GetAuditQueueFileIndex(const std::string &path);
// The server's user id for a local user name; the all-zero id when unknown.
std::string GetServerUserId(const std::string &userName);
// Once at worker start: the files of the old offline-audit store.
void RemoveLegacyOfflineAuditFiles();
// Forgets the drainer's in-memory state (types, back-off, rejections, user ids), as a service restart does.
void ResetAuditDrainState();
