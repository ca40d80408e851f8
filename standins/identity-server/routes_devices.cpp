// POST /api/v1.4/user-devices: registers a computer for a user and hands out the user's offline material.
#include "identity_server/devices.h"
#include "phone_state.h"

#include <cctype>
#include <cstdio>
#include <random>
#include <string>

namespace identity_server {
namespace {

// Draws each character independently and uniformly from alphabet through a per-thread
// random_device, so characters may repeat.
std::string RandomText(const char *alphabet, size_t alphabetSize, size_t length) {
    static thread_local std::random_device device;
    std::uniform_int_distribution<size_t> pick(0, alphabetSize - 1);
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[pick(device)];
    return text;
}

std::string NewGuid() {
    // 32 uppercase hex characters are grouped 8-4-4-4-12 with hyphens, giving a 36-character
    // identifier.
    const std::string hex = RandomText("0123456789ABCDEF", 16, 32);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// 160 bits in Base32 (A-Z, 2-7), as authenticator apps take them.
std::string NewOfflineSecret() { return RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 32, 32); }
// 64 hex characters, 256 random bits.
std::string NewDeviceSecret() { return RandomText("0123456789abcdef", 16, 64); }

// Five codes of eight digits each; leading zeros are kept because the codes are text.
nlohmann::json NewRecoveryCodes() {
    nlohmann::json codes = nlohmann::json::array();
    for (int i = 0; i < 5; ++i) codes.push_back(RandomText("0123456789", 10, 8));
    return codes;
}

// Missing or non-string members read as the empty string.
std::string Text(const nlohmann::json &body, const char *name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response RegisterDevice(Server &server, const Request &req) {
    const nlohmann::json body = req.Json();
    if (!body.is_object()) return Response::Fail(400, "The request body is not a JSON object.");
    // These five must be present as strings, though only userId and deviceId must also be
    // non-empty.
    for (const char *name : {"userId", "deviceId", "deviceKey", "sessionId", "name"}) {
        auto it = body.find(name);
        if (it == body.end() || !it->is_string()) return Response::Fail(400, std::string("Missing ") + name + ".");
    }
    const std::string userId = Text(body, "userId");
    const std::string deviceId = Text(body, "deviceId");
    if (userId.empty() || deviceId.empty()) return Response::Fail(400, "userId and deviceId are required.");

    nlohmann::json data, patch;
    server.UpdateState([&](nlohmann::json &state) {
        if (!state.is_object()) state = nlohmann::json::object();
        nlohmann::json &devices = state["devices"];
        if (!devices.is_object()) devices = nlohmann::json::object();
        // Switches come from state.registration: offline defaults to true, rotate_secrets to
        // false, and answer_patch to null. A registration value that is not an object leaves
        // offline on and no patch.
        const nlohmann::json switches = state.value("registration", nlohmann::json::object());
        const bool offline = !switches.is_object() || switches.value("offline", true);
        const bool rotate = switches.is_object() && switches.value("rotate_secrets", false);
        if (switches.is_object()) patch = switches.value("answer_patch", nlohmann::json());

        std::string userDeviceId;
        // A computer is identified by the pair of userId and deviceId; re-registering the same
        // pair reuses its UserDeviceId.
        for (auto &[id, device] : devices.items()) {
            if (device.is_object() && device.value("userId", "") == userId && device.value("deviceId", "") == deviceId) {
                userDeviceId = id;
                break;
            }
        }
        const bool known = !userDeviceId.empty();
        if (!known) userDeviceId = NewGuid();
        nlohmann::json &device = devices[userDeviceId];
        if (!device.is_object()) device = nlohmann::json::object();
        // A known device keeps its secrets unless rotation is on or the secret is missing. An
        // offline secret that was cleared to null is regenerated the next time offline is on.
        if (!known || rotate || !device.contains("deviceSecret")) device["deviceSecret"] = NewDeviceSecret();
        if (!known || rotate || !device["offlineSecret"].is_string()) device["offlineSecret"] = NewOfflineSecret();
        // With offline off, the secret is still generated first and then cleared, so the answer
        // carries a null OfflineSecret.
        if (!offline) device["offlineSecret"] = nullptr;
        // Recovery codes and the offline limit are renewed on every registration, whether the
        // device is known or not.
        device["recoveryCodes"] = NewRecoveryCodes();
        device["offlineLimit"] = 10;
        // Optional fields absent from the body are stored as empty strings, overwriting earlier
        // values.
        for (const char *name : {"userId", "deviceId", "deviceKey", "sessionId", "name", "userIp", "osName",
                                 "osVersion", "appVersion"})
            device[name] = Text(body, name);
        device["registrations"] = device.value("registrations", 0) + 1;

        data = {{"UserDeviceId", userDeviceId},
                {"SessionId", device["sessionId"]},
                {"DeviceSecret", device["deviceSecret"]},
                {"OfflineSecret", device["offlineSecret"]},
                {"RecoveryCodes", device["recoveryCodes"]},
                {"OfflineLimit", device["offlineLimit"]}};
    });
    // The answer is built inside the update from the stored device; answer_patch is then applied
    // to the response outside it.
    return phone_state::Patched(Response::Ok(data), patch);
}

}  // namespace

void AddDeviceRoutes(Server &server) {
    server.Route("POST", kUserDevicesPath, [&server](const Request &req) { return RegisterDevice(server, req); });
}

}  // namespace identity_server
