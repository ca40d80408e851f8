// The QR renderer component's record of calls: $PAL_ROOT/standins/qr-renderer/rendered.jsonl, one JSON
// object per line {"call":"image"|"expand"|"sessions","text":...,"kind":"qr"|"message"|"user","ok":bool,"pid":N}. Lines
// are appended whole (one O_APPEND write), so several threads and processes may record at once.
#pragma once

#include <string>
#include <vector>

namespace qr_renderer {

struct RenderRecord {
    std::string call;  // "image" (GenerateImage), "expand" (ShowExpanded) or "sessions" (ShowSessions)
    std::string text;  // the text the caller passed, UTF-8
    std::string kind;  // "user" for ShowSessions; "message" for text starting with "message::"; else "qr"
    bool ok = true;    // false when the call failed (fault switch, bad arguments)
    int pid = 0;
};

std::string RenderRecordPath(const std::string &pal_root);
// All records in order; lines that do not parse are skipped. Empty when nothing was recorded.
std::vector<RenderRecord> ReadRenderRecords(const std::string &pal_root);
// The text of the last QR code the component drew successfully (what a phone would scan); empty if none.
std::string LastQrPayload(const std::string &pal_root);
// Appends one record (creating the folders). False when the file cannot be written.
bool AppendRenderRecord(const std::string &pal_root, const RenderRecord &record);

}  // namespace qr_renderer
