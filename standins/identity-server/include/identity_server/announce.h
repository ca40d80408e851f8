// The headers of the lock-status answer that announce updates to the identity service: language and branding
// versions, a trace request with its collection window, and the device policy. They are kept in
// state["announce"] ({header name: value}), which the lock-status route sends with every answer
// (AnnouncedHeaders); an empty value withdraws a header.
//
// Control API: POST /control/announce  {header name: value or null, ...}: merged; null or "" withdraws.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "identity_server/server.h"

namespace identity_server {

inline constexpr char kLanguageVersionHeader[] = "Tarnwick-Language-Version";
inline constexpr char kBrandingVersionHeader[] = "Tarnwick-Branding-Version";
inline constexpr char kTraceIdHeader[] = "Tarnwick-Trace-Id";
inline constexpr char kTraceServerTimeUtcHeader[] = "Tarnwick-Trace-ServerTimeUTC";
inline constexpr char kTraceServerTimeLocalHeader[] = "Tarnwick-Trace-ServerTimeLocal";
inline constexpr char kTraceStartHeader[] = "Tarnwick-Trace-CollectionStartTimeUTC";
inline constexpr char kTraceEndHeader[] = "Tarnwick-Trace-CollectionEndTimeUTC";
inline constexpr char kDevicePolicyIdHeader[] = "Tarnwick-Device-Policy-Id";
inline constexpr char kDevicePolicyVersionHeader[] = "Tarnwick-Device-Policy-Version";

// A trace request; times as "YYYY-MM-DDThh:mm:ss" (UTC), empty ones are not sent.
struct TraceAnnouncement {
    std::string id;
    std::string start_utc;
    std::string end_utc;
    std::string server_time_utc;
    std::string server_time_local;
};

void AddAnnounceRoutes(Server &server);

// Sets (or, with "", withdraws) one announced header.
void Announce(Server &server, const std::string &header, const std::string &value);
void AnnounceLanguageVersion(Server &server, const std::string &version);
void AnnounceBrandingVersion(Server &server, const std::string &version);
void AnnounceDevicePolicy(Server &server, const std::string &id, const std::string &version);
// Sets all five trace headers (withdrawing those left empty).
void AnnounceTrace(Server &server, const TraceAnnouncement &trace);
void WithdrawAnnouncements(Server &server);

// The headers announced in a state document, for the lock-status answer.
Headers AnnouncedHeaders(const nlohmann::json &state);

}  // namespace identity_server
