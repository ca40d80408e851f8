// The control's record of navigations: one JSON object per line, appended whole.
#include <nlohmann/json.hpp>

#include "records/records.h"
#include "web_browser.h"

namespace web_browser {

// Reading and appending both go through this path, so readers and writers meet at one file.
std::string NavigationRecordPath(const std::string &pal_root) {
    return pal_root + "/standins/web-browser/navigations.jsonl";
}

std::vector<NavigationRecord> ReadNavigationRecords(const std::string &pal_root) {
    std::vector<NavigationRecord> out;
    for (const std::string &line : records::ReadLines(NavigationRecordPath(pal_root))) {
        // With exceptions off, a malformed or half-written line parses to a discarded value, which
        // the object check skips.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        NavigationRecord r;
        // Missing keys take these defaults, so a line with fewer fields still reads.
        r.event = j.value("event", "");
        r.url = j.value("url", "");
        r.flags_vt = j.value("flags_vt", 0);
        // 0LL makes the value read as long long, so flags wider than an int survive.
        r.flags = j.value("flags", 0LL);
        r.headers_vt = j.value("headers_vt", 0);
        r.headers = j.value("headers", "");
        r.status = j.value("status", 0);
        r.pid = j.value("pid", 0);
        out.push_back(std::move(r));
    }
    return out;
}

bool AppendNavigationRecord(const std::string &pal_root, const NavigationRecord &r) {
    nlohmann::json j = {{"event", r.event},       {"url", r.url},           {"flags_vt", r.flags_vt},
                        {"flags", r.flags},       {"headers_vt", r.headers_vt}, {"headers", r.headers},
                        {"status", r.status},     {"pid", r.pid}};
    // dump(-1) writes compact JSON with newlines escaped, so each record stays on one line;
    // invalid UTF-8 is replaced rather than thrown on.
    return records::AppendLine(NavigationRecordPath(pal_root),
                               j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace web_browser
