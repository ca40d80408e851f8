// Audit types and the bulk audit upload: every accepted item is kept, so a test can count what arrived.
#include "identity_server/audit.h"

#include "phone_state.h"

namespace identity_server {

// These pairs are served and checked only while the state has no audit.types array; once
// SetAuditTypes stores a list, they are no longer consulted.
const std::vector<std::pair<std::string, std::string>> kDefaultAuditTypes = {
    {"USER_LOGIN_SUCCESS", "6a1f0c2e-0001-4c3b-9a51-5e17a0c40001"},
    {"USER_LOGIN_ERROR", "6a1f0c2e-0002-4c3b-9a51-5e17a0c40002"},
    {"USER_LOGIN_SUCCESS_WITH_MFA", "6a1f0c2e-0003-4c3b-9a51-5e17a0c40003"},
    {"USER_LOGIN_ERROR_WITH_MFA", "6a1f0c2e-0004-4c3b-9a51-5e17a0c40004"},
    {"CP_OFFLINE_AUTH_LOCKED", "6a1f0c2e-0005-4c3b-9a51-5e17a0c40005"},
    {"CP_ENROLLMENT_COMPLETED", "6a1f0c2e-0006-4c3b-9a51-5e17a0c40006"},
    {"CP_ENROLLMENT_FAILED", "6a1f0c2e-0007-4c3b-9a51-5e17a0c40007"},
    {"CP_OFFLINE_SECRET_CHANGED", "6a1f0c2e-0008-4c3b-9a51-5e17a0c40008"},
};

namespace {

using json = nlohmann::json;
using namespace phone_state;

// Every batch item needs each of these members, and each must be a JSON string, so an item whose
// Data is an object or whose CreatedDate is a number is refused by CheckBatch.
const char *const kItemMembers[] = {"AuditId", "AuditTypeId", "UserId", "ActorUserId",
                                    "Description", "Data", "CreatedDate"};

// Returns the configured list whenever state.audit.types is an array, even an empty one, which
// then makes every AuditTypeId unknown. Otherwise it builds the default list as {Name,
// AuditTypeId} objects on each call.
json Types(const json &state) {
    if (state.is_object() && state.contains("audit") && state["audit"].is_object() &&
        state["audit"].contains("types") && state["audit"]["types"].is_array())
        return state["audit"]["types"];
    json types = json::array();
    for (const auto &[name, id] : kDefaultAuditTypes) types.push_back({{"Name", name}, {"AuditTypeId", id}});
    return types;
}

// Takes one use of a pending switch (times counts down; 0 stays until changed).
bool TakeSwitch(json &audit, const char *name, json *taken) {
    if (!audit.contains(name)) return false;
    json &pending = audit[name];
    // A non-object value cannot carry times or a status, so it is dropped and counts as no switch
    // at all.
    if (!pending.is_object()) {
        audit.erase(name);
        return false;
    }
    *taken = pending;
    // A switch without times is used once. With times 3 the takes leave 2, then 1, then erase it;
    // a negative count is left unchanged, just like 0.
    const int times = pending.value("times", 1);
    if (times == 1) audit.erase(name);
    else if (times > 1) pending["times"] = times - 1;
    return true;
}

// Empty when the body is a well-formed batch of known types, else why not.
std::string CheckBatch(const json &body, const json &types) {
    if (!body.is_array()) return "The body is not a JSON array.";
    // Checking stops at the first bad item and names the problem. An empty array passes and is
    // then accepted as zero items.
    for (const json &item : body) {
        if (!item.is_object()) return "An item is not a JSON object.";
        for (const char *member : kItemMembers) {
            auto it = item.find(member);
            if (it == item.end() || !it->is_string()) return std::string("An item has no string ") + member + ".";
        }
        const std::string type = item["AuditTypeId"].get<std::string>();
        bool known = false;
        // This is a linear scan over the type list; entries that are not objects or lack
        // AuditTypeId never match.
        for (const json &t : types) known = known || (t.is_object() && t.value("AuditTypeId", std::string()) == type);
        if (!known) return "Unknown AuditTypeId " + type + ".";
    }
    return "";
}

Response Bulk(Server &server, const Request &req) {
    const json body = req.Json();
    std::string problem;
    json fail, reject;
    size_t accepted = 0;
    server.UpdateState([&](json &state) {
        // Validation runs inside the same update as the switches and storage. A refused batch
        // therefore consumes no fail or reject use, and the type list checked is the one in force
        // when the items are stored.
        problem = CheckBatch(body, Types(state));
        if (!problem.empty()) return;
        json &audit = Section(state, "audit");
        // Short-circuit order gives fail priority: when a fail switch is taken, a pending reject
        // is left for a later batch. Either way, nothing from this batch is kept.
        if (TakeSwitch(audit, "fail", &fail) || TakeSwitch(audit, "reject", &reject)) return;
        // Accepted items are appended in arrival order across batches until
        // ForgetAcceptedAuditItems erases the array.
        json &kept = audit["accepted"];
        if (!kept.is_array()) kept = json::array();
        for (const json &item : body) kept.push_back(item);
        accepted = body.size();
    });
    // Outcomes are decided after the update returns. A check problem is a 400 with the reason, and
    // a taken fail answers with its status (500 when unset). A taken reject is HTTP 200 with a
    // failed envelope carrying the reason, and success reports how many items were stored.
    if (!problem.empty()) return Response::Fail(400, problem);
    if (fail.is_object()) return Response::Fail(fail.value("status", 500), "Audit upload failed.");
    if (reject.is_object()) return Response::Json(200, Envelope(false, reject.value("reason", std::string("Rejected."))));
    return Response::Ok({{"Accepted", accepted}});
}

// Stores any value under state.audit[name], replacing what was there; types, reject and fail all
// live beside accepted in that section.
void SetSwitch(Server &server, const char *name, json value) {
    server.UpdateState([&](json &state) { Section(state, "audit")[name] = std::move(value); });
}

}  // namespace

void SetAuditTypes(Server &server, const json &types) {
    if (!types.is_array()) throw std::invalid_argument("types is an array of {Name, AuditTypeId}");
    SetSwitch(server, "types", types);
}

// A times of 0 keeps rejecting until the switch is replaced; the control route defaults times to
// 1.
void RejectAuditBatches(Server &server, int times, const std::string &reason) {
    SetSwitch(server, "reject", {{"times", times}, {"reason", reason}});
}

void FailAuditBatches(Server &server, int times, int status) {
    SetSwitch(server, "fail", {{"times", times}, {"status", status}});
}

// Returns a copy taken from a snapshot of the state, empty when nothing was accepted or the
// accepted member is not an array.
std::vector<json> AcceptedAuditItems(const Server &server) {
    const json state = server.State();
    std::vector<json> items;
    if (state.is_object() && state.contains("audit") && state["audit"].is_object() &&
        state["audit"].contains("accepted") && state["audit"]["accepted"].is_array())
        items.assign(state["audit"]["accepted"].begin(), state["audit"]["accepted"].end());
    return items;
}

// Erasing rather than emptying lets the next accepted batch recreate the array; configured
// switches and types stay in place.
void ForgetAcceptedAuditItems(Server &server) {
    server.UpdateState([](json &state) { Section(state, "audit").erase("accepted"); });
}

void AddAuditRoutes(Server &server) {
    server.Route("GET", kAuditTypesPath, [&server](const Request &) { return Response::Ok(Types(server.State())); });
    server.Route("POST", kAuditBulkPath, [&server](const Request &req) { return Bulk(server, req); });

    // A body without types makes at() throw, and a non-array types makes SetAuditTypes throw, so
    // nothing is stored in either case.
    server.ControlRoute("POST", "/control/audit/types", ControlJson([&server](const Request &, const json &b) {
        SetAuditTypes(server, b.at("types"));
        return Response::Ok();
    }));
    // The reject and fail control routes default times to 1 and fill in a default reason or a 500
    // status when the body leaves them out.
    server.ControlRoute("POST", "/control/audit/reject", ControlJson([&server](const Request &, const json &b) {
        RejectAuditBatches(server, b.value("times", 1), b.value("reason", std::string("Audit batch rejected.")));
        return Response::Ok();
    }));
    server.ControlRoute("POST", "/control/audit/fail", ControlJson([&server](const Request &, const json &b) {
        FailAuditBatches(server, b.value("times", 1), b.value("status", 500));
        return Response::Ok();
    }));
    server.ControlRoute("GET", "/control/audit/accepted", [&server](const Request &) {
        return Response::Json(200, json{{"accepted", AcceptedAuditItems(server)}});
    });
    server.ControlRoute("DELETE", "/control/audit/accepted", [&server](const Request &) {
        ForgetAcceptedAuditItems(server);
        return Response::Ok();
    });
}

}  // namespace identity_server
