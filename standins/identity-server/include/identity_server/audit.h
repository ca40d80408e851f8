// The audit upload of the identity service on the identity server stand-in.
//
//   GET  /api/v1.4/audit-types   Data: [{"Name", "AuditTypeId"}, ...] from state["audit"]["types"], or the
//                                types the tiles write (kDefaultAuditTypes) when none are set
//   POST /api/v1.4/audit/bulk    body: a JSON array of items, each with the string members AuditId, AuditTypeId,
//                                UserId, ActorUserId, Description, Data and CreatedDate, AuditTypeId one of the
//                                served types; anything else answers 400 and keeps nothing. A pending failure
//                                answers its status (Success false); a pending rejection answers 200 with
//                                Success false and the reason as Message; neither keeps anything. Otherwise every
//                                item is appended, in order, to state["audit"]["accepted"] and the answer is
//                                200 Success true with Data {"Accepted": n}.
//
//   state["audit"]["types"]  = [{"Name", "AuditTypeId"}, ...]
//   state["audit"]["reject"] = {"times": n, "reason": text}   (times 0: until changed)
//   state["audit"]["fail"]   = {"times": n, "status": 500}
//
// Control API:
//   POST   /control/audit/types      {"types": [{"Name", "AuditTypeId"}, ...]}
//   POST   /control/audit/reject     {"times"?, "reason"?}
//   POST   /control/audit/fail       {"times"?, "status"?}
//   GET    /control/audit/accepted   {"accepted": [item, ...]}; DELETE forgets them
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity_server/server.h"

namespace identity_server {

inline constexpr char kAuditTypesPath[] = "/api/v1.4/audit-types";
inline constexpr char kAuditBulkPath[] = "/api/v1.4/audit/bulk";

// Name and id of each audit type the tiles write.
extern const std::vector<std::pair<std::string, std::string>> kDefaultAuditTypes;

void AddAuditRoutes(Server &server);

void SetAuditTypes(Server &server, const nlohmann::json &types);
// The next `times` bulk uploads (0: all until changed) are rejected with reason, or fail with status.
void RejectAuditBatches(Server &server, int times, const std::string &reason = "Audit batch rejected.");
void FailAuditBatches(Server &server, int times, int status = 500);
// Every item accepted so far, in the order received.
std::vector<nlohmann::json> AcceptedAuditItems(const Server &server);
void ForgetAcceptedAuditItems(Server &server);

}  // namespace identity_server
