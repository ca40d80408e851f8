// Branding, files at any path, language packages and remote-trace uploads.
#include "identity_server/content.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "phone_state.h"

namespace identity_server {
namespace {

using json = nlohmann::json;
using namespace phone_state;

// Decodes strictly padded Base64 through OpenSSL's block decoder, which writes three bytes per
// four input characters, padding included; the trailing '=' count is then cut off. Example: a
// 4-character input ending in one '=' yields n = 3 and pad = 1, so 2 bytes are kept.
std::string DecodeBase64(const std::string &text) {
    // A length that is not a multiple of four is refused up front; an empty string passes and
    // decodes to empty.
    if (text.size() % 4 != 0) throw std::invalid_argument("base64 is not padded Base64");
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    // A negative result means the input held characters outside the Base64 alphabet.
    if (n < 0) throw std::invalid_argument("base64 is not Base64");
    size_t pad = 0;
    // Counts at most two trailing '=' characters, the most that valid padding allows.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Serves the stored branding object as is; until SetBranding stores an object, the answer is a
// single empty QrCodeWatermarkUrl.
Response Branding(Server &server) {
    const json state = server.State();
    if (state.is_object() && state.contains("branding") && state["branding"].is_object())
        return Response::Ok(state["branding"]);
    return Response::Ok({{"QrCodeWatermarkUrl", ""}});
}

// name is required and looks up state.languages[name]. prefix filters keys by their leading text,
// and an absent or empty prefix keeps every key. An unknown language, or one stored as a
// non-object, answers 200 with an empty array rather than an error.
Response Languages(Server &server, const Request &req) {
    auto name = req.query.find("name");
    auto prefix_it = req.query.find("prefix");
    if (name == req.query.end() || name->second.empty()) return Response::Fail(400, "name is required.");
    const std::string prefix = prefix_it == req.query.end() ? "" : prefix_it->second;
    const json state = server.State();
    json texts;
    if (state.is_object() && state.contains("languages") && state["languages"].is_object()) {
        const json &languages = state["languages"];
        auto it = languages.find(name->second);
        if (it != languages.end()) texts = *it;
    }
    if (!texts.is_object()) return Response::Ok(json::array());
    json values = json::array();
    // rfind(prefix, 0) only tests position 0, so it acts as a starts-with check: prefix "Btn."
    // keeps "Btn.Ok" but not "Menu.Btn.Ok".
    for (const auto &[key, text] : texts.items())
        if (key.rfind(prefix, 0) == 0) values.push_back({{"Key", key}, {"Value", text}});
    // The result is a one-element array holding the requested name and its matching key/value
    // pairs.
    return Response::Ok(json::array({{{"Name", name->second}, {"Values", values}}}));
}

bool HasString(const json &body, const char *name) { return body.contains(name) && body[name].is_string(); }

Response TraceAnswer() { return Response::Json(200, json{{"success", true}, {"message", ""}}); }

Response TraceLogs(Server &server, const Request &req) {
    const std::string id = req.captures.at("id");
    const json body = req.Json();
    // The body's traceId must equal the id in the path, every text member must be a string, and
    // type must be an integer. Any mismatch is a 400, and nothing is stored.
    bool ok = body.is_object() && HasString(body, "traceId") && body["traceId"] == id;
    for (const char *name : {"log", "appName", "hostname", "name"}) ok = ok && HasString(body, name);
    ok = ok && body.contains("type") && body["type"].is_number_integer();
    if (!ok) return Response::Fail(400, "Expected {traceId, log, appName, hostname, name, type}.");
    server.UpdateState([&](json &state) {
        json &trace = Section(state, "traces")[id];
        if (!trace.is_object()) trace = json::object();
        // Each accepted upload is appended whole to the trace's logs, in arrival order, alongside
        // any tracingState set for the same id.
        if (!trace["logs"].is_array()) trace["logs"] = json::array();
        trace["logs"].push_back(body);
    });
    return TraceAnswer();
}

Response TraceState(Server &server, const Request &req) {
    const std::string id = req.captures.at("id");
    const json body = req.Json();
    // Only the latest tracingState is kept; it overwrites the earlier value and leaves uploaded
    // logs alone.
    if (!body.is_object() || !HasString(body, "traceId") || body["traceId"] != id || !body.contains("tracingState") ||
        !body["tracingState"].is_number_integer())
        return Response::Fail(400, "Expected {traceId, tracingState}.");
    server.UpdateState([&](json &state) {
        json &trace = Section(state, "traces")[id];
        if (!trace.is_object()) trace = json::object();
        trace["tracingState"] = body["tracingState"];
    });
    return TraceAnswer();
}

}  // namespace

// Replaces the whole branding value; a non-object is stored, but Branding then keeps serving the
// default.
void SetBranding(Server &server, const json &data) {
    server.UpdateState([&](json &state) {
        if (!state.is_object()) state = json::object();
        state["branding"] = data;
    });
}

// The bytes are moved into the handler, which copies them into every response; the route answers
// any request to path without reading it.
void ServeFile(Server &server, const std::string &path, std::string bytes, const std::string &content_type) {
    server.PublicRoute("GET", path, [bytes = std::move(bytes), content_type](const Request &) {
        Response r;
        r.body = bytes;
        r.content_type = content_type;
        return r;
    });
}

// Replaces the entire text map for code rather than merging into it.
void SetLanguageTexts(Server &server, const std::string &code, const json &texts) {
    if (!texts.is_object()) throw std::invalid_argument("texts is an object {key: text}");
    server.UpdateState([&](json &state) { Section(state, "languages")[code] = texts; });
}

// Returns null both when no traces section exists and when this id was never sent, which the
// control route turns into a 404.
json TraceRecord(const Server &server, const std::string &id) {
    const json state = server.State();
    if (!state.is_object() || !state.contains("traces") || !state["traces"].is_object()) return nullptr;
    auto it = state["traces"].find(id);
    return it == state["traces"].end() ? json() : *it;
}

void AddContentRoutes(Server &server) {
    server.Route("GET", kBrandingPath, [&server](const Request &) { return Branding(server); });
    server.Route("GET", kLanguagesPath, [&server](const Request &req) { return Languages(server, req); });
    server.Route("POST", kTraceLogsPath, [&server](const Request &req) { return TraceLogs(server, req); });
    server.Route("PATCH", kTracePath, [&server](const Request &req) { return TraceState(server, req); });

    server.ControlRoute("POST", "/control/branding", ControlJson([&server](const Request &, const json &b) {
        SetBranding(server, b);
        return Response::Ok(b);
    }));
    server.ControlRoute("POST", "/control/files", ControlJson([&server](const Request &, const json &b) {
        const std::string path = b.at("path").get<std::string>();
        if (path.empty() || path[0] != '/') throw std::invalid_argument("path begins with /");
        // base64 wins when both members are given; with neither, at("text") throws and no route is
        // added.
        std::string bytes = b.contains("base64") ? DecodeBase64(b.at("base64").get<std::string>())
                                                 : b.at("text").get<std::string>();
        // The size is taken here because bytes is moved into ServeFile on the next line and is
        // empty afterwards.
        const size_t size = bytes.size();
        ServeFile(server, path, std::move(bytes), b.value("content_type", std::string("application/octet-stream")));
        return Response::Ok({{"path", path}, {"bytes", size}});
    }));
    server.ControlRoute("POST", "/control/languages/{code}", ControlJson([&server](const Request &req, const json &b) {
        SetLanguageTexts(server, req.captures.at("code"), b);
        // Reports the number of keys stored for the language.
        return Response::Ok({{"texts", b.size()}});
    }));
    server.ControlRoute("GET", "/control/traces/{id}", [&server](const Request &req) {
        json record = TraceRecord(server, req.captures.at("id"));
        if (record.is_null()) return Response::Fail(404, "Nothing was sent for this trace.", 404);
        return Response::Json(200, record);
    });
}

}  // namespace identity_server
