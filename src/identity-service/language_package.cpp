// Language package download.
#include "language_package.h"

#include <shlobj.h>

#include <nlohmann/json.hpp>

#include <exception>

#include "identity_constants.h"
#include "language_cache.h"
#include "server_calls.h"
#include "service_files.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

using json = nlohmann::json;

constexpr DWORD kLanguageTimeoutMs = 15000;

// An absent member gives the empty text; a non-string value makes get throw, which
// FetchLanguagePackage catches.
std::string MemberText(const json &object, const char *name) {
    auto it = object.find(name);
    return it == object.end() ? std::string() : it->get<std::string>();
}

// FormatMessageA ends its text with CR LF, trimmed below; when it yields nothing n is 0 and "error
// <code>" stands in.
std::string SystemMessage(DWORD error) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

// False for a missing setting, an unusable answer or a file failure; true when the package was
// saved, was unchanged, or the server sent no keys.
bool Fetch() {
    const std::string baseDirectory = GetSettingValue(kValueBaseDirectory);
    if (baseDirectory.empty()) {
        LogMessage(W("BaseDirectory is not set in the registry. Skipping language package fetch."));
        return false;
    }
    // The normalized code goes into both the query and the file name below.
    const std::string code = NormalizeLanguageCode(GetSettingValue(kValueLanguage));
    if (GetServiceValues().baseUrl.empty()) {
        LogMessage(W("BaseURL is not initialized. Skipping language package fetch."));
        return false;
    }
    ServerRequest request;
    request.path = "/v1.4/Languages?name=" + code + "&prefix=Sentrel";
    request.timeoutMs = kLanguageTimeoutMs;
    request.maxBytes = kLanguageAnswerMaxBytes;
    // Built only for the log lines; CallServer is given the path.
    const std::string url = GetServiceValues().baseUrl + request.path;
    LogMessage(W("Fetching language package from %S"), url.c_str());
    const ServerAnswer answer = CallServer(request);
    if (answer.status != 200) {
        LogMessage(W("Language endpoint returned status %d"), static_cast<int>(answer.status));
        return false;
    }
    if (answer.tooLarge) {
        LogMessage(W("Language response size exceeds maximum limit: %zu bytes (max: %d bytes). URL: %S"),
                   answer.refusedBytes, static_cast<int>(kLanguageAnswerMaxBytes), url.c_str());
        return false;
    }
    json body;
    try {
        body = json::parse(answer.body);
    } catch (const json::parse_error &e) {
        LogMessage(W("Failed to parse language response JSON: %S"), e.what());
        return false;
    }
    if (!body.is_object()) throw std::runtime_error("language response is not a JSON object");
    auto success = body.find("Success");
    if (success == body.end() || !success->get<bool>()) {
        LogMessage(W("Language response Success flag is false."));
        return false;
    }
    auto data = body.find("Data");
    if (data == body.end() || !data->is_array() || data->empty()) {
        LogMessage(W("Language response does not contain Data array."));
        return false;
    }
    // Only the first Data entry is used.
    const json &first = (*data)[0];
    auto values = first.is_object() ? first.find("Values") : first.end();
    if (!first.is_object() || values == first.end() || !values->is_array()) {
        LogMessage(W("Language response Data[0] does not contain Values array."));
        return false;
    }
    std::map<std::string, std::string> texts;
    // Entries with an empty or missing Key are dropped; a repeated Key keeps its last Value.
    for (const json &entry : *values) {
        const std::string key = MemberText(entry, "Key");
        if (!key.empty()) texts[key] = MemberText(entry, "Value");
    }
    // Nothing to write, yet reported as success, so an existing package file stays as it is.
    if (texts.empty()) {
        LogMessage(W("Language map is empty after processing response."));
        return true;
    }
    const std::string directory = baseDirectory + "\\" + kLanguagesDirectory;
    // Creates any missing parent directories; a directory that already exists is not an error.
    const int made = SHCreateDirectoryExA(nullptr, directory.c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) {
        LogMessage(W("Failed to create language directory: %S"), SystemMessage(static_cast<DWORD>(made)).c_str());
        return false;
    }
    const std::string text = SerializeLanguagePackage(texts);
    const std::string path = directory + "\\" + code + ".json";
    std::string current;
    // Identical bytes are not rewritten, avoiding a needless replace of the file.
    if (ReadFileBytes(path, &current) && current == text) {
        LogMessage(W("Language package unchanged: %S"), path.c_str());
        return true;
    }
    // Writing a temporary file and then moving it over the target means a reader finds either the
    // old or the new package whole, never a half-written one.
    const std::string temporary = path + ".tmp";
    if (!WriteFileBytes(temporary, text)) {
        LogMessage(W("Failed to open temp language file for writing: %S"), temporary.c_str());
        DeleteFileA(temporary.c_str());
        return false;
    }
    if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        LogMessage(W("Failed to replace language file atomically: %S"), SystemMessage(GetLastError()).c_str());
        DeleteFileA(temporary.c_str());
        return false;
    }
    LogMessage(W("Language package saved to %S"), path.c_str());
    return true;
}

}  // namespace

std::string SerializeLanguagePackage(const std::map<std::string, std::string> &texts) {
    json object = json::object();
    for (const auto &[key, text] : texts) object[key] = text;  // json objects keep their keys sorted by bytes
    // Two-space indentation, non-ASCII kept as UTF-8 instead of escaped, and the strict handler
    // throws on invalid UTF-8 rather than writing it.
    return object.dump(2, ' ', false, json::error_handler_t::strict);
}

bool FetchLanguagePackage() {
    // Any exception, such as a type error from get, becomes false.
    try {
        return Fetch();
    } catch (const std::exception &e) {
        LogMessage(W("Exception while fetching language package: %S"), e.what());
    } catch (...) {
        LogMessage(W("Unknown exception while fetching language package"));
    }
    return false;
}
