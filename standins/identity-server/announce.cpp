// The announced-update headers of the lock-status answer, kept in state["announce"].
#include "identity_server/announce.h"

#include "phone_state.h"

namespace identity_server {

using json = nlohmann::json;

void Announce(Server &server, const std::string &header, const std::string &value) {
    // Runs under the state lock, so reading the section and changing it happen in one step.
    server.UpdateState([&](json &state) {
        json &announce = phone_state::Section(state, "announce");
        // An empty value removes the header, so setting and withdrawing share this one path.
        if (value.empty()) announce.erase(header);
        else announce[header] = value;
    });
}

void AnnounceLanguageVersion(Server &server, const std::string &version) {
    Announce(server, kLanguageVersionHeader, version);
}

void AnnounceBrandingVersion(Server &server, const std::string &version) {
    Announce(server, kBrandingVersionHeader, version);
}

void AnnounceDevicePolicy(Server &server, const std::string &id, const std::string &version) {
    Announce(server, kDevicePolicyIdHeader, id);
    Announce(server, kDevicePolicyVersionHeader, version);
}

void AnnounceTrace(Server &server, const TraceAnnouncement &trace) {
    Announce(server, kTraceIdHeader, trace.id);
    Announce(server, kTraceStartHeader, trace.start_utc);
    Announce(server, kTraceEndHeader, trace.end_utc);
    Announce(server, kTraceServerTimeUtcHeader, trace.server_time_utc);
    Announce(server, kTraceServerTimeLocalHeader, trace.server_time_local);
}

void WithdrawAnnouncements(Server &server) {
    server.UpdateState([](json &state) {
        // Erasing by key throws on a non-object, so a state that is not an object is left as it
        // is.
        if (state.is_object()) state.erase("announce");
    });
}

Headers AnnouncedHeaders(const json &state) {
    Headers headers;
    // These checks come before state["announce"] is read, because const operator[] must not be
    // used with a missing key. With no section, there are no headers.
    if (!state.is_object() || !state.contains("announce") || !state["announce"].is_object()) return headers;
    for (const auto &[name, value] : state["announce"].items())
        if (value.is_string() && !value.get<std::string>().empty()) headers.emplace(name, value.get<std::string>());
    return headers;
}

void AddAnnounceRoutes(Server &server) {
    server.ControlRoute("POST", "/control/announce", phone_state::ControlJson([&server](const Request &, const json &b) {
        for (const auto &[name, value] : b.items()) {
            // Members are applied in order as they are checked, so those before a bad member are
            // already announced when the exception is thrown.
            if (!value.is_null() && !value.is_string()) throw std::invalid_argument(name + " is a text or null");
            Announce(server, name, value.is_string() ? value.get<std::string>() : std::string());
        }
        // Answers with the whole announce section after the merge, or an empty object when nothing
        // is announced.
        return Response::Ok(server.State().value("announce", json::object()));
    }));
}

}  // namespace identity_server
