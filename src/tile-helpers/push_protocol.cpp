// The push protocol pieces the tiles share.
#include "push_protocol.h"

#include "identity_constants.h"
#include "settings_store.h"
#include "trace_log.h"

using json = nlohmann::json;

namespace {

// Empty when the name cannot be read; the buffer starts zeroed and size leaves its last byte
// untouched, so the copied name stays terminated.
std::string ComputerNameA() {
    char name[256] = {};
    DWORD size = sizeof name - 1;
    if (!GetComputerNameA(name, &size)) return std::string();
    return std::string(name);
}

// Walks Data in order and returns the Id of the first object whose Name equals name exactly,
// case-sensitively. A missing or non-array Data, or no match, gives an empty string. at throws
// when a matching entry has no Id, and get throws when Id is not a string.
std::string FindAuthenticatorId(const json &answer, const std::string &name) {
    auto data = answer.find("Data");
    if (data == answer.end() || !data->is_array()) return std::string();
    for (const json &entry : *data) {
        if (!entry.is_object()) continue;
        auto entryName = entry.find("Name");
        if (entryName != entry.end() && entryName->is_string() && entryName->get<std::string>() == name)
            return entry.at("Id").get<std::string>();
    }
    return std::string();
}

}  // namespace

// A floating code such as 499.0 counts as absent and gives 0, so it never matches
// kPushPendingCode.
long long PushAnswerCode(const json &answer) {
    auto it = answer.find("Code");
    return it != answer.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

std::string PushAnswerText(const json &answer, const char *member) {
    auto it = answer.find(member);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// deviceId and deviceKey both carry the machine device id. ordered_json keeps insertion order, and
// the members are inserted alphabetically, which gives the ascending order; dump(-1) writes no
// whitespace.
std::string PushRequestBody() {
    std::string deviceId = GetMachineDeviceId();
    nlohmann::ordered_json body;
    body["deviceId"] = deviceId;
    body["deviceKey"] = deviceId;
    body["deviceName"] = ComputerNameA();
    body["deviceType"] = "Computer";
    body["isPasswordless"] = true;
    body["userIp"] = GetLocalIpv4Address();
    // A computer name that is not valid UTF-8 is sent with replacement characters.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The comparison is case-sensitive: "service" is logged and replaced by "Mobile", while an empty
// value becomes "Mobile" with no log line.
std::string AuthenticatorInEffect(const WCHAR *logPrefix) {
    std::string name = GetSettingValue(kValueDefaultAuthenticator);
    if (name.empty()) return "Mobile";
    if (name != "Mobile" && name != "Service") {
        LogMessage(W("%sInvalid DefaultAuthenticator in registry: %S. Falling back to Mobile."), logPrefix, name.c_str());
        return "Mobile";
    }
    return name;
}

bool IsOptionsDataList(const json &answer) {
    auto data = answer.find("Data");
    return data == answer.end() || data->is_null() || data->is_array();
}

// An empty Data array is usable; a single entry that is not an object, or lacks a string Name,
// makes the whole answer unusable.
bool IsOptionsDataUsable(const json &answer) {
    if (!IsOptionsDataList(answer)) return false;
    auto data = answer.find("Data");
    if (data == answer.end() || data->is_null()) return true;
    for (const json &entry : *data) {
        if (!entry.is_object()) return false;
        auto name = entry.find("Name");
        if (name == entry.end() || !name->is_string()) return false;
    }
    return true;
}

// Example: name "Service" with only a Mobile entry returns that entry's Id. With name "Mobile" the
// second search is skipped, since it would repeat the first.
std::string ChoosePushAuthenticatorId(const json &answer, const std::string &name) {
    std::string id = FindAuthenticatorId(answer, name);
    if (id.empty() && name != "Mobile") id = FindAuthenticatorId(answer, "Mobile");
    return id;
}
