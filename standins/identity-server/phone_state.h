// Pieces shared by the sign-in, push, unlock, second-factor and device routes: records in the state document,
// scripted answer changes and control bodies.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "identity_server/message_id.h"
#include "identity_server/server.h"

namespace identity_server::phone_state {

using json = nlohmann::json;

inline bool SameNoCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The member of obj (an object) named key without case; nullptr when there is none.
inline json *FindNoCase(json &obj, const std::string &key, std::string *found_key = nullptr) {
    if (!obj.is_object()) return nullptr;
    auto exact = obj.find(key);
    if (exact != obj.end()) {
        if (found_key) *found_key = key;
        return &*exact;
    }
    for (auto &[k, v] : obj.items()) {
        if (SameNoCase(k, key)) {
            if (found_key) *found_key = k;
            return &v;
        }
    }
    return nullptr;
}

// state[name] as an object, made when missing or of another type.
inline json &Section(json &state, const char *name) {
    if (!state.is_object()) state = json::object();
    json &s = state[name];
    if (!s.is_object()) s = json::object();
    return s;
}

// The user's record in state["users"] (names without case), made with a new UserId when missing.
inline json &UserRecord(json &state, const std::string &name) {
    json &users = Section(state, "users");
    json *u = FindNoCase(users, name);
    if (!u) u = &(users[name] = json::object());
    if (!u->is_object()) *u = json::object();
    if (!(*u)["UserId"].is_string()) (*u)["UserId"] = NewMessageId();
    return *u;
}

inline std::string Text(const json &obj, const char *name, const std::string &fallback = "") {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

inline std::string NowText() { return FormatUtc(std::chrono::system_clock::now()); }

// The answer with an RFC 7386 merge patch applied to its JSON body: how tests give an answer members of the wrong
// JSON type or take members away (null). A patch that is not an object, or a body that is not JSON, changes nothing.
inline Response Patched(Response r, const json &patch) {
    if (!patch.is_object() || patch.empty()) return r;
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return r;
    body.merge_patch(patch);
    r.body = body.dump();
    return r;
}

// A control route whose body is a JSON object (an empty body counts as {}); anything else answers 400.
inline Handler ControlJson(std::function<Response(const Request &, const json &)> fn) {
    return [fn = std::move(fn)](const Request &req) {
        json body = req.body.empty() ? json::object() : req.Json();
        if (!body.is_object()) return Response::Fail(400, "The body is not a JSON object.");
        try {
            return fn(req, body);
        } catch (const std::exception &e) {
            return Response::Fail(400, e.what());
        }
    };
}

}  // namespace identity_server::phone_state
