// Device registration on the identity server stand-in: POST /api/v1.4/user-devices.
//
// The route issues a user device id (an upper-case GUID), a device secret and the user's offline material,
// and remembers them in the server state so later features can read them back:
//   state["devices"][<user device id>] = {"userId", "deviceId", "deviceKey", "sessionId", "name", "deviceSecret",
//                                         "offlineSecret" (Base32 or null), "recoveryCodes" [..], "offlineLimit",
//                                         "registrations" (count)}
// A second registration of the same deviceId for the same userId keeps its user device id and secrets.
// Switches read from state["registration"] (all optional):
//   "offline": false        answer OfflineSecret null (offline sign-in off for the user)
//   "rotate_secrets": true  issue new device and offline secrets on a re-registration
//   "answer_patch": {...}   an RFC 7386 merge patch on the answer's JSON, e.g. {"Data": {"OfflineSecret":
//                           "ABCDEFGHIJKLMNO"}} (15 characters), {"Data": {"OfflineSecret": null}} (absent; "offline":
//                           false sends it as null), {"Data": {"OfflineLimit": 2.5}} or "5", {"Data": {"UserDeviceId":
//                           null}}, {"Success": false}
// Failures are injected with the server's fault API (path "/api/v1.4/user-devices").
#pragma once

#include "identity_server/server.h"

namespace identity_server {

inline constexpr char kUserDevicesPath[] = "/api/v1.4/user-devices";

void AddDeviceRoutes(Server &server);

}  // namespace identity_server
