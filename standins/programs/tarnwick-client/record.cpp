/*
 * Turns tarnwick_client::Run records into JSON lines in the program's runs file and back.
 * AppendRun writes every field under the member name ReadRuns looks for, so the two round-trip.
 * ReadRuns gives a member missing from a line its zero or empty default.
 */
#include <nlohmann/json.hpp>

#include "records/records.h"
#include "tarnwick_client.h"

namespace tarnwick_client {
namespace {

std::string RunsPath(const std::string &pal_root) { return pal_root + "/standins/tarnwick-client/runs.jsonl"; }

}  // namespace

std::vector<Run> ReadRuns(const std::string &pal_root) {
    std::vector<Run> out;
    for (const std::string &line : records::ReadLines(RunsPath(pal_root))) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        // Lines that do not parse as objects are skipped, so a broken line does not hide the runs
        // after it.
        if (!j.is_object()) continue;
        Run r;
        r.pid = j.value("pid", 0);
        r.command_line = j.value("command_line", "");
        // Only the string elements of argv are kept, and a missing or non-array argv leaves the
        // list empty.
        if (j.contains("argv") && j["argv"].is_array())
            for (const auto &a : j["argv"])
                if (a.is_string()) r.argv.push_back(a.get<std::string>());
        r.url = j.value("url", "");
        r.title = j.value("title", "");
        r.mode = j.value("mode", "");
        r.seen = j.value("seen", "");
        r.answer = j.value("answer", "");
        out.push_back(std::move(r));
    }
    return out;
}

bool AppendRun(const std::string &pal_root, const Run &r) {
    nlohmann::json j = {{"pid", r.pid},   {"command_line", r.command_line}, {"argv", r.argv}, {"url", r.url},
                        {"title", r.title}, {"mode", r.mode},             {"seen", r.seen}, {"answer", r.answer}};
    // Characters that are not valid UTF-8 become U+FFFD rather than making dump throw.
    return records::AppendLine(RunsPath(pal_root), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tarnwick_client
