/*
 * Keeps the QR renderer's call log as a JSON-lines file under the given root. AppendRenderRecord
 * writes one RenderRecord per line, and ReadRenderRecords parses the lines back in order.
 * LastQrPayload scans that list from the end for the newest successful QR drawing.
 */
#include "qr_renderer_record.h"

#include <nlohmann/json.hpp>

#include "records/records.h"

namespace qr_renderer {

std::string RenderRecordPath(const std::string &pal_root) {
    return pal_root + "/standins/qr-renderer/rendered.jsonl";
}

std::vector<RenderRecord> ReadRenderRecords(const std::string &pal_root) {
    std::vector<RenderRecord> out;
    for (const std::string &line : records::ReadLines(RenderRecordPath(pal_root))) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        RenderRecord r;
        r.call = j.value("call", "");
        r.text = j.value("text", "");
        r.kind = j.value("kind", "");
        // A missing field takes its default, so a line without "ok" counts as successful.
        r.ok = j.value("ok", true);
        r.pid = j.value("pid", 0);
        out.push_back(std::move(r));
    }
    return out;
}

std::string LastQrPayload(const std::string &pal_root) {
    std::vector<RenderRecord> all = ReadRenderRecords(pal_root);
    // The backwards scan returns the newest match and passes over message images and failed draws.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->call == "image" && it->kind == "qr" && it->ok) return it->text;
    return std::string();
}

bool AppendRenderRecord(const std::string &pal_root, const RenderRecord &record) {
    nlohmann::json j = {{"call", record.call}, {"text", record.text}, {"kind", record.kind},
                        {"ok", record.ok},     {"pid", record.pid}};
    // The replace handler substitutes invalid UTF-8 in the text instead of throwing, so a record
    // is still written for undecodable input.
    return records::AppendLine(RenderRecordPath(pal_root),
                               j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace qr_renderer
