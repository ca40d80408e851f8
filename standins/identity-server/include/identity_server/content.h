// What the identity service downloads from the identity server stand-in and sends up: the branding image, files
// at any path, language packages and remote-trace uploads.
//
//   GET   /api/v1.4/branding          Data: state["branding"] (an object such as {"QrCodeWatermarkUrl":
//                                     "images/logo.png"}); Data {"QrCodeWatermarkUrl": ""} when none is set
//   GET   <path given to ServeFile>   the file's bytes and content type; no application check, also under /api/
//   GET   /api/v1.4/Languages?name=<code>&prefix=<prefix>
//                                     Data: [{"Name": code, "Values": [{"Key", "Value"}, ...]}] with the texts of
//                                     state["languages"][code] ({key: text}) whose keys begin with prefix, in key
//                                     order; Data [] for a language without texts
//   POST  /api/v1.5/trace/{id}/logs   body {traceId (= id), log, appName, hostname, name, type (a number)}, else
//                                     400; appended to state["traces"][id]["logs"]; answers {"success": true}
//   PATCH /api/v1.5/trace/{id}        body {traceId (= id), tracingState (a number)}, else 400; sets
//                                     state["traces"][id]["tracingState"]; answers {"success": true}
//
// Control API:
//   POST /control/branding            the Data object to serve, e.g. {"QrCodeWatermarkUrl": "..."}
//   POST /control/files               {"path", "content_type"?, "base64"} or {"path", "content_type"?, "text"}
//   POST /control/languages/{code}    {key: text, ...}: the language's texts (replacing earlier ones)
//   GET  /control/traces/{id}         state["traces"][id]; 404 when nothing was sent for it
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "identity_server/server.h"

namespace identity_server {

inline constexpr char kBrandingPath[] = "/api/v1.4/branding";
inline constexpr char kLanguagesPath[] = "/api/v1.4/Languages";
inline constexpr char kTraceLogsPath[] = "/api/v1.5/trace/{id}/logs";
inline constexpr char kTracePath[] = "/api/v1.5/trace/{id}";

void AddContentRoutes(Server &server);

void SetBranding(Server &server, const nlohmann::json &data);
// Serves bytes at path (GET, exact path) from now on; a second call for the same path replaces them.
void ServeFile(Server &server, const std::string &path, std::string bytes,
               const std::string &content_type = "application/octet-stream");
void SetLanguageTexts(Server &server, const std::string &code, const nlohmann::json &texts);
// state["traces"][id]: {"logs": [body, ...], "tracingState"?}; null when nothing was sent for the id.
nlohmann::json TraceRecord(const Server &server, const std::string &id);

}  // namespace identity_server
