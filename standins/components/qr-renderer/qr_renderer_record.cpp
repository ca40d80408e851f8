#include "qr_renderer_record.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace qr_renderer {

std::string RenderRecordPath(const std::string &pal_root) {
    return pal_root + "/standins/qr-renderer/rendered.jsonl";
}

std::vector<RenderRecord> ReadRenderRecords(const std::string &pal_root) {
    std::vector<RenderRecord> out;
    std::ifstream in(RenderRecordPath(pal_root));
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        RenderRecord r;
        r.call = j.value("call", "");
        r.text = j.value("text", "");
        r.kind = j.value("kind", "");
        r.ok = j.value("ok", true);
        r.pid = j.value("pid", 0);
        out.push_back(std::move(r));
    }
    return out;
}

std::string LastQrPayload(const std::string &pal_root) {
    std::vector<RenderRecord> all = ReadRenderRecords(pal_root);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->call == "image" && it->kind == "qr" && it->ok) return it->text;
    return std::string();
}

bool AppendRenderRecord(const std::string &pal_root, const RenderRecord &record) {
    const std::string path = RenderRecordPath(pal_root);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    nlohmann::json j = {{"call", record.call}, {"text", record.text}, {"kind", record.kind},
                        {"ok", record.ok},     {"pid", record.pid}};
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(line.size());
}

}  // namespace qr_renderer
